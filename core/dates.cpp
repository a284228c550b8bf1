/*
 * Turns date and duration text into times, formats times, reads the monotonic clock and sleeps. A
 * date goes first through the strptime layouts, then through an "@seconds" form or a plain digit
 * form, and fills a broken-down local time that the caller supplies already set, because fields
 * the text omits keep their old values. That struct can then be turned into seconds by mktime. Bad
 * dates end the program, so callers of the parsers see only successes.
 */
#include "dates.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "applet.h"
#include "messages.h"
#include "wrappers.h"

// The row with multiplier 0 ends the table: the suffix search in time_duration_from_text_or_die
// stops there.
const UnitSuffix time_duration_suffixes[] = {
    {"s", 1}, {"m", 60}, {"h", 60 * 60}, {"d", 24 * 60 * 60}, {"", 0}};

namespace {

[[noreturn]] void die_invalid_date(const char *text) { msg_die("invalid date '%s'", text); }

// strptime layouts, tried in this order; each must take the whole text.
const char *const date_layouts[] = {
    "%R",
    "%T",
    "%m.%d-%R",
    "%m.%d-%T",
    "%Y.%m.%d-%R",
    "%Y.%m.%d-%T",
    "%b %d %T %Y",
    "%Y-%m-%d %R",
    "%Y-%m-%d %T",
    "%Y-%m-%d %R %z",
    "%Y-%m-%d %T %z",
    "%Y-%m-%d %H",
    "%Y-%m-%d",
};

// mktime and timegm answer -1 both for failure and for 1969-12-31
// 23:59:59 (UTC or local).  The instant -1 is real when converting it back
// gives the very fields the call was asked about.
bool fields_name_instant_minus_one(const struct tm *tm, bool utc)
{
    const time_t minus_one = -1;
    struct tm back;
    if (!(utc ? gmtime_r(&minus_one, &back) : localtime_r(&minus_one, &back)))
        return false;
    return back.tm_year == tm->tm_year && back.tm_mon == tm->tm_mon &&
           back.tm_mday == tm->tm_mday && back.tm_hour == tm->tm_hour &&
           back.tm_min == tm->tm_min && back.tm_sec == tm->tm_sec;
}

void local_time_of_or_die(const char *text, int64_t seconds, struct tm *tm)
{
    // The round trip catches a count that a narrower time_t would cut; localtime_r fails when the
    // year does not fit its field.
    const time_t t = time_t(seconds);
    if (int64_t(t) != seconds || !localtime_r(&t, tm))
        die_invalid_date(text);
}

// Returns -1 when no layout takes the whole text, else the result of the
// parse.
int parse_with_layouts(const char *text, struct tm *tm)
{
    for (const char *layout : date_layouts) {
        // Each layout gets a fresh copy, since a failed strptime may already have changed some
        // fields. "%R" sets only hour and minute, so the date and seconds stay the caller's.
        struct tm trial = *tm;
        const char *end = strptime(text, layout, &trial);
        if (!end || *end)
            continue;
        if (!strstr(layout, "%z")) {
            *tm = trial;
            return 1;
        }
        // An instant with its own UTC offset: to UTC, then to local time.
        trial.tm_sec -= int(trial.tm_gmtoff);
        trial.tm_gmtoff = 0;
        trial.tm_isdst = 0;
        // timegm brings the shifted seconds back into range: 12:00 +0200 has tm_sec -7200 here and
        // becomes 10:00 UTC. It does so in trial itself, which the check for -1 relies on.
        const time_t instant = timegm(&trial);
        if (instant == time_t(-1) && !fields_name_instant_minus_one(&trial, true))
            die_invalid_date(text);
        local_time_of_or_die(text, instant, tm);
        return 0;
    }
    return -1;
}

// A two-digit year lands within 50 years of the current one.
int year_in_window(int two_digits, int current_year)
{
    if (current_year < 1950)
        return 1900 + two_digits;
    // With current year 2024, 80 gives 2080, beyond 2074, so 1980; 70 gives 2070 and stays. In
    // 1960, 05 gives 1905, below 1910, so 2005.
    int year = current_year / 100 * 100 + two_digits;
    if (year > current_year + 50)
        year -= 100;
    else if (year < current_year - 50)
        year += 100;
    return year;
}

// The digit forms [[[[[CC]YY]MM]DD]hh]mm[.ss].
void parse_digit_layout(const char *text, struct tm *tm)
{
    // Only the digits before the dot count towards the length, which alone selects the form.
    const size_t length = strcspn(text, ".");
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            die_invalid_date(text);
    }
    const char *p = text;
    auto take = [&p](int digits) {
        int value = 0;
        while (digits--)
            value = value * 10 + (*p++ - '0');
        return value;
    };

    // Fields to the left of those given default to the caller's; the minute is always given, and
    // seconds without ".ss" become 0.
    int year = tm->tm_year + 1900, month = tm->tm_mon + 1, day = tm->tm_mday;
    int hour = tm->tm_hour;
    switch (length) {
    case 12:
        year = take(4);
        month = take(2), day = take(2), hour = take(2);
        break;
    case 10:
        year = year_in_window(take(2), tm->tm_year + 1900);
        month = take(2), day = take(2), hour = take(2);
        break;
    case 8:
        month = take(2), day = take(2), hour = take(2);
        break;
    case 6:
        day = take(2), hour = take(2);
        break;
    case 4:
        hour = take(2);
        break;
    case 2:
        break;
    default:
        die_invalid_date(text);
    }
    // Every accepted length leaves exactly two digits here, so p then stands on the dot or the
    // final NUL. For 03051430 the switch took 03, 05 and 14, leaving 30.
    const int minute = take(2);

    int second = 0;
    if (*p == '.') {
        const uint32_t s = num_parse_u32_errno(p + 1, nullptr, 10);
        if (errno != 0 || s > 60)
            die_invalid_date(text);
        second = int(s);
    }
    if (minute > 59 || hour > 23 || day < 1 || day > 31 || month < 1 || month > 12)
        die_invalid_date(text);

    tm->tm_year = year - 1900;
    tm->tm_mon = month - 1;
    tm->tm_mday = day;
    tm->tm_hour = hour;
    tm->tm_min = minute;
    tm->tm_sec = second;
}

}  // namespace

// Returns 0 when the text named an absolute instant ("@seconds" or a layout with an offset),
// already converted to local time, and 1 when it gave local clock fields. errno is left as it was
// found.
int time_parse_date_or_die(const char *text, struct tm *tm)
{
    const int saved_errno = errno;
    int result = parse_with_layouts(text, tm);
    if (result < 0) {
        if (text[0] == '@') {
            const int64_t seconds = num_parse_i64_errno(text + 1, nullptr, 10);
            if (errno != 0)
                die_invalid_date(text);
            local_time_of_or_die(text, seconds, tm);
            result = 0;
        } else {
            parse_digit_layout(text, tm);
            result = 1;
        }
    }
    errno = saved_errno;
    return result;
}

int64_t time_tm_to_seconds_or_die(const char *text, struct tm *tm)
{
    // mktime normalises tm in place and heeds its tm_isdst, so the caller's struct may change;
    // text serves only for the message.
    const time_t t = mktime(tm);
    if (t == time_t(-1) && !fields_name_instant_minus_one(tm, false))
        die_invalid_date(text);
    return int64_t(t);
}

namespace {

char *format_local(char *buffer, size_t size, const int64_t *seconds, const char *layout)
{
    // Null seconds means the current time. The result points at the terminating NUL, so more text
    // can be appended there; a failed conversion or a buffer too small for strftime gives an empty
    // string.
    if (size == 0)
        return buffer;
    const time_t t = seconds ? time_t(*seconds) : time(nullptr);
    struct tm tm;
    size_t n = 0;
    if (localtime_r(&t, &tm))
        n = strftime(buffer, size, layout, &tm);
    buffer[n] = '\0';
    return buffer + n;
}

}  // namespace

char *time_format_hms(char *buffer, size_t size, const int64_t *seconds)
{
    return format_local(buffer, size, seconds, "%H:%M:%S");
}

char *time_format_ymd_hms(char *buffer, size_t size, const int64_t *seconds)
{
    return format_local(buffer, size, seconds, "%Y-%m-%d %H:%M:%S");
}

void time_mono_clock_or_die(struct timespec *now)
{
    if (clock_gettime(CLOCK_MONOTONIC, now) != 0)
        msg_die_text("clock_gettime(MONOTONIC) failed");
}

uint64_t time_now_mono_nsec()
{
    struct timespec now;
    time_mono_clock_or_die(&now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

uint64_t time_now_mono_usec()
{
    struct timespec now;
    time_mono_clock_or_die(&now);
    // The part below a microsecond is dropped, not rounded: 2 s and 1999 ns give 2000001.
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

uint64_t time_now_mono_msec()
{
    struct timespec now;
    time_mono_clock_or_die(&now);
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

uint32_t time_now_mono_sec()
{
    struct timespec now;
    time_mono_clock_or_die(&now);
    return uint32_t(now.tv_sec);
}

double time_duration_from_text_or_die(const char *text)
{
    // Without a dot the value stays an integer parse; only fractions take the floating-point path
    // below.
    if (!strchr(text, '.'))
        return num_parse_u32_sfx_or_die(text, time_duration_suffixes);

    // The number is the leading run of digits and dots; the suffix follows.
    const size_t run = strspn(text, "0123456789.");
    // Parsing a copy of the run keeps strtod from taking an exponent out of the suffix. In "1.5m"
    // the run is 3 long, and 1.5 times 60 gives 90; "1.2.3" fails because strtod stops before the
    // end of the run.
    char *number = str_dup_n_or_die(text, run);
    char *end;
    errno = 0;
    const double value = strtod(number, &end);
    const bool bad = run == 0 || end != number + run || errno != 0;
    free(number);
    if (bad)
        applet_print_usage_exit();

    const char *suffix = text + run;
    uint32_t multiplier = 1;
    if (*suffix) {
        const UnitSuffix *row = time_duration_suffixes;
        while (row->multiplier && strcmp(row->name, suffix) != 0)
            row++;
        if (!row->multiplier)
            msg_die("invalid number '%s'", text);
        multiplier = row->multiplier;
    }
    return value * multiplier;
}

int time_sleep_fractional_seconds(double seconds)
{
    struct timespec span;
    // 2^63: the first double that no 64-bit second count holds.
    if (!(seconds >= 0) || seconds >= 9223372036854775808.0) {
        // NaN fails the comparison too, so it, negative and huge values all sleep for the longest
        // span.
        span.tv_sec = std::numeric_limits<time_t>::max();
        span.tv_nsec = 0;
    } else {
        const int64_t whole = int64_t(seconds);
        span.tv_sec = time_t(whole);
        // 2.25 splits into 2 s and 250000000 ns.
        span.tv_nsec = int((seconds - double(whole)) * 1e9);
    }
    // A signal handler cuts this sleep short with -1 and EINTR, unlike time_sleep_millis.
    return nanosleep(&span, nullptr);
}

int time_sleep_millis(unsigned milliseconds)
{
    struct timespec span;
    span.tv_sec = time_t(milliseconds / 1000);
    span.tv_nsec = long(milliseconds % 1000) * 1000000L;
    // nanosleep writes the unslept rest back into span, so an interrupted wait resumes instead of
    // starting over.
    while (nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
    return 0;
}

void sleep_one_second() { sleep(1); }

void sleep_three_seconds() { sleep(3); }
