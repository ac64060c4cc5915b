// An output's identity on POSIX systems: its owner, group and permission bits,
// and what it carries besides (attributes.hpp), given to the file that is to
// take its place.
#include <sys/stat.h>
#include <unistd.h>

#include "file_ops.hpp"
#include "posix/attributes.hpp"

namespace z80db::file_ops {
using namespace posix;

// What this runner cannot see of an output (see attributes_hidden) would be
// lost by a rename: such an output is copied into.
bool hides_identity(const aside_file& aside, int output_fd) {
    return attributes_hidden(aside.fd, output_fd);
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
    if (!same_attributes(output_fd, aside.fd)) return false;
    // A file system that keeps no bits of its own refuses to change them; what
    // counts is whether the new file has the old one's.
    ::fchmod(aside.fd, old_st.st_mode & 07777);
    return ::fstat(aside.fd, &st) == 0 && st.st_uid == old_st.st_uid &&
           st.st_gid == old_st.st_gid && (st.st_mode & 07777) == (old_st.st_mode & 07777);
}

}  // namespace z80db::file_ops
