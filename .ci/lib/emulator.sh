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

readonly EMULATOR_SUITE=trixie
readonly EMULATOR_DIR=$PWD/build/cross/emulator
# Every emulator the steps use: qemu-user's name for each architecture.
readonly EMULATORS="aarch64 arm i386 ppc64le s390x riscv64"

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
    if [[ -e $dir/.made && -n $(find "$dir/.made" -mmin -1440) ]]; then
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
    local name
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
# start of an ELF header, its class, byte order and machine, as qemu's own
# registrations give them (qemu-user-binfmt, which qemu-user lacks).
emulatorOf() {
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  case $1 in
    arm64) echo aarch64 '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' "$mask" ;;
    armhf) echo arm '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' "$mask" ;;
    i386)
      echo i386 '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00' \
        '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
      ;;
    ppc64el)
      echo ppc64le '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x15\x00' \
        '\xff\xff\xff\xff\xff\xff\xff\xfc\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\x00'
      ;;
    s390x)
      echo s390x '\x7fELF\x02\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x16' \
        '\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff'
      ;;
    riscv64) echo riscv64 '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xf3\x00' "$mask" ;;
    *) emulatorFail "no emulator for $1" ;;
  esac
}

# emulatedRun ARCH PREFIX COMMAND...: COMMAND, as root of a user namespace
# of its own with a private mount and network namespace, in which the
# kernel hands ARCH's programs to its emulator, which finds ARCH's C library
# and loader under PREFIX (QEMU_LD_PREFIX). The kernel opens the
# emulator when the entry is made (F), so it runs in chroots and further
# namespaces too. Loopback is up; nothing of the run reaches this machine's
# port 10038.
emulatedRun() {
  local arch=$1 prefix=$2 name magic mask
  shift 2
  read -r name magic mask <<<"$(emulatorOf "$arch")"
  local qemu=$EMULATOR_DIR/qemu-$name
  [[ -x $qemu ]] || emulatorFail "no emulator fetched for $arch ($qemu)"
  QEMU_LD_PREFIX=$prefix unshare -U -r -m -n bash -c '
    set -e
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    printf ":greetline-%s:M::%s:%s:%s:F\n" "$1" "$2" "$3" "$4" >/proc/sys/fs/binfmt_misc/register
    ip link set lo up
    shift 4
    exec "$@"' emulatedRun "$name" "$magic" "$mask" "$qemu" "$@"
}
