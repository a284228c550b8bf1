// df: size and usage of mounted file systems.
#include <mntent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "unicode.h"

namespace {

// Prints a usage row for each mount its operands resolve to, or for those in the mount table when
// there are none. df_applet turns the options into a DfJob, prints a matching header, then hands
// mounts to df_show, which queries statvfs and formats the row. Header and rows rely on the same
// column widths and unit, so they must change together. A mount that cannot be examined makes the
// exit status 1 without stopping the run.
constexpr char OPTIONS[] = "^kPTt:aiB:hHm" "\0" "k-mB:m-Bk:B-km";
enum : OptionMask {
    OPT_KIB = opt_bit(OPTIONS, 'k'),       // -k
    OPT_POSIX = opt_bit(OPTIONS, 'P'),     // -P
    OPT_TYPE = opt_bit(OPTIONS, 'T'),      // -T
    OPT_ONLY = opt_bit(OPTIONS, 't'),      // -t TYPE
    OPT_ALL = opt_bit(OPTIONS, 'a'),       // -a
    OPT_INODES = opt_bit(OPTIONS, 'i'),    // -i
    OPT_BLOCK = opt_bit(OPTIONS, 'B'),     // -B SIZE
    OPT_HUMAN = opt_bit(OPTIONS, 'h'),     // -h
    OPT_HUMAN_SI = opt_bit(OPTIONS, 'H'),  // -H
    OPT_MIB = opt_bit(OPTIONS, 'm'),       // -m
};

constexpr unsigned DEVICE_COLUMNS = 20;
constexpr unsigned TYPE_COLUMNS = 10;
// Above this the percentage's products could overflow on the way.
constexpr uint64_t PERCENT_BASE_LIMIT = 21262213;

const UnitSuffix block_size_suffixes[] = {
    {"KiB", 1024}, {"kiB", 1024}, {"K", 1024}, {"k", 1024},
    {"MiB", 1048576}, {"miB", 1048576}, {"M", 1048576}, {"m", 1048576},
    {"GiB", 1073741824}, {"giB", 1073741824}, {"G", 1073741824}, {"g", 1073741824},
    {"KB", 1000}, {"MB", 1000000}, {"GB", 1000000000},
    {"", 0},
};

// A bare suffix is a size of its own, so "M" gives 1048576; other text goes to the number parser
// with the same table and a range of 1 to UINT32_MAX. The row with multiplier 0 ends the loop.
uint64_t parse_block_size(const char *text)
{
    for (const UnitSuffix *row = block_size_suffixes; row->multiplier; row++) {
        if (strcmp(text, row->name) == 0)
            return row->multiplier;
    }
    return num_parse_u32_range_sfx_or_die(text, 1, UINT32_MAX, block_size_suffixes);
}

struct DfJob {
    OptionMask opts;
    uint64_t unit;  // display unit; 0 human-readable
    bool listing;   // every mount, not the operands
};

// One file system's line; 0, or 1 when it could not be examined.
int df_show(const DfJob &job, const MountEntry *mount)
{
    struct statvfs fs;
    if (statvfs(mount->mnt_dir, &fs) != 0) {
        msg_print_error_errno_text(mount->mnt_dir);
        return 1;
    }
    // f_blocks is counted in f_frsize units; where that field is 0, f_bsize stands in for it.
    if (fs.f_frsize == 0)
        fs.f_frsize = fs.f_bsize;
    // File systems without blocks, such as proc, are left out of the full listing unless -a is
    // given; one named as an operand still gets its row.
    if (job.listing && !(job.opts & OPT_ALL) && fs.f_blocks == 0)
        return 0;

    uint64_t size = fs.f_blocks;
    uint64_t free_count = fs.f_bfree;
    uint64_t available = fs.f_bavail;
    uint64_t block = fs.f_frsize;
    // Available is set equal to free here, and a block of 1 makes the figures plain counts.
    if (job.opts & OPT_INODES) {
        size = fs.f_files;
        free_count = available = fs.f_ffree;
        block = 1;
    }

    // The percentage is of used plus available, which leaves out blocks reserved for root: with
    // size 100, free 15 and available 10, used is 85, base is 95 and the result 89%.
    uint64_t used = size - free_count;
    uint64_t base = used + available;
    // Halving both keeps their ratio: a base of 40000000 takes one pass and becomes 20000000.
    while (base > PERCENT_BASE_LIMIT) {
        used /= 2;
        base /= 2;
    }
    // Adding half the base rounds to the nearest percent, so 2 of 3 gives 67; a zero base gives 0
    // instead of a division by zero.
    const unsigned percent = base ? unsigned((used * 100 + base / 2) / base) : 0;

    TextWidthStats width;
    char *device = uni_printable_copy_stats(&width, mount->mnt_fsname);
    // A 25-column name takes a line of its own, with 20 blanks indenting what follows; -P prevents
    // that break. A 12-column name is padded with 8 blanks.
    if (width.columns > DEVICE_COLUMNS && !(job.opts & OPT_POSIX))
        printf("%s\n%*s", device, int(DEVICE_COLUMNS), "");
    else
        printf("%s%*s", device,
               int(width.columns < DEVICE_COLUMNS ? DEVICE_COLUMNS - width.columns : 0), "");
    free(device);

    if (job.opts & OPT_TYPE) {
        const size_t type_length = strlen(mount->mnt_type);
        if (type_length > TYPE_COLUMNS)
            printf(" %s\n%*s", mount->mnt_type, int(DEVICE_COLUMNS + 1 + TYPE_COLUMNS), "");
        else
            printf(" %s%*s", mount->mnt_type, int(TYPE_COLUMNS - type_length), "");
    }

    printf(" %9s ", num_format_human_size(size, block, job.unit));
    // The loop above may have halved used, so it is worked out again from the untouched counts.
    printf("%9s ", num_format_human_size(size - free_count, block, job.unit));
    printf("%9s %3u%% %s\n", num_format_human_size(available, block, job.unit), percent,
           mount->mnt_dir);
    return 0;
}

}  // namespace

int df_applet(int /*argc*/, char **argv)
{
    const char *only_type = nullptr;
    const char *block_text = nullptr;
    DfJob job{};
    job.opts = opt_parse_argv(argv, OPTIONS, &only_type,
                              &block_text);
    const OptionMask opts = job.opts;
    argv += optind;
    uni_detect_from_env();

    uint64_t block_size = getenv("POSIXLY_CORRECT") ? 512 : 1024;
    if (opts & OPT_BLOCK)
        block_size = parse_block_size(block_text);
    else if (opts & OPT_MIB)
        block_size = 1024 * 1024;
    job.unit = block_size;

    const char *size_header;
    if (opts & (OPT_HUMAN | OPT_HUMAN_SI))
        job.unit = 0;
    if (opts & OPT_INODES) {
        // Inode counts are counts, not blocks.
        size_header = "   Inodes";
        if (job.unit)
            job.unit = 1;
    } else if (opts & (OPT_HUMAN | OPT_HUMAN_SI)) {
        size_header = "     Size";
    } else {
        char *text = nullptr;
        if (asprintf(&text, "%s-blocks", num_format_human_size(block_size, 0, 0)) < 0)
            msg_die_out_of_memory();
        size_header = text;  // lives as long as the applet
    }
    printf("Filesystem           %s%-15sUsed Available %s Mounted on\n",
           (opts & OPT_TYPE) ? "Type       " : "", size_header,
           (opts & OPT_POSIX) ? "Capacity" : "Use%");

    int status = 0;
    if (*argv) {
        for (; *argv; argv++) {
            const MountEntry *mount = mnt_lookup_by_path_or_device(*argv, 1);
            if (!mount) {
                msg_print_error("%s: can't find mount point", *argv);
                status = 1;
                continue;
            }
            status |= df_show(job, mount);
        }
    } else {
        job.listing = true;
        FILE *table = setmntent("/proc/mounts", "r");
        if (!table)
            msg_die_errno_text("/proc/mounts");
        // getmntent may reuse one static entry, so each mount must be finished with before the
        // next call.
        while (const MountEntry *mount = getmntent(table)) {
            if (strcmp(mount->mnt_fsname, "rootfs") == 0)
                continue;
            if ((opts & OPT_ONLY) && strcmp(mount->mnt_type, only_type) != 0)
                continue;
            status |= df_show(job, mount);
        }
        endmntent(table);
    }
    msg_flush_stdout_exit(status);
}
