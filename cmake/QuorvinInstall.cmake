# What `cmake --install <build> --prefix <prefix>` installs, by component:
#   runtime  <libdir>/libquorvin.so.1.0.0.2 and libquorvin.so.1          Windows: bin/QuorvinDLL.dll
#   dev      include/quorvin.h, include/quorvindev.h, the link library
#            (<libdir>/libquorvin.so; Windows lib/libQuorvinDLL.dll.a and lib/QuorvinDLL.lib), the device
#            library's link interface <libdir>/quorvin/libquorvindev-link.so (Linux), <libdir>/pkgconfig/quorvin.pc,
#            <libdir>/cmake/Quorvin/ (QuorvinConfig.cmake, QuorvinConfigVersion.cmake, the imported target
#            Quorvin::quorvin)
#   tools    bin/quorvin, its man page share/man/man1/quorvin.1.gz and the HTTP API's OpenAPI document
#            share/quorvin/openapi.json (Linux, made from the tool's own tables: tools/quorvin/reference/), and
#            the virtual instrument <libdir>/quorvin/sim/libquorvindev.so.1 (Windows: bin/quorvin.exe and
#            bin/sim/QuorvinDev.DLL), in a folder of its own so that it never stands in for a real device library
#   usb      the USB device library and its udev rule (devices/usb/)
#   python   the Python package, lib/python3/dist-packages/quorvin/ (Linux; python/CMakeLists.txt)
# On Linux every installed ELF file loses its .comment section (the compiler's name, which nothing reads).
include(CMakePackageConfigHelpers)

set(QUORVIN_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/quorvin)
set(QUORVIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvin)

install(TARGETS quorvin EXPORT QuorvinTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/quorvin.h include/quorvindev.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

if(WIN32)
  set(quorvin_pc_libs "-L\${libdir} -lQuorvinDLL")
  include(${CMAKE_CURRENT_LIST_DIR}/ImportLibraries.cmake)
  install(FILES ${quorvin_msvc_import_library} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
else()
  # A program linked against libquorvin.so.1 links the device library's link interface too, so that the
  # library's need for libquorvindev.so.1 is met at link time with no search path and whatever device library
  # is installed (or none); at run time the loader finds the real one by its soname.
  get_target_property(link_interface_name quorvindev_link OUTPUT_NAME)
  set(link_interface_file ${CMAKE_SHARED_LIBRARY_PREFIX}${link_interface_name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  install(TARGETS quorvindev_link LIBRARY DESTINATION ${QUORVIN_PRIVATE_LIBDIR} COMPONENT dev)
  target_link_libraries(quorvin INTERFACE
                        "$<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${QUORVIN_PRIVATE_LIBDIR}/${link_interface_file}>")
  set(quorvin_pc_libs "-L\${libdir} -lquorvin -L\${libdir}/quorvin -l:${link_interface_file}")
endif()

# The tool and the virtual instrument.
if(TARGET quorvin_tool)
  install(TARGETS quorvin_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # Made at build time from the tool's own tables (tools/quorvin/reference/; not by the cross build).
  if(TARGET quorvin_man_page)
    install(FILES ${PROJECT_BINARY_DIR}/man/quorvin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
  if(TARGET quorvin_openapi)
    install(FILES ${PROJECT_BINARY_DIR}/openapi/openapi.json DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvin
            COMPONENT tools)
  endif()
endif()
if(TARGET quorvindev_virtual)
  if(WIN32)
    # As a target, so that a stripped install (cpack, cmake --install --strip) strips it too; its import
    # library is for no one.
    install(TARGETS quorvindev_virtual RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}/sim COMPONENT tools
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/sim COMPONENT unused EXCLUDE_FROM_ALL)
  else()
    install(TARGETS quorvindev_virtual LIBRARY DESTINATION ${QUORVIN_PRIVATE_LIBDIR}/sim COMPONENT tools
                                               NAMELINK_SKIP)
  endif()
endif()

# The CMake package: find_package(Quorvin) gives Quorvin::quorvin.
install(EXPORT QuorvinTargets NAMESPACE Quorvin:: DESTINATION ${QUORVIN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvinConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/QuorvinConfig.cmake INSTALL_DESTINATION ${QUORVIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QuorvinConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QuorvinConfig.cmake ${PROJECT_BINARY_DIR}/package/QuorvinConfigVersion.cmake
        DESTINATION ${QUORVIN_CMAKE_DIR} COMPONENT dev)

# quorvin.pc. On Linux it names the prefix it is installed to, so it is written at install time (each
# `cmake --install --prefix P` and each package gets its own), with libdir and includedir under ${prefix}: for
# /usr, pkg-config then leaves out the system folders. The Windows zip goes anywhere, so its file finds its
# prefix from where it lies.
if(WIN32)
  file(RELATIVE_PATH quorvin_pc_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" quorvin_pc_prefix "\${pcfiledir}/${quorvin_pc_prefix}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvin.pc.in ${PROJECT_BINARY_DIR}/package/quorvin.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/quorvin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
else()
  set(quorvin_pc_prefix "@quorvin_pc_prefix@")  # filled in at install time
  configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvin.pc.in ${PROJECT_BINARY_DIR}/package/quorvin.pc.in @ONLY)
  install(CODE "
    # One file per install (prefix and DESTDIR), so that two installs at once never share it.
    set(quorvin_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    string(MD5 quorvin_pc_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(quorvin_pc_file \"${PROJECT_BINARY_DIR}/package/pc-\${quorvin_pc_key}/quorvin.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/package/quorvin.pc.in\" \"\${quorvin_pc_file}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${quorvin_pc_file}\")"
    COMPONENT dev)
endif()
