// brctl: adds and deletes bridges and their ports.
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

// Looks up the command's position in a name list and turns it into one ioctl. Positions 0 and 1
// act on the bridge itself, 2 and 3 on one of its ports, so the list order and the tests on
// command must change together.
int brctl_applet(int, char **argv)
{
    if (!argv[1])
        applet_print_usage_exit();
    path_change_dir_or_die("/sys/class/net");
    int command = str_index_in_list("addbr\0delbr\0addif\0delif\0", argv[1]);
    if (command < 0)
        msg_die("invalid argument '%s' to '%s'", argv[1], "brctl");
    const char *bridge = argv[2];
    if (!bridge)
        applet_print_usage_exit();
    int fd = sock_open_or_die(AF_INET, SOCK_STREAM, 0);
    if (command < 2) {
        char name[IFNAMSIZ];
        str_copy_bounded(name, bridge, sizeof name);
        if (ioctl(fd, command == 0 ? SIOCBRADDBR : SIOCBRDELBR, name) < 0)
            msg_die_errno("bridge %s", bridge);
    } else {
        const char *port = argv[3];
        if (!port)
            applet_print_usage_exit();
        struct ifreq request;
        memset(&request, 0, sizeof request);
        // The kernel takes the port by index and the bridge by name. Index 0 means that no such
        // interface exists.
        request.ifr_ifindex = int(if_nametoindex(port));
        if (!request.ifr_ifindex)
            msg_die_errno("iface %s", port);
        str_copy_ifname(request.ifr_name, bridge);
        if (ioctl(fd, command == 2 ? SIOCBRADDIF : SIOCBRDELIF, &request) < 0)
            msg_die_errno("bridge %s", bridge);
    }
    close(fd);
    return 0;
}
