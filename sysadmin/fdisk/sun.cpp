// fdisk's Sun disk label.
//
// Eight partitions on cylinder boundaries in the 512-byte first sector.  The
// label is big-endian on disk; a label found little-endian is kept that way.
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

namespace {

// Set by sun_detect from the magic bytes, or to true by sun_create_label. The 16-bit and 32-bit
// accessors below consult it, so it must be right before any field is read or written.
bool g_sun_big = true;  // byte order of the Sun label in the buffer


// An empty vendor matches any vendor in sun_autoconfigure, and model is searched for as a
// substring of what the drive reports.
struct SunDriveType {
    char letter;
    const char *vendor, *model;
    unsigned short extra, cylinders, alternates, physical, heads, sectors, rpm;
};

// The rows must stay in letter order without gaps, because sun_create_label turns the typed letter
// into an index: 'd' picks row 3.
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
// Nineteen rows are the letters 'a' to 's'. The range test on the typed letter in sun_create_label
// has that bound written out, so a new row needs both places changed.
static_assert(sizeof SUN_DRIVES / sizeof SUN_DRIVES[0] == 19);

// Label field offsets.
constexpr size_t SUN_TAGS = 142, SUN_RPM = 420, SUN_PCYL = 422, SUN_EXTRA = 424,
                 SUN_INTERLEAVE = 430, SUN_NCYL = 432, SUN_ALT = 434, SUN_HEADS = 436,
                 SUN_SECTORS = 438, SUN_PARTS = 444, SUN_MAGIC = 508, SUN_CSUM = 510;

// The label is edited in place in this buffer; nothing reaches the disk until sun_write_table
// runs.
unsigned char *sun() { return G->label_sector; }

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
    // The old checksum has to be zeroed first, or it would be folded into the new one. Storing the
    // two result bytes in place needs no byte swap in either order.
    sun()[SUN_CSUM] = sun()[SUN_CSUM + 1] = 0;
    unsigned char x[2];
    sun_xor(x);
    sun()[SUN_CSUM] = x[0];
    sun()[SUN_CSUM + 1] = x[1];
}

// Partition indexes count from 0 here and from 1 in messages. Each has a 4-byte tag with the type
// in byte 1 and the flags in byte 3, so index 2 has its type at offset 151 and its flags at 153.
unsigned sun_type(unsigned i) { return sun()[SUN_TAGS + 4 * i + 1]; }
unsigned sun_flags(unsigned i) { return sun()[SUN_TAGS + 4 * i + 3]; }
// Each entry is 8 bytes, a start in cylinders and then a length in sectors. Index 2 has them at
// 460 and 464, and the eighth entry ends at 508, right where the magic begins.
uint32_t sun_start_cyl(unsigned i) { return sun32(SUN_PARTS + 8 * i); }
uint32_t sun_nsect(unsigned i) { return sun32(SUN_PARTS + 8 * i + 4); }
uint32_t sun_cyl_size() { return G->heads * G->sectors; }
// The start in sectors depends on the current geometry, so changing heads or sectors moves every
// partition that doesn't start at cylinder 0.
uint32_t sun_start(unsigned i) { return sun_start_cyl(i) * sun_cyl_size(); }
uint32_t sun_disk_end() { return sun_cyl_size() * G->cylinders; }

}  // namespace

// Either value alone keeps a slot in use, which is why sun_delete_partition clears both.
bool sun_slot_in_use(unsigned i) { return sun_nsect(i) || sun_type(i); }

int sun_detect()
{
    const unsigned char *m = sun() + SUN_MAGIC;
    if (m[0] == 0xDA && m[1] == 0xBE)
        g_sun_big = true;
    else if (m[0] == 0xBE && m[1] == 0xDA)
        g_sun_big = false;
    else
        return 0;
    // A bad checksum doesn't reject the label. It is still taken as Sun, but its geometry is not
    // trusted and G keeps the values it had.
    unsigned char x[2];
    sun_xor(x);
    if (x[0] || x[1]) {
        puts("Detected sun disklabel with wrong checksum.\nProbably you'll have to set all the values,\n"
             "e.g. heads, sectors, cylinders and partitions\nor force a fresh label (s command in main menu)");
    } else {
        G->heads = sun16(SUN_HEADS);
        G->sectors = sun16(SUN_SECTORS);
        G->cylinders = sun16(SUN_NCYL);
    }
    fdisk_update_units();
    G->label = LABEL_SUN;
    G->count = 8;
    return 1;
}

// The range is half-open: end is one past the last sector. first should lie on a cylinder
// boundary, as the division drops any remainder. With 204 sectors per cylinder, 113016 to 169728
// is stored as start cylinder 554 and length 56712. Without a geometry the start becomes cylinder
// 0.
void sun_set_partition(unsigned i, uint32_t first, uint32_t end, unsigned type)
{
    sun()[SUN_TAGS + 4 * i + 1] = static_cast<unsigned char>(type);
    const uint32_t cyl = sun_cyl_size();
    sun_set32(SUN_PARTS + 8 * i, cyl ? first / cyl : 0);
    sun_set32(SUN_PARTS + 8 * i + 4, end - first);
    G->slots[i].changed = 1;
}

// bit is a mask, not a bit number; sun_list_table shows 0x01 as 'u' and 0x10 as 'r'.
void sun_toggle_flag(unsigned i, unsigned bit)
{
    sun()[SUN_TAGS + 4 * i + 3] ^= static_cast<unsigned char>(bit);
    G->slots[i].changed = 1;
}

// Both arrays need room for 8 entries. Unused slots are filled in too, so callers must test the
// length, not the start.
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
    // From here a zero length means "ignore this entry". Unused slots and whole-disk entries (type
    // 5) are dropped, since a whole-disk entry would overlap everything else.
    for (unsigned i = 0; i < 8; i++)
        if (!lens[i] || sun_type(i) == 0 || sun_type(i) == 5)
            lens[i] = 0;
        else if (cyl && lens[i] % cyl)
            printf("Partition %u doesn't end on cylinder boundary\n", i + 1);
    // Joins touching ranges until only separate ones remain. Eight ranges need at most seven
    // joins, and a pass that finds a touching pair makes at least one, so seven passes are enough.
    // Overlaps are reported in the first pass only, to avoid repeating them.
    for (unsigned pass = 0; pass < 7; pass++)
        for (unsigned i = 0; i < 8; i++)
            for (unsigned j = i + 1; j < 8; j++) {
                if (!lens[i] || !lens[j])
                    continue;
                // The ends are computed in 64 bits so that a large start plus length from the
                // label can't wrap and look like a touching or separate range.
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
                    // b is an exclusive end, hence the minus one. Ranges 0-299 and 200-399 are
                    // reported as overlapping in sectors 200-299.
                    printf("Partition %u overlaps with others in sectors %u-%u\n", j + 1, a, uint32_t(b - 1));
                }
            }
    // Insertion sort of the surviving indexes by start sector; the gap scan below depends on that
    // order.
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
    // at is the first sector not yet accounted for. With ranges 0-99 and 200-299 it stands at 100
    // when the second is reached, and the gap 100-199 is printed.
    uint32_t at = 0;
    for (unsigned k = 0; k < n; k++) {
        const unsigned i = order[k];
        if (starts[i] > at)
            printf("Unused gap - sectors %u-%u\n", at, starts[i] - 1);
        // at only moves forward, so a range lying inside an earlier one can't pull it back and
        // produce a false gap.
        if (starts[i] + lens[i] > at)
            at = starts[i] + lens[i];
    }
    if (at < sun_disk_end())
        printf("Unused gap - sectors %u-%u\n", at, sun_disk_end() - 1);
}

// Returns an index into SUN_DRIVES, or -1 if the drive can't be identified. It asks the kernel for
// the disk's SCSI address, finds that address in /proc/scsi/scsi and compares the vendor and model
// on the following line with the table.
int sun_autoconfigure()
{
    int idlun[2] = {0, 0};
    constexpr unsigned long SCSI_IOCTL_GET_IDLUN = 0x5382;
    if (ioctl(FD_DISK, SCSI_IOCTL_GET_IDLUN, idlun) != 0)
        return -1;
    // The first word packs id, LUN, channel and host from the low byte up. 0x01000203 is host 1,
    // channel 0, id 3, LUN 2, giving "Host: scsi1 Channel: 00 Id: 03 Lun: 02".
    const unsigned a = unsigned(idlun[0]);
    char want[96];
    // The newline is part of the string because fgets keeps it and the whole line is compared.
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
        // The vendor ends at its first space, which drops the padding. The model below runs up to
        // " Rev: " and may keep its padding, which does no harm to a substring search.
        snprintf(vendor, sizeof vendor, "%.*s", int(strcspn(v + 8, " ")), v + 8);
        char model[128];
        snprintf(model, sizeof model, "%.*s", int(r - (m + 7)), m + 7);
        for (unsigned i = 0; i < sizeof SUN_DRIVES / sizeof SUN_DRIVES[0]; i++) {
            const SunDriveType &d = SUN_DRIVES[i];
            if ((!*d.vendor || strcasecmp(d.vendor, vendor) == 0) && strstr(model, d.model)) {
                printf("Autoconfigure found a %s%s%s\n", d.vendor, *d.vendor ? " " : "", d.model);
                found = int(i);
                break;
            }
        }
        // The address line has been found, so whether or not the table knew the drive, there is
        // nothing more to read.
        break;
    }
    fclose(f);
    return found;
}

namespace {

int g_device_kind;  // 0 other, 1 floppy, 2 IDE

void sun_classify_device()
{
    // A regular file, such as a disk image, or a failed fstat leaves kind 0, which gets the full
    // drive menu including autoconfigure.
    struct stat st;
    g_device_kind = 0;
    if (fstat(FD_DISK, &st) == 0 && S_ISBLK(st.st_mode)) {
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
    // This has to precede the sun_set16 calls below, since a little-endian label may have been
    // loaded before. It agrees with the DA BE magic written here.
    g_sun_big = true;
    memset(sun(), 0, sizeof G->label_sector);
    sun()[SUN_MAGIC] = 0xDA;
    sun()[SUN_MAGIC + 1] = 0xBE;
    sun_classify_device();
    const SunDriveType *row = nullptr;
    // A floppy skips the menu; its geometry comes from the driver further down.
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
            // Autoconfigure relies on a SCSI ioctl, so '?' is ignored for IDE disks and the
            // question is asked again. After a failed attempt the loop also asks again.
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
        // On failure the structure is cleared, so the defaults offered below are zeros and not
        // leftovers.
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
            // The default holds back two cylinders for the alternates asked for next, and the
            // physical default adds them again: a reported 1000 gives 998, 2 and 1000.
            cylinders = fdisk_read_number(1, geo.cylinders ? geo.cylinders - 2u : 0, 65535, 0, "Cylinders");
            alt = fdisk_read_number(0, 2, 65535, 0, "Alternate cylinders");
            pcyl = fdisk_read_number(0, cylinders + alt, 65535, 0, "Physical cylinders");
            rpm = fdisk_read_number(1, 5400, 100000, 0, "Rotation speed (rpm)");
            interleave = fdisk_read_number(1, 1, 32, 0, "Interleave factor");
            extra = fdisk_read_number(0, 0, sectors, 0, "Extra sectors per cylinder");
            model = "Linux custom";
        }
    }
    // G must hold the new geometry before any sun_set_partition call, which divides by
    // sun_cyl_size to get the start cylinder.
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
    // The text is cut to 128 bytes including its terminator, so a long name can't run into the
    // tags at offset 142.
    snprintf(reinterpret_cast<char *>(sun()), 128, "%s%s%s cyl %u alt %u hd %u sec %u", vendor,
             *vendor ? " " : "", model, cylinders, alt, heads, sectors);
    for (unsigned i = 0; i < FD_MAX_SLOTS; i++)
        G->slots[i].changed = 0;
    const uint32_t cyl = heads * sectors;
    const uint32_t whole = cyl * cylinders;
    if (g_device_kind == 1) {
        sun_set_partition(0, 0, whole, 0x83);
    } else {
        // Splits the disk into a Linux partition and swap, n being the first swap cylinder. Below
        // 307200 sectors swap gets about a third: 832 cylinders of 204 sectors give n = 554.
        // Larger disks keep up to 102400 sectors (50 MiB) for swap: 4901 cylinders of 432 sectors
        // give 4901 - 237 = 4664.
        uint32_t n;
        if (whole < 307200)
            n = cylinders * 2 / 3;
        else
            n = cylinders - 102400 / cyl;
        sun_set_partition(0, 0, n * cyl, 0x83);
        sun_set_partition(1, n * cyl, whole, 0x82);
        sun()[SUN_TAGS + 4 * 1 + 3] |= 0x01;
    }
    // The third slot covers the whole disk by Sun convention and deliberately overlaps the others;
    // sun_verify and sun_new_partition leave type 5 out of their overlap checks.
    sun_set_partition(2, 0, whole, 0x05);
    // Must come after the last change to the buffer, because sun_detect below checks the sum and
    // would otherwise warn and skip the geometry.
    sun_set_checksum();
    for (unsigned i = 0; i < FD_MAX_SLOTS; i++)
        G->slots[i].changed = 0;
    // One marked slot is enough for sun_write_table to write the whole sector.
    G->slots[0].changed = 1;
    sun_detect();
}

namespace {

// Converts sectors to display units, rounding up: 205 sectors in units of 204 become 2. With units
// unset the sector number passes through.
uint32_t scround(uint32_t s) { return G->units ? uint32_t((uint64_t(s) + G->units - 1) / G->units) : s; }

}  // namespace

void sun_list_table(bool expert)
{
    // The label text is printed with a limit of 128 bytes because one read from disk need not be
    // terminated.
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
        // Widened before multiplying, so a large start cylinder doesn't wrap in the listing.
        const uint64_t start = uint64_t(sun_start_cyl(i)) * sun_cyl_size();
        const unsigned u = G->units;
        // End is exclusive and rounded up: start 113016 and length 56712 in units of 204 show as
        // 554 and 832. Blocks are 1 KiB, two sectors each, and '+' marks an odd sector left over.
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
    // The entries aren't sorted, so the scan repeats until nothing moves. With slot 1 at 100-199
    // and slot 2 at 0-99, the first round reaches 100 and the second 200. Each move goes strictly
    // forward, so the loop ends.
    for (bool moved = true; moved;) {
        moved = false;
        for (unsigned i = 0; i < 8; i++)
            if (i != n && lens[i] && starts[i] <= first_free && first_free < starts[i] + lens[i]) {
                first_free = starts[i] + lens[i];
                moved = true;
            }
    }
    bool whole_disk = false;
    // On a full disk only the third slot can still be added, as a whole-disk entry. The prompt
    // then accepts nothing but 0.
    if (first_free >= stop_disk) {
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
        // Only whole cylinders can be stored as a start, so the answer is rounded up: sector 205
        // with 204 per cylinder becomes 408. If that reaches the disk end, the last cylinder is
        // used.
        s = (s + cyl - 1) / cyl * cyl;  // the next cylinder boundary
        if (s >= stop_disk && !whole_disk)
            s = stop_disk - cyl;
        first = uint32_t(s);
        if (n == 2 && first != 0)
            puts("It is highly recommended that the third partition covers the whole disk\n"
                 "and is of type 'Whole disk'");
        // The third slot starting at 0 is exempt, as it is expected to lie over the other
        // partitions.
        bool taken = false;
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
    // Going back from rounded-up units can overshoot, so the result is clipped to the real limit
    // in sectors.
    last *= G->units;
    if (last > stop)
        last = stop;
    // Here the third slot must either cover the entire disk, and becomes type 5, or stop before
    // the next partition. An end in between is cut back to stop2 and the slot becomes an ordinary
    // Linux partition.
    if (n == 2 && first == 0) {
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
    // Type and length are cleared but the start cylinder and flags stay; a zero length is enough
    // for the listing and the range checks to skip the slot.
    sun()[SUN_TAGS + 4 * i + 1] = 0;
    sun_set32(SUN_PARTS + 8 * i + 4, 0);
    G->slots[i].changed = 1;
}

void sun_change_type()
{
    const int i = sun_pick_existing();
    if (i < 0)
        return;
    const unsigned code = fdisk_ask_type_code(fdisk_type_table_current());
    if (i == 2 && code != 0x05)
        puts("Consider leaving partition 3 as Whole disk (5),\nas SunOS/Solaris expects it and even Linux likes it");
    // Cylinder 0 contains the label sector itself, which is why swap there needs an explicit YES.
    // Any other answer leaves before the tag is touched.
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
    // Flag 0x01, listed as 'u', follows the type: set for 0x82 and 0x03, cleared for the rest.
    // This happens even when the same type is chosen again, so a flag toggled by hand is reset.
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
    // With no slot marked, nothing is written. Any code that edits the label must therefore mark a
    // slot.
    if (!any)
        return;
    // Editing functions leave the checksum stale; it is brought up to date here, just before the
    // sector goes out.
    sun_set_checksum();
    fdisk_write_block512(0, sun());
    for (unsigned i = 0; i < 8; i++)
        G->slots[i].changed = 0;
}

namespace {

// Offers the field's current value as the default, so accepting it leaves the label as it was.
void sun_ask16(size_t at, uint32_t low, uint32_t high, const char *text)
{
    sun_set16(at, fdisk_read_number(low, sun16(at), high, 0, text));
}

}  // namespace

// The Sun label's own expert commands; false for the shared ones.
bool sun_expert_command(int c)
{
    switch (c) {
    case 'a':
        sun_ask16(SUN_ALT, 0, 65535, "Number of alternate cylinders");
        break;
    case 'c':
        // The cylinder count is kept both in G, which the range checks use, and in the label; the
        // two must change together.
        G->cylinders = G->user_cylinders = fdisk_read_number(1, G->cylinders, 65535, 0, "Number of cylinders");
        sun_set16(SUN_NCYL, G->cylinders);
        break;
    case 'd':
        printf("Device: %s\n", G->disk);
        fdisk_dump_sector(sun(), 512);
        break;
    case 'e':
        sun_ask16(SUN_EXTRA, 0, G->sectors, "Extra sectors per cylinder");
        break;
    case 'h':
        // Partitions keep their start cylinder and their length in sectors, so their start sectors
        // shift. Going from 6 to 7 heads with 34 sectors moves cylinder 554 from sector 113016 to
        // 131852.
        G->heads = G->user_heads = fdisk_read_number(1, G->heads, 1024, 0, "Number of heads");
        sun_set16(SUN_HEADS, G->heads);
        fdisk_update_units();
        break;
    case 'i':
        sun_ask16(SUN_INTERLEAVE, 1, 32, "Interleave factor");
        break;
    case 'o':
        sun_ask16(SUN_RPM, 1, 100000, "Rotation speed (rpm)");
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
        sun_ask16(SUN_PCYL, 0, 65535, "Number of physical cylinders");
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
    // Header fields belong to no partition, so slot 0 carries the mark that sun_write_table looks
    // for.
    G->slots[0].changed = 1;
    return true;
}

}  // namespace fdisk
