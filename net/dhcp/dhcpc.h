// What the DHCPv4 and DHCPv6 clients share: their process-wide state, the
// states and listen modes, and the pieces of the loop both run.
#pragma once

#include <cstdint>

#include "net/dhcp/dhcp.h"

enum DhcpClientStateCode {
    INIT_SELECTING, REQUESTING, BOUND, RENEWING, REBINDING, RENEW_REQUESTED, RELEASED,
};

enum : int { LISTEN_NONE, LISTEN_KERNEL, LISTEN_RAW };

struct DhcpClientState {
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
    uint32_t server_nip;
    uint32_t requested_nip;       // requested or leased address
    int packet_num;
    uint32_t lease_remaining;     // seconds
    uint32_t timeout;             // seconds until the timeout handling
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
// Into the background: no more messages on standard error; the pid file
// is written anew.
void dhcpc_daemonize();
uint32_t dhcpc_random_u32();
// One poll over the signal pipe and the socket.  True when the timeout is
// due (or was 0); otherwise *signal_number and *socket_ready tell what woke
// it.  The seconds spent come off the timeout and the lease remainder.
bool dhcpc_wait_round(unsigned *signal_number, bool *socket_ready);
