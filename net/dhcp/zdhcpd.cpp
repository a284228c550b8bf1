// zdhcpd, the DHCP server: hands out IPv4 leases from one range on one
// interface and keeps them in a binary lease file; dumpleases prints that
// file.  The lease records have fixed widths, so files written by a 32-bit
// and a 64-bit build read the same.
#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "config.h"
#include "dhcp.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "options.h"
#include "procscan.h"
#include "runtime.h"
#include "sockaddr.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

// One lease as it lies in the table and (with the expiry replaced by the
// remaining seconds, big-endian) in the lease file.
struct DhcpLease {
    uint32_t expires;     // wall-clock seconds; 0: a free slot
    uint32_t lease_nip;   // network order
    uint8_t mac[6];
    char hostname[20];    // NUL-terminated when shorter
    // Brings the record to 36 bytes, 4 + 4 + 6 + 20 + 2. write_leases zeroes it in the file.
    uint8_t pad[2];
};
static_assert(sizeof(DhcpLease) == 36, "DhcpLease is the 36-byte lease-file record");
static_assert(offsetof(DhcpLease, hostname) == 14);

// Kept in the order of the configuration file. The searches stop at the first match, so of two
// entries for one MAC the earlier one counts.
struct StaticLease {
    StaticLease *next;
    uint32_t nip;
    uint8_t mac[6];
    uint8_t *host_option;  // option 12 (code, length, name) or NULL
};

// Filled by read_config and completed by the applet. Names with nip hold network order, and the
// times are in seconds.
struct DhcpServerConfig {
    const char *interface;
    int ifindex;
    uint32_t server_nip;
    uint8_t server_mac[6];
    DhcpOptionNode *options;
    // Network order while the file is being parsed; read_config turns both round at its end, and
    // code that runs later relies on that.
    uint32_t start_ip, end_ip;  // host order
    uint32_t min_lease, max_leases, auto_time, decline_time, conflict_time, offer_time;
    uint32_t siaddr_nip;
    const char *lease_file;
    const char *pidfile;
    const char *notify_file;
    const char *sname;
    const char *boot_file;
    StaticLease *static_leases;
    // The time granted when the client asks for none: the lease time option of the configuration,
    // or DEFAULT_LEASE_TIME.
    uint32_t lease_time;
};

namespace {

constexpr char DEFAULT_LEASE_FILE[] = "/var/lib/misc/zdhcpd.leases";
// Ten days in seconds.
constexpr uint32_t DEFAULT_LEASE_TIME = 864000;
// Twelve hours. load_leases leaves an older file unread.
constexpr int64_t LEASE_FILE_MAX_AGE = 43200;

DhcpServerConfig S;
// Table of S.max_leases records, allocated once by the applet. A slot whose expiry is 0 is free.
DhcpLease *g_leases;
unsigned g_arp_ms;

// Wall-clock time cut to 32 bits, the width of the expiry field.
uint32_t now_u32()
{
    return uint32_t(time(nullptr));
}

char *nip_text(uint32_t nip, char *buffer)
{
    struct in_addr a;
    a.s_addr = nip;
    return strcpy(buffer, inet_ntoa(a));
}

// ---- configuration ------------------------------------------------------------------

bool parse_nip(const char *text, uint32_t *out)
{
    struct sockaddr_in address;
    // On failure the result is left untouched, so a caller can put its own default there.
    if (sock_ipv4_from_name(text, &address) < 0)
        return false;
    *out = address.sin_addr.s_addr;
    return true;
}

bool parse_u32(const char *text, uint32_t *out)
{
    // strtoull would skip blanks and accept a sign, turning "-1" into a huge number, so the first
    // character has to be a digit.
    if (!isdigit(static_cast<unsigned char>(*text)))
        return false;
    errno = 0;
    char *end;
    const unsigned long long v = strtoull(text, &end, 10);
    // Refuses trailing text such as "60s" and values that need more than 32 bits: 4294967295
    // passes, 4294967296 does not.
    if (*end || errno || v > UINT32_MAX)
        return false;
    *out = uint32_t(v);
    return true;
}

// Expects a MAC, an address and an optional host name. strtok writes into the text, and words
// after the third are ignored.
bool parse_static_lease(char *text)
{
    char *words[3] = {};
    int count = 0;
    for (char *w = strtok(text, " \t"); w && count < 3; w = strtok(nullptr, " \t"))
        words[count++] = w;
    if (count < 2)
        return false;
    struct sockaddr mac;
    uint32_t nip;
    if (sock_parse_ether_hwaddr(words[0], &mac) != 0 || !parse_nip(words[1], &nip))
        return false;
    auto *lease = static_cast<StaticLease *>(mem_alloc_zeroed_or_die(sizeof(StaticLease)));
    lease->nip = nip;
    memcpy(lease->mac, mac.sa_data, 6);
    if (words[2]) {
        size_t n = strlen(words[2]);
        // Cut at 120 bytes, well within the one length byte an option has.
        if (n > 120)
            n = 120;
        lease->host_option = static_cast<uint8_t *>(mem_alloc_or_die(n + 2));
        lease->host_option[0] = DHCP_HOST_NAME;
        lease->host_option[1] = uint8_t(n);
        memcpy(lease->host_option + 2, words[2], n);
    }
    // Appending at the tail keeps the order of the file, which decides between duplicate entries.
    StaticLease **tail = &S.static_leases;
    while (*tail)
        tail = &(*tail)->next;
    *tail = lease;
    return true;
}

void config_defaults()
{
    parse_nip("192.168.0.20", &S.start_ip);
    parse_nip("192.168.0.254", &S.end_ip);
    S.interface = "eth0";
    // The size of the default range: 20 to 254 is 235 addresses.
    S.max_leases = 235;
    S.auto_time = 7200;
    S.decline_time = 3600;
    S.conflict_time = 3600;
    S.offer_time = 60;
    S.min_lease = 60;
    S.lease_file = DEFAULT_LEASE_FILE;
    S.pidfile = "/var/run/zdhcpd.pid";
    S.siaddr_nip = 0;
    S.notify_file = nullptr;
    S.sname = nullptr;
    S.boot_file = nullptr;
}

// Applies one keyword; false when its value does not parse (the default
// is then put back).
bool config_keyword(const char *key, char *value)
{
    // parse_u32 writes nothing on failure, so the fallback is what the field ends up with, even
    // when an earlier line had set it.
    auto number = [&](uint32_t *field, uint32_t fallback) {
        if (parse_u32(value, field))
            return true;
        *field = fallback;
        return false;
    };
    auto address = [&](uint32_t *field, const char *fallback) {
        if (parse_nip(value, field))
            return true;
        parse_nip(fallback, field);
        return false;
    };
    // A text that is too long is refused instead of cut, and the field goes back to null, which
    // means it is not sent. The limits 63 and 127 leave room for the NUL in the 64- and 128-byte
    // fields of a BOOTP packet.
    auto text = [&](const char **field, size_t max) {
        if (strlen(value) > max) {
            *field = nullptr;
            return false;
        }
        *field = str_dup_or_die(value);
        return true;
    };
    if (!strcasecmp(key, "start"))
        return address(&S.start_ip, "192.168.0.20");
    if (!strcasecmp(key, "end"))
        return address(&S.end_ip, "192.168.0.254");
    if (!strcasecmp(key, "interface")) {
        S.interface = str_dup_or_die(value);
        return true;
    }
    if (!strcasecmp(key, "max_leases"))
        return number(&S.max_leases, 235);
    if (!strcasecmp(key, "auto_time"))
        return number(&S.auto_time, 7200);
    if (!strcasecmp(key, "decline_time"))
        return number(&S.decline_time, 3600);
    if (!strcasecmp(key, "conflict_time"))
        return number(&S.conflict_time, 3600);
    if (!strcasecmp(key, "offer_time"))
        return number(&S.offer_time, 60);
    if (!strcasecmp(key, "min_lease"))
        return number(&S.min_lease, 60);
    if (!strcasecmp(key, "lease_file")) {
        S.lease_file = str_dup_or_die(value);
        return true;
    }
    if (!strcasecmp(key, "pidfile")) {
        S.pidfile = str_dup_or_die(value);
        return true;
    }
    if (!strcasecmp(key, "siaddr"))
        return address(&S.siaddr_nip, "0.0.0.0");
    // Each option line adds to the list in S.options; add_server_options later copies that list
    // into replies.
    if (!strcasecmp(key, "option") || !strcasecmp(key, "opt"))
        return dhcp_option_parse_text(value, &S.options, dhcp_option_table, dhcp_option_names,
                                      false);
    if (!strcasecmp(key, "notify_file")) {
        S.notify_file = str_dup_or_die(value);
        return true;
    }
    if (!strcasecmp(key, "sname"))
        return text(&S.sname, 63);
    if (!strcasecmp(key, "boot_file"))
        return text(&S.boot_file, 127);
    if (!strcasecmp(key, "static_lease"))
        return parse_static_lease(value);
    return true;  // unknown keywords are ignored
}

void read_config(const char *path)
{
    // The defaults come first, so that the file has to name only what differs.
    config_defaults();
    ConfigReader *reader = cfg_reader_open_with(path, stream_open_input_with_warning);
    char *tokens[2];
    while (cfg_read_tokens(reader, tokens, CFG_NORMAL | cfg_token_counts(2, 2), "# \t")) {
        // A line that does not parse is reported and reading goes on, so one bad value does not
        // stop the server.
        if (!config_keyword(tokens[0], tokens[1]))
            msg_print_error("can't parse line %u in %s", unsigned(reader->line_number), path);
    }
    cfg_reader_close(reader);
    // Addresses compare correctly only in host order. A start equal to the end is accepted and
    // makes a range of one address.
    if (ntohl(S.end_ip) < ntohl(S.start_ip))
        msg_die("bad start/end IP range in %s", path);
    S.start_ip = ntohl(S.start_ip);
    S.end_ip = ntohl(S.end_ip);
}

// ---- leases -------------------------------------------------------------------------

const StaticLease *static_by_mac(const uint8_t *mac)
{
    for (const StaticLease *s = S.static_leases; s; s = s->next)
        if (memcmp(s->mac, mac, 6) == 0)
            return s;
    return nullptr;
}

// Fixed addresses are kept out of the dynamic pool: load_leases, send_offer and find_free_address
// all ask here.
bool is_static_nip(uint32_t nip)
{
    for (const StaticLease *s = S.static_leases; s; s = s->next)
        if (s->nip == nip)
            return true;
    return false;
}

bool mac_is_zero(const uint8_t *mac)
{
    static const uint8_t zero[6] = {};
    return memcmp(mac, zero, 6) == 0;
}

// Expired records are found as well, which lets a returning client get its former address back.
DhcpLease *lease_by_mac(const uint8_t *mac)
{
    for (uint32_t i = 0; i < S.max_leases; i++)
        if (g_leases[i].lease_nip && memcmp(g_leases[i].mac, mac, 6) == 0)
            return &g_leases[i];
    return nullptr;
}

// The address must not be 0, since a free slot would match it. The record found may be expired.
DhcpLease *lease_by_nip(uint32_t nip)
{
    for (uint32_t i = 0; i < S.max_leases; i++)
        if (g_leases[i].lease_nip == nip)
            return &g_leases[i];
    return nullptr;
}

bool lease_expired(const DhcpLease *lease)
{
    // The signed difference also holds when the 32-bit clock wraps: an expiry of 5 seen at
    // 0xfffffffb is still 10 seconds away. A lease that ends this very second counts as expired.
    return int32_t(lease->expires - now_u32()) <= 0;
}

bool in_range(uint32_t nip)
{
    const uint32_t h = ntohl(nip);
    return h >= S.start_ip && h <= S.end_ip;
}

}  // namespace

// Records a lease for a client, or reserves an address without one when the MAC is null or zero.
// Older records of the same client or the same address are dropped first, so neither appears
// twice. Returns null when every slot holds a lease that is still running.
DhcpLease *dhcpd_lease_add(const uint8_t *mac, uint32_t nip, uint32_t seconds,
                           const char *hostname, size_t length)
{
    const uint32_t now = now_u32();
    DhcpLease *slot = nullptr;
    // The zero MAC marks records without a client (declined, in use by
    // another host): it names no lease of its own.
    if (mac && mac_is_zero(mac))
        mac = nullptr;
    // This may clear the very record a caller found earlier, so callers copy the address out
    // before they call.
    for (uint32_t i = 0; i < S.max_leases; i++) {
        DhcpLease *l = &g_leases[i];
        if ((mac && memcmp(l->mac, mac, 6) == 0) || (l->lease_nip == nip && nip))
            memset(l, 0, sizeof *l);
    }
    // The loop does not stop at a hit, so the last free slot is taken. Expired records are left
    // alone while a free slot exists, which keeps former addresses known for longer.
    for (uint32_t i = 0; i < S.max_leases; i++)
        if (g_leases[i].expires == 0)
            slot = &g_leases[i];
    if (!slot) {
        // With no free slot, the record that expired longest ago gives way.
        for (uint32_t i = 0; i < S.max_leases; i++) {
            DhcpLease *l = &g_leases[i];
            if (l->expires < now && (!slot || l->expires < slot->expires))
                slot = l;
        }
    }
    if (!slot)
        return nullptr;
    memset(slot, 0, sizeof *slot);
    if (mac)
        memcpy(slot->mac, mac, 6);
    slot->lease_nip = nip;
    if (hostname && length) {
        // At most 19 characters, which leaves the NUL in place.
        if (length > sizeof slot->hostname - 1)
            length = sizeof slot->hostname - 1;
        for (size_t i = 0; i < length; i++) {
            const unsigned char c = static_cast<unsigned char>(hostname[i]);
            if (!c)
                break;
            // Anything but ASCII letters, digits, '-' and '_' becomes a dot, so "my host" is kept
            // as "my.host". The name comes from the client and later ends up in the lease file.
            slot->hostname[i] = (isalnum(c) || c == '-' || c == '_') && isascii(c) ? char(c) : '.';
        }
        // A leading '-' could be taken for an option by a program that is handed the name.
        if (slot->hostname[0] == '-')
            slot->hostname[0] = '.';
    }
    slot->expires = now + seconds;
    return slot;
}

namespace {

// ---- the lease file -----------------------------------------------------------------

void write_leases()
{
    const int fd = open(S.lease_file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        msg_print_error_errno("can't open '%s'", S.lease_file);
        return;
    }
    const uint32_t now = now_u32();
    // The time of writing, as 64 bits big-endian. Records hold remaining seconds, so a reader
    // needs it to work out when a lease ends.
    const uint64_t header = htobe64(uint64_t(int64_t(time(nullptr))));
    bool ok = fd_write_all(fd, &header, sizeof header) == ssize_t(sizeof header);
    for (uint32_t i = 0; ok && i < S.max_leases; i++) {
        if (!g_leases[i].lease_nip)
            continue;
        DhcpLease record = g_leases[i];
        // A lease that ends at 1300 and is written at 1000 gets 300. An expired one gets 0 and
        // stays in the file, so its client is still known after a restart.
        const uint32_t left = int32_t(record.expires - now) > 0 ? record.expires - now : 0;
        record.expires = htonl(left);
        memset(record.pad, 0, sizeof record.pad);
        ok = fd_write_all(fd, &record, sizeof record) == ssize_t(sizeof record);
    }
    if (!ok)
        msg_print_error_errno("write error");
    close(fd);
    if (S.notify_file) {
        // The command gets the path of the lease file as its one argument, after the file has been
        // closed.
        char *argv[3] = {const_cast<char *>(S.notify_file), const_cast<char *>(S.lease_file),
                         nullptr};
        if (spawn_run_command_wait(argv) < 0)
            msg_print_error_errno("can't execute '%s'", S.notify_file);
    }
}

// Restores the table from the file. It needs the configuration and the allocated table, since
// records are checked against the range and the static leases.
void load_leases()
{
    const int fd = fd_open_with_warning(S.lease_file, O_RDONLY);
    if (fd < 0)
        return;
    uint64_t header;
    if (fd_read_all(fd, &header, sizeof header) != ssize_t(sizeof header)) {
        close(fd);
        return;
    }
    const int64_t written = int64_t(be64toh(header));
    const int64_t age = int64_t(time(nullptr)) - written;
    // A negative age means the clock stands before the time of writing, and then the remaining
    // times cannot be worked out.
    if (age < 0 || age > LEASE_FILE_MAX_AGE) {
        close(fd);
        return;
    }
    DhcpLease record;
    // A record cut short ends the file.
    while (fd_read_all(fd, &record, sizeof record) == ssize_t(sizeof record)) {
        // The configuration may have changed since: addresses outside the range, and clients or
        // addresses that now have a static lease, are dropped.
        if (!in_range(record.lease_nip) || static_by_mac(record.mac) ||
            is_static_nip(record.lease_nip))
            continue;
        // Time passed since writing comes off: 300 seconds left in a file 100 seconds old gives
        // 200. Below zero it becomes 0, and the record is kept as an expired one.
        int64_t left = int64_t(ntohl(record.expires)) - age;
        if (left < 0)
            left = 0;
        // The name may fill all 20 bytes without a NUL, hence strnlen.
        if (!dhcpd_lease_add(record.mac, record.lease_nip, uint32_t(left), record.hostname,
                             strnlen(record.hostname, sizeof record.hostname))) {
            msg_print_error("too many leases while loading %s", S.lease_file);
            break;
        }
    }
    close(fd);
}

// ---- replies ------------------------------------------------------------------------

void reply_init(DhcpPacket *reply, const DhcpPacket *request, uint8_t type)
{
    dhcp_packet_init(reply, type);
    // A BOOTP reply has no message type, but it is a reply all the same.
    reply->op = 2;
    // These fields come back as the client sent them: the id lets it match the reply, and
    // send_reply reads the flags, the relay and the client address to choose the way out.
    reply->xid = request->xid;
    reply->flags = request->flags;
    reply->client_nip = request->client_nip;
    reply->relay_nip = request->relay_nip;
    memcpy(reply->client_mac, request->client_mac, sizeof reply->client_mac);
    // Type 0 stands for a BOOTP reply, which gets no server identifier.
    if (type)
        dhcp_option_add_value(reply, DHCP_SERVER_ID, S.server_nip);
}

// Copies the configured options and the boot fields into a reply. The host name of a static lease
// replaces a configured one, so that the option does not appear twice.
void add_server_options(DhcpPacket *reply, const StaticLease *static_lease)
{
    const bool own_name = static_lease && static_lease->host_option;
    for (DhcpOptionNode *node = S.options; node; node = node->next) {
        const uint8_t code = node->data[0];
        // The lease time is left out because send_offer and send_ack add the value worked out for
        // this client; an answer to INFORM goes without one.
        if (code == DHCP_LEASE_TIME || (code == DHCP_HOST_NAME && own_name))
            continue;
        dhcp_option_add_raw(reply, node->data);
    }
    if (own_name)
        dhcp_option_add_raw(reply, static_lease->host_option);
    reply->server_nip = S.siaddr_nip;
    if (S.sname)
        str_copy_bounded(reinterpret_cast<char *>(reply->server_name), S.sname,
                         sizeof reply->server_name);
    if (S.boot_file)
        str_copy_bounded(reinterpret_cast<char *>(reply->boot_file), S.boot_file,
                         sizeof reply->boot_file);
}

// A client may shorten the configured time but not lengthen it, and min_lease has the last word.
// With 864000 configured and a minimum of 60, a wish for 3600 gives 3600, 10 gives 60, and no wish
// gives 864000.
uint32_t lease_time_for(DhcpPacket *request, size_t length)
{
    uint32_t seconds = S.lease_time;
    if (const uint8_t *opt = dhcp_option_find_sized(request, length, DHCP_LEASE_TIME, 4)) {
        uint32_t asked;
        memcpy(&asked, opt, 4);
        asked = ntohl(asked);
        if (asked < seconds)
            seconds = asked;
    }
    if (seconds < S.min_lease)
        seconds = S.min_lease;
    return seconds;
}

// A relayed request is answered to the relay, on the server port. Otherwise the packet is sent raw
// with the MAC filled in, so a client that cannot answer ARP yet is still reached.
void send_reply(DhcpPacket *reply, bool force_broadcast)
{
    static const uint8_t broadcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (reply->relay_nip) {
        dhcp_send_udp(reply, S.server_nip, DHCP_SERVER_PORT, reply->relay_nip, DHCP_SERVER_PORT,
                      S.interface);
        return;
    }
    uint32_t dest = reply->client_nip;
    const uint8_t *mac = reply->client_mac;
    // Broadcast is used when the caller insists, when the client set the top flag bit, or when it
    // has no address of its own yet.
    if (force_broadcast || (reply->flags & htons(0x8000)) || dest == 0) {
        dest = INADDR_BROADCAST;
        mac = broadcast_mac;
    }
    dhcp_send_raw(reply, S.server_nip, DHCP_SERVER_PORT, dest, DHCP_CLIENT_PORT, mac, S.ifindex);
}

// 1 when nobody but the client answers an ARP probe for nip.
bool nobody_answers(uint32_t nip, const uint8_t *client_mac)
{
    return dhcp_arp_probe(nip, client_mac, S.server_nip, S.server_mac, S.interface,
                          g_arp_ms) != 0;
}

// Looks through the range for an address to offer, in network order, or returns 0. Addresses
// without any record come first; an expired lease is reused only when the whole range has yielded
// none.
uint32_t find_free_address(const uint8_t *mac)
{
    // The starting point is hashed from the MAC, so a client tends to meet the same address each
    // time. MAC 00:00:00:00:00:05 gives 5, which in the default range starts at 192.168.0.25.
    uint32_t h = 0;
    for (int i = 0; i < 6; i++)
        h = mac[i] + h * 65600u;
    const uint32_t size = S.end_ip - S.start_ip + 1;
    uint32_t addr = S.start_ip + h % size;
    DhcpLease *candidate = nullptr;
    char text[16];
    // Visits each address once: after the end of the range it goes on at the start, and n stops it
    // after a full round.
    for (uint32_t n = 0; n < size; n++, addr = addr == S.end_ip ? S.start_ip : addr + 1) {
        const uint32_t nip = htonl(addr);
        if (nip == S.server_nip || is_static_nip(nip))
            continue;
        if (DhcpLease *lease = lease_by_nip(nip)) {
            // Remembers the record with the earliest expiry, so the address taken back is the one
            // unused for longest.
            if (!candidate || int32_t(lease->expires - candidate->expires) < 0)
                candidate = lease;
            continue;
        }
        if (nobody_answers(nip, mac))
            return nip;
        msg_print_info("%s belongs to someone, reserving it for %u seconds",
                       nip_text(nip, text), unsigned(S.conflict_time));
        // Stored without a MAC, so that the next searches find a record and pass the address by
        // without probing it again.
        dhcpd_lease_add(nullptr, nip, S.conflict_time, nullptr, 0);
    }
    if (candidate && lease_expired(candidate) && nobody_answers(candidate->lease_nip, mac))
        return candidate->lease_nip;
    return 0;
}

// Chooses the address in this order: the static lease, the client's own record, the address it
// asked for, then a search. Anything but a static address is reserved before the offer goes out.
void send_offer(DhcpPacket *request, size_t length, const StaticLease *static_lease,
                DhcpLease *lease, uint32_t requested)
{
    // A request without a message type comes from a BOOTP client; its reply carries neither a type
    // nor a lease time.
    const bool bootp = dhcp_option_find(request, length, DHCP_MESSAGE_TYPE) == nullptr;
    DhcpPacket reply;
    reply_init(&reply, request, bootp ? 0 : DHCPOFFER);
    char text[16];
    if (static_lease) {
        reply.your_nip = static_lease->nip;
    } else {
        if (lease) {
            // Copied now, because dhcpd_lease_add below clears the record that lease points to.
            reply.your_nip = lease->lease_nip;
        } else if (requested && in_range(requested) && requested != S.server_nip &&
                   !is_static_nip(requested) &&
                   (!lease_by_nip(requested) || lease_expired(lease_by_nip(requested)))) {
            reply.your_nip = requested;
        } else {
            reply.your_nip = find_free_address(request->client_mac);
            if (!reply.your_nip) {
                msg_print_info("no free IP addresses. OFFER abandoned");
                return;
            }
        }
        const uint8_t *name = dhcp_option_find(request, length, DHCP_HOST_NAME);
        // The reservation lasts offer_time; send_ack replaces it when the client accepts. name
        // points at the option's data, so name[-1] is its length byte.
        if (!dhcpd_lease_add(request->client_mac, reply.your_nip, S.offer_time,
                             reinterpret_cast<const char *>(name), name ? name[-1] : 0)) {
            msg_print_info("no free IP addresses. OFFER abandoned");
            return;
        }
    }
    if (!bootp) {
        const uint32_t seconds = htonl(lease_time_for(request, length));
        dhcp_option_add_value(&reply, DHCP_LEASE_TIME, seconds);
    }
    add_server_options(&reply, static_lease);
    // A BOOTP reply whose options end beyond offset 59 is dropped whole instead of being sent cut.
    if (bootp && dhcp_option_end_offset(reply.options) > 59) {
        msg_print_error("BOOTP reply too large, not sending");
        return;
    }
    msg_print_info("sending OFFER to %s", nip_text(reply.your_nip, text));
    send_reply(&reply, false);
}

void send_nak(DhcpPacket *request)
{
    DhcpPacket reply;
    reply_init(&reply, request, DHCPNAK);
    // Broadcast, because the address the client believes it has is the one being refused.
    send_reply(&reply, true);
}

// Confirms an address and then records it for the full time granted, replacing the short
// reservation made by the offer. Static clients get a record here too.
void send_ack(DhcpPacket *request, size_t length, uint32_t nip, const StaticLease *static_lease)
{
    DhcpPacket reply;
    reply_init(&reply, request, DHCPACK);
    reply.your_nip = nip;
    const uint32_t seconds = lease_time_for(request, length);
    dhcp_option_add_value(&reply, DHCP_LEASE_TIME, htonl(seconds));
    add_server_options(&reply, static_lease);
    char text[16];
    msg_print_info("sending ACK to %s", nip_text(nip, text));
    send_reply(&reply, false);
    const uint8_t *name = dhcp_option_find(request, length, DHCP_HOST_NAME);
    dhcpd_lease_add(request->client_mac, nip, seconds, reinterpret_cast<const char *>(name),
                    name ? name[-1] : 0);
}

// The client already has its address, so the reply carries options alone: no address, no lease
// time, and nothing is recorded.
void send_inform(DhcpPacket *request, const StaticLease *static_lease)
{
    DhcpPacket reply;
    reply_init(&reply, request, DHCPACK);
    add_server_options(&reply, static_lease);
    send_reply(&reply, false);
}

void handle_packet(DhcpPacket *packet, size_t length)
{
    if (packet->hardware_length != 6) {
        msg_print_error("MAC length != 6%s", ", ignoring packet");
        return;
    }
    // No client has the zero MAC; declined addresses are kept under it.
    if (mac_is_zero(packet->client_mac)) {
        msg_print_error("MAC is zero%s", ", ignoring packet");
        return;
    }
    if (packet->op != 1) {
        msg_print_error("not a REQUEST%s", ", ignoring packet");
        return;
    }
    // Done before the first option is looked up, so the searches below work on options whose sizes
    // have been checked.
    if (!dhcp_option_sizes_ok(packet, length))
        return;
    const uint8_t *type_option = dhcp_option_find_sized(packet, length, DHCP_MESSAGE_TYPE, 1);
    if (type_option && (type_option[0] < DHCPDISCOVER || type_option[0] > DHCPINFORM)) {
        msg_print_error("bad message type option%s", ", ignoring packet");
        return;
    }
    uint32_t server_id = 0;
    const uint8_t *server_option = dhcp_option_find_sized(packet, length, DHCP_SERVER_ID, 4);
    if (server_option) {
        memcpy(&server_id, server_option, 4);
        // The client chose or addresses another server. What was offered to it here runs out by
        // itself after offer_time.
        if (server_id != S.server_nip)
            return;
    }
    const StaticLease *static_lease = static_by_mac(packet->client_mac);
    // A stand-alone record lets the code below treat a static client like any other. It is not in
    // the table, so DECLINE and RELEASE compare pointers to leave it out.
    DhcpLease static_copy{};
    DhcpLease *lease;
    if (static_lease) {
        msg_print_info("found static lease: %x", unsigned(static_lease->nip));
        static_copy.lease_nip = static_lease->nip;
        memcpy(static_copy.mac, static_lease->mac, 6);
        lease = &static_copy;
    } else {
        lease = lease_by_mac(packet->client_mac);
    }
    uint32_t requested = 0;
    const uint8_t *requested_option = dhcp_option_find_sized(packet, length,
                                                             DHCP_REQUESTED_IP, 4);
    if (requested_option)
        memcpy(&requested, requested_option, 4);

    if (!type_option) {
        if (static_lease)
            send_offer(packet, length, static_lease, lease, requested);
        else
            msg_print_error("no static lease for BOOTP client%s", ", ignoring packet");
        return;
    }
    switch (type_option[0]) {
    case DHCPDISCOVER:
        send_offer(packet, length, static_lease, static_lease ? nullptr : lease, requested);
        break;
    case DHCPREQUEST: {
        // A client taking an offer, or checking an old address after a restart, names it in the
        // option; one that is renewing puts it in the client address field.
        const uint32_t wanted = requested_option ? requested : packet->client_nip;
        if (!wanted)
            break;
        // A renewing client without a matching record gets no answer, since another server may
        // know it. A NAK goes out only when the request carried one of the two options.
        if (lease && lease->lease_nip == wanted)
            send_ack(packet, length, wanted, static_lease);
        else if (server_option || requested_option)
            send_nak(packet);
        break;
    }
    case DHCPDECLINE:
        if (server_option && requested_option && lease && lease != &static_copy &&
            lease->lease_nip == requested) {
            // The record stays but loses its client: the address counts as taken for decline_time,
            // and the client's next DISCOVER no longer finds it.
            memset(lease->mac, 0, sizeof lease->mac);
            memset(lease->hostname, 0, sizeof lease->hostname);
            lease->expires = now_u32() + S.decline_time;
        }
        break;
    case DHCPRELEASE:
        if (server_option && lease && lease != &static_copy &&
            lease->lease_nip == packet->client_nip)
            lease->expires = now_u32();
        break;
    case DHCPINFORM:
        send_inform(packet, static_lease);
        break;
    default:
        break;
    }
}

constexpr char SERVER_OPTIONS[] = "^fSI:va:+" "\0" "?1";
enum : OptionMask {
    SOPT_FOREGROUND = opt_bit(SERVER_OPTIONS, 'f'),
    SOPT_SYSLOG = opt_bit(SERVER_OPTIONS, 'S'),
    SOPT_ADDRESS = opt_bit(SERVER_OPTIONS, 'I'),
    SOPT_ARP = opt_bit(SERVER_OPTIONS, 'a'),
};

// Used for the write timer, since changes to the wall clock do not move it. Leases need wall-clock
// time because they outlive the process in a file.
int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int zdhcpd_applet(int /*argc*/, char **argv)
{
    S = DhcpServerConfig();
    g_leases = nullptr;
    dhcp_signal_pipe_setup();
    const char *address_text = nullptr;
    int arp_ms = 2000;
    const OptionMask opts = opt_parse_argv(argv, SERVER_OPTIONS, &address_text, &arp_ms);
    g_arp_ms = unsigned(arp_ms);
    // Done before the pid file is written, so that it names the process that goes on running.
    if (!(opts & SOPT_FOREGROUND)) {
        spawn_daemon_prepare(DAEMON_CHDIR_ROOT);
        g_rt.output_mode = 0;
    }
    if (opts & SOPT_SYSLOG) {
        openlog(g_rt.applet_name, LOG_PID, LOG_DAEMON);
        g_rt.output_mode |= 2;
    }
    const char *config_path = argv[optind] ? argv[optind] : "/etc/zdhcpd.conf";
    read_config(config_path);
    // The largest whole number of seconds that fits poll's int in milliseconds: 2147483 seconds
    // are 2147483000 ms, just below 2147483647.
    if (S.auto_time > 2147483)
        S.auto_time = 2147483;
    pid_file_store(S.pidfile);
    msg_print_info("started, v%s", PELMORA_VERSION);

    S.lease_time = DEFAULT_LEASE_TIME;
    if (DhcpOptionNode *node = dhcp_option_list_find(S.options, DHCP_LEASE_TIME, false)) {
        // The option's value is four bytes in network order; an entry of another length is passed
        // over and the default stays.
        if (node->data[1] == 4) {
            uint32_t v;
            memcpy(&v, node->data + 2, 4);
            S.lease_time = ntohl(v);
        }
    }
    const uint32_t range = S.end_ip - S.start_ip + 1;
    // More records than addresses would serve no purpose, so the table is limited to the range.
    if (S.max_leases > range) {
        msg_print_error("max_leases=%u is too big, setting to %u", unsigned(S.max_leases),
                        unsigned(range));
        S.max_leases = range;
    }
    // Zeroed memory makes every slot free.
    g_leases = static_cast<DhcpLease *>(mem_alloc_zeroed_or_die(size_t(S.max_leases) *
                                                                sizeof(DhcpLease)));
    load_leases();
    // With -I the interface's own address is not asked for, and the one from the command line is
    // used instead.
    if (dhcp_read_interface(S.interface, &S.ifindex,
                            (opts & SOPT_ADDRESS) ? nullptr : &S.server_nip, S.server_mac) < 0)
        return 1;
    if (opts & SOPT_ADDRESS) {
        if (!parse_nip(address_text, &S.server_nip))
            msg_die("bad address '%s'", address_text);
    }

    int sock = -1;
    int64_t next_write = monotonic_ms() + int64_t(S.auto_time) * 1000;
    for (;;) {
        // Opened on the first pass, and again after a read error has closed it.
        if (sock < 0)
            sock = dhcp_listen_socket(DHCP_SERVER_PORT, S.interface);
        struct pollfd fds[2] = {{DHCP_SIGNAL_READ_FD, POLLIN, 0}, {sock, POLLIN, 0}};
        // With auto_time 0 poll waits without limit, and the file is written only on a signal.
        int timeout = -1;
        if (S.auto_time) {
            const int64_t left = next_write - monotonic_ms();
            timeout = left < 0 ? 0 : int(left);
        }
        const int ready = poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            msg_die_errno("poll");
        }
        if (ready == 0) {
            write_leases();
            next_write = monotonic_ms() + int64_t(S.auto_time) * 1000;
            continue;
        }
        if (fds[0].revents) {
            // The continue statements go back to the main loop; any other signal falls through to
            // the packet check.
            switch (dhcp_signal_pipe_read()) {
            case SIGUSR1:
                msg_print_info("received %s", "SIGUSR1");
                write_leases();
                continue;
            case SIGTERM:
                msg_print_info("received %s", "SIGTERM");
                // Written before leaving, so that the next start finds the current leases.
                write_leases();
                pid_file_drop(S.pidfile);
                return 0;
            default:
                break;
            }
        }
        if (!fds[1].revents)
            continue;
        DhcpPacket packet;
        const int n = dhcp_recv_kernel(&packet, sock);
        // -1 means the socket itself failed and has to be made anew; other negative results
        // concern one packet, and the socket is kept.
        if (n == -1) {
            close(sock);
            sock = -1;
            continue;
        }
        if (n < 0)
            continue;
        handle_packet(&packet, size_t(n));
    }
}

// ---- dumpleases ---------------------------------------------------------------------

namespace {

constexpr char DUMP_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("absolute", "a") OPT_LONG_NO_ARG("remaining", "r")
    OPT_LONG_REQ_ARG("file", "f") OPT_LONG_NO_ARG("decimal", "d");
constexpr char DUMP_OPTIONS[] = "^arf:d" "\0" "=0:a--r:r--a";
// -r has no mask, since remaining time is what is printed without -a.
enum : OptionMask {
    DOPT_ABSOLUTE = opt_bit(DUMP_OPTIONS, 'a'),
    DOPT_DECIMAL = opt_bit(DUMP_OPTIONS, 'd'),
};

}  // namespace

int dumpleases_applet(int /*argc*/, char **argv)
{
    const char *file = DEFAULT_LEASE_FILE;
    const OptionMask opts = opt_parse_with_longopts(argv, DUMP_OPTIONS, DUMP_LONG_OPTIONS, &file);
    const bool absolute = opts & DOPT_ABSOLUTE;
    const int fd = fd_open_or_die(file, O_RDONLY);
    // The widths match the rows below: 18 columns for the MAC, 16 for the address and 20 for the
    // name.
    printf("Mac %-14sIP %-13sHost %-15sExpires %s\n", "Address", "Address", "Name",
           absolute ? "at" : "in");
    uint64_t header;
    if (fd_read_all(fd, &header, sizeof header) != ssize_t(sizeof header))
        msg_die("short read");
    const int64_t now = int64_t(time(nullptr));
    int64_t written = int64_t(be64toh(header));
    // A time of writing in the future is pulled back to now. This also keeps the remaining time
    // below within 32 bits.
    if (written > now)
        written = now;
    DhcpLease record;
    while (fd_read_all(fd, &record, sizeof record) == ssize_t(sizeof record)) {
        printf("%02x", record.mac[0]);
        for (int i = 1; i < 6; i++)
            printf(":%02x", record.mac[i]);
        // The name field holds at most 20 bytes, NUL or not.
        char name[sizeof record.hostname + 1];
        const size_t length = strnlen(record.hostname, sizeof record.hostname);
        for (size_t i = 0; i < length; i++) {
            const unsigned char c = static_cast<unsigned char>(record.hostname[i]);
            // Bytes outside printable ASCII become '?', so a name in the file cannot send control
            // sequences to the terminal.
            name[i] = c >= 0x20 && c < 0x7f ? char(c) : '?';
        }
        name[length] = '\0';
        char text[16];
        printf(" %-16s%-19s ", nip_text(record.lease_nip, text), name);
        // Written at 1000 with 300 seconds left gives 1300; read at 1100 that prints as 00:03:20.
        const int64_t expires = written + int64_t(ntohl(record.expires));
        if (expires <= now) {
            printf("expired\n");
            continue;
        }
        if (opts & DOPT_DECIMAL) {
            printf("%llu\n", static_cast<unsigned long long>(absolute ? expires : expires - now));
        } else if (absolute) {
            const time_t t = time_t(expires);
            // ctime ends its text with a newline, so none is added.
            fputs(ctime(&t), stdout);
        } else {
            // Days are split off first and printed only when there are some: 90061 seconds become
            // "1 days 01:01:01".
            uint32_t left = uint32_t(expires - now);
            const uint32_t days = left / 86400;
            left %= 86400;
            if (days)
                printf("%u days ", unsigned(days));
            printf("%02u:%02u:%02u\n", unsigned(left / 3600), unsigned(left / 60 % 60),
                   unsigned(left % 60));
        }
    }
    close(fd);
    msg_flush_stdout_exit(0);
}
