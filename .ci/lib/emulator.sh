# shellcheck shell=bash
# Sourced by .ci/steps/80-arm64.sh: the emulator the arm64 build is tested
# under, and the binfmt_misc entry that hands arm64 programs to it.
#
# The emulator is qemu-user of Debian 13, whatever this machine runs: its
# binaries are static, so it runs on Debian 12 as well, and it emulates
# what the tests need where Debian 12's qemu-user 7.2 does not (see
# docs/testing.md, "The arm64 build"). It is fetched with an apt of its
# own (its own lists, cache and an empty status, this machine's archive and
# keyring), so nothing is installed on the machine and the download is
# verified as every apt download is.
# shellcheck source=debian-roots.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-roots.sh"

readonly EMULATOR_SUITE=trixie
# The ELF header of an aarch64 program, as Debian's qemu-user registers it.
readonly AARCH64_MAGIC='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
readonly AARCH64_MASK='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# fetchEmulator DIR: DIR/qemu-aarch64, from the suite's qemu-user package.
fetchEmulator() {
  local dir=$1
  local apt=$dir/apt
  rm -rf "$apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  suiteSources "$EMULATOR_SUITE" >"$apt/sources.list"
  [[ -s $apt/sources.list ]] || rootsFail "no apt source of this machine to take $EMULATOR_SUITE from"
  : >"$apt/status"
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Dir::State::status=$apt/status"
    -o APT::Sandbox::User=root -o "APT::Architectures=$(dpkg --print-architecture)")
  apt-get "${options[@]}" update -qq >"$apt/update.log" 2>&1 ||
    { cat "$apt/update.log" >&2; rootsFail "apt-get update of $EMULATOR_SUITE failed"; }
  (cd "$apt" && apt-get "${options[@]}" download -qq qemu-user) >"$apt/download.log" 2>&1 ||
    { cat "$apt/download.log" >&2; rootsFail "downloading qemu-user of $EMULATOR_SUITE failed"; }
  dpkg-deb --fsys-tarfile "$apt"/qemu-user_*.deb | tar -x -O ./usr/bin/qemu-aarch64 >"$dir/qemu-aarch64" ||
    rootsFail "the qemu-user package of $EMULATOR_SUITE has no usr/bin/qemu-aarch64"
  chmod 755 "$dir/qemu-aarch64"
  rm -rf "$apt"
  "$dir/qemu-aarch64" --version | head -n 1
}

# registerAarch64 NAME INTERPRETER: a binfmt_misc entry NAME that hands
# aarch64 programs to INTERPRETER. The kernel opens the interpreter when the
# entry is made (F), so it runs in chroots and namespaces too; a newer entry
# is matched before older ones, so this one wins over any qemu-aarch64
# entry the machine has enabled.
registerAarch64() {
  local name=$1 interpreter=$2
  printf ':%s:M::%s:%s:%s:F\n' "$name" "$AARCH64_MAGIC" "$AARCH64_MASK" "$interpreter" \
    >/proc/sys/fs/binfmt_misc/register
}

# unregisterAarch64 NAME: takes the entry away again, if it is there.
unregisterAarch64() {
  local entry=/proc/sys/fs/binfmt_misc/$1
  if [[ -e $entry ]]; then echo -1 >"$entry"; fi
}
