// mount: attach file systems, from the command line, one table entry or
// every automatic entry of the table; change propagation; list mounts.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "device.h"
#include "login.h"
#include "messages.h"
#include "options.h"
#include "sockaddr.h"
#include "spawn.h"
#include "strutil.h"
#include "volume_id.h"
#include "wrappers.h"

namespace {

constexpr uint32_t MNT_RDONLY = 0x1;
constexpr uint32_t MNT_NOSUID = 0x2;
constexpr uint32_t MNT_NODEV = 0x4;
constexpr uint32_t MNT_NOEXEC = 0x8;
constexpr uint32_t MNT_REMOUNT = 0x20;
constexpr uint32_t MNT_BIND = 0x1000;
constexpr uint32_t MNT_MOVE = 0x2000;
constexpr uint32_t MNT_SILENT = 0x8000;
// The union of 0x100000, 0x80000, 0x40000 and 0x20000. The recursive bit 0x4000 that
// "make-rshared" and its kin add is not in it, so a test against this mask catches the plain and
// the recursive forms alike.
constexpr uint32_t MNT_PROPAGATION = 0x1e0000;
// Bits of our own, never handed to the kernel.
constexpr uint32_t MNT_USER = 0x08000000;
constexpr uint32_t MNT_NOFAIL = 0x10000000;
constexpr uint32_t MNT_NOAUTO = 0x20000000;
constexpr uint32_t MNT_SWAP = 0x40000000;
// Leaves out exactly 0x78000000, the four bits of our own. mount_try_type applies it at the system
// call, so up to there one word can carry both kinds of flag.
constexpr uint32_t MNT_KERNEL_MASK = 0x87ffffff;

// Option letters of "o:*t:rwanfvsiO:T:".
constexpr uint32_t OPT_R = 1 << 2;
// Each bit number is the letter's place in the string, colons and stars not counted: o is 0, t is
// 1, r is 2, w is 3. A letter inserted in the middle shifts every later constant.
constexpr uint32_t OPT_W = 1 << 3;
constexpr uint32_t OPT_A = 1 << 4;
constexpr uint32_t OPT_F = 1 << 6;
constexpr uint32_t OPT_I = 1 << 9;

// The sign of value picks the operation. "nosuid" is 0x2 and is ORed in; "suid" is ~0x2, which is
// negative, and is ANDed, clearing just that bit. A value of 0 changes no flag, but the option
// still counts as known and so stays out of the data string.
struct MountOption {
    const char *name;
    int32_t value;  // >= 0: bits to set; < 0: mask to keep
};

// parse_options_from stops at the first match. An option missing here is not an error: it is
// passed on as file system data.
constexpr MountOption MOUNT_OPTIONS[] = {
    {"loop", 0},
    {"defaults", 0},
    {"noauto", int32_t(MNT_NOAUTO)},
    {"sw", int32_t(MNT_SWAP)},
    {"swap", int32_t(MNT_SWAP)},
    {"user", int32_t(MNT_USER)},
    {"users", int32_t(MNT_USER)},
    {"nofail", int32_t(MNT_NOFAIL)},
    {"_netdev", 0},
    {"comment=", 0},
    {"nosuid", 0x2},
    {"suid", ~0x2},
    {"dev", ~0x4},
    {"nodev", 0x4},
    {"exec", ~0x8},
    {"noexec", 0x8},
    {"sync", 0x10},
    {"dirsync", 0x80},
    {"async", ~0x10},
    {"atime", ~0x400},
    {"noatime", 0x400},
    {"diratime", ~0x800},
    {"nodiratime", 0x800},
    {"relatime", 0x200000},
    {"norelatime", ~0x200000},
    {"strictatime", 0x1000000},
    {"nostrictatime", ~0x1000000},
    {"lazytime", 0x2000000},
    {"nolazytime", ~0x2000000},
    {"nosymfollow", 0x100},
    {"mand", 0x40},
    {"nomand", ~0x40},
    {"loud", ~0x8000},
    {"rbind", 0x5000},
    {"bind", 0x1000},
    {"move", 0x2000},
    {"make-shared", 0x100000},
    {"make-slave", 0x80000},
    {"make-private", 0x40000},
    {"make-unbindable", 0x20000},
    {"make-rshared", 0x104000},
    {"make-rslave", 0x84000},
    {"make-rprivate", 0x44000},
    {"make-runbindable", 0x24000},
    {"ro", 0x1},
    {"rw", ~0x1},
    {"remount", 0x20},
};
static_assert(sizeof(MOUNT_OPTIONS) / sizeof(MOUNT_OPTIONS[0]) == 47, "mount option table");

// Shared by the functions below and cleared at the start of mount_applet. Parsing an entry's
// options can add OPT_W to mask, and the bit then stays set for the entries that follow.
struct MountState {
    uint32_t mask;          // the option mask (-w may be set by "rw")
    bool setuid_user;       // set-uid run by another user
    ListLink *fs_types;     // candidate types, built once
    bool fs_types_read;
};
MountState g_mount;

// A table name ending in '=' matches as a prefix, so "comment=" accepts "comment=x". Other names
// must match in full.
bool option_matches(const char *name, const char *item)
{
    const size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '=')
        return strncmp(item, name, n) == 0;
    return strcmp(item, name) == 0;
}

// 1 when the comma-separated list holds exactly item.
bool option_list_has(const char *list, const char *item)
{
    // Lengths are compared first, so "user" is not found in "users", nor "ro" in
    // "errors=remount-ro". A null list holds nothing.
    const size_t n = strlen(item);
    for (const char *p = list; p && *p;) {
        const char *end = strchrnul(p, ',');
        if (size_t(end - p) == n && strncmp(p, item, n) == 0)
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// Replaces *data, which must be null or heap memory, with a longer string. The item is a slice of
// a bigger list and has no terminator of its own, hence the length.
void append_data(char **data, const char *item, size_t length)
{
    if (*data && **data) {
        char *joined = str_format_alloc_or_die("%s,%.*s", *data, int(length), item);
        free(*data);
        *data = joined;
    } else {
        free(*data);
        *data = str_dup_n_or_die(item, length);
    }
}

// Works from left to right on top of the given flags, so the later of two opposites wins: "ro,rw"
// sets 0x1 and then clears it. Unknown items are collected in data, or dropped when data is null.
// A null text returns the flags unchanged.
uint32_t parse_options_from(uint32_t flags, const char *text, char **data, uint32_t *mask)
{
    for (const char *p = text; p && *p;) {
        const char *end = strchrnul(p, ',');
        const size_t length = size_t(end - p);
        if (length > 0) {
            char item[256];
            bool known = false;
            // An item of 256 characters or more cannot be a table name; it goes to data uncut.
            if (length < sizeof(item)) {
                memcpy(item, p, length);
                item[length] = '\0';
                for (const MountOption &o : MOUNT_OPTIONS) {
                    if (!option_matches(o.name, item))
                        continue;
                    known = true;
                    if (o.value >= 0)
                        flags |= uint32_t(o.value);
                    else
                        flags &= uint32_t(o.value);
                    // An explicit "rw" is remembered like -w, which keeps mount_try_type from
                    // falling back to a read-only mount.
                    if (strcmp(o.name, "rw") == 0 && mask)
                        *mask |= OPT_W;
                    break;
                }
            }
            if (!known && data)
                append_data(data, p, length);
        }
        p = *end ? end + 1 : end;
    }
    return flags;
}

}  // namespace

uint32_t mount_parse_options(const char *text, char **data, uint32_t *mask)
{
    // Silent is the starting state; in the table only "loud" takes it away.
    return parse_options_from(MNT_SILENT, text, data, mask);
}

// Adds the items that *holder lacks, replacing the heap string each time. "ro,noatime" with
// "noatime,nodev" becomes "ro,noatime,nodev". Added items go to the end, where they override
// earlier opposites when parsed.
void mount_append_options(char **holder, const char *items)
{
    // An empty holder takes the whole text as it is, repeated items included.
    if (!*holder || !**holder) {
        free(*holder);
        *holder = str_dup_or_die(items);
        return;
    }
    for (const char *p = items; *p;) {
        const char *end = strchrnul(p, ',');
        const size_t length = size_t(end - p);
        if (length > 0) {
            char *item = str_dup_n_or_die(p, length);
            if (!option_list_has(*holder, item)) {
                char *joined = str_format_alloc_or_die("%s,%s", *holder, item);
                free(*holder);
                *holder = joined;
            }
            free(item);
        }
        p = *end ? end + 1 : end;
    }
}

// Reads a number and also removes its option from data in place, so the file system never sees it.
// With "offset=4096,discard" it returns 4096 and leaves "discard". If the option is repeated, the
// last value counts; if it is absent, the result is 0. Base 0 also accepts hexadecimal and octal.
uint64_t mount_take_number_option(char *data, const char *prefix)
{
    uint64_t value = 0;
    const size_t n = strlen(prefix);
    char *p = data;
    while (p && *p) {
        char *item = p;
        char *end = strchrnul(item, ',');
        if (strncmp(item, prefix, n) != 0) {
            p = *end ? end + 1 : end;
            continue;
        }
        char *after;
        // strtoull reports overflow only through errno, so it has to be cleared first.
        errno = 0;
        value = strtoull(item + n, &after, 0);
        if (errno || (*after && *after != ','))
            msg_die("bad option '%s'", item);
        if (*after == ',') {
            // The rest of the list slides down over the item, so the next item now starts at the
            // same place and p must not advance.
            str_move_within_buffer(item, after + 1);
            p = item;
        } else {
            // The last item: cut it off with its comma.
            if (item > data)
                item[-1] = '\0';
            else
                item[0] = '\0';
            p = nullptr;
        }
    }
    return value;
}

namespace {

// The strings are owned by the entry and released by entry_free. A null type means that it has yet
// to be found out.
struct Entry {
    char *source;
    char *dir;
    char *type;
    char *options;
};

// getmntent reuses its storage on the next call, so an entry that must outlive it needs copies.
void entry_copy(Entry *to, const MountEntry *from)
{
    to->source = str_dup_or_die(from->mnt_fsname);
    to->dir = str_dup_or_die(from->mnt_dir);
    to->type = str_dup_or_die(from->mnt_type);
    to->options = str_dup_or_die(from->mnt_opts);
}

// Clearing the pointers lets the same Entry be filled or freed again, as the table search in
// mount_applet does.
void entry_free(Entry *e)
{
    free(e->source);
    free(e->dir);
    free(e->type);
    free(e->options);
    *e = {};
}

// Resolves a LABEL= or UUID= source in place.
void entry_resolve_source(Entry *e)
{
    char *spec = e->source;
    if (volume_resolve_spec(&spec) && spec != e->source) {
        free(e->source);
        e->source = spec;
    }
}

// Builds the list of types to try when none is given. Names from /etc/filesystems come first and
// so are tried first; a name in both files is listed twice. The strings stay with g_mount, and
// callers only borrow them.
ListLink *mount_fs_types()
{
    if (g_mount.fs_types_read)
        return g_mount.fs_types;
    // Set before reading, so that an empty result is cached too.
    g_mount.fs_types_read = true;
    for (const char *file : {"/etc/filesystems", "/proc/filesystems"}) {
        FILE *f = fopen(file, "re");
        if (!f)
            continue;
        char line[256];
        while (fgets(line, sizeof(line), f)) {
            // Such types in /proc/filesystems need no block device and are useless for probing
            // one. The separator is checked so that a name merely beginning with these letters is
            // kept.
            if (strncmp(line, "nodev", 5) == 0 && (line[5] == ' ' || line[5] == '\t'))
                continue;
            char *t = str_skip_blanks(line);
            char *end = t + strcspn(t, "\r\n");
            while (end > t && (end[-1] == ' ' || end[-1] == '\t'))
                end--;
            *end = '\0';
            if (!*t || *t == '#' || *t == '*')
                continue;
            list_append_node(&g_mount.fs_types, str_dup_or_die(t));
        }
        fclose(f);
    }
    return g_mount.fs_types;
}

}  // namespace

// Returns 0, or -1 with errno set. Each round tries the system call, then a "mount.TYPE" helper,
// and after a write-protection error goes round once more read-only. The second round is the last,
// because MNT_RDONLY is then set. A permission error that remains ends the program.
int mount_try_type(const Entry *e, uint32_t flags, const char *data)
{
    // With -f everything before this point still runs, but nothing is mounted.
    if (g_mount.mask & OPT_F)
        return 0;
    for (;;) {
        errno = 0;
        if (mount(e->source, e->dir, e->type, flags & MNT_KERNEL_MASK, data) == 0)
            return 0;
        int error = errno;
        if (!(g_mount.mask & OPT_I) && e->type) {
            char *helper = str_format_alloc_or_die("mount.%s", e->type);
            char *argv[] = {helper, e->source, e->dir, const_cast<char *>("-o"),
                            const_cast<char *>(data), nullptr};
            // Without data the argument list ends before "-o", which would otherwise lack its
            // value.
            if (!data || !*data)
                argv[3] = nullptr;
            const ChildStatus status = spawn_run_command_wait(argv);
            free(helper);
            if (status == 0)
                return 0;
            // Running the helper may have changed errno; the decisions below depend on the system
            // call's error.
            errno = error;
        }
        if ((g_mount.mask & OPT_W) || (flags & MNT_RDONLY) ||
            (errno != EACCES && errno != EROFS)) {
            if (errno == EPERM)
                msg_die("permission denied (are you root?)");
            return -1;
        }
        if (!(flags & MNT_SILENT))
            msg_print_error("%s is write-protected, mounting read-only", e->source);
        flags |= MNT_RDONLY;
    }
}

namespace {

// Runs a source of the form prog#arg#arg with the mount point added.
int mount_run_command_source(const Entry *e)
{
    char *text = str_dup_or_die(e->source);
    // Up to 33 words from the source, then the mount point and the closing null, fill the 35
    // places.
    char *argv[35];
    int argc = 0;
    argv[argc++] = text;
    for (char *p = text; *p; p++) {
        // In a run of '#' only the last one separates: "a#b" gives "a" and "b", while "a##b" gives
        // "a#" and "b".
        if (*p != '#' || p[1] == '#')
            continue;
        *p = '\0';
        // The separator is already overwritten, so the last word ends here and the rest of the
        // source is dropped.
        if (argc == 33)
            break;
        argv[argc++] = p + 1;
    }
    argv[argc++] = e->dir;
    argv[argc] = nullptr;
    const ChildStatus status = spawn_run_command_wait(argv);
    free(text);
    return status;
}

// Needs a source with a ':' in it. The resolved host is appended as "addr=", so "vers=4" becomes
// "vers=4,addr=N". The string is replaced through data, and the caller still frees it.
int mount_network_source(Entry *e, uint32_t flags, char **data)
{
    if (!e->type) {
        e->type = str_dup_or_die("nfs");
    }
    // A bracketed IPv6 host has colons of its own, so the end is sought at "]:" and the bracket
    // kept. Otherwise the host ends at the first colon: "server:/export" gives "server".
    const char *close = strstr(e->source, "]:");
    const char *end = close ? close + 1 : strchr(e->source, ':');
    char *host = str_dup_n_or_die(e->source, size_t(end - e->source));
    SockAddrRecord *address = sock_resolve_or_die(host, 0);
    char *numeric = sock_addr_to_numeric_host(&address->u.sa);
    char *joined = str_format_alloc_or_die("%s%saddr=%s", *data ? *data : "",
                                           *data && **data ? "," : "", numeric);
    free(*data);
    *data = joined;
    free(numeric);
    free(address);
    free(host);
    return mount_try_type(e, flags, *data);
}

}  // namespace

// Mounts one entry and prints its own error message. It may replace the entry's source and type,
// but leaves both in a state that entry_free can release. The result is 0, -1, or the status of a
// command source.
int mount_one_entry(Entry *e, int ignore_busy)
{
    errno = 0;
    char *data = nullptr;
    uint32_t flags = mount_parse_options(e->options, &data, &g_mount.mask);
    // Applied after the options are parsed, so "suid" or "dev" in the entry cannot undo it.
    if (g_mount.setuid_user) {
        // An ordinary user's mount never brings set-uid programs or
        // devices along; "user" (one owner) also forbids running programs.
        flags |= MNT_NOSUID | MNT_NODEV;
        if (option_list_has(e->options, "user"))
            flags |= MNT_NOEXEC;
    }
    // "auto" and an empty type both turn into null, the sign for probing further down.
    if (e->type && strcmp(e->type, "auto") == 0) {
        free(e->type);
        e->type = nullptr;
    }
    if (e->type && !*e->type) {
        free(e->type);
        e->type = nullptr;
    }

    if (strchr(e->source, '#')) {
        free(data);
        return mount_run_command_source(e);
    }

    int result = -1;
    int loop_fd = -1;
    char *loop_device = nullptr;
    // A colon before any slash marks "host:/dir"; in "/dev/a:b" the slash comes first, so that is
    // a local path. The type may be unset or anything beginning with "nfs".
    const char *colon = strchr(e->source, ':');
    const char *slash = strchr(e->source, '/');
    struct stat st;
    if (!(flags & (MNT_BIND | MNT_MOVE)) && (!e->type || strncmp(e->type, "nfs", 3) == 0) &&
        colon && (!slash || colon < slash)) {
        result = mount_network_source(e, flags, &data);
    } else {
        if (stat(e->source, &st) == 0 && !(flags & (MNT_BIND | MNT_MOVE | MNT_REMOUNT))) {
            // A regular file is put behind a loop device. A remount does not get here, as it must
            // not attach a second device.
            if (S_ISREG(st.st_mode)) {
                char *file = path_absolute_normalized(e->source);
                // Both numbers are for the loop device and have to leave data before it reaches
                // the file system.
                const uint64_t offset = data ? mount_take_number_option(data, "offset=") : 0;
                const uint64_t limit = data ? mount_take_number_option(data, "sizelimit=") : 0;
                loop_fd = file ? loop_attach_file(&loop_device, file, offset, limit,
                                                  ((flags & MNT_RDONLY) ? LOOP_FLAG_READ_ONLY : 0) |
                                                      LOOP_FLAG_AUTOCLEAR)
                               : -1;
                free(file);
                if (loop_fd < 0) {
                    // Values below -1 carry a negated error number; -1 itself leaves errno as it
                    // was.
                    if (loop_fd < -1)
                        errno = -loop_fd;
                    if (errno == EPERM || errno == EACCES)
                        msg_print_error("permission denied (are you root?)");
                    else
                        msg_print_error_errno("can't setup loop device");
                    free(data);
                    return -1;
                }
                // From here on the source is the loop device, which is also what the cleanup below
                // detaches.
                free(e->source);
                e->source = loop_device;
            } else if (S_ISDIR(st.st_mode) && !e->type) {
                flags |= MNT_BIND;
            }
        }
        if (e->type) {
            char *types = e->type;
            // strtok cuts up a copy while e->type points into it for each try. The original
            // pointer is put back before the copy is freed, and errno of the last try is kept.
            char *list = str_dup_or_die(types);
            for (char *t = strtok(list, ","); t; t = strtok(nullptr, ",")) {
                e->type = t;
                result = mount_try_type(e, flags, data);
                if (result == 0)
                    break;
            }
            e->type = types;
            const int saved = errno;
            free(list);
            // These act on an existing tree, so one call without a type is enough.
            errno = saved;
        } else if (flags & (MNT_BIND | MNT_MOVE | MNT_REMOUNT)) {
            result = mount_try_type(e, flags, data);
        } else {
            result = -1;
            for (ListLink *l = mount_fs_types(); l; l = l->next) {
                e->type = static_cast<char *>(l->data);
                result = mount_try_type(e, flags, data);
                if (result == 0)
                    break;
            }
            // The candidates belong to the cached list; left here, one would be freed by
            // entry_free.
            e->type = nullptr;
        }
    }
    // Detaching and closing can overwrite errno, which the checks below still need.
    const int saved = errno;
    if (result != 0 && loop_fd >= 0)
        loop_detach_device(e->source);
    // With autoclear the kernel lets go of the device at its last close, so our descriptor stays
    // open until the mount itself holds it.
    if (loop_fd >= 0)
        close(loop_fd);
    free(data);
    errno = saved;
    if (result != 0) {
        // Busy counts as done only for -a; a missing source or mount point is forgiven only with
        // "nofail".
        if ((errno == EBUSY && ignore_busy) || (errno == ENOENT && (flags & MNT_NOFAIL)))
            return 0;
        msg_print_error_errno("mounting %s on %s failed", e->source, e->dir);
    }
    return result;
}

namespace {

// Every item of the -O filter must hold: "noX" wants X absent, any other
// item present.
bool mount_filter_passes(const char *filter, const char *options)
{
    if (!filter)
        return true;
    char *copy = str_dup_or_die(filter);
    bool pass = true;
    for (char *item = strtok(copy, ","); item && pass; item = strtok(nullptr, ",")) {
        // "noatime" as a filter item therefore asks that "atime" be absent, not that "noatime" be
        // listed.
        if (strncmp(item, "no", 2) == 0)
            pass = !option_list_has(options, item + 2);
        else
            pass = option_list_has(options, item);
    }
    free(copy);
    return pass;
}

// Prints the kernel's own list, not the table file. The type is compared as one whole name.
int mount_list(const char *type)
{
    FILE *f = setmntent("/proc/mounts", "r");
    if (!f)
        msg_die("no %s", "/proc/mounts");
    while (MountEntry *m = getmntent(f)) {
        if (type && strcmp(m->mnt_type, type) != 0)
            continue;
        printf("%s on %s type %s (%s)\n", m->mnt_fsname, m->mnt_dir, m->mnt_type, m->mnt_opts);
    }
    endmntent(f);
    stdio_check_stdout_or_die();
    return 0;
}

}  // namespace

// First gathers all options into one list, then takes one of four ways: two operands are mounted
// without reading a table, no operand lists the mounts, one operand is looked up in the table, and
// -a walks through it. A propagation change needs no table and returns early.
int mount_applet(int argc, char **argv)
{
    g_mount = {};
    char *cmd_options = nullptr;
    // "--bind" and friends are options in disguise.
    int kept = 1;
    // Moves the remaining arguments together in place, so argc no longer fits and the operands are
    // counted afresh after parsing.
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--", 2) == 0)
            mount_append_options(&cmd_options, argv[i] + 2);
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;

    g_mount.setuid_user = env_scrub_when_setuid() != 0;
    ListLink *option_list = nullptr;
    char *types = nullptr;
    char *filter = nullptr;
    const char *table = "/etc/fstab";
    char *table_option = nullptr;
    g_mount.mask = opt_parse_argv(argv, "^o:*t:rwanfvsiO:T:" "\0" "?2", &option_list, &types,
                                  &filter, &table_option);
    for (ListLink *l = option_list; l; l = l->next)
        mount_append_options(&cmd_options, static_cast<char *>(l->data));
    // Appended last, "ro" before "rw", so -r and -w given alone together end up as read-write.
    if (g_mount.mask & OPT_R)
        mount_append_options(&cmd_options, "ro");
    if (g_mount.mask & OPT_W)
        mount_append_options(&cmd_options, "rw");
    // Another user's -T is ignored and the standard table stays in force.
    if (table_option && !g_mount.setuid_user)
        table = table_option;
    (void)argc;
    argv += optind;
    const int operands = int(str_array_length(argv));

    if (g_mount.setuid_user && (operands != 1 || (g_mount.mask & OPT_A)))
        msg_die("you must be root");

    if (operands == 2) {
        Entry e = {str_dup_or_die(argv[0]), str_dup_or_die(argv[1]),
                   types ? str_dup_or_die(types) : nullptr,
                   str_dup_or_die(cmd_options ? cmd_options : "")};
        entry_resolve_source(&e);
        const int result = mount_one_entry(&e, 0);
        entry_free(&e);
        return result & 0xff;
    }
    if (operands == 0 && !(g_mount.mask & OPT_A))
        return mount_list(types);

    const uint32_t cmd_flags = mount_parse_options(cmd_options, nullptr, &g_mount.mask);
    if (g_mount.setuid_user) {
        // Nothing from the command line may add a flag, and nothing may
        // take away the ones a user mount always has.
        constexpr uint32_t forced = MNT_NOSUID | MNT_NODEV | MNT_NOEXEC;
        // Two passes are needed because one cannot show both directions. "exec" leaves the first
        // result untouched but clears 0x8 from the forced flags in the second, while "ro" already
        // shows up in the first. "loud" passes, since the silent bit is ORed into both sides.
        const uint32_t given = parse_options_from(MNT_SILENT | forced, cmd_options, nullptr,
                                                  nullptr);
        if ((cmd_flags | MNT_SILENT) != MNT_SILENT || (given | MNT_SILENT) != (MNT_SILENT | forced))
            msg_die("you must be root");
    }
    char *operand = operands ? argv[0] : nullptr;
    char *absolute = nullptr;
    if (!g_mount.setuid_user) {
        if (cmd_flags & MNT_PROPAGATION) {
            if (!operand)
                applet_print_usage_exit();
            if (mount("", operand, "", cmd_flags & MNT_KERNEL_MASK, "") != 0)
                msg_die_errno("%s", operand);
            return 0;
        }
        // A remount starts from the options now in force, and those from the command line are
        // appended to them. This also overrides -T.
        if (cmd_flags & MNT_REMOUNT)
            table = "/proc/mounts";
    }
    if (operand)
        absolute = path_absolute_normalized(operand);

    FILE *f = setmntent(table, "r");
    if (!f)
        msg_die_errno("can't read '%s'", table);

    if (operand) {
        Entry found = {};
        // Either column may match, as typed or as an absolute path. The search runs to the end and
        // the last match wins, since a later mount covers an earlier one on the same directory.
        while (MountEntry *m = getmntent(f)) {
            const char *names[] = {m->mnt_fsname, m->mnt_dir};
            bool match = false;
            for (const char *name : names)
                match = match || strcmp(operand, name) == 0 ||
                        (absolute && strcmp(absolute, name) == 0);
            if (match) {
                entry_free(&found);
                entry_copy(&found, m);
            }
        }
        endmntent(f);
        if (!found.source)
            msg_die("can't find %s in %s", operand, table);
        // Looks at the table's own options, before those of the command line are added.
        if (g_mount.setuid_user &&
            !(mount_parse_options(found.options, nullptr, nullptr) & MNT_USER))
            msg_die("you must be root");
        // Placed behind the table's options, so "rw" here overrides an "ro" there.
        if (cmd_options)
            mount_append_options(&found.options, cmd_options);
        entry_resolve_source(&found);
        const int result = mount_one_entry(&found, 0);
        entry_free(&found);
        free(absolute);
        return result & 0xff;
    }

    int failed = 0;
    while (MountEntry *m = getmntent(f)) {
        if (!mnt_fstype_in_list(m->mnt_type, types))
            continue;
        // Only the flags matter here; the null mask keeps an entry that is skipped from changing
        // g_mount.
        if (mount_parse_options(m->mnt_opts, nullptr, nullptr) & (MNT_NOAUTO | MNT_SWAP))
            continue;
        if (strcasecmp(m->mnt_type, "swap") == 0 || !mount_filter_passes(filter, m->mnt_opts))
            continue;
        Entry e = {};
        entry_copy(&e, m);
        entry_resolve_source(&e);
        // A directory that is already mounted is passed over without counting as a failure.
        if (!mnt_lookup_by_path_or_device(e.dir, 0) && mount_one_entry(&e, 1) != 0)
            failed++;
        entry_free(&e);
    }
    endmntent(f);
    // A count of 256 must not read as success.
    return failed > 255 ? 255 : failed;
}
