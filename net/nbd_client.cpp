// nbd-client: negotiates with an NBD server (oldstyle, or newstyle with
// NBD_OPT_EXPORT_NAME), hands the socket to the kernel's NBD driver and
// serves the device until the connection ends; or disconnects a device.
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "applet.h"
#include "dates.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "sockaddr.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char OLDSTYLE_MAGIC[] = "\x00\x00\x42\x02\x81\x86\x12\x53";
constexpr uint32_t NBD_OPT_EXPORT_NAME_CODE = 1;
constexpr uint32_t FLAG_READ_ONLY = 1u << 1;

struct NbdExport {
    uint64_t size;
    uint32_t flags;
    bool newstyle;
};

uint64_t get_be(const unsigned char *p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++)
        value = value << 8 | p[i];
    return value;
}

void put_be32(unsigned char *p, uint32_t value)
{
    for (int i = 3; i >= 0; i--, value >>= 8)
        p[i] = uint8_t(value);
}

void nbd_read_or_fail(int sock, void *buffer, size_t length)
{
    if (fd_read_all(sock, buffer, length) != ssize_t(length))
        msg_die("login failed");
}

// The handshake up to the export's size and flags.
NbdExport nbd_negotiate(int sock, const char *name)
{
    unsigned char head[16];
    nbd_read_or_fail(sock, head, sizeof(head));
    if (memcmp(head, "NBDMAGIC", 8) != 0)
        msg_die("login failed");
    NbdExport e = {};
    unsigned char info[136];
    if (memcmp(head + 8, OLDSTYLE_MAGIC, 8) == 0) {
        nbd_read_or_fail(sock, info, 136);
        e.size = get_be(info, 8);
        e.flags = uint32_t(get_be(info + 8, 4));
        return e;
    }
    if (memcmp(head + 8, "IHAVEOPT", 8) != 0)
        msg_die("login failed");
    unsigned char handshake_flags[2];
    nbd_read_or_fail(sock, handshake_flags, 2);
    const size_t name_len = strlen(name);
    const size_t length = 4 + 8 + 4 + 4 + name_len;
    unsigned char *request = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(length));
    memcpy(request + 4, "IHAVEOPT", 8);
    put_be32(request + 12, NBD_OPT_EXPORT_NAME_CODE);
    put_be32(request + 16, uint32_t(name_len));
    memcpy(request + 20, name, name_len);
    sock_write_all_or_die(sock, request, length);
    free(request);
    nbd_read_or_fail(sock, info, 134);
    e.size = get_be(info, 8);
    e.flags = uint32_t(get_be(info + 8, 2));
    e.newstyle = true;
    return e;
}

// The device's size in 512-byte sectors as sysfs shows it: 0 while it has
// none (or the file is empty), -1 when it cannot be read as a number.
int64_t nbd_sysfs_sectors(const char *path)
{
    char text[32];
    const ssize_t length = file_read_into_buffer(path, text, sizeof(text));
    if (length < 0)
        return -1;
    int64_t sectors = 0;
    ssize_t i = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
        if (sectors > (INT64_MAX - 9) / 10)
            return -1;
        sectors = sectors * 10 + (text[i] - '0');
    }
    if (i < length && text[i] != '\n')
        return -1;
    return sectors;
}

// Opens the device once, when the kernel serves it with its size, so that
// it reads the partition table, then writes a byte to ready (when that is
// open: the first attach).  Gives up when the server process is gone.
// The kernel makes the "pid" attribute first and gives the device its
// capacity last, just before it serves: in between the device opens with
// size 0, so for a sized export the wait goes on until the size shows (an
// export under one block stays at 0: no wait for that).
[[noreturn]] void nbd_partition_scan_child(const char *device, bool sized, pid_t server,
                                           int ready)
{
    const char *name = path_last_component(device);
    char path[64];
    snprintf(path, sizeof(path), "/sys/block/%.32s/pid", name);
    for (;;) {
        const int fd = open(path, O_RDONLY);
        if (fd >= 0) {
            close(fd);
            break;
        }
        if (getppid() != server)
            _exit(0);
        sleep(1);
    }
    if (sized) {
        // Once "pid" is there the size follows at once: short pauses.
        snprintf(path, sizeof(path), "/sys/block/%.32s/size", name);
        while (nbd_sysfs_sectors(path) == 0) {
            if (getppid() != server)
                _exit(0);
            time_sleep_millis(10);
        }
    }
    const int fd = open(device, O_RDONLY);
    if (fd >= 0)
        close(fd);
    if (ready >= 0 && write(ready, "", 1) < 0)
        _exit(1);
    _exit(0);
}

// The command itself, once the daemon is on its way: it returns when the
// kernel serves the device, so that what runs next finds the device with
// its size and partitions; status 1 when the daemon gave up before.
int nbd_wait_served(const char *device, int ready, pid_t daemon_parent)
{
    waitpid(daemon_parent, nullptr, 0);
    char byte;
    if (fd_read_retry(ready, &byte, 1) == 1)
        return 0;
    msg_print_error("%s: the connection ended before the device was served", device);
    return 1;
}

const struct option LONG_OPTIONS[] = {
    {"block-size", required_argument, nullptr, 'b'},
    {"timeout", required_argument, nullptr, 't'},
    {"name", required_argument, nullptr, 'N'},
    {"persist", no_argument, nullptr, 'p'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int nbd_client_applet(int argc, char **argv)
{
    unsigned long blksize = 4096;
    const char *name = "";
    unsigned long timeout = 0;
    bool persist = false, disconnect = false;
    int c;
    opterr = 1;
    while ((c = getopt_long_only(argc, argv, "dN:", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'b':
            blksize = num_parse_u32_range_or_die(optarg, 1, 0x80000000u);
            break;
        case 't':
            timeout = num_parse_u32_or_die(optarg);
            break;
        case 'N':
            name = optarg;
            break;
        case 'p':
            persist = true;
            break;
        case 'd':
            disconnect = true;
            break;
        default:
            applet_print_usage_exit();
        }
    }
    char **operands = argv + optind;
    const int count = argc - optind;

    if (disconnect) {
        if (count != 1)
            applet_print_usage_exit();
        const int fd = fd_open_or_die(operands[0], O_RDWR);
        fd_ioctl_or_die(fd, NBD_DISCONNECT, nullptr, "NBD_DISCONNECT");
        fd_ioctl_or_die(fd, NBD_CLEAR_SOCK, nullptr, "NBD_CLEAR_SOCK");
        return 0;
    }
    if (count < 2 || count > 3)
        applet_print_usage_exit();
    const char *host = operands[0];
    const char *port_text = count == 3 ? operands[1] : "10809";
    const char *device = operands[count - 1];
    const int port = num_parse_u16_or_die(port_text);

    bool detached = false;
    int ready = -1;  // the daemon's word to the command that the device is served
    for (;;) {
        const int dev = fd_open_or_die(device, O_RDWR);
        const int sock = sock_stream_connected_or_die(host, port);
        sock_set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, 1);
        const NbdExport e = nbd_negotiate(sock, name);

        fd_ioctl_or_die(dev, NBD_SET_BLKSIZE, reinterpret_cast<void *>(blksize),
                        "NBD_SET_BLKSIZE");
        // The block count as the kernel gets it: the ioctl takes an unsigned long.
        const uint64_t blocks = static_cast<unsigned long>(e.size / blksize);
        fd_ioctl_or_die(dev, NBD_SET_SIZE_BLOCKS,
                        reinterpret_cast<void *>(static_cast<unsigned long>(blocks)),
                        "NBD_SET_SIZE_BLOCKS");
        fd_ioctl_or_die(dev, NBD_CLEAR_SOCK, nullptr, "NBD_CLEAR_SOCK");
        if (e.newstyle)
            fd_ioctl_or_die(dev, NBD_SET_FLAGS, reinterpret_cast<void *>(static_cast<unsigned long>(e.flags)),
                            "NBD_SET_FLAGS");
        int read_only = (e.flags & FLAG_READ_ONLY) ? 1 : 0;
        fd_ioctl_or_die(dev, BLKROSET, &read_only, "BLKROSET");
        if (timeout)
            fd_ioctl_or_die(dev, NBD_SET_TIMEOUT, reinterpret_cast<void *>(timeout),
                            "NBD_SET_TIMEOUT");
        fd_ioctl_or_die(dev, NBD_SET_SOCK, reinterpret_cast<void *>(static_cast<unsigned long>(sock)),
                        "NBD_SET_SOCK");

        if (!detached) {
            int fds[2];
            fd_pipe_or_die(fds);
            const pid_t daemon_parent = spawn_fork_or_die();
            if (daemon_parent > 0) {
                close(fds[1]);
                close(sock);
                close(dev);
                return nbd_wait_served(device, fds[0], daemon_parent);
            }
            close(fds[0]);
            ready = fds[1];
            spawn_daemon_prepare(DAEMON_CHDIR_ROOT | DAEMON_DEVNULL_STDIN |
                                 DAEMON_DEVNULL_STDOUT);
            detached = true;
        }
        const pid_t server = getpid();
        const pid_t child = fork();
        if (child == 0) {
            close(sock);
            close(dev);
            nbd_partition_scan_child(device, blocks != 0, server, ready);
        }
        // Only the first scan speaks to the command, which then returns.
        if (ready >= 0) {
            close(ready);
            ready = -1;
        }

        const int result = ioctl(dev, NBD_DO_IT);
        const int saved = errno;
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        errno = saved;
        if (result >= 0 || errno == EBADR) {
            ioctl(dev, NBD_CLEAR_QUE);
            ioctl(dev, NBD_CLEAR_SOCK);
            return 0;
        }
        close(sock);
        close(dev);
        if (!persist)
            return 1;
    }
}
