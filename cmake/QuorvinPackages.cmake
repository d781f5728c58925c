# Packages made by CPack from the install components (cmake/QuorvinInstall.cmake):
#   Linux    Debian packages, one per component: cpack --config <build>/CPackConfig.cmake -G DEB
#              libquorvin1      runtime  the shared library
#              libquorvin-dev   dev      headers, link library and link interface, quorvin.pc, the CMake package
#              quorvin-tools    tools    the quorvin tool and the virtual instrument
#              libquorvindev1   usb      the USB device library and its udev rule (when devices/usb/ exists)
#   Windows  one zip of every component (from the win32 build): cpack --config <build>/CPackConfig.cmake -G ZIP
set(QUORVIN_PACKAGE_MAINTAINER "The Quorvin developers <developers@quorvin.invalid>"
    CACHE STRING "Maintainer named in the Debian packages")
set(QUORVIN_PACKAGE_LICENSE "other"
    CACHE STRING "License paragraph of the Debian copyright files")

set(CPACK_PACKAGE_NAME quorvin)
set(CPACK_PACKAGE_VENDOR "The Quorvin developers")
set(CPACK_PACKAGE_CONTACT "${QUORVIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME "QuorvinDLL-${PROJECT_VERSION}-win32")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE quorvin)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVIN_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libquorvin.so.1 needs libquorvindev.so.1, which no package of the system provides: dpkg-shlibdeps finds it
  # among the built device libraries and leaves it out of the dependencies.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/sim)
  set(package_version "${PROJECT_VERSION}")

  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Descriptions: the summary, then the extended text in lines of at most 80 characters.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorvin1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libquorvindev1")
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Quorvin bench instrument host driver library
The host-side driver library for the Quorvin USB bench instrument
(oscilloscope, multimeter and signal generator). It reaches the instrument
through the device library libquorvindev.so.1, which the USB device library
provides.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorvin-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquorvin1 (= ${package_version})")
  set(CPACK_COMPONENT_DEV_DESCRIPTION "Quorvin bench instrument host driver library (development files)
Headers, pkg-config file (quorvin) and CMake package (find_package(Quorvin),
target Quorvin::quorvin) for programs that use the Quorvin host driver library.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quorvin-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libquorvin1 (= ${package_version})")
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Quorvin bench instrument command-line tool
The quorvin tool drives the Quorvin bench instrument from the command line;
with --sim it uses the virtual instrument shipped with it instead.")

  set(CPACK_DEBIAN_USB_PACKAGE_NAME libquorvindev1)
  set(CPACK_COMPONENT_USB_DESCRIPTION "Quorvin bench instrument USB device library
The device library libquorvindev.so.1 that reaches the Quorvin bench instrument
over USB, with the udev rule that lets users open it.")

  # The shared libraries' shlibs entries and the ldconfig trigger (CPack's own shlibs would also list the
  # private libraries that carry a soname: the virtual instrument and the link interface).
  foreach(package IN ITEMS runtime:libquorvin1:libquorvin usb:libquorvindev1:libquorvindev)
    string(REPLACE ":" ";" package "${package}")
    list(GET package 0 component)
    list(GET package 1 name)
    list(GET package 2 library)
    string(TOUPPER ${component} upper)
    set(control ${PROJECT_BINARY_DIR}/package/control/${name})
    file(WRITE ${control}/shlibs "${library} ${PROJECT_VERSION_MAJOR} ${name} (>= ${package_version})\n")
    file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${control}/shlibs ${control}/triggers)
  endforeach()

  # Debian's changelog and copyright file in every package.
  string(TIMESTAMP quorvin_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP quorvin_copyright_year "%Y" UTC)
  set(doc ${PROJECT_BINARY_DIR}/package/doc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/changelog.in ${doc}/changelog @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/copyright.in ${doc}/copyright @ONLY)
  execute_process(COMMAND gzip -9 -n -f -k ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
  get_cmake_property(components COMPONENTS)
  foreach(component IN LISTS components)
    string(TOUPPER ${component} upper)
    if(DEFINED CPACK_DEBIAN_${upper}_PACKAGE_NAME)
      install(FILES ${doc}/changelog.gz ${doc}/copyright
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
    endif()
  endforeach()
endif()

include(CPack)
