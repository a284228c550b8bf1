// expand and unexpand (one entry, chosen by the first letter of the applet
// name): tabs to blanks, and runs of blanks that reach tab stops to tabs.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "textinput.h"
#include "unicode.h"

namespace {

constexpr char EXPAND_OPTIONS[] = "it:";
enum : OptionMask {
    EXPAND_OPT_INITIAL = opt_bit(EXPAND_OPTIONS, 'i'),
    EXPAND_OPT_TABS = opt_bit(EXPAND_OPTIONS, 't'),
};

constexpr char UNEXPAND_OPTIONS[] = "^ft:a" "\0" "ta";
enum : OptionMask {
    UNEXPAND_OPT_FIRST = opt_bit(UNEXPAND_OPTIONS, 'f'),
    UNEXPAND_OPT_TABS = opt_bit(UNEXPAND_OPTIONS, 't'),
    UNEXPAND_OPT_ALL = opt_bit(UNEXPAND_OPTIONS, 'a'),
};

constexpr char EXPAND_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("initial", "i") OPT_LONG_REQ_ARG("tabs", "t");
constexpr char UNEXPAND_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("first-only", "f") OPT_LONG_REQ_ARG("tabs", "t") OPT_LONG_NO_ARG("all", "a");

struct TabJob {
    bool unexpand;
    bool all;       // expand: every tab (not only leading ones); unexpand: every run
    uint64_t stop;  // tab stops every this many columns
    bool unicode;
};

// The display column after ch; line ends are handled by the callers.
uint64_t tab_advance(const TabJob &job, uint64_t column, unsigned char ch)
{
    if (ch == '\t')
        return (column / job.stop + 1) * job.stop;
    if (job.unicode && (ch & 0xc0) == 0x80)
        return column;
    return column + 1;
}

void put_blanks(uint64_t count)
{
    static const char blanks[] = "                                ";  // 32
    while (count) {
        const size_t n = count < 32 ? size_t(count) : 32;
        fwrite_unlocked(blanks, 1, n, stdout);
        count -= n;
    }
}

// The columns the bytes of text[0, length) take (no tabs among them).
uint64_t expand_width(const TabJob &job, const char *text, size_t length)
{
    if (!job.unicode)
        return length;
    uint64_t width = 0;
    for (size_t i = 0; i < length; i++)
        width += (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80;
    return width;
}

// A line at a time, the text between tabs written in one piece.
void expand_stream(const TabJob &job, FILE *in)
{
    char *text = nullptr;
    size_t capacity = 0;
    ssize_t got;
    while ((got = getline(&text, &capacity, in)) > 0) {
        const char *p = text, *end = text + got;
        uint64_t column = 0;
        bool leading = true;  // only blanks and tabs so far on this line
        while (p < end) {
            if (!job.all && !leading) {
                fwrite_unlocked(p, 1, size_t(end - p), stdout);  // tabs stay
                break;
            }
            const char *tab = static_cast<const char *>(memchr(p, '\t', size_t(end - p)));
            const char *stop = tab ? tab : end;
            if (!job.all) {
                for (const char *q = p; q < stop && leading; q++)
                    leading = *q == ' ' || *q == '\n';
            }
            fwrite_unlocked(p, 1, size_t(stop - p), stdout);
            column += expand_width(job, p, size_t(stop - p));
            if (!tab)
                break;
            const uint64_t next = tab_advance(job, column, '\t');
            if (leading || job.all)
                put_blanks(next - column);
            else
                putchar_unlocked('\t');
            column = next;
            p = tab + 1;
        }
    }
    free(text);
}

// A run of blanks and tabs from column start to column end: a tab for
// every stop it reaches, then the blanks past the last stop.
void unexpand_put_run(const TabJob &job, uint64_t start, uint64_t end)
{
    uint64_t at = start;
    while ((at / job.stop + 1) * job.stop <= end) {
        putchar_unlocked('\t');
        at = (at / job.stop + 1) * job.stop;
    }
    put_blanks(end - at);
}

void unexpand_stream(const TabJob &job, FILE *in)
{
    uint64_t column = 0;
    uint64_t run_start = 0;
    bool in_run = false;
    bool leading = true;
    int ch;
    while ((ch = getc_unlocked(in)) != EOF) {
        if ((ch == ' ' || ch == '\t') && (leading || job.all)) {
            if (!in_run)
                run_start = column;
            in_run = true;
            column = tab_advance(job, column, static_cast<unsigned char>(ch));
            continue;
        }
        if (in_run)
            unexpand_put_run(job, run_start, column);
        in_run = false;
        putchar_unlocked(ch);
        if (ch == '\n') {
            column = 0;
            leading = true;
            continue;
        }
        leading = false;
        column = tab_advance(job, column, static_cast<unsigned char>(ch));
    }
    if (in_run)
        unexpand_put_run(job, run_start, column);
}

}  // namespace

int expand_applet(int /*argc*/, char **argv)
{
    TabJob job{};
    job.unexpand = g_rt.applet_name[0] == 'u';
    const char *stop_text = nullptr;
    if (job.unexpand) {
        OptionMask opts = opt_parse_with_longopts(argv, UNEXPAND_OPTIONS, UNEXPAND_LONG_OPTIONS,
                                                  &stop_text);
        if (opts & UNEXPAND_OPT_FIRST)
            opts &= ~UNEXPAND_OPT_ALL;
        job.all = opts & UNEXPAND_OPT_ALL;
    } else {
        const OptionMask opts = opt_parse_with_longopts(argv, EXPAND_OPTIONS, EXPAND_LONG_OPTIONS,
                                                        &stop_text);
        job.all = !(opts & EXPAND_OPT_INITIAL);
    }
    argv += optind;
    job.stop = stop_text ? num_parse_u32_range_or_die(stop_text, 1, UINT32_MAX) : 8;
    uni_detect_from_env();
    job.unicode = uni_is_on();

    const int status = text_input_for_each(argv, [&job](FILE *in, const char *) {
        if (job.unexpand)
            unexpand_stream(job, in);
        else
            expand_stream(job, in);
    });
    msg_flush_stdout_exit(status);
}
