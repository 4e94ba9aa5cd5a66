#!/usr/bin/env bash
# Builds the release configuration and runs every unit and system test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test recipes packaging
cmake --workflow --preset test
