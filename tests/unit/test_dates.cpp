// Date layouts, the two-digit year window, mktime's -1, durations, local
// time stamps, the monotonic clock and the sleeps.  Local time comes from
// TZ set in this process; the clock is never set.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/dates.h"
#include "core/messages.h"

// Defined in test_numbers.cpp.
namespace numbers_test {
// A code of -1 means the body returned normally; otherwise it is the exit status, with the error
// output in err. The struct has to stay identical to the one in the defining file.
struct Died {
    int code;
    std::string err;
};
// Callers read variables the body assigned through its captures, so the body has to run in this
// process, not in a forked child.
Died run_dying(const std::function<void()> &body);
}  // namespace numbers_test

namespace {

using numbers_test::run_dying;

// Sets TZ for one test and puts the old value back.
class LocalZone {
public:
    explicit LocalZone(const char *zone)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        // The value is copied because setenv below may invalidate the pointer getenv returned.
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library reread TZ; without it, conversions could go on using the previous
        // zone.
        tzset();
    }
    ~LocalZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Keeps an unset TZ apart from an empty one, since the two are restored differently.
    bool had_;
    std::string old_;
};

// The record a caller fills with "now": 2026-03-10 08:09:07.
struct tm now_record(int year = 2026)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 10;
    tm.tm_hour = 8;
    tm.tm_min = 9;
    tm.tm_sec = 7;
    // -1 leaves it to mktime to work out whether summer time applies on the date.
    tm.tm_isdst = -1;
    return tm;
}

// Holds the full year and months from 1, unlike struct tm, so the tables read like ordinary dates.
struct Fields { int year, mon, mday, hour, min, sec; };

// Comparing dates as text makes a failed check print both of them in full.
std::string show(const Fields &f)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.mon, f.mday, f.hour,
             f.min, f.sec);
    return buf;
}
Fields fields_of(const struct tm &tm)
{
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

struct DateCase {
    const char *text;
    int result;      // 1 fields set, 0 absolute instant
    Fields expect;   // month from 1
};

// Each case starts from a fresh record, because the parser writes into it and leaves unnamed
// fields alone. A failed ASSERT returns from this helper, which skips the remaining cases of the
// table.
void check_dates(const DateCase *cases, size_t count, int record_year = 2026)
{
    for (size_t i = 0; i < count; i++) {
        const DateCase &c = cases[i];
        struct tm tm = now_record(record_year);
        // Neither valid result is -1, so a value that was never assigned cannot pass.
        int result = -1;
        auto r = run_dying([&] { result = time_parse_date_or_die(c.text, &tm); });
        ASSERT_EQ(r.code, -1) << "'" << c.text << "' died: " << r.err;
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(show(fields_of(tm)), show(c.expect)) << c.text;
    }
}

TEST(DateParse, EveryLayout)
{
    // With local time equal to UTC, offset and epoch cases can be checked without a further shift.
    LocalZone zone("UTC0");
    // "12:34" keeps the caller's 7 seconds, while the digit forms reset them to 0 unless a .SS
    // part follows. Digits are read from the minutes backwards: "34" is minutes, "1230" adds
    // hours, "010203" is day 1 at 02:03, and eight, ten and twelve digits add the month, a
    // two-digit year and a full year. Offsets are subtracted, so 10:00:30 -0130 becomes 11:30:30.
    // Second 60 is accepted and not carried into the next minute.
    const DateCase cases[] = {
        {"12:34", 1, {2026, 3, 10, 12, 34, 7}},
        {"12:34:56", 1, {2026, 3, 10, 12, 34, 56}},
        {"04.05-06:07", 1, {2026, 4, 5, 6, 7, 7}},
        {"04.05-06:07:08", 1, {2026, 4, 5, 6, 7, 8}},
        {"2024.04.05-06:07", 1, {2024, 4, 5, 6, 7, 7}},
        {"2024.04.05-06:07:08", 1, {2024, 4, 5, 6, 7, 8}},
        {"Feb 29 10:11:12 2024", 1, {2024, 2, 29, 10, 11, 12}},
        {"2024-02-29 10:11", 1, {2024, 2, 29, 10, 11, 7}},
        {"2024-02-29 10:11:12", 1, {2024, 2, 29, 10, 11, 12}},
        // Seconds the layout does not name stay as the caller set them.
        {"2024-01-01 10:00 +0200", 0, {2024, 1, 1, 8, 0, 7}},
        {"2024-01-01 10:00:30 -0130", 0, {2024, 1, 1, 11, 30, 30}},
        {"2024-02-29 10", 1, {2024, 2, 29, 10, 9, 7}},
        {"2024-02-29", 1, {2024, 2, 29, 8, 9, 7}},
        {"@0", 0, {1970, 1, 1, 0, 0, 0}},
        {"@-1", 0, {1969, 12, 31, 23, 59, 59}},
        {"@1700000000", 0, {2023, 11, 14, 22, 13, 20}},
        // The digit forms.
        {"34", 1, {2026, 3, 10, 8, 34, 0}},
        {"1230", 1, {2026, 3, 10, 12, 30, 0}},
        {"1230.45", 1, {2026, 3, 10, 12, 30, 45}},
        {"1230.60", 1, {2026, 3, 10, 12, 30, 60}},
        {"010203", 1, {2026, 3, 1, 2, 3, 0}},
        {"12310203", 1, {2026, 12, 31, 2, 3, 0}},
        {"2402291530", 1, {2024, 2, 29, 15, 30, 0}},
        {"202402291530.59", 1, {2024, 2, 29, 15, 30, 59}},
        {"199912312359", 1, {1999, 12, 31, 23, 59, 0}},
    };
    check_dates(cases, std::size(cases));
}

TEST(DateParse, OffsetAndEpochBecomeLocalTime)
{
    // POSIX zone strings count westwards, so CET-1 is one hour ahead of UTC. Summer time runs from
    // the last Sunday in March to the last Sunday in October.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 10:00 +0200 is 08:00 UTC and so 09:00 in winter, while 10:00 UTC in July shows as 12:00.
    const DateCase cases[] = {
        {"2024-01-01 10:00 +0200", 0, {2024, 1, 1, 9, 0, 7}},
        {"2024-07-01 10:00:00 +0000", 0, {2024, 7, 1, 12, 0, 0}},
        {"@0", 0, {1970, 1, 1, 1, 0, 0}},
        // timegm's -1 is the real instant 1969-12-31 23:59:59 UTC.
        {"1970-01-01 01:59:59 +0200", 0, {1970, 1, 1, 0, 59, 59}},
    };
    check_dates(cases, std::size(cases));
}

TEST(DateParse, TwoDigitYearWindow)
{
    LocalZone zone("UTC0");
    struct WindowCase { int current; const char *text; int year; };
    // The two digits are first placed in the current century, then moved by 100 years if that
    // lands more than 50 years away. In 2026, 77 would be 2077, 51 years on, so it becomes 1977.
    // In 1990, 39 would be 1939, 51 years back, so it becomes 2039.
    const WindowCase cases[] = {
        {2026, "9901011200", 1999},
        {2026, "7001011200", 2070},
        {2026, "7601011200", 2076},  // exactly 50 years on stays
        {2026, "7701011200", 1977},
        {2026, "0001011200", 2000},
        {2026, "2601011200", 2026},
        {1990, "3901011200", 2039},
        {1990, "4001011200", 1940},  // exactly 50 years back stays
        {1990, "9901011200", 1999},
        {1949, "9901011200", 1999},
        {1949, "0101011200", 1901},
        {2080, "2901011200", 2129},
        {2080, "3001011200", 2030},
    };
    for (const auto &c : cases) {
        struct tm tm = now_record(c.current);
        auto r = run_dying([&] { time_parse_date_or_die(c.text, &tm); });
        ASSERT_EQ(r.code, -1) << r.err;
        EXPECT_EQ(tm.tm_year + 1900, c.year) << c.text << " in " << c.current;
    }
}

TEST(DateParse, InvalidDates)
{
    LocalZone zone("UTC0");
    // Digit strings of 1, 5 or 7 characters fit no form. Others have a field just out of range:
    // minute 60, hour 24, second 61, month 13 or 0, day 32 or 0. "@+5" fails although "@-1" is
    // valid. The very long epoch lies about three billion years ahead, more than an int tm_year
    // can hold.
    const char *const texts[] = {
        "",            "1",          "12345",        "1234567",      "1260",
        "2400",        "1230.61",    "1230.",        "1230.4x",      "1230.+4",
        "1230.45.1",   "12a4",       "+1230",        " 1230",        "1230 ",
        "12:61",       "25:00",      "13041506",     "00041506",     "01321506",
        "01001506",    "@",          "@abc",         "@+5",          "@12x",
        "@ 12",        "@99999999999999999", "2024-13-01", "2024-02-29 10:00 +02xx",
        "Foo 29 10:11:12 2024", "12:34 ",
    };
    for (const char *text : texts) {
        struct tm tm = now_record();
        auto r = run_dying([&] { time_parse_date_or_die(text, &tm); });
        EXPECT_EQ(r.code, 1) << "'" << text << "' accepted as " << show(fields_of(tm));
        // The whole message is compared, so the text must be quoted back exactly as given, stray
        // spaces included.
        EXPECT_EQ(r.err, std::string("pelmora: invalid date '") + text + "'\n");
    }
}

TEST(DateParse, KeepsErrno)
{
    LocalZone zone("UTC0");
    struct tm tm = now_record();
    // A marker value that must survive both a digit form and an epoch form, each of which
    // succeeds.
    errno = EBADF;
    EXPECT_EQ(time_parse_date_or_die("1230.45", &tm), 1);
    EXPECT_EQ(time_parse_date_or_die("@5", &tm), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST(DateSeconds, MinusOneIsAnInstant)
{
    {
        // Each zone lives in its own block, so the first is undone before the second is set.
        LocalZone zone("UTC0");
        struct tm tm = now_record(1969);
        // mktime also uses -1 to report failure, so this second, just before the epoch, must not
        // be taken for an error. In the CET block the same instant reads 00:59:59 on 1 January
        // 1970.
        tm.tm_mon = 11, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
        // Starting at 0 means the -1 expected below can come only from the call.
        int64_t s = 0;
        auto r = run_dying([&] { s = time_tm_to_seconds_or_die("x", &tm); });
        EXPECT_EQ(r.code, -1) << r.err;
        EXPECT_EQ(s, -1);
    }
    {
        LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
        struct tm tm = now_record(1970);
        tm.tm_mon = 0, tm.tm_mday = 1, tm.tm_hour = 0, tm.tm_min = 59, tm.tm_sec = 59;
        int64_t s = 0;
        auto r = run_dying([&] { s = time_tm_to_seconds_or_die("x", &tm); });
        EXPECT_EQ(r.code, -1) << r.err;
        EXPECT_EQ(s, -1);
    }
}

TEST(DateSeconds, SettledFieldsAndUnrepresentableYear)
{
    LocalZone zone("UTC0");
    struct tm tm = now_record(2024);
    // February 30 does not exist; in the leap year 2024 it settles to March 1, and the corrected
    // month and day are written back into the record.
    tm.tm_mon = 1, tm.tm_mday = 30, tm.tm_hour = 0, tm.tm_min = 0, tm.tm_sec = 0;
    EXPECT_EQ(time_tm_to_seconds_or_die("x", &tm), 1709251200);  // 2024-03-01
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 1);

    tm = now_record();
    // Settling December 32 would carry into the next year, which tm_year cannot hold, so the
    // conversion has to fail. The text argument appears in the message.
    tm.tm_year = INT_MAX;  // December 32 of the last year an int holds
    tm.tm_mon = 11;
    tm.tm_mday = 32;
    auto r = run_dying([&] { time_tm_to_seconds_or_die("some day", &tm); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmora: invalid date 'some day'\n");
}

TEST(Durations, Table)
{
    struct Case { const char *text; double seconds; };
    // The unit multiplies the fraction too: 1.5m is 90 seconds and .25 of an hour is 900. A bare
    // number is seconds, and the last row is the largest 32-bit unsigned value.
    const Case cases[] = {
        {"0", 0},        {"90", 90},     {"5s", 5},      {"5m", 300},   {"2h", 7200},
        {"1d", 86400},   {"1.5m", 90},   {".5", 0.5},    {"2.", 2},     {"2.5s", 2.5},
        {"0.25h", 900},  {"1.5d", 129600}, {"4294967295", 4294967295.0},
    };
    for (const auto &c : cases) {
        double got = -1;
        auto r = run_dying([&] { got = time_duration_from_text_or_die(c.text); });
        ASSERT_EQ(r.code, -1) << c.text << ": " << r.err;
        EXPECT_DOUBLE_EQ(got, c.seconds) << c.text;
    }
}

TEST(Durations, BadNumbersAndSuffixes)
{
    struct Case { const char *text; const char *err; };
    // In the last row the number itself fits but the product does not: 71582789 * 60 is
    // 4294967340, above 4294967295, so the message names the range. One minute less, 4294967280,
    // would fit.
    const Case cases[] = {
        {"1.5x", "pelmora: invalid number '1.5x'\n"},
        {"1.5mm", "pelmora: invalid number '1.5mm'\n"},
        {"5x", "pelmora: invalid number '5x'\n"},
        {"-5", "pelmora: invalid number '-5'\n"},
        {"", "pelmora: invalid number ''\n"},
        {"4294967296", "pelmora: invalid number '4294967296'\n"},
        {"71582789m", "pelmora: number 71582789m is not in 0..4294967295 range\n"},
    };
    for (const auto &c : cases) {
        auto r = run_dying([&] { time_duration_from_text_or_die(c.text); });
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
    }
}

TEST(Durations, MalformedFractionPrintsUsage)
{
    // With a dot present, a bad number part leads to the usage text instead of "invalid number":
    // compare "-1.5" here with "-5" above. "1.5x" is different again, its number being sound and
    // just its suffix wrong.
    for (const char *text : {"1.5.5", ".", "-1.5", "m.5", "1..5"}) {
        auto r = run_dying([&] { time_duration_from_text_or_die(text); });
        EXPECT_EQ(r.code, 1) << text;
        // Searches for the usage line alone, so the rest of the output may change freely.
        EXPECT_NE(r.err.find("\nUsage: pelmora"), std::string::npos) << text << ": " << r.err;
    }
}

TEST(TimeFormat, LocalStamps)
{
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    char buf[32];
    const int64_t t = 1719835200;  // 2024-07-01 12:00:00 UTC, summer time
    char *end = time_format_hms(buf, sizeof(buf), &t);
    EXPECT_STREQ(buf, "14:00:00");
    // The return value points at the terminating zero, so a caller can append there: 8 characters
    // for the time, 19 with the date.
    EXPECT_EQ(end, buf + 8);
    end = time_format_ymd_hms(buf, sizeof(buf), &t);
    EXPECT_STREQ(buf, "2024-07-01 14:00:00");
    EXPECT_EQ(end, buf + 19);
    // One second before the epoch, shown in a zone an hour ahead, falls on 1 January 1970.
    const int64_t before_epoch = -1;
    time_format_ymd_hms(buf, sizeof(buf), &before_epoch);
    EXPECT_STREQ(buf, "1970-01-01 00:59:59");

    // Too small a buffer: nothing, terminated.
    end = time_format_ymd_hms(buf, 10, &t);
    EXPECT_EQ(end, buf);
    EXPECT_STREQ(buf, "");

    // The test cannot know which time a null pointer yields, so it checks the length and the
    // colons.
    end = time_format_hms(buf, sizeof(buf), nullptr);
    ASSERT_EQ(end, buf + 8);
    EXPECT_TRUE(buf[2] == ':' && buf[5] == ':') << buf;
}

TEST(MonoClock, UnitsAgree)
{
    // The order of the readings matters: a monotonic clock never goes back, so a finer reading
    // taken later, cut down to the coarser unit, cannot be smaller than the earlier one.
    const uint64_t ms = time_now_mono_msec();
    const uint64_t us = time_now_mono_usec();
    const uint64_t ns = time_now_mono_nsec();
    const uint32_t s = time_now_mono_sec();
    EXPECT_GE(us / 1000, ms);
    EXPECT_GE(ns / 1000, us);
    // The subtraction is unsigned and relies on ns having been read after ms. It allows up to a
    // second between the two readings.
    EXPECT_LT(ns / 1000000 - ms, 1000u);
    EXPECT_GE(s, uint32_t(ms / 1000));
    EXPECT_LE(s, uint32_t(ns / 1000000000));
    struct timespec ts;
    time_mono_clock_or_die(&ts);
    EXPECT_GE(uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec), ns);
}

// The default action of SIGALRM would end the process. An empty handler is enough to make a
// blocked sleep return early.
void ignore_signal(int) {}

// Fires SIGALRM after ms milliseconds into a handler that interrupts
// system calls; restores everything at the end of the scope.
class AlarmAfter {
public:
    explicit AlarmAfter(int ms)
    {
        struct sigaction action;
        // Zeroing also clears sa_flags, so SA_RESTART is not set.
        memset(&action, 0, sizeof(action));
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        // The handler goes in before the timer starts, so the signal cannot arrive while the
        // default action still applies.
        sigaction(SIGALRM, &action, &saved_);
        // The zero interval makes it fire once. The delay is split into seconds and microseconds:
        // 30 ms becomes 0 and 30000.
        struct itimerval timer = {{0, 0}, {ms / 1000, (ms % 1000) * 1000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~AlarmAfter()
    {
        struct itimerval off = {{0, 0}, {0, 0}};
        // The timer is stopped before the old handler returns, so a late alarm does not reach it.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved_, nullptr);
    }

private:
    struct sigaction saved_;
};

TEST(Sleeps, FractionalSleepsAndStopsAtASignal)
{
    uint64_t start = time_now_mono_usec();
    EXPECT_EQ(time_sleep_fractional_seconds(0.05), 0);
    // Just a lower bound, as a busy machine may wake the test late.
    EXPECT_GE(time_now_mono_usec() - start, 50000u);

    // Negative, NaN and enormous values sleep "forever": only the alarm
    // ends them, early, with EINTR.
    for (double forever : {-1.0, std::nan(""), 1e300, 9223372036854775808.0}) {
        // A fresh one-shot alarm is needed on each pass. The last value in the list is 2 to the
        // power 63, one more than int64_t can hold, so the sleep must deal with it before
        // converting to an integer.
        AlarmAfter alarm(30);
        start = time_now_mono_usec();
        errno = 0;
        EXPECT_EQ(time_sleep_fractional_seconds(forever), -1) << forever;
        EXPECT_EQ(errno, EINTR) << forever;
        // The alarm is armed before start is read, so the measured time may fall a little short of
        // 30 ms; 25 leaves room for that.
        EXPECT_GE(time_now_mono_usec() - start, 25000u) << forever;
    }
}

TEST(Sleeps, MillisSleepsThroughSignals)
{
    // Goes off well inside the 150 ms sleep, which must then carry on for the remaining time and
    // still return 0.
    AlarmAfter alarm(20);
    const uint64_t start = time_now_mono_usec();
    EXPECT_EQ(time_sleep_millis(150), 0);
    EXPECT_GE(time_now_mono_usec() - start, 150000u);
    EXPECT_EQ(time_sleep_millis(0), 0);
}

}  // namespace
