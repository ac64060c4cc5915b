// The fixture of the tests that run the real program on real files: it starts
// the program with the descriptors, limits, users and signals each case needs,
// and gives it small file systems of its own. Cases that need root are skipped
// without it.
#ifndef Z80DB_TESTS_OUTPUT_FIXTURE_HPP
#define Z80DB_TESTS_OUTPUT_FIXTURE_HPP

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "portable_build.hpp"
#include "program_command.hpp"
#include "test_files.hpp"
#include "z80db/listing.hpp"

namespace z80db_test {

namespace fs = std::filesystem;
// The listing the program writes for data read from input_path.
inline std::string listing_of(const std::string& data, const std::string& input_path) {
    std::istringstream in(data);
    std::ostringstream out;
    z80db::write_listing(in, out, input_path);
    return out.str();
}

inline void write_all(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

inline const uid_t nobody = 65534;

class Output : public ::testing::Test {
  public:
    void SetUp() override {
        // A program that stops reading fails the test's writes, not the test.
        signal(SIGPIPE, SIG_IGN);
        dir_ = make_folder();
        aux_ = make_folder();
    }
    void TearDown() override {
        for (const auto& m : mounts_) umount2(m.c_str(), MNT_DETACH);
        fs::remove_all(dir_);
        fs::remove_all(aux_);
    }

    static fs::path make_folder() {
        std::string tmpl = (fs::temp_directory_path() / "z80db-output-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) return {};
        return tmpl;
    }

    // Starts the program in dir_ with standard output and error going to files
    // of aux_; prepare runs in the child just before the program is started.
    pid_t start(const std::vector<std::string>& args, const std::function<void()>& prepare = {}) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            const int o = open((aux_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int e = open((aux_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(o, 1);
            dup2(e, 2);
            close(o);
            close(e);
            // However the test runner was started, the program gets the
            // default actions, and a signal leaves no core file.
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGPIPE, SIGUSR1, SIGUSR2,
                            SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR, SIGSYS}) {
                signal(sig, SIG_DFL);
            }
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (hide_proc_) {
                // No /proc for the program: it cannot link in a file without a
                // name, and makes a named temporary file instead.
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0) {
                    _exit(122);
                }
            }
            if (prepare) prepare();
            std::vector<std::string> argv{"z80db"};
            argv.insert(argv.end(), args.begin(), args.end());
            z80db_test::exec_program(argv);
            _exit(127);
        }
        return pid;
    }

    // What start_in_root binds into root: the system's top folders but /tmp,
    // as they are, and each folder of binds at the name it gives in root. The
    // folders to bind on, and the system's top links, are made here, in the
    // test's own view, so that the test sees root as the program does.
    static std::vector<std::pair<fs::path, fs::path>> root_mounts(
        const fs::path& root, const std::vector<std::pair<fs::path, std::string>>& binds) {
        std::vector<std::pair<fs::path, fs::path>> mounts;
        fs::create_directories(root);
        for (const auto& e : fs::directory_iterator("/")) {
            const fs::path at = root / e.path().filename();
            if (e.path() == "/tmp") continue;
            if (e.is_symlink()) {
                std::error_code made_before;
                fs::create_symlink(fs::read_symlink(e.path()), at, made_before);
            } else if (e.is_directory()) {
                fs::create_directory(at);
                mounts.emplace_back(e.path(), at);
            }
        }
        for (const auto& [folder, name] : binds) {
            fs::create_directories(root / name);
            mounts.emplace_back(folder, root / name);
        }
        return mounts;
    }

    // Starts the program with root, a folder of the test, for its root folder,
    // in a mount namespace of its own, with root_mounts bound into it. The
    // program starts in workdir, a folder of that root, after prepare. Its file
    // is opened first and started by the descriptor, since its path may not be
    // in the new root. Returns -1 where this cannot be done (it needs root; not
    // under an emulator).
    pid_t start_in_root(const fs::path& root, const std::string& workdir,
                        const std::vector<std::pair<fs::path, std::string>>& binds,
                        const std::vector<std::string>& args,
                        const std::function<void()>& prepare = {}) {
        if (geteuid() != 0 || emulated()) return -1;
        const auto mounts = root_mounts(root, binds);
        const int program = open(program_file().c_str(), O_PATH | O_CLOEXEC);
        if (program < 0) return -1;
        const pid_t pid = start(args, [&] {
            // Private first: none of these mounts may reach the test's own
            // namespace, where root is an ordinary folder it removes.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                _exit(124);
            }
            for (const auto& [from, at] : mounts) {
                if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                    _exit(124);
                }
            }
            if (chroot(root.c_str()) != 0 || chdir(workdir.c_str()) != 0) _exit(124);
            if (prepare) prepare();
            std::vector<std::string> words{"z80db"};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execveat(program, "", argv.data(), environ, AT_EMPTY_PATH);
            _exit(127);
        });
        close(program);
        return pid;
    }

    // The exit status, or 1000 plus the signal that ended the program.
    static int finish(pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    int run(const std::vector<std::string>& args, const std::function<void()>& prepare = {}) {
        return finish(start(args, prepare));
    }

    std::string err() const { return read_file(aux_ / "err"); }
    std::string out() const { return read_file(aux_ / "out"); }

    // The names in a folder, sorted.
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Mounts a small file system of its own on a new folder of dir_, or returns
    // nothing when that cannot be done here.
    std::optional<fs::path> small_file_system(const std::string& name, const char* size) {
        if (geteuid() != 0) return std::nullopt;
        const fs::path at = dir_ / name;
        fs::create_directory(at);
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
            return std::nullopt;
        }
        mounts_.push_back(at);
        return at;
    }

    // More than any old output a test leaves at the path, and far less than the
    // listing of the inputs that are stopped part-way: once the program's output
    // holds this much, it has begun to write the new listing.
    static constexpr std::uintmax_t part_of_listing = 64 * 1024;

    // Waits until the running program pid has a file of folder open that holds
    // min_size bytes or more: its output, named or not yet. The portable build
    // makes a listing it copies in without a name in the temporary folder
    // instead (see portable_build.hpp): a file of that folder counts as well.
    static bool wait_for_output(pid_t pid, const fs::path& folder, std::uintmax_t min_size) {
        const std::string prefix = fs::canonical(folder).string() + "/";
        const fs::path temp = fs::canonical(fs::temp_directory_path());
        const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        for (int i = 0; i < 2000; ++i) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fds, ec)) {
                const std::string target = fs::read_symlink(e.path(), ec).string();
                const bool in_place = target.starts_with(prefix) ||
                                      (portable_build && fs::path(target).parent_path() == temp);
                struct stat st;
                if (!ec && in_place && stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<std::uintmax_t>(st.st_size) >= min_size) {
                    return true;
                }
            }
            usleep(10'000);
        }
        return false;
    }

    static std::size_t threads_of(pid_t pid) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            ++n;
        }
        return n;
    }

    fs::path dir_, aux_;
    std::vector<fs::path> mounts_;
    bool hide_proc_ = false;
};

inline void become_nobody() {
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(121);
}

inline void limit_file_size(rlim_t bytes) {
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace z80db_test

#endif
