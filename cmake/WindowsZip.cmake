# What the Windows zip holds besides the install components of cmake/QuorvinInstall.cmake (included by
# cmake/QuorvinPackages.cmake for the Windows build):
#   README.txt, LICENSE.txt   at the top, with Windows line ends; README.txt names the decorated exports from the
#                             manifest
#   lib/QuorvinDLL.def        the module-definition file, every export with its ordinal (cmake/ExportList.cmake)
#   doc/api/                  the API reference (docs/CMakeLists.txt)
#   examples/                 a first C program (examples/)
#   dotnet/Quorvin.cs         the .NET binding (cmake/DotnetBindings.cmake)
#   dotnet/QuorvinRemote.cs   its methods over the HTTP API of quorvin.exe serve (cmake/DotnetRemoteSource.cmake)
#   python/quorvin-*.whl      the Python wheel, when the build makes one (target quorvin_wheel, its file in the
#                             global property QUORVIN_WHEEL_FILE)
# Every program and DLL in it is stripped (CPACK_STRIP_FILES in cmake/QuorvinPackages.cmake: the install rules
# name them as targets). Beside the zip CPack writes its SHA-256 checksum, <zip>.sha256, in sha256sum's format.
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(quorvin_zip_text ${PROJECT_BINARY_DIR}/package/windows)

# A text file with Windows line ends, from <source> configured with @VARIABLES@.
function(quorvin_windows_text source destination)
  configure_file(${source} ${destination} @ONLY NEWLINE_STYLE CRLF)
endfunction()

set(quorvin_readme_wheel_line "")
set(quorvin_readme_python "The zip holds no wheel of it this time: build it from the source tree (python\\).")
if(TARGET quorvin_wheel)
  get_property(quorvin_wheel_file GLOBAL PROPERTY QUORVIN_WHEEL_FILE)
  if(NOT quorvin_wheel_file)
    message(FATAL_ERROR "the target quorvin_wheel is there, but not the global property QUORVIN_WHEEL_FILE")
  endif()
  get_filename_component(quorvin_wheel_name ${quorvin_wheel_file} NAME)
  set(quorvin_readme_wheel_line "  python\\${quorvin_wheel_name}  the Python package")
  set(quorvin_readme_python "Install it with:\r\n\r\n  > pip install python\\${quorvin_wheel_name}")
  install(FILES ${quorvin_wheel_file} DESTINATION python COMPONENT python)
endif()

# The exports that the export table names only decorated, from the manifest.
quorvin_read_manifest(${PROJECT_SOURCE_DIR}/exports/exports.txt)
set(quorvin_readme_decorated "")
set(quorvin_readme_decorated_count 0)
set(quorvin_readme_plain_count 0)
foreach(name IN LISTS QUORVIN_EXPORTS)
  if(QUORVIN_EXPORT_${name}_WINDOWS STREQUAL "decorated")
    string(APPEND quorvin_readme_decorated "  _${name}@${QUORVIN_EXPORT_${name}_BYTES}\r\n")
    math(EXPR quorvin_readme_decorated_count "${quorvin_readme_decorated_count} + 1")
  else()
    math(EXPR quorvin_readme_plain_count "${quorvin_readme_plain_count} + 1")
  endif()
endforeach()
# One a line; the line ends are Windows' already (configure_file converts only the template's own).
string(REGEX REPLACE "\r\n$" "" quorvin_readme_decorated "${quorvin_readme_decorated}")

quorvin_windows_text(${CMAKE_CURRENT_LIST_DIR}/packaging/windows/README.txt.in ${quorvin_zip_text}/README.txt)
quorvin_windows_text(${PROJECT_SOURCE_DIR}/LICENSE ${quorvin_zip_text}/LICENSE.txt)
install(FILES ${quorvin_zip_text}/README.txt ${quorvin_zip_text}/LICENSE.txt DESTINATION . COMPONENT docs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/meter.c DESTINATION examples COMPONENT docs)
install(FILES ${PROJECT_BINARY_DIR}/dotnet/Quorvin.cs ${PROJECT_BINARY_DIR}/dotnet/QuorvinRemote.cs DESTINATION dotnet
        COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/generated/QuorvinDLL.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
if(QUORVIN_API_REFERENCE_HTML)
  install(DIRECTORY ${QUORVIN_API_REFERENCE_HTML}/ DESTINATION doc/api COMPONENT docs)
endif()
