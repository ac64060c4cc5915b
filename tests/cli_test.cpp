// The program as users run it: the real executable, its files, messages and
// exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "program_command.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;

// The usage message is argument 0 followed by this text, so each usage test builds its expectation
// as the program name plus this tail.
const std::string usage_tail = " <filename.bin> <filename.z80>\n";

// status is the exit status, or 1000 plus the signal number when a signal ended the child, so a
// crash never matches an expected status of 0, 1 or 255.
struct result {
    int status = -1;
    std::string out, err;
};

// The defaults give a plain run: no standard input pipe, no file-size limit, a fresh standard
// output file and Z80DB_KERNEL left as inherited.
struct run_options {
    const std::string* stdin_data = nullptr;  // fed through a pipe when set
    rlim_t max_file_size = RLIM_INFINITY;
    // The text is written to the capture file before the fork, and the child then opens that file
    // with O_APPEND instead of O_TRUNC, so the program's output lands after it.
    const char* stdout_before = nullptr;  // standard output appends to this text when set
    const char* kernel = nullptr;         // Z80DB_KERNEL for this run when set
};

// Each test runs in a folder of its own, which is also the program's working folder.
class Cli : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX of tmpl in place, which is why the folder name is read back from
    // tmpl afterwards.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "z80db-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the program with exactly these arguments, argument 0 included.
    result run_argv(const std::vector<std::string>& argv, const run_options& opt = {}) {
        // The capture files sit in the test folder under dot names and are removed before
        // returning, so files() afterwards shows only what the program left.
        const fs::path out_file = dir_ / ".stdout", err_file = dir_ / ".stderr";
        if (opt.stdout_before != nullptr) write_file(out_file, opt.stdout_before);
        int feed[2] = {-1, -1};
        // A failed pipe returns a default result whose status of -1 fails any status check.
        if (opt.stdin_data != nullptr && pipe(feed) != 0) return {};
        // In the child, statuses 120 (chdir failed) and 127 (exec returned) come back in
        // result.status and so fail the test's expectations.
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            const int o = open(out_file.c_str(),
                               O_WRONLY | O_CREAT | (opt.stdout_before ? O_APPEND : O_TRUNC), 0666);
            const int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(o, 1);
            dup2(e, 2);
            // The child closes its copy of the write end; otherwise the program would never see
            // the end of its input, since one writer would stay open.
            if (feed[0] >= 0) {
                dup2(feed[0], 0);
                close(feed[1]);
            }
            // Soft and hard limits take the same value; RLIM_INFINITY leaves writes unlimited.
            const rlimit limit{opt.max_file_size, opt.max_file_size};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN);  // so that the write fails instead
            // setenv runs only in the child, so the test process's own environment is never
            // changed.
            if (opt.kernel != nullptr) setenv("Z80DB_KERNEL", opt.kernel, 1);
            z80db_test::exec_program(argv);
            _exit(127);
        }
        // The parent feeds all the data before waiting, looping over partial writes; a pipe holds
        // less than the 300,000 bytes a test sends, so this relies on the child reading while the
        // parent writes.
        if (feed[0] >= 0) {
            close(feed[0]);
            const std::string& data = *opt.stdin_data;
            for (std::size_t done = 0; done < data.size();) {
                const ssize_t n = write(feed[1], data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            close(feed[1]);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // For example, a child killed by SIGKILL (9) gives status 1009.
        result r{WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status),
                 read_file(out_file), read_file(err_file)};
        fs::remove(out_file);
        fs::remove(err_file);
        return r;
    }

    // Argument 0 is always "z80db", so usage and error messages in these tests start with that
    // name.
    result run(const std::vector<std::string>& args, const run_options& opt = {}) {
        std::vector<std::string> argv{"z80db"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_argv(argv, opt);
    }

    // What the folder holds besides what the test put there, by name.
    std::vector<std::string> files() const {
        // Sorting makes comparisons against name vectors independent of the order in which the
        // directory lists its entries.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Success means exit status 0 with nothing at all on standard output or standard error.
    void expect_success(const result& r) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }

    // Every failure is exit status 1, silence on standard output and exactly one error line
    // prefixed with "z80db: ".
    void expect_failure(const result& r, const std::string& message) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "z80db: " + message + "\n");
    }

    fs::path dir_;
};

// Each count other than two gives status 255 and the usage line under argument 0 as given, with an
// empty one shown as "z80db"; the folder still holds only a.bin, so no output is made.
TEST_F(Cli, UsageForAnyOtherArgumentCount) {
    const std::vector<std::vector<std::string>> cases = {
        {"z80db"},
        {"z80db", "a.bin"},
        {"z80db", "a.bin", "b.z80", "c"},
        {"/usr/local/bin/z80db", "-h"},
        {"./tools/z80db"},
        {"", "a.bin"},
    };
    write_file(dir_ / "a.bin", "data");
    for (const auto& argv : cases) {
        const result r = run_argv(argv);
        const std::string name = argv[0].empty() ? "z80db" : argv[0];
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, name + usage_tail);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(files(), std::vector<std::string>{"a.bin"});
    }
}

// An empty vector runs the program with no arguments at all.
TEST_F(Cli, UsageWithoutArgumentZero) {
    // Linux may hand the program an empty argument 0 in place of none.
    const result r = run_argv({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "z80db" + usage_tail);
}

// The ten bytes fill one line of eight items and leave two for the next; 0x00 is written as #0 and
// 0x1a as #1a, with no leading zeros.
TEST_F(Cli, ConvertsAFile) {
    write_file(dir_ / "ten.bin", std::string("\x00\x0a\x10\x7f\x80\xff\x01\x02\x03\x1a", 10));
    expect_success(run({"ten.bin", "ten.z80"}));
    EXPECT_EQ(read_file(dir_ / "ten.z80"),
              "; Original Datas : ten.bin\n\tdb\t#0,#a,#10,#7f,#80,#ff,#1,#2\n\tdb\t#3,#1a\n");
}

TEST_F(Cli, EmptyInputGivesTheHeaderAlone) {
    write_file(dir_ / "empty.bin", "");
    expect_success(run({"empty.bin", "empty.z80"}));
    EXPECT_EQ(read_file(dir_ / "empty.z80"), "; Original Datas : empty.bin\n");
}

// An old output of 5000 bytes must vanish entirely, not just be overwritten at its start with a
// tail left behind.
TEST_F(Cli, ReplacesAllOfAnExistingOutput) {
    write_file(dir_ / "a.bin", "\x01");
    write_file(dir_ / "a.z80", std::string(5000, 'x'));
    expect_success(run({"a.bin", "a.z80"}));
    EXPECT_EQ(read_file(dir_ / "a.z80"), "; Original Datas : a.bin\n\tdb\t#1\n");
}

TEST_F(Cli, ArgumentsWithADashAreFileNames) {
    write_file(dir_ / "-h", "\x02");
    expect_success(run({"-h", "--out"}));
    EXPECT_EQ(read_file(dir_ / "--out"), "; Original Datas : -h\n\tdb\t#2\n");
}

// The path is not normalised, and the UTF-8 bytes of the accented name pass through because only
// control characters are replaced.
TEST_F(Cli, HeaderShowsThePathAsTyped) {
    fs::create_directory(dir_ / "my data");
    write_file(dir_ / "my data" / "caf\xc3\xa9.bin", "\x03");
    expect_success(run({"./my data/../my data/caf\xc3\xa9.bin", "out.z80"}));
    EXPECT_EQ(read_file(dir_ / "out.z80"),
              "; Original Datas : ./my data/../my data/caf\xc3\xa9.bin\n\tdb\t#3\n");
}

// The line feed and carriage return become '?', while the tab is kept, so the header stays a
// single line.
TEST_F(Cli, ControlCharactersInThePathCannotInjectLines) {
    const std::string name = "x\n\tdb\t#ff\r.bin";
    write_file(dir_ / name, "\x04");
    expect_success(run({name, "out.z80"}));
    EXPECT_EQ(read_file(dir_ / "out.z80"), "; Original Datas : x?\tdb\t#ff?.bin\n\tdb\t#4\n");
}

TEST_F(Cli, MissingInputIsReportedAndTheOutputLeftAlone) {
    expect_failure(run({"missing.bin", "new.z80"}),
                   "cannot open input 'missing.bin': No such file or directory");
    EXPECT_TRUE(files().empty());

    write_file(dir_ / "old.z80", "keep me");
    expect_failure(run({"missing.bin", "old.z80"}),
                   "cannot open input 'missing.bin': No such file or directory");
    EXPECT_EQ(read_file(dir_ / "old.z80"), "keep me");
}

// A folder opens but cannot be read, so the message says "read", not "open".
TEST_F(Cli, FolderAsInputIsReportedAndTheOutputLeftAlone) {
    fs::create_directory(dir_ / "folder");
    expect_failure(run({"folder", "out.z80"}), "cannot read input 'folder': Is a directory");
    EXPECT_EQ(files(), std::vector<std::string>{"folder"});
}

TEST_F(Cli, OutputThatCannotBeOpenedIsReported) {
    write_file(dir_ / "a.bin", "\x05");
    fs::create_directory(dir_ / "folder");
    expect_failure(run({"a.bin", "nowhere/a.z80"}),
                   "cannot open output 'nowhere/a.z80': No such file or directory");
    expect_failure(run({"a.bin", "folder"}), "cannot open output 'folder': Is a directory");
    expect_failure(run({"a.bin", ""}), "cannot open output '': No such file or directory");
    EXPECT_EQ(read_file(dir_ / "a.bin"), "\x05");
}

// The read fails after the output was made, and the empty folder shows it was removed.
TEST_F(Cli, ReadFaultRemovesTheIncompleteOutput) {
    // Reading a process's memory from address 0 fails with an I/O error.
    expect_failure(run({"/proc/self/mem", "out.z80"}),
                   "cannot read input '/proc/self/mem': Input/output error");
    EXPECT_TRUE(files().empty());
}

TEST_F(Cli, WriteFailureIsReported) {
    write_file(dir_ / "a.bin", random_data(1000, 1));
    expect_failure(run({"a.bin", "/dev/full"}),
                   "cannot write output '/dev/full': No space left on device");
}

// Each byte takes at least two characters of text, so 200,000 bytes give a listing well past the
// 100,000-byte limit and the write fails part-way.
TEST_F(Cli, WriteFailureRemovesTheIncompleteOutput) {
    // Past the largest size the process may write, a write fails part-way.
    write_file(dir_ / "big.bin", random_data(200'000, 2));
    run_options opt;
    opt.max_file_size = 100'000;
    expect_failure(run({"big.bin", "big.z80"}, opt),
                   "cannot write output 'big.z80': File too large");
    EXPECT_EQ(files(), std::vector<std::string>{"big.bin"});

    // Through a symbolic link, the file it points to goes and the link stays.
    fs::create_symlink("real.z80", dir_ / "link.z80");
    expect_failure(run({"big.bin", "link.z80"}, opt),
                   "cannot write output 'link.z80': File too large");
    EXPECT_EQ(files(), (std::vector<std::string>{"big.bin", "link.z80"}));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.z80"));
}

TEST_F(Cli, StandardOutputKeepsWhatItHolds) {
    // Written where the shell's redirection points, after what is there already.
    write_file(dir_ / "a.bin", "\x06");
    run_options opt;
    opt.stdout_before = "earlier output\n";
    // /dev/stdout here resolves to the capture file opened with O_APPEND.
    const result r = run({"a.bin", "/dev/stdout"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "earlier output\n; Original Datas : a.bin\n\tdb\t#6\n");

    // A failed listing there is reported, and neither the redirected file nor
    // /dev/stdout itself is removed.
    write_file(dir_ / "big.bin", random_data(200'000, 2));
    // opt still carries stdout_before, so only the first 15 characters are checked; the rest may
    // hold part of the listing.
    opt.max_file_size = 100'000;
    const result failed = run({"big.bin", "/dev/stdout"}, opt);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "z80db: cannot write output '/dev/stdout': File too large\n");
    EXPECT_EQ(failed.out.substr(0, 15), "earlier output\n");
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
}

// Five spellings of one file (direct, with "./", through "..", through a symbolic link and through
// a hard link) must all be refused with the input left untouched.
TEST_F(Cli, RefusesToOverwriteItsInput) {
    const std::string data = random_data(100, 3);
    write_file(dir_ / "a.bin", data);
    fs::create_directory(dir_ / "sub");
    fs::create_symlink("../a.bin", dir_ / "sub" / "link.bin");
    fs::create_hard_link(dir_ / "a.bin", dir_ / "hard.bin");
    const std::vector<std::string> outputs = {"a.bin", "./a.bin", "sub/../a.bin", "sub/link.bin",
                                              "hard.bin"};
    for (const auto& out : outputs) {
        expect_failure(run({"a.bin", out}),
                       "cannot write output '" + out + "': it is the input file");
        EXPECT_EQ(read_file(dir_ / "a.bin"), data) << out;
    }
    // Nor through a standard output that appends to it.
    run_options opt;
    // An empty stdout_before makes the child's standard output the capture file, which is also
    // what /proc/self/fd/1 names, so the input and the output are one file.
    opt.stdout_before = "";
    const result r = run({"/proc/self/fd/1", "/dev/stdout"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "z80db: cannot write output '/dev/stdout': it is the input file\n");
}

TEST_F(Cli, ReadsAPipeAndWritesToStandardOutput) {
    const std::string data = random_data(300'000, 4);
    run_options opt;
    opt.stdin_data = &data;
    const result piped = run({"/dev/stdin", "/dev/stdout"}, opt);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");

    write_file(dir_ / "data.bin", data);
    expect_success(run({"data.bin", "data.z80"}));
    const std::string from_file = read_file(dir_ / "data.z80");
    const std::string header = "; Original Datas : ";
    // "data.bin" is 8 characters, so the substring skips the file listing's header text and name,
    // and the rest must match the piped listing after "/dev/stdin".
    EXPECT_EQ(piped.out, header + "/dev/stdin" + from_file.substr(header.size() + 8));
}

// Z80DB_KERNEL names the kernel to format with, for testing: each kernel this
// processor runs gives the same listing as the fastest, chosen when it is unset.
TEST_F(Cli, EveryKernelGivesTheSameListing) {
    // All 256 byte values plus 100,003 random bytes.
    std::string data;
    for (int v = 0; v < 256; ++v) data += static_cast<char>(v);
    data += random_data(100'003, 6);  // past one block, and ending part-way through a line
    write_file(dir_ / "in.bin", data);
    run_options opt;
    // The run with an empty name is the reference that each named kernel must match.
    opt.kernel = "";
    expect_success(run({"in.bin", "fastest.z80"}, opt));
    const std::string fastest = read_file(dir_ / "fastest.z80");
    for (const auto& k : z80db::detail::available_kernels()) {
        opt.kernel = k.name;
        expect_success(run({"in.bin", "out.z80"}, opt));
        EXPECT_EQ(read_file(dir_ / "out.z80"), fastest) << k.name;
    }
}

// A name that is no kernel of this processor fails before any file is opened:
// the output is not touched, and not even a missing input is reported.
TEST_F(Cli, KernelThisProcessorDoesNotRunIsRefused) {
    // runs lists the kernels this processor runs, joined by ", ", as the error message shows them.
    std::string runs;
    for (const auto& k : z80db::detail::available_kernels()) {
        if (!runs.empty()) runs += ", ";
        runs += k.name;
    }
    // Each pair is the name given and the name shown; "a\nb\x7f" appears as "a?b?" because control
    // characters are replaced as in paths.
    std::vector<std::pair<std::string, std::string>> names = {
        {"avx9", "avx9"}, {"Scalar", "Scalar"}, {"scalar ", "scalar "}, {"a\nb\x7f", "a?b?"}};
    for (const auto name : z80db::detail::kernel_names) {
        if (z80db::detail::find_kernel(name) == nullptr) names.emplace_back(name, name);
    }
    write_file(dir_ / "a.bin", "\x07");
    write_file(dir_ / "old.z80", "keep me");
    for (const auto& [name, shown] : names) {
        run_options opt;
        opt.kernel = name.c_str();
        const std::string message = "Z80DB_KERNEL names no kernel this processor runs: '" + shown +
                                    "' (it runs: " + runs + ")";
        // The same message for an existing output, a new output and a missing input shows that the
        // kernel check comes before any file is touched.
        expect_failure(run({"a.bin", "old.z80"}, opt), message);
        expect_failure(run({"a.bin", "new.z80"}, opt), message);
        expect_failure(run({"missing.bin", "new.z80"}, opt), message);
        EXPECT_EQ(files(), (std::vector<std::string>{"a.bin", "old.z80"})) << name;
        EXPECT_EQ(read_file(dir_ / "old.z80"), "keep me") << name;
    }
}

// The listing assembles back to exactly the input's bytes.
class RoundTrip : public Cli {
  protected:
    // The listing is assembled with pasmo into a raw binary; if assembly fails, the listing is
    // printed to help find the line it refused.
    void check(const std::string& data) {
        write_file(dir_ / "in.bin", data);
        expect_success(run({"in.bin", "in.z80"}));
        const std::string command = std::string(PASMO_EXE) + " --bin " +
                                    (dir_ / "in.z80").string() + " " +
                                    (dir_ / "back.bin").string() + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir_ / "in.z80");
        EXPECT_EQ(read_file(dir_ / "back.bin"), data) << data.size();
    }
};

TEST_F(RoundTrip, ThroughTheAssembler) {
    // An empty PASMO_EXE skips the test.
    if (std::string(PASMO_EXE).empty()) GTEST_SKIP() << "pasmo is not installed";
    std::string all;
    for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
    check(all);
    // Sizes 7, 8, 9, 15, 16 and 17 sit on either side of line ends, each with its size as the
    // seed.
    for (std::size_t n : {1, 7, 8, 9, 15, 16, 17}) check(random_data(n, static_cast<unsigned>(n)));
    // 40,000 bytes is past the 36 KiB that write_listing handles in a single call, so the listing
    // is made from more than one block.
    check(random_data(40'000, 5));
}

}  // namespace
