// hostname and dnsdomainname: show the node name or the names the
// resolver derives from it, or set the node name.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "login.h"
#include "messages.h"
#include "options.h"
#include "runtime.h"
#include "sockaddr.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "dfisF:v";
enum : OptionMask {
    OPT_DOMAIN = opt_bit(OPTIONS, 'd'),   // -d
    OPT_FQDN = opt_bit(OPTIONS, 'f'),     // -f
    OPT_ADDRS = opt_bit(OPTIONS, 'i'),    // -i
    OPT_SHORT = opt_bit(OPTIONS, 's'),    // -s
    OPT_FILE = opt_bit(OPTIONS, 'F'),     // -F FILE
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),  // -v (accepted, no effect)
};

// Writes name up to its first '.' and a newline.
void print_up_to_dot(const char *name)
{
    printf("%.*s\n", int(strcspn(name, ".")), name);
}

void set_host_name(const char *name)
{
    if (sethostname(name, strlen(name)) != 0)
        msg_die_errno_text("sethostname");
}

// Sets the node name from the first word of each usable line of path: the
// last such line wins.
void set_host_name_from_file(const char *path)
{
    ConfigReader *reader = cfg_reader_open_with(path, stdio_open_read_or_die);
    char *word[1];
    const ConfigReadFlags flags = cfg_token_counts(1, 1) | CFG_SKIP_DELIMITER_RUNS |
                                  CFG_TRIM_DELIMITERS | CFG_COMMENT_ENDS_LINE;
    while (cfg_read_tokens(reader, word, flags, "# \t") > 0)
        set_host_name(word[0]);
    cfg_reader_close(reader);
}

// The resolver's view of the node name: -f, -s, the domain or -i.
void print_resolved(const char *node, OptionMask opts, bool domain)
{
    const struct hostent *entry = net_resolve_host_or_die(node);
    const char *canonical = entry->h_name;
    if (opts & OPT_FQDN) {
        printf("%s\n", canonical);
    } else if (opts & OPT_SHORT) {
        print_up_to_dot(canonical);
    } else if (domain) {
        const char *dot = strchr(canonical, '.');
        if (dot)
            printf("%s\n", dot + 1);
    } else if (entry->h_addrtype == AF_INET && entry->h_length == 4) {
        const char *separator = "";
        for (char *const *at = entry->h_addr_list; *at; at++) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, *at, text, sizeof(text));
            printf("%s%s", separator, text);
            separator = " ";
        }
        putchar('\n');
    }
}

}  // namespace

int hostname_applet(int /*argc*/, char **argv)
{
    const char *file = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &file);
    argv += optind;

    const bool domain = g_rt.applet_name[0] == 'd' || (opts & OPT_DOMAIN);
    char *node = sys_hostname_alloc();
    if (domain || (opts & (OPT_FQDN | OPT_ADDRS))) {
        print_resolved(node, opts, domain);
    } else if (opts & OPT_SHORT) {
        print_up_to_dot(node);
    } else if (opts & OPT_FILE) {
        set_host_name_from_file(file);
    } else if (*argv) {
        set_host_name(*argv);
    } else {
        printf("%s\n", node);
    }
    free(node);
    msg_flush_stdout_exit(0);
}
