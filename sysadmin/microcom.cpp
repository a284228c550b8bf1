// microcom: a minimal serial terminal.  Bytes typed go to the line, bytes
// from the line go to standard output; Ctrl-X ends the session and NUL
// sends a break (unless -X).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "tty.h"
#include "wrappers.h"

namespace {

// Relays bytes between a serial line and standard input and output with one poll loop. The applet
// parses the options, turns the speed into a termios code, takes a lock file, opens the line and
// puts it into raw mode, along with standard input when that is a terminal, before running the
// loop. Afterwards it undoes these steps: terminal settings, descriptor, then lock. The signal
// handler, the loop and the applet share one flag, which both stops the loop and becomes the exit
// status.
constexpr char OPTIONS[] = "^Xs:+d:+t:+" "\0" "=1";
constexpr OptionMask OPT_TRANSPARENT = opt_bit(OPTIONS, 'X');
constexpr OptionMask OPT_DELAY = opt_bit(OPTIONS, 'd');
constexpr OptionMask OPT_TIMEOUT = opt_bit(OPTIONS, 't');

constexpr RawTtyFlags ALL_RAW = RAW_NO_SIGNALS | RAW_NO_FLOW_CR | RAW_NO_ONLCR | RAW_INPUT_PLAIN;

// Zero while the session runs. A signal number, or 1 after an I/O failure, stops the loop; Ctrl-X
// and the time-out leave it at 0.
volatile sig_atomic_t g_exit_flag;

void on_signal(int signal_number) { g_exit_flag = signal_number; }

// Raw mode at speed code (when one is given); false after the message.
bool make_raw(int fd, struct termios *saved, int speed, const char *name)
{
    struct termios raw;
    if (tty_prepare_raw_attr(fd, &raw, saved, ALL_RAW) == 0) {
        // Standard input is passed with -1 and keeps its speed; the line gets the chosen one.
        if (speed >= 0) {
            cfsetispeed(&raw, speed_t(speed));
            cfsetospeed(&raw, speed_t(speed));
        }
        // TCSAFLUSH drains pending output and drops unread input, so bytes received under the old
        // settings are not relayed.
        if (tcsetattr(fd, TCSAFLUSH, &raw) == 0)
            return true;
    }
    msg_print_error_errno("can't tcsetattr for %s", name);
    return false;
}

void session(int line, OptionMask opts, int delay, int timeout)
{
    struct pollfd polls[2] = {{line, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    nfds_t watched = 2;
    char buffer[1024];
    while (!g_exit_flag) {
        // The wait starts afresh on each pass, so -t limits silence, not the length of the
        // session. Without it, -1 waits indefinitely.
        const int ready = poll(polls, watched, (opts & OPT_TIMEOUT) ? timeout : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            g_exit_flag = 1;
            break;
        }
        if (ready == 0)
            break;  // the time-out
        if (watched == 2 && polls[1].revents) {
            char c;
            // One byte per pass, so that each can be checked for Ctrl-X or NUL and paced by -d.
            const ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n <= 0) {
                if (n == 0 || (errno != EINTR && errno != EAGAIN))
                    watched = 1;  // end of input: only the line is left
            } else if (!(opts & OPT_TRANSPARENT) && c == 0x18) {
                break;  // Ctrl-X
            } else if (!(opts & OPT_TRANSPARENT) && c == '\0') {
                tcsendbreak(line, 0);
            } else {
                if (fd_write_all(line, &c, 1) < 0) {
                    g_exit_flag = 1;
                    break;
                }
                if (opts & OPT_DELAY) {
                    // The pause ends early once the line has something to read, so delay is an
                    // upper bound in milliseconds.
                    struct pollfd wait_line = {line, POLLIN, 0};
                    poll(&wait_line, 1, delay);
                }
            }
        }
        if (polls[0].revents) {
            const ssize_t n = read(line, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0 || fd_write_all(STDOUT_FILENO, buffer, size_t(n)) < 0) {
                g_exit_flag = 1;
                break;
            }
        }
    }
}

}  // namespace

int microcom_applet(int /*argc*/, char **argv)
{
    g_exit_flag = 0;
    int speed_bps = 9600;
    int delay = 0;
    int timeout = 0;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &speed_bps, &delay, &timeout);
    const char *tty = argv[optind];
    // Converted before the lock is taken, so a bad speed leaves no lock file behind.
    const int speed = tty_baud_to_speed_code(unsigned(speed_bps));
    if (speed < 0)
        msg_die("bad speed: %d", speed_bps);

    // The UUCP lock: someone else's lock ends us; no lock directory means
    // no lock at all.
    const char *base = strrchr(tty, '/');
    const std::string lock = std::string("/var/lock/LCK..") + (base ? base + 1 : tty);
    bool locked = false;
    // O_EXCL makes the test and the claim one step. For /dev/ttyS0 the file is
    // /var/lock/LCK..ttyS0.
    const int lock_fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0644);
    if (lock_fd < 0 && errno == EEXIST)
        msg_die("can't create '%s'", lock.c_str());
    if (lock_fd >= 0) {
        locked = true;
        char text[16];
        const int n = snprintf(text, sizeof text, "%4d\n", int(getpid()));
        (void)fd_write_all(lock_fd, text, size_t(n));
        close(lock_fd);
    }

    // With these signals caught, the loop ends normally and the settings and lock below are still
    // restored and removed.
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (int signal_number : {SIGHUP, SIGINT, SIGPIPE, SIGTERM})
        sigaction(signal_number, &action, nullptr);

    // O_NONBLOCK keeps the open from waiting for a carrier; blocking mode is put back straight
    // after.
    const int line = open(tty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line < 0) {
        msg_print_error_errno("can't open '%s'", tty);
        g_exit_flag = 1;
    } else {
        fd_disable_nonblocking(line);
        struct termios saved_line, saved_stdin;
        const bool stdin_tty = isatty(STDIN_FILENO);
        if (make_raw(line, &saved_line, speed, tty)) {
            const bool stdin_raw = stdin_tty && make_raw(STDIN_FILENO, &saved_stdin, -1, "stdin");
            session(line, opts, delay, timeout);
            if (stdin_raw)
                tcsetattr(STDIN_FILENO, TCSANOW, &saved_stdin);
            tcsetattr(line, TCSANOW, &saved_line);
        }
        close(line);
    }
    if (locked)
        unlink(lock.c_str());
    return g_exit_flag;
}
