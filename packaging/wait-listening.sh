#!/bin/sh
# The unit's ExecStartPost=: returns once the service listens on
# 127.0.0.1:10038, so that `systemctl start greetline` and every unit ordered
# after it find a service that answers. It only reads /proc/net/tcp and
# never connects: a connection would be served, and would draw a digit from
# the service's random source.
#
# It runs as the unit's own transient user, inside the same sandbox, so it
# cannot look at the main process's descriptors: PrivateUsers= gives each
# process of the unit a user namespace of its own, and ProtectProc=invisible
# hides the main process from it. What it can see is the owner of each
# socket: a listener on the address owned by this same user is the main
# process's, since that user is the unit's alone (DynamicUser=) and the main
# process is the only other process the unit runs.
#
# Exits 0 once that listener is there; 1 when the main process ends first
# (having written its bind line to the journal) or does not listen within
# the deadline, which makes the start fail.
#
# A `systemctl stop` (or a restart) while it is still waiting sends SIGTERM
# to every process of the unit, this one too. systemd counts a start-post
# command that a signal ended as a failed unit, even though it was systemd
# that ended it on a stop the user asked for; so SIGTERM ends the check
# with status 0, and the stop ends inactive. That is no false success: on a
# stop systemd goes on stopping whatever the check returns, and on a start
# timeout it has already marked the start failed before it sends SIGTERM.
# Nothing is written then: the unit's output is filed at error priority,
# and a stop is none. Set first, so that the window in which a stop still
# kills the shell is only the shell's own start.
trap 'exit 0' TERM
set -u

# Port 10038 as the kernel writes it in /proc/net/tcp, and TCP_LISTEN.
readonly port=2736
readonly listenState=0A
# Hundredths of a second, measured on the clock of /proc/uptime. The service
# listens within milliseconds of starting; a loaded machine gets 10 s, well
# inside systemd's start timeout, however long each look and pause takes.
readonly deadline=1000

say() {
  echo "wait-listening: $*" >&2
}

pid=${MAINPID:-}
case $pid in
'' | *[!0-9]*)
  say "systemd gave no main process ID (MAINPID='$pid')"
  exit 1
  ;;
esac
user=$(id -u)

# The kernel writes a local IPv4 address as the 32-bit word that holds it in
# network byte order, read in the CPU's own byte order: 127.0.0.1 shows as
# 0100007F on a little-endian machine (x86, arm64) and as 7F000001 on a
# big-endian one (s390x). od reads a word of four bytes the same way, so the
# word it shows for "ABCD" tells which.
order=$(od -An -tx4 -N4 <<'BYTES'
ABCD
BYTES
)
case $order in
*44434241*) address=0100007F:$port ;;
*41424344*) address=7F000001:$port ;;
*)
  say "cannot tell this machine's byte order (od read 'ABCD' as '$order')"
  exit 1
  ;;
esac

# ownListener: whether a socket of this user listens on the address.
# Columns: sl local rem st tx:rx tr:when retrnsmt uid ...
ownListener() {
  while read -r _ local _ state _ _ _ uid _; do
    if [ "$local" = "$address" ] && [ "$state" = "$listenState" ] && [ "$uid" = "$user" ]; then
      return 0
    fi
  done </proc/net/tcp
  return 1
}

# readUptime: sets uptime to the hundredths of a second since boot. The
# kernel writes them as "SECONDS.HH"; a leading 1 keeps HH from being read
# as an octal number.
readUptime() {
  read -r seconds _ </proc/uptime || {
    say "cannot read /proc/uptime"
    exit 1
  }
  uptime=$((${seconds%.*} * 100 + 1${seconds#*.} - 100))
}

readUptime
started=$uptime
while :; do
  ownListener && exit 0
  # Signal 0 only asks whether the process is still there.
  if ! kill -0 "$pid" 2>/dev/null; then
    say "the service (PID $pid) ended before listening on 127.0.0.1:10038"
    exit 1
  fi
  readUptime
  [ $((uptime - started)) -lt "$deadline" ] || break
  # The shell reports a pause that a stop's SIGTERM cut short
  # ("Terminated") on its standard error, which would file the stop as an
  # error; the pause itself has nothing to say.
  { sleep 0.1; } 2>/dev/null
done
say "the service (PID $pid) is not listening on 127.0.0.1:10038 after $((deadline / 100)) s"
exit 1
