// Windows names files and hands over arguments in UTF-16; the program works in
// UTF-8 throughout. The conversions both ways, written once.
#ifndef Z80DB_UTF16_WIN32_HPP
#define Z80DB_UTF16_WIN32_HPP

#include <string>
#include <string_view>

namespace z80db {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace z80db

#endif
