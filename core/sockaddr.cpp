#include "sockaddr.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "numbers.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

struct AddrInfoFree {
    void operator()(struct addrinfo *list) const { freeaddrinfo(list); }
};
using AddrInfoOwner = std::unique_ptr<struct addrinfo, AddrInfoFree>;

// Closes a descriptor unless released; keeps a dying in-process applet
// from leaking its half-made socket.
struct FdGuard {
    int fd;
    ~FdGuard()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        int r = fd;
        fd = -1;
        return r;
    }
};

// One answer of a name lookup.
struct Answer {
    socklen_t length;
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
        struct sockaddr_storage storage;
    } u;
};

SockAddrRecord *record_alloc(size_t address_length)
{
    size_t size = address_length + sizeof(uint32_t);
    if (size < sizeof(SockAddrRecord))
        size = sizeof(SockAddrRecord);
    auto *record = static_cast<SockAddrRecord *>(mem_alloc_zeroed_or_die(size));
    record->length = uint32_t(address_length);
    return record;
}

SockAddrRecord *record_from(const struct sockaddr *address, size_t length)
{
    SockAddrRecord *record = record_alloc(length);
    memcpy(&record->u.sa, address, length);
    return record;
}

// inet_aton's forms ("10.1", "0x7f.1"...), but not its habit of taking
// "1.2.3.4 anything" for 1.2.3.4.
bool ipv4_from_dotted(const char *text, struct in_addr *address)
{
    for (const char *p = text; *p; p++)
        if (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            return false;
    return inet_aton(text, address) != 0;
}

bool is_localhost(const char *host)
{
    return strcasecmp(host, "localhost") == 0 || strcasecmp(host, "localhost.") == 0;
}

bool copy_first_answer(const struct addrinfo *list, Answer *answer)
{
    if (!list || !list->ai_addr)
        return false;
    socklen_t length = list->ai_addrlen;
    if (length > sizeof(answer->u))
        length = sizeof(answer->u);
    memset(answer, 0, sizeof(*answer));
    memcpy(&answer->u, list->ai_addr, length);
    answer->length = length;
    return true;
}

// The first address for host: numeric forms (scope ids too) without the
// name service, then "localhost" as the loopback address, then the C
// library's resolver unless ai_flags asks for numeric hosts only.
// 0 or the resolver's error code.
int lookup_first(const char *host, int family, int ai_flags, Answer *answer)
{
    if (!*host)
        return EAI_NONAME;

    struct addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ai_flags | AI_NUMERICHOST;
    struct addrinfo *raw = nullptr;
    int code = getaddrinfo(host, nullptr, &hints, &raw);
    AddrInfoOwner list(raw);
    if (code == 0)
        return copy_first_answer(list.get(), answer) ? 0 : EAI_NONAME;
    if (ai_flags & AI_NUMERICHOST)
        return code;

    if (is_localhost(host) && (family == AF_UNSPEC || family == AF_INET || family == AF_INET6)) {
        memset(answer, 0, sizeof(*answer));
        if (family == AF_INET6) {
            answer->u.sin6.sin6_family = AF_INET6;
            answer->u.sin6.sin6_addr = in6addr_loopback;
            answer->length = sizeof(struct sockaddr_in6);
        } else {
            answer->u.sin.sin_family = AF_INET;
            answer->u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            answer->length = sizeof(struct sockaddr_in);
        }
        return 0;
    }

    hints.ai_flags = ai_flags;
    raw = nullptr;
    code = getaddrinfo(host, nullptr, &hints, &raw);
    list.reset(raw);
    if (code != 0)
        return code;
    return copy_first_answer(list.get(), answer) ? 0 : EAI_NONAME;
}

// Whole text, decimal, below 65536.
bool port_from_decimal(const char *text, unsigned *port)
{
    const uint32_t value = num_parse_u32_errno(text, nullptr, 10);
    if (errno != 0 || value > 65535)
        return false;
    *port = value;
    return true;
}

}  // namespace

// ---- Address records and parsing ---------------------------------------

SockAddrRecord *sock_resolve_host_port(const char *text, int default_port, sa_family_t family,
                                       uint32_t flags)
{
    const bool die = flags & SOCK_RESOLVE_DIE;
    const char *host_start = text;
    size_t host_length = strlen(text);
    const char *port_text = nullptr;
    const char *bad_port = nullptr;
    bool bad_address = false;

    if (*text == '[') {
        const char *close = strchr(text + 1, ']');
        if (!close || (close[1] != ':' && close[1] != '\0')) {
            bad_address = true;
        } else {
            host_start = text + 1;
            host_length = size_t(close - host_start);
            if (close[1] == ':')
                port_text = close + 2;
        }
    } else {
        const char *colon = strrchr(text, ':');
        if (colon && colon == strchr(text, ':')) {
            host_length = size_t(colon - text);
            port_text = colon + 1;
        }
    }

    unsigned port = uint16_t(default_port);
    if (!bad_address && port_text && !port_from_decimal(port_text, &port))
        bad_port = port_text;

    SockAddrRecord *record = nullptr;
    if (!bad_address && !bad_port) {
        const std::unique_ptr<char, decltype(&free)> host(
            str_dup_n_or_die(host_start, host_length), &free);
        struct in_addr v4;
        struct in6_addr v6;
        if (family == AF_INET6 && inet_pton(AF_INET6, host.get(), &v6) == 1) {
            record = record_alloc(sizeof(struct sockaddr_in6));
            record->u.sin6.sin6_family = AF_INET6;
            record->u.sin6.sin6_addr = v6;
        } else if (family != AF_INET6 && ipv4_from_dotted(host.get(), &v4)) {
            record = record_alloc(sizeof(struct sockaddr_in));
            record->u.sin.sin_family = AF_INET;
            record->u.sin.sin_addr = v4;
        } else if (family == AF_UNSPEC && inet_pton(AF_INET6, host.get(), &v6) == 1) {
            record = record_alloc(sizeof(struct sockaddr_in6));
            record->u.sin6.sin6_family = AF_INET6;
            record->u.sin6.sin6_addr = v6;
        } else {
            Answer answer;
            if (lookup_first(host.get(), family, int(flags & ~SOCK_RESOLVE_DIE), &answer) == 0)
                record = record_from(&answer.u.sa, answer.length);
            else
                bad_address = true;
        }
    }

    if (record) {
        sock_addr_set_port(&record->u.sa, htons(uint16_t(port)));
        return record;
    }
    if (bad_port)
        msg_print_error("bad port '%s'", bad_port);
    else
        msg_print_error("bad address '%s'", text);
    if (die)
        msg_die_silently();
    return nullptr;
}

SockAddrRecord *sock_resolve_family(const char *text, int default_port, sa_family_t family)
{
    return sock_resolve_host_port(text, default_port, family, 0);
}

SockAddrRecord *sock_resolve_family_or_die(const char *text, int default_port,
                                           sa_family_t family)
{
    return sock_resolve_host_port(text, default_port, family, SOCK_RESOLVE_DIE);
}

SockAddrRecord *sock_resolve(const char *text, int default_port)
{
    return sock_resolve_host_port(text, default_port, AF_UNSPEC, 0);
}

SockAddrRecord *sock_resolve_or_die(const char *text, int default_port)
{
    return sock_resolve_host_port(text, default_port, AF_UNSPEC, SOCK_RESOLVE_DIE);
}

SockAddrRecord *sock_resolve_numeric_or_die(const char *text, int default_port)
{
    return sock_resolve_host_port(text, default_port, AF_UNSPEC,
                                  SOCK_RESOLVE_DIE | SOCK_RESOLVE_NUMERIC_HOST);
}

int sock_addr_get_port(const struct sockaddr *address)
{
    switch (address->sa_family) {
    case AF_INET:
        return reinterpret_cast<const struct sockaddr_in *>(address)->sin_port;
    case AF_INET6:
        return reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_port;
    default:
        return -1;
    }
}

void sock_addr_set_port(struct sockaddr *address, unsigned port)
{
    switch (address->sa_family) {
    case AF_INET:
        reinterpret_cast<struct sockaddr_in *>(address)->sin_port = uint16_t(port);
        break;
    case AF_INET6:
        reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port = uint16_t(port);
        break;
    default:
        break;
    }
}

SockAddrRecord *sock_addr_alloc_via(int fd, SockAddrGetter getter)
{
    union {
        struct sockaddr sa;
        struct sockaddr_in6 sin6;
    } area;
    socklen_t length = sizeof(area);
    if (getter(fd, &area.sa, &length) != 0)
        return nullptr;
    if (length <= sizeof(area))
        return record_from(&area.sa, length);

    // Longer than an IPv6 address (a local socket's path): ask again,
    // straight into a record of the full size.
    SockAddrRecord *record = record_alloc(length);
    socklen_t again = length;
    if (getter(fd, &record->u.sa, &again) != 0) {
        free(record);
        return nullptr;
    }
    if (again < length)
        record->length = again;
    return record;
}

SockAddrRecord *sock_local_addr_alloc(int fd) { return sock_addr_alloc_via(fd, getsockname); }

SockAddrRecord *sock_peer_addr_alloc(int fd) { return sock_addr_alloc_via(fd, getpeername); }

int sock_get_local_address(int fd, struct sockaddr *address, socklen_t size)
{
    return getsockname(fd, address, &size);
}

int sock_port_from_text(const char *text, const char *protocol, int default_port)
{
    if (!text)
        return default_port;
    unsigned port;
    if (port_from_decimal(text, &port))
        return int(port);
    if (*text) {
        const struct servent *entry = getservbyname(text, protocol);
        if (entry)
            return ntohs(uint16_t(entry->s_port));
    }
    msg_die("bad port '%s'", text);
}

// ---- Sockets ---------------------------------------------------------------

int sock_new_with_addr(SockAddrRecord **record, int family, int type)
{
    int fd;
    if (family) {
        fd = sock_open_or_die(family, type, 0);
    } else {
        family = AF_INET6;
        fd = socket(AF_INET6, type, 0);
        if (fd < 0) {
            family = AF_INET;
            fd = sock_open_or_die(AF_INET, type, 0);
        }
    }
    size_t length = sizeof(struct sockaddr_in);
    if (family == AF_UNIX)
        length = sizeof(struct sockaddr_un);
    else if (family == AF_INET6)
        length = sizeof(struct sockaddr_in6);
    *record = record_alloc(length);
    (*record)->u.sa.sa_family = sa_family_t(family);
    return fd;
}

int sock_new_stream_with_addr(SockAddrRecord **record)
{
    return sock_new_with_addr(record, 0, SOCK_STREAM);
}

int sock_bound_or_die(const char *local, int port, int type)
{
    SockAddrOwner record;
    FdGuard guard{-1};
    if (local && *local) {
        record.reset(sock_resolve_numeric_or_die(local, port));
        guard.fd = sock_open_or_die(record->u.sa.sa_family, type, 0);
    } else {
        SockAddrRecord *any;
        guard.fd = sock_new_with_addr(&any, 0, type);
        record.reset(any);
        sock_addr_set_port(&record->u.sa, htons(uint16_t(port)));
    }
    sock_enable_reuseaddr(guard.fd);
    sock_bind_or_die(guard.fd, &record->u.sa, record->length);
    return guard.release();
}

int sock_stream_bound_or_die(const char *local, int port)
{
    return sock_bound_or_die(local, port, SOCK_STREAM);
}

int sock_dgram_bound_or_die(const char *local, int port)
{
    return sock_bound_or_die(local, port, SOCK_DGRAM);
}

int sock_connect_or_die(int fd, const struct sockaddr *address, socklen_t length)
{
    const int r = connect(fd, address, length);
    if (r < 0) {
        if (address->sa_family == AF_INET) {
            const int saved = errno;
            char dotted[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(address)->sin_addr,
                      dotted, sizeof(dotted));
            errno = saved;
            msg_die_errno("%s (%s)", "can't connect to remote host", dotted);
        }
        msg_die_errno_text("can't connect to remote host");
    }
    return r;
}

int sock_stream_connected_or_die(const char *host, int default_port)
{
    SockAddrOwner record(sock_resolve_or_die(host, default_port));
    FdGuard guard{sock_open_or_die(record->u.sa.sa_family, SOCK_STREAM, 0)};
    sock_enable_reuseaddr(guard.fd);
    sock_connect_or_die(guard.fd, &record->u.sa, record->length);
    return guard.release();
}

int sock_stream_connected_to_addr_or_die(const SockAddrRecord *record)
{
    FdGuard guard{sock_open_or_die(record->u.sa.sa_family, SOCK_STREAM, 0)};
    sock_connect_or_die(guard.fd, &record->u.sa, record->length);
    return guard.release();
}

int sock_bind_to_device(int fd, const char *interface_name)
{
    // An interface request as the kernel expects it: the name field first.
    char request[32] = {};
    str_copy_ifname(request, interface_name);
    const int r = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, request, sizeof(request));
    if (r != 0)
        msg_print_error_errno("can't bind to interface %s", interface_name);
    return r;
}

int sock_netlink_open_bound(int protocol, uint32_t groups, int receive_buffer)
{
    FdGuard guard{sock_open_or_die(AF_NETLINK, SOCK_DGRAM, protocol)};
    if (receive_buffer) {
        sock_set_socket_level_option(guard.fd, SO_RCVBUF, receive_buffer);
        sock_set_socket_level_option(guard.fd, SO_RCVBUFFORCE, receive_buffer);
    }
    struct sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_pid = uint32_t(getpid());
    address.nl_groups = groups;
    sock_bind_or_die(guard.fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    fd_set_close_on_exec(guard.fd);
    return guard.release();
}

// ---- Socket options ----------------------------------------------------------

int sock_set_int_option(int fd, int level, int option, int value)
{
    return setsockopt(fd, level, option, &value, sizeof(value));
}

int sock_enable_option(int fd, int level, int option)
{
    return sock_set_int_option(fd, level, option, 1);
}

int sock_set_socket_level_option(int fd, int option, int value)
{
    return sock_set_int_option(fd, SOL_SOCKET, option, value);
}

int sock_enable_socket_level_option(int fd, int option)
{
    return sock_set_int_option(fd, SOL_SOCKET, option, 1);
}

int sock_enable_reuseaddr(int fd) { return sock_enable_socket_level_option(fd, SO_REUSEADDR); }
int sock_enable_broadcast(int fd) { return sock_enable_socket_level_option(fd, SO_BROADCAST); }
int sock_enable_keepalive(int fd) { return sock_enable_socket_level_option(fd, SO_KEEPALIVE); }

// ---- Addresses to text ---------------------------------------------------------

char *sock_addr_to_text(const struct sockaddr *address, uint32_t flags)
{
    char host[128];
    char service[16];
    const socklen_t length = address->sa_family == AF_INET ? sizeof(struct sockaddr_in)
                                                           : sizeof(struct sockaddr_in6);
    if (getnameinfo(address, length, host, sizeof(host), service, sizeof(service),
                    int(flags) | NI_NUMERICSERV) != 0)
        return nullptr;
    if (flags & SOCK_TEXT_HOST_ONLY)
        return str_dup_or_die(host);
    if (address->sa_family == AF_INET6 && strchr(host, ':'))
        return str_format_alloc_or_die("[%s]:%s", host, service);
    return str_format_alloc_or_die("%s:%s", host, service);
}

char *sock_addr_to_host_port(const struct sockaddr *address)
{
    return sock_addr_to_text(address, 0);
}

char *sock_addr_to_host(const struct sockaddr *address)
{
    return sock_addr_to_text(address, SOCK_TEXT_HOST_ONLY);
}

char *sock_addr_to_host_name_required(const struct sockaddr *address)
{
    return sock_addr_to_text(address, SOCK_TEXT_HOST_ONLY | SOCK_TEXT_NAME_REQUIRED);
}

char *sock_addr_to_numeric_host_port(const struct sockaddr *address)
{
    return sock_addr_to_text(address, SOCK_TEXT_NUMERIC_HOST);
}

char *sock_addr_to_numeric_host(const struct sockaddr *address)
{
    return sock_addr_to_text(address, SOCK_TEXT_HOST_ONLY | SOCK_TEXT_NUMERIC_HOST);
}

// ---- IPv4/IPv6 name helpers ----------------------------------------------------

int sock_ipv4_from_name(const char *name, struct sockaddr_in *address)
{
    address->sin_family = AF_INET;
    if (strcmp(name, "default") == 0) {
        address->sin_addr.s_addr = INADDR_ANY;
        return 1;
    }
    if (ipv4_from_dotted(name, &address->sin_addr))
        return 0;
    Answer answer;
    if (lookup_first(name, AF_INET, 0, &answer) != 0)
        return -1;
    address->sin_addr = answer.u.sin.sin_addr;
    return 0;
}

namespace {

// Names route has shown once: hosts reverse-looked-up, networks numeric.
// Entries live as long as the process.
struct Ipv4NameEntry {
    Ipv4NameEntry *next;
    uint32_t address;
    int is_host;
    char *name;
};
Ipv4NameEntry *ipv4_name_cache;

char *ipv4_numeric(struct in_addr address)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return str_dup_or_die(text);
}

}  // namespace

char *sock_ipv4_to_name_cached(const struct sockaddr_in *address, int flags, uint32_t netmask)
{
    if (address->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    if (flags & SOCK_NAME_NUMERIC_MASK_IPV4)
        return ipv4_numeric(address->sin_addr);
    const uint32_t value = address->sin_addr.s_addr;
    if (value == INADDR_ANY)
        return str_dup_or_die((flags & SOCK_NAME_DEFAULT) ? "default" : "*");

    const int is_host = ((value & ~netmask) != 0 || (flags & SOCK_NAME_FORCE_HOST)) ? 1 : 0;
    for (const Ipv4NameEntry *e = ipv4_name_cache; e; e = e->next)
        if (e->address == value && e->is_host == is_host)
            return str_dup_or_die(e->name);

    char *name = nullptr;
    if (is_host)
        name = sock_addr_to_host_name_required(reinterpret_cast<const struct sockaddr *>(address));
    if (!name)
        name = ipv4_numeric(address->sin_addr);

    auto *entry = static_cast<Ipv4NameEntry *>(mem_alloc_or_die(sizeof(Ipv4NameEntry)));
    entry->next = ipv4_name_cache;
    entry->address = value;
    entry->is_host = is_host;
    entry->name = str_dup_or_die(name);
    ipv4_name_cache = entry;
    return name;
}

int sock_ipv6_from_name(const char *name, struct sockaddr_in6 *address)
{
    Answer answer;
    const int code = lookup_first(name, AF_INET6, 0, &answer);
    if (code != 0) {
        msg_print_error("getaddrinfo: %s: %d", name, code);
        return -1;
    }
    memcpy(address, &answer.u.sin6, sizeof(*address));
    return 0;
}

char *sock_ipv6_to_name(const struct sockaddr_in6 *address, int flags)
{
    if (address->sin6_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    if (flags & SOCK_NAME_NUMERIC_MASK_IPV6) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text));
        return str_dup_or_die(text);
    }
    if (!IN6_IS_ADDR_UNSPECIFIED(&address->sin6_addr))
        return sock_addr_to_host(reinterpret_cast<const struct sockaddr *>(address));
    return str_dup_or_die((flags & SOCK_NAME_DEFAULT) ? "default" : "*");
}

// ---- Resolver error reporters ------------------------------------------------

void msg_warn_with_resolver_error(const char *format, ...)
{
    const char *error_text = hstrerror(h_errno);
    va_list ap;
    va_start(ap, format);
    msg_print_va(format, ap, error_text);
    va_end(ap);
}

void msg_warn_text_with_resolver_error(const char *text)
{
    msg_warn_with_resolver_error("%s", text);
}

void msg_die_with_resolver_error(const char *format, ...)
{
    const char *error_text = hstrerror(h_errno);
    va_list ap;
    va_start(ap, format);
    msg_print_va(format, ap, error_text);
    va_end(ap);
    msg_die_silently();
}

void msg_die_text_with_resolver_error(const char *text)
{
    msg_die_with_resolver_error("%s", text);
}

struct hostent *net_resolve_host_or_die(const char *name)
{
    struct hostent *entry = gethostbyname(name);
    if (entry)
        return entry;
    if (is_localhost(name)) {
        // The name service may be out of reach in the static binary.
        static struct in_addr loopback;
        static char *addresses[2];
        static char *aliases[1];
        static char localhost[] = "localhost";
        static struct hostent fallback;
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        addresses[0] = reinterpret_cast<char *>(&loopback);
        addresses[1] = nullptr;
        aliases[0] = nullptr;
        fallback.h_name = localhost;
        fallback.h_aliases = aliases;
        fallback.h_addrtype = AF_INET;
        fallback.h_length = sizeof(loopback);
        fallback.h_addr_list = addresses;
        return &fallback;
    }
    msg_die_with_resolver_error("%s", name);
}

// ---- Datagrams with the local address -------------------------------------------

namespace {

// Room for one packet-info control message of either family.
constexpr size_t PKTINFO_SPACE = CMSG_SPACE(sizeof(struct in6_pktinfo)) >
                                         CMSG_SPACE(sizeof(struct in_pktinfo))
                                     ? CMSG_SPACE(sizeof(struct in6_pktinfo))
                                     : CMSG_SPACE(sizeof(struct in_pktinfo));

union ControlArea {
    struct cmsghdr header;
    char bytes[PKTINFO_SPACE];
};

struct msghdr datagram_message(struct iovec *vector, void *address, socklen_t address_size,
                               ControlArea *control)
{
    memset(control, 0, sizeof(*control));
    struct msghdr message {};
    message.msg_name = address;
    message.msg_namelen = address_size;
    message.msg_iov = vector;
    message.msg_iovlen = 1;
    message.msg_control = control->bytes;
    message.msg_controllen = sizeof(control->bytes);
    return message;
}

// The one control message of an outgoing datagram.
void put_control(struct msghdr *message, int level, int type, const void *data, size_t size)
{
    struct cmsghdr *c = CMSG_FIRSTHDR(message);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    memcpy(CMSG_DATA(c), data, size);
    message->msg_controllen = CMSG_SPACE(size);
}

}  // namespace

ssize_t sock_recv_with_dest_addr(int fd, void *buffer, size_t length, int flags,
                                 struct sockaddr *sender, struct sockaddr *destination,
                                 socklen_t sender_size)
{
    struct iovec vector = {buffer, length};
    ControlArea control;
    struct msghdr message = datagram_message(&vector, sender, sender_size, &control);
    const ssize_t r = recvmsg(fd, &message, flags);
    if (r < 0)
        return r;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            auto *to = reinterpret_cast<struct sockaddr_in *>(destination);
            to->sin_family = AF_INET;
            to->sin_addr = info.ipi_addr;
            break;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
            struct in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            auto *to = reinterpret_cast<struct sockaddr_in6 *>(destination);
            to->sin6_family = AF_INET6;
            to->sin6_addr = info.ipi6_addr;
            break;
        }
    }
    return r;
}

ssize_t sock_send_from_addr(int fd, const void *data, size_t length, int flags,
                            const struct sockaddr *destination, const struct sockaddr *source,
                            socklen_t destination_size)
{
    struct iovec vector = {const_cast<void *>(data), length};
    ControlArea control;
    struct msghdr message = datagram_message(
        &vector, const_cast<struct sockaddr *>(destination), destination_size, &control);
    if (source->sa_family == AF_INET) {
        struct in_pktinfo info {};
        info.ipi_spec_dst = reinterpret_cast<const struct sockaddr_in *>(source)->sin_addr;
        put_control(&message, IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
    } else if (source->sa_family == AF_INET6) {
        struct in6_pktinfo info {};
        info.ipi6_addr = reinterpret_cast<const struct sockaddr_in6 *>(source)->sin6_addr;
        put_control(&message, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
    } else {
        return sendto(fd, data, length, flags, destination, destination_size);
    }
    return sendmsg(fd, &message, flags);
}
