// wc: count the lines, words, characters and bytes of files and measure
// their longest line.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "textinput.h"
#include "textscan.h"
#include "unicode.h"
#include "wrappers.h"

namespace {

constexpr size_t WC_BLOCK = 65536;  // read from an input at a time

// The option bits, and the order in which the fields are printed.
enum WcField : int { WC_LINES, WC_WORDS, WC_CHARS, WC_BYTES, WC_LONGEST, WC_FIELD_COUNT };
constexpr char OPTIONS[] = "lwmcL";
constexpr OptionMask WC_OPTION_BIT[WC_FIELD_COUNT] = {
    opt_bit(OPTIONS, 'l'), opt_bit(OPTIONS, 'w'), opt_bit(OPTIONS, 'm'),
    opt_bit(OPTIONS, 'c'), opt_bit(OPTIONS, 'L'),
};

struct WcCounts {
    uint64_t value[WC_FIELD_COUNT];
};

// Counting state carried from one read to the next.
struct WcScan {
    WcCounts counts;
    bool in_word;
    uint64_t line_length;
};

bool wc_ends_word(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void wc_count_block(WcScan &scan, const unsigned char *data, size_t size, bool unicode)
{
    uint64_t *v = scan.counts.value;
    v[WC_BYTES] += size;
    for (size_t i = 0; i < size; i++) {
        const unsigned char c = data[i];
        const bool continuation = unicode && (c & 0xc0) == 0x80;
        if (!continuation)
            v[WC_CHARS]++;
        if (c >= 33 && c <= 126) {
            scan.in_word = true;
            scan.line_length++;
        } else if (c == ' ') {
            scan.line_length++;
        } else if (c == '\t') {
            scan.line_length = (scan.line_length / 8 + 1) * 8;
        } else if (wc_ends_word(c)) {
            // newline, vertical tab, form feed, carriage return
            v[WC_LONGEST] = std::max(v[WC_LONGEST], scan.line_length);
            scan.line_length = 0;
            if (c == '\n')
                v[WC_LINES]++;
        } else if (unicode && c >= 0xc0) {
            scan.line_length++;  // the first byte of a character beyond ASCII
        }
        if (scan.in_word && wc_ends_word(c)) {
            v[WC_WORDS]++;
            scan.in_word = false;
        }
    }
}

// Counts one input; a read error is reported and leaves what was counted.
// When only lines and bytes are asked for, newlines are counted a word at
// a time instead of looking at every byte.
int wc_count_input(const char *name, WcCounts &counts, bool unicode, bool lines_and_bytes)
{
    const int fd = fd_open_input_with_warning(name);
    if (fd < 0)
        return -1;
    WcScan scan{};
    static auto *const buffer = static_cast<unsigned char *>(mem_alloc_pages_or_die(WC_BLOCK));
    int failed = 0;
    for (;;) {
        const ssize_t got = fd_read_retry(fd, buffer, WC_BLOCK);
        if (got < 0) {
            msg_print_error_errno("%s", name);
            failed = 1;
            break;
        }
        if (got == 0)
            break;
        if (lines_and_bytes) {
            scan.counts.value[WC_BYTES] += uint64_t(got);
            scan.counts.value[WC_LINES] += mem_count_byte(buffer, size_t(got), '\n');
            continue;
        }
        wc_count_block(scan, buffer, size_t(got), unicode);
    }
    if (scan.in_word)
        scan.counts.value[WC_WORDS]++;
    scan.counts.value[WC_LONGEST] = std::max(scan.counts.value[WC_LONGEST], scan.line_length);
    if (fd != STDIN_FILENO)
        close(fd);
    counts = scan.counts;
    return failed;
}

void wc_print(const WcCounts &counts, OptionMask fields, bool wide, const char *name)
{
    const char *format = wide ? "%9llu" : "%llu";
    for (int f = 0; f < WC_FIELD_COUNT; f++) {
        if (!(fields & WC_OPTION_BIT[f]))
            continue;
        printf(format, static_cast<unsigned long long>(counts.value[f]));
        format = " %9llu";
    }
    if (name)
        printf(" %s\n", name);
    else
        putchar_unlocked('\n');
}

}  // namespace

int wc_applet(int /*argc*/, char **argv)
{
    OptionMask fields = opt_parse_argv(argv, OPTIONS);
    argv += optind;
    if (!fields)
        fields = WC_OPTION_BIT[WC_LINES] | WC_OPTION_BIT[WC_WORDS] | WC_OPTION_BIT[WC_BYTES];
    uni_detect_from_env();
    const bool unicode = uni_is_on();

    const bool named = argv[0] != nullptr;
    const bool several_files = named && argv[1];
    // One number alone is printed without padding.
    const bool wide = several_files || (fields & (fields - 1));
    int status = 0;
    WcCounts total{};
    for (const char *const *name = text_input_names(argv); *name; name++) {
        WcCounts counts;
        const int result = wc_count_input(
            *name, counts, unicode,
            !(fields & ~(WC_OPTION_BIT[WC_LINES] | WC_OPTION_BIT[WC_BYTES])));
        if (result < 0) {
            status = 1;
            continue;
        }
        status |= result;
        wc_print(counts, fields, wide, named ? *name : nullptr);
        for (int f = 0; f < WC_LONGEST; f++)
            total.value[f] += counts.value[f];
        total.value[WC_LONGEST] = std::max(total.value[WC_LONGEST], counts.value[WC_LONGEST]);
    }
    if (several_files)
        wc_print(total, fields, wide, "total");
    msg_flush_stdout_exit(status);
}
