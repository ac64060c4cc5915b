// The portable kernel, the reference that every other one is tested against:
// each byte's item, with the character in front of it, comes ready-made from a
// table of four-byte items and is stored in one move.
#include <array>
#include <cstring>

#include "kernels.hpp"
#include "kernels/common.hpp"
#include "kernels/tables.hpp"
#include "z80db/listing.hpp"

namespace z80db::detail {

char* format_items(const unsigned char* data, std::size_t n, char* out, unsigned& column,
                   bool crlf) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char v = data[i];
        if (column == 0) {
            out = put_line_break(crlf, out);
            std::memcpy(out, line_start.data(), line_start.size());
            out += line_start.size();
        } else {
            *out++ = item_separator;
        }
        *out++ = hex_marker;
        if (v >= 16) *out++ = hex_digits[v >> 4];
        *out++ = hex_digits[v & 15];
        column = (column + 1) % bytes_per_line;
    }
    return out;
}

line_prefix prefix_for(bool crlf) noexcept {
    std::array<char, 8> text{};
    char* const start_at = put_line_break(crlf, text.data());
    std::memcpy(start_at, line_start.data(), line_start.size() - 1);
    line_prefix prefix{0, static_cast<std::size_t>(start_at - text.data()) + line_start.size() - 1};
    std::memcpy(&prefix.text, text.data(), sizeof prefix.text);
    return prefix;
}

namespace {

// An item with the character in front of it: a tab for the first item of a line,
// "," for the others. Always four bytes long so that it can be stored in one move;
// the fourth is scratch for values below 16, which take one digit.
using item = std::array<char, 4>;

constexpr std::array<item, 256> make_items(char lead) {
    std::array<item, 256> items{};
    for (unsigned v = 0; v < 256; ++v) {
        items[v] = {lead, hex_marker, hex_digits[v < 16 ? v : v >> 4],
                    v < 16 ? '\0' : hex_digits[v & 15]};
    }
    return items;
}

constexpr auto first_items = make_items(first_lead);
constexpr auto next_items = make_items(next_lead);

char* put_item(const std::array<item, 256>& items, unsigned char v, char* out) noexcept {
    std::memcpy(out, items[v].data(), 4);
    return out + (v < 16 ? 3 : 4);
}

}  // namespace

char* format_lines_scalar(const unsigned char* data, std::size_t lines, char* out,
                          bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    for (; lines > 0; --lines, data += bytes_per_line) {
        out = put_prefix(prefix, out);
        out = put_item(first_items, data[0], out);
        for (std::size_t k = 1; k < bytes_per_line; ++k) out = put_item(next_items, data[k], out);
    }
    return out;
}

}  // namespace z80db::detail
