# Every C and C++ source of the tree is as clang-format (with the tree's .clang-format) leaves it.
#   cmake -DSOURCE=<tree> -DCLANG_FORMAT=<program> -P clang_format_check.cmake
file(GLOB_RECURSE sources RELATIVE ${SOURCE} ${SOURCE}/*.c ${SOURCE}/*.cpp ${SOURCE}/*.h)
list(FILTER sources EXCLUDE REGEX "^(build|\\.git)/")
set(unformatted "")
foreach(source IN LISTS sources)
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${source} WORKING_DIRECTORY ${SOURCE}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    list(APPEND unformatted ${source})
  endif()
endforeach()
if(unformatted)
  list(JOIN unformatted "\n  " unformatted)
  message(FATAL_ERROR "not as clang-format leaves them (run clang-format -i):\n  ${unformatted}")
endif()
