// Signals on POSIX systems: while the run has something to clean up (a named
// aside file, an output being copied into), every signal that would end the
// process first cleans it up, then ends the process as the signal would have.
// The handlers are set the first time there is something to clean up, not
// before: where the listing's file has no name until it is whole, a run
// usually sets none at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file_ops.hpp"
#include "posix/internal.hpp"

namespace z80db::file_ops {
namespace {

using namespace posix;

// The signals that end a process unless it handles them (SIGXFSZ aside: it is
// ignored, so that a write past the file-size limit fails instead). Each one
// cleans up first: those sent by another process, and those of a fault (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT), which are as often sent by kill.
std::vector<int> ending_signals() {
    std::vector<int> sigs{SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                          SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGSYS,  SIGIO,   SIGABRT,
                          SIGSEGV, SIGBUS,    SIGILL,  SIGFPE,  SIGTRAP};
#ifdef SIGPWR
    sigs.push_back(SIGPWR);
#endif
    // macOS and the BSDs: an emulator trap, which ends the process by default.
#ifdef SIGEMT
    sigs.push_back(SIGEMT);
#endif
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
#endif
    return sigs;
}

sigset_t make_ending_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals()) sigaddset(&set, sig);
    return set;
}

const sigset_t& ending_set() {
    static const sigset_t set = make_ending_set();
    return set;
}

// What a signal has to clean up before the process ends: an aside file's name
// in the output's folder, or an output being copied into. Set with the signals
// blocked; read by the handler.
std::atomic<int> guarded_folder{-1};
char guarded_name[32];
std::atomic<int> guarded_output{-1};

void on_ending_signal(int sig) {
    const int saved = errno;
    if (const int folder = guarded_folder.load(); folder != -1) {
        ::unlinkat(folder, guarded_name, 0);
    }
    if (const int fd = guarded_output.load(); fd >= 0) empty_and_date_back(fd);
    // End the way the signal would have ended the process, so that the shell and
    // make see an interrupted run: delivered again with its default action, and
    // unblocked, so that it ends the process here and now.
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    errno = saved;
}

// Whether the handlers are set. Read and written with the signals blocked.
bool handlers_set = false;

// Sets on_ending_signal for every signal that ends the process, but those the
// caller ignores (nohup, a background job), which stay ignored. Called with the
// signals blocked, so that none arrives while its old action is looked at, nor
// between the making of what the handler is to clean up and the handler.
void set_handlers() {
    if (handlers_set) return;
    handlers_set = true;
    // A stack of its own for the handler, so that it runs even after a fault
    // that used up the process's stack.
    static std::vector<char> handler_stack(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t alternate{};
    alternate.ss_sp = handler_stack.data();
    alternate.ss_size = handler_stack.size();
    const bool has_stack = ::sigaltstack(&alternate, nullptr) == 0;
    for (int sig : ending_signals()) {
        struct sigaction action {
        }, old{};
        action.sa_handler = on_ending_signal;
        action.sa_mask = ending_set();
        action.sa_flags = SA_RESTART | (has_stack ? SA_ONSTACK : 0);
        if (::sigaction(sig, &action, &old) == 0 && old.sa_handler == SIG_IGN) {
            ::sigaction(sig, &old, nullptr);
        }
    }
}

}  // namespace

namespace posix {

// Dates a file back to the epoch, so that make takes it as older than anything.
int date_back(int fd) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    return ::futimens(fd, times);
}
void empty_and_date_back(int fd) {
    // Nothing is left to do if it cannot even be emptied: the run fails all the
    // same, and the file starts with NUL bytes.
    if (::ftruncate(fd, 0) == 0) date_back(fd);
}

signals_blocked::signals_blocked() {
    ::sigprocmask(SIG_BLOCK, &ending_set(), &old_);
}

signals_blocked::~signals_blocked() {
    // Whatever is still guarded once the signals come through again is cleaned
    // up by the handlers, so they are set first. A name given and taken back
    // within the block (a rename into place) needs none: a signal that came
    // meanwhile ends the process only once the name is gone.
    if (guarded_folder.load() != -1 || guarded_output.load() != -1) set_handlers();
    ::sigprocmask(SIG_SETMASK, &old_, nullptr);
}

// Call with the signals blocked.
void guard_name(int folder, const std::string& name) {
    guarded_folder.store(-1);
    // Copied by hand: the formatted print's code is not otherwise run on this
    // path, and each page of it is a page fault at start-up.
    const std::size_t n = std::min(name.size(), sizeof guarded_name - 1);
    std::memcpy(guarded_name, name.data(), n);
    guarded_name[n] = '\0';
    guarded_folder.store(folder);
}

void release_name() {
    guarded_folder.store(-1);
}

void guard_output(int fd) {
    guarded_output.store(fd);
}

void release_output() {
    guarded_output.store(-1);
}

}  // namespace posix

void prepare_process() {
    // Past the file-size limit a write then fails with EFBIG, and the run is
    // reported and cleaned up like any other failed one. Every other signal
    // keeps its action until the run has something to clean up (guard_name,
    // guard_output): until then, ending as the signal would leaves nothing
    // behind.
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace z80db::file_ops
