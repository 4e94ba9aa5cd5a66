# Cross build for 64-bit Arm with Debian's cross toolchain
# (crossbuild-essential-arm64); libraries of the target, such as GoogleTest,
# come from its multiarch directory (libgtest-dev:arm64). Test binaries run
# through qemu-user, with the target's C library and loader from
# /usr/aarch64-linux-gnu: Debian's qemu-aarch64-static by default, or the
# emulator GREETLINE_QEMU_AARCH64 names (-DGREETLINE_QEMU_AARCH64=PATH).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
if(NOT GREETLINE_QEMU_AARCH64)
  set(GREETLINE_QEMU_AARCH64 qemu-aarch64-static)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${GREETLINE_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
