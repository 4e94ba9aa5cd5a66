#!/usr/bin/env bash
# One image for every architecture, from the per-architecture OCI archives
# of `scripts/dist.sh --image` (build/dist/greetline-VERSION-linux-ARCH.oci.tar):
#   build/dist/greetline-VERSION-linux.oci.tar  an OCI archive whose one
#       name, greetline:VERSION, is an image index with a manifest per
#       architecture, so that `podman load`, `podman run` and a registry
#       (`skopeo copy --all`) give each host its own platform under one tag;
#   build/dist/greetline-VERSION-linux-ARCH.docker.tar  per architecture, a
#       docker-archive (manifest.json, uncompressed layer, tagged
#       greetline:VERSION) that `docker load` takes as it is: Docker
#       Engine's classic store loads no OCI layout and no index, so one file
#       per architecture;
# and their lines in build/dist/SHA256SUMS (the lines of the files it makes
# replaced, the others kept).
# Usage: scripts/image.sh [ARCH...]  (default: every ARCH with an archive)
# ARCH is named as Debian names it, as in the archives' names; the index
# names each platform as OCI does (scripts/release-architectures.sh: armhf
# is arm/v7, i386 is 386, ppc64el is ppc64le).
# Each architecture's blobs go in unchanged, so each manifest keeps the
# digest dist.sh gave it. Two runs on the same archives give the same bytes:
# the index is written field by field in a fixed order, the tar is sorted,
# owned by root and stamped with the newest debian/changelog entry (or
# SOURCE_DATE_EPOCH), and skopeo stamps a docker-archive's members with 0.
# GREETLINE_DIST_DIR reads and writes elsewhere, as for dist.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=release-architectures.sh
source scripts/release-architectures.sh

say() { echo "image: $*" >&2; }
fail() {
  echo "image: FAIL: $*" >&2
  exit 1
}
for command in skopeo sha256sum tar; do
  command -v "$command" >/dev/null || fail "$command not found (scripts/deps.sh container installs it)"
done

readonly outDir=${GREETLINE_DIST_DIR:-$PWD/build/dist}
version=$(sed -n '1s/^greetline (\([^)]*\)).*/\1/p' debian/changelog)
readonly version name=greetline-$version-linux
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(date -u -d "$(sed -n 's/^ -- .*>  \(.*\)$/\1/p' debian/changelog | head -n 1)" +%s)
fi

arches=("$@")
if [[ ${#arches[@]} -eq 0 ]]; then
  for archive in "$outDir/$name"-*.oci.tar; do
    [[ -e $archive ]] || continue
    arch=${archive##*/"$name"-}
    arches+=("${arch%.oci.tar}")
  done
fi
[[ ${#arches[@]} -gt 0 ]] || fail "no $outDir/$name-ARCH.oci.tar: run scripts/dist.sh --image first"

work=$(mktemp -d "$outDir/image.XXXXXX")
trap 'rm -rf "$work"' EXIT
layout=$work/layout
mkdir -p "$layout/blobs/sha256"

# manifestOf LAYOUT: the one manifest's descriptor in LAYOUT's index.json,
# as "DIGEST SIZE".
manifestOf() {
  sed -n 's/.*"digest":"\(sha256:[0-9a-f]*\)","size":\([0-9]*\).*/\1 \2/p' "$1/index.json"
}

entries=() annotations="" made=()
for arch in "${arches[@]}"; do
  archive=$outDir/$name-$arch.oci.tar
  [[ -f $archive ]] || fail "no $archive"
  releaseArch "$arch" || fail "no release architecture $arch (scripts/release-architectures.sh)"
  platform="\"architecture\":\"${archPlatform%%/*}\",\"os\":\"linux\""
  [[ $archPlatform != */* ]] || platform+=",\"variant\":\"${archPlatform#*/}\""
  unpacked=$work/$arch
  mkdir -p "$unpacked"
  tar -xf "$archive" -C "$unpacked"
  read -r digest size < <(manifestOf "$unpacked") || fail "$archive names no manifest"
  manifest=$unpacked/blobs/sha256/${digest#sha256:}
  config=$(sed -n 's/.*"config":{[^}]*"digest":"sha256:\([0-9a-f]*\)".*/\1/p' "$manifest")
  grep -q "\"architecture\":\"${archPlatform%%/*}\"" "$unpacked/blobs/sha256/$config" ||
    fail "the image in $archive is not for $arch (${archPlatform%%/*})"
  cp "$unpacked"/blobs/sha256/* "$layout/blobs/sha256/"
  entries+=("{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"$digest\",\"size\":$size,\"platform\":{$platform}}")
  # The index says what every manifest says of the image (title, version,
  # revision, licences, ...): they are one build of one commit.
  annotations=$(sed -n 's/.*,"annotations":\({[^}]*}\)}$/\1/p' "$manifest")

  docker=$name-$arch.docker.tar
  rm -f "$outDir/$docker"
  skopeo copy -q "oci-archive:$archive" "docker-archive:$outDir/$docker:greetline:$version" ||
    fail "skopeo could not copy $archive to a docker-archive"
  made+=("$docker")
done

index=$(
  IFS=,
  echo "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[${entries[*]}]${annotations:+,\"annotations\":$annotations}}"
)
printf '%s' "$index" >"$work/index"
indexDigest=$(sha256sum "$work/index" | cut -d' ' -f1)
indexSize=$(stat -c %s "$work/index")
mv "$work/index" "$layout/blobs/sha256/$indexDigest"
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.index.v1+json","digest":"sha256:%s","size":%d,"annotations":{"org.opencontainers.image.ref.name":"greetline:%s"}}]}' \
  "$indexDigest" "$indexSize" "$version" >"$layout/index.json"
printf '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
(cd "$layout" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort) >"$work/members"
tar --create --file="$outDir/$name.oci.tar" --directory="$layout" --format=ustar --no-recursion \
  --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX --mtime="@$SOURCE_DATE_EPOCH" \
  --files-from="$work/members"
made=("$name.oci.tar" "${made[@]}")

# SHA256SUMS: the other release files' lines as they were, then these.
sums=$outDir/SHA256SUMS
touch "$sums"
{
  grep -v -F -f <(printf '  %s\n' "${made[@]}") "$sums" || true
  (cd "$outDir" && sha256sum "${made[@]}")
} >"$work/sums"
mv "$work/sums" "$sums"
for file in "${made[@]}"; do
  say "$outDir/$file: $(stat -c %s "$outDir/$file") bytes"
done
say "index sha256:$indexDigest: ${arches[*]}"
