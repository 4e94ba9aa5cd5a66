#!/usr/bin/env bash
# Release files for any Linux, made from the static build:
#   build/dist/greetline-VERSION-linux-ARCH.tar.gz   the binary, the start
#       check, the unit, the manual, README and LICENSE, with paths relative
#       to /usr/local: `tar -xzf FILE -C /usr/local` puts each where the
#       unit names it;
#   build/dist/greetline-VERSION-linux-ARCH.oci.tar  an image from scratch
#       holding the binary alone, as an OCI archive (`podman load -i FILE`,
#       `skopeo copy oci-archive:FILE ...`), with --image only;
#   build/dist/SHA256SUMS.
# Usage: scripts/dist.sh [--image] [ARCH...]  (default: amd64 arm64)
# Another architecture is built with the preset static-ARCH; this machine's
# own with the preset static.
#
# Two runs on one commit give the same bytes, wherever the build directory
# is: the build maps its paths away, and every time stamp is the one of the
# newest debian/changelog entry (or SOURCE_DATE_EPOCH where it is set).
# GREETLINE_DIST_DIR puts the files and the builds elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly top=$PWD

say() { echo "dist: $*" >&2; }
fail() {
  echo "dist: FAIL: $*" >&2
  exit 1
}

image=false
arches=()
for argument in "$@"; do
  case $argument in
  --image) image=true ;;
  -*) fail "unknown option $argument (usage: scripts/dist.sh [--image] [ARCH...])" ;;
  *) arches+=("$argument") ;;
  esac
done
[[ ${#arches[@]} -gt 0 ]] || arches=(amd64 arm64)

need() {
  local command=$1 package=$2
  command -v "$command" >/dev/null || fail "$command not found: install the package $package"
}
need cmake cmake
need ninja ninja-build
need gzip gzip
need sha256sum coreutils
[[ $image == false ]] || need umoci umoci

readonly outDir=${GREETLINE_DIST_DIR:-$top/build/dist}
mkdir -p "$outDir"

# --- what every file is stamped with ---------------------------------------

version=$(sed -n '1s/^greetline (\([^)]*\)).*/\1/p' debian/changelog)
projectVersion=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
[[ -n $version && $version == "$projectVersion" ]] ||
  fail "debian/changelog names version '$version', CMakeLists.txt '$projectVersion'"
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  changelogDate=$(sed -n 's/^ -- .*>  \(.*\)$/\1/p' debian/changelog | head -n 1)
  SOURCE_DATE_EPOCH=$(date -u -d "$changelogDate" +%s) ||
    fail "debian/changelog's newest entry has no date that date(1) reads: '$changelogDate'"
fi
export SOURCE_DATE_EPOCH
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
revision=$(git rev-parse HEAD 2>/dev/null || echo "${GREETLINE_REVISION:-unknown}")
homepage=$(sed -n 's/^  HOMEPAGE_URL "\(.*\)"$/\1/p' CMakeLists.txt)
# The binary is static: the C and C++ runtimes it links are part of what is
# shipped, with their own terms beside greetline's.
readonly LICENSES="MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"

# reproducibleTar DIR OUTPUT [DIRECTORIES]: the files under DIR, sorted,
# owned by root, stamped with SOURCE_DATE_EPOCH, in plain ustar headers;
# directory entries only with a third argument, so that unpacking the
# release under /usr/local never changes a directory already there.
reproducibleTar() {
  local dir=$1 output=$2 types=(\( -type f -o -type l \))
  [[ -z ${3:-} ]] || types=(-mindepth 1)
  (cd "$dir" && find . "${types[@]}" -printf '%P\n' | LC_ALL=C sort) >"$output.list"
  tar --create --file="$output" --directory="$dir" --format=ustar --no-recursion \
    --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX --mtime="@$SOURCE_DATE_EPOCH" \
    --files-from="$output.list"
  rm -f "$output.list"
}

nativeArch() {
  case $(uname -m) in
  x86_64) echo amd64 ;;
  aarch64) echo arm64 ;;
  *) uname -m ;;
  esac
}

# --- the static build and its install ---------------------------------------

# stage ARCH DIR: the static build for ARCH installed under DIR/usr/local.
stage() {
  local arch=$1 dir=$2 preset=static
  [[ $arch == "$(nativeArch)" ]] || preset=static-$arch
  local build=$outDir/build-$arch
  local log=$outDir/build-$arch.log
  rm -rf "$build" "$dir"
  {
    cmake --preset "$preset" -B "$build" &&
      cmake --build "$build" -j "${GREETLINE_DIST_JOBS:-2}" &&
      DESTDIR=$dir cmake --install "$build" --prefix /usr/local --strip
  } >"$log" 2>&1 || { tail -n 30 "$log" >&2; fail "the $preset build for $arch failed (log $log)"; }
  local doc=$dir/usr/local/share/doc/greetline
  install -d "$doc"
  install -m 0644 README.md LICENSE "$doc/"
  runtimeCopyrights "$doc"
}

# runtimeCopyrights DIR: the terms of the C and C++ runtime libraries, which
# the static binary carries inside it (glibc: LGPL-2.1-or-later; libstdc++:
# GPL-3.0-or-later with the GCC runtime library exception), as Debian states
# them for the libraries it links.
runtimeCopyrights() {
  install -m 0644 /usr/share/doc/libc6/copyright "$1/copyright.glibc"
  install -m 0644 /usr/share/doc/libstdc++6/copyright "$1/copyright.libstdc++"
}

# --- the image ---------------------------------------------------------------

# ociArchive ARCH BINARY OUTPUT: an image from scratch with BINARY as
# /usr/sbin/greetline, run as nobody (65534), as an OCI archive.
ociArchive() {
  local arch=$1 binary=$2 output=$3
  local work=$outDir/image-$arch
  rm -rf "$work"
  mkdir -p "$work/root/usr/sbin" "$work/root/usr/share/doc/greetline"
  install -m 0755 "$binary" "$work/root/usr/sbin/greetline"
  install -m 0644 LICENSE "$work/root/usr/share/doc/greetline/"
  runtimeCopyrights "$work/root/usr/share/doc/greetline"
  reproducibleTar "$work/root" "$work/layer.tar" directories

  local layout=$work/layout ref=$work/layout:greetline:$version
  local annotations=(
    org.opencontainers.image.title=greetline
    "org.opencontainers.image.description=Loopback TCP service that answers every connection with one greeting line"
    "org.opencontainers.image.version=$version"
    "org.opencontainers.image.revision=$revision"
    "org.opencontainers.image.created=$created"
    "org.opencontainers.image.licenses=$LICENSES"
    "org.opencontainers.image.source=$homepage"
  )
  local options=() annotation
  for annotation in "${annotations[@]}"; do
    options+=(--manifest.annotation "$annotation" --config.label "$annotation")
  done
  {
    umoci init --layout "$layout" &&
      umoci new --image "$ref" &&
      umoci raw add-layer --image "$ref" --history.created "$created" \
        --history.created_by "scripts/dist.sh: the static greetline" "$work/layer.tar" &&
      umoci config --image "$ref" --no-history --created "$created" \
        --os linux --architecture "$arch" --config.user 65534:65534 \
        --config.entrypoint /usr/sbin/greetline --config.workingdir / \
        --config.stopsignal SIGTERM "${options[@]}" &&
      umoci gc --layout "$layout"
  } >"$work/umoci.log" 2>&1 || { cat "$work/umoci.log" >&2; fail "umoci failed for the $arch image"; }
  # An OCI archive is the layout, tarred; the layout's blobs are named by
  # their digests and hold no time stamp of their own.
  reproducibleTar "$layout" "$output" directories
  rm -rf "$work"
}

# --- each architecture -------------------------------------------------------

made=()
for arch in "${arches[@]}"; do
  started=$SECONDS
  name=greetline-$version-linux-$arch
  staging=$outDir/stage-$arch
  stage "$arch" "$staging"
  reproducibleTar "$staging/usr/local" "$outDir/$name.tar"
  gzip -9 -n -f "$outDir/$name.tar"
  made+=("$name.tar.gz")
  if [[ $image == true ]]; then
    ociArchive "$arch" "$staging/usr/local/sbin/greetline" "$outDir/$name.oci.tar"
    made+=("$name.oci.tar")
  fi
  say "$arch: made in $((SECONDS - started)) s"
done
(cd "$outDir" && sha256sum "${made[@]}" >SHA256SUMS)
for file in "${made[@]}"; do
  digest=
  if [[ $file == *.oci.tar ]]; then
    digest=", image $(tar -xOf "$outDir/$file" index.json | grep -o 'sha256:[0-9a-f]*')"
  fi
  say "$outDir/$file: $(stat -c %s "$outDir/$file") bytes$digest"
done
