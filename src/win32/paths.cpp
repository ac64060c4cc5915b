// Names on Windows: where an output is, found by the system through links and
// junctions to the file itself, and which names stand for the process's own
// descriptors.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "file_ops.hpp"
#include "utf16-win32.hpp"
#include "win32/internal.hpp"

namespace z80db::file_ops {
namespace win32 {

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
// systems); the path itself if the system cannot make it whole. A path in the
// \\?\ form is whole already and is never normalised: the system would drop a
// trailing dot or space that such a path keeps ("notes.txt." is not
// "notes.txt").
std::wstring full_path(const std::wstring& path) {
    if (path.starts_with(LR"(\\?\)")) return path;
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return path;
    full.resize(got);
    return full;
}

std::atomic<const wchar_t*> guarded_made{nullptr};
std::wstring guarded_made_storage;
file_identity guarded_made_id;

void made_output_placed() {
    guarded_made.store(nullptr);
}

void remove_made_output() {
    if (const wchar_t* made = guarded_made.exchange(nullptr)) remove_if_same(made, guarded_made_id);
}

}  // namespace win32

namespace {

using namespace win32;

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

// Names the file that handle is open on in place, as the system found it,
// when that name leads to this very file: a name the system cannot give back
// exactly (wine drops the trailing dot of "notes.txt.") leaves place as typed.
void take_final_path(HANDLE handle, output_place& place) {
    const std::wstring final_path = final_path_of(handle);
    if (final_path.empty()) return;
    file_identity opened;
    file_identity named;
    const HANDLE check = CreateFileW(final_path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (check == INVALID_HANDLE_VALUE) return;
    const bool same = identity_of(handle, opened) && identity_of(check, named) && opened == named;
    CloseHandle(check);
    if (!same) return;
    const std::string path = to_utf8(final_path);
    const std::size_t final_start = name_start(path);
    place.folder_path = path.substr(0, final_start);
    place.name = path.substr(final_start);
}

// True when the system takes path for one of its devices (NUL, CON, LPT1,
// COM9, "nul.txt", "NUL:"), by its own rule, the one by which it makes such a
// name whole. A path that is in the device form already (\\.\C:\dir\new.z80) is
// not one of these names: CreateFileW decides what it opens.
bool is_device(const std::wstring& path) {
    using rule_type = ULONG(WINAPI*)(PCWSTR);
    static const auto rule = reinterpret_cast<rule_type>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlIsDosDeviceName_U")));
    return rule != nullptr && rule(path.c_str()) != 0;
}

// Makes a new output empty under its name, by the system's own rule for the
// shell's ">": through a symbolic link to the file it leads to, which is made
// (the link stays), with the security that a new file gets there, and with
// the system's reason for a name it refuses ("f.z80\\" is an invalid name).
// The file is dated back and closed, and place names it as the system made
// it; the listing's file takes its place, else it is removed again
// (close_place, or a stop request). When a file of the name appears meanwhile,
// it is opened as an existing output instead (fd).
int make_new(const std::wstring& path, output_place& place, int& fd) {
    constexpr DWORD access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    constexpr DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(path.c_str(), access, sharing, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return from_system(code);
        // The name is there, yet it opened no file: a file made meanwhile, or a
        // link to a file that is not there yet where the system does not follow
        // links in making a new file (wine). Opening or making it follows it.
        if (open_existing(path, access, FILE_ATTRIBUTE_NORMAL, fd) == 0) return 0;
        SetLastError(0);
        handle = CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return from_system(GetLastError());
        // A file with content that was there after all is an existing output,
        // not this run's. (Wine says that the name existed for a link that it
        // has just made a file through, so an empty file is taken as made.)
        LARGE_INTEGER size{};
        if (GetLastError() == ERROR_ALREADY_EXISTS && GetFileSizeEx(handle, &size) &&
            size.QuadPart > 0) {
            return to_descriptor(handle, fd);
        }
    }
    date_back(handle);
    take_final_path(handle, place);
    // Only this very file is removed again: the name may hold another run's
    // listing by then.
    file_identity made_id;
    const bool known = identity_of(handle, made_id);
    CloseHandle(handle);
    guarded_made.store(nullptr);
    if (!known) return 0;
    guarded_made_id = made_id;
    guarded_made_storage = full_path(to_utf16(place.folder_path + place.name));
    guarded_made.store(guarded_made_storage.c_str());
    return 0;
}

}  // namespace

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

int open_output(const char* path, output_place& place, int& fd) {
    fd = -1;
    if (*path == '\0') return ENOENT;
    const std::wstring wide = to_utf16(path);
    // A device is opened as it is, or refused before any work in the system's
    // words (LPT1 where there is no printer port); it is never a new file.
    if (is_device(wide)) {
        DWORD code = 0;
        const int error = open_existing(wide, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                        FILE_ATTRIBUTE_NORMAL, fd, &code);
        return error == ENOENT ? -static_cast<int>(code) : error;
    }
    // The output's folder and name as the system makes the path whole, as
    // CreateFileW takes it: "out.z80\." is out.z80, "notes.txt." is notes.txt
    // (a \\?\ path is taken as it is).
    const std::string whole = to_utf8(full_path(wide));
    const std::size_t start = name_start(whole);
    const std::string name = whole.substr(start);
    // A name that ends in a separator is the system's to judge (a folder, or an
    // invalid name for a file); "." and ".." are folders.
    const bool separator_end =
        start == whole.size() && start > 0 && (whole.back() == '/' || whole.back() == '\\');
    if ((name.empty() && !separator_end) || name == "." || name == "..") return EISDIR;
    // "out.z80:" names no stream and no file.
    if (!name.empty() && name.back() == ':') return -static_cast<int>(ERROR_INVALID_NAME);
    const int error =
        open_existing(wide, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL, fd);
    if (error != 0 && error != ENOENT) return error;
    place.folder_path = whole.substr(0, start);
    place.name = name;
    if (fd < 0) {
        // A new stream is made when the listing is copied in.
        if (is_stream(place)) return 0;
        if (const int made = make_new(wide, place, fd)) return made;
        if (fd < 0) return 0;
    }
    // An existing file is found where it is: through symbolic links and
    // junctions to the file itself, so that a link stays a link and the file it
    // leads to is the one replaced.
    if (!is_stream(place) && GetFileType(handle_of(fd)) == FILE_TYPE_DISK) {
        take_final_path(handle_of(fd), place);
    }
    return 0;
}

place_facts facts_of(const output_place& place, int) {
    place_facts facts;
    // A stream is part of its file: it is written in place.
    if (is_stream(place)) facts.folder_takes_renames = false;
    return facts;
}

void close_place(output_place&) {
    // A new output made empty whose listing never took its place, if the name
    // still holds it.
    remove_made_output();
}

}  // namespace z80db::file_ops
