// whoami: the name of the effective user.
#include <unistd.h>

#include <cstdio>

#include "options.h"
#include "userdb.h"

int whoami_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=0");
    puts(pw_user_name_of_uid_or_die(geteuid()));
    return fflush(nullptr);
}
