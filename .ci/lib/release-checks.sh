# shellcheck shell=bash
# Sourced by the CI steps of the static build, the release tarballs and the
# image (.ci/steps/90-static.sh, 91-dist.sh, 92-container.sh): the checks
# they share. Needs step.sh (say, fail) sourced first.

# checkStaticPie BINARY MACHINE: BINARY is a static PIE for MACHINE (as
# readelf -h names it) that needs no loader and no library, with the
# hardening of the dynamic build: read-only relocations bound at start
# (RELRO, BIND_NOW) and a stack that is not executable.
checkStaticPie() {
  local binary=$1 machine=$2 header program dynamic
  header=$(readelf -hW "$binary") || fail "$binary: not an ELF file"
  program=$(readelf -lW "$binary")
  dynamic=$(readelf -dW "$binary")
  grep -Eq "^ +Machine: +$machine\$" <<<"$header" ||
    fail "$binary: not for $machine: $(grep Machine: <<<"$header")"
  grep -Eq '^ +Type: +DYN ' <<<"$header" ||
    fail "$binary: not position-independent: $(grep Type: <<<"$header")"
  if grep -q INTERP <<<"$program"; then
    fail "$binary: needs a loader: $(grep -A1 INTERP <<<"$program" | tail -n 1 | tr -s ' ')"
  fi
  if grep -q '(NEEDED)' <<<"$dynamic"; then
    fail "$binary: needs libraries: $(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic" | paste -sd ' ')"
  fi
  grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$binary: no PIE flag: not linked with -static-pie"
  grep -q '(FLAGS).*BIND_NOW' <<<"$dynamic" || fail "$binary: no BIND_NOW"
  grep -q GNU_RELRO <<<"$program" || fail "$binary: no RELRO segment"
  grep -Eq 'GNU_STACK .* RW +0x' <<<"$program" || fail "$binary: the stack is executable or unmarked"
}

# checkStaticPieFor BINARY "CLASS|DATA|MACHINE": checkStaticPie for MACHINE,
# and of that ELF class and byte order (releaseArch's archElf), so that a
# binary of another word size or byte order of the same family is seen too.
checkStaticPieFor() {
  local binary=$1 class data machine header
  IFS='|' read -r class data machine <<<"$2"
  checkStaticPie "$binary" "$machine"
  header=$(readelf -hW "$binary")
  [[ $(sed -n 's/^ *Class: *//p' <<<"$header") == "$class" ]] ||
    fail "$binary: not $class: $(grep Class: <<<"$header")"
  [[ $(sed -n 's/^ *Data: *//p' <<<"$header") == "$data" ]] ||
    fail "$binary: not $data: $(grep Data: <<<"$header")"
}
