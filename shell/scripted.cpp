// mim and nologin: built-in shell scripts run by the shell.
#include <cstring>

#include "core/runtime.h"
#include "shell.h"

int scripted_applet(int /*argc*/, char **argv)
{
    // Script 0 is mim's, script 1 nologin's.
    const int number = strcmp(g_rt.applet_name, "nologin") == 0 ? 1 : 0;
    return shell_applet(-1 - number, argv);
}
