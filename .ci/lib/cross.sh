# shellcheck shell=bash
# Sourced by .ci/steps/80-cross.sh: what the step knows of each
# architecture, the cross root it builds the unit tests in, and the
# checks of a cross-built binary.
# shellcheck source=debian-package.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-package.sh"
# shellcheck source=emulator.sh
source "$(dirname "${BASH_SOURCE[0]}")/emulator.sh"

# The architectures built here besides this machine's own, and the Debian
# release each is built on: bookworm where this archive has it, trixie for
# riscv64, which bookworm lacks (no libc6:riscv64, no
# crossbuild-essential-riscv64).
# shellcheck disable=SC2034 # read by the step
readonly CROSS_ARCHITECTURES=(arm64 armhf i386 ppc64el s390x riscv64)

crossFail() {
  echo "cross: FAIL: $*" >&2
  exit 1
}

# crossArchitecture ARCH: sets what the step checks for ARCH, or fails
# (status 1) for an architecture not built here:
#   crossSuite       the release it is built and tested on
#   crossTriplet     the GNU triplet of its toolchain (/usr/TRIPLET)
#   crossQemu        qemu-user's name for it
#   crossFile        how file(1) starts to describe its binary
#   crossMachine     readelf -h's Machine
#   crossByteOrder   readelf -h's byte order
#   crossNeeded      the binary's NEEDED, sorted, as a regular expression:
#                    the C library (and its loader, where the stack
#                    protector's guard lives in it); on 32-bit Arm and x86
#                    libgcc_s may follow, where GCC keeps 64-bit division
#                    (the service has none today, a change may bring it)
#   crossDepends     the package's Depends, as a regular expression
#   crossProtection  the control-flow protection compile flag it has, or
#                    nothing where the architecture has none
# shellcheck disable=SC2034 # read by the step
crossArchitecture() {
  local libc='libc6 \([^)]*\)' libgcc='(, libgcc-s1 \([^)]*\))?' gcc='( libgcc_s\.so\.1)?'
  crossArch=$1 crossSuite=bookworm crossProtection=
  crossDepends="^$libc\$"
  case $1 in
    arm64)
      crossTriplet=aarch64-linux-gnu crossQemu=aarch64 crossMachine=AArch64
      crossFile="ELF 64-bit LSB pie executable, ARM aarch64" crossByteOrder="little endian"
      crossNeeded='^ld-linux-aarch64\.so\.1 libc\.so\.6$' crossProtection=-mbranch-protection=standard
      ;;
    armhf)
      crossTriplet=arm-linux-gnueabihf crossQemu=arm crossMachine=ARM
      crossFile="ELF 32-bit LSB pie executable, ARM, EABI5" crossByteOrder="little endian"
      crossNeeded="^ld-linux-armhf\\.so\\.3 libc\\.so\\.6$gcc\$" crossDepends="^$libc$libgcc\$"
      ;;
    i386)
      crossTriplet=i686-linux-gnu crossQemu=i386 crossMachine="Intel 80386"
      crossFile="ELF 32-bit LSB pie executable, Intel 80386" crossByteOrder="little endian"
      crossNeeded="^libc\\.so\\.6$gcc\$" crossDepends="^$libc$libgcc\$" crossProtection=-fcf-protection
      ;;
    ppc64el)
      crossTriplet=powerpc64le-linux-gnu crossQemu=ppc64le crossMachine=PowerPC64
      crossFile="ELF 64-bit LSB pie executable, 64-bit PowerPC" crossByteOrder="little endian"
      crossNeeded='^libc\.so\.6$'
      ;;
    s390x)
      crossTriplet=s390x-linux-gnu crossQemu=s390x crossMachine="IBM S/390"
      crossFile="ELF 64-bit MSB pie executable, IBM S/390" crossByteOrder="big endian"
      crossNeeded='^libc\.so\.6$'
      ;;
    riscv64)
      crossSuite=trixie
      crossTriplet=riscv64-linux-gnu crossQemu=riscv64 crossMachine=RISC-V
      crossFile="ELF 64-bit LSB pie executable, UCB RISC-V" crossByteOrder="little endian"
      crossNeeded='^ld-linux-riscv64-lp64d\.so\.1 libc\.so\.6$'
      ;;
    *) return 1 ;;
  esac
}

# crossSuiteRoot: the cross root of crossSuite, shared by every
# architecture built on that release (crossRoot), made by the first step
# that asks; fails where it lacks crossArch.
crossSuiteRoot() {
  local suite=$crossSuite arch architectures=()
  for arch in "${CROSS_ARCHITECTURES[@]}"; do
    # In a subshell: crossArchitecture sets the step's globals.
    (crossArchitecture "$arch" && [[ $crossSuite == "$suite" ]]) && architectures+=("$arch")
  done
  local root
  root=$(crossRoot "$crossSuite" "${architectures[@]}") || exit 1
  grep -qx "$crossArch" <<<"$(chroot "$root" dpkg --print-foreign-architectures)" ||
    crossFail "$root has no $crossArch: made before it joined; remove it to make it again"
  echo "$root"
}

# inCrossRoot ROOT WORK COMMAND...: COMMAND in the cross root ROOT with
# WORK at /mnt, in a mount and PID namespace of its own: its /proc, /dev
# and an empty /tmp are mounted there, so the shared root itself is only
# read, and several steps use it at once.
inCrossRoot() {
  local root=$1 work=$2
  shift 2
  unshare -m -p -f --kill-child bash -c '
    set -e
    root=$1 work=$2
    shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mount --bind "$work" "$root/mnt"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/mnt \
      LC_ALL=C.UTF-8 "$@"' inCrossRoot "$root" "$work" "$@"
}

# checkHardening BINARY BUILDLOG ROOT WORK: BINARY (under WORK) is a PIE
# with RELRO, BIND_NOW, a stack that is not executable and the stack
# protector, and it and its compile lines in BUILDLOG have the control-flow
# protection crossArchitecture names, and no other architecture's. Sets
# `hardening` to what it saw.
checkHardening() {
  local binary=$1 log=$2 root=$3 work=$4
  # Each listing is read whole before grep -q looks at it: grep stops at
  # the match, and readelf's next write would then end it by SIGPIPE,
  # which pipefail takes for a failed check (seen on ppc64el's symbols).
  local header dynamic segments symbols
  header=$(readelf -h "$binary")
  dynamic=$(readelf -d "$binary")
  segments=$(readelf -lW "$binary")
  symbols=$(readelf --dyn-syms -W "$binary")
  grep -Eq '^ +Type: +DYN ' <<<"$header" || crossFail "not a position-independent executable"
  grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || crossFail "no BIND_NOW"
  grep -q GNU_RELRO <<<"$segments" || crossFail "no RELRO segment"
  grep -Eq 'GNU_STACK +(0x0+ +){5}RW +' <<<"$segments" ||
    crossFail "the stack is executable, or has no GNU_STACK: $(grep GNU_STACK <<<"$segments")"
  grep -qw __stack_chk_fail <<<"$symbols" || crossFail "no stack protector (__stack_chk_fail)"
  # The compile lines of the service's own sources (ninja -v in the log).
  local compiles
  compiles=$(grep -E -- '-g\+\+ .* -c .*/src/[a-z_]+\.cpp$' "$log" || true)
  [[ -n $compiles ]] || crossFail "no compile line of the service in $log"
  grep -q -- -fstack-clash-protection <<<"$compiles" || crossFail "compiled without -fstack-clash-protection"
  local flag
  for flag in -fcf-protection -mbranch-protection=standard; do
    if [[ $flag == "$crossProtection" ]]; then
      [[ $(grep -c -- "$flag" <<<"$compiles") -eq $(wc -l <<<"$compiles") ]] ||
        crossFail "a source of the service compiled without $flag"
    elif grep -q -- "$flag" <<<"$compiles"; then
      crossFail "$flag, which is not for $crossArch, in a compile line"
    fi
  done
  hardening="PIE, RELRO, BIND_NOW, no executable stack, stack protector"
  # What the flag leaves in the code: return addresses signed on arm64,
  # indirect branch targets marked on x86.
  local mark=
  case $crossProtection in
    -mbranch-protection=standard) mark=paciasp ;;
    -fcf-protection) mark=endbr32 ;;
  esac
  if [[ -n $mark ]]; then
    local count
    count=$(inCrossRoot "$root" "$work" "$crossTriplet-objdump" -d "/mnt/${binary#"$work"/}" | grep -cw "$mark" || true)
    [[ $count -gt 0 ]] || crossFail "no $mark in the code: $crossProtection did not reach the binary"
    hardening+=", $crossProtection ($count × $mark)"
  else
    hardening+=", no control-flow protection flag (none on $crossArch)"
  fi
}

# crossPackage ROOT WORK: the binary package of the source package for
# crossArch, built by dpkg-buildpackage -a in the cross root ROOT from the
# source package unpacked in WORK/package, with the .deb and .changes in
# WORK; then the suite's own lintian there on the .changes (an error or a
# warning fails). The root has every build dependency already, which
# dpkg-buildpackage checks for the cross build, and stays as it is: the
# build writes only to WORK. Logs: WORK/build.log, WORK/lintian.log.
crossPackage() {
  local root=$1 work=$2 dsc
  dsc=$(sourcePackage)
  dpkg-source -x "$dsc" "$work/package" >"$work/dpkg-source.log" 2>&1 ||
    { cat "$work/dpkg-source.log" >&2; crossFail "dpkg-source -x failed"; }
  local status=0
  inCrossRoot "$root" "$work" timeout --kill-after=30 1200 env DEB_BUILD_OPTIONS="nocheck parallel=2" \
    sh -c 'cd /mnt/package && dpkg-buildpackage -a "$1" -Pcross,nocheck -b -us -uc' \
    crossPackage "$crossArch" >"$work/build.log" 2>&1 </dev/null || status=$?
  if [[ $status -ne 0 ]]; then
    tail -n 40 "$work/build.log" >&2
    crossFail "dpkg-buildpackage -a $crossArch failed (status $status, log $work/build.log)"
  fi
  local changes=("$work"/greetline_*_"$crossArch".changes)
  [[ ${#changes[@]} -eq 1 && -f ${changes[0]} ]] || crossFail "no single $crossArch .changes: ${changes[*]}"
  status=0
  inCrossRoot "$root" "$work" lintian "${LINTIAN_OPTIONS[@]}" "/mnt/${changes[0]##*/}" \
    >"$work/lintian.log" 2>&1 || status=$?
  grep -v '^running with root' "$work/lintian.log" | sed 's/^/  /' || echo "  lintian --pedantic: no tags"
  [[ $status -eq 0 ]] || crossFail "lintian found errors or warnings in the $crossArch package (status $status)"
}
