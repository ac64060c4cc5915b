// The AVX2 kernel, four lines per step. AVX2 shuffles within each 128-bit half,
// so a line goes in one register with its first four items in the low half and
// its last four in the high half, and one shuffle squeezes both halves.
#include "kernels/common.hpp"
#include "kernels/four_lines.hpp"
#include "kernels/tables.hpp"
#include "kernels/x86.hpp"

namespace z80db::detail {
namespace {

__m256i halves(const void* low, const void* high) noexcept {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load(low)), load(high), 1);
}

// One line from its sixteen digits, in both halves of digits, and the mask of
// its one-digit values.
char* put_line(line_prefix prefix, __m256i digits, unsigned one_digit, __m256i spread,
               __m256i leads, char* out) noexcept {
    const line_sizes sizes = all_line_sizes[one_digit];
    const __m256i items = _mm256_or_si256(_mm256_shuffle_epi8(digits, spread), leads);
    const __m256i text = _mm256_shuffle_epi8(
        items,
        _mm256_load_si256(reinterpret_cast<const __m256i*>(&line_squeezes[one_digit].order)));
    out = put_prefix(prefix, out);
    store(out, _mm256_castsi256_si128(text));
    store(out + sizes.first, _mm256_extracti128_si256(text, 1));
    return out + sizes.all;
}

}  // namespace

char* format_lines_avx2(const unsigned char* data, std::size_t lines, char* out,
                        bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    const __m256i hex = _mm256_broadcastsi128_si256(load(hex_digits));
    const __m256i spread = halves(spread_first, spread_last);
    const __m256i leads = halves(leads_first, leads_last);
    // Four lines per step: the digits of 32 bytes at once.
    for (; lines >= 4; lines -= 4, data += 4 * bytes_per_line) {
        const four_lines d = digits_of_four_lines(data, hex);
        out = put_line(prefix, _mm256_permute4x64_epi64(d.even, 0x44), d.one_digit & 0xff, spread,
                       leads, out);
        out = put_line(prefix, _mm256_permute4x64_epi64(d.odd, 0x44), d.one_digit >> 8 & 0xff,
                       spread, leads, out);
        out = put_line(prefix, _mm256_permute4x64_epi64(d.even, 0xee), d.one_digit >> 16 & 0xff,
                       spread, leads, out);
        out = put_line(prefix, _mm256_permute4x64_epi64(d.odd, 0xee), d.one_digit >> 24, spread,
                       leads, out);
    }
    return format_lines_ssse3(data, lines, out, crlf);
}

}  // namespace z80db::detail
