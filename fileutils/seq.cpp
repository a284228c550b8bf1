// seq: print an arithmetic sequence of numbers.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "+ws:";
enum : OptionMask { OPT_WIDTH = opt_bit(OPTIONS, 'w'), OPT_SEPARATOR = opt_bit(OPTIONS, 's') };

// A whole operand as a finite number; anything else (infinities and NaN
// included, which would never end the sequence) prints the usage text.
double seq_operand_or_usage(const char *text)
{
    char *end;
    errno = 0;
    const double value = strtod(text, &end);
    if (end == text || *end || errno || !std::isfinite(value))
        applet_print_usage_exit();
    return value;
}

// Whole numbers up to 2^51: the values of a sequence made of them, and the
// products i * INC on the way, stay below 2^53, where a double is exact.
bool seq_exact_integer(double value)
{
    return std::fabs(value) <= 2251799813685248.0 && value == std::trunc(value);
}

// A whole number of magnitude below 2^54 as decimal digits, kept up to date
// by decimal addition and subtraction so that no value needs dividing.
// The digits start at digits[0]: the whole array can be copied as one
// fixed-size block, which is cheaper than a copy of the exact length.
struct SeqDecimal {
    char digits[24];
    int length;
};

void seq_decimal_set(SeqDecimal *d, uint64_t n)
{
    char reversed[24];
    int k = 0;
    do {
        reversed[k++] = char('0' + n % 10);
        n /= 10;
    } while (n);
    d->length = k;
    for (int i = 0; i < k; i++)
        d->digits[i] = reversed[k - 1 - i];
}

// d += k.
void seq_decimal_add(SeqDecimal *d, const SeqDecimal &k)
{
    int carry = 0;
    int i = d->length - 1;
    for (int j = k.length - 1; j >= 0 || carry; i--, j--) {
        if (i < 0) {
            memmove(d->digits + 1, d->digits, size_t(d->length));
            d->digits[0] = '0';
            d->length++;
            i = 0;
        }
        const int digit = d->digits[i] - '0' + carry + (j >= 0 ? k.digits[j] - '0' : 0);
        carry = digit >= 10;
        d->digits[i] = char('0' + (carry ? digit - 10 : digit));
    }
}

// d -= k, where d > k.
void seq_decimal_subtract(SeqDecimal *d, const SeqDecimal &k)
{
    int borrow = 0;
    int i = d->length - 1;
    for (int j = k.length - 1; j >= 0 || borrow; i--, j--) {
        const int digit = d->digits[i] - '0' - borrow - (j >= 0 ? k.digits[j] - '0' : 0);
        borrow = digit < 0;
        d->digits[i] = char('0' + (borrow ? digit + 10 : digit));
    }
    int zeros = 0;
    while (zeros < d->length - 1 && d->digits[zeros] == '0')
        zeros++;
    if (zeros) {
        d->length -= zeros;
        memmove(d->digits, d->digits + zeros, size_t(d->length));
    }
}

// The sequence of whole numbers, formatted here in large pieces instead of
// one printf per value.  Prints what "%s%0*.*f" with precision 0 would;
// false when a write failed.  Every value is first + i * increment
// computed afresh (exact for these numbers, so integer arithmetic gives
// the same), and the decimal text follows it by adding or subtracting the
// increment's digits.
bool seq_print_integers(double first, double increment, double last, const char *separator,
                        int width, bool *printed)
{
    const size_t separator_length = strlen(separator);
    const int64_t step = int64_t(increment), end = int64_t(last);
    const uint64_t step_size = uint64_t(step < 0 ? -step : step);
    SeqDecimal step_digits;
    seq_decimal_set(&step_digits, step_size);
    int64_t value = int64_t(first);
    bool negative = std::signbit(first + 0.0 * increment);  // -0 + 0 is 0, -0 - 0 is -0
    SeqDecimal text;
    seq_decimal_set(&text, uint64_t(negative ? -value : value));

    char buffer[16384];
    size_t used = 0;
    for (;;) {
        if (step >= 0 ? value > end : value < end)
            break;
        const int pad = width - text.length - negative;
        const size_t need =
            separator_length + (pad > 0 ? size_t(pad) : 0) + 1 + sizeof text.digits;
        if (sizeof buffer - used < need) {
            if (used && fwrite_unlocked(buffer, 1, used, stdout) != used)
                return false;
            used = 0;
            if (need > sizeof buffer) {
                // Only a very long separator gets here.
                if (*printed && fwrite_unlocked(separator, 1, separator_length, stdout) !=
                                    separator_length)
                    return false;
                *printed = false;
            }
        }
        if (*printed) {
            if (separator_length == 1) {
                buffer[used++] = separator[0];
            } else {
                memcpy(buffer + used, separator, separator_length);
                used += separator_length;
            }
        }
        if (negative)
            buffer[used++] = '-';
        for (int k = 0; k < pad; k++)
            buffer[used++] = '0';
        memcpy(buffer + used, text.digits, sizeof text.digits);
        used += size_t(text.length);
        *printed = true;

        if (step == 0)
            continue;
        const int64_t next = value + step;
        const bool next_negative = next < 0;
        if (next == 0 || value == 0 || next_negative != negative) {
            seq_decimal_set(&text, uint64_t(next_negative ? -next : next));
        } else if ((step > 0) != negative) {
            seq_decimal_add(&text, step_digits);
        } else {
            seq_decimal_subtract(&text, step_digits);
        }
        value = next;
        negative = next_negative;
    }
    return fwrite_unlocked(buffer, 1, used, stdout) == used;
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
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &separator);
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
    // Whole numbers (every value between two of them is one as well) with
    // a width the digit buffer holds take the fast way; anything else goes
    // through printf.
    if (precision == 0 && width < 300 && seq_exact_integer(first) &&
        seq_exact_integer(increment) && seq_exact_integer(last)) {
        seq_print_integers(first, increment, last, separator, width, &printed);
    } else {
        for (uint64_t i = 0;; i++) {
            // Each value afresh from FIRST: repeated addition would drift.
            const double value = first + double(i) * increment;
            if (increment >= 0 ? value > last : value < last)
                break;
            if (printf("%s%0*.*f", printed ? separator : "", width, precision, value) < 0)
                break;
            printed = true;
        }
    }
    if (printed)
        putchar('\n');
    // Output that could not be written is reported here (once), with the
    // status 255 of a failed flush.
    return msg_report_stdout_failure() ? 255 : 0;
}
