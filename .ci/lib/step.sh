# shellcheck shell=bash
# Sourced by a CI step: how it reports, and what it needs. STEP names the
# step at the start of each line, followed by STEP_CONTEXT where the step sets
# it (the suite it is on at the moment).
: "${STEP:?set STEP before sourcing step.sh}"

say() { echo "$STEP${STEP_CONTEXT:+ $STEP_CONTEXT}: $*"; }
fail() {
  echo "$STEP${STEP_CONTEXT:+ $STEP_CONTEXT}: FAIL: $*" >&2
  exit 1
}

# timed PHASE: how long PHASE took, counted from the previous call or from
# when the step sourced this file.
phaseStarted=$SECONDS
timed() {
  say "$1: $((SECONDS - phaseStarted)) s"
  phaseStarted=$SECONDS
}

# needs LIST... -- COMMAND...: installs the package lists (scripts/deps.sh,
# a no-op once everything is there), then checks that every command the step
# calls is there and that one of those lists names the package giving it
# (commands= in the list), so that a fresh machine gets it too. A missing
# command fails the step with the package to install, never with status 127
# halfway through. Written on one line in each step: the bare-root check of
# 60-bare-debian.sh reads these lines to install the lists on a bare Debian
# and find every command there.
needs() {
  local lists=()
  while [[ $# -gt 0 && $1 != -- ]]; do
    lists+=("$1")
    shift
  done
  [[ $# -gt 0 ]] && shift
  scripts/deps.sh "${lists[@]}" || fail "scripts/deps.sh ${lists[*]} failed"
  local -A packageOf=()
  local command package list
  while read -r command package list; do
    packageOf[$command]="package $package (scripts/deps/$list.list)"
  done < <(scripts/deps.sh --commands "${lists[@]}")
  local faults=0
  for command; do
    if [[ -z ${packageOf[$command]:-} ]]; then
      echo "$STEP: FAIL: no list of ${lists[*]} names the package that gives the command $command" \
        "(add a line 'PACKAGE commands=$command' to one)" >&2
      faults=1
    elif ! command -v "$command" >/dev/null; then
      echo "$STEP: FAIL: command $command not found: install ${packageOf[$command]}:" \
        "scripts/deps.sh ${lists[*]} as root" >&2
      faults=1
    fi
  done
  ((faults == 0)) || exit 1
}
