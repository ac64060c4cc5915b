/*
 * Converts text between UTF-8 and UTF-16 one character at a time. next_character decodes a UTF-8
 * sequence to a code point, which to_utf16 stores as one unit or, above U+FFFF, as a surrogate
 * pair. to_utf8 joins well-formed pairs and passes every other unit, lone surrogates included, to
 * append_utf8. The decoder accepts the three-byte form of a surrogate (lead 0xed), so a lone
 * surrogate makes the round trip, and shown_utf8 uses that same decoder to spot it.
 */
#include "utf16-win32.hpp"

namespace z80db {
namespace {

constexpr char32_t replacement = 0xfffd;

bool is_high_surrogate(char32_t c) {
    return c >= 0xd800 && c <= 0xdbff;
}
bool is_low_surrogate(char32_t c) {
    return c >= 0xdc00 && c <= 0xdfff;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The character that starts at utf8[i], and moves i past it. A byte that starts
// no well-formed sequence is U+FFFD; a lone surrogate's three bytes are its number.
char32_t next_character(std::string_view utf8, std::size_t& i) {
    // The lead byte is consumed before any check, so after a rejected sequence the caller resumes
    // at the very next byte.
    const auto lead = static_cast<unsigned char>(utf8[i++]);
    if (lead < 0x80) return lead;
    int length;
    char32_t c;
    char32_t least;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, c = lead & 0x1f, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, c = lead & 0x0f, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, c = lead & 0x07, least = 0x10000;
    } else {
        return replacement;
    }
    std::size_t j = i;
    for (int k = 1; k < length; ++k, ++j) {
        if (j >= utf8.size()) return replacement;
        const auto byte = static_cast<unsigned char>(utf8[j]);
        if ((byte & 0xc0) != 0x80) return replacement;
        c = (c << 6) | (byte & 0x3f);
    }
    // The least bound rejects overlong forms: E0 80 80 decodes to 0, below 0x800. The upper bound
    // rejects F4 90 80 80, which gives 0x110000.
    if (c < least || c > 0x10ffff) return replacement;
    i = j;
    return c;
}

}  // namespace

std::wstring to_utf16(std::string_view utf8) {
    std::wstring wide;
    wide.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = next_character(utf8, i);
        if (c >= 0x10000) {
            // U+1F600 gives 0xF600 after the subtraction; its top bits 0x3D and low ten bits 0x200
            // become D83D DE00.
            wide += static_cast<wchar_t>(0xd800 + ((c - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            wide += static_cast<wchar_t>(c);
        }
    }
    return wide;
}

std::string to_utf8(std::wstring_view utf16) {
    std::string narrow;
    narrow.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        // Casting to char16_t keeps each unit within 16 bits before it is compared with the
        // surrogate ranges.
        char32_t c = static_cast<char16_t>(utf16[i]);
        if (is_high_surrogate(c) && i + 1 < utf16.size() &&
            is_low_surrogate(static_cast<char16_t>(utf16[i + 1]))) {
            c = 0x10000 + ((c - 0xd800) << 10) + (static_cast<char16_t>(utf16[++i]) - 0xdc00);
        }
        append_utf8(narrow, c);
    }
    return narrow;
}

std::string shown_utf8(std::string_view utf8) {
    std::string shown;
    shown.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        const char32_t c = next_character(utf8, i);
        if (is_high_surrogate(c) || is_low_surrogate(c)) {
            append_utf8(shown, replacement);
        } else {
            // The input's own bytes are copied as they are, including a single byte that the
            // decoder turned into U+FFFD.
            shown.append(utf8, start, i - start);
        }
    }
    return shown;
}

}  // namespace z80db
