#include "messages.h"

#include <stdio_ext.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "replace.h"
#include "wrappers.h"

AppletRuntime g_rt = {"pelmora", &errno, 1, nullptr, 1, LOG_ERR, "\n", 0, 0};
alignas(16) unsigned char ScratchBuffer[SCRATCH_BUFFER_SIZE];

PEL_START_PATH void applet_runtime_init(const char *name)
{
    g_rt.applet_name = name;
    g_rt.errno_location = &errno;
}

namespace {

constexpr size_t STACK_LINE = 80;
constexpr size_t HEAP_THRESHOLD = 77;

void emit(const char *line, size_t len, size_t prefix_len)
{
    if (g_rt.output_mode & 1) {
        stdio_flush_every_stream();
        (void)fd_write_all(STDERR_FILENO, line, len);
    }
    if (g_rt.output_mode & 2)
        syslog(g_rt.syslog_priority, "%s", line + prefix_len);
}

}  // namespace

void msg_print_va(const char *format, va_list args, const char *error_text)
{
    if (g_rt.output_mode == 0)
        return;

    const size_t n = strlen(g_rt.applet_name);
    const size_t e = error_text ? strlen(error_text) : 0;
    const size_t t = strlen(g_rt.line_end);

    char stack[STACK_LINE];
    char *line = nullptr;
    char *heap = nullptr;
    size_t text_len = 0;

    if (n + 2 < STACK_LINE) {
        va_list copy;
        va_copy(copy, args);
        int r = vsnprintf(stack + n + 2, STACK_LINE - n - 2, format, copy);
        va_end(copy);
        if (r >= 0 && n + 2 + size_t(r) + e + t < HEAP_THRESHOLD) {
            line = stack;
            text_len = size_t(r);
        }
    }
    if (!line) {
        va_list copy;
        va_copy(copy, args);
        int r = vasprintf(&heap, format, copy);
        va_end(copy);
        if (r < 0)
            return;  // dropped: nothing sensible to print
        text_len = size_t(r);
        char *bigger = static_cast<char *>(realloc(heap, text_len + n + e + t + 5));
        if (!bigger) {
            // No room for the prefix: send the bare text.
            char *p = static_cast<char *>(realloc(heap, text_len + 2));
            if (p) {
                heap = p;
                heap[text_len] = '\n';
                heap[text_len + 1] = '\0';
                emit(heap, text_len + 1, 0);
            }
            free(heap);
            return;
        }
        heap = bigger;
        memmove(heap + n + 2, heap, text_len + 1);
        line = heap;
    }

    memcpy(line, g_rt.applet_name, n);
    line[n] = ':';
    line[n + 1] = ' ';
    size_t pos = n + 2 + text_len;
    if (error_text) {
        if (format[0]) {
            line[pos++] = ':';
            line[pos++] = ' ';
        }
        memcpy(line + pos, error_text, e);
        pos += e;
    }
    memcpy(line + pos, g_rt.line_end, t);
    pos += t;
    line[pos] = '\0';
    emit(line, pos, n + 2);
    free(heap);
}

static const char *errno_text()
{
    int e = *g_rt.errno_location;
    return e ? strerror(e) : nullptr;
}

void msg_print_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    msg_print_va(format, ap, nullptr);
    va_end(ap);
}

void msg_print_error_text(const char *text) { msg_print_error("%s", text); }

void msg_print_error_errno(const char *format, ...)
{
    const char *et = errno_text();
    va_list ap;
    va_start(ap, format);
    msg_print_va(format, ap, et);
    va_end(ap);
}

void msg_print_error_errno_text(const char *text) { msg_print_error_errno("%s", text); }

// Prints with a fixed format and no format checking (the errno-only
// messages use an empty format so no ": " separates name and error).
static void print_fixed(const char *format, const char *error_text, ...)
{
    va_list ap;
    va_start(ap, error_text);
    msg_print_va(format, ap, error_text);
    va_end(ap);
}

void msg_print_errno_only()
{
    print_fixed("", strerror(*g_rt.errno_location));
}

void msg_print_info_va(const char *format, va_list args)
{
    g_rt.syslog_priority = LOG_INFO;
    msg_print_va(format, args, nullptr);
    g_rt.syslog_priority = LOG_ERR;
}

void msg_print_info(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    msg_print_info_va(format, ap);
    va_end(ap);
}

void msg_print_info_text(const char *text) { msg_print_info("%s", text); }

namespace {

// The error of the write that set the error flag of standard output, as
// the flush that met it saw it (0: not seen); it stands while the flag is
// set.  The C library drops what it could not write, so a later flush has
// nothing to fail on, and errno has long moved on by the end check.
int stdout_write_errno;

// Whether standard output holds text not yet written: a run that wrote
// nothing calls nothing else of stdio at its end.
inline bool stdout_pending() { return __fpending(stdout) > 0; }

}  // namespace

extern "C" int __real_fflush(FILE *stream);

// Every fflush the toolbox calls comes here (the link wraps the name; the
// C library's own flushes, as at exit, do not): it keeps the error of the
// flush that sets the error flag of standard output.  A flush of every
// stream flushes standard output first, so the error kept is its own.
extern "C" PEL_START_PATH int __wrap_fflush(FILE *stream)
{
    if (stream && stream != stdout)
        return __real_fflush(stream);
    const bool failed_before = ferror_unlocked(stdout);
    int result = __real_fflush(stdout);
    if (!failed_before)
        stdout_write_errno = result == 0 ? 0 : errno ? errno : -1;
    if (!stream && __real_fflush(nullptr) != 0)
        result = EOF;
    return result;
}

PEL_START_PATH bool stdio_flush_stdout_keep_error()
{
    if ((stdout_pending() || ferror_unlocked(stdout)) &&
        (fflush(stdout) != 0 || ferror_unlocked(stdout))) {
        // The first failure's error; a flag set by a write inside printf
        // and the like, seen by no flush of ours, leaves its own in errno.
        if (!g_rt.stdout_error)
            g_rt.stdout_error = stdout_write_errno ? stdout_write_errno : errno ? errno : -1;
        // What could not be written is dropped, so that no later flush
        // (exit's, the next message's) tries it again.
        __fpurge(stdout);
        stdio_forget_stdout_failure();
    }
    return g_rt.stdout_error != 0;
}

PEL_START_PATH void stdio_forget_stdout_failure()
{
    clearerr_unlocked(stdout);
    stdout_write_errno = 0;
}

PEL_START_PATH bool msg_report_stdout_failure()
{
    if (!stdio_flush_stdout_keep_error())
        return false;
    *g_rt.errno_location = g_rt.stdout_error > 0 ? g_rt.stdout_error : 0;
    g_rt.stdout_error = 0;  // reported once
    msg_print_error_errno_text("standard output");
    return true;
}

PEL_START_PATH void msg_die_silently()
{
    // A file half replaced leaves no temporary file behind; one written
    // into keeps no room past its text.
    file_replace_discard_all();
    file_output_abandon_all();
    if (g_rt.die_hook)
        g_rt.die_hook();
    // The process ends here, whatever the applet: output that could not
    // be written makes a run that would succeed fail.  A run that fails
    // already has said why (perhaps that very write).
    if (g_rt.exit_code == 0 && msg_report_stdout_failure())
        g_rt.exit_code = 1;
    exit(g_rt.exit_code);
}

void msg_die(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    msg_print_va(format, ap, nullptr);
    va_end(ap);
    msg_die_silently();
}

void msg_die_text(const char *text) { msg_die("%s", text); }

void msg_die_errno(const char *format, ...)
{
    const char *et = errno_text();
    va_list ap;
    va_start(ap, format);
    msg_print_va(format, ap, et);
    va_end(ap);
    msg_die_silently();
}

void msg_die_errno_text(const char *text) { msg_die_errno("%s", text); }

void msg_die_errno_only()
{
    msg_print_errno_only();
    msg_die_silently();
}

void msg_die_out_of_memory() { msg_die_text("out of memory"); }

PEL_START_PATH void msg_flush_stdout_exit(int code)
{
    // A failure ends with the status the applet dies with (never 0), not
    // with code: for some applets 1 is a result.
    if (msg_report_stdout_failure()) {
        if (g_rt.exit_code == 0)
            g_rt.exit_code = 1;
        msg_die_silently();
    }
    g_rt.exit_code = uint8_t(code);
    msg_die_silently();
}

void msg_flush_stdout_terminate_ok() { msg_flush_stdout_exit(0); }

void msg_terminate_ok() { exit(0); }
void msg_terminate_failed() { exit(1); }
void msg_terminate_ok_now() { _exit(0); }
void msg_terminate_failed_now() { _exit(1); }
