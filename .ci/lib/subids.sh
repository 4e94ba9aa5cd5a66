# shellcheck shell=bash
# Sourced by .ci/run and by the CI steps that run sbuild or autopkgtest in
# unshare mode: both map root onto subordinate ids, which this machine does
# not give root until CI does. grantSubids adds one range for root to
# /etc/subuid and /etc/subgid where it has none; revokeSubids takes away
# exactly the lines that call added (call it from an EXIT trap).
# .ci/run grants them once for the whole run, before any job starts, and
# takes them back at its end: a job then finds root's range there, adds
# nothing and so takes nothing away, and parallel jobs cannot revoke each
# other's range mid-build. A step run alone grants and revokes its own.

[[ -n ${subidsSourced:-} ]] && return 0
subidsSourced=true
readonly SUBIDS_LINE="root:100000:65536"
subidsAdded=()

grantSubids() {
  local file
  for file in /etc/subuid /etc/subgid; do
    if ! grep -q '^root:' "$file" 2>/dev/null; then
      echo "$SUBIDS_LINE" >>"$file"
      subidsAdded+=("$file")
    fi
  done
}

revokeSubids() {
  local file
  for file in "${subidsAdded[@]}"; do
    sed -i "/^${SUBIDS_LINE}\$/d" "$file"
  done
  subidsAdded=()
}
