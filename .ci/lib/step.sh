# shellcheck shell=bash
# Sourced by a CI step: how it reports. STEP names the step at the start of
# each line, followed by STEP_CONTEXT where the step sets it (the suite it
# is on at the moment).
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
