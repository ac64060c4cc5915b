// Aside files on POSIX systems: the file a listing is written into before it
// takes the output's place, without a name where the system allows it, and
// how it takes that place.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "file_ops.hpp"
#include "posix/internal.hpp"

namespace z80db::file_ops {
namespace {

using namespace posix;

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

// The name by which the process can reach the file open on descriptor fd.
std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

namespace posix {

// The name of an aside file: short and of one form whatever the output is
// called, so that it fits wherever the output's name fits, and says what it is.
std::string aside_name() {
    return ".z80db-" + random_suffix() + ".tmp";
}

}  // namespace posix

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
    release_name();
    return error;
}

bool rename_refused(int error) {
    return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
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
    release_name();
    aside = aside_file{};
}

}  // namespace z80db::file_ops
