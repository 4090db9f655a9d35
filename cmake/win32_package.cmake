# The release ZIP for Windows (cpack -G ZIP in the Windows build folder):
#   avrload.exe            stripped; its debug symbols stay in the build folder (avrload.debug)
#   README-Windows.txt     the Windows steps, first
#   avrload-manual.txt     the manual as plain text, in its Windows form
#   firmware\              the bootloader images and their README, when avr-gcc built them
# Every text with Windows line ends, so that Notepad shows it as it should.
# The source tree's README.md stays out: it is the Linux user's and the
# developer's (the Debian package, avrload-sim, avrload-gang, the build),
# and what a Windows user needs of it is in README-Windows.txt and the manual.

# Run as a script (cmake -P): the line ends of IN made CRLF into OUT.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${IN} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${OUT} "${text}")
  return()
endif()

set(AVRLOAD_ZIP_TEXTS "")
# A text of the ZIP: SOURCE with CRLF line ends, installed as NAME in DESTINATION.
function(avrload_zip_text source name destination)
  set(out ${CMAKE_BINARY_DIR}/zip-text/${destination}/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/win32_package.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/win32_package.cmake
    COMMENT "${name} with Windows line ends for the ZIP")
  set(AVRLOAD_ZIP_TEXTS ${AVRLOAD_ZIP_TEXTS} ${out} PARENT_SCOPE)
  install(FILES ${out} DESTINATION ${destination})
endfunction()

avrload_zip_text(${PROJECT_SOURCE_DIR}/docs/README-Windows.txt README-Windows.txt .)

find_program(AVRLOAD_GROFF groff)
if(AVRLOAD_GROFF)
  set(manual_plain ${CMAKE_BINARY_DIR}/avrload-manual.tmp)
  add_custom_command(OUTPUT ${manual_plain}
    COMMAND ${AVRLOAD_GROFF} -man -rwindows=1 -rHY=0 -Tascii -P-cbou ${PROJECT_SOURCE_DIR}/docs/avrload.1 > ${manual_plain}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/avrload.1
    COMMENT "The manual in its Windows form, as text for the ZIP")
  avrload_zip_text(${manual_plain} avrload-manual.txt .)
else()
  message(WARNING "groff not found (apt-get install groff-base): the ZIP has no manual")
endif()

# The images a user puts on the board with an ISP programmer (firmware/,
# built with the host's avr-gcc); never the ones only the tests use.
foreach(mcu IN LISTS AVRLOAD_BOOT_MCUS AVRLOAD_TINY_MCUS)
  if(TARGET bootloader_${mcu})
    install(FILES ${AVRLOAD_BOOTLOADER_DIR}/bootloader-${mcu}.hex DESTINATION firmware)
  endif()
  # the software UART's one-wire build beside it
  if(TARGET bootloader_${mcu}_1wire)
    install(FILES ${AVRLOAD_BOOTLOADER_DIR}/bootloader-${mcu}-1wire.hex DESTINATION firmware)
  endif()
endforeach()
if(TARGET bootloader_atmega328p)
  avrload_zip_text(${PROJECT_SOURCE_DIR}/firmware/README.md README.txt firmware)
else()
  message(WARNING "no avr-gcc (apt-get install gcc-avr avr-libc binutils-avr): the ZIP has no bootloader images")
endif()
add_custom_target(avrload_zip_texts ALL DEPENDS ${AVRLOAD_ZIP_TEXTS})

# What a debugger needs, kept beside the build and out of the ZIP; cpack
# strips the installed avrload.exe.
add_custom_command(TARGET avrload POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:avrload> ${CMAKE_BINARY_DIR}/avrload.debug
  COMMENT "avrload.debug: the debug symbols of avrload.exe")
install(TARGETS avrload RUNTIME DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME avrload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME avrload-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
