// Unaligned 128-bit loads and stores from and to any address, for the x86
// kernel files (SSE2, which every x86-64 processor has). Internal linkage, as
// in common.hpp.
#ifndef Z80DB_KERNELS_X86_HPP
#define Z80DB_KERNELS_X86_HPP

#include <immintrin.h>

namespace z80db::detail {
namespace {

inline __m128i load(const void* p) noexcept {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline void store(char* out, __m128i text) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
}

}  // namespace
}  // namespace z80db::detail

#endif
