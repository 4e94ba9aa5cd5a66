#!/usr/bin/env bash
# CI: the image of scripts/image.sh, one OCI image index over the images of
# scripts/dist.sh --image for every architecture of
# scripts/release-architectures.sh (build/dist, made and checked for
# reproducibility by 91-dist.sh), and its docker-archives, as users meet
# them.
#  1. scripts/image.sh run twice, on the same archives, gives the same bytes.
#  2. skopeo reads the archive as an index with exactly one manifest per
#     architecture, each the digest of that architecture's own image, under
#     its OCI platform name (i386 as 386); for
#     each platform it picks, the annotations users read (title, version,
#     revision, created, licenses, source) say what the commit and
#     debian/changelog say, the user is not root, the architecture is that
#     platform's and the layer's /usr/sbin/greetline is a static PIE for it
#     (ELF machine, class and byte order);
#     `skopeo copy --all` keeps the index's digest.
#  3. Each docker-archive is what `docker load` reads (Docker Engine does
#     not run here): manifest.json with one image tagged greetline:VERSION,
#     its config the platform's own (same digest as in the index), each
#     layer the one the config's diff_ids name, holding the same binary.
#  4. podman load takes the index and keeps this machine's platform, and in
#     a container of it (its own network namespace, the service as PID 1, as
#     user 65534):
#     - a second container joined to its network namespace (--network
#       container:NAME) reads exact lines, with busybox's nc from an image
#       made from scratch here;
#     - a second service there finds the port held: it writes the bind line
#       and exits 0;
#     - `podman stop -t 2` ends it with status 143, so within 2 s of
#       SIGTERM (after that podman would kill it: 137);
#     - started again, SIGQUIT (podman kill) gives status 2 and the report
#       in `podman logs`.
#     Then in a pod (podman pod create; the client's image is its infra
#     image, so no image is pulled), another container of the pod reads
#     exact lines; and podman loads this machine's docker-archive as the
#     same image.
#  5. The README's container commands as it writes them, in build/dist: its
#     sha256sum -c, podman load, the two containers and the pod (with
#     catatonit, as it says), each client's exact line, its podman image
#     inspect (this machine's platform) and its uninstall (podman rmi). Its
#     docker.io/library/busybox is the scratch busybox under that name, so
#     nothing is pulled.
#  6. podman pull --arch of each other platform takes that one's image from
#     the index. It is not run: this step has no emulator; skopeo checked
#     its image above.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
script=$(realpath "$0")
readonly script
cd "$(dirname "$script")/../.."
readonly STEP=92-container
# shellcheck source=../lib/step.sh
source .ci/lib/step.sh
# shellcheck source=../lib/release-checks.sh
source .ci/lib/release-checks.sh
# shellcheck source=../../scripts/release-architectures.sh
source scripts/release-architectures.sh

readonly WORK=$PWD/build/container-ci
readonly DIST=$PWD/build/dist
readonly SERVICE=greetline-ci-service
readonly POD=greetline-ci-pod
readonly CLIENT_IMAGE=localhost/greetline-ci-client:scratch
readonly STOP_GRACE_S=2

version=$(sed -n '1s/^greetline (\([^)]*\)).*/\1/p' debian/changelog)
readonly version
readonly IMAGE=localhost/greetline:$version
readonly ARCHIVE=$DIST/greetline-$version-linux.oci.tar
readonly ARCHES=("${RELEASE_ARCHES[@]}")
case $(uname -m) in
x86_64) NATIVE=amd64 ;;
aarch64) NATIVE=arm64 ;;
*) NATIVE=$(uname -m) ;;
esac
readonly NATIVE

# podman, with the step's own configuration and state.
pod() {
  CONTAINERS_CONF=$WORK/containers.conf CONTAINERS_STORAGE_CONF=$WORK/storage.conf \
    TMPDIR=$WORK/tmp timeout --kill-after=10 60 podman "$@"
}

# --- inside the private mount namespace ---------------------------------------

check() { [[ $1 == "$2" ]] || fail "$3: got $(printf %q "$1"), want $(printf %q "$2")"; }

insideCleanUp() {
  local status=$?
  local name
  for name in $(readmeContainers); do pod rm -f -t 0 "$name" >/dev/null 2>&1; done
  for name in $(readmePods); do pod pod rm -f -t 0 "$name" >/dev/null 2>&1; done
  pod rm -f -t 0 "$SERVICE-held" >/dev/null 2>&1
  pod rm -f -t 0 "$SERVICE" >/dev/null 2>&1
  pod pod rm -f -t 0 "$POD" >/dev/null 2>&1
  exit "$status"
}

# readsLine ARGS...: a client container, run with ARGS, reads an exact line.
readsLine() {
  pod run --rm "$@" --entrypoint /bin/busybox "$CLIENT_IMAGE" nc 127.0.0.1 10038 >"$WORK/line" ||
    fail "the client container ($*) failed"
  cmp -s "$WORK/line" <(printf '200 smtp1:\n') || cmp -s "$WORK/line" <(printf '200 smtp2:\n') ||
    fail "the client container ($*) got $(od -An -c "$WORK/line")"
}

# listensWithin5s PID: waits until the service PID listens, which it does
# within milliseconds, reading its own network namespace's table through
# its PID (the address as the kernel writes it for this CPU).
listensWithin5s() {
  local i
  for ((i = 0; i < 100; i++)); do
    grep -qE ' (0100007F|7F000001):2736 00000000:0000 0A ' "/proc/$1/net/tcp" && return 0
    sleep 0.05
  done
}

# The README's podman commands, as it writes them, in its order: the lines
# of its code blocks that start with podman, and its inline ones.
readmeCommands() { sed -n 's/^    \(podman .*\)$/\1/p' README.md; }
# shellcheck disable=SC2016 # the backquotes are the README's code spans
readmeInline() { grep -o '`podman [^`]*`' README.md | tr -d '`'; }
readmeContainers() { readmeCommands | sed -n 's/^podman run -d .*--name \([^ ]*\).*/\1/p'; }
readmePods() { readmeCommands | sed -n 's/^podman pod create .*--name \([^ ]*\).*/\1/p'; }

# readmeAsWritten: runs the README's podman commands in build/dist, with
# podman as this step's own, at a person's pace: each container that a
# command starts listens before the next command runs. Each client command
# must print an exact line; the inspect command must name this machine's
# platform. Then its uninstall: the containers removed, its podman rmi.
readmeAsWritten() {
  local line name out commands=0 clients=0 sums
  sums=$(sed -n 's/^    \(sha256sum -c .*\)$/\1/p' README.md | sort -u)
  [[ $(wc -l <<<"$sums") -eq 1 && -n $sums ]] || fail "the README gives no one sha256sum -c command: $sums"
  out=$(cd "$DIST" && eval "$sums") || fail "the README's $sums failed: $out"
  # shellcheck disable=SC2317 # called by the README's commands, through eval
  podman() { pod "$@"; }
  while read -r line; do
    out=$(cd "$DIST" && eval "$line" 2>"$WORK/readme.err") || fail "the README's command failed: $line: $(cat "$WORK/readme.err")"
    commands=$((commands + 1))
    if [[ $line == *" nc 127.0.0.1 10038"* ]]; then
      [[ $out == "200 smtp1:" || $out == "200 smtp2:" ]] || fail "the README's client got $(printf %q "$out"): $line"
      clients=$((clients + 1))
    fi
    name=$(sed -n 's/^podman run -d .*--name \([^ ]*\).*/\1/p' <<<"$line")
    [[ -z $name ]] || listensWithin5s "$(pod inspect --format '{{.State.Pid}}' "$name")"
  done < <(readmeCommands)
  ((commands >= 6 && clients >= 2)) ||
    fail "the README gives $commands podman commands, $clients of them clients: fewer than it did"
  while read -r line; do
    case $line in
    "podman image inspect "*)
      out=$(eval "$line") || fail "the README's command failed: $line"
      check "$out" "$NATIVE" "what the README's inspect command shows"
      ;;
    "podman rmi "*)
      for name in $(readmeContainers); do pod rm -f -t 0 "$name" >/dev/null; done
      for name in $(readmePods); do pod pod rm -f -t 0 "$name" >/dev/null; done
      pod rm -f -t 0 "$SERVICE" >/dev/null
      pod pod rm -f -t 0 "$POD" >/dev/null
      eval "$line" >/dev/null || fail "the README's uninstall failed: $line"
      if pod image exists "$IMAGE"; then fail "$IMAGE is still there after: $line"; fi
      ;;
    esac
  done < <(readmeInline)
  unset -f podman
  say "the README's $sums and $commands podman commands as written: $clients exact lines; its inspect and uninstall"
}

inside() {
  umount -l /sys/fs/cgroup
  mount -t cgroup2 cgroup2 /sys/fs/cgroup
  for dir in /dev/shm /run/containers /var/lib/containers; do
    mkdir -p "$dir"
    mount -t tmpfs tmpfs "$dir"
  done
  trap insideCleanUp EXIT

  pod load -q -i "$ARCHIVE" >"$WORK/load.log" 2>&1 || { cat "$WORK/load.log" >&2; fail "podman load failed"; }
  grep -qx "Loaded image: $IMAGE" "$WORK/load.log" || fail "podman load named it otherwise: $(cat "$WORK/load.log")"
  check "$(pod image inspect --format '{{.Architecture}} {{.Id}}' "$IMAGE")" \
    "$NATIVE $(cat "$WORK/config-$NATIVE.id")" "the platform podman load kept from the index"
  say "podman load of the index: $IMAGE, this machine's $NATIVE image"
  # Its entry point is the pod's infra process; a client names its own.
  pod import -q --change 'ENTRYPOINT ["/bin/busybox", "sleep", "3600"]' "$WORK/client.tar" \
    "$CLIENT_IMAGE" >/dev/null || fail "podman import of the client failed"
  # The README's client, under the name it gives, so that no image is pulled.
  pod import -q --change 'CMD ["sh"]' "$WORK/client.tar" docker.io/library/busybox:latest >/dev/null ||
    fail "podman import of the README's client failed"

  pod run -d --name "$SERVICE" "$IMAGE" >/dev/null || fail "podman run failed"
  local pid i held begun stopMs
  pid=$(pod inspect --format '{{.State.Pid}}' "$SERVICE")
  check "$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")" 65534 "the service's user ID"
  listensWithin5s "$pid"
  for ((i = 0; i < 5; i++)); do readsLine --network "container:$SERVICE"; done
  say "5 exact lines from a second container in the service's network namespace"

  held=$(pod run --name "$SERVICE-held" --network "container:$SERVICE" "$IMAGE"; echo "status $?")
  check "$held" $'listen tcp4 127.0.0.1:10038: bind: address already in use\nstatus 0' \
    "a second service in the same network namespace"
  pod rm "$SERVICE-held" >/dev/null
  say "a second service there: the bind line, status 0"

  # Stopped with 2 s of grace: a service still there 2 s after SIGTERM is
  # killed (SIGKILL, 137), as an init that ignored it would be.
  begun=$(date +%s%N)
  pod stop -t "$STOP_GRACE_S" "$SERVICE" >/dev/null || fail "podman stop failed"
  stopMs=$((($(date +%s%N) - begun) / 1000000))
  check "$(pod inspect --format '{{.State.ExitCode}}' "$SERVICE")" 143 \
    "the status after podman stop -t $STOP_GRACE_S (137: still running $STOP_GRACE_S s after SIGTERM)"
  say "podman stop -t $STOP_GRACE_S: status 143 (podman stop returned after $stopMs ms)"

  pod start "$SERVICE" >/dev/null || fail "podman start failed"
  pid=$(pod inspect --format '{{.State.Pid}}' "$SERVICE")
  listensWithin5s "$pid"
  pod logs "$SERVICE" >"$WORK/before.out" 2>"$WORK/before.err"
  pod kill --signal QUIT "$SERVICE" >/dev/null || fail "podman kill --signal QUIT failed"
  check "$(pod wait "$SERVICE")" 2 "the status after SIGQUIT"
  pod logs "$SERVICE" >"$WORK/logs.out" 2>"$WORK/logs.err"
  check "$(cat "$WORK/logs.out")" "" "podman logs, standard output"
  check "$(cat "$WORK/logs.err")" "SIGQUIT: quit" "podman logs, standard error"
  say "SIGQUIT: status 2, 'SIGQUIT: quit' in podman logs"
  pod rm "$SERVICE" >/dev/null

  pod pod create --name "$POD" --infra-image "$CLIENT_IMAGE" >/dev/null || fail "podman pod create failed"
  pod run -d --pod "$POD" --name "$SERVICE" "$IMAGE" >/dev/null || fail "podman run --pod failed"
  pid=$(pod inspect --format '{{.State.Pid}}' "$SERVICE")
  listensWithin5s "$pid"
  for ((i = 0; i < 3; i++)); do readsLine --pod "$POD"; done
  say "in a pod: 3 exact lines from another container of the pod"

  local dockerImage=docker.io/library/greetline:$version
  pod load -q -i "$DIST/greetline-$version-linux-$NATIVE.docker.tar" >"$WORK/load-docker.log" 2>&1 ||
    { cat "$WORK/load-docker.log" >&2; fail "podman load of the docker-archive failed"; }
  check "$(pod image inspect --format '{{.Id}}' "$dockerImage")" "$(cat "$WORK/config-$NATIVE.id")" \
    "the image podman loaded from the $NATIVE docker-archive"
  say "the $NATIVE docker-archive loads as $dockerImage, the index's $NATIVE image"

  readmeAsWritten

  # Asked for another platform, podman takes that one from the index (it
  # is not run: this step has no emulator).
  local arch
  for arch in "${ARCHES[@]}"; do
    [[ $arch != "$NATIVE" ]] || continue
    releaseArch "$arch"
    options=(--arch "${archPlatform%%/*}")
    [[ $archPlatform != */* ]] || options+=(--variant "${archPlatform#*/}")
    pod pull -q "${options[@]}" "oci-archive:$ARCHIVE" >"$WORK/pull-$arch.id" 2>"$WORK/pull-$arch.err" ||
      fail "podman pull --arch $arch of the index failed: $(cat "$WORK/pull-$arch.err")"
    check "$(cat "$WORK/pull-$arch.id")" "$(cat "$WORK/config-$arch.id")" "the image podman pull --arch $arch took from the index"
    check "$(pod image inspect --format '{{.Architecture}}' "$IMAGE")" "${archPlatform%%/*}" "the architecture of the image podman pull --arch $arch named $IMAGE"
    pod rmi "$IMAGE" >/dev/null
    say "podman pull --arch $arch takes the index's $arch image"
  done
}

if [[ ${1:-} == --inside ]]; then
  inside
  exit 0
fi

# --- the image as skopeo sees it, then podman -----------------------------------

[[ $(id -u) -eq 0 ]] || fail "needs root (podman with crun, a private mount namespace)"
needs container static -- skopeo podman conmon crun catatonit busybox unshare mount umount readelf tar sha256sum
for arch in "${ARCHES[@]}"; do
  [[ -f $DIST/greetline-$version-linux-$arch.oci.tar ]] ||
    fail "no $DIST/greetline-$version-linux-$arch.oci.tar: run .ci/steps/91-dist.sh first"
done
started=$SECONDS
rm -rf "$WORK"
mkdir -p "$WORK/tmp" "$WORK/networks"

# --- 1. the same bytes from the same archives ----------------------------------

made=("greetline-$version-linux.oci.tar")
for arch in "${ARCHES[@]}"; do made+=("greetline-$version-linux-$arch.docker.tar"); done
scripts/image.sh "${ARCHES[@]}" >"$WORK/image.log" 2>&1 || { cat "$WORK/image.log" >&2; fail "scripts/image.sh failed"; }
mkdir -p "$WORK/again"
for arch in "${ARCHES[@]}"; do
  cp "$DIST/greetline-$version-linux-$arch.oci.tar" "$WORK/again/"
done
GREETLINE_DIST_DIR=$WORK/again TZ=Pacific/Chatham scripts/image.sh "${ARCHES[@]}" >"$WORK/image-again.log" 2>&1 ||
  { cat "$WORK/image-again.log" >&2; fail "scripts/image.sh failed the second time"; }
for file in "${made[@]}"; do
  cmp -s "$DIST/$file" "$WORK/again/$file" || fail "two runs of scripts/image.sh made different $file"
  grep -qx "$(sha256sum "$DIST/$file" | cut -d' ' -f1)  $file" "$DIST/SHA256SUMS" ||
    fail "SHA256SUMS has no right line for $file"
done
say "scripts/image.sh: ${made[*]}, the same bytes from a second run, in SHA256SUMS"

# --- 2. the index, and each platform it names, as skopeo sees them ------------

# digestOf FILE: the sha256 digest of FILE's bytes.
digestOf() { sha256sum "$1" | cut -d' ' -f1; }

raw=$(skopeo inspect --raw "oci-archive:$ARCHIVE") || fail "skopeo cannot read $ARCHIVE"
grep -q '"mediaType":"application/vnd.oci.image.index.v1+json"' <<<"$raw" ||
  fail "$ARCHIVE holds no image index: $raw"
# platformOf ARCH: ARCH's platform as the index writes it.
platformOf() {
  releaseArch "$1" || fail "no release architecture $1"
  local platform="\"architecture\":\"${archPlatform%%/*}\",\"os\":\"linux\""
  [[ $archPlatform != */* ]] || platform+=",\"variant\":\"${archPlatform#*/}\""
  echo "\"platform\":{$platform}"
}
platforms=$(grep -o '"platform":{[^}]*}' <<<"$raw" | LC_ALL=C sort)
check "$platforms" "$(for arch in "${ARCHES[@]}"; do platformOf "$arch"; done | LC_ALL=C sort)" "the platforms of the index"
created=$(date -u -d "@$(date -u -d "$(sed -n 's/^ -- .*>  \(.*\)$/\1/p' debian/changelog | head -n 1)" +%s)" +%Y-%m-%dT%H:%M:%SZ)
for arch in "${ARCHES[@]}"; do
  own=$(tar -xOf "$DIST/greetline-$version-linux-$arch.oci.tar" index.json | grep -o 'sha256:[0-9a-f]*')
  grep -qF "\"digest\":\"$own\",\"size\":$(tar -xOf "$DIST/greetline-$version-linux-$arch.oci.tar" index.json | sed -n 's/.*"size":\([0-9]*\).*/\1/p'),$(platformOf "$arch")" <<<"$raw" ||
    fail "the index's $arch manifest is not the $arch image's own ($own)"
  releaseArch "$arch"
  override=(--override-arch "${archPlatform%%/*}")
  [[ $archPlatform != */* ]] || override+=(--override-variant "${archPlatform#*/}")
  inspect=$(skopeo inspect "${override[@]}" "oci-archive:$ARCHIVE")
  config=$(skopeo inspect --config "${override[@]}" "oci-archive:$ARCHIVE")
  for annotation in title=greetline "version=$version" "revision=$(git rev-parse HEAD)" \
    "created=$created" "licenses=MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1" source=https://greetline.invalid; do
    grep -Fq "\"org.opencontainers.image.${annotation%%=*}\": \"${annotation#*=}\"" <<<"$inspect" ||
      fail "the $arch image has no annotation org.opencontainers.image.$annotation"
    grep -Fq "\"org.opencontainers.image.${annotation%%=*}\":\"${annotation#*=}\"" <<<"$raw" ||
      fail "the index has no annotation org.opencontainers.image.$annotation"
  done
  grep -q '"User": "65534:65534"' <<<"$config" || fail "the $arch image does not run as user 65534:$(grep '"User"' <<<"$config" || echo ' no User')"
  grep -q "\"architecture\": \"${archPlatform%%/*}\"" <<<"$config" || fail "the platform $arch of the index is an image for another"
  skopeo copy -q "${override[@]}" "oci-archive:$ARCHIVE" "dir:$WORK/$arch" || fail "skopeo copy of the $arch platform failed"
  sha256sum "$WORK/$arch/manifest.json" | cut -d' ' -f1 >"$WORK/manifest-$arch.id"
  [[ "sha256:$(cat "$WORK/manifest-$arch.id")" == "$own" ]] || fail "skopeo picked another manifest for $arch"
  configFile=$(sed -n 's/.*"config":{[^}]*"digest":"sha256:\([0-9a-f]*\)".*/\1/p' "$WORK/$arch/manifest.json")
  echo "$configFile" >"$WORK/config-$arch.id"
  layer=$(sed -n 's/.*"layers":\[{[^}]*"digest":"sha256:\([0-9a-f]*\)".*/\1/p' "$WORK/$arch/manifest.json")
  mkdir -p "$WORK/$arch-root"
  tar -xzf "$WORK/$arch/$layer" -C "$WORK/$arch-root"
  checkStaticPieFor "$WORK/$arch-root/usr/sbin/greetline" "$archElf"
  say "$arch ($archPlatform): manifest $own, annotations, user 65534, a static PIE for $arch as /usr/sbin/greetline"
done
skopeo copy -q --all "oci-archive:$ARCHIVE" "oci:$WORK/copy:greetline:$version" || fail "skopeo copy --all of $ARCHIVE failed"
indexDigest=$(tar -xOf "$ARCHIVE" index.json | grep -o 'sha256:[0-9a-f]*')
grep -q "\"digest\":\"$indexDigest\"" "$WORK/copy/index.json" || fail "skopeo copy --all changed the index: $(cat "$WORK/copy/index.json")"
say "index $indexDigest: $(stat -c %s "$ARCHIVE") bytes, ${ARCHES[*]}; skopeo copy --all keeps its digest"

# --- 3. the docker-archives ---------------------------------------------------

for arch in "${ARCHES[@]}"; do
  docker=$DIST/greetline-$version-linux-$arch.docker.tar
  unpacked=$WORK/$arch-docker
  mkdir -p "$unpacked"
  tar -xf "$docker" -C "$unpacked"
  manifest=$(cat "$unpacked/manifest.json")
  check "$(grep -o '"RepoTags":\[[^]]*\]' <<<"$manifest")" "\"RepoTags\":[\"docker.io/library/greetline:$version\"]" \
    "the tag of the $arch docker-archive (docker load names it greetline:$version)"
  check "$(grep -o '"Config":' <<<"$manifest" | wc -l)" 1 "images in the $arch docker-archive"
  configName=$(sed -n 's/.*"Config":"\([^"]*\)".*/\1/p' <<<"$manifest")
  check "$(digestOf "$unpacked/$configName")" "$(cat "$WORK/config-$arch.id")" "the config of the $arch docker-archive"
  check "${configName%.json}" "$(cat "$WORK/config-$arch.id")" "the config's name in the $arch docker-archive"
  layers=$(sed -n 's/.*"Layers":\[\([^]]*\)\].*/\1/p' <<<"$manifest" | tr -d '"' | tr , '\n')
  diffIds=$(tr -d ' \n' <"$unpacked/$configName" | sed -n 's/.*"diff_ids":\[\([^]]*\)\].*/\1/p' | tr -d '"' | tr , '\n')
  sums=$(while read -r layer; do echo "sha256:$(digestOf "$unpacked/$layer")"; done <<<"$layers")
  check "$sums" "$diffIds" "the layers of the $arch docker-archive against its config's diff_ids"
  mkdir -p "$unpacked/root"
  tar -xf "$unpacked/$(head -n 1 <<<"$layers")" -C "$unpacked/root"
  cmp -s "$unpacked/root/usr/sbin/greetline" "$WORK/$arch-root/usr/sbin/greetline" ||
    fail "the $arch docker-archive holds another binary than the index's $arch image"
  say "$arch docker-archive: manifest.json tags greetline:$version, the index's config, layers as diff_ids, the same binary"
done
timed "the image read and copied by skopeo"

# The client's image: busybox, static, alone, from scratch.
mkdir -p "$WORK/client/bin"
install -m 0755 "$(command -v busybox)" "$WORK/client/bin/busybox"
ln -s busybox "$WORK/client/bin/sh"
ln -s busybox "$WORK/client/bin/nc"
tar --create --file="$WORK/client.tar" --directory="$WORK/client" --owner=0 --group=0 --numeric-owner bin

cat >"$WORK/containers.conf" <<CONF
[containers]
cgroups = "disabled"
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=4096:4096"]
log_driver = "k8s-file"
netns = "none"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$WORK/events.log"
tmp_dir = "$WORK/libpod"
runtime = "crun"
[network]
network_config_dir = "$WORK/networks"
CONF
cat >"$WORK/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$WORK/storage"
runroot = "$WORK/run"
CONF
unshare -m --propagation private bash "$script" --inside || fail "the image under podman (above)"
timed "the image under podman"
say "done in $((SECONDS - started)) s"
