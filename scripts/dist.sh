#!/usr/bin/env bash
# Release files for any Linux, made from the static build:
#   build/dist/greetline-VERSION-linux-ARCH.tar.gz   the binary, the start
#       check, the unit, the manual, README and LICENSE, the notes on
#       installing (share/doc/greetline/INSTALL) and an uninstall
#       (libexec/greetline/uninstall), with paths relative to /usr/local:
#       `tar -xzf FILE -C /usr/local` puts each where the unit and the
#       manual name it. Every directory has its entry and every entry its
#       mode (directories and programs 0755, other files 0644), so that
#       what is unpacked does not depend on the unpacking shell's umask;
#   build/dist/greetline-VERSION-linux-ARCH.toolchain  the toolchain the
#       architecture's files were built with: the Debian release, the
#       compiler, the C and C++ libraries linked into the binary, with the
#       versions of the Debian packages that gave them;
#   build/dist/greetline-VERSION-linux-ARCH.spdx.json  an SPDX 2.3 SBOM of
#       the static binary: greetline, and the glibc and libstdc++ inside it;
#   build/dist/greetline-VERSION-linux-ARCH.oci.tar  an image from scratch
#       holding the binary alone, as an OCI archive (`podman load -i FILE`,
#       `skopeo copy oci-archive:FILE ...`), with --image only;
#   build/dist/SHA256SUMS, of all the files above (`sha256sum -c SHA256SUMS`).
# Usage: scripts/dist.sh [--image] [ARCH...]  (default: every architecture of
# scripts/release-architectures.sh, named as Debian names them)
# Each is built with the preset static: this machine's own as it is, every
# other with Debian's cross toolchain through cmake/TRIPLET.cmake
# (`cmake --preset static --toolchain cmake/TRIPLET.cmake`), each with as
# many jobs as this machine has CPUs (GREETLINE_DIST_JOBS sets another).
#
# Two runs on one commit give the same bytes, wherever the build directory
# is: the build maps its paths away, and every time stamp is the one of the
# newest debian/changelog entry (or SOURCE_DATE_EPOCH where it is set).
# GREETLINE_DIST_DIR puts the files and the builds elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly top=$PWD
# shellcheck source=release-architectures.sh
source scripts/release-architectures.sh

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
[[ ${#arches[@]} -gt 0 ]] || arches=("${RELEASE_ARCHES[@]}")
for arch in "${arches[@]}"; do
  releaseArch "$arch" || fail "no release architecture $arch (scripts/release-architectures.sh): ${RELEASE_ARCHES[*]}"
done

need() {
  local command=$1 package=$2
  command -v "$command" >/dev/null || fail "$command not found: install the package $package"
}
need cmake cmake
need ninja ninja-build
need gzip gzip
need sha256sum coreutils
need dpkg-query dpkg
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
# A build of a tree that differs from its commit says so in what it records.
sourceState=
if git rev-parse HEAD >/dev/null 2>&1 && ! git diff --quiet HEAD -- 2>/dev/null; then
  sourceState=" with local changes"
fi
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

# toolchainFileOf ARCH: the toolchain file ARCH is cross-built with,
# relative to the top of the tree; nothing for this machine's own.
toolchainFileOf() {
  [[ $1 != "$(nativeArch)" ]] || return 0
  releaseArch "$1"
  echo "cmake/$archTriplet.cmake"
}

# stage ARCH DIR: the static build for ARCH installed under DIR/usr/local.
stage() {
  local arch=$1 dir=$2 toolchain options=()
  toolchain=$(toolchainFileOf "$arch")
  if [[ -n $toolchain ]]; then
    [[ -f $toolchain ]] || fail "no toolchain file $toolchain for $arch"
    options=(--toolchain "$top/$toolchain")
  fi
  local build=$outDir/build-$arch
  local log=$outDir/build-$arch.log
  rm -rf "$build" "$dir"
  {
    cmake --preset static -B "$build" "${options[@]}" &&
      cmake --build "$build" -j "${GREETLINE_DIST_JOBS:-$(nproc)}" &&
      DESTDIR=$dir cmake --install "$build" --prefix /usr/local --strip
  } >"$log" 2>&1 || { tail -n 30 "$log" >&2; fail "the static build for $arch${toolchain:+ ($toolchain)} failed (log $log)"; }
  local doc=$dir/usr/local/share/doc/greetline
  install -d "$doc"
  install -m 0644 README.md LICENSE "$doc/"
  runtimeCopyrights "$doc"
  installNotes "$arch" >"$doc/INSTALL"
  uninstallScript "$dir/usr/local" >"$dir/usr/local/libexec/greetline/uninstall"
  # The modes the tarball gives, whatever the umask of this build.
  find "$dir/usr/local" -type d -exec chmod 0755 {} +
  find "$dir/usr/local" -type f -exec chmod 0644 {} +
  chmod 0755 "$dir/usr/local/sbin/greetline" "$dir"/usr/local/libexec/greetline/*
}

# deepestFirst DIR TEST...: the directories under DIR that pass find's
# TESTs, each after those below it, in an order of their names alone.
deepestFirst() {
  local dir=$1
  shift
  (cd "$dir" && find . -mindepth 1 -type d "$@" -printf '%d %P\n') |
    LC_ALL=C sort -k1,1nr -k2,2 | cut -d' ' -f2 | paste -sd ' '
}

# uninstallScript PREFIX: scripts/release-uninstall.sh with the lists of
# what PREFIX holds (the uninstall itself among the files): the files, the
# release's own directories (named greetline), and the other directories but
# those of /usr/local's own layout, deepest first.
uninstallScript() {
  local prefix=$1 files own emptied
  files=$( (cd "$prefix" && find . -type f -printf '%P\n' && echo libexec/greetline/uninstall) |
    LC_ALL=C sort -u | paste -sd ' ')
  own=$(deepestFirst "$prefix" -name greetline)
  emptied=$(deepestFirst "$prefix" ! -name greetline | tr ' ' '\n' |
    { grep -vxE 'sbin|lib|share|share/man' || true; } | paste -sd ' ')
  sed -e "s|@VERSION@|$version|g" -e "s|@FILES@|$files|" -e "s|@OWN_DIRECTORIES@|$own|" \
    -e "s|@EMPTIED_DIRECTORIES@|$emptied|" scripts/release-uninstall.sh
}

# installNotes ARCH: the tarball's notes on installing, checking, upgrading
# and uninstalling it.
installNotes() {
  local name=greetline-$version-linux-$1
  cat <<NOTES
greetline $version for Linux on $1: the static release
========================================================

The binary is static (no library needed at run time); the tarball's paths are
relative to /usr/local, where the unit and greetline(8) name them.

Check the download (in the directory of the downloaded files):

    sha256sum -c --ignore-missing SHA256SUMS

Beside the tarball, the record of the toolchain that built it and its SPDX
SBOM (the binary with the glibc and libstdc++ inside it):

    $name.toolchain
    $name.spdx.json

Install (as root; --no-overwrite-dir leaves the directories already there,
such as /usr/local/sbin, as they are):

    tar -xzf $name.tar.gz -C /usr/local --no-overwrite-dir
    systemctl daemon-reload
    systemctl enable --now greetline

Upgrade to a newer release NEW (the old release's files out, the new ones in,
then the running service restarted on the new binary):

    /usr/local/libexec/greetline/uninstall --for-upgrade
    tar -xzf greetline-NEW-linux-$1.tar.gz -C /usr/local --no-overwrite-dir
    systemctl daemon-reload
    systemctl try-restart greetline

Uninstall (every file the tarball holds, its own directories, and the other
directories it brought once they are empty):

    systemctl disable --now greetline
    /usr/local/libexec/greetline/uninstall

(/usr/local/libexec/greetline/uninstall --dry-run says what it would remove.)
NOTES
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
# /usr/sbin/greetline, run as nobody (65534), as an OCI archive. Its config
# names the architecture as OCI does (arm, 386, ppc64le, ...); the variant
# (arm's v7) is the index's to say (scripts/image.sh), umoci sets none.
ociArchive() {
  local arch=$1 binary=$2 output=$3
  releaseArch "$arch"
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
        --os linux --architecture "${archPlatform%%/*}" --config.user 65534:65534 \
        --config.entrypoint /usr/sbin/greetline --config.workingdir / \
        --config.stopsignal SIGTERM "${options[@]}" &&
      umoci gc --layout "$layout"
  } >"$work/umoci.log" 2>&1 || { cat "$work/umoci.log" >&2; fail "umoci failed for the $arch image"; }
  # An OCI archive is the layout, tarred; the layout's blobs are named by
  # their digests and hold no time stamp of their own.
  reproducibleTar "$layout" "$output" directories
  rm -rf "$work"
}

# --- what each architecture's files were built with ----------------------------

# packageOf FILE: "PACKAGE VERSION" of the Debian package that holds FILE.
packageOf() {
  local file owner
  file=$(realpath -e "$1") || fail "no file $1"
  owner=$(dpkg-query -S "$file" 2>/dev/null) || fail "no Debian package holds $file"
  owner=${owner%%$'\n'*}
  owner=${owner%%: *}
  echo "$owner $(dpkg-query -W -f='${Version}' "$owner")"
}

# toolchainOf BUILD: sets the globals that name the toolchain of the build
# directory BUILD, read from its compiler.
toolchainOf() {
  local build=$1 macros
  # As CMake found it, whether from the cache or from a toolchain file.
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)
  [[ $compiler == /* && -x $compiler ]] || fail "no C++ compiler found in $build/CMakeFiles: '$compiler'"
  compilerText=$("$compiler" --version)
  compilerText=${compilerText%%$'\n'*}
  compilerPackage=$(packageOf "$compiler")
  gccVersion=$("$compiler" -dumpfullversion)
  macros=$(printf '#include <features.h>\n#include <bits/c++config.h>\n' | "$compiler" -x c++ -dM -E -)
  glibcVersion=$(sed -n 's/^#define __GLIBC__ //p' <<<"$macros").$(sed -n 's/^#define __GLIBC_MINOR__ //p' <<<"$macros")
  glibcxxDate=$(sed -n 's/^#define __GLIBCXX__ //p' <<<"$macros")
  glibcPackage=$(packageOf "$("$compiler" -print-file-name=libc.a)")
  libstdcxxPackage=$(packageOf "$("$compiler" -print-file-name=libstdc++.a)")
  linker=$("$compiler" -print-prog-name=ld)
  [[ $linker == /* ]] || linker=$(command -v "$linker")
  linkerPackage=$(packageOf "$linker")
  debianRelease="$(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' /etc/os-release), $(cat /etc/debian_version)"
  debianVersionId=$(sed -n 's/^VERSION_ID="\(.*\)"$/\1/p' /etc/os-release)
}

# toolchainRecord ARCH TOOLCHAIN-FILE FILE...: the record of what built FILEs.
toolchainRecord() {
  local arch=$1 toolchain=${2:-"none, the build machine's own compiler"}
  shift 2
  cat <<RECORD
Release-Files: $*
Source: greetline $version, git $revision$sourceState
Source-Date-Epoch: $SOURCE_DATE_EPOCH
Debian: $debianRelease
Build-Architecture: $(dpkg --print-architecture)
Host-Architecture: $arch
CMake-Preset: static
Toolchain-File: $toolchain
Compiler: $compilerText [$compiler, package $compilerPackage]
C-Library: glibc $glibcVersion, static [package $glibcPackage]
C++-Library: libstdc++ of GCC $gccVersion ($glibcxxDate), static [package $libstdcxxPackage]
Linker: $("$linker" --version | sed -n 1p) [package $linkerPackage]
CMake: $(cmake --version | sed -n 1p) [package $(packageOf "$(command -v cmake)")]
Ninja: $(ninja --version) [package $(packageOf "$(command -v ninja)")]
RECORD
}

# purl NAME VERSION ARCH: the package URL of a Debian package.
purl() {
  local name=${1%%:*} version=$2 arch=${1#*:}
  [[ $arch != "$1" ]] || arch=$(dpkg-query -W -f='${Architecture}' "$1")
  version=${version//:/%3A}
  echo "pkg:deb/debian/$name@${version//+/%2B}?arch=$arch&distro=debian-$debianVersionId"
}

# sbom ARCH BINARY: an SPDX 2.3 document of the static binary, greetline
# with the two libraries linked into it.
sbom() {
  local arch=$1 binary=$2 digest name=greetline-$version-linux-$1
  digest=$(sha256sum "$binary" | cut -d' ' -f1)
  local glibcName=${glibcPackage% *} glibcDebian=${glibcPackage#* }
  local stdName=${libstdcxxPackage% *} stdDebian=${libstdcxxPackage#* }
  cat <<SBOM
{
  "spdxVersion": "SPDX-2.3",
  "dataLicense": "CC0-1.0",
  "SPDXID": "SPDXRef-DOCUMENT",
  "name": "$name",
  "documentNamespace": "$homepage/spdx/$name-$digest",
  "creationInfo": {
    "created": "$created",
    "creators": ["Tool: greetline-scripts/dist.sh-$version"]
  },
  "documentDescribes": ["SPDXRef-Package-greetline"],
  "packages": [
    {
      "name": "greetline",
      "SPDXID": "SPDXRef-Package-greetline",
      "versionInfo": "$version",
      "packageFileName": "sbin/greetline",
      "supplier": "NOASSERTION",
      "downloadLocation": "$homepage",
      "filesAnalyzed": false,
      "checksums": [{ "algorithm": "SHA256", "checksumValue": "$digest" }],
      "licenseConcluded": "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1",
      "licenseDeclared": "MIT",
      "copyrightText": "NOASSERTION",
      "primaryPackagePurpose": "APPLICATION",
      "sourceInfo": "git $revision$sourceState, built for linux/$arch",
      "externalRefs": [
        { "referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": "pkg:generic/greetline@$version?arch=$arch" }
      ]
    },
    {
      "name": "glibc",
      "SPDXID": "SPDXRef-Package-glibc",
      "versionInfo": "$glibcVersion",
      "supplier": "Organization: Debian",
      "downloadLocation": "NOASSERTION",
      "filesAnalyzed": false,
      "licenseConcluded": "NOASSERTION",
      "licenseDeclared": "LGPL-2.1-or-later",
      "copyrightText": "NOASSERTION",
      "primaryPackagePurpose": "LIBRARY",
      "sourceInfo": "linked statically from libc.a of the Debian package $glibcName $glibcDebian",
      "externalRefs": [
        { "referenceCategory": "SECURITY", "referenceType": "cpe23Type", "referenceLocator": "cpe:2.3:a:gnu:glibc:$glibcVersion:*:*:*:*:*:*:*" },
        { "referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": "$(purl "$glibcName" "$glibcDebian")" }
      ]
    },
    {
      "name": "libstdc++",
      "SPDXID": "SPDXRef-Package-libstdcxx",
      "versionInfo": "$gccVersion",
      "supplier": "Organization: Debian",
      "downloadLocation": "NOASSERTION",
      "filesAnalyzed": false,
      "licenseConcluded": "NOASSERTION",
      "licenseDeclared": "GPL-3.0-or-later WITH GCC-exception-3.1",
      "copyrightText": "NOASSERTION",
      "primaryPackagePurpose": "LIBRARY",
      "sourceInfo": "linked statically from libstdc++.a ($glibcxxDate) of the Debian package $stdName $stdDebian",
      "externalRefs": [
        { "referenceCategory": "SECURITY", "referenceType": "cpe23Type", "referenceLocator": "cpe:2.3:a:gnu:gcc:$gccVersion:*:*:*:*:*:*:*" },
        { "referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": "$(purl "$stdName" "$stdDebian")" }
      ]
    }
  ],
  "relationships": [
    { "spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": "SPDXRef-Package-greetline" },
    { "spdxElementId": "SPDXRef-Package-greetline", "relationshipType": "STATIC_LINK", "relatedSpdxElement": "SPDXRef-Package-glibc" },
    { "spdxElementId": "SPDXRef-Package-greetline", "relationshipType": "STATIC_LINK", "relatedSpdxElement": "SPDXRef-Package-libstdcxx" }
  ]
}
SBOM
}

# --- each architecture -------------------------------------------------------

made=()
for arch in "${arches[@]}"; do
  started=$SECONDS
  name=greetline-$version-linux-$arch
  staging=$outDir/stage-$arch
  stage "$arch" "$staging"
  reproducibleTar "$staging/usr/local" "$outDir/$name.tar" directories
  gzip -9 -n -f "$outDir/$name.tar"
  made+=("$name.tar.gz")
  files=("$name.tar.gz")
  if [[ $image == true ]]; then
    ociArchive "$arch" "$staging/usr/local/sbin/greetline" "$outDir/$name.oci.tar"
    made+=("$name.oci.tar")
    files+=("$name.oci.tar")
  fi
  toolchainOf "$outDir/build-$arch"
  toolchainRecord "$arch" "$(toolchainFileOf "$arch")" "${files[@]}" >"$outDir/$name.toolchain"
  sbom "$arch" "$staging/usr/local/sbin/greetline" >"$outDir/$name.spdx.json"
  made+=("$name.toolchain" "$name.spdx.json")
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
