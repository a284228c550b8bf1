// ip neigh (listing and flushing the neighbour table) and ip rule
// (listing, adding and deleting policy-routing rules).
#include "rtnl.h"  // first: the interface headers in order

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>

#include <cstdio>
#include <cstring>

#include "applet.h"
#include "ip.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"

namespace {

// Lists and flushes neighbour entries, and lists, adds and deletes policy-routing rules, over a
// routing netlink handle. ipneigh_list_or_flush turns the command words into g_neigh_filter and
// walks a dump, whose messages reach ipneigh_print through print_neighbour. That printer reads the
// shared filter: with flush_buffer set it queues a delete request instead of printing, and the
// flush loop sends what is left after the walk. The filter therefore has to be complete before a
// walk starts. Rules use no filter: iprule_modify builds one request from the words, and
// iprule_print decodes the same header for listings.
struct NeighFilter {
    uint8_t family;
    int index;
    uint32_t state;
    char *flush_buffer;
    size_t flush_used;
    int flushed;
    RtnetlinkHandle *handle;
    InetPrefix destination;
};

NeighFilter g_neigh_filter;

// Lies above the eight state bits, which end at 0x80, and stands for an entry whose state is zero,
// since no bit test could select that.
constexpr uint32_t NUD_NO_STATE = 0x100;

// Runs parallel to neighbour_state_bits: stale at index 4 gives 0x04, and none at index 3 gives
// 0x100. The two lists must be changed together.
const char neighbour_state_names[] =
    "permanent\0reachable\0noarp\0none\0stale\0incomplete\0delay\0probe\0failed\0";
const uint32_t neighbour_state_bits[] = {0x80, 0x02, 0x40, 0x100, 0x04, 0x01, 0x08, 0x10, 0x20};

}  // namespace

// Checks the header fields first, then the attributes, and ends by queueing a delete or printing
// one line. A filtered entry returns 0 just like a printed one; a wrong type or short message is
// fatal.
int ipneigh_print(struct nlmsghdr *message)
{
    NeighFilter *filter = &g_neigh_filter;
    if (message->nlmsg_type != RTM_NEWNEIGH && message->nlmsg_type != RTM_DELNEIGH)
        msg_die("not RTM_NEWNEIGH: %08x %08x %08x", message->nlmsg_len, message->nlmsg_type,
                message->nlmsg_flags);
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
        msg_die("BUG: wrong nlmsg len %d", int(message->nlmsg_len));
    if (filter->flush_buffer && message->nlmsg_type != RTM_NEWNEIGH)
        return 0;
    auto *nd = static_cast<struct ndmsg *>(NLMSG_DATA(message));
    if (filter->family && nd->ndm_family != filter->family)
        return 0;
    if (filter->index && filter->index != nd->ndm_ifindex)
        return 0;
    // An entry is dropped when none of its state bits are wanted, it is no proxy entry, it is not
    // a zero-state entry admitted by NUD_NO_STATE, and it is not DECnet. Under the listing mask
    // 0xbf a NOARP entry (0x40) yields 0 and is skipped, while a STALE one (0x04) passes.
    if (!(filter->state & nd->ndm_state) && !(nd->ndm_flags & NTF_PROXY) &&
        (nd->ndm_state || !(filter->state & NUD_NO_STATE)) && nd->ndm_family != AF_DECnet)
        return 0;
    struct rtattr *attrs[NDA_MAX + 1];
    netlink_index_attrs(attrs, NDA_MAX, reinterpret_cast<struct rtattr *>(nd + 1),
                        int(message->nlmsg_len - NLMSG_LENGTH(sizeof *nd)));
    if (filter->destination.family && filter->destination.bitlen > 0) {
        InetPrefix address;
        memset(&address, 0, sizeof address);
        // An entry without NDA_DST is compared as the all-zero address. The copy stops at 16
        // bytes, the length of an IPv6 address, whatever length the attribute claims.
        if (attrs[NDA_DST]) {
            size_t n = RTA_PAYLOAD(attrs[NDA_DST]);
            memcpy(address.data, RTA_DATA(attrs[NDA_DST]), n > 16 ? 16 : n);
        }
        if (filter->destination.family != nd->ndm_family ||
            ipprefix_match(&address, &filter->destination, filter->destination.bitlen) != 0)
            return 0;
    }
    if (filter->flush_buffer) {
        // Messages sharing a buffer must start on 4-byte boundaries, so one of 73 bytes takes up
        // 76. A batch that has no room for the next message is sent first, and filling starts
        // again at offset 0.
        size_t length = NLMSG_ALIGN(message->nlmsg_len);
        if (filter->flush_used + length > IP_FLUSH_BUFFER_SIZE) {
            if (netlink_send_checked(filter->handle, filter->flush_buffer, filter->flush_used) <
                0) {
                msg_print_error_errno_text("can't send flush request");
                msg_die_silently();
            }
            filter->flush_used = 0;
        }
        auto *copy =
            reinterpret_cast<struct nlmsghdr *>(filter->flush_buffer + filter->flush_used);
        // The dumped entry already holds the family, interface and address that identify it, so
        // rewriting the header is enough to turn it into a delete request.
        memcpy(copy, message, message->nlmsg_len);
        copy->nlmsg_type = RTM_DELNEIGH;
        copy->nlmsg_flags = NLM_F_REQUEST;
        copy->nlmsg_seq = ++filter->handle->seq;
        filter->flush_used += length;
        // Counts across the whole round, whereas flush_used restarts with each batch, so the
        // caller can report the full number of deletions.
        filter->flushed++;
        return 0;
    }
    if (attrs[NDA_DST])
        printf("%s ", ipaddr_to_text(nd->ndm_family, RTA_DATA(attrs[NDA_DST])));
    if (!filter->index)
        printf("dev %s ", ifcache_index_to_name(nd->ndm_ifindex));
    if (attrs[NDA_LLADDR]) {
        char text[64];
        printf("lladdr %s",
               hwaddr_to_text(static_cast<unsigned char *>(RTA_DATA(attrs[NDA_LLADDR])),
                              int(RTA_PAYLOAD(attrs[NDA_LLADDR])), 1, text, sizeof text));
    }
    if (nd->ndm_flags & NTF_ROUTER)
        printf(" router");
    if (nd->ndm_flags & NTF_PROXY)
        printf(" proxy");
    if (attrs[NDA_CACHEINFO]) {
        auto *ci = static_cast<struct nda_cacheinfo *>(RTA_DATA(attrs[NDA_CACHEINFO]));
        // The cache times are in clock ticks and the division truncates: at 100 ticks per second,
        // 250 prints as 2.
        uint32_t hz = psched_ticks_per_second();
        if (ci->ndm_refcnt)
            printf(" ref %d", int(ci->ndm_refcnt));
        printf(" used %d/%d/%d", int(ci->ndm_used / hz), int(ci->ndm_confirmed / hz),
               int(ci->ndm_updated / hz));
    }
    if (attrs[NDA_PROBES])
        printf(" probes %u", rta_u32(attrs[NDA_PROBES]));
    static const char *const names[] = {"INCOMPLETE", "REACHABLE", "STALE", "DELAY",
                                        "PROBE",      "FAILED",    "NOARP", "PERMANENT"};
    char separator = ' ';
    // names is ordered by bit, so state 0x04 picks names[2], STALE. After the first name the
    // separator becomes a comma; a zero state prints no name.
    for (int i = 0; i < 8; i++)
        if (nd->ndm_state & (1u << i)) {
            printf("%c%s", separator, names[i]);
            separator = ',';
        }
    putchar('\n');
    return 0;
}

namespace {

int print_neighbour(const struct sockaddr_nl *, struct nlmsghdr *message, void *)
{
    return ipneigh_print(message);
}

// Fills the shared filter from the words, then dumps the table once to list it, or again and again
// to flush it. A flush with no words is refused, which keeps a bare command from emptying the
// table.
int ipneigh_list_or_flush(char **words, bool flush)
{
    NeighFilter *filter = &g_neigh_filter;
    memset(filter, 0, sizeof *filter);
    // A flush starts with all states but NOARP and PERMANENT, and its mask includes 0x100, so
    // zero-state entries go too. A listing starts with 0xbf, which lacks both 0x40 (NOARP) and
    // 0x100, so those entries stay hidden unless a nud word asks for them.
    filter->state = flush ? ~uint32_t(NUD_NOARP | NUD_PERMANENT) : 0xbf;
    if (flush && !*words)
        ipargs_requires_or_die("\"ip neigh flush\"");
    filter->family = g_ip_options.family;
    const char *device = nullptr;
    bool state_given = false;
    for (; *words; words++) {
        int k = str_index_in_list_abbrev("to\0dev\0nud\0", *words);
        if (k == 1) {
            words = ipargs_next_or_die(words);
            device = *words;
        } else if (k == 2) {
            words = ipargs_next_or_die(words);
            // The first nud word discards the default mask and later ones add to it: nud stale nud
            // delay gives 0x04 | 0x08 = 0x0c.
            if (!state_given)
                filter->state = 0;
            state_given = true;
            if (strcmp(*words, "all") == 0) {
                filter->state = ~0u;
                // Unlike the default flush mask, all takes in PERMANENT entries; NOARP ones must
                // still be asked for by name.
                if (flush)
                    filter->state &= ~uint32_t(NUD_NOARP);
            } else {
                int s = str_index_in_list_abbrev(neighbour_state_names, *words);
                if (s < 0)
                    ipargs_invalid_or_die(*words, "nud state");
                filter->state |= neighbour_state_bits[s];
            }
        } else {
            if (k == 0)
                words = ipargs_next_or_die(words);
            ipprefix_parse_or_die(&filter->destination, *words, filter->family);
            // Without a family option the first prefix decides the family, which then also limits
            // the dump request.
            if (!filter->family)
                filter->family = filter->destination.family;
        }
    }
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    ifcache_load(&handle);
    // The device is kept as a name until the handle is open and the interface cache has been
    // loaded through it.
    if (device)
        filter->index = iface_index_or_die(device);
    if (flush) {
        alignas(struct nlmsghdr) char flush_buffer[IP_FLUSH_BUFFER_SIZE];
        filter->state &= ~uint32_t(NUD_FAILED);
        // The global filter now points into this stack frame, so the pointer is good only until
        // this function returns.
        filter->flush_buffer = flush_buffer;
        filter->handle = &handle;
        int round = 0;
        while (round < 10) {
            filter->flush_used = 0;
            filter->flushed = 0;
            netlink_send_dump_request(&handle, filter->family, RTM_GETNEIGH);
            netlink_walk_dump(&handle, print_neighbour, nullptr);
            if (!filter->flushed)
                break;
            // ipneigh_print sends a batch only when the next message does not fit, so the last
            // batch is still waiting here. It cannot be empty: a nonzero flushed means a message
            // was copied after the last reset.
            if (netlink_send_checked(&handle, flush_buffer, filter->flush_used) < 0) {
                msg_print_error_errno_text("can't send flush request");
                msg_die_silently();
            }
            round++;
            printf("\n*** Round %d, deleting %d entries ***\n", round, filter->flushed);
            fflush(stdout);
        }
        // flushed still holds the tenth round's count, as no further dump is made to see whether
        // anything remains.
        if (round == 10 && filter->flushed)
            msg_die("*** Flush not complete bailing out after %d rounds", round);
        if (round)
            printf("*** Flush is complete after %d round(s) ***\n", round);
        else
            printf("Nothing to flush\n");
        netlink_route_close(&handle);
        return 0;
    }
    struct ndmsg request;
    memset(&request, 0, sizeof request);
    // The kernel is told only the family; device, state and prefix are tested on the replies in
    // ipneigh_print.
    request.ndm_family = filter->family;
    if (netlink_send_dump_request_data(&handle, RTM_GETNEIGH, &request, sizeof request) < 0)
        msg_die_errno_text("can't send dump request");
    netlink_walk_dump(&handle, print_neighbour, nullptr);
    netlink_route_close(&handle);
    return 0;
}

}  // namespace

int ipneigh_command(char **words)
{
    if (!*words)
        return ipneigh_list_or_flush(words, false);
    int k = str_index_in_list_abbrev("show\0flush\0", *words);
    if (k < 0)
        ipargs_invalid_or_die(*words, "ip");
    return ipneigh_list_or_flush(words + 1, k == 1);
}

// ---- ip rule ---------------------------------------------------------------------------------

namespace {

// Reads the body as an rtmsg, which has the family, prefix lengths, tos and table at the same
// offsets as the kernel's fib_rule_hdr, and rtm_type where that has the action.
int iprule_print(const struct sockaddr_nl *, struct nlmsghdr *message, void *)
{
    if (message->nlmsg_type != RTM_NEWRULE ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return -1;
    auto *r = static_cast<struct rtmsg *>(NLMSG_DATA(message));
    struct rtattr *attrs[FRA_MAX + 1];
    netlink_index_attrs(attrs, FRA_MAX, RTM_RTA(r),
                        int(message->nlmsg_len - NLMSG_LENGTH(sizeof *r)));
    int host_length = r->rtm_family == AF_INET6 ? 128 : 32;
    printf("%u:\t", attrs[FRA_PRIORITY] ? rta_u32(attrs[FRA_PRIORITY]) : 0);
    printf("from ");
    if (attrs[FRA_SRC]) {
        const char *text = ipaddr_to_text(r->rtm_family, RTA_DATA(attrs[FRA_SRC]));
        if (r->rtm_src_len != host_length)
            printf("%s/%u", text, r->rtm_src_len);
        else
            fputs(text, stdout);
    } else if (r->rtm_src_len) {
        printf("0/%d", r->rtm_src_len);
    } else {
        printf("all");
    }
    putchar(' ');
    if (attrs[FRA_DST]) {
        const char *text = ipaddr_to_text(r->rtm_family, RTA_DATA(attrs[FRA_DST]));
        if (r->rtm_dst_len != host_length)
            printf("to %s/%u ", text, r->rtm_dst_len);
        else
            printf("to %s ", text);
    } else if (r->rtm_dst_len) {
        printf("to 0/%d ", r->rtm_dst_len);
    }
    if (r->rtm_tos)
        printf("tos %s ", rtnames_dsfield_to_text(r->rtm_tos));
    if (attrs[FRA_FWMARK] || attrs[FRA_FWMASK]) {
        uint32_t mark = attrs[FRA_FWMARK] ? rta_u32(attrs[FRA_FWMARK]) : 0;
        // A mask of all ones is the plain case and is left out: mark 0x10 with mask 0xff prints as
        // 0x10/0xff, but with 0xffffffff as 0x10.
        if (attrs[FRA_FWMASK] && rta_u32(attrs[FRA_FWMASK]) != 0xffffffffu)
            printf("fwmark %#x/%#x ", mark, rta_u32(attrs[FRA_FWMASK]));
        else
            printf("fwmark %#x ", mark);
    }
    if (attrs[FRA_IFNAME])
        printf("iif %s ", static_cast<const char *>(RTA_DATA(attrs[FRA_IFNAME])));
    // The attribute takes precedence because the 8-bit header field cannot hold a table number
    // such as 1000.
    if (attrs[FRA_TABLE])
        printf("lookup %s ", rtnames_table_to_text(rta_u32(attrs[FRA_TABLE])));
    else if (r->rtm_table)
        printf("lookup %s ", rtnames_table_to_text(r->rtm_table));
    if (attrs[FRA_SUPPRESS_PREFIXLEN] && int(rta_u32(attrs[FRA_SUPPRESS_PREFIXLEN])) != -1)
        printf("%s %d ", "suppress_prefixlength", int(rta_u32(attrs[FRA_SUPPRESS_PREFIXLEN])));
    if (attrs[FRA_SUPPRESS_IFGROUP] && int(rta_u32(attrs[FRA_SUPPRESS_IFGROUP])) != -1)
        printf("%s %d ", "suppress_ifgroup", int(rta_u32(attrs[FRA_SUPPRESS_IFGROUP])));
    if (attrs[FRA_FLOW]) {
        uint32_t flow = rta_u32(attrs[FRA_FLOW]);
        if (flow > 0xffff)
            printf("realms %s/", rtnames_realm_to_text(flow >> 16));
        printf("%s ", rtnames_realm_to_text(flow & 0xffff));
    }
    if (r->rtm_type == RTN_NAT) {
        // The NAT address sits under the RTA_GATEWAY number among the FRA attributes, where
        // iprule_modify puts it for nat and map-to.
        if (attrs[RTA_GATEWAY])
            printf("map-to %s ", ipaddr_to_text(r->rtm_family, RTA_DATA(attrs[RTA_GATEWAY])));
        else
            printf("masquerade");
    } else if (r->rtm_type != RTN_UNICAST) {
        fputs(route_type_to_text(r->rtm_type), stdout);
    }
    putchar('\n');
    return 0;
}

// Reads all the words before opening the handle, so a bad word ends the program with nothing sent.
// Returns 0, or 2 when the transaction fails.
int iprule_modify(int type, char **words)
{
    union {
        struct nlmsghdr header;
        char bytes[1052];
    } request;
    const size_t capacity = sizeof request;
    memset(&request, 0, sizeof request);
    struct nlmsghdr *h = &request.header;
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    h->nlmsg_type = uint16_t(type);
    auto *r = static_cast<struct rtmsg *>(NLMSG_DATA(h));
    r->rtm_family = g_ip_options.family ? g_ip_options.family : AF_INET;
    r->rtm_protocol = RTPROT_BOOT;
    if (type == RTM_NEWRULE) {
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL;
        r->rtm_type = RTN_UNICAST;
    } else {
        h->nlmsg_flags = NLM_F_REQUEST;
    }
    // The case labels below are positions in this list, so inserting or moving a word means
    // renumbering them.
    static const char keywords[] =
        "from\0to\0preference\0order\0priority\0tos\0fwmark\0realms\0table\0lookup\0"
        "suppress_prefixlength\0suppress_ifgroup\0dev\0iif\0nat\0map-to\0type\0help\0";
    bool table_given = false;
    for (; *words; words++) {
        int k = str_index_in_list_abbrev(keywords, *words);
        if (k < 0)
            ipargs_invalid_or_die(*words, "ip");
        if (k == 17)
            applet_print_usage_exit();
        const char *keyword = *words;
        words = ipargs_next_or_die(words);
        switch (k) {
        case 0:
        case 1: {
            InetPrefix prefix;
            ipprefix_parse_or_die(&prefix, *words, r->rtm_family);
            if (k == 0)
                r->rtm_src_len = uint8_t(prefix.bitlen);
            else
                r->rtm_dst_len = uint8_t(prefix.bitlen);
            netlink_put_attr(h, capacity, k == 0 ? FRA_SRC : FRA_DST, prefix.data,
                             prefix.bytelen);
            break;
        }
        case 2:
        case 3:
        case 4:
            netlink_put_u32_attr(h, capacity, FRA_PRIORITY,
                                 num_parse_u32_arg_or_die(*words, keyword));
            break;
        case 5: {
            uint32_t tos;
            if (rtnames_dsfield_from_text(&tos, *words) != 0)
                ipargs_invalid_or_die(*words, "TOS");
            r->rtm_tos = uint8_t(tos);
            break;
        }
        case 6: {
            // Splits the word in place. For 0x10/0xff the text is cut at the slash so that 0x10
            // parses alone as the mark, the slash is put back to leave the word whole, and 0xff
            // becomes the mask. Without a slash no mask is sent.
            char *slash = strchr(*words, '/');
            if (slash)
                *slash = '\0';
            netlink_put_u32_attr(h, capacity, FRA_FWMARK,
                                 num_parse_u32_arg_or_die(*words, "fwmark"));
            if (slash) {
                *slash = '/';
                netlink_put_u32_attr(h, capacity, FRA_FWMASK,
                                     num_parse_u32_arg_or_die(slash + 1, "fwmask"));
            }
            break;
        }
        case 7: {
            uint32_t realms;
            if (realms_pair_from_text(&realms, *words) != 0)
                ipargs_invalid_or_die(*words, "realms");
            netlink_put_u32_attr(h, capacity, FRA_FLOW, realms);
            break;
        }
        case 8:
        case 9: {
            uint32_t table;
            if (rtnames_table_from_text(&table, *words) != 0)
                ipargs_invalid_or_die(*words, "table ID");
            // The header field holds 0 to 255: table 100 goes there, while table 1000 needs the
            // 32-bit attribute and leaves the field unspecified.
            if (table < 256) {
                r->rtm_table = uint8_t(table);
            } else {
                r->rtm_table = RT_TABLE_UNSPEC;
                netlink_put_u32_attr(h, capacity, FRA_TABLE, table);
            }
            table_given = true;
            break;
        }
        case 10:
        case 11:
            netlink_put_u32_attr(h, capacity, k == 10 ? FRA_SUPPRESS_PREFIXLEN
                                                      : FRA_SUPPRESS_IFGROUP,
                                 num_parse_u32_arg_or_die(*words, keyword));
            break;
        case 12:
        case 13:
            // The extra byte is the terminating null, so the name travels as a complete C string.
            netlink_put_attr(h, capacity, FRA_IFNAME, *words, strlen(*words) + 1);
            break;
        case 14:
        case 15: {
            uint32_t address = ipv4_addr_parse_or_die(*words);
            netlink_put_u32_attr(h, capacity, RTA_GATEWAY, address);
            r->rtm_type = RTN_NAT;
            break;
        }
        case 16: {
            int route_type;
            if (route_type_from_text(&route_type, *words) != 0)
                ipargs_invalid_or_die(*words, "type");
            r->rtm_type = uint8_t(route_type);
            break;
        }
        }
    }
    // An add without a table goes to main; a delete leaves the table unspecified rather than tying
    // itself to main.
    if (type == RTM_NEWRULE && !table_given)
        r->rtm_table = RT_TABLE_MAIN;
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    int status = netlink_transact(&handle, h, nullptr) < 0 ? 2 : 0;
    netlink_route_close(&handle);
    return status;
}

}  // namespace

// No words at all counts as list. Listing takes no filters, so any word left after list or show is
// reported and gives -1.
int iprule_command(char **words)
{
    int k = *words ? str_index_in_list_abbrev("add\0delete\0list\0show\0", *words) : 2;
    if (k < 0)
        ipargs_invalid_or_die(*words, "ip");
    if (*words)
        words++;
    if (k == 0)
        return iprule_modify(RTM_NEWRULE, words);
    if (k == 1)
        return iprule_modify(RTM_DELRULE, words);
    if (*words) {
        opt_warn_ignored_args(*words);
        return -1;
    }
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    netlink_send_dump_request(&handle, g_ip_options.family ? g_ip_options.family : AF_INET,
                              RTM_GETRULE);
    netlink_walk_dump(&handle, iprule_print, nullptr);
    netlink_route_close(&handle);
    return 0;
}
