// xargs: read items from standard input and run a command with as many of
// them as fit as its arguments, again and again until the input ends.
// Commands run one at a time through the shared runner (applets may run
// inside this process or in a forked child) or, under -P, several at once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "numbers.h"
#include "options.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "+trn:s:e::E:opx0I:i::P:+a:";
constexpr char LONG_OPTIONS[] = OPT_LONG_NO_ARG("no-run-if-empty", "r");

enum : OptionMask {
    OPT_TRACE = opt_bit(OPTIONS, 't'),        // -t
    OPT_NO_EMPTY = opt_bit(OPTIONS, 'r'),     // -r
    OPT_MAX_ARGS = opt_bit(OPTIONS, 'n'),     // -n
    OPT_MAX_SIZE = opt_bit(OPTIONS, 's'),     // -s
    OPT_EOF_OPT = opt_bit(OPTIONS, 'e'),      // -e
    OPT_EOF = opt_bit(OPTIONS, 'E'),          // -E
    OPT_TTY_STDIN = opt_bit(OPTIONS, 'o'),    // -o
    OPT_PROMPT = opt_bit(OPTIONS, 'p'),       // -p
    OPT_EXIT = opt_bit(OPTIONS, 'x'),         // -x
    OPT_NUL = opt_bit(OPTIONS, '0'),          // -0
    OPT_REPLACE = opt_bit(OPTIONS, 'I'),      // -I
    OPT_REPLACE_OPT = opt_bit(OPTIONS, 'i'),  // -i
    OPT_PARALLEL = opt_bit(OPTIONS, 'P'),     // -P
    OPT_ARG_FILE = opt_bit(OPTIONS, 'a'),     // -a
};

// Exit statuses for commands that failed.
constexpr int STATUS_COMMAND_FAILED = 123;
constexpr int STATUS_COMMAND_255 = 124;
constexpr int STATUS_COMMAND_KILLED = 125;
constexpr int STATUS_CANNOT_RUN = 126;
constexpr int STATUS_NOT_FOUND = 127;

// The input, read through a buffer of our own rather than stdio: an applet
// run in a forked child must not find our read-ahead in its copy of stdin.
// The descriptor is the -a file, or a copy of our standard input kept
// apart from descriptor 0, which the commands get.
struct XargsInput {
    int fd;
    char buffer[4096];
    size_t pos;
    size_t end;
    bool at_end;
};

int input_getc(XargsInput &in)
{
    if (in.pos == in.end) {
        if (in.at_end)
            return EOF;
        const ssize_t n = fd_read_retry(in.fd, in.buffer, sizeof(in.buffer));
        if (n < 0)
            msg_die_errno_text("read error");
        if (n == 0) {
            in.at_end = true;
            return EOF;
        }
        in.pos = 0;
        in.end = size_t(n);
    }
    return static_cast<unsigned char>(in.buffer[in.pos++]);
}

// Reads and drops the rest of the input, so that the writer is not cut off.
void input_discard_rest(XargsInput &in)
{
    while (input_getc(in) != EOF)
        in.pos = in.end;
}

// One item as the readers hand it over.  An item longer than the size
// limit is cut short and marked: it cannot fit any command line.
struct XargsItem {
    std::string text;
    bool too_long;
};

struct XargsState {
    OptionMask options;
    std::vector<char *> command;  // the command words
    const char *replace;          // -I / -i
    char delimiter;               // '\n', or NUL under -0
    const char *eof_string;       // NULL: none
    size_t size_limit;            // bytes left for items on one command line
    size_t max_items;             // -n
    int max_procs;
    std::vector<std::pair<pid_t, std::string>> running;
    FILE *prompt_tty;             // -p: where the answers come from
    int status;
    XargsInput input;
};

bool is_separator(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void item_add_char(const XargsState &x, XargsItem &item, int c)
{
    if (item.too_long)
        return;
    if (item.text.size() + 1 >= x.size_limit)
        item.too_long = true;
    else
        item.text.push_back(char(c));
}

// Default reader: items separated by white space, with quotes and
// backslashes.  false when the input ended before another item.
bool read_item_quoted(XargsState &x, XargsItem &item)
{
    int c;
    do
        c = input_getc(x.input);
    while (c != EOF && is_separator(c));
    if (c == EOF)
        return false;

    int quote = 0;
    for (;; c = input_getc(x.input)) {
        if (c == EOF) {
            if (quote)
                msg_die("unmatched %s quote", quote == '\'' ? "single" : "double");
            break;
        }
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (c == '\n')
                msg_die("unmatched %s quote", quote == '\'' ? "single" : "double");
            else
                item_add_char(x, item, c);
            continue;
        }
        if (c == '\\') {
            c = input_getc(x.input);
            if (c == EOF)
                break;
            item_add_char(x, item, c);
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (is_separator(c)) {
            break;
        } else {
            item_add_char(x, item, c);
        }
    }
    return true;
}

// -0 reader: items end with NUL; a last one without it counts too.
bool read_item_nul(XargsState &x, XargsItem &item)
{
    int c = input_getc(x.input);
    if (c == EOF)
        return false;
    for (; c != EOF && c != '\0'; c = input_getc(x.input))
        item_add_char(x, item, c);
    return true;
}

// -I reader: one line, leading blanks skipped; blank lines are passed over.
bool read_item_line(XargsState &x, XargsItem &item)
{
    for (;;) {
        int c;
        do
            c = input_getc(x.input);
        while (c == ' ' || c == '\t');
        if (c == EOF)
            return false;
        for (; c != EOF && c != x.delimiter; c = input_getc(x.input))
            item_add_char(x, item, c);
        if (!item.text.empty() || item.too_long)
            return true;
    }
}

bool read_item(XargsState &x, XargsItem &item)
{
    item.text.clear();
    item.too_long = false;
    bool got;
    if (x.options & OPT_REPLACE)
        got = read_item_line(x, item);
    else if (x.options & OPT_NUL)
        return read_item_nul(x, item);
    else
        got = read_item_quoted(x, item);
    if (got && x.eof_string && !item.too_long && item.text == x.eof_string) {
        input_discard_rest(x.input);
        return false;
    }
    return got;
}

// Prints the command line for -t and -p; true to run it.
bool show_and_ask(XargsState &x, char **argv)
{
    std::string line = argv[0];
    for (char **a = argv + 1; *a; a++) {
        line += ' ';
        line += *a;
    }
    if (!(x.options & OPT_PROMPT)) {
        line += '\n';
        fd_write_all(STDERR_FILENO, line.data(), line.size());
        return true;
    }
    if (!x.prompt_tty) {
        x.prompt_tty = fopen("/dev/tty", "re");
        if (!x.prompt_tty)
            msg_die_errno("can't open '%s'", "/dev/tty");
    }
    line += " ?...";
    fd_write_all(STDERR_FILENO, line.data(), line.size());
    return read_yes_no_answer(x.prompt_tty) != 0;
}

// Judges a command's result; true when xargs must not go on.
bool judge_result(XargsState &x, ChildStatus result, const char *name, int run_errno)
{
    if (result < 0) {
        errno = run_errno;
        msg_print_error_errno_text(name);
        x.status = run_errno == ENOENT ? STATUS_NOT_FOUND : STATUS_CANNOT_RUN;
        return true;
    }
    if (result >= CHILD_STATUS_SIGNAL) {
        msg_print_error("'%s' terminated by signal %u", name,
                        unsigned(result - CHILD_STATUS_SIGNAL));
        x.status = STATUS_COMMAND_KILLED;
        return true;
    }
    if (result == 255) {
        msg_print_error("%s: exited with status 255; aborting", name);
        x.status = STATUS_COMMAND_255;
        return true;
    }
    if (result != 0 && x.status == 0)
        x.status = STATUS_COMMAND_FAILED;
    return false;
}

ChildStatus status_from_wait(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return CHILD_STATUS_SIGNAL + WTERMSIG(raw);
    return 0;
}

// Collects finished children: without waiting while fewer than limit run,
// else waiting for one (limit 0: waits for all of them).  true when one of
// them stops xargs.
bool collect_children(XargsState &x, size_t limit)
{
    bool stop = false;
    while (!x.running.empty()) {
        int raw;
        const pid_t pid = x.running.size() < limit ? spawn_reap_any_child(&raw)
                                                   : spawn_waitpid_retry(-1, &raw, 0);
        if (pid <= 0)
            break;
        for (size_t i = 0; i < x.running.size(); i++) {
            if (x.running[i].first != pid)
                continue;
            const std::string name = x.running[i].second;
            x.running.erase(x.running.begin() + long(i));
            if (judge_result(x, status_from_wait(raw), name.c_str(), 0))
                stop = true;
            break;
        }
    }
    return stop;
}

// Runs one command line; true when xargs must not go on.
bool run_command(XargsState &x, char **argv)
{
    if ((x.options & (OPT_TRACE | OPT_PROMPT)) && !show_and_ask(x, argv))
        return false;
    if (x.max_procs > 1 && collect_children(x, size_t(x.max_procs)))
        return true;
    errno = 0;
    ChildStatus result = 0;
    pid_t pid = 0;
    if (x.max_procs > 1)
        pid = spawn_vfork_exec(argv);
    else
        result = spawn_run_command_wait(argv);
    const int run_errno = errno;
    if (pid > 0) {
        x.running.emplace_back(pid, argv[0]);
        return false;
    }
    return judge_result(x, pid < 0 ? -1 : result, argv[0], run_errno);
}

// The command words with every occurrence of the replace string replaced
// by line (new strings, kept in owned).
void build_replaced(const XargsState &x, const std::string &line, std::vector<char *> &argv,
                    std::vector<char *> &owned)
{
    for (char *word : x.command) {
        const size_t count = x.replace[0] ? str_count_occurrences(word, x.replace) : 0;
        if (count == 0) {
            argv.push_back(word);
            continue;
        }
        char *replaced = str_replace_all_alloc(word, count, x.replace, line.c_str());
        owned.push_back(replaced);
        argv.push_back(replaced);
    }
}

void run_all(XargsState &x)
{
    const bool replacing = x.options & OPT_REPLACE;
    const size_t max_items = replacing ? 1 : x.max_items;
    XargsItem pending{};
    bool have_pending = false;
    bool input_done = false;
    bool ran = false;
    std::vector<std::string> items;
    std::vector<char *> argv;
    std::vector<char *> owned;

    for (;;) {
        items.clear();
        size_t used = 0;
        while (items.size() < max_items) {
            if (!have_pending) {
                if (input_done || !read_item(x, pending)) {
                    input_done = true;
                    break;
                }
                have_pending = true;
            }
            if (pending.too_long || used + pending.text.size() + 1 > x.size_limit)
                break;
            used += pending.text.size() + 1;
            items.push_back(std::move(pending.text));
            have_pending = false;
        }
        if (items.empty()) {
            if (have_pending)
                msg_die_text("argument line too long");
            if ((x.options & OPT_NO_EMPTY) || ran)
                return;
        }

        argv.clear();
        for (char *word : owned)
            free(word);
        owned.clear();
        if (replacing) {
            build_replaced(x, items[0], argv, owned);
        } else {
            argv = x.command;
            for (std::string &item : items)
                argv.push_back(item.data());
        }
        argv.push_back(nullptr);
        ran = true;
        if (run_command(x, argv.data()))
            return;
        if (items.empty())
            return;
    }
}

}  // namespace

int xargs_applet(int /*argc*/, char **argv)
{
    XargsState x{};

    const char *max_args_text = nullptr;
    const char *max_size_text = nullptr;
    const char *eof_string = nullptr;
    const char *replace = "{}";
    const char *arg_file = nullptr;
    int max_procs = 1;
    // -e and -E share one destination, and so do -I and -i.
    OptionMask o = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &max_args_text,
                                           &max_size_text, &eof_string, &eof_string,
                                           &replace, &replace, &max_procs, &arg_file);
    argv += optind;

    if (o & OPT_REPLACE_OPT)
        o |= OPT_REPLACE;
    if (o & OPT_REPLACE)
        o |= OPT_NO_EMPTY;
    x.options = o;
    x.replace = replace;
    x.delimiter = (o & OPT_NUL) ? '\0' : '\n';
    x.eof_string = (eof_string && eof_string[0] && !(o & OPT_NUL)) ? eof_string : nullptr;
    x.max_procs = max_procs < 1 ? 100 : max_procs;

    x.max_items = SIZE_MAX;
    if (o & OPT_MAX_ARGS)
        x.max_items = num_parse_u32_range_or_die(max_args_text, 1, INT32_MAX);

    static char echo_word[] = "echo";
    if (*argv)
        x.command.assign(argv, argv + str_array_length(argv));
    else
        x.command.push_back(echo_word);

    // The room for items: -s (never more than the system takes), else the
    // system's limit, at most 32 KiB, less 2 KiB for the environment.
    const size_t system_limit = sys_arg_max_capped();
    size_t limit;
    if (o & OPT_MAX_SIZE) {
        limit = num_parse_u32_range_or_die(max_size_text, 1, INT32_MAX);
        if (limit > system_limit)
            limit = system_limit;
    } else {
        limit = (system_limit < 32768 ? system_limit : 32768) - 2048;
    }
    for (char *word : x.command) {
        const size_t need = strlen(word) + 1;
        limit = need < limit ? limit - need : 0;
    }
    if (limit == 0)
        msg_die_text("can't fit single argument within argument list size limit");
    x.size_limit = limit;

    // The commands' standard input: /dev/tty under -o; /dev/null when the
    // items come from ours, so that no command eats the items meant for
    // the next ones; under -a, ours as it is.  (A closed standard input
    // leaves -1 here, and the first read reports it.)
    if (o & OPT_ARG_FILE)
        x.input.fd = fd_open_or_die(arg_file, O_RDONLY | O_CLOEXEC);
    else
        x.input.fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (o & OPT_TTY_STDIN) {
        fd_move_or_die(fd_open_or_die("/dev/tty", O_RDONLY), STDIN_FILENO);
    } else if (!(o & OPT_ARG_FILE)) {
        // Without /dev/null the commands find descriptor 0 closed (a
        // stand-in for the applets run here), which keeps the items from
        // them just as well.
        const int null_fd = fd_open_with_warning("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            fd_move_or_die(null_fd, STDIN_FILENO);
        } else {
            close(STDIN_FILENO);
            fd_hold_closed_stdio();
        }
    }

    run_all(x);
    collect_children(x, 0);

    if (x.prompt_tty)
        fclose(x.prompt_tty);
    if (x.input.fd >= 0)
        close(x.input.fd);
    return x.status;
}
