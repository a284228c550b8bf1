// fdisk's frame: the one state record, the disk descriptor, the prompts
// and number reader, the type tables and their prompts, the unit and
// geometry warnings, and reading the geometry and opening a disk (with the
// detection of the label it holds).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "lineedit.h"
#include "messages.h"
#include "sysadmin/mkfs.h"
#include "numbers.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

#include "fdisk.h"

namespace fdisk {

// Keeps the editor's single state record and gives the label code its disk descriptor, prompts,
// type names, units and geometry. Opening a disk puts it on descriptor 3, reads 512 bytes into
// G->label_sector, works out the geometry and then tries the labels in turn: Sun, SGI, AIX, BSD
// and, last, DOS. The seeks, reads and ioctls here take descriptor 3 for granted, so
// fdisk_open_and_detect has to come before them. Prompts leave the typed text in G->line with
// G->input pointing into it, and the number, type and partition questions build on that. G must
// point at a record before these routines run.
PartitionEditorState *G;

namespace {

// Rows stand in code order because fdisk_list_types prints them as they come; the name lookup is
// linear and does not depend on it.
constexpr TypeRow DOS_TYPES[] = {
    {0x00, "Empty"}, {0x01, "FAT12"}, {0x04, "FAT16 <32M"}, {0x05, "Extended"},
    {0x06, "FAT16"}, {0x07, "HPFS/NTFS"}, {0x0a, "OS/2 Boot Manager"}, {0x0b, "Win95 FAT32"},
    {0x0c, "Win95 FAT32 (LBA)"}, {0x0e, "Win95 FAT16 (LBA)"}, {0x0f, "Win95 Ext'd (LBA)"},
    {0x11, "Hidden FAT12"}, {0x12, "Compaq diagnostics"}, {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"}, {0x17, "Hidden HPFS/NTFS"}, {0x1b, "Hidden Win95 FAT32"},
    {0x1c, "Hidden W95 FAT32 (LBA)"}, {0x1e, "Hidden W95 FAT16 (LBA)"},
    {0x3c, "Part.Magic recovery"}, {0x41, "PPC PReP Boot"}, {0x42, "SFS"},
    {0x63, "GNU HURD or SysV"}, {0x80, "Old Minix"}, {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"}, {0x83, "Linux"}, {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"}, {0x86, "NTFS volume set"}, {0x87, "NTFS volume set"},
    {0x8e, "Linux LVM"}, {0x9f, "BSD/OS"}, {0xa0, "Thinkpad hibernation"}, {0xa5, "FreeBSD"},
    {0xa6, "OpenBSD"}, {0xa8, "Darwin UFS"}, {0xa9, "NetBSD"}, {0xab, "Darwin boot"},
    {0xaf, "HFS / HFS+"}, {0xb7, "BSDI fs"}, {0xb8, "BSDI swap"}, {0xbe, "Solaris boot"},
    {0xeb, "BeOS fs"}, {0xee, "EFI GPT"}, {0xef, "EFI (FAT-12/16/32)"},
    {0xf0, "Linux/PA-RISC boot"}, {0xf2, "DOS secondary"}, {0xf8, "EBBR protective"},
    {0xfd, "Linux raid autodetect"},
};
// Ties the row count to the table, so adding or dropping a row means changing this number too.
static_assert(sizeof DOS_TYPES / sizeof DOS_TYPES[0] == 50);

}  // namespace

// ---- The frame --------------------------------------------------------------

void fdisk_release_device()
{
    // Opening /dev/null and moving it onto FD_DISK closes the disk while descriptor 3 stays
    // occupied. If the open itself lands on 3, nothing needs moving.
    const int fd = fd_open_or_die("/dev/null", O_RDONLY);
    if (fd != FD_DISK)
        fd_move_or_die(fd, FD_DISK);
}

[[noreturn]] void fdisk_fail(const char *format)
{
    // While listing several disks, one bad disk must not end the program. The message is printed
    // while errno is still that of the failed call, then the disk is let go and the exception
    // unwinds to the list loop. Neither branch returns, so callers need no error path after this
    // call.
    if (G->list_mode) {
        msg_print_error_errno(format, G->disk);
        fdisk_release_device();
        throw FdiskListAbort{};
    }
    msg_die_errno(format, G->disk);
}

void fdisk_seek_sector(uint64_t sector)
{
    // Sector numbers count in G->sector_size bytes: sector 10 of a 2048-byte-sector disk is offset
    // 20480. The product is checked against the signed 64-bit limit before the cast, since a
    // larger value would turn negative as an off_t.
    const uint64_t offset = sector * G->sector_size;
    if (offset > uint64_t(INT64_MAX) || lseek(FD_DISK, off_t(offset), SEEK_SET) < 0)
        fdisk_fail("can't seek '%s'");
}

// The label buffer holds only the first 512 bytes read from the disk: the
// rest of a larger first sector is left as it is on the disk.
void fdisk_write_sector(uint64_t sector, const unsigned char *buffer)
{
    fdisk_seek_sector(sector);
    fd_write_all_or_die(FD_DISK, buffer, buffer == G->label_sector ? 512 : G->sector_size);
}

// Sun and SGI labels (and the SGI information block) are 512-byte blocks
// whatever the sector size: the rest of a larger first sector stays as it is.
void fdisk_write_block512(uint64_t block, const unsigned char *buffer)
{
    // Blocks here are 512 bytes even when G->sector_size is larger, which is why this does not go
    // through fdisk_seek_sector.
    if (lseek(FD_DISK, off_t(block * 512), SEEK_SET) < 0)
        fdisk_fail("can't seek '%s'");
    fd_write_all_or_die(FD_DISK, buffer, 512);
}

// Reads a line; returns its first character after leading blanks and
// controls (0 for an empty line).  End of input ends the program.
int fdisk_read_line(const char *prompt)
{
    // The prompts are often preceded by printf output with no newline at its end, so stdout is
    // flushed before the line editor takes over.
    fflush(stdout);
    const int n = lineedit_read_line(nullptr, prompt, G->line, sizeof G->line);
    if (n <= 0)
        fdisk_exit(0);
    char *p = G->line;
    size_t len = strlen(p);
    if (len && p[len - 1] == '\n')
        p[--len] = '\0';
    // Bytes up to 32 cover blanks, tabs and control characters. G->input ends up pointing inside
    // G->line, so its text lasts only until the next prompt; a caller that needs it longer must
    // copy it.
    while (*p && static_cast<unsigned char>(*p) <= 32)
        p++;
    G->input = p;
    return static_cast<unsigned char>(*p);
}

int fdisk_read_nonempty_line(const char *prompt)
{
    int c;
    // Cannot spin at end of input, because fdisk_read_line exits the program there.
    while ((c = fdisk_read_line(prompt)) == 0) {
    }
    return c;
}

int fdisk_read_line_or_newline(const char *prompt)
{
    const int c = fdisk_read_line(prompt);
    if (c == 0) {
        // Turns an empty answer into a one-character newline command, so that a menu can switch on
        // '\n' and G->input still agrees with the returned character.
        strcpy(G->line, "\n");
        G->input = G->line;
        return '\n';
    }
    return c;
}

// Asks until it gets a value in low..high, both inclusive. A plain number is absolute, while +n
// and -n count from base. With a suffix k, m, g or t the count is a size in bytes, turned into
// units first. The arithmetic is 64-bit and overflow becomes UINT64_MAX, which no 32-bit high can
// admit, so the one range check at the end catches it.
uint32_t fdisk_read_number(uint32_t low, uint32_t dflt, uint32_t high, uint32_t base, const char *text)
{
    // A caller that wants no default passes one outside the range, as fdisk_ask_partition_number
    // does with 0 for the range 1..count.
    const bool has_default = low <= dflt && dflt <= high;
    char prompt[160];
    if (has_default)
        snprintf(prompt, sizeof prompt, "%s (%u-%u, default %u): ", text, low, high, dflt);
    else
        snprintf(prompt, sizeof prompt, "%s (%u-%u): ", text, low, high);
    for (;;) {
        const int c = fdisk_read_line(prompt);
        uint64_t value;
        if (c == '+' || c == '-') {
            const char *p = G->input + 1;
            // A bare sign, or a sign followed by something other than a digit, asks again without
            // a message.
            if (!isdigit(static_cast<unsigned char>(*p)))
                continue;
            char *end;
            uint64_t n = strtoull(p, &end, 10);
            int shift = 0;
            switch (tolower(static_cast<unsigned char>(*end))) {
            case 'k': shift = 10; break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            case 't': shift = 40; break;
            default: break;
            }
            if (shift) {
                // Sizes are converted by the current display unit: one sector, or heads * sectors
                // of them when cylinders are shown.
                const uint64_t unit = uint64_t(G->units) * G->sector_size;
                // Half of the shifted maximum leaves room for adding unit / 2 below without
                // wrapping.
                if (n > (UINT64_MAX >> shift) / 2) {
                    n = UINT64_MAX;  // out of every range
                } else {
                    const uint64_t bytes = n << shift;
                    // Rounds to the nearest unit and takes one off, because the result is added to
                    // a first unit to give an inclusive last one. With 512-byte units +1M is
                    // 1048576 / 512 - 1 = 2047, so a start of 2048 gives an end of 4095, exactly
                    // 2048 sectors. A size below one unit gives 0, which still means one unit.
                    n = bytes < unit ? 0 : (bytes + unit / 2) / unit - 1;
                }
            }
            if (c == '+')
                value = n > UINT64_MAX - base ? UINT64_MAX : base + n;
            else
                value = n > base ? UINT64_MAX : base - n;
        } else if (c == 0 || isdigit(c)) {
            if (c == 0 && has_default) {
                printf("Using default value %u\n", dflt);
                return dflt;
            }
            // An empty line with no default counts as 0 and then has to pass the range check like
            // a typed number.
            value = c ? strtoull(G->input, nullptr, 10) : 0;
        } else {
            continue;
        }
        if (value < low || value > high) {
            puts("Value is out of range");
            continue;
        }
        return static_cast<uint32_t>(value);
    }
}

namespace {

// The same code can mean different things per label: 5 is the whole disk here but an extended
// partition in the DOS table. Names must therefore be looked up through fdisk_type_table_current.
constexpr TypeRow SUN_TYPES[] = {
    {0x00, "Empty"}, {0x01, "Boot"}, {0x02, "SunOS root"}, {0x03, "SunOS swap"},
    {0x04, "SunOS usr"}, {0x05, "Whole disk"}, {0x06, "SunOS stand"}, {0x07, "SunOS var"},
    {0x08, "SunOS home"}, {0x82, "Linux swap"}, {0x83, "Linux native"}, {0x8e, "Linux LVM"},
    {0xfd, "Linux raid autodetect"},
};
constexpr TypeTable SUN_TYPE_TABLE = {SUN_TYPES, sizeof SUN_TYPES / sizeof SUN_TYPES[0]};

// Code 0 is the volume header here, not an empty slot. Whether an SGI slot is in use is judged by
// its block count, never by its type.
constexpr TypeRow SGI_TYPES[] = {
    {0x00, "SGI volhdr"}, {0x01, "SGI trkrepl"}, {0x02, "SGI secrepl"}, {0x03, "SGI raw"},
    {0x04, "SGI bsd"}, {0x05, "SGI sysv"}, {0x06, "SGI volume"}, {0x07, "SGI efs"},
    {0x08, "SGI lvol"}, {0x09, "SGI rlvol"}, {0x0a, "SGI xfs"}, {0x0b, "SGI xfslog"},
    {0x0c, "SGI xlv"}, {0x0d, "SGI xvm"}, {0x82, "Linux swap"}, {0x83, "Linux native"},
    {0x8d, "Linux LVM"}, {0xfd, "Linux RAID"},
};
static_assert(sizeof SGI_TYPES / sizeof SGI_TYPES[0] == 18);
constexpr TypeTable SGI_TYPE_TABLE = {SGI_TYPES, sizeof SGI_TYPES / sizeof SGI_TYPES[0]};

}  // namespace

const char *unit_word() { return G->display_cylinders ? "cylinder" : "sector"; }

TypeTable fdisk_type_table_current()
{
    if (G->label == LABEL_SUN)
        return SUN_TYPE_TABLE;
    if (G->label == LABEL_SGI)
        return SGI_TYPE_TABLE;
    // DOS names serve for the remaining labels too, AIX and OSF included.
    return {DOS_TYPES, sizeof DOS_TYPES / sizeof DOS_TYPES[0]};
}

const char *fdisk_type_name(unsigned code)
{
    const TypeTable t = fdisk_type_table_current();
    for (unsigned i = 0; i < t.count; i++)
        if (t.rows[i].code == code)
            return t.rows[i].name;
    return "Unknown";
}

// Prints the table in three columns that read downwards. Lengths differ by one at most, with the
// longer columns first: 50 rows split into 17, 17 and 16, and 13 rows into 5, 4 and 4.
void fdisk_list_types(const TypeTable &t)
{
    unsigned col[3];
    col[0] = (t.count + 2) / 3;
    col[1] = (t.count - col[0] + 1) / 2;
    col[2] = t.count - col[0] - col[1];
    for (unsigned r = 0; r < col[0]; r++) {
        unsigned at = r;
        for (unsigned c = 0; c < 3; c++) {
            // Stepping by the column lengths turns row r into entries r, r + 17 and r + 34 for the
            // DOS table. The test leaves out the cells that a shorter last column lacks; in row 16
            // the third index would be 50, one past the table.
            if (r < col[c])
                printf("%c%2x %-22.22s", c ? ' ' : '\n', t.rows[at].code, t.rows[at].name);
            at += col[c];
        }
    }
    putchar('\n');
}

unsigned fdisk_ask_type_code(const TypeTable &t)
{
    for (;;) {
        const int c = fdisk_read_nonempty_line("Hex code (type L to list codes): ");
        if (c == 'l' || c == 'L') {
            fdisk_list_types(t);
            continue;
        }
        char *end;
        errno = 0;
        // The code is read as hexadecimal with or without a 0x prefix, so "83" gives 131. Clearing
        // errno first makes a leftover error from an earlier call harmless, and values over 255
        // are refused because a DOS type is one byte.
        const unsigned long v = strtoul(G->input, &end, 16);
        if (end != G->input && errno == 0 && v <= 255)
            return static_cast<unsigned>(v);
    }
}

unsigned fdisk_ask_partition_number(bool warn, unsigned count)
{
    // People count partitions from 1 and the slots from 0, hence the subtraction. The count has to
    // be at least 1, or no answer could pass the range check. The default of 0 lies below the
    // range, so an empty line asks again.
    const unsigned i = fdisk_read_number(1, 0, count, 0, "Partition number") - 1;
    if (warn && G->label == LABEL_DOS && G->slots[i].entry[4] == 0)
        printf("Warning: partition %u has empty type\n", i + 1);
    return i;
}

namespace {

// Takes the only candidate at once, says so when there is none, and asks
// among several.
int pick_among(int found, unsigned n, const char *none, bool warn, unsigned count)
{
    // The found slot is used only when it is the sole candidate. With several, the question
    // accepts any number from 1 to count, so the answer is checked for range but not for being one
    // of the candidates.
    if (n == 1) {
        printf("Selected partition %u\n", found + 1);
        return found;
    }
    if (n == 0) {
        puts(none);
        return -1;
    }
    return int(fdisk_ask_partition_number(warn, count));
}

}  // namespace

int fdisk_pick_existing_partition(bool warn, unsigned count)
{
    int found = -1, n = 0;
    // What makes a slot used depends on the label: Sun and SGI have their own tests, while the
    // other labels look at the DOS entry behind the slot.
    for (unsigned i = 0; i < count; i++)
        if (G->label == LABEL_SUN   ? sun_slot_in_use(i)
            : G->label == LABEL_SGI ? sgi_slot_in_use(i)
                                    : !dos_entry_is_empty(G->slots[i].entry)) {
            if (!n)
                found = int(i);
            n++;
        }
    return pick_among(found, n, "No partition is defined yet!", warn, count);
}

int fdisk_pick_free_primary()
{
    int found = -1, n = 0;
    // Only the four entries of the first sector are primaries, and a type byte of 0 marks one as
    // free.
    for (unsigned i = 0; i < 4; i++)
        if (G->slots[i].entry[4] == 0) {
            if (!n)
                found = int(i);
            n++;
        }
    return pick_among(found, n, "All primary partitions have been defined already!", false, 4);
}

void fdisk_update_units()
{
    const unsigned cyl = G->heads * G->sectors;
    // Units are never 0, which matters because sizes and block numbers are divided by them. With
    // 255 heads and 63 sectors a cylinder is 16065 sectors; with either value unknown the unit
    // falls back to one sector.
    G->units = G->display_cylinders && cyl ? cyl : 1;
}

void fdisk_toggle_units()
{
    G->display_cylinders = !G->display_cylinders;
    fdisk_update_units();
    printf("Changing display/entry units to %ss\n", unit_word());
}

void fdisk_warn_large_cylinders()
{
    // A DOS entry has ten bits for the cylinder, so it cannot express more than 1024 of them.
    if (G->label == LABEL_DOS && G->cylinders > 1024 && !G->listing)
        printf("\nThe number of cylinders for this disk is set to %u.\n"
               "There is nothing wrong with that, but this is larger than 1024,\n"
               "and could in certain setups cause problems with:\n"
               "1) software that runs at boot time (e.g., old versions of LILO)\n"
               "2) booting and partitioning software from other OSs\n"
               "   (e.g., DOS FDISK, OS/2 FDISK)\n",
               G->cylinders);
}

// Returns 1 when heads, sectors or cylinders is still 0 and names the missing ones, or 0 when all
// three are known.
int fdisk_warn_unknown_geometry()
{
    if (G->heads && G->sectors && G->cylinders)
        return 0;
    printf("Unknown value(s) for:");
    if (!G->heads)
        printf(" heads");
    if (!G->sectors)
        printf(" sectors");
    if (!G->cylinders)
        printf(" cylinders");
    printf(" (settable in the extra functions menu)\n");
    return 1;
}

void fdisk_print_disk_summary()
{
    const uint64_t total = G->total;
    unsigned long long size;
    char letter;
    // 2048 sectors of 512 bytes make one MB here. Below 20480000 sectors, that is 10000 MB, the
    // size is shown in MB, rounded down. From there on it is in GB, rounded to the nearest:
    // exactly 20480000 sectors give (10000 + 512) / 1024 = 10.
    if (total < 20480000) {
        size = total / 2048;
        letter = 'M';
    } else {
        size = (total / 2048 + 512) / 1024;
        letter = 'G';
    }
    printf("Disk %s: %llu %cB, %llu bytes, %u sectors\n%u cylinders, %u heads, %u sectors/track\n"
           "Units: %ss of %u * %u = %u bytes\n\n",
           G->disk, size, letter, static_cast<unsigned long long>(total * 512), G->total,
           G->cylinders, G->heads, G->sectors, unit_word(), G->units, G->sector_size,
           G->units * G->sector_size);
}

// `size` 0 dumps one sector; the Sun and SGI labels are 512 bytes whatever
// the sector size (their buffer holds 2048).
void fdisk_dump_sector(const unsigned char *buffer, unsigned size)
{
    if (!size)
        size = G->sector_size;
    for (unsigned i = 0; i < size; i++) {
        if (i % 16 == 0)
            printf(i ? "\n0x%03X:" : "0x%03X:", i);
        printf(" %02X", buffer[i]);
    }
    printf("\n\n");
}

const char *fdisk_partition_name(const char *device, unsigned number, unsigned width)
{
    size_t len = strlen(device);
    const char *suffix = "";
    // A name ending in "disc" has that word replaced by "part" and the number. A name ending in a
    // digit takes a "p" in between, so that partition 1 of /dev/mmcblk0 becomes /dev/mmcblk0p1 and
    // not /dev/mmcblk01.
    if (len >= 4 && strcmp(device + len - 4, "disc") == 0) {
        len -= 4;
        suffix = "part";
    } else if (len && isdigit(static_cast<unsigned char>(device[len - 1]))) {
        suffix = "p";
    }
    char *text;
    if (width) {
        // The number always takes at least two columns, so the device name is right-aligned in
        // what the suffix and those two leave. For /dev/sda and width 11 that is 9, which puts one
        // blank before the name. A width that is too small does not cut the name.
        int w = int(width) - int(strlen(suffix)) - 2;
        text = str_format_alloc_or_die("%*.*s%s%-2u", w < 0 ? 0 : w, int(len), device, suffix, number);
    } else {
        text = str_format_alloc_or_die("%.*s%s%-2u", int(len), device, suffix, number);
    }
    return str_autofree_keep(text);
}

// ---- Geometry and opening ---------------------------------------------------

void fdisk_read_geometry()
{
    // A sector size set by the user wins over the kernel's, and a refused request leaves the
    // present value alone.
    if (!G->user_sector_size) {
        int ss = 0;
        if (ioctl(FD_DISK, FD_REQ_BLKSSZGET, &ss) == 0 && ss > 0) {
            G->sector_size = unsigned(ss);
            if (ss != 512)
                printf("Note: sector size is %u (not 512)\n", G->sector_size);
        }
    }
    FdiskGeometry geo{};
    G->kernel_heads = G->kernel_sectors = 0;
    if (ioctl(FD_DISK, FD_REQ_HDIO_GETGEO, &geo) == 0) {
        G->kernel_heads = geo.heads;
        G->kernel_sectors = geo.sectors;
    }
    G->table_heads = G->table_sectors = 0;
    const unsigned char *s = G->label_sector;
    // The geometry a DOS table was made with can be read from where its partitions end, as they
    // normally end on the last head and sector of a cylinder. Used entries must all agree,
    // otherwise the guess is dropped.
    if (dos_sector_has_signature(s)) {
        bool first = true, ok = true;
        unsigned h = 0, sec = 0;
        for (int i = 0; i < 4; i++) {
            const unsigned char *e = s + 446 + 16 * i;
            if (!e[4])
                continue;
            // The low six bits hold the sector; the top two belong to the cylinder number.
            const unsigned eh = e[5], es = e[6] & 0x3f;
            if (first) {
                h = eh;
                sec = es;
                first = false;
            } else if (eh != h || es != sec) {
                ok = false;
            }
        }
        if (!first && ok) {
            // Heads count from 0 and sectors from 1, so an ending head of 254 means 255 heads
            // while an ending sector of 63 means 63 sectors.
            G->table_heads = h + 1;
            G->table_sectors = sec;
        }
    }
    // First the user's value, then the one from the table, then the kernel's, and 255 heads by 63
    // sectors when none is known. Each is chosen on its own, so heads and sectors may come from
    // different sources.
    G->heads = G->user_heads ? G->user_heads : G->table_heads ? G->table_heads
               : G->kernel_heads ? G->kernel_heads : 255;
    G->sectors = G->user_sectors ? G->user_sectors : G->table_sectors ? G->table_sectors
                 : G->kernel_sectors ? G->kernel_sectors : 63;

    uint64_t total;
    uint64_t bytes = 0;
    unsigned long small = 0;
    // The first request answers in bytes and the second in 512-byte sectors. The second is a
    // fallback because its unsigned long result has only 32 bits on a 32-bit target.
    if (ioctl(FD_DISK, FD_REQ_BLKGETSIZE64, &bytes) == 0) {
        total = bytes / 512;
    } else if (ioctl(FD_DISK, FD_REQ_BLKGETSIZE, &small) == 0) {
        total = small;
    } else {
        const off_t end = lseek(FD_DISK, 0, SEEK_END);
        total = end > 0 ? uint64_t(end) / G->sector_size : 0;
    }
    if (total > 0xFFFFFFFFu) {
        puts("device has more than 2^32 sectors, can't use all of them");
        total = 0xFFFFFFFFu;
    }
    G->total = static_cast<uint32_t>(total);
    G->sector_offset = G->dos_compat ? G->sectors : 1;
    // G->total counts 512-byte sectors, so a cylinder of larger sectors is scaled to match. A disk
    // of 2097152 sectors with 255 heads and 63 sectors has 130 whole cylinders; the rest is not
    // counted.
    const uint64_t per_cyl = uint64_t(G->heads) * G->sectors * (G->sector_size / 512);
    G->cylinders = per_cyl ? static_cast<unsigned>(G->total / per_cyl) : 0;
    if (!G->cylinders)
        G->cylinders = G->user_cylinders;
}

// Points the first four slots into the label buffer itself, so that changing an entry changes the
// sector that will be written. Entry 3 starts at 446 + 48 = 494 and ends at 510, just before the
// signature.
void slots_setup_primaries(uint8_t changed)
{
    for (unsigned i = 0; i < 4; i++) {
        PartitionSlot &p = G->slots[i];
        p.entry = G->label_sector + 446 + 16 * i;
        p.link = nullptr;
        p.table_sector = 0;
        p.sector = G->label_sector;
        p.changed = changed;
    }
}

unsigned char *new_sector_buffer()
{
    // Holds at least 512 bytes whatever the sector size, since the entries and the signature lie
    // at fixed offsets up to 511.
    return static_cast<unsigned char *>(mem_alloc_zeroed_or_die(G->sector_size < 512 ? 512 : G->sector_size));
}

// Mode 0 opens the disk for editing, where failures go to fdisk_fail and a missing label is
// replaced by an empty DOS table. Mode 1 gives up quietly instead: 1 when the disk cannot be
// opened or read, -1 when it has no known label. Mode 2 opens nothing and works on the label
// already in the buffer, with its primaries marked as changed. A return of 0 means G->label is set
// and the table is ready.
int fdisk_open_and_detect(int mode)
{
    G->count = 4;
    slots_setup_primaries(mode == 2);
    G->ext_index = -1;
    G->ext_offset = 0;
    if (mode < 2) {
        int fd = open(G->disk, G->listing ? O_RDONLY : O_RDWR);
        if (fd < 0) {
            // A disk that cannot be opened for writing can still be looked at, so read-only is
            // tried before giving up.
            fd = open(G->disk, O_RDONLY);
            if (fd < 0) {
                if (mode == 1)
                    return 1;
                fdisk_fail("can't open '%s'");
            }
            if (!G->listing)
                printf("'%s' is opened for read only\n", G->disk);
        }
        fd_set_close_on_exec(fd);
        if (fd != FD_DISK)
            fd_move_or_die(fd, FD_DISK);
        if (fd_read_all(FD_DISK, G->label_sector, 512) != 512) {
            if (mode == 1) {
                fdisk_release_device();
                return 1;
            }
            fdisk_fail("can't read '%s'");
        }
        // The label is read first because the geometry may come from its entries; the units then
        // follow from that geometry.
        fdisk_read_geometry();
        fdisk_update_units();
        if (sun_detect() || sgi_detect())
            return 0;
        const uint32_t w0 = disk_get_le32(G->label_sector);
        // The two values are one magic number in either byte order. An AIX label is only
        // recognised, and no partitions are read from it.
        if (w0 == 0xC1D4C2C9 || w0 == 0xC9C2D4C1) {
            G->label = LABEL_AIX;
            return 0;
        }
        // BSD magic alone makes this a BSD disk. With a DOS signature beside it the disk is
        // treated as DOS, and only the hint points at the other label.
        if (bsd_detect_whole_disk()) {
            G->possible_bsd = true;
            if (!dos_sector_has_signature(G->label_sector)) {
                G->label = LABEL_OSF;
                return 0;
            }
            puts("This disk has both DOS and BSD magic.\nGive the 'b' command to go to BSD mode.");
        }
    }
    G->label = LABEL_DOS;
    if (!dos_sector_has_signature(G->label_sector)) {
        if (mode == 1)
            return -1;
        puts("Device contains neither a valid DOS partition table, nor Sun, SGI, OSF or GPT disklabel");
        dos_create_empty_table();
        return 0;
    }
    fdisk_warn_large_cylinders();
    fdisk_warn_unknown_geometry();
    dos_read_chain();
    return 0;
}

}  // namespace fdisk
