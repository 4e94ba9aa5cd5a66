#!/usr/bin/env bash
# CI: the Debian package is reproducible. reprotest builds the source
# package of this commit twice with dpkg-buildpackage, the second time with
# every variation it can make here (environment, build path, kernel
# personality, ASLR, CPU count, time, file order, host and domain name, home,
# locale, PATH, time zone, umask), and the two sets of .deb files must be
# bit-identical; when they differ, diffoscope says where. The build user is
# not varied: reprotest 0.7.23 does that through sudo, whose host option it
# then misuses for the host-name variation. The tests are left out of these
# builds (nocheck): they do not go into the package.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly STEP=70-reproducible-package
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
# shellcheck source=../lib/debian-package.sh
source .ci/lib/debian-package.sh

[[ $(id -u) -eq 0 ]] || packageFail "needs root (reprotest's file-order and host-name variations)"
needs debian test -- reprotest disorderfs faketime diffoscope setarch unshare findmnt dpkg-buildpackage dh cmake ninja g++ git

work=$DEBIAN_DIR/reprotest
cloneCommit "$work"
rm -rf "$work/store"
# reprotest's disorderfs mounts are its own, but never leave through one.
checkMounts() {
  if grep -q "^$work/" <<<"$(findmnt -rn -o TARGET)"; then
    echo "70-reproducible-package: mounts left under $work" >&2
    return 1
  fi
}
trap checkMounts EXIT

started=$SECONDS
status=0
(cd "$work" && timeout --kill-after=30 1800 reprotest \
  --vary=-user_group \
  --min-cpus=2 --store-dir="$work/store" \
  --build-command 'DEB_BUILD_OPTIONS="nocheck parallel=2" dpkg-buildpackage -b -us -uc -Pnocheck' \
  --diffoscope-arg=--text=- \
  greetline '../*.deb' -- null) >"$work/reprotest.log" 2>&1 </dev/null || status=$?
say "reprotest: $((SECONDS - started)) s, status $status"
if [[ $status -ne 0 ]]; then
  grep -v '^\(Selecting\|Preparing\|Unpacking\|Setting up\)' "$work/reprotest.log" | tail -n 80 >&2
  packageFail "the package is not reproducible, or reprotest could not build it (log $work/reprotest.log)"
fi
grep -E 'Reproduction successful|reproducible' "$work/reprotest.log" | tail -3
find "$work/store" -name "*.deb" -path "*control*" -exec sha256sum {} +
