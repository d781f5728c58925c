# Installs the OpenAPI linter, Redocly's CLI at the version package-lock.json pins, into the build tree with npm
# (from the npm registry, once; npm's cache stays in the build tree too):
#   cmake -DNPM=npm -DSOURCE=tests/docs/openapi-lint -DFOLDER=<build>/openapi-lint -P install_linter.cmake
file(MAKE_DIRECTORY ${FOLDER})
foreach(name package.json package-lock.json)
  file(COPY_FILE ${SOURCE}/${name} ${FOLDER}/${name} ONLY_IF_DIFFERENT)
endforeach()
file(READ ${SOURCE}/package.json wanted)
string(JSON version GET "${wanted}" dependencies @redocly/cli)
set(installed ${FOLDER}/node_modules/@redocly/cli/package.json)
if(EXISTS ${installed})
  file(READ ${installed} found)
  string(JSON found_version GET "${found}" version)
  if(found_version STREQUAL version)
    message(STATUS "Redocly's CLI ${version} is installed in ${FOLDER}")
    return()
  endif()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --cache ${FOLDER}/npm-cache WORKING_DIRECTORY ${FOLDER}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm could not install Redocly's CLI ${version} from the npm registry into ${FOLDER}")
endif()
