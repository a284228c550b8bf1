// arch: the machine field of the kernel's system name.
#include <sys/utsname.h>

#include <cstdio>

#include "core/messages.h"

int arch_applet(int, char **)
{
    struct utsname name;
    if (uname(&name) != 0)
        msg_die_errno_text("uname");
    puts(name.machine);
    msg_flush_stdout_terminate_ok();
}
