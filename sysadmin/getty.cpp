// getty: open a terminal line, set it up, show the issue file and a login
// prompt, read a user name (a break switches to the next line speed), then
// execute the login program with that name.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fdio.h"
#include "login.h"
#include "messages.h"
#include "options.h"
#include "runtime.h"
#include "spawn.h"
#include "strutil.h"
#include "tty.h"
#include "wrappers.h"

namespace {

// One GettyState carries the options and operands through every step: own session, terminal on
// descriptors 0 to 2, raw settings, name loop, final settings, exec. Its settings member is the
// working copy of the terminal modes; steps edit it and push it whole with tcsetattr, so a speed
// or erase character found on the way lasts into the login program. The order counts: the session
// is taken before the terminal can become its controlling one, and g_original is saved before the
// modes change. The alarm handler only sets g_timed_out, which the read and write helpers check.
constexpr char OPTIONS[] = "^I:LH:f:hil:mt:+wn" "\0" "-2";
constexpr OptionMask OPT_INIT = opt_bit(OPTIONS, 'I');
constexpr OptionMask OPT_LOCAL = opt_bit(OPTIONS, 'L');
constexpr OptionMask OPT_RTSCTS = opt_bit(OPTIONS, 'h');
constexpr OptionMask OPT_NO_ISSUE = opt_bit(OPTIONS, 'i');
constexpr OptionMask OPT_MODEM = opt_bit(OPTIONS, 'm');
constexpr OptionMask OPT_TIMEOUT = opt_bit(OPTIONS, 't');
constexpr OptionMask OPT_WAIT_CR = opt_bit(OPTIONS, 'w');
constexpr OptionMask OPT_NO_NAME = opt_bit(OPTIONS, 'n');

constexpr unsigned MAX_SPEEDS = 10;
constexpr size_t NAME_MAX_BYTES = 127;

struct GettyState {
    const char *login_program = "/bin/login";
    const char *issue_file = "/etc/issue";
    // Rewritten in place when its escapes are expanded, hence not const.
    char *init_string = nullptr;
    const char *host = nullptr;
    int timeout = 0;
    const char *terminal = nullptr;
    // Holds speed codes for cfsetispeed and cfsetospeed, not baud numbers. Entry 0 is the speed
    // used first.
    int speeds[MAX_SPEEDS] = {};
    unsigned speed_count = 0;
    struct termios settings {};
    // The default holds when -n skips the name loop, and makes set_final_settings turn on ICRNL.
    char name_end = '\r';
    char name[NAME_MAX_BYTES + 1] = {};
};

// What the terminal held when getty found it, for the ways out that give
// the line back (^C, ^D, -t).
struct termios g_original;
// Set by the drain limit of 5 s as well as by -t, so getty_applet clears it between the two uses.
volatile sig_atomic_t g_timed_out;

// The handler is installed without SA_RESTART, so a blocked read fails with EINTR and read_byte
// gets to see the flag.
void on_alarm(int) { g_timed_out = 1; }

void slow_down_respawn() { sleep(10); }

// Restores the line's settings and ends getty successfully.
[[noreturn]] void give_line_back()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &g_original);
    exit(0);
}

// Splits at commas: "9600,4800" gives "9600" with start moving to 5, then "4800" with no comma
// left, which ends the loop. An empty piece, as after a trailing comma, is a bad speed and ends
// getty.
void parse_speeds(GettyState *st, const char *list)
{
    std::string text = list;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string one = text.substr(start, comma == std::string::npos ? comma
                                                                              : comma - start);
        unsigned long value = 0;
        // Nine digits at most keep the value within an unsigned int.
        bool ok = !one.empty() && one.size() <= 9;
        for (char c : one)
            if (c < '0' || c > '9')
                ok = false;
        if (ok)
            value = strtoul(one.c_str(), nullptr, 10);
        const int code = ok ? tty_baud_to_speed_code(unsigned(value)) : -1;
        if (code < 0)
            msg_die("bad speed: %s", one.c_str());
        if (st->speed_count == MAX_SPEEDS)
            msg_die_text("too many alternate speeds");
        st->speeds[st->speed_count++] = code;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

// Sets the line speed (0 leaves it as it is) and applies the settings.
void apply_speed(GettyState *st, int code)
{
    if (code == 0)
        return;
    cfsetispeed(&st->settings, speed_t(code));
    cfsetospeed(&st->settings, speed_t(code));
    if (tcsetattr(STDIN_FILENO, TCSANOW, &st->settings) != 0)
        msg_die_errno_text("tcsetattr");
}

// One byte from the line; a signal other than the -t alarm is retried.
// false when the line is gone (end of input, EIO or EINTR on purpose).
bool read_byte(char *byte)
{
    for (;;) {
        // The flag is tested before the read, for an alarm that came during other work, and again
        // after it, for one that interrupted the read.
        if (g_timed_out)
            give_line_back();
        const ssize_t n = read(STDIN_FILENO, byte, 1);
        if (n == 1)
            return true;
        if (g_timed_out)
            give_line_back();
        if (n == 0 || errno == EIO)
            return false;
        if (errno != EINTR)
            msg_die_errno_text("read error");
    }
}

// A failed write matters here only if the alarm has gone off; any other failure is dropped, and a
// dead line shows up at the next read.
void write_text(const char *text, size_t length)
{
    if (fd_write_all(STDOUT_FILENO, text, length) < 0 && g_timed_out)
        give_line_back();
}

// Leaves the session getty may already lead and takes its own.
void take_new_session()
{
    // setsid fails for a process group leader. That is acceptable only if getty already leads its
    // session, which the getsid test checks; then it just has to drop the old controlling
    // terminal.
    if (setsid() >= 0)
        return;
    if (getpid() != getsid(0))
        msg_die_errno_text("setsid");
    const int tty = open("/dev/tty", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tty >= 0) {
        struct sigaction ignore {}, old {};
        // When a session leader gives up its terminal, the kernel sends SIGHUP to the foreground
        // group, which may include getty. The signal is ignored for that moment and its old
        // handling put back.
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGHUP, &ignore, &old);
        ioctl(tty, TIOCNOTTY);
        close(tty);
        sigaction(SIGHUP, &old, nullptr);
    }
}

void open_terminal(GettyState *st)
{
    // Static, because g_rt.applet_name keeps a pointer into it after this function returns;
    // line_name is static for the same reason, through st->terminal.
    static std::string message_name;
    std::string path;
    if (strcmp(st->terminal, "-") == 0) {
        const int flags = fcntl(STDIN_FILENO, F_GETFL);
        // Descriptor 0 is also copied to standard output and error, so it must allow both
        // directions.
        if (flags < 0 || (flags & O_ACCMODE) != O_RDWR)
            msg_die_text("stdin is not open for read/write");
        const char *name = ttyname(STDIN_FILENO);
        path = name ? name : "-";
    } else {
        path = st->terminal[0] == '/' ? st->terminal : std::string("/dev/") + st->terminal;
        close(STDIN_FILENO);
        // O_NONBLOCK keeps the open from waiting for a carrier on a serial line. The flag is
        // cleared again below, since read_byte relies on reads that block.
        const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            msg_die_errno("can't open '%s'", path.c_str());
        // With descriptor 0 just closed, open normally returns 0 itself; the copy covers the other
        // case.
        if (fd != STDIN_FILENO) {
            fd_dup2_or_die(fd, STDIN_FILENO);
            close(fd);
        }
        if (fchown(STDIN_FILENO, 0, 0) != 0 || fchmod(STDIN_FILENO, 0620) != 0)
            msg_die_errno("can't set owner of '%s'", path.c_str());
    }
    const size_t slash = path.rfind('/');
    message_name = "getty: " + path.substr(slash == std::string::npos ? 0 : slash + 1);
    g_rt.applet_name = message_name.c_str();
    // utmp wants the name without "/dev/".
    static std::string line_name;
    // "/dev/pts/0" becomes "pts/0" here, while the message name above keeps only what follows the
    // last slash, "0".
    line_name = path.compare(0, 5, "/dev/") == 0 ? path.substr(5) : path;
    st->terminal = line_name.c_str();

    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0)
        fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
    fd_dup2_or_die(STDIN_FILENO, STDOUT_FILENO);
    fd_dup2_or_die(STDIN_FILENO, STDERR_FILENO);
}

void set_initial_settings(GettyState *st, OptionMask opts)
{
    struct termios &t = st->settings;
    // Only the speed bits survive, so a speed stored in settings beforehand is kept while the rest
    // of the control flags start afresh.
    t.c_cflag &= CBAUD | CBAUDEX;
    t.c_cflag |= CS8 | CREAD | HUPCL;
    if (opts & OPT_LOCAL)
        t.c_cflag |= CLOCAL;
    if (opts & OPT_RTSCTS)
        t.c_cflag |= CRTSCTS;
    // With no input flags a break arrives as a NUL byte, which the name loop uses to change speed,
    // and CR stays distinct from LF, which name_end records.
    t.c_iflag = 0;
    t.c_oflag = OPOST | ONLCR;
    // No echo, line editing or signal keys: read_login_name does the echoing and erasing itself
    // and acts on ^C and ^D as plain bytes.
    t.c_lflag = 0;
    t.c_line = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0)
        msg_die_errno_text("tcsetattr");
}

// -m: the speed from the modem's CONNECT message.
void speed_from_modem(GettyState *st)
{
    // VMIN and VTIME both 0 make the read return at once with whatever has arrived, so a silent
    // modem can't hang getty.
    st->settings.c_cc[VMIN] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &st->settings) != 0)
        msg_die_errno_text("tcsetattr");
    sleep(1);
    char buffer[128];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer) - 1);
    if (n > 0) {
        buffer[n] = '\0';
        const char *p = buffer;
        // Takes the first run of digits: "CONNECT 9600" gives 9600. With no digits or an unknown
        // speed, the current speed stays.
        while (*p && (*p < '0' || *p > '9'))
            p++;
        if (*p) {
            const int code = tty_baud_to_speed_code(unsigned(strtoul(p, nullptr, 10)));
            if (code > 0) {
                cfsetispeed(&st->settings, speed_t(code));
                cfsetospeed(&st->settings, speed_t(code));
            }
        }
    }
    // Back to blocking reads; the same tcsetattr also puts a newly found speed into effect.
    st->settings.c_cc[VMIN] = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &st->settings) != 0)
        msg_die_errno_text("tcsetattr");
}

// The name loop: false when the line went away, true with st->name set.
bool read_login_name(GettyState *st, OptionMask opts)
{
    unsigned speed_index = 0;
    for (;;) {
        usleep(100000);
        // Throws away input that came before the prompt, such as line noise or leftovers of a
        // break.
        tcflush(STDIN_FILENO, TCIFLUSH);
        if (!(opts & OPT_NO_ISSUE))
            tty_show_issue_with_escapes(st->issue_file, st->terminal);
        tty_write_login_prompt();
        size_t length = 0;
        bool again = false;
        while (!again) {
            char c;
            if (!read_byte(&c))
                return false;
            switch (c) {
            case 0x7f:
            case '\b':
                if (length) {
                    write_text("\b \b", 3);
                    length--;
                }
                // Remembers which erase key this terminal sends; set_final_settings leaves VERASE
                // alone, so login inherits it.
                st->settings.c_cc[VERASE] = cc_t(c);
                break;
            case 0x15:  // ^U
                while (length) {
                    write_text("\b \b", 3);
                    length--;
                }
                break;
            case '\0':  // a break
                // Index 0 is already in use, so the first break moves to entry 1. With three
                // speeds the order is 0, 1, 2, 0. With a single speed a break only brings the
                // prompt back.
                if (st->speed_count >= 2) {
                    speed_index = (speed_index + 1) % st->speed_count;
                    apply_speed(st, st->speeds[speed_index]);
                }
                again = true;
                break;
            case 0x03:  // ^C
            case 0x04:  // ^D
                // This call doesn't return, so no break is needed before the next case.
                give_line_back();
            case '\r':
            case '\n':
                if (length == 0) {
                    again = true;
                    break;
                }
                st->name[length] = '\0';
                st->name_end = c;
                return true;
            default:
                // The cast keeps bytes from 0x80 up, negative where char is signed, from being
                // dropped as control characters.
                if ((unsigned char)c < 0x20)
                    break;
                // Bytes past the limit are neither stored nor echoed, which leaves room for the
                // closing NUL.
                if (length < NAME_MAX_BYTES) {
                    write_text(&c, 1);
                    st->name[length++] = c;
                }
                break;
            }
        }
    }
}

void set_final_settings(GettyState *st)
{
    struct termios &t = st->settings;
    t.c_iflag = IXON | IXOFF;
    // If the Enter key sends CR, login must see it as a newline, or its line input would never
    // complete.
    if (st->name_end == '\r')
        t.c_iflag |= ICRNL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1c;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
#ifdef VSWTC
    t.c_cc[VSWTC] = 0;
#endif
    t.c_cc[VEOL] = '\n';
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0)
        msg_die_errno_text("tcsetattr");
    // The key that ended the name wasn't echoed, so the cursor is still on the prompt line.
    write_text("\n", 1);
}

}  // namespace

int getty_applet(int /*argc*/, char **argv)
{
    GettyState st;
    char *issue = nullptr;
    char *login = nullptr;
    char *host = nullptr;
    // The result pointers follow the order of the options that take a value in OPTIONS: I, H, f,
    // l, t.
    const OptionMask opts =
        opt_parse_argv(argv, OPTIONS, &st.init_string, &host, &issue, &login, &st.timeout);
    if (issue)
        st.issue_file = issue;
    if (login)
        st.login_program = login;
    st.host = host;
    argv += optind;

    // TTY BAUD_RATE is accepted as well as BAUD_RATE TTY.
    const char *speeds = argv[0];
    st.terminal = argv[1];
    // A leading digit marks the speed list, so "9600 tty1" and "tty1 9600" both work. A terminal
    // whose name starts with a digit has to come second.
    if (argv[0][0] < '0' || argv[0][0] > '9') {
        speeds = argv[1];
        st.terminal = argv[0];
    }
    parse_speeds(&st, speeds);
    if (argv[2])
        setenv("TERM", argv[2], 1);

    spawn_daemon_prepare(DAEMON_NO_FORK | DAEMON_CLOSE_EXTRA_FDS);
    take_new_session();

    // From here on every message also goes to the system log, ends a line
    // on a raw terminal, and a failure pauses before init respawns us.
    openlog("getty", LOG_PID, LOG_AUTH);
    g_rt.output_mode = 1 | 2;
    g_rt.line_end = "\r\n";
    g_rt.die_hook = slow_down_respawn;

    open_terminal(&st);
    // The terminal is claimed only if it doesn't already belong to this session.
    if (tcgetsid(STDIN_FILENO) != getsid(0) && ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0)
        msg_die_errno_text("TIOCSCTTY");
    {
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        // A background process that calls tcsetpgrp is stopped by SIGTTOU unless it ignores that
        // signal.
        sigaction(SIGTTOU, &ignore, &old);
        const int set = tcsetpgrp(STDIN_FILENO, getpgrp());
        sigaction(SIGTTOU, &old, nullptr);
        if (set != 0)
            msg_die_errno_text("tcsetpgrp");
    }
    if (tcgetattr(STDIN_FILENO, &st.settings) != 0)
        msg_die_errno_text("tcgetattr");
    // Must come before the first write_text or read_byte, as either may end in give_line_back.
    g_original = st.settings;
    utmp_add_session_entry(getpid(), UTMP_LOGIN_PROCESS, st.terminal, "LOGIN", st.host);

    // Drain what is still going out, but never wait more than 5 s for it.
    struct sigaction wake {};
    wake.sa_handler = on_alarm;
    sigaction(SIGALRM, &wake, nullptr);
    alarm(5);
    tcdrain(STDIN_FILENO);
    alarm(0);
    // Without this, a drain that hit the limit would look like an expired -t at the first
    // read_byte.
    g_timed_out = 0;
    tcflush(STDIN_FILENO, TCIOFLUSH);
    // Changes the copy only; set_initial_settings sends it to the line.
    if (st.speeds[0] != 0) {
        cfsetispeed(&st.settings, speed_t(st.speeds[0]));
        cfsetospeed(&st.settings, speed_t(st.speeds[0]));
    }

    set_initial_settings(&st, opts);
    if (opts & OPT_INIT) {
        str_copy_unescaped(st.init_string, st.init_string);
        write_text(st.init_string, strlen(st.init_string));
    }
    if (opts & OPT_MODEM)
        speed_from_modem(&st);
    // One limit covers both the -w wait and the name loop.
    if ((opts & OPT_TIMEOUT) && st.timeout > 0)
        alarm(unsigned(st.timeout));
    if (opts & OPT_WAIT_CR) {
        char c;
        do {
            if (!read_byte(&c))
                return 0;
        } while (c != '\r' && c != '\n');
    }

    if (!(opts & OPT_NO_NAME) && !read_login_name(&st, opts))
        return 0;
    // A pending alarm survives exec while its handler doesn't, so it would kill the login program.
    alarm(0);
    set_final_settings(&st);

    char *login_argv[] = {const_cast<char *>(st.login_program), nullptr, nullptr, nullptr};
    if (!(opts & OPT_NO_NAME)) {
        // Keeps login from taking a name that starts with "-" as an option.
        login_argv[1] = const_cast<char *>("--");
        login_argv[2] = st.name;
    }
    spawn_exec_prefer_applet(st.login_program, login_argv);
    msg_die_errno("can't execute '%s'", st.login_program);
}
