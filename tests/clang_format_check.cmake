# Every C and C++ source of the tree is as clang-format (with the tree's .clang-format) leaves it.
#   cmake -DSOURCE=<tree> -DCLANG_FORMAT=<program> -P clang_format_check.cmake
cmake_policy(VERSION 3.25)  # symlinks are not followed (a build tree's Wine prefix links to /)
# The tree's own folders: never a build tree, wherever it lies.
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SOURCE} ${SOURCE}/*)
set(sources "")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY ${SOURCE}/${folder} AND NOT folder MATCHES "^(build.*|\\..*)$"
     AND NOT EXISTS ${SOURCE}/${folder}/CMakeCache.txt)
    file(GLOB_RECURSE found RELATIVE ${SOURCE} ${SOURCE}/${folder}/*.c ${SOURCE}/${folder}/*.cpp
         ${SOURCE}/${folder}/*.h)
    list(APPEND sources ${found})
  endif()
endforeach()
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
