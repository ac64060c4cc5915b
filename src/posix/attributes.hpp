// What a file carries beyond its owner, group and permission bits: extended
// attributes, ACLs, file flags and the like. Each family of systems reaches
// them by calls of its own, in a file of its own: attributes_linux.cpp,
// attributes_bsd.cpp (macOS and the BSDs), and attributes_other.cpp for a
// system whose calls this program does not know.
#ifndef Z80DB_POSIX_ATTRIBUTES_HPP
#define Z80DB_POSIX_ATTRIBUTES_HPP

#include <sys/types.h>

namespace z80db::file_ops::posix {

// Gives to exactly what from carries: every extended attribute the
// runner can read, the ACL, and the file flags or attributes its owner may set.
// True when to holds all of it afterwards.
bool same_attributes(int from, int to);

// Whether output may carry what this runner cannot see, and so could not give
// a new file: attributes that the system lists only to a privileged runner, or
// any at all where this program has no way to read them. aside is a new file
// of this run's own, which may be used to ask the system.
bool attributes_hidden(int aside, int output);

// Gives fd, a file just made in folder (open only to find names in), the ACL
// that the folder's default ACL gives a file made there with mode, as the
// system does for a new file. False where the folder has none, or the system
// keeps no such thing.
bool give_default_acl(int folder, int fd, mode_t mode);

// Whether the folder lets names be added to it (not immutable), and lets its
// names be renamed or removed (neither immutable nor append-only), as far as
// its flags tell.
struct folder_flags {
    bool takes_new_names = true;
    bool takes_renames = true;
};
folder_flags flags_of_folder(int folder);

}  // namespace z80db::file_ops::posix

#endif
