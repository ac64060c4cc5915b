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

// Set by place_aside when a replace was refused and both files are open again,
// the output unchanged: copy_into can take over.
bool copy_ready = false;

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
            DeleteFileW(from.c_str());
        }
        if (error == 0) made_output_placed();
        aside.name.clear();
        release_guard();
        ReleaseSRWLockExclusive(&placing);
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

void discard_aside(aside_file& aside) {
    if (aside.fd >= 0) close_file(aside.fd);  // Windows deletes a closed file at once
    if (!aside.name.empty()) DeleteFileW(to_utf16(aside.name).c_str());
    release_guard();
    aside = aside_file{};
}

}  // namespace z80db::file_ops
