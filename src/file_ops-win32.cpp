// The file operations on Windows: the C runtime's descriptors over the system's
// wide-character calls, so that every file name works whatever the code page.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "file_ops.hpp"
#include "utf16-win32.hpp"

namespace z80db::file_ops {
namespace {

constexpr unsigned max_io = 1u << 30;

// A system error as an error code: the errno value that says the same, or the
// negated system code (error_text then asks the system for its wording). A file
// that another program holds open keeps the system's reason, which says so.
int from_system(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        default:
            return -static_cast<int>(code);
    }
}

// What a stop request has to clean up: the temporary file (opened with delete
// sharing, so that it can go while it is open), or an output written in place.
std::atomic<const wchar_t*> guarded_temporary{nullptr};
std::atomic<int> guarded_fd{-1};
std::wstring guarded_temporary_storage;

// Held around each write to a file written in place. The stop handler takes it
// and keeps it while the process ends, so that no write lands after it has
// emptied the file.
SRWLOCK in_place_writes = SRWLOCK_INIT;

// Ctrl+C, Ctrl+Break, a closed console window, log-off or shut-down: the
// handler runs on a thread of its own, cleans up, and lets the default handler
// end the process.
BOOL WINAPI on_console_stop(DWORD) {
    if (const wchar_t* temporary = guarded_temporary.load()) {
        DeleteFileW(temporary);
    } else if (const int fd = guarded_fd.load(); fd >= 0) {
        AcquireSRWLockExclusive(&in_place_writes);
        _chsize_s(fd, 0);
    }
    return FALSE;
}

std::string folder_of(const std::string& path) {
    const auto end = path.find_last_of("/\\:");
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

std::string random_suffix() {
    static unsigned long long counter = 0;
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    unsigned long long x = static_cast<unsigned long long>(ticks.QuadPart) ^
                           (static_cast<unsigned long long>(GetCurrentProcessId()) << 40) ^
                           (++counter * 0x9e3779b97f4a7c15ull);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    static constexpr char letters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 6; ++i, x /= 36) suffix += letters[x % 36];
    return suffix;
}

}  // namespace

std::string error_text(int error) {
    if (error >= 0) return std::strerror(error);
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(-error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = n > 0 ? to_utf8(std::wstring_view(text, n)) : std::string();
    LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
        reason.pop_back();
    }
    return reason.empty() ? "system error " + std::to_string(-error) : reason;
}

std::string shown_name(std::string_view path) {
    return shown_utf8(path);
}

void put_text(std::FILE* stream, std::string_view text) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
        return;
    }
    std::fflush(stream);
    std::wstring wide;
    for (const wchar_t c : to_utf16(text)) {
        if (c == L'\n') wide += L'\r';
        wide += c;
    }
    for (std::size_t done = 0; done < wide.size();) {
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
        DWORD written = 0;
        if (!WriteConsoleW(handle, wide.data() + done, n, &written, nullptr) || written == 0) {
            break;
        }
        done += written;
    }
}

void prepare_process() {
    SetConsoleCtrlHandler(on_console_stop, TRUE);
}

unsigned long process_id() {
    return GetCurrentProcessId();
}

// Opens an existing file with the system's own call, whose error codes keep
// what the C runtime's would fold together (a sharing violation, a folder), and
// hands the handle to the C runtime as a descriptor in binary mode. As on Linux,
// a folder opens for reading (with backup semantics), to be refused once its
// kind is known, and for writing it is refused as a folder.
int open_existing(const char* path, DWORD access, DWORD flags_and_attributes, int& fd) {
    const std::wstring wide = to_utf16(path);
    const HANDLE handle =
        CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags_and_attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                return EISDIR;
            }
        }
        return from_system(code);
    }
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
        const int error = errno;
        CloseHandle(handle);
        return error;
    }
    _setmode(fd, _O_BINARY);
    return 0;
}

int open_input(const char* path, int& fd) {
    return open_existing(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
                         fd);
}

int open_existing_output(const char* path, int& fd) {
    return open_existing(path, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, fd);
}

int duplicate_descriptor(int n, int& fd) {
    fd = _dup(n);
    if (fd < 0) return errno;
    // A copy of a standard stream starts in text mode, which would turn each of
    // the listing's CR LF into CR CR LF.
    _setmode(fd, _O_BINARY);
    return 0;
}

int file_info_of(int fd, file_info& info) {
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0) return errno;
    switch (st.st_mode & _S_IFMT) {
        case _S_IFREG:
            info.kind = file_kind::regular;
            break;
        case _S_IFDIR:
            info.kind = file_kind::directory;
            break;
        default:
            info.kind = file_kind::other;
    }
    info.permissions = 0666;
    BY_HANDLE_FILE_INFORMATION about;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (info.kind == file_kind::regular && GetFileInformationByHandle(handle, &about)) {
        // The C runtime takes a folder opened as a file for a regular file.
        if (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            info.kind = file_kind::directory;
            return 0;
        }
        info.device = about.dwVolumeSerialNumber;
        info.inode = (static_cast<std::uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
        info.links = about.nNumberOfLinks;
    }
    return 0;
}

long read_some(int fd, void* buf, std::size_t n, int& error) {
    const int got = _read(fd, buf, static_cast<unsigned>(n < max_io ? n : max_io));
    if (got < 0) error = errno;
    return got;
}

int write_all(int fd, const char* text, std::size_t n) {
    // A stop request is handled on a thread of its own: a write to a file
    // written in place waits for it. (Other writes, to a pipe that may be full
    // for good, must not hold it up.)
    const struct in_place_lock {
        bool held;
        explicit in_place_lock(bool guarded) : held(guarded) {
            if (held) AcquireSRWLockExclusive(&in_place_writes);
        }
        ~in_place_lock() {
            if (held) ReleaseSRWLockExclusive(&in_place_writes);
        }
    } lock(fd == guarded_fd.load());
    while (n > 0) {
        const int put = _write(fd, text, static_cast<unsigned>(n < max_io ? n : max_io));
        if (put > 0) {
            text += put;
            n -= static_cast<std::size_t>(put);
        } else if (put == 0) {
            return ENOSPC;
        } else {
            return errno;
        }
    }
    return 0;
}

int truncate_to_zero(int fd) {
    return _chsize_s(fd, 0);
}

int set_permissions(int, unsigned) {
    // An output that could be opened for writing is not read-only, and that is
    // all a new file's attributes would differ in.
    return 0;
}

int close_file(int fd) {
    return _close(fd) != 0 ? errno : 0;
}

int final_path(const char* path, std::string& final) {
    final = path;
    return 0;
}

bool read_link(const std::string&, std::string&) {
    return false;
}

bool resolved_folder(const std::string&, std::string&) {
    return false;
}

int create_temporary(const std::string& target, int, int& fd, std::string& path) {
    const std::string folder = folder_of(target);
    std::string name = target.substr(folder.size());
    if (name.empty() || name == "." || name == "..") return EISDIR;
    if (name.size() > 200) name.resize(200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = folder + "." + name + ".z80db-" + random_suffix() + ".tmp";
        std::wstring wide = to_utf16(candidate);
        const HANDLE handle =
            CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            return from_system(code);
        }
        fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
        if (fd < 0) {
            const int error = errno;
            CloseHandle(handle);
            DeleteFileW(wide.c_str());
            return error;
        }
        _setmode(fd, _O_BINARY);
        guarded_temporary_storage = std::move(wide);
        guarded_temporary.store(guarded_temporary_storage.c_str());
        path = std::move(candidate);
        return 0;
    }
    return EEXIST;
}

int commit_temporary(int fd, const std::string& path, const std::string& target) {
    // Windows replaces a file with a closed one only.
    int error = close_file(fd);
    if (error == 0 &&
        !MoveFileExW(to_utf16(path).c_str(), to_utf16(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = from_system(GetLastError());
    }
    if (error != 0) DeleteFileW(to_utf16(path).c_str());
    release_guard();
    return error;
}

void discard_temporary(int fd, const std::string& path) {
    close_file(fd);  // Windows deletes a closed file at once
    DeleteFileW(to_utf16(path).c_str());
    release_guard();
}

void guard_in_place(int fd, const std::string&, const file_info&) {
    guarded_fd.store(fd);
}

void release_guard() {
    guarded_temporary.store(nullptr);
    guarded_fd.store(-1);
}

void remove_if_same(const std::string& path, const file_info& info) {
    const std::wstring wide = to_utf16(path);
    const HANDLE handle =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION about;
    const bool same =
        GetFileInformationByHandle(handle, &about) && about.dwVolumeSerialNumber == info.device &&
        ((static_cast<std::uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow) ==
            info.inode;
    CloseHandle(handle);
    if (same) DeleteFileW(wide.c_str());
}

}  // namespace z80db::file_ops
