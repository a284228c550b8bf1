// wget: retrieve URLs over HTTP, HTTPS, FTP and FTPS.  HTTPS and FTPS go
// through the "openssl s_client" helper when it can be started, else
// through the toolbox's own TLS client in a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "applet.h"
#include "base64.h"
#include "dates.h"
#include "fdio.h"
#include "messages.h"
#include "net/ftp.h"
#include "net/wget_parse.h"
#include "net/tls/tls.h"
#include "numbers.h"
#include "options.h"
#include "progress.h"
#include "runtime.h"
#include "signals.h"
#include "sockaddr.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Fetches the URLs given on the command line one after another, with the state in a single
// WgetState reached through G. For a URL, fetch_url picks proxy and output name, connects, sends
// the request and follows redirects, and transfer_body copies the body to the output. Encrypted
// connections run through a helper process, so the rest of the code reads and writes plain text on
// a descriptor either way. Replies land in the shared buffer G->line, which the next read
// overwrites. When a timeout is set, SIGALRM bounds line reads and connects, and timed polls bound
// bodies and writes.
enum : OptionMask {
    // The bits follow the order of the letters in the option string of wget_applet, c first; a
    // letter inserted there shifts the masks after it.
    OPT_CONTINUE = 1 << 0,
    OPT_QUIET = 1 << 1,
    OPT_SERVER_RESPONSE = 1 << 2,
    OPT_OUTPUT = 1 << 3,
    OPT_LOG = 1 << 4,
    OPT_PREFIX = 1 << 5,
    OPT_PROXY = 1 << 6,
    OPT_AGENT = 1 << 7,
    OPT_TIMEOUT = 1 << 8,
    OPT_TRIES = 1 << 9,
    OPT_N = 1 << 10,
    OPT_HEADER = 1 << 11,
    OPT_POST_DATA = 1 << 12,
    OPT_SPIDER = 1 << 13,
    OPT_NO_CHECK = 1 << 14,
    OPT_POST_FILE = 1 << 15,
};

// Built-in headers a --header line can replace.
const char *const REPLACEABLE[] = {"Host:", "User-Agent:", "Range:", "Content-Type:",
                                   "Authorization:", "Proxy-Authorization:"};
// Bit i stands for REPLACEABLE[i], so both lists change together: "Authorization:" is entry 4 and
// 1 << 4 is 16.
enum { HDR_HOST = 1, HDR_AGENT = 2, HDR_RANGE = 4, HDR_TYPE = 8, HDR_AUTH = 16,
       HDR_PROXY_AUTH = 32 };

// A TLS helper process (the openssl program or the built-in client) and
// the descriptor wget talks to it through.  pid 0: a free slot.
struct TlsHelper {
    pid_t pid;
    int fd;
    bool built_in;  // the toolbox's own client: it reports its failures itself
};

// Allocated zeroed, so the counters, pointers and helper slots start out empty; wget_applet then
// sets the few other defaults.
struct WgetState {
    uint64_t resume_offset;
    // Bytes still to come in this reply, not the size of the whole file when resuming; it has a
    // meaning when length_known is set.
    uint64_t content_length;
    bool length_known;
    bool chunked;
    // -1 until the output is opened, and 1 for standard output, which is not truncated or closed.
    int output_fd;
    int output_flags;
    char *output_name;
    const char *progress_label;
    const char *output_document;
    const char *log_file;
    const char *prefix;
    const char *proxy_switch;
    const char *agent;
    char *post_data;
    char *extra_headers;
    unsigned replaced;
    ProgressMeter meter;
    int timeout;
    volatile sig_atomic_t waiting;
    OptionMask opts;
    TlsHelper helpers[4];  // at most two connections (ftps control and data) are open at once
    DieHook outer_die_hook;
    // Holds the latest reply line, and in between the base64 text of credentials. Pointers
    // returned by wget_get_line and wget_base64 lead in here and are good until the next such
    // call.
    char line[65536];
};

WgetState *G;

[[noreturn]] void die_timeout()
{
    msg_die_text("download timed out");
}

// The signal handler just records the signal; dying happens here, in ordinary code, where the die
// hook can reap helpers.
void check_alarm()
{
    if (G->waiting && sig_last_caught == SIGALRM)
        die_timeout();
}

// Clears an earlier alarm first, or the next check would take it for a new one. A timeout of 0
// sets no alarm, so the wait is unlimited.
void arm_alarm()
{
    sig_last_caught = 0;
    G->waiting = 1;
    if (G->timeout)
        alarm(unsigned(G->timeout));
}

void disarm_alarm()
{
    alarm(0);
    G->waiting = 0;
}

// ---- TLS helpers ---------------------------------------------------------------
// Every helper is reaped before wget goes on without it: when its output
// ends (how it ended tells whether that output was whole), when wget
// closes the connection, and on every way out of the program, the die
// path included.  A helper also dies with wget (PR_SET_PDEATHSIG) when
// wget is killed.

void tls_helper_add(pid_t pid, int fd, bool built_in)
{
    for (TlsHelper &h : G->helpers)
        if (h.pid == 0) {
            h = TlsHelper{pid, fd, built_in};
            return;
        }
    msg_die_text("too many TLS helpers");  // cannot happen: see helpers
}

// The descriptor is the key, so a helper must be looked up under the number wget reads from; null
// means a plain connection or a helper already reaped.
TlsHelper *tls_helper_of(int fd)
{
    for (TlsHelper &h : G->helpers)
        if (h.pid != 0 && h.fd == fd)
            return &h;
    return nullptr;
}

// Waits for the helper and frees its slot. When the caller has armed the alarm, a helper that
// hangs ends in the time-out; after the die hook has disarmed it, an interrupted wait is simply
// repeated.
int tls_helper_reap(TlsHelper *h)
{
    int status = 0;
    while (waitpid(h->pid, &status, 0) < 0 && errno == EINTR)
        check_alarm();
    h->pid = 0;
    return status;
}

// A helper wget no longer needs.
void tls_helper_end(TlsHelper *h)
{
    kill(h->pid, SIGKILL);
    tls_helper_reap(h);
}

void tls_helpers_end_all()
{
    for (TlsHelper &h : G->helpers)
        if (h.pid != 0)
            tls_helper_end(&h);
}

void wget_die_hook()
{
    disarm_alarm();  // nothing may die again while the helpers are reaped
    tls_helpers_end_all();
    if (G->outer_die_hook)
        G->outer_die_hook();
}

// Called in a helper's process right after it was made: it dies with
// wget, and the parent's helpers and die hook are not its own.
void tls_helper_child_setup(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)  // wget ended before the line above
        _exit(1);
    g_rt.die_hook = G->outer_die_hook;
    memset(G->helpers, 0, sizeof(G->helpers));
}

// The stream has reached its end: when a helper stands behind it, the
// data was whole only when the helper ended well.  A failure ends wget
// (the built-in client has already said why).
void tls_helper_check_end(FILE *stream)
{
    TlsHelper *h = tls_helper_of(fileno(stream));
    if (!h)
        return;
    const bool built_in = h->built_in;
    // The helper may close its output and still not exit, so the wait for it is under the time-out
    // too.
    arm_alarm();
    const int status = tls_helper_reap(h);
    disarm_alarm();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    if (built_in && WIFEXITED(status))
        msg_die_silently();
    msg_die_text("TLS connection failed");
}

void wget_close(FILE *stream)
{
    // Read before fclose, after which the stream can no longer be asked; the helper table is keyed
    // by this number.
    const int fd = fileno(stream);
    fclose(stream);
    if (TlsHelper *h = tls_helper_of(fd))
        tls_helper_end(h);
}

// ---- Lines ---------------------------------------------------------------------

// A read of a line failed: the time-out ends wget; a non-blocking stream
// is waited for; an interrupted read goes on.
bool wget_read_again(FILE *stream)
{
    check_alarm();
    if (errno == EAGAIN) {
        struct pollfd pfd = {fileno(stream), POLLIN, 0};
        poll(&pfd, 1, 1000);
        return true;
    }
    return errno == EINTR;
}

// One line of a reply (status, header, FTP reply, chunk size), guarded by
// the time-out; the rest of a line longer than the buffer is dropped.
char *wget_get_line(FILE *stream, const char *echo_format)
{
    char *line = G->line;
    arm_alarm();
    errno = 0;
    if (!ftp_read_line(stream, line, sizeof(G->line), wget_read_again)) {
        tls_helper_check_end(stream);
        msg_die_errno_text("error getting response");
    }
    disarm_alarm();
    wget_clean_line(line);
    if ((G->opts & OPT_SERVER_RESPONSE) && echo_format)
        fprintf(stderr, echo_format, line);
    return line;
}

// Null ends the header block; otherwise the value is returned and the name stays at the start of
// G->line, where fetch_url compares it.
char *wget_get_header(FILE *stream)
{
    return wget_split_header(wget_get_line(stream, "  %s\n"));
}

// Sends length bytes on a connection (the server's socket or a TLS
// helper's end of a socket pair).  Nothing goes through a stream: one
// with unread input cannot be written.  A peer that stops reading meets
// the time-out: each send that moves data starts the window again, a
// window without any progress ends wget as a silent read does.  A peer
// that has gone (the server, or a helper that ended) is a "write error".
void wget_write(int fd, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    const uint64_t window = uint64_t(G->timeout) * 1000;
    uint64_t deadline = time_now_mono_msec() + window;
    while (length > 0) {
        // MSG_DONTWAIT keeps a full socket from blocking past the deadline, and MSG_NOSIGNAL turns
        // a vanished peer into EPIPE instead of a fatal SIGPIPE.
        const ssize_t sent = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            p += sent;
            length -= size_t(sent);
            deadline = time_now_mono_msec() + window;
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            msg_die_errno_text("write error");
        // With a timeout of 0 poll waits without limit. Otherwise it waits for what is left of the
        // window, 900000 ms at the default 900 seconds, cut to what an int holds.
        int wait_ms = -1;
        if (G->timeout) {
            const uint64_t now = time_now_mono_msec();
            if (now >= deadline)
                die_timeout();
            wait_ms = deadline - now > INT_MAX ? INT_MAX : int(deadline - now);
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, wait_ms);
    }
}

// A request's head is composed in memory and then sent in one piece.
struct RequestHead {
    char *text;
    size_t size;
    FILE *out;
};

// The text and its size are valid once head_send has closed the stream; that close also reports a
// lack of memory, and the buffer is then sent and freed.
void head_open(RequestHead *head)
{
    head->text = nullptr;
    head->size = 0;
    head->out = open_memstream(&head->text, &head->size);
    if (!head->out)
        msg_die_out_of_memory();
}

void head_send(RequestHead *head, int fd)
{
    if (fclose(head->out) != 0)
        msg_die_out_of_memory();
    wget_write(fd, head->text, head->size);
    free(head->text);
}

// Sends a command, if one is given, and returns the code of the final reply line; a null command
// just reads, as for the greeting. ftp_reply_code is negative for lines that do not end the reply.
// The final line stays in G->line for callers that parse or print it.
int wget_ftp_command(const char *command, const char *argument, FILE *stream)
{
    if (command) {
        char *text = str_format_alloc_or_die("%s%s\r\n", command, argument ? argument : "");
        wget_write(fileno(stream), text, strlen(text));
        free(text);
        if (G->opts & OPT_SERVER_RESPONSE)
            fprintf(stderr, "--> %s%s\n\n", command, argument ? argument : "");
    }
    int code;
    do
        code = ftp_reply_code(wget_get_line(stream, "%s\n"));
    while (code < 0);
    return code;
}

const char *wget_base64(const char *text)
{
    size_t n = strlen(text);
    // Keeps the result inside G->line: 49142 bytes make 16381 groups of 4 characters, 65524 in
    // all, and a terminating null still fits in 65536.
    if (n > 49142)
        n = 49142;
    b64_encode_with_table(G->line, text, n, b64_base64_table);
    return G->line;
}

// SIGALRM interrupts a connect that hangs. The stream serves for reading; writes go to its
// descriptor through wget_write.
FILE *wget_connect(const SockAddrRecord *address)
{
    arm_alarm();
    const int fd = sock_stream_connected_to_addr_or_die(address);
    check_alarm();
    disarm_alarm();
    FILE *stream = fdopen(fd, "r+");
    if (!stream)
        msg_die_errno_only();
    return stream;
}

// The external TLS helper; -1 when "openssl" cannot be started.
int wget_spawn_openssl(const char *host, int port)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        msg_die_errno_text("socketpair");
    char *connect_to = wget_host_with_port(host, port);
    // The port is cut off at the last colon, since an IPv6 host has colons of its own.
    char *bare = str_dup_or_die(connect_to);
    *strrchr(bare, ':') = 0;
    char *address = tls_host_without_port(connect_to);
    const bool numeric = tls_is_ip_literal(address);
    const char *argv[16];
    int n = 0;
    argv[n++] = "openssl";
    argv[n++] = "s_client";
    argv[n++] = "-quiet";
    argv[n++] = "-connect";
    argv[n++] = connect_to;
    // A server name is sent for host names and not for numeric addresses; the check below likewise
    // asks for an address or a name match. At most 12 entries and the final null are used of the
    // 16.
    if (!numeric) {
        argv[n++] = "-servername";
        argv[n++] = bare;
    }
    if (!(G->opts & OPT_NO_CHECK)) {
        argv[n++] = "-verify";
        argv[n++] = "100";
        argv[n++] = "-verify_return_error";
        argv[n++] = numeric ? "-verify_ip" : "-verify_hostname";
        argv[n++] = numeric ? address : bare;
    }
    argv[n] = nullptr;
    // The child reports a failed exec through a close-on-exec pipe.
    int report[2];
    fd_pipe_or_die(report);
    fd_set_close_on_exec(report[0]);
    fd_set_close_on_exec(report[1]);
    fflush(nullptr);
    const pid_t parent = getpid();
    // A vforked child runs in wget's own memory until exec or _exit. It therefore sets up its
    // death signal here and does not call tls_helper_child_setup, which would wipe the parent's
    // helper table.
    const pid_t pid = vfork();
    if (pid < 0)
        msg_die_errno_text("vfork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        close(pair[0]);
        dup2(pair[1], 0);
        dup2(pair[1], 1);
        if (pair[1] > 1)
            close(pair[1]);
        dup2(2, 3);
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != 2) {
            dup2(null_fd, 2);
            close(null_fd);
        }
        execvp("openssl", const_cast<char *const *>(argv));
        dup2(3, 2);
        const char failed = 1;
        (void)!write(report[1], &failed, 1);
        _exit(127);
    }
    // Wget's copy of the writing end must go first, or the read would wait for ever. A successful
    // exec closes the child's copy and the read gives 0; a failed one delivers 1 byte.
    close(report[1]);
    char failed = 0;
    const bool exec_failed = read(report[0], &failed, 1) == 1;
    close(report[0]);
    close(pair[1]);
    free(connect_to);
    free(bare);
    free(address);
    if (exec_failed) {
        waitpid(pid, nullptr, 0);
        close(pair[0]);
        return -1;
    }
    tls_helper_add(pid, pair[0], false);
    return pair[0];
}

// The built-in TLS client in a child, in place of the network descriptor.
void wget_spawn_tls_child(const char *host, int network_fd, bool end_on_input_eof)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        msg_die_errno_text("socketpair");
    fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        msg_die_errno_text("fork");
    if (pid == 0) {
        tls_helper_child_setup(parent);
        close(pair[0]);
        fd_move_or_die(pair[1], 0);
        fd_dup2_or_die(0, 1);
        char *name = tls_host_without_port(host);
        TlsConnection *tls = tls_connection_new(network_fd, network_fd);
        tls->verify = !(G->opts & OPT_NO_CHECK);
        tls->verify_name = name;
        tls_handshake(tls, tls_is_ip_literal(name) ? nullptr : name);
        tls_relay(tls, end_on_input_eof);
        // Status 0 tells tls_helper_check_end that the data was whole. _exit leaves the stdio
        // streams copied from wget unflushed.
        _exit(0);
    }
    close(pair[1]);
    // Wget's end of the pair takes over the number of the network connection, so a stream already
    // opened on it now carries plain text. The connection itself stays open in the child alone.
    fd_move_or_die(pair[0], network_fd);
    tls_helper_add(pid, network_fd, true);
}

// The output file, opened when not yet open.
void open_output()
{
    if (G->output_fd < 0)
        G->output_fd = fd_open_or_die(G->output_name, G->output_flags);
}

// Reads up to count body bytes; 0 at the end of input.
size_t read_piece(FILE *stream, char *buffer, size_t count)
{
    int empty_seconds = 0;
    for (;;) {
        // EAGAIN on a non-blocking descriptor sets the stream's error mark, and the end mark is
        // tested below, so both are reset before each try.
        clearerr(stream);
        errno = 0;
        const size_t got = fread(buffer, 1, count, stream);
        if (got)
            return got;
        if (feof(stream)) {
            tls_helper_check_end(stream);
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR)
            msg_die_text("read error");
        struct pollfd pfd = {fileno(stream), POLLIN, 0};
        // Counts silent seconds in a row and starts again when anything arrives; with a timeout of
        // 900, 900 empty polls end wget and with 0 it waits on.
        if (poll(&pfd, 1, 1000) == 0 && G->timeout && ++empty_seconds >= G->timeout)
            die_timeout();
        if (pfd.revents)
            empty_seconds = 0;
    }
}

// Copies one body to G->output_fd. A chunked body is a loop over chunks, one of known length a
// single pass, and without either the body runs to the end of input. Output must be open and
// content_length and chunked set before the call.
void transfer_body(FILE *stream)
{
    const bool quiet = G->opts & OPT_QUIET;
    if (!quiet) {
        if (G->output_fd == 1)
            fputs("writing to stdout\n", stderr);
        else
            fprintf(stderr, "saving to '%s'\n", G->output_name);
    }
    const bool meter = !quiet && !(G->opts & OPT_LOG);
    if (meter)
        progress_start(&G->meter, G->progress_label);
    const uint64_t total =
        G->length_known && !G->chunked ? G->resume_offset + G->content_length : 0;
    uint64_t received = 0;
    int last_draw = -1;
    bool pending = false;
    if (meter)
        last_draw = progress_draw_line(&G->meter, G->resume_offset, 0, total);
    fd_enable_nonblocking(fileno(stream));
    static char buffer[65536];
    for (;;) {
        uint64_t remaining = G->content_length;
        if (G->chunked) {
            // The size line is read in blocking mode under the alarm; the data after it goes back
            // to non-blocking, where read_piece keeps the time.
            fd_disable_nonblocking(fileno(stream));
            char *size_line = wget_get_line(stream, nullptr);
            if (!wget_parse_chunk_size(size_line, &remaining))
                msg_die("bad chunk length '%s'", size_line);
            // A chunk of size 0 is the end of the body; the connection is closed afterwards, so
            // trailer lines are left unread.
            if (remaining == 0)
                break;
            fd_enable_nonblocking(fileno(stream));
        }
        const bool limited = G->chunked || G->length_known;
        while (!limited || remaining > 0) {
            size_t want = sizeof(buffer);
            if (limited && remaining < want)
                want = size_t(remaining);
            const size_t got = read_piece(stream, buffer, want);
            if (got == 0)
                break;
            fd_write_all_or_die(G->output_fd, buffer, got);
            received += got;
            if (limited)
                remaining -= got;
            if (meter) {
                const int drawn = progress_draw_line(&G->meter, G->resume_offset, received, total);
                pending = drawn < 0;
                if (drawn >= 0)
                    last_draw = drawn;
            }
        }
        if (!G->chunked) {
            if (G->length_known && remaining > 0)
                msg_die_text("connection closed prematurely");
            break;
        }
        if (remaining > 0)
            msg_die_text("connection closed prematurely");
        fd_disable_nonblocking(fileno(stream));
        wget_get_line(stream, nullptr);  // the chunk's trailing line
    }
    if (meter) {
        // The last amount is shown; on a terminal the line is then ended.
        const int drawn =
            pending ? progress_draw_line(&G->meter, G->resume_offset, received, total) : -1;
        if (drawn >= 0)
            last_draw = drawn;
        if (last_draw == 0)
            fputc('\n', stderr);
    }
    if (G->output_fd != 1) {
        // Cuts off what an older, longer file leaves behind: 3000 bytes written over 5000 after a
        // failed restart end at 3000. Where seeking is impossible, as on a pipe, nothing is cut.
        const off_t at = lseek(G->output_fd, 0, SEEK_CUR);
        if (at >= 0)
            (void)!ftruncate(G->output_fd, at);
    }
    if (!quiet) {
        if (G->output_fd == 1)
            fputs("written to stdout\n", stderr);
        else
            fprintf(stderr, "'%s' saved\n", G->output_name);
    }
}

// The server sends the file from its start, so the offset is dropped and the file rewound before
// transfer_body writes. The meter's sum then starts from 0 as well.
void restart_failed()
{
    if (!(G->opts & OPT_QUIET))
        fputs("restart failed\n", stderr);
    G->resume_offset = 0;
    if (G->output_fd >= 0 && G->output_fd != 1)
        lseek(G->output_fd, 0, SEEK_SET);
}

// ---- FTP ---------------------------------------------------------------------

[[noreturn]] void ftp_bad_response(const char *command)
{
    msg_die("bad response to %s: %s", command, G->line);
}

// Logs in, learns the size, opens the passive data connection and starts the transfer, returning
// the control stream and the data stream. The caller closes the data stream and then expects 226
// on control.
FILE *ftp_login_and_open_data(WgetUrl *url, SockAddrRecord *address, FILE **data_out)
{
    const bool secure = strcmp(url->scheme, "ftps") == 0;
    FILE *control = wget_connect(address);
    // For ftps the encryption starts before the greeting, so the helper is in place before the
    // first read.
    if (secure)
        wget_spawn_tls_child(url->host, fileno(control), true);
    if (wget_ftp_command(nullptr, nullptr, control) != 220)
        msg_die_text(G->line);
    const char *user = "anonymous";
    const char *password = "tarnvel";
    char *user_copy = nullptr;
    if (url->user) {
        user_copy = str_dup_or_die(url->user);
        // Split at the first colon, so a password may contain colons; without one the password is
        // empty.
        char *colon = strchr(user_copy, ':');
        password = "";
        if (colon) {
            *colon = 0;
            password = colon + 1;
        }
        user = user_copy;
    }
    int code = wget_ftp_command("USER ", user, control);
    if (code == 331)
        code = wget_ftp_command("PASS ", password, control);
    if (code != 230)
        msg_die("ftp login: %s", G->line);
    free(user_copy);
    wget_ftp_command("TYPE I", nullptr, control);
    if (wget_ftp_command("SIZE ", url->path, control) == 213) {
        const char *value = str_skip_blanks(G->line + 4);
        uint64_t size;
        if (!wget_parse_length(value, &size))
            msg_die("bad SIZE value '%s'", value);
        G->content_length = size;
        G->length_known = true;
    }
    int port = -1;
    // EPSV comes first, as it also works over IPv6; the port is parsed from whichever reply
    // succeeded, still in G->line.
    if (wget_ftp_command("EPSV", nullptr, control) == 229 ||
        wget_ftp_command("PASV", nullptr, control) == 227)
        port = ftp_passive_port_parse(G->line);
    if (port < 0)
        ftp_bad_response("PASV");
    // The server's address is reused and just the port is taken from the reply.
    SockAddrRecord data_address = *address;
    sock_addr_set_port(&data_address.u.sa, htons(uint16_t(port)));
    FILE *data = wget_connect(&data_address);
    if (secure) {
        wget_ftp_command("PBSZ 0", nullptr, control);
        if (wget_ftp_command("PROT P", nullptr, control) != 200)
            ftp_bad_response("PROT P");
        wget_spawn_tls_child(url->host, fileno(data), false);
    }
    if (G->resume_offset) {
        char offset[32];
        snprintf(offset, sizeof(offset), "%llu",
                 static_cast<unsigned long long>(G->resume_offset));
        // SIZE gave the whole file, the transfer brings the rest: 1500 - 1000 leaves 500.
        if (wget_ftp_command("REST ", offset, control) == 350)
            G->content_length -= G->resume_offset;
        else
            restart_failed();
    }
    if (wget_ftp_command("RETR ", url->path, control) > 150)
        ftp_bad_response("RETR");
    *data_out = data;
    return control;
}

// ---- One URL -------------------------------------------------------------------

void fetch_url(const char *text)
{
    WgetUrl url{}, proxy{}, target{};
    wget_parse_url(text, &url);
    bool use_proxy = false;
    if (!G->proxy_switch || strcmp(G->proxy_switch, "off") != 0) {
        const bool ftp = url.scheme[0] == 'f';
        const char *variable = getenv(ftp ? "ftp_proxy" : "http_proxy");
        if (variable && *variable) {
            wget_parse_url(variable, &proxy);
            use_proxy = true;
        }
    }
    // The output name.
    if (!G->output_document) {
        const char *name = wget_path_file_name(url.path);
        free(G->output_name);
        G->output_name = G->prefix ? str_format_alloc_or_die("%s/%s", G->prefix, name)
                                   : str_dup_or_die(name);
        const char *last = strrchr(G->output_name, '/');
        // Points into output_name, so it has to be set anew whenever that string is replaced.
        G->progress_label = last ? last + 1 : G->output_name;
    }
    G->resume_offset = 0;
    if ((G->opts & OPT_CONTINUE) && G->output_fd < 0) {
        // Without O_CREAT, a missing file leaves the offset at 0 and is created later by
        // open_output. An existing one is continued from its end.
        const int fd = open(G->output_name, O_WRONLY);
        if (fd >= 0) {
            G->output_fd = fd;
            const off_t end = lseek(fd, 0, SEEK_END);
            G->resume_offset = end > 0 ? uint64_t(end) : 0;
        }
    }

    int redirects = 0;
    // One turn for each request, and a redirect starts the next; the 16th redirect ends wget.
    for (;;) {
        if (redirects == 16)
            msg_die_text("too many redirections");
        target = use_proxy ? proxy : url;
        // The proxy would get the request, and any credentials, in clear.
        if (use_proxy && strcmp(url.scheme, "ftps") == 0)
            msg_die("ftps through a proxy is not supported");
        const bool tunnel = use_proxy && strcmp(url.scheme, "https") == 0;
        SockAddrOwner address(sock_resolve_or_die(target.host, target.port));
        if (!(G->opts & OPT_QUIET)) {
            char *numeric = sock_addr_to_numeric_host_port(&address->u.sa);
            fprintf(stderr, "Connecting to %s (%s)\n", target.host, numeric ? numeric : "");
            free(numeric);
        }
        // Reset on each turn, so lengths from a redirect's headers do not carry over to the next
        // reply.
        G->length_known = false;
        G->chunked = false;
        G->content_length = 0;
        if (!use_proxy && url.scheme[0] == 'f') {
            FILE *data;
            FILE *control = ftp_login_and_open_data(&url, address.get(), &data);
            if (G->opts & OPT_SPIDER) {
                if (!(G->opts & OPT_QUIET))
                    fputs("remote file exists\n", stderr);
            } else {
                open_output();
                transfer_body(data);
            }
            wget_close(data);
            if (wget_ftp_command(nullptr, nullptr, control) != 226)
                msg_die("ftp error: %s", G->line);
            wget_close(control);
            break;
        }

        FILE *stream = nullptr;
        if (strcmp(url.scheme, "https") == 0 && !use_proxy) {
            const int fd = wget_spawn_openssl(url.host, url.port);
            if (fd >= 0) {
                stream = fdopen(fd, "r+");
                if (!stream)
                    msg_die_errno_only();
            } else {
                stream = wget_connect(address.get());
                wget_spawn_tls_child(url.host, fileno(stream), false);
            }
        } else {
            stream = wget_connect(address.get());
        }
        char *shown_host = wget_host_without_zone(url.host);
        if (tunnel) {
            // HTTPS through a proxy: a CONNECT tunnel, then TLS inside it.
            char *authority = wget_host_with_port(url.host, url.port);
            RequestHead head;
            head_open(&head);
            fprintf(head.out, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n", authority, authority);
            if (proxy.user)
                fprintf(head.out, "Proxy-Authorization: Basic %s\r\n", wget_base64(proxy.user));
            fputs("\r\n", head.out);
            head_send(&head, fileno(stream));
            free(authority);
            // The proxy's reply is read a byte at a time through a stream
            // of its own: what follows its blank line is already the
            // server's and stays on the connection for the TLS child.
            const int reply_fd = dup(fileno(stream));
            FILE *reply = reply_fd < 0 ? nullptr : fdopen(reply_fd, "r");
            if (!reply)
                msg_die_errno_only();
            setvbuf(reply, nullptr, _IONBF, 0);
            char *status = wget_get_line(reply, "  %s\n");
            if (wget_status_code(status) != 200)
                msg_die("server returned error: %s", status);
            while (wget_get_header(reply)) {
            }
            // Closes the duplicate descriptor; stream keeps the connection, and the client now
            // takes it over, using the server's host name and not the proxy's.
            fclose(reply);
            wget_spawn_tls_child(url.host, fileno(stream), false);
        }
        {
            RequestHead head;
            head_open(&head);
            FILE *out = head.out;
            const char *method = (G->opts & (OPT_POST_DATA | OPT_POST_FILE)) ? "POST" : "GET";
            // A plain proxy needs the full URL, scheme and host included; a server, also behind a
            // tunnel, gets the path. url.path is stored without its leading slash.
            if (use_proxy && !tunnel)
                fprintf(out, "%s %s://%s/%s HTTP/1.1\r\n", method, url.scheme, shown_host,
                        url.path);
            else
                fprintf(out, "%s /%s HTTP/1.1\r\n", method, url.path);
            if (!(G->replaced & HDR_HOST))
                fprintf(out, "Host: %s\r\n", shown_host);
            if (!(G->replaced & HDR_AGENT))
                fprintf(out, "User-Agent: %s\r\n", G->agent);
            // Lets a body without a length end where the connection ends.
            fputs("Connection: close\r\n", out);
            if (url.user && !(G->replaced & HDR_AUTH))
                fprintf(out, "Authorization: Basic %s\r\n", wget_base64(url.user));
            // Left out for a tunnel, where this request goes to the server: the proxy's
            // credentials were already sent with CONNECT.
            if (use_proxy && !tunnel && proxy.user && !(G->replaced & HDR_PROXY_AUTH))
                fprintf(out, "Proxy-Authorization: Basic %s\r\n", wget_base64(proxy.user));
            if (G->resume_offset && !(G->replaced & HDR_RANGE))
                fprintf(out, "Range: bytes=%llu-\r\n",
                        static_cast<unsigned long long>(G->resume_offset));
            if (G->extra_headers)
                fputs(G->extra_headers, out);
            if (G->post_data) {
                if (!(G->replaced & HDR_TYPE))
                    fputs("Content-Type: application/x-www-form-urlencoded\r\n", out);
                fprintf(out, "Content-Length: %u\r\n", unsigned(strlen(G->post_data)));
            }
            fputs("\r\n", out);
            head_send(&head, fileno(stream));
            if (G->post_data)
                wget_write(fileno(stream), G->post_data, strlen(G->post_data));
        }
        free(shown_host);
        // Tells the helper that the request is complete. Just the sending direction closes; the
        // reply still comes.
        if (strcmp(url.scheme, "https") == 0)
            shutdown(fileno(stream), SHUT_WR);

        // Status.
        int code;
        char *status;
        // Replies with code 0 or 100 are not final; their headers are skipped and the next status
        // line is read.
        for (;;) {
            status = wget_get_line(stream, "  %s\n");
            code = wget_status_code(status);
            if (code != 0 && code != 100)
                break;
            while (wget_get_header(stream)) {
            }
        }
        if (code >= 200 && code <= 204) {
            // A full reply to a Range request means the server ignored it, so the file is written
            // from the start. In turn, 206 is refused when there was no offset to resume from.
            if (G->resume_offset)
                restart_failed();
        } else if (code == 206) {
            if (!G->resume_offset)
                msg_die("server returned error: %s", status);
        } else if (!((code >= 300 && code <= 303) || code == 307 || code == 308)) {
            msg_die("server returned error: %s", status);
        }
        // Headers.
        char *location = nullptr;
        char *value;
        while ((value = wget_get_header(stream))) {
            const char *name = G->line;
            if (strcmp(name, "content-length") == 0) {
                if (!wget_parse_length(value, &G->content_length))
                    msg_die("content-length %s is garbage", value);
                G->length_known = true;
            } else if (strcmp(name, "transfer-encoding") == 0) {
                str_ascii_lower_in_place(value);
                if (strcmp(value, "chunked") != 0)
                    msg_die("transfer encoding '%s' is not supported", value);
                G->chunked = true;
            } else if (strcmp(name, "location") == 0 && code >= 300) {
                // The rest of the headers is skipped, as this connection is closed next. A 3xx
                // reply without this header is saved like a normal one.
                location = str_dup_or_die(value);
                break;
            }
        }
        if (location) {
            wget_close(stream);
            redirects++;
            if (location[0] == '/') {
                // Same server, new path. url.path now points into location, which is why that
                // string is not freed.
                url.path = location + 1;
            } else {
                WgetUrl next{};
                wget_parse_url(location, &next);
                const bool from_https = strcmp(url.scheme, "https") == 0;
                // Credentials follow a redirect to the same host name, unless the new URL brings
                // its own or would leave https for another scheme.
                if (!next.user && strcmp(next.host, url.host) == 0 &&
                    !(from_https && strcmp(next.scheme, "https") != 0))
                    next.user = url.user;
                url = next;
            }
            continue;
        }
        if (G->opts & OPT_SPIDER) {
            if (!(G->opts & OPT_QUIET))
                fputs("remote file exists\n", stderr);
        } else {
            open_output();
            transfer_body(stream);
        }
        wget_close(stream);
        break;
    }
    // With -O the descriptor stays open, so the bodies of several URLs go into one file one after
    // another.
    if (!G->output_document && G->output_fd >= 0) {
        close(G->output_fd);
        G->output_fd = -1;
    }
}

void on_alarm(int signal_number)
{
    sig_last_caught = signal_number;
}

}  // namespace

// Sets defaults, parses options, prepares extra headers, post data and output, then fetches the
// URLs. The alarm handler and die hook are in place before the first connection, and the previous
// hook is restored at the end because ours relies on G.
int wget_applet(int argc, char **argv)
{
    (void)argc;
    G = static_cast<WgetState *>(mem_alloc_zeroed_or_die(sizeof(WgetState)));
    G->output_fd = -1;
    // O_EXCL makes open_output fail on an existing file instead of overwriting it; -O replaces
    // these flags further down.
    G->output_flags = O_CREAT | O_WRONLY | O_EXCL | O_TRUNC;
    G->agent = "Wget";
    G->timeout = 900;
    char *ignored = nullptr;
    char *post_file = nullptr;
    ListLink *headers = nullptr;
    sig_set_handler_interrupting(SIGALRM, on_alarm);
    G->outer_die_hook = g_rt.die_hook;
    g_rt.die_hook = wget_die_hook;
    // The pointers follow the order of the option letters that take a value, ending with the
    // long-only ones: header, post-data, post-file.
    G->opts = opt_parse_with_longopts(
        argv,
        "^cqSO:o:P:Y:U:T:+t:n::" "\0" "-1:\xff::\xfe--\xfb\xfe:\xfb--\xfb",
        OPT_LONG_NO_ARG("continue", "c") OPT_LONG_NO_ARG("quiet", "q")
            OPT_LONG_NO_ARG("server-response", "S") OPT_LONG_REQ_ARG("output-document", "O")
                OPT_LONG_REQ_ARG("output-file", "o") OPT_LONG_REQ_ARG("directory-prefix", "P")
                    OPT_LONG_REQ_ARG("proxy", "Y") OPT_LONG_REQ_ARG("user-agent", "U")
                        OPT_LONG_REQ_ARG("timeout", "T") OPT_LONG_REQ_ARG("tries", "t")
                            OPT_LONG_REQ_ARG("header", "\xff")
                                OPT_LONG_REQ_ARG("post-data", "\xfe")
                                    OPT_LONG_NO_ARG("spider", "\xfd")
                                        OPT_LONG_NO_ARG("no-check-certificate", "\xfc")
                                            OPT_LONG_REQ_ARG("post-file", "\xfb")
                                                OPT_LONG_NO_ARG("passive-ftp", "\xf0")
                                                    OPT_LONG_NO_ARG("no-cache", "\xf0")
                                                        OPT_LONG_NO_ARG("no-verbose", "\xf0")
                                                            OPT_LONG_NO_ARG("no-clobber", "\xf0")
                                                                OPT_LONG_NO_ARG(
                                                                    "no-host-directories", "\xf0")
                                                                    OPT_LONG_NO_ARG("no-parent",
                                                                                    "\xf0"),
        &G->output_document, &G->log_file, &G->prefix, &G->proxy_switch, &G->agent, &G->timeout,
        static_cast<char **>(nullptr), &ignored, &headers, &G->post_data, &post_file);
    // The extra header lines, each ended by CR LF.
    size_t total = 0;
    for (ListLink *l = headers; l; l = l->next)
        total += strlen(static_cast<const char *>(l->data)) + 2;
    if (headers) {
        // total counts the lines with CR LF and one more byte holds the end: "X: a" needs 4 + 2 +
        // 1 = 7. The zeroed start is what the first strcat appends to.
        G->extra_headers = static_cast<char *>(mem_alloc_zeroed_or_die(total + 1));
        for (ListLink *l = headers; l; l = l->next) {
            const char *h = static_cast<const char *>(l->data);
            strcat(G->extra_headers, h);
            strcat(G->extra_headers, "\r\n");
            for (size_t i = 0; i < sizeof(REPLACEABLE) / sizeof(REPLACEABLE[0]); i++)
                if (strncasecmp(h, REPLACEABLE[i], strlen(REPLACEABLE[i])) == 0)
                    G->replaced |= 1u << i;
        }
    }
    if (post_file) {
        const int fd = open(post_file, O_RDONLY);
        if (fd < 0)
            msg_die_errno("can't open '%s'", post_file);
        size_t limit = size_t(1) << 30;
        G->post_data = fd_read_whole_alloc(fd, &limit);
        close(fd);
        if (!G->post_data)
            msg_die_errno("can't open '%s'", post_file);
    }
    if (G->output_document) {
        G->output_flags = O_CREAT | O_WRONLY | O_TRUNC;
        G->output_name = str_dup_or_die(G->output_document);
        G->progress_label = strrchr(G->output_name, '/') ? strrchr(G->output_name, '/') + 1
                                                         : G->output_name;
        // Descriptor 1 counts as already open, so open_output does nothing; there is no file to
        // resume from either.
        if (strcmp(G->output_document, "-") == 0) {
            G->output_fd = 1;
            G->opts &= ~OPT_CONTINUE;
        }
    }
    // The log takes the place of standard error. Without one, or with "-", the bit is cleared and
    // transfer_body may draw its meter there.
    if (G->log_file && strcmp(G->log_file, "-") != 0) {
        const int fd = fd_open_mode_or_die(G->log_file, O_CREAT | O_WRONLY | O_TRUNC, 0666);
        fd_move_or_die(fd, 2);
    } else {
        G->opts &= ~OPT_LOG;
    }
    for (char **p = argv + optind; *p; p++)
        fetch_url(*p);
    tls_helpers_end_all();
    g_rt.die_hook = G->outer_die_hook;
    return 0;
}
