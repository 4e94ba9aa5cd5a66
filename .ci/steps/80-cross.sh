#!/usr/bin/env bash
# CI: greetline for another architecture ARCH (a row of
# .ci/lib/architectures.sh: arm64 armel armhf i386 mips64el mipsel ppc64el
# s390x riscv64), built and tested on this amd64 machine:
#   bash .ci/steps/80-cross.sh ARCH   (without ARCH: each in turn)
#   bash .ci/steps/80-cross.sh --root SUITE   (only the shared cross root)
#  1. The package: dpkg-buildpackage -a ARCH of the source package in the
#     cross root of the architecture's release (crossPackage), that
#     release's lintian --pedantic on it (an error or a warning fails); the
#     .deb ends in build/cross/ARCH/. Its binary checked: the machine,
#     class and byte order, NEEDED the C library alone (libgcc_s allowed on
#     the 32-bit architectures, whose 64-bit division lives there), PIE, RELRO,
#     BIND_NOW, a non-executable stack, the stack protector, and the
#     control-flow protection this architecture has: -fcf-protection on
#     x86, -mbranch-protection=standard on arm64, none elsewhere. On a
#     32-bit architecture, the C library's 64-bit time calls only
#     (__clock_gettime64, never the 32-bit clock_gettime).
#  2. Every emulated run loads the cross root's own C library, beside the
#     archive's libc6:ARCH of another build (crossLoaderCheck). The unit
#     tests of a cross build (the ARCH preset) in the same cross root,
#     under qemu-user, through CTest and once more whole, so a binary that
#     runs no rows fails as surely as one that fails a row.
#  3. The package's binary as a user meets it, the kernel handing it to
#     qemu-user through a private binfmt_misc: exact lines, the bind line
#     and status 0 on a held port, the SIGQUIT report and status 2, SIGTERM.
#  4. arm64 only: the black-box suites (system, fault, soak, recipes),
#     built for this machine, against the package's binary. Rows that read
#     what qemu-user cannot show, or need a signal it does not deliver as
#     the kernel does, skip there with the reason, and no other skip is
#     allowed. GREETLINE_CROSS_BLACKBOX=0 leaves them out of a run by hand.
# Nothing of the machine's own state changes: no foreign architecture in
# its dpkg, no package installed for one, no entry in its binfmt_misc
# table; the roots and the emulator are shared, made once, and everything
# else is under build/cross/ARCH, so the steps of several architectures run
# side by side with each other and with the rest of CI.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
rootSuite=
if [[ ${1:-} == --root ]]; then
  rootSuite=${2:?usage: $0 --root SUITE}
  shift 2
fi
readonly ARCH=${1:-}
readonly STEP=80-cross${rootSuite:+-root-$rootSuite}${ARCH:+-$ARCH}
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
# shellcheck source=../lib/cross.sh
source .ci/lib/cross.sh

[[ $(id -u) -eq 0 ]] || fail "needs root (mmdebstrap, chroot, user namespaces)"
# The test and recipes lists are for arm64's black-box suites.
needs cross test recipes -- mmdebstrap dpkg-source dpkg-parsechangelog dpkg-architecture dpkg-deb apt-get file readelf unshare flock ip tar timeout chroot g++ cmake ctest ninja strace

# --root SUITE: only the emulator and the cross root of SUITE's
# architectures, which CI makes in a job of its own before their steps,
# so that none of them holds a place in the runner while it waits for it.
if [[ -n $rootSuite ]]; then
  for arch in "${CROSS_ARCHITECTURES[@]}"; do
    crossArchitecture "$arch" && [[ $crossSuite == "$rootSuite" ]] && break
  done
  [[ $crossSuite == "$rootSuite" ]] || fail "no architecture is built on $rootSuite"
  say "emulator: $(fetchEmulators)"
  say "cross root: $(crossSuiteRoot)"
  exit 0
fi
# Without an architecture (a runner that knows no .ci/jobs), each in turn.
if [[ -z $ARCH ]]; then
  for arch in "${CROSS_ARCHITECTURES[@]}"; do
    bash "$0" "$arch"
  done
  exit 0
fi
crossArchitecture "$ARCH" || fail "no such architecture here: $ARCH (one of: ${CROSS_ARCHITECTURES[*]})"

readonly WORK=$PWD/build/cross/$ARCH
readonly EMULATION_SKIP="not with the service under qemu-user:"
# Each wait has its deadline (seconds).
readonly buildDeadline=1200
readonly testDeadline=1800

started=$SECONDS
rm -rf --one-file-system "$WORK"
mkdir -p "$WORK"
say "emulator: $(fetchEmulators)"
cp "$EMULATOR_DIR/qemu-$crossQemu" "$WORK/"
root=$(crossSuiteRoot) || fail "no $crossSuite cross root for $ARCH"
prefix=$root/usr/$crossTriplet
timed "the emulator and the $crossSuite cross root"

# --- 1. the package --------------------------------------------------------

crossPackage "$root" "$WORK"
debs=("$WORK"/greetline_*_"$ARCH".deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "no single greetline $ARCH .deb: ${debs[*]}"
deb=${debs[0]}
timed "dpkg-buildpackage -a $ARCH ($crossSuite) and lintian --pedantic"

[[ $(dpkg-deb -f "$deb" Architecture) == "$ARCH" ]] || fail "the package is not Architecture: $ARCH"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ $crossDepends ]] || fail "the package depends on more than it should: $depends"
dpkg-deb -x "$deb" "$WORK/root"
binary=$WORK/root/usr/sbin/greetline
description=$(file -b "$binary")
[[ $description == "$crossFile"* ]] || fail "not a $crossFile: $description"
machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
[[ $machine == "$crossMachine" ]] || fail "readelf -h names the machine '$machine', not '$crossMachine'"
order=$(readelf -h "$binary" | sed -n 's/^ *Data: *//p')
[[ $order == *"$crossByteOrder"* ]] || fail "the byte order is '$order', not $crossByteOrder"
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | paste -sd ' ')
[[ $needed =~ $crossNeeded ]] || fail "NEEDED is '$needed', not $crossNeeded"
checkHardening "$binary" "$WORK/build.log" "$root" "$WORK"
say "package: ${deb##*/}: $depends; $machine, $order; NEEDED $needed; $hardening"
checkTime64 "$binary" "$root"
say "time: $time64"

# --- 2. the unit tests under qemu-user --------------------------------------

dpkg-source -x "$(sourcePackage)" "$WORK/src" >"$WORK/dpkg-source.log" 2>&1 ||
  { cat "$WORK/dpkg-source.log" >&2; fail "dpkg-source -x failed"; }
crossLoaderCheck "$root" "$WORK" "$binary"
say "loader: $loader"
qemu=/mnt/qemu-$crossQemu
unitBinary=build/$ARCH/tests/unit/greetline_unit_tests
# The whole binary once more: every listed row must have run and passed.
status=0
inCrossRoot "$root" "$WORK" timeout --kill-after=30 "$testDeadline" bash -c '
  set -e
  cd /mnt/src
  cmake --preset "$1" -DGREETLINE_QEMU="$2"
  cmake --build --preset "$1"
  ctest --preset "$1"
  "$2" -L "$3" -E LD_LIBRARY_PATH="$3/lib" "$4" --gtest_list_tests >/mnt/unit.list
  timeout --signal=KILL 600 "$2" -L "$3" -E LD_LIBRARY_PATH="$3/lib" "$4" \
    --gtest_output=xml:/mnt/unit.xml >/mnt/unit-whole.log 2>&1' \
  inCrossRoot "$ARCH" "$qemu" "/usr/$crossTriplet" "$unitBinary" \
  >"$WORK/unit.log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
  tail -n 60 "$WORK/unit.log" >&2
  tail -n 20 "$WORK/unit-whole.log" >&2 2>/dev/null || true
  fail "the $ARCH unit tests failed under qemu-user (status $status, log $WORK/unit.log)"
fi
grep -E '^[0-9]+% tests passed' "$WORK/unit.log"
listed=$(grep -c '^  ' "$WORK/unit.list" || true)
summary=$(grep -m1 '<testsuites ' "$WORK/unit.xml" 2>/dev/null || true)
ran=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$summary")
failures=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$summary")
skipped=$(grep -c '<skipped' "$WORK/unit.xml" || true)
[[ $listed -gt 0 && ${ran:-0} -eq $listed && ${failures:-1} -eq 0 && $skipped -eq 0 ]] ||
  fail "the $ARCH unit test binary lists $listed rows, ran ${ran:-none}, ${failures:-?} failed, $skipped skipped"
say "unit tests under qemu-user: $ran of $listed rows ran and passed"
timed "unit tests ($ARCH build in the cross root, qemu-user)"

# --- 3. the service as a user meets it -------------------------------------

# Every client gets an exact line, a held port gives the exact bind line
# and exit status 0, SIGQUIT the report and status 2, SIGTERM ends it by
# the signal; in the network namespace of emulatedRun, so nothing of it
# can reach this machine's port 10038.
(cd "$WORK" && emulatedRun "$ARCH" "$prefix" timeout --kill-after=10 300 \
  bash "$OLDPWD/.ci/lib/cross-smoke.sh" "$binary") ||
  fail "the $ARCH service did not serve and answer signals as it must under qemu-user"
timed "the $ARCH service under qemu-user"

# --- 4. arm64: the black-box suites against the package's binary -----------

if [[ $ARCH == arm64 && ${GREETLINE_CROSS_BLACKBOX:-1} == 0 ]]; then
  say "black-box suites against the arm64 service: left out (GREETLINE_CROSS_BLACKBOX=0)"
elif [[ $ARCH == arm64 ]]; then
  systemBuild=$WORK/system
  if ! { cmake -S . -B "$systemBuild" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETLINE_BENCH=OFF \
    -DGREETLINE_WERROR=ON -DGREETLINE_SERVICE_UNDER_TEST="$binary" &&
    timeout --kill-after=30 "$buildDeadline" cmake --build "$systemBuild" -j2; } >"$WORK/system-build.log" 2>&1; then
    tail -n 40 "$WORK/system-build.log" >&2
    fail "building the system tests failed"
  fi
  timed "system test build"
  status=0
  GREETLINE_SOAK_SECONDS=20 emulatedRun "$ARCH" "$prefix" timeout --kill-after=30 "$testDeadline" \
    ctest --test-dir "$systemBuild" -L '^(system|fault|soak|recipes)$' --no-tests=error -j2 \
    --timeout 900 --output-on-failure >"$WORK/system.log" 2>&1 || status=$?
  grep -E '^[0-9]+% tests passed|tests failed out of' "$WORK/system.log" || true
  if [[ $status -ne 0 ]]; then
    sed -n '/The following tests FAILED/,$p' "$WORK/system.log" >&2
    fail "the black-box suites failed against the arm64 service (log $WORK/system.log)"
  fi
  total=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$WORK/system.log")
  skips=$(grep -c '\*\*\*Skipped' "$WORK/system.log" || true)
  emulationSkips=$(grep -c "$EMULATION_SKIP" "$systemBuild/Testing/Temporary/LastTest.log" || true)
  # Every skip is one of the variant's own, with its reason (gtest prints
  # the message once a row): anything else would have failed under CI=true.
  [[ $skips -eq $emulationSkips ]] ||
    fail "$skips rows skipped, $emulationSkips of them for emulation: other skips in the arm64 variant"
  [[ $skips -gt 0 ]] ||
    fail "no row skipped for emulation: the service under test does not run through qemu-user"
  say "black-box suites against the arm64 service: $((total - skips)) of $total rows ran and passed, $skips skipped for emulation:"
  grep -o "$EMULATION_SKIP.*" "$systemBuild/Testing/Temporary/LastTest.log" | sort | uniq -c | sed 's/^/  /'
  timed "black-box suites against the arm64 service"
fi

say "done in $((SECONDS - started)) s"
