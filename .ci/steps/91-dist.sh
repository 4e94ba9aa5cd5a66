#!/usr/bin/env bash
# CI: the release files of scripts/dist.sh, for every architecture of
# scripts/release-architectures.sh (amd64, arm64, i386).
#  1. Reproducible: two runs of `scripts/dist.sh --image` on this commit, in
#     different directories, at once, the second with another umask, time
#     zone and locale, give the same bytes (tarballs, OCI archives, toolchain
#     records and SBOMs).
#  2. Each tarball holds exactly the release's files and directories, each
#     entry with its mode and owned by root; its binary is a static
#     PIE for its architecture (ELF machine, class and byte order), the very
#     one in the image; the amd64 binary
#     is the one 90-static.sh tested (build/static-stage). The unit names its
#     binary and start check by paths that the tarball, unpacked under
#     /usr/local, holds. Unpacked as its notes say under `umask 077` into
#     an empty directory, every directory and file is readable by others,
#     and every program executable.
#  3. Unpacked as its notes say, under `umask 077`, under /usr/local of a bare Debian (minbase, no compiler, no
#     systemd: debian-roots.sh's minbaseRoot), systemd-analyze verify finds
#     the unit where systemd looks and its commands there; the service run
#     by its unit's ExecStart= path (chroot, private network namespace)
#     gives exact lines, the bind line and status 0 on a held port, its
#     start check (ExecStartPost=) returns 0, and SIGTERM ends it: both run
#     as nobody, as the unit's dynamic user would. Then the notes' upgrade
#     gives the same files again, the uninstall refuses while the unit is
#     enabled, and after it /usr/local is as it was before the install.
#     Under systemd too: unpacked so into the suite's root with systemd,
#     booted with systemd-nspawn, `systemctl enable --now greetline` starts
#     it as its dynamic user, and disabling and the uninstall leave
#     /usr/local as it was (packaging/tests/tarball-systemd.sh).
#  4. Unpacked into an empty directory (nothing else in it), each
#     architecture's binary serves from there and SIGTERM ends it: this
#     machine's natively, each other under Debian 13's qemu-user for it
#     (emulator.sh), the emulator started by its path, with no binfmt_misc
#     entry.
#  5. Verifiable: `sha256sum -c SHA256SUMS` passes over exactly the
#     release's files; each architecture's toolchain record names the
#     Debian release and the package versions installed here; its SBOM is
#     SPDX 2.3 naming greetline (the binary's digest), and glibc and
#     libstdc++ in the record's versions, linked statically into it.
#  6. scripts/deps.sh in a bare Debian: it waits for apt's lock held by
#     another dpkg and counts packages with triggers pending as installed
#     (scripts/deps/deps-checks.sh).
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
# shellcheck source=../../scripts/release-architectures.sh
source scripts/release-architectures.sh

readonly WORK=$PWD/build/dist-ci
readonly DIST=$PWD/build/dist
readonly AGAIN=$PWD/build/dist-again
readonly TESTED=$PWD/build/static-stage/usr/local/sbin/greetline
readonly ARCHES=("${RELEASE_ARCHES[@]}")
readonly SUITE=bookworm
# What every tarball holds, relative to /usr/local, with the modes it gives.
readonly RELEASE_ENTRIES="drwxr-xr-x lib/
drwxr-xr-x lib/systemd/
drwxr-xr-x lib/systemd/system/
-rw-r--r-- lib/systemd/system/greetline.service
drwxr-xr-x libexec/
drwxr-xr-x libexec/greetline/
-rwxr-xr-x libexec/greetline/uninstall
-rwxr-xr-x libexec/greetline/wait-listening
drwxr-xr-x sbin/
-rwxr-xr-x sbin/greetline
drwxr-xr-x share/
drwxr-xr-x share/doc/
drwxr-xr-x share/doc/greetline/
-rw-r--r-- share/doc/greetline/INSTALL
-rw-r--r-- share/doc/greetline/LICENSE
-rw-r--r-- share/doc/greetline/README.md
-rw-r--r-- share/doc/greetline/copyright.glibc
-rw-r--r-- share/doc/greetline/copyright.libstdc++
drwxr-xr-x share/man/
drwxr-xr-x share/man/man8/
-rw-r--r-- share/man/man8/greetline.8.gz"
# How the tarball's notes (share/doc/greetline/INSTALL) unpack it.
readonly UNPACK_OPTIONS=(--no-overwrite-dir)
readonly distDeadline=900

[[ $(id -u) -eq 0 ]] || fail "needs root (mmdebstrap, chroot, namespaces)"
needs static container -- g++ cmake ninja aarch64-linux-gnu-g++ i686-linux-gnu-g++ readelf strip file gzip tar chroot sha256sum timeout unshare setsid ip mmdebstrap systemd-analyze umoci skopeo mount umount jq dpkg-deb systemd-nspawn nsenter pgrep
[[ -x $TESTED ]] || fail "no $TESTED: run .ci/steps/90-static.sh first"
started=$SECONDS
rm -rf "$WORK" "$DIST" "$AGAIN"
mkdir -p "$WORK"

# elfOf ARCH: the ELF class, byte order and machine of ARCH's binaries.
elfOf() {
  releaseArch "$1" || fail "no ELF machine known for $1"
  echo "$archElf"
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

# unpackHardened TARBALL DIR: TARBALL unpacked into DIR (made if needed) as
# its notes say, from a shell whose umask leaves others nothing.
unpackHardened() {
  mkdir -p "$2"
  (umask 077 && tar -xzf "$1" -C "$2" "${UNPACK_OPTIONS[@]}")
}

# checkForOthers DIR WHAT: every directory under DIR readable and searchable
# by others (the unit's dynamic user is one), every file readable, every
# program executable.
checkForOthers() {
  local closed
  closed=$(find "$1" -mindepth 1 \( \( -type d ! -perm -o=rx \) -o \( -type f ! -perm -o=r \) -o \
    \( -type f -perm -u=x ! -perm -o=x \) \) -printf '%M %P\n')
  [[ -z $closed ]] || fail "$2: closed to others: $(paste -sd ' ' <<<"$closed")"
}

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
  listing=$(tar -tvzf "$tarball")
  entries=$(awk '{ print $1, $6 }' <<<"$listing" | LC_ALL=C sort -k2)
  [[ $entries == "$RELEASE_ENTRIES" ]] ||
    fail "${tarball##*/} holds other entries or modes than the release's: $(diff <(echo "$RELEASE_ENTRIES") <(echo "$entries") | grep '^[<>]' | paste -sd ' ')"
  others=$(awk '$2 != "0/0"' <<<"$listing")
  [[ -z $others ]] || fail "${tarball##*/} has entries not owned by root: $others"
  grep -qxF "    tar -xzf ${tarball##*/} -C /usr/local ${UNPACK_OPTIONS[*]}" "$unpacked/share/doc/greetline/INSTALL" ||
    fail "${tarball##*/}: its notes do not unpack it with: tar -xzf ${tarball##*/} -C /usr/local ${UNPACK_OPTIONS[*]}"
  hardened=$WORK/umask-$arch
  unpackHardened "$tarball" "$hardened"
  checkForOthers "$hardened" "${tarball##*/} unpacked under umask 077 into an empty directory"
  checkStaticPieFor "$unpacked/sbin/greetline" "$(elfOf "$arch")"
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
# USER COMMAND... starts COMMAND (a chroot into ROOT), wants 20 exact lines
# from it, the bind line and status 0 from a second one, the start check's 0
# when EXPECT-START-CHECK names it (run as USER, a chroot --userspec, unless
# that is -), and status 143 after SIGTERM.
cat >"$WORK/serve.sh" <<'SERVE'
set -u
root=$1 startCheck=$2 user=$3
shift 3
userspec=()
[[ $user == - ]] || userspec=(--userspec="$user")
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
  MAINPID=$pid timeout 20 chroot "${userspec[@]}" "$root" "$startCheck" || { echo "FAIL: the start check $startCheck: status $?"; exit 1; }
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
# treeOf DIR: each path under DIR with its type, mode and owner.
treeOf() { (cd "$1" && find . -mindepth 1 -printf '%M %u:%g %P\n' | LC_ALL=C sort -k3); }
tarball=$DIST/greetline-$version-linux-amd64.tar.gz
beforeInstall=$(treeOf "$root/usr/local")
unpackHardened "$tarball" "$root/usr/local"
checkForOthers "$root/usr/local" "${tarball##*/} unpacked under umask 077 into a bare $SUITE"
installed=$(treeOf "$root/usr/local")
# The bare root has no systemd, so no sysinit.target: that alone may fail.
verify=$(systemd-analyze verify --man=no --root="$root" greetline.service 2>&1 || true)
other=$(grep -v 'Unit sysinit.target not found' <<<"$verify" || true)
[[ -z $other ]] || fail "systemd-analyze verify of the unpacked unit: $other"
mapfile -t paths < <(execPaths "$root/usr/local/lib/systemd/system/greetline.service")
nobody=65534:65534
result=$(cd "$WORK" && timeout --kill-after=10 120 unshare -n -m --propagation private \
  bash "$WORK/serve.sh" "$root" "${paths[1]}" "$nobody" chroot --userspec="$nobody" "$root" "${paths[0]}") ||
  fail "the service unpacked into a bare $SUITE: $result"
say "bare $SUITE, unit's paths, as nobody, unpacked under umask 077: $result"

# The notes' upgrade (here to the same release), then the uninstall.
uninstall=/usr/local/libexec/greetline/uninstall
output=$(chroot "$root" "$uninstall" --for-upgrade 2>&1) || fail "$uninstall --for-upgrade: $output"
unpackHardened "$tarball" "$root/usr/local"
[[ $(treeOf "$root/usr/local") == "$installed" ]] ||
  fail "after the notes' upgrade /usr/local differs from the install: $(diff <(echo "$installed") <(treeOf "$root/usr/local") | grep '^[<>]' | paste -sd ' ')"
wants=$root/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
ln -s /usr/local/lib/systemd/system/greetline.service "$wants/greetline.service"
status=0
output=$(chroot "$root" "$uninstall" 2>&1) || status=$?
[[ $status -eq 1 && -x $root/usr/local/sbin/greetline ]] ||
  fail "$uninstall with the unit enabled: status $status (want 1, nothing removed): $output"
rm "$wants/greetline.service"
rmdir "$wants" "$root/etc/systemd/system" 2>/dev/null || true
output=$(chroot "$root" "$uninstall" 2>&1) || fail "$uninstall: $output"
[[ $(treeOf "$root/usr/local") == "$beforeInstall" ]] ||
  fail "after $uninstall /usr/local is not as before the install: $(diff <(echo "$beforeInstall") <(treeOf "$root/usr/local") | grep '^[<>]' | paste -sd ' ')"
say "bare $SUITE: the notes' upgrade gives the same files; $uninstall refuses while enabled, then leaves /usr/local as it was ($output)"
timed "the amd64 tarball in a bare $SUITE"
status=0
timeout --kill-after=10 300 packaging/tests/tarball-systemd.sh "$tarball" "$(systemdRoot "$SUITE")" \
  >"$WORK/tarball-systemd.log" 2>&1 || status=$?
[[ $status -eq 0 ]] || { cat "$WORK/tarball-systemd.log" >&2; fail "the amd64 tarball under systemd: status $status"; }
say "$SUITE under systemd: $(tail -n 1 "$WORK/tarball-systemd.log")"
timed "the amd64 tarball under systemd"

# --- 4. unpacked into an empty directory ----------------------------------------

say "emulator: $(fetchEmulators)"
native=$(dpkg --print-architecture)
for arch in "${ARCHES[@]}"; do
  root=$WORK/empty-$arch
  unpackHardened "$DIST/greetline-$version-linux-$arch.tar.gz" "$root/usr/local"
  command=(chroot "$root" /usr/local/sbin/greetline)
  qemu=
  if [[ $arch != "$native" ]]; then
    read -r qemu _ <<<"$(emulatorOf "$arch")"
    install -m 0755 "$EMULATOR_DIR/qemu-$qemu" "$root/qemu-$qemu"
    command=(chroot "$root" "/qemu-$qemu" /usr/local/sbin/greetline)
  fi
  result=$(cd "$WORK" && timeout --kill-after=10 120 unshare -n -m --propagation private \
    bash "$WORK/serve.sh" "$root" - - "${command[@]}") ||
    fail "the $arch service alone in an empty root: $result"
  say "$arch alone in an empty root ($(find "$root" -type f | wc -l) files${qemu:+, under qemu-$qemu}): $result"
done
timed "each tarball in an empty root"

# --- 5. verifiable release files ---------------------------------------------------

expected=()
for arch in "${ARCHES[@]}"; do
  name=greetline-$version-linux-$arch
  expected+=("$name.tar.gz" "$name.oci.tar" "$name.toolchain" "$name.spdx.json")
done
listed=$(awk '{ print $2 }' "$DIST/SHA256SUMS" | LC_ALL=C sort)
[[ $listed == "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" ]] ||
  fail "SHA256SUMS lists other files than the release's: $(paste -sd ' ' <<<"$listed")"
checked=$(cd "$DIST" && sha256sum -c SHA256SUMS 2>&1) || fail "sha256sum -c SHA256SUMS: $checked"

# recordField RECORD FIELD: the value of FIELD in a toolchain record.
recordField() {
  local value
  value=$(sed -n "s/^$2: //p" "$1")
  [[ -n $value ]] || fail "${1##*/} has no $2: field"
  echo "$value"
}
debianHere="$(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' /etc/os-release), $(cat /etc/debian_version)"
for arch in "${ARCHES[@]}"; do
  name=greetline-$version-linux-$arch
  record=$DIST/$name.toolchain
  [[ $(recordField "$record" Release-Files) == "$name.tar.gz $name.oci.tar" ]] ||
    fail "$name.toolchain names other release files: $(recordField "$record" Release-Files)"
  [[ $(recordField "$record" Host-Architecture) == "$arch" ]] || fail "$name.toolchain: not for $arch"
  [[ $(recordField "$record" Debian) == "$debianHere" ]] ||
    fail "$name.toolchain names $(recordField "$record" Debian), this machine is $debianHere"
  for field in Compiler C-Library C++-Library Linker CMake Ninja; do
    package=$(recordField "$record" "$field" | sed -n 's/.*\[.*package \([^ ]*\) \([^ ]*\)\]$/\1 \2/p')
    [[ -n $package ]] || fail "$name.toolchain: $field names no package version"
    here=$(dpkg-query -W -f='${Version}' "${package% *}" 2>/dev/null || echo "not installed")
    [[ $here == "${package#* }" ]] ||
      fail "$name.toolchain: $field was ${package#* } of ${package% *}, here it is $here"
  done
  glibc=$(recordField "$record" C-Library | sed -n 's/^glibc \([0-9.]*\), static .*/\1/p')
  gcc=$(recordField "$record" C++-Library | sed -n 's/^libstdc++ of GCC \([0-9.]*\) .*/\1/p')
  [[ -n $glibc && -n $gcc ]] || fail "$name.toolchain names no glibc or GCC version"
  if [[ $arch == amd64 ]]; then
    [[ "glibc $glibc" == "$(getconf GNU_LIBC_VERSION)" ]] ||
      fail "$name.toolchain names glibc $glibc, this machine's is $(getconf GNU_LIBC_VERSION)"
  fi
  digest=$(sha256sum "$WORK/$arch/sbin/greetline" | cut -d' ' -f1)
  # Empty when the document holds what it must, else what it lacks.
  lacks=$(jq -r --arg version "$version" --arg digest "$digest" --arg glibc "$glibc" --arg gcc "$gcc" '
    def package($name): [.packages[] | select(.name == $name)] | if length == 1 then .[0] else null end;
    def linked($id): any(.relationships[]; .spdxElementId == "SPDXRef-Package-greetline"
      and .relationshipType == "STATIC_LINK" and .relatedSpdxElement == $id);
    [ (select(.spdxVersion != "SPDX-2.3" or .dataLicense != "CC0-1.0" or .SPDXID != "SPDXRef-DOCUMENT") | "the SPDX 2.3 header"),
      (select((.documentNamespace // "") | startswith("https://") | not) | "a documentNamespace URI"),
      (select(([.packages[].SPDXID] | unique | length) != (.packages | length)) | "distinct SPDXIDs"),
      (select([.relationships[] | .spdxElementId, .relatedSpdxElement] - [.SPDXID, .packages[].SPDXID] != []) | "relationships between its own elements"),
      (select(package("greetline") | . == null or .versionInfo != $version
        or ([.checksums[] | select(.algorithm == "SHA256") | .checksumValue] != [$digest])) | "greetline \($version) with the binary'\''s SHA256"),
      (select(any(.relationships[]; .spdxElementId == "SPDXRef-DOCUMENT" and .relationshipType == "DESCRIBES"
        and .relatedSpdxElement == "SPDXRef-Package-greetline") | not) | "DESCRIBES greetline"),
      (select(package("glibc") | . == null or .versionInfo != $glibc) | "glibc \($glibc)"),
      (select(package("libstdc++") | . == null or .versionInfo != $gcc) | "libstdc++ \($gcc)"),
      (select((package("glibc") // {}).SPDXID as $id | linked($id) | not) | "greetline STATIC_LINK glibc"),
      (select((package("libstdc++") // {}).SPDXID as $id | linked($id) | not) | "greetline STATIC_LINK libstdc++")
    ] | join(", ")' "$DIST/$name.spdx.json") || fail "$name.spdx.json is not JSON that jq reads"
  [[ -z $lacks ]] || fail "$name.spdx.json lacks: $lacks"
  say "$arch: toolchain record of this machine's packages (glibc $glibc, GCC $gcc); SBOM names greetline $version, glibc $glibc, libstdc++ $gcc"
done
say "sha256sum -c SHA256SUMS: $(wc -l <"$DIST/SHA256SUMS") files OK"
timed "the release files' sums, toolchain records and SBOMs"

# --- 6. scripts/deps.sh with apt's lock held --------------------------------------

status=0
timeout --kill-after=10 600 scripts/deps/deps-checks.sh "$(minbaseRoot "$SUITE")" >"$WORK/deps-checks.log" 2>&1 || status=$?
cat "$WORK/deps-checks.log" >&2
[[ $status -eq 0 ]] || fail "scripts/deps/deps-checks.sh: status $status"
timed "scripts/deps.sh in a bare $SUITE"
say "done in $((SECONDS - started)) s"
