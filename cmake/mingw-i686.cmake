# Cross toolchain: 32-bit Windows (i686) with Debian's mingw-w64, posix thread model.
# cmake --preset win32, or: cmake -S . -B build-win32 -G Ninja \
#   -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DSQLITE_AMALGAMATION_DIR=third_party/sqlite3
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TOOLCHAIN_PREFIX i686-w64-mingw32)
# The -posix compilers: their libstdc++ has std::thread and std::mutex (on top of
# winpthreads). The plain i686-w64-mingw32-g++ is the -win32 thread model, which has neither.
set(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)

# Libraries, headers and packages come from the mingw-w64 tree only. The one host header we
# use (xxhash.h) is looked up with NO_CMAKE_FIND_ROOT_PATH in cmake/deps.cmake.
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross-built programs (add_test, custom commands) run through Wine, with a private prefix in
# the build tree and Wine's debug output off. The environment is part of the command, so
# `cmake --build` and `ctest` never fall back to ~/.wine.
set(WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "WINEPREFIX for running cross-built programs")
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env WINEPREFIX=${WINE_PREFIX} WINEDEBUG=-all /usr/bin/wine
    CACHE STRING "Command that runs cross-built programs")
