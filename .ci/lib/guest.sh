# shellcheck shell=bash
# Sourced by .ci/steps/86-kernel-suites.sh: a guest of another architecture
# booted on Debian 12's own kernel for it under qemu-system (TCG), whose
# whole system is one initramfs, with a directory of this machine shared
# over 9p as its /out.
#
# Nothing runs under emulation to make it: the guest's root is the
# architecture's packages that the suites call, with their dependencies,
# downloaded by an apt of its own (its own lists, cache and an empty
# status, this machine's archive and keyring, as .ci/steps/85-s390x-boot.sh
# fetches its packages) and unpacked with dpkg-deb -x, without maintainer
# scripts: what those would have made (users, the loader's cache, /dev
# links) the guest's init or guestRoot makes. The kernel is the package
# that linux-image-FLAVOUR names; its modules for 9p, virtio-pci and the
# socket diagnostics of ss go into the image.
# shellcheck source=debian-roots.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-roots.sh"

readonly GUEST_SUITE=bookworm
# What the black-box suites call (strace, ip, ss, unshare, prlimit, setarch,
# ps, ctest) and the recipes' checkers, with a shell and the tools their
# scripts use. Essential packages are named too: with an empty status, apt
# brings in only what these depend on.
readonly GUEST_PACKAGES=(base-files base-passwd bash dash coreutils diffutils findutils grep gawk sed
  util-linux mount procps iproute2 kmod strace cmake libc-bin
  haproxy monitoring-plugins-basic nmap socat netcat-openbsd curl mandoc)

guestFail() {
  echo "guest: FAIL: $*" >&2
  exit 1
}

# guestArchitecture ARCH: sets what booting ARCH takes, or fails (status 1)
# for an architecture without a guest here:
#   guestKernel   the metapackage naming Debian 12's kernel for it
#   guestMachine  uname -m in the guest
#   guestQemu     the qemu-system command line of its machine, without
#                 the parts every guest shares
#   guestConsole  the kernel's console
# shellcheck disable=SC2034 # read by the step
guestArchitecture() {
  case $1 in
    arm64)
      guestKernel=linux-image-arm64 guestMachine=aarch64 guestConsole=ttyAMA0
      # Pointer authentication's cheap algorithm: TCG's default one makes
      # every signed return slow, and the kernel and the service sign them.
      guestQemu=(qemu-system-aarch64 -machine virt -cpu max,pauth-impdef=on
        -device virtio-9p-pci,fsdev=out,mount_tag=out)
      ;;
    armhf)
      guestKernel=linux-image-armmp-lpae guestMachine=armv7l guestConsole=ttyAMA0
      guestQemu=(qemu-system-arm -machine virt,highmem=off -cpu max
        -device virtio-9p-pci,fsdev=out,mount_tag=out)
      ;;
    s390x)
      guestKernel=linux-image-s390x guestMachine=s390x guestConsole=
      guestQemu=(qemu-system-s390x -machine s390-ccw-virtio -cpu max -nodefaults
        -device virtio-9p-ccw,fsdev=out,mount_tag=out)
      ;;
    *) return 1 ;;
  esac
}

# guestApt ARCH DIR: sets guestAptOptions, an apt of its own in DIR for
# GUEST_SUITE's ARCH packages, and updates its lists. -security is left out:
# this archive has no s390x lists there.
guestApt() {
  local arch=$1 dir=$2
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  { suiteSources "$GUEST_SUITE" || true; } | grep -v -- -security >"$dir/sources.list" || true
  [[ -s $dir/sources.list ]] || guestFail "no apt source of this machine to take $GUEST_SUITE from"
  : >"$dir/status"
  guestAptOptions=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o "Dir::State::status=$dir/status"
    -o APT::Sandbox::User=root -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
    -o Acquire::Languages=none -o APT::Install-Recommends=false)
  apt-get "${guestAptOptions[@]}" update -qq >"$dir/update.log" 2>&1 ||
    { cat "$dir/update.log" >&2; guestFail "apt-get update of $GUEST_SUITE for $arch failed"; }
}

# guestRoot ARCH: sets guestRootDir, ARCH's guest root
# (ROOTS_DIR/GUEST_SUITE-guest-ARCH/), and guestKernelDir, the kernel and
# the modules of the package guestKernel names (...-guest-ARCH.kernel/), both
# made if missing or older than a day, under a lock, so that every job and
# run of the day shares them; and guestFetchSeconds and guestRootSeconds,
# what downloading and unpacking took (0 when made before).
guestRoot() {
  guestRootDir=$ROOTS_DIR/$GUEST_SUITE-guest-$1
  guestKernelDir=$guestRootDir.kernel
  guestFetchSeconds=0 guestRootSeconds=0
  mkdir -p "$ROOTS_DIR"
  local timing=$ROOTS_DIR/$GUEST_SUITE-guest-$1.seconds
  withLock "root-$GUEST_SUITE-guest-$1" guestRootLocked "$1" "$guestRootDir" "$guestKernelDir" "$timing" ||
    exit 1
  read -r guestFetchSeconds guestRootSeconds <"$timing" || true
}

guestRootLocked() {
  local arch=$1 root=$2 kernelDir=$3 timing=$4 started=$SECONDS
  if [[ -e $root/.made && -n $(find "$root/.made" -mmin -1440) && -e $kernelDir/.made ]]; then
    echo "0 0" >"$timing"
    guestSay "reusing $root and $kernelDir"
    return
  fi
  rm -rf --one-file-system "$root" "$root.apt" "$kernelDir"
  local apt=$root.apt
  guestApt "$arch" "$apt"
  local kernelPackage
  kernelPackage=$(apt-cache "${guestAptOptions[@]}" depends "$guestKernel" |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
  [[ -n $kernelPackage ]] || guestFail "$guestKernel of $GUEST_SUITE names no kernel"
  apt-get "${guestAptOptions[@]}" install -y -qq --download-only "${GUEST_PACKAGES[@]}" \
    >"$apt/download.log" 2>&1 </dev/null ||
    { tail -n 30 "$apt/download.log" >&2; guestFail "downloading the $arch guest's packages failed"; }
  mkdir -p "$apt/kernel"
  (cd "$apt/kernel" && apt-get "${guestAptOptions[@]}" download -qq "$kernelPackage") >>"$apt/download.log" 2>&1 ||
    { tail -n 30 "$apt/download.log" >&2; guestFail "downloading $kernelPackage failed"; }
  local fetched=$((SECONDS - started))
  started=$SECONDS
  mkdir -p "$root" "$kernelDir"
  local deb count=0
  for deb in "$apt"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$root" || guestFail "dpkg-deb -x $deb failed"
    count=$((count + 1))
  done
  # What base-passwd's and dash's maintainer scripts would have made.
  cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
  cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
  [[ -e $root/bin/sh ]] || ln -s dash "$root/bin/sh"
  # The kernel, and of its modules those the guest loads (guestImage).
  dpkg-deb --fsys-tarfile "$apt/kernel/$kernelPackage"_*.deb |
    tar -x -C "$kernelDir" --wildcards './boot/vmlinuz-*' './lib/modules/*/modules.order' \
      './lib/modules/*/modules.builtin' './lib/modules/*/modules.builtin.modinfo' './lib/modules/*/kernel/net/*' './lib/modules/*/kernel/fs/*' \
      './lib/modules/*/kernel/lib/*' './lib/modules/*/kernel/drivers/virtio/*' ||
    guestFail "$kernelPackage has no kernel and modules where they were looked for"
  echo "$kernelPackage" >"$kernelDir/package"
  rm -rf --one-file-system "$apt" "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/info" \
    "$root/usr/share/locale"
  touch "$root/.made" "$kernelDir/.made"
  echo "$fetched $((SECONDS - started))" >"$timing"
  guestSay "$arch root: $count packages and $kernelPackage, fetched in $fetched s, unpacked in $((SECONDS - started)) s, $(du -sh "$root" | cut -f1)"
}

guestSay() { echo "guest: $*"; }

# guestAlternatives ROOT STAGE: the links update-alternatives would have
# made in ROOT, made in STAGE, which the image lays over it: the commands
# the suites call by their common name, and the BLAS and LAPACK that nmap's
# libraries load by their common name.
guestAlternatives() {
  local root=$1 stage=$2 library
  mkdir -p "$stage/bin" "$stage/usr/bin"
  ln -s nc.openbsd "$stage/bin/nc"
  ln -s gawk "$stage/usr/bin/awk"
  while read -r library; do
    library=${library#"$root"}
    mkdir -p "$stage$(dirname "$(dirname "$library")")"
    ln -s "${library#/usr/lib/*/}" "$stage$(dirname "$(dirname "$library")")/${library##*/}"
  done < <(find "$root/usr/lib" -path '*/blas/libblas.so.3' -o -path '*/lapack/liblapack.so.3')
}

# guestImage ROOT KERNELDIR WORK OUT: OUT, the initramfs that is the whole
# guest: two newc archives one after the other, which the kernel unpacks in
# turn: ROOT, then the kernel's modules (from KERNELDIR, the unpacked
# kernel package) for virtio-pci, 9p and the socket diagnostics, the
# guest's init, and WORK at /mnt without the build's objects.
guestImage() {
  local root=$1 kernelDir=$2 work=$3 out=$4 stage=$4.stage
  rm -rf "$stage"
  mkdir -p "$stage/mnt" "$stage/etc"
  local version dir
  version=$(ls "$kernelDir/lib/modules")
  for dir in net/ipv4 net/9p fs/9p fs/netfs fs/fscache lib drivers/virtio; do
    [[ -d $kernelDir/lib/modules/$version/kernel/$dir ]] || continue
    mkdir -p "$stage/lib/modules/$version/kernel/$dir"
    find "$kernelDir/lib/modules/$version/kernel/$dir" -maxdepth 1 -name '*.ko*' \
      -exec cp {} "$stage/lib/modules/$version/kernel/$dir/" \;
  done
  cp "$kernelDir/lib/modules/$version"/modules.{order,builtin,builtin.modinfo} "$stage/lib/modules/$version/"
  install -m 755 "$(dirname "${BASH_SOURCE[0]}")/guest-init.sh" "$stage/init"
  (cd "$work" && tar --exclude='*.o' --exclude='*.a' --exclude='.ninja_*' --exclude=./out \
    --exclude="./${out#"$work"/}" --exclude="./${stage#"$work"/}" --exclude='./qemu-*' -cf - .) |
    tar -xf - -C "$stage/mnt"
  guestAlternatives "$root" "$stage"
  {
    (cd "$root" && find . ! -name .made | LC_ALL=C sort | busybox cpio -o -H newc 2>/dev/null)
    (cd "$stage" && find . | LC_ALL=C sort | busybox cpio -o -H newc 2>/dev/null)
  } >"$out"
  rm -rf "$stage"
}

# guestBoot KERNEL IMAGE OUT DEADLINE: boots KERNEL with IMAGE as its
# initramfs, 2 CPUs, 2 GiB, no network but loopback, OUT shared as the
# guest's /out, where it runs run.sh and powers off; its console is
# OUT/console.log. Fails with qemu's status when it did not end in time.
guestBoot() {
  local kernel=$1 image=$2 out=$3 deadline=$4 console=()
  if [[ $guestMachine == s390x ]]; then
    console=(-chardev "file,id=console,path=$out/console.log" -device sclpconsole,chardev=console)
  else
    console=(-serial "file:$out/console.log")
  fi
  timeout --kill-after=10 "$deadline" "${guestQemu[@]}" "${console[@]}" -smp 2 -m 2G -display none -monitor none \
    -nic none -no-reboot -kernel "$kernel" -initrd "$image" -fsdev "local,id=out,path=$out,security_model=none" \
    -append "${guestConsole:+console=$guestConsole }panic=-1 quiet" </dev/null >"$out/qemu.log" 2>&1
}
