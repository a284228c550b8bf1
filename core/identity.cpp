// Capabilities, switching to a user's identity, and CPU affinity masks.
#include "identity.h"

#include <sched.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "wrappers.h"

// Translates capability numbers to names and back, reads this process's capability sets, switches
// the process to a user's groups, gid and uid, and fetches CPU affinity masks. A name's index in
// the table is its capability number, so the order is fixed and both the parser and the printer
// depend on it. The three areas share no state. Functions ending in _or_die return only on
// success, so callers have no error result to check.
const char *const cap_names[CAP_NAME_COUNT] = {
    "chown",           "dac_override",   "dac_read_search", "fowner",
    "fsetid",          "kill",           "setgid",          "setuid",
    "setpcap",         "linux_immutable", "net_bind_service", "net_broadcast",
    "net_admin",       "net_raw",        "ipc_lock",        "ipc_owner",
    "sys_module",      "sys_rawio",      "sys_chroot",      "sys_ptrace",
    "sys_pacct",       "sys_admin",      "sys_boot",        "sys_nice",
    "sys_resource",    "sys_time",       "sys_tty_config",  "mknod",
    "lease",           "audit_write",    "audit_control",   "setfcap",
    "mac_override",    "mac_admin",      "syslog",          "wake_alarm",
    "block_suspend",   "audit_read",
};

namespace {

constexpr uint32_t CAP_VERSION_1 = 0x19980330;
constexpr uint32_t CAP_VERSION_2 = 0x20071026;
constexpr uint32_t CAP_VERSION_3 = 0x20080522;

}  // namespace

unsigned cap_number_from_name_or_die(const char *text)
{
    if (strncmp(text, "cap_", 4) == 0 && text[4] >= '0' && text[4] <= '9') {
        unsigned n = 0;
        const char *p = text + 4;
        // The bound on n ends the loop before a long number can wrap round to a valid one:
        // "cap_400" stops at 400, fails the check below and matches no name either.
        while (*p >= '0' && *p <= '9' && n <= CAP_NUMBER_MAX)
            n = n * 10 + unsigned(*p++ - '0');
        if (!*p && n <= CAP_NUMBER_MAX)
            return n;
    }
    for (unsigned i = 0; i < CAP_NAME_COUNT; i++) {
        if (strcasecmp(text, cap_names[i]) == 0)
            return i;
    }
    msg_die("unknown capability '%s'", text);
}

void cap_print_name(const char *prefix, unsigned number)
{
    // Numbers from 38 up have no name and print as "cap_38", a form the parser accepts up to 40.
    if (number < CAP_NAME_COUNT)
        printf("%s%s", prefix, cap_names[number]);
    else
        printf("%scap_%u", prefix, number);
}

void cap_read_current_or_die(CapState *state)
{
    // A version the kernel does not know makes it answer with its own in
    // the header; without a data buffer nothing else is read.
    static const uint32_t probes[] = {2, 2, 1};
    state->header.pid = 0;
    bool answered = false;
    for (const uint32_t probe : probes) {
        state->header.version = probe;
        if (syscall(SYS_capget, &state->header, nullptr) == 0) {
            answered = true;
            break;
        }
    }
    if (!answered)
        msg_die_errno_text("capget");
    switch (state->header.version) {
    case CAP_VERSION_1:
        state->words = 1;
        break;
    case CAP_VERSION_2:
    case CAP_VERSION_3:
        state->words = 2;
        break;
    default:
        msg_die_text("unsupported capability version");
    }
    // With one data word the kernel fills only data[0], so data[1] must already be zero.
    memset(state->data, 0, sizeof(state->data));
    if (syscall(SYS_capget, &state->header, state->data) != 0)
        msg_die_errno_text("capget");
}

void pw_become_user_or_die(const UserRecord *user)
{
    if (pw_init_groups(user->pw_name, user->pw_gid) != 0) {
        // A kernel without setgroups: nothing to do when we are the user.
        if (errno == ENOSYS && user->pw_uid == getuid()) {
            pw_group_close();
            return;
        }
        msg_die_errno_text("can't set groups");
    }
    pw_group_close();
    // The uid goes last: once root is given up, the process may no longer change its groups or
    // gid.
    cred_set_gid_or_die(user->pw_gid);
    cred_set_uid_or_die(user->pw_uid);
}

// The caller frees the mask. A *size of 0 starts at one word; with 8-byte words, 100 is rounded up
// to 104, then tried as 208, 416 and so on.
unsigned long *cpu_get_affinity_mask_or_die(pid_t pid, size_t *size)
{
    size_t bytes = *size ? *size : sizeof(unsigned long);
    for (;;) {
        // Whole words, as the kernel wants.
        bytes = (bytes + sizeof(unsigned long) - 1) / sizeof(unsigned long) *
                sizeof(unsigned long);
        auto *mask = static_cast<unsigned long *>(mem_alloc_zeroed_or_die(bytes));
        if (sched_getaffinity(pid, bytes, reinterpret_cast<cpu_set_t *>(mask)) == 0) {
            *size = bytes;
            return mask;
        }
        // free may change errno, which the message below reports.
        const int err = errno;
        free(mask);
        errno = err;
        // EINVAL means the buffer is too small for the kernel's mask; the size bound keeps the
        // doubling from overflowing.
        if (err != EINVAL || bytes > (size_t(-1) >> 2))
            msg_die_errno("can't %cet pid %d's affinity", 'g', int(pid));
        bytes *= 2;
    }
}
