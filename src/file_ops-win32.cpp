// The file operations on Windows: the C runtime's descriptors over the system's
// wide-character calls, so that every file name works whatever the code page.
//
// An existing output is replaced with ReplaceFileW, which keeps what Windows
// keeps of a file that an editor saves (its security descriptor, streams,
// short name, creation time); where the system will not replace it, the
// listing is copied into the file in place under a lock, as on Linux.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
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

// What a stop request has to clean up: the listing's file and a replaced
// file's backup (each opened with delete sharing, so that they can go while
// open), an output written in place, and the file of a new stream whose file
// this run made.
std::atomic<const wchar_t*> guarded_temporary{nullptr};
std::atomic<const wchar_t*> guarded_backup{nullptr};
std::atomic<const wchar_t*> guarded_host{nullptr};
std::atomic<int> guarded_fd{-1};
std::wstring guarded_temporary_storage;
std::wstring guarded_backup_storage;
std::wstring guarded_host_storage;
std::wstring guarded_stream;  // the new stream of guarded_host

// Held around each write to a file written in place. The stop handler takes it
// and keeps it while the process ends, so that no write lands after it has
// emptied the file.
SRWLOCK in_place_writes = SRWLOCK_INIT;
// Held while a replace and its repair go on, so that a stop request neither
// cuts them in two nor removes a name they are moving.
SRWLOCK placing = SRWLOCK_INIT;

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

// Removes a new stream and the file that this run made for it. (Where names
// cannot hold streams, as under wine, the stream's name is a file of its own.)
void remove_made_file() {
    if (const wchar_t* host = guarded_host.load()) {
        DeleteFileW(guarded_stream.c_str());
        DeleteFileW(host);
    }
}

// Ctrl+C, Ctrl+Break, a closed console window, log-off or shut-down: the
// handler runs on a thread of its own, cleans up, and lets the default handler
// end the process.
BOOL WINAPI on_console_stop(DWORD) {
    AcquireSRWLockExclusive(&placing);
    if (const wchar_t* temporary = guarded_temporary.load()) DeleteFileW(temporary);
    if (const wchar_t* backup = guarded_backup.load()) DeleteFileW(backup);
    if (const int fd = guarded_fd.load(); fd >= 0) {
        AcquireSRWLockExclusive(&in_place_writes);
        set_size(handle_of(fd), 0);
        date_back(handle_of(fd));
        remove_made_file();
    }
    return FALSE;
}

void guard(std::atomic<const wchar_t*>& guarded, std::wstring& storage, std::wstring path) {
    guarded.store(nullptr);
    storage = std::move(path);
    guarded.store(storage.c_str());
}

void release_guard() {
    guarded_temporary.store(nullptr);
    guarded_backup.store(nullptr);
    guarded_host.store(nullptr);
    guarded_fd.store(-1);
}

// Where the last name of a path starts: after its last slash or backslash, or
// after a drive ("C:name"). A colon further on is not a folder's end: it names
// a stream of the file, or makes the name invalid.
std::size_t name_start(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos) return slash + 1;
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return drive ? 2 : 0;
}

// A stream of a file ("out.z80:stream"): written in place, never renamed.
bool is_stream(const output_place& place) {
    return place.name.find(':') != std::string::npos;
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
    const int error = to_descriptor(handle, fd);
    if (error != 0) DeleteFileW(path.c_str());
    return error;
}

// A new file in folder with a name of the aside form that no file has yet,
// made empty and closed: the name a replaced file's backup takes.
int reserve_name(const std::string& folder, std::wstring& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = to_utf16(folder + aside_name());
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            return 0;
        }
        const int error = from_system(GetLastError());
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// The whole path that handle was opened by, symbolic links and junctions
// followed to the file itself, in the \\?\ form; empty if the system cannot say.
std::wstring final_path_of(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n);
    }
}

// A path made whole, as ReplaceFileW wants it (a relative one fails on some
// systems); the path itself if the system cannot make it whole.
std::wstring full_path(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return path;
    full.resize(got);
    return full;
}

// The file a handle is open on: its volume and its number there.
struct file_identity {
    DWORD volume = 0;
    unsigned long long index = 0;
    bool operator==(const file_identity&) const = default;
};

bool identity_of(HANDLE handle, file_identity& id) {
    BY_HANDLE_FILE_INFORMATION about;
    if (!GetFileInformationByHandle(handle, &about)) return false;
    id.volume = about.dwVolumeSerialNumber;
    id.index = (static_cast<unsigned long long>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
    return true;
}

// True when both files have the same owner: ReplaceFileW keeps the old file's
// access control list but not its owner, so a file owned by someone else is
// copied into instead.
bool same_owner(HANDLE a, HANDLE b) {
    PSID owner_a = nullptr;
    PSID owner_b = nullptr;
    PSECURITY_DESCRIPTOR sd_a = nullptr;
    PSECURITY_DESCRIPTOR sd_b = nullptr;
    const bool same = GetSecurityInfo(a, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner_a,
                                      nullptr, nullptr, nullptr, &sd_a) == ERROR_SUCCESS &&
                      GetSecurityInfo(b, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner_b,
                                      nullptr, nullptr, nullptr, &sd_b) == ERROR_SUCCESS &&
                      owner_a != nullptr && owner_b != nullptr && EqualSid(owner_a, owner_b);
    LocalFree(sd_a);
    LocalFree(sd_b);
    return same;
}

// Set by place_aside when a replace was refused and both files are open again,
// the output unchanged: copy_into can take over.
bool copy_ready = false;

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

void prepare_process() {
    SetConsoleCtrlHandler(on_console_stop, TRUE);
}

// Opens an existing file with the system's own call, whose error codes keep
// what the C runtime's would fold together (a sharing violation, a folder), and
// hands the handle to the C runtime as a descriptor in binary mode. As on Linux,
// a folder opens for reading (with backup semantics), to be refused once its
// kind is known, and for writing it is refused as a folder.
int open_existing(const std::wstring& path, DWORD access, DWORD flags_and_attributes, int& fd) {
    const HANDLE handle =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags_and_attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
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

int open_output(const char* path, output_place& place, int& fd) {
    fd = -1;
    if (*path == '\0') return ENOENT;
    const std::string typed = path;
    const std::size_t start = name_start(typed);
    const std::string name = typed.substr(start);
    if (name.empty() || name == "." || name == "..") return EISDIR;
    // "out.z80:" names no stream and no file.
    if (name.back() == ':') return -static_cast<int>(ERROR_INVALID_NAME);
    const int error = open_existing(to_utf16(path), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                    FILE_ATTRIBUTE_NORMAL, fd);
    if (error != 0 && error != ENOENT) return error;
    place.folder_path = typed.substr(0, start);
    place.name = name;
    // An existing file is found where it is: through symbolic links and
    // junctions to the file itself, so that a link stays a link and the file it
    // leads to is the one replaced.
    if (fd >= 0 && !is_stream(place) && GetFileType(handle_of(fd)) == FILE_TYPE_DISK) {
        const std::string final_path = to_utf8(final_path_of(handle_of(fd)));
        if (!final_path.empty()) {
            const std::size_t final_start = name_start(final_path);
            place.folder_path = final_path.substr(0, final_start);
            place.name = final_path.substr(final_start);
        }
    }
    return 0;
}

place_facts facts_of(const output_place& place, int) {
    place_facts facts;
    // A stream is part of its file: it is written in place.
    if (is_stream(place)) facts.folder_takes_renames = false;
    return facts;
}

int create_aside(const output_place& place, bool may_name, aside_file& aside) {
    aside = aside_file{};
    // Every file made in a folder has a name on Windows.
    if (!may_name) return EOPNOTSUPP;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = place.folder_path + aside_name();
        std::wstring wide = to_utf16(path);
        const int error = create_new(wide, 0, aside.fd);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        guard(guarded_temporary, guarded_temporary_storage, std::move(wide));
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

bool keep_identity(const aside_file& aside, int output_fd) {
    // ReplaceFileW keeps the old file's security descriptor, streams, short
    // name and creation time, and its attributes where the system merges them;
    // they are given to the new file here as well (an output that could be
    // opened for writing is not read-only). The owner it does not keep.
    const HANDLE output = handle_of(output_fd);
    const HANDLE mine = handle_of(aside.fd);
    FILE_BASIC_INFO old{};
    if (!GetFileInformationByHandleEx(output, FileBasicInfo, &old, sizeof old)) return false;
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO given{};  // times left at 0 stay as they are
    given.CreationTime = old.CreationTime;
    given.FileAttributes = old.FileAttributes & kept;
    if (given.FileAttributes == 0) given.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(mine, FileBasicInfo, &given, sizeof given)) return false;
    return same_owner(output, mine);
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

namespace {

// After a refused replace: the output opened again (the same file it was,
// else the run fails), and the listing's file opened again for reading,
// without its name, so that the listing can be copied in.
int prepare_copy(aside_file& aside, const std::wstring& from, const std::wstring& target,
                 const file_identity& before, int refused, int& existing_fd) {
    int error = open_existing(target, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL,
                              existing_fd);
    if (error != 0) return refused;
    file_identity now;
    if (!identity_of(handle_of(existing_fd), now) || !(now == before)) {
        close_file(existing_fd);
        existing_fd = -1;
        return refused;
    }
    const HANDLE handle =
        CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return from_system(GetLastError());
    if ((error = to_descriptor(handle, aside.fd)) != 0) return error;
    DeleteFileW(from.c_str());
    aside.name.clear();
    copy_ready = true;
    return refused;
}

}  // namespace

int place_aside(aside_file& aside, const output_place& place, bool replace, bool,
                int& existing_fd) {
    copy_ready = false;
    const std::wstring from = full_path(to_utf16(aside.name));
    const std::wstring target = full_path(to_utf16(place.folder_path + place.name));
    // Windows moves and replaces closed files only.
    close_file(aside.fd);
    aside.fd = -1;
    if (!replace) {
        if (existing_fd >= 0) close_file(existing_fd);
        existing_fd = -1;
        int error = 0;
        if (!MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            error = from_system(GetLastError());
            DeleteFileW(from.c_str());
        }
        aside.name.clear();
        release_guard();
        return error;
    }

    file_identity before;
    const bool known = identity_of(handle_of(existing_fd), before);
    close_file(existing_fd);
    existing_fd = -1;
    // The old file goes to a backup name of its own, removed once the listing
    // is in place: without one, a replace that fails half-way may leave the
    // output's name empty.
    std::wstring backup;
    if (const int error = reserve_name(place.folder_path, backup)) {
        return known ? prepare_copy(aside, from, target, before, error, existing_fd) : error;
    }
    backup = full_path(backup);
    guard(guarded_backup, guarded_backup_storage, backup);

    AcquireSRWLockExclusive(&placing);
    const BOOL replaced =
        ReplaceFileW(target.c_str(), from.c_str(), backup.c_str(), 0, nullptr, nullptr);
    const DWORD code = replaced ? 0 : GetLastError();
    bool backup_holds_output = false;
    if (!replaced && GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // The old file was moved to the backup name and the listing could not
        // follow (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2): the old file goes back.
        backup_holds_output = !MoveFileExW(backup.c_str(), target.c_str(), 0);
    }
    if (!backup_holds_output) DeleteFileW(backup.c_str());
    guarded_backup.store(nullptr);
    if (replaced) {
        aside.name.clear();
        release_guard();
    }
    ReleaseSRWLockExclusive(&placing);
    if (replaced) return 0;
    // The old file is kept under the backup's name: said as the replace's
    // reason, and the listing's file removed.
    if (backup_holds_output || !known) return from_system(code);
    return prepare_copy(aside, from, target, before, from_system(code), existing_fd);
}

bool rename_refused(int error) {
    // A replace that the system refused (another volume, a file in use, what
    // it could not carry over) with both files open again: copied in.
    return error != 0 && copy_ready;
}

namespace {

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

void discard_aside(aside_file& aside) {
    if (aside.fd >= 0) close_file(aside.fd);  // Windows deletes a closed file at once
    if (!aside.name.empty()) DeleteFileW(to_utf16(aside.name).c_str());
    release_guard();
    aside = aside_file{};
}

void close_place(output_place&) {}

}  // namespace z80db::file_ops
