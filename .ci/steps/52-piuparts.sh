#!/usr/bin/env bash
# CI: piuparts on the package sbuild made for Debian 12 and for Debian 13, in
# the suite's clean buildd root: install, remove and purge, with no file
# left behind and none changed that belongs to another package; then the
# upgrade from the previous release (this tree with its newest changelog
# entry taken off, served from a local apt repository) to this one, and
# remove and purge again.
# Usage: 52-piuparts.sh [SUITE...] (default: Debian 12 and 13).
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/debian-package.sh
source .ci/lib/debian-package.sh
readonly STEP=52-piuparts
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh

[[ $(id -u) -eq 0 ]] || packageFail "needs root (piuparts chroots)"
needs debian -- piuparts sbuild mmdebstrap newuidmap dpkg-source dpkg-parsechangelog dpkg-buildpackage dpkg-scanpackages dh cmake ninja g++ git
# The suites named on the command line (one job each in .ci/jobs), or all.
read -ra suites <<<"${*:-${ROOTS_SUITES[*]}}"

previous=$(previousPackage)
current=$(dpkg-parsechangelog -S Version)
dpkg --compare-versions "$previous" lt "$current" ||
  packageFail "the previous release $previous is not older than $current"

for suite in "${suites[@]}"; do
  started=$SECONDS
  sbuildSuite "$suite"
  deb=$(suiteDeb "$suite")
  tarball=$(buildRoot "$suite")
  # piuparts unpacks its base with tar -z.
  [[ $tarball.gz -nt $tarball ]] || gzip -1 -c "$tarball" >"$tarball.gz"
  mapfile -t sources < <(suiteSources "$suite")
  read -r _ mirror _ components <<<"${sources[0]}"
  extraRepos=()
  for line in "${sources[@]:1}"; do
    extraRepos+=("--extra-repo=$line")
  done
  # Each run gets a copy of the previous release's repository to bind into
  # its chroot: piuparts ends every process that has a file open under its
  # chroot, and through a shared bind mount it would see, and kill, the apt
  # of the other suite's run beside it.
  repo=$DEBIAN_DIR/$suite/previous-repo
  rm -rf "$repo"
  cp -a "$DEBIAN_DIR/previous/repo" "$repo"
  log=$DEBIAN_DIR/$suite/piuparts.log
  packageSay "piuparts $suite: ${deb##*/}, upgrade from $previous"
  status=0
  # Debian 13's debconf leaves its scratch directory behind after any
  # install through apt; later piuparts releases ignore it, Debian 12's
  # does not know it.
  timeout --kill-after=30 1200 piuparts --basetgz="$tarball.gz" --distribution="$suite" \
    --mirror="$mirror $components" "${extraRepos[@]}" \
    --extra-repo="deb [trusted=yes] file://$repo ./" --bindmount="$repo" \
    --ignore=/var/cache/debconf/tmp.ci/ \
    --log-file="$log" "$deb" >/dev/null 2>&1 </dev/null || status=$?
  sed -n 's/^[0-9ms.]* [A-Z]*: \(PASS: .*\|FAIL: .*\|ERROR: .*\)$/  \1/p' "$log" | head -20
  [[ $status -eq 0 ]] || { tail -n 40 "$log" >&2; packageFail "piuparts $suite failed (log $log)"; }
  # An upgrade test that piuparts could not make would pass silently.
  grep -q "$previous" "$log" || packageFail "piuparts $suite did not install the previous release $previous"
  packageSay "piuparts $suite: $((SECONDS - started)) s"
done
