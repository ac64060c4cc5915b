// Files of the build as another user can reach them. Tests that run the program
// as another user (to meet a folder that stops it, or the kernel's rules for
// shared folders) run as root; the build may sit in a folder only root can
// enter, such as a clone in /root. Such tests use a copy of the file in a
// folder of its own that everyone can enter, made once per test process and
// removed when it ends.
#ifndef Z80DB_TESTS_REACHABLE_HPP
#define Z80DB_TESTS_REACHABLE_HPP

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace z80db_test {

class reachable_files {
  public:
    reachable_files() = default;
    reachable_files(const reachable_files&) = delete;
    reachable_files& operator=(const reachable_files&) = delete;
    ~reachable_files() {
        // Only the process that made the folder removes it: a child that
        // leaves through exit() must not take it from its parent.
        if (!folder_.empty() && getpid() == owner_) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }

    // The path of a copy of file that any user can read and run; the file
    // itself when the tests do not run as root.
    std::string operator()(const std::string& file) {
        if (geteuid() != 0) return file;
        if (const auto found = copies_.find(file); found != copies_.end()) return found->second;
        namespace fs = std::filesystem;
        if (folder_.empty()) {
            std::string tmpl = (fs::temp_directory_path() / "z80db-reachable-XXXXXX").string();
            if (mkdtemp(tmpl.data()) == nullptr) return file;
            folder_ = tmpl;
            owner_ = getpid();
            chmod(folder_.c_str(), 0755);
        }
        const fs::path copy = folder_ / fs::path(file).filename();
        std::error_code ec;
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) return file;
        chmod(copy.c_str(), 0755);
        return copies_[file] = copy.string();
    }

  private:
    std::filesystem::path folder_;
    pid_t owner_ = 0;
    std::map<std::string, std::string> copies_;
};

// Made before the first test starts, so that no child of a test makes its own.
inline reachable_files reachable;

}  // namespace z80db_test

#endif
