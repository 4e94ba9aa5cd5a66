#!/usr/bin/env bash
# Memory check: the release binary under valgrind memcheck serves a few
# thousand mixed connections in a private network namespace, then gets
# SIGQUIT. Its handler leaves through _exit(2), so valgrind still runs the
# leak check and writes its summary (SIGTERM would end valgrind with the
# service, summary unwritten). Fails on any memcheck error or definite leak,
# a wrong line to any client, or output other than the quit report.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
script=$(realpath "$0")
readonly script
cd "$(dirname "$script")/../.."

readonly build=build/release
readonly service=$build/src/greetline
readonly clients=$build/tests/system/greetline_mixed_clients
readonly connections=${GREETLINE_VALGRIND_CONNECTIONS:-5000}

inside() {
  local dir=$1
  ip link set lo up
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --log-file="$dir/valgrind.log" "$service" >"$dir/stdout" 2>"$dir/stderr" &
  local pid=$!
  local listening=no
  for ((i = 0; i < 600; i++)); do  # up to 60 s: valgrind starts slowly
    if grep -qE ' (0100007F|7F000001):2736 00000000:0000 0A ' /proc/net/tcp; then
      listening=yes
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ $listening != yes ]]; then
    echo "40-valgrind: the service did not listen under valgrind" >&2
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" || true
    cat "$dir/valgrind.log" >&2
    return 1
  fi

  local load=0
  timeout 300 "$clients" --clients "$connections" --in-flight 50 --seconds 240 || load=$?
  # Ignored signals on the way: the handlers run under valgrind too.
  for signal in USR1 PIPE BUS SEGV RTMIN+3; do
    kill -s "$signal" "$pid"
  done
  kill -s QUIT "$pid"

  local status=0
  for ((i = 0; i < 300; i++)); do  # up to 30 s for the leak check
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "40-valgrind: still running 30 s after SIGQUIT" >&2
    kill -KILL "$pid"
  fi
  wait "$pid" || status=$?

  cat "$dir/valgrind.log"
  local failed=0
  if ((load != 0)); then
    echo "40-valgrind: the client load failed (status $load)" >&2
    failed=1
  fi
  if ((status != 2)); then
    echo "40-valgrind: exit status $status, expected 2 after SIGQUIT (1: memcheck found errors)" >&2
    failed=1
  fi
  if ! grep -q 'ERROR SUMMARY: 0 errors' "$dir/valgrind.log"; then
    echo "40-valgrind: memcheck reported errors" >&2
    failed=1
  fi
  if [[ -s $dir/stdout ]]; then
    echo "40-valgrind: unexpected standard output: $(cat "$dir/stdout")" >&2
    failed=1
  fi
  if [[ ! -s $dir/stderr ]]; then
    echo "40-valgrind: no quit report on standard error" >&2
    failed=1
  fi
  return "$failed"
}

if [[ ${1:-} == --inside ]]; then
  inside "$2"
  exit
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "40-valgrind: skipped, a private network namespace needs root"
  exit 0
fi
readonly STEP=40-valgrind
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
needs test -- valgrind unshare ip cmake ninja g++
# CI runs this after the test job, whose release build it reuses.
if [[ ! -x $service || ! -x $clients ]]; then
  cmake --preset release
  cmake --build --preset release -j2 --target greetline greetline_mixed_clients
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare --net -- bash "$script" --inside "$work"
echo "40-valgrind: $connections connections, no memcheck errors"
