// The chain check's name-constraint matchers: dNSName subtrees (label
// boundaries, letter case, trailing dots, leading-dot bases, wildcards)
// and iPAddress subtrees (IPv4 and IPv6 masks).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "net/tls/tls.h"

namespace {

// Runs tables of names and addresses through the name-constraint matchers, each row holding an
// input, a subtree and the expected answers. The DNS rows carry two answers because a wildcard
// stands for many names: one matcher asks whether all of them lie in the subtree, the other
// whether some name does. In the rows without a wildcard both answers agree. The address rows are
// written as text and turned into the byte layout the matcher takes, base first and mask behind
// it. Inputs that need a hand-given length follow the loops as direct calls.
struct DnsCase {
    const char *name, *base;
    bool in;     // every name it stands for lies in the subtree
    bool meets;  // some name it stands for does
};

TEST(TlsNameConstraints, DnsSubtrees)
{
    const DnsCase cases[] = {
        {"example.org", "example.org", true, true},
        {"www.example.org", "example.org", true, true},
        {"a.b.example.org", "example.org", true, true},
        {"badexample.org", "example.org", false, false},
        {"example.org.evil", "example.org", false, false},
        {"org", "example.org", false, false},
        {"WWW.Example.ORG", "example.org", true, true},
        {"www.example.org", "EXAMPLE.org", true, true},
        {"www.example.org.", "example.org", true, true},
        {"www.example.org", "example.org.", true, true},
        {"example.org.", "example.org.", true, true},
        {"example.org", ".example.org", false, false},
        {"www.example.org", ".example.org", true, true},
        {"wwwexample.org", ".example.org", false, false},
        {"localhost", "", true, true},
        {"", "example.org", false, false},
        {"localhost", "localhost", true, true},
        {"xlocalhost", "localhost", false, false},
        // A wildcard stands for one label in front of its domain.
        {"*.example.org", "example.org", true, true},
        {"*.example.org", "www.example.org", false, true},
        {"*.example.org", "WWW.EXAMPLE.ORG.", false, true},
        {"*.example.org", "a.www.example.org", false, false},
        {"*.example.org", ".www.example.org", false, false},
        {"*.example.org", "other.org", false, false},
        {"*.example.org", "wwwexample.org", false, false},
        {"*.badexample.org", "www.example.org", false, false},
    };
    for (const DnsCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " under \"" + c.base + "\"");
        EXPECT_EQ(tls_dns_name_in_subtree(c.name, strlen(c.name), c.base, strlen(c.base)), c.in);
        EXPECT_EQ(tls_dns_name_meets_subtree(c.name, strlen(c.name), c.base, strlen(c.base)),
                  c.meets);
    }
    // A NUL inside a name never matches.
    EXPECT_FALSE(tls_dns_name_in_subtree("evil\0.example.org", 17, "example.org", 11));
    // Here the NUL sits in the base: 12 counts the eleven characters of example.org and the NUL
    // after them. strlen would stop before it, which is why these calls can't be rows of the
    // table.
    EXPECT_FALSE(tls_dns_name_in_subtree("www.example.org", 15, "example.org\0", 12));
}

struct IpCase {
    int family;
    const char *address, *base, *mask;
    bool in;
};

TEST(TlsNameConstraints, IpSubtrees)
{
    const IpCase cases[] = {
        {AF_INET, "127.0.0.1", "127.0.0.0", "255.0.0.0", true},
        {AF_INET, "127.255.1.2", "127.0.0.0", "255.0.0.0", true},
        {AF_INET, "128.0.0.1", "127.0.0.0", "255.0.0.0", false},
        {AF_INET, "10.1.2.3", "10.1.2.0", "255.255.255.0", true},
        {AF_INET, "10.1.3.3", "10.1.2.0", "255.255.255.0", false},
        {AF_INET, "10.1.2.3", "10.1.2.3", "255.255.255.255", true},
        {AF_INET, "10.1.2.4", "10.1.2.3", "255.255.255.255", false},
        {AF_INET, "192.168.9.9", "0.0.0.0", "0.0.0.0", true},
        {AF_INET, "10.0.0.17", "10.0.0.16", "255.255.255.240", true},
        {AF_INET, "10.0.0.32", "10.0.0.16", "255.255.255.240", false},
        {AF_INET6, "::1", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {AF_INET6, "::2", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {AF_INET6, "2001:db8:1::5", "2001:db8::", "ffff:ffff::", true},
        {AF_INET6, "2001:db9::5", "2001:db8::", "ffff:ffff::", false},
        {AF_INET6, "2001:db8:ff00::1", "2001:db8:f000::", "ffff:ffff:f000::", true},
        {AF_INET6, "2001:db8:e000::1", "2001:db8:f000::", "ffff:ffff:f000::", false},
    };
    for (const IpCase &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " in " + c.base + "/" + c.mask);
        const size_t n = c.family == AF_INET ? 4 : 16;
        uint8_t address[16], subtree[32];
        ASSERT_EQ(inet_pton(c.family, c.address, address), 1);
        ASSERT_EQ(inet_pton(c.family, c.base, subtree), 1);
        // The mask goes right behind the base, with no gap: bytes 4 to 7 for IPv4, 16 to 31 for
        // IPv6. The subtree length handed over is therefore 2 * n, 8 or 32.
        ASSERT_EQ(inet_pton(c.family, c.mask, subtree + n), 1);
        EXPECT_EQ(tls_ip_in_subtree(address, n, subtree, 2 * n), c.in);
    }
    // The families never meet: an IPv4 address against an IPv6 subtree
    // (even one of all zeros), and a subtree of the wrong length.
    const uint8_t v4[4] = {0, 0, 0, 0}, v6[16] = {};
    // A zero mask compares no bits, so a false answer below can come only from the lengths.
    const uint8_t all_v6[32] = {}, all_v4[8] = {};
    EXPECT_FALSE(tls_ip_in_subtree(v4, 4, all_v6, 32));
    EXPECT_FALSE(tls_ip_in_subtree(v6, 16, all_v4, 8));
    EXPECT_TRUE(tls_ip_in_subtree(v4, 4, all_v4, 8));
    EXPECT_FALSE(tls_ip_in_subtree(v4, 4, all_v4, 7));
    // The subtree is still twice the address here, 6 against 3, so the doubling alone is not
    // enough: 3 is no address length.
    EXPECT_FALSE(tls_ip_in_subtree(v4, 3, all_v4, 6));
}

}  // namespace
