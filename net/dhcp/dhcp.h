// What the DHCP clients (zdhcpc, zdhcpc6) and the server (zdhcpd) share:
// the DHCPv4 packet, the option table and option lists, the option text
// parser and the event-script export, raw and UDP sending, kernel-socket
// receiving, the interface query, the ARP probe and the signal pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <vector>

constexpr int DHCP_SERVER_PORT = 67;
constexpr int DHCP_CLIENT_PORT = 68;
constexpr int DHCP6_CLIENT_PORT = 546;
constexpr int DHCP6_SERVER_PORT = 547;
constexpr uint32_t DHCP_MAGIC = 0x63825363;  // the bytes 99 130 83 99

constexpr size_t DHCP_OPTIONS_SIZE = 388;
// Only this much of the option area is ever written.
constexpr size_t DHCP_OPTIONS_USED = 308;
constexpr size_t DHCP_HEADER_SIZE = 240;  // up to and including the cookie

// The DHCPv4 message as it goes on the wire (every multi-byte field in
// network order).  Always zeroed before use.
struct DhcpPacket {
    uint8_t op;
    uint8_t hardware_type;
    uint8_t hardware_length;
    uint8_t hops;
    uint32_t xid;
    uint16_t seconds;
    uint16_t flags;            // 0x8000: broadcast replies
    uint32_t client_nip;       // ciaddr
    uint32_t your_nip;         // yiaddr
    uint32_t server_nip;       // siaddr
    uint32_t relay_nip;        // giaddr
    uint8_t client_mac[16];    // chaddr
    uint8_t server_name[64];   // sname
    uint8_t boot_file[128];    // file
    uint32_t cookie;
    uint8_t options[DHCP_OPTIONS_SIZE];
};
static_assert(sizeof(DhcpPacket) == 628, "DhcpPacket is the 628-byte wire record");
static_assert(offsetof(DhcpPacket, options) == DHCP_HEADER_SIZE);
static_assert(offsetof(DhcpPacket, server_name) == 44);

// Message types (option 53).
enum : uint8_t {
    DHCPDISCOVER = 1, DHCPOFFER, DHCPREQUEST, DHCPDECLINE, DHCPACK, DHCPNAK,
    DHCPRELEASE, DHCPINFORM,
};

// Option codes the suite itself uses.
enum : uint8_t {
    DHCP_PADDING = 0x00, DHCP_SUBNET = 0x01, DHCP_HOST_NAME = 0x0c,
    DHCP_REQUESTED_IP = 0x32, DHCP_LEASE_TIME = 0x33, DHCP_OPTION_OVERLOAD = 0x34,
    DHCP_MESSAGE_TYPE = 0x35, DHCP_SERVER_ID = 0x36, DHCP_PARAM_REQ = 0x37,
    DHCP_MAX_SIZE = 0x39, DHCP_VENDOR = 0x3c, DHCP_CLIENT_ID = 0x3d, DHCP_FQDN = 0x51,
    DHCP_END = 0xff,
};

// Value types (low nibble of DhcpOptionDesc::flags).
enum : uint8_t {
    OPTION_IP, OPTION_IP_PAIR, OPTION_STRING, OPTION_STRING_HOST, OPTION_U8,
    OPTION_U16, OPTION_U32, OPTION_S32, OPTION_BIN, OPTION_STATIC_ROUTES,
    OPTION_6RD, OPTION_DNS_STRING, OPTION_SIP_SERVERS,
    OPTION_TYPE_MASK = 0x0f,
    OPTION_REQ = 0x10,   // requested by default
    OPTION_LIST = 0x20,  // may repeat
};

// Element size of each value type in bytes, and its widest text form.
extern const uint8_t dhcp_option_lengths[];
extern const uint8_t dhcp_option_text_sizes[];

// One row of an option table; a row with code 0 ends it.
struct DhcpOptionDesc {
    uint8_t flags;
    uint8_t code;
};
static_assert(sizeof(DhcpOptionDesc) == 2);

// The DHCPv4 table and its names ("subnet\0timezone\0...", one per named
// row, in row order); the three unnamed rows follow the named ones.
extern const DhcpOptionDesc dhcp_option_table[];
extern const char dhcp_option_names[];

// An option to send: data is the option with its header (code and length
// bytes for DHCPv4; code and length as big-endian 16-bit values for
// DHCPv6), on the heap.  Lists are kept sorted by code.
struct DhcpOptionNode {
    DhcpOptionNode *next;
    uint8_t *data;
};

// Where dhcp_option_walk is: the field (0 options, 1 boot file, 2 server
// name), the index in it and the overload value seen.  Zero it to start.
struct DhcpOptionCursor {
    uint8_t field;
    uint8_t overload;
    uint16_t index;
};

// ---- Packets and options -----------------------------------------------

void dhcp_packet_init(DhcpPacket *packet, uint8_t message_type);

// Bytes of a packet that count for the option walk: what arrived of a
// received one, the whole record for one built here.
constexpr size_t DHCP_PACKET_WHOLE = sizeof(DhcpPacket);

// The next option (its code byte; length and data follow), or NULL at the
// end.  Only the first length bytes of the packet count: the option area
// ends with them.  Pads are skipped, the overload option is taken in, and
// an option running past its field (or an overload option whose value is
// not one byte) prints "bad packet, malformed option field" and ends the
// walk.
uint8_t *dhcp_option_walk(DhcpPacket *packet, size_t length, DhcpOptionCursor *cursor);
// The data of the first option with code (its length is the byte before),
// or NULL.
uint8_t *dhcp_option_find(DhcpPacket *packet, size_t length, int code);
// The same, only when its length is size.
uint8_t *dhcp_option_find_sized(DhcpPacket *packet, size_t length, int code, unsigned size);
// True when every option of a single fixed-size value (an address that is
// not a list, the numbers) has exactly that size; otherwise prints "bad
// length of option 0x%02x, ignoring packet" and gives false.
bool dhcp_option_sizes_ok(DhcpPacket *packet, size_t length);
// Index of the END byte of an option area.
int dhcp_option_end_offset(const uint8_t *options);
// Appends option (code, length, data) before END; an option that leaves no
// room prints "option 0x%02x did not fit into the packet" and adds nothing.
void dhcp_option_add_raw(DhcpPacket *packet, const uint8_t *option);
// Appends code with the element size of its type taken from value's bytes
// as they lie in memory (pass network-order values).
void dhcp_option_add_value(DhcpPacket *packet, uint8_t code, uint32_t value);

// Index of the row with code in table (stopping at the end or, when
// sorted_only, at the first row above code), or -1.
int dhcp_option_index(const DhcpOptionDesc *table, int code, bool sorted_only);
// The node of code in list, or NULL.
DhcpOptionNode *dhcp_option_list_find(DhcpOptionNode *list, unsigned code, bool dhcpv6);
// Adds (code, bytes) as a new node in code order; returns it.
DhcpOptionNode *dhcp_option_list_add(DhcpOptionNode **list, unsigned code, const void *data,
                                     size_t length, bool dhcpv6);
void dhcp_option_list_free(DhcpOptionNode **list);
// Index of the table row named name, or of a number below 255 given in
// decimal, hex or octal (then *binary is set and the result is the code
// + 256); an unknown name dies "unknown option '%s', known options: %s".
int dhcp_option_lookup_name(const char *name, const DhcpOptionDesc *table, const char *names,
                            bool *binary);

// Parses "NAME:VALUES" (or NAME=, NAME VALUES) into list.  False when a
// value does not parse; malformed hex and unknown names die.
bool dhcp_option_parse_text(const char *text, DhcpOptionNode **list, const DhcpOptionDesc *table,
                            const char *names, bool dhcpv6);
// "NAME=VALUE" (heap) for an option (code, length, data) of type; NULL
// for a value that cannot be shown.
char *dhcp_option_to_env(const uint8_t *option, uint8_t type, const char *name);
// Decodes the DNS names in data (compression pointers followed) into
// "name name" (heap), NULL when malformed.  A name that is not a valid
// host name (the characters of dhcp_option_to_env's host strings) is left
// out with the message "bad name in %s left out" naming what.
char *dhcp_dns_names_decode(const uint8_t *data, size_t length, const char *what);
// The event-script environment of a received DHCPv4 packet (length bytes
// of it arrived): "NAME=VALUE" heap texts appended to env.
void dhcp_packet_env(DhcpPacket *packet, size_t length, std::vector<char *> *env);

// ---- Sending and receiving ---------------------------------------------

// Bytes of the packet that go out: everything up to END plus padding, at
// least 300 and at most 548.
size_t dhcp_packet_send_size(const DhcpPacket *packet);
int dhcp_send_raw(DhcpPacket *packet, uint32_t source_nip, int source_port,
                  uint32_t dest_nip, int dest_port, const uint8_t *dest_mac, int ifindex);
int dhcp_send_udp(DhcpPacket *packet, uint32_t source_nip, int source_port,
                  uint32_t dest_nip, int dest_port, const char *interface_name);
// Sends data through fd (a bound UDP socket) to dest, with the source
// address and interface given by a packet-information record (IP_PKTINFO
// or IPV6_PKTINFO at level); bytes sent, or -1 after a message.
int dhcp_send_with_pktinfo(int fd, const void *dest, socklen_t dest_length, const void *data,
                           size_t length, int level, int type, const void *info,
                           size_t info_length);
// Length read, -1 on a read error, -2 for a packet to ignore.
int dhcp_recv_kernel(DhcpPacket *packet, int fd);
int dhcp_listen_socket(int port, const char *interface_name);
int dhcp_read_interface(const char *interface_name, int *index, uint32_t *nip, uint8_t *mac);
// 1 free, 0 taken, -1 error.
int dhcp_arp_probe(uint32_t target_nip, const uint8_t *accept_mac, uint32_t source_nip,
                   const uint8_t *source_mac, const char *interface_name, unsigned timeout_ms);

// ---- Signals -------------------------------------------------------------

constexpr int DHCP_SIGNAL_READ_FD = 3;
constexpr int DHCP_SIGNAL_WRITE_FD = 4;
void dhcp_signal_pipe_setup();
// The next signal number from the pipe, or 0.
int dhcp_signal_pipe_read();

// The vendor class the clients send by default ("zdhcp " and the version).
const char *dhcp_default_vendor();
