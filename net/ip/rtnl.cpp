// The routing-netlink library shared by ip and tc.

#include "rtnl.h"  // first: the interface headers in order

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "config.h"
#include "messages.h"
#include "misc.h"
#include "numbers.h"
#include "strutil.h"
#include "wrappers.h"

IpGlobalOptions g_ip_options;

// ---- Global options and argument helpers -----------------------------------------

char **ip_parse_global_options(char **argv)
{
    g_ip_options = IpGlobalOptions{0, false, '\n'};
    static const char options[] = "oneline\0family\0" "4\0" "6\0" "0\0";
    for (; *argv && argv[0][0] == '-'; argv++) {
        const char *word = *argv + 1;
        if (strcmp(*argv, "--") == 0) {
            argv++;
            break;
        }
        if (*word == '-')
            word++;
        switch (str_index_in_list_abbrev(options, word)) {
        case 0:
            g_ip_options.oneline = true;
            break;
        case 1: {
            if (!argv[1])
                applet_print_usage_exit();
            argv++;
            static const char families[] = "inet\0inet6\0link\0";
            static const uint8_t values[] = {AF_INET, AF_INET6, AF_PACKET};
            int f = str_index_in_list(families, *argv);
            if (f < 0)
                ipargs_invalid_or_die(*argv, "family");
            g_ip_options.family = values[f];
            break;
        }
        case 2:
            g_ip_options.family = AF_INET;
            break;
        case 3:
            g_ip_options.family = AF_INET6;
            break;
        case 4:
            g_ip_options.family = AF_PACKET;
            break;
        default:
            applet_print_usage_exit();
        }
    }
    g_ip_options.separator = g_ip_options.oneline ? '\\' : '\n';
    return argv;
}

char **ipargs_next_or_die(char **cursor)
{
    if (!cursor[1])
        msg_die_text("command line is not complete, try \"help\"");
    return cursor + 1;
}

void ipargs_invalid_or_die(const char *word, const char *what)
{
    msg_die("invalid argument '%s' to '%s'", word, what);
}

void ipargs_duplicate_or_die(const char *keyword, const char *word)
{
    msg_die("duplicate \"%s\": \"%s\" is the second value", keyword, word);
}

void ipargs_garbage_or_die(const char *keyword, const char *word)
{
    msg_die("either \"%s\" is duplicate, or \"%s\" is garbage", keyword, word);
}

void ipargs_requires_or_die(const char *what)
{
    msg_die("%s requires an argument", what);
}

int ipargs_on_off_or_die(const char *word, const char *keyword)
{
    if (strcmp(word, "on") == 0)
        return 1;
    if (strcmp(word, "off") == 0)
        return 0;
    msg_die("argument of \"%s\" must be \"on\" or \"off\"", keyword);
}

void ipargs_scope_filter_or_die(const char *word, uint32_t *scope, uint32_t *mask)
{
    *mask = 0xffffffffu;
    if (rtnames_scope_from_text(scope, word) != 0) {
        if (strcmp(word, "all") != 0)
            ipargs_invalid_or_die(word, "scope");
        *scope = RT_SCOPE_NOWHERE;
        *mask = 0;
    }
}

uint32_t num_parse_u32_arg_or_die(const char *text, const char *what)
{
    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    if (!*text || *end || errno || value > 0xffffffffUL)
        ipargs_invalid_or_die(text, what);
    return uint32_t(value);
}

uint16_t num_parse_u16_arg_or_die(const char *text, const char *what)
{
    uint32_t value = num_parse_u32_arg_or_die(text, what);
    if (value > 0xffff)
        ipargs_invalid_or_die(text, what);
    return uint16_t(value);
}

int ip_socket_any_dgram()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        fd = socket(AF_PACKET, SOCK_DGRAM, 0);
    if (fd < 0)
        fd = sock_open_or_die(AF_INET6, SOCK_DGRAM, 0);
    return fd;
}

// ---- Transport ---------------------------------------------------------------------

void netlink_route_open(RtnetlinkHandle *handle)
{
    memset(handle, 0, sizeof *handle);
    handle->fd = sock_open_or_die(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    handle->local.nl_family = AF_NETLINK;
    sock_bind_or_die(handle->fd, reinterpret_cast<struct sockaddr *>(&handle->local),
                     sizeof handle->local);
    socklen_t length = sizeof handle->local;
    if (getsockname(handle->fd, reinterpret_cast<struct sockaddr *>(&handle->local),
                    &length) != 0)
        msg_die_errno_text("getsockname");
    handle->peer.nl_family = AF_NETLINK;
    handle->seq = uint32_t(time(nullptr));
}

void netlink_route_close(RtnetlinkHandle *handle)
{
    if (handle->fd > 0)
        close(handle->fd);
    handle->fd = -1;
}

void netlink_send_dump_request(RtnetlinkHandle *handle, int family, int type)
{
    struct {
        struct nlmsghdr header;
        unsigned char family;
        unsigned char pad[3];
    } request;
    memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = uint16_t(type);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
    request.header.nlmsg_seq = handle->dump_seq = ++handle->seq;
    request.family = uint8_t(family);
    fd_write_all_or_die(handle->fd, &request, request.header.nlmsg_len);
}

ssize_t netlink_send_dump_request_data(RtnetlinkHandle *handle, int type, const void *data,
                                       size_t length)
{
    struct nlmsghdr header;
    memset(&header, 0, sizeof header);
    header.nlmsg_len = uint32_t(NLMSG_LENGTH(length));
    header.nlmsg_type = uint16_t(type);
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
    header.nlmsg_seq = handle->dump_seq = ++handle->seq;
    struct iovec parts[2] = {{&header, sizeof header}, {const_cast<void *>(data), length}};
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return sendmsg(handle->fd, &message, 0);
}

int netlink_walk_datagram(RtnetlinkHandle *handle, const struct sockaddr_nl *sender, void *data,
                          size_t length, int msg_flags, RtnetlinkCallback callback, void *user)
{
    auto *h = static_cast<struct nlmsghdr *>(data);
    int left = int(length);
    while (left >= int(sizeof(struct nlmsghdr)) && h->nlmsg_len >= sizeof(struct nlmsghdr) &&
           int(h->nlmsg_len) <= left) {
        if (sender->nl_pid == 0 && h->nlmsg_pid == handle->local.nl_pid &&
            h->nlmsg_seq == handle->dump_seq) {
            if (h->nlmsg_type == NLMSG_DONE)
                return 1;
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto *error = static_cast<struct nlmsgerr *>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
                    msg_print_error_text("ERROR truncated");
                } else {
                    errno = -error->error;
                    msg_print_error_errno_text("RTNETLINK answers");
                }
                return -1;
            }
            if (callback(sender, h, user) < 0)
                return -1;
        }
        left -= int(NLMSG_ALIGN(h->nlmsg_len));
        h = reinterpret_cast<struct nlmsghdr *>(reinterpret_cast<char *>(h) +
                                                NLMSG_ALIGN(h->nlmsg_len));
    }
    if (msg_flags & MSG_TRUNC) {
        msg_print_error_text("message truncated");
        return 0;
    }
    if (left > 0)
        msg_die("remnant of size %d!", left);
    return 0;
}

namespace {

// One datagram from the kernel into buffer; EINTR repeats, other failures
// print "OVERRUN" and repeat.  0 bytes prints "EOF on netlink".
ssize_t receive_datagram(RtnetlinkHandle *handle, char *buffer, size_t size,
                         struct sockaddr_nl *sender, int *msg_flags)
{
    for (;;) {
        struct iovec part = {buffer, size};
        struct msghdr message;
        memset(&message, 0, sizeof message);
        message.msg_name = sender;
        message.msg_namelen = sizeof *sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t got = recvmsg(handle->fd, &message, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            msg_print_error_errno_text("OVERRUN");
            continue;
        }
        if (got == 0) {
            msg_print_error_text("EOF on netlink");
            return 0;
        }
        if (message.msg_namelen != sizeof *sender)
            msg_die("sender address length == %d", int(message.msg_namelen));
        *msg_flags = message.msg_flags;
        return got;
    }
}

constexpr size_t RECEIVE_SIZE = 8192;

}  // namespace

int netlink_walk_dump(RtnetlinkHandle *handle, RtnetlinkCallback callback, void *user)
{
    char *buffer = static_cast<char *>(mem_alloc_or_die(RECEIVE_SIZE));
    for (;;) {
        struct sockaddr_nl sender;
        int flags = 0;
        ssize_t got = receive_datagram(handle, buffer, RECEIVE_SIZE, &sender, &flags);
        int result = got > 0 ? netlink_walk_datagram(handle, &sender, buffer, size_t(got),
                                                     flags, callback, user)
                             : -1;
        if (result > 0)
            break;
        if (result < 0) {
            free(buffer);
            msg_die_text("dump terminated");
        }
    }
    free(buffer);
    return 0;
}

int netlink_transact(RtnetlinkHandle *handle, struct nlmsghdr *request, struct nlmsghdr *answer)
{
    request->nlmsg_seq = ++handle->seq;
    if (!answer)
        request->nlmsg_flags |= NLM_F_ACK;
    uint32_t seq = request->nlmsg_seq;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    struct iovec part = {request, request->nlmsg_len};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (sendmsg(handle->fd, &message, 0) < 0) {
        msg_print_error_errno_text("can't talk to rtnetlink");
        return -1;
    }
    char *buffer = static_cast<char *>(mem_alloc_or_die(RECEIVE_SIZE));
    int result = -1;
    for (;;) {
        struct sockaddr_nl sender;
        int flags = 0;
        ssize_t got = receive_datagram(handle, buffer, RECEIVE_SIZE, &sender, &flags);
        if (got <= 0)
            break;
        auto *h = reinterpret_cast<struct nlmsghdr *>(buffer);
        ssize_t left = got;
        bool done = false;
        while (left >= ssize_t(sizeof *h)) {
            ssize_t len = h->nlmsg_len;
            if (len < ssize_t(sizeof *h) || len > left) {
                if (flags & MSG_TRUNC) {
                    msg_print_error_text("truncated message");
                    done = true;
                    break;
                }
                msg_die("malformed message: len=%d!", int(len));
            }
            if (sender.nl_pid == 0 && h->nlmsg_pid == handle->local.nl_pid &&
                h->nlmsg_seq == seq) {
                if (h->nlmsg_type == NLMSG_ERROR) {
                    auto *error = static_cast<struct nlmsgerr *>(NLMSG_DATA(h));
                    done = true;
                    if (len < ssize_t(NLMSG_LENGTH(sizeof(struct nlmsgerr)))) {
                        msg_print_error_text("ERROR truncated");
                    } else if (error->error) {
                        errno = -error->error;
                        msg_print_error_errno_text("RTNETLINK answers");
                    } else {
                        if (answer)
                            memcpy(answer, h, size_t(len));
                        result = 0;
                    }
                    break;
                }
                if (answer) {
                    memcpy(answer, h, size_t(len));
                    result = 0;
                    done = true;
                    break;
                }
                msg_print_error_text("unexpected reply!");
            }
            left -= NLMSG_ALIGN(len);
            h = reinterpret_cast<struct nlmsghdr *>(reinterpret_cast<char *>(h) +
                                                    NLMSG_ALIGN(len));
        }
        if (done)
            break;
        if (flags & MSG_TRUNC) {
            msg_print_error_text("message truncated");
            continue;
        }
        if (left > 0)
            msg_die("remnant of size %d!", int(left));
    }
    free(buffer);
    return result;
}

int netlink_send_checked(RtnetlinkHandle *handle, const void *buffer, size_t length)
{
    if (write(handle->fd, buffer, length) != ssize_t(length))
        return -1;
    alignas(struct nlmsghdr) char peek[1024];
    ssize_t got = recv(handle->fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0)
        return errno == EAGAIN ? 0 : -1;
    auto *h = reinterpret_cast<struct nlmsghdr *>(peek);
    ssize_t left = got;
    while (left >= ssize_t(sizeof *h) && h->nlmsg_len >= sizeof *h &&
           ssize_t(h->nlmsg_len) <= left) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
                msg_print_error_text("ERROR truncated");
            } else {
                errno = -static_cast<struct nlmsgerr *>(NLMSG_DATA(h))->error;
            }
            return -1;
        }
        left -= NLMSG_ALIGN(h->nlmsg_len);
        h = reinterpret_cast<struct nlmsghdr *>(reinterpret_cast<char *>(h) +
                                                NLMSG_ALIGN(h->nlmsg_len));
    }
    return 0;
}

// ---- Attributes ----------------------------------------------------------------------

void netlink_index_attrs(struct rtattr **table, int max, struct rtattr *first, int length)
{
    memset(table, 0, sizeof(struct rtattr *) * size_t(max + 1));
    struct rtattr *attr = first;
    while (length >= int(sizeof(struct rtattr)) && attr->rta_len >= sizeof(struct rtattr) &&
           int(attr->rta_len) <= length) {
        if (attr->rta_type <= max)
            table[attr->rta_type] = attr;
        length -= int(RTA_ALIGN(attr->rta_len));
        attr = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(attr) +
                                                 RTA_ALIGN(attr->rta_len));
    }
    if (length > 0)
        msg_print_error("deficit %d, rta_len=%d!", length, int(attr->rta_len));
}

int netlink_put_attr(struct nlmsghdr *message, size_t capacity, int type, const void *data,
                     size_t length)
{
    size_t attr_length = RTA_LENGTH(length);
    if (NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(attr_length) > capacity)
        return -1;
    struct rtattr *attr = netlink_message_end(message);
    attr->rta_type = uint16_t(type);
    attr->rta_len = uint16_t(attr_length);
    if (length)
        memcpy(RTA_DATA(attr), data, length);
    message->nlmsg_len = uint32_t(NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(attr_length));
    return 0;
}

int netlink_put_u32_attr(struct nlmsghdr *message, size_t capacity, int type, uint32_t value)
{
    return netlink_put_attr(message, capacity, type, &value, 4);
}

int netlink_put_nested_attr(struct rtattr *nest, size_t capacity, int type, const void *data,
                            size_t length)
{
    size_t attr_length = RTA_LENGTH(length);
    if (RTA_ALIGN(nest->rta_len) + RTA_ALIGN(attr_length) > capacity)
        return -1;
    auto *attr = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(nest) +
                                                   RTA_ALIGN(nest->rta_len));
    attr->rta_type = uint16_t(type);
    attr->rta_len = uint16_t(attr_length);
    if (length)
        memcpy(RTA_DATA(attr), data, length);
    nest->rta_len = uint16_t(RTA_ALIGN(nest->rta_len) + RTA_ALIGN(attr_length));
    return 0;
}

int netlink_put_nested_u32_attr(struct rtattr *nest, size_t capacity, int type, uint32_t value)
{
    return netlink_put_nested_attr(nest, capacity, type, &value, 4);
}

// ---- Interface cache ---------------------------------------------------------------------

namespace {

IfCacheEntry **ifcache_heads;

IfCacheEntry *ifcache_find(int index)
{
    if (!ifcache_heads)
        return nullptr;
    for (IfCacheEntry *e = ifcache_heads[index & 15]; e; e = e->next)
        if (e->index == index)
            return e;
    return nullptr;
}

}  // namespace

int ifcache_store_link(const struct sockaddr_nl *, struct nlmsghdr *message, void *)
{
    if (message->nlmsg_type != RTM_NEWLINK ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return 0;
    auto *info = static_cast<struct ifinfomsg *>(NLMSG_DATA(message));
    struct rtattr *attrs[IFLA_MAX > 64 ? IFLA_MAX + 1 : 65];
    netlink_index_attrs(attrs, 64, IFLA_RTA(info),
                        int(message->nlmsg_len - NLMSG_LENGTH(sizeof *info)));
    if (!attrs[IFLA_IFNAME])
        return 0;
    if (!ifcache_heads)
        ifcache_heads =
            static_cast<IfCacheEntry **>(mem_alloc_zeroed_or_die(16 * sizeof(IfCacheEntry *)));
    IfCacheEntry *entry = ifcache_find(info->ifi_index);
    if (!entry) {
        entry = static_cast<IfCacheEntry *>(mem_alloc_zeroed_or_die(sizeof *entry));
        entry->index = info->ifi_index;
        IfCacheEntry **link = &ifcache_heads[info->ifi_index & 15];
        while (*link)
            link = &(*link)->next;
        *link = entry;
    }
    entry->hw_type = info->ifi_type;
    entry->flags = info->ifi_flags;
    entry->hw_length = 0;
    if (attrs[IFLA_ADDRESS]) {
        size_t n = RTA_PAYLOAD(attrs[IFLA_ADDRESS]);
        entry->hw_length = uint32_t(n);
        memcpy(entry->hw_address, RTA_DATA(attrs[IFLA_ADDRESS]), n > 8 ? 8 : n);
    }
    size_t n = RTA_PAYLOAD(attrs[IFLA_IFNAME]);
    memset(entry->name, 0, sizeof entry->name);
    memcpy(entry->name, RTA_DATA(attrs[IFLA_IFNAME]), n > 15 ? 15 : n);
    return 0;
}

int ifcache_collect(const struct sockaddr_nl *sender, struct nlmsghdr *message, void *user)
{
    auto **tail = static_cast<KeptMessage ***>(user);
    auto *kept = static_cast<KeptMessage *>(
        mem_alloc_or_die(offsetof(KeptMessage, header) + message->nlmsg_len));
    kept->next = nullptr;
    memcpy(&kept->header, message, message->nlmsg_len);
    **tail = kept;
    *tail = &kept->next;
    return ifcache_store_link(sender, message, nullptr);
}

void ifcache_load(RtnetlinkHandle *handle)
{
    netlink_send_dump_request(handle, 0, RTM_GETLINK);
    netlink_walk_dump(handle, ifcache_store_link, nullptr);
}

const char *ifcache_index_to_name(int index)
{
    if (index == 0)
        return "*";
    if (IfCacheEntry *e = ifcache_find(index))
        return e->name;
    return str_autofree_keep(str_format_alloc_or_die("if%d", index));
}

uint32_t ifcache_index_flags(int index)
{
    IfCacheEntry *e = index ? ifcache_find(index) : nullptr;
    return e ? e->flags : 0;
}

int iface_index_or_die(const char *name)
{
    unsigned index = if_nametoindex(name);
    if (!index)
        msg_die("can't find device '%s'", name);
    return int(index);
}

// ---- Link-layer texts --------------------------------------------------------------------

char *hwaddr_to_text(const unsigned char *address, int length, int type, char *buffer,
                     size_t size)
{
    if (length == 4 && (type == ARPHRD_TUNNEL || type == ARPHRD_SIT || type == ARPHRD_IPGRE)) {
        inet_ntop(AF_INET, address, buffer, socklen_t(size));
        return buffer;
    }
    size_t used = 0;
    buffer[0] = '\0';
    for (int i = 0; i < length; i++) {
        int n = snprintf(buffer + used, size - used, i ? ":%02x" : "%02x", address[i]);
        if (n < 0 || used + size_t(n) >= size)
            break;
        used += size_t(n);
    }
    return buffer;
}

int hwaddr_from_text(unsigned char *buffer, int size, const char *text)
{
    if (strchr(text, '.')) {
        if (size < 4)
            return -1;
        struct in_addr address;
        if (inet_pton(AF_INET, text, &address) != 1)
            return -1;
        memcpy(buffer, &address, 4);
        return 4;
    }
    int count = 0;
    const char *p = text;
    for (;;) {
        unsigned value;
        int used = 0;
        if (sscanf(p, "%x%n", &value, &used) != 1 || value > 255 ||
            (p[used] != ':' && p[used] != '\0')) {
            msg_print_error("\"%s\" is invalid lladdr", text);
            return -1;
        }
        if (count == size)
            return size + 1;
        buffer[count++] = uint8_t(value);
        p += used;
        if (!*p)
            return count;
        p++;
    }
}

namespace {

struct NamedValue {
    uint16_t value;
    const char *name;
};

const NamedValue ethernet_protocols[] = {
    {0x0060, "loop"}, {0x0200, "pup"}, {0x0201, "pupat"}, {0x0800, "ip"},
    {0x0805, "x25"}, {0x0806, "arp"}, {0x08ff, "bpq"}, {0x0a00, "ieeepup"},
    {0x0a01, "ieeepupat"}, {0x6000, "dec"}, {0x6001, "dna_dl"}, {0x6002, "dna_rc"},
    {0x6003, "dna_rt"}, {0x6004, "lat"}, {0x6005, "diag"}, {0x6006, "cust"},
    {0x6007, "sca"}, {0x8035, "rarp"}, {0x809b, "atalk"}, {0x80f3, "aarp"},
    {0x8137, "ipx"}, {0x86dd, "ipv6"}, {0x8863, "ppp_disc"}, {0x8864, "ppp_ses"},
    {0x884c, "atmmpoa"}, {0x8884, "atmfate"}, {0x0001, "802_3"}, {0x0002, "ax25"},
    {0x0003, "all"}, {0x0004, "802_2"}, {0x0005, "snap"}, {0x0006, "ddcmp"},
    {0x0007, "wan_ppp"}, {0x0008, "ppp_mp"}, {0x0009, "localtalk"}, {0x0010, "ppptalk"},
    {0x0011, "tr_802_2"}, {0x0015, "mobitex"}, {0x0016, "control"}, {0x0017, "irda"},
    {0x0018, "econet"}, {0x8100, "802.1Q"}, {0x0800, "ipv4"},
};

const NamedValue hardware_types[] = {
    {0, "generic"}, {772, "loopback"}, {1, "ether"}, {32, "infiniband"}, {6, "ieee802"},
    {800, "tr"}, {801, "ieee802.11"}, {24, "ieee1394"}, {783, "irda"}, {256, "slip"},
    {257, "cslip"}, {258, "slip6"}, {259, "cslip6"}, {512, "ppp"}, {768, "ipip"},
    {769, "tunnel6"}, {776, "sit"}, {778, "gre"}, {65535, "void"},
};

}  // namespace

const char *ethproto_to_text(uint16_t protocol_net, char *buffer, size_t size)
{
    uint16_t value = ntohs(protocol_net);
    for (const NamedValue &row : ethernet_protocols)
        if (row.value == value)
            return row.name;
    snprintf(buffer, size, "[%u]", value);
    return buffer;
}

int ethproto_from_text(uint16_t *out, const char *text)
{
    for (const NamedValue &row : ethernet_protocols)
        if (strcasecmp(row.name, text) == 0) {
            *out = htons(row.value);
            return 0;
        }
    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    if (!*text || *end || errno || value > 0xffff)
        return -1;
    *out = htons(uint16_t(value));
    return 0;
}

const char *hwtype_to_text(int type, char *buffer)
{
    for (const NamedValue &row : hardware_types)
        if (row.value == type)
            return row.name;
    sprintf(buffer, "[%d]", type);
    return buffer;
}

// ---- Name tables ------------------------------------------------------------------------------

struct RtNameTable {
    const char *last_name;
    uint32_t last_id;
    const char *names[1024];
};

void rtnames_load_file(const char *kind, RtNameTable *table)
{
    char path[64];
    snprintf(path, sizeof path, "/etc/iproute2/rt_%s", kind);
    ConfigReader *reader = cfg_reader_open_with(path, stdio_open_read);
    char *tokens[2];
    while (cfg_read_tokens(reader, tokens, CFG_NORMAL | cfg_token_counts(2, 2), "# \t")) {
        uint32_t id = num_parse_u32_errno(tokens[0], nullptr, 0);
        if (errno || id > 1023) {
            msg_print_error("database %s is corrupted at line %d", kind,
                            int(reader->line_number));
            break;
        }
        table->names[id] = str_dup_or_die(tokens[1]);
    }
    cfg_reader_close(reader);
}

namespace {

struct BuiltinName {
    uint16_t id;
    const char *name;
};

RtNameTable *rtnames_table(int kind)
{
    static RtNameTable *tables[5];
    static const char *const files[] = {"scopes", "realms", "dsfield", "tables", "protos"};
    static const BuiltinName scopes[] = {{0, "global"}, {200, "site"}, {253, "link"},
                                         {254, "host"}, {255, "nowhere"}, {0, nullptr}};
    static const BuiltinName realms[] = {{0, "unknown"}, {0, nullptr}};
    static const BuiltinName dsfield[] = {{0, "0"}, {0, nullptr}};
    static const BuiltinName rt_tables[] = {{0, "unspec"}, {253, "default"}, {254, "main"},
                                            {255, "local"}, {0, nullptr}};
    static const BuiltinName protos[] = {{0, "none"}, {1, "redirect"}, {2, "kernel"},
                                         {3, "boot"}, {4, "static"}, {8, "gated"},
                                         {9, "ra"}, {10, "mrt"}, {11, "zebra"},
                                         {12, "bird"}, {0, nullptr}};
    static const BuiltinName *const builtins[] = {scopes, realms, dsfield, rt_tables, protos};
    if (!tables[kind]) {
        tables[kind] = static_cast<RtNameTable *>(mem_alloc_zeroed_or_die(sizeof(RtNameTable)));
        for (const BuiltinName *b = builtins[kind]; b->name; b++)
            tables[kind]->names[b->id] = b->name;
        rtnames_load_file(files[kind], tables[kind]);
    }
    return tables[kind];
}

const char *rtnames_to_text(int kind, uint32_t id)
{
    if (id < 1024) {
        RtNameTable *table = rtnames_table(kind);
        if (table->names[id])
            return table->names[id];
    }
    return str_from_signed(int32_t(id));
}

int rtnames_lookup_id(RtNameTable *table, uint32_t *out, const char *text, int base)
{
    if (table->last_name && strcmp(table->last_name, text) == 0) {
        *out = table->last_id;
        return 0;
    }
    for (uint32_t i = 0; i < 1024; i++)
        if (table->names[i] && strcmp(table->names[i], text) == 0) {
            table->last_name = table->names[i];
            table->last_id = i;
            *out = i;
            return 0;
        }
    uint32_t value = num_parse_u32_errno(text, nullptr, base);
    if (errno || value > 1023)
        return -1;
    *out = value;
    return 0;
}

}  // namespace

const char *rtnames_scope_to_text(uint32_t id) { return rtnames_to_text(0, id); }
const char *rtnames_realm_to_text(uint32_t id) { return rtnames_to_text(1, id); }
const char *rtnames_dsfield_to_text(uint32_t id) { return rtnames_to_text(2, id); }
const char *rtnames_table_to_text(uint32_t id) { return rtnames_to_text(3, id); }
const char *rtnames_proto_to_text(uint32_t id) { return rtnames_to_text(4, id); }
int rtnames_scope_from_text(uint32_t *out, const char *text)
{
    return rtnames_lookup_id(rtnames_table(0), out, text, 0);
}
int rtnames_realm_from_text(uint32_t *out, const char *text)
{
    return rtnames_lookup_id(rtnames_table(1), out, text, 0);
}
int rtnames_dsfield_from_text(uint32_t *out, const char *text)
{
    return rtnames_lookup_id(rtnames_table(2), out, text, 16);
}
int rtnames_table_from_text(uint32_t *out, const char *text)
{
    return rtnames_lookup_id(rtnames_table(3), out, text, 0);
}
int rtnames_proto_from_text(uint32_t *out, const char *text)
{
    return rtnames_lookup_id(rtnames_table(4), out, text, 0);
}

// ---- Route types, realms, timer rate ----------------------------------------------------------

const char *route_type_to_text(int type)
{
    static const char names[] =
        "none\0unicast\0local\0broadcast\0anycast\0multicast\0blackhole\0unreachable\0"
        "prohibit\0throw\0nat\0xresolve\0";
    if (type >= 0 && type <= 11)
        return str_list_nth(names, type);
    return str_from_signed(type);
}

int route_type_from_text(int *out, const char *text)
{
    static const char names[] = "local\0nat\0broadcast\0brd\0anycast\0multicast\0prohibit\0"
                                "unreachable\0blackhole\0xresolve\0unicast\0throw\0";
    static const uint8_t values[] = {2, 10, 3, 3, 4, 5, 8, 7, 6, 11, 1, 9};
    int i = str_index_in_list_abbrev(names, text);
    if (i >= 0) {
        *out = values[i];
        return 0;
    }
    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    if (!*text || *end || errno || value > 255)
        return -1;
    *out = int(value);
    return 0;
}

int realms_pair_from_text(uint32_t *out, char *text)
{
    uint32_t from = 0, to = 0;
    char *slash = strchr(text, '/');
    if (slash) {
        *slash = '\0';
        int bad = rtnames_realm_from_text(&from, text);
        *slash = '/';
        if (bad)
            return -1;
        text = slash + 1;
    }
    if (*text && rtnames_realm_from_text(&to, text))
        return -1;
    *out = (from << 16) | to;
    return 0;
}

uint32_t psched_ticks_per_second()
{
    static uint32_t rate;
    if (rate)
        return rate;
    unsigned first = 0, second = 0;
    int got = 0;
    if (FILE *f = fopen("/proc/net/psched", "r")) {
        got = fscanf(f, "%*08x%*08x%08x%08x", &first, &second);
        fclose(f);
    }
    // The timer values the printers divide are clock ticks; a kernel whose
    // packet scheduler clock runs in nanoseconds reports 10^9 here, which
    // is no tick rate, so the clock-tick rate stands in for it.
    if (got == 2 && first == 1000000 && second && second < 1000000)
        rate = second;
    else
        rate = sys_clock_ticks();
    return rate;
}

// ---- Addresses and prefixes ----------------------------------------------------------------

int ipaddr_parse(InetPrefix *out, const char *text, int family)
{
    memset(out, 0, sizeof *out);
    if (strcmp(text, "default") == 0 || strcmp(text, "all") == 0 || strcmp(text, "any") == 0) {
        out->family = uint8_t(family);
        out->bytelen = family == AF_INET6 ? 16 : 4;
        out->bitlen = -1;
        return 0;
    }
    if (strchr(text, ':')) {
        if (family != 0 && family != AF_INET6)
            return -1;
        if (inet_pton(AF_INET6, text, out->data) != 1)
            return -1;
        out->family = AF_INET6;
        out->bytelen = 16;
        out->bitlen = -1;
        return 0;
    }
    if (family != 0 && family != AF_INET)
        return -1;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(out->data);
    int part = 0;
    unsigned value = 0;
    bool digits = false;
    for (const char *p = text;; p++) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + unsigned(*p - '0');
            if (value > 255)
                return -1;
            digits = true;
        } else if (*p == '.' || *p == '\0') {
            if (!digits || part > 3)
                return -1;
            bytes[part++] = uint8_t(value);
            value = 0;
            digits = false;
            if (!*p)
                break;
        } else {
            return -1;
        }
    }
    out->family = AF_INET;
    out->bytelen = 4;
    out->bitlen = -1;
    return 0;
}

namespace {

[[noreturn]] void expected_or_die(const char *what, const char *kind, const char *text)
{
    msg_die("an %s %s is expected rather than \"%s\"", what, kind, text);
}

void link_family_or_die(const char *text, const char *kind, int family)
{
    if (family == AF_PACKET)
        msg_die("\"%s\" may be inet %s, but it is not allowed in this context", text, kind);
}

}  // namespace

void ipaddr_parse_or_die(InetPrefix *out, const char *text, int family)
{
    link_family_or_die(text, "address", family);
    if (ipaddr_parse(out, text, family) != 0)
        expected_or_die("inet", "address", text);
}

void ipprefix_parse_or_die(InetPrefix *out, char *text, int family)
{
    link_family_or_die(text, "prefix", family);
    if (strcmp(text, "default") == 0 || strcmp(text, "all") == 0 || strcmp(text, "any") == 0) {
        memset(out, 0, sizeof *out);
        out->family = uint8_t(family);
        return;
    }
    char *slash = strchr(text, '/');
    if (slash)
        *slash = '\0';
    int bad = ipaddr_parse(out, text, family);
    if (slash)
        *slash = '/';
    if (bad)
        expected_or_die("inet", "prefix", text);
    int max = out->bytelen * 8;
    out->bitlen = int16_t(max);
    if (slash) {
        uint32_t bits = num_parse_u32_errno(slash + 1, nullptr, 0);
        if (errno || bits > uint32_t(max)) {
            InetPrefix mask;
            if (ipaddr_parse(&mask, slash + 1, out->family) != 0)
                expected_or_die("inet", "prefix", text);
            if (out->family == AF_INET) {
                uint32_t m = ntohl(mask.data[0]);
                uint32_t inverted = ~m;
                if (inverted & (inverted + 1))  // ones then zeros only
                    expected_or_die("inet", "prefix", text);
                bits = bits_popcount32(m);
            } else {
                bits = 0;
                for (uint32_t word : mask.data)
                    bits += bits_popcount32(word);
            }
        }
        out->bitlen = int16_t(bits);
    }
}

uint32_t ipv4_addr_parse_or_die(const char *text)
{
    InetPrefix prefix;
    if (ipaddr_parse(&prefix, text, AF_INET) != 0)
        expected_or_die("IP", "address", text);
    return prefix.data[0];
}

const char *ipaddr_to_text(int family, const void *address)
{
    if (family != AF_INET && family != AF_INET6)
        return "???";
    char *buffer = static_cast<char *>(mem_alloc_or_die(46));
    inet_ntop(family, address, buffer, 46);
    return str_autofree_keep(buffer);
}

int ipprefix_match(const InetPrefix *a, const InetPrefix *b, int bits)
{
    if (bits <= 0)
        return 0;
    int words = bits >> 5;
    if (words && memcmp(a->data, b->data, size_t(words) * 4))
        return -1;
    int rest = bits & 31;
    if (rest) {
        uint32_t mask = htonl(0xffffffffu << (32 - rest));
        if ((a->data[words] ^ b->data[words]) & mask)
            return -1;
    }
    return 0;
}
