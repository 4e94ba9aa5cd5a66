# shellcheck shell=bash
# Sourced by the recipe and package tests: runs the real service in a private
# network namespace, where 127.0.0.1:10038 is always free, and stops it again.
# Callers set -euo pipefail themselves.

readonly SERVICE_PORT=10038
SERVICE_PID=""
WORK_DIR=""
OTHER_PIDS=()

# Exit 77 tells CTest the test was skipped. In CI (CI=true) and with
# GREETLINE_NO_SKIP=1, where every tool is installed, a skip is a failure.
skip() {
  if [[ "${CI:-}" == true || "${GREETLINE_NO_SKIP:-}" == 1 ]]; then
    echo "FAIL: cannot run: $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# needRoot [WHAT]: what root is needed for; a network namespace by default.
needRoot() {
  [[ $(id -u) -eq 0 ]] || skip "needs root for ${1:-a private network namespace (unshare -n)}"
}

# needTool COMMAND PACKAGE
needTool() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 not installed (Debian package $2; scripts/deps.sh installs it)"
}

# Re-runs the calling script, with its arguments, in a fresh network
# namespace with the loopback interface up. Every run is bounded: a recipe
# runs its checker a dozen times, and the nmap one ran past 90 s on a loaded
# 2-core machine, so the bound is generous; CTest's limit sits above it.
enterNetns() {
  if [[ -z "${GREETLINE_IN_NETNS:-}" ]]; then
    needRoot
    needTool unshare util-linux
    needTool ip iproute2
    needTool ss iproute2
    exec timeout --kill-after=5 "${GREETLINE_TEST_DEADLINE:-300}" \
      unshare -n env GREETLINE_IN_NETNS=1 bash "$0" "$@"
  fi
  ip link set lo up
}

# Whatever a test started ends with it, however the test ends.
cleanUp() {
  local pid
  for pid in "$SERVICE_PID" "${OTHER_PIDS[@]}"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [[ -n "$WORK_DIR" ]]; then
    rm -rf "$WORK_DIR"
  fi
}

# A scratch directory for the test, removed at the end.
makeWorkDir() {
  WORK_DIR=$(mktemp -d)
  trap cleanUp EXIT
}

# trackChild PID: another process the test started, ended at cleanUp.
trackChild() {
  OTHER_PIDS+=("$1")
}

listening() {
  [[ -n "$(ss -Hltn "sport = :$SERVICE_PORT")" ]]
}

# startService BINARY: starts it in the background and waits (5 s at most)
# until it listens. Its standard output and error go to files in the work
# directory, which must stay empty while it serves.
startService() {
  [[ -n "$WORK_DIR" ]] || makeWorkDir
  "$1" >"$WORK_DIR/service.stdout" 2>"$WORK_DIR/service.stderr" </dev/null &
  SERVICE_PID=$!
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    listening && return 0
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "service stdout: $(cat "$WORK_DIR/service.stdout")" >&2
  fail "the service is not listening on 127.0.0.1:$SERVICE_PORT"
}

# Stops the service with SIGTERM, expecting it to have served without a
# word and to end by that signal within 5 s.
stopService() {
  kill -0 "$SERVICE_PID" 2>/dev/null || fail "the service ended while it was being checked"
  kill -TERM "$SERVICE_PID"
  local tries status=0
  for ((tries = 0; tries < 50; tries++)); do
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$SERVICE_PID" 2>/dev/null && fail "the service did not end within 5 s of SIGTERM"
  wait "$SERVICE_PID" || status=$?
  SERVICE_PID=""
  [[ $status -eq 143 ]] || fail "the service ended with status $status after SIGTERM, not by the signal (143)"
  [[ ! -s "$WORK_DIR/service.stdout" ]] || fail "the service wrote to standard output: $(cat "$WORK_DIR/service.stdout")"
  [[ ! -s "$WORK_DIR/service.stderr" ]] || fail "the service wrote to standard error: $(cat "$WORK_DIR/service.stderr")"
}

# expectGreeting FILE WHAT: FILE holds exactly one greeting line.
expectGreeting() {
  local content=""
  IFS= read -r -d '' content <"$1" || true
  if [[ "$content" != $'200 smtp1:\n' && "$content" != $'200 smtp2:\n' ]]; then
    fail "$2 printed $(printf '%q' "$content") instead of one greeting line"
  fi
  echo "ok: $2 read $(printf '%q' "$content")"
}
