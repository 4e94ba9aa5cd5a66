#!/usr/bin/env bash
# CI: the static build (the static preset), the binary that the release
# tarballs and the image ship.
#  1. It is a static PIE for this machine with the dynamic build's hardening:
#     no program interpreter, no NEEDED library, RELRO, BIND_NOW, a stack
#     that is not executable. The stripped install
#     (build/static-stage/usr/local, for 91-dist.sh to compare with) must be
#     one as well.
#  2. The black-box suites (system, fault, soak, recipes) run against it:
#     only their test binaries are built, in build/static-system, with
#     GREETLINE_SERVICE_UNDER_TEST naming the static binary; under CI=true a
#     skip is a failure.
#  3. The README's install without a package, exactly as it reads, after
#     its Quick start's build: `cmake --workflow --preset service`, then
#     `cmake --install build/service --prefix /usr/local --strip` (into a
#     DESTDIR), in a copy of the tree: both succeed, and the files are the
#     install rules' own, the unit naming them by their /usr/local paths.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly STEP=90-static
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
# shellcheck source=../lib/release-checks.sh
source .ci/lib/release-checks.sh

readonly WORK=$PWD/build/static-ci
readonly STAGE=$PWD/build/static-stage
readonly SYSTEM_BUILD=$PWD/build/static-system
readonly BLACK_BOX_TARGETS=(greetline_system_tests greetline_parked_greeting_fault_tests
  greetline_soak_tests greetline_fault_injection_tests greetline_signals_under_load_tests)
# Each wait has its deadline (seconds).
readonly buildDeadline=900
readonly testDeadline=1500

needs test recipes static -- g++ cmake ninja readelf strip file gzip tar chroot sha256sum timeout unshare setsid ip
started=$SECONDS
rm -rf "$WORK" "$STAGE"
mkdir -p "$WORK"

# --- 1. the static binary ----------------------------------------------------

rm -rf build/static
timeout --kill-after=30 "$buildDeadline" cmake --workflow --preset static >"$WORK/build.log" 2>&1 ||
  { tail -n 40 "$WORK/build.log" >&2; fail "cmake --workflow --preset static failed (log $WORK/build.log)"; }
binary=$PWD/build/static/src/greetline
DESTDIR=$STAGE cmake --install build/static --prefix /usr/local --strip >"$WORK/install.log" 2>&1 ||
  { cat "$WORK/install.log" >&2; fail "the stripped install of the static build failed"; }
machine=$(readelf -hW /bin/sh | sed -n 's/^ *Machine: *//p')
checkStaticPie "$binary" "$machine"
checkStaticPie "$STAGE/usr/local/sbin/greetline" "$machine"
say "static PIE for $machine, no loader, no library, RELRO, BIND_NOW: $(stat -c %s "$binary") bytes, stripped $(stat -c %s "$STAGE/usr/local/sbin/greetline")"
timed "static build"

# --- 2. the black-box suites against it ---------------------------------------

if ! { cmake -S . -B "$SYSTEM_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETLINE_BENCH=OFF \
  -DGREETLINE_WERROR=ON -DGREETLINE_SERVICE_UNDER_TEST="$binary" &&
  timeout --kill-after=30 "$buildDeadline" cmake --build "$SYSTEM_BUILD" -j3 \
    --target "${BLACK_BOX_TARGETS[@]}"; } >"$WORK/system-build.log" 2>&1; then
  tail -n 40 "$WORK/system-build.log" >&2
  fail "building the black-box suites failed (log $WORK/system-build.log)"
fi
timed "black-box suites built"
status=0
timeout --kill-after=30 "$testDeadline" \
  ctest --test-dir "$SYSTEM_BUILD" -L '^(system|fault|soak|recipes)$' --no-tests=error -j4 \
  --timeout 900 --output-on-failure >"$WORK/system.log" 2>&1 || status=$?
grep -E '^[0-9]+% tests passed|tests failed out of' "$WORK/system.log" || true
if [[ $status -ne 0 ]]; then
  sed -n '/The following tests FAILED/,$p' "$WORK/system.log" >&2
  fail "the black-box suites failed against the static service (log $WORK/system.log)"
fi
# A row that cannot run on a static binary at all says so ("not in this
# build variant"): that skip is the build's, not the machine's, and CI takes
# it. Any other skip under CI=true is a failure. ctest shows no reason for a
# skip, so the skipped rows are run once more, verbosely, to read theirs.
skipped=$(sed -n 's/^\t *[0-9]* - \(.*\) (Skipped)$/\1/p' "$WORK/system.log")
skips=0
if [[ -n $skipped ]]; then
  pattern=$(sed 's/[][\\.*^$/()+?{}|]/\\&/g' <<<"$skipped" | paste -sd '|')
  timeout --kill-after=30 600 ctest --test-dir "$SYSTEM_BUILD" -R "^($pattern)\$" -V --timeout 300 \
    >"$WORK/skipped.log" 2>&1 || true
  skips=$(($(wc -l <<<"$skipped") - $(grep -c ': not in this build variant: ' "$WORK/skipped.log" || true)))
  say "skipped: $(paste -sd ' ' <<<"$skipped"), $(($(wc -l <<<"$skipped") - skips)) of them for this build variant"
fi
[[ $skips -eq 0 || ${CI:-} != true ]] || fail "$skips rows skipped under CI=true (log $WORK/skipped.log)"
timed "black-box suites against the static service"

# --- 3. the README's cmake --install after its Quick start ---------------------

tree=$WORK/tree
destdir=$WORK/destdir
mkdir -p "$tree"
git ls-files -z --cached --others --exclude-standard |
  tar --create --null --files-from=- --file=- | tar --extract --file=- --directory="$tree"
{
  (cd "$tree" && timeout --kill-after=30 "$buildDeadline" cmake --workflow --preset service) &&
    (cd "$tree" && DESTDIR=$destdir timeout --kill-after=30 120 \
      cmake --install build/service --prefix /usr/local --strip)
} >"$WORK/service-install.log" 2>&1 ||
  { tail -n 30 "$WORK/service-install.log" >&2; fail "the README's cmake --install after the service preset failed (log $WORK/service-install.log)"; }
readonly SERVICE_INSTALL_FILES="usr/local/lib/systemd/system/greetline.service
usr/local/libexec/greetline/wait-listening
usr/local/sbin/greetline
usr/local/share/man/man8/greetline.8.gz"
installed=$(cd "$destdir" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[[ $installed == "$SERVICE_INSTALL_FILES" ]] ||
  fail "cmake --install build/service installed other files: $(diff <(echo "$SERVICE_INSTALL_FILES") <(echo "$installed") | grep '^[<>]' | paste -sd ' ')"
for program in sbin/greetline libexec/greetline/wait-listening; do
  [[ -x $destdir/usr/local/$program ]] || fail "cmake --install build/service: $program is not executable"
done
sections=$(readelf -SW "$destdir/usr/local/sbin/greetline")
! grep -q ' \.symtab ' <<<"$sections" || fail "cmake --install --strip left the symbol table in sbin/greetline"
unit=$(cat "$destdir/usr/local/lib/systemd/system/greetline.service")
if ! grep -qx 'ExecStart=/usr/local/sbin/greetline' <<<"$unit" ||
  ! grep -qx 'ExecStartPost=/usr/local/libexec/greetline/wait-listening' <<<"$unit"; then
  fail "the installed unit does not run the /usr/local files: $(grep '^Exec' <<<"$unit" | paste -sd ' ')"
fi
manual=$(zcat "$destdir/usr/local/share/man/man8/greetline.8.gz")
grep -q '^\.Sh FILES$' <<<"$manual" || fail "the installed manual has no FILES section"
say "the README's cmake --install after cmake --workflow --preset service: $(wc -l <<<"$installed") files, the unit's paths under /usr/local"
timed "the service preset's install"
say "done in $((SECONDS - started)) s"
