// The shell's own builtins: ., :, true, false, break, continue, return,
// exit, exec, cd, pwd, getopts, read, ulimit, umask, times, let, and the
// builtins that run the echo, printf and test applets in this process.
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/dates.h"
#include "core/fdio.h"
#include "core/misc.h"
#include "core/modes.h"
#include "core/spawn.h"
#include "core/wrappers.h"
#include "lexer.h"

int echo_applet(int argc, char **argv);
int printf_applet(int argc, char **argv);
int test_applet(int argc, char **argv);

char *sh_option_arg;
// The next argument to look at. When sh_builtin_option returns 0 it points at the first operand,
// or at the terminating null pointer.
char **sh_option_cursor;
// The letters still to be read from a group such as -LP; null or empty between groups.
static const char *option_group;

// Must be called before the first sh_builtin_option of a command. The scan state is global, and a
// command that failed in the middle of a group would otherwise hand its remaining letters to the
// next one.
void sh_option_scan_start(char **argv)
{
    sh_option_cursor = argv + 1;
    option_group = nullptr;
    sh_option_arg = nullptr;
}

// Returns the next option letter, or 0 when the options are over. A ":" after a letter in letters
// means that it takes an argument, left in sh_option_arg. For "read -rn5 x" the calls give r, then
// n with "5", then 0 with the cursor at x.
int sh_builtin_option(char **, const char *letters)
{
    if (!option_group || !*option_group) {
        char *a = *sh_option_cursor;
        // A lone "-" is an operand and stays under the cursor, which is what lets "cd -" work.
        // "--" ends the options too, but is consumed.
        if (!a || a[0] != '-' || !a[1])
            return 0;
        sh_option_cursor++;
        if (strcmp(a, "--") == 0)
            return 0;
        option_group = a + 1;
    }
    const char c = *option_group++;
    const char *q = strchr(letters, c);
    if (!q || c == ':')
        sh_error("illegal option -%c", c);
    if (q[1] == ':') {
        if (*option_group) {
            sh_option_arg = const_cast<char *>(option_group);
        } else if (*sh_option_cursor) {
            sh_option_arg = *sh_option_cursor++;
        } else {
            sh_error("no arg for -%c option", c);
        }
        // The argument used up the rest of the group, so the next call must start at a new
        // argument.
        option_group = nullptr;
    }
    return c;
}

// Accepts digits only, so an empty text, a sign or a blank is an error.
int sh_parse_count(const char *text)
{
    if (!*text || strspn(text, "0123456789") != strlen(text))
        sh_error("Illegal number: %s", text);
    // Any number of digits is a count; one past INT_MAX counts as INT_MAX.
    int64_t n = 0;
    // Stopping as soon as n passes INT_MAX keeps n small enough that the 64-bit product cannot
    // overflow, however many digits follow.
    for (const char *p = text; *p && n <= INT_MAX; p++)
        n = n * 10 + (*p - '0');
    return n > INT_MAX ? INT_MAX : int(n);
}

int sh_parse_status(const char *text)
{
    // Called only for its check of the text; the clamped number it returns would have the wrong
    // low bits for large input.
    sh_parse_count(text);
    unsigned n = 0;
    // Keeps the low eight bits at each step, which gives the same result as reducing the full
    // number modulo 256: 300 goes 3, 30, 44.
    for (const char *p = text; *p; p++)
        n = (n * 10 + unsigned(*p - '0')) & 0xff;
    return int(n);
}

int sh_builtin_colon(int, char **) { return 0; }
int sh_builtin_false(int, char **) { return 1; }
int sh_builtin_eval(int, char **) { return 0; }

// The applets' mains run as the shell's own commands: under the shell's
// name, which also tells printf that it is not the printf applet.  They
// write to standard output, which the shell flushes after every builtin,
// and their messages flush before they are written, so the runner need
// not flush every stream after each (test runs in every loop condition).
static int run_applet_main(AppletMain main, char **argv)
{
    return applet_run_entry_in_process(main, -1, argv, true, false);
}
int sh_builtin_echo(int, char **argv) { return run_applet_main(echo_applet, argv); }
int sh_builtin_printf(int, char **argv) { return run_applet_main(printf_applet, argv); }
int sh_builtin_test(int, char **argv) { return run_applet_main(test_applet, argv); }

// Serves both break and continue, told apart by the first letter of the name it was called by. It
// only records the request in skip_state and skip_count; the loops being run have to act on it.
int sh_builtin_break(int, char **argv)
{
    int n = 1;
    if (argv[1]) {
        n = sh_parse_count(argv[1]);
        if (n <= 0)
            sh_error("Illegal number: %s", argv[1]);
    }
    // A count beyond the loops in progress means all of them, so "break 5" inside two loops leaves
    // both. Outside any loop n becomes 0 and nothing is requested.
    if (n > g_sh->loop_depth)
        n = g_sh->loop_depth;
    if (n > 0) {
        g_sh->skip_state = argv[0][0] == 'c' ? UNWIND_CONTINUE : UNWIND_BREAK;
        g_sh->skip_count = n;
    }
    return 0;
}

int sh_builtin_return(int, char **argv)
{
    if (argv[1]) {
        // Parsed before skip_state is set, so that a bad number raises its error with no return
        // pending.
        const int status = sh_parse_status(argv[1]);
        g_sh->skip_state = UNWIND_RETURN;
        return status;
    }
    // Without an argument the status is that of the last command, and a state of its own tells
    // this case from a return with a number.
    g_sh->skip_state = UNWIND_RETURN_PLAIN;
    return g_sh->exit_status;
}

// Files being run by "." (their frames put state back when unwound).
static int dot_depth;

int sh_builtin_exit(int, char **argv)
{
    // The first call with stopped jobs may only warn; exit then counts as a successful command and
    // the shell goes on.
    if (sh_stopped_jobs_warning())
        return 0;
    if (argv[1])
        g_sh->saved_status = sh_parse_status(argv[1]);
    // With no function, sourced file or trap action in progress, no frame
    // holds state the exit sequence would see: end without unwinding (the
    // first exception of a process is costly in a static executable).
    if (!g_vars.local_frame && !g_sh->function_name && !dot_depth && !g_sh->trap_depth &&
        !g_sh->err_trap_running && !sh_opt(OPT_INTERACTIVE))
        sh_exit_after_exception(SHX_EXIT);
    sh_throw(SHX_EXIT);
}

// Without a command it returns 0 and leaves the shell's options alone. With one, it prepares the
// process for being replaced and does not come back here.
int sh_builtin_exec(int, char **argv)
{
    char **args = argv + 1;
    const char *name = nullptr;
    if (*args && strcmp(*args, "--") == 0)
        args++;
    if (*args && strcmp(*args, "-a") == 0) {
        if (!args[1])
            sh_error("no arg for -%c option", 'a');
        name = args[1];
        args += 2;
    }
    if (!*args)
        return 0;
    g_sh->options[OPT_INTERACTIVE] = 0;
    g_sh->options[OPT_MONITOR] = 0;
    sh_apply_option_changes();
    g_sh->interrupt_depth++;
    sh_signal_setup(SIGQUIT);
    // The path to run is kept apart, because "-a name" overwrites args[0], which the new program
    // sees as its own name.
    const char *command = args[0];
    if (name)
        args[0] = const_cast<char *>(name);
    sh_exec_command(command, args, nullptr, 0);
}

// Runs a file's commands in the current shell. The changes to shared state made for it are put
// back by local guard objects, so they are undone when the file ends normally and also when an
// exception passes through.
int sh_builtin_dot(int argc, char **argv)
{
    if (argc < 2) {
        g_sh->exit_status = 2;
        return 2;
    }
    const char *file = argv[1];
    std::string found;
    // Only a name without a slash is searched for in PATH. A candidate needs to be a regular file;
    // its execute permission is not looked at.
    if (!strchr(file, '/')) {
        StackMark mark;
        const char *cursor = sh_var_value("PATH");
        const char *option;
        while (char *candidate = sh_path_next(&cursor, file, &option)) {
            if (option && strncmp(option, "func", 4) != 0)
                continue;
            struct stat st;
            if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode)) {
                found = candidate;
                break;
            }
        }
        if (found.empty())
            sh_error("%s: not found", file);
    } else {
        found = file;
    }
    PositionalParams saved_params = g_vars.params;
    const bool new_params = argc > 2;
    // With ". file a b" argc is 4, so the file sees two parameters, a and b. They are borrowed
    // from argv, hence heap_copies is false. Without extra arguments the file shares the caller's
    // parameters, and a change it makes to them stays.
    if (new_params) {
        g_vars.params.count = argc - 2;
        g_vars.params.params = argv + 2;
        g_vars.params.heap_copies = false;
    }
    // Declared before the file is opened, so that the caller's parameters come back even if
    // opening it raises an error.
    struct RestoreParams {
        bool active;
        PositionalParams saved;
        ~RestoreParams()
        {
            if (active) {
                sh_params_release(&g_vars.params);
                g_vars.params = saved;
            }
        }
    } restore_params{new_params, saved_params};
    char *path = str_dup_or_die(found.c_str());
    sh_input_open_file(path, 1);
    InputSource *mine = sh_input_current();
    const char *saved_name = g_sh->command_name;
    g_sh->command_name = path;
    // Guards run in reverse order of declaration: the depth first, then the input, then the
    // parameters. The path is freed last in this one, since command_name points at it until the
    // old name is back.
    struct Pop {
        InputSource *mine;
        const char *name;
        char *path;
        ~Pop()
        {
            sh_input_close_to(mine);
            sh_input_close();
            g_sh->command_name = name;
            free(path);
        }
    } pop{mine, saved_name, path};
    dot_depth++;
    struct Depth {
        ~Depth() { dot_depth--; }
    } depth;
    int status = sh_run_commands(0);
    // A return inside the file ends only the file. The request is cleared here, or it would go on
    // to unwind the caller as well.
    if (g_sh->skip_state & (UNWIND_RETURN | UNWIND_RETURN_PLAIN))
        g_sh->skip_state = 0;
    return status;
}

// ---- cd and pwd ------------------------------------------------------------------------

namespace {

// Works on the text alone and never asks the file system, so ".." removes the component before it
// even if that is a symbolic link. "/a/./b/../c" becomes "/a/c", and ".." at the root is dropped.
std::string normalize_path(const std::string &path)
{
    // Exactly two leading slashes are kept, because POSIX lets systems give them a meaning of
    // their own; three or more count as one.
    const bool double_slash = path.size() >= 2 && path[0] == '/' && path[1] == '/' &&
                              (path.size() == 2 || path[2] != '/');
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    // Each part adds its own slash, so starting from "/" gives "//x" for a doubled one and "/x"
    // otherwise. With no parts left, the root is written out below.
    std::string out = double_slash ? "/" : "";
    for (const std::string &p : parts)
        out += "/" + p;
    if (out.empty() || out == "/")
        out = double_slash ? "//" : "/";
    return out;
}

// Asks the kernel and stores the answer in g_sh, which owns it. The pointer is good until the next
// call or the next cd. On failure it returns null with errno set and leaves the stored path as it
// was.
const char *physical_cwd()
{
    char *cwd = getcwd(nullptr, 0);
    if (!cwd)
        return nullptr;
    free(g_sh->physical_cwd);
    g_sh->physical_cwd = str_dup_or_die(cwd);
    free(cwd);
    return g_sh->physical_cwd;
}

}  // namespace

// Without -P it follows the path as the user typed it: from /home/link, "cd .." goes to /home
// wherever the link leads. With -P the target is handed to the kernel as it is. If both letters
// are given, the last one counts.
int sh_builtin_cd(int, char **argv)
{
    bool physical = false;
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, "LP")) != 0)
        physical = c == 'P';
    const char *dir = *sh_option_cursor;
    bool print = false;
    if (!dir) {
        dir = sh_var_value("HOME");
    } else if (strcmp(dir, "-") == 0) {
        dir = sh_var_value("OLDPWD");
        print = true;
    }
    if (!dir || !*dir)
        dir = ".";
    std::string target = dir;
    // A path that starts at "/", "." or ".." says where it is, so CDPATH is not consulted. A name
    // such as "..x" does not count as one of these.
    const bool explicit_path = dir[0] == '/' || strncmp(dir, "./", 2) == 0 ||
                               strncmp(dir, "../", 3) == 0 || strcmp(dir, ".") == 0 ||
                               strcmp(dir, "..") == 0;
    if (!explicit_path) {
        const char *cdpath = sh_var_value("CDPATH");
        if (cdpath && *cdpath) {
            StackMark mark;
            const char *cursor = cdpath;
            const char *option;
            const char *elem = cdpath;
            while (char *candidate = sh_path_next(&cursor, dir, &option)) {
                struct stat st;
                // elem stays one step behind cursor and marks the entry this candidate came from.
                // The new directory is printed only for a non-empty entry: with CDPATH=":/src", a
                // match through the empty first entry is silent and one under /src is shown.
                bool nonempty = *elem && *elem != ':';
                elem = cursor ? cursor : "";
                if (stat(candidate, &st) == 0 && S_ISDIR(st.st_mode)) {
                    target = candidate;
                    if (nonempty)
                        print = true;
                    break;
                }
            }
        }
    }
    std::string logical;
    if (!physical) {
        if (target[0] == '/')
            logical = normalize_path(target);
        else
            logical = normalize_path(std::string(g_sh->logical_cwd ? g_sh->logical_cwd : ".") + "/" + target);
    }
    const char *to = physical ? target.c_str() : logical.c_str();
    // Held until the function ends, so that the move and the update of the stored path, PWD and
    // OLDPWD belong together.
    InterruptsOff off;
    if (chdir(to) != 0)
        sh_error("can't cd to %s: %s", dir, strerror(errno));
    // Copied before logical_cwd is freed below, as it becomes OLDPWD. If chdir fails, none of this
    // is reached and the variables keep their values.
    std::string old = g_sh->logical_cwd ? g_sh->logical_cwd : "";
    std::string now;
    if (physical) {
        const char *p = physical_cwd();
        now = p ? p : target;
    } else {
        now = logical;
    }
    free(g_sh->logical_cwd);
    g_sh->logical_cwd = str_dup_or_die(now.c_str());
    // The stored physical path belongs to the directory just left, or has already been copied into
    // now, so it can go; physical_cwd() asks again when needed.
    free(g_sh->physical_cwd);
    g_sh->physical_cwd = nullptr;
    sh_var_assign("OLDPWD", old.c_str(), SV_EXPORTED);
    sh_var_assign("PWD", now.c_str(), SV_EXPORTED);
    // Relative entries in PATH name other directories after a move, so remembered command
    // locations may no longer hold.
    sh_command_table_mark_rehash();
    if (print)
        sh_out_printf("%s\n", now.c_str());
    return 0;
}

int sh_builtin_pwd(int, char **argv)
{
    bool physical = false;
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, "LP")) != 0)
        physical = c == 'P';
    // The logical path is the one cd remembered, links included; getcwd is asked for -P or when no
    // logical path is known.
    const char *dir = physical ? physical_cwd() : g_sh->logical_cwd;
    if (!dir)
        dir = physical_cwd();
    if (!dir)
        sh_error("getcwd: %s", strerror(errno));
    sh_out_printf("%s\n", dir);
    return 0;
}

// ---- getopts ----------------------------------------------------------------------------

int sh_builtin_getopts(int argc, char **argv)
{
    if (argc < 3)
        sh_error("usage: getopts optstring var [arg]");
    const char *optstring = argv[1];
    const char *name = argv[2];
    char **args;
    int nargs;
    if (argc > 3) {
        args = argv + 3;
        nargs = argc - 3;
    } else {
        args = g_vars.params.params;
        nargs = g_vars.params.count;
    }
    // optind_pos is the index of the next argument (OPTIND); inside a group
    // of options, optind_offset is the position in the group, which is the
    // argument before it.
    PositionalParams &pp = g_vars.params;
    // The argument list may have become shorter since the last call, or OPTIND may have been set
    // to something odd; a position outside it starts over. One past the end is valid and means
    // that all arguments were used.
    if (pp.optind_pos < 1 || pp.optind_pos > nargs + 1) {
        pp.optind_pos = 1;
        pp.optind_offset = 0;
    }
    const char *opterr = sh_var_value("OPTERR");
    // A leading ":" in optstring, or OPTERR=0, means that the script reports errors itself.
    const bool silent = optstring[0] == ':' || (opterr && strcmp(opterr, "0") == 0);
    char letter[2] = {0, 0};
    // The returned status drives the script's loop: 0 means an option or an option error was
    // delivered, 1 that there are no more.
    auto finish = [&](const char *value, int status) {
        char buf[16];
        snprintf(buf, sizeof buf, "%d", pp.optind_pos);
        sh_var_assign("OPTIND", buf, SV_NO_HOOK);
        sh_var_assign(name, value, 0);
        return status;
    };
    const char *arg = nullptr;
    if (pp.optind_offset > 0 && pp.optind_pos >= 2) {
        const char *group = args[pp.optind_pos - 2];
        // Checked against the current text, since the script may pass other arguments than last
        // time and the old offset could lie beyond a shorter one.
        if (size_t(pp.optind_offset) < strlen(group))
            arg = group + pp.optind_offset;
    }
    if (!arg) {
        pp.optind_offset = 0;
        if (pp.optind_pos > nargs) {
            sh_var_clear("OPTARG");
            return finish("?", 1);
        }
        const char *a = args[pp.optind_pos - 1];
        if (a[0] != '-' || a[1] == '\0') {
            sh_var_clear("OPTARG");
            return finish("?", 1);
        }
        pp.optind_pos++;
        if (strcmp(a, "--") == 0) {
            sh_var_clear("OPTARG");
            return finish("?", 1);
        }
        pp.optind_offset = 1;
        arg = a + 1;
    }
    const char c = *arg;
    pp.optind_offset++;
    const bool group_done = arg[1] == '\0';
    if (group_done)
        pp.optind_offset = 0;
    // The leading ":" is a mode mark and is skipped in the search. The character ":" itself is
    // never accepted as an option letter, as it marks arguments.
    const char *letter_at = c != ':' ? strchr(optstring[0] == ':' ? optstring + 1 : optstring, c) : nullptr;
    letter[0] = c;
    if (!letter_at) {
        if (!silent) {
            sh_flush_all();
            fprintf(stderr, "Illegal option -%c\n", c);
            sh_var_clear("OPTARG");
        } else {
            // In silent mode the script sees "?" in its variable and the offending letter in
            // OPTARG.
            sh_var_assign("OPTARG", letter, 0);
        }
        return finish("?", 0);
    }
    if (letter_at[1] == ':') {
        // The rest of the group, or else the next argument.
        const char *value = nullptr;
        // "-fout" gives "out" from the same argument. For "-f" "out" optind_pos is already 2, so
        // the value is args[1] and the position moves to 3.
        if (!group_done)
            value = arg + 1;
        else if (pp.optind_pos <= nargs)
            value = args[pp.optind_pos++ - 1];
        pp.optind_offset = 0;
        if (!value) {
            if (!silent) {
                sh_flush_all();
                fprintf(stderr, "No arg for -%c option\n", c);
                sh_var_clear("OPTARG");
                return finish("?", 0);
            }
            // ":" instead of "?" lets a silent script tell a missing argument from an unknown
            // option.
            sh_var_assign("OPTARG", letter, 0);
            return finish(":", 0);
        }
        sh_var_assign("OPTARG", value, 0);
        return finish(letter, 0);
    }
    sh_var_assign("OPTARG", "", 0);
    return finish(letter, 0);
}

// ---- read --------------------------------------------------------------------------------

namespace {

// Twelve digits at most, so atoll cannot overflow.
bool parse_nonneg(const char *text, long long *out)
{
    if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 12)
        return false;
    *out = atoll(text);
    return true;
}

// Turns seconds with up to three decimals into milliseconds. The fraction is padded on the right:
// "1.5" becomes 1 and "500", so 1500, and ".25" is 250. A lone "." is refused.
bool parse_timeout(const char *text, long long *ms)
{
    const char *dot = strchr(text, '.');
    std::string whole(text, dot ? size_t(dot - text) : strlen(text));
    std::string frac = dot ? std::string(dot + 1) : std::string();
    if (whole.empty() && frac.empty())
        return false;
    if (whole.find_first_not_of("0123456789") != std::string::npos ||
        frac.find_first_not_of("0123456789") != std::string::npos || frac.size() > 3 ||
        whole.size() > 8)
        return false;
    long long s = whole.empty() ? 0 : atoll(whole.c_str());
    // Keeps the result at or below 2097151999, which fits the int that poll() takes.
    if (s > 2097151)
        return false;
    while (frac.size() < 3)
        frac.push_back('0');
    *ms = s * 1000 + atoll(frac.c_str());
    return true;
}

// The test for NUL is needed because strchr also finds the terminator of the string.
bool in_ifs(const char *ifs, unsigned char c) { return c && strchr(ifs, c); }
bool ifs_white(const char *ifs, unsigned char c) { return in_ifs(ifs, c) && (c == ' ' || c == '\t' || c == '\n'); }

// Where read takes its bytes from.  A regular file is read a block at a
// time, and when read is done the descriptor's offset is put back just past
// the last byte it used, so that the next command reading the file goes on
// from there; any other input (pipes, terminals, sockets) is read a byte at
// a time, since what was read from it cannot be given back.
struct ReadInput {
    // Starts small, so that reading one short line costs little, and doubles with each refill
    // until it reaches the size of buf.
    static constexpr size_t FIRST_BLOCK = 256, LAST_BLOCK = 8192;
    int fd;
    bool block;
    size_t pos = 0, len = 0;
    size_t want = FIRST_BLOCK;
    char buf[LAST_BLOCK];

    ReadInput(int input, bool regular) : fd(input), block(regular) {}
    // Is a byte at hand without a system call?
    bool buffered() const { return pos < len; }
    // The next byte: 1, 0 at end of input, -1 on an error (errno set).
    ssize_t next(char *ch)
    {
        if (!block)
            return read(fd, ch, 1);
        if (pos == len) {
            ssize_t n = read(fd, buf, want);
            if (n <= 0)
                return n;
            pos = 0;
            len = size_t(n);
            if (want < LAST_BLOCK)
                want *= 2;
        }
        *ch = buf[pos++];
        return 1;
    }
    ~ReadInput()
    {
        // Moves the offset back over the bytes that were read ahead but not used: with 256 read
        // and 10 used, by 246. Being in the destructor, it also happens when read is left by an
        // exception.
        if (pos < len)
            lseek(fd, -off_t(len - pos), SEEK_CUR);
    }
};

// Is fd a regular file that can seek?  Some of the kernel's files are
// regular but streams that cannot seek: they are read a byte at a time like
// pipes.  The last file found seekable is remembered, so that a loop
// reading one file asks only fstat.
bool read_input_seekable(int fd)
{
    static dev_t seekable_dev;
    static ino_t seekable_ino;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        return false;
    // Inode 0 stands for nothing remembered yet. Device and inode are compared together, because
    // inode numbers repeat across file systems.
    if (sb.st_ino == seekable_ino && sb.st_dev == seekable_dev && seekable_ino)
        return true;
    if (lseek(fd, 0, SEEK_CUR) < 0)
        return false;
    seekable_dev = sb.st_dev;
    seekable_ino = sb.st_ino;
    return true;
}

}  // namespace

int sh_builtin_read(int, char **argv)
{
    const char *prompt = nullptr;
    bool raw = false, silent = false;
    long long count = -1, timeout_ms = -1, fd = 0;
    char delim = '\n';
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, "p:u:rt:n:sd:")) != 0) {
        switch (c) {
        case 'p': prompt = sh_option_arg; break;
        case 'r': raw = true; break;
        case 's': silent = true; break;
        case 'd': delim = sh_option_arg[0]; break;
        case 'n':
            if (!parse_nonneg(sh_option_arg, &count))
                sh_error("invalid count");
            break;
        case 't':
            if (!parse_timeout(sh_option_arg, &timeout_ms))
                sh_error("invalid timeout");
            break;
        case 'u':
            if (!parse_nonneg(sh_option_arg, &fd) || fd > 0x7fffffff)
                sh_error("invalid file descriptor");
            break;
        }
    }
    char **names = sh_option_cursor;
    // All names are checked before any input is taken, so a bad name does not cost the script a
    // line.
    for (char **n = names; *n; n++) {
        if (!sh_is_valid_name(*n)) {
            sh_flush_all();
            msg_print_error("read: '%s': bad variable name", *n);
            return 1;
        }
    }
    const int ifd = int(fd);
    // A timeout of 0 only asks whether input is ready: nothing is read and no variable is changed.
    if (timeout_ms == 0) {
        struct pollfd p = {ifd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 ? 0 : 1;
    }
    // What the input is matters for the block reads and, with a prompt, -n
    // or -s, for the terminal; a regular file is never a terminal.
    const bool regular = read_input_seekable(ifd);
    const bool tty = (prompt || count >= 0 || silent) && !regular && isatty(ifd);
    if (prompt && tty) {
        sh_flush_all();
        fd_write_all(2, prompt, strlen(prompt));
    }
    struct termios saved_tio;
    bool restore_tio = false;
    if ((count >= 0 || silent) && tty && tcgetattr(ifd, &saved_tio) == 0) {
        struct termios t = saved_tio;
        if (count >= 0) {
            // In canonical mode the terminal holds input back until a whole line is typed, which
            // would make -n wait for Enter. VMIN 1 with VTIME 0 makes each read wait for at least
            // one byte.
            t.c_lflag &= ~ICANON;
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
        }
        if (silent)
            t.c_lflag &= ~(ECHO | ECHOK | ECHONL);
        tcsetattr(ifd, TCSANOW, &t);
        restore_tio = true;
    }
    // Puts the terminal back on every way out, including the exceptions that sh_check_interrupt or
    // an assignment may raise.
    struct Restore {
        bool active;
        int fd;
        struct termios tio;
        ~Restore()
        {
            if (active)
                tcsetattr(fd, TCSANOW, &tio);
        }
    } restore{restore_tio, ifd, saved_tio};
    ReadInput in{ifd, regular};
    const uint64_t deadline = timeout_ms > 0 ? time_now_mono_msec() + uint64_t(timeout_ms) : 0;
    std::string line;
    // Runs parallel to line, one flag per byte. A byte that followed a backslash is never treated
    // as a separator when the line is split.
    std::vector<bool> escaped;
    int status = 1;
    bool timed_out = false;
    long long got = 0;
    for (;;) {
        // Tested before reading, so -n 0 succeeds without touching the input and -n 3 does not
        // wait for a fourth character.
        if (count >= 0 && got >= count) {
            status = 0;
            break;
        }
        // Bytes already in the buffer need no waiting, and poll() knows nothing of them. The time
        // left is worked out anew on each turn, so a slow trickle of input cannot stretch the
        // timeout.
        if (deadline && !in.buffered()) {
            uint64_t now = time_now_mono_msec();
            if (now >= deadline) {
                timed_out = true;
                break;
            }
            struct pollfd p = {ifd, POLLIN, 0};
            int r = poll(&p, 1, int(deadline - now));
            if (r < 0 && errno == EINTR) {
                if (sh_traps_pending())
                    break;
                sh_check_interrupt();
                continue;
            }
            if (r == 0) {
                timed_out = true;
                break;
            }
        }
        char ch;
        ssize_t n = in.next(&ch);
        if (n < 0) {
            if (errno == EINTR) {
                if (sh_traps_pending() || g_sh->pending_interrupt)
                    break;
                continue;
            }
            break;
        }
        // Input that ends before the delimiter leaves status at 1, yet what was read is still
        // assigned below, so a script can use a last line without a newline.
        if (n == 0)
            break;
        if (ch == '\0')
            continue;
        got++;
        // The backslash is dropped and the next byte is stored as it is, even if it equals the
        // delimiter. A backslash before a newline joins the two lines and stores nothing. The pair
        // counts as one character for -n.
        if (!raw && ch == '\\') {
            char next;
            ssize_t m;
            do
                m = in.next(&next);
            while (m < 0 && errno == EINTR);
            if (m <= 0)
                break;
            if (next == '\n')
                continue;
            line.push_back(next);
            escaped.push_back(true);
            continue;
        }
        if (ch == delim) {
            status = 0;
            break;
        }
        line.push_back(ch);
        escaped.push_back(false);
    }
    // Comes before the assignments, so an interrupted read changes no variable.
    sh_check_interrupt();
    if (timed_out)
        return 1;
    // Without names the line goes into REPLY unsplit, with its leading and trailing blanks.
    if (!*names) {
        sh_var_assign("REPLY", line.c_str(), 0);
        return status;
    }
    const char *ifs_v = sh_var_value("IFS");
    // Only an unset IFS gets the default; an empty one matches no byte, so the line is not split.
    const char *ifs = ifs_v ? ifs_v : " \t\n";
    size_t pos = 0;
    const size_t len = line.size();
    auto sep = [&](size_t i) { return !escaped[i] && in_ifs(ifs, static_cast<unsigned char>(line[i])); };
    auto white = [&](size_t i) { return !escaped[i] && ifs_white(ifs, static_cast<unsigned char>(line[i])); };
    while (pos < len && white(pos))
        pos++;
    for (char **n = names; *n; n++) {
        // The last name takes all that is left, separators included; only white space at its end
        // is cut. With IFS=":" and the line "a:b:c", "read x y" sets x to a and y to b:c.
        if (!n[1]) {
            size_t end = len;
            while (end > pos && white(end - 1))
                end--;
            sh_var_assign(*n, line.substr(pos, end - pos).c_str(), 0);
            break;
        }
        // A name for which nothing is left still gets an empty value, so no old content survives.
        size_t start = pos;
        while (pos < len && !sep(pos))
            pos++;
        sh_var_assign(*n, line.substr(start, pos - start).c_str(), 0);
        while (pos < len && white(pos))
            pos++;
        // White space around one other separator belongs to it: with IFS=" :", "a : b" has two
        // fields. A second such separator is not swallowed, so "a::b" has an empty field in the
        // middle.
        if (pos < len && sep(pos) && !white(pos)) {
            pos++;
            while (pos < len && white(pos))
                pos++;
        }
    }
    return status;
}

// ---- ulimit, umask, times, let -------------------------------------------------------------

namespace {

struct LimitInfo {
    char letter;
    const char *name;
    int resource;
    // Units are powers of two: a value v is shown as v >> shift and set as n << shift. Shift 9
    // means blocks of 512 bytes, 10 means kilobytes, and 0 the plain number.
    int shift;
};
// The order is that of "ulimit -a". sh_builtin_ulimit refers to the "f" entry as limits[3], so
// that index must follow if rows are added before it.
const LimitInfo limits[] = {
    {'c', "core file size (blocks)", RLIMIT_CORE, 9},
    {'d', "data seg size (kb)", RLIMIT_DATA, 10},
    {'e', "scheduling priority", RLIMIT_NICE, 0},
    {'f', "file size (blocks)", RLIMIT_FSIZE, 9},
    {'i', "pending signals", RLIMIT_SIGPENDING, 0},
    {'l', "max locked memory (kb)", RLIMIT_MEMLOCK, 10},
    {'m', "max memory size (kb)", RLIMIT_RSS, 10},
    {'n', "open files", RLIMIT_NOFILE, 0},
    {'q', "POSIX message queues (bytes)", RLIMIT_MSGQUEUE, 0},
    {'r', "real-time priority", RLIMIT_RTPRIO, 0},
    {'s', "stack size (kb)", RLIMIT_STACK, 10},
    {'t', "cpu time (seconds)", RLIMIT_CPU, 0},
    {'u', "max user processes", RLIMIT_NPROC, 0},
    {'v', "virtual memory (kb)", RLIMIT_AS, 10},
    {'x', "file locks", RLIMIT_LOCKS, 0},
};

void print_limit(const LimitInfo &l, bool hard, bool header)
{
    struct rlimit r;
    getrlimit(l.resource, &r);
    if (header)
        sh_out_printf("%-32s(-%c) ", l.name, l.letter);
    rlim_t v = hard ? r.rlim_max : r.rlim_cur;
    // Tested before the shift, which would turn the special value into an ordinary number.
    if (v == RLIM_INFINITY)
        sh_out_printf("unlimited\n");
    else
        sh_out_printf("%llu\n", static_cast<unsigned long long>(v >> l.shift));
}

}  // namespace

// First collects the limits asked for, each with an optional value, then shows or sets them in
// that order. It scans its own options because a value after a letter is optional, which
// sh_builtin_option cannot express.
int sh_builtin_ulimit(int, char **argv)
{
    bool hard = false, soft = false, all = false;
    struct Wanted {
        const LimitInfo *info;
        const char *value;
    };
    std::vector<Wanted> wanted;
    char **a = argv + 1;
    for (; *a && (*a)[0] == '-' && (*a)[1]; a++) {
        if (strcmp(*a, "--") == 0) {
            a++;
            break;
        }
        for (const char *p = *a + 1; *p; p++) {
            if (*p == 'H') {
                hard = true;
            } else if (*p == 'S') {
                soft = true;
            } else if (*p == 'a') {
                all = true;
            } else {
                const LimitInfo *info = nullptr;
                for (const LimitInfo &l : limits)
                    if (l.letter == *p)
                        info = &l;
                if (!info)
                    sh_error("illegal option -%c", *p);
                const char *value = nullptr;
                // Only the last letter of a group can take the next argument, and only if that
                // does not start with "-". Stepping a onto the value here makes the outer loop
                // continue after it.
                if (!p[1] && a[1] && a[1][0] != '-') {
                    value = a[1];
                    a++;
                    wanted.push_back({info, value});
                    goto next_arg;
                }
                wanted.push_back({info, nullptr});
            }
        }
    next_arg:;
    }
    // A number without a letter is for the file size. Otherwise it goes to the last letter if that
    // has no value yet, as in "ulimit -nS 512", where n was not last in its group.
    if (*a && wanted.empty())
        wanted.push_back({&limits[3], *a});
    else if (*a && !wanted.empty() && !wanted.back().value)
        wanted.back().value = *a;
    if (all) {
        for (const LimitInfo &l : limits)
            print_limit(l, hard && !soft, true);
        return 0;
    }
    if (wanted.empty())
        wanted.push_back({&limits[3], nullptr});
    // With several limits each line needs its name, while a single one prints the bare number for
    // use in scripts.
    const bool headers = wanted.size() > 1;
    for (const Wanted &w : wanted) {
        if (!w.value) {
            print_limit(*w.info, hard && !soft, headers);
            continue;
        }
        rlim_t v;
        if (strcmp(w.value, "unlimited") == 0) {
            v = RLIM_INFINITY;
        } else {
            const unsigned long long n = strtoull(w.value, nullptr, 10);
            // Shifting back must give n again, or high bits were lost. The limit of 19 digits
            // keeps strtoull below its own maximum, so its result is exact. For "-f 8" the value
            // is 8 << 9 = 4096 bytes.
            v = rlim_t(n) << w.info->shift;
            // A number whose bytes do not fit the limit's type is refused too.
            if (!*w.value || strspn(w.value, "0123456789") != strlen(w.value) || strlen(w.value) > 19 ||
                (v >> w.info->shift) != n) {
                sh_flush_all();
                sh_warn("invalid number '%s'", w.value);
                return 1;
            }
        }
        // The present pair is fetched first, so that the half not chosen with -H or -S keeps its
        // value. With neither letter, or with both, the two are set together.
        struct rlimit r;
        getrlimit(w.info->resource, &r);
        if (hard || !soft)
            r.rlim_max = v;
        if (soft || !hard)
            r.rlim_cur = v;
        // Limits set in earlier turns of the loop stay in force if a later one fails.
        if (setrlimit(w.info->resource, &r) != 0) {
            sh_warn("error setting limit (%s)", strerror(errno));
            return 1;
        }
    }
    return 0;
}

int sh_builtin_umask(int, char **argv)
{
    bool symbolic = false;
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, "S")) != 0)
        symbolic = true;
    const char *mode = *sh_option_cursor;
    // umask() can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    if (!mode) {
        if (symbolic) {
            // The symbolic form shows what is permitted, the opposite of the mask: 022 leaves 0755
            // and prints u=rwx,g=rx,o=rx.
            const mode_t allowed = ~mask & 0777;
            std::string out;
            const char who[] = "ugo";
            for (int i = 0; i < 3; i++) {
                if (i)
                    out.push_back(',');
                out.push_back(who[i]);
                out.push_back('=');
                // The shifts are 6, 3 and 0, matching the places of user, group and others in the
                // mode.
                int shift = 6 - 3 * i;
                if (allowed & (4 << shift))
                    out.push_back('r');
                if (allowed & (2 << shift))
                    out.push_back('w');
                if (allowed & (1 << shift))
                    out.push_back('x');
            }
            sh_out_printf("%s\n", out.c_str());
        } else {
            sh_out_printf("%04o\n", unsigned(mask));
        }
        return 0;
    }
    uint32_t newmask;
    if (mode[0] >= '0' && mode[0] <= '9') {
        char *end;
        unsigned long v = strtoul(mode, &end, 8);
        // strtoul stops at the first character that is no octal digit, so "08" leaves text behind
        // and is refused.
        if (*end || v > 0777)
            sh_error("illegal mode: %s", mode);
        newmask = uint32_t(v);
    } else {
        // A symbolic mode is applied to the permitted bits and the result is turned back into a
        // mask. With mask 022 the start is 0755; if the outcome is 0775, the new mask is 0002.
        uint32_t allowed = mode_parse_spec(mode, ~mask & 0777);
        if (allowed == MODE_INVALID || allowed > 0777)
            sh_error("illegal mode: %s", mode);
        newmask = ~allowed & 0777;
    }
    umask(mode_t(newmask));
    return 0;
}

// Prints user and system time, first for the shell itself and then for the children it has waited
// for.
int sh_builtin_times(int, char **)
{
    struct tms t;
    times(&t);
    const unsigned hz = sys_clock_ticks();
    auto show = [&](clock_t ticks) {
        // Goes through milliseconds to keep the fraction: at 100 ticks a second, 12345 ticks are
        // 123450 ms, shown as 2m3.450s.
        unsigned long long ms = static_cast<unsigned long long>(ticks) * 1000 / hz;
        sh_out_printf("%um%u.%03us", unsigned(ms / 60000), unsigned(ms / 1000 % 60), unsigned(ms % 1000));
    };
    show(t.tms_utime);
    sh_out_text(" ");
    show(t.tms_stime);
    sh_out_text("\n");
    show(t.tms_cutime);
    sh_out_text(" ");
    show(t.tms_cstime);
    sh_out_text("\n");
    return 0;
}

int sh_builtin_let(int argc, char **argv)
{
    if (argc < 2)
        sh_error("expression expected");
    int64_t v = 0;
    // Each argument is a separate expression, and all are evaluated for their assignments; only
    // the last value counts.
    for (int i = 1; i < argc; i++)
        v = sh_arith_or_raise(argv[i]);
    // A shell status of 0 means success, so the result is turned round: "let x=5 x-5" ends with 0
    // and returns 1.
    return v != 0 ? 0 : 1;
}
