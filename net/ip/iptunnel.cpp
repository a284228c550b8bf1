// ip tunnel: IPv4 point-to-point tunnels (ipip, gre, sit) through the
// kernel's tunnel ioctls on tunl0, gre0 and sit0, and their listing.
#include "rtnl.h"  // first: the interface headers in order

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_tunnel.h>
#include <linux/ip.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ip.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

using TunnelParams = struct ip_tunnel_parm;

namespace {

// These constants are in host order, while the i_flags, o_flags and frag_off fields hold network
// order. Convert with flag() or htons() before setting or testing a bit, or a little-endian
// machine would touch the wrong byte.
constexpr uint16_t TUN_FLAG_KEY = 0x2000, TUN_FLAG_SEQ = 0x1000, TUN_FLAG_CSUM = 0x8000;
constexpr uint16_t TUN_DONT_FRAGMENT = 0x4000;

// Network-order flag bits as the kernel keeps them.
uint16_t flag(uint16_t bit) { return htons(bit); }

}  // namespace

// Reads one tunnel's parameters into params: the ifreq names the device and carries a pointer to
// params, which the kernel fills in. A failed ioctl is reported here and returned as a negative
// value rather than ending the program, so the listing can skip that device and carry on.
int iptunnel_get(const char *name, TunnelParams *params)
{
    struct ifreq request;
    memset(&request, 0, sizeof request);
    str_copy_ifname(request.ifr_name, name);
    request.ifr_ifru.ifru_data = reinterpret_cast<char *>(params);
    int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
    int result = ioctl(fd, SIOCGETTUNNEL, &request);
    // The message comes before close(), which could overwrite errno.
    if (result < 0)
        msg_print_error_errno_text("SIOCGETTUNNEL");
    close(fd);
    return result;
}

namespace {

uint32_t tunnel_key(const char *text, const char *keyword)
{
    if (strchr(text, '.'))
        return ipv4_addr_parse_or_die(text);
    return htonl(num_parse_u32_arg_or_die(text, keyword));
}

// Fills params from the words; code is the ioctl about to be made (change
// starts from the tunnel's current parameters).
void iptunnel_parse(char **words, unsigned long code, TunnelParams *params)
{
    // Zero doubles as "not given" from here on: an empty name accepts a name word, protocol 0 lets
    // the name decide the mode, and iptunnel_show treats zero fields as no filter.
    memset(params, 0, sizeof *params);
    params->iph.version = 4;
    // The header length counts 32-bit words, so 5 is the plain 20-byte IPv4 header without
    // options.
    params->iph.ihl = 5;
    params->iph.frag_off = htons(TUN_DONT_FRAGMENT);
    // The position of a word in this list is its case number below, so a word inserted in the
    // middle shifts every later label. Words without a case of their own, such as a bare "gre" or
    // "any", reach the default branch and are taken as the tunnel's name.
    static const char keywords[] =
        "mode\0ipip\0ip/ip\0gre\0gre/ip\0sit\0ipv6/ip\0key\0ikey\0okey\0seq\0iseq\0oseq\0"
        "csum\0icsum\0ocsum\0nopmtudisc\0pmtudisc\0remote\0any\0local\0dev\0ttl\0inherit\0"
        "tos\0dsfield\0name\0";
    char medium[IFNAMSIZ];
    memset(medium, 0, sizeof medium);
    bool first = true;
    // Options with a value move words on to that value inside their case; the increment here then
    // steps past it.
    for (; *words; words++, first = false) {
        int k = str_index_in_list(keywords, *words);
        const char *keyword = *words;
        switch (k) {
        case 0: {  // mode
            words = ipargs_next_or_die(words);
            int mode = str_index_in_list("ipip\0ip/ip\0gre\0gre/ip\0sit\0ipv6/ip\0", *words);
            // Runs parallel to the mode list above: each mode has two spellings, so each protocol
            // appears twice. "gre/ip" is index 3 and gives IPPROTO_GRE.
            static const uint8_t protocols[] = {IPPROTO_IPIP, IPPROTO_IPIP, IPPROTO_GRE,
                                                IPPROTO_GRE,  IPPROTO_IPV6, IPPROTO_IPV6};
            if (mode < 0)
                msg_die("%s tunnel mode", "can't guess");
            // Compares protocols, not spellings, so "mode ipip mode ip/ip" passes. After a change
            // has loaded the existing tunnel, its protocol is already set, and a different mode
            // stops here.
            if (params->iph.protocol && params->iph.protocol != protocols[mode])
                msg_die("%s tunnel mode", "you managed to ask for more than one");
            params->iph.protocol = protocols[mode];
            break;
        }
        case 7:
        case 8:
        case 9: {  // key, ikey, okey
            words = ipargs_next_or_die(words);
            uint32_t key = tunnel_key(*words, keyword);
            // Plain "key" (7) passes both tests and sets both directions; "ikey" (8) sets just the
            // input side and "okey" (9) just the output side.
            if (k != 9) {
                params->i_flags |= flag(TUN_FLAG_KEY);
                params->i_key = key;
            }
            if (k != 8) {
                params->o_flags |= flag(TUN_FLAG_KEY);
                params->o_key = key;
            }
            break;
        }
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: {  // seq, iseq, oseq, csum, icsum, ocsum
            uint16_t bit = flag(k < 13 ? TUN_FLAG_SEQ : TUN_FLAG_CSUM);
            // Each group of three runs both, input, output, so the remainder picks the direction.
            // For "ocsum", k is 15 and (15 - 10) % 3 is 2: the input test fails and the output
            // flag is set.
            int which = (k - 10) % 3;
            if (which != 2)
                params->i_flags |= bit;
            if (which != 1)
                params->o_flags |= bit;
            break;
        }
        case 16:
            params->iph.frag_off = 0;
            break;
        case 17:
            params->iph.frag_off = htons(TUN_DONT_FRAGMENT);
            break;
        case 18:
        case 20:  // remote, local
            words = ipargs_next_or_die(words);
            {
                // "any" is stored as address 0, the value that address_or_any prints back as
                // "any".
                uint32_t address = strcmp(*words, "any") == 0 ? 0
                                                              : ipv4_addr_parse_or_die(*words);
                if (k == 18)
                    params->iph.daddr = address;
                else
                    params->iph.saddr = address;
            }
            break;
        case 21:
            words = ipargs_next_or_die(words);
            str_copy_bounded(medium, *words, sizeof medium);
            break;
        case 22:  // ttl
            words = ipargs_next_or_die(words);
            if (strcmp(*words, "inherit") != 0) {
                uint32_t ttl = num_parse_u32_arg_or_die(*words, "TTL");
                // The header field is 8 bits wide; without this check 256 would be cut to 0, which
                // iptunnel_print shows as "inherit".
                if (ttl > 255)
                    ipargs_invalid_or_die(*words, "TTL");
                params->iph.ttl = uint8_t(ttl);
            }
            break;
        case 24:
        case 25: {  // tos, dsfield
            words = ipargs_next_or_die(words);
            if (strcmp(*words, "inherit") == 0) {
                // Bit 0 of tos marks "inherit"; iptunnel_print tests the same bit.
                params->iph.tos = 1;
            } else {
                uint32_t tos;
                if (rtnames_dsfield_from_text(&tos, *words) != 0)
                    ipargs_invalid_or_die(*words, "TOS");
                params->iph.tos = uint8_t(tos);
            }
            break;
        }
        default:  // name, or the tunnel's name
            if (k == 26)
                words = ipargs_next_or_die(words);
            // A second name is refused, whether it came bare or after "name".
            if (params->name[0])
                ipargs_garbage_or_die("name", *words);
            str_copy_bounded(params->name, *words, IFNAMSIZ);
            // The loaded parameters replace the whole structure, so this is done just for a name
            // in first place; later, it would wipe out options already parsed. With "name" spelled
            // out it still counts as first, because the flag is cleared in the loop's increment.
            // Options that follow then override the loaded values.
            if (code == SIOCCHGTUNNEL && first) {
                TunnelParams old;
                if (iptunnel_get(*words, &old) < 0)
                    msg_die_silently();
                *params = old;
            }
            break;
        }
    }
    // Without a mode, the start of the name decides: "gre1" gives GRE and "sit5" gives IPv6 in
    // IPv4. A name such as "office" leaves the protocol at 0, which add and change reject and show
    // takes as a request to scan all interfaces.
    if (!params->iph.protocol) {
        if (strncmp(params->name, "gre", 3) == 0)
            params->iph.protocol = IPPROTO_GRE;
        else if (strncmp(params->name, "ipip", 4) == 0)
            params->iph.protocol = IPPROTO_IPIP;
        else if (strncmp(params->name, "sit", 3) == 0)
            params->iph.protocol = IPPROTO_IPV6;
    }
    // This must follow the name-based guess above, so that a tunnel recognised as ipip or sit by
    // its name alone is checked too.
    if (params->iph.protocol == IPPROTO_IPIP || params->iph.protocol == IPPROTO_IPV6)
        if ((params->i_flags | params->o_flags) & flag(TUN_FLAG_KEY))
            msg_die_text("keys are not allowed with ipip and sit");
    // The kernel structure holds an interface index, not a name, so the "dev" word is translated
    // here. An interface that can't be found ends the program.
    if (medium[0]) {
        struct ifreq request;
        memset(&request, 0, sizeof request);
        str_copy_ifname(request.ifr_name, medium);
        int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
        fd_ioctl_or_die(fd, SIOCGIFINDEX, &request, "SIOCGIFINDEX");
        close(fd);
        params->link = request.ifr_ifindex;
    }
    if ((ntohl(params->iph.daddr) >> 28) == 14) {  // 224.0.0.0/4
        if (!(params->i_flags & flag(TUN_FLAG_KEY))) {
            params->i_flags |= flag(TUN_FLAG_KEY);
            params->i_key = params->iph.daddr;
        }
        if (!(params->o_flags & flag(TUN_FLAG_KEY))) {
            params->o_flags |= flag(TUN_FLAG_KEY);
            params->o_key = params->iph.daddr;
        }
        if (!params->iph.saddr)
            msg_die_text("broadcast tunnel requires a source address");
    }
}

// Maps the outer header's protocol to the device that takes requests for that tunnel type. The
// null result means that the mode is unknown, so callers must test it before using it as a device
// name.
const char *base_device(int protocol)
{
    switch (protocol) {
    case IPPROTO_IPIP:
        return "tunl0";
    case IPPROTO_IPV6:
        return "sit0";
    case IPPROTO_GRE:
        return "gre0";
    default:
        return nullptr;
    }
}

// Sends params to the kernel through the given device. Unlike iptunnel_get it doesn't return on
// failure, so callers need no result; name is the text used for the error, not the tunnel's name.
void tunnel_ioctl(const char *device, unsigned long code, const char *name, TunnelParams *params)
{
    struct ifreq request;
    memset(&request, 0, sizeof request);
    str_copy_ifname(request.ifr_name, device);
    request.ifr_ifru.ifru_data = reinterpret_cast<char *>(params);
    int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
    fd_ioctl_or_die(fd, code, &request, name);
    close(fd);
}

int iptunnel_add_change(char **words, unsigned long code)
{
    TunnelParams params;
    iptunnel_parse(words, code, &params);
    // A fixed ttl needs path MTU discovery left on: "ttl 64 nopmtudisc" has a nonzero ttl and a
    // zero frag_off, and stops here.
    if (params.iph.ttl && !params.iph.frag_off)
        msg_die_text("ttl != 0 and noptmudisc are incompatible");
    const char *base = base_device(params.iph.protocol);
    if (!base)
        msg_die_text("can't determine tunnel mode (ipip, gre or sit)");
    // A new tunnel has no device yet, so add must go through the base device, with the wanted name
    // inside params. Change goes to the tunnel itself when it is named.
    if (code == SIOCADDTUNNEL)
        tunnel_ioctl(base, code, "SIOCADDTUNNEL", &params);
    else
        tunnel_ioctl(params.name[0] ? params.name : base, code, "SIOCCHGTUNNEL", &params);
    return 0;
}

int iptunnel_delete(char **words)
{
    TunnelParams params;
    iptunnel_parse(words, SIOCDELTUNNEL, &params);
    // A named tunnel is deleted through itself: through the base device
    // the kernel looks the tunnel up by its addresses and keys, and with
    // none given that finds the base device, which it refuses (EPERM).
    const char *base = base_device(params.iph.protocol);
    tunnel_ioctl(params.name[0] || !base ? params.name : base, SIOCDELTUNNEL, "SIOCDELTUNNEL",
                 &params);
    return 0;
}

const char *address_or_any(uint32_t address)
{
    return address ? ipaddr_to_text(AF_INET, &address) : "any";
}

}  // namespace

void iptunnel_print(TunnelParams *p)
{
    const char *kind = p->iph.protocol == IPPROTO_IPIP   ? "ip"
                       : p->iph.protocol == IPPROTO_GRE  ? "gre"
                       : p->iph.protocol == IPPROTO_IPV6 ? "ipv6"
                                                         : "unknown";
    printf("%s: %s/ip  remote %s", p->name, kind, address_or_any(p->iph.daddr));
    printf("  local %s ", address_or_any(p->iph.saddr));
    if (p->link) {
        struct ifreq request;
        memset(&request, 0, sizeof request);
        // Here the lookup runs from index to name, the reverse of the one in iptunnel_parse. If it
        // fails, the "dev" part is left out and printing continues.
        request.ifr_ifindex = p->link;
        int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
        if (ioctl(fd, SIOCGIFNAME, &request) == 0)
            printf(" dev %s ", request.ifr_name);
        close(fd);
    }
    if (p->iph.ttl)
        printf(" ttl %d ", p->iph.ttl);
    else
        printf(" ttl inherit ");
    if (p->iph.tos) {
        printf(" tos");
        // The inherit bit and a value can be present together. A tos of 0x11 prints "inherit",
        // then a slash and the text for 0x10; 0x01 prints just "inherit"; 0x10 prints the value
        // after a space.
        bool inherit = p->iph.tos & 1;
        if (inherit)
            printf(" inherit");
        if (p->iph.tos > 1)
            printf("%c%s ", inherit ? '/' : ' ', rtnames_dsfield_to_text(p->iph.tos & ~1));
    }
    if (!(p->iph.frag_off & htons(TUN_DONT_FRAGMENT)))
        printf(" nopmtudisc");
    uint16_t key = flag(TUN_FLAG_KEY);
    // The two directions are merged into one "key" when both are flagged and equal. Otherwise each
    // flagged one is printed by itself, so a key of 0 is still shown if its flag is set.
    if ((p->i_flags & key) && (p->o_flags & key) && p->i_key == p->o_key) {
        printf(" key %s", ipaddr_to_text(AF_INET, &p->i_key));
    } else {
        if (p->i_flags & key)
            printf(" ikey %s ", ipaddr_to_text(AF_INET, &p->i_key));
        if (p->o_flags & key)
            printf(" okey %s ", ipaddr_to_text(AF_INET, &p->o_key));
    }
    char sep = g_ip_options.separator;
    if (p->i_flags & flag(TUN_FLAG_SEQ))
        printf("%c  Drop packets out of sequence.\n", sep);
    if (p->i_flags & flag(TUN_FLAG_CSUM))
        printf("%c  Checksum in received packet is required.", sep);
    if (p->o_flags & flag(TUN_FLAG_SEQ))
        printf("%c  Sequence packets on output.", sep);
    if (p->o_flags & flag(TUN_FLAG_CSUM))
        printf("%c  Checksum output packets.", sep);
}

namespace {

int iptunnel_show(char **words)
{
    TunnelParams params;
    // The same parser serves as a filter here: the words describe the tunnels wanted rather than
    // one to be set up.
    iptunnel_parse(words, SIOCGETTUNNEL, &params);
    const char *base = base_device(params.iph.protocol);
    // A known protocol, from "mode" or from the name, leads to a direct query of one device.
    // Without one, the interfaces in /proc/net/dev are walked instead.
    if (base) {
        TunnelParams found;
        if (iptunnel_get(params.name[0] ? params.name : base, &found) < 0)
            return -1;
        iptunnel_print(&found);
        putchar('\n');
        return 0;
    }
    FILE *f = fopen("/proc/net/dev", "r");
    if (!f)
        return 0;
    char line[512];
    // The first two lines of /proc/net/dev are column headings.
    if (!fgets(line, sizeof line, f) || !fgets(line, sizeof line, f)) {
        fclose(f);
        return 0;
    }
    int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
    while (fgets(line, sizeof line, f)) {
        char *colon = strchr(line, ':');
        // Names are right-aligned in this file, so leading blanks are skipped; cutting the line at
        // the colon then ends the name.
        char *name = str_skip_blanks(line);
        if (!colon || colon == name) {
            msg_print_error_text("wrong format of /proc/net/dev");
            break;
        }
        *colon = '\0';
        unsigned long counters[14];
        // The counters serve as a check of the line's format and aren't printed. The starred field
        // is read but not stored, and sscanf doesn't count it, so a full match returns 14, not 15.
        if (sscanf(colon + 1, "%lu%lu%lu%lu%lu%lu%lu%*d%lu%lu%lu%lu%lu%lu%lu", &counters[0],
                   &counters[1], &counters[2], &counters[3], &counters[4], &counters[5],
                   &counters[6], &counters[7], &counters[8], &counters[9], &counters[10],
                   &counters[11], &counters[12], &counters[13]) != 14) {
            msg_print_error_text("wrong format of /proc/net/dev");
            break;
        }
        if (params.name[0] && strcmp(params.name, name) != 0)
            continue;
        struct ifreq request;
        memset(&request, 0, sizeof request);
        str_copy_ifname(request.ifr_name, name);
        // The hardware type sorts out the tunnel devices before SIOCGETTUNNEL is tried, which
        // keeps ordinary interfaces from producing an error message each.
        if (ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
            msg_print_error("can't get type of [%s]", name);
            continue;
        }
        int type = request.ifr_hwaddr.sa_family;
        if (type != ARPHRD_TUNNEL && type != ARPHRD_SIT && type != ARPHRD_IPGRE)
            continue;
        TunnelParams found;
        memset(&found, 0, sizeof found);
        if (iptunnel_get(name, &found) < 0)
            continue;
        // A filter field that is zero matches everything, so "remote any" doesn't narrow the list.
        // The fields that are set must all agree.
        if ((params.link && found.link != params.link) ||
            (params.name[0] && strcmp(found.name, params.name) != 0) ||
            (params.iph.daddr && found.iph.daddr != params.iph.daddr) ||
            (params.iph.saddr && found.iph.saddr != params.iph.saddr) ||
            (params.i_key && found.i_key != params.i_key))
            continue;
        iptunnel_print(&found);
        putchar('\n');
    }
    close(fd);
    fclose(f);
    return 0;
}

}  // namespace

// Picks the action from the first word and hands the rest on. With no words at all it lists the
// tunnels.
int iptunnel_command(char **words)
{
    // The order matches the cases below; "show", "list" and "lst" (3 to 5) share the default
    // branch.
    static const char commands[] = "add\0change\0delete\0show\0list\0lst\0";
    int k = *words ? str_index_in_list_abbrev(commands, *words) : 3;
    if (k < 0)
        ipargs_invalid_or_die(*words, "ip");
    // At the end of the list words stays on the terminating null, which the parser's loop needs in
    // order to stop.
    if (*words)
        words++;
    switch (k) {
    case 0:
        return iptunnel_add_change(words, SIOCADDTUNNEL);
    case 1:
        return iptunnel_add_change(words, SIOCCHGTUNNEL);
    case 2:
        return iptunnel_delete(words);
    default:
        return iptunnel_show(words);
    }
}
