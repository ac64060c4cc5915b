# Renders the manual page as plain ASCII text with CRLF line ends, for reading
# on Windows. cmake -DGROFF=... -DINPUT=z80db.1 -DOUTPUT=z80db.txt -P RenderManual.cmake
execute_process(
  COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-o -P-u ${INPUT}
  OUTPUT_VARIABLE text
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff could not render ${INPUT}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
