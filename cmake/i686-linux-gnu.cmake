# i386 (32-bit x86), with Debian's cross toolchain: see cross-linux-gnu.cmake.
# The processor is named as dpkg names it (DEB_HOST_GNU_CPU), so this build
# and the package's choose the same hardening (cmake/Warnings.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(greetlineTriplet i686-linux-gnu)
set(greetlineMultiarch i386-linux-gnu)
set(greetlineQemu i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
