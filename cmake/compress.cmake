# Compresses IN into OUT with the gzpress that was just built (GZPRESS): at
# level 9, and with no name or time in the gzip header, which is what a
# manual page in a Debian package must be.
# EMULATOR, when not empty, is what runs a program built for another CPU.
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} "${GZPRESS}" -9 INPUT_FILE "${IN}"
                OUTPUT_FILE "${OUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "compressing ${IN} failed: ${status}")
endif()
