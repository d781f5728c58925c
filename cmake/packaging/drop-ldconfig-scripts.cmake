# Run by CPack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS): CPack gives every package with a
# library in /usr/lib a postinst and a postrm that only call ldconfig, which the packages' ldconfig trigger
# already does. Each such package is rebuilt without them with dpkg-deb; any other maintainer script stops the
# build, so that nothing is dropped that does more.
cmake_minimum_required(VERSION 3.25)
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${DPKG_DEB}" -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  set(dropped FALSE)
  foreach(script postinst postrm preinst prerm)
    set(file "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(READ "${file}" text)
    # CPack's script: "#!/bin/sh", "set -e", and ldconfig inside one if ... fi.
    string(REGEX REPLACE "#![^\n]*\n|set -e\n|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n|[ \t]*ldconfig\n|fi\n|[ \t\n]" ""
                         rest "${text}")
    if(NOT rest STREQUAL "" OR NOT text MATCHES "ldconfig")
      message(FATAL_ERROR "${package}: ${script} does more than call ldconfig:\n${text}")
    endif()
    file(REMOVE "${file}")
    set(dropped TRUE)
  endforeach()
  if(dropped)
    execute_process(COMMAND "${DPKG_DEB}" --root-owner-group --build "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
