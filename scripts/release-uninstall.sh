#!/bin/sh
# Removes what the greetline @VERSION@ release tarball installed under the
# prefix it was unpacked into (this file is PREFIX/libexec/greetline/uninstall):
# its files, its own directories, and the other directories it brought that
# are left empty; the directories of the prefix's own layout (sbin, lib,
# share, share/man) stay. scripts/dist.sh writes the lists below from the
# tarball's contents. POSIX sh, so that it runs where no bash is.
#   uninstall                once the unit is stopped and disabled
#                            (systemctl disable --now greetline)
#   uninstall --dry-run      says what it would remove
#   uninstall --for-upgrade  also while the unit is enabled or running, just
#                            before the next release is unpacked
set -eu

mode=remove
case ${1-} in
'') ;;
--dry-run) mode=dry-run ;;
--for-upgrade) mode=upgrade ;;
*)
  echo "usage: $0 [--dry-run | --for-upgrade]" >&2
  exit 2
  ;;
esac

here=$(cd "$(dirname "$0")" && pwd -P)
prefix=${here%/libexec/greetline}
if [ "$prefix" = "$here" ]; then
  echo "uninstall: not in PREFIX/libexec/greetline but in $here" >&2
  exit 2
fi

files='@FILES@'
ownDirectories='@OWN_DIRECTORIES@'
emptiedDirectories='@EMPTIED_DIRECTORIES@'

# A unit still enabled would leave a link to a file that is gone; one still
# running would lose its binary under it.
if [ "$mode" = remove ]; then
  for link in /etc/systemd/system/*.wants/greetline.service; do
    if [ -L "$link" ]; then
      echo "uninstall: greetline.service is enabled ($link): first run  systemctl disable --now greetline" >&2
      exit 1
    fi
  done
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ] &&
    systemctl is-active --quiet greetline.service; then
    echo "uninstall: greetline.service is running: first run  systemctl disable --now greetline" >&2
    exit 1
  fi
fi

removed=0
for file in $files; do
  path=$prefix/$file
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ "$mode" = dry-run ]; then
      echo "would remove $path"
    else
      rm -f "$path"
    fi
    removed=$((removed + 1))
  fi
done
for directory in $ownDirectories; do
  path=$prefix/$directory
  [ -d "$path" ] || continue
  if [ "$mode" = dry-run ]; then
    echo "would remove $path/"
  elif ! rmdir "$path" 2>/dev/null; then
    echo "uninstall: kept $path/: it holds files that the release did not install" >&2
  fi
done
for directory in $emptiedDirectories; do
  path=$prefix/$directory
  [ -d "$path" ] || continue
  if [ "$mode" = dry-run ]; then
    echo "would remove $path/ if it is empty then"
  else
    rmdir "$path" 2>/dev/null || true
  fi
done
[ "$mode" = dry-run ] && exit 0
if [ "$mode" = remove ] && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
fi
echo "uninstall: removed $removed files of greetline @VERSION@ from $prefix"
