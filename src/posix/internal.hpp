// What the POSIX file operations share among their files: retrying calls that a
// signal interrupts, opening relative to a folder, and the guard that a signal
// which ends the process cleans up.
#ifndef Z80DB_POSIX_INTERNAL_HPP
#define Z80DB_POSIX_INTERNAL_HPP

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

namespace z80db::file_ops::posix {

// Runs call, which returns 0 or -1 with errno set, again while a signal
// interrupts it; returns 0 or the error.
template <class Call>
int retrying(Call call) {
    int done;
    do {
        done = call();
    } while (done != 0 && errno == EINTR);
    return done != 0 ? errno : 0;
}

// openat, retried after a signal, close-on-exec, and never on descriptors 0 to 2.
// A file it made with O_CREAT | O_EXCL but could not keep open there is removed.
int open_at(int folder, const char* path, int flags, mode_t mode = 0);

// Removes the name of a file this run has just made; 0 or the error. A removal
// that fails is tried again before the step gives up, since a name left behind
// would outlive the run.
int remove_made_name(int folder, const char* name);

// Dates a file back to the epoch, so that make takes it as older than anything.
int date_back(int fd);

// Empties an output whose copy did not finish and dates it back, so that make
// builds it again. Safe in a signal handler.
void empty_and_date_back(int fd);

// Blocks the signals that end the process while the guard changes.
class signals_blocked {
  public:
    signals_blocked();
    ~signals_blocked();
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

  private:
    sigset_t old_;
};

// What a signal that ends the process cleans up first: the name of an aside
// file in the output's folder, and an output being copied into, which is
// emptied and dated back. Call these with the signals blocked: the handlers
// that clean up are set as the block ends with something still guarded, the
// first time that happens in the run.
void guard_name(int folder, const std::string& name);
void release_name();
void guard_output(int fd);
void release_output();

// The short name of an aside file, of one form whatever the output is called.
std::string aside_name();

}  // namespace z80db::file_ops::posix

#endif
