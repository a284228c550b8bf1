// The one-line transfer status of wget and tftp on standard error: file
// name, percentage, a bar of stars, the amount so far and the estimated
// time left (or a stall note), redrawn at most once per second.
#pragma once

#include <cstddef>
#include <cstdint>

// Caller storage; progress_start fills it.
struct ProgressMeter {
    uint64_t last_size;     // bytes transferred at the last change
    uint32_t last_redraw;   // monotonic seconds of the previous redraw
    uint32_t last_change;   // monotonic seconds of the last change of the amount
    uint32_t start;         // start of the estimate (moved forward past stalls)
    char *label;            // the file name, printable, exactly 20 columns (heap)
};

// Room for any line progress_format_line makes.
constexpr size_t PROGRESS_LINE_SIZE = 1152;

void progress_start(ProgressMeter *meter, const char *file_name);

// Draws the status for start + transferred bytes of total (0: unknown) on
// standard error.  -1 when nothing was drawn (less than a second since the
// last line and the transfer not complete), 0 after drawing on a terminal
// (the cursor stays on the line), 1 after drawing elsewhere (the line ends
// with a newline).
int progress_draw_line(ProgressMeter *meter, uint64_t start, uint64_t transferred,
                       uint64_t total);

// progress_draw_line's work with the clock and the output given: now in
// monotonic seconds; on_terminal 1 or 0 (-1: ask descriptor 2); columns the
// terminal width (-1: measure descriptor 2).  The line goes into out, which
// holds PROGRESS_LINE_SIZE bytes, NUL-terminated.
int progress_format_line(ProgressMeter *meter, char *out, uint32_t now, int on_terminal,
                         int columns, uint64_t start, uint64_t transferred, uint64_t total);
