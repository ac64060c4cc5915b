// Comparing long listings in tests: where two texts part, briefly, since
// EXPECT_EQ on megabytes of listing would print all of them.
#ifndef Z80DB_TESTS_TEXT_COMPARE_HPP
#define Z80DB_TESTS_TEXT_COMPARE_HPP

#include <algorithm>
#include <cstddef>
#include <string>

inline std::string first_difference(const std::string& got, const std::string& want) {
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g == got.end() && w == want.end()) return "none";
    const auto at = static_cast<std::size_t>(g - got.begin());
    const std::size_t from = at < 20 ? 0 : at - 20;
    return "at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (wanted " +
           std::to_string(want.size()) + "): got \"" + got.substr(from, 40) + "\", wanted \"" +
           want.substr(from, 40) + "\"";
}

#endif
