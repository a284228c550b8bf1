// chroot: run a program (or the user's shell) with another root directory.
#include "applet.h"
#include "login.h"
#include "spawn.h"
#include "wrappers.h"

int chroot_applet(int /*argc*/, char **argv)
{
    if (!argv[1])
        applet_print_usage_exit();
    path_change_root_or_die(argv[1]);

    if (argv[2])
        spawn_exec_or_die(argv + 2);
    // No program: an interactive shell, found inside the new root.
    char *shell_argv[] = {const_cast<char *>(pw_current_shell_path()),
                          const_cast<char *>("-i"), nullptr};
    spawn_exec_or_die(shell_argv);
}
