// yes: repeat a line until the output goes away.
#include <cstdio>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "wrappers.h"

int yes_applet(int /*argc*/, char **argv)
{
    // The operands joined by blanks, or "y".
    const char *line = "y";
    if (argv[1]) {
        size_t length = 0;
        for (char **a = argv + 1; *a; a++)
            length += strlen(*a) + 1;
        char *joined = static_cast<char *>(mem_alloc_or_die(length));
        char *p = joined;
        for (char **a = argv + 1; *a; a++) {
            if (p != joined)
                *p++ = ' ';
            p = stpcpy(p, *a);
        }
        line = joined;
    }
    for (;;) {
        fputs_unlocked(line, stdout);
        if (putchar_unlocked('\n') == EOF)
            msg_die_errno_only();
    }
}
