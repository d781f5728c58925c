# Checks the installed MSVC import library QuorvinDLL.lib against the DLL's export table (EXPECTED: its names):
#   cmake -DMODE=symbols -DLIBRARY=<.lib> -DEXPECTED=<names> -DREADOBJ=llvm-readobj -P msvc_import_library.cmake
#     every table name has exactly one import: a plain name NAME as the symbols _NAME@N and __imp__NAME@N
#     imported by the undecorated name; a decorated name _NAME@N as itself, imported by exactly that name
#   cmake -DMODE=caller -DLIBRARY=<.lib> -DEXPECTED=<names> -DINCLUDE=<dir> -DCC=clang -DLINKER=lld-link
#         -DWORK=<dir> "-DRUN=<the emulator command>" -P msvc_import_library.cmake
#     a program compiled as MSVC compiles it (clang for i686-pc-windows-msvc) refers to every export through
#     quorvin.h, links with lld-link against the library alone and starts under Wine: the loader binds every
#     import to the DLL's export table, or the program does not start
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${EXPECTED}" names)

if(MODE STREQUAL "symbols")
  execute_process(COMMAND "${READOBJ}" "${LIBRARY}" OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
  # One record per import member: "Name type: T", then its "Symbol: S" lines.
  string(REGEX MATCHALL "Format: COFF-import-file\nType: [a-z]+\nName type: [a-z]+\n(Symbol: [^\n]+\n)+" records
               "${dump}")
  set(imports "")
  foreach(record IN LISTS records)
    string(REGEX MATCH "Type: ([a-z]+)\nName type: ([a-z]+)" _ "${record}")
    set(kind "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
    string(REGEX MATCHALL "Symbol: [^\n]+" symbols "${record}")
    list(TRANSFORM symbols REPLACE "^Symbol: " "")
    set(pointer ${symbols})  # the import's address slot, __imp_ and the symbol a call refers to
    list(FILTER pointer INCLUDE REGEX "^__imp_")
    list(FILTER symbols EXCLUDE REGEX "^__imp_")
    list(APPEND imports "${kind} ${pointer} ${symbols}")
  endforeach()
  set(failures "")
  foreach(name IN LISTS names)
    if(name MATCHES "^_[A-Za-z0-9_]+@[0-9]+$")
      set(pattern "^code/name __imp_${name} ${name}$")
    else()
      set(pattern "^code/undecorate __imp__${name}@[0-9]+ _${name}@[0-9]+$")
    endif()
    set(found ${imports})
    list(FILTER found INCLUDE REGEX "${pattern}")
    list(LENGTH found count)
    if(NOT count EQUAL 1)
      list(APPEND failures "${name}: ${count} imports match '${pattern}'")
    endif()
  endforeach()
  list(LENGTH names expected_count)
  list(LENGTH imports count)
  if(NOT count EQUAL expected_count)
    list(APPEND failures "${count} imports for ${expected_count} exports")
  endif()
  if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "${LIBRARY}:\n  ${text}")
  endif()
  message(STATUS "${LIBRARY}: the ${count} imports carry the stdcall names and the export table's names")
elseif(MODE STREQUAL "caller")
  set(references "")
  foreach(name IN LISTS names)
    string(REGEX REPLACE "^_([A-Za-z0-9_]+)@[0-9]+$" "\\1" function "${name}")
    string(APPEND references "  exports[n++] = (const void*)&${function};\n")
  endforeach()
  list(LENGTH names count)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  file(WRITE "${WORK}/caller.c" "/* Refers to every export of quorvin.h, as an MSVC-built program would. */
#include <quorvin.h>

int start(void) {
  static const void* exports[${count}];
  int n = 0;
${references}  for (int i = 0; i < n; ++i)
    if (exports[i] == 0) return 2;
  return ZRSetSyncWork(0, 0);
}
")
  execute_process(COMMAND "${CC}" --target=i686-pc-windows-msvc -ffreestanding -O0 -Wall -Werror "-I${INCLUDE}" -c
                          "${WORK}/caller.c" -o "${WORK}/caller.obj" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${LINKER}" /entry:start /subsystem:console /nodefaultlib "${WORK}/caller.obj" "${LIBRARY}"
                          "/out:${WORK}/caller.exe" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${RUN} "${WORK}/caller.exe" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "caller.exe, linked against ${LIBRARY}, exited with '${rc}'")
  endif()
  message(STATUS "a program referring to all ${count} exports links against ${LIBRARY} and starts")
else()
  message(FATAL_ERROR "MODE is symbols or caller")
endif()
