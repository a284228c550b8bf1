// crc32: the CRC-32 (gzip's reflected form) of whole files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "applet.h"
#include "digest.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"

// Prints the CRC-32 of each named file, or of standard input when no operand is given, and then
// without a name. A file that cannot be opened sets exit status 1 and the loop goes on, but a read
// error ends the run at once.
int crc32_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "");
    argv += optind;

    Crc32Table table;
    digest_crc32_table_build(&table, 0);
    const bool named = *argv != nullptr;
    const char *stdin_only[] = {stdin_name, nullptr};
    const char *const *names = named ? const_cast<const char *const *>(argv) : stdin_only;
    int status = 0;
    for (; *names; names++) {
        const char *name = *names;
        const int fd = fd_open_input_with_warning(name);
        if (fd < 0) {
            status = 1;
            continue;
        }
        // The register starts as all ones and is inverted when printed, so an empty input prints
        // 00000000.
        uint32_t crc = 0xffffffff;
        unsigned char buffer[1024];
        for (;;) {
            const ssize_t got = fd_read_retry(fd, buffer, sizeof buffer);
            if (got < 0)
                msg_die_errno_text(name);
            if (got == 0)
                break;
            crc = digest_crc32_update_lsb(crc, buffer, size_t(got), &table);
        }
        // Descriptor 0 stays open.
        if (fd != STDIN_FILENO)
            close(fd);
        if (named)
            printf("%08x %s\n", unsigned(~crc), name);
        else
            printf("%08x\n", unsigned(~crc));
    }
    msg_flush_stdout_exit(status);
}
