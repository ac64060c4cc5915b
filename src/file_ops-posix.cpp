// The file operations on POSIX systems, all through the C library's calls.
// Calls that a signal can interrupt are retried, and writes go on until every
// byte is taken. Every step on the output works relative to its folder, held
// open, so that no name is looked up twice and any path the shell can write
// works, however long.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_ops.hpp"

namespace z80db::file_ops {
namespace {

constexpr std::size_t max_io = std::size_t{1} << 30;

// Moves a new descriptor above the standard ones: a file that takes the place of
// a closed standard output would otherwise pass for it. With no descriptor free
// above them, the reason is that there are too many open files.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno == EINVAL ? EMFILE : errno;
    ::close(fd);
    errno = error;
    return moved;
}

// Runs call, which returns 0 or -1 with errno set, again while a signal
// interrupts it; returns 0 or the error.
template <class Call>
int retrying(Call call) {
    int done;
    do {
        done = call();
    } while (done != 0 && errno == EINTR);
    return done != 0 ? errno : 0;
}

int open_at(int folder, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(folder, path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return above_standard(fd);
}

// The signals that end a process unless it handles them (SIGXFSZ aside: it is
// ignored, so that a write past the file-size limit fails instead). Each one
// cleans up first.
std::vector<int> ending_signals() {
    std::vector<int> sigs{SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                          SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGSYS,  SIGIO};
#ifdef SIGPWR
    sigs.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
#endif
    return sigs;
}

sigset_t ending_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals()) sigaddset(&set, sig);
    return set;
}

// What a signal has to clean up before the process ends: an aside file's name
// in the output's folder, or an output being copied into. Set with the signals
// blocked; read by the handler.
std::atomic<int> guarded_folder{-1};
char guarded_name[32];
std::atomic<int> guarded_output{-1};

// Dates a file back to the epoch, so that make takes it as older than anything.
int date_back(int fd) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    return ::futimens(fd, times);
}

void on_ending_signal(int sig) {
    const int saved = errno;
    if (const int folder = guarded_folder.load(); folder != -1) {
        ::unlinkat(folder, guarded_name, 0);
    }
    if (const int fd = guarded_output.load(); fd >= 0) {
        ::ftruncate(fd, 0);
        date_back(fd);
    }
    // End the way the signal would have ended the process, so that the shell and
    // make see an interrupted run: delivered again with its default action, and
    // unblocked, so that it ends the process here and now.
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    errno = saved;
}

// Blocks the ending signals while the guard changes.
class signals_blocked {
  public:
    signals_blocked() {
        const sigset_t set = ending_set();
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_blocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

  private:
    sigset_t old_;
};

// Call with the signals blocked.
void guard_name(int folder, const std::string& name) {
    guarded_folder.store(-1);
    std::snprintf(guarded_name, sizeof guarded_name, "%s", name.c_str());
    guarded_folder.store(folder);
}

// Six letters and digits that differ from run to run and from call to call.
std::string random_suffix() {
    static std::uint64_t counter = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t x =
        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9e3779b97f4a7c15);
    // splitmix64's finalizer spreads every input bit over the result.
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    x ^= x >> 31;
    static constexpr char letters[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string suffix;
    for (int i = 0; i < 6; ++i, x /= 62) suffix += letters[x % 62];
    return suffix;
}

// The name of an aside file: short and of one form whatever the output is
// called, so that it fits wherever the output's name fits, and says what it is.
std::string aside_name() {
    return ".z80db-" + random_suffix() + ".tmp";
}

// The target of the symbolic link name in folder: 0, or the error that kept it
// from being read (EINVAL when it is no link).
int link_target(int folder, const char* name, std::string& target) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name, buf.data(), buf.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            target = std::move(buf);
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

// A path split into its folder ("" for the working folder) and its last name.
void split(const std::string& path, std::string& folder, std::string& name) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
        return;
    }
    folder = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
}

// The name by which the process can reach the file open on descriptor fd.
std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The kernel's protections for shared sticky folders, as this machine sets them
// (fs.protected_symlinks, fs.protected_regular, fs.protected_fifos). Where they
// cannot be read, they are taken as on: the safe side.
int protection(const char* name) {
    const std::string path = std::string("/proc/sys/fs/") + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    int level = 1;
    if (n > 0) std::from_chars(text, text + n, level);
    return level;
}

// A symbolic link in a sticky folder that others may write is followed only if
// it belongs to whoever follows it or to the folder's owner.
bool may_follow(const struct stat& folder, const struct stat& link) {
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    if (link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return true;
    return protection("protected_symlinks") == 0;
}

// An existing file in a sticky folder that others may write is opened as the
// shell's ">" opens it only if it belongs to whoever opens it or to the
// folder's owner.
bool may_open_existing(const struct stat& folder, const struct stat& file) {
    if (!(folder.st_mode & S_ISVTX)) return true;
    if (file.st_uid == folder.st_uid || file.st_uid == ::geteuid()) return true;
    const int level = S_ISREG(file.st_mode)    ? protection("protected_regular")
                      : S_ISFIFO(file.st_mode) ? protection("protected_fifos")
                                               : 0;
    if (level == 0) return true;
    return !((folder.st_mode & S_IWOTH) || (level >= 2 && (folder.st_mode & S_IWGRP)));
}

// Opens a folder to work relative to: only to find names in, so that a folder
// that may be searched but not read serves as well.
int open_folder(int base, const std::string& folder, int& fd) {
    fd = open_at(base, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY);
    return fd < 0 ? errno : 0;
}

// Follows a path on disk, link by link, to the folder that holds its last name:
// the kernel resolves each folder (".." included) as it would for any open, and
// a symbolic link as the last name is followed only as the kernel would follow
// it for the shell's ">" (see may_follow).
class walk {
  public:
    explicit walk(const char* path) : path_(path) {}
    walk(const walk&) = delete;
    walk& operator=(const walk&) = delete;
    ~walk() {
        if (folder_ >= 0) ::close(folder_);
        if (base_ != AT_FDCWD) ::close(base_);
    }

    // Opens the folder of the current path's last name; 0 or the error.
    int next() {
        if (folder_ >= 0) ::close(folder_);
        folder_ = -1;
        split(path_, folder_name_, name_);
        if (name_.empty() || name_ == "." || name_ == "..") return EISDIR;
        const int error = open_folder(base_, folder_name_, folder_);
        if (base_ != AT_FDCWD) ::close(base_);
        base_ = AT_FDCWD;
        return error;
    }

    // The last name is a symbolic link: the walk goes on to its target. EINVAL
    // when it is no link, EACCES when it may not be followed, ELOOP after as
    // many links as the system follows.
    int follow() {
        std::string target;
        struct stat folder_st {
        }, link_st{};
        if (const int error = link_target(folder_, name_.c_str(), target)) return error;
        if (::fstat(folder_, &folder_st) != 0 ||
            ::fstatat(folder_, name_.c_str(), &link_st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        if (!may_follow(folder_st, link_st)) return EACCES;
        if (++links_ > 40) return ELOOP;
        // A relative target starts from the link's folder.
        if (!target.starts_with('/')) {
            base_ = folder_;
            folder_ = -1;
        }
        path_ = std::move(target);
        return 0;
    }

    int folder() const { return folder_; }
    const std::string& name() const { return name_; }
    const std::string& folder_name() const { return folder_name_; }
    // Hands the open folder on.
    int take_folder() {
        const int fd = folder_;
        folder_ = -1;
        return fd;
    }

  private:
    std::string path_, folder_name_, name_;
    int base_ = AT_FDCWD;
    int folder_ = -1;
    int links_ = 0;
};

// Whether folder is the one that lists this process's descriptors
// (/proc/self/fd, to which /dev/fd leads, or its one thread's); nothing when
// that cannot be told.
std::optional<bool> is_descriptor_folder(int folder) {
    struct stat st {
    }, fds{};
    if (::fstat(folder, &st) != 0) return std::nullopt;
    for (const char* path : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        if (::stat(path, &fds) != 0) return std::nullopt;
        if (fds.st_dev == st.st_dev && fds.st_ino == st.st_ino) return true;
    }
    return false;
}

// The number a descriptor's name holds, when it is all digits.
std::optional<int> descriptor_number(std::string_view name) {
    int n = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (name.empty() || error != std::errc() || end != name.data() + name.size() || n < 0) {
        return std::nullopt;
    }
    return n;
}

// The standard names as they stand, for where the file system cannot tell
// (no /proc): a descriptor is never taken for a file to replace.
std::optional<int> standard_descriptor_name(std::string_view path) {
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    if (path.starts_with("/dev/fd/")) return descriptor_number(path.substr(8));
    return std::nullopt;
}

// Gives to the extended attributes of to exactly those of from: the ACL
// (system.posix_acl_access) and every other one the system lets be read.
bool same_extended_attributes(int from, int to) {
    const auto names_of = [](int fd, std::vector<std::string>& names) {
        std::string list;
        for (;;) {
            const ssize_t size = ::flistxattr(fd, nullptr, 0);
            if (size < 0) return errno == ENOTSUP;  // a file system without them
            if (size == 0) return true;
            list.assign(static_cast<std::size_t>(size), '\0');
            const ssize_t got = ::flistxattr(fd, list.data(), list.size());
            if (got >= 0) {
                list.resize(static_cast<std::size_t>(got));
                break;
            }
            if (errno != ERANGE) return false;
        }
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t end = list.find('\0', at);
            names.push_back(list.substr(at, end - at));
            at = end == std::string::npos ? list.size() : end + 1;
        }
        return true;
    };
    const auto value_of = [](int fd, const std::string& name, std::optional<std::string>& value) {
        for (;;) {
            const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
            if (size < 0) {
                value.reset();
                return errno == ENODATA;
            }
            std::string data(static_cast<std::size_t>(size), '\0');
            const ssize_t got = ::fgetxattr(fd, name.c_str(), data.data(), data.size());
            if (got >= 0) {
                data.resize(static_cast<std::size_t>(got));
                value = std::move(data);
                return true;
            }
            if (errno != ERANGE) return false;
        }
    };
    std::vector<std::string> old_names, new_names;
    if (!names_of(from, old_names) || !names_of(to, new_names)) return false;
    for (const auto& name : old_names) {
        std::optional<std::string> old_value, new_value;
        if (!value_of(from, name, old_value) || !value_of(to, name, new_value)) return false;
        if (!old_value || old_value == new_value) continue;
        if (::fsetxattr(to, name.c_str(), old_value->data(), old_value->size(), 0) != 0) {
            return false;
        }
    }
    for (const auto& name : new_names) {
        if (std::find(old_names.begin(), old_names.end(), name) != old_names.end()) continue;
        if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
    }
    return true;
}

// Gives to the file attributes of from that its owner may set (no dump, no
// access times, synchronous writes, no copy on write, and the like).
bool same_file_attributes(int from, int to) {
#ifdef FS_IOC_GETFLAGS
    constexpr int settable = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                             FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                             FS_NOCOMP_FL;
    const auto flags_of = [](int fd) {
        int flags = 0;
        return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
    };
    const int want = flags_of(from) & settable;
    int have = flags_of(to);
    if ((have & settable) == want) return true;
    have = (have & ~settable) | want;
    ::ioctl(to, FS_IOC_SETFLAGS, &have);
    return (flags_of(to) & settable) == want;
#else
    (void)from;
    (void)to;
    return true;
#endif
}

// Copies n bytes at offset at from one file to the other, within the system
// where it can, through a buffer where it cannot.
int copy_range(int from, int to, off_t at, off_t n) {
    bool in_kernel = true;
    std::vector<char> buf;
    while (n > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(n, off_t{1} << 30));
        if (in_kernel) {
            off_t in_at = at, out_at = at;
            const ssize_t done = ::copy_file_range(from, &in_at, to, &out_at, want, 0);
            if (done > 0) {
                at += done;
                n -= done;
                continue;
            }
            if (done == 0) return EIO;  // the aside file is shorter than it was
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EBADF) {
                return errno;
            }
            in_kernel = false;
            buf.resize(256 * 1024);
        }
        const ssize_t got = ::pread(from, buf.data(), std::min(want, buf.size()), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return EIO;
        for (ssize_t put_all = 0; put_all < got;) {
            const ssize_t put = ::pwrite(to, buf.data() + put_all,
                                         static_cast<std::size_t>(got - put_all), at + put_all);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return errno;
            if (put == 0) return EIO;
            put_all += put;
        }
        at += got;
        n -= got;
    }
    return 0;
}

// Locks the whole output against a second run's copy, which waits for it: an
// open file description lock where the system has them, else flock. A file
// system that takes no locks is written unlocked, as the shell would.
void lock_output(int fd) {
#ifdef F_OFD_SETLKW
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (retrying([&] { return ::fcntl(fd, F_OFD_SETLKW, &whole); }) == 0) return;
#endif
    retrying([&] { return ::flock(fd, LOCK_EX); });
}

}  // namespace

std::string error_text(int error) {
    return std::strerror(error);
}

std::string shown_name(std::string_view path) {
    return std::string(path);
}

void put_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void prepare_process() {
    // Past the file-size limit a write then fails with EFBIG, and the run is
    // reported and cleaned up like any other failed one.
    ::signal(SIGXFSZ, SIG_IGN);
    // Set with all of them blocked, so that none arrives while its old action
    // is being looked at; one the caller ignores (nohup, a background job) has
    // its old action back, and stays ignored.
    const sigset_t all = ending_set();
    sigset_t old_mask;
    ::sigprocmask(SIG_BLOCK, &all, &old_mask);
    for (int sig : ending_signals()) {
        struct sigaction action {
        }, old{};
        action.sa_handler = on_ending_signal;
        action.sa_mask = all;
        action.sa_flags = SA_RESTART;
        if (::sigaction(sig, &action, &old) == 0 && old.sa_handler == SIG_IGN) {
            ::sigaction(sig, &old, nullptr);
        }
    }
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

int open_input(const char* path, int& fd) {
    fd = open_at(AT_FDCWD, path, O_RDONLY);
    return fd < 0 ? errno : 0;
}

int named_descriptor(const char* output_path) {
    const int unknown = standard_descriptor_name(output_path).value_or(-1);
    walk path(output_path);
    for (;;) {
        if (path.next() != 0) return unknown;
        const auto listed = is_descriptor_folder(path.folder());
        if (!listed) return unknown;
        if (*listed) return descriptor_number(path.name()).value_or(-1);
        if (const int error = path.follow())
            return error == EINVAL || error == ENOENT ? -1 : unknown;
    }
}

int duplicate_descriptor(int n, int& fd) {
    fd = ::fcntl(n, F_DUPFD_CLOEXEC, 3);
    return fd < 0 ? (errno == EINVAL ? EMFILE : errno) : 0;
}

int file_info_of(int fd, file_info& info) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    info.kind = S_ISREG(st.st_mode)   ? file_kind::regular
                : S_ISDIR(st.st_mode) ? file_kind::directory
                : S_ISBLK(st.st_mode) ? file_kind::block_device
                                      : file_kind::other;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.rdev = st.st_rdev;
    info.links = st.st_nlink;
    return 0;
}

long read_some(int fd, void* buf, std::size_t n, int& error) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n < max_io ? n : max_io);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
}

int write_all(int fd, const char* text, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, text, n < max_io ? n : max_io);
        if (put > 0) {
            text += put;
            n -= static_cast<std::size_t>(put);
        } else if (put == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int close_file(int fd) {
    // After EINTR the descriptor is closed all the same on Linux: not retried.
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

int open_output(const char* output_path, output_place& place, int& fd) {
    fd = -1;
    if (*output_path == '\0') return ENOENT;
    walk path(output_path);
    for (;;) {
        if (const int error = path.next()) return error;
        // Not followed by the open: a link is followed by the walk, so that the
        // file opened is the one the link leads to when it is read.
        fd = open_at(path.folder(), path.name().c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW);
        if (fd >= 0 || errno == ENOENT) break;
        const int error = errno;
        if (error != ELOOP) return error;
        if (const int follow_error = path.follow()) {
            return follow_error == EINVAL ? ELOOP : follow_error;
        }
    }
    struct stat folder_st {
    }, st{};
    if (fd >= 0 && ::fstat(path.folder(), &folder_st) == 0 && ::fstat(fd, &st) == 0 &&
        !may_open_existing(folder_st, st)) {
        ::close(fd);
        fd = -1;
        return EACCES;
    }
    place.folder_path = path.folder_name();
    place.name = path.name();
    place.folder = path.take_folder();
    return 0;
}

place_facts facts_of(const output_place& place, int fd) {
    place_facts facts;
    struct stat folder_st {
    }, st{};
    if (::fstat(place.folder, &folder_st) == 0 && fd >= 0 && ::fstat(fd, &st) == 0) {
        // A file mounted over a name of its folder's file system; a bind mount
        // from the same file system shows as the root of its own mount.
        facts.mount_point = st.st_dev != folder_st.st_dev;
    }
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx about {};
    if (fd >= 0 && ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &about) == 0 &&
        (about.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        (about.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
        facts.mount_point = true;
    }
    if (::statx(place.folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &about) == 0) {
        const bool append_only = about.stx_attributes & STATX_ATTR_APPEND;
        const bool immutable = about.stx_attributes & STATX_ATTR_IMMUTABLE;
        facts.folder_takes_renames = !append_only && !immutable;
        facts.folder_takes_new_names = !immutable;
    }
#endif
    return facts;
}

int create_aside(const output_place& place, bool may_name, aside_file& aside) {
    aside = aside_file{};
#ifdef O_TMPFILE
    // A file without a name, given one only once it is whole. Where the file
    // system or the kernel has no such files, or /proc is not there to link one
    // in by, a named file instead.
    aside.fd = open_at(place.folder, ".", O_RDWR | O_TMPFILE, 0666);
    if (aside.fd >= 0) {
        if (::access(descriptor_path(aside.fd).c_str(), F_OK) == 0) {
            aside.folder = place.folder;
            aside.in_folder = true;
            return 0;
        }
        ::close(aside.fd);
        aside.fd = -1;
    } else if (errno == EMFILE || errno == ENFILE) {
        return errno;
    }
#endif
    if (!may_name) return EOPNOTSUPP;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = aside_name();
        const signals_blocked blocked;
        const int fd = open_at(place.folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        guard_name(place.folder, name);
        aside.fd = fd;
        aside.folder = place.folder;
        aside.in_folder = true;
        aside.name = std::move(name);
        return 0;
    }
    return EEXIST;
}

int create_detached_aside(aside_file& aside) {
    aside = aside_file{};
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string folder = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
#ifdef O_TMPFILE
    aside.fd = open_at(AT_FDCWD, folder.c_str(), O_RDWR | O_TMPFILE, 0600);
    if (aside.fd >= 0) return 0;
    if (errno == EMFILE || errno == ENFILE) return errno;
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = folder + "/" + aside_name();
        // Named only for the moment it takes to remove the name again.
        const signals_blocked blocked;
        aside.fd = open_at(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (aside.fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        ::unlink(path.c_str());
        return 0;
    }
    return EEXIST;
}

bool keep_identity(const aside_file& aside, int output_fd) {
    struct stat old_st {
    }, st{};
    if (::fstat(output_fd, &old_st) != 0 || ::fstat(aside.fd, &st) != 0) return false;
    // Owner and group first: a change of owner clears the set-id bits.
    if (st.st_uid != old_st.st_uid || st.st_gid != old_st.st_gid) {
        if (::fchown(aside.fd, st.st_uid != old_st.st_uid ? old_st.st_uid : static_cast<uid_t>(-1),
                     st.st_gid != old_st.st_gid ? old_st.st_gid : static_cast<gid_t>(-1)) != 0) {
            return false;
        }
    }
    // The ACL sets the group bits; the bits, set after it, set its mask.
    if (!same_extended_attributes(output_fd, aside.fd)) return false;
    if (!same_file_attributes(output_fd, aside.fd)) return false;
    // A file system that keeps no bits of its own refuses to change them; what
    // counts is whether the new file has the old one's.
    ::fchmod(aside.fd, old_st.st_mode & 07777);
    return ::fstat(aside.fd, &st) == 0 && st.st_uid == old_st.st_uid &&
           st.st_gid == old_st.st_gid && (st.st_mode & 07777) == (old_st.st_mode & 07777);
}

int flush(int fd) {
#ifdef Z80DB_BENCH_NO_FLUSH
    // Built so only beside the benchmarks, to measure what the flush costs.
    if (fd >= 0) return 0;
#endif
    const int error = retrying([&] { return ::fdatasync(fd); });
    // A file that cannot be made durable (a pipe, a terminal) has nothing to flush.
    return error == EINVAL || error == EROFS ? 0 : error;
}

int close_checked(int& fd) {
    const int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (spare < 0) return errno == EINVAL ? EMFILE : errno;
    const int error = close_file(fd);
    fd = spare;
    return error;
}

int place_aside(aside_file& aside, const output_place& place, bool replace, bool may_name, int&) {
    const signals_blocked blocked;
    if (aside.name.empty()) {
        const std::string self = descriptor_path(aside.fd);
        if (!replace && !may_name) {
            return ::linkat(AT_FDCWD, self.c_str(), place.folder, place.name.c_str(),
                            AT_SYMLINK_FOLLOW) == 0
                       ? 0
                       : errno;
        }
        // A name of its own first: a link cannot replace a file, and a rename
        // puts the file in place whole, whoever came first.
        for (;;) {
            std::string name = aside_name();
            if (::linkat(AT_FDCWD, self.c_str(), place.folder, name.c_str(), AT_SYMLINK_FOLLOW) ==
                0) {
                guard_name(place.folder, name);
                aside.name = std::move(name);
                break;
            }
            if (errno != EEXIST) return errno;
        }
    }
    const int error = retrying([&] {
        return ::renameat(place.folder, aside.name.c_str(), place.folder, place.name.c_str());
    });
    if (error != 0) ::unlinkat(place.folder, aside.name.c_str(), 0);
    aside.name.clear();
    guarded_folder.store(-1);
    return error;
}

bool rename_refused(int error) {
    return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
}

int copy_into(const aside_file& aside, int& output_fd) {
    struct stat st {};
    if (::fstat(aside.fd, &st) != 0) return errno;
    const off_t size = st.st_size;
    // The first block is written last: a copy cut short leaves a file whose
    // head is NUL bytes, which no assembler takes for a listing.
    const off_t head = std::min<off_t>(size, 4096);
    lock_output(output_fd);
    {
        const signals_blocked blocked;
        guarded_output.store(output_fd);
    }
    int error = retrying([&] { return ::ftruncate(output_fd, 0); });
    if (error == 0) {
        date_back(output_fd);
        error = copy_range(aside.fd, output_fd, head, size - head);
    }
    if (error == 0) {
        date_back(output_fd);
        error = copy_range(aside.fd, output_fd, 0, head);
    }
    if (error == 0) error = flush(output_fd);
    const signals_blocked blocked;
    if (error == 0) {
        // The lock goes with the descriptor; the new one is not locked, and not
        // written to again but to be emptied.
        error = close_checked(output_fd);
    }
    if (error != 0) {
        ::ftruncate(output_fd, 0);
        date_back(output_fd);
    }
    guarded_output.store(-1);
    return error;
}

int create_output(const output_place& place, int& fd) {
    fd = open_at(place.folder, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) return errno;
    // Older than anything until the listing is in it.
    date_back(fd);
    return 0;
}

void discard_aside(aside_file& aside) {
    const signals_blocked blocked;
    if (aside.fd >= 0) ::close(aside.fd);
    if (!aside.name.empty()) ::unlinkat(aside.folder, aside.name.c_str(), 0);
    guarded_folder.store(-1);
    aside = aside_file{};
}

void close_place(output_place& place) {
    if (place.folder >= 0) ::close(place.folder);
    place.folder = -1;
}

}  // namespace z80db::file_ops
