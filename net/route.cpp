// route: shows the kernel's IPv4 and IPv6 routing tables and adds or
// deletes single routes through SIOCADDRT and SIOCDELRT.
#include "routetable.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "misc.h"
#include "numbers.h"
#include "options.h"
#include "sockaddr.h"
#include "strutil.h"
#include "wrappers.h"

// Writes one letter for each set bit found in the table, in table order, so 0x7 becomes "UGH". The
// return value points at the terminating NUL, not at the start, so callers read the text from
// their own buffer. That buffer needs room for 12 bytes, should all eleven bits be set.
char *route_flags_text(char *buffer, unsigned flags)
{
    static const char letters[] = "UGHRDMDAC!n";
    // Pairs with letters by index, so the two tables must grow together. The order is the printing
    // order and not numeric: 0x200 comes near the end.
    static const unsigned bits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x10000, 0x40000,
                                    0x1000000, 0x200, 0x200000};
    for (size_t i = 0; i < sizeof bits / sizeof bits[0]; i++)
        if (flags & bits[i])
            *buffer++ = letters[i];
    *buffer = '\0';
    return buffer;
}

// Reads the kernel's table row by row, skips routes that are not up, and prints either the metric
// or the MSS columns. A row that doesn't parse ends the program rather than being passed over.
void route_show_ipv4(bool numeric, bool extended)
{
    FILE *f = stdio_open_read_or_die("/proc/net/route");
    printf("Kernel IP routing table\n"
           "Destination     Gateway         Genmask         Flags %s Iface\n",
           extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    char line[256];
    // The first line holds the kernel's column titles and must be consumed before the scan for
    // numbers starts. An empty file leaves just the headings printed.
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return;
    }
    const int name_flags = numeric ? SOCK_NAME_NUMERIC_MASK_IPV4 : 0;
    for (;;) {
        char device[64];
        unsigned long destination, gateway, mask;
        unsigned flags;
        int refs, use, metric, mss, window, irtt;
        int got = fscanf(f, "%63s%lx%lx%X%d%d%d%lx%d%d%d\n", device, &destination, &gateway,
                         &flags, &refs, &use, &metric, &mask, &mss, &window, &irtt);
        // All eleven fields must convert. A negative count at end of file is the normal way out; a
        // short row is a read error.
        if (got != 11) {
            if (got < 0 && feof(f))
                break;
            msg_die_text("read error");
        }
        if (!(flags & RTF_UP))
            continue;
        char flag_text[16];
        // Keeps the six low flags, hence at most six letters. RTF_REJECT lies outside this mask
        // and is handled next.
        route_flags_text(flag_text, flags & 0x3f);
        // Down routes were skipped above, so the first letter is certain to be U and can be
        // overwritten: a rejecting host route shows as "!H".
        if (flags & RTF_REJECT)
            flag_text[0] = '!';
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        // The kernel prints the address word as it lies in memory, already in network order, so it
        // goes into s_addr without htonl. The gateway and mask are treated the same way.
        address.sin_addr.s_addr = uint32_t(destination);
        char *destination_text =
            sock_ipv4_to_name_cached(&address, name_flags | SOCK_NAME_DEFAULT, uint32_t(mask));
        address.sin_addr.s_addr = uint32_t(gateway);
        char *gateway_text =
            sock_ipv4_to_name_cached(&address, name_flags | SOCK_NAME_FORCE_HOST, uint32_t(mask));
        struct in_addr mask_address;
        mask_address.s_addr = uint32_t(mask);
        printf("%-15.15s %-15.15s %-16s%-6s", destination_text, gateway_text,
               inet_ntoa(mask_address), flag_text);
        // Both names belong to this loop and are released for each row.
        free(destination_text);
        free(gateway_text);
        if (extended)
            printf("%5d %-5d %6d %s\n", mss, window, irtt, device);
        else
            printf("%-6d %-2d %7d %s\n", metric, refs, use, device);
    }
    fclose(f);
}

// Rebuilds textual addresses from the kernel's bare hex digits, then prints each route. Unlike the
// IPv4 listing, this one has no title line to skip and doesn't drop routes that are down.
void route_show_ipv6(bool numeric)
{
    FILE *f = stdio_open_read_or_die("/proc/net/ipv6_route");
    printf("Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n",
           "Destination", "Next Hop");
    for (;;) {
        char destination_hex[33], next_hex[33], device[64];
        unsigned destination_length, source_length, metric, refs, use, flags;
        // The source network is read with %*s and not stored, which is why a full row counts as
        // nine conversions although it has ten fields.
        int got = fscanf(f, "%32s%x%*s%x%32s%x%x%x%x%63s\n", destination_hex,
                         &destination_length, &source_length, next_hex, &metric, &refs, &use,
                         &flags, device);
        // A row cut off by the end of the file ends the listing quietly; a malformed row before
        // that is fatal.
        if (got < 9) {
            if (got < 0 && feof(f))
                break;
            if (!feof(f))
                msg_die_text("read error");
            break;
        }
        char *texts[2];
        const char *hex[2] = {destination_hex, next_hex};
        // Turns 32 hex digits into eight groups of four that inet_pton accepts, for the
        // destination first and then the next hop.
        for (int i = 0; i < 2; i++) {
            char grouped[48];
            char *p = grouped;
            for (int j = 0; hex[i][j]; j++) {
                if (j && j % 4 == 0)
                    *p++ = ':';
                if (p - grouped >= 40)
                    break;
                *p++ = hex[i][j];
            }
            *p = '\0';
            // 32 digits and 7 colons make 39 characters. Fewer digits give a shorter text and are
            // refused here, so inet_pton gets only complete groups.
            if (p - grouped != 39)
                msg_die_text("read error");
            struct sockaddr_in6 address;
            memset(&address, 0, sizeof address);
            address.sin6_family = AF_INET6;
            inet_pton(AF_INET6, grouped, &address.sin6_addr);
            texts[i] = sock_ipv6_to_name(&address, SOCK_NAME_NUMERIC_MASK_IPV6);
        }
        (void)numeric;
        char destination[64];
        snprintf(destination, sizeof destination, "%s/%u", texts[0], destination_length);
        char flag_text[16];
        // The mask picks the eight flags shown for IPv6: U, G, H, !, the second D, A, C and n. R,
        // M and the first D (0x8, 0x20, 0x10) are left out.
        route_flags_text(flag_text, flags & 0x1250207);
        printf("%-43s %-39s %-5s %-6d %-2d %7d %-8s\n", destination, texts[1], flag_text,
               int(metric), int(refs), int(use), device);
        free(texts[0]);
        free(texts[1]);
    }
    fclose(f);
}

namespace {

// One table entry. Code 0 is reserved, since it marks the end of a table and also means "no match"
// to callers; a null name stops the search.
struct RouteKeyword {
    uint8_t code;
    const char *name;
};

// A bit within the code itself: 0x10 to 0x16 have it and consume the following word, while 0x20 to
// 0x23 and the small codes of the other tables don't.
constexpr uint8_t TAKES_ARGUMENT = 0x10;

// Synonyms share a code, so the switch needs one case for both. A new code must have bit 0x10 set
// exactly when the keyword takes an argument.
const RouteKeyword option_keywords[] = {
    {0x10, "metric"}, {0x11, "netmask"}, {0x12, "gw"},     {0x12, "gateway"},
    {0x13, "mss"},    {0x14, "window"},  {0x15, "irtt"},   {0x16, "dev"},
    {0x16, "device"}, {0x20, "reject"},  {0x21, "mod"},    {0x22, "dyn"},
    {0x23, "reinstate"}, {0, nullptr},
};

// The leading # is put there by route_applet, which rewrites -net and -host before option parsing.
const RouteKeyword target_keywords[] = {{1, "#net"}, {2, "#host"}, {0, nullptr}};
const RouteKeyword command_keywords[] = {{1, "add"}, {2, "del"}, {2, "delete"}, {0, nullptr}};

// The code of the keyword at the cursor (advancing past it and its
// argument), or 0 with the cursor left alone.
int route_keyword_next(const RouteKeyword *table, char ***cursor)
{
    // The cursor moves past the argument as well, so a caller that needs the argument must save
    // the old position first and read the word after it.
    char **words = *cursor;
    if (!*words)
        return 0;
    for (; table->name; table++) {
        if (strcmp(table->name, *words) != 0)
            continue;
        if (table->code & TAKES_ARGUMENT) {
            if (!words[1])
                applet_print_usage_exit();
            *cursor = words + 2;
        } else {
            *cursor = words + 1;
        }
        return table->code;
    }
    return 0;
}

struct sockaddr_in *as_inet(struct sockaddr *address)
{
    return reinterpret_cast<struct sockaddr_in *>(address);
}

// Network-order mask for a prefix of 0 to 32 bits; 24 gives 255.255.255.0. Zero is handled apart
// because shifting a 32-bit value by 32 is undefined.
uint32_t prefix_mask(unsigned bits)
{
    return bits ? htonl(0xffffffffu << (32 - bits)) : 0;
}

// Fills an rtentry in three stages: the target, the options in any order, then checks that depend
// on several of them together. Only after these does it open a socket. The words must be writable,
// since the target is cut at its slash for a while.
void route_modify_ipv4(int command, char **words)
{
    struct rtentry entry;
    memset(&entry, 0, sizeof entry);
    int target_kind = route_keyword_next(target_keywords, &words);
    if (!*words)
        applet_print_usage_exit();
    char *target = *words++;
    bool netmask_given = false;
    const char *netmask_text = nullptr;
    char *slash = strchr(target, '/');
    if (slash) {
        *slash = '\0';
        unsigned bits = unsigned(num_parse_u32_base_range_or_die(slash + 1, 10, 0, 32));
        entry.rt_genmask.sa_family = AF_INET;
        as_inet(&entry.rt_genmask)->sin_addr.s_addr = prefix_mask(bits);
        netmask_given = true;
        netmask_text = slash + 1;
    }
    // A negative result is failure and 1 means the name stands for a network. The slash is put
    // back before the failure message, so that it shows the target as typed.
    int resolved = sock_ipv4_from_name(target, as_inet(&entry.rt_dst));
    if (slash)
        *slash = '/';
    if (resolved < 0)
        msg_die("resolving %s", target);
    entry.rt_flags = RTF_UP;
    // An explicit keyword decides; without one, a target that didn't resolve as a network becomes
    // a host route.
    if (target_kind == 2 || (target_kind == 0 && resolved != 1))
        entry.rt_flags |= RTF_HOST;

    const char *device = nullptr;
    bool gateway_given = false;
    while (*words) {
        // Remembers where the keyword stood, because the lookup moves words past it and its
        // argument.
        char **at = words;
        int code = route_keyword_next(option_keywords, &words);
        if (!code) {
            // A word that is no keyword is taken as the device, but only as the last word and only
            // if no device was named before.
            if (words[1] || device)
                applet_print_usage_exit();
            device = *words++;
            continue;
        }
        const char *arg = at[1];
        switch (code) {
        case 0x10:
            // Linux expects rt_metric to be one more than the metric, zero meaning unset, so
            // "metric 1" is stored as 2.
            entry.rt_metric = short(num_parse_u32_or_die(arg) + 1);
            break;
        case 0x11:
            // A prefix length after the target already counts as a netmask, so giving both is a
            // usage error.
            if (netmask_given)
                applet_print_usage_exit();
            netmask_given = true;
            netmask_text = arg;
            if (sock_ipv4_from_name(arg, as_inet(&entry.rt_genmask)) < 0)
                msg_die("resolving %s", arg);
            break;
        case 0x12: {
            if (gateway_given)
                applet_print_usage_exit();
            gateway_given = true;
            int r = sock_ipv4_from_name(arg, as_inet(&entry.rt_gateway));
            if (r < 0)
                msg_die("resolving %s", arg);
            if (r == 1)
                msg_die("gateway %s is a NETWORK", arg);
            entry.rt_flags |= RTF_GATEWAY;
            break;
        }
        case 0x13:
            entry.rt_mtu = num_parse_u32_base_range_or_die(arg, 10, 64, 32768);
            entry.rt_flags |= RTF_MSS;
            break;
        case 0x14:
            entry.rt_window = num_parse_u32_base_range_or_die(arg, 10, 128, 2147483647);
            entry.rt_flags |= RTF_WINDOW;
            break;
        case 0x15:
            // The factor is an integer division: 100 ticks a second leave the argument unchanged,
            // 250 double it.
            entry.rt_irtt = uint16_t(num_parse_u32_or_die(arg) * (sys_clock_ticks() / 100));
            entry.rt_flags |= RTF_IRTT;
            break;
        case 0x16:
            if (device)
                applet_print_usage_exit();
            device = arg;
            break;
        case 0x20:
            entry.rt_flags |= RTF_REJECT;
            break;
        case 0x21:
            entry.rt_flags |= RTF_MODIFIED;
            break;
        case 0x22:
            entry.rt_flags |= RTF_DYNAMIC;
            break;
        case 0x23:
            entry.rt_flags |= RTF_REINSTATE;
            break;
        }
    }
    // Done after the loop because a device may follow the reject keyword.
    if ((entry.rt_flags & RTF_REJECT) && !device)
        device = "lo";
    if (netmask_given) {
        uint32_t mask = ntohl(as_inet(&entry.rt_genmask)->sin_addr.s_addr);
        if (entry.rt_flags & RTF_HOST)
            msg_die("netmask %.8x and host route conflict", mask);
        uint32_t inverted = ~mask;
        if (inverted & (inverted + 1))
            msg_die("bogus netmask %s", netmask_text);
        if (ntohl(as_inet(&entry.rt_dst)->sin_addr.s_addr) & ~mask)
            msg_die_text("netmask and route address conflict");
    }
    // A host route with a given netmask has already been refused, so no user value is overwritten.
    // All ones reads the same in either byte order.
    if (command == 1 && (entry.rt_flags & RTF_HOST)) {
        entry.rt_genmask.sa_family = AF_INET;
        as_inet(&entry.rt_genmask)->sin_addr.s_addr = 0xffffffffu;
    }
    entry.rt_dev = const_cast<char *>(device);
    // The socket carries no traffic; it is just a handle for the ioctl.
    int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
    if (command == 1)
        fd_ioctl_or_die(fd, SIOCADDRT, &entry, "SIOCADDRT");
    else
        fd_ioctl_or_die(fd, SIOCDELRT, &entry, "SIOCDELRT");
    close(fd);
}

// The IPv6 counterpart, using in6_rtmsg. It has no separate netmask, takes fewer options, and
// names the device by index.
void route_modify_ipv6(int command, char **words)
{
    struct in6_rtmsg entry;
    memset(&entry, 0, sizeof entry);
    if (!*words)
        applet_print_usage_exit();
    char *target = *words++;
    unsigned prefix = 128;
    // The destination stays all zero from the memset, which with prefix 0 matches every address.
    if (strcmp(target, "default") == 0) {
        prefix = 0;
    } else {
        char *slash = strchr(target, '/');
        if (slash) {
            *slash = '\0';
            prefix = unsigned(num_parse_u32_base_range_or_die(slash + 1, 10, 0, 128));
        }
        struct sockaddr_in6 address;
        memset(&address, 0, sizeof address);
        int r = sock_ipv6_from_name(target, &address);
        if (slash)
            *slash = '/';
        if (r < 0)
            msg_die("resolving %s", target);
        entry.rtmsg_dst = address.sin6_addr;
    }
    entry.rtmsg_dst_len = uint16_t(prefix);
    entry.rtmsg_flags = RTF_UP;
    // A bare address keeps the initial 128 and so becomes a host route, as does an explicit /128.
    if (prefix == 128)
        entry.rtmsg_flags |= RTF_HOST;
    // Used when no metric is given; here the value is stored as typed, without the added 1 of
    // IPv4.
    entry.rtmsg_metric = 1;
    const char *device = nullptr;
    bool gateway_given = false;
    while (*words) {
        char **at = words;
        int code = route_keyword_next(option_keywords, &words);
        if (!code) {
            if (words[1] || device)
                applet_print_usage_exit();
            device = *words++;
            continue;
        }
        const char *arg = at[1];
        if (code == 0x10) {
            entry.rtmsg_metric = num_parse_u32_or_die(arg);
        } else if (code == 0x12) {
            if (gateway_given)
                applet_print_usage_exit();
            gateway_given = true;
            struct sockaddr_in6 address;
            memset(&address, 0, sizeof address);
            if (sock_ipv6_from_name(arg, &address) < 0)
                msg_die("resolving %s", arg);
            entry.rtmsg_gateway = address.sin6_addr;
            entry.rtmsg_flags |= RTF_GATEWAY;
        } else if (code == 0x21) {
            entry.rtmsg_flags |= RTF_MODIFIED;
        } else if (code == 0x22) {
            entry.rtmsg_flags |= RTF_DYNAMIC;
        } else if (code == 0x16) {
            if (device)
                applet_print_usage_exit();
            device = arg;
        } else {
            // Keywords the shared table knows but this function doesn't handle, such as netmask,
            // mss and reject, end here.
            applet_print_usage_exit();
        }
    }
    int fd = sock_open_or_die(AF_INET6, SOCK_DGRAM, 0);
    // The device name must be turned into an index first. Without a device the index stays 0.
    if (device) {
        struct ifreq request;
        memset(&request, 0, sizeof request);
        str_copy_ifname(request.ifr_name, device);
        fd_ioctl_or_die(fd, SIOCGIFINDEX, &request, "SIOCGIFINDEX");
        entry.rtmsg_ifindex = request.ifr_ifindex;
    }
    if (command == 1)
        fd_ioctl_or_die(fd, SIOCADDRT, &entry, "SIOCADDRT");
    else
        fd_ioctl_or_die(fd, SIOCDELRT, &entry, "SIOCDELRT");
    close(fd);
}

}  // namespace

int route_applet(int, char **argv)
{
    // Must run before opt_parse_argv, which would otherwise read these words as options. It
    // changes argv in place.
    for (char **a = argv + 1; *a; a++)
        if (strcmp(*a, "-net") == 0 || strcmp(*a, "-host") == 0)
            **a = '#';
    const char *family = "inet";
    // Option bits follow the order in the string: A is 1, n is 2 and e is 4, which the tests below
    // rely on.
    OptionMask options = opt_parse_argv(argv, "A:ne", &family);
    bool ipv6 = false;
    if (strcmp(family, "inet6") == 0)
        ipv6 = true;
    else if (strcmp(family, "inet") != 0)
        applet_print_usage_exit();
    char **words = argv + optind;
    // No words after the options means show the table, and that path exits here.
    if (!*words) {
        if (ipv6)
            route_show_ipv6(options & 2);
        else
            route_show_ipv4(options & 2, options & 4);
        msg_flush_stdout_exit(0);
    }
    int command = route_keyword_next(command_keywords, &words);
    // An unknown command and a command without a target both end in the usage text.
    if (!command || !*words)
        applet_print_usage_exit();
    if (ipv6)
        route_modify_ipv6(command, words);
    else
        route_modify_ipv4(command, words);
    return 0;
}
