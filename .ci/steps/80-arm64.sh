#!/usr/bin/env bash
# CI: greetline for arm64, built and tested on this amd64 machine.
#  1. The package: `dpkg-buildpackage -a arm64` of the source package with
#     Debian's cross toolchain, lintian --pedantic on it (an error or a
#     warning fails), and its binary checked: aarch64, linked against the C
#     library alone, hardened (PIE, RELRO, BIND_NOW, pointer authentication).
#  2. The unit tests of an arm64 cross build under qemu-user, through CTest
#     (the arm64 preset) and once more whole, so a binary that runs no rows
#     fails as surely as one that fails a row.
#  3. The package's arm64 binary, which the kernel hands to qemu-user
#     (binfmt_misc), as a user meets it: exact lines, the bind line on a held
#     port, the SIGQUIT report and SIGTERM; then the black-box suites
#     (system, fault, soak, recipes), built for this machine, against it.
#     Rows that read what qemu-user cannot show, or need a signal it does not
#     deliver as the kernel does, skip there with the reason, and no other
#     skip is allowed under CI=true.
#  4. With GREETLINE_ARM64_AUTOPKGTEST=1 only: the package's autopkgtests in
#     an arm64 Debian 12 root, run by autopkgtest's unshare backend through
#     qemu-user. They do not pass there: qemu-user has no netlink socket, so
#     `ip link set lo up` in each test's network namespace fails ("Cannot
#     open netlink socket: Protocol not supported"). Making the root took
#     173 s and the three tests 207 s, more than stages 1-3 together; the
#     same tests run natively on amd64 in 53-autopkgtest, and stages 1-3
#     test this binary.
# The emulator is Debian 13's qemu-user, fetched by the step (emulator.sh).
# The step adds what it needs (the arm64 architecture and its packages,
# binfmt_misc and an aarch64 entry of its own, subordinate ids) and takes
# away exactly what it added when it ends, however it ends.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly STEP=80-arm64
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
# shellcheck source=../lib/debian-package.sh
source .ci/lib/debian-package.sh
# shellcheck source=../lib/emulator.sh
source .ci/lib/emulator.sh

readonly WORK=$PWD/build/arm64-ci
readonly SYSTEM_BUILD=$PWD/build/arm64-system
readonly EMULATOR_DIR=$PWD/build/arm64-emulator
readonly QEMU=$EMULATOR_DIR/qemu-aarch64
readonly BINFMT=/proc/sys/fs/binfmt_misc
readonly BINFMT_ENTRY=greetline-ci-aarch64
readonly EMULATION_SKIP="not with the service under qemu-user:"
# Each wait has its deadline (seconds).
readonly buildDeadline=1200
readonly testDeadline=1800

[[ $(id -u) -eq 0 ]] || fail "needs root (a foreign architecture, binfmt_misc, mmdebstrap)"
scripts/deps.sh test recipes arm64

# --- what the step sets up, and takes away again -------------------------

addedArchitecture=false
mountedBinfmt=false
registeredBinfmt=false
arm64Before=()

arm64Packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' '*:arm64' 2>/dev/null |
    awk '$1 ~ /^.i/ {print $2}' | sort
}

cleanUp() {
  local status=$?
  set +e
  revokeSubids
  if [[ $registeredBinfmt == true ]]; then
    unregisterAarch64 "$BINFMT_ENTRY"
  fi
  if [[ $mountedBinfmt == true ]]; then
    umount "$BINFMT"
  fi
  local added
  mapfile -t added < <(comm -13 <(printf '%s\n' "${arm64Before[@]}") <(arm64Packages))
  if [[ ${#added[@]} -gt 0 ]]; then
    # Only arm64 packages the step added; apt counts the arm64 C library
    # as protected like the native one, which nothing here runs on.
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq --allow-remove-essential \
      "${added[@]}" >/dev/null
  fi
  if [[ $addedArchitecture == true ]]; then
    dpkg --remove-architecture arm64 && apt-get update -qq
  fi
  say "cleaned up: arm64 packages removed (${#added[@]}), architecture added by the step $addedArchitecture, binfmt_misc mounted $mountedBinfmt, entry $BINFMT_ENTRY registered $registeredBinfmt"
  exit "$status"
}
trap cleanUp EXIT

started=$SECONDS
phaseStarted=$SECONDS
mapfile -t arm64Before < <(arm64Packages)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  addedArchitecture=true
fi
apt-get update -qq
# dpkg-shlibdeps reads the arm64 C library's symbols from dpkg's database;
# the unit tests link the arm64 GoogleTest.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  libc6:arm64 libgtest-dev:arm64 >/dev/null
if ! mountpoint -q "$BINFMT"; then
  mount -t binfmt_misc binfmt_misc "$BINFMT"
  mountedBinfmt=true
fi
say "emulator: $(fetchEmulator "$EMULATOR_DIR")"
unregisterAarch64 "$BINFMT_ENTRY" # left by a step that was killed
registerAarch64 "$BINFMT_ENTRY" "$QEMU"
registeredBinfmt=true
[[ $(head -n 1 "$BINFMT/$BINFMT_ENTRY") == enabled ]] || fail "binfmt_misc took no $BINFMT_ENTRY entry"
timed "arm64 architecture, libraries, emulator and binfmt_misc"

# --- 1. the package --------------------------------------------------------

rm -rf "$WORK"
mkdir -p "$WORK"
dsc=$(sourcePackage)
dpkg-source -x "$dsc" "$WORK/greetline" >"$WORK/dpkg-source.log" 2>&1 ||
  { cat "$WORK/dpkg-source.log" >&2; fail "dpkg-source -x failed"; }
(cd "$WORK/greetline" &&
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq -a arm64 -Pcross,nocheck ./ >/dev/null &&
  DEB_BUILD_OPTIONS="nocheck parallel=2" timeout --kill-after=30 "$buildDeadline" \
    dpkg-buildpackage -a arm64 -Pcross,nocheck -b -us -uc) >"$WORK/build.log" 2>&1 </dev/null ||
  { tail -n 40 "$WORK/build.log" >&2; fail "dpkg-buildpackage -a arm64 failed (log $WORK/build.log)"; }
debs=("$WORK"/greetline_*_arm64.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "no single greetline arm64 .deb: ${debs[*]}"
deb=${debs[0]}
timed "dpkg-buildpackage -a arm64"

status=0
lintian "${LINTIAN_OPTIONS[@]}" "$WORK"/greetline_*_arm64.changes >"$WORK/lintian.log" 2>&1 || status=$?
grep -v '^running with root' "$WORK/lintian.log" || echo "  (no tags)"
[[ $status -eq 0 ]] || fail "lintian found errors or warnings in the arm64 package (status $status)"
timed "lintian --pedantic"

[[ $(dpkg-deb -f "$deb" Architecture) == arm64 ]] || fail "the package is not Architecture: arm64"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ ^libc6\ \([^\)]*\)$ ]] || fail "the package depends on more than the C library: $depends"
dpkg-deb -x "$deb" "$WORK/root"
binary=$WORK/root/usr/sbin/greetline
file -b "$binary" | grep -q 'ELF 64-bit LSB pie executable, ARM aarch64' ||
  fail "not an aarch64 PIE: $(file -b "$binary")"
readelf -h "$binary" | grep -Eq '^ +Machine: +AArch64$' || fail "readelf -h names no AArch64 machine"
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | paste -sd ' ')
# The dynamic loader is the C library's too: aarch64 keeps the stack
# protector's guard there.
[[ $needed == "ld-linux-aarch64.so.1 libc.so.6" ]] || fail "links more than the C library: $needed"
readelf -d "$binary" | grep -q 'FLAGS.*BIND_NOW' || fail "no BIND_NOW"
readelf -lW "$binary" | grep -q GNU_RELRO || fail "no RELRO segment"
# -mbranch-protection=standard signs return addresses; Debian 12's start
# files carry no BTI note, so the code, not the ELF note, shows it.
signed=$(aarch64-linux-gnu-objdump -d "$binary" | grep -cw paciasp || true)
[[ $signed -gt 0 ]] || fail "no function signs its return address (paciasp): no branch protection"
say "package: ${deb##*/}: $depends; $(file -b "$binary" | cut -d, -f1-2); NEEDED $needed; $signed functions sign their return address"

# --- 2. the unit tests under qemu-user --------------------------------------

# Rows that start a thread are left out: qemu-user (Debian 12's 7.2 and
# Debian 13's 10.0 alike) now and then never returns from the guest's
# pthread_create here, spinning without a system call with every signal
# blocked; those rows (the writer thread, concurrent draws) run natively in
# every other build. The arm64 test preset leaves out the same rows.
readonly unitThreadRows='-ParkedGreeting.*:SharedRandom.ConcurrentDrawsShareOneSequence'

rm -rf build/arm64
{
  cmake --preset arm64 -DGREETLINE_QEMU_AARCH64="$QEMU" &&
    cmake --build --preset arm64 &&
    timeout --kill-after=30 "$testDeadline" ctest --preset arm64
} >"$WORK/unit.log" 2>&1 ||
  { tail -n 60 "$WORK/unit.log" >&2; fail "the arm64 unit tests failed under qemu-user (log $WORK/unit.log)"; }
grep -E '^[0-9]+% tests passed' "$WORK/unit.log"
# The whole binary once more: every listed row must have run and passed.
unitBinary=build/arm64/tests/unit/greetline_unit_tests
emulator=("$QEMU" -L /usr/aarch64-linux-gnu)
listed=$("${emulator[@]}" "$unitBinary" --gtest_filter="$unitThreadRows" --gtest_list_tests |
  grep -c '^  ' || true)
timeout --signal=KILL 600 "${emulator[@]}" "$unitBinary" --gtest_filter="$unitThreadRows" \
  --gtest_output="xml:$WORK/unit.xml" >"$WORK/unit-whole.log" 2>&1 ||
  { tail -n 40 "$WORK/unit-whole.log" >&2; fail "the arm64 unit test binary failed under qemu-user"; }
summary=$(grep -m1 '<testsuites ' "$WORK/unit.xml" 2>/dev/null || true)
ran=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$summary")
failures=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$summary")
skipped=$(grep -c '<skipped' "$WORK/unit.xml" || true)
[[ $listed -gt 0 && ${ran:-0} -eq $listed && ${failures:-1} -eq 0 && $skipped -eq 0 ]] ||
  fail "the arm64 unit test binary lists $listed rows, ran ${ran:-none}, ${failures:-?} failed, $skipped skipped"
say "unit tests under qemu-user: $ran of $listed rows ran and passed"
timed "unit tests (arm64 build and qemu-user)"

# --- 3. the arm64 service as a user meets it -------------------------------

# In a private network namespace, through binfmt_misc and qemu-user: every
# client gets an exact line, a held port gives the exact bind line and exit
# status 0, SIGQUIT the report and status 2, SIGTERM ends it by the signal.
# The run goes through `unshare -n` and a script of its own, so nothing of
# it can reach this machine's port 10038.
smoke=$WORK/smoke.sh
cat >"$smoke" <<'SMOKE'
set -u
service=$1
ip link set lo up
listening() { grep -q ' 0100007F:2736 00000000:0000 0A ' /proc/net/tcp; }
waitListening() {
  local i
  for ((i = 0; i < 200; i++)); do listening && return 0; sleep 0.05; done
  echo "not listening after 10 s"; return 1
}
check() { [[ $1 == "$2" ]] || { echo "FAIL: $3: got $(printf %q "$1"), want $(printf %q "$2")"; exit 1; }; }
"$service" >out 2>err &
pid=$!
waitListening || exit 1
for ((i = 0; i < 20; i++)); do
  line=$(timeout 10 bash -c 'exec 3</dev/tcp/127.0.0.1/10038 && od -An -c <&3' | tr -s ' ')
  [[ $line == ' 2 0 0 s m t p 1 : \n' || $line == ' 2 0 0 s m t p 2 : \n' ]] ||
    { echo "FAIL: client $i got '$line'"; exit 1; }
done
held=$(timeout 20 "$service"; echo "status $?")
check "$held" $'listen tcp4 127.0.0.1:10038: bind: address already in use\nstatus 0' "a second service on the held port"
kill -QUIT "$pid"; wait "$pid"; status=$?
check "$status $(cat err)" "2 SIGQUIT: quit" "SIGQUIT"
check "$(cat out)" "" "standard output after SIGQUIT"
"$service" >out 2>err &
pid=$!
waitListening || exit 1
kill -TERM "$pid"; wait "$pid"; status=$?
check "$status" "$((128 + 15))" "SIGTERM (killed by it)"
echo "ok: 20 exact lines, the bind line and status 0 on a held port, SIGQUIT report and 2, SIGTERM"
SMOKE
(cd "$WORK" && timeout --kill-after=10 300 unshare -n bash "$smoke" "$binary") ||
  fail "the arm64 service did not serve and answer signals as it must under qemu-user"
timed "the arm64 service under qemu-user"

# --- 3b. the black-box suites against the arm64 service --------------------

# The system, fault, soak and recipe suites, built for this machine, against
# the arm64 binary, which the kernel hands to the emulator.
if ! { cmake -S . -B "$SYSTEM_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETLINE_BENCH=OFF \
  -DGREETLINE_WERROR=ON -DGREETLINE_SERVICE_UNDER_TEST="$binary" &&
  timeout --kill-after=30 "$buildDeadline" cmake --build "$SYSTEM_BUILD" -j2; } >"$WORK/system-build.log" 2>&1; then
  tail -n 40 "$WORK/system-build.log" >&2
  fail "building the system tests failed"
fi
timed "system test build"
status=0
GREETLINE_SOAK_SECONDS=20 timeout --kill-after=30 "$testDeadline" \
  ctest --test-dir "$SYSTEM_BUILD" -L '^(system|fault|soak|recipes)$' --no-tests=error -j2 \
  --timeout 900 --output-on-failure >"$WORK/system.log" 2>&1 || status=$?
grep -E '^[0-9]+% tests passed|tests failed out of' "$WORK/system.log" || true
if [[ $status -ne 0 ]]; then
  sed -n '/The following tests FAILED/,$p' "$WORK/system.log" >&2
  fail "the black-box suites failed against the arm64 service (log $WORK/system.log)"
fi
total=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$WORK/system.log")
skips=$(grep -c '\*\*\*Skipped' "$WORK/system.log" || true)
emulationSkips=$(grep -c "$EMULATION_SKIP" "$SYSTEM_BUILD/Testing/Temporary/LastTest.log" || true)
# Every skip is one of the variant's own, with its reason (gtest prints the
# message once a row): anything else would have failed under CI=true.
[[ $skips -eq $emulationSkips ]] ||
  fail "$skips rows skipped, $emulationSkips of them for emulation: other skips in the arm64 variant"
[[ $skips -gt 0 ]] ||
  fail "no row skipped for emulation: the service under test does not run through qemu-user"
say "black-box suites against the arm64 service: $((total - skips)) of $total rows ran and passed, $skips skipped for emulation:"
grep -o "$EMULATION_SKIP.*" "$SYSTEM_BUILD/Testing/Temporary/LastTest.log" | sort | uniq -c | sed 's/^/  /'
timed "black-box suites against the arm64 service"

# --- 4. the autopkgtests in an arm64 root -----------------------------------

if [[ ${GREETLINE_ARM64_AUTOPKGTEST:-} == 1 ]]; then
  tarball=$ROOTS_DIR/bookworm-arm64-minbase.tar
  makeRoot bookworm arm64-minbase "$tarball" --variant=minbase --architectures=arm64
  timed "arm64 Debian 12 root"
  grantSubids
  status=0
  # The root comes without package lists, as mmdebstrap leaves it.
  timeout --kill-after=30 "$testDeadline" autopkgtest --output-dir="$WORK/autopkgtest" \
    --no-built-binaries --setup-commands='apt-get update -qq' \
    "$deb" "$dsc" -- unshare --arch=arm64 --release=bookworm --tarball="$tarball" \
    >"$WORK/autopkgtest.log" 2>&1 </dev/null || status=$?
  revokeSubids
  sed -n '/^@@@@@@@@@@@@@@@@@@@@ summary/,$p' "$WORK/autopkgtest.log"
  # 0: every test passed; 2: some skipped, which fails under CI=true.
  if [[ $status -eq 2 && ${CI:-} != true ]]; then
    say "autopkgtest arm64: some tests skipped (reasons in $WORK/autopkgtest)"
  elif [[ $status -ne 0 ]]; then
    tail -n 40 "$WORK/autopkgtest.log" >&2
    fail "autopkgtest arm64: status $status (log $WORK/autopkgtest.log)"
  fi
  timed "autopkgtest in the arm64 root"
else
  say "autopkgtest in an arm64 root: not run (GREETLINE_ARM64_AUTOPKGTEST=1 runs it)"
fi

say "done in $((SECONDS - started)) s"
