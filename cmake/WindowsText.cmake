# Makes a text file for Windows: CR LF line ends, and a UTF-8 byte order mark
# when the text holds anything but ASCII, so that Notepad, old and new, shows
# it as it is. cmake -DINPUT=README.md -DOUTPUT=README.txt -P WindowsText.cmake
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
string(REGEX MATCH "[^\t\r\n -~]" other "${text}")
if(other)
  string(ASCII 239 187 191 mark)
  string(PREPEND text "${mark}")
endif()
file(WRITE ${OUTPUT} "${text}")
