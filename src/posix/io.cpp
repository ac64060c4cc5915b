// Descriptors on POSIX systems: opening, reading, writing, flushing and
// closing, each call retried after a signal and a write carried on until every
// byte is taken.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "file_ops.hpp"
#include "posix/internal.hpp"
#include "posix/platform.hpp"

namespace z80db::file_ops {
namespace {

using namespace posix;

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

}  // namespace

namespace posix {

int open_at(int folder, const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(folder, path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    const int moved = above_standard(fd);
    // A file this open made, but that cannot be kept open above the standard
    // descriptors, is removed again: nothing of a failed step stays behind.
    if (fd >= 0 && moved < 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        const int error = errno;
        remove_made_name(folder, path);
        errno = error;
    }
    return moved;
}

int remove_made_name(int folder, const char* name) {
    int error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT) return 0;
        error = errno;
    }
    return error;
}

}  // namespace posix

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

int open_input(const char* path, int& fd) {
    fd = open_at(AT_FDCWD, path, O_RDONLY);
    return fd < 0 ? errno : 0;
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
    info.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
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

int flush(int fd) {
#ifdef Z80DB_BENCH_NO_FLUSH
    // Built so only beside the benchmarks, to measure what the flush costs.
    if (fd >= 0) return 0;
#endif
#if Z80DB_LINUX
    const int error = retrying([&] { return ::fdatasync(fd); });
#else
#if Z80DB_DARWIN
    // fsync hands the data to the drive, whose cache may still lose it; only
    // F_FULLFSYNC asks the drive to store it. File systems that do not take
    // it (network ones) get fsync.
    if (retrying([&] { return ::fcntl(fd, F_FULLFSYNC) == -1 ? -1 : 0; }) == 0) return 0;
#endif
    const int error = retrying([&] { return ::fsync(fd); });
#endif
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

}  // namespace z80db::file_ops
