// The NEON kernel for 64-bit ARM, two lines per step: table lookups turn sixteen
// bytes into their digits and spread them into items between their leads, and
// one more per four items, its order from a table, drops the unneeded high digits.
#include <arm_neon.h>

#include "kernels/common.hpp"
#include "kernels/tables.hpp"

namespace z80db::detail {
namespace {

uint8x16_t load(const void* p) noexcept {
    return vld1q_u8(static_cast<const std::uint8_t*>(p));
}

char* put_items(uint8x16_t items, unsigned mask, char* out) noexcept {
    const squeeze& s = squeezes[mask];
    vst1q_u8(reinterpret_cast<std::uint8_t*>(out), vqtbl1q_u8(items, load(s.order)));
    return out + s.kept;
}

char* put_line(line_prefix prefix, uint8x16_t digits, unsigned one_digit, char* out) noexcept {
    out = put_prefix(prefix, out);
    out = put_items(vorrq_u8(vqtbl1q_u8(digits, load(spread_first)), load(leads_first)),
                    one_digit & 15, out);
    return put_items(vorrq_u8(vqtbl1q_u8(digits, load(spread_last)), load(leads_last)),
                     one_digit >> 4 & 15, out);
}

// Each byte's own bit, to gather a line's one-digit values into a mask.
alignas(16) constexpr std::uint8_t bits[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                               1, 2, 4, 8, 16, 32, 64, 128};

}  // namespace

char* format_lines_neon(const unsigned char* data, std::size_t lines, char* out,
                        bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    const uint8x16_t hex = load(hex_digits);
    const uint8x16_t nibble = vdupq_n_u8(0x0f);
    const uint8x16_t bit = load(bits);
    // Two lines per step: the digits of sixteen bytes at once.
    for (; lines >= 2; lines -= 2, data += 2 * bytes_per_line) {
        const uint8x16_t v = load(data);
        const uint8x16_t high = vshrq_n_u8(v, 4);
        const uint8x16_t low = vandq_u8(v, nibble);
        const uint8x16_t one_digit = vandq_u8(vceqzq_u8(high), bit);
        const uint8x16_t high_digits = vqtbl1q_u8(hex, high);
        const uint8x16_t low_digits = vqtbl1q_u8(hex, low);
        out = put_line(prefix, vzip1q_u8(high_digits, low_digits), vaddv_u8(vget_low_u8(one_digit)),
                       out);
        out = put_line(prefix, vzip2q_u8(high_digits, low_digits),
                       vaddv_u8(vget_high_u8(one_digit)), out);
    }
    return format_lines_scalar(data, lines, out, crlf);
}

}  // namespace z80db::detail
