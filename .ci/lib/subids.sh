# shellcheck shell=bash
# Sourced by the CI steps that run sbuild or autopkgtest in unshare mode:
# both map root onto subordinate ids, which this machine does not give root
# until a step does. grantSubids adds one range for root to /etc/subuid and
# /etc/subgid where it has none; revokeSubids takes away exactly the lines
# added (call it from the step's EXIT trap).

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
