#!/usr/bin/env bash
# The package under a real systemd: a fresh minimal Debian root booted with
# systemd-nspawn, the .deb installed in it, and a table of scenarios checked
# the way a user would (systemctl, journalctl, ss, a client):
#   systemd-scenarios.sh DEB [ROW...]
# Rows: install quit accept held-start after conflict15 conflict60 lifecycle
# stop-starting upgrade (all by default; install always runs first, the others need the
# package). Needs
# root, systemd-nspawn and mmdebstrap; skips (77) without them, and fails
# instead when CI=true or GREETLINE_NO_SKIP=1. GREETLINE_SYSTEMD_BASE=DIR
# keeps the mmdebstrap root there for later runs (and takes it from there
# when it is one); GREETLINE_SYSTEMD_SUITE names the Debian release to make.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
WORK_DIR=""

skip() {
  if [[ "${CI:-}" == true || "${GREETLINE_NO_SKIP:-}" == 1 ]]; then
    echo "FAIL: cannot run: $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  if [[ -n "$WORK_DIR" && -d "$WORK_DIR" ]]; then
    echo "FAIL: $*" >>"$WORK_DIR/row.notes"
  fi
  exit 1
}

needTool() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 not installed (Debian package $2; scripts/deps.sh systemd installs it)"
}

# shellcheck source=container.sh
source "$here/container.sh"
# shellcheck source=systemd-checks.sh
source "$here/systemd-checks.sh"
# shellcheck source=systemd-rows.sh
source "$here/systemd-rows.sh"

declare -A rowFunctions=(
  [install]=rowInstall
  [quit]=rowQuitSignals
  [accept]=rowAcceptFailure
  [conflict15]=rowConflict15
  [conflict60]=rowConflict60
  [held-start]=rowHeldStart
  [after]=rowAfterStart
  [lifecycle]=rowLifecycle
  [stop-starting]=rowStopWhileStarting
  [upgrade]=rowUpgrade
)
readonly ALL_ROWS=(install quit accept held-start after conflict15 conflict60 lifecycle stop-starting upgrade)

# makeUpgradeDeb: the same package as a higher version whose binary differs
# by a trailing comment, so that the running one can be told apart.
makeUpgradeDeb() {
  local tree=$WORK_DIR/upgrade version
  dpkg-deb -R "$deb" "$tree"
  version=$(dpkg-deb -f "$deb" Version)+upgrade1
  sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
  printf '\n# greetline %s\n' "$version" >>"$tree/usr/sbin/greetline"
  if [[ -f "$tree/DEBIAN/md5sums" ]]; then
    (cd "$tree" && find usr -type f -exec md5sum {} + | sort -k2) >"$tree/DEBIAN/md5sums"
  fi
  upgradeDeb=$WORK_DIR/greetline_${version}_$(dpkg-deb -f "$deb" Architecture).deb
  dpkg-deb --root-owner-group -b "$tree" "$upgradeDeb" >/dev/null
  upgradeSha=$(sha256sum "$tree/usr/sbin/greetline" | awk '{print $1}')
  dpkg --compare-versions "$version" gt "$(dpkg-deb -f "$deb" Version)" || fail "$version is not higher"
}

# runRow NAME: the row in a subshell, so that a failure ends it alone; the
# table gets its result, its time and what it saw.
runRow() {
  local name=$1 start=$EPOCHREALTIME status=0
  : >"$WORK_DIR/row.notes"
  echo "== $name"
  (
    trap 'for pid in "${helperPids[@]}"; do alive "$pid" && kill -KILL "$pid"; done' EXIT
    set -e
    [[ "$name" == install ]] || baseline
    "${rowFunctions[$name]}"
  ) || status=$?
  local result=PASS
  [[ $status -eq 0 ]] || result=FAIL
  table+=("$(printf '| %s | %s | %s | %s |' "$name" "$result" "$(seconds "$(msSince "$start")")" \
    "$(paste -sd';' "$WORK_DIR/row.notes" | sed 's/;/; /g')")")
  [[ $status -eq 0 ]] || failed+=("$name")
}

if [[ $# -lt 1 ]]; then
  echo "usage: $0 DEB [$(echo "${ALL_ROWS[@]}" | tr ' ' '|')]..." >&2
  exit 2
fi
deb=$(realpath "$1")
shift
wanted=("$@")
[[ ${#wanted[@]} -gt 0 ]] || wanted=("${ALL_ROWS[@]}")
rows=(install)
for row in "${wanted[@]}"; do
  [[ -n "${rowFunctions[$row]:-}" ]] || { echo "unknown row $row" >&2; exit 2; }
  [[ "$row" == install ]] || rows+=("$row")
done
[[ -f "$deb" ]] || fail "no package $deb"

[[ $(id -u) -eq 0 ]] || skip "needs root to make a root with mmdebstrap and boot it with systemd-nspawn"
needTool mmdebstrap mmdebstrap
needTool systemd-nspawn systemd-container
needTool nsenter util-linux
needTool setsid util-linux
needTool pgrep procps
needTool dpkg-deb dpkg

began=$EPOCHREALTIME
WORK_DIR=$(mktemp -d "${TMPDIR:-/tmp}/greetline-systemd.XXXXXX")
trap cleanUpContainer EXIT
trap 'exit 143' TERM INT HUP

upgradeDeb="" upgradeSha=""
makeUpgradeDeb
prepareRoot
mkdir -p "$containerRoot/root/debs"
cp "$deb" "$upgradeDeb" "$containerRoot/root/debs/"
echo "root ready after $(seconds "$(msSince "$began")")"
bootContainer

table=() failed=()
for row in "${rows[@]}"; do
  runRow "$row"
done

echo
echo "| row | result | time | seen |"
echo "|---|---|---|---|"
printf '%s\n' "${table[@]}"
echo "total $(seconds "$(msSince "$began")") (package ${deb##*/})"
[[ ${#failed[@]} -eq 0 ]] || fail "rows failed: ${failed[*]}"
echo "PASS: systemd scenarios"
