#!/usr/bin/env bash
# Fuzzes the somaxconn parser for a bounded time: first every committed seed,
# then new inputs. Any property failure or sanitizer report fails the step and
# leaves the input that caused it under build/fuzz/artifacts/.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly STEP=20-fuzz
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
needs analysis -- cmake ninja clang++-14

seconds="${GREETLINE_FUZZ_SECONDS:-60}"
cmake --workflow --preset fuzz

# New inputs go to a scratch corpus so the committed seeds stay as they are.
work=build/fuzz/corpus-backlog
artifacts=build/fuzz/artifacts
rm -rf "$work" "$artifacts"
mkdir -p "$work" "$artifacts"

status=0
timeout --kill-after=10 "$((seconds + 60))" \
  build/fuzz/fuzz/backlog_fuzzer \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict=fuzz/backlog.dict -artifact_prefix="$artifacts/" \
  "$work" fuzz/corpus/backlog </dev/null || status=$?

if [[ $status -ne 0 ]]; then
  echo "fuzz: backlog_fuzzer failed with status $status" >&2
  for crash in "$artifacts"/*; do
    [[ -e "$crash" ]] || continue
    echo "fuzz: input $crash:" >&2
    od -An -c "$crash" | head -20 >&2
  done
  exit 1
fi
echo "fuzz: backlog_fuzzer ran ${seconds}s clean"
