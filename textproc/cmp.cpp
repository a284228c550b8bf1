// cmp: compare two files byte by byte.  0 equal, 1 different, 2 trouble.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "wrappers.h"

namespace {

enum : OptionMask {
    OPT_SILENT = 1u << 0,   // -s
    OPT_LIST = 1u << 1,     // -l
    OPT_BYTES = 1u << 2,    // -n NUM
};

constexpr char SPEC[] = "^sln:+" "\0" "-1:?4:l--s:s--l";
constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("verbose", "l")
    OPT_LONG_NO_ARG("quiet", "s")
    OPT_LONG_NO_ARG("silent", "s")
    OPT_LONG_REQ_ARG("bytes", "n");

// Reads and drops count bytes (fewer when the input ends first).
void cmp_skip_bytes(FILE *in, uint64_t count)
{
    while (count-- > 0)
        if (getc_unlocked(in) == EOF)
            break;
}

}  // namespace

int cmp_applet(int /*argc*/, char **argv)
{
    int limit = 0;
    const OptionMask opts = opt_parse_with_longopts(argv, SPEC, LONG_OPTIONS, &limit);
    argv += optind;

    const char *name1 = argv[0];
    const char *name2 = "-";
    uint64_t skip1 = 0, skip2 = 0;
    if (argv[1]) {
        name2 = argv[1];
        if (argv[2]) {
            skip1 = num_parse_u64_range_or_die(argv[2], 0, INT64_MAX);
            if (argv[3])
                skip2 = num_parse_u64_range_or_die(argv[3], 0, INT64_MAX);
        }
    }

    // From here on trouble is status 2 (usage errors stay 1).
    g_rt.exit_code = 2;
    // -s: a file that cannot be opened only shows in the status.
    const uint32_t saved_mode = g_rt.output_mode;
    if (opts & OPT_SILENT)
        g_rt.output_mode = 0;
    FILE *in1 = stdio_open_input_or_die(name1);
    FILE *in2 = stdio_open_input_or_die(name2);
    g_rt.output_mode = saved_mode;

    int status = 0;
    if (in1 != in2) {
        cmp_skip_bytes(in1, skip1);
        cmp_skip_bytes(in2, skip2);
        uint64_t position = 0;
        uint32_t line = 1;
        for (;;) {
            if ((opts & OPT_BYTES) && position >= uint64_t(limit))
                break;
            const int c1 = getc_unlocked(in1);
            const int c2 = getc_unlocked(in2);
            position++;
            if (c1 == c2) {
                if (c1 == EOF)
                    break;
                if (c1 == '\n')
                    line++;
                continue;
            }
            status = 1;
            if (c1 == EOF || c2 == EOF) {
                FILE *ended = c1 == EOF ? in1 : in2;
                const char *ended_name = c1 == EOF ? name1 : name2;
                stdio_check_error_or_die(ended, ended_name);
                if (!(opts & OPT_SILENT))
                    msg_print_error("EOF on %s", ended_name);
                break;
            }
            if (opts & OPT_SILENT)
                break;
            if (opts & OPT_LIST) {
                printf("%llu %3o %3o\n", (unsigned long long)position, unsigned(c1),
                       unsigned(c2));
                continue;
            }
            printf("%s %s differ: char %llu, line %u\n", name1, name2,
                   (unsigned long long)position, unsigned(line));
            break;
        }
        stdio_check_error_or_die(in1, name1);
        stdio_check_error_or_die(in2, name2);
    }
    msg_flush_stdout_exit(status);
}
