// DHCPv6 options as zdhcpc6 reads them.
#include "net/dhcp/dhcp6.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

// Walks DHCPv6 options, each a 2-byte code and a 2-byte length followed by the data, and turns
// them into "NAME=VALUE" texts for the event script. The finders scan a byte range and return
// pointers into it, so their results live only as long as the message buffer. An IA nests further
// options behind a 12-byte head, and the same finder searches that inner range for a status or a
// lease. The environment builder makes one pass over the message and uses those helpers to export
// just the leases of the caller's own IAIDs.
const DhcpOptionDesc dhcp6_option_table[] = {
    {OPTION_IP | OPTION_LIST | OPTION_REQ, 23},         // dns
    {OPTION_DNS_STRING | OPTION_LIST | OPTION_REQ, 24}, // search
    {OPTION_DNS_STRING, 39},                            // fqdn
    {OPTION_STRING, 41},                                // tz
    {OPTION_STRING, 42},                                // timezone
    {OPTION_STRING, 59},                                // bootfile_url
    {OPTION_STRING, 60},                                // bootfile_param
    {OPTION_STRING, 209},                               // pxeconffile
    {OPTION_STRING, 210},                               // pxepathprefix
    {0, 0},
};
// The position of a name is the row number in the table above, so both must change together: code
// 59 sits in row 5, which picks the sixth name, bootfile_url.
const char dhcp6_option_names[] =
    "dns\0search\0fqdn\0tz\0timezone\0bootfile_url\0bootfile_param\0pxeconffile\0"
    "pxepathprefix\0";

unsigned dhcp6_be16(const uint8_t *p) { return unsigned(p[0]) << 8 | p[1]; }

// Built byte by byte, so p needs no alignment; 00 00 0e 10 gives 3600. The casts come before the
// shifts because a promoted int could overflow at << 24.
uint32_t dhcp6_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

const uint8_t *dhcp6_find_option(const uint8_t *data, size_t length, unsigned code)
{
    size_t i = 0;
    while (i + 4 <= length) {
        const unsigned c = dhcp6_be16(data + i), len = dhcp6_be16(data + i + 2);
        // A returned option therefore lies wholly inside the data, which lets callers read its
        // stated length without a further check.
        if (i + 4 + len > length)
            return nullptr;
        if (c == code)
            return data + i;
        i += 4 + len;
    }
    return nullptr;
}

const uint8_t *dhcp6_find_ia(const uint8_t *data, size_t length, unsigned code,
                             const uint8_t *iaid)
{
    if (!iaid)
        return nullptr;
    while (const uint8_t *ia = dhcp6_find_option(data, length, code)) {
        const size_t ia_length = dhcp6_be16(ia + 2);
        // The length test comes first: an IA shorter than its IAID, T1 and T2 is passed over and
        // the search goes on behind it.
        if (ia_length >= 12 && memcmp(ia + 4, iaid, 4) == 0)
            return ia;
        // Cannot exceed length, since the finder only returns options that fit; the unsigned
        // subtraction below relies on that.
        const size_t skip = size_t(ia - data) + 4 + ia_length;
        data += skip;
        length -= skip;
    }
    return nullptr;
}

namespace {

// The sub-options of an IA: after its IAID, T1 and T2.
const uint8_t *ia_inner(const uint8_t *ia, size_t *length)
{
    // An IA too short for its fixed part gets an inner length of 0, so the returned pointer is
    // then never read through.
    const size_t ia_length = dhcp6_be16(ia + 2);
    *length = ia_length < 12 ? 0 : ia_length - 12;
    return ia + 4 + 12;
}

// Expects a whole IAADDR or IAPREFIX option from the finder. The minimum lengths are 16 + 4 + 4 =
// 24 bytes and 4 + 4 + 1 + 16 = 25 bytes; the checks precede every read of the fields.
bool lease_usable(const uint8_t *sub)
{
    const unsigned length = dhcp6_be16(sub + 2);
    const uint8_t *v = sub + 4;
    uint32_t preferred, valid;
    if (dhcp6_be16(sub) == D6_OPT_IAADDR) {
        // address, preferred lifetime, valid lifetime
        if (length < 24 || v[0] == 0xff)
            return false;
        preferred = dhcp6_be32(v + 16);
        valid = dhcp6_be32(v + 20);
    } else {
        // preferred lifetime, valid lifetime, prefix length, prefix
        if (length < 25 || v[8] > 128)
            return false;
        preferred = dhcp6_be32(v);
        valid = dhcp6_be32(v + 4);
    }
    return valid != 0 && preferred <= valid;
}

// Writes all eight groups in full, without "::" shortening: 32 digits, 7 colons and the terminator
// fill the 40 bytes exactly.
std::string address_text(const uint8_t *p)
{
    char text[40];
    snprintf(text, sizeof(text),
             "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", p[0],
             p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13],
             p[14], p[15]);
    return text;
}

// Reads the fields without checking lengths, so sub must have passed lease_usable, which also
// keeps the prefix length within 128.
void lease_env(const uint8_t *sub, std::vector<char *> *env)
{
    const uint8_t *v = sub + 4;
    if (dhcp6_be16(sub) == D6_OPT_IAADDR) {
        env->push_back(str_format_alloc_or_die("ipv6=%s", address_text(v).c_str()));
        env->push_back(str_format_alloc_or_die("lease=%u", dhcp6_be32(v + 20)));
        return;
    }
    // The prefix without its host bits.
    const unsigned bits = v[8];
    uint8_t prefix[16];
    memcpy(prefix, v + 9, 16);
    // For a /60, bytes 0 to 6 stay, byte 7 is masked with 0xff00 >> 4 cut to 0xf0, and bytes 8 to
    // 15 become 0.
    for (unsigned i = 0; i < 16; i++) {
        if (bits <= 8 * i)
            prefix[i] = 0;
        else if (bits < 8 * (i + 1))
            prefix[i] &= uint8_t(0xff00 >> (bits - 8 * i));
    }
    env->push_back(str_format_alloc_or_die("ipv6prefix_lease=%u", dhcp6_be32(v + 4)));
    env->push_back(str_format_alloc_or_die("ipv6prefix=%s/%u", address_text(prefix).c_str(),
                                           bits));
}

}  // namespace

unsigned dhcp6_ia_status(const uint8_t *ia)
{
    size_t length;
    const uint8_t *inner = ia_inner(ia, &length);
    const uint8_t *status = dhcp6_find_option(inner, length, D6_OPT_STATUS_CODE);
    // A status option too short to hold its 2-byte code counts as none, the same result as an
    // explicit status 0.
    return status && dhcp6_be16(status + 2) >= 2 ? dhcp6_be16(status + 4) : 0;
}

const uint8_t *dhcp6_ia_lease(const uint8_t *ia)
{
    const unsigned code = dhcp6_be16(ia) == D6_OPT_IA_NA ? D6_OPT_IAADDR : D6_OPT_IAPREFIX;
    size_t length;
    const uint8_t *inner = ia_inner(ia, &length);
    // An unusable lease doesn't end the search; the walk resumes right behind it, so a later
    // usable one is still found.
    while (const uint8_t *sub = dhcp6_find_option(inner, length, code)) {
        if (lease_usable(sub))
            return sub;
        const size_t skip = size_t(sub - inner) + 4 + dhcp6_be16(sub + 2);
        inner += skip;
        length -= skip;
    }
    return nullptr;
}

// Texts are appended in message order and belong to the caller. An option running past the data
// stops the pass with a message, but entries already added stay in env.
void dhcp6_options_env(const uint8_t *data, size_t length, const uint8_t *na_iaid,
                       const uint8_t *pd_iaid, std::vector<char *> *env)
{
    size_t i = 0;
    while (i + 4 <= length) {
        const unsigned code = dhcp6_be16(data + i), len = dhcp6_be16(data + i + 2);
        const uint8_t *option = data + i;
        const uint8_t *value = option + 4;
        if (i + 4 + len > length) {
            msg_print_error("option data exceeds option length");
            return;
        }
        // Advanced before the switch, so a break out of any case moves on to the next option.
        i += 4 + len;
        switch (code) {
        case D6_OPT_IA_NA:
        case D6_OPT_IA_PD: {
            // Only an IA that was asked for, granted without a status.
            const uint8_t *iaid = code == D6_OPT_IA_NA ? na_iaid : pd_iaid;
            // The length test guards both the memcmp and the status lookup, which needs the full
            // 12-byte head.
            if (!iaid || len < 12 || memcmp(value, iaid, 4) != 0 || dhcp6_ia_status(option))
                break;
            if (const uint8_t *sub = dhcp6_ia_lease(option))
                lease_env(sub, env);
            break;
        }
        case D6_OPT_DNS:
            // Addresses are 16 bytes each, so a list of 40 bytes is dropped whole rather than cut
            // to two.
            if (len % 16 == 0) {
                std::string text = "dns=";
                for (unsigned k = 0; k < len; k += 16) {
                    if (k)
                        text += ' ';
                    text += address_text(value + k);
                }
                env->push_back(str_dup_or_die(text.c_str()));
            }
            break;
        case D6_OPT_SEARCH:
        case D6_OPT_FQDN: {
            const char *name = code == D6_OPT_SEARCH ? "search" : "fqdn";
            const uint8_t *names = value;
            unsigned names_length = len;
            if (code == D6_OPT_FQDN) {
                if (len < 1)
                    break;
                // A first byte below 8 is taken as a flags byte and skipped before decoding; a
                // larger one means the whole value is exported as plain text.
                if (value[0] >= 8) {
                    env->push_back(str_format_alloc_or_die("fqdn=%.*s", int(len), value));
                    break;
                }
                names++;
                names_length--;
            }
            // A malformed list gives NULL and adds no entry; otherwise the decoded text is copied
            // into the new entry and freed here.
            if (char *decoded = dhcp_dns_names_decode(names, names_length, name)) {
                env->push_back(str_format_alloc_or_die("%s=%s", name, decoded));
                free(decoded);
            }
            break;
        }
        case D6_OPT_TZ_POSIX:
            env->push_back(str_format_alloc_or_die("tz=%.*s", int(len), value));
            break;
        case D6_OPT_TZ_NAME:
            env->push_back(str_format_alloc_or_die("tz_name=%.*s", int(len), value));
            break;
        case 59:
        case 60:
        case 209:
        case 210: {
            const int row = dhcp_option_index(dhcp6_option_table, int(code), false);
            if (row < 0) {
                msg_print_error("can't find option name for 0x%x, skipping", code);
                break;
            }
            env->push_back(str_format_alloc_or_die("%s=%.*s",
                                                   str_list_nth(dhcp6_option_names, row),
                                                   int(len), value));
            break;
        }
        default:
            break;
        }
    }
}
