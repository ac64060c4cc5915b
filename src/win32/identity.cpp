// An output's identity on Windows: which file a handle is open on, and what of
// the old file the listing's file is given before it replaces it.
#include <aclapi.h>
#include <windows.h>

#include <string>

#include "file_ops.hpp"
#include "win32/internal.hpp"

namespace z80db::file_ops {
namespace win32 {

bool identity_of(HANDLE handle, file_identity& id) {
    BY_HANDLE_FILE_INFORMATION about;
    if (!GetFileInformationByHandle(handle, &about)) return false;
    id.volume = about.dwVolumeSerialNumber;
    id.index = (static_cast<unsigned long long>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
    return true;
}

namespace {

// Opens what path names, the name itself (a link is not followed, a folder
// opens too), sharing everything, with access besides reading its attributes.
HANDLE open_name(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

}  // namespace

bool identity_at(const std::wstring& path, file_identity& id) {
    const HANDLE handle = open_name(path, 0);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = identity_of(handle, id);
    CloseHandle(handle);
    return known;
}

bool remove_if_same(const std::wstring& path, const file_identity& id) {
    const HANDLE handle = open_name(path, DELETE);
    if (handle == INVALID_HANDLE_VALUE) return false;
    file_identity there;
    FILE_DISPOSITION_INFO gone{TRUE};
    const bool removed =
        identity_of(handle, there) && there == id &&
        SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(handle);
    return removed;
}

}  // namespace win32

namespace {

using namespace win32;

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

}  // namespace

bool keep_identity(const aside_file& aside, int output_fd) {
    // ReplaceFileW gives the new file the old one's security descriptor in
    // place of its private one, and keeps the old file's streams, short name
    // and creation time, and its attributes where the system merges them;
    // these are given to the new file here as well (an output that could be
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

bool hides_identity(const aside_file&, int) {
    // ReplaceFileW keeps what this runner cannot read: streams, and the
    // security descriptor the old file had.
    return false;
}

int open_up_new(const aside_file&, const output_place&) {
    // open_output had the system make every new output empty under its name
    // (a new stream is copied in, never placed), and the listing's file
    // replaces that file and takes on its security (place_aside): what the
    // system gave it is what it gives a file made by ">". Nothing to do here.
    return 0;
}

}  // namespace z80db::file_ops
