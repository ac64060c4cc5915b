// Aside files on POSIX systems: the file a listing is written into before it
// takes the output's place, without a name where the system allows it, and
// how it takes that place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_ops.hpp"
#include "posix/attributes.hpp"
#include "posix/internal.hpp"
#include "posix/platform.hpp"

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

#if Z80DB_LINUX
// The name by which the process can reach the file open on descriptor fd.
std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}
#endif

// The bits a new aside file was made with, set again: a file system that takes
// a new file's access from elsewhere (a network file system's inherited ACL)
// is told again. Where it keeps no bits (FAT), it refuses, and its mount
// options alone decide.
int make_private(int fd) {
    ::fchmod(fd, 0600);
    return 0;
}

// The folders a detached aside file may be made in, in the order they are tried.
std::vector<std::string> temporary_folders() {
    std::vector<std::string> folders;
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
        folders.emplace_back(tmpdir);
    }
    for (const char* folder : {"/tmp", "/var/tmp"}) {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.emplace_back(folder);
        }
    }
    return folders;
}

// Makes a file without a name in folder, or one whose name is removed at once;
// ENOSPC when its file system has less than room bytes free.
int detached_in(const std::string& folder, std::uint64_t room, int& fd) {
    fd = -1;
#if Z80DB_LINUX
    fd = open_at(AT_FDCWD, folder.c_str(), O_RDWR | O_TMPFILE, 0600);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOENT || errno == ENOTDIR ||
                   errno == EACCES)) {
        return errno;
    }
#endif
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        const std::string path = folder + "/" + aside_name();
        // Named only for the moment it takes to remove the name again.
        const signals_blocked blocked;
        fd = open_at(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno != EEXIST) return errno;
        if (fd >= 0) {
            if (const int error = remove_made_name(AT_FDCWD, path.c_str())) {
                ::close(fd);
                fd = -1;
                return error;
            }
        }
    }
    if (fd < 0) return EEXIST;
    if (int error = make_private(fd); error == 0 && room > 0) {
        struct statvfs space {};
        if (::fstatvfs(fd, &space) == 0 &&
            static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < room) {
            error = ENOSPC;
        }
        if (error != 0) {
            ::close(fd);
            fd = -1;
            return error;
        }
    }
    return 0;
}

// Removes the aside file's name. In a sticky folder, a file already given the
// output's owner can be removed only by that owner: it is taken back first,
// so that a runner who may change owners leaves nothing behind either.
void remove_name(const aside_file& aside) {
    const int error = remove_made_name(aside.folder, aside.name.c_str());
    if ((error == EPERM || error == EACCES) && ::fchown(aside.fd, ::geteuid(), ::getegid()) == 0) {
        remove_made_name(aside.folder, aside.name.c_str());
    }
}

// The umask of the process, as a new file made by the shell's ">" gets it.
mode_t process_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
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
#if Z80DB_LINUX
    // A file without a name, given one only once it is whole. Where the file
    // system or the kernel has no such files, or /proc is not there to link one
    // in by, a named file instead.
    aside.fd = open_at(place.folder, ".", O_RDWR | O_TMPFILE, 0600);
    if (aside.fd >= 0) {
        if (::access(descriptor_path(aside.fd).c_str(), F_OK) == 0) {
            aside.folder = place.folder;
            aside.in_folder = true;
            return make_private(aside.fd);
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
        const int fd = open_at(place.folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        guard_name(place.folder, name);
        aside.fd = fd;
        aside.folder = place.folder;
        aside.in_folder = true;
        aside.name = std::move(name);
        return make_private(fd);
    }
    return EEXIST;
}

int create_detached_aside(std::uint64_t room, aside_file& aside) {
    aside = aside_file{};
    int first_error = 0;
    std::string first_folder;
    for (const std::string& folder : temporary_folders()) {
        const int error = detached_in(folder, room, aside.fd);
        if (error == 0) {
            aside.temp_folder = folder;
            return 0;
        }
        if (error == EMFILE || error == ENFILE) return error;
        if (first_error == 0) {
            first_error = error;
            first_folder = folder;
        }
    }
    // The folder the user chose, or the first the system has, is named.
    aside.temp_folder = first_folder;
    return first_error;
}

int open_up_new(const aside_file& aside, const output_place& place) {
    // With a default ACL in the folder, the umask plays no part: the new file's
    // ACL is the default one, as a file made with 0666 gets it.
    if (give_default_acl(place.folder, aside.fd, 0666)) return 0;
    return ::fchmod(aside.fd, 0666 & ~process_umask()) == 0 ? 0 : errno;
}

int place_aside(aside_file& aside, const output_place& place, bool replace, bool may_name, int&) {
    const signals_blocked blocked;
#if Z80DB_LINUX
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
#else
    // Every aside file in the folder was made with a name.
    (void)replace;
    (void)may_name;
#endif
    const int error = retrying([&] {
        return ::renameat(place.folder, aside.name.c_str(), place.folder, place.name.c_str());
    });
    if (error != 0) remove_name(aside);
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
    if (!aside.name.empty()) remove_name(aside);
    if (aside.fd >= 0) ::close(aside.fd);
    release_name();
    aside = aside_file{};
}

}  // namespace z80db::file_ops
