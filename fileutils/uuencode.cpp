// uuencode: a file as uuencoded (or, with -m, base64) text between a
// "begin" line and its trailer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "base64.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^m" "\0" "-1:?2";
enum : OptionMask { OPT_BASE64 = opt_bit(OPTIONS, 'm') };

constexpr size_t LINE_BYTES = 45;      // input bytes per encoded line
constexpr size_t LINES_PER_WRITE = 64;
// A line: newline, length character, 60 characters and the NUL.
constexpr size_t LINE_SPACE = 2 + LINE_BYTES / 3 * 4 + 1;

}  // namespace

int uuencode_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;

    // The bits a file made now would get: 0666 less the process mask.
    const mode_t mask = umask(0666);
    umask(mask);
    mode_t mode = 0666 & ~mask;
    int fd = STDIN_FILENO;
    if (argv[1]) {
        fd = fd_open_input_or_die(*argv);
        struct stat st;
        fd_stat_or_die(fd, &st, *argv);
        mode = st.st_mode & 0777;
        argv++;
    }
    if (fd_is_output_file(fd, fd == STDIN_FILENO ? stdin_name : argv[-1]))
        msg_die_silently();
    const bool b64 = opts & OPT_BASE64;
    const char *table = b64 ? b64_base64_table : b64_uuencode_table;

    char *header = str_format_alloc_or_die("begin%s %o %s", b64 ? "-base64" : "",
                                           unsigned(mode), *argv);
    fd_write_text_or_die(STDOUT_FILENO, header);
    free(header);

    // Whole 45-byte lines, many at a time: only the last may be shorter.
    static unsigned char input[LINE_BYTES * LINES_PER_WRITE];
    static char output[LINE_SPACE * LINES_PER_WRITE];
    for (;;) {
        const ssize_t got = fd_read_all(fd, input, sizeof input);
        if (got < 0)
            msg_die_errno_text("read error");
        if (got == 0)
            break;
        char *out = output;
        for (size_t at = 0; at < size_t(got); at += LINE_BYTES) {
            const size_t n = size_t(got) - at < LINE_BYTES ? size_t(got) - at : LINE_BYTES;
            *out++ = '\n';
            if (!b64)
                *out++ = table[n];
            out = b64_encode_with_table(out, input + at, n, table);
        }
        // A short block is the end of the input, or an error that the next
        // read reports.
        fd_write_all_or_die(STDOUT_FILENO, output, size_t(out - output));
    }
    fd_write_text_or_die(STDOUT_FILENO, b64 ? "\n====\n" : "\n`\nend\n");
    return 0;
}
