// What the DHCPv4 and DHCPv6 clients share: their process-wide state, the
// states and listen modes, and the loop with its timers and signals.  Each
// client plugs its packets into the loop through a DhcpClientOps table.
#pragma once

#include <cstdint>

#include "net/dhcp/dhcp.h"

enum DhcpClientStateCode {
    INIT_SELECTING, REQUESTING, BOUND, RENEWING, REBINDING, RENEW_REQUESTED, RELEASED,
};

enum : int { LISTEN_NONE, LISTEN_KERNEL, LISTEN_RAW };

// A client's own part of the loop.
struct DhcpClientOps {
    void (*change_listen_mode)(int mode);
    void (*run_script)(const char *event);  // an event without a packet
    int (*send_discover)();                 // discover or solicit
    int (*send_select)();
    int (*send_renew)(bool broadcast);      // unicast to the server, or to all
    void (*send_release)();                 // its message, a new xid, the packet
    int (*read_interface)();                // 0, or -1 to leave the loop
    void (*handle_packet)();                // the socket is readable
    uint32_t xid_mask;
    unsigned request_limit;                 // REQUESTs before giving up, 0: no limit
};

struct DhcpClientState {
    const DhcpClientOps *ops;
    const char *interface;
    int ifindex;
    uint8_t mac[6];
    const char *script;
    const char *pidfile;          // written, so removed at the end
    int sockfd;                   // -1: none
    int listen_mode;
    uint32_t xid;
    bool start_set;               // start of the exchange taken
    uint64_t start_ms;
    DhcpOptionNode *options;      // the send list
    uint8_t request_set[32];      // option codes to request
    int state;
    uint32_t server_nip;          // DHCPv4 server id
    uint32_t requested_nip;       // DHCPv4 requested or leased address
    int packet_num;
    unsigned nak_rounds;          // rounds ended by a NAK, counted for -n and -b
    uint32_t lease_remaining;     // seconds
    uint32_t timeout;             // seconds until the timeout handling
    unsigned timeout_seconds;     // -T
    unsigned retries;             // -t
    unsigned tryagain;            // -A
    bool now;                     // -n
    bool background;              // -b
    bool foreground;              // -f, or settled by going to the background
    bool quit;                    // -q
    bool release_on_exit;         // -R
    bool daemonized;
    bool stop;                    // leave the loop
    int exit_status;
};

extern DhcpClientState g_dhcpc;

// Forget the start of the exchange; the next packet takes a new one.
void dhcpc_start_exchange_clear();
// Milliseconds since the start of the exchange (taken now when unset).
uint32_t dhcpc_exchange_elapsed_ms();
// Runs the script with event and "interface=", plus the NULL-terminated
// heap "NAME=VALUE" entries (freed afterwards).
void dhcpc_run_script_with_env(char **env, const char *event);
uint32_t dhcpc_random_u32();
void dhcpc_set_request_bit(unsigned code);
// Syslog (-S), the pid file, "started, v...", INIT_SELECTING and the
// "deconfig" event.
void dhcpc_start(bool syslog, const char *pidfile);
// After "bound" or "renew" ran: BOUND for half the lease remainder, -q
// ends the loop, the first lease sends the client to the background.
void dhcpc_lease_obtained();
// After a NAK's message and "nak" event: "deconfig" outside REQUESTING,
// three seconds, then INIT_SELECTING afresh.
void dhcpc_restart_after_nak();
// The loop until SIGTERM, -q, -n or a lost interface; then -R releases,
// the pid file goes.  Returns the exit status.
int dhcpc_run_loop();
