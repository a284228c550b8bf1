// nslookup: DNS queries over UDP to one server at a time, printed in the
// classic nslookup layout.  All queries go out together and replies are
// matched to them by message ID; a reply is taken only when it is a
// response that repeats its query's question.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "applet.h"
#include "dates.h"
#include "messages.h"
#include "net/nslookup_message.h"
#include "numbers.h"
#include "sockaddr.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Builds all DNS queries first, then asks the servers in turn over UDP until one of them sends a
// matching reply. NslookupState is shared throughout: a query's place in its list, added to
// first_id, gives the message ID, which leads a reply back to its query. A query's length doubles
// as its pending mark and drops to 0 once a final reply is taken, which ends its resends. The
// search list and first_id must be set before queries are added, and the servers resolved before
// they are asked. What is still pending after the last server asked is reported as having no
// answer.
struct NslookupServer {
    const char *name;
    SockAddrOwner address;
    unsigned replies;
};

// The built message is kept because later rounds send the same bytes again and replies are
// compared with them.
struct NslookupQuery {
    std::string name;
    size_t length;  // 0 once answered
    unsigned char message[NSLOOKUP_MESSAGE_SIZE];
};

// A row's position is also its bit number in the types mask of nslookup_applet.
struct QueryType {
    const char *name;
    uint16_t code;
};

// In the order queries are sent when several types are selected.
constexpr QueryType QUERY_TYPES[] = {
    {"SOA", ns_t_soa}, {"NS", ns_t_ns},   {"A", ns_t_a},     {"AAAA", ns_t_aaaa},
    {"CNAME", ns_t_cname}, {"MX", ns_t_mx}, {"TXT", ns_t_txt}, {"SRV", ns_t_srv},
    {"PTR", ns_t_ptr}, {"ANY", ns_t_any},
};
// Positions in QUERY_TYPES, to be updated whenever its rows are added or reordered.
constexpr unsigned TYPE_A = 2, TYPE_AAAA = 3, TYPE_PTR = 8;

// The position of a word must match the enum below: "port" is the third word, so OPT_PORT is 2.
constexpr char OPTION_NAMES[] = "type\0querytype\0port\0retry\0debug\0t\0timeout\0";
enum { OPT_TYPE, OPT_QUERYTYPE, OPT_PORT, OPT_RETRY, OPT_DEBUG, OPT_T, OPT_TIMEOUT };

// Indexed by the reply code, so the order is fixed: 3 gives "NXDOMAIN". Codes above 10 have no
// text and are printed as numbers.
const char *const RCODE_TEXTS[] = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
    "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE",
};

struct NslookupState {
    std::vector<NslookupServer> servers;
    std::vector<NslookupQuery> queries;
    // Kept as one blank-separated string and split only when queries are added.
    std::string search;
    unsigned port = 53;
    // Counts rounds of sending in all, not extra ones: 2 means at most two timed rounds per
    // server.
    unsigned retry = 2;
    // The time for one server, shared out among its rounds.
    unsigned timeout_seconds = 5;
    bool debug = false;
    // Set by an error code or an unreadable answer, and turned into the exit status.
    bool failed = false;
    uint16_t first_id = 0;
};

void nslookup_add_query(NslookupState *state, const std::string &name, uint16_t type)
{
    NslookupQuery &query = state->queries.emplace_back();
    query.name = name;
    // The query is already in the list, so the first one gets first_id itself. The sum wraps at 16
    // bits: with first_id 65535 the second query gets ID 0.
    const uint16_t id = uint16_t(state->first_id + state->queries.size() - 1);
    query.length = nslookup_build_query(query.message, name.c_str(), id, type);
    if (query.length == 0)
        msg_die("can't make query for '%s'", name.c_str());
}

// One query of type for host, or one per search-list entry when host has
// no dot.
void nslookup_add_searched(NslookupState *state, const char *host, uint16_t type)
{
    if (state->search.empty() || strchr(host, '.')) {
        nslookup_add_query(state, host, type);
        return;
    }
    const char *p = state->search.c_str();
    for (;;) {
        p += strspn(p, " \t\n");
        if (!*p)
            break;
        const size_t n = strcspn(p, " \t\n");
        nslookup_add_query(state, std::string(host) + "." + std::string(p, n), type);
        p += n;
    }
}

// The reverse-lookup name of a numeric address, or "" when host is no
// numeric address.
std::string nslookup_reverse_name(const char *host)
{
    unsigned char a[16];
    char text[80];
    // An IPv4-mapped IPv6 address has its last four bytes moved to the front, and the comma
    // expression yields true, so it shares the IPv4 branch. The bytes 127, 0, 0, 1 give
    // 1.0.0.127.in-addr.arpa.
    if (inet_pton(AF_INET, host, a) == 1 ||
        (inet_pton(AF_INET6, host, a) == 1 && IN6_IS_ADDR_V4MAPPED(a) &&
         (memmove(a, a + 12, 4), true))) {
        snprintf(text, sizeof(text), "%u.%u.%u.%u.in-addr.arpa", a[3], a[2], a[1], a[0]);
        return text;
    }
    if (inet_pton(AF_INET6, host, a) != 1)
        return "";
    std::string name;
    static const char hex[] = "0123456789abcdef";
    // Runs from the last byte to the first with the low half of a byte ahead of the high half, so
    // a last byte of 0x1f starts the name with "f.1.".
    for (int i = 15; i >= 0; i--) {
        name += hex[a[i] & 15];
        name += '.';
        name += hex[a[i] >> 4];
        name += '.';
    }
    return name + "ip6.arpa";
}

// The nameservers and the search list of /etc/resolv.conf.
void nslookup_read_resolv_conf(NslookupState *state, bool want_servers)
{
    FILE *f = fopen("/etc/resolv.conf", "r");
    bool have_search = false, have_list = false;
    if (f) {
        char line[512];
        while (fgets(line, sizeof(line), f)) {
            char *keyword = str_skip_blanks(line);
            char *end = keyword + strcspn(keyword, " \t\n");
            const size_t klen = size_t(end - keyword);
            char *rest = end + strspn(end, " \t\n");
            rest[strcspn(rest, "\n")] = 0;
            // Comparing the length as well makes this a whole-word match, so a longer word that
            // merely starts the same way is not taken.
            if (klen == 10 && strncmp(keyword, "nameserver", 10) == 0) {
                // With a server on the command line the file is still read, but only for its
                // search list.
                if (!want_servers)
                    continue;
                rest[strcspn(rest, " \t")] = 0;
                // The name is copied because line is overwritten by the next read while the server
                // entry keeps the pointer.
                if (*rest)
                    state->servers.push_back({str_dup_or_die(rest), nullptr, 0});
            } else if (klen == 6 && strncmp(keyword, "domain", 6) == 0) {
                // A search line outranks domain in either order: it overwrites an earlier domain,
                // and a later domain is ignored. Among several search lines the last one holds.
                if (!have_search) {
                    state->search = rest;
                    have_list = true;
                }
            } else if (klen == 6 && strncmp(keyword, "search", 6) == 0) {
                state->search = rest;
                have_search = have_list = true;
            }
        }
        fclose(f);
    }
    // With neither keyword found, or no file at all, the host's own domain serves:
    // "pc.example.org" gives "example.org". The zeroed buffer and the size less one keep the name
    // terminated even if it is cut short.
    if (!have_list) {
        char host[256] = "";
        gethostname(host, sizeof(host) - 1);
        const char *dot = strchr(host, '.');
        state->search = dot ? dot + 1 : "";
    }
    // A lone root domain adds nothing to a name, so it is treated as no search list.
    if (state->search == ".")
        state->search.clear();
}

// Sends every unanswered query; false after a send error (reported).
bool nslookup_send_pending(NslookupState *state, int fd, const char *server_name)
{
    // Later rounds come through here too, so settled queries are left out and only pending ones go
    // out again.
    for (NslookupQuery &query : state->queries) {
        if (query.length == 0)
            continue;
        if (send(fd, query.message, query.length, 0) < 0) {
            msg_print_error_errno("write to '%s'", server_name);
            return false;
        }
    }
    return true;
}

// One reply: matched to its query, resent on SERVFAIL within the budget,
// printed otherwise.  Returns false when the server is to be abandoned.
bool nslookup_take_reply(NslookupState *state, NslookupServer *server, int fd,
                         const unsigned char *reply, size_t length, uint64_t start,
                         unsigned *servfail_resends)
{
    // The caller passes at least 4 bytes, which covers the ID here and the reply code read further
    // down.
    const uint16_t id = uint16_t(reply[0] << 8 | reply[1]);
    // The 16-bit subtraction undoes the wrap of the IDs: with first_id 65535, ID 0 gives index 1.
    // An ID below the range turns into a large index and fails the next test.
    const unsigned index = uint16_t(id - state->first_id);
    // Strays and repeats of a settled reply are dropped without giving up on the server. This must
    // come before the question check, which subtracts 4 from the query's length and would wrap on
    // 0.
    if (index >= state->queries.size() || state->queries[index].length == 0)
        return true;
    NslookupQuery &query = state->queries[index];
    if (!nslookup_reply_answers(query.message, query.length, reply, length))
        return true;
    // Counted before the reply code is looked at, so a server that sends only SERVFAIL still
    // counts as reached. The heading is printed on the first matching reply alone.
    if (server->replies++ == 0) {
        char *address = sock_addr_to_numeric_host_port(&server->address->u.sa);
        printf("Server:\t\t%s\nAddress:\t%s\n\n", server->name, address ? address : "?");
        free(address);
    }
    const unsigned rcode = reply[3] & 0x0f;
    // The budget is shared by all queries to this server: two queries allow four resends between
    // them. Once it is spent, a SERVFAIL is printed as the final result.
    if (rcode == ns_r_servfail && *servfail_resends < 2 * state->queries.size()) {
        ++*servfail_resends;
        if (send(fd, query.message, query.length, 0) < 0) {
            msg_print_error_errno("write to '%s'", server->name);
            return false;
        }
        return true;
    }
    // Error replies settle the query as well, so it is not asked again in a later round.
    query.length = 0;
    if (state->debug)
        printf("Query #%u completed in %ums:\n", index,
               unsigned(time_now_mono_msec() - start));
    if (rcode != 0) {
        if (rcode < sizeof(RCODE_TEXTS) / sizeof(RCODE_TEXTS[0]))
            printf("** server can't find %s: %s\n", query.name.c_str(), RCODE_TEXTS[rcode]);
        else
            printf("** server can't find %s: %u\n", query.name.c_str(), rcode);
        state->failed = true;
    } else {
        std::string text;
        // The text is collected first and printed only on success, so a reply that fails halfway
        // shows no partial records.
        if (nslookup_format_answer(reply, length, state->debug, &text)) {
            fwrite(text.data(), 1, text.size(), stdout);
        } else {
            printf("*** Can't find %s: Parse error\n", query.name.c_str());
            state->failed = true;
        }
    }
    putchar('\n');
    return true;
}

bool nslookup_all_answered(const NslookupState *state)
{
    for (const NslookupQuery &query : state->queries)
        if (query.length)
            return false;
    return true;
}

// Tries one server for the whole time-out, in `retry` rounds of sends.
void nslookup_ask_server(NslookupState *state, NslookupServer *server)
{
    const struct sockaddr *sa = &server->address->u.sa;
    const int fd = socket(sa->sa_family, SOCK_DGRAM, 0);
    if (fd < 0)
        msg_die_errno_text("socket");
    // All zeros mean any local address and a port picked by the kernel. The larger IPv6 structure
    // serves both families, and bind is given the length that fits the family.
    struct sockaddr_in6 any = {};  // the unspecified address of either family
    any.sin6_family = sa->sa_family;
    sock_bind_or_die(fd, reinterpret_cast<struct sockaddr *>(&any),
                     sa->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(any));
    // Connecting a UDP socket makes the kernel pass on only datagrams from this server's address
    // and port, and lets send go without an address.
    sock_connect_or_die(fd, sa, server->address->length);
    fd_enable_nonblocking(fd);

    const uint64_t start = time_now_mono_msec();
    const uint64_t total = uint64_t(state->timeout_seconds) * 1000;
    unsigned servfail_resends = 0;
    for (unsigned round = 0; round < state->retry; round++) {
        if (!nslookup_send_pending(state, fd, server->name))
            break;
        // Deadlines are measured from the start, so a slow round does not push back the later
        // ones. With 5 seconds and 2 rounds they fall at 2500 and 5000 ms.
        const uint64_t round_end = start + total * (round + 1) / state->retry;
        bool abandon = false;
        for (;;) {
            const uint64_t now = time_now_mono_msec();
            // Testing the deadline first keeps round_end - now from wrapping below zero. The wait
            // also fits poll's int, as the time-out is capped at 2147483 seconds, or 2147483000
            // ms.
            if (now >= round_end || nslookup_all_answered(state))
                break;
            struct pollfd pfd = {fd, POLLIN, 0};
            const int ready = poll(&pfd, 1, int(round_end - now));
            if (ready < 0 && errno != EINTR)
                msg_die_errno_text("poll");
            // A time-out or an interrupted wait goes back to the top, where the clock decides
            // whether the round is over.
            if (ready <= 0)
                continue;
            unsigned char reply[NSLOOKUP_MESSAGE_SIZE];
            const ssize_t got = recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
            if (got < 0) {
                // Other receive errors are reported, but waiting goes on until the round ends.
                if (errno != EAGAIN && errno != EINTR)
                    msg_print_error_errno_text("read");
                continue;
            }
            if (got < 4)
                continue;
            if (!nslookup_take_reply(state, server, fd, reply, size_t(got), start,
                                     &servfail_resends)) {
                // The break leaves only the inner loop, so the flag carries the decision out to
                // the loop over rounds.
                abandon = true;
                break;
            }
        }
        if (abandon || nslookup_all_answered(state))
            break;
    }
    close(fd);
}

// The lower limit of 1 also keeps the retry count, a divisor in the round deadlines, from being
// zero.
unsigned nslookup_option_number(const char *value, unsigned max)
{
    if (!value)
        applet_print_usage_exit();
    return num_parse_u32_range_or_die(value, 1, max);
}

}  // namespace

int nslookup_applet(int /*argc*/, char **argv)
{
    NslookupState state;
    unsigned types = 0;
    argv++;
    // A lone "-" is not an option and ends the loop, so it is taken as the host.
    for (; *argv && (*argv)[0] == '-' && (*argv)[1]; argv++) {
        std::string word(*argv + 1);
        const size_t eq = word.find('=');
        const char *value = nullptr;
        if (eq != std::string::npos) {
            // Points into the argument itself, not into word, which is cut at the "=": "type=mx"
            // leaves "type" in word and "mx" in value.
            value = *argv + 1 + eq + 1;
            word.resize(eq);
        }
        switch (str_index_in_list_abbrev(OPTION_NAMES, word.c_str())) {
        case OPT_TYPE:
        case OPT_QUERYTYPE: {
            if (!value)
                applet_print_usage_exit();
            unsigned i = 0;
            while (i < sizeof(QUERY_TYPES) / sizeof(QUERY_TYPES[0]) &&
                   strcasecmp(QUERY_TYPES[i].name, value) != 0)
                i++;
            if (i == sizeof(QUERY_TYPES) / sizeof(QUERY_TYPES[0]))
                msg_die("invalid query type \"%s\"", value);
            // Repeated type options add up, and the queries later go out in table order, not in
            // the order given.
            types |= 1u << i;
            break;
        }
        case OPT_PORT:
            state.port = nslookup_option_number(value, 65535);
            break;
        case OPT_RETRY:
            state.retry = nslookup_option_number(value, 2147483647);
            break;
        case OPT_DEBUG:
            state.debug = true;
            break;
        case OPT_T:
        case OPT_TIMEOUT:
            state.timeout_seconds = nslookup_option_number(value, 2147483);
            break;
        default:
            applet_print_usage_exit();
        }
    }
    const char *host = argv[0];
    // One host and at most one server are accepted; argv[1] is tested first so that argv[2] is not
    // read past the end of the list.
    if (!host || (argv[1] && argv[2]))
        applet_print_usage_exit();

    if (argv[1])
        state.servers.push_back({argv[1], nullptr, 0});
    nslookup_read_resolv_conf(&state, !argv[1]);
    if (state.servers.empty())
        state.servers.push_back({"127.0.0.1", nullptr, 0});
    // All servers are resolved before any is asked, at the port chosen by the options.
    for (NslookupServer &server : state.servers)
        server.address.reset(sock_resolve_or_die(server.name, int(state.port)));

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // IDs count up from this value, so it has to be set before the first query is added.
    state.first_id = uint16_t(now.tv_sec ^ (now.tv_nsec >> 10));
    if (types) {
        for (unsigned i = 0; i < sizeof(QUERY_TYPES) / sizeof(QUERY_TYPES[0]); i++) {
            if (!(types & (1u << i)))
                continue;
            // A PTR name is asked as written, without the search list.
            if (i == TYPE_PTR)
                nslookup_add_query(&state, host, QUERY_TYPES[i].code);
            else
                nslookup_add_searched(&state, host, QUERY_TYPES[i].code);
        }
    } else {
        // Only when no type was given is a numeric host turned into its reverse name. Any other
        // host gets A and AAAA queries.
        const std::string reverse = nslookup_reverse_name(host);
        if (!reverse.empty()) {
            nslookup_add_query(&state, reverse, ns_t_ptr);
        } else {
            nslookup_add_searched(&state, host, QUERY_TYPES[TYPE_A].code);
            nslookup_add_searched(&state, host, QUERY_TYPES[TYPE_AAAA].code);
        }
    }

    bool answered = false;
    for (NslookupServer &server : state.servers) {
        nslookup_ask_server(&state, &server);
        // One matching reply is enough to stop here, so queries this server left open are not
        // passed on to the next.
        if (server.replies) {
            answered = true;
            break;
        }
    }
    if (!answered) {
        fputs(";; connection timed out; no servers could be reached\n", stdout);
        msg_flush_stdout_exit(1);
    }
    bool any_left = false;
    for (const NslookupQuery &query : state.queries) {
        if (query.length) {
            printf("*** Can't find %s: No answer\n", query.name.c_str());
            any_left = true;
        }
    }
    if (any_left)
        putchar('\n');
    msg_flush_stdout_exit(state.failed ? 1 : 0);
}
