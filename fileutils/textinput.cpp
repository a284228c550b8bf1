// The block line reader of the line and column filters.
#include "textinput.h"

#include <cerrno>
#include <cstring>

#include "wrappers.h"

namespace {

constexpr size_t TEXT_READ_BLOCK = 64 * 1024;

}  // namespace

void text_line_reader_start(TextLineReader &in, int fd)
{
    in.fd = fd;
    in.start = in.scanned = in.end = 0;
    in.at_end = in.handed_partial = false;
    in.error = 0;
}

// text_line_read when the block holds no whole line.
char *text_line_read_on(TextLineReader &in, size_t *length, bool *terminated)
{
    in.scanned = in.end;  // searched already
    for (;;) {
        if (char *stop = text_line_find(in))
            return text_line_take(in, stop, length, terminated);
        char *const line = in.buffer + in.start;
        *terminated = false;
        in.scanned = in.end;
        if (in.start < in.end && (in.at_end || (in.partial_lines && !in.handed_partial))) {
            in.buffer[in.end] = '\0';  // the room kept for it
            *length = in.end - in.start;
            if (in.at_end)
                in.start = in.scanned = in.end;
            else
                in.handed_partial = true;
            return line;
        }
        if (in.at_end)
            return nullptr;
        // Move the partial line to the front, grow for a long one, read on.
        in.handed_partial = false;
        const size_t partial = in.end - in.start;
        if (in.start) {
            memmove(in.buffer, line, partial);
            in.start = 0;
            in.scanned = in.end = partial;
        }
        if (in.capacity - in.end < TEXT_READ_BLOCK / 2 + 1) {
            in.capacity = in.end + TEXT_READ_BLOCK + 1 > 2 * in.capacity
                              ? in.end + TEXT_READ_BLOCK + 1
                              : 2 * in.capacity;
            in.buffer = static_cast<char *>(mem_realloc_or_die(in.buffer, in.capacity));
        }
        if (in.flush)
            in.flush();
        const ssize_t got = fd_read_retry(in.fd, in.buffer + in.end, in.capacity - 1 - in.end);
        if (got <= 0) {
            in.at_end = true;
            in.error = got < 0 ? errno : 0;
        } else {
            in.end += size_t(got);
        }
    }
}

void text_flush_stdout_or_die()
{
    if (fflush(stdout) != 0)
        msg_die_errno_text("standard output");
}
