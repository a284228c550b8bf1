// Socket addresses and connections: host[:port] parsing into address
// records, sockets that are bound or connected or die, socket options,
// addresses back to text, the IPv4/IPv6 name helpers of route and
// ifconfig, the resolver-error reporters and the datagram helpers that
// carry a packet's local address.
//
// Names are looked up through the C library (getaddrinfo, getnameinfo,
// gethostbyname).  Numeric addresses never reach the name service, and
// "localhost" is answered here with the loopback address, so both work in
// the static binary even where the name service cannot be loaded.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "messages.h"

// A heap block: the address length, then the address.  length is 16 for
// IPv4, 28 for IPv6, 110 for a local socket, or what the resolver or the
// kernel returned.  The block is never smaller than this struct (so every
// member of u may be touched); for a local socket it holds the whole
// sockaddr_un.  Freed with free().
struct SockAddrRecord {
    uint32_t length;
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } u;
};

struct SockAddrFree {
    void operator()(SockAddrRecord *record) const { free(record); }
};
using SockAddrOwner = std::unique_ptr<SockAddrRecord, SockAddrFree>;

// Flags of sock_resolve_host_port: SOCK_RESOLVE_DIE is ours, every other
// bit goes to the resolver as its hint flags.
constexpr uint32_t SOCK_RESOLVE_DIE = 2;
constexpr uint32_t SOCK_RESOLVE_NUMERIC_HOST = AI_NUMERICHOST;  // 4

// Flags of sock_addr_to_text: SOCK_TEXT_HOST_ONLY drops the port; every bit
// also goes to getnameinfo (1 numeric host, 8 name required).
constexpr uint32_t SOCK_TEXT_NUMERIC_HOST = NI_NUMERICHOST;  // 1
constexpr uint32_t SOCK_TEXT_HOST_ONLY = 2;
constexpr uint32_t SOCK_TEXT_NAME_REQUIRED = NI_NAMEREQD;  // 8

// Flags of the route/ifconfig name helpers.
constexpr int SOCK_NAME_NUMERIC_MASK_IPV4 = 0x0fff;
constexpr int SOCK_NAME_NUMERIC_MASK_IPV6 = 0x7fff;
constexpr int SOCK_NAME_FORCE_HOST = 0x4000;
constexpr int SOCK_NAME_DEFAULT = 0x8000;

// ---- Address records and parsing ---------------------------------------

// text is "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address
// (two or more colons: no port).  default_port is in host order.  Failure
// prints "bad address '%s'" or "bad port '%s'"; with SOCK_RESOLVE_DIE the
// die path follows, else NULL is returned.
SockAddrRecord *sock_resolve_host_port(const char *text, int default_port, sa_family_t family,
                                       uint32_t flags);
SockAddrRecord *sock_resolve_family(const char *text, int default_port, sa_family_t family);
SockAddrRecord *sock_resolve_family_or_die(const char *text, int default_port,
                                           sa_family_t family);
SockAddrRecord *sock_resolve(const char *text, int default_port);
SockAddrRecord *sock_resolve_or_die(const char *text, int default_port);
SockAddrRecord *sock_resolve_numeric_or_die(const char *text, int default_port);

// The port in network order, -1 for a family without ports.
int sock_addr_get_port(const struct sockaddr *address);
// port in network order; families other than AF_INET/AF_INET6 are left alone.
void sock_addr_set_port(struct sockaddr *address, unsigned port);

using SockAddrGetter = int (*)(int, struct sockaddr *, socklen_t *);
// The address the getter (getsockname/getpeername) reports, or NULL.
SockAddrRecord *sock_addr_alloc_via(int fd, SockAddrGetter getter);
SockAddrRecord *sock_local_addr_alloc(int fd);
SockAddrRecord *sock_peer_addr_alloc(int fd);
int sock_get_local_address(int fd, struct sockaddr *address, socklen_t size);

// A port in host order: NULL gives default_port, a decimal below 65536 is
// taken as is, else a services-database name for the protocol; anything
// else dies "bad port '%s'".
int sock_port_from_text(const char *text, const char *protocol, int default_port);

// ---- Sockets ---------------------------------------------------------------

// A socket of the family (family 0: IPv6, or IPv4 when IPv6 is missing)
// and a zeroed record of that family for it in *record.  Dies "socket".
int sock_new_with_addr(SockAddrRecord **record, int family, int type);
int sock_new_stream_with_addr(SockAddrRecord **record);
// A socket bound to the numeric local address (NULL or "": any address)
// and port, with SO_REUSEADDR.  Dies "bad address", "socket" or "bind".
int sock_bound_or_die(const char *local, int port, int type);
int sock_stream_bound_or_die(const char *local, int port);
int sock_dgram_bound_or_die(const char *local, int port);
// Dies "can't connect to remote host" (with " (a.b.c.d)" for IPv4).
int sock_connect_or_die(int fd, const struct sockaddr *address, socklen_t length);
int sock_stream_connected_or_die(const char *host, int default_port);
int sock_stream_connected_to_addr_or_die(const SockAddrRecord *record);
// Warns "can't bind to interface %s" on failure.
int sock_bind_to_device(int fd, const char *interface_name);
// A close-on-exec netlink socket bound to this process's id and groups;
// receive_buffer 0 keeps the default size.
int sock_netlink_open_bound(int protocol, uint32_t groups, int receive_buffer);

// ---- Socket options (setsockopt's result, no message) --------------------

int sock_set_int_option(int fd, int level, int option, int value);
int sock_enable_option(int fd, int level, int option);
int sock_set_socket_level_option(int fd, int option, int value);
int sock_enable_socket_level_option(int fd, int option);
int sock_enable_reuseaddr(int fd);
int sock_enable_broadcast(int fd);
int sock_enable_keepalive(int fd);

// ---- Addresses to text (new heap strings, NULL when getnameinfo fails) ---

// "host:port", "[v6]:port" or just the host with SOCK_TEXT_HOST_ONLY.
char *sock_addr_to_text(const struct sockaddr *address, uint32_t flags);
char *sock_addr_to_host_port(const struct sockaddr *address);
char *sock_addr_to_host(const struct sockaddr *address);
char *sock_addr_to_host_name_required(const struct sockaddr *address);
char *sock_addr_to_numeric_host_port(const struct sockaddr *address);
char *sock_addr_to_numeric_host(const struct sockaddr *address);

// ---- IPv4/IPv6 name helpers (route, ifconfig) ----------------------------

// 1 for "default" (address 0), 0 for a dotted address or a name that
// resolves, -1 otherwise.  The family is AF_INET in every case.
int sock_ipv4_from_name(const char *name, struct sockaddr_in *address);
// Heap text for a route/interface address; see SOCK_NAME_*.  Host names are
// cached for the life of the process.  NULL (EAFNOSUPPORT) for non-IPv4.
char *sock_ipv4_to_name_cached(const struct sockaddr_in *address, int flags,
                               uint32_t netmask);
// 0 with the first IPv6 answer, -1 after "getaddrinfo: %s: %d".
int sock_ipv6_from_name(const char *name, struct sockaddr_in6 *address);
char *sock_ipv6_to_name(const struct sockaddr_in6 *address, int flags);

// ---- Resolver error reporters (": " + the resolver's text for h_errno) ---

void msg_warn_with_resolver_error(const char *format, ...) PEL_PRINTF(1, 2);
void msg_warn_text_with_resolver_error(const char *text);
[[noreturn]] void msg_die_with_resolver_error(const char *format, ...) PEL_PRINTF(1, 2);
[[noreturn]] void msg_die_text_with_resolver_error(const char *text);
// The C library's host entry (static storage); dies "NAME: <resolver text>".
struct hostent *net_resolve_host_or_die(const char *name);

// ---- Datagrams with the local address --------------------------------------

// recvmsg; when the datagram carries IP_PKTINFO / IPV6_PKTINFO (enabled by
// the caller) the family and address of *destination become the packet's
// destination (destination must hold a sockaddr_in6 for IPv6).  Otherwise
// *destination is left untouched.
ssize_t sock_recv_with_dest_addr(int fd, void *buffer, size_t length, int flags,
                                 struct sockaddr *sender, struct sockaddr *destination,
                                 socklen_t sender_size);
// Sends with the source address as the packet's local address when it is
// IPv4 or IPv6; any other family sends with plain sendto.
ssize_t sock_send_from_addr(int fd, const void *data, size_t length, int flags,
                            const struct sockaddr *destination, const struct sockaddr *source,
                            socklen_t destination_size);
