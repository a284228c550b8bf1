// run-parts: run every suitably named executable file of one directory,
// in name order, each with the same extra arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "spawn.h"
#include "strutil.h"
#include "treewalk.h"
#include "wrappers.h"

namespace {

// The -a arguments passed to every script; later ones are ignored.
constexpr size_t RUN_PARTS_MAX_ARGS = 250;

constexpr char run_parts_longopts[] =
    OPT_LONG_REQ_ARG("arg", "a")
    OPT_LONG_REQ_ARG("umask", "u")
    OPT_LONG_NO_ARG("reverse", "\xf0")
    OPT_LONG_NO_ARG("test", "\xf1")
    OPT_LONG_NO_ARG("exit-on-error", "\xf2");

constexpr char OPTIONS[] = "^a:*u:" "\0" "=1";

// Bits 0 and 1 are -a and -u.
constexpr OptionMask OPT_REVERSE = opt_bit(OPTIONS, 0xf0, run_parts_longopts);
constexpr OptionMask OPT_TEST = opt_bit(OPTIONS, 0xf1, run_parts_longopts);
constexpr OptionMask OPT_EXIT_ON_ERROR = opt_bit(OPTIONS, 0xf2, run_parts_longopts);

// Letters, digits, '_', '-' and '.' only: that keeps editor backups
// ("x~"), package-manager leftovers and names with blanks out.
bool run_parts_name_is_valid(const char *name)
{
    if (name[0] == '.' || name[0] == '\0')
        return false;
    for (const char *p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// One selection function for files and directories.
int run_parts_select(TreeWalk *walk, const char *path, const struct stat *st)
{
    if (walk->depth == 0) {
        if (S_ISDIR(st->st_mode))
            return 1;
        errno = ENOTDIR;
        msg_print_error_errno_text(path);
        return 0;
    }
    // Never descend: a subdirectory is skipped like any other misfit.
    const int skip = S_ISDIR(st->st_mode) ? 2 : 1;
    if (!(st->st_mode & 0x8000) && !(st->st_mode & 0x2000))
        return skip;
    const char *name = path_last_component(path);
    if (!run_parts_name_is_valid(name) || access(path, X_OK) != 0)
        return skip;
    auto *list = static_cast<std::vector<char *> *>(walk->user_data);
    list->push_back(str_dup_or_die(path));
    return skip;
}

}  // namespace

int run_parts_applet(int /*argc*/, char **argv)
{
    ListLink *arg_list = nullptr;
    const char *umask_text = "22";
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS,
                                                    run_parts_longopts, &arg_list,
                                                    &umask_text);
    umask(num_parse_u32_base_range_or_die(umask_text, 8, 0, 07777));

    // Slot 0 is the script, then the arguments, then NULL.
    std::vector<char *> command(1, nullptr);
    for (ListLink *l = arg_list; l; l = l->next) {
        if (command.size() <= RUN_PARTS_MAX_ARGS)
            command.push_back(static_cast<char *>(l->data));
    }
    command.push_back(nullptr);

    std::vector<char *> scripts;
    int status = 0;
    const char *directory = argv[optind];
    if (!path_walk_tree(directory, WALK_RECURSE | WALK_FOLLOW_ALL, run_parts_select,
                        run_parts_select, &scripts))
        status = 1;

    const bool reverse = opts & OPT_REVERSE;
    // (An empty list has no array at all: qsort may not be given one.)
    std::sort(scripts.begin(), scripts.end(), [reverse](const char *a, const char *b) {
        return reverse ? strcmp(a, b) > 0 : strcmp(a, b) < 0;
    });

    for (char *script : scripts) {
        if (opts & OPT_TEST) {
            printf("%s\n", script);
            continue;
        }
        command[0] = script;
        const ChildStatus result = spawn_run_command_wait(command.data());
        if (result == 0)
            continue;
        if (result < 0)
            msg_print_error_errno("can't execute '%s'", script);
        else
            msg_print_error("%s: exit status %u", script, unsigned(result) & 0xff);
        status = 1;
        if (opts & OPT_EXIT_ON_ERROR)
            break;
    }
    for (char *script : scripts)
        free(script);
    list_free_each(arg_list, nullptr);
    msg_flush_stdout_exit(status);
}
