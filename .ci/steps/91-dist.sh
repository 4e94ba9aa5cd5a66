#!/usr/bin/env bash
# CI: the release files of scripts/dist.sh, for amd64 and arm64.
#  1. Reproducible: two runs of `scripts/dist.sh --image` on this commit, in
#     different directories, at once, the second with another umask, time
#     zone and locale, give the same bytes (tarballs and OCI archives).
#  2. Each tarball holds exactly the release's files; its binary is a static
#     PIE for its architecture, the very one in the image; the amd64 binary
#     is the one 90-static.sh tested (build/static-stage). The unit names its
#     binary and start check by paths that the tarball, unpacked under
#     /usr/local, holds.
#  3. Unpacked under /usr/local of a bare Debian (minbase, no compiler, no
#     systemd: debian-roots.sh's minbaseRoot), systemd-analyze verify finds
#     the unit where systemd looks and its commands there; the service run
#     by its unit's ExecStart= path (chroot, private network namespace)
#     gives exact lines, the bind line and status 0 on a held port, its
#     start check (ExecStartPost=) returns 0, and SIGTERM ends it.
#  4. Unpacked into an empty directory (nothing else in it), each
#     architecture's binary serves from there and SIGTERM ends it: arm64
#     under Debian 13's qemu-aarch64 (emulator.sh), started by its path,
#     with no binfmt_misc entry.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly STEP=91-dist
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
# shellcheck source=../lib/release-checks.sh
source .ci/lib/release-checks.sh
# shellcheck source=../lib/emulator.sh
source .ci/lib/emulator.sh

readonly WORK=$PWD/build/dist-ci
readonly DIST=$PWD/build/dist
readonly AGAIN=$PWD/build/dist-again
readonly TESTED=$PWD/build/static-stage/usr/local/sbin/greetline
readonly ARCHES=(amd64 arm64)
readonly SUITE=bookworm
# What every tarball holds, relative to /usr/local.
readonly RELEASE_FILES="lib/systemd/system/greetline.service
libexec/greetline/wait-listening
sbin/greetline
share/doc/greetline/LICENSE
share/doc/greetline/README.md
share/doc/greetline/copyright.glibc
share/doc/greetline/copyright.libstdc++
share/man/man8/greetline.8.gz"
readonly distDeadline=900

[[ $(id -u) -eq 0 ]] || fail "needs root (mmdebstrap, chroot, namespaces)"
needs static container -- g++ cmake ninja aarch64-linux-gnu-g++ readelf strip file gzip tar chroot sha256sum timeout unshare setsid ip mmdebstrap systemd-analyze umoci skopeo mount umount
[[ -x $TESTED ]] || fail "no $TESTED: run .ci/steps/90-static.sh first"
started=$SECONDS
rm -rf "$WORK" "$DIST" "$AGAIN"
mkdir -p "$WORK"

machineOf() {
  case $1 in
  amd64) echo 'Advanced Micro Devices X86-64' ;;
  arm64) echo AArch64 ;;
  *) fail "no ELF machine known for $1" ;;
  esac
}

# --- 1. two builds, the same bytes -------------------------------------------

version=$(sed -n '1s/^greetline (\([^)]*\)).*/\1/p' debian/changelog)
GREETLINE_DIST_DIR=$DIST timeout --kill-after=30 "$distDeadline" \
  scripts/dist.sh --image "${ARCHES[@]}" >"$WORK/dist.log" 2>&1 &
first=$!
(umask 0002 && GREETLINE_DIST_DIR=$AGAIN TZ=Pacific/Chatham LC_ALL=C.UTF-8 \
  timeout --kill-after=30 "$distDeadline" scripts/dist.sh --image "${ARCHES[@]}") \
  >"$WORK/dist-again.log" 2>&1 &
second=$!
status=0
wait "$first" || status=$?
wait "$second" || status=$((status + $?))
if [[ $status -ne 0 ]]; then
  tail -n 20 "$WORK/dist.log" "$WORK/dist-again.log" >&2
  fail "scripts/dist.sh failed (logs $WORK/dist.log, $WORK/dist-again.log)"
fi
if ! cmp -s "$DIST/SHA256SUMS" "$AGAIN/SHA256SUMS"; then
  diff "$DIST/SHA256SUMS" "$AGAIN/SHA256SUMS" >&2 || true
  fail "two builds of one commit made different release files"
fi
while read -r sum file; do
  digest=
  if [[ $file == *.oci.tar ]]; then
    digest=", image $(tar -xOf "$DIST/$file" index.json | grep -o 'sha256:[0-9a-f]*')"
  fi
  say "$file: $(stat -c %s "$DIST/$file") bytes, sha256 $sum$digest, the same from both builds"
done <"$DIST/SHA256SUMS"
timed "two runs of scripts/dist.sh at once"

# --- 2. what each tarball holds ---------------------------------------------

# execPaths UNIT: the absolute paths the unit's ExecStart= and ExecStartPost=
# run, one a line.
execPaths() {
  sed -n 's/^ExecStart\(Post\)\{0,1\}=[-+!@:]*\([^ ]*\).*/\2/p' "$1"
}

for arch in "${ARCHES[@]}"; do
  tarball=$DIST/greetline-$version-linux-$arch.tar.gz
  unpacked=$WORK/$arch
  mkdir -p "$unpacked"
  tar -xzf "$tarball" -C "$unpacked"
  names=$(tar -tzf "$tarball" | LC_ALL=C sort)
  [[ $names == "$RELEASE_FILES" ]] ||
    fail "${tarball##*/} holds other files than the release's: $(diff <(echo "$RELEASE_FILES") <(echo "$names") | grep '^[<>]' | paste -sd ' ')"
  checkStaticPie "$unpacked/sbin/greetline" "$(machineOf "$arch")"
  if [[ $arch == amd64 ]]; then
    cmp -s "$unpacked/sbin/greetline" "$TESTED" ||
      fail "the amd64 tarball's binary is not the one 90-static.sh tested ($TESTED)"
  fi
  paths=$(execPaths "$unpacked/lib/systemd/system/greetline.service")
  [[ $(wc -l <<<"$paths") -eq 2 ]] || fail "the unit names no ExecStart= and ExecStartPost=: $paths"
  while read -r path; do
    [[ $path == /usr/local/* && -x $unpacked/${path#/usr/local/} ]] ||
      fail "the unit runs $path, which the tarball unpacked under /usr/local does not hold"
  done <<<"$paths"
  # The image's one layer holds the same binary.
  layout=$WORK/$arch-image
  mkdir -p "$layout/layer"
  tar -xf "$DIST/greetline-$version-linux-$arch.oci.tar" -C "$layout"
  for blob in "$layout"/blobs/sha256/*; do
    if gzip -t "$blob" 2>/dev/null; then tar -xzf "$blob" -C "$layout/layer"; fi
  done
  cmp -s "$layout/layer/usr/sbin/greetline" "$unpacked/sbin/greetline" ||
    fail "the $arch image does not hold the tarball's binary as /usr/sbin/greetline"
  say "$arch: the release's files, a static PIE (the image's too), the unit's commands $(paste -sd ' ' <<<"$paths") there"
done
timed "the tarballs' contents"

# --- 3. unpacked under /usr/local of a bare Debian -----------------------------

# Run in a private network and mount namespace: serve ROOT EXPECT-START-CHECK
# COMMAND... starts COMMAND (a chroot into ROOT), wants 20 exact lines from
# it, the bind line and status 0 from a second one, the start check's 0 when
# EXPECT-START-CHECK names it, and status 143 after SIGTERM.
cat >"$WORK/serve.sh" <<'SERVE'
set -u
root=$1 startCheck=$2
shift 2
ip link set lo up
[[ -d $root/proc ]] && mount -t proc proc "$root/proc"
listening() { grep -qE ' (0100007F|7F000001):2736 00000000:0000 0A ' /proc/net/tcp; }
check() { [[ $1 == "$2" ]] || { echo "FAIL: $3: got $(printf %q "$1"), want $(printf %q "$2")"; exit 1; }; }
"$@" >out 2>err &
pid=$!
for ((i = 0; i < 200; i++)); do listening && break; sleep 0.05; done
listening || { echo "FAIL: not listening after 10 s: $(cat out err)"; exit 1; }
for ((i = 0; i < 20; i++)); do
  timeout 10 bash -c 'exec 3</dev/tcp/127.0.0.1/10038 && cat <&3' >line
  cmp -s line <(printf '200 smtp1:\n') || cmp -s line <(printf '200 smtp2:\n') ||
    { echo "FAIL: client $i got $(od -An -c line)"; exit 1; }
done
held=$(timeout 20 "$@"; echo "status $?")
check "$held" $'listen tcp4 127.0.0.1:10038: bind: address already in use\nstatus 0' "a second service on the held port"
if [[ $startCheck != - ]]; then
  MAINPID=$pid timeout 20 chroot "$root" "$startCheck" || { echo "FAIL: the start check $startCheck: status $?"; exit 1; }
fi
kill -TERM "$pid"; wait "$pid"; status=$?
check "$status" 143 "status after SIGTERM"
check "$(cat out err)" "" "output while serving"
echo "20 exact lines, the bind line and status 0 on a held port, start check ${startCheck/#-/not run}, SIGTERM"
SERVE

root=$WORK/bare-amd64
mkdir -p "$root"
tar -xf "$(minbaseRoot "$SUITE")" -C "$root"
[[ ! -e $root/usr/bin/g++ && ! -e $root/lib/systemd/systemd ]] || fail "the $SUITE minbase root is not bare"
mkdir -p "$root/usr/local"
tar -xzf "$DIST/greetline-$version-linux-amd64.tar.gz" -C "$root/usr/local"
# The bare root has no systemd, so no sysinit.target: that alone may fail.
verify=$(systemd-analyze verify --man=no --root="$root" greetline.service 2>&1 || true)
other=$(grep -v 'Unit sysinit.target not found' <<<"$verify" || true)
[[ -z $other ]] || fail "systemd-analyze verify of the unpacked unit: $other"
mapfile -t paths < <(execPaths "$root/usr/local/lib/systemd/system/greetline.service")
result=$(cd "$WORK" && timeout --kill-after=10 120 unshare -n -m --propagation private \
  bash "$WORK/serve.sh" "$root" "${paths[1]}" chroot "$root" "${paths[0]}") ||
  fail "the service unpacked into a bare $SUITE: $result"
say "bare $SUITE, unit's paths: $result"
timed "the amd64 tarball in a bare $SUITE"

# --- 4. unpacked into an empty directory ----------------------------------------

emulatorDir=$EMULATOR_DIR
say "emulator: $(fetchEmulators)"
for arch in "${ARCHES[@]}"; do
  root=$WORK/empty-$arch
  mkdir -p "$root/usr/local"
  tar -xzf "$DIST/greetline-$version-linux-$arch.tar.gz" -C "$root/usr/local"
  command=(chroot "$root" /usr/local/sbin/greetline)
  if [[ $arch == arm64 ]]; then
    install -m 0755 "$emulatorDir/qemu-aarch64" "$root/qemu-aarch64"
    command=(chroot "$root" /qemu-aarch64 /usr/local/sbin/greetline)
  fi
  result=$(cd "$WORK" && timeout --kill-after=10 120 unshare -n -m --propagation private \
    bash "$WORK/serve.sh" "$root" - "${command[@]}") ||
    fail "the $arch service alone in an empty root: $result"
  say "$arch alone in an empty root ($(find "$root" -type f | wc -l) files): $result"
done
timed "each tarball in an empty root"
say "done in $((SECONDS - started)) s"
