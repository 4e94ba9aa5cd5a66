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
# directory), unless a fresh one is there already.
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
  timeout --kill-after=30 1200 mmdebstrap --mode=root "$@" "$suite" "$output" "${sources[@]}" \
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

# crossRoot SUITE ARCH: the path of the suite's buildd tarball for cross
# builds to ARCH (build/roots/SUITE-ARCH-cross.tar), made if needed: ARCH
# added to its dpkg, Debian's cross toolchain for it, its C library (for
# dpkg-shlibdeps) and GoogleTest, with the native build dependencies
# (debhelper, CMake, Ninja) and lintian, so that a cross build of the
# package or of the unit tests needs nothing more. One root for each
# architecture: one root for all of a release's took longer than makeRoot
# allows on a loaded machine (dpkg unpacks one package at a time), while
# roots of their own are made side by side. Only the suite's main release
# is used, without -security and -updates: this archive's bookworm-security
# has no s390x files, and a native C library newer than any of a foreign
# architecture cannot be installed beside it (libc6 is Multi-Arch: same).
# dpkg does not sync each file it unpacks: a root that is cut off half-made
# is made again whole.
crossRoot() {
  local suite=$1 arch=$2
  makeRoot "$suite" "$arch-cross" "$ROOTS_DIR/$suite-$arch-cross.tar" --variant=buildd \
    --architectures="$(dpkg --print-architecture),$arch" \
    --include="debhelper,cmake,ninja-build,lintian,crossbuild-essential-$arch,libc6-dev:$arch,libgtest-dev:$arch" \
    --dpkgopt=force-unsafe-io \
    --setup-hook="sed -i '/^deb [^ ]* $suite /!d' \"\$1/etc/apt/sources.list\"" >&2
  echo "$ROOTS_DIR/$suite-$arch-cross.tar"
}

# crossRootDirectory SUITE ARCH: crossRoot unpacked, for steps that work in
# it with chroot (build/roots/SUITE-ARCH-cross/), unpacked again when the
# tarball is newer. Made once, under a lock; a step only reads it.
crossRootDirectory() {
  local suite=$1 arch=$2 tarball
  tarball=$(crossRoot "$suite" "$arch") || exit 1
  # mmdebstrap cut off leaves an empty tarball behind.
  [[ -s $tarball ]] || rootsFail "$tarball is empty: made again when it is removed"
  local dir=$ROOTS_DIR/$suite-$arch-cross
  (
    flock 9
    if [[ -e $dir/.made && ! $tarball -nt $dir/.made ]]; then
      exit 0
    fi
    rm -rf --one-file-system "$dir"
    mkdir -p "$dir"
    tar -C "$dir" -xf "$tarball" || rootsFail "unpacking $tarball failed"
    touch "$dir/.made"
  ) 9>"$dir.lock" || exit 1
  echo "$dir"
}
