// ftpget and ftpput: one file down or up over FTP in passive mode, binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "net/ftp.h"
#include "numbers.h"
#include "options.h"
#include "runtime.h"
#include "signals.h"
#include "sockaddr.h"
#include "wrappers.h"

namespace {

// Lives on the stack of ftpget_applet. The option parser sets resume, and ftp_receive clears it
// again whenever the transfer has to start from byte 0.
struct FtpSession {
    const char *user;
    const char *password;
    SockAddrRecord *server;
    FILE *control;
    int verbose;
    int resume;
    // The latest reply line, overwritten by each ftp_command, so a caller must use the text before
    // sending the next command.
    char line[1000];
};

FtpSession *g_ftp;

// Shows the last reply, cut at its first byte outside printable ASCII, so control bytes sent by
// the server do not reach the terminal.
[[noreturn]] void ftp_die_unexpected(const char *command)
{
    char *line = g_ftp->line;
    for (char *p = line; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7e) {
            *p = 0;
            break;
        }
    msg_die("unexpected server response%s%s: %s", command ? " to " : "", command ? command : "",
            line);
}

// Sends a command, if given, and waits for the line that ends its reply. A null command only
// waits, which suits the greeting and the reply after a transfer. Returns -1 when the control
// connection ends first.
int ftp_command(const char *command, const char *argument)
{
    FtpSession *s = g_ftp;
    if (command) {
        if (s->verbose)
            msg_print_error("cmd %s %s", command, argument ? argument : "");
        char *text = argument ? str_format_alloc_or_die("%s %s\r\n", command, argument)
                              : str_format_alloc_or_die("%s\r\n", command);
        ftp_send_line(s->control, text);
        free(text);
    }
    int code;
    do {
        // With no byte to read the buffer stays as it is, so a closed connection is reported as
        // "EOF" and not as an older reply.
        strcpy(s->line, "EOF");
        if (!ftp_read_line(s->control, s->line, 998))
            return -1;
    } while ((code = ftp_reply_code(s->line)) < 0);
    char *nl = strpbrk(s->line, "\r\n");
    if (nl)
        *nl = 0;
    return code;
}

int ftp_open_data_connection()
{
    FtpSession *s = g_ftp;
    int port = -1;
    // PASV is tried only when EPSV is refused, so the line parsed is the reply of the one that
    // worked. "(|||50000|)" and "(10,0,0,5,195,80)" both give 50000, the latter as 195 * 256 + 80.
    if (ftp_command("EPSV", nullptr) == 229 || ftp_command("PASV", nullptr) == 227)
        port = ftp_passive_port_parse(s->line);
    if (port < 0)
        ftp_die_unexpected("PASV");
    // Only the port comes from the reply; the host stays that of the control connection.
    SockAddrRecord copy = *s->server;
    sock_addr_set_port(&copy.u.sa, htons(uint16_t(port)));
    return sock_stream_connected_to_addr_or_die(&copy);
}

void ftp_finish(int data_fd, int file_fd)
{
    // Must come before the wait for 226: in an upload, this close is what tells the server that
    // the file has ended.
    close(data_fd);
    if (file_fd > 2)
        close(file_fd);
    if (ftp_command(nullptr, nullptr) != 226)
        ftp_die_unexpected(nullptr);
    ftp_command("QUIT", nullptr);
}

int ftp_receive(const char *local, const char *remote)
{
    FtpSession *s = g_ftp;
    const int data = ftp_open_data_connection();
    // Only the code matters here: without a 213 the download is not resumed.
    if (ftp_command("SIZE", remote) != 213)
        s->resume = 0;
    const bool to_stdout = strcmp(local, "-") == 0;
    if (to_stdout)
        s->resume = 0;
    if (s->resume) {
        struct stat st;
        if (stat(local, &st) != 0)
            msg_die_errno_text("stat");
        if (st.st_size == 0) {
            s->resume = 0;
        } else {
            char offset[32];
            snprintf(offset, sizeof(offset), "%llu", static_cast<unsigned long long>(st.st_size));
            // A local file of 1000 bytes sends "REST 1000". Unless the server answers 350, the
            // whole file is fetched and the local one truncated.
            if (ftp_command("REST", offset) != 350)
                s->resume = 0;
        }
    }
    if (ftp_command("RETR", remote) > 150)
        ftp_die_unexpected("RETR");
    // Opened only after the RETR reply has been checked, so a refused download leaves an existing
    // local file untouched.
    const int out = to_stdout ? 1
                              : fd_open_mode_or_die(local,
                                                    s->resume ? O_WRONLY | O_APPEND
                                                              : O_WRONLY | O_CREAT | O_TRUNC,
                                                    0666);
    if (fd_copy_until_eof(data, out) < 0)
        return 1;
    ftp_finish(data, out);
    return 0;
}

int ftp_send(const char *remote, const char *local)
{
    const int data = ftp_open_data_connection();
    // Opened before STOR, so an unreadable local file ends the applet before the server is asked
    // to store anything.
    const int in = strcmp(local, "-") == 0 ? 0 : fd_open_or_die(local, O_RDONLY);
    const int code = ftp_command("STOR", remote);
    if (code != 125 && code != 150)
        ftp_die_unexpected("STOR");
    {
        // A server that drops the data connection gives "write error".
        const SigpipeHold hold;
        if (fd_copy_until_eof(in, data) < 0)
            return 1;
    }
    ftp_finish(data, in);
    return 0;
}

}  // namespace

int ftpget_applet(int argc, char **argv)
{
    (void)argc;
    FtpSession session{};
    // Needed before the first ftp_command, which finds the session only through this pointer.
    g_ftp = &session;
    session.user = "anonymous";
    session.password = "tarnvel";
    const char *port_text = nullptr;
    opt_parse_with_longopts(argv, "^cvu:p:P:" "\0" "-2:?3:vv:cc",
                            OPT_LONG_NO_ARG("continue", "c") OPT_LONG_NO_ARG("verbose", "v")
                                OPT_LONG_REQ_ARG("username", "u")
                                    OPT_LONG_REQ_ARG("password", "p")
                                        OPT_LONG_REQ_ARG("port", "P"),
                            &session.user, &session.password, &port_text, &session.verbose,
                            &session.resume);
    char **operands = argv + optind;
    const int count = argc - optind;
    const char *host = operands[0];
    const int port = sock_port_from_text(port_text, "tcp", 21);
    session.server = sock_resolve_or_die(host, port);
    if (session.verbose) {
        char *text = sock_addr_to_numeric_host_port(&session.server->u.sa);
        printf("Connecting to %s (%s)\n", host, text ? text : "");
        fflush(stdout);
        free(text);
    }
    const int fd = sock_stream_connected_to_addr_or_die(session.server);
    session.control = fdopen(fd, "r+");
    if (!session.control)
        msg_die_errno_only();
    if (ftp_command(nullptr, nullptr) != 220)
        ftp_die_unexpected(nullptr);
    // 331 asks for a password; 230 means the user is already logged in and PASS is skipped.
    const int user_code = ftp_command("USER", session.user);
    if (user_code == 331) {
        if (ftp_command("PASS", session.password) != 230)
            ftp_die_unexpected("PASS");
    } else if (user_code != 230) {
        ftp_die_unexpected("USER");
    }
    ftp_command("TYPE I", nullptr);
    const bool get = g_rt.applet_name[3] == 'g';
    // Two names: the first is the local (ftpget) or remote (ftpput) one.
    const char *first = operands[1];
    // "ftpget host a b" saves remote b as a, "ftpput host a b" stores local b as a, and a single
    // name serves for both sides.
    const char *second = count == 3 ? operands[2] : operands[1];
    return get ? ftp_receive(first, second) : ftp_send(first, second);
}
