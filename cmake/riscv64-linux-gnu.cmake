# riscv64 (64-bit RISC-V), with Debian's cross toolchain: see cross-linux-gnu.cmake.
# The processor is named as dpkg names it (DEB_HOST_GNU_CPU), so this build
# and the package's choose the same hardening (cmake/Warnings.cmake).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(greetlineTriplet riscv64-linux-gnu)
set(greetlineMultiarch riscv64-linux-gnu)
set(greetlineQemu riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
