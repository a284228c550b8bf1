// vconfig: adds and removes 802.1Q VLAN devices and sets their options
// through SIOCSIFVLAN.
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Turns the command line into one vlan_ioctl_args request and hands it to the kernel. The command
// word is looked up in a table that also fixes the exact argument count, so the code after it can
// index argv without further tests; what goes into the request then depends on the command.
struct VlanCommand {
    const char *name;
    int arg_count;  // the applet name included
    int code;
};

const VlanCommand commands[] = {
    {"add", 4, ADD_VLAN_CMD},
    {"rem", 3, DEL_VLAN_CMD},
    {"set_name_type", 3, SET_VLAN_NAME_TYPE_CMD},
    {"set_flag", 5, SET_VLAN_FLAG_CMD},
    {"set_egress_map", 5, SET_VLAN_EGRESS_PRIORITY_CMD},
    {"set_ingress_map", 5, SET_VLAN_INGRESS_PRIORITY_CMD},
};

}  // namespace

int vconfig_applet(int argc, char **argv)
{
    const VlanCommand *command = nullptr;
    if (argv[1])
        for (const VlanCommand &c : commands)
            if (strcasecmp(c.name, argv[1]) == 0)
                command = &c;
    // Covers an unknown word and a wrong count alike: "vconfig add eth0 5" has argc 4, as the
    // table asks.
    if (!command || argc != command->arg_count)
        applet_print_usage_exit();
    struct vlan_ioctl_args request;
    memset(&request, 0, sizeof request);
    request.cmd = command->code;
    if (command->code == SET_VLAN_NAME_TYPE_CMD) {
        static const char *const types[] = {"VLAN_PLUS_VID", "DEV_PLUS_VID",
                                            "VLAN_PLUS_VID_NO_PAD", "DEV_PLUS_VID_NO_PAD"};
        // The index is the value the kernel gets, so the order of the names must stay:
        // DEV_PLUS_VID is 1.
        int type = -1;
        for (int i = 0; i < 4; i++)
            if (strcasecmp(types[i], argv[2]) == 0)
                type = i;
        if (type < 0)
            applet_print_usage_exit();
        request.u.name_type = unsigned(type);
    } else {
        str_copy_bounded(request.device1, argv[2], sizeof request.device1);
        switch (command->code) {
        case ADD_VLAN_CMD:
            // A VLAN id has 12 bits, hence the limit of 4095.
            request.u.VID = int(num_parse_u32_base_range_or_die(argv[3], 10, 0, 4095));
            break;
        case SET_VLAN_FLAG_CMD:
            request.vlan_qos = short(num_parse_u32_base_range_or_die(argv[3], 10, 0, 7));
            request.u.flag = num_parse_u32_base_range_or_die(argv[4], 10, 0, 1);
            break;
        case SET_VLAN_EGRESS_PRIORITY_CMD:
        case SET_VLAN_INGRESS_PRIORITY_CMD:
            // Both maps take the kernel's packet priority first and the 3-bit VLAN priority, 0 to
            // 7, second.
            request.u.skb_priority = num_parse_u32_or_die(argv[3]);
            request.vlan_qos = short(num_parse_u32_base_range_or_die(argv[4], 10, 0, 7));
            break;
        }
    }
    int fd = sock_open_or_die(AF_INET, SOCK_STREAM, 0);
    if (ioctl(fd, SIOCSIFVLAN, &request) < 0)
        msg_die_errno("ioctl error for %s", argv[1]);
    close(fd);
    return 0;
}
