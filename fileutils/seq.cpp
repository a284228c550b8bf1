// seq: print an arithmetic sequence of numbers.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

enum : OptionMask { OPT_WIDTH = 1 << 0, OPT_SEPARATOR = 1 << 1 };

// A whole operand as a number; anything else prints the usage text.
double seq_operand_or_usage(const char *text)
{
    char *end;
    errno = 0;
    const double value = strtod(text, &end);
    if (end == text || *end || errno)
        applet_print_usage_exit();
    return value;
}

// Digits after the '.', or 0 when there is none.
int seq_fraction_digits(const char *text)
{
    const char *dot = strchr(text, '.');
    return dot ? int(strlen(dot + 1)) : 0;
}

// Characters before the '.' (sign included).
int seq_integer_chars(const char *text)
{
    const char *dot = strchr(text, '.');
    return int(dot ? size_t(dot - text) : strlen(text));
}

}  // namespace

int seq_applet(int /*argc*/, char **argv)
{
    // A negative number ends the options: "seq -1 1" counts from -1.
    int number_at = 1;
    while (argv[number_at]) {
        const char *a = argv[number_at];
        if (a[0] == '-' && (a[1] == '.' || isdigit(static_cast<unsigned char>(a[1]))))
            break;
        number_at++;
    }
    char *held = argv[number_at];
    argv[number_at] = nullptr;
    const char *separator = "\n";
    const OptionMask opts = opt_parse_argv(argv, "+ws:", &separator);
    argv[number_at] = held;
    char **operands = argv + optind;

    int count = 0;
    while (operands[count])
        count++;
    if (count < 1 || count > 3)
        applet_print_usage_exit();

    double first = 1, increment = 1;
    const double last = seq_operand_or_usage(operands[count - 1]);
    if (count >= 2)
        first = seq_operand_or_usage(operands[0]);
    if (count == 3)
        increment = seq_operand_or_usage(operands[1]);

    // LAST's own fraction does not widen the output: seq 1 1.25 prints 1.
    int precision = 0, width = 0;
    for (int i = 0; i < count - 1; i++) {
        const int digits = seq_fraction_digits(operands[i]);
        if (digits > precision)
            precision = digits;
    }
    if (opts & OPT_WIDTH) {
        for (int i = 0; i < count; i++) {
            const int chars = seq_integer_chars(operands[i]);
            if (chars > width)
                width = chars;
        }
        width += precision + (precision > 0);
    }

    bool printed = false;
    for (uint64_t i = 0;; i++) {
        // Each value afresh from FIRST: repeated addition would drift.
        const double value = first + double(i) * increment;
        if (increment >= 0 ? value > last : value < last)
            break;
        if (printf("%s%0*.*f", printed ? separator : "", width, precision, value) < 0)
            break;
        printed = true;
    }
    if (printed)
        putchar('\n');
    if (stdio_flush_every_stream() != 0) {
        msg_print_error_errno_text("standard output");
        return 255;
    }
    return 0;
}
