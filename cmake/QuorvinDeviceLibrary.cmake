# quorvin_add_device_library(<target> FOLDER <folder> [VISIBLE <pattern>...] [ARCHIVE_FOLDER <folder>]
#                            [DESCRIPTION <text>] SOURCES <source>...)
# Makes one device library (the fake, the virtual instrument, the USB device library) the way every device
# library is made:
#   Linux    libquorvindev.so.1 (the file libquorvindev.so.<project version>) in ${PROJECT_BINARY_DIR}/<folder>/,
#            hidden visibility, a version script that makes the four device functions (CH375*) and the
#            VISIBLE patterns global and everything else local, no undefined symbols
#   Windows  QuorvinDev.DLL in ${PROJECT_BINARY_DIR}/bin/<folder>/, the names of devices/QuorvinDev.def (plain, by
#            --kill-at); the import library in ${PROJECT_BINARY_DIR}/<ARCHIVE_FOLDER>/ when given; with DESCRIPTION,
#            a version resource (quorvin_add_version_resource(), where the build has it)
# Each in a folder of its own, so that no device library ever stands in for another by accident. The target
# gets the public header folder, the source root (privately) and QUORVINDEV_BUILDING_LIBRARY; the caller adds
# its own definitions and libraries.
function(quorvin_add_device_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER;ARCHIVE_FOLDER;DESCRIPTION" "VISIBLE;SOURCES")
  if(NOT arg_FOLDER OR NOT arg_SOURCES)
    message(FATAL_ERROR "quorvin_add_device_library(${target}) needs FOLDER and SOURCES")
  endif()
  add_library(${target} SHARED ${arg_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${target} PRIVATE QUORVINDEV_BUILDING_LIBRARY)
  target_link_libraries(${target} PRIVATE quorvin_warnings)
  # The names it shows besides the four device functions, for the packages' symbols files.
  set_target_properties(${target} PROPERTIES QUORVIN_VISIBLE "${arg_VISIBLE}")
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/devices/QuorvinDev.def)
    target_link_options(${target} PRIVATE -Wl,--kill-at)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME QuorvinDev PREFIX "" SUFFIX ".DLL"
                                               RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/${arg_FOLDER})
    if(arg_ARCHIVE_FOLDER)
      set_target_properties(${target} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${arg_ARCHIVE_FOLDER})
    endif()
    if(arg_DESCRIPTION AND COMMAND quorvin_add_version_resource)
      quorvin_add_version_resource(${target} "${arg_DESCRIPTION}")  # after OUTPUT_NAME, PREFIX and SUFFIX
    endif()
  else()
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    set(text "{\n  global:\n    CH375*;\n")
    foreach(pattern IN LISTS arg_VISIBLE)
      string(APPEND text "    ${pattern};\n")
    endforeach()
    string(APPEND text "  local:\n    *;\n};\n")
    file(CONFIGURE OUTPUT ${map} CONTENT "${text}")
    target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME quorvindev
      VERSION ${PROJECT_VERSION}
      SOVERSION 1
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${arg_FOLDER}
      LINK_DEPENDS ${map})
  endif()
endfunction()
