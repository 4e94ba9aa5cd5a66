# shellcheck shell=bash
# Sourced by the tests: the installed /usr/sbin/greetline, run by PID in a
# private network namespace, so that port 10038 is free and nothing outside
# can reach it. A testbed that allows no new network namespace makes the
# test skip (77) with the reason.

readonly GREETLINE=/usr/sbin/greetline
readonly BIND_LINE='listen tcp4 127.0.0.1:10038: bind: address already in use'
work=$(mktemp -d)
pids=()

cleanUp() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanUp EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# inOwnNetwork: re-runs the test in a new network namespace with its
# loopback up.
inOwnNetwork() {
  if [[ -z ${GREETLINE_TEST_NETNS:-} ]]; then
    if ! unshare -n true 2>"$work/unshare.err"; then
      echo "SKIP: this testbed allows no private network namespace: $(cat "$work/unshare.err")"
      exit 77
    fi
    rm -rf "$work"
    trap - EXIT
    exec timeout --kill-after=5 60 unshare -n env GREETLINE_TEST_NETNS=1 bash "$0" "$@"
  fi
  ip link set lo up
}

listening() {
  [[ -n $(ss -Hltn 'sport = :10038') ]]
}

# startService NAME: greetline in the background, its output in
# $work/NAME.{out,err}; its PID in servicePid once it listens.
startService() {
  "$GREETLINE" >"$work/$1.out" 2>"$work/$1.err" </dev/null &
  servicePid=$!
  pids+=("$servicePid")
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    listening && return
    kill -0 "$servicePid" 2>/dev/null || fail "greetline ended at start: $(cat "$work/$1.out" "$work/$1.err")"
    sleep 0.1
  done
  fail "greetline is not listening within 5 s"
}

# waitStatus PID: its exit status, within 5 s.
waitStatus() {
  local tries status=0
  for ((tries = 0; tries < 50; tries++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && fail "PID $1 still runs 5 s on"
  wait "$1" || status=$?
  echo "$status"
}
