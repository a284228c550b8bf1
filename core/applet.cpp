// Process entry, dispatch by invocation name and the multi-call front end.
#include "applet.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bz2.h"
#include "fdio.h"
#include "messages.h"
#include "strutil.h"
#include "tty.h"
#include "wrappers.h"

// Maps the name the process was started under to an index in the generated applet table and runs
// the entry at that index. Control goes from the process entry to dispatch by name, which either
// enters the front end or looks the name up, settles privileges and calls the applet. The front
// end hands `pelmora APPLET ...` back to the same dispatch with argv moved on by one. One index
// serves names, entries, install directories and usage texts, so their orders must agree. Usage
// printing finds its text through g_rt.applet_name, which therefore has to be set first.
const char PELMORA_VERSION[] = "0.1.0";
const char PELMORA_BUILD[] = "pelmora build";

void applet_read_permission_config();

// Names vary in length, so only an anchor gives a direct jump: anchor a - 1 holds the offset of
// name a * step. With a step of 34, index 70 starts at anchors[1], which is name 68, and walks two
// names on. The index is not checked against the table's end.
PEL_START_PATH const char *applet_name_at(int index)
{
    const char *p = applet_names;
    unsigned i = 0;
    // Start from the nearest anchor below the index.
    unsigned a = unsigned(index) / applet_anchor_step;
    if (a > 0) {
        p += applet_anchors[a - 1];
        i = a * applet_anchor_step;
    }
    while (i < unsigned(index)) {
        p += strlen(p) + 1;
        i++;
    }
    return p;
}

// Scans the anchors from the last down to one that does not sort after name, then compares names
// one by one from there. A name before the first anchor starts at index 0. Returns -1 when nothing
// matches, as for an empty name.
PEL_START_PATH int applet_lookup_index(const char *name)
{
    const char *p = applet_names;
    int index = 0;
    for (int a = int(applet_anchor_count) - 1; a >= 0; a--) {
        if (strcmp(name, applet_names + applet_anchors[a]) >= 0) {
            p = applet_names + applet_anchors[a];
            index = (a + 1) * int(applet_anchor_step);
            break;
        }
    }
    while (*p) {
        // Unsigned bytes give the same order as the strcmp used on the anchors.
        const unsigned char *n = reinterpret_cast<const unsigned char *>(name);
        const unsigned char *q = reinterpret_cast<const unsigned char *>(p);
        while (*n && *n == *q) {
            n++;
            q++;
        }
        // The loop above stops at a difference or at the end of name, so equal bytes here can only
        // be two terminating NULs.
        if (*n == *q)
            return index;
        if (*q > *n)
            return -1;  // the list is sorted: no later name can match
        p += strlen(p) + 1;
        index++;
    }
    return -1;
}

// Linux names a process "exe" when it was executed through /proc/self/exe. A failed prctl counts
// as no.
PEL_START_PATH int proc_started_as_exe()
{
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        return 0;
    return strcmp(name, "exe") == 0;
}

PEL_START_PATH void proc_set_name(const char *name)
{
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

PEL_START_PATH void applet_help_option_check(int index, char **argv)
{
    // The applets whose "--help" is an operand.  An array of its own, not
    // literals: the linker would merge those into any string that ends the
    // same (the shell's table of builtins), a page every run then reads.
    static const char operand_help[] = "test\0true\0echo\0false\0";
    const char *name = applet_name_at(index);
    // The literal's own NUL after the last "\0" forms the empty string that ends this loop.
    for (const char *p = operand_help; *p; p += strlen(p) + 1)
        if (strcmp(name, p) == 0)
            return;
    if (argv[0] && argv[0][0] == '[')
        return;
    if (!argv[0] || !argv[1] || strcmp(argv[1], "--help") != 0)
        return;
    // The usage printer leaves through the die path, which uses this status; requested help must
    // count as success.
    g_rt.exit_code = 0;
    applet_print_usage_exit();
}

PEL_START_PATH void applet_run_with_privileges(int index, const char *name, char **argv)
{
    // Set before the help check, which may print the usage text of this name and not come back.
    g_rt.applet_name = name;
    applet_help_option_check(index, argv);
    applet_settle_privileges(index);
    int argc = 0;
    while (argv[argc])
        argc++;
    const int result = applet_entries[index](argc, argv);
    // One check for every applet: a standard output that could not be
    // written ends the run with its message and the applet's failure
    // status (the exit code it would die with now), not with its result.
    msg_flush_stdout_exit(result);
}

PEL_START_PATH void applet_run_by_name(const char *name, char **argv)
{
    // Only the first seven characters count, so a longer name such as "pelmora-x" reaches the
    // front end too.
    if (strncmp(name, "pelmora", 7) == 0) {
        int argc = 0;
        while (argv[argc])
            argc++;
        pelmora_applet(argc, argv);
        exit(0);
    }
    int index = applet_lookup_index(name);
    if (index >= 0)
        applet_run_with_privileges(index, name, argv);
    fd_write_text_stderr(name);
    fd_write_text_stderr(": applet not found\n");
    exit(127);
}

PEL_START_PATH void applet_process_entry(int, char **argv)
{
    fd_hold_closed_stdio();
    // glibc then gives back free memory at the heap's top beyond 8 KiB, and serves requests from
    // 32512 bytes up by mmap, so freeing them returns them at once. Setting either value also
    // turns off glibc's own adjustment of the thresholds.
    mallopt(M_TRIM_THRESHOLD, 8192);
    mallopt(M_MMAP_THRESHOLD, 32512);
    applet_runtime_init("pelmora");

    const char *name = argv[0] ? argv[0] : "";
    // A login shell is started with a dash before its name: "-sh" is looked up as "sh", while
    // argv[0] keeps the dash for the applet to see.
    if (*name == '-')
        name++;
    name = path_after_last_slash(name);
    applet_runtime_init(name);
    if (proc_started_as_exe())
        proc_set_name(name);
    applet_read_permission_config();
    applet_run_by_name(name, argv);
}

// ---- the front end ----

void applet_write_banner_stderr()
{
    fd_write_text_stderr("Pelmora v");
    fd_write_text_stderr(PELMORA_VERSION);
    fd_write_text_stderr(" (");
    fd_write_text_stderr(PELMORA_BUILD);
    fd_write_text_stderr(") multi-call binary.\n");
}

static void print_general_help()
{
    // Asked before the dup2, after which descriptor 2 is standard output and may be a pipe.
    const int width = tty_get_width(STDERR_FILENO);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    applet_write_banner_stderr();
    fd_write_text_stderr(
        "Pelmora is free software: one small program that stands in for\n"
        "the many programs of a Unix user space.\n"
        "\n"
        "Usage: pelmora [function [arguments]...]\n"
        "   or: pelmora --list[-full]\n"
        "   or: pelmora --install [-s] [DIR]\n"
        "   or: function [arguments]...\n"
        "\n"
        "\tPelmora combines many common Unix utilities into one\n"
        "\texecutable.  Its shell runs the built-in applets without\n"
        "\tsearching PATH, so no link is needed for each applet;\n"
        "\tan external program must be run by its full path\n"
        "\t(such as /sbin/ip instead of ip).\n"
        "\n"
        "Currently defined functions:\n");
    int col = 0;
    const char *p = applet_names;
    while (*p) {
        const int len = int(strlen(p));
        // After each name col is the cursor column: the tab's 8 is the 6 set here plus the 2 added
        // below. At width 80 a four-letter name still fits at column 72, but at 73 it starts a new
        // line.
        if (width - len - 3 > col) {
            if (col == 0) {
                fd_write_text_stderr("\t");
                col = 6;
            } else {
                fd_write_text_stderr(", ");
            }
        } else {
            fd_write_text_stderr(",\n\t");
            col = 6;
        }
        fd_write_text_stderr(p);
        col += len + 2;
        p += len + 1;
    }
    fd_write_text_stderr("\n");
}

// The front end never acts with the rights of a set-uid owner.
static void drop_to_real_ids()
{
    cred_drop_to_real_ids_or_die();
}

static void install_links(char **argv)
{
    char *target = path_read_link_alloc("/proc/self/exe");
    if (!target) {
        // Without the /proc link the target comes from argv[0], and a relative path would not
        // resolve from the install directories.
        if (argv[0][0] != '/')
            msg_die("'%s' is not an absolute path", argv[0]);
        target = argv[0];
    }
    const bool symbolic = argv[2] && strcmp(argv[2], "-s") == 0;
    const char *dir = symbolic ? argv[3] : argv[2];
    const char *name = applet_names;
    for (unsigned i = 0; i < applet_count; i++) {
        char *link_path = path_join_or_die(dir ? dir : applet_install_dir(int(i)), name);
        int r = symbolic ? symlink(target, link_path) : link(target, link_path);
        // A file already there is left alone without a message; other failures are reported and
        // the loop goes on to the next applet.
        if (r != 0 && errno != EEXIST)
            msg_print_error_errno_text(link_path);
        free(link_path);
        name += strlen(name) + 1;
    }
}

// On the start path too: `pelmora APPLET ...` comes through here.
PEL_START_PATH int pelmora_applet(int, char **argv)
{
    const char *arg = argv[1];
    if (!arg) {
        drop_to_real_ids();
        print_general_help();
        return 0;
    }
    if (strncmp(arg, "--list", 6) == 0) {
        drop_to_real_ids();
        const bool full = arg[6] != '\0';
        dup2(STDOUT_FILENO, STDERR_FILENO);
        const char *name = applet_names;
        for (unsigned i = 0; i < applet_count; i++) {
            // The + 1 drops the leading slash, so an applet in "/usr/bin/" is listed as
            // "usr/bin/NAME".
            if (full)
                fd_write_text_stderr(applet_install_dir(int(i)) + 1);
            fd_write_text_stderr(name);
            fd_write_text_stderr("\n");
            name += strlen(name) + 1;
        }
        return 0;
    }
    if (strcmp(arg, "--install") == 0) {
        drop_to_real_ids();
        install_links(argv);
        return 0;
    }
    if (strcmp(arg, "--help") == 0) {
        drop_to_real_ids();
        if (!argv[2] || strcmp(argv[2], "pelmora") == 0) {
            print_general_help();
            return 0;
        }
        static char help_word[] = "--help";
        char *vec[3] = {argv[2], help_word, nullptr};
        g_rt.applet_name = argv[2];
        // An unknown name ends there with status 127, except one starting with "pelmora", which
        // comes back here with "--help" alone and gets the general help.
        if (applet_lookup_index(argv[2]) < 0)
            applet_run_by_name(argv[2], vec);
        // Printed without running the applet, so this also shows usage for applets such as test
        // that take "--help" as an operand.
        g_rt.exit_code = 0;
        applet_print_usage_exit();
    }
    // pelmora APPLET args...: the applet settles its own privileges.
    const char *name = path_last_component(arg);
    g_rt.applet_name = name;
    applet_run_by_name(name, argv + 1);
}

// ---- usage texts ----

// The usage texts unpacked into a new heap buffer (one spare NUL at the
// end), or NULL.
static char *usage_text_block()
{
    return bz2_decode_memory(applet_usage_packed, applet_usage_packed_size,
                             applet_usage_unpacked_size + 1);
}

void applet_print_usage_exit()
{
    const int index = applet_lookup_index(g_rt.applet_name);
    char *texts = index >= 0 ? usage_text_block() : nullptr;
    if (texts) {
        const char *t = texts;
        for (int i = 0; i < index; i++)
            t += strlen(t) + 1;
        applet_write_banner_stderr();
        // A lone backspace marks an applet that has no usage text.
        if (t[0] == '\b' && t[1] == '\0') {
            fd_write_text_stderr("\nNo help available\n");
        } else {
            fd_write_text_stderr("\nUsage: ");
            fd_write_text_stderr(g_rt.applet_name);
            if (*t) {
                if (*t != '\n')
                    fd_write_text_stderr(" ");
                fd_write_text_stderr(t);
            }
            fd_write_text_stderr("\n");
        }
        // Applets run in-process may come back here many times.
        free(texts);
    }
    msg_die_silently();
}

// The result points into the unpacked buffer, past its start for any number above 0, so it cannot
// be passed to free.
const char *applet_get_script_text(int number)
{
    if (number < 0 || applet_scripts_packed_size == 0)
        return nullptr;
    const size_t size = applet_scripts_unpacked_size;
    char *texts = bz2_decode_memory(applet_scripts_packed, applet_scripts_packed_size, size);
    if (!texts)
        return nullptr;
    size_t pos = 0;
    // Unlike the usage block, this buffer has no spare NUL, so the walk is bounded by size. An
    // unterminated last text moves pos to size + 1, which the check below rejects; memchr there
    // ensures that the chosen text ends inside the buffer.
    for (int i = 0; i < number && pos < size; i++)
        pos += strnlen(texts + pos, size - pos) + 1;
    if (pos >= size || texts[pos] == '\0' || !memchr(texts + pos, '\0', size - pos)) {
        free(texts);
        return nullptr;
    }
    return texts + pos;
}
