// pidof: the process ids of running programs, by name.
#include <cstdio>
#include <cstdlib>

#include "messages.h"
#include "procscan.h"

int pidof_applet(int /*argc*/, char **argv)
{
    const char *separator = "";
    for (char **name = argv + 1; *name; name++) {
        PidList pids = proc_list_pids_matching_name(*name);
        // The scanner finds the oldest first; the newest comes first here.
        proc_pid_array_reverse(pids);
        for (const int32_t *pid = pids; *pid; pid++) {
            printf("%s%u", separator, unsigned(*pid));
            separator = " ";
        }
        free(pids);
    }
    if (*separator)
        putchar('\n');
    msg_flush_stdout_exit(*separator ? 0 : 1);
}
