#!/usr/bin/env bash
# CI: the s390x service and its start check on a real big-endian kernel.
#   .ci/steps/85-s390x-boot.sh [--binary PATH] [--check PATH]
# Debian 12's s390x kernel boots under qemu-system-s390x with an initramfs of
# busybox-static (s390x), the service with its C library, and the start
# check. In the guest: the start check sees the service's listener (status
# 0), a client reads exactly one greeting line, and SIGTERM ends the service
# (143 as the shell reports it). The guest writes one result line to its
# console, which the step reads. qemu-user cannot show this: there
# /proc/net/tcp comes from this machine's little-endian kernel.
#
# The service and the start check come from the s390x package the
# cross-s390x job makes (build/cross/s390x/greetline_*_s390x.deb); --binary
# takes an s390x greetline binary instead, with packaging/wait-listening.sh,
# and --check another start check. The kernel, busybox-static and libc6 for
# s390x come from this machine's archive, with bookworm's main suites and
# the architecture changed, through an apt of its own (its own lists, cache
# and an empty status), so nothing is installed on this machine.
# bookworm-security is left out: it has no s390x lists here.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly STEP=85-s390x-boot
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
# shellcheck source=../lib/debian-roots.sh
source .ci/lib/debian-roots.sh

readonly WORK=$PWD/build/s390x-boot
readonly SUITE=bookworm
readonly PACKAGES=(linux-image-s390x busybox-static libc6)
# Seconds. A boot takes well under a minute here (see docs/testing.md).
readonly bootDeadline=300

usage() {
  echo "usage: $0 [--binary PATH] [--check PATH]" >&2
  exit 2
}
binary="" check=""
while [[ $# -gt 0 ]]; do
  case $1 in
  --binary) [[ $# -ge 2 ]] || usage; binary=$(realpath "$2"); shift 2 ;;
  --check) [[ $# -ge 2 ]] || usage; check=$(realpath "$2"); shift 2 ;;
  *) usage ;;
  esac
done

needs s390x-boot -- qemu-system-s390x apt-get dpkg-deb tar busybox timeout od
# Its help read whole first: grep -q would stop at the match, and busybox,
# writing its help unbuffered, end by SIGPIPE, which pipefail counts.
grep -q -- '-o' <<<"$(busybox cpio --help 2>&1)" ||
  fail "this busybox cannot write a cpio archive (package busybox-static)"

rm -rf "$WORK"
mkdir -p "$WORK/root"
root=$WORK/root

# --- the service and the start check --------------------------------------

if [[ -z $binary ]]; then
  debs=(build/cross/s390x/greetline_*_s390x.deb)
  [[ -f ${debs[0]} ]] ||
    fail "no build/cross/s390x/greetline_*_s390x.deb (made by the cross-s390x job); or give --binary PATH"
  [[ ${#debs[@]} -eq 1 ]] || fail "more than one s390x package: ${debs[*]}"
  say "the service and the start check from ${debs[0]}"
  dpkg-deb -x "${debs[0]}" "$WORK/deb"
  binary=$WORK/deb/usr/sbin/greetline
  [[ -n $check ]] || check=$WORK/deb/usr/libexec/greetline/wait-listening
else
  say "the service from $binary"
fi
[[ -n $check ]] || check=$PWD/packaging/wait-listening.sh
[[ -f $binary ]] || fail "no service binary at $binary"
[[ -f $check ]] || fail "no start check at $check"
# An ELF file of class 64, big-endian (EI_DATA 2), machine 22 (S390).
header=$(od -An -tx1 -N20 "$binary" | tr -d ' \n')
[[ ${header:0:12} == 7f454c460202 && ${header:36:4} == 0016 ]] ||
  fail "$binary is not a 64-bit big-endian s390x program (ELF header $header)"
install -D -m 755 "$binary" "$root/usr/sbin/greetline"
install -D -m 755 "$check" "$root/usr/libexec/greetline/wait-listening"

# --- the kernel, busybox and the C library, for s390x ---------------------

apt=$WORK/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
suiteSources "$SUITE" | grep -v -- "-security" >"$apt/sources.list" || true
[[ -s $apt/sources.list ]] || fail "no apt source of this machine to take $SUITE from"
: >"$apt/status"
aptOptions=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Dir::State::status=$apt/status"
  -o APT::Sandbox::User=root -o APT::Architecture=s390x -o APT::Architectures=s390x
  -o Acquire::Languages=none)
apt-get "${aptOptions[@]}" update -qq >"$apt/update.log" 2>&1 ||
  { cat "$apt/update.log" >&2; fail "apt-get update of $SUITE for s390x failed"; }
timed "apt lists for s390x"
# The metapackage names the kernel of the day.
kernelPackage=$(apt-cache "${aptOptions[@]}" depends linux-image-s390x | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
[[ -n $kernelPackage ]] || fail "linux-image-s390x of $SUITE names no kernel"
(cd "$apt" && apt-get "${aptOptions[@]}" download -qq "$kernelPackage" "${PACKAGES[@]:1}") >"$apt/download.log" 2>&1 ||
  { cat "$apt/download.log" >&2; fail "downloading $kernelPackage ${PACKAGES[*]:1} for s390x failed"; }
dpkg-deb --fsys-tarfile "$apt/$kernelPackage"_*.deb | tar -x -C "$WORK" --wildcards './boot/vmlinuz-*'
kernel=$(echo "$WORK"/boot/vmlinuz-*)
[[ -f $kernel ]] || fail "$kernelPackage has no boot/vmlinuz"
dpkg-deb --fsys-tarfile "$apt"/busybox-static_*.deb | tar -x -C "$root" ./bin/busybox
dpkg-deb --fsys-tarfile "$apt"/libc6_*.deb |
  tar -x -C "$root" ./lib/ld64.so.1 ./lib/s390x-linux-gnu/ld64.so.1 ./lib/s390x-linux-gnu/libc.so.6
fetched=("$apt"/busybox-static_*.deb "$apt"/libc6_*.deb)
say "kernel ${kernel##*/vmlinuz-}, ${fetched[*]##*/}"
timed "packages"

# --- the initramfs ----------------------------------------------------------

mkdir -p "$root"/{dev,proc,sys,tmp,sbin,usr/bin}
for applet in sh mount ip od id sleep cat wc grep nc poweroff uname; do
  ln -s busybox "$root/bin/$applet"
done
# The guest's init: its lines start with "guest:", the last one is the
# result the step reads. The service is not the guest's init, so SIGTERM
# takes its default action (as under systemd), which the shell reports as 143.
cat >"$root/init" <<'INIT'
#!/bin/sh
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
ip link set lo up
echo "guest: $(uname -m), kernel $(uname -r)"
/usr/sbin/greetline &
pid=$!
MAINPID=$pid /usr/libexec/greetline/wait-listening
check=$?
echo "guest: start check: status $check"
# The local end of the listener on port 10038, as this kernel writes it.
table=none
while read -r _ local _ state _; do
  [ "$state" = 0A ] && [ "${local#*:}" = 2736 ] && table=$local
done </proc/net/tcp
echo "guest: listener in /proc/net/tcp: $table"
nc 127.0.0.1 10038 </dev/null >/tmp/line
line=wrong
[ "$(wc -c </tmp/line)" -eq 11 ] && grep -qx '200 smtp[12]:' /tmp/line && line=exact
echo "guest: line: $line: $(od -An -c /tmp/line)"
kill -TERM "$pid"
wait "$pid"
term=$?
echo "guest: after SIGTERM: status $term"
echo "guest: RESULT check=$check table=$table line=$line term=$term"
poweroff -f
INIT
chmod 755 "$root/init"
(cd "$root" && find . | LC_ALL=C sort | busybox cpio -o -H newc 2>/dev/null) >"$WORK/initramfs"
say "initramfs $(($(stat -c %s "$WORK/initramfs") / 1024)) KiB"
timed "initramfs"

# --- the boot ---------------------------------------------------------------

console=$WORK/console.log
status=0
timeout --kill-after=10 "$bootDeadline" qemu-system-s390x -machine s390-ccw-virtio -cpu max -m 512 \
  -nodefaults -nographic -no-reboot \
  -chardev "file,id=console,path=$console" -device sclpconsole,chardev=console \
  -kernel "$kernel" -initrd "$WORK/initramfs" -append "panic=-1" </dev/null >"$WORK/qemu.log" 2>&1 ||
  status=$?
timed "boot"
grep -E '^(guest|wait-listening):' "$console" || true
result=$(sed -n 's/^guest: RESULT //p' "$console" | tr -d '\r')
if [[ -z $result ]]; then
  tail -n 30 "$console" "$WORK/qemu.log" >&2
  fail "the guest wrote no result (qemu status $status)"
fi
readonly wanted="check=0 table=7F000001:2736 line=exact term=143"
[[ $result == "$wanted" ]] || fail "on the s390x kernel: $result; wanted $wanted"
say "on the s390x kernel (listener at 7F000001:2736) the start check saw the listener, the line was exact, SIGTERM ended the service (143)"
