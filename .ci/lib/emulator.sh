# shellcheck shell=bash
# Sourced by .ci/steps/80-cross.sh: the emulator each foreign build is
# tested under, and a private binfmt_misc that hands that architecture's
# programs to it.
#
# The emulator is qemu-user of Debian 13, whatever this machine runs: its
# binaries are static, so it runs on Debian 12 as well, and it emulates
# what the tests need where Debian 12's qemu-user 7.2 does not (see
# docs/testing.md, "Other architectures"). It is fetched once per run, under
# a lock, by an apt of its own (its own lists, cache and an empty status,
# this machine's archive and keyring), so nothing is installed on the
# machine and the download is verified as every apt download is; the steps
# of all architectures share it.
#
# binfmt_misc is never touched in this machine's table: emulatedRun mounts
# an instance of its own inside a user namespace (`unshare -U -r -m`),
# which only that namespace and its children see, so steps of several
# architectures, and anything else on the machine, run side by side.
# shellcheck source=debian-roots.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-roots.sh"
# shellcheck source=architectures.sh
source "$(dirname "${BASH_SOURCE[0]}")/architectures.sh"

readonly EMULATOR_SUITE=trixie
readonly EMULATOR_DIR=$PWD/build/cross/emulator
# Every emulator the steps use: qemu-user's name for each architecture.
# shellcheck disable=SC2154 # archQemu set by architectureRow
EMULATORS=$(for arch in $(architectureNames); do
  architectureRow "$arch" && echo "$archQemu"
done | sort -u | paste -sd ' ')
readonly EMULATORS

emulatorFail() {
  echo "emulator: FAIL: $*" >&2
  exit 1
}

# fetchEmulators: EMULATOR_DIR/qemu-NAME for each of EMULATORS, from the
# suite's qemu-user package, unless a fetch of the last day is there.
# Echoes the emulator's version.
fetchEmulators() {
  local dir=$EMULATOR_DIR
  mkdir -p "$dir"
  (
    flock 9
    local name missing=
    for name in $EMULATORS; do
      [[ -x $dir/qemu-$name ]] || missing=$name
    done
    # A fetch made before an architecture joined is made again.
    if [[ -z $missing && -e $dir/.made && -n $(find "$dir/.made" -mmin -1440) ]]; then
      exit 0
    fi
    rm -f "$dir/.made"
    local apt=$dir/apt
    rm -rf "$apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
    suiteSources "$EMULATOR_SUITE" >"$apt/sources.list"
    [[ -s $apt/sources.list ]] || emulatorFail "no apt source of this machine to take $EMULATOR_SUITE from"
    : >"$apt/status"
    local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Dir::State::status=$apt/status"
      -o APT::Sandbox::User=root -o "APT::Architectures=$(dpkg --print-architecture)")
    apt-get "${options[@]}" update -qq >"$apt/update.log" 2>&1 ||
      { cat "$apt/update.log" >&2; emulatorFail "apt-get update of $EMULATOR_SUITE failed"; }
    (cd "$apt" && apt-get "${options[@]}" download -qq qemu-user) >"$apt/download.log" 2>&1 ||
      { cat "$apt/download.log" >&2; emulatorFail "downloading qemu-user of $EMULATOR_SUITE failed"; }
    mkdir "$apt/package"
    dpkg-deb -x "$apt"/qemu-user_*.deb "$apt/package"
    for name in $EMULATORS; do
      install -m 755 "$apt/package/usr/bin/qemu-$name" "$dir/qemu-$name" ||
        emulatorFail "the qemu-user package of $EMULATOR_SUITE has no usr/bin/qemu-$name"
    done
    rm -rf "$apt"
    touch "$dir/.made"
  ) 9>"$dir.lock" || exit 1
  echo "qemu-user $("$dir/qemu-aarch64" --version | sed -n "1s/^qemu-aarch64 version //p")"
}

# emulatorOf ARCH: qemu-user's name for the Debian architecture ARCH, and
# the magic and mask of binfmt_misc that pick out ARCH's programs: the
# start of an ELF header with ARCH's class, byte order and machine, of an
# executable or a PIE (the mask leaves out the lowest bit of e_type).
# shellcheck disable=SC2154 # arch* set by architectureRow
emulatorOf() {
  architectureRow "$1" || emulatorFail "no emulator for $1"
  local class=01 order=01 type='\x02\x00' typeMask='\xfe\xff' machine
  [[ $archClass == 64 ]] && class=02
  printf -v machine '%04x' "$archElfMachine"
  if [[ $archOrder == big ]]; then
    order=02 type='\x00\x02' typeMask='\xff\xfe' machine="\\x${machine:0:2}\\x${machine:2:2}"
  else
    machine="\\x${machine:2:2}\\x${machine:0:2}"
  fi
  echo "$archQemu" "\\x7fELF\\x$class\\x$order\\x01$(printf '\\x00%.0s' {1..9})$type$machine" \
    "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00$(printf '\\xff%.0s' {1..8})$typeMask\\xff\\xff"
}

# emulatedRun ARCH PREFIX COMMAND...: COMMAND, as root of a user namespace
# of its own with a private mount and network namespace, in which the
# kernel hands ARCH's programs to its emulator, which finds ARCH's C library
# and loader under PREFIX (QEMU_LD_PREFIX). The kernel opens the
# emulator when the entry is made (F), so it runs in chroots and further
# namespaces too. Loopback is up; nothing of the run reaches this machine's
# port 10038.
# The emulated program's library path is PREFIX/lib (QEMU_SET_ENV, qemu's
# -E): the prefix alone gives the loader, but the loader then looks for the
# C library through the ld.so.cache and multiarch directories of the
# machine, and finds ARCH's libc6 of the archive wherever that is installed,
# a build other than the loader's own. The two together hang in
# pthread_create or smash the stack guard at start (seen with libc6:arm64
# and libc6:ppc64el on the machine). crossLoaderCheck proves the path.
emulatedRun() {
  local arch=$1 prefix=$2 name magic mask
  shift 2
  read -r name magic mask <<<"$(emulatorOf "$arch")"
  local qemu=$EMULATOR_DIR/qemu-$name
  [[ -x $qemu ]] || emulatorFail "no emulator fetched for $arch ($qemu)"
  QEMU_LD_PREFIX=$prefix QEMU_SET_ENV=LD_LIBRARY_PATH=$prefix/lib unshare -U -r -m -n bash -c '
    set -e
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    printf ":greetline-%s:M::%s:%s:%s:F\n" "$1" "$2" "$3" "$4" >/proc/sys/fs/binfmt_misc/register
    ip link set lo up
    shift 4
    exec "$@"' emulatedRun "$name" "$magic" "$mask" "$qemu" "$@"
}
