// arp: shows the kernel's ARP table from /proc/net/arp and adds or deletes
// entries with SIOCSARP and SIOCDARP.
#include "ifdisplay.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "options.h"
#include "sockaddr.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// The bit positions follow the order of the letters in arp_applet's option string,
// "A:p:H:t:i:adnDsv": A is bit 0, i is bit 4, v is bit 10. A letter added or moved there must be
// matched here.
enum : OptionMask {
    OPT_FAMILY_A = 1 << 0,
    OPT_FAMILY_P = 1 << 1,
    OPT_HW_H = 1 << 2,
    OPT_HW_T = 1 << 3,
    OPT_IFACE = 1 << 4,
    OPT_DISPLAY = 1 << 5,
    OPT_DELETE = 1 << 6,
    OPT_NUMERIC = 1 << 7,
    OPT_FROM_IFACE = 1 << 8,
    OPT_SET = 1 << 9,
    OPT_VERBOSE = 1 << 10,
};

// arp_applet moves its socket to this descriptor before it calls arp_set or arp_delete, which use
// the number directly.
constexpr int ARP_FD = 3;

// What the options settled. hw is "ether" when neither -H nor -t was used, so hw_given tells a
// requested type from the default. device starts as the -i argument, and a "dev" word may replace
// it.
struct ArpState {
    const HwTypeEntry *hw;
    bool hw_given;
    const char *device;
};

// The host's IPv4 address into address; dies with the resolver's text.
void resolve_host(const char *host, struct sockaddr_in *address)
{
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    struct hostent *entry = net_resolve_host_or_die(host);
    // The resolver's address is already in network byte order, so its four bytes are copied
    // unchanged.
    memcpy(&address->sin_addr, entry->h_addr_list[0], 4);
}

// The words after the host and hardware address: flags, device, netmask.
void parse_entry_words(char **words, struct arpreq *request, ArpState *state, bool *pub,
                       bool *priv)
{
    // Words act from left to right on flags the caller has already set, so a later word can undo
    // an earlier one: "pub priv" ends with ATF_PUBL clear but with both *pub and *priv true.
    for (; *words; words++) {
        const char *w = *words;
        if (strcmp(w, "pub") == 0) {
            request->arp_flags |= ATF_PUBL;
            *pub = true;
        } else if (strcmp(w, "priv") == 0) {
            request->arp_flags &= ~ATF_PUBL;
            *priv = true;
        } else if (strcmp(w, "temp") == 0) {
            request->arp_flags &= ~ATF_PERM;
        } else if (strcmp(w, "trail") == 0) {
            request->arp_flags |= ATF_USETRAILERS;
        } else if (strcmp(w, "dontpub") == 0) {
            msg_print_error_text("feature ATF_DONTPUB is not supported");
        } else if (strcmp(w, "auto") == 0) {
            msg_print_error_text("feature ATF_MAGIC is not supported");
        } else if (strcmp(w, "dev") == 0 && words[1]) {
            // The extra step consumes the value. A final "dev" or "netmask" without a value fails
            // its words[1] test and ends in the usage branch.
            state->device = *++words;
        } else if (strcmp(w, "netmask") == 0 && words[1]) {
            words++;
            // The all-ones mask means a single host, which is what a request without ATF_NETMASK
            // describes, so nothing is stored for it.
            if (strcmp(*words, "255.255.255.255") != 0) {
                resolve_host(*words, reinterpret_cast<struct sockaddr_in *>(&request->arp_netmask));
                request->arp_flags |= ATF_NETMASK;
            }
        } else {
            applet_print_usage_exit();
        }
    }
}

// words holds the host, then a hardware address or, with from_interface, the name of an interface
// whose address is borrowed, then the optional words. The caller has checked that the host is
// there.
int arp_set(char **words, ArpState *state, bool from_interface)
{
    struct arpreq request;
    memset(&request, 0, sizeof request);
    resolve_host(*words, reinterpret_cast<struct sockaddr_in *>(&request.arp_pa));
    if (!words[1])
        msg_die_text("need hardware address");
    const char *hw_text = words[1];
    if (from_interface) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        str_copy_ifname(ifr.ifr_name, hw_text);
        if (ioctl(ARP_FD, SIOCGIFHWADDR, &ifr) < 0)
            msg_die_errno("can't get HW-Address for '%s'", hw_text);
        // The interface's own type is accepted unless the user asked for a different one; the
        // default "ether" is not enforced here.
        if (state->hw_given && ifr.ifr_hwaddr.sa_family != state->hw->type)
            msg_die_text("protocol type mismatch");
        request.arp_ha = ifr.ifr_hwaddr;
    } else {
        // A hardware type may have no parser, so the pointer is tested before the call.
        if (!state->hw->parse || state->hw->parse(hw_text, &request.arp_ha) != 0)
            msg_die_text("invalid hardware address");
        request.arp_ha.sa_family = uint16_t(state->hw->type);
    }
    // These defaults must be in place before the words are parsed, because "temp" works by
    // clearing ATF_PERM. ATF_COM marks the hardware address as filled in.
    request.arp_flags = ATF_PERM | ATF_COM;
    bool pub = false, priv = false;
    parse_entry_words(words + 2, &request, state, &pub, &priv);
    // This comes after the parsing, since a "dev" word may have changed the device.
    if (state->device)
        str_copy_bounded(request.arp_dev, state->device, sizeof request.arp_dev);
    fd_ioctl_or_die(ARP_FD, SIOCSARP, &request, "SIOCSARP");
    return 0;
}

// Tries the ordinary entry first, then the published one. Without "pub" or "priv" both may be
// tried, "pub" alone skips the first attempt, and "priv" stops after it, even if "pub" is also
// present. Returns 0 after the first successful deletion and 255 when no entry was found.
int arp_delete(char **words, ArpState *state)
{
    struct arpreq request;
    memset(&request, 0, sizeof request);
    const char *host = *words;
    resolve_host(host, reinterpret_cast<struct sockaddr_in *>(&request.arp_pa));
    // Without -H or -t the type stays zero, so the default "ether" is not sent as if the user had
    // demanded it.
    if (state->hw_given)
        request.arp_ha.sa_family = uint16_t(state->hw->type);
    request.arp_flags = ATF_PERM;
    bool pub = false, priv = false;
    parse_entry_words(words + 1, &request, state, &pub, &priv);
    if (state->device)
        str_copy_bounded(request.arp_dev, state->device, sizeof request.arp_dev);
    if (!pub || priv) {
        request.arp_flags &= ~ATF_PUBL;
        if (ioctl(ARP_FD, SIOCDARP, &request) == 0)
            return 0;
        // ENXIO means there is no such entry, which still leaves the published one to try; other
        // errors are fatal.
        if (errno != ENXIO)
            msg_die_errno_text("SIOCDARP(priv)");
        if (priv) {
            printf("No ARP entry for %s\n", host);
            return 255;
        }
    }
    request.arp_flags |= ATF_PUBL;
    if (ioctl(ARP_FD, SIOCDARP, &request) < 0) {
        // The kernel reports a missing proxy entry as ENOENT.
        if (errno != ENXIO && errno != ENOENT)
            msg_die_errno_text("SIOCDARP(pub)");
        printf("No ARP entry for %s\n", host);
        return 255;
    }
    return 0;
}

int arp_display(const char *host, ArpState *state, bool numeric, bool type_given)
{
    // The table holds numeric addresses, so the host is resolved and turned back into dotted text
    // for a plain string comparison.
    char filter[INET_ADDRSTRLEN] = "";
    if (host) {
        struct sockaddr_in address;
        resolve_host(host, &address);
        inet_ntop(AF_INET, &address.sin_addr, filter, sizeof filter);
    }
    FILE *f = stdio_open_read_or_die("/proc/net/arp");
    char line[256];
    // The first line holds the column headings and is dropped.
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return 0;
    }
    unsigned entries = 0, shown = 0;
    while (fgets(line, sizeof line, f)) {
        char ip[100], hwa[100], mask[100], dev[100];
        unsigned type, flags;
        int got = sscanf(line, "%99s 0x%x 0x%x %99s %99s %99s\n", ip, &type, &flags, hwa, mask,
                         dev);
        if (got < 4)
            break;
        // sscanf leaves unmatched fields untouched, so a missing device must be emptied before it
        // is compared or printed.
        if (got < 6)
            dev[0] = '\0';
        // Counted ahead of the filters, so the "No match found" message gives the number of
        // entries examined.
        entries++;
        if (type_given && int(type) != state->hw->type)
            continue;
        if (host && strcmp(ip, filter) != 0)
            continue;
        if (state->device && strcmp(dev, state->device) != 0)
            continue;
        char *name = nullptr;
        if (!numeric) {
            struct sockaddr_in address;
            memset(&address, 0, sizeof address);
            address.sin_family = AF_INET;
            inet_pton(AF_INET, ip, &address.sin_addr);
            name = sock_addr_to_host(reinterpret_cast<struct sockaddr *>(&address));
            // A name equal to the address text adds nothing and is treated as no name, which
            // prints as "?".
            if (name && strcmp(name, ip) == 0) {
                free(name);
                name = nullptr;
            }
        }
        printf("%s (%s) at ", name ? name : "?", ip);
        free(name);
        if (flags & ATF_COM) {
            const HwTypeEntry *hw = hw_type_by_number(int(type));
            // The entry's number is compared again because the lookup's result is not taken as an
            // exact match; a differing one prints as "ether".
            printf("%s [%s] ", hwa, hw->type == int(type) ? hw->name : "ether");
        } else if (flags & ATF_PUBL) {
            printf("* ");
        } else {
            printf("<incomplete> ");
        }
        if (flags & ATF_NETMASK)
            printf("netmask %s ", mask);
        // Puts a blank between flag words but not before the first: with ATF_COM, ATF_PERM and
        // ATF_PUBL set, the line ends "[ether] PERM PUP on eth0".
        const char *separator = "";
        if (flags & ATF_PERM) {
            printf("%sPERM", separator);
            separator = " ";
        }
        if (flags & ATF_PUBL) {
            printf("%sPUP", separator);
            separator = " ";
        }
        if (flags & ATF_USETRAILERS)
            printf("%sTRAIL", separator);
        printf(" on %s\n", dev);
        shown++;
    }
    fclose(f);
    if (!shown && (host || type_given || state->device))
        printf("No match found in %u entries\n", entries);
    return 0;
}

}  // namespace

int arp_applet(int, char **argv)
{
    const char *family_name = "inet", *hw_name = "ether", *device = nullptr;
    OptionMask options = opt_parse_argv(argv, "A:p:H:t:i:adnDsv", &family_name, &family_name,
                                        &hw_name, &hw_name, &device);
    char **words = argv + optind;
    const AddrFamilyEntry *family = addr_family_by_name(family_name);
    if (!family)
        msg_die("%s: unknown %s", family_name, "address family");
    if (family->family != AF_INET)
        msg_die("%s: kernel only supports 'inet'", family_name);
    ArpState state;
    state.hw = hw_type_by_name(hw_name);
    if (!state.hw)
        msg_die("%s: unknown %s", hw_name, "hardware type");
    // A zero address length marks a type that ARP cannot serve.
    if (!state.hw->length)
        msg_die("%s: %s without ARP support", state.hw->name, "hardware type");
    state.hw_given = options & (OPT_HW_H | OPT_HW_T);
    state.device = device;
    fd_move_or_die(sock_open_or_die(AF_INET, SOCK_DGRAM, 0), ARP_FD);
    // With both -s and -d, the entry is set, because -s is tested first.
    if (options & (OPT_SET | OPT_DELETE)) {
        if (!*words)
            msg_die_text("need host name");
        if (options & OPT_SET)
            return arp_set(words, &state, options & OPT_FROM_IFACE);
        return arp_delete(words, &state);
    }
    // *words may be null here, which lists the table without a host filter.
    return arp_display(*words, &state, options & OPT_NUMERIC, state.hw_given);
}
