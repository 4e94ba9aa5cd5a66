# Cross build with Debian's cross toolchain (crossbuild-essential-ARCH), for
# the toolchain files named after their GNU triplet (cmake/TRIPLET.cmake),
# which set CMAKE_SYSTEM_PROCESSOR, greetlineTriplet (the compiler's prefix),
# greetlineMultiarch (the multiarch directory) and greetlineQemu (the
# emulator's name) and include this.
# Libraries of the target, such as GoogleTest, come from its multiarch
# directory (libgtest-dev:ARCH). Test binaries run through qemu-user with
# the target's C library and loader from /usr/TRIPLET (libc6-ARCH-cross):
# Debian's qemu-NAME-static by default, or the emulator GREETLINE_QEMU names
# (-DGREETLINE_QEMU=PATH). The library path is given too: the cross loader
# would otherwise also read this machine's ld.so.cache, which names the
# target's multiarch C library where libc6:ARCH is installed, a build other
# than the loader's own, and the two together smash the stack guard at start
# (seen on ppc64el and s390x).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${greetlineMultiarch})
set(CMAKE_CXX_COMPILER ${greetlineTriplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${greetlineTriplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
if(NOT GREETLINE_QEMU)
  set(GREETLINE_QEMU qemu-${greetlineQemu}-static)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${GREETLINE_QEMU} -L /usr/${greetlineTriplet}
    -E LD_LIBRARY_PATH=/usr/${greetlineTriplet}/lib)
