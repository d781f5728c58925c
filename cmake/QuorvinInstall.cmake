# What `cmake --install <build> --prefix <prefix>` installs, by component:
#   runtime  <libdir>/libquorvin.so.1.0.0.2 and libquorvin.so.1          Windows: bin/QuorvinDLL.dll
#   dev      include/quorvin.h, include/quorvindev.h, the link library
#            (<libdir>/libquorvin.so; Windows lib/libQuorvinDLL.dll.a and lib/QuorvinDLL.lib), the device
#            library's link interface <libdir>/quorvin/libquorvindev-link.so (Linux), <libdir>/pkgconfig/quorvin.pc,
#            <libdir>/cmake/Quorvin/ (QuorvinConfig.cmake, QuorvinConfigVersion.cmake, the imported target
#            Quorvin::quorvin)
#   tools    bin/quorvin and the virtual instrument <libdir>/quorvin/sim/libquorvindev.so.1
#            (Windows: bin/quorvin.exe and bin/sim/QuorvinDev.DLL), in a folder of its own so that it never
#            stands in for a real device library
#   usb      the USB device library and its udev rule (devices/usb/)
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
  set(quorvin_pc_libs "-L\${libdir} -lquorvin \${libdir}/quorvin/${link_interface_file}")
endif()

# The tool and the virtual instrument.
if(TARGET quorvin_tool)
  install(TARGETS quorvin_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET quorvindev_virtual)
  if(WIN32)
    install(FILES $<TARGET_FILE:quorvindev_virtual> DESTINATION ${CMAKE_INSTALL_BINDIR}/sim COMPONENT tools)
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

# quorvin.pc, relocatable: its prefix is found from where the file lies.
file(RELATIVE_PATH quorvin_pc_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" quorvin_pc_prefix "\${pcfiledir}/${quorvin_pc_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvin.pc.in ${PROJECT_BINARY_DIR}/package/quorvin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/quorvin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
