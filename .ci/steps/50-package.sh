#!/usr/bin/env bash
# CI: builds the Debian package and checks it, the systemd unit and the
# manual page: lintian, systemd-analyze verify and security, mandoc -Tlint,
# the maintainer scripts, and the installed binary serving a real client.
# Every check must run here: a missing tool fails instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/deps.sh packaging
cmake --preset release
cmake --build --preset release -j2
GREETLINE_NO_SKIP=1 ctest --preset release -L package --verbose
# The health-check recipes ran with the main tests; here none may skip.
GREETLINE_NO_SKIP=1 ctest --preset release -L recipes
