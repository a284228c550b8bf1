// Command lookup and execution: functions and remembered programs in the
// command table, the builtins, the toolbox's own applets (ahead of PATH)
// and programs along PATH; running the chosen command in this (usually
// freshly forked) process; hash, type, command and help.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/applet.h"
#include "core/lineedit.h"
#include "core/signals.h"
#include "core/spawn.h"
#include "core/wrappers.h"
#include "lexer.h"

// Search path for command -p. sh_builtin_command hands it to describe, which then sets
// LOOKUP_OTHER_PATH so that a program found along it is not remembered under a position that only
// makes sense for PATH.
const char sh_default_path[] = "/bin:/usr/bin";

// Kept in byte order of the names after their first character, because sh_builtin_find searches by
// halving. That first character is a digit and not part of the command name. The three pointers
// below the table pick entries by position, so adding or removing a line ahead of them means
// changing their numbers too.
const BuiltinEntry sh_builtins[] = {
    {"3.", sh_builtin_dot},
    {"3:", sh_builtin_colon},
    {"2[", sh_builtin_test},
    {"2[[", sh_builtin_test},
    {"6alias", sh_builtin_alias},
    {"2bg", sh_builtin_fg},
    {"3break", sh_builtin_break},
    {"2cd", sh_builtin_cd},
    {"0chdir", sh_builtin_cd},
    {"2command", sh_builtin_command},
    {"3continue", sh_builtin_break},
    {"2echo", sh_builtin_echo},
    {"3eval", sh_builtin_eval},
    {"3exec", sh_builtin_exec},
    {"3exit", sh_builtin_exit},
    {"7export", sh_builtin_export},
    {"2false", sh_builtin_false},
    {"2fg", sh_builtin_fg},
    {"2getopts", sh_builtin_getopts},
    {"2hash", sh_builtin_hash},
    {"0help", sh_builtin_help},
    {"0history", sh_builtin_history},
    {"2jobs", sh_builtin_jobs},
    {"2kill", sh_builtin_kill},
    {"0let", sh_builtin_let},
    {"7local", sh_builtin_local},
    {"2printf", sh_builtin_printf},
    {"2pwd", sh_builtin_pwd},
    {"2read", sh_builtin_read},
    {"7readonly", sh_builtin_readonly},
    {"3return", sh_builtin_return},
    {"3set", sh_builtin_set},
    {"3shift", sh_builtin_shift},
    {"3source", sh_builtin_dot},
    {"2test", sh_builtin_test},
    {"3times", sh_builtin_times},
    {"3trap", sh_builtin_trap},
    {"2true", sh_builtin_colon},
    {"2type", sh_builtin_type},
    {"2ulimit", sh_builtin_ulimit},
    {"2umask", sh_builtin_umask},
    {"2unalias", sh_builtin_unalias},
    {"3unset", sh_builtin_unset},
    {"2wait", sh_builtin_wait},
};
const int sh_builtin_count = int(sizeof sh_builtins / sizeof sh_builtins[0]);
// Positions count from zero: "." is 0, command is 9, eval is 12 and exec is 13.
const BuiltinEntry *const sh_eval_builtin = &sh_builtins[12];
const BuiltinEntry *const sh_command_builtin = &sh_builtins[9];
const BuiltinEntry *const sh_exec_builtin = &sh_builtins[13];

// Binary search over sh_builtins. The result points into the static table, so it stays valid for
// the life of the process and must not be freed.
const BuiltinEntry *sh_builtin_find(const char *name)
{
    int lo = 0, hi = sh_builtin_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        // Most probes differ in the first byte: strcmp only when it agrees
        // (every command's name is looked up here).
        const char *entry = sh_builtins[mid].name + 1;
        // Bytes are compared unsigned, as strcmp does, so both comparisons agree on the order of
        // the table.
        int c = int(uint8_t(name[0])) - int(uint8_t(entry[0]));
        // Looking up "cd" probes history (too high), continue (same first byte, "d" sorts before
        // "ontinue"), alias (too low) and then cd itself. An empty name sorts before every entry
        // and ends in NULL.
        if (c == 0 && name[0])
            c = strcmp(name + 1, entry + 1);
        if (c == 0)
            return &sh_builtins[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

namespace {

// One link of a hash chain. The type says which of index, function and builtin is meaningful; the
// others may hold leftovers from an earlier type.
struct RememberedCommand {
    RememberedCommand *next;
    int index;                   // programs: PATH index
    // Released through sh_function_release when the entry is removed or the function is defined
    // again.
    FunctionBlock *function;
    const BuiltinEntry *builtin;
    int type;
    // Set when the stored position can no longer be relied on. The entry stays listed, but
    // sh_resolve_command searches PATH again before using it.
    bool rehash;
    // The name runs on past the struct; command_find allocates the extra bytes, and this one byte
    // pays for the terminating NUL.
    char name[1];
};

constexpr int COMMAND_BUCKETS = 31;
RememberedCommand *command_table[COMMAND_BUCKETS];
// Index of the %builtin element in PATH, or -1 without one. Values below 1 both mean that builtins
// come before the PATH search, so tests compare with 0 or 1 and not with -1.
int builtin_position = -1;
// The option text of the last PATH element sh_path_next returned.
const char *path_option;

// Adds the bytes to the first byte times 16. For "ls" that is 1728 + 108 + 115 = 1951, which lands
// in bucket 29 of 31.
unsigned command_hash(const char *name)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    unsigned h = unsigned(*p) << 4;
    while (*p)
        h += *p++;
    return (h & 0x7fff) % COMMAND_BUCKETS;
}

// Returns the address of the link that points to the entry, or of the NULL link that ends its
// chain. That one result serves lookup, appending and unlinking without a separate "previous"
// pointer.
RememberedCommand **command_slot(const char *name)
{
    RememberedCommand **slot = &command_table[command_hash(name)];
    while (*slot && strcmp((*slot)->name, name) != 0)
        slot = &(*slot)->next;
    return slot;
}

RememberedCommand *command_find(const char *name, bool create)
{
    RememberedCommand **slot = command_slot(name);
    if (*slot || !create)
        return *slot;
    // Interrupts are held off while the entry is allocated and linked in, so that none can arrive
    // between the two.
    InterruptsOff off;
    size_t n = strlen(name);
    auto *e = static_cast<RememberedCommand *>(mem_alloc_zeroed_or_die(sizeof(RememberedCommand) + n));
    memcpy(e->name, name, n + 1);
    // Matches no command type yet; the caller that asked for creation must fill in the type and
    // its field.
    e->type = -1;
    *slot = e;
    return e;
}

// Unlinks through the slot, which afterwards points to the next entry. A loop that removes entries
// must therefore not advance after calling this.
void command_remove(RememberedCommand **slot)
{
    InterruptsOff off;
    RememberedCommand *e = *slot;
    *slot = e->next;
    if (e->type == CMD_FUNCTION && e->function)
        sh_function_release(e->function);
    free(e);
}

// The option is a pointer into the PATH string and has no terminator of its own, so the name must
// be followed by the end of the string or by ':'. "builtin:/bin" counts as builtin, "builtins"
// does not.
bool option_is(const char *option, const char *name)
{
    size_t n = strlen(name);
    return option && strncmp(option, name, n) == 0 && (option[n] == '\0' || option[n] == ':');
}

}  // namespace

char *sh_path_next(const char **cursor, const char *name, const char **option)
{
    // A NULL cursor means the list is used up. An empty string is still one empty element, and a
    // trailing ':' gives a last empty element too.
    const char *start = *cursor;
    if (!start)
        return nullptr;
    const char *end = strchr(start, ':');
    const char *elem_end = end ? end : start + strlen(start);
    const char *pct = nullptr;
    for (const char *p = start; p < elem_end; p++) {
        // A '%' that does not begin one of the two known options is an ordinary part of the
        // directory name.
        if (*p == '%' && (option_is(p + 1, "builtin") || option_is(p + 1, "func"))) {
            pct = p;
            break;
        }
    }
    const char *dir_end = pct ? pct : elem_end;
    size_t dlen = size_t(dir_end - start);
    size_t nlen = strlen(name);
    // Room for the directory, a '/', the name and a NUL: "/bin" and "ls" take 4 + 2 + 2 = 8 bytes.
    // The memory is on the shell stack, so callers in a loop hold a StackMark to give it back.
    char *out = static_cast<char *>(sh_stack_alloc(dlen + nlen + 2));
    memcpy(out, start, dlen);
    char *o = out + dlen;
    // An empty element adds no slash, so the candidate is the bare name, looked up in the current
    // directory.
    if (dlen && out[dlen - 1] != '/')
        *o++ = '/';
    memcpy(o, name, nlen + 1);
    path_option = pct ? pct + 1 : nullptr;
    if (option)
        *option = path_option;
    *cursor = end ? end + 1 : nullptr;
    return out;
}

// Works out where %builtin stands in the new PATH value: "/bin:%builtin:/usr/bin" gives 1. NULL,
// for no PATH at all, gives -1.
void sh_path_changed(const char *value)
{
    builtin_position = -1;
    int index = 0;
    const char *p = value;
    while (p) {
        const char *end = strchr(p, ':');
        const char *pct = strchr(p, '%');
        if (pct && (!end || pct < end) && option_is(pct + 1, "builtin")) {
            builtin_position = index;
            break;
        }
        index++;
        p = end ? end + 1 : nullptr;
    }
    // Must come after builtin_position is set, because the forgetting tests the new position.
    // Stored indexes count elements of the old PATH and would now name the wrong directories.
    sh_command_table_forget();
}

// Drops the entries whose meaning depends on PATH: programs, and non-regular builtins when
// %builtin stands behind some other element. Functions stay.
void sh_command_table_forget()
{
    for (RememberedCommand *&bucket : command_table) {
        RememberedCommand **slot = &bucket;
        while (*slot) {
            RememberedCommand *e = *slot;
            if (e->type == CMD_PROGRAM ||
                (e->type == CMD_BUILTIN && builtin_position > 0 &&
                 !(sh_builtin_class(e->builtin) & BUILTIN_REGULAR)))
                command_remove(slot);
            else
                slot = &e->next;
        }
    }
}

// Unlike sh_command_table_forget this keeps the entries, so hash can still list them, marked with
// '*'.
void sh_command_table_mark_rehash()
{
    for (RememberedCommand *bucket : command_table)
        for (RememberedCommand *e = bucket; e; e = e->next)
            if (e->type == CMD_PROGRAM)
                e->rehash = true;
}

// The block is stored as given, not copied, and the table releases it later. Any remembered
// program or builtin of the same name is overwritten in place.
void sh_define_function(const char *name, FunctionBlock *block)
{
    RememberedCommand *e = command_find(name, true);
    InterruptsOff off;
    if (e->type == CMD_FUNCTION && e->function)
        sh_function_release(e->function);
    e->type = CMD_FUNCTION;
    e->function = block;
    e->rehash = false;
}

// Removes the entry only when it is a function; a remembered program of that name is left alone
// and false is returned.
bool sh_unset_function(const char *name)
{
    RememberedCommand **slot = command_slot(name);
    if (*slot && (*slot)->type == CMD_FUNCTION) {
        command_remove(slot);
        return true;
    }
    return false;
}

// The index-th defined function's name in table order, or NULL.
const char *sh_function_name_at(int index)
{
    // The type is tested before index is counted down, so only functions are counted. Each call
    // starts again at the first bucket, so a caller stepping through 0, 1, 2 must not change the
    // table in between.
    for (RememberedCommand *bucket : command_table)
        for (RememberedCommand *e = bucket; e; e = e->next)
            if (e->type == CMD_FUNCTION && index-- == 0)
                return e->name;
    return nullptr;
}

static FunctionBlock *find_function(const char *name)
{
    RememberedCommand *e = *command_slot(name);
    return e && e->type == CMD_FUNCTION ? e->function : nullptr;
}

// Decides what a name stands for, in this order: a path with a slash, a remembered entry, a
// regular builtin, other builtins if %builtin does not move them back, an applet, then the
// elements of path. An index of 0 or more counts path elements, -1 means none, and -2 or less
// names an applet.
void sh_resolve_command(const char *name, CommandResult *result, int flags, const char *path)
{
    result->function = nullptr;
    result->builtin = nullptr;
    result->index = -1;
    if (strchr(name, '/')) {
        struct stat st;
        // Without LOOKUP_CHECK_SLASH the path is passed on untested, and a missing file shows up
        // only when it is executed.
        if ((flags & LOOKUP_CHECK_SLASH) && stat(name, &st) != 0) {
            result->type = CMD_NOT_FOUND;
            return;
        }
        result->type = CMD_PROGRAM;
        return;
    }
    // Remembered positions count elements of PATH, so they are neither used nor written for
    // another search path.
    const bool main_path = !(flags & LOOKUP_OTHER_PATH);
    if (!path)
        path = "";
    RememberedCommand **slot = command_slot(name);
    RememberedCommand *e = *slot;
    if (e) {
        if (e->type == CMD_FUNCTION) {
            // With LOOKUP_NO_FUNCTIONS the function is passed over and the search goes on below,
            // as if the name were not remembered.
            if (!(flags & LOOKUP_NO_FUNCTIONS)) {
                result->type = CMD_FUNCTION;
                result->function = e->function;
                return;
            }
        } else if (e->type == CMD_BUILTIN) {
            if (!(flags & LOOKUP_REGULAR_ONLY) || (sh_builtin_class(e->builtin) & BUILTIN_REGULAR)) {
                result->type = CMD_BUILTIN;
                result->builtin = e->builtin;
                return;
            }
        } else if (e->type == CMD_PROGRAM && !e->rehash && main_path) {
            result->type = CMD_PROGRAM;
            result->index = e->index;
            return;
        }
    }
    const BuiltinEntry *b = sh_builtin_find(name);
    if (b) {
        // Regular builtins win wherever %builtin stands in PATH.
        if (sh_builtin_class(b) & BUILTIN_REGULAR) {
            result->type = CMD_BUILTIN;
            result->builtin = b;
            return;
        }
        // With %builtin at index 1 or later, the other builtins wait until the PATH loop reaches
        // that element.
        if (builtin_position < 1 && !(flags & LOOKUP_REGULAR_ONLY)) {
            result->type = CMD_BUILTIN;
            result->builtin = b;
            return;
        }
    }
    if (flags & LOOKUP_REGULAR_ONLY) {
        result->type = CMD_NOT_FOUND;
        return;
    }
    int applet = applet_lookup_index(name);
    if (applet >= 0) {
        result->type = CMD_PROGRAM;
        // Packs the applet number below -1, which is already taken for "no index": applet 0
        // becomes -2, applet 3 becomes -5.
        result->index = -2 - applet;
        return;
    }
    StackMark mark;
    const char *cursor = path;
    int index = -1;
    int error = ENOENT;
    const char *option;
    while (char *candidate = sh_path_next(&cursor, name, &option)) {
        // Counts elements with an option too, so the stored index matches the number of
        // sh_path_next calls needed to get back to this element.
        index++;
        if (option) {
            if (option_is(option, "builtin")) {
                if (b) {
                    result->type = CMD_BUILTIN;
                    result->builtin = b;
                    return;
                }
                // The name is no builtin, so the element has nothing to offer and is not searched
                // as a directory.
                continue;
            }
            if (option_is(option, "func") && !(flags & LOOKUP_NO_FUNCTIONS)) {
                struct stat st;
                if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode)) {
                    // The candidate lives on the shell stack, so a heap copy serves while the file
                    // runs and for the message after it. The small guard frees it on the way out
                    // by exception as well.
                    char *copy = str_dup_or_die(candidate);
                    struct Free {
                        char *p;
                        ~Free() { free(p); }
                    } f{copy};
                    sh_execute_file(copy);
                    // Looked up afresh, because running the file is what should have defined the
                    // function.
                    FunctionBlock *fn = find_function(name);
                    if (!fn)
                        sh_error("%s not defined in %s", name, copy);
                    result->type = CMD_FUNCTION;
                    result->function = fn;
                    return;
                }
                continue;
            }
        }
        struct stat st;
        if (stat(candidate, &st) != 0) {
            // A missing file or directory is the ordinary case; some other failure, such as a
            // denied directory, is kept for the final message.
            if (errno != ENOENT && errno != ENOTDIR)
                error = errno;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            error = EACCES;
            continue;
        }
        if (main_path) {
            RememberedCommand *r = command_find(name, true);
            // A function can be here when the caller asked to ignore functions; it must not be
            // overwritten by the program of the same name.
            if (r->type != CMD_FUNCTION) {
                r->type = CMD_PROGRAM;
                r->index = index;
                r->rehash = false;
            }
        }
        result->type = CMD_PROGRAM;
        result->index = index;
        return;
    }
    // The slot is looked up again because the table may have changed during the search. A program
    // that can no longer be found is forgotten.
    slot = command_slot(name);
    if (*slot && (*slot)->type == CMD_PROGRAM)
        command_remove(slot);
    result->type = CMD_NOT_FOUND;
    if (flags & LOOKUP_REPORT) {
        FunctionBlock *handler = find_function("command_not_found_handle");
        if (handler) {
            char *argv[3] = {const_cast<char *>("command_not_found_handle"), const_cast<char *>(name),
                             nullptr};
            // The handler runs like any function and may change the exit status, so it is put
            // back. The result stays CMD_NOT_FOUND even when the handler succeeds.
            uint8_t status = g_sh->exit_status;
            sh_call_function(handler, argv[0], 2, argv, 0);
            g_sh->exit_status = status;
            return;
        }
        if (error == ENOENT || error == ENOTDIR)
            sh_warn("%s: %s", name, "not found");
        else
            sh_warn("%s: %s", name, strerror(error));
    }
}

// ---- Execution -------------------------------------------------------------------------

extern char **environ;

// Readies this process to become the applet: exported variables as the environment, saved
// descriptors closed, signal handling reset and unblocked, and pending output flushed before the
// applet writes its own.
void sh_run_applet_here(int applet, char **argv)
{
    environ = sh_var_collect(SV_EXPORTED, SV_UNSET);
    sh_redir_close_saved_copies();
    sh_signals_reset_for_exec();
    sig_change_mask_all(SIG_UNBLOCK);
    sh_flush_all();
    applet_run_after_fork(applet, argv[0], argv);
}

namespace {

void try_exec(const char *path, char **argv, char **env)
{
    execve(path, argv, env);
    // The kernel did not know the file's format, so it is run as a script by the toolbox's own
    // ash.
    if (errno == ENOEXEC) {
        int argc = 0;
        while (argv[argc])
            argc++;
        // One slot more than argv with its NULL: {"foo", "a", NULL} becomes {"ash", path, "a",
        // NULL}. The copying loop runs up to argc so that the NULL comes along.
        char **v = static_cast<char **>(sh_stack_alloc(sizeof(char *) * size_t(argc + 2)));
        v[0] = const_cast<char *>("ash");
        v[1] = const_cast<char *>(path);
        for (int i = 1; i <= argc; i++)
            v[i + 1] = argv[i];
        execve(spawn_toolbox_path(), v, env);
        // Reports the file's own failure and not that of starting the toolbox.
        errno = ENOEXEC;
    }
}

}  // namespace

// Replaces the process with the command. The index from sh_resolve_command lets the PATH walk skip
// elements already known not to hold it.
void sh_exec_command(const char *name, char **argv, const char *path, int index)
{
    // The program starts with the SIGWINCH action the shell found.
    lineedit_winch_release();
    char **env = sh_var_collect(SV_EXPORTED, SV_UNSET);
    int error = ENOENT;
    if (!strchr(name, '/')) {
        int applet = applet_lookup_index(name);
        if (applet >= 0) {
            if (applet_run_flags(applet) & RUN_AFTER_FORK)
                sh_run_applet_here(applet, argv);
            // Returns only on failure, in which case the name is still tried along PATH.
            execve(spawn_toolbox_path(), argv, env);
        }
    }
    if (strchr(name, '/')) {
        try_exec(name, argv, env);
        error = errno;
    } else {
        if (!path)
            path = sh_var_value("PATH");
        const char *cursor = path ? path : "";
        int i = 0;
        const char *option;
        while (char *candidate = sh_path_next(&cursor, name, &option)) {
            // Elements with an option are no plain directories and are passed over. A negative
            // index skips nothing.
            if (i++ < index || option)
                continue;
            try_exec(candidate, argv, env);
            // Keeps a telling error such as EACCES from being lost when later directories simply
            // lack the file.
            if (errno != ENOENT && errno != ENOTDIR)
                error = errno;
        }
    }
    // 127 says the command was not found, 126 that it was found but could not be run.
    g_sh->exit_status = (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG ||
                         error == ELOOP) ? 127 : 126;
    sh_exec_error("%s: %s", name,
                  g_sh->exit_status == 127 && error != ENAMETOOLONG && error != ELOOP
                      ? "not found" : strerror(error));
}

// ---- hash, type, command, help ------------------------------------------------------------

int sh_builtin_hash(int, char **argv)
{
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, "r")) != 0) {
        // A position of 1 makes sh_command_table_forget drop remembered non-regular builtins along
        // with the programs, whatever PATH says; the true value is put back right after.
        int saved = builtin_position;
        builtin_position = 1;
        sh_command_table_forget();
        builtin_position = saved;
    }
    char **args = sh_option_cursor;
    if (!*args) {
        for (RememberedCommand *bucket : command_table)
            for (RememberedCommand *e = bucket; e; e = e->next)
                if (e->type == CMD_PROGRAM) {
                    StackMark mark;
                    const char *cursor = sh_var_value("PATH");
                    char *full = nullptr;
                    // Steps through PATH once per element up to the stored one: index 2 takes
                    // three calls, and the last result is the full path.
                    for (int i = 0; i <= e->index; i++)
                        full = sh_path_next(&cursor, e->name, nullptr);
                    if (full)
                        sh_out_printf("%s%s\n", full, e->rehash ? "*" : "");
                }
        return 0;
    }
    int status = 0;
    for (; *args; args++) {
        // Dropping the old entry first forces a new search, whose result is then remembered.
        RememberedCommand **slot = command_slot(*args);
        if (*slot && ((*slot)->type == CMD_PROGRAM ||
                      ((*slot)->type == CMD_BUILTIN && builtin_position > 0)))
            command_remove(slot);
        CommandResult res;
        sh_resolve_command(*args, &res, LOOKUP_REPORT, sh_var_value("PATH"));
        if (res.type == CMD_NOT_FOUND)
            status = 1;
    }
    return status;
}

namespace {

// Describes name; verbose for type and command -V.
int describe(const char *name, bool verbose, const char *path)
{
    if (sh_keyword_token(name) >= 0) {
        if (verbose)
            sh_out_printf("%s is a shell keyword\n", name);
        else
            sh_out_printf("%s\n", name);
        return 0;
    }
    if (ShellAlias *a = sh_alias_find(name)) {
        StackMark mark;
        if (verbose)
            sh_out_printf("%s is an alias for %s\n", name, a->value);
        else
            sh_out_printf("alias %s=%s\n", a->name, sh_single_quoted(a->value));
        return 0;
    }
    CommandResult res;
    sh_resolve_command(name, &res, LOOKUP_CHECK_SLASH | (path ? LOOKUP_OTHER_PATH : 0),
                       path ? path : sh_var_value("PATH"));
    StackMark mark;
    switch (res.type) {
    case CMD_PROGRAM: {
        // A name with a slash and an applet both have a negative index, and the name itself is
        // then printed.
        const char *full = name;
        if (res.index >= 0) {
            const char *cursor = path ? path : sh_var_value("PATH");
            for (int i = 0; i <= res.index; i++)
                full = sh_path_next(&cursor, name, nullptr);
        }
        if (verbose)
            sh_out_printf("%s is %s\n", name, full);
        else
            sh_out_printf("%s\n", full);
        return 0;
    }
    case CMD_FUNCTION:
        if (verbose)
            sh_out_printf("%s is a function\n", name);
        else
            sh_out_printf("%s\n", name);
        return 0;
    case CMD_BUILTIN:
        if (verbose)
            sh_out_printf("%s is a %sshell builtin\n", name,
                          (sh_builtin_class(res.builtin) & BUILTIN_SPECIAL) ? "special " : "");
        else
            sh_out_printf("%s\n", name);
        return 0;
    default:
        if (verbose)
            sh_out_printf("%s: not found\n", name);
        return 127;
    }
}

}  // namespace

int sh_builtin_type(int, char **argv)
{
    char **args = argv + 1;
    // Skips a single leading argument that begins with '-', without looking at what it says.
    if (*args && (*args)[0] == '-')
        args++;
    int status = 0;
    // describe gives 0 or 127, so or-ing the results leaves 127 if one of the names was unknown.
    for (; *args; args++)
        status |= describe(*args, true, nullptr);
    return status;
}

int sh_builtin_command(int, char **argv)
{
    bool verbose = false, brief = false;
    const char *path = nullptr;
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, "pvV")) != 0) {
        if (c == 'p')
            path = sh_default_path;
        else if (c == 'v')
            brief = true;
        else
            verbose = true;
    }
    char **args = sh_option_cursor;
    if (!*args)
        return 0;
    if (!brief && !verbose)
        return 0;
    int status = 0;
    for (; *args; args++)
        status |= describe(*args, verbose, path);
    return status;
}

int sh_builtin_help(int, char **)
{
    sh_out_text("Built-in commands:\n------------------\n");
    int col = 0;
    // Starts each line with a tab, counted as 8 columns, and breaks after the name that passes
    // column 60. "." takes the column from 0 to 9, and " :" then to 11.
    auto item = [&](const char *name) {
        if (col == 0) {
            sh_out_text("\t");
            col = 8;
        } else {
            sh_out_text(" ");
            col++;
        }
        sh_out_text(name);
        col += int(strlen(name));
        if (col > 60) {
            sh_out_text("\n");
            col = 0;
        }
    };
    for (int i = 0; i < sh_builtin_count; i++)
        item(sh_builtin_name(&sh_builtins[i]));
    for (unsigned i = 0; i < applet_count; i++)
        item(applet_name_at(int(i)));
    sh_out_text("\n");
    return 0;
}
