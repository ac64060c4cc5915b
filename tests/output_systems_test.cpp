// Outputs on real multi-user systems: what a replaced output keeps, shared
// sticky folders under the kernel's protections, folders and file systems that
// refuse some of the steps, a power cut, and limits. Most cases need root (other
// users, sysctls, loop devices); each one that cannot run here is named in the
// test's skip message.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output_fixture.hpp"
#include "test_files.hpp"

namespace {

using namespace z80db_test;
namespace fs = std::filesystem;

// Users and a group that exist only as numbers: enough for the kernel.
constexpr uid_t member_a = 4001, member_b = 4002;
constexpr gid_t team = 4242;

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have(const char* tool) {
    return shell(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
}

// Runs the child as uid and gid with the given supplementary groups.
std::function<void()> as_user(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
    return [uid, gid, groups] {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(121);
        }
    };
}

// Runs command with sh as whom the child becomes; returns its exit status.
int shell_as(const std::function<void()>& runner, const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (runner) runner();
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Root that may still give files away (CAP_CHOWN) but no longer acts as the
// owner of every file (CAP_FOWNER): in a sticky folder, it may neither remove
// nor replace another user's file. Taken from the bounding set too, so that the
// program started next does not get it back.
void without_fowner() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0 ||
        syscall(SYS_capget, &header, data) != 0) {
        _exit(125);
    }
    for (auto* set : {&data[0].effective, &data[0].permitted, &data[0].inheritable}) {
        *set &= ~(1U << CAP_FOWNER);
    }
    if (syscall(SYS_capset, &header, data) != 0) _exit(125);
}

// Waits until the running program pid has a regular file open on the file
// system dev that holds min_size bytes or more.
bool wait_for_file_on(pid_t pid, dev_t dev, std::uintmax_t min_size) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 2000; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fds, ec)) {
            struct stat st {};
            if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev &&
                static_cast<std::uintmax_t>(st.st_size) >= min_size) {
                return true;
            }
        }
        usleep(10'000);
    }
    return false;
}

// Everything of a file that a rename could lose.
struct identity {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::map<std::string, std::string> attributes;  // extended attributes, the ACL among them
    int flags = 0;                                  // file attributes (lsattr)
    bool operator==(const identity&) const = default;
};

std::ostream& operator<<(std::ostream& os, const identity& id) {
    os << "owner " << id.uid << ", group " << id.gid << ", bits " << std::oct << id.mode << std::dec
       << ", flags " << id.flags << ", attributes";
    for (const auto& [name, value] : id.attributes) os << " " << name << "(" << value.size() << ")";
    return os;
}

identity identity_of(const fs::path& p) {
    identity id;
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return id;
    id.uid = st.st_uid;
    id.gid = st.st_gid;
    id.mode = st.st_mode & 07777;
    std::string names(4096, '\0');
    const ssize_t n = listxattr(p.c_str(), names.data(), names.size());
    for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        std::string value(4096, '\0');
        const ssize_t got = getxattr(p.c_str(), name.c_str(), value.data(), value.size());
        if (got >= 0) id.attributes[name] = value.substr(0, static_cast<std::size_t>(got));
    }
    const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            id.flags = flags & (FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL);
        }
        close(fd);
    }
    return id;
}

// The kernel's protections for shared folders are the machine's, not one
// test's: while a test has one changed, no other test may set one, in this run
// of the suite or in another copy of it on the same machine. A lock file that
// every copy finds at the same place is held exclusively for as long as any
// protection is changed; within the process the protections share one hold,
// so that a test may change several at once.
class protections_lock {
  public:
    // Waits for the lock; false where it cannot be had.
    static bool take() {
        if (holders_++ > 0) return fd_ >= 0;
        for (const char* folder : {"/run/lock", "/tmp"}) {
            const std::string path = std::string(folder) + "/z80db-tests-kernel-protections.lock";
            // Opened without O_CREAT first: another user's lock file in a
            // sticky folder is refused to O_CREAT under fs.protected_regular.
            fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0 && errno == ENOENT) {
                fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            }
            if (fd_ >= 0) break;
        }
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
            }
        }
        return fd_ >= 0;
    }
    static void give_back() {
        if (--holders_ > 0 || fd_ < 0) return;
        close(fd_);
        fd_ = -1;
    }

  private:
    static inline int holders_ = 0;
    static inline int fd_ = -1;
};

// Sets one of the kernel's protections for shared folders, and puts it back.
// Only tests of ProtectedSystems set them: ctest runs those one at a time (see
// tests/CMakeLists.txt), and the lock keeps them apart from another copy of
// the suite.
class protection {
  public:
    protection(const char* name, int level) : path_(std::string("/proc/sys/fs/") + name) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (test == nullptr || std::string(test->test_suite_name()) != "ProtectedSystems") {
            ADD_FAILURE() << "a test that sets fs." << name << " belongs to ProtectedSystems";
            return;
        }
        locked_ = protections_lock::take();
        if (!locked_) return;
        std::ifstream(path_) >> old_;
        std::ofstream out(path_);
        ok_ = static_cast<bool>(out << level << "\n");
        out.close();
        int now = -1;
        std::ifstream(path_) >> now;
        ok_ = ok_ && now == level;
    }
    ~protection() {
        if (old_ >= 0) std::ofstream(path_) << old_ << "\n";
        if (locked_) protections_lock::give_back();
    }
    protection(const protection&) = delete;
    protection& operator=(const protection&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string path_;
    int old_ = -1;
    bool locked_ = false;
    bool ok_ = false;
};

class Systems : public Output {
  public:
    void SetUp() override {
        Output::SetUp();
        // The program and its input where every user can reach them.
        fs::permissions(dir_, fs::perms::all);
        fs::permissions(aux_, fs::perms::all);
        write_file(aux_ / "in.bin", data_);
        fs::permissions(aux_ / "in.bin", fs::perms::all);
        in_ = (aux_ / "in.bin").string();
        listing_ = listing_of(data_, in_);
    }
    void TearDown() override {
        for (const auto& m : loops_) {
            shell("chattr -R -i -a " + m.string() + " 2>/dev/null");
            umount2(m.c_str(), MNT_DETACH);
        }
        shell("chattr -R -i -a " + dir_.string() + " 2>/dev/null");
        Output::TearDown();
    }

    // A file system of the given type on a loop device, mounted on a new folder
    // of dir_ with the mount options given, or nothing when that cannot be done
    // here. make_options go to its mkfs.
    std::optional<fs::path> loop_file_system(const std::string& name, const std::string& type,
                                             int megabytes, const std::string& options = "",
                                             const std::string& make_options = "") {
        if (geteuid() != 0 || !have(("mkfs." + type).c_str())) return std::nullopt;
        const fs::path image = aux_ / (name + ".img"), at = dir_ / name;
        fs::create_directory(at);
        const std::string make = (type == "ext4"    ? "mkfs.ext4 -q -F "
                                  : type == "xfs"   ? "mkfs.xfs -q -f "
                                  : type == "btrfs" ? "mkfs.btrfs -q -f "
                                                    : "mkfs." + type + " ") +
                                 make_options + " ";
        if (shell("truncate -s " + std::to_string(megabytes) + "M " + image.string() + " && " +
                  make + image.string() + " >/dev/null 2>&1 && mount -o loop" +
                  (options.empty() ? "" : "," + options) + " " + image.string() + " " +
                  at.string() + " 2>/dev/null") != 0) {
            return std::nullopt;
        }
        loops_.push_back(at);
        fs::permissions(at, fs::perms::all);
        return at;
    }

    const std::string data_ = random_data(100'000, 21);
    std::string in_, listing_;
    std::vector<fs::path> loops_;
};

// The tests that set the kernel's protections for shared folders (see
// protection): machine-wide settings, which no other test may see changed.
class ProtectedSystems : public Systems {};

// Whatever the runner, the owner, group, permission bits, ACL, other extended
// attributes and file attributes of an existing output stay as they were,
// and the folder holds no other name afterwards: by rename where the new file
// can be given all of it, by copying into the file where it cannot.
TEST_F(Systems, OutputsKeepTheirIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    // A user's file with the given bits, converted by its owner or by root.
    const auto with_mode = [](mode_t mode, bool owner_runs) {
        return [mode, owner_runs](const fs::path& folder) {
            EXPECT_EQ(chown(folder.c_str(), nobody, nobody), 0);
            write_file(folder / "out.z80", "old");
            EXPECT_EQ(chown((folder / "out.z80").c_str(), nobody, nobody), 0);
            EXPECT_EQ(chmod((folder / "out.z80").c_str(), mode), 0);
            return owner_runs ? as_user(nobody, nobody) : std::function<void()>{};
        };
    };
    const struct {
        const char* what;
        // Makes the output at folder/out.z80 and returns whom to run as.
        std::function<std::function<void()>(const fs::path& folder)> make;
        bool no_proc = false;
    } cases[] = {
        {"root converts into a user's 0640 file in the user's folder",
         [](const fs::path& folder) {
             EXPECT_EQ(chown(folder.c_str(), nobody, nobody), 0);
             write_file(folder / "out.z80", "old");
             EXPECT_EQ(chown((folder / "out.z80").c_str(), nobody, nobody), 0);
             chmod((folder / "out.z80").c_str(), 0640);
             return std::function<void()>{};
         }},
        {"the owner converts a file with an ACL entry",
         [](const fs::path& folder) {
             EXPECT_EQ(chown(folder.c_str(), nobody, nobody), 0);
             write_file(folder / "out.z80", "old");
             EXPECT_EQ(chown((folder / "out.z80").c_str(), nobody, nobody), 0);
             shell("setfacl -m u:4001:rw,g::r,m::rw " + (folder / "out.z80").string());
             return as_user(nobody, nobody);
         }},
        {"root converts a file with an extended attribute and a file attribute",
         [](const fs::path& folder) {
             write_file(folder / "out.z80", "old");
             setxattr((folder / "out.z80").c_str(), "user.origin", "art", 3, 0);
             shell("chattr +d " + (folder / "out.z80").string() + " 2>/dev/null");
             return std::function<void()>{};
         }},
        {"a group member converts another member's file in a shared folder",
         [](const fs::path& folder) {
             EXPECT_EQ(chown(folder.c_str(), 0, team), 0);
             chmod(folder.c_str(), 02775);
             write_file(folder / "out.z80", "old");
             EXPECT_EQ(chown((folder / "out.z80").c_str(), member_a, team), 0);
             chmod((folder / "out.z80").c_str(), 0664);
             return as_user(member_b, member_b, {team});
         }},
        {"root converts into a file mounted over another",
         [](const fs::path& folder) {
             write_file(folder / "out.z80", "old");
             write_file(folder / "..-mounted", "old");
             chmod((folder / "out.z80").c_str(), 0600);
             mount((folder / "..-mounted").c_str(), (folder / "out.z80").c_str(), nullptr, MS_BIND,
                   nullptr);
             return std::function<void()>{};
         }},
        {"the owner converts a file with no ACL in a folder with a default ACL",
         [](const fs::path& folder) {
             EXPECT_EQ(chown(folder.c_str(), nobody, nobody), 0);
             write_file(folder / "out.z80", "old");
             EXPECT_EQ(chown((folder / "out.z80").c_str(), nobody, nobody), 0);
             EXPECT_EQ(shell("setfacl -d -m u:4001:rw,g::r,o::r " + folder.string()), 0);
             return as_user(nobody, nobody);
         }},
        {"root converts a user's 6755 file", with_mode(06755, false)},
        {"the owner converts a 6755 file", with_mode(06755, true)},
        {"root converts a user's 1644 file", with_mode(01644, false)},
        {"the owner converts a 1644 file", with_mode(01644, true)},
        {"the owner converts a 0640 file with no /proc (a named temporary file)",
         [](const fs::path& folder) {
             EXPECT_EQ(chown(folder.c_str(), nobody, nobody), 0);
             write_file(folder / "out.z80", "old");
             EXPECT_EQ(chown((folder / "out.z80").c_str(), nobody, nobody), 0);
             chmod((folder / "out.z80").c_str(), 0640);
             return as_user(nobody, nobody);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / "project";
        fs::create_directory(folder);
        const auto runner = c.make(folder);
        const fs::path out = folder / "out.z80";
        const identity before = identity_of(out);
        struct stat st_before {};
        stat(out.c_str(), &st_before);
        const auto names_before = names_in(folder);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (c.no_proc) continue;  // a sanitizer's runtime needs /proc
#endif
        hide_proc_ = c.no_proc;
        EXPECT_EQ(run({in_, out.string()}, runner), 0) << err();
        hide_proc_ = false;
        EXPECT_TRUE(read_file(out) == listing_) << read_file(out).size() << " bytes";
        EXPECT_EQ(identity_of(out), before);
        EXPECT_EQ(names_in(folder), names_before);
        umount2(out.c_str(), MNT_DETACH);
        fs::remove_all(folder);
    }
    // Checked here, not in the table: the mounted file's own source got the
    // listing, and the file with a second name stays one file.
    fs::create_directory(dir_ / "linked");
    write_file(dir_ / "linked" / "out.z80", "old");
    fs::create_hard_link(dir_ / "linked" / "out.z80", dir_ / "linked" / "other.z80");
    EXPECT_EQ(run({in_, "linked/out.z80"}), 0) << err();
    EXPECT_TRUE(read_file(dir_ / "linked" / "other.z80") == listing_);
    EXPECT_TRUE(fs::equivalent(dir_ / "linked" / "out.z80", dir_ / "linked" / "other.z80"));
}

// In a sticky folder that others may write, the program does what the shell's
// ">" may do as the kernel's protections are set, and nothing more: a link
// planted by another user is not followed, and another user's file is not
// written, where the kernel refuses them to ">". The shell is run first on the
// same setup, as the oracle.
TEST_F(ProtectedSystems, SharedStickyFoldersAsTheShellAllows) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users and set sysctls";
    const fs::path shared = dir_ / "shared", secret = dir_ / "private" / "secret";
    const struct {
        const char* what;
        const char* sysctl;
        int level;
        mode_t folder_mode;
        std::function<void()> plant;  // what the other user leaves in shared
        fs::path written;             // the file a run that is let through writes
    } cases[] = {
        {"a link to a file only root may write", "protected_symlinks", 1, 01777,
         [&] {
             EXPECT_EQ(symlink(secret.c_str(), (shared / "out.z80").c_str()), 0);
             EXPECT_EQ(lchown((shared / "out.z80").c_str(), nobody, nobody), 0);
         },
         secret},
        {"the same link, protection off", "protected_symlinks", 0, 01777,
         [&] {
             EXPECT_EQ(symlink(secret.c_str(), (shared / "out.z80").c_str()), 0);
             EXPECT_EQ(lchown((shared / "out.z80").c_str(), nobody, nobody), 0);
         },
         secret},
        {"another user's 0666 file", "protected_regular", 1, 01777,
         [&] {
             write_file(shared / "out.z80", "planted");
             EXPECT_EQ(chown((shared / "out.z80").c_str(), nobody, nobody), 0);
             chmod((shared / "out.z80").c_str(), 0666);
         },
         shared / "out.z80"},
        {"another user's file with a second name of the planter's", "protected_regular", 1, 01777,
         [&] {
             write_file(shared / "out.z80", "planted");
             EXPECT_EQ(chown((shared / "out.z80").c_str(), nobody, nobody), 0);
             chmod((shared / "out.z80").c_str(), 0666);
             EXPECT_EQ(link((shared / "out.z80").c_str(), (dir_ / "planters-own").c_str()), 0);
         },
         shared / "out.z80"},
        {"another user's file, protection off", "protected_regular", 0, 01777,
         [&] {
             write_file(shared / "out.z80", "planted");
             EXPECT_EQ(chown((shared / "out.z80").c_str(), nobody, nobody), 0);
             chmod((shared / "out.z80").c_str(), 0666);
         },
         shared / "out.z80"},
        {"another user's file in a folder only a group may write, level 2", "protected_regular", 2,
         01775,
         [&] {
             write_file(shared / "out.z80", "planted");
             EXPECT_EQ(chown((shared / "out.z80").c_str(), nobody, nobody), 0);
         },
         shared / "out.z80"},
        {"the same at level 1", "protected_regular", 1, 01775,
         [&] {
             write_file(shared / "out.z80", "planted");
             EXPECT_EQ(chown((shared / "out.z80").c_str(), nobody, nobody), 0);
         },
         shared / "out.z80"},
    };
    const auto setup = [&](mode_t folder_mode, const std::function<void()>& plant) {
        fs::remove_all(shared);
        fs::remove_all(secret.parent_path());
        fs::remove(dir_ / "planters-own");
        fs::create_directory(shared);
        EXPECT_EQ(chown(shared.c_str(), 0, team), 0);
        chmod(shared.c_str(), folder_mode);
        fs::create_directory(secret.parent_path());
        chmod(secret.parent_path().c_str(), 0700);
        write_file(secret, "root's");
        plant();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const protection kernel(c.sysctl, c.level);
        if (!kernel.ok()) GTEST_SKIP() << "cannot set fs." << c.sysctl << " here";
        setup(c.folder_mode, c.plant);
        const std::string before = read_file(c.written);
        const bool shell_writes =
            shell("umask 077; (: > " + (shared / "out.z80").string() + ") 2>/dev/null") == 0;
        setup(c.folder_mode, c.plant);
        const int status = run({in_, (shared / "out.z80").string()}, [] { umask(077); });
        if (shell_writes) {
            EXPECT_EQ(status, 0) << err();
            EXPECT_TRUE(read_file(c.written) == listing_);
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(err(), "z80db: cannot open output '" + (shared / "out.z80").string() +
                                 "': Permission denied\n");
            EXPECT_EQ(read_file(c.written), before);
        }
        EXPECT_EQ(read_file(secret), c.written == secret && shell_writes ? listing_ : "root's");
    }
}

// A runner that may give files away but not act as every file's owner (root
// without CAP_FOWNER) converts into another user's file in a sticky folder:
// the kernel refuses the rename, and the listing is copied in instead. The run
// succeeds, the file keeps its owner and bits, and the folder holds no other
// name afterwards, with /proc and without it (a named temporary file).
TEST_F(Systems, AStickyFolderThatRefusesTheRenameGetsTheListingCopiedIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users and drop a capability";
    const fs::path shared = dir_ / "shared", out = shared / "out.z80";
    const auto setup = [&](mode_t mode) {
        fs::remove_all(shared);
        fs::create_directory(shared);
        EXPECT_EQ(chown(shared.c_str(), nobody, nobody), 0);
        EXPECT_EQ(chmod(shared.c_str(), 01777), 0);
        write_file(out, "old");
        EXPECT_EQ(chown(out.c_str(), nobody, nobody), 0);
        EXPECT_EQ(chmod(out.c_str(), mode), 0);
    };
    // The kernel's refusal, seen first: root's file cannot replace nobody's.
    setup(0600);
    write_file(shared / "probe", "");
    const pid_t probe = fork();
    if (probe == 0) {
        without_fowner();
        _exit(rename((shared / "probe").c_str(), out.c_str()) == 0 ? 1 : errno == EPERM ? 0 : 2);
    }
    if (finish(probe) != 0) GTEST_SKIP() << "the kernel lets the rename through here";

    const struct {
        const char* what;
        mode_t mode;
        bool no_proc;
    } cases[] = {
        {"a 0600 file", 0600, false},
        {"a 0600 file, no /proc", 0600, true},
        {"a 0666 file", 0666, false},
        {"a 0666 file, no /proc", 0666, true},
    };
    std::string not_run;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (c.no_proc) {
            not_run += std::string(c.what) + " (a sanitizer's runtime needs /proc); ";
            continue;
        }
#endif
        setup(c.mode);
        const identity before = identity_of(out);
        hide_proc_ = c.no_proc;
        EXPECT_EQ(run({in_, out.string()}, without_fowner), 0) << err();
        hide_proc_ = false;
        EXPECT_EQ(err(), "");
        EXPECT_TRUE(read_file(out) == listing_) << read_file(out).size() << " bytes";
        EXPECT_EQ(identity_of(out), before);
        EXPECT_EQ(names_in(shared), std::vector<std::string>{"out.z80"});
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// With fs.protected_symlinks=1, a symbolic link in a sticky folder that others
// may write is followed, for any user, when it belongs to the folder's owner
// or to the user, and not when it belongs to someone else: as the kernel
// follows it for the shell's ">", which is run first as the oracle. The rule
// covers only folders that are both sticky and writable by all: in a sticky
// folder only a group may write, or one all may write that is not sticky,
// anyone's link is followed. Without /proc the program cannot read the
// setting, and must not follow more.
TEST_F(ProtectedSystems, LinksInStickyFoldersAreFollowedAsTheKernelFollowsThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users and set sysctls";
    const protection kernel("protected_symlinks", 1);
    if (!kernel.ok()) GTEST_SKIP() << "cannot set fs.protected_symlinks here";
    const fs::path shared = dir_ / "shared", mine = dir_ / "mine", target = mine / "target.z80";
    const fs::path link = shared / "out.z80";
    const auto runner = as_user(member_a, member_a, {team});
    const struct {
        const char* what;
        mode_t folder_mode;  // the folder is root's, of the group team
        uid_t link_owner;
        bool followed;
    } cases[] = {
        {"the folder owner's link", 01777, 0, true},
        {"the runner's own link", 01777, member_a, true},
        {"another user's link", 01777, nobody, false},
        {"another member's link in a sticky folder only the group may write (1775)", 01775,
         member_b, true},
        {"another user's link in a folder all may write, not sticky (0777)", 0777, nobody, true},
    };
    const auto setup = [&](mode_t folder_mode, uid_t link_owner) {
        fs::remove_all(shared);
        fs::remove_all(mine);
        fs::create_directory(shared);
        EXPECT_EQ(chown(shared.c_str(), 0, team), 0);
        EXPECT_EQ(chmod(shared.c_str(), folder_mode), 0);
        fs::create_directory(mine);
        EXPECT_EQ(chown(mine.c_str(), member_a, member_a), 0);
        write_file(target, "mine");
        EXPECT_EQ(chown(target.c_str(), member_a, member_a), 0);
        EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(lchown(link.c_str(), link_owner, link_owner), 0);
    };
    std::string not_run;
    for (const auto& c : cases) {
        setup(c.folder_mode, c.link_owner);
        const bool shell_follows = shell_as(runner, "(: > " + link.string() + ") 2>/dev/null") == 0;
        EXPECT_EQ(shell_follows, c.followed) << c.what << ": the kernel's rule is not as expected";
        for (const bool no_proc : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (no_proc ? ", no /proc" : ""));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            if (no_proc) {
                not_run += std::string(c.what) + ", no /proc (a sanitizer's runtime needs /proc); ";
                continue;
            }
#endif
            setup(c.folder_mode, c.link_owner);
            hide_proc_ = no_proc;
            const int status = run({in_, link.string()}, runner);
            hide_proc_ = false;
            if (shell_follows) {
                EXPECT_EQ(status, 0) << err();
                EXPECT_TRUE(read_file(target) == listing_);
            } else {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(err(),
                          "z80db: cannot open output '" + link.string() + "': Permission denied\n");
                EXPECT_TRUE(read_file(target) == "mine") << read_file(target).size() << " bytes";
            }
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(names_in(shared), std::vector<std::string>{"out.z80"});
            EXPECT_EQ(names_in(mine), std::vector<std::string>{"target.z80"});
        }
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// An output reached through a chain of symbolic links is written as the
// shell's ">" writes it, up to the 40 links the kernel follows in one path,
// counted over the links to folders on the way and those to the file; one
// link more fails as ">" fails, for the same reason. The shell is run first on
// the same setup, as the oracle. The chains mix relative and absolute targets.
TEST_F(Systems, ChainsOfLinksAsTheShellFollowsThem) {
    const fs::path folders = dir_ / "folders", real = dir_ / "real";
    const struct {
        int folder_links;  // links to the output's folder, one to the next
        int file_links;    // then links in that folder, one to the next, to out.z80
    } cases[] = {{0, 1}, {0, 10}, {0, 39}, {0, 40}, {0, 41}, {20, 20}, {20, 21}, {39, 1}, {40, 1}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.folder_links) + " links to the folder, " +
                                 std::to_string(c.file_links) + " to the file";
        const auto setup = [&](bool exists) {
            fs::remove_all(folders);
            fs::remove_all(real);
            fs::create_directory(folders);
            fs::create_directory(real);
            // Link i of each chain is called d<i> or l<i>.
            const auto called = [](char letter, int i) {
                return fs::path(letter + std::to_string(i));
            };
            for (int i = 0; i < c.folder_links; ++i) {
                const fs::path next = i + 1 == c.folder_links ? real : called('d', i + 1);
                fs::create_directory_symlink(next, folders / called('d', i));
            }
            for (int i = 0; i < c.file_links; ++i) {
                const fs::path next = i + 1 == c.file_links ? "out.z80" : called('l', i + 1);
                fs::create_symlink(i % 2 == 0 ? next : real / next, real / called('l', i));
            }
            if (exists) write_file(real / "out.z80", "old");
        };
        const std::string output = (c.folder_links > 0 ? "folders/d0/l0" : "real/l0");
        for (const bool exists : {true, false}) {
            SCOPED_TRACE(what + (exists ? "" : ", a new output"));
            setup(exists);
            const bool shell_writes =
                shell("cd " + dir_.string() + " && (: > " + output + ") 2>/dev/null") == 0;
            setup(exists);
            const int status = run({in_, output});
            EXPECT_EQ(shell_writes, c.folder_links + c.file_links <= 40)
                << "the kernel's limit is not as expected";
            if (shell_writes) {
                EXPECT_EQ(status, 0) << err();
                EXPECT_TRUE(read_file(real / "out.z80") == listing_);
            } else {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(err(), "z80db: cannot open output '" + output +
                                     "': " + std::strerror(ELOOP) + "\n");
                EXPECT_EQ(fs::exists(real / "out.z80"), exists);
                EXPECT_EQ(read_file(real / "out.z80"), exists ? "old" : "");
            }
            // The links stay as they were; nothing else is left.
            EXPECT_EQ(names_in(real).size(), c.file_links + (exists || shell_writes ? 1U : 0U));
            EXPECT_EQ(names_in(folders).size(), static_cast<std::size_t>(c.folder_links));
            EXPECT_TRUE(fs::is_symlink(real / "l0"));
        }
    }
}

// A new output gets what the shell's ">" gives a new file in the same folder
// under the same umask: its bits, an ACL made from the folder's default one,
// the group of a setgid folder. The shell's file is made there first, as the
// oracle; the program makes its file with /proc and without (named).
TEST_F(Systems, NewOutputsGetWhatTheShellGivesANewFile) {
    if (!have("setfacl")) GTEST_SKIP() << "setfacl is not installed";
    const fs::path folder = dir_ / "new";
    const struct {
        const char* what;
        const char* default_acl;  // for setfacl -d -m, or nothing
        bool setgid_folder;
        mode_t mask;
    } cases[] = {
        {"no default ACL, umask 022", nullptr, false, 022},
        {"no default ACL, umask 077", nullptr, false, 077},
        {"a default ACL with a named user, umask 022", "u:4001:rw,g::r,o::r", false, 022},
        {"a default ACL with a named user, umask 077", "u:4001:rw,g::r,o::r", false, 077},
        {"a default ACL of the owner, group and others alone, umask 077", "u::rw,g::-,o::r", false,
         077},
        // The new file's entries lose the execute that 0666 does not grant:
        // the mask's where there is one (mask::rw-), else the group's.
        {"a default ACL that grants execute, with a named user, umask 022",
         "u::rwx,u:4001:rwx,g::rx,m::rwx,o::rx", false, 022},
        {"a default ACL that grants execute to the owner, group and others alone, umask 077",
         "u::rwx,g::rwx,o::rwx", false, 077},
        {"a setgid folder of a group, umask 002", nullptr, true, 002},
    };
    std::string not_run;
    for (const auto& c : cases) {
        for (const bool no_proc : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (no_proc ? ", no /proc" : ""));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            if (no_proc) {
                not_run += std::string(c.what) + ", no /proc (a sanitizer's runtime needs /proc); ";
                continue;
            }
#endif
            if ((c.setgid_folder || no_proc) && geteuid() != 0) {
                not_run += std::string(c.what) + (no_proc ? ", no /proc" : "") + " (needs root); ";
                continue;
            }
            fs::remove_all(folder);
            fs::create_directory(folder);
            if (c.setgid_folder) {
                ASSERT_EQ(chown(folder.c_str(), 0, team), 0);
                ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
            }
            if (c.default_acl != nullptr && shell("setfacl -d -m " + std::string(c.default_acl) +
                                                  " " + folder.string() + " 2>/dev/null") != 0) {
                GTEST_SKIP() << "no ACLs on the file system of " << folder;
            }
            std::ostringstream mask;
            mask << std::oct << c.mask;
            ASSERT_EQ(shell("umask " + mask.str() + " && : > " + (folder / "shells.z80").string()),
                      0);
            hide_proc_ = no_proc;
            EXPECT_EQ(run({in_, (folder / "out.z80").string()}, [&] { umask(c.mask); }), 0)
                << err();
            hide_proc_ = false;
            EXPECT_TRUE(read_file(folder / "out.z80") == listing_);
            if (portable_build && c.default_acl != nullptr) {
                // The portable build cannot read the folder's default ACL: the
                // bits are those of a folder without one, applied after the
                // system gave the default ACL to the file made 0600.
                const identity got = identity_of(folder / "out.z80");
                const identity shells = identity_of(folder / "shells.z80");
                EXPECT_EQ(got.mode, 0666 & ~c.mask) << std::oct << got.mode;
                EXPECT_EQ(got.uid, shells.uid);
                EXPECT_EQ(got.gid, shells.gid);
            } else {
                EXPECT_EQ(identity_of(folder / "out.z80"), identity_of(folder / "shells.z80"));
            }
            EXPECT_EQ(names_in(folder), (std::vector<std::string>{"out.z80", "shells.z80"}));
        }
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// An output copied into in place has its listing made in a temporary folder
// when that is on another file system: TMPDIR's, also where /tmp is missing
// altogether, and /tmp when TMPDIR names no folder. The run succeeds and says
// nothing, the output is whole under both its names, and nothing is left in
// either folder. Where the listing's file is made is seen while the program
// waits for the rest of its input.
TEST_F(Systems, CopiesInUseTheTemporaryFolderThatIsThere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for file systems and a mount namespace";
    const auto out = small_file_system("out", "16m");
    const auto temp = small_file_system("temp", "16m");
    if (!out || !temp) GTEST_SKIP() << "no tmpfs can be mounted here";
    const fs::path feed = dir_ / "feed";
    ASSERT_EQ(mkfifo(feed.c_str(), 0600), 0);
    const std::string data = random_data(1'000'000, 22);
    const std::string listing = listing_of(data, "feed");
    struct stat st {};
    const dev_t temp_device = stat(temp->c_str(), &st) == 0 ? st.st_dev : 0;
    const dev_t tmp_device = stat("/tmp", &st) == 0 ? st.st_dev : 0;
    const struct {
        const char* what;
        const char* tmpdir;
        bool without_tmp;  // in a root of its own, where /tmp is missing
        dev_t made_on;
    } cases[] = {
        {"TMPDIR, /tmp missing", "/z80db-test/temp", true, temp_device},
        {"TMPDIR names no folder", "/nonexistent", false, tmp_device},
    };
    std::string not_run;  // no /tmp to find here
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.made_on == 0) {
            not_run += std::string(c.what) + "; ";
            continue;
        }
        write_file(*out / "out.z80", "old");
        fs::remove(*out / "other.z80");
        fs::create_hard_link(*out / "out.z80", *out / "other.z80");
        const auto tmpdir = [&] { setenv("TMPDIR", c.tmpdir, 1); };
        const int fd = open(feed.c_str(), O_RDWR | O_CLOEXEC);
        const pid_t pid = c.without_tmp
                              ? start_in_root(aux_ / "root", "/z80db-test", {{dir_, "z80db-test"}},
                                              {"feed", "out/out.z80"}, tmpdir)
                              : start({"feed", "out/out.z80"}, tmpdir);
        ASSERT_GT(pid, 0);
        write_all(fd, data);
        EXPECT_TRUE(wait_for_file_on(pid, c.made_on, part_of_listing));
        close(fd);
        EXPECT_EQ(finish(pid), 0) << err();
        EXPECT_EQ(err(), "");
        EXPECT_TRUE(read_file(*out / "out.z80") == listing);
        EXPECT_TRUE(read_file(*out / "other.z80") == listing);
        EXPECT_EQ(names_in(*out), (std::vector<std::string>{"other.z80", "out.z80"}));
        EXPECT_TRUE(names_in(*temp).empty());
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here (no /tmp): " << not_run;
}

// Folders and file systems that refuse one step or another: the output is
// written wherever the shell's ">" can write it, and nothing is left behind.
TEST_F(Systems, OddFoldersAndFileSystems) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and file attributes";
    std::string not_run;
    const auto ext4 = loop_file_system("ext4", "ext4", 16);
    const auto vfat = loop_file_system("vfat", "vfat", 16);
    // A tmpfs with three inodes: its root folder and two files.
    const auto few_inodes = small_file_system("inodes", "1m,nr_inodes=3");
    const fs::path temp = aux_ / "temp";
    fs::create_directory(temp);

    struct odd {
        std::string what;
        std::optional<fs::path> where;  // nothing: cannot be set up here
        std::function<void(const fs::path& folder)> make;
        bool exists;  // an output is there before the run
        int status;
        const char* reason;    // for status 1
        bool no_proc = false;  // the program has no /proc: no file without a name is linked in
        // A folder flag that only Linux's own calls read. The portable build
        // cannot see it: it makes its listing's file with a name in the folder,
        // which the folder then keeps (macOS and the BSDs read their own flags).
        bool linux_flag = false;
    };
    const auto plain = [](const fs::path&) {};
    std::vector<odd> cases{
        {"an append-only folder (chattr +a)", ext4,
         [](const fs::path& f) { shell("chattr +a " + f.string()); }, true, 0, "", false, true},
        {"an append-only folder, a new output", ext4,
         [](const fs::path& f) { shell("chattr +a " + f.string()); }, false, 0, "", false, true},
        {"an append-only folder, a new output, no /proc", ext4,
         [](const fs::path& f) { shell("chattr +a " + f.string()); }, false, 0, "", true, true},
        {"an immutable folder (chattr +i)", ext4,
         [](const fs::path& f) { shell("chattr +i " + f.string()); }, true, 0, ""},
        {"an immutable folder, a new output", ext4,
         [](const fs::path& f) { shell("chattr +i " + f.string()); }, false, 1,
         "Operation not permitted"},
        {"a file system that keeps no permission bits (vfat)", vfat, plain, true, 0, ""},
        {"a file system that keeps no permission bits, a new output", vfat, plain, false, 0, ""},
        {"no free inode", few_inodes, plain, true, 0, ""},
        {"no free inode, a new output", few_inodes, plain, false, 1, "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.where) {
            not_run += c.what + "; ";
            continue;
        }
        if (portable_build && c.linux_flag) {
            not_run += c.what + " (a folder flag the portable build cannot read); ";
            continue;
        }
        const fs::path folder = *c.where / "work";
        shell("chattr -i -a " + folder.string() + " 2>/dev/null");
        fs::remove_all(folder);
        fs::create_directory(folder);
        if (c.exists) write_file(folder / "out.z80", "old");
        // The last free inode goes to a file of its own.
        if (c.where == few_inodes) write_file(*c.where / "filler", "");
        c.make(folder);
        const auto names_before = names_in(folder);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (c.no_proc) {
            not_run += c.what + " (a sanitizer's runtime needs /proc); ";
            continue;
        }
#endif
        hide_proc_ = c.no_proc;
        const int status =
            run({in_, (folder / "out.z80").string()}, [&] { setenv("TMPDIR", temp.c_str(), 1); });
        hide_proc_ = false;
        EXPECT_EQ(status, c.status) << err();
        if (c.status == 0) {
            EXPECT_TRUE(read_file(folder / "out.z80") == listing_);
            auto names = names_before;
            if (!c.exists) names = {"out.z80"};
            EXPECT_EQ(names_in(folder), names);
        } else {
            EXPECT_EQ(err(), "z80db: cannot open output '" + (folder / "out.z80").string() +
                                 "': " + c.reason + "\n");
            EXPECT_EQ(names_in(folder), names_before);
        }
        EXPECT_TRUE(names_in(temp).empty());
        shell("chattr -i -a " + folder.string() + " 2>/dev/null");
        fs::remove(*c.where / "filler");
    }

    // Paths as long as the system takes (4095 bytes), and a long name whose
    // every character takes two bytes.
    for (const std::size_t length : {4078, 4095}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        fs::remove_all(dir_ / std::string(200, 'd'));
        fs::path folder = dir_;
        while (folder.string().size() + 1 + 200 + 1 + 10 < length) {
            folder /= std::string(200, 'd');
        }
        fs::create_directories(folder);
        const std::size_t rest = length - folder.string().size() - 1;
        const fs::path out = folder / std::string(rest, 'n');
        ASSERT_EQ(out.string().size(), length);
        for (const bool exists : {false, true}) {
            if (exists) write_file(out, "old");
            EXPECT_EQ(run({in_, out.string()}), 0) << err();
            EXPECT_TRUE(read_file(out) == listing_);
            EXPECT_EQ(names_in(folder).size(), 1U);
        }
    }
    for (const auto& where : {std::optional<fs::path>(dir_), vfat}) {
        if (!where) continue;
        std::string name;
        for (int i = 0; i < 120; ++i) name += "\xc3\xa9";  // é
        name += ".z80";
        EXPECT_EQ(run({in_, (*where / name).string()}), 0) << err();
        EXPECT_TRUE(read_file(*where / name) == listing_);
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// A power cut right after a run leaves the whole listing, for a new output,
// one replaced, and one copied into in place: the listing is flushed before it
// takes the name, and the copy before the run ends. xfs's shutdown drops
// everything not yet on the disk, as a power cut would. Without reflinks a copy
// is a real copy; and an old output that was empty is not cut short, so xfs's
// own flush of a file cut short when it is closed does not happen for it.
//
// What the disk held at the cut is read from a copy of the image, mounted
// afresh: a mount namespace made meanwhile by any other process (a test that
// hides /proc from the program, say) holds the file system, shut down, after
// it is unmounted here, and mounting the same image again would get that same
// shut-down file system back, on which every read fails.
TEST_F(Systems, APowerCutAfterARunKeepsTheListing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    if (!have("xfs_io")) GTEST_SKIP() << "xfs_io is not installed";
    const auto xfs = loop_file_system("xfs", "xfs", 320, "", "-m reflink=0");
    if (!xfs) GTEST_SKIP() << "no xfs file system can be mounted here";
    const std::string image = (aux_ / "xfs.img").string(), cut = (aux_ / "cut.img").string();
    write_file(*xfs / "old.z80", "old listing\n");
    write_file(*xfs / "linked.z80", "");
    fs::create_hard_link(*xfs / "linked.z80", *xfs / "other.z80");
    sync();
    EXPECT_EQ(run({in_, (*xfs / "old.z80").string()}), 0) << err();
    EXPECT_EQ(run({in_, (*xfs / "new.z80").string()}), 0) << err();
    EXPECT_EQ(run({in_, (*xfs / "linked.z80").string()}), 0) << err();
    ASSERT_EQ(shell("xfs_io -x -c 'shutdown -f' " + xfs->string()), 0);
    ASSERT_EQ(umount2(xfs->c_str(), 0), 0);
    ASSERT_EQ(shell("cp --sparse=always " + image + " " + cut), 0);
    // nouuid: the shut-down file system may still be held, under the same UUID.
    ASSERT_EQ(shell("mount -o loop,nouuid " + cut + " " + xfs->string()), 0);
    for (const char* name : {"old.z80", "new.z80", "linked.z80", "other.z80"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(read_file(*xfs / name) == listing_) << read_file(*xfs / name).size();
    }
    EXPECT_TRUE(fs::equivalent(*xfs / "linked.z80", *xfs / "other.z80"));
}

// Out of descriptors, the message says so, whichever file it stopped at, and
// no temporary file is left. A file the system refuses to write gives the
// system's own reason, as the shell's ">" shows it.
TEST_F(Systems, LimitsAndMessages) {
    const auto few_descriptors = [](rlim_t n) {
        return [n] {
            close(0);
            const rlimit limit{n, n};
            setrlimit(RLIMIT_NOFILE, &limit);
        };
    };
    const struct {
        const char* what;
        std::function<void()> prepare;
        const char* output;
        const char* message;
    } cases[] = {
        {"five descriptors, standard input closed", few_descriptors(5), "out.z80",
         "z80db: cannot open output 'out.z80': Too many open files\n"},
        {"three descriptors", few_descriptors(3), "out.z80",
         "z80db: cannot open input 'in.bin': Too many open files\n"},
    };
    write_file(dir_ / "in.bin", data_);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime needs descriptors of its own before main.
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (sanitized) break;
        for (const bool exists : {false, true}) {
            fs::remove(dir_ / "out.z80");
            if (exists) write_file(dir_ / "out.z80", "old");
            EXPECT_EQ(run({"in.bin", c.output}, c.prepare), 1);
            EXPECT_EQ(err(), c.message);
            EXPECT_EQ(names_in(dir_).size(), exists ? 2U : 1U);
        }
    }
    if (geteuid() == 0) {
        EXPECT_EQ(run({"in.bin", "/proc/sys/vm/drop_caches"}), 1);
        EXPECT_EQ(err(),
                  "z80db: cannot write output '/proc/sys/vm/drop_caches': Invalid argument\n");
    }
    if (sanitized) GTEST_SKIP() << "not run here: the descriptor limits (a sanitizer's runtime)";
    if (geteuid() != 0) GTEST_SKIP() << "not run here: a file of /proc/sys (needs root)";
}

// Names only the kernel can resolve: another process's open files through
// /proc, whatever their text says (a file of another mount namespace, a
// deleted file, a pipe), are written as the shell's ">" writes them; a link in
// the middle of a path in a sticky folder is followed as the kernel follows
// it; another user's device there is refused as the kernel refuses ">".
TEST_F(ProtectedSystems, NamesTheKernelResolves) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces and other users";
    // A process that holds its standard input and output open, in a mount
    // namespace of its own where a tmpfs hides the host's folder.
    const fs::path hidden = dir_ / "hidden";
    fs::create_directory(hidden);
    write_file(hidden / "log.txt", "host's own\n");
    write_file(dir_ / "gone.txt", "old\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", hidden.c_str(), "tmpfs", 0, "size=4m") != 0) {
            _exit(1);
        }
        write_file(hidden / "log.txt", "");
        const int log = open((hidden / "log.txt").c_str(), O_WRONLY | O_APPEND);
        const int gone = open((dir_ / "gone.txt").c_str(), O_RDWR);
        dup2(log, 1);
        dup2(gone, 0);
        unlink((dir_ / "gone.txt").c_str());  // seen from the host's namespace too
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool holding = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    const std::string proc = "/proc/" + std::to_string(holder) + "/fd/";
    if (holding) {
        EXPECT_EQ(run({in_, proc + "1"}), 0) << err();
        EXPECT_TRUE(read_file(proc + "1") == listing_) << "the process's own log";
        EXPECT_EQ(read_file(hidden / "log.txt"), "host's own\n");
        EXPECT_EQ(run({in_, proc + "0"}), 0) << err();
        EXPECT_TRUE(read_file(proc + "0") == listing_) << "the deleted file";
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"hidden"}));
    }
    kill(holder, SIGKILL);
    finish(holder);
    ASSERT_TRUE(holding) << "the process holding the files did not start";

    // Another process's pipe: written through, as by ">"; the process reads
    // the listing from it.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        close(feed[1]);
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(feed[0], buf, sizeof buf)) > 0;) got.append(buf, n);
        write_file(aux_ / "piped", got);
        _exit(0);
    }
    close(feed[0]);
    EXPECT_EQ(run({in_, "/proc/" + std::to_string(reader) + "/fd/" + std::to_string(feed[0])}), 0)
        << err();
    close(feed[1]);
    finish(reader);
    EXPECT_TRUE(read_file(aux_ / "piped") == listing_) << read_file(aux_ / "piped").size();

    // Sticky shared folders, with the kernel's protections on: another user's
    // link to a folder, as a middle part of the path, is followed as by ">";
    // another user's device node is refused whatever protected_fifos says.
    const protection links("protected_symlinks", 1);
    const protection fifos("protected_fifos", 0);
    if (!links.ok() || !fifos.ok()) GTEST_SKIP() << "the kernel's protections cannot be set";
    const fs::path shared = dir_ / "shared", real = dir_ / "real";
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    fs::create_directory(real);
    fs::permissions(real, fs::perms::all);
    ASSERT_EQ(symlink(real.c_str(), (shared / "to").c_str()), 0);
    ASSERT_EQ(lchown((shared / "to").c_str(), nobody, nobody), 0);
    ASSERT_EQ(mknod((shared / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chown((shared / "device").c_str(), nobody, nobody), 0);
    const auto alice = as_user(member_a, member_a);
    const struct {
        const char* output;
        int shell_status;  // the shell's ">" as the oracle: 0 where it writes
        int status;
        const char* message;
    } cases[] = {
        {"shared/to/by_link.z80", 0, 0, ""},
        {"shared/device", 2, 1, "z80db: cannot open output 'shared/device': Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const int shell_status = finish(start({}, [&] {
            alice();
            execl("/bin/sh", "sh", "-c", (std::string(": > ") + c.output).c_str(), nullptr);
            _exit(127);
        }));
        EXPECT_EQ(shell_status, c.shell_status);
        EXPECT_EQ(run({in_, c.output}, alice), c.status);
        EXPECT_EQ(err(), c.message);
    }
    EXPECT_TRUE(read_file(real / "by_link.z80") == listing_);
}

// The file the listing is made in is its owner's alone until it is whole,
// named or not, in the output's folder or the temporary one (where an output
// that is copied into has it made), whatever the umask: another user
// never reads a listing of a private input while it is being made. Only then
// does it get the output's bits, or those of a new file.
TEST_F(Systems, TheListingsFileStartsPrivate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path home = dir_ / "home", temp = dir_ / "temp";
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), member_a, member_a), 0);
    fs::permissions(home, static_cast<fs::perms>(0755));
    fs::create_directory(temp);
    fs::permissions(temp, static_cast<fs::perms>(01777));
    const auto alice = as_user(member_a, member_a);
    const struct {
        bool no_proc;  // no /proc: a named temporary file
        bool exists;
        mode_t after;  // the output's bits after the run
    } cases[] = {
        {false, false, 0644}, {false, true, 0640}, {true, false, 0644}, {true, true, 0640}};
    bool not_run = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.no_proc ? "no /proc, " : "") + (c.exists ? "existing" : "new"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (c.no_proc) {
            not_run = true;
            continue;
        }
#endif
        fs::remove(home / "out.z80");
        if (c.exists) {
            write_file(home / "out.z80", "old");
            ASSERT_EQ(chown((home / "out.z80").c_str(), member_a, member_a), 0);
            ASSERT_EQ(chmod((home / "out.z80").c_str(), 0640), 0);
        }
        const fs::path feed = aux_ / "feed";
        fs::remove(feed);
        ASSERT_EQ(mkfifo(feed.c_str(), 0666), 0);
        const int fd = open(feed.c_str(), O_RDWR | O_CLOEXEC);
        hide_proc_ = c.no_proc;
        const pid_t pid = start({feed.string(), "home/out.z80"}, [&] {
            umask(022);
            setenv("TMPDIR", temp.c_str(), 1);
            alice();
        });
        hide_proc_ = false;
        const std::string data = random_data(1'000'000, 5);
        write_all(fd, data.substr(0, 500'000));
        // The listing's file, in either folder.
        ASSERT_TRUE(wait_for_output(pid, dir_, part_of_listing));
        // Every file of the two folders that the program has open but the
        // output, and every name it made there.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            struct stat st {};
            if (target.starts_with(fs::canonical(dir_).string() + "/") &&
                target != fs::canonical(home).string() + "/out.z80" &&
                stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
                EXPECT_EQ(st.st_mode & 07777, 0600U) << target;
            }
        }
        for (const auto& folder : {home, temp}) {
            for (const auto& name : names_in(folder)) {
                struct stat st {};
                if (name.starts_with(".z80db-") && stat((folder / name).c_str(), &st) == 0) {
                    EXPECT_EQ(st.st_mode & 07777, 0600U) << name;
                }
            }
        }
        write_all(fd, data.substr(500'000));
        close(fd);
        EXPECT_EQ(finish(pid), 0) << err();
        struct stat st {};
        ASSERT_EQ(stat((home / "out.z80").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(st.st_uid, member_a);
        EXPECT_EQ(names_in(home), (std::vector<std::string>{"out.z80"}));
        EXPECT_TRUE(names_in(temp).empty());
    }
    if (not_run)
        GTEST_SKIP() << "not run here: the cases without /proc (a sanitizer's runtime needs it)";
}

// A replaced output keeps its own ACL, or having none, gains none: the file
// that takes its place is made in the same folder, where it inherits the
// folder's default ACL, and must not keep it. The run replaces the file (its
// inode changes), so that it is the rename that is seen, not a copy in place.
TEST_F(Systems, AReplacedOutputGetsNoACLFromItsFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, whose runs replace an output here";
    if (!have("setfacl")) GTEST_SKIP() << "setfacl is not installed";
    const fs::path folder = dir_ / "shared", out = folder / "out.z80";
    const struct {
        const char* what;
        const char* default_acl;  // the folder's, for setfacl -d -m
        const char* acl;          // the output's own, for setfacl -m, or nothing
        mode_t mode;
    } cases[] = {
        {"no ACL, a default ACL with a named user", "u:4001:rw,g::r,o::r", nullptr, 0644},
        {"no ACL, a default ACL that grants a group everything", "g:4242:rwx", nullptr, 0600},
        {"an ACL of its own, another default ACL", "u:4001:rw", "u:4002:r", 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directory(folder);
        // The output is made first, so that it is not given the default ACL.
        write_file(out, "old");
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        if (shell("setfacl -d -m " + std::string(c.default_acl) + " " + folder.string() +
                  " 2>/dev/null") != 0) {
            GTEST_SKIP() << "no ACLs on the file system of " << folder;
        }
        if (c.acl != nullptr) {
            ASSERT_EQ(shell("setfacl -m " + std::string(c.acl) + " " + out.string()), 0);
        }
        const identity before = identity_of(out);
        ASSERT_EQ(before.attributes.count("system.posix_acl_access"), c.acl != nullptr ? 1U : 0U);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        const ino_t inode = st.st_ino;
        EXPECT_EQ(run({in_, out.string()}), 0) << err();
        EXPECT_TRUE(read_file(out) == listing_);
        EXPECT_EQ(identity_of(out), before);
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        // The portable build copies into every existing output: the same file,
        // which keeps its own ACL all the more.
        if (portable_build) {
            EXPECT_EQ(st.st_ino, inode) << "replaced, not copied in";
        } else {
            EXPECT_NE(st.st_ino, inode) << "copied in, not replaced";
        }
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"out.z80"});
    }
}

// What a runner cannot see of the output: attributes of the trusted namespace,
// which the kernel lists to root alone, and an xfs project. Root's run keeps
// them. An ordinary user's run cannot see them, and its rename drops them (the
// one limit that keeps every user's output whole or as it was), except where
// the file system says that the file holds attributes the user does not see
// (xfs): that file is copied into, and keeps them.
TEST_F(Systems, IdentityTheRunnerCannotSee) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set trusted attributes and projects";
    const auto trusted_of = [](const fs::path& p) {
        char value[8] = {};
        const ssize_t n = getxattr(p.c_str(), "trusted.keep", value, sizeof value);
        return n < 0 ? std::string("none") : std::string(value, static_cast<std::size_t>(n));
    };
    const auto inode_of = [](const fs::path& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto owned_output = [&](const fs::path& folder) {
        fs::create_directory(folder);
        EXPECT_EQ(chown(folder.c_str(), member_a, member_a), 0);
        write_file(folder / "out.z80", "old");
        EXPECT_EQ(chown((folder / "out.z80").c_str(), member_a, member_a), 0);
        return setxattr((folder / "out.z80").c_str(), "trusted.keep", "1", 1, 0) == 0;
    };
    const fs::path home = dir_ / "home";
    if (!owned_output(home)) GTEST_SKIP() << "this file system takes no trusted attributes";
    EXPECT_EQ(run({in_, "home/out.z80"}), 0) << err();
    EXPECT_TRUE(read_file(home / "out.z80") == listing_);
    EXPECT_EQ(trusted_of(home / "out.z80"), "1") << "root's run";
    EXPECT_EQ(names_in(home), (std::vector<std::string>{"out.z80"}));

    write_file(home / "out.z80", "old");
    const ino_t before = inode_of(home / "out.z80");
    EXPECT_EQ(run({in_, "home/out.z80"}, as_user(member_a, member_a)), 0) << err();
    EXPECT_TRUE(read_file(home / "out.z80") == listing_);
    // The portable build copies into every existing output, and so keeps what
    // the user cannot see even here.
    if (portable_build) {
        EXPECT_EQ(inode_of(home / "out.z80"), before) << "the user's own output, copied into";
        EXPECT_EQ(trusted_of(home / "out.z80"), "1") << "the ordinary user's run";
    } else {
        EXPECT_NE(inode_of(home / "out.z80"), before) << "the user's own output, replaced";
        EXPECT_EQ(trusted_of(home / "out.z80"), "none") << "the ordinary user's run";
    }
    EXPECT_EQ(names_in(home), (std::vector<std::string>{"out.z80"}));

    const auto xfs = loop_file_system("xfs", "xfs", 320);
    if (!xfs) GTEST_SKIP() << "no xfs file system can be mounted here";
    const fs::path xfs_home = *xfs / "home";
    ASSERT_TRUE(owned_output(xfs_home));
    const ino_t xfs_before = inode_of(xfs_home / "out.z80");
    EXPECT_EQ(run({in_, (xfs_home / "out.z80").string()}, as_user(member_a, member_a)), 0) << err();
    EXPECT_TRUE(read_file(xfs_home / "out.z80") == listing_);
    EXPECT_EQ(inode_of(xfs_home / "out.z80"), xfs_before) << "copied into on xfs";
    EXPECT_EQ(trusted_of(xfs_home / "out.z80"), "1") << "the ordinary user's run on xfs";
    EXPECT_EQ(names_in(xfs_home), (std::vector<std::string>{"out.z80"}));

    write_file(*xfs / "out.z80", "old");
    const auto project_of = [](const fs::path& p, std::optional<unsigned> set = {}) {
        const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        fsxattr attr{};
        ioctl(fd, FS_IOC_FSGETXATTR, &attr);
        if (set) {
            attr.fsx_projid = *set;
            ioctl(fd, FS_IOC_FSSETXATTR, &attr);
            ioctl(fd, FS_IOC_FSGETXATTR, &attr);
        }
        close(fd);
        return attr.fsx_projid;
    };
    ASSERT_EQ(project_of(*xfs / "out.z80", 42), 42U);
    EXPECT_EQ(run({in_, (*xfs / "out.z80").string()}), 0) << err();
    EXPECT_TRUE(read_file(*xfs / "out.z80") == listing_);
    EXPECT_EQ(project_of(*xfs / "out.z80"), 42U);
}

// A copy in place starts only once the whole listing is sure to fit. One that
// does not fit fails with "No space left on device" and leaves the output as
// it was under every name, its text and its modification time (only the change
// time may tell), and the file system's free room as it was: a reservation
// that fails part-way gives back what it took (ext4 keeps it) and the time it
// changed (ext4 and xfs date the file now). Where writing over a block takes a
// new one (btrfs, which copies on write; a reflinked copy on xfs), the room
// needed is the whole listing beside the old text. The shell's ">" writes the
// listing on btrfs all the same, as it frees the old blocks first; the program
// cannot do that without giving up the old text before it knows that the
// listing fits. A file marked to be written in place on btrfs (chattr +C)
// takes no new blocks, and is written as ">" writes it, unless a snapshot
// holds its blocks too (as FIEMAP tells).
//
// Each case has a new file system: xfs frees a removed file's blocks some
// time after the removal, and a new one's free room is in one piece (a
// reservation in many pieces needs a block of ext4's extent tree, which cutting
// the file back to its length keeps).
TEST_F(Systems, ACopyInPlaceFitsBeforeItStarts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    // Listings of about 20 MB and 6 MB, over an old one of 20 MB or a short one.
    struct input {
        fs::path path, whole;  // the input, and its listing made beforehand
        std::string listing;
    };
    const auto input_of = [&](const std::string& name, std::size_t size) {
        input in{aux_ / (name + ".bin"), aux_ / (name + ".z80"), ""};
        const std::string data = random_data(size, 23);
        write_file(in.path, data);
        in.listing = listing_of(data, in.path.string());
        write_file(in.whole, in.listing);
        return in;
    };
    const input big = input_of("big", 4'500'000), small = input_of("small", 1'400'000);
    const std::string long_text = listing_of(random_data(4'500'000, 24), "old.bin");
    const auto plain = [](const std::string& text) {
        return [text](const fs::path& out) { write_file(out, text); };
    };
    // Marked before it holds anything, as btrfs asks.
    const auto in_place = [&](const fs::path& out) {
        write_file(out, "");
        EXPECT_EQ(shell("chattr +C " + out.string()), 0);
        write_file(out, long_text);
    };
    bool shared = true;  // the blocks could be shared here
    const auto reflink = [&](const fs::path& out) {
        write_file(out.parent_path() / "original.z80", long_text);
        shared = shell("cp --reflink=always " + (out.parent_path() / "original.z80").string() +
                       " " + out.string() + " 2>/dev/null") == 0;
    };
    // Its blocks shared with a snapshot, which writing in place cannot write over.
    const auto in_place_in_snapshot = [&](const fs::path& out) {
        in_place(out);
        shared = shell("btrfs subvolume snapshot " + out.parent_path().string() + " " +
                       (out.parent_path() / "snapshot").string() + " >/dev/null 2>&1") == 0;
    };
    // Small btrfs file systems hold data and metadata together (--mixed); a
    // fifth of the ext4 one is kept for root.
    const struct file_system {
        const char* type;
        int megabytes;
        const char* make_options;
    } btrfs{"btrfs", 96, "--mixed"}, xfs{"xfs", 320, "-m reflink=1"},
        ext4{"ext4", 16, "-b 4096 -m 20"};
    constexpr std::uint64_t mb = 1024 * 1024;
    const struct {
        const char* what;
        const file_system& on;
        std::function<void(const fs::path& out)> make;  // puts the old text at out
        std::uint64_t room;                             // bytes left free to all beside it
        const input& in;
        bool owner_runs;  // the output is a user's, who runs the program; else root's
        bool fits;        // the program writes the listing
        bool shell_fits;  // the shell's ">" does
        // Only Linux's own calls tell that writing over the file takes new
        // blocks (the file system's type, its shared blocks). The portable
        // build judges it as a file system that writes in place, and begins a
        // copy that runs out of room part-way: the output then holds no
        // listing, but emptying it and dating it back may find no room either.
        bool room_told_by_linux = false;
    } cases[] = {
        {"btrfs, 5 MB free", btrfs, plain(long_text), 5 * mb, big, false, false, true, true},
        {"btrfs, 25 MB free", btrfs, plain(long_text), 25 * mb, big, false, true, true},
        {"btrfs, a file written in place (chattr +C), 5 MB free", btrfs, in_place, 5 * mb, big,
         false, true, true},
        {"btrfs, a file written in place (chattr +C) but kept in a snapshot, 5 MB free", btrfs,
         in_place_in_snapshot, 5 * mb, big, false, false, false, true},
        {"xfs, a reflinked copy, 5 MB free", xfs, reflink, 5 * mb, big, false, false, false, true},
        {"xfs, a short output, 5 MB free", xfs, plain("old listing\n"), 5 * mb, big, false, false,
         false},
        {"ext4, a short output, 5 MB free", ext4, plain("old listing\n"), 5 * mb, big, false, false,
         false},
        {"ext4, a user's short output, 5 MB free to users and more to root", ext4,
         plain("old listing\n"), 5 * mb, small, true, false, true},
    };
    std::string not_run;
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto where = loop_file_system(c.on.type + std::to_string(++made), c.on.type,
                                            c.on.megabytes, "", c.on.make_options);
        if (!where) {
            not_run += std::string(c.what) + " (no such file system here); ";
            continue;
        }
        const fs::path out = *where / "out.z80", other = *where / "two.z80";
        c.make(out);
        if (!shared) {
            not_run += std::string(c.what) + " (no reflinks or snapshots here); ";
            shared = true;
            continue;
        }
        const std::string old_text = read_file(out);
        fs::create_hard_link(out, other);
        if (c.owner_runs) {
            ASSERT_EQ(chown(out.c_str(), member_a, member_a), 0);
        }
        const timespec dated[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), dated, 0), 0);
        // The rest of the room goes to a file of its own.
        const int root = open(where->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Its loop device is given back at the end of the case rather than the test's.
        const auto give_back = [&] {
            close(root);
            if (umount2(where->c_str(), 0) == 0) {
                loops_.pop_back();
                fs::remove(aux_ / (c.on.type + std::to_string(made) + ".img"));
            }
        };
        const auto room = [&] {
            syncfs(root);
            struct statvfs st {};
            statvfs(where->c_str(), &st);
            return std::pair{st.f_bavail * st.f_frsize, st.f_bfree * st.f_frsize};
        };
        const std::uint64_t free = room().first;
        ASSERT_GT(free, c.room);
        const int filler = open((*where / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(fallocate(filler, 0, 0, static_cast<off_t>(free - c.room)), 0);
        close(filler);
        const auto before = room();
        if (c.owner_runs) {
            // The listing fits in what root may use, not in what the user may.
            ASSERT_LT(before.first, c.in.listing.size());
            ASSERT_GT(before.second, c.in.listing.size());
        }
        const std::string out_arg = out.string();
        const int status =
            run({c.in.path.string(), out_arg},
                c.owner_runs ? as_user(member_a, member_a) : std::function<void()>{});
        EXPECT_EQ(status, c.fits ? 0 : 1) << err();
        if (portable_build && c.room_told_by_linux) {
            EXPECT_EQ(err(),
                      "z80db: cannot write output '" + out_arg + "': No space left on device\n");
            const std::string now = read_file(other);
            EXPECT_TRUE(now == old_text || now.empty() || now.front() == '\0') << now.size();
            not_run += std::string(c.what) + " (the output's text and room kept: the portable " +
                       "build cannot tell that writing over it takes new blocks); ";
            give_back();
            continue;
        }
        if (c.fits) {
            EXPECT_EQ(err(), "");
            EXPECT_TRUE(read_file(other) == c.in.listing);
        } else {
            EXPECT_EQ(err(),
                      "z80db: cannot write output '" + out_arg + "': No space left on device\n");
            EXPECT_TRUE(read_file(out) == old_text);
            EXPECT_TRUE(read_file(other) == old_text);
            struct stat st {};
            EXPECT_EQ(stat(other.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
            EXPECT_EQ(st.st_mtim.tv_nsec, 0);
            const auto after = room();
            EXPECT_EQ(after.first, before.first) << "bytes free to all";
            EXPECT_EQ(after.second, before.second) << "bytes free to root";
        }
        // The shell's ">" (root's), on the same file as the program found it.
        if (c.fits) write_file(out, old_text);
        EXPECT_EQ(shell("cat " + c.in.whole.string() + " > " + out_arg + " 2>/dev/null") == 0,
                  c.shell_fits);
        if (c.shell_fits) {
            EXPECT_TRUE(read_file(other) == c.in.listing);
        }
        give_back();
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// An output that another program has locked is waited for, and said so once,
// while it waits; the run then ends as any other. Each kind of lock a program
// may take counts: a POSIX lock and an open file description lock (fcntl), and
// flock, as shell scripts take it with flock(1), which on Linux are
// independent of each other.
TEST_F(Systems, ALockedOutputIsSaidOnce) {
    // A write lock on the whole file, taken by fcntl with command.
    const auto whole_file = [](int command) {
        return [command](int fd) {
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            return fcntl(fd, command, &whole);
        };
    };
    const struct {
        const char* what;
        std::function<int(int fd)> lock;  // 0 once the lock is held
        // Seen only by Linux's own calls: the portable build takes a POSIX lock
        // alone, which on Linux a flock lock does not stop (on macOS and the
        // BSDs the two are one kind).
        bool linux_lock = false;
    } cases[] = {
        {"a POSIX lock", whole_file(F_SETLK)},
        {"an open file description lock", whole_file(F_OFD_SETLK)},
        {"flock", [](int fd) { return flock(fd, LOCK_EX | LOCK_NB); }, true},
    };
    const std::string said = "z80db: waiting for 'one.z80': another program has it locked\n";
    std::string not_run;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (portable_build && c.linux_lock) {
            not_run += std::string(c.what) + " (the portable build takes a POSIX lock alone); ";
            continue;
        }
        fs::remove(dir_ / "one.z80");
        fs::remove(dir_ / "two.z80");
        write_file(dir_ / "one.z80", "old");
        fs::create_hard_link(dir_ / "one.z80", dir_ / "two.z80");
        int locked[2];
        ASSERT_EQ(pipe(locked), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            close(locked[0]);
            const int fd = open((dir_ / "one.z80").c_str(), O_RDWR);
            if (c.lock(fd) != 0 || write(locked[1], "x", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(locked[1]);
        char byte = 0;
        ASSERT_EQ(read(locked[0], &byte, 1), 1);
        close(locked[0]);
        write_file(aux_ / "err", "");  // not the last case's words
        const pid_t pid = start({in_, "one.z80"});
        // Until the program says it waits, or ends without waiting.
        const auto running = [pid] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == 0;
        };
        while (err() != said && running()) usleep(20'000);
        const bool waiting = err() == said;
        kill(holder, SIGKILL);
        finish(holder);
        EXPECT_TRUE(waiting) << err();
        EXPECT_EQ(finish(pid), 0);
        EXPECT_EQ(err(), said);
        EXPECT_TRUE(read_file(dir_ / "two.z80") == listing_);
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// A script that runs the program under flock(1) on the output itself passes
// the locked file on to it: that lock is the run's own, and the run goes on
// without waiting, as it did before it waited for flock locks at all.
TEST_F(Systems, ARunUnderItsOwnFlockGoesOn) {
    if (!have("flock") || !have("timeout")) GTEST_SKIP() << "flock(1) or timeout(1) is missing";
    write_file(dir_ / "one.z80", "old");
    fs::create_hard_link(dir_ / "one.z80", dir_ / "two.z80");
    const std::string command =
        "exec timeout 60 flock one.z80 " + std::string(Z80DB_EXE) + " " + in_ + " one.z80";
    const int status = finish(start({}, [&] {
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }));
    EXPECT_EQ(status, 0) << "124: still waiting after a minute; " << err();
    EXPECT_EQ(err(), "");
    EXPECT_TRUE(read_file(dir_ / "two.z80") == listing_);
}

// The listing of an output that is copied into is made in the first temporary
// folder that takes it; one that fills up is named as the culprit. For an
// input of known length, a folder is judged beforehand by the bytes free on
// its file system: one with less than the most the listing may take is passed
// over for the next, even one with 80 to 99 % of the listing's own length,
// which the listing would fill up part-way; one with room enough is taken.
TEST_F(Systems, TemporaryFoldersTriedInTurn) {
    const auto tiny = small_file_system("tiny", "64k");
    if (!tiny) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const auto with_tmpdir = [](const std::string& folder) {
        return [folder] { setenv("TMPDIR", folder.c_str(), 1); };
    };
    const struct {
        const char* what;
        std::string tmpdir;
        bool piped;  // the input's length is not known beforehand
        int status;
        std::string message;
    } cases[] = {
        {"a missing folder", "/nonexistent", false, 0, ""},
        {"a full one, for an input of known length", tiny->string(), false, 0, ""},
        {"a full one, for a pipe", tiny->string(), true, 1,
         "z80db: cannot make a temporary file in '" + tiny->string() +
             "': No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "one.z80");
        fs::remove(dir_ / "two.z80");
        write_file(dir_ / "one.z80", "old");
        fs::create_hard_link(dir_ / "one.z80", dir_ / "two.z80");
        int status;
        if (c.piped) {
            int feed[2];
            ASSERT_EQ(pipe(feed), 0);
            const pid_t pid = start({"/dev/stdin", "one.z80"}, [&] {
                dup2(feed[0], 0);
                close(feed[1]);
                with_tmpdir(c.tmpdir)();
            });
            close(feed[0]);
            write_all(feed[1], data_);
            close(feed[1]);
            status = finish(pid);
        } else {
            status = run({in_, "one.z80"}, with_tmpdir(c.tmpdir));
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err(), c.message);
        EXPECT_TRUE(read_file(dir_ / "two.z80") == (c.status == 0 ? listing_ : std::string("old")));
        EXPECT_TRUE(names_in(*tiny).empty());
    }

    // Where the listing's file is made is seen while the run waits for the
    // output, which the test holds locked: by then the file holds the whole
    // listing. The folders' room is a share of the listing's length, on a
    // tmpfs whose size in bytes, rounded up to a page, is what it has free.
    const std::string big = random_data(1'000'000, 23), big_input = (aux_ / "big.bin").string();
    write_file(big_input, big);
    const std::string big_listing = listing_of(big, big_input);
    const std::string said = "z80db: waiting for 'one.z80': another program has it locked\n";
    const struct {
        int percent;  // of the listing's length
        bool taken;
    } rooms[] = {{80, false}, {90, false}, {99, false}, {110, true}};
    for (const auto& r : rooms) {
        SCOPED_TRACE(std::to_string(r.percent) + " % of the listing's length free");
        std::size_t size = big_listing.size() * r.percent / 100;
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer's runtime keeps a file of its own in TMPDIR
        // (half a MiB here): room for it too where the listing must fit.
        if (r.taken) size += 2 << 20;
#endif
        const auto folder =
            small_file_system("room" + std::to_string(r.percent), std::to_string(size).c_str());
        ASSERT_TRUE(folder);
        struct statvfs space {};
        ASSERT_EQ(statvfs(folder->c_str(), &space), 0);
        ASSERT_EQ(space.f_bavail * space.f_frsize < big_listing.size(), r.percent < 100);
        struct stat st {};
        ASSERT_EQ(stat(folder->c_str(), &st), 0);
        const dev_t device = st.st_dev;

        fs::remove(dir_ / "one.z80");
        fs::remove(dir_ / "two.z80");
        write_file(dir_ / "one.z80", "old");
        fs::create_hard_link(dir_ / "one.z80", dir_ / "two.z80");
        const int lock = open((dir_ / "one.z80").c_str(), O_RDWR | O_CLOEXEC);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(lock, F_OFD_SETLK, &whole), 0);
        write_file(aux_ / "err", "");  // not the last run's
        const pid_t pid = start({big_input, "one.z80"}, with_tmpdir(folder->string()));
        std::optional<int> ended;  // as finish() tells it, for a run that ends without waiting
        while (err() != said) {
            int wait_status = 0;
            if (waitpid(pid, &wait_status, WNOHANG) == pid) {
                ended = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                               : 1000 + WTERMSIG(wait_status);
                break;
            }
            usleep(10'000);
        }
        // The file open in the program that holds the whole listing.
        std::optional<dev_t> made_on;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::size_t>(st.st_size) == big_listing.size()) {
                made_on = st.st_dev;
            }
        }
        close(lock);
        EXPECT_EQ(ended ? *ended : finish(pid), 0);
        EXPECT_EQ(err(), said);
        EXPECT_TRUE(read_file(dir_ / "two.z80") == big_listing);
        ASSERT_TRUE(made_on) << "the listing's file was not seen";
        EXPECT_EQ(*made_on == device, r.taken);
        EXPECT_TRUE(names_in(*folder).empty());
    }
}

// An ordinary user's own output is replaced by rename on the file systems that
// homes are on: a new file takes the name, and a run killed at any moment
// leaves the old text or the whole listing, never a part of either.
TEST_F(Systems, AnOrdinaryUsersOwnOutputIsReplacedWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop file systems and another user";
    const std::string big = random_data(3'000'000, 31);
    write_file(aux_ / "big.bin", big);
    fs::permissions(aux_ / "big.bin", fs::perms::all);
    const std::string big_in = (aux_ / "big.bin").string();
    const std::string listing = listing_of(big, big_in);
    const auto alice = as_user(member_a, member_a);
    const auto inode_of = [](const fs::path& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    std::string not_run;
    for (const char* type : {"ext4", "btrfs"}) {
        SCOPED_TRACE(type);
        const auto at = loop_file_system(type, type, 300);
        if (!at) {
            not_run += std::string(type) + " (cannot be mounted); ";
            continue;
        }
        const fs::path home = *at / "home", out = home / "out.z80";
        fs::create_directory(home);
        ASSERT_EQ(chown(home.c_str(), member_a, member_a), 0);
        const auto put_old = [&] {
            write_file(out, "old\n");
            return chown(out.c_str(), member_a, member_a) == 0;
        };
        ASSERT_TRUE(put_old());
        const ino_t before = inode_of(out);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run({big_in, out.string()}, alice), 0) << err();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(read_file(out) == listing);
        // The portable build copies into every existing output: the same file,
        // and a run killed part-way through the copy leaves it cut short, its
        // first block NUL bytes (written last), which no assembler takes for a
        // listing.
        if (portable_build) {
            EXPECT_EQ(inode_of(out), before) << "the same file, copied into";
        } else {
            EXPECT_NE(inode_of(out), before) << "a new file under the name";
        }
        EXPECT_EQ(names_in(home), (std::vector<std::string>{"out.z80"}));

        // Killed at moments spread over a run's length, and a little beyond.
        constexpr int kills = 24, steps = 20;
        int old_left = 0, whole_left = 0, cut_left = 0;
        for (int i = 0; i < kills; ++i) {
            ASSERT_TRUE(put_old());
            const pid_t pid = start({big_in, out.string()}, alice);
            std::this_thread::sleep_for(took * i / steps);
            kill(pid, SIGKILL);
            finish(pid);
            const std::string now = read_file(out);
            if (now == "old\n") {
                ++old_left;
            } else if (now == listing) {
                ++whole_left;
            } else if (portable_build && (now.empty() || now.front() == '\0')) {
                ++cut_left;
            } else {
                ADD_FAILURE() << "killed " << i << "/" << steps << " of a run in: the output holds "
                              << now.size() << " bytes of neither";
            }
            // SIGKILL may leave the listing's file under a name of its own,
            // given just before the rename.
            for (const auto& name : names_in(home)) {
                if (name != "out.z80") fs::remove(home / name);
            }
        }
        std::cout << "[ killed   ] " << type << ": " << kills << " runs: " << old_left
                  << " left the old text, " << whole_left << " the whole listing";
        if (portable_build) std::cout << ", " << cut_left << " a copy cut short";
        std::cout << "\n";
    }
    if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// In a shared sticky folder, another user who swaps two of their own files
// under the output's name (an atomic exchange, again and again) gets nothing
// of root's listing: the program writes only where the kernel's rules for the
// shell's ">" let it, and ">" is refused there every time. The same with two
// FIFOs, whose reader would get the listing.
TEST_F(ProtectedSystems, ANameSwappedUnderTheRunGetsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user and set sysctls";
    const protection regular("protected_regular", 2);
    const protection fifos("protected_fifos", 1);
    if (!regular.ok() || !fifos.ok()) GTEST_SKIP() << "the kernel's protections cannot be set";
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFOs" : "files");
        for (const char* name : {"out.z80", "other"}) fs::remove(shared / name);
        int stop[2], ready[2];
        ASSERT_EQ(pipe(stop), 0);
        ASSERT_EQ(pipe(ready), 0);
        const fs::path got = aux_ / "got";
        const pid_t swapper = fork();
        if (swapper == 0) {
            close(stop[1]);
            close(ready[0]);
            as_user(member_b, member_b)();
            int readers[2] = {-1, -1};
            int i = 0;
            for (const char* name : {"out.z80", "other"}) {
                const fs::path p = shared / name;
                if (fifo) {
                    if (mkfifo(p.c_str(), 0666) != 0) _exit(1);
                    readers[i++] = open(p.c_str(), O_RDWR | O_NONBLOCK);
                } else {
                    write_file(p, "mine\n");
                }
            }
            fcntl(stop[0], F_SETFL, O_NONBLOCK);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            const int folder = open(shared.c_str(), O_PATH | O_DIRECTORY);
            std::size_t bytes = 0;
            char buf[65536];
            for (;;) {
                syscall(SYS_renameat2, folder, "out.z80", folder, "other", RENAME_EXCHANGE);
                for (const int r : readers) {
                    for (ssize_t n; r >= 0 && (n = read(r, buf, sizeof buf)) > 0;) bytes += n;
                }
                if (read(stop[0], buf, 1) == 0) break;
            }
            write_file(got, std::to_string(bytes));
            _exit(0);
        }
        close(stop[0]);
        close(ready[1]);
        char byte = 0;
        const bool swapping = read(ready[0], &byte, 1) == 1;
        close(ready[0]);

        // The old way of writing into the file of an earlier look wrote in one
        // run of seven to seventy here.
        constexpr int runs = 600;
        int shell_refused = 0, refused = 0, written = 0;
        if (swapping) {
            // The shell first, as the oracle.
            for (int i = 0; i < 100; ++i) {
                shell_refused +=
                    shell("exec 2>/dev/null; : > " + (shared / "out.z80").string()) != 0;
            }
            for (int i = 0; i < runs; ++i) {
                const int status = run({in_, "shared/out.z80"});
                refused += status == 1;
                written += status == 0;
            }
        }
        close(stop[1]);
        finish(swapper);
        ASSERT_TRUE(swapping) << "the swapping user did not start";
        EXPECT_EQ(shell_refused, 100) << "the shell's >";
        EXPECT_EQ(refused, runs) << written << " runs wrote";
        if (fifo) {
            EXPECT_EQ(read_file(got), "0") << "bytes read from the FIFOs";
        } else {
            EXPECT_EQ(read_file(shared / "out.z80"), "mine\n");
            EXPECT_EQ(read_file(shared / "other"), "mine\n");
        }
    }
}

}  // namespace
