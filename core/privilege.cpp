// Settling the process's ids before an applet runs.
#include <unistd.h>

#include "applet.h"
#include "messages.h"

namespace {
uid_t real_uid;
}

void applet_read_permission_config()
{
    real_uid = getuid();
}

void applet_settle_privileges(int index)
{
    if (real_uid == 0)
        return;
    switch (applet_privilege_mode(index)) {
    case PRIV_REQUIRE:
        if (geteuid() != 0)
            msg_die_text("must be suid to work properly");
        break;
    case PRIV_KEEP:
        break;
    default:
        if (setgid(getgid()) != 0)
            msg_die_errno_text("setgid");
        if (setuid(real_uid) != 0)
            msg_die_errno_text("setuid");
        break;
    }
}
