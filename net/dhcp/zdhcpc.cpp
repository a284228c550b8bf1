// zdhcpc: the DHCPv4 client.  Takes and keeps a lease for one interface and
// reports every event to a script; it never configures the interface itself.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "net/dhcp/dhcp.h"
#include "net/dhcp/dhcpc.h"

#include "applet.h"
#include "dates.h"
#include "messages.h"
#include "misc.h"
#include "numbers.h"
#include "options.h"
#include "procscan.h"
#include "runtime.h"
#include "sockaddr.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Builds, sends, receives and checks the DHCPv4 packets, and plugs into the shared loop through
// CLIENT_OPS. zdhcpc_applet fills g_dhcpc and the send list from the command line, then leaves
// control to dhcpc_run_loop, which calls back to send on a timeout and to handle_packet on input.
// An offer stores server_nip and requested_nip, from which the later messages are built; an ACK
// goes through handle_ack to the script and dhcpc_lease_obtained. The listen mode decides both how
// answers are read and how a unicast leaves.
constexpr char OPTIONS[] = "^CV:F:i:np:qRr:s:T:+t:+SA:+O:*ox:*fBba::v" "\0" "";
constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("clientid-none", "C") OPT_LONG_REQ_ARG("vendorclass", "V")
    OPT_LONG_REQ_ARG("fqdn", "F") OPT_LONG_REQ_ARG("interface", "i")
    OPT_LONG_NO_ARG("now", "n") OPT_LONG_REQ_ARG("pidfile", "p")
    OPT_LONG_NO_ARG("quit", "q") OPT_LONG_NO_ARG("release", "R")
    OPT_LONG_REQ_ARG("request", "r") OPT_LONG_REQ_ARG("script", "s")
    OPT_LONG_REQ_ARG("timeout", "T") OPT_LONG_REQ_ARG("retries", "t")
    OPT_LONG_NO_ARG("syslog", "S") OPT_LONG_REQ_ARG("tryagain", "A")
    OPT_LONG_REQ_ARG("request-option", "O") OPT_LONG_NO_ARG("no-default-options", "o")
    OPT_LONG_NO_ARG("foreground", "f") OPT_LONG_NO_ARG("broadcast", "B")
    OPT_LONG_NO_ARG("background", "b") OPT_LONG_OPT_ARG("arping", "a");
// The masks are derived from the place of the letters in OPTIONS, so they follow when that string
// changes.
enum : OptionMask {
    OPT_C = opt_bit(OPTIONS, 'C'), OPT_V = opt_bit(OPTIONS, 'V'), OPT_F = opt_bit(OPTIONS, 'F'),
    OPT_n = opt_bit(OPTIONS, 'n'), OPT_p = opt_bit(OPTIONS, 'p'), OPT_q = opt_bit(OPTIONS, 'q'),
    OPT_R = opt_bit(OPTIONS, 'R'), OPT_r = opt_bit(OPTIONS, 'r'), OPT_S = opt_bit(OPTIONS, 'S'),
    OPT_o = opt_bit(OPTIONS, 'o'), OPT_f = opt_bit(OPTIONS, 'f'), OPT_B = opt_bit(OPTIONS, 'B'),
    OPT_b = opt_bit(OPTIONS, 'b'), OPT_a = opt_bit(OPTIONS, 'a'),
};

const uint8_t BROADCAST_MAC[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace

// ---- DHCPv4 ------------------------------------------------------------------

namespace {

struct ClientOptions {
    OptionMask mask;
    unsigned arping_ms;  // -a
};

ClientOptions g_opt;
// Points into the data of a node of g_dhcpc.options, so it is valid only until that list is freed.
uint8_t *g_client_id;  // option 61 in the send list (type 1 + MAC), or NULL

// Start of every packet the client sends.
void init_packet(DhcpPacket *packet, uint8_t type)
{
    dhcp_packet_init(packet, type);
    // handle_packet drops replies with another xid, so g_dhcpc.xid has to be settled before a
    // packet is built.
    packet->xid = g_dhcpc.xid;
    const uint32_t seconds = dhcpc_exchange_elapsed_ms() / 1000;
    // The field has 16 bits: 70000 seconds go out as 65535 instead of wrapping to 4464.
    packet->seconds = htons(uint16_t(seconds > 65535 ? 65535 : seconds));
    memcpy(packet->client_mac, g_dhcpc.mac, 6);
}

void add_common_options(DhcpPacket *packet)
{
    dhcp_option_add_value(packet, DHCP_MAX_SIZE, htons(576));
    uint8_t request[2 + 256];
    unsigned count = 0;
    // Codes 0 and 255 are left out, since DHCP uses them as pad and end marks; the at most 254
    // others fit the buffer behind its two leading bytes.
    for (unsigned code = 1; code < 255; code++) {
        if (g_dhcpc.request_set[code / 8] & (1u << (code % 8)))
            request[2 + count++] = uint8_t(code);
    }
    // With codes 1 and 3 set the bytes are DHCP_PARAM_REQ, 2, 1, 3. An empty set adds no option.
    if (count) {
        request[0] = DHCP_PARAM_REQ;
        request[1] = uint8_t(count);
        dhcp_option_add_raw(packet, request);
    }
    // The client identifier is in this list too, so a packet built here needs no add_client_id.
    for (DhcpOptionNode *node = g_dhcpc.options; node; node = node->next)
        dhcp_option_add_raw(packet, node->data);
}

// For decline and release, which carry the identifier but not the rest of the send list. With -C
// and none given by -x, nothing is added.
void add_client_id(DhcpPacket *packet)
{
    if (DhcpOptionNode *node = dhcp_option_list_find(g_dhcpc.options, DHCP_CLIENT_ID, false))
        dhcp_option_add_raw(packet, node->data);
}

int send_broadcast(DhcpPacket *packet)
{
    // The flag asks the server to broadcast its answer. A packet with client_nip set comes from a
    // client that already has an address, so it goes without.
    if ((g_opt.mask & OPT_B) && !packet->client_nip)
        packet->flags = htons(0x8000);
    return dhcp_send_raw(packet, INADDR_ANY, DHCP_CLIENT_PORT, INADDR_BROADCAST,
                         DHCP_SERVER_PORT, BROADCAST_MAC, g_dhcpc.ifindex);
}

// A unicast sent while the client listens goes out through the listening
// socket, from the client's address: a socket of its own, bound to the
// same port and connected to the server, would be the better match for
// the answer, which came to it (and was lost with it) when the server
// answered before that socket was closed.
int send_unicast_or_broadcast(DhcpPacket *packet, uint32_t client_nip, uint32_t server_nip)
{
    // A server of 0 means to all; send_renew_now passes it when rebinding.
    if (!server_nip)
        return send_broadcast(packet);
    // A release comes this way, because dhcpc_release closes the listening socket before it sends.
    if (g_dhcpc.listen_mode != LISTEN_KERNEL || g_dhcpc.sockfd < 0)
        return dhcp_send_udp(packet, client_nip, DHCP_CLIENT_PORT, server_nip, DHCP_SERVER_PORT,
                             g_dhcpc.interface);
    struct sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(DHCP_SERVER_PORT);
    dest.sin_addr.s_addr = server_nip;
    struct in_pktinfo info = {};
    // IP_PKTINFO sets the outgoing interface and the source address for this one message.
    info.ipi_ifindex = g_dhcpc.ifindex;
    info.ipi_spec_dst.s_addr = client_nip;
    return dhcp_send_with_pktinfo(g_dhcpc.sockfd, &dest, sizeof(dest), packet,
                                  dhcp_packet_send_size(packet), IPPROTO_IP, IP_PKTINFO, &info,
                                  sizeof(info));
}

// inet_ntoa returns a static buffer that the next call overwrites, so a message with two addresses
// has to copy one of them first through dotted_text.
const char *dotted(uint32_t nip)
{
    struct in_addr a;
    a.s_addr = nip;
    return inet_ntoa(a);
}

std::string dotted_text(uint32_t nip)
{
    return dotted(nip);
}

int send_discover(uint32_t requested)
{
    DhcpPacket packet;
    init_packet(&packet, DHCPDISCOVER);
    // The address comes from -r or an earlier lease and is only a wish. After a NAK or a decline
    // it is 0, and the option is left out.
    if (requested)
        dhcp_option_add_value(&packet, DHCP_REQUESTED_IP, requested);
    add_common_options(&packet);
    msg_print_info("broadcasting discover");
    return send_broadcast(&packet);
}

int send_select(uint32_t server, uint32_t requested)
{
    DhcpPacket packet;
    init_packet(&packet, DHCPREQUEST);
    // The lease is not confirmed yet, so client_nip stays 0 and the address and server travel as
    // options. The broadcast also lets other servers see that their offers were not taken.
    dhcp_option_add_value(&packet, DHCP_REQUESTED_IP, requested);
    dhcp_option_add_value(&packet, DHCP_SERVER_ID, server);
    add_common_options(&packet);
    const std::string address = dotted_text(requested);
    msg_print_info("broadcasting select for %s, server %s", address.c_str(), dotted(server));
    return send_broadcast(&packet);
}

int send_renew(uint32_t server, uint32_t client)
{
    DhcpPacket packet;
    init_packet(&packet, DHCPREQUEST);
    // A renewal names its address here and not in an option; this also keeps send_broadcast from
    // setting the broadcast flag.
    packet.client_nip = client;
    add_common_options(&packet);
    if (server)
        msg_print_info("sending renew to server %s", dotted(server));
    else
        msg_print_info("broadcasting renew");
    return send_unicast_or_broadcast(&packet, client, server);
}

int send_decline(uint32_t server, uint32_t requested)
{
    DhcpPacket packet;
    init_packet(&packet, DHCPDECLINE);
    dhcp_option_add_value(&packet, DHCP_REQUESTED_IP, requested);
    dhcp_option_add_value(&packet, DHCP_SERVER_ID, server);
    add_client_id(&packet);
    msg_print_info("broadcasting decline");
    return send_broadcast(&packet);
}

int send_release(uint32_t server, uint32_t client)
{
    DhcpPacket packet;
    init_packet(&packet, DHCPRELEASE);
    packet.client_nip = client;
    dhcp_option_add_value(&packet, DHCP_SERVER_ID, server);
    add_client_id(&packet);
    msg_print_info("sending %s", "release");
    return send_unicast_or_broadcast(&packet, client, server);
}

// ---- Sockets -----------------------------------------------------------------

int raw_socket(int ifindex)
{
    // With SOCK_DGRAM the kernel strips the link header, so a read starts at the IP header as
    // IpUdpDhcp expects. A packet socket also receives before the interface has an address.
    const int fd = sock_open_or_die(PF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    struct sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = ifindex;
    sock_bind_or_die(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    // The auxiliary data tells whether the kernel left the UDP checksum to
    // the hardware (a checksum not yet computed).
    sock_set_int_option(fd, SOL_PACKET, PACKET_AUXDATA, 1);
    return fd;
}

void change_listen_mode(int mode)
{
    // The old socket is closed even when the mode stays the same, which handle_packet relies on
    // after a read error. Packets still queued in it are lost. LISTEN_NONE leaves sockfd at -1,
    // and the loop then polls the signal pipe alone.
    g_dhcpc.listen_mode = mode;
    if (g_dhcpc.sockfd >= 0) {
        close(g_dhcpc.sockfd);
        g_dhcpc.sockfd = -1;
    }
    if (mode == LISTEN_KERNEL)
        g_dhcpc.sockfd = dhcp_listen_socket(DHCP_CLIENT_PORT, g_dhcpc.interface);
    else if (mode == LISTEN_RAW)
        g_dhcpc.sockfd = raw_socket(g_dhcpc.ifindex);
}

// The packet as read, with no room for IP options: dhcpc_recv_raw takes only headers of 5 words
// (20 bytes), so udp and data lie at fixed places.
struct IpUdpDhcp {
    struct iphdr ip;
    struct udphdr udp;
    DhcpPacket data;
};

// Returns the length of the DHCP part, -1 for a read error with errno set, or -2 for a packet to
// be ignored. The caller reopens the socket on -1 only, so the two must stay apart.
int dhcpc_recv_raw(DhcpPacket *out, int fd)
{
    IpUdpDhcp packet;
    memset(&packet, 0, sizeof(packet));
    struct iovec iov = {&packet, sizeof(packet)};
    // The union gives the buffer the alignment of a cmsghdr, which a plain char array need not
    // have.
    union {
        struct cmsghdr header;
        char space[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
    } control;
    struct msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = &control;
    message.msg_controllen = sizeof(control);
    ssize_t n;
    do
        n = recvmsg(fd, &message, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (n < ssize_t(sizeof(packet.ip) + sizeof(packet.udp)))
        return -2;
    const unsigned total = ntohs(packet.ip.tot_len);
    // A total above n means the packet was cut off. Below n is normal, as short Ethernet frames
    // are padded; from here on only total counts.
    if (total > size_t(n) || total < sizeof(packet.ip) + sizeof(packet.udp))
        return -2;
    // The packet socket delivers IP traffic for other protocols and ports as well, so the checks
    // the kernel's UDP layer would make are done here.
    if (packet.ip.protocol != IPPROTO_UDP || packet.ip.version != 4 || packet.ip.ihl != 5 ||
        packet.udp.dest != htons(DHCP_CLIENT_PORT) ||
        ntohs(packet.udp.len) != total - sizeof(packet.ip))
        return -2;
    const uint16_t ip_check = packet.ip.check;
    // The checksum was computed with its own field at 0, so the field is saved and cleared before
    // comparing.
    packet.ip.check = 0;
    if (net_inet_checksum(&packet.ip, sizeof(packet.ip)) != ip_check)
        return -2;
    bool checksum_pending = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
            struct tpacket_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof(aux));
            checksum_pending = aux.tp_status & TP_STATUS_CSUMNOTREADY;
        }
    }
    const uint16_t udp_check = packet.udp.check;
    // A UDP checksum of 0 means the sender computed none, and a pending one holds no final value
    // yet; neither can be compared.
    if (udp_check && !checksum_pending) {
        // The pseudo-header laid over the IP header.
        const uint32_t source = packet.ip.saddr, dest = packet.ip.daddr;
        // Only the protocol, the UDP length and the two addresses may enter the sum, so the rest
        // is cleared. The order of the 16-bit words does not change an Internet checksum, so the
        // fields can stay at their places in the IP header.
        memset(&packet.ip, 0, sizeof(packet.ip));
        packet.ip.protocol = IPPROTO_UDP;
        packet.ip.saddr = source;
        packet.ip.daddr = dest;
        packet.ip.tot_len = packet.udp.len;
        packet.udp.check = 0;
        uint16_t sum = net_inet_checksum(&packet, total);
        // A computed 0 is sent as 0xffff, because 0 on the wire stands for no checksum.
        if (!sum)
            sum = 0xffff;
        if (sum != udp_check)
            return -2;
    }
    // A total of 328 leaves 328 - 20 - 8 = 300 bytes of DHCP.
    const size_t length = total - sizeof(packet.ip) - sizeof(packet.udp);
    if (length < DHCP_HEADER_SIZE || packet.data.cookie != htonl(DHCP_MAGIC))
        return -2;
    // Clearing first leaves zeros, not stack contents, behind a packet shorter than DhcpPacket.
    memset(out, 0, sizeof(*out));
    memcpy(out, &packet.data, length);
    return int(length);
}

// ---- Event script --------------------------------------------------------------

void run_script(DhcpPacket *packet, size_t length, const char *event)
{
    std::vector<char *> env;
    if (packet)
        dhcp_packet_env(packet, length, &env);
    // The NULL ends the list for dhcpc_run_script_with_env, which also frees the strings; the
    // vector itself frees only the array of pointers. Without a packet the script gets just the
    // event and "interface=".
    env.push_back(nullptr);
    dhcpc_run_script_with_env(env.data(), event);
}

// ---- The client's part of the loop ---------------------------------------------

void run_script_plain(const char *event) { run_script(nullptr, 0, event); }

int send_discover_now() { return send_discover(g_dhcpc.requested_nip); }

int send_select_now() { return send_select(g_dhcpc.server_nip, g_dhcpc.requested_nip); }

int send_renew_now(bool broadcast)
{
    return send_renew(broadcast ? 0 : g_dhcpc.server_nip, g_dhcpc.requested_nip);
}

void send_release_now()
{
    const std::string address = dotted_text(g_dhcpc.requested_nip);
    msg_print_info("unicasting a release of %s to %s", address.c_str(),
                   dotted(g_dhcpc.server_nip));
    // The release is a transaction of its own, apart from the exchange that brought the lease.
    g_dhcpc.xid = dhcpc_random_u32();
    send_release(g_dhcpc.server_nip, g_dhcpc.requested_nip);
}

int read_interface()
{
    if (dhcp_read_interface(g_dhcpc.interface, &g_dhcpc.ifindex, nullptr, g_dhcpc.mac) != 0)
        return -1;
    // The offset skips the code, length and type bytes. As this runs at the start and again at
    // timeouts, a changed MAC reaches the identifier too.
    if (g_client_id)
        memcpy(g_client_id + 3, g_dhcpc.mac, 6);
    return 0;
}

void handle_ack(DhcpPacket *packet, size_t length)
{
    // The reply is already copied, and BOUND needs no socket until the renewal, so nothing queues
    // up while the probe and the script run.
    change_listen_mode(LISTEN_NONE);
    uint32_t lease = 3600;
    const uint8_t *lease_option = dhcp_option_find_sized(packet, length, DHCP_LEASE_TIME, 4);
    if (lease_option) {
        memcpy(&lease, lease_option, 4);
        lease = ntohl(lease);
    }
    const std::string address = dotted_text(packet->your_nip);
    msg_print_info("lease of %s obtained from %s, lease time %u%s", address.c_str(),
                   dotted(g_dhcpc.server_nip), lease, lease_option ? "" : " (default)");
    // A lease of 10 seconds becomes 30 and 3600 stays. From 0x80000000 on it counts as UINT_MAX,
    // which takes in 0xffffffff, the infinite lease of DHCP.
    g_dhcpc.lease_remaining = lease >= 0x80000000u ? UINT_MAX : (lease < 30 ? 30 : lease);
    if (g_opt.mask & OPT_a) {
        if (dhcp_arp_probe(packet->your_nip, nullptr, INADDR_ANY, g_dhcpc.mac, g_dhcpc.interface,
                           g_opt.arping_ms) == 0) {
            msg_print_info("offered address is in use (got ARP reply), declining");
            g_dhcpc.xid = dhcpc_random_u32();
            dhcpc_start_exchange_clear();
            send_decline(g_dhcpc.server_nip, packet->your_nip);
            // On a renewal the script has configured the address and must take it down; while
            // REQUESTING it has not heard of it yet.
            if (g_dhcpc.state != REQUESTING)
                run_script(nullptr, 0, "deconfig");
            g_dhcpc.state = INIT_SELECTING;
            // The next discover must not ask for the address in use. Waiting tryagain seconds
            // instead of 0 keeps a server that offers it again from causing a rapid loop.
            g_dhcpc.requested_nip = 0;
            g_dhcpc.timeout = g_dhcpc.tryagain;
            g_dhcpc.packet_num = 0;
            return;
        }
    }
    const uint64_t before = time_now_mono_msec();
    // The state still tells a first lease from a renewal here; dhcpc_lease_obtained sets BOUND and
    // so has to come after.
    run_script(packet, length, g_dhcpc.state == REQUESTING ? "bound" : "renew");
    const uint64_t took = (time_now_mono_msec() - before) / 1000;
    // The lease runs on during the script: of 3600 seconds a script of 5 leaves 3595, and
    // dhcpc_lease_obtained then waits 1797.
    g_dhcpc.lease_remaining -= took < g_dhcpc.lease_remaining ? uint32_t(took)
                                                              : g_dhcpc.lease_remaining;
    g_dhcpc.requested_nip = packet->your_nip;
    dhcpc_lease_obtained();
}

void handle_packet()
{
    DhcpPacket packet;
    const int length = g_dhcpc.listen_mode == LISTEN_KERNEL
                           ? dhcp_recv_kernel(&packet, g_dhcpc.sockfd)
                           : dhcpc_recv_raw(&packet, g_dhcpc.sockfd);
    if (length == -1) {
        msg_print_info("read error: %s, reopening socket", strerror(errno));
        // The pause keeps an error that persists from turning the loop into a busy one.
        sleep(g_dhcpc.timeout_seconds);
        change_listen_mode(g_dhcpc.listen_mode);
        return;
    }
    if (length < 0)
        return;
    // Only a server's reply to our transaction, with option values of
    // their proper sizes and an address a server may give, is taken.
    if (packet.op != 2 || packet.xid != g_dhcpc.xid || packet.hardware_length != 6 ||
        memcmp(packet.client_mac, g_dhcpc.mac, 6) != 0)
        return;
    if (!dhcp_option_sizes_ok(&packet, size_t(length)))
        return;
    const uint8_t *type = dhcp_option_find_sized(&packet, size_t(length), DHCP_MESSAGE_TYPE, 1);
    if (!type)
        return;
    if ((*type == DHCPOFFER || *type == DHCPACK) &&
        (packet.your_nip == INADDR_ANY || packet.your_nip == INADDR_BROADCAST)) {
        msg_print_info("bad address %s offered, ignoring packet", dotted(packet.your_nip));
        return;
    }
    switch (g_dhcpc.state) {
    case INIT_SELECTING:
        if (*type == DHCPOFFER) {
            const uint8_t *server = dhcp_option_find_sized(&packet, size_t(length),
                                                           DHCP_SERVER_ID, 4);
            if (server) {
                memcpy(&g_dhcpc.server_nip, server, 4);
            } else {
                msg_print_info("no server ID, using 0.0.0.0");
                g_dhcpc.server_nip = 0;
            }
            // The first acceptable offer is taken; once the state is REQUESTING, further offers
            // are ignored. The timeout of 0 sends the request in the next round, and packet_num
            // then counts the requests.
            g_dhcpc.requested_nip = packet.your_nip;
            g_dhcpc.state = REQUESTING;
            g_dhcpc.timeout = 0;
            g_dhcpc.packet_num = 0;
        }
        return;
    case REQUESTING:
    case RENEWING:
    case RENEW_REQUESTED:
    case REBINDING:
        if (*type == DHCPACK) {
            handle_ack(&packet, size_t(length));
        } else if (*type == DHCPNAK) {
            const uint8_t *server = dhcp_option_find_sized(&packet, size_t(length),
                                                           DHCP_SERVER_ID, 4);
            // A NAK that names no server, or another one than the server chosen, does not end the
            // exchange.
            if (!server || memcmp(server, &g_dhcpc.server_nip, 4) != 0)
                return;
            change_listen_mode(LISTEN_NONE);
            msg_print_info("received %s", "DHCP NAK");
            run_script(&packet, size_t(length), "nak");
            dhcpc_restart_after_nak();
            // Cleared so that the next discover asks for no particular address, not even the one
            // given with -r.
            g_dhcpc.server_nip = 0;
            g_dhcpc.requested_nip = 0;
        }
        return;
    default:
        return;
    }
}

// The entries follow the order of the fields in DhcpClientOps. The xid may use all 32 bits, and
// after 3 requests without an answer the client gives up on the offer.
const DhcpClientOps CLIENT_OPS = {
    change_listen_mode, run_script_plain, send_discover_now, send_select_now, send_renew_now,
    send_release_now, read_interface, handle_packet, 0xffffffffu, 3,
};

}  // namespace

int zdhcpc_applet(int, char **argv)
{
    g_dhcpc = DhcpClientState{};
    g_opt = ClientOptions{};
    g_client_id = nullptr;
    g_dhcpc.ops = &CLIENT_OPS;
    // 0 would be a valid descriptor, which change_listen_mode would close and the loop would poll.
    g_dhcpc.sockfd = -1;
    g_dhcpc.interface = "eth0";
    g_dhcpc.script = "/etc/zdhcpc/default.script";

    const char *vendor = dhcp_default_vendor();
    const char *fqdn = nullptr, *pidfile = nullptr, *requested = nullptr, *arping = nullptr;
    int timeout = 3, retries = 3, tryagain = 20;
    ListLink *request_options = nullptr, *send_options = nullptr;

    dhcp_signal_pipe_setup();
    // The pointers follow the order of the letters that take a value in OPTIONS: V, F, i, p, r, s,
    // T, t, A, O, x, a. A new letter with a value needs its pointer at the matching place. The
    // variables are preset with their defaults.
    g_opt.mask = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &vendor, &fqdn,
                                         &g_dhcpc.interface, &pidfile, &requested,
                                         &g_dhcpc.script, &timeout, &retries, &tryagain,
                                         &request_options, &send_options, &arping);
    g_dhcpc.timeout_seconds = unsigned(timeout);
    g_dhcpc.retries = unsigned(retries);
    g_dhcpc.tryagain = unsigned(tryagain);
    g_dhcpc.now = g_opt.mask & OPT_n;
    g_dhcpc.background = g_opt.mask & OPT_b;
    g_dhcpc.foreground = g_opt.mask & OPT_f;
    g_dhcpc.quit = g_opt.mask & OPT_q;
    g_dhcpc.release_on_exit = g_opt.mask & OPT_R;
    // Stays in force when -a comes without a value.
    g_opt.arping_ms = 2000;
    if (arping)
        g_opt.arping_ms = num_parse_u32_or_die(arping);

    if (fqdn) {
        // The length is given because the bytes contain NULs, where a plain C string would end.
        // The cut at 254 keeps the value within the one-byte length of an option and leaves at
        // most 251 bytes of the name.
        std::string value("\x01\x00\x00", 3);
        value += fqdn;
        if (value.size() > 254)
            value.resize(254);
        dhcp_option_list_add(&g_dhcpc.options, DHCP_FQDN, value.data(), value.size(), false);
    }
    if (requested) {
        struct in_addr address;
        if (inet_aton(requested, &address) == 0)
            applet_print_usage_exit();
        g_dhcpc.requested_nip = address.s_addr;
    }
    while (char *name = static_cast<char *>(list_pop_front(&request_options))) {
        bool binary;
        const int index = dhcp_option_lookup_name(name, dhcp_option_table, dhcp_option_names,
                                                  &binary);
        // A binary result holds the code plus 256, so 256 + 43 requests code 43; otherwise it is
        // an index into the table.
        dhcpc_set_request_bit(binary ? unsigned(index - 256) : dhcp_option_table[index].code);
    }
    if (!(g_opt.mask & OPT_o)) {
        // Without -o the default codes join those from -O in the same set, so naming a code twice
        // does no harm. The table ends at code 0.
        for (int i = 0; dhcp_option_table[i].code; i++) {
            if (dhcp_option_table[i].flags & OPTION_REQ)
                dhcpc_set_request_bit(dhcp_option_table[i].code);
        }
    }
    while (char *text = static_cast<char *>(list_pop_front(&send_options))) {
        if (!dhcp_option_parse_text(text, &g_dhcpc.options, dhcp_option_table, dhcp_option_names,
                                    false))
            msg_die("bad option value '%s'", text);
    }
    if (vendor && *vendor) {
        size_t length = strlen(vendor);
        dhcp_option_list_add(&g_dhcpc.options, DHCP_VENDOR, vendor, length > 254 ? 254 : length,
                             false);
    }
    // Comes after the -x options, so an identifier given there wins. The six bytes behind the type
    // are 0 until read_interface fills in the MAC, so the node must exist before that call.
    if (!(g_opt.mask & OPT_C) && !dhcp_option_list_find(g_dhcpc.options, DHCP_CLIENT_ID, false)) {
        const uint8_t id[7] = {1};
        g_client_id = dhcp_option_list_add(&g_dhcpc.options, DHCP_CLIENT_ID, id, 7, false)->data;
    }

    // Fails before the pid file is written and the script has run, so nothing has to be undone.
    if (read_interface() != 0)
        return 1;
    dhcpc_start(g_opt.mask & OPT_S, pidfile);
    return dhcpc_run_loop();
}
