// ifconfig: shows interfaces in the classic layout and configures one
// interface word by word through interface ioctls.
#include "ifdisplay.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "sockaddr.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Argument kinds and forms of a keyword.
enum : uint16_t {
    // The low two bits hold one of four argument kinds as a number; the values above them are
    // single bits that can be combined freely.
    ARG_NONE = 0,
    ARG_NUMBER = 1,
    ARG_ADDRESS = 2,
    ARG_HW = 3,
    // Mask for the kind bits, not a fifth kind. It equals ARG_HW, so compare a kind only after
    // masking.
    ARG_KIND = 3,
    ARG_OPTIONAL = 0x10,   // the argument may be left out (broadcast, pointopoint)
    // The argument may be a bare "+", worked out from the address and netmask given earlier on the
    // command line.
    ARG_BROADCAST_PLUS = 0x20,
    FORM_POSITIVE = 0x100,
    FORM_NEGATIVE = 0x200,
    SET_FLAGS = 0x400,     // the positive form sets the bits, the negative clears them
    CLEAR_FLAGS = 0x800,   // the positive form clears the bits, the negative sets them
    // Marks the netmask keyword, whose IPv4 value is remembered for a later "+" and may be given
    // only once.
    ARG_NETMASK = 0x1000,
    // The value is one field of the device map, so the present map is read before it is written
    // back.
    ARG_MAP = 0x2000,
};

// A row is tied by its index to the row of the same index in requests.
struct IfconfigKeyword {
    const char *name;
    uint16_t arg_flags;
    // Bits handed to change_flags; 0 in rows that have neither SET_FLAGS nor CLEAR_FLAGS.
    uint16_t iff_bits;
};

struct IfconfigIoctl {
    const char *name;  // after "SIOC" in messages
    unsigned long code;
    size_t offset;     // of the value inside the request (map fields: in the map)
    // For map rows this limit also selects which map field is written, so two map rows must not
    // share a limit.
    uint64_t max;      // largest number the field holds
};

// Row k here belongs to requests[k], so insert, move or delete rows in both tables together. The
// row without a name must stay last: it ends the search and also describes a plain address. The
// position of "add" (13) is used as a number in ifconfig_applet.
const IfconfigKeyword keywords[] = {
    {"metric", FORM_POSITIVE | ARG_NUMBER, 0},
    {"mtu", FORM_POSITIVE | ARG_NUMBER, 0},
    {"txqueuelen", FORM_POSITIVE | ARG_NUMBER, 0},
    {"dstaddr", FORM_POSITIVE | ARG_ADDRESS, 0},
    {"netmask", FORM_POSITIVE | ARG_ADDRESS | ARG_NETMASK, 0},
    {"broadcast", FORM_POSITIVE | FORM_NEGATIVE | ARG_ADDRESS | ARG_OPTIONAL |
                      ARG_BROADCAST_PLUS | SET_FLAGS, IFF_BROADCAST},
    {"hw", FORM_POSITIVE | ARG_HW, 0},
    {"pointopoint", FORM_POSITIVE | FORM_NEGATIVE | ARG_ADDRESS | ARG_OPTIONAL | SET_FLAGS,
     IFF_POINTOPOINT},
    {"keepalive", FORM_POSITIVE | ARG_NUMBER, 0},
    {"outfill", FORM_POSITIVE | ARG_NUMBER, 0},
    {"mem_start", FORM_POSITIVE | ARG_NUMBER | ARG_MAP, 0},
    {"io_addr", FORM_POSITIVE | ARG_NUMBER | ARG_MAP, 0},
    {"irq", FORM_POSITIVE | ARG_NUMBER | ARG_MAP, 0},
    {"add", FORM_POSITIVE | ARG_ADDRESS, 0},
    {"del", FORM_POSITIVE | ARG_ADDRESS, 0},
    {"arp", FORM_POSITIVE | FORM_NEGATIVE | CLEAR_FLAGS, IFF_NOARP},
    {"trailers", FORM_POSITIVE | FORM_NEGATIVE | CLEAR_FLAGS, IFF_NOTRAILERS},
    {"promisc", FORM_POSITIVE | FORM_NEGATIVE | SET_FLAGS, IFF_PROMISC},
    {"multicast", FORM_POSITIVE | FORM_NEGATIVE | SET_FLAGS, IFF_MULTICAST},
    {"allmulti", FORM_POSITIVE | FORM_NEGATIVE | SET_FLAGS, IFF_ALLMULTI},
    {"dynamic", FORM_POSITIVE | FORM_NEGATIVE | SET_FLAGS, IFF_DYNAMIC},
    {"up", FORM_POSITIVE | SET_FLAGS, IFF_UP | IFF_RUNNING},
    {"down", FORM_POSITIVE | CLEAR_FLAGS, IFF_UP},
    {nullptr, FORM_POSITIVE | ARG_ADDRESS | SET_FLAGS, IFF_UP | IFF_RUNNING},  // an address
};

#define IFREQ_AT(field) offsetof(struct ifreq, field)
#define MAP_AT(field) offsetof(struct ifmap, field)

// Parallel to keywords. The empty rows stand for the keywords from "arp" to "down", which take no
// argument and therefore send no request of their own; they keep the last row lined up with the
// plain address.
const IfconfigIoctl requests[] = {
    {"SIFMETRIC", SIOCSIFMETRIC, IFREQ_AT(ifr_metric), INT32_MAX},
    {"SIFMTU", SIOCSIFMTU, IFREQ_AT(ifr_mtu), INT32_MAX},
    {"SIFTXQLEN", SIOCSIFTXQLEN, IFREQ_AT(ifr_qlen), INT32_MAX},
    {"SIFDSTADDR", SIOCSIFDSTADDR, IFREQ_AT(ifr_dstaddr), 0},
    {"SIFNETMASK", SIOCSIFNETMASK, IFREQ_AT(ifr_netmask), 0},
    {"SIFBRDADDR", SIOCSIFBRDADDR, IFREQ_AT(ifr_broadaddr), 0},
    {"SIFHWADDR", SIOCSIFHWADDR, IFREQ_AT(ifr_hwaddr), 0},
    {"SIFDSTADDR", SIOCSIFDSTADDR, IFREQ_AT(ifr_dstaddr), 0},
    {"SKEEPALIVE", SIOCDEVPRIVATE, IFREQ_AT(ifr_data), INT32_MAX},
    {"SOUTFILL", SIOCDEVPRIVATE + 2, IFREQ_AT(ifr_data), INT32_MAX},
    {"SIFMAP", SIOCSIFMAP, MAP_AT(mem_start), UINT32_MAX},
    {"SIFMAP", SIOCSIFMAP, MAP_AT(base_addr), UINT16_MAX},
    {"SIFMAP", SIOCSIFMAP, MAP_AT(irq), UINT8_MAX},
    {"SIFADDR", SIOCSIFADDR, IFREQ_AT(ifr_addr), 0},
    {"DIFADDR", SIOCDIFADDR, IFREQ_AT(ifr_addr), 0},
    {nullptr, 0, 0, 0},
    {nullptr, 0, 0, 0},
    {nullptr, 0, 0, 0},
    {nullptr, 0, 0, 0},
    {nullptr, 0, 0, 0},
    {nullptr, 0, 0, 0},
    {nullptr, 0, 0, 0},
    {nullptr, 0, 0, 0},
    {"SIFADDR", SIOCSIFADDR, IFREQ_AT(ifr_addr), 0},
};

// The kernel's IPv6 interface request.
struct In6Request {
    struct in6_addr address;
    // Stays 0 when the address was written without a slash.
    uint32_t prefix_length;
    // This request identifies the interface by number instead of by name, so the number has to be
    // looked up first.
    int index;
};

// Needs a row with a name, because the message is built from it: "SIFMTU" gives "SIOCSIFMTU".
void request_or_die(int fd, const IfconfigIoctl *io, struct ifreq *request)
{
    fd_ioctl_or_die_fmt(fd, io->code, request, "SIOC%s", io->name);
}

// Reads the present flags, changes the chosen bits and writes the whole word back, since
// SIOCSIFFLAGS replaces all settable flags at once. For example, 0x1002 with set 0x41 becomes
// 0x1043.
void change_flags(int fd, const char *name, uint16_t set, uint16_t clear)
{
    struct ifreq request;
    memset(&request, 0, sizeof request);
    str_copy_ifname(request.ifr_name, name);
    fd_ioctl_or_die(fd, SIOCGIFFLAGS, &request, "SIOCGIFFLAGS");
    // Clearing comes before setting, so a bit in both masks would end up set. The field is a
    // signed short; going through uint16_t keeps the top bit from spreading into the wider int.
    request.ifr_flags = short((uint16_t(request.ifr_flags) & ~clear) | set);
    fd_ioctl_or_die(fd, SIOCSIFFLAGS, &request, "SIOCSIFFLAGS");
}

}  // namespace

// With at most one word left after "-a" this is a display request. Otherwise the first word names
// the interface and the rest are worked through from left to right, each taking effect before the
// next is looked at, so the order of words matters.
int ifconfig_applet(int, char **argv)
{
    bool show_all = false;
    argv++;
    if (*argv && strcmp(*argv, "-a") == 0) {
        show_all = true;
        argv++;
    }
    // The null test must come first, as argv[1] may be read only when *argv is not the end of the
    // list. A null name asks for the whole list.
    if (!*argv || !argv[1])
        return iface_display_all(show_all, *argv);

    const char *name = *argv++;
    // The socket carries no traffic; it is the handle for the interface ioctls. IPv6 addresses
    // open one of their own.
    int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
    // The latest IPv4 address and the netmask from this command line, kept for "broadcast +".
    struct sockaddr_in given_address, given_netmask;
    bool have_address = false, have_netmask = false;
    memset(&given_address, 0, sizeof given_address);
    memset(&given_netmask, 0, sizeof given_netmask);

    // The body also advances argv past arguments it uses, so the step here lands on the next
    // keyword or address.
    for (; *argv; argv++) {
        const char *word = *argv;
        bool negative = false;
        const char *bare = word;
        if (*bare == '-') {
            negative = true;
            bare++;
        }
        size_t k = 0;
        // Without a match k stops at the nameless last row, which treats the word as an address.
        for (; keywords[k].name; k++)
            if (strcmp(keywords[k].name, bare) == 0)
                break;
        const IfconfigKeyword *kw = &keywords[k];
        // "-arp" passes because its row has FORM_NEGATIVE; "-mtu" and "-up" are rejected.
        if (!kw->name) {
            negative = false;  // a plain address; "-x" is not an address either
            if (*word == '-')
                msg_die("bad: '%s'", word);
        } else if (!(kw->arg_flags & (negative ? FORM_NEGATIVE : FORM_POSITIVE))) {
            msg_die("bad: '%s'", word);
        }
        const IfconfigIoctl *io = &requests[k];
        uint16_t kind = kw->arg_flags & ARG_KIND;
        bool flags_only = false;
        // Built anew for each word, so nothing from an earlier ioctl is left in the union.
        struct ifreq request;
        memset(&request, 0, sizeof request);
        str_copy_ifname(request.ifr_name, name);

        // A negative form takes no argument: "-broadcast" goes straight to the flag change.
        if (kind != ARG_NONE && !negative) {
            const char *arg = kw->name ? argv[1] : word;
            if (kw->name) {
                if (!arg) {
                    // An optional argument counts as left out only at the end of the line; any
                    // following word is taken as the argument.
                    if (!(kw->arg_flags & ARG_OPTIONAL))
                        applet_print_usage_exit();
                    flags_only = true;
                } else {
                    argv++;
                }
            }
            if (!flags_only && kind == ARG_NUMBER) {
                // io->max is passed as the upper bound and matches the narrowing below, for
                // example UINT8_MAX for irq.
                uint64_t value = num_parse_u64_base_range_or_die(arg, 0, 0, io->max);
                if (kw->arg_flags & ARG_MAP) {
                    // SIOCSIFMAP takes a complete map. Without this read the fields not being
                    // changed would be sent as zeros.
                    fd_ioctl_or_die(fd, SIOCGIFMAP, &request, "SIOCGIFMAP");
                    if (io->max == UINT32_MAX)
                        request.ifr_map.mem_start = uint32_t(value);
                    else if (io->max == UINT16_MAX)
                        request.ifr_map.base_addr = uint16_t(value);
                    else
                        request.ifr_map.irq = uint8_t(value);
                } else {
                    int number = int(value);
                    // The target members are at the row's offset, so one copy serves metric, mtu,
                    // txqueuelen, keepalive and outfill.
                    memcpy(reinterpret_cast<char *>(&request) + io->offset, &number, sizeof number);
                }
                request_or_die(fd, io, &request);
            } else if (!flags_only && kind == ARG_HW) {
                // The written zero byte plus the implicit one end the list with an empty string.
                // Index 0 is ether, 1 is infiniband.
                int hw_kind = str_index_in_list_abbrev("ether\0infiniband\0", arg);
                // argv stands on the type word here and the hardware address must follow, as in
                // "hw ether 00:11:22:33:44:55".
                if (hw_kind < 0 || !argv[1])
                    applet_print_usage_exit();
                argv++;
                // Both names have a row with a parse function in the hardware table, so neither
                // pointer needs a test.
                const HwTypeEntry *hw = hw_type_by_name(hw_kind == 0 ? "ether" : "infiniband");
                struct sockaddr address;
                memset(&address, 0, sizeof address);
                if (hw->parse(*argv, &address) != 0)
                    msg_die("invalid hw-addr %s", *argv);
                // For hardware addresses sa_family carries the hardware type, such as 1 for
                // Ethernet. It is set after parsing so that the table's value is the one sent.
                address.sa_family = uint16_t(hw->type);
                request.ifr_hwaddr = address;
                request_or_die(fd, io, &request);
            } else if (!flags_only) {  // an address
                // The family word "inet" may precede the address; the next word then becomes the
                // argument.
                if (strcmp(arg, "inet") == 0) {
                    arg = argv[1];
                    if (!arg)
                        applet_print_usage_exit();
                    argv++;
                }
                if ((kw->arg_flags & ARG_NETMASK) && have_netmask)
                    applet_print_usage_exit();
                struct sockaddr_in ipv4;
                memset(&ipv4, 0, sizeof ipv4);
                ipv4.sin_family = AF_INET;
                bool done = false;
                if (strcmp(arg, "default") == 0) {
                    // 0.0.0.0
                } else if ((kw->arg_flags & ARG_BROADCAST_PLUS) && strcmp(arg, "+") == 0 &&
                           have_address && have_netmask) {
                    ipv4.sin_addr.s_addr = given_address.sin_addr.s_addr |
                                           ~given_netmask.sin_addr.s_addr;
                } else {
                    // A private copy, because the slash is overwritten below and the argument list
                    // should stay intact.
                    char *text = str_dup_or_die(arg);
                    char *slash = strchr(text, '/');
                    unsigned prefix = 0;
                    if (slash) {
                        *slash = '\0';
                        prefix = unsigned(num_parse_u32_base_range_or_die(slash + 1, 10, 0, 128));
                    }
                    // Resolved without the prefix first, since the family found here decides what
                    // the prefix means.
                    SockAddrOwner resolved(sock_resolve_or_die(text, 0));
                    if (resolved->u.sa.sa_family == AF_INET6) {
                        int fd6 = sock_open_or_die(AF_INET6, SOCK_DGRAM, 0);
                        struct ifreq index_request;
                        memset(&index_request, 0, sizeof index_request);
                        str_copy_ifname(index_request.ifr_name, name);
                        // Uses the IPv6 socket and a separate request, leaving the outer one
                        // untouched.
                        fd_ioctl_or_die(fd6, SIOCGIFINDEX, &index_request, "SIOCGIFINDEX");
                        In6Request in6;
                        in6.address = resolved->u.sin6.sin6_addr;
                        in6.prefix_length = prefix;
                        in6.index = index_request.ifr_ifindex;
                        fd_ioctl_or_die_fmt(fd6, io->code, &in6, "SIOC%s", io->name);
                        close(fd6);
                        free(text);
                        done = true;
                    } else {
                        // The prefix length is used for IPv6 only. For IPv4 the slash is put back
                        // and the whole word is resolved again.
                        if (slash) {
                            *slash = '/';
                            resolved.reset(sock_resolve_or_die(text, 0));
                        }
                        ipv4 = resolved->u.sin;
                        free(text);
                    }
                }
                if (done)
                    continue;  // no flag change after an IPv6 address
                if (kw->arg_flags & ARG_NETMASK) {
                    have_netmask = true;
                    given_netmask = ipv4;
                }
                // 13 is the row of "add"; like a plain address it becomes the base for a later
                // "broadcast +".
                if (!kw->name || k == 13) {
                    have_address = true;
                    given_address = ipv4;
                }
                memcpy(reinterpret_cast<char *>(&request) + io->offset, &ipv4, sizeof ipv4);
                request_or_die(fd, io, &request);
            }
        }
        // Address keywords with a flag rule go on from here, so a plain address also brings the
        // interface up.
        if (!(kw->arg_flags & (SET_FLAGS | CLEAR_FLAGS)))
            continue;
        // A plain address given to an alias such as "eth0:1-" leaves the flags alone.
        if (!kw->name) {
            size_t length = strlen(name);
            if (strchr(name, ':') && length && name[length - 1] == '-')
                continue;
        }
        // "arp" clears IFF_NOARP and "-arp" sets it, while "promisc" sets its bit and "-promisc"
        // clears it.
        bool set = (kw->arg_flags & SET_FLAGS) ? !negative : negative;
        change_flags(fd, name, set ? kw->iff_bits : 0, set ? 0 : kw->iff_bits);
    }
    close(fd);
    return 0;
}
