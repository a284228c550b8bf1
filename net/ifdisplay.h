// The interface display library: the interface list from /proc/net/dev and
// SIOCGIFCONF, the per-interface record filled by ioctls, the address-family
// and hardware-type tables, and the classic multi-line printer (ifconfig;
// arp uses the tables).
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct IfaceRecord {
    IfaceRecord *next;
    IfaceRecord *prev;
    char name[IFNAMSIZ];
    int16_t hw_type;
    uint16_t flags;
    int32_t tx_queue_len;  // -1 unknown
    int32_t metric;
    int32_t mtu;
    uint32_t mem_start;
    uint32_t mem_end;
    uint16_t base_addr;
    uint8_t irq;
    uint8_t dma;
    uint8_t port;
    struct sockaddr address;
    struct sockaddr dst_address;
    struct sockaddr broadcast;
    struct sockaddr netmask;
    unsigned char hw_address[8];
    bool has_address;
    bool has_statistics;
    uint64_t rx_bytes, rx_packets, tx_bytes, tx_packets;
    uint32_t rx_errors, rx_dropped, rx_fifo, rx_frame, rx_compressed, rx_multicast;
    uint32_t tx_errors, tx_dropped, tx_fifo, collisions, tx_carrier, tx_compressed;
};

struct IfaceList {
    IfaceRecord *head;
    IfaceRecord *tail;
};

struct AddrFamilyEntry {
    const char *name;
    const char *title;
    int family;
    int length;
    // Text for the raw address bytes, and for a socket address (heap text).
    const char *(*print)(const unsigned char *address);
    char *(*sprint)(const struct sockaddr *address, int numeric);
    // 0 / 1 ("default") on success, -1 on failure.
    int (*parse)(const char *text, struct sockaddr *address);
};

struct HwTypeEntry {
    const char *name;
    const char *title;
    int type;
    int length;
    const char *(*print)(const unsigned char *address);
    // 0 on success, -1 on failure.
    int (*parse)(const char *text, struct sockaddr *address);
    bool hide_all_zero;
};

IfaceRecord *iface_list_find_or_add(IfaceList *list, const char *name);
int iface_read_proc_net_dev(IfaceList *list, const char *name);
int iface_display(IfaceRecord *record, bool show_all);
// With name NULL lists every interface (up ones only unless show_all);
// otherwise shows that interface.  1 when a display failed, else 0.
int iface_display_all(bool show_all, const char *name);

const AddrFamilyEntry *addr_family_by_name(const char *name);
const AddrFamilyEntry *addr_family_by_number(int family);
const HwTypeEntry *hw_type_by_name(const char *name);
// The row of type, or the "unspec" row for an unknown type.
const HwTypeEntry *hw_type_by_number(int type);
