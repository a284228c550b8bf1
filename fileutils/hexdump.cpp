// hexdump: the inputs through the dump engine, with formats the options
// pick or the user writes.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "applet.h"
#include "dump.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Sizes for -s.
constexpr UnitSuffix HEXDUMP_SIZE_SUFFIXES[] = {
    {"b", 512}, {"k", 1024}, {"m", 1024 * 1024}, {"", 0},
};

// The address, one option's units, a newline.
constexpr char HEXDUMP_LINE_TEMPLATE[] = "\"%%07_ax\"%s\"\"\\n\"";
constexpr char HEXDUMP_END_ADDRESS[] = "\"%07_Ax\\n\"";

// The units of -b, -c, -d, -o and -x, each left open for the template's
// closing quote.
struct HexdumpStyle {
    char letter;
    const char *units;
};
constexpr HexdumpStyle HEXDUMP_STYLES[] = {
    {'b', "16/1 \" %03o"},
    {'c', "16/1 \" %3_c"},
    {'d', "8/2 \"   %05u"},
    {'o', "8/2 \"  %06o"},
    {'x', "8/2 \"    %04x"},
};

// The formats in command-line order.  The options' final-offset lines
// share one slot, at the place of the first, holding the last one asked
// for: the dump ends with a single final offset.
struct HexdumpFormats {
    ListLink *list;
    ListLink *end_slot;
    const char *end_format;
};

void add_format(HexdumpFormats &formats, const char *text)
{
    list_append_node(&formats.list, const_cast<char *>(text));
}

void add_end_format(HexdumpFormats &formats, const char *text)
{
    if (!formats.end_slot)
        formats.end_slot = list_append_node(&formats.list, nullptr);
    formats.end_format = text;
}

void add_line_format(HexdumpFormats &formats, const char *units)
{
    add_end_format(formats, HEXDUMP_END_ADDRESS);
    add_format(formats, str_format_alloc_or_die(HEXDUMP_LINE_TEMPLATE, units));
}

// Every line of the file that is neither empty nor a comment, leading
// blanks dropped, is a format.
void add_format_file(HexdumpFormats &formats, const char *path)
{
    FILE *f = stdio_open_read_or_die(path);
    while (char *line = stdio_read_line(f)) {
        const char *text = str_skip_blanks(line);
        if (*text && *text != '#')
            add_format(formats, text);
        else
            free(line);
    }
    fclose(f);
}

}  // namespace

int hexdump_applet(int argc, char **argv)
{
    DumpJob *job = dump_job_new();
    HexdumpFormats formats{};

    opt_reset_scan_state();
    int ch;
    while ((ch = getopt(argc, argv, "bcdoxCe:f:n:s:v")) != -1) {
        switch (ch) {
        case 'b':
        case 'c':
        case 'd':
        case 'o':
        case 'x':
            for (const HexdumpStyle &style : HEXDUMP_STYLES)
                if (style.letter == ch)
                    add_line_format(formats, style.units);
            break;
        case 'C':
            add_end_format(formats, "\"%08_Ax\\n\"");
            add_format(formats, "\"%08_ax \"8/1 \" %02x\"\" \"8/1 \" %02x\"");
            add_format(formats, "\"  |\"16/1 \"%_p\"\"|\\n\"");
            break;
        case 'e':
            add_format(formats, optarg);
            break;
        case 'f':
            add_format_file(formats, optarg);
            break;
        case 'n':
            job->length = num_parse_nonneg_int_or_die(optarg);
            break;
        case 's':
            job->skip = num_parse_u64_base_range_sfx_or_die(optarg, 0, 0, INT64_MAX,
                                                            HEXDUMP_SIZE_SUFFIXES);
            break;
        case 'v':
            job->duplicate_mode = DUMP_SHOW_ALL;
            break;
        default:
            applet_print_usage_exit();
        }
    }
    if (!formats.list)
        add_line_format(formats, "8/2 \" %04x");
    for (ListLink *l = formats.list; l; l = l->next)
        dump_job_add_format_or_die(
            job, l == formats.end_slot ? formats.end_format : static_cast<char *>(l->data));

    msg_flush_stdout_exit(dump_job_run(job, argv + optind));
}
