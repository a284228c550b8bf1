// kill and killall: send a signal to processes named by pid or by name,
// list the signal names, convert between names and numbers.
//
// The shell's kill builtin calls kill_applet inside its own process, so
// nothing here ends the process or keeps state between calls: every
// failure is reported and counted, and the count comes back.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "procscan.h"
#include "signals.h"

namespace {

// The status is the number of failures; it saturates below 256 so that a
// multiple of 256 failures cannot read as success in an 8-bit exit status.
constexpr int MAX_STATUS = 255;

// kill -l [NAME|NUMBER]...: prints the whole list, or converts each
// argument; the first one that cannot be converted ends with 1.
int list_or_convert_signals(char **args)
{
    if (!*args) {
        sig_print_list();
        fflush(stdout);
        return 0;
    }
    for (; *args; args++) {
        const char *arg = *args;
        if (isdigit(static_cast<unsigned char>(arg[0]))) {
            uint32_t n = num_parse_u32_errno(arg, nullptr, 10);
            if (errno == 0) {
                // An exit status such as 137 names signal 9.
                printf("%s\n", sig_number_to_name(int(n & 0x7f)));
                continue;
            }
        } else {
            int n = sig_name_to_number(arg);
            if (n >= 0) {
                printf("%d\n", n);
                continue;
            }
        }
        fflush(stdout);
        msg_print_error("unknown signal '%s'", arg);
        return 1;
    }
    fflush(stdout);
    return 0;
}

// Signals every pid of one operand: ids separated by single blanks (the
// shell's builtin passes a job's processes this way).
int kill_pids_in_operand(const char *operand, int signo)
{
    int failures = 0;
    const char *p = operand;
    for (;;) {
        if (*p == ' ')
            p++;
        char *end;
        int32_t pid = num_parse_i32_errno(p, &end, 10);
        if (errno != 0 && !(errno == EINVAL && *end == ' ')) {
            msg_print_error("invalid number '%s'", p);
            return failures + 1;
        }
        if (kill(pid, signo) != 0) {
            msg_print_error_errno("can't kill pid %d", int(pid));
            failures++;
        }
        p = end;
        // A blank that ends the operand separates nothing.
        if (*p == '\0' || (p[0] == ' ' && p[1] == '\0'))
            return failures;
    }
}

// Signals every process whose name matches, never this process itself.
int kill_by_name(const char *name, int signo, bool quiet)
{
    PidList pids = proc_list_pids_matching_name(name);
    int failures = 0;
    if (!pids[0]) {
        if (!quiet)
            msg_print_error("%s: no process killed", name);
        failures = 1;
    }
    const pid_t self = getpid();
    for (const int32_t *p = pids; *p; p++) {
        if (*p == self)
            continue;
        if (kill(*p, signo) != 0) {
            if (!quiet)
                msg_print_error_errno("can't kill pid %d", int(*p));
            failures++;
        }
    }
    free(pids);
    return failures;
}

}  // namespace

int kill_applet(int /*argc*/, char **argv)
{
    // killall when the third character from the end of the name is 'a'.
    const size_t name_len = strlen(argv[0]);
    const bool killall = name_len >= 3 && argv[0][name_len - 3] == 'a';
    bool quiet = false;
    int signo = SIGTERM;
    char **args = argv + 1;

    if (args[0] && strcmp(args[0], "-l") == 0)
        return list_or_convert_signals(args + 1);

    if (killall && args[0] && strcmp(args[0], "-q") == 0) {
        quiet = true;
        args++;
        if (!args[0])
            applet_print_usage_exit();
    }

    if (args[0] && args[0][0] == '-') {
        const char *signal_text = args[0] + 1;
        args++;
        if (strcmp(signal_text, "-") != 0) {
            if (strcmp(signal_text, "s") == 0) {
                signal_text = args[0];
                if (signal_text)
                    args++;
            }
            if (signal_text) {
                signo = sig_name_to_number(signal_text);
                if (signo < 0) {
                    msg_print_error("bad signal name '%s'", signal_text);
                    return 1;
                }
            }
        }
    }

    if (!args[0]) {
        msg_print_error("you need to specify whom to kill");
        return 1;
    }

    int failures = 0;
    for (; *args; args++) {
        failures += killall ? kill_by_name(*args, signo, quiet)
                            : kill_pids_in_operand(*args, signo);
        if (failures > MAX_STATUS)
            failures = MAX_STATUS;
    }
    return failures;
}
