// tee: copy standard input to standard output and to every FILE.
#include <csignal>
#include <cstdio>
#include <cstring>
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

constexpr size_t BLOCK_SIZE = 1024;

struct TeeOutput {
    FILE *stream;
    const char *name;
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
    setvbuf(stdout, nullptr, _IONBF, 0);
    outputs[0] = TeeOutput{stdout, "standard output"};
    size_t used = 1;
    int status = 0;
    const char *mode = (opts & OPT_APPEND) ? "a" : "w";
    for (; *argv; argv++) {
        FILE *stream = strcmp(*argv, "-") == 0 ? stdout : stream_open_with_warning(*argv, mode);
        if (!stream) {
            status = 1;
            continue;
        }
        outputs[used++] = TeeOutput{stream, stream == stdout ? "standard output" : *argv};
    }

    char block[BLOCK_SIZE];
    for (;;) {
        const ssize_t got = fd_read_retry(STDIN_FILENO, block, sizeof(block));
        if (got < 0) {
            msg_print_error_errno_text(stdin_name);
            status = 1;
            break;
        }
        if (got == 0)
            break;
        // A stream that failed keeps failing quietly; the others still
        // get everything, and the failure is reported at the end.
        for (size_t i = 0; i < used; i++)
            fwrite_unlocked(block, 1, size_t(got), outputs[i].stream);
    }

    for (size_t i = 0; i < used; i++) {
        FILE *stream = outputs[i].stream;
        bool failed = fflush(stream) != 0;
        failed |= ferror(stream) != 0;
        if (stream != stdout)
            failed |= fclose(stream) != 0;
        if (failed)
            msg_die("%s: I/O error", outputs[i].name);
    }
    msg_flush_stdout_exit(status);
}
