// time: run a command and report the time and resources it used.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dates.h"
#include "messages.h"
#include "options.h"
#include "spawn.h"
#include "wrappers.h"

namespace {

// v, p and a are plain flags, while o and f take a value. Their order here is the order in which
// opt_parse_argv is handed its two pointers, output_path and then format.
constexpr char OPTIONS[] = "^+vpao:f:" "\0" "-1";
enum : OptionMask {
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),
    OPT_PORTABLE = opt_bit(OPTIONS, 'p'),
    OPT_APPEND = opt_bit(OPTIONS, 'a'),
    OPT_OUTPUT = opt_bit(OPTIONS, 'o'),
    OPT_FORMAT = opt_bit(OPTIONS, 'f'),
};

// %E, %u and %T go through print_duration, while the portable %e, %U and %S print bare seconds:
// 62.34 s appears as "1m 2.34s" in the first style and "62.34" in the second. None of the three
// formats ends in a newline, because time_applet adds it.
const char default_format[] = "real\t%E\nuser\t%u\nsys\t%T";
const char portable_format[] = "real %e\nuser %U\nsys %S";
const char verbose_format[] =
    "\tCommand being timed: \"%C\"\n"
    "\tUser time (seconds): %U\n"
    "\tSystem time (seconds): %S\n"
    "\tPercent of CPU this job got: %P\n"
    "\tElapsed (wall clock) time (h:mm:ss or m:ss): %E\n"
    "\tAverage shared text size (kbytes): %X\n"
    "\tAverage unshared data size (kbytes): %D\n"
    "\tAverage stack size (kbytes): %p\n"
    "\tAverage total size (kbytes): %K\n"
    "\tMaximum resident set size (kbytes): %M\n"
    "\tAverage resident set size (kbytes): %t\n"
    "\tMajor (requiring I/O) page faults: %F\n"
    "\tMinor (reclaiming a frame) page faults: %R\n"
    "\tVoluntary context switches: %w\n"
    "\tInvoluntary context switches: %c\n"
    "\tSwaps: %W\n"
    "\tFile system inputs: %I\n"
    "\tFile system outputs: %O\n"
    "\tSocket messages sent: %s\n"
    "\tSocket messages received: %r\n"
    "\tSignals delivered: %k\n"
    "\tPage size (bytes): %Z\n"
    "\tExit status: %x";

// What one run of the command left behind.
struct TimedRun {
    // Raw status in the form wait4 gives, to be read only through the W... macros.
    int wait_status;
    struct rusage usage;
    // Monotonic clock difference, so setting the system clock during the run doesn't disturb it.
    uint64_t elapsed_ms;
};

// Hours, minutes and seconds for people: "1m 2.34s" below an hour,
// "1h 2m 03s" from then on.
void print_duration(uint64_t seconds, unsigned hundredths)
{
    // The hundredths are dropped from one hour on: 3725 seconds become 1 h, 62 % 60 = 2 m and 5 s,
    // printed as "1h 2m 05s".
    if (seconds < 3600)
        printf("%um %u.%02us", unsigned(seconds / 60), unsigned(seconds % 60), hundredths);
    else
        printf("%uh %um %02us", unsigned(seconds / 3600), unsigned(seconds / 60 % 60),
               unsigned(seconds % 60));
}

void print_count(long value) { printf("%lu", static_cast<unsigned long>(value)); }

// Walks the format; returns false when it ended in a lone '%' (no final
// newline then).
bool print_report(const char *format, char **command, const TimedRun &run)
{
    const struct rusage &ru = run.usage;
    // Microseconds are added before dividing, so two small remainders still count: 600 us of user
    // time and 600 us of system time make 1 ms, where dividing each first would give 0.
    const uint64_t cpu_ms = (uint64_t(ru.ru_utime.tv_sec) + uint64_t(ru.ru_stime.tv_sec)) * 1000 +
                            (uint64_t(ru.ru_utime.tv_usec) + uint64_t(ru.ru_stime.tv_usec)) / 1000;
    // The averages divide the kernel's memory-over-time sums by CPU time in hundredths of a
    // second, so 2500 ms gives 250. Below 10 ms the quotient would be 0, and 1 takes its place to
    // avoid a division by zero.
    const unsigned long divisor = cpu_ms < 10 ? 1 : static_cast<unsigned long>(cpu_ms / 10);
    const auto average = [&](long kib) { printf("%lu", static_cast<unsigned long>(kib) / divisor); };

    while (*format) {
        // Copies ordinary text in one piece up to the next '%' or backslash, or to the end of the
        // format.
        const size_t run_length = strcspn(format, "%\\");
        fwrite(format, 1, run_length, stdout);
        format += run_length;
        if (!*format)
            break;
        const char lead = *format++;
        // May be the terminating zero. Both switches return in that case, so the increments below
        // never step past the end of the string.
        const char letter = *format;
        if (lead == '\\') {
            switch (letter) {
            case '\\': putchar('\\'); break;
            case 'n': putchar('\n'); break;
            case 't': putchar('\t'); break;
            // A lone backslash at the end still returns true, so the caller adds its newline,
            // unlike a lone '%'.
            case '\0': fputs("?\\", stdout); return true;
            default: printf("?\\%c", letter); break;
            }
            format++;
            continue;
        }
        switch (letter) {
        case '\0':
            putchar('?');
            return false;
        case '%': putchar('%'); break;
        case 'C':
            // Words are joined by single blanks without quoting, so an argument that contains
            // blanks can't be told from two arguments.
            for (char **word = command; *word; word++)
                printf(word == command ? "%s" : " %s", *word);
            break;
        case 'D': average(ru.ru_idrss + ru.ru_isrss); break;
        // Truncates to hundredths: 62345 ms gives 62 s and 345 / 10 = 34, hence "1m 2.34s".
        case 'E': print_duration(run.elapsed_ms / 1000, unsigned(run.elapsed_ms % 1000 / 10)); break;
        case 'F': print_count(ru.ru_majflt); break;
        case 'I': print_count(ru.ru_inblock); break;
        case 'K': average(ru.ru_idrss + ru.ru_isrss + ru.ru_ixrss); break;
        case 'M': print_count(ru.ru_maxrss); break;
        case 'O': print_count(ru.ru_oublock); break;
        case 'P':
            // Can exceed 100 when the command ran on several CPUs: 1500 ms of CPU time in 1000 ms
            // gives 150%. A run shorter than one millisecond has no usable divisor and prints
            // "?%".
            if (run.elapsed_ms)
                printf("%u%%", unsigned(cpu_ms * 100 / run.elapsed_ms));
            else
                fputs("?%", stdout);
            break;
        case 'R': print_count(ru.ru_minflt); break;
        case 'S':
            printf("%u.%02u", unsigned(ru.ru_stime.tv_sec), unsigned(ru.ru_stime.tv_usec / 10000));
            break;
        case 'T':
            print_duration(uint64_t(ru.ru_stime.tv_sec), unsigned(ru.ru_stime.tv_usec / 10000));
            break;
        case 'U':
            printf("%u.%02u", unsigned(ru.ru_utime.tv_sec), unsigned(ru.ru_utime.tv_usec / 10000));
            break;
        case 'W': print_count(ru.ru_nswap); break;
        case 'X': average(ru.ru_ixrss); break;
        case 'Z': fputs("4096", stdout); break;
        case 'c': print_count(ru.ru_nivcsw); break;
        case 'e':
            printf("%u.%02u", unsigned(run.elapsed_ms / 1000), unsigned(run.elapsed_ms % 1000 / 10));
            break;
        case 'k': print_count(ru.ru_nsignals); break;
        case 'p': average(ru.ru_isrss); break;
        case 'r': print_count(ru.ru_msgrcv); break;
        case 's': print_count(ru.ru_msgsnd); break;
        case 't': average(ru.ru_idrss); break;
        case 'u':
            print_duration(uint64_t(ru.ru_utime.tv_sec), unsigned(ru.ru_utime.tv_usec / 10000));
            break;
        case 'w': print_count(ru.ru_nvcsw); break;
        // A command killed by a signal has no exit code and prints 0 here; time_applet names the
        // signal ahead of the report.
        case 'x': printf("%u", unsigned(WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status) : 0)); break;
        default: printf("?%c", letter); break;
        }
        format++;
    }
    return true;
}

// Forks, lets the child exec the command, and collects its status and resource use with a single
// wait4. If the wait itself fails, the caller still gets a filled-in result that reads as exit
// code 1.
TimedRun run_command(char **command)
{
    TimedRun run{};
    // Children must stay ours to wait for, whatever the caller ignored.
    signal(SIGCHLD, SIG_DFL);
    const uint64_t start = time_now_mono_msec();
    // Text still buffered at the fork would exist in both processes and could be written twice.
    stdio_flush_every_stream();
    const pid_t pid = fork();
    if (pid < 0)
        msg_die_errno_text("vfork");
    if (pid == 0)
        spawn_exec_or_die(command);

    struct sigaction ignore {}, old_int {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    pid_t done;
    // A signal handler may interrupt the wait while the command is still running, so only other
    // errors end the loop.
    do
        done = wait4(pid, &run.wait_status, 0, &run.usage);
    while (done < 0 && errno == EINTR);
    if (done < 0) {
        msg_print_error_errno_text("wait");
        // Nothing is known of the command: report it as failed.
        run.usage = {};
        // The exit code sits in the second byte of the status, so this decodes as a normal exit
        // with code 1.
        run.wait_status = 1 << 8;
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    run.elapsed_ms = time_now_mono_msec() - start;
    return run;
}

}  // namespace

// Settles the format and opens the output, runs the command, then writes the report and exits with
// a code taken from the command's status. Everything after the run goes through stdout, which by
// then points at the report's destination.
int time_applet(int /*argc*/, char **argv)
{
    const char *output_path = nullptr;
    const char *format = getenv("TIME");
    if (!format)
        format = default_format;
    const OptionMask opts =
        opt_parse_argv(argv, OPTIONS, &output_path, &format);
    // Later assignments win: -p beats -v, and both beat a format from -f or the TIME variable.
    if (opts & OPT_VERBOSE)
        format = verbose_format;
    if (opts & OPT_PORTABLE)
        format = portable_format;
    char **command = argv + optind;

    // Without -o the report goes to stderr, apart from the command's own stdout.
    int output_fd = 2;
    // Opened before the run, so a bad path is found before the command does any work. O_CLOEXEC
    // keeps the descriptor out of the command, and -a has an effect only together with -o.
    if (opts & OPT_OUTPUT)
        output_fd = fd_open_mode_or_die(
            output_path,
            O_WRONLY | O_CREAT | O_CLOEXEC | ((opts & OPT_APPEND) ? O_APPEND : O_TRUNC), 0666);

    const TimedRun run = run_command(command);

    // Must follow run_command: the child inherits descriptor 1, and redirecting earlier would send
    // the command's own output into the report.
    fd_dup2_or_die(output_fd, 1);
    int code;
    if (WIFSIGNALED(run.wait_status)) {
        // The bare signal number becomes the exit code, so SIGKILL gives 9 and not the shell's
        // 137.
        code = WTERMSIG(run.wait_status);
        printf("Command terminated by signal %u\n", unsigned(code));
    } else {
        code = WEXITSTATUS(run.wait_status);
        if (code)
            printf("Command exited with non-zero status %u\n", unsigned(code));
    }
    if (print_report(format, command, run))
        putchar('\n');
    msg_flush_stdout_exit(code);
}
