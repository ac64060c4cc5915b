// Stop requests on Windows (Ctrl+C, Ctrl+Break, a closed console, log-off,
// shut-down): the console's handler cleans up what the guard names before the
// process ends.
#include <windows.h>

#include <atomic>
#include <string>

#include "file_ops.hpp"
#include "win32/internal.hpp"

namespace z80db::file_ops {
namespace win32 {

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

// Removes a new stream and the file that this run made for it. (Where names
// cannot hold streams, as under wine, the stream's name is a file of its own.)
void remove_made_file() {
    if (const wchar_t* host = guarded_host.load()) {
        DeleteFileW(guarded_stream.c_str());
        DeleteFileW(host);
    }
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

}  // namespace win32

namespace {

using namespace win32;

// Ctrl+C, Ctrl+Break, a closed console window, log-off or shut-down: the
// handler runs on a thread of its own, cleans up, and lets the default handler
// end the process.
BOOL WINAPI on_console_stop(DWORD) {
    AcquireSRWLockExclusive(&placing);
    if (const wchar_t* temporary = guarded_temporary.load()) DeleteFileW(temporary);
    if (const wchar_t* backup = guarded_backup.load()) DeleteFileW(backup);
    remove_made_output();
    if (const int fd = guarded_fd.load(); fd >= 0) {
        AcquireSRWLockExclusive(&in_place_writes);
        set_size(handle_of(fd), 0);
        date_back(handle_of(fd));
        remove_made_file();
    }
    return FALSE;
}

}  // namespace

void prepare_process() {
    SetConsoleCtrlHandler(on_console_stop, TRUE);
}

}  // namespace z80db::file_ops
