# The unit tests built for Windows and run by ctest through wine
# (CMAKE_CROSSCOMPILING_EMULATOR, set by the toolchain file): the suite's
# OS-neutral part (no pseudo-terminal, no child process, no POSIX call) and
# the Windows platform's own tests. GoogleTest is built from Debian's source
# package, since no mingw build of it is packaged.
option(BUILD_TESTING "Build the tests" ON)
if(NOT BUILD_TESTING)
  return()
endif()
set(AVRLOAD_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian package googletest)")
if(NOT EXISTS ${AVRLOAD_GTEST_SOURCE}/CMakeLists.txt)
  message(WARNING "no GoogleTest sources in ${AVRLOAD_GTEST_SOURCE} (apt-get install googletest): no Windows tests")
  return()
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${AVRLOAD_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL)

enable_testing()
set(AVRLOAD_WIN_TESTS
  tests/harness.cpp
  tests/link/link_test.cpp tests/link/busy_line_test.cpp tests/link/byte_ring_test.cpp tests/link/stuck_transmitter_test.cpp
  tests/protocol/connect_test.cpp tests/protocol/crc_check_test.cpp tests/protocol/device_info_test.cpp
  tests/protocol/framing_test.cpp tests/protocol/run_test.cpp
  tests/control/arguments_test.cpp tests/control/options_test.cpp
  tests/eco/device_table_test.cpp tests/eco/wake_limit_test.cpp
  tests/sim/target_test.cpp tests/sim/fault_test.cpp tests/sim/line_sim_test.cpp tests/sim/run_sim_test.cpp
  tests/win32/win32_platform_test.cpp)
add_executable(avrload_tests ${AVRLOAD_WIN_TESTS})
target_include_directories(avrload_tests PRIVATE tests)
target_link_libraries(avrload_tests PRIVATE avrload_sim_debug avrload_testkit avrload_warnings gtest gtest_main)
target_compile_definitions(avrload_tests PRIVATE AVRLOAD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# wine in the build folder's prefix, never the home folder's.
set_target_properties(avrload_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh;${CMAKE_BINARY_DIR}")
include(GoogleTest)
# Two cases expect the messages to name Linux's COM1 (/dev/ttyS0); here it is
# COM1 itself, which the Windows tests check.
set(AVRLOAD_WIN_LINUX_NAMES ProtocolRun.ExitStatusFollowsTheFinalCheck:StuckTransmitter.EndsTheRunAfter180TicksWithoutAByte)
# One wine start for the list, and every test in a process of its own.
gtest_discover_tests(avrload_tests DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                     TEST_FILTER "-${AVRLOAD_WIN_LINUX_NAMES}"
                     PROPERTIES LABELS "unit;win32" TIMEOUT 60)
