# Cross build of the 32-bit Windows DLLs with Debian's MinGW-w64 (g++-mingw-w64-i686):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZYL_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZYL_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${ZYL_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${ZYL_MINGW_PREFIX}-windres)

# Headers and libraries come from the MinGW sysroot only, never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${ZYL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
