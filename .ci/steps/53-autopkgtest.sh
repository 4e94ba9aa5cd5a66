#!/usr/bin/env bash
# CI: the package's autopkgtests (debian/tests: an exact line, the error
# line on a held port, a quit signal's report) against the package sbuild
# made, installed in the suite's clean buildd root of Debian 12 and of
# Debian 13 by autopkgtest's unshare backend. That backend shares this
# machine's network, so every test makes a network namespace of its own. A
# skipped test fails the step under CI=true.
# Usage: 53-autopkgtest.sh [SUITE...] (default: Debian 12 and 13).
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/debian-package.sh
source .ci/lib/debian-package.sh
readonly STEP=53-autopkgtest
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh

[[ $(id -u) -eq 0 ]] || packageFail "needs root (subordinate ids for the unshare backend)"
needs debian -- autopkgtest sbuild mmdebstrap newuidmap newgidmap dpkg-source dpkg-parsechangelog git
# The suites named on the command line (one job each in .ci/jobs), or all.
read -ra suites <<<"${*:-${ROOTS_SUITES[*]}}"
trap revokeSubids EXIT

for suite in "${suites[@]}"; do
  started=$SECONDS
  sbuildSuite "$suite"
  deb=$(suiteDeb "$suite")
  dsc=$(sourcePackage)
  tarball=$(buildRoot "$suite")
  out=$DEBIAN_DIR/$suite/autopkgtest
  rm -rf "$out"
  grantSubids
  status=0
  # The root comes without package lists, as mmdebstrap leaves it.
  timeout --kill-after=30 1200 autopkgtest --output-dir="$out" --no-built-binaries \
    --setup-commands='apt-get update -qq' \
    "$deb" "$dsc" -- unshare --release="$suite" --tarball="$tarball" \
    >"$DEBIAN_DIR/$suite/autopkgtest.log" 2>&1 </dev/null || status=$?
  revokeSubids
  sed -n '/@@@@@@@@@@@@@@@@@@@@ summary/,$p' "$DEBIAN_DIR/$suite/autopkgtest.log"
  # 0: every test passed; 2: some skipped.
  if [[ $status -eq 2 && ${CI:-} != true ]]; then
    packageSay "autopkgtest $suite: some tests skipped (reasons in $out)"
  elif [[ $status -ne 0 ]]; then
    tail -n 40 "$DEBIAN_DIR/$suite/autopkgtest.log" >&2
    packageFail "autopkgtest $suite: status $status (log $DEBIAN_DIR/$suite/autopkgtest.log)"
  fi
  packageSay "autopkgtest $suite: $((SECONDS - started)) s"
done
