// Kernels that format whole data lines. Each does the same work; the portable
// scalar one is the reference that every faster one is tested against, and
// best_kernel() picks the fastest that this processor supports. The environment
// variable Z80DB_KERNEL names another one to use instead, for testing. Each
// kernel is a file of its own under kernels/, and kernels/registry.cpp lists them.
#ifndef Z80DB_KERNELS_HPP
#define Z80DB_KERNELS_HPP

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "z80db/listing.hpp"

namespace z80db::detail {

// Writes a line break, with a carriage return before it when crlf.
inline char* put_line_break(bool crlf, char* out) noexcept {
    if (crlf) *out++ = '\r';
    *out++ = '\n';
    return out;
}

// Formats lines * bytes_per_line bytes as that many data lines, each a line break
// (with a carriage return before it when crlf), the line start and eight items.
// Writes up to 16 bytes of scratch beyond the end it returns.
using line_kernel = char* (*)(const unsigned char* data, std::size_t lines, char* out,
                              bool crlf) noexcept;

struct kernel {
    const char* name;
    line_kernel run;
};

// Every kernel there is, on one processor or another, slowest first.
inline constexpr std::array<std::string_view, 5> kernel_names = {"scalar", "ssse3", "avx2",
                                                                 "avx512vbmi", "neon"};

// The kernels this processor can run, the portable one first and the fastest last.
std::span<const kernel> available_kernels() noexcept;

// The fastest of them.
const kernel& best_kernel() noexcept;

// The kernel of that name when this processor runs it, else null.
const kernel* find_kernel(std::string_view name) noexcept;

// The kernel that listings are formatted with: the one Z80DB_KERNEL names, or the
// fastest when the variable is unset or empty. Null when it names a kernel that
// this processor does not run.
const kernel* chosen_kernel() noexcept;

// Why Z80DB_KERNEL cannot be followed, as one line without the program's name
// ("Z80DB_KERNEL names no kernel this processor runs: ..."); empty when it can.
std::string kernel_choice_problem();

// Items one at a time in the plainest way, starting at item `column` of a line
// (0 starts a new line) and leaving there the column that the next item takes.
// The formatter uses it for the items around whole lines.
char* format_items(const unsigned char* data, std::size_t n, char* out, unsigned& column,
                   bool crlf) noexcept;

// The data lines made by format_items() alone: the reference that the kernels and
// listing_formatter are tested against.
class reference_formatter {
  public:
    explicit reference_formatter(line_end end = line_end::lf) noexcept
        : crlf_(end == line_end::crlf) {}

    char* format(const unsigned char* data, std::size_t n, char* out) noexcept {
        return format_items(data, n, out, column_, crlf_);
    }

    char* finish(char* out) const noexcept { return put_line_break(crlf_, out); }

  private:
    unsigned column_ = 0;
    bool crlf_;
};

}  // namespace z80db::detail

#endif
