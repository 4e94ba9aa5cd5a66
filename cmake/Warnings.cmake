# Every target of the project links this. Warnings are errors in the
# project's own presets and CI (GREETLINE_WERROR=ON there); a distribution
# build with its own flags and a newer compiler keeps them as warnings, so a
# new diagnostic cannot stop a package build.
option(GREETLINE_WERROR "Treat compiler warnings as errors" OFF)
add_library(greetline_warnings INTERFACE)
target_compile_options(greetline_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wconversion -Wsign-conversion -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${GREETLINE_WERROR}>:-Werror>)

# Hardening for the shipped binary; harmless for tests. Control-flow
# protection has a different flag on each architecture, and none on most:
# an x86 flag given to another target stops the build.
include(CheckCXXCompilerFlag)
set(controlFlowProtection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64|i[3-6]86)$")
  set(controlFlowProtection -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(controlFlowProtection -mbranch-protection=standard)
endif()
if(controlFlowProtection)
  check_cxx_compiler_flag(${controlFlowProtection} GREETLINE_HAS_CONTROL_FLOW_PROTECTION)
  if(NOT GREETLINE_HAS_CONTROL_FLOW_PROTECTION)
    set(controlFlowProtection)
  endif()
endif()

add_library(greetline_hardening INTERFACE)
target_compile_options(greetline_hardening INTERFACE
  -fstack-protector-strong -fstack-clash-protection ${controlFlowProtection})
# Fortified functions need optimisation; a build that already defines the
# level (Debian's dpkg-buildflags does) keeps its own.
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  target_compile_options(greetline_hardening INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
target_link_options(greetline_hardening INTERFACE
  -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
