// ip: the applet entry and ip address (adding, changing and deleting
// interface addresses; listing and flushing them with their link lines).
#include "rtnl.h"  // first: the interface headers in order

#include <arpa/inet.h>
#include <fnmatch.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "ip.h"
#include "messages.h"
#include "misc.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Routes the ip applet's first word to a subcommand handler and carries out the address commands.
// Adding, changing or deleting builds a single netlink request from the words. Listing fills one
// filter record, gathers the link dump and then the address dump into lists, and prints each link
// followed by the addresses that carry its index. Flushing runs an address dump through the same
// printer, which queues deletions in a buffer instead of printing. The printers receive only a
// message, so the filter reaches them through a file-level variable that the list or flush call
// resets and fills first.
struct AddrFilter {
    const char *label;
    char *flush_buffer;
    size_t flush_used;
    size_t flush_size;
    RtnetlinkHandle *handle;
    uint32_t scope;
    uint32_t scope_mask;
    uint32_t flags;
    uint32_t flags_mask;
    int index;
    bool show_qlen;
    bool up;
    uint8_t family;
    bool flush_pending;
    InetPrefix to;
};

// Static storage starts it zeroed, and a zeroed filter accepts everything: index 0, a null label,
// family 0 and zero masks each mean no restriction. Without a flush buffer the address printer
// prints rather than queues.
AddrFilter g_addr_filter;

using Handler = int (*)(char **);

// Appends a deletion request for message to the flush buffer, sending the
// buffer first when it is full.
void queue_flush(AddrFilter *filter, struct nlmsghdr *message, uint16_t type)
{
    // Messages packed into one buffer must each start on a netlink alignment boundary, so space is
    // counted in aligned lengths even though only nlmsg_len bytes are copied below.
    size_t length = NLMSG_ALIGN(message->nlmsg_len);
    // The test comes before the copy, so a message is never split. With 3584 bytes and messages of
    // 76 bytes, 47 fit (3572 bytes) and the 48th sends the buffer first.
    if (filter->flush_used + length > filter->flush_size) {
        if (netlink_send_checked(filter->handle, filter->flush_buffer, filter->flush_used) < 0) {
            msg_print_error_errno_text("can't send flush request");
            msg_die_silently();
        }
        // The buffer is reused from the start, and the current message is still appended below.
        // flush_used is therefore above zero after each call, which the flush loop relies on to
        // know that something matched.
        filter->flush_used = 0;
    }
    auto *copy = reinterpret_cast<struct nlmsghdr *>(filter->flush_buffer + filter->flush_used);
    // The dumped message already names the address, its interface and its prefix, so it becomes
    // the deletion request once the type, flags and sequence number are rewritten.
    memcpy(copy, message, message->nlmsg_len);
    copy->nlmsg_type = type;
    // Assigned rather than combined, because the flags of a dump reply, such as the multipart
    // mark, have no place in a request.
    copy->nlmsg_flags = NLM_F_REQUEST;
    // The sequence number of the dump is replaced by a fresh one from the handle, so each queued
    // deletion has its own.
    copy->nlmsg_seq = ++filter->handle->seq;
    filter->flush_used += length;
    filter->flush_pending = true;
}

}  // namespace

// ---- The applet ------------------------------------------------------------------------

int ip_applet(int, char **argv)
{
    char **words = ip_parse_global_options(argv + 1);
    static const char commands[] = "address\0route\0r\0link\0tunnel\0tunl\0rule\0neigh\0";
    // Runs parallel to the names above, with aliases repeated: index 1 (route) and index 2 (r)
    // both reach iproute_command, and 4 and 5 both reach iptunnel_command. A new name needs a
    // handler at the same position.
    static const Handler handlers[] = {ipaddr_command, iproute_command, iproute_command,
                                       iplink_command, iptunnel_command, iptunnel_command,
                                       iprule_command, ipneigh_command};
    // No command word at all gives -1, the same as an unknown one, so both end in the usage text.
    int i = *words ? str_index_in_list_abbrev(commands, *words) : -1;
    if (i < 0)
        applet_print_usage_exit();
    return handlers[i](words + 1);
}

// ---- Printers ----------------------------------------------------------------------------

int iplink_print(struct nlmsghdr *message)
{
    AddrFilter *filter = &g_addr_filter;
    if (message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK)
        return 0;
    // The length is checked before the payload is read, since the fields and the attribute length
    // below both assume a whole ifinfomsg.
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return -1;
    auto *info = static_cast<struct ifinfomsg *>(NLMSG_DATA(message));
    if (filter->index && info->ifi_index != filter->index)
        return 0;
    if (filter->up && !(info->ifi_flags & IFF_UP))
        return 0;
    // Indexed directly by attribute type, hence the extra slot for IFLA_MAX itself; a null entry
    // means that the message did not carry the attribute.
    struct rtattr *attrs[IFLA_MAX + 1];
    netlink_index_attrs(attrs, IFLA_MAX, IFLA_RTA(info),
                        int(message->nlmsg_len - NLMSG_LENGTH(sizeof *info)));
    if (!attrs[IFLA_IFNAME]) {
        msg_print_error_text("nil ifname");
        return -1;
    }
    const char *name = static_cast<const char *>(RTA_DATA(attrs[IFLA_IFNAME]));
    // The label is matched against the link name only when links themselves are being listed. With
    // an address family such as inet chosen, the label selects addresses instead and is tested in
    // address_matches.
    if (filter->label && (!filter->family || filter->family == AF_PACKET) &&
        fnmatch(filter->label, name, 0) != 0)
        return 0;
    if (message->nlmsg_type == RTM_DELLINK)
        printf("Deleted ");
    printf("%d: %s", info->ifi_index, name);
    // Three cases are kept apart: -1 when there is no lower link attribute, 0 when the attribute
    // names none, and a positive index for a real lower link. A VLAN on eth0 starts as "5:
    // eth0.10@eth0: <", a plain link as "2: eth0: <".
    int linked = -1;
    if (attrs[IFLA_LINK]) {
        linked = int(rta_u32(attrs[IFLA_LINK]));
        if (linked == 0)
            printf("@NONE: ");
        else
            printf("@%s: ", ifcache_index_to_name(linked));
    } else {
        printf(": ");
    }
    printf("<");
    uint32_t flags = info->ifi_flags;
    // An interface that is up but not running is shown by this word; the running bit is masked out
    // of the flag list below, so it does not turn up there as an unnamed remainder.
    if ((flags & IFF_UP) && !(flags & IFF_RUNNING))
        printf("NO-CARRIER,");
    static const uint32_t masks[] = {IFF_LOOPBACK, IFF_BROADCAST, IFF_POINTOPOINT,
                                     IFF_MULTICAST, IFF_NOARP,    IFF_UP,
                                     0x10000};
    static const char names[] =
        "LOOPBACK\0BROADCAST\0POINTOPOINT\0MULTICAST\0NOARP\0UP\0LOWER_UP\0";
    // Collects the bits that have a name, to tell below whether the remainder follows a printed
    // name.
    uint32_t named = 0;
    for (uint32_t m : masks)
        named |= m;
    uint32_t rest = bits_print_names(masks, names, flags & ~uint32_t(IFF_RUNNING), ",");
    // Bits without a name are shown together in hex, and the comma is added only when a named flag
    // came before them.
    if (rest)
        printf("%s%x", (flags & named) ? "," : "", rest);
    if (linked > 0) {
        // A result of zero is treated as nothing known about the lower link, so M-DOWN appears
        // only when some flags are recorded and the up bit is missing from them.
        uint32_t linked_flags = ifcache_index_flags(linked);
        if (linked_flags && !(linked_flags & IFF_UP))
            printf(",M-DOWN");
    }
    printf("> ");
    if (attrs[IFLA_MTU])
        printf("mtu %u ", rta_u32(attrs[IFLA_MTU]));
    if (attrs[IFLA_QDISC])
        printf("qdisc %s ", static_cast<const char *>(RTA_DATA(attrs[IFLA_QDISC])));
    if (attrs[IFLA_MASTER])
        printf("master %s ", ifcache_index_to_name(int(rta_u32(attrs[IFLA_MASTER]))));
    // Set by ipaddr_list_or_flush; with the filter merely zeroed, no socket is opened here.
    if (filter->show_qlen) {
        struct ifreq request;
        memset(&request, 0, sizeof request);
        str_copy_ifname(request.ifr_name, name);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The queue length comes from an ioctl by interface name, not from the message. A failed
        // socket or ioctl is reported and the rest of the line still follows; a length of zero
        // prints nothing.
        if (fd >= 0 && ioctl(fd, SIOCGIFTXQLEN, &request) == 0) {
            if (request.ifr_qlen)
                printf("qlen %d", request.ifr_qlen);
        } else {
            msg_print_error_errno_text("SIOCGIFTXQLEN");
        }
        if (fd >= 0)
            close(fd);
    }
    // The hardware address line belongs to link output, so it is dropped when a network family
    // such as inet was asked for.
    if (!filter->family || filter->family == AF_PACKET) {
        char type_buffer[16];
        char text[64];
        printf("%c    link/%s ", g_ip_options.separator, hwtype_to_text(info->ifi_type, type_buffer));
        if (attrs[IFLA_ADDRESS])
            fputs(hwaddr_to_text(static_cast<unsigned char *>(RTA_DATA(attrs[IFLA_ADDRESS])),
                                 int(RTA_PAYLOAD(attrs[IFLA_ADDRESS])), info->ifi_type, text,
                                 sizeof text),
                  stdout);
        if (attrs[IFLA_BROADCAST]) {
            // On a point-to-point link this attribute holds the address of the far end, not a
            // broadcast address.
            fputs(flags & IFF_POINTOPOINT ? " peer " : " brd ", stdout);
            fputs(hwaddr_to_text(static_cast<unsigned char *>(RTA_DATA(attrs[IFLA_BROADCAST])),
                                 int(RTA_PAYLOAD(attrs[IFLA_BROADCAST])), info->ifi_type, text,
                                 sizeof text),
                  stdout);
        }
    }
    putchar('\n');
    return 0;
}

namespace {

// The attributes of an address message with IFA_LOCAL and IFA_ADDRESS
// standing in for each other; NULL for a message too short.
struct ifaddrmsg *address_attrs(struct nlmsghdr *message, struct rtattr **attrs)
{
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
        return nullptr;
    auto *ifa = static_cast<struct ifaddrmsg *>(NLMSG_DATA(message));
    netlink_index_attrs(attrs, IFA_MAX, IFA_RTA(ifa),
                        int(message->nlmsg_len - NLMSG_LENGTH(sizeof *ifa)));
    if (!attrs[IFA_LOCAL])
        attrs[IFA_LOCAL] = attrs[IFA_ADDRESS];
    // After both steps the two entries are either both set or both null, so callers may test
    // IFA_LOCAL alone and then read IFA_ADDRESS.
    if (!attrs[IFA_ADDRESS])
        attrs[IFA_ADDRESS] = attrs[IFA_LOCAL];
    return ifa;
}

// Prefers the 32-bit attribute over the header field, which has only 8 bits and cannot hold flags
// such as IFA_F_NOPREFIXROUTE (0x200). Without the attribute the header field is used.
uint32_t address_flags(struct ifaddrmsg *ifa, struct rtattr **attrs)
{
    return attrs[IFA_FLAGS] ? rta_u32(attrs[IFA_FLAGS]) : ifa->ifa_flags;
}

// Whether the address passes the label and "to" filters.
bool address_matches(AddrFilter *filter, struct ifaddrmsg *ifa, struct rtattr **attrs)
{
    if (filter->label) {
        // An address without a label of its own is matched by the name of its interface, so a
        // pattern like "eth*" also works for IPv6 addresses.
        const char *label = attrs[IFA_LABEL] ? static_cast<const char *>(RTA_DATA(attrs[IFA_LABEL]))
                                             : ifcache_index_to_name(int(ifa->ifa_index));
        if (fnmatch(filter->label, label, 0) != 0)
            return false;
    }
    if (filter->to.family && attrs[IFA_LOCAL]) {
        InetPrefix local;
        memset(&local, 0, sizeof local);
        local.family = ifa->ifa_family;
        size_t n = RTA_PAYLOAD(attrs[IFA_LOCAL]);
        // The payload length comes from the message, so the copy is capped at 16 bytes, the size
        // of an IPv6 address. A shorter address leaves the rest of the zeroed record at zero.
        memcpy(local.data, RTA_DATA(attrs[IFA_LOCAL]), n > 16 ? 16 : n);
        if (ipprefix_match(&local, &filter->to, filter->to.bitlen) != 0)
            return false;
    }
    return true;
}

}  // namespace

// Applies the filter to one address message and then either queues its deletion or prints it,
// depending on whether the filter has a flush buffer. It returns 0 for a message that is filtered
// out as well as for one that is handled, and -1 only for one too short to read.
int ipaddr_print(struct nlmsghdr *message)
{
    AddrFilter *filter = &g_addr_filter;
    if (message->nlmsg_type != RTM_NEWADDR && message->nlmsg_type != RTM_DELADDR)
        return 0;
    // While flushing, only addresses that exist may be queued; a deletion notice names one that is
    // already gone.
    if (filter->flush_buffer && message->nlmsg_type != RTM_NEWADDR)
        return 0;
    struct rtattr *attrs[IFA_MAX + 1];
    struct ifaddrmsg *ifa = address_attrs(message, attrs);
    if (!ifa) {
        msg_print_error("wrong nlmsg len %d", int(message->nlmsg_len));
        return -1;
    }
    uint32_t flags = address_flags(ifa, attrs);
    if (filter->index && filter->index != int(ifa->ifa_index))
        return 0;
    // The exclusive or marks the bits that differ and the mask keeps those that matter, so a zero
    // mask lets every scope through. The flags test below works the same way.
    if ((ifa->ifa_scope ^ filter->scope) & filter->scope_mask)
        return 0;
    if ((flags ^ filter->flags) & filter->flags_mask)
        return 0;
    if (!address_matches(filter, ifa, attrs))
        return 0;
    // Comes after all the filters, so a flush deletes exactly what a listing with the same address
    // filters would select.
    if (filter->flush_buffer) {
        queue_flush(filter, message, RTM_DELADDR);
        return 0;
    }
    if (message->nlmsg_type == RTM_DELADDR)
        printf("Deleted ");
    // In one-line mode the lister prints no link line before the addresses, so each address line
    // has to name its interface itself.
    if (g_ip_options.oneline)
        printf("%u: %s", ifa->ifa_index, ifcache_index_to_name(int(ifa->ifa_index)));
    if (ifa->ifa_family == AF_INET)
        printf("    inet ");
    else if (ifa->ifa_family == AF_INET6)
        printf("    inet6 ");
    else
        printf("    family %d ", ifa->ifa_family);
    if (attrs[IFA_LOCAL]) {
        fputs(ipaddr_to_text(ifa->ifa_family, RTA_DATA(attrs[IFA_LOCAL])), stdout);
        if (memcmp(RTA_DATA(attrs[IFA_ADDRESS]), RTA_DATA(attrs[IFA_LOCAL]), 4) != 0)
            printf(" peer %s/%d ", ipaddr_to_text(ifa->ifa_family, RTA_DATA(attrs[IFA_ADDRESS])),
                   ifa->ifa_prefixlen);
        else
            printf("/%d ", ifa->ifa_prefixlen);
    }
    if (attrs[IFA_BROADCAST])
        printf("brd %s ", ipaddr_to_text(ifa->ifa_family, RTA_DATA(attrs[IFA_BROADCAST])));
    if (attrs[IFA_ANYCAST])
        printf("any %s ", ipaddr_to_text(ifa->ifa_family, RTA_DATA(attrs[IFA_ANYCAST])));
    printf("scope %s ", rtnames_scope_to_text(ifa->ifa_scope));
    static const uint32_t masks[] = {IFA_F_SECONDARY, IFA_F_TENTATIVE, IFA_F_DADFAILED,
                                     IFA_F_DEPRECATED};
    static const char *const words[] = {"secondary ", "tentative ", "dadfailed ",
                                        "deprecated "};
    // Each flag that is printed is also cleared, so whatever is left at the end is known to have
    // no word here.
    for (size_t i = 0; i < 4; i++)
        if (flags & masks[i]) {
            fputs(words[i], stdout);
            flags &= ~masks[i];
        }
    // The word stands for a missing bit: flags 0x80 (permanent) print nothing, 0x81 prints
    // "secondary ", and 0x40 prints "tentative dynamic ".
    if (!(flags & IFA_F_PERMANENT))
        fputs("dynamic ", stdout);
    flags &= ~uint32_t(IFA_F_PERMANENT);
    if (flags & IFA_F_NOPREFIXROUTE) {
        fputs("noprefixroute ", stdout);
        flags &= ~uint32_t(IFA_F_NOPREFIXROUTE);
    }
    // Only bits that none of the steps above consumed get here, shown in hex.
    if (flags)
        printf("flags %02x ", flags);
    if (attrs[IFA_LABEL])
        fputs(static_cast<const char *>(RTA_DATA(attrs[IFA_LABEL])), stdout);
    if (attrs[IFA_CACHEINFO]) {
        auto *ci = static_cast<struct ifa_cacheinfo *>(RTA_DATA(attrs[IFA_CACHEINFO]));
        // The longest text, " preferred_lft " with an 11-character number and "sec", takes 29
        // characters and the terminator, so it fits in 32. Longer wording needs larger buffers.
        char valid[32], preferred[32];
        // All bits set marks an unlimited lifetime; printed through the signed conversion below it
        // would come out as -1.
        if (ci->ifa_valid == 0xffffffffu)
            strcpy(valid, "valid_lft forever");
        else
            sprintf(valid, "valid_lft %dsec", int(ci->ifa_valid));
        if (ci->ifa_prefered == 0xffffffffu)
            strcpy(preferred, " preferred_lft forever");
        else
            sprintf(preferred, " preferred_lft %dsec", int(ci->ifa_prefered));
        printf("%c       %s%s", g_ip_options.separator, valid, preferred);
    }
    putchar('\n');
    return 0;
}

// ---- Modify --------------------------------------------------------------------------------

namespace {

// Bytes for the whole request, header and attributes together. The same figure is passed as the
// capacity to each call that appends an attribute, so the buffer and the limit stay equal.
constexpr size_t MODIFY_SIZE = 280;

// Builds one address request from the words and sends it. Type and extra_flags decide whether it
// adds, changes or deletes. Options may come in any order, so defaults that depend on several of
// them are worked out after the loop. Returns 0 on success, 1 for lifetimes that contradict each
// other and 2 when the netlink exchange fails.
int ipaddr_modify(int type, int extra_flags, char **words)
{
    // The union gives the byte buffer the alignment of the header, which is read and written in
    // place.
    union {
        struct nlmsghdr header;
        char bytes[MODIFY_SIZE];
    } request;
    memset(&request, 0, sizeof request);
    struct nlmsghdr *h = &request.header;
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    h->nlmsg_flags = uint16_t(NLM_F_REQUEST | extra_flags);
    h->nlmsg_type = uint16_t(type);
    auto *ifa = static_cast<struct ifaddrmsg *>(NLMSG_DATA(h));
    // May still be 0, for no family chosen. The first address parsed then sets it, and later
    // addresses are parsed under that family.
    ifa->ifa_family = g_ip_options.family;

    static const char keywords[] = "peer\0remote\0broadcast\0brd\0anycast\0valid_lft\0"
                                   "preferred_lft\0scope\0dev\0label\0noprefixroute\0local\0";
    const char *device = nullptr;
    const char *label = nullptr;
    InetPrefix local, peer;
    memset(&local, 0, sizeof local);
    memset(&peer, 0, sizeof peer);
    bool have_local = false, have_peer = false, have_broadcast = false, have_anycast = false;
    bool scope_given = false;
    // Remembers a computed broadcast for later, since the local address and the prefix length may
    // follow this word on the command line.
    int broadcast_sign = 0;  // '+' or '-'
    bool lifetimes = false, valid_given = false, preferred_given = false;
    // Both lifetimes start as forever, the largest 32-bit value, so a limited valid_lft also needs
    // a preferred_lft that is no longer; on its own it fails the comparison further down.
    uint32_t valid = 0xffffffffu, preferred = 0xffffffffu;

    for (; *words; words++) {
        int k = str_index_in_list(keywords, *words);
        const char *keyword = *words;
        switch (k) {
        case 0:
        case 1:  // peer, remote
            words = ipargs_next_or_die(words);
            if (have_peer)
                ipargs_duplicate_or_die("peer", *words);
            ipprefix_parse_or_die(&peer, *words, ifa->ifa_family);
            if (!ifa->ifa_family)
                ifa->ifa_family = peer.family;
            netlink_put_attr(h, MODIFY_SIZE, IFA_ADDRESS, peer.data, peer.bytelen);
            have_peer = true;
            break;
        case 2:
        case 3: {  // broadcast, brd
            words = ipargs_next_or_die(words);
            if (have_broadcast)
                ipargs_duplicate_or_die("broadcast", *words);
            if (strcmp(*words, "+") == 0 || strcmp(*words, "-") == 0) {
                broadcast_sign = **words;
            } else {
                InetPrefix address;
                ipaddr_parse_or_die(&address, *words, ifa->ifa_family);
                if (!ifa->ifa_family)
                    ifa->ifa_family = address.family;
                netlink_put_attr(h, MODIFY_SIZE, IFA_BROADCAST, address.data, address.bytelen);
            }
            have_broadcast = true;
            break;
        }
        case 4: {  // anycast
            words = ipargs_next_or_die(words);
            if (have_anycast)
                ipargs_duplicate_or_die("anycast", *words);
            InetPrefix address;
            ipaddr_parse_or_die(&address, *words, ifa->ifa_family);
            if (!ifa->ifa_family)
                ifa->ifa_family = address.family;
            netlink_put_attr(h, MODIFY_SIZE, IFA_ANYCAST, address.data, address.bytelen);
            have_anycast = true;
            break;
        }
        case 5:
        case 6: {  // valid_lft, preferred_lft
            words = ipargs_next_or_die(words);
            // The references let both keywords share one body while each keeps its own value and
            // duplicate check.
            bool &given = k == 5 ? valid_given : preferred_given;
            uint32_t &value = k == 5 ? valid : preferred;
            if (given)
                ipargs_duplicate_or_die(keyword, *words);
            value = strcmp(*words, "forever") == 0 ? 0xffffffffu
                                                   : num_parse_u32_arg_or_die(*words, keyword);
            given = lifetimes = true;
            break;
        }
        case 7: {  // scope
            words = ipargs_next_or_die(words);
            uint32_t scope;
            if (rtnames_scope_from_text(&scope, *words) != 0)
                ipargs_invalid_or_die(*words, "scope");
            ifa->ifa_scope = uint8_t(scope);
            scope_given = true;
            break;
        }
        case 8:  // dev
            words = ipargs_next_or_die(words);
            device = *words;
            break;
        case 9:  // label
            words = ipargs_next_or_die(words);
            label = *words;
            netlink_put_attr(h, MODIFY_SIZE, IFA_LABEL, label, strlen(label) + 1);
            break;
        case 10:  // noprefixroute
            netlink_put_u32_attr(h, MODIFY_SIZE, IFA_FLAGS, IFA_F_NOPREFIXROUTE);
            break;
        default:  // local, or the address itself
            if (k == 11)
                words = ipargs_next_or_die(words);
            if (have_local)
                ipargs_garbage_or_die("local", *words);
            ipprefix_parse_or_die(&local, *words, ifa->ifa_family);
            if (!ifa->ifa_family)
                ifa->ifa_family = local.family;
            netlink_put_attr(h, MODIFY_SIZE, IFA_LOCAL, local.data, local.bytelen);
            have_local = true;
            break;
        }
    }
    if (!device)
        msg_die_text("need \"dev IFACE\"");
    // The label has to begin with the device name: "eth0:1" is accepted for eth0 and "eth1" is
    // not. The comparison covers the length of the device name only, so any ending will do.
    if (label && strncmp(device, label, strlen(device)) != 0)
        msg_die("\"dev\" (%s) must match \"label\" (%s)", device, label);
    // Without a peer, the interface address also serves as the prefix address. A deletion gets no
    // such default and carries only what the user named.
    if (type != RTM_DELADDR && !have_peer && have_local)
        netlink_put_attr(h, MODIFY_SIZE, IFA_ADDRESS, local.data, local.bytelen);
    // The prefix length describes the far side when a peer is given, so the peer's wins over the
    // one written with the local address.
    if (have_peer)
        ifa->ifa_prefixlen = uint8_t(peer.bitlen);
    else if (have_local)
        ifa->ifa_prefixlen = uint8_t(local.bitlen);
    if (broadcast_sign && type != RTM_DELADDR) {
        if (ifa->ifa_family != AF_INET)
            msg_die_text("broadcast can be set only for IPv4 addresses");
        // Prefixes of 31 and 32 bits have no separate broadcast address, so the sign is accepted
        // but adds nothing.
        if (ifa->ifa_prefixlen <= 30) {
            // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly. The
            // mask is put into network order to match the stored address.
            uint32_t mask = ifa->ifa_prefixlen ? htonl(0xffffffffu << (32 - ifa->ifa_prefixlen))
                                               : 0;
            uint32_t broadcast = broadcast_sign == '+' ? (local.data[0] | ~mask)
                                                       : (local.data[0] & mask);
            netlink_put_attr(h, MODIFY_SIZE, IFA_BROADCAST, &broadcast, 4);
        }
    }
    if (!scope_given && type != RTM_DELADDR) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(local.data);
        ifa->ifa_scope = have_local && local.family == AF_INET && bytes[0] == 127 ? RT_SCOPE_HOST
                                                                                 : 0;
    }
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    ifcache_load(&handle);
    ifa->ifa_index = uint32_t(iface_index_or_die(device));
    if (lifetimes) {
        // Only checked when a lifetime word was given; otherwise both stay at forever and no cache
        // information is sent.
        if (valid == 0) {
            fd_write_text_stderr("valid_lft is zero\n");
            return 1;
        }
        if (valid < preferred) {
            fd_write_text_stderr("preferred_lft is greater than valid_lft\n");
            return 1;
        }
        struct ifa_cacheinfo ci;
        memset(&ci, 0, sizeof ci);
        ci.ifa_prefered = preferred;
        ci.ifa_valid = valid;
        netlink_put_attr(h, MODIFY_SIZE, IFA_CACHEINFO, &ci, sizeof ci);
    }
    int status = netlink_transact(&handle, h, nullptr) < 0 ? 2 : 0;
    netlink_route_close(&handle);
    return status;
}

// Whether any kept address message passes the filters for this link.
bool link_has_address(AddrFilter *filter, int index, KeptMessage *addresses)
{
    // Repeats the tests of ipaddr_print without printing, so that a link can be left out before
    // its own line is written. A filter added to one of them needs its match in the other, or
    // links show up with no addresses beneath them.
    for (KeptMessage *m = addresses; m; m = m->next) {
        struct rtattr *attrs[IFA_MAX + 1];
        struct ifaddrmsg *ifa = address_attrs(&m->header, attrs);
        if (!ifa || int(ifa->ifa_index) != index)
            continue;
        if (filter->family && filter->family != ifa->ifa_family)
            continue;
        if ((ifa->ifa_scope ^ filter->scope) & filter->scope_mask)
            continue;
        if ((address_flags(ifa, attrs) ^ filter->flags) & filter->flags_mask)
            continue;
        if (!address_matches(filter, ifa, attrs))
            continue;
        return true;
    }
    return false;
}

// Copies one dumped message to the end of a list. The user argument points to the caller's tail
// pointer, which is moved to the new node's next field, so appending keeps dump order and needs no
// walk. Ownership passes to the list, which free_kept releases.
int collect_address(const struct sockaddr_nl *, struct nlmsghdr *message, void *user)
{
    auto **tail = static_cast<KeptMessage ***>(user);
    // The message is stored inside the node, so the size is the header's offset plus the real
    // message length, not the size of the node type.
    auto *kept = static_cast<KeptMessage *>(
        mem_alloc_or_die(offsetof(KeptMessage, header) + message->nlmsg_len));
    kept->next = nullptr;
    memcpy(&kept->header, message, message->nlmsg_len);
    **tail = kept;
    *tail = &kept->next;
    return 0;
}

// Fits ipaddr_print to the signature of a dump callback. The flush buffer is set by then, so
// matching addresses are queued and nothing is printed.
int print_for_flush(const struct sockaddr_nl *, struct nlmsghdr *message, void *)
{
    return ipaddr_print(message);
}

// Accepts an empty list. The next pointer is read before the node is freed, because it lies inside
// that node.
void free_kept(KeptMessage *m)
{
    while (m) {
        KeptMessage *next = m->next;
        free(m);
        m = next;
    }
}

}  // namespace

// Resets the filter, reads the selection words, loads the links and then either deletes or prints
// the matching addresses. It also serves ip link, which sets the family to AF_PACKET beforehand so
// that only link lines appear.
int ipaddr_list_or_flush(char **words, bool flush)
{
    AddrFilter *filter = &g_addr_filter;
    // Clears any earlier selection, and above all the flush buffer pointer, which by itself
    // switches ipaddr_print from printing to deleting.
    memset(filter, 0, sizeof *filter);
    // The filter is given pointers to this array and to the local handle, so they hold only until
    // this function returns.
    alignas(struct nlmsghdr) char flush_buffer[IP_FLUSH_BUFFER_SIZE];
    if (flush) {
        // A flush without any selection is refused, so that a bare "flush" does not remove every
        // address.
        if (!*words)
            ipargs_requires_or_die("flush");
        if (g_ip_options.family == AF_PACKET)
            msg_die_text("can't flush link addresses");
    }
    filter->family = g_ip_options.family;
    filter->show_qlen = true;
    const char *device = nullptr;
    static const char keywords[] = "to\0scope\0up\0label\0dev\0";
    for (; *words; words++) {
        switch (str_index_in_list(keywords, *words)) {
        case 0:
            words = ipargs_next_or_die(words);
            ipprefix_parse_or_die(&filter->to, *words, filter->family);
            if (!filter->family)
                filter->family = filter->to.family;
            break;
        case 1: {
            words = ipargs_next_or_die(words);
            ipargs_scope_filter_or_die(*words, &filter->scope, &filter->scope_mask);
            break;
        }
        case 2:
            filter->up = true;
            break;
        case 3:
            words = ipargs_next_or_die(words);
            filter->label = *words;
            break;
        case 4:
            words = ipargs_next_or_die(words);
            [[fallthrough]];
        default:
            // A bare word and the word after "dev" share this step, and a second device is
            // rejected whichever way it was written.
            if (device)
                ipargs_garbage_or_die("dev", *words);
            device = *words;
            break;
        }
    }
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    KeptMessage *links = nullptr;
    KeptMessage **tail = &links;
    netlink_send_dump_request(&handle, g_ip_options.family, RTM_GETLINK);
    netlink_walk_dump(&handle, ifcache_collect, &tail);
    // Looked up after the link dump has gone through ifcache_collect. Index 0 stays in place when
    // no device is named and means all links.
    if (device)
        filter->index = iface_index_or_die(device);

    if (flush) {
        filter->flush_buffer = flush_buffer;
        filter->flush_size = sizeof flush_buffer;
        filter->handle = &handle;
        // Each round dumps the addresses that remain and deletes the matches. The loop ends only
        // after a dump in which nothing matched, so addresses that survive or appear during a
        // round are met in the next one.
        for (;;) {
            filter->flush_used = 0;
            filter->flush_pending = false;
            netlink_send_dump_request(&handle, filter->family, RTM_GETADDR);
            netlink_walk_dump(&handle, print_for_flush, nullptr);
            if (!filter->flush_used)
                break;
            // Sends the last, partly filled batch; fuller ones have already gone out from
            // queue_flush during the dump.
            if (netlink_send_checked(&handle, flush_buffer, filter->flush_used) < 0) {
                msg_print_error_errno_text("can't send flush request");
                free_kept(links);
                return 1;
            }
        }
        free_kept(links);
        netlink_route_close(&handle);
        return 0;
    }

    KeptMessage *addresses = nullptr;
    if (filter->family != AF_PACKET) {
        // The dump callback changes this pointer through its address, so it must start at the list
        // head for the first node to become the head.
        KeptMessage **address_tail = &addresses;
        netlink_send_dump_request(&handle, filter->family, RTM_GETADDR);
        netlink_walk_dump(&handle, collect_address, &address_tail);
    }
    for (KeptMessage *l = links; l; l = l->next) {
        if (l->header.nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
            continue;
        auto *info = static_cast<struct ifinfomsg *>(NLMSG_DATA(&l->header));
        // With a network family chosen, a link that has no matching address is left out
        // altogether, including its own line.
        if (filter->family && filter->family != AF_PACKET &&
            !link_has_address(filter, info->ifi_index, addresses))
            continue;
        // One-line mode skips the link line but still has to apply the index and up filters, which
        // iplink_print would otherwise test.
        if (g_ip_options.oneline && filter->family != AF_PACKET) {
            if ((filter->index && info->ifi_index != filter->index) ||
                (filter->up && !(info->ifi_flags & IFF_UP)))
                continue;
        } else if (iplink_print(&l->header) != 0) {
            continue;
        }
        if (filter->family == AF_PACKET)
            continue;
        for (KeptMessage *a = addresses; a; a = a->next) {
            // Kept messages have not been checked yet, so type and length are verified before the
            // interface index is read from the payload.
            if (a->header.nlmsg_type != RTM_NEWADDR ||
                a->header.nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
                continue;
            auto *ifa = static_cast<struct ifaddrmsg *>(NLMSG_DATA(&a->header));
            if (int(ifa->ifa_index) != info->ifi_index ||
                (filter->family && filter->family != ifa->ifa_family))
                continue;
            ipaddr_print(&a->header);
        }
    }
    free_kept(links);
    free_kept(addresses);
    netlink_route_close(&handle);
    return 0;
}

// Maps the action word to a request type and flags. With no word at all it lists, as index 5 is
// "list".
int ipaddr_command(char **words)
{
    static const char commands[] = "add\0change\0chg\0replace\0delete\0list\0show\0lst\0flush\0";
    int k = *words ? str_index_in_list_abbrev(commands, *words) : 5;
    if (k < 0)
        ipargs_invalid_or_die(*words, "ip");
    if (*words)
        words++;
    switch (k) {
    case 0:
        // Create with exclusive makes the kernel refuse an address that already exists. Change
        // passes replace without create, and replace passes both, so it also works when the
        // address is new.
        return ipaddr_modify(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, words);
    case 1:
    case 2:
        return ipaddr_modify(RTM_NEWADDR, NLM_F_REPLACE, words);
    case 3:
        return ipaddr_modify(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, words);
    case 4:
        return ipaddr_modify(RTM_DELADDR, 0, words);
    case 8:
        return ipaddr_list_or_flush(words, true);
    default:
        return ipaddr_list_or_flush(words, false);
    }
}
