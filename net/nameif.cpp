// nameif: renames interfaces after their MAC addresses.
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ether.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "config.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Renames network interfaces by hardware address. The wanted names are gathered into a linked
// list, from operand pairs or else from a file, and then the interfaces in /proc/net/dev are
// looked up in it one by one. A matched entry is removed, so it serves a single interface, and the
// scan stops once the list is empty.
struct MacEntry {
    MacEntry *next;
    char name[IFNAMSIZ];
    struct ether_addr mac;
};

void add_entry(MacEntry **list, const char *name, const char *address)
{
    // With the terminating null a name must fit IFNAMSIZ bytes, so strcpy below cannot overrun.
    if (strlen(name) >= IFNAMSIZ)
        msg_die("interface name '%s' too long", name);
    auto *entry = static_cast<MacEntry *>(mem_alloc_zeroed_or_die(sizeof(MacEntry)));
    strcpy(entry->name, name);
    const char *text = str_skip_blanks(address);
    if (strncmp(text, "mac=", 4) == 0)
        text += 4;
    if (!ether_aton_r(text, &entry->mac))
        msg_die("can't parse %s", text);
    entry->next = *list;
    *list = entry;
}

}  // namespace

int nameif_applet(int argc, char **argv)
{
    const char *file = "/etc/mactab";
    OptionMask options = opt_parse_argv(argv, "sc:", &file);
    if (options & 1) {
        openlog(g_rt.applet_name, 0, LOG_LOCAL0);
        g_rt.output_mode |= 2;
    }
    argc -= optind;
    argv += optind;
    // Operands are name and address pairs; an even count keeps argv[i + 1] valid in the loop.
    if (argc & 1)
        applet_print_usage_exit();
    // Entries read later come first, so the first match is the one read last.
    MacEntry *entries = nullptr;
    if (argc) {
        for (int i = 0; i < argc; i += 2)
            add_entry(&entries, argv[i], argv[i + 1]);
    } else {
        ConfigReader *reader = cfg_open_input(file);
        char *tokens[2];
        while (cfg_read_tokens(reader, tokens, CFG_NORMAL | cfg_token_counts(2, 2), "# \t"))
            add_entry(&entries, tokens[0], tokens[1]);
        cfg_reader_close(reader);
    }
    int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, 0);
    ConfigReader *reader = cfg_reader_open_with("/proc/net/dev", stdio_open_read);
    char *tokens[2];
    while (entries &&
           cfg_read_tokens(reader, tokens, CFG_NORMAL | cfg_token_counts(1, 2), "#: \t")) {
        // The first two lines of /proc/net/dev are column headings.
        if (reader->line_number <= 2)
            continue;
        struct ifreq request;
        memset(&request, 0, sizeof request);
        str_copy_ifname(request.ifr_name, tokens[0]);
        if (ioctl(fd, SIOCGIFHWADDR, &request) < 0)
            continue;
        // link holds the address of the pointer leading to the entry, so unlinking works alike at
        // the head and further down.
        MacEntry **link = &entries;
        for (; *link; link = &(*link)->next)
            if (memcmp(&(*link)->mac, request.ifr_hwaddr.sa_data, ETH_ALEN) == 0)
                break;
        if (!*link)
            continue;
        MacEntry *entry = *link;
        // An interface that already has its name needs no ioctl, but its entry is still used up.
        if (strcmp(entry->name, tokens[0]) != 0) {
            // The new name shares a union with the hardware address in ifreq and overwrites it, so
            // the search must be finished by now.
            str_copy_ifname(request.ifr_newname, entry->name);
            if (ioctl(fd, SIOCSIFNAME, &request) < 0)
                msg_die_errno("can't change ifname %s to %s", tokens[0], entry->name);
        }
        *link = entry->next;
        free(entry);
    }
    cfg_reader_close(reader);
    close(fd);
    return 0;
}
