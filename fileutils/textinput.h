// The input side the line and column filters share: the operand list
// (standard input when there is none) and the end of one input.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The lines of one input descriptor, read in large blocks: each line is
// found in the block and handed out where it lies, its terminator replaced
// by a NUL (there is always room for one); a line cut by the block's end is
// moved down before the next read, to end where that read lands (on a page
// boundary: the block is page-aligned, and reads end on page boundaries),
// and the block grows only for a line that fills half of it.  Before every read, which may wait for a
// program that writes now and then, flush() writes out what the lines so
// far made, so that each line's output is seen at once.
struct TextLineReader {
    int fd = STDIN_FILENO;
    char terminator = '\n';
    // The line begun so far is handed out too before a read (again, longer,
    // after it), for a caller that can make something of a part of a line.
    bool partial_lines = false;
    void (*flush)() = nullptr;
    char *buffer = nullptr;
    size_t capacity = 0;
    size_t start = 0;    // the next line begins here
    size_t scanned = 0;  // and has no terminator before here
    size_t end = 0;      // the data read end here
    bool at_end = false;
    bool handed_partial = false;  // the line so far was handed out
    int error = 0;  // the errno of a failed read, which ended the input
    ~TextLineReader() { free(buffer); }
};

// Starts reading fd from its current place (the block is kept).
void text_line_reader_start(TextLineReader &in, int fd);
// The next line, NUL-terminated in the block, with its length (without the
// terminator) in *length and whether a terminator ended it in *terminated;
// nullptr at the end of the input.  A line without terminator is the last
// one when in.at_end is set, else the part of a line read so far
// (partial_lines), which comes again with what follows it.  A read error
// ends the input like its end (the partial line counts) and is kept in
// in.error.
char *text_line_read_on(TextLineReader &in, size_t *length, bool *terminated);

// The next terminator in the block, nullptr when the line goes on past it.
inline char *text_line_find(const TextLineReader &in)
{
    return in.scanned < in.end ? static_cast<char *>(memchr(in.buffer + in.scanned, in.terminator,
                                                            in.end - in.scanned))
                               : nullptr;
}

// Hands out the line that stop ends.
inline char *text_line_take(TextLineReader &in, char *stop, size_t *length, bool *terminated)
{
    char *const line = in.buffer + in.start;
    *stop = '\0';
    *length = size_t(stop - line);
    *terminated = true;
    in.start = in.scanned = size_t(stop - in.buffer) + 1;
    in.handed_partial = false;
    return line;
}

inline char *text_line_read(TextLineReader &in, size_t *length, bool *terminated)
{
    // A whole line in the block, the common case, is taken without a call.
    if (char *stop = text_line_find(in))
        return text_line_take(in, stop, length, terminated);
    return text_line_read_on(in, length, terminated);
}

// Flushes standard output; a failure dies naming it.
void text_flush_stdout_or_die();
