// An output's identity on POSIX systems: its owner, group, permission bits,
// extended attributes (the ACL among them) and file attributes, given to the
// file that is to take its place.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#endif

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "file_ops.hpp"
#include "posix/internal.hpp"

namespace z80db::file_ops {
namespace {

using namespace posix;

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

// Gives to the project of from (xfs, ext4 with project quotas), which counts
// its blocks against that project's quota.
bool same_project(int from, int to) {
#ifdef FS_IOC_FSGETXATTR
    struct fsxattr old_attr {
    }, attr{};
    // A file system without projects has nothing to keep.
    if (::ioctl(from, FS_IOC_FSGETXATTR, &old_attr) != 0) return true;
    if (::ioctl(to, FS_IOC_FSGETXATTR, &attr) != 0) return old_attr.fsx_projid == 0;
    if (attr.fsx_projid == old_attr.fsx_projid) return true;
    attr.fsx_projid = old_attr.fsx_projid;
    ::ioctl(to, FS_IOC_FSSETXATTR, &attr);
    return ::ioctl(to, FS_IOC_FSGETXATTR, &attr) == 0 && attr.fsx_projid == old_attr.fsx_projid;
#else
    (void)from;
    (void)to;
    return true;
#endif
}

}  // namespace

// trusted.* attributes are listed only to a runner with CAP_SYS_ADMIN; to any
// other the kernel answers as if there were none. Whether this runner has it is
// asked of the system by setting one on the aside file, still this run's own,
// and taking it off again. A runner without it sees all the rest, and gives it
// to the new file; it cannot see those, which privileged services alone set,
// and a rename drops them: the one limit of an ordinary user's run. Only where
// the file system itself says that the file holds attributes although the
// runner lists none (xfs tells whether a file has any) is the file known to
// hold hidden ones, and then it is copied into.
bool hides_identity(const aside_file& aside, int output_fd) {
    constexpr const char* probe = "trusted.z80db";
    if (::fsetxattr(aside.fd, probe, "", 0, XATTR_CREATE) == 0) {
        ::fremovexattr(aside.fd, probe);
        return false;
    }
#if defined(FS_IOC_FSGETXATTR) && defined(XFS_SUPER_MAGIC)
    struct statfs about {};
    struct fsxattr attr {};
    return ::fstatfs(output_fd, &about) == 0 && about.f_type == XFS_SUPER_MAGIC &&
           ::ioctl(output_fd, FS_IOC_FSGETXATTR, &attr) == 0 &&
           (attr.fsx_xflags & FS_XFLAG_HASATTR) && ::flistxattr(output_fd, nullptr, 0) == 0;
#else
    (void)output_fd;
    return false;
#endif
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
    if (!same_project(output_fd, aside.fd)) return false;
    // A file system that keeps no bits of its own refuses to change them; what
    // counts is whether the new file has the old one's.
    ::fchmod(aside.fd, old_st.st_mode & 07777);
    return ::fstat(aside.fd, &st) == 0 && st.st_uid == old_st.st_uid &&
           st.st_gid == old_st.st_gid && (st.st_mode & 07777) == (old_st.st_mode & 07777);
}

}  // namespace z80db::file_ops
