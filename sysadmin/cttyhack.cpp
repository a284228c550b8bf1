// cttyhack: give a program a controlling terminal, or name the terminal
// that would be used.
#include <fcntl.h>
#include <linux/serial.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "spawn.h"

namespace {

// The console device's name into name; false when none is found.
bool cttyhack_find_console(char (&name)[32])
{
    char active[24];
    // Reads at most 23 bytes, which leaves the last of the 24 for the terminator.
    ssize_t n = file_read_into_buffer("/sys/class/tty/console/active", active, 23);
    if (n > 0) {
        active[n] = '\0';
        if (char *nl = strchr(active, '\n'))
            *nl = '\0';
        // The kernel separates active consoles with spaces and puts the one behind /dev/console
        // last, so "tty0 ttyS0" gives /dev/ttyS0.
        const char *word = strrchr(active, ' ');
        word = word ? word + 1 : active;
        if (*word) {
            snprintf(name, sizeof name, "/dev/%s", word);
            return true;
        }
    }
    struct vt_stat vt;
    if (ioctl(0, VT_GETSTATE, &vt) == 0) {
        snprintf(name, sizeof name, "/dev/tty%u", unsigned(vt.v_active));
        return true;
    }
    struct serial_struct serial;
    if (ioctl(0, TIOCGSERIAL, &serial) == 0) {
        snprintf(name, sizeof name, "/dev/ttyS%u", unsigned(serial.line));
        return true;
    }
    return false;
}

}  // namespace

int cttyhack_applet(int /*argc*/, char **argv)
{
    char name[32] = "/dev/tty";
    int fd = open(name, O_RDWR);
    // /dev/tty opens when the process already has a controlling terminal; the search is then
    // skipped and name keeps its initial value.
    const bool found = fd >= 0 || cttyhack_find_console(name);
    if (!argv[1]) {
        if (!found)
            return 1;
        printf("%s\n", name);
        msg_flush_stdout_exit(0);
    }
    if (fd < 0 && found)
        fd = open(name, O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // Closes the descriptors from fd down to 3, keeping the three copies. When fd is itself 0,
        // 1 or 2 the loop does nothing.
        for (int i = fd; i > 2; i--)
            close(i);
        ioctl(0, TIOCSCTTY, 1);
    }
    spawn_exec_or_die(argv + 1);
}
