# shellcheck shell=bash
# shellcheck disable=SC2016 # single-quoted scripts are expanded by the container's shell
# shellcheck disable=SC2034 # WAITED is read by the rows
# Sourced by systemd-scenarios.sh: what a user looks at inside the container
# (systemctl, journalctl, ss, a client), and waits with deadlines on it.

readonly UNIT=greetline.service
readonly PORT=10038
readonly GREETINGS=$'200 smtp1:\n|200 smtp2:\n'
# Bounds on waits for what no promise times: a line reaching the journal
# (journald and journalctl, like any process, wait for a CPU on a loaded
# machine), and the unit turning active once the start check has seen the
# listener (the check itself gives up after 10 s). A quiet machine takes
# well under a second for either; each row notes what it waited.
readonly JOURNAL_S=30
readonly ACTIVE_S=20
# The row's own port holder listening, or gone once ended.
readonly HOLDER_S=20

# note TEXT: one finding of the current row, shown in its line of the table.
note() {
  echo "  $*"
  echo "$*" >>"$WORK_DIR/row.notes"
}

# Milliseconds since START (an $EPOCHREALTIME).
msSince() {
  local now=${EPOCHREALTIME/./} start=${1/./}
  echo $(((now - start) / 1000))
}

seconds() {
  printf '%d.%01d s' $(($1 / 1000)) $((($1 % 1000) / 100))
}

# waitFor SECONDS WHAT COMMAND...: retries the command every 0.1 s until it
# succeeds; WAITED holds how long that took, in milliseconds. It fails when
# a try that began after the deadline fails: a try that began in time and
# ended after it (each one runs commands in the container, which can take a
# second on a loaded machine) is followed by one more. What was so within
# the deadline therefore passes however slow the tries, and on a quiet
# machine, where tries are short, the bound is as tight as it reads.
WAITED=0
waitFor() {
  local limit=$1 what=$2 start=$EPOCHREALTIME began
  shift 2
  while began=$(msSince "$start") && ! "$@"; do
    ((began <= limit * 1000)) || fail "$what: not within $limit s"
    sleep 0.1
  done
  WAITED=$(msSince "$start")
}

property() {
  inside systemctl show -P "$1" "$UNIT"
}

mainPid() {
  property MainPID
}

# state: what `systemctl status` summarises, e.g. "active/running/success",
# from one call, since rows sample it while they wait.
state() {
  inside systemctl show -p ActiveState -p SubState -p Result "$UNIT" |
    awk -F= '{value[$1] = $2} END {print value["ActiveState"] "/" value["SubState"] "/" value["Result"]}'
}

# active: the unit started, its start check done: what a row needs before
# it acts on the service, since a client is answered as soon as the service
# listens, while the unit is still activating.
active() {
  [[ $(state) == active/running/success ]]
}

# waitActive WHAT: until the unit is active.
waitActive() {
  local start=$EPOCHREALTIME began current
  while began=$(msSince "$start") && current=$(state) && [[ $current != active/running/success ]]; do
    ((began <= ACTIVE_S * 1000)) || fail "$1: the unit is $current, not active within $ACTIVE_S s"
    sleep 0.1
  done
  WAITED=$(msSince "$start")
}

listening() {
  [[ -n "$(inside ss -Hltn "sport = :$PORT")" ]]
}

# greets: a client that sends nothing gets exactly one of the two lines.
greets() {
  local reply
  reply=$(inside timeout 5 nc -d -w 3 127.0.0.1 "$PORT" </dev/null 2>/dev/null && echo .) || return 1
  reply=${reply%.}
  [[ "|$GREETINGS|" == *"|$reply|"* ]]
}

# servesOn OLD_PID: a new main process that answers.
servesAnew() {
  local pid
  pid=$(mainPid)
  [[ "$pid" != 0 && "$pid" != "$1" ]] && greets
}

refused() {
  ! inside timeout 5 nc -d -w 3 127.0.0.1 "$PORT" </dev/null >/dev/null 2>&1
}

# mark: a point in the journal, for --since. The container shares the host's
# clock. (journalctl 252 combines --after-cursor with a field match wrongly:
# it skips the first matching entry after the cursor.)
mark() {
  echo "@$EPOCHREALTIME"
}

# serviceLog MARK: what the service itself wrote (standard output and error)
# since the mark: the unit's stream entries only. systemd's own process for
# the unit logs there too before it executes the service, by the journal's
# native protocol (seen on Debian 12's systemd under the hybrid cgroup
# hierarchy, after a restart: "Failed to attach PID to compat systemd
# cgroup ..."), and that is not the service writing.
serviceLog() {
  inside journalctl --no-pager -q -o cat --since="$1" _SYSTEMD_UNIT="$UNIT" _TRANSPORT=stdout
}

# unitLog MARK: all the unit's entries since the mark, systemd's own too, as
# `journalctl -u` shows them.
unitLog() {
  inside journalctl --no-pager -q -o cat --since="$1" -u "$UNIT"
}

# logged MARK LINE: the service wrote exactly this line since the mark.
# The log is read whole before grep looks at it: grep -q at the end of a
# pipe stops at the first match, and the writer's next write then ends it
# by SIGPIPE, which pipefail reports as a failed check.
logged() {
  grep -qxF "$2" <<<"$(serviceLog "$1")"
}

# loggedAsError MARK LINE: the service wrote exactly this line since the
# mark, and the journal filed it at error priority (`journalctl -p err`).
loggedAsError() {
  grep -qxF "$2" <<<"$(inside journalctl --no-pager -q -o cat --since="$1" -p err _SYSTEMD_UNIT="$UNIT" _TRANSPORT=stdout)"
}

# filedAfter MARK LINE: how long after the mark journald took in the line
# (its own time stamp on the entry, not when a reader saw it), e.g. "0.1 s".
filedAfter() {
  local entries stamp
  entries=$(inside journalctl --no-pager -q -o short-unix --since="$1" _SYSTEMD_UNIT="$UNIT" _TRANSPORT=stdout)
  stamp=$(awk -v line="$2" '{ text = $0; sub(/^[^ ]+ [^ ]+ [^ ]+: /, "", text) } text == line { print $1; exit }' <<<"$entries")
  if [[ $stamp =~ ^[0-9]+\.[0-9]{6}$ ]]; then
    seconds $(((${stamp/./} - ${1//[@.]/}) / 1000))
  else
    echo "unknown"
  fi
}

# countLogged MARK LINE
countLogged() {
  serviceLog "$1" | grep -cxF "$2" || true
}

# A program other than the service holds 127.0.0.1:10038. Its PID inside the
# container goes to /run/holder.pid, so that it is ended by that PID.
holdPort() {
  inside sh -c 'echo $$ >/run/holder.pid && exec nc -l 127.0.0.1 "$1"' sh "$PORT" \
    </dev/null >/dev/null 2>&1 &
  holderPid=$!
  trackHelper "$holderPid"
  waitFor "$HOLDER_S" "the port holder listening" holderListening
}

holderListening() {
  inside ss -Hltnp "sport = :$PORT" | grep -q '"nc"'
}

releasePort() {
  inside sh -c 'kill "$(cat /run/holder.pid)" && rm /run/holder.pid'
  waitGone "$holderPid" "$HOLDER_S" || fail "the port holder did not end within $HOLDER_S s"
  wait "$holderPid" 2>/dev/null || true
}

# Before a row: the service installed, active and serving, its start check
# done (the row before may have ended as soon as a client was answered),
# and without a drop-in or unit that a row which failed halfway may have
# left.
# Only a row's own steps are what it checks; this may use systemctl freely.
baseline() {
  if inside test -e "/run/systemd/system/$UNIT.d" -o -e /run/systemd/system/greetline-client.service; then
    inside rm -rf "/run/systemd/system/$UNIT.d" /run/systemd/system/greetline-client.service
    inside systemctl daemon-reload
  fi
  if ! greets; then
    inside systemctl reset-failed "$UNIT" 2>/dev/null || true
    inside systemctl restart "$UNIT"
    waitFor 5 "the service serving before the row" greets
  fi
  waitActive "before the row"
}
