# Cross build of avrload.exe with Debian's mingw-w64 (g++-mingw-w64-x86-64):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# The -posix compilers, because the win32 thread model of GCC 12 has no
# std::thread; everything linked statically, so the .exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(AVRLOAD_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${AVRLOAD_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AVRLOAD_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${AVRLOAD_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${AVRLOAD_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# printf-family calls behave as in C99 (%lld, %zu), and the format checks
# know it: the tool's format attributes say gnu_printf on this target.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and the end-to-end runs start the .exe through wine.
find_program(AVRLOAD_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(AVRLOAD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${AVRLOAD_WINE})
endif()
