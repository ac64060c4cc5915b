// Every line kernel gives the reference's text byte for byte, at every alignment
// of the input and for every number of lines; a kernel that this processor lacks
// shows as skipped. The kernels listed are all that the processor supports, and
// the fastest of them is the one chosen.
#include "kernels.hpp"

#include <gtest/gtest.h>

#include "kernels/x86_features.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Whether the compiler offers its own processor checks, which the registry's
// answers are compared with (a toolchain whose runtime lacks them has none).
#if defined(__x86_64__) && defined(__has_builtin)
#if __has_builtin(__builtin_cpu_supports) && __has_builtin(__builtin_cpu_init)
#define Z80DB_COMPILER_CPU_CHECKS 1
#endif
#endif

namespace {

using z80db::detail::kernel_names;

std::vector<unsigned char> test_bytes() {
    // Every value, in every position of a line, then random bytes.
    std::vector<unsigned char> data;
    for (int round = 0; round < 8; ++round) {
        for (int v = 0; v < 256; ++v) data.push_back(static_cast<unsigned char>(v + round * 37));
    }
    std::mt19937 gen(11);
    for (int i = 0; i < 4096; ++i) data.push_back(static_cast<unsigned char>(gen()));
    // Runs of one-digit and two-digit values, the cases a squeezing kernel treats apart.
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<unsigned char>(gen() % 16));
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<unsigned char>(gen() | 0xf0));
    // Every pattern of one-digit values in a line, four lines in a row, so that
    // each pattern falls on every line of a kernel's step (from offsets that are
    // multiples of eight): table-driven kernels look each pattern up apart.
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        for (unsigned line = 0; line < 4; ++line) {
            for (unsigned k = 0; k < 8; ++k) {
                const bool one_digit = (pattern >> k & 1) != 0;
                data.push_back(static_cast<unsigned char>(
                    one_digit ? (pattern + k) % 16 : 16 + (pattern * 7 + k * 37 + line) % 240));
            }
        }
    }
    return data;
}

std::string reference_text(const unsigned char* data, std::size_t lines, bool crlf) {
    z80db::detail::reference_formatter f(crlf ? z80db::line_end::crlf : z80db::line_end::lf);
    const std::size_t n = lines * z80db::bytes_per_line;
    std::string text(z80db::listing_formatter::max_text_size(n), '\0');
    text.resize(static_cast<std::size_t>(f.format(data, n, text.data()) - text.data()));
    return text;
}

class EachKernel : public ::testing::TestWithParam<std::string_view> {};

TEST_P(EachKernel, MatchesTheReference) {
    const std::string name(GetParam());
    const z80db::detail::kernel* k = z80db::detail::find_kernel(name);
    if (k == nullptr) GTEST_SKIP() << "this processor does not run the " << name << " kernel";
    std::printf("checking the %s kernel\n", k->name);
    RecordProperty("kernel", name);

    const auto data = test_bytes();
    // Up to 40 lines: every remainder after steps of two and four lines, and long runs.
    for (bool crlf : {false, true}) {
        for (std::size_t offset = 0; offset + 40 * 8 <= data.size(); offset += 3) {
            for (std::size_t lines : {0, 1, 2, 3, 4, 5, 6, 7, 9, 40}) {
                const unsigned char* p = data.data() + offset;
                std::string text(z80db::listing_formatter::max_text_size(lines * 8), '\0');
                char* end = k->run(p, lines, text.data(), crlf);
                text.resize(static_cast<std::size_t>(end - text.data()));
                ASSERT_EQ(text, reference_text(p, lines, crlf))
                    << name << " crlf " << crlf << " offset " << offset << " lines " << lines;
            }
        }
    }
}

TEST_P(EachKernel, KeepsItsScratchWithinSixteenBytes) {
    const std::string name(GetParam());
    const z80db::detail::kernel* k = z80db::detail::find_kernel(name);
    if (k == nullptr) GTEST_SKIP() << "this processor does not run the " << name << " kernel";
    // The shortest lines (all one-digit values) leave the most scratch behind.
    for (bool crlf : {false, true}) {
        for (std::size_t lines = 0; lines <= 9; ++lines) {
            const std::vector<unsigned char> data(lines * 8, 0x01);
            std::string text(z80db::listing_formatter::max_text_size(lines * 8) + 64, '\xee');
            const std::size_t used = static_cast<std::size_t>(
                k->run(data.data(), lines, text.data(), crlf) - text.data());
            const std::size_t last = text.find_last_not_of('\xee');
            EXPECT_LT(last == std::string::npos ? 0 : last, used + 16)
                << name << " crlf " << crlf << " lines " << lines;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel, ::testing::ValuesIn(kernel_names),
                         [](const auto& info) { return std::string(info.param); });

// What this processor supports, asked apart from the kernels' own check: the
// flags Linux shows in /proc/cpuinfo, or the compiler's run-time check elsewhere.
std::vector<std::string> supported_kernels() {
    std::vector<std::string> names{"scalar"};
#if defined(__x86_64__)
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, flags;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            flags = line.substr(line.find(':') + 1) + " ";
            break;
        }
    }
    const auto has = [&](const char* flag, int elsewhere) {
        if (flags.empty()) return elsewhere != 0;
        std::string word = " ";
        word.append(flag).append(" ");
        return flags.find(word) != std::string::npos;
    };
    if (has("ssse3", __builtin_cpu_supports("ssse3"))) names.push_back("ssse3");
    if (has("avx2", __builtin_cpu_supports("avx2"))) names.push_back("avx2");
    if (has("avx512vl", __builtin_cpu_supports("avx512vl")) &&
        has("avx512vbmi", __builtin_cpu_supports("avx512vbmi"))) {
        names.push_back("avx512vbmi");
    }
#elif defined(__aarch64__)
    names.push_back("neon");  // part of every 64-bit ARM processor
#endif
    return names;
}

TEST(Kernels, EveryKernelThisProcessorSupportsIsListedFastestLast) {
    std::vector<std::string> listed;
    for (const auto& k : z80db::detail::available_kernels()) listed.push_back(k.name);
    const std::vector<std::string> expected = supported_kernels();
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(z80db::detail::best_kernel().name, expected.back());
    // The order of the list is the order of speed.
    std::vector<std::size_t> ranks;
    for (const auto& name : listed) {
        ranks.push_back(static_cast<std::size_t>(
            std::find(kernel_names.begin(), kernel_names.end(), name) - kernel_names.begin()));
    }
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
}

TEST(Kernels, TheFastestIsChosenUnlessOneIsNamed) {
    const char* named = std::getenv("Z80DB_KERNEL");
    ASSERT_NE(z80db::detail::chosen_kernel(), nullptr);
    if (named == nullptr || *named == '\0') {
        EXPECT_EQ(z80db::detail::chosen_kernel(), &z80db::detail::best_kernel());
    } else {
        EXPECT_STREQ(z80db::detail::chosen_kernel()->name, named);
    }
    EXPECT_EQ(z80db::detail::kernel_choice_problem(), "");
}

#if defined(__x86_64__)
namespace x86 = z80db::detail::x86;

TEST(X86Features, AgreeWithTheCompilersOwnChecks) {
#if defined(Z80DB_COMPILER_CPU_CHECKS)
    const x86::features f = x86::processor_features();
    __builtin_cpu_init();
    EXPECT_EQ(f.ssse3, __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ(f.avx, __builtin_cpu_supports("avx") != 0);
    EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(f.avx512f, __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ(f.avx512vl, __builtin_cpu_supports("avx512vl") != 0);
    EXPECT_EQ(f.avx512vbmi, __builtin_cpu_supports("avx512vbmi") != 0);
    std::printf("ssse3 %d avx %d avx2 %d avx512f %d avx512vl %d avx512vbmi %d\n", f.ssse3, f.avx,
                f.avx2, f.avx512f, f.avx512vl, f.avx512vbmi);
#else
    GTEST_SKIP() << "the compiler offers no __builtin_cpu_supports to compare with";
#endif
}

// The answers of a processor with every instruction set the kernels use, whose
// system saves all of the AVX-512 register state.
constexpr x86::cpuid_answers everything() {
    x86::cpuid_answers a;
    a.leaf1_ecx = x86::bit::ssse3 | x86::bit::osxsave | x86::bit::avx;
    a.leaf7_ebx = x86::bit::avx2 | x86::bit::avx512f | x86::bit::avx512vl;
    a.leaf7_ecx = x86::bit::avx512vbmi;
    a.xcr0 = x86::bit::xmm_state | x86::bit::ymm_state | x86::bit::opmask_state |
             x86::bit::zmm_hi256_state | x86::bit::hi16_zmm_state;
    return a;
}

TEST(X86Features, EachInstructionSetNeedsItsBit) {
    const x86::features all = x86::decode(everything());
    EXPECT_TRUE(all.ssse3 && all.avx && all.avx2 && all.avx512f && all.avx512vl && all.avx512vbmi);
    // The bits of leaf 1 ECX, leaf 7 EBX and ECX, each taken away in turn.
    const auto without = [](std::uint32_t x86::cpuid_answers::*reg, std::uint32_t bit) {
        x86::cpuid_answers a = everything();
        a.*reg &= ~bit;
        return x86::decode(a);
    };
    EXPECT_FALSE(without(&x86::cpuid_answers::leaf1_ecx, x86::bit::ssse3).ssse3);
    EXPECT_TRUE(without(&x86::cpuid_answers::leaf1_ecx, x86::bit::ssse3).avx2);
    const x86::features no_avx = without(&x86::cpuid_answers::leaf1_ecx, x86::bit::avx);
    EXPECT_FALSE(no_avx.avx);
    EXPECT_FALSE(no_avx.avx2);  // AVX2 builds on AVX
    EXPECT_TRUE(no_avx.ssse3);
    const x86::features no_avx2 = without(&x86::cpuid_answers::leaf7_ebx, x86::bit::avx2);
    EXPECT_FALSE(no_avx2.avx2);
    EXPECT_TRUE(no_avx2.avx);
    const x86::features no_f = without(&x86::cpuid_answers::leaf7_ebx, x86::bit::avx512f);
    EXPECT_FALSE(no_f.avx512f || no_f.avx512vl || no_f.avx512vbmi);
    EXPECT_TRUE(no_f.avx2);
    const x86::features no_vl = without(&x86::cpuid_answers::leaf7_ebx, x86::bit::avx512vl);
    EXPECT_FALSE(no_vl.avx512vl);
    EXPECT_TRUE(no_vl.avx512f && no_vl.avx512vbmi);
    const x86::features no_vbmi = without(&x86::cpuid_answers::leaf7_ecx, x86::bit::avx512vbmi);
    EXPECT_FALSE(no_vbmi.avx512vbmi);
    EXPECT_TRUE(no_vbmi.avx512f && no_vbmi.avx512vl);
}

TEST(X86Features, AvxNeedsTheSystemToSaveItsRegisters) {
    // Without OSXSAVE the system has not enabled xgetbv: nothing of AVX, though
    // the processor implements it (as under a system that predates it).
    x86::cpuid_answers a = everything();
    a.leaf1_ecx &= ~x86::bit::osxsave;
    x86::features f = x86::decode(a);
    EXPECT_TRUE(f.ssse3);
    EXPECT_FALSE(f.avx || f.avx2 || f.avx512f || f.avx512vl || f.avx512vbmi);

    // The upper halves of the YMM registers not saved: no AVX of any width.
    a = everything();
    a.xcr0 &= ~x86::bit::ymm_state;
    f = x86::decode(a);
    EXPECT_TRUE(f.ssse3);
    EXPECT_FALSE(f.avx || f.avx2 || f.avx512f || f.avx512vl || f.avx512vbmi);

    // Any part of the AVX-512 state not saved (a system that keeps it off, or a
    // virtual machine that hides it): AVX2 and no AVX-512.
    for (std::uint64_t state :
         {x86::bit::opmask_state, x86::bit::zmm_hi256_state, x86::bit::hi16_zmm_state}) {
        a = everything();
        a.xcr0 &= ~state;
        f = x86::decode(a);
        EXPECT_TRUE(f.avx2) << "XCR0 " << a.xcr0;
        EXPECT_FALSE(f.avx512f || f.avx512vl || f.avx512vbmi) << "XCR0 " << a.xcr0;
    }
}
#endif

}  // namespace
