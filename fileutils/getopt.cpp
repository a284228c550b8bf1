// getopt: parse a command line for a shell script with the C library's
// option scanner and print it back in a normalised, shell-quoted form.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char LONG_OPTIONS[] =
    OPT_LONG_REQ_ARG("options", "o")
    OPT_LONG_REQ_ARG("longoptions", "l")
    OPT_LONG_NO_ARG("quiet", "q")
    OPT_LONG_NO_ARG("quiet-output", "Q")
    OPT_LONG_REQ_ARG("shell", "s")
    OPT_LONG_NO_ARG("test", "T")
    OPT_LONG_NO_ARG("unquoted", "u")
    OPT_LONG_NO_ARG("alternative", "a")
    OPT_LONG_REQ_ARG("name", "n");

constexpr char OPTIONS[] = "+o:n:qQs:Tual:*";
enum : OptionMask {
    OPT_OPTIONS = opt_bit(OPTIONS, 'o'),       // -o OPTSTRING
    OPT_NAME = opt_bit(OPTIONS, 'n'),          // -n NAME
    OPT_QUIET = opt_bit(OPTIONS, 'q'),         // -q
    OPT_QUIET_OUTPUT = opt_bit(OPTIONS, 'Q'),  // -Q
    OPT_SHELL = opt_bit(OPTIONS, 's'),         // -s SHELL
    OPT_TEST = opt_bit(OPTIONS, 'T'),          // -T
    OPT_UNQUOTED = opt_bit(OPTIONS, 'u'),      // -u
    OPT_ALTERNATIVE = opt_bit(OPTIONS, 'a'),   // -a
    OPT_LONG = opt_bit(OPTIONS, 'l'),          // -l LONGOPTS
};

// The scanner's value for long option number i is LONG_OPTION_BASE + i,
// outside the range of short option letters.  Distinct values matter: the
// C library takes an abbreviation that fits several names with equal
// values as the first of them instead of reporting it as ambiguous.
constexpr int LONG_OPTION_BASE = 0x100;

enum GetoptQuoting { QUOTE_BASH, QUOTE_CSH, QUOTE_NONE };

// The long options handed to the scanner; always ends in an all-zero
// entry.
struct GetoptLongTable {
    struct option *entries;
    size_t count;
};

// Grows by 16 entries at a time, zeroing the new ones, so the entry after
// the last one used is always all zero.
void getopt_table_make_room(GetoptLongTable *table)
{
    table->entries = static_cast<struct option *>(
        mem_grow_vector(table->entries, (sizeof(struct option) << 8) | 4, table->count));
}

void getopt_add_long_option(GetoptLongTable *table, const char *name, int has_arg)
{
    getopt_table_make_room(table);
    struct option &o = table->entries[table->count++];
    o.name = name;
    o.has_arg = has_arg;
    o.flag = nullptr;
    o.val = LONG_OPTION_BASE + int(table->count - 1);
}

// Adds every name of a -l argument: names are separated by commas, blanks,
// tabs and newlines; "name:" takes an argument, "name::" may take one.
void getopt_add_long_options(GetoptLongTable *table, const char *text)
{
    static const char separators[] = ", \t\n";
    while (*text) {
        const size_t skip = strspn(text, separators);
        text += skip;
        const size_t length = strcspn(text, separators);
        if (length == 0)
            break;
        char *name = str_dup_n_or_die(text, length);
        text += length;
        int has_arg = no_argument;
        size_t end = length;
        if (end >= 1 && name[end - 1] == ':') {
            has_arg = required_argument;
            end--;
            if (end >= 1 && name[end - 1] == ':') {
                has_arg = optional_argument;
                end--;
            }
        }
        name[end] = '\0';
        if (end == 0)
            msg_die("empty long option specified");
        getopt_add_long_option(table, name, has_arg);
    }
}

void getopt_print_quoted(const char *text, GetoptQuoting quoting)
{
    putchar(' ');
    if (quoting == QUOTE_NONE) {
        fputs(text, stdout);
        return;
    }
    putchar('\'');
    for (const char *p = text; *p; p++) {
        const char c = *p;
        if (c == '\'') {
            fputs("'\\''", stdout);
        } else if (quoting == QUOTE_CSH &&
                   (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '!')) {
            putchar('\'');
            putchar('\\');
            putchar(c);
            putchar('\'');
        } else if (quoting == QUOTE_CSH && c == '\n') {
            fputs("\\n", stdout);
        } else {
            putchar(c);
        }
    }
    putchar('\'');
}

// Does optstring give letter an argument (a ':' right after it)?
bool getopt_letter_takes_argument(const char *optstring, int letter)
{
    const char *at = strchr(optstring, letter);
    return at && at[1] == ':';
}

// Scans params (program name first) and prints the result; returns 1 when
// the scanner reported an error, else 0.
int getopt_scan_and_print(char **params, const char *optstring, const GetoptLongTable &table,
                          OptionMask opts, GetoptQuoting quoting)
{
    int count = 0;
    while (params[count])
        count++;

    const bool print = !(opts & OPT_QUIET_OUTPUT);
    int status = 0;
    opt_reset_scan_state();
    opterr = (opts & OPT_QUIET) ? 0 : 1;
    for (;;) {
        const int c = (opts & OPT_ALTERNATIVE)
                          ? getopt_long_only(count, params, optstring, table.entries, nullptr)
                          : getopt_long(count, params, optstring, table.entries, nullptr);
        if (c == -1)
            break;
        if (c == '?' || c == ':') {
            status = 1;
            continue;
        }
        if (!print)
            continue;
        if (c >= LONG_OPTION_BASE) {
            const struct option &o = table.entries[c - LONG_OPTION_BASE];
            printf(" --%s", o.name);
            if (o.has_arg != no_argument)
                getopt_print_quoted(optarg ? optarg : "", quoting);
        } else if (c == 1) {
            // A non-option handed back in order ("-" options string).
            getopt_print_quoted(optarg, quoting);
        } else {
            printf(" -%c", c);
            if (getopt_letter_takes_argument(optstring, c))
                getopt_print_quoted(optarg ? optarg : "", quoting);
        }
    }
    if (print) {
        fputs(" --", stdout);
        for (int i = optind; i < count; i++)
            getopt_print_quoted(params[i], quoting);
        putchar('\n');
    }
    return status;
}

// A new vector: name, then the parameters, then NULL.  The scanner
// reorders it, so it is never the caller's own.
char **getopt_make_params(const char *name, char **rest)
{
    size_t n = 0;
    while (rest[n])
        n++;
    char **params = static_cast<char **>(mem_alloc_or_die((n + 2) * sizeof(char *)));
    params[0] = const_cast<char *>(name);
    memcpy(params + 1, rest, n * sizeof(char *));
    params[n + 1] = nullptr;
    return params;
}

}  // namespace

int getopt_applet(int /*argc*/, char **argv)
{
    GetoptLongTable table{};
    getopt_table_make_room(&table);  // the end entry of an empty table

    const bool compatible = getenv("GETOPT_COMPATIBLE") != nullptr;
    if (compatible || !argv[1] || argv[1][0] != '-') {
        // Traditional form: getopt OPTSTRING PARAMS, unquoted.
        if (!argv[1]) {
            if (!compatible)
                msg_die("missing optstring argument");
            fputs(" --\n", stdout);
            msg_flush_stdout_exit(0);
        }
        const char *optstring = argv[1] + strspn(argv[1], "-+");
        char **params = getopt_make_params(g_rt.applet_name, argv + 2);
        const int status = getopt_scan_and_print(params, optstring, table, 0, QUOTE_NONE);
        free(params);
        msg_flush_stdout_exit(status);
    }

    char *optstring = nullptr;
    char *name = nullptr;
    char *shell = nullptr;
    ListLink *long_lists = nullptr;
    const OptionMask opts =
        opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &optstring, &name, &shell, &long_lists);
    argv += optind;

    for (ListLink *l = long_lists; l; l = l->next)
        getopt_add_long_options(&table, static_cast<const char *>(l->data));

    GetoptQuoting quoting = QUOTE_BASH;
    if (opts & OPT_SHELL) {
        switch (str_index_in_list("bash\0sh\0tcsh\0csh\0", shell)) {
        case 0:
        case 1: break;
        case 2:
        case 3: quoting = QUOTE_CSH; break;
        default: msg_print_error("unknown shell '%s', assuming bash", shell); break;
        }
    }
    if (opts & OPT_UNQUOTED)
        quoting = QUOTE_NONE;

    if (opts & OPT_TEST)
        return 4;

    if (!optstring) {
        if (!*argv)
            msg_die("missing optstring argument");
        optstring = *argv++;
    }
    char **params = getopt_make_params(name ? name : g_rt.applet_name, argv);
    const int status = getopt_scan_and_print(params, optstring, table, opts, quoting);
    free(params);
    msg_flush_stdout_exit(status);
}
