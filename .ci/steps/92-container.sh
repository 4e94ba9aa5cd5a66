#!/usr/bin/env bash
# CI: the amd64 image of scripts/dist.sh (build/dist, made and checked for
# reproducibility by 91-dist.sh) as users run it, under podman with crun.
#  1. skopeo reads the OCI archive and copies it; the annotations users read
#     (title, version, revision, created, licenses, source) say what the
#     commit and debian/changelog say; the user is not root.
#  2. podman load takes it, and in a container of it (its own network
#     namespace, the service as PID 1, as user 65534):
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
#     exact lines.
# podman's state is the step's own (build/container-ci: storage, run and
# temporary directories, its own containers.conf and storage.conf), and
# podman runs in a private mount namespace with private /dev/shm (its
# locks), /run/containers and /var/lib/containers, so neither parallel jobs
# nor the machine's own podman see it. Two limits of these sandboxes are
# worked around there: podman's default descriptor and process limits are
# above this machine's hard limits, and crun refuses a hybrid cgroup layout
# (the namespace mounts cgroup2 alone on /sys/fs/cgroup) and cannot load its
# device filter (cgroups are disabled for the containers).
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

readonly WORK=$PWD/build/container-ci
readonly DIST=$PWD/build/dist
readonly SERVICE=greetline-ci-service
readonly POD=greetline-ci-pod
readonly CLIENT_IMAGE=localhost/greetline-ci-client:scratch
readonly STOP_GRACE_S=2

version=$(sed -n '1s/^greetline (\([^)]*\)).*/\1/p' debian/changelog)
readonly version
readonly IMAGE=localhost/greetline:$version
readonly ARCHIVE=$DIST/greetline-$version-linux-amd64.oci.tar

# podman, with the step's own configuration and state.
pod() {
  CONTAINERS_CONF=$WORK/containers.conf CONTAINERS_STORAGE_CONF=$WORK/storage.conf \
    TMPDIR=$WORK/tmp timeout --kill-after=10 60 podman "$@"
}

# --- inside the private mount namespace ---------------------------------------

check() { [[ $1 == "$2" ]] || fail "$3: got $(printf %q "$1"), want $(printf %q "$2")"; }

insideCleanUp() {
  local status=$?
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
  # Its entry point is the pod's infra process; a client names its own.
  pod import -q --change 'ENTRYPOINT ["/bin/busybox", "sleep", "3600"]' "$WORK/client.tar" \
    "$CLIENT_IMAGE" >/dev/null || fail "podman import of the client failed"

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
}

if [[ ${1:-} == --inside ]]; then
  inside
  exit 0
fi

# --- the image as skopeo sees it, then podman -----------------------------------

[[ $(id -u) -eq 0 ]] || fail "needs root (podman with crun, a private mount namespace)"
needs container -- umoci skopeo podman conmon crun busybox unshare mount umount
[[ -f $ARCHIVE ]] || fail "no $ARCHIVE: run .ci/steps/91-dist.sh first"
started=$SECONDS
rm -rf "$WORK"
mkdir -p "$WORK/tmp" "$WORK/networks"

inspect=$(skopeo inspect "oci-archive:$ARCHIVE") || fail "skopeo cannot read $ARCHIVE"
config=$(skopeo inspect --config "oci-archive:$ARCHIVE")
digest=$(sed -n 's/^ *"Digest": "\(.*\)",$/\1/p' <<<"$inspect")
created=$(date -u -d "@$(date -u -d "$(sed -n 's/^ -- .*>  \(.*\)$/\1/p' debian/changelog | head -n 1)" +%s)" +%Y-%m-%dT%H:%M:%SZ)
for annotation in title=greetline "version=$version" "revision=$(git rev-parse HEAD)" \
  "created=$created" "licenses=MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1" source=https://greetline.invalid; do
  grep -Fq "\"org.opencontainers.image.${annotation%%=*}\": \"${annotation#*=}\"" <<<"$inspect" ||
    fail "the image has no annotation org.opencontainers.image.$annotation"
done
grep -q '"User": "65534:65534"' <<<"$config" || fail "the image does not run as user 65534:$(grep '"User"' <<<"$config" || echo ' no User')"
grep -q '"architecture": "amd64"' <<<"$config" || fail "the image is not for amd64"
skopeo copy -q "oci-archive:$ARCHIVE" "oci:$WORK/copy:greetline:$version" || fail "skopeo copy of $ARCHIVE failed"
grep -q "\"digest\":\"$digest\"" "$WORK/copy/index.json" || fail "skopeo copy changed the manifest: $(cat "$WORK/copy/index.json")"
say "image $digest: $(stat -c %s "$ARCHIVE") bytes; annotations, user 65534, skopeo copy keeps the digest"

# The client's image: busybox, static, alone, from scratch.
mkdir -p "$WORK/client/bin"
install -m 0755 "$(command -v busybox)" "$WORK/client/bin/busybox"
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
timed "the image read and copied by skopeo"
unshare -m --propagation private bash "$script" --inside || fail "the image under podman (above)"
timed "the image under podman"
say "done in $((SECONDS - started)) s"
