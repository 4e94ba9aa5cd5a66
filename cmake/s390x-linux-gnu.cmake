# s390x (64-bit IBM Z, big-endian), with Debian's cross toolchain: see cross-linux-gnu.cmake.
# The processor is named as dpkg names it (DEB_HOST_GNU_CPU), so this build
# and the package's choose the same hardening (cmake/Warnings.cmake).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(greetlineTriplet s390x-linux-gnu)
set(greetlineMultiarch s390x-linux-gnu)
set(greetlineQemu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
