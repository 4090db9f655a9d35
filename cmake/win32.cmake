# The rest of the Windows build (mingw-w64, see cmake/toolchain-mingw64.cmake),
# once avrload_core (with the *_win32.cpp files) and avrload stand: the unit
# tests run through wine, the release ZIP with the bootloader images. avrload-sim, avrload-simchip and
# avrload-gang stay Linux programs.
target_compile_options(avrload_core PRIVATE -Wall -Wextra)

# The bootloader images for the ZIP, built by the host's avr-gcc as on Linux.
add_subdirectory(firmware)

include(cmake/win32_tests.cmake OPTIONAL)
include(cmake/win32_package.cmake OPTIONAL)
