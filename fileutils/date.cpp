// date: print the current time, a given time or a file's modification
// time in a chosen layout, or set the system clock.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "applet.h"
#include "dates.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("rfc-822", "R")
    OPT_LONG_NO_ARG("rfc-2822", "R")
    OPT_LONG_REQ_ARG("set", "s")
    OPT_LONG_NO_ARG("utc", "u")
    OPT_LONG_REQ_ARG("date", "d")
    OPT_LONG_REQ_ARG("reference", "r");

constexpr char OPTIONS[] = "^Rs:ud:r:I::D:" "\0" "d--s:s--d:R--I:I--R";
enum : OptionMask {
    OPT_RFC2822 = opt_bit(OPTIONS, 'R'),    // -R
    OPT_SET = opt_bit(OPTIONS, 's'),        // -s TIME
    OPT_UTC = opt_bit(OPTIONS, 'u'),        // -u
    OPT_DATE = opt_bit(OPTIONS, 'd'),       // -d TIME
    OPT_REFERENCE = opt_bit(OPTIONS, 'r'),  // -r FILE
    OPT_ISO = opt_bit(OPTIONS, 'I'),        // -I[FMT]
    OPT_STRPTIME = opt_bit(OPTIONS, 'D'),   // -D FMT
};

// -I's words, in the order of their precision.
enum IsoPrecision { ISO_DATE, ISO_HOURS, ISO_MINUTES, ISO_SECONDS, ISO_NS };
constexpr char ISO_WORDS[] = "date\0hours\0minutes\0seconds\0ns\0";

constexpr char RFC2822_FORMAT[] = "%a, %d %b %Y %H:%M:%S %z";
constexpr char DEFAULT_FORMAT[] = "%a %b %e %H:%M:%S %Z %Y";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The set operand MMDDhhmm[[CC]YY][.ss], rearranged into the shared
// parser's [[CC]YY]MMDDhhmm[.ss]; a new heap string.  Anything else dies
// "invalid date".
char *date_reorder_set_operand(const char *text)
{
    size_t digits = 0;
    while (is_digit(text[digits]))
        digits++;
    const char *rest = text + digits;
    const bool seconds_ok = *rest == '\0' ||
                            (rest[0] == '.' && is_digit(rest[1]) && is_digit(rest[2]) && !rest[3]);
    if (digits < 8 || digits > 12 || digits % 2 != 0 || !seconds_ok)
        msg_die("invalid date '%s'", text);

    const size_t length = strlen(text);
    char *out = static_cast<char *>(mem_alloc_or_die(length + 1));
    const size_t year_digits = digits - 8;
    memcpy(out, text + 8, year_digits);
    memcpy(out + year_digits, text, 8);
    memcpy(out + digits, rest, strlen(rest) + 1);
    return out;
}

// The strftime layout for -I at the given precision.
const char *date_iso_format(IsoPrecision precision, unsigned nanoseconds, char *buffer, size_t size)
{
    static const char *const cut[] = {"%Y-%m-%d", "%Y-%m-%dT%H", "%Y-%m-%dT%H:%M",
                                      "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%S"};
    if (precision == ISO_DATE)
        return cut[ISO_DATE];
    if (precision == ISO_NS)
        snprintf(buffer, size, "%s,%09u%%z", cut[ISO_NS], nanoseconds);
    else
        snprintf(buffer, size, "%s%%z", cut[precision]);
    return buffer;
}

// strftime into the scratch buffer, or into a larger heap buffer when the
// text does not fit; returns the text (empty when nothing came out).
// *heap receives the heap buffer to free, if any.
const char *date_format_text(const char *format, const struct tm *tm, char **heap)
{
    *heap = nullptr;
    char *buffer = reinterpret_cast<char *>(ScratchBuffer);
    size_t size = SCRATCH_BUFFER_SIZE;
    buffer[0] = '\0';
    if (strftime(buffer, size, format, tm) != 0 || !*format)
        return buffer;
    // Nothing came out: either the layout really gives nothing, or the
    // text was too long.  A layout yields at most a few hundred bytes per
    // conversion, so this bound is never reached by real text.
    const size_t limit = strlen(format) * 256 + SCRATCH_BUFFER_SIZE;
    while (size < limit) {
        size *= 4;
        free(*heap);
        *heap = static_cast<char *>(mem_alloc_or_die(size));
        if (strftime(*heap, size, format, tm) != 0)
            return *heap;
    }
    (*heap)[0] = '\0';
    return *heap;
}

// "+hhmm" at the end of text becomes "+hh:mm".
void date_colon_in_zone(char *text, size_t size)
{
    const size_t length = strlen(text);
    if (length < 5 || length + 2 > size)
        return;
    char *minutes = text + length - 2;
    memmove(minutes + 1, minutes, 3);
    *minutes = ':';
}

}  // namespace

int date_applet(int /*argc*/, char **argv)
{
    char *set_text = nullptr;
    char *date_text = nullptr;
    char *reference = nullptr;
    char *iso_word = nullptr;
    char *parse_format = nullptr;
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &set_text, &date_text,
                                                    &reference, &iso_word, &parse_format);
    argv += optind;

    IsoPrecision precision = ISO_DATE;
    if ((opts & OPT_ISO) && iso_word) {
        const int index = str_index_in_list_abbrev(ISO_WORDS, iso_word);
        if (index < 0)
            applet_print_usage_exit();
        precision = IsoPrecision(index);
    }

    if (opts & OPT_UTC)
        env_set_or_die("TZ", "UTC0");
    tzset();

    const char *format = nullptr;
    if (*argv && **argv == '+')
        format = *argv++ + 1;

    // The time to parse: -d's, -s's, or the set operand.
    char *reordered = nullptr;
    const char *time_text = (opts & OPT_DATE) ? date_text : set_text;
    bool setting = (opts & OPT_SET) != 0;
    if (!(opts & (OPT_SET | OPT_DATE)) && *argv) {
        reordered = date_reorder_set_operand(*argv);
        time_text = *argv++;
        setting = true;
    }
    if (*argv)
        applet_print_usage_exit();

    struct timespec when;
    if (opts & OPT_REFERENCE) {
        struct stat st;
        path_stat_or_die(reference, &st);
        when = st.st_mtim;
    } else {
        clock_gettime(CLOCK_REALTIME, &when);
    }
    struct tm tm;
    {
        const time_t t = when.tv_sec;
        if (!localtime_r(&t, &tm))
            msg_die("invalid date '%s'", reference ? reference : "now");
    }

    if (time_text) {
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        if (opts & OPT_STRPTIME) {
            if (!strptime(time_text, parse_format, &tm))
                msg_die("invalid date '%s'", time_text);
            tm.tm_isdst = -1;
        } else if (time_parse_date_or_die(reordered ? reordered : time_text, &tm) != 0) {
            tm.tm_isdst = -1;
        }
        when.tv_sec = time_t(time_tm_to_seconds_or_die(time_text, &tm));
        when.tv_nsec = 0;
        const time_t t = when.tv_sec;
        localtime_r(&t, &tm);
    }
    free(reordered);

    int status = 0;
    if (setting && clock_settime(CLOCK_REALTIME, &when) != 0) {
        msg_print_error_errno_text("can't set date");
        status = 1;
    }

    char iso[64];
    const char *layout = DEFAULT_FORMAT;
    if (format)
        layout = format;
    else if (opts & OPT_ISO)
        layout = date_iso_format(precision, unsigned(when.tv_nsec), iso, sizeof iso);
    else if (opts & OPT_RFC2822)
        layout = RFC2822_FORMAT;

    char *heap;
    const char *text = date_format_text(layout, &tm, &heap);
    // The ISO texts are short: they always land in the scratch buffer.
    if (!format && (opts & OPT_ISO) && precision != ISO_DATE && !heap)
        date_colon_in_zone(reinterpret_cast<char *>(ScratchBuffer), SCRATCH_BUFFER_SIZE);
    fputs(text, stdout);
    putchar('\n');
    free(heap);
    msg_flush_stdout_exit(status);
}
