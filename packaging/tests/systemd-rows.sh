# shellcheck shell=bash
# shellcheck disable=SC2016 # single-quoted scripts and formats are expanded inside the container
# shellcheck disable=SC2154 # deb, upgradeDeb and upgradeSha are set by systemd-scenarios.sh
# Sourced by systemd-scenarios.sh: one function per row of the table, each
# doing what a user does and checking what a user would see.

readonly SERVE_AGAIN_S=5      # back after a restart, or after the cause is gone
readonly FIRST_LINE_S=3       # a greeting this soon after installing or starting
readonly MAX_LINES_PER_MIN=30 # error lines while a cause lasts: no flood
readonly MAX_EXPOSURE=10      # systemd-analyze security, in tenths: 1.0

declare -A QUIT_REPORTS=(
  [SIGQUIT]="SIGQUIT: quit"
  [SIGABRT]="SIGABRT: abort"
  [SIGILL]="SIGILL: illegal instruction"
  [SIGTRAP]="SIGTRAP: trace/breakpoint trap"
  [SIGSTKFLT]="SIGSTKFLT: stack fault"
  [SIGSYS]="SIGSYS: bad system call"
)
readonly QUIT_ORDER=(SIGQUIT SIGABRT SIGILL SIGTRAP SIGSTKFLT SIGSYS)

# installAndServe DEB: dpkg -i, then enabled, active and a line soon.
installAndServe() {
  inside dpkg -i "$1" >"$WORK_DIR/dpkg.log" 2>&1 || fail "dpkg -i $1: $(cat "$WORK_DIR/dpkg.log")"
  waitFor "$FIRST_LINE_S" "a greeting after installing" greets
  local firstLine=$WAITED enabled active
  enabled=$(inside systemctl is-enabled "$UNIT" || true)
  active=$(inside systemctl is-active "$UNIT" || true)
  [[ "$enabled" == enabled ]] || fail "after installing, is-enabled says '$enabled'"
  [[ "$active" == active ]] || fail "after installing, is-active says '$active'"
  note "dpkg -i: enabled, active, a line $(seconds "$firstLine") after dpkg returned"
}

rowInstall() {
  installAndServe "/root/debs/${deb##*/}"
  local pid status uid
  pid=$(mainPid)
  status=$(inside cat "/proc/$pid/status")
  uid=$(awk '/^Uid:/ {print $2}' <<<"$status")
  # systemd hands out dynamic users from 61184 to 65519, none in /etc/passwd.
  ((uid >= 61184 && uid <= 65519)) || fail "the service runs as uid $uid, not a dynamic user"
  if inside grep -q "^[^:]*:[^:]*:$uid:" /etc/passwd; then
    fail "uid $uid is in /etc/passwd"
  fi
  [[ $(property DynamicUser) == yes ]] || fail "systemctl show says DynamicUser=$(property DynamicUser)"
  local field
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -qx "$field:[[:space:]]*0*" <<<"$status" || fail "the service has capabilities: $(grep "^$field" <<<"$status")"
  done
  grep -qx 'Seccomp:[[:space:]]*2' <<<"$status" || fail "no seccomp filter: $(grep '^Seccomp:' <<<"$status")"
  # Other settings (RestrictAddressFamilies=, MemoryDenyWriteExecute=) are
  # seccomp filters too; the system-call allow list must be among them.
  local allowList
  allowList=$(property SystemCallFilter)
  [[ -n "$allowList" && "$allowList" != '~'* ]] || fail "systemctl show: SystemCallFilter=$allowList, not an allow list"
  grep -qx 'NoNewPrivs:[[:space:]]*1' <<<"$status" || fail "no_new_privs is off"
  note "uid $uid (dynamic, not in /etc/passwd), no capabilities, seccomp filter mode 2 with an allow list of $(wc -w <<<"$allowList") calls, no_new_privs"

  local somaxconn backlog
  somaxconn=$(inside cat /proc/sys/net/core/somaxconn)
  backlog=$(inside ss -Hltn "sport = :$PORT" | awk '{print $3}')
  [[ "$backlog" == "$somaxconn" ]] || fail "ss -ltn shows backlog '$backlog', the container's somaxconn is $somaxconn"
  note "ss -ltn: backlog $backlog = the container's somaxconn"

  local exposure
  exposure=$(inside systemd-analyze security "$UNIT" |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9]*\.[0-9]\).*/\1/p')
  [[ -n "$exposure" ]] || fail "systemd-analyze security printed no overall exposure"
  ((10#${exposure/./} <= MAX_EXPOSURE)) || fail "live systemd-analyze security: exposure $exposure, above 1.0"
  note "live systemd-analyze security: $exposure"
}

# Each signal goes to a started unit: one that came while the start check
# still waited would end the check too, and test another path.
rowQuitSignals() {
  local signal pid since start reported
  for signal in "${QUIT_ORDER[@]}"; do
    waitActive "before $signal"
    pid=$(mainPid)
    since=$(mark)
    start=$EPOCHREALTIME
    inside systemctl kill -s "$signal" "$UNIT"
    waitFor "$JOURNAL_S" "'${QUIT_REPORTS[$signal]}' in the journal after $signal" logged "$since" "${QUIT_REPORTS[$signal]}"
    reported=$(msSince "$start")
    waitFor "$SERVE_AGAIN_S" "serving again after $signal" servesAnew "$pid"
    local back
    back=$(msSince "$start")
    [[ $(countLogged "$since" "${QUIT_REPORTS[$signal]}") == 1 ]] ||
      fail "'${QUIT_REPORTS[$signal]}' is in the journal more than once"
    loggedAsError "$since" "${QUIT_REPORTS[$signal]}" ||
      fail "'${QUIT_REPORTS[$signal]}' is not in journalctl -p err"
    grep -q 'Main process exited, code=exited, status=2/' <<<"$(unitLog "$since")" ||
      fail "the journal does not show exit status 2 after $signal: $(unitLog "$since")"
    note "$signal: '${QUIT_REPORTS[$signal]}' read from the journal after $(seconds "$reported") ($(filedAfter "$since" "${QUIT_REPORTS[$signal]}") after the mark), status 2, serving again after $(seconds "$back")"
  done
}

# Running out of descriptors, the way a user could make it happen: prlimit
# lowers the running service's limit to what it holds while idle (standard
# streams, listener, event queue), so that the next accept fails. A drop-in
# cannot go that low: systemd needs one descriptor more to set up the
# sandbox, and with that one spare the service, which closes each
# connection at once, serves any number of clients. The lowered limit goes
# with the process, so the cause is gone once it ends.
rowAcceptFailure() {
  local pid fds limit
  pid=$(mainPid)
  fds=$(inside ls "/proc/$pid/fd" | wc -l)
  limit=$(inside grep '^Max open files' "/proc/$pid/limits")
  inside prlimit --pid "$pid" --nofile="$fds:$fds"
  local since start line='accept tcp4 127.0.0.1:10038: accept4: too many open files'
  since=$(mark)
  start=$EPOCHREALTIME
  inside sh -c 'for i in 1 2 3; do timeout 5 nc -d -w 3 127.0.0.1 "$1" </dev/null >/dev/null 2>&1 & done; wait' sh "$PORT" || true
  waitFor "$JOURNAL_S" "'$line' in the journal" logged "$since" "$line"
  loggedAsError "$since" "$line" || fail "'$line' is not in journalctl -p err"
  waitFor "$SERVE_AGAIN_S" "serving again by itself after the accept failure" servesAnew "$pid"
  local back
  back=$(msSince "$start")
  grep -q 'Deactivated successfully' <<<"$(unitLog "$since")" ||
    fail "the journal does not show the service ending after the accept failure: $(unitLog "$since")"
  pid=$(mainPid)
  [[ $(inside grep '^Max open files' "/proc/$pid/limits") == "$limit" ]] ||
    fail "the new process's limit is not the unit's: $(inside grep '^Max open files' "/proc/$pid/limits")"
  note "prlimit --nofile=$fds (what it holds idle), 3 clients at once: '$line'"
  note "serving again by itself $(seconds "$back") after the clients, new PID with the unit's limit again"
}

# rowPortConflict SECONDS: the service started while another program holds
# the port for that long, then left alone.
rowPortConflict() {
  local hold=$1 since start line='listen tcp4 127.0.0.1:10038: bind: address already in use'
  inside systemctl stop "$UNIT"
  holdPort
  since=$(mark)
  start=$EPOCHREALTIME
  # The start itself fails (the held-start row checks that); what counts
  # here is what follows by itself.
  inside systemctl start --no-block "$UNIT"
  sleep "$hold"
  local held seen
  held=$(msSince "$start")
  seen=$(state)
  releasePort
  local freed=$EPOCHREALTIME
  waitFor "$SERVE_AGAIN_S" "serving again after the port was free (state while held: $seen)" greets
  local back=$WAITED lines restarts
  lines=$(countLogged "$since" "$line")
  restarts=$(property NRestarts)
  local most=$((held * MAX_LINES_PER_MIN / 60000 + 2))
  ((lines >= 2)) || fail "the bind line is in the journal $lines times in $(seconds "$held"): it did not keep trying"
  ((lines <= most)) || fail "$lines bind lines in $(seconds "$held"), more than $most: a flood"
  if grep -q 'Start request repeated too quickly' <<<"$(unitLog "$since")"; then
    fail "systemd gave up: 'Start request repeated too quickly'"
  fi
  note "port held $(seconds "$held"): '$line' $lines times ($restarts restarts), state then $seen"
  note "serving again $(seconds "$back") after the port was free, $(seconds "$(msSince "$freed")") to the check's end, nobody touching systemctl"
}

rowConflict15() {
  rowPortConflict 15
}

rowConflict60() {
  rowPortConflict 60
}

# Started means listening: with the port held, `systemctl start` fails,
# soon, and the journal has the service's bind line; once the port is free
# the restart policy brings the service back by itself.
rowHeldStart() {
  local line='listen tcp4 127.0.0.1:10038: bind: address already in use'
  inside systemctl stop "$UNIT"
  holdPort
  local since start status=0 took
  since=$(mark)
  start=$EPOCHREALTIME
  inside systemctl start "$UNIT" >"$WORK_DIR/start.log" 2>&1 || status=$?
  took=$(msSince "$start")
  ((status != 0)) || fail "systemctl start returned 0 with the port held"
  ((took < SERVE_AGAIN_S * 1000)) || fail "systemctl start took $(seconds "$took") to fail"
  waitFor "$JOURNAL_S" "'$line' in the journal" logged "$since" "$line"
  loggedAsError "$since" "$line" || fail "'$line' is not in journalctl -p err"
  note "port held: systemctl start failed with status $status after $(seconds "$took"), '$line' in the journal at error priority"
  releasePort
  waitFor "$SERVE_AGAIN_S" "serving again after the port was free" greets
  note "serving again $(seconds "$WAITED") after the port was free"
}

# A unit ordered after the service finds it listening: a one-shot client
# that wants greetline.service and starts after it, its start pulling the
# service up from stopped, again and again; nc fails the client when its
# connection is refused.
rowAfterStart() {
  inside sh -c 'cat >/run/systemd/system/greetline-client.service' <<'UNIT'
[Unit]
Wants=greetline.service
After=greetline.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'nc -d -w 3 127.0.0.1 10038 </dev/null'
UNIT
  inside systemctl daemon-reload
  local round since reply
  for ((round = 1; round <= 10; round++)); do
    inside systemctl stop "$UNIT"
    since=$(mark)
    inside systemctl start greetline-client.service ||
      fail "round $round: the client ordered after $UNIT failed: $(inside journalctl --no-pager -q -o cat --since="$since" -u greetline-client.service | tail -n 5); $UNIT meanwhile: $(unitLog "$since" | paste -sd'|')"
    reply=$(inside journalctl --no-pager -q -o cat --since="$since" _SYSTEMD_UNIT=greetline-client.service)
    [[ "|$GREETINGS|" == *"|$reply"$'\n'"|"* ]] || fail "round $round: the client got '$reply'"
  done
  inside rm /run/systemd/system/greetline-client.service
  inside systemctl daemon-reload
  note "10 rounds from stopped: a client ordered After=$UNIT got a line each time"
}

# A stop stays stopped, and not failed; start and restart serve; a kill by a
# signal that ends the service is followed by a restart, never by failed.
rowLifecycle() {
  inside systemctl stop "$UNIT"
  [[ $(state) == inactive/dead/success ]] || fail "after stop: $(state), expected inactive/dead/success"
  if inside systemctl is-failed --quiet "$UNIT"; then
    fail "after stop, is-failed says failed"
  fi
  refused || fail "after stop a client still gets an answer"
  sleep "$SERVE_AGAIN_S"
  [[ $(state) == inactive/dead/success ]] || fail "$SERVE_AGAIN_S s after stop: $(state)"
  note "stop: inactive/dead/success, not failed, refused, still so $SERVE_AGAIN_S s later"

  inside systemctl start "$UNIT"
  waitFor "$FIRST_LINE_S" "a greeting after start" greets
  [[ $(state) == active/running/success ]] || fail "after start: $(state)"
  note "start: active/running, a line after $(seconds "$WAITED")"

  local pid
  pid=$(mainPid)
  inside systemctl restart "$UNIT"
  waitFor "$FIRST_LINE_S" "a greeting from a new process after restart" servesAnew "$pid"
  [[ $(state) == active/running/success ]] || fail "after restart: $(state)"
  note "restart: new PID, active/running, a line after $(seconds "$WAITED")"

  local signal since states start
  for signal in TERM HUP INT; do
    pid=$(mainPid)
    since=$(mark)
    start=$EPOCHREALTIME
    inside systemctl kill -s "$signal" "$UNIT"
    states=$(statesUntilServing "$pid")
    [[ "$states" != *failed* ]] || fail "after kill -s $signal the states were $states"
    [[ "$states" == *" active/running/success" ]] || fail "after kill -s $signal: $states"
    [[ -z "$(serviceLog "$since")" ]] || fail "the service wrote after SIG$signal: $(serviceLog "$since")"
    grep -q 'Deactivated successfully' <<<"$(unitLog "$since")" ||
      fail "the journal does not show a clean end after SIG$signal: $(unitLog "$since")"
    note "kill -s $signal: $states, serving again after $(seconds "$(msSince "$start")"), nothing written"
  done
}

# statesUntilServing OLD_PID: the distinct states seen until a new process
# serves, e.g. "activating/auto-restart/success active/running/success".
statesUntilServing() {
  local seen="" current start=$EPOCHREALTIME
  while (($(msSince "$start") < SERVE_AGAIN_S * 1000)); do
    current=$(state)
    [[ " $seen " == *" $current "* ]] || seen+=" $current"
    if servesAnew "$1"; then
      # The service answers as soon as it listens; the unit turns active a
      # moment later, once the start check (polling every 0.1 s) has seen
      # the listener: the state that follows the check is the one to take.
      local waited=$EPOCHREALTIME
      current=$(state)
      while [[ $current == activating/start-post/* ]] && (($(msSince "$waited") <= ACTIVE_S * 1000)); do
        sleep 0.1
        current=$(state)
      done
      [[ "$seen" == *" $current" ]] || seen+=" $current"
      echo "${seen# }"
      return
    fi
    sleep 0.1
  done
  fail "not serving again within $SERVE_AGAIN_S s; states seen:$seen"
}

# A stop at any moment of a start is a clean stop: inactive, not failed.
# A drop-in makes the service listen LATE_LISTEN_S late, so that its start
# check is still waiting when the stop comes: 0.2 s into the check (past
# its first command, the trap), and 2 s into it (its 10 s deadline, which would fail the start,
# lies beyond the stop). Not yet covered: a stop that comes within the
# millisecond or so between systemd starting the check and its shell
# setting the TERM trap (a stop queued right behind the start lands there):
# the check then still dies by SIGTERM and the unit ends failed. Seen once
# in a whole CI run; no unit setting makes a start-post command's death by
# signal a clean one.
readonly LATE_LISTEN_S=8
rowStopWhileStarting() {
  inside mkdir -p "/run/systemd/system/$UNIT.d"
  inside sh -c 'cat >"$1"' sh "/run/systemd/system/$UNIT.d/listen-late.conf" <<DROPIN
[Service]
ExecStart=
ExecStart=/bin/sh -c 'sleep $LATE_LISTEN_S && exec /usr/sbin/greetline'
DROPIN
  inside systemctl daemon-reload
  local when since before after
  for when in start-post+0.2s start-post+2s; do
    inside systemctl stop "$UNIT"
    since=$(mark)
    inside systemctl start --no-block "$UNIT"
    waitFor "$ACTIVE_S" "the start check running" startCheckRunning
    sleep "${when#start-post+}"
    before=$(state)
    inside systemctl stop "$UNIT"
    after=$(state)
    [[ $after == inactive/dead/success ]] ||
      fail "stop while $before ($when): $after, expected inactive/dead/success: $(unitLog "$since" | tail -n 5 | paste -sd'|')"
    if inside systemctl is-failed --quiet "$UNIT"; then
      fail "stop while $before ($when): is-failed says failed"
    fi
    ! grep -q 'Failed with result' <<<"$(unitLog "$since")" ||
      fail "stop while $before ($when): the journal shows a failure: $(unitLog "$since" | paste -sd'|')"
    note "stop while $before ($when): $after, not failed"
  done
  inside rm -r "/run/systemd/system/$UNIT.d"
  inside systemctl daemon-reload
  inside systemctl start "$UNIT"
  waitActive "after the drop-in was gone"
}

startCheckRunning() {
  [[ $(state) == activating/start-post/* ]]
}

# Upgrade in place, remove, purge, install again.
rowUpgrade() {
  local pid since version
  pid=$(mainPid)
  since=$(mark)
  inside dpkg -i "/root/debs/${upgradeDeb##*/}" >"$WORK_DIR/dpkg.log" 2>&1 ||
    fail "dpkg -i of the upgrade: $(cat "$WORK_DIR/dpkg.log")"
  version=$(inside dpkg-query -W -f='${Version}' greetline)
  [[ "$version" == "$(dpkg-deb -f "$upgradeDeb" Version)" ]] || fail "dpkg-query shows version $version after the upgrade"
  waitFor "$FIRST_LINE_S" "a greeting from a new process after the upgrade" servesAnew "$pid"
  pid=$(mainPid)
  local exe sha
  exe=$(inside readlink "/proc/$pid/exe")
  [[ "$exe" == /usr/sbin/greetline ]] || fail "the service runs '$exe' after the upgrade"
  sha=$(inside sha256sum "/proc/$pid/exe" | awk '{print $1}')
  [[ "$sha" == "$upgradeSha" ]] || fail "the running binary is not the upgrade's (sha256 $sha)"
  [[ $(inside systemctl is-enabled "$UNIT" || true) == enabled ]] || fail "not enabled after the upgrade"
  note "upgrade to $version: new PID running the new binary (sha256 ${sha:0:12}), enabled, a line after $(seconds "$WAITED")"

  inside dpkg -r greetline >"$WORK_DIR/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$WORK_DIR/dpkg.log")"
  if inside test -d "/proc/$pid"; then
    fail "the service (PID $pid) still runs after dpkg -r"
  fi
  [[ $(inside systemctl is-active "$UNIT" || true) == inactive ]] || fail "after dpkg -r, is-active says $(inside systemctl is-active "$UNIT")"
  refused || fail "after dpkg -r a client still gets an answer"
  note "dpkg -r: stopped, inactive, refused"

  inside dpkg --purge greetline >"$WORK_DIR/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$WORK_DIR/dpkg.log")"
  local left
  left=$(inside dpkg-query -W -f='${Status}' greetline 2>/dev/null || true)
  [[ -z "$left" || "$left" == *not-installed ]] || fail "dpkg still knows greetline: $left"
  [[ $(inside systemctl show -P LoadState "$UNIT") == not-found ]] || fail "systemd still loads $UNIT after the purge"
  left=$(inside systemctl list-unit-files --no-legend 'greetline*')
  [[ -z "$left" ]] || fail "unit files left after the purge: $left"
  # Anything named after the service, anywhere but the packages brought in.
  left=$(inside find / /run -xdev -path /root/debs -prune -o -path /proc -prune -o -name '*greetline*' -print)
  [[ -z "$left" ]] || fail "left after the purge: $left"
  note "dpkg --purge: unknown to dpkg and systemd, no file or state named greetline left"

  installAndServe "/root/debs/${deb##*/}"
}
