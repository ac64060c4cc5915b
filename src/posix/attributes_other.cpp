// What a file carries beyond its owner, group and bits, on a system whose calls
// for it this program does not know (and on Linux built without Linux's own
// calls): nothing of it can be read or given, so an existing output may always
// carry something that a new file would lack, and is written into, never
// replaced by a rename that could drop it unseen.
#include "posix/platform.hpp"

#if !Z80DB_LINUX && !Z80DB_DARWIN && !Z80DB_FREEBSD && !Z80DB_NETBSD && !Z80DB_OPENBSD
#include "posix/attributes.hpp"

namespace z80db::file_ops::posix {

bool same_attributes(int, int) {
    return false;
}

bool attributes_hidden(int, int) {
    return true;
}

bool give_default_acl(int, int, mode_t) {
    return false;
}

folder_flags flags_of_folder(int) {
    return {};
}

}  // namespace z80db::file_ops::posix

#endif
