// The file operations on POSIX systems, all through the C library's calls.
// Calls that a signal can interrupt are retried, and writes go on until every
// byte is taken.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_ops.hpp"

namespace z80db::file_ops {
namespace {

constexpr std::size_t max_io = std::size_t{1} << 30;
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Moves a new descriptor above the standard ones: a file that takes the place of
// a closed standard output would otherwise pass for it.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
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

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return above_standard(fd);
}

// What a stop request has to clean up. Set with the stop signals blocked and
// read by the handler, which may run on any thread.
std::atomic<const char*> guarded_temporary{nullptr};
std::atomic<int> guarded_fd{-1};
const char* guarded_path = nullptr;
dev_t guarded_device = 0;
ino_t guarded_inode = 0;

void on_stop_signal(int sig) {
    const int saved = errno;
    if (const char* temporary = guarded_temporary.load()) {
        ::unlink(temporary);
    } else if (const int fd = guarded_fd.load(); fd >= 0) {
        ::ftruncate(fd, 0);
        struct stat st;
        if (::lstat(guarded_path, &st) == 0 && st.st_dev == guarded_device &&
            st.st_ino == guarded_inode) {
            ::unlink(guarded_path);
        }
    }
    // End the way the signal would have ended the process, so that the shell and
    // make see an interrupted run: delivered again with its default action, and
    // unblocked, so that it ends the process here and now.
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    errno = saved;
}

// Blocks the stop signals on this thread while the guard changes.
class stop_signals_blocked {
  public:
    stop_signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : stop_signals) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~stop_signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    stop_signals_blocked(const stop_signals_blocked&) = delete;
    stop_signals_blocked& operator=(const stop_signals_blocked&) = delete;

  private:
    sigset_t old_;
};

// Keeps the strings the guard points to alive.
std::string guarded_temporary_storage;
std::string guarded_path_storage;

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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

// The target of path when it is a symbolic link: 0, or EINVAL when path is no
// link or names nothing, or the error that kept the link from being read.
int link_target(const std::string& path, std::string& target) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return errno == ENOENT || errno == ENOTDIR ? EINVAL : errno;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            target = std::move(buf);
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

// The name by which the process can reach the file open on descriptor fd.
std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// A new name beside target for a file that is to replace it: named after the
// output and the program, so that it says what it is.
std::string temporary_name(const std::string& target) {
    const std::string folder = folder_of(target);
    // Short enough that the additions still fit in a file name.
    const std::string name = target.substr(folder.size(), 200);
    return folder + "." + name + ".z80db-" + random_suffix() + ".tmp";
}

void guard_temporary(const std::string& path) {
    guarded_temporary.store(nullptr);
    guarded_temporary_storage = path;
    guarded_temporary.store(guarded_temporary_storage.c_str());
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
    for (int sig : stop_signals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (int other : stop_signals) sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESTART;
        ::sigaction(sig, &action, nullptr);
    }
}

unsigned long process_id() {
    return static_cast<unsigned long>(::getpid());
}

int open_input(const char* path, int& fd) {
    fd = open_retrying(path, O_RDONLY);
    return fd < 0 ? errno : 0;
}

int open_existing_output(const char* path, int& fd) {
    fd = open_retrying(path, O_WRONLY);
    return fd < 0 ? errno : 0;
}

int duplicate_descriptor(int n, int& fd) {
    fd = ::fcntl(n, F_DUPFD_CLOEXEC, 3);
    return fd < 0 ? errno : 0;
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
    info.permissions = st.st_mode & 0777;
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

int truncate_to_zero(int fd) {
    return retrying([&] { return ::ftruncate(fd, 0); });
}

int set_permissions(int fd, unsigned permissions) {
    return retrying([&] { return ::fchmod(fd, static_cast<mode_t>(permissions)); });
}

int close_file(int fd) {
    // After EINTR the descriptor is closed all the same on Linux: not retried.
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

bool read_link(const std::string& path, std::string& target) {
    return link_target(path, target) == 0;
}

bool resolved_folder(const std::string& path, std::string& folder) {
    const std::string named = folder_of(path);
    char* const resolved = ::realpath(named.empty() ? "." : named.c_str(), nullptr);
    if (resolved == nullptr) return false;
    folder = resolved;
    std::free(resolved);
    return true;
}

int final_path(const char* path, std::string& final) {
    std::string current = path;
    // As many links as the system itself follows before it gives up.
    for (int i = 0; i < 40; ++i) {
        std::string target;
        const int error = link_target(current, target);
        if (error == EINVAL) break;
        // A link that cannot be read cannot be followed either: writing to the
        // path itself would put a file in the link's place.
        if (error != 0) return error;
        current = target.starts_with('/') ? target : folder_of(current) + target;
    }
    final = std::move(current);
    return 0;
}

int create_temporary(const std::string& target, int permissions, int& fd, std::string& path) {
    const std::string folder = folder_of(target);
    if (const std::string name = target.substr(folder.size());
        name.empty() || name == "." || name == "..") {
        return EISDIR;
    }
    path.clear();
#ifdef O_TMPFILE
    // A file without a name, given one only once it is whole. Where the file
    // system or the kernel has no such files, or /proc is not there to link one
    // in by, a named file instead.
    fd = open_retrying(folder.empty() ? "." : folder.c_str(), O_WRONLY | O_TMPFILE, 0666);
    if (fd >= 0) {
        if (::access(descriptor_path(fd).c_str(), F_OK) == 0) {
            if (permissions < 0) return 0;
            const int error = set_permissions(fd, static_cast<unsigned>(permissions));
            if (error == 0) return 0;
            close_file(fd);
            return error;
        }
        close_file(fd);
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = temporary_name(target);
        const stop_signals_blocked blocked;
        fd = open_retrying(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        guard_temporary(candidate);
        path = std::move(candidate);
        if (permissions >= 0) {
            if (const int error = set_permissions(fd, static_cast<unsigned>(permissions))) {
                discard_temporary(fd, path);
                return error;
            }
        }
        return 0;
    }
    return EEXIST;
}

int commit_temporary(int fd, const std::string& path, const std::string& target) {
    const stop_signals_blocked blocked;
    std::string named = path;
    int error = 0;
    while (named.empty() && error == 0) {
        // Linked in under a temporary name first: a link cannot replace a file.
        std::string candidate = temporary_name(target);
        if (::linkat(AT_FDCWD, descriptor_path(fd).c_str(), AT_FDCWD, candidate.c_str(),
                     AT_SYMLINK_FOLLOW) == 0) {
            guard_temporary(candidate);
            named = std::move(candidate);
        } else if (errno != EEXIST) {
            error = errno;
        }
    }
    if (const int close_error = close_file(fd); error == 0) error = close_error;
    if (error == 0) error = retrying([&] { return ::rename(named.c_str(), target.c_str()); });
    if (error != 0 && !named.empty()) ::unlink(named.c_str());
    release_guard();
    return error;
}

void discard_temporary(int fd, const std::string& path) {
    close_file(fd);
    if (!path.empty()) ::unlink(path.c_str());
    release_guard();
}

void guard_in_place(int fd, const std::string& path, const file_info& info) {
    const stop_signals_blocked blocked;
    guarded_path_storage = path;
    guarded_path = guarded_path_storage.c_str();
    guarded_device = static_cast<dev_t>(info.device);
    guarded_inode = static_cast<ino_t>(info.inode);
    guarded_fd.store(fd);
}

void release_guard() {
    const stop_signals_blocked blocked;
    guarded_temporary.store(nullptr);
    guarded_fd.store(-1);
}

void remove_if_same(const std::string& path, const file_info& info) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == info.device && st.st_ino == info.inode) {
        ::unlink(path.c_str());
    }
}

}  // namespace z80db::file_ops
