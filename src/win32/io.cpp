// Descriptors on Windows: the C runtime's descriptors over the system's
// wide-character calls, so that every file name works whatever the code page;
// errors as the system words them; text on a console as its characters.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "file_ops.hpp"
#include "utf16-win32.hpp"
#include "win32/internal.hpp"

namespace z80db::file_ops {
namespace win32 {

// A system error as an error code: the errno value that says the same, or the
// negated system code, for which error_text asks the system's own wording: a
// file in use (a sharing or lock violation), a name the file system refuses,
// a failed replace.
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
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        default:
            return -static_cast<int>(code);
    }
}

// The error of a C runtime call that failed: the system's code behind it when
// there is one (the runtime folds a sharing or lock violation into EACCES),
// else errno. _doserrno is cleared before the call.
int runtime_error() {
    const unsigned long code = _doserrno;
    return code != 0 ? from_system(code) : errno;
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Hands a handle to the C runtime as a descriptor in binary mode, or closes it.
int to_descriptor(HANDLE handle, int& fd) {
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        const int error = errno;
        CloseHandle(handle);
        return error;
    }
    _setmode(fd, _O_BINARY);
    return 0;
}

// Dates a file back to the start of 1970, so that make takes it as older than
// anything.
void date_back(HANDLE handle) {
    constexpr unsigned long long epoch = 116444736000000000ull;  // 1970 in 100 ns since 1601
    const FILETIME time{static_cast<DWORD>(epoch), static_cast<DWORD>(epoch >> 32)};
    SetFileTime(handle, nullptr, nullptr, &time);
}

// Sets a file's size; returns 0 or the error.
int set_size(HANDLE handle, long long size) {
    LARGE_INTEGER at;
    at.QuadPart = size;
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
        return from_system(GetLastError());
    }
    return 0;
}

// Opens an existing file with the system's own call, whose error codes keep
// what the C runtime's would fold together (a sharing violation, a folder), and
// hands the handle to the C runtime as a descriptor in binary mode. As on Linux,
// a folder opens for reading (with backup semantics), to be refused once its
// kind is known, and for writing it is refused as a folder.
int open_existing(const std::wstring& path, DWORD access, DWORD flags_and_attributes, int& fd,
                  DWORD* system_code) {
    const HANDLE handle =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags_and_attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (system_code != nullptr) *system_code = code;
        if (code == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                return EISDIR;
            }
        }
        return from_system(code);
    }
    return to_descriptor(handle, fd);
}

}  // namespace win32

namespace {

using namespace win32;

// UTF-8 bytes that end a console write in the middle of a character, kept for
// the next write.
std::string console_pending;

bool is_console(HANDLE handle) {
    static HANDLE checked = INVALID_HANDLE_VALUE;
    static bool console = false;
    if (handle != checked) {
        // A console opened for writing alone (CON) does not tell its mode,
        // which needs read access; it takes a write of no characters, which
        // NUL and other character devices refuse.
        DWORD mode = 0;
        DWORD written = 0;
        console =
            handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
            (GetConsoleMode(handle, &mode) || WriteConsoleW(handle, L"", 0, &written, nullptr));
        checked = handle;
    }
    return console;
}

// How many of text's bytes end on a whole character: a sequence cut off at the
// end is left for the next write.
std::size_t whole_characters(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto byte = static_cast<unsigned char>(text[n - back]);
        if ((byte & 0xc0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return length > back ? n - back : n;
    }
    return n;
}

// Writes UTF-8 text to a console as the characters it holds, whatever the
// console's code page.
int write_console(HANDLE handle, const char* text, std::size_t n) {
    console_pending.append(text, n);
    const std::size_t whole = whole_characters(console_pending);
    const std::wstring wide = to_utf16(std::string_view(console_pending).substr(0, whole));
    console_pending.erase(0, whole);
    for (std::size_t done = 0; done < wide.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
        DWORD written = 0;
        if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr)) {
            return from_system(GetLastError());
        }
        if (written == 0) return EIO;
        done += written;
    }
    return 0;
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
    const HANDLE handle = handle_of(_fileno(stream));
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

int open_input(const char* path, int& fd) {
    // Standard input by any name the output side takes for it (/dev/stdin,
    // /dev/fd/0), read in binary mode.
    if (const int n = named_descriptor(path); n >= 0) {
        fd = _dup(n);
        if (fd < 0) return errno;
        _setmode(fd, _O_BINARY);
        return 0;
    }
    return open_existing(to_utf16(path), GENERIC_READ,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, fd);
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
    if (info.kind == file_kind::regular && GetFileInformationByHandle(handle_of(fd), &about)) {
        // The C runtime takes a folder opened as a file for a regular file.
        if (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            info.kind = file_kind::directory;
            return 0;
        }
        info.device = about.dwVolumeSerialNumber;
        info.inode = (static_cast<std::uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
        info.links = about.nNumberOfLinks;
    }
    // The input's length, by which the room its listing needs is judged.
    if (info.kind == file_kind::regular) info.size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

long read_some(int fd, void* buf, std::size_t n, int& error) {
    _doserrno = 0;
    const int got = _read(fd, buf, static_cast<unsigned>(n < max_io ? n : max_io));
    if (got < 0) error = runtime_error();
    return got;
}

int write_all(int fd, const char* text, std::size_t n) {
    // A console gets the characters, as messages do; a file or a pipe the bytes.
    if (is_console(handle_of(fd))) return write_console(handle_of(fd), text, n);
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
        _doserrno = 0;
        const int put = _write(fd, text, static_cast<unsigned>(n < max_io ? n : max_io));
        if (put > 0) {
            text += put;
            n -= static_cast<std::size_t>(put);
        } else if (put == 0) {
            return ENOSPC;
        } else {
            return runtime_error();
        }
    }
    return 0;
}

int close_file(int fd) {
    return _close(fd) != 0 ? errno : 0;
}

int flush(int fd) {
    if (FlushFileBuffers(handle_of(fd))) return 0;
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

}  // namespace z80db::file_ops
