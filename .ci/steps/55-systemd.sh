#!/usr/bin/env bash
# CI: the Debian package under a real systemd. A fresh minimal Debian root
# (mmdebstrap, from this machine's apt sources) is booted with
# systemd-nspawn, and packaging/tests/systemd-scenarios.sh installs the
# package there and checks each scenario as a user would: install, the
# quit-type signals, an accept failure, port conflicts of 15 s and 60 s,
# stop/start/restart and kills, upgrade, remove and purge. Without root or
# the tools it skips with the reason; under CI=true that is a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/deps.sh packaging systemd
cmake --preset release
cmake --build --preset release -j2
rm -rf build/systemd-package
cpack --config build/release/CPackConfig.cmake -B build/systemd-package >/dev/null
debs=(build/systemd-package/greetline_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || { echo "FAIL: cpack made ${debs[*]}" >&2; exit 1; }
start=$SECONDS
status=0
# About 5 minutes here (2 of them mmdebstrap); the deadline leaves room for a
# slow mirror, and on it the script still powers the container off.
timeout --kill-after=60 1200 packaging/tests/systemd-scenarios.sh "${debs[0]}" || status=$?
echo "systemd scenarios: $((SECONDS - start)) s"
# 77: skipped, with the reason above (never under CI=true).
[[ $status -eq 0 || $status -eq 77 ]] || exit "$status"
