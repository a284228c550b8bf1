// arping: sends ARP requests or replies on one interface through a packet
// socket, reports the answers, and detects duplicate addresses.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "messages.h"
#include "misc.h"
#include "numbers.h"
#include "options.h"
#include "sockaddr.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// The bits follow the order of the letters in arping_applet's option string, from U at bit 0 to s
// at bit 9, so both must change together.
enum : OptionMask {
    OPT_UNSOLICITED = 1 << 0,  // -U
    OPT_DAD = 1 << 1,          // -D
    OPT_ADVERT = 1 << 2,       // -A
    OPT_QUIET = 1 << 3,        // -q
    OPT_FIRST = 1 << 4,        // -f
    OPT_BROADCAST = 1 << 5,    // -b
    OPT_COUNT = 1 << 6,        // -c
    OPT_TIMEOUT = 1 << 7,      // -w
    OPT_IFACE = 1 << 8,        // -I
    OPT_SOURCE = 1 << 9,       // -s
};

constexpr int PACKET_FD = 3;

// me is the local end of the packet socket, and he is where packets go: the broadcast address at
// first, later the host that answered. source and target are kept in network byte order.
// unicasting turns true once he has been narrowed to one host.
struct ArpingState {
    OptionMask options;
    struct sockaddr_ll me;
    struct sockaddr_ll he;
    struct in_addr source;
    struct in_addr target;
    int count;             // packets left to send; -1 without a limit
    long long limit_us;    // 0 without -w
    long long start_us;
    long long last_us;     // 0 before the first packet
    unsigned sent, broadcasts_sent, received, broadcasts_received, requests_received;
    bool unicasting;
};

// The handlers only set these flags; the main loop does the work, so no printing or sending
// happens in signal context.
volatile sig_atomic_t g_alarm, g_interrupt;

void on_alarm(int) { g_alarm = 1; }
void on_interrupt(int) { g_interrupt = 1; }

// The monotonic clock keeps intervals right when the wall clock is changed. For example, 2 s and
// 500000000 ns give 2500000.
long long now_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// Prints the totals unless -q is given and exits, so callers need no return after it. Under -D an
// answer means the address is taken and gives status 1. With -U but not -D the status is 0
// whatever arrived. Otherwise 0 means that at least one answer came.
[[noreturn]] void finish(ArpingState *s)
{
    if (!(s->options & OPT_QUIET)) {
        printf("Sent %u probe(s) (%u broadcast(s))\n"
               "Received %u response(s) (%u request(s), %u broadcast(s))\n",
               s->sent, s->broadcasts_sent, s->received, s->requests_received,
               s->broadcasts_received);
    }
    int status;
    if (s->options & OPT_DAD)
        status = s->received ? 1 : 0;
    else if (s->options & OPT_UNSOLICITED)
        status = 0;
    else
        status = s->received ? 0 : 1;
    msg_flush_stdout_exit(status);
}

// Lays out the ARP header, sender hardware and IP address, then target hardware and IP address.
// With 6-byte hardware addresses that is 8 + 6 + 4 + 6 + 4 = 28 bytes. The datagram packet socket
// makes the kernel build the link header from he, so the buffer starts at the ARP header.
void send_packet(ArpingState *s)
{
    unsigned char buffer[256];
    struct arphdr ah;
    int halen = s->me.sll_halen;
    ah.ar_hrd = htons(ARPHRD_ETHER);
    ah.ar_pro = htons(ETHERTYPE_IP);
    ah.ar_hln = uint8_t(halen);
    ah.ar_pln = 4;
    ah.ar_op = htons((s->options & OPT_ADVERT) ? ARPOP_REPLY : ARPOP_REQUEST);
    mem_store(buffer, ah);
    unsigned char *p = buffer + sizeof ah;
    memcpy(p, s->me.sll_addr, size_t(halen));
    p += halen;
    memcpy(p, &s->source, 4);
    p += 4;
    // A reply sent under -A carries the local hardware address in the target field too; a request
    // carries he's, which is all ones until an answer narrows it.
    memcpy(p, (s->options & OPT_ADVERT) ? s->me.sll_addr : s->he.sll_addr, size_t(halen));
    p += halen;
    memcpy(p, &s->target, 4);
    p += 4;
    // Taken before the send, so the times printed for answers include the send itself.
    s->last_us = now_us();
    // Only a complete send is counted; a failed one is passed over, and the next round tries again
    // if the limits allow.
    if (sendto(PACKET_FD, buffer, size_t(p - buffer), 0,
               reinterpret_cast<struct sockaddr *>(&s->he), sizeof s->he) == p - buffer) {
        s->sent++;
        if (!s->unicasting)
            s->broadcasts_sent++;
    }
}

// Runs on every alarm (and once at the start).
void send_round(ArpingState *s)
{
    long long now = now_us();
    // The count is tested at the start of a round, so the last packet still gets about a second
    // for its answers: with -c 1 the first round sends and the second one finishes.
    if (s->count == 0 || (s->limit_us && now - s->start_us > s->limit_us))
        finish(s);
    // A count of -1 is never lowered and so stays unlimited.
    if (s->count > 0)
        s->count--;
    // Nothing is sent within half a second of the previous packet, but the round has still used up
    // one from the count.
    if (s->last_us == 0 || now - s->last_us >= 500000) {
        send_packet(s);
        // Unsolicited packets expect no answers, so there is no wait after the last one.
        if (s->count == 0 && (s->options & OPT_UNSOLICITED))
            finish(s);
    }
    // alarm fires only once, so each round has to arm the next.
    alarm(1);
}

// Drops everything that is not a matching ARP answer, then reports it, counts it and, without -b,
// directs later packets to its sender. The length checks must stay ahead of the reads they cover.
void receive_packet(ArpingState *s, const unsigned char *buffer, size_t length,
                    const struct sockaddr_ll *from)
{
    // Leaves out, among others, the outgoing packets that a packet socket also sees.
    if (from->sll_pkttype != PACKET_HOST && from->sll_pkttype != PACKET_BROADCAST &&
        from->sll_pkttype != PACKET_MULTICAST)
        return;
    // The packet is a byte buffer: its header is read through a copy.
    if (length < sizeof(struct arphdr))
        return;
    const auto ah = mem_load<struct arphdr>(buffer);
    if (ah.ar_op != htons(ARPOP_REQUEST) && ah.ar_op != htons(ARPOP_REPLY))
        return;
    // An interface of type ARPHRD_IEEE802 may carry ARP headers marked as Ethernet, so that pair
    // is accepted as well.
    if (ah.ar_hrd != htons(from->sll_hatype) &&
        !(from->sll_hatype == ARPHRD_IEEE802 && ah.ar_hrd == htons(ARPHRD_ETHER)))
        return;
    // Equal address lengths are what let hln be used below for comparing with, and copying
    // between, the local addresses.
    if (ah.ar_pro != htons(ETHERTYPE_IP) || ah.ar_pln != 4 || ah.ar_hln != s->me.sll_halen)
        return;
    size_t hln = ah.ar_hln;
    // For 6-byte addresses this asks for at least 8 + 2 * (4 + 6) = 28 bytes; longer packets pass,
    // as short frames may arrive padded.
    if (length < sizeof ah + 2 * (4 + hln))
        return;
    // With 6-byte addresses the sender's hardware address is at offset 8, its IP address at 14,
    // the target's hardware address at 18 and its IP address at 24.
    const unsigned char *sha = buffer + sizeof ah;
    struct in_addr sender, target;
    memcpy(&sender, sha + hln, 4);
    const unsigned char *tha = sha + hln + 4;
    memcpy(&target, tha + hln, 4);
    if (sender.s_addr != s->target.s_addr)
        return;
    if (s->options & OPT_DAD) {
        // A packet bearing the interface's own hardware address is no sign of a second owner.
        if (memcmp(sha, s->me.sll_addr, hln) == 0)
            return;
        // Without a source address, a packet for any target counts as long as its sender claims
        // the probed address.
        if (s->source.s_addr && target.s_addr != s->source.s_addr)
            return;
    } else {
        // Outside -D, an answer must be addressed to both the local IP and hardware address.
        if (target.s_addr != s->source.s_addr || memcmp(tha, s->me.sll_addr, hln) != 0)
            return;
    }
    if (!(s->options & OPT_QUIET)) {
        char from_text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sender, from_text, sizeof from_text);
        printf("%scast re%s from %s [%02x:%02x:%02x:%02x:%02x:%02x]",
               from->sll_pkttype == PACKET_HOST ? "Uni" : "Broad",
               ah.ar_op == htons(ARPOP_REPLY) ? "ply" : "quest", from_text, sha[0], sha[1],
               sha[2], sha[3], sha[4], sha[5]);
        // Keeps "for" from being printed twice when both target addresses differ from the local
        // ones. Either can differ only under -D, since other modes have already required a match.
        bool said_for = false;
        if (target.s_addr != s->source.s_addr) {
            char target_text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &target, target_text, sizeof target_text);
            printf("for %s", target_text);
            said_for = true;
        }
        if (memcmp(tha, s->me.sll_addr, hln) != 0) {
            if (!said_for)
                printf(" for");
            printf(" [%02x:%02x:%02x:%02x:%02x:%02x]", tha[0], tha[1], tha[2], tha[3], tha[4],
                   tha[5]);
        }
        if (s->last_us) {
            // Time since the latest packet sent: 1234 microseconds print as 1.234ms.
            long long us = now_us() - s->last_us;
            printf(" %u.%03ums\n", unsigned(us / 1000), unsigned(us % 1000));
        } else {
            printf(" UNSOLICITED?\n");
        }
        fflush(stdout);
    }
    s->received++;
    if (from->sll_pkttype != PACKET_HOST)
        s->broadcasts_received++;
    if (ah.ar_op == htons(ARPOP_REQUEST))
        s->requests_received++;
    // Comes after the counters so that the totals and the exit status include this answer.
    if (s->options & OPT_FIRST)
        finish(s);
    if (!(s->options & OPT_BROADCAST)) {
        // Later packets go straight to this host, and requests also carry its address in their
        // target hardware field.
        memcpy(s->he.sll_addr, sha, hln);
        s->unicasting = true;
    }
}

}  // namespace

int arping_applet(int, char **argv)
{
    static ArpingState state;
    ArpingState *s = &state;
    memset(s, 0, sizeof *s);
    // Stands for no limit unless -c supplies a count.
    s->count = -1;
    const char *timeout_text = nullptr, *iface = "eth0", *source_text = nullptr;
    s->options = opt_parse_argv(argv, "^UDAqfbc:+w:I:s:" "\0" "=1:Df:AU", &s->count,
                                &timeout_text, &iface, &source_text);
    const char *target_text = argv[optind];
    // Protocol 0 means that no packets are received until the bind below selects ARP on the chosen
    // interface.
    fd_move_or_die(sock_open_or_die(AF_PACKET, SOCK_DGRAM, 0), PACKET_FD);
    if (timeout_text)
        s->limit_us = (long long)num_parse_u32_base_range_or_die(timeout_text, 10, 0, 1073) *
                          1000000 + 500000;

    char pattern[64];
    // The doubled percent sign leaves a %s for the message calls: for eth0 the pattern becomes
    // "interface eth0 %s".
    snprintf(pattern, sizeof pattern, "interface %s %%s", iface);
    struct ifreq request;
    memset(&request, 0, sizeof request);
    str_copy_ifname(request.ifr_name, iface);
    if (ioctl(PACKET_FD, SIOCGIFINDEX, &request) < 0)
        msg_die_errno(pattern, "not found");
    // Saved now because the next request writes the flags into the same union.
    int index = request.ifr_ifindex;
    fd_ioctl_or_die(PACKET_FD, SIOCGIFFLAGS, &request, "SIOCGIFFLAGS");
    if (!(request.ifr_flags & IFF_UP))
        msg_die(pattern, "is down");
    // An interface that cannot do ARP counts as success under -D and as status 2 otherwise.
    int not_arpable_status = (s->options & OPT_DAD) ? 0 : 2;
    if (request.ifr_flags & (IFF_LOOPBACK | IFF_NOARP)) {
        msg_print_error(pattern, "is not ARPable");
        return not_arpable_status;
    }

    struct hostent *host = net_resolve_host_or_die(target_text);
    memcpy(&s->target, host->h_addr_list[0], 4);
    if (source_text && inet_aton(source_text, &s->source) == 0)
        msg_die("invalid source address %s", source_text);
    // An unsolicited announcement is about the sender's own address, so source and target are the
    // same.
    if ((s->options & OPT_UNSOLICITED) && !(s->options & OPT_DAD) && !source_text)
        s->source = s->target;

    if (!((s->options & OPT_DAD) && !source_text)) {
        int probe = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
        // Ties the probe to the interface so that the source is chosen for that interface.
        setsockopt(probe, SOL_SOCKET, SO_BINDTODEVICE, iface, socklen_t(strlen(iface) + 1));
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        if (s->source.s_addr) {
            address.sin_addr = s->source;
            // The bind serves as a check: it fails if the given source is not an address this host
            // may use.
            sock_bind_or_die(probe, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
        } else {
            if (sock_enable_socket_level_option(probe, SO_DONTROUTE) != 0)
                msg_print_error_errno("setsockopt(%s)", "SO_DONTROUTE");
            address.sin_port = htons(1025);
            address.sin_addr = s->target;
            // Connecting a UDP socket sends nothing; it makes the kernel pick a route and a local
            // address, which getsockname then reads.
            sock_connect_or_die(probe, reinterpret_cast<struct sockaddr *>(&address),
                                sizeof address);
            socklen_t length = sizeof address;
            if (getsockname(probe, reinterpret_cast<struct sockaddr *>(&address), &length) != 0 ||
                address.sin_family != AF_INET)
                msg_die_text("no IP address configured");
            s->source = address.sin_addr;
        }
        close(probe);
    }

    s->me.sll_family = AF_PACKET;
    s->me.sll_ifindex = index;
    s->me.sll_protocol = htons(ETH_P_ARP);
    sock_bind_or_die(PACKET_FD, reinterpret_cast<struct sockaddr *>(&s->me), sizeof s->me);
    socklen_t length = sizeof s->me;
    // After the bind, this fills in the interface's hardware address and its length, which the
    // packets and the answer checks depend on.
    if (getsockname(PACKET_FD, reinterpret_cast<struct sockaddr *>(&s->me), &length) != 0)
        msg_die_errno_text("getsockname");
    if (s->me.sll_halen == 0) {
        msg_print_error(pattern, "is not ARPable (no ll address)");
        return not_arpable_status;
    }
    // Must follow getsockname, so that the index, protocol and address length are copied too; only
    // the address itself is then changed to broadcast.
    s->he = s->me;
    memset(s->he.sll_addr, 0xff, s->he.sll_halen);

    if (!(s->options & OPT_QUIET)) {
        char target_out[INET_ADDRSTRLEN], source_out[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &s->target, target_out, sizeof target_out);
        inet_ntop(AF_INET, &s->source, source_out, sizeof source_out);
        printf("ARPING %s", target_out);
        printf(" from %s %s\n", source_out, iface);
        fflush(stdout);
    }

    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    sigaddset(&blocked, SIGINT);
    // Both signals stay blocked except inside ppoll, which installs the waiting mask for the time
    // it sleeps. A signal arriving between the flag tests and the next wait is therefore held back
    // and wakes ppoll instead of being missed.
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    // Removed explicitly in case the process was started with them blocked.
    sigdelset(&waiting, SIGALRM);
    sigdelset(&waiting, SIGINT);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
    action.sa_handler = on_interrupt;
    sigaction(SIGINT, &action, nullptr);
    g_alarm = 0;
    g_interrupt = 0;

    // Set before the first round, which measures the -w limit from it.
    s->start_us = now_us();
    send_round(s);
    for (;;) {
        struct pollfd wait = {PACKET_FD, POLLIN, 0};
        // No timeout is needed, since the alarm set by send_round interrupts the wait.
        int ready = ppoll(&wait, 1, nullptr, &waiting);
        if (g_interrupt)
            finish(s);
        if (g_alarm) {
            g_alarm = 0;
            send_round(s);
        }
        // An interrupted wait returns -1; its signal has been handled above, and there is no
        // packet to read.
        if (ready <= 0)
            continue;
        unsigned char buffer[4096];
        struct sockaddr_ll from;
        socklen_t from_length = sizeof from;
        // Must not block: the signals are masked here, so a wait in this call could not be ended
        // by the alarm or an interrupt.
        ssize_t got = recvfrom(PACKET_FD, buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<struct sockaddr *>(&from), &from_length);
        if (got < 0) {
            if (errno != EINTR && errno != EAGAIN)
                msg_print_error_errno_text("recvfrom");
            continue;
        }
        receive_packet(s, buffer, size_t(got), &from);
    }
}
