// The AVX-512 VBMI kernel, four lines per step on 256-bit registers: a single
// two-register byte permute lays out a line's eight items, taking the digits
// from one register and the characters around them from another.
#include <array>

#include "kernels/common.hpp"
#include "kernels/four_lines.hpp"
#include "kernels/tables.hpp"
#include "kernels/x86.hpp"

namespace z80db::detail {
namespace {

// The digits' register holds the digits of two lines (high and low digit of
// each byte in turn); the order of the permute for each pattern of one-digit
// values is looked up in a table. One permute and two stores a line, where AVX2
// takes four shuffles and three stores.
//
// The permute numbers the digits' register 0 to 31 and the characters' 32 to
// 63, where the three characters repeat every sixteen bytes: the second line of
// a register is reached by adding 16 to every index, which then still finds the
// same characters.
struct item_order {
    alignas(32) unsigned char order[32];
};

constexpr char item_characters[16] = {first_lead, next_lead, mark};

constexpr unsigned char character_index(char c) {
    unsigned char at = 0;
    while (item_characters[at] != c) ++at;
    return static_cast<unsigned char>(32 + at);
}

constexpr std::array<item_order, 256> make_item_orders() {
    std::array<item_order, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        auto& order = table[mask].order;
        std::size_t n = 0;
        for (unsigned k = 0; k < bytes_per_line; ++k) {
            order[n++] = character_index(k == 0 ? first_lead : next_lead);
            order[n++] = character_index(mark);
            if ((mask >> k & 1) == 0) order[n++] = static_cast<unsigned char>(2 * k);
            order[n++] = static_cast<unsigned char>(2 * k + 1);
        }
        while (n < sizeof order) order[n++] = character_index(first_lead);  // scratch
    }
    return table;
}

constexpr auto item_orders = make_item_orders();

char* put_line(line_prefix prefix, __m256i digits, __m256i characters, unsigned one_digit,
               __m256i offset, char* out) noexcept {
    const __m256i order = _mm256_add_epi8(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(&item_orders[one_digit].order)), offset);
    out = put_prefix(prefix, out);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutex2var_epi8(digits, order, characters));
    return out + all_line_sizes[one_digit].all;
}

}  // namespace

char* format_lines_avx512vbmi(const unsigned char* data, std::size_t lines, char* out,
                              bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    const __m256i hex = _mm256_broadcastsi128_si256(load(hex_digits));
    const __m256i characters = _mm256_broadcastsi128_si256(load(item_characters));
    const __m256i first = _mm256_setzero_si256();
    const __m256i second = _mm256_set1_epi8(16);
    // Four lines per step: the digits of 32 bytes at once.
    for (; lines >= 4; lines -= 4, data += 4 * bytes_per_line) {
        const four_lines d = digits_of_four_lines(data, hex);
        out = put_line(prefix, d.even, characters, d.one_digit & 0xff, first, out);
        out = put_line(prefix, d.odd, characters, d.one_digit >> 8 & 0xff, first, out);
        out = put_line(prefix, d.even, characters, d.one_digit >> 16 & 0xff, second, out);
        out = put_line(prefix, d.odd, characters, d.one_digit >> 24, second, out);
    }
    return format_lines_avx2(data, lines, out, crlf);
}

}  // namespace z80db::detail
