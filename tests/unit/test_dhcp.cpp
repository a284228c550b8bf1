// The DHCP suite's shared code: packet layout and trimming, options with
// overload, the option text parser and the export of values to event
// scripts.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/dhcp/dhcp.h"
#include "net/dhcp/dhcp6.h"

#include "support.h"

using unit_support::run_capturing;
using unit_support::to_hex;

namespace {

// The node carries its own length, so the dump covers exactly the header and the value. A DHCPv4
// header is a code byte and a length byte; a DHCPv6 header has two bytes for each, high byte
// first, which is why the length is put together from bytes 2 and 3.
std::string node_hex(const DhcpOptionNode *node, bool dhcpv6 = false)
{
    const size_t header = dhcpv6 ? 4 : 2;
    const size_t length = dhcpv6 ? (node->data[2] << 8 | node->data[3]) : node->data[1];
    return to_hex(node->data, header + length);
}

// Takes two digits at a time and drops an odd digit at the end. Blanks are not skipped, so rows
// written with spaces must be stripped before they come here. The result is a std::string because
// its size counts zero bytes, which many of the options contain.
std::string bytes_of(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// The cookie sits at offset 236, so the option area begins at 240. The first four bytes are op 1,
// hardware type 1, address length 6 and hops 0. The message type goes in as option 0x35 with END
// behind it, and even this short packet is sent as 300 bytes.
TEST(DhcpPacket, InitSetsHeaderCookieAndMessageType)
{
    DhcpPacket packet;
    dhcp_packet_init(&packet, DHCPDISCOVER);
    const auto *raw = reinterpret_cast<const unsigned char *>(&packet);
    EXPECT_EQ(to_hex(raw, 4), "01010600");
    EXPECT_EQ(to_hex(raw + 236, 4), "63825363");
    EXPECT_EQ(to_hex(packet.options, 4), "350101ff");
    EXPECT_EQ(dhcp_packet_send_size(&packet), 300u);
    // The same record is initialised again and again, so op has to change from the 1 of the
    // DISCOVER to 2 for the server's message types.
    for (uint8_t type : {DHCPOFFER, DHCPACK, DHCPNAK}) {
        dhcp_packet_init(&packet, type);
        EXPECT_EQ(packet.op, 2);
    }
    // Type 0 means no message type option: END is the first byte. Tests further down use this to
    // lay out the option area themselves.
    dhcp_packet_init(&packet, 0);
    EXPECT_EQ(packet.options[0], DHCP_END);
}

// Fills the area up to its limit to find the exact offset at which an option is refused. The
// message type takes 3 bytes and the big option 2 + 255, which puts END at 260 and leaves room for
// an option of 46 bytes in all, but not for one of 47.
TEST(DhcpPacket, OptionThatLeavesNoRoomForEndIsRefused)
{
    DhcpPacket packet;
    dhcp_packet_init(&packet, DHCPREQUEST);
    uint8_t big[2 + 255];
    big[0] = 43, big[1] = 255;
    memset(big + 2, 0xab, 255);
    dhcp_option_add_raw(&packet, big);
    EXPECT_EQ(dhcp_option_end_offset(packet.options), 260);
    // END at 260 + 47 = 307 would use the last byte: refused.
    uint8_t option[2 + 45] = {42, 45};
    // The whole record is compared after the refused call, so a partly copied option or a moved
    // END would show, not just a wrong end offset.
    DhcpPacket before = packet;
    auto out = run_capturing([&] { dhcp_option_add_raw(&packet, option); });
    EXPECT_EQ(out.err, "pelmora: option 0x2a did not fit into the packet\n");
    EXPECT_EQ(memcmp(&before, &packet, sizeof(packet)), 0);
    // Only the length byte changes; the array keeps its 47 bytes and the last one is no longer
    // part of the option. END then lands at 260 + 46 = 306, and the send size is 240 + 306 + 1 =
    // 547.
    option[1] = 44;
    out = run_capturing([&] { dhcp_option_add_raw(&packet, option); });
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(dhcp_option_end_offset(packet.options), 306);
    EXPECT_EQ(dhcp_packet_send_size(&packet), 547u);
}

// The caller passes the value in network byte order and the option table decides how many bytes
// are stored: 2 for the maximum size (576 is 0x0240), 4 for an address or a lease time (3600 is
// 0x0e10). A code without a table row has no known width, so option 200 is reported and not added.
TEST(DhcpPacket, AddValueUsesTheTableSizes)
{
    DhcpPacket packet;
    dhcp_packet_init(&packet, DHCPDISCOVER);
    dhcp_option_add_value(&packet, DHCP_MAX_SIZE, htons(576));
    dhcp_option_add_value(&packet, DHCP_REQUESTED_IP, htonl(0x0a000001));
    dhcp_option_add_value(&packet, DHCP_LEASE_TIME, htonl(3600));
    EXPECT_EQ(to_hex(packet.options, 20), "350101" "39020240" "32040a000001" "330400000e10" "ff");
    auto out = run_capturing([&] { dhcp_option_add_value(&packet, 200, 1); });
    EXPECT_EQ(out.err, "pelmora: can't add option 0xc8\n");
}

// An overload value of 3 says that both the boot file and the server name field hold options. The
// walk reads the main area first, then the file field, then the server name. It acts on the
// overload option itself without handing it out, so 0x34 is missing from the expected list.
TEST(DhcpPacket, WalkFollowsOverloadIntoFileThenServerName)
{
    DhcpPacket packet;
    dhcp_packet_init(&packet, DHCPACK);
    const uint8_t overload[] = {DHCP_OPTION_OVERLOAD, 1, 3};
    dhcp_option_add_raw(&packet, overload);
    // The literals are split because a hex escape takes in every hex digit after it: "\x03abc"
    // would not be the byte 3 followed by abc. The zero between the two options is padding, which
    // the walk steps over.
    memcpy(packet.boot_file, "\x0c\x03" "abc" "\x00\x0c\x01" "d" "\xff", 10);
    memcpy(packet.server_name, "\x0f\x02" "xy" "\xff", 5);
    std::string seen;
    // The cursor must start zeroed. It holds the position between calls, so each walk over a
    // packet needs a fresh one.
    DhcpOptionCursor cursor{};
    while (uint8_t *option = dhcp_option_walk(&packet, DHCP_PACKET_WHOLE, &cursor))
        seen += to_hex(option, 2u + option[1]) + " ";
    EXPECT_EQ(seen, "350105 0c03616263 0c0164 0f027879 ");
    ASSERT_NE(dhcp_option_find(&packet, DHCP_PACKET_WHOLE, 15), nullptr);
    // The find functions return a pointer to the value, not to the code byte, so the length is the
    // byte just before it. The sized variant also compares that length: asked for 4 bytes, it
    // returns null for this option of 2.
    EXPECT_EQ(dhcp_option_find(&packet, DHCP_PACKET_WHOLE, 15)[-1], 2);
    EXPECT_EQ(dhcp_option_find_sized(&packet, DHCP_PACKET_WHOLE, 15, 4), nullptr);

    // An option running past the end of its field.
    memcpy(packet.server_name + 60, "\x0f\x09", 2);
    // Turns the END of the server name field into padding. The walk then runs on through the zeros
    // to offset 60, where option 15 claims 9 bytes although only 2 remain in the 64-byte field.
    packet.server_name[4] = 0;
    auto out = run_capturing([&] {
        DhcpOptionCursor c{};
        while (dhcp_option_walk(&packet, DHCP_PACKET_WHOLE, &c)) {
        }
    });
    EXPECT_EQ(out.err, "pelmora: bad packet, malformed option field\n");
}

// The second argument of the walk is the number of bytes received, and it limits the option area.
// The record is larger than a received packet, so without that limit leftover bytes behind the
// data would be read as option values.
TEST(DhcpPacket, WalkEndsWithTheBytesReceived)
{
    // An ACK whose option 12 claims 255 bytes; 10 arrived.
    DhcpPacket packet;
    dhcp_packet_init(&packet, DHCPACK);
    // Copying to offset 3 overwrites END, so nothing stops the walk before the claimed length is
    // checked. The 3 bytes of message type and these 12 make up the 15 added to the header size.
    memcpy(packet.options + 3, "\x0c\xff" "abcdefghij", 12);
    const size_t length = DHCP_HEADER_SIZE + 15;
    std::string seen;
    auto out = run_capturing([&] {
        DhcpOptionCursor cursor{};
        while (uint8_t *option = dhcp_option_walk(&packet, length, &cursor))
            seen += to_hex(option, 2u + option[1]) + " ";
    });
    EXPECT_EQ(seen, "350105 ");
    EXPECT_EQ(out.err, "pelmora: bad packet, malformed option field\n");
    // The whole record: the zeros after them are taken as its value.
    EXPECT_NE(dhcp_option_find(&packet, DHCP_PACKET_WHOLE, DHCP_HOST_NAME), nullptr);
    // An overload option of two bytes is malformed too.
    dhcp_packet_init(&packet, DHCPACK);
    // Option 15 behind the overload option is well formed, yet the search has to return null: a
    // malformed option ends the walk, and what follows it is not looked at.
    memcpy(packet.options + 3, "\x34\x02\x01\x00\x0f\x01x\xff", 8);
    out = run_capturing([&] {
        EXPECT_EQ(dhcp_option_find(&packet, DHCP_PACKET_WHOLE, 15), nullptr);
    });
    EXPECT_EQ(out.err, "pelmora: bad packet, malformed option field\n");
}

// Checks the length of options whose values have a fixed size before anything reads them. One
// wrong length rejects the whole packet, and only the first is reported: the row with two lease
// options, of 1 and of 5 bytes, expects a single message. An empty value counts as a wrong length
// as well.
TEST(DhcpPacket, FixedSizeValuesOfAnotherLengthDropThePacket)
{
    struct Row {
        const char *options;  // hex of the option area as received
        bool ok;
        const char *err;
    } rows[] = {
        {"350105ff", true, ""},
        {"3500", false, "pelmora: bad length of option 0x35, ignoring packet\n"},
        {"350005ff", false, "pelmora: bad length of option 0x35, ignoring packet\n"},
        {"35010536030a0901ff", false, "pelmora: bad length of option 0x36, ignoring packet\n"},
        {"3301003305000000000000ff", false,
         "pelmora: bad length of option 0x33, ignoring packet\n"},
        // Lists and strings have no fixed size.
        {"350105030c0a0901010a0901020a09010306000c0178ff", true, ""},
    };
    for (const Row &row : rows) {
        DhcpPacket packet;
        // Starts from an area that holds only END, so the row's bytes are the whole content and
        // bring their own message type where they need one.
        dhcp_packet_init(&packet, 0);
        const std::string bytes = bytes_of(row.options);
        memcpy(packet.options, bytes.data(), bytes.size());
        // The length ends right behind the row's bytes. In the row "3500" the option therefore
        // closes the packet with no END and no value byte after it.
        const size_t length = DHCP_HEADER_SIZE + bytes.size();
        bool ok = false;
        auto out = run_capturing([&] { ok = dhcp_option_sizes_ok(&packet, length); });
        EXPECT_EQ(ok, row.ok) << row.options;
        EXPECT_EQ(out.err, row.err) << row.options;
    }
    // An empty message type as the last two of 628 bytes: no value.
    DhcpPacket packet;
    dhcp_packet_init(&packet, 0);
    // Padding in place of END lets the search cross the zeros to the end of the area. The code at
    // DHCP_OPTIONS_SIZE - 2 is followed by a zero length in the last byte, so a pointer to its
    // value would lie just past the options.
    packet.options[0] = 0;
    packet.options[DHCP_OPTIONS_SIZE - 2] = DHCP_MESSAGE_TYPE;
    EXPECT_EQ(dhcp_option_find_sized(&packet, DHCP_PACKET_WHOLE, DHCP_MESSAGE_TYPE, 1), nullptr);
}

// The names are in wire form, a length byte before each label and a zero at the end. A label may
// contain any byte there, so a newline, a blank or a zero byte has to be caught before the text
// reaches an event script. A bad name is dropped with one message and the names around it stay,
// hence three messages and two names.
TEST(DhcpOptionEnv, SearchNamesThatAreNoHostNamesAreLeftOut)
{
    // good.test, "x\nnameserver 6.6.6.6", "a\0b.test", "-x.test", last.test
    const std::string data = bytes_of(
        "04676f6f640474657374000e780a6e616d65736572766572203601360136013600"
        "0361006204746573740002" "2d780474657374000"
        "46c6173740474657374" "00");
    char *names = nullptr;
    auto out = run_capturing([&] {
        names = dhcp_dns_names_decode(reinterpret_cast<const uint8_t *>(data.data()),
                                      data.size(), "search");
    });
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names, "good.test last.test");
    free(names);
    EXPECT_EQ(out.err, "pelmora: bad name in search left out\n"
                       "pelmora: bad name in search left out\n"
                       "pelmora: bad name in search left out\n");
}

// Builds a DHCPv6 option: two bytes of code, two bytes of length, both high byte first, then the
// data. An address option with 24 bytes of data begins 00 05 00 18. Options nest, so the result
// can serve as part of the data of another call.
std::string opt6(unsigned code, const std::string &data)
{
    std::string out;
    out += char(code >> 8), out += char(code), out += char(data.size() >> 8);
    out += char(data.size());
    return out + data;
}

// Lifetimes travel high byte first: 600 is 0x258 and becomes 00 00 02 58.
std::string be32s(uint32_t v)
{
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Runs the export and takes over its result. The strings come from malloc and belong to the
// caller, so each is copied and then freed. An IAID is a plain pointer to 4 bytes, and a null one
// means that no lease of that kind was asked for.
std::vector<std::string> env6(const std::string &options, const char *na_iaid,
                              const char *pd_iaid)
{
    std::vector<char *> env;
    dhcp6_options_env(reinterpret_cast<const uint8_t *>(options.data()), options.size(),
                      reinterpret_cast<const uint8_t *>(na_iaid),
                      reinterpret_cast<const uint8_t *>(pd_iaid), &env);
    std::vector<std::string> out;
    for (char *e : env) {
        out.push_back(e);
        free(e);
    }
    return out;
}

// Each row puts something unusable before or instead of a good lease and checks that it is passed
// over, not exported and not taken as the end of the search. The exported lease is the valid
// lifetime, 600, not the preferred 300. In the prefix row, length 200 exceeds 128 bits and is
// skipped, while /56 keeps 7 bytes, so 0x02ff becomes 0x0200.
TEST(Dhcp6Options, OnlyUsableLeasesOfOurIasAreTaken)
{
    const std::string good = bytes_of("20010db8000000000000000000000050");
    const std::string bad = bytes_of("20010db8000000000000000000000066");
    auto iaaddr = [](const std::string &a, uint32_t preferred, uint32_t valid) {
        return opt6(5, a + be32s(preferred) + be32s(valid));
    };
    // An IA_NA starts with the IAID and two 4-byte timers, zero here, and its address options
    // follow. The count of 4 is given because the IAID is raw bytes and not a C string to be
    // measured.
    auto ia_na = [](const char *iaid, const std::string &inner) {
        return opt6(3, std::string(iaid, 4) + std::string(8, '\0') + inner);
    };
    const char *ours = "\1\2\3\4";
    const std::string want = "ipv6=2001:0db8:0000:0000:0000:0000:0000:0050";
    struct Row {
        const char *what;
        std::string options;
        std::vector<std::string> env;
    } rows[] = {
        {"proper", ia_na(ours, iaaddr(good, 300, 600)), {want, "lease=600"}},
        {"valid lifetime 0 first", ia_na(ours, iaaddr(bad, 0, 0) + iaaddr(good, 300, 600)),
         {want, "lease=600"}},
        {"preferred above valid first",
         ia_na(ours, iaaddr(bad, 700, 600) + iaaddr(good, 300, 600)), {want, "lease=600"}},
        {"multicast", ia_na(ours, iaaddr(bytes_of("ff020000000000000000000000000001"), 1, 2)),
         {}},
        {"status NoAddrsAvail",
         ia_na(ours, opt6(13, std::string("\0\2none", 6)) + iaaddr(bad, 300, 600)), {}},
        {"another IAID first", ia_na("\4\3\2\1", iaaddr(bad, 300, 600)) +
                                   ia_na(ours, iaaddr(good, 300, 600)),
         {want, "lease=600"}},
        {"prefix length 200, then host bits set",
         opt6(25, std::string("\5\6\7\x08", 4) + std::string(8, '\0') +
                      opt6(26, be32s(1) + be32s(2) + char(200) + bad) +
                      opt6(26, be32s(300) + be32s(600) + char(56) +
                                   bytes_of("20010db8000102ff00000000000000ff"))),
         {"ipv6prefix_lease=600", "ipv6prefix=2001:0db8:0001:0200:0000:0000:0000:0000/56"}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(env6(row.options, ours, "\5\6\7\x08"), row.env) << row.what;
    // An IA not asked for is not exported.
    EXPECT_EQ(env6(rows[0].options, nullptr, nullptr), std::vector<std::string>{});
}

// One line of option text and the stored option it should give. Blanks in the hex are only for
// reading and are removed before the comparison.
struct ParseRow {
    const char *text;
    const char *hex;  // the node with its header; NULL: parse fails
};

TEST(DhcpOptionText, EachTypeParses)
{
    const ParseRow rows[] = {
        {"0x3d:0100BEEFC0FFEE", "3d070100beefc0ffee"},
        {"61:0100BEEFC0FFEE", "3d070100beefc0ffee"},
        {"61 01:00:be:ef", "3d040100beef"},
        {"075:'ab c'", "3d0461622063"},
        {"dns 1.2.3.4 5.6.7.8", "06080102030405060708"},
        {"router=10.0.0.1,10.0.0.2", "03080a0000010a000002"},
        {"subnet:255.255.255.0 1.1.1.1", "0104ffffff00"},
        {"routes 1.2.3.4/5.6.7.8 9.9.9.9-8.8.8.8", "21100102030405060708090909090808 0808"},
        {"lease 3600", "330400000e10"},
        {"lease 4294967295", "3304ffffffff"},
        {"lease 4294967296", nullptr},
        {"lease 12x", nullptr},
        {"lease -1", nullptr},
        {"timezone -3600", "0204fffff1f0"},
        {"mtu 1500", "1a0205dc"},
        {"mtu 65536", nullptr},
        {"ipttl 64", "170140"},
        {"ipttl 256", nullptr},
        {"hostname box-1", "0c05626f782d31"},
        {"message hello there  ", "380b68656c6c6f207468657265"},
        {"message \"quoted, text\"", "380c71756f7465642c2074657874"},
        {"staticroutes 10.0.0.0/8 10.0.0.1, 192.168.1.0/24 10.0.0.2",
         "790e080a0a00000118c0a8010a000002"},
        {"staticroutes 0.0.0.0/0 10.0.0.1", "7905000a000001"},
        {"staticroutes 10.0.0.0/33 10.0.0.1", nullptr},
        {"staticroutes 10.0.0.0 10.0.0.1", nullptr},
        {"search Example.COM lan.", "7712076578616d706c6503636f6d00036c616e00"},
        {"search a..b", nullptr},
        {"ip6rd 1", nullptr},
        {"sipsrv a.b", nullptr},
        {"dns", nullptr},
    };
    for (const auto &row : rows) {
        DhcpOptionNode *list = nullptr;
        bool ok = false;
        auto out = run_capturing([&] {
            ok = dhcp_option_parse_text(row.text, &list, dhcp_option_table, dhcp_option_names,
                                        false);
        });
        // -1 means the call returned without ending the process. A bad value is reported through
        // the return value, unlike the unknown names and bad hex tested below, which exit with 1.
        EXPECT_EQ(out.code, -1) << row.text << ": " << out.err;
        if (!row.hex) {
            EXPECT_FALSE(ok) << row.text;
        } else {
            std::string want = row.hex;
            want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
            ASSERT_TRUE(ok) << row.text;
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(node_hex(list), want) << row.text;
        }
        dhcp_option_list_free(&list);
    }
}

// A label of 63 bytes is the longest DNS allows, because the top two bits of its length byte mark
// a pointer. Encoded, it takes 1 + 63 + 1 = 65 bytes. The same list head serves again after the
// free, so freeing has to reset it.
TEST(DhcpOptionText, DnsNameLimits)
{
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    DhcpOptionNode *list = nullptr;
    EXPECT_TRUE(dhcp_option_parse_text(("search " + label63).c_str(), &list, dhcp_option_table,
                                       dhcp_option_names, false));
    EXPECT_EQ(list->data[1], 65);
    dhcp_option_list_free(&list);
    EXPECT_FALSE(dhcp_option_parse_text(("search " + label64).c_str(), &list, dhcp_option_table,
                                        dhcp_option_names, false));
    // Four names of 65 bytes encode to 260: over the limit.
    const std::string many = "search " + label63 + " " + label63 + " " + label63 + " " + label63;
    EXPECT_FALSE(dhcp_option_parse_text(many.c_str(), &list, dhcp_option_table,
                                        dhcp_option_names, false));
    dhcp_option_list_free(&list);
}

// The list is kept sorted by option code whatever the order of the texts, so router (3) comes out
// ahead of dns (6) and lease (0x33). A second dns adds its address to the existing option, while a
// second lease replaces 60 with 120 (0x78).
TEST(DhcpOptionText, RepeatsAppendListsAndReplaceSingles)
{
    DhcpOptionNode *list = nullptr;
    for (const char *text : {"lease 60", "dns 1.1.1.1", "router 9.9.9.9", "dns 2.2.2.2",
                             "lease 120", "61:01"})
        ASSERT_TRUE(dhcp_option_parse_text(text, &list, dhcp_option_table, dhcp_option_names,
                                           false)) << text;
    std::string all;
    for (DhcpOptionNode *n = list; n; n = n->next)
        all += node_hex(n) + " ";
    EXPECT_EQ(all, "030409090909 06080101010102020202 330400000078 3d0101 ");
    dhcp_option_list_free(&list);
    // A list stops growing at 254 bytes.
    std::string dns = "dns";
    for (int i = 0; i < 63; i++)
        dns += " 10.0.0." + std::to_string(i + 1);
    // 63 addresses take 252 bytes. One more would make 256, so the later text is accepted but
    // leaves the option as it was.
    ASSERT_TRUE(dhcp_option_parse_text(dns.c_str(), &list, dhcp_option_table, dhcp_option_names,
                                       false));
    EXPECT_EQ(list->data[1], 252);
    ASSERT_TRUE(dhcp_option_parse_text("dns 1.2.3.4", &list, dhcp_option_table,
                                       dhcp_option_names, false));
    EXPECT_EQ(list->data[1], 252);
    dhcp_option_list_free(&list);
}

// These errors end the program instead of returning false, and run_capturing turns the exit into a
// code and the captured message. Number 255 is refused because it is the END marker. None of the
// calls may leave a node behind, so the list is still null at the end.
TEST(DhcpOptionText, UnknownNameAndBadHexDie)
{
    DhcpOptionNode *list = nullptr;
    auto out = run_capturing([&] {
        dhcp_option_parse_text("colour:red", &list, dhcp_option_table, dhcp_option_names, false);
    });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err,
              "pelmora: unknown option 'colour', known options: subnet timezone router dns "
              "lprsrv hostname bootsize domain swapsrv rootpath ipttl mtu broadcast routes "
              "nisdomain nissrv ntpsrv wins lease serverid message vendor tftp bootfile tzstr "
              "tzdbstr search sipsrv staticroutes vlanid vlanpriority pxeconffile "
              "pxepathprefix reboottime ip6rd msstaticroutes wpad\n");
    out = run_capturing([&] {
        dhcp_option_parse_text("0x3d:01zz", &list, dhcp_option_table, dhcp_option_names, false);
    });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "pelmora: malformed hex string '01zz'\n");
    out = run_capturing([&] {
        dhcp_option_parse_text("255:01", &list, dhcp_option_table, dhcp_option_names, false);
    });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(list, nullptr);
}

struct EnvRow {
    const char *option_hex;  // code, length, data
    uint8_t type;
    const char *want;        // NULL: no text
};

// The export reads the length from the option's second byte and appends only complete items: 5
// bytes of addresses give one address. A route with a prefix above 32 ends the list but keeps
// earlier routes. A host name that fails the check is replaced by "bad", cut to one character less
// than the value's length: 3 bytes give "ba", 1 byte gives nothing. For 6rd, 113 + (32 - 16) = 129
// bits would not fit an IPv6 address, so that row gives no values.
TEST(DhcpOptionEnv, EachTypeExports)
{
    const EnvRow rows[] = {
        {"0608010203040a000001", OPTION_IP, "x=1.2.3.4 10.0.0.1"},
        {"060501020304ff", OPTION_IP, "x=1.2.3.4"},
        {"2110010203040506070809090909 08080808", OPTION_IP_PAIR,
         "x=1.2.3.4/5.6.7.8 9.9.9.9/8.8.8.8"},
        {"11052f6e 6673 2f", OPTION_STRING, "x=/nfs/"},
        {"1105 24287829 3b", OPTION_STRING, "x=$(x);"},
        {"0c07626f782d315f2e", OPTION_STRING_HOST, "x=box-1_."},
        {"0c0a2d2d2d2d2d2d2d2d2d2d", OPTION_STRING_HOST, "x=bad"},
        {"0c032d6162", OPTION_STRING_HOST, "x=ba"},
        {"0c0561 62 3b 63 64", OPTION_STRING_HOST, "x=bad"},
        {"0c0120", OPTION_STRING_HOST, "x="},
        {"170140", OPTION_U8, "x=64"},
        {"1a0205dc", OPTION_U16, "x=1500"},
        {"3304ffffffff", OPTION_U32, "x=4294967295"},
        {"0204fffff1f0", OPTION_S32, "x=-3600"},
        {"7914080a0a00000118c0a8010a00000221ffffff0102", OPTION_STATIC_ROUTES,
         "x=10.0.0.0/8 10.0.0.1 192.168.1.0/24 10.0.0.2"},
        {"7907000a000001 2101", OPTION_STATIC_ROUTES, "x=0.0.0.0/0 10.0.0.1"},
        {"7906210a0000010a", OPTION_STATIC_ROUTES, "x="},
        {"d41c 10 30 20010db8000000000000000000000000 01020304 05060708 0909",
         OPTION_6RD, "x=16 48 2001:0db8:0000:0000:0000:0000:0000:0000 1.2.3.4 5.6.7.8"},
        {"d416 21 30 20010db8000000000000000000000000 01020304", OPTION_6RD, "x="},
        {"d416 10 71 20010db8000000000000000000000000 01020304", OPTION_6RD, "x="},
        {"d415 10 30 20010db8000000000000000000000000 010203", OPTION_6RD, "x="},
        // example.com, then "lan" + a pointer to "com" at offset 9.
        {"7713076578616d706c6503636f6d00036c616ec008", OPTION_DNS_STRING,
         "x=example.com lan.com"},
        {"7702c000", OPTION_DNS_STRING, nullptr},
        {"7703 03 61 62", OPTION_DNS_STRING, nullptr},
        {"780e00076578616d706c6503636f6d00", OPTION_SIP_SERVERS, "x=example.com"},
        {"7809010102030405060708", OPTION_SIP_SERVERS, "x=1.2.3.4 5.6.7.8"},
    };
    for (const auto &row : rows) {
        std::string hex = row.option_hex;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        const std::string bytes = bytes_of(hex);
        char *text = dhcp_option_to_env(reinterpret_cast<const uint8_t *>(bytes.data()),
                                        row.type, "x");
        // Null is expected only where names can't be decoded at all, such as a pointer to itself
        // or a label cut short. Other unusable values still give "x=" with nothing behind it.
        if (!row.want) {
            EXPECT_EQ(text, nullptr) << row.option_hex;
        } else {
            ASSERT_NE(text, nullptr) << row.option_hex;
            EXPECT_STREQ(text, row.want) << row.option_hex;
        }
        free(text);
    }
}

// Compression lets a few bytes stand for a lot of text, so the decoder needs a limit on jumps and
// one on output. The second input has 257 + 80 = 337 bytes but describes 41 names of 255
// characters each. The answer is null, not a shortened list.
TEST(DhcpOptionEnv, CompressionLoopsAndLongNamesEnd)
{
    // A pointer to itself: six jumps at most.
    const uint8_t loop[] = {0xc0, 0x00};
    EXPECT_EQ(dhcp_dns_names_decode(loop, sizeof(loop), "search"), nullptr);
    // Many names each pointing back at one long name: capped output.
    std::vector<uint8_t> data;
    for (int i = 0; i < 4; i++) {
        data.push_back(63);
        data.insert(data.end(), 63, 'a');
    }
    data.push_back(0);
    for (int i = 0; i < 40; i++) {
        data.push_back(0xc0);
        data.push_back(0);
    }
    EXPECT_EQ(dhcp_dns_names_decode(data.data(), data.size(), "search"), nullptr);
}

// The names are one block of strings, each ended by a zero byte, with an empty string closing the
// block; the table ends at code 0. Names and rows correspond by position, so an entry added to one
// needs its partner at the same index in the other.
TEST(DhcpOptionTable, RowsAndNames)
{
    int named = 0;
    for (const char *n = dhcp_option_names; *n; n += strlen(n) + 1)
        named++;
    int rows = 0;
    while (dhcp_option_table[rows].code)
        rows++;
    EXPECT_EQ(named, 37);
    EXPECT_EQ(rows, 40);
    // Only the named rows have to rise, and strictly, so no code appears twice among them. The
    // rows after them are outside this order: 0x35 sits at index 38, beyond the last named index,
    // 36.
    for (int i = 1; i < named; i++)
        EXPECT_LT(dhcp_option_table[i - 1].code, dhcp_option_table[i].code);
    // The export scan stops before the unnamed rows.
    EXPECT_EQ(dhcp_option_index(dhcp_option_table, 0x35, true), -1);
    EXPECT_EQ(dhcp_option_index(dhcp_option_table, 0x35, false), 38);
    EXPECT_EQ(dhcp_option_index(dhcp_option_table, 0x33, true), 18);
}

}  // namespace
