// cal: print a month or a whole year as a calendar.  The Julian calendar
// holds up to 2 September 1752, the Gregorian one from 14 September 1752.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "unicode.h"
#include "wrappers.h"

namespace {

// Turns the options and operands into a layout and a month or year, places the days in a grid of
// cells, and prints the grid line by line. The layout must be built first, because both filling
// and printing read it. Filling decides where a day goes; printing only walks the cells week by
// week. Text gathers in one string that cal_put_line trims, writes and empties, so the same string
// serves the next line. A year sets two or three grids side by side.
constexpr char OPTIONS[] = "jmy";
enum : OptionMask { OPT_JULIAN = opt_bit(OPTIONS, 'j'), OPT_MONDAY = opt_bit(OPTIONS, 'm'), OPT_YEAR = opt_bit(OPTIONS, 'y') };

constexpr int REFORM_YEAR = 1752;
constexpr int REFORM_MONTH = 9;       // September
constexpr int REFORM_LAST_JULIAN = 2;  // the 2nd was followed by the 14th
// Days 3 to 13 do not exist in that month: 2 + 11 = 13 is the last one left out.
constexpr int REFORM_SKIPPED = 11;

// Six rows are enough: a 31-day month starting in the last column ends in cell 6 + 30 = 36, the
// sixth row.
constexpr int WEEKS = 6;
constexpr int GRID_CELLS = WEEKS * 7;

struct CalLayout {
    bool julian;      // day-of-year numbers
    bool monday;      // weeks start on Monday
    int day_width;    // 2, or 3 with day-of-year numbers
    int grid_width;   // 7 days of day_width columns and 6 blanks
    std::string weekday_header;  // without trailing blanks
};

// One month's days in week order: a day (or day of the year) per cell,
// -1 for an empty cell.
struct CalMonth {
    int cell[GRID_CELLS];
};

// Up to 1752 every fourth year is leap, so 1700 is and 1800 is not. 1752 itself is leap under both
// rules.
bool cal_is_leap(int year)
{
    if (year <= REFORM_YEAR)
        return year % 4 == 0;
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, as it indexes the table. September 1752 still counts 30 here;
// cal_fill_month leaves out the missing days.
int cal_days_in_month(int month, int year)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && cal_is_leap(year) ? 29 : days[month - 1];
}

// 0 Sunday .. 6 Saturday, through the Julian day number of the date in
// whichever calendar was in force.
int cal_weekday(int year, int month, int day)
{
    // The year is counted from March, so a leap day falls at its end: January and February become
    // months 10 and 11 of the year before.
    const int a = (14 - month) / 12;
    const long long y = year + 4800 - a;
    const long long m = month + 12 * a - 3;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 31 for April (m =
    // 1), 61 for May (m = 2).
    long long number = day + (153 * m + 2) / 5 + 365 * y + y / 4;
    const bool julian = year < REFORM_YEAR ||
                        (year == REFORM_YEAR && (month < REFORM_MONTH ||
                                                 (month == REFORM_MONTH && day <= REFORM_LAST_JULIAN)));
    if (julian)
        number -= 32083;
    else
        number += -y / 100 + y / 400 - 32045;
    // Day number 0 was a Monday, hence the + 1. 2 September 1752 gives 2361221 and the 14th gives
    // 2361222, so the weekdays run on across the gap: 3, Wednesday, then 4, Thursday.
    return int((number + 1) % 7);
}

void cal_fill_month(CalMonth *out, int month, int year, const CalLayout &layout)
{
    for (int &c : out->cell)
        c = -1;
    int day_of_year = 0;
    for (int m = 1; m < month; m++)
        day_of_year += cal_days_in_month(m, year);

    // Adding 6 instead of taking 1 away keeps the value from going negative: with Monday first,
    // Sunday 0 becomes 6 and Monday 1 becomes 0.
    int at = (cal_weekday(year, month, 1) + (layout.monday ? 6 : 0)) % 7;
    const int last = cal_days_in_month(month, year);
    const bool reform = year == REFORM_YEAR && month == REFORM_MONTH;
    for (int day = 1; day <= last; day++) {
        // at does not move for a skipped day, so the 14th lands in the cell right after the 2nd:
        // cells 3 and 4 with Sunday first.
        if (reform && day > REFORM_LAST_JULIAN && day <= REFORM_LAST_JULIAN + REFORM_SKIPPED)
            continue;
        out->cell[at++] = layout.julian ? day_of_year + day : day;
    }
}

void cal_strip_trailing_blanks(std::string &line)
{
    // A line of blanks only has no last nonblank character and becomes empty.
    const size_t end = line.find_last_not_of(' ');
    line.resize(end == std::string::npos ? 0 : end + 1);
}

// text centered in width columns (the left side gets the smaller half),
// padded to the full width.
void cal_append_centered(std::string &line, const char *text, int width)
{
    // Widths are display columns, not bytes, since a month name may hold multibyte characters.
    // April in 20 columns gets 7 blanks before it and 8 after. Text wider than the field is not
    // cut.
    const int columns = int(uni_display_width(text));
    const int left = columns < width ? (width - columns) / 2 : 0;
    line.append(size_t(left), ' ');
    line += text;
    if (left + columns < width)
        line.append(size_t(width - left - columns), ' ');
}

// One week of month as grid_width columns.
void cal_append_week(std::string &line, const CalMonth &month, int week, const CalLayout &layout)
{
    char cell[16];
    for (int i = 0; i < 7; i++) {
        const int value = month.cell[week * 7 + i];
        if (value < 0)
            snprintf(cell, sizeof cell, "%*s", layout.day_width, "");
        else
            snprintf(cell, sizeof cell, "%*d", layout.day_width, value);
        line += cell;
        if (i < 6)
            line += ' ';
    }
}

// The weekday header line, padded to grid_width.
void cal_append_header(std::string &line, const CalLayout &layout)
{
    const size_t start = line.size();
    line += layout.weekday_header;
    line.append(size_t(layout.grid_width) - (line.size() - start), ' ');
}

// Leaves line empty for the caller to refill; an already empty line prints as a blank one.
void cal_put_line(std::string &line)
{
    cal_strip_trailing_blanks(line);
    line += '\n';
    fputs(line.c_str(), stdout);
    line.clear();
}

void cal_month_name(char *buffer, size_t size, int month)
{
    struct tm tm {};
    tm.tm_mon = month - 1;
    tm.tm_mday = 1;
    // When strftime returns 0 the buffer's contents are undefined, so it is made an empty string.
    if (strftime(buffer, size, "%B", &tm) == 0)
        buffer[0] = '\0';
}

// The header is appended to, so layout must arrive with an empty weekday_header, as a newly
// declared one has.
void cal_build_layout(CalLayout *layout, OptionMask opts)
{
    layout->julian = (opts & OPT_JULIAN) != 0;
    layout->monday = (opts & OPT_MONDAY) != 0;
    layout->day_width = layout->julian ? 3 : 2;
    layout->grid_width = 7 * layout->day_width + 6;
    for (int i = 0; i < 7; i++) {
        struct tm tm {};
        // The modulo matters with Monday first: the last column, i = 6, gives 7 % 7 = 0, Sunday.
        tm.tm_wday = (i + (layout->monday ? 1 : 0)) % 7;
        char name[64];
        if (strftime(name, sizeof name, "%a", &tm) == 0)
            name[0] = '\0';
        char *shown = uni_printable_padded_to_columns(name, 2);
        if (layout->julian)
            layout->weekday_header += ' ';
        layout->weekday_header += shown;
        layout->weekday_header += ' ';
        free(shown);
    }
    cal_strip_trailing_blanks(layout->weekday_header);
}

void cal_print_month(int month, int year, const CalLayout &layout)
{
    CalMonth days;
    cal_fill_month(&days, month, year, layout);
    char name[64];
    cal_month_name(name, sizeof name, month);
    char title[96];
    snprintf(title, sizeof title, "%s %u", name, unsigned(year));

    std::string line;
    cal_append_centered(line, title, layout.grid_width);
    cal_put_line(line);
    line = layout.weekday_header;
    cal_put_line(line);
    // All six weeks are printed even when the month needs fewer; an unused week is trimmed to a
    // blank line.
    for (int week = 0; week < WEEKS; week++) {
        cal_append_week(line, days, week, layout);
        cal_put_line(line);
    }
}

void cal_print_year(int year, const CalLayout &layout)
{
    const int per_row = layout.julian ? 2 : 3;
    constexpr int GAP = 2;
    // Three plain months take 3 * 20 + 2 * 2 = 64 columns, two with day-of-year numbers 2 * 27 + 2
    // = 56.
    const int total_width = per_row * layout.grid_width + (per_row - 1) * GAP;

    std::string line;
    char title[16];
    snprintf(title, sizeof title, "%u", unsigned(year));
    cal_append_centered(line, title, total_width);
    cal_put_line(line);
    // The call above emptied line, so this one prints the blank line under the year.
    cal_put_line(line);

    // Must hold the larger per_row. Both 2 and 3 divide 12, so first + i never passes December.
    CalMonth days[3];
    for (int first = 1; first <= 12; first += per_row) {
        for (int i = 0; i < per_row; i++) {
            cal_fill_month(&days[i], first + i, year, layout);
            char name[64];
            cal_month_name(name, sizeof name, first + i);
            if (i)
                line.append(GAP, ' ');
            cal_append_centered(line, name, layout.grid_width);
        }
        cal_put_line(line);
        for (int i = 0; i < per_row; i++) {
            if (i)
                line.append(GAP, ' ');
            cal_append_header(line, layout);
        }
        cal_put_line(line);
        for (int week = 0; week < WEEKS; week++) {
            for (int i = 0; i < per_row; i++) {
                if (i)
                    line.append(GAP, ' ');
                cal_append_week(line, days[i], week, layout);
            }
            cal_put_line(line);
        }
    }
}

}  // namespace

int cal_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;
    uni_detect_from_env();

    const time_t now = time(nullptr);
    struct tm today;
    if (!localtime_r(&now, &today))
        msg_die("invalid date '%s'", "now");
    int month = today.tm_mon + 1;
    int year = today.tm_year + 1900;
    bool whole_year = (opts & OPT_YEAR) != 0;

    if (argv[0]) {
        if (!argv[1]) {
            // A single operand is a year, not a month: 9 prints the whole of year 9.
            year = int(num_parse_u32_range_or_die(argv[0], 1, 9999));
            whole_year = true;
        } else if (!argv[2]) {
            month = int(num_parse_u32_range_or_die(argv[0], 1, 12));
            year = int(num_parse_u32_range_or_die(argv[1], 1, 9999));
        } else {
            applet_print_usage_exit();
        }
    }

    CalLayout layout;
    cal_build_layout(&layout, opts);
    if (whole_year)
        cal_print_year(year, layout);
    else
        cal_print_month(month, year, layout);
    msg_flush_stdout_exit(0);
}
