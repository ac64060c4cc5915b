// The line kernels: a portable one built on tables of ready-made items, and ones
// that look the digits up in a table register and squeeze the items together
// with byte shuffles: SSSE3 (two lines per step), AVX2 and AVX-512 VBMI (four)
// on x86, NEON (two) on 64-bit ARM.
#include "kernels.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "z80db/listing.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define Z80DB_HAVE_X86_KERNELS 1
#include <immintrin.h>
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#define Z80DB_HAVE_NEON_KERNEL 1
#include <arm_neon.h>
#endif

namespace z80db::detail {

char* format_items(const unsigned char* data, std::size_t n, char* out, unsigned& column,
                   bool crlf) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char v = data[i];
        if (column == 0) {
            out = put_line_break(crlf, out);
            std::memcpy(out, line_start.data(), line_start.size());
            out += line_start.size();
        } else {
            *out++ = item_separator;
        }
        *out++ = hex_marker;
        if (v >= 16) *out++ = hex_digits[v >> 4];
        *out++ = hex_digits[v & 15];
        column = (column + 1) % bytes_per_line;
    }
    return out;
}

namespace {

// The line break and the line start without its last character (the tab, which
// comes with the first item), as eight bytes in one integer to be stored in one
// move. Passed by value, it stays in a register: the kernels' stores through
// char pointers could otherwise change it as far as the compiler can tell.
struct line_prefix {
    std::uint64_t text;
    std::size_t size;
};

line_prefix prefix_for(bool crlf) noexcept {
    std::array<char, 8> text{};
    char* const start_at = put_line_break(crlf, text.data());
    std::memcpy(start_at, line_start.data(), line_start.size() - 1);
    line_prefix prefix{0, static_cast<std::size_t>(start_at - text.data()) + line_start.size() - 1};
    std::memcpy(&prefix.text, text.data(), sizeof prefix.text);
    return prefix;
}

char* put_prefix(line_prefix prefix, char* out) noexcept {
    std::memcpy(out, &prefix.text, sizeof prefix.text);
    return out + prefix.size;
}

// An item with the character in front of it: a tab for the first item of a line,
// "," for the others. Always four bytes long so that it can be stored in one move;
// the fourth is scratch for values below 16, which take one digit.
using item = std::array<char, 4>;

constexpr std::array<item, 256> make_items(char lead) {
    std::array<item, 256> items{};
    for (unsigned v = 0; v < 256; ++v) {
        items[v] = {lead, hex_marker, hex_digits[v < 16 ? v : v >> 4],
                    v < 16 ? '\0' : hex_digits[v & 15]};
    }
    return items;
}

constexpr auto first_items = make_items(line_start.back());
constexpr auto next_items = make_items(item_separator);

char* put_item(const std::array<item, 256>& items, unsigned char v, char* out) noexcept {
    std::memcpy(out, items[v].data(), 4);
    return out + (v < 16 ? 3 : 4);
}

char* format_lines_scalar(const unsigned char* data, std::size_t lines, char* out,
                          bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    for (; lines > 0; --lines, data += bytes_per_line) {
        out = put_prefix(prefix, out);
        out = put_item(first_items, data[0], out);
        for (std::size_t k = 1; k < bytes_per_line; ++k) out = put_item(next_items, data[k], out);
    }
    return out;
}

#if defined(Z80DB_HAVE_X86_KERNELS) || defined(Z80DB_HAVE_NEON_KERNEL)
// The vector kernels share one plan. The sixteen digits of a line (high and low
// for each of its eight bytes) are spread over two registers of four items, each
// item laid out in four bytes as lead, "#", high digit, low digit; a byte shuffle
// then drops the high digit of every value below 16. Shuffle indexes with the top
// bit set give zero bytes, with SSSE3, AVX2 and NEON alike.
using byte_order = std::array<signed char, 16>;

alignas(16) constexpr byte_order spread_first = {-1, -1, 0, 1, -1, -1, 2, 3,
                                                 -1, -1, 4, 5, -1, -1, 6, 7};
alignas(16) constexpr byte_order spread_last = {-1, -1, 8,  9,  -1, -1, 10, 11,
                                                -1, -1, 12, 13, -1, -1, 14, 15};

constexpr char tab = line_start.back(), sep = item_separator, mark = hex_marker;
alignas(16) constexpr std::array<char, 16> leads_first = {tab, mark, 0, 0, sep, mark, 0, 0,
                                                          sep, mark, 0, 0, sep, mark, 0, 0};
alignas(16) constexpr std::array<char, 16> leads_last = {sep, mark, 0, 0, sep, mark, 0, 0,
                                                         sep, mark, 0, 0, sep, mark, 0, 0};

// The squeezing shuffle for each pattern of one-digit values among four items,
// and how many bytes it keeps.
struct squeeze {
    alignas(16) byte_order order;
    std::size_t kept;
};

constexpr std::array<squeeze, 16> make_squeezes() {
    std::array<squeeze, 16> table{};
    for (unsigned mask = 0; mask < 16; ++mask) {
        std::size_t n = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const auto at = static_cast<signed char>(4 * k);
            table[mask].order[n++] = at;
            table[mask].order[n++] = static_cast<signed char>(at + 1);
            if ((mask >> k & 1) == 0) table[mask].order[n++] = static_cast<signed char>(at + 2);
            table[mask].order[n++] = static_cast<signed char>(at + 3);
        }
        table[mask].kept = n;
        while (n < 16) table[mask].order[n++] = -1;
    }
    return table;
}

constexpr auto squeezes = make_squeezes();
#endif

#ifdef Z80DB_HAVE_X86_KERNELS
// The squeezing shuffles of a whole line, looked up by its eight one-digit bits:
// the first four items' in the low sixteen bytes, the last four's in the high.
struct line_squeeze {
    alignas(32) std::array<signed char, 32> order;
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

__attribute__((target("ssse3"))) __m128i load(const void* p) noexcept {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

__attribute__((target("ssse3"))) void store(char* out, __m128i text) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
}

// One line from its sixteen digits and the mask of its one-digit values.
__attribute__((target("ssse3"))) char* put_line_ssse3(line_prefix prefix, __m128i digits,
                                                      unsigned one_digit, char* out) noexcept {
    const line_squeeze& squeeze = line_squeezes[one_digit & 0xff];
    const line_sizes sizes = all_line_sizes[one_digit & 0xff];
    const __m128i first_items = _mm_shuffle_epi8(
        _mm_or_si128(_mm_shuffle_epi8(digits, load(&spread_first)), load(&leads_first)),
        load(&squeeze.order[0]));
    const __m128i last_items = _mm_shuffle_epi8(
        _mm_or_si128(_mm_shuffle_epi8(digits, load(&spread_last)), load(&leads_last)),
        load(&squeeze.order[16]));
    out = put_prefix(prefix, out);
    store(out, first_items);
    store(out + sizes.first, last_items);
    return out + sizes.all;
}

__attribute__((target("ssse3"))) char* format_lines_ssse3(const unsigned char* data,
                                                          std::size_t lines, char* out,
                                                          bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    const __m128i hex = load(hex_digits);
    const __m128i nibble = _mm_set1_epi8(0x0f);
    // Two lines per step: the digits of sixteen bytes at once.
    for (; lines >= 2; lines -= 2, data += 2 * bytes_per_line) {
        const __m128i v = load(data);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
        const __m128i low = _mm_and_si128(v, nibble);
        const auto one_digit =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, _mm_setzero_si128())));
        const __m128i high_digits = _mm_shuffle_epi8(hex, high);
        const __m128i low_digits = _mm_shuffle_epi8(hex, low);
        out = put_line_ssse3(prefix, _mm_unpacklo_epi8(high_digits, low_digits), one_digit, out);
        out =
            put_line_ssse3(prefix, _mm_unpackhi_epi8(high_digits, low_digits), one_digit >> 8, out);
    }
    return format_lines_scalar(data, lines, out, crlf);
}

// AVX2 shuffles within each 128-bit half, so a line goes in one register with
// its first four items in the low half and its last four in the high half, and
// one shuffle squeezes both halves.
__attribute__((target("avx2"))) __m256i halves(const void* low, const void* high) noexcept {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load(low)), load(high), 1);
}

// The digits of four lines, high and low digit of each byte in turn: lines 0 and
// 2 in even (one to a half), lines 1 and 3 in odd. Bits 8k to 8k + 7 of one_digit
// are the one-digit values of line k.
struct four_lines {
    __m256i even, odd;
    unsigned one_digit;
};

__attribute__((target("avx2"))) four_lines digits_of_four_lines(const unsigned char* data,
                                                                __m256i hex) noexcept {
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

// One line from its sixteen digits, in both halves of digits, and the mask of
// its one-digit values.
__attribute__((target("avx2"))) char* put_line_avx2(line_prefix prefix, __m256i digits,
                                                    unsigned one_digit, __m256i spread,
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

__attribute__((target("avx2"))) char* format_lines_avx2(const unsigned char* data,
                                                        std::size_t lines, char* out,
                                                        bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    const __m256i hex = _mm256_broadcastsi128_si256(load(hex_digits));
    const __m256i spread = halves(&spread_first, &spread_last);
    const __m256i leads = halves(&leads_first, &leads_last);
    // Four lines per step: the digits of 32 bytes at once.
    for (; lines >= 4; lines -= 4, data += 4 * bytes_per_line) {
        const four_lines d = digits_of_four_lines(data, hex);
        out = put_line_avx2(prefix, _mm256_permute4x64_epi64(d.even, 0x44), d.one_digit & 0xff,
                            spread, leads, out);
        out = put_line_avx2(prefix, _mm256_permute4x64_epi64(d.odd, 0x44), d.one_digit >> 8 & 0xff,
                            spread, leads, out);
        out = put_line_avx2(prefix, _mm256_permute4x64_epi64(d.even, 0xee),
                            d.one_digit >> 16 & 0xff, spread, leads, out);
        out = put_line_avx2(prefix, _mm256_permute4x64_epi64(d.odd, 0xee), d.one_digit >> 24,
                            spread, leads, out);
    }
    return format_lines_ssse3(data, lines, out, crlf);
}

// AVX-512 with VBMI, on 256-bit registers, lays a line's eight items out with a
// single two-register byte permute: the digits come from one register, which
// holds the digits of two lines (high and low digit of each byte in turn), and
// the characters around them from another; the order of the permute for each
// pattern of one-digit values is looked up in a table. One permute and two
// stores a line, where AVX2 takes four shuffles and three stores.
//
// The permute numbers the digits' register 0 to 31 and the characters' 32 to
// 63, where the three characters repeat every sixteen bytes: the second line of
// a register is reached by adding 16 to every index, which then still finds the
// same characters.
struct item_order {
    alignas(32) std::array<unsigned char, 32> order;
};

constexpr std::array<char, 16> item_characters = {tab, sep, mark};

constexpr unsigned char character_index(char c) {
    unsigned char at = 0;
    while (item_characters[at] != c) ++at;
    return static_cast<unsigned char>(32 + at);
}

constexpr std::array<item_order, 256> make_item_orders() {
    std::array<item_order, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        auto& order = table[mask].order;
        std::size_t n = 0;
        for (unsigned k = 0; k < bytes_per_line; ++k) {
            order[n++] = character_index(k == 0 ? tab : sep);
            order[n++] = character_index(mark);
            if ((mask >> k & 1) == 0) order[n++] = static_cast<unsigned char>(2 * k);
            order[n++] = static_cast<unsigned char>(2 * k + 1);
        }
        while (n < order.size()) order[n++] = character_index(tab);  // scratch
    }
    return table;
}

constexpr auto item_orders = make_item_orders();

#define Z80DB_AVX512VBMI_TARGET "avx2,avx512vl,avx512vbmi"

__attribute__((target(Z80DB_AVX512VBMI_TARGET))) char* put_line_avx512vbmi(
    line_prefix prefix, __m256i digits, __m256i characters, unsigned one_digit, __m256i offset,
    char* out) noexcept {
    const __m256i order = _mm256_add_epi8(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(&item_orders[one_digit].order)), offset);
    out = put_prefix(prefix, out);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutex2var_epi8(digits, order, characters));
    return out + all_line_sizes[one_digit].all;
}

__attribute__((target(Z80DB_AVX512VBMI_TARGET))) char* format_lines_avx512vbmi(
    const unsigned char* data, std::size_t lines, char* out, bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    const __m256i hex = _mm256_broadcastsi128_si256(load(hex_digits));
    const __m256i characters = _mm256_broadcastsi128_si256(load(item_characters.data()));
    const __m256i first = _mm256_setzero_si256();
    const __m256i second = _mm256_set1_epi8(16);
    // Four lines per step: the digits of 32 bytes at once.
    for (; lines >= 4; lines -= 4, data += 4 * bytes_per_line) {
        const four_lines d = digits_of_four_lines(data, hex);
        out = put_line_avx512vbmi(prefix, d.even, characters, d.one_digit & 0xff, first, out);
        out = put_line_avx512vbmi(prefix, d.odd, characters, d.one_digit >> 8 & 0xff, first, out);
        out =
            put_line_avx512vbmi(prefix, d.even, characters, d.one_digit >> 16 & 0xff, second, out);
        out = put_line_avx512vbmi(prefix, d.odd, characters, d.one_digit >> 24, second, out);
    }
    return format_lines_avx2(data, lines, out, crlf);
}
#endif

#ifdef Z80DB_HAVE_NEON_KERNEL
uint8x16_t load(const void* p) noexcept {
    return vld1q_u8(static_cast<const std::uint8_t*>(p));
}

char* put_items_neon(uint8x16_t items, unsigned mask, char* out) noexcept {
    const squeeze& s = squeezes[mask];
    vst1q_u8(reinterpret_cast<std::uint8_t*>(out), vqtbl1q_u8(items, load(&s.order)));
    return out + s.kept;
}

char* put_line_neon(line_prefix prefix, uint8x16_t digits, unsigned one_digit, char* out) noexcept {
    out = put_prefix(prefix, out);
    out = put_items_neon(vorrq_u8(vqtbl1q_u8(digits, load(&spread_first)), load(&leads_first)),
                         one_digit & 15, out);
    return put_items_neon(vorrq_u8(vqtbl1q_u8(digits, load(&spread_last)), load(&leads_last)),
                          one_digit >> 4 & 15, out);
}

char* format_lines_neon(const unsigned char* data, std::size_t lines, char* out,
                        bool crlf) noexcept {
    const line_prefix prefix = prefix_for(crlf);
    const uint8x16_t hex = load(hex_digits);
    const uint8x16_t nibble = vdupq_n_u8(0x0f);
    // Each byte's own bit, to gather a line's one-digit values into a mask.
    alignas(16) static constexpr std::uint8_t bits[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                                          1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bit = load(bits);
    // Two lines per step: the digits of sixteen bytes at once.
    for (; lines >= 2; lines -= 2, data += 2 * bytes_per_line) {
        const uint8x16_t v = load(data);
        const uint8x16_t high = vshrq_n_u8(v, 4);
        const uint8x16_t low = vandq_u8(v, nibble);
        const uint8x16_t one_digit = vandq_u8(vceqzq_u8(high), bit);
        const uint8x16_t high_digits = vqtbl1q_u8(hex, high);
        const uint8x16_t low_digits = vqtbl1q_u8(hex, low);
        out = put_line_neon(prefix, vzip1q_u8(high_digits, low_digits),
                            vaddv_u8(vget_low_u8(one_digit)), out);
        out = put_line_neon(prefix, vzip2q_u8(high_digits, low_digits),
                            vaddv_u8(vget_high_u8(one_digit)), out);
    }
    return format_lines_scalar(data, lines, out, crlf);
}
#endif

constexpr kernel portable = {"scalar", format_lines_scalar};

struct kernel_list {
    std::array<kernel, kernel_names.size()> kernels;
    std::size_t count;
};

kernel_list find_kernels() noexcept {
    kernel_list list{{portable}, 1};
#ifdef Z80DB_HAVE_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) list.kernels[list.count++] = {"ssse3", format_lines_ssse3};
    if (__builtin_cpu_supports("avx2")) list.kernels[list.count++] = {"avx2", format_lines_avx2};
    if (__builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi")) {
        list.kernels[list.count++] = {"avx512vbmi", format_lines_avx512vbmi};
    }
#endif
#ifdef Z80DB_HAVE_NEON_KERNEL
    list.kernels[list.count++] = {"neon", format_lines_neon};
#endif
    return list;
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

namespace {

const char* kernel_variable() noexcept {
    const char* name = std::getenv("Z80DB_KERNEL");
    return name != nullptr && *name != '\0' ? name : nullptr;
}

}  // namespace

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
