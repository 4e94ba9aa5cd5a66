# shellcheck shell=bash
# Sourced by systemd-scenarios.sh: a minimal Debian root made with
# mmdebstrap, booted under systemd-nspawn in a private network namespace, and
# commands run inside it with nsenter. Works on a host whose PID 1 is not
# systemd and with no terminal. Every wait has a deadline, and the cleanup
# never deletes a directory that still has mounts under it.

readonly CONTAINER_PACKAGES=systemd,dbus,iproute2,netcat-openbsd
readonly CONTAINER_PATH=/usr/sbin:/usr/bin:/sbin:/bin
readonly INSIDE_DEADLINE_S=120 # longer than the longest port conflict held

containerRoot=""
nspawnPid=""
ownCgroups=()
initPid=""
helperPids=()

# The machine's own apt sources, so that the root comes from the archive
# this machine already uses; no host is named here.
findSources() {
  local candidate
  for candidate in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [[ -s "$candidate" ]] && grep -qE '^(Types: *)?deb( |$)' "$candidate"; then
      echo "$candidate"
      return
    fi
  done
  fail "no apt sources for Debian found in /etc/apt (sources.list.d/debian.sources or sources.list)"
}

# makeRoot DIR: a fresh minbase root of this machine's release (or of
# GREETLINE_SYSTEMD_SUITE, where this machine's sources name it), with
# systemd to boot, iproute2 for ss and netcat-openbsd as the client.
makeRoot() {
  local dir=$1 suite sources
  # shellcheck source=/dev/null # the machine's own
  suite=${GREETLINE_SYSTEMD_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
  [[ -n "$suite" ]] || fail "/etc/os-release names no VERSION_CODENAME"
  sources=$(findSources)
  echo "mmdebstrap: $suite, minbase + $CONTAINER_PACKAGES, sources from $sources"
  if ! mmdebstrap --variant=minbase --include="$CONTAINER_PACKAGES" \
    "$suite" "$dir" "$sources" >"$WORK_DIR/mmdebstrap.log" 2>&1; then
    tail -20 "$WORK_DIR/mmdebstrap.log" >&2
    fail "mmdebstrap failed (log above)"
  fi
}

# prepareRoot: the container's root in WORK_DIR/root. GREETLINE_SYSTEMD_BASE
# names a root to copy instead of making one (made there first if missing),
# so that repeated runs by hand skip mmdebstrap; CI always makes a new one.
prepareRoot() {
  containerRoot=$WORK_DIR/root
  local base=${GREETLINE_SYSTEMD_BASE:-}
  if [[ -z "$base" ]]; then
    makeRoot "$containerRoot"
    return
  fi
  if [[ ! -x "$base/usr/lib/systemd/systemd" ]]; then
    if [[ -e "$base" ]] && [[ -n "$(ls -A "$base")" ]]; then
      fail "GREETLINE_SYSTEMD_BASE=$base is neither empty nor a root with systemd"
    fi
    makeRoot "$base"
  fi
  echo "copying the root $base"
  mkdir "$containerRoot"
  cp -a "$base/." "$containerRoot/"
}

# inside COMMAND...: runs it in all of the container's namespaces, with a
# clean environment as a root shell there would have, and a deadline.
inside() {
  nsenter -t "$initPid" -a env -i PATH="$CONTAINER_PATH" LC_ALL=C.UTF-8 \
    timeout --kill-after=5 "$INSIDE_DEADLINE_S" "$@"
}

alive() {
  [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null
}

# waitGone PID SECONDS: whether the process ended within the deadline.
waitGone() {
  local tries
  for ((tries = 0; tries < $2 * 10; tries++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

# makeOwnCgroups NAME: a cgroup of that name below this process's own, in
# each hierarchy systemd uses (the unified one, and name=systemd where the
# host mounts it as well), in ownCgroups. systemd-nspawn with --keep-unit
# puts the container in "payload" below the cgroup it runs in, so that two
# containers started from one cgroup (two runs at once, on a host without
# systemd or in one login session) share /payload/system.slice/greetline.service:
# each one's systemd then removes and kills the other's unit cgroup (seen:
# "Failed to attach PID to compat systemd cgroup ...: No such file or
# directory", "Failed to kill control group ...: Input/output error", a
# stop timing out in final-sigterm, a client's service gone in mid-start).
makeOwnCgroups() {
  local mounts=() mount path
  if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
    mounts=(/sys/fs/cgroup)
  else
    for mount in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
      [[ $(stat -fc %T "$mount" 2>/dev/null) == cgroup* ]] && mounts+=("$mount")
    done
  fi
  [[ ${#mounts[@]} -gt 0 ]] || fail "no cgroup hierarchy of systemd's under /sys/fs/cgroup"
  for mount in "${mounts[@]}"; do
    if [[ $mount == */systemd ]]; then
      path=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
    else
      path=$(sed -n 's/^0:://p' /proc/self/cgroup)
    fi
    path=$mount${path%/}/$1
    mkdir "$path" || fail "cannot make the container's own cgroup $path"
    ownCgroups+=("$path")
  done
}

# removeOwnCgroups: what systemd-nspawn and the container's systemd left in
# them, deepest first, once the container is gone.
removeOwnCgroups() {
  local path
  for path in "${ownCgroups[@]}"; do
    [[ -d $path ]] || continue
    find "$path" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [[ ! -d $path ]] || echo "note: the container's cgroup $path is still there" >&2
  done
}

bootContainer() {
  local machine=greetline-scenarios-$$
  makeOwnCgroups "$machine"
  (
    for path in "${ownCgroups[@]}"; do
      echo "$BASHPID" >"$path/cgroup.procs"
    done
    exec setsid systemd-nspawn -D "$containerRoot" -M "$machine" --private-network \
      --register=no --keep-unit --console=passive -b </dev/null >"$WORK_DIR/nspawn.log" 2>&1
  ) &
  nspawnPid=$!
  # The container's init is the child of systemd-nspawn that runs systemd
  # in another PID namespace; the children nspawn forks on the way there
  # come and go.
  local tries child ns ownNs
  ownNs=$(readlink /proc/self/ns/pid)
  for ((tries = 0; tries < 300; tries++)); do
    [[ -z "$initPid" ]] || break
    alive "$nspawnPid" || fail "systemd-nspawn ended: $(cat "$WORK_DIR/nspawn.log")"
    for child in $(pgrep -P "$nspawnPid" -x systemd || true); do
      ns=$(readlink "/proc/$child/ns/pid" 2>/dev/null || true)
      if [[ -n "$ns" && "$ns" != "$ownNs" ]]; then
        initPid=$child
      fi
    done
    [[ -n "$initPid" ]] || sleep 0.1
  done
  [[ -n "$initPid" ]] || fail "no init in the container within 30 s: $(cat "$WORK_DIR/nspawn.log")"
  # systemctl needs the manager's socket, made a moment into the boot.
  local socket=no
  for ((tries = 0; tries < 300; tries++)); do
    alive "$nspawnPid" || fail "systemd-nspawn ended: $(cat "$WORK_DIR/nspawn.log")"
    if inside test -S /run/systemd/private; then
      socket=yes
      break
    fi
    sleep 0.1
  done
  [[ $socket == yes ]] || fail "systemd in the container made no /run/systemd/private within 30 s"
  local state
  state=$(inside timeout 90 systemctl is-system-running --wait 2>&1 || true)
  case "$state" in
  running) ;;
  degraded) echo "note: the container booted degraded: $(inside systemctl --failed --no-legend --plain | paste -sd' ')" ;;
  *) fail "the container did not finish booting within 90 s (state '$state')" ;;
  esac
  echo "booted: systemd-nspawn PID $nspawnPid, container init PID $initPid, $(inside systemctl --version | head -1)"
}

# trackHelper PID: a process started into the container, ended at cleanup.
trackHelper() {
  helperPids+=("$1")
}

# Power the container off; failing that, kill its init, then nspawn itself.
# SIGRTMIN+4 asks systemd to power off where systemctl cannot reach it.
powerOff() {
  alive "$nspawnPid" || return 0
  if [[ -z "$initPid" ]] || ! inside systemctl poweroff >/dev/null 2>&1; then
    alive "$initPid" && kill -s RTMIN+4 "$initPid" 2>/dev/null
  fi
  if ! waitGone "$nspawnPid" 30; then
    echo "note: the container did not power off within 30 s; killing its init $initPid" >&2
    alive "$initPid" && kill -KILL "$initPid" 2>/dev/null
    if ! waitGone "$nspawnPid" 10; then
      echo "note: systemd-nspawn $nspawnPid still running; killing it" >&2
      kill -KILL "$nspawnPid" 2>/dev/null || true
      waitGone "$nspawnPid" 10 || true
    fi
  fi
  wait "$nspawnPid" 2>/dev/null || true
}

# mountsUnder DIR: the mount points at or below DIR, as this host sees them.
mountsUnder() {
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 {print $5}' /proc/self/mountinfo
}

cleanUpContainer() {
  local status=$? pid
  for pid in "${helperPids[@]}"; do
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  powerOff
  removeOwnCgroups
  if [[ -n "$WORK_DIR" && -d "$WORK_DIR" ]]; then
    local mounts
    mounts=$(mountsUnder "$WORK_DIR")
    if [[ -n "$mounts" ]]; then
      # Deepest first, so that each one is unmounted before its parent.
      sort -r <<<"$mounts" | while read -r mount; do umount "$mount" 2>/dev/null || umount -l "$mount" || true; done
      mounts=$(mountsUnder "$WORK_DIR")
    fi
    if [[ -n "$mounts" ]]; then
      echo "FAIL: mounts left under $WORK_DIR, not deleting it: $mounts" >&2
      status=1
    else
      rm -rf --one-file-system "$WORK_DIR"
    fi
  fi
  exit "$status"
}
