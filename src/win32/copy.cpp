// Copying a finished listing into an output in place, on Windows, where the
// system will not replace the file: under a lock, emptied and dated back if
// anything fails.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "file_ops.hpp"
#include "utf16-win32.hpp"
#include "win32/internal.hpp"

namespace z80db::file_ops {
namespace {

using namespace win32;

// Copies n bytes from offset at of one file to the same offset of another.
int copy_range(int from, int to, long long at, long long n) {
    if (_lseeki64(from, at, SEEK_SET) < 0 || _lseeki64(to, at, SEEK_SET) < 0) return errno;
    std::string buf(256 * 1024, '\0');
    while (n > 0) {
        _doserrno = 0;
        const int got =
            _read(from, buf.data(), static_cast<unsigned>(std::min<long long>(n, buf.size())));
        if (got < 0) return runtime_error();
        if (got == 0) return EIO;  // the listing's file is shorter than it was
        if (const int error = write_all(to, buf.data(), static_cast<std::size_t>(got)))
            return error;
        n -= got;
    }
    return 0;
}

}  // namespace

int copy_into(const aside_file& aside, int& output_fd) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(aside.fd), &size)) return from_system(GetLastError());
    // The first block is written last: a copy cut short leaves a file whose
    // head is NUL bytes, which no assembler takes for a listing.
    const long long head = std::min<long long>(size.QuadPart, 4096);
    // A second run waits here until the first one is done. The lock holds for
    // every handle of this open file, the copies of the descriptor included.
    OVERLAPPED whole{};
    LockFileEx(handle_of(output_fd), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    guarded_fd.store(output_fd);
    int error = set_size(handle_of(output_fd), 0);
    if (error == 0) {
        date_back(handle_of(output_fd));
        error = copy_range(aside.fd, output_fd, head, size.QuadPart - head);
    }
    if (error == 0) error = copy_range(aside.fd, output_fd, 0, head);
    if (error == 0) error = flush(output_fd);
    if (error == 0) {
        // A time set through a handle is kept by NTFS whatever is written
        // after it: the listing is dated now.
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        SetFileTime(handle_of(output_fd), nullptr, nullptr, &now);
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
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
