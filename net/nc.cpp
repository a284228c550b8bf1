// nc: join standard input and output to a TCP connection (made, or
// accepted in listen mode) or to a file, or hand the connection to a
// program.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "signals.h"
#include "sockaddr.h"
#include "spawn.h"
#include "wrappers.h"

namespace {

// Turns the command line into one descriptor, by accepting, connecting or opening a file, and then
// either runs a program on it or relays data between it and standard input and output. Options are
// parsed and the operand count checked before anything is opened. The time limit is an alarm whose
// signal is recorded in sig_last_caught; the blocking steps look there to tell a timeout from
// another interruption.
struct NcOptions {
    // Also the backlog given to listen; above 1, together with a program, it selects serving
    // connection after connection.
    int listen_count = 0;
    const char *local_port = nullptr;
    unsigned wait_seconds = 0;
    unsigned pause_seconds = 0;
    const char *file = nullptr;
    char **program = nullptr;  // PROG and its arguments, null-terminated
    std::vector<char *> operands;
};

[[noreturn]] void die_timed_out()
{
    msg_die_text("timed out");
}

bool alarm_went_off()
{
    return sig_last_caught == SIGALRM;
}

unsigned parse_seconds(const char *text)
{
    return num_parse_u32_or_die(text);
}

// getopt without permutation, restarted after each operand so that options
// may follow operands; -e swallows the rest of the command line.
NcOptions parse_command_line(int argc, char **argv)
{
    NcOptions o;
    // Zero makes glibc's getopt start afresh. The loop condition and the line for before both
    // allow for it, as scanning really begins at argv[1].
    optind = 0;
    opterr = 1;
    while (optind < argc || optind == 0) {
        const int before = optind == 0 ? 1 : optind;
        const int c = getopt(argc, argv, "+lp:w:i:f:e:");
        if (c == -1) {
            if (optind >= argc)
                break;
            // getopt steps over "--" when it returns -1, leaving optind one past before; at a
            // plain operand optind has not moved. All words after "--" are operands.
            if (optind == before + 1 && strcmp(argv[before], "--") == 0) {
                while (optind < argc)
                    o.operands.push_back(argv[optind++]);
                break;
            }
            // Take one operand and resume: in "host -w 5 80", host is stored, -w gets 5, and 80 is
            // stored next.
            o.operands.push_back(argv[optind++]);
            continue;
        }
        switch (c) {
        case 'l': ++o.listen_count; break;
        case 'p': o.local_port = optarg; break;
        case 'w': o.wait_seconds = parse_seconds(optarg); break;
        case 'i': o.pause_seconds = parse_seconds(optarg); break;
        case 'f': o.file = optarg; break;
        case 'e':
            // optarg is argv[optind - 1]: PROG, then everything after it.
            o.program = &argv[optind - 1];
            // Ends the loop, so the program's own options never reach getopt.
            optind = argc;
            break;
        default: applet_print_usage_exit();
        }
    }
    return o;
}

void check_operands(const NcOptions &o)
{
    const size_t n = o.operands.size();
    bool ok;
    // Listening takes at most a local address and no file, a file takes no operands, and
    // connecting needs a host with an optional port.
    if (o.listen_count)
        ok = !o.file && n <= 1;
    else if (o.file)
        ok = n == 0;
    else
        ok = n == 1 || n == 2;
    if (!ok)
        applet_print_usage_exit();
}

void start_alarm(unsigned seconds)
{
    if (!seconds)
        return;
    // Clear the record and install the handler before arming: a stale signal would pass for a
    // timeout, and an unhandled SIGALRM would kill the process. The handler must interrupt, so
    // that accept and connect fail with EINTR instead of restarting.
    sig_last_caught = 0;
    sig_set_handler_interrupting(SIGALRM, sig_record_caught);
    alarm(seconds);
}

int connect_to(const char *host, const char *port_text)
{
    const int port = sock_port_from_text(port_text, "tcp", 0);
    SockAddrOwner record(sock_resolve_or_die(host, port));
    // The alarm may have gone off during name resolution, so it is checked before a connect that
    // it could no longer interrupt.
    if (alarm_went_off())
        die_timed_out();
    const int fd = socket(record->u.sa.sa_family, SOCK_STREAM, 0);
    if (fd < 0)
        msg_die_errno_text("socket");
    if (connect(fd, &record->u.sa, record->length) != 0) {
        if (errno == EINTR && alarm_went_off())
            die_timed_out();
        sock_connect_or_die(fd, &record->u.sa, record->length);
    }
    return fd;
}

int accept_one(int listener)
{
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0)
            return fd;
        // Signals other than the alarm just lead to another accept.
        if (errno == EINTR) {
            if (alarm_went_off())
                die_timed_out();
            continue;
        }
        msg_die_errno_text("accept");
    }
}

[[noreturn]] void exec_on(int fd, char **program)
{
    if (dup2(fd, 0) < 0 || dup2(fd, 1) < 0)
        msg_die_errno_text("dup2");
    // If fd is already 0 or 1, it is one of the descriptors the program needs and must stay open.
    if (fd > 1)
        close(fd);
    spawn_exec_or_die(program);
}

// Each connection goes to its own child running the program.
[[noreturn]] void serve_forever(int listener, char **program)
{
    // With SIGCHLD ignored the kernel reaps finished children, so no wait is needed and no zombies
    // pile up.
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        const int fd = accept_one(listener);
        const pid_t pid = fork();
        if (pid < 0)
            msg_die_errno_text("fork");
        if (pid == 0) {
            close(listener);
            exec_on(fd, program);
        }
        // The child has its own copy. Keeping this one would hold the connection open after the
        // program ends and use up descriptors.
        close(fd);
    }
}

// The connection is written with send: a peer that has gone is an error
// here, while standard output keeps the usual death by SIGPIPE.
void write_or_die(ssize_t (*write_all)(int, const void *, size_t), int fd, const char *buffer,
                  size_t length)
{
    if (write_all(fd, buffer, length) != ssize_t(length))
        msg_die_errno_text("write");
}

// Copies between standard input/output and the connection until the
// connection ends; the status is then 0.
int relay(int net, unsigned pause_seconds)
{
    struct pollfd fds[2] = {{0, POLLIN, 0}, {net, POLLIN, 0}};
    nfds_t first = 0;  // 1 once standard input has ended
    char buffer[1024];
    for (;;) {
        struct pollfd *set = fds + first;
        // Once first is 1, only the connection is polled.
        if (fd_poll_retry(set, 2 - first, -1) < 0)
            msg_die_errno_text("poll");
        for (nfds_t i = first; i < 2; ++i) {
            // Hangup and error count as readable, so that the read reports the end or the failure.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = fds[i].fd;
            const ssize_t got = fd_read_retry(from, buffer, sizeof(buffer));
            if (got < 0)
                msg_die_errno_text("read");
            if (got == 0) {
                if (from == net)
                    return 0;
                // Only the sending side is closed: the peer sees the end of input, while its
                // remaining output still arrives.
                shutdown(net, SHUT_WR);
                // Ended input would be reported ready at every poll and make the loop spin, so it
                // leaves the set.
                first = 1;
                continue;
            }
            if (from == net)
                write_or_die(fd_write_all, 1, buffer, size_t(got));
            else
                write_or_die(sock_write_all, net, buffer, size_t(got));
            // The pause follows each chunk of up to 1024 bytes, in either direction.
            if (pause_seconds)
                sleep(pause_seconds);
        }
    }
}

}  // namespace

int nc_applet(int argc, char **argv)
{
    NcOptions o = parse_command_line(argc, argv);
    check_operands(o);

    int fd;
    if (o.listen_count) {
        const int port = sock_port_from_text(o.local_port, "tcp", 0);
        const int listener =
            sock_stream_bound_or_die(o.operands.empty() ? nullptr : o.operands[0], port);
        fcntl(listener, F_SETFD, FD_CLOEXEC);
        if (listen(listener, o.listen_count) != 0)
            msg_die_errno_text("listen");
        start_alarm(o.wait_seconds);
        if (o.listen_count > 1 && o.program)
            serve_forever(listener, o.program);
        fd = accept_one(listener);
        // The limit covers only the wait for a connection. A pending alarm survives exec and would
        // otherwise strike the program or the relay.
        alarm(0);
        close(listener);
    } else if (o.file) {
        fd = fd_open_or_die(o.file, O_RDWR);
    } else {
        start_alarm(o.wait_seconds);
        fd = connect_to(o.operands[0], o.operands.size() > 1 ? o.operands[1] : nullptr);
        alarm(0);
    }

    // exec_on does not return, so the relay runs only when no program was given.
    if (o.program)
        exec_on(fd, o.program);
    return relay(fd, o.pause_seconds);
}
