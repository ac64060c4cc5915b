// The step that the AVX2 and AVX-512 VBMI kernels share: the digits of four
// lines from 32 bytes, with the mask of their one-digit values. Internal
// linkage, as in common.hpp: each of the two files compiles it for its own
// instruction set.
#ifndef Z80DB_KERNELS_FOUR_LINES_HPP
#define Z80DB_KERNELS_FOUR_LINES_HPP

#ifndef __AVX2__
#error "four_lines.hpp is for kernel files compiled with AVX2"
#endif

#include <immintrin.h>

namespace z80db::detail {
namespace {

// The digits of four lines, high and low digit of each byte in turn: lines 0 and
// 2 in even (one to a half), lines 1 and 3 in odd. Bits 8k to 8k + 7 of one_digit
// are the one-digit values of line k.
struct four_lines {
    __m256i even, odd;
    unsigned one_digit;
};

inline four_lines digits_of_four_lines(const unsigned char* data, __m256i hex) noexcept {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const __m256i low = _mm256_and_si256(v, nibble);
    const __m256i high_digits = _mm256_shuffle_epi8(hex, high);
    const __m256i low_digits = _mm256_shuffle_epi8(hex, low);
    return {_mm256_unpacklo_epi8(high_digits, low_digits),
            _mm256_unpackhi_epi8(high_digits, low_digits),
            static_cast<unsigned>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(high, _mm256_setzero_si256())))};
}

}  // namespace
}  // namespace z80db::detail

#endif
