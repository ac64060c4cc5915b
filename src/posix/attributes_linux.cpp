// Extended attributes, ACLs, file attributes and projects on Linux, through
// Linux's own calls.
#include "posix/platform.hpp"

#if Z80DB_LINUX
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "posix/attributes.hpp"

namespace z80db::file_ops::posix {
namespace {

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
}

// Gives to the project of from (xfs, ext4 with project quotas), which counts
// its blocks against that project's quota.
bool same_project(int from, int to) {
    struct fsxattr old_attr {
    }, attr{};
    // A file system without projects has nothing to keep.
    if (::ioctl(from, FS_IOC_FSGETXATTR, &old_attr) != 0) return true;
    if (::ioctl(to, FS_IOC_FSGETXATTR, &attr) != 0) return old_attr.fsx_projid == 0;
    if (attr.fsx_projid == old_attr.fsx_projid) return true;
    attr.fsx_projid = old_attr.fsx_projid;
    ::ioctl(to, FS_IOC_FSSETXATTR, &attr);
    return ::ioctl(to, FS_IOC_FSGETXATTR, &attr) == 0 && attr.fsx_projid == old_attr.fsx_projid;
}

// The default ACL of folder (a folder open only to find names in), when it has
// one.
bool default_acl_of(int folder, std::string& acl) {
    constexpr const char* name = "system.posix_acl_default";
    const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string by_path = "/proc/self/fd/" + std::to_string(folder);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = readable >= 0 ? ::fgetxattr(readable, name, nullptr, 0)
                                           : ::getxattr(by_path.c_str(), name, nullptr, 0);
        if (size <= 0) break;
        acl.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = readable >= 0
                                ? ::fgetxattr(readable, name, acl.data(), acl.size())
                                : ::getxattr(by_path.c_str(), name, acl.data(), acl.size());
        if (got >= 0) {
            acl.resize(static_cast<std::size_t>(got));
            if (readable >= 0) ::close(readable);
            return true;
        }
        if (errno != ERANGE) break;
    }
    if (readable >= 0) ::close(readable);
    return false;
}

// Turns a folder's default ACL, in the form the system stores it (a 4-byte
// version, then entries of a 2-byte tag, 2-byte permissions and 4-byte id),
// into the ACL of a file made there with mode: the owner's, the mask's (the
// group's where there is no mask) and the others' entries lose what mode
// does not grant, as the kernel does when it makes the file.
void new_file_acl(std::string& acl, mode_t mode) {
    constexpr std::uint16_t user_obj = 0x01, group_obj = 0x04, mask = 0x10, other = 0x20;
    const auto tag_at = [&](std::size_t at) {
        std::uint16_t tag;
        std::memcpy(&tag, acl.data() + at, sizeof tag);
        return tag;
    };
    const auto limit = [&](std::size_t at, unsigned allowed) {
        std::uint16_t perm;
        std::memcpy(&perm, acl.data() + at + 2, sizeof perm);
        perm = static_cast<std::uint16_t>(perm & allowed);
        std::memcpy(acl.data() + at + 2, &perm, sizeof perm);
    };
    bool has_mask = false;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) has_mask |= tag_at(at) == mask;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        const std::uint16_t tag = tag_at(at);
        if (tag == user_obj) limit(at, (mode >> 6) & 7);
        if (tag == other) limit(at, mode & 7);
        if (tag == (has_mask ? mask : group_obj)) limit(at, (mode >> 3) & 7);
    }
}

}  // namespace

bool same_attributes(int from, int to) {
    // The ACL sets the group bits; the bits, set after it, set its mask.
    return same_extended_attributes(from, to) && same_file_attributes(from, to) &&
           same_project(from, to);
}

// trusted.* attributes are listed only to a runner with CAP_SYS_ADMIN; to any
// other the kernel answers as if there were none. Whether this runner has it is
// asked of the system by setting one on the aside file, still this run's own,
// and taking it off again. A runner without it sees all the rest, and gives it
// to the new file; it cannot see those, which privileged services alone set,
// and a rename drops them: the one limit of an ordinary user's run. Only where
// the file system itself says that the file holds attributes although the
// runner lists none (xfs tells whether a file has any) is the file known to
// hold hidden ones, and then it is copied into.
bool attributes_hidden(int aside, int output_fd) {
    constexpr const char* probe = "trusted.z80db";
    if (::fsetxattr(aside, probe, "", 0, XATTR_CREATE) == 0) {
        ::fremovexattr(aside, probe);
        return false;
    }
    struct statfs about {};
    struct fsxattr attr {};
    return ::fstatfs(output_fd, &about) == 0 && about.f_type == XFS_SUPER_MAGIC &&
           ::ioctl(output_fd, FS_IOC_FSGETXATTR, &attr) == 0 &&
           (attr.fsx_xflags & FS_XFLAG_HASATTR) && ::flistxattr(output_fd, nullptr, 0) == 0;
}

bool give_default_acl(int folder, int fd, mode_t mode) {
    std::string acl;
    if (!default_acl_of(folder, acl)) return false;
    new_file_acl(acl, mode);
    return ::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

folder_flags flags_of_folder(int folder) {
    folder_flags flags;
    struct statx about {};
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &about) == 0) {
        const bool append_only = about.stx_attributes & STATX_ATTR_APPEND;
        const bool immutable = about.stx_attributes & STATX_ATTR_IMMUTABLE;
        flags.takes_renames = !append_only && !immutable;
        flags.takes_new_names = !immutable;
    }
    return flags;
}

}  // namespace z80db::file_ops::posix

#endif
