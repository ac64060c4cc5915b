// Which system's own calls the POSIX file operations use, decided here and
// nowhere else. Everything outside these switches is POSIX.1-2017, or shared by
// macOS and the BSDs where a switch says so.
//
// Z80DB_LINUX: Linux's own calls (files without names, /proc, copy_file_range,
// fallocate, statx, open file description locks, the Linux forms of the
// extended-attribute calls, the file-attribute ioctls). Off when the program
// is built with Z80DB_PORTABLE_POSIX: on Linux that is the program as it would
// be on a system that has none of them, so that its portable paths are tried
// where the tests run.
//
// Z80DB_DARWIN, Z80DB_FREEBSD, Z80DB_NETBSD, Z80DB_OPENBSD: the system, for
// the calls only it has (macOS's F_FULLFSYNC and six-argument extended-attribute
// calls, the BSDs' extattr calls).
//
// Z80DB_FILE_FLAGS: files carry flags in st_flags, set with fchflags (hidden,
// no dump, append-only, immutable and the like): macOS and the BSDs.
//
// Z80DB_STATFS_TYPE_NAME: fstatfs names a file system by its type's name
// (f_fstypename): macOS, FreeBSD and OpenBSD.
#ifndef Z80DB_POSIX_PLATFORM_HPP
#define Z80DB_POSIX_PLATFORM_HPP

#include <sys/stat.h>
#include <time.h>

#if defined(__linux__) && !defined(Z80DB_PORTABLE_POSIX)
#define Z80DB_LINUX 1
#else
#define Z80DB_LINUX 0
#endif

#if defined(__APPLE__) && defined(__MACH__)
#define Z80DB_DARWIN 1
#else
#define Z80DB_DARWIN 0
#endif
#if defined(__FreeBSD__)
#define Z80DB_FREEBSD 1
#else
#define Z80DB_FREEBSD 0
#endif
#if defined(__NetBSD__)
#define Z80DB_NETBSD 1
#else
#define Z80DB_NETBSD 0
#endif
#if defined(__OpenBSD__)
#define Z80DB_OPENBSD 1
#else
#define Z80DB_OPENBSD 0
#endif

#if Z80DB_DARWIN || Z80DB_FREEBSD || Z80DB_NETBSD || Z80DB_OPENBSD
#define Z80DB_FILE_FLAGS 1
#else
#define Z80DB_FILE_FLAGS 0
#endif
#if Z80DB_DARWIN || Z80DB_FREEBSD || Z80DB_OPENBSD
#define Z80DB_STATFS_TYPE_NAME 1
#else
#define Z80DB_STATFS_TYPE_NAME 0
#endif

namespace z80db::file_ops::posix {

// The time a file's content last changed, to the nanosecond: st_mtim in
// POSIX.1-2008, st_mtimespec on macOS.
inline timespec modified_time(const struct stat& st) {
#if Z80DB_DARWIN
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

}  // namespace z80db::file_ops::posix

#endif
