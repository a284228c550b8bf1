// halt, poweroff and reboot: ask init to end the machine (or, with -f, the
// kernel directly).  The first letter of the name chooses the request.
#include <sys/reboot.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "login.h"
#include "messages.h"
#include "options.h"
#include "procscan.h"
#include "strutil.h"

namespace {

constexpr char OPTIONS[] = "d:+nfwi";
constexpr OptionMask OPT_DELAY = opt_bit(OPTIONS, 'd');
constexpr OptionMask OPT_NO_SYNC = opt_bit(OPTIONS, 'n');
constexpr OptionMask OPT_FORCE = opt_bit(OPTIONS, 'f');
constexpr OptionMask OPT_WTMP_ONLY = opt_bit(OPTIONS, 'w');

// The "shutdown" record that last reads.
void halt_write_wtmp_record()
{
    LoginRecord record;
    memset(&record, 0, sizeof record);
    record.type = UTMP_RUN_LEVEL;
    memcpy(record.line, "~~", 2);
    memcpy(record.id, "~~", 2);
    str_copy_bounded(record.user, "shutdown", sizeof record.user);
    struct utsname names;
    if (uname(&names) == 0)
        str_copy_bounded(record.host, names.release, sizeof record.host);
    struct timeval now;
    gettimeofday(&now, nullptr);
    record.time.seconds = int32_t(now.tv_sec);
    record.time.microseconds = int32_t(now.tv_usec);
    utmp_append_wtmp(&record);
}

// Sends the request to init: the process named linuxrc when there is one,
// else process 1.  0 or -1 with errno set.
int halt_signal_init(int signal_number)
{
    PidList pids = proc_list_pids_matching_name("linuxrc");
    int result = -1;
    if (pids[0] > 0)
        result = kill(pids[0], signal_number);
    free(pids);
    if (result != 0)
        result = kill(1, signal_number);
    if (result != 0)
        return result;
    // Early in the boot init may not be listening yet: give it a few
    // seconds to get /proc going, then ask again.
    if (access("/proc/meminfo", F_OK) != 0) {
        for (int i = 0; i < 4 && access("/proc/meminfo", F_OK) != 0; i++)
            sleep(1);
        result = kill(1, signal_number);
    }
    return result;
}

}  // namespace

int halt_applet(int /*argc*/, char **argv)
{
    static const int signals[] = {SIGUSR1, SIGUSR2, SIGTERM};
    static const unsigned commands[] = {RB_HALT_SYSTEM, RB_POWER_OFF, RB_AUTOBOOT};
    const char first = g_rt.applet_name[0];
    const int which = first == 'h' ? 0 : first == 'p' ? 1 : 2;

    int delay = 0;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &delay);
    if (opts & OPT_DELAY)
        sleep(unsigned(delay));

    halt_write_wtmp_record();
    if (opts & OPT_WTMP_ONLY)
        return 0;
    if (!(opts & OPT_NO_SYNC))
        sync();

    const int result = (opts & OPT_FORCE) ? reboot(int(commands[which]))
                                          : halt_signal_init(signals[which]);
    if (result != 0)
        msg_die_errno_only();
    return 0;
}
