// tftp: one file down (get) or up (put) over TFTP in octet mode, with the
// blksize option when asked and always the tsize option (for the meter).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "applet.h"
#include "dates.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "progress.h"
#include "sockaddr.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^gpl:r:b:m:" "\0" "g:p:g--p";
enum : OptionMask {
    OPT_GET = opt_bit(OPTIONS, 'g'),
    OPT_PUT = opt_bit(OPTIONS, 'p'),
};

enum : uint16_t { TFTP_RRQ = 1, TFTP_WRQ, TFTP_DATA, TFTP_ACK, TFTP_ERROR, TFTP_OACK };

constexpr unsigned DEFAULT_BLKSIZE = 512;
// The largest block whose DATA packet fits one UDP datagram over IPv4.
constexpr unsigned MAX_BLKSIZE = 65464;
constexpr unsigned MAX_SENDS = 12;
constexpr int FIRST_WAIT_MS = 100;
constexpr int LONGEST_WAIT_MS = 2000;

const char *const ERROR_TEXTS[] = {
    "", "file not found", "access violation", "disk full", "bad operation",
    "unknown transfer id", "file already exists", "no such user", "bad option",
};

// The packet to send.  A put reads each block of the local file straight
// into it after the 4-byte DATA header: the block starts on a page boundary.
struct SendBuffer {
    std::unique_ptr<unsigned char, MemFree> memory;
    unsigned char *packet = nullptr;
    size_t room = 0;

    void resize(size_t size)
    {
        const size_t head = mem_page_size() - 4;
        memory.reset(static_cast<unsigned char *>(mem_alloc_pages_or_die(head + size)));
        packet = memory.get() + head;
        room = size;
    }
    unsigned char *data() { return packet; }
    size_t size() const { return room; }
};

struct TftpTransfer {
    bool is_get;
    const char *remote;
    const char *local;      // NULL or "-": standard input or output
    unsigned blksize;
    int sock;
    const SockAddrRecord *server;
    int local_fd;           // -1 until opened (a get opens on its first block)
    bool local_opened;      // this transfer created or truncated the local file
    bool connected;         // the socket is connected to the server's transfer port
    bool finished;          // a short block was sent or received
    uint16_t block;
    SendBuffer send_buf;
    std::vector<unsigned char> recv_buf;
    size_t send_len;
    uint64_t transferred, total;
    bool meter_on;
    bool meter_pending;     // an amount not drawn yet (less than a second passed)
    bool meter_complete;    // the full amount has been drawn
    int meter_last;
    ProgressMeter meter;
};

void put16(unsigned char *p, unsigned value)
{
    p[0] = uint8_t(value >> 8);
    p[1] = uint8_t(value);
}

unsigned get16(const unsigned char *p)
{
    return unsigned(p[0]) << 8 | p[1];
}

// A block size of decimal digits in 24..MAX_BLKSIZE, or 0.
unsigned tftp_parse_blksize(const char *text)
{
    if (!*text || strlen(text) > 6 || text[strspn(text, "0123456789")])
        return 0;
    const unsigned long value = strtoul(text, nullptr, 10);
    return value > 23 && value <= MAX_BLKSIZE ? unsigned(value) : 0;
}

unsigned tftp_check_blksize(const char *text)
{
    const unsigned value = tftp_parse_blksize(text);
    if (!value)
        msg_die("bad blocksize '%s'", text);
    return value;
}

void tftp_meter_update(TftpTransfer *t)
{
    // The complete amount is drawn once (an empty last block adds nothing).
    if (!t->meter_on || t->meter_complete)
        return;
    const int drawn = progress_draw_line(&t->meter, 0, t->transferred, t->total);
    t->meter_pending = drawn < 0;
    if (drawn >= 0)
        t->meter_last = drawn;
    t->meter_complete = drawn >= 0 && t->transferred >= t->total;
}

void tftp_meter_start(TftpTransfer *t)
{
    if (t->meter_on || !t->total)
        return;
    progress_start(&t->meter, t->remote);
    t->meter_on = true;
    t->meter_last = -1;
    tftp_meter_update(t);
}

// The last amount is shown; on a terminal the line is then ended.
void tftp_meter_finish(TftpTransfer *t)
{
    if (!t->meter_on)
        return;
    if (t->meter_pending)
        tftp_meter_update(t);
    if (t->meter_last == 0)
        fputc('\n', stderr);
}

// Sends an ERROR packet to the peer (no answer is awaited).
void tftp_send_error(TftpTransfer *t, unsigned code, const char *text)
{
    unsigned char packet[64];
    put16(packet, TFTP_ERROR);
    put16(packet + 2, code);
    const size_t n = strlen(text);
    memcpy(packet + 4, text, n + 1);
    if (t->connected)
        (void)!send(t->sock, packet, n + 5, 0);
    else
        (void)!sendto(t->sock, packet, n + 5, 0, &t->server->u.sa, t->server->length);
}

// A local failure: the peer is told with an ERROR packet; false.
bool tftp_fail_local(TftpTransfer *t, unsigned code, const char *text)
{
    const int saved = errno;
    tftp_send_error(t, code, text);
    errno = saved;
    if (errno)
        msg_print_error_errno_text(text);
    else
        msg_print_error_text(text);
    return false;
}

// Appends a NUL-terminated text to the request; false when it does not fit.
bool tftp_add_text(TftpTransfer *t, const char *text)
{
    const size_t n = strlen(text) + 1;
    if (t->send_len + n > t->send_buf.size())
        return false;
    memcpy(t->send_buf.data() + t->send_len, text, n);
    t->send_len += n;
    return true;
}

void tftp_build_request(TftpTransfer *t)
{
    put16(t->send_buf.data(), t->is_get ? TFTP_RRQ : TFTP_WRQ);
    t->send_len = 2;
    char number[24];
    bool fits = tftp_add_text(t, t->remote) && tftp_add_text(t, "octet");
    if (fits && t->blksize != DEFAULT_BLKSIZE) {
        snprintf(number, sizeof(number), "%u", t->blksize);
        fits = tftp_add_text(t, "blksize") && tftp_add_text(t, number);
    }
    snprintf(number, sizeof(number), "%llu", (unsigned long long)t->total);
    fits = fits && tftp_add_text(t, "tsize") && tftp_add_text(t, number);
    if (!fits)
        msg_die("remote filename is too long");
}

// The next block of the local file as a DATA packet; false after a read
// error (reported, the peer told).
bool tftp_build_data(TftpTransfer *t)
{
    t->block++;
    put16(t->send_buf.data(), TFTP_DATA);
    put16(t->send_buf.data() + 2, t->block);
    const int fd = t->local_fd;
    const ssize_t got = fd_read_all(fd, t->send_buf.data() + 4, t->blksize);
    if (got < 0) {
        return tftp_fail_local(t, 0, "read error");
    }
    t->send_len = 4 + size_t(got);
    t->transferred += uint64_t(got);
    if (size_t(got) < t->blksize)
        t->finished = true;
    return true;
}

void tftp_build_ack(TftpTransfer *t)
{
    put16(t->send_buf.data(), TFTP_ACK);
    put16(t->send_buf.data() + 2, t->block);
    t->send_len = 4;
}

// Takes an OACK's options; false (the peer told) for an unusable block size.
bool tftp_take_oack(TftpTransfer *t, const unsigned char *options, size_t length)
{
    const char *p = reinterpret_cast<const char *>(options);
    const char *end = p + length;
    unsigned blksize = DEFAULT_BLKSIZE;
    while (p < end) {
        const char *name = p;
        const char *name_end = static_cast<const char *>(memchr(p, 0, size_t(end - p)));
        if (!name_end)
            break;
        const char *value = name_end + 1;
        const char *value_end =
            value < end ? static_cast<const char *>(memchr(value, 0, size_t(end - value)))
                        : nullptr;
        if (!value_end)
            break;
        p = value_end + 1;
        if (strcasecmp(name, "blksize") == 0) {
            blksize = tftp_parse_blksize(value);
            if (!blksize || blksize > t->blksize) {
                tftp_send_error(t, 8, "");
                msg_print_error("server proposes bad blocksize %s", value);
                return false;
            }
        } else if (strcasecmp(name, "tsize") == 0 && t->is_get && !t->total) {
            t->total = strtoull(value, nullptr, 10);
            tftp_meter_start(t);
        }
    }
    t->blksize = blksize;
    return true;
}

// A get's DATA block: written to the local file (made on the first block).
bool tftp_take_data(TftpTransfer *t, const unsigned char *data, size_t length)
{
    if (t->local_fd < 0) {
        t->local_fd = open(t->local, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (t->local_fd < 0) {
            const int saved = errno;
            tftp_send_error(t, 2, ERROR_TEXTS[2]);
            errno = saved;
            msg_print_error_errno("can't open '%s'", t->local);
            return false;
        }
        t->local_opened = true;
    }
    errno = 0;
    if (fd_write_all(t->local_fd, data, length) != ssize_t(length)) {
        if (!errno)
            errno = ENOSPC;
        return tftp_fail_local(t, 3, "write error");
    }
    t->transferred += length;
    return true;
}

// Whether a reply answers what was sent: an ERROR, the first reply's
// OACK, a get's next DATA block or a put's ACK of the block sent.
bool tftp_is_answer(const TftpTransfer *t, const unsigned char *p, bool first_reply)
{
    const unsigned opcode = get16(p);
    const unsigned number = get16(p + 2);
    return opcode == TFTP_ERROR || (first_reply && opcode == TFTP_OACK) ||
           (t->is_get && opcode == TFTP_DATA && number == uint16_t(t->block + 1)) ||
           (!t->is_get && opcode == TFTP_ACK && number == t->block);
}

// Waits for the peer's answer to what was sent; anything else (a
// duplicate, a stray packet) is passed over and the wait goes on.  1: the
// answer is in recv_buf (length in *length); 0: no answer in time; -1: a
// receive failed (reported, the peer told).
int tftp_wait_reply(TftpTransfer *t, int wait_ms, bool first_reply, size_t *length)
{
    const uint64_t deadline = time_now_mono_msec() + unsigned(wait_ms);
    for (;;) {
        // Past the deadline the socket is still looked at once: an answer
        // that came while this process was not running is taken, not sent
        // for again.
        const uint64_t now = time_now_mono_msec();
        const int left = now >= deadline ? 0 : int(deadline - now);
        struct pollfd pfd = {t->sock, POLLIN, 0};
        const int ready = poll(&pfd, 1, left);
        if (ready < 0 && errno != EINTR)
            msg_die_errno_text("poll");
        if (ready == 0 && left == 0)
            return 0;
        if (ready <= 0)
            continue;
        ssize_t got;
        if (t->connected) {
            got = recv(t->sock, t->recv_buf.data(), t->recv_buf.size(), MSG_DONTWAIT);
        } else {
            struct sockaddr_in6 from = {};
            socklen_t from_len = sizeof(from);
            got = recvfrom(t->sock, t->recv_buf.data(), t->recv_buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<struct sockaddr *>(&from), &from_len);
            if (got >= 4) {
                // The first answer comes from the server's transfer port:
                // from now on only that port is listened to.
                if (connect(t->sock, reinterpret_cast<struct sockaddr *>(&from), from_len) != 0)
                    msg_die_errno_text("connect");
                t->connected = true;
            }
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            tftp_fail_local(t, 0, "read error");
            return -1;
        }
        if (got < 4 || !tftp_is_answer(t, t->recv_buf.data(), first_reply))
            continue;
        *length = size_t(got);
        return 1;
    }
}

// The whole exchange; true after a complete transfer.
bool tftp_transfer(TftpTransfer *t)
{
    tftp_build_request(t);
    tftp_meter_start(t);
    bool first_reply = true;
    for (;;) {
        unsigned sends = 0;
        int wait_ms = FIRST_WAIT_MS;
        size_t length = 0;
        int got = 0;
        for (;;) {
            ssize_t sent;
            if (t->connected)
                sent = send(t->sock, t->send_buf.data(), t->send_len, 0);
            else
                sent = sendto(t->sock, t->send_buf.data(), t->send_len, 0, &t->server->u.sa,
                              t->server->length);
            if (sent < 0) {
                // Fails like any transfer (a partial get is removed).
                msg_print_error_errno_text("sendto");
                return false;
            }
            sends++;
            // After the ACK of a get's last block nothing more comes.
            if (t->is_get && t->finished)
                return true;
            got = tftp_wait_reply(t, wait_ms, first_reply, &length);
            if (got < 0)
                return false;
            if (got > 0)
                break;
            if (sends >= MAX_SENDS) {
                if (!t->is_get && t->finished)
                    return true;
                msg_print_error("timeout");
                return false;
            }
            wait_ms = wait_ms * 3 / 2;
            if (wait_ms > LONGEST_WAIT_MS)
                wait_ms = LONGEST_WAIT_MS;
        }

        unsigned char *p = t->recv_buf.data();
        const unsigned opcode = get16(p);
        if (opcode == TFTP_ERROR) {
            const unsigned code = get16(p + 2);
            p[length < t->recv_buf.size() ? length : t->recv_buf.size() - 1] = 0;
            const char *text = reinterpret_cast<const char *>(p + 4);
            if (!*text && code < sizeof(ERROR_TEXTS) / sizeof(ERROR_TEXTS[0]))
                text = ERROR_TEXTS[code];
            msg_print_error("server error: (%u) %s", code, text);
            return false;
        }
        if (first_reply) {
            first_reply = false;
            if (opcode == TFTP_OACK) {
                if (!tftp_take_oack(t, p + 2, length - 2))
                    return false;
                if (t->is_get) {
                    tftp_build_ack(t);
                } else if (!tftp_build_data(t)) {
                    return false;
                }
                continue;
            }
            if (t->blksize != DEFAULT_BLKSIZE) {
                msg_print_error("falling back to blocksize %u", DEFAULT_BLKSIZE);
                t->blksize = DEFAULT_BLKSIZE;
            }
        }
        if (t->is_get) {
            const size_t data_len = length - 4;
            if (!tftp_take_data(t, p + 4, data_len))
                return false;
            t->block++;
            if (data_len < t->blksize)
                t->finished = true;
            tftp_build_ack(t);
        } else {
            if (t->finished)
                return true;
            if (!tftp_build_data(t))
                return false;
        }
        tftp_meter_update(t);
    }
}

}  // namespace

int tftp_applet(int /*argc*/, char **argv)
{
    // The old form "-c get FILE" / "-c put FILE": the word after get or
    // put is the remote file.
    for (int i = 1; argv[i] && argv[i + 1]; i++) {
        if (argv[i][0] != '-' || !strchr(argv[i], 'c'))
            continue;
        if (strcmp(argv[i + 1], "get") == 0 || strcmp(argv[i + 1], "put") == 0) {
            argv[i] = const_cast<char *>(argv[i + 1][0] == 'g' ? "-g" : "-p");
            argv[i + 1] = const_cast<char *>("-r");
        }
        break;
    }

    const char *local = nullptr;
    const char *remote = nullptr;
    const char *blksize_text = "512";
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &local, &remote, &blksize_text, nullptr);
    char **operands = argv + optind;
    if (!remote)
        remote = local;
    if (!local && remote)
        local = path_last_component(remote);
    if (!remote || !operands[0] || (operands[1] && operands[2]))
        applet_print_usage_exit();

    TftpTransfer t = {};
    // -p after -g is a put (-g after -p is refused by the parser).
    t.is_get = !(opts & OPT_PUT);
    t.remote = remote;
    t.local = local;
    t.local_fd = -1;
    t.blksize = tftp_check_blksize(blksize_text);
    const int port = sock_port_from_text(operands[1], "udp", 69);
    SockAddrOwner server(sock_resolve_or_die(operands[0], port));
    t.server = server.get();
    t.sock = sock_open_or_die(server->u.sa.sa_family, SOCK_DGRAM, 0);
    sock_enable_reuseaddr(t.sock);
    const bool standard_stream = strcmp(local, "-") == 0;
    if (!t.is_get) {
        t.local_fd = standard_stream ? 0 : fd_open_or_die(local, O_RDONLY);
        struct stat st;
        if (fstat(t.local_fd, &st) == 0 && S_ISREG(st.st_mode))
            t.total = uint64_t(st.st_size);
    } else if (standard_stream) {
        t.local_fd = 1;
    }
    // Both buffers hold at least a 512-byte block: the request and a reply
    // from a server that knows no options fit even when a smaller block
    // size is asked for.
    const size_t room = (t.blksize > DEFAULT_BLKSIZE ? t.blksize : DEFAULT_BLKSIZE) + 4;
    t.send_buf.resize(room);
    t.recv_buf.resize(room);

    const bool ok = tftp_transfer(&t);
    tftp_meter_finish(&t);
    if (!ok && t.is_get && t.local_opened)
        unlink(t.local);
    return ok ? 0 : 1;
}
