#!/usr/bin/env bash
# The Debian package is reproducible: the current commit, cloned twice into
# directories of different names and depths, built and packaged one after the
# other (so at different times) with a different umask, time zone and locale,
# gives two bit-identical .deb files, as the README's package commands make
# them (service preset, cpack). No SOURCE_DATE_EPOCH is given: the package's
# own CPack configuration takes it from the last commit, and every time stamp
# in the package must be that one. When the two differ, diffoscope says where.
set -euo pipefail
cd "$(dirname "$0")/../.."

say() { echo "70-reproducible-package: $*"; }
fail() {
  echo "70-reproducible-package: FAIL: $*" >&2
  exit 1
}
skip() {
  [[ ${CI:-} == true ]] && fail "cannot run under CI: $*"
  say "skipped, $*"
  exit 0
}

scripts/deps.sh test reproducible || skip "the build tools are missing"
for tool in git cmake ninja cpack dpkg-deb dpkg-shlibdeps strip diffoscope; do
  command -v "$tool" >/dev/null || skip "$tool not installed (scripts/deps.sh test reproducible)"
done
git rev-parse --verify -q HEAD >/dev/null 2>&1 ||
  skip "no commit to build: not a git checkout, or one git refuses (owned by another user)"

commit=$(git rev-parse HEAD)
epoch=$(git log -1 --format=%ct "$commit")
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  say "note: the work tree has changes that are not committed; building commit ${commit:0:12}"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build DIR UMASK TZ LOCALE: the commit cloned into DIR, built and packaged
# as the README says, the package left in DIR/deb.
build() {
  local dir=$1
  mkdir -p "$dir"
  git clone -q --no-hardlinks "$PWD" "$dir/greetline"
  git -C "$dir/greetline" checkout -q --detach "$commit"
  (
    cd "$dir/greetline"
    umask "$2"
    # shellcheck disable=SC2030 # this build's own environment
    export TZ=$3 LC_ALL=$4
    unset SOURCE_DATE_EPOCH
    cmake --preset service >"$dir/configure.log"
    # Only what the package holds: the service and its compressed documents.
    cmake --build build/service >"$dir/build.log"
    cpack --config build/service/CPackConfig.cmake -B "$dir/deb" >"$dir/cpack.log"
  ) || { tail -n 30 "$dir"/*.log >&2; fail "building in $dir failed"; }
  local debs=("$dir"/deb/*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package in $dir/deb: ${debs[*]}"
  echo "${debs[0]}"
}

started=$SECONDS
first=$(build "$work/a" 022 UTC C)
say "first build: $((SECONDS - started)) s, $first"
# At least a second later, so every clock-derived stamp would differ.
sleep 2
started=$SECONDS
second=$(build "$work/second-build/in/a/deeper/directory" 002 NZST-12NZDT C.UTF-8)
say "second build: $((SECONDS - started)) s, $second"

if ! cmp -s "$first" "$second"; then
  echo "70-reproducible-package: the two packages of ${commit:0:12} differ; diffoscope:" >&2
  timeout 600 diffoscope --no-progress --text - "$first" "$second" >&2 || true
  fail "the package is not reproducible"
fi

# Both the same is not enough: the stamps must be the commit's, not a
# constant that happens to match. ar shows minutes, tar seconds.
utc() { LC_ALL=C TZ=UTC "$@"; }
arExpected=$(utc date -d "@$epoch" '+%b %-d %H:%M %Y')
tarExpected=$(utc date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
arStamps=$(utc ar tv "$first" | awk '{print $4, $5, $6, $7}' | sort -u)
tarStamps=$( (dpkg-deb --ctrl-tarfile "$first" && dpkg-deb --fsys-tarfile "$first") |
  utc tar -tv --full-time | awk '{print $4, substr($5, 1, 8)}' | sort -u)
[[ $arStamps == "$arExpected" && $tarStamps == "$tarExpected" ]] ||
  fail "the package's time stamps are not the last commit's ($tarExpected UTC," \
    "SOURCE_DATE_EPOCH=$epoch): archive members: $arStamps; files: $tarStamps"

say "bit-identical: $(sha256sum "$first" | cut -d' ' -f1) $(basename "$first")," \
  "every time stamp $tarExpected UTC (the last commit's)"
