# arm64 (64-bit Arm), with Debian's cross toolchain: see cross-linux-gnu.cmake.
# The processor is named as dpkg names it (DEB_HOST_GNU_CPU), so this build
# and the package's choose the same hardening (cmake/Warnings.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(greetlineTriplet aarch64-linux-gnu)
set(greetlineMultiarch aarch64-linux-gnu)
set(greetlineQemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
