// The transfer progress meter.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "dates.h"
#include "fdio.h"
#include "numbers.h"
#include "tty.h"
#include "unicode.h"

namespace {

constexpr int LABEL_COLUMNS = 20;
constexpr uint32_t STALL_SECONDS = 5;
// Caps the hours at three digits, which is the width the estimate's format reserves.
constexpr uint32_t ETA_LIMIT = 3599999;  // 999:59:59

}  // namespace

void progress_start(ProgressMeter *meter, const char *file_name)
{
    uni_detect_from_env();
    // A null name gives a blank label. Each start stores a new heap string without freeing the
    // previous one.
    meter->label = uni_printable_padded_to_columns(file_name ? file_name : "", LABEL_COLUMNS);
    const uint32_t now = time_now_mono_sec();
    // Counts as a redraw, so an incomplete transfer draws nothing until the clock reaches the next
    // second.
    meter->last_redraw = now;
    meter->last_change = now;
    meter->start = now;
    meter->last_size = 0;
}

int progress_format_line(ProgressMeter *meter, char *out, uint32_t now, int on_terminal,
                         int columns, uint64_t start, uint64_t transferred, uint64_t total)
{
    const uint32_t previous_redraw = meter->last_redraw;
    meter->last_redraw = now;
    if (total && start + transferred >= total) {
        // Complete: draw at once, and never show more than the total.
        if (start > total)
            start = total;
        transferred = total - start;
    } else if (now == previous_redraw) {
        // Leaves before last_size and last_change are touched, so stalls are judged only between
        // lines actually drawn.
        return -1;
    }
    if (on_terminal < 0)
        on_terminal = isatty(STDERR_FILENO);

    char *o = out;
    char *const end = out + PROGRESS_LINE_SIZE;
    o += snprintf(o, size_t(end - o), on_terminal ? "\r%s " : "%s ", meter->label);

    // Scaled so that the products below stay small.
    uint64_t begin = start, done = transferred, whole = total;
    // All three shrink by the same factor, which keeps their ratios. With 1 GiB of 3 GiB done, two
    // rounds give 16384 of 49152, shown as 33%. A nonzero total never reaches 0 here, so it can be
    // divided by.
    while (whole >= (1u << 20)) {
        begin /= 256;
        done /= 256;
        whole /= 256;
    }
    if (total) {
        const uint64_t part = begin + done;
        o += snprintf(o, size_t(end - o), "%3u%% ", unsigned(part * 100 / whole));
        if (columns < 0)
            columns = tty_get_width(STDERR_FILENO);
        // The bar takes what the other fields leave: 80 columns give 32 cells, and 51 is the least
        // that gives three. The cap of 999 bounds what the memsets write into out.
        if (columns >= 51) {
            const unsigned width = columns - 48 < 999 ? unsigned(columns - 48) : 999;
            uint64_t stars = part * width / whole;
            if (stars > width)
                stars = width;
            *o++ = '|';
            memset(o, '*', size_t(stars));
            memset(o + stars, ' ', size_t(width - stars));
            o += width;
            *o++ = '|';
            *o++ = ' ';
        }
    }
    o = num_format_scaled_5col(start + transferred, o, " kMGTPEZY");

    const uint32_t since_change = now - meter->last_change;
    if (transferred == meter->last_size && since_change >= STALL_SECONDS) {
        o += snprintf(o, size_t(end - o), "  - stalled -");
    } else {
        if (transferred != meter->last_size) {
            // A stall does not count towards the estimate.
            if (since_change >= STALL_SECONDS)
                meter->start += since_change;
            meter->last_change = now;
            meter->last_size = transferred;
        }
        // Scaling can round a small amount down to 0, which must not become the divisor below.
        if (total && done) {
            const uint32_t elapsed = now - meter->start;
            // Assumes the average rate so far, leaving out bytes present before this run: 250 of
            // 1000 units in 10 seconds predict 40 in total, so 30 remain.
            const uint64_t expected = uint64_t(elapsed) * (whole - begin) / done;
            uint64_t left = expected > elapsed ? expected - elapsed : 0;
            if (left > ETA_LIMIT)
                left = ETA_LIMIT;
            const unsigned seconds = unsigned(left);
            o += snprintf(o, size_t(end - o), "%3u:%02u:%02u ETA", seconds / 3600,
                          seconds / 60 % 60, seconds % 60);
        } else {
            o += snprintf(o, size_t(end - o), " --:--:-- ETA");
        }
    }
    if (on_terminal) {
        *o = '\0';
        return 0;
    }
    *o++ = '\n';
    *o = '\0';
    return 1;
}

int progress_draw_line(ProgressMeter *meter, uint64_t start, uint64_t transferred,
                       uint64_t total)
{
    char line[PROGRESS_LINE_SIZE];
    const int result = progress_format_line(meter, line, time_now_mono_sec(), -1, -1, start,
                                            transferred, total);
    // On -1 the line was never filled in, so it must not be read.
    if (result >= 0)
        fd_write_all(STDERR_FILENO, line, strlen(line));
    return result;
}
