# shellcheck shell=bash
# Sourced by the CI steps: the Debian roots they share, made once per run
# with mmdebstrap from this machine's own apt sources (the same archive,
# with the suite changed), and reused by every later step:
#   build/roots/SUITE-buildd.tar  buildd variant (build-essential): sbuild,
#                                 piuparts, autopkgtest's unshare backend
#   build/roots/SUITE-systemd/    minbase with systemd, booted by
#                                 systemd-nspawn for the systemd scenarios
#   build/roots/SUITE-minbase.tar minbase alone: a bare system to unpack the
#                                 release tarball into (91-dist.sh)
#   build/roots/SUITE-cross/      buildd with the cross toolchains of the
#                                 suite's other architectures (80-cross.sh)
# A root is made again when it is missing or older than a day.
# Needs root. The functions fail the calling step with a reason.
# Parallel jobs may ask for the same artifact at once: each is made under a
# lock of its own (withLock), so the first one makes it and the others wait
# for it and reuse it.

# Sourced once, however many of the libraries that need it a step sources.
[[ -n ${rootsSourced:-} ]] && return 0
rootsSourced=true
readonly ROOTS_DIR=${GREETLINE_ROOTS_DIR:-$PWD/build/roots}
# The releases the steps build and check on; GREETLINE_DEBIAN_SUITES=trixie
# tries one by hand.
read -ra ROOTS_SUITES <<<"${GREETLINE_DEBIAN_SUITES:-bookworm trixie}"
# shellcheck disable=SC2034 # read by the steps
readonly ROOTS_SUITES
readonly SYSTEMD_ROOT_PACKAGES=systemd,dbus,iproute2,netcat-openbsd

readonly LOCKS_DIR=${GREETLINE_LOCKS_DIR:-$PWD/build/locks}

rootsSay() { echo "roots: $*"; }
rootsFail() {
  echo "roots: FAIL: $*" >&2
  exit 1
}

# suiteSources SUITE: one-line apt sources for the suite, from this
# machine's deb822 or one-line sources: each archive it uses, with its own
# release's name replaced by SUITE (so "bookworm-security" becomes
# "trixie-security").
suiteSources() {
  local suite=$1 own
  # shellcheck source=/dev/null # the machine's own
  own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $own ]] || rootsFail "/etc/os-release names no VERSION_CODENAME"
  {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
      [[ -f $file ]] || continue
      awk '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
            n = split(uris, u, " "); m = split(suites, s, " ")
            for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print "deb " u[i] " " s[j] " " comps
          }
          types = uris = suites = comps = ""
        }
        /^[[:space:]]*$/ { flush(); next }
        /^#/ { next }
        /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
        /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
        /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
        /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
        END { flush() }' "$file"
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/^[[:space:]]*\(deb[[:space:]].*\)/\1/p'
  } | awk -v own="$own" -v suite="$suite" '
      $1 == "deb" && ($3 == own || index($3, own "-") == 1) {
        sub("^" own, suite, $3); print }' | sort -u
}

# withLock NAME COMMAND...: COMMAND (a function too) in a subshell holding
# the lock NAME. The lock's descriptor is closed for COMMAND itself: bash
# keeps its own copy, which programs it starts do not inherit, so a daemon
# that outlives the build (a gpg-agent, say) cannot keep the lock held.
withLock() {
  local name=$1
  shift
  mkdir -p "$LOCKS_DIR"
  (
    flock 9
    "$@" 9>&-
  ) 9>"$LOCKS_DIR/$name.lock"
}

# makeRoot SUITE KIND OUTPUT ARGS...: mmdebstrap into OUTPUT (a .tar or a
# directory), unless a fresh one is there already; mmdebstrap is given
# ROOT_DEADLINE seconds, 1200 unless the caller sets it.
makeRoot() {
  withLock "root-$1-$2" makeRootLocked "$@"
}

makeRootLocked() {
  local suite=$1 kind=$2 output=$3
  shift 3
  if [[ -e $output && -n $(find "$output" -maxdepth 0 -mmin -1440) ]] &&
    { [[ -f $output ]] || [[ -e $output/.made ]]; }; then
    rootsSay "reusing $output"
    return
  fi
  rm -rf --one-file-system "$output"
  local sources
  mapfile -t sources < <(suiteSources "$suite")
  [[ ${#sources[@]} -gt 0 ]] || rootsFail "no apt source of this machine to take $suite from"
  mkdir -p "$ROOTS_DIR"
  local log=$ROOTS_DIR/$suite-$kind.log started=$SECONDS
  rootsSay "mmdebstrap $suite ($kind) into $output"
  timeout --kill-after=30 "${ROOT_DEADLINE:-1200}" mmdebstrap --mode=root "$@" "$suite" "$output" "${sources[@]}" \
    >"$log" 2>&1 </dev/null || { tail -n 30 "$log" >&2; rootsFail "mmdebstrap $suite ($kind) failed"; }
  [[ -d $output ]] && touch "$output/.made"
  rootsSay "$suite ($kind): $((SECONDS - started)) s, $(du -sh "$output" | cut -f1)"
}

# buildRoot SUITE: the path of the suite's buildd tarball, made if needed.
buildRoot() {
  makeRoot "$1" buildd "$ROOTS_DIR/$1-buildd.tar" --variant=buildd >&2
  echo "$ROOTS_DIR/$1-buildd.tar"
}

# systemdRoot SUITE: the path of the suite's root with systemd to boot.
systemdRoot() {
  makeRoot "$1" systemd "$ROOTS_DIR/$1-systemd" --variant=minbase \
    --include="$SYSTEMD_ROOT_PACKAGES" >&2
  echo "$ROOTS_DIR/$1-systemd"
}

# minbaseRoot SUITE: the path of the suite's minbase tarball, made if needed.
# A tarball, so that each user unpacks a scratch copy and the shared one
# stays bare.
minbaseRoot() {
  makeRoot "$1" minbase "$ROOTS_DIR/$1-minbase.tar" --variant=minbase >&2
  echo "$ROOTS_DIR/$1-minbase.tar"
}

# crossRoot SUITE ARCH...: the directory of the suite's root for cross
# builds to each ARCH (build/roots/SUITE-cross/), made if needed: each ARCH
# added to its dpkg, Debian's cross toolchain for it, its C library (for
# dpkg-shlibdeps) and GoogleTest, with the native build dependencies
# (debhelper, CMake, Ninja) and lintian, so that a cross build of the
# package or of the unit tests needs nothing more. One root for all of a
# release's architectures: most of a root is what every architecture
# shares, so one root of six costs about a third of six roots of their own,
# and a machine with two CPUs does the common part once. Documentation,
# manual pages and translations are left out: nothing there is read, and
# they are a large share of what dpkg would unpack. Only the suite's main
# release is used, without -security and -updates: this archive's
# bookworm-security has no s390x files, and a native C library newer than
# any of a foreign architecture cannot be installed beside it (libc6 is
# Multi-Arch: same). Every caller names the same architectures (the cross
# step's table); a root made without one of them fails that step, which
# says so.
crossRoot() {
  local suite=$1 arch architectures includes=debhelper,cmake,ninja-build,lintian
  shift
  architectures=$(dpkg --print-architecture)
  for arch; do
    architectures+=,$arch
    includes+=,crossbuild-essential-$arch,libc6-dev:$arch,libgtest-dev:$arch
  done
  local exclude options=()
  for exclude in doc man info locale; do
    options+=(--dpkgopt="path-exclude=/usr/share/$exclude/*")
  done
  # dpkg does not sync each file it unpacks: a root that is cut off
  # half-made has no .made and is made again whole.
  ROOT_DEADLINE=2400 makeRoot "$suite" cross "$ROOTS_DIR/$suite-cross" --variant=buildd \
    --architectures="$architectures" --include="$includes" \
    --dpkgopt=force-unsafe-io "${options[@]}" \
    --setup-hook="sed -i '/^deb [^ ]* $suite /!d' \"\$1/etc/apt/sources.list\"" >&2 || exit 1
  echo "$ROOTS_DIR/$suite-cross"
}
