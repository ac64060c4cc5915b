// Names on POSIX systems: where an output is, followed on disk one symbolic
// link at a time, each as the kernel would follow it for the shell's ">", and
// which names stand for the process's own descriptors. Every step on the
// output works relative to its folder, held open, so that no name is looked up
// twice and any path the shell can write works, however long.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/platform.hpp"

#if Z80DB_LINUX
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "file_ops.hpp"
#include "posix/attributes.hpp"
#include "posix/internal.hpp"

namespace z80db::file_ops {
namespace {

using namespace posix;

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

#if Z80DB_LINUX
// The kernel's protection of links in shared sticky folders, as this machine
// sets it (fs.protected_symlinks). Where it cannot be read, it is taken as on:
// the safe side.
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
#endif

// A symbolic link in a sticky folder that others may write is followed only if
// it belongs to whoever follows it or to the folder's owner, where the kernel
// protects such links (Linux). Elsewhere the kernel follows any link, and so
// does the walk; on Linux built without its own calls, the kernel's own look at
// the path (open_output) refuses what it would not follow.
bool may_follow(const struct stat& folder, const struct stat& link) {
#if Z80DB_LINUX
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    if (link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return true;
    return protection("protected_symlinks") == 0;
#else
    (void)folder;
    (void)link;
    return true;
#endif
}

// How a folder is opened only to find names in, so that a folder that may be
// searched but not read serves as well: O_PATH on Linux, POSIX's O_SEARCH where
// the system has it. Without either, it must be readable.
#if Z80DB_LINUX
constexpr int search_only = O_PATH;
#elif defined(O_SEARCH)
constexpr int search_only = O_SEARCH;
#else
constexpr int search_only = O_RDONLY;
#endif

// Opens a folder to work relative to, only to find names in (see search_only).
// The folder is opened as "folder/.", so that a
// symbolic link as its last part is followed as the kernel follows a link in the middle of a path,
// which is how the output's own path passes it.
int open_folder(int base, const std::string& folder, int& fd) {
    const std::string inside = folder.empty() ? "." : folder + (folder.ends_with('/') ? "." : "/.");
    fd = open_at(base, inside.c_str(), search_only | O_DIRECTORY);
    return fd < 0 ? errno : 0;
}

// A folder of /proc, whose symbolic links to open files, working folders and
// roots (/proc/PID/fd/N, cwd, root) lead where their text does not say: the
// file of another mount namespace, a deleted file, a pipe. Without Linux's
// calls such a link is followed by its text, which leads nowhere or elsewhere:
// the kernel's look at the path then differs, and the path is opened as the
// shell opens it (see open_output).
bool on_proc(int folder) {
#if Z80DB_LINUX
    struct statfs about {};
    return ::fstatfs(folder, &about) == 0 && about.f_type == PROC_SUPER_MAGIC;
#else
    (void)folder;
    return false;
#endif
}

// Follows a path on disk, link by link, to the folder that holds its last name:
// the kernel resolves each folder (".." included) as it would for any open, and
// a symbolic link as the last name is followed only as the kernel would follow
// it for the shell's ">" (see may_follow).
class walk {
  public:
    static constexpr int magic_link = -1;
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
    // many links as the system follows, and magic_link for a link of /proc,
    // which only the kernel can follow.
    int follow() {
        if (on_proc(folder_)) return magic_link;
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
// (/proc/self/fd, to which /dev/fd leads, or its one thread's, on Linux; /dev/fd
// elsewhere); nothing when that cannot be told.
std::optional<bool> is_descriptor_folder(int folder) {
    struct stat st {
    }, fds{};
    if (::fstat(folder, &st) != 0) return std::nullopt;
#if Z80DB_LINUX
    for (const char* path : {"/proc/self/fd", "/proc/thread-self/fd"}) {
#else
    for (const char* path : {"/dev/fd"}) {
#endif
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

// The walk and the kernel found different files: the path changed in between.
constexpr int changed = -2;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the output as the shell's ">" opens it, by an open that would create
// the file, but without emptying it: for a path that only the kernel can
// follow, or that changed under the walk every time. The kernel then applies
// all of its own rules to the file it comes to, those of shared sticky folders
// among them, and the file it opens is the one written, in place. A file this
// open makes is dated back until the listing is in it, so that a run that
// fails leaves nothing that make takes for up to date.
int open_as_the_shell(const char* output_path, int& fd) {
    fd = open_at(AT_FDCWD, output_path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
    if (fd >= 0) {
        date_back(fd);
        return 0;
    }
    if (errno != EEXIST) return errno;
    fd = open_at(AT_FDCWD, output_path, O_WRONLY | O_CREAT | O_NOCTTY, 0666);
    return fd < 0 ? errno : 0;
}

// Opens the existing file name of folder for writing, found is that file as
// the walk saw it. Where the kernel may refuse the shell's ">" on it (another
// user's file in a sticky folder), the kernel is asked the way ">" asks it, by
// an open that would create the file; anywhere else it is opened plainly.
int open_existing(int folder, const std::string& name, const struct stat& found, int& fd) {
    struct stat folder_st {};
    if (::fstat(folder, &folder_st) != 0) return errno;
    const bool kernel_decides = (folder_st.st_mode & S_ISVTX) && found.st_uid != ::geteuid() &&
                                found.st_uid != folder_st.st_uid;
    const int flags = O_WRONLY | O_NOCTTY | O_NOFOLLOW | (kernel_decides ? O_CREAT : 0);
    fd = open_at(folder, name.c_str(), flags, 0666);
    // Gone, or a link now, since the walk looked: the path changed.
    if (fd < 0) return errno == ENOENT || errno == ELOOP ? changed : errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !same_file(st, found)) {
        ::close(fd);
        fd = -1;
        return changed;
    }
    return 0;
}

// Follows output_path link by link to its folder and last name, and opens the
// file there, if any, for writing. kernel is what the kernel found at the path
// (nullptr: nothing); changed when the walk comes elsewhere.
int walk_to_output(const char* output_path, const struct stat* kernel, output_place& place,
                   int& fd) {
    walk path(output_path);
    struct stat st {};
    for (;;) {
        if (const int error = path.next()) return error;
        if (::fstatat(path.folder(), path.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return errno;
            // Nothing there: a new output, if the kernel found nothing either.
            if (kernel != nullptr) return changed;
            place.folder_path = path.folder_name();
            place.name = path.name();
            place.folder = path.take_folder();
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) break;
        const int follow_error = path.follow();
        if (follow_error == walk::magic_link) {
            // Only the kernel knows where it leads: the file it comes to is
            // written in place, having no folder that the program could reach.
            place.in_place_only = true;
            return open_as_the_shell(output_path, fd);
        }
        if (follow_error != 0) return follow_error;
    }
    if (kernel == nullptr || !same_file(st, *kernel)) return changed;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (const int error = open_existing(path.folder(), path.name(), st, fd)) return error;
    place.folder_path = path.folder_name();
    place.name = path.name();
    place.folder = path.take_folder();
    return 0;
}

}  // namespace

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

int open_output(const char* output_path, output_place& place, int& fd) {
    fd = -1;
    if (*output_path == '\0') return ENOENT;
    for (int attempt = 0;; ++attempt) {
        // What the kernel itself finds at the path, every link followed as for
        // the shell's ">": the walk below must come to the same file, or the
        // kernel's file is the output. Both are looked at afresh each time, so
        // that a path changed once between the two looks settles.
        struct stat kernel {};
        const bool found = ::stat(output_path, &kernel) == 0;
        if (!found && errno != ENOENT) return errno;
        place = output_place{};
        const int error = walk_to_output(output_path, found ? &kernel : nullptr, place, fd);
        if (error == 0 || error != changed) return error;
        close_place(place);
        // The path changed between the kernel's look and the walk's every
        // time: it is opened as ">" opens it, and that file written in place.
        // Never the file of an earlier look reopened, which the kernel's rules
        // for the path as it is now have not seen.
        if (attempt == 2) {
            place.in_place_only = true;
            return open_as_the_shell(output_path, fd);
        }
    }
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
#if Z80DB_LINUX
    struct statx about {};
    if (fd >= 0 && ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &about) == 0 &&
        (about.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        (about.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
        facts.mount_point = true;
    }
#endif
    const folder_flags flags = flags_of_folder(place.folder);
    facts.folder_takes_renames = flags.takes_renames;
    facts.folder_takes_new_names = flags.takes_new_names;
    return facts;
}

void close_place(output_place& place) {
    if (place.folder >= 0) ::close(place.folder);
    place.folder = -1;
}

}  // namespace z80db::file_ops
