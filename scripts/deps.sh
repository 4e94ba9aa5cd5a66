#!/usr/bin/env bash
# Installs the Debian packages that the named package lists need
# (scripts/deps/<name>.list), once, on a fresh machine: as root, or through
# sudo from a user's shell (`sudo scripts/deps.sh test`). Without root it only
# says what is missing and how to install it.
#
# A list has one package a line:  PACKAGE [required] [commands=CMD,CMD]
# `required` marks a package the build cannot do without: then it fails; the
# tools the other tests drive only make those tests skip with the reason.
# `commands=` names the commands the package gives, which the CI steps check
# for at their start (`needs` in .ci/lib/step.sh):
#   scripts/deps.sh --commands LIST...   prints "COMMAND PACKAGE LIST" lines
# Parallel CI jobs may call this at once: the install runs under a lock.
set -euo pipefail
cd "$(dirname "$0")/deps"

mode=install
if [[ ${1:-} == --commands ]]; then
  mode=commands
  shift
fi

wanted=()
required=()
declare -A seen=()
for list in "$@"; do
  [[ -f $list.list ]] || { echo "deps: no list scripts/deps/$list.list" >&2; exit 2; }
  while read -r name fields; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    for field in $fields; do
      case $field in
      required) required+=("$name") ;;
      commands=*)
        field=${field#commands=}
        if [[ $mode == commands ]]; then
          for command in ${field//,/ }; do
            echo "$command $name $list"
          done
        fi
        ;;
      *) echo "deps: $list.list: $name: unknown field $field" >&2; exit 2 ;;
      esac
    done
    [[ -n "${seen[$name]:-}" ]] && continue
    seen[$name]=1
    wanted+=("$name")
  done <"$list.list"
done
[[ $mode == commands ]] && exit 0
[[ ${#wanted[@]} -eq 0 ]] && exit 0

# A package whose triggers are still to run (left so by another install, or
# waiting on another package's) is unpacked and configured: only its
# triggers are outstanding, which the next dpkg run processes anyway.
installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  case $status in
  "install ok installed" | "install ok triggers-pending" | "install ok triggers-awaited") return 0 ;;
  *) return 1 ;;
  esac
}
missingOf() {
  local name
  missing=()
  for name in "$@"; do
    installed "$name" || missing+=("$name")
  done
}

missingOf "${wanted[@]}"
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  allMissing=("${missing[@]}")
  missingOf "${required[@]}"
  echo "deps: not root, so not installing: ${allMissing[*]}" >&2
  echo "deps: install them with: sudo scripts/deps.sh $*" >&2
  echo "deps:   (or, as root: apt-get install ${allMissing[*]})" >&2
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "deps: cannot build without ${missing[*]}" >&2
    exit 1
  fi
  echo "deps: the tests that need them will skip" >&2
  exit 0
fi

# One install at a time on this machine; whoever waited looks again, since the
# one before may have installed these too.
lock=/run/greetline-apt.lock
if command -v flock >/dev/null && [[ -d /run ]]; then
  exec {lockFd}>"$lock"
  flock "$lockFd"
  missingOf "${wanted[@]}"
  [[ ${#missing[@]} -eq 0 ]] && exit 0
fi

# Another apt or dpkg (unattended-upgrades, most often) may hold apt's locks
# for minutes: wait for them, up to a bound, rather than fail at once. apt's
# own DPkg::Lock::Timeout covers dpkg's locks but not the one of the package
# lists that `apt-get update` takes, so the wait is ours: a try that failed
# only on a lock has changed nothing and is made again.
readonly lockWait=${GREETLINE_APT_LOCK_WAIT:-900}
lockDeadline=$((SECONDS + lockWait))
saidWaiting=no
aptWaitingForLock() {
  local output status
  output=$(mktemp)
  while :; do
    status=0
    LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" >/dev/null 2>"$output" || status=$?
    if [[ $status -eq 0 ]] || ! grep -qE '^E: (Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock)' "$output"; then
      cat "$output" >&2
      rm -f "$output"
      return "$status"
    fi
    if ((SECONDS >= lockDeadline)); then
      cat "$output" >&2
      rm -f "$output"
      echo "deps: apt's lock still held after ${lockWait} s (GREETLINE_APT_LOCK_WAIT sets the bound)" >&2
      return "$status"
    fi
    if [[ $saidWaiting == no ]]; then
      saidWaiting=yes
      echo "deps: waiting up to ${lockWait} s for apt's lock: $(sed -n '/^E: /{s///p;q}' "$output")" >&2
    fi
    sleep 1
  done
}

echo "deps: installing ${missing[*]}"
aptWaitingForLock update -qq
aptWaitingForLock install -y -qq --no-install-recommends "${missing[@]}"
