#!/usr/bin/env bash
# CI: the Debian package under a real systemd, on Debian 12 and on Debian 13.
# The suite's package as sbuild made it is installed in the suite's shared
# root with systemd (a copy of it, booted with systemd-nspawn; Debian 13 with
# the unified cgroup hierarchy a real Debian 13 machine has), and
# packaging/tests/systemd-scenarios.sh checks each scenario as a user would:
# install, the quit-type signals, an accept failure, a start with the port
# held, a unit ordered after the service, port conflicts of 15 s and 60 s,
# stop/start/restart and kills, upgrade, remove and purge. Without root or
# the tools it skips with the reason; under CI=true that is a failure.
# Usage: 55-systemd.sh [--root] [SUITE...] (default: Debian 12 and 13);
# --root only makes the suite's root with systemd, which CI does beside the
# suite's sbuild, before the scenarios need it.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/debian-package.sh
source .ci/lib/debian-package.sh
readonly STEP=55-systemd
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh

[[ $(id -u) -eq 0 ]] || packageFail "needs root (mmdebstrap, systemd-nspawn)"
needs debian systemd -- systemd-nspawn nsenter mmdebstrap sbuild newuidmap dpkg-source dpkg-parsechangelog git
rootOnly=no
if [[ ${1:-} == --root ]]; then
  rootOnly=yes
  shift
fi
# The suites named on the command line (one job each in .ci/jobs), or all.
read -ra suites <<<"${*:-${ROOTS_SUITES[*]}}"

if [[ $rootOnly == yes ]]; then
  for suite in "${suites[@]}"; do
    say "$suite: $(systemdRoot "$suite")"
  done
  exit 0
fi

for suite in "${suites[@]}"; do
  sbuildSuite "$suite"
  deb=$(suiteDeb "$suite")
  base=$(systemdRoot "$suite")
  unified=()
  [[ $suite == bookworm ]] || unified=(SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1)
  start=$SECONDS
  status=0
  # About 4 minutes; the deadline leaves room for a loaded machine, and on
  # it the script still powers the container off.
  env GREETLINE_SYSTEMD_BASE="$base" "${unified[@]}" \
    timeout --kill-after=60 1200 packaging/tests/systemd-scenarios.sh "$deb" || status=$?
  echo "systemd scenarios on $suite: $((SECONDS - start)) s"
  # 77: skipped, with the reason above (never under CI=true).
  [[ $status -eq 0 || $status -eq 77 ]] || exit "$status"
done
