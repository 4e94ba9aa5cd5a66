#!/bin/sh
# The unit's ExecStartPost=: returns once the service's main process holds a
# listening socket on 127.0.0.1:10038, so that `systemctl start greetline`
# and every unit ordered after it find a service that answers. It only
# reads /proc and never connects: a connection would be served, and would
# draw a digit from the service's random source.
#
# Exits 0 once the main process listens; 1 when it ends first (having
# written its bind line to the journal) or does not listen within the
# deadline, which makes the start fail.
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

# listenInodes: the socket inodes listening on the address, whichever
# process holds them. Columns: sl local rem st tx:rx tr:when retrnsmt uid
# timeout inode.
listenInodes() {
  while read -r _ local _ state _ _ _ _ _ inode _; do
    if [ "$local" = "$address" ] && [ "$state" = "$listenState" ]; then
      echo "$inode"
    fi
  done </proc/net/tcp
}

# holdsSocket INODE: whether the main process has it among its descriptors.
holdsSocket() {
  for fd in "/proc/$pid/fd/"*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$1]" ] && return 0
  done
  return 1
}

tries=0
while [ "$tries" -lt "$deadline" ]; do
  if [ ! -e "/proc/$pid/fd" ]; then
    say "the service (PID $pid) ended before listening on 127.0.0.1:10038"
    exit 1
  fi
  for inode in $(listenInodes); do
    holdsSocket "$inode" && exit 0
  done
  sleep 0.1
  tries=$((tries + 1))
done
say "the service (PID $pid) is not listening on 127.0.0.1:10038 after $((deadline / 10)) s"
exit 1
