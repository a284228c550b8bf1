// strings: the runs of printable characters in (binary) files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "afon:t:";
enum : OptionMask {
    OPT_ALL = opt_bit(OPTIONS, 'a'),
    OPT_FILE_NAME = opt_bit(OPTIONS, 'f'),
    OPT_OCTAL = opt_bit(OPTIONS, 'o'),
    OPT_LENGTH = opt_bit(OPTIONS, 'n'),
    OPT_RADIX = opt_bit(OPTIONS, 't'),
};

// One job serves the whole command: the buffer is kept from file to file and freed once at the
// end.
struct StringsJob {
    OptionMask opts;
    size_t min_length;
    char offset_format[8];  // "%7llo " and the like
    char *run;              // the run so far while it is shorter than min_length
    size_t run_capacity;
};

bool strings_printable(int ch)
{
    return (ch >= 32 && ch <= 126) || ch == '\t';
}

// Prints the runs of one open stream.
void strings_scan(StringsJob &job, FILE *in, const char *name, bool is_stdin)
{
    // A run is held back in job.run until it reaches min_length, then printed with its prefix, and
    // the rest of it goes straight out. run_start is the offset of its first byte: in two NULs
    // followed by "abcd" it is 2.
    uint64_t offset = 0, run_start = 0;
    size_t run_length = 0;
    bool printing = false;
    for (;;) {
        const int ch = getc_unlocked(in);
        if (ch != EOF && strings_printable(ch)) {
            if (printing) {
                putchar_unlocked(ch);
            } else {
                if (run_length == 0)
                    run_start = offset;
                if (run_length == job.run_capacity) {
                    // Grown on demand: -n may ask for far more than a run
                    // usually holds.
                    job.run_capacity = job.run_capacity ? 2 * job.run_capacity : 64;
                    // The buffer needs no more than min_length bytes, since printing starts when
                    // that many are held. With a minimum of 100 it grows to 64, then to 100 and
                    // not 128; with 4 it starts at 4.
                    if (job.run_capacity > job.min_length)
                        job.run_capacity = job.min_length;
                    job.run = static_cast<char *>(mem_realloc_or_die(job.run, job.run_capacity));
                }
                job.run[run_length++] = char(ch);
                if (run_length == job.min_length) {
                    if (job.opts & OPT_FILE_NAME)
                        printf(is_stdin ? "{%s}: " : "%s: ", name);
                    if (job.opts & (OPT_OCTAL | OPT_RADIX))
                        printf(job.offset_format, static_cast<unsigned long long>(run_start));
                    fwrite_unlocked(job.run, 1, run_length, stdout);
                    printing = true;
                }
            }
        } else {
            // A run cut off by the end of the input gets its newline too, since EOF takes this
            // branch before the loop ends.
            if (printing)
                putchar_unlocked('\n');
            printing = false;
            run_length = 0;
            if (ch == EOF)
                break;
        }
        offset++;
    }
}

}  // namespace

int strings_applet(int /*argc*/, char **argv)
{
    const char *length_text = nullptr, *radix = "o";
    StringsJob job{};
    job.opts = opt_parse_argv(argv, OPTIONS, &length_text, &radix);
    argv += optind;
    // The empty string is ruled out first because strchr would find the NUL that ends "dox".
    if (radix[0] == '\0' || radix[1] != '\0' || !strchr("dox", radix[0]))
        applet_print_usage_exit();
    // For 'x' this gives "%7llx ", 6 characters and the NUL. Without -t the radix stays "o", which
    // is what -o prints.
    snprintf(job.offset_format, sizeof job.offset_format, "%%7ll%c ", radix[0]);
    job.min_length = length_text ? num_parse_u32_range_or_die(length_text, 1, INT32_MAX) : 4;

    const char *stdin_only[] = {stdin_name, nullptr};
    const char *const *names = *argv ? const_cast<const char *const *>(argv) : stdin_only;
    int status = 0;
    for (; *names; names++) {
        FILE *in = stream_open_filter_input(*names);
        if (!in) {
            status = 1;
            continue;
        }
        strings_scan(job, in, *names, in == stdin);
        // errno still tells why the last read failed.
        if (ferror(in)) {
            msg_print_error_errno("%s", *names);
            status = 1;
        }
        // Standard input is left open, as it was not opened here.
        if (in != stdin)
            fclose(in);
    }
    free(job.run);
    msg_flush_stdout_exit(status);
}
