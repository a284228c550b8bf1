// Dates, durations, the monotonic clock, local time stamps and sleeps.
// Seconds since the epoch are always 64-bit (never long).
#pragma once

#include <ctime>

#include <cstddef>
#include <cstdint>

#include "numbers.h"

// Duration units: s 1, m 60, h 3600, d 86400.
extern const UnitSuffix time_duration_suffixes[];

// Reads a date given on a command line into *tm, which the caller has
// filled with the current local time (fields the text does not name keep
// their values).  Returns 1 when fields were set (the caller lets mktime
// settle daylight saving), 0 when the text named an absolute instant that
// is now in *tm as local time.  Unreadable text dies "invalid date '%s'".
//
// Accepted: "hh:mm", "hh:mm:ss", "MM.DD-hh:mm[:ss]", "YYYY.MM.DD-hh:mm[:ss]",
// "Mon DD hh:mm:ss YYYY", "YYYY-MM-DD hh:mm[:ss] [+hhmm]", "YYYY-MM-DD hh",
// "YYYY-MM-DD", "@SECONDS", and the digit forms mm, hhmm, DDhhmm,
// MMDDhhmm, YYMMDDhhmm, CCYYMMDDhhmm, each with an optional ".ss".  A
// two-digit year is placed within 50 years of the record's (current) year.
int time_parse_date_or_die(const char *text, struct tm *tm);

// mktime of *tm (normalising it); a time that cannot be represented dies
// "invalid date '%s'" with text.  One second before 1970 is a valid -1.
int64_t time_tm_to_seconds_or_die(const char *text, struct tm *tm);

// Local time of *seconds (now when NULL) as "%H:%M:%S" or
// "%Y-%m-%d %H:%M:%S" into buffer; returns the end of the text (the
// buffer itself when nothing fit).
char *time_format_hms(char *buffer, size_t size, const int64_t *seconds);
char *time_format_ymd_hms(char *buffer, size_t size, const int64_t *seconds);

// The monotonic clock; dies "clock_gettime(MONOTONIC) failed" without it.
void time_mono_clock_or_die(struct timespec *now);
uint64_t time_now_mono_nsec();
uint64_t time_now_mono_usec();
uint64_t time_now_mono_msec();
// Whole seconds, low 32 bits.
uint32_t time_now_mono_sec();

// "90", "5m", "1.5h", ".5": seconds.  Bad digits or suffix die "invalid
// number '%s'"; a malformed fraction ("1.5.5") prints the usage text.
double time_duration_from_text_or_die(const char *text);

// One nanosleep of seconds (a signal ends it early; negative, NaN or huge
// sleeps "forever"); returns nanosleep's result.
int time_sleep_fractional_seconds(double seconds);
// Sleeps the whole time even across signals; returns 0.
int time_sleep_millis(unsigned milliseconds);

void sleep_one_second();
// The pause after a failed password.
void sleep_three_seconds();
