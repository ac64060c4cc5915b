// What the Windows file operations share among their files: system errors as
// error codes, handles behind descriptors, the guard that a stop request cleans
// up, and the paths and identities of files.
#ifndef Z80DB_WIN32_INTERNAL_HPP
#define Z80DB_WIN32_INTERNAL_HPP

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "file_ops.hpp"

namespace z80db::file_ops::win32 {

constexpr unsigned max_io = 1u << 30;

// A system error as an error code: the errno value that says the same, or the
// negated system code, for which error_text asks the system's own wording.
int from_system(DWORD code);

// The error of a C runtime call that failed: the system's code behind it when
// there is one, else errno. _doserrno is cleared before the call.
int runtime_error();

HANDLE handle_of(int fd);

// Hands a handle to the C runtime as a descriptor in binary mode, or closes it.
int to_descriptor(HANDLE handle, int& fd);

// Opens an existing file with the system's own call and hands it to the C
// runtime as a descriptor in binary mode; a folder opened for writing is EISDIR.
// The system's own code of a failure is put in *code when asked for.
int open_existing(const std::wstring& path, DWORD access, DWORD flags_and_attributes, int& fd,
                  DWORD* code = nullptr);

// Dates a file back to the start of 1970, so that make takes it as older than
// anything.
void date_back(HANDLE handle);

// Sets a file's size; returns 0 or the error.
int set_size(HANDLE handle, long long size);

// What a stop request has to clean up (see signals.cpp).
extern std::atomic<const wchar_t*> guarded_temporary;
extern std::atomic<const wchar_t*> guarded_backup;
extern std::atomic<const wchar_t*> guarded_host;
extern std::atomic<int> guarded_fd;
extern std::wstring guarded_temporary_storage;
extern std::wstring guarded_backup_storage;
extern std::wstring guarded_host_storage;
extern std::wstring guarded_stream;
extern SRWLOCK in_place_writes;
extern SRWLOCK placing;

// Removes a new stream and the file that this run made for it.
void remove_made_file();
void guard(std::atomic<const wchar_t*>& guarded, std::wstring& storage, std::wstring path);
void release_guard();

// Where the last name of a path starts: after its last slash or backslash, or
// after a drive ("C:name").
std::size_t name_start(std::string_view path);

// A stream of a file ("out.z80:stream"): written in place, never renamed.
bool is_stream(const output_place& place);

// The whole path that handle was opened by, links followed, in the \\?\ form;
// empty if the system cannot say.
std::wstring final_path_of(HANDLE handle);

// A path made whole, as ReplaceFileW wants it; the path itself if the system
// cannot make it whole. A \\?\ path is left as it is.
std::wstring full_path(const std::wstring& path);

// The file a handle is open on: its volume and its number there.
struct file_identity {
    DWORD volume = 0;
    unsigned long long index = 0;
    bool operator==(const file_identity&) const = default;
};

bool identity_of(HANDLE handle, file_identity& id);

// The file that path names now, the name itself and not what a link there
// leads to: false when nothing is there or the system cannot say.
bool identity_at(const std::wstring& path, file_identity& id);

// Deletes the file that path names if it is still the file id, through the
// handle that it was compared by, so that a file that took the name meanwhile
// is never the one deleted. True when it was deleted.
bool remove_if_same(const std::wstring& path, const file_identity& id);

// A new output that open_output made empty, until the listing takes its place
// (made_output_placed): removed by close_place and by a stop request, but only
// while the name still holds that very file (guarded_made_id), not a file that
// another program or run has put there meanwhile.
extern std::atomic<const wchar_t*> guarded_made;
extern std::wstring guarded_made_storage;
extern file_identity guarded_made_id;
void made_output_placed();
void remove_made_output();

}  // namespace z80db::file_ops::win32

#endif
