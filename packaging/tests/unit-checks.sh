# shellcheck shell=bash
# shellcheck disable=SC2154 # the globals are set by package-checks.sh
# Sourced by package-checks.sh: the systemd unit as systemd-analyze sees it,
# and the service inside the unit's sandbox.

readonly EXPOSURE_THRESHOLD=15 # systemd-analyze counts tenths: 1.5

# The unit as `cmake --install` lays it out in a scratch prefix, naming the
# binary and the start check installed there, so that systemd-analyze finds
# them.
unitCopy() {
  installPrefix
  unit=$prefix/lib/systemd/system/greetline.service
}

checkUnit() {
  needTool systemd-analyze systemd
  needTool man man-db
  unitCopy
  # ProcSubset=pid would score better, but it hides /proc/sys, where the
  # service reads its listen backlog.
  if grep -q '^ProcSubset=' "$unit"; then
    fail "the unit sets ProcSubset=, which hides /proc/sys/net/core/somaxconn"
  fi
  # MANPATH lets verify resolve Documentation=man:greetline(8) to the page
  # the package ships.
  MANPATH=$prefix/share/man systemd-analyze verify "$unit"
  echo "ok: systemd-analyze verify"
  systemd-analyze security --offline=true --threshold="$EXPOSURE_THRESHOLD" "$unit" >"$WORK_DIR/security" ||
    { cat "$WORK_DIR/security"; fail "the unit's exposure is above $((EXPOSURE_THRESHOLD / 10)).$((EXPOSURE_THRESHOLD % 10))"; }
  grep -v '^✓' "$WORK_DIR/security"
  echo "ok: exposure at most $((EXPOSURE_THRESHOLD / 10)).$((EXPOSURE_THRESHOLD % 10))"
}

# expandSyscalls NAME...: the system calls of these names and @groups.
expandSyscalls() {
  local name
  for name in "$@"; do
    if [[ "$name" == @* ]]; then
      # shellcheck disable=SC2046 # one word per entry
      expandSyscalls $(systemd-analyze syscall-filter "$name" | awk 'NR > 1 && $1 != "" && $1 !~ /^#/ {print $1}')
    else
      echo "$name"
    fi
  done
}

# startTraced TRACE_FILE: the service under strace -f, listening; its
# standard output and error go to TRACE_FILE.out and TRACE_FILE.err.
startTraced() {
  strace -f -qq -o "$1" "$greetline" >"$1.out" 2>"$1.err" &
  tracerPid=$!
  trackChild "$tracerPid"
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    tracedPid=$(pgrep -P "$tracerPid" -x greetline || true)
    [[ -n "$tracedPid" ]] && listening && break
    sleep 0.1
  done
  if [[ -z "$tracedPid" ]] || ! listening; then
    fail "the service under strace is not listening"
  fi
  trackChild "$tracedPid"
}

# stopTraced SIGNAL: sends it to the traced service and waits for strace,
# whose status (in tracedStatus) is the service's.
stopTraced() {
  kill -"$1" "$tracedPid"
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    kill -0 "$tracerPid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$tracerPid" 2>/dev/null && fail "the traced service did not end within 5 s of SIG$1"
  tracedStatus=0
  wait "$tracerPid" || tracedStatus=$?
}

# The service, traced on the paths it takes under the unit (serving, the
# quit-type report, the error line), stays inside the unit's sandbox: every
# system call passes SystemCallFilter= (with SystemCallErrorNumber=EPERM a
# denied one would fail quietly), every socket is AF_INET
# (RestrictAddressFamilies=), no mapping is writable and executable
# (MemoryDenyWriteExecute=) and no file is opened for writing
# (ProtectSystem=strict, ProtectKernelTunables=).
checkUnitSandbox() {
  needTool systemd-analyze systemd
  needTool strace strace
  enterCheckNetns
  makeWorkDir
  local allowed denied filter
  allowed=() denied=()
  while read -r filter; do
    if [[ "$filter" == '~'* ]]; then
      read -ra names <<<"${filter#\~}"
      denied+=("${names[@]}")
    else
      read -ra names <<<"$filter"
      allowed+=("${names[@]}")
    fi
  done < <(sed -n 's/^SystemCallFilter=//p' "$packaging/greetline.service")
  [[ ${#allowed[@]} -gt 0 ]] || fail "the unit has no SystemCallFilter allow list"
  expandSyscalls "${allowed[@]}" | sort -u >"$WORK_DIR/allowed"
  expandSyscalls "${denied[@]}" | sort -u >"$WORK_DIR/denied"
  comm -23 "$WORK_DIR/allowed" "$WORK_DIR/denied" >"$WORK_DIR/permitted"

  local trace=$WORK_DIR/trace
  # Serving a client, then SIGTERM.
  startTraced "$trace.serve"
  timeout 10 bash -c 'exec 3</dev/tcp/127.0.0.1/10038 && cat <&3' >/dev/null
  stopTraced TERM
  # The report after a quit-type signal, and exit 2.
  startTraced "$trace.quit"
  stopTraced QUIT
  [[ $tracedStatus -eq 2 ]] || fail "the service ended with status $tracedStatus after SIGQUIT, not 2"
  [[ "$(cat "$trace.quit.err")" == "SIGQUIT: quit" ]] ||
    fail "the report after SIGQUIT is '$(cat "$trace.quit.err")', not 'SIGQUIT: quit'"
  [[ ! -s "$trace.quit.out" ]] || fail "the service wrote to standard output after SIGQUIT: $(cat "$trace.quit.out")"
  # The error line after a failed bind, while another run holds the port.
  startTraced "$trace.holder"
  timeout 10 strace -f -qq -o "$trace.bind" "$greetline" >"$WORK_DIR/bind.out" 2>&1 || true
  grep -qx 'listen tcp4 127.0.0.1:10038: bind: address already in use' "$WORK_DIR/bind.out" ||
    fail "a second service did not report the taken port: $(cat "$WORK_DIR/bind.out")"
  stopTraced TERM

  # strace writes "pid name(" for each call, from the service's execve on.
  sed -n 's/^[0-9]\+ \+\([a-z_0-9]\+\)(.*/\1/p' "$trace".{serve,quit,holder,bind} | sort -u >"$WORK_DIR/used"
  [[ -s "$WORK_DIR/used" ]] || fail "strace recorded no system calls"
  local refused
  refused=$(comm -23 "$WORK_DIR/used" "$WORK_DIR/permitted")
  [[ -z "$refused" ]] || fail "the unit's SystemCallFilter= refuses calls the service makes: $refused"
  echo "ok: all $(wc -l <"$WORK_DIR/used") system calls the service made pass the filter: $(paste -sd' ' "$WORK_DIR/used")"

  local found
  found=$(grep -hoE ' socket\([A-Z_0-9]+' "$trace".{serve,quit,holder,bind} | sort -u | sed 's/^ socket(//')
  [[ "$found" == AF_INET ]] || fail "the service opens sockets of families '$found', the unit allows AF_INET only"
  found=$(grep -hE ' (mmap|mprotect)\(' "$trace".{serve,quit,holder,bind} | grep -E 'PROT_WRITE' | grep -E 'PROT_EXEC' || true)
  [[ -z "$found" ]] || fail "the service maps memory writable and executable: $found"
  found=$(grep -hE ' open(at)?\(' "$trace".{serve,quit,holder,bind} | grep -E 'O_WRONLY|O_RDWR|O_CREAT' || true)
  [[ -z "$found" ]] || fail "the service opens files for writing: $found"
  echo "ok: AF_INET sockets only, no writable executable memory, no file opened for writing"
}

# serviceSetting UNIT_FILE KEY: the value systemd takes for KEY from the
# file's [Service] section: the last assignment wins, and an empty one
# resets it, here to "".
serviceSetting() {
  awk -v key="$2" '
    /^[[:space:]]*[#;]/ { next }
    /^[[:space:]]*\[/ { section = $0; gsub(/[[:space:]]/, "", section); next }
    section == "[Service]" && index($0, "=") {
      name = substr($0, 1, index($0, "=") - 1)
      gsub(/[[:space:]]/, "", name)
      if (name != key) next
      value = substr($0, index($0, "=") + 1)
      gsub(/^[[:space:]]+|[[:space:]]+$/, "", value)
      found = value
    }
    END { print found }
  ' "$1"
}

# The service exits 0 after its error line (a port held by another program,
# an accept that failed) and 2 after a quit-type signal, and must come back
# by itself after both: only Restart=always restarts on a clean exit and on
# a failed one, and a RestartPreventExitStatus= would stop it again. Both
# unit files: the one `cmake --install` lays out and the one the Debian
# package ships.
checkUnitRestart() {
  local unit policy prevent
  for unit in "$packaging/greetline.service" "$packaging/../debian/greetline.service"; do
    [[ -f "$unit" ]] || fail "no unit file $unit"
    policy=$(serviceSetting "$unit" Restart)
    [[ "$policy" == always ]] ||
      fail "$unit: Restart=${policy:-no (unset)}: the service, which exits 0 after its error line, would stay down"
    prevent=$(serviceSetting "$unit" RestartPreventExitStatus)
    [[ -z "$prevent" ]] || fail "$unit: RestartPreventExitStatus=$prevent keeps the service down after those exits"
    echo "ok: $unit: Restart=$policy, no RestartPreventExitStatus="
  done
}
