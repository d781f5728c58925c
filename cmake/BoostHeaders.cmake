# Boost.Beast and Boost.Asio for `quorvin serve`: header-only, from Debian's libboost-dev (1.74 in bookworm), the same headers
# for the Linux build and the Windows cross build. The cross build gets only the boost/ folder (a symbolic link
# in the build tree), never the host's whole include folder, which holds glibc's headers.
#   quorvin_boost_headers   an interface target: the boost/ folder on the include path, and on Windows the
#                           Windows version Asio is built for (7) and the socket libraries.
if(TARGET quorvin_boost_headers)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  find_path(QUORVIN_BOOST_INCLUDE_DIR boost/beast.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
else()
  find_package(Boost 1.74 CONFIG REQUIRED)
  set(QUORVIN_BOOST_INCLUDE_DIR ${Boost_INCLUDE_DIRS} CACHE PATH "The folder that holds boost/")
endif()
file(STRINGS ${QUORVIN_BOOST_INCLUDE_DIR}/boost/version.hpp boost_version REGEX "define BOOST_VERSION ")
string(REGEX MATCH "[0-9]+" boost_version "${boost_version}")
if(boost_version LESS 107400)
  message(FATAL_ERROR "quorvin serve needs Boost 1.74 or later (libboost-dev); "
                      "${QUORVIN_BOOST_INCLUDE_DIR} holds ${boost_version}")
endif()
set(boost_folder ${PROJECT_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${boost_folder})
file(CREATE_LINK ${QUORVIN_BOOST_INCLUDE_DIR}/boost ${boost_folder}/boost SYMBOLIC)
add_library(quorvin_boost_headers INTERFACE)
target_include_directories(quorvin_boost_headers SYSTEM INTERFACE ${boost_folder})
target_compile_definitions(quorvin_boost_headers INTERFACE BOOST_ASIO_NO_DEPRECATED)
# ThreadSanitizer does not model atomic_thread_fence (g++ refuses it with -fsanitize=thread); Asio's handler
# queues are guarded by mutexes, which it does see, so its fenced blocks are left out of that build only.
if(QUORVIN_SANITIZE MATCHES "thread")
  target_compile_definitions(quorvin_boost_headers INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
if(WIN32)
  target_compile_definitions(quorvin_boost_headers INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN)
  target_link_libraries(quorvin_boost_headers INTERFACE ws2_32 mswsock)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(quorvin_boost_headers INTERFACE Threads::Threads)
endif()
