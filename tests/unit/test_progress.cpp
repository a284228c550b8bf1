// The progress meter's line at given amounts, times and widths.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/progress.h"
#include "core/unicode.h"
#include "support.h"

using unit_support::capture_fd;

namespace {

const std::string label = "file.txt            ";  // 20 columns

// A meter started at second 100, as progress_start leaves it.
ProgressMeter meter_at(uint32_t now = 100)
{
    // The three times are overwritten after progress_start, so each test passes its own seconds to
    // the formatter and no result depends on the real clock.
    ProgressMeter meter;
    progress_start(&meter, "file.txt");
    meter.last_redraw = meter.last_change = meter.start = now;
    return meter;
}

// The bar as it appears in the line, with the blank that follows it. Stars must not exceed width:
// the subtraction is unsigned and would wrap to a huge count.
std::string bar(unsigned stars, unsigned width)
{
    std::string s = "|";
    s.append(stars, '*');
    s.append(width - stars, ' ');
    s += "| ";
    return s;
}

// A result of -1 means no line was due, 0 a line for a terminal, and 1 a line ended by a newline.
struct Draw {
    int result;
    std::string text;
};

Draw draw(ProgressMeter &meter, uint32_t now, uint64_t start, uint64_t transferred,
          uint64_t total, int on_terminal = 1, int columns = 80)
{
    // The formatter is not told the buffer's size, so the array has to be PROGRESS_LINE_SIZE long.
    char line[PROGRESS_LINE_SIZE];
    // A marker text, so that a test can tell a buffer left alone from one that was written.
    strcpy(line, "untouched");
    const int result =
        progress_format_line(&meter, line, now, on_terminal, columns, start, transferred, total);
    return {result, line};
}

// Each case draws once, elapsed seconds after the start.  (A first change
// 5 or more seconds after the start would count as a stall.)
struct LineCase {
    const char *what;
    uint32_t elapsed;
    // Bytes already there before this transfer. They count towards the percentage but not the
    // speed: with 500 + 100 of 1000 after 4 seconds, the 400 left at 25 a second give 16 seconds.
    uint64_t start;
    uint64_t transferred;
    // Zero stands for an unknown total.
    uint64_t total;
    int on_terminal;
    int columns;
    int result;
    std::string expected;
};

TEST(ProgressLine, Table)
{
    // 64 bits wide, because 10 * GiB does not fit in 32.
    const uint64_t GiB = uint64_t(1) << 30;
    // The expected bars are 48 columns narrower than the terminal: 80 gives 32 and 51 gives 3,
    // while 50 would leave 2 and gets none. Stars are rounded down, so 60% of 32 is 19. In the
    // capped case 999999 bytes at 4 seconds each would take over 1111 hours.
    const LineCase cases[] = {
        {"half way on an 80-column terminal", 2, 0, 512, 1024, 1, 80, 0,
         "\r" + label + "  50% " + bar(16, 32) + "  512  0:00:02 ETA"},
        {"a resumed transfer counts the start offset", 4, 500, 100, 1000, 1, 80, 0,
         "\r" + label + "  60% " + bar(19, 32) + "  600  0:00:16 ETA"},
        {"overshoot shows 100% and the total", 3, 0, 2000, 1024, 1, 80, 0,
         "\r" + label + " 100% " + bar(32, 32) + " 1024  0:00:00 ETA"},
        {"unknown total: no percentage, no bar, no estimate", 3, 0, 777, 0, 1, 80, 0,
         "\r" + label + "   777 --:--:-- ETA"},
        {"50 columns: no bar", 2, 0, 512, 1024, 1, 50, 0,
         "\r" + label + "  50%   512  0:00:02 ETA"},
        {"51 columns: a bar of 3", 2, 0, 512, 1024, 1, 51, 0,
         "\r" + label + "  50% " + bar(1, 3) + "  512  0:00:02 ETA"},
        {"the bar is at most 999 wide", 2, 0, 512, 1024, 1, 2000, 0,
         "\r" + label + "  50% " + bar(499, 999) + "  512  0:00:02 ETA"},
        {"not a terminal: no carriage return, a newline", 2, 0, 512, 1024, 0, 80, 1,
         label + "  50% " + bar(16, 32) + "  512  0:00:02 ETA\n"},
        {"nothing transferred yet", 2, 0, 0, 1024, 1, 80, 0,
         "\r" + label + "   0% " + bar(0, 32) + "    0 --:--:-- ETA"},
        {"large sizes are scaled for the arithmetic", 4, 0, 5 * GiB, 10 * GiB, 1, 80, 0,
         "\r" + label + "  50% " + bar(16, 32) + "5120M  0:00:04 ETA"},
        {"the estimate is capped", 4, 0, 1, 1000000, 1, 80, 0,
         "\r" + label + "   0% " + bar(0, 32) + "    1999:59:59 ETA"},
    };
    for (const LineCase &c : cases) {
        // A new meter for each case, since a draw changes the meter's times and would affect the
        // next one.
        ProgressMeter meter = meter_at(100);
        const Draw d =
            draw(meter, 100 + c.elapsed, c.start, c.transferred, c.total, c.on_terminal, c.columns);
        EXPECT_EQ(d.result, c.result) << c.what;
        EXPECT_EQ(d.text, c.expected) << c.what;
    }
}

TEST(ProgressLine, AtMostOneLinePerSecondUnlessComplete)
{
    ProgressMeter meter = meter_at(100);
    EXPECT_EQ(draw(meter, 101, 0, 10, 100).result, 0);
    const Draw again = draw(meter, 101, 0, 20, 100);
    EXPECT_EQ(again.result, -1);
    EXPECT_EQ(again.text, "untouched");
    // Still second 101, but 100 of 100 is complete and so is drawn regardless.
    EXPECT_EQ(draw(meter, 101, 0, 100, 100).result, 0);
    // The same for an unknown total, which is never complete.
    EXPECT_EQ(draw(meter, 102, 0, 100, 0).result, 0);
    EXPECT_EQ(draw(meter, 102, 0, 200, 0).result, -1);
    EXPECT_EQ(draw(meter, 103, 0, 300, 0).result, 0);
}

TEST(ProgressLine, StallsAreShownAndLeftOutOfTheEstimate)
{
    // One meter goes through all the draws, so their order and times matter. At 101 the speed is
    // 100 a second and 900 bytes take 9 seconds; at 105 it has dropped to 20 a second, hence 45.
    ProgressMeter meter = meter_at(100);
    EXPECT_EQ(draw(meter, 101, 0, 100, 1000).text,
              "\r" + label + "  10% " + bar(3, 32) + "  100  0:00:09 ETA");
    // Unchanged for less than 5 seconds: still an estimate.
    EXPECT_EQ(draw(meter, 105, 0, 100, 1000).text,
              "\r" + label + "  10% " + bar(3, 32) + "  100  0:00:45 ETA");
    // The size last changed at 101, so this is the fifth idle second, the first to count as a
    // stall.
    EXPECT_EQ(draw(meter, 106, 0, 100, 1000).text,
              "\r" + label + "  10% " + bar(3, 32) + "  100  - stalled -");
    // Moving again after 9 idle seconds: the estimate starts 9 seconds later,
    // so 1 second for 200 bytes.
    EXPECT_EQ(draw(meter, 110, 0, 200, 1000).text,
              "\r" + label + "  20% " + bar(6, 32) + "  200  0:00:04 ETA");
    EXPECT_EQ(meter.start, 109u);
    EXPECT_EQ(meter.last_change, 110u);
    EXPECT_EQ(meter.last_size, 200u);
}

struct LabelCase {
    const char *name;
    int unicode;
    std::string label;
};

TEST(ProgressLabel, PrintableAndExactlyTwentyColumns)
{
    // uni_state is global, so it is put back at the end for the tests that run later.
    const int saved = uni_state;
    // With UNI_OFF each byte of the two-byte letter becomes its own question mark; with UNI_ON the
    // letter stays and fills one column, so that label is 21 bytes long but 20 columns wide.
    const LabelCase cases[] = {
        {"", UNI_OFF, std::string(20, ' ')},
        {"a-very-long-file-name-indeed.tar.gz", UNI_OFF, "a-very-long-file-nam"},
        {"tab\there\n", UNI_OFF, "tab?here?           "},
        {"caf\xc3\xa9", UNI_OFF, "caf??               "},
        {"caf\xc3\xa9", UNI_ON, "caf\xc3\xa9                "},
        {"\xe2\x82\xac sign \xff", UNI_ON, "? sign ?            "},
    };
    for (const LabelCase &c : cases) {
        uni_state = c.unicode;
        ProgressMeter meter;
        progress_start(&meter, c.name);
        EXPECT_EQ(std::string(meter.label), c.label) << c.name;
        // The label is heap memory that outlives progress_start, so it is freed here for each
        // case.
        free(meter.label);
    }
    uni_state = saved;
}

TEST(ProgressDraw, WritesOneLineToStandardError)
{
    const char *columns = getenv("COLUMNS");
    // Copied because setenv may invalidate the text getenv returned; afterwards the pointer only
    // tells whether the variable was set.
    const std::string saved_columns = columns ? columns : "";
    // 60 columns leave a bar of 12.
    setenv("COLUMNS", "60", 1);
    ProgressMeter meter;
    progress_start(&meter, "file.txt");
    int result = 0;
    // Standard error is a file here: a complete transfer draws at once.
    const std::string err =
        capture_fd(STDERR_FILENO, [&] { result = progress_draw_line(&meter, 0, 4096, 4096); });
    if (columns)
        setenv("COLUMNS", saved_columns.c_str(), 1);
    else
        unsetenv("COLUMNS");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, label + " 100% " + bar(12, 12) + " 4096  0:00:00 ETA\n");
    free(meter.label);
}

}  // namespace
