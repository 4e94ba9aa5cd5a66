#!/usr/bin/env bash
# Runs one health-check recipe, by name, against the real service:
#   recipes.sh RECIPE GREETLINE_BINARY
# Each recipe is the command the README gives, run as written against the
# service in a private network namespace. A checker must send nothing: the
# service never reads, and data sent first can turn its close into a reset.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=service.sh
source "$here/service.sh"

readonly CHECK_TCP=/usr/lib/nagios/plugins/check_tcp

recipeNc() {
  needTool nc netcat-openbsd
  timeout 10 nc -d 127.0.0.1 10038 >"$WORK_DIR/out"
  expectGreeting "$WORK_DIR/out" "nc -d"
}

recipeSocat() {
  needTool socat socat
  timeout 10 socat -u TCP4:127.0.0.1:10038 STDOUT >"$WORK_DIR/out"
  expectGreeting "$WORK_DIR/out" "socat -u"
}

recipeBashDevTcp() {
  timeout 10 bash -c 'exec 3</dev/tcp/127.0.0.1/10038 && cat <&3' >"$WORK_DIR/out"
  expectGreeting "$WORK_DIR/out" "bash /dev/tcp"
}

recipeCurlTelnet() {
  needTool curl curl
  timeout 10 curl -s telnet://127.0.0.1:10038 </dev/null >"$WORK_DIR/out"
  expectGreeting "$WORK_DIR/out" "curl telnet://"
}

# checkTcpCase EXPECTED_STATUS STATE_WORD EXPECT_STRING
checkTcpCase() {
  local status=0
  timeout 20 "$CHECK_TCP" -H 127.0.0.1 -p 10038 -e "$3" -M crit >"$WORK_DIR/out" || status=$?
  echo "check_tcp -e '$3' -M crit: status $status: $(cat "$WORK_DIR/out")"
  [[ $status -eq $1 ]] || fail "check_tcp -e '$3' exited $status, expected $1"
  grep -q "^TCP $2" "$WORK_DIR/out" || fail "check_tcp -e '$3' did not report TCP $2"
}

recipeCheckTcp() {
  [[ -x "$CHECK_TCP" ]] || skip "$CHECK_TCP not installed (Debian package monitoring-plugins-basic)"
  checkTcpCase 0 OK "200 smtp"
  # The same check with a wrong expectation must alarm, not pass.
  checkTcpCase 2 CRITICAL "220 smtp"
}

recipeNmapBanner() {
  needTool nmap nmap
  timeout 60 nmap -sT -p 10038 --script banner 127.0.0.1 >"$WORK_DIR/out"
  cat "$WORK_DIR/out"
  grep -qE '^\|_banner: 200 smtp[12]:$' "$WORK_DIR/out" || fail "nmap's banner script did not report the greeting"
}

# haproxyStat PROXY SERVER FIELD: one field of haproxy's `show stat` CSV.
haproxyStat() {
  echo "show stat" | timeout 5 socat -t 2 - "UNIX-CONNECT:$WORK_DIR/haproxy.sock" 2>/dev/null |
    awk -F, -v proxy="$1" -v server="$2" -v field="$3" '
      NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) column[$i] = i; next }
      $1 == proxy && $2 == server { print $column[field] }'
}

# waitForServerState PROXY STATUS CHECK_STATUS: haproxy starts servers UP, so
# only a check result (L7OK: the expectation matched; L7RSP: it did not)
# shows that a health check really ran.
waitForServerState() {
  local tries status check
  for ((tries = 0; tries < 100; tries++)); do
    status=$(haproxyStat "$1" greetline status || true)
    check=$(haproxyStat "$1" greetline check_status || true)
    if [[ "$status" == "$2" && "$check" == "$3" ]]; then
      echo "ok: haproxy $1/greetline is $status ($check)"
      return 0
    fi
    sleep 0.1
  done
  fail "haproxy $1/greetline is '$status' ($check), expected $2 ($3)"
}

recipeHaproxy() {
  needTool haproxy haproxy
  needTool socat socat
  cat >"$WORK_DIR/haproxy.cfg" <<EOF
global
    stats socket $WORK_DIR/haproxy.sock mode 600 level admin

defaults
    mode tcp
    timeout connect 2s
    timeout client 5s
    timeout server 5s
    timeout check 2s

listen greetline
    bind 127.0.0.1:10039
    option tcp-check
    tcp-check expect rstring ^200\ smtp[12]:$
    server greetline 127.0.0.1:10038 check inter 200ms rise 1 fall 1

# The same check expecting a line the service never sends.
backend wrong-expectation
    option tcp-check
    tcp-check expect rstring ^220\ smtp[12]:$
    server greetline 127.0.0.1:10038 check inter 200ms rise 1 fall 1
EOF
  haproxy -c -q -f "$WORK_DIR/haproxy.cfg" || fail "haproxy rejects the recipe's configuration"
  haproxy -db -f "$WORK_DIR/haproxy.cfg" >"$WORK_DIR/haproxy.log" 2>&1 &
  local haproxyPid=$!
  trackChild "$haproxyPid"
  waitForServerState greetline UP L7OK
  waitForServerState wrong-expectation DOWN L7RSP
  # Traffic through the checked proxy still gets the line.
  timeout 10 socat -u TCP4:127.0.0.1:10039 STDOUT >"$WORK_DIR/out"
  expectGreeting "$WORK_DIR/out" "haproxy on 127.0.0.1:10039"
  kill -TERM "$haproxyPid"
  wait "$haproxyPid" || true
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
startService "$2"
"${recipes[$1]}"
stopService
echo "PASS: recipe $1"
