# shellcheck shell=bash
# Sourced by the CI steps: the source package of the current commit, and the
# binary packages sbuild makes from it in a clean root of each suite, shared
# by the later steps (build/debian/SUITE/). A step run alone builds what it
# needs; one run after 50-debian-package.sh finds the packages of the same
# commit there and reuses them.
# shellcheck source=debian-roots.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-roots.sh"
# shellcheck source=subids.sh
source "$(dirname "${BASH_SOURCE[0]}")/subids.sh"

readonly DEBIAN_DIR=$PWD/build/debian
# shellcheck disable=SC2054 # one option, its value a list
readonly LINTIAN_OPTIONS=(--pedantic --display-info --show-overrides --fail-on=error,warning)

packageSay() { echo "debian-package: $*"; }
packageFail() {
  echo "debian-package: FAIL: $*" >&2
  exit 1
}

packageCommit() {
  git rev-parse HEAD
}

# cloneCommit DIR: the commit, as git has it (no build output, no local
# changes), in DIR/greetline.
cloneCommit() {
  rm -rf "$1"
  mkdir -p "$1"
  git clone -q --no-hardlinks "$PWD" "$1/greetline"
  git -C "$1/greetline" checkout -q --detach "$(packageCommit)"
  rm -rf "$1/greetline/.git"
}

# sourcePackage: build/debian/source/greetline_VERSION.dsc of the commit.
sourcePackage() {
  local dir=$DEBIAN_DIR/source
  if [[ $(cat "$dir/commit" 2>/dev/null) == "$(packageCommit)" ]]; then
    echo "$dir"/greetline_*.dsc
    return
  fi
  cloneCommit "$dir"
  (cd "$dir" && dpkg-source --build greetline >dpkg-source.log 2>&1) ||
    { cat "$dir/dpkg-source.log" >&2; packageFail "dpkg-source --build failed"; }
  packageCommit >"$dir/commit"
  echo "$dir"/greetline_*.dsc
}

# sbuildSuite SUITE: the binary packages of the commit built by sbuild in
# the suite's clean buildd root (unshare mode, no network during the
# build), with the suite's own lintian run inside that root on the source
# and binary packages; a lintian error or warning fails the build. The
# .changes names the changelog's distribution, as an upload's would: the
# root, not the name, says which release it is built on.
sbuildSuite() {
  local suite=$1 dir=$DEBIAN_DIR/$1
  if [[ $(cat "$dir/commit" 2>/dev/null) == "$(packageCommit)" ]]; then
    packageSay "reusing the $suite packages of $(packageCommit | cut -c1-12)"
    return
  fi
  local dsc tarball
  dsc=$(sourcePackage)
  tarball=$(buildRoot "$suite")
  rm -rf "$dir"
  mkdir -p "$dir"
  local options=() option
  for option in "${LINTIAN_OPTIONS[@]}"; do
    options+=("--lintian-opt=$option")
  done
  grantSubids
  local status=0 started=$SECONDS
  packageSay "sbuild $suite: ${dsc##*/}"
  SBUILD_CONFIG=$PWD/.ci/lib/sbuild.conf timeout --kill-after=30 1800 \
    sbuild --chroot-mode=unshare --chroot="$tarball" --dist="$(dpkg-parsechangelog -S Distribution)" \
    --build-dir="$dir" --jobs=2 --no-apt-upgrade --no-apt-distupgrade \
    --run-lintian "${options[@]}" --no-run-piuparts --no-run-autopkgtest \
    --nolog "$dsc" >"$dir/sbuild.log" 2>&1 </dev/null || status=$?
  revokeSubids
  if [[ $status -ne 0 ]]; then
    grep -E '^(E|W): ' "$dir/sbuild.log" >&2 || true
    tail -n 40 "$dir/sbuild.log" >&2
    packageFail "sbuild $suite failed (status $status, log $dir/sbuild.log)"
  fi
  packageSay "sbuild $suite: $((SECONDS - started)) s"
  packageCommit >"$dir/commit"
}

# suiteDeb SUITE: the suite's greetline .deb.
suiteDeb() {
  local debs=("$DEBIAN_DIR/$1"/greetline_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || packageFail "no single greetline .deb in $DEBIAN_DIR/$1: ${debs[*]}"
  echo "${debs[0]}"
}

# previousPackage: the release before this one, for upgrade tests: this
# commit's tree with the newest changelog entry taken off, so that it
# carries the previous version, built without tests on this machine, in a
# local apt repository (build/debian/previous/Packages). Echoes its version.
previousPackage() {
  local dir=$DEBIAN_DIR/previous
  if [[ $(cat "$dir/commit" 2>/dev/null) != "$(packageCommit)" ]]; then
    cloneCommit "$dir/tree"
    local changelog=$dir/tree/greetline/debian/changelog
    # Everything from the second entry's heading on.
    awk 'started || (/^greetline \(/ && ++entries == 2) { started = 1; print }' "$changelog" >"$changelog.previous"
    [[ -s $changelog.previous ]] || packageFail "debian/changelog has no previous entry"
    mv "$changelog.previous" "$changelog"
    (cd "$dir/tree/greetline" &&
      DEB_BUILD_OPTIONS="nocheck parallel=2" dpkg-buildpackage -b -us -uc -Pnocheck) \
      >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log" >&2; packageFail "building the previous version failed"; }
    (cd "$dir/tree" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null) ||
      packageFail "dpkg-scanpackages failed"
    rm -rf "$dir/repo"
    mkdir -p "$dir/repo"
    mv "$dir/tree"/*.deb "$dir/tree/Packages" "$dir/repo/"
    rm -rf "$dir/tree"
    packageCommit >"$dir/commit"
  fi
  dpkg-deb -f "$dir"/repo/greetline_*.deb Version
}
