# armel (32-bit Arm, soft float, ARMv5TE), with Debian's cross toolchain: see cross-linux-gnu.cmake.
# The processor is named as dpkg names it (DEB_HOST_GNU_CPU), so this build
# and the package's choose the same hardening (cmake/Warnings.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(greetlineTriplet arm-linux-gnueabi)
set(greetlineMultiarch arm-linux-gnueabi)
set(greetlineQemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
