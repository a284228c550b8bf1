// tunctl: makes a TAP device persistent, or not.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

// Creates or attaches a TAP interface and switches its persistent mark, without which it would
// vanish when the descriptor is closed.
int tunctl_applet(int, char **argv)
{
    const char *device = "/dev/net/tun", *name = "tap%d", *remove = nullptr;
    OptionMask options = opt_parse_argv(argv, "^f:t:d:" "\0" "=0:t--d:d--t", &device, &name,
                                        &remove);
    // Bit 4 belongs to d, the third option letter; its name then replaces the one from -t.
    bool deleting = options & 4;
    if (deleting)
        name = remove;
    int fd = fd_open_or_die(device, O_RDWR);
    struct ifreq request;
    memset(&request, 0, sizeof request);
    str_copy_ifname(request.ifr_name, name);
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The kernel writes the real name back into the request, so "tap%d" may print as "tap0".
    fd_ioctl_or_die(fd, TUNSETIFF, &request, "TUNSETIFF");
    fd_ioctl_or_die(fd, TUNSETPERSIST, reinterpret_cast<void *>(deleting ? 0L : 1L),
                    "TUNSETPERSIST");
    if (deleting)
        printf("Set '%s' nonpersistent\n", request.ifr_name);
    else
        printf("%s\n", request.ifr_name);
    close(fd);
    return 0;
}
