# The quorvin tool's man page, made from its own help by help2man at build time:
#   cmake -DHELP2MAN=help2man -DTOOL=<quorvin> -DVERSION=1.0.0.2 -DOUTPUT=<dir>/quorvin.1.gz -P ManPage.cmake
# The page's one-line description is the tool's own, the first line of `quorvin --help` ("quorvin: drive ...");
# the version is the project's, so that help2man never runs the tool's --version (which loads the library).
# Written under a temporary name and renamed, so that a reader never sees half of it.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${TOOL}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT help MATCHES "^quorvin: ([^\n]+)")
  message(FATAL_ERROR "${TOOL} --help does not begin with 'quorvin: <what it does>'")
endif()
set(name "${CMAKE_MATCH_1}")
set(page "${OUTPUT}.partial")
string(REGEX REPLACE "\\.gz$" "" page "${page}")
execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${name}" "--version-string=${VERSION}"
                        "--output=${page}" "${TOOL}"
                RESULT_VARIABLE rc ERROR_VARIABLE error)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${error}")
endif()
execute_process(COMMAND gzip -9 -n -f "${page}" COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${page}.gz" "${OUTPUT}")
