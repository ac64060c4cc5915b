// The kernel registry: the kernels built into the program, which of them this
// processor runs, the fastest of those, and the Z80DB_KERNEL override.
//
// Adding a kernel:
// - write src/kernels/<name>.cpp, defining format_lines_<name>() (declare it in
//   common.hpp) after the plan of the others; tables that it shares with them
//   go in tables.hpp, and everything else it defines stays in an unnamed
//   namespace, since the file is compiled for its own instruction set alone
//   (the test kernels.symbols.<name> checks it);
// - in cmake/Kernels.cmake, z80db_add_kernel(<name> <compiler flags>) under the
//   processor family that has it: this builds the file and defines
//   Z80DB_KERNEL_<NAME> here;
// - below, an entry in `built`, in order of speed, with the test of whether the
//   processor runs it (on x86-64, from the answers of x86_features.hpp, which
//   asks the processor itself: the program needs no processor checks of the
//   compiler's runtime);
// - its name in kernel_names (kernels.hpp), after those it is faster than:
//   kernels_test then compares it with the reference and every suite runs once
//   with it; and in supported_kernels() of kernels_test.cpp, which asks the
//   processor apart from this file, in docs/processors-and-systems.md and in the
//   manual page.
#include <cstdlib>
#include <string>

#include "kernels.hpp"
#include "kernels/common.hpp"
#include "kernels/x86_features.hpp"
#include "z80db/listing.hpp"

namespace z80db::detail {
namespace {

struct candidate {
    kernel k;
    bool (*runs)() noexcept;  // whether this processor runs it
};

constexpr bool always() noexcept {
    return true;
}

#if defined(Z80DB_KERNEL_SSSE3) || defined(Z80DB_KERNEL_AVX2) || defined(Z80DB_KERNEL_AVX512VBMI)
// The processor is asked once, whichever kernel is asked about first.
const x86::features& x86_features() noexcept {
    static const x86::features f = x86::processor_features();
    return f;
}
#endif

constexpr candidate built[] = {
    {{"scalar", format_lines_scalar}, always},
#ifdef Z80DB_KERNEL_SSSE3
    {{"ssse3", format_lines_ssse3}, []() noexcept { return x86_features().ssse3; }},
#endif
#ifdef Z80DB_KERNEL_AVX2
    {{"avx2", format_lines_avx2}, []() noexcept { return x86_features().avx2; }},
#endif
#ifdef Z80DB_KERNEL_AVX512VBMI
    // Compiled for AVX2 as well, which formats the lines left over by its steps.
    {{"avx512vbmi", format_lines_avx512vbmi},
     []() noexcept {
         const x86::features& f = x86_features();
         return f.avx2 && f.avx512vl && f.avx512vbmi;
     }},
#endif
#ifdef Z80DB_KERNEL_NEON
    {{"neon", format_lines_neon}, always},  // part of every 64-bit ARM processor
#endif
};

consteval bool named_in_order() {
    std::size_t at = 0;
    for (const candidate& c : built) {
        while (at < kernel_names.size() && kernel_names[at] != c.k.name) ++at;
        if (at == kernel_names.size()) return false;
    }
    return true;
}
static_assert(named_in_order(), "kernel_names lists every kernel built, in the same order");

struct kernel_list {
    std::array<kernel, kernel_names.size()> kernels;
    std::size_t count;
};

kernel_list find_kernels() noexcept {
    kernel_list list{};
    for (const candidate& c : built) {
        if (c.runs()) list.kernels[list.count++] = c.k;
    }
    return list;
}

const char* kernel_variable() noexcept {
    const char* name = std::getenv("Z80DB_KERNEL");
    return name != nullptr && *name != '\0' ? name : nullptr;
}

}  // namespace

std::span<const kernel> available_kernels() noexcept {
    static const kernel_list list = find_kernels();
    return {list.kernels.data(), list.count};
}

const kernel& best_kernel() noexcept {
    return available_kernels().back();
}

const kernel* find_kernel(std::string_view name) noexcept {
    for (const kernel& k : available_kernels()) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

const kernel* chosen_kernel() noexcept {
    static const kernel* const chosen = [] {
        const char* name = kernel_variable();
        return name == nullptr ? &best_kernel() : find_kernel(name);
    }();
    return chosen;
}

std::string kernel_choice_problem() {
    if (chosen_kernel() != nullptr) return {};
    // The name shown as paths are, so that control characters cannot break the line.
    std::string line = "Z80DB_KERNEL names no kernel this processor runs: '" +
                       printable_path(kernel_variable()) + "' (it runs: ";
    const char* separator = "";
    for (const kernel& k : available_kernels()) {
        line += separator;
        line += k.name;
        separator = ", ";
    }
    return line + ")";
}

}  // namespace z80db::detail
