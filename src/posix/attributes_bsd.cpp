// What a file carries beyond its owner, group and bits on macOS and the BSDs:
// file flags (chflags), extended attributes and ACLs, each through the
// system's own calls. macOS: its six-argument extended-attribute calls and
// fcopyfile for the ACL. FreeBSD: extattr_* and acl_*. NetBSD: extattr_*; its
// ACLs are not read, so an output there is written into rather than replaced.
// OpenBSD keeps neither extended attributes nor ACLs: flags are all.
#include "posix/platform.hpp"

#if Z80DB_DARWIN || Z80DB_FREEBSD || Z80DB_NETBSD || Z80DB_OPENBSD
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "posix/attributes.hpp"

#if Z80DB_DARWIN
#include "posix/darwin_declarations.hpp"
#elif Z80DB_FREEBSD || Z80DB_NETBSD
#include <sys/extattr.h>
#endif
#if Z80DB_FREEBSD
#include <sys/acl.h>
#endif

namespace z80db::file_ops::posix {
namespace {

// One family of extended attributes as the system lists them: macOS has one,
// the BSDs' extattr calls a user and a system namespace.
struct attribute_family {
    int space = 0;
};

#if Z80DB_DARWIN
const std::vector<attribute_family> families{{0}};
constexpr int no_attribute = ENOATTR;

ssize_t list_names(int fd, attribute_family, char* buf, std::size_t size) {
    return ::flistxattr(fd, buf, size, 0);
}
ssize_t get_value(int fd, attribute_family, const char* name, void* buf, std::size_t size) {
    return ::fgetxattr(fd, name, buf, size, 0, 0);
}
bool set_value(int fd, attribute_family, const char* name, const std::string& value) {
    return ::fsetxattr(fd, name, value.data(), value.size(), 0, 0) == 0;
}
bool remove_value(int fd, attribute_family, const char* name) {
    return ::fremovexattr(fd, name, 0) == 0;
}
// The names, each ended by a NUL byte.
std::vector<std::string> split_names(const std::string& list) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = list.find('\0', at);
        names.push_back(list.substr(at, end - at));
        at = end == std::string::npos ? list.size() : end + 1;
    }
    return names;
}
#elif Z80DB_FREEBSD || Z80DB_NETBSD
const std::vector<attribute_family> families{{EXTATTR_NAMESPACE_USER}, {EXTATTR_NAMESPACE_SYSTEM}};
constexpr int no_attribute = ENOATTR;

ssize_t list_names(int fd, attribute_family family, char* buf, std::size_t size) {
    return ::extattr_list_fd(fd, family.space, buf, size);
}
ssize_t get_value(int fd, attribute_family family, const char* name, void* buf, std::size_t size) {
    return ::extattr_get_fd(fd, family.space, name, buf, size);
}
bool set_value(int fd, attribute_family family, const char* name, const std::string& value) {
    return ::extattr_set_fd(fd, family.space, name, value.data(), value.size()) >= 0;
}
bool remove_value(int fd, attribute_family family, const char* name) {
    return ::extattr_delete_fd(fd, family.space, name) == 0;
}
// The names, each after a byte that gives its length.
std::vector<std::string> split_names(const std::string& list) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t length = static_cast<unsigned char>(list[at]);
        names.push_back(list.substr(at + 1, length));
        at += 1 + length;
    }
    return names;
}
#else
const std::vector<attribute_family> families{};
#endif

#if !Z80DB_OPENBSD
// The names of one family of fd's attributes. A file system that keeps none
// has an empty list; a family the runner may not list (the BSDs' system
// namespace, to anyone but root) is skipped: a rename by such a runner drops
// it, the one limit of an ordinary user's run.
bool names_of(int fd, attribute_family family, std::vector<std::string>& names, bool& listed) {
    std::string list;
    listed = true;
    for (;;) {
        const ssize_t size = list_names(fd, family, nullptr, 0);
        if (size < 0) {
            listed = false;
            return errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM;
        }
        if (size == 0) return true;
        list.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = list_names(fd, family, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return false;
    }
    names = split_names(list);
    return true;
}

bool value_of(int fd, attribute_family family, const std::string& name,
              std::optional<std::string>& value) {
    for (;;) {
        const ssize_t size = get_value(fd, family, name.c_str(), nullptr, 0);
        if (size < 0) {
            value.reset();
            return errno == no_attribute;
        }
        std::string data(static_cast<std::size_t>(size), '\0');
        const ssize_t got = get_value(fd, family, name.c_str(), data.data(), data.size());
        if (got >= 0 && static_cast<std::size_t>(got) <= data.size()) {
            data.resize(static_cast<std::size_t>(got));
            value = std::move(data);
            return true;
        }
        if (got < 0 && errno != ERANGE) return false;
    }
}

// Gives to exactly the extended attributes of from that the runner may list.
bool same_extended_attributes(int from, int to) {
    for (const attribute_family family : families) {
        std::vector<std::string> old_names, new_names;
        bool old_listed = false, new_listed = false;
        if (!names_of(from, family, old_names, old_listed) ||
            !names_of(to, family, new_names, new_listed)) {
            return false;
        }
        if (!old_listed) continue;
        for (const auto& name : old_names) {
            std::optional<std::string> old_value, new_value;
            if (!value_of(from, family, name, old_value) || !value_of(to, family, name, new_value))
                return false;
            if (!old_value || old_value == new_value) continue;
            if (!set_value(to, family, name.c_str(), *old_value)) return false;
        }
        for (const auto& name : new_names) {
            if (std::find(old_names.begin(), old_names.end(), name) != old_names.end()) continue;
            if (!remove_value(to, family, name.c_str()) && errno != no_attribute) return false;
        }
    }
    return true;
}
#endif

// Gives to the ACL of from.
bool same_acl(int from, int to) {
#if Z80DB_DARWIN
    return ::fcopyfile(from, to, nullptr, COPYFILE_ACL) == 0;
#elif Z80DB_FREEBSD
    for (const acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_NFS4}) {
        const acl_t acl = ::acl_get_fd_np(from, type);
        if (acl == nullptr) {
            // A file system without ACLs of this kind.
            if (errno == EINVAL || errno == EOPNOTSUPP) continue;
            return false;
        }
        const bool set = ::acl_set_fd_np(to, acl, type) == 0;
        ::acl_free(acl);
        return set;
    }
    return true;
#else
    (void)from;
    (void)to;
    return true;
#endif
}

// Gives to the flags of from (hidden, no dump and the like). A flag the runner
// may not set (one only root sets) leaves the flags unlike, and the output is
// then written into, never replaced by a file without it.
bool same_flags(int from, int to) {
    struct stat old_st {
    }, st{};
    if (::fstat(from, &old_st) != 0 || ::fstat(to, &st) != 0) return false;
    if (st.st_flags == old_st.st_flags) return true;
    ::fchflags(to, old_st.st_flags);
    return ::fstat(to, &st) == 0 && st.st_flags == old_st.st_flags;
}

}  // namespace

bool same_attributes(int from, int to) {
#if Z80DB_OPENBSD
    return same_flags(from, to);
#else
    return same_extended_attributes(from, to) && same_acl(from, to) && same_flags(from, to);
#endif
}

bool attributes_hidden(int, int) {
    // NetBSD's ACLs are not read here: any output may hold one.
    return Z80DB_NETBSD;
}

bool give_default_acl(int, int, mode_t) {
    // macOS gives a new file what its folder passes on when the file is made;
    // the BSDs' default ACLs are not read here, and the file made in the
    // folder has from them what its system gives it.
    return false;
}

folder_flags flags_of_folder(int folder) {
    folder_flags flags;
    struct stat st {};
    if (::fstat(folder, &st) == 0) {
        const bool immutable = st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE);
        const bool append_only = st.st_flags & (UF_APPEND | SF_APPEND);
        flags.takes_new_names = !immutable;
        flags.takes_renames = !immutable && !append_only;
    }
    return flags;
}

}  // namespace z80db::file_ops::posix

#endif
