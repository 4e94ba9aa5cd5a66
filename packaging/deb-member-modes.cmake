# Run by cpack after it has made the .deb (CPACK_POST_BUILD_SCRIPTS). CPack
# gives the package's three ar members (debian-binary, control.tar.gz,
# data.tar.xz) the modes of the scratch files it wrote them from, so under
# umask 002 they are 0664 and the package differs from one made under 022.
# dpkg-deb always writes 0644; the mode field of each member header is set to
# that, in place, so the package no longer depends on the packager's umask.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(READ "${deb}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${deb} is not an ar archive")
  endif()
  file(SIZE "${deb}" debSize)
  # ar member header: name 16, date 12, uid 6, gid 6, mode 8, size 10, "`\n".
  set(offset 8)
  while(offset LESS debSize)
    file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 memberSize)
    string(SUBSTRING "${header}" 58 2 headerEnd)
    string(STRIP "${memberSize}" memberSize)
    if(NOT headerEnd STREQUAL "`\n" OR NOT memberSize MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member header at offset ${offset}")
    endif()
    math(EXPR modeOffset "${offset} + 40")
    execute_process(
      COMMAND sh -c "printf '%-8s' 100644 | dd of=\"$0\" bs=1 seek=\"$1\" conv=notrunc status=none"
              "${deb}" ${modeOffset}
      COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${memberSize} + ${memberSize} % 2")
  endwhile()
endforeach()
