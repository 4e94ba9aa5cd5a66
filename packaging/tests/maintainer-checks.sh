# shellcheck shell=bash
# shellcheck disable=SC2154 # the globals are set by package-checks.sh
# Sourced by package-checks.sh: the maintainer scripts, run against stubs of
# the systemd helpers.

# Stubs for the systemd helpers that log how the maintainer scripts call
# them; was-enabled answers as STUB_WAS_ENABLED says (0: enabled).
makeStubs() {
  local stubs=$WORK_DIR/stubs name
  mkdir -p "$stubs"
  for name in deb-systemd-helper deb-systemd-invoke systemctl; do
    cat >"$stubs/$name" <<EOF
#!/bin/sh
echo "$name \$*" >>"\$STUB_LOG"
if [ "\$1 \$2" = "--quiet was-enabled" ]; then exit "\${STUB_WAS_ENABLED:-0}"; fi
exit 0
EOF
    chmod 755 "$stubs/$name"
  done
  stubPath=$stubs
}

# maintainerCase SYSTEMD_RUNNING HELPERS WAS_ENABLED SCRIPT ARGS EXPECTED_CALLS
#   SYSTEMD_RUNNING: yes makes /run/systemd/system exist (in a private mount
#   namespace); HELPERS: yes puts the stubs on PATH, no leaves none at all.
maintainerCase() {
  local running=$1 helpers=$2 wasEnabled=$3 script=$4 args=$5 expected=$6
  local log=$WORK_DIR/calls.log errors=$WORK_DIR/calls.stderr path=/nonexistent status=0
  : >"$log"
  [[ "$helpers" == yes ]] && path=$stubPath
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m --propagation private sh -c '
    if [ "$1" = yes ]; then
      mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system
    else
      mount -t tmpfs tmpfs /run
    fi
    shift
    exec env -i PATH="$1" STUB_LOG="$2" STUB_WAS_ENABLED="$3" /bin/sh "$4" $5
  ' sh "$running" "$path" "$log" "$wasEnabled" "$WORK_DIR/control/$script" "$args" 2>"$errors" || status=$?
  [[ $status -eq 0 ]] || fail "$script $args exited $status: $(cat "$errors")"
  local calls
  calls=$(paste -sd';' "$log")
  [[ "$calls" == "$expected" ]] ||
    fail "$script $args (systemd running: $running, helpers: $helpers) called '$calls', expected '$expected'"
  echo "ok: $script $args (systemd running: $running, helpers: $helpers, was enabled: $wasEnabled)"
}

checkMaintainerScripts() {
  needRoot "a private mount namespace (unshare -m) with its own /run"
  needTool unshare util-linux
  findDeb
  makeWorkDir
  mkdir "$WORK_DIR/control"
  dpkg-deb -e "$deb" "$WORK_DIR/control"
  makeStubs
  local u=greetline.service
  local enable="deb-systemd-helper unmask $u;deb-systemd-helper --quiet was-enabled $u;deb-systemd-helper enable $u"
  local keep="deb-systemd-helper unmask $u;deb-systemd-helper --quiet was-enabled $u;deb-systemd-helper update-state $u"
  local reload="systemctl --system daemon-reload"
  maintainerCase yes yes 0 postinst "configure" "$enable;$reload;deb-systemd-invoke start $u"
  maintainerCase yes yes 0 postinst "configure 0.9.0" "$enable;$reload;deb-systemd-invoke restart $u"
  maintainerCase yes yes 1 postinst "configure 0.9.0" "$keep;$reload;deb-systemd-invoke restart $u"
  maintainerCase no yes 0 postinst "configure" "$enable"
  maintainerCase yes yes 0 postinst "triggered" ""
  maintainerCase yes yes 0 prerm "remove" "deb-systemd-invoke stop $u"
  maintainerCase yes yes 0 prerm "upgrade 1.0.0" ""
  maintainerCase no yes 0 prerm "remove" ""
  maintainerCase yes yes 0 postrm "remove" "$reload"
  maintainerCase yes yes 0 postrm "purge" "deb-systemd-helper purge $u"
  maintainerCase no yes 0 postrm "purge" "deb-systemd-helper purge $u"
  maintainerCase yes yes 0 postrm "upgrade 1.0.0" ""
  # Without init-system-helpers the scripts do nothing and still succeed.
  maintainerCase yes no 0 postinst "configure" ""
  maintainerCase yes no 0 prerm "remove" ""
  maintainerCase yes no 0 postrm "purge" ""
}
