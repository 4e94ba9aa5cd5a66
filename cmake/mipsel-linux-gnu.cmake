# mipsel (32-bit MIPS, little-endian), with Debian's cross toolchain: see cross-linux-gnu.cmake.
# The processor is named as dpkg names it (DEB_HOST_GNU_CPU), so this build
# and the package's choose the same hardening (cmake/Warnings.cmake).
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(greetlineTriplet mipsel-linux-gnu)
set(greetlineMultiarch mipsel-linux-gnu)
set(greetlineQemu mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
