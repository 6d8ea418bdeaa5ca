# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads,
# for std::jthread and friends). Everything is linked statically, so the
# executables need no DLL beside them.
#
# GB_WIN_PREFIX names the folder holding the static libraries built for
# Windows (scripts/build-windows.sh makes it); it is the only place find_*
# and pkg-config look for libraries and headers.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DGB_WIN_PREFIX=<prefix>

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GB_WIN_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GB_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GB_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${GB_WIN_TRIPLE}-windres)
set(CMAKE_AR ${GB_WIN_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${GB_WIN_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The prefix reaches try_compile projects through the environment as well.
if(NOT GB_WIN_PREFIX AND DEFINED ENV{GB_WIN_PREFIX})
  set(GB_WIN_PREFIX $ENV{GB_WIN_PREFIX})
endif()
if(NOT GB_WIN_PREFIX)
  message(FATAL_ERROR "Set GB_WIN_PREFIX to the Windows dependency prefix (scripts/build-windows.sh builds it)")
endif()
set(ENV{GB_WIN_PREFIX} ${GB_WIN_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GB_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${GB_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${GB_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${GB_WIN_PREFIX}/lib/pkgconfig:${GB_WIN_PREFIX}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Static libraries only (the prefix holds no import libraries, but be sure).
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(CURL_USE_STATIC_LIBS ON)

# Tests run under wine (add_test prepends it).
find_program(GB_WINE wine)
if(GB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GB_WINE})
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
