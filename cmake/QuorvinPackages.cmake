# Packages made by CPack from the install components (cmake/QuorvinInstall.cmake):
#   Linux    Debian packages, one per component: cpack --config <build>/CPackConfig.cmake -G DEB
#              libquorvin1      runtime  the shared library
#              libquorvin-dev   dev      headers, link library and link interface, quorvin.pc, the CMake package
#              quorvin-tools    tools    the quorvin tool and the virtual instrument
#              libquorvindev1   usb      the USB device library and its udev rule (when devices/usb/ exists)
#              python3-quorvin  python   the Python package in /usr/lib/python3/dist-packages
#            each with its synopsis, the licence in a machine-readable copyright file, a changelog with the
#            Debian revision, symbols files for the two shared libraries, ldconfig by trigger only
#   Windows  one zip of every component (from the win32 build): cpack --config <build>/CPackConfig.cmake -G ZIP
set(QUORVIN_PACKAGE_MAINTAINER "The Quorvin developers <developers@quorvin.invalid>"
    CACHE STRING "Maintainer named in the Debian packages")
# The licence's SPDX identifier and copyright line come from cmake/VersionResource.cmake, read from LICENSE once.
set(QUORVIN_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages (version 1.0.0.2-<revision>)")

set(CPACK_PACKAGE_NAME quorvin)
set(CPACK_PACKAGE_VENDOR "${QUORVIN_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${QUORVIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE "${QUORVIN_LICENSE_SPDX}")
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME "QuorvinDLL-${PROJECT_VERSION}-win32")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsZip.cmake)  # README.txt, LICENSE.txt, the reference, the examples
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE quorvin)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVIN_DEBIAN_REVISION})
  # Each package's synopsis is the first line of its own description (CPack would put the project's
  # description in front of every one).
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVIN_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libquorvin.so.1 needs libquorvindev.so.1, which no package of the system provides: dpkg-shlibdeps finds it
  # among the built device libraries and leaves it out of the dependencies.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/sim)
  set(package_version "${PROJECT_VERSION}-${QUORVIN_DEBIAN_REVISION}")

  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Descriptions: the summary, then the extended text in lines of at most 80 characters.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorvin1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libquorvindev1")
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "host driver library for the Quorvin bench instrument
The host-side driver library for the Quorvin USB bench instrument
(oscilloscope, multimeter and signal generator). It reaches the instrument
through the device library libquorvindev.so.1, which the USB device library
provides.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorvin-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquorvin1 (= ${package_version})")
  set(CPACK_COMPONENT_DEV_DESCRIPTION "development files for the Quorvin host driver library
Headers, pkg-config file (quorvin) and CMake package (find_package(Quorvin),
target Quorvin::quorvin) for programs that use the Quorvin host driver library.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quorvin-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libquorvin1 (= ${package_version})")
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tool for the Quorvin bench instrument
The quorvin tool drives the Quorvin bench instrument from the command line;
with --sim it uses the virtual instrument shipped with it instead.")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quorvin)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libquorvin1 (>= ${package_version})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "quorvin-tools (>= ${package_version})")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python 3 package for the Quorvin bench instrument
The quorvin package scripts the Quorvin bench instrument (oscilloscope,
multimeter, signal generator) from Python 3 over ctypes and the host driver
library libquorvin.so.1; quorvin.open(sim=True) uses the virtual instrument
of quorvin-tools.")

  set(CPACK_DEBIAN_USB_PACKAGE_NAME libquorvindev1)
  set(CPACK_COMPONENT_USB_DESCRIPTION "USB device library for the Quorvin bench instrument
The device library libquorvindev.so.1 that reaches the Quorvin bench instrument
over USB, with the udev rule that lets users open it.")

  # The shared libraries' shlibs entries, symbols files and the ldconfig trigger (CPack's own shlibs would also
  # list the private libraries that carry a soname: the virtual instrument and the link interface). The symbols
  # come from the manifest (libquorvin.so.1, each in its version node) and from the device library's
  # definition file with the names the USB device library adds (libquorvindev.so.1, unversioned: any device
  # library under that soname serves).
  quorvin_read_manifest(${PROJECT_SOURCE_DIR}/exports/exports.txt)
  list(SORT QUORVIN_EXPORTS)
  set(symbols_libquorvin1 " ${QUORVIN_VERSION_NODE}@${QUORVIN_VERSION_NODE} ${PROJECT_VERSION}\n")
  foreach(name IN LISTS QUORVIN_EXPORTS)
    string(APPEND symbols_libquorvin1 " ${name}@${QUORVIN_VERSION_NODE} ${PROJECT_VERSION}\n")
  endforeach()
  file(STRINGS ${PROJECT_SOURCE_DIR}/devices/QuorvinDev.def device_functions REGEX "^  [A-Za-z0-9_]+@[0-9]+$")
  list(TRANSFORM device_functions REPLACE "^  ([A-Za-z0-9_]+)@[0-9]+$" "\\1")
  set(device_names ${device_functions})
  if(TARGET quorvindev_usb)
    get_target_property(usb_visible quorvindev_usb QUORVIN_VISIBLE)
    list(APPEND device_names ${usb_visible})
  endif()
  list(SORT device_names)
  set(symbols_libquorvindev1 "")
  foreach(name IN LISTS device_names)
    string(APPEND symbols_libquorvindev1 " ${name}@Base ${PROJECT_VERSION}\n")
  endforeach()
  foreach(package IN ITEMS runtime:libquorvin1:libquorvin usb:libquorvindev1:libquorvindev)
    string(REPLACE ":" ";" package "${package}")
    list(GET package 0 component)
    list(GET package 1 name)
    list(GET package 2 library)
    string(TOUPPER ${component} upper)
    set(control ${PROJECT_BINARY_DIR}/package/control/${name})
    file(WRITE ${control}/shlibs "${library} ${PROJECT_VERSION_MAJOR} ${name} (>= ${PROJECT_VERSION})\n")
    # Both headers (quorvin.h, quorvindev.h) come with libquorvin-dev.
    set(header "${library}.so.${PROJECT_VERSION_MAJOR} ${name} #MINVER#\n* Build-Depends-Package: libquorvin-dev\n")
    file(WRITE ${control}/symbols "${header}${symbols_${name}}")
    file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${control}/shlibs ${control}/symbols ${control}/triggers)
  endforeach()
  # CPack adds maintainer scripts that call ldconfig to every package with a library in /usr/lib; the trigger
  # above does that job, so the packages are rewritten without them once CPack has made them.
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/drop-ldconfig-scripts.cmake)

  # Debian's changelog (changelog.Debian.gz, with the revision), the upstream changelog and the machine-readable
  # copyright file with the licence's text, in every package.
  string(TIMESTAMP quorvin_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(doc ${PROJECT_BINARY_DIR}/package/doc)
  # The copyright file: the copyright line without "Copyright (c) ", and the licence's text after that line as
  # its License paragraph (each line indented by a space, an empty line as " .").
  if(NOT QUORVIN_COPYRIGHT_LINE MATCHES "^Copyright (\\([cC]\\) )?(.+)$")
    message(FATAL_ERROR "LICENSE has no copyright line")
  endif()
  set(quorvin_copyright "${CMAKE_MATCH_2}")
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
  string(FIND "${licence_text}" "${QUORVIN_COPYRIGHT_LINE}" at)
  string(LENGTH "${QUORVIN_COPYRIGHT_LINE}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${licence_text}" ${at} -1 licence_body)
  string(STRIP "${licence_body}" licence_body)
  string(REGEX REPLACE "\n\n" "\n.\n" licence_body "${licence_body}")
  string(REGEX REPLACE "\n" "\n " licence_body "${licence_body}")
  set(quorvin_licence_text " ${licence_body}")
  set(quorvin_debian_version "${package_version}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/changelog.in ${doc}/changelog.Debian @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/upstream-changelog.in ${doc}/changelog @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/copyright.in ${doc}/copyright @ONLY)
  execute_process(COMMAND gzip -9 -n -f -k ${doc}/changelog.Debian ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
  get_cmake_property(components COMPONENTS)
  # One package per named component (the install step that serves every component, below, names none).
  list(REMOVE_ITEM components Unspecified)
  set(CPACK_COMPONENTS_ALL ${components})
  foreach(component IN LISTS components)
    string(TOUPPER ${component} upper)
    if(DEFINED CPACK_DEBIAN_${upper}_PACKAGE_NAME)
      set(package_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
      install(FILES ${doc}/changelog.Debian.gz ${doc}/changelog.gz ${doc}/copyright DESTINATION ${package_doc}
              COMPONENT ${component})
      # The tags lintian may report on every package, each with its reason (packaging/lintian-overrides).
      install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/lintian-overrides
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
              COMPONENT ${component})
    endif()
  endforeach()

  # No installed ELF file keeps a .comment section (the compiler's name): after each component's files are in
  # place (and stripped, for the packages).
  install(CODE "
    foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      set(file \"\$ENV{DESTDIR}\${file}\")  # the manifest names the files without DESTDIR
      if(NOT IS_SYMLINK \"\${file}\" AND NOT IS_DIRECTORY \"\${file}\" AND EXISTS \"\${file}\")
        file(READ \"\${file}\" magic LIMIT 4 HEX)
        if(magic STREQUAL \"7f454c46\")
          execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${file}\"
                          COMMAND_ERROR_IS_FATAL ANY)
        endif()
      endif()
    endforeach()" ALL_COMPONENTS)
endif()

include(CPack)
