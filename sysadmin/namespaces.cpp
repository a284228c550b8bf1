// nsenter, unshare, switch_root (also run-init) and pivot_root: run a
// program in other or new namespaces, or move from the initial RAM file
// system onto the real root.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet.h"
#include "identity.h"
#include "messages.h"
#include "options.h"
#include "spawn.h"
#include "wrappers.h"

namespace {

// ---- nsenter ----------------------------------------------------------------

constexpr char NSENTER_OPTIONS[] = "+U::i::u::n::p::m::t:+S:+G:+r::w::F";
// Long names share the letters of their short forms. "preserve-credentials" has no short form and
// gets a code outside ASCII, which NSENTER_KEEP_CREDS looks up again.
constexpr char NSENTER_LONG[] =
    OPT_LONG_OPT_ARG("user", "U") OPT_LONG_OPT_ARG("ipc", "i") OPT_LONG_OPT_ARG("uts", "u")
    OPT_LONG_OPT_ARG("net", "n") OPT_LONG_OPT_ARG("pid", "p") OPT_LONG_OPT_ARG("mount", "m")
    OPT_LONG_REQ_ARG("target", "t") OPT_LONG_REQ_ARG("setuid", "S")
    OPT_LONG_REQ_ARG("setgid", "G") OPT_LONG_OPT_ARG("root", "r") OPT_LONG_OPT_ARG("wd", "w")
    OPT_LONG_NO_ARG("no-fork", "F") OPT_LONG_NO_ARG("preserve-credentials", "\xf0");
constexpr OptionMask NSENTER_USER = opt_bit(NSENTER_OPTIONS, 'U', NSENTER_LONG);
constexpr OptionMask NSENTER_PID = opt_bit(NSENTER_OPTIONS, 'p', NSENTER_LONG);
constexpr OptionMask NSENTER_TARGET = opt_bit(NSENTER_OPTIONS, 't', NSENTER_LONG);
constexpr OptionMask NSENTER_SETUID = opt_bit(NSENTER_OPTIONS, 'S', NSENTER_LONG);
constexpr OptionMask NSENTER_SETGID = opt_bit(NSENTER_OPTIONS, 'G', NSENTER_LONG);
constexpr OptionMask NSENTER_ROOT = opt_bit(NSENTER_OPTIONS, 'r', NSENTER_LONG);
constexpr OptionMask NSENTER_WD = opt_bit(NSENTER_OPTIONS, 'w', NSENTER_LONG);
constexpr OptionMask NSENTER_NO_FORK = opt_bit(NSENTER_OPTIONS, 'F', NSENTER_LONG);
constexpr OptionMask NSENTER_KEEP_CREDS = opt_bit(NSENTER_OPTIONS, 0xf0, NSENTER_LONG);

struct NsenterType {
    char letter;
    int flag;
    const char *file;   // under /proc/PID/
    const char *name;   // in messages
};
// The user namespace comes first: joining it can give the caller the capabilities needed to join
// the others. The order must also match NSENTER_TYPE_BITS and the files array of nsenter_applet,
// as one index serves all three.
constexpr NsenterType NSENTER_TYPES[] = {
    {'U', CLONE_NEWUSER, "ns/user", "user"}, {'i', CLONE_NEWIPC, "ns/ipc", "ipc"},
    {'u', CLONE_NEWUTS, "ns/uts", "uts"},    {'n', CLONE_NEWNET, "ns/net", "net"},
    {'p', CLONE_NEWPID, "ns/pid", "pid"},    {'m', CLONE_NEWNS, "ns/mnt", "mnt"},
};
constexpr OptionMask NSENTER_TYPE_BITS[] = {
    opt_bit(NSENTER_OPTIONS, 'U', NSENTER_LONG), opt_bit(NSENTER_OPTIONS, 'i', NSENTER_LONG),
    opt_bit(NSENTER_OPTIONS, 'u', NSENTER_LONG), opt_bit(NSENTER_OPTIONS, 'n', NSENTER_LONG),
    opt_bit(NSENTER_OPTIONS, 'p', NSENTER_LONG), opt_bit(NSENTER_OPTIONS, 'm', NSENTER_LONG),
};

}  // namespace

// A file given on the command line, or /proc/PID/NAME of the -t process.
int nsenter_open_proc_file(const char *path, int pid, const char *name)
{
    // Declared outside the block because path may point into it until the open and its error
    // message are done.
    std::string own;
    // An option without a value falls back to the target process, so -t becomes compulsory.
    if (!path || !*path) {
        if (!(g_rt.option_mask & NSENTER_TARGET))
            applet_print_usage_exit();
        own = "/proc/" + std::to_string(pid) + "/" + name;
        path = own.c_str();
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        msg_die_errno("can't open '%s'", path);
    return fd;
}

// Opens every file first, then joins the namespaces, changes root and directory, forks, and sets
// the ids last. The opening cannot be mixed with the joining, because /proc/PID may mean another
// process, or nothing, once the mount namespace has changed. Does not return normally: it ends in
// the program or shell.
int nsenter_applet(int /*argc*/, char **argv)
{
    // Filled by the option parser in the order of the letters in NSENTER_OPTIONS, U i u n p m, the
    // same as in NSENTER_TYPES.
    char *files[6] = {};
    int pid = 0, uid = 0, gid = 0;
    char *root_file = nullptr, *wd_file = nullptr;
    OptionMask opts = opt_parse_with_longopts(argv, NSENTER_OPTIONS, NSENTER_LONG, &files[0],
                                              &files[1], &files[2], &files[3], &files[4],
                                              &files[5], &pid, &uid, &gid, &root_file, &wd_file);
    argv += optind;

    int root_fd = -1, wd_fd = -1;
    if (opts & NSENTER_ROOT)
        root_fd = nsenter_open_proc_file(root_file, pid, "root");
    if (opts & NSENTER_WD)
        wd_fd = nsenter_open_proc_file(wd_file, pid, "cwd");
    int fds[6];
    for (unsigned i = 0; i < 6; i++) {
        fds[i] = -1;
        if (opts & NSENTER_TYPE_BITS[i])
            fds[i] = nsenter_open_proc_file(files[i], pid, NSENTER_TYPES[i].file);
    }

    bool early_setgroups_failed = false;
    if ((opts & NSENTER_USER) && !(opts & NSENTER_KEEP_CREDS)) {
        // Tried before entering the user namespace, where setgroups may be denied. A failure is
        // only noted, since the second attempt below may still succeed.
        early_setgroups_failed = setgroups(0, nullptr) != 0;
        // Without -S and -G the ids keep their initial 0, so the program runs as root of the
        // namespace.
        opts |= NSENTER_SETUID | NSENTER_SETGID;
    }
    for (unsigned i = 0; i < 6; i++) {
        if (fds[i] < 0)
            continue;
        if (setns(fds[i], NSENTER_TYPES[i].flag) != 0)
            msg_die_errno("setns(): can't reassociate to namespace '%s'", NSENTER_TYPES[i].name);
        close(fds[i]);
    }
    if (root_fd >= 0) {
        // Without -w the current directory is held open, so that it can be returned to after the
        // change of root.
        if (wd_fd < 0)
            wd_fd = fd_open_or_die(".", O_RDONLY | O_CLOEXEC);
        // The root is known only as a descriptor, so it is made the current directory and then "."
        // becomes the root.
        fd_change_dir_or_die(root_fd);
        path_change_root_or_die(".");
        close(root_fd);
    }
    if (wd_fd >= 0) {
        fd_change_dir_or_die(wd_fd);
        close(wd_fd);
    }
    // Joining a PID namespace affects only children created afterwards; the caller itself stays in
    // its old one.
    if ((opts & NSENTER_PID) && !(opts & NSENTER_NO_FORK))
        spawn_continue_in_child_or_die();
    // Groups go before the user id, because giving up uid 0 normally takes away the right to
    // change them.
    if (opts & NSENTER_SETGID) {
        // Fatal only if the early attempt failed as well.
        if (setgroups(0, nullptr) != 0 && early_setgroups_failed)
            msg_die_errno_text("setgroups");
        cred_set_gid_or_die(gid_t(gid));
    }
    if (opts & NSENTER_SETUID)
        cred_set_uid_or_die(uid_t(uid));
    spawn_exec_args_or_shell(argv);
}

namespace {

// ---- unshare ------------------------------------------------------------------

constexpr char UNSHARE_OPTIONS[] =
    "^+muinpUfr" "\0" "\xf0m:\xf1u:\xf2i:\xf3n:\xf4p:\xf5U:rU:\xf6m";
// The long forms have codes of their own because they can take a file to keep the namespace on,
// while the short letters take no value.
constexpr char UNSHARE_LONG[] =
    OPT_LONG_OPT_ARG("mount", "\xf0") OPT_LONG_OPT_ARG("uts", "\xf1")
    OPT_LONG_OPT_ARG("ipc", "\xf2") OPT_LONG_OPT_ARG("net", "\xf3")
    OPT_LONG_OPT_ARG("pid", "\xf4") OPT_LONG_OPT_ARG("user", "\xf5")
    OPT_LONG_NO_ARG("fork", "f") OPT_LONG_NO_ARG("map-root-user", "r")
    OPT_LONG_OPT_ARG("mount-proc", "\xf6") OPT_LONG_REQ_ARG("propagation", "\xf7")
    OPT_LONG_REQ_ARG("setgroups", "\xf8");
constexpr OptionMask UNSHARE_MOUNT = opt_bit(UNSHARE_OPTIONS, 'm', UNSHARE_LONG);
constexpr OptionMask UNSHARE_FORK = opt_bit(UNSHARE_OPTIONS, 'f', UNSHARE_LONG);
constexpr OptionMask UNSHARE_MAP_ROOT = opt_bit(UNSHARE_OPTIONS, 'r', UNSHARE_LONG);
constexpr OptionMask UNSHARE_MOUNT_PROC = opt_bit(UNSHARE_OPTIONS, 0xf6, UNSHARE_LONG);
constexpr OptionMask UNSHARE_PROPAGATION = opt_bit(UNSHARE_OPTIONS, 0xf7, UNSHARE_LONG);
constexpr OptionMask UNSHARE_SETGROUPS = opt_bit(UNSHARE_OPTIONS, 0xf8, UNSHARE_LONG);

struct UnshareType {
    char letter;
    int flag;
    const char *name;  // as in /proc/PID/ns/
};
// Has to keep the same order as UNSHARE_TYPE_BITS and the files array. Names are printed with
// "%.4s", so a longer one would be cut.
constexpr UnshareType UNSHARE_TYPES[] = {
    {'m', CLONE_NEWNS, "mnt"}, {'u', CLONE_NEWUTS, "uts"}, {'i', CLONE_NEWIPC, "ipc"},
    {'n', CLONE_NEWNET, "net"}, {'p', CLONE_NEWPID, "pid"}, {'U', CLONE_NEWUSER, "user"},
};
constexpr OptionMask UNSHARE_TYPE_BITS[] = {
    opt_bit(UNSHARE_OPTIONS, 'm', UNSHARE_LONG), opt_bit(UNSHARE_OPTIONS, 'u', UNSHARE_LONG),
    opt_bit(UNSHARE_OPTIONS, 'i', UNSHARE_LONG), opt_bit(UNSHARE_OPTIONS, 'n', UNSHARE_LONG),
    opt_bit(UNSHARE_OPTIONS, 'p', UNSHARE_LONG), opt_bit(UNSHARE_OPTIONS, 'U', UNSHARE_LONG),
};

constexpr const char *PROPAGATION_NAMES[] = {"private", "unchanged", "shared", "slave"};
// Runs parallel to PROPAGATION_NAMES. Index 1, "unchanged", has no flags and is singled out in
// unshare_applet.
constexpr unsigned long PROPAGATION_FLAGS[] = {MS_REC | MS_PRIVATE, 0, MS_REC | MS_SHARED,
                                               MS_REC | MS_SLAVE};

void write_proc_self(const char *name, const char *text)
{
    const std::string path = std::string("/proc/self/") + name;
    const int fd = fd_open_or_die(path.c_str(), O_WRONLY);
    fd_write_text_or_die(fd, text);
    close(fd);
}

}  // namespace

void unshare_mount_or_die(const char *source, const char *target, const char *type,
                          unsigned long flags)
{
    if (mount(source, target, type, flags, nullptr) != 0)
        msg_die_errno("can't mount %s on %s (flags:0x%lx)", source, target, flags);
}

// Binds /proc/PID/ns/NAME onto each namespace's file that was asked for.
void unshare_bind_ns_files(pid_t pid, char *const files[6])
{
    // The bind mount keeps a namespace alive after its last process has gone. The target file must
    // exist already, and a null entry means that nothing was asked for.
    for (unsigned i = 0; i < 6; i++) {
        if (!files[i])
            continue;
        char source[64];
        snprintf(source, sizeof source, "/proc/%u/ns/%.4s", unsigned(pid), UNSHARE_TYPES[i].name);
        unshare_mount_or_die(source, files[i], nullptr, MS_BIND);
    }
}

// Checks the options, unshares, binds the namespace files, forks, writes the id maps, mounts, and
// runs the program. Later steps rely on earlier ones, so the order matters.
int unshare_applet(int /*argc*/, char **argv)
{
    // Read before unsharing: in a new user namespace without a map, both calls would return the
    // overflow id.
    const uid_t euid = geteuid();
    const gid_t egid = getegid();
    char *files[6] = {};
    char *proc_dir = nullptr;
    char *propagation = nullptr;
    char *setgroups_text = nullptr;
    const OptionMask opts =
        opt_parse_with_longopts(argv, UNSHARE_OPTIONS, UNSHARE_LONG, &files[0], &files[1],
                                &files[2], &files[3], &files[4], &files[5], &proc_dir,
                                &propagation, &setgroups_text);
    argv += optind;

    if (opts & UNSHARE_SETGROUPS) {
        if (strcmp(setgroups_text, "allow") != 0 && strcmp(setgroups_text, "deny") != 0)
            msg_die("unrecognized: --%s=%s", "setgroups", setgroups_text);
        // Mapping the group below writes "deny" first, which contradicts "allow".
        if ((opts & UNSHARE_MAP_ROOT) && strcmp(setgroups_text, "allow") == 0)
            msg_die_text("--setgroups=allow and --map-root-user are mutually exclusive");
    }
    // Private by default, so mounts made in the new namespace do not spread back to the old one.
    unsigned long propagation_flags = MS_REC | MS_PRIVATE;
    bool propagation_unchanged = false;
    if (opts & UNSHARE_PROPAGATION) {
        unsigned i = 0;
        while (i < 4 && strcmp(propagation, PROPAGATION_NAMES[i]) != 0)
            i++;
        if (i == 4)
            msg_die("unrecognized: --%s=%s", "propagation", propagation);
        propagation_flags = PROPAGATION_FLAGS[i];
        propagation_unchanged = i == 1;
    }

    int flags = 0;
    bool any_file = false;
    for (unsigned i = 0; i < 6; i++) {
        if (opts & UNSHARE_TYPE_BITS[i])
            flags |= UNSHARE_TYPES[i].flag;
        if (files[i] && !*files[i])
            files[i] = nullptr;  // --mount alone: no file to keep it on
        any_file = any_file || files[i];
    }

    // Keeping the new mount namespace on a file needs a helper outside it:
    // the child binds once the parent has unshared (the pipe closes).
    pid_t helper = -1;
    int sync[2] = {-1, -1};
    if (any_file && (opts & UNSHARE_MOUNT)) {
        fd_pipe_or_die(sync);
        // Taken before the fork, as the child has to name the parent's namespaces and not its own.
        const pid_t parent = getpid();
        helper = spawn_fork_or_die();
        if (helper == 0) {
            // While the child held a write end itself, the read would never see end of file.
            close(sync[1]);
            char byte;
            while (read(sync[0], &byte, 1) < 0 && errno == EINTR) {
            }
            unshare_bind_ns_files(parent, files);
            // Leaves without flushing output buffers inherited from the parent, which would print
            // their contents twice.
            _exit(0);
        }
    }
    if (unshare(flags) != 0)
        msg_die_errno("unshare(0x%x)", unsigned(flags));
    if (sync[0] >= 0) {
        close(sync[0]);
        // This close is the signal to the helper: the namespaces now exist.
        close(sync[1]);
    }
    if (any_file) {
        if (helper < 0) {
            unshare_bind_ns_files(getpid(), files);
        } else {
            // Waits until the files are bound, and passes a failed helper's exit status on as our
            // own.
            const int status = spawn_waitpid_or_die(helper);
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                return WEXITSTATUS(status);
        }
    }
    // After unsharing the PID namespace the next child becomes its process 1. The proc mount
    // further down must follow this fork to show the new namespace.
    if (opts & UNSHARE_FORK)
        spawn_continue_in_child_or_die();

    if (opts & UNSHARE_MAP_ROOT) {
        char map[32];
        // An unprivileged process may write gid_map only after setgroups has been denied.
        write_proc_self("setgroups", "deny");
        // Inside id, outside id, count: with euid 1000 the text is "0 1000 1", so that user
        // appears as root inside and no other id is mapped.
        snprintf(map, sizeof map, "0 %u 1", unsigned(euid));
        write_proc_self("uid_map", map);
        snprintf(map, sizeof map, "0 %u 1", unsigned(egid));
        write_proc_self("gid_map", map);
    } else if (opts & UNSHARE_SETGROUPS) {
        write_proc_self("setgroups", setgroups_text);
    }
    // "unchanged" leaves the propagation of / as it is.
    if ((opts & UNSHARE_MOUNT) && !propagation_unchanged)
        unshare_mount_or_die("none", "/", nullptr, propagation_flags);
    if (opts & UNSHARE_MOUNT_PROC) {
        const char *dir = proc_dir && *proc_dir ? proc_dir : "/proc";
        // Stops the new proc mount from spreading to other namespaces. The call works only on a
        // mount point, so the directory has to be one already.
        unshare_mount_or_die("none", dir, nullptr, MS_REC | MS_PRIVATE);
        unshare_mount_or_die("proc", dir, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    }
    spawn_exec_args_or_shell(argv);
}

namespace {

// ---- switch_root and run-init -------------------------------------------------------

constexpr char RUN_INIT_OPTIONS[] = "^+c:d:n" "\0" "-2";
constexpr char SWITCH_ROOT_OPTIONS[] = "^+c:" "\0" "-2";
// These bits belong to run-init's string; switch_root parses another one, so they are tested only
// together with run_init.
constexpr OptionMask RUN_INIT_DROP = opt_bit(RUN_INIT_OPTIONS, 'd');
constexpr OptionMask RUN_INIT_DRY = opt_bit(RUN_INIT_OPTIONS, 'n');

constexpr long RAMFS_MAGIC_NUMBER = 0x858458F6;
constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;

}  // namespace

// Clears capability's bit in a "%u %u" file of the usermode helper.
void switch_root_drop_cap_in_file(const char *path, unsigned capability)
{
    // A kernel without this file has nothing to clear, so that is no error.
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    unsigned words[2];
    const int got = fscanf(f, "%u %u", &words[0], &words[1]);
    fclose(f);
    if (got != 2)
        msg_die("can't parse file '%s'", path);
    // The first word holds capabilities 0 to 31, the second 32 to 63. Number 37 is therefore bit 5
    // of words[1].
    words[capability / 32] &= ~(1u << (capability % 32));
    const int fd = fd_open_or_die(path, O_WRONLY);
    char text[32];
    snprintf(text, sizeof text, "%u %u", words[0], words[1]);
    fd_write_text_or_die(fd, text);
    close(fd);
}

// Empties the tree at path, touching only what lives on root_device; the
// directories themselves stay.
void switch_root_delete_tree(const char *path, dev_t root_device)
{
    struct stat st;
    // lstat keeps a symbolic link from being followed: the link itself is removed. Stopping at
    // another device spares the new root and everything else mounted below. Failures are passed
    // over, so the clearing goes as far as it can.
    if (lstat(path, &st) != 0 || st.st_dev != root_device)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path);
        return;
    }
    DIR *dir = opendir(path);
    if (!dir)
        return;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        std::string child = path;
        // Avoids a double slash at the top, where path is "/".
        if (child.back() != '/')
            child += '/';
        child += entry->d_name;
        switch_root_delete_tree(child.c_str(), root_device);
    }
    closedir(dir);
}

// Drops capabilities if asked, verifies that this really is an initial RAM file system, empties
// it, moves the new root over it and starts the new init. All the checks come before the deletion,
// which cannot be undone.
int switch_root_applet(int /*argc*/, char **argv)
{
    const char *slash = strrchr(argv[0], '/');
    // A called name beginning with 's' means switch_root; any other behaves as run-init.
    const bool run_init = (slash ? slash[1] : argv[0][0]) != 's';
    char *console = nullptr;
    char *drop = nullptr;
    const OptionMask opts = run_init
                                ? opt_parse_argv(argv, RUN_INIT_OPTIONS, &console, &drop)
                                : opt_parse_argv(argv, SWITCH_ROOT_OPTIONS, &console);
    argv += optind;
    const char *new_root = argv[0];

    if (run_init && (opts & RUN_INIT_DROP)) {
        // Handles the comma-separated names one by one; the piece after the last comma ends the
        // loop.
        std::string list = drop;
        size_t start = 0;
        for (;;) {
            const size_t comma = list.find(',', start);
            const std::string name = list.substr(start, comma == std::string::npos
                                                            ? comma : comma - start);
            const unsigned cap = cap_number_from_name_or_die(name.c_str());
            // Programs that the kernel starts itself take their sets from these two files, so
            // lowering only our own would not bind them.
            switch_root_drop_cap_in_file("/proc/sys/kernel/usermodehelper/bset", cap);
            switch_root_drop_cap_in_file("/proc/sys/kernel/usermodehelper/inheritable", cap);
            const int in_set = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
            if (in_set < 0)
                msg_die_errno("prctl: %s", "PR_CAPBSET_READ");
            // A capability already gone from the bounding set needs no second drop.
            if (in_set && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
                msg_die_errno("prctl: %s", "PR_CAPBSET_DROP");
            CapState caps;
            cap_read_current_or_die(&caps);
            // Dropping from the bounding set leaves the inheritable set as it was, so the bit is
            // cleared there separately.
            caps.data[cap / 32].inheritable &= ~(1u << (cap % 32));
            if (syscall(SYS_capset, &caps.header, caps.data) != 0)
                msg_die_errno_text("capset");
            printf("dropped capability: %s\n", name.c_str());
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        // execv discards output still waiting in the stdio buffer.
        fflush(stdout);
    }

    const bool dry_run = run_init && (opts & RUN_INIT_DRY);
    // From here on "." stands for the new root, in the checks, the move and the change of root.
    path_change_dir_or_die(new_root);
    struct stat root_st, new_st;
    if (stat("/", &root_st) != 0)
        msg_die_errno("can't stat '%s'", "/");
    if (stat(".", &new_st) != 0)
        msg_die_errno("can't stat '%s'", ".");
    // NEW_ROOT must be a mount point, and only init may do this for real.
    if (new_st.st_dev == root_st.st_dev || (!dry_run && getpid() != 1))
        applet_print_usage_exit();
    struct stat init_st;
    if (stat("/init", &init_st) != 0 || !S_ISREG(init_st.st_mode))
        msg_die("'%s' is not a regular file", "/init");
    struct statfs fs;
    if (statfs("/", &fs) != 0 ||
        (long(fs.f_type) != RAMFS_MAGIC_NUMBER && long(fs.f_type) != TMPFS_MAGIC_NUMBER))
        msg_die_text("root filesystem is not ramfs/tmpfs");

    if (!dry_run) {
        // Must run while "/" is still the old root. The new root lies on another device, as
        // checked above, and is left alone.
        switch_root_delete_tree("/", root_st.st_dev);
        if (mount(".", "/", nullptr, MS_MOVE, nullptr) != 0)
            msg_die_errno_text("error moving root");
    }
    // After the move "/" still refers to the old root for this process, so the change goes through
    // ".". A dry run does this too, so that init is looked up inside the new root.
    path_change_root_or_die(".");
    path_change_dir_or_die("/");
    if (console) {
        // Opened after the change of root, so the path is the new root's. If it fails, the old
        // descriptors stay and the start goes on.
        const int fd = open(console, O_RDWR);
        if (fd < 0) {
            msg_print_error_errno("can't open '%s'", console);
        } else {
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            // A descriptor of 0, 1 or 2 is itself one of the standard streams and must stay open.
            if (fd > 2)
                close(fd);
        }
    }
    const char *init = argv[1];
    if (dry_run) {
        if (access(init, X_OK) == 0)
            return 0;
        msg_die_errno("can't execute '%s'", init);
    }
    // Replaces this process, so the new init keeps process number 1. The next line is reached only
    // on failure.
    execv(init, argv + 1);
    msg_die_errno("can't execute '%s'", init);
}

// Takes the new root and the place for the old one. The raw system call is used because the C
// library has no wrapper, and its error is printed without further text.
int pivot_root_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=2");
    argv += optind;
    if (syscall(SYS_pivot_root, argv[0], argv[1]) != 0)
        msg_die_errno_only();
    return 0;
}
