#!/usr/bin/env bash
# Installs the Debian packages that the named package lists need
# (scripts/deps/<name>.list), once, on a fresh machine: as root, or through
# sudo from a user's shell (`sudo scripts/deps.sh test`). Without root it only
# says what is missing and how to install it. A package marked `required` in
# its list is one the build cannot do without: then it fails; the tools the
# other tests drive only make those tests skip with the reason.
set -euo pipefail
cd "$(dirname "$0")/deps"

wanted=()
required=()
declare -A seen=()
for list in "$@"; do
  while read -r name mark _; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    [[ "$mark" == required ]] && required+=("$name")
    [[ -n "${seen[$name]:-}" ]] && continue
    seen[$name]=1
    wanted+=("$name")
  done <"$list.list"
done
[[ ${#wanted[@]} -eq 0 ]] && exit 0

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for name in "${wanted[@]}"; do
  installed "$name" || missing+=("$name")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  missingRequired=()
  for name in "${required[@]}"; do
    installed "$name" || missingRequired+=("$name")
  done
  echo "deps: not root, so not installing: ${missing[*]}" >&2
  echo "deps: install them with: sudo scripts/deps.sh $*" >&2
  echo "deps:   (or, as root: apt-get install ${missing[*]})" >&2
  if [[ ${#missingRequired[@]} -gt 0 ]]; then
    echo "deps: cannot build without ${missingRequired[*]}" >&2
    exit 1
  fi
  echo "deps: the tests that need them will skip" >&2
  exit 0
fi
echo "deps: installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
