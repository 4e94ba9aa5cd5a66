#!/usr/bin/env bash
# CI: the Debian package is reproducible. reprotest builds the source
# package of this commit twice with dpkg-buildpackage, the second time with
# every variation it can make here (environment, build path, kernel
# personality, ASLR, CPU count, time, user, file order, host and domain name,
# home, locale, PATH, time zone, umask), and the two sets of .deb files must
# be bit-identical; when they differ, diffoscope says where. The tests are
# left out of these builds (nocheck): they do not go into the package.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/debian-package.sh
source .ci/lib/debian-package.sh

say() { echo "70-reproducible-package: $*"; }
[[ $(id -u) -eq 0 ]] || packageFail "needs root (reprotest's user, file-order and host-name variations)"
scripts/deps.sh debian test

work=$DEBIAN_DIR/reprotest
cloneCommit "$work"
rm -rf "$work/store"
# The second build runs as this user, made for the run and deleted after.
builder=greetline-reprotest
cleanUp() {
  userdel "$builder" 2>/dev/null || true
  # reprotest's disorderfs mounts are its own, but never delete through one.
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "70-reproducible-package: mounts left under $work" >&2
    return 1
  fi
}
trap cleanUp EXIT
id "$builder" >/dev/null 2>&1 || useradd --system --no-create-home --home-dir /nonexistent "$builder"

started=$SECONDS
status=0
(cd "$work" && timeout --kill-after=30 1800 reprotest \
  --vary=user_group.available+="$builder:$builder" \
  --min-cpus=2 --store-dir="$work/store" \
  --build-command 'DEB_BUILD_OPTIONS="nocheck parallel=2" dpkg-buildpackage -b -us -uc -Pnocheck' \
  --diffoscope-arg=--text=- \
  greetline '*.deb' -- null) >"$work/reprotest.log" 2>&1 </dev/null || status=$?
say "reprotest: $((SECONDS - started)) s, status $status"
if [[ $status -ne 0 ]]; then
  grep -v '^\(Selecting\|Preparing\|Unpacking\|Setting up\)' "$work/reprotest.log" | tail -n 80 >&2
  packageFail "the package is not reproducible, or reprotest could not build it (log $work/reprotest.log)"
fi
grep -E 'Reproduction successful|reproducible' "$work/reprotest.log" | tail -3
(cd "$work/store/control" && sha256sum ./*.deb)
