// macOS's extended-attribute and file-copying calls. The system's own headers
// (sys/xattr.h, copyfile.h) are used where the toolchain has them; a toolchain
// that builds for macOS without them gets these declarations, written as macOS
// documents the calls (getxattr(2), setxattr(2), removexattr(2), listxattr(2),
// copyfile(3)) and as its headers define the constants.
#ifndef Z80DB_POSIX_DARWIN_DECLARATIONS_HPP
#define Z80DB_POSIX_DARWIN_DECLARATIONS_HPP

#include <stdint.h>
#include <sys/types.h>

#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
extern "C" {
ssize_t flistxattr(int fd, char* namebuf, size_t size, int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, u_int32_t position,
                  int options);
int fsetxattr(int fd, const char* name, const void* value, size_t size, u_int32_t position,
              int options);
int fremovexattr(int fd, const char* name, int options);
}
#define XATTR_NOFOLLOW 0x0001
#define XATTR_CREATE 0x0002
#define XATTR_REPLACE 0x0004
#endif

#if __has_include(<copyfile.h>)
#include <copyfile.h>
#else
extern "C" {
typedef struct _copyfile_state* copyfile_state_t;
typedef uint32_t copyfile_flags_t;
int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags);
}
#define COPYFILE_ACL (1 << 0)
#define COPYFILE_STAT (1 << 1)
#define COPYFILE_XATTR (1 << 2)
#define COPYFILE_DATA (1 << 3)
#define COPYFILE_SECURITY (COPYFILE_STAT | COPYFILE_ACL)
#endif

#ifndef ENOATTR
#define ENOATTR 93  // sys/errno.h: attribute not found
#endif

#endif
