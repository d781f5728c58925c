# Cross build of the 32-bit Windows DLL with mingw-w64 (posix thread model, so that std::mutex exists; every
# binary links its runtime statically, so no pthread or libstdc++ DLL is needed).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_DLLTOOL i686-w64-mingw32-dlltool)
set(CMAKE_OBJDUMP i686-w64-mingw32-objdump)

# The target's headers and libraries: <prefix>/i686-w64-mingw32 beside the compiler's <prefix>/bin.
find_program(QUORVIN_MINGW_CXX NAMES ${CMAKE_CXX_COMPILER} REQUIRED)
cmake_path(GET QUORVIN_MINGW_CXX PARENT_PATH quorvin_mingw_bin)
cmake_path(GET quorvin_mingw_bin PARENT_PATH quorvin_mingw_prefix)
set(CMAKE_FIND_ROOT_PATH ${quorvin_mingw_prefix}/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Doubles round as IEEE doubles only with SSE2 arithmetic; x87 would keep 80-bit intermediates.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# ctest runs the Windows binaries under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh)
