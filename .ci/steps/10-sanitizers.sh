#!/usr/bin/env bash
# Builds the service and its whole test suite twice more, instrumented with
# AddressSanitizer+UBSan and with ThreadSanitizer, and runs every test against
# the instrumented binary. The presets build with -fno-sanitize-recover=all and
# set the *SAN_OPTIONS in the test environment, so any report fails a test and
# with it this step.
# The soak runs 20 s here instead of 60: the instrumented runs look for
# reports, the release run already covers the length.
# One test is left out of the ThreadSanitizer run: package.unit_sandbox asserts
# that the service never opens a file for writing, and the ThreadSanitizer
# runtime itself creates /tmp/tsan.rodata.<pid> in every process it starts.
# Both builds run the accept loop that ships: it sleeps in accept4. The
# ThreadSanitizer runtime runs a signal handler only once the intercepted
# call the thread sleeps in returns (and from a handler of its own that
# blocks every signal), so there the rows that need a handler to act on an
# idle service skip, saying so: the quit-report rows of the signal table
# and of the writer thread, the rows of the PID-namespace init that end it
# (as init it ends through a handler), and the stuck-report rows. Signals
# with a default action, and handlers that run under load or once a client
# comes, are checked in both builds. The rows that start the service with no
# descriptor above 0-2 skip in both, since a sanitizer runtime needs
# descriptors before main. These skips belong to the build and do not fail
# under CI=true.
# Usage: 10-sanitizers.sh [asan|tsan] (default: both, one after the other;
# CI runs them as two jobs side by side).
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly STEP=10-sanitizers
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
needs analysis test recipes packaging -- cmake ctest ninja g++ setarch strace unshare ip ss

read -ra builds <<<"${*:-asan tsan}"
for build in "${builds[@]}"; do
  [[ $build == asan || $build == tsan ]] || fail "no sanitizer build $build (asan or tsan)"
done

if [[ " ${builds[*]} " == *" asan "* ]]; then
  cmake --workflow --preset asan
fi
[[ " ${builds[*]} " == *" tsan "* ]] || exit 0

# ThreadSanitizer of gcc 12 knows a fixed memory layout that only fits 28 bits
# of mmap randomisation; kernels that randomise with more (vm.mmap_rnd_bits up
# to 32 on 6.x) place the executable where it does not expect it, and every
# instrumented process dies at start with "unexpected memory mapping". Where
# that is the case the suite runs with address randomisation off for this one
# process tree (setarch -R), which leaves the machine's setting alone; only
# where setarch is refused is the sysctl lowered, and put back afterwards.
run=()
bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
if ((bits > 28)); then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    echo "sanitizers: vm.mmap_rnd_bits=$bits, running ThreadSanitizer under setarch -R"
    run=(setarch "$(uname -m)" -R)
  else
    echo "sanitizers: vm.mmap_rnd_bits=$bits, lowering it to 28 for ThreadSanitizer"
    sysctl -qw vm.mmap_rnd_bits=28
    trap 'sysctl -qw vm.mmap_rnd_bits='"$bits" EXIT
  fi
fi
"${run[@]}" cmake --workflow --preset tsan
