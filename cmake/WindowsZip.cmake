# What the Windows zip holds besides the install components of cmake/QuorvinInstall.cmake (included by
# cmake/QuorvinPackages.cmake for the Windows build):
#   README.txt, LICENSE.txt   at the top, with Windows line ends
#   doc/api/                  the API reference (docs/CMakeLists.txt)
#   examples/                 a first C program (examples/)
#   dotnet/Quorvin.cs         the .NET binding (cmake/DotnetBindings.cmake)
#   python/quorvin-*.whl      the Python wheel, when the build makes one (target quorvin_wheel, its file in the
#                             global property QUORVIN_WHEEL_FILE)
# Every program and DLL in it is stripped (CPACK_STRIP_FILES in cmake/QuorvinPackages.cmake: the install rules
# name them as targets).
set(quorvin_zip_text ${PROJECT_BINARY_DIR}/package/windows)

# A text file with Windows line ends, from <source> configured with @VARIABLES@.
function(quorvin_windows_text source destination)
  configure_file(${source} ${destination} @ONLY NEWLINE_STYLE CRLF)
endfunction()

set(quorvin_readme_wheel_line "")
set(quorvin_readme_python "  The zip holds no wheel of it this time: build it from the source tree (python\\).")
if(TARGET quorvin_wheel)
  get_property(quorvin_wheel_file GLOBAL PROPERTY QUORVIN_WHEEL_FILE)
  if(NOT quorvin_wheel_file)
    message(FATAL_ERROR "the target quorvin_wheel is there, but not the global property QUORVIN_WHEEL_FILE")
  endif()
  get_filename_component(quorvin_wheel_name ${quorvin_wheel_file} NAME)
  set(quorvin_readme_wheel_line "  python\\${quorvin_wheel_name}  the Python package")
  set(quorvin_readme_python "  pip install python\\${quorvin_wheel_name}")
  install(FILES ${quorvin_wheel_file} DESTINATION python COMPONENT python)
endif()

quorvin_windows_text(${CMAKE_CURRENT_LIST_DIR}/packaging/windows/README.txt.in ${quorvin_zip_text}/README.txt)
quorvin_windows_text(${PROJECT_SOURCE_DIR}/LICENSE ${quorvin_zip_text}/LICENSE.txt)
install(FILES ${quorvin_zip_text}/README.txt ${quorvin_zip_text}/LICENSE.txt DESTINATION . COMPONENT docs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/meter.c DESTINATION examples COMPONENT docs)
install(FILES ${PROJECT_BINARY_DIR}/dotnet/Quorvin.cs DESTINATION dotnet COMPONENT dev)
if(QUORVIN_API_REFERENCE_HTML)
  install(DIRECTORY ${QUORVIN_API_REFERENCE_HTML}/ DESTINATION doc/api COMPONENT docs)
endif()
