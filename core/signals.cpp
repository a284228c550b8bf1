/*
 * Installs signal handlers, changes the process's signal mask, and translates between signal names
 * and numbers. The handler setters funnel into set_handler, with either SA_RESTART or no flags
 * deciding whether an interrupted system call resumes or fails with EINTR. A uint32_t mask selects
 * several signals at once, bit n standing for signal n, so only 1 to 31 can be named that way. A
 * handler can leave its signal number in sig_last_caught, which holds just the latest one and is
 * not reset here.
 */
#include "signals.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "numbers.h"
#include "runtime.h"

// The index is the signal number in Linux's common numbering, so the order must not change: TERM
// at index 15 is signal 15. Index 0 is no signal.
const SignalNameTable sig_name_table = {{
    "EXIT", "HUP",  "INT",  "QUIT", "ILL",    "TRAP", "ABRT", "BUS",
    "FPE",  "KILL", "USR1", "SEGV", "USR2",   "PIPE", "ALRM", "TERM",
    "STKFLT", "CHLD", "CONT", "STOP", "TSTP", "TTIN", "TTOU", "URG",
    "XCPU", "XFSZ", "VTALRM", "PROF", "WINCH", "POLL", "PWR", "SYS",
}};

volatile sig_atomic_t sig_last_caught;

void sig_record_caught(int signal_number) { sig_last_caught = signal_number; }

int sig_install_action(int signal_number, const struct sigaction *action)
{
    return sigaction(signal_number, action, nullptr);
}

namespace {

PEL_CONNECTION_PATH void set_handler(int signal_number, SigHandler handler, int flags)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// Mask 0x6 becomes 3 at n = 1 and 1 at n = 2, so signals 1 and 2 get the handler; the next shift
// gives 0 and ends the loop.
void set_handler_for_mask(uint32_t mask, SigHandler handler, int flags)
{
    // Bit 0 names no signal.
    for (int n = 1; (mask >>= 1) != 0; n++) {
        if (mask & 1)
            set_handler(n, handler, flags);
    }
}

int change_mask_one(int how, int signal_number)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    return sigprocmask(how, &set, nullptr);
}

}  // namespace

void sig_set_handler_restarting(int signal_number, SigHandler handler)
{
    set_handler(signal_number, handler, SA_RESTART);
}

PEL_CONNECTION_PATH void sig_set_handler_interrupting(int signal_number, SigHandler handler)
{
    set_handler(signal_number, handler, 0);
}

void sig_set_handler_for_mask(uint32_t mask, SigHandler handler)
{
    set_handler_for_mask(mask, handler, SA_RESTART);
}

void sig_set_interrupting_handler_for_mask(uint32_t mask, SigHandler handler)
{
    set_handler_for_mask(mask, handler, 0);
}

int sig_change_mask_all(int how)
{
    sigset_t set;
    sigfillset(&set);
    return sigprocmask(how, &set, nullptr);
}

// The old mask replaces *set only on success, so passing the same set again with SIG_SETMASK
// undoes the change.
int sig_change_mask_in_place(int how, sigset_t *set)
{
    sigset_t previous;
    const int result = sigprocmask(how, set, &previous);
    if (result == 0)
        *set = previous;
    return result;
}

void sig_set_of_mask(uint32_t mask, sigset_t *set)
{
    sigemptyset(set);
    for (int n = 1; n < 32; n++)
        if (mask & (uint32_t(1) << n))
            sigaddset(set, n);
}

int sig_block_one(int signal_number) { return change_mask_one(SIG_BLOCK, signal_number); }

int sig_unblock_one(int signal_number) { return change_mask_one(SIG_UNBLOCK, signal_number); }

namespace {

bool sigpipe_pending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeHold::SigpipeHold()
{
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_only, &saved);
    was_pending = sigpipe_pending();
}

SigpipeHold::~SigpipeHold()
{
    // A SIGPIPE pending before the hold is left for its owner. One that arrived during it must be
    // consumed before the mask is restored, or it would be delivered then.
    if (!was_pending && sigpipe_pending()) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const struct timespec now = {0, 0};
        const int saved_errno = errno;
        // The zero timeout makes this a poll that cannot block.
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
        errno = saved_errno;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

int sig_wait_any()
{
    sigset_t none;
    sigemptyset(&none);
    // The empty mask applies only during the wait; sigsuspend then restores the old one and
    // returns -1 with EINTR.
    return sigsuspend(&none);
}

void sig_reraise_default_and_exit(int signal_number)
{
    set_handler(signal_number, SIG_DFL, 0);
    sig_unblock_one(signal_number);
    raise(signal_number);
    // Reached when the default action does not end the process, as with SIGCHLD.
    _exit(128 + signal_number);
}

int sig_name_to_number(const char *text)
{
    const int saved_errno = errno;
    const uint32_t number = num_parse_u32_errno(text, nullptr, 10);
    const bool numeric = errno == 0;
    errno = saved_errno;
    // A number is never tried as a name: "64" gives 64, "65" gives -1.
    if (numeric)
        return number <= 64 ? int(number) : -1;

    const char *name = strncasecmp(text, "SIG", 3) == 0 ? text + 3 : text;
    for (int n = 0; n < 32; n++) {
        if (strcasecmp(name, sig_name_table.names[n]) == 0)
            return n;
    }
    if (strcasecmp(name, "IO") == 0)
        return SIGIO;
    if (strcasecmp(name, "IOT") == 0)
        return SIGABRT;
    return -1;
}

const char *sig_number_to_name(int number)
{
    if (number >= 0 && number < 32 && sig_name_table.names[number][0])
        return sig_name_table.names[number];
    return str_from_signed(number);
}

void sig_print_list()
{
    for (unsigned n = 1; n < 32; n++) {
        if (sig_name_table.names[n][0])
            printf("%2u) %s\n", n, sig_name_table.names[n]);
    }
}
