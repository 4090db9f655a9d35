# The Windows build (mingw-w64, see cmake/toolchain-mingw64.cmake): avrload.exe
# from the OS-neutral core and the *_win32.cpp files, its unit tests run
# through wine, and the release ZIP. avrload-sim and the other tools stay
# Linux programs.
file(GLOB AVRLOAD_WIN_CORE CONFIGURE_DEPENDS
  src/control/*.cpp src/link/*.cpp src/protocol/*.cpp src/image/*.cpp src/platform/*.cpp)
list(FILTER AVRLOAD_WIN_CORE EXCLUDE REGEX "(_posix\\.cpp|/main\\.cpp)$")
file(GLOB AVRLOAD_WIN_PLATFORM CONFIGURE_DEPENDS src/platform/win32/*.cpp)

add_library(avrload_sim STATIC sim/target.cpp sim/faults.cpp sim/flash_file.cpp)
target_include_directories(avrload_sim PUBLIC sim)
target_compile_definitions(avrload_sim PRIVATE AVRLOAD_PASSWORD="${AVRLOAD_PASSWORD}")

add_library(avrload_core STATIC ${AVRLOAD_WIN_CORE} ${AVRLOAD_WIN_PLATFORM})
target_include_directories(avrload_core PUBLIC src)
target_compile_definitions(avrload_core PUBLIC
  AVRLOAD_PASSWORD="${AVRLOAD_PASSWORD}"
  AVRLOAD_VERSION="${PROJECT_VERSION}")
target_compile_options(avrload_core PRIVATE -Wall -Wextra)
target_link_libraries(avrload_core PUBLIC avrload_sim winmm)

add_executable(avrload src/control/main.cpp)
target_link_libraries(avrload PRIVATE avrload_core)

include(cmake/win32_tests.cmake OPTIONAL)
include(cmake/win32_package.cmake OPTIONAL)
