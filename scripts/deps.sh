#!/usr/bin/env bash
# Installs the Debian packages that the named package lists need
# (scripts/deps/<name>.list), once, on a fresh machine. Without root it only
# says what is missing: tests that need those tools skip with a reason.
set -euo pipefail
cd "$(dirname "$0")/deps"

wanted=()
for list in "$@"; do
  while read -r name _; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    wanted+=("$name")
  done <"$list.list"
done
[[ ${#wanted[@]} -eq 0 ]] && exit 0

missing=()
for name in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' || missing+=("$name")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "deps: not root, not installing: ${missing[*]} (tests that need them will skip)" >&2
  exit 0
fi
echo "deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
