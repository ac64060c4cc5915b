// Copying a finished listing into an output in place, on Windows, where the
// system will not replace the file: under a lock, emptied and dated back if
// anything fails.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "file_ops.hpp"
#include "utf16-win32.hpp"
#include "win32/internal.hpp"

namespace z80db::file_ops {
namespace {

using namespace win32;

// Copies n bytes from offset at of one file to the same offset of another;
// from -1 gives NUL bytes.
int copy_range(int from, int to, long long at, long long n) {
    if ((from >= 0 && _lseeki64(from, at, SEEK_SET) < 0) || _lseeki64(to, at, SEEK_SET) < 0) {
        return errno;
    }
    std::string buf(256 * 1024, '\0');
    while (n > 0) {
        _doserrno = 0;
        const unsigned want = static_cast<unsigned>(std::min<long long>(n, buf.size()));
        const int got = from >= 0 ? _read(from, buf.data(), want) : static_cast<int>(want);
        if (got < 0) return runtime_error();
        if (got == 0) return EIO;  // the listing's file is shorter than it was
        if (const int error = write_all(to, buf.data(), static_cast<std::size_t>(got)))
            return error;
        n -= got;
    }
    return 0;
}

// Locks the whole file for this run alone. When another program holds a lock
// on it for longer than a moment, waiting() says so, once, and the wait goes
// on until that program lets go. A file that takes no lock is written as it is.
void lock_whole(HANDLE handle, const std::function<void()>& waiting) {
    constexpr DWORD now = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    for (int tries = 0; tries < 10; ++tries) {
        OVERLAPPED whole{};
        if (LockFileEx(handle, now, 0, MAXDWORD, MAXDWORD, &whole)) return;
        const DWORD code = GetLastError();
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) return;
        Sleep(50);
    }
    waiting();
    OVERLAPPED whole{};
    LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
}

// Makes sure that size bytes fit in the file, which holds old_size now: the
// room is reserved where the file system lets a file's allocation be set
// (which never changes its content), else the disk's free space is compared
// with what the file must grow by. ENOSPC when it does not fit.
int reserve(HANDLE handle, long long size, long long old_size) {
    FILE_ALLOCATION_INFO allocation{};
    // An allocation below the file's length would cut the file.
    allocation.AllocationSize.QuadPart = std::max(size, old_size);
    if (SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation)) {
        return 0;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return ENOSPC;
    if (size <= old_size) return 0;
    const std::wstring path = final_path_of(handle);
    const std::size_t end = path.find_last_of(L"\\/");
    ULARGE_INTEGER free{};
    if (end == std::wstring::npos ||
        !GetDiskFreeSpaceExW(path.substr(0, end + 1).c_str(), &free, nullptr, nullptr)) {
        return 0;  // not known: the copy itself says if it does not fit
    }
    return free.QuadPart < static_cast<unsigned long long>(size - old_size) ? ENOSPC : 0;
}

}  // namespace

int copy_into(const aside_file& aside, int& output_fd, const std::function<void()>& waiting) {
    const HANDLE output = handle_of(output_fd);
    LARGE_INTEGER size{};
    LARGE_INTEGER old_size{};
    if (!GetFileSizeEx(handle_of(aside.fd), &size) || !GetFileSizeEx(output, &old_size)) {
        return from_system(GetLastError());
    }
    // The first block is made NUL bytes first and written last: a copy cut
    // short leaves a file whose head is NUL bytes, which no assembler takes for
    // a listing.
    const long long head = std::min<long long>(size.QuadPart, 4096);
    // A second run waits here until the first one is done. The lock holds for
    // every handle of this open file, the copies of the descriptor included.
    lock_whole(output, waiting);
    // Nothing of the output is lost before the listing is sure to fit.
    if (const int error = reserve(output, size.QuadPart, old_size.QuadPart)) {
        // The output stays as it was; a file that this run made for a new
        // stream goes.
        remove_made_file();
        release_guard();
        return error;
    }
    guarded_fd.store(output_fd);
    int error = copy_range(-1, output_fd, 0, head);
    if (error == 0) {
        date_back(output);
        error = copy_range(aside.fd, output_fd, head, size.QuadPart - head);
    }
    if (error == 0) error = set_size(output, size.QuadPart);
    if (error == 0) error = copy_range(aside.fd, output_fd, 0, head);
    if (error == 0) error = flush(output_fd);
    if (error == 0) {
        // A time set through a handle is kept by NTFS whatever is written
        // after it: the listing is dated now.
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        SetFileTime(output, nullptr, nullptr, &now);
        error = close_checked(output_fd);
        guarded_fd.store(output_fd);
    }
    if (error != 0) {
        AcquireSRWLockExclusive(&in_place_writes);
        set_size(handle_of(output_fd), 0);
        date_back(handle_of(output_fd));
        // A stream of a file that this run made: the file goes with it.
        remove_made_file();
        ReleaseSRWLockExclusive(&in_place_writes);
    } else {
        AcquireSRWLockExclusive(&placing);
        made_output_placed();
        ReleaseSRWLockExclusive(&placing);
    }
    release_guard();
    return error;
}

int create_output(const output_place& place, int& fd) {
    const std::wstring path = to_utf16(place.folder_path + place.name);
    if (is_stream(place)) {
        // A new stream of a file that is not there yet makes the file: if the
        // listing then fails, the file is removed, not left empty.
        const std::wstring host =
            to_utf16(place.folder_path + place.name.substr(0, place.name.find(':')));
        if (GetFileAttributesW(host.c_str()) == INVALID_FILE_ATTRIBUTES) {
            guarded_stream = path;
            guard(guarded_host, guarded_host_storage, host);
        }
    }
    // The empty file that open_output made for a new output, if it made one.
    const DWORD disposition = guarded_made.load() != nullptr ? OPEN_EXISTING : CREATE_NEW;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        guarded_host.store(nullptr);
        return from_system(GetLastError());
    }
    if (const int error = to_descriptor(handle, fd)) return error;
    // Older than anything until the listing is in it.
    date_back(handle_of(fd));
    return 0;
}

}  // namespace z80db::file_ops
