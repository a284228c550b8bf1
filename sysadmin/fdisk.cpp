// fdisk: the partition editor's frame and the DOS (MBR) partition table.
//
// One process-wide state record holds the disk, its geometry, the label
// sector and one slot per partition: slots 0-3 are the primary entries of
// sector 0, slots 4 onward the logical partitions, one per extended boot
// record (EBR) of the chain inside the primary extended partition.  Every
// change stays in memory until "w" writes the changed table sectors.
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
#include "mkfs.h"
#include "numbers.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// ---- Kernel requests (numbers and record sizes of the build target) -------

struct FdiskGeometry {
    // The kernel fills this record through HDIO_GETGEO, so the order and widths of the fields must
    // match its own layout. The cylinder count has 16 bits and is cut off on large disks, which is
    // why fdisk_read_geometry works out the cylinders from the device size instead. The start
    // field is 0 for a whole disk; fdisk_list_all_disks uses that to tell disks from partitions.
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};
// The request numbers are spelled out here rather than taken from kernel headers. The result types
// differ and must match at the call: BLKSSZGET stores an int, BLKGETSIZE an unsigned long counting
// 512-byte sectors, and BLKGETSIZE64 a 64-bit count of bytes.
constexpr unsigned long FD_REQ_HDIO_GETGEO = 0x0301;
constexpr unsigned long FD_REQ_BLKRRPART = 0x125F;
constexpr unsigned long FD_REQ_BLKGETSIZE = 0x1260;
constexpr unsigned long FD_REQ_BLKSSZGET = 0x1268;
// _IOR(0x12, 114, size_t): the size field is that of size_t, the result
// is always 64 bits.
constexpr unsigned long FD_REQ_BLKGETSIZE64 = (2ul << 30) | (sizeof(size_t) << 16) | (0x12u << 8) | 114;
#if defined(__arm__)
// With a 4-byte size_t the parts add up to 0x80000000 for the read direction, 0x00040000 for the
// size, 0x1200 for the group and 0x72 for 114, which gives 0x80041272.
static_assert(FD_REQ_BLKGETSIZE64 == 0x80041272 && sizeof(FdiskGeometry) == 8 &&
                  sizeof(unsigned long) == 4,
              "32-bit ARM request layout");
#endif

// The open disk sits on this fixed descriptor number, so the functions below use it directly
// instead of passing a descriptor around. fdisk_open_and_detect moves the disk here, and
// fdisk_release_device puts /dev/null in its place.
constexpr int FD_DISK = 3;
// This bounds the slot array and the local range arrays of the same length. Code that appends a
// logical partition has to compare G->count with it first; dos_read_chain stops following the
// chain at this limit, which also ends a chain that loops back on itself.
constexpr unsigned FD_MAX_SLOTS = 60;

// DOS is 0, so a freshly zeroed state record already counts as a DOS label before detection has
// run.
enum FdiskLabel { LABEL_DOS = 0, LABEL_SUN = 1, LABEL_SGI = 2, LABEL_AIX = 3, LABEL_OSF = 4 };

struct PartitionSlot {
    // For slots 0-3 this points into G->label_sector, for logical partitions into the slot's own
    // sector buffer. Edits through it therefore change the sector image that is later written.
    unsigned char *entry;       // the 16-byte table entry
    // Null for the primaries, except that the extended one has its own entry here. In a logical
    // slot it describes the EBR of the following slot, and its start counts from G->ext_offset,
    // not from the sector that holds it.
    unsigned char *link;        // the entry leading to the next EBR
    // The start field in the slot's data entry is relative to this sector. It is 0 for the
    // primaries, so their stored start is absolute. A logical entry with start 63 in a table at
    // sector 16065 begins at sector 16128.
    uint32_t table_sector;      // absolute sector holding the entry
    unsigned char *sector;      // that sector's buffer
    // Asks the label's write routine to write the sector that holds this entry. Slots 0-3 share
    // sector 0, so a flag on one of them is enough to have all four written.
    uint8_t changed;
};

struct PartitionEditorState {
    // Points into the line buffer just below, past the leading blanks, and is valid until the next
    // line is read. Callers that need more than the first character parse from here.
    char *input;
    char line[80];
    const char *disk;
    unsigned count;
    unsigned units;             // units per sector (1, or heads x sectors)
    unsigned sector_size;
    bool user_sector_size;
    unsigned sector_offset;
    unsigned heads, sectors, cylinders;
    int label;
    // Selects whether positions are shown and asked for in cylinders or in sectors. The units
    // field depends on this flag and on heads and sectors, so fdisk_update_units has to run after
    // a change to one of the three.
    bool display_cylinders;
    bool possible_bsd;
    // Set when -l is given with disk names; it makes fdisk_fail give up the current disk and go on
    // with the next. The listing field below is set for -l with or without names, and it selects
    // read-only opening and silences the large-cylinder warning.
    bool list_mode;
    bool dos_compat;
    bool listing;
    // The slot number of the primary extended partition, or -1 when there is none. It is an index
    // and 0 is a valid value, so the zeroed state record needs it set to -1 explicitly.
    int ext_index;
    // Geometry given by options or entered in the expert menu. Zero means not given. Heads and
    // sectors from here win over the table's and the kernel's values in fdisk_read_geometry, while
    // the cylinder count is used there only if the computed one comes out as 0.
    unsigned user_cylinders, user_heads, user_sectors;
    unsigned table_heads, table_sectors;
    unsigned kernel_heads, kernel_sectors;
    // The absolute sector of the first EBR. The links of the chain count from it, whatever EBR
    // they stand in. Zero means that no extended partition has been read or created yet, and
    // dos_read_chain relies on that for its first step.
    uint32_t ext_offset;
    uint32_t total;             // 512-byte sectors
    // Holds the first sector for whichever label is in use: the DOS, Sun and SGI code all edit
    // this same buffer. Only 512 bytes are read into it from the disk, although the buffer is
    // larger.
    unsigned char label_sector[2048];
    PartitionSlot slots[FD_MAX_SLOTS];
};

// The single state record, allocated zeroed in fdisk_applet before other functions here run. They
// use it without a null check.
PartitionEditorState *G;

// Thrown by the fail routine in list mode: back to the list loop.
struct FdiskListAbort {};

struct TypeRow {
    unsigned char code;
    const char *name;
};

// The order here is the order shown by the type listing, and fdisk_type_name returns the first row
// whose code matches. Codes that are absent can still be entered; they are just shown as
// "Unknown".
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
static_assert(sizeof DOS_TYPES / sizeof DOS_TYPES[0] == 50);

struct TypeTable {
    const TypeRow *rows;
    unsigned count;
};

// ---- DOS entry fields -------------------------------------------------------

uint32_t entry_start(const unsigned char *e) { return disk_get_le32(e + 8); }
// The start stands at byte 8 and the sector count at byte 12 of an entry, both little-endian
// whatever the machine. These values are as stored; turning a start into an absolute sector needs
// the base of the slot, as in abs_start.
uint32_t entry_size(const unsigned char *e) { return disk_get_le32(e + 12); }
void entry_set_start(unsigned char *e, uint32_t v) { disk_put_le32(e + 8, v); }
void entry_set_size(unsigned char *e, uint32_t v) { disk_put_le32(e + 12, v); }
// Masking off the top bit lets 0x05 and 0x85 match in one test: 0x85 & 0x7f is 5. Code 0x0f is
// compared on its own, so 0x8f is not taken for an extended type.
bool type_is_extended(unsigned t) { return (t & 0x7f) == 5 || t == 0x0f; }

}  // namespace

// An entry counts as empty only if its 16 bytes are zero. That is stricter than a type of 0: an
// entry with type 0 but a leftover start or size is not empty here, while code that looks for a
// free slot tests just the type byte.
bool dos_entry_is_empty(const unsigned char *e)
{
    for (int i = 0; i < 16; i++)
        if (e[i])
            return false;
    return true;
}

bool dos_sector_has_signature(const unsigned char *sector)
{
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

void dos_clear_entry(unsigned char *e)
{
    if (e)
        memset(e, 0, 16);
}

void dos_set_start(unsigned char *e, uint32_t start) { entry_set_start(e, start); }

// ---- The frame --------------------------------------------------------------

void fdisk_release_device()
{
    // Once /dev/null has taken over the descriptor number, the disk is no longer held open through
    // it. The number stays occupied, so a later open cannot land on it by chance. If the open
    // itself returned that number, there is nothing left to move.
    const int fd = fd_open_or_die("/dev/null", O_RDONLY);
    if (fd != FD_DISK)
        fd_move_or_die(fd, FD_DISK);
}

// The format must contain one %s, for the disk name. In list mode the error is printed first,
// because releasing the device makes calls that can change errno; the exception then unwinds to
// fdisk_list_disk, which goes on with the next disk. Otherwise the program ends here. Callers rely
// on it not returning and have no error path after the call.
[[noreturn]] void fdisk_fail(const char *format)
{
    if (G->list_mode) {
        msg_print_error_errno(format, G->disk);
        fdisk_release_device();
        throw FdiskListAbort{};
    }
    msg_die_errno(format, G->disk);
}

void fdisk_seek_sector(uint64_t sector)
{
    // The product is formed in 64 bits, so a sector number near 2^32 with 512-byte sectors, about
    // 2 TiB, does not wrap. An offset beyond the signed range is refused before it is cast to
    // off_t.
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
    if (lseek(FD_DISK, off_t(block * 512), SEEK_SET) < 0)
        fdisk_fail("can't seek '%s'");
    fd_write_all_or_die(FD_DISK, buffer, 512);
}

namespace {

[[noreturn]] void fdisk_exit(int code)
{
    msg_flush_stdout_exit(code);
}

}  // namespace

// Reads a line; returns its first character after leading blanks and
// controls (0 for an empty line).  End of input ends the program.
int fdisk_read_line(const char *prompt)
{
    fflush(stdout);
    // A result of 0 or less, such as end of input, ends the program with status 0 and leaves the
    // changes in memory unwritten. The prompting functions below rely on this: their retry loops
    // cannot spin on exhausted input.
    const int n = lineedit_read_line(nullptr, prompt, G->line, sizeof G->line);
    if (n <= 0)
        fdisk_exit(0);
    char *p = G->line;
    size_t len = strlen(p);
    if (len && p[len - 1] == '\n')
        p[--len] = '\0';
    // Without the cast, bytes above 127 would be negative on machines with a signed char, would
    // compare as 32 or less, and would be skipped as if they were blanks.
    while (*p && static_cast<unsigned char>(*p) <= 32)
        p++;
    G->input = p;
    return static_cast<unsigned char>(*p);
}

int fdisk_read_nonempty_line(const char *prompt)
{
    int c;
    while ((c = fdisk_read_line(prompt)) == 0) {
    }
    return c;
}

int fdisk_read_line_or_newline(const char *prompt)
{
    const int c = fdisk_read_line(prompt);
    if (c == 0) {
        strcpy(G->line, "\n");
        G->input = G->line;
        return '\n';
    }
    return c;
}

// Asks until the answer lies in low to high, both included. A default outside that range means
// that there is none: callers pass 0 with a low of 1 for this. A leading '+' or '-' counts from
// base, and callers without a base pass 0. Values are kept in 64 bits until the range check, so
// that oversized input is rejected instead of being cut to 32 bits.
uint32_t fdisk_read_number(uint32_t low, uint32_t dflt, uint32_t high, uint32_t base, const char *text)
{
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
            if (!isdigit(static_cast<unsigned char>(*p)))
                continue;
            char *end;
            uint64_t n = strtoull(p, &end, 10);
            // Without a suffix the number counts units and is added as it stands: "+100" on base
            // 2048 gives 2148. The letters k, m, g and t turn it into a byte size in powers of
            // 1024 instead, given as the shift.
            int shift = 0;
            switch (tolower(static_cast<unsigned char>(*end))) {
            case 'k': shift = 10; break;
            case 'm': shift = 20; break;
            case 'g': shift = 30; break;
            case 't': shift = 40; break;
            default: break;
            }
            if (shift) {
                const uint64_t unit = uint64_t(G->units) * G->sector_size;
                // A number that would overflow when shifted becomes the largest value, which the
                // range check further down rejects. Halving the bound leaves room for the rounding
                // term that is added below.
                if (n > (UINT64_MAX >> shift) / 2) {
                    n = UINT64_MAX;  // out of every range
                } else {
                    const uint64_t bytes = n << shift;
                    // A byte size is rounded to the nearest unit and reduced by one, because the
                    // answer names the last unit and not the one after it. With 512-byte sectors
                    // and units of 1, "+1M" is 1048576 bytes, or 2048 sectors, so n is 2047; from
                    // base 2048 the answer is 4095. A size below one unit gives 0.
                    n = bytes < unit ? 0 : (bytes + unit / 2) / unit - 1;
                }
            }
            // Sums and differences that would wrap become the largest value, so "-5" on base 3 is
            // reported as out of range rather than turning into a huge but valid-looking number.
            if (c == '+')
                value = n > UINT64_MAX - base ? UINT64_MAX : base + n;
            else
                value = n > base ? UINT64_MAX : base - n;
        } else if (c == 0 || isdigit(c)) {
            // An empty line takes the default if there is one. If there is none it counts as 0,
            // which the range check then accepts or refuses like a typed number.
            if (c == 0 && has_default) {
                printf("Using default value %u\n", dflt);
                return dflt;
            }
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

constexpr TypeRow SUN_TYPES[] = {
    {0x00, "Empty"}, {0x01, "Boot"}, {0x02, "SunOS root"}, {0x03, "SunOS swap"},
    {0x04, "SunOS usr"}, {0x05, "Whole disk"}, {0x06, "SunOS stand"}, {0x07, "SunOS var"},
    {0x08, "SunOS home"}, {0x82, "Linux swap"}, {0x83, "Linux native"}, {0x8e, "Linux LVM"},
    {0xfd, "Linux raid autodetect"},
};
constexpr TypeTable SUN_TYPE_TABLE = {SUN_TYPES, sizeof SUN_TYPES / sizeof SUN_TYPES[0]};

constexpr TypeRow SGI_TYPES[] = {
    {0x00, "SGI volhdr"}, {0x01, "SGI trkrepl"}, {0x02, "SGI secrepl"}, {0x03, "SGI raw"},
    {0x04, "SGI bsd"}, {0x05, "SGI sysv"}, {0x06, "SGI volume"}, {0x07, "SGI efs"},
    {0x08, "SGI lvol"}, {0x09, "SGI rlvol"}, {0x0a, "SGI xfs"}, {0x0b, "SGI xfslog"},
    {0x0c, "SGI xlv"}, {0x0d, "SGI xvm"}, {0x82, "Linux swap"}, {0x83, "Linux native"},
    {0x8d, "Linux LVM"}, {0xfd, "Linux RAID"},
};
static_assert(sizeof SGI_TYPES / sizeof SGI_TYPES[0] == 18);
constexpr TypeTable SGI_TYPE_TABLE = {SGI_TYPES, sizeof SGI_TYPES / sizeof SGI_TYPES[0]};

const char *unit_word() { return G->display_cylinders ? "cylinder" : "sector"; }

// Labels other than Sun and SGI use the DOS table, and that includes AIX and OSF. BSD filesystem
// types have a table of their own, which the BSD menu passes directly.
TypeTable fdisk_type_table_current()
{
    if (G->label == LABEL_SUN)
        return SUN_TYPE_TABLE;
    if (G->label == LABEL_SGI)
        return SGI_TYPE_TABLE;
    return {DOS_TYPES, sizeof DOS_TYPES / sizeof DOS_TYPES[0]};
}

}  // namespace

const char *fdisk_type_name(unsigned code)
{
    const TypeTable t = fdisk_type_table_current();
    for (unsigned i = 0; i < t.count; i++)
        if (t.rows[i].code == code)
            return t.rows[i].name;
    return "Unknown";
}

void fdisk_list_types(const TypeTable &t)
{
    unsigned col[3];
    // The rows are spread over three columns and read downwards. For 50 types the column heights
    // are 17, 17 and 16: (50 + 2) / 3, then (33 + 1) / 2, then the rest. The first printed line
    // shows rows 0, 17 and 34, and the last line has no third cell.
    col[0] = (t.count + 2) / 3;
    col[1] = (t.count - col[0] + 1) / 2;
    col[2] = t.count - col[0] - col[1];
    for (unsigned r = 0; r < col[0]; r++) {
        // Stepping by the height of each column moves to the same line of the next one. The step
        // is taken even where the cell is missing, to keep the index in line with the columns.
        unsigned at = r;
        for (unsigned c = 0; c < 3; c++) {
            if (r < col[c])
                printf("%c%2x %-22.22s", c ? ' ' : '\n', t.rows[at].code, t.rows[at].name);
            at += col[c];
        }
    }
    putchar('\n');
}

// The letter l is no hexadecimal digit, so it cannot be mistaken for the start of a code. Input
// without digits or above 255 is asked for again without a message. The result fits the one-byte
// type field of the labels; 0 is allowed, and callers decide what it means.
unsigned fdisk_ask_type_code(const TypeTable &t)
{
    for (;;) {
        const int c = fdisk_read_nonempty_line("Hex code (type L to list codes): ");
        if (c == 'l' || c == 'L') {
            fdisk_list_types(t);
            continue;
        }
        char *end;
        // strtoul reports overflow through errno and leaves it alone on success, so it has to be
        // cleared first or an old error would make a good number look bad.
        errno = 0;
        const unsigned long v = strtoul(G->input, &end, 16);
        if (end != G->input && errno == 0 && v <= 255)
            return static_cast<unsigned>(v);
    }
}

// Users count partitions from 1, the slots from 0, and the conversion is made here. The default of
// 0 lies outside the range, so an empty line is not accepted. The chosen slot may be unused:
// callers for which that matters check it themselves.
unsigned fdisk_ask_partition_number(bool warn, unsigned count)
{
    const unsigned i = fdisk_read_number(1, 0, count, 0, "Partition number") - 1;
    if (warn && G->label == LABEL_DOS && G->slots[i].entry[4] == 0)
        printf("Warning: partition %u has empty type\n", i + 1);
    return i;
}

bool sun_slot_in_use(unsigned i);
bool sgi_slot_in_use(unsigned i);

// Returns a zero-based slot, or -1 after a message when nothing is defined. With exactly one slot
// in use it is chosen without a question. With several the user is asked, and the number given is
// checked only against count, so the result can still be an unused slot. What "in use" means
// depends on the label.
int fdisk_pick_existing_partition(bool warn, unsigned count)
{
    int found = -1, n = 0;
    for (unsigned i = 0; i < count; i++)
        if (G->label == LABEL_SUN   ? sun_slot_in_use(i)
            : G->label == LABEL_SGI ? sgi_slot_in_use(i)
                                    : !dos_entry_is_empty(G->slots[i].entry)) {
            if (!n)
                found = int(i);
            n++;
        }
    if (n == 1) {
        printf("Selected partition %u\n", found + 1);
        return found;
    }
    if (n == 0) {
        puts("No partition is defined yet!");
        return -1;
    }
    return int(fdisk_ask_partition_number(warn, count));
}

// Like fdisk_pick_existing_partition, but for free entries, judged by the type byte alone. With
// several free ones the user may still name an occupied slot; dos_add_partition refuses that one.
int fdisk_pick_free_primary()
{
    int found = -1, n = 0;
    for (unsigned i = 0; i < 4; i++)
        if (G->slots[i].entry[4] == 0) {
            if (!n)
                found = int(i);
            n++;
        }
    if (n == 1) {
        printf("Selected partition %u\n", found + 1);
        return found;
    }
    if (n == 0) {
        puts("All primary partitions have been defined already!");
        return -1;
    }
    return int(fdisk_ask_partition_number(false, 4));
}

// With 255 heads and 63 sectors a cylinder is 16065 sectors, and units becomes that number in
// cylinder mode. An unknown geometry gives a product of 0, and then 1 is used, because units
// serves as a divisor elsewhere.
void fdisk_update_units()
{
    const unsigned cyl = G->heads * G->sectors;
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
    if (G->label == LABEL_DOS && G->cylinders > 1024 && !G->listing)
        printf("\nThe number of cylinders for this disk is set to %u.\n"
               "There is nothing wrong with that, but this is larger than 1024,\n"
               "and could in certain setups cause problems with:\n"
               "1) software that runs at boot time (e.g., old versions of LILO)\n"
               "2) booting and partitioning software from other OSs\n"
               "   (e.g., DOS FDISK, OS/2 FDISK)\n",
               G->cylinders);
}

// Returns 1 after naming the missing values and 0 when the geometry is complete. Commands call it
// as a guard before arithmetic that divides by heads times sectors.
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
    // The total counts 512-byte sectors, so 2048 of them make one megabyte. From 10000 MB on the
    // size is shown in gigabytes, rounded to the nearest: 41943040 sectors are 20480 MB, and
    // (20480 + 512) / 1024 is 20.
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
void fdisk_dump_sector(const unsigned char *buffer, unsigned size = 0)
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

// A device name that ends in a digit gets a "p" before the number, since otherwise the two numbers
// would run together: sda and 1 give sda1, mmcblk0 and 1 give mmcblk0p1. A name ending in "disc"
// has that part replaced by "part". The number is padded to two places, so a one-digit number is
// followed by a blank. The text is handed to str_autofree_keep, and callers here do not free it.
const char *fdisk_partition_name(const char *device, unsigned number, unsigned width)
{
    size_t len = strlen(device);
    const char *suffix = "";
    if (len >= 4 && strcmp(device + len - 4, "disc") == 0) {
        len -= 4;
        suffix = "part";
    } else if (len && isdigit(static_cast<unsigned char>(device[len - 1]))) {
        suffix = "p";
    }
    char *text;
    if (width) {
        // The width covers the whole name: two places go to the number and some to the suffix, and
        // the device name is right-aligned in the remainder. With width 10 and no suffix, 8 places
        // are left for the device.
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
    // A sector size given with -b is kept and the kernel is not asked. The size has to be settled
    // before the totals and cylinder counts below are worked out from it.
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
    // The table's own geometry is derived from the end addresses of its used entries. Partitions
    // usually end on a cylinder boundary, so the end head is the highest head and the end sector
    // the track length: 254 and 63 mean 255 heads and 63 sectors. Entries that disagree with each
    // other prove nothing, and their values are dropped. The label sector must already have been
    // read.
    if (dos_sector_has_signature(s)) {
        bool first = true, ok = true;
        unsigned h = 0, sec = 0;
        for (int i = 0; i < 4; i++) {
            const unsigned char *e = s + 446 + 16 * i;
            if (!e[4])
                continue;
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
            G->table_heads = h + 1;
            G->table_sectors = sec;
        }
    }
    // The sources are tried in order: the user's value, the table's, the kernel's, and then 255
    // heads and 63 sectors. Zero stands for unknown in each of the first three, so neither heads
    // nor sectors is 0 after these two statements.
    G->heads = G->user_heads ? G->user_heads : G->table_heads ? G->table_heads
               : G->kernel_heads ? G->kernel_heads : 255;
    G->sectors = G->user_sectors ? G->user_sectors : G->table_sectors ? G->table_sectors
                 : G->kernel_sectors ? G->kernel_sectors : 63;

    uint64_t total;
    uint64_t bytes = 0;
    unsigned long small = 0;
    if (ioctl(FD_DISK, FD_REQ_BLKGETSIZE64, &bytes) == 0) {
        total = bytes / 512;
    } else if (ioctl(FD_DISK, FD_REQ_BLKGETSIZE, &small) == 0) {
        total = small;
    } else {
        const off_t end = lseek(FD_DISK, 0, SEEK_END);
        total = end > 0 ? uint64_t(end) / G->sector_size : 0;
    }
    // Table entries and the total field hold 32-bit sector numbers, so a larger device is used
    // only up to that limit.
    if (total > 0xFFFFFFFFu) {
        puts("device has more than 2^32 sectors, can't use all of them");
        total = 0xFFFFFFFFu;
    }
    G->total = static_cast<uint32_t>(total);
    // The distance kept between a table sector and the first data sector after it: a whole track
    // in DOS-compatible mode, otherwise one sector. With 63 sectors per track the first primary
    // partition can start at sector 63.
    G->sector_offset = G->dos_compat ? G->sectors : 1;
    // The total counts 512-byte sectors, so larger sectors have to be converted before dividing.
    // For 41943040 sectors and 255 x 63 the result is 2610 full cylinders; the incomplete one at
    // the end is not counted.
    const uint64_t per_cyl = uint64_t(G->heads) * G->sectors * (G->sector_size / 512);
    G->cylinders = per_cyl ? static_cast<unsigned>(G->total / per_cyl) : 0;
    if (!G->cylinders)
        G->cylinders = G->user_cylinders;
}

namespace {

// The four entries start at byte 446 and take 16 bytes each, so slot 2 points to byte 478. A
// changed value other than 0 marks them for writing even if nobody edits them.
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

// The buffer has at least 512 bytes, because the signature at bytes 510 and 511 is read and
// written whatever the sector size is. Being zeroed, a new EBR begins with four empty entries. The
// slot owns the buffer, and it is freed when the slot is dropped.
unsigned char *new_sector_buffer()
{
    return static_cast<unsigned char *>(mem_alloc_zeroed_or_die(G->sector_size < 512 ? 512 : G->sector_size));
}

}  // namespace

void dos_read_chain();
void dos_create_empty_table();
void fdisk_reread_table(bool exit_after);
bool bsd_detect_whole_disk();
int sun_detect();
int sgi_detect();

// Opens the disk and finds out which label it carries. Mode 0 is for editing: errors are fatal,
// and a disk without a table gets an empty one in memory. Mode 1 is for listing: it returns 1 if
// the disk cannot be opened or read and -1 if no table is recognised. With mode 2 the opening and
// the search for other labels are skipped, the buffer is taken as a DOS table and the primaries
// are marked as changed. A recognised label gives 0.
int fdisk_open_and_detect(int mode)
{
    G->count = 4;
    slots_setup_primaries(mode == 2);
    G->ext_index = -1;
    G->ext_offset = 0;
    if (mode < 2) {
        // A disk that cannot be opened for writing is tried again read-only, so its table can
        // still be looked at. The message tells the user beforehand, since a later write would
        // fail.
        int fd = open(G->disk, G->listing ? O_RDONLY : O_RDWR);
        if (fd < 0) {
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
        // The geometry comes first, since it supplies values that the label checks may then
        // replace: a Sun label with a good checksum overrides heads, sectors and cylinders. It
        // also needs the label sector read just above.
        fdisk_read_geometry();
        fdisk_update_units();
        if (sun_detect() || sgi_detect())
            return 0;
        const uint32_t w0 = disk_get_le32(G->label_sector);
        // The same four-byte magic is compared in both byte orders, so the label is recognised
        // however it was stored.
        if (w0 == 0xC1D4C2C9 || w0 == 0xC9C2D4C1) {
            G->label = LABEL_AIX;
            return 0;
        }
        // A BSD label inside the first sectors may exist together with a DOS signature. Then DOS
        // wins and the user only gets a hint; without the signature the whole disk is treated as
        // OSF.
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

// ---- DOS table -------------------------------------------------------------

void dos_set_chs(unsigned char *e, uint32_t first, uint32_t last)
{
    const uint64_t per_cyl = uint64_t(G->heads) * G->sectors;
    // Packs a sector number into the three address bytes: head, sector with cylinder bits 8 and 9
    // on top, and the low eight cylinder bits. With 255 heads and 63 sectors, sector 2048 is
    // cylinder 0, head 32, sector 33, since sectors count from 1. Cylinder 600 is 0x258, which
    // puts 0x80 into the sector byte and 0x58 into the last byte.
    auto encode = [&](unsigned char *at, uint64_t s) {
        if (!per_cyl) {
            at[0] = at[1] = at[2] = 0;
            return;
        }
        // The field has room for cylinders 0 to 1023. In DOS-compatible mode an address beyond
        // that is replaced by the last sector of cylinder 1023; otherwise just the low ten bits of
        // the cylinder are kept.
        if (G->dos_compat && s / per_cyl >= 1024)
            s = per_cyl * 1024 - 1;
        const uint64_t cyl = s / G->sectors / G->heads;
        at[0] = static_cast<unsigned char>((s / G->sectors) % G->heads);
        at[1] = static_cast<unsigned char>((s % G->sectors + 1) | ((cyl >> 2) & 0xC0));
        at[2] = static_cast<unsigned char>(cyl & 0xFF);
    };
    encode(e + 1, first);
    encode(e + 5, last);
}

// Fills an entry from absolute, inclusive sector numbers; with link set it is the pointer to the
// next EBR instead of the data entry. The two use different bases. With the first EBR at 2048 and
// a later one at 10240, data from 12288 is stored as 12288 - 10240 = 2048, while the link to that
// later EBR is stored as 10240 - 2048 = 8192. The boot flag is cleared, and the slot is marked for
// writing.
void dos_set_partition(unsigned n, bool link, uint32_t first, uint32_t last, unsigned type)
{
    PartitionSlot &p = G->slots[n];
    unsigned char *e = link ? p.link : p.entry;
    const uint32_t base = link ? G->ext_offset : p.table_sector;
    e[0] = 0;
    e[4] = static_cast<unsigned char>(type);
    entry_set_start(e, first - base);
    entry_set_size(e, last - first + 1);
    dos_set_chs(e, first, last);
    p.changed = 1;
}

void dos_collect_ranges(uint32_t *firsts, uint32_t *lasts)
{
    for (unsigned i = 0; i < G->count; i++) {
        const PartitionSlot &p = G->slots[i];
        const unsigned char *e = p.entry;
        if (dos_entry_is_empty(e) || type_is_extended(e[4])) {
            // Empty and extended entries get a first sector above their last one. Such a range
            // contains no sector, so the searches below skip it without a separate test. Where the
            // extended partition should count as occupied, the caller puts in its real range
            // afterwards.
            firsts[i] = 0xFFFFFFFFu;
            lasts[i] = 0;
        } else {
            firsts[i] = p.table_sector + entry_start(e);
            lasts[i] = firsts[i] + entry_size(e) - 1;
        }
    }
}

namespace {

uint32_t abs_start(unsigned i)
{
    return G->slots[i].table_sector + entry_start(G->slots[i].entry);
}

}  // namespace

// Returns the first slot that starts before its predecessor, and stores that predecessor in
// *previous if asked to. The return value 0 means that the order is right; it is unambiguous,
// because slot 0 has no predecessor and cannot be out of order. Primaries and logical partitions
// are judged separately, hence the reset at slot 4. Empty entries are passed over.
unsigned dos_first_unordered(unsigned *previous)
{
    uint32_t last_start = 0;
    int last_index = -1;
    for (unsigned i = 0; i < G->count; i++) {
        if (i == 4) {
            last_start = 0;
            last_index = -1;
        }
        const unsigned char *e = G->slots[i].entry;
        if (dos_entry_is_empty(e))
            continue;
        const uint32_t s = abs_start(i);
        if (last_index >= 0 && s < last_start) {
            if (previous)
                *previous = unsigned(last_index);
            return i;
        }
        last_start = s;
        last_index = int(i);
    }
    return 0;
}

void dos_delete_partition(unsigned i);

void dos_read_chain()
{
    for (unsigned i = 0; i < 4; i++) {
        unsigned char *pe = G->slots[i].entry;
        if (!type_is_extended(pe[4]))
            continue;
        // More than four slots means that a chain has already been read. The editor follows a
        // single extended partition, so a further one is reported and otherwise left alone.
        if (G->count != 4) {
            printf("Ignoring extra extended partition %u\n", i + 1);
            continue;
        }
        G->ext_index = int(i);
        G->slots[i].link = pe;
        if (!entry_start(pe)) {
            puts("Bad offset in primary extended partition");
            continue;
        }
        unsigned char *link = pe;
        while (type_is_extended(link[4])) {
            if (G->count >= FD_MAX_SLOTS) {
                // The chain goes on beyond what the editor holds; the
                // last table's link stays as it is on disk.
                printf("Warning: deleting partitions after %u\n", G->count);
                break;
            }
            PartitionSlot &p = G->slots[G->count];
            // While ext_offset is still 0, the start in the primary entry is taken as absolute,
            // and that sector becomes the base for the links that follow. With an extended
            // partition at 2048 and a link start of 8192, the next EBR is read from sector 10240.
            p.table_sector = G->ext_offset + entry_start(link);
            if (!G->ext_offset)
                G->ext_offset = p.table_sector;
            p.sector = new_sector_buffer();
            p.changed = 0;
            fdisk_seek_sector(p.table_sector);
            if (fd_read_all(FD_DISK, p.sector, G->sector_size) != ssize_t(G->sector_size))
                fdisk_fail("can't read '%s'");
            p.entry = p.link = nullptr;
            // Sorts the four entries of an EBR into one link and one data entry. Entries without a
            // size are skipped, and so are those of type 0. If two candidates of the same kind
            // turn up, the first is kept and the other is reported.
            for (int k = 0; k < 4; k++) {
                unsigned char *e = p.sector + 446 + 16 * k;
                if (!entry_size(e))
                    continue;
                if (type_is_extended(e[4])) {
                    if (p.link)
                        printf("Warning: extra link pointer in partition table %u\n", G->count + 1);
                    else
                        p.link = e;
                } else if (e[4]) {
                    if (p.entry)
                        printf("Warning: ignoring extra data in partition table %u\n", G->count + 1);
                    else
                        p.entry = e;
                }
            }
            // Both pointers must be set even if the EBR lacks one kind of entry, since later code
            // writes through them. The missing one gets the first or second entry, whichever the
            // other pointer does not occupy. In an EBR with data in the first entry and no link,
            // the link pointer goes to the second.
            unsigned char *first = p.sector + 446, *second = p.sector + 462;
            if (!p.entry)
                p.entry = p.link == first ? second : first;
            if (!p.link)
                p.link = p.entry == first ? second : first;
            G->count++;
            link = p.link;
        }
    }
    // Empty logical partitions are dropped, except a lone empty one.
    for (;;) {
        // The search starts again after each deletion, because removing a slot moves the later
        // ones down. A lone logical partition cannot be removed, only cleared:
        // dos_delete_partition zeroes its entry, its type becomes 0, and the test below then ends
        // the loop.
        unsigned i = 4;
        for (; i < G->count; i++)
            if (!entry_size(G->slots[i].entry))
                break;
        if (i >= G->count)
            break;
        if (G->count == 5 && G->slots[i].entry[4] == 0)
            break;
        printf("Omitting empty partition (%u)\n", i + 1);
        dos_delete_partition(i);
    }
    // Starting at slot 3 checks sector 0 once, since the four primaries share that buffer. Marking
    // the slot as changed is enough for the repair, because dos_write_table sets the signature
    // bytes in the sectors it writes.
    for (unsigned i = 3; i < G->count; i++) {
        PartitionSlot &p = G->slots[i];
        if (!dos_sector_has_signature(p.sector)) {
            printf("Warning: invalid flag 0x%02x,0x%02x of partition table %u will be corrected by w(rite)\n",
                   p.sector[510], p.sector[511], i + 1);
            p.changed = 1;
        }
    }
}

void dos_create_empty_table()
{
    printf("Building a new %s. Changes will remain in memory only,\nuntil you decide to write them. "
           "After that the previous content\nwon't be recoverable.\n\n",
           "DOS disklabel");
    // The first 446 bytes are normally kept, as they can hold boot code. An SGI header occupies
    // that area itself, so it is wiped; otherwise its magic number would stay on the disk and be
    // detected again the next time.
    if (G->label == LABEL_SGI)
        memset(G->label_sector, 0, 512);
    G->count = 4;
    G->label = LABEL_DOS;
    G->possible_bsd = false;
    memset(G->label_sector + 446, 0, 64);
    G->ext_offset = 0;
    G->ext_index = -1;
    G->label_sector[510] = 0x55;
    G->label_sector[511] = 0xAA;
    // The flags are cleared first and then slot 0 is marked alone. That suffices for sector 0 to
    // be written, because dos_write_table passes a flag from slots 0-2 on to slot 3.
    slots_setup_primaries(0);
    G->slots[0].changed = 1;
}

void dos_chs_text(char *out, const unsigned char *at)
{
    // The two high bits of the sector byte are bits 8 and 9 of the cylinder. A byte of 0x81
    // followed by 0x58 means sector 1 and cylinder 0x258, that is 600. The longest text,
    // "1023,255,63", fits the 16-byte buffers of the caller.
    const unsigned cyl = at[2] | ((at[1] & 0xC0u) << 2);
    sprintf(out, "%u,%u,%u", cyl, at[0], at[1] & 0x3Fu);
}

namespace {

// Turns a sector number into cylinder, head and sector by the geometry in use. Heads and sectors
// must not be 0; dos_check_chs makes sure of that before it calls.
void chs_of(uint32_t s, unsigned *c, unsigned *h, unsigned *sec)
{
    *c = s / (G->heads * G->sectors);
    *h = (s / G->sectors) % G->heads;
    *sec = s % G->sectors + 1;
}

// Unpacks an address as it stands in an entry, the reverse of the packing in dos_set_chs. The
// geometry is not needed for this.
void chs_stored(const unsigned char *at, unsigned *c, unsigned *h, unsigned *s)
{
    *c = at[2] | ((at[1] & 0xC0u) << 2);
    *h = at[0];
    *s = at[1] & 0x3Fu;
}

}  // namespace

void dos_check_chs(const unsigned char *e, unsigned i)
{
    // The comparison is limited to primaries, with a complete geometry of at most 1024 cylinders.
    // Beyond that the ten-bit cylinder field cannot hold the real value, and a difference would
    // say nothing about the partition.
    if (i >= 4 || !G->heads || !G->sectors || !G->cylinders || G->cylinders > 1024)
        return;
    const uint32_t first = abs_start(i);
    const uint32_t last = first + entry_size(e) - 1;
    unsigned lc, lh, ls, pc, ph, ps;
    chs_of(first, &lc, &lh, &ls);
    chs_stored(e + 1, &pc, &ph, &ps);
    if (lc != pc || lh != ph || ls != ps) {
        printf("Partition %u has different physical/logical start (non-Linux?):\n", i + 1);
        printf("     phys=(%u,%u,%u) ", pc, ph, ps);
        printf("logical=(%u,%u,%u)\n", lc, lh, ls);
    }
    chs_of(last, &lc, &lh, &ls);
    chs_stored(e + 5, &pc, &ph, &ps);
    if (lc != pc || lh != ph || ls != ps) {
        printf("Partition %u has different physical/logical end:\n", i + 1);
        printf("     phys=(%u,%u,%u) ", pc, ph, ps);
        printf("logical=(%u,%u,%u)\n", lc, lh, ls);
    }
}

void dos_list_table()
{
    fdisk_print_disk_summary();
    // The device column grows by one place if the name ends in a digit, to make room for the "p"
    // that fdisk_partition_name inserts. Seven is the least width.
    size_t w = strlen(G->disk);
    if (w && isdigit(static_cast<unsigned char>(G->disk[w - 1])))
        w++;
    if (w < 7)
        w = 7;
    printf("%-*s Boot StartCHS    EndCHS        StartLBA     EndLBA    Sectors  Size Id Type\n",
           int(w - 1), "Device");
    for (unsigned i = 0; i < G->count; i++) {
        const PartitionSlot &p = G->slots[i];
        const unsigned char *e = p.entry;
        if (dos_entry_is_empty(e))
            continue;
        // Boot flags other than 0x80 and 0 are shown as two hexadecimal digits, so that a damaged
        // entry is visible. The size buffer takes five characters and the terminator that is
        // stored at the returned position.
        char boot[4], start_chs[16], end_chs[16], size[6];
        if (e[0] == 0x80)
            strcpy(boot, "* ");
        else if (e[0] == 0)
            strcpy(boot, "  ");
        else
            sprintf(boot, "%02x", e[0]);
        dos_chs_text(start_chs, e + 1);
        dos_chs_text(end_chs, e + 5);
        const uint32_t first = p.table_sector + entry_start(e);
        const uint32_t n = entry_size(e);
        const uint32_t last = n ? first + n - 1 : first;
        *num_format_scaled_5col(uint64_t(n) * G->sector_size, size, " KMGTPEZY") = '\0';
        printf("%s%s %-11s %-11s %10u %10u %10u %s %2x %s\n",
               fdisk_partition_name(G->disk, i + 1, unsigned(w + 2)), boot, start_chs, end_chs, first,
               last, n, size, e[4], fdisk_type_name(e[4]));
        dos_check_chs(e, i);
    }
    if (dos_first_unordered(nullptr))
        printf("\nPartition table entries are not in disk order\n");
}

// Prints the entries as they are stored: the start column is the raw field, not an absolute
// sector. With links set it shows the pointers to the next EBR instead of the data entries; slots
// without a link are left out, which in practice means the ordinary primaries.
void dos_list_raw(bool links)
{
    printf("\nDisk %s: %u heads, %u sectors, %u cylinders\n\n", G->disk, G->heads, G->sectors,
           G->cylinders);
    puts("Nr AF  Hd Sec  Cyl  Hd Sec  Cyl      Start       Size ID");
    for (unsigned i = 0; i < G->count; i++) {
        const unsigned char *e = links ? G->slots[i].link : G->slots[i].entry;
        if (!e)
            continue;
        unsigned sc, sh, ss, ec, eh, es;
        chs_stored(e + 1, &sc, &sh, &ss);
        chs_stored(e + 5, &ec, &eh, &es);
        printf("%2u %02x%4u%4u%5u%4u%4u%5u%11u%11u %02x\n", i + 1, e[0], sh, ss, sc, eh, es, ec,
               entry_start(e), entry_size(e), e[4]);
        if (e[4])
            dos_check_chs(e, i);
    }
}

void dos_verify()
{
    if (fdisk_warn_unknown_geometry())
        return;
    uint32_t firsts[FD_MAX_SLOTS], lasts[FD_MAX_SLOTS];
    dos_collect_ranges(firsts, lasts);
    // Counts the sectors in use, to compare them with the size of the disk at the end. It begins
    // with 1 for sector 0, and the loop over the logical partitions adds one for the EBR of each.
    uint64_t total = 1;
    for (unsigned i = 0; i < G->count; i++) {
        const PartitionSlot &p = G->slots[i];
        const unsigned char *e = p.entry;
        if (!e[4] || type_is_extended(e[4]))
            continue;
        const unsigned n = i + 1;
        dos_check_chs(e, i);
        if (p.table_sector + entry_start(e) < firsts[i])
            printf("Warning: bad start-of-data in partition %u\n", n);
        unsigned ec, eh, es;
        chs_stored(e + 5, &ec, &eh, &es);
        // Sectors within a track count from 1, so this is one more than the zero-based sector
        // number. With 255 heads and 63 sectors, cylinder 0, head 32, sector 33 gives 32 * 63 + 33
        // = 2049, which stands for sector 2048. That is why the comparison below subtracts 1.
        const uint64_t chs_sector = (uint64_t(ec) * G->heads + eh) * G->sectors + es;
        if (chs_sector == 0 || (ec == 0 && eh == 0 && es == 0))
            printf("Partition %u contains sector 0\n", n);
        if (eh >= G->heads)
            printf("Partition %u: head %u greater than maximum %u\n", n, eh + 1, G->heads);
        if (es == 0 || es - 1 >= G->sectors)
            printf("Partition %u: sector %u greater than maximum %u\n", n, e[6], G->sectors);
        if (ec >= G->cylinders)
            printf("Partition %u: cylinder %u greater than maximum %u\n", n, ec + 1, G->cylinders);
        if (G->cylinders <= 1024 && lasts[i] != chs_sector - 1)
            printf("Partition %u: previous sectors %u disagrees with total %u\n", n, lasts[i],
                   static_cast<uint32_t>(chs_sector - 1));
        total += uint64_t(lasts[i]) - firsts[i] + 1;
        for (unsigned j = 0; j < i; j++) {
            if ((firsts[j] <= firsts[i] && firsts[i] <= lasts[j]) ||
                (firsts[j] <= lasts[i] && lasts[i] <= lasts[j])) {
                printf("Warning: partition %u overlaps partition %u\n", j + 1, n);
                const uint32_t lo = firsts[i] > firsts[j] ? firsts[i] : firsts[j];
                const uint32_t hi = lasts[i] < lasts[j] ? lasts[i] : lasts[j];
                if (hi >= lo)
                    total -= uint64_t(hi) - lo + 1;
            }
        }
    }
    if (G->ext_index >= 0) {
        const unsigned char *xe = G->slots[G->ext_index].entry;
        const uint64_t ext_last = uint64_t(entry_start(xe)) + entry_size(xe) - 1;
        for (unsigned i = 4; i < G->count; i++) {
            total++;
            if (G->slots[i].entry[4]) {
                if (firsts[i] < G->ext_offset || lasts[i] > ext_last)
                    printf("Logical partition %u not entirely in partition %u\n", i + 1, G->ext_index + 1);
            } else if (G->count > 5) {
                printf("Warning: partition %u is empty\n", i + 1);
            }
        }
    }
    const uint64_t chs_size = uint64_t(G->heads) * G->sectors * G->cylinders;
    if (total > chs_size)
        printf("Total allocated sectors %u greater than CHS size %u\n", static_cast<uint32_t>(total),
               static_cast<uint32_t>(chs_size));
    else if (total != chs_size)
        printf("%u unallocated sectors\n", static_cast<uint32_t>(chs_size - total));
}

namespace {

// Moves a candidate start past table sectors and used ranges until it
// stays put.
uint32_t dos_scan_free(uint32_t candidate, const uint32_t *firsts, const uint32_t *lasts, uint32_t pad)
{
    // The scan is repeated until a full pass changes nothing, because the slots are not sorted: a
    // jump past one range can land in another that was already looked at in this pass.
    for (;;) {
        const uint32_t before = candidate;
        for (unsigned i = 0; i < G->count; i++) {
            if (candidate == G->slots[i].table_sector)
                candidate += G->sector_offset;
            // The pad keeps room for the EBR in front of a new logical partition. After a
            // partition ending at 4095 with a pad of 63, the candidate becomes 4159, and its EBR
            // can stand at 4096. Primaries use a pad of 0 and may start right behind their
            // neighbour.
            if (firsts[i] <= candidate && uint64_t(candidate) <= uint64_t(lasts[i]) + pad)
                candidate = lasts[i] + pad + 1;
        }
        if (candidate == before)
            return candidate;
    }
}

// Takes back the slot that dos_add_logical appended, if no partition came of it. Slot 4 stays in
// place even when empty, because its EBR belongs to the extended partition. The new slot must
// still be the last one.
void drop_new_logical(unsigned n)
{
    if (n > 4 && n == G->count - 1) {
        free(G->slots[n].sector);
        G->count--;
    }
}

}  // namespace

// Asks for a range and enters it in slot n, which must already exist with its entry pointer set.
// The steps depend on each other: find a free start, let the user choose one, place the EBR if it
// is a logical partition, lower the limit to the next obstacle, ask for the end, then write the
// entry and its link. Leaving before that last step changes no table entry, and an appended slot
// is dropped again.
void dos_add_partition(unsigned n, unsigned type)
{
    PartitionSlot &p = G->slots[n];
    if (p.entry[4]) {
        printf("Partition %u is already defined, delete it before re-adding\n", n + 1);
        return;
    }
    uint32_t firsts[FD_MAX_SLOTS], lasts[FD_MAX_SLOTS];
    dos_collect_ranges(firsts, lasts);
    const unsigned units = G->display_cylinders ? G->units : 1;
    uint32_t limit, base, pad;
    if (n < 4) {
        // For a primary the limit is the last sector of the device, or of its full cylinders when
        // working in cylinders or when the size is unknown. The result is cut to what 32 bits can
        // hold.
        const uint64_t chs = uint64_t(G->heads) * G->sectors * G->cylinders;
        const uint64_t all = G->display_cylinders || !G->total ? chs : G->total;
        limit = all ? static_cast<uint32_t>((all > 0xFFFFFFFFu ? 0xFFFFFFFFu : all) - 1) : 0;
        base = G->sector_offset;
        pad = 0;
        if (G->ext_index >= 0) {
            const unsigned char *xe = G->slots[G->ext_index].entry;
            // dos_collect_ranges has left the extended partition out. A new primary must not fall
            // inside it, so its whole extent is entered as occupied here.
            firsts[G->ext_index] = G->ext_offset;
            lasts[G->ext_index] = entry_start(xe) + entry_size(xe) - 1;
        }
    } else {
        // A logical partition has to lie inside the extended one, whose end is the limit. The
        // search starts behind the first EBR, at the usual distance from a table sector.
        const unsigned char *xe = G->slots[G->ext_index].entry;
        limit = entry_start(xe) + entry_size(xe) - 1;
        base = G->ext_offset + G->sector_offset;
        pad = G->sector_offset;
    }
    // In cylinder mode a cylinder that is partly used counts as taken from its beginning, so the
    // starts are rounded down. With units of 16065, a partition from 20000 is treated as if it
    // began at 16065. The marker of an empty range must be left as it is.
    if (units > 1)
        for (unsigned i = 0; i < G->count; i++)
            if (firsts[i] != 0xFFFFFFFFu)
                firsts[i] -= firsts[i] % units;

    uint32_t candidate = dos_scan_free(base, firsts, lasts, pad);
    uint32_t start;
    char text[64];
    for (;;) {
        if (candidate > limit) {
            puts("No free sectors available");
            drop_new_logical(n);
            return;
        }
        snprintf(text, sizeof text, "First %s", unit_word());
        uint32_t answer;
        if (units > 1) {
            // Cylinders are shown counting from 1. The first free sector can lie inside a
            // cylinder: for candidate 63 and units of 16065, the answer 1 would mean sector 0, so
            // the start is raised back to 63.
            const uint32_t low = candidate / units + 1;
            answer = fdisk_read_number(low, low, limit / units + 1, 0, text);
            start = (answer - 1) * units;
            if (start < candidate)
                start = candidate;
        } else {
            answer = fdisk_read_number(candidate, candidate, limit, 0, text);
            start = answer;
        }
        if (start == candidate)
            break;
        // The chosen start is checked with the same scan. A shift of less than one unit is
        // accepted silently, as it stays within the accuracy of the question; in sector mode that
        // means no shift at all. A larger one means that the place is occupied, and the question
        // is repeated with the next free position as its default.
        const uint32_t moved = dos_scan_free(start, firsts, lasts, pad);
        if (moved - start < units) {
            start = moved;
            break;
        }
        printf("Sector %u is already allocated\n", answer);
        candidate = moved;
    }
    if (start > limit) {
        puts("No free sectors available");
        drop_new_logical(n);
        return;
    }
    if (n >= 4) {
        // The first logical partition uses the EBR at the start of the extended partition; the
        // others get one just before their data. If that place is the first EBR itself, the new
        // table moves up by one sector. With an offset of 1 the data must then move as well, or it
        // would begin on its own table.
        if (n == 4) {
            p.table_sector = G->ext_offset;
        } else {
            p.table_sector = start - G->sector_offset;
            if (p.table_sector == G->ext_offset) {
                p.table_sector++;
                if (G->sector_offset == 1)
                    start++;
            }
        }
    }
    // Lowers the limit to the sector before the nearest partition or table that follows the start.
    // Table sectors are looked at separately, because an EBR lies in front of its data and is not
    // part of the collected ranges.
    for (unsigned i = 0; i < G->count; i++) {
        const uint32_t ts = G->slots[i].table_sector;
        if (ts > start && ts - 1 < limit)
            limit = ts - 1;
        if (firsts[i] != 0xFFFFFFFFu && firsts[i] > start && firsts[i] - 1 < limit)
            limit = firsts[i] - 1;
    }
    if (limit < start) {
        puts("No free sectors available");
        drop_new_logical(n);
        return;
    }
    uint32_t last;
    // If the start and the limit fall into the same unit there is nothing to choose, and the
    // partition takes the remaining sectors without a question.
    if (start / units == limit / units) {
        last = limit;
    } else {
        snprintf(text, sizeof text, "Last %s or +size{,K,M,G,T}", unit_word());
        if (units > 1) {
            // The number of the first cylinder is also the base for "+size" input. The answer
            // names the last cylinder, so its last sector is answer * units - 1, cut to the limit
            // if the free space ends earlier. Cylinder 2 with units of 16065 gives sector 32129.
            const uint32_t low = start / units + 1, high = limit / units + 1;
            const uint64_t answer = fdisk_read_number(low, high, high, low, text);
            last = answer * units - 1 > limit ? limit : static_cast<uint32_t>(answer * units - 1);
        } else {
            last = fdisk_read_number(start, limit, limit, start, text);
        }
    }
    dos_set_partition(n, false, start, last, type);
    // The previous EBR must point to the new one, or the partition could not be reached through
    // the chain. The link covers the new table and its data, and it marks the previous slot as
    // changed too. Slot 4 needs no such link, as the primary entry leads to it.
    if (n > 4)
        dos_set_partition(n - 1, true, p.table_sector, last, 0x05);
    // A new extended partition immediately gets an empty first EBR in slot 4. It lies in the first
    // sector of the partition, which also becomes the base for links. The slot is marked as
    // changed, so the empty table is written even if no logical partition follows.
    if (type == 0x05) {
        G->ext_index = int(n);
        p.link = p.entry;
        G->ext_offset = start;
        PartitionSlot &l = G->slots[4];
        l.sector = new_sector_buffer();
        l.table_sector = start;
        l.entry = l.sector + 446;
        l.link = l.sector + 462;
        l.changed = 1;
        G->count = 5;
    }
}

void dos_add_logical()
{
    // A lone, empty slot 4 is used before another one is appended. The table sector of an appended
    // slot is a placeholder of 0 until dos_add_partition knows the start. Callers must have
    // checked that G->count is below FD_MAX_SLOTS.
    if (G->count > 5 || G->slots[4].entry[4]) {
        PartitionSlot &p = G->slots[G->count];
        p.sector = new_sector_buffer();
        p.entry = p.sector + 446;
        p.link = p.sector + 462;
        p.table_sector = 0;
        p.changed = 1;
        G->count++;
    }
    dos_add_partition(G->count - 1, 0x83);
}

void dos_new_partition()
{
    if (fdisk_warn_unknown_geometry())
        return;
    if (G->label == LABEL_AIX) {
        puts("Sorry - this fdisk cannot handle AIX disk labels.\nIf you want to add DOS-type partitions, "
             "create a new empty DOS partition\ntable first (use 'o'). This will destroy the present disk contents.");
        return;
    }
    // With the primaries used up, a logical partition is the remaining choice, so no question is
    // asked. Otherwise the offer depends on whether an extended partition exists: "l" if there is
    // one, "e" if not, so a second one cannot be created here.
    bool free_primary = false;
    for (unsigned i = 0; i < 4; i++)
        if (!G->slots[i].entry[4])
            free_primary = true;
    if (!free_primary) {
        if (G->count >= FD_MAX_SLOTS)
            puts("The maximum number of partitions has been created");
        else if (G->ext_index >= 0)
            dos_add_logical();
        else
            puts("You must delete some partition and add an extended partition first");
        return;
    }
    char prompt[96];
    snprintf(prompt, sizeof prompt, "Partition type\n   p   primary partition (1-4)\n   %s\n",
             G->ext_index >= 0 ? "l   logical (5 or over)" : "e   extended");
    for (;;) {
        const int c = tolower(fdisk_read_nonempty_line(prompt));
        if (c == 'p') {
            const int i = fdisk_pick_free_primary();
            if (i >= 0)
                dos_add_partition(unsigned(i), 0x83);
            return;
        }
        if (c == 'l' && G->ext_index >= 0) {
            if (G->count >= FD_MAX_SLOTS)
                puts("The maximum number of partitions has been created");
            else
                dos_add_logical();
            return;
        }
        if (c == 'e' && G->ext_index < 0) {
            const int i = fdisk_pick_free_primary();
            if (i >= 0)
                dos_add_partition(unsigned(i), 0x05);
            return;
        }
        printf("Invalid partition number for type '%c'\n", c);
    }
}

// Removes a partition from the table in memory. How that is done depends on the slot: a primary
// entry is cleared in place, a logical partition is unlinked and its slot closed up, and the first
// logical one needs care because its EBR position is fixed. Later logical partitions move down one
// number, so a loop over slots must start again after a call.
void dos_delete_partition(unsigned i)
{
    PartitionSlot &p = G->slots[i];
    p.changed = 1;
    if (i < 4) {
        // The logical partitions exist only through this entry. Their buffers are freed and the
        // chain's base and index reset, so a new extended partition can be created afterwards.
        if (type_is_extended(p.entry[4]) && int(i) == G->ext_index) {
            for (unsigned k = 4; k < G->count; k++)
                free(G->slots[k].sector);
            G->count = 4;
            p.link = nullptr;
            G->ext_offset = 0;
            G->ext_index = -1;
        }
        dos_clear_entry(p.entry);
        return;
    }
    if (i > 4) {
        // The previous EBR takes over the link of the deleted one. The start can be copied
        // unchanged, because links count from ext_offset and not from the EBR in which they stand.
        // If the deleted slot was the last, the previous link is cleared and the chain ends there.
        PartitionSlot &prev = G->slots[i - 1];
        if (dos_entry_is_empty(p.link)) {
            dos_clear_entry(prev.link);
        } else {
            entry_set_start(prev.link, entry_start(p.link));
            entry_set_size(prev.link, entry_size(p.link));
        }
        prev.changed = 1;
    } else if (G->count > 5) {
        // The first EBR has to remain at ext_offset, so the next partition's table moves there and
        // its entry is rebased. With ext_offset 2048, a table at 10240 and a stored start of 2048,
        // the new start is 2048 + 10240 - 2048 = 10240, and the data still begins at 12288.
        PartitionSlot &next = G->slots[5];
        entry_set_start(next.entry, entry_start(next.entry) + next.table_sector - G->ext_offset);
        next.table_sector = G->ext_offset;
        next.changed = 1;
    } else {
        dos_clear_entry(p.entry);
        return;
    }
    // The slot's own sector is no longer part of the chain. After its buffer is freed, the slots
    // behind it move down with their pointers, which stay valid since they lead into separately
    // allocated buffers.
    free(p.sector);
    for (unsigned k = i; k + 1 < G->count; k++)
        G->slots[k] = G->slots[k + 1];
    G->count--;
}

void dos_fix_order()
{
    unsigned prev;
    if (!dos_first_unordered(&prev)) {
        printf("Ordering is already correct\n");
        return;
    }
    unsigned k;
    bool logicals = false;
    while ((k = dos_first_unordered(&prev)) != 0) {
        // The search reports the lowest slot out of order, so a result of 4 or more means that the
        // primaries are sorted already. The logical partitions cannot simply be swapped, as their
        // starts depend on the table they stand in; they are handled together below.
        if (k >= 4) {
            logicals = true;
            break;
        }
        unsigned char tmp[16];
        memcpy(tmp, G->slots[k].entry, 16);
        memcpy(G->slots[k].entry, G->slots[prev].entry, 16);
        memcpy(G->slots[prev].entry, tmp, 16);
        G->slots[k].changed = G->slots[prev].changed = 1;
    }
    if (logicals) {
        // The EBRs in ascending sector order, then the data entries in
        // ascending order, each rebased to the EBR it now sits in.
        const unsigned n = G->count - 4;
        PartitionSlot *l = G->slots + 4;
        for (unsigned a = 1; a < n; a++)
            for (unsigned b = a; b > 0 && l[b].table_sector < l[b - 1].table_sector; b--) {
                const PartitionSlot t = l[b];
                l[b] = l[b - 1];
                l[b - 1] = t;
            }
        // The entries are copied out with absolute starts before being put back. Sorting the
        // copies keeps the entries apart from the tables they came from; each start is then made
        // relative to its new table.
        unsigned char data[FD_MAX_SLOTS][16];
        uint32_t starts[FD_MAX_SLOTS];
        for (unsigned a = 0; a < n; a++) {
            memcpy(data[a], l[a].entry, 16);
            starts[a] = l[a].table_sector + entry_start(l[a].entry);
        }
        for (unsigned a = 1; a < n; a++)
            for (unsigned b = a; b > 0 && starts[b] < starts[b - 1]; b--) {
                unsigned char t[16];
                memcpy(t, data[b], 16);
                memcpy(data[b], data[b - 1], 16);
                memcpy(data[b - 1], t, 16);
                const uint32_t ts = starts[b];
                starts[b] = starts[b - 1];
                starts[b - 1] = ts;
            }
        for (unsigned a = 0; a < n; a++) {
            memcpy(l[a].entry, data[a], 16);
            entry_set_start(l[a].entry, starts[a] - l[a].table_sector);
        }
        // After the sort the old links no longer fit, so the chain is built anew: each EBR points
        // to the next one, covering it up to the end of its data, and the link of the last is
        // cleared. The data entries must be in place by then, because their sizes are read here.
        for (unsigned a = 0; a < n; a++) {
            if (a + 1 < n)
                dos_set_partition(4 + a, true, l[a + 1].table_sector,
                                  starts[a + 1] + entry_size(l[a + 1].entry) - 1, 0x05);
            else
                dos_clear_entry(l[a].link);
            l[a].changed = 1;
        }
    }
    puts("Done");
}

void dos_move_data_start()
{
    const unsigned i = fdisk_ask_partition_number(false, G->count);
    PartitionSlot &p = G->slots[i];
    unsigned char *e = p.entry;
    if (!e[4] || !entry_size(e) || type_is_extended(e[4])) {
        printf("Partition %u has no data area\n", i + 1);
        return;
    }
    const uint32_t first = abs_start(i);
    const uint32_t last = first + entry_size(e) - 1;
    // The beginning can move only within the present partition, and the end stays where it is, so
    // the size shrinks by the distance moved. For a partition from 2048 to 4095, a new beginning
    // of 2111 leaves 1985 sectors. The table sector, and with it the chain, is not touched.
    const uint32_t v = fdisk_read_number(first, first, last, first, "New beginning of data");
    if (v != first) {
        entry_set_start(e, v - p.table_sector);
        entry_set_size(e, last - v + 1);
        const int c = fdisk_read_nonempty_line("Recalculate C/H/S values? (Y/N): ");
        if (c == 'y' || c == 'Y')
            dos_set_chs(e, v, last);
        p.changed = 1;
    }
}

void dos_write_table()
{
    // The four primaries live in the same sector, so their flags are gathered in slot 3. The loop
    // below then writes sector 0 once, followed by the EBRs that have changed.
    for (unsigned i = 0; i < 3; i++)
        if (G->slots[i].changed)
            G->slots[3].changed = 1;
    for (unsigned i = 3; i < G->count; i++) {
        PartitionSlot &p = G->slots[i];
        if (!p.changed)
            continue;
        p.sector[510] = 0x55;
        p.sector[511] = 0xAA;
        fdisk_write_sector(p.table_sector, p.sector);
        p.changed = 0;
    }
}

// ---- BSD disklabel ---------------------------------------------------------

namespace {

constexpr uint32_t BSD_MAGIC = 0x82564557;
// The boot area is read and written as one block of this size. On the disk the label lies at byte
// 512 of it; the copy being edited is kept separately behind the area, so loading boot code does
// not disturb it.
constexpr size_t BSD_AREA = 8192;
// This is the 148-byte header plus 16 partition records of 16 bytes each: 148 + 256 = 404. A
// change to the number of partitions has to change this size as well.
constexpr size_t BSD_LABEL_SIZE = 404;
constexpr unsigned BSD_MAX_PARTS = 16;
constexpr size_t BSD_PARTS = 148;

// The slot and the entry pointer are set together by bsd_menu: both describe the DOS partition
// that holds the label, or -1 and null for a label on the whole disk. Functions below derive the
// name, start and range from them.
struct BsdState {
    unsigned char *area;        // boot area, then the working label
    int slot;                   // DOS slot holding the label, -1: whole disk
    unsigned char *dos_entry;
};
BsdState g_bsd = {nullptr, -1, nullptr};

// Indexed directly by the drive type in the label. bsd_print_label checks for values above 10
// before using it.
const char *const BSD_DRIVE_TYPES[] = {"unknown", "SMD", "MSCP", "old DEC", "SCSI", "ESDI",
                                       "ST506", "HP-IB", "HP-FL", "type 9", "floppy"};

// The codes equal the row numbers, and bsd_print_label relies on this by using the type as an
// index. A new row must keep the codes without gaps.
constexpr TypeRow BSD_FS_TYPES[] = {
    {0, "unused"}, {1, "swap"}, {2, "Version 6"}, {3, "Version 7"}, {4, "System V"},
    {5, "4.1BSD"}, {6, "Eighth Edition"}, {7, "4.2BSD"}, {8, "MS-DOS"}, {9, "4.4LFS"},
    {10, "unknown"}, {11, "HPFS"}, {12, "ISO-9660"}, {13, "boot"}, {14, "ADOS"}, {15, "HFS"},
    {16, "AdvFS"},
};
constexpr TypeTable BSD_FS_TABLE = {BSD_FS_TYPES, sizeof BSD_FS_TYPES / sizeof BSD_FS_TYPES[0]};

// Allocates the area on first use and returns the working copy behind it. Code that uses
// g_bsd.area directly must have called this before; bsd_read_label does so in its first line.
unsigned char *bsd_label()
{
    if (!g_bsd.area)
        g_bsd.area = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(BSD_AREA + BSD_LABEL_SIZE));
    return g_bsd.area + BSD_AREA;
}

// The label is in the machine's own byte order. Copying the bytes avoids a misaligned read, and at
// is an offset within the label.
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

size_t part_at(unsigned i) { return BSD_PARTS + 16 * size_t(i); }
uint32_t part_size(unsigned i) { return b32(part_at(i)); }
uint32_t part_offset(unsigned i) { return b32(part_at(i) + 4); }

uint32_t bsd_dos_start() { return g_bsd.dos_entry ? entry_start(g_bsd.dos_entry) : 0; }

const char *bsd_part_name()
{
    return g_bsd.slot >= 0 ? fdisk_partition_name(G->disk, unsigned(g_bsd.slot) + 1, 0) : G->disk;
}

}  // namespace

int bsd_read_label(const unsigned char *entry)
{
    // Fetching the label first makes sure that the area exists before it is read into. A null
    // entry means a label on the whole disk, starting at sector 0.
    unsigned char *label = bsd_label();
    fdisk_seek_sector(entry ? entry_start(entry) : 0);
    if (fd_read_all(FD_DISK, g_bsd.area, BSD_AREA) != ssize_t(BSD_AREA))
        fdisk_fail("can't read '%s'");
    memcpy(label, g_bsd.area + 512, BSD_LABEL_SIZE);
    // The magic number appears at offsets 0 and 132, and both must be right. On a mismatch 0 is
    // returned and the unusable data stays in the working copy; bsd_menu then builds a fresh label
    // over it.
    if (b32(0) != BSD_MAGIC || b32(132) != BSD_MAGIC)
        return 0;
    unsigned count = b16(138);
    if (count > BSD_MAX_PARTS) {
        printf("Warning: too many partitions (%u, maximum is %u)\n", count, BSD_MAX_PARTS);
        count = BSD_MAX_PARTS;
        set16(138, count);
    }
    // Records beyond the stored count are cleared. If the count is raised later, the records that
    // come into use are empty and not leftovers from the disk.
    for (unsigned i = count; i < BSD_MAX_PARTS; i++)
        memset(label + part_at(i), 0, 16);
    return 1;
}

namespace {

// A whole-disk label, for detection: no failure on a short disk.
bool bsd_whole_disk_label()
{
    unsigned char *label = bsd_label();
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
        int last = 0;
        // Finds the last of the five drive data words that is not 0, so trailing zeros are not
        // printed. The first word is shown in any case.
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
        // In cylinder mode the first cylinder is counted from 1, and the end is rounded up to the
        // cylinder containing the last sector. A '*' marks a value that is not on a cylinder
        // boundary. With 16065 sectors per cylinder, offset 63 and size 16002 give "1*" and an end
        // of 1 without a mark. If the label has no cylinder size, sectors are shown instead.
        if (G->display_cylinders && spc) {
            const unsigned long first = offset / spc + 1;
            const unsigned long end = (uint64_t(offset) + size + spc - 1) / spc;
            printf("  %c: %8lu%c %8lu%c %8lu%c  ", 'a' + i, first, offset % spc ? '*' : ' ', end,
                   (offset + size) % spc ? '*' : ' ', static_cast<unsigned long>(size / spc),
                   size % spc ? '*' : ' ');
        } else {
            printf("  %c: %8lu  %8lu  %8lu   ", 'a' + i, static_cast<unsigned long>(offset),
                   static_cast<unsigned long>(uint64_t(offset) + size - 1), static_cast<unsigned long>(size));
        }
        const unsigned type = p[12];
        if (type < BSD_FS_TABLE.count)
            printf("%8.8s", BSD_FS_TYPES[type].name);
        else
            printf("%8x", type);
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

// The count must be at least 1, as the letters run from 'a' to 'a' + count - 1; callers check for
// an empty table first. Returns the zero-based index.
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

// Returns 1 and stores the index of an unused partition, or 0 after a message. Letters up to 'p'
// may be chosen, also beyond the present count, which is then raised to include the letter:
// choosing 'f' with a count of 4 makes it 6. The records in between stay empty.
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
    if (i >= count)
        set16(138, i + 1);
    if (part_size(i)) {
        puts("This partition already exists");
        return 0;
    }
    *letter = i;
    return 1;
}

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

// The sectors available to the label, both ends included: the DOS partition that holds it, or the
// whole disk. Positions in the label are absolute disk sectors, not relative to the partition.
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
        first = (fdisk_read_number(low, low, high, 0, text) - 1) * spc;
        snprintf(text, sizeof text, "Last %s or +size or +sizeM or +sizeK", "cylinder");
        const uint32_t flow = first / spc + 1;
        // The product is one less than the beginning of the next cylinder, hence the last sector
        // of the chosen one. The last cylinder may be incomplete, so the value is cut to the end
        // of the range.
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
    // The record starts out with type 0, shown as "unused"; the 't' command sets the real type.
    bsd_label()[at + 12] = 0;
}

// Returns 1 if the file could be opened and read. A file shorter than the buffer is accepted, and
// the rest of the buffer keeps its contents.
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

void bsd_install_bootstrap()
{
    char name[64];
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
    // The place of the label is saved and zeroed before the second file is loaded. If a byte there
    // is no longer 0 afterwards, the boot code reaches into the label. The program then ends
    // before anything is written. Otherwise the saved bytes are put back and the area is written
    // as a whole.
    unsigned char saved[BSD_LABEL_SIZE];
    memcpy(saved, g_bsd.area + 512, BSD_LABEL_SIZE);
    memset(g_bsd.area + 512, 0, BSD_LABEL_SIZE);
    snprintf(path, sizeof path, "%s/boot%s", "/usr/ucb/mdec", name);
    // The size of the boot area comes from the label, which may hold anything, so it is limited to
    // the buffer. The first sector is already filled, and only the rest is left for the second
    // file.
    uint32_t bbsize = b32(140);
    if (bbsize > BSD_AREA)
        bbsize = BSD_AREA;
    if (!bsd_read_file(path, g_bsd.area + sector, bbsize > sector ? bbsize - sector : 0)) {
        memcpy(g_bsd.area + 512, saved, BSD_LABEL_SIZE);
        return;
    }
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

void bsd_write_label()
{
    printf("Writing disklabel to %s\n", bsd_part_name());
    // The checksum field has to be 0 while the sum is formed. It is the XOR of the 16-bit words of
    // the header and of the used partition records; once it is stored, the XOR over the same words
    // comes out as 0.
    set16(136, 0);
    const unsigned count = b16(138) > BSD_MAX_PARTS ? BSD_MAX_PARTS : b16(138);
    uint16_t sum = 0;
    for (size_t at = 0; at < part_at(count); at += 2)
        sum ^= static_cast<uint16_t>(b16(at));
    set16(136, sum);
    // The copy in the boot area is brought up to date as well. bsd_install_bootstrap writes that
    // area in full, and an older label there would overwrite the new one.
    memcpy(g_bsd.area + 512, bsd_label(), BSD_LABEL_SIZE);
    fdisk_seek_sector(uint64_t(bsd_dos_start()) + 1);
    fd_write_all_or_die(FD_DISK, bsd_label(), BSD_LABEL_SIZE);
    puts("Syncing disks");
    sync();
    fdisk_reread_table(false);
}

// Builds a label in memory from the disk's geometry. Partition c covers the range available to BSD
// and partition d the whole disk, while a and b are left empty for the user. The label is not
// written until the 'w' command.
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
    // The sectors per cylinder are divided by in other places, so the field must not be 0 even
    // when the geometry is unknown.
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
    set32(part_at(2), end - begin + 1);
    set32(part_at(2) + 4, begin);
    set32(part_at(3), G->cylinders * spc);
    set32(part_at(3) + 4, 0);
}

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
    // Translates the DOS type to a BSD filesystem type: the FAT codes become 8 for MS-DOS and 0x07
    // becomes 11 for HPFS. Other codes become 10, "unknown", and the user can set the type
    // afterwards.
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
    // The product of sectors per track and tracks per cylinder is both the default and the upper
    // bound. A smaller value is allowed. The total at offset 60 depends on it and is therefore
    // recomputed last.
    const uint32_t dflt = b32(44) * b32(48);
    uint32_t spc;
    for (;;) {
        spc = bsd_ask_number(dflt, "sectors/cylinder");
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
    set32(60, b32(52) * spc);
}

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
            // Removing the last partition also drops empty ones directly before it from the count.
            // With four partitions of which c is already empty, deleting d leaves a count of 2. An
            // empty one in the middle stays, so the letters of the others do not change.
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
            // This does not fall through to the next case, since fdisk_exit does not return.
            // Changes that were not written are lost.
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

bool bsd_detect_whole_disk() { return bsd_whole_disk_label(); }

void bsd_menu()
{
    // A label on the whole disk was already loaded into the working copy during detection, so the
    // command loop can start without reading it again.
    if (G->label == LABEL_OSF) {
        g_bsd.slot = -1;
        g_bsd.dos_entry = nullptr;
        bsd_command_loop();
        return;
    }
    int found = -1;
    // The first primary entry with one of these four types is used; logical partitions are not
    // searched.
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
    // Start 0 would place the label on top of the partition table, so such an entry is refused
    // before anything is read.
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
        bsd_default_label();
        bsd_print_label(true);
    }
    bsd_command_loop();
}

// ---- Sun disk label ----------------------------------------------------------
//
// Eight partitions on cylinder boundaries in the 512-byte first sector.  The
// label is big-endian on disk; a label found little-endian is kept that way.

namespace {

bool g_sun_big = true;  // byte order of the Sun label in the buffer


struct SunDriveType {
    char letter;
    const char *vendor, *model;
    unsigned short extra, cylinders, alternates, physical, heads, sectors, rpm;
};

// The letters run from 'a' to 's' without a gap, because sun_create_label takes letter minus 'a'
// as the index. New rows have to continue the sequence, and the range test there must follow. An
// empty vendor matches every vendor in sun_autoconfigure.
constexpr SunDriveType SUN_DRIVES[] = {
    {'a', "Quantum", "ProDrive 80S", 1, 832, 2, 834, 6, 34, 3662},
    {'b', "Quantum", "ProDrive 105S", 1, 974, 2, 1019, 6, 35, 3662},
    {'c', "CDC", "Wren IV 94171-344", 3, 1545, 2, 1549, 9, 46, 3600},
    {'d', "IBM", "DPES-31080", 0, 4901, 2, 4903, 4, 108, 5400},
    {'e', "IBM", "DORS-32160", 0, 1015, 2, 1017, 67, 62, 5400},
    {'f', "IBM", "DNES-318350", 0, 11199, 2, 11474, 10, 320, 7200},
    {'g', "SEAGATE", "ST34371", 0, 3880, 2, 3882, 16, 135, 7228},
    {'h', "", "SUN0104", 1, 974, 2, 1019, 6, 35, 3662},
    {'i', "", "SUN0207", 4, 1254, 2, 1272, 9, 36, 3600},
    {'j', "", "SUN0327", 3, 1545, 2, 1549, 9, 46, 3600},
    {'k', "", "SUN0340", 0, 1538, 2, 1544, 6, 72, 4200},
    {'l', "", "SUN0424", 2, 1151, 2, 2500, 9, 80, 4400},
    {'m', "", "SUN0535", 0, 1866, 2, 2500, 7, 80, 5400},
    {'n', "", "SUN0669", 5, 1614, 2, 1632, 15, 54, 3600},
    {'o', "", "SUN1.0G", 5, 1703, 2, 1931, 15, 80, 3597},
    {'p', "", "SUN1.05", 0, 2036, 2, 2038, 14, 72, 5400},
    {'q', "", "SUN1.3G", 6, 1965, 2, 3500, 17, 80, 5400},
    {'r', "", "SUN2.1G", 0, 2733, 2, 3500, 19, 80, 5400},
    {'s', "IOMEGA", "Jaz", 0, 1019, 2, 1021, 64, 32, 5394},
};
static_assert(sizeof SUN_DRIVES / sizeof SUN_DRIVES[0] == 19);

// Label field offsets.
constexpr size_t SUN_TAGS = 142, SUN_RPM = 420, SUN_PCYL = 422, SUN_EXTRA = 424,
                 SUN_INTERLEAVE = 430, SUN_NCYL = 432, SUN_ALT = 434, SUN_HEADS = 436,
                 SUN_SECTORS = 438, SUN_PARTS = 444, SUN_MAGIC = 508, SUN_CSUM = 510;

// The label shares the buffer used for the DOS table, so the two kinds cannot be in memory at the
// same time.
unsigned char *sun() { return G->label_sector; }

// These readers and the two setters below follow the byte order found by sun_detect. Label fields
// wider than a byte have to go through them, or an opposite-endian label would end up with mixed
// fields.
uint32_t sun16(size_t at) { return g_sun_big ? disk_get_be16(sun() + at) : disk_get_le16(sun() + at); }
uint32_t sun32(size_t at) { return g_sun_big ? disk_get_be32(sun() + at) : disk_get_le32(sun() + at); }

void sun_set16(size_t at, uint32_t v)
{
    if (g_sun_big)
        disk_put_be16(sun() + at, v);
    else
        disk_put_le16(sun() + at, v);
}

void sun_set32(size_t at, uint32_t v)
{
    if (g_sun_big)
        disk_put_be32(sun() + at, v);
    else
        disk_put_le32(sun() + at, v);
}

// The XOR of the 16-bit words is the same in either byte order up to a
// swap of its two bytes, so it is taken bytewise.
void sun_xor(unsigned char out[2])
{
    out[0] = out[1] = 0;
    for (size_t i = 0; i < 512; i += 2) {
        out[0] ^= sun()[i];
        out[1] ^= sun()[i + 1];
    }
}

void sun_set_checksum()
{
    // The field is cleared before the sum is taken. Storing the result makes the XOR over the
    // whole sector 0, and sun_detect tests for just that.
    sun()[SUN_CSUM] = sun()[SUN_CSUM + 1] = 0;
    unsigned char x[2];
    sun_xor(x);
    sun()[SUN_CSUM] = x[0];
    sun()[SUN_CSUM + 1] = x[1];
}

// A tag takes four bytes, of which the second is the type and the fourth the flags. The position
// is kept in a separate eight-byte record: the start as a cylinder number, the length in sectors.
// The cylinder size comes from G->heads and G->sectors, so changing the geometry moves the
// partitions.
unsigned sun_type(unsigned i) { return sun()[SUN_TAGS + 4 * i + 1]; }
unsigned sun_flags(unsigned i) { return sun()[SUN_TAGS + 4 * i + 3]; }
uint32_t sun_start_cyl(unsigned i) { return sun32(SUN_PARTS + 8 * i); }
uint32_t sun_nsect(unsigned i) { return sun32(SUN_PARTS + 8 * i + 4); }
uint32_t sun_cyl_size() { return G->heads * G->sectors; }
uint32_t sun_start(unsigned i) { return sun_start_cyl(i) * sun_cyl_size(); }
uint32_t sun_disk_end() { return sun_cyl_size() * G->cylinders; }

}  // namespace

bool sun_slot_in_use(unsigned i) { return sun_nsect(i) || sun_type(i); }

int sun_detect()
{
    const unsigned char *m = sun() + SUN_MAGIC;
    // The two magic bytes are examined one by one, which shows the byte order of the label. It has
    // to be set before other fields are read.
    if (m[0] == 0xDA && m[1] == 0xBE)
        g_sun_big = true;
    else if (m[0] == 0xBE && m[1] == 0xDA)
        g_sun_big = false;
    else
        return 0;
    unsigned char x[2];
    sun_xor(x);
    if (x[0] || x[1]) {
        puts("Detected sun disklabel with wrong checksum.\nProbably you'll have to set all the values,\n"
             "e.g. heads, sectors, cylinders and partitions\nor force a fresh label (s command in main menu)");
    } else {
        // The label's geometry is believed only if the checksum is right. Otherwise the values
        // found by fdisk_read_geometry stay in force, and the label is still treated as a Sun
        // label so that it can be repaired.
        G->heads = sun16(SUN_HEADS);
        G->sectors = sun16(SUN_SECTORS);
        G->cylinders = sun16(SUN_NCYL);
    }
    fdisk_update_units();
    G->label = LABEL_SUN;
    G->count = 8;
    return 1;
}

// Takes sectors, with end exclusive, but stores the start as a cylinder number. A start within a
// cylinder is rounded down: with 2160 sectors per cylinder, 4320 becomes 2, and so would 5000.
// Callers therefore pass starts on a cylinder boundary.
void sun_set_partition(unsigned i, uint32_t first, uint32_t end, unsigned type)
{
    sun()[SUN_TAGS + 4 * i + 1] = static_cast<unsigned char>(type);
    const uint32_t cyl = sun_cyl_size();
    sun_set32(SUN_PARTS + 8 * i, cyl ? first / cyl : 0);
    sun_set32(SUN_PARTS + 8 * i + 4, end - first);
    G->slots[i].changed = 1;
}

void sun_toggle_flag(unsigned i, unsigned bit)
{
    sun()[SUN_TAGS + 4 * i + 3] ^= static_cast<unsigned char>(bit);
    G->slots[i].changed = 1;
}

void sun_collect_ranges(uint32_t *starts, uint32_t *lens)
{
    for (unsigned i = 0; i < 8; i++) {
        starts[i] = sun_start(i);
        lens[i] = sun_nsect(i);
    }
}

void sun_verify()
{
    uint32_t starts[8], lens[8];
    sun_collect_ranges(starts, lens);
    const uint32_t cyl = sun_cyl_size();
    // Whole-disk entries and empty ones are given length 0, so that they take no part in the
    // overlap and gap checks.
    for (unsigned i = 0; i < 8; i++)
        if (!lens[i] || sun_type(i) == 0 || sun_type(i) == 5)
            lens[i] = 0;
        else if (cyl && lens[i] % cyl)
            printf("Partition %u doesn't end on cylinder boundary\n", i + 1);
    // Joins ranges that touch: the one with the higher number is merged into the lower and then
    // has length 0. Eight ranges can be merged at most seven times, hence seven passes. Overlaps
    // are reported in the first pass, so each pair appears once.
    for (unsigned pass = 0; pass < 7; pass++)
        for (unsigned i = 0; i < 8; i++)
            for (unsigned j = i + 1; j < 8; j++) {
                if (!lens[i] || !lens[j])
                    continue;
                const uint64_t ei = uint64_t(starts[i]) + lens[i], ej = uint64_t(starts[j]) + lens[j];
                if (ei == starts[j]) {  // j follows i: merge into i
                    lens[i] += lens[j];
                    lens[j] = 0;
                } else if (ej == starts[i]) {
                    starts[i] = starts[j];
                    lens[i] += lens[j];
                    lens[j] = 0;
                } else if (pass == 0 && starts[i] < ej && starts[j] < ei) {
                    const uint32_t a = starts[i] > starts[j] ? starts[i] : starts[j];
                    const uint64_t b = ei < ej ? ei : ej;
                    printf("Partition %u overlaps with others in sectors %u-%u\n", j + 1, a, uint32_t(b - 1));
                }
            }
    // Sorts the remaining ranges by start, keeping just their indexes. The walk below then reports
    // what lies between the furthest end so far and the next start as a gap.
    unsigned order[8], n = 0;
    for (unsigned i = 0; i < 8; i++)
        if (lens[i]) {
            unsigned k = n++;
            for (; k > 0 && starts[order[k - 1]] > starts[i]; k--)
                order[k] = order[k - 1];
            order[k] = i;
        }
    if (!n) {
        puts("No partitions defined");
        return;
    }
    uint32_t at = 0;
    for (unsigned k = 0; k < n; k++) {
        const unsigned i = order[k];
        if (starts[i] > at)
            printf("Unused gap - sectors %u-%u\n", at, starts[i] - 1);
        if (starts[i] + lens[i] > at)
            at = starts[i] + lens[i];
    }
    if (at < sun_disk_end())
        printf("Unused gap - sectors %u-%u\n", at, sun_disk_end() - 1);
}

int sun_autoconfigure()
{
    int idlun[2] = {0, 0};
    constexpr unsigned long SCSI_IOCTL_GET_IDLUN = 0x5382;
    if (ioctl(FD_DISK, SCSI_IOCTL_GET_IDLUN, idlun) != 0)
        return -1;
    // The kernel packs the address into one word, with the host number in the top byte, then
    // channel, lun and id. The text built from it must equal a line of /proc/scsi/scsi including
    // the newline, as it is compared in full; the line after it names the vendor and the model.
    const unsigned a = unsigned(idlun[0]);
    char want[96];
    snprintf(want, sizeof want, "Host: scsi%u Channel: %02u Id: %02u Lun: %02u\n", a >> 24, (a >> 16) & 0xff,
             a & 0xff, (a >> 8) & 0xff);
    FILE *f = fopen("/proc/scsi/scsi", "r");
    if (!f)
        return -1;
    char line[256];
    int found = -1;
    while (fgets(line, sizeof line, f)) {
        if (strcmp(line, want) != 0)
            continue;
        if (!fgets(line, sizeof line, f))
            break;
        const char *v = strstr(line, "Vendor: ");
        const char *m = strstr(line, "Model: ");
        const char *r = strstr(line, " Rev: ");
        if (!v || !m || !r || m > r)
            break;
        char vendor[256];
        snprintf(vendor, sizeof vendor, "%.*s", int(strcspn(v + 8, " ")), v + 8);
        char model[128];
        snprintf(model, sizeof model, "%.*s", int(r - (m + 7)), m + 7);
        for (unsigned i = 0; i < sizeof SUN_DRIVES / sizeof SUN_DRIVES[0]; i++) {
            const SunDriveType &d = SUN_DRIVES[i];
            // The vendor is compared as a whole without regard to case, while the model only has
            // to contain the table's text, since the kernel pads it with blanks. The first
            // matching row wins.
            if ((!*d.vendor || strcasecmp(d.vendor, vendor) == 0) && strstr(model, d.model)) {
                printf("Autoconfigure found a %s%s%s\n", d.vendor, *d.vendor ? " " : "", d.model);
                found = int(i);
                break;
            }
        }
        break;
    }
    fclose(f);
    return found;
}

namespace {

int g_device_kind;  // 0 other, 1 floppy, 2 IDE

void sun_classify_device()
{
    struct stat st;
    g_device_kind = 0;
    if (fstat(FD_DISK, &st) == 0 && S_ISBLK(st.st_mode)) {
        // The major number is taken from bits 8 to 19 of the device number: 2 is the floppy
        // driver, 3 and 22 are IDE. An image file is no block device and stays at 0.
        const unsigned major = (unsigned(st.st_rdev) >> 8) & 0xfff;
        g_device_kind = major == 2 ? 1 : (major == 3 || major == 22) ? 2 : 0;
    }
}

}  // namespace

void sun_create_label()
{
    printf("Building a new %s. Changes will remain in memory only,\nuntil you decide to write them. "
           "After that the previous content\nwon't be recoverable.\n\n",
           "sun disklabel");
    g_sun_big = true;
    memset(sun(), 0, sizeof G->label_sector);
    sun()[SUN_MAGIC] = 0xDA;
    sun()[SUN_MAGIC + 1] = 0xBE;
    sun_classify_device();
    const SunDriveType *row = nullptr;
    // A floppy has a fixed format, so no drive type is asked for. For the other kinds a table row
    // may be chosen by letter or by automatic detection; row stays null for a custom drive, whose
    // values are asked for below.
    if (g_device_kind != 1) {
        puts("Drive type\n   ?   auto configure\n   0   custom (with hardware detected defaults)");
        for (const SunDriveType &d : SUN_DRIVES)
            printf("   %c   %s%s%s\n", d.letter, d.vendor, *d.vendor ? " " : "", d.model);
        for (;;) {
            const int c = tolower(fdisk_read_nonempty_line("Select type (? for auto, 0 for custom): "));
            if (c == '0')
                break;
            if (c >= 'a' && c <= 's') {
                row = &SUN_DRIVES[c - 'a'];
                break;
            }
            if (c == '?' && g_device_kind == 0) {
                const int r = sun_autoconfigure();
                if (r >= 0) {
                    row = &SUN_DRIVES[r];
                    break;
                }
                puts("Autoconfigure failed");
            }
        }
    }
    const char *vendor = "", *model;
    unsigned heads, sectors, cylinders, alt, pcyl, rpm, interleave = 1, extra;
    if (row) {
        heads = row->heads;
        sectors = row->sectors;
        cylinders = row->cylinders;
        alt = row->alternates;
        pcyl = row->physical;
        rpm = row->rpm;
        extra = row->extra;
        vendor = row->vendor;
        model = row->model;
        puts("You may change all the disk params from the x menu");
    } else {
        FdiskGeometry geo{};
        if (ioctl(FD_DISK, FD_REQ_HDIO_GETGEO, &geo) != 0)
            geo = FdiskGeometry{};
        if (g_device_kind == 1) {
            heads = geo.heads;
            sectors = geo.sectors;
            cylinders = pcyl = geo.cylinders;
            alt = extra = 0;
            rpm = 300;
            model = "3,5\" floppy";
        } else {
            heads = fdisk_read_number(1, geo.heads, 1024, 0, "Heads");
            sectors = fdisk_read_number(1, geo.sectors, 1024, 0, "Sectors/track");
            // The default leaves two cylinders for alternates, which matches the default of the
            // next question. If the kernel reported no geometry the default is 0, which is out of
            // range, so the user has to enter a number.
            cylinders = fdisk_read_number(1, geo.cylinders ? geo.cylinders - 2u : 0, 65535, 0, "Cylinders");
            alt = fdisk_read_number(0, 2, 65535, 0, "Alternate cylinders");
            pcyl = fdisk_read_number(0, cylinders + alt, 65535, 0, "Physical cylinders");
            rpm = fdisk_read_number(1, 5400, 100000, 0, "Rotation speed (rpm)");
            interleave = fdisk_read_number(1, 1, 32, 0, "Interleave factor");
            extra = fdisk_read_number(0, 0, sectors, 0, "Extra sectors per cylinder");
            model = "Linux custom";
        }
    }
    // The geometry in use must be set before the partitions are entered, because sun_set_partition
    // converts sectors to cylinders with it.
    G->heads = heads;
    G->sectors = sectors;
    G->cylinders = cylinders;
    sun_set16(SUN_HEADS, heads);
    sun_set16(SUN_SECTORS, sectors);
    sun_set16(SUN_NCYL, cylinders);
    sun_set16(SUN_ALT, alt);
    sun_set16(SUN_PCYL, pcyl);
    sun_set16(SUN_RPM, rpm);
    sun_set16(SUN_INTERLEAVE, interleave);
    sun_set16(SUN_EXTRA, extra);
    snprintf(reinterpret_cast<char *>(sun()), 128, "%s%s%s cyl %u alt %u hd %u sec %u", vendor,
             *vendor ? " " : "", model, cylinders, alt, heads, sectors);
    for (unsigned i = 0; i < FD_MAX_SLOTS; i++)
        G->slots[i].changed = 0;
    const uint32_t cyl = heads * sectors;
    const uint32_t whole = cyl * cylinders;
    if (g_device_kind == 1) {
        sun_set_partition(0, 0, whole, 0x83);
    } else {
        uint32_t n;
        // A disk below 307200 sectors gives two thirds of its cylinders to the first partition. A
        // larger one leaves about 102400 sectors for swap: with 16 heads, 135 sectors and 3880
        // cylinders, 102400 / 2160 is 47, so the first partition gets 3833 cylinders and the swap
        // partition 47.
        if (whole < 307200)
            n = cylinders * 2 / 3;
        else
            n = cylinders - 102400 / cyl;
        sun_set_partition(0, 0, n * cyl, 0x83);
        sun_set_partition(1, n * cyl, whole, 0x82);
        sun()[SUN_TAGS + 4 * 1 + 3] |= 0x01;
    }
    // The third partition covers the whole disk by convention. It overlaps the others on purpose,
    // and the checks leave it out by its type 0x05.
    sun_set_partition(2, 0, whole, 0x05);
    sun_set_checksum();
    // One flag is enough to have the sector written. Running the detection at the end sets the
    // label kind, the slot count and the units the same way as for a label read from disk; it
    // needs the checksum stored just above.
    for (unsigned i = 0; i < FD_MAX_SLOTS; i++)
        G->slots[i].changed = 0;
    G->slots[0].changed = 1;
    sun_detect();
}

namespace {

// Rounds sectors up to display units: with units of 2160, sector 2161 becomes 2. Positions on a
// cylinder boundary convert exactly.
uint32_t scround(uint32_t s) { return G->units ? uint32_t((uint64_t(s) + G->units - 1) / G->units) : s; }

void sun_list_table(bool expert)
{
    if (expert)
        printf("\nDisk %s (Sun disk label): %u heads, %u sectors, %u rpm\n%u cylinders, %u alternate "
               "cylinders, %u physical cylinders\n%u extra sects/cyl, interleave %u:1\n%.128s\n"
               "Units = %ss of %u * 512 bytes\n\n",
               G->disk, G->heads, G->sectors, sun16(SUN_RPM), G->cylinders, sun16(SUN_ALT), sun16(SUN_PCYL),
               sun16(SUN_EXTRA), sun16(SUN_INTERLEAVE), reinterpret_cast<const char *>(sun()), unit_word(),
               G->units);
    else
        printf("\nDisk %s (Sun disk label): %u heads, %u sectors, %u cylinders\nUnits = %ss of %u * 512 bytes\n\n",
               G->disk, G->heads, G->sectors, G->cylinders, unit_word(), G->units);
    const int w = int(strlen(G->disk));
    printf("%*s Flag    Start       End    Blocks   Id  System\n", w + 1, "Device");
    for (unsigned i = 0; i < 8; i++) {
        const uint32_t n = sun_nsect(i);
        if (!n)
            continue;
        const uint64_t start = uint64_t(sun_start_cyl(i)) * sun_cyl_size();
        const unsigned u = G->units;
        // The flag column shows 'u' for bit 0x01 and 'r' for bit 0x10. Blocks are 1024 bytes, so
        // an odd number of sectors gets a '+': 2001 sectors are shown as "1000+".
        printf("%s %c%c %9lu %9lu %9lu%c  %2x  %s\n", fdisk_partition_name(G->disk, i + 1, unsigned(w)),
               sun_flags(i) & 0x01 ? 'u' : ' ', sun_flags(i) & 0x10 ? 'r' : ' ',
               static_cast<unsigned long>((start + u - 1) / u), static_cast<unsigned long>((start + u - 1 + n) / u),
               static_cast<unsigned long>(n / 2), n & 1 ? '+' : ' ', sun_type(i), fdisk_type_name(sun_type(i)));
    }
}

void sun_new_partition()
{
    const unsigned n = fdisk_ask_partition_number(false, 8);
    if (sun_nsect(n) && sun_type(n)) {
        printf("Partition %u is already defined, delete it before re-adding\n", n + 1);
        return;
    }
    uint32_t starts[8], lens[8];
    sun_collect_ranges(starts, lens);
    // A whole-disk entry holds no space of its own.
    for (unsigned i = 0; i < 8; i++)
        if (sun_type(i) == 0x05)
            lens[i] = 0;
    const uint32_t stop_disk = sun_disk_end();
    const uint32_t cyl = sun_cyl_size();
    if (!cyl || !stop_disk)
        return;
    // First sector not covered by any other partition, from 0 on.
    uint32_t first_free = 0;
    // Goes on until no partition covers the candidate, since the entries are in no particular
    // order and the end of one can lie inside another.
    for (bool moved = true; moved;) {
        moved = false;
        for (unsigned i = 0; i < 8; i++)
            if (i != n && lens[i] && starts[i] <= first_free && first_free < starts[i] + lens[i]) {
                first_free = starts[i] + lens[i];
                moved = true;
            }
    }
    bool whole_disk = false;
    if (first_free >= stop_disk) {
        // A full disk still accepts the third partition, because that one is meant to overlap the
        // others as the whole-disk entry.
        if (n != 2) {
            puts("Other partitions already cover the whole disk.\nDelete/shrink them before retry.");
            return;
        }
        whole_disk = true;
    }
    char text[64];
    snprintf(text, sizeof text, "First %s", unit_word());
    uint32_t first;
    for (;;) {
        if (whole_disk)
            first = fdisk_read_number(0, 0, 0, 0, text);
        else
            first = fdisk_read_number(scround(0), scround(first_free), scround(stop_disk) - 1, 0, text);
        uint64_t s = uint64_t(first) * G->units;
        // Partitions must start on a cylinder boundary, so the answer is rounded up. With 2160
        // sectors per cylinder, sector 2161 becomes 4320. An answer in the last cylinder could
        // thus reach the end of the disk and is set back to the beginning of that cylinder.
        s = (s + cyl - 1) / cyl * cyl;  // the next cylinder boundary
        if (s >= stop_disk && !whole_disk)
            s = stop_disk - cyl;
        first = uint32_t(s);
        if (n == 2 && first != 0)
            puts("It is highly recommended that the third partition covers the whole disk\n"
                 "and is of type 'Whole disk'");
        bool taken = false;
        // The third partition starting at 0 is allowed to cover others, so it is not checked for a
        // collision. For the rest, a start inside an existing partition leads to a new question.
        for (unsigned i = 0; i < 8 && !(n == 2 && first == 0); i++)
            if (i != n && lens[i] && starts[i] <= first && first < starts[i] + lens[i])
                taken = true;
        if (!taken)
            break;
        printf("Sector %u is already allocated\n", first);
    }
    // Up to the next partition, or the disk end.
    uint32_t stop = stop_disk, stop2 = stop_disk;
    for (unsigned i = 0; i < 8; i++)
        if (i != n && lens[i] && starts[i] > first && starts[i] < stop2)
            stop2 = starts[i];
    if (!(n == 2 && first == 0))
        stop = stop2;
    snprintf(text, sizeof text, "Last %s or +size or +sizeM or +sizeK", unit_word());
    uint64_t last = fdisk_read_number(scround(first), scround(stop), scround(stop), scround(first), text);
    last *= G->units;
    if (last > stop)
        last = stop;
    if (n == 2 && first == 0) {
        // Up to the end of the disk it becomes a whole-disk entry of type 5. A shorter third
        // partition is an ordinary one again and may not run into the next partition, so it is cut
        // at stop2.
        if (last >= stop_disk) {
            whole_disk = true;
        } else if (last > stop2) {
            printf("You haven't covered the whole disk with the 3rd partition,\nbut your value %u %s covers "
                   "some other partition.\nYour entry has been changed to %u %s\n",
                   scround(uint32_t(last)), unit_word(), scround(stop2), unit_word());
            last = stop2;
            whole_disk = false;
        } else {
            whole_disk = false;
        }
    }
    sun_set_partition(n, first, uint32_t(last), whole_disk ? 0x05 : 0x83);
}

int sun_pick_existing() { return fdisk_pick_existing_partition(false, 8); }

void sun_delete_partition(unsigned i)
{
    if (i == 2 && sun_type(i) == 0x05 && sun_start_cyl(i) == 0 && sun_nsect(i) == sun_disk_end())
        printf("If you want to maintain SunOS/Solaris compatibility, consider leaving this\n"
               "partition as Whole disk (5), starting at 0, with %u sectors\n",
               sun_nsect(i));
    // Type and length decide whether a slot is in use, so clearing these two frees it. The start
    // cylinder and the flags keep their old values.
    sun()[SUN_TAGS + 4 * i + 1] = 0;
    sun_set32(SUN_PARTS + 8 * i + 4, 0);
    G->slots[i].changed = 1;
}

void sun_change_type()
{
    const int i = sun_pick_existing();
    if (i < 0)
        return;
    const unsigned code = fdisk_ask_type_code(SUN_TYPE_TABLE);
    if (i == 2 && code != 0x05)
        puts("Consider leaving partition 3 as Whole disk (5),\nas SunOS/Solaris expects it and even Linux likes it");
    if (code == 0x82 && sun_start_cyl(unsigned(i)) == 0) {
        fdisk_read_line("It is highly recommended that the partition at offset 0\n"
                        "is UFS, EXT2FS filesystem or SunOS swap. Putting Linux swap\n"
                        "there may destroy your partition table and bootblock.\n"
                        "Type YES if you're very sure you would like that partition\n"
                        "tagged with 82 (Linux swap): ");
        if (strcmp(G->input, "YES") != 0)
            return;
    }
    unsigned char *tag = sun() + SUN_TAGS + 4 * i;
    // The two swap types also get flag 0x01, and other types have it removed, so choosing a type
    // overrides an earlier setting made with the 'c' or 'a' command.
    if (code == 0x82 || code == 0x03)
        tag[3] |= 0x01;
    else
        tag[3] &= static_cast<unsigned char>(~0x01);
    if (code != tag[1]) {
        tag[1] = static_cast<unsigned char>(code);
        printf("Changed system type of partition %u to %x (%s)\n", i + 1, code, fdisk_type_name(code));
    }
    G->slots[i].changed = 1;
}

void sun_write_table()
{
    bool any = false;
    for (unsigned i = 0; i < 8; i++)
        if (G->slots[i].changed)
            any = true;
    if (!any)
        return;
    // The label is one sector, so a single changed slot causes all of it to be written. The
    // checksum comes last, after the edits are complete.
    sun_set_checksum();
    fdisk_write_block512(0, sun());
    for (unsigned i = 0; i < 8; i++)
        G->slots[i].changed = 0;
}

}  // namespace

// ---- SGI volume header -------------------------------------------------------
//
// Sixteen partitions in 512-byte blocks, a boot file name and a directory of
// fifteen volume entries in the first sector.  Stored big-endian; a header
// found in the other order is kept that way.  Slot 9 is the volume header
// itself (type 0), slot 11 the entire volume (type 6).

namespace {

bool g_sgi_big = true;  // byte order of the SGI header in the buffer

constexpr uint32_t SGI_MAGIC = 0x0BE5A941;
constexpr size_t SGI_BOOT_PART = 4, SGI_SWAP_PART = 6, SGI_BOOTFILE = 8, SGI_PCYL = 28, SGI_SPARE_CYL = 27,
                 SGI_HEADS = 32, SGI_SECTORS = 38, SGI_BYTES = 40, SGI_INTERLEAVE = 42, SGI_FLAGS = 44,
                 SGI_RETRIES = 52, SGI_VOLDIR = 72, SGI_PARTS = 312, SGI_CSUM = 504;
// Sixteen partitions can leave at most 17 gaps, one before each and one behind the last, so the
// free list cannot overflow within one run of sgi_verify.
constexpr unsigned SGI_SLOTS = 16, SGI_DIR_ENTRIES = 15, SGI_FREE_MAX = 17;
constexpr unsigned SGI_VOLHDR_SLOT = 8, SGI_VOLUME_SLOT = 10;  // partitions 9 and 11


struct SgiFreeRange {
    uint32_t start, end;  // end exclusive
};
// The list is rebuilt by sgi_verify and describes the disk as of its latest run. sgi_set_partition
// runs it after each change, which keeps the list current.
SgiFreeRange g_sgi_free[SGI_FREE_MAX];
unsigned g_sgi_free_count;

unsigned char *sgi() { return G->label_sector; }

uint32_t sgi_get16(const unsigned char *p) { return g_sgi_big ? disk_get_be16(p) : disk_get_le16(p); }
uint32_t sgi_get32(const unsigned char *p) { return g_sgi_big ? disk_get_be32(p) : disk_get_le32(p); }

void sgi_put16(unsigned char *p, uint32_t v)
{
    if (g_sgi_big)
        disk_put_be16(p, v);
    else
        disk_put_le16(p, v);
}

void sgi_put32(unsigned char *p, uint32_t v)
{
    if (g_sgi_big)
        disk_put_be32(p, v);
    else
        disk_put_le32(p, v);
}

// A partition record has 12 bytes: number of blocks first, then the first block, then the type. A
// directory entry has 16: eight for the name, then the start block and the size in bytes.
unsigned char *sgi_part(unsigned i) { return sgi() + SGI_PARTS + 12 * size_t(i); }
unsigned char *sgi_dir(unsigned i) { return sgi() + SGI_VOLDIR + 16 * size_t(i); }

}  // namespace

uint32_t sgi_get_num_blocks(unsigned i) { return sgi_get32(sgi_part(i)); }
uint32_t sgi_get_start_block(unsigned i) { return sgi_get32(sgi_part(i) + 4); }
unsigned sgi_get_type(unsigned i) { return sgi_get32(sgi_part(i) + 8); }
unsigned sgi_get_boot_partition() { return sgi_get16(sgi() + SGI_BOOT_PART); }
unsigned sgi_get_swap_partition() { return sgi_get16(sgi() + SGI_SWAP_PART); }
uint32_t sgi_get_disk_size() { return uint32_t(uint64_t(G->heads) * G->sectors * G->cylinders); }
// The length decides here and not the type, since type 0 is a valid type, that of the volume
// header.
bool sgi_slot_in_use(unsigned i) { return sgi_get_num_blocks(i) != 0; }

// The negated sum of the 128 words: 0 for a valid header.
uint32_t sgi_checksum(const unsigned char *buffer)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; i += 4)
        sum += sgi_get32(buffer + i);
    return 0u - sum;
}

int sgi_detect()
{
    // The word is read as little-endian whatever the machine. A big-endian header starts with the
    // bytes 0B E5 A9 41, which then read as the byte-swapped magic. The order has to be known
    // before the checksum is formed, as that reads whole words. A wrong checksum only leads to a
    // message.
    const uint32_t m = disk_get_le32(sgi());
    if (m == __builtin_bswap32(SGI_MAGIC))
        g_sgi_big = true;
    else if (m == SGI_MAGIC)
        g_sgi_big = false;
    else
        return 0;
    if (sgi_checksum(sgi()) != 0)
        puts("Detected sgi disklabel with wrong checksum");
    G->label = LABEL_SGI;
    G->count = SGI_SLOTS;
    return 1;
}

void sgi_free_list_add(uint32_t start, uint32_t end)
{
    if (g_sgi_free_count < SGI_FREE_MAX)
        g_sgi_free[g_sgi_free_count++] = {start, end};
}

namespace {

// Larger first block sorts later; equal first blocks: the larger entry
// first, so that an entire-disk entry at block 0 leads the volume header.
bool sgi_partition_compare(unsigned a, unsigned b)
{
    const uint32_t sa = sgi_get_start_block(a), sb = sgi_get_start_block(b);
    if (sa != sb)
        return sa < sb;
    return sgi_get_num_blocks(a) > sgi_get_num_blocks(b);
}

// The name field has 16 bytes and may be filled to the last one without a terminator, so the copy
// is one byte longer.
void sgi_bootfile(char out[17])
{
    memcpy(out, sgi() + SGI_BOOTFILE, 16);
    out[16] = '\0';
}

}  // namespace

// Checks a boot file name; with `against_current` a name equal to the one in
// the header is refused without a word.  Returns 1 when it is acceptable.
int sgi_check_bootfile(const char *name, bool against_current = true)
{
    const size_t len = strlen(name);
    if (len <= 2) {
        puts("\nInvalid Bootfile!\n\tThe bootfile must be an absolute non-zero pathname,\n"
             "\te.g. \"/unix\" or \"/unix.save\".");
        return 0;
    }
    if (len > 16) {
        puts("\nName of Bootfile too long (>16 bytes)");
        return 0;
    }
    if (name[0] != '/') {
        puts("\nBootfile must have a fully qualified pathname");
        return 0;
    }
    if (against_current && strncmp(name, reinterpret_cast<const char *>(sgi() + SGI_BOOTFILE), 16) == 0)
        return 0;
    puts("\nBe aware, that the bootfile is not checked for existence.\n"
         "\tSGI's default is \"/unix\" and for backup \"/unix.save\".");
    return 1;
}

// Walks the partitions in block order: reports (with `report`) the entire
// disk entry, overlaps and gaps, and fills the free list with the gaps.
// Returns -1 on an overlap, 0 when the disk is covered without gaps, 1 when
// there are gaps.
int sgi_verify(bool report)
{
    g_sgi_free_count = 0;
    const uint32_t disk = sgi_get_disk_size();
    // An insertion sort of the used slots, by the order that sgi_partition_compare defines. An
    // entry for the entire disk therefore comes first, which the report below relies on.
    unsigned order[SGI_SLOTS], n = 0;
    for (unsigned i = 0; i < SGI_SLOTS; i++)
        if (sgi_get_num_blocks(i)) {
            unsigned k = n++;
            for (; k > 0 && sgi_partition_compare(i, order[k - 1]); k--)
                order[k] = order[k - 1];
            order[k] = i;
        }
    if (!n) {
        if (report)
            puts("No partitions defined");
        if (disk)
            sgi_free_list_add(0, disk);
        return disk ? 1 : 0;
    }
    unsigned entire = 0;
    for (unsigned k = 0; k < n; k++)
        if (sgi_get_type(order[k]) == 6)
            entire++;
    if (report) {
        if (entire > 1)
            puts("More than one entire disk entry present");
        if (sgi_get_type(order[0]) == 6) {
            if (order[0] != SGI_VOLUME_SLOT)
                puts("IRIX likes when Partition 11 covers the entire disk");
            if (sgi_get_start_block(order[0]) != 0)
                printf("The entire disk partition should start at block 0,\nnot at diskblock %u\n",
                       sgi_get_start_block(order[0]));
        } else {
            puts("One Partition (#11) should cover the entire disk");
        }
    }
    bool overlap = false, gap = false;
    // This is the furthest end seen so far, exclusive. On a disk of 10000 blocks with partitions
    // 0-2999 and 5000-7999, the walk finds the gap 3000-4999 and the code after the loop finds
    // 8000-9999. The free list then holds {3000, 5000} and {8000, 10000}, and the result is 1.
    uint64_t end = 0;
    unsigned last = 0;
    for (unsigned k = 0; k < n; k++) {
        const unsigned i = order[k];
        if (sgi_get_type(i) == 6)
            continue;
        const uint64_t s = sgi_get_start_block(i), e = s + sgi_get_num_blocks(i);
        if (s < end) {
            if (report)
                printf("Partitions %u and %u overlap by %u sectors\n", last + 1, i + 1,
                       unsigned((e < end ? e : end) - s));
            overlap = true;
        } else if (s > end) {
            if (report)
                printf("Unused gap of %u sectors - sectors %u-%u\n", unsigned(s - end), unsigned(end),
                       unsigned(s - 1));
            sgi_free_list_add(uint32_t(end), uint32_t(s));
            gap = true;
        }
        // A partition lying wholly inside an earlier one must not pull the end back, or the space
        // behind it would be taken for a gap.
        if (e > end) {
            end = e;
            last = i;
        }
    }
    if (end < disk) {
        if (report)
            printf("Unused gap of %u sectors - sectors %u-%u\n", unsigned(disk - end), unsigned(end), disk - 1);
        sgi_free_list_add(uint32_t(end), disk);
        gap = true;
    }
    if (report) {
        const unsigned boot = sgi_get_boot_partition(), swap = sgi_get_swap_partition();
        // Boot and swap hold zero-based partition numbers from the header, which can be any 16-bit
        // value, so the range is tested before they are used as an index.
        if (boot >= SGI_SLOTS || !sgi_get_num_blocks(boot))
            puts("\nThe boot partition does not exist");
        if (swap >= SGI_SLOTS || !sgi_get_num_blocks(swap))
            puts("\nThe swap partition does not exist");
        else if (sgi_get_type(swap) != 3 && sgi_get_type(swap) != 0x82)
            puts("\nThe swap partition has no swap type");
        char name[17];
        sgi_bootfile(name);
        if (strcmp(name, "/unix") != 0 && sgi_check_bootfile(name, false))
            puts("\tYou have chosen an unusual boot file name");
    }
    return overlap ? -1 : gap ? 1 : 0;
}

// Enters or, with blocks 0, removes a partition. The verification at the end reports an overlap
// without preventing it, and it also rebuilds the free list.
void sgi_set_partition(unsigned i, uint32_t first, uint32_t blocks, unsigned type)
{
    sgi_put32(sgi_part(i), blocks);
    sgi_put32(sgi_part(i) + 4, first);
    sgi_put32(sgi_part(i) + 8, type);
    G->slots[i].changed = 1;
    if (sgi_verify(false) < 0)
        puts("Partition overlap detected");
}

void sgi_set_entire_disk()
{
    // Uses slot 10 if it is free and otherwise the next empty one after it. With these slots
    // occupied nothing is entered. The geometry in G must be set, since the size is derived from
    // it.
    for (unsigned i = SGI_VOLUME_SLOT; i < SGI_SLOTS; i++)
        if (!sgi_get_num_blocks(i)) {
            sgi_set_partition(i, 0, sgi_get_disk_size(), 6);
            return;
        }
}

void sgi_set_volume_header()
{
    // The volume header gets the first five cylinders. It is left out if the disk is not larger
    // than that.
    const uint32_t blocks = 5 * G->heads * G->sectors;
    for (unsigned i = SGI_VOLHDR_SLOT; i < SGI_SLOTS; i++)
        if (!sgi_get_num_blocks(i)) {
            if (blocks < sgi_get_disk_size())
                sgi_set_partition(i, 0, blocks, 0);
            return;
        }
}

void sgi_create_label()
{
    printf("Building a new %s. Changes will remain in memory only,\nuntil you decide to write them. "
           "After that the previous content\nwon't be recoverable.\n\n",
           "SGI disklabel");
    unsigned long size = 0;
    const bool have_size = ioctl(FD_DISK, FD_REQ_BLKGETSIZE, &size) == 0;
    // Loop devices and image files have no kernel geometry: the geometry in
    // use stands in for it.
    FdiskGeometry geo{};
    const bool have_geo = ioctl(FD_DISK, FD_REQ_HDIO_GETGEO, &geo) == 0 && geo.heads && geo.sectors;
    const unsigned heads = have_geo ? geo.heads : G->heads;
    const unsigned sectors = have_geo ? geo.sectors : G->sectors;
    uint64_t cylinders;
    if (have_size) {
        const uint64_t per_cyl = uint64_t(heads) * sectors * (G->sector_size / 512);
        cylinders = per_cyl ? uint64_t(size) / per_cyl : 0;
    } else {
        cylinders = have_geo ? geo.cylinders : G->cylinders;
        printf("Warning: BLKGETSIZE ioctl failed on %s.  Using geometry cylinder value of %u.\n"
               "This value may be truncated for devices > 33.8 GB.\n",
               G->disk, unsigned(cylinders));
    }
    const uint64_t per_track_set = uint64_t(heads) * sectors;
    // Partition positions have 32 bits, so the cylinders are reduced until the number of sectors
    // fits.
    if (per_track_set && cylinders * per_track_set > 0xFFFFFFFFu)
        cylinders = 0xFFFFFFFFu / per_track_set;
    // The DOS entries lie in the same buffer as the new header, so they must be copied out before
    // it is cleared. They are entered last, as partitions 1 to 4 with their old types.
    struct {
        uint32_t start, size;
        unsigned type;
    } kept[4] = {};
    if (dos_sector_has_signature(sgi()))
        for (unsigned i = 0; i < 4; i++) {
            const unsigned char *e = sgi() + 446 + 16 * i;
            if (e[4]) {
                kept[i] = {entry_start(e), entry_size(e), e[4]};
                printf("Trying to keep parameters of partition %u\n", i + 1);
            }
        }
    g_sgi_big = true;
    memset(sgi(), 0, sizeof G->label_sector);
    for (unsigned i = 0; i < FD_MAX_SLOTS; i++)
        G->slots[i].changed = 0;
    sgi_put32(sgi(), SGI_MAGIC);
    sgi_put16(sgi() + SGI_SWAP_PART, 1);
    memcpy(sgi() + SGI_BOOTFILE, "/unix", 5);
    // The disk size follows from these three values, and sgi_set_entire_disk and
    // sgi_set_volume_header use it, so they have to be set before those calls.
    G->heads = heads;
    G->sectors = sectors;
    G->cylinders = unsigned(cylinders);
    fdisk_update_units();
    sgi_put16(sgi() + SGI_PCYL, unsigned(cylinders));
    sgi_put16(sgi() + SGI_HEADS, heads);
    sgi_put16(sgi() + SGI_SECTORS, sectors);
    sgi_put16(sgi() + SGI_BYTES, 512);
    sgi_put16(sgi() + SGI_INTERLEAVE, 1);
    sgi_put32(sgi() + SGI_FLAGS, 52);
    sgi_put32(sgi() + SGI_RETRIES, 1);
    G->label = LABEL_SGI;
    G->count = SGI_SLOTS;
    G->possible_bsd = false;
    G->ext_index = -1;
    G->ext_offset = 0;
    sgi_set_entire_disk();
    sgi_set_volume_header();
    for (unsigned i = 0; i < 4; i++)
        if (kept[i].size)
            sgi_set_partition(i, kept[i].start, kept[i].size, kept[i].type);
}

namespace {

// Rounds sectors up to display units. G->units is at least 1 after fdisk_update_units, so the
// division is defined.
uint32_t sgi_round(uint64_t s) { return uint32_t((s + G->units - 1) / G->units); }

void sgi_list_table(bool expert)
{
    char bootfile[17];
    sgi_bootfile(bootfile);
    if (expert)
        printf("\nDisk %s (SGI disk label): %u heads, %u sectors\n%u cylinders, %u physical cylinders\n"
               "%u extra sects/cyl, interleave %u:1\n%s\nUnits = %ss of %u * 512 bytes\n\n",
               G->disk, G->heads, G->sectors, G->cylinders, sgi_get16(sgi() + SGI_PCYL), sgi()[SGI_SPARE_CYL],
               sgi_get16(sgi() + SGI_INTERLEAVE), bootfile, unit_word(), G->units);
    else
        printf("\nDisk %s (SGI disk label): %u heads, %u sectors, %u cylinders\nUnits = %ss of %u * 512 bytes\n\n",
               G->disk, G->heads, G->sectors, G->cylinders, unit_word(), G->units);
    int w = int(strlen(G->disk));
    if (w < 6)
        w = 6;
    printf("----- partitions -----\nPt# %*s  Info     Start       End   Sectors  Id  System\n", w + 2, "Device");
    const unsigned boot = sgi_get_boot_partition(), swap = sgi_get_swap_partition();
    for (unsigned i = 0; i < SGI_SLOTS; i++) {
        const uint32_t blocks = sgi_get_num_blocks(i);
        if (!blocks)
            continue;
        const uint64_t first = sgi_get_start_block(i);
        const unsigned type = sgi_get_type(i);
        printf("%2u: %s %4s %9lu %9lu %9lu  %2x  %s\n", i + 1, fdisk_partition_name(G->disk, i + 1, unsigned(w + 3)),
               i == swap ? "swap" : i == boot ? "boot" : "    ", static_cast<unsigned long>(sgi_round(first)),
               static_cast<unsigned long>(sgi_round(first + blocks) - 1), static_cast<unsigned long>(blocks), type,
               fdisk_type_name(type));
    }
    printf("----- Bootinfo -----\nBootfile: %s\n----- Directory Entries -----\n", bootfile);
    for (unsigned i = 0; i < SGI_DIR_ENTRIES; i++) {
        const unsigned char *d = sgi_dir(i);
        const uint32_t bytes = sgi_get32(d + 12);
        if (!bytes)
            continue;
        char name[9];
        memcpy(name, d, 8);
        name[8] = '\0';
        printf("%2u: %-10s sector%5u size%8u\n", i, name, sgi_get32(d + 8), bytes);
    }
}

void sgi_new_partition()
{
    const unsigned n = fdisk_ask_partition_number(false, SGI_SLOTS);
    // Slot 11 as seen by the user becomes the entire volume and slot 9 the volume header; the
    // others start out as Linux partitions.
    const unsigned type = n == SGI_VOLUME_SLOT ? 6 : n == SGI_VOLHDR_SLOT ? 0 : 0x83;
    if (sgi_get_num_blocks(n)) {
        printf("Partition %u is already defined, delete it before re-adding\n", n + 1);
        return;
    }
    bool entire = false;
    for (unsigned i = 0; i < SGI_SLOTS; i++)
        if (sgi_get_num_blocks(i) && sgi_get_type(i) == 6)
            entire = true;
    if (!entire && type != 6) {
        puts("Attempting to generate entire disk entry automatically");
        sgi_set_entire_disk();
        sgi_set_volume_header();
    }
    // This run also refreshes the free list from which the default start is taken below. A disk
    // that is already covered still accepts the entry for the entire volume, as that one overlaps
    // by design.
    const int v = sgi_verify(false);
    if (v == 0 && type != 6) {
        puts("The entire disk is already covered with partitions");
        return;
    }
    if (v < 0) {
        puts("You got a partition overlap on the disk. Fix it first!");
        return;
    }
    const uint32_t disk = sgi_get_disk_size();
    if (!disk)
        return;
    constexpr const char *ELEVENTH = "It is highly recommended that eleventh partition\n"
                                     "covers the entire disk and is of type 'SGI volume'";
    char text[64];
    snprintf(text, sizeof text, "First %s", unit_word());
    uint64_t first;
    uint32_t stop = disk;
    for (;;) {
        if (type == 6) {
            first = uint64_t(fdisk_read_number(0, 0, sgi_round(disk) - 1, 0, text)) * G->units;
            if (first)
                puts(ELEVENTH);
            break;
        }
        if (!g_sgi_free_count)
            return;
        const uint32_t low = sgi_round(g_sgi_free[0].start);
        const uint32_t top = sgi_round(disk) - 1;
        first = uint64_t(fdisk_read_number(low, low, top < low ? low : top, 0, text)) * G->units;
        unsigned r = 0;
        // Looks for the gap that contains the chosen start. Its end limits the length of the
        // partition; a start outside the gaps would overlap something, and the question is asked
        // again.
        while (r < g_sgi_free_count && !(g_sgi_free[r].start <= first && first < g_sgi_free[r].end))
            r++;
        if (r < g_sgi_free_count) {
            stop = g_sgi_free[r].end;
            break;
        }
        puts("You will get a partition overlap on the disk. Fix it first!");
    }
    snprintf(text, sizeof text, " Last %s", unit_word());
    const uint32_t high = sgi_round(stop) - 1;
    const uint64_t last = fdisk_read_number(sgi_round(first), high, high, sgi_round(first), text);
    // The answer names the last unit, so the end is the beginning of the next one. Cutting it to
    // the end of the gap handles an incomplete last cylinder, and the test after it makes sure
    // that at least one sector is left.
    uint64_t end = (last + 1) * G->units;  // one past the last sector
    if (end > stop)
        end = stop;
    if (end <= first)
        end = first + 1;
    if (type == 6 && (first != 0 || end != disk))
        puts(ELEVENTH);
    sgi_set_partition(n, uint32_t(first), uint32_t(end - first), type);
}

void sgi_change_type()
{
    const unsigned i = fdisk_ask_partition_number(false, SGI_SLOTS);
    if (!sgi_get_num_blocks(i)) {
        puts("Sorry you may change the Tag of non-empty partitions");
        return;
    }
    const unsigned code = fdisk_ask_type_code(SGI_TYPE_TABLE);
    if ((i == SGI_VOLHDR_SLOT && code != 0) || (i == SGI_VOLUME_SLOT && code != 6))
        printf("Consider leaving partition 9 as volume header (0),\nand partition 11 as entire volume (6)"
               "as IRIX expects it\n");
    // The partition at block 0 is expected to be the volume header or the entire volume. Giving it
    // another type needs a confirmation typed exactly as YES in capitals.
    if (code != 0 && code != 6 && sgi_get_start_block(i) == 0) {
        fdisk_read_line("It is highly recommended that the partition at offset 0\n"
                        "is of type \"SGI volhdr\", the IRIX system will rely on it to\n"
                        "retrieve from its directory standalone tools like sash and fx.\n"
                        "Only the \"SGI volume\" entire disk section may violate this.\n"
                        "Type YES if you are sure about tagging this partition differently.\n");
        if (strcmp(G->input, "YES") != 0)
            return;
    }
    if (code != sgi_get_type(i)) {
        sgi_put32(sgi_part(i) + 8, code);
        printf("Changed system type of partition %u to %x (%s)\n", i + 1, code, fdisk_type_name(code));
        G->slots[i].changed = 1;
    }
}

void sgi_edit_bootfile()
{
    char name[17];
    sgi_bootfile(name);
    printf("\nThe current boot file is: %s\n", name);
    if (!fdisk_read_line("Please enter the name of the new boot file: ")) {
        puts("Boot file unchanged");
        return;
    }
    if (!sgi_check_bootfile(G->input))
        return;
    // The field is cleared first, so nothing of a longer old name remains behind the new one.
    // sgi_check_bootfile has limited the name to the 16 bytes of the field.
    memset(sgi() + SGI_BOOTFILE, 0, 16);
    memcpy(sgi() + SGI_BOOTFILE, G->input, strlen(G->input));
    printf("\n\tBootfile is changed to \"%s\"\n", G->input);
    G->slots[0].changed = 1;
}

void sgi_set_sgilabel_entry()
{
    // The name fills the eight bytes of its field without a terminator. The entry points to block
    // 2 with a length of 512 bytes; sgi_write_table recognises it by the name and then writes the
    // information block there.
    unsigned char *d = sgi_dir(0);
    memcpy(d, "sgilabel", 8);
    sgi_put32(d + 8, 2);
    sgi_put32(d + 12, 512);
    G->slots[0].changed = 1;
}


void sgi_write_table()
{
    // The field must be 0 while the words are added up. It then holds the negated sum, so the sum
    // over the finished header is 0, which is the condition that sgi_detect tests.
    sgi_put32(sgi() + SGI_CSUM, 0);
    sgi_put32(sgi() + SGI_CSUM, sgi_checksum(sgi()));
    fdisk_write_block512(0, sgi());
    const unsigned char *d = sgi_dir(0);
    if (memcmp(d, "sgilabel", 8) == 0) {
        unsigned char info[512] = {};
        sgi_put32(info, 0x00072959);
        sgi_put32(info + 16, 0xFFFFFFFF);
        sgi_put16(info + 20, 0xFFFF);
        sgi_put16(info + 22, 1);
        memcpy(info + 94, "IBM OEM 0662S12         3 30", 29);
        memcpy(info + 144, "0000", 5);
        sgi_put16(info + 282, 0x1210);
        memcpy(info + 284, "Sfx version 5.3, Oct 18, 1994", 30);
        fdisk_write_block512(sgi_get32(d + 8), info);
    }
    for (unsigned i = 0; i < SGI_SLOTS; i++)
        G->slots[i].changed = 0;
}

}  // namespace

// ---- Commands shared by the menus ------------------------------------------

void fdisk_reread_table(bool exit_after)
{
    // The data is flushed before the kernel is asked to read the table again, since it should see
    // the new one. A failure, for instance with an image file, leaves the written table as it is;
    // it affects only the warning and, with exit_after set, the exit status.
    sync();
    puts("Calling ioctl() to re-read partition table");
    fflush(stdout);
    sleep(1);
    const int r = ioctl(FD_DISK, FD_REQ_BLKRRPART);
    if (r != 0)
        msg_print_error_errno("WARNING: rereading partition table failed, kernel still uses old table");
    if (exit_after)
        fdisk_exit(r == 0 ? 0 : 1);
}

// Writes the label in use and ends the program, because the reread is called with exit_after set.
// The menus do not continue after this command.
void fdisk_write_table()
{
    if (G->label == LABEL_SUN)
        sun_write_table();
    else if (G->label == LABEL_SGI)
        sgi_write_table();
    else
        dos_write_table();
    puts("The partition table has been altered.");
    fdisk_reread_table(true);
}

namespace {

void change_type()
{
    const int i = fdisk_pick_existing_partition(false, G->count);
    if (i < 0)
        return;
    unsigned char *e = G->slots[i].entry;
    if (!e[4] && !entry_size(e)) {
        printf("Partition %u does not exist yet!\n", i + 1);
        return;
    }
    for (;;) {
        const unsigned code = fdisk_ask_type_code(fdisk_type_table_current());
        if (code == 0)
            puts("Type 0 means free space to many systems\n(but not to Linux). Having partitions of\n"
                 "type 0 is probably unwise.");
        // An extended type is more than a label: slot 4 onward, ext_index and ext_offset depend on
        // it. Changing the byte alone would leave them out of step with the table, so it is
        // refused in both directions.
        if (type_is_extended(code) != type_is_extended(e[4])) {
            puts("You cannot change a partition into an extended one or vice versa");
            return;
        }
        if (code != e[4]) {
            e[4] = static_cast<unsigned char>(code);
            printf("Changed system type of partition %u to %x (%s)\n", i + 1, code, fdisk_type_name(code));
            G->slots[i].changed = 1;
        }
        return;
    }
}

void toggle_bootable()
{
    const unsigned i = fdisk_ask_partition_number(true, G->count);
    unsigned char *e = G->slots[i].entry;
    // A flag of 0 becomes 0x80, and a value other than 0 is cleared, including an invalid one.
    // Flags of other partitions are not touched, so several can be active.
    if (e[0] == 0) {
        e[0] = 0x80;
        if (type_is_extended(e[4]))
            printf("WARNING: Partition %u is an extended partition\n", i + 1);
    } else {
        e[0] = 0;
    }
    G->slots[i].changed = 1;
}

void toggle_dos_compat()
{
    G->dos_compat = !G->dos_compat;
    if (G->dos_compat) {
        // The new offset applies to partitions added from now on; existing ones keep their place.
        G->sector_offset = G->sectors;
        printf("DOS Compatibility flag is %sset\n", "");
    } else {
        G->sector_offset = 1;
        printf("DOS Compatibility flag is %sset\n", "not ");
    }
}

void print_help()
{
    puts("Command Action");
    if (G->label == LABEL_AIX) {
        puts("o\tcreate a new empty DOS partition table\nq\tquit without saving changes\n"
             "s\tcreate a new empty Sun disklabel");
        return;
    }
    if (G->label == LABEL_SGI) {
        puts("a\tselect bootable partition\nb\tedit bootfile entry\nc\tselect sgi swap partition\n"
             "d\tdelete a partition\nl\tlist known partition types\nn\tadd a new partition\n"
             "o\tcreate a new empty DOS partition table\np\tprint the partition table\n"
             "q\tquit without saving changes\ns\tcreate a new empty Sun disklabel\n"
             "t\tchange a partition's system id\nu\tchange display/entry units\n"
             "v\tverify the partition table\nw\twrite table to disk and exit");
        return;
    }
    if (G->label == LABEL_SUN)
        puts("a\ttoggle a read only flag\nb\tedit bsd disklabel\nc\ttoggle the mountable flag");
    else
        puts("a\ttoggle a bootable flag\nb\tedit bsd disklabel\nc\ttoggle the dos compatibility flag");
    puts(
         "d\tdelete a partition\nl\tlist known partition types\nn\tadd a new partition\n"
         "o\tcreate a new empty DOS partition table\np\tprint the partition table\n"
         "q\tquit without saving changes\ns\tcreate a new empty Sun disklabel\n"
         "t\tchange a partition's system id\nu\tchange display/entry units\n"
         "v\tverify the partition table\nw\twrite table to disk and exit\n"
         "x\textra functionality (experts only)");
}

void print_expert_help()
{
    puts("Command Action");
    puts("b\tmove beginning of data in a partition\nc\tchange number of cylinders\n"
         "d\tprint the raw data in the partition table\ne\tlist extended partitions");
    if (G->label != LABEL_AIX)
        puts("f\tfix partition order");
    puts("g\tcreate an IRIX (SGI) partition table\nh\tchange number of heads\np\tprint the partition table\n"
         "q\tquit without saving changes\nr\treturn to main menu\n"
         "s\tchange number of sectors/track\nv\tverify the partition table\n"
         "w\twrite table to disk and exit");
}

void list_table()
{
    if (G->label == LABEL_SUN)
        sun_list_table(false);
    else if (G->label == LABEL_SGI)
        sgi_list_table(false);
    else
        dos_list_table();
}

// The Sun label's own expert commands; false for the shared ones.
bool sun_expert_command(int c)
{
    // Returns true if the command was dealt with here, also for an unknown letter, which prints
    // the help. Only q, r and w are passed back to expert_menu.
    switch (c) {
    case 'a':
        sun_set16(SUN_ALT, fdisk_read_number(0, sun16(SUN_ALT), 65535, 0, "Number of alternate cylinders"));
        break;
    case 'c':
        // The geometry is stored in G, in the user's value and in the label. G is used for the
        // calculations here, the user's value matters if the geometry is determined again, and the
        // label field is what gets written.
        G->cylinders = G->user_cylinders = fdisk_read_number(1, G->cylinders, 65535, 0, "Number of cylinders");
        sun_set16(SUN_NCYL, G->cylinders);
        break;
    case 'd':
        printf("Device: %s\n", G->disk);
        fdisk_dump_sector(sun(), 512);
        break;
    case 'e':
        sun_set16(SUN_EXTRA, fdisk_read_number(0, sun16(SUN_EXTRA), G->sectors, 0, "Extra sectors per cylinder"));
        break;
    case 'h':
        G->heads = G->user_heads = fdisk_read_number(1, G->heads, 1024, 0, "Number of heads");
        sun_set16(SUN_HEADS, G->heads);
        fdisk_update_units();
        break;
    case 'i':
        sun_set16(SUN_INTERLEAVE, fdisk_read_number(1, sun16(SUN_INTERLEAVE), 32, 0, "Interleave factor"));
        break;
    case 'o':
        sun_set16(SUN_RPM, fdisk_read_number(1, sun16(SUN_RPM), 100000, 0, "Rotation speed (rpm)"));
        break;
    case 'p':
        sun_list_table(true);
        break;
    case 's':
        G->sectors = G->user_sectors = fdisk_read_number(1, G->sectors, 1024, 0, "Number of sectors");
        sun_set16(SUN_SECTORS, G->sectors);
        fdisk_update_units();
        break;
    case 'v':
        sun_verify();
        break;
    case 'y':
        sun_set16(SUN_PCYL, fdisk_read_number(0, sun16(SUN_PCYL), 65535, 0, "Number of physical cylinders"));
        break;
    case 'q': case 'r': case 'w':
        return false;
    default:
        puts("Command Action\na\tchange number of alternate cylinders\nc\tchange number of cylinders\n"
             "d\tprint the raw data in the partition table\ne\tchange number of extra sectors per cylinder\n"
             "h\tchange number of heads\ni\tchange interleave factor\no\tchange rotation speed (rpm)\n"
             "p\tprint the partition table\nq\tquit without saving changes\nr\treturn to main menu\n"
             "s\tchange number of sectors/track\nv\tverify the partition table\n"
             "w\twrite table to disk and exit\ny\tchange number of physical cylinders");
        break;
    }
    G->slots[0].changed = 1;
    return true;
}

void expert_menu()
{
    for (;;) {
        const int c = tolower(fdisk_read_nonempty_line("\nExpert command (m for help): "));
        // On a Sun label several letters have a different meaning, so its handler is asked first.
        if (G->label == LABEL_SUN && sun_expert_command(c))
            continue;
        switch (c) {
        case 'b':
            if (G->label == LABEL_DOS)
                dos_move_data_start();
            break;
        case 'c':
            G->cylinders = G->user_cylinders =
                fdisk_read_number(1, G->cylinders, 1048576, 0, "Number of cylinders");
            fdisk_warn_large_cylinders();
            break;
        case 'd':
            printf("Device: %s\n", G->disk);
            if (G->label == LABEL_SGI) {
                fdisk_dump_sector(G->label_sector, 512);
                break;
            }
            // Slot 3 stands for sector 0, and the following slots bring one EBR each. Starting at
            // slot 0 would print the same sector four times.
            for (unsigned i = 3; i < G->count; i++)
                fdisk_dump_sector(G->slots[i].sector);
            break;
        case 'e':
            dos_list_raw(true);
            break;
        case 'f':
            if (G->label == LABEL_DOS)
                dos_fix_order();
            break;
        case 'g':
            sgi_create_label();
            break;
        case 'h':
            G->heads = G->user_heads = fdisk_read_number(1, G->heads, 256, 0, "Number of heads");
            fdisk_update_units();
            break;
        case 'p':
            if (G->label == LABEL_SGI)
                sgi_list_table(true);
            else
                dos_list_raw(false);
            break;
        case 'q':
            fdisk_exit(0);
        case 'r':
            return;
        case 's':
            G->sectors = G->user_sectors = fdisk_read_number(1, G->sectors, 63, 0, "Number of sectors");
            // In DOS-compatible mode the offset is one track and has to follow the new track
            // length.
            if (G->dos_compat) {
                G->sector_offset = G->sectors;
                puts("Warning: setting sector offset for DOS compatibility");
            }
            fdisk_update_units();
            break;
        case 'v':
            if (G->label == LABEL_SGI)
                sgi_verify(true);
            else
                dos_verify();
            break;
        case 'w':
            fdisk_write_table();
            break;
        default:
            print_expert_help();
        }
    }
}

// The a and c commands on SGI and Sun labels: an SGI label's boot (swap)
// partition, a Sun partition's flag.  False on the other labels.
bool sgi_or_sun_choice(size_t sgi_field, unsigned sun_flag)
{
    if (G->label == LABEL_SGI) {
        // The header stores the partition number counted from 0, as fdisk_ask_partition_number
        // returns it. The caller supplies the offset of the boot or swap field.
        sgi_put16(sgi() + sgi_field, fdisk_ask_partition_number(false, SGI_SLOTS));
        G->slots[0].changed = 1;
        return true;
    }
    if (G->label == LABEL_SUN) {
        const int i = sun_pick_existing();
        if (i >= 0)
            sun_toggle_flag(unsigned(i), sun_flag);
        return true;
    }
    return false;
}

[[noreturn]] void main_menu()
{
    for (;;) {
        const int c = tolower(fdisk_read_nonempty_line("\nCommand (m for help): "));
        // The label kind is looked up anew for each command, because commands such as 'o' and 's'
        // replace the label and the following letter must then act on the new one.
        const bool aix = G->label == LABEL_AIX;
        const bool sun_label = G->label == LABEL_SUN;
        const bool sgi_label = G->label == LABEL_SGI;
        switch (c) {
        case 'a':
            if (aix)
                goto unknown;
            if (!sgi_or_sun_choice(SGI_BOOT_PART, 0x01))
                toggle_bootable();
            break;
        case 'b':
            if (sgi_label)
                sgi_edit_bootfile();
            else
                bsd_menu();
            break;
        case 'c':
            if (aix)
                goto unknown;
            if (!sgi_or_sun_choice(SGI_SWAP_PART, 0x10))
                toggle_dos_compat();
            break;
        case 'd': {
            if (fdisk_warn_unknown_geometry())
                break;
            if (sun_label) {
                const int i = sun_pick_existing();
                if (i >= 0)
                    sun_delete_partition(unsigned(i));
                break;
            }
            if (sgi_label) {
                const int i = fdisk_pick_existing_partition(false, SGI_SLOTS);
                // Deleting on an SGI label means setting the length to 0. Start and type are
                // cleared with it, and the free list is rebuilt in the same call.
                if (i >= 0)
                    sgi_set_partition(unsigned(i), 0, 0, 0);
                break;
            }
            const int i = fdisk_pick_existing_partition(false, G->count);
            if (i >= 0)
                dos_delete_partition(unsigned(i));
            break;
        }
        case 'i':
            if (sgi_label)
                sgi_set_sgilabel_entry();
            else
                printf("%c: unknown command\n", c);
            fdisk_list_types(fdisk_type_table_current());
            break;
        case 'l':
            fdisk_list_types(fdisk_type_table_current());
            break;
        case 'm':
            print_help();
            break;
        case 'n':
            if (sun_label)
                sun_new_partition();
            else if (sgi_label)
                sgi_new_partition();
            else
                dos_new_partition();
            break;
        case 'o':
            dos_create_empty_table();
            break;
        case 'p':
            list_table();
            break;
        case 'q':
            fdisk_exit(0);
        case 's':
            sun_create_label();
            break;
        case 't':
            if (sun_label)
                sun_change_type();
            else if (sgi_label)
                sgi_change_type();
            else
                change_type();
            break;
        case 'u':
            fdisk_toggle_units();
            break;
        case 'v':
            if (sun_label)
                sun_verify();
            else if (sgi_label)
                sgi_verify(true);
            else
                dos_verify();
            break;
        case 'w':
            fdisk_write_table();
            break;
        case 'x':
            if (sgi_label) {
                printf("\n\tSorry, no experts menu for SGI partition tables available\n");
                break;
            }
            expert_menu();
            break;
        default:
        unknown:
            printf("%c: unknown command\n", c);
            print_help();
        }
    }
}

}  // namespace

// ---- Listing ---------------------------------------------------------------

void fdisk_list_disk(const char *device, bool given)
{
    // Only the pointer is stored, so the name has to outlive its use through G->disk.
    // fdisk_list_all_disks therefore does not free the names it passes in.
    G->disk = device;
    try {
        // When all disks are listed, IDE drives that are no hard disks are passed over: those
        // whose media file says cdrom or tape, or, without such a file, device nodes that nobody
        // may write to. A device named by the user is tried in any case.
        if (!given && strncmp(device, "/dev/hd", 7) == 0) {
            char path[128], media[16] = "";
            snprintf(path, sizeof path, "/proc/ide/%s/media", device + 5);
            FILE *f = fopen(path, "r");
            if (f) {
                if (!fgets(media, sizeof media, f))
                    media[0] = '\0';
                fclose(f);
                if (strncmp(media, "cdrom", 5) == 0 || strncmp(media, "tape", 4) == 0)
                    return;
            } else {
                struct stat st;
                if (stat(device, &st) == 0 && !(st.st_mode & 0222))
                    return;
            }
        }
        const int r = fdisk_open_and_detect(1);
        if (r == 1) {
            // During a search of all devices, most failures are expected, for example an empty
            // drive, and are passed over in silence. Missing permission is still reported, since
            // otherwise the list would just look empty.
            if (given || errno == EACCES)
                msg_print_error_errno("can't open '%s'", device);
            return;
        }
        if (r < 0) {
            fdisk_print_disk_summary();
            if (G->label != LABEL_AIX)
                printf("Disk %s doesn't contain a valid partition table\n", device);
        } else if (G->label == LABEL_OSF) {
            fdisk_print_disk_summary();
            printf("\nBSD label for device: %s\n", device);
            g_bsd.slot = -1;
            g_bsd.dos_entry = nullptr;
            bsd_print_label(false);
        } else {
            list_table();
        }
        fdisk_release_device();
    } catch (const FdiskListAbort &) {
    }
}

void fdisk_list_all_disks()
{
    FILE *f = fopen("/proc/partitions", "r");
    if (!f)
        return;
    char line[256], name[128];
    unsigned a, b, c;
    while (fgets(line, sizeof line, f)) {
        // Requiring four fields skips the heading and the blank line of /proc/partitions. The
        // width in the format leaves room for the terminator in the name.
        if (sscanf(line, " %u %u %u %127[^\n ]", &a, &b, &c, name) != 4)
            continue;
        char *dev = str_format_alloc_or_die("/dev/%s", name);
        const int fd = open(dev, O_RDONLY);
        // Decides whether the name is a whole disk. The geometry's start is 0 for a disk and the
        // offset for a partition. Without a geometry, a name ending in a digit is taken for a
        // partition. A device that cannot be opened is passed on, so that fdisk_list_disk can
        // report a permission problem.
        bool list = fd < 0;
        if (fd >= 0) {
            FdiskGeometry geo{};
            if (ioctl(fd, FD_REQ_HDIO_GETGEO, &geo) != 0)
                list = !isdigit(static_cast<unsigned char>(name[strlen(name) - 1]));
            else
                list = geo.start == 0;
            close(fd);
        }
        if (list)
            fdisk_list_disk(dev, false);
        else
            free(dev);
    }
    fclose(f);
}

// The letters with an argument stand in the order in which opt_parse_argv is given the targets: b,
// C, H, S. Only b arrives as text; it is converted and checked in the applet.
constexpr char FDISK_OPTIONS[] = "b:C:+H:+lS:+u";
constexpr OptionMask OPT_SECTOR_SIZE = opt_bit(FDISK_OPTIONS, 'b');
constexpr OptionMask OPT_LIST = opt_bit(FDISK_OPTIONS, 'l');

int fdisk_applet(int argc, char **argv)
{
    (void)argc;
    // The zeroed memory supplies the starting value of the fields not set below: no changes,
    // geometry unknown, sector display and a DOS label.
    G = static_cast<PartitionEditorState *>(mem_alloc_zeroed_or_die(sizeof *G));
    G->sector_size = 512;
    G->dos_compat = true;
    G->ext_index = -1;
    const char *ssz = nullptr;
    int cyl = 0, heads = 0, secs = 0;
    const OptionMask opts = opt_parse_argv(argv, FDISK_OPTIONS, &ssz, &cyl, &heads, &secs);
    argv += optind;
    if (opts & OPT_SECTOR_SIZE) {
        const unsigned v = static_cast<unsigned>(strtoul(ssz, nullptr, 10));
        // The size must be a power of two between 512 and 65536. For such a number v & (v - 1) is
        // 0, while 1000 & 999 is 992 and is rejected.
        if (v < 512 || v > 65536 || (v & (v - 1)))
            applet_print_usage_exit();
        G->sector_size = v;
        G->user_sector_size = true;
    }
    G->user_cylinders = unsigned(cyl);
    // Values that would not fit the geometry fields of a DOS table are ignored without a message,
    // and the geometry is then determined from the disk.
    if (heads >= 1 && heads <= 255)
        G->user_heads = unsigned(heads);
    if (secs >= 1 && secs <= 63)
        G->user_sectors = unsigned(secs);

    if (opts & OPT_LIST) {
        G->listing = true;
        if (*argv) {
            G->list_mode = true;
            for (; *argv; argv++)
                fdisk_list_disk(*argv, true);
        } else {
            fdisk_list_all_disks();
        }
        fdisk_exit(0);
    }
    if (!argv[0] || argv[1])
        applet_print_usage_exit();
    G->disk = argv[0];
    fdisk_open_and_detect(0);
    // An OSF label is edited in the BSD menu straight away. After a return from there the main
    // menu takes over with the DOS label, because the OSF kind has no commands of its own in it.
    if (G->label == LABEL_OSF) {
        printf("Detected an OSF/1 disklabel on %s, entering disklabel mode\n", G->disk);
        bsd_menu();
        G->label = LABEL_DOS;
    }
    main_menu();
}
