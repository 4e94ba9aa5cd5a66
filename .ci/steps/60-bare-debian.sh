#!/usr/bin/env bash
# The README's Quick start on a bare Debian 12 and a bare Debian 13: for
# each, a fresh minimal root with only g++, CMake, Ninja and git (mmdebstrap
# --variant=minbase, from this machine's own apt sources with the suite
# changed), the current commit cloned into it, and the two commands of the
# Quick start table run in it exactly as the README writes them, in a chroot
# with /proc, /sys and /dev bound:
#   - the run command, in a private network namespace (no network, no port
#     shared with this machine): it must build and start the service, and a
#     client must get an exact greeting line; then it is ended by its PID;
#   - the test command, with the network (it installs what the tests need);
#   - then, in the root of this machine's own release (the one CI runs on),
#     the tools check: every package list a CI step names on its `needs`
#     line, installed exactly as scripts/deps.sh installs it, and every
#     command those lines declare looked up there. A tool a step calls that
#     no list installs on a fresh machine (a Recommends that
#     --no-install-recommends leaves out, say) fails here.
# The mounts live in a private mount namespace and are undone there; the root
# is deleted only once no mount and no process is left in it.
# Logs stay in build/bare-debian/SUITE/ (GREETLINE_BARE_KEEP_ROOT=1 keeps the
# root as well; GREETLINE_BARE_SUITES="trixie" tries one). With --suite
# SUITE, --quick-start makes only the Quick start and --tools only the tools
# check, in a root of its own (build/bare-debian/SUITE-tools/), so that CI
# runs the two side by side. Skips without root or mmdebstrap, except under
# CI=true.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
script=$(realpath "$0")
readonly script
cd "$(dirname "$script")/../.."

readonly project=/root/greetline
# Each wait has its deadline (seconds).
readonly bootstrapDeadline=1200
readonly runDeadline=1200
readonly testDeadline=3600
readonly toolsDeadline=1800

readonly STEP=60-bare-debian
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
# shellcheck source=../lib/needs.sh
source .ci/lib/needs.sh
skip() {
  [[ ${CI:-} == true ]] && fail "cannot run under CI: $*"
  say "skipped, $*"
  exit 0
}

# The commands of the README's Quick start table, in table order: the run
# command, then the test command.
quickStartCommands() {
  awk '
    /^## / { inSection = ($0 == "## Quick start"); next }
    inSection && /^\| / {
      n = split($0, cells, " \\| ")
      cell = cells[n]
      sub(/ \|$/, "", cell)
      if (cell ~ /^`[^`]+`$/) print substr(cell, 2, length(cell) - 2)
    }' README.md
}

# chrootShell ROOT COMMAND: COMMAND in a login-like shell in the clone, with
# nothing of this machine's environment but CI.
chrootShell() {
  local root=$1 command=$2
  chroot "$root" /usr/bin/env -i HOME=/root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${CI:+CI="$CI"} \
    bash -c "cd $project && $command"
}

# A client in the chroot: the bytes of one connection to the service.
chrootClient() {
  chroot "$1" /usr/bin/env -i timeout 5 bash -c \
    'exec 3</dev/tcp/127.0.0.1/10038 && cat <&3' 2>/dev/null
}

isGreeting() {
  cmp -s "$1" <(printf '200 smtp1:\n') || cmp -s "$1" <(printf '200 smtp2:\n')
}

# Runs in a private network namespace: brings up its loopback, starts the run
# command in a session of its own, waits for a client to get a line, then
# ends that session by its ID.
serve() {
  local root=$1 command=$2 logs=$3
  ip link set lo up
  local started=$SECONDS
  setsid bash "$script" --shell "$root" "$command" >"$logs/run.log" 2>&1 </dev/null &
  local pid=$!
  local served=no
  while ((SECONDS - started < runDeadline)); do
    if chrootClient "$root" >"$logs/client.out"; then
      served=yes
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  local status=0
  if [[ $served == yes ]]; then
    say "the run command served after $((SECONDS - started)) s"
    local i
    for ((i = 1; i <= 4; i++)); do
      isGreeting "$logs/client.out" ||
        { echo "client $i got: $(od -An -c "$logs/client.out")" >&2; status=1; break; }
      chrootClient "$root" >"$logs/client.out" || true
    done
  else
    echo "no greeting within $((SECONDS - started)) s; the run command's output:" >&2
    tail -n 40 "$logs/run.log" >&2
    status=1
  fi
  # The whole session: the shell, cmake if still building, the service.
  kill -TERM -- "-$pid" 2>/dev/null || true
  local waited
  for ((waited = 0; waited < 100; waited++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "the run command outlived SIGTERM by 10 s: killing it" >&2
    kill -KILL -- "-$pid" 2>/dev/null || true
    status=1
  fi
  local runStatus=0
  wait "$pid" || runStatus=$?
  # Ended by SIGTERM while serving: anything else is a failure of its own.
  if [[ $served == yes && $runStatus -ne 143 ]]; then
    echo "the run command ended with status $runStatus, not by SIGTERM" >&2
    status=1
  fi
  return "$status"
}

# checkTools ROOT LOGS: the tools check in the root (see the top).
checkTools() {
  local root=$1 logs=$2 lists commands
  mapfile -t lists < <(neededLists)
  mapfile -t commands < <(neededCommands)
  say "tools check: scripts/deps.sh ${lists[*]}"
  timeout --kill-after=30 "$toolsDeadline" \
    bash "$script" --shell "$root" "scripts/deps.sh ${lists[*]}" >"$logs/tools.log" 2>&1 </dev/null ||
    { tail -n 40 "$logs/tools.log" >&2; echo "scripts/deps.sh ${lists[*]} failed in the bare root" >&2; return 1; }
  local -A packageOf=()
  local command package list
  while read -r command package list; do
    packageOf[$command]="$package ($list.list)"
  done < <(scripts/deps.sh --commands "${lists[@]}")
  local missing=()
  for command in "${commands[@]}"; do
    # shellcheck disable=SC2016 # expanded by the shell in the root
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      sh -c 'command -v "$1"' sh "$command" >/dev/null || missing+=("$command")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    for command in "${missing[@]}"; do
      echo "tools check: $command, which a CI step calls, is not there once its lists are installed" \
        "(the lists say: ${packageOf[$command]:-no package})" >&2
    done
    return 1
  fi
  say "tools check: all ${#commands[@]} commands the CI steps declare are there"
}

# mountsUnder DIR: every mount point at or below DIR, in this mount namespace.
mountsUnder() {
  findmnt -rn -o TARGET | awk -v dir="$1" '$0 == dir || index($0, dir "/") == 1'
}

# Runs in a private mount namespace: binds /proc, /sys and /dev into the root,
# runs both commands, and undoes every mount before returning.
# The bind mounts made so far, undone in reverse order (globals, so the EXIT
# trap sees them wherever the script stops).
chrootRoot=""
mounted=()
undoMounts() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" || echo "could not unmount ${mounted[i]}" >&2
  done
  mounted=()
  if [[ -n $chrootRoot && -n $(mountsUnder "$chrootRoot") ]]; then
    echo "still mounted under $chrootRoot: $(mountsUnder "$chrootRoot" | tr '\n' ' ')" >&2
    return 1
  fi
}

inChroot() {
  local root=$1 runCommand=$2 testCommand=$3 logs=$4 quickStart=$5 tools=$6
  chrootRoot=$root
  trap undoMounts EXIT
  # The root bound onto itself first, so that / in the chroot is a mount
  # point, as on a real machine: the tests make their mounts private with
  # mount --make-rprivate /, which the kernel refuses on a plain directory.
  mount --bind "$root" "$root"
  mounted+=("$root")
  mount --make-rslave "$root"
  local dir
  for dir in proc sys dev; do
    mount --rbind "/$dir" "$root/$dir"
    mounted+=("$root/$dir")
    mount --make-rslave "$root/$dir"
  done

  local status=0 started
  if [[ $quickStart == yes ]]; then
    say "run command: $runCommand"
    started=$SECONDS
    unshare --net -- bash "$script" --serve "$root" "$runCommand" "$logs" || status=1
    say "run command: $((SECONDS - started)) s, $([[ $status -eq 0 ]] && echo passed || echo FAILED)"
  fi

  if [[ $status -eq 0 && $quickStart == yes ]]; then
    say "test command: $testCommand"
    started=$SECONDS
    local testStatus=0
    timeout --kill-after=30 "$testDeadline" \
      bash "$script" --shell "$root" "$testCommand" >"$logs/test.log" 2>&1 </dev/null || testStatus=$?
    say "test command: $((SECONDS - started)) s, status $testStatus"
    if [[ $testStatus -ne 0 ]]; then
      grep -E '^[0-9]+% tests passed|\*\*\*Failed|\(Failed\)|Not Run|\*\*\*Skipped' "$logs/test.log" >&2 || true
      tail -n 60 "$logs/test.log" >&2
      status=1
    else
      grep -E '^[0-9]+% tests passed|Total Test time' "$logs/test.log" || true
      # As root with every list installed nothing may skip: a skip here is a
      # tool this machine has that no list names, or a root that differs
      # from a real machine's.
      if grep -q '^The following tests did not run:' "$logs/test.log"; then
        sed -n '/^The following tests did not run:/,/^$/p' "$logs/test.log" >&2
        echo "tests skipped in the bare root (reasons: ctest --output-on-failure in $logs)" >&2
        status=1
      fi
    fi
  fi
  if [[ $status -eq 0 && $tools == yes ]]; then
    started=$SECONDS
    checkTools "$root" "$logs" || status=1
    say "tools check: $((SECONDS - started)) s, $([[ $status -eq 0 ]] && echo passed || echo FAILED)"
  fi
  trap - EXIT
  undoMounts || status=1
  return "$status"
}

case ${1:-} in
--shell)
  chrootShell "$2" "$3"
  exit
  ;;
--serve)
  serve "$2" "$3" "$4"
  exit
  ;;
--chroot)
  inChroot "$2" "$3" "$4" "$5" "$6" "$7"
  exit
  ;;
esac

# Without --suite: each suite in turn, every one run even when one fails.
if [[ ${1:-} != --suite ]]; then
  failed=()
  for suite in ${GREETLINE_BARE_SUITES:-bookworm trixie}; do
    bash "$script" --suite "$suite" || failed+=("$suite")
  done
  [[ ${#failed[@]} -eq 0 ]] || fail "the Quick start failed on: ${failed[*]}"
  exit 0
fi
suite=$2
mode=${3:-}
[[ -z $mode || $mode == --quick-start || $mode == --tools ]] ||
  fail "usage: $0 [--suite SUITE [--quick-start | --tools]]"
STEP_CONTEXT=$suite${mode:+ ${mode#--}}

[[ $(id -u) -eq 0 ]] || skip "needs root (mmdebstrap, chroot, bind mounts, namespaces)"
needs bare -- mmdebstrap unshare findmnt mount umount ip git
git rev-parse --verify -q HEAD >/dev/null 2>&1 ||
  skip "no commit to clone: not a git checkout, or one git refuses (owned by another user)"

mapfile -t commands < <(quickStartCommands)
[[ ${#commands[@]} -eq 2 ]] ||
  fail "expected two commands in the README's Quick start table, found ${#commands[@]}: ${commands[*]}"
runCommand=${commands[0]}
testCommand=${commands[1]}

# The machine's own apt sources, with the suite changed: the same archive,
# no host named here.
# shellcheck source=../lib/debian-roots.sh
source .ci/lib/debian-roots.sh
mapfile -t sources < <(suiteSources "$suite")
[[ ${#sources[@]} -gt 0 ]] || skip "no apt source of this machine to take $suite from"
# The tools check runs where CI runs: in the root of this machine's release.
quickStart=yes tools=no
# shellcheck source=/dev/null # the machine's own
[[ $suite == "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" ]] && tools=yes
case $mode in
--quick-start) tools=no ;;
--tools) quickStart=no tools=yes ;;
esac

work=$PWD/build/bare-debian/$suite${mode:+-${mode#--}}
root=$work/root
logs=$work/logs

# Deletes the root, but only with nothing mounted in it and no process inside.
removeRoot() {
  [[ -e $root ]] || return 0
  local left
  left=$(mountsUnder "$root")
  [[ -z $left ]] || fail "not deleting $root: still mounted there: $left"
  local proc
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/root" 2>/dev/null) == "$root"* ]] &&
      fail "not deleting $root: process ${proc#/proc/} runs inside it"
  done
  rm -rf --one-file-system "$root"
}

removeRoot
rm -rf "$logs"
mkdir -p "$logs"
commit=$(git rev-parse HEAD)
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  say "note: the work tree has changes that are not committed; testing commit ${commit:0:12}"
fi

say "bootstrapping Debian $suite (minbase, g++, cmake, ninja-build, git)"
started=$SECONDS
timeout --kill-after=30 "$bootstrapDeadline" \
  mmdebstrap --variant=minbase --include=g++,cmake,ninja-build,git "$suite" "$root" "${sources[@]}" \
  >"$logs/mmdebstrap.log" 2>&1 </dev/null ||
  { tail -n 30 "$logs/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
say "bootstrap: $((SECONDS - started)) s, $(du -sh "$root" | cut -f1)"

git clone -q --no-hardlinks "$PWD" "$root$project"
git -C "$root$project" checkout -q --detach "$commit"

status=0
unshare --mount --propagation private -- \
  bash "$script" --chroot "$root" "$runCommand" "$testCommand" "$logs" "$quickStart" "$tools" || status=$?

# The mounts were made in the private namespace, which is gone: none may be
# seen from here either.
if [[ ${GREETLINE_BARE_KEEP_ROOT:-0} == 1 ]]; then
  say "kept $root"
else
  removeRoot
fi
checked=""
if [[ $quickStart == yes ]]; then checked="the Quick start"; fi
if [[ $tools == yes ]]; then checked+="${checked:+ and }the tools check"; fi
((status == 0)) || fail "$checked failed on a bare Debian $suite (logs in $logs)"
say "$checked passed on a bare Debian $suite (total $SECONDS s)"
