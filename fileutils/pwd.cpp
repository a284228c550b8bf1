// pwd: print the current directory, physically (default, -P) or (-L) as
// the shell's PWD names it when that still holds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "options.h"
#include "strutil.h"

namespace {

constexpr char OPTIONS[] = "LP";
enum : OptionMask { OPT_LOGICAL = opt_bit(OPTIONS, 'L'), OPT_PHYSICAL = opt_bit(OPTIONS, 'P') };

// True when the text is an absolute name without "." or ".." components.
bool is_clean_absolute(const char *path)
{
    if (path[0] != '/')
        return false;
    for (const char *p = path; *p;) {
        while (*p == '/')
            p++;
        size_t n = strcspn(p, "/");
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += n;
    }
    return true;
}

// $PWD when it is a clean absolute name of this very directory, else NULL.
const char *logical_dir()
{
    const char *pwd = getenv("PWD");
    if (!pwd || !is_clean_absolute(pwd))
        return nullptr;
    struct stat named, here;
    if (stat(pwd, &named) != 0 || stat(".", &here) != 0)
        return nullptr;
    if (named.st_dev != here.st_dev || named.st_ino != here.st_ino)
        return nullptr;
    return pwd;
}

}  // namespace

int pwd_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);

    char *cwd = nullptr;
    const char *dir = nullptr;
    if ((opts & OPT_LOGICAL) && !(opts & OPT_PHYSICAL))
        dir = logical_dir();
    if (!dir) {
        cwd = path_current_dir_alloc(nullptr);  // warns "getcwd" itself
        if (!cwd)
            return 1;
        dir = cwd;
    }
    int status = 0;
    if (dprintf(STDOUT_FILENO, "%s\n", dir) < 0) {
        msg_print_error_errno_text("standard output");
        status = 1;
    }
    free(cwd);
    return status;
}
