#!/usr/bin/env bash
# The static release tarball as its notes install it, under a real systemd:
# unpacked under `umask 077` into /usr/local of a copy of a Debian root with
# systemd, booted with systemd-nspawn (container.sh). Then
# `systemctl enable --now greetline` starts it, its start check run as the
# unit's dynamic user; the service runs as a user that is not root and a
# client gets a greeting line; the notes' upgrade (to the same tarball here)
# while it runs leaves it running on a new process; `systemctl disable --now
# greetline` and the tarball's uninstall leave /usr/local as it was.
# Usage: packaging/tests/tarball-systemd.sh TARBALL SYSTEMD-ROOT (as root;
# status 77 when it cannot run).
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "skipped: $*"
  exit 77
}
[[ $# -eq 2 ]] || { echo "usage: $0 TARBALL SYSTEMD-ROOT" >&2; exit 2; }
tarball=$(realpath "$1")
base=$(realpath "$2")
[[ $(id -u) -eq 0 ]] || skip "needs root to boot a root with systemd-nspawn"
for tool in systemd-nspawn nsenter setsid pgrep; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
[[ -x $base/usr/lib/systemd/systemd ]] || skip "$base is no root with systemd"
# shellcheck source=container.sh
source "$here/container.sh"

WORK_DIR=$(mktemp -d "${TMPDIR:-/tmp}/greetline-tarball-systemd.XXXXXX")
trap cleanUpContainer EXIT
trap 'exit 143' TERM INT HUP

treeOf() { (cd "$1" && find . -mindepth 1 -printf '%M %u:%g %P\n' | LC_ALL=C sort -k3); }

GREETLINE_SYSTEMD_BASE=$base prepareRoot >/dev/null
usrLocal=$containerRoot/usr/local
before=$(treeOf "$usrLocal")
(umask 077 && tar -xzf "$tarball" -C "$usrLocal" --no-overwrite-dir)
bootContainer

status() {
  inside systemctl status --no-pager -l greetline.service 2>&1 | tail -n 15 || true
}
inside systemctl daemon-reload
output=$(inside systemctl enable --now greetline 2>&1) ||
  fail "systemctl enable --now greetline: $output"$'\n'"$(status)"
state=$(inside systemctl show -p ActiveState -p SubState --value greetline.service | paste -sd /)
[[ $state == active/running ]] || fail "after enable --now the unit is $state"$'\n'"$(status)"
mainPid=$(inside systemctl show -p MainPID --value greetline.service)
uid=$(inside sed -n 's/^Uid:\t\([0-9]*\).*/\1/p' "/proc/$mainPid/status")
[[ -n $uid && $uid != 0 ]] || fail "the service (PID $mainPid) runs as uid '$uid'"
# shellcheck disable=SC2016 # expanded by the shell inside
line=$(inside timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/10038 && cat <&3') ||
  fail "no greeting from the service"
[[ $line == "200 smtp1:" || $line == "200 smtp2:" ]] || fail "the greeting: $(printf %q "$line")"

# The notes' upgrade, while the unit runs.
output=$(inside /usr/local/libexec/greetline/uninstall --for-upgrade 2>&1) ||
  fail "uninstall --for-upgrade: $output"
(umask 077 && tar -xzf "$tarball" -C "$usrLocal" --no-overwrite-dir)
inside systemctl daemon-reload
inside systemctl try-restart greetline || fail "systemctl try-restart greetline after the upgrade"$'\n'"$(status)"
state=$(inside systemctl show -p ActiveState -p SubState --value greetline.service | paste -sd /)
upgradedPid=$(inside systemctl show -p MainPID --value greetline.service)
[[ $state == active/running && $upgradedPid != "$mainPid" ]] ||
  fail "after the upgrade the unit is $state with PID $upgradedPid (before: $mainPid)"$'\n'"$(status)"
# shellcheck disable=SC2016 # expanded by the shell inside
line=$(inside timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/10038 && cat <&3') ||
  fail "no greeting from the service after the upgrade"
[[ $line == "200 smtp1:" || $line == "200 smtp2:" ]] || fail "the greeting after the upgrade: $(printf %q "$line")"
inside systemctl disable --now greetline >/dev/null 2>&1 || fail "systemctl disable --now greetline"$'\n'"$(status)"
output=$(inside /usr/local/libexec/greetline/uninstall 2>&1) ||
  fail "/usr/local/libexec/greetline/uninstall: $output"
after=$(treeOf "$usrLocal")
[[ $after == "$before" ]] ||
  fail "after the uninstall /usr/local is not as it was: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | paste -sd ' ')"
echo "ok: unpacked under umask 077, enable --now started it (uid $uid), the line $(printf %q "$line"); upgraded while running: $state on a new PID; disable --now and the uninstall left /usr/local as it was ($output)"
