// The loop both DHCP clients run: poll over the signal pipe and one socket,
// the timers of the states, signals, giving up, release.
#include "net/dhcp/dhcpc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include "dates.h"
#include "messages.h"
#include "procscan.h"
#include "runtime.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

// Moves a client through its lease: a round of dhcpc_run_loop waits in dhcpc_wait_round, then
// passes the timeout, signal or packet on to dhcpc_handle_timeout, dhcpc_handle_signal or the ops
// table. The handlers share g_dhcpc and steer the loop through state, timeout and packet_num; a
// timeout of 0 means act in the next round. A client fills in its ops, interface, script and a
// sockfd of -1, then calls dhcpc_start and dhcpc_run_loop. Its packet handler comes back in
// through dhcpc_lease_obtained or dhcpc_restart_after_nak.
DhcpClientState g_dhcpc;

void dhcpc_start_exchange_clear() { g_dhcpc.start_set = false; }

uint32_t dhcpc_exchange_elapsed_ms()
{
    const uint64_t now = time_now_mono_msec();
    if (!g_dhcpc.start_set) {
        g_dhcpc.start_ms = now;
        g_dhcpc.start_set = true;
    }
    const uint64_t elapsed = now - g_dhcpc.start_ms;
    // UINT32_MAX milliseconds is about 49.7 days; a longer exchange stays there instead of
    // wrapping to a small value.
    return elapsed > UINT32_MAX ? UINT32_MAX : uint32_t(elapsed);
}

void dhcpc_run_script_with_env(char **env, const char *event)
{
    char *interface = str_format_alloc_or_die("interface=%s", g_dhcpc.interface);
    // putenv keeps the pointer, not a copy, so the string must live until the script has ended and
    // the entry is out of the environment again.
    putenv(interface);
    for (char **e = env; e && *e; e++)
        putenv(*e);
    char *argv[] = {const_cast<char *>(g_dhcpc.script), const_cast<char *>(event), nullptr};
    spawn_run_command_wait(argv);
    for (char **e = env; e && *e; e++)
        env_remove_pair_and_free(*e);
    env_remove_pair_and_free(interface);
}

uint32_t dhcpc_random_u32()
{
    // random() yields 31 bits, so one call alone would leave the top bit 0; the shifted call fills
    // the upper half.
    return uint32_t(random()) << 16 ^ uint32_t(random());
}

void dhcpc_set_request_bit(unsigned code)
{
    // Code 12 sets bit 4 (0x10) of byte 1. The 32 bytes hold codes 0 to 255; a larger one must not
    // be passed.
    g_dhcpc.request_set[code / 8] |= uint8_t(1u << (code % 8));
}

static void dhcpc_daemonize()
{
    spawn_daemon_prepare(0);
    g_rt.output_mode &= ~1u;
    // The pid changes on the way to the background, so the file dhcpc_start wrote is stored again.
    if (g_dhcpc.pidfile)
        pid_file_store(g_dhcpc.pidfile);
    g_dhcpc.daemonized = true;
    g_dhcpc.foreground = true;
}

// Milliseconds of waiting not yet taken off the timeout.
static uint32_t g_wait_carry_msec;

void dhcpc_start(bool syslog, const char *pidfile)
{
    if (syslog) {
        openlog(g_rt.applet_name, LOG_PID, LOG_DAEMON);
        g_rt.output_mode |= 2;
    }
    if (pidfile) {
        g_dhcpc.pidfile = pidfile;
        pid_file_store(pidfile);
    }
    msg_print_info("started, v%s", PELMORA_VERSION);
    // Seeds dhcpc_random_u32, so it has to run before the loop draws the first xid.
    srandom(unsigned(time_now_mono_usec()));
    g_dhcpc.state = INIT_SELECTING;
    g_wait_carry_msec = 0;
    dhcpc_start_exchange_clear();
    g_dhcpc.ops->run_script("deconfig");
}

// One poll over the signal pipe and the socket.  True when the timeout is
// due (or was 0); otherwise *signal_number and *socket_ready tell what woke
// it.  The seconds spent come off the timeout and the lease remainder.
static bool dhcpc_wait_round(unsigned *signal_number, bool *socket_ready)
{
    struct pollfd fds[2] = {{DHCP_SIGNAL_READ_FD, POLLIN, 0}, {g_dhcpc.sockfd, POLLIN, 0}};
    *signal_number = 0;
    *socket_ready = false;
    if (g_dhcpc.timeout < 1)
        return true;
    // poll takes an int of milliseconds: 2147483 * 1000 still fits, 2147484 * 1000 does not.
    const unsigned seconds = g_dhcpc.timeout < 2147483u ? g_dhcpc.timeout : 2147483u;
    const uint64_t before = time_now_mono_msec();
    const int r = poll(fds, g_dhcpc.sockfd >= 0 ? 2 : 1, int(seconds * 1000));
    if (r < 0) {
        if (errno != EINTR)
            msg_die_errno_text("poll");
        return false;
    }
    // Whole seconds come off; the part of a second left over is carried to
    // the next round, so frequent wake-ups (other hosts' DHCP traffic) still
    // add up to the timeout.
    const uint64_t spent = time_now_mono_msec() - before + g_wait_carry_msec;
    // Two wake-ups after 700 ms each: the first takes off 0 seconds and carries 700, the second
    // makes 1400, takes off 1 and carries 400.
    uint32_t elapsed = uint32_t(spent / 1000);
    g_wait_carry_msec = uint32_t(spent % 1000);
    // poll waited its full time, so the full seconds count even if the clock reading came out a
    // little short.
    if (r == 0 && elapsed < seconds) {
        elapsed = seconds;
        g_wait_carry_msec = 0;
    }
    // Both counters stop at 0; being unsigned, they would otherwise wrap to a huge wait.
    g_dhcpc.timeout -= elapsed < g_dhcpc.timeout ? elapsed : g_dhcpc.timeout;
    g_dhcpc.lease_remaining -= elapsed < g_dhcpc.lease_remaining ? elapsed
                                                                 : g_dhcpc.lease_remaining;
    if (r == 0)
        return true;
    if (fds[0].revents)
        *signal_number = unsigned(dhcp_signal_pipe_read());
    if (g_dhcpc.sockfd >= 0 && fds[1].revents)
        *socket_ready = true;
    return false;
}

// The -b case comes first and clears both flags, so it happens once and the client tries on from
// the background. The counters restart, which gives the next series its full number of tries.
static void dhcpc_give_up()
{
    g_dhcpc.ops->change_listen_mode(LISTEN_NONE);
    g_dhcpc.ops->run_script("leasefail");
    if (g_dhcpc.background) {
        msg_print_info("no lease, forking to background");
        dhcpc_daemonize();
        g_dhcpc.background = false;
        g_dhcpc.now = false;
    } else if (g_dhcpc.now) {
        msg_print_info("no lease, failing");
        g_dhcpc.exit_status = 1;
        g_dhcpc.stop = true;
    } else {
        g_dhcpc.timeout = g_dhcpc.tryagain;
    }
    g_dhcpc.packet_num = 0;
    g_dhcpc.nak_rounds = 0;
}

static void dhcpc_lose_lease()
{
    g_dhcpc.ops->change_listen_mode(LISTEN_NONE);
    msg_print_info("lease lost, entering init state");
    g_dhcpc.ops->run_script("deconfig");
    g_dhcpc.state = INIT_SELECTING;
    dhcpc_start_exchange_clear();
    g_dhcpc.timeout = 0;
    g_dhcpc.packet_num = 0;
}

// The first call (packet_num 0) asks the server by unicast. The next one finds that unanswered and
// goes back to BOUND for half the remainder or, with 30 seconds or less left, on to rebinding.
// With 1800 seconds left and a timeout of 3, an unanswered renewal leads to BOUND for 1797 / 2 =
// 898 seconds. A send that fails takes the second way at once.
static void dhcpc_renew_step()
{
    if (g_dhcpc.packet_num == 0 && g_dhcpc.ops->send_renew(false) >= 0) {
        g_dhcpc.packet_num = 1;
        g_dhcpc.timeout = g_dhcpc.timeout_seconds;
        return;
    }
    if (g_dhcpc.lease_remaining >= 31) {
        g_dhcpc.ops->change_listen_mode(LISTEN_NONE);
        g_dhcpc.state = BOUND;
        g_dhcpc.timeout = g_dhcpc.lease_remaining / 2;
        g_dhcpc.packet_num = 0;
        return;
    }
    g_dhcpc.state = REBINDING;
    g_dhcpc.ops->change_listen_mode(LISTEN_RAW);
    g_dhcpc.packet_num = 0;
    if (g_dhcpc.lease_remaining == 0) {
        dhcpc_lose_lease();
        return;
    }
    g_dhcpc.ops->send_renew(true);
    g_dhcpc.packet_num++;
    g_dhcpc.timeout = g_dhcpc.timeout_seconds;
}

static void dhcpc_handle_timeout()
{
    const DhcpClientOps *ops = g_dhcpc.ops;
    switch (g_dhcpc.state) {
    case INIT_SELECTING:
        // With retries at 0 the client never gives up here. With 3, one round ended by a NAK
        // leaves two discovers.
        if (g_dhcpc.retries &&
            unsigned(g_dhcpc.packet_num) + g_dhcpc.nak_rounds >= g_dhcpc.retries) {
            dhcpc_give_up();
            return;
        }
        if (g_dhcpc.packet_num == 0) {
            ops->change_listen_mode(LISTEN_RAW);
            // Drawn for the first discover of a series only; the repeats keep it, so a late answer
            // to an earlier one still matches.
            g_dhcpc.xid = dhcpc_random_u32() & ops->xid_mask;
        }
        ops->send_discover();
        g_dhcpc.packet_num++;
        g_dhcpc.timeout = g_dhcpc.timeout_seconds;
        return;
    case REQUESTING:
        if (!ops->request_limit || g_dhcpc.packet_num < int(ops->request_limit)) {
            ops->send_select();
            g_dhcpc.packet_num++;
            g_dhcpc.timeout = g_dhcpc.timeout_seconds;
            return;
        }
        // Set here because dhcpc_give_up leaves the state alone; the next timeout then sends a
        // discover.
        g_dhcpc.state = INIT_SELECTING;
        dhcpc_give_up();
        return;
    case BOUND:
        g_dhcpc.state = RENEWING;
        dhcpc_start_exchange_clear();
        ops->change_listen_mode(LISTEN_KERNEL);
        dhcpc_renew_step();
        return;
    case RENEWING:
    case RENEW_REQUESTED:
        dhcpc_renew_step();
        return;
    case REBINDING:
        // Three broadcasts in all, the first of them sent by dhcpc_renew_step; after that the
        // lease counts as lost even if time remains on it.
        if (g_dhcpc.lease_remaining > 0 && g_dhcpc.packet_num < 3) {
            ops->send_renew(true);
            g_dhcpc.packet_num++;
            g_dhcpc.timeout = g_dhcpc.timeout_seconds;
            return;
        }
        dhcpc_lose_lease();
        return;
    case RELEASED:
        g_dhcpc.timeout = UINT_MAX;
        return;
    }
}

static void dhcpc_release()
{
    g_dhcpc.ops->change_listen_mode(LISTEN_NONE);
    if (g_dhcpc.state == BOUND || g_dhcpc.state == RENEWING || g_dhcpc.state == REBINDING ||
        g_dhcpc.state == RENEW_REQUESTED)
        g_dhcpc.ops->send_release();
    msg_print_info("entering released state");
    g_dhcpc.ops->run_script("deconfig");
    g_dhcpc.state = RELEASED;
}

static void dhcpc_handle_signal(unsigned signal_number)
{
    switch (signal_number) {
    case SIGUSR1:
        if (g_dhcpc.state == BOUND || g_dhcpc.state == RENEWING) {
            // At 30 seconds or less dhcpc_renew_step cannot fall back to BOUND, so a renewal asked
            // for by signal goes on to rebinding when unanswered.
            if (g_dhcpc.lease_remaining > 30)
                g_dhcpc.lease_remaining = 30;
            g_dhcpc.state = RENEW_REQUESTED;
            g_dhcpc.packet_num = 0;
            dhcpc_start_exchange_clear();
            g_dhcpc.ops->change_listen_mode(LISTEN_KERNEL);
            dhcpc_renew_step();
            return;
        }
        // A second SIGUSR1 during the requested renewal drops the address and starts over. From
        // RELEASED no event is needed, as dhcpc_release has already run "deconfig".
        if (g_dhcpc.state == RENEW_REQUESTED) {
            g_dhcpc.ops->change_listen_mode(LISTEN_NONE);
            g_dhcpc.ops->run_script("deconfig");
        }
        if (g_dhcpc.state == RENEW_REQUESTED || g_dhcpc.state == RELEASED) {
            g_dhcpc.state = INIT_SELECTING;
            g_dhcpc.timeout = 0;
            g_dhcpc.packet_num = 0;
        }
        return;
    case SIGUSR2:
        dhcpc_release();
        g_dhcpc.timeout = UINT_MAX;
        return;
    case SIGTERM:
        msg_print_info("received %s", "SIGTERM");
        g_dhcpc.stop = true;
        return;
    }
}

void dhcpc_lease_obtained()
{
    // BOUND first, so that -q -R releases what was just obtained.
    g_dhcpc.state = BOUND;
    g_dhcpc.timeout = g_dhcpc.lease_remaining / 2;
    g_dhcpc.packet_num = 0;
    g_dhcpc.nak_rounds = 0;
    if (g_dhcpc.quit) {
        g_dhcpc.stop = true;
        return;
    }
    if (!g_dhcpc.foreground && !g_dhcpc.daemonized)
        dhcpc_daemonize();
}

void dhcpc_restart_after_nak()
{
    // While REQUESTING the script has not been given an address yet, so there is nothing to take
    // down.
    if (g_dhcpc.state != REQUESTING)
        g_dhcpc.ops->run_script("deconfig");
    sleep(3);
    g_dhcpc.state = INIT_SELECTING;
    dhcpc_start_exchange_clear();
    g_dhcpc.timeout = 0;
    g_dhcpc.packet_num = 0;
    // A client that is to give up (-n, -b) counts a round ended by a NAK
    // as one try: a server that only says no is not asked for ever.
    if (g_dhcpc.now || g_dhcpc.background)
        g_dhcpc.nak_rounds++;
}

int dhcpc_run_loop()
{
    while (!g_dhcpc.stop) {
        unsigned signal_number;
        bool socket_ready;
        if (dhcpc_wait_round(&signal_number, &socket_ready)) {
            // Read again before the handler sends, so that packets go out with the current index
            // and MAC.
            if (g_dhcpc.ops->read_interface() != 0)
                break;
            dhcpc_handle_timeout();
            continue;
        }
        // A signal may have changed the socket: it is polled afresh then.
        if (signal_number)
            dhcpc_handle_signal(signal_number);
        else if (socket_ready && g_dhcpc.sockfd >= 0)
            g_dhcpc.ops->handle_packet();
    }
    // Has to come before the option list is freed: the release of zdhcpc takes its client
    // identifier from there.
    if (g_dhcpc.release_on_exit)
        dhcpc_release();
    g_dhcpc.ops->change_listen_mode(LISTEN_NONE);
    if (g_dhcpc.pidfile)
        pid_file_drop(g_dhcpc.pidfile);
    dhcp_option_list_free(&g_dhcpc.options);
    return g_dhcpc.exit_status;
}
