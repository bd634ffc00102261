# Cross-compiling for Windows on x86-64 with Debian's MinGW-w64 (the posix thread model,
# which has std::thread). The processor must be named here: the build identity's
# architecture is derived from it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_korval_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_korval_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_korval_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_korval_mingw}-windres)
set(CMAKE_AR ${_korval_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_korval_mingw}-ranlib CACHE FILEPATH "")

# Look for libraries and headers in the MinGW tree only, never in the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${_korval_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: the C++ runtime, libgcc and winpthread are linked in,
# so only DLLs that ship with Windows are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Debian's MinGW zlib ships both libz.a and an import library for zlib1.dll: take the
# static one.
set(ZLIB_USE_STATIC_LIBS ON)

# Programs built here run under Wine on the build machine (tests, test discovery).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
