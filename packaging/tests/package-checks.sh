#!/usr/bin/env bash
# Checks of what `cmake --install` lays out, the systemd unit and the manual
# page, by name:
#   package-checks.sh CHECK GREETLINE_BINARY CMAKE BUILD_DIR
# The Debian package itself is built and checked by Debian's own tools in CI
# (.ci/steps: sbuild, lintian, piuparts, autopkgtest, reprotest).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC2034 # read by the sourced checks
packaging=$(cd "$here/.." && pwd)
# shellcheck source=../../tests/recipes/service.sh
source "$here/../../tests/recipes/service.sh"

# The check again, in a private network namespace.
enterCheckNetns() {
  enterNetns "$check" "$greetline" "$cmake" "$buildDir"
}

# shellcheck source=install-checks.sh
source "$here/install-checks.sh"
# shellcheck source=unit-checks.sh
source "$here/unit-checks.sh"

declare -A checks=(
  [install]=checkInstall
  [unit]=checkUnit
  [unit_sandbox]=checkUnitSandbox
  [unit_restart]=checkUnitRestart
  [manpage]=checkManpage
)

if [[ $# -ne 4 || -z "${checks[${1:-}]:-}" ]]; then
  echo "usage: $0 {$(echo "${!checks[@]}" | tr ' ' '|')} GREETLINE_BINARY CMAKE BUILD_DIR" >&2
  exit 2
fi
check=$1
greetline=$2
cmake=$3
buildDir=$4
prefix=""
tracerPid=""
tracedPid=""
"${checks[$check]}"
echo "PASS: package check $check"
