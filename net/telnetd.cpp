// telnetd: Telnet logins, each on its own pseudo-terminal.  One process
// serves every connection through a poll loop; the login program runs on
// the terminal's slave side and the loop copies bytes between the
// connection and the master side, taking the Telnet commands out of what
// the client sends and doubling 255 in what goes back.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "applet.h"
#include "device.h"
#include "login.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "signals.h"
#include "sockaddr.h"
#include "telnet.h"
#include "spawn.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^f:l:Kip:b:F" "\0";
enum : OptionMask {
    OPT_ISSUE = opt_bit(OPTIONS, 'f'),
    OPT_LOGIN = opt_bit(OPTIONS, 'l'),
    OPT_KILL_ON_EXIT = opt_bit(OPTIONS, 'K'),
    OPT_INETD = opt_bit(OPTIONS, 'i'),
    OPT_PORT = opt_bit(OPTIONS, 'p'),
    OPT_BIND = opt_bit(OPTIONS, 'b'),
    OPT_FOREGROUND = opt_bit(OPTIONS, 'F'),
};

using namespace telnet_proto;

// What every connection gets first: we want the client to tell us its
// window size and to leave echoing and line assembly to us.
constexpr unsigned char GREETING[12] = {IAC, DO, OPTION_ECHO, IAC, DO, OPTION_NAWS,
                                        IAC, WILL, OPTION_ECHO, IAC, WILL, OPTION_SGA};

constexpr size_t SESSION_BUFFER_SIZE = 2024;
constexpr size_t NO_SLOT = size_t(-1);

// The longest subnegotiation body we act on: the window size, its option
// byte and four size bytes.  Longer bodies are only counted, never kept.
constexpr size_t SUBNEG_KEPT = 5;

// One connection.  Both buffers hold their pending bytes in [start, end);
// they are moved to the front when space runs out.  Buffer 2 already
// holds the bytes as they go on the wire (255 doubled).
struct TelnetSession {
    TelnetSession *next;
    pid_t pid;          // login program, -1 once reaped
    int client_in;      // socket, or 0 in inetd mode
    int client_out;     // socket, or 1 in inetd mode
    int pty;            // master side
    bool await_more;    // buffer 1 ends inside a command: wait for its rest
    bool in_subneg;     // between IAC SB and IAC SE
    bool after_cr;      // the last byte passed to the terminal was CR
    size_t slot;        // its first entry in the loop's poll set
    size_t subneg_length;                    // body bytes so far, at most SUBNEG_KEPT + 1
    unsigned char subneg[SUBNEG_KEPT];       // the body's first bytes, IAC IAC undone
    size_t start1, end1;
    size_t start2, end2;
    unsigned char buffer1[SESSION_BUFFER_SIZE];  // client to terminal
    unsigned char buffer2[SESSION_BUFFER_SIZE];  // terminal to client
};

struct TelnetdState {
    TelnetSession *sessions;
    const char *login_path;
    const char *issue_path;
    int listener;       // -1 in inetd mode
    bool inetd;
    bool kill_on_exit;
};

TelnetdState g_telnetd;
volatile sig_atomic_t g_child_exited;

void note_child_exit(int)
{
    g_child_exited = 1;
}

// In a session's child: closes every descriptor of the server's, its own
// session's pty and socket included.  A copy of a master or a socket kept
// here would hold the terminal up after the server let it go, and the
// child, or a write of its to the terminal, would never see the hangup.
void close_server_descriptors(int pty, int sock)
{
    if (g_telnetd.listener >= 0)
        close(g_telnetd.listener);
    close(pty);
    close(sock);
    if (!sock)
        close(1);  // inetd mode: the connection is descriptors 0 and 1
    for (const TelnetSession *s = g_telnetd.sessions; s; s = s->next) {
        close(s->pty);
        close(s->client_in);
    }
}

// The child: the login program on the slave side.  Never returns.
[[noreturn]] void run_login_program(int pty, int sock, const char *terminal, const char *host)
{
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    utmp_add_session_entry(getpid(), UTMP_LOGIN_PROCESS, terminal, "LOGIN", host);
    setsid();
    // The slave is opened while our copy of the master still holds the
    // pair, so it is this session's terminal even when the server has
    // closed the master already (and then it is hung up).
    const int fd = open(terminal, O_RDWR);
    close_server_descriptors(pty, sock);
    if (fd < 0) {
        msg_print_error_errno("can't open '%s'", terminal);
        _exit(1);
    }
    for (int target = 0; target <= 2; ++target) {
        if (fd != target)
            dup2(fd, target);
    }
    if (fd > 2)
        close(fd);
    tcsetpgrp(0, getpid());
    struct termios attributes;
    if (tcgetattr(0, &attributes) == 0) {
        attributes.c_iflag |= ICRNL;
        attributes.c_iflag &= ~tcflag_t(IXOFF);
        attributes.c_oflag |= OPOST | ONLCR | XTABS;
        attributes.c_lflag |= ECHO;
        tcsetattr(0, TCSANOW, &attributes);
    }
    const bool under_dev = strncmp(terminal, "/dev/", 5) == 0;
    tty_show_issue_with_escapes(g_telnetd.issue_path, terminal + (under_dev ? 5 : 0));
    char *const argv[] = {const_cast<char *>(g_telnetd.login_path), nullptr};
    execv(g_telnetd.login_path, argv);
    msg_print_error_errno("can't execute '%s'", g_telnetd.login_path);
    _exit(1);
}

// A session for the connection on sock (0 in inetd mode), or NULL.
TelnetSession *telnetd_new_session(int sock)
{
    char terminal[16];
    const int pty = tty_open_pty_master(terminal);
    if (pty < 0) {
        if (pty == -1)
            msg_print_error_text("can't find free pty");
        else
            msg_print_error_errno_text("ptsname error (is /dev/pts mounted?)");
        return nullptr;
    }
    fd_enable_nonblocking(pty);
    fd_set_close_on_exec(pty);
    auto *s = static_cast<TelnetSession *>(calloc(1, sizeof(TelnetSession)));
    if (!s) {
        close(pty);
        msg_print_error_text("out of memory");
        return nullptr;
    }
    s->pty = pty;
    s->slot = NO_SLOT;
    s->client_in = sock;
    s->client_out = sock ? sock : 1;
    sock_enable_keepalive(sock);
    fd_enable_nonblocking(sock);
    if (!sock)
        fd_enable_nonblocking(1);
    // The greeting leaves first, through the loop like everything else.
    memcpy(s->buffer2, GREETING, sizeof(GREETING));
    s->end2 = sizeof(GREETING);
    char *host = nullptr;
    if (SockAddrRecord *peer = sock_peer_addr_alloc(sock)) {
        host = sock_addr_to_numeric_host_port(&peer->u.sa);
        free(peer);
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        msg_print_error_errno_text("fork");
        free(host);
        close(pty);
        free(s);
        return nullptr;
    }
    if (pid == 0)
        run_login_program(pty, sock, terminal, host ? host : "");
    free(host);
    s->pid = pid;
    return s;
}

// Closes the session (inetd mode: ends the program).
void telnetd_free_session(TelnetSession *s)
{
    if (g_telnetd.inetd)
        exit(0);
    for (TelnetSession **link = &g_telnetd.sessions; *link; link = &(*link)->next) {
        if (*link == s) {
            *link = s->next;
            break;
        }
    }
    close(s->pty);
    close(s->client_in);
    free(s);
}

void telnetd_end_session(TelnetSession *s)
{
    if (s->pid > 0)
        utmp_mark_dead_process(s->pid);
    telnetd_free_session(s);
}

// With -K: reaps every finished child and forgets its session's login.
void telnetd_reap_children()
{
    const int saved = errno;
    g_child_exited = 0;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (TelnetSession *s = g_telnetd.sessions; s; s = s->next) {
            if (s->pid == pid) {
                s->pid = -1;
                utmp_mark_dead_process(pid);
                break;
            }
        }
    }
    errno = saved;
}

void set_window_size(const TelnetSession *s, const unsigned char *size)
{
    struct winsize ws = {};
    ws.ws_col = uint16_t(size[0] << 8 | size[1]);
    ws.ws_row = uint16_t(size[2] << 8 | size[3]);
    ioctl(s->pty, TIOCSWINSZ, &ws);
}

void keep_subneg_byte(TelnetSession *s, unsigned char byte)
{
    if (s->subneg_length < SUBNEG_KEPT)
        s->subneg[s->subneg_length] = byte;
    if (s->subneg_length <= SUBNEG_KEPT)
        s->subneg_length++;
}

// IAC SE: a window size with exactly its four bytes sets the terminal's;
// every other body is dropped.
void end_subnegotiation(TelnetSession *s)
{
    s->in_subneg = false;
    if (s->subneg_length == SUBNEG_KEPT && s->subneg[0] == OPTION_NAWS)
        set_window_size(s, s->subneg + 1);
}

// Writes to the terminal; false when the session must end.  *done gets the
// count written (0 when the terminal is full).
bool write_terminal(TelnetSession *s, const unsigned char *data, size_t length, size_t *done)
{
    const ssize_t n = write(s->pty, data, length);
    if (n < 0) {
        *done = 0;
        return errno == EAGAIN || errno == EINTR;
    }
    *done = size_t(n);
    return true;
}

// Passes buffer 1 to the terminal with the Telnet protocol taken out.
// False when the session must end.
bool pass_client_data(TelnetSession *s)
{
    unsigned char *const b = s->buffer1;
    while (s->start1 < s->end1) {
        const size_t have = s->end1 - s->start1;
        const unsigned char *p = b + s->start1;
        if (s->in_subneg) {
            // Everything up to IAC SE is the body; a lone IAC at the end
            // waits for the byte after it.
            size_t i = 0;
            while (i < have && s->in_subneg) {
                if (p[i] != IAC) {
                    keep_subneg_byte(s, p[i++]);
                    continue;
                }
                if (i + 1 >= have) {
                    s->start1 += i;
                    s->await_more = true;
                    return true;
                }
                const unsigned char next = p[i + 1];
                i += 2;
                if (next == SE) {
                    end_subnegotiation(s);
                } else {
                    // IAC IAC is one 255; a 255 the client forgot to double
                    // stays as it came.
                    keep_subneg_byte(s, IAC);
                    if (next != IAC)
                        keep_subneg_byte(s, next);
                }
            }
            s->start1 += i;
            continue;
        }
        if (s->after_cr) {
            s->after_cr = false;
            if (p[0] == '\n' || p[0] == '\0') {
                s->start1++;
                continue;
            }
        }
        if (p[0] != IAC) {
            size_t run = 0;
            while (run < have && p[run] != IAC) {
                if (p[run++] == '\r')
                    break;
            }
            size_t done;
            if (!write_terminal(s, p, run, &done))
                return false;
            s->start1 += done;
            if (done < run)
                return true;  // the terminal is full
            s->after_cr = p[run - 1] == '\r';
            continue;
        }
        if (have < 2) {
            s->await_more = true;
            return true;
        }
        const unsigned char command = p[1];
        size_t length = 2;
        if (command == IAC) {
            size_t done;
            if (!write_terminal(s, p, 1, &done))
                return false;
            if (!done)
                return true;
        } else if (command == AYT) {
            if (s->start2 == s->end2) {
                s->start2 = 0;
                s->buffer2[0] = IAC;
                s->buffer2[1] = NOP;
                s->end2 = 2;
            }
        } else if (command == SB) {
            s->in_subneg = true;
            s->subneg_length = 0;
        } else if (command >= SE && command < SB) {
            // Other commands carry nothing for us.
        } else {
            // WILL, WONT, DO, DONT or something unknown: all need the
            // option byte.
            if (have < 3) {
                s->await_more = true;
                return true;
            }
            length = 3;
        }
        s->start1 += length;
    }
    s->start1 = s->end1 = 0;
    return true;
}

// Sends buffer 2; false when the session must end.
bool send_terminal_data(TelnetSession *s)
{
    const ssize_t n = write(s->client_out, s->buffer2 + s->start2, s->end2 - s->start2);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    s->start2 += size_t(n);
    if (s->start2 == s->end2)
        s->start2 = s->end2 = 0;
    return true;
}

size_t room1(const TelnetSession *s)
{
    return SESSION_BUFFER_SIZE - (s->end1 - s->start1);
}

// Half of buffer 2's room: each byte read may take two on the wire.
size_t terminal_read_limit(const TelnetSession *s)
{
    return (SESSION_BUFFER_SIZE - (s->end2 - s->start2)) / 2;
}

bool read_client(TelnetSession *s)
{
    if (s->start1 && SESSION_BUFFER_SIZE - s->end1 < room1(s)) {
        memmove(s->buffer1, s->buffer1 + s->start1, s->end1 - s->start1);
        s->end1 -= s->start1;
        s->start1 = 0;
    }
    const ssize_t n = read(s->client_in, s->buffer1 + s->end1, SESSION_BUFFER_SIZE - s->end1);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    s->end1 += size_t(n);
    s->await_more = false;
    return true;
}

bool read_terminal(TelnetSession *s)
{
    unsigned char data[SESSION_BUFFER_SIZE / 2];
    const size_t limit = terminal_read_limit(s);
    ssize_t n;
    for (int tries = 0;; ++tries) {
        n = read(s->pty, data, limit);
        // EIO until the child has opened the slave: give it a moment.
        if (n >= 0 || errno != EIO || tries >= 10)
            break;
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    if (s->start2 && SESSION_BUFFER_SIZE - s->end2 < 2 * size_t(n)) {
        memmove(s->buffer2, s->buffer2 + s->start2, s->end2 - s->start2);
        s->end2 -= s->start2;
        s->start2 = 0;
    }
    for (ssize_t i = 0; i < n; ++i) {
        s->buffer2[s->end2++] = data[i];
        if (data[i] == IAC)
            s->buffer2[s->end2++] = IAC;
    }
    return true;
}

// One slot of the loop's poll set; a descriptor with nothing to wait for
// is left out (poll would still report its hangup, at once and for ever).
void watch(std::vector<pollfd> *watched, int fd, short events)
{
    watched->push_back(pollfd{events ? fd : -1, events, 0});
}

// Whether a slot is ready for what it waited for; a hangup or an error
// counts as ready, so the read or write that follows meets it.
bool ready_for(const pollfd &slot, short event)
{
    return (slot.events & event) && (slot.revents & (event | POLLHUP | POLLERR));
}

}  // namespace

int telnetd_applet(int, char **argv)
{
    g_telnetd = TelnetdState{};
    g_telnetd.listener = -1;
    g_telnetd.login_path = "/bin/login";
    g_telnetd.issue_path = "/etc/issue.net";
    const char *port_text = nullptr;
    const char *bind_text = nullptr;
    const OptionMask options = opt_parse_argv(argv, OPTIONS, &g_telnetd.issue_path,
                                              &g_telnetd.login_path, &port_text, &bind_text);
    g_telnetd.inetd = options & OPT_INETD;
    g_telnetd.kill_on_exit = options & OPT_KILL_ON_EXIT;
    const int port = port_text ? int(num_parse_u32_range_or_die(port_text, 0, 65535)) : 23;
    if (!(options & (OPT_INETD | OPT_FOREGROUND)))
        spawn_daemon_prepare(DAEMON_CHDIR_ROOT | DAEMON_DEVNULL_STDIN | DAEMON_DEVNULL_STDOUT);
    openlog(g_rt.applet_name, LOG_PID, LOG_DAEMON);
    g_rt.output_mode = 2;

    int listener = -1;
    if (g_telnetd.inetd) {
        g_telnetd.sessions = telnetd_new_session(0);
        if (!g_telnetd.sessions)
            return 1;
    } else {
        listener = sock_stream_bound_or_die(bind_text, port);
        sock_listen_or_die(listener, 1);
        fd_set_close_on_exec(listener);
    }
    g_telnetd.listener = listener;
    signal(SIGPIPE, SIG_IGN);
    // The loop waits with SIGCHLD let through only inside ppoll, so an
    // exit is never missed between the check and the wait.
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    if (g_telnetd.kill_on_exit) {
        sig_block_one(SIGCHLD);
        sig_set_handler_interrupting(SIGCHLD, note_child_exit);
        sigdelset(&wait_mask, SIGCHLD);
    } else {
        signal(SIGCHLD, SIG_IGN);
    }

    // Slot 0 is the listener (ignored in inetd mode), then three a
    // session: its client read side, client write side and terminal.
    std::vector<pollfd> watched;
    for (;;) {
        if (g_child_exited)
            telnetd_reap_children();
        watched.assign(1, pollfd{listener, POLLIN, 0});
        for (TelnetSession *s = g_telnetd.sessions, *next; s; s = next) {
            next = s->next;
            if (s->pid == -1) {
                // What the login program wrote last still goes out.
                if (read_terminal(s))
                    send_terminal_data(s);
                telnetd_free_session(s);
                continue;
            }
            s->slot = watched.size();
            // A client whose data waits for the terminal is still watched
            // for going away: a terminal that takes nothing more (output
            // stopped with XOFF, a program that never reads) must not keep
            // the session once its client has left.
            watch(&watched, s->client_in, room1(s) ? POLLIN : POLLRDHUP);
            watch(&watched, s->client_out, s->end2 > s->start2 ? POLLOUT : 0);
            watch(&watched, s->pty,
                  short((s->end1 > s->start1 && !s->await_more ? POLLOUT : 0) |
                        (terminal_read_limit(s) ? POLLIN : 0)));
        }
        const int ready = ppoll(watched.data(), watched.size(), nullptr, &wait_mask);
        if (ready == 0)
            break;
        if (ready < 0)
            continue;
        if (watched[0].revents) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                fd_set_close_on_exec(fd);
                if (TelnetSession *s = telnetd_new_session(fd)) {
                    s->next = g_telnetd.sessions;
                    g_telnetd.sessions = s;
                } else {
                    close(fd);
                }
            }
        }
        for (TelnetSession *s = g_telnetd.sessions, *next; s; s = next) {
            next = s->next;
            if (s->slot == NO_SLOT)
                continue;  // made by this round's accept
            const pollfd *w = &watched[s->slot];
            bool ok = true;
            if (ok && ready_for(w[2], POLLOUT) && s->end1 > s->start1)
                ok = pass_client_data(s);
            if (ok && ready_for(w[1], POLLOUT) && s->end2 > s->start2)
                ok = send_terminal_data(s);
            if (ok && ready_for(w[0], POLLIN))
                ok = read_client(s);
            else if (ok && ready_for(w[0], POLLRDHUP))
                ok = false;  // gone, with data the terminal never took
            if (ok && ready_for(w[2], POLLIN))
                ok = read_terminal(s);
            if (!ok)
                telnetd_end_session(s);
        }
    }
    return 0;
}
