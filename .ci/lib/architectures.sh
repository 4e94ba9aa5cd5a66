# shellcheck shell=bash
# Sourced by .ci/lib/cross.sh and .ci/lib/emulator.sh: the architectures
# built here besides this machine's own, one row each. A new architecture
# is a row here, its toolchain file (cmake/TRIPLET.cmake), its presets in
# CMakePresets.json and its job in .ci/jobs.
#   ARCH        Debian's name
#   SUITE       the release it is built and tested on: bookworm where this
#               archive has it, trixie for riscv64, which bookworm lacks (no
#               libc6:riscv64, no crossbuild-essential-riscv64)
#   TRIPLET     the GNU triplet of its toolchain (/usr/TRIPLET)
#   QEMU        qemu-user's name for it
#   ELF         class, byte order and e_machine of its ELF header, which
#               binfmt_misc matches
#   LOADER      the loader in NEEDED, where the stack protector's guard
#               lives in it, or -
#   PROTECTION  the control-flow protection compile flag it has, or -
#   MACHINE     readelf -h's Machine
#   FILE        how file(1) starts to describe its binary
readonly ARCHITECTURE_TABLE='
arm64    bookworm aarch64-linux-gnu       aarch64  64 little 0xb7 ld-linux-aarch64.so.1       -mbranch-protection=standard|AArch64|ELF 64-bit LSB pie executable, ARM aarch64
armel    bookworm arm-linux-gnueabi       arm      32 little 0x28 ld-linux.so.3               -                            |ARM|ELF 32-bit LSB pie executable, ARM, EABI5
armhf    bookworm arm-linux-gnueabihf     arm      32 little 0x28 ld-linux-armhf.so.3         -                            |ARM|ELF 32-bit LSB pie executable, ARM, EABI5
i386     bookworm i686-linux-gnu          i386     32 little 0x03 -                           -fcf-protection              |Intel 80386|ELF 32-bit LSB pie executable, Intel 80386
mips64el bookworm mips64el-linux-gnuabi64 mips64el 64 little 0x08 ld.so.1                     -                            |MIPS R3000|ELF 64-bit LSB pie executable, MIPS, MIPS64
mipsel   bookworm mipsel-linux-gnu        mipsel   32 little 0x08 ld.so.1                     -                            |MIPS R3000|ELF 32-bit LSB pie executable, MIPS, MIPS32
ppc64el  bookworm powerpc64le-linux-gnu   ppc64le  64 little 0x15 -                           -                            |PowerPC64|ELF 64-bit LSB pie executable, 64-bit PowerPC
s390x    bookworm s390x-linux-gnu         s390x    64 big    0x16 -                           -                            |IBM S/390|ELF 64-bit MSB pie executable, IBM S/390
riscv64  trixie   riscv64-linux-gnu       riscv64  64 little 0xf3 ld-linux-riscv64-lp64d.so.1 -                            |RISC-V|ELF 64-bit LSB pie executable, UCB RISC-V
'

# architectureRow ARCH: sets the row's fields (archSuite archTriplet
# archQemu archClass archOrder archElfMachine archLoader archProtection
# archMachine archFile), or fails (status 1) for an architecture not here.
# shellcheck disable=SC2034 # read by the callers
architectureRow() {
  local line words rest
  line=$(grep -E "^$1 " <<<"$ARCHITECTURE_TABLE") || return 1
  IFS='|' read -r words archMachine archFile <<<"$line"
  read -r _ archSuite archTriplet archQemu archClass archOrder archElfMachine archLoader archProtection rest <<<"$words"
  [[ -z $rest ]] || return 1
  [[ $archLoader == - ]] && archLoader=
  [[ $archProtection == - ]] && archProtection=
  return 0
}

# architectureNames: every ARCH of the table, one a line.
architectureNames() {
  awk 'NF {print $1}' <<<"$ARCHITECTURE_TABLE"
}
