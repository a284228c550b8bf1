// ping and ping6: ICMP / ICMPv6 echo requests to one host over a raw
// socket, one line per reply, statistics at the end.
//
// The loop waits in ppoll with SIGINT unblocked only there, so an
// interrupt is never lost between the flag test and the wait; the send
// timer is a monotonic deadline, not an alarm signal.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dates.h"
#include "messages.h"
#include "misc.h"
#include "numbers.h"
#include "options.h"
#include "runtime.h"
#include "sockaddr.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^qvAc:+s:t:+w:+W:+I:np:i:46" "\0" "=1:q--v:v--q";
enum : OptionMask {
    OPT_QUIET = opt_bit(OPTIONS, 'q'),
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),
    OPT_ADAPTIVE = opt_bit(OPTIONS, 'A'),
    OPT_COUNT = opt_bit(OPTIONS, 'c'),
    OPT_SIZE = opt_bit(OPTIONS, 's'),
    OPT_TTL = opt_bit(OPTIONS, 't'),
    OPT_DEADLINE = opt_bit(OPTIONS, 'w'),
    OPT_WAIT = opt_bit(OPTIONS, 'W'),
    OPT_IFACE = opt_bit(OPTIONS, 'I'),
    OPT_PATTERN = opt_bit(OPTIONS, 'p'),
    OPT_INTERVAL = opt_bit(OPTIONS, 'i'),
    OPT_IPV4 = opt_bit(OPTIONS, '4'),
    OPT_IPV6 = opt_bit(OPTIONS, '6'),
};

constexpr int PING_FD = 0;
constexpr unsigned MAX_SECONDS = 2147;
constexpr unsigned SEQ_TABLE_BITS = 1024;
constexpr size_t ICMP_HEADER = 8;

struct PingState {
    OptionMask options;
    bool ipv6;
    unsigned data_length;
    unsigned char *send_buffer;     // data length + 12
    unsigned char *receive_buffer;  // data length + 136
    size_t receive_size;
    SockAddrRecord *destination;
    SockAddrRecord *source;         // NULL without a numeric -I
    unsigned interface_index;       // 0 without an interface -I
    const char *interface_name;
    uint16_t identifier;            // network order
    uint32_t transmitted, received, duplicates;
    uint32_t rtt_min, rtt_max;      // microseconds
    uint64_t rtt_sum;
    uint32_t timed;                 // replies whose round trip was measured
    uint64_t last_send_us;
    // Per sequence number modulo the table size: whether its reply was
    // counted, and when the request was sent.
    unsigned char seen[SEQ_TABLE_BITS / 8];
    uint64_t sent_at_us[SEQ_TABLE_BITS];
    unsigned count;                 // 0: unlimited
    uint64_t deadline_us;           // 0: none
    uint64_t interval_us;
    unsigned wait_seconds;
    unsigned char pattern;
    const char *host;
    char address_text[INET6_ADDRSTRLEN];
    // The timer: when it expires either the next request goes out or,
    // once the count is sent, the statistics end the run.
    uint64_t timer_us;
    bool timer_finishes;
};

PingState g_ping;
volatile sig_atomic_t g_interrupted;

void on_interrupt(int) { g_interrupted = 1; }

const char *icmp_type_name(unsigned type)
{
    switch (type) {
    case ICMP_DEST_UNREACH: return "Destination Unreachable";
    case ICMP_SOURCE_QUENCH: return "Source Quench";
    case ICMP_REDIRECT: return "Redirect (change route)";
    case ICMP_TIME_EXCEEDED: return "Time Exceeded";
    case ICMP_PARAMETERPROB: return "Parameter Problem";
    case ICMP_TIMESTAMP: return "Timestamp Request";
    case ICMP_TIMESTAMPREPLY: return "Timestamp Reply";
    case ICMP_INFO_REQUEST: return "Information Request";
    case ICMP_INFO_REPLY: return "Information Reply";
    case ICMP_ADDRESS: return "Address Mask Request";
    case ICMP_ADDRESSREPLY: return "Address Mask Reply";
    default: return "unknown ICMP type";
    }
}

const char *icmp6_type_name(unsigned type)
{
    switch (type) {
    case ICMP6_DST_UNREACH: return "Destination Unreachable";
    case ICMP6_PACKET_TOO_BIG: return "Packet too big";
    case ICMP6_TIME_EXCEEDED: return "Time Exceeded";
    case ICMP6_PARAM_PROB: return "Parameter Problem";
    case MLD_LISTENER_QUERY: return "Listener Query";
    case MLD_LISTENER_REPORT: return "Listener Report";
    case MLD_LISTENER_REDUCTION: return "Listener Reduction";
    default: return "unknown ICMP type";
    }
}

void print_time(uint32_t us) { printf("%u.%03u", us / 1000, us % 1000); }

[[noreturn]] void finish()
{
    PingState *p = &g_ping;
    signal(SIGINT, SIG_IGN);
    printf("\n--- %s ping statistics ---\n%lu packets transmitted, %lu packets received, ",
           p->host, (unsigned long)p->transmitted, (unsigned long)p->received);
    if (p->duplicates)
        printf("%lu duplicates, ", (unsigned long)p->duplicates);
    unsigned long loss = 0;
    if (p->transmitted)
        loss = (unsigned long)((uint64_t(p->transmitted) - p->received) * 100 / p->transmitted);
    printf("%lu%% packet loss\n", loss);
    if (p->timed) {
        uint32_t average = uint32_t(p->rtt_sum / p->timed);
        printf("round-trip min/avg/max = ");
        print_time(p->rtt_min);
        putchar('/');
        print_time(average);
        putchar('/');
        print_time(p->rtt_max);
        printf(" ms\n");
    }
    int status = 0;
    if (p->received == 0)
        status = 1;
    else if (p->deadline_us && p->received < p->count)
        status = 1;
    msg_flush_stdout_exit(status);
}

void send_request()
{
    PingState *p = &g_ping;
    uint64_t now = time_now_mono_usec();
    if (p->deadline_us && now >= p->deadline_us)
        finish();
    const uint16_t sequence = uint16_t(p->transmitted);
    p->seen[(sequence % SEQ_TABLE_BITS) / 8] &= uint8_t(~(1u << (sequence % 8)));
    p->sent_at_us[sequence % SEQ_TABLE_BITS] = now;

    unsigned char *packet = p->send_buffer;
    const size_t length = ICMP_HEADER + p->data_length;
    memset(packet, 0, ICMP_HEADER);
    memset(packet + ICMP_HEADER, p->pattern, p->data_length);
    if (p->data_length >= 4) {
        uint32_t stamp = uint32_t(now);
        memcpy(packet + ICMP_HEADER, &stamp, 4);
    }
    packet[0] = p->ipv6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    memcpy(packet + 4, &p->identifier, 2);
    uint16_t wire_sequence = htons(sequence);
    memcpy(packet + 6, &wire_sequence, 2);
    if (!p->ipv6) {
        uint16_t sum = net_inet_checksum(packet, length);
        memcpy(packet + 2, &sum, 2);
    }
    ssize_t sent = sendto(PING_FD, packet, length, 0, &p->destination->u.sa,
                          p->destination->length);
    if (sent != ssize_t(length)) {
        if (sent < 0)
            msg_die_errno("write error");
        msg_die("write error");
    }
    p->last_send_us = now;
    p->transmitted++;

    if (p->count && p->transmitted >= p->count) {
        unsigned wait = p->wait_seconds;
        if (p->received) {
            wait = p->rtt_max >> 19;
            if (wait == 0)
                wait = 1;
        }
        p->timer_finishes = true;
        p->timer_us = now + uint64_t(wait) * 1000000;
    } else {
        p->timer_finishes = false;
        p->timer_us = now + p->interval_us;
    }
}

// Whether sequence answers one of the requests still in the table: sent,
// and not so long ago that a newer request took its slot.  The distance
// back from the newest request is taken modulo 2^16, so matching goes on
// when the 16-bit sequence field wraps in a long run.
bool sequence_in_table(uint16_t sequence)
{
    const PingState *p = &g_ping;
    const uint16_t back = uint16_t(uint16_t(p->transmitted - 1) - sequence);
    return back < p->transmitted && back < SEQ_TABLE_BITS;
}

// The round trip given by the time stamp a reply echoes.  Only a stamp
// between the sending of its request and now can be ours: any other
// (a forged one, or bytes of a peer's own) gives no time at all, so it
// cannot stretch the statistics or the wait after the last request.
bool echoed_round_trip(const unsigned char *icmp, uint16_t sequence, uint32_t *rtt)
{
    const PingState *p = &g_ping;
    const uint64_t now = time_now_mono_usec();
    uint32_t stamp;
    memcpy(&stamp, icmp + ICMP_HEADER, 4);
    const uint32_t echoed = uint32_t(now) - stamp;
    if (echoed > now - p->sent_at_us[sequence % SEQ_TABLE_BITS])
        return false;
    *rtt = echoed;
    return true;
}

// An echo reply of ours: count it and show it.  Returns false for a reply
// to no request still in the table, which is dropped unseen.
bool take_reply(const unsigned char *icmp, size_t icmp_length, const char *from, int ttl)
{
    PingState *p = &g_ping;
    uint16_t sequence;
    memcpy(&sequence, icmp + 6, 2);
    sequence = ntohs(sequence);
    if (!sequence_in_table(sequence))
        return false;
    // Requests of 4 data bytes or more carry a time stamp (and their
    // replies, being as long, the echo of it).
    uint32_t rtt = 0;
    const bool have_time = p->data_length >= 4 && echoed_round_trip(icmp, sequence, &rtt);
    if (have_time) {
        p->rtt_sum += rtt;
        if (rtt < p->rtt_min)
            p->rtt_min = rtt;
        if (rtt > p->rtt_max)
            p->rtt_max = rtt;
        p->timed++;
    }
    unsigned char *slot = &p->seen[(sequence % SEQ_TABLE_BITS) / 8];
    const uint8_t bit = uint8_t(1u << (sequence % 8));
    bool duplicate = *slot & bit;
    if (duplicate) {
        p->duplicates++;
    } else {
        *slot |= bit;
        p->received++;
    }
    if (!(p->options & OPT_QUIET)) {
        printf("%d bytes from %s: seq=%u ttl=%d", int(icmp_length), from, sequence, ttl);
        if (have_time) {
            printf(" time=");
            print_time(rtt);
            printf(" ms");
        }
        if (duplicate)
            printf(" (DUP!)");
        putchar('\n');
        fflush(stdout);
    }
    return true;
}

// Whether an ICMP error quotes an echo request of ours: the quoted IP
// header (IPv4 only; IPv6 quotes a fixed 40-byte header) and the first 8
// bytes of our request must be there.
bool quotes_our_request(const unsigned char *icmp, size_t icmp_length)
{
    PingState *p = &g_ping;
    const unsigned char *inner = icmp + ICMP_HEADER;
    size_t left = icmp_length - ICMP_HEADER;
    size_t header;
    if (p->ipv6) {
        header = 40;
        if (left < header + ICMP_HEADER || inner[6] != IPPROTO_ICMPV6)
            return false;
    } else {
        if (left < 20)
            return false;
        header = size_t(inner[0] & 0x0f) * 4;
        if (header < 20 || left < header + ICMP_HEADER || inner[9] != IPPROTO_ICMP)
            return false;
    }
    const unsigned char *quoted = inner + header;
    return quoted[0] == (p->ipv6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO) &&
           memcmp(quoted + 4, &p->identifier, 2) == 0;
}

bool is_error_type(unsigned type, bool ipv6)
{
    if (ipv6)
        return type >= ICMP6_DST_UNREACH && type <= ICMP6_PARAM_PROB;
    return type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_REDIRECT ||
           type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB;
}

// Returns true when the packet was a reply of ours.
bool receive_packet()
{
    PingState *p = &g_ping;
    struct sockaddr_in6 from {};
    alignas(struct cmsghdr) char control[256];
    struct iovec iov = {p->receive_buffer, p->receive_size};
    struct msghdr message {};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(PING_FD, &message, 0);
    if (got < 0) {
        if (errno != EINTR && errno != EAGAIN)
            msg_print_error_errno("recvfrom");
        return false;
    }
    const unsigned char *icmp = p->receive_buffer;
    size_t icmp_length = size_t(got);
    int ttl = -1;
    if (p->ipv6) {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT &&
                c->cmsg_len >= CMSG_LEN(sizeof(int)))
                memcpy(&ttl, CMSG_DATA(c), sizeof(int));
        }
    } else {
        if (icmp_length < 20)
            return false;
        size_t header = size_t(icmp[0] & 0x0f) * 4;
        if (header < 20 || header > icmp_length)
            return false;
        ttl = icmp[8];
        icmp += header;
        icmp_length -= header;
    }
    if (icmp_length < ICMP_HEADER)
        return false;
    const unsigned type = icmp[0];
    char from_text[INET6_ADDRSTRLEN];
    if (p->ipv6)
        inet_ntop(AF_INET6, &from.sin6_addr, from_text, sizeof from_text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&from)->sin_addr, from_text,
                  sizeof from_text);

    // Errors carry the identifier inside the request they quote.
    if (is_error_type(type, p->ipv6)) {
        if (quotes_our_request(icmp, icmp_length)) {
            printf("warning: got ICMP %u (%s)\n", type,
                   p->ipv6 ? icmp6_type_name(type) : icmp_type_name(type));
            fflush(stdout);
        }
        return false;
    }
    if (icmp_length < ICMP_HEADER + p->data_length || memcmp(icmp + 4, &p->identifier, 2) != 0)
        return false;
    if (type == (p->ipv6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY))
        return take_reply(icmp, icmp_length, from_text, ttl);
    if (type != (p->ipv6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO)) {
        printf("warning: got ICMP %u (%s)\n", type,
               p->ipv6 ? icmp6_type_name(type) : icmp_type_name(type));
        fflush(stdout);
    }
    return false;
}

void open_socket()
{
    PingState *p = &g_ping;
    int fd = socket(p->ipv6 ? AF_INET6 : AF_INET, SOCK_RAW,
                    p->ipv6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    if (fd < 0) {
        if (errno == EPERM)
            msg_die("permission denied (are you root?)");
        msg_die_errno("can't create raw socket");
    }
    fd_move_or_die(fd, PING_FD);
    if (p->interface_name)
        sock_bind_to_device(PING_FD, p->interface_name);
    const int buffer_size = int(2 * (p->data_length + 3584));
    if (p->ipv6) {
        if (p->source &&
            bind(PING_FD, &p->source->u.sa, p->source->length) != 0)
            msg_die_errno("bind");
        struct icmp6_filter filter;
        if (p->options & OPT_VERBOSE) {
            ICMP6_FILTER_SETPASSALL(&filter);
        } else {
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
            // Errors reach the warning check too.
            ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_PARAM_PROB, &filter);
        }
        if (setsockopt(PING_FD, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
            msg_die_errno("setsockopt(%s)", "ICMP6_FILTER");
        sock_enable_broadcast(PING_FD);
        sock_set_socket_level_option(PING_FD, SO_RCVBUF, buffer_size);
        // The kernel fills in ICMPv6 checksums; some refuse to be told so.
        sock_set_int_option(PING_FD, IPPROTO_IPV6, IPV6_CHECKSUM, 2);
        sock_enable_option(PING_FD, IPPROTO_IPV6, IPV6_RECVHOPLIMIT);
        if (p->interface_index)
            p->destination->u.sin6.sin6_scope_id = p->interface_index;
    } else {
        if (p->source) {
            struct in_addr address = p->source->u.sin.sin_addr;
            if (setsockopt(PING_FD, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0)
                msg_die_errno("can't set multicast source interface");
            if (bind(PING_FD, &p->source->u.sa, p->source->length) != 0)
                msg_die_errno("bind");
        }
        sock_enable_broadcast(PING_FD);
        sock_set_socket_level_option(PING_FD, SO_RCVBUF, buffer_size);
    }
}

}  // namespace

int ping_applet(int, char **argv)
{
    PingState *p = &g_ping;
    *p = PingState{};
    g_interrupted = 0;
    char *size_text = nullptr, *interface_text = nullptr, *pattern_text = nullptr,
         *interval_text = nullptr;
    int count = 0, ttl = 0, deadline = 0, wait = 10;
    OptionMask options = opt_parse_argv(argv, OPTIONS, &count, &size_text, &ttl, &deadline,
                                        &wait, &interface_text, &pattern_text, &interval_text);
    if (strcmp(g_rt.applet_name, "ping6") == 0)
        options |= OPT_IPV6;
    p->options = options;
    p->count = unsigned(count);
    p->wait_seconds = unsigned(wait);
    p->data_length = 56;
    if (options & OPT_SIZE)
        p->data_length = num_parse_u32_range_or_die(size_text, 0, 65535);
    if (options & OPT_PATTERN)
        p->pattern = uint8_t(num_parse_u32_base_range_or_die(pattern_text, 16, 0, 255));
    p->interval_us = 1000000;
    if (options & OPT_INTERVAL) {
        double seconds = time_duration_from_text_or_die(interval_text);
        if (seconds > MAX_SECONDS)
            seconds = MAX_SECONDS;
        p->interval_us = uint64_t(seconds * 1e6);
    }
    if (options & OPT_IFACE) {
        unsigned index = if_nametoindex(interface_text);
        if (index) {
            p->interface_index = index;
            p->interface_name = interface_text;
        } else {
            p->source = sock_resolve_numeric_or_die(interface_text, 0);
        }
    }
    if (options & OPT_DEADLINE) {
        unsigned seconds = unsigned(deadline) > MAX_SECONDS ? MAX_SECONDS : unsigned(deadline);
        p->deadline_us = time_now_mono_usec() + uint64_t(seconds) * 1000000;
    }
    sa_family_t family = AF_UNSPEC;
    if (options & OPT_IPV4)
        family = AF_INET;
    if (options & OPT_IPV6)
        family = AF_INET6;
    p->host = argv[optind];
    p->destination = sock_resolve_family_or_die(p->host, 0, family);
    p->ipv6 = p->destination->u.sa.sa_family == AF_INET6;
    if (p->source && p->source->u.sa.sa_family != p->destination->u.sa.sa_family) {
        free(p->source);
        p->source = nullptr;
    }
    if (p->ipv6)
        inet_ntop(AF_INET6, &p->destination->u.sin6.sin6_addr, p->address_text,
                  sizeof p->address_text);
    else
        inet_ntop(AF_INET, &p->destination->u.sin.sin_addr, p->address_text,
                  sizeof p->address_text);

    p->send_buffer = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(p->data_length + 12));
    p->receive_size = p->data_length + 136;
    p->receive_buffer = static_cast<unsigned char *>(mem_alloc_or_die(p->receive_size));
    p->identifier = htons(uint16_t(getpid()));
    p->rtt_min = UINT32_MAX;

    printf("PING %s (%s)", p->host, p->address_text);
    if (p->source) {
        char source_text[INET6_ADDRSTRLEN];
        if (p->ipv6)
            inet_ntop(AF_INET6, &p->source->u.sin6.sin6_addr, source_text, sizeof source_text);
        else
            inet_ntop(AF_INET, &p->source->u.sin.sin_addr, source_text, sizeof source_text);
        printf(" from %s", source_text);
    }
    printf(": %u data bytes\n", p->data_length);
    fflush(stdout);

    open_socket();
    if (!p->ipv6 && (options & OPT_TTL)) {
        sock_set_int_option(PING_FD, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
        sock_set_int_option(PING_FD, IPPROTO_IP, IP_TTL, ttl);
    }
    // The raw socket is all that needed root: a set-uid ping reads the
    // network's packets with the caller's ids.
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
        msg_die_errno("can't drop privileges");

    sigset_t interrupt, waiting;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &waiting);
    sigdelset(&waiting, SIGINT);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigaction(SIGINT, &action, nullptr);

    send_request();
    for (;;) {
        if (g_interrupted)
            finish();
        // A reply already queued counts even when the timer ran out while
        // this process waited for the processor: expired timers act only
        // once nothing is left to read.
        uint64_t now = time_now_mono_usec();
        uint64_t until = p->timer_us;
        if (p->deadline_us && p->deadline_us < until)
            until = p->deadline_us;
        const bool expired = now >= until;
        struct timespec timeout = {0, 0};
        if (!expired) {
            timeout.tv_sec = time_t((until - now) / 1000000);
            timeout.tv_nsec = long((until - now) % 1000000) * 1000;
        }
        struct pollfd ready = {PING_FD, POLLIN, 0};
        int events = ppoll(&ready, 1, &timeout, &waiting);
        if (events > 0) {
            if (!receive_packet())
                continue;
            if (p->count && p->received >= p->count)
                finish();
            if ((options & OPT_ADAPTIVE) && !(p->count && p->transmitted >= p->count))
                send_request();
            continue;
        }
        if (!expired)
            continue;
        if (p->deadline_us && now >= p->deadline_us)
            finish();
        if (p->timer_finishes)
            finish();
        send_request();
    }
}
