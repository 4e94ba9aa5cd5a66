#!/usr/bin/env bash
# Checks the Debian package, the systemd unit and the manual page, by name:
#   package-checks.sh CHECK DEB_DIR GREETLINE_BINARY [TOOL TOOL_ARG]
# "build" makes DEB_DIR/greetline_<version>_<arch>.deb (TOOL: cpack, TOOL_ARG:
# CPackConfig.cmake); "install" runs `cmake --install` (TOOL: cmake, TOOL_ARG:
# the build directory). The others use the package, or the build's binary
# where they need no package.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
packaging=$(cd "$here/.." && pwd)
# shellcheck source=../../tests/recipes/service.sh
source "$here/../../tests/recipes/service.sh"

readonly EXPOSURE_THRESHOLD=15 # systemd-analyze counts tenths: 1.5
readonly UNIT=usr/lib/systemd/system/greetline.service

findDeb() {
  local debs=("$debDir"/greetline_*.deb)
  [[ -e "${debs[0]}" ]] || skip "no package in $debDir: the package.build test did not make one"
  [[ ${#debs[@]} -eq 1 ]] || fail "more than one package in $debDir: ${debs[*]}"
  deb=${debs[0]}
}

# Unpacks the package into a scratch root, as dpkg would install it.
extractDeb() {
  findDeb
  [[ -n "$WORK_DIR" ]] || makeWorkDir
  root=$WORK_DIR/root
  dpkg-deb -x "$deb" "$root"
}

checkBuild() {
  needTool dpkg-shlibdeps dpkg-dev
  needTool file file
  needTool strip binutils
  [[ -n "$tool" && -n "$toolArg" ]] || fail "build needs CPACK and CPACK_CONFIG"
  rm -rf "$debDir"
  "$tool" -G DEB --config "$toolArg" -B "$debDir"
  findDeb
  echo "ok: built $deb"
}

# `cmake --install` into a scratch prefix lays out what the package ships,
# and the unit starts the binary that was installed there.
checkInstall() {
  [[ -n "$tool" && -n "$toolArg" ]] || fail "install needs CMAKE and BUILD_DIR"
  needTool file file
  makeWorkDir
  local prefix=$WORK_DIR/opt/greetline path
  "$tool" --install "$toolArg" --prefix "$prefix" --strip >"$WORK_DIR/install.log" ||
    fail "cmake --install failed: $(cat "$WORK_DIR/install.log")"
  for path in sbin/greetline share/man/man8/greetline.8.gz share/doc/greetline/copyright \
    share/doc/greetline/changelog.gz lib/systemd/system/greetline.service; do
    [[ -f "$prefix/$path" ]] || fail "cmake --install did not install $path"
  done
  file "$prefix/sbin/greetline" | grep -q ', stripped' || fail "cmake --install --strip left the binary unstripped"
  grep -qx "ExecStart=$prefix/sbin/greetline" "$prefix/lib/systemd/system/greetline.service" ||
    fail "the installed unit does not start $prefix/sbin/greetline: $(grep ExecStart "$prefix/lib/systemd/system/greetline.service")"
  zcat "$prefix/share/doc/greetline/changelog.gz" | cmp -s - "$packaging/changelog" ||
    fail "the installed changelog.gz is not packaging/changelog"
  echo "ok: cmake --install --prefix $prefix --strip"
}

# field NAME: one field of the package's control file.
field() {
  dpkg-deb -f "$deb" "$1"
}

expectField() {
  local value
  value=$(field "$1")
  [[ "$value" =~ $2 ]] || fail "control field $1 is '$value', expected /$2/"
  echo "ok: $1: $value"
}

# A gzip member written with -n has no file name and a zero time stamp.
expectReproducibleGzip() {
  local header
  header=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  [[ "$header" == 1f8b0800000000* ]] || fail "$1 is not gzip -n output (header $header)"
}

checkContents() {
  extractDeb
  needTool file file
  expectField Package '^greetline$'
  expectField Section '^net$'
  expectField Priority '^optional$'
  expectField Depends 'libc6 \(>= [0-9.]+\)'
  expectField Maintainer '^[^<]+ <[^@>]+@[^>]+>$'
  [[ $(field Description | wc -l) -gt 3 ]] || fail "the package has no long description"

  local expected actual
  expected=$(printf '%s\n' \
    ./usr/lib/systemd/system/greetline.service \
    ./usr/sbin/greetline \
    ./usr/share/doc/greetline/changelog.gz \
    ./usr/share/doc/greetline/copyright \
    ./usr/share/lintian/overrides/greetline \
    ./usr/share/man/man8/greetline.8.gz)
  actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
  [[ "$actual" == "$expected" ]] || fail "the package holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
  if dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep -q .; then
    fail "files not owned by root: $(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"
  fi
  echo "ok: file list and ownership"

  file "$root/usr/sbin/greetline" | grep -q ', stripped' || fail "the binary is not stripped"
  [[ -x "$root/usr/sbin/greetline" ]] || fail "the binary is not executable"
  expectReproducibleGzip "$root/usr/share/man/man8/greetline.8.gz"
  expectReproducibleGzip "$root/usr/share/doc/greetline/changelog.gz"
  zcat "$root/usr/share/man/man8/greetline.8.gz" | cmp -s - "$packaging/greetline.8" ||
    fail "the packaged manual is not packaging/greetline.8"
  grep -qx 'ExecStart=/usr/sbin/greetline' "$root/$UNIT" || fail "the unit does not start /usr/sbin/greetline"
  echo "ok: stripped binary, gzip -n documentation, unit"

  local script
  mkdir "$WORK_DIR/control"
  dpkg-deb -e "$deb" "$WORK_DIR/control"
  for script in postinst prerm postrm; do
    [[ $(stat -c %a "$WORK_DIR/control/$script") == 755 ]] || fail "$script is not mode 0755"
    sh -n "$WORK_DIR/control/$script" || fail "$script is not valid sh"
  done
  echo "ok: maintainer scripts"
}

# The package installed into a scratch root serves a real client.
checkInstalledServes() {
  findDeb
  enterNetns "$check" "$debDir" "$greetline" "$tool" "$toolArg"
  extractDeb
  startService "$root/usr/sbin/greetline"
  timeout 10 bash -c 'exec 3</dev/tcp/127.0.0.1/10038 && cat <&3' >"$WORK_DIR/out"
  expectGreeting "$WORK_DIR/out" "a client of the installed $root/usr/sbin/greetline"
  stopService
}

# Stubs for the systemd helpers that log how the maintainer scripts call
# them; was-enabled answers as STUB_WAS_ENABLED says (0: enabled).
makeStubs() {
  local stubs=$WORK_DIR/stubs name
  mkdir -p "$stubs"
  for name in deb-systemd-helper deb-systemd-invoke systemctl; do
    cat >"$stubs/$name" <<EOF
#!/bin/sh
echo "$name \$*" >>"\$STUB_LOG"
if [ "\$1 \$2" = "--quiet was-enabled" ]; then exit "\${STUB_WAS_ENABLED:-0}"; fi
exit 0
EOF
    chmod 755 "$stubs/$name"
  done
  stubPath=$stubs
}

# maintainerCase SYSTEMD_RUNNING HELPERS WAS_ENABLED SCRIPT ARGS EXPECTED_CALLS
#   SYSTEMD_RUNNING: yes makes /run/systemd/system exist (in a private mount
#   namespace); HELPERS: yes puts the stubs on PATH, no leaves none at all.
maintainerCase() {
  local running=$1 helpers=$2 wasEnabled=$3 script=$4 args=$5 expected=$6
  local log=$WORK_DIR/calls.log errors=$WORK_DIR/calls.stderr path=/nonexistent status=0
  : >"$log"
  [[ "$helpers" == yes ]] && path=$stubPath
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m --propagation private sh -c '
    if [ "$1" = yes ]; then
      mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system
    else
      mount -t tmpfs tmpfs /run
    fi
    shift
    exec env -i PATH="$1" STUB_LOG="$2" STUB_WAS_ENABLED="$3" /bin/sh "$4" $5
  ' sh "$running" "$path" "$log" "$wasEnabled" "$WORK_DIR/control/$script" "$args" 2>"$errors" || status=$?
  [[ $status -eq 0 ]] || fail "$script $args exited $status: $(cat "$errors")"
  local calls
  calls=$(paste -sd';' "$log")
  [[ "$calls" == "$expected" ]] ||
    fail "$script $args (systemd running: $running, helpers: $helpers) called '$calls', expected '$expected'"
  echo "ok: $script $args (systemd running: $running, helpers: $helpers, was enabled: $wasEnabled)"
}

checkMaintainerScripts() {
  needRoot
  needTool unshare util-linux
  findDeb
  makeWorkDir
  mkdir "$WORK_DIR/control"
  dpkg-deb -e "$deb" "$WORK_DIR/control"
  makeStubs
  local u=greetline.service
  local enable="deb-systemd-helper unmask $u;deb-systemd-helper --quiet was-enabled $u;deb-systemd-helper enable $u"
  local keep="deb-systemd-helper unmask $u;deb-systemd-helper --quiet was-enabled $u;deb-systemd-helper update-state $u"
  local reload="systemctl --system daemon-reload"
  maintainerCase yes yes 0 postinst "configure" "$enable;$reload;deb-systemd-invoke start $u"
  maintainerCase yes yes 0 postinst "configure 0.9.0" "$enable;$reload;deb-systemd-invoke restart $u"
  maintainerCase yes yes 1 postinst "configure 0.9.0" "$keep;$reload;deb-systemd-invoke restart $u"
  maintainerCase no yes 0 postinst "configure" "$enable"
  maintainerCase yes yes 0 postinst "triggered" ""
  maintainerCase yes yes 0 prerm "remove" "deb-systemd-invoke stop $u"
  maintainerCase yes yes 0 prerm "upgrade 1.0.0" ""
  maintainerCase no yes 0 prerm "remove" ""
  maintainerCase yes yes 0 postrm "remove" "$reload"
  maintainerCase yes yes 0 postrm "purge" "deb-systemd-helper purge $u"
  maintainerCase no yes 0 postrm "purge" "deb-systemd-helper purge $u"
  maintainerCase yes yes 0 postrm "upgrade 1.0.0" ""
  # Without init-system-helpers the scripts do nothing and still succeed.
  maintainerCase yes no 0 postinst "configure" ""
  maintainerCase yes no 0 prerm "remove" ""
  maintainerCase yes no 0 postrm "purge" ""
}

checkLintian() {
  needTool lintian lintian
  findDeb
  echo "lintian $(lintian --version | awk '{print $2}') on ${deb##*/}:"
  # Info and pedantic tags are shown too, but only errors and warnings fail.
  lintian --display-info --pedantic --show-overrides --fail-on error,warning "$deb"
  echo "ok: lintian reports no errors or warnings"
}

# A copy of the shipped unit whose ExecStart names the unpacked binary, so
# that systemd-analyze finds it.
unitCopy() {
  extractDeb
  mkdir "$WORK_DIR/units"
  unit=$WORK_DIR/units/greetline.service
  sed "s|^ExecStart=/usr/sbin/greetline\$|ExecStart=$root/usr/sbin/greetline|" "$root/$UNIT" >"$unit"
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
  MANPATH=$root/usr/share/man systemd-analyze verify "$unit"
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

# startTraced TRACE_FILE: the service under strace -f, listening.
startTraced() {
  strace -f -qq -o "$1" "$greetline" >/dev/null 2>&1 &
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

# stopTraced SIGNAL: sends it to the traced service and waits for strace.
stopTraced() {
  kill -"$1" "$tracedPid"
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    kill -0 "$tracerPid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$tracerPid" 2>/dev/null && fail "the traced service did not end within 5 s of SIG$1"
  wait "$tracerPid" || true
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
  enterNetns "$check" "$debDir" "$greetline" "$tool" "$toolArg"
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
  # The error line after a failed bind, while another run holds the port.
  startTraced "$trace.holder"
  timeout 10 strace -f -qq -o "$trace.bind" "$greetline" >"$WORK_DIR/bind.out" 2>&1 || true
  grep -qx 'listen tcp4 127.0.0.1:10038: bind: address already in use' "$WORK_DIR/bind.out" ||
    fail "a second service did not report the taken port: $(cat "$WORK_DIR/bind.out")"
  stopTraced TERM

  # strace writes "pid name(" for each call, from the service's execve on.
  sed -n 's/^[0-9]\+ \+\([a-z_0-9]\+\)(.*/\1/p' "$trace".* | sort -u >"$WORK_DIR/used"
  [[ -s "$WORK_DIR/used" ]] || fail "strace recorded no system calls"
  local refused
  refused=$(comm -23 "$WORK_DIR/used" "$WORK_DIR/permitted")
  [[ -z "$refused" ]] || fail "the unit's SystemCallFilter= refuses calls the service makes: $refused"
  echo "ok: all $(wc -l <"$WORK_DIR/used") system calls the service made pass the filter: $(paste -sd' ' "$WORK_DIR/used")"

  local found
  found=$(grep -hoE ' socket\([A-Z_0-9]+' "$trace".* | sort -u | sed 's/^ socket(//')
  [[ "$found" == AF_INET ]] || fail "the service opens sockets of families '$found', the unit allows AF_INET only"
  found=$(grep -hE ' (mmap|mprotect)\(' "$trace".* | grep -E 'PROT_WRITE' | grep -E 'PROT_EXEC' || true)
  [[ -z "$found" ]] || fail "the service maps memory writable and executable: $found"
  found=$(grep -hE ' open(at)?\(' "$trace".* | grep -E 'O_WRONLY|O_RDWR|O_CREAT' || true)
  [[ -z "$found" ]] || fail "the service opens files for writing: $found"
  echo "ok: AF_INET sockets only, no writable executable memory, no file opened for writing"
}

# mandoc -Tlint also checks every .Xr reference against the manual database
# of /usr/share/man, and only notes "outdated mandoc.db" where that is stale
# or missing. The lint runs in a private mount namespace over an overlay of
# /usr/share/man with a database made afresh, so its output is the page's
# own and the machine's database stays untouched.
checkManpage() {
  needTool mandoc mandoc
  needTool makewhatis mandoc
  needRoot
  needTool unshare util-linux
  makeWorkDir
  mkdir "$WORK_DIR/upper" "$WORK_DIR/overlay-work"
  local output status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  output=$(unshare -m --propagation private sh -c '
    mount -t overlay overlay -o "lowerdir=/usr/share/man,upperdir=$1,workdir=$2" /usr/share/man &&
      makewhatis /usr/share/man &&
      mandoc -Tlint "$3"
  ' sh "$WORK_DIR/upper" "$WORK_DIR/overlay-work" "$packaging/greetline.8" 2>&1) || status=$?
  [[ $status -eq 0 && -z "$output" ]] || fail "mandoc -Tlint (status $status):"$'\n'"$output"
  echo "ok: mandoc -Tlint packaging/greetline.8 reports nothing"
}

declare -A checks=(
  [build]=checkBuild
  [install]=checkInstall
  [contents]=checkContents
  [installed_serves]=checkInstalledServes
  [maintainer_scripts]=checkMaintainerScripts
  [lintian]=checkLintian
  [unit]=checkUnit
  [unit_sandbox]=checkUnitSandbox
  [manpage]=checkManpage
)

if [[ $# -lt 3 || -z "${checks[${1:-}]:-}" ]]; then
  echo "usage: $0 {$(echo "${!checks[@]}" | tr ' ' '|')} DEB_DIR GREETLINE_BINARY [TOOL TOOL_ARG]" >&2
  exit 2
fi
check=$1
debDir=$2
greetline=$3
tool=${4:-}
toolArg=${5:-}
deb=""
root=""
tracerPid=""
tracedPid=""
"${checks[$check]}"
echo "PASS: package check $check"
