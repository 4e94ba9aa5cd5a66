#!/usr/bin/env bash
# Runs one health-check recipe, by name, against the real service and then
# against a fake service that sends wrong lines:
#   recipes.sh RECIPE GREETLINE_BINARY
# Each recipe is the command the README gives, run as written (the test
# fails if the README, or the manual where it gives the recipe, no longer
# says it) in a private network namespace. A recipe passes against the
# real service and fails against every wrong line, except the ones its
# README section says it still lets through.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=service.sh
source "$here/service.sh"

readonly README="$here/../../README.md"
readonly MANUAL="$here/../../packaging/greetline.8"
readonly LINE_CHECK="grep -Pzq '\\A200 smtp[12]:\\n\\z'"

# Wrong replies as printf formats: a digit the service never sends, a wrong
# tail, no line feed, an extra byte after the line, a carriage return, junk
# before the line, an extra byte sent after a pause, a closed connection with
# no reply.
readonly WRONG_REPLIES=(
  '200 smtp3:\n'
  '200 smtpX garbage\n'
  '200 smtp1:'
  '200 smtp1:\nX'
  '200 smtp1:\r\n'
  'X200 smtp1:\n'
  '200 smtp1:\n<pause>X'
  ''
)

# What each recipe still lets through, as the README says, '|' between
# printf formats. A row here must pass; every other wrong reply must fail.
declare -A LETS_THROUGH=(
  [nc]='200 smtp1:\n\0X'
  [socat]='200 smtp1:\n\0X'
  [curl_telnet]='200 smtp1:\n\0X'
  [bash_dev_tcp]='200 smtp1:\n\0X'
  [check_tcp]='200 smtp1:\nX|X200 smtp1:\n|200 smtp1:\n<pause>X|junk\n200 smtp2:\n'
  [nmap_banner]='200 smtp1:|200 smtp1:\r\n|200 smtp1:\n<pause>X|200 smtp1: \n|200 smtp1:\n\n'
  [haproxy]='200 smtp1:\n<pause>X'
)

# readmeSays TEXT: the README holds TEXT, each line indented as a code block.
readmeSays() {
  local block
  # shellcheck disable=SC2001 # indents every line that is not empty
  block=$(sed 's/^./    &/' <<<"$1")
  [[ "$(<"$README")" == *"$block"* ]] || fail "README.md no longer gives this recipe:"$'\n'"$block"
}

# manualSays TEXT: the manual, as mandoc renders it, gives TEXT as an
# example; white space is compared as single blanks.
manualSays() {
  needTool mandoc mandoc
  local page text
  page=$(mandoc -Tascii "$MANUAL" | sed 's/.\x08//g' | tr -s ' \n\t' ' ')
  text=$(tr -s ' \n\t' ' ' <<<"$1")
  [[ "$page" == *"\$ ${text% }"* ]] || fail "greetline(8) no longer gives this example: $1"
}

# A fake service on 127.0.0.1:10038 that answers every connection with the
# bytes of a printf format and closes. "<pause>" in the format splits the
# reply into two writes 300 ms apart, so the client reads it in two pieces.
FAKE_PID=""
startFakeService() {
  # Each piece goes out in one write: cat copies a small file in one.
  # shellcheck disable=SC2059 # the reply is a printf format on purpose
  printf "${1%%<pause>*}" >"$WORK_DIR/fake-reply.1"
  echo "cat $WORK_DIR/fake-reply.1" >"$WORK_DIR/fake-reply.sh"
  if [[ "$1" == *"<pause>"* ]]; then
    # shellcheck disable=SC2059
    printf "${1#*<pause>}" >"$WORK_DIR/fake-reply.2"
    echo "sleep 0.3; cat $WORK_DIR/fake-reply.2" >>"$WORK_DIR/fake-reply.sh"
  fi
  socat -U "TCP4-LISTEN:$SERVICE_PORT,bind=127.0.0.1,reuseaddr,fork" \
    "SYSTEM:bash $WORK_DIR/fake-reply.sh" 2>>"$WORK_DIR/fake.stderr" &
  FAKE_PID=$!
  trackChild "$FAKE_PID"
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    listening && return 0
    sleep 0.1
  done
  fail "the fake service is not listening on 127.0.0.1:$SERVICE_PORT"
}

stopFakeService() {
  kill -TERM "$FAKE_PID"
  wait "$FAKE_PID" || true
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    listening || return 0
    sleep 0.1
  done
  fail "the fake service still listens after SIGTERM"
}

# Each recipe: CHECK_COMMAND holds the README's command, run by bash -c;
# the recipe's function checks its tools and the README; FAIL_STATUS is the
# status the README promises for a wrong line.
FAIL_STATUS=1

setUpLineClient() {
  CHECK_COMMAND="$1 | $LINE_CHECK"
  readmeSays "$CHECK_COMMAND"
}

recipeNc() {
  needTool nc netcat-openbsd
  grep -q OpenBSD < <(nc -h 2>&1) || skip "nc is not netcat-openbsd's (the recipe needs its -d)"
  setUpLineClient "nc -d 127.0.0.1 10038"
  manualSays "$CHECK_COMMAND"
}

recipeSocat() {
  needTool socat socat
  setUpLineClient "socat -u TCP4:127.0.0.1:10038 STDOUT"
}

recipeBashDevTcp() {
  setUpLineClient "bash -c 'exec 3</dev/tcp/127.0.0.1/10038 && cat <&3'"
}

recipeCurlTelnet() {
  needTool curl curl
  setUpLineClient "curl -s telnet://127.0.0.1:10038 </dev/null"
}

recipeCheckTcp() {
  [[ -x /usr/lib/nagios/plugins/check_tcp ]] ||
    skip "/usr/lib/nagios/plugins/check_tcp not installed (Debian package monitoring-plugins-basic)"
  CHECK_COMMAND="/usr/lib/nagios/plugins/check_tcp -H 127.0.0.1 -p 10038 \\
    -e \$'200 smtp1:\\n' -e \$'200 smtp2:\\n' -M crit"
  readmeSays "$CHECK_COMMAND"
  manualSays "$CHECK_COMMAND"
  FAIL_STATUS=2
}

recipeNmapBanner() {
  needTool nmap nmap
  CHECK_COMMAND="nmap -sT -p 10038 --script banner 127.0.0.1 | grep -qx '|_banner: 200 smtp[12]:'"
  readmeSays "$CHECK_COMMAND"
}

# The HAProxy recipe is a whole configuration and the stats command that
# shows the server's state; the test moves the socket into its directory.
readonly HAPROXY_SOCKET=/run/haproxy/admin.sock
readonly HAPROXY_CONFIG='global
    stats socket /run/haproxy/admin.sock mode 600 level admin

defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout check 2s

listen greetline
    bind 127.0.0.1:10039
    option tcp-check
    tcp-check expect rstring ^200\ smtp[12]:\\n\\z
    server greetline 127.0.0.1:10038 check inter 2s fastinter 200ms rise 2 fall 3'
readonly HAPROXY_STAT="echo 'show stat' | socat stdio /run/haproxy/admin.sock | cut -d, -f1,2,18,37"

recipeHaproxy() {
  needTool haproxy haproxy
  needTool socat socat
  readmeSays "$HAPROXY_CONFIG"
  readmeSays "$HAPROXY_STAT"
  echo "${HAPROXY_CONFIG//$HAPROXY_SOCKET/$WORK_DIR/admin.sock}" >"$WORK_DIR/haproxy.cfg"
  # -dW turns every warning into a failure.
  haproxy -dW -c -f "$WORK_DIR/haproxy.cfg" >"$WORK_DIR/haproxy-c.out" 2>&1 ||
    fail "haproxy -dW -c rejects the recipe's configuration: $(cat "$WORK_DIR/haproxy-c.out")"
  if grep -q WARNING "$WORK_DIR/haproxy-c.out"; then
    fail "haproxy -c warns about the recipe's configuration: $(cat "$WORK_DIR/haproxy-c.out")"
  fi
  CHECK_COMMAND=haproxyCheck
}

# haproxyState: the server's status and check result as the README's stats
# command shows them, e.g. "UP L7OK".
haproxyState() {
  bash -c "${HAPROXY_STAT//$HAPROXY_SOCKET/$WORK_DIR/admin.sock}" 2>/dev/null |
    awk -F, '$1 == "greetline" && $2 == "greetline" { print $3, $4 }'
}

# Runs haproxy with the recipe's configuration until its check has decided:
# 0 for UP after a check that matched (L7OK), 1 for DOWN after checks that
# failed with HAPROXY_DOWN_CHECK (L7RSP: a wrong reply; L4CON: refused) and
# haproxy's own log line for it, 3 for neither. haproxy starts a server UP,
# so only a check result shows that a check really ran. While UP, one client
# reads through the proxy into $WORK_DIR/proxied.
HAPROXY_DOWN_CHECK=L7RSP
haproxyCheck() {
  haproxy -db -f "$WORK_DIR/haproxy.cfg" >"$WORK_DIR/haproxy.log" 2>&1 &
  local haproxyPid=$! tries state="" status=3
  trackChild "$haproxyPid"
  rm -f "$WORK_DIR/proxied"
  for ((tries = 0; tries < 100; tries++)); do
    state=$(haproxyState || true)
    if [[ "$state" == "UP L7OK" ]]; then
      timeout 10 socat -u TCP4:127.0.0.1:10039 STDOUT >"$WORK_DIR/proxied" || true
      status=0
      break
    fi
    if [[ "$state" == "DOWN $HAPROXY_DOWN_CHECK" ]]; then
      if grep -q 'Server greetline/greetline is DOWN, reason: ' "$WORK_DIR/haproxy.log"; then
        status=1
      else
        echo "haproxy logged no DOWN line: $(cat "$WORK_DIR/haproxy.log")"
      fi
      break
    fi
    sleep 0.1
  done
  echo "haproxy: greetline/greetline is '$state'"
  kill -TERM "$haproxyPid"
  wait "$haproxyPid" || true
  return "$status"
}

# runRow WANT WHAT: runs the recipe's check against what listens now and
# expects WANT (pass or fail) of it. Every row runs; the rows that went
# wrong are listed at the end.
WRONG_ROWS=()
runRow() {
  local status=0
  if [[ "$CHECK_COMMAND" == haproxyCheck ]]; then
    haproxyCheck >"$WORK_DIR/check.out" 2>&1 || status=$?
  else
    timeout 60 bash -c "$CHECK_COMMAND" >"$WORK_DIR/check.out" 2>&1 || status=$?
  fi
  local said
  said=$(tr '\n' ' ' <"$WORK_DIR/check.out")
  local expected=0
  [[ "$1" == fail ]] && expected=$FAIL_STATUS
  if [[ $status -ne $expected ]]; then
    echo "WRONG: $2: the recipe exited $status, expected $expected: $said" >&2
    WRONG_ROWS+=("$2")
    return 0
  fi
  echo "ok: $2: $1 (status $status) $said"
}

# fakeRow WANT REPLY_FORMAT
fakeRow() {
  startFakeService "$2"
  runRow "$1" "fake reply '$2'"
  stopFakeService
}

declare -A recipes=(
  [nc]=recipeNc
  [socat]=recipeSocat
  [bash_dev_tcp]=recipeBashDevTcp
  [curl_telnet]=recipeCurlTelnet
  [check_tcp]=recipeCheckTcp
  [nmap_banner]=recipeNmapBanner
  [haproxy]=recipeHaproxy
)

if [[ $# -ne 2 || -z "${recipes[${1:-}]:-}" ]]; then
  echo "usage: $0 {$(echo "${!recipes[@]}" | tr ' ' '|')} GREETLINE_BINARY" >&2
  exit 2
fi
[[ -x "$2" ]] || fail "no service binary at $2"
enterNetns "$@"
needTool socat socat
makeWorkDir
CHECK_COMMAND=""
"${recipes[$1]}"
echo "recipe: $CHECK_COMMAND"

startService "$2"
runRow pass "the service"
if [[ "$1" == haproxy ]]; then
  expectGreeting "$WORK_DIR/proxied" "a client through haproxy on 127.0.0.1:10039"
fi
stopService
HAPROXY_DOWN_CHECK=L4CON
runRow fail "nothing listening on 127.0.0.1:10038"
HAPROXY_DOWN_CHECK=L7RSP

# Every wrong reply once, in table order; a reply the recipe lets through
# must pass. Keys carry a prefix, since the empty reply is one of them.
IFS='|' read -r -a letsThrough <<<"${LETS_THROUGH[$1]:-}"
declare -A want=()
for reply in "${WRONG_REPLIES[@]}"; do
  want["r$reply"]=fail
done
for reply in "${letsThrough[@]}"; do
  want["r$reply"]=pass
done
for reply in "${WRONG_REPLIES[@]}" "${letsThrough[@]}"; do
  if [[ -n "${want["r$reply"]:-}" ]]; then
    fakeRow "${want["r$reply"]}" "$reply"
    unset 'want["r$reply"]'
  fi
done
if [[ ${#WRONG_ROWS[@]} -gt 0 ]]; then
  fail "recipe $1 went wrong in ${#WRONG_ROWS[@]} rows: $(printf '[%s] ' "${WRONG_ROWS[@]}")"
fi
echo "PASS: recipe $1"
