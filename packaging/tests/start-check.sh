#!/usr/bin/env bash
# The unit's start check (packaging/wait-listening.sh) on tcp tables made for
# the purpose, one row per behaviour:
#   start-check.sh ROW START_CHECK
# Each row runs the check as shipped, in a private mount namespace (as root;
# a user of its own with it otherwise, unshare -U -r -m, where the kernel
# allows that: not in a chroot, where only root gets one) whose /proc
# holds only the row's table as net/tcp and the machine's own uptime, so the
# check reads the table the row made and nothing in the script knows it is
# tested. The main process is a process the row starts and ends.
#
# The clock the check measures its deadline on is /proc/uptime; most rows
# give it the machine's own, and the uptime rows a made one whose hundredths
# begin with 0 ("08" and "09" are not octal numbers in $(( ))), in the first
# read and in later ones, and which crosses the deadline at a known step of
# the check.
#
# A big-endian machine is modelled by what tells the check its byte order:
# od, here Debian's od told to read words big-endian (--endian=big), which is
# how od reads them on s390x. The real big-endian kernel is booted in CI
# (.ci/steps/85-s390x-boot.sh). A loaded machine is modelled by a sleep that
# pauses 0.5 s whatever it is asked: the deadline is a time, not a count of
# looks.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tests/recipes/service.sh
source "$here/../../tests/recipes/service.sh"

readonly ROWS="own_listener_little own_listener_big own_listener_later others_refused_little
others_refused_big deadline service_ended no_main_pid uptime_leading_zero uptime_deadline stopped"
if [[ $# -ne 2 ]] || ! grep -qw -- "$1" <<<"$ROWS"; then
  echo "usage: $0 {$(tr -s ' \n' '|' <<<"$ROWS")} START_CHECK" >&2
  exit 2
fi
row=$1
check=$(realpath "$2")

if [[ -z "${GREETLINE_IN_MOUNTNS:-}" ]]; then
  needTool unshare util-linux
  needTool od coreutils
  namespaces=(-m)
  [[ $(id -u) -eq 0 ]] || namespaces=(-U -r -m)
  unshare "${namespaces[@]}" true 2>/dev/null ||
    skip "needs a private mount namespace (unshare ${namespaces[*]}), which this kernel refuses here"
  # The scratch directory is made and removed out here, where nothing is
  # mounted on it. A bound on the whole row, above the longest wait of any.
  makeWorkDir
  status=0
  timeout --kill-after=5 120 unshare "${namespaces[@]}" --propagation private \
    env GREETLINE_IN_MOUNTNS="$WORK_DIR" bash "$0" "$@" || status=$?
  exit "$status"
fi

# --- the made /proc -------------------------------------------------------

readonly OURS=0 # the user the check runs as, inside the namespace
readonly OTHER=4242
work=$GREETLINE_IN_MOUNTNS
trap cleanUp EXIT
proc=$work/proc
mkdir -p "$proc/net"

# uptime SECONDS.HH: the made /proc/uptime from now on (idle time 0).
uptime() {
  echo "$1 0.00" >"$proc/uptime.new"
  mv "$proc/uptime.new" "$proc/uptime"
}

# afterPauses COUNT COMMAND...: runs the command, beside the check, once
# the check has begun that many pauses (recordCommands): a made clock moved
# by the check's own steps, not by time, which on a loaded machine could
# pass before the check's first read.
afterPauses() {
  local count=$1
  shift
  (
    for ((tries = 0; tries < 400; tries++)); do
      (($(grep -c '^sleep ' "$work/ran") >= count)) && break
      sleep 0.05
    done
    "$@"
  ) &
  trackChild $!
}

# pauses: how many pauses the check began.
pauses() {
  grep -c '^sleep ' "$work/ran" || true
}

case $row in
uptime_*) ;;
*)
  : >"$proc/uptime"
  mount --bind /proc/uptime "$proc/uptime"
  ;;
esac

# tcpRow SLOT LOCAL STATE UID [TIMEOUT] [INODE]: one line as the kernel
# writes it (rem_address 0.0.0.0:0). TIMEOUT and INODE are where a check
# that read the owner from the wrong column would find it.
tcpRow() {
  printf '%4d: %s 00000000:0000 %s 00000000:00000000 00:00000000 00000000 %5u %8d %s 1 0000000000000000 100 0 0 10 0\n' \
    "$1" "$2" "$3" "$4" "${5:-0}" "${6:-$((40000 + $1))}"
}

# table LINE...: /proc/net/tcp holds the header and these lines.
table() {
  {
    echo "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
    local line
    for line in "$@"; do echo "$line"; done
  } >"$proc/net/tcp.new"
  mv "$proc/net/tcp.new" "$proc/net/tcp"
}

# Sockets that are not the service's listener, in either byte order: the
# address of the other order (on this machine another address: 1.0.0.127
# or, big-endian, the same), another port, another state, another owner.
# decoys OUR_ADDRESS OTHER_ORDER_ADDRESS
decoys() {
  local ours=$1 theirs=$2
  # Another user's listener, with this user's ID in the columns beside the
  # owner's.
  tcpRow 0 "$ours:2736" 0A "$OTHER" "$OURS" "$OURS"
  tcpRow 1 "$theirs:2736" 0A "$OURS"
  tcpRow 2 "$ours:2737" 0A "$OURS"
  tcpRow 3 "$ours:2736" 01 "$OURS"
  tcpRow 4 "00000000:2736" 0A "$OURS"
  tcpRow 5 "$ours:3039" 0A "$OTHER"
}
readonly LITTLE=0100007F BIG=7F000001

# --- what the check is run with -------------------------------------------

stubs=$work/bin
mkdir "$stubs"
bigEndian() {
  printf '#!/bin/sh\nexec %s --endian=big "$@"\n' "$(command -v od)" >"$stubs/od"
  chmod +x "$stubs/od"
}
slowMachine() {
  printf '#!/bin/sh\nexec %s 0.5\n' "$(command -v sleep)" >"$stubs/sleep"
  chmod +x "$stubs/sleep"
}

# service SECONDS: a stand-in main process that lives that long; its PID in
# servicePid.
service() {
  sleep "$1" &
  servicePid=$!
  trackChild "$servicePid"
}

# endedService: the PID of a process that has ended.
endedService() {
  sleep 0 &
  servicePid=$!
  wait "$servicePid"
}

# runCheck [STOP_AT]: the check with MAINPID=servicePid (unset where servicePid is
# "none"), its status, standard error and time taken in checkStatus,
# checkError and checkMs. With STOP_AT, the check and the command it runs at
# the moment get SIGTERM, as systemd sends to every process of the unit on a
# stop, once it has started that many commands (recordCommands).
runCheck() {
  local started=${EPOCHREALTIME/[.,]/} mainPid=()
  [[ $servicePid == none ]] || mainPid=("MAINPID=$servicePid")
  mount --rbind "$proc" /proc
  checkStatus=0
  env -u MAINPID "${mainPid[@]}" PATH="$stubs:$PATH" timeout 90 sh "$check" \
    2>"$work/stderr" >"$work/stdout" &
  local timeoutPid=$!
  trackChild "$timeoutPid"
  if [[ -n ${1:-} ]]; then
    waitCommands "$1"
    stopCheck
  fi
  wait "$timeoutPid" || checkStatus=$?
  checkMs=$(((${EPOCHREALTIME/[.,]/} - started) / 1000))
  checkError=$(cat "$work/stderr")
  [[ ! -s $work/stdout ]] || fail "the check wrote to standard output: $(cat "$work/stdout")"
}

# recordCommands: od (the check's first command, before its first look) and
# sleep (each pause) write a line to ran as they start: their name, their
# PID and the check's (their parent). The made /proc has no processes to
# look them up in.
recordCommands() {
  local name
  for name in od sleep; do
    printf '#!/bin/sh\necho "%s $$ $PPID" >>%s\nexec %s "$@"\n' "$name" "$work/ran" "$(command -v "$name")" >"$stubs/$name"
    chmod +x "$stubs/$name"
  done
  : >"$work/ran"
}

# waitCommands COUNT: until the check has started that many commands.
waitCommands() {
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    (($(wc -l <"$work/ran") >= $1)) && return
    sleep 0.05
  done
  fail "$row: the check did not start $1 commands within 10 s: $(paste -sd';' "$work/ran")"
}

# stopCheck: SIGTERM to the check and to the command it started last (which
# may have ended already), by the PIDs that command recorded.
stopCheck() {
  local name command shell
  read -r name command shell <<<"$(tail -n 1 "$work/ran")"
  kill -0 "$shell" 2>/dev/null || fail "$row: the check had ended before the stop, in $name"
  kill -TERM "$shell" "$command" 2>/dev/null || true
}

# expect STATUS ERROR MIN_MS MAX_MS: what the check must have done.
expect() {
  [[ $checkStatus -eq $1 ]] ||
    fail "$row: the check exited $checkStatus after $checkMs ms, not $1 (standard error: '$checkError')"
  [[ "$checkError" == "$2" ]] || fail "$row: the check wrote '$checkError', not '$2'"
  ((checkMs >= $3 && checkMs <= $4)) ||
    fail "$row: the check took $checkMs ms, not between $3 and $4"
  echo "ok: $row: status $checkStatus after $checkMs ms${checkError:+: $checkError}"
}

# "At once" is well under a second; 5 s leaves room for a loaded machine,
# and half the deadline that a check which missed the end would wait out.
readonly AT_ONCE=5000
case $row in
own_listener_little)
  table "$(tcpRow 0 "$LITTLE:0016" 0A "$OTHER")" "$(tcpRow 1 "$LITTLE:2736" 0A "$OTHER")" \
    "$(tcpRow 2 "$LITTLE:2736" 0A "$OURS")"
  service 60
  runCheck
  expect 0 "" 0 "$AT_ONCE"
  ;;
own_listener_big)
  bigEndian
  table "$(tcpRow 0 "$BIG:0016" 0A "$OTHER")" "$(tcpRow 1 "$BIG:2736" 0A "$OTHER")" \
    "$(tcpRow 2 "$BIG:2736" 0A "$OURS")"
  service 60
  runCheck
  expect 0 "" 0 "$AT_ONCE"
  ;;
own_listener_later)
  # The listener appears a second after the check starts looking.
  table "$(tcpRow 0 "$LITTLE:2736" 01 "$OURS")"
  (sleep 1 && table "$(tcpRow 0 "$LITTLE:2736" 01 "$OURS")" "$(tcpRow 1 "$LITTLE:2736" 0A "$OURS")") &
  trackChild $!
  service 60
  runCheck
  expect 0 "" 900 $((1000 + AT_ONCE))
  ;;
others_refused_little | others_refused_big)
  # None of them is the service's: the check keeps looking until the main
  # process ends, 2 s later.
  if [[ $row == others_refused_big ]]; then
    bigEndian
    mapfile -t lines < <(decoys "$BIG" "$LITTLE")
  else
    mapfile -t lines < <(decoys "$LITTLE" "$BIG")
  fi
  table "${lines[@]}"
  service 2
  runCheck
  expect 1 "wait-listening: the service (PID $servicePid) ended before listening on 127.0.0.1:10038" \
    1500 $((2000 + AT_ONCE))
  ;;
deadline)
  # Nothing listens and the main process lives on: the check gives up after
  # the 10 s its message names, though each pause takes five times as long
  # as asked (a deadline of 100 looks would take 50 s).
  slowMachine
  mapfile -t lines < <(decoys "$LITTLE" "$BIG")
  table "${lines[@]}"
  service 60
  runCheck
  expect 1 "wait-listening: the service (PID $servicePid) is not listening on 127.0.0.1:10038 after 10 s" \
    9900 20000
  ;;
service_ended)
  table "$(tcpRow 0 "$LITTLE:2736" 01 "$OURS")"
  endedService
  runCheck
  expect 1 "wait-listening: the service (PID $servicePid) ended before listening on 127.0.0.1:10038" \
    0 "$AT_ONCE"
  ;;
no_main_pid)
  table "$(tcpRow 0 "$LITTLE:2736" 0A "$OURS")"
  servicePid=none
  runCheck
  expect 1 "wait-listening: systemd gave no main process ID (MAINPID='')" 0 "$AT_ONCE"
  ;;
uptime_leading_zero)
  # Hundredths 50 in the first read, then 08, then 09, until the listener
  # appears.
  recordCommands
  uptime 4711.50
  afterPauses 1 uptime 4712.08
  afterPauses 3 uptime 4712.09
  afterPauses 5 table "$(tcpRow 0 "$LITTLE:2736" 0A "$OURS")"
  table "$(tcpRow 0 "$LITTLE:2736" 01 "$OURS")"
  service 60
  runCheck
  expect 0 "" 0 $((20 * AT_ONCE))
  ;;
uptime_deadline)
  # The made clock starts at .08 (then at .09), stands 9.99 s later for a
  # second, in which the check must go on looking, and then reaches the
  # 10 s deadline.
  mapfile -t lines < <(decoys "$LITTLE" "$BIG")
  table "${lines[@]}"
  service 60
  for clock in "500.08 510.07 510.08" "500.09 510.08 510.09"; do
    read -r first almost reached <<<"$clock"
    recordCommands
    uptime "$first"
    afterPauses 1 uptime "$almost"
    afterPauses 6 uptime "$reached"
    runCheck
    expect 1 "wait-listening: the service (PID $servicePid) is not listening on 127.0.0.1:10038 after 10 s" \
      0 $((20 * AT_ONCE))
    (($(pauses) >= 6)) || fail "$row: the check gave up after $(pauses) pauses, at $almost, before its clock reached $reached"
  done
  ;;
stopped)
  # A stop while the check waits for a listener that is not there: a clean
  # end (0, nothing written), never one by the signal, which systemd would
  # take for a failed start. Stopped in its first command, before it looks,
  # and in its fifth pause.
  mapfile -t lines < <(decoys "$LITTLE" "$BIG")
  table "${lines[@]}"
  service 60
  for stopAt in 1 6; do
    recordCommands
    runCheck "$stopAt"
    expect 0 "" 0 "$AT_ONCE"
  done
  ;;
esac
