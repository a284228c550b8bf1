// zdhcpc6: the DHCPv6 client.  An address (IA_NA), a delegated prefix
// (IA_PD) or configuration only (information request) for one interface,
// reported to an event script; the loop, signals and timers are zdhcpc's.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <signal.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "net/dhcp/dhcp.h"
#include "net/dhcp/dhcpc.h"
#include "net/dhcp/dhcp6.h"

#include "applet.h"
#include "dates.h"
#include "messages.h"
#include "misc.h"
#include "options.h"
#include "procscan.h"
#include "runtime.h"
#include "sockaddr.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Speaks the client side of DHCPv6 behind g_ops6, the table through which the shared loop calls
// in. send_solicit keeps the IA options it sent in g6; handle_message takes an ADVERTISE, stores
// the server's identifier and moves the state to REQUESTING, and send_select quotes both back. An
// accepted REPLY replaces the kept options with the granted ones, and renewals and releases are
// built from them. State lives in g_dhcpc and g6, which the applet resets, fills from the command
// line and completes from the interface before the loop starts.
constexpr char OPTIONS[] = "^i:np:qRr:s:T:+t:+SA:+O:*ox:*fldbv" "\0" "";
// Each long name is an alias for a letter in OPTIONS. The letters x and v have no long form.
constexpr char LONG_OPTIONS[] =
    OPT_LONG_REQ_ARG("interface", "i") OPT_LONG_NO_ARG("now", "n")
    OPT_LONG_REQ_ARG("pidfile", "p") OPT_LONG_NO_ARG("quit", "q")
    OPT_LONG_NO_ARG("release", "R") OPT_LONG_REQ_ARG("request", "r")
    OPT_LONG_REQ_ARG("script", "s") OPT_LONG_REQ_ARG("timeout", "T")
    OPT_LONG_REQ_ARG("retries", "t") OPT_LONG_NO_ARG("syslog", "S")
    OPT_LONG_REQ_ARG("tryagain", "A") OPT_LONG_REQ_ARG("request-option", "O")
    OPT_LONG_NO_ARG("no-default-options", "o") OPT_LONG_NO_ARG("foreground", "f")
    OPT_LONG_NO_ARG("stateless", "l") OPT_LONG_NO_ARG("requestprefix", "d")
    OPT_LONG_NO_ARG("background", "b");
// The masks are computed from the place of each letter in OPTIONS, so a letter inserted in the
// middle of that string moves them along with it. Options that take an argument need no mask here,
// since their values arrive through pointers.
enum : OptionMask {
    OPT_n = opt_bit(OPTIONS, 'n'), OPT_q = opt_bit(OPTIONS, 'q'), OPT_R = opt_bit(OPTIONS, 'R'),
    OPT_S = opt_bit(OPTIONS, 'S'), OPT_o = opt_bit(OPTIONS, 'o'), OPT_f = opt_bit(OPTIONS, 'f'),
    OPT_l = opt_bit(OPTIONS, 'l'), OPT_d = opt_bit(OPTIONS, 'd'), OPT_b = opt_bit(OPTIONS, 'b'),
};

// DHCPv6 message type numbers. REBIND has no entry, because send_renew uses RENEW for both the
// unicast and the multicast case.
enum : uint8_t {
    D6_SOLICIT = 1, D6_ADVERTISE = 2, D6_REQUEST = 3, D6_RENEW = 5, D6_REPLY = 7,
    D6_RELEASE = 8, D6_INFORMATION_REQUEST = 11,
};
// Whole message with its header: one type byte and three transaction id bytes leave 604 bytes for
// options. The send buffer, the raw frame and the receive buffer all take their size from it.
constexpr size_t D6_MESSAGE_SIZE = 608;

struct Dhcp6Message {
    uint8_t type;
    uint8_t xid[3];
    uint8_t options[D6_MESSAGE_SIZE - 4];
};
static_assert(sizeof(Dhcp6Message) == D6_MESSAGE_SIZE);

struct Client6 {
    unsigned timeout_seconds, retries, tryagain;
    bool now, background, foreground, daemonized, want_address, want_prefix, stateless;
    OptionMask mask;
    struct in6_addr link_local;
    struct in6_addr server_address;  // from the last raw reception
    struct in6_addr requested;       // -r
    // Cleared by handle_message after a refusal, so that the next SOLICIT no longer asks for one
    // particular address.
    bool have_requested;
    // Copied whole from the last accepted ADVERTISE or REPLY, so that it can be sent back byte for
    // byte.
    std::string server_id;           // option 2 with header
    // An accepted REPLY overwrites these with the server's version. An empty string means that
    // kind was not asked for; append_kept then leaves it out.
    std::string ia_na, ia_pd;        // as sent in SOLICIT
};

// Made at first use and never destroyed: no code runs for it when any applet starts or exits.
constinit FirstUse<Client6> g6{};
// The Ethernet form of ff02::1:2: 33:33 followed by the last four bytes of the IPv6 address, 00 01
// 00 02. A packet socket does no neighbour lookup, so send_multicast has to supply it.
constexpr uint8_t MULTICAST_MAC[6] = {0x33, 0x33, 0x00, 0x01, 0x00, 0x02};

// ---- Options in messages -------------------------------------------------------

std::string option6(unsigned code, const void *data, size_t length)
{
    // Code and length go out high byte first, and the length leaves out these four bytes: code 8
    // with the data 00 96 becomes 00 08 00 02 00 96.
    std::string out;
    out += char(code >> 8);
    out += char(code);
    out += char(length >> 8);
    out += char(length);
    out.append(static_cast<const char *>(data), length);
    return out;
}

// ---- Sending -------------------------------------------------------------------

struct Built {
    uint8_t bytes[D6_MESSAGE_SIZE];
    // Bytes in use. append refuses whatever would take it past the end of the buffer.
    size_t length;
};

// Starts a message over: the type, the low 24 bits of the transaction id and the elapsed time
// option, which leaves the length at 10. It wipes the buffer, so it has to come before every
// append.
void build(Built *m, uint8_t type)
{
    memset(m->bytes, 0, sizeof(m->bytes));
    m->bytes[0] = type;
    m->bytes[1] = uint8_t(g_dhcpc.xid >> 16);
    m->bytes[2] = uint8_t(g_dhcpc.xid >> 8);
    m->bytes[3] = uint8_t(g_dhcpc.xid);
    m->length = 4;
    // The option counts hundredths of a second in 16 bits. 1500 ms gives 150, sent as 00 96; from
    // 655350 ms on the value stays at 0xffff instead of wrapping round to a small one.
    uint32_t hundredths = dhcpc_exchange_elapsed_ms() / 10;
    if (hundredths > 0xffff)
        hundredths = 0xffff;
    const uint8_t elapsed[2] = {uint8_t(hundredths >> 8), uint8_t(hundredths)};
    const std::string o = option6(D6_OPT_ELAPSED_TIME, elapsed, 2);
    memcpy(m->bytes + m->length, o.data(), o.size());
    m->length += o.size();
}

// An option that does not fit is reported and left out whole, because a cut one would carry a
// length that runs past the message. The message still goes out without it, so options appended
// earlier have first claim on the room.
void append(Built *m, const std::string &bytes)
{
    if (m->length + bytes.size() > sizeof(m->bytes)) {
        const auto *code = reinterpret_cast<const uint8_t *>(bytes.data());
        msg_print_error("option 0x%02x did not fit into the packet",
                        bytes.size() >= 2 ? dhcp6_be16(code) : 0);
        return;
    }
    memcpy(m->bytes + m->length, bytes.data(), bytes.size());
    m->length += bytes.size();
}

// Adds what every message but RELEASE carries: the list of wanted options, the name option and the
// options kept in g_dhcpc.options, the client identifier among them.
void append_common(Built *m)
{
    std::string oro;
    // request_set is a bitmap with eight codes to a byte: code 23 is bit 7 of byte 2. Each wanted
    // code is sent as two bytes, the high one zero because the codes stop at 255.
    for (unsigned code = 1; code < 256; code++) {
        if (g_dhcpc.request_set[code / 8] & (1u << (code % 8))) {
            oro += char(0);
            oro += char(code);
        }
    }
    if (!oro.empty())
        append(m, option6(D6_OPT_ORO, oro.data(), oro.size()));
    append(m, option6(D6_OPT_FQDN, "\0\0", 2));
    // A node holds a complete option in wire form, so the size to copy is the length found at
    // offset 2 plus the 4 bytes of code and length.
    for (DhcpOptionNode *node = g_dhcpc.options; node; node = node->next)
        append(m, std::string(reinterpret_cast<char *>(node->data),
                              4 + dhcp6_be16(node->data + 2)));
}

// Writes the IPv6 and UDP headers by hand and opens a packet socket for this one frame, so it
// works in any listen mode. Returns the bytes sent, or -1 once the error has been reported.
int send_multicast(Built *m)
{
    struct {
        struct ip6_hdr ip;
        struct udphdr udp;
        uint8_t data[D6_MESSAGE_SIZE];
    } frame;
    memset(&frame, 0, sizeof(frame));
    const size_t udp_length = sizeof(frame.udp) + m->length;
    // The pseudo-header: addresses, length, next header.
    struct {
        struct in6_addr source, dest;
        uint32_t length;
        uint8_t zero[3];
        uint8_t next;
        struct udphdr udp;
        uint8_t data[D6_MESSAGE_SIZE];
    } pseudo;
    // The zeros count in the sum: the checksum field inside udp must be zero while it is being
    // computed, and so must the three bytes before the next-header value.
    memset(&pseudo, 0, sizeof(pseudo));
    pseudo.source = g6->link_local;
    inet_pton(AF_INET6, "ff02::1:2", &pseudo.dest);
    pseudo.length = htonl(uint32_t(udp_length));
    pseudo.next = IPPROTO_UDP;
    pseudo.udp.source = htons(DHCP6_CLIENT_PORT);
    pseudo.udp.dest = htons(DHCP6_SERVER_PORT);
    pseudo.udp.len = htons(uint16_t(udp_length));
    memcpy(pseudo.data, m->bytes, m->length);
    // Covers the 40 pseudo-header bytes in front of udp, the UDP header and the message, but not
    // the unused rest of data.
    uint16_t check = net_inet_checksum(&pseudo, offsetof(decltype(pseudo), udp) + udp_length);
    frame.udp = pseudo.udp;
    // A sum that comes out as 0 is sent as 0xffff, because 0 in a UDP header means "no checksum",
    // which ordinary IPv6 receivers do not accept.
    frame.udp.check = check ? check : 0xffff;
    memcpy(frame.data, m->bytes, m->length);
    // Version 6 in the top four bits; traffic class and flow label stay zero.
    frame.ip.ip6_flow = htonl(6u << 28);
    frame.ip.ip6_plen = htons(uint16_t(udp_length));
    frame.ip.ip6_nxt = IPPROTO_UDP;
    frame.ip.ip6_hlim = 1;
    frame.ip.ip6_src = pseudo.source;
    frame.ip.ip6_dst = pseudo.dest;

    // With SOCK_DGRAM the kernel makes the Ethernet header from the address given to sendto, which
    // is why the frame starts at the IPv6 header.
    const int fd = socket(PF_PACKET, SOCK_DGRAM, htons(ETH_P_IPV6));
    if (fd < 0) {
        msg_print_error_errno("socket(%s)", "PACKET");
        return -1;
    }
    struct sockaddr_ll dest = {};
    dest.sll_family = AF_PACKET;
    dest.sll_protocol = htons(ETH_P_IPV6);
    dest.sll_ifindex = g_dhcpc.ifindex;
    dest.sll_halen = 6;
    memcpy(dest.sll_addr, MULTICAST_MAC, 6);
    int result = -1;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&dest), sizeof(dest)) < 0)
        msg_print_error_errno("bind(%s)", "PACKET");
    else if ((result = int(sendto(fd, &frame, sizeof(frame.ip) + udp_length, 0,
                                  reinterpret_cast<struct sockaddr *>(&dest), sizeof(dest)))) < 0)
        msg_print_error_errno("sendto(%s)", "PACKET");
    close(fd);
    return result;
}

// While the client listens the unicast goes out through the listening
// socket: a socket of its own, bound to the same port and connected to the
// server, would be the better match for the answer, which came to it (and
// was lost with it) when the server answered before that socket was closed.
int send_unicast(Built *m)
{
    if (g_dhcpc.listen_mode == LISTEN_KERNEL && g_dhcpc.sockfd >= 0) {
        struct sockaddr_in6 dest = {};
        dest.sin6_family = AF_INET6;
        dest.sin6_port = htons(DHCP6_SERVER_PORT);
        dest.sin6_addr = g6->server_address;
        dest.sin6_scope_id = unsigned(g_dhcpc.ifindex);
        // kernel_socket binds to no address, so the source address and the interface are chosen
        // here for this one datagram.
        struct in6_pktinfo info = {};
        info.ipi6_addr = g6->link_local;
        info.ipi6_ifindex = unsigned(g_dhcpc.ifindex);
        return dhcp_send_with_pktinfo(g_dhcpc.sockfd, &dest, sizeof(dest), m->bytes, m->length,
                                      IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
    }
    const int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        msg_print_error_errno("socket(%s)", "UDP");
        return -1;
    }
    sock_enable_reuseaddr(fd);
    struct sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(DHCP6_CLIENT_PORT);
    address.sin6_addr = g6->link_local;
    address.sin6_scope_id = unsigned(g_dhcpc.ifindex);
    int result = -1;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) < 0) {
        msg_print_error_errno("bind(%s)", "UDP");
    } else {
        // The structure is used again for the peer: family and scope id stay, and only port and
        // address change. The scope id matters because a link-local address means nothing without
        // its interface.
        address.sin6_port = htons(DHCP6_SERVER_PORT);
        address.sin6_addr = g6->server_address;
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) < 0)
            msg_print_error_errno("connect");
        else if ((result = int(write(fd, m->bytes, m->length))) < 0)
            msg_print_error_errno("write");
    }
    close(fd);
    return result;
}

// Each SOLICIT draws new IAIDs and stores its IA options in g6. send_select repeats them and
// ia_lease matches a REPLY against them, so the last SOLICIT sent is the one that counts.
int send_solicit()
{
    Built m;
    if (g6->stateless) {
        build(&m, D6_INFORMATION_REQUEST);
        append_common(&m);
        msg_print_info("sending %s", "info request");
        return send_multicast(&m);
    }
    build(&m, D6_SOLICIT);
    g6->ia_na.clear();
    g6->ia_pd.clear();
    if (g6->want_address) {
        // 12 bytes for IAID, T1 and T2, and 28 for one nested address option: 4 of header and 24
        // of body.
        uint8_t ia[12 + 28] = {};
        const uint32_t iaid = dhcpc_random_u32();
        // Copied in the machine's own byte order: the IAID is an opaque value that is compared
        // byte for byte and not read as a number.
        memcpy(ia, &iaid, 4);
        size_t length = 12;
        if (g6->have_requested) {
            // The 24 bytes are the 16 of the address and two lifetimes left at zero. With this
            // option the IA grows from 12 to 40 bytes.
            ia[12] = 0, ia[13] = D6_OPT_IAADDR, ia[14] = 0, ia[15] = 24;
            memcpy(ia + 16, &g6->requested, 16);
            length = 40;
        }
        g6->ia_na = option6(D6_OPT_IA_NA, ia, length);
        append(&m, g6->ia_na);
    }
    if (g6->want_prefix) {
        uint8_t ia[12] = {};
        const uint32_t iaid = dhcpc_random_u32();
        memcpy(ia, &iaid, 4);
        g6->ia_pd = option6(D6_OPT_IA_PD, ia, 12);
        append(&m, g6->ia_pd);
    }
    append_common(&m);
    msg_print_info("sending %s", "discover");
    return send_multicast(&m);
}

// The strings carry their own headers and go in unchanged. server_id has to be filled from an
// ADVERTISE or REPLY first, or the message names no server.
void append_kept(Built *m)
{
    append(m, g6->server_id);
    if (!g6->ia_na.empty())
        append(m, g6->ia_na);
    if (!g6->ia_pd.empty())
        append(m, g6->ia_pd);
}

int send_select()
{
    Built m;
    build(&m, D6_REQUEST);
    append_kept(&m);
    append_common(&m);
    msg_print_info("sending %s", "select");
    return send_multicast(&m);
}

// The flag picks the way out and not the message. A stateless client has no lease to extend, so it
// asks for its configuration again.
int send_renew(bool multicast)
{
    Built m;
    if (g6->stateless) {
        build(&m, D6_INFORMATION_REQUEST);
        append_common(&m);
        msg_print_info("sending %s", "info request");
    } else {
        build(&m, D6_RENEW);
        append_kept(&m);
        append_common(&m);
        msg_print_info("sending %s", "renew");
    }
    return multicast ? send_multicast(&m) : send_unicast(&m);
}

int send_release()
{
    Built m;
    build(&m, D6_RELEASE);
    append_kept(&m);
    // append_common is not used for a RELEASE, so the client identifier is added by itself; it
    // tells the server whose lease is given back.
    if (DhcpOptionNode *id = dhcp_option_list_find(g_dhcpc.options, D6_OPT_CLIENTID, true))
        append(&m, std::string(reinterpret_cast<char *>(id->data),
                               4 + dhcp6_be16(id->data + 2)));
    msg_print_info("sending %s", "release");
    return send_unicast(&m);
}

// ---- Sockets -------------------------------------------------------------------

int kernel_socket()
{
    const int fd = sock_open_or_die(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    sock_enable_reuseaddr(fd);
    if (sock_enable_broadcast(fd) != 0)
        msg_die_errno_text("SO_BROADCAST");
    char name[IFNAMSIZ] = {};
    str_copy_bounded(name, g_dhcpc.interface, sizeof(name));
    // An alias such as eth0:1 is a label on a device, so the socket is bound to the part before
    // the colon, eth0.
    if (char *colon = strchr(name, ':'))
        *colon = 0;
    if (sock_bind_to_device(fd, name) != 0)
        msg_die_silently();
    struct sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(DHCP6_CLIENT_PORT);
    sock_bind_or_die(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    return fd;
}

// Delivers IPv6 packets of the interface from the IPv6 header on, whatever their port, so receive
// has to pick out the DHCPv6 ones. The interface index must have been read before.
int raw_socket()
{
    const int fd = sock_open_or_die(PF_PACKET, SOCK_DGRAM, htons(ETH_P_IPV6));
    struct sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IPV6);
    address.sll_ifindex = g_dhcpc.ifindex;
    sock_bind_or_die(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    return fd;
}

// The old socket is closed even when the mode stays the same, which is how handle_message reopens
// it after a read error. Closing drops what was still queued. LISTEN_NONE leaves sockfd at -1.
void change_listen_mode(int mode)
{
    g_dhcpc.listen_mode = mode;
    if (g_dhcpc.sockfd >= 0) {
        close(g_dhcpc.sockfd);
        g_dhcpc.sockfd = -1;
    }
    if (mode == LISTEN_KERNEL)
        g_dhcpc.sockfd = kernel_socket();
    else if (mode == LISTEN_RAW)
        g_dhcpc.sockfd = raw_socket();
}

// Length of the DHCPv6 message copied into out, -1 on a read error, -2 to
// ignore.
int receive(uint8_t *out)
{
    uint8_t buffer[40 + 8 + D6_MESSAGE_SIZE];
    ssize_t n;
    do
        n = read(g_dhcpc.sockfd, buffer, sizeof(buffer));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (g_dhcpc.listen_mode == LISTEN_KERNEL) {
        // Fewer than four bytes cannot hold the type and the transaction id.
        if (n <= 3) {
            msg_print_info("packet with bad magic, ignoring");
            return -2;
        }
        memcpy(out, buffer, size_t(n) < D6_MESSAGE_SIZE ? size_t(n) : D6_MESSAGE_SIZE);
        return int(size_t(n) < D6_MESSAGE_SIZE ? size_t(n) : D6_MESSAGE_SIZE);
    }
    if (n < 48)
        return -2;
    // Payload length is at offset 4 and the next header at 6; the UDP header starts at 40, with
    // its destination port at 42 and its length at 44. Bytes after the payload are tolerated, a
    // payload longer than what was read is not. A packet with extension headers is ignored, since
    // byte 6 is then not UDP.
    const unsigned payload = dhcp6_be16(buffer + 4);
    if (40 + payload > size_t(n) || buffer[6] != IPPROTO_UDP || (buffer[0] >> 4) != 6 ||
        dhcp6_be16(buffer + 40 + 2) != DHCP6_CLIENT_PORT ||
        dhcp6_be16(buffer + 40 + 4) != payload || payload < 8)
        return -2;
    // The IPv6 source address is what send_unicast later writes to. In kernel mode no IP header is
    // read, and the stored address stays as it was.
    memcpy(&g6->server_address, buffer + 8, 16);
    size_t length = payload - 8;
    if (length > D6_MESSAGE_SIZE)
        length = D6_MESSAGE_SIZE;
    memcpy(out, buffer + 48, length);
    return int(length);
}

// ---- Event script ----------------------------------------------------------------

// The IAID of a kept IA option, or NULL when none was sent.
const uint8_t *iaid_of(const std::string &ia)
{
    return ia.size() >= 8 ? reinterpret_cast<const uint8_t *>(ia.data()) + 4 : nullptr;
}

void run_script(const uint8_t *message, size_t length, const char *event)
{
    std::vector<char *> env;
    // The options start after the four header bytes. Without a message the script gets the event
    // and no variables from a lease.
    if (message && length > 4)
        dhcp6_options_env(message + 4, length - 4, iaid_of(g6->ia_na), iaid_of(g6->ia_pd),
                          &env);
    env.push_back(nullptr);
    dhcpc_run_script_with_env(env.data(), event);
}

// ---- The client's part of the loop ---------------------------------------------

void run_script_plain(const char *event) { run_script(nullptr, 0, event); }

int send_renew_now(bool multicast) { return send_renew(multicast); }

void send_release_now()
{
    msg_print_info("unicasting a release");
    // A release is a new exchange and gets a transaction id of its own, cut to the 24 bits a
    // message can carry.
    g_dhcpc.xid = dhcpc_random_u32() & 0xffffff;
    send_release();
}

// The IA option ia_code of ours in the message's options and the lease it
// grants (IAADDR or IAPREFIX, with its header); NULL after a message.
const uint8_t *ia_lease(const uint8_t *options, size_t length, unsigned ia_code, unsigned min_ia,
                        const char *ia_name, const char *sub_name)
{
    const uint8_t *ia = dhcp6_find_ia(options, length, ia_code,
                                      iaid_of(ia_code == D6_OPT_IA_NA ? g6->ia_na : g6->ia_pd));
    if (!ia) {
        msg_print_info("no %s option%s", ia_name, ", ignoring packet");
        return nullptr;
    }
    // The length leaves out the option's own header. The minimum of 40 is 12 bytes of IA plus an
    // address option of 28; for a prefix it is 12 plus 29, which makes 41.
    const unsigned ia_length = dhcp6_be16(ia + 2);
    if (ia_length < min_ia) {
        msg_print_info("%s option is too short:%d bytes", ia_name, int(ia_length));
        return nullptr;
    }
    // A status inside the IA refuses this one lease even when the message as a whole reports no
    // error.
    if (const unsigned status = dhcp6_ia_status(ia)) {
        msg_print_info("%s status %u%s", ia_name, status, ", ignoring packet");
        return nullptr;
    }
    const uint8_t *sub = dhcp6_ia_lease(ia);
    if (!sub)
        msg_print_info("no %s option%s", sub_name, ", ignoring packet");
    return sub;
}

// A return before change_listen_mode leaves socket and state as they were, so the client goes on
// waiting for an answer it can use.
void handle_message()
{
    uint8_t message[D6_MESSAGE_SIZE] = {};
    const int length = receive(message);
    if (length == -1) {
        msg_print_info("read error: %s, reopening socket", strerror(errno));
        // The pause keeps a socket that fails at once every time from turning the loop into a busy
        // one.
        sleep(g_dhcpc.timeout_seconds);
        change_listen_mode(g_dhcpc.listen_mode);
        return;
    }
    // Catches the -2 of receive as well as a message without a full header.
    if (length < 4)
        return;
    // The id is sent high byte first: 12 34 56 is 0x123456. An answer to someone else's exchange,
    // or to an earlier one of ours, fails the comparison.
    const uint32_t xid = uint32_t(message[1]) << 16 | uint32_t(message[2]) << 8 | message[3];
    if (xid != g_dhcpc.xid)
        return;
    const uint8_t type = message[0];
    if (g_dhcpc.state == INIT_SELECTING) {
        // An information request is answered by a REPLY straight away.
        if (type != D6_ADVERTISE && !(g6->stateless && type == D6_REPLY))
            return;
    } else if (g_dhcpc.state == REQUESTING || g_dhcpc.state == RENEWING ||
               g_dhcpc.state == REBINDING || g_dhcpc.state == RENEW_REQUESTED) {
        if (type != D6_REPLY)
            return;
    } else {
        return;
    }
    // Listening stops only for a message that is taken: a socket closed
    // for one that is not would lose the answers queued behind it.
    const uint8_t *options = message + 4;
    const size_t options_length = size_t(length) - 4;
    const uint8_t *status = dhcp6_find_option(options, options_length, D6_OPT_STATUS_CODE);
    // The code takes two bytes, and 0 means success. Anything else refuses the whole exchange, so
    // the client starts again.
    if (status && dhcp6_be16(status + 2) >= 2 && dhcp6_be16(status + 4) != 0) {
        change_listen_mode(LISTEN_NONE);
        msg_print_info("received DHCP NAK (%u)", dhcp6_be16(status + 4));
        run_script(message, size_t(length), "nak");
        dhcpc_restart_after_nak();
        g6->have_requested = false;
        return;
    }
    const uint8_t *server = dhcp6_find_option(options, options_length, D6_OPT_SERVERID);
    if (!server) {
        msg_print_info("no server ID, ignoring packet");
        return;
    }
    if (type == D6_ADVERTISE) {
        g6->server_id.assign(reinterpret_cast<const char *>(server), 4 + dhcp6_be16(server + 2));
        // Reopening the socket drops ADVERTISEs from other servers that were still queued: the
        // first one with a server identifier wins.
        change_listen_mode(LISTEN_RAW);
        g_dhcpc.state = REQUESTING;
        // No waiting time or message count from the SOLICITs carries over into the REQUESTs.
        g_dhcpc.timeout = 0;
        g_dhcpc.packet_num = 0;
        return;
    }
    // REPLY.
    uint32_t lease = 0;
    const uint8_t *address = nullptr, *prefix = nullptr;
    if (g6->stateless) {
        // The answer to an information request is treated as a lease of one day.
        lease = 86400;
    } else {
        uint32_t address_life = 0, prefix_life = 0;
        if (g6->want_address) {
            address = ia_lease(options, options_length, D6_OPT_IA_NA, 40, "IA_NA", "IAADDR");
            if (!address)
                return;
            // After the 4 header bytes come 16 of address and 4 of preferred lifetime, then the
            // valid lifetime used here.
            address_life = dhcp6_be32(address + 4 + 20);
            msg_print_info("%s obtained, lease time %u", "IPv6", address_life);
        }
        if (g6->want_prefix) {
            prefix = ia_lease(options, options_length, D6_OPT_IA_PD, 41, "IA_PD", "IAPREFIX");
            if (!prefix)
                return;
            // In a prefix option the lifetimes come first, so the valid one is 4 bytes past the
            // header.
            prefix_life = dhcp6_be32(prefix + 4 + 4);
            msg_print_info("%s obtained, lease time %u", "prefix", prefix_life);
        }
        // The shorter lifetime counts, so that neither lease runs out before the renewal: 7200 and
        // 3600 give 3600. A zero is passed over when the other one is set.
        lease = address_life;
        if (prefix_life && (!lease || prefix_life < lease))
            lease = prefix_life;
    }
    change_listen_mode(LISTEN_NONE);
    g6->server_id.assign(reinterpret_cast<const char *>(server), 4 + dhcp6_be16(server + 2));
    // RENEW and RELEASE name what was granted: the server's IA options,
    // with their addresses and prefixes, replace the ones SOLICIT sent.
    if (const uint8_t *ia = dhcp6_find_ia(options, options_length, D6_OPT_IA_NA,
                                          iaid_of(g6->ia_na)))
        g6->ia_na.assign(reinterpret_cast<const char *>(ia), 4 + dhcp6_be16(ia + 2));
    if (const uint8_t *ia = dhcp6_find_ia(options, options_length, D6_OPT_IA_PD,
                                          iaid_of(g6->ia_pd)))
        g6->ia_pd.assign(reinterpret_cast<const char *>(ia), 4 + dhcp6_be16(ia + 2));
    // Anything with the top bit set, the infinite 0xffffffff included, becomes UINT_MAX.
    if (lease >= 0x80000000u)
        lease = UINT_MAX;
    // The floor also covers a lease of 0, which is what remains when neither an address nor a
    // prefix was asked for.
    if (lease < 30)
        lease = 30;
    g_dhcpc.lease_remaining = lease;
    const uint64_t before = time_now_mono_msec();
    run_script(message, size_t(length), g_dhcpc.state == REQUESTING ||
                                                g_dhcpc.state == INIT_SELECTING
                                            ? "bound" : "renew");
    // The script's running time comes off the lease: 3600 with a script of 4 seconds leaves 3596.
    // A script that outlasts the lease leaves 0 and not a wrapped, huge number.
    const uint64_t took = (time_now_mono_msec() - before) / 1000;
    g_dhcpc.lease_remaining -= took < g_dhcpc.lease_remaining ? uint32_t(took)
                                                              : g_dhcpc.lease_remaining;
    dhcpc_lease_obtained();
}

// MAC, index and link-local address of the interface.
int read_interface6()
{
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return -1;
    bool have_mac = false, have_link_local = false;
    // The list has one entry per address, so an interface turns up several times: the packet entry
    // gives MAC and index, the IPv6 entries may give the link-local address.
    for (struct ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || strcmp(a->ifa_name, g_dhcpc.interface) != 0)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            auto *ll = reinterpret_cast<struct sockaddr_ll *>(a->ifa_addr);
            if (ll->sll_halen == 6) {
                memcpy(g_dhcpc.mac, ll->sll_addr, 6);
                g_dhcpc.ifindex = ll->sll_ifindex;
                have_mac = true;
            }
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(a->ifa_addr);
            // Tests for fe80::/10, the first byte and the top two bits of the second: fe80 and
            // febf match, fec0 does not.
            if (in6->sin6_addr.s6_addr[0] == 0xfe && (in6->sin6_addr.s6_addr[1] & 0xc0) == 0x80) {
                g6->link_local = in6->sin6_addr;
                have_link_local = true;
            }
        }
    }
    freeifaddrs(list);
    if (!have_mac) {
        // Static, so that repeated calls come up with the same address instead of a new one each
        // time.
        static bool random_mac_made;
        static uint8_t random_mac[6];
        struct ifreq request = {};
        str_copy_bounded(request.ifr_name, g_dhcpc.interface, sizeof(request.ifr_name));
        const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
        if (fd >= 0 && ioctl(fd, SIOCGIFINDEX, &request) == 0)
            g_dhcpc.ifindex = request.ifr_ifindex;
        if (fd >= 0)
            close(fd);
        if (!random_mac_made) {
            for (uint8_t &b : random_mac)
                b = uint8_t(random());
            // Clears the two lowest bits; the lowest one would mark a group address.
            random_mac[0] &= 0xfc;
            random_mac_made = true;
        }
        memcpy(g_dhcpc.mac, random_mac, 6);
        msg_print_error("can't get %s", "MAC");
        return -1;
    }
    if (!have_link_local) {
        msg_print_error("can't get %s", "link-local IPv6 address");
        return -1;
    }
    return 0;
}

// Points into the identifier option kept in g_dhcpc.options, or is null when the user supplied an
// identifier, which must not be overwritten.
uint8_t *g_client_id;

int read_interface()
{
    if (read_interface6() != 0)
        return -1;
    // The MAC follows 4 bytes of option header and 4 of DUID type and hardware type. Writing it at
    // each successful reading keeps the identifier in step with the interface.
    if (g_client_id)
        memcpy(g_client_id + 4 + 4, g_dhcpc.mac, 6);
    return 0;
}

// Not constant, because request_limit is known only after the command line has been parsed.
DhcpClientOps g_ops6 = {
    change_listen_mode, run_script_plain, send_solicit, send_select, send_renew_now,
    send_release_now, read_interface, handle_message, 0xffffff, 0,
};

}  // namespace

int zdhcpc6_applet(int, char **argv)
{
    // Clears what an earlier run in the same process may have left behind.
    g_dhcpc = DhcpClientState{};
    *g6 = Client6{};
    g_client_id = nullptr;
    g_dhcpc.ops = &g_ops6;
    g_dhcpc.sockfd = -1;
    g_dhcpc.interface = "eth0";
    g_dhcpc.script = "/etc/zdhcpc/default6.script";
    const char *pidfile = nullptr, *requested = nullptr;
    int timeout = 3, retries = 3, tryagain = 20;
    ListLink *request_options = nullptr, *send_options = nullptr;

    dhcp_signal_pipe_setup();
    // The pointers stand in the order of the letters that take an argument: i, p, r, s, T, t, A,
    // O, x. A change to OPTIONS has to be matched here. Options not given leave the defaults set
    // above.
    g6->mask = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &g_dhcpc.interface, &pidfile,
                                      &requested, &g_dhcpc.script, &timeout, &retries,
                                      &tryagain, &request_options, &send_options);
    g_dhcpc.timeout_seconds = unsigned(timeout);
    g_dhcpc.retries = unsigned(retries);
    g_dhcpc.tryagain = unsigned(tryagain);
    g_dhcpc.now = g6->mask & OPT_n;
    g_dhcpc.background = g6->mask & OPT_b;
    g_dhcpc.foreground = g6->mask & OPT_f;
    g_dhcpc.quit = g6->mask & OPT_q;
    g_dhcpc.release_on_exit = g6->mask & OPT_R;
    // REQUESTs are sent as often as SOLICITs.
    g_ops6.request_limit = g_dhcpc.retries;
    g6->stateless = g6->mask & OPT_l;
    g6->want_prefix = g6->mask & OPT_d;
    g6->want_address = !g6->stateless;
    if (requested) {
        // "-r no" turns the address off, for instance to ask for a prefix alone with -d.
        if (strcmp(requested, "no") == 0)
            g6->want_address = false;
        else if (inet_pton(AF_INET6, requested, &g6->requested) == 1)
            g6->have_requested = true;
        else
            msg_die("bad IPv6 address '%s'", requested);
    }
    // An information request carries no IA options, so -l overrides -d.
    if (g6->stateless)
        g6->want_prefix = false;
    while (char *name = static_cast<char *>(list_pop_front(&request_options))) {
        bool binary;
        const int index = dhcp_option_lookup_name(name, dhcp6_option_table, dhcp6_option_names,
                                                  &binary);
        // For a binary option the code itself comes back with 256 added, so 279 means code 23;
        // otherwise the index is a row of the table.
        dhcpc_set_request_bit(binary ? unsigned(index - 256) : dhcp6_option_table[index].code);
    }
    // With -o only the codes named by -O are asked for. The table ends at the row whose code is 0.
    if (!(g6->mask & OPT_o)) {
        for (int i = 0; dhcp6_option_table[i].code; i++) {
            if (dhcp6_option_table[i].flags & OPTION_REQ)
                dhcpc_set_request_bit(dhcp6_option_table[i].code);
        }
    }
    while (char *text = static_cast<char *>(list_pop_front(&send_options))) {
        if (!dhcp_option_parse_text(text, &g_dhcpc.options, dhcp6_option_table,
                                    dhcp6_option_names, true))
            msg_die("bad option value '%s'", text);
    }
    if (!dhcp_option_list_find(g_dhcpc.options, D6_OPT_CLIENTID, true)) {
        // DUID type 3 (link-layer address), hardware type 1, the MAC.
        const uint8_t duid[10] = {0, 3, 0, 1};
        // The option is added with its six MAC bytes still zero; read_interface below fills them
        // in through g_client_id.
        g_client_id = dhcp_option_list_add(&g_dhcpc.options, D6_OPT_CLIENTID, duid, 10,
                                           true)->data;
    }
    // Has to follow the identifier setup, and has to succeed before the loop starts, since sending
    // needs the interface index and the link-local address.
    if (read_interface() != 0)
        return 1;
    dhcpc_start(g6->mask & OPT_S, pidfile);
    return dhcpc_run_loop();
}
