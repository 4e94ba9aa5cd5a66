#!/usr/bin/env bash
# Smoke run of the load generator against the real service, in a private
# network namespace: a few hundred connections closed-loop and a small
# burst, every reply checked. No timing is asserted here.
# Usage: smoke.sh GREETLINE_BINARY GREETLINE_LOAD_BINARY
set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }

service=${1:?service binary}
load=${2:?load generator binary}
[[ -x $service && -x $load ]] || { echo "missing binaries: $service $load" >&2; exit 1; }
command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
if ! unshare -n true 2>/dev/null; then
  skip "no permission to make a private network namespace (needs root or CAP_SYS_ADMIN)"
fi

if [[ ${GREETLINE_IN_NETNS:-} != 1 ]]; then
  GREETLINE_IN_NETNS=1 exec unshare -n -- "$0" "$@"
fi

ip link set lo up || skip "cannot bring up lo in the private network namespace"
"$service" >/dev/null &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT

# 127.0.0.1:10038 in LISTEN state, as /proc/net/tcp writes it.
listening=0
for _ in $(seq 1 200); do
  if grep -qE ' (0100007F|7F000001):2736 00000000:0000 0A ' /proc/net/tcp; then listening=1; break; fi
  kill -0 "$server" 2>/dev/null || { echo "service exited before listening" >&2; exit 1; }
  sleep 0.025
done
[[ $listening == 1 ]] || { echo "service did not listen within 5 s" >&2; exit 1; }

check() {  # check EXPECTED_COMPLETED LINE
  local expected=$1 line=$2
  echo "$line"
  [[ " $line " == *" errors=0 "* ]] || { echo "FAIL: errors in: $line" >&2; return 1; }
  [[ " $line " == *" completed=$expected "* ]] || { echo "FAIL: expected $expected answers" >&2; return 1; }
}

status=0
check 400 "$("$load" --mode closed --concurrency 8 --count 400 --timeout 10 --server-pid "$server")" || status=1
check 300 "$("$load" --mode closed --concurrency 1 --count 300 --timeout 10)" || status=1
check 200 "$("$load" --mode burst --count 200 --timeout 10 --server-pid "$server")" || status=1
kill -0 "$server" 2>/dev/null || { echo "FAIL: the service died under load" >&2; status=1; }
exit $status
