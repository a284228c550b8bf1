// ip route: adding, changing and deleting routes, asking which route the
// kernel would use, and listing or flushing routes with filters.
#include "rtnl.h"  // first: the interface headers in order

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ip.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Adds, changes, deletes, queries, lists and flushes kernel routes over routing netlink.
// iproute_command picks the operation and, for changes, its flags; iproute_modify and iproute_get
// build a message from the words, send it and, for a query, print the answer. For listings and
// flushes, iproute_list_or_flush fills g_route_filter before walking a dump, and print_route hands
// the messages to iproute_print, which drops routes the filter rejects. When flush_buffer is set,
// the survivors are queued there as delete requests rather than printed. The filter is global, so
// route_filter_reset has to run before a new query or listing.
struct RouteFilter {
    int table;  // 254 main, 0 all, -1 the cache
    char *flush_buffer;
    size_t flush_used;
    RtnetlinkHandle *handle;
    uint32_t scope;
    uint32_t scope_mask;
    int oif;
    int iif;
    InetPrefix via;
    InetPrefix root_dst;
    InetPrefix match_dst;
    InetPrefix root_src;
    InetPrefix match_src;
};

RouteFilter g_route_filter;

// Zero families switch the prefix tests off and a zero scope mask accepts every scope. The match
// lengths become -1 because 0 is a real prefix length, that of a default route.
void route_filter_reset()
{
    memset(&g_route_filter, 0, sizeof g_route_filter);
    g_route_filter.match_dst.bitlen = -1;
    g_route_filter.match_src.bitlen = -1;
}

// Limits the attributes of an outgoing request. The union below is larger because iproute_get
// receives the kernel's answer in the same buffer.
constexpr size_t ROUTE_REQUEST_SIZE = 1052;
constexpr size_t METRICS_SIZE = 256;

union RouteRequest {
    struct nlmsghdr header;
    char bytes[8192];  // room for any answer the kernel sends back
};

// Empties the batch so that the caller can go on filling from offset 0. A failed send ends the
// program, so the deletes after it are not attempted.
void send_flush_batch(RouteFilter *filter)
{
    if (netlink_send_checked(filter->handle, filter->flush_buffer, filter->flush_used) < 0) {
        msg_print_error_errno_text("can't send flush request");
        msg_die_silently();
    }
    filter->flush_used = 0;
}

// Whether the route's address attribute lies in the prefix (root: the
// route is at least as long as the prefix; match: at most as long).
bool prefix_selects(const InetPrefix *prefix, bool root, int family, int length,
                    struct rtattr *attr)
{
    if (!prefix->family)
        return true;
    if (family != prefix->family)
        return false;
    InetPrefix route;
    // A default route carries no address attribute; zero filling lets it compare as the all-zero
    // address.
    memset(&route, 0, sizeof route);
    if (attr) {
        size_t n = RTA_PAYLOAD(attr);
        memcpy(route.data, RTA_DATA(attr), n > 16 ? 16 : n);
    }
    if (root)
        return length >= prefix->bitlen && ipprefix_match(&route, prefix, prefix->bitlen) == 0;
    if (prefix->bitlen >= 0 && prefix->bitlen < length)
        return false;
    return ipprefix_match(&route, prefix, length) == 0;
}

}  // namespace

// Applies the shared filter, then queues a delete or prints one line. A message of another type is
// reported on stderr and passed over, while one too short for its header is fatal.
int iproute_print(struct nlmsghdr *message)
{
    RouteFilter *filter = &g_route_filter;
    if (message->nlmsg_type != RTM_NEWROUTE && message->nlmsg_type != RTM_DELROUTE) {
        fprintf(stderr, "Not a route: %08x %08x %08x\n", message->nlmsg_len,
                message->nlmsg_type, message->nlmsg_flags);
        return 0;
    }
    if (filter->flush_buffer && message->nlmsg_type != RTM_NEWROUTE)
        return 0;
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        msg_die("wrong nlmsg len %d", int(message->nlmsg_len));
    auto *r = static_cast<struct rtmsg *>(NLMSG_DATA(message));
    struct rtattr *attrs[RTA_MAX + 1];
    netlink_index_attrs(attrs, RTA_MAX, RTM_RTA(r),
                        int(message->nlmsg_len - NLMSG_LENGTH(sizeof *r)));
    uint32_t table = attrs[RTA_TABLE] ? rta_u32(attrs[RTA_TABLE]) : r->rtm_table;
    bool cloned = r->rtm_flags & RTM_F_CLONED;
    if (r->rtm_family == AF_INET6) {
        // For IPv6, cached routes are told apart here by the cloned flag: a table number excludes
        // them, -1 keeps nothing else, and 0 lets both kinds through.
        if (filter->table > 0 && (cloned || int(table) != filter->table))
            return 0;
        if (filter->table < 0 && !cloned)
            return 0;
    } else if (filter->table > 0 && int(table) != filter->table) {
        return 0;
    }
    // The XOR leaves the bits in which the scopes differ, and the mask picks those that count:
    // link (253) against host (254) gives 3, so under a full mask the route is skipped.
    if ((r->rtm_scope ^ filter->scope) & filter->scope_mask)
        return 0;
    if (!prefix_selects(&filter->root_dst, true, r->rtm_family, r->rtm_dst_len,
                        attrs[RTA_DST]) ||
        !prefix_selects(&filter->match_dst, false, r->rtm_family, r->rtm_dst_len,
                        attrs[RTA_DST]) ||
        !prefix_selects(&filter->root_src, true, r->rtm_family, r->rtm_src_len,
                        attrs[RTA_SRC]) ||
        !prefix_selects(&filter->match_src, false, r->rtm_family, r->rtm_src_len,
                        attrs[RTA_SRC]))
        return 0;
    if (filter->oif && (!attrs[RTA_OIF] || int(rta_u32(attrs[RTA_OIF])) != filter->oif))
        return 0;
    if (filter->flush_buffer) {
        // The kernel keeps an unreachable IPv6 default route with the highest possible metric as a
        // built-in entry. Queueing it on each pass would keep the flush loop from ending, because
        // that loop stops only when a dump queues nothing.
        if (r->rtm_family == AF_INET6 && r->rtm_dst_len == 0 &&
            r->rtm_type == RTN_UNREACHABLE && attrs[RTA_PRIORITY] &&
            rta_u32(attrs[RTA_PRIORITY]) == 0xffffffffu)
            return 0;
        // The space is counted in aligned bytes, since the next message in the batch must start on
        // a 4-byte boundary.
        size_t length = NLMSG_ALIGN(message->nlmsg_len);
        if (filter->flush_used + length > IP_FLUSH_BUFFER_SIZE)
            send_flush_batch(filter);
        auto *copy =
            reinterpret_cast<struct nlmsghdr *>(filter->flush_buffer + filter->flush_used);
        // The copied route already describes itself fully, so a new type, flags and sequence
        // number turn it into a delete request.
        memcpy(copy, message, message->nlmsg_len);
        copy->nlmsg_type = RTM_DELROUTE;
        copy->nlmsg_flags = NLM_F_REQUEST;
        copy->nlmsg_seq = ++filter->handle->seq;
        filter->flush_used += length;
        return 0;
    }
    int host_length = r->rtm_family == AF_INET6 ? 128 : 32;
    if (message->nlmsg_type == RTM_DELROUTE)
        printf("Deleted ");
    if (r->rtm_type != RTN_UNICAST)
        printf("%s ", route_type_to_text(r->rtm_type));
    if (attrs[RTA_DST]) {
        const char *text = ipaddr_to_text(r->rtm_family, RTA_DATA(attrs[RTA_DST]));
        if (r->rtm_dst_len != host_length)
            printf("%s/%u ", text, r->rtm_dst_len);
        else
            printf("%s ", text);
    } else if (r->rtm_dst_len) {
        printf("0/%d ", r->rtm_dst_len);
    } else {
        printf("default ");
    }
    if (attrs[RTA_SRC]) {
        const char *text = ipaddr_to_text(r->rtm_family, RTA_DATA(attrs[RTA_SRC]));
        if (r->rtm_src_len != host_length)
            printf("from %s/%u ", text, r->rtm_src_len);
        else
            printf("from %s ", text);
    } else if (r->rtm_src_len) {
        printf("from 0/%u ", r->rtm_src_len);
    }
    if (attrs[RTA_GATEWAY] && filter->via.bitlen != host_length)
        printf("via %s ", ipaddr_to_text(r->rtm_family, RTA_DATA(attrs[RTA_GATEWAY])));
    if (attrs[RTA_OIF])
        printf("dev %s ", ifcache_index_to_name(int(rta_u32(attrs[RTA_OIF]))));
    // The table is named only when all tables are listed, and main is left unnamed as the usual
    // case.
    if (table && table != RT_TABLE_MAIN && filter->table == 0)
        printf("table %s ", rtnames_table_to_text(table));
    // Scope 0, universe, is the unmarked case. With a full scope mask the lines that get this far
    // share one scope, so it is not repeated.
    if (!cloned && r->rtm_scope && filter->scope_mask != 0xffffffffu)
        printf("scope %s ", rtnames_scope_to_text(r->rtm_scope));
    if (attrs[RTA_PREFSRC])
        printf(" src %s ", ipaddr_to_text(r->rtm_family, RTA_DATA(attrs[RTA_PREFSRC])));
    if (attrs[RTA_PRIORITY])
        printf(" metric %d ", int(rta_u32(attrs[RTA_PRIORITY])));
    if (r->rtm_flags & RTNH_F_DEAD)
        printf("dead ");
    if (r->rtm_flags & RTNH_F_ONLINK)
        printf("onlink ");
    if (r->rtm_flags & RTNH_F_PERVASIVE)
        printf("pervasive ");
    if (r->rtm_flags & RTM_F_NOTIFY)
        printf("notify ");
    if (r->rtm_family == AF_INET6) {
        if (cloned)
            printf("%c    cache ", g_ip_options.separator);
        if (attrs[RTA_CACHEINFO]) {
            auto *ci = static_cast<struct rta_cacheinfo *>(RTA_DATA(attrs[RTA_CACHEINFO]));
            // The kernel gives the expiry in clock ticks, and the division rounds down to whole
            // seconds.
            if (ci->rta_expires)
                printf(" expires %dsec", int(ci->rta_expires / psched_ticks_per_second()));
            if (ci->rta_error)
                printf(" error %d", int(ci->rta_error));
        }
    }
    if (attrs[RTA_IIF] && !filter->iif)
        printf(" iif %s", ifcache_index_to_name(int(rta_u32(attrs[RTA_IIF]))));
    putchar('\n');
    return 0;
}

namespace {

int print_route(const struct sockaddr_nl *, struct nlmsghdr *message, void *)
{
    return iproute_print(message);
}

// Builds one add, change or delete request and returns 0, or 2 when the transaction fails.
// Attributes go straight into the message as words are read, but the device, metrics and default
// scope wait until all words are known.
int iproute_modify(int type, int extra_flags, char **words)
{
    RouteRequest request;
    memset(&request, 0, sizeof request);
    struct nlmsghdr *h = &request.header;
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    h->nlmsg_flags = uint16_t(NLM_F_REQUEST | extra_flags);
    h->nlmsg_type = uint16_t(type);
    auto *r = static_cast<struct rtmsg *>(NLMSG_DATA(h));
    r->rtm_family = g_ip_options.family;
    r->rtm_table = RT_TABLE_MAIN;
    if (type == RTM_DELROUTE) {
        // For a delete, the kernel takes RT_SCOPE_NOWHERE as any scope. Type and protocol stay
        // zero so that they do not narrow the match either.
        r->rtm_scope = RT_SCOPE_NOWHERE;
    } else {
        r->rtm_protocol = RTPROT_BOOT;
        r->rtm_type = RTN_UNICAST;
    }
    union {
        struct rtattr attr;
        char bytes[METRICS_SIZE];
    } metrics;
    memset(&metrics, 0, sizeof metrics);
    metrics.attr.rta_type = RTA_METRICS;
    // The metrics are gathered in an attribute of their own, which starts as a bare header; a
    // length still equal to RTA_LENGTH(0) later means that no metric was given.
    metrics.attr.rta_len = RTA_LENGTH(0);
    uint32_t locks = 0;
    bool gateway = false, scope_given = false, have_destination = false;
    const char *device = nullptr;

    static const char keywords[] = "src\0via\0mtu\0advmss\0scope\0protocol\0table\0dev\0oif\0"
                                   "to\0metric\0onlink\0";
    for (; *words; words++) {
        int k = str_index_in_list_abbrev(keywords, *words);
        const char *keyword = *words;
        // Fetches the value of keywords that have one. onlink has none, to fetches its own below,
        // and an unknown word is itself the start of a destination.
        if (k >= 0 && k != 9 && k != 11)
            words = ipargs_next_or_die(words);
        switch (k) {
        case 0:
        case 1: {  // src, via
            InetPrefix address;
            ipaddr_parse_or_die(&address, *words, r->rtm_family);
            // Without a family option the first address fixes the family, and later addresses are
            // parsed against it.
            if (!r->rtm_family)
                r->rtm_family = address.family;
            netlink_put_attr(h, ROUTE_REQUEST_SIZE, k == 0 ? RTA_PREFSRC : RTA_GATEWAY,
                             address.data, address.bytelen);
            if (k == 1)
                gateway = true;
            break;
        }
        case 2:
        case 3: {  // mtu, advmss
            int metric = k == 2 ? RTAX_MTU : RTAX_ADVMSS;
            if (strcmp(*words, "lock") == 0) {
                // The bit number is the metric's own: mtu lock 1400 sets 1 << 2 = 0x04 and then
                // still stores 1400 as the value.
                locks |= 1u << metric;
                words = ipargs_next_or_die(words);
            }
            netlink_put_nested_u32_attr(&metrics.attr, METRICS_SIZE, metric,
                                        num_parse_u32_arg_or_die(*words, keyword));
            break;
        }
        case 4: {
            uint32_t scope;
            if (rtnames_scope_from_text(&scope, *words) != 0)
                ipargs_invalid_or_die(*words, "scope");
            r->rtm_scope = uint8_t(scope);
            scope_given = true;
            break;
        }
        case 5: {
            uint32_t protocol;
            if (rtnames_proto_from_text(&protocol, *words) != 0)
                ipargs_invalid_or_die(*words, "protocol");
            r->rtm_protocol = uint8_t(protocol);
            break;
        }
        case 6: {
            uint32_t table;
            if (rtnames_table_from_text(&table, *words) != 0)
                ipargs_invalid_or_die(*words, "table");
            // Numbers up to 255 fit the header field; table 1000 goes into RTA_TABLE instead, with
            // the field left unspecified.
            if (table < 256) {
                r->rtm_table = uint8_t(table);
            } else {
                r->rtm_table = RT_TABLE_UNSPEC;
                netlink_put_u32_attr(h, ROUTE_REQUEST_SIZE, RTA_TABLE, table);
            }
            break;
        }
        case 7:
        case 8:
            device = *words;
            break;
        case 10:
            netlink_put_u32_attr(h, ROUTE_REQUEST_SIZE, RTA_PRIORITY,
                                 num_parse_u32_arg_or_die(*words, keyword));
            break;
        case 11:
            r->rtm_flags |= RTNH_F_ONLINK;
            break;
        default: {  // [TYPE] PREFIX, or "to" PREFIX
            if (k == 9)
                words = ipargs_next_or_die(words);
            int route_type;
            if (k != 9 && !(**words >= '0' && **words <= '9') &&
                route_type_from_text(&route_type, *words) == 0) {
                r->rtm_type = uint8_t(route_type);
                words = ipargs_next_or_die(words);
            }
            if (have_destination)
                ipargs_garbage_or_die("to", *words);
            InetPrefix destination;
            ipprefix_parse_or_die(&destination, *words, r->rtm_family);
            if (!r->rtm_family)
                r->rtm_family = destination.family;
            r->rtm_dst_len = uint8_t(destination.bitlen);
            // A destination with no address bytes is described by its prefix length alone, without
            // an RTA_DST attribute.
            if (destination.bytelen)
                netlink_put_attr(h, ROUTE_REQUEST_SIZE, RTA_DST, destination.data,
                                 destination.bytelen);
            have_destination = true;
            break;
        }
        }
    }
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    if (device) {
        ifcache_load(&handle);
        netlink_put_u32_attr(h, ROUTE_REQUEST_SIZE, RTA_OIF, uint32_t(iface_index_or_die(device)));
    }
    // The lock bits are added last, as one value, so that several lock words combine: mtu and
    // advmss give 0x04 | 0x100 = 0x104. The payload is then copied without its outer header,
    // because netlink_put_attr is given the RTA_METRICS type itself.
    if (metrics.attr.rta_len > RTA_LENGTH(0) || locks) {
        if (locks)
            netlink_put_nested_u32_attr(&metrics.attr, METRICS_SIZE, RTAX_LOCK, locks);
        netlink_put_attr(h, ROUTE_REQUEST_SIZE, RTA_METRICS, RTA_DATA(&metrics.attr),
                         RTA_PAYLOAD(&metrics.attr));
    }
    // An explicit scope wins over these defaults. A new unicast route without a gateway is reached
    // directly and gets link scope; with one it keeps the zero from the cleared request, which is
    // universe. Local and NAT routes get host scope.
    if (!scope_given) {
        switch (r->rtm_type) {
        case RTN_UNSPEC:
        case RTN_UNICAST:
            if (type == RTM_DELROUTE)
                r->rtm_scope = RT_SCOPE_NOWHERE;
            else if (!gateway)
                r->rtm_scope = RT_SCOPE_LINK;
            break;
        case RTN_LOCAL:
        case RTN_NAT:
            r->rtm_scope = RT_SCOPE_HOST;
            break;
        case RTN_BROADCAST:
        case RTN_ANYCAST:
        case RTN_MULTICAST:
            r->rtm_scope = RT_SCOPE_LINK;
            break;
        default:
            break;
        }
    }
    // Left until now so that any address among the words could set the family first.
    if (!r->rtm_family)
        r->rtm_family = AF_INET;
    int status = netlink_transact(&handle, h, nullptr) < 0 ? 2 : 0;
    netlink_route_close(&handle);
    return status;
}

// Asks the kernel which route it would use for a destination and prints the answer. Words that
// match no keyword are parsed as the destination, so to is optional.
int iproute_get(char **words)
{
    route_filter_reset();
    RouteRequest request;
    memset(&request, 0, sizeof request);
    struct nlmsghdr *h = &request.header;
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    h->nlmsg_flags = NLM_F_REQUEST;
    h->nlmsg_type = RTM_GETROUTE;
    auto *r = static_cast<struct rtmsg *>(NLMSG_DATA(h));
    r->rtm_family = g_ip_options.family;
    const char *iif = nullptr, *oif = nullptr;
    bool connected = false, from = false, destination = false;
    static const char keywords[] = "from\0iif\0oif\0dev\0notify\0connected\0to\0";
    for (; *words; words++) {
        int k = str_index_in_list(keywords, *words);
        switch (k) {
        case 0: {
            words = ipargs_next_or_die(words);
            InetPrefix source;
            ipprefix_parse_or_die(&source, *words, r->rtm_family);
            if (!r->rtm_family)
                r->rtm_family = source.family;
            if (source.bytelen)
                netlink_put_attr(h, ROUTE_REQUEST_SIZE, RTA_SRC, source.data, source.bytelen);
            r->rtm_src_len = uint8_t(source.bitlen);
            from = true;
            break;
        }
        case 1:
            words = ipargs_next_or_die(words);
            iif = *words;
            break;
        case 2:
        case 3:
            words = ipargs_next_or_die(words);
            oif = *words;
            break;
        case 4:
            r->rtm_flags |= RTM_F_NOTIFY;
            break;
        case 5:
            connected = true;
            break;
        default: {
            if (k == 6)
                words = ipargs_next_or_die(words);
            InetPrefix target;
            ipprefix_parse_or_die(&target, *words, r->rtm_family);
            if (!r->rtm_family)
                r->rtm_family = target.family;
            if (target.bytelen)
                netlink_put_attr(h, ROUTE_REQUEST_SIZE, RTA_DST, target.data, target.bytelen);
            r->rtm_dst_len = uint8_t(target.bitlen);
            destination = true;
            break;
        }
        }
    }
    if (!destination)
        msg_die_text("need at least destination address");
    if (!r->rtm_family)
        r->rtm_family = AF_INET;
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    ifcache_load(&handle);
    if (iif)
        netlink_put_u32_attr(h, ROUTE_REQUEST_SIZE, RTA_IIF, uint32_t(iface_index_or_die(iif)));
    if (oif)
        netlink_put_u32_attr(h, ROUTE_REQUEST_SIZE, RTA_OIF, uint32_t(iface_index_or_die(oif)));
    // The answer overwrites the request in the same buffer, and r, which points just past the
    // fixed header, now reads the answer's body.
    if (netlink_transact(&handle, h, h) < 0)
        return 2;
    // With connected, the first answer is edited in place and sent back as a second request, this
    // time with the source address that the kernel chose. A from word has already fixed the
    // source, so the second lookup is then skipped.
    if (connected && !from) {
        if (h->nlmsg_type != RTM_NEWROUTE)
            msg_die_text("not a route?");
        int length = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof(struct rtmsg)));
        if (length < 0)
            msg_die("wrong len %d", int(h->nlmsg_len));
        struct rtattr *attrs[RTA_MAX + 1];
        netlink_index_attrs(attrs, RTA_MAX, RTM_RTA(r), length);
        if (attrs[RTA_PREFSRC]) {
            // The attribute pointers lead into h, so changing a type edits the message itself. The
            // source length follows from the payload: 4 bytes give 32, 16 bytes give 128.
            attrs[RTA_PREFSRC]->rta_type = RTA_SRC;
            r->rtm_src_len = uint8_t(8 * RTA_PAYLOAD(attrs[RTA_PREFSRC]));
        } else if (!attrs[RTA_SRC]) {
            msg_die_text("can't connect the route");
        }
        // Type 0 blanks an attribute without moving the ones after it. The kernel's own choice of
        // device or gateway must not bind the second lookup, while a device named by the user
        // stays in.
        if (!oif && attrs[RTA_OIF])
            attrs[RTA_OIF]->rta_type = 0;
        if (attrs[RTA_GATEWAY])
            attrs[RTA_GATEWAY]->rta_type = 0;
        if (!iif && attrs[RTA_IIF])
            attrs[RTA_IIF]->rta_type = 0;
        h->nlmsg_type = RTM_GETROUTE;
        h->nlmsg_flags = NLM_F_REQUEST;
        if (netlink_transact(&handle, h, h) < 0)
            return 2;
    }
    iproute_print(h);
    netlink_route_close(&handle);
    return 0;
}

// A prefix word after "from" or "to", with its optional root/match/exact.
void parse_selector(char ***cursor, const char *list, InetPrefix *root, InetPrefix *match,
                    int family)
{
    char **words = ipargs_next_or_die(*cursor);
    int k = str_index_in_list_abbrev(list, *words);
    InetPrefix prefix;
    // 11 to 13 are the positions of root, match and exact in the keyword list of
    // iproute_list_or_flush, so that list and these numbers must change together. A plain prefix
    // is treated as exact.
    if (k >= 11 && k <= 13) {
        words = ipargs_next_or_die(words);
        ipprefix_parse_or_die(&prefix, *words, family);
        if (k == 11)
            *root = prefix;
        else if (k == 12)
            *match = prefix;
        else
            *root = *match = prefix;
    } else {
        ipprefix_parse_or_die(&prefix, *words, family);
        *root = *match = prefix;
    }
    *cursor = words;
}

// Lists once, or flushes by repeating the dump until no route is queued. A flush without any words
// is refused, so a bare command does not clear the main table.
int iproute_list_or_flush(char **words, bool flush)
{
    RouteFilter *filter = &g_route_filter;
    route_filter_reset();
    filter->table = RT_TABLE_MAIN;
    if (flush && !*words)
        ipargs_requires_or_die("\"ip route flush\"");
    static const char keywords[] = "protocol\0dev\0oif\0iif\0via\0table\0cache\0from\0to\0scope\0"
                                   "all\0root\0match\0exact\0main\0";
    const char *oif = nullptr, *iif = nullptr;
    int family = g_ip_options.family;
    for (; *words; words++) {
        int k = str_index_in_list_abbrev(keywords, *words);
        switch (k) {
        case 0: {
            words = ipargs_next_or_die(words);
            uint32_t protocol;
            if (strcmp(*words, "all") != 0 && rtnames_proto_from_text(&protocol, *words) != 0)
                ipargs_invalid_or_die(*words, "protocol");
            break;
        }
        case 3:
            words = ipargs_next_or_die(words);
            iif = *words;
            break;
        case 4:
            words = ipargs_next_or_die(words);
            ipprefix_parse_or_die(&filter->via, *words, family);
            break;
        case 5: {
            words = ipargs_next_or_die(words);
            int t = str_index_in_list_abbrev(keywords, *words);
            // The same keyword list serves for the table's name: cache is stored as -1 and all as
            // 0. Words that are none of cache, all and main go to the table lookup, which takes
            // the rest.
            if (t == 6) {
                filter->table = -1;
            } else if (t == 10) {
                filter->table = 0;
            } else if (t != 14) {
                uint32_t table;
                if (rtnames_table_from_text(&table, *words) != 0)
                    ipargs_invalid_or_die(*words, "table");
                filter->table = int(table);
            }
            break;
        }
        case 6:
            filter->table = -1;
            break;
        case 7:
            parse_selector(&words, keywords, &filter->root_src, &filter->match_src, family);
            break;
        case 8:
            parse_selector(&words, keywords, &filter->root_dst, &filter->match_dst, family);
            break;
        case 9: {
            words = ipargs_next_or_die(words);
            ipargs_scope_filter_or_die(*words, &filter->scope, &filter->scope_mask);
            break;
        }
        case 1:
        case 2:
            words = ipargs_next_or_die(words);
            [[fallthrough]];
        // An unmatched word is taken as a device name, so list eth0 means the same as list dev
        // eth0; dev and oif differ only in moving on to their value first.
        default:
            oif = *words;
            break;
        }
    }
    // IPv4 is the default for a single table or the cache; with all tables the family stays 0 and
    // is not narrowed.
    if (!family && filter->table != 0)
        family = AF_INET;
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    ifcache_load(&handle);
    if (oif)
        filter->oif = iface_index_or_die(oif);
    if (iif)
        filter->iif = iface_index_or_die(iif);

    if (flush) {
        // The IPv4 cache is flushed by a write to the proc file, so that case returns before any
        // route is dumped or deleted.
        if (filter->table == -1 && family != AF_INET6) {
            int fd = fd_open_with_warning("/proc/sys/net/ipv4/route/flush", O_WRONLY);
            if (fd >= 0) {
                if (write(fd, "-1", 2) < 2)
                    msg_print_error_text("can't flush routing cache");
                close(fd);
            }
            if (family == AF_INET)
                return 0;
        }
        alignas(struct nlmsghdr) char flush_buffer[IP_FLUSH_BUFFER_SIZE];
        filter->flush_buffer = flush_buffer;
        filter->handle = &handle;
        // Each pass deletes what the dump found and dumps again to confirm. There is no limit on
        // the passes, so a route that cannot be deleted has to be filtered out in iproute_print.
        // Batches that filled up during the walk have already gone out; the last one is sent here.
        for (;;) {
            filter->flush_used = 0;
            netlink_send_dump_request(&handle, family, RTM_GETROUTE);
            netlink_walk_dump(&handle, print_route, nullptr);
            if (!filter->flush_used)
                break;
            if (netlink_send_checked(&handle, flush_buffer, filter->flush_used) < 0) {
                msg_print_error_errno_text("can't send flush request");
                return 1;
            }
        }
        netlink_route_close(&handle);
        return 0;
    }
    // The cache request is built by hand because it must carry RTM_F_CLONED in its body, for which
    // netlink_send_dump_request takes no argument.
    if (filter->table == -1) {
        struct {
            struct nlmsghdr header;
            struct rtmsg body;
        } request;
        memset(&request, 0, sizeof request);
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_GETROUTE;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
        // The handle records the same number as dump_seq, which ties the replies to this request.
        request.header.nlmsg_seq = handle.dump_seq = ++handle.seq;
        request.body.rtm_family = uint8_t(family);
        request.body.rtm_flags = RTM_F_CLONED;
        struct sockaddr_nl kernel;
        // The port number left at zero addresses the kernel.
        memset(&kernel, 0, sizeof kernel);
        kernel.nl_family = AF_NETLINK;
        sock_send_to_or_die(handle.fd, &request, sizeof request,
                            reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel);
    } else {
        netlink_send_dump_request(&handle, family, RTM_GETROUTE);
    }
    netlink_walk_dump(&handle, print_route, nullptr);
    netlink_route_close(&handle);
    return 0;
}

}  // namespace

// Picks the operation from the first word and passes on the rest. With no words at all it lists.
int iproute_command(char **words)
{
    // The one-letter entry makes a mean add, although append starts with the same letter. The case
    // labels are positions in this list.
    static const char commands[] = "a\0add\0append\0change\0chg\0delete\0get\0list\0show\0"
                                   "prepend\0replace\0test\0flush\0";
    int k = *words ? str_index_in_list_abbrev(commands, *words) : 7;
    if (k < 0)
        ipargs_invalid_or_die(*words, "ip");
    if (*words)
        words++;
    switch (k) {
    case 0:
    case 1:
        // The flags carry the difference between the changing commands: add fails if the route
        // exists, change needs one to replace, and replace does either. test sets NLM_F_EXCL
        // without NLM_F_CREATE, so it does not ask for a new route.
        return iproute_modify(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, words);
    case 2:
        return iproute_modify(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, words);
    case 3:
    case 4:
        return iproute_modify(RTM_NEWROUTE, NLM_F_REPLACE, words);
    case 5:
        return iproute_modify(RTM_DELROUTE, 0, words);
    case 6:
        return iproute_get(words);
    case 9:
        return iproute_modify(RTM_NEWROUTE, NLM_F_CREATE, words);
    case 10:
        return iproute_modify(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, words);
    case 11:
        return iproute_modify(RTM_NEWROUTE, NLM_F_EXCL, words);
    case 12:
        return iproute_list_or_flush(words, true);
    default:
        return iproute_list_or_flush(words, false);
    }
}
