// ssl_client: the toolbox's TLS client as a filter.  Plain data from
// standard input goes to the server in application-data records; the
// server's application data goes to standard output.
#include <cstdlib>

#include "applet.h"
#include "messages.h"
#include "net/tls/tls.h"
#include "options.h"
#include "sockaddr.h"

namespace {

enum : OptionMask { OPT_END_ON_EOF = 1 << 0, OPT_SEND_FD = 1 << 1, OPT_READ_FD = 1 << 2,
                    OPT_NAME = 1 << 3 };

}  // namespace

int ssl_client_applet(int argc, char **argv)
{
    (void)argc;
    int send_fd = -1, read_fd = -1;
    char *name = nullptr;
    const OptionMask opts = opt_parse_argv(argv, "es:+r:+n:", &send_fd, &read_fd, &name);
    char *verify_name = name;
    if (!(opts & OPT_READ_FD))
        read_fd = send_fd;
    if (!(opts & (OPT_SEND_FD | OPT_READ_FD))) {
        const char *host = argv[optind];
        if (!host)
            applet_print_usage_exit();
        send_fd = read_fd = sock_stream_connected_or_die(host, 443);
        char *bare = tls_host_without_port(host);
        verify_name = name ? name : bare;
        if (!name && !tls_is_ip_literal(bare))
            name = bare;
    }
    TlsConnection *tls = tls_connection_new(send_fd, read_fd);
    tls->verify_name = verify_name;
    tls_handshake(tls, name);
    tls_relay(tls, (opts & OPT_END_ON_EOF) != 0);
    return 0;
}
