# Builds the bootloader with passwords whose first byte gives a measurable
# pattern (they must build) and with ones whose first byte does not (the
# build must refuse them, saying why).
# Usage: cmake -DAVR_GCC=<avr-gcc> -DSOURCE=<bootloader.c> -DOUT=<dir> -P check_password.cmake
set(cases "aQ19:0x61:ok" "A:0x41:ok" "~:0x7E:ok" "@:0x40:ok" "1a:0x31:refused" " a:0x20:refused" "x:0x80:refused"
          "y:0xBF:refused" "z:0xFF:refused" "w:0xC1:refused" "v:0xFE:refused")
set(failed "")
foreach(case IN LISTS cases)
  string(REPLACE ":" ";" fields "${case}")
  list(GET fields 0 password)
  list(GET fields 1 first)
  list(GET fields 2 expected)
  execute_process(
    COMMAND ${AVR_GCC} -mmcu=atmega328p -Os -DF_CPU=16000000UL -DBOOT_START=0x7800
            "-DAVRLOAD_PASSWORD=\"${password}\"" -DPASSWORD_FIRST=${first} -c -o ${OUT}/password-check.o ${SOURCE}
    RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(expected STREQUAL "ok" AND NOT status EQUAL 0)
    list(APPEND failed "first byte ${first} was refused: ${errors}")
  elseif(expected STREQUAL "refused" AND (status EQUAL 0 OR NOT errors MATCHES "no measurable pattern"))
    list(APPEND failed "first byte ${first} was not refused for its pattern: ${errors}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
