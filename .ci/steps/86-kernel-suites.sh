#!/usr/bin/env bash
# CI: the black-box suites (system, fault, soak, recipes) on Debian 12's own
# kernel of another architecture ARCH (arm64, s390x, armhf), booted under
# qemu-system (TCG, 2 CPUs, 2 GiB), where the tests and the service are both
# native to that kernel:
#   bash .ci/steps/86-kernel-suites.sh ARCH
#  1. fetch: the project's emulator (to list the rows at build time), the
#     kernel that linux-image-FLAVOUR names, and the guest's root: the
#     packages the suites call, unpacked (.ci/lib/guest.sh), shared by every
#     run of the day.
#  2. build: in the cross root of Debian 12, the ARCH cross build with the
#     black-box suites (GREETLINE_TARGET_BLACKBOX=ON), warnings as errors,
#     against the package's own binary when the cross-ARCH job has left it
#     in build/cross/ARCH (CI orders this job after it), otherwise the
#     service of this build.
#  3. image: one initramfs that is the whole guest: the root, the kernel's
#     modules for 9p, virtio-pci and ss, the guest's init, and the build at
#     /mnt, where it was built, so CTest's files hold good unchanged.
#  4. boot and suite: the guest runs the suites as CI runs them natively
#     (CI=true: a row that cannot run fails) and writes its results to
#     build/kernel/ARCH/out over 9p; every row must have run, and a row may
#     skip only for a reason that names this kernel or machine.
# Nothing of the machine changes: the packages are downloaded by an apt of
# its own and never installed; everything is under build/kernel/ARCH.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
cd "$(dirname "$0")/../.."
readonly ARCH=${1:?usage: $0 ARCH (arm64, s390x or armhf)}
readonly STEP=86-kernel-suites-$ARCH
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
# shellcheck source=../lib/cross.sh
source .ci/lib/cross.sh
# shellcheck source=../lib/guest.sh
source .ci/lib/guest.sh

[[ $(id -u) -eq 0 ]] || fail "needs root (chroot, namespaces)"
needs cross kernel-suites -- qemu-system-aarch64 qemu-system-arm qemu-system-s390x apt-get dpkg-deb tar busybox timeout unshare chroot git flock
crossArchitecture "$ARCH" && guestArchitecture "$ARCH" || fail "no guest for $ARCH (arm64, s390x or armhf)"

readonly WORK=$PWD/build/kernel/$ARCH
# Seconds. The build took 1.5-3 minutes with four CPUs; the guest's boot and
# the 268 rows 5-7.5 minutes with two, beside other work.
readonly buildDeadline=1800
readonly guestDeadline=2700
readonly soakSeconds=20

started=$SECONDS
rm -rf --one-file-system "$WORK"
mkdir -p "$WORK/out"

# --- 1. fetch ----------------------------------------------------------------

say "emulator: $(fetchEmulators)"
cp "$EMULATOR_DIR/qemu-$crossQemu" "$WORK/"
timed "fetch: the emulator"
guestRoot "$ARCH"
kernelPackage=$(cat "$guestKernelDir/package")
kernel=$(echo "$guestKernelDir"/boot/vmlinuz-*)
[[ -f $kernel ]] || fail "$kernelPackage has no boot/vmlinuz"
timed "fetch and root: the $ARCH guest's packages and $kernelPackage (fetched in $guestFetchSeconds s, unpacked in $guestRootSeconds s; 0 when made before, by this job or another)"

# --- 2. build ----------------------------------------------------------------

crossBuildRoot=$(crossSuiteRoot) || fail "no $crossSuite cross root for $ARCH"
# The files git knows, as they are in the working tree, so a run by hand
# tests what is being changed.
mkdir -p "$WORK/src"
git ls-files -z --cached --others --exclude-standard | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' files |
  tar --null -T - -cf - | tar -xf - -C "$WORK/src"
# The emulator the cross build's tests run through: qemu-user here (so the
# build can list the rows), the program itself on the guest's own kernel,
# without qemu-user's options, so the CTest files work in both places.
cat >"$WORK/run-target" <<EOF
#!/bin/sh
if [ "\$(uname -m)" != $guestMachine ]; then
  exec /mnt/qemu-$crossQemu "\$@"
fi
while [ \$# -gt 0 ] && ! { [ -f "\$1" ] && [ -x "\$1" ]; }; do
  shift
done
exec "\$@"
EOF
chmod 755 "$WORK/run-target"
debs=(build/cross/"$ARCH"/greetline_*_"$ARCH".deb)
service=()
if [[ -f ${debs[0]} ]]; then
  [[ ${#debs[@]} -eq 1 ]] || fail "more than one $ARCH package: ${debs[*]}"
  dpkg-deb -x "${debs[0]}" "$WORK/package"
  service=(-DGREETLINE_SERVICE_UNDER_TEST=/mnt/package/usr/sbin/greetline)
  say "the service under test: /usr/sbin/greetline of ${debs[0]##*/}"
else
  say "the service under test: this cross build's (no build/cross/$ARCH/greetline_*_$ARCH.deb of the cross-$ARCH job)"
fi
status=0
inCrossRoot "$crossBuildRoot" "$WORK" timeout --kill-after=30 "$buildDeadline" sh -c '
  set -e
  cmake -S /mnt/src -B /mnt/build -G Ninja -DCMAKE_TOOLCHAIN_FILE="/mnt/src/cmake/$1.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DGREETLINE_BENCH=OFF -DGREETLINE_WERROR=ON \
    -DGREETLINE_TARGET_BLACKBOX=ON -DGREETLINE_QEMU=/mnt/run-target "$@"
  cmake --build /mnt/build -j"${GREETLINE_KERNEL_BUILD_JOBS:-3}"
  ctest --test-dir /mnt/build -N -L "^(system|fault|soak|recipes)\$" >/mnt/rows.txt' \
  build "$crossTriplet" "${service[@]}" >"$WORK/build.log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
  tail -n 60 "$WORK/build.log" >&2
  fail "the $ARCH build with the black-box suites failed (status $status, log $WORK/build.log)"
fi
rows=$(sed -n 's/^Total Tests: //p' "$WORK/rows.txt")
[[ ${rows:-0} -gt 0 ]] || fail "the build lists no black-box row"
timed "build: $ARCH, service and suites ($rows rows)"

# --- 3. image ----------------------------------------------------------------

guestImage "$guestRootDir" "$guestKernelDir" "$WORK" "$WORK/initramfs"
timed "image: $(($(stat -c %s "$WORK/initramfs") / 1048576)) MiB"

# --- 4. boot and suite ---------------------------------------------------------

cat >"$WORK/out/run.sh" <<EOF
cd /mnt
export CI=true GREETLINE_SOAK_SECONDS=$soakSeconds
ctest --test-dir /mnt/build -L '^(system|fault|soak|recipes)\$' --no-tests=error -j2 --timeout 900 \\
  --output-on-failure --output-junit /out/junit.xml >/out/ctest.log 2>&1
echo "guest: ctest status \$?"
cp /mnt/build/Testing/Temporary/LastTest.log /out/LastTest.log
EOF
status=0
guestBoot "$kernel" "$WORK/initramfs" "$WORK/out" "$guestDeadline" || status=$?
grep -a '^guest:' "$WORK/out/console.log" | tr -d '\r' || true
bootSeconds=$(sed -n 's/^guest: init at \([0-9.]*\) s.*/\1/p' "$WORK/out/console.log" | tr -d '\r')
suiteSeconds=$(sed -n 's/^guest: run.sh status .* after \([0-9]*\) s/\1/p' "$WORK/out/console.log" | tr -d '\r')
timed "boot and suite: qemu status $status; kernel to init ${bootSeconds:-?} s, suite ${suiteSeconds:-?} s"
[[ -f $WORK/out/ctest.log ]] || { tail -n 40 "$WORK/out/console.log" >&2; fail "the guest wrote no ctest.log"; }

log=$WORK/out/LastTest.log
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$WORK/out/ctest.log" || true)
total=$(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' <<<"$summary")
failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed.*/\1/p' <<<"$summary")
skipped=$(grep -c '\*\*\*Skipped' "$WORK/out/ctest.log" || true)
say "on the $ARCH kernel ($kernelPackage): ${total:-?} rows, $((${total:-0} - ${failed:-0} - skipped)) passed, $skipped skipped, ${failed:-?} failed"
if [[ ${failed:-1} -ne 0 || ${total:-0} -ne $rows ]]; then
  sed -n '/The following tests FAILED/,$p' "$WORK/out/ctest.log" >&2
  fail "the black-box suites failed on the $ARCH kernel (${total:-no} of $rows rows reported; logs in $WORK/out)"
fi
# A skip must name what this kernel or machine lacks: the rows that skip
# under qemu-user have no business skipping here.
# gtest writes the reason on the line after "FILE:LINE: Skipped".
reasons=$(grep -a -A1 ': Skipped\r\?$' "$log" | grep -av -e ': Skipped\r\?$' -e '^--$' | tr -d '\r' | sort | uniq -c || true)
[[ -z $reasons ]] || { say "skipped, with the reason:"; sed 's/^/  /' <<<"$reasons"; }
unnamed=$(grep -avE "$ARCH|$guestMachine|kernel|Debian 12" <<<"$reasons" || true)
[[ -z $unnamed ]] || fail "a row skipped for a reason that names neither the $ARCH kernel nor its machine: $unnamed"
say "done in $((SECONDS - started)) s"
