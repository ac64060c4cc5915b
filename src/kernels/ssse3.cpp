// The SSSE3 kernel, two lines per step: one table shuffle turns sixteen bytes
// into their digits, two more per line spread them into items between their
// leads, and a looked-up shuffle per four items drops the unneeded high digits.
#include "kernels/common.hpp"
#include "kernels/tables.hpp"
#include "kernels/x86.hpp"

namespace z80db::detail {
namespace {

// One line from its sixteen digits and the mask of its one-digit values.
char* put_line(line_prefix prefix, __m128i digits, unsigned one_digit, char* out) noexcept {
    const line_squeeze& squeeze = line_squeezes[one_digit & 0xff];
    const line_sizes sizes = all_line_sizes[one_digit & 0xff];
    const __m128i first_items = _mm_shuffle_epi8(
        _mm_or_si128(_mm_shuffle_epi8(digits, load(spread_first)), load(leads_first)),
        load(&squeeze.order[0]));
    const __m128i last_items = _mm_shuffle_epi8(
        _mm_or_si128(_mm_shuffle_epi8(digits, load(spread_last)), load(leads_last)),
        load(&squeeze.order[16]));
    out = put_prefix(prefix, out);
    store(out, first_items);
    store(out + sizes.first, last_items);
    return out + sizes.all;
}

}  // namespace

char* format_lines_ssse3(const unsigned char* data, std::size_t lines, char* out,
                         bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    const __m128i hex = load(hex_digits);
    const __m128i nibble = _mm_set1_epi8(0x0f);
    // Two lines per step: the digits of sixteen bytes at once.
    for (; lines >= 2; lines -= 2, data += 2 * bytes_per_line) {
        const __m128i v = load(data);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
        const __m128i low = _mm_and_si128(v, nibble);
        const auto one_digit =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, _mm_setzero_si128())));
        const __m128i high_digits = _mm_shuffle_epi8(hex, high);
        const __m128i low_digits = _mm_shuffle_epi8(hex, low);
        out = put_line(prefix, _mm_unpacklo_epi8(high_digits, low_digits), one_digit, out);
        out = put_line(prefix, _mm_unpackhi_epi8(high_digits, low_digits), one_digit >> 8, out);
    }
    return format_lines_scalar(data, lines, out, crlf);
}

}  // namespace z80db::detail
