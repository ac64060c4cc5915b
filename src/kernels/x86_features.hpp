// Which of the x86-64 kernels' instruction sets this processor runs, asked of the
// processor itself: cpuid for what it implements, and xgetbv for the register
// state the operating system saves across task switches (an instruction set whose
// registers the system does not save cannot be used, whatever cpuid says). Only
// the compiler's <cpuid.h> header and one instruction of inline assembly are
// used, so no part of the compiler's runtime library is needed, unlike with
// __builtin_cpu_supports. Compiled without any instruction set beyond x86-64's
// own, for the registry, which runs on every x86-64 processor. Internal linkage,
// as in common.hpp.
#ifndef Z80DB_KERNELS_X86_FEATURES_HPP
#define Z80DB_KERNELS_X86_FEATURES_HPP

#if defined(__x86_64__)

#include <cpuid.h>

#include <cstdint>

namespace z80db::detail::x86 {
namespace {

// The registers that answer the questions: CPUID leaf 1 ECX, CPUID leaf 7
// (subleaf 0) EBX and ECX, and XCR0 (read only when the system has enabled
// xgetbv; zero otherwise, as are those of leaf 7 on a processor without it).
struct cpuid_answers {
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::uint32_t leaf7_ecx = 0;
    std::uint64_t xcr0 = 0;
};

struct features {
    bool ssse3 = false;
    bool avx = false;
    bool avx2 = false;
    bool avx512f = false;
    bool avx512vl = false;
    bool avx512vbmi = false;
};

namespace bit {
// CPUID.1:ECX
constexpr std::uint32_t ssse3 = 1u << 9;
constexpr std::uint32_t osxsave = 1u << 27;  // the system has enabled xgetbv
constexpr std::uint32_t avx = 1u << 28;
// CPUID.(7,0):EBX
constexpr std::uint32_t avx2 = 1u << 5;
constexpr std::uint32_t avx512f = 1u << 16;
constexpr std::uint32_t avx512vl = 1u << 31;
// CPUID.(7,0):ECX
constexpr std::uint32_t avx512vbmi = 1u << 1;
// XCR0: the register state the system saves
constexpr std::uint64_t xmm_state = 1u << 1;
constexpr std::uint64_t ymm_state = 1u << 2;        // upper halves of YMM0-15
constexpr std::uint64_t opmask_state = 1u << 5;     // k0-k7
constexpr std::uint64_t zmm_hi256_state = 1u << 6;  // upper halves of ZMM0-15
constexpr std::uint64_t hi16_zmm_state = 1u << 7;   // ZMM16-31
}  // namespace bit

constexpr bool all_of(std::uint64_t value, std::uint64_t bits) noexcept {
    return (value & bits) == bits;
}

// What the answers allow: each instruction set needs its own bit and those it
// builds on, and the AVX ones also the system's saving of their registers.
constexpr features decode(const cpuid_answers& a) noexcept {
    features f;
    f.ssse3 = all_of(a.leaf1_ecx, bit::ssse3);
    const bool ymm_saved =
        all_of(a.leaf1_ecx, bit::osxsave) && all_of(a.xcr0, bit::xmm_state | bit::ymm_state);
    const bool zmm_saved =
        ymm_saved && all_of(a.xcr0, bit::opmask_state | bit::zmm_hi256_state | bit::hi16_zmm_state);
    f.avx = ymm_saved && all_of(a.leaf1_ecx, bit::avx);
    f.avx2 = f.avx && all_of(a.leaf7_ebx, bit::avx2);
    f.avx512f = zmm_saved && all_of(a.leaf7_ebx, bit::avx512f);
    f.avx512vl = f.avx512f && all_of(a.leaf7_ebx, bit::avx512vl);
    f.avx512vbmi = f.avx512f && all_of(a.leaf7_ecx, bit::avx512vbmi);
    return f;
}

// XCR0, by xgetbv with ECX 0. Written as inline assembly rather than _xgetbv(),
// which the compilers offer only to code compiled for XSAVE.
inline std::uint64_t read_xcr0() noexcept {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0u));
    return static_cast<std::uint64_t>(high) << 32 | low;
}

inline cpuid_answers ask_processor() noexcept {
    cpuid_answers a;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid_count checks the highest leaf first and returns 0 past it.
    if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) return a;
    a.leaf1_ecx = ecx;
    // xgetbv is an illegal instruction unless the system has enabled it.
    if (all_of(a.leaf1_ecx, bit::osxsave)) a.xcr0 = read_xcr0();
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        a.leaf7_ebx = ebx;
        a.leaf7_ecx = ecx;
    }
    return a;
}

inline features processor_features() noexcept {
    return decode(ask_processor());
}

}  // namespace
}  // namespace z80db::detail::x86

#endif

#endif
