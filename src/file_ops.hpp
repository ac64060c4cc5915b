// The few file operations that the conversion needs, one implementation per
// platform: the files of src/posix/ and src/win32/. Everything the user can
// count on (the order of the checks, the all-or-nothing output, the messages) is
// decided in convert.cpp and placement.cpp on top of these.
//
// Failures are returned as an error code: an errno value, or on Windows a
// negative system error code that has no errno counterpart. error_text() turns
// either into the system's reason.
#ifndef Z80DB_FILE_OPS_HPP
#define Z80DB_FILE_OPS_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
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
    std::uint64_t size = 0;    // for a regular file: its length in bytes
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
// fail instead of ending the process. From the moment the run has something to
// clean up (a named aside file, an output being copied into), every signal
// that would end it (and that the caller does not ignore) first cleans that up.
void prepare_process();

// Opens a file for reading. Never hands out descriptors 0 to 2, so that a
// closed standard stream stays closed and a name for it can be told apart.
int open_input(const char* path, int& fd);

// The descriptor of this process that path names on disk (/dev/stdout,
// /dev/fd/3, /proc/self/fd/3, in any spelling the file system resolves, and
// through symbolic links to them), or -1.
int named_descriptor(const char* path);

// A new descriptor for the open descriptor n, for writing. On Windows it is put
// in binary mode, so that the listing's own line ends go out unchanged.
int duplicate_descriptor(int n, int& fd);

int file_info_of(int fd, file_info& info);

// Reads up to n bytes; returns how many (0 at the end), or -1 with error set.
// Retries reads that a signal interrupted.
long read_some(int fd, void* buf, std::size_t n, int& error);

// Writes all n bytes, however many calls that takes; returns 0 or the error.
int write_all(int fd, const char* text, std::size_t n);

// Closes fd; returns 0 or the error the close reported.
int close_file(int fd);

// Where the output goes: the folder that holds its last name once symbolic
// links are followed, held open where the system allows it, and that name.
struct output_place {
    int folder = -1;          // the folder's descriptor, or -1 (Windows)
    std::string folder_path;  // the folder as a path ("" for the working folder)
    std::string name;         // the output's name in it
    // The file has no folder that the program can reach, only the kernel's own
    // link to it (another process's open file, through /proc): it is written
    // in place.
    bool in_place_only = false;
};

// Finds the output and opens it for writing, neither creating nor emptying it;
// fd is -1 when nothing is there yet. Symbolic links are followed on disk, one
// by one, and each only as the system itself would follow it for the shell's
// ">" (a link planted in a shared sticky folder by another user is refused);
// the file opened is the one the last link leads to. An existing file that the
// system would not let ">" open in a shared sticky folder is refused too.
//
// On Windows a new output is made empty under its name at once, dated 1970, so
// that the system follows a link to a file that is not there yet as cmd's ">"
// does; fd stays -1 all the same, create_output opens that file, and
// close_place removes it again if no listing took its place.
int open_output(const char* path, output_place& place, int& fd);

// What of the output's surroundings decides how a listing takes its place.
struct place_facts {
    bool mount_point = false;            // a file mounted over another one
    bool folder_takes_renames = true;    // false in an append-only or immutable folder
    bool folder_takes_new_names = true;  // false in an immutable folder
};
place_facts facts_of(const output_place& place, int fd);

// A file the listing is written into before it takes the output's place.
struct aside_file {
    int fd = -1;              // open for reading and writing
    int folder = -1;          // the output's folder, when it was made there
    bool in_folder = false;   // made in the output's folder, not the system's temporary one
    std::string name;         // its name in the output's folder; empty while it has none
    std::string temp_folder;  // the temporary folder it was made in, when not in the output's
};

// Every aside file starts private: readable and writable by its owner alone
// (0600, or a security descriptor that lets in the owner alone), whatever the
// umask, the folder's default ACL or the file system, until it is whole and
// given the output's access (keep_identity, open_up_new) just before it takes
// the output's name.

// Creates an aside file in the output's folder: without a name where the
// system allows it, else, if may_name, with a short name that says what it is
// (EOPNOTSUPP if not). Until it is placed or discarded, a signal that ends the
// process removes the name.
int create_aside(const output_place& place, bool may_name, aside_file& aside);

// Creates an aside file in the first temporary folder that takes it ($TMPDIR,
// then /tmp, then /var/tmp; on Windows TEMP, TMP, then the system's), which has
// no name from the start: for an output that is copied into. A folder whose file
// system has less than room bytes free (0: not known) is passed over. After a
// failure, aside.temp_folder names the first folder tried (the one the user chose,
// if any), for the message.
int create_detached_aside(std::uint64_t room, aside_file& aside);

// Gives a finished aside file for a new output what the shell's ">" gives a new
// file there: 0666 less the umask, or what the folder's default ACL makes of it
// (on Windows the system made the new output empty, and the aside file takes its
// security in replacing it).
int open_up_new(const aside_file& aside, const output_place& place);

// Gives the finished aside file everything of the existing output's identity
// that a rename would otherwise lose: owner, group, permission bits, ACL and the
// other extended attributes, file attributes and project. True when the aside
// file holds all of it. The caller has asked hides_identity first.
bool keep_identity(const aside_file& aside, int output_fd);

// Whether the existing output is known to hold identity that this runner cannot
// read, and so could not give the aside file in its folder (on Linux, trusted.*
// attributes, listed only to a runner with CAP_SYS_ADMIN, where the file system
// says the file has attributes that the runner does not see): such an output is
// copied into, never replaced. Asked of a new, empty aside file, before the
// listing is written, so that it can still be made where a copy costs least.
bool hides_identity(const aside_file& aside, int output_fd);

// Makes what was written to fd durable.
int flush(int fd);

// Closes fd as the last step of writing to it, so that the system reports
// whatever it failed to store, but keeps the file open under a new descriptor
// in fd for the steps that follow. fd is left as it is when no new descriptor
// can be had.
int close_checked(int& fd);

// Puts the aside file under the output's name, by rename; replace says whether
// a file is there to be replaced. Without a name yet, it gets a name of its own
// first; in a folder that renames nothing (may_name false) a new output is
// linked in under its name at once. The aside file stays open, no longer
// guarded; after a failure it has no name. Where the system replaces closed
// files only (Windows), the existing output is closed first (existing_fd -1),
// and opened again after a refused replace, for copy_into.
int place_aside(aside_file& aside, const output_place& place, bool replace, bool may_name,
                int& existing_fd);

// True when a rename failed only because the file or its folder does not allow
// it, so that copying into the file in place still can work.
bool rename_refused(int error);

// Copies the whole aside file into the output in place, under a lock that a
// second run waits for; if another program holds it for longer than a moment,
// waiting() is called once, then the wait goes on. Before anything of the
// output is lost, the room for the listing is reserved on its file system (or
// checked where it cannot be reserved): ENOSPC leaves the output as it was.
// Then it copies, cuts the file to the listing's length, flushes, and checks
// the close (see close_checked). Its first block is made NUL bytes first and
// copied last, so that a file cut short never begins as a listing. If anything
// fails, or a signal ends the process, the output is emptied and dated back to
// the epoch, so that make builds it again.
int copy_into(const aside_file& aside, int& output_fd, const std::function<void()>& waiting);

// Creates the output, which must not exist yet, empty: for a new output in a
// folder where no file can be renamed and none made without a name.
int create_output(const output_place& place, int& fd);

// Closes the aside file and removes its name, if it has one.
void discard_aside(aside_file& aside);

// Closes the folder held by place.
void close_place(output_place& place);

}  // namespace z80db::file_ops

#endif
