// echo: writes its arguments to standard output.
//
// The shell calls echo_applet directly for its builtin, inside its own
// process, so nothing here may end the process or keep state between
// calls: failures become the returned status.

#include "echo.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/fdio.h"
#include "core/messages.h"
#include "core/strutil.h"
#include "core/wrappers.h"

char *echo_copy_unescaped(char *destination, const char *source, bool *stopped)
{
    while (*source) {
        const char c = *source++;
        if (c != '\\') {
            *destination++ = c;
            continue;
        }
        if (*source == 'c') {
            *stopped = true;
            break;
        }
        if (source[0] == '0' && source[1] >= '0' && source[1] <= '7')
            source++;
        // An unknown escape yields the backslash and leaves the character
        // to be copied on the next round.
        *destination++ = str_decode_escape(&source);
    }
    return destination;
}

// An option group: '-' followed by one or more of n, e, E and nothing else.
static bool echo_is_option_group(const char *arg)
{
    return arg[0] == '-' && arg[1] && arg[1 + strspn(arg + 1, "neE")] == '\0';
}

int echo_applet(int, char **argv)
{
    bool newline = true;
    bool escapes = false;
    char **args = argv + 1;
    for (; *args && echo_is_option_group(*args); args++) {
        for (const char *p = *args + 1; *p; p++) {
            if (*p == 'n')
                newline = false;
            else
                escapes = *p == 'e';
        }
    }

    size_t size = 1;
    for (char **a = args; *a; a++)
        size += strlen(*a) + 1;
    std::unique_ptr<char, decltype(&free)> buffer(static_cast<char *>(mem_alloc_or_die(size)),
                                                  &free);
    char *out = buffer.get();
    bool stopped = false;
    for (char **a = args; *a && !stopped; a++) {
        if (a != args)
            *out++ = ' ';
        if (escapes) {
            out = echo_copy_unescaped(out, *a, &stopped);
        } else {
            const size_t n = strlen(*a);
            memcpy(out, *a, n);
            out += n;
        }
    }
    if (newline && !stopped)
        *out++ = '\n';

    const size_t length = size_t(out - buffer.get());
    errno = 0;
    if (fd_write_all(STDOUT_FILENO, buffer.get(), length) != ssize_t(length)) {
        msg_print_error_errno_text("write error");
        return 1;
    }
    return 0;
}
