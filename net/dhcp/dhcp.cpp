// DHCP packets, options and sockets shared by zdhcpc, zdhcpc6 and zdhcpd.
#include "net/dhcp/dhcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dates.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "runtime.h"
#include "sockaddr.h"
#include "strutil.h"
#include "wrappers.h"

// ip 4, ip pair 8, string 1, host string 1, u8 1, u16 2, u32 4, s32 4,
// binary 0, static routes 5, 6rd 12, DNS names 1, SIP servers 1.
const uint8_t dhcp_option_lengths[] = {4, 8, 1, 1, 1, 2, 4, 4, 0, 5, 12, 1, 1};
const uint8_t dhcp_option_text_sizes[] = {17, 34, 1, 1, 5, 7, 12, 13, 0, 36, 65, 1, 17};

// Rows up to wpad are in ascending code order and pair one to one with dhcp_option_names, so a new
// named option needs an entry at the same position in both. dhcp_option_index relies on the order
// when sorted_only is set: a search for 0x32 stops at 0x33 and finds nothing, which hides the
// unnamed rows at the end. The zero code ends the table.
const DhcpOptionDesc dhcp_option_table[] = {
    {OPTION_IP | OPTION_REQ, 0x01},                     // subnet
    {OPTION_S32, 0x02},                                 // timezone
    {OPTION_IP | OPTION_LIST | OPTION_REQ, 0x03},       // router
    {OPTION_IP | OPTION_LIST | OPTION_REQ, 0x06},       // dns
    {OPTION_IP | OPTION_LIST, 0x09},                    // lprsrv
    {OPTION_STRING_HOST | OPTION_REQ, 0x0c},            // hostname
    {OPTION_U16, 0x0d},                                 // bootsize
    {OPTION_STRING_HOST | OPTION_REQ, 0x0f},            // domain
    {OPTION_IP, 0x10},                                  // swapsrv
    {OPTION_STRING, 0x11},                              // rootpath
    {OPTION_U8, 0x17},                                  // ipttl
    {OPTION_U16, 0x1a},                                 // mtu
    {OPTION_IP | OPTION_REQ, 0x1c},                     // broadcast
    {OPTION_IP_PAIR | OPTION_LIST, 0x21},               // routes
    {OPTION_STRING_HOST, 0x28},                         // nisdomain
    {OPTION_IP | OPTION_LIST, 0x29},                    // nissrv
    {OPTION_IP | OPTION_LIST | OPTION_REQ, 0x2a},       // ntpsrv
    {OPTION_IP | OPTION_LIST, 0x2c},                    // wins
    {OPTION_U32, 0x33},                                 // lease
    {OPTION_IP, 0x36},                                  // serverid
    {OPTION_STRING, 0x38},                              // message
    {OPTION_STRING, 0x3c},                              // vendor
    {OPTION_STRING_HOST, 0x42},                         // tftp
    {OPTION_STRING, 0x43},                              // bootfile
    {OPTION_STRING, 0x64},                              // tzstr
    {OPTION_STRING, 0x65},                              // tzdbstr
    {OPTION_DNS_STRING | OPTION_LIST, 0x77},            // search
    {OPTION_SIP_SERVERS, 0x78},                         // sipsrv
    {OPTION_STATIC_ROUTES | OPTION_LIST, 0x79},         // staticroutes
    {OPTION_U16, 0x84},                                 // vlanid
    {OPTION_U8, 0x85},                                  // vlanpriority
    {OPTION_STRING, 0xd1},                              // pxeconffile
    {OPTION_STRING, 0xd2},                              // pxepathprefix
    {OPTION_U32, 0xd3},                                 // reboottime
    {OPTION_6RD, 0xd4},                                 // ip6rd
    {OPTION_STATIC_ROUTES | OPTION_LIST, 0xf9},         // msstaticroutes
    {OPTION_STRING, 0xfc},                              // wpad
    // Internal use only, no names: requested address, message type,
    // maximum message size.
    {OPTION_IP, 0x32},
    {OPTION_U8, 0x35},
    {OPTION_U16, 0x39},
    {0, 0},
};

// The position of a name is its row in dhcp_option_table; str_index_in_list goes from name to row,
// str_list_nth from row to name. The literal's own zero byte after the one that closes wpad ends
// the list, and the loop in dhcp_option_lookup_name stops there.
const char dhcp_option_names[] =
    "subnet\0timezone\0router\0dns\0lprsrv\0hostname\0bootsize\0domain\0swapsrv\0"
    "rootpath\0ipttl\0mtu\0broadcast\0routes\0nisdomain\0nissrv\0ntpsrv\0wins\0"
    "lease\0serverid\0message\0vendor\0tftp\0bootfile\0tzstr\0tzdbstr\0search\0"
    "sipsrv\0staticroutes\0vlanid\0vlanpriority\0pxeconffile\0pxepathprefix\0"
    "reboottime\0ip6rd\0msstaticroutes\0wpad\0";

// ---- Packets and options -----------------------------------------------

void dhcp_packet_init(DhcpPacket *packet, uint8_t message_type)
{
    memset(packet, 0, sizeof(*packet));
    // Op 2 marks a server's reply and 1 a client's request. Every type other than these three,
    // zero included, counts as a request.
    packet->op = (message_type == DHCPOFFER || message_type == DHCPACK ||
                  message_type == DHCPNAK) ? 2 : 1;
    packet->hardware_type = 1;
    packet->hardware_length = 6;
    packet->cookie = htonl(DHCP_MAGIC);
    // The end marker has to be in place before an option is added, because dhcp_option_add_raw
    // looks for it to find where to write.
    packet->options[0] = DHCP_END;
    // With type 0 the packet carries no message type option.
    if (message_type)
        dhcp_option_add_value(packet, DHCP_MESSAGE_TYPE, message_type);
}

// Returns one option per call, pointing at its code byte, with the length at [1] and the data from
// [2]; null ends the walk. The cursor must start zeroed. It keeps the field, the offset in that
// field and the overload value, so a caller can still read cursor.overload after the walk, as
// dhcp_packet_env does. Padding, end markers and the overload option itself are consumed here.
uint8_t *dhcp_option_walk(DhcpPacket *packet, size_t length, DhcpOptionCursor *cursor)
{
    // The option area ends with the bytes that arrived; the header fields
    // the overload value names lie before it and arrived whole.
    const size_t options_size = length <= DHCP_HEADER_SIZE ? 0
                                : length - DHCP_HEADER_SIZE < DHCP_OPTIONS_SIZE
                                    ? length - DHCP_HEADER_SIZE : DHCP_OPTIONS_SIZE;
    for (;;) {
        uint8_t *area;
        unsigned size;
        switch (cursor->field) {
        case 0: area = packet->options; size = unsigned(options_size); break;
        case 1: area = packet->boot_file; size = sizeof(packet->boot_file); break;
        case 2: area = packet->server_name; size = sizeof(packet->server_name); break;
        default: return nullptr;
        }
        const unsigned i = cursor->index;
        // Running out of bytes counts as an end marker, so an options area without DHCP_END still
        // leads on to the overload fields.
        if (i >= size || area[i] == DHCP_END) {
            // The end of a field leads on into the fields the overload
            // value names: the boot file (bit 1), then the server name (2).
            unsigned next = cursor->field + 1u;
            // With overload 2 the options area leads straight to the server name; with 0 both
            // steps apply and field 3 ends the walk.
            if (next == 1 && !(cursor->overload & 1))
                next = 2;
            if (next == 2 && !(cursor->overload & 2))
                next = 3;
            cursor->field = uint8_t(next);
            cursor->index = 0;
            continue;
        }
        if (area[i] == DHCP_PADDING) {
            cursor->index++;
            continue;
        }
        // The length byte must lie inside the field before it is read, and the data must fit as
        // well. In a field of 64 bytes, an option at 60 with length 2 ends at 64 and passes; with
        // length 3 it would end at 65 and is refused.
        if (i + 1 >= size || i + 2u + area[i + 1] > size ||
            (area[i] == DHCP_OPTION_OVERLOAD && area[i + 1] != 1)) {
            msg_print_error("bad packet, malformed option field");
            // Field 3 is the finished state, so another call with this cursor returns null too.
            cursor->field = 3;
            return nullptr;
        }
        uint8_t *option = area + i;
        cursor->index = uint16_t(i + 2u + area[i + 1]);
        if (option[0] == DHCP_OPTION_OVERLOAD) {
            // An overload option inside the boot file or the server name changes nothing. The
            // value is settled before the walk leaves the options area, and the fields are visited
            // in one direction only.
            if (cursor->field == 0)
                cursor->overload = option[2];
            continue;
        }
        return option;
    }
}

// Returns the data of the first option with this code, or null. The pointer leads into the packet
// itself, and the option's length is the byte before it, data[-1]. Repeated codes are not joined
// here, unlike in dhcp_packet_env.
uint8_t *dhcp_option_find(DhcpPacket *packet, size_t length, int code)
{
    DhcpOptionCursor cursor{};
    while (uint8_t *option = dhcp_option_walk(packet, length, &cursor)) {
        if (option[0] == code)
            return option + 2;
    }
    return nullptr;
}

// An option of any other length is treated as absent, so a caller can read a value of fixed size
// without a check of its own.
uint8_t *dhcp_option_find_sized(DhcpPacket *packet, size_t length, int code, unsigned size)
{
    uint8_t *data = dhcp_option_find(packet, length, code);
    return data && data[-1] == size ? data : nullptr;
}

// Checks options that hold a single address or number. Lists, strings and codes without a row pass
// unchecked. A lease option of 3 bytes, for instance, gives false, because a u32 needs 4.
bool dhcp_option_sizes_ok(DhcpPacket *packet, size_t length)
{
    DhcpOptionCursor cursor{};
    while (const uint8_t *option = dhcp_option_walk(packet, length, &cursor)) {
        // The search covers the whole table, so the unnamed rows, such as the message type, are
        // checked as well.
        const int row = dhcp_option_index(dhcp_option_table, option[0], false);
        if (row < 0 || (dhcp_option_table[row].flags & OPTION_LIST))
            continue;
        const uint8_t type = dhcp_option_table[row].flags & OPTION_TYPE_MASK;
        if (type != OPTION_IP && type != OPTION_U8 && type != OPTION_U16 && type != OPTION_U32 &&
            type != OPTION_S32)
            continue;
        if (option[1] != dhcp_option_lengths[type]) {
            msg_print_error("bad length of option 0x%02x, ignoring packet", option[0]);
            return false;
        }
    }
    return true;
}

// Steps from option to option, so a data byte that equals DHCP_END is not taken for the marker.
// The result is capped at the last byte of the area, even when a length byte points past it.
int dhcp_option_end_offset(const uint8_t *options)
{
    unsigned i = 0;
    // Stopping one byte short of the area's end keeps options[i + 1] readable.
    while (i < DHCP_OPTIONS_SIZE - 1 && options[i] != DHCP_END) {
        if (options[i] == DHCP_PADDING)
            i++;
        else
            i += 2u + options[i + 1];
    }
    return int(i < DHCP_OPTIONS_SIZE ? i : DHCP_OPTIONS_SIZE - 1);
}

// The option comes in wire form: code, length, data. One that does not fit leaves the packet as it
// was, and the caller learns of it only through the printed message.
void dhcp_option_add_raw(DhcpPacket *packet, const uint8_t *option)
{
    const unsigned end = unsigned(dhcp_option_end_offset(packet->options));
    const unsigned length = 2u + option[1];
    // The bound leaves room for the end marker that follows the data.
    if (end + length >= DHCP_OPTIONS_USED - 1) {
        msg_print_error("option 0x%02x did not fit into the packet", option[0]);
        return;
    }
    memcpy(packet->options + end, option, length);
    // The code byte has just replaced the old marker, so a new one goes behind the data.
    packet->options[end + length] = DHCP_END;
}

// Returns the row of a code, or -1. Use sorted_only when the row must also have a name, as
// dhcp_packet_env does before it asks for one.
int dhcp_option_index(const DhcpOptionDesc *table, int code, bool sorted_only)
{
    for (int i = 0; table[i].code; i++) {
        if (table[i].code == code)
            return i;
        if (sorted_only && table[i].code > code)
            break;
    }
    return -1;
}

// Copies the value as it lies in memory, so addresses and wider numbers must be passed in network
// byte order. The number of bytes comes from the option's type in the table, and that type must
// take no more than four, the room in the local buffer.
void dhcp_option_add_value(DhcpPacket *packet, uint8_t code, uint32_t value)
{
    const int i = dhcp_option_index(dhcp_option_table, code, false);
    if (i < 0) {
        msg_print_error("can't add option 0x%02x", code);
        return;
    }
    uint8_t option[2 + 4];
    option[0] = code;
    option[1] = dhcp_option_lengths[dhcp_option_table[i].flags & OPTION_TYPE_MASK];
    memcpy(option + 2, &value, option[1]);
    dhcp_option_add_raw(packet, option);
}

// ---- Option lists --------------------------------------------------------

static unsigned node_code(const DhcpOptionNode *node, bool dhcpv6)
{
    // Nodes hold options in wire form. DHCPv6 has 16 bits each for code and length, high byte
    // first, DHCPv4 one byte each. The bytes 0 and 23 are thus code 23 in DHCPv6, but code 0 with
    // length 23 in DHCPv4.
    return dhcpv6 ? (node->data[0] << 8 | node->data[1]) : node->data[0];
}

static unsigned node_length(const DhcpOptionNode *node, bool dhcpv6)
{
    return dhcpv6 ? (node->data[2] << 8 | node->data[3]) : node->data[1];
}

// A node does not record its format, so dhcpv6 must be the same value the list was built with.
DhcpOptionNode *dhcp_option_list_find(DhcpOptionNode *list, unsigned code, bool dhcpv6)
{
    for (; list; list = list->next) {
        if (node_code(list, dhcpv6) == code)
            return list;
    }
    return nullptr;
}

// Allocates header and payload in one block, which the caller must free. With null data the
// payload is left unset for the caller to fill, as happens when a list option grows.
static uint8_t *option_bytes(unsigned code, const void *data, size_t length, bool dhcpv6)
{
    const size_t header = dhcpv6 ? 4 : 2;
    uint8_t *bytes = static_cast<uint8_t *>(mem_alloc_or_die(header + length));
    if (dhcpv6) {
        bytes[0] = uint8_t(code >> 8);
        bytes[1] = uint8_t(code);
        bytes[2] = uint8_t(length >> 8);
        bytes[3] = uint8_t(length);
    } else {
        bytes[0] = uint8_t(code);
        bytes[1] = uint8_t(length);
    }
    if (data && length)
        memcpy(bytes + header, data, length);
    return bytes;
}

// Inserts a copy of the data and keeps the list in ascending code order. It does not look for an
// existing node: an equal code gets a second node in front of the first, so dhcp_option_parse_text
// searches beforehand.
DhcpOptionNode *dhcp_option_list_add(DhcpOptionNode **list, unsigned code, const void *data,
                                     size_t length, bool dhcpv6)
{
    // The loop moves a pointer to the link, not to the node, so inserting at the head needs no
    // case of its own.
    while (*list && node_code(*list, dhcpv6) < code)
        list = &(*list)->next;
    auto *node = static_cast<DhcpOptionNode *>(mem_alloc_or_die(sizeof(DhcpOptionNode)));
    node->data = option_bytes(code, data, length, dhcpv6);
    node->next = *list;
    *list = node;
    return node;
}

// Each node owns its data block, and both are freed. The caller's pointer ends up null, which is
// an empty list ready for use.
void dhcp_option_list_free(DhcpOptionNode **list)
{
    while (DhcpOptionNode *node = *list) {
        *list = node->next;
        free(node->data);
        free(node);
    }
}

// ---- Option text ---------------------------------------------------------

int dhcp_option_lookup_name(const char *name, const DhcpOptionDesc *table, const char *names,
                            bool *binary)
{
    *binary = false;
    // A leading digit announces a numeric code. Base 0 accepts decimal, octal and hex, so "0x21"
    // is code 33 and returns 289; the added 256 keeps such results apart from table rows. Code 255
    // is left out, since it is the end marker. Text like "12x" falls through to the name search.
    if (*name >= '0' && *name <= '9') {
        char *end;
        errno = 0;
        const unsigned long code = strtoul(name, &end, 0);
        if (!*end && !errno && code < 255) {
            *binary = true;
            return int(code) + 256;
        }
    }
    const int i = str_index_in_list(names, name);
    if (i >= 0 && table[i].code)
        return i;
    // No match was found, so the names are gathered for the message, and msg_die ends the program.
    std::string known;
    for (const char *n = names; *n; n += strlen(n) + 1) {
        if (!known.empty())
            known += ' ';
        known += n;
    }
    msg_die("unknown option '%s', known options: %s", name, known.c_str());
}

namespace {

constexpr char VALUE_SEPARATORS[] = ", \t";

// Accepts text that is entirely a number from low to high, and writes value only then.
bool parse_decimal(const std::string &text, long long low, long long high, long long *value)
{
    if (text.empty())
        return false;
    const char *s = text.c_str();
    // strtoll alone would also take leading blanks and a plus sign. A minus is let through only
    // where negative numbers are in range.
    if (!((*s >= '0' && *s <= '9') || (*s == '-' && low < 0)))
        return false;
    char *end;
    errno = 0;
    const long long v = strtoll(s, &end, 10);
    if (*end || errno || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Tries a literal address first and asks the resolver only about other text. Both ways give four
// bytes in network order, and out stays untouched on failure.
bool resolve_ipv4(const std::string &text, uint8_t out[4])
{
    struct in_addr address;
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        if (text.empty())
            return false;
        SockAddrRecord *record = sock_resolve_family(text.c_str(), 0, AF_INET);
        if (!record)
            return false;
        address = record->u.sin.sin_addr;
        free(record);
    }
    memcpy(out, &address, 4);
    return true;
}

bool resolve_ipv6(const std::string &text, uint8_t out[16])
{
    struct in6_addr address;
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        if (text.empty())
            return false;
        SockAddrRecord *record = sock_resolve_family(text.c_str(), 0, AF_INET6);
        if (!record)
            return false;
        address = record->u.sin6.sin6_addr;
        free(record);
    }
    memcpy(out, &address, 16);
    return true;
}

// Appends the DNS wire form of one dotted name (lowercased).
bool encode_dns_name(const std::string &name, std::string *out)
{
    size_t start = 0;
    // The name is built here and appended to out only once every label has passed.
    std::string encoded;
    std::string trimmed = name;
    if (!trimmed.empty() && trimmed.back() == '.')
        trimmed.pop_back();
    if (trimmed.empty())
        return false;
    // The test admits start equal to the size, so the empty last label left by "a.." still reaches
    // the length check and fails. For "a.b" the passes append 1, 'a' and then 1, 'b', and the zero
    // byte after the loop closes the name.
    while (start <= trimmed.size()) {
        size_t dot = trimmed.find('.', start);
        if (dot == std::string::npos)
            dot = trimmed.size();
        const size_t length = dot - start;
        // A label length has to stay below 64, because the top two bits of that byte mark a
        // compression pointer.
        if (length < 1 || length > 63)
            return false;
        encoded += char(length);
        for (size_t i = start; i < dot; i++) {
            char c = trimmed[i];
            encoded += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
        start = dot + 1;
    }
    encoded += '\0';
    *out += encoded;
    return true;
}

}  // namespace

// Turns a name and its values into wire form and stores the result in the list. The name ends at a
// blank, '=' or ':', and commas or blanks separate the values. A missing or unsuitable value
// returns false with the list unchanged, since nothing is stored before all values are parsed. An
// unknown name or malformed hex ends the program instead.
bool dhcp_option_parse_text(const char *text, DhcpOptionNode **list, const DhcpOptionDesc *table,
                            const char *names, bool dhcpv6)
{
    const size_t name_length = strcspn(text, " \t=:");
    const std::string name(text, name_length);
    bool binary;
    const int index = dhcp_option_lookup_name(name.c_str(), table, names, &binary);
    unsigned code;
    uint8_t flags;
    if (binary) {
        // Undoes the offset that dhcp_option_lookup_name adds to numeric codes. Such an option
        // takes its value as hex digits or as a quoted string.
        code = unsigned(index - 256);
        flags = OPTION_BIN;
    } else {
        code = table[index].code;
        flags = table[index].flags;
    }
    const uint8_t type = flags & OPTION_TYPE_MASK;
    const char *p = text + name_length;
    if (*p)
        p++;

    std::string value;
    bool any = false;
    for (;;) {
        p += strspn(p, VALUE_SEPARATORS);
        if (!*p)
            break;
        // A quoted value is a string whatever the type (binary included).
        if ((*p == '"' || *p == '\'') &&
            (type == OPTION_STRING || type == OPTION_STRING_HOST || type == OPTION_BIN)) {
            // Without a closing quote the string runs to the end of the text. Anything after a
            // closing quote is not read.
            const char quote = *p++;
            const char *end = strchr(p, quote);
            const size_t length = end ? size_t(end - p) : strlen(p);
            value.assign(p, length < 254 ? length : 254);
            any = true;
            break;
        }
        if (type == OPTION_STRING || type == OPTION_STRING_HOST) {
            // An unquoted string takes the whole rest of the text, blanks and commas inside it
            // included; only blanks and line ends at its tail are removed.
            std::string rest(p);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' ||
                                     rest.back() == '\n' || rest.back() == '\r'))
                rest.pop_back();
            value.assign(rest, 0, rest.size() < 254 ? rest.size() : 254);
            any = true;
            break;
        }
        const size_t token_length = strcspn(p, VALUE_SEPARATORS);
        std::string token(p, token_length);
        p += token_length;
        switch (type) {
        case OPTION_IP: {
            uint8_t address[16];
            if (dhcpv6) {
                if (!resolve_ipv6(token, address))
                    return false;
                value.append(reinterpret_cast<char *>(address), 16);
            } else {
                if (!resolve_ipv4(token, address))
                    return false;
                value.append(reinterpret_cast<char *>(address), 4);
            }
            break;
        }
        case OPTION_IP_PAIR: {
            // The two addresses may also be joined by '/' or '-'.
            p -= token_length;
            const size_t first_length = strcspn(p, ", \t/-");
            const std::string first(p, first_length);
            p += first_length;
            p += strspn(p, ", \t/-");
            const size_t second_length = strcspn(p, VALUE_SEPARATORS);
            const std::string second(p, second_length);
            p += second_length;
            uint8_t pair[8];
            if (!resolve_ipv4(first, pair) || !resolve_ipv4(second, pair + 4))
                return false;
            value.append(reinterpret_cast<char *>(pair), 8);
            break;
        }
        case OPTION_U8:
        case OPTION_U16:
        case OPTION_U32:
        case OPTION_S32: {
            long long number;
            // A long long holds the u32 and the s32 range alike, so the limits are checked before
            // the number is narrowed to 32 bits.
            const long long low = type == OPTION_S32 ? INT32_MIN : 0;
            const long long high = type == OPTION_U8 ? 0xff : type == OPTION_U16 ? 0xffff
                                   : type == OPTION_U32 ? 0xffffffffLL : INT32_MAX;
            if (!parse_decimal(token, low, high, &number))
                return false;
            const uint32_t n = uint32_t(number);
            const unsigned size = dhcp_option_lengths[type];
            // Bytes are stored high first: an mtu of 1500 is 0x05dc and becomes 0x05, 0xdc.
            for (unsigned i = 0; i < size; i++)
                value += char(n >> (8 * (size - 1 - i)));
            break;
        }
        case OPTION_BIN: {
            char bytes[256];
            char *end = str_parse_hex_bytes(bytes, token.c_str(), 254);
            if (!end || errno || end == bytes)
                msg_die("malformed hex string '%s'", token.c_str());
            value.append(bytes, size_t(end - bytes));
            break;
        }
        case OPTION_STATIC_ROUTES: {
            // NETWORK/N GATEWAY
            const size_t slash = token.find('/');
            if (slash == std::string::npos)
                return false;
            long long bits;
            uint8_t network[4], gateway[4];
            if (!parse_decimal(token.substr(slash + 1), 0, 32, &bits) ||
                inet_pton(AF_INET, token.substr(0, slash).c_str(), network) != 1)
                return false;
            // The gateway is the next token. It is consumed here, so the outer loop continues with
            // the next route and not with this address.
            p += strspn(p, VALUE_SEPARATORS);
            const size_t gateway_length = strcspn(p, VALUE_SEPARATORS);
            const std::string gateway_text(p, gateway_length);
            p += gateway_length;
            if (inet_pton(AF_INET, gateway_text.c_str(), gateway) != 1)
                return false;
            value += char(bits);
            value.append(reinterpret_cast<char *>(network), size_t(bits + 7) / 8);
            value.append(reinterpret_cast<char *>(gateway), 4);
            break;
        }
        case OPTION_DNS_STRING:
            // The size limit applies to all the names gathered so far, not just to this one.
            if (!encode_dns_name(token, &value) || value.size() >= 256)
                return false;
            break;
        default:  // 6rd and SIP servers are not given as text
            return false;
        }
        any = true;
        // An option that is not a list takes its first value only, and later tokens are ignored.
        if (!(flags & OPTION_LIST))
            break;
    }
    if (!any)
        return false;

    // A list holds one node per code, so a repeated option changes the existing node: list values
    // are appended, other values are replaced by the latest.
    DhcpOptionNode *existing = dhcp_option_list_find(*list, code, dhcpv6);
    if (!existing) {
        dhcp_option_list_add(list, code, value.data(), value.size(), dhcpv6);
        return true;
    }
    const size_t header = dhcpv6 ? 4 : 2;
    const size_t old_length = node_length(existing, dhcpv6);
    if (flags & OPTION_LIST) {
        // A repeated list option grows while it stays within 254 bytes.
        if (old_length + value.size() > 254)
            return true;
        // The old payload is copied into the new block before its own block is freed. Two lines
        // that each give one IPv4 dns server end up as a single option of 8 bytes. An addition
        // over the limit is dropped without failing the call.
        uint8_t *bytes = option_bytes(code, nullptr, old_length + value.size(), dhcpv6);
        memcpy(bytes + header, existing->data + header, old_length);
        memcpy(bytes + header + old_length, value.data(), value.size());
        free(existing->data);
        existing->data = bytes;
    } else {
        free(existing->data);
        existing->data = option_bytes(code, value.data(), value.size(), dhcpv6);
    }
    return true;
}

// ---- Option values as text -----------------------------------------------

static void append_dotted(std::string *out, const uint8_t *p, const char *separator)
{
    char text[20];
    snprintf(text, sizeof(text), "%s%u.%u.%u.%u", separator, p[0], p[1], p[2], p[3]);
    *out += text;
}

// An empty string passes, and so do letters, digits, '.', '-' and '_', except for a '-' in first
// place. The ranges are spelled out, so the locale has no influence and bytes above 127 fail.
static bool host_string_ok(const uint8_t *p, size_t length)
{
    if (length && p[0] == '-')
        return false;
    for (size_t i = 0; i < length; i++) {
        const uint8_t c = p[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// Decodes a run of DNS names into one string with blanks between them, which the caller must free.
// A truncated or badly formed name makes the whole result null, while a well-formed one with
// unsuitable characters is merely skipped. Compression pointers count from data, so data must be
// the start of the names.
char *dhcp_dns_names_decode(const uint8_t *data, size_t length, const char *what)
{
    std::string out;
    size_t position = 0;
    while (position < length) {
        std::string name;
        // at follows the labels of one name, wherever pointers lead, while position marks where
        // the next name starts in the sequence.
        size_t at = position;
        int jumps = 0;
        bool jumped = false;
        for (;;) {
            if (at >= length)
                return nullptr;
            const uint8_t c = data[at];
            if ((c & 0xc0) == 0xc0) {
                // The limit on jumps ends chains of pointers that lead back to themselves.
                if (at + 1 >= length || ++jumps > 6)
                    return nullptr;
                const size_t target = size_t(c & 0x3f) << 8 | data[at + 1];
                // The first pointer ends the name in the sequence, so the next name starts right
                // behind its two bytes. In 3 foo 3 com 0 3 bar 0xc0 4, the pointer at offset 13
                // leads to "com" at offset 4, and position becomes 15; the result is "foo.com
                // bar.com".
                if (!jumped)
                    position = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            if (c & 0xc0)
                return nullptr;
            if (c == 0) {
                if (!jumped)
                    position = at + 1;
                break;
            }
            // A label must lie wholly inside the data. If the data stops right after it, the next
            // pass finds no closing zero byte and fails.
            if (at + 1 + c > length)
                return nullptr;
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char *>(data + at + 1), c);
            at += 1u + c;
            // Pointers let a few bytes expand into long names, so the text is capped as it grows.
            if (out.size() + name.size() > 6150)
                return nullptr;
        }
        // A script may write the names into a file of its own syntax (the
        // resolver's search line): only what a host name may hold passes.
        if (name.empty() ||
            !host_string_ok(reinterpret_cast<const uint8_t *>(name.data()), name.size())) {
            msg_print_error("bad name in %s left out", what);
            continue;
        }
        if (!out.empty())
            out += ' ';
        out += name;
    }
    return str_dup_or_die(out.c_str());
}

// Builds "name=value" from an option in wire form, in a string the caller must free. Null means an
// unhandled type or undecodable DNS names. Values of fixed size repeat for as long as a whole one
// is left; surplus bytes at the end are ignored.
char *dhcp_option_to_env(const uint8_t *option, uint8_t type, const char *name)
{
    type &= OPTION_TYPE_MASK;
    unsigned length = option[1];
    const uint8_t *p = option + 2;
    std::string out = name;
    out += '=';
    char text[80];
    const unsigned size = dhcp_option_lengths[type];
    switch (type) {
    case OPTION_IP:
        for (const char *separator = ""; length >= 4; length -= 4, p += 4, separator = " ")
            append_dotted(&out, p, separator);
        break;
    case OPTION_IP_PAIR:
        for (const char *separator = ""; length >= 8; length -= 8, p += 8, separator = " ") {
            append_dotted(&out, p, separator);
            append_dotted(&out, p + 4, "/");
        }
        break;
    case OPTION_STRING:
        out.append(reinterpret_cast<const char *>(p), length);
        break;
    case OPTION_STRING_HOST:
        // A value with other characters is not copied into the result.
        if (host_string_ok(p, length))
            out.append(reinterpret_cast<const char *>(p), length);
        else
            out.append("bad", length ? (length - 1 < 3 ? length - 1 : 3) : 0);
        break;
    case OPTION_U8:
    case OPTION_U16:
    case OPTION_U32:
    case OPTION_S32:
        // Reads each number high byte first, the reverse of what dhcp_option_parse_text stores.
        for (const char *separator = ""; length >= size; length -= size, p += size,
                                                        separator = " ") {
            uint32_t v = 0;
            for (unsigned i = 0; i < size; i++)
                v = v << 8 | p[i];
            // The cast to 32 bits brings back the sign: ff ff f1 f0 is printed as -3600.
            if (type == OPTION_S32)
                snprintf(text, sizeof(text), "%s%ld", separator, long(int32_t(v)));
            else if (type == OPTION_U32)
                snprintf(text, sizeof(text), "%s%lu", separator, (unsigned long)v);
            else
                snprintf(text, sizeof(text), "%s%u", separator, unsigned(v));
            out += text;
        }
        break;
    case OPTION_BIN: {
        // A length byte reaches at most 255, and each byte takes two digits. The text has no
        // closing zero, so its size comes from the returned end pointer.
        char hex[2 * 255];
        out.append(hex, size_t(str_bytes_to_hex_lower(hex, p, length) - hex));
        break;
    }
    case OPTION_STATIC_ROUTES:
        // N, the significant bytes of the network, the gateway.
        for (const char *separator = ""; length >= 1; separator = " ") {
            const unsigned bits = p[0];
            if (bits > 32)
                break;
            const unsigned bytes = (bits + 7) / 8;
            // Checking for the whole route first keeps the subtraction below from wrapping round.
            // A cut-off route ends the loop, and the routes before it stay in the result.
            if (length < 1 + bytes + 4)
                break;
            uint8_t network[4] = {};
            memcpy(network, p + 1, bytes);
            append_dotted(&out, network, separator);
            snprintf(text, sizeof(text), "/%u", bits);
            out += text;
            append_dotted(&out, p + 1 + bytes, " ");
            p += 1 + bytes + 4;
            length -= 1 + bytes + 4;
        }
        break;
    case OPTION_6RD:
        // The smallest valid value has 22 bytes: two lengths, a 16-byte IPv6 prefix and one relay
        // address. The 32 - p[0] IPv4 bits that follow the prefix must fit into 128 bits, so the
        // prefix may have at most 96 + p[0]. With p[0] = 8 that is 104.
        if (length >= 22 && p[0] <= 32 && unsigned(p[1]) <= p[0] + 96u) {
            snprintf(text, sizeof(text), "%u %u ", p[0], p[1]);
            out += text;
            char hex[33];
            str_bytes_to_hex_lower(hex, p + 2, 16);
            hex[32] = 0;
            // Prints the 32 hex digits as eight groups of four, without shortening runs of zeros.
            snprintf(text, sizeof(text), "%.4s:%.4s:%.4s:%.4s:%.4s:%.4s:%.4s:%.4s", hex, hex + 4,
                     hex + 8, hex + 12, hex + 16, hex + 20, hex + 24, hex + 28);
            out += text;
            p += 18;
            length -= 18;
            for (; length >= 4; p += 4, length -= 4)
                append_dotted(&out, p, " ");
        }
        break;
    case OPTION_DNS_STRING: {
        char *names = dhcp_dns_names_decode(p, length, name);
        if (!names)
            return nullptr;
        out += names;
        free(names);
        break;
    }
    case OPTION_SIP_SERVERS:
        // The first byte tells the form: 0 for DNS names, 1 for IPv4 addresses. Names are decoded
        // from the byte after it, which is also where their pointers count from. Any other first
        // byte leaves the value empty.
        if (length >= 1 && p[0] == 0) {
            char *names = dhcp_dns_names_decode(p + 1, length - 1, name);
            if (!names)
                return nullptr;
            out += names;
            free(names);
        } else if (length >= 1 && p[0] == 1) {
            p++;
            length--;
            for (const char *separator = ""; length >= 4; length -= 4, p += 4, separator = " ")
                append_dotted(&out, p, separator);
        }
        break;
    default:
        return nullptr;
    }
    return str_dup_n_or_die(out.data(), out.size());
}

void dhcp_packet_env(DhcpPacket *packet, size_t length, std::vector<char *> *env)
{
    // Repeated codes are joined in arrival order, overload fields included.
    std::string values[256];
    // seen lets each code enter order only once, so 256 entries are enough however often codes
    // repeat.
    bool seen[256] = {};
    uint8_t order[256];
    unsigned count = 0;
    DhcpOptionCursor cursor{};
    while (uint8_t *option = dhcp_option_walk(packet, length, &cursor)) {
        if (!seen[option[0]]) {
            seen[option[0]] = true;
            order[count++] = option[0];
        }
        values[option[0]].append(reinterpret_cast<char *>(option + 2), option[1]);
    }
    for (unsigned i = 0; i < count; i++) {
        const unsigned code = order[i];
        std::string &value = values[code];
        // The joined value goes back into an option with a one-byte length, so it is cut to 255
        // bytes.
        if (value.size() > 255)
            value.resize(255);
        // The sorted search skips the unnamed rows, for which dhcp_option_names has no entry.
        // Their codes are written in hex like unknown ones, for example opt53=05.
        const int row = dhcp_option_index(dhcp_option_table, int(code), true);
        if (row < 0) {
            std::string hex(2 * value.size(), '\0');
            str_bytes_to_hex_lower(hex.data(), reinterpret_cast<uint8_t *>(value.data()),
                                   value.size());
            env->push_back(str_format_alloc_or_die("opt%u=%s", code, hex.c_str()));
            continue;
        }
        uint8_t option[2 + 255];
        option[0] = uint8_t(code);
        option[1] = uint8_t(value.size());
        memcpy(option + 2, value.data(), value.size());
        if (char *text = dhcp_option_to_env(option, dhcp_option_table[row].flags,
                                            str_list_nth(dhcp_option_names, row)))
            env->push_back(text);
        if (code == DHCP_SUBNET && value.size() == 4) {
            uint32_t mask;
            memcpy(&mask, value.data(), 4);
            env->push_back(str_format_alloc_or_die("mask=%u", bits_popcount32(mask)));
        }
    }
    const struct {
        const char *name;
        uint32_t nip;
        bool always;
    } addresses[] = {{"ip=", packet->your_nip, true}, {"siaddr=", packet->server_nip, false},
                     {"giaddr=", packet->relay_nip, false}};
    for (const auto &a : addresses) {
        if (!a.nip && !a.always)
            continue;
        std::string text = a.name;
        append_dotted(&text, reinterpret_cast<const uint8_t *>(&a.nip), "");
        env->push_back(str_dup_or_die(text.c_str()));
    }
    // When overload bit 1 is set the field holds options, not a file name. The precision in the
    // format is needed because a name may fill the field and leave no zero byte.
    if (packet->boot_file[0] && !(cursor.overload & 1))
        env->push_back(str_format_alloc_or_die("boot_file=%.128s",
                                               reinterpret_cast<char *>(packet->boot_file)));
    if (packet->server_name[0] && !(cursor.overload & 2))
        env->push_back(str_format_alloc_or_die("sname=%.64s",
                                               reinterpret_cast<char *>(packet->server_name)));
}

// ---- Sending -------------------------------------------------------------

size_t dhcp_packet_send_size(const DhcpPacket *packet)
{
    // Drops unused bytes behind the end marker, but at most 248 of them, which gives short packets
    // a minimum size. When fewer bytes than that are unused, the packet ends exactly with the
    // marker.
    const unsigned end = unsigned(dhcp_option_end_offset(packet->options));
    unsigned padding = DHCP_OPTIONS_USED - 1 - end;
    if (padding > 248)
        padding = 248;
    return DHCP_HEADER_SIZE + DHCP_OPTIONS_USED - padding;
}

namespace {

// The headers and the packet have to be adjacent, because the struct is checksummed and sent as
// one run of bytes. The asserts below catch a change of layout.
struct IpUdpDhcpPacket {
    struct iphdr ip;
    struct udphdr udp;
    DhcpPacket data;
};
static_assert(sizeof(IpUdpDhcpPacket) == 656);
static_assert(offsetof(IpUdpDhcpPacket, data) == 28);

// Closes the descriptor on every way out of the function that holds it. A copy would close the
// same descriptor a second time, so keep a single instance for each socket.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

// Sends the packet with IP and UDP headers made here, so it works before the interface has an
// address. The kernel adds the link header from dest. The result counts both headers as well as
// the packet, or is -1 after a printed error.
int dhcp_send_raw(DhcpPacket *packet, uint32_t source_nip, int source_port,
                  uint32_t dest_nip, int dest_port, const uint8_t *dest_mac, int ifindex)
{
    FdCloser fd{socket(PF_PACKET, SOCK_DGRAM, htons(ETH_P_IP))};
    if (fd.fd < 0) {
        msg_print_error_errno("socket(%s)", "PACKET");
        return -1;
    }
    struct sockaddr_ll dest = {};
    dest.sll_family = AF_PACKET;
    dest.sll_protocol = htons(ETH_P_IP);
    dest.sll_ifindex = ifindex;
    dest.sll_halen = 6;
    memcpy(dest.sll_addr, dest_mac, 6);
    if (bind(fd.fd, reinterpret_cast<struct sockaddr *>(&dest), sizeof(dest)) < 0) {
        msg_print_error_errno("bind(%s)", "PACKET");
        return -1;
    }
    const size_t payload = dhcp_packet_send_size(packet);
    IpUdpDhcpPacket frame;
    memset(&frame, 0, sizeof(frame));
    frame.data = *packet;
    // The UDP checksum covers a pseudo-header: with only the protocol, the
    // addresses and the UDP length filled in, the IP header is one.
    frame.ip.protocol = IPPROTO_UDP;
    frame.ip.saddr = source_nip;
    frame.ip.daddr = dest_nip;
    frame.udp.source = htons(uint16_t(source_port));
    frame.udp.dest = htons(uint16_t(dest_port));
    frame.udp.len = htons(uint16_t(sizeof(frame.udp) + payload));
    // In the pseudo-header this place holds the UDP length. The real total length replaces it once
    // the UDP checksum is done.
    frame.ip.tot_len = frame.udp.len;
    const size_t total = sizeof(frame.ip) + sizeof(frame.udp) + payload;
    uint16_t check = net_inet_checksum(&frame, total);
    // In UDP over IPv4 a zero checksum means that none was computed, so a computed zero is sent as
    // 0xffff, its equal in one's complement.
    frame.udp.check = check ? check : 0xffff;
    frame.ip.tot_len = htons(uint16_t(total));
    // These fields must still be zero while the UDP checksum is taken, and set before the header
    // checksum.
    frame.ip.ihl = 5;
    frame.ip.version = 4;
    frame.ip.ttl = 64;
    frame.ip.check = net_inet_checksum(&frame.ip, sizeof(frame.ip));
    const ssize_t sent = sendto(fd.fd, &frame, total, 0, reinterpret_cast<struct sockaddr *>(&dest),
                                sizeof(dest));
    if (sent < 0) {
        msg_print_error_errno("sendto(%s)", "PACKET");
        return -1;
    }
    return int(sent);
}

// Sends one datagram with a single control record, by which the caller can choose the source
// address or interface. info_length may not exceed the size of in6_pktinfo, for which the buffer
// is made.
int dhcp_send_with_pktinfo(int fd, const void *dest, socklen_t dest_length, const void *data,
                           size_t length, int level, int type, const void *info,
                           size_t info_length)
{
    // Room for the larger of the two records.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in6_pktinfo))] = {};
    struct iovec iov = {const_cast<void *>(data), length};
    struct msghdr msg = {};
    msg.msg_name = const_cast<void *>(dest);
    msg.msg_namelen = dest_length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // The length must be set before CMSG_FIRSTHDR, which returns null when the buffer is too short
    // for a header. It includes the padding after the record, while cmsg_len below does not.
    msg.msg_controllen = CMSG_SPACE(info_length);
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = level;
    cmsg->cmsg_type = type;
    cmsg->cmsg_len = CMSG_LEN(info_length);
    memcpy(CMSG_DATA(cmsg), info, info_length);
    const ssize_t sent = sendmsg(fd, &msg, 0);
    if (sent < 0) {
        msg_print_error_errno("sendmsg");
        return -1;
    }
    return int(sent);
}

// Sends through the kernel's own UDP stack, so source_nip must be an address that bind accepts. A
// null interface_name leaves the choice of interface to routing.
int dhcp_send_udp(DhcpPacket *packet, uint32_t source_nip, int source_port,
                  uint32_t dest_nip, int dest_port, const char *interface_name)
{
    FdCloser fd{socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
    if (fd.fd < 0) {
        msg_print_error_errno("socket(%s)", "UDP");
        return -1;
    }
    // Has to come before bind, so that the port can be shared with a listening socket that has set
    // the same option.
    sock_enable_reuseaddr(fd.fd);
    if (interface_name) {
        char request[IFNAMSIZ] = {};
        str_copy_bounded(request, interface_name, sizeof(request));
        if (setsockopt(fd.fd, SOL_SOCKET, SO_BINDTODEVICE, request, sizeof(request)) < 0) {
            msg_print_error_errno("bindtodevice");
            return -1;
        }
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(source_port));
    address.sin_addr.s_addr = source_nip;
    if (bind(fd.fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) < 0) {
        msg_print_error_errno("bind(%s)", "UDP");
        return -1;
    }
    // The same struct now becomes the destination. connect fixes it for the socket, so a plain
    // write is enough.
    address.sin_port = htons(uint16_t(dest_port));
    address.sin_addr.s_addr = dest_nip;
    if (connect(fd.fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) < 0) {
        msg_print_error_errno("connect");
        return -1;
    }
    const ssize_t sent = write(fd.fd, packet, dhcp_packet_send_size(packet));
    if (sent < 0) {
        msg_print_error_errno("write");
        return -1;
    }
    return int(sent);
}

// ---- Receiving -----------------------------------------------------------

int dhcp_recv_kernel(DhcpPacket *packet, int fd)
{
    // Bytes beyond the received length stay zero, so nothing from an earlier packet remains in the
    // buffer.
    memset(packet, 0, sizeof(*packet));
    const ssize_t n = fd_read_retry(fd, packet, sizeof(*packet));
    if (n < 0)
        return -1;
    // Returns -1 for a read error and -2 for a packet to skip, so a caller can tell a failing
    // socket from a stray datagram. Otherwise the result is the length that dhcp_option_walk
    // needs.
    if (size_t(n) < DHCP_HEADER_SIZE || packet->cookie != htonl(DHCP_MAGIC)) {
        msg_print_info("packet with bad magic, ignoring");
        return -2;
    }
    return int(n);
}

int dhcp_listen_socket(int port, const char *interface_name)
{
    // Every failure from here on ends the program, so the caller gets a ready socket, which it
    // must close.
    const int fd = sock_open_or_die(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sock_enable_reuseaddr(fd);
    if (sock_enable_broadcast(fd) != 0)
        msg_die_errno_text("SO_BROADCAST");
    // An alias name (eth0:1) binds to its interface.
    char name[IFNAMSIZ] = {};
    str_copy_bounded(name, interface_name, sizeof(name));
    if (char *colon = strchr(name, ':'))
        *colon = 0;
    if (sock_bind_to_device(fd, name) != 0)
        msg_die_silently();
    // The address stays zero, meaning any, so broadcasts are received too; the device binding
    // above limits them to one interface.
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    sock_bind_or_die(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    return fd;
}

// Each output pointer may be null, and its query is then skipped. Passing a null nip therefore
// allows an interface that has no address yet. After -1, outputs handled earlier may already be
// filled in.
int dhcp_read_interface(const char *interface_name, int *index, uint32_t *nip, uint8_t *mac)
{
    FdCloser fd{socket(AF_INET, SOCK_RAW, IPPROTO_RAW)};
    if (fd.fd < 0) {
        msg_print_error_errno("socket");
        return -1;
    }
    // One request serves all the queries. Each answer overwrites the same union, so it is copied
    // out before the next ioctl, while the name stays in place.
    struct ifreq request = {};
    str_copy_bounded(request.ifr_name, interface_name, sizeof(request.ifr_name));
    if (nip) {
        if (ioctl(fd.fd, SIOCGIFADDR, &request) != 0) {
            msg_print_error_errno("is interface %s up and configured?", interface_name);
            return -1;
        }
        *nip = reinterpret_cast<struct sockaddr_in *>(&request.ifr_addr)->sin_addr.s_addr;
    }
    if (index) {
        if (fd_ioctl_or_warn(fd.fd, SIOCGIFINDEX, &request, "SIOCGIFINDEX") != 0)
            return -1;
        *index = request.ifr_ifindex;
    }
    if (mac) {
        if (fd_ioctl_or_warn(fd.fd, SIOCGIFHWADDR, &request, "SIOCGIFHWADDR") != 0)
            return -1;
        memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    }
    return 0;
}

// ---- ARP probe -------------------------------------------------------------

int dhcp_arp_probe(uint32_t target_nip, const uint8_t *accept_mac, uint32_t source_nip,
                   const uint8_t *source_mac, const char *interface_name, unsigned timeout_ms)
{
    // Returns 1 when nobody else is found to hold the address, 0 when another host answers for it,
    // and -1 when the socket cannot be created or the request cannot be sent. A zero timeout skips
    // the probe.
    if (!timeout_ms)
        return 1;
    FdCloser fd{socket(PF_PACKET, SOCK_PACKET, htons(ETH_P_ARP))};
    if (fd.fd < 0) {
        msg_print_error_errno("can't create raw socket");
        return -1;
    }
    if (sock_enable_broadcast(fd.fd) != 0) {
        msg_print_error_errno("can't enable bcast on ARP socket");
        return 1;
    }
    // Ethernet header, then the ARP request; 60 bytes with the padding.
    uint8_t frame[60] = {};
    // The request goes to the broadcast address. The ARP part starts at 14 with the sender at 22
    // and 28 and the target at 32 and 38; the target MAC stays zero, as it is what the request
    // asks for.
    memset(frame, 0xff, 6);
    memcpy(frame + 6, source_mac, 6);
    frame[12] = 0x08, frame[13] = 0x06;            // ARP
    frame[14] = 0, frame[15] = 1;                  // Ethernet
    frame[16] = 0x08, frame[17] = 0x00;            // IPv4
    frame[18] = 6, frame[19] = 4;
    frame[20] = 0, frame[21] = 1;                  // request
    memcpy(frame + 22, source_mac, 6);
    memcpy(frame + 28, &source_nip, 4);
    memcpy(frame + 38, &target_nip, 4);
    struct sockaddr address = {};
    address.sa_family = AF_PACKET;
    // This socket type picks the interface by its name in sa_data, which holds 14 bytes.
    strncpy(address.sa_data, interface_name, 14);
    if (sendto(fd.fd, frame, sizeof(frame), 0, &address, sizeof(address)) < 0) {
        msg_print_error_errno("sendto");
        return -1;
    }
    const uint64_t start = time_now_mono_msec();
    int64_t left = timeout_ms;
    unsigned rounds = 0;
    while (left > 0) {
        struct pollfd p = {fd.fd, POLLIN, 0};
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno != EINTR)
            return 1;
        if (r > 0) {
            uint8_t reply[128];
            const ssize_t n = recv(fd.fd, reply, sizeof(reply), 0);
            if (n < 0)
                return 1;
            // A complete ARP packet needs 14 + 28 = 42 bytes. Only a reply, opcode 2, whose sender
            // address is the probed one counts; other traffic just uses up waiting time.
            if (n > 41 && reply[12] == 0x08 && reply[13] == 0x06 && reply[20] == 0 &&
                reply[21] == 2 && memcmp(reply + 28, &target_nip, 4) == 0) {
                // Without accept_mac any answer means the address is taken. With it, an answer
                // from that MAC is the expected owner and does not count as a conflict.
                if (!accept_mac)
                    return 0;
                return memcmp(reply + 22, accept_mac, 6) == 0 ? 1 : 0;
            }
        }
        rounds++;
        // Each round costs one extra millisecond, so the loop ends even if packets arrive faster
        // than the clock advances.
        left = int64_t(timeout_ms) - int64_t(time_now_mono_msec() - start) - rounds;
    }
    return 1;
}

// ---- Signal pipe -------------------------------------------------------------

static void dhcp_signal_handler(int signal_number)
{
    // The handler can interrupt code that is about to read errno, and write may change it.
    const int saved = errno;
    const unsigned char byte = uint8_t(signal_number);
    // Only the signal number is passed on; the main loop acts on it after dhcp_signal_pipe_read.
    // The descriptor is non-blocking, so a full pipe makes the write fail rather than hang the
    // handler.
    if (write(DHCP_SIGNAL_WRITE_FD, &byte, 1) != 1) {
        // Only async-signal-safe calls here.
        const char *name = g_rt.applet_name ? g_rt.applet_name : "";
        (void)!write(STDERR_FILENO, name, strlen(name));
        static const char text[] = ": can't send signal\n";
        (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
    }
    errno = saved;
}

void dhcp_signal_pipe_setup()
{
    // Fills descriptors 0 to 2 first, so the pipe does not land on one of them.
    fd_fill_missing_stdio();
    int fds[2];
    fd_pipe_or_die(fds);
    if (fds[0] != DHCP_SIGNAL_READ_FD) {
        fd_dup2_or_die(fds[0], DHCP_SIGNAL_READ_FD);
        // If the read end sits on the number meant for the write end, the dup2 below replaces it,
        // so closing it here is not needed.
        if (fds[0] != DHCP_SIGNAL_WRITE_FD)
            close(fds[0]);
    }
    if (fds[1] != DHCP_SIGNAL_WRITE_FD) {
        fd_dup2_or_die(fds[1], DHCP_SIGNAL_WRITE_FD);
        close(fds[1]);
    }
    // Both ends must be non-blocking: the write end for the handler, the read end so that an empty
    // pipe returns at once. The flags are set on the final numbers, since dup2 does not carry
    // close-on-exec over.
    for (int fd : {DHCP_SIGNAL_READ_FD, DHCP_SIGNAL_WRITE_FD}) {
        fd_set_close_on_exec(fd);
        fd_enable_nonblocking(fd);
    }
    struct sigaction action = {};
    action.sa_handler = dhcp_signal_handler;
    // Interrupted reads and writes are restarted, but poll still returns with EINTR, so loops
    // around it must expect that.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM})
        sigaction(s, &action, nullptr);
}

// Takes one signal number per call, in the order they arrived, and returns 0 when none is waiting.
int dhcp_signal_pipe_read()
{
    unsigned char byte;
    if (read(DHCP_SIGNAL_READ_FD, &byte, 1) != 1)
        return 0;
    return byte;
}

// The text lives in a static buffer that later calls fill again with the same content, so the
// caller must not free it.
const char *dhcp_default_vendor()
{
    static char text[40];
    snprintf(text, sizeof(text), "zdhcp %s", PELMORA_VERSION);
    return text;
}
