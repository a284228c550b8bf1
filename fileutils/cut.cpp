// cut: print selected bytes, characters or fields of every input line.
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "messages.h"
#include "misc.h"
#include "numbers.h"
#include "options.h"
#include "textinput.h"

namespace {

constexpr char OPTIONS[] = "^b:c:f:d:O:sDF:n" "\0" "b--bcfF:c--bcfF:f--bcfF:F--bcfF";
enum : OptionMask {
    OPT_BYTES = opt_bit(OPTIONS, 'b'),         // -b
    OPT_CHARS = opt_bit(OPTIONS, 'c'),         // -c
    OPT_FIELDS = opt_bit(OPTIONS, 'f'),        // -f
    OPT_DELIMITER = opt_bit(OPTIONS, 'd'),     // -d
    OPT_OUTPUT_DELIM = opt_bit(OPTIONS, 'O'),  // -O
    OPT_SUPPRESS = opt_bit(OPTIONS, 's'),      // -s
    OPT_KEEP_ORDER = opt_bit(OPTIONS, 'D'),    // -D
    OPT_REGEX = opt_bit(OPTIONS, 'F'),         // -F
};

// Exactly one of -b, -c, -f and -F, given once: each conflicts with all four.

constexpr size_t TO_END = SIZE_MAX;

// One item of the LIST, 0-based and inclusive; end TO_END: to the end.
struct CutRange {
    size_t start;
    size_t end;
};

// One field of the current line: [start, end).
struct CutField {
    size_t start;
    size_t end;
};

struct CutJob {
    OptionMask opts;
    std::vector<CutRange> ranges;
    char delimiter;                 // -f
    regex_t regex;                  // -F
    const char *output_delimiter;
    size_t output_delimiter_length;
    std::vector<CutField> fields;   // of the current line
    std::vector<unsigned char> done;  // bytes or fields printed already
};

// A position of the LIST: a number from 0 up; 0 counts as 1.
size_t cut_position(int number) { return number > 0 ? size_t(number) - 1 : 0; }

// LIST: items N, N-, -M and N-M separated by commas.
void cut_parse_list(CutJob &job, const char *list)
{
    if (!*list)
        msg_die_text("missing list of positions");
    std::vector<char> copy(list, list + strlen(list) + 1);
    char *rest = copy.data();
    for (;;) {
        char *item = rest;
        char *comma = strchr(item, ',');
        if (comma)
            *comma = '\0';
        int start, end;
        char *dash = strchr(item, '-');
        if (!dash) {
            start = end = num_parse_nonneg_int_or_die(item);
        } else {
            *dash = '\0';
            // "-" alone names no position at all: the parser reports it.
            start = *item || !dash[1] ? num_parse_nonneg_int_or_die(item) : 1;
            end = dash[1] ? num_parse_nonneg_int_or_die(dash + 1) : -1;
        }
        if (end >= 0 && end < start)
            msg_die("%d<%d", end, start);
        job.ranges.push_back({cut_position(start), end < 0 ? TO_END : cut_position(end)});
        if (!comma)
            break;
        rest = comma + 1;
    }
    if (!(job.opts & OPT_KEEP_ORDER))
        std::stable_sort(job.ranges.begin(), job.ranges.end(),
                         [](const CutRange &a, const CutRange &b) { return a.start < b.start; });
}

// -b and -c: the bytes of every range not printed yet, in range order.
void cut_print_bytes(CutJob &job, const char *line, size_t length)
{
    job.done.assign(length, 0);
    for (const CutRange &r : job.ranges) {
        if (r.start >= length)
            continue;
        const size_t last = std::min(r.end, length - 1);
        for (size_t i = r.start; i <= last; i++) {
            if (!job.done[i]) {
                job.done[i] = 1;
                putchar_unlocked(line[i]);
            }
        }
    }
    putchar_unlocked('\n');
}

// Splits the line into job.fields at the delimiter character or at every
// non-empty match of the expression (an empty match splits nothing).
void cut_split_fields(CutJob &job, const char *line, size_t length)
{
    job.fields.clear();
    size_t start = 0;
    if (job.opts & OPT_REGEX) {
        size_t position = 0;
        while (position < length) {
            regmatch_t match;
            match.rm_so = regoff_t(position);
            match.rm_eo = regoff_t(length);
            if (regexec(&job.regex, line, 1, &match, REG_STARTEND | (position ? REG_NOTBOL : 0)))
                break;
            if (match.rm_eo == match.rm_so) {
                position = size_t(match.rm_so) + 1;
                continue;
            }
            job.fields.push_back({start, size_t(match.rm_so)});
            start = position = size_t(match.rm_eo);
        }
    } else {
        const char *p = line;
        const char *end = line + length;
        while (const void *hit = memchr(p, job.delimiter, size_t(end - p))) {
            const size_t at = size_t(static_cast<const char *>(hit) - line);
            job.fields.push_back({start, at});
            start = at + 1;
            p = line + start;
        }
    }
    job.fields.push_back({start, length});
}

// -f and -F: the selected fields, each printed once, joined by the output
// delimiter.
void cut_print_fields(CutJob &job, const char *line, size_t length)
{
    cut_split_fields(job, line, length);
    const size_t count = job.fields.size();
    if (count == 1) {
        if (job.opts & OPT_SUPPRESS)
            return;
        if (!(job.opts & OPT_KEEP_ORDER)) {
            fwrite_unlocked(line, 1, length, stdout);
            putchar_unlocked('\n');
            return;
        }
    }
    job.done.assign(count, 0);
    bool first = true;
    for (const CutRange &r : job.ranges) {
        if (r.start >= count)
            continue;
        const size_t last = std::min(r.end, count - 1);
        for (size_t i = r.start; i <= last; i++) {
            if (job.done[i])
                continue;
            job.done[i] = 1;
            if (!first)
                fwrite_unlocked(job.output_delimiter, 1, job.output_delimiter_length, stdout);
            first = false;
            fwrite_unlocked(line + job.fields[i].start, 1, job.fields[i].end - job.fields[i].start,
                            stdout);
        }
    }
    putchar_unlocked('\n');
}

bool cut_line_selected(const CutJob &job, size_t index)
{
    for (const CutRange &r : job.ranges)
        if (index >= r.start && index <= r.end)
            return true;
    return false;
}

void cut_stream(CutJob &job, FILE *in)
{
    // A newline delimiter makes every line one field: lines go by number.
    const bool by_line_number = (job.opts & OPT_FIELDS) && job.delimiter == '\n';
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t got;
    for (size_t line_index = 0; (got = getline(&line, &capacity, in)) >= 0; line_index++) {
        size_t length = size_t(got);
        if (length && line[length - 1] == '\n')
            length--;
        if (by_line_number) {
            if (cut_line_selected(job, line_index)) {
                fwrite_unlocked(line, 1, length, stdout);
                putchar_unlocked('\n');
            }
        } else if (job.opts & (OPT_BYTES | OPT_CHARS)) {
            cut_print_bytes(job, line, length);
        } else {
            cut_print_fields(job, line, length);
        }
    }
    free(line);
}

}  // namespace

int cut_applet(int /*argc*/, char **argv)
{
    CutJob job{};
    const char *bytes = nullptr, *chars = nullptr, *fields = nullptr, *regex_fields = nullptr;
    const char *delimiter = nullptr, *output_delimiter = nullptr;
    job.opts = opt_parse_argv(argv, OPTIONS, &bytes, &chars, &fields, &delimiter, &output_delimiter,
                              &regex_fields);
    argv += optind;

    const OptionMask kind = job.opts & (OPT_BYTES | OPT_CHARS | OPT_FIELDS | OPT_REGEX);
    if (!kind)
        msg_die_text("expected a list of bytes, characters, or fields");
    if (kind & (OPT_BYTES | OPT_CHARS)) {
        static const char only_fields[] = " only when operating on fields";
        if (job.opts & OPT_SUPPRESS)
            msg_die("suppressing non-delimited lines makes sense%s", only_fields);
        if (job.opts & OPT_DELIMITER)
            msg_die("a delimiter may be specified%s", only_fields);
    }
    const char *list = bytes ? bytes : chars ? chars : fields ? fields : regex_fields;
    cut_parse_list(job, list);

    if (job.opts & OPT_REGEX) {
        re_compile_or_die(&job.regex, delimiter ? delimiter : "[[:space:]]+", REG_EXTENDED);
        if (!output_delimiter)
            output_delimiter = " ";
    } else {
        job.delimiter = delimiter ? delimiter[0] : '\t';
        if (!output_delimiter)
            output_delimiter = delimiter ? delimiter : "\t";
    }
    job.output_delimiter = output_delimiter;
    job.output_delimiter_length = strlen(output_delimiter);

    const int status =
        text_input_for_each(argv, [&job](FILE *in, const char *) { cut_stream(job, in); });
    if (job.opts & OPT_REGEX)
        regfree(&job.regex);
    msg_flush_stdout_exit(status);
}
