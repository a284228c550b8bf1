// ipcalc: netmask, broadcast, network, prefix length and host name of an
// IPv4 address.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "runtime.h"
#include "sockaddr.h"

namespace {

// Works out one IPv4 address and one mask from the operands, then prints each requested value as a
// KEY=value line. The mask comes from a /PREFIX suffix, from a second operand, or failing both
// from the address's class. Address and mask are held in host byte order, so the arithmetic is
// plain AND and OR; the printing helpers convert back to network order. The host name lookup comes
// last because it ends the process itself.
constexpr char long_options[] =
    OPT_LONG_NO_ARG("netmask", "m")
    OPT_LONG_NO_ARG("broadcast", "b")
    OPT_LONG_NO_ARG("network", "n")
    OPT_LONG_NO_ARG("prefix", "p")
    OPT_LONG_NO_ARG("hostname", "h")
    OPT_LONG_NO_ARG("silent", "s");

constexpr char OPTIONS[] = "^mbnphs" "\0" "-1:?2";
enum : OptionMask {
    OPT_NETMASK = opt_bit(OPTIONS, 'm'),    // -m
    OPT_BROADCAST = opt_bit(OPTIONS, 'b'),  // -b
    OPT_NETWORK = opt_bit(OPTIONS, 'n'),    // -n
    OPT_PREFIX = opt_bit(OPTIONS, 'p'),     // -p
    OPT_HOSTNAME = opt_bit(OPTIONS, 'h'),   // -h
    OPT_SILENT = opt_bit(OPTIONS, 's'),     // -s
};

// The mask of the address's class: A, B, or C and above.  host_order in
// host byte order.
uint32_t class_default_mask(uint32_t host_order)
{
    const uint32_t first = host_order >> 24;
    if (first >= 192)
        return 0xffffff00u;
    if (first >= 128)
        return 0xffff0000u;
    return 0xff000000u;
}

uint32_t prefix_to_mask(uint32_t bits)
{
    // Shifting a 32-bit value by 32 is undefined, so 0 is answered apart. For 26 the shift is 6,
    // giving 0xffffffc0. Callers must keep bits within 0 to 32.
    return bits == 0 ? 0 : 0xffffffffu << (32 - bits);
}

int count_one_bits(uint32_t mask)
{
    int n = 0;
    for (; mask; mask &= mask - 1)
        n++;
    return n;
}

const char *dotted(uint32_t host_order)
{
    struct in_addr a;
    a.s_addr = htonl(host_order);
    // The text lies in inet_ntoa's static buffer and lasts only until the next call, so use it
    // before calling again.
    return inet_ntoa(a);
}

[[noreturn]] void print_host_name(uint32_t host_order, const char *text)
{
    struct in_addr a;
    a.s_addr = htonl(host_order);
    const struct hostent *entry = gethostbyaddr(&a, sizeof(a), AF_INET);
    if (!entry || !entry->h_name)
        msg_die_with_resolver_error("can't find hostname for %s", text);
    std::string name(entry->h_name);
    for (char &c : name)
        c = char(tolower(static_cast<unsigned char>(c)));
    printf("HOSTNAME=%s\n", name.c_str());
    msg_flush_stdout_exit(0);
}

}  // namespace

int ipcalc_applet(int /*argc*/, char **argv)
{
    const OptionMask opts =
        opt_parse_with_longopts(argv, OPTIONS, long_options);
    argv += optind;

    if (opts & OPT_SILENT)
        g_rt.output_mode = 0;
    if (!(opts & (OPT_BROADCAST | OPT_NETWORK | OPT_PREFIX))) {
        if (argv[1] || !(opts & ~OPT_SILENT))
            applet_print_usage_exit();
    }

    // ADDRESS[/PREFIX]: work on a copy, the operand stays as given.
    std::string address(argv[0]);
    bool have_mask = false;
    uint32_t mask = 0;
    const size_t slash = address.find('/');
    if (slash != std::string::npos) {
        const std::string bits = address.substr(slash + 1);
        address.resize(slash);
        // A bare trailing slash counts as no prefix. The separate flag is needed because /0 yields
        // mask 0, a valid choice.
        if (!bits.empty()) {
            mask = prefix_to_mask(num_parse_u32_range_or_die(bits.c_str(), 0, 32));
            have_mask = true;
        }
    }

    struct in_addr parsed;
    if (!inet_aton(address.c_str(), &parsed))
        msg_die("bad IP address: %s", address.c_str());
    const uint32_t ip = ntohl(parsed.s_addr);

    if (argv[1]) {
        if (have_mask)
            msg_die_text("use prefix or netmask, not both");
        struct in_addr netmask;
        if (!inet_aton(argv[1], &netmask))
            msg_die("bad netmask: %s", argv[1]);
        mask = ntohl(netmask.s_addr);
        have_mask = true;
    }
    if (!have_mask)
        mask = class_default_mask(ip);

    if (opts & OPT_NETMASK)
        printf("NETMASK=%s\n", dotted(mask));
    if (opts & OPT_BROADCAST)
        printf("BROADCAST=%s\n", dotted(ip | ~mask));
    if (opts & OPT_NETWORK)
        printf("NETWORK=%s\n", dotted(ip & mask));
    if (opts & OPT_PREFIX)
        printf("PREFIX=%i\n", count_one_bits(mask));
    if (opts & OPT_HOSTNAME)
        print_host_name(ip, address.c_str());
    msg_flush_stdout_exit(0);
}
