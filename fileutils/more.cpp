// more: page files forward, a screenful at a time, prompting on the
// terminal between screens; a plain copy when output is no terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "signals.h"
#include "tty.h"

namespace {

struct MorePager {
    int tty_fd;
    struct termios saved;
    KeyReadBuffer keys;
    int width;
    int rows;        // screen rows less the prompt's
    int lines_left;  // lines still to print before the next prompt
    int column;
    bool show_all;
};

MorePager g_pager;

void restore_terminal()
{
    tcsetattr(g_pager.tty_fd, TCSANOW, &g_pager.saved);
}

// A caught signal ends the pager: the prompt line is left, the terminal
// restored.
void end_on_signal()
{
    if (write(STDERR_FILENO, "\n", 1) < 0) {
        // Nothing more to do about it: the process ends anyway.
    }
    restore_terminal();
    msg_terminate_failed_now();
}

void check_signal()
{
    if (sig_last_caught)
        end_on_signal();
}

[[noreturn]] void die_output_error()
{
    check_signal();
    restore_terminal();
    msg_die("%s: I/O error", "standard output");
}

void put_byte(int c)
{
    if (putchar(c) == EOF)
        die_output_error();
}

void flush_output()
{
    if (fflush(stdout) != 0)
        die_output_error();
}

// Shows the prompt and acts on the keys until one of them lets the
// output go on.  After each key what the line shows is erased; a key
// without a meaning shows the key help there instead and waits for the
// next one.  q ends the applet.
void prompt(uint64_t position, uint64_t size)
{
    char text[128];
    int length = snprintf(text, sizeof(text), "--More-- ");
    if (size != 0) {
        uint64_t percent = position * 100 / size;
        if (percent > 100)
            percent = 100;
        length += snprintf(text + length, sizeof(text) - size_t(length), "(%u%% of %llu bytes)",
                           unsigned(percent), (unsigned long long)size);
    }
    fputs(text, stdout);
    flush_output();

    static const char help[] = "(Enter:next line Space:next page Q:quit R:show the rest)";
    int shown = length;  // the width of what the prompt line shows
    for (;;) {
        // The caught signals stay blocked from the flag check until the
        // wait lets them in: one that comes just before the wait still
        // ends it instead of being noticed only after the next key.
        sigset_t mask;
        sig_set_of_mask(SIG_MASK_CLEAN_EXIT, &mask);
        const bool masked = sig_change_mask_in_place(SIG_BLOCK, &mask) == 0;
        check_signal();
        const int64_t result =
            tty_read_key_with_mask(g_pager.tty_fd, &g_pager.keys, -1, masked ? &mask : nullptr);
        if (masked)
            sigprocmask(SIG_SETMASK, &mask, nullptr);
        check_signal();
        KeyCode key = key_code_of(result);
        if (result == -1) {
            if (errno == EINTR)
                continue;
            key = 'q';  // the terminal went away
        }
        if (key >= 0 && key <= 255)
            key = tolower(key);
        printf("\r%*s\r", shown, "");
        if (key == '\n' || key == '\r') {
            g_pager.lines_left = 1;
        } else if (key == ' ') {
            g_pager.lines_left = g_pager.rows;
        } else if (key == 'r') {
            g_pager.show_all = true;
        } else if (key == 'q') {
            flush_output();
            restore_terminal();
            msg_flush_stdout_exit(0);
        } else {
            fputs(help, stdout);
            shown = int(sizeof(help)) - 1;
            flush_output();
            continue;
        }
        break;
    }
}

// One screen line has been finished.
void end_line()
{
    g_pager.column = 0;
    if (g_pager.lines_left > 0)
        g_pager.lines_left--;
}

void page_stream(FILE *in)
{
    struct stat st;
    const uint64_t size = fstat(fileno(in), &st) == 0 ? uint64_t(st.st_size) : 0;
    tty_get_size(g_pager.tty_fd, &g_pager.width, &g_pager.rows);
    g_pager.rows = g_pager.rows > 1 ? g_pager.rows - 1 : 1;
    if (g_pager.lines_left > g_pager.rows)
        g_pager.lines_left = g_pager.rows;

    uint64_t position = 0;
    int c;
    while ((c = getc(in)) != EOF) {
        check_signal();
        if (c != '\n' && g_pager.column >= g_pager.width) {
            // The long line goes on on the next screen line.
            put_byte('\n');
            end_line();
        }
        if (g_pager.lines_left == 0 && !g_pager.show_all) {
            prompt(position, size);
        }
        if (c == '\n') {
            put_byte('\n');
            end_line();
        } else if (c == '\t') {
            int blanks = 8 - g_pager.column % 8;
            if (blanks > g_pager.width - g_pager.column)
                blanks = g_pager.width - g_pager.column;
            for (int i = 0; i < blanks; i++)
                put_byte(' ');
            g_pager.column += blanks;
        } else {
            put_byte(c);
            g_pager.column++;
        }
        position++;
    }
    check_signal();
}

}  // namespace

int more_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "deflsu");
    argv += optind;

    int tty_fd = -1;
    if (isatty(STDOUT_FILENO))
        tty_fd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (tty_fd < 0)
        return file_copy_list_to_stdout(argv);

    memset(&g_pager, 0, sizeof(g_pager));
    g_pager.tty_fd = tty_fd;
    if (tty_apply_raw_attr(tty_fd, &g_pager.saved, 0) != 0) {
        close(tty_fd);
        return file_copy_list_to_stdout(argv);
    }
    sig_last_caught = 0;
    sig_set_interrupting_handler_for_mask(SIG_MASK_CLEAN_EXIT, sig_record_caught);
    g_pager.lines_left = -1;  // set from the first file's screen size

    int status = 0;
    const char *const only_stdin[] = {stdin_name, nullptr};
    const char *const *names = *argv ? argv : only_stdin;
    for (; *names; names++) {
        FILE *in = stream_open_input_with_warning(*names);
        if (!in) {
            status = 1;
            continue;
        }
        if (g_pager.lines_left < 0) {
            int rows = 24;
            tty_get_size(tty_fd, nullptr, &rows);
            g_pager.lines_left = rows > 1 ? rows - 1 : 1;
        }
        page_stream(in);
        stdio_close_nonstdin_checked(in);
    }
    flush_output();
    restore_terminal();
    close(tty_fd);
    return status;
}
