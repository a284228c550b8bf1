// klogd: copies the kernel's log messages into syslog.
#include <sys/klog.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "procscan.h"
#include "runtime.h"
#include "signals.h"
#include "spawn.h"

namespace {

// klogctl's actions.
constexpr int KLOG_CLOSE = 0;
constexpr int KLOG_OPEN = 1;
constexpr int KLOG_READ = 2;
constexpr int KLOG_CONSOLE_ON = 7;
constexpr int KLOG_CONSOLE_LEVEL = 8;

// The array is declared one byte larger than this, so a completely filled buffer still has room
// for its terminating zero.
constexpr size_t KLOG_BUFFER = 1023;

// The handler only stores the signal number here; the read loop tests it, and the exit path uses
// it to end by that same signal.
volatile sig_atomic_t g_klog_signal;

void klogd_record_signal(int number) { g_klog_signal = number; }

// "<N>text": the priority N (info without one) and the text after it.
void klogd_log_line(const char *line)
{
    int priority = LOG_INFO;
    // "<6>eth0 up" gives priority 6 and the text "eth0 up". Without the closing '>' the text
    // starts right after the digits.
    if (line[0] == '<' && line[1] >= '0' && line[1] <= '9') {
        char *end;
        priority = int(strtol(line + 1, &end, 10));
        line = *end == '>' ? end + 1 : end;
    }
    // A bare "<6>" leaves no text and logs nothing.
    if (*line)
        syslog(priority, "%s", line);
}

}  // namespace

int klogd_applet(int argc, char **argv)
{
    (void)argc;
    char *level_text = nullptr;
    const OptionMask options = opt_parse_argv(argv, "c:n", &level_text);
    int console_level = 0;
    if (options & 1)
        console_level = int(num_parse_u32_range_or_die(level_text, 1, 8));
    if (!(options & 2))
        spawn_daemon_prepare(DAEMON_CHDIR_ROOT);
    g_rt.output_mode = 2;  // our own messages go to syslog too
    g_klog_signal = 0;

    klogctl(KLOG_OPEN, nullptr, 0);
    openlog("kernel", 0, LOG_KERN);
    if (options & 1)
        klogctl(KLOG_CONSOLE_LEVEL, nullptr, console_level);
    signal(SIGHUP, SIG_IGN);
    // SIGHUP is left out of the mask so that it stays ignored. The handler has to interrupt system
    // calls: a blocked KLOG_READ then fails with EINTR and the loop sees the flag.
    sig_set_interrupting_handler_for_mask(SIG_MASK_CLEAN_EXIT & ~(1u << SIGHUP),
                                          klogd_record_signal);
    syslog(LOG_NOTICE, "klogd started: Pelmora v%s (%s)", PELMORA_VERSION, PELMORA_BUILD);
    pid_file_store_named("klogd");

    static char buffer[KLOG_BUFFER + 1];
    size_t used = 0;
    while (!g_klog_signal) {
        // New bytes go behind the unfinished line kept from the last round. The size is never
        // zero, because a full buffer without a newline is emptied below.
        const int got = klogctl(KLOG_READ, buffer + used, int(KLOG_BUFFER - used));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            msg_print_error_errno_text("klogctl(2) error");
            break;
        }
        used += size_t(got);
        buffer[used] = '\0';
        char *start = buffer;
        while (char *newline = static_cast<char *>(memchr(start, '\n', used - size_t(start - buffer)))) {
            *newline = '\0';
            klogd_log_line(start);
            start = newline + 1;
        }
        // With 100 bytes used and the last newline at offset 79, start is at 80 and the remaining
        // 20 bytes move to the front.
        size_t rest = used - size_t(start - buffer);
        if (rest == KLOG_BUFFER) {
            // A line longer than the buffer goes out as it is.
            klogd_log_line(buffer);
            rest = 0;
        }
        memmove(buffer, start, rest);
        used = rest;
    }

    klogctl(KLOG_CONSOLE_ON, nullptr, 0);
    klogctl(KLOG_CLOSE, nullptr, 0);
    syslog(LOG_NOTICE, "klogd: exiting");
    pid_file_drop_named("klogd");
    // After a read error the flag is still zero, so the result is 1.
    if (g_klog_signal)
        sig_reraise_default_and_exit(g_klog_signal);
    return 1;
}
