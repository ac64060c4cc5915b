// Windows names files and hands over arguments in UTF-16; the program works in
// UTF-8 throughout. The conversions both ways, written once.
//
// Windows lets a name hold a surrogate without its pair, which no UTF-8 text can
// hold. Such a surrogate is carried as the three bytes UTF-8 would give its
// number, so that to_utf16(to_utf8(name)) is the name again and the file opens;
// shown_utf8() puts U+FFFD in its place where the name is shown.
#ifndef Z80DB_UTF16_WIN32_HPP
#define Z80DB_UTF16_WIN32_HPP

#include <string>
#include <string_view>

namespace z80db {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// The text with every lone surrogate replaced by U+FFFD: valid UTF-8.
std::string shown_utf8(std::string_view utf8);

}  // namespace z80db

#endif
