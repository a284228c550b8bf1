// The interface display library.
#include "ifdisplay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "misc.h"
#include "sockaddr.h"
#include "strutil.h"
#include "wrappers.h"

// ---- Address families and hardware types -------------------------------------------

namespace {

// The record's addresses are plain struct sockaddr, aligned to 2 bytes only
// (and at such an offset in IfaceRecord): the family-specific forms are
// read and written through copies of their own.

char *inet_sprint(const struct sockaddr *address, int numeric)
{
    // Family 0 is what a zeroed record holds when the kernel gave no answer. The text is a heap
    // copy here because print_address_line frees whatever it gets from sprint.
    if (address->sa_family == 0 || address->sa_family == 0xffff)
        return str_dup_or_die("[NONE SET]");
    const auto ipv4 = mem_load<struct sockaddr_in>(address);
    return sock_ipv4_to_name_cached(&ipv4, numeric, 0xffffff00u);
}

// Returns a static buffer that the next call overwrites, so the text has to be used or copied
// before then and must not be freed.
const char *inet_print(const unsigned char *address)
{
    static char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, address, text, sizeof text);
}

// Works on an aligned copy that starts with the present contents of the caller's address, and
// writes it back whatever the result, so the caller must go by the return value.
int inet_parse(const char *text, struct sockaddr *address)
{
    auto ipv4 = mem_load<struct sockaddr_in>(address);
    const int r = sock_ipv4_from_name(text, &ipv4);
    mem_store(address, ipv4);
    return r;
}

char *inet6_sprint(const struct sockaddr *address, int numeric)
{
    if (address->sa_family == 0 || address->sa_family == 0xffff)
        return str_dup_or_die("[NONE SET]");
    // A struct sockaddr holds only the first 16 bytes of an IPv6 one.
    struct sockaddr_in6 ipv6;
    // Clearing first gives the part beyond the copied 16 bytes a defined value. The IPv6 address
    // starts at offset 8, so its second half comes from this zeroing.
    memset(&ipv6, 0, sizeof ipv6);
    memcpy(&ipv6, address, sizeof *address);
    return sock_ipv6_to_name(&ipv6, numeric);
}

// Like inet_print, hands out a static buffer that lasts until the next call.
const char *inet6_print(const unsigned char *address)
{
    static char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, address, text, sizeof text);
}

const char *unspec_print(const unsigned char *address)
{
    // Three characters for each of 16 bytes, plus the zero that sprintf writes after the last
    // group.
    static char text[16 * 3 + 1];
    char *p = text;
    for (int i = 0; i < 16; i++)
        p += sprintf(p, "%02X-", address[i]);
    // Replaces the dash after the last byte, so the text ends in a digit pair.
    p[-1] = '\0';
    return text;
}

char *unspec_sprint(const struct sockaddr *address, int)
{
    if (address->sa_family == 0xffff || address->sa_family == 0)
        return str_dup_or_die("[NONE SET]");
    // unspec_print returns its static buffer, which must not be freed, so the caller gets a heap
    // copy.
    return str_dup_or_die(unspec_print(reinterpret_cast<const unsigned char *>(address->sa_data)));
}

// print takes raw address bytes and returns static text; sprint takes a sockaddr and returns text
// the caller frees. A null parse means that the family cannot be read from text here. Keep
// "unspec" at index 2, where print_address_line finds its fallback.
const AddrFamilyEntry address_families[] = {
    {"inet", "DARPA Internet", AF_INET, 4, inet_print, inet_sprint, inet_parse},
    {"inet6", "IPv6", AF_INET6, 16, inet6_print, inet6_sprint, nullptr},
    {"unspec", "UNSPEC", AF_UNSPEC, 0, unspec_print, unspec_sprint, nullptr},
};

const char *ether_print(const unsigned char *a)
{
    // Six digit pairs, five colons and the final zero make 18.
    static char text[18];
    sprintf(text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// Turns any failure code into -1. The caller stores the hardware type in sa_family afterwards.
int ether_parse(const char *text, struct sockaddr *address)
{
    return sock_parse_ether_hwaddr(text, address) == 0 ? 0 : -1;
}

int infiniband_parse(const char *text, struct sockaddr *address)
{
    // The hardware address follows the family inside an ifreq-sized area.
    char bytes[20];
    // errno is examined after the parse, so a value left from an earlier call must not look like a
    // failure.
    errno = 0;
    char *end = str_parse_hex_bytes(bytes, text, sizeof bytes);
    if (!end || errno)
        return -1;
    address->sa_family = 32;
    memcpy(address->sa_data, bytes, sizeof address->sa_data);
    return 0;
}

// A null print leaves out the HWaddr part, and the last column hides an address whose bytes are
// all zero. Keep "unspec" at index 3, which hw_type_by_number returns for types it does not know;
// its own type of -1 is just a placeholder in the search.
const HwTypeEntry hardware_types[] = {
    {"loop", "Local Loopback", 772, 0, nullptr, nullptr, false},
    {"ether", "Ethernet", 1, 6, ether_print, ether_parse, false},
    {"ppp", "Point-to-Point Protocol", 512, 0, nullptr, nullptr, false},
    {"unspec", "UNSPEC", -1, 0, unspec_print, nullptr, false},
    {"sit", "IPv6-in-IPv4", 776, 0, unspec_print, nullptr, true},
    {"infiniband", "InfiniBand", 32, 20, unspec_print, infiniband_parse, false},
};

}  // namespace

// Exact, case-sensitive match; null for an unknown name.
const AddrFamilyEntry *addr_family_by_name(const char *name)
{
    for (const AddrFamilyEntry &row : address_families)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

// Returns null for an unlisted family, so callers need a fallback of their own, unlike with
// hw_type_by_number.
const AddrFamilyEntry *addr_family_by_number(int family)
{
    for (const AddrFamilyEntry &row : address_families)
        if (row.family == family)
            return &row;
    return nullptr;
}

// Null if the name is not listed. Abbreviations must be expanded before the call.
const HwTypeEntry *hw_type_by_name(const char *name)
{
    for (const HwTypeEntry &row : hardware_types)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

// Does not return null: a type without a row, such as 257, gets the "unspec" row and is still
// displayed.
const HwTypeEntry *hw_type_by_number(int type)
{
    for (const HwTypeEntry &row : hardware_types)
        if (row.type == type)
            return &row;
    return &hardware_types[3];
}

// ---- The interface list -----------------------------------------------------------------

IfaceRecord *iface_list_find_or_add(IfaceList *list, const char *name)
{
    // The list is kept sorted by strcmp, so the search can stop at the first greater name, which
    // is also the place to insert. The order is by character, not by number: "eth10" comes before
    // "eth2".
    IfaceRecord *at = list->head;
    for (; at; at = at->next) {
        int order = strcmp(at->name, name);
        if (order == 0)
            return at;
        if (order > 0)
            break;
    }
    // Zeroed memory means a new record starts without statistics, address or flags.
    auto *record = static_cast<IfaceRecord *>(mem_alloc_zeroed_or_die(sizeof(IfaceRecord)));
    str_copy_bounded(record->name, name, sizeof record->name);
    record->next = at;
    // Without a greater name the record goes behind the tail; in an empty list the tail is null
    // and the record becomes both head and tail. Adding "eth1" between "eth0" and "wlan0" takes
    // prev from "wlan0".
    record->prev = at ? at->prev : list->tail;
    if (record->prev)
        record->prev->next = record;
    else
        list->head = record;
    if (at)
        at->prev = record;
    else
        list->tail = record;
    return record;
}

// Adds a record with counters for each line read, stopping once the wanted name turns up. Returns
// 1 only for that match, so 0 can mean an unreadable file, an absent name or no name asked for.
int iface_read_proc_net_dev(IfaceList *list, const char *name)
{
    FILE *f = stream_open_with_warning("/proc/net/dev", "r");
    if (!f)
        return 0;
    char line[512];
    int format = 0;  // 2 full, 1 without compressed/multicast, 0 oldest
    // Two header lines precede the data. The second read overwrites the first, and its column
    // titles show which layout the rows have.
    if (fgets(line, sizeof line, f) && fgets(line, sizeof line, f))
        format = strstr(line, "compressed") ? 2 : strstr(line, "bytes") ? 1 : 0;
    int found = 0;
    while (fgets(line, sizeof line, f)) {
        char *start = str_skip_blanks(line);
        char *colon = strchr(start, ':');
        if (!colon)
            continue;
        char text[IFNAMSIZ] = "";
        size_t length = size_t(colon - start);
        // IFNAMSIZ includes the final zero, so a name of that length no longer fits.
        bool bad = length >= IFNAMSIZ;
        // Leading blanks are already skipped, so a space or control character here lies inside the
        // name and disqualifies it.
        for (char *p = start; p < colon && !bad; p++)
            if (*p == ' ' || (unsigned char)*p < 0x20)
                bad = true;
        if (!bad)
            memcpy(text, start, length), text[length] = '\0';
        IfaceRecord *r = iface_list_find_or_add(list, text);
        // Older layouts lack some columns and sscanf may stop early, so each counter starts from
        // zero.
        r->rx_bytes = r->rx_packets = r->tx_bytes = r->tx_packets = 0;
        r->rx_errors = r->rx_dropped = r->rx_fifo = r->rx_frame = r->rx_compressed =
            r->rx_multicast = 0;
        r->tx_errors = r->tx_dropped = r->tx_fifo = r->collisions = r->tx_carrier =
            r->tx_compressed = 0;
        // Locals of exactly the type %llu writes to; they are copied into the record after the
        // scan.
        unsigned long long rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
        // Takes the results of %n, which stores a position without reading a column. It stands in
        // for the columns that older layouts lack.
        int skip;
        // The full layout has 16 columns, eight for receive and eight for transmit. The middle one
        // has 13, without compressed and multicast, and the oldest has 11, without bytes as well.
        if (format == 2)
            sscanf(colon + 1, "%llu%llu%u%u%u%u%u%u%llu%llu%u%u%u%u%u%u", &rx_bytes,
                   &rx_packets, &r->rx_errors, &r->rx_dropped, &r->rx_fifo, &r->rx_frame,
                   &r->rx_compressed, &r->rx_multicast, &tx_bytes, &tx_packets, &r->tx_errors,
                   &r->tx_dropped, &r->tx_fifo, &r->collisions, &r->tx_carrier,
                   &r->tx_compressed);
        else if (format == 1)
            sscanf(colon + 1, "%llu%llu%u%u%u%u%n%n%llu%llu%u%u%u%u%u", &rx_bytes, &rx_packets,
                   &r->rx_errors, &r->rx_dropped, &r->rx_fifo, &r->rx_frame, &skip, &skip,
                   &tx_bytes, &tx_packets, &r->tx_errors, &r->tx_dropped, &r->tx_fifo,
                   &r->collisions, &r->tx_carrier);
        else
            sscanf(colon + 1, "%n%llu%u%u%u%u%n%n%n%llu%u%u%u%u%u", &skip, &rx_packets,
                   &r->rx_errors, &r->rx_dropped, &r->rx_fifo, &r->rx_frame, &skip, &skip,
                   &skip, &tx_packets, &r->tx_errors, &r->tx_dropped, &r->tx_fifo,
                   &r->collisions, &r->tx_carrier);
        r->rx_bytes = rx_bytes;
        r->rx_packets = rx_packets;
        r->tx_bytes = tx_bytes;
        r->tx_packets = tx_packets;
        r->has_statistics = true;
        // Records of interfaces listed before the match stay in the list; the caller picks its own
        // by name.
        if (name && strcmp(text, name) == 0) {
            found = 1;
            break;
        }
    }
    fclose(f);
    return found;
}

namespace {

// Adds the interfaces the kernel reports through SIOCGIFCONF. Names already in the list keep their
// record and counters; new ones have no statistics.
void read_interface_conf(IfaceList *list)
{
    int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
    struct ifconf conf;
    memset(&conf, 0, sizeof conf);
    int size = 960;
    for (;;) {
        // ifc_len is both input and output, so the buffer size has to be put back before each try.
        conf.ifc_len = size;
        conf.ifc_buf = static_cast<char *>(mem_realloc_or_die(conf.ifc_buf, size_t(size)));
        fd_ioctl_or_die(fd, SIOCGIFCONF, &conf, "SIOCGIFCONF");
        // A completely filled buffer may have cut the list short, so only an answer smaller than
        // the buffer is accepted. With 960 bytes returned for 960 offered, the next try offers
        // 1280.
        if (conf.ifc_len < size)
            break;
        size += 320;
    }
    for (int i = 0; i < conf.ifc_len / int(sizeof(struct ifreq)); i++)
        iface_list_find_or_add(list, conf.ifc_req[i].ifr_name);
    free(conf.ifc_buf);
    close(fd);
}

// Starts with "X" because the caller or the preceding call has already printed the "R" or "T". The
// value is cut off, not rounded.
void print_scaled_bytes(uint64_t bytes, const char *after)
{
    static const char *const units[] = {"", "Ki", "Mi", "Gi", "Ti"};
    uint64_t value = bytes;
    unsigned remainder = 0;
    int unit = 0;
    // Just the last division's remainder matters for the decimal. 1536 becomes 1 with remainder
    // 512, and 512 * 10 / 1024 gives 5, so "1.5 KiB". Stopping at unit 4 keeps the index inside
    // the table; larger amounts stay in TiB.
    while (value >= 1024 && unit < 4) {
        remainder = unsigned(value % 1024);
        value /= 1024;
        unit++;
    }
    printf("X bytes:%llu (%llu.%u %sB)%s", (unsigned long long)bytes, (unsigned long long)value,
           remainder * 10 / 1024, units[unit], after);
}

// The family of the main address chooses the formatter for the other addresses too. One that the
// kernel did not supply has family 0 and is shown as "[NONE SET]".
void print_address_line(const IfaceRecord *r)
{
    const AddrFamilyEntry *af = addr_family_by_number(r->address.sa_family);
    if (!af)
        af = &address_families[2];
    char *text = af->sprint(&r->address, 1);
    printf("          %s addr:%s ", af->name, text);
    free(text);
    // The peer and broadcast addresses are printed only if the matching flag says they apply.
    if (r->flags & IFF_POINTOPOINT) {
        text = af->sprint(&r->dst_address, 1);
        printf(" P-t-P:%s ", text);
        free(text);
    }
    if (r->flags & IFF_BROADCAST) {
        text = af->sprint(&r->broadcast, 1);
        printf(" Bcast:%s ", text);
        free(text);
    }
    text = af->sprint(&r->netmask, 1);
    printf(" Mask:%s\n", text);
    free(text);
}

void print_inet6_lines(const IfaceRecord *r)
{
    // Without this file there are simply no IPv6 lines; it is not treated as an error.
    FILE *f = fopen("/proc/net/if_inet6", "r");
    if (!f)
        return;
    // The file writes an address as 32 hex digits without colons. Each %4s takes one group of
    // four, and the arrays have one more byte for the final zero.
    char groups[8][5], name[21];
    unsigned index, prefix, scope, flags;
    while (fscanf(f, "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s\n", groups[0],
                  groups[1], groups[2], groups[3], groups[4], groups[5], groups[6], groups[7],
                  &index, &prefix, &scope, &flags, name) == 13) {
        // The file covers the whole system, so it is read through for each interface and other
        // names are passed over.
        if (strcmp(name, r->name) != 0)
            continue;
        char text[48];
        // Puts the colons in that inet_pton needs: 32 digits, 7 colons and the final zero take 40
        // of the 48 bytes.
        snprintf(text, sizeof text, "%s:%s:%s:%s:%s:%s:%s:%s", groups[0], groups[1], groups[2],
                 groups[3], groups[4], groups[5], groups[6], groups[7]);
        struct sockaddr_in6 address;
        memset(&address, 0, sizeof address);
        address.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, text, &address.sin6_addr) != 1)
            continue;
        char *shown = sock_ipv6_to_name(&address, 1);
        // The prefix is hexadecimal in the file and decimal here: "40" is shown as 64.
        printf("          inet6 addr: %s/%d", shown, int(prefix));
        free(shown);
        const char *scope_name;
        // Only these four bits of the scope value are compared; 0x20 gives "Link".
        switch (scope & 0xf0) {
        case 0x00:
            scope_name = "Global";
            break;
        case 0x10:
            scope_name = "Host";
            break;
        case 0x20:
            scope_name = "Link";
            break;
        case 0x40:
            scope_name = "Site";
            break;
        case 0x80:
            scope_name = "Compat";
            break;
        default:
            scope_name = "Unknown";
        }
        printf(" Scope:%s\n", scope_name);
    }
    fclose(f);
}

}  // namespace

// Fills the record from the kernel first and prints afterwards. Only a failure to read the flags
// returns -1; other failed queries leave a default or the record's earlier value. An interface
// hidden because it is down counts as success.
int iface_display(IfaceRecord *r, bool show_all)
{
    int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
    struct ifreq request;
    memset(&request, 0, sizeof request);
    str_copy_ifname(request.ifr_name, r->name);
    if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
        // Saved at once, because close may change errno before the message is made.
        int error = errno;
        close(fd);
        msg_print_error("%s: error fetching interface information: %s", r->name,
                        error == ENODEV ? "Device not found" : strerror(error));
        return -1;
    }
    // The kernel field is a signed short; this cast keeps a set top bit from turning into a
    // negative number.
    r->flags = uint16_t(request.ifr_flags);
    // An answer overwrites the union, so the request is rebuilt before each query. The result must
    // be taken out of it before the next call.
    auto query = [&](unsigned long code) {
        memset(&request, 0, sizeof request);
        str_copy_ifname(request.ifr_name, r->name);
        return ioctl(fd, code, &request) == 0;
    };
    memset(r->hw_address, 0, sizeof r->hw_address);
    if (query(SIOCGIFHWADDR)) {
        r->hw_type = int16_t(request.ifr_hwaddr.sa_family);
        // Eight bytes are kept, which is why the zero test further down also stops at 8.
        memcpy(r->hw_address, request.ifr_hwaddr.sa_data, 8);
    }
    r->metric = query(SIOCGIFMETRIC) ? request.ifr_metric : 0;
    r->mtu = query(SIOCGIFMTU) ? request.ifr_mtu : 0;
    if (query(SIOCGIFMAP)) {
        r->mem_start = uint32_t(request.ifr_map.mem_start);
        r->mem_end = uint32_t(request.ifr_map.mem_end);
        r->base_addr = request.ifr_map.base_addr;
        r->irq = request.ifr_map.irq;
        r->dma = request.ifr_map.dma;
        r->port = request.ifr_map.port;
    }
    // -1 marks an unknown length, as 0 is a valid one; the statistics part leaves the entry out
    // for -1.
    r->tx_queue_len = query(SIOCGIFTXQLEN) ? request.ifr_qlen : -1;
    memset(&r->address, 0, sizeof r->address);
    r->has_address = false;
    // The other three addresses are asked for only if there is a main one, and has_address later
    // guards their printing.
    if (query(SIOCGIFADDR)) {
        r->has_address = true;
        r->address = request.ifr_addr;
        memset(&r->dst_address, 0, sizeof r->dst_address);
        memset(&r->broadcast, 0, sizeof r->broadcast);
        memset(&r->netmask, 0, sizeof r->netmask);
        if (query(SIOCGIFDSTADDR))
            r->dst_address = request.ifr_dstaddr;
        if (query(SIOCGIFBRDADDR))
            r->broadcast = request.ifr_broadaddr;
        if (query(SIOCGIFNETMASK))
            r->netmask = request.ifr_netmask;
    }
    close(fd);
    if (!show_all && !(r->flags & IFF_UP))
        return 0;

    const HwTypeEntry *hw = hw_type_by_number(r->hw_type);
    printf("%-9s Link encap:%s  ", r->name, hw->title);
    if (hw->print) {
        bool zero = true;
        // A length of 0 skips the loop and leaves zero true. "sit" therefore shows no HWaddr,
        // while "unspec" still does because its hide_all_zero is false.
        for (int i = 0; i < hw->length && i < 8; i++)
            if (r->hw_address[i])
                zero = false;
        if (!(zero && hw->hide_all_zero))
            printf("HWaddr %s  ", hw->print(r->hw_address));
    }
    if (r->flags & IFF_PORTSEL) {
        static const char *const media[] = {"unknown", "10base2", "10baseT", "AUI",
                                            "100baseT", "100baseTX", "100baseFX"};
        // The port number comes from the driver, so it is checked against the seven names before
        // being used as an index.
        printf("Media:%s", r->port < 7 ? media[r->port] : "unknown");
        if (r->flags & IFF_AUTOMEDIA)
            printf("(auto)");
    }
    putchar('\n');
    if (r->has_address)
        print_address_line(r);
    // Called without regard to has_address, which covers IPv4 only; an interface may have just
    // IPv6 addresses.
    print_inet6_lines(r);
    printf("          ");
    // masks and names go together by index, so a new flag needs an entry at the same place in
    // both. Bits without an entry, such as IFF_DYNAMIC, are not shown.
    static const uint32_t masks[] = {IFF_UP,      IFF_BROADCAST, IFF_DEBUG,    IFF_LOOPBACK,
                                     IFF_POINTOPOINT, IFF_NOTRAILERS, IFF_RUNNING, IFF_NOARP,
                                     IFF_PROMISC, IFF_ALLMULTI,  IFF_SLAVE,    IFF_MASTER,
                                     IFF_MULTICAST};
    static const char *const names[] = {"UP",      "BROADCAST", "DEBUG",   "LOOPBACK",
                                        "POINTOPOINT", "NOTRAILERS", "RUNNING", "NOARP",
                                        "PROMISC", "ALLMULTI",  "SLAVE",   "MASTER",
                                        "MULTICAST"};
    if (!r->flags)
        printf("[NO FLAGS] ");
    for (size_t i = 0; i < sizeof masks / sizeof masks[0]; i++)
        if (r->flags & masks[i])
            printf("%s ", names[i]);
    // A metric of 0, which is also what a failed query leaves, is displayed as 1.
    printf(" MTU:%d  Metric:%d\n", r->mtu, r->metric ? r->metric : 1);
    // Set only by the /proc/net/dev reader; a record that came from SIOCGIFCONF alone has no
    // counters to show.
    if (r->has_statistics) {
        printf("          RX packets:%llu errors:%lu dropped:%lu overruns:%lu frame:%lu\n",
               (unsigned long long)r->rx_packets, (unsigned long)r->rx_errors,
               (unsigned long)r->rx_dropped, (unsigned long)r->rx_fifo,
               (unsigned long)r->rx_frame);
        if (r->hw_type == 257 || r->hw_type == 259)
            printf("             compressed:%lu\n", (unsigned long)r->rx_compressed);
        printf("          TX packets:%llu errors:%lu dropped:%lu overruns:%lu carrier:%lu\n",
               (unsigned long long)r->tx_packets, (unsigned long)r->tx_errors,
               (unsigned long)r->tx_dropped, (unsigned long)r->tx_fifo,
               (unsigned long)r->tx_carrier);
        printf("          collisions:%lu ", (unsigned long)r->collisions);
        if (r->hw_type == 257 || r->hw_type == 259)
            printf("compressed:%lu ", (unsigned long)r->tx_compressed);
        if (r->tx_queue_len != -1)
            printf("txqueuelen:%d ", r->tx_queue_len);
        // The "R" here and the "T" in the next argument are completed by the "X bytes:" that
        // print_scaled_bytes begins with.
        printf("\n          R");
        print_scaled_bytes(r->rx_bytes, "  T");
        print_scaled_bytes(r->tx_bytes, "\n");
    }
    if (r->irq || r->mem_start || r->base_addr || r->dma) {
        printf("          ");
        if (r->irq)
            printf("Interrupt:%d ", r->irq);
        if (r->base_addr >= 0x100)
            printf("Base address:0x%lx ", (unsigned long)r->base_addr);
        if (r->mem_start)
            printf("Memory:%lx-%lx ", (unsigned long)r->mem_start, (unsigned long)r->mem_end);
        if (r->dma)
            printf("DMA chan:%x ", r->dma);
        putchar('\n');
    }
    putchar('\n');
    return 0;
}

// Returns 0 or 1, which ifconfig_applet passes on as its own result. The counters are read first
// so that the records exist before the kernel's list is merged in.
int iface_display_all(bool show_all, const char *name)
{
    IfaceList list = {nullptr, nullptr};
    int found = iface_read_proc_net_dev(&list, name);
    // A named interface already found in /proc/net/dev needs no second source; a full listing uses
    // both.
    if (!name || !found)
        read_interface_conf(&list);
    if (name) {
        // If neither source had the name, an empty record is made and iface_display reports the
        // error. Passing true shows a named interface even when it is down.
        IfaceRecord *r = iface_list_find_or_add(&list, name);
        return iface_display(r, true) < 0 ? 1 : 0;
    }
    // Goes in name order and ends at the first interface whose flags cannot be read.
    for (IfaceRecord *r = list.head; r; r = r->next)
        if (iface_display(r, show_all) < 0)
            return 1;
    return 0;
}
