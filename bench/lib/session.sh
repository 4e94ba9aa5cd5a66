#!/usr/bin/env bash
# One measurement of one server, run inside a private network namespace
# (bench/run.sh starts it under `unshare -n`): bring up lo, start the server,
# drive one closed-loop level or the burst, stop the server. Appends the load
# generator's key=value line to OUT.
# Usage: session.sh SERVER REP LEVEL|burst OUT   with BUILD, WORK, DURATION, WARMUP, BURST set.
set -euo pipefail

server_kind=$1 rep=$2 what=$3 out=$4
: "${BUILD:?}" "${WORK:?}" "${DURATION:?}" "${WARMUP:?}" "${BURST:?}"
load=$BUILD/bench/greetline_load

ip link set lo up
echo 4096 >/proc/sys/net/core/somaxconn

case $server_kind in
  floor) "$BUILD/bench/greetline_floor" >"$WORK/$server_kind.out" 2>&1 & ;;
  greetline) "$BUILD/src/greetline" >"$WORK/$server_kind.out" 2>&1 & ;;
  nginx)
    mkdir -p "$WORK/nginx"
    sed "s|@WORK@|$WORK/nginx|g" "$(dirname "$0")/nginx.conf.in" >"$WORK/nginx/nginx.conf"
    nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" \
      >"$WORK/$server_kind.out" 2>&1 &
    ;;
  *) echo "unknown server $server_kind" >&2; exit 2 ;;
esac
pid=$!

stop() {
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
trap stop EXIT

# 127.0.0.1:10038 in LISTEN state, as /proc/net/tcp writes it.
listening=0
for _ in $(seq 1 200); do
  if grep -qE ' (0100007F|7F000001):2736 00000000:0000 0A ' /proc/net/tcp; then listening=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.025
done
if [[ $listening != 1 ]]; then
  echo "session: $server_kind did not listen; its output:" >&2
  cat "$WORK/$server_kind.out" >&2
  exit 1
fi

# Every process of the server: nginx's master and its worker.
pids=$pid
if [[ $server_kind == nginx ]]; then
  for _ in $(seq 1 100); do
    workers=$(pgrep -P "$pid" | paste -sd, || true)
    [[ -n $workers ]] && break
    sleep 0.02
  done
  [[ -n $workers ]] || { echo "session: nginx started no worker" >&2; exit 1; }
  pids="$pid,$workers"
fi

record() {
  local line
  # A run with failed connections exits 1 but still reports; keep its line.
  line=$("$load" "$@" --server-pid "$pids") || true
  [[ -n $line ]] || { echo "session: no report from: $load $*" >&2; exit 1; }
  echo "server=$server_kind rep=$rep $line" >>"$out"
}

if [[ $what == burst ]]; then
  record --mode burst --count "$BURST" --timeout 15
else
  record --mode closed --concurrency "$what" --duration "$DURATION" --warmup "$WARMUP" --timeout 5
fi
