// The file operations on Windows: the C runtime's descriptors over the system's
// wide-character calls, so that every file name works whatever the code page.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

void release_guard() {
    guarded_temporary.store(nullptr);
    guarded_fd.store(-1);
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

// The path with repeated slashes and "." taken out and ".." applied to the part
// before it. Windows has no /dev or /proc to resolve the standard names on
// disk: they are recognised by their text.
std::string tidy(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string tidied;
    for (const auto part : parts) (tidied += '/') += part;
    return tidied;
}

// The short name of a file the listing is made in before it takes the
// output's place: of one form whatever the output is called, so that it fits
// wherever the output's name fits.
std::string aside_name() {
    return ".z80db-" + random_suffix() + ".tmp";
}

// Creates a new file for reading and writing, deleted while it is open when it
// is to have no name; returns 0 or the error, EEXIST when the name is taken.
int create_new(const std::wstring& path, DWORD flags, int& fd) {
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return from_system(GetLastError());
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
        const int error = errno;
        CloseHandle(handle);
        DeleteFileW(path.c_str());
        return error;
    }
    _setmode(fd, _O_BINARY);
    return 0;
}

// Dates a file back to the start of 1970, so that make takes it as older than
// anything.
void date_back(int fd) {
    constexpr unsigned long long epoch = 116444736000000000ull;  // 1970 in 100 ns since 1601
    FILETIME time{static_cast<DWORD>(epoch), static_cast<DWORD>(epoch >> 32)};
    SetFileTime(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), nullptr, nullptr, &time);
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

int named_descriptor(const char* path) {
    if (*path != '/') return -1;
    const std::string tidied = tidy(path);
    if (tidied == "/dev/stdin") return 0;
    if (tidied == "/dev/stdout") return 1;
    if (tidied == "/dev/stderr") return 2;
    for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!tidied.starts_with(folder)) continue;
        const std::string_view number = std::string_view(tidied).substr(folder.size());
        int n = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
        if (!number.empty() && error == std::errc() && end == number.data() + number.size()) {
            return n;
        }
    }
    return -1;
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

int close_file(int fd) {
    return _close(fd) != 0 ? errno : 0;
}

int open_output(const char* path, output_place& place, int& fd) {
    fd = -1;
    if (*path == '\0') return ENOENT;
    const std::string folder = folder_of(path);
    const std::string name = std::string(path).substr(folder.size());
    if (name.empty() || name == "." || name == "..") return EISDIR;
    const int error = open_existing(path, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, fd);
    if (error != 0 && error != ENOENT) return error;
    place.folder_path = folder;
    place.name = name;
    return 0;
}

place_facts facts_of(const output_place&, int) {
    return {};
}

int create_aside(const output_place& place, bool, aside_file& aside) {
    aside = aside_file{};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = place.folder_path + aside_name();
        std::wstring wide = to_utf16(path);
        const int error = create_new(wide, 0, aside.fd);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        guarded_temporary_storage = std::move(wide);
        guarded_temporary.store(guarded_temporary_storage.c_str());
        aside.in_folder = true;
        aside.name = std::move(path);
        return 0;
    }
    return EEXIST;
}

int create_detached_aside(aside_file& aside) {
    aside = aside_file{};
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) return from_system(GetLastError());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int error = create_new(std::wstring(folder, n) + to_utf16(aside_name()),
                                     FILE_FLAG_DELETE_ON_CLOSE, aside.fd);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

bool keep_identity(const aside_file&, int) {
    // An output that could be opened for writing is not read-only, and that is
    // all a new file's attributes would differ in.
    return true;
}

int flush(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (FlushFileBuffers(handle)) return 0;
    const DWORD code = GetLastError();
    // A console or a pipe has nothing to flush.
    return code == ERROR_INVALID_HANDLE || code == ERROR_INVALID_FUNCTION ? 0 : from_system(code);
}

int close_checked(int& fd) {
    const int spare = _dup(fd);
    if (spare < 0) return errno;
    const int error = close_file(fd);
    fd = spare;
    return error;
}

int place_aside(aside_file& aside, const output_place& place, bool, bool, int& existing_fd) {
    // Windows replaces a closed file with a closed one only.
    if (existing_fd >= 0) close_file(existing_fd);
    existing_fd = -1;
    close_file(aside.fd);
    aside.fd = -1;
    const std::wstring from = to_utf16(aside.name);
    int error = 0;
    if (!MoveFileExW(from.c_str(), to_utf16(place.folder_path + place.name).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
        error = from_system(GetLastError());
        DeleteFileW(from.c_str());
    }
    aside.name.clear();
    release_guard();
    return error;
}

bool rename_refused(int) {
    // The files are closed for the move: there is nothing left to copy into.
    return false;
}

int copy_into(const aside_file& aside, int& output_fd) {
    guarded_fd.store(output_fd);
    int error = _chsize_s(output_fd, 0);
    if (error == 0 && _lseeki64(aside.fd, 0, SEEK_SET) < 0) error = errno;
    if (error == 0 && _lseeki64(output_fd, 0, SEEK_SET) < 0) error = errno;
    std::string buf(256 * 1024, '\0');
    while (error == 0) {
        const int got = _read(aside.fd, buf.data(), static_cast<unsigned>(buf.size()));
        if (got < 0) error = errno;
        if (got <= 0) break;
        error = write_all(output_fd, buf.data(), static_cast<std::size_t>(got));
    }
    if (error == 0) error = flush(output_fd);
    if (error == 0) error = close_checked(output_fd);
    if (error != 0) {
        _chsize_s(output_fd, 0);
        date_back(output_fd);
    }
    release_guard();
    return error;
}

int create_output(const output_place& place, int& fd) {
    const std::wstring path = to_utf16(place.folder_path + place.name);
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return from_system(GetLastError());
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
        const int error = errno;
        CloseHandle(handle);
        return error;
    }
    _setmode(fd, _O_BINARY);
    date_back(fd);
    return 0;
}

void discard_aside(aside_file& aside) {
    if (aside.fd >= 0) close_file(aside.fd);  // Windows deletes a closed file at once
    if (!aside.name.empty()) DeleteFileW(to_utf16(aside.name).c_str());
    release_guard();
    aside = aside_file{};
}

void close_place(output_place&) {}

}  // namespace z80db::file_ops
