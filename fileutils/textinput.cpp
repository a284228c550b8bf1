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
        // Once a page or more of lines was taken, the partial line moves
        // down to end on a page boundary, where the next read lands (the
        // block is page-aligned, and reads end on page boundaries); grow
        // for a long line; read on.
        in.handed_partial = false;
        const size_t page = mem_page_size();
        const size_t partial = in.end - in.start;
        const size_t to = in.start >= page ? mem_round_to_pages(partial) - partial : in.start;
        if (in.capacity < to + partial + TEXT_READ_BLOCK / 2 + 1) {
            const size_t capacity = to + partial + TEXT_READ_BLOCK + 1 > 2 * in.capacity
                                        ? to + partial + TEXT_READ_BLOCK + 1
                                        : 2 * in.capacity;
            in.buffer = static_cast<char *>(mem_grow_pages_or_die(in.buffer, in.end, capacity));
            in.capacity = capacity;
        }
        if (to != in.start) {
            memmove(in.buffer + to, in.buffer + in.start, partial);
            in.start = to;
            in.scanned = in.end = to + partial;
        }
        if (in.flush)
            in.flush();
        size_t want = in.capacity - 1 - in.end;
        const size_t boundary = (in.capacity - 1) / page * page;
        if (boundary > in.end)
            want = boundary - in.end;
        const ssize_t got = fd_read_retry(in.fd, in.buffer + in.end, want);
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
