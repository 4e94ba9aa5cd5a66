# shellcheck shell=bash
# Sourced by .ci/run and by the CI steps that run sbuild, mmdebstrap or
# autopkgtest in unshare mode: these map root onto subordinate ids, which
# this machine does not give root until CI does.
#   grantSubids   adds CI's own range for root to /etc/subuid and
#                 /etc/subgid, and counts this shell as one that holds it;
#   revokeSubids  ends that hold (call it from an EXIT trap), and takes the
#                 range away again once no live holder is left.
# .ci/run holds the range for the whole run, so the jobs in it never take it
# away from each other; a step run alone holds it for itself, and two runs at
# once share it. The range lies above login.defs' SUB_UID_MAX (600100000),
# where useradd never gives a user one, and is CI's own line: a range that
# root had before, or that something else adds and removes meanwhile, is
# left alone and never relied on.

[[ -n ${subidsSourced:-} ]] && return 0
subidsSourced=true
readonly SUBIDS_LINE="root:1000000000:65536"
readonly SUBIDS_STATE=/run/greetline-subids
subidsHolder=""

# subidsUpdate: under the lock, drops the holders that are gone, then adds the
# line where a holder is left and removes it where none is.
subidsUpdate() {
  local holder file
  for holder in "$SUBIDS_STATE"/holders/*; do
    [[ -e $holder ]] || continue
    kill -0 "${holder##*/}" 2>/dev/null || rm -f "$holder"
  done
  for file in /etc/subuid /etc/subgid; do
    if compgen -G "$SUBIDS_STATE/holders/*" >/dev/null; then
      grep -qx "$SUBIDS_LINE" "$file" 2>/dev/null || echo "$SUBIDS_LINE" >>"$file"
    elif [[ -f $file ]]; then
      sed -i "/^${SUBIDS_LINE}\$/d" "$file"
    fi
  done
}

# A subshell inherits its parent's hold: it neither takes another one nor
# ends the parent's.
grantSubids() {
  [[ -n $subidsHolder ]] && kill -0 "$subidsHolder" 2>/dev/null && return 0
  subidsHolder=$BASHPID
  mkdir -p "$SUBIDS_STATE/holders"
  (
    flock 9
    touch "$SUBIDS_STATE/holders/$subidsHolder"
    subidsUpdate
  ) 9>"$SUBIDS_STATE/lock"
}

revokeSubids() {
  [[ $subidsHolder == "$BASHPID" ]] || return 0
  (
    flock 9
    rm -f "$SUBIDS_STATE/holders/$subidsHolder"
    subidsUpdate
  ) 9>"$SUBIDS_STATE/lock"
  subidsHolder=""
}
