// Files and data for the tests that run the program.
#ifndef Z80DB_TESTS_TEST_FILES_HPP
#define Z80DB_TESTS_TEST_FILES_HPP

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ios>
#include <random>
#include <string>

// What the file holds, in one read: listings of megabytes are read after many
// runs, in debug builds too.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    std::string data(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

inline std::string random_data(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    return data;
}

#endif
