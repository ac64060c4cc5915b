// The tables that several line kernels share, all worked out by the compiler.
//
// Everything here has internal linkage, so that each kernel file gets its own
// copy of the tables that it reads (a few kilobytes) and of the std::array
// members that it calls, compiled for its own instruction set: a copy shared by
// files compiled with different flags would be merged by the linker into one,
// perhaps with instructions that the processor running the other kernels lacks.
#ifndef Z80DB_KERNELS_TABLES_HPP
#define Z80DB_KERNELS_TABLES_HPP

#include <array>
#include <cstddef>
#include <cstdint>

#include "z80db/listing.hpp"

namespace z80db::detail {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The characters in front of a byte's digits: the lead (a tab for the first item
// of a line, "," for the others), then "#".
constexpr char first_lead = line_start.back(), next_lead = item_separator, mark = hex_marker;

// The vector kernels share one plan. The sixteen digits of a line (high and low
// for each of its eight bytes) are spread over two registers of four items, each
// item laid out in four bytes as lead, "#", high digit, low digit; a byte shuffle
// then drops the high digit of every value below 16. Shuffle indexes with the top
// bit set give zero bytes, with SSSE3, AVX2 and NEON alike.
alignas(16) constexpr signed char spread_first[16] = {-1, -1, 0, 1, -1, -1, 2, 3,
                                                      -1, -1, 4, 5, -1, -1, 6, 7};
alignas(16) constexpr signed char spread_last[16] = {-1, -1, 8,  9,  -1, -1, 10, 11,
                                                     -1, -1, 12, 13, -1, -1, 14, 15};

alignas(16) constexpr char leads_first[16] = {first_lead, mark, 0, 0, next_lead, mark, 0, 0,
                                              next_lead,  mark, 0, 0, next_lead, mark, 0, 0};
alignas(16) constexpr char leads_last[16] = {next_lead, mark, 0, 0, next_lead, mark, 0, 0,
                                             next_lead, mark, 0, 0, next_lead, mark, 0, 0};

// The squeezing shuffle for each pattern of one-digit values among four items,
// and how many bytes it keeps.
struct squeeze {
    alignas(16) signed char order[16];
    std::size_t kept;
};

constexpr std::array<squeeze, 16> make_squeezes() {
    std::array<squeeze, 16> table{};
    for (unsigned mask = 0; mask < 16; ++mask) {
        squeeze& s = table[mask];
        std::size_t n = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const auto at = static_cast<signed char>(4 * k);
            s.order[n++] = at;
            s.order[n++] = static_cast<signed char>(at + 1);
            if ((mask >> k & 1) == 0) s.order[n++] = static_cast<signed char>(at + 2);
            s.order[n++] = static_cast<signed char>(at + 3);
        }
        s.kept = n;
        while (n < 16) s.order[n++] = -1;
    }
    return table;
}

constexpr auto squeezes = make_squeezes();

// The squeezing shuffles of a whole line, looked up by its eight one-digit bits:
// the first four items' in the low sixteen bytes, the last four's in the high.
struct line_squeeze {
    alignas(32) signed char order[32];
};

struct line_sizes {
    std::uint8_t first;  // bytes of the first four items
    std::uint8_t all;    // bytes of all eight
};

constexpr std::array<line_squeeze, 256> make_line_squeezes() {
    std::array<line_squeeze, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        for (std::size_t k = 0; k < 16; ++k) {
            table[mask].order[k] = squeezes[mask & 15].order[k];
            table[mask].order[16 + k] = squeezes[mask >> 4].order[k];
        }
    }
    return table;
}

constexpr std::array<line_sizes, 256> make_line_sizes() {
    std::array<line_sizes, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        const std::size_t first = squeezes[mask & 15].kept, last = squeezes[mask >> 4].kept;
        table[mask] = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(first + last)};
    }
    return table;
}

constexpr auto line_squeezes = make_line_squeezes();
constexpr auto all_line_sizes = make_line_sizes();

}  // namespace
}  // namespace z80db::detail

#endif
