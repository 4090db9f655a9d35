# The release ZIP for Windows (cpack -G ZIP in the Windows build folder):
# avrload.exe, the README and the manual as plain text with Windows line ends,
# so that Notepad shows it as it should.

# Run as a script (cmake -P): the line ends of IN made CRLF into OUT.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${IN} text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${OUT} "${text}")
  return()
endif()

find_program(AVRLOAD_GROFF groff)
set(AVRLOAD_MANUAL_TEXT ${CMAKE_BINARY_DIR}/avrload-manual.txt)
if(AVRLOAD_GROFF)
  add_custom_command(OUTPUT ${AVRLOAD_MANUAL_TEXT}
    COMMAND ${AVRLOAD_GROFF} -man -Tascii -P-cbou ${CMAKE_SOURCE_DIR}/docs/avrload.1 > avrload-manual.tmp
    COMMAND ${CMAKE_COMMAND} -DIN=avrload-manual.tmp -DOUT=${AVRLOAD_MANUAL_TEXT}
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/avrload.1
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "The manual as text for the Windows ZIP")
  add_custom_target(avrload_manual_text ALL DEPENDS ${AVRLOAD_MANUAL_TEXT})
  install(FILES ${AVRLOAD_MANUAL_TEXT} DESTINATION . RENAME avrload-manual.txt)
else()
  message(WARNING "groff not found (apt-get install groff-base): the ZIP has no manual")
endif()

install(TARGETS avrload RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME avrload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME avrload-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
