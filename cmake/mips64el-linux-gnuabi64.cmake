# mips64el (64-bit MIPS, little-endian, the n64 ABI), with Debian's cross toolchain: see cross-linux-gnu.cmake.
# The processor is named as dpkg names it (DEB_HOST_GNU_CPU), so this build
# and the package's choose the same hardening (cmake/Warnings.cmake).
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(greetlineTriplet mips64el-linux-gnuabi64)
set(greetlineMultiarch mips64el-linux-gnuabi64)
set(greetlineQemu mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
