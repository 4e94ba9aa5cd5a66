# shellcheck shell=bash
# Run by .ci/steps/80-cross.sh as `bash cross-smoke.sh SERVICE`, inside
# emulatedRun (a network namespace of its own, loopback up, the kernel
# handing SERVICE to qemu-user): the service as a user meets it. Every
# client gets an exact line, a held port gives the exact bind line and exit
# status 0, SIGQUIT the report and status 2, SIGTERM ends it by the signal.
# Works in the current directory. The listener is looked up in this
# machine's /proc/net/tcp, which its kernel, not the emulator, writes.
set -u
service=$1
listening() { grep -qE ' (0100007F|7F000001):2736 00000000:0000 0A ' /proc/net/tcp; }
waitListening() {
  local i
  for ((i = 0; i < 200; i++)); do
    listening && return 0
    sleep 0.05
  done
  echo "not listening after 10 s"
  return 1
}
check() {
  [[ $1 == "$2" ]] || {
    echo "FAIL: $3: got $(printf %q "$1"), want $(printf %q "$2")"
    exit 1
  }
}
"$service" >out 2>err &
pid=$!
waitListening || exit 1
for ((i = 0; i < 20; i++)); do
  line=$(timeout 10 bash -c 'exec 3</dev/tcp/127.0.0.1/10038 && od -An -c <&3' | tr -s ' ')
  [[ $line == ' 2 0 0 s m t p 1 : \n' || $line == ' 2 0 0 s m t p 2 : \n' ]] ||
    { echo "FAIL: client $i got '$line'"; exit 1; }
done
held=$(timeout 20 "$service"; echo "status $?")
check "$held" $'listen tcp4 127.0.0.1:10038: bind: address already in use\nstatus 0' "a second service on the held port"
kill -QUIT "$pid"
wait "$pid"
status=$?
check "$status $(cat err)" "2 SIGQUIT: quit" "SIGQUIT"
check "$(cat out)" "" "standard output after SIGQUIT"
"$service" >out 2>err &
pid=$!
waitListening || exit 1
kill -TERM "$pid"
wait "$pid"
status=$?
check "$status" "$((128 + 15))" "SIGTERM (killed by it)"
echo "ok: 20 exact lines, the bind line and status 0 on a held port, SIGQUIT report and 2, SIGTERM"
