// The routing-netlink library: the dump walker and the attribute indexer
// fed malformed buffers, the parsers, and the CAN request builder's bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/can/netlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../net/ip/iplink.h"
#include "../../net/ip/rtnl.h"
#include "support.h"

using unit_support::run_capturing;

namespace {

// Holds netlink messages back to back in one buffer, the way a single receive from the socket
// would deliver them. Tests call add() once per message and may then damage the bytes directly.
// Each add() can move the storage, so a header pointer taken before it must not be used
// afterwards.
struct Datagram {
    std::vector<unsigned char> bytes;
    // Appends a message of the given type with a payload of n zero bytes.
    void add(uint16_t type, size_t payload, uint32_t seq, uint32_t pid, int32_t error = 0)
    {
        size_t at = bytes.size();
        size_t length = NLMSG_LENGTH(payload);
        // The buffer grows by the aligned size while nlmsg_len keeps the exact one, so the next
        // message starts on a four-byte boundary. With a payload of 16 both are 32, the header
        // taking 16. New bytes are zero, and the header pointer is taken only after the resize
        // because the vector may reallocate.
        bytes.resize(at + NLMSG_ALIGN(length));
        auto *h = reinterpret_cast<struct nlmsghdr *>(bytes.data() + at);
        h->nlmsg_len = uint32_t(length);
        h->nlmsg_type = type;
        h->nlmsg_seq = seq;
        h->nlmsg_pid = pid;
        // A payload too small for nlmsgerr gets no error code, because the store would run past
        // the end of the message. The truncated-error case depends on this with its payload of 4.
        if (type == NLMSG_ERROR && payload >= sizeof(struct nlmsgerr))
            static_cast<struct nlmsgerr *>(NLMSG_DATA(h))->error = error;
    }
};

// Counts deliveries through the user pointer, which must point to an int. Returning 0 lets the
// walk continue to the next message.
int count_calls(const struct sockaddr_nl *, struct nlmsghdr *, void *user)
{
    ++*static_cast<int *>(user);
    return 0;
}

// Pairs a handle expecting port id 77 and sequence 5 with a sender address whose nl_pid is 0, the
// kernel's. Messages must carry both numbers to reach the callback.
struct Walk {
    RtnetlinkHandle handle;
    struct sockaddr_nl kernel;
    Walk()
    {
        memset(&handle, 0, sizeof handle);
        handle.local.nl_pid = 77;
        handle.dump_seq = 5;
        memset(&kernel, 0, sizeof kernel);
        kernel.nl_family = AF_NETLINK;
    }
    int run(Datagram &d, int *calls, int flags = 0)
    {
        return netlink_walk_datagram(&handle, &kernel, d.bytes.data(), d.bytes.size(), flags,
                                     count_calls, calls);
    }
};

}  // namespace

// Four messages go in and two match both pid and sequence, so the count is 2. Without a closing
// NLMSG_DONE the walk returns 0, meaning more of the dump is to come; once that message is
// appended the same buffer gives 1.
TEST(RtnlWalk, MessagesOfThisDumpReachTheCallbackUntilDone)
{
    Walk w;
    Datagram d;
    d.add(RTM_NEWLINK, 16, 5, 77);
    d.add(RTM_NEWLINK, 16, 4, 77);  // another sequence: skipped
    d.add(RTM_NEWLINK, 16, 5, 78);  // another socket: skipped
    d.add(RTM_NEWLINK, 16, 5, 77);
    int calls = 0;
    EXPECT_EQ(w.run(d, &calls), 0);
    EXPECT_EQ(calls, 2);
    d.add(NLMSG_DONE, 4, 5, 77);
    calls = 0;
    EXPECT_EQ(w.run(d, &calls), 1);
}

// The kernel stores errno values negated, so -EPERM has to be printed as the text of EPERM. The
// second datagram has 4 payload bytes where nlmsgerr needs 20, and has to be reported as truncated
// instead of being read.
TEST(RtnlWalk, ErrorAnswersAndTruncatedErrors)
{
    Walk w;
    Datagram d;
    d.add(NLMSG_ERROR, sizeof(struct nlmsgerr), 5, 77, -EPERM);
    int calls = 0;
    auto out = run_capturing([&] { EXPECT_EQ(w.run(d, &calls), -1); });
    EXPECT_EQ(out.err, std::string("pelmora: RTNETLINK answers: ") + strerror(EPERM) + "\n");
    Datagram shortError;
    shortError.add(NLMSG_ERROR, 4, 5, 77);
    out = run_capturing([&] { EXPECT_EQ(w.run(shortError, &calls), -1); });
    EXPECT_EQ(out.err, "pelmora: ERROR truncated\n");
}

TEST(RtnlWalk, RemnantDiesAndTruncationGoesOn)
{
    Walk w;
    Datagram d;
    d.add(RTM_NEWLINK, 16, 5, 77);
    d.bytes.resize(d.bytes.size() + 8, 0);  // a piece too short for a header
    int calls = 0;
    auto out = run_capturing([&] { w.run(d, &calls); });
    // The first message uses 32 of the 40 bytes, leaving 8, less than the 16 of a header. Leftover
    // bytes end the program with code 1.
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "pelmora: remnant of size 8!\n");
    // A header claiming more than the datagram holds stops the walk there.
    Datagram big;
    big.add(RTM_NEWLINK, 16, 5, 77);
    // The header claims 4000 bytes while the buffer holds 32. With MSG_TRUNC among the flags this
    // is only a warning and the result is 0.
    reinterpret_cast<struct nlmsghdr *>(big.bytes.data())->nlmsg_len = 4000;
    out = run_capturing([&] { EXPECT_EQ(w.run(big, &calls, MSG_TRUNC), 0); });
    EXPECT_EQ(out.err, "pelmora: message truncated\n");
}

// Of the 20 bytes given, the first attribute takes 8, so 12 are left when the second claims 40.
// That gives the deficit of 12 in the message. The first attribute stays indexed under its type,
// 3.
TEST(RtnlAttrs, DeficitIsReportedAndTheGoodAttributesKept)
{
    alignas(4) unsigned char buffer[32];
    memset(buffer, 0, sizeof buffer);
    auto *a = reinterpret_cast<struct rtattr *>(buffer);
    a->rta_len = 8;
    a->rta_type = 3;
    auto *b = reinterpret_cast<struct rtattr *>(buffer + 8);
    b->rta_len = 40;  // longer than what is left
    b->rta_type = 2;
    // The table needs one slot more than the highest type, 4. It is left uninitialised on purpose:
    // the null expected in slot 2 can then come only from the indexer clearing it.
    struct rtattr *table[5];
    auto out = run_capturing([&] {
        netlink_index_attrs(table, 4, a, 20);
    });
    EXPECT_EQ(out.err, "pelmora: deficit 12, rta_len=40!\n");
    EXPECT_EQ(table[3], a);
    EXPECT_EQ(table[2], nullptr);
}

TEST(RtnlParse, AddressesAndPrefixes)
{
    InetPrefix p;
    ASSERT_EQ(ipaddr_parse(&p, "10.1", 0), 0);
    EXPECT_EQ(p.bitlen, -1);
    // A short address is filled from the left here, so "10.1" means 10.1.0.0. A bitlen of -1 marks
    // that no prefix length was given.
    EXPECT_EQ(p.data[0], htonl(0x0a010000));
    EXPECT_NE(ipaddr_parse(&p, "1.2.3.4.5", 0), 0);
    EXPECT_NE(ipaddr_parse(&p, "1.256.3.4", 0), 0);
    char text1[] = "10.0.0.0/255.255.0.0";
    ipprefix_parse_or_die(&p, text1, 0);
    EXPECT_EQ(p.bitlen, 16);
    // The parser takes writable text, and the caller must find it unchanged afterwards, slash
    // included.
    EXPECT_STREQ(text1, "10.0.0.0/255.255.0.0");
    char text2[] = "default";
    ipprefix_parse_or_die(&p, text2, 0);
    EXPECT_EQ(p.bitlen, 0);
    EXPECT_EQ(p.bytelen, 0);
    char text3[] = "10.0.0.0/255.0.255.0";
    auto out = run_capturing([&] { ipprefix_parse_or_die(&p, text3, 0); });
    EXPECT_EQ(out.err, "pelmora: an inet prefix is expected rather than \"10.0.0.0/255.0.255.0\"\n");
    uint32_t key = ipv4_addr_parse_or_die("1.2.3.4");
    EXPECT_EQ(ntohl(key), 16909060u);
}

TEST(RtnlParse, LinkLayerTexts)
{
    unsigned char bytes[20];
    char text[64];
    const unsigned char gre[4] = {10, 0, 0, 1};
    EXPECT_STREQ(hwaddr_to_text(gre, 4, 778, text, sizeof text), "10.0.0.1");
    const unsigned char mac[6] = {0, 0x11, 0xa2, 0x33, 0x44, 0xff};
    EXPECT_STREQ(hwaddr_to_text(mac, 6, 1, text, sizeof text), "00:11:a2:33:44:ff");
    EXPECT_EQ(hwaddr_from_text(bytes, 6, "1:2:3:4:5:6"), 6);
    // The return value counts the groups in the text. Getting 7 with a limit of 6 is how a caller
    // learns that the address is too long.
    EXPECT_EQ(hwaddr_from_text(bytes, 6, "1:2:3:4:5:6:7"), 7);
    uint16_t protocol;
    ASSERT_EQ(ethproto_from_text(&protocol, "IPv6"), 0);
    EXPECT_EQ(ntohs(protocol), 0x86dd);
    EXPECT_STREQ(ethproto_to_text(htons(0x0800), text, sizeof text), "ip");
    // Protocol numbers are passed in network order. One without a name is printed in decimal
    // within brackets, 0x1234 being 4660.
    EXPECT_STREQ(ethproto_to_text(htons(0x1234), text, sizeof text), "[4660]");
}

TEST(RtnlCan, DataPhaseTimingIsSent)
{
    alignas(4) char buffer[1056];
    auto *h = reinterpret_cast<struct nlmsghdr *>(buffer);
    char w0[] = "bitrate", w1[] = "500000", w2[] = "sample-point", w3[] = "0.875",
         w4[] = "dbitrate", w5[] = "2000000", w6[] = "dsjw", w7[] = "3", w8[] = "fd",
         w9[] = "on", w10[] = "loopback", w11[] = "off";
    char *words[] = {w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, nullptr};
    size_t length = iplink_can_build(h, sizeof buffer, "can0", 9, words);
    ASSERT_EQ(length, h->nlmsg_len);
    // Walk down to the data nest: IFLA_IFNAME, then IFLA_LINKINFO.
    auto *info = static_cast<struct ifinfomsg *>(NLMSG_DATA(h));
    EXPECT_EQ(info->ifi_index, 9);
    struct rtattr *top[IFLA_MAX + 1];
    // The attributes begin after the netlink header and the ifinfomsg, so both are subtracted from
    // the total length. Each nest below is again a run of attributes, indexed by the same call
    // with its own highest type.
    netlink_index_attrs(top, IFLA_MAX, IFLA_RTA(info), int(length - NLMSG_LENGTH(sizeof *info)));
    ASSERT_NE(top[IFLA_IFNAME], nullptr);
    EXPECT_EQ(RTA_PAYLOAD(top[IFLA_IFNAME]), 4u);  // no NUL
    ASSERT_NE(top[IFLA_LINKINFO], nullptr);
    struct rtattr *linkinfo[IFLA_INFO_MAX + 1];
    netlink_index_attrs(linkinfo, IFLA_INFO_MAX, static_cast<struct rtattr *>(RTA_DATA(top[IFLA_LINKINFO])),
                        int(RTA_PAYLOAD(top[IFLA_LINKINFO])));
    ASSERT_NE(linkinfo[IFLA_INFO_KIND], nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(RTA_DATA(linkinfo[IFLA_INFO_KIND])), 3), "can");
    ASSERT_NE(linkinfo[IFLA_INFO_DATA], nullptr);
    struct rtattr *can[IFLA_CAN_MAX + 1];
    netlink_index_attrs(can, IFLA_CAN_MAX, static_cast<struct rtattr *>(RTA_DATA(linkinfo[IFLA_INFO_DATA])),
                        int(RTA_PAYLOAD(linkinfo[IFLA_INFO_DATA])));
    ASSERT_NE(can[IFLA_CAN_BITTIMING], nullptr);
    ASSERT_NE(can[IFLA_CAN_DATA_BITTIMING], nullptr);
    ASSERT_NE(can[IFLA_CAN_CTRLMODE], nullptr);
    // These are the eight 32-bit fields of can_bittiming. The bit rate comes first, then the
    // sample point in thousandths, so 0.875 becomes 875; sjw is the seventh, where the data phase
    // has its 3. Words not given must stay 0.
    const uint32_t nominal[8] = {500000, 875, 0, 0, 0, 0, 0, 0};
    const uint32_t data[8] = {2000000, 0, 0, 0, 0, 0, 3, 0};
    EXPECT_EQ(memcmp(RTA_DATA(can[IFLA_CAN_BITTIMING]), nominal, 32), 0);
    EXPECT_EQ(memcmp(RTA_DATA(can[IFLA_CAN_DATA_BITTIMING]), data, 32), 0);
    // An option switched off still has to appear in the mask, or the kernel would leave its
    // present state alone. Fd is 0x20 and loopback 0x01, so the mask is 0x21 and the flags are
    // 0x20.
    const uint32_t mode[2] = {0x21, 0x20};  // mask: fd and loopback; flags: fd
    EXPECT_EQ(memcmp(RTA_DATA(can[IFLA_CAN_CTRLMODE]), mode, 8), 0);
}
