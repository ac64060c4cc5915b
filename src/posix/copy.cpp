// Copying a finished listing into an output in place, on POSIX systems: under
// a lock, within the kernel where it can, emptied and dated back if anything
// fails.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "posix/platform.hpp"

#if Z80DB_LINUX
#include <dirent.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/vfs.h>
#elif Z80DB_STATFS_TYPE_NAME
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "file_ops.hpp"
#include "posix/internal.hpp"

namespace z80db::file_ops {
namespace {

using namespace posix;

// Copies n bytes at offset at from one file to the other, within the system
// where it can (Linux), through a buffer where it cannot.
int copy_range(int from, int to, off_t at, off_t n) {
    bool in_kernel = Z80DB_LINUX;
    std::vector<char> buf(in_kernel ? 0 : 256 * 1024);
    while (n > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(n, off_t{1} << 30));
#if Z80DB_LINUX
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
#endif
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

// What of the output's file system decides how it is locked and how much room
// writing over it takes.
struct file_system_facts {
    // Writing over a block puts the new content in a new block, and frees the
    // old one only afterwards.
    bool copies_on_write = false;
    // flock is carried out as a byte-range lock on a server (NFS, SMB, 9P): it
    // is then the same kind of lock as the one already taken, held by the same
    // open file, and the two could clash or one let the other go.
    bool flock_is_range_lock = false;
};

file_system_facts facts_of_file_system(int fd) {
    file_system_facts facts;
#if Z80DB_LINUX
    // As fstatfs names them; some are in no system header.
    constexpr std::uint32_t btrfs = 0x9123683e, zfs = 0x2fc12fc1, bcachefs = 0xca451a4e;
    constexpr std::uint32_t nfs = 0x6969, smb = 0x517b, cifs = 0xff534d42, smb2 = 0xfe534d42,
                            v9fs = 0x01021997;
    struct statfs about {};
    if (::fstatfs(fd, &about) != 0) {
        // Not known: flock is left out, as where it could clash with the lock
        // already taken; that lock still keeps two runs apart.
        facts.flock_is_range_lock = true;
        return facts;
    }
    const auto type = static_cast<std::uint32_t>(about.f_type);
    facts.copies_on_write = type == btrfs || type == zfs || type == bcachefs;
    facts.flock_is_range_lock =
        type == nfs || type == smb || type == cifs || type == smb2 || type == v9fs;
#elif Z80DB_STATFS_TYPE_NAME
    // APFS and ZFS copy on write; so do clones of a file on them.
    struct statfs about {};
    if (::fstatfs(fd, &about) == 0) {
        const std::string type = about.f_fstypename;
        facts.copies_on_write = type == "apfs" || type == "zfs" || type == "hammer2";
    }
#else
    // Not known without Linux's calls: taken as a file system that writes in
    // place, as most do.
    (void)fd;
#endif
    return facts;
}

#if Z80DB_LINUX
// Whether another descriptor of this process shares the open file that holds a
// flock lock on the output: the lock of a script that runs this program under
// flock(1), which passes that file on to it. Such a lock is the run's own, and
// waiting for it would wait for ever. The system lists the locks of an open
// file in /proc/self/fdinfo.
bool flock_held_here(int fd) {
    struct stat out {};
    if (::fstat(fd, &out) != 0) return false;
    DIR* listed = ::opendir("/proc/self/fdinfo");
    if (listed == nullptr) return false;
    std::vector<int> others;
    while (const dirent* entry = ::readdir(listed)) {
        char* end = nullptr;
        const long n = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && n != fd && n != ::dirfd(listed)) {
            others.push_back(static_cast<int>(n));
        }
    }
    ::closedir(listed);
    for (const int n : others) {
        struct stat st {};
        if (::fstat(n, &st) != 0 || st.st_dev != out.st_dev || st.st_ino != out.st_ino) continue;
        const int info =
            open_at(AT_FDCWD, ("/proc/self/fdinfo/" + std::to_string(n)).c_str(), O_RDONLY);
        if (info < 0) continue;
        std::string text;
        char buf[1024];
        for (ssize_t got; (got = ::read(info, buf, sizeof buf)) > 0;) text.append(buf, got);
        ::close(info);
        if (text.find(" FLOCK ") != std::string::npos) return true;
    }
    return false;
}
#endif

// Locks the whole output against a second run's copy, which waits for it, and
// waits for the locks that other programs take. On Linux these are three
// independent kinds: a POSIX lock and an open file description lock (fcntl),
// and a whole-file lock (flock, as shell scripts take with flock(1)); the open
// file description lock and flock are taken, in that order, so two runs never
// hold one each. Elsewhere the POSIX lock alone: on macOS and the BSDs flock
// and fcntl locks are one kind, and a second of them would wait for the first.
// Each is tried without waiting every 50 ms for a second in all; a lock still
// held then is said once, through waiting, and waited for; a flock lock held
// through a file this process shares is its own (see flock_held_here). A file
// system that takes no locks is written unlocked, as the shell would.
void lock_output(int fd, const file_system_facts& facts, const std::function<void()>& waiting) {
    int tries = 0;
    bool said = false;
    const auto take = [&](auto try_once, auto wait) {
        for (;;) {
            const int error = retrying(try_once);
            if (error != EAGAIN && error != EACCES && error != EWOULDBLOCK) return;
            if (++tries > 20) {
                if (!said) waiting();
                said = true;
                retrying(wait);
                return;
            }
            const timespec pause{0, 50'000'000};
            ::nanosleep(&pause, nullptr);
        }
    };
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
#if Z80DB_LINUX
    take([&] { return ::fcntl(fd, F_OFD_SETLK, &whole); },
         [&] { return ::fcntl(fd, F_OFD_SETLKW, &whole); });
    if (!facts.flock_is_range_lock) {
        const auto try_flock = [&] { return ::flock(fd, LOCK_EX | LOCK_NB); };
        const int error = retrying(try_flock);
        if (error == 0 || (error == EWOULDBLOCK && flock_held_here(fd))) return;
        take(try_flock, [&] { return ::flock(fd, LOCK_EX); });
    }
#else
    // Held by the process, not the descriptor: it lasts while no descriptor of
    // this process closes the output, which none does before the copy ends.
    (void)facts;
    take([&] { return ::fcntl(fd, F_SETLK, &whole); },
         [&] { return ::fcntl(fd, F_SETLKW, &whole); });
#endif
}

// Whether a block of the file's first size bytes is shared with another file
// (a copy made with reflinks, a snapshot), as FIEMAP reports it: writing over
// it takes a new block. A file system that cannot tell shares none.
bool has_shared_blocks(int fd, off_t size) {
#if Z80DB_LINUX
    constexpr std::size_t batch = 64;
    std::vector<std::uint64_t> space(
        (sizeof(fiemap) + batch * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
    auto* map = reinterpret_cast<fiemap*>(space.data());
    for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(size);) {
        *map = fiemap{};
        map->fm_start = at;
        map->fm_length = static_cast<std::uint64_t>(size) - at;
        map->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED) return true;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST) return false;
            at = extent.fe_logical + extent.fe_length;
        }
    }
#else
    (void)fd;
    (void)size;
#endif
    return false;
}

// Whether writing the listing over the file takes new blocks for the old ones
// as well: on a file system that copies on write, unless the file is marked to
// be written in place (chattr +C, btrfs's No_COW), and for blocks shared with
// another file. A file whose flags cannot be read is taken as its file system
// writes files.
bool overwriting_takes_room(int fd, off_t size, const file_system_facts& facts) {
    if (facts.copies_on_write) {
#if Z80DB_LINUX
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_NOCOW_FL)) return true;
#else
        return true;
#endif
    }
    return has_shared_blocks(fd, size);
}

#if Z80DB_LINUX || Z80DB_DARWIN
// After a refused reservation: gives back the blocks it took beyond the end of
// the file, which ext4 keeps (cutting the file to its own length frees them),
// and puts back the modification time that the attempt changed (ext4 and xfs
// date a file now for any fallocate), so that make sees an untouched output as
// it was; only the change time tells. A runner who may not set the file's
// times (not its owner) cuts the file only where the attempt has dated it now
// already: better blocks kept than an untouched output dated now.
void give_back(int fd, const struct stat& before) {
    const signals_blocked blocked;
    struct stat now {};
    if (::fstat(fd, &now) != 0) return;
    const timespec was = modified_time(before), is = modified_time(now);
    const bool dated_now = is.tv_sec != was.tv_sec || is.tv_nsec != was.tv_nsec;
    const timespec times[2] = {{0, UTIME_OMIT}, was};
    bool set_back = dated_now;
    if (now.st_blocks > before.st_blocks && now.st_size == before.st_size &&
        (dated_now || ::futimens(fd, times) == 0)) {
        retrying([&] { return ::ftruncate(fd, before.st_size); });
        set_back = true;
    }
    if (set_back) ::futimens(fd, times);
}
#endif

// Makes sure that size bytes fit in the file fd before anything of it is lost:
// reserved on its file system where it can, else compared with the room left
// there. Where writing over the file takes new blocks, the whole listing must
// fit in the room left, beside the old text: the shell's ">" frees the old
// blocks first, but then the old text is gone if the listing does not fit after
// all, and a copy in place keeps it until the listing is sure to fit. The
// file's length, content and modification time stay as they are.
int reserve(int fd, off_t size, const struct stat& before, const file_system_facts& facts) {
    if (size == 0) return 0;
    struct statvfs space {};
    // A file system that tells no size (/proc, /sys) cannot be judged.
    const bool judged = ::fstatvfs(fd, &space) == 0 && space.f_blocks != 0;
    const auto bytes = [&](fsblkcnt_t blocks) {
        return static_cast<std::uint64_t>(blocks) * space.f_frsize;
    };
    const auto need = static_cast<std::uint64_t>(size);
    const auto has = static_cast<std::uint64_t>(before.st_blocks) * 512;
    if (judged) {
        if (overwriting_takes_room(fd, size, facts) && need > bytes(space.f_bavail)) return ENOSPC;
        // More than is left even to root is refused before anything is
        // reserved: a failed reservation may keep a block of its own (ext4's
        // extent tree) even once it is given back.
        if (need > has && need - has > bytes(space.f_bfree)) return ENOSPC;
    }
#if Z80DB_LINUX
    const int error = retrying([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size); });
    if (error == 0) return 0;
    if (error != EOPNOTSUPP && error != ENOSYS) {
        give_back(fd, before);
        return error;
    }
#elif Z80DB_DARWIN
    // The blocks the listing needs beyond those the file has, reserved past its
    // end, which leaves its length as it is.
    if (need > has) {
        fstore_t store{};
        store.fst_flags = F_ALLOCATEALL;
        store.fst_posmode = F_PEOFPOSMODE;
        store.fst_length = static_cast<off_t>(need - has);
        const int error =
            retrying([&] { return ::fcntl(fd, F_PREALLOCATE, &store) == -1 ? -1 : 0; });
        if (error == 0) return 0;
        if (error != ENOTSUP && error != EINVAL) {
            give_back(fd, before);
            return error;
        }
    }
#endif
    // No reservation on this file system: the room left must do.
    return judged && need > has && need - has > bytes(space.f_bavail) ? ENOSPC : 0;
}

}  // namespace

int copy_into(const aside_file& aside, int& output_fd, const std::function<void()>& waiting) {
    struct stat st {};
    if (::fstat(aside.fd, &st) != 0) return errno;
    const off_t size = st.st_size;
    // The first block is made NUL bytes first and written last: a copy cut
    // short leaves a file whose head is NUL bytes, which no assembler takes for
    // a listing.
    const off_t head = std::min<off_t>(size, 4096);
    const file_system_facts facts = facts_of_file_system(output_fd);
    lock_output(output_fd, facts, waiting);
    // Reserving and writing by anyone but root take the set-user-ID and
    // set-group-ID bits off; the owner gets back those the file had, and any
    // other change of its bits meanwhile (someone's chmod) stays.
    struct stat before {};
    if (::fstat(output_fd, &before) != 0) return errno;
    const auto keep_bits = [&] {
        constexpr mode_t set_id = S_ISUID | S_ISGID;
        struct stat now {};
        if (::fstat(output_fd, &now) == 0 &&
            (now.st_mode & before.st_mode & set_id) != (before.st_mode & set_id)) {
            ::fchmod(output_fd, (now.st_mode & 07777) | (before.st_mode & set_id));
        }
    };
    if (const int error = reserve(output_fd, size, before, facts)) {
        keep_bits();
        return error;
    }
    {
        const signals_blocked blocked;
        guard_output(output_fd);
    }
    // From here on the old content is given up. The listing is written over
    // it, within the room reserved, and the file then cut to its length.
    const std::vector<char> nul(static_cast<std::size_t>(head), '\0');
    int error = 0;
    for (off_t done = 0; error == 0 && done < head;) {
        const ssize_t put =
            ::pwrite(output_fd, nul.data() + done, static_cast<std::size_t>(head - done), done);
        if (put > 0) done += put;
        error = put > 0 ? 0 : put == 0 ? EIO : errno == EINTR ? 0 : errno;
    }
    if (error == 0) error = copy_range(aside.fd, output_fd, head, size - head);
    if (error == 0) error = retrying([&] { return ::ftruncate(output_fd, size); });
    if (error == 0) error = copy_range(aside.fd, output_fd, 0, head);
    if (error == 0) keep_bits();
    if (error == 0) error = flush(output_fd);
    const signals_blocked blocked;
    if (error == 0) {
        // The lock goes with the descriptor; the new one is not locked, and not
        // written to again but to be emptied.
        error = close_checked(output_fd);
    }
    if (error != 0) empty_and_date_back(output_fd);
    release_output();
    return error;
}

}  // namespace z80db::file_ops
