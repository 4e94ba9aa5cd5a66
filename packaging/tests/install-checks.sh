# shellcheck shell=bash
# shellcheck disable=SC2154 # the globals are set by package-checks.sh
# Sourced by package-checks.sh: what `cmake --install` lays out, and the
# manual page.

# installPrefix: `cmake --install --strip` into a scratch prefix; the prefix
# in PREFIX.
installPrefix() {
  [[ -n "$cmake" && -n "$buildDir" ]] || fail "needs CMAKE and BUILD_DIR"
  [[ -n "$WORK_DIR" ]] || makeWorkDir
  prefix=$WORK_DIR/opt/greetline
  "$cmake" --install "$buildDir" --prefix "$prefix" --strip >"$WORK_DIR/install.log" ||
    fail "cmake --install failed: $(cat "$WORK_DIR/install.log")"
}

# The unit starts the binary and runs the start check that were installed
# there, not the Debian paths.
checkInstall() {
  needTool file file
  installPrefix
  local path unit=$prefix/lib/systemd/system/greetline.service
  for path in sbin/greetline libexec/greetline/wait-listening share/man/man8/greetline.8.gz \
    lib/systemd/system/greetline.service; do
    [[ -f "$prefix/$path" ]] || fail "cmake --install did not install $path"
  done
  [[ -x "$prefix/libexec/greetline/wait-listening" ]] || fail "the start check is not executable"
  file "$prefix/sbin/greetline" | grep -q ', stripped' || fail "cmake --install --strip left the binary unstripped"
  grep -qx "ExecStart=$prefix/sbin/greetline" "$unit" ||
    fail "the installed unit does not start $prefix/sbin/greetline: $(grep '^ExecStart=' "$unit")"
  grep -qx "ExecStartPost=$prefix/libexec/greetline/wait-listening" "$unit" ||
    fail "the installed unit does not run $prefix/libexec/greetline/wait-listening: $(grep '^ExecStartPost=' "$unit")"
  # Installed away from /usr, the manual names the unit and the start check
  # where they are; apart from those lines it is packaging/greetline.8.
  local manual expected
  manual=$(zcat "$prefix/share/man/man8/greetline.8.gz")
  expected=$(sed -e "s|^\.It Pa /usr/lib/systemd/system/|.It Pa $prefix/lib/systemd/system/|" \
    -e "s|^\.Pa /usr/libexec/greetline/|.Pa $prefix/libexec/greetline/|" \
    -e '/^unit shipped with the package$/{N;N;s|.*|unit installed with the service.|;}' "$packaging/greetline.8")
  [[ $manual == "$expected" ]] ||
    fail "the installed manual is not packaging/greetline.8 with the paths of $prefix: $(diff <(echo "$expected") <(echo "$manual") | grep '^[<>]' | paste -sd ' ')"
  echo "ok: cmake --install --prefix $prefix --strip"
}

# mandoc -Tlint also checks every .Xr reference against the manual database
# of /usr/share/man, and only notes "outdated mandoc.db" where that is stale
# or missing. The lint runs in a private mount namespace over an overlay of
# /usr/share/man with a database made afresh, so its output is the page's
# own and the machine's database stays untouched.
checkManpage() {
  needTool mandoc mandoc
  needTool makewhatis mandoc
  needRoot "a private mount namespace (unshare -m) with an overlay on /usr/share/man"
  needTool unshare util-linux
  makeWorkDir
  mkdir "$WORK_DIR/upper" "$WORK_DIR/overlay-work"
  local output status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  output=$(unshare -m --propagation private sh -c '
    mount -t overlay overlay -o "lowerdir=/usr/share/man,upperdir=$1,workdir=$2" /usr/share/man &&
      makewhatis /usr/share/man &&
      mandoc -Tlint "$3"
  ' sh "$WORK_DIR/upper" "$WORK_DIR/overlay-work" "$packaging/greetline.8" 2>&1) || status=$?
  [[ $status -eq 0 && -z "$output" ]] || fail "mandoc -Tlint (status $status):"$'\n'"$output"
  echo "ok: mandoc -Tlint packaging/greetline.8 reports nothing"
}
