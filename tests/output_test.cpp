// What the output path holds however a run ends, how named descriptors are
// written through, and what an existing output keeps. The real program is run
// with the descriptors, limits, users and signals that each case needs. Cases
// that need root (a small file system, another user, a loop device) are skipped
// without it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "output_fixture.hpp"
#include "program_command.hpp"
#include "test_files.hpp"
#include "z80db/listing.hpp"

namespace {

using namespace z80db_test;
namespace fs = std::filesystem;

// The temporary file that a run killed outright may leave: a short name of one
// form, which says what it is.
bool is_leftover(const std::string& name) {
    return name.size() == 17 && name.starts_with(".z80db-") && name.ends_with(".tmp");
}

// However a run ends, the output path holds its old content (or stays absent)
// unless the listing is whole, and nothing else is left in its folder.
TEST_F(Output, HowARunEnds) {
    // Long enough that the program writes before it has all of it.
    const std::string data = random_data(1'000'000, 1);
    write_file(aux_ / "in.bin", data);
    const std::string in = (aux_ / "in.bin").string();

    struct ending {
        const char* what;
        // Runs the program on output, a file of folder, and returns its status.
        std::function<int(Output&, const fs::path& folder, const std::string& output)> run;
        int status;
        const char* message;  // the start of the message on standard error
        bool on_small_disk = false;
        bool reads_proc = false;  // not run where the program has no /proc
    };

    // The program reads a pipe that the test keeps open, and gets sig once it
    // has written part of its listing.
    const fs::path feed = aux_ / "feed";
    ASSERT_EQ(mkfifo(feed.c_str(), 0600), 0);
    const auto stopped_by = [&](int sig) {
        return [&data, &feed, sig](Output& t, const fs::path& folder, const std::string& output) {
            // Held open for reading and writing, the pipe does not end for the
            // program until the test closes it.
            const int fd = open(feed.c_str(), O_RDWR | O_CLOEXEC);
            const pid_t pid = t.start({feed.string(), output});
            write_all(fd, data);
            const bool written = wait_for_output(pid, folder, part_of_listing);
            kill(pid, sig);
            // Under ThreadSanitizer the signal is handled only once the read it
            // came during returns.
            close(fd);
            const int status = finish(pid);
            return written ? status : -2;
        };
    };
    const auto plain = [&](const std::string& input, std::function<void()> prepare = {}) {
        return [input, prepare](Output& t, const fs::path&, const std::string& output) {
            return t.run({input, output}, prepare);
        };
    };

    const ending cases[] = {
        {"a full disk", plain(in), 1,
         "z80db: cannot write output 'small/out.z80': No space left on device", true},
        {"a file-size limit", plain(in, [] { limit_file_size(100'000); }), 1,
         "z80db: cannot write output 'out.z80': File too large"},
        {"an input that cannot be read", plain("/proc/self/mem"), 1,
         "z80db: cannot read input '/proc/self/mem': Input/output error", false, true},
        {"SIGTERM", stopped_by(SIGTERM), 1000 + SIGTERM, ""},
        {"SIGINT", stopped_by(SIGINT), 1000 + SIGINT, ""},
        {"SIGHUP", stopped_by(SIGHUP), 1000 + SIGHUP, ""},
        {"SIGQUIT", stopped_by(SIGQUIT), 1000 + SIGQUIT, ""},
        // Every other signal that ends a process unless it is handled.
        {"SIGUSR1", stopped_by(SIGUSR1), 1000 + SIGUSR1, ""},
        {"SIGUSR2", stopped_by(SIGUSR2), 1000 + SIGUSR2, ""},
        {"SIGALRM", stopped_by(SIGALRM), 1000 + SIGALRM, ""},
        {"SIGVTALRM", stopped_by(SIGVTALRM), 1000 + SIGVTALRM, ""},
        {"SIGPROF", stopped_by(SIGPROF), 1000 + SIGPROF, ""},
        {"SIGXCPU", stopped_by(SIGXCPU), 1000 + SIGXCPU, ""},
        {"SIGPOLL", stopped_by(SIGPOLL), 1000 + SIGPOLL, ""},
        {"SIGPWR", stopped_by(SIGPWR), 1000 + SIGPWR, ""},
        {"SIGSYS", stopped_by(SIGSYS), 1000 + SIGSYS, ""},
        {"SIGPIPE", stopped_by(SIGPIPE), 1000 + SIGPIPE, ""},
        {"SIGRTMIN", stopped_by(SIGRTMIN), 1000 + SIGRTMIN, ""},
        {"SIGKILL", stopped_by(SIGKILL), 1000 + SIGKILL, ""},
        {"a whole run", plain(in), 0, ""},
    };

    std::string not_run;
    for (const bool named_temporary : {false, true})
        for (const bool existed : {true, false}) {
            hide_proc_ = named_temporary;
#ifdef __SANITIZE_ADDRESS__
            if (named_temporary) {
                not_run += "all with a named temporary file (AddressSanitizer needs /proc); ";
                break;
            }
#endif
            if (named_temporary && run({}) == 122) {
                not_run += "all with a named temporary file (needs root); ";
                break;
            }
            for (const auto& c : cases) {
                if (named_temporary && c.reads_proc) continue;
                SCOPED_TRACE(std::string(c.what) + (existed ? ", output existed" : ", new output") +
                             (named_temporary ? ", named temporary file" : ""));
                for (const auto& m : mounts_) umount2(m.c_str(), MNT_DETACH);
                mounts_.clear();
                fs::remove_all(dir_);
                fs::create_directory(dir_);
                fs::path folder = dir_;
                std::string output = "out.z80";
                if (c.on_small_disk) {
                    const auto small = small_file_system("small", "256k");
                    if (!small) {
                        not_run += std::string(c.what) + " (needs root and tmpfs); ";
                        continue;
                    }
                    folder = *small;
                    output = "small/out.z80";
                }
                if (existed) write_file(folder / "out.z80", "old listing\n");
                const int status = c.run(*this, folder, output);
                EXPECT_EQ(status, c.status);
                // Contains: a sanitizer without /proc adds warnings of its own.
                EXPECT_NE(err().find(c.message), std::string::npos) << err();
                if (c.status == 0) {
                    EXPECT_TRUE(read_file(folder / "out.z80") == listing_of(data, in));
                } else if (existed) {
                    EXPECT_EQ(read_file(folder / "out.z80"), "old listing\n");
                } else {
                    EXPECT_FALSE(fs::exists(folder / "out.z80"));
                }
                for (const auto& name : names_in(folder)) {
                    if (name == "out.z80" || (folder == dir_ && name == "small")) continue;
                    // Only a run killed outright may leave its temporary file, if
                    // it had to give it a name, as the portable build gives every
                    // new output's.
                    const bool named = named_temporary || (portable_build && !existed);
                    EXPECT_TRUE(named && c.status == 1000 + SIGKILL && is_leftover(name))
                        << "left behind: " << name;
                }
            }
        }
    // The other cases ran; the test still shows that not all of them could.
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// A file put at the output path while a run goes on is not the run's to remove
// when the run then fails.
TEST_F(Output, AFileThatTookTheOutputsPlaceStays) {
    // A new output, and one copied into in place (it has a second name).
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "hard-linked output" : "new output");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        if (linked) {
            write_file(dir_ / "out.z80", "old");
            fs::create_hard_link(dir_ / "out.z80", dir_ / "other.z80");
        }
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        const pid_t pid = start({"/dev/stdin", "out.z80"}, [&] {
            dup2(feed[0], 0);
            close(feed[0]);
            close(feed[1]);
            limit_file_size(100'000);
        });
        close(feed[0]);
        write_all(feed[1], random_data(1000, 2));
        ASSERT_TRUE(wait_for_output(pid, dir_, 0));
        // The output's name is resolved before the input is read: once the run
        // has taken what was written, the name is another file's from then on.
        // (Waiting for the open file alone can see the run's first look at the
        // old output and swap the name under that look instead.)
        for (int i = 0, unread = 1; unread > 0; ++i) {
            ASSERT_LT(i, 3000) << "the run does not read its input";
            ASSERT_EQ(ioctl(feed[1], FIONREAD, &unread), 0);
            if (unread > 0) usleep(10'000);
        }
        write_file(aux_ / "moved", "someone else's\n");
        fs::rename(aux_ / "moved", dir_ / "out.z80");
        // Past the file-size limit: the run fails.
        write_all(feed[1], random_data(300'000, 2));
        close(feed[1]);
        EXPECT_EQ(finish(pid), 1);
        EXPECT_EQ(err(), "z80db: cannot write output 'out.z80': File too large\n");
        EXPECT_EQ(read_file(dir_ / "out.z80"), "someone else's\n");
        if (linked) {
            EXPECT_EQ(read_file(dir_ / "other.z80"), "old");
        }
        EXPECT_EQ(names_in(dir_).size(), linked ? 2U : 1U);
    }
}

// A listing past the file-size limit fails as the output's, wherever the run
// makes it: the output could not hold it either. Here it is made in a temporary
// folder of another file system, for an output copied into in place.
TEST_F(Output, AListingPastTheFileSizeLimitIsTheOutputsFailure) {
    const auto temp = small_file_system("temp", "16m");
    if (!temp) GTEST_SKIP() << "needs root to mount a file system";
    write_file(dir_ / "in.bin", random_data(300'000, 4));
    write_file(dir_ / "out.z80", "old");
    fs::create_hard_link(dir_ / "out.z80", dir_ / "other.z80");
    const int status = run({"in.bin", "out.z80"}, [&] {
        setenv("TMPDIR", temp->c_str(), 1);
        limit_file_size(100'000);
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err(), "z80db: cannot write output 'out.z80': File too large\n");
    EXPECT_EQ(read_file(dir_ / "out.z80"), "old");
    EXPECT_EQ(read_file(dir_ / "other.z80"), "old");
    EXPECT_TRUE(fs::is_empty(*temp));
}

// The signals that end a process that /proc/PID/status shows pid catching,
// as its mask of signal numbers less one; 0 where it cannot be read.
unsigned long long caught_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
}

// Writes data into a pipe that pid reads, for as long as pid runs: a program
// that ended early fails the test instead of leaving it waiting on a full pipe.
void feed_while_running(int fd, pid_t pid, std::string_view data) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return;
        }
        pollfd ready{fd, POLLOUT, 0};
        poll(&ready, 1, 100);
    }
}

// A signal that the caller ignores (nohup, a background job of a script) stays
// ignored: the run goes on and finishes, whether its listing's file has no name
// (then the run has nothing to clean up, and catches no signal at all while it
// converts) or a name (then it catches every ending signal but those ignored).
TEST_F(Output, IgnoredSignalsStayIgnored) {
    const std::string data = random_data(1'000'000, 11);
    const fs::path feed = aux_ / "feed";
    ASSERT_EQ(mkfifo(feed.c_str(), 0600), 0);
    const auto bit = [](int sig) { return 1ULL << (sig - 1); };
    std::string not_run;
    for (const bool named_temporary : {false, true}) {
        SCOPED_TRACE(named_temporary ? "named temporary file" : "file without a name");
        // Built without Linux's own calls, the program has no file without a name.
        if (!named_temporary && portable_build) continue;
        hide_proc_ = named_temporary;
#ifdef __SANITIZE_ADDRESS__
        if (named_temporary) {
            not_run = "with a named temporary file (AddressSanitizer needs /proc)";
            break;
        }
#endif
        if (named_temporary && run({}) == 122) {
            not_run = "with a named temporary file (needs root)";
            break;
        }
        fs::remove(dir_ / "out.z80");
        const int fd = open(feed.c_str(), O_RDWR | O_CLOEXEC);
        const pid_t pid = start({feed.string(), "out.z80"}, [] {
            signal(SIGTERM, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
        });
        write_all(fd, data.substr(0, 500'000));
        ASSERT_TRUE(wait_for_output(pid, dir_, part_of_listing));
        // Sanitizer runtimes catch signals of their own, never these; an
        // emulator catches every signal for the program it runs.
        if (!z80db_test::emulated()) {
            const unsigned long long caught =
                caught_signals(pid) & (bit(SIGTERM) | bit(SIGHUP) | bit(SIGINT));
            EXPECT_EQ(caught, named_temporary ? bit(SIGINT) : 0);
        }
        kill(pid, SIGTERM);
        kill(pid, SIGHUP);
        feed_while_running(fd, pid, std::string_view(data).substr(500'000));
        close(fd);
        EXPECT_EQ(finish(pid), 0) << err();
        EXPECT_TRUE(read_file(dir_ / "out.z80") == listing_of(data, feed.string()));
        EXPECT_EQ(names_in(dir_), std::vector<std::string>{"out.z80"});
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// Two runs on one output at once (two rules of a parallel build that clash):
// the output is one whole listing.
TEST_F(Output, TwoRunsAtOnceLeaveOneWholeListing) {
    const std::string a = random_data(1'000'000, 3), b = random_data(900'000, 4);
    // A new output, and one with a second name, which both runs copy into.
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "hard-linked output" : "new output");
        fs::remove(dir_ / "out.z80");
        fs::remove(dir_ / "other.z80");
        if (linked) {
            write_file(dir_ / "out.z80", "old");
            fs::create_hard_link(dir_ / "out.z80", dir_ / "other.z80");
        }
        int feed_a[2], feed_b[2];
        ASSERT_EQ(pipe(feed_a), 0);
        ASSERT_EQ(pipe(feed_b), 0);
        const auto reading = [](int fd[2], int other[2]) {
            return [fd, other] {
                dup2(fd[0], 0);
                for (int d : {fd[0], fd[1], other[0], other[1]}) close(d);
            };
        };
        const pid_t pa = start({"/dev/stdin", "out.z80"}, reading(feed_a, feed_b));
        const pid_t pb = start({"/dev/stdin", "out.z80"}, reading(feed_b, feed_a));
        close(feed_a[0]);
        close(feed_b[0]);
        // Fed in turns, so that both runs write at the same time.
        for (std::size_t at = 0; at < a.size() || at < b.size(); at += 65536) {
            if (at < a.size()) write_all(feed_a[1], a.substr(at, 65536));
            if (at < b.size()) write_all(feed_b[1], b.substr(at, 65536));
        }
        close(feed_a[1]);
        close(feed_b[1]);
        EXPECT_EQ(finish(pa), 0);
        EXPECT_EQ(finish(pb), 0);
        const std::string result = read_file(dir_ / "out.z80");
        EXPECT_TRUE(result == listing_of(a, "/dev/stdin") || result == listing_of(b, "/dev/stdin"))
            << result.size() << " bytes";
        std::vector<std::string> names{"out.z80"};
        if (linked) {
            EXPECT_TRUE(read_file(dir_ / "other.z80") == result);
            names.insert(names.begin(), "other.z80");
        }
        EXPECT_EQ(names_in(dir_), names);
    }
}

// Every name for a descriptor of the process writes through that descriptor,
// after what the file held; it is never emptied or removed, even when the
// listing fails part-way.
TEST_F(Output, NamedDescriptorsAreWrittenThrough) {
    const std::string data = random_data(200'000, 5);
    write_file(dir_ / "in.bin", data);
    fs::create_symlink("/dev/stdout", dir_ / "to-stdout");
    // A chain of relative links, and a link longer than a first buffer for it.
    fs::create_directory(dir_ / "sub");
    fs::create_symlink("../to-stdout", dir_ / "sub" / "out.z80");
    std::string long_target = "/";
    while (long_target.size() < 300) long_target += "./";
    fs::create_symlink(long_target + "dev/fd/3", dir_ / "long");
    fs::create_symlink("/dev/fd", dir_ / "fds");
    fs::create_symlink("/proc/thread-self/fd", dir_ / "thread-fds");
    // The same names relative to the program's working folder, dir_.
    std::string up;
    for (const auto& part : dir_.relative_path()) {
        if (!part.empty()) up += "../";
    }
    const struct {
        std::string output;
        int fd;  // the descriptor that appends to the log
        // A name only Linux's own calls tell for a descriptor's: /proc/thread-self/fd
        // is not /dev/fd's folder, which the portable build alone knows. There
        // it is followed as a link to the log's path, whose file is written as
        // any other output: the whole listing, or as it was.
        bool linux_name = false;
    } cases[] = {
        {"/dev/stdout", 1},
        {"/dev/fd/1", 1},
        {"/proc/self/fd/1", 1},
        {"//dev/stdout", 1},
        {"/dev/./fd/../fd/1", 1},
        {"to-stdout", 1},
        {"/dev/stderr", 2},
        {"/dev/fd/3", 3},
        {"/proc/self/fd/3", 3},
        {"/proc/thread-self/fd/3", 3, true},
        {up + "dev/fd/3", 3},
        {up + "proc/self/fd/1", 1},
        {"fds/3", 3},
        {"sub/out.z80", 1},
        {"long", 3},
        {(dir_ / "fds" / "1").string(), 1},
        {"thread-fds/3", 3, true},
    };
    for (const auto& c : cases) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(std::string(c.output) + (fails ? ", failing" : ""));
            const fs::path log = aux_ / "log";
            write_file(log, "keep\n");
            const int status = run({"in.bin", c.output}, [&] {
                const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
                if (fd != c.fd) {
                    dup2(fd, c.fd);
                    close(fd);
                }
                if (fails) limit_file_size(100'000);
            });
            const std::string held = read_file(log);
            if (portable_build && c.linux_name) {
                EXPECT_EQ(status, fails ? 1 : 0) << err();
                EXPECT_TRUE(held == (fails ? "keep\n" : listing_of(data, "in.bin"))) << held.size();
            } else if (fails) {
                EXPECT_EQ(status, 1);
                EXPECT_TRUE(fs::exists(log));
                EXPECT_TRUE(held.starts_with("keep\n; Original Datas : in.bin\n")) << held.size();
            } else {
                EXPECT_EQ(status, 0) << err();
                EXPECT_TRUE(held == "keep\n" + listing_of(data, "in.bin")) << held.size();
            }
            EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
        }
    }
}

// Names that only look like a descriptor's are files: a name that is not all
// digits, and a path whose ".." climbs back through a symbolic link, which the
// file system resolves elsewhere than its text suggests. Descriptor 3 keeps
// what it held.
TEST_F(Output, NamesThatOnlyLookLikeDescriptorsAreFiles) {
    write_file(dir_ / "in.bin", "\x05");
    fs::create_directories(dir_ / "deep" / "x" / "y");
    fs::create_directories(dir_ / "dev" / "fd");
    fs::create_symlink(dir_ / "deep" / "x" / "y", dir_ / "jump");
    // From the working folder dir_ to the root: as text, "jump/.." cancels out
    // and the rest reads /dev/fd/3; on disk, jump/.. is deep/x, two folders
    // below dir_, so the climb ends in dir_, at dev/fd/3.
    std::string up;
    for (const auto& part : dir_.relative_path()) {
        if (!part.empty()) up += "../";
    }
    const fs::path log = aux_ / "log";
    const struct {
        std::string output;
        int status;
        fs::path file;  // where the listing goes, if anywhere
        const char* message;
    } cases[] = {
        {"/dev/fd/3x",
         1,
         {},
         "z80db: cannot open output '/dev/fd/3x': No such file or directory\n"},
        {"jump/../" + up + "dev/fd/3", 0, dir_ / "dev" / "fd" / "3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        write_file(log, "keep\n");
        const int status = run({"in.bin", c.output}, [&] {
            const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
            dup2(fd, 3);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(read_file(log), "keep\n");
        if (!c.file.empty()) {
            EXPECT_EQ(read_file(c.file), listing_of("\x05", "in.bin"));
        }
    }
}

TEST_F(Output, NamedDescriptorsThatAreNotOpen) {
    write_file(dir_ / "in.bin", "\x01");
    const struct {
        const char* output;
        int fd;
    } cases[] = {{"/dev/fd/3", 3}, {"/dev/stdout", 1}, {"/proc/self/fd/1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(run({"in.bin", c.output}, [&] { close(c.fd); }), 1);
        EXPECT_EQ(err(), std::string("z80db: cannot open output '") + c.output +
                             "': Bad file descriptor\n");
    }
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"in.bin"});
}

TEST_F(Output, NamedDescriptorOnTheInputIsRefused) {
    write_file(dir_ / "in.bin", "\x01\x02");
    const int status = run({"in.bin", "/dev/fd/3"}, [] {
        const int fd = open("in.bin", O_WRONLY | O_APPEND);
        dup2(fd, 3);
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err(), "z80db: cannot write output '/dev/fd/3': it is the input file\n");
    EXPECT_EQ(read_file(dir_ / "in.bin"), "\x01\x02");
}

// Stopped and continued while it is blocked on a full pipe, the program gets
// part of a write through and has to write the rest.
TEST_F(Output, ShortWritesToAPipeAreFinished) {
    const std::string data = random_data(2'000'000, 6);
    write_file(dir_ / "in.bin", data);
    int drain[2];
    ASSERT_EQ(pipe(drain), 0);
    const pid_t pid = start({"in.bin", "/dev/stdout"}, [&] {
        dup2(drain[1], 1);
        close(drain[0]);
        close(drain[1]);
    });
    close(drain[1]);
    const std::string want = listing_of(data, "in.bin");
    std::string got;
    char buf[4096];
    for (int reads = 0;; ++reads) {
        const ssize_t n = read(drain[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        // Stopped and continued while more text is to come than the program and
        // the pipe can hold, so that it is surely still writing: a stop while it
        // ends would reach the leak checker of a sanitizer build, which does not
        // survive one.
        if (reads % 16 == 0 && got.size() + (std::size_t{2} << 20) < want.size()) {
            kill(pid, SIGSTOP);
            kill(pid, SIGCONT);
        }
    }
    close(drain[0]);
    EXPECT_EQ(finish(pid), 0);
    EXPECT_TRUE(got == want) << got.size() << " bytes";
}

// Under a limit of one process or little address space, where no second thread
// could be had, the listing is written whole.
TEST_F(Output, WritesWholeUnderTightLimits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "LeakSanitizer needs a thread of its own when the program ends";
#endif
    if (z80db_test::emulated()) {
        GTEST_SKIP() << "the emulator needs threads and address space of its own";
    }
    const std::string data = random_data(2'000'000, 9);
    write_file(dir_ / "in.bin", data);
    fs::permissions(dir_, fs::perms::all);
    const struct {
        const char* what;
        int resource;
        rlim_t limit;
    } cases[] = {
        {"one process", RLIMIT_NPROC, 1},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Sanitizers reserve far more address space than this for themselves.
        {"little address space", RLIMIT_AS, 24 << 20},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "out.z80");
        const int status = run({"in.bin", "out.z80"}, [&] {
            become_nobody();
            const rlimit limit{c.limit, c.limit};
            if (setrlimit(c.resource, &limit) != 0) _exit(123);
        });
        EXPECT_EQ(status, 0) << err();
        EXPECT_EQ(err(), "");
        EXPECT_TRUE(read_file(dir_ / "out.z80") == listing_of(data, "in.bin"));
    }
}

// What an existing output keeps when it is replaced, and how new outputs come to be.
TEST_F(Output, PermissionsLinksAndNamesAreKept) {
    write_file(dir_ / "in.bin", "\x07");
    const std::string listing = listing_of("\x07", "in.bin");

    // The permission bits of an existing output; a new one's from the umask.
    for (const mode_t mode : {0600, 0640, 0755, 0604}) {
        write_file(dir_ / "old.z80", "old");
        fs::permissions(dir_ / "old.z80", static_cast<fs::perms>(mode));
        EXPECT_EQ(run({"in.bin", "old.z80"}), 0);
        struct stat st;
        ASSERT_EQ(stat((dir_ / "old.z80").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(read_file(dir_ / "old.z80"), listing);
    }
    for (const mode_t mask : {022, 077, 002}) {
        fs::remove(dir_ / "new.z80");
        EXPECT_EQ(run({"in.bin", "new.z80"}, [&] { umask(mask); }), 0);
        struct stat st;
        ASSERT_EQ(stat((dir_ / "new.z80").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }

    // A symbolic link stays a link, also through a relative link into another
    // folder, and to a file that does not exist yet.
    fs::create_directory(dir_ / "sub");
    write_file(dir_ / "real.z80", "old");
    fs::create_symlink("../real.z80", dir_ / "sub" / "link.z80");
    fs::create_symlink("sub/link.z80", dir_ / "chain.z80");
    fs::create_symlink("sub/later.z80", dir_ / "dangling.z80");
    for (const char* output : {"sub/link.z80", "chain.z80", "dangling.z80"}) {
        SCOPED_TRACE(output);
        EXPECT_EQ(run({"in.bin", output}), 0) << err();
        EXPECT_TRUE(fs::is_symlink(dir_ / output));
        EXPECT_EQ(read_file(dir_ / output), listing);
    }
    EXPECT_EQ(read_file(dir_ / "sub" / "later.z80"), listing);

    // Hard links: every name shows the listing.
    write_file(dir_ / "one.z80", "old");
    fs::create_hard_link(dir_ / "one.z80", dir_ / "two.z80");
    EXPECT_EQ(run({"in.bin", "one.z80"}), 0);
    EXPECT_EQ(read_file(dir_ / "one.z80"), listing);
    EXPECT_EQ(read_file(dir_ / "two.z80"), listing);
    EXPECT_TRUE(fs::equivalent(dir_ / "one.z80", dir_ / "two.z80"));
    std::vector<std::string> expected{"chain.z80", "dangling.z80", "in.bin", "new.z80", "old.z80",
                                      "one.z80",   "real.z80",     "sub",    "two.z80"};
    EXPECT_EQ(names_in(dir_), expected);
}

// An absolute output path names the same file from any working folder: one in
// a folder of the test's, and one in the root folder itself ("/out.z80"), for
// which the program is given a root of the test's own. The working folder
// gets nothing, and the output's folder nothing but the output.
TEST_F(Output, AbsolutePathsFromAnotherWorkingFolder) {
    const std::string data = random_data(5000, 12);
    const fs::path root = aux_ / "root";
    fs::create_directories(root / "z80db-work");
    fs::create_directories(aux_ / "listings");
    write_file(dir_ / "in.bin", data);
    write_file(root / "z80db-work" / "in.bin", data);
    const struct {
        const char* what;
        std::string output;
        fs::path file;  // the output as the test sees it
        bool in_own_root;
    } cases[] = {
        {"a folder of the test's", (aux_ / "listings" / "out.z80").string(),
         aux_ / "listings" / "out.z80", false},
        {"the root folder", "/out.z80", root / "out.z80", true},
    };
    std::string not_run;
    for (const auto& c : cases) {
        const fs::path folder = c.file.parent_path();
        const fs::path workdir = c.in_own_root ? root / "z80db-work" : dir_;
        for (const bool exists : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (exists ? ", output existed" : ", new output"));
            if (exists) write_file(c.file, "old");
            if (c.in_own_root) root_mounts(root, {});
            const auto names_before = names_in(folder);
            const pid_t pid = c.in_own_root
                                  ? start_in_root(root, "/z80db-work", {}, {"in.bin", c.output})
                                  : start({"in.bin", c.output});
            if (pid < 0) {
                not_run += std::string(c.what) + " (needs root, natively); ";
                break;
            }
            EXPECT_EQ(finish(pid), 0) << err();
            EXPECT_TRUE(read_file(c.file) == listing_of(data, "in.bin"));
            auto names = names_before;
            if (!exists) {
                names.push_back("out.z80");
                std::sort(names.begin(), names.end());
            }
            EXPECT_EQ(names_in(folder), names);
            EXPECT_EQ(names_in(workdir), std::vector<std::string>{"in.bin"});
        }
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// An output that is copied into in place (it has other names, or its folder
// takes no new files): the listing when the run succeeds. A run that fails or
// is stopped while it converts leaves it as it was; one whose copy fails
// leaves it empty and dated back to the epoch, so that make builds it again,
// under every name, and removes none of them.
TEST_F(Output, InPlaceOutputsAreWholeOldOrEmptied) {
    const std::string data = random_data(200'000, 7);
    write_file(aux_ / "in.bin", data);
    const std::string in = (aux_ / "in.bin").string();
    const std::string listing = listing_of(data, in);
    fs::permissions(aux_, fs::perms::all);
    fs::permissions(aux_ / "in.bin", fs::perms::all);
    const auto linked = [&] {
        fs::remove(dir_ / "one.z80");
        fs::remove(dir_ / "two.z80");
        write_file(dir_ / "one.z80", "old");
        fs::create_hard_link(dir_ / "one.z80", dir_ / "two.z80");
    };

    linked();
    EXPECT_EQ(run({in, "one.z80"}), 0) << err();
    EXPECT_TRUE(read_file(dir_ / "two.z80") == listing);
    EXPECT_TRUE(fs::equivalent(dir_ / "one.z80", dir_ / "two.z80"));

    // The listing is made aside and then copied: under a file-size limit the
    // listing's own file fails first, and the output is not touched.
    linked();
    EXPECT_EQ(run({in, "one.z80"}, [] { limit_file_size(100'000); }), 1);
    EXPECT_EQ(read_file(dir_ / "one.z80"), "old");
    EXPECT_EQ(read_file(dir_ / "two.z80"), "old");

    // Stopped by a signal part-way through the conversion: the same.
    linked();
    const fs::path feed = aux_ / "feed";
    ASSERT_EQ(mkfifo(feed.c_str(), 0600), 0);
    const int fd = open(feed.c_str(), O_RDWR | O_CLOEXEC);
    const pid_t pid = start({feed.string(), "one.z80"});
    // Long enough that the program writes before it has all of it.
    write_all(fd, random_data(1'000'000, 10));
    ASSERT_TRUE(wait_for_output(pid, dir_, part_of_listing));
    if (!z80db_test::emulated()) {
        EXPECT_EQ(threads_of(pid), 1);
    }
    kill(pid, SIGUSR1);
    close(fd);
    EXPECT_EQ(finish(pid), 1000 + SIGUSR1);
    EXPECT_EQ(read_file(dir_ / "one.z80"), "old");
    EXPECT_EQ(read_file(dir_ / "two.z80"), "old");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"one.z80", "two.z80"}));

    // On a small file system of its own, with the temporary folder elsewhere:
    // the listing's file costs it nothing, and the copy needs the room of one
    // listing. Where even that is missing, the run fails before anything of
    // the output is lost.
    struct room_case {
        std::size_t room;
        int status;
        std::string expected_err;
        bool listed;
    };
    for (const room_case& c :
         {room_case{listing.size() * 3 / 2, 0, "", true},
          room_case{listing.size() / 2, 1,
                    "z80db: cannot write output 'small/one.z80': No space left on device\n",
                    false}}) {
        SCOPED_TRACE(c.room);
        const auto small = small_file_system("small", std::to_string(c.room).c_str());
        if (!small) break;
        write_file(*small / "one.z80", "old");
        fs::create_hard_link(*small / "one.z80", *small / "two.z80");
        EXPECT_EQ(run({in, "small/one.z80"}), c.status);
        EXPECT_EQ(err(), c.expected_err);
        EXPECT_EQ(read_file(*small / "two.z80"), c.listed ? listing : "old");
        EXPECT_EQ(names_in(*small), (std::vector<std::string>{"one.z80", "two.z80"}));
        umount2(small->c_str(), MNT_DETACH);
        mounts_.pop_back();
        fs::remove(*small);
    }

    // A writable file in a folder that takes no new files, as an ordinary user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    write_file(locked / "out.z80", "old");
    ASSERT_EQ(chown((locked / "out.z80").c_str(), nobody, nobody), 0);
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(locked, static_cast<fs::perms>(0555));
    EXPECT_EQ(run({in, "locked/out.z80"}, become_nobody), 0) << err();
    EXPECT_TRUE(read_file(locked / "out.z80") == listing);
    EXPECT_EQ(names_in(locked), std::vector<std::string>{"out.z80"});
}

// The system's own reason, and the path as typed with control characters shown
// as '?'.
TEST_F(Output, MessagesGiveTheSystemsReason) {
    write_file(dir_ / "in.bin", "\x01");
    fs::create_directory(dir_ / "folder");
    write_file(dir_ / "folder" / "read-only.z80", "old");
    fs::permissions(dir_ / "folder" / "read-only.z80", fs::perms::owner_read);
    const struct {
        std::vector<std::string> args;
        bool as_nobody;
        std::string message;
    } cases[] = {
        {{"in.bin/x", "out.z80"}, false, "cannot open input 'in.bin/x': Not a directory"},
        {{"in.bin", "in.bin/x"}, false, "cannot open output 'in.bin/x': Not a directory"},
        {{"in.bin", "\x01x\x1f/out.z80"},
         false,
         "cannot open output '?x?/out.z80': No such file or directory"},
        {{"in.bin", std::string(300, 'n')},
         false,
         "cannot open output '" + std::string(300, 'n') + "': File name too long"},
        {{"in.bin", "folder/read-only.z80"},
         true,
         "cannot open output 'folder/read-only.z80': Permission denied"},
        {{"in.bin", "folder/new.z80"},
         true,
         "cannot open output 'folder/new.z80': Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.as_nobody && geteuid() != 0) continue;
        fs::permissions(dir_, fs::perms::all);
        fs::permissions(dir_ / "in.bin", fs::perms::all);
        EXPECT_EQ(run(c.args, c.as_nobody ? become_nobody : std::function<void()>{}), 1);
        EXPECT_EQ(err(), "z80db: " + c.message + "\n");
    }
    EXPECT_EQ(read_file(dir_ / "folder" / "read-only.z80"), "old");
    EXPECT_EQ(names_in(dir_ / "folder"), std::vector<std::string>{"read-only.z80"});
}

// The same-file check looks at the device as well as the inode number: files on
// two file systems are different files even when their numbers agree.
TEST_F(Output, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
    const auto a = small_file_system("a", "1m");
    const auto b = small_file_system("b", "1m");
    if (!a || !b) GTEST_SKIP() << "needs root and tmpfs";
    write_file(*a / "in.bin", "\x09");
    write_file(*b / "out.z80", "old");
    struct stat x, y;
    ASSERT_EQ(stat((*a / "in.bin").c_str(), &x), 0);
    ASSERT_EQ(stat((*b / "out.z80").c_str(), &y), 0);
    if (x.st_ino != y.st_ino) GTEST_SKIP() << "the two files did not get the same inode number";
    EXPECT_EQ(run({"a/in.bin", "b/out.z80"}), 0) << err();
    EXPECT_EQ(read_file(*b / "out.z80"), listing_of("\x09", "a/in.bin"));
}

// A block device named twice, once through a symbolic link: the second is the
// first, and the device is left as it was.
TEST_F(Output, BlockDeviceNamedTwiceIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    const std::string image_data = random_data(1 << 20, 8);
    write_file(aux_ / "disk.img", image_data);
    const std::string attach = "losetup -f --show " + (aux_ / "disk.img").string() + " 2>/dev/null";
    FILE* p = popen(attach.c_str(), "r");
    char name[256] = {};
    const bool got = p != nullptr && fgets(name, sizeof name, p) != nullptr;
    if (p != nullptr) pclose(p);
    if (!got) GTEST_SKIP() << "no loop device can be set up here";
    std::string device(name);
    device.erase(device.find_last_not_of('\n') + 1);
    fs::create_symlink(device, dir_ / "disk-link");
    // A second device node for the same device, made with its numbers.
    struct stat st {};
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    ASSERT_EQ(mknod((dir_ / "disk-node").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    const int status = run({device, "disk-link"});
    const std::string link_err = err();
    const int node_status = run({device, "disk-node"});
    EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0) << "the loop device stays attached";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(link_err, "z80db: cannot write output 'disk-link': it is the input file\n");
    EXPECT_EQ(node_status, 1);
    EXPECT_EQ(err(), "z80db: cannot write output 'disk-node': it is the input file\n");
    EXPECT_TRUE(read_file(aux_ / "disk.img") == image_data);
}

}  // namespace
