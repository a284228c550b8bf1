// The routing-netlink library behind ip and tc: global options, the
// netlink transport (dump requests, the dump walker, request and answer,
// the flush sender), attribute builders and the attribute indexer, a cache
// of links by index, link-layer and protocol texts, the /etc/iproute2 name
// tables, and the address, prefix and number parsers with the argument
// error messages every ip subcommand shares.
#pragma once

// glibc's interface header first: it keeps the kernel's own copy out.
#include <net/if.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// ---- Global options ----------------------------------------------------------

struct IpGlobalOptions {
    uint8_t family;     // 0 none, 2 inet, 10 inet6, 17 link
    bool oneline;
    char separator;     // '\n', or '\\' in one-line mode
};
extern IpGlobalOptions g_ip_options;

// Consumes the leading option words; returns the first word that is not one.
char **ip_parse_global_options(char **argv);

// ---- Argument helpers ----------------------------------------------------------

char **ipargs_next_or_die(char **cursor);
[[noreturn]] void ipargs_invalid_or_die(const char *word, const char *what);
[[noreturn]] void ipargs_duplicate_or_die(const char *keyword, const char *word);
[[noreturn]] void ipargs_garbage_or_die(const char *keyword, const char *word);
// "%s requires an argument".
[[noreturn]] void ipargs_requires_or_die(const char *what);
// "on" 1, "off" 0, anything else dies "argument of \"%s\" must be ...".
int ipargs_on_off_or_die(const char *word, const char *keyword);
// A scope filter word: a scope name or number (mask all ones), or "all"
// (mask 0); anything else dies "invalid argument '%s' to 'scope'".
void ipargs_scope_filter_or_die(const char *word, uint32_t *scope, uint32_t *mask);
uint32_t num_parse_u32_arg_or_die(const char *text, const char *what);
uint16_t num_parse_u16_arg_or_die(const char *text, const char *what);
// A datagram socket for interface ioctls: AF_INET, else AF_PACKET, else
// AF_INET6 (dies "socket").
int ip_socket_any_dgram();

// ---- Transport ------------------------------------------------------------------

struct RtnetlinkHandle {
    int fd;
    struct sockaddr_nl local;
    struct sockaddr_nl peer;
    uint32_t seq;
    uint32_t dump_seq;
};

using RtnetlinkCallback = int (*)(const struct sockaddr_nl *sender, struct nlmsghdr *message,
                                  void *user);

void netlink_route_open(RtnetlinkHandle *handle);
void netlink_route_close(RtnetlinkHandle *handle);
void netlink_send_dump_request(RtnetlinkHandle *handle, int family, int type);
ssize_t netlink_send_dump_request_data(RtnetlinkHandle *handle, int type, const void *data,
                                       size_t length);
// Returns only on success; every failure dies "dump terminated".
int netlink_walk_dump(RtnetlinkHandle *handle, RtnetlinkCallback callback, void *user);
// The dump walker over received datagrams: feeds one datagram of length
// bytes (flags as recvmsg gave them) to the callback.  Returns 1 at
// NLMSG_DONE, 0 to receive more, -1 on failure (message printed); dies
// "remnant of size %d!".  Exposed for the unit harness.
int netlink_walk_datagram(RtnetlinkHandle *handle, const struct sockaddr_nl *sender,
                          void *data, size_t length, int msg_flags,
                          RtnetlinkCallback callback, void *user);
int netlink_transact(RtnetlinkHandle *handle, struct nlmsghdr *request, struct nlmsghdr *answer);
int netlink_send_checked(RtnetlinkHandle *handle, const void *buffer, size_t length);

void netlink_index_attrs(struct rtattr **table, int max, struct rtattr *first, int length);
int netlink_put_u32_attr(struct nlmsghdr *message, size_t capacity, int type, uint32_t value);
int netlink_put_attr(struct nlmsghdr *message, size_t capacity, int type, const void *data,
                     size_t length);
int netlink_put_nested_u32_attr(struct rtattr *nest, size_t capacity, int type, uint32_t value);
int netlink_put_nested_attr(struct rtattr *nest, size_t capacity, int type, const void *data,
                            size_t length);
// Attribute helpers for callers.
inline struct rtattr *netlink_message_end(struct nlmsghdr *message)
{
    return reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(message) +
                                             NLMSG_ALIGN(message->nlmsg_len));
}
inline uint32_t rta_u32(const struct rtattr *attr)
{
    return *reinterpret_cast<const uint32_t *>(RTA_DATA(attr));
}

// ---- Interface cache and link-layer texts --------------------------------------

struct IfCacheEntry {
    IfCacheEntry *next;
    int32_t index;
    uint32_t hw_type;
    uint32_t hw_length;
    uint32_t flags;
    unsigned char hw_address[8];
    char name[16];
};

int ifcache_store_link(const struct sockaddr_nl *sender, struct nlmsghdr *message, void *user);
// user points at the list's tail pointer (a ListMessage ** cursor).
struct KeptMessage {
    KeptMessage *next;
    struct nlmsghdr header;  // the message follows in place
};
int ifcache_collect(const struct sockaddr_nl *sender, struct nlmsghdr *message, void *user);
void ifcache_load(RtnetlinkHandle *handle);
const char *ifcache_index_to_name(int index);
uint32_t ifcache_index_flags(int index);
int iface_index_or_die(const char *name);

char *hwaddr_to_text(const unsigned char *address, int length, int type, char *buffer,
                     size_t size);
int hwaddr_from_text(unsigned char *buffer, int size, const char *text);
const char *ethproto_to_text(uint16_t protocol_net, char *buffer, size_t size);
int ethproto_from_text(uint16_t *out, const char *text);
const char *hwtype_to_text(int type, char *buffer);

// ---- Name tables --------------------------------------------------------------------

struct RtNameTable;
void rtnames_load_file(const char *kind, RtNameTable *table);
const char *rtnames_scope_to_text(uint32_t id);
const char *rtnames_realm_to_text(uint32_t id);
const char *rtnames_dsfield_to_text(uint32_t id);
const char *rtnames_table_to_text(uint32_t id);
const char *rtnames_proto_to_text(uint32_t id);
int rtnames_scope_from_text(uint32_t *out, const char *text);
int rtnames_realm_from_text(uint32_t *out, const char *text);
int rtnames_dsfield_from_text(uint32_t *out, const char *text);
int rtnames_table_from_text(uint32_t *out, const char *text);
int rtnames_proto_from_text(uint32_t *out, const char *text);

const char *route_type_to_text(int type);
int route_type_from_text(int *out, const char *text);
int realms_pair_from_text(uint32_t *out, char *text);
uint32_t psched_ticks_per_second();

// ---- Addresses and prefixes --------------------------------------------------------------

struct InetPrefix {
    uint8_t family;
    uint8_t bytelen;
    int16_t bitlen;
    uint32_t data[4];  // network order
};

int ipaddr_parse(InetPrefix *out, const char *text, int family);
void ipaddr_parse_or_die(InetPrefix *out, const char *text, int family);
void ipprefix_parse_or_die(InetPrefix *out, char *text, int family);
uint32_t ipv4_addr_parse_or_die(const char *text);
const char *ipaddr_to_text(int family, const void *address);
int ipprefix_match(const InetPrefix *a, const InetPrefix *b, int bits);
