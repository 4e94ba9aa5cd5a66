# shellcheck shell=bash
# shellcheck disable=SC2154 # the globals are set by package-checks.sh
# Sourced by package-checks.sh: the package as built, installed and linted.

checkBuild() {
  needTool dpkg-shlibdeps dpkg-dev
  needTool file file
  needTool strip binutils
  [[ -n "$tool" && -n "$toolArg" ]] || fail "build needs CPACK and CPACK_CONFIG"
  rm -rf "$debDir"
  "$tool" -G DEB --config "$toolArg" -B "$debDir"
  findDeb
  echo "ok: built $deb"
}

# `cmake --install` into a scratch prefix lays out what the package ships,
# and the unit starts the binary that was installed there.
checkInstall() {
  [[ -n "$tool" && -n "$toolArg" ]] || fail "install needs CMAKE and BUILD_DIR"
  needTool file file
  makeWorkDir
  local prefix=$WORK_DIR/opt/greetline path
  "$tool" --install "$toolArg" --prefix "$prefix" --strip >"$WORK_DIR/install.log" ||
    fail "cmake --install failed: $(cat "$WORK_DIR/install.log")"
  for path in sbin/greetline share/man/man8/greetline.8.gz share/doc/greetline/copyright \
    share/doc/greetline/changelog.gz lib/systemd/system/greetline.service; do
    [[ -f "$prefix/$path" ]] || fail "cmake --install did not install $path"
  done
  file "$prefix/sbin/greetline" | grep -q ', stripped' || fail "cmake --install --strip left the binary unstripped"
  grep -qx "ExecStart=$prefix/sbin/greetline" "$prefix/lib/systemd/system/greetline.service" ||
    fail "the installed unit does not start $prefix/sbin/greetline: $(grep ExecStart "$prefix/lib/systemd/system/greetline.service")"
  zcat "$prefix/share/doc/greetline/changelog.gz" | cmp -s - "$packaging/changelog" ||
    fail "the installed changelog.gz is not packaging/changelog"
  echo "ok: cmake --install --prefix $prefix --strip"
}

# field NAME: one field of the package's control file.
field() {
  dpkg-deb -f "$deb" "$1"
}

expectField() {
  local value
  value=$(field "$1")
  [[ "$value" =~ $2 ]] || fail "control field $1 is '$value', expected /$2/"
  echo "ok: $1: $value"
}

# A gzip member written with -n has no file name and a zero time stamp.
expectReproducibleGzip() {
  local header
  header=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  [[ "$header" == 1f8b0800000000* ]] || fail "$1 is not gzip -n output (header $header)"
}

checkContents() {
  extractDeb
  needTool file file
  expectField Package '^greetline$'
  expectField Section '^net$'
  expectField Priority '^optional$'
  expectField Depends 'libc6 \(>= [0-9.]+\)'
  expectField Maintainer '^[^<]+ <[^@>]+@[^>]+>$'
  [[ $(field Description | wc -l) -gt 3 ]] || fail "the package has no long description"

  local expected actual
  expected=$(printf '%s\n' \
    ./usr/lib/systemd/system/greetline.service \
    ./usr/sbin/greetline \
    ./usr/share/doc/greetline/changelog.gz \
    ./usr/share/doc/greetline/copyright \
    ./usr/share/lintian/overrides/greetline \
    ./usr/share/man/man8/greetline.8.gz)
  actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
  [[ "$actual" == "$expected" ]] || fail "the package holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
  if dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep -q .; then
    fail "files not owned by root: $(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"
  fi
  echo "ok: file list and ownership"

  file "$root/usr/sbin/greetline" | grep -q ', stripped' || fail "the binary is not stripped"
  [[ -x "$root/usr/sbin/greetline" ]] || fail "the binary is not executable"
  expectReproducibleGzip "$root/usr/share/man/man8/greetline.8.gz"
  expectReproducibleGzip "$root/usr/share/doc/greetline/changelog.gz"
  zcat "$root/usr/share/man/man8/greetline.8.gz" | cmp -s - "$packaging/greetline.8" ||
    fail "the packaged manual is not packaging/greetline.8"
  grep -qx 'ExecStart=/usr/sbin/greetline' "$root/$UNIT_PATH" || fail "the unit does not start /usr/sbin/greetline"
  echo "ok: stripped binary, gzip -n documentation, unit"

  local script
  mkdir "$WORK_DIR/control"
  dpkg-deb -e "$deb" "$WORK_DIR/control"
  for script in postinst prerm postrm; do
    [[ $(stat -c %a "$WORK_DIR/control/$script") == 755 ]] || fail "$script is not mode 0755"
    sh -n "$WORK_DIR/control/$script" || fail "$script is not valid sh"
  done
  echo "ok: maintainer scripts"
}

# The package installed into a scratch root serves a real client.
checkInstalledServes() {
  findDeb
  enterCheckNetns
  extractDeb
  startService "$root/usr/sbin/greetline"
  timeout 10 bash -c 'exec 3</dev/tcp/127.0.0.1/10038 && cat <&3' >"$WORK_DIR/out"
  expectGreeting "$WORK_DIR/out" "a client of the installed $root/usr/sbin/greetline"
  stopService
}

checkLintian() {
  needTool lintian lintian
  findDeb
  echo "lintian $(lintian --version | awk '{print $2}') on ${deb##*/}:"
  # Info and pedantic tags are shown too, but only errors and warnings fail.
  lintian --display-info --pedantic --show-overrides --fail-on error,warning "$deb"
  echo "ok: lintian reports no errors or warnings"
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
