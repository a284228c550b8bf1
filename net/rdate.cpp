// rdate: fetch the time from an RFC 868 time server, then set the system
// clock to it and/or print it.
#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "messages.h"
#include "options.h"
#include "signals.h"
#include "sockaddr.h"

namespace {

constexpr char OPTIONS[] = "^sp" "\0" "-1";
enum : OptionMask { OPT_SET = opt_bit(OPTIONS, 's'), OPT_PRINT = opt_bit(OPTIONS, 'p') };

constexpr int TIME_PORT = 37;
constexpr unsigned TIMEOUT_SECONDS = 10;
// Seconds from 1900 to 1970, taken away modulo 2^32.
constexpr uint32_t EPOCH_1900_TO_1970_NEG = 2085978496u;

[[noreturn]] void die_timeout()
{
    msg_die("timeout connecting to time server");
}

bool alarm_went_off()
{
    return sig_last_caught == SIGALRM;
}

// A stream connection to host's time port.  The alarm's handler only
// records the signal; a connect it interrupts ends here with the time-out.
int connect_to_time_server(const char *host)
{
    SockAddrOwner record(sock_resolve_or_die(host, TIME_PORT));
    if (alarm_went_off())
        die_timeout();
    const int fd = socket(record->u.sa.sa_family, SOCK_STREAM, 0);
    if (fd < 0)
        msg_die_errno_text("socket");
    if (connect(fd, &record->u.sa, record->length) != 0) {
        if (errno == EINTR && alarm_went_off())
            die_timeout();
        sock_connect_or_die(fd, &record->u.sa, record->length);
    }
    return fd;
}

// The server's answer as seconds since 1970, widened to the 64-bit value
// nearest to now.
int64_t fetch_remote_time(const char *host, time_t now_hint)
{
    const int fd = connect_to_time_server(host);
    unsigned char answer[4];
    const ssize_t got = read(fd, answer, sizeof(answer));
    const int saved = errno;
    close(fd);
    if (got < 0 && saved == EINTR && alarm_went_off())
        die_timeout();
    if (got != ssize_t(sizeof(answer)))
        msg_die("%s: %s", host, "short read");
    uint32_t wire;
    memcpy(&wire, answer, sizeof(wire));
    const uint32_t since_1970 = ntohl(wire) + EPOCH_1900_TO_1970_NEG;
    const int32_t delta = int32_t(since_1970 - uint32_t(now_hint));
    return int64_t(now_hint) + delta;
}

void print_ctime(int64_t seconds)
{
    const time_t t = time_t(seconds);
    const char *text = ctime(&t);
    fputs(text ? text : "?\n", stdout);
}

}  // namespace

int rdate_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    const char *host = argv[optind];

    sig_last_caught = 0;
    sig_set_handler_interrupting(SIGALRM, sig_record_caught);
    alarm(TIMEOUT_SECONDS);
    const int64_t remote = fetch_remote_time(host, time(nullptr));
    alarm(0);

    if (opts & OPT_PRINT) {
        print_ctime(remote);
    } else {
        const time_t now = time(nullptr);
        if (remote == int64_t(now)) {
            msg_print_error("current time matches remote time");
        } else {
            struct timeval tv = {};
            tv.tv_sec = time_t(remote);
            if (settimeofday(&tv, nullptr) != 0)
                msg_die_errno_text("settimeofday");
        }
        if (!(opts & OPT_SET))
            print_ctime(remote);
    }
    msg_flush_stdout_exit(0);
}
