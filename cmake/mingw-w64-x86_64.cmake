# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler (the posix
# thread model, for std::thread). The libraries come from the prefix that
# scripts/build_mingw_deps.sh fills: QMPOST_MINGW_PREFIX (cache or
# environment), else ~/.cache/qmpost-mingw.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QMPOST_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QMPOST_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QMPOST_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QMPOST_MINGW_HOST}-windres)

if(NOT QMPOST_MINGW_PREFIX)
  if(DEFINED ENV{QMPOST_MINGW_PREFIX})
    set(QMPOST_MINGW_PREFIX $ENV{QMPOST_MINGW_PREFIX})
  else()
    set(QMPOST_MINGW_PREFIX $ENV{HOME}/.cache/qmpost-mingw)
  endif()
endif()
set(QMPOST_MINGW_PREFIX ${QMPOST_MINGW_PREFIX} CACHE PATH "Prefix of the MinGW-w64 libraries")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QMPOST_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QMPOST_MINGW_HOST} ${QMPOST_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
find_program(QMPOST_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QMPOST_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QMPOST_WINE})
endif()
