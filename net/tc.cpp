// tc: lists traffic-control queueing disciplines and classes through
// routing netlink; the other commands check their words and do nothing.
#include "ip/rtnl.h"  // first: the interface headers in order

#include <linux/pkt_sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "strutil.h"

namespace {

// Lists queueing disciplines or classes by sending one dump request and printing a line for each
// reply that passes a filter. tc_applet clears this filter, parses the command words into it and
// into the request, then hands the dump to print_qdisc or print_class. Both read the filter as
// shared global state, so it must be complete before the walk starts. An index of 0 means no limit
// to one device; has_qdisc is separate because handle 0, typed as "none", is itself a value to
// filter on.
struct TcFilter {
    int index;
    uint32_t qdisc;  // major << 16, for class listings
    bool has_qdisc;
};

TcFilter g_tc_filter;

// Zero gives "none", 0x5 gives ":5", 0x10000 gives "1:" and 0x1000a gives "1:a". The buffer needs
// 10 bytes, enough for "ffff:ffff" and its end. Callers must use the returned pointer, because for
// zero it is a literal and the buffer stays unwritten.
const char *handle_text(uint32_t handle, char *buffer)
{
    if (handle == 0)
        return "none";
    if (handle < 0x10000)
        sprintf(buffer, ":%x", handle);
    else if (!(handle & 0xffff))
        sprintf(buffer, "%x:", handle >> 16);
    else
        sprintf(buffer, "%x:%x", handle >> 16, handle & 0xffff);
    return buffer;
}

// "none", or a hex major number followed by ':' or nothing; major << 16.
uint32_t parse_qdisc_handle(const char *text)
{
    if (strcmp(text, "none") == 0)
        return 0;
    char *end;
    // strtoul reports overflow through errno and leaves it alone on success, so a stale value has
    // to be cleared first.
    errno = 0;
    unsigned long major = strtoul(text, &end, 16);
    // Rejects text without hex digits, an overflow, a major above 16 bits and any tail other than
    // a single colon, so "1:2" fails. The limit keeps the shift below within 32 bits: "10:" is
    // read as 0x10 and returned as 0x100000.
    if (end == text || errno || major > 0xffff || (*end && strcmp(end, ":") != 0))
        ipargs_invalid_or_die(text, "qdisc");
    return uint32_t(major << 16);
}

// With a colon the first number goes to the upper half: "1:10" gives 0x10010 and "1:" gives
// 0x10000. A bare "10" is taken as the whole value, 0x10, with no shift.
uint32_t parse_parent(const char *text)
{
    if (strcmp(text, "root") == 0)
        return TC_H_ROOT;
    if (strcmp(text, "none") == 0)
        return 0;
    char *end;
    errno = 0;
    unsigned long major = strtoul(text, &end, 16);
    if (end == text || errno)
        ipargs_invalid_or_die(text, "parent");
    if (!*end)
        return uint32_t(major);
    if (*end != ':' || major > 0xffff)
        ipargs_invalid_or_die(text, "parent");
    const char *minor_text = end + 1;
    unsigned long minor = 0;
    if (*minor_text) {
        minor = strtoul(minor_text, &end, 16);
        // errno is still 0 here, since an error in the major has already ended the program, so it
        // now speaks for the minor alone.
        if (end == minor_text || *end || errno || minor > 0xffff)
            ipargs_invalid_or_die(text, "parent");
    }
    return uint32_t((major << 16) | minor);
}

// Checks that the message holds a whole tcmsg before indexing the attributes behind it by type;
// attrs needs TCA_MAX + 1 slots. Null means a short message or no kind, and both printers rely on
// this when they use the kind as a string. The returned header points into the message and is
// valid only as long as it is.
struct tcmsg *tc_message(struct nlmsghdr *message, struct rtattr **attrs)
{
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(struct tcmsg)))
        return nullptr;
    auto *tc = static_cast<struct tcmsg *>(NLMSG_DATA(message));
    netlink_index_attrs(attrs, TCA_MAX, reinterpret_cast<struct rtattr *>(tc + 1),
                        int(message->nlmsg_len - NLMSG_LENGTH(sizeof *tc)));
    return attrs[TCA_KIND] ? tc : nullptr;
}

// Returns 0 both after printing and when it skips a message of another type or device; -1 marks a
// message that tc_message turned down.
int print_qdisc(const struct sockaddr_nl *, struct nlmsghdr *message, void *)
{
    TcFilter *filter = &g_tc_filter;
    if (message->nlmsg_type != RTM_NEWQDISC && message->nlmsg_type != RTM_DELQDISC)
        return 0;
    struct rtattr *attrs[TCA_MAX + 1];
    struct tcmsg *tc = tc_message(message, attrs);
    if (!tc)
        return -1;
    if (filter->index && tc->tcm_ifindex != filter->index)
        return 0;
    const char *kind = static_cast<const char *>(RTA_DATA(attrs[TCA_KIND]));
    char text[32];
    if (message->nlmsg_type == RTM_DELQDISC)
        printf("deleted ");
    printf("qdisc %s %x: ", kind, tc->tcm_handle >> 16);
    if (!filter->index)
        printf("dev %s ", ifcache_index_to_name(tc->tcm_ifindex));
    if (tc->tcm_parent == TC_H_ROOT)
        printf("root ");
    else if (tc->tcm_parent)
        printf("parent %s ", handle_text(tc->tcm_parent, text));
    // For a qdisc this field is the reference count; the plain case of 1 is left out.
    if (tc->tcm_info != 1)
        printf("refcnt %d ", int(tc->tcm_info));
    if (attrs[TCA_OPTIONS]) {
        const auto *options = static_cast<const unsigned char *>(RTA_DATA(attrs[TCA_OPTIONS]));
        size_t length = RTA_PAYLOAD(attrs[TCA_OPTIONS]);
        if (strcmp(kind, "pfifo_fast") == 0) {
            // The options begin with a 4-byte band count and 16 priority map bytes, 20 in all, so
            // shorter data is not read.
            if (length >= 20) {
                uint32_t bands;
                memcpy(&bands, options, 4);
                printf("bands %u priomap ", bands);
                for (int i = 0; i < 16; i++)
                    printf(" %d", options[4 + i]);
                if (length > 23) {
                    auto *nest = reinterpret_cast<const struct rtattr *>(options + 20);
                    // The nested length must cover its own header and fit in what follows the
                    // first 20 bytes: with 28 bytes of options, 4 to 8 is accepted.
                    if (nest->rta_len >= sizeof *nest && nest->rta_len <= length - 20) {
                        struct rtattr *inner[2];
                        netlink_index_attrs(inner, 1,
                                            static_cast<struct rtattr *>(RTA_DATA(nest)),
                                            int(RTA_PAYLOAD(nest)));
                        if (inner[1] && RTA_PAYLOAD(inner[1]) >= 1)
                            printf(" multiqueue: o%s ",
                                   *static_cast<unsigned char *>(RTA_DATA(inner[1])) ? "n"
                                                                                     : "ff");
                    }
                }
            }
        } else if (strcmp(kind, "cbq") == 0) {
            printf("cbq not supported");
        } else {
            printf("(options for %s)", kind);
        }
    }
    putchar('\n');
    return 0;
}

int print_class(const struct sockaddr_nl *, struct nlmsghdr *message, void *)
{
    TcFilter *filter = &g_tc_filter;
    if (message->nlmsg_type != RTM_NEWTCLASS && message->nlmsg_type != RTM_DELTCLASS)
        return 0;
    struct rtattr *attrs[TCA_MAX + 1];
    struct tcmsg *tc = tc_message(message, attrs);
    if (!tc)
        return -1;
    if (filter->index && tc->tcm_ifindex != filter->index)
        return 0;
    // Majors are compared in place: class 1:a is 0x1000a, which masks to 0x10000, the value
    // parse_qdisc_handle gives for "1:".
    if (filter->has_qdisc && (tc->tcm_handle & 0xffff0000u) != filter->qdisc)
        return 0;
    const char *kind = static_cast<const char *>(RTA_DATA(attrs[TCA_KIND]));
    // When one qdisc is chosen its major would repeat on each line, so the mask drops it and 1:a
    // prints as ":a".
    uint32_t part = filter->has_qdisc ? 0xffff : 0xffffffffu;
    char text[32];
    if (message->nlmsg_type == RTM_DELTCLASS)
        printf("deleted ");
    printf("class %s %s ", kind, handle_text(tc->tcm_handle & part, text));
    if (!filter->index)
        printf("dev %s ", ifcache_index_to_name(tc->tcm_ifindex));
    if (tc->tcm_parent == TC_H_ROOT)
        printf("root ");
    else if (tc->tcm_parent)
        printf("parent %s ", handle_text(tc->tcm_parent & part, text));
    // For a class this field is the handle of the qdisc attached to it; only the major is shown,
    // so 0x100000 prints as 10.
    if (tc->tcm_info)
        printf("leaf %x ", tc->tcm_info >> 16);
    if (attrs[TCA_OPTIONS]) {
        if (strcmp(kind, "cbq") == 0)
            printf("cbq not supported");
        else if (strcmp(kind, "pfifo_fast") != 0)
            printf("(options for %s)", kind);
    }
    putchar('\n');
    return 0;
}

}  // namespace

int tc_applet(int, char **argv)
{
    memset(&g_tc_filter, 0, sizeof g_tc_filter);
    char **words = argv + 1;
    if (!*words)
        applet_print_usage_exit();
    enum { QDISC, CLASS, FILTER };
    // The position in the list becomes the enum value and later the index into types, so the three
    // must keep the same order.
    int object = str_index_in_list_abbrev("qdisc\0class\0filter\0", *words);
    if (object < 0)
        applet_print_usage_exit();
    const char *object_word = *words++;
    enum { ADD, DELETE, CHANGE, LINK, REPLACE, SHOW, LIST };
    int command = SHOW;
    if (*words) {
        command = str_index_in_list_abbrev("add\0delete\0change\0link\0replace\0show\0list\0",
                                           *words);
        if (command < 0)
            ipargs_invalid_or_die(*words, object_word);
        words++;
    }
    bool listing = command == SHOW || command == LIST;
    RtnetlinkHandle handle;
    netlink_route_open(&handle);
    ifcache_load(&handle);

    struct tcmsg request;
    memset(&request, 0, sizeof request);
    bool have_parent = false, have_handle = false, have_priority = false, have_protocol = false;
    uint32_t priority = 0;
    uint16_t protocol = 0;
    enum { DEV, ROOT, PARENT, QDISC_WORD, HANDLE, CLASSID, PREFERENCE, PRIORITY, PROTOCOL };
    static const char keywords[] =
        "dev\0root\0parent\0qdisc\0handle\0classid\0preference\0priority\0protocol\0";
    for (; *words; words++) {
        int k = str_index_in_list_abbrev(keywords, *words);
        // Ties each keyword to the objects and commands that take it: "dev" fits everywhere,
        // "qdisc" only a class listing, "handle" only a qdisc change.
        bool allowed = k == DEV ||
                       (k == QDISC_WORD && object == CLASS && listing) ||
                       (k == HANDLE && object == QDISC && command == CHANGE) ||
                       ((k == ROOT || k == PARENT) && (object == CLASS || object == FILTER)) ||
                       ((k == PREFERENCE || k == PRIORITY || k == PROTOCOL) && object == FILTER);
        if (k < 0 || !allowed)
            ipargs_invalid_or_die(*words, "command");
        const char *keyword = *words;
        // Cases that use the value move words onto it, and the loop's own step then passes it.
        char **value = ipargs_next_or_die(words);
        switch (k) {
        case DEV:
            if (request.tcm_ifindex)
                ipargs_garbage_or_die("dev", *value);
            request.tcm_ifindex = iface_index_or_die(*value);
            if (listing)
                g_tc_filter.index = request.tcm_ifindex;
            words = value;
            break;
        case QDISC_WORD:
            g_tc_filter.qdisc = parse_qdisc_handle(*value);
            g_tc_filter.has_qdisc = true;
            words = value;
            break;
        // Takes two words, as in "handle 1: 5"; the second is only checked to be a number.
        case HANDLE:
            if (have_handle)
                ipargs_duplicate_or_die("handle", *value);
            have_handle = true;
            request.tcm_handle = parse_qdisc_handle(*value);
            value = ipargs_next_or_die(value);
            num_parse_u32_arg_or_die(*value, "handle");
            words = value;
            break;
        // "root" and "parent" fill the same field and share one flag, so either rules out the
        // other.
        case ROOT:
            if (have_parent)
                ipargs_duplicate_or_die("parent", keyword);
            have_parent = true;
            request.tcm_parent = TC_H_ROOT;
            break;  // parsing goes on at the word after "root"
        case PARENT:
            if (have_parent)
                ipargs_duplicate_or_die("parent", *value);
            have_parent = true;
            request.tcm_parent = parse_parent(*value);
            words = value;
            break;
        case PREFERENCE:
        case PRIORITY:
            if (have_priority)
                ipargs_duplicate_or_die("priority", *value);
            have_priority = true;
            priority = num_parse_u32_arg_or_die(*value, keyword);
            words = value;
            break;
        case PROTOCOL:
            if (have_protocol)
                ipargs_duplicate_or_die("protocol", *value);
            have_protocol = true;
            if (ethproto_from_text(&protocol, *value) != 0)
                ipargs_invalid_or_die(*value, "protocol");
            words = value;
            break;
        }
    }
    // Commands that aren't listings end here, after their words were checked and before any
    // request is sent.
    if (!listing) {
        netlink_route_close(&handle);
        return 0;
    }
    // A filter request carries the priority in the upper 16 bits and the protocol in the lower:
    // priority 5 adds 0x50000.
    if (object == FILTER)
        request.tcm_info = (priority << 16) | protocol;
    static const int types[] = {RTM_GETQDISC, RTM_GETTCLASS, RTM_GETTFILTER};
    if (netlink_send_dump_request_data(&handle, types[object], &request, sizeof request) < 0)
        msg_die_errno_text("can't send dump request");
    if (object == QDISC)
        netlink_walk_dump(&handle, print_qdisc, nullptr);
    else if (object == CLASS)
        netlink_walk_dump(&handle, print_class, nullptr);
    else
        netlink_walk_dump(&handle, [](const struct sockaddr_nl *, struct nlmsghdr *, void *) {
            return 0;
        }, nullptr);
    netlink_route_close(&handle);
    return 0;
}
