# shellcheck shell=bash
# Sourced by .ci/run and the bare-root check: what the CI steps declare they
# need, read off their one-line `needs LIST... -- COMMAND...` calls
# (.ci/lib/step.sh) and the `scripts/deps.sh LIST...` line of scripts/test.sh.
# Run from the top of the tree.

[[ -n ${needsSourced:-} ]] && return 0
needsSourced=true

# The declarations, one `LISTS -- COMMANDS` a line (test.sh's has no commands).
stepNeeds() {
  sed -n -e 's/^[[:space:]]*needs \(.*\)$/\1/p' .ci/steps/*.sh
  sed -n -e 's/^[[:space:]]*scripts\/deps\.sh \([a-z0-9 _-]*\)$/\1 --/p' scripts/test.sh
}

# Every list named, once each, that scripts/deps/ has.
neededLists() {
  local list
  stepNeeds | sed 's/ --.*//' | tr ' ' '\n' | sort -u |
    while read -r list; do
      [[ -n $list && -f scripts/deps/$list.list ]] && echo "$list"
    done
}

# Every command named, once each.
neededCommands() {
  stepNeeds | sed -n 's/.* -- //p' | tr ' ' '\n' | sed '/^$/d' | sort -u
}
