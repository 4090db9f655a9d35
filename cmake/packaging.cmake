# Installing avrload and building a Debian package of it.
#
#   cmake --install build --prefix /usr/local     avrload, avrload-sim, avrload-gang, avrload-simchip
#                                                 (when libsimavr was there), their manuals, the
#                                                 bootloader images (when avr-gcc built them)
#   (cd build && cpack -G DEB)                    build/avrload_<version>_<arch>.deb
#
# Included at the end of the top-level CMakeLists.txt, once every target is
# known.

include(GNUInstallDirs)

install(TARGETS avrload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(tool avrload-sim avrload-gang avrload-simchip)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The manual pages, their documentation path set to the prefix installed to.
find_program(AVRLOAD_GZIP gzip)
set(manuals avrload.1 avrload-sim.1 avrload-gang.1)
if(TARGET avrload-simchip)
  list(APPEND manuals avrload-simchip.1)
endif()
foreach(manual IN LISTS manuals)
  install(CODE "
    set(MANUAL \"${PROJECT_SOURCE_DIR}/docs/${manual}\")
    set(DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    set(MANDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\")
    set(GZIP \"${AVRLOAD_GZIP}\")
    set(STAGE \"${PROJECT_BINARY_DIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_manual.cmake\")")
endforeach()

# The bootloader images, where avr-gcc built them (firmware/), for a
# programmer to put into the boot section.
foreach(mcu IN LISTS AVRLOAD_BOOT_MCUS AVRLOAD_TINY_MCUS)
  if(TARGET bootloader_${mcu})
    install(FILES ${AVRLOAD_BOOTLOADER_DIR}/bootloader-${mcu}.hex
            DESTINATION ${CMAKE_INSTALL_DATADIR}/avrload/firmware)
  endif()
  # the software UART's one-wire build beside it
  if(TARGET bootloader_${mcu}_1wire)
    install(FILES ${AVRLOAD_BOOTLOADER_DIR}/bootloader-${mcu}-1wire.hex
            DESTINATION ${CMAKE_INSTALL_DATADIR}/avrload/firmware)
  endif()
endforeach()
if(TARGET bootloader_atmega328p AND EXISTS ${PROJECT_SOURCE_DIR}/firmware/README.md)
  install(FILES firmware/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/avrload/firmware)
endif()

install(FILES README.md docs/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# changelog.gz, in Debian's format, compressed as the manual pages are.
install(CODE "
  set(MANUAL \"${PROJECT_SOURCE_DIR}/docs/changelog\")
  set(DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(MANDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(GZIP \"${AVRLOAD_GZIP}\")
  set(STAGE \"${PROJECT_BINARY_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_manual.cmake\")")
foreach(example README.md hello.hex blink.hex hello.c Makefile)
  if(EXISTS ${PROJECT_SOURCE_DIR}/examples/${example})
    install(FILES examples/${example} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  endif()
endforeach()

# ---- Debian package -----------------------------------------------------------

set(AVRLOAD_MAINTAINER "avrload developers <avrload@localhost>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME avrload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${AVRLOAD_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load firmware into AVR microcontrollers through a serial bootloader")
# The long description: CPack indents each line by one blank for the control
# file; a line of "." is an empty paragraph line.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "avrload wakes the serial bootloader on an AVR board, shows which part it"
  "runs on, programs the flash from an Intel HEX file and verifies it, and has"
  "the bootloader confirm a CRC-16 of everything sent. It talks to USB serial"
  "adapters and PC COM ports, locks the port for the run, and reports through"
  "its exit status, so it fits Makefiles and production scripts."
  "."
  "avrload-sim, a simulated bootloader on a pseudo-terminal, and"
  "avrload-simchip, the bootloader firmware on a simulated ATmega (libsimavr),"
  "are included for trying avrload out and for testing scripts without a board.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends: from what the binaries link
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # avrload_<version>_<arch>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build[^/]*/" "/\\\\.git/")
include(CPack)
