#!/usr/bin/env bash
# Measures greetline against the reference floor server (and nginx's stream
# module where it is installed) and writes the summary, the raw data and a
# plot to bench/results/latest.{md,raw.txt,dat,png}. Every measurement runs
# in a namespace of its own, and the servers take turns at each level of
# each repetition, so a busy machine slows all of them alike.
#
# Usage: bench/run.sh [--quick] [--reps N] [--duration SECONDS]
#   full run (default): 15 repetitions, 4 s per level, about 15 minutes
#   --quick:            3 repetitions, 1 s per level, about 2 minutes
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# 15, not fewer: unpinned on two CPUs, a measurement lands in a fast or a
# slow mode by whether the scheduler keeps client and server on separate
# CPUs, for any server alike, and the median needs enough draws to settle.
reps=15 duration=4 warmup=0.5 mode=full
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) reps=3 duration=1 warmup=0.25 mode=quick; shift ;;
    --reps) reps=${2:?}; shift 2 ;;
    --duration) duration=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $reps =~ ^[0-9]+$ && $reps -ge 1 && $reps -le 50 ]] || { echo "run.sh: bad --reps" >&2; exit 2; }

levels="1 16 256 1024"
burst=5000

scripts/deps.sh bench
if ! unshare -n true 2>/dev/null; then
  echo "run.sh: cannot make a private network namespace (run as root)" >&2
  exit 1
fi
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target greetline greetline_load greetline_floor >/dev/null

# As many descriptors as the hard limit lets us raise to, up to 65536: the
# burst holds every connection open on both sides at once.
nofile=$(ulimit -Hn)
[[ $nofile == unlimited || $nofile -gt 65536 ]] && nofile=65536
if [[ $nofile -lt $((burst + 1100)) ]]; then
  echo "run.sh: descriptor hard limit $nofile is too low for a burst of $burst" >&2
  exit 1
fi

build=$root/build/release
results=$root/bench/results
work=$(mktemp -d /tmp/greetline-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
raw=$work/raw.txt
: >"$raw"

servers=(floor greetline)
if command -v nginx >/dev/null && [[ -f /usr/lib/nginx/modules/ngx_stream_module.so ]]; then
  servers+=(nginx)
else
  echo "run.sh: nginx with its stream module is not installed; measuring without it" >&2
fi

{
  echo "# started=$(date -u +%Y-%m-%dT%H:%M:%SZ) mode=$mode reps=$reps duration_s=$duration warmup_s=$warmup"
  echo "# kernel=$(uname -r) cpus=$(nproc) commit=$(git rev-parse --short HEAD 2>/dev/null || echo none)"
  echo "# nofile=$nofile somaxconn=4096 burst=$burst levels=${levels// /,}"
  echo "# loadavg_start=$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' ,)"
} >>"$raw"

start=$(date +%s)
for rep in $(seq 1 "$reps"); do
  echo "run.sh: repetition $rep/$reps ($(( $(date +%s) - start )) s so far)" >&2
  for what in $levels burst; do
    for server in "${servers[@]}"; do
      # A fresh namespace each time: no TIME_WAIT left over from the last one.
      BUILD=$build WORK=$work DURATION=$duration WARMUP=$warmup BURST=$burst \
        prlimit --nofile="$nofile:$nofile" -- unshare -n -- \
        bench/lib/session.sh "$server" "$rep" "$what" "$raw"
    done
  done
done
echo "# loadavg_end=$(cut -d' ' -f1-3 /proc/loadavg | tr ' ' ,) elapsed_s=$(( $(date +%s) - start ))" >>"$raw"

mkdir -p "$results"
cp "$raw" "$results/latest.raw.txt"
python3 bench/report.py "$results/latest.raw.txt" "$results/latest.md" "$results/latest.dat"
gnuplot -e "datafile='$results/latest.dat'; outfile='$results/latest.png'" bench/plot.gp
cat "$results/latest.md"
echo "run.sh: wrote $results/latest.md, latest.raw.txt, latest.dat, latest.png" >&2
