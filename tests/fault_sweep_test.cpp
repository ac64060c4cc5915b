// Fault sweeps: the real program (a dynamically linked build of it) converts a
// few hundred KiB again and again with fault_inject loaded, and run k disturbs
// its k-th file-system call of one kind (its k-th write, say), until a run makes
// fewer than k such calls; then the next kind. Calls are numbered by kind, so
// that a run that makes more calls of one kind (a short write finished by a
// second one, say) does not shift the numbers of the others. After every run the test
// checks the exit status, the message, what the output path holds and what is
// left in the folder.
//
// Not run under the sanitizers: their runtimes must come first in the process
// and intercept the same calls as the interposer, and the program is run from
// outside anyway, so a sanitized build of it would test nothing more here.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "portable_build.hpp"
#include "reachable.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;

// What the file that p names holds, through symbolic links.
std::optional<std::string> read_if_there(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return read_file(p);
}

// The listing as the README describes it, made independently of the program.
std::string listing_of(const std::string& name, const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "; Original Datas : " + name + "\n";
    for (std::size_t i = 0; i < data.size(); ++i) {
        text += i % 8 == 0 ? "\tdb\t" : ",";
        const auto byte = static_cast<unsigned char>(data[i]);
        text += '#';
        if (byte >= 16) text += digits[byte >> 4];
        text += digits[byte & 15];
        if (i % 8 == 7 || i + 1 == data.size()) text += '\n';
    }
    return text;
}

// What the output path held before the run.
enum class before {
    old_listing,    // an older listing, longer than the new one
    nothing,        // no file
    hard_link,      // the old listing under a second name too: the run writes in place
    symlink,        // a symbolic link to the old listing in another folder
    descriptor,     // /dev/fd/3, a file opened for appending that holds a line already
    locked_folder,  // the old listing, writable, in a folder where no file can be created
    own_file,       // the old listing, the runner's own, in a folder the runner may write
};

struct sweep_case {
    const char* name;
    const char* mode;  // FAULT_MODE for the interposer
    before output;
    // The system makes no file without a name, as on a network file system: the
    // listing's file is named from the start, and that name must not outlive a run.
    bool named = false;
};

// Names the case in the test's output.
void PrintTo(const sweep_case& c, std::ostream* os) {
    *os << c.name;
}

struct run_result {
    bool exited = false;
    int status = -1;  // the exit status, or the signal that ended the run
    std::string err;
    std::string disturbed;              // the call disturbed, empty when the run made fewer calls
    int error = 0;                      // the error the call gave, when it failed
    bool written = false;               // it closed or flushed a descriptor written through
    std::map<std::string, long> calls;  // by kind, when the run exited normally
    bool counted = false;               // the interposer wrote its closing line
};

const fs::path in_name = "in.bin", out_name = "out.z80", link_name = "other.z80";
const fs::path target_folder = "lib", target_name = "lib/real.z80";
// The descriptor case: the program writes through descriptor 3, which appends to a log.
const fs::path log_name = "log.z80";
const std::string log_before = "kept\n", descriptor_arg = "/dev/fd/3";
// Generous: a run takes milliseconds. It only keeps a hung run from hanging the suite.
constexpr unsigned hang_seconds = 20;

class FaultSweep : public ::testing::TestWithParam<sweep_case> {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "z80db-faults-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        fs::permissions(root_, fs::perms::others_exec | fs::perms::group_exec,
                        fs::perm_options::add);
        work_ = root_ / "work";
        fs::create_directory(work_);
        // The system's temporary folder for the program, where it makes the
        // listing when the output's folder takes no new file: watched for
        // leftovers too. Writable by the other user.
        temp_ = root_ / "temp";
        fs::create_directory(temp_);
        fs::permissions(temp_, fs::perms::all | fs::perms::sticky_bit);
        // Several buffers of text, so that the output is written more than once,
        // and a last line that is not full.
        input_ = random_data(768 * 1024 + 3, 12);
        new_listing_ = listing_of(in_name.string(), input_);
        old_listing_ = listing_of("old.bin", random_data(800 * 1024, 34));
        write_file(work_ / in_name, input_);
    }
    void TearDown() override {
        fs::permissions(work_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
    }

    // Puts the output path back as it was before a run.
    void prepare(before output) {
        std::error_code ec;
        fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        fs::remove(work_ / out_name, ec);
        fs::remove(work_ / link_name, ec);
        fs::remove_all(work_ / target_folder, ec);
        fs::remove(work_ / log_name, ec);
        if (output == before::nothing) return;
        if (output == before::descriptor) {
            write_file(work_ / log_name, log_before);
            return;
        }
        if (output == before::symlink) {
            fs::create_directory(work_ / target_folder);
            write_file(work_ / target_name, old_listing_);
            fs::create_symlink(target_name, work_ / out_name);
            return;
        }
        write_file(work_ / out_name, old_listing_);
        if (output == before::hard_link) fs::create_hard_link(work_ / out_name, work_ / link_name);
        if (output == before::own_file) {
            // Where the test runs as root, the other user's own file in a folder
            // that user may write: replaced by rename like anyone's.
            if (const auto user = unprivileged_user(); user && geteuid() == 0) {
                fs::path file = work_ / out_name;
                if (chown(file.c_str(), user->first, user->second) != 0) ADD_FAILURE() << "chown";
            }
            fs::permissions(work_, fs::perms::all);
        }
        if (output == before::locked_folder) {
            // The file is the other user's own, as in a shared project, so that
            // a failed copy can date it back.
            if (const auto user = unprivileged_user(); user && geteuid() == 0) {
                fs::path file = work_ / out_name;
                if (chown(file.c_str(), user->first, user->second) != 0) ADD_FAILURE() << "chown";
            }
            // Run as another user where the test runs as root, whom no folder stops.
            fs::permissions(work_ / out_name, fs::perms::all & ~fs::perms::owner_exec &
                                                  ~fs::perms::group_exec & ~fs::perms::others_exec);
            fs::permissions(work_, fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        }
    }

    // The user to run as, for the locked folder when the test runs as root: none
    // where there is no such user.
    static std::optional<std::pair<uid_t, gid_t>> unprivileged_user() {
        if (geteuid() != 0) return std::pair{geteuid(), getegid()};
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) return std::nullopt;
        return std::pair{nobody->pw_uid, nobody->pw_gid};
    }

    // Runs the program with the interposer; fault_at 0 only counts the calls.
    static const char* output_arg(before output) {
        return output == before::descriptor ? descriptor_arg.c_str() : out_name.c_str();
    }
    // The file the listing goes to.
    fs::path output_file(before output) const {
        return work_ / (output == before::descriptor ? log_name : out_name);
    }
    // What it holds after a run that went through.
    std::string whole(before output) const {
        return output == before::descriptor ? log_before + new_listing_ : new_listing_;
    }
    // Written through a descriptor, what the file held stays, and the listing
    // comes after it, whole or cut off where the run ended: a stream cannot be
    // taken back.
    bool kept_and_appended(const std::optional<std::string>& text) const {
        return text && text->starts_with(log_before) &&
               new_listing_.starts_with(std::string_view(*text).substr(log_before.size()));
    }

    run_result run(const sweep_case& c, const char* mode, const std::string& call, long fault_at) {
        const fs::path err_file = root_ / "stderr", log_file = root_ / "log";
        fs::remove(log_file);
        // Writable by the other user too.
        write_file(log_file, "");
        fs::permissions(log_file, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                      ~fs::perms::others_exec);
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(work_.c_str()) != 0) _exit(120);
            const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            const int log = c.output == before::descriptor
                                ? open(log_name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                                : -1;
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            if (log >= 0) dup2(log, 3);
            if ((c.output == before::locked_folder || c.output == before::own_file) &&
                geteuid() == 0) {
                const auto user = unprivileged_user();
                if (!user || setgroups(0, nullptr) != 0 || setgid(user->second) != 0 ||
                    setuid(user->first) != 0) {
                    _exit(121);
                }
            }
            // SIGABRT leaves no core file behind.
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            setenv("TMPDIR", temp_.c_str(), 1);
            if (c.named) setenv("FAULT_NO_TMPFILE", "1", 1);
            setenv("LD_PRELOAD", interposer_.c_str(), 1);
            setenv("FAULT_MODE", mode, 1);
            setenv("FAULT_AT", std::to_string(fault_at).c_str(), 1);
            if (!call.empty()) setenv("FAULT_CALL", call.c_str(), 1);
            setenv("FAULT_LOG", log_file.c_str(), 1);
            alarm(hang_seconds);  // kept across exec: a hung run ends by SIGALRM
            const char* argv[] = {"z80db", in_name.c_str(), output_arg(c.output), nullptr};
            execv(program_.c_str(), const_cast<char**>(argv));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        run_result r;
        r.exited = WIFEXITED(status);
        r.status = r.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        r.err = read_file(err_file);
        std::istringstream log(read_file(log_file));
        for (std::string line; std::getline(log, line);) {
            std::istringstream words(line);
            std::string word;
            words >> word;
            if (word == "disturbed") {
                long k = 0;
                std::string note;
                words >> k >> r.disturbed >> r.error >> note;
                r.written = note == "written";
            } else if (word == "calls") {
                r.counted = true;
                long total = 0;
                words >> total;
                for (std::string item; words >> item;) {
                    const auto equals = item.find('=');
                    r.calls[item.substr(0, equals)] = std::stol(item.substr(equals + 1));
                }
            }
        }
        return r;
    }

    // The names in the folder that the test did not put there; removes them.
    std::vector<std::string> strays(before output) {
        std::set<std::string> expected{
            in_name.string(), output == before::descriptor ? log_name.string() : out_name.string()};
        if (output == before::hard_link) expected.insert(link_name.string());
        if (output == before::symlink) {
            expected.insert(target_folder.string());
            expected.insert(target_name.string());
        }
        std::vector<std::string> extra;
        for (auto e = fs::recursive_directory_iterator(work_); e != fs::end(e); ++e) {
            const std::string name = e->path().lexically_relative(work_).string();
            if (expected.count(name) == 0) extra.push_back(name);
        }
        for (const auto& name : extra) fs::remove_all(work_ / name);
        for (const auto& e : fs::directory_iterator(temp_)) {
            extra.push_back("(temporary folder) " + e.path().filename().string());
            fs::remove_all(e.path());
        }
        return extra;
    }

    // What went wrong in one run, empty when nothing did.
    std::vector<std::string> check(const sweep_case& c, const run_result& r,
                                   std::size_t& stray_count) {
        std::vector<std::string> problems;
        const auto out = read_if_there(output_file(c.output));
        const std::string whole_text = whole(c.output);
        const auto other =
            c.output == before::hard_link ? read_if_there(work_ / link_name) : std::nullopt;
        const bool killed = !r.exited && r.status == SIGKILL && c.mode == std::string("kill") &&
                            !r.disturbed.empty();
        const bool stopped = !r.exited &&
                             ((r.status == SIGTERM && c.mode == std::string("term")) ||
                              (r.status == SIGABRT && c.mode == std::string("abort"))) &&
                             !r.disturbed.empty();
        auto describe = [](const std::optional<std::string>& text, const std::string& whole,
                           const std::string& old) -> std::string {
            if (!text) return "nothing";
            if (*text == whole) return "the whole listing";
            if (text->size() < whole.size() && whole.starts_with(*text)) {
                return "a listing cut off after " + std::to_string(text->size()) + " bytes";
            }
            if (*text == old) return "the old listing";
            if (text->empty()) return "an empty file";
            return "a wrong or cut-off text of " + std::to_string(text->size()) + " bytes";
        };
        const std::string out_is = describe(out, whole_text, old_listing_);
        const std::string other_is = describe(other, new_listing_, old_listing_);
        // Written in place, a file whose copy failed or was stopped is emptied
        // and dated back, so that make builds it again; never removed. The
        // portable build writes every existing output in place.
        const bool in_place = c.output == before::hard_link || c.output == before::locked_folder ||
                              (z80db_test::portable_build && c.output != before::nothing &&
                               c.output != before::descriptor);
        const auto emptied = [](const fs::path& p, const std::optional<std::string>& text) {
            struct stat st {};
            return text && text->empty() && stat(p.c_str(), &st) == 0 && st.st_mtime == 0;
        };
        const bool out_emptied = emptied(output_file(c.output), out);
        const bool other_emptied = emptied(work_ / link_name, other);

        // The link stays a link, whatever happens: only its target is replaced.
        if (c.output == before::symlink && !fs::is_symlink(work_ / out_name)) {
            problems.push_back("the output is no longer a symbolic link");
        }
        const std::vector<std::string> extra = strays(c.output);
        if (killed || stopped) {
            // SIGKILL cannot be caught: a temporary file may stay, and is
            // counted; a handled signal leaves none.
            if (killed) {
                stray_count += extra.size();
            } else if (!extra.empty()) {
                std::string names;
                for (const auto& n : extra) names += " " + n;
                problems.push_back("left by a handled signal:" + names);
            }
            const bool whole = out == whole_text;
            const bool as_before = c.output == before::nothing      ? !out.has_value()
                                   : c.output == before::descriptor ? kept_and_appended(out)
                                                                    : out == old_listing_;
            // Killed during a copy in place: emptied, or the copy part-way over
            // the old text, whose first block, made NUL bytes first and copied
            // last, still is.
            const bool no_listing =
                in_place && out && (stopped ? out_emptied : out->empty() || out->front() == '\0');
            if (!whole && !as_before && !no_listing) {
                problems.push_back("the output path holds " + out_is);
            }
            return problems;
        }
        if (!extra.empty()) {
            std::string names;
            for (const auto& n : extra) names += " " + n;
            problems.push_back("left in the folder:" + names);
        }
        if (!r.exited) {
            problems.push_back(r.status == SIGALRM
                                   ? "hung, stopped after " + std::to_string(hang_seconds) + " s"
                                   : "ended by signal " + std::to_string(r.status) + " (" +
                                         strsignal(r.status) + ")");
            problems.push_back("the output path holds " + out_is);
            return problems;
        }
        if (r.status == 0) {
            if (!r.err.empty()) problems.push_back("status 0 with a message: " + r.err);
            if (c.mode == std::string("fail") && r.disturbed == "close" && r.written) {
                problems.push_back("status 0 after a failed close of a file written to");
            }
            // A failed flush says the listing may not be stored: the run fails.
            if (c.mode == std::string("fail") &&
                (r.disturbed == "fdatasync" || r.disturbed == "fsync") && r.written) {
                problems.push_back("status 0 after a failed flush of a file written to");
            }
            if (out != whole_text) problems.push_back("status 0 but the output holds " + out_is);
            if (c.output == before::hard_link && other != new_listing_) {
                problems.push_back("status 0 but the other link holds " + other_is);
            }
            return problems;
        }
        if (r.status != 1) {
            problems.push_back("exit status " + std::to_string(r.status));
            return problems;
        }
        // Status 1: only a failed call may cause it.
        if (c.mode != std::string("fail")) problems.push_back("status 1 for a call that went on");
        const bool one_line =
            r.err.rfind("z80db: ", 0) == 0 && r.err.back() == '\n' &&
            std::count(r.err.begin(), r.err.end(), '\n') == 1 &&
            (r.err.find(" '" + in_name.string() + "': ") != std::string::npos ||
             r.err.find(" '" + std::string(output_arg(c.output)) + "': ") != std::string::npos ||
             r.err.starts_with("z80db: cannot make a temporary file in '" + temp_.string() +
                               "': "));
        if (!one_line) problems.push_back("message is not one line naming a path: " + r.err);
        // The failed call is the only reason the run can have to fail.
        const std::string reason = std::string(": ") + std::strerror(r.error) + "\n";
        if (r.error != 0 && !r.err.ends_with(reason)) {
            problems.push_back("message does not give the reason \"" +
                               reason.substr(2, reason.size() - 3) + "\": " + r.err);
        }
        switch (c.output) {
            case before::old_listing:
            case before::own_file:
            case before::symlink:
                if (out != old_listing_ && !(in_place && out_emptied)) {
                    problems.push_back("the output path holds " + out_is);
                }
                break;
            case before::nothing:
                if (out) problems.push_back("the output path holds " + out_is);
                break;
            case before::descriptor:
                if (!kept_and_appended(out)) problems.push_back("the file holds " + out_is);
                break;
            case before::locked_folder:
            case before::hard_link:
                // Copied into in place: the old listing if the run failed
                // before the copy, emptied and dated back after.
                if (out != old_listing_ && !out_emptied) {
                    problems.push_back("the output path holds " + out_is);
                }
                if (c.output == before::hard_link && other != old_listing_ && !other_emptied) {
                    problems.push_back("the other link holds " + other_is);
                }
                break;
        }
        return problems;
    }

    fs::path root_, work_, temp_;
    // The program and the interposer where the other user can reach them.
    const std::string program_ = z80db_test::reachable(Z80DB_DYNAMIC_EXE);
    const std::string interposer_ = z80db_test::reachable(FAULT_INJECT_LIB);
    std::string input_, new_listing_, old_listing_;
};

TEST_P(FaultSweep, EveryCallInTurn) {
    const sweep_case& c = GetParam();
    if ((c.output == before::locked_folder || c.output == before::own_file) &&
        !unprivileged_user()) {
        GTEST_SKIP() << "no unprivileged user to run as: root creates files in any folder";
    }

    // A run that is only counted: shows that the interposer is loaded, that the
    // program writes the listing the test expects, and which calls it makes.
    prepare(c.output);
    const run_result clean = run(c, c.mode, "", 0);
    if (!clean.counted) {
        GTEST_SKIP() << "LD_PRELOAD had no effect: the interposer counted nothing";
    }
    ASSERT_TRUE(clean.exited && clean.status == 0) << clean.err;
    ASSERT_EQ(read_file(output_file(c.output)), whole(c.output));
    ASSERT_FALSE(clean.calls.empty());
    // The input is long enough for several reads and several writes; if the
    // program's buffers grow, so must the input. The program writes from its one
    // thread and starts no other.
    const auto made = [&](const char* call) {
        const auto found = clean.calls.find(call);
        return found == clean.calls.end() ? 0 : found->second;
    };
    EXPECT_GE(made("read"), 3);
    EXPECT_GE(made("write"), 2);
    EXPECT_EQ(made("pthread_create"), 0);
    // A listing that takes a file's name, or is copied into one, is flushed
    // first, by a call the sweep disturbs (counted where every call is, not
    // reads and writes alone).
    const bool io_only = c.mode == std::string("eintr") || c.mode == std::string("short");
    if (c.output != before::descriptor && !io_only) {
        EXPECT_GE(made("fdatasync") + made("fsync"), 1) << "no flush that the interposer sees";
    }

    std::map<std::string, long> disturbed;
    long exit0 = 0, exit1 = 0, killed = 0, wrong = 0;
    std::size_t stray_count = 0;
    int shown = 0, hung = 0;
    constexpr long max_calls = 100000;  // guards against a program that never stops
    for (const auto& [call, clean_count] : clean.calls) {
        for (long k = 1; k < max_calls && hung < 3; ++k) {
            prepare(c.output);
            const run_result r = run(c, c.mode, call, k);
            const auto problems = check(c, r, stray_count);
            const bool reached = !r.disturbed.empty();
            if (reached) ++disturbed[r.disturbed];
            if (!r.exited) {
                ++killed;
            } else if (r.status == 0) {
                ++exit0;
            } else {
                ++exit1;
            }
            if (!problems.empty()) {
                ++wrong;
                // The first few in full; the count of all of them below.
                if (++shown <= 10) {
                    std::string text;
                    for (const auto& p : problems) text += "\n  " + p;
                    ADD_FAILURE() << c.name << ": " << call << " " << k
                                  << (reached ? "" : " (not reached)") << ":" << text;
                }
            }
            if (!reached) break;  // fewer than k such calls: each of them was reached
            if (!r.exited && r.status == SIGALRM && ++hung == 3) {
                ADD_FAILURE() << c.name << ": three runs hung; the sweep stops at " << call << " "
                              << k;
            }
        }
    }

    auto by_kind = [](const std::map<std::string, long>& counts) {
        long total = 0;
        std::string text;
        for (const auto& [name, count] : counts) {
            total += count;
            text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
        }
        return std::to_string(total) + " (" + text + ")";
    };
    std::cout << "[ sweep    ] " << c.name << ": disturbed " << by_kind(disturbed)
              << " calls; a clean run makes " << by_kind(clean.calls) << "; runs ended: " << exit0
              << " with status 0, " << exit1 << " with status 1, " << killed << " by a signal";
    if (std::string(c.mode) == "kill") {
        std::cout << "; " << stray_count
                  << " temporary files left by SIGKILL (accepted: nothing can remove them)";
    }
    std::cout << "\n";
    EXPECT_EQ(wrong, 0) << wrong << " of the runs went wrong";
    // Every kind of call the clean run made was disturbed at least once.
    for (const auto& [call, count] : clean.calls) EXPECT_GT(disturbed[call], 0) << call;
}

// fail: the call fails with an error it really gives (ENOSPC or EIO for a write, EIO
// for a read, EACCES for an open, EAGAIN for a thread; see fault_inject.c).
// eintr, short: a read or write is interrupted, or moves only part of what was
// asked. kill: the process is killed at the call. term, abort: SIGTERM or
// SIGABRT arrives at the call, and the program cleans up before it ends.
INSTANTIATE_TEST_SUITE_P(
    Sweeps, FaultSweep,
    ::testing::Values(sweep_case{"fail_replacing", "fail", before::old_listing},
                      sweep_case{"fail_creating", "fail", before::nothing},
                      sweep_case{"fail_in_place", "fail", before::hard_link},
                      sweep_case{"fail_through_link", "fail", before::symlink},
                      sweep_case{"eintr_replacing", "eintr", before::old_listing},
                      sweep_case{"eintr_in_place", "eintr", before::hard_link},
                      sweep_case{"short_replacing", "short", before::old_listing},
                      sweep_case{"short_in_place", "short", before::hard_link},
                      sweep_case{"kill_replacing", "kill", before::old_listing},
                      sweep_case{"kill_creating", "kill", before::nothing},
                      sweep_case{"kill_through_link", "kill", before::symlink},
                      sweep_case{"kill_in_place", "kill", before::hard_link},
                      sweep_case{"term_replacing", "term", before::old_listing},
                      sweep_case{"term_creating", "term", before::nothing},
                      sweep_case{"term_in_place", "term", before::hard_link},
                      sweep_case{"term_in_locked_folder", "term", before::locked_folder},
                      sweep_case{"abort_in_place", "abort", before::hard_link},
                      sweep_case{"abort_in_locked_folder", "abort", before::locked_folder},
                      sweep_case{"fail_through_descriptor", "fail", before::descriptor},
                      sweep_case{"eintr_through_descriptor", "eintr", before::descriptor},
                      sweep_case{"short_through_descriptor", "short", before::descriptor},
                      sweep_case{"kill_through_descriptor", "kill", before::descriptor},
                      sweep_case{"fail_in_locked_folder", "fail", before::locked_folder},
                      sweep_case{"eintr_in_locked_folder", "eintr", before::locked_folder},
                      sweep_case{"short_in_locked_folder", "short", before::locked_folder},
                      sweep_case{"fail_replacing_own", "fail", before::own_file},
                      sweep_case{"kill_replacing_own", "kill", before::own_file},
                      sweep_case{"term_replacing_own", "term", before::own_file},
                      sweep_case{"fail_named_replacing", "fail", before::old_listing, true},
                      sweep_case{"fail_named_creating", "fail", before::nothing, true},
                      sweep_case{"fail_named_in_place", "fail", before::hard_link, true},
                      sweep_case{"fail_named_in_locked_folder", "fail", before::locked_folder,
                                 true},
                      sweep_case{"term_named_replacing", "term", before::old_listing, true},
                      sweep_case{"term_named_creating", "term", before::nothing, true},
                      sweep_case{"term_named_in_place", "term", before::hard_link, true}),
    [](const ::testing::TestParamInfo<sweep_case>& info) { return std::string(info.param.name); });

// With standard input closed, a file the program makes may get descriptor 0,
// and must then be moved above the standard three, which fails when no
// descriptor is free there (a tight `ulimit -n`): each time that move fails in
// turn, the run ends whole or as it was, and no name it made stays behind, in
// the output's folder or the temporary one. The system makes no file without a
// name here (the interposer refuses O_TMPFILE), so every listing's file is named.
TEST(NamedTemporaryFiles, NoneOutlivesADescriptorThatCannotBeMoved) {
    std::string tmpl = (fs::temp_directory_path() / "z80db-stdin-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl, work = root / "work", temp = root / "temp";
    fs::create_directory(work);
    fs::create_directory(temp);
    const std::string program = Z80DB_DYNAMIC_EXE, interposer = FAULT_INJECT_LIB;
    const std::string input = random_data(5000, 9), old = "old\n";
    const std::string listing = listing_of(in_name.string(), input);
    write_file(work / in_name, input);
    const fs::path log = root / "log", err = root / "err";
    // Runs the program with standard input closed, its k-th descriptor move
    // failing (0: none); returns its wait status.
    const auto run_moving = [&](long k) {
        write_file(log, "");
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(work.c_str()) != 0) _exit(120);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (e < 0 || dup2(e, 2) != 2) _exit(121);
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            close(0);
            setenv("TMPDIR", temp.c_str(), 1);
            setenv("LD_PRELOAD", interposer.c_str(), 1);
            setenv("FAULT_NO_TMPFILE", "1", 1);
            setenv("FAULT_MODE", "fail", 1);
            setenv("FAULT_CALL", "fcntl_dupfd", 1);
            setenv("FAULT_AT", std::to_string(k).c_str(), 1);
            setenv("FAULT_LOG", log.c_str(), 1);
            alarm(hang_seconds);
            const char* argv[] = {"z80db", in_name.c_str(), out_name.c_str(), nullptr};
            execv(program.c_str(), const_cast<char**>(argv));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };

    // A run that is only counted shows that the program runs here with the
    // interposer loaded (a cross build's program needs an emulator).
    write_file(work / out_name, old);
    run_moving(0);
    if (read_file(log).find("calls ") == std::string::npos) {
        fs::remove_all(root);
        GTEST_SKIP() << "the program did not run with the interposer loaded";
    }
    for (const bool hard_linked : {false, true}) {
        for (long k = 1; k < 100; ++k) {
            SCOPED_TRACE((hard_linked ? "copied in, move " : "replaced, move ") +
                         std::to_string(k));
            write_file(work / out_name, old);
            if (hard_linked) fs::create_hard_link(work / out_name, work / link_name);
            const int status = run_moving(k);
            const std::string logged = read_file(log);
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            const std::string said = read_file(err), now = read_file(work / out_name);
            if (WEXITSTATUS(status) == 0) {
                EXPECT_EQ(said, "");
                EXPECT_TRUE(now == listing) << now.size() << " bytes";
            } else {
                EXPECT_EQ(WEXITSTATUS(status), 1);
                EXPECT_TRUE(said.starts_with("z80db: ") &&
                            std::count(said.begin(), said.end(), '\n') == 1)
                    << said;
                // A copy in place that failed once begun is emptied and dated back
                // (the portable build copies into every existing output).
                struct stat st {};
                const bool emptied = (hard_linked || z80db_test::portable_build) && now.empty() &&
                                     stat((work / out_name).c_str(), &st) == 0 && st.st_mtime == 0;
                EXPECT_TRUE(now == old || emptied) << now.size() << " bytes";
            }
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(work)) {
                const std::string name = e.path().filename().string();
                if (name != in_name && name != out_name && name != link_name) left.push_back(name);
            }
            for (const auto& e : fs::directory_iterator(temp)) {
                left.push_back("(temporary folder) " + e.path().filename().string());
                fs::remove(e.path());
            }
            EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
            for (const auto& name : left) fs::remove(work / name);
            fs::remove(work / link_name);
            if (logged.find("disturbed ") == std::string::npos) break;
        }
    }
    fs::remove_all(root);
}

// Whether the stopped process pid holds a descriptor opened with O_PATH on
// the file that path names: the kernel's own look at the output has been made.
bool holds_path_descriptor(pid_t pid, const fs::path& path) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
        if (fs::read_symlink(e.path(), ec) != path) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                           e.path().filename().string());
        for (std::string word; info >> word;) {
            if (word != "flags:") continue;
            std::string octal;
            info >> octal;
            if (std::stol(octal, nullptr, 8) & O_PATH) return true;
        }
    }
    return false;
}

// The program looks at the output's path twice: the kernel resolves it, then
// the program's own walk must come to the same file. An output removed between
// the two looks is a new output: made, whole, under its name. (Stopped at each
// open in turn until the kernel's look has been made, then the old output is
// removed and the run goes on.)
TEST(PathRace, AnOutputRemovedBetweenTheTwoLooksIsMadeNew) {
    std::string tmpl = (fs::temp_directory_path() / "z80db-race-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // As the kernel names the program's descriptors: through any link in TMPDIR.
    const fs::path work = fs::canonical(tmpl);
    const std::string program = Z80DB_DYNAMIC_EXE, interposer = FAULT_INJECT_LIB;
    const std::string input = random_data(1000, 7);
    write_file(work / in_name, input);
    // Starts the program with the interposer, stopping before its open number
    // stop_at (0: never), its counts written to log.
    const fs::path log = work / "log";
    const auto start = [&](long stop_at) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(work.c_str()) != 0) _exit(120);
            setenv("LD_PRELOAD", interposer.c_str(), 1);
            setenv("FAULT_MODE", "stop", 1);
            setenv("FAULT_CALL", "openat", 1);
            setenv("FAULT_AT", std::to_string(stop_at).c_str(), 1);
            setenv("FAULT_LOG", log.c_str(), 1);
            alarm(hang_seconds);
            const char* argv[] = {"z80db", in_name.c_str(), out_name.c_str(), nullptr};
            execv(program.c_str(), const_cast<char**>(argv));
            _exit(127);
        }
        return pid;
    };

    // A run that is only counted shows that the program runs here with the
    // interposer loaded: a cross build's program needs an emulator, which
    // neither this test nor the interposer goes through.
    write_file(log, "");
    int status = 0;
    const pid_t counted = start(0);
    ASSERT_EQ(waitpid(counted, &status, 0), counted);
    if (read_file(log).find("calls ") == std::string::npos) {
        fs::remove_all(work);
        GTEST_SKIP() << "the program did not run with the interposer loaded (status " << status
                     << ")";
    }

    bool reached = false;
    for (int k = 1; k <= 20 && !reached; ++k) {
        write_file(work / out_name, "old\n");
        const pid_t pid = start(k);
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        if (WIFSTOPPED(status)) {
            reached = holds_path_descriptor(pid, work / out_name);
            if (reached) fs::remove(work / out_name);
            kill(pid, SIGCONT);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "open " << k;
        if (reached) {
            ASSERT_TRUE(fs::exists(work / out_name)) << "no output after open " << k;
            EXPECT_EQ(read_file(work / out_name), listing_of(in_name.string(), input));
        }
    }
    fs::remove_all(work);
    if (!reached) GTEST_SKIP() << "the interposer never stopped the program after its first look";
}

}  // namespace
