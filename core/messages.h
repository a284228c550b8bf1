// Messages and the die path.  Every diagnostic goes through msg_print_va;
// every failure that ends an applet goes through msg_die_silently.
#pragma once

#include <cstdarg>

#include "runtime.h"

#define PEL_PRINTF(f, a) __attribute__((format(printf, f, a)))

void msg_print_va(const char *format, va_list args, const char *error_text);
void msg_print_error(const char *format, ...) PEL_PRINTF(1, 2);
void msg_print_error_text(const char *text);
void msg_print_error_errno(const char *format, ...) PEL_PRINTF(1, 2);
void msg_print_error_errno_text(const char *text);
void msg_print_errno_only();
void msg_print_info(const char *format, ...) PEL_PRINTF(1, 2);
void msg_print_info_text(const char *text);
void msg_print_info_va(const char *format, va_list args);

[[noreturn]] void msg_die(const char *format, ...) PEL_PRINTF(1, 2);
[[noreturn]] void msg_die_text(const char *text);
[[noreturn]] void msg_die_errno(const char *format, ...) PEL_PRINTF(1, 2);
[[noreturn]] void msg_die_errno_text(const char *text);
[[noreturn]] void msg_die_errno_only();
[[noreturn]] void msg_die_out_of_memory();
// Ends the applet through the die hook, else ends the process with the
// exit code; an exit code of 0 becomes 1 when msg_report_stdout_failure
// finds that standard output could not be written.
[[noreturn]] void msg_die_silently();
// Flushes standard output.  When it could not all be written (now, or by
// an earlier write whose error flag is still set), keeps the error of the
// first failed write in g_rt.stdout_error, drops what is still buffered and
// clears the stream's error flag, so that later writes are judged afresh.
// Whether standard output failed and is not reported yet (the error kept).
bool stdio_flush_stdout_keep_error();
// Clears the error flag of standard output and the error kept with it.
void stdio_forget_stdout_failure();
// Flushes standard output as above.  When it failed (a failure kept in
// g_rt.stdout_error included), prints "standard output" with the error of
// the first failed write, forgets the failure (so it is reported once) and
// returns true.
bool msg_report_stdout_failure();
// Ends the applet with code after flushing standard output; when what was
// written there could not all be written, ends as msg_report_stdout_failure
// says, with the exit code the applet dies with (1 when that is 0).
[[noreturn]] void msg_flush_stdout_exit(int code);
[[noreturn]] void msg_flush_stdout_terminate_ok();

[[noreturn]] void msg_terminate_ok();
[[noreturn]] void msg_terminate_failed();
[[noreturn]] void msg_terminate_ok_now();
[[noreturn]] void msg_terminate_failed_now();
