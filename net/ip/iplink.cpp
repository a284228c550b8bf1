// ip link: listing links, adding and deleting virtual links, and changing
// a link's state, name, queue length, MTU, address, master, namespace and
// CAN bus parameters.
#include "rtnl.h"  // first: the interface headers in order

#include <arpa/inet.h>
#include <linux/can/netlink.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ip.h"
#include "iplink.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Turns command words into rtnetlink messages and interface ioctls that create, delete and alter
// links. Listing is handed to the address lister with the family set to link level. Each netlink
// request is a fixed buffer that starts as a zeroed header and link record and grows as attributes
// are appended; nested groups get their length once their contents are in. A set command reads its
// words first and then applies them as separate steps, so a failure midway leaves the earlier
// steps in force.
constexpr size_t LINK_REQUEST_SIZE = 1056;

// Gives the raw bytes the alignment of the header and reserves room behind it for attributes.
// LINK_REQUEST_SIZE is also the capacity passed when appending, so the two must stay equal.
union LinkRequest {
    struct nlmsghdr header;
    char bytes[LINK_REQUEST_SIZE];
};

// Zeroes the whole buffer, sets the length to header plus link record, and returns that record so
// the caller can fill in the interface index. Attributes are appended from there, so this has to
// run first. The pointer refers into the request and shares its lifetime.
struct ifinfomsg *link_request_init(LinkRequest *request, int type, int flags)
{
    memset(request, 0, sizeof *request);
    request->header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    request->header.nlmsg_type = uint16_t(type);
    request->header.nlmsg_flags = uint16_t(flags);
    auto *info = static_cast<struct ifinfomsg *>(NLMSG_DATA(&request->header));
    info->ifi_family = g_ip_options.family;
    return info;
}

// Opens a nest at the end of the message; netlink_nest_close sets its length.
size_t nest_open(struct nlmsghdr *h, size_t capacity, int type)
{
    // Taken before the append, which moves the end of the message. The empty attribute lands at
    // this aligned position, and an offset is all nest_close needs to find it again.
    size_t offset = NLMSG_ALIGN(h->nlmsg_len);
    netlink_put_attr(h, capacity, type, nullptr, 0);
    return offset;
}

// Sets the nest's length to everything appended since it was opened, so it must run after the last
// inner attribute. If a nest opens at offset 32 and its 4-byte header is followed by an 8-byte
// kind attribute, the message ends at 44 and the nest length becomes 12.
void nest_close(struct nlmsghdr *h, size_t offset)
{
    auto *nest = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(h) + offset);
    nest->rta_len = uint16_t(NLMSG_ALIGN(h->nlmsg_len) - offset);
}

// Appends the VLAN options inside the data nest that the caller has open. Every keyword takes a
// value. The on/off options are gathered into one flags record, written after the loop, while the
// id and protocol are appended as they are read.
void put_vlan_data(struct nlmsghdr *h, char **words)
{
    static const char keywords[] = "id\0protocol\0reorder_hdr\0gvrp\0mvrp\0loose_binding\0";
    // Ordered like the keywords from reorder_hdr on, not by value: mvrp is 0x8 and loose_binding
    // 0x4. The index is the keyword's position minus 2.
    static const uint32_t flag_bits[] = {0x1, 0x2, 0x8, 0x4};
    struct ifla_vlan_flags flags = {0, 0};
    for (; *words; words++) {
        int k = str_index_in_list_abbrev(keywords, *words);
        if (k < 0)
            ipargs_invalid_or_die(*words, "type vlan");
        const char *keyword = *words;
        words = ipargs_next_or_die(words);
        if (k == 0) {
            uint16_t id = num_parse_u16_arg_or_die(*words, "id");
            netlink_put_attr(h, LINK_REQUEST_SIZE, IFLA_VLAN_ID, &id, 2);
        } else if (k == 1) {
            char lowered[32];
            // Works on a copy, so "802.1Q" matches in any case while the error message still shows
            // the word as it was typed.
            str_copy_bounded(lowered, *words, sizeof lowered);
            str_ascii_lower_in_place(lowered);
            int p = str_index_in_list_abbrev("802.1q\0" "802.1ad\0", lowered);
            if (p < 0)
                msg_die("unknown VLAN encapsulation protocol '%s'", *words);
            // The protocol travels in network byte order, unlike the VLAN id above, which is sent
            // in host order.
            uint16_t protocol = htons(p == 0 ? 0x8100 : 0x88a8);
            netlink_put_attr(h, LINK_REQUEST_SIZE, IFLA_VLAN_PROTOCOL, &protocol, 2);
        } else {
            uint32_t bit = flag_bits[k - 2];
            // The mask tells which flags the request sets and the other field gives their values,
            // so "gvrp on reorder_hdr off" yields mask 0x3 and flags 0x2. A flag that is not named
            // keeps the kernel's default.
            flags.mask |= bit;
            if (ipargs_on_off_or_die(*words, keyword))
                flags.flags |= bit;
            else
                flags.flags &= ~bit;
        }
    }
    if (flags.mask)
        netlink_put_attr(h, LINK_REQUEST_SIZE, IFLA_VLAN_FLAGS, &flags, sizeof flags);
}

// Handles both creation and deletion, since they share their words and most of the message.
// Returns 0 on success, 2 when the netlink exchange fails, and other non-zero values when the
// words do not describe a usable request.
int iplink_add_delete(char **words, int type)
{
    LinkRequest request;
    struct ifinfomsg *info = link_request_init(
        &request, type,
        type == RTM_NEWLINK ? NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL : NLM_F_REQUEST);
    struct nlmsghdr *h = &request.header;
    const char *link = nullptr, *name = nullptr, *kind = nullptr, *device = nullptr,
               *address = nullptr;
    char **type_words = nullptr;
    static const char keywords[] = "link\0name\0type\0dev\0address\0";
    for (; *words; words++) {
        int k = str_index_in_list_abbrev(keywords, *words);
        // A word that is no keyword names the device, so "add eth0.10 type vlan" works without
        // "name" or "dev".
        if (k < 0) {
            device = *words;
            continue;
        }
        words = ipargs_next_or_die(words);
        if (k == 0) {
            link = *words;
        } else if (k == 1) {
            name = *words;
        } else if (k == 2) {
            kind = *words;
            // Everything after the kind belongs to that kind and is read later by its own rules,
            // so the general loop stops here. Options such as link and name must therefore come
            // before "type".
            type_words = words + 1;
            break;
        } else if (k == 3) {
            if (device)
                ipargs_duplicate_or_die("dev", *words);
            device = *words;
        } else {
            address = *words;
        }
    }
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    ifcache_load(&handle);
    if (kind) {
        // The kernel expects the kind and its data nested under one attribute, so this nest stays
        // open until the inner one has been closed.
        size_t linkinfo = nest_open(h, LINK_REQUEST_SIZE, IFLA_LINKINFO);
        netlink_put_attr(h, LINK_REQUEST_SIZE, IFLA_INFO_KIND, kind, strlen(kind));
        // The data nest is added only when words follow the kind; a plain "type dummy" sends just
        // the kind.
        if (*type_words) {
            size_t data = nest_open(h, LINK_REQUEST_SIZE, IFLA_INFO_DATA);
            if (strcmp(kind, "vlan") == 0) {
                put_vlan_data(h, type_words);
            } else if (strcmp(kind, "vrf") == 0) {
                if (strcmp(*type_words, "table") != 0)
                    ipargs_invalid_or_die(*type_words, "type vrf");
                type_words = ipargs_next_or_die(type_words);
                uint32_t table = num_parse_u32_arg_or_die(*type_words, "table");
                netlink_put_u32_attr(h, LINK_REQUEST_SIZE, IFLA_VRF_TABLE, table);
            }
            nest_close(h, data);
        }
        nest_close(h, linkinfo);
    }
    if (type == RTM_DELLINK) {
        // A deletion needs an existing interface, named by either word. With neither there is
        // nothing to look up, and the call ends before sending.
        if (!name) {
            if (!device) {
                netlink_route_close(&handle);
                return 1;
            }
            info->ifi_index = iface_index_or_die(device);
            name = device;
        } else {
            // With both given, the device picks the interface and the name is still sent along
            // below.
            info->ifi_index = iface_index_or_die(device ? device : name);
        }
    } else {
        // The lower link is sent as an index, so its name has to exist already; the lookup ends
        // the program otherwise.
        if (link)
            netlink_put_u32_attr(h, LINK_REQUEST_SIZE, IFLA_LINK,
                                 uint32_t(iface_index_or_die(link)));
        if (address) {
            unsigned char bytes[32];
            int length = hwaddr_from_text(bytes, sizeof bytes, address);
            if (length < 0 || length > int(sizeof bytes)) {
                netlink_route_close(&handle);
                return -1;
            }
            netlink_put_attr(h, LINK_REQUEST_SIZE, IFLA_ADDRESS, bytes, size_t(length));
        }
        // A new link is called after the device word when no name was given. If both are missing,
        // no name attribute is sent.
        if (!name)
            name = device;
    }
    if (name) {
        size_t length = strlen(name);
        // Interface names hold at most 15 characters plus the terminator, 16 bytes in all; the
        // attribute below includes that terminator.
        if (length < 1 || length > 15)
            ipargs_invalid_or_die(name, "name");
        netlink_put_attr(h, LINK_REQUEST_SIZE, IFLA_IFNAME, name, length + 1);
    }
    int status = netlink_transact(&handle, h, nullptr) < 0 ? 2 : 0;
    netlink_route_close(&handle);
    return status;
}

// Opens a socket just for this one request. It ends the program if the exchange fails, so a caller
// that gets control back may take the change as made.
void link_request_send_or_die(LinkRequest *request)
{
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    if (netlink_transact(&handle, &request->header, nullptr) < 0)
        msg_die_silently();
    netlink_route_close(&handle);
}

// Shared path for changes that consist of one 32-bit attribute on an existing link. The request
// lacks the create flag, so it can only alter an interface and not make one.
void iplink_set_u32(const char *device, int type, uint32_t value)
{
    LinkRequest request;
    struct ifinfomsg *info = link_request_init(&request, RTM_NEWLINK, NLM_F_REQUEST);
    info->ifi_index = iface_index_or_die(device);
    netlink_put_u32_attr(&request.header, LINK_REQUEST_SIZE, type, value);
    link_request_send_or_die(&request);
}

}  // namespace

// Index 0 releases the device from its current master, which is how "nomaster" is carried out.
void iplink_set_master(const char *device, int index)
{
    iplink_set_u32(device, IFLA_MASTER, uint32_t(index));
}

// The target namespace is given as the id of a process running in it.
void iplink_set_netns(const char *device, int pid)
{
    iplink_set_u32(device, IFLA_NET_NS_PID, uint32_t(pid));
}

// Reads a decimal fraction and returns it in thousandths, the unit of the CAN timing record:
// "0.875" becomes 875. Any further digits are cut off, not rounded.
uint32_t can_sample_point_parse_or_die(const char *text, const char *keyword)
{
    char *end;
    errno = 0;
    double value = strtod(text, &end);
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // upper limit keeps the product in 32 bits: 4294967 times 1000 is 4294967000, just under
    // 4294967295. Empty text and trailing characters are rejected as well.
    if (errno || end == text || *end || !(value >= 0 && value <= 4294967))
        ipargs_invalid_or_die(text, keyword);
    return uint32_t(value * 1000);
}

// Fills a caller's buffer with a complete CAN change request and returns its length, without
// sending it. The header is set up here rather than by link_request_init because the buffer and
// its capacity come from the caller.
size_t iplink_can_build(struct nlmsghdr *h, size_t capacity, const char *device, int index,
                        char **words)
{
    memset(h, 0, capacity);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    h->nlmsg_type = RTM_NEWLINK;
    h->nlmsg_flags = NLM_F_REQUEST;
    auto *info = static_cast<struct ifinfomsg *>(NLMSG_DATA(h));
    info->ifi_family = g_ip_options.family;
    info->ifi_index = index;
    size_t name_length = strlen(device);
    if (name_length < 2 || name_length > 16)
        ipargs_invalid_or_die(device, "dev");
    netlink_put_attr(h, capacity, IFLA_IFNAME, device, name_length);
    size_t linkinfo = nest_open(h, capacity, IFLA_LINKINFO);
    netlink_put_attr(h, capacity, IFLA_INFO_KIND, "can", 3);
    size_t data = nest_open(h, capacity, IFLA_INFO_DATA);

    // The order carries meaning: 0 to 6 are the nominal timing fields, 7 to 13 the same fields for
    // the data phase, 14 to 22 the on/off modes, and 23 to 25 are handled one by one. Inserting a
    // keyword shifts the bounds used below.
    static const char keywords[] =
        "bitrate\0sample-point\0tq\0prop-seg\0phase-seg1\0phase-seg2\0sjw\0"
        "dbitrate\0dsample-point\0dtq\0dprop-seg\0dphase-seg1\0dphase-seg2\0dsjw\0"
        "loopback\0listen-only\0triple-sampling\0one-shot\0berr-reporting\0fd\0"
        "fd-non-iso\0presume-ack\0cc-len8-dlc\0restart\0restart-ms\0termination\0";
    // One bit for each mode keyword from position 14 on. The values follow the keyword order and
    // are not ascending, since fd-non-iso is 0x80 and presume-ack 0x40.
    static const uint32_t mode_bits[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x80, 0x40, 0x100};
    // Two records with the layout of the kernel's can_bittiming, nominal first. Seven of the eight
    // fields have keywords; the last one stays zero.
    uint32_t timing[2][8];
    memset(timing, 0, sizeof timing);
    struct can_ctrlmode mode = {0, 0};
    for (; *words; words++) {
        int k = str_index_in_list_abbrev(keywords, *words);
        if (k < 0)
            continue;
        const char *keyword = *words;
        // The only keyword without a value, so it is dealt with before the next word is taken.
        if (k == 23) {  // restart
            netlink_put_u32_attr(h, capacity, IFLA_CAN_RESTART, 1);
            continue;
        }
        words = ipargs_next_or_die(words);
        if (k < 14) {
            // Quotient and remainder select the record and the field: "dsample-point" is keyword
            // 8, which gives record 1, field 1. Field 1 is the sample point in both records and is
            // the only one read as a fraction.
            uint32_t *record = timing[k / 7];
            int field = k % 7;
            record[field] = field == 1 ? can_sample_point_parse_or_die(*words, keyword)
                                       : num_parse_u32_arg_or_die(*words, keyword);
        } else if (k < 23) {
            uint32_t bit = mode_bits[k - 14];
            // Marks the mode as one to change. With "off" the mask bit is set while the flag bit
            // stays clear, which asks the kernel to turn the mode off.
            mode.mask |= bit;
            if (strcmp(*words, "on") == 0)
                mode.flags |= bit;
        } else if (k == 24) {
            netlink_put_u32_attr(h, capacity, IFLA_CAN_RESTART_MS,
                                 num_parse_u32_arg_or_die(*words, keyword));
        } else {
            uint16_t termination = num_parse_u16_arg_or_die(*words, keyword);
            netlink_put_attr(h, capacity, IFLA_CAN_TERMINATION, &termination, 2);
        }
    }
    // Field 0 is the bitrate, field 2 the time quantum.
    if (timing[0][0] || timing[0][2])
        netlink_put_attr(h, capacity, IFLA_CAN_BITTIMING, timing[0], sizeof timing[0]);
    // The same condition for the data phase: without a bitrate or a time quantum the record is
    // left out, even if other timing fields were given.
    if (timing[1][0] || timing[1][2])
        netlink_put_attr(h, capacity, IFLA_CAN_DATA_BITTIMING, timing[1], sizeof timing[1]);
    if (mode.mask)
        netlink_put_attr(h, capacity, IFLA_CAN_CTRLMODE, &mode, sizeof mode);
    // The inner nest is closed before the outer one, and both only after the last attribute,
    // because each length runs to the current end of the message.
    nest_close(h, data);
    nest_close(h, linkinfo);
    return h->nlmsg_len;
}

// Builds and sends the CAN request. A failure ends the program inside the calls, so the only value
// returned is 0.
int iplink_set_can(const char *device, char **words)
{
    LinkRequest request;
    iplink_can_build(&request.header, LINK_REQUEST_SIZE, device, iface_index_or_die(device),
                     words);
    link_request_send_or_die(&request);
    return 0;
}

namespace {

// Returns a zeroed ioctl request with the interface name filled in. Each ioctl starts from a new
// one, because the other fields share one union and would keep the previous call's data.
struct ifreq named_request(const char *device)
{
    struct ifreq request;
    memset(&request, 0, sizeof request);
    str_copy_ifname(request.ifr_name, device);
    return request;
}

// Learns the interface's hardware type and address length from a packet socket bound to it, checks
// the given address against them, and only then sets it. Any failure ends the program.
void set_hwaddr(const char *device, const char *text)
{
    int fd = sock_open_or_die(AF_PACKET, SOCK_DGRAM, 0);
    struct ifreq request = named_request(device);
    // Binding a packet socket takes an index, so the name is translated first.
    fd_ioctl_or_die(fd, SIOCGIFINDEX, &request, "SIOCGIFINDEX");
    struct sockaddr_ll me;
    memset(&me, 0, sizeof me);
    me.sll_family = AF_PACKET;
    me.sll_ifindex = request.ifr_ifindex;
    me.sll_protocol = htons(0x0060);
    sock_bind_or_die(fd, reinterpret_cast<struct sockaddr *>(&me), sizeof me);
    socklen_t length = sizeof me;
    // After the bind, the kernel fills in the hardware type and address length of the interface;
    // both are needed below.
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &length) != 0)
        msg_die_errno_text("getsockname");
    close(fd);
    unsigned char bytes[20];
    int limit = me.sll_hatype == ARPHRD_ETHER ? 14 : 19;
    int got = hwaddr_from_text(bytes, limit, text);
    if (got < 0)
        msg_die_silently();
    // The interface request holds 14 address bytes; nothing longer fits.
    if (got != me.sll_halen || got > int(sizeof request.ifr_hwaddr.sa_data))
        msg_die("wrong address (%s) length: expected %d bytes", text, me.sll_halen);
    // The earlier request still holds the index in the space that the address is about to use, so
    // it is built anew.
    request = named_request(device);
    // The kernel compares this with the type of the device, so the value it reported itself is
    // passed back.
    request.ifr_hwaddr.sa_family = me.sll_hatype;
    memcpy(request.ifr_hwaddr.sa_data, bytes, size_t(got));
    fd = ip_socket_any_dgram();
    fd_ioctl_or_die(fd, SIOCSIFHWADDR, &request, "SIOCSIFHWADDR");
    close(fd);
}

// Reads all the words before changing anything, then applies the address, new name, queue length,
// MTU, master, namespace, flags and CAN settings in that order. There is no rollback if a later
// step fails.
int iplink_set(char **words)
{
    static const char keywords[] = "up\0down\0name\0mtu\0qlen\0multicast\0arp\0promisc\0"
                                   "address\0netns\0master\0nomaster\0type\0dev\0";
    const char *device = nullptr, *new_name = nullptr, *address = nullptr;
    // The mask holds the flags that were mentioned and the other variable their wanted values, so
    // flags that were not named keep their current state. For a flag named twice the last word
    // wins.
    uint32_t mask = 0, flags = 0;
    // Here -1 means not given. Zero cannot serve for that, since a master of 0 asks for release.
    int mtu = -1, qlen = -1, netns = -1, master = -1;
    char **can_words = nullptr;
    for (; *words; words++) {
        int k = str_index_in_list_abbrev(keywords, *words);
        const char *keyword = *words;
        switch (k) {
        case 0:
            mask |= IFF_UP;
            flags |= IFF_UP;
            break;
        case 1:
            mask |= IFF_UP;
            flags &= ~uint32_t(IFF_UP);
            break;
        case 2:
            words = ipargs_next_or_die(words);
            new_name = *words;
            break;
        case 3:
        case 4: {
            words = ipargs_next_or_die(words);
            int &value = k == 3 ? mtu : qlen;
            if (value != -1)
                ipargs_duplicate_or_die(keyword, *words);
            value = int(num_parse_u32_arg_or_die(*words, keyword));
            break;
        }
        case 5:
        case 6:
        case 7: {
            words = ipargs_next_or_die(words);
            static const uint32_t bits[] = {IFF_MULTICAST, IFF_NOARP, IFF_PROMISC};
            // Keywords 5 to 7 line up with this table. For arp the meaning is turned around below,
            // because the kernel's flag states the absence of ARP.
            uint32_t bit = bits[k - 5];
            int on = ipargs_on_off_or_die(*words, keyword);
            if (k == 6)
                on = !on;  // arp on clears NOARP
            mask |= bit;
            if (on)
                flags |= bit;
            else
                flags &= ~bit;
            break;
        }
        case 8:
            words = ipargs_next_or_die(words);
            address = *words;
            break;
        case 9:
            words = ipargs_next_or_die(words);
            netns = int(num_parse_u32_arg_or_die(*words, "netns"));
            break;
        case 10:
            words = ipargs_next_or_die(words);
            // Resolved while still parsing, so an unknown master stops the command before any
            // setting has changed.
            master = iface_index_or_die(*words);
            break;
        case 11:
            master = 0;
            break;
        case 12:
            words = ipargs_next_or_die(words);
            if (strcmp(*words, "can") != 0)
                ipargs_invalid_or_die(*words, "type");
            // The remaining words belong to the CAN settings and are left for iplink_can_build.
            can_words = words + 1;
            break;
        case 13:
            words = ipargs_next_or_die(words);
            [[fallthrough]];
        default:
            // Reached by "dev NAME" and by a bare name alike; a second device is an error in
            // either form.
            if (device)
                ipargs_garbage_or_die("dev", *words);
            device = *words;
            break;
        }
        // A break inside the switch leaves only the switch, so the loop needs its own exit once
        // the CAN words begin.
        if (can_words)
            break;
    }
    if (!device)
        ipargs_requires_or_die("\"dev\"");
    // Done while the interface still has its old name, which is the one passed here.
    if (address)
        set_hwaddr(device, address);
    int fd = ip_socket_any_dgram();
    // Renaming to the present name is skipped as there is nothing to do.
    if (new_name && strcmp(new_name, device) != 0) {
        struct ifreq request = named_request(device);
        str_copy_ifname(request.ifr_newname, new_name);
        fd_ioctl_or_die(fd, SIOCSIFNAME, &request, "SIOCSIFNAME");
        // The old name no longer exists after the rename, so every later step has to use the new
        // one.
        device = new_name;
    }
    if (qlen != -1) {
        struct ifreq request = named_request(device);
        request.ifr_qlen = qlen;
        fd_ioctl_or_die(fd, SIOCSIFTXQLEN, &request, "SIOCSIFTXQLEN");
    }
    if (mtu != -1) {
        struct ifreq request = named_request(device);
        request.ifr_mtu = mtu;
        fd_ioctl_or_die(fd, SIOCSIFMTU, &request, "SIOCSIFMTU");
    }
    if (master != -1)
        iplink_set_master(device, master);
    if (netns != -1)
        iplink_set_netns(device, netns);
    if (mask) {
        struct ifreq request = named_request(device);
        fd_ioctl_or_die(fd, SIOCGIFFLAGS, &request, "SIOCGIFFLAGS");
        // The field is a signed short, and going through an unsigned 16-bit type keeps a set top
        // bit from spreading into the upper half.
        uint32_t current = uint16_t(request.ifr_flags);
        // Writes only when a named flag really differs. With current flags 0x1003 and "down" (mask
        // 0x1, flags 0) the difference is 0x1, and 0x1002 is written; if the link is already down,
        // no call is made.
        if ((current ^ flags) & mask) {
            request.ifr_flags = short((current & ~mask) | (flags & mask));
            fd_ioctl_or_die(fd, SIOCSIFFLAGS, &request, "SIOCSIFFLAGS");
        }
    }
    close(fd);
    // Runs last and under the current name, since the CAN request opens its own netlink socket and
    // looks the device up again.
    if (can_words)
        iplink_set_can(device, can_words);
    return 0;
}

}  // namespace

// Picks the action for ip link. With no word it lists, as index 3 is "show", and the other
// spellings of listing fall into the same default branch.
int iplink_command(char **words)
{
    static const char commands[] = "add\0delete\0set\0show\0lst\0list\0";
    int k = *words ? str_index_in_list_abbrev(commands, *words) : 3;
    if (k < 0)
        ipargs_invalid_or_die(*words, "ip");
    if (*words)
        words++;
    switch (k) {
    case 0:
        return iplink_add_delete(words, RTM_NEWLINK);
    case 1:
        return iplink_add_delete(words, RTM_DELLINK);
    case 2:
        return iplink_set(words);
    default:
        // Overrides any family given as a global option. The shared lister takes this family to
        // mean link lines only, and so neither requests nor prints addresses.
        g_ip_options.family = AF_PACKET;
        return ipaddr_list_or_flush(words, false);
    }
}
