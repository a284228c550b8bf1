// umount, swapon/swapoff and losetup: the small applets around the mount
// table, swap areas and loop devices.
#include <fcntl.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "device.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "strutil.h"
#include "volume_id.h"
#include "wrappers.h"

// ---- umount -----------------------------------------------------------------

namespace {

// Letters of "fldnrat:cvi".
constexpr uint32_t UMOUNT_FORCE = 1 << 0;
constexpr uint32_t UMOUNT_LAZY = 1 << 1;
constexpr uint32_t UMOUNT_FREE_LOOP = 1 << 2;
// The bit number is the letter's position in the option string; n sits at position 3 without a
// constant, so r is bit 4.
constexpr uint32_t UMOUNT_REMOUNT_RO = 1 << 4;
constexpr uint32_t UMOUNT_ALL = 1 << 5;

// One mount-table row copied to the heap; the list owns both strings until umount_applet frees
// them at its end.
struct UmountNode {
    UmountNode *next;
    char *dir;
    char *source;
};

// Unmounts target (node: its mount-table row, or none); 1 on failure.
int umount_one(const char *target, const UmountNode *node, uint32_t opts)
{
    const int flags = ((opts & UMOUNT_FORCE) ? MNT_FORCE : 0) | ((opts & UMOUNT_LAZY) ? MNT_DETACH : 0);
    if (umount2(target, flags) == 0) {
        // The loop device can be let go only once its file system is gone, and its name comes from
        // the table row, so a target without a row skips this.
        if ((opts & UMOUNT_FREE_LOOP) && node)
            loop_detach_device(node->source);
        return 0;
    }
    // errno still holds umount2's result here. Only EBUSY leads to the read-only fallback, and a
    // remount that works counts as success.
    if ((opts & UMOUNT_REMOUNT_RO) && errno == EBUSY && node) {
        if (mount(node->source, target, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
            msg_print_error("%s busy - remounted read-only", node->source);
            return 0;
        }
        msg_print_error("can't remount %s read-only", node->source);
        return 1;
    }
    msg_print_error_errno("can't unmount %s", target);
    return 1;
}

}  // namespace

int umount_applet(int, char **argv)
{
    char *types = nullptr;
    const uint32_t opts = opt_parse_argv(argv, "fldnrat:cvi", &types);
    argv += optind;

    UmountNode *list = nullptr;
    FILE *f = setmntent("/proc/mounts", "r");
    // Only -a depends on the table; without it the list stays empty and operands are unmounted by
    // the path given.
    if (!f && (opts & UMOUNT_ALL))
        msg_die_errno("can't open '%s'", "/proc/mounts");
    if (f) {
        while (MountEntry *m = getmntent(f)) {
            // The filter shapes the list itself, so -t also decides which rows an operand can
            // match further down.
            if (!mnt_fstype_in_list(m->mnt_type, types))
                continue;
            // getmntent reuses its storage on the next call, so both strings have to be copied.
            auto *node = static_cast<UmountNode *>(mem_alloc_or_die(sizeof(UmountNode)));
            node->dir = str_dup_or_die(m->mnt_dir);
            node->source = str_dup_or_die(m->mnt_fsname);
            // Prepending reverses the table: /, /mnt, /mnt/a becomes /mnt/a, /mnt, /, so -a takes
            // inner mounts before the ones that hold them.
            node->next = list;
            list = node;
        }
        endmntent(f);
    }
    if (!(opts & UMOUNT_ALL) && !*argv)
        applet_print_usage_exit();

    int status = 0;
    if (opts & UMOUNT_ALL) {
        for (UmountNode *n = list; n; n = n->next)
            status |= umount_one(n->dir, n, opts);
    }
    for (; !(opts & UMOUNT_ALL) && *argv; argv++) {
        char *resolved = path_resolve_alloc(*argv);
        UmountNode *node = nullptr;
        if (resolved) {
            for (node = list; node; node = node->next)
                if (strcmp(node->dir, resolved) == 0 || strcmp(node->source, resolved) == 0)
                    break;
        }
        status |= umount_one(node ? node->dir : *argv, node, opts);
        // A device mounted more than once loses every mount, newest first.
        while (node) {
            // resolved is not null here, since node was found through it. With /dev/sda1 mounted
            // on /a and then /b, the first call takes /b and this scan finds /a.
            for (node = node->next; node; node = node->next)
                if (strcmp(node->source, resolved) == 0)
                    break;
            if (node)
                status |= umount_one(node->dir, node, opts);
        }
        free(resolved);
    }
    while (list) {
        UmountNode *next = list->next;
        free(list->dir);
        free(list->source);
        free(list);
        list = next;
    }
    return status;
}

// ---- swapon and swapoff ---------------------------------------------------------

namespace {

constexpr uint32_t SWAP_DISCARD = 0x10000;
constexpr uint32_t SWAP_DISCARD_ONCE = 0x20000;
constexpr uint32_t SWAP_DISCARD_PAGES = 0x40000;

struct SwapState {
    uint32_t flags;      // handed to swapon
    bool off;            // swapoff
    bool all_lenient;    // -a is running
    bool missing_ok;     // -e
};
// Read by swap_do_one; the applet fills it from the options, and the fstab loop changes flags for
// one row at a time.
SwapState g_swap;

}  // namespace

void swap_parse_discard_policy(const char *policy)
{
    // Old policy bits go first, so a row's policy replaces the one from the command line instead
    // of adding to it.
    g_swap.flags &= ~(SWAP_DISCARD | SWAP_DISCARD_ONCE | SWAP_DISCARD_PAGES);
    g_swap.flags |= SWAP_DISCARD;
    if (!policy)
        return;
    if (*policy == '=')
        policy++;
    // An fstab option runs on into its neighbours, so only the part before the comma counts:
    // "=once,pri=5" gives n = 4. An unknown word leaves plain discard.
    const size_t n = strcspn(policy, ",");
    if (n == 4 && strncmp(policy, "once", 4) == 0)
        g_swap.flags |= SWAP_DISCARD_ONCE;
    else if (n == 5 && strncmp(policy, "pages", 5) == 0)
        g_swap.flags |= SWAP_DISCARD_PAGES;
}

int swap_do_one(const char *given)
{
    char *name = const_cast<char *>(given);
    // A tag that no device carries leaves name unchanged, so the calls below fail on the tag text
    // and report it.
    volume_resolve_spec(&name);
    if (g_swap.off) {
        if (swapoff(name) == 0)
            return 0;
        // Under -a an area listed in both /proc/swaps and fstab is visited twice; the second
        // swapoff gives EINVAL, which is fine here.
        if (g_swap.all_lenient && (errno == EINVAL || errno == ENOENT))
            return 0;
        msg_print_error_errno("%s", name);
        return 1;
    }
    struct stat st;
    if (stat(name, &st) != 0) {
        if (g_swap.missing_ok && errno == ENOENT)
            return 0;
        msg_print_error_errno("%s", name);
        return 1;
    }
    // st_blocks counts 512-byte units: a 1048576-byte file with 2000 blocks has only 1024000 bytes
    // allocated, so it has holes, which the kernel does not accept in a swap file.
    if (S_ISREG(st.st_mode) && uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size)) {
        msg_print_error("%s: file has holes", name);
        return 1;
    }
    if (swapon(name, int(g_swap.flags)) == 0)
        return 0;
    if ((g_swap.all_lenient && errno == EBUSY) || (g_swap.missing_ok && errno == ENOENT))
        return 0;
    msg_print_error_errno("%s", name);
    return 1;
}

int swap_on_off_applet(int, char **argv)
{
    g_swap = {};
    g_swap.off = strcmp(path_last_component(argv[0]), "swapoff") == 0;
    char *policy = nullptr;
    const uint32_t opts = g_swap.off ? opt_parse_argv(argv, "ae")
                                     : opt_parse_argv(argv, "aed::", &policy);
    g_swap.missing_ok = opts & 2;
    if (opts & 4)
        swap_parse_discard_policy(policy);
    argv += optind;
    int status = 0;
    if (opts & 1) {
        g_swap.all_lenient = true;
        if (g_swap.off) {
            if (FILE *f = fopen("/proc/swaps", "re")) {
                char line[512];
                while (fgets(line, sizeof(line), f)) {
                    // Skips the heading line, as swap areas are listed by absolute path.
                    if (line[0] != '/')
                        continue;
                    line[strcspn(line, " \t\n")] = '\0';
                    status |= swap_do_one(line);
                }
                fclose(f);
            }
        }
        FILE *table = setmntent("/etc/fstab", "r");
        if (!table)
            msg_die_errno("can't open '%s'", "/etc/fstab");
        while (MountEntry *m = getmntent(table)) {
            if (strcmp(m->mnt_type, "swap") != 0)
                continue;
            if (!g_swap.off && hasmntopt(m, "noauto"))
                continue;
            // Restored after the row, so one row's discard option does not reach the next row or
            // the operands.
            const uint32_t saved = g_swap.flags;
            if (const char *discard = hasmntopt(m, "discard"))
                swap_parse_discard_policy(discard + 7);
            char *source = str_dup_or_die(m->mnt_fsname);
            status |= swap_do_one(source);
            free(source);
            g_swap.flags = saved;
        }
        endmntent(table);
    } else if (!*argv) {
        applet_print_usage_exit();
    }
    // Operands named explicitly after -a get strict error reporting again.
    g_swap.all_lenient = false;
    for (; *argv; argv++)
        status |= swap_do_one(*argv);
    return status;
}

// ---- losetup ---------------------------------------------------------------------

namespace {

// Letters of "cdPo:far".
constexpr uint32_t LOSETUP_CAPACITY = 1 << 0;
constexpr uint32_t LOSETUP_DETACH = 1 << 1;
constexpr uint32_t LOSETUP_PARTSCAN = 1 << 2;
constexpr uint32_t LOSETUP_OFFSET = 1 << 3;
constexpr uint32_t LOSETUP_FIND = 1 << 4;
constexpr uint32_t LOSETUP_ALL = 1 << 5;
constexpr uint32_t LOSETUP_READ_ONLY = 1 << 6;

// Returns a heap-allocated name the caller must free. The suggested index is only a starting
// point: each device from there on is checked, and the first without backing info wins. An answer
// of -1 is final, while other negative answers start the scan at 0.
char *losetup_find_free()
{
    int index = loop_ask_free_index();
    if (index == -1)
        msg_die("no free loop devices");
    if (index < 0)
        index = 0;
    for (; index < 1024; index++) {
        char *name = str_format_alloc_or_die("/dev/loop%u", unsigned(index));
        char *info = loop_device_backing_info(name);
        if (!info)
            return name;
        free(info);
        free(name);
    }
    msg_die("no free loop devices");
}

}  // namespace

int losetup_applet(int, char **argv)
{
    char *offset_text = nullptr;
    const uint32_t opts =
        opt_parse_argv(argv, "^cdPo:far" "\0" "?2:d--Pofar:a--Pofr", &offset_text);
    argv += optind;
    const int operands = int(str_array_length(argv));

    // opts is compared as a whole, so each short form below runs only with exactly its own option;
    // other mixes fall through to attaching or the usage text.
    if (opts == 0 && operands == 1) {
        char *info = loop_device_backing_info(argv[0]);
        if (!info)
            msg_die_errno("%s", argv[0]);
        printf("%s: %s\n", argv[0], info);
        free(info);
        stdio_check_stdout_or_die();
        return 0;
    }
    if (opts == LOSETUP_CAPACITY && operands == 1) {
        const int fd = fd_open_or_die(argv[0], O_RDONLY);
        fd_ioctl_or_die(fd, LOOP_REQ_SET_CAPACITY, nullptr, "LOOP_SET_CAPACITY");
        close(fd);
        return 0;
    }
    if (opts == LOSETUP_DETACH && operands == 1) {
        if (loop_detach_device(argv[0]) < 0)
            msg_die_errno("%s", argv[0]);
        return 0;
    }
    if (opts == LOSETUP_ALL && operands == 0) {
        for (unsigned n = 0; n < 1023; n++) {
            char name[32];
            snprintf(name, sizeof(name), "/dev/loop%u", n);
            if (char *info = loop_device_backing_info(name)) {
                printf("%s: %s\n", name, info);
                free(info);
            }
        }
        stdio_check_stdout_or_die();
        return 0;
    }
    if (opts == LOSETUP_FIND && operands == 0) {
        char *name = losetup_find_free();
        puts(name);
        free(name);
        stdio_check_stdout_or_die();
        return 0;
    }
    if ((opts & (LOSETUP_CAPACITY | LOSETUP_DETACH | LOSETUP_ALL)) ||
        operands != ((opts & LOSETUP_FIND) ? 1 : 2))
        applet_print_usage_exit();

    const uint64_t offset = (opts & LOSETUP_OFFSET) ? num_parse_u64_base_or_die(offset_text, 10) : 0;
    // Both branches give a heap string, because loop_attach_file gets the pointer's address and
    // the result is freed below.
    char *device = (opts & LOSETUP_FIND) ? losetup_find_free() : str_dup_or_die(argv[0]);
    const char *file = argv[operands - 1];
    const uint32_t flags = ((opts & LOSETUP_READ_ONLY) ? LOOP_FLAG_READ_ONLY : 0) |
                           ((opts & LOSETUP_PARTSCAN) ? LOOP_FLAG_PART_SCAN : 0);
    const int fd = loop_attach_file(&device, file, offset, 0, flags);
    if (fd < 0) {
        // Results below -1 carry a negated errno value; -1 leaves errno as the failing call set
        // it.
        if (fd < -1)
            errno = -fd;
        msg_die_errno("%s", file);
    }
    close(fd);
    free(device);
    return 0;
}
