// libFuzzer targets of the DHCP clients' readers of a server's packets, one
// per protocol (chosen at build time by FUZZ_DHCP):
//   0 a DHCPv4 packet as received (at most 628 bytes): the option sizes
//     check, the option walk with overload, the readers of single values,
//     and the event-script environment built from what the walk finds;
//   1 a DHCPv6 message: a byte telling which IAs were asked for, their two
//     IAIDs, then the options; the IAs chosen, their status and lease, and
//     the environment.
// Every option the walk gives must lie within the bytes received, and every
// name the environment gets in a search list must be a plain host name.
// Messages are silenced and the die path throws back here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/applet.h"
#include "core/runtime.h"
#include "fuzz_quiet.h"
#include "net/dhcp/dhcp.h"
#include "net/dhcp/dhcp6.h"

// What the readers' library files name from the applet table, which the
// target does not link: the version (the vendor class text) and the usage
// exit (a time parser's), neither reached from here.
const char PELMORA_VERSION[] = "fuzz";
void applet_print_usage_exit() { abort(); }

namespace {

bool host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_' || c == ' ';
}

// Checks a "NAME=VALUE" text (names of a search list: host characters and
// blanks only, no name beginning with '-') and frees it.
void check_and_free(char *text)
{
    if (!strchr(text, '='))
        abort();
    if (strncmp(text, "search=", 7) == 0) {
        const char *value = text + 7;
        for (const char *p = value; *p; p++)
            if (!host_char(*p) || (*p == '-' && (p == value || p[-1] == ' ')))
                abort();
    }
    free(text);
}

void fuzz_v4(const uint8_t *data, size_t size)
{
    if (size < DHCP_HEADER_SIZE)
        return;  // the receivers drop these
    const size_t length = size < sizeof(DhcpPacket) ? size : sizeof(DhcpPacket);
    // On the heap, just the record: a read past it is a report.
    auto *packet = static_cast<DhcpPacket *>(malloc(sizeof(DhcpPacket)));
    memset(packet, 0, sizeof(DhcpPacket));
    memcpy(packet, data, length);
    const uint8_t *base = reinterpret_cast<const uint8_t *>(packet);
    DhcpOptionCursor cursor{};
    while (const uint8_t *option = dhcp_option_walk(packet, length, &cursor)) {
        const uint8_t *end = option + 2 + option[1];
        if (option < base || end > base + sizeof(DhcpPacket) ||
            (option >= packet->options && end > base + length))
            abort();
    }
    if (dhcp_option_sizes_ok(packet, length)) {
        static const uint8_t sized[][2] = {{DHCP_MESSAGE_TYPE, 1}, {DHCP_SERVER_ID, 4},
                                           {DHCP_LEASE_TIME, 4}, {DHCP_REQUESTED_IP, 4}};
        for (const auto &s : sized) {
            if (const uint8_t *value = dhcp_option_find_sized(packet, length, s[0], s[1])) {
                volatile uint8_t sink = value[s[1] - 1];
                (void)sink;
            }
        }
        if (const uint8_t *name = dhcp_option_find(packet, length, DHCP_HOST_NAME)) {
            volatile uint8_t sink = name[-1] ? name[name[-1] - 1] : 0;
            (void)sink;
        }
    }
    std::vector<char *> env;
    dhcp_packet_env(packet, length, &env);
    for (char *text : env)
        check_and_free(text);
    free(packet);
}

void fuzz_v6(const uint8_t *data, size_t size)
{
    if (size < 9)
        return;
    const uint8_t which = data[0];
    const uint8_t *na_iaid = (which & 1) ? data + 1 : nullptr;
    const uint8_t *pd_iaid = (which & 2) ? data + 5 : nullptr;
    const size_t length = size - 9;
    // The options in a block of their own length.
    auto *options = static_cast<uint8_t *>(malloc(length ? length : 1));
    memcpy(options, data + 9, length);
    for (const unsigned code : {unsigned(D6_OPT_IA_NA), unsigned(D6_OPT_IA_PD)}) {
        const uint8_t *ia = dhcp6_find_ia(options, length, code,
                                          code == D6_OPT_IA_NA ? na_iaid : pd_iaid);
        if (!ia)
            continue;
        if (ia + 4 + dhcp6_be16(ia + 2) > options + length)
            abort();
        (void)dhcp6_ia_status(ia);
        if (const uint8_t *sub = dhcp6_ia_lease(ia)) {
            if (sub + 4 + dhcp6_be16(sub + 2) > ia + 4 + dhcp6_be16(ia + 2))
                abort();
        }
    }
    std::vector<char *> env;
    dhcp6_options_env(options, length, na_iaid, pd_iaid, &env);
    for (char *text : env)
        check_and_free(text);
    free(options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_die_path("fuzz");
    try {
        if (FUZZ_DHCP == 0)
            fuzz_v4(data, size);
        else
            fuzz_v6(data, size);
    } catch (const AppletExit &) {
    }
    return 0;
}
