# The one Python that every test written in Python runs with, chosen once at configure time.
#
# The first python3 on PATH is not always the one with the tests' modules (a pyenv or virtual-environment
# python3 without pytest often comes first), so the search takes the first python3 that can import every
# module of QUORVIN_PYTHON_MODULES. Give -DQUORVIN_PYTHON=/path/to/python3 (or set it in a preset) to choose
# one yourself. Configuring says which it took, and which tests a missing module or program leaves out.
#
#   QUORVIN_PYTHON                the interpreter (a cache variable), and Python3::Interpreter
#   quorvin_python_can_import(<out var> <module>...)
#                                 TRUE when QUORVIN_PYTHON imports every module (checked once, cached)
#   quorvin_leave_out(<what> <why>)
#                                 says at configure time that tests are left out, and why
set(QUORVIN_PYTHON_MODULES pytest CACHE STRING "Modules the Python for the tests must import (pytest)")

function(quorvin_python_validator result candidate)
  execute_process(COMMAND "${candidate}" -c "import sys; assert sys.version_info >= (3, 9)"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  foreach(module IN LISTS QUORVIN_PYTHON_MODULES)
    if(status EQUAL 0)
      execute_process(COMMAND "${candidate}" -c "import ${module}" RESULT_VARIABLE status OUTPUT_QUIET
                      ERROR_QUIET)
    endif()
  endforeach()
  if(NOT status EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The tests run on the build machine: its programs, not the target's (the cross build's tests run Python too).
find_program(QUORVIN_PYTHON NAMES python3 python VALIDATOR quorvin_python_validator NO_CMAKE_FIND_ROOT_PATH
             DOC "The Python that runs the tests written in Python (one that imports ${QUORVIN_PYTHON_MODULES})")
if(QUORVIN_PYTHON)
  set(Python3_EXECUTABLE "${QUORVIN_PYTHON}")
  find_package(Python3 COMPONENTS Interpreter)
endif()
if(QUORVIN_PYTHON AND Python3_Interpreter_FOUND)
  message(STATUS "Python for the tests: ${QUORVIN_PYTHON} (${Python3_VERSION})")
else()
  set(QUORVIN_PYTHON "")
  message(WARNING "No Python 3 on PATH imports ${QUORVIN_PYTHON_MODULES}: the tests written in Python are left "
                  "out (give -DQUORVIN_PYTHON=... to choose one)")
endif()

function(quorvin_python_can_import out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT QUORVIN_PYTHON)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${ARGN}" key)
  set(cached QUORVIN_PYTHON_IMPORTS_${key})
  if(NOT DEFINED CACHE{${cached}} OR NOT "${${cached}_PYTHON}" STREQUAL "${QUORVIN_PYTHON}")
    set(found TRUE)
    foreach(module IN LISTS ARGN)
      execute_process(COMMAND "${QUORVIN_PYTHON}" -c "import ${module}" RESULT_VARIABLE status OUTPUT_QUIET
                      ERROR_QUIET)
      if(NOT status EQUAL 0)
        set(found FALSE)
      endif()
    endforeach()
    set(${cached} ${found} CACHE INTERNAL "")
    set(${cached}_PYTHON "${QUORVIN_PYTHON}" CACHE INTERNAL "")
  endif()
  set(${out} ${${cached}} PARENT_SCOPE)
endfunction()

function(quorvin_leave_out what why)
  message(WARNING "${what} left out: ${why}")
endfunction()
