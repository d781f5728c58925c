# cmake -DDEF=QuorvinDLL.def -DWORK=<folder> -DMINGW_LIBRARY=<.dll.a> -DMSVC_LIBRARY=<.lib>
#       -DGNU_DLLTOOL=.. -DLLVM_DLLTOOL=.. -DLLD_LINK=.. -DLLVM_LIB=.. -P MakeImportLibraries.cmake
# Reads the DLL's module-definition file, whose entries read "table-name = symbol@N @ordinal", and writes for
# each entry (see ImportLibraries.cmake; the callers import by name, the ordinals stay the DLL's):
#   plain table name      "name@N"                  in mingw.def and plain.def (both tools run with -k: the
#                                                   symbol _name@N, imported by the undecorated name)
#   decorated table name  "name@N == _name@N"        in mingw.def (GNU dlltool: imported by that name)
#                         "_name@N"                  in decorated.def (lld-link: imported by that name)
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${DEF}" lines)
set(library "")
set(plain "")
set(mingw_decorated "")
set(msvc_decorated "")
foreach(line IN LISTS lines)
  if(line MATCHES "^LIBRARY[ \t]+([^ \t]+)")
    set(library "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_@]*)[ \t]*=[ \t]*[A-Za-z_][A-Za-z0-9_]*@([0-9]+)[ \t]+@[0-9]+[ \t]*$")
    set(name "${CMAKE_MATCH_1}")
    set(bytes "${CMAKE_MATCH_2}")
    if(name MATCHES "^_(.*)@[0-9]+$")
      string(APPEND mingw_decorated "  ${CMAKE_MATCH_1}@${bytes} == ${name}\n")
      string(APPEND msvc_decorated "  ${name}\n")
    else()
      string(APPEND plain "  ${name}@${bytes}\n")
    endif()
  elseif(NOT line MATCHES "^(EXPORTS|[ \t]*;.*|[ \t]*)$")
    message(FATAL_ERROR "${DEF}: cannot read the entry '${line}'")
  endif()
endforeach()
if(library STREQUAL "" OR plain STREQUAL "")
  message(FATAL_ERROR "${DEF}: no LIBRARY line or no exports")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(head "LIBRARY ${library}\nEXPORTS\n")

file(WRITE "${WORK}/mingw.def" "${head}${plain}${mingw_decorated}")
file(REMOVE "${MINGW_LIBRARY}")
execute_process(COMMAND "${GNU_DLLTOOL}" -k -d "${WORK}/mingw.def" -l "${MINGW_LIBRARY}" COMMAND_ERROR_IS_FATAL ANY)

file(WRITE "${WORK}/plain.def" "${head}${plain}")
execute_process(COMMAND "${LLVM_DLLTOOL}" -m i386 -k -d "${WORK}/plain.def" -l "${WORK}/plain.lib"
                COMMAND_ERROR_IS_FATAL ANY)
set(parts "${WORK}/plain.lib")
if(NOT msvc_decorated STREQUAL "")
  file(WRITE "${WORK}/decorated.def" "${head}${msvc_decorated}")
  execute_process(COMMAND "${LLD_LINK}" /machine:x86 "/def:${WORK}/decorated.def" "/out:${WORK}/decorated.lib"
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND parts "${WORK}/decorated.lib")
endif()
file(REMOVE "${MSVC_LIBRARY}")
execute_process(COMMAND "${LLVM_LIB}" "/out:${MSVC_LIBRARY}" ${parts} COMMAND_ERROR_IS_FATAL ANY)
