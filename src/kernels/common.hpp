// What every line kernel file shares: the kernels' entry points, which the
// registry lists, and the line prefix that each of them writes.
//
// The functions defined here have internal linkage, so that each kernel file
// gets its own copy, compiled for its own instruction set (see tables.hpp).
#ifndef Z80DB_KERNELS_COMMON_HPP
#define Z80DB_KERNELS_COMMON_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace z80db::detail {

// Each formats lines * bytes_per_line bytes as that many data lines, as
// line_kernel says (kernels.hpp); the names are the kernels' names. A kernel
// whose file the target processor family cannot build is not in the program.
char* format_lines_scalar(const unsigned char* data, std::size_t lines, char* out,
                          bool crlf) noexcept;
char* format_lines_ssse3(const unsigned char* data, std::size_t lines, char* out,
                         bool crlf) noexcept;
char* format_lines_avx2(const unsigned char* data, std::size_t lines, char* out,
                        bool crlf) noexcept;
char* format_lines_avx512vbmi(const unsigned char* data, std::size_t lines, char* out,
                              bool crlf) noexcept;
char* format_lines_neon(const unsigned char* data, std::size_t lines, char* out,
                        bool crlf) noexcept;

// The line break and the line start without its last character (the tab, which
// comes with the first item), as eight bytes in one integer to be stored in one
// move. Passed by value, it stays in a register: the kernels' stores through
// char pointers could otherwise change it as far as the compiler can tell.
struct line_prefix {
    std::uint64_t text;
    std::size_t size;
};

// Made once per call of a kernel, by the portable kernel's file.
line_prefix prefix_for(bool crlf) noexcept;

namespace {

inline char* put_prefix(line_prefix prefix, char* out) noexcept {
    std::memcpy(out, &prefix.text, sizeof prefix.text);
    return out + prefix.size;
}

}  // namespace

}  // namespace z80db::detail

#endif
