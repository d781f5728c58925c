# Configures and builds tests/subproject/ (a parent project that takes the library in with add_subdirectory)
# in BUILD, then checks that what the library generates stayed in its own binary folder.
#   cmake -DSOURCE=<library source> -DBUILD=<folder> -DGENERATOR=<generator> -DC=<cc> -DCXX=<c++> -P check.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/subproject -B ${BUILD} -G ${GENERATOR} --fresh
                        -DQUORVIN_SOURCE_DIR=${SOURCE} -DCMAKE_C_COMPILER=${C} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the parent project does not configure with the library as its subdirectory")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target parent_program RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the parent project's program does not build against the library's target")
endif()
if(NOT EXISTS ${BUILD}/quorvin/generated/quorvin_manifest.h)
  message(FATAL_ERROR "the library's generated files are not in its own binary folder (${BUILD}/quorvin)")
endif()
if(EXISTS ${BUILD}/generated)
  message(FATAL_ERROR "the library generated files into the parent's binary folder (${BUILD}/generated)")
endif()
