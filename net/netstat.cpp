// netstat: the TCP, UDP, raw and Unix-domain sockets of the kernel's
// /proc/net tables, or the routing table.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "routetable.h"
#include "sockaddr.h"
#include "unicode.h"
#include "wrappers.h"

namespace {

// Turns the option letters into one selection word, g_show, which the printing code reads to
// decide what to list and how. With r the routing table is printed and the program ends there;
// otherwise the chosen /proc/net tables are read line by line, the heading line is skipped, and
// the remaining lines are scanned, filtered as connected or listening, and printed as rows.
// Because the helpers take no options of their own, g_show must be complete before the first of
// them runs.
constexpr char OPTIONS[] = "laentuwxr";
// Masks are derived from the letters in OPTIONS, so a letter changed there must be changed here
// too.
enum : OptionMask {
    OPT_LISTENING = opt_bit(OPTIONS, 'l'),
    OPT_ALL = opt_bit(OPTIONS, 'a'),
    OPT_EXTENDED = opt_bit(OPTIONS, 'e'),
    OPT_NUMERIC = opt_bit(OPTIONS, 'n'),
    OPT_TCP = opt_bit(OPTIONS, 't'),
    OPT_UDP = opt_bit(OPTIONS, 'u'),
    OPT_RAW = opt_bit(OPTIONS, 'w'),
    OPT_UNIX = opt_bit(OPTIONS, 'x'),
    OPT_ROUTE = opt_bit(OPTIONS, 'r'),
};

// The selection word.
enum : unsigned {
    // Two independent filters: a row is printed when the bit for its kind is set, so setting both
    // lets connected and listening sockets through.
    SHOW_CONNECTED = 1 << 0,
    SHOW_LISTENING = 1 << 1,
    SHOW_NUMERIC = 1 << 2,
    SHOW_TCP = 1 << 4,
    SHOW_UDP = 1 << 5,
    SHOW_RAW = 1 << 6,
    SHOW_UNIX = 1 << 7,
    // Group masks: SHOW_INET decides whether the internet heading is printed, and SHOW_TYPES is
    // what gets cleared before explicit type letters are added.
    SHOW_INET = SHOW_TCP | SHOW_UDP | SHOW_RAW,
    SHOW_TYPES = SHOW_INET | SHOW_UNIX,
};

// Bits of the flags column of /proc/net/unix, which is read as hex.
constexpr unsigned UNIX_ACCEPTING = 0x10000;
constexpr unsigned UNIX_WAIT_DATA = 0x20000;
constexpr unsigned UNIX_NOSPACE = 0x40000;
// A value of the state column, compared for equality, unlike the bit masks above.
constexpr unsigned UNIX_UNCONNECTED = 1;

unsigned g_show;

// One scanned row of an internet table. The ports are kept here in host order and the port fields
// inside the two addresses stay zero, so address_text has to be given the port separately.
struct InetLine {
    struct sockaddr_in6 local;   // sockaddr_in for IPv4 (sin6 leaves room)
    struct sockaddr_in6 remote;
    unsigned local_port, remote_port;
    unsigned state;
    unsigned long send_queue, receive_queue;
    int user;
    unsigned long inode;
};

// netstat_applet leaves at least one of the two bits set, so the default case means connected
// sockets only.
const char *selection_text()
{
    switch (g_show & (SHOW_CONNECTED | SHOW_LISTENING)) {
    case SHOW_CONNECTED | SHOW_LISTENING: return "(servers and established)";
    case SHOW_LISTENING: return "(only servers)";
    default: return "(w/o servers)";
    }
}

// The kernel writes each 32-bit word of an address as a hex number of its
// in-memory value.
bool parse_address(const char *hex, struct sockaddr_in6 *address)
{
    memset(address, 0, sizeof *address);
    size_t digits = strlen(hex);
    // The digit count picks the family, which lets one reader serve both the IPv4 and IPv6 tables.
    // On a little-endian machine the text 0100007F is stored as the bytes 7F 00 00 01, the
    // loopback address in network order, so no byte swap is needed. The result tells whether the
    // address is nonzero.
    if (digits < 9) {
        auto *in = reinterpret_cast<struct sockaddr_in *>(address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = uint32_t(strtoul(hex, nullptr, 16));
        return in->sin_addr.s_addr != 0;
    }
    address->sin6_family = AF_INET6;
    bool nonzero = false;
    for (int i = 0; i < 4; i++) {
        // Nine zeroed bytes keep a slice of up to eight digits terminated for strtoul.
        char word[9] = {};
        // The guard stops the unsigned subtraction from wrapping on short text: with 20 digits, i
        // = 2 copies 4 of them, and i = 3 copies none and reads as 0.
        if (digits >= size_t(i) * 8)
            memcpy(word, hex + i * 8, digits - size_t(i) * 8 < 8 ? digits - size_t(i) * 8 : 8);
        uint32_t value = uint32_t(strtoul(word, nullptr, 16));
        memcpy(&address->sin6_addr.s6_addr[i * 4], &value, 4);
        nonzero = nonzero || value;
    }
    return nonzero;
}

// Returns a heap string that the caller frees. Unless numeric output is chosen a host name is
// tried first, then the numeric form, then "?".
char *address_text(const struct sockaddr_in6 *address, unsigned port, const char *protocol)
{
    const auto *sa = reinterpret_cast<const struct sockaddr *>(address);
    char *host = nullptr;
    if (!(g_show & SHOW_NUMERIC))
        host = sock_addr_to_host_name_required(sa);
    if (!host)
        host = sock_addr_to_numeric_host(sa);
    char port_text[16];
    const char *port_shown = port_text;
    if (port == 0) {
        port_shown = "*";
    } else {
        snprintf(port_text, sizeof port_text, "%u", port);
        if (!(g_show & SHOW_NUMERIC)) {
            // getservbyport takes the port in network order. Its result lives in static storage,
            // so the name is copied into the returned text before another lookup can overwrite it.
            struct servent *service = getservbyport(int(htons(uint16_t(port))), protocol);
            if (service)
                port_shown = service->s_name;
        }
    }
    char *text = str_format_alloc_or_die("%s:%s", host ? host : "?", port_shown);
    free(host);
    return text;
}

const char *tcp_state(unsigned state)
{
    static const char *const names[] = {"ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1",
                                        "FIN_WAIT2", "TIME_WAIT", "CLOSE", "CLOSE_WAIT",
                                        "LAST_ACK", "LISTEN", "CLOSING"};
    // States count from 1, so 10 picks names[9], "LISTEN"; 0 or anything above 11 leaves the
    // column blank.
    return state >= 1 && state <= 11 ? names[state - 1] : "";
}

void show_inet_file(const char *path, const char *protocol)
{
    // A table that cannot be opened is passed over, and the caller goes on to the next one.
    FILE *stream = stream_open_input_with_warning(path);
    if (!stream)
        return;
    char *line = nullptr;
    size_t size = 0;
    int number = 0;
    while (getline(&line, &size, stream) >= 0) {
        if (++number == 1)
            continue;
        InetLine entry {};
        // Room for the 32 digits of an IPv6 address and a terminator, matching the %32 width in
        // the scan.
        char local_hex[33], remote_hex[33];
        int fields = sscanf(line,
                            "%*d: %32[0-9A-Fa-f]:%X %32[0-9A-Fa-f]:%X %X %lX:%lX %*X:%*X %*X "
                            "%d %*d %lu ",
                            local_hex, &entry.local_port, remote_hex, &entry.remote_port,
                            &entry.state, &entry.send_queue, &entry.receive_queue, &entry.user,
                            &entry.inode);
        // Nine values are stored; the starred conversions are not counted. A line with fewer is
        // reported and skipped, and reading goes on.
        if (fields < 9) {
            msg_print_error("%s: bogus data on line %d", path, number);
            continue;
        }
        parse_address(local_hex, &entry.local);
        bool remote_set = parse_address(remote_hex, &entry.remote);
        // TCP counts as connected when the remote port is set, UDP and raw when the remote address
        // is nonzero. An unconnected UDP socket therefore falls under the listening filter and is
        // hidden by default.
        bool connected = protocol[0] == 't' ? entry.remote_port != 0 : remote_set;
        if (!(g_show & (connected ? SHOW_CONNECTED : SHOW_LISTENING)))
            continue;
        char state_text[16];
        const char *state = state_text;
        if (protocol[0] == 't') {
            state = tcp_state(entry.state);
        } else if (protocol[0] == 'u') {
            state = entry.state == 1 ? "ESTABLISHED" : entry.state == 7 ? "" : "UNKNOWN";
        } else {
            // Raw sockets show the state as a plain decimal number, so a hex 0A in the table
            // prints as 10.
            snprintf(state_text, sizeof state_text, "%u", entry.state);
        }
        char *local = address_text(&entry.local, entry.local_port, protocol);
        char *remote = address_text(&entry.remote, entry.remote_port, protocol);
        printf("%s   %6lu %6lu %-23s %-23s %-12s\n", protocol, entry.receive_queue,
               entry.send_queue, local, remote, state);
        free(local);
        free(remote);
    }
    // getline reuses and grows this one buffer, so it is freed once, after the loop.
    free(line);
    fclose(stream);
}

void show_unix_sockets()
{
    const char *path = "/proc/net/unix";
    FILE *stream = stream_open_input_with_warning(path);
    if (!stream)
        return;
    char *line = nullptr;
    size_t size = 0;
    int number = 0;
    while (getline(&line, &size, stream) >= 0) {
        if (++number == 1)
            continue;
        unsigned long references, protocol, flags, inode;
        unsigned type, state;
        // %n stores where the path begins but is not counted among the six fields. The blank
        // before it also skips the newline, so a socket without a path prints none.
        int path_offset = 0;
        int fields = sscanf(line, "%*p: %lX %lX %lX %X %X %lu %n", &references, &protocol, &flags,
                            &type, &state, &inode, &path_offset);
        if (fields < 6) {
            msg_print_error("%s: bogus data on line %d", path, number);
            continue;
        }
        // With both bits set no row can be filtered out, so the test is needed only when one is
        // chosen.
        if ((g_show & (SHOW_CONNECTED | SHOW_LISTENING)) !=
            (SHOW_CONNECTED | SHOW_LISTENING)) {
            // Anything that is not an accepting, unconnected socket counts as connected here, so
            // an idle datagram socket in state 1 appears in the default listing.
            bool listening = state == UNIX_UNCONNECTED && (flags & UNIX_ACCEPTING);
            if (!(g_show & (listening ? SHOW_LISTENING : SHOW_CONNECTED)))
                continue;
        }
        static const char *const types[] = {"STREAM", "DGRAM", "RAW", "RDM", "SEQPACKET"};
        const char *type_text = type >= 1 && type <= 5 ? types[type - 1] : "UNKNOWN";
        const char *state_text;
        switch (state) {
        case 0: state_text = "FREE"; break;
        case 1: state_text = (flags & UNIX_ACCEPTING) ? "LISTENING" : ""; break;
        case 2: state_text = "CONNECTING"; break;
        case 3: state_text = "CONNECTED"; break;
        case 4: state_text = "DISCONNECTING"; break;
        default: state_text = "UNKNOWN"; break;
        }
        // The longest text, "[ ACC W N ]", takes 11 characters and a terminator, so 16 bytes hold
        // it; a further flag must fit as well.
        char flags_text[16] = "[ ";
        if (flags & UNIX_ACCEPTING)
            strcat(flags_text, "ACC ");
        if (flags & UNIX_WAIT_DATA)
            strcat(flags_text, "W ");
        if (flags & UNIX_NOSPACE)
            strcat(flags_text, "N ");
        strcat(flags_text, "]");
        printf("%-5s %-6lu %-11s %-10s %-13s %6lu ", protocol ? "??" : "unix", references,
               flags_text, type_text, state_text, inode);
        // The cast keeps bytes of 0x80 and above from being sign-extended, which would set the
        // higher bits that 0x100 is joined to.
        for (const char *p = line + path_offset; *p && *p != '\n'; p++)
            stdio_put_char_visibly(0x100 | static_cast<unsigned char>(*p), stdout);
        putchar('\n');
    }
    free(line);
    fclose(stream);
}

}  // namespace

int netstat_applet(int, char **argv)
{
    OptionMask options = opt_parse_argv(argv, OPTIONS);
    g_show = SHOW_CONNECTED | SHOW_TYPES;
    // The order matters: l swaps connected for listening, then a sets both, so a wins when the two
    // are given together.
    if (options & OPT_LISTENING) {
        g_show &= ~unsigned(SHOW_CONNECTED);
        g_show |= SHOW_LISTENING;
    }
    if (options & OPT_ALL)
        g_show |= SHOW_CONNECTED | SHOW_LISTENING;
    if (options & OPT_NUMERIC)
        g_show |= SHOW_NUMERIC;
    // Type letters replace the default of all types: t and u together leave only TCP and UDP, and
    // the Unix table is not printed.
    if (options & (OPT_TCP | OPT_UDP | OPT_RAW | OPT_UNIX)) {
        g_show &= ~unsigned(SHOW_TYPES);
        if (options & OPT_TCP)
            g_show |= SHOW_TCP;
        if (options & OPT_UDP)
            g_show |= SHOW_UDP;
        if (options & OPT_RAW)
            g_show |= SHOW_RAW;
        if (options & OPT_UNIX)
            g_show |= SHOW_UNIX;
    }
    // The routing table replaces the socket lists; only n and e affect it.
    if (options & OPT_ROUTE) {
        route_show_ipv4(options & OPT_NUMERIC, options & OPT_EXTENDED);
        msg_flush_stdout_exit(0);
    }
    if (g_show & SHOW_INET) {
        printf("Active Internet connections %s\nProto Recv-Q Send-Q %-23s %-23s State       %s\n",
               selection_text(), "Local Address", "Foreign Address", "");
        if (g_show & SHOW_TCP) {
            show_inet_file("/proc/net/tcp", "tcp");
            // IPv6 rows carry the same "tcp" label, which also selects the TCP rules in
            // show_inet_file and the services lookup.
            show_inet_file("/proc/net/tcp6", "tcp");
        }
        if (g_show & SHOW_UDP) {
            show_inet_file("/proc/net/udp", "udp");
            show_inet_file("/proc/net/udp6", "udp");
        }
        if (g_show & SHOW_RAW) {
            show_inet_file("/proc/net/raw", "raw");
            show_inet_file("/proc/net/raw6", "raw");
        }
    }
    if (g_show & SHOW_UNIX) {
        printf("Active UNIX domain sockets %s\nProto RefCnt Flags       Type       State         "
               "I-Node %sPath\n",
               selection_text(), "");
        show_unix_sockets();
    }
    msg_flush_stdout_exit(0);
}
