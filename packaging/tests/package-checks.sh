#!/usr/bin/env bash
# Checks the Debian package, the systemd unit and the manual page, by name:
#   package-checks.sh CHECK DEB_DIR GREETLINE_BINARY [TOOL TOOL_ARG]
# "build" makes DEB_DIR/greetline_<version>_<arch>.deb (TOOL: cpack, TOOL_ARG:
# CPackConfig.cmake); "install" runs `cmake --install` (TOOL: cmake, TOOL_ARG:
# the build directory). The others use the package, or the build's binary
# where they need no package.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
packaging=$(cd "$here/.." && pwd)
# shellcheck source=../../tests/recipes/service.sh
source "$here/../../tests/recipes/service.sh"

readonly UNIT_PATH=usr/lib/systemd/system/greetline.service

findDeb() {
  local debs=("$debDir"/greetline_*.deb)
  [[ -e "${debs[0]}" ]] || skip "no package in $debDir: the package.build test did not make one"
  [[ ${#debs[@]} -eq 1 ]] || fail "more than one package in $debDir: ${debs[*]}"
  deb=${debs[0]}
}

# Unpacks the package into a scratch root, as dpkg would install it.
extractDeb() {
  findDeb
  [[ -n "$WORK_DIR" ]] || makeWorkDir
  root=$WORK_DIR/root
  dpkg-deb -x "$deb" "$root"
}

# The check again, in a private network namespace.
enterCheckNetns() {
  enterNetns "$check" "$debDir" "$greetline" "$tool" "$toolArg"
}

# shellcheck source=deb-checks.sh
source "$here/deb-checks.sh"
# shellcheck source=maintainer-checks.sh
source "$here/maintainer-checks.sh"
# shellcheck source=unit-checks.sh
source "$here/unit-checks.sh"

declare -A checks=(
  [build]=checkBuild
  [install]=checkInstall
  [contents]=checkContents
  [installed_serves]=checkInstalledServes
  [maintainer_scripts]=checkMaintainerScripts
  [lintian]=checkLintian
  [unit]=checkUnit
  [unit_sandbox]=checkUnitSandbox
  [manpage]=checkManpage
)

if [[ $# -lt 3 || -z "${checks[${1:-}]:-}" ]]; then
  echo "usage: $0 {$(echo "${!checks[@]}" | tr ' ' '|')} DEB_DIR GREETLINE_BINARY [TOOL TOOL_ARG]" >&2
  exit 2
fi
check=$1
debDir=$2
greetline=$3
tool=${4:-}
toolArg=${5:-}
deb=""
root=""
tracerPid=""
tracedPid=""
"${checks[$check]}"
echo "PASS: package check $check"
