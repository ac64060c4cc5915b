// How the tests start the program: its own file, or in a cross build its file
// under the emulator (Z80DB_EMULATOR: the emulator's words joined by "|"), which
// hands argument 0 on through its -0 option.
#ifndef Z80DB_TESTS_PROGRAM_COMMAND_HPP
#define Z80DB_TESTS_PROGRAM_COMMAND_HPP

#include <unistd.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "reachable.hpp"

namespace z80db_test {

inline bool emulated() {
    return !std::string_view(Z80DB_EMULATOR).empty();
}

// The program's file as every user can reach it.
inline const std::string& program_file() {
    static const std::string file = reachable(Z80DB_EXE);
    return file;
}
// Resolved before the first test, in the test process itself.
inline const std::string& program_file_at_start = program_file();

// What to execute for the program with these arguments, argument 0 included.
inline std::vector<std::string> command_line(const std::vector<std::string>& argv) {
    if (!emulated()) return argv;
    std::vector<std::string> line;
    std::istringstream words(Z80DB_EMULATOR);
    for (std::string word; std::getline(words, word, '|');) line.push_back(word);
    line.insert(line.end(), {"-0", argv.empty() ? "" : argv[0], program_file()});
    if (!argv.empty()) line.insert(line.end(), argv.begin() + 1, argv.end());
    return line;
}

// Replaces this process with the program; returns only when that fails.
inline void exec_program(const std::vector<std::string>& argv) {
    const std::vector<std::string> line = command_line(argv);
    std::vector<char*> args;
    for (const auto& a : line) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(emulated() ? line[0].c_str() : program_file().c_str(), args.data());
}

}  // namespace z80db_test

#endif
