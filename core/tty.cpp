#include "tty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

int tty_get_size(int fd, int *width, int *height)
{
    struct winsize ws = {};
    int failed;
    if (fd == -1) {
        failed = 1;
        for (int candidate : {1, 2, 0}) {
            if (isatty(candidate)) {
                failed = ioctl(candidate, TIOCGWINSZ, &ws) != 0;
                break;
            }
        }
        if (failed) {
            int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
            if (tty >= 0) {
                failed = ioctl(tty, TIOCGWINSZ, &ws) != 0;
                close(tty);
            }
        }
    } else {
        failed = ioctl(fd, TIOCGWINSZ, &ws) != 0;
    }
    if (!failed && ws.ws_row == 0)
        failed = 1;

    int rows = ws.ws_row;
    int cols = ws.ws_col;
    if (const char *s = getenv("LINES")) {
        rows = atoi(s);
        failed = 0;
    }
    if (const char *s = getenv("COLUMNS")) {
        cols = atoi(s);
        failed = 0;
    }
    if (rows < 2 || rows > 29999)
        rows = 24;
    if (cols < 2 || cols > 29999)
        cols = 80;
    if (width)
        *width = cols;
    if (height)
        *height = rows;
    return failed;
}

int tty_get_width(int fd)
{
    int width;
    tty_get_size(fd, &width, nullptr);
    return width;
}
