#!/usr/bin/env bash
# Counts what each server does per connection: CPU time (task-clock, in µs),
# system calls by name, context switches and CPU migrations (perf stat on the
# server's process), at a few levels of connections in flight. Explains where a server costs more
# than the floor; the timing figures come from bench/run.sh.
#
# Usage: bench/syscalls.sh [CONNECTIONS]   (default 20000 per level; needs root, perf)
# Prints one line per server and level, and keeps them in bench/results/syscalls.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-20000}
build=$root/build/release

if [[ ${GREETLINE_IN_NETNS:-} != 1 ]]; then
  command -v perf >/dev/null || { echo "syscalls.sh: perf is not installed" >&2; exit 1; }
  cmake --preset release >/dev/null -S "$root"
  cmake --build --preset release -j2 --target greetline greetline_load greetline_floor >/dev/null
  {
    echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) kernel=$(uname -r) cpus=$(nproc) loadavg=$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' ,) connections=$connections"
    echo "# per connection: cpu_us = server task-clock; ALL = every system call; then by name"
    for server in floor greetline nginx; do
      [[ $server == nginx ]] && ! command -v nginx >/dev/null && continue
      GREETLINE_IN_NETNS=1 unshare -n -- "$0" "$connections" "$server"
    done
  } | tee "$root/bench/results/syscalls.txt"
  exit 0
fi

server_kind=$2
work=$(mktemp -d /tmp/greetline-syscalls.XXXXXX)
ip link set lo up
echo 4096 >/proc/sys/net/core/somaxconn
case $server_kind in
  floor) "$build/bench/greetline_floor" & ;;
  greetline) "$build/src/greetline" & ;;
  nginx)
    sed "s|@WORK@|$work|g" "$root/bench/lib/nginx.conf.in" >"$work/nginx.conf"
    nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" & ;;
esac
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 200); do
  grep -qE ' (0100007F|7F000001):2736 00000000:0000 0A ' /proc/net/tcp && break
  sleep 0.025
done
pids=$pid
if [[ $server_kind == nginx ]]; then
  sleep 0.2
  pids=$(pgrep -P "$pid" | paste -sd,)  # the worker does all the work
fi

names=(accept4 setsockopt sendto write writev close epoll_wait epoll_pwait epoll_ctl read recvfrom ioctl fcntl)
events=task-clock,raw_syscalls:sys_enter,context-switches,cpu-migrations
for name in "${names[@]}"; do events+=",syscalls:sys_enter_$name"; done

for level in 1 16 256 1024; do
  perf stat -x, -o "$work/perf.csv" -e "$events" -p "$pids" &
  perf_pid=$!
  sleep 0.3
  line=$("$build/bench/greetline_load" --mode closed --concurrency "$level" --count "$connections" --timeout 10)
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  completed=$(sed -n 's/.* completed=\([0-9]*\).*/\1/p' <<<"$line")
  printf '%-9s %4s in flight:' "$server_kind" "$level"
  # Per connection, only what happens at least once in a hundred connections.
  awk -F, -v n="$completed" '$3 == "task-clock" { printf " cpu_us=%.2f", $1 * 1000 / n; next }
    $1 ~ /^[0-9]+$/ && $1 / n >= 0.01 {
      name = $3; sub(/^syscalls:sys_enter_/, "", name); sub(/^raw_syscalls:sys_enter$/, "ALL", name)
      printf " %s=%.2f", name, $1 / n }' "$work/perf.csv"
  echo
done
