// tee: copy standard input to standard output and to every FILE.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "ia";
enum : OptionMask {
    OPT_IGNORE_INTERRUPT = opt_bit(OPTIONS, 'i'),  // -i
    OPT_APPEND = opt_bit(OPTIONS, 'a'),            // -a
};

// Each block read goes out at once, whole, in one write per output where
// the output takes it (so appenders to one log interleave whole blocks and
// a reader of a FILE sees every line as soon as it was read).  A block is
// whatever one read gives: a line from a program writing lines, up to the
// buffer's size from a file or a busy pipe.
constexpr size_t BLOCK_SIZE = 64 * 1024;

struct TeeOutput {
    int fd;
    FILE *stream;  // the opened FILE (nullptr for standard output)
    const char *name;
    bool failed;
};

}  // namespace

int tee_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;
    if (opts & OPT_IGNORE_INTERRUPT)
        signal(SIGINT, SIG_IGN);

    size_t count = 0;
    while (argv[count])
        count++;
    auto *outputs = static_cast<TeeOutput *>(mem_alloc_or_die((count + 1) * sizeof(TeeOutput)));
    outputs[0] = TeeOutput{STDOUT_FILENO, nullptr, "standard output", false};
    size_t used = 1;
    int status = 0;
    const char *mode = (opts & OPT_APPEND) ? "a" : "w";
    for (; *argv; argv++) {
        if (strcmp(*argv, "-") == 0) {
            outputs[used++] = outputs[0];
            continue;
        }
        FILE *stream = stream_open_with_warning(*argv, mode);
        if (!stream) {
            status = 1;
            continue;
        }
        outputs[used++] = TeeOutput{fileno(stream), stream, *argv, false};
    }

    const std::unique_ptr<char, MemFree> owned(static_cast<char *>(mem_alloc_pages_or_die(BLOCK_SIZE)));
    char *const block = owned.get();
    for (;;) {
        const ssize_t got = fd_read_retry(STDIN_FILENO, block, BLOCK_SIZE);
        if (got < 0) {
            msg_print_error_errno_text(stdin_name);
            status = 1;
            break;
        }
        if (got == 0)
            break;
        // An output that failed is left alone from then on; the others
        // still get everything, and the failure is reported at the end.
        for (size_t i = 0; i < used; i++) {
            TeeOutput &out = outputs[i];
            if (!out.failed && fd_write_all(out.fd, block, size_t(got)) != got)
                out.failed = true;
        }
    }

    for (size_t i = 0; i < used; i++) {
        bool failed = outputs[i].failed;
        if (outputs[i].stream)
            failed |= fclose(outputs[i].stream) != 0;
        if (failed)
            msg_die("%s: I/O error", outputs[i].name);
    }
    msg_flush_stdout_exit(status);
}
