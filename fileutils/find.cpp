// find: walk directory trees from the starting paths and apply a compiled
// expression of tests and actions to every file found.
//
// The expression is a list of groups (alternatives, joined by -o); each
// group is a list of actions that must all be true (joined by -a or by
// nothing).  "!" inverts the next action and "( ... )" nests a whole
// expression as one action.  Commands of -exec and -ok go through the
// shared runner, so applets run without an exec when their flags allow.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "modes.h"
#include "numbers.h"
#include "spawn.h"
#include "strutil.h"
#include "treewalk.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// Result bits of an action.
constexpr uint32_t FIND_TRUE = 1;
constexpr uint32_t FIND_NO_DESCEND = 2;

// The tree walk's "skip the contents" answer of a directory callback.
constexpr int WALK_SKIP_CONTENTS = 2;

struct FindAction;
using FindTest = uint32_t (*)(const char *path, const struct stat *st, FindAction *action);

// One -exec or -ok.
struct FindExecAction {
    std::vector<char *> words;    // point into the argument vector
    std::vector<size_t> braces;   // "{}" occurrences in each word
    bool ok;                      // -ok: ask first
    bool batch;                   // the "{} +" form
    std::vector<std::string> names;  // collected by the "+" form
    size_t total;                 // their size as counted against the limit
};

struct FindExpression;

// One compiled test or action with whichever parameters it uses.
struct FindAction {
    FindTest test;
    bool invert;
    const char *pattern;  // -name, -path, -regex text
    bool fold;            // -iname, -ipath
    uint32_t mode;        // -perm bits; -type file-type bits
    char prefix;          // -perm '-', '/' or 0; '+' / '-' / 0 of numeric tests
    char field;           // 'm', 'a' or 'c' of the time tests
    uint32_t unit;        // seconds per unit of the time tests
    uint64_t number;      // the magnitude of numeric tests; -inum
    dev_t device;         // -samefile
    ino_t inode;
    uint32_t id;          // -user, -group
    time_t time;          // -newer
    regex_t *regex;
    FindExpression *nested;
    FindExecAction *exec;
};

struct FindExpression {
    std::vector<std::vector<FindAction *>> groups;
};

// A directory whose turn comes after its contents (-depth).
struct FindPendingDir {
    std::string path;
    struct stat st;
    int depth;
};

// Process-wide state of one find run.
struct FindState {
    std::vector<dev_t> devices;   // of the starting paths, for -xdev
    int mindepth = 0;
    int maxdepth = INT32_MAX;
    FindExpression *expression = nullptr;
    bool print_default = true;    // until -print, -print0, -exec or -ok
    bool xdev = false;
    bool contents_first = false;  // -depth
    // -depth: directories met whose contents are still being walked.
    std::vector<FindPendingDir> pending;
    int status = 0;
    uint32_t walk_flags = WALK_RECURSE;
    bool needs_status = false;    // some test looks past the file type
    unsigned nesting = 0;         // groups open while the expression is parsed
    // Where the file being looked at is: its directory and its name there
    // (AT_FDCWD and the whole path when no directory is at hand), and its
    // last component when the walk gave it (else NULL).
    int at_fd = AT_FDCWD;
    const char *at_name = nullptr;
    const char *base_name = nullptr;
    size_t arg_limit = 0;         // for the "+" form of -exec
    time_t now = 0;
    // Storage; records never move once made.
    std::deque<FindAction> actions;
    std::deque<FindExpression> expressions;
    std::deque<FindExecAction> execs;
    std::deque<regex_t> regexes;
    ~FindState()
    {
        for (regex_t &r : regexes)
            regfree(&r);
    }
};

FindState *g_find;

// ---- Parameter words ---------------------------------------------------------

constexpr char FindParameterTable[] =
    "-follow\0" "-xdev\0" "-depth\0" "-a\0" "-o\0" "!\0" "-and\0" "-or\0" "-not\0"
    "-print\0" "-print0\0" "-prune\0" "-quit\0" "-empty\0" "-exec\0" "-ok\0"
    "-executable\0" "(\0"
    // From here on every word takes an argument.
    "-name\0" "-iname\0" "-path\0" "-wholename\0" "-ipath\0" "-regex\0" "-type\0"
    "-perm\0" "-mtime\0" "-atime\0" "-ctime\0" "-mmin\0" "-amin\0" "-cmin\0"
    "-newer\0" "-inum\0" "-samefile\0" "-user\0" "-group\0" "-size\0" "-links\0"
    "-mindepth\0" "-maxdepth\0";

enum FindParameter {
    PARM_FOLLOW, PARM_XDEV, PARM_DEPTH, PARM_A, PARM_O, PARM_BANG, PARM_AND, PARM_OR,
    PARM_NOT, PARM_PRINT, PARM_PRINT0, PARM_PRUNE, PARM_QUIT, PARM_EMPTY, PARM_EXEC,
    PARM_OK, PARM_EXECUTABLE, PARM_PAREN,
    PARM_NAME, PARM_INAME, PARM_PATH, PARM_WHOLENAME, PARM_IPATH, PARM_REGEX, PARM_TYPE,
    PARM_PERM, PARM_MTIME, PARM_ATIME, PARM_CTIME, PARM_MMIN, PARM_AMIN, PARM_CMIN,
    PARM_NEWER, PARM_INUM, PARM_SAMEFILE, PARM_USER, PARM_GROUP, PARM_SIZE, PARM_LINKS,
    PARM_MINDEPTH, PARM_MAXDEPTH,
};

// -size units; a number without one counts 512-byte blocks.
constexpr UnitSuffix FIND_SIZE_SUFFIXES[] = {
    {"c", 1}, {"w", 2}, {"b", 512}, {"k", 1024}, {"", 512}, {"", 0},
};

// ---- Commands ----------------------------------------------------------------

// Runs argv and waits: its status, or -1 after a message naming the
// command when it could not be started.
int exec_run(char **argv)
{
    const ChildStatus r = spawn_run_command_wait(argv);
    if (r < 0) {
        msg_print_error_errno_text(argv[0]);
        g_find->status = 1;
    }
    return r;
}

// Runs a "+" command with the names collected so far and forgets them.
// 0, or nonzero when the command failed (the exit status becomes 1).
int exec_run_batch(FindExecAction *x)
{
    std::vector<char *> argv;
    std::vector<char *> owned;
    for (size_t i = 0; i < x->words.size(); i++) {
        if (!x->braces[i]) {
            argv.push_back(x->words[i]);
            continue;
        }
        for (const std::string &name : x->names) {
            char *word = str_replace_all_alloc(x->words[i], 1, "{}", name.c_str());
            owned.push_back(word);
            argv.push_back(word);
        }
    }
    argv.push_back(nullptr);
    const int r = exec_run(argv.data());
    for (char *p : owned)
        free(p);
    x->names.clear();
    x->total = 0;
    if (r != 0)
        g_find->status = 1;
    return r;
}

// Runs every "+" command that still holds names.
void exec_run_pending_batches()
{
    for (FindExecAction &x : g_find->execs) {
        if (x.batch && !x.names.empty())
            exec_run_batch(&x);
    }
}

uint32_t act_exec(const char *path, const struct stat *, FindAction *action)
{
    FindExecAction *x = action->exec;
    if (x->batch) {
        x->names.emplace_back(path);
        x->total += strlen(path) + 5;
        if (x->total >= g_find->arg_limit)
            exec_run_batch(x);
        return FIND_TRUE;
    }

    std::vector<char *> argv;
    std::vector<char *> owned;
    for (size_t i = 0; i < x->words.size(); i++) {
        char *word = x->words[i];
        if (x->braces[i]) {
            word = str_replace_all_alloc(word, x->braces[i], "{}", path);
            owned.push_back(word);
        }
        argv.push_back(word);
    }
    argv.push_back(nullptr);

    uint32_t result = 0;
    bool run = true;
    if (x->ok) {
        std::string prompt;
        for (size_t i = 0; argv[i]; i++) {
            prompt += argv[i];
            prompt += ' ';
        }
        prompt += '?';
        stdio_flush_every_stream();
        fd_write_all(STDERR_FILENO, prompt.data(), prompt.size());
        run = read_yes_no_answer_stdin() != 0;
    }
    if (run && exec_run(argv.data()) == 0)
        result = FIND_TRUE;
    for (char *p : owned)
        free(p);
    return result;
}

// ---- Tests and actions -------------------------------------------------------

uint32_t act_name(const char *path, const struct stat *, FindAction *action)
{
    const int flags = action->fold ? FNM_CASEFOLD : 0;
    if (g_find->base_name)
        return fnmatch(action->pattern, g_find->base_name, flags) == 0 ? FIND_TRUE : 0;
    // The last component, trailing slashes ignored ("/" stays "/").
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    if (start == end && end > 0)
        start = end - 1;  // the path is "/" (or slashes only)
    const std::string base(path + start, end - start);
    return fnmatch(action->pattern, base.c_str(), flags) == 0 ? FIND_TRUE : 0;
}

uint32_t act_path(const char *path, const struct stat *, FindAction *action)
{
    return fnmatch(action->pattern, path, action->fold ? FNM_CASEFOLD : 0) == 0 ? FIND_TRUE
                                                                                : 0;
}

uint32_t act_regex(const char *path, const struct stat *, FindAction *action)
{
    regmatch_t match;
    if (regexec(action->regex, path, 1, &match, 0) != 0)
        return 0;
    return match.rm_so == 0 && size_t(match.rm_eo) == strlen(path) ? FIND_TRUE : 0;
}

uint32_t act_type(const char *, const struct stat *st, FindAction *action)
{
    return uint32_t(st->st_mode & S_IFMT) == action->mode ? FIND_TRUE : 0;
}

uint32_t act_perm(const char *, const struct stat *st, FindAction *action)
{
    const uint32_t bits = st->st_mode & 07777;
    switch (action->prefix) {
    case '-':
        return (bits & action->mode) == action->mode ? FIND_TRUE : 0;
    case '/':
        return (bits & action->mode) != 0 ? FIND_TRUE : 0;
    default:
        return bits == action->mode ? FIND_TRUE : 0;
    }
}

// "+N" greater, "-N" smaller, "N" equal.
uint32_t compare_number(uint64_t value, const FindAction *action)
{
    switch (action->prefix) {
    case '+':
        return value > action->number ? FIND_TRUE : 0;
    case '-':
        return value < action->number ? FIND_TRUE : 0;
    default:
        return value == action->number ? FIND_TRUE : 0;
    }
}

uint32_t act_time(const char *, const struct stat *st, FindAction *action)
{
    const time_t when = action->field == 'a'   ? st->st_atim.tv_sec
                        : action->field == 'c' ? st->st_ctim.tv_sec
                                               : st->st_mtim.tv_sec;
    const int64_t age = int64_t(g_find->now) - int64_t(when);
    if (age < 0)  // from the future: younger than any N units
        return action->prefix == '-' ? FIND_TRUE : 0;
    // Whole units of age: "+N" at least N+1, "-N" fewer than N, "N" exactly N.
    return compare_number(uint64_t(age) / action->unit, action);
}

uint32_t act_newer(const char *, const struct stat *st, FindAction *action)
{
    return st->st_mtim.tv_sec > action->time ? FIND_TRUE : 0;
}

uint32_t act_inum(const char *, const struct stat *st, FindAction *action)
{
    return uint64_t(st->st_ino) == action->number ? FIND_TRUE : 0;
}

uint32_t act_samefile(const char *, const struct stat *st, FindAction *action)
{
    return st->st_dev == action->device && st->st_ino == action->inode ? FIND_TRUE : 0;
}

uint32_t act_user(const char *, const struct stat *st, FindAction *action)
{
    return st->st_uid == action->id ? FIND_TRUE : 0;
}

uint32_t act_group(const char *, const struct stat *st, FindAction *action)
{
    return st->st_gid == action->id ? FIND_TRUE : 0;
}

uint32_t act_size(const char *, const struct stat *st, FindAction *action)
{
    return compare_number(uint64_t(st->st_size), action);
}

uint32_t act_links(const char *, const struct stat *st, FindAction *action)
{
    return compare_number(uint64_t(st->st_nlink), action);
}

uint32_t act_empty(const char *path, const struct stat *st, FindAction *)
{
    if (S_ISREG(st->st_mode))
        return st->st_size == 0 ? FIND_TRUE : 0;
    if (!S_ISDIR(st->st_mode))
        return 0;
    const int fd = openat(g_find->at_fd, g_find->at_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        const int e = errno;
        if (fd >= 0)
            close(fd);
        errno = e;
        msg_print_error_errno_text(path);
        return 0;
    }
    uint32_t result = FIND_TRUE;
    while (const struct dirent *entry = readdir(dir)) {
        const char *n = entry->d_name;
        if (!(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))) {
            result = 0;
            break;
        }
    }
    closedir(dir);
    return result;
}

uint32_t act_executable(const char *, const struct stat *, FindAction *)
{
    return faccessat(g_find->at_fd, g_find->at_name, X_OK, 0) == 0 ? FIND_TRUE : 0;
}

uint32_t act_print(const char *path, const struct stat *, FindAction *)
{
    fputs(path, stdout);
    putchar('\n');
    return FIND_TRUE;
}

uint32_t act_print0(const char *path, const struct stat *, FindAction *)
{
    fputs(path, stdout);
    putchar('\0');
    return FIND_TRUE;
}

uint32_t act_prune(const char *, const struct stat *, FindAction *)
{
    return FIND_TRUE | FIND_NO_DESCEND;
}

// Ends find with its exit status; names collected for "+" commands are
// not dropped on the way out.
[[noreturn]] void find_finish()
{
    exec_run_pending_batches();
    msg_flush_stdout_exit(g_find->status);
}

uint32_t act_quit(const char *, const struct stat *, FindAction *) { find_finish(); }

uint32_t find_evaluate(FindExpression *expression, const char *path, const struct stat *st);

uint32_t act_nested(const char *path, const struct stat *st, FindAction *action)
{
    return find_evaluate(action->nested, path, st);
}

// Groups in order; in a group the actions until one is false; the first
// group whose actions are all true makes the expression true.  The
// do-not-descend bit of every evaluated action is kept.
uint32_t find_evaluate(FindExpression *expression, const char *path, const struct stat *st)
{
    uint32_t kept = 0;
    for (const std::vector<FindAction *> &group : expression->groups) {
        bool all_true = true;
        for (FindAction *action : group) {
            const uint32_t r = action->test(path, st, action);
            kept |= r & FIND_NO_DESCEND;
            if (((r & FIND_TRUE) != 0) == action->invert) {
                all_true = false;
                break;
            }
        }
        if (all_true)
            return kept | FIND_TRUE;
    }
    return kept;
}

// ---- Parsing -----------------------------------------------------------------

// "+N", "-N" or "N": the sign goes to prefix, the magnitude comes back.
// Number errors show the whole argument.
uint64_t parse_signed_number(FindAction *action, const char *text, const UnitSuffix *suffixes)
{
    const int64_t value = num_parse_i64_sfx_or_die(text, suffixes);
    action->prefix = (text[0] == '+' || text[0] == '-') ? text[0] : 0;
    return value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
}

// stat (or lstat when links are not followed) for -samefile and -xdev.
int find_stat(const char *path, struct stat *st)
{
    const bool follow = g_find->walk_flags & (WALK_FOLLOW_ALL | WALK_FOLLOW_TOP);
    return follow ? stat(path, st) : lstat(path, st);
}

FindExecAction *parse_exec(char **&argp, char **end, const char *word, bool ok)
{
    FindExecAction *x = &g_find->execs.emplace_back();
    x->ok = ok;
    size_t braces = 0;
    char **p = argp;
    for (; p < end; p++) {
        if (strcmp(*p, ";") == 0)
            break;
        if (!ok && strcmp(*p, "+") == 0) {
            x->batch = true;
            break;
        }
        x->words.push_back(*p);
        x->braces.push_back(str_count_occurrences(*p, "{}"));
        braces += x->braces.back();
    }
    if (p == end || x->words.empty())
        msg_die("%s requires an argument", word);
    if (x->batch && braces != 1)
        msg_die("only one '{}' allowed for -exec +");
    argp = p + 1;
    return x;
}

FindExpression *parse_expression(char **argp, char **end);

// Parses one word (and its arguments) at argp into expression; argp moves
// past what was used.  invert carries a pending "!" to the next action.
void parse_word(FindExpression *expression, char **&argp, char **end, bool &invert)
{
    FindState &f = *g_find;
    const char *word = *argp++;
    const int parm = str_index_in_list(FindParameterTable, word);
    if (parm < 0) {
        msg_print_error("unrecognized: %s", word);
        applet_print_usage_exit();
    }
    const char *arg = nullptr;
    if (parm >= PARM_NAME) {
        if (argp >= end)
            msg_die("%s requires an argument", word);
        arg = *argp++;
    }

    FindAction *action = nullptr;
    auto new_action = [&](FindTest test) {
        action = &f.actions.emplace_back();
        action->test = test;
        return action;
    };

    switch (parm) {
    case PARM_FOLLOW:
        f.walk_flags |= WALK_FOLLOW_ALL | WALK_DANGLING_TO_FILE;
        return;
    case PARM_XDEV:
        f.xdev = true;
        f.needs_status = true;
        return;
    case PARM_DEPTH:
        f.contents_first = true;
        return;
    case PARM_A:
    case PARM_AND:
        return;
    case PARM_O:
    case PARM_OR:
        expression->groups.emplace_back();
        return;
    case PARM_BANG:
    case PARM_NOT:
        invert = !invert;
        return;
    case PARM_MINDEPTH:
        f.mindepth = num_parse_nonneg_int_or_die(arg);
        return;
    case PARM_MAXDEPTH:
        f.maxdepth = num_parse_nonneg_int_or_die(arg);
        return;

    case PARM_PRINT:
        f.print_default = false;
        new_action(act_print);
        break;
    case PARM_PRINT0:
        f.print_default = false;
        new_action(act_print0);
        break;
    case PARM_PRUNE:
        new_action(act_prune);
        break;
    case PARM_QUIT:
        new_action(act_quit);
        break;
    case PARM_EMPTY:
        f.needs_status = true;
        new_action(act_empty);
        break;
    case PARM_EXECUTABLE:
        new_action(act_executable);
        break;
    case PARM_EXEC:
    case PARM_OK:
        f.print_default = false;
        new_action(act_exec)->exec = parse_exec(argp, end, word, parm == PARM_OK);
        break;
    case PARM_PAREN: {
        // This scan passes over every group inside this one, so a nesting
        // too deep for the recursion below is found before it starts.
        unsigned level = 1;
        char **close = argp;
        for (; close < end; close++) {
            if (strcmp(*close, "(") == 0) {
                if (f.nesting + ++level > NESTING_MAX)
                    msg_die("expression nested too deeply");
            } else if (strcmp(*close, ")") == 0 && --level == 0) {
                break;
            }
        }
        if (close == end)
            msg_die("unpaired '('");
        f.nesting++;
        FindExpression *nested = parse_expression(argp, close);
        f.nesting--;
        new_action(act_nested)->nested = nested;
        argp = close + 1;
        break;
    }

    case PARM_NAME:
    case PARM_INAME:
        new_action(act_name);
        action->pattern = arg;
        action->fold = parm == PARM_INAME;
        break;
    case PARM_PATH:
    case PARM_WHOLENAME:
    case PARM_IPATH:
        new_action(act_path);
        action->pattern = arg;
        action->fold = parm == PARM_IPATH;
        break;
    case PARM_REGEX:
        new_action(act_regex);
        action->pattern = arg;
        action->regex = &f.regexes.emplace_back();
        re_compile_or_die(action->regex, arg, 0);
        break;
    case PARM_TYPE: {
        static const char letters[] = "bcdflps";
        static const uint32_t types[] = {S_IFBLK, S_IFCHR, S_IFDIR, S_IFREG,
                                         S_IFLNK, S_IFIFO, S_IFSOCK};
        const char *at = arg[0] && !arg[1] ? strchr(letters, arg[0]) : nullptr;
        if (!at)
            msg_die("invalid argument '%s' to '%s'", arg, word);
        new_action(act_type);
        action->mode = types[at - letters];
        break;
    }
    case PARM_PERM: {
        f.needs_status = true;
        new_action(act_perm);
        const char *text = arg;
        if (*text == '-' || *text == '/' || *text == '+') {
            action->prefix = *text == '-' ? '-' : '/';
            text++;
        }
        action->mode = mode_parse_spec(text, 0);
        if (action->mode == MODE_INVALID)
            msg_die("invalid mode '%s'", arg);
        break;
    }
    case PARM_MTIME:
    case PARM_ATIME:
    case PARM_CTIME:
    case PARM_MMIN:
    case PARM_AMIN:
    case PARM_CMIN: {
        f.needs_status = true;
        new_action(act_time);
        action->field = "mac"[(parm - PARM_MTIME) % 3];
        action->unit = parm >= PARM_MMIN ? 60 : 86400;
        action->number = parse_signed_number(action, arg, nullptr);
        break;
    }
    case PARM_NEWER: {
        f.needs_status = true;
        struct stat st;
        path_stat_or_die(arg, &st);
        new_action(act_newer)->time = st.st_mtim.tv_sec;
        break;
    }
    case PARM_INUM:
        f.needs_status = true;
        new_action(act_inum)->number = num_parse_u64_or_die(arg);
        break;
    case PARM_SAMEFILE: {
        f.needs_status = true;
        struct stat st;
        if (find_stat(arg, &st) != 0)
            msg_die_errno("can't stat '%s'", arg);
        new_action(act_samefile);
        action->device = st.st_dev;
        action->inode = st.st_ino;
        break;
    }
    case PARM_USER:
        f.needs_status = true;
        new_action(act_user)->id = pw_id_from_text(arg, pw_uid_of_user_name_or_die);
        break;
    case PARM_GROUP:
        f.needs_status = true;
        new_action(act_group)->id = pw_id_from_text(arg, pw_gid_of_group_name_or_die);
        break;
    case PARM_SIZE:
        f.needs_status = true;
        new_action(act_size);
        action->number = parse_signed_number(action, arg, FIND_SIZE_SUFFIXES);
        break;
    case PARM_LINKS:
        f.needs_status = true;
        new_action(act_links);
        action->number = parse_signed_number(action, arg, nullptr);
        break;
    }

    action->invert = invert;
    invert = false;
    expression->groups.back().push_back(action);
}

// Parses the words from argp up to end into a new expression.
FindExpression *parse_expression(char **argp, char **end)
{
    FindExpression *expression = &g_find->expressions.emplace_back();
    expression->groups.emplace_back();
    bool invert = false;
    while (argp < end)
        parse_word(expression, argp, end, invert);
    return expression;
}

// ---- The walk ----------------------------------------------------------------

bool on_start_device(dev_t device)
{
    for (dev_t d : g_find->devices) {
        if (d == device)
            return true;
    }
    return false;
}

// Acts on a file met in the walk: evaluates the expression and, when it
// is true and holds no action that prints or runs a command, prints the
// path.
uint32_t find_act_on(const char *path, const struct stat *st)
{
    const uint32_t r = find_evaluate(g_find->expression, path, st);
    if ((r & FIND_TRUE) && g_find->print_default) {
        fputs(path, stdout);
        putchar('\n');
    }
    return r;
}

// -depth: acts on the directories left at depth or deeper, whose contents
// the walk has finished.
void find_act_on_pending(int depth)
{
    std::vector<FindPendingDir> &pending = g_find->pending;
    while (!pending.empty() && pending.back().depth >= depth) {
        const FindPendingDir &dir = pending.back();
        // The walk has left the directory that held it.
        g_find->at_fd = AT_FDCWD;
        g_find->at_name = dir.path.c_str();
        g_find->base_name = nullptr;
        find_act_on(dir.path.c_str(), &dir.st);
        pending.pop_back();
    }
}

// The walk callback for every file and directory.  The walk always runs
// directories first, so that -maxdepth and -xdev keep it out of what it
// need not read; under -depth a directory is held back and acted on once
// the walk has left it.
int find_visit(TreeWalk *walk, const char *path, const struct stat *st)
{
    FindState &f = *g_find;
    const int depth = int(walk->depth);
    if (f.contents_first)
        find_act_on_pending(depth);
    if (depth > f.maxdepth)
        return WALK_SKIP_CONTENTS;
    const bool stop = (f.xdev && S_ISDIR(st->st_mode) && !on_start_device(st->st_dev)) ||
                      depth == f.maxdepth;
    if (depth < f.mindepth)
        return stop ? WALK_SKIP_CONTENTS : 1;

    if (f.contents_first && S_ISDIR(st->st_mode) && !stop) {
        f.pending.push_back({path, *st, depth});
        return 1;
    }
    f.at_fd = walk->dir_fd;
    f.at_name = walk->name;
    f.base_name = depth > 0 ? walk->name : nullptr;
    const uint32_t r = find_act_on(path, st);
    return stop || (r & FIND_NO_DESCEND) ? WALK_SKIP_CONTENTS : 1;
}

bool is_option_word(const char *arg)
{
    if (arg[0] != '-' || !arg[1])
        return false;
    return arg[strspn(arg + 1, "HLP") + 1] == '\0';
}

}  // namespace

int find_applet(int argc, char **argv)
{
    FindState state;
    g_find = &state;
    state.now = time(nullptr);
    const uint32_t limit = sys_arg_max_capped();
    state.arg_limit = limit > 4096 ? limit - 2048 : 2048;

    // Leading -H, -L, -P (in any combination) and "--".
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        if (!is_option_word(arg))
            break;
        for (const char *p = arg + 1; *p; p++) {
            if (*p == 'H')
                state.walk_flags |= WALK_FOLLOW_TOP | WALK_DANGLING_TO_FILE;
            else if (*p == 'L')
                state.walk_flags |= WALK_FOLLOW_ALL | WALK_DANGLING_TO_FILE;
        }
    }

    // Starting paths up to the first word that begins with '-' or is "!"
    // or "(".
    char **paths = argv + i;
    int path_count = 0;
    while (i < argc && argv[i][0] != '-' && strcmp(argv[i], "!") != 0 &&
           strcmp(argv[i], "(") != 0) {
        i++;
        path_count++;
    }
    static char dot[] = ".";
    static char *default_paths[] = {dot, nullptr};
    if (path_count == 0) {
        paths = default_paths;
        path_count = 1;
    }

    state.expression = parse_expression(argv + i, argv + argc);

    if (state.xdev) {
        for (int n = 0; n < path_count; n++) {
            struct stat st;
            if (find_stat(paths[n], &st) == 0)
                state.devices.push_back(st.st_dev);
        }
    }

    // Without tests that look at more than the type, the walk need not
    // examine every file.
    if (!state.needs_status)
        state.walk_flags |= WALK_TYPE_ONLY;
    for (int n = 0; n < path_count; n++) {
        if (!path_walk_tree(paths[n], state.walk_flags, find_visit, find_visit, nullptr))
            state.status = 1;
        find_act_on_pending(0);
    }
    find_finish();
}
