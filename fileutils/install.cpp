// install: copy files (or make directories) and set their mode, owner and
// group.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "copy.h"
#include "fdio.h"
#include "messages.h"
#include "modes.h"
#include "options.h"
#include "pathclass.h"
#include "replace.h"
#include "spawn.h"
#include "strutil.h"
#include "treewalk.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

constexpr char install_long_options[] =
    OPT_LONG_NO_ARG("verbose", "v")
    OPT_LONG_NO_ARG("directory", "d")
    OPT_LONG_NO_ARG("preserve-timestamps", "p")
    OPT_LONG_NO_ARG("strip", "s")
    OPT_LONG_REQ_ARG("group", "g")
    OPT_LONG_REQ_ARG("mode", "m")
    OPT_LONG_REQ_ARG("owner", "o")
    OPT_LONG_REQ_ARG("target-directory", "t");

constexpr char OPTIONS[] = "^cvbDdpsg:m:o:t:" "\0" "t--d:d--t:s--d:d--s";
enum : OptionMask {
    OPT_c = opt_bit(OPTIONS, 'c'),
    OPT_v = opt_bit(OPTIONS, 'v'),
    OPT_b = opt_bit(OPTIONS, 'b'),
    OPT_D = opt_bit(OPTIONS, 'D'),
    OPT_d = opt_bit(OPTIONS, 'd'),
    OPT_p = opt_bit(OPTIONS, 'p'),
    OPT_s = opt_bit(OPTIONS, 's'),
    OPT_g = opt_bit(OPTIONS, 'g'),
    OPT_m = opt_bit(OPTIONS, 'm'),
    OPT_o = opt_bit(OPTIONS, 'o'),
    OPT_t = opt_bit(OPTIONS, 't'),
};

struct InstallSettings {
    OptionMask opts;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

// Owner and group (when asked for), then the mode: of the file install
// wrote, through its descriptor fd, or of a directory made with -d (fd
// -1), by its name.  0, or 1 after messages.
int set_owner_and_mode(int fd, const char *path, const InstallSettings &settings)
{
    int status = 0;
    if ((settings.opts & (OPT_o | OPT_g)) &&
        (fd >= 0 ? fchown(fd, settings.uid, settings.gid)
                 : chown(path, settings.uid, settings.gid)) != 0) {
        msg_print_error_errno("can't change %s of %s", "ownership", path);
        status = 1;
    }
    if ((fd >= 0 ? fchmod(fd, settings.mode) : chmod(path, settings.mode)) != 0) {
        msg_print_error_errno("can't change %s of %s", "permissions", path);
        status = 1;
    }
    return status;
}

int strip_file(const char *path)
{
    char strip[] = "strip";
    char keep_dates[] = "-p";
    char *argv[] = {strip, keep_dates, const_cast<char *>(path), nullptr};
    const ChildStatus r = spawn_run_command_wait(argv);
    if (r == 0)
        return 0;
    if (r < 0)
        msg_print_error_errno_text("strip");
    else
        msg_print_error_text("strip");
    return 1;
}

int install_failed_errno(const char *format, const char *path)
{
    msg_print_error_errno(format, path);
    return 1;
}

// Copies source to target and finishes it.  0 or 1.
//
// The copy is a new file, made beside target and renamed over it once
// written whole: whatever stood at target (a file, a link, dangling or
// not, a device, a FIFO) is replaced, never written through or into, and
// the owner and mode go to install's own file, through its descriptor.
int install_file(const char *source, const char *target, const InstallSettings &settings)
{
    struct stat source_st;
    if (stat(source, &source_st) != 0)
        return install_failed_errno("can't stat '%s'", source);
    if (S_ISDIR(source_st.st_mode)) {
        msg_print_error("omitting directory '%s'", source);
        return 1;
    }
    struct stat target_st;
    if (lstat(target, &target_st) == 0 && target_st.st_dev == source_st.st_dev &&
        target_st.st_ino == source_st.st_ino) {
        msg_print_error("'%s' and '%s' are the same file", source, target);
        return 1;
    }
    const ScopedFd in(open(source, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return install_failed_errno("can't open '%s'", source);

    FileReplace out;
    if (file_replace_begin(&out, target, REPLACE_AS_NEW) != 0) {
        if (errno == ENOENT)
            msg_print_error("can't create '%s': Path does not exist", target);
        else
            file_replace_report(&out);
        return 1;
    }
    if (fd_copy_until_eof(in.fd, out.fd) < 0) {
        file_replace_discard(&out);
        return 1;
    }

    int status = 0;
    if (settings.opts & OPT_p) {
        const struct timespec times[2] = {source_st.st_atim, source_st.st_mtim};
        if (futimens(out.fd, times) != 0) {
            msg_print_error_errno("can't preserve %s of '%s'", "times", target);
            status = 1;
        }
        if (fchown(out.fd, source_st.st_uid, source_st.st_gid) != 0) {
            msg_print_error_errno("can't preserve %s of '%s'", "ownership", target);
            status = 1;
        }
    }
    // strip works on the file by its name, so it takes target's name
    // first; the owner and mode then go to the file found there (strip
    // writes a new one), opened without following a link, and only while
    // it has no other name.
    const bool strip = settings.opts & OPT_s;
    if (!strip) {
        status |= set_owner_and_mode(out.fd, target, settings);
        out.mode = settings.mode;
    }
    if (file_replace_commit(&out) != 0) {
        file_replace_report(&out);
        return 1;
    }
    if (settings.opts & OPT_v)
        printf("'%s' -> '%s'\n", source, target);
    if (!strip)
        return status;
    status |= strip_file(target);
    const ScopedFd stripped(
        open(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (stripped.fd < 0 || fstat(stripped.fd, &st) != 0)
        return install_failed_errno("can't change permissions of %s", target);
    if (st.st_nlink != 1) {
        errno = EPERM;
        return install_failed_errno("can't change permissions of %s", target);
    }
    return status | set_owner_and_mode(stripped.fd, target, settings);
}

// The directories leading to path (path itself when whole), made with
// their parents.  0 or -1.
int make_leading_directories(const char *path, bool whole)
{
    char *copy = str_dup_or_die(path);
    if (!whole) {
        path_last_component_stripped(copy);
        char *slash = strrchr(copy, '/');
        if (!slash)
            *copy = '\0';  // nothing leads to a name without a directory part
        else
            slash[slash == copy] = '\0';  // "/name" leads to "/"
    }
    const int r = *copy ? path_create_directory(copy, MKDIR_DEFAULT_MODE, MKDIR_PARENTS) : 0;
    free(copy);
    return r;
}

}  // namespace

int install_applet(int /*argc*/, char **argv)
{
    file_inode_table_clear();

    char *group = nullptr;
    char *mode_text = nullptr;
    char *owner = nullptr;
    char *target_directory = nullptr;
    InstallSettings settings;
    settings.opts = opt_parse_with_longopts(argv, OPTIONS,
                                            install_long_options, &group, &mode_text, &owner,
                                            &target_directory);
    settings.mode = 0755;
    if (mode_text) {
        const uint32_t mode = mode_parse_spec(mode_text, 0755);
        if (mode == MODE_INVALID)
            msg_die("invalid mode '%s'", mode_text);
        settings.mode = mode;
    }
    settings.uid = owner ? pw_id_from_text(owner, pw_uid_of_user_name_or_die) : getuid();
    settings.gid = group ? pw_id_from_text(group, pw_gid_of_group_name_or_die) : getgid();
    const OptionMask opts = settings.opts;
    argv += optind;
    size_t sources = str_array_length(argv);

    int status = 0;
    if (opts & OPT_d) {
        if (sources == 0)
            applet_print_usage_exit();
        const uint32_t flags = MKDIR_PARENTS | ((opts & OPT_v) ? MKDIR_VERBOSE : 0);
        for (size_t i = 0; i < sources; i++) {
            if (path_create_directory(argv[i], 0755, flags) != 0)
                status = 1;
            else
                status |= set_owner_and_mode(-1, argv[i], settings);
        }
        return status;
    }

    const char *destination = path_pick_destination(
        argv, &sources, (opts & OPT_t) ? target_directory : nullptr, false);
    if (sources == 0)
        applet_print_usage_exit();
    if ((opts & OPT_D) && make_leading_directories(destination, opts & OPT_t) != 0)
        return 1;
    const bool into_directory = (opts & OPT_t) || path_check_directory(destination, true);
    // Several sources under one name would overwrite each other.
    if (!into_directory && sources > 1)
        msg_die("'%s' is not a directory", destination);

    for (size_t i = 0; i < sources; i++) {
        if (!into_directory) {
            status |= install_file(argv[i], destination, settings);
            continue;
        }
        char *target = path_join_last_component(destination, argv[i]);
        status |= install_file(argv[i], target, settings);
        free(target);
    }
    return status;
}
