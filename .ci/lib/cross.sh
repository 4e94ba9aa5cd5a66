# shellcheck shell=bash
# Sourced by .ci/steps/80-cross.sh: what the step knows of each
# architecture, the cross root it builds the unit tests in, and the
# checks of a cross-built binary.
# shellcheck source=debian-package.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian-package.sh"
# shellcheck source=emulator.sh
source "$(dirname "${BASH_SOURCE[0]}")/emulator.sh" # and architectures.sh

# The architectures built here besides this machine's own: the rows of
# architectures.sh.
# shellcheck disable=SC2034 # read by the step
mapfile -t CROSS_ARCHITECTURES < <(architectureNames)
readonly CROSS_ARCHITECTURES

crossFail() {
  echo "cross: FAIL: $*" >&2
  exit 1
}

# crossArchitecture ARCH: sets what the step checks for ARCH, from its row
# of architectures.sh, or fails (status 1) for an architecture not built
# here:
#   crossSuite       the release it is built and tested on
#   crossTriplet     the GNU triplet of its toolchain (/usr/TRIPLET)
#   crossQemu        qemu-user's name for it
#   crossFile        how file(1) starts to describe its binary
#   crossMachine     readelf -h's Machine
#   crossByteOrder   readelf -h's byte order
#   crossNeeded      the binary's NEEDED, sorted, as a regular expression:
#                    the C library (and its loader, where the stack
#                    protector's guard lives in it); on 32-bit architectures
#                    libgcc_s may follow, where GCC keeps 64-bit division
#                    (the service has none today, a change may bring it)
#   crossDepends     the package's Depends, as a regular expression
#   crossProtection  the control-flow protection compile flag it has, or
#                    nothing where the architecture has none
# shellcheck disable=SC2034,SC2154 # read by the step; arch* set by architectureRow
crossArchitecture() {
  architectureRow "$1" || return 1
  local libc='libc6 \([^)]*\)' libgcc='' gcc=''
  if [[ $archClass == 32 ]]; then
    libgcc='(, libgcc-s1 \([^)]*\))?' gcc='( libgcc_s\.so\.1)?'
  fi
  crossArch=$1 crossSuite=$archSuite crossTriplet=$archTriplet crossQemu=$archQemu
  crossMachine=$archMachine crossFile=$archFile crossByteOrder="$archOrder endian"
  crossProtection=$archProtection
  crossNeeded="^${archLoader:+${archLoader//./\\.} }libc\\.so\\.6$gcc\$"
  crossDepends="^$libc$libgcc\$"
}

# crossSuiteRoot: the cross root of crossSuite, shared by every
# architecture built on that release (crossRoot), made by the first step
# that asks; fails where it lacks crossArch.
crossSuiteRoot() {
  local suite=$crossSuite arch architectures=()
  for arch in "${CROSS_ARCHITECTURES[@]}"; do
    # In a subshell: crossArchitecture sets the step's globals.
    (crossArchitecture "$arch" && [[ $crossSuite == "$suite" ]]) && architectures+=("$arch")
  done
  local root
  root=$(crossRoot "$crossSuite" "${architectures[@]}") || exit 1
  grep -qx "$crossArch" <<<"$(chroot "$root" dpkg --print-foreign-architectures)" ||
    crossFail "$root has no $crossArch: made before it joined; remove it to make it again"
  echo "$root"
}

# inCrossRoot ROOT WORK COMMAND...: COMMAND in the cross root ROOT with
# WORK at /mnt, in a mount and PID namespace of its own: its /proc, /dev
# and an empty /tmp are mounted there, so the shared root itself is only
# read, and several steps use it at once.
inCrossRoot() {
  local root=$1 work=$2
  shift 2
  unshare -m -p -f --kill-child bash -c '
    set -e
    root=$1 work=$2
    shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mount --bind "$work" "$root/mnt"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/mnt \
      LC_ALL=C.UTF-8 "$@"' inCrossRoot "$root" "$work" "$@"
}

# checkHardening BINARY BUILDLOG ROOT WORK: BINARY (under WORK) is a PIE
# with RELRO, BIND_NOW, a stack that is not executable and the stack
# protector, and it and its compile lines in BUILDLOG have the control-flow
# protection crossArchitecture names, and no other architecture's. Sets
# `hardening` to what it saw.
checkHardening() {
  local binary=$1 log=$2 root=$3 work=$4
  # Each listing is read whole before grep -q looks at it: grep stops at
  # the match, and readelf's next write would then end it by SIGPIPE,
  # which pipefail takes for a failed check (seen on ppc64el's symbols).
  local header dynamic segments symbols
  header=$(readelf -h "$binary")
  dynamic=$(readelf -d "$binary")
  segments=$(readelf -lW "$binary")
  symbols=$(readelf --dyn-syms -W "$binary")
  grep -Eq '^ +Type: +DYN ' <<<"$header" || crossFail "not a position-independent executable"
  grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || crossFail "no BIND_NOW"
  grep -q GNU_RELRO <<<"$segments" || crossFail "no RELRO segment"
  grep -Eq 'GNU_STACK +(0x0+ +){5}RW +' <<<"$segments" ||
    crossFail "the stack is executable, or has no GNU_STACK: $(grep GNU_STACK <<<"$segments")"
  grep -qw __stack_chk_fail <<<"$symbols" || crossFail "no stack protector (__stack_chk_fail)"
  # The compile lines of the service's own sources (ninja -v in the log).
  local compiles
  compiles=$(grep -E -- '-g\+\+ .* -c .*/src/[a-z_]+\.cpp$' "$log" || true)
  [[ -n $compiles ]] || crossFail "no compile line of the service in $log"
  grep -q -- -fstack-clash-protection <<<"$compiles" || crossFail "compiled without -fstack-clash-protection"
  local flag
  for flag in -fcf-protection -mbranch-protection=standard; do
    if [[ $flag == "$crossProtection" ]]; then
      [[ $(grep -c -- "$flag" <<<"$compiles") -eq $(wc -l <<<"$compiles") ]] ||
        crossFail "a source of the service compiled without $flag"
    elif grep -q -- "$flag" <<<"$compiles"; then
      crossFail "$flag, which is not for $crossArch, in a compile line"
    fi
  done
  hardening="PIE, RELRO, BIND_NOW, no executable stack, stack protector"
  # What the flag leaves in the code: return addresses signed on arm64,
  # indirect branch targets marked on x86.
  local mark=
  case $crossProtection in
    -mbranch-protection=standard) mark=paciasp ;;
    -fcf-protection) mark=endbr32 ;;
  esac
  if [[ -n $mark ]]; then
    local count
    count=$(inCrossRoot "$root" "$work" "$crossTriplet-objdump" -d "/mnt/${binary#"$work"/}" | grep -cw "$mark" || true)
    [[ $count -gt 0 ]] || crossFail "no $mark in the code: $crossProtection did not reach the binary"
    hardening+=", $crossProtection ($count × $mark)"
  else
    hardening+=", no control-flow protection flag (none on $crossArch)"
  fi
}

# crossPackage ROOT WORK: the binary package of the source package for
# crossArch, built by dpkg-buildpackage -a in the cross root ROOT from the
# source package unpacked in WORK/package, with the .deb and .changes in
# WORK; then the suite's own lintian there on the .changes (an error or a
# warning fails). The root has every build dependency already, which
# dpkg-buildpackage checks for the cross build, and stays as it is: the
# build writes only to WORK. Logs: WORK/build.log, WORK/lintian.log.
crossPackage() {
  local root=$1 work=$2 dsc
  dsc=$(sourcePackage)
  dpkg-source -x "$dsc" "$work/package" >"$work/dpkg-source.log" 2>&1 ||
    { cat "$work/dpkg-source.log" >&2; crossFail "dpkg-source -x failed"; }
  local status=0
  inCrossRoot "$root" "$work" timeout --kill-after=30 1200 env DEB_BUILD_OPTIONS="nocheck parallel=2" \
    sh -c 'cd /mnt/package && dpkg-buildpackage -a "$1" -Pcross,nocheck -b -us -uc' \
    crossPackage "$crossArch" >"$work/build.log" 2>&1 </dev/null || status=$?
  if [[ $status -ne 0 ]]; then
    tail -n 40 "$work/build.log" >&2
    crossFail "dpkg-buildpackage -a $crossArch failed (status $status, log $work/build.log)"
  fi
  local changes=("$work"/greetline_*_"$crossArch".changes)
  [[ ${#changes[@]} -eq 1 && -f ${changes[0]} ]] || crossFail "no single $crossArch .changes: ${changes[*]}"
  status=0
  inCrossRoot "$root" "$work" lintian "${LINTIAN_OPTIONS[@]}" "/mnt/${changes[0]##*/}" \
    >"$work/lintian.log" 2>&1 || status=$?
  grep -v '^running with root' "$work/lintian.log" | sed 's/^/  /' || echo "  lintian --pedantic: no tags"
  [[ $status -eq 0 ]] || crossFail "lintian found errors or warnings in the $crossArch package (status $status)"
}

# crossLoaderCheck ROOT WORK BINARY: BINARY (under WORK) loads the cross
# C library of ROOT (libc6-ARCH-cross, /usr/TRIPLET/lib) in each way the
# step runs a program of crossArch: through the emulator line of the
# toolchain file, as CTest runs the unit tests, and through emulatedRun, as
# the service and the black-box suites run. The check runs inside ROOT,
# which has the archive's libc6:ARCH too (libc6-dev:ARCH and
# libgtest-dev:ARCH bring it, in /usr/lib/TRIPLET, in its ld.so.cache),
# another build of the C library: as a machine has it where ARCH was added
# to dpkg for a cross build. A run that leaves the loader to search finds
# that one. Sets `loader` to what it saw.
# shellcheck disable=SC2034 # loader is read by the step
crossLoaderCheck() {
  local root=$1 work=$2 binary=/mnt/${3#"$2"/} cross=/usr/$crossTriplet/lib
  local multiarch
  multiarch=$(inCrossRoot "$root" "$work" dpkg-architecture -a "$crossArch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  [[ -e $root/usr/lib/$multiarch/libc.so.6 ]] ||
    crossFail "$root has no libc6:$crossArch in /usr/lib/$multiarch: the loader check would prove nothing"
  # The toolchain file's emulator line, as CMake composes it.
  printf 'include(/mnt/src/cmake/%s.cmake)\nlist(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " line)\nmessage("${line}")\n' \
    "$crossTriplet" >"$work/emulator-line.cmake"
  local line traced
  line=$(inCrossRoot "$root" "$work" cmake -DGREETLINE_QEMU="/mnt/qemu-$crossQemu" -P /mnt/emulator-line.cmake 2>&1) ||
    crossFail "the toolchain file gave no emulator line: $line"
  # shellcheck disable=SC2086 # the line is words, as CTest splits it
  traced=$(inCrossRoot "$root" "$work" $line -E LD_TRACE_LOADED_OBJECTS=1 "$binary" 2>&1) || true
  grep -q "^[[:space:]]*libc\.so\.6 => $cross/libc\.so\.6 " <<<"$traced" ||
    crossFail "through the toolchain's emulator line ($line) the $crossArch binary loads another C library:"$'\n'"$traced"
  # emulatedRun, with ROOT as the machine: its prefix is ROOT's
  # /usr/TRIPLET, its ld.so.cache and multiarch directories are ROOT's.
  traced=$(emulatedRun "$crossArch" "/usr/$crossTriplet" bash -c '
    mount --rbind /proc "$1/proc"
    mount --bind "$2" "$1/mnt"
    exec chroot "$1" /usr/bin/env LD_TRACE_LOADED_OBJECTS=1 "$3"' crossLoaderCheck "$root" "$work" "$binary" 2>&1) || true
  grep -q "^[[:space:]]*libc\.so\.6 => $cross/libc\.so\.6 " <<<"$traced" ||
    crossFail "through emulatedRun the $crossArch binary loads another C library:"$'\n'"$traced"
  loader="libc.so.6 from $cross beside the archive's libc6:$crossArch in /usr/lib/$multiarch, through the toolchain's emulator line and through emulatedRun"
}

# checkTime64 BINARY ROOT: on a 32-bit architecture, BINARY calls the C
# library's 64-bit time entry points only: it imports none of the 32-bit
# ones that the C library has a 64-bit twin of (GLIBC_2.34 added the twins,
# __clock_gettime64 beside clock_gettime), and it reads the clock through
# __clock_gettime64. A build without _TIME_BITS=64 imports
# clock_gettime@GLIBC_2.x, which fails from 2038-01-19 on. Sets `time64` to
# what it saw; nothing to check on a 64-bit architecture.
# shellcheck disable=SC2034 # time64 is read by the step
checkTime64() {
  local binary=$1 root=$2 header
  header=$(readelf -h "$binary")
  if ! grep -Eq '^ +Class: +ELF32$' <<<"$header"; then
    time64="64-bit: time_t is 64-bit there"
    return
  fi
  local libc=$root/usr/$crossTriplet/lib/libc.so.6 exports imports
  exports=$(readelf --dyn-syms -W "$libc")
  imports=$(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" {print $8}')
  # The twins: __NAME64 or __NAME_time64, at GLIBC_2.34, each standing for
  # NAME; some (__fstat64_time64) stand for a name that itself ends in 64.
  local twins
  twins=$(awk '$7 != "UND" && $8 ~ /^__.*(_time)?64@@?GLIBC_2\.34$/ {print $8}' <<<"$exports" |
    sed -E 's/@.*//; s/^__//; s/(_time64|64)$//' | sort -u)
  [[ -n $twins ]] || crossFail "no 64-bit time entry points in $libc: not the C library this check knows"
  local name symbol thirtyTwo=()
  for symbol in $imports; do
    name=${symbol%%@*}
    grep -qxF "$name" <<<"$twins" && thirtyTwo+=("$symbol")
  done
  [[ ${#thirtyTwo[@]} -eq 0 ]] ||
    crossFail "the $crossArch binary calls the 32-bit time functions ${thirtyTwo[*]}: built without _TIME_BITS=64"
  grep -q '^__clock_gettime64@' <<<"$imports" ||
    crossFail "the $crossArch binary does not read the clock through __clock_gettime64: $(grep clock <<<"$imports" | paste -sd ' ')"
  time64="32-bit: the 64-bit time entry points ($(grep -E '^__[a-z_]+64@' <<<"$imports" | sed 's/@.*//' | paste -sd ' ')), none of the 32-bit ones"
}
