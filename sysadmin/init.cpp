// init (also run as linuxrc): the first process of the machine.  It reads
// /etc/inittab (or uses built-in defaults), runs the boot actions, keeps
// getty or shell processes running on terminals, and halts, powers off or
// reboots the machine when halt, poweroff or reboot signal it.
//
// Every signal init cares about is blocked and taken synchronously, so
// nothing runs inside a handler: the main loop waits for the next one.
#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "applet.h"
#include "config.h"
#include "fdio.h"
#include "login.h"
#include "messages.h"
#include "signals.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Action types, one bit each.
constexpr uint8_t ACT_SYSINIT = 0x01;
constexpr uint8_t ACT_WAIT = 0x02;
constexpr uint8_t ACT_ONCE = 0x04;
constexpr uint8_t ACT_RESPAWN = 0x08;
constexpr uint8_t ACT_ASKFIRST = 0x10;
constexpr uint8_t ACT_CTRLALTDEL = 0x20;
constexpr uint8_t ACT_SHUTDOWN = 0x40;
constexpr uint8_t ACT_RESTART = 0x80;

// The keywords in bit order.
constexpr const char *init_action_names[] = {
    "sysinit", "wait", "once", "respawn", "askfirst", "ctrlaltdel", "shutdown", "restart",
};

constexpr size_t INIT_TERMINAL_SIZE = 32;
constexpr size_t INIT_MESSAGE_SIZE = 128;
constexpr const char INITTAB_PATH[] = "/etc/inittab";

// Message destinations.
constexpr int LOG_TO_SYSLOG = 1;
constexpr int LOG_TO_CONSOLE = 2;
constexpr int LOG_TO_BOTH = 3;

struct InittabEntry {
    InittabEntry *next;
    pid_t pid;                           // running process, 0 when none
    uint8_t action;                      // one ACT_ bit (0 after a reload dropped it)
    char terminal[INIT_TERMINAL_SIZE];   // empty for the console
    char command[1];                     // the rest of the record
};

InittabEntry *init_entries;

// The signals init takes synchronously.
sigset_t init_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGQUIT, SIGPWR, SIGUSR1, SIGTERM, SIGUSR2, SIGHUP, SIGCHLD, SIGTSTP,
                  SIGCONT})
        sigaddset(&set, s);
    return set;
}

void init_message(int where, const char *format, ...) PEL_PRINTF(2, 3);

void init_message(int where, const char *format, ...)
{
    char text[INIT_MESSAGE_SIZE];
    // Room for the carriage return in front and the newline after.
    va_list args;
    va_start(args, format);
    vsnprintf(text + 1, sizeof text - 2, format, args);
    va_end(args);
    if (where & LOG_TO_SYSLOG)
        syslog(LOG_INFO, "%s", text + 1);
    if (where & LOG_TO_CONSOLE) {
        text[0] = '\r';
        const size_t length = strlen(text);
        text[length] = '\n';
        (void)fd_write_all(STDERR_FILENO, text, length + 1);
    }
}

// Fatal errors never end init: the die path sleeps instead.
void init_die_sleep()
{
    for (;;)
        sleep(2592000);
}

// ---- The table ----------------------------------------------------------

// Adds an action; an entry with the same command and terminal moves to the
// end of the list and takes the new type.
void init_add_action(uint8_t action, const char *command, const char *terminal)
{
    char device[INIT_TERMINAL_SIZE] = "";
    if (terminal[0]) {
        if (strncmp(terminal, "/dev/", 5) == 0)
            str_copy_bounded(device, terminal, sizeof device);
        else
            snprintf(device, sizeof device, "/dev/%s", terminal);
    }
    InittabEntry **link = &init_entries;
    InittabEntry *entry;
    while ((entry = *link) != nullptr) {
        if (strcmp(entry->command, command) == 0 && strcmp(entry->terminal, device) == 0) {
            *link = entry->next;
            break;
        }
        link = &entry->next;
    }
    if (!entry) {
        const size_t length = strlen(command);
        entry = static_cast<InittabEntry *>(
            mem_alloc_zeroed_or_die(sizeof(InittabEntry) + length));
        memcpy(entry->command, command, length + 1);
        memcpy(entry->terminal, device, sizeof device);
    }
    entry->action = action;
    entry->next = nullptr;
    while (*link)
        link = &(*link)->next;
    *link = entry;
}

void init_add_default_actions()
{
    init_add_action(ACT_SYSINIT, "/etc/init.d/rcS", "");
    init_add_action(ACT_ASKFIRST, "-/bin/sh", "");
    init_add_action(ACT_ASKFIRST, "-/bin/sh", "/dev/tty2");
    init_add_action(ACT_ASKFIRST, "-/bin/sh", "/dev/tty3");
    init_add_action(ACT_ASKFIRST, "-/bin/sh", "/dev/tty4");
    init_add_action(ACT_CTRLALTDEL, "reboot", "");
    init_add_action(ACT_SHUTDOWN, "umount -a -r", "");
    init_add_action(ACT_SHUTDOWN, "swapoff -a", "");
    init_add_action(ACT_RESTART, "init", "");
}

// Reads /etc/inittab; without one the built-in defaults apply.
void init_read_inittab()
{
    ConfigReader *reader = cfg_reader_open_with(INITTAB_PATH, stdio_open_read);
    if (!reader) {
        init_add_default_actions();
        return;
    }
    char *tokens[4];
    const ConfigReadFlags flags = cfg_token_counts(0, 4) | CFG_REST_OF_LINE |
                                  CFG_COMMENT_ENDS_LINE | CFG_SKIP_WHITE_BEFORE_COMMENT;
    while (cfg_read_tokens(reader, tokens, flags, "#:")) {
        uint8_t action = 0;
        if (tokens[2]) {
            for (unsigned i = 0; i < 8; i++)
                if (strcmp(tokens[2], init_action_names[i]) == 0)
                    action = uint8_t(1u << i);
        }
        if (!action || !tokens[3] || !tokens[3][0]) {
            init_message(LOG_TO_BOTH, "Bad inittab entry at line %u", reader->line_number);
            continue;
        }
        init_add_action(action, tokens[3], tokens[0]);
    }
    cfg_reader_close(reader);
}

// ---- Terminals ----------------------------------------------------------

void init_set_sane_terminal()
{
    struct termios tty;
    if (tcgetattr(STDIN_FILENO, &tty) != 0)
        return;
    tty.c_cc[VINTR] = 3;      // ^C
    tty.c_cc[VQUIT] = 28;     // ^backslash
    tty.c_cc[VERASE] = 127;   // DEL
    tty.c_cc[VKILL] = 21;     // ^U
    tty.c_cc[VEOF] = 4;       // ^D
    tty.c_cc[VSTART] = 17;    // ^Q
    tty.c_cc[VSTOP] = 19;     // ^S
    tty.c_cc[VSUSP] = 26;     // ^Z
    tty.c_iflag = ICRNL | IXON | IXOFF;
    tty.c_oflag = OPOST | ONLCR;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    // The speed and flow control stay, and so does the line's framing
    // (character size, stop bits, parity): clearing those would garble a
    // serial console.
    tty.c_cflag &= CBAUD | CBAUDEX | CIBAUD | CRTSCTS | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &tty);
}

void init_setup_console()
{
    const char *console = getenv("CONSOLE");
    if (!console)
        console = getenv("console");
    int fd = console ? open(console, O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    if (fd >= 0) {
        // Non-blocking only for the open (a serial line without carrier
        // would hang it); the children read the console normally.
        fd_disable_nonblocking(fd);
        for (int i = 0; i <= 2; i++)
            dup2(fd, i);
        if (fd > 2)
            close(fd);
    } else {
        fd_fill_missing_stdio();
    }

    const char *term = getenv("TERM");
    int free_vt;
    if (ioctl(STDIN_FILENO, VT_OPENQRY, &free_vt) != 0) {
        if (!term || strcmp(term, "linux") == 0)
            setenv("TERM", "vt102", 1);
    } else if (!term) {
        setenv("TERM", "linux", 1);
    }
}

// ---- Starting actions ------------------------------------------------------

bool init_command_needs_shell(const char *command)
{
    return strpbrk(command, "~`!$^&*()=|\\{}[];\"'<>?") != nullptr;
}

// Executes an action's command in this (child) process; returns only when
// that failed.
void init_exec_command(const char *command)
{
    const bool login = command[0] == '-';
    const char *plain = login ? command + 1 : command;
    if (login)
        ioctl(STDIN_FILENO, TIOCSCTTY, 0);

    if (init_command_needs_shell(plain)) {
        char *script = str_format_alloc_or_die("exec %s", plain);
        char shell_name[] = "/bin/sh";
        char login_name[] = "-/bin/sh";
        char dash_c[] = "-c";
        char *argv[] = {login ? login_name : shell_name, dash_c, script, nullptr};
        execv("/bin/sh", argv);
        return;
    }

    char *words = str_dup_or_die(plain);
    size_t count = 0;
    char **argv = static_cast<char **>(mem_alloc_or_die((strlen(words) / 2 + 2) * sizeof(char *)));
    for (char *p = strtok(words, " \t"); p; p = strtok(nullptr, " \t"))
        argv[count++] = p;
    argv[count] = nullptr;
    if (count == 0) {
        errno = ENOENT;
        return;
    }
    const char *file = argv[0];
    if (login)
        argv[0] = str_format_alloc_or_die("-%s", file);
    spawn_exec_prefer_applet(file, argv);
}

[[noreturn]] void init_child_run(InittabEntry *entry)
{
    signal(SIGTSTP, SIG_DFL);
    sig_change_mask_all(SIG_UNBLOCK);
    setsid();

    if (entry->terminal[0]) {
        int fd = -1;
        for (int attempt = 0; attempt < 5 && fd < 0; attempt++) {
            if (attempt)
                usleep(200000);
            fd = open(entry->terminal, O_RDWR);
        }
        if (fd < 0) {
            init_message(LOG_TO_BOTH, "can't open %s: %s", entry->terminal, strerror(errno));
            _exit(1);
        }
        for (int i = 0; i <= 2; i++)
            dup2(fd, i);
        if (fd > 2)
            close(fd);
    }
    init_set_sane_terminal();

    if (entry->action & ACT_ASKFIRST) {
        static const char prompt[] = "\nPlease press Enter to activate this console. ";
        (void)fd_write_all(STDOUT_FILENO, prompt, sizeof prompt - 1);
        char c;
        while (fd_read_retry(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
    }

    if (access("/.init_enable_core", F_OK) == 0) {
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
    }

    init_message(LOG_TO_SYSLOG, "starting pid %u, tty '%s': '%s'", unsigned(getpid()),
                 entry->terminal, entry->command);
    init_exec_command(entry->command);
    init_message(LOG_TO_BOTH, "can't run '%s': %s", entry->command, strerror(errno));
    _exit(255);
}

pid_t init_start_action(InittabEntry *entry)
{
    stdio_flush_every_stream();
    const pid_t pid = fork();
    if (pid < 0) {
        init_message(LOG_TO_BOTH, "can't fork");
        return 0;
    }
    if (pid == 0)
        init_child_run(entry);
    return pid;
}

InittabEntry *init_entry_of_pid(pid_t pid)
{
    for (InittabEntry *e = init_entries; e; e = e->next)
        if (e->pid == pid)
            return e;
    return nullptr;
}

// A reaped child: its utmp record and its action's pid.  Returns the entry
// it belonged to, if any.
InittabEntry *init_mark_finished(pid_t pid)
{
    utmp_mark_dead_process(pid);
    InittabEntry *entry = init_entry_of_pid(pid);
    if (entry) {
        entry->pid = 0;
        init_message(LOG_TO_SYSLOG, "process '%s' (pid %u) exited. Scheduling for restart.",
                     entry->command, unsigned(pid));
    }
    return entry;
}

// Reaps children until pid is gone (or none is left).
void init_wait_for(pid_t pid)
{
    for (;;) {
        int status;
        const pid_t done = waitpid(-1, &status, 0);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        init_mark_finished(done);
        if (done == pid)
            return;
    }
}

void init_reap_finished()
{
    int status;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0)
        init_mark_finished(done);
}

void init_run_actions(uint8_t types)
{
    for (InittabEntry *e = init_entries; e; e = e->next) {
        if (!(e->action & types))
            continue;
        if (e->terminal[0] && access(e->terminal, R_OK | W_OK) != 0)
            continue;
        if (e->action & (ACT_RESPAWN | ACT_ASKFIRST)) {
            if (e->pid == 0)
                e->pid = init_start_action(e);
            continue;
        }
        const pid_t pid = init_start_action(e);
        if (pid <= 0)
            continue;
        e->pid = pid;
        if (e->action & ACT_ONCE)
            continue;
        init_wait_for(pid);
        if (e->pid == pid)
            e->pid = 0;
    }
}

// ---- Shutting down ------------------------------------------------------------

// A session leader that dies hangs up its terminal, and the hangup throws
// away what is still queued for it: on the console that would be init's
// own last lines.  So what init wrote goes out before it kills, and what it
// writes after a kill waits for the killed to be gone.

// Waits (at most a second) until the console has sent what it holds.
void init_drain_console()
{
    for (int tick = 0; tick < 100; tick++) {
        int queued = 0;
        if (ioctl(STDERR_FILENO, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return;
        usleep(10000);
    }
}

// Reaps children until none is left, for at most a second.
void init_reap_all_briefly()
{
    for (int tick = 0; tick < 100; tick++) {
        int status;
        pid_t done;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (done < 0 && errno == ECHILD)
            return;
        usleep(10000);
    }
}

void init_shutdown_sequence()
{
    init_run_actions(ACT_SHUTDOWN);
    init_message(LOG_TO_BOTH, "The system is going down NOW!");
    init_drain_console();
    kill(-1, SIGTERM);
    sync();
    init_reap_all_briefly();
    init_message(LOG_TO_CONSOLE, "Sent SIG%s to all processes", "TERM");
    init_drain_console();
    kill(-1, SIGKILL);
    init_reap_all_briefly();
    init_message(LOG_TO_CONSOLE, "Sent SIG%s to all processes", "KILL");
    sync();
}

// Asks the kernel to halt, power off or restart from a child (the kernel
// does not return from a successful call); in a container the call only
// ends the container.
[[noreturn]] void init_final_step(int command)
{
    sleep(1);
    const pid_t pid = fork();
    if (pid == 0) {
        reboot(command);
        _exit(0);
    }
    if (pid > 0)
        spawn_wait_exit_code(pid);
    sleep(1);
    exit(0);
}

[[noreturn]] void init_halt_reboot(const char *what, int command)
{
    init_shutdown_sequence();
    init_message(LOG_TO_CONSOLE, "Requesting system %s", what);
    init_final_step(command);
}

void init_restart()
{
    InittabEntry *entry = init_entries;
    while (entry && !(entry->action & ACT_RESTART))
        entry = entry->next;
    if (!entry)
        return;
    for (int s = 1; s < NSIG; s++)
        signal(s, SIG_DFL);
    sig_change_mask_all(SIG_UNBLOCK);
    init_shutdown_sequence();
    reboot(RB_ENABLE_CAD);
    if (entry->terminal[0]) {
        const int fd = open(entry->terminal, O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            for (int i = 0; i <= 2; i++)
                dup2(fd, i);
            if (fd > 2)
                close(fd);
        }
    }
    init_exec_command(entry->command);
    init_message(LOG_TO_BOTH, "can't run '%s': %s", entry->command, strerror(errno));
    init_final_step(RB_HALT_SYSTEM);
}

// ---- Reloading --------------------------------------------------------------------

void init_reload()
{
    init_message(LOG_TO_SYSLOG, "reloading /etc/inittab");
    for (InittabEntry *e = init_entries; e; e = e->next)
        e->action = 0;
    init_read_inittab();
    for (InittabEntry *e = init_entries; e; e = e->next)
        if (e->action == 0 && e->pid > 0)
            kill(e->pid, SIGTERM);
    InittabEntry **link = &init_entries;
    while (InittabEntry *e = *link) {
        if ((e->action == 0 || e->action == ACT_SYSINIT) && e->pid == 0) {
            *link = e->next;
            free(e);
        } else {
            link = &e->next;
        }
    }
}

// ---- Signals ----------------------------------------------------------------------

// SIGTSTP: no respawning until SIGCONT; finished children are still reaped.
void init_stop_respawning()
{
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    const struct timespec second = {1, 0};
    for (;;) {
        init_reap_finished();
        if (sigtimedwait(&cont, nullptr, &second) == SIGCONT)
            return;
    }
}

void init_handle_signal(int s)
{
    switch (s) {
    case SIGHUP:
        init_reload();
        break;
    case SIGINT:
        init_run_actions(ACT_CTRLALTDEL);
        break;
    case SIGQUIT:
        init_restart();
        break;
    case SIGUSR1:
    case SIGPWR:
        init_halt_reboot("halt", RB_HALT_SYSTEM);
    case SIGUSR2:
        init_halt_reboot("poweroff", RB_POWER_OFF);
    case SIGTERM:
        init_halt_reboot("reboot", RB_AUTOBOOT);
    case SIGTSTP:
        init_stop_respawning();
        break;
    default:
        break;  // SIGCHLD and SIGCONT only wake the loop
    }
}

// Handles what is pending without waiting; wait: first wait for one.
void init_take_signals(bool wait)
{
    const sigset_t set = init_signal_set();
    if (wait) {
        int s;
        while ((s = sigwaitinfo(&set, nullptr)) < 0 && errno == EINTR) {
        }
        if (s > 0)
            init_handle_signal(s);
    }
    const struct timespec now = {0, 0};
    int s;
    while ((s = sigtimedwait(&set, nullptr, &now)) > 0)
        init_handle_signal(s);
}

}  // namespace

int init_applet(int /*argc*/, char **argv)
{
    const sigset_t set = init_signal_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);

    if (argv[1] && strcmp(argv[1], "-q") == 0) {
        if (kill(1, SIGHUP) != 0)
            msg_die_errno_only();
        return 0;
    }
    if (getpid() != 1 && strcmp(g_rt.applet_name, "linuxrc") != 0)
        msg_die("must be run as PID 1");

    // Ctrl-Alt-Del becomes a SIGINT to init instead of a reboot.
    reboot(RB_DISABLE_CAD);
    g_rt.die_hook = init_die_sleep;
    openlog("init", 0, LOG_DAEMON);

    init_setup_console();
    init_set_sane_terminal();
    if (chdir("/") != 0) {
        // Nothing better to do: stay where we are.
    }
    setsid();
    setenv("PATH", "/sbin:/usr/sbin:/bin:/usr/bin", 1);
    setenv("SHELL", "/bin/sh", 1);
    setenv("USER", "root", 1);
    if (argv[1])
        setenv("RUNLEVEL", argv[1], 1);

    if (argv[1] && (strcmp(argv[1], "single") == 0 || strcmp(argv[1], "-s") == 0 ||
                    strcmp(argv[1], "1") == 0))
        init_add_action(ACT_RESPAWN, "-/bin/sh", "");
    else
        init_read_inittab();

    // The command line shows "init" alone from now on (messages keep
    // their own copy of the name).
    g_rt.applet_name = str_dup_or_die(g_rt.applet_name);
    {
        char *start = argv[0];
        char *end = start;
        for (char **a = argv; *a; a++)
            end = *a + strlen(*a);
        memset(start, 0, size_t(end - start));
        memcpy(start, "init", end - start >= 4 ? 4 : size_t(end - start));
    }

    init_run_actions(ACT_SYSINIT);
    init_take_signals(false);
    init_run_actions(ACT_WAIT);
    init_take_signals(false);
    init_run_actions(ACT_ONCE);

    for (;;) {
        init_run_actions(ACT_RESPAWN | ACT_ASKFIRST);
        init_take_signals(true);
        init_reap_finished();
        sleep(1);
    }
}
