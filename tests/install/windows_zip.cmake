# Checks of the Windows zip as a user unpacks it (tests/install/packages.cmake unpacks it into ROOT):
#   cmake -DMODE=stripped -DROOT=<unpacked top folder> -DOBJDUMP=<objdump> -P windows_zip.cmake
#     every PE file (by its MZ signature, whatever its name) has no debug section
#   cmake -DMODE=text -DROOT=... -DLICENSE=<the top-level LICENSE> -DWHEEL=0|1 -P windows_zip.cmake
#     README.txt and LICENSE.txt have Windows line ends, LICENSE.txt is LICENSE, the list of contents in
#     README.txt names everything at the top of the zip and each listed file is there, and with WHEEL=1 the
#     Python wheel is in python/
#   cmake -DMODE=version -DROOT=... "-DRUN=<emulator>" -DREADER=<read_version_resource.exe> -DVERSION=1.0.0.2
#         "-DCOPYRIGHT=<the licence's copyright line>" -DSPDX=MIT "-DVENDOR=<the vendor>" -P windows_zip.cmake
#     bin/QuorvinDLL.dll, bin/quorvin.exe and bin/sim/QuorvinDev.DLL carry a version block with the version,
#     the file's own name and type, the copyright line, the licence's SPDX identifier and the vendor as
#     CompanyName, and no string of it is empty
#   cmake -DMODE=checksum -DROOT=... -DZIP=<the zip> -P windows_zip.cmake
#     beside the zip, <zip>.sha256 holds its SHA-256 checksum in sha256sum's format
#   cmake -DMODE=example -DROOT=... "-DRUN=<emulator>" -DCC=<mingw C compiler> -DWORK=<scratch> -P ...
#     examples/meter.c built as README.txt says, against the zip's own header and import library, and run
#     with QuorvinDLL.dll and the virtual instrument sim/QuorvinDev.DLL placed beside it
cmake_minimum_required(VERSION 3.25)

set(failures "")
if(NOT IS_DIRECTORY "${ROOT}/bin")
  message(FATAL_ERROR "${ROOT} is not an unpacked zip")
endif()

if(MODE STREQUAL "stripped")
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${ROOT}/*")
  set(checked 0)
  foreach(file IN LISTS files)
    file(READ "${file}" signature LIMIT 2 HEX)
    if(NOT signature STREQUAL "4d5a")
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    execute_process(COMMAND "${OBJDUMP}" -h "${file}" OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
    file(RELATIVE_PATH name "${ROOT}" "${file}")
    if(NOT rc EQUAL 0)
      list(APPEND failures "objdump -h ${name} failed")
    elseif(sections MATCHES "[ \t](\\.debug[A-Za-z_]*|\\.stab[a-z]*|\\.zdebug[A-Za-z_]*)[ \t]")
      list(APPEND failures "${name} keeps its debug section ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(checked LESS 3)
    list(APPEND failures "only ${checked} PE files in the zip")
  endif()
  message(STATUS "${checked} PE files, none with debug sections")

elseif(MODE STREQUAL "text")
  foreach(name README.txt LICENSE.txt)
    # In hexadecimal, byte by byte: file(READ) as text drops carriage returns.
    file(READ "${ROOT}/${name}" bytes HEX)
    string(REGEX REPLACE "(..)" " \\1" bytes "${bytes}")
    string(REGEX MATCHALL " 0a" line_ends "${bytes}")
    string(REGEX MATCHALL " 0d 0a" crlf_ends "${bytes}")
    list(LENGTH line_ends lines)
    list(LENGTH crlf_ends crlf)
    if(lines EQUAL 0 OR NOT lines EQUAL crlf)
      list(APPEND failures "${name} does not have Windows line ends throughout")
    endif()
  endforeach()
  file(READ "${ROOT}/LICENSE.txt" licence)  # without its carriage returns
  file(READ "${LICENSE}" original)
  if(NOT licence STREQUAL original)
    list(APPEND failures "LICENSE.txt is not the project's LICENSE")
  endif()

  # The list of contents: the lines "  path   what it is" under "What is in this zip".
  file(STRINGS "${ROOT}/README.txt" lines)
  set(listing OFF)
  set(listed "")
  foreach(line IN LISTS lines)
    string(REPLACE "\r" "" line "${line}")
    if(line STREQUAL "What is in this zip")
      set(listing ON)
    elseif(listing AND line MATCHES "^  ([^ ]+)  ")
      string(REPLACE "\\" "/" path "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "/$" "" path "${path}")
      list(APPEND listed "${path}")
      if(NOT EXISTS "${ROOT}/${path}")
        list(APPEND failures "README.txt lists ${path}, which the zip lacks")
      endif()
    elseif(listing AND line MATCHES "^[A-Z]")
      break()
    endif()
  endforeach()
  file(GLOB top RELATIVE "${ROOT}" "${ROOT}/*")
  foreach(entry IN LISTS top)
    set(named OFF)
    foreach(path IN LISTS listed)
      if(path STREQUAL entry OR path MATCHES "^${entry}/")
        set(named ON)
      endif()
    endforeach()
    if(NOT named)
      list(APPEND failures "README.txt does not say what ${entry} is")
    endif()
  endforeach()
  # The Python wheel when the build makes one (WHEEL=1): in python/, and listed.
  file(GLOB wheels RELATIVE "${ROOT}" "${ROOT}/python/*.whl")
  if(WHEEL AND NOT wheels)
    list(APPEND failures "the build makes a Python wheel, but the zip has none in python/")
  endif()
  foreach(wheel IN LISTS wheels)
    if(NOT wheel IN_LIST listed)
      list(APPEND failures "README.txt does not list ${wheel}")
    endif()
  endforeach()
  message(STATUS "README.txt lists: ${listed}")

elseif(MODE STREQUAL "version")
  foreach(path bin/QuorvinDLL.dll bin/quorvin.exe bin/sim/QuorvinDev.DLL)
    execute_process(COMMAND ${RUN} "${READER}" "${ROOT}/${path}" RESULT_VARIABLE rc OUTPUT_VARIABLE block
                    ERROR_VARIABLE errors)
    string(REPLACE "\r" "" block "${block}")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${path}: no version block (${rc}): ${errors}")
      continue()
    endif()
    get_filename_component(name "${path}" NAME)
    if(name MATCHES "\\.exe$")
      set(type app)
    else()
      set(type dll)
    endif()
    string(REPLACE "." ", " version_text "${VERSION}")
    foreach(expected "file_version ${VERSION}" "product_version ${VERSION}" "file_type ${type}"
                     "FileVersion: ${version_text}" "ProductVersion: ${version_text}" "OriginalFilename: ${name}"
                     "ProductName: QuorvinDLL" "LegalCopyright: ${COPYRIGHT}" "Comments: SPDX-License-Identifier: ${SPDX}"
                     "CompanyName: ${VENDOR}")
      string(FIND "\n${block}" "\n${expected}\n" at)
      if(at EQUAL -1)
        list(APPEND failures "${path}: the version block lacks '${expected}'")
      endif()
    endforeach()
    # Every string of the block (read_version_resource.c asks for each one) is there, and none is empty.
    foreach(key CompanyName FileDescription FileVersion InternalName LegalCopyright LegalTrademarks OriginalFilename
                ProductName ProductVersion Comments)
      if(NOT block MATCHES "\n${key}: [^\n]+\n")
        list(APPEND failures "${path}: the version block has no ${key}, or an empty one")
      endif()
    endforeach()
    message(STATUS "${path}:\n${block}")
  endforeach()

elseif(MODE STREQUAL "checksum")
  get_filename_component(zip_name "${ZIP}" NAME)
  file(SHA256 "${ZIP}" actual)
  if(NOT EXISTS "${ZIP}.sha256")
    list(APPEND failures "there is no ${zip_name}.sha256 beside the zip")
  else()
    file(READ "${ZIP}.sha256" said)
    if(NOT said STREQUAL "${actual}  ${zip_name}\n")
      list(APPEND failures "${zip_name}.sha256 says '${said}', the zip's checksum is ${actual}")
    endif()
    message(STATUS "${zip_name}.sha256: ${said}")
  endif()

elseif(MODE STREQUAL "example")
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  # As README.txt says: the example, QuorvinDLL.dll and sim\QuorvinDev.DLL in one folder, built there.
  file(COPY "${ROOT}/examples/meter.c" "${ROOT}/bin/QuorvinDLL.dll" "${ROOT}/bin/sim/QuorvinDev.DLL"
       DESTINATION "${WORK}")
  execute_process(COMMAND "${CC}" -Wall -Wextra -Werror -I "${ROOT}/include" meter.c -L "${ROOT}/lib" -lQuorvinDLL
                          -o meter.exe
                  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "examples/meter.c does not build against the zip:\n${out}")
  endif()
  execute_process(COMMAND ${RUN} meter.exe WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE errors)
  string(REPLACE "\r" "" out "${out}")
  message(STATUS "meter.exe:\n${out}${errors}")
  if(NOT rc EQUAL 0)
    list(APPEND failures "meter.exe failed (${rc})")
  endif()
  foreach(expected "1 instrument(s)" "model QUORVIN-SIM, serial QVS-" "meter: " "generator: 1000 Hz as 2083 points over 1 cycle(s)"
                   "saved the screen to screen.bmp")
    string(FIND "${out}" "${expected}" at)
    if(at EQUAL -1)
      list(APPEND failures "meter.exe did not print '${expected}'")
    endif()
  endforeach()
  set(size 0)
  if(EXISTS "${WORK}/screen.bmp")
    file(SIZE "${WORK}/screen.bmp" size)
  endif()
  if(NOT size EQUAL 230454)
    list(APPEND failures "screen.bmp has ${size} bytes, not the 320 x 240 BMP's 230454")
  endif()
else()
  message(FATAL_ERROR "windows_zip.cmake: unknown MODE '${MODE}'")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${text}")
endif()
