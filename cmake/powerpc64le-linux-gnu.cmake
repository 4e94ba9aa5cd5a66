# ppc64el (64-bit POWER, little-endian), with Debian's cross toolchain: see cross-linux-gnu.cmake.
# The processor is named as dpkg names it (DEB_HOST_GNU_CPU), so this build
# and the package's choose the same hardening (cmake/Warnings.cmake).
set(CMAKE_SYSTEM_PROCESSOR powerpc64le)
set(greetlineTriplet powerpc64le-linux-gnu)
set(greetlineMultiarch powerpc64le-linux-gnu)
set(greetlineQemu ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
