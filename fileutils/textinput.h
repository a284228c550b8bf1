// The input side the line and column filters share: the operand list
// (standard input when there is none) and the end of one input.
#pragma once

#include <cstdio>

#include "fdio.h"
#include "messages.h"

// The operands, or a list holding only standard input when there are none.
inline const char *const *text_input_names(char **operands)
{
    static const char *const only_stdin[] = {stdin_name, nullptr};
    return *operands ? const_cast<const char *const *>(operands) : only_stdin;
}

// Ends the reading of one input: a read error is reported with its name;
// standard input stays open (with its state cleared for a later "-"),
// anything else is closed.  Returns 1 after a read error, else 0.
inline int text_input_close(FILE *in, const char *name)
{
    const int failed = ferror(in) ? 1 : 0;
    if (failed)
        msg_print_error_errno("%s", name);
    if (in == stdin)
        clearerr(in);
    else
        fclose(in);
    return failed;
}

// Opens each operand in turn (standard input when there is none; the
// output file is refused as an input), hands
// it to process (stream, name) and closes it.  Returns 1 when any input
// could not be opened or read, else 0.
template <typename Process>
int text_input_for_each(char **operands, Process process)
{
    int status = 0;
    for (const char *const *name = text_input_names(operands); *name; name++) {
        FILE *in = stream_open_filter_input(*name);
        if (!in) {
            status = 1;
            continue;
        }
        process(in, *name);
        status |= text_input_close(in, *name);
    }
    return status;
}
