// fdisk's BSD disklabel: the label inside a DOS partition of a BSD type, or
// on the whole disk (an OSF/1 label), with its own menu of commands.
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

// State shared by the label functions: the buffer, created on first use by bsd_label(), and the
// DOS partition the label lives in. Slot -1 with a null DOS entry means the label belongs to the
// whole disk, so the two must be set together.
BsdState g_bsd = {nullptr, -1, nullptr};

namespace {

constexpr uint32_t BSD_MAGIC = 0x82564557;
constexpr size_t BSD_AREA = 8192;
constexpr size_t BSD_LABEL_SIZE = 404;
constexpr unsigned BSD_MAX_PARTS = 16;
// Byte offset of the partition entries in the label. Each entry takes 16 bytes: size at 0, start
// at 4, fragment size at 8, type at 12, a multiplier at 13 and a 16-bit value at 14. Sixteen
// entries end at 148 + 256 = 404, which is exactly BSD_LABEL_SIZE, so these constants must change
// together.
constexpr size_t BSD_PARTS = 148;

// Indexed by the 16-bit drive type at label offset 4. bsd_print_label() tests against the last
// index, 10, so a new name needs that bound raised too.
const char *const BSD_DRIVE_TYPES[] = {"unknown", "SMD", "MSCP", "old DEC", "SCSI", "ESDI",
                                       "ST506", "HP-IB", "HP-FL", "type 9", "floppy"};

// The ids must run from 0 without gaps, because bsd_print_label() uses the type byte directly as
// an index into this table.
constexpr TypeRow BSD_FS_TYPES[] = {
    {0, "unused"}, {1, "swap"}, {2, "Version 6"}, {3, "Version 7"}, {4, "System V"},
    {5, "4.1BSD"}, {6, "Eighth Edition"}, {7, "4.2BSD"}, {8, "MS-DOS"}, {9, "4.4LFS"},
    {10, "unknown"}, {11, "HPFS"}, {12, "ISO-9660"}, {13, "boot"}, {14, "ADOS"}, {15, "HFS"},
    {16, "AdvFS"},
};
constexpr TypeTable BSD_FS_TABLE = {BSD_FS_TYPES, sizeof BSD_FS_TYPES / sizeof BSD_FS_TYPES[0]};

// One allocation holds two things: the first 8192 bytes mirror the start of the partition, and the
// 404 bytes after them are the working copy of the label that the commands edit. g_bsd.area is
// null until the first call, so code that uses the area must come after one.
unsigned char *bsd_label()
{
    if (!g_bsd.area)
        g_bsd.area = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(BSD_AREA + BSD_LABEL_SIZE));
    return g_bsd.area + BSD_AREA;
}

// Fields are addressed by byte offset into the working copy. Going through memcpy keeps the access
// legal whatever the alignment; the value is taken in the host's byte order.
uint32_t b16(size_t at)
{
    uint16_t v;
    memcpy(&v, bsd_label() + at, 2);
    return v;
}
uint32_t b32(size_t at)
{
    uint32_t v;
    memcpy(&v, bsd_label() + at, 4);
    return v;
}
void set16(size_t at, uint32_t value)
{
    const uint16_t v = static_cast<uint16_t>(value);
    memcpy(bsd_label() + at, &v, 2);
}
void set32(size_t at, uint32_t v) { memcpy(bsd_label() + at, &v, 4); }

// Entry 2, shown to the user as c, starts at 148 + 32 = 180, so its size is read at 180 and its
// start at 184.
size_t part_at(unsigned i) { return BSD_PARTS + 16 * size_t(i); }
uint32_t part_size(unsigned i) { return b32(part_at(i)); }
uint32_t part_offset(unsigned i) { return b32(part_at(i) + 4); }

// A label on the whole disk has no DOS entry and counts from sector 0.
uint32_t bsd_dos_start() { return g_bsd.dos_entry ? entry_start(g_bsd.dos_entry) : 0; }

// Slots count from 0 but partition numbers from 1, hence the added one.
const char *bsd_part_name()
{
    return g_bsd.slot >= 0 ? fdisk_partition_name(G->disk, unsigned(g_bsd.slot) + 1, 0) : G->disk;
}

}  // namespace

// Loads the area from the partition's first sector, or from the start of the disk for a null
// entry, and replaces the working copy, dropping edits that were not written. Returns 1 for a
// label and 0 when either magic number is absent; a failed or short read goes to fdisk_fail().
int bsd_read_label(const unsigned char *entry)
{
    // This call also creates the buffer, so it has to precede the read into g_bsd.area.
    unsigned char *label = bsd_label();
    fdisk_seek_sector(entry ? entry_start(entry) : 0);
    if (fd_read_all(FD_DISK, g_bsd.area, BSD_AREA) != ssize_t(BSD_AREA))
        fdisk_fail("can't read '%s'");
    memcpy(label, g_bsd.area + 512, BSD_LABEL_SIZE);
    if (b32(0) != BSD_MAGIC || b32(132) != BSD_MAGIC)
        return 0;
    unsigned count = b16(138);
    // The lowered count is stored back in the label, so code that later takes it from offset 138
    // stays within the sixteen entries.
    if (count > BSD_MAX_PARTS) {
        printf("Warning: too many partitions (%u, maximum is %u)\n", count, BSD_MAX_PARTS);
        count = BSD_MAX_PARTS;
        set16(138, count);
    }
    // Entries past the count may hold leftovers. bsd_ask_free_letter() can raise the count to take
    // them in and then treats a nonzero size as an existing partition, so they are cleared first.
    for (unsigned i = count; i < BSD_MAX_PARTS; i++)
        memset(label + part_at(i), 0, 16);
    return 1;
}

namespace {

// A whole-disk label, for detection: no failure on a short disk.
bool bsd_whole_disk_label()
{
    unsigned char *label = bsd_label();
    // pread takes its offset as an argument and leaves the file position of FD_DISK where it was.
    if (pread(FD_DISK, g_bsd.area, BSD_AREA, 0) != ssize_t(BSD_AREA))
        return false;
    memcpy(label, g_bsd.area + 512, BSD_LABEL_SIZE);
    return b32(0) == BSD_MAGIC && b32(132) == BSD_MAGIC;
}

}  // namespace

void bsd_print_label(bool full)
{
    if (full) {
        printf("# %s:\n", bsd_part_name());
        const unsigned dtype = b16(4);
        if (dtype <= 10)
            printf("type: %s\n", BSD_DRIVE_TYPES[dtype]);
        else
            printf("type: %u\n", dtype);
        printf("disk: %.*s\n", 16, reinterpret_cast<const char *>(bsd_label() + 8));
        printf("label: %.*s\n", 16, reinterpret_cast<const char *>(bsd_label() + 24));
        printf("flags: ");
        const uint32_t flags = b32(88);
        const char *sep = "";
        const char *const names[] = {"removable", "ecc", "badsect"};
        for (unsigned i = 0; i < 3; i++)
            if (flags & (1u << i)) {
                printf("%s%s", sep, names[i]);
                sep = " ";
            }
        printf("\n");
        printf("bytes/sector: %lu\n", static_cast<unsigned long>(b32(40)));
        printf("sectors/track: %lu\n", static_cast<unsigned long>(b32(44)));
        printf("tracks/cylinder: %lu\n", static_cast<unsigned long>(b32(48)));
        printf("sectors/cylinder: %lu\n", static_cast<unsigned long>(b32(56)));
        printf("cylinders: %lu\n", static_cast<unsigned long>(b32(52)));
        printf("rpm: %u\n", b16(72));
        printf("interleave: %u\n", b16(74));
        printf("trackskew: %u\n", b16(76));
        printf("cylinderskew: %u\n", b16(78));
        printf("headswitch: %lu\t\t# milliseconds\n", static_cast<unsigned long>(b32(80)));
        printf("track-to-track seek: %lu\t# milliseconds\n", static_cast<unsigned long>(b32(84)));
        printf("drivedata: ");
        // Finds the last nonzero word so that trailing zeros are not printed, though the first
        // word is shown even if it is zero. The words 5 0 7 0 0 give last = 2 and print as "5 0
        // 7".
        int last = 0;
        for (int i = 4; i > 0; i--)
            if (b32(92 + 4 * size_t(i))) {
                last = i;
                break;
            }
        for (int i = 0; i <= last; i++)
            printf("%lu ", static_cast<unsigned long>(b32(92 + 4 * size_t(i))));
    }
    const unsigned count = b16(138);
    printf("\n%u partitions:\n", count);
    puts("#       start       end      size     fstype   [fsize bsize   cpg]");
    const uint32_t spc = b32(56);
    for (unsigned i = 0; i < count && i < BSD_MAX_PARTS; i++) {
        const uint32_t size = part_size(i), offset = part_offset(i);
        if (!size)
            continue;
        const unsigned char *p = bsd_label() + part_at(i);
        // With 16065 sectors per cylinder, an entry at 16065 of size 32130 shows as cylinders 2 to
        // 3, size 2. An asterisk marks a value that is not on a cylinder boundary: a start of 63
        // prints as "1*". A zero sectors/cylinder falls back to sectors, which avoids dividing by
        // zero.
        if (G->display_cylinders && spc) {
            const unsigned long first = offset / spc + 1;
            const unsigned long end = (uint64_t(offset) + size + spc - 1) / spc;
            printf("  %c: %8lu%c %8lu%c %8lu%c  ", 'a' + i, first, offset % spc ? '*' : ' ', end,
                   (offset + size) % spc ? '*' : ' ', static_cast<unsigned long>(size / spc),
                   size % spc ? '*' : ' ');
        } else {
            // The end shown is inclusive, so an entry at 0 of size 100 ends at 99. Empty entries
            // were skipped above, so the subtraction can't go below the start.
            printf("  %c: %8lu  %8lu  %8lu   ", 'a' + i, static_cast<unsigned long>(offset),
                   static_cast<unsigned long>(uint64_t(offset) + size - 1), static_cast<unsigned long>(size));
        }
        const unsigned type = p[12];
        if (type < BSD_FS_TABLE.count)
            printf("%8.8s", BSD_FS_TYPES[type].name);
        else
            printf("%8x", type);
        // The block size is the fragment size times byte 13: 1024 and 8 give 8192. All three
        // branches print 22 columns, which keeps the table aligned.
        const unsigned long fsize = disk_get_le32(p + 8);
        if (type == 0)
            printf("    %5lu %5lu %5.5s ", fsize, fsize * p[13], "");
        else if (type == 7)
            printf("    %5lu %5lu %5u ", fsize, fsize * p[13], disk_get_le16(p + 14));
        else
            printf("%22.22s", "");
        printf("\n");
    }
}

// Asks until the answer is in range and returns a zero-based index: a count of 4 prompts with
// (a-d), and c gives 2. The count must be at least 1, since with 0 no answer could end the loop;
// the delete and type commands check this first.
unsigned fdisk_ask_bsd_letter(unsigned count)
{
    char prompt[32];
    snprintf(prompt, sizeof prompt, "Partition (a-%c): ", 'a' + int(count) - 1);
    for (;;) {
        const int c = tolower(fdisk_read_nonempty_line(prompt));
        if (c >= 'a' && c < 'a' + int(count))
            return unsigned(c - 'a');
    }
}

// Returns 1 and sets *letter when the chosen entry is empty, otherwise 0 with *letter untouched,
// so callers must test the result before using it. There is room if the count is below 16 or some
// counted entry has size zero.
int bsd_ask_free_letter(unsigned *letter)
{
    unsigned count = b16(138);
    bool any_free = count < BSD_MAX_PARTS;
    for (unsigned i = 0; i < count && !any_free; i++)
        if (!part_size(i))
            any_free = true;
    if (!any_free) {
        puts("The maximum number of partitions has been created");
        return 0;
    }
    const unsigned i = fdisk_ask_bsd_letter(BSD_MAX_PARTS);
    // Picking a letter beyond the count extends it over the gap: with a count of 3, answering f
    // gives index 5 and a count of 6, and d and e become empty entries.
    if (i >= count)
        set16(138, i + 1);
    if (part_size(i)) {
        puts("This partition already exists");
        return 0;
    }
    *letter = i;
    return 1;
}

// An empty line keeps the default and a line starting with a digit is parsed as decimal; other
// input prompts again.
uint32_t bsd_ask_number(uint32_t dflt, const char *name)
{
    char prompt[64];
    snprintf(prompt, sizeof prompt, "%s (%u): ", name, dflt);
    for (;;) {
        const int c = fdisk_read_line(prompt);
        if (c == 0)
            return dflt;
        if (isdigit(c))
            return static_cast<uint32_t>(strtoul(G->input, nullptr, 10));
    }
}

namespace {

// Gives the first and last sector a BSD partition may use, both inclusive: a DOS entry at 63 of
// size 1000 yields 63 to 1062. A disk of unknown size (total 0) yields 0 to 0 rather than wrapping
// around.
void bsd_range(uint32_t *begin, uint32_t *end)
{
    if (g_bsd.dos_entry) {
        *begin = entry_start(g_bsd.dos_entry);
        *end = *begin + entry_size(g_bsd.dos_entry) - 1;
    } else {
        *begin = 0;
        *end = G->total ? G->total - 1 : 0;
    }
}

}  // namespace

// Fills a free entry in the working copy only; the disk changes with the w command. The new
// partition has type 0 until the t command sets one.
void bsd_new_partition()
{
    unsigned i;
    if (!bsd_ask_free_letter(&i))
        return;
    uint32_t begin, end;
    bsd_range(&begin, &end);
    const uint32_t spc = b32(56);
    uint32_t first, last;
    char text[64];
    if (G->display_cylinders && spc) {
        snprintf(text, sizeof text, "First %s", "cylinder");
        const uint32_t low = begin / spc + 1, high = end / spc + 1;
        // Cylinders are numbered from 1 for the user, so cylinder 3 starts at sector 2 * spc.
        first = (fdisk_read_number(low, low, high, 0, text) - 1) * spc;
        snprintf(text, sizeof text, "Last %s or +size or +sizeM or +sizeK", "cylinder");
        const uint32_t flow = first / spc + 1;
        // The last sector of the chosen cylinder: cylinder 5 at 16065 sectors each ends at 80324.
        // The product is 64-bit so that it can't wrap before being limited to the end of the
        // range, which may fall inside the final cylinder.
        const uint64_t l = uint64_t(fdisk_read_number(flow, high, high, flow, text)) * spc - 1;
        last = l > end ? end : static_cast<uint32_t>(l);
    } else {
        snprintf(text, sizeof text, "First %s", "sector");
        first = fdisk_read_number(begin, begin, end, 0, text);
        snprintf(text, sizeof text, "Last %s or +size or +sizeM or +sizeK", "sector");
        last = fdisk_read_number(first, end, end, first, text);
    }
    const size_t at = part_at(i);
    set32(at, last - first + 1);
    set32(at + 4, first);
    bsd_label()[at + 12] = 0;
}

// A file shorter than size still counts as success, and the rest of the buffer keeps its earlier
// contents. Returns 0, after a message, when the file can't be opened or read.
int bsd_read_file(const char *path, unsigned char *buffer, size_t size)
{
    const int fd = fd_open_with_warning(path, O_RDONLY);
    if (fd < 0)
        return 0;
    const ssize_t n = fd_read_all(fd, buffer, size);
    close(fd);
    if (n < 0) {
        msg_print_error_errno("%s", path);
        return 0;
    }
    printf("... %s\n", path);
    return 1;
}

// Loads two boot files into the area, the first into its first sector and the second right behind
// it, puts the label back in between and writes all 8192 bytes to the start of the partition.
void bsd_install_bootstrap()
{
    char name[64];
    // Drive type 4 offers "sd" as the base name and other types "wd"; for sd the files are sdboot
    // and bootsd. An empty answer keeps the offer.
    snprintf(name, sizeof name, "%s", b16(4) == 4 ? "sd" : "wd");
    char prompt[224];
    snprintf(prompt, sizeof prompt, "Bootstrap: %sboot -> boot%s (%s): ", name, name, name);
    if (fdisk_read_line(prompt))
        snprintf(name, sizeof name, "%s", G->input);
    char path[128];
    snprintf(path, sizeof path, "%s/%sboot", "/usr/ucb/mdec", name);
    const size_t sector = G->sector_size;
    if (!bsd_read_file(path, g_bsd.area, sector))
        return;
    unsigned char saved[BSD_LABEL_SIZE];
    // The label's place is saved and zeroed, so any nonzero byte found there after the second read
    // must have come from the second file.
    memcpy(saved, g_bsd.area + 512, BSD_LABEL_SIZE);
    memset(g_bsd.area + 512, 0, BSD_LABEL_SIZE);
    snprintf(path, sizeof path, "%s/boot%s", "/usr/ucb/mdec", name);
    uint32_t bbsize = b32(140);
    // The boot block size comes from the label itself, so it is limited to the area to keep the
    // read inside the buffer.
    if (bbsize > BSD_AREA)
        bbsize = BSD_AREA;
    if (!bsd_read_file(path, g_bsd.area + sector, bbsize > sector ? bbsize - sector : 0)) {
        memcpy(g_bsd.area + 512, saved, BSD_LABEL_SIZE);
        return;
    }
    // A boot file that reaches into the label's place ends the program here, before anything has
    // been written to the disk.
    for (size_t i = 512; i < 512 + BSD_LABEL_SIZE; i++)
        if (g_bsd.area[i]) {
            puts("Bootstrap overlaps with disk label!");
            fdisk_exit(1);
        }
    memcpy(g_bsd.area + 512, saved, BSD_LABEL_SIZE);
    fdisk_seek_sector(bsd_dos_start());
    fd_write_all_or_die(FD_DISK, g_bsd.area, BSD_AREA);
    printf("Bootstrap installed on %s\n", bsd_part_name());
    puts("Syncing disks");
    sync();
}

namespace {

// Recomputes the checksum, writes the working copy one sector past the start of the partition and
// asks the kernel to read the table again.
void bsd_write_label()
{
    printf("Writing disklabel to %s\n", bsd_part_name());
    // The checksum field lies inside the summed range and must be zero while summing. The XOR
    // covers the label up to the last counted entry: 4 partitions make 212 bytes, or 106 words.
    set16(136, 0);
    const unsigned count = b16(138) > BSD_MAX_PARTS ? BSD_MAX_PARTS : b16(138);
    uint16_t sum = 0;
    for (size_t at = 0; at < part_at(count); at += 2)
        sum ^= static_cast<uint16_t>(b16(at));
    set16(136, sum);
    // Keeps the area in step with the label just written, because bsd_install_bootstrap() saves
    // and writes back the label bytes from the area, not from the working copy.
    memcpy(g_bsd.area + 512, bsd_label(), BSD_LABEL_SIZE);
    fdisk_seek_sector(uint64_t(bsd_dos_start()) + 1);
    fd_write_all_or_die(FD_DISK, bsd_label(), BSD_LABEL_SIZE);
    puts("Syncing disks");
    sync();
    fdisk_reread_table(false);
}

// Builds a label in memory from the disk's geometry; its checksum stays zero until
// bsd_write_label() runs.
void bsd_default_label()
{
    unsigned char *label = bsd_label();
    memset(label, 0, BSD_LABEL_SIZE);
    fdisk_read_geometry();
    set32(0, BSD_MAGIC);
    set32(132, BSD_MAGIC);
    set16(4, strncmp(G->disk, "/dev/sd", 7) == 0 ? 4 : 6);
    set32(40, 512);
    set32(44, G->sectors);
    set32(48, G->heads);
    set32(52, G->cylinders);
    uint32_t spc = G->heads * G->sectors;
    if (!spc)
        spc = 1;
    set32(56, spc);
    set32(60, G->cylinders * spc);
    set16(72, 3600);
    set16(74, 1);
    set32(88, 0x20);
    set32(140, 8192);
    set32(144, 8192);
    set16(138, 4);
    uint32_t begin, end;
    bsd_range(&begin, &end);
    // Entry c spans the range that bsd_range() allows and entry d the whole disk from sector 0.
    // Entries a and b are counted but empty, so they are free to be assigned.
    set32(part_at(2), end - begin + 1);
    set32(part_at(2) + 4, begin);
    set32(part_at(3), G->cylinders * spc);
    set32(part_at(3) + 4, 0);
}

// Copies the start and size of a DOS partition into a free BSD entry, so both tables describe the
// same sectors. The DOS entry itself is only read.
void bsd_link()
{
    const unsigned k = fdisk_ask_partition_number(true, G->count);
    unsigned i;
    if (!bsd_ask_free_letter(&i))
        return;
    const unsigned char *e = G->slots[k].entry;
    const size_t at = part_at(i);
    set32(at, entry_size(e));
    set32(at + 4, entry_start(e));
    unsigned type;
    // Translates the DOS type byte to a BSD id from the table above: 8 is MS-DOS, 11 is HPFS and
    // 10, unknown, covers the rest.
    switch (e[4]) {
    case 0x01: case 0x04: case 0x06: case 0xE1: case 0xE3: case 0xF2:
        type = 8;
        break;
    case 0x07:
        type = 11;
        break;
    default:
        type = 10;
    }
    bsd_label()[at + 12] = static_cast<unsigned char>(type);
}

void bsd_edit_drive()
{
    const uint32_t dflt = b32(44) * b32(48);
    uint32_t spc;
    for (;;) {
        spc = bsd_ask_number(dflt, "sectors/cylinder");
        // A cylinder may hold fewer sectors than the geometry gives, but not more: 63 sectors by
        // 255 tracks limits it to 16065.
        if (spc <= dflt)
            break;
        puts("Must be <= sectors/track * tracks/cylinder (default)");
    }
    set32(56, spc);
    set16(72, bsd_ask_number(b16(72), "rpm"));
    set16(74, bsd_ask_number(b16(74), "interleave"));
    set16(76, bsd_ask_number(b16(76), "trackskew"));
    set16(78, bsd_ask_number(b16(78), "cylinderskew"));
    set32(80, bsd_ask_number(b32(80), "headswitch"));
    set32(84, bsd_ask_number(b32(84), "track-to-track seek"));
    // The total is derived from sectors/cylinder and must follow a change to it.
    set32(60, b32(52) * spc);
}

// Runs until r returns to the caller or q exits. Apart from i and w, the editing commands touch
// only the working copy.
void bsd_command_loop()
{
    for (;;) {
        const int c = tolower(fdisk_read_nonempty_line("\nBSD disklabel command (m for help): "));
        switch (c) {
        case 'd': {
            const unsigned count = b16(138);
            if (!count)
                break;
            const unsigned i = fdisk_ask_bsd_letter(count);
            memset(bsd_label() + part_at(i), 0, 8);
            bsd_label()[part_at(i) + 12] = 0;
            // Deleting the last entry also drops empty entries before it: with only a and d in use
            // out of 4, removing d lowers the count to 1. Deleting an earlier one leaves a gap, so
            // the other letters don't shift.
            if (i == count - 1) {
                unsigned n = count;
                while (n && !part_size(n - 1))
                    n--;
                set16(138, n);
            }
            break;
        }
        case 'e':
            bsd_edit_drive();
            break;
        case 'i':
            bsd_install_bootstrap();
            break;
        case 'l':
            fdisk_list_types(BSD_FS_TABLE);
            break;
        case 'n':
            bsd_new_partition();
            break;
        case 'p':
            bsd_print_label(false);
            break;
        case 'q':
            fdisk_exit(0);
        case 'r':
            return;
        case 's':
            bsd_print_label(true);
            break;
        case 't': {
            const unsigned count = b16(138);
            if (!count)
                break;
            const unsigned i = fdisk_ask_bsd_letter(count);
            bsd_label()[part_at(i) + 12] = static_cast<unsigned char>(fdisk_ask_type_code(BSD_FS_TABLE));
            break;
        }
        case 'u':
            fdisk_toggle_units();
            break;
        case 'w':
            bsd_write_label();
            break;
        case 'x':
            bsd_link();
            break;
        default:
            puts("Command Action\nd\tdelete a BSD partition\ne\tedit drive data\ni\tinstall bootstrap\n"
                 "l\tlist known filesystem types\nn\tadd a new BSD partition\np\tprint BSD partition table\n"
                 "q\tquit without saving changes\nr\treturn to main menu\ns\tshow complete disklabel\n"
                 "t\tchange a partition's filesystem id\nu\tchange units (cylinders/sectors)\n"
                 "w\twrite disklabel to disk\nx\tlink BSD partition to non-BSD partition");
        }
    }
}

}  // namespace

// On success the label stays in the working buffer, which bsd_menu() and the -l listing use for an
// OSF label without reading it again.
bool bsd_detect_whole_disk() { return bsd_whole_disk_label(); }

// Picks the label to edit, then runs the command loop. On a DOS table it takes the first of the
// four primary slots that has a BSD type, and rereads its label on each entry to the menu.
void bsd_menu()
{
    if (G->label == LABEL_OSF) {
        g_bsd.slot = -1;
        g_bsd.dos_entry = nullptr;
        bsd_command_loop();
        return;
    }
    int found = -1;
    for (unsigned i = 0; i < 4; i++) {
        const unsigned t = G->slots[i].entry[4];
        if (t == 0xA5 || t == 0xA9 || t == 0xB5 || t == 0xB9) {
            found = int(i);
            break;
        }
    }
    if (found < 0) {
        printf("There is no *BSD partition on %s\n", G->disk);
        return;
    }
    g_bsd.slot = found;
    g_bsd.dos_entry = G->slots[found].entry;
    const char *name = bsd_part_name();
    // Start 0 would make the label reads and writes land at the beginning of the disk instead of
    // inside a partition.
    if (!entry_start(g_bsd.dos_entry)) {
        printf("Partition %s has invalid starting sector 0\n", name);
        return;
    }
    printf("Reading disklabel of %s at sector %u\n", name, entry_start(g_bsd.dos_entry) + 1);
    if (!bsd_read_label(g_bsd.dos_entry)) {
        printf("%s contains no disklabel\n", name);
        for (;;) {
            const int c = tolower(fdisk_read_nonempty_line("Do you want to create a disklabel? (y/n) "));
            if (c == 'n')
                return;
            if (c == 'y')
                break;
        }
        // The new label is shown in full but not written; leaving with q or r at this point leaves
        // the disk as it was.
        bsd_default_label();
        bsd_print_label(true);
    }
    bsd_command_loop();
}

}  // namespace fdisk
