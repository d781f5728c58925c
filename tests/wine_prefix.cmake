# Makes the build tree's Wine prefix, or brings it up to date, before any test runs in it:
#   cmake "-DEMULATOR=<the emulator command>" -DPREFIX=<the prefix> -P wine_prefix.cmake
# The emulator (cmake/run-under-wine.sh) begins the prefix's session under a lock and lets no program start
# before the session's own start-up has finished, so nothing is left to wait for once wineboot returns.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${PREFIX})
# Into a file, not through a pipe: wineboot leaves helpers running for the rest of the session, which would keep
# a pipe open, and the test, until the session ended.
execute_process(COMMAND ${EMULATOR} wineboot --init RESULT_VARIABLE rc OUTPUT_FILE ${PREFIX}/wineboot.log
                ERROR_FILE ${PREFIX}/wineboot.log)
if(NOT rc EQUAL 0)
  file(READ ${PREFIX}/wineboot.log output)
  message(FATAL_ERROR "wineboot --init in ${PREFIX} failed: ${rc}\n${output}")
endif()
