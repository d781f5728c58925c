# quorvin_add_device_library(<target> [LINUX_FOLDER <folder>] [WINDOWS_FOLDER <folder>] [VISIBLE <pattern>...]
#                            SOURCES <source>...)
#
# One device library: the four functions of include/quorvindev.h (and whatever else it exports), built the way
# the shipped library loads it by name.
#   Linux    libquorvindev.so.1 (version 1.0.0), in ${PROJECT_BINARY_DIR}/<LINUX_FOLDER> when given
#   Windows  QuorvinDev.DLL with the undecorated names of devices/QuorvinDev.def, in
#            ${PROJECT_BINARY_DIR}/bin/<WINDOWS_FOLDER> (its import library in ${PROJECT_BINARY_DIR}/<folder>)
# VISIBLE: the symbols it exports besides CH375* (patterns of a version script); with it, everything else is
# hidden (Linux: a version script, and hidden visibility on both).
set(QUORVIN_DEVICE_LIBRARY_VERSION 1.0.0)  # the device library's file version; its soname version is the major

function(quorvin_add_device_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LINUX_FOLDER;WINDOWS_FOLDER" "VISIBLE;SOURCES")
  add_library(${target} SHARED ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${target} PRIVATE QUORVINDEV_BUILDING_LIBRARY)
  target_link_libraries(${target} PRIVATE quorvin_warnings)
  if(arg_VISIBLE)
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/devices/QuorvinDev.def)
    target_link_options(${target} PRIVATE -Wl,--kill-at)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME QuorvinDev PREFIX "" SUFFIX ".DLL")
    if(arg_WINDOWS_FOLDER)
      set_target_properties(${target} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/${arg_WINDOWS_FOLDER}
        ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${arg_WINDOWS_FOLDER})
    endif()
  else()
    string(REGEX MATCH "^[0-9]+" major "${QUORVIN_DEVICE_LIBRARY_VERSION}")
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME quorvindev VERSION ${QUORVIN_DEVICE_LIBRARY_VERSION} SOVERSION ${major})
    if(arg_LINUX_FOLDER)
      set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${arg_LINUX_FOLDER})
    endif()
    if(arg_VISIBLE)
      set(globals "    CH375*;\n")
      foreach(pattern IN LISTS arg_VISIBLE)
        string(APPEND globals "    ${pattern};\n")
      endforeach()
      set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
      file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n${globals}  local:\n    *;\n};\n")
      target_link_options(${target} PRIVATE -Wl,--version-script=${map})
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    endif()
  endif()
endfunction()
