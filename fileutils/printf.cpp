// printf: formats its arguments under the control of a format text.
//
// The shell calls printf_applet directly for its builtin, inside its own
// process: every failure is reported and becomes the returned status, and
// nothing survives from one call to the next.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/applet.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/options.h"
#include "core/strutil.h"
#include "core/wrappers.h"
#include "echo.h"

namespace {

struct HeapFree {
    void operator()(void *p) const { free(p); }
};

// One run of the applet.
struct PrintfJob {
    char **args;        // the next unused argument
    bool conversion_failed;
    bool stopped;       // "\c" seen: no further output at all
};

// Width and precision taken from '*' arguments.
struct StarValues {
    bool have_width = false;
    bool have_precision = false;
    int width = 0;
    int precision = 0;
};

const char *printf_next_arg(PrintfJob &job)
{
    return *job.args ? *job.args++ : nullptr;
}

// A '*' argument: a signed decimal 32-bit number; a bad one is reported and
// counts as 0 without changing the final status.
int printf_star_value(PrintfJob &job)
{
    const char *arg = printf_next_arg(job);
    if (!arg)
        return 0;
    const int32_t value = num_parse_i32_errno(arg, nullptr, 10);
    if (errno) {
        msg_print_error("invalid number '%s'", arg);
        return 0;
    }
    return value;
}

template <typename T>
void printf_directive(const char *directive, const StarValues &star, T value)
{
    if (star.have_width && star.have_precision)
        printf(directive, star.width, star.precision, value);
    else if (star.have_width)
        printf(directive, star.width, value);
    else if (star.have_precision)
        printf(directive, star.precision, value);
    else
        printf(directive, value);
}

// An integer's text after its leading blanks and one optional '+'.
const char *printf_integer_text(const char *arg)
{
    const char *p = str_skip_blanks(arg);
    return *p == '+' ? p + 1 : p;
}

bool printf_read_signed(const char *arg, long long *value)
{
    *value = num_parse_i64_errno(printf_integer_text(arg), nullptr, 0);
    return errno == 0;
}

bool printf_read_unsigned(const char *arg, unsigned long long *value)
{
    const char *p = printf_integer_text(arg);
    *value = num_parse_u64_errno(p, nullptr, 0);
    if (errno == 0)
        return true;
    // Negative values print in two's complement.
    *value = static_cast<unsigned long long>(num_parse_i64_errno(p, nullptr, 0));
    return errno == 0;
}

bool printf_read_double(const char *arg, double *value)
{
    char *end;
    errno = 0;
    *value = strtod(arg, &end);
    return errno == 0 && end != arg && *end == '\0';
}

// Reads arg with reader; a text that is no number is reported, counts as
// 0 and makes the final status 1.
template <typename T>
T printf_value(PrintfJob &job, const char *arg, bool (*reader)(const char *, T *))
{
    // A leading quote stands for the code of the byte after it.
    if (arg[0] == '\'' || arg[0] == '"')
        return T(static_cast<unsigned char>(arg[1]));
    T value;
    if (reader(arg, &value))
        return value;
    msg_print_error("invalid number '%s'", arg);
    job.conversion_failed = true;
    return 0;
}

// Prints one value conversion.  directive runs from the '%' to the
// conversion letter (length letters already removed).
void printf_convert(PrintfJob &job, const char *directive, size_t length,
                    const StarValues &star)
{
    const char conversion = directive[length - 1];
    const char *arg = printf_next_arg(job);
    if (!arg)
        arg = "";

    std::string d(directive, length - 1);
    const bool integer = strchr("diouxX", conversion) != nullptr;
    if (integer)
        d += "ll";  // 64-bit values print in full
    d += conversion;

    if (conversion == 's')
        printf_directive(d.c_str(), star, arg);
    else if (conversion == 'c')
        printf_directive(d.c_str(), star, int(static_cast<unsigned char>(arg[0])));
    else if (conversion == 'd' || conversion == 'i')
        printf_directive(d.c_str(), star, printf_value(job, arg, printf_read_signed));
    else if (integer)
        printf_directive(d.c_str(), star, printf_value(job, arg, printf_read_unsigned));
    else
        printf_directive(d.c_str(), star, printf_value(job, arg, printf_read_double));
}

// %b: the next argument with echo -e's escapes.
void printf_escaped_arg(PrintfJob &job)
{
    const char *arg = printf_next_arg(job);
    if (!arg)
        return;
    std::unique_ptr<char, HeapFree> buffer(
        static_cast<char *>(mem_alloc_or_die(strlen(arg) + 1)));
    char *end = echo_copy_unescaped(buffer.get(), arg, &job.stopped);
    fwrite(buffer.get(), 1, size_t(end - buffer.get()), stdout);
}

// Handles the directive at *cursor (just past its '%').  Returns false when
// the format is invalid (reported here) and processing must stop.
bool printf_one_directive(PrintfJob &job, char *percent, char **cursor)
{
    char *p = *cursor;
    if (*p == '%') {
        putchar('%');
        *cursor = p + 1;
        return true;
    }
    if (*p == 'b') {
        printf_escaped_arg(job);
        *cursor = p + 1;
        return true;
    }

    StarValues star;
    p += strspn(p, "-+ #0");
    if (*p == '*') {
        star.have_width = true;
        star.width = printf_star_value(job);
        p++;
    } else {
        p += strspn(p, "0123456789");
    }
    if (*p == '.') {
        p++;
        if (*p == '*') {
            star.have_precision = true;
            star.precision = printf_star_value(job);
            p++;
        } else {
            p += strspn(p, "0123456789");
        }
    }
    // Length letters are dropped from the format text and ignored.
    const size_t letters = strspn(p, "lLhz");
    if (letters)
        str_move_within_buffer(p, p + letters);
    if (!*p || !strchr("diouxXfeEgGcs", *p)) {
        msg_print_error("%s: invalid format", percent);
        return false;
    }
    printf_convert(job, percent, size_t(p + 1 - percent), star);
    *cursor = p + 1;
    return true;
}

// One pass over the format.  Returns false when processing must stop.
bool printf_one_pass(PrintfJob &job, char *format)
{
    char *p = format;
    while (*p && !job.stopped) {
        if (*p == '%') {
            char *percent = p++;
            if (!printf_one_directive(job, percent, &p))
                return false;
        } else if (*p == '\\') {
            p++;
            if (*p == 'c') {
                job.stopped = true;
                break;
            }
            putchar(str_decode_escape(&p));
        } else {
            putchar(*p++);
        }
    }
    return !job.stopped;
}

}  // namespace

int printf_applet(int, char **argv)
{
    if (fd_stdio_is_closed(STDOUT_FILENO))
        return 1;

    char **args = opt_args_after_dashdash(argv);
    if (!*args) {
        if (g_rt.applet_name[0] == 'p')
            applet_print_usage_exit();
        msg_print_error("usage: printf FORMAT [ARGUMENT...]");
        return 2;
    }

    // The format is edited in place (length letters go), so work on a copy
    // and leave the caller's texts alone.
    std::unique_ptr<char, HeapFree> format(str_dup_or_die(args[0]));
    PrintfJob job{args + 1, false, false};
    int status = 0;
    for (;;) {
        char **before = job.args;
        if (!printf_one_pass(job, format.get())) {
            if (!job.stopped)
                status = 1;  // invalid format
            break;
        }
        if (job.args == before || !*job.args)
            break;
    }
    if (job.conversion_failed)
        status = 1;

    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        msg_print_error_errno_text("write error");
        clearerr(stdout);
        status = 1;
    }
    return status;
}
