// base64: encode to or decode from bare base64 text.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "applet.h"
#include "base64.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^diw:+" "\0" "?1";
enum : OptionMask { OPT_DECODE = opt_bit(OPTIONS, 'd'), OPT_IGNORED = opt_bit(OPTIONS, 'i'), OPT_WRAP = opt_bit(OPTIONS, 'w') };

// Input is encoded a block at a time; a block is a whole number of
// 3-byte groups, so the text of one block goes on where the last ended.
constexpr size_t BLOCK_BYTES = 480 * 32;              // input per encoded block
constexpr size_t BLOCK_CHARS = BLOCK_BYTES / 3 * 4;  // 20480

}  // namespace

int base64_applet(int /*argc*/, char **argv)
{
    int wrap = 76;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &wrap);
    argv += optind;
    const char *name = *argv ? *argv : "-";

    if (opts & OPT_DECODE) {
        FILE *in = stdio_open_input_or_die(name);
        b64_decode_stream(in, stdout, B64_NO_END_CHAR);
        if (stdio_close_nonstdin_checked(in))
            msg_die_errno_text("read error");
        msg_flush_stdout_terminate_ok();
    }

    const int fd = fd_open_input_or_die(name);
    if (fd_is_output_file(fd, name))
        msg_die_silently();
    static auto *const input = static_cast<unsigned char *>(mem_alloc_pages_or_die(BLOCK_BYTES));
    static char encoded[BLOCK_CHARS + 1];
    // Each character may be followed by a newline (-w 1).
    static char output[2 * BLOCK_CHARS + 1];
    size_t column = 0;  // characters on the pending line
    for (;;) {
        const ssize_t got = fd_read_all(fd, input, BLOCK_BYTES);
        if (got < 0)
            msg_die_errno_text("read error");
        if (got == 0)
            break;
        const char *text = encoded;
        const char *end = b64_encode_with_table(encoded, input, size_t(got), b64_base64_table);
        char *out = output;
        while (text < end) {
            // The rest of the line (all of the text without wrapping).
            size_t run = size_t(end - text);
            if (wrap && run > size_t(wrap) - column)
                run = size_t(wrap) - column;
            memcpy(out, text, run);
            out += run;
            text += run;
            if (wrap && (column += run) == size_t(wrap)) {
                *out++ = '\n';
                column = 0;
            }
        }
        fd_write_all_or_die(STDOUT_FILENO, output, size_t(out - output));
    }
    if (column)
        fd_write_all_or_die(STDOUT_FILENO, "\n", 1);
    return 0;
}
