// The few file operations that the conversion needs, one implementation per
// platform: file_ops-posix.cpp and file_ops-win32.cpp. Everything the user can
// count on (the order of the checks, the all-or-nothing output, the messages) is
// decided in convert.cpp on top of these.
//
// Failures are returned as an error code: an errno value, or on Windows a
// negative system error code that has no errno counterpart. error_text() turns
// either into the system's reason.
#ifndef Z80DB_FILE_OPS_HPP
#define Z80DB_FILE_OPS_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace z80db::file_ops {

// What an open file is, as far as the conversion cares: other covers terminals,
// /dev/null and the like, pipes and sockets.
enum class file_kind { regular, directory, block_device, other };

struct file_info {
    file_kind kind = file_kind::other;
    std::uint64_t device = 0;  // the file system the file lives on
    std::uint64_t inode = 0;   // the file within it
    std::uint64_t rdev = 0;    // for a device file: the device it stands for
    std::uint64_t links = 1;   // names the file has
    unsigned permissions = 0;  // rwx bits for owner, group and others
};

// The system's reason for an error code.
std::string error_text(int error);

// A path as the listing's header and the messages show it. On Windows a name may
// hold a surrogate without its pair: it is kept as it is for opening the file,
// and shown as U+FFFD. Elsewhere the path itself.
std::string shown_name(std::string_view path);

// Writes UTF-8 text to standard output or standard error and flushes it. On
// Windows a console gets it through the console's wide-character call, so that
// it shows the characters whatever the console's code page; a file or a pipe
// gets the UTF-8 bytes.
void put_text(std::FILE* stream, std::string_view text);

// Sets up the process for writing a listing: a file-size limit makes a write
// fail instead of ending the process, and the signals that ask a run to stop
// remove an unfinished output first (see create_temporary and guard_in_place).
void prepare_process();

// The process's own number, as /proc/<number>/fd names it.
unsigned long process_id();

// Opens a file for reading. Never hands out descriptors 0 to 2, so that a
// closed standard stream stays closed and a name for it can be told apart.
int open_input(const char* path, int& fd);

// Opens an existing file for writing, neither creating nor emptying it.
int open_existing_output(const char* path, int& fd);

// A new descriptor for the open descriptor n, for writing. On Windows it is put
// in binary mode, so that the listing's own line ends go out unchanged.
int duplicate_descriptor(int n, int& fd);

int file_info_of(int fd, file_info& info);

// Reads up to n bytes; returns how many (0 at the end), or -1 with error set.
// Retries reads that a signal interrupted.
long read_some(int fd, void* buf, std::size_t n, int& error);

// Writes all n bytes, however many calls that takes; returns 0 or the error.
int write_all(int fd, const char* text, std::size_t n);

int truncate_to_zero(int fd);
int set_permissions(int fd, unsigned permissions);
int close_file(int fd);

// The path of the file that path finally names: symbolic links followed, even
// to a file that does not exist yet. Where links are not followed, path itself.
// Fails when a link on the way cannot be read.
int final_path(const char* path, std::string& final);

// The target of path when it is a symbolic link; false when it is not one.
bool read_link(const std::string& path, std::string& target);

// The absolute path of the folder that holds path's last name, with symbolic
// links, "." and ".." resolved; false when it cannot be found. Where links are
// not followed, always false.
bool resolved_folder(const std::string& path, std::string& folder);

// Creates a new, empty file for writing in the folder of target. It gets the
// given permission bits, or when permissions is negative those of a new file
// (0666 less the umask). Where the system allows, the file has no name until
// commit_temporary() (path is then empty), so that even a killed run leaves
// nothing; otherwise its name says what it is. Until the file is committed or
// discarded, a signal or the console asking the process to stop removes it.
int create_temporary(const std::string& target, int permissions, int& fd, std::string& path);

// Closes the temporary file and puts it at target in one step, replacing what
// target held. On failure the temporary file is removed; either way fd is closed
// and the stop guard dropped.
int commit_temporary(int fd, const std::string& path, const std::string& target);

// Closes and removes the temporary file, and drops the stop guard.
void discard_temporary(int fd, const std::string& path);

// For an output written in place: until release_guard(), a stop request
// empties the file through fd and removes path if it still names that file.
void guard_in_place(int fd, const std::string& path, const file_info& info);
void release_guard();

// Removes path if it still names the file that info describes.
void remove_if_same(const std::string& path, const file_info& info);

}  // namespace z80db::file_ops

#endif
