#!/usr/bin/env bash
# Checks of scripts/deps.sh against a real apt and dpkg, in a scratch copy of
# a bare Debian root (a minbase tarball), chrooted, without a network: the
# packages it meets are made here with dpkg-deb, the missing one served from
# a file: archive in the root.
#   triggers  packages left "install ok triggers-pending" and
#             "install ok triggers-awaited" by an install run with
#             --no-triggers count as installed: nothing is installed again.
#   lock      while another dpkg holds apt's locks (a package whose
#             configuration takes HOLD seconds, as unattended-upgrades'
#             dpkg runs do), scripts/deps.sh says what it waits for, waits,
#             and then installs what is missing.
# Usage: scripts/deps/deps-checks.sh ROOT-TARBALL [HOLD]  (as root; status 77
# when it cannot run).
set -euo pipefail
cd "$(dirname "$0")/../.."

rootTarball=${1:?usage: scripts/deps/deps-checks.sh ROOT-TARBALL [HOLD]}
readonly hold=${2:-15}
skip() {
  echo "deps-checks: skipped: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root (chroot, a private mount and network namespace)"
for command in dpkg-deb unshare chroot timeout sha256sum; do
  command -v "$command" >/dev/null || skip "no $command"
done
[[ -s $rootTarball ]] || skip "no root tarball $rootTarball"

work=$(mktemp -d /tmp/greetline-deps-checks.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"
tar -xf "$rootTarball" -C "$root"

# probe NAME [FIELD=VALUE...]: a package NAME in $work/debs; a field
# triggers=TEXT or postinst=TEXT gives it that control file.
probe() {
  local name=$1 dir=$work/src/$1 field
  shift
  mkdir -p "$dir/DEBIAN" "$work/debs"
  cat >"$dir/DEBIAN/control" <<CONTROL
Package: $name
Version: 1
Architecture: all
Maintainer: greetline <greetline@localhost>
Description: a package the checks of scripts/deps.sh install
CONTROL
  for field; do
    case $field in
    triggers=*) printf '%s\n' "${field#triggers=}" >"$dir/DEBIAN/triggers" ;;
    postinst=*)
      printf '#!/bin/sh\nset -e\n%s\n' "${field#postinst=}" >"$dir/DEBIAN/postinst"
      chmod 0755 "$dir/DEBIAN/postinst"
      ;;
    esac
  done
  dpkg-deb --root-owner-group -Zgzip --build "$dir" "$work/debs/$name.deb" >/dev/null
}
probe greetline-probe-interest "triggers=interest greetline-probe"
probe greetline-probe-activator "triggers=activate greetline-probe"
probe greetline-probe-holder \
  "postinst=[ \"\$1\" = configure ] && { touch /run/probe-holding; sleep $hold; touch /run/probe-released; }; exit 0"
probe greetline-probe-missing
mkdir -p "$root/srv/probe" "$root/srv/archive"
mv "$work/debs/greetline-probe-missing.deb" "$root/srv/archive/"
cp "$work"/debs/*.deb "$root/srv/probe/"

# The archive apt sees: the missing package alone, in a flat file: archive.
deb=$root/srv/archive/greetline-probe-missing.deb
{
  dpkg-deb --field "$deb"
  echo "Filename: ./greetline-probe-missing.deb"
  echo "Size: $(stat -c %s "$deb")"
  echo "SHA256: $(sha256sum "$deb" | cut -d' ' -f1)"
  echo
} >"$root/srv/archive/Packages"
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
echo "deb [trusted=yes] file:/srv/archive ./" >"$root/etc/apt/sources.list"

mkdir -p "$root/opt/greetline/scripts/deps"
cp scripts/deps.sh "$root/opt/greetline/scripts/"
printf '%s\n' greetline-probe-interest greetline-probe-activator >"$root/opt/greetline/scripts/deps/probe-pending.list"
printf '%s\n' greetline-probe-interest greetline-probe-missing >"$root/opt/greetline/scripts/deps/probe-missing.list"

cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
root=$1 hold=$2
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
inRoot() { chroot "$root" "$@"; }
status() { inRoot dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true; }
failed=0
check() {
  if [[ $1 == ok ]]; then echo "ok: $2"; else echo "FAIL: $2"; failed=1; fi
}

# --- triggers: a package whose triggers are outstanding is installed --------
inRoot dpkg -i /srv/probe/greetline-probe-interest.deb >/dev/null
inRoot dpkg --no-triggers -i /srv/probe/greetline-probe-activator.deb >/dev/null
pending=$(status greetline-probe-interest) awaited=$(status greetline-probe-activator)
[[ $pending == "install ok triggers-pending" && $awaited == "install ok triggers-awaited" ]] ||
  { echo "FAIL: the fixture: statuses '$pending' and '$awaited'"; exit 1; }
code=0
output=$(timeout 120 chroot "$root" /opt/greetline/scripts/deps.sh probe-pending 2>&1) || code=$?
if [[ $code -eq 0 && -z $output ]]; then
  check ok "'$pending' and '$awaited' count as installed: nothing to install"
else
  check no "with '$pending' and '$awaited': status $code, $(printf %q "$output")"
fi

# --- lock: another dpkg holds apt's locks for $hold s -----------------------
chroot "$root" dpkg -i /srv/probe/greetline-probe-holder.deb >"$root/tmp/holder.log" 2>&1 &
holder=$!
for ((i = 0; i < 300; i++)); do
  [[ -e $root/run/probe-holding ]] && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.1
done
[[ -e $root/run/probe-holding ]] || { echo "FAIL: the holder never got to its postinst: $(cat "$root/tmp/holder.log")"; exit 1; }
started=$SECONDS
code=0
output=$(GREETLINE_APT_LOCK_WAIT=$((hold * 4)) timeout $((hold * 8)) \
  chroot "$root" /opt/greetline/scripts/deps.sh probe-missing 2>&1) || code=$?
took=$((SECONDS - started))
released=no
[[ -e $root/run/probe-released ]] && released=yes
if kill -0 "$holder" 2>/dev/null; then
  for ((i = 0; i < 300; i++)); do kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$holder" 2>/dev/null && kill -KILL "$holder"
fi
wait "$holder" || true
waitLine=$(grep "^deps: waiting up to $((hold * 4)) s for apt's lock: Could not get lock /var/lib/dpkg/lock-frontend" <<<"$output" || true)
if [[ $code -eq 0 && $released == yes && -n $waitLine &&
  $(status greetline-probe-missing) == "install ok installed" ]]; then
  check ok "with the lock held $hold s: waited (${took} s), said \"${waitLine#deps: }\", then installed what was missing"
else
  check no "with the lock held $hold s: status $code after ${took} s, lock released before: $released, missing package '$(status greetline-probe-missing)', output: $output"
fi
installing=$(grep -c '^deps: installing' <<<"$output" || true)
[[ $installing == 1 ]] && grep -qx 'deps: installing greetline-probe-missing' <<<"$output" ||
  check no "installs only the missing package: $(printf %q "$output")"
exit "$failed"
INSIDE
timeout --kill-after=10 $((hold * 12 + 120)) unshare -n -m --propagation private \
  bash "$work/inside.sh" "$root" "$hold"
