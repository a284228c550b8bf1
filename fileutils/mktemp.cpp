// mktemp: make a file or directory with a unique name and print the name.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("directory", "d")
    OPT_LONG_NO_ARG("quiet", "q")
    OPT_LONG_NO_ARG("dry-run", "u")
    OPT_LONG_OPT_ARG("tmpdir", "p");

constexpr char OPTIONS[] = "^dqtp:u" "\0" "?1";
enum : OptionMask {
    OPT_DIRECTORY = opt_bit(OPTIONS, 'd'),
    OPT_QUIET = opt_bit(OPTIONS, 'q'),
    OPT_TMPDIR = opt_bit(OPTIONS, 't'),    // -t: the template goes under the base directory
    OPT_BASE_DIR = opt_bit(OPTIONS, 'p'),  // -p DIR or --tmpdir[=DIR]
    OPT_DRY_RUN = opt_bit(OPTIONS, 'u'),
};

constexpr char DEFAULT_TEMPLATE[] = "tmp.XXXXXX";
constexpr size_t RANDOM_LETTERS = 6;  // the X's the template must end with
constexpr int DRY_RUN_TRIES = 100;

// Replaces the trailing XXXXXX of name with letters no existing entry
// uses, creating nothing (what mktemp(3) does, without its link warning).
// 0, or -1 with errno set.
int pick_unused_name(char *name)
{
    const size_t len = strlen(name);
    if (len < RANDOM_LETTERS || strspn(name + len - RANDOM_LETTERS, "X") != RANDOM_LETTERS) {
        errno = EINVAL;
        return -1;
    }
    static const char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char *x = name + len - RANDOM_LETTERS;
    for (int attempt = 0; attempt < DRY_RUN_TRIES; attempt++) {
        unsigned char noise[RANDOM_LETTERS];
        if (getrandom(noise, sizeof noise, 0) != ssize_t(sizeof noise))
            return -1;
        for (size_t i = 0; i < RANDOM_LETTERS; i++)
            x[i] = letters[noise[i] % (sizeof letters - 1)];
        struct stat st;
        if (lstat(name, &st) != 0) {
            if (errno == ENOENT)
                return 0;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Makes what the options ask for under the final name; 0 or -1 (errno).
int make_unique(char *name, OptionMask opts)
{
    if (opts & OPT_DRY_RUN)
        return pick_unused_name(name);
    if (opts & OPT_DIRECTORY)
        return mkdtemp(name) ? 0 : -1;
    int fd = mkstemp(name);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

}  // namespace

int mktemp_applet(int /*argc*/, char **argv)
{
    const char *base_dir = nullptr;
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &base_dir);
    const char *template_arg = argv[optind];

    // -p '' and a bare --tmpdir fall back like no -p at all.
    if (!base_dir || !base_dir[0]) {
        base_dir = getenv("TMPDIR");
        if (!base_dir || !base_dir[0])
            base_dir = "/tmp";
    }
    char *name;
    if (!template_arg)
        name = path_join_or_die(base_dir, DEFAULT_TEMPLATE);
    else if (opts & (OPT_TMPDIR | OPT_BASE_DIR))
        name = path_join_or_die(base_dir, template_arg);
    else
        name = str_dup_or_die(template_arg);

    if (make_unique(name, opts) != 0) {
        if (opts & OPT_QUIET)
            return 1;
        msg_die_errno_only();
    }
    if (dprintf(STDOUT_FILENO, "%s\n", name) < 0)
        msg_die_errno_text("standard output");
    free(name);
    return 0;
}
