// Names on Windows: where an output is, found by the system through links and
// junctions to the file itself, and which names stand for the process's own
// descriptors.
#include <windows.h>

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

void close_place(output_place&) {}

}  // namespace z80db::file_ops
