// Copying a finished listing into an output in place, on POSIX systems: under
// a lock, within the kernel where it can, emptied and dated back if anything
// fails.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "file_ops.hpp"
#include "posix/internal.hpp"

namespace z80db::file_ops {
namespace {

using namespace posix;

// Copies n bytes at offset at from one file to the other, within the system
// where it can, through a buffer where it cannot.
int copy_range(int from, int to, off_t at, off_t n) {
    bool in_kernel = true;
    std::vector<char> buf;
    while (n > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(n, off_t{1} << 30));
        if (in_kernel) {
            off_t in_at = at, out_at = at;
            const ssize_t done = ::copy_file_range(from, &in_at, to, &out_at, want, 0);
            if (done > 0) {
                at += done;
                n -= done;
                continue;
            }
            if (done == 0) return EIO;  // the aside file is shorter than it was
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EBADF) {
                return errno;
            }
            in_kernel = false;
            buf.resize(256 * 1024);
        }
        const ssize_t got = ::pread(from, buf.data(), std::min(want, buf.size()), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return EIO;
        for (ssize_t put_all = 0; put_all < got;) {
            const ssize_t put = ::pwrite(to, buf.data() + put_all,
                                         static_cast<std::size_t>(got - put_all), at + put_all);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return errno;
            if (put == 0) return EIO;
            put_all += put;
        }
        at += got;
        n -= got;
    }
    return 0;
}

// Locks the whole output against a second run's copy, which waits for it: an
// open file description lock where the system has them, else flock. A file
// system that takes no locks is written unlocked, as the shell would.
void lock_output(int fd) {
#ifdef F_OFD_SETLKW
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (retrying([&] { return ::fcntl(fd, F_OFD_SETLKW, &whole); }) == 0) return;
#endif
    retrying([&] { return ::flock(fd, LOCK_EX); });
}

}  // namespace

int copy_into(const aside_file& aside, int& output_fd) {
    struct stat st {};
    if (::fstat(aside.fd, &st) != 0) return errno;
    const off_t size = st.st_size;
    // The first block is written last: a copy cut short leaves a file whose
    // head is NUL bytes, which no assembler takes for a listing.
    const off_t head = std::min<off_t>(size, 4096);
    lock_output(output_fd);
    {
        const signals_blocked blocked;
        guard_output(output_fd);
    }
    int error = retrying([&] { return ::ftruncate(output_fd, 0); });
    if (error == 0) {
        date_back(output_fd);
        error = copy_range(aside.fd, output_fd, head, size - head);
    }
    if (error == 0) {
        date_back(output_fd);
        error = copy_range(aside.fd, output_fd, 0, head);
    }
    if (error == 0) error = flush(output_fd);
    const signals_blocked blocked;
    if (error == 0) {
        // The lock goes with the descriptor; the new one is not locked, and not
        // written to again but to be emptied.
        error = close_checked(output_fd);
    }
    if (error != 0) {
        ::ftruncate(output_fd, 0);
        date_back(output_fd);
    }
    release_output();
    return error;
}

}  // namespace z80db::file_ops
