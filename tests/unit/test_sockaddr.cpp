// Socket addresses: host[:port] parsing, addresses back to text, sockets
// bound and connected on loopback only, the datagram helpers with the
// packet's local address, and name lookups inside a private mount
// namespace whose /etc/hosts, /etc/services and /etc/nsswitch.conf are the
// test's own (files only: nothing is ever asked of a name server).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/fdio.h"
#include "core/sockaddr.h"
#include "core/wrappers.h"
#include "support.h"

using unit_support::run_capturing;

namespace {

// Copies the message, because a later strerror call may overwrite the buffer it returned.
std::string error_text(int e) { return strerror(e); }

// Takes a heap string and frees it; "(null)" for NULL.
std::string take(char *text)
{
    if (!text)
        return "(null)";
    std::string s(text);
    free(text);
    return s;
}

// Turns a record into comparable text. A null record gives the same "(null)" as take(), so tables
// can state a failed lookup as an ordinary expected string. The record itself stays with the
// caller.
std::string numeric(const SockAddrRecord *r)
{
    return r ? take(sock_addr_to_numeric_host_port(&r->u.sa)) : "(null)";
}

bool ipv6_loopback_usable()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // Zero initialisation leaves the port at 0, so the kernel picks a free one and the bind can
    // fail only over the address or IPv6 itself.
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A port nothing listens on right now (bound, read back, released).
int free_port(int family)
{
    SockAddrRecord *r;
    // The new record has port 0, so once the loopback address is filled in, bind lets the kernel
    // choose a port. The choice is then read back from the socket.
    int fd = sock_new_with_addr(&r, family, SOCK_STREAM);
    if (family == AF_INET)
        r->u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
        r->u.sin6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(bind(fd, &r->u.sa, r->length), 0);
    free(r);
    SockAddrOwner local(sock_local_addr_alloc(fd));
    close(fd);
    // The port arrives as an int in network order, because -1 is reserved for families without
    // one. It is narrowed to 16 bits before the byte swap.
    return ntohs(uint16_t(sock_addr_get_port(&local->u.sa)));
}

// ---- Parsing ----------------------------------------------------------------

struct ParseCase {
    const char *text;
    // Used when the text names no port. Rows that do name one carry a different default, so mixing
    // the two up would show in the result.
    int default_port;
    sa_family_t family;
    // Either 0 or the flag that forbids name lookups for the host part.
    uint32_t flags;
    const char *result;  // numeric host:port, or "(null)"
    const char *err;     // standard error
};

TEST(SockResolve, HostAndPortTable)
{
    constexpr uint32_t N = SOCK_RESOLVE_NUMERIC_HOST;
    // Worth knowing when adding rows: in "10.1" the last part fills the remaining 24 bits, giving
    // 10.0.0.1. Several colons without brackets make the whole text an IPv6 address, so
    // "fe80::1:2" has no port. A bad port is quoted alone, while a bad address is quoted with
    // everything around it. 4294967376 is 2 to the 32nd plus 80 and would pass as port 80 if it
    // wrapped.
    const ParseCase cases[] = {
        {"1.2.3.4:80", 1, AF_UNSPEC, N, "1.2.3.4:80", ""},
        {"1.2.3.4", 21, AF_UNSPEC, N, "1.2.3.4:21", ""},
        {"10.1", 7, AF_UNSPEC, N, "10.0.0.1:7", ""},
        {"0x7f.1:9", 7, AF_UNSPEC, N, "127.0.0.1:9", ""},
        {"1.2.3.4:65535", 1, AF_INET, N, "1.2.3.4:65535", ""},
        {"1.2.3.4:0", 1, AF_UNSPEC, N, "1.2.3.4:0", ""},
        {"1.2.3.4:00080", 1, AF_UNSPEC, N, "1.2.3.4:80", ""},
        {"[::1]:8080", 1, AF_UNSPEC, N, "[::1]:8080", ""},
        {"[::1]", 23, AF_UNSPEC, N, "[::1]:23", ""},
        {"::1", 23, AF_UNSPEC, N, "[::1]:23", ""},
        {"fe80::1:2", 5, AF_UNSPEC, N, "[fe80::1:2]:5", ""},
        {"[2001:db8::1]:53", 1, AF_INET6, N, "[2001:db8::1]:53", ""},
        {"[1.2.3.4]:7", 1, AF_UNSPEC, N, "1.2.3.4:7", ""},
        {"localhost:25", 1, AF_UNSPEC, 0, "127.0.0.1:25", ""},
        {"LocalHost", 25, AF_UNSPEC, 0, "127.0.0.1:25", ""},
        {"localhost", 25, AF_INET6, 0, "[::1]:25", ""},
        // Bad ports are found before any lookup.
        {"1.2.3.4:", 1, AF_UNSPEC, N, "(null)", "pelmora: bad port ''\n"},
        {"1.2.3.4:65536", 1, AF_UNSPEC, N, "(null)", "pelmora: bad port '65536'\n"},
        {"no.such.invalid:99999", 1, AF_UNSPEC, 0, "(null)", "pelmora: bad port '99999'\n"},
        {"1.2.3.4:http", 1, AF_UNSPEC, N, "(null)", "pelmora: bad port 'http'\n"},
        {"1.2.3.4:80x", 1, AF_UNSPEC, N, "(null)", "pelmora: bad port '80x'\n"},
        {"1.2.3.4:+80", 1, AF_UNSPEC, N, "(null)", "pelmora: bad port '+80'\n"},
        {"1.2.3.4:-1", 1, AF_UNSPEC, N, "(null)", "pelmora: bad port '-1'\n"},
        {"1.2.3.4: 80", 1, AF_UNSPEC, N, "(null)", "pelmora: bad port ' 80'\n"},
        {"1.2.3.4:4294967376", 1, AF_UNSPEC, N, "(null)", "pelmora: bad port '4294967376'\n"},
        {"[::1]:", 1, AF_UNSPEC, N, "(null)", "pelmora: bad port ''\n"},
        // Bad addresses.
        {"[::1]x", 1, AF_UNSPEC, N, "(null)", "pelmora: bad address '[::1]x'\n"},
        {"[::1", 1, AF_UNSPEC, N, "(null)", "pelmora: bad address '[::1'\n"},
        {"[]:80", 1, AF_UNSPEC, N, "(null)", "pelmora: bad address '[]:80'\n"},
        {":80", 1, AF_UNSPEC, N, "(null)", "pelmora: bad address ':80'\n"},
        {"", 1, AF_UNSPEC, 0, "(null)", "pelmora: bad address ''\n"},
        {"1.2.3.4.5", 1, AF_UNSPEC, N, "(null)", "pelmora: bad address '1.2.3.4.5'\n"},
        {"256.1.1.1:9", 1, AF_UNSPEC, N, "(null)", "pelmora: bad address '256.1.1.1:9'\n"},
        // inet_aton would take "1.2.3.4 x" for 1.2.3.4.
        {"1.2.3.4 x:9", 1, AF_UNSPEC, N, "(null)", "pelmora: bad address '1.2.3.4 x:9'\n"},
        {"localhost", 1, AF_UNSPEC, N, "(null)", "pelmora: bad address 'localhost'\n"},
        // A dotted address is not numeric for IPv6, nor IPv6 for IPv4.
        {"1.2.3.4", 1, AF_INET6, N, "(null)", "pelmora: bad address '1.2.3.4'\n"},
        {"[::1]:9", 1, AF_INET, N, "(null)", "pelmora: bad address '[::1]:9'\n"},
    };
    for (const auto &c : cases) {
        SockAddrRecord *r = nullptr;
        auto out = run_capturing(
            [&] { r = sock_resolve_host_port(c.text, c.default_port, c.family, c.flags); });
        // A code of -1 means that the call returned instead of ending the program. This resolver
        // reports the problem and hands back null, leaving the decision to its caller.
        EXPECT_EQ(out.code, -1) << c.text;
        EXPECT_EQ(numeric(r), c.result) << c.text;
        EXPECT_EQ(out.err, c.err) << c.text;
        if (r) {
            // These are the sizes of sockaddr_in and sockaddr_in6, so the length can go directly
            // to bind or connect.
            EXPECT_EQ(r->length, r->u.sa.sa_family == AF_INET ? 16u : 28u) << c.text;
            // Even an IPv4 result must be allocated at the full record size, so that the other
            // members of the union stay within the allocation.
            EXPECT_GE(malloc_usable_size(r), sizeof(SockAddrRecord)) << c.text;
        }
        free(r);
    }
}

TEST(SockResolve, DyingFrontEndsUseTheDiePath)
{
    struct {
        const char *what;
        std::function<SockAddrRecord *()> call;
        const char *err;
    } cases[] = {
        {"or_die port", [] { return sock_resolve_or_die("1.2.3.4:65536", 1); },
         "pelmora: bad port '65536'\n"},
        {"or_die address", [] { return sock_resolve_or_die("[::1]x", 1); },
         "pelmora: bad address '[::1]x'\n"},
        {"numeric", [] { return sock_resolve_numeric_or_die("localhost", 1); },
         "pelmora: bad address 'localhost'\n"},
        {"family", [] { return sock_resolve_family_or_die("1.2.3.4", 1, AF_INET6); },
         "pelmora: bad address '1.2.3.4'\n"},
    };
    for (const auto &c : cases) {
        // A value other than the usual 1 shows that these functions leave with the configured
        // code. It is put back right after, because later tests expect 1.
        g_rt.exit_code = 3;
        auto out = run_capturing([&] { free(c.call()); });
        g_rt.exit_code = 1;
        EXPECT_EQ(out.code, 3) << c.what;
        EXPECT_EQ(out.err, c.err) << c.what;
    }
    // The variants without "or_die" are checked for success here. The owner frees the record it
    // holds, also when reset gives it another.
    SockAddrOwner r(sock_resolve_family("[::1]:7", 1, AF_INET6));
    EXPECT_EQ(numeric(r.get()), "[::1]:7");
    r.reset(sock_resolve("9.8.7.6", 4));
    EXPECT_EQ(numeric(r.get()), "9.8.7.6:4");
}

// A link-local address is meaningful only together with its interface. The name after the percent
// sign becomes the interface index in sin6_scope_id, and turning the address back into text must
// restore the name.
TEST(SockResolve, ScopedLinkLocalAddressKeepsItsInterface)
{
    const unsigned lo = if_nametoindex("lo");
    if (lo == 0)
        GTEST_SKIP() << "no loopback interface named lo";
    SockAddrOwner r(sock_resolve_numeric_or_die("[fe80::1%lo]:80", 1));
    ASSERT_EQ(r->u.sa.sa_family, AF_INET6);
    EXPECT_EQ(r->u.sin6.sin6_scope_id, lo);
    EXPECT_EQ(ntohs(r->u.sin6.sin6_port), 80);
    EXPECT_EQ(take(sock_addr_to_numeric_host_port(&r->u.sa)), "[fe80::1%lo]:80");
}

TEST(SockPort, FromText)
{
    // Null text selects the default port. Results are in host order, unlike those of
    // sock_addr_get_port.
    EXPECT_EQ(sock_port_from_text(nullptr, "tcp", 4321), 4321);
    EXPECT_EQ(sock_port_from_text("0", "tcp", 1), 0);
    EXPECT_EQ(sock_port_from_text("8080", "tcp", 1), 8080);
    EXPECT_EQ(sock_port_from_text("65535", "udp", 1), 65535);
    // Numbers out of range, and text that is neither a number nor a known service, end the program
    // and quote the text as given.
    for (const char *bad : {"65536", "", "12ab", "-5"}) {
        auto out = run_capturing([&] { sock_port_from_text(bad, "tcp", 1); });
        EXPECT_EQ(out.code, 1) << bad;
        EXPECT_EQ(out.err, std::string("pelmora: bad port '") + bad + "'\n");
    }
}

TEST(SockPort, GetAndSetOnlyForInternetFamilies)
{
    struct sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    sock_addr_set_port(reinterpret_cast<sockaddr *>(&v4), htons(513));
    EXPECT_EQ(sock_addr_get_port(reinterpret_cast<sockaddr *>(&v4)), htons(513));

    struct sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    // All sixteen bits set is the critical value: it must come back as 65535 and not be
    // sign-extended into the -1 that means "no port".
    sock_addr_set_port(reinterpret_cast<sockaddr *>(&v6), htons(65535));
    EXPECT_EQ(sock_addr_get_port(reinterpret_cast<sockaddr *>(&v6)), htons(65535));

    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, "zz");
    // In a Unix address the path begins at the offset where the internet families keep their port.
    // A setter that ignored the family would turn "zz" into "AA".
    sock_addr_set_port(reinterpret_cast<sockaddr *>(&un), 0x4141);
    EXPECT_EQ(sock_addr_get_port(reinterpret_cast<sockaddr *>(&un)), -1);
    EXPECT_STREQ(un.sun_path, "zz");
}

// ---- Addresses to text ----------------------------------------------------

TEST(SockText, NumericFormsRoundTrip)
{
    const struct {
        const char *text;
        const char *host_port;
        const char *host;
    } cases[] = {
        {"10.0.0.1:53", "10.0.0.1:53", "10.0.0.1"},
        {"[2001:db8::1]:53", "[2001:db8::1]:53", "2001:db8::1"},
        {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1", "::ffff:1.2.3.4"},
        {"0.0.0.0:0", "0.0.0.0:0", "0.0.0.0"},
        {"[::]:65535", "[::]:65535", "::"},
        {"255.255.255.255:7", "255.255.255.255:7", "255.255.255.255"},
    };
    for (const auto &c : cases) {
        SockAddrOwner r(sock_resolve_numeric_or_die(c.text, 1));
        const std::string hp = take(sock_addr_to_numeric_host_port(&r->u.sa));
        EXPECT_EQ(hp, c.host_port) << c.text;
        EXPECT_EQ(take(sock_addr_to_numeric_host(&r->u.sa)), c.host) << c.text;
        // The text parses back to the same address.
        SockAddrOwner again(sock_resolve_numeric_or_die(hp.c_str(), 1));
        ASSERT_EQ(again->length, r->length) << c.text;
        // Compares the complete structures, padding included, so the resolver must also leave
        // unused bytes such as sin_zero the same in both runs.
        EXPECT_EQ(memcmp(&again->u.sa, &r->u.sa, r->length), 0) << c.text;
    }
}

// For each family the record must have its family set and its length equal to that of the matching
// address structure. The caller then only fills in the address, frees the record and closes the
// descriptor.
TEST(SockNew, RecordSizedForTheFamily)
{
    const struct {
        int family;
        int type;
        uint32_t length;
    } cases[] = {
        {AF_UNIX, SOCK_STREAM, sizeof(struct sockaddr_un)},
        {AF_INET, SOCK_DGRAM, sizeof(struct sockaddr_in)},
        {AF_INET6, SOCK_STREAM, sizeof(struct sockaddr_in6)},
    };
    for (const auto &c : cases) {
        SockAddrRecord *r = nullptr;
        const int fd = sock_new_with_addr(&r, c.family, c.type);
        ASSERT_GE(fd, 0) << c.family;
        EXPECT_EQ(r->length, c.length) << c.family;
        EXPECT_EQ(r->u.sa.sa_family, c.family) << c.family;
        // The four extra bytes make room for the length field, which is stored along with the
        // address.
        EXPECT_GE(malloc_usable_size(r), c.length + 4) << c.family;
        int type = 0;
        socklen_t size = sizeof(type);
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
        EXPECT_EQ(type, c.type) << c.family;
        free(r);
        close(fd);
    }
    // Family 0: IPv6 where the system has it, else IPv4.
    SockAddrRecord *r = nullptr;
    const int fd = sock_new_stream_with_addr(&r);
    struct sockaddr_storage st {};
    socklen_t size = sizeof(st);
    // An unbound socket already reports its family, so the kernel's answer shows which one was
    // chosen and the record has to agree with it.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&st), &size), 0);
    EXPECT_EQ(r->u.sa.sa_family, st.ss_family);
    EXPECT_EQ(r->length, st.ss_family == AF_INET6 ? 28u : 16u);
    EXPECT_EQ(sock_addr_get_port(&r->u.sa), 0);
    free(r);
    close(fd);
}

// ---- Sockets on loopback --------------------------------------------------

TEST(SockConnect, StreamConnectAcceptAndAddresses)
{
    struct Loop {
        const char *bind_text;
        int family;
        const char *connect_format;
    };
    std::vector<Loop> loops = {{"127.0.0.1", AF_INET, "127.0.0.1:%d"}};
    // The IPv6 round is added only where ::1 can be bound, so a host without it still runs the
    // IPv4 round.
    if (ipv6_loopback_usable())
        loops.push_back({"[::1]", AF_INET6, "[::1]:%d"});
    for (const auto &l : loops) {
        // Port 0 leaves the choice to the kernel, and the real port is read back below. This way
        // parallel runs do not compete for a fixed number.
        const int server = sock_stream_bound_or_die(l.bind_text, 0);
        sock_listen_or_die(server, 4);
        SockAddrOwner local(sock_local_addr_alloc(server));
        ASSERT_TRUE(local) << l.bind_text;
        ASSERT_EQ(local->u.sa.sa_family, l.family);
        const int port = ntohs(uint16_t(sock_addr_get_port(&local->u.sa)));
        ASSERT_NE(port, 0);

        char target[64];
        snprintf(target, sizeof(target), l.connect_format, port);
        // The target text carries its own port, so the default of 1 must not be used.
        const int client = sock_stream_connected_or_die(target, 1);
        // One thread can play both sides, because the kernel completes the connection and queues
        // it on the listening socket before accept is called.
        const int accepted = accept(server, nullptr, nullptr);
        ASSERT_GE(accepted, 0);

        // Both ends agree on who is who.
        SockAddrOwner client_local(sock_local_addr_alloc(client));
        SockAddrOwner server_peer(sock_peer_addr_alloc(accepted));
        ASSERT_TRUE(client_local && server_peer);
        // The client's own address must be what the server sees as its peer. The comparison after
        // it checks the opposite direction against the listening address.
        EXPECT_EQ(numeric(client_local.get()), numeric(server_peer.get()));
        SockAddrOwner client_peer(sock_peer_addr_alloc(client));
        EXPECT_EQ(numeric(client_peer.get()), numeric(local.get()));

        // The connecting helper is expected to have turned on address reuse for the client socket
        // as well.
        int reuse = 0;
        socklen_t size = sizeof(reuse);
        getsockopt(client, SOL_SOCKET, SO_REUSEADDR, &reuse, &size);
        EXPECT_EQ(reuse, 1);

        ASSERT_EQ(write(client, "ping", 4), 4);
        // Zeroed, and larger than the four bytes expected, so the received data can be compared as
        // a string.
        char buf[8] = {};
        EXPECT_EQ(read(accepted, buf, sizeof(buf)), 4);
        EXPECT_STREQ(buf, "ping");

        // The record form connects too.
        SockAddrOwner again(sock_resolve_numeric_or_die(target, 1));
        const int second = sock_stream_connected_to_addr_or_die(again.get());
        const int accepted2 = accept(server, nullptr, nullptr);
        EXPECT_GE(accepted2, 0);
        close(second);
        close(accepted2);
        close(accepted);
        close(client);
        close(server);
    }
}

// The refused address appears in parentheses for IPv4, while the IPv6 message stops after "remote
// host". Both use a port that was just released, so that nothing should be listening there.
TEST(SockConnect, RefusedNamesTheIpv4AddressOnly)
{
    const std::string refused = ": " + error_text(ECONNREFUSED) + "\n";
    const int port4 = free_port(AF_INET);
    const std::string target4 = "127.0.0.1:" + std::to_string(port4);
    auto out = run_capturing([&] { sock_stream_connected_or_die(target4.c_str(), 1); });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "pelmora: can't connect to remote host (127.0.0.1)" + refused);

    if (!ipv6_loopback_usable())
        GTEST_SKIP() << "no IPv6 loopback";
    const int port6 = free_port(AF_INET6);
    const std::string target6 = "[::1]:" + std::to_string(port6);
    out = run_capturing([&] { sock_stream_connected_or_die(target6.c_str(), 1); });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "pelmora: can't connect to remote host" + refused);
}

TEST(SockBind, AnyAddressAcceptsLoopbackClients)
{
    const int server = sock_stream_bound_or_die(nullptr, 0);
    sock_listen_or_die(server, 1);
    SockAddrOwner local(sock_local_addr_alloc(server));
    ASSERT_TRUE(local);
    const int family = local->u.sa.sa_family;
    EXPECT_TRUE(family == AF_INET6 || family == AF_INET);
    EXPECT_EQ(take(sock_addr_to_numeric_host(&local->u.sa)), family == AF_INET6 ? "::" : "0.0.0.0");
    const int port = ntohs(uint16_t(sock_addr_get_port(&local->u.sa)));
    // An IPv4 client must get through even when the server socket is IPv6. The text has no port
    // here, so the last argument supplies it.
    const int client = sock_stream_connected_or_die("127.0.0.1", port);
    const int accepted = accept(server, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(client);
    close(server);

    const int empty = sock_dgram_bound_or_die("", 0);
    int type = 0;
    socklen_t size = sizeof(type);
    getsockopt(empty, SOL_SOCKET, SO_TYPE, &type, &size);
    EXPECT_EQ(type, SOCK_DGRAM);
    close(empty);
}

TEST(SockBind, FailuresDie)
{
    const int server = sock_stream_bound_or_die("127.0.0.1", 0);
    sock_listen_or_die(server, 1);
    SockAddrOwner local(sock_local_addr_alloc(server));
    // This is the listening address as host:port text. Its port takes precedence over the 1 passed
    // below, so the second bind hits the same address and fails even if address reuse is on.
    const std::string taken = numeric(local.get());
    auto out = run_capturing([&] { sock_stream_bound_or_die(taken.c_str(), 1); });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "pelmora: bind: " + error_text(EADDRINUSE) + "\n");
    close(server);

    // Local addresses are numeric only.
    out = run_capturing([] { sock_stream_bound_or_die("localhost", 0); });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "pelmora: bad address 'localhost'\n");

    out = run_capturing([] {
        SockAddrRecord *r;
        // An address family the kernel does not know makes socket() itself fail, before anything
        // could be stored for the caller.
        sock_new_with_addr(&r, 12345, SOCK_STREAM);
    });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "pelmora: socket: " + error_text(EAFNOSUPPORT) + "\n");
}

TEST(SockAddrAlloc, LongLocalSocketPathTakesTheSecondRead)
{
    char dir[] = "/tmp/pelmora-sockaddr-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // The path comes to 61 characters: more than the 28 bytes of the largest internet address, yet
    // within sun_path. The helper therefore has to return a record larger than its usual one.
    const std::string path = std::string(dir) + "/a-socket-name-well-past-28-bytes";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0);

    SockAddrOwner r(sock_local_addr_alloc(fd));
    ASSERT_TRUE(r);
    EXPECT_GT(r->length, 28u);
    EXPECT_EQ(r->u.sa.sa_family, AF_UNIX);
    // sun_path is read up to its terminating zero. A result cut off at the shorter size would not
    // equal the path that was bound.
    EXPECT_EQ(std::string(reinterpret_cast<sockaddr_un *>(&r->u.sa)->sun_path), path);

    // Not connected: no peer.
    EXPECT_EQ(sock_peer_addr_alloc(fd), nullptr);
    // An unusable descriptor gives null in the same way as a missing peer, so callers need just
    // one check and the program goes on.
    EXPECT_EQ(sock_local_addr_alloc(-1), nullptr);
    close(fd);
    // Closing a bound Unix socket leaves its file in place, and rmdir would fail while it is
    // there.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(SockOptions, SettersReachTheSocket)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Reads an option back from the kernel. The start value of -1 keeps a failed getsockopt from
    // looking like an option that is off.
    auto get = [&](int level, int option) {
        int v = -1;
        socklen_t size = sizeof(v);
        getsockopt(fd, level, option, &v, &size);
        return v;
    };
    EXPECT_EQ(sock_enable_broadcast(fd), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_EQ(sock_enable_keepalive(fd), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(sock_enable_reuseaddr(fd), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(sock_set_int_option(fd, IPPROTO_IP, IP_TTL, 7), 0);
    EXPECT_EQ(get(IPPROTO_IP, IP_TTL), 7);
    EXPECT_EQ(sock_enable_option(fd, IPPROTO_IP, IP_PKTINFO), 0);
    EXPECT_EQ(get(IPPROTO_IP, IP_PKTINFO), 1);
    EXPECT_EQ(sock_set_socket_level_option(fd, SO_BROADCAST, 0), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_BROADCAST), 0);
    // These setters return -1 on failure and do not end the program, so the result is the caller's
    // to check.
    EXPECT_EQ(sock_set_int_option(-1, SOL_SOCKET, SO_BROADCAST, 1), -1);
    close(fd);
}

TEST(SockOptions, BindToMissingInterfaceWarns)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int r = 0, saved = 0;
    auto out = run_capturing([&] {
        r = sock_bind_to_device(fd, "nosuchif0");
        // Saved inside the body, before the capturing code can change errno. The expected message
        // is built from it because the kernel's answer can differ, for instance between a missing
        // device and a missing privilege.
        saved = errno;
    });
    EXPECT_EQ(out.code, -1);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out.err, "pelmora: can't bind to interface nosuchif0: " + error_text(saved) + "\n");
    close(fd);
}

TEST(SockNetlink, BoundToOwnProcessAndCloseOnExec)
{
    // In a child, so no other netlink socket of this process holds the id.
    pid_t pid = fork();
    if (pid == 0) {
        // For the first netlink socket of a process the port id is normally its process id, which
        // is what the child compares against.
        const int fd = sock_netlink_open_bound(NETLINK_ROUTE, 0, 65536);
        struct sockaddr_nl a {};
        socklen_t size = sizeof(a);
        // Each problem sets its own bit, so the exit status can report both at once: 6 would mean
        // a wrong address and a missing close-on-exec flag.
        int bad = 0;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0 ||
            a.nl_family != AF_NETLINK || a.nl_pid != uint32_t(getpid()))
            bad |= 2;
        if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            bad |= 4;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Datagrams with the packet's local address ---------------------------

TEST(SockDatagram, ReplyLeavesFromTheAddressTheRequestWentTo)
{
    // Server on the any address; the client writes to 127.0.0.2, so only
    // the packet-info tells the server which address to answer from.
    const int server = sock_dgram_bound_or_die("0.0.0.0", 0);
    // Asks the kernel to attach the packet's destination address to each received datagram.
    // Without it the receive helper has nothing to store in dest.
    ASSERT_EQ(sock_enable_option(server, IPPROTO_IP, IP_PKTINFO), 0);
    SockAddrOwner local(sock_local_addr_alloc(server));
    const int port = ntohs(uint16_t(sock_addr_get_port(&local->u.sa)));

    const int client = sock_dgram_bound_or_die("127.0.0.1", 0);
    SockAddrOwner to(sock_resolve_numeric_or_die("127.0.0.2", port));
    if (sendto(client, "hi", 2, 0, &to->u.sa, to->length) != 2)
        GTEST_SKIP() << "127.0.0.2 not reachable here";

    char buf[16] = {};
    struct sockaddr_in from {}, dest {};
    // The packet info holds an address but no port. This preset value shows that the helper leaves
    // the port field alone.
    dest.sin_port = htons(4444);
    ASSERT_EQ(sock_recv_with_dest_addr(server, buf, sizeof(buf), 0,
                                       reinterpret_cast<sockaddr *>(&from),
                                       reinterpret_cast<sockaddr *>(&dest), sizeof(from)),
              2);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(dest.sin_family, AF_INET);
    EXPECT_EQ(ntohl(dest.sin_addr.s_addr), 0x7f000002u);
    EXPECT_EQ(ntohs(dest.sin_port), 4444);  // untouched
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x7f000001u);

    // The two addresses swap roles: the sender becomes the destination, and the address the
    // request went to becomes the source of the reply.
    ASSERT_EQ(sock_send_from_addr(server, "ok", 2, 0, reinterpret_cast<sockaddr *>(&from),
                                  reinterpret_cast<sockaddr *>(&dest), sizeof(from)),
              2);
    struct sockaddr_in reply_from {};
    socklen_t size = sizeof(reply_from);
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(recvfrom(client, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&reply_from),
                       &size),
              2);
    EXPECT_STREQ(buf, "ok");
    EXPECT_EQ(ntohl(reply_from.sin_addr.s_addr), 0x7f000002u);
    EXPECT_EQ(ntohs(reply_from.sin_port), port);

    // Without packet-info the destination stays as it was; a source of
    // another family sends plainly.
    const int plain = sock_dgram_bound_or_die("127.0.0.1", 0);
    SockAddrOwner plain_local(sock_local_addr_alloc(plain));
    // A Unix address cannot be the source of an IPv4 packet, so the helper must fall back to an
    // ordinary send instead of failing.
    struct sockaddr_un none {};
    none.sun_family = AF_UNIX;
    ASSERT_EQ(sock_send_from_addr(client, "x", 1, 0, &plain_local->u.sa,
                                  reinterpret_cast<sockaddr *>(&none), plain_local->length),
              1);
    struct sockaddr_in untouched {};
    untouched.sin_family = AF_UNSPEC;
    // No packet info was enabled on this socket, so dest must keep its AF_UNSPEC. The sender's
    // address is not wanted here, hence the null pointer and the size of 0.
    EXPECT_EQ(sock_recv_with_dest_addr(plain, buf, sizeof(buf), 0, nullptr,
                                       reinterpret_cast<sockaddr *>(&untouched), 0),
              1);
    EXPECT_EQ(untouched.sin_family, AF_UNSPEC);
    close(plain);
    close(client);
    close(server);
}

TEST(SockDatagram, Ipv6PacketInfo)
{
    if (!ipv6_loopback_usable())
        GTEST_SKIP() << "no IPv6 loopback";
    const int server = sock_dgram_bound_or_die("[::1]", 0);
    // IPv6 has a separate option for receiving packet info; IP_PKTINFO on its own covers IPv4
    // sockets.
    ASSERT_EQ(sock_enable_option(server, IPPROTO_IPV6, IPV6_RECVPKTINFO), 0);
    SockAddrOwner local(sock_local_addr_alloc(server));
    const int client = sock_dgram_bound_or_die("::1", 0);
    // The server was bound with port 0, so its real address comes from the record read back from
    // the socket.
    ASSERT_EQ(sendto(client, "v6", 2, 0, &local->u.sa, local->length), 2);

    char buf[8] = {};
    struct sockaddr_in6 from {}, dest {};
    ASSERT_EQ(sock_recv_with_dest_addr(server, buf, sizeof(buf), 0,
                                       reinterpret_cast<sockaddr *>(&from),
                                       reinterpret_cast<sockaddr *>(&dest), sizeof(from)),
              2);
    EXPECT_EQ(dest.sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&dest.sin6_addr));

    ASSERT_EQ(sock_send_from_addr(server, "re", 2, 0, reinterpret_cast<sockaddr *>(&from),
                                  reinterpret_cast<sockaddr *>(&dest), sizeof(from)),
              2);
    EXPECT_EQ(recv(client, buf, sizeof(buf), 0), 2);
    close(client);
    close(server);
}

// ---- Name helpers without lookups -------------------------------------------

TEST(SockNames, Ipv4FromNameWithoutTheNameService)
{
    struct sockaddr_in a {};
    // Three outcomes are told apart across these tests: 1 for the word "default", which gives
    // address 0, 0 for a resolved address, and -1 for an unknown name.
    EXPECT_EQ(sock_ipv4_from_name("default", &a), 1);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, 0u);
    EXPECT_EQ(sock_ipv4_from_name("10.1", &a), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x0a000001u);
    // Cleared so that the values checked next cannot be left over from the call before.
    a = {};
    EXPECT_EQ(sock_ipv4_from_name("localhost", &a), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u);

    struct sockaddr_in6 b {};
    EXPECT_EQ(sock_ipv6_from_name("fe80::2", &b), 0);
    EXPECT_EQ(b.sin6_family, AF_INET6);
    // With flag 1 the address is written in digits, so no name lookup takes place.
    EXPECT_EQ(take(sock_ipv6_to_name(&b, 1)), "fe80::2");
}

TEST(SockNames, ToNameSpecialForms)
{
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    // The zero address has three spellings: "default" when that flag is set, "*" without flags,
    // and digits with flag 1, which wins over the default flag.
    EXPECT_EQ(take(sock_ipv4_to_name_cached(&a, SOCK_NAME_DEFAULT, 0)), "default");
    EXPECT_EQ(take(sock_ipv4_to_name_cached(&a, 0, 0)), "*");
    EXPECT_EQ(take(sock_ipv4_to_name_cached(&a, 1 | SOCK_NAME_DEFAULT, 0)), "0.0.0.0");
    inet_pton(AF_INET, "10.1.2.0", &a.sin_addr);
    // A network (no bits outside the mask) is always numeric.
    EXPECT_EQ(take(sock_ipv4_to_name_cached(&a, 0, htonl(0xffffff00))), "10.1.2.0");
    EXPECT_EQ(take(sock_ipv4_to_name_cached(&a, 1, 0)), "10.1.2.0");
    a.sin_family = AF_INET6;
    errno = 0;
    // A structure of the wrong family gives null with EAFNOSUPPORT. Clearing errno first makes
    // sure that the value comes from this call.
    EXPECT_EQ(sock_ipv4_to_name_cached(&a, 0, 0), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    struct sockaddr_in6 b {};
    b.sin6_family = AF_INET6;
    EXPECT_EQ(take(sock_ipv6_to_name(&b, SOCK_NAME_DEFAULT)), "default");
    EXPECT_EQ(take(sock_ipv6_to_name(&b, 0)), "*");
    EXPECT_EQ(take(sock_ipv6_to_name(&b, 1)), "::");
    b.sin6_family = AF_INET;
    errno = 0;
    EXPECT_EQ(sock_ipv6_to_name(&b, 0), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(SockResolverErrors, ReportersAppendTheResolverText)
{
    // The reporters read the global h_errno, so setting it here stands in for a failed lookup.
    h_errno = HOST_NOT_FOUND;
    const std::string unknown = hstrerror(HOST_NOT_FOUND);
    auto out = run_capturing([] { msg_warn_with_resolver_error("host %s #%d", "x", 2); });
    EXPECT_EQ(out.code, -1);
    EXPECT_EQ(out.err, "pelmora: host x #2: " + unknown + "\n");
    // The text variant must not treat its argument as a format: the lone percent sign has to come
    // out unchanged.
    out = run_capturing([] { msg_warn_text_with_resolver_error("100%"); });
    EXPECT_EQ(out.err, "pelmora: 100%: " + unknown + "\n");
    h_errno = TRY_AGAIN;
    out = run_capturing([] { msg_die_text_with_resolver_error("q"); });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "pelmora: q: " + std::string(hstrerror(TRY_AGAIN)) + "\n");
    out = run_capturing([] { msg_die_with_resolver_error("%s-%s", "a", "b"); });
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "pelmora: a-b: " + std::string(hstrerror(TRY_AGAIN)) + "\n");

    struct hostent *h = net_resolve_host_or_die("192.0.2.7");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(ntohl(reinterpret_cast<in_addr *>(h->h_addr_list[0])->s_addr), 0xc0000207u);
}

// ---- Name lookups in a private namespace ------------------------------------

// Runs body in a child that has its own user and mount namespaces with the
// given files bound over /etc/hosts, /etc/services and /etc/nsswitch.conf.
// The child's transcript (what body appends) comes back as the result;
// "SKIP" when namespaces are not available.
std::string in_private_etc(const std::string &hosts, const std::string &services,
                           const std::function<void(std::string &)> &body)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return "pipe failed";
    // Empties the stdio buffers before the fork, so the child does not inherit pending output that
    // a captured call might print again.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string log;
        // Both ids must be read before unshare. In a new user namespace without mappings they
        // would read as the overflow id, and the maps written below would be wrong.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        // Succeeds only when the whole text went out in one write, which the id map files under
        // /proc also require.
        auto write_file = [](const char *path, const std::string &text) {
            int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0)
                close(fd);
            return ok;
        };
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            (void)!write(pipe_fds[1], "SKIP", 4);
            _exit(0);
        }
        // An unprivileged process may write gid_map only after setgroups has been denied, so this
        // order is fixed.
        write_file("/proc/self/setgroups", "deny");
        // Maps id 0 inside the namespace to the user's real id outside, for a range of one id. The
        // group map does the same.
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        char dir[] = "/tmp/pelmora-etc-XXXXXX";
        // Marks all mounts private first, so that the bind mounts below do not spread to the rest
        // of the system. The temporary directory is created only if that worked.
        bool ok = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mkdtemp(dir) != nullptr;
        const std::string d = dir;
        const struct {
            std::string file;
            const char *target;
            std::string text;
        } files[] = {
            {d + "/hosts", "/etc/hosts", hosts},
            {d + "/services", "/etc/services", services},
            {d + "/nsswitch.conf", "/etc/nsswitch.conf",
             "hosts: files\nservices: files\nnetworks: files\n"},
        };
        for (const auto &f : files)
            ok = ok && write_file(f.file.c_str(), f.text) &&
                 mount(f.file.c_str(), f.target, nullptr, MS_BIND, nullptr) == 0;
        if (!ok) {
            (void)!write(pipe_fds[1], "SKIP", 4);
            _exit(0);
        }
        body(log);
        // The mounts would vanish with the namespace, but the files in /tmp are real ones and have
        // to be removed by hand.
        for (const auto &f : files) {
            umount(f.target);
            unlink(f.file.c_str());
        }
        rmdir(dir);
        (void)!write(pipe_fds[1], log.data(), log.size());
        _exit(0);
    }
    // The parent gives up its write end so that the child's exit ends the stream. Reading comes
    // before waitpid, so a child blocked on a full pipe can still finish.
    close(pipe_fds[1]);
    std::string text = unit_support::read_from_start(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The added marker makes a crashed child differ from the expected transcript, and also from a
    // plain "SKIP".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "[child failed]";
    return text;
}

std::string resolved(const char *text, int port, sa_family_t family)
{
    SockAddrRecord *r = nullptr;
    auto out = run_capturing([&] { r = sock_resolve_family(text, port, family); });
    std::string s = numeric(r);
    free(r);
    // Each lookup yields one transcript line: the result, a space, then either a newline or the
    // captured message, which brings its own. That is why successful lines in the expected text
    // end in a space.
    return s + " " + (out.err.empty() ? "\n" : out.err);
}

TEST(SockNameService, LookupsThroughPrivateHostsFile)
{
    const std::string text = in_private_etc(
        "127.0.0.2 pelhost.test pelhost\n::1 pelhost6\n", "pelsvc 4242/tcp\n",
        [](std::string &log) {
            log += resolved("pelhost:80", 1, AF_UNSPEC);
            // Written in another letter case than in the hosts file, since host names are compared
            // without regard to case.
            log += resolved("PELHOST.test", 2, AF_INET);
            log += resolved("pelhost6", 7, AF_INET6);
            // Not in the hosts file (which has no localhost line either).
            log += resolved("nosuch.invalid:9", 1, AF_UNSPEC);
            log += resolved("localhost:9", 1, AF_UNSPEC);

            SockAddrOwner r(sock_resolve_numeric_or_die("127.0.0.2:80", 1));
            // A lookup from address to name gives the first name on the hosts line, so
            // pelhost.test appears and not the alias pelhost.
            log += take(sock_addr_to_host_port(&r->u.sa)) + "\n";
            log += take(sock_addr_to_host(&r->u.sa)) + "\n";
            log += take(sock_addr_to_host_name_required(&r->u.sa)) + "\n";
            // Nothing names 127.0.0.9. The ordinary form falls back to digits, while the form that
            // requires a name gives null.
            r.reset(sock_resolve_numeric_or_die("127.0.0.9:80", 1));
            log += take(sock_addr_to_host_port(&r->u.sa)) + "\n";
            log += take(sock_addr_to_host_name_required(&r->u.sa)) + "\n";

            struct sockaddr_in a {};
            log += std::to_string(sock_ipv4_from_name("pelhost", &a)) + " ";
            log += take(sock_addr_to_numeric_host(reinterpret_cast<sockaddr *>(&a))) + "\n";
            log += std::to_string(sock_ipv4_from_name("nosuch.invalid", &a)) + "\n";

            struct sockaddr_in6 b {};
            auto out = run_capturing([&] {
                // The body appends to the log directly, whereas the error text is added after the
                // capture ends. In the expected transcript the -1 therefore comes before the
                // getaddrinfo message.
                log += std::to_string(sock_ipv6_from_name("pelhost6", &b)) + " ";
                log += take(sock_ipv6_to_name(&b, 0)) + "\n";
                log += std::to_string(sock_ipv6_from_name("nosuch.invalid", &b)) + "\n";
            });
            log += out.err;

            // The service is listed for tcp alone, so the same name with udp has to fail as a bad
            // port.
            log += std::to_string(sock_port_from_text("pelsvc", "tcp", 1)) + "\n";
            log += run_capturing([] { sock_port_from_text("pelsvc", "udp", 1); }).err;

            struct hostent *h = net_resolve_host_or_die("pelhost");
            // h_name is the official name, so asking for the alias pelhost logs pelhost.test.
            log += std::string(h->h_name) + " " +
                   inet_ntoa(*reinterpret_cast<in_addr *>(h->h_addr_list[0])) + "\n";
            h = net_resolve_host_or_die("localhost");
            log += std::string(h->h_name) + " " +
                   inet_ntoa(*reinterpret_cast<in_addr *>(h->h_addr_list[0])) + "\n";
            out = run_capturing([] { net_resolve_host_or_die("nosuch.invalid"); });
            log += std::to_string(out.code) + " " + out.err;
        });
    if (text == "SKIP")
        GTEST_SKIP() << "no user/mount namespaces";
    // The resolver's error number and text are taken from the host's own library, so the
    // comparison does not depend on how that library words or numbers them.
    EXPECT_EQ(text,
              "127.0.0.2:80 \n"
              "127.0.0.2:2 \n"
              "[::1]:7 \n"
              "(null) pelmora: bad address 'nosuch.invalid:9'\n"
              "127.0.0.1:9 \n"
              "pelhost.test:80\n"
              "pelhost.test\n"
              "pelhost.test\n"
              "127.0.0.9:80\n"
              "(null)\n"
              "0 127.0.0.2\n"
              "-1\n"
              "0 pelhost6\n"
              "-1\n"
              "pelmora: getaddrinfo: nosuch.invalid: " +
                  std::to_string(EAI_NONAME) +
                  "\n"
                  "4242\n"
                  "pelmora: bad port 'pelsvc'\n"
                  "pelhost.test 127.0.0.2\n"
                  "localhost 127.0.0.1\n"
                  "1 pelmora: nosuch.invalid: " +
                  hstrerror(HOST_NOT_FOUND) + "\n");
}

TEST(SockNameService, Ipv4NamesAreCachedPerKind)
{
    const std::string text = in_private_etc(
        "127.0.0.2 first.test\n", "", [](std::string &log) {
            struct sockaddr_in a {};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
            const uint32_t host_mask = htonl(0xff000000);
            const uint32_t full_mask = 0xffffffff;
            log += take(sock_ipv4_to_name_cached(&a, 0, host_mask)) + "\n";
            // As a network (no bits outside the mask) it stays numeric.
            log += take(sock_ipv4_to_name_cached(&a, 0, full_mask)) + "\n";
            // The flag overrides the mask test, so the address is named as a host even though the
            // mask would make it a network.
            log += take(sock_ipv4_to_name_cached(&a, SOCK_NAME_FORCE_HOST, full_mask)) + "\n";

            // The hosts file changes; the cached host name does not.
            int fd = open("/etc/hosts", O_WRONLY | O_TRUNC);
            (void)!write(fd, "127.0.0.2 second.test\n127.0.0.3 third.test\n", 44);
            close(fd);
            // Still first.test, because the name comes from the cache. The next line asks for the
            // same address as a network and must get digits, so host and network answers may not
            // share an entry.
            log += take(sock_ipv4_to_name_cached(&a, 0, host_mask)) + "\n";
            log += take(sock_ipv4_to_name_cached(&a, 0, full_mask)) + "\n";
            inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
            // This address was not asked for before, so it is looked up now and finds the new
            // line. That shows the file really changed and the older name was a cached one.
            log += take(sock_ipv4_to_name_cached(&a, 0, host_mask)) + "\n";
            inet_pton(AF_INET, "127.0.0.4", &a.sin_addr);
            // An address without any name falls back to its digits.
            log += take(sock_ipv4_to_name_cached(&a, 0, host_mask)) + "\n";
        });
    if (text == "SKIP")
        GTEST_SKIP() << "no user/mount namespaces";
    EXPECT_EQ(text,
              "first.test\n"
              "127.0.0.2\n"
              "first.test\n"
              "first.test\n"
              "127.0.0.2\n"
              "third.test\n"
              "127.0.0.4\n");
}

TEST(SockNameService, LocalhostWorksWithoutAnyNameService)
{
    // An empty hosts file and no usable source: numeric addresses and
    // localhost still resolve.
    const std::string text = in_private_etc("", "", [](std::string &log) {
        // Names a lookup module that does not exist, and does so before the child's first lookup.
        // Whatever resolves after this cannot have come from a name service.
        int fd = open("/etc/nsswitch.conf", O_WRONLY | O_TRUNC);
        (void)!write(fd, "hosts: nosuchmodule\n", 20);
        close(fd);
        log += resolved("localhost:1", 1, AF_UNSPEC);
        log += resolved("localhost", 2, AF_INET6);
        log += resolved("10.9.8.7:3", 1, AF_UNSPEC);
        log += resolved("[fe80::9]:4", 1, AF_UNSPEC);
        struct sockaddr_in6 b {};
        // The helper for bare IPv6 names must know localhost too: 0 for success, and the address
        // ::1.
        log += std::to_string(sock_ipv6_from_name("localhost", &b)) + " ";
        log += take(sock_ipv6_to_name(&b, 1)) + "\n";
    });
    if (text == "SKIP")
        GTEST_SKIP() << "no user/mount namespaces";
    EXPECT_EQ(text,
              "127.0.0.1:1 \n"
              "[::1]:2 \n"
              "10.9.8.7:3 \n"
              "[fe80::9]:4 \n"
              "0 ::1\n");
}

}  // namespace
