// hostid: the C library's host identifier in hexadecimal.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "core/applet.h"
#include "core/wrappers.h"

int hostid_applet(int, char **argv)
{
    if (argv[1])
        applet_print_usage_exit();
    printf("%08x\n", unsigned(uint32_t(gethostid())));
    // 0, or 255 when a stream could not be written.
    return stdio_flush_every_stream() & 0xff;
}
