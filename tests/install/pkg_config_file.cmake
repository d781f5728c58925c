# Checks an installed quorvin.pc: cmake -DPC=<file> -DPREFIX=<prefix it must name> -DLIBDIR=lib/<triplet>
#                                         [-DPKG_CONFIG=pkg-config] -P pkg_config_file.cmake
# It names PREFIX as its prefix, its libdir and includedir lie under ${prefix}, and no line holds "../". With
# PKG_CONFIG (for a /usr install), `pkg-config --cflags quorvin` prints nothing: the include folder is the
# system's.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${PC}" lines)
set(failures "")
foreach(expected "prefix=${PREFIX}" "libdir=\${prefix}/${LIBDIR}" "includedir=\${prefix}/include")
  if(NOT expected IN_LIST lines)
    list(APPEND failures "no line '${expected}'")
  endif()
endforeach()
foreach(line IN LISTS lines)
  if(line MATCHES "\\.\\./|pcfiledir")
    list(APPEND failures "relative path in '${line}'")
  endif()
endforeach()
if(PKG_CONFIG)
  get_filename_component(folder "${PC}" DIRECTORY)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${folder}" --unset=PKG_CONFIG_SYSROOT_DIR
                          "${PKG_CONFIG}" --cflags quorvin
                  OUTPUT_VARIABLE cflags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT cflags STREQUAL "")
    list(APPEND failures "pkg-config --cflags quorvin printed '${cflags}' (exit ${rc}), expected nothing")
  endif()
endif()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${PC}:\n  ${text}")
endif()
message(STATUS "${PC}: prefix ${PREFIX}")
