// shuf: the lines of a file, the operands or a range of numbers in random
// order.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "dates.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "replace.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^ei:n:o:z" "\0" "e--i:i--e";
enum : OptionMask {
    OPT_ECHO = opt_bit(OPTIONS, 'e'),
    OPT_RANGE = opt_bit(OPTIONS, 'i'),
    OPT_COUNT = opt_bit(OPTIONS, 'n'),
    OPT_OUTPUT = opt_bit(OPTIONS, 'o'),
    OPT_ZERO = opt_bit(OPTIONS, 'z'),
};

// The largest span of -i, so that the offsets fit the array's 32 bits.
constexpr uint64_t SHUF_MAX_SPAN = 1073741823;

// Moves count randomly chosen entries of the n to the end of the array,
// in random order; returns where they start.
template <typename T>
size_t shuf_pick(T *entries, size_t n, size_t count)
{
    for (size_t e = n; e > n - count; e--) {
        const size_t r = size_t(uint32_t(random())) % e;
        T t = entries[e - 1];
        entries[e - 1] = entries[r];
        entries[r] = t;
    }
    return n - count;
}

// The number of lines to print: at most -n's, at most what there is.
size_t shuf_count(OptionMask opts, const char *count_text, size_t n)
{
    if (!(opts & OPT_COUNT))
        return n;
    const uint32_t limit = num_parse_u32_or_die(count_text);
    return limit < n ? limit : n;
}

// -o: the file becomes standard output only once the input is read, so
// shuf -o FILE FILE shuffles the file in place; the text goes into the file
// the name leads to, whose old text goes only once the length bytes are
// sure to fit.  A failed write ends the run there.
void shuf_redirect_output(OptionMask opts, const char *path, off_t length, FileOutput *output)
{
    if (opts & OPT_OUTPUT)
        file_output_stdout_or_die(output, path, length);
}

// The length of the decimal text of value.
off_t shuf_digits(unsigned long long value)
{
    off_t digits = 1;
    while (value >= 10) {
        value /= 10;
        digits++;
    }
    return digits;
}

// The whole input in one block, cut into lines at each newline or NUL
// (where a line reader that stops at either would end them; a last piece
// without either is a line too).  *count gets the number of lines.
char **shuf_read_lines(FILE *in, size_t *count)
{
    // Whole pages into a page-aligned block, each read ending on a page
    // boundary (the stream hands a read of whole pages straight to the
    // descriptor), so that the next one lands on a boundary.
    const size_t page = mem_page_size();
    size_t capacity = 65536, length = 0;
    char *text = static_cast<char *>(mem_alloc_pages_or_die(capacity));
    for (;;) {
        if (capacity - length <= page) {
            capacity *= 2;
            text = static_cast<char *>(mem_grow_pages_or_die(text, length, capacity));
        }
        const size_t got =
            fread_unlocked(text + length, 1, (capacity - 1) / page * page - length, in);
        length += got;
        if (got == 0)
            break;
    }
    text[length] = '\0';

    size_t n = 0, slots = 0;
    char **lines = nullptr;
    for (char *p = text, *end = text + length; p < end;) {
        char *stop = static_cast<char *>(memchr(p, '\n', size_t(end - p)));
        if (!stop)
            stop = end;
        if (char *nul = static_cast<char *>(memchr(p, '\0', size_t(stop - p))))
            stop = nul;
        if (n == slots) {
            slots = slots ? slots * 2 : 1024;
            lines = static_cast<char **>(mem_realloc_or_die(lines, slots * sizeof *lines));
        }
        lines[n++] = p;
        *stop = '\0';
        p = stop + 1;
    }
    *count = n;
    return lines;
}

}  // namespace

int shuf_applet(int /*argc*/, char **argv)
{
    const char *range = nullptr, *count_text = nullptr, *output = nullptr;
    const OptionMask opts =
        opt_parse_argv(argv, OPTIONS, &range, &count_text, &output);
    argv += optind;
    const char end = (opts & OPT_ZERO) ? '\0' : '\n';
    srandom(unsigned(time_now_mono_usec()));

    if (opts & OPT_RANGE) {
        if (*argv)
            applet_print_usage_exit();
        // L-H, both unsigned decimals.
        const char *dash = strchr(range, '-');
        uint64_t low = 0, high = 0;
        bool ok = dash != nullptr;
        if (ok) {
            char *low_text = str_dup_n_or_die(range, size_t(dash - range));
            low = num_parse_u64_errno(low_text, nullptr, 10);
            ok = errno == 0;
            free(low_text);
            high = num_parse_u64_errno(dash + 1, nullptr, 10);
            ok = ok && errno == 0 && high >= low && high - low < SHUF_MAX_SPAN;
        }
        if (!ok)
            msg_die("bad range '%s'", range);
        const size_t n = size_t(high - low) + 1;
        uint32_t *offsets = static_cast<uint32_t *>(mem_alloc_or_die(n * sizeof *offsets));
        for (size_t i = 0; i < n; i++)
            offsets[i] = uint32_t(i);
        const size_t count = shuf_count(opts, count_text, n);
        const size_t from = shuf_pick(offsets, n, count);
        off_t length = 0;
        for (size_t i = from; i < n; i++)
            length += shuf_digits(low + offsets[i]) + 1;
        FileOutput named;
        shuf_redirect_output(opts, output, length, &named);
        for (size_t i = from; i < n; i++) {
            printf("%llu%c", static_cast<unsigned long long>(low + offsets[i]), end);
            file_output_check_or_die(&named);
        }
        free(offsets);
        file_output_stdout_commit_or_die(&named);
        msg_flush_stdout_terminate_ok();
    }

    char **lines = nullptr;
    size_t n = 0;
    if (opts & OPT_ECHO) {
        lines = argv;
        while (lines[n])
            n++;
    } else {
        if (*argv && argv[1])
            applet_print_usage_exit();
        FILE *in = stdio_open_input_or_die(*argv ? *argv : "-");
        lines = shuf_read_lines(in, &n);
        // A read error must not pass for the end of the input; errno
        // still tells why the last read failed.
        if (ferror(in))
            msg_die_errno_text("read error");
        if (in != stdin)
            fclose(in);
    }
    const size_t count = shuf_count(opts, count_text, n);
    const size_t from = shuf_pick(lines, n, count);
    off_t length = 0;
    for (size_t i = from; i < n; i++)
        length += off_t(strlen(lines[i])) + 1;
    FileOutput named;
    shuf_redirect_output(opts, output, length, &named);
    for (size_t i = from; i < n; i++) {
        fputs_unlocked(lines[i], stdout);
        putc_unlocked(end, stdout);
        file_output_check_or_die(&named);
    }
    file_output_stdout_commit_or_die(&named);
    msg_flush_stdout_terminate_ok();
}
