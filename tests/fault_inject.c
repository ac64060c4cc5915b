/* Disturbs one file-system call of a program, from outside it: loaded with
 * LD_PRELOAD into a dynamically linked build, it stands in front of the C
 * library's file calls and thread start, counts the calls made once main has
 * started, and disturbs the one whose number is asked for.
 *
 * Environment:
 *   FAULT_AT    the number of the call to disturb, from 1; 0 or unset only counts
 *   FAULT_CALL  when set, only calls of this name are numbered ("write", "open";
 *               open64 counts as open, and so on)
 *   FAULT_MODE  fail   the call fails with an error such a call really gives
 *               eintr  a read or write is interrupted before it moves anything
 *               short  a read or write moves half of what was asked (at least a byte)
 *               kill   the process is killed (SIGKILL) when it makes the call
 *               term   the process is sent SIGTERM when it makes the call, which
 *                      it handles when it has not blocked it, else later; the call
 *                      then goes on
 *               abort  the same with SIGABRT, as abort() or a fault would end it
 *               stop   the process stops itself (SIGSTOP) before it makes the call,
 *                      so that a test can change the files around it; the call
 *                      goes on once the process is continued
 *               In the eintr and short modes only reads and writes are counted.
 *   FAULT_NO_TMPFILE  when set, an open that would make a file without a name
 *               (O_TMPFILE) fails with EOPNOTSUPP, uncounted, as on a file system
 *               without such files: the program then names its files
 *   FAULT_LOG   a file that gets "disturbed K NAME ERRNO" when call K is disturbed
 *               (ERRNO is the error it gives in the fail mode, else 0; a close
 *               or a flush adds "written" when data was written through that
 *               descriptor since it was opened), and
 *               "calls N NAME=COUNT..." when the program exits normally.
 *
 * The calls are counted over all threads. What this library does for itself
 * (its log) goes straight to the kernel and is not counted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

enum mode { mode_fail, mode_eintr, mode_short, mode_kill, mode_term, mode_abort, mode_stop };

static long fault_at;
static enum mode fault_mode = mode_fail;
static const char* log_path;
static const char* fault_call;
static int no_tmpfile;
static int armed;  /* set once main starts */
static long calls; /* numbered calls so far, updated atomically */

/* Counts of the calls counted, by name, for the closing line of the log. */
#define MAX_NAMES 48
static const char* names[MAX_NAMES];
static long name_counts[MAX_NAMES];

static void count_name(const char* name) {
    for (int i = 0; i < MAX_NAMES; ++i) {
        const char* seen = __atomic_load_n(&names[i], __ATOMIC_ACQUIRE);
        if (seen == NULL) {
            const char* expected = NULL;
            if (!__atomic_compare_exchange_n(&names[i], &expected, name, 0, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)) {
                seen = expected;
            } else {
                seen = name;
            }
        }
        if (strcmp(seen, name) == 0) {
            __atomic_fetch_add(&name_counts[i], 1, __ATOMIC_RELAXED);
            return;
        }
    }
}

static void log_line(const char* text) {
    if (log_path == NULL) return;
    const int saved = errno;
    const long fd =
        syscall(SYS_openat, AT_FDCWD, log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        syscall(SYS_write, fd, text, strlen(text));
        syscall(SYS_close, fd);
    }
    errno = saved;
}

/* Whether this call is the one to disturb. io tells a read or write; error is
 * what the call gives when it fails, and note a word more, for the log. */
static int disturb_noted(const char* name, int io, int error, const char* note) {
    if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE)) return 0;
    if (!io && (fault_mode == mode_eintr || fault_mode == mode_short)) return 0;
    count_name(name);
    if (fault_call != NULL && strcmp(name, fault_call) != 0) return 0;
    const long k = __atomic_add_fetch(&calls, 1, __ATOMIC_ACQ_REL);
    if (k != fault_at) return 0;
    char line[128];
    snprintf(line, sizeof line, "disturbed %ld %s %d%s\n", k, name,
             fault_mode == mode_fail ? error : 0, note);
    log_line(line);
    if (fault_mode == mode_kill) {
        syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
        for (;;) pause();
    }
    if (fault_mode == mode_term || fault_mode == mode_abort) {
        syscall(SYS_kill, syscall(SYS_getpid), fault_mode == mode_term ? SIGTERM : SIGABRT);
        return 0;
    }
    if (fault_mode == mode_stop) {
        syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
        return 0;
    }
    return 1;
}
static int disturb(const char* name, int io, int error) {
    return disturb_noted(name, io, error, "");
}

/* Descriptors that data was written through since they were opened. */
#define MAX_FDS 4096
static unsigned char written_fds[MAX_FDS];
static void mark_written(int fd, ssize_t done) {
    if (done > 0 && fd >= 0 && fd < MAX_FDS)
        __atomic_store_n(&written_fds[fd], 1, __ATOMIC_RELAXED);
}

static void* next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (f == NULL) {
        static const char message[] = "fault_inject: a C library function is missing\n";
        syscall(SYS_write, 2, message, sizeof message - 1);
        abort();
    }
    return f;
}

/* The C library's own function, looked up once. */
#define REAL(name)                                                         \
    (__extension__({                                                       \
        static __typeof__(&name) found_;                                   \
        __typeof__(&name) f_ = __atomic_load_n(&found_, __ATOMIC_ACQUIRE); \
        if (f_ == NULL) {                                                  \
            f_ = (__typeof__(&name))next(#name);                           \
            __atomic_store_n(&found_, f_, __ATOMIC_RELEASE);               \
        }                                                                  \
        f_;                                                                \
    }))

static void write_summary(void) {
    char line[2048];
    size_t used =
        (size_t)snprintf(line, sizeof line, "calls %ld", __atomic_load_n(&calls, __ATOMIC_ACQUIRE));
    for (int i = 0; i < MAX_NAMES && names[i] != NULL && used < sizeof line; ++i) {
        used +=
            (size_t)snprintf(line + used, sizeof line - used, " %s=%ld", names[i], name_counts[i]);
    }
    if (used < sizeof line - 1) {
        line[used] = '\n';
        line[used + 1] = '\0';
    } else {
        line[sizeof line - 2] = '\n';
    }
    log_line(line);
}

__attribute__((constructor)) static void setup(void) {
    const char* at = getenv("FAULT_AT");
    fault_at = at != NULL ? strtol(at, NULL, 10) : 0;
    const char* mode = getenv("FAULT_MODE");
    if (mode != NULL) {
        if (strcmp(mode, "eintr") == 0) fault_mode = mode_eintr;
        if (strcmp(mode, "short") == 0) fault_mode = mode_short;
        if (strcmp(mode, "kill") == 0) fault_mode = mode_kill;
        if (strcmp(mode, "term") == 0) fault_mode = mode_term;
        if (strcmp(mode, "abort") == 0) fault_mode = mode_abort;
        if (strcmp(mode, "stop") == 0) fault_mode = mode_stop;
    }
    log_path = getenv("FAULT_LOG");
    fault_call = getenv("FAULT_CALL");
    no_tmpfile = getenv("FAULT_NO_TMPFILE") != NULL;
}

/* Counting starts with main, after the C and C++ libraries have set themselves up. */
typedef int (*main_fn)(int, char**, char**);
static main_fn real_main;

static int counted_main(int argc, char** argv, char** envp) {
    __atomic_store_n(&armed, 1, __ATOMIC_RELEASE);
    const int status = real_main(argc, argv, envp);
    __atomic_store_n(&armed, 0, __ATOMIC_RELEASE);
    write_summary();
    return status;
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    real_main = main;
    const __typeof__(&__libc_start_main) start =
        __extension__(__typeof__(&__libc_start_main)) next("__libc_start_main");
    return start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

/* The program's exit goes through exit() too when main does not return. */
__attribute__((destructor)) static void finish(void) {
    if (__atomic_exchange_n(&armed, 0, __ATOMIC_ACQ_REL)) write_summary();
}

static int fail(int error) {
    errno = error;
    return -1;
}

#define FAIL_IF_DISTURBED(name, error) \
    if (disturb(name, 0, error)) return fail(error)

#define NO_TMPFILE_IF_ASKED(flags) \
    if (no_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) return fail(EOPNOTSUPP)

/* Opening. */
#define MODE_ARG(flags, mode)                                    \
    mode_t mode = 0;                                             \
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) { \
        va_list ap;                                              \
        va_start(ap, flags);                                     \
        mode = va_arg(ap, mode_t);                               \
        va_end(ap);                                              \
    }

int open(const char* path, int flags, ...) {
    MODE_ARG(flags, mode)
    NO_TMPFILE_IF_ASKED(flags);
    FAIL_IF_DISTURBED("open", EACCES);
    return REAL(open)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    MODE_ARG(flags, mode)
    NO_TMPFILE_IF_ASKED(flags);
    FAIL_IF_DISTURBED("open", EACCES);
    return REAL(open64)(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    MODE_ARG(flags, mode)
    NO_TMPFILE_IF_ASKED(flags);
    FAIL_IF_DISTURBED("openat", EACCES);
    return REAL(openat)(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
    MODE_ARG(flags, mode)
    NO_TMPFILE_IF_ASKED(flags);
    FAIL_IF_DISTURBED("openat", EACCES);
    return REAL(openat64)(dir, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
    FAIL_IF_DISTURBED("creat", EACCES);
    return REAL(creat)(path, mode);
}
int creat64(const char* path, mode_t mode) {
    FAIL_IF_DISTURBED("creat", EACCES);
    return REAL(creat64)(path, mode);
}
int mkstemp(char* templ) {
    FAIL_IF_DISTURBED("mkstemp", EACCES);
    return REAL(mkstemp)(templ);
}
int mkstemp64(char* templ) {
    FAIL_IF_DISTURBED("mkstemp", EACCES);
    return REAL(mkstemp64)(templ);
}
int mkostemp(char* templ, int flags) {
    FAIL_IF_DISTURBED("mkostemp", EACCES);
    return REAL(mkostemp)(templ, flags);
}
int mkostemp64(char* templ, int flags) {
    FAIL_IF_DISTURBED("mkostemp", EACCES);
    return REAL(mkostemp64)(templ, flags);
}
int mkstemps(char* templ, int suffix) {
    FAIL_IF_DISTURBED("mkstemps", EACCES);
    return REAL(mkstemps)(templ, suffix);
}
int mkostemps(char* templ, int suffix, int flags) {
    FAIL_IF_DISTURBED("mkostemps", EACCES);
    return REAL(mkostemps)(templ, suffix, flags);
}
int dup(int fd) {
    FAIL_IF_DISTURBED("dup", EMFILE);
    return REAL(dup)(fd);
}
int dup2(int fd, int to) {
    FAIL_IF_DISTURBED("dup2", EMFILE);
    return REAL(dup2)(fd, to);
}
int dup3(int fd, int to, int flags) {
    FAIL_IF_DISTURBED("dup3", EMFILE);
    return REAL(dup3)(fd, to, flags);
}
/* Only the duplicating and locking commands are counted: the others ask about
 * a descriptor. */
static int dup_disturbed(int cmd) {
    return (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && disturb("fcntl_dupfd", 0, EMFILE);
}
static int lock_disturbed(int cmd) {
    return (cmd == F_SETLKW || cmd == F_OFD_SETLKW) && disturb("fcntl_lock", 0, ENOLCK);
}
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (dup_disturbed(cmd)) return fail(EMFILE);
    if (lock_disturbed(cmd)) return fail(ENOLCK);
    return REAL(fcntl)(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (dup_disturbed(cmd)) return fail(EMFILE);
    if (lock_disturbed(cmd)) return fail(ENOLCK);
    return REAL(fcntl64)(fd, cmd, arg);
}

/* Reading and writing. A failed write reports a full disk when its number is
 * odd and an I/O error when it is even, so that a sweep meets both. */
static int write_error(void) {
    return fault_at % 2 != 0 ? ENOSPC : EIO;
}
static size_t part(size_t n) {
    return n > 1 ? n / 2 : n;
}

ssize_t read(int fd, void* buf, size_t n) {
    if (disturb("read", 1, EIO)) {
        if (fault_mode == mode_eintr) return fail(EINTR);
        if (fault_mode == mode_short) return REAL(read)(fd, buf, part(n));
        return fail(EIO);
    }
    return REAL(read)(fd, buf, n);
}
ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    if (disturb("pread", 1, EIO)) {
        if (fault_mode == mode_eintr) return fail(EINTR);
        if (fault_mode == mode_short) return REAL(pread)(fd, buf, part(n), at);
        return fail(EIO);
    }
    return REAL(pread)(fd, buf, n, at);
}
ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
    if (disturb("pread", 1, EIO)) {
        if (fault_mode == mode_eintr) return fail(EINTR);
        if (fault_mode == mode_short) return REAL(pread64)(fd, buf, part(n), at);
        return fail(EIO);
    }
    return REAL(pread64)(fd, buf, n, at);
}
ssize_t write(int fd, const void* buf, size_t n) {
    if (disturb("write", 1, write_error())) {
        if (fault_mode == mode_eintr) return fail(EINTR);
        if (fault_mode == mode_short) return REAL(write)(fd, buf, part(n));
        return fail(write_error());
    }
    const ssize_t done = REAL(write)(fd, buf, n);
    mark_written(fd, done);
    return done;
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (disturb("pwrite", 1, write_error())) {
        if (fault_mode == mode_eintr) return fail(EINTR);
        if (fault_mode == mode_short) return REAL(pwrite)(fd, buf, part(n), at);
        return fail(write_error());
    }
    const ssize_t done = REAL(pwrite)(fd, buf, n, at);
    mark_written(fd, done);
    return done;
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    if (disturb("pwrite", 1, write_error())) {
        if (fault_mode == mode_eintr) return fail(EINTR);
        if (fault_mode == mode_short) return REAL(pwrite64)(fd, buf, part(n), at);
        return fail(write_error());
    }
    const ssize_t done = REAL(pwrite64)(fd, buf, n, at);
    mark_written(fd, done);
    return done;
}

ssize_t copy_file_range(int from, off64_t* from_at, int to, off64_t* to_at, size_t n,
                        unsigned flags) {
    if (disturb("copy_file_range", 1, write_error())) {
        if (fault_mode == mode_eintr) return fail(EINTR);
        if (fault_mode == mode_short)
            n = part(n);
        else
            return fail(write_error());
    }
    const ssize_t done = REAL(copy_file_range)(from, from_at, to, to_at, n, flags);
    mark_written(to, done);
    return done;
}

/* Closing, truncating, syncing, permissions. A failed close has still closed
 * the descriptor, as on Linux: the error reports an earlier write that was lost. */
int close(int fd) {
    int was_written = 0;
    if (fd >= 0 && fd < MAX_FDS)
        was_written = __atomic_exchange_n(&written_fds[fd], 0, __ATOMIC_RELAXED);
    if (disturb_noted("close", 0, EIO, was_written ? " written" : "")) {
        REAL(close)(fd);
        return fail(EIO);
    }
    return REAL(close)(fd);
}
int ftruncate(int fd, off_t length) {
    FAIL_IF_DISTURBED("ftruncate", EIO);
    return REAL(ftruncate)(fd, length);
}
int ftruncate64(int fd, off64_t length) {
    FAIL_IF_DISTURBED("ftruncate", EIO);
    return REAL(ftruncate64)(fd, length);
}
/* A flush reports a write that was lost, as a close may. */
static const char* written_note(int fd) {
    return fd >= 0 && fd < MAX_FDS && __atomic_load_n(&written_fds[fd], __ATOMIC_RELAXED)
               ? " written"
               : "";
}
int fsync(int fd) {
    if (disturb_noted("fsync", 0, EIO, written_note(fd))) return fail(EIO);
    return REAL(fsync)(fd);
}
int fdatasync(int fd) {
    if (disturb_noted("fdatasync", 0, EIO, written_note(fd))) return fail(EIO);
    return REAL(fdatasync)(fd);
}
int fchmod(int fd, mode_t mode) {
    FAIL_IF_DISTURBED("fchmod", EPERM);
    return REAL(fchmod)(fd, mode);
}
int fchown(int fd, uid_t owner, gid_t group) {
    FAIL_IF_DISTURBED("fchown", EPERM);
    return REAL(fchown)(fd, owner, group);
}

int futimens(int fd, const struct timespec times[2]) {
    FAIL_IF_DISTURBED("futimens", EPERM);
    return REAL(futimens)(fd, times);
}
int flock(int fd, int op) {
    FAIL_IF_DISTURBED("flock", ENOLCK);
    return REAL(flock)(fd, op);
}

/* Reserving room: a full disk. */
int fallocate(int fd, int mode, off_t at, off_t n) {
    FAIL_IF_DISTURBED("fallocate", ENOSPC);
    return REAL(fallocate)(fd, mode, at, n);
}
int fallocate64(int fd, int mode, off64_t at, off64_t n) {
    FAIL_IF_DISTURBED("fallocate", ENOSPC);
    return REAL(fallocate64)(fd, mode, at, n);
}

/* Asking a file's file system or its driver: a request it does not know. */
int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    FAIL_IF_DISTURBED("ioctl", ENOTTY);
    return REAL(ioctl)(fd, request, arg);
}

/* Extended attributes: a file system that has none, a name the runner may not
 * read or set. */
ssize_t flistxattr(int fd, char* list, size_t n) {
    FAIL_IF_DISTURBED("flistxattr", EACCES);
    return REAL(flistxattr)(fd, list, n);
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t n) {
    FAIL_IF_DISTURBED("fgetxattr", EACCES);
    return REAL(fgetxattr)(fd, name, value, n);
}
int fsetxattr(int fd, const char* name, const void* value, size_t n, int flags) {
    FAIL_IF_DISTURBED("fsetxattr", EPERM);
    return REAL(fsetxattr)(fd, name, value, n, flags);
}
int fremovexattr(int fd, const char* name) {
    FAIL_IF_DISTURBED("fremovexattr", EPERM);
    return REAL(fremovexattr)(fd, name);
}

/* Looking at files. */
int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
    FAIL_IF_DISTURBED("statx", EIO);
    return REAL(statx)(dir, path, flags, mask, st);
}
int fstat(int fd, struct stat* st) {
    FAIL_IF_DISTURBED("fstat", EIO);
    return REAL(fstat)(fd, st);
}
int fstatfs(int fd, struct statfs* st) {
    FAIL_IF_DISTURBED("fstatfs", EIO);
    return REAL(fstatfs)(fd, st);
}
int fstatfs64(int fd, struct statfs64* st) {
    FAIL_IF_DISTURBED("fstatfs", EIO);
    return REAL(fstatfs64)(fd, st);
}
int fstatvfs(int fd, struct statvfs* st) {
    FAIL_IF_DISTURBED("fstatvfs", EIO);
    return REAL(fstatvfs)(fd, st);
}
int fstatvfs64(int fd, struct statvfs64* st) {
    FAIL_IF_DISTURBED("fstatvfs", EIO);
    return REAL(fstatvfs64)(fd, st);
}
int stat(const char* path, struct stat* st) {
    FAIL_IF_DISTURBED("stat", EIO);
    return REAL(stat)(path, st);
}
int lstat(const char* path, struct stat* st) {
    FAIL_IF_DISTURBED("lstat", EIO);
    return REAL(lstat)(path, st);
}
int fstatat(int dir, const char* path, struct stat* st, int flags) {
    FAIL_IF_DISTURBED("fstatat", EIO);
    return REAL(fstatat)(dir, path, st, flags);
}
ssize_t readlink(const char* path, char* buf, size_t n) {
    FAIL_IF_DISTURBED("readlink", EIO);
    return REAL(readlink)(path, buf, n);
}
ssize_t readlinkat(int dir, const char* path, char* buf, size_t n) {
    FAIL_IF_DISTURBED("readlinkat", EIO);
    return REAL(readlinkat)(dir, path, buf, n);
}
char* realpath(const char* path, char* resolved) {
    if (disturb("realpath", 0, EIO)) {
        errno = EIO;
        return NULL;
    }
    return REAL(realpath)(path, resolved);
}

/* Naming and removing. */
int rename(const char* from, const char* to) {
    FAIL_IF_DISTURBED("rename", EIO);
    return REAL(rename)(from, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    FAIL_IF_DISTURBED("renameat", EIO);
    return REAL(renameat)(from_dir, from, to_dir, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    FAIL_IF_DISTURBED("renameat2", EIO);
    return REAL(renameat2)(from_dir, from, to_dir, to, flags);
}
int link(const char* from, const char* to) {
    FAIL_IF_DISTURBED("link", EIO);
    return REAL(link)(from, to);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    FAIL_IF_DISTURBED("linkat", EIO);
    return REAL(linkat)(from_dir, from, to_dir, to, flags);
}
int unlink(const char* path) {
    FAIL_IF_DISTURBED("unlink", EIO);
    return REAL(unlink)(path);
}
int unlinkat(int dir, const char* path, int flags) {
    FAIL_IF_DISTURBED("unlinkat", EIO);
    return REAL(unlinkat)(dir, path, flags);
}
int remove(const char* path) {
    FAIL_IF_DISTURBED("remove", EIO);
    return REAL(remove)(path);
}

/* Starting a thread: the error the system gives when it has no more threads. */
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
    if (disturb("pthread_create", 0, EAGAIN)) return EAGAIN;
    return REAL(pthread_create)(thread, attr, start, arg);
}
