// Signal handlers for groups of signals, blocking and waiting, re-raising
// after clean-up, and the signal names.
//
// Masks are 32-bit words: bit n stands for signal n.
#pragma once

#include <signal.h>

#include <cstdint>

// HUP, INT, QUIT, ABRT, USR1, USR2, PIPE, ALRM, TERM, XCPU, XFSZ, VTALRM:
// the signals after which a program should clean up and end.
constexpr uint32_t SIG_MASK_CLEAN_EXIT = 0x0700F44E;

// Names of signals 0..31 without "SIG" (the ARM Linux numbering), each
// NUL-padded to 7 bytes.
struct SignalNameTable {
    char names[32][7];
};
extern const SignalNameTable sig_name_table;

// The last signal sig_record_caught saw (0 when none yet).
extern volatile sig_atomic_t sig_last_caught;

using SigHandler = void (*)(int);

// A handler that only records the signal in sig_last_caught.
void sig_record_caught(int signal_number);

int sig_install_action(int signal_number, const struct sigaction *action);
// Empty mask; blocking calls resume after the handler (SA_RESTART).
void sig_set_handler_restarting(int signal_number, SigHandler handler);
// Empty mask, no flags: blocking calls fail with EINTR.
void sig_set_handler_interrupting(int signal_number, SigHandler handler);
// The same for every signal whose bit is set (handler may be SIG_DFL or
// SIG_IGN).
void sig_set_handler_for_mask(uint32_t mask, SigHandler handler);
void sig_set_interrupting_handler_for_mask(uint32_t mask, SigHandler handler);

// how is SIG_BLOCK, SIG_UNBLOCK or SIG_SETMASK applied to every signal.
int sig_change_mask_all(int how);
// Applies set with how and leaves the previous mask in set.
int sig_change_mask_in_place(int how, sigset_t *set);
// The signals of a mask (bit n for signal n) as a set.
void sig_set_of_mask(uint32_t mask, sigset_t *set);
int sig_block_one(int signal_number);
int sig_unblock_one(int signal_number);
// While one lives, SIGPIPE is held back: a write to a connection whose peer
// has gone fails with EPIPE, and the SIGPIPE it raised is dropped when the
// hold ends.  For connection writes that go through stdio or sendfile,
// where send's MSG_NOSIGNAL cannot be given; standard output written
// outside a hold keeps the usual death by SIGPIPE.
struct SigpipeHold {
    sigset_t saved;
    bool was_pending;
    SigpipeHold();
    ~SigpipeHold();
    SigpipeHold(const SigpipeHold &) = delete;
    SigpipeHold &operator=(const SigpipeHold &) = delete;
};

// Sleeps with nothing blocked until a handler has run.
int sig_wait_any();
// Ends the process by signal_number with its default action (after the
// caller cleaned up); when that does not end it, _exit(128 + signal).
[[noreturn]] void sig_reraise_default_and_exit(int signal_number);

// "9", "KILL", "kill", "SIGKILL", "sigKill" -> 9; numbers up to 64 as
// they are; "IO" 29, "IOT" 6; else -1.
int sig_name_to_number(const char *text);
// The name of 0..31, else the number as decimal text in the shared decimal
// buffer (see str_from_signed).
const char *sig_number_to_name(int number);
// " 1) HUP" ... "31) SYS", one per line, on standard output.
void sig_print_list();
