// traceroute and traceroute6: UDP probes with growing TTL (hop limit); the
// "time exceeded" and "unreachable" answers they provoke arrive on a raw
// ICMP or ICMPv6 socket and name each hop.
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "applet.h"
#include "dates.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "runtime.h"
#include "sockaddr.h"
#include "wrappers.h"

namespace {

// Traces the path to a host by sending UDP probes whose hop limit rises from first_ttl to max_ttl
// and printing who answers. The applet function parses the options into g_trace, opens the raw
// receiving and UDP sending sockets, drops its privileges and then runs one loop over hops and
// probes. For a probe, send_probe advances the sequence number, and check_ipv4 or check_ipv6 match
// what arrives against that same number, so both sides must agree on its encoding. Their verdict
// picks between an address with a round-trip time, a "!" mark and "*".
constexpr char OPTIONS[] = "^FIlnrdvt:i:m:p:q:s:w:z:f:46" "\0" "-1";
enum : OptionMask {
    OPT_NUMERIC = opt_bit(OPTIONS, 'n'),
    OPT_DONTROUTE = opt_bit(OPTIONS, 'r'),
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),
    OPT_TOS = opt_bit(OPTIONS, 't'),
    OPT_IFACE = opt_bit(OPTIONS, 'i'),
    OPT_MAX_TTL = opt_bit(OPTIONS, 'm'),
    OPT_PORT = opt_bit(OPTIONS, 'p'),
    OPT_PROBES = opt_bit(OPTIONS, 'q'),
    OPT_SOURCE = opt_bit(OPTIONS, 's'),
    OPT_WAIT = opt_bit(OPTIONS, 'w'),
    OPT_PAUSE = opt_bit(OPTIONS, 'z'),
    OPT_FIRST_TTL = opt_bit(OPTIONS, 'f'),
    OPT_IPV4 = opt_bit(OPTIONS, '4'),
    OPT_IPV6 = opt_bit(OPTIONS, '6'),
};

constexpr int RECEIVE_FD = 3;
constexpr int SEND_FD = 4;
constexpr size_t RECEIVE_SIZE = 512;
// Both lengths count the IP and UDP headers and are default and minimum alike. The payload is 46 -
// 28 = 18 or 72 - 48 = 24 bytes, enough for what send_probe writes and check_ipv6 compares.
constexpr unsigned DEFAULT_LENGTH_V4 = 46;
constexpr unsigned DEFAULT_LENGTH_V6 = 72;
constexpr unsigned MAX_LENGTH = 32768;

// State of one run, reset when the applet starts and shared through g_trace.
struct TracerouteState {
    OptionMask options;
    unsigned char *packet;          // the UDP payload
    size_t payload_length;
    SockAddrRecord *destination;
    SockAddrRecord *source;
    unsigned char receive_buffer[RECEIVE_SIZE];
    uint16_t identifier;            // network order
    unsigned base_port;
    bool ipv6;
    unsigned mtu;                   // from the last "fragmentation needed"
    unsigned packet_length;
    unsigned wait_seconds;
    unsigned first_ttl, max_ttl, probes, pause_ms;
    // Number of the latest probe, raised before sending, so the first probe is 1. Answers to
    // earlier probes no longer match it.
    unsigned sequence;
};

TracerouteState g_trace;

// Types outside the tables give a fixed text, so the result can be printed without a null test.
// ICMPv6 splits its numbers into errors from 0 and informational types from 128: type 129 is entry
// 129 - 128 = 1, "Echo Reply", while 5 to 127 are out of range.
const char *icmp_type_name(unsigned type, bool ipv6)
{
    static const char *const names[] = {
        "Echo Reply", "ICMP 1", "ICMP 2", "Dest Unreachable", "Source Quench",
        "Redirect", "ICMP 6", "ICMP 7", "Echo", "Router Advert", "Router Solicit",
        "Time Exceeded", "Param Problem", "Timestamp", "Timestamp Reply",
        "Info Request", "Info Reply", "Mask Request", "Mask Reply"};
    static const char *const names6[] = {"Error", "Dest Unreachable", "Packet Too Big",
                                         "Time Exceeded", "Param Problem"};
    static const char *const names6_info[] = {
        "Echo Request", "Echo Reply", "Membership Query", "Membership Report",
        "Membership Reduction", "Router Solicit", "Router Advert", "Neighbor Solicit",
        "Neighbor Advert"};
    if (!ipv6)
        return type < sizeof names / sizeof *names ? names[type] : "OUT-OF-RANGE";
    if (type < sizeof names6 / sizeof *names6)
        return names6[type];
    if (type >= 128 && type - 128 < sizeof names6_info / sizeof *names6_info)
        return names6_info[type - 128];
    return "OUT-OF-RANGE";
}

void address_text(const struct sockaddr *address, char *buffer, size_t size)
{
    if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_addr,
                  buffer, socklen_t(size));
    else
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(address)->sin_addr,
                  buffer, socklen_t(size));
}

void dump_packet(const unsigned char *data, size_t length, size_t whole,
                 const struct sockaddr *from, const struct sockaddr *to, unsigned type,
                 unsigned code)
{
    char from_text[INET6_ADDRSTRLEN], to_text[INET6_ADDRSTRLEN];
    address_text(from, from_text, sizeof from_text);
    address_text(to, to_text, sizeof to_text);
    printf("\n%d bytes from %s to %s: icmp type %u (%s) code %u\n", int(whole), from_text,
           to_text, type, icmp_type_name(type, g_trace.ipv6), code);
    for (size_t i = 0; i < length; i++) {
        if (i % 16 == 0)
            printf("%s%04x:", i ? "\n" : "", unsigned(i));
        printf(" %02x", data[i]);
    }
    putchar('\n');
}

// What an answer means for the probe with this sequence number: 0 not
// ours, -1 time exceeded, else the unreachable code + 1.
int check_ipv4(size_t length, const struct sockaddr *from, const struct sockaddr *to,
               int *answer_ttl)
{
    TracerouteState *t = &g_trace;
    const unsigned char *packet = t->receive_buffer;
    // An IPv4 raw socket delivers the IP header too, and the low four bits of its first byte give
    // its length in 32-bit words: 0x45 means 5 * 4 = 20 bytes. A read below 20 bytes takes 20
    // here, so the next test rejects it.
    size_t header = length >= 20 ? size_t(packet[0] & 0x0f) * 4 : 20;
    if (length < header + 8) {
        if (t->options & OPT_VERBOSE) {
            char text[INET6_ADDRSTRLEN];
            address_text(from, text, sizeof text);
            printf("packet too short (%d bytes) from %s\n", int(length), text);
        }
        return 0;
    }
    *answer_ttl = packet[8];
    const unsigned char *icmp = packet + header;
    const size_t icmp_length = length - header;
    const unsigned type = icmp[0], code = icmp[1];
    // Bytes 6 and 7 of this ICMP header hold the next hop's MTU, high byte first: 0x05 0xdc gives
    // 1500. It is kept in the state because the return value carries just the code.
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        t->mtu = unsigned(icmp[6]) << 8 | icmp[7];
    if ((type == ICMP_TIME_EXCEEDED && code == ICMP_EXC_TTL) || type == ICMP_DEST_UNREACH) {
        const unsigned char *inner = icmp + 8;
        // The error quotes the packet that caused it. At least a plain 20-byte IP header must be
        // there before its length field is read, then the first 4 bytes of UDP, the two ports.
        if (icmp_length >= 8 + 20) {
            size_t inner_header = size_t(inner[0] & 0x0f) * 4;
            if (inner_header >= 20 && icmp_length >= 8 + inner_header + 4 &&
                inner[9] == IPPROTO_UDP) {
                const unsigned char *udp = inner + inner_header;
                unsigned port = unsigned(udp[2]) << 8 | udp[3];
                // The destination port is the probe's number: base 33434 and sequence 3 give
                // 33437. The mask matches the 16-bit cast in send_probe, so ports that wrap past
                // 65535 still compare equal. A late answer to the probe before carries another
                // port and is passed over.
                if (port == ((t->base_port + t->sequence) & 0xffff))
                    return type == ICMP_TIME_EXCEEDED ? -1 : int(code) + 1;
            }
        }
    }
    if (t->options & OPT_VERBOSE)
        dump_packet(icmp, icmp_length, length, from, to, type, code);
    return 0;
}

// Gives the same result codes as check_ipv4. An ICMPv6 raw socket delivers no IPv6 header, so the
// buffer starts at the ICMP header and there is no hop limit to hand back.
int check_ipv6(size_t length, const struct sockaddr *from, const struct sockaddr *to)
{
    TracerouteState *t = &g_trace;
    const unsigned char *icmp = t->receive_buffer;
    if (length <= 7) {
        if (t->options & OPT_VERBOSE) {
            char text[INET6_ADDRSTRLEN];
            address_text(from, text, sizeof text);
            printf("packet too short (%d bytes) from %s\n", int(length), text);
        }
        return 0;
    }
    const unsigned type = icmp[0], code = icmp[1];
    if ((type == ICMP6_TIME_EXCEEDED && code == ICMP6_TIME_EXCEED_TRANSIT) ||
        type == ICMP6_DST_UNREACH) {
        const unsigned char *inner = icmp + 8;
        size_t left = length - 8;
        if (left >= 40) {
            // Byte 6 of the fixed 40-byte header names what follows. One fragment header of 8
            // bytes is stepped over, its first byte naming the next part; a probe behind other
            // extension headers does not match.
            unsigned next = inner[6];
            const unsigned char *after = inner + 40;
            left -= 40;
            if (next == IPPROTO_FRAGMENT && left >= 8) {
                next = after[0];
                after += 8;
                left -= 8;
            }
            // Here the payload identifies the probe, not the port: 8 bytes of UDP header, then
            // identifier and sequence as send_probe wrote them. The shortest matching answer is
            // thus 8 + 40 + 8 + 8 = 64 bytes.
            if (next == IPPROTO_UDP && left >= 8 + 8) {
                uint32_t identifier = t->identifier, sequence = htonl(t->sequence);
                if (memcmp(after + 8, &identifier, 4) == 0 &&
                    memcmp(after + 12, &sequence, 4) == 0)
                    return type == ICMP6_TIME_EXCEEDED ? -1 : int(code) + 1;
            }
        }
    }
    if (t->options & OPT_VERBOSE)
        dump_packet(icmp, length, length, from, to, type, code);
    return 0;
}

void print_hop(const struct sockaddr *from, const struct sockaddr *to, size_t icmp_length)
{
    TracerouteState *t = &g_trace;
    char numeric[INET6_ADDRSTRLEN];
    address_text(from, numeric, sizeof numeric);
    if (t->options & OPT_NUMERIC) {
        printf("  %s", numeric);
    } else {
        char *name = nullptr;
        bool zero = from->sa_family == AF_INET &&
                    reinterpret_cast<const struct sockaddr_in *>(from)->sin_addr.s_addr == 0;
        if (!zero)
            name = sock_addr_to_host_name_required(from);
        printf("  %s (%s)", name ? name : numeric, numeric);
        free(name);
    }
    if (t->options & OPT_VERBOSE) {
        char to_text[INET6_ADDRSTRLEN];
        address_text(to, to_text, sizeof to_text);
        printf(" %d bytes to %s", int(icmp_length), to_text);
    }
}

// Sends the next probe with the given hop limit. The number is raised first because the check
// functions compare answers with the current value of sequence.
void send_probe(unsigned ttl)
{
    TracerouteState *t = &g_trace;
    t->sequence++;
    if (t->ipv6) {
        uint32_t identifier = t->identifier, sequence = htonl(t->sequence);
        if (t->payload_length >= 4)
            memcpy(t->packet, &identifier, 4);
        if (t->payload_length >= 8)
            memcpy(t->packet + 4, &sequence, 4);
        if (setsockopt(SEND_FD, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) != 0)
            msg_die_errno("setsockopt(%s) %d", "UNICAST_HOPS", int(ttl));
    } else {
        if (t->payload_length >= 1)
            t->packet[0] = uint8_t(t->sequence);
        if (t->payload_length >= 2)
            t->packet[1] = uint8_t(ttl);
        if (setsockopt(SEND_FD, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
            msg_die_errno("setsockopt(%s) %d", "TTL", int(ttl));
    }
    // The port grows with every probe, for IPv6 as well: with the default base the first goes to
    // 33435. It is this address, not the one the socket was connected to, that sendto uses.
    sock_addr_set_port(&t->destination->u.sa, htons(uint16_t(t->base_port + t->sequence)));
    ssize_t sent = sendto(SEND_FD, t->packet, t->payload_length, 0, &t->destination->u.sa,
                          t->destination->length);
    if (sent != ssize_t(t->payload_length)) {
        printf("sent %d octets, ret=%d\n", int(t->payload_length), int(sent));
        fflush(stdout);
    }
}

// Opens the raw ICMP socket and the UDP socket and moves them to their fixed numbers. It has to
// run before the applet gives up its privileges, since a raw socket needs them.
void open_sockets()
{
    TracerouteState *t = &g_trace;
    const int family = t->ipv6 ? AF_INET6 : AF_INET;
    int fd = sock_open_or_die(family, SOCK_RAW, t->ipv6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    fd_move_or_die(fd, RECEIVE_FD);
    if (t->ipv6) {
        sock_enable_option(RECEIVE_FD, IPPROTO_IPV6, IPV6_RECVPKTINFO);
        // The kernel computes ICMPv6 checksums itself and refuses this
        // request on an ICMPv6 socket; nothing is lost when it does.
        sock_set_int_option(RECEIVE_FD, IPPROTO_IPV6, IPV6_CHECKSUM, 2);
    } else {
        sock_enable_option(RECEIVE_FD, IPPROTO_IP, IP_PKTINFO);
    }
    fd = sock_open_or_die(family, SOCK_DGRAM, 0);
    fd_move_or_die(fd, SEND_FD);
    if (sock_set_socket_level_option(SEND_FD, SO_SNDBUF, int(t->packet_length)) != 0)
        msg_die_errno("setsockopt(%s)", "SO_SNDBUF");
    if (t->options & OPT_DONTROUTE)
        sock_enable_socket_level_option(SEND_FD, SO_DONTROUTE);
}

}  // namespace

// Order matters throughout: options are checked first, the host's address then decides the family,
// and sockets are opened and bound before privileges are dropped. The run ends through
// msg_flush_stdout_exit, not by a return.
int traceroute_applet(int argc, char **argv)
{
    TracerouteState *t = &g_trace;
    *t = TracerouteState{};
    char *tos_text = nullptr, *iface = nullptr, *max_text = nullptr, *port_text = nullptr,
         *probes_text = nullptr, *source_text = nullptr, *wait_text = nullptr,
         *pause_text = nullptr, *first_text = nullptr;
    // The pointers must stand in the order of the letters with a colon in OPTIONS: t, i, m, p, q,
    // s, w, z, f. Swapping two would silently hand one option's text to another.
    OptionMask options =
        opt_parse_argv(argv, OPTIONS, &tos_text, &iface, &max_text, &port_text, &probes_text,
                       &source_text, &wait_text, &pause_text, &first_text);
    if (strcmp(g_rt.applet_name, "traceroute6") == 0)
        options |= OPT_IPV6;
    t->options = options;
    t->max_ttl = 30;
    t->first_ttl = 1;
    t->probes = 3;
    t->base_port = 33434;
    t->wait_seconds = 5;
    if (options & OPT_MAX_TTL)
        t->max_ttl = num_parse_u32_range_or_die(max_text, 1, 255);
    // max_ttl has to be final by now, as it bounds the first hop: with -m 10, a first hop of 11 is
    // refused.
    if (options & OPT_FIRST_TTL)
        t->first_ttl = num_parse_u32_range_or_die(first_text, 1, t->max_ttl);
    if (options & OPT_PROBES)
        t->probes = num_parse_u32_range_or_die(probes_text, 1, 2147483647);
    if (options & OPT_PORT)
        t->base_port = num_parse_u32_range_or_die(port_text, 0, 65535);
    unsigned tos = 0;
    if (options & OPT_TOS)
        tos = num_parse_u32_range_or_die(tos_text, 0, 255);
    if (options & OPT_WAIT)
        t->wait_seconds = num_parse_u32_range_or_die(wait_text, 1, 86400);
    if (options & OPT_PAUSE)
        t->pause_ms = num_parse_u32_range_or_die(pause_text, 0, 3600000);
    if ((options & OPT_SOURCE) && getuid() != 0)
        msg_die("you must be root");

    sa_family_t family = AF_UNSPEC;
    if (options & OPT_IPV4)
        family = AF_INET;
    if (options & OPT_IPV6)
        family = AF_INET6;
    const char *host = argv[optind];
    t->destination = sock_resolve_family_or_die(host, 0, family);
    t->ipv6 = t->destination->u.sa.sa_family == AF_INET6;
    const unsigned minimum = t->ipv6 ? DEFAULT_LENGTH_V6 : DEFAULT_LENGTH_V4;
    t->packet_length = minimum;
    if (optind + 1 < argc)
        t->packet_length = num_parse_u32_range_or_die(argv[optind + 1], minimum, MAX_LENGTH);
    if (optind + 2 < argc)
        applet_print_usage_exit();
    t->payload_length = t->packet_length - (t->ipv6 ? 48 : 28);
    t->packet = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(t->packet_length));
    t->identifier = htons(uint16_t(getpid()));

    open_sockets();
    if (options & OPT_TOS) {
        if (setsockopt(SEND_FD, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
            msg_die_errno("setsockopt(%s,%d)", "TOS", int(tos));
    }
    if (options & OPT_IFACE)
        sock_bind_to_device(SEND_FD, iface);
    if (options & OPT_SOURCE) {
        t->source = sock_resolve_family_or_die(source_text, 0, t->destination->u.sa.sa_family);
        if (!t->ipv6 && setsockopt(SEND_FD, IPPROTO_IP, IP_MULTICAST_IF, &t->source->u.sin.sin_addr,
                                   sizeof t->source->u.sin.sin_addr) != 0)
            msg_die_errno("can't set multicast source interface");
        if (bind(SEND_FD, &t->source->u.sa, t->source->length) != 0)
            msg_die_errno("bind");
    } else {
        // Connecting a UDP socket sends nothing but makes the kernel choose a route and with it a
        // local address. The raw socket is then bound to that address, with port 0, so answers to
        // the machine's other addresses are not delivered to it.
        sock_addr_set_port(&t->destination->u.sa, htons(uint16_t(t->base_port)));
        sock_connect_or_die(SEND_FD, &t->destination->u.sa, t->destination->length);
        SockAddrRecord *local = sock_local_addr_alloc(SEND_FD);
        if (!local)
            msg_die_errno("getsockname");
        sock_addr_set_port(&local->u.sa, 0);
        if (bind(RECEIVE_FD, &local->u.sa, local->length) != 0)
            msg_die_errno("bind");
        free(local);
    }
    // The group goes first, because once the user has changed the process may no longer be allowed
    // to change its group. The open sockets stay usable.
    if (setegid(getgid()) != 0 || seteuid(getuid()) != 0)
        msg_die_errno("can't drop privileges");

    char destination_text[INET6_ADDRSTRLEN];
    address_text(&t->destination->u.sa, destination_text, sizeof destination_text);
    printf("traceroute to %s (%s)", host, destination_text);
    if (t->source) {
        char text[INET6_ADDRSTRLEN];
        address_text(&t->source->u.sa, text, sizeof text);
        printf(" from %s", text);
    }
    printf(", %u hops max, %u byte packets\n", t->max_ttl, t->packet_length);

    for (unsigned ttl = t->first_ttl; ttl <= t->max_ttl; ttl++) {
        bool got_there = false;
        unsigned unreachable = 0;
        // Cleared for every hop, so that a hop whose first probe was lost still prints the address
        // with its first answer.
        struct sockaddr_in6 last_from {};
        printf("%2u", ttl);
        for (unsigned probe = 0; probe < t->probes; probe++) {
            fflush(stdout);
            if (probe && t->pause_ms)
                time_sleep_millis(t->pause_ms);
            send_probe(ttl);
            const uint64_t sent_us = time_now_mono_usec();
            const uint64_t until = sent_us + uint64_t(t->wait_seconds) * 1000000;
            int answer = 0;
            int answer_ttl = 0;
            struct sockaddr_in6 from {}, to {};
            size_t length = 0;
            uint64_t arrived_us = 0;
            for (;;) {
                // Once the wait is over, what is already queued is still
                // read: the answer may have come while we were not running.
                uint64_t now = time_now_mono_usec();
                struct pollfd ready = {RECEIVE_FD, POLLIN, 0};
                // Rounds up, so zero means the deadline has passed and not that less than a
                // millisecond is left: 1500 microseconds give 2 ms, 1 gives 1 ms. Rounding down
                // would drop the last fraction of the wait.
                int left_ms = now >= until ? 0 : int((until - now + 999) / 1000);
                if (fd_poll_retry(&ready, 1, left_ms) <= 0) {
                    if (left_ms == 0)
                        break;
                    continue;
                }
                // Both are cleared in full before each read because the whole structure is
                // compared with last_from below, and an IPv4 address fills just part of it.
                memset(&from, 0, sizeof from);
                memset(&to, 0, sizeof to);
                ssize_t got = sock_recv_with_dest_addr(
                    RECEIVE_FD, t->receive_buffer, RECEIVE_SIZE, 0,
                    reinterpret_cast<struct sockaddr *>(&from),
                    reinterpret_cast<struct sockaddr *>(&to), sizeof from);
                // Taken before the checks run, so the time spent printing a dump does not count in
                // the round trip.
                arrived_us = time_now_mono_usec();
                if (got < 0) {
                    if (errno != EINTR)
                        msg_print_error_errno("recv");
                    continue;
                }
                length = size_t(got);
                answer = t->ipv6 ? check_ipv6(length, reinterpret_cast<struct sockaddr *>(&from),
                                              reinterpret_cast<struct sockaddr *>(&to))
                                 : check_ipv4(length, reinterpret_cast<struct sockaddr *>(&from),
                                              reinterpret_cast<struct sockaddr *>(&to),
                                              &answer_ttl);
                if (answer)
                    break;
            }
            if (!answer) {
                printf("  *");
                continue;
            }
            const auto *from_sa = reinterpret_cast<const struct sockaddr *>(&from);
            if (probe == 0 || memcmp(&from, &last_from, sizeof from) != 0) {
                size_t icmp_length =
                    t->ipv6 ? length : length - size_t(t->receive_buffer[0] & 0x0f) * 4;
                print_hop(from_sa, reinterpret_cast<const struct sockaddr *>(&to), icmp_length);
                last_from = from;
            }
            uint64_t rtt = arrived_us - sent_us;
            printf("  %u.%03u ms", unsigned(rtt / 1000), unsigned(rtt % 1000));
            if (answer == -1)
                continue;
            // Undoes the + 1 of the check functions, which keeps code 0 apart from "not ours":
            // answer 4 is code 3, port unreachable in IPv4.
            const int code = answer - 1;
            if (t->ipv6) {
                switch (code) {
                case ICMP6_DST_UNREACH_NOROUTE: printf(" !N"); unreachable++; break;
                case ICMP6_DST_UNREACH_ADMIN: printf(" !S"); unreachable++; break;
                case ICMP6_DST_UNREACH_ADDR: printf(" !H"); unreachable++; break;
                // No one listens on the probe's port, so this refusal comes from the destination
                // itself and ends the trace.
                case ICMP6_DST_UNREACH_NOPORT: got_there = true; break;
                default: printf(" !<%d>", code * 256); unreachable++; break;
                }
                continue;
            }
            switch (code) {
            case ICMP_NET_UNREACH: printf(" !N"); unreachable++; break;
            case ICMP_HOST_UNREACH: printf(" !H"); unreachable++; break;
            case ICMP_PROT_UNREACH: printf(" !P"); got_there = true; break;
            case ICMP_PORT_UNREACH:
                if (answer_ttl <= 1)
                    printf(" !");
                got_there = true;
                break;
            case ICMP_FRAG_NEEDED: printf(" !F-%u", t->mtu); unreachable++; break;
            case ICMP_SR_FAILED: printf(" !S"); unreachable++; break;
            case ICMP_NET_UNKNOWN:
            case ICMP_HOST_UNKNOWN: printf(" !U"); unreachable++; break;
            case ICMP_HOST_ISOLATED: printf(" !I"); unreachable++; break;
            case ICMP_NET_ANO:
            case ICMP_PKT_FILTERED: printf(" !A"); unreachable++; break;
            case ICMP_HOST_ANO:
            case ICMP_PREC_CUTOFF: printf(" !C"); unreachable++; break;
            case ICMP_NET_UNR_TOS:
            case ICMP_HOST_UNR_TOS: printf(" !T"); unreachable++; break;
            case ICMP_PREC_VIOLATION: printf(" !V"); unreachable++; break;
            default: printf(" !<%d>", code); unreachable++; break;
            }
        }
        putchar('\n');
        // Without reaching the target, the trace stops when at most one probe of this hop was
        // spared an unreachable answer: 2 of 3 are enough. The test for more than zero matters
        // with one probe, where probes - 1 is 0.
        if (got_there || (unreachable > 0 && unreachable >= t->probes - 1))
            break;
    }
    msg_flush_stdout_exit(0);
}
