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
# The Strace/AcceptFault cases run in both builds. The ThreadSanitizer build
# keeps to the event wait (the sanitizer holds signals back while a thread
# blocks in accept4), so the rows that need the listener switched to blocking
# skip there, saying so; those skips belong to the build and do not fail
# under CI=true.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh analysis test recipes packaging

cmake --workflow --preset asan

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
