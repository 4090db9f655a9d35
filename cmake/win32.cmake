# The rest of the Windows build (mingw-w64, see cmake/toolchain-mingw64.cmake),
# once avrload_core (with the *_win32.cpp files) and avrload stand: the unit
# tests run through wine, the release ZIP. avrload-sim, avrload-simchip and
# avrload-gang stay Linux programs.
target_compile_options(avrload_core PRIVATE -Wall -Wextra)

include(cmake/win32_tests.cmake OPTIONAL)
include(cmake/win32_package.cmake OPTIONAL)
