# Makes the build tree's Wine prefix, or brings it up to date, and waits until Wine has finished with it, so that
# no test starts while the prefix is still being set up:
#   cmake "-DEMULATOR=<the emulator command>" -DPREFIX=<the prefix> -P wine_prefix.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EMULATOR} wineboot --init RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wineboot --init in ${PREFIX} failed: ${rc}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "WINEPREFIX=${PREFIX}" wineserver -w COMMAND_ERROR_IS_FATAL ANY)
