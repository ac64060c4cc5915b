// Aside files on Windows: the file a listing is written into before it takes
// the output's place, and how it takes that place: moved in for a new output,
// ReplaceFileW for an existing one, which keeps what Windows keeps of a file
// that an editor saves (its security descriptor, streams, short name, creation
// time).
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "file_ops.hpp"
#include "utf16-win32.hpp"
#include "win32/internal.hpp"

namespace z80db::file_ops {
namespace {

using namespace win32;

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

// The short name of a file the listing is made in before it takes the
// output's place: of one form whatever the output is called, so that it fits
// wherever the output's name fits.
std::string aside_name() {
    return ".z80db-" + random_suffix() + ".tmp";
}

// A security descriptor that lets in the user this process runs as and no one
// else, inherits nothing from the folder, and grants no execution: what every
// aside file starts with. Null if the system cannot say who the user is.
SECURITY_ATTRIBUTES* private_security() {
    static bool made = false;
    alignas(void*) static unsigned char user[SECURITY_MAX_SID_SIZE];
    constexpr std::size_t acl_size =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE;
    alignas(void*) static unsigned char acl[acl_size];
    static SECURITY_DESCRIPTOR descriptor;
    static SECURITY_ATTRIBUTES attributes;
    if (made) return &attributes;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    alignas(TOKEN_USER) unsigned char about[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD n = 0;
    const bool known = GetTokenInformation(token, TokenUser, about, sizeof about, &n);
    CloseHandle(token);
    if (!known) return nullptr;
    const PSID sid = reinterpret_cast<TOKEN_USER*>(about)->User.Sid;
    constexpr DWORD owner_only = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | READ_CONTROL |
                                 WRITE_DAC | WRITE_OWNER | SYNCHRONIZE;
    const auto list = reinterpret_cast<PACL>(acl);
    if (!CopySid(sizeof user, user, sid) || !InitializeAcl(list, sizeof acl, ACL_REVISION) ||
        !AddAccessAllowedAce(list, ACL_REVISION, owner_only & ~FILE_EXECUTE, user) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return nullptr;
    }
    attributes = SECURITY_ATTRIBUTES{sizeof attributes, &descriptor, FALSE};
    made = true;
    return &attributes;
}

// Creates a new file for reading and writing, private from the start (see
// private_security), deleted while it is open when it is to have no name;
// returns 0 or the error, EEXIST when the name is taken.
int create_new(const std::wstring& path, DWORD flags, int& fd) {
    SECURITY_ATTRIBUTES* const security = private_security();
    if (security == nullptr) return from_system(GetLastError());
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                    FILE_SHARE_READ | FILE_SHARE_DELETE, security, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return from_system(GetLastError());
    const int error = to_descriptor(handle, fd);
    if (error != 0) DeleteFileW(path.c_str());
    return error;
}

// The temporary folders in the order they are tried: TEMP, TMP, then the
// system's own (the Windows folder's Temp), each once.
std::vector<std::wstring> temporary_folders() {
    std::vector<std::wstring> folders;
    const auto add = [&](std::wstring folder) {
        while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) {
            folder.pop_back();
        }
        if (folder.empty()) return;
        for (const auto& known : folders) {
            if (CompareStringOrdinal(known.c_str(), -1, folder.c_str(), -1, TRUE) == CSTR_EQUAL) {
                return;
            }
        }
        folders.push_back(std::move(folder));
    };
    for (const wchar_t* variable : {L"TEMP", L"TMP"}) {
        std::wstring value(MAX_PATH, L'\0');
        DWORD n = GetEnvironmentVariableW(variable, value.data(), static_cast<DWORD>(value.size()));
        if (n >= value.size()) {
            value.resize(n);
            n = GetEnvironmentVariableW(variable, value.data(), n);
        }
        if (n > 0 && n < value.size()) add(value.substr(0, n));
    }
    std::wstring windows(MAX_PATH, L'\0');
    const UINT n = GetWindowsDirectoryW(windows.data(), MAX_PATH);
    if (n > 0 && n < MAX_PATH) add(windows.substr(0, n) + L"\\Temp");
    return folders;
}

// A new file in folder with a name of the aside form that no file has yet,
// made empty and closed: the name a replaced file's backup takes. id is that
// empty file, so that it is told apart from the file the replace moves there.
int reserve_name(const std::string& folder, std::wstring& path, file_identity& id) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = to_utf16(folder + aside_name());
        const HANDLE handle =
            CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            const bool known = identity_of(handle, id);
            CloseHandle(handle);
            if (known) return 0;
            DeleteFileW(path.c_str());
            return EIO;
        }
        const int error = from_system(GetLastError());
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

// Set by place_aside when a replace was refused and both files are open again,
// the output unchanged: copy_into can take over.
bool copy_ready = false;

// After a refused replace: the output opened again (the same file it was,
// else the run fails), and the listing's file opened again for reading,
// without its name, so that the listing can be copied in.
int prepare_copy(aside_file& aside, const std::wstring& from, const std::wstring& target,
                 const file_identity& before, const file_identity& mine, int refused,
                 int& existing_fd) {
    int error = open_existing(target, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL,
                              existing_fd);
    if (error != 0) {
        remove_if_same(from, mine);
        return refused;
    }
    file_identity now;
    if (!identity_of(handle_of(existing_fd), now) || !(now == before)) {
        close_file(existing_fd);
        existing_fd = -1;
        remove_if_same(from, mine);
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

// How one try at replacing the output ended.
enum class replace_end {
    placed,   // the listing has the output's name
    refused,  // the system would not replace the file that has the name, which is as it was
    again,    // another program or run changed the name meanwhile: worth another try
    lost,     // the listing's file no longer has its name
};

// A file that a replace moved off the output's name to a backup name, and that
// the listing did not follow there: it goes back under the output's name, or,
// once a newer file has that name, it goes.
struct displaced_file {
    std::wstring path;
    file_identity id;
    bool any = false;
};

// One try at putting the listing's file (from, the file mine) under the
// output's name (target) in place of whatever file has it now (current).
// Nothing is taken on trust from the system's answer: what each name holds
// afterwards is looked at, by file identity, and a name is deleted only while
// it holds the file it is meant to. error is the system's reason for a failure.
replace_end try_replace(const std::string& folder, const std::wstring& from,
                        const std::wstring& target, const file_identity& mine,
                        file_identity& current, displaced_file& displaced, int& error) {
    error = 0;
    if (!identity_at(target, current)) {
        // Nothing has the name (another program renamed or deleted the output, or
        // another run is half-way through its own replace): the listing takes
        // it as a new file would, but never over a file that has appeared.
        if (MoveFileExW(from.c_str(), target.c_str(), 0)) return replace_end::placed;
        const DWORD code = GetLastError();
        error = from_system(code);
        return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? replace_end::again
                                                                         : replace_end::lost;
    }
    std::wstring backup;
    file_identity reserved;
    if ((error = reserve_name(folder, backup, reserved)) != 0) return replace_end::refused;
    backup = full_path(backup);
    guard(guarded_backup, guarded_backup_storage, backup);
    DWORD code = 0;
    if (!ReplaceFileW(target.c_str(), from.c_str(), backup.c_str(), 0, nullptr, nullptr)) {
        code = GetLastError();
        error = from_system(code);
    }
    file_identity at_target;
    file_identity at_backup;
    const bool target_held = identity_at(target, at_target);
    if (identity_at(backup, at_backup) && !(at_backup == mine)) {
        if (at_backup == reserved) {
            remove_if_same(backup, reserved);
        } else {
            // A file was moved off the name. One moved off by an earlier try
            // is older than this one, which had the name after it.
            if (displaced.any) remove_if_same(displaced.path, displaced.id);
            displaced = displaced_file{backup, at_backup, true};
        }
    }
    guarded_backup.store(nullptr);
    // Replaced: the listing took the name, even if another run's has taken it
    // since.
    if (code == 0 || (target_held && at_target == mine)) return replace_end::placed;
    file_identity listing;
    if (!identity_at(from, listing) || !(listing == mine)) return replace_end::lost;
    if (target_held && at_target == current && code != ERROR_FILE_NOT_FOUND) {
        return replace_end::refused;
    }
    return replace_end::again;
}

// After the tries: a file moved off the output's name goes once the listing or
// a newer file has the name; with nothing there it goes back.
void settle_displaced(const displaced_file& displaced, const std::wstring& target) {
    if (!displaced.any) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
        file_identity now;
        if (identity_at(target, now)) {
            if (!(now == displaced.id)) remove_if_same(displaced.path, displaced.id);
            return;
        }
        if (MoveFileExW(displaced.path.c_str(), target.c_str(), 0)) return;
        // A moment for whatever holds either file (a scanner) to let it go.
        Sleep(50);
    }
}

}  // namespace

int create_aside(const output_place& place, bool may_name, aside_file& aside) {
    aside = aside_file{};
    // Every file made in a folder has a name on Windows. One that is only to be
    // copied from is deleted by the system once it is closed, however the run
    // ends, so that it is as good as nameless; a stream is part of its file,
    // and its listing is made elsewhere.
    if (!may_name && is_stream(place)) return EOPNOTSUPP;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = place.folder_path + aside_name();
        std::wstring wide = to_utf16(path);
        const int error = create_new(wide, may_name ? 0 : FILE_FLAG_DELETE_ON_CLOSE, aside.fd);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        aside.in_folder = true;
        if (may_name) {
            guard(guarded_temporary, guarded_temporary_storage, std::move(wide));
            aside.name = std::move(path);
        }
        return 0;
    }
    return EEXIST;
}

int create_detached_aside(std::uint64_t room, aside_file& aside) {
    aside = aside_file{};
    int first_error = 0;
    std::string first_folder;
    for (const std::wstring& folder : temporary_folders()) {
        int error = 0;
        // A folder whose disk cannot take the listing is passed over.
        ULARGE_INTEGER free{};
        if (room > 0 && GetDiskFreeSpaceExW(folder.c_str(), &free, nullptr, nullptr) &&
            free.QuadPart < room) {
            error = ENOSPC;
        } else {
            const std::wstring prefix = folder + L"\\";
            for (int attempt = 0; attempt < 100; ++attempt) {
                error = create_new(prefix + to_utf16(aside_name()), FILE_FLAG_DELETE_ON_CLOSE,
                                   aside.fd);
                if (error != EEXIST) break;
            }
        }
        if (error == 0) {
            aside.temp_folder = to_utf8(folder);
            return 0;
        }
        if (first_error == 0) {
            first_error = error;
            first_folder = to_utf8(folder);
        }
    }
    // The folder the user chose, or the first the system has, is named.
    aside.temp_folder = first_folder;
    return first_error != 0 ? first_error : ENOENT;
}

int place_aside(aside_file& aside, const output_place& place, bool replace, bool,
                int& existing_fd) {
    copy_ready = false;
    const std::wstring from = full_path(to_utf16(aside.name));
    const std::wstring target = full_path(to_utf16(place.folder_path + place.name));
    file_identity mine;
    if (!identity_of(handle_of(aside.fd), mine)) return from_system(GetLastError());
    // Windows moves and replaces closed files only.
    close_file(aside.fd);
    aside.fd = -1;
    if (!replace) {
        if (existing_fd >= 0) close_file(existing_fd);
        existing_fd = -1;
        // The empty file that open_output had the system make under the name
        // is replaced: the listing's file takes on the security the system
        // gave it there, as it gives a file made by the shell's ">".
        const bool over_made = guarded_made.load() != nullptr;
        // A stop request waits for this step, so that it never removes the
        // name the listing has just taken.
        AcquireSRWLockExclusive(&placing);
        int error = 0;
        if (!(over_made &&
              ReplaceFileW(target.c_str(), from.c_str(), nullptr, 0, nullptr, nullptr)) &&
            !MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            error = from_system(GetLastError());
            remove_if_same(from, mine);
        }
        if (error == 0) made_output_placed();
        aside.name.clear();
        release_guard();
        ReleaseSRWLockExclusive(&placing);
        return error;
    }

    close_file(existing_fd);
    existing_fd = -1;
    // Another run over the same output may move it, or put its own listing
    // under the name, at any step: each try starts from what the name holds,
    // and a few are made before the run gives up.
    AcquireSRWLockExclusive(&placing);
    replace_end end = replace_end::again;
    file_identity current;
    displaced_file displaced;
    int error = 0;
    for (int attempt = 0; attempt < 20 && end == replace_end::again; ++attempt) {
        if (attempt > 0) Sleep(attempt < 10 ? 1 : 20);
        end = try_replace(place.folder_path, from, target, mine, current, displaced, error);
    }
    settle_displaced(displaced, target);
    if (end != replace_end::refused) {
        aside.name.clear();
        release_guard();
        if (end != replace_end::placed) remove_if_same(from, mine);
    }
    ReleaseSRWLockExclusive(&placing);
    if (end == replace_end::placed) return 0;
    if (error == 0) error = ENOENT;
    // Refused by the system, the output as it was: copied into in place.
    if (end == replace_end::refused) {
        return prepare_copy(aside, from, target, current, mine, error, existing_fd);
    }
    return error;
}

bool rename_refused(int error) {
    // A replace that the system refused (another volume, a file in use, what
    // it could not carry over) with both files open again: copied in.
    return error != 0 && copy_ready;
}

void discard_aside(aside_file& aside) {
    if (aside.fd >= 0) close_file(aside.fd);  // Windows deletes a closed file at once
    if (!aside.name.empty()) DeleteFileW(to_utf16(aside.name).c_str());
    release_guard();
    aside = aside_file{};
}

}  // namespace z80db::file_ops
