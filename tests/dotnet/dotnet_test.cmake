# The .NET binding's test (tests/dotnet/CMakeLists.txt), one of two modes:
#   MODE=linux    Quorvin.cs compiled with QUORVIN_PLAIN_NAMES by mcs with QuorvinTest.cs and run with mono:
#                 the records as the marshaller lays them out must equal the C compiler's (LAYOUT), and a session
#                 through the library and the virtual instrument must print exactly what the same calls from C
#                 print (SESSION), with the screenshots equal byte for byte. Then each of a few faults put into
#                 a copy of Quorvin.cs (a field's type, a record's size, an array's length) must make it fail.
#   MODE=windows  Quorvin.cs compiled for Windows; its entry points, read back by reflection, must be exactly
#                 the DLL's export names (objdump -p), all stdcall, on QuorvinDLL.dll.
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# Compiles BINDING_FILE and the test program into WORK/NAME.exe; sets <result> to an error text or "".
function(compile binding_file name defines result)
  execute_process(COMMAND ${MCS} -warnaserror+ -nologo ${defines} -out:${WORK}/${name}.exe ${binding_file}
                          ${PROGRAM}
                  RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(code EQUAL 0)
    set(${result} "" PARENT_SCOPE)
  else()
    set(${result} "mcs failed on ${binding_file}:\n${output}" PARENT_SCOPE)
  endif()
endfunction()

function(run_program result output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${LIBRARY_PATH} ${ARGN}
                  RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  set(${output_var} "${output}" PARENT_SCOPE)
  list(JOIN ARGN " " command)
  if(code EQUAL 0)
    set(${result} "" PARENT_SCOPE)
  else()
    set(${result} "${command} failed (${code}):\n${output}${errors}" PARENT_SCOPE)
  endif()
endfunction()

# The whole Linux check of one binding file; sets <result> to the first fault found, or "".
function(check_linux binding_file name result)
  set(${result} "" PARENT_SCOPE)
  compile(${binding_file} ${name} -define:QUORVIN_PLAIN_NAMES error)
  if(error)
    set(${result} "${error}" PARENT_SCOPE)
    return()
  endif()

  run_program(error expected ${LAYOUT})
  if(NOT error)
    run_program(error actual ${MONO} ${WORK}/${name}.exe layouts)
  endif()
  if(error)
    set(${result} "${error}" PARENT_SCOPE)
    return()
  endif()
  if(NOT actual STREQUAL expected)
    set(${result} "the records as mono marshals them:\n${actual}differ from the C compiler's:\n${expected}"
        PARENT_SCOPE)
    return()
  endif()

  file(REMOVE ${WORK}/${name}-c.bmp ${WORK}/${name}-cs.bmp)
  run_program(error expected ${SESSION} ${WORK}/${name}-c.bmp)
  if(NOT error)
    run_program(error actual ${MONO} ${WORK}/${name}.exe session ${WORK}/${name}-cs.bmp)
  endif()
  if(error)
    set(${result} "${error}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "${name}-c.bmp" "${name}-cs.bmp" expected "${expected}")
  if(NOT actual STREQUAL expected)
    set(${result} "the C# session printed:\n${actual}the same calls from C printed:\n${expected}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${name}-c.bmp ${WORK}/${name}-cs.bmp
                  RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    set(${result} "the screenshot saved from C# differs from the one saved from C" PARENT_SCOPE)
  endif()
endfunction()

file(MAKE_DIRECTORY ${WORK})
if(MODE STREQUAL "linux")
  check_linux(${BINDING} binding error)
  if(error)
    fail("${error}")
  endif()
  message(STATUS "Quorvin.cs: the records and the session agree with C")

  # Faults the check must see, as "text to find|text that replaces it".
  # (No brackets in them: a CMake list would not split there.)
  set(faults
      "public float reading|public int reading"
      "public byte mode|public ushort mode"
      "Size = 36)|Size = 40)"
      "SizeConst = 20)|SizeConst = 19)"
      "public ushort wordW0|public uint wordW0"
      "public float auxValue|public double auxValue"
      "ref short points, ref short cycles|ref int points, ref int cycles")
  file(READ ${BINDING} text)
  set(number 0)
  foreach(fault IN LISTS faults)
    math(EXPR number "${number} + 1")
    string(FIND "${fault}" "|" bar)
    string(SUBSTRING "${fault}" 0 ${bar} from)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${fault}" ${bar} -1 to)
    string(FIND "${text}" "${from}" at)
    if(at LESS 0)
      fail("the fault ${number} has nothing to change: '${from}' is not in ${BINDING}")
    endif()
    string(REPLACE "${from}" "${to}" faulty "${text}")
    file(WRITE ${WORK}/fault-${number}/Quorvin.cs "${faulty}")
    check_linux(${WORK}/fault-${number}/Quorvin.cs fault-${number} error)
    if(NOT error)
      fail("Quorvin.cs with '${to}' instead of '${from}' passed the check")
    endif()
    message(STATUS "'${to}' instead of '${from}' fails, as it should")
  endforeach()
elseif(MODE STREQUAL "windows")
  compile(${BINDING} windows "" error)
  if(error)
    fail("${error}")
  endif()
  execute_process(COMMAND ${MONO} ${WORK}/windows.exe entry-points RESULT_VARIABLE code OUTPUT_VARIABLE lines
                  ERROR_VARIABLE errors)
  if(NOT code EQUAL 0)
    fail("the entry points could not be read back (${code}): ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${lines}")
  set(declared "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([A-Za-z0-9_]+) ([A-Za-z0-9_@]+) ([A-Za-z]+) (.+)$")
      fail("an entry-point line that cannot be read: ${line}")
    endif()
    if(NOT CMAKE_MATCH_3 STREQUAL "StdCall" OR NOT CMAKE_MATCH_4 STREQUAL "QuorvinDLL.dll")
      fail("${CMAKE_MATCH_1} is declared ${CMAKE_MATCH_3} on ${CMAKE_MATCH_4}, not StdCall on QuorvinDLL.dll")
    endif()
    list(APPEND declared ${CMAKE_MATCH_2})
  endforeach()

  execute_process(COMMAND ${OBJDUMP} -p ${DLL} RESULT_VARIABLE code OUTPUT_VARIABLE dump)
  if(NOT code EQUAL 0)
    fail("objdump -p ${DLL} failed")
  endif()
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
  if(at LESS 0)
    fail("${DLL} has no export name table")
  endif()
  string(SUBSTRING "${dump}" ${at} -1 dump)
  string(REGEX MATCHALL "\n[ \t]*\\[ *[0-9]+\\] [^ \n]+" rows "${dump}")
  set(exported "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\n[ \t]*\\[ *[0-9]+\\] " "" name "${row}")
    list(APPEND exported "${name}")
  endforeach()

  list(LENGTH declared declared_count)
  list(LENGTH exported exported_count)
  list(SORT declared)
  list(SORT exported)
  list(REMOVE_DUPLICATES declared)
  list(LENGTH declared unique_count)
  if(NOT declared STREQUAL exported OR NOT declared_count EQUAL unique_count)
    fail("Quorvin.cs declares ${declared_count} entry points:\n${declared}\nthe DLL exports ${exported_count}:\n"
         "${exported}")
  endif()
  message(STATUS "Quorvin.cs declares exactly the DLL's ${exported_count} export names, all stdcall")
else()
  fail("dotnet_test.cmake: MODE is linux or windows, not '${MODE}'")
endif()
