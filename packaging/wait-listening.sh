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
set -u

# 127.0.0.1:10038 as the kernel writes it in /proc/net/tcp, and TCP_LISTEN.
readonly address=0100007F:2736
readonly listenState=0A
# Tenths of a second. The service listens within milliseconds of starting;
# a loaded machine gets 10 s, well inside systemd's start timeout.
readonly deadline=100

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

tries=0
while [ "$tries" -lt "$deadline" ]; do
  ownListener && exit 0
  # Signal 0 only asks whether the process is still there.
  if ! kill -0 "$pid" 2>/dev/null; then
    say "the service (PID $pid) ended before listening on 127.0.0.1:10038"
    exit 1
  fi
  sleep 0.1
  tries=$((tries + 1))
done
say "the service (PID $pid) is not listening on 127.0.0.1:10038 after $((deadline / 10)) s"
exit 1
