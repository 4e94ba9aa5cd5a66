# shellcheck shell=bash
# Sourced by scripts/dist.sh, scripts/image.sh and the CI steps of the
# release files: the architectures a release is made for, each named as
# Debian names it (the release files' names), and what the compiler, the
# OCI image index and readelf call it. Every one but this machine's own is
# cross-built with the toolchain file cmake/TRIPLET.cmake and Debian's
# cross toolchain of that triplet (scripts/deps/static.list).
# armel, armhf, mips64el, mipsel, ppc64el, s390x and riscv64 are cross-built
# too (.ci/steps/80-cross.sh),
# but have no release of their own yet: Debian 12's C library for them
# (libc6-dev-ARCH-cross 2.36) has no rcrt1.o, the start file of a static PIE,
# so -static-pie does not link there. Their names are below for the day a
# toolchain with it builds them.
readonly RELEASE_ARCHES=(amd64 arm64 i386)

# releaseArch ARCH: sets archTriplet (the compiler's GNU triplet),
# archPlatform (the OCI platform, ARCHITECTURE or ARCHITECTURE/VARIANT),
# and archElf ("CLASS|DATA|MACHINE": the ELF class, byte order and machine
# as `readelf -h` prints them); status 1 for an architecture not listed.
releaseArch() {
  local little="2's complement, little endian" big="2's complement, big endian"
  case $1 in
  amd64) archTriplet=x86_64-linux-gnu archPlatform=amd64 archElf="ELF64|$little|Advanced Micro Devices X86-64" ;;
  arm64) archTriplet=aarch64-linux-gnu archPlatform=arm64 archElf="ELF64|$little|AArch64" ;;
  armhf) archTriplet=arm-linux-gnueabihf archPlatform=arm/v7 archElf="ELF32|$little|ARM" ;;
  i386) archTriplet=i686-linux-gnu archPlatform=386 archElf="ELF32|$little|Intel 80386" ;;
  ppc64el) archTriplet=powerpc64le-linux-gnu archPlatform=ppc64le archElf="ELF64|$little|PowerPC64" ;;
  s390x) archTriplet=s390x-linux-gnu archPlatform=s390x archElf="ELF64|$big|IBM S/390" ;;
  riscv64) archTriplet=riscv64-linux-gnu archPlatform=riscv64 archElf="ELF64|$little|RISC-V" ;;
  *) return 1 ;;
  esac
}
