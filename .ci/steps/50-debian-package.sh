#!/usr/bin/env bash
# CI: the Debian source package of this commit, built by sbuild (unshare
# mode) in a clean buildd root of Debian 12 and of Debian 13, each with its
# own lintian (--pedantic, info tags shown) run inside that root on the
# source and binary packages: an error or a warning fails the step, and so
# does an override for a tag that release's lintian does not know. Then what
# no lintian tag catches: dh_installsystemd found the unit (the unit where
# that release's systemd looks, and maintainer scripts that enable, start,
# stop and purge it), and the project's version is the package's.
# The packages stay in build/debian/SUITE/ for the later steps.
# Usage: 50-debian-package.sh [SUITE...] (default: Debian 12 and 13).
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/debian-package.sh
source .ci/lib/debian-package.sh
readonly STEP=50-debian-package
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh

[[ $(id -u) -eq 0 ]] || packageFail "needs root (mmdebstrap, sbuild's unshare mode with subordinate ids)"
needs debian -- sbuild mmdebstrap newuidmap newgidmap dpkg-source dpkg-parsechangelog git
# The suites named on the command line (one job each in .ci/jobs), or all.
read -ra suites <<<"${*:-${ROOTS_SUITES[*]}}"

# The unit directory each release's debhelper installs to.
declare -A unitDir=([bookworm]=lib/systemd/system [trixie]=usr/lib/systemd/system)

# checkSystemdIntegration SUITE DEB
checkSystemdIntegration() {
  local suite=$1 deb=$2 work
  work=$(mktemp -d)
  dpkg-deb -e "$deb" "$work/control"
  dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
  grep -qx "./${unitDir[$suite]}/greetline.service" "$work/files" ||
    packageFail "$suite: the unit is not in /${unitDir[$suite]}: $(grep greetline.service "$work/files" || echo none)"
  local script pattern
  for script in postinst:"deb-systemd-helper enable 'greetline.service'" \
    postinst:"deb-systemd-invoke \$_dh_action 'greetline.service'" \
    prerm:"deb-systemd-invoke stop 'greetline.service'" \
    postrm:"deb-systemd-helper purge 'greetline.service'"; do
    pattern=${script#*:}
    script=${script%%:*}
    [[ -f $work/control/$script ]] || packageFail "$suite: the package has no $script: dh_installsystemd found no unit"
    grep -qF -- "$pattern" "$work/control/$script" ||
      packageFail "$suite: $script does not run: $pattern"
  done
  rm -rf "$work"
  packageSay "$suite: /${unitDir[$suite]}/greetline.service, generated maintainer scripts enable, start, stop and purge it"
}

projectVersion=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
packageVersion=$(dpkg-parsechangelog -S Version)
[[ $projectVersion == "$packageVersion" ]] ||
  packageFail "CMakeLists.txt says version $projectVersion, debian/changelog $packageVersion"

for suite in "${suites[@]}"; do
  started=$SECONDS
  sbuildSuite "$suite"
  deb=$(suiteDeb "$suite")
  log=$DEBIAN_DIR/$suite/sbuild.log
  packageSay "$suite: lintian $(sed -n 's/^Setting up lintian (\([^)]*\)).*/\1/p' "$log" | head -1) in the root:"
  sed -n '/^Running lintian/,/^I: Lintian run/p' "$log" | grep -E '^[EWIPXON]: ' | grep -v -e '^N: ' -e '^I: Lintian run' ||
    echo "  (no tags)"
  checkSystemdIntegration "$suite" "$deb"
  packageSay "$suite: $((SECONDS - started)) s"
done
