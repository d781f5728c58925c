# The DLL's two import libraries, made from the generated module-definition file after every link of the DLL:
#   libQuorvinDLL.dll.a  for mingw callers (replaces the one the linker writes, whose symbols lack the @N that a
#                        caller's stdcall references carry)
#   QuorvinDLL.lib       for MSVC callers
# In both, a caller's stdcall reference _name@N (and __imp__name@N) is imported by the name in the DLL's export
# table: undecorated for the plain names and the alias, the decorated name itself for the six exported
# decorated. GNU dlltool makes the mingw library; for the MSVC one llvm-dlltool makes the plain entries (in
# its MinGW mode it cannot import a symbol by its own decorated name), lld-link the decorated ones, and
# llvm-lib joins them.
find_program(QUORVIN_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
find_program(QUORVIN_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(QUORVIN_LLVM_LIB NAMES llvm-lib-14 llvm-lib REQUIRED)

set(quorvin_msvc_import_library ${PROJECT_BINARY_DIR}/QuorvinDLL.lib)
add_custom_command(TARGET quorvin POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DDEF=${generated_dir}/QuorvinDLL.def -DWORK=${PROJECT_BINARY_DIR}/import-libraries
          -DMINGW_LIBRARY=$<TARGET_LINKER_FILE:quorvin> -DMSVC_LIBRARY=${quorvin_msvc_import_library}
          -DGNU_DLLTOOL=${CMAKE_DLLTOOL} -DLLVM_DLLTOOL=${QUORVIN_LLVM_DLLTOOL} -DLLD_LINK=${QUORVIN_LLD_LINK}
          -DLLVM_LIB=${QUORVIN_LLVM_LIB} -P ${CMAKE_CURRENT_LIST_DIR}/MakeImportLibraries.cmake
  BYPRODUCTS ${quorvin_msvc_import_library}
  COMMENT "Import libraries libQuorvinDLL.dll.a and QuorvinDLL.lib")
