// cat: copy the inputs to standard output, optionally numbering lines or
// showing nonprinting bytes.
#include <unistd.h>

#include <cstdio>

#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "options.h"
#include "unicode.h"

namespace {

// Copies the named inputs, or standard input when none is named, to standard output along one of
// three paths. Any of -e, -t and -v selects the byte-by-byte visible renderer, which does its own
// numbering; otherwise -n or -b selects the shared line numberer, and with none of these the
// inputs are copied as a list. Both numbering paths keep one state across the inputs, so line
// numbers run on from file to file.
constexpr char OPTIONS[] = "^etvAnbu" "\0" "Aetv";
enum : OptionMask {
    OPT_ENDS = opt_bit(OPTIONS, 'e'),      // -e
    OPT_TABS = opt_bit(OPTIONS, 't'),      // -t
    OPT_VISIBLE = opt_bit(OPTIONS, 'v'),   // -v
    OPT_ALL = opt_bit(OPTIONS, 'A'),       // -A
    OPT_NUMBER = opt_bit(OPTIONS, 'n'),    // -n
    OPT_NONBLANK = opt_bit(OPTIONS, 'b'),  // -b
};

constexpr size_t PIECE_SIZE = 1024;

// Where the visible renderer stands between pieces and between files.
struct VisibleState {
    unsigned flags;      // for str_render_byte_visible
    bool number_all;
    bool number_nonblank;
    bool at_line_start;
    unsigned number;     // the next line number
};

// Copies one input with every byte in visible form.  0, or 1 when the
// input could not be opened or read.
int cat_visible_file(VisibleState *state, const char *name)
{
    const int fd = fd_open_filter_input(name);
    if (fd < 0)
        return 1;
    int status = 0;
    unsigned char piece[PIECE_SIZE];
    char shown[5];
    for (;;) {
        const ssize_t got = fd_read_retry(fd, piece, sizeof(piece));
        if (got < 0) {
            msg_print_error_errno_text("read error");
            status = 1;
            break;
        }
        if (got == 0)
            break;
        for (ssize_t i = 0; i < got; i++) {
            const unsigned byte = piece[i];
            // The number is printed when a line's first byte arrives, so a final newline does not
            // produce a number for a line that never comes. With number_nonblank, a newline found
            // at the line start gets none and uses none up.
            if (state->at_line_start &&
                (state->number_all || (state->number_nonblank && byte != '\n')))
                printf("%6u  ", state->number++);
            str_render_byte_visible(byte, shown, state->flags);
            fputs_unlocked(shown, stdout);
            state->at_line_start = byte == '\n';
        }
    }
    // Standard input was not opened for this file alone, so it stays open.
    if (fd != STDIN_FILENO)
        close(fd);
    return status;
}

}  // namespace

int cat_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;
    static const char *const only_stdin[] = {"-", nullptr};
    const char *const *names = *argv ? argv : only_stdin;

    int status = 0;
    if (opts & (OPT_ENDS | OPT_TABS | OPT_VISIBLE)) {
        VisibleState state{};
        if (opts & OPT_ENDS)
            state.flags |= VISIBLE_NEWLINE_DOLLAR;
        if (opts & OPT_TABS)
            state.flags |= VISIBLE_TAB_CARET;
        state.number_nonblank = opts & OPT_NONBLANK;
        // -b wins over -n when both are given.
        state.number_all = (opts & OPT_NUMBER) && !state.number_nonblank;
        // Set once, not per file: an input that ends without a newline is continued by the next
        // one on the same line, without a new number.
        state.at_line_start = true;
        state.number = 1;
        for (; *names; names++)
            status |= cat_visible_file(&state, *names);
    } else if (opts & (OPT_NUMBER | OPT_NONBLANK)) {
        LineNumbering numbering{};
        numbering.width = 6;
        numbering.next = 1;
        numbering.increment = 1;
        numbering.separator = "\t";
        numbering.number_non_empty = opts & OPT_NONBLANK;
        numbering.number_all = !numbering.number_non_empty;
        // A failed input sets the status, but the remaining ones are still processed.
        for (; *names; names++)
            status |= file_print_numbered_lines(&numbering, *names);
    } else {
        status = file_copy_list_to_stdout(names);
    }
    msg_flush_stdout_exit(status);
}
