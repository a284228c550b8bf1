// fdisk's SGI volume header.
//
// Sixteen partitions in 512-byte blocks, a boot file name and a directory of
// fifteen volume entries in the first sector.  Stored big-endian; a header
// found in the other order is kept that way.  Slot 9 is the volume header
// itself (type 0), slot 11 the entire volume (type 6).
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

// Edits an SGI volume header in place in G->label_sector, reaching its multi-byte fields through
// helpers that follow one byte-order flag. sgi_detect or sgi_create_label sets that flag, so one
// of them has to run before the fields mean anything. New partitions go in through
// sgi_set_partition, which calls sgi_verify; that walk sorts the partitions by first block and
// refills the list of free ranges from which sgi_new_partition offers space. Changes stay in
// memory until sgi_write_table computes the checksum and writes the block.
bool g_sgi_big = true;  // byte order of the SGI header in the buffer

constexpr uint32_t SGI_MAGIC = 0x0BE5A941;
// Byte offsets into the header, which leave no gap towards the end: 15 directory entries of 16
// bytes run from 72 to 312, and 16 partitions of 12 bytes from 312 to 504, where the checksum
// sits.
constexpr size_t SGI_BOOTFILE = 8, SGI_PCYL = 28, SGI_SPARE_CYL = 27,
                 SGI_HEADS = 32, SGI_SECTORS = 38, SGI_BYTES = 40, SGI_INTERLEAVE = 42, SGI_FLAGS = 44,
                 SGI_RETRIES = 52, SGI_VOLDIR = 72, SGI_PARTS = 312, SGI_CSUM = 504;
// Seventeen ranges are enough: at most one gap in front of each of the 16 partitions and one after
// the last.
constexpr unsigned SGI_DIR_ENTRIES = 15, SGI_FREE_MAX = 17;
constexpr unsigned SGI_VOLHDR_SLOT = 8, SGI_VOLUME_SLOT = 10;  // partitions 9 and 11


// A run of blocks that no partition covers, apart from entire-volume entries, which do not count
// as covering anything.
struct SgiFreeRange {
    uint32_t start, end;  // end exclusive
};
// Sorted by start, as the walk in sgi_verify finds them. The list is a result of the last walk, so
// anything that uses it must call sgi_verify after the partitions change.
SgiFreeRange g_sgi_free[SGI_FREE_MAX];
unsigned g_sgi_free_count;

uint32_t sgi_get16(const unsigned char *p) { return g_sgi_big ? disk_get_be16(p) : disk_get_le16(p); }
uint32_t sgi_get32(const unsigned char *p) { return g_sgi_big ? disk_get_be32(p) : disk_get_le32(p); }

}  // namespace

void sgi_put16(unsigned char *p, uint32_t v)
{
    if (g_sgi_big)
        disk_put_be16(p, v);
    else
        disk_put_le16(p, v);
}

namespace {

void sgi_put32(unsigned char *p, uint32_t v)
{
    if (g_sgi_big)
        disk_put_be32(p, v);
    else
        disk_put_le32(p, v);
}

// An entry holds three 32-bit words: block count, first block and type. Slot 10, partition 11,
// starts at 312 + 120 = 432.
unsigned char *sgi_part(unsigned i) { return sgi() + SGI_PARTS + 12 * size_t(i); }
// A directory entry is an 8-byte name, then a sector number at 8 and a length in bytes at 12.
unsigned char *sgi_dir(unsigned i) { return sgi() + SGI_VOLDIR + 16 * size_t(i); }

}  // namespace

uint32_t sgi_get_num_blocks(unsigned i) { return sgi_get32(sgi_part(i)); }
uint32_t sgi_get_start_block(unsigned i) { return sgi_get32(sgi_part(i) + 4); }
unsigned sgi_get_type(unsigned i) { return sgi_get32(sgi_part(i) + 8); }
unsigned sgi_get_boot_partition() { return sgi_get16(sgi() + SGI_BOOT_PART); }
unsigned sgi_get_swap_partition() { return sgi_get16(sgi() + SGI_SWAP_PART); }
// Whole cylinders only, so blocks past the last full cylinder are not part of the disk for this
// label. The product is formed in 64 bits and cut to 32; sgi_create_label limits the cylinders so
// that it fits.
uint32_t sgi_get_disk_size() { return uint32_t(uint64_t(G->heads) * G->sectors * G->cylinders); }
// A length of 0 marks a free slot, since type 0 is a real type here.
bool sgi_slot_in_use(unsigned i) { return sgi_get_num_blocks(i) != 0; }

// The negated sum of the 128 words: 0 for a valid header.
uint32_t sgi_checksum(const unsigned char *buffer)
{
    // The words are read in the header's byte order, so g_sgi_big must be right first. The sum
    // includes the checksum word: with that word at 0 the result is the value to store, and once
    // stored the whole adds up to 0 modulo 2^32.
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; i += 4)
        sum += sgi_get32(buffer + i);
    return 0u - sum;
}

int sgi_detect()
{
    // The magic is read as little-endian on purpose: a big-endian header then shows it
    // byte-swapped. The flag is set before the checksum is taken because the sum depends on it.
    const uint32_t m = disk_get_le32(sgi());
    if (m == __builtin_bswap32(SGI_MAGIC))
        g_sgi_big = true;
    else if (m == SGI_MAGIC)
        g_sgi_big = false;
    else
        return 0;
    // A wrong checksum is only reported. The header is still used, and sgi_write_table puts in a
    // fresh sum.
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

void sgi_bootfile(char out[17])
{
    // A 16-character name fills the field and leaves no terminator, so the copy has room for 17.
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
    // Sixteen characters are allowed because the field needs no terminator.
    if (len > 16) {
        puts("\nName of Bootfile too long (>16 bytes)");
        return 0;
    }
    if (name[0] != '/') {
        puts("\nBootfile must have a fully qualified pathname");
        return 0;
    }
    // The compare stops at 16 bytes since the stored name may have no zero after it.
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
    // Even a silent call has this side effect: the free list is emptied and built again, which is
    // why sgi_new_partition calls it before asking for a start.
    g_sgi_free_count = 0;
    const uint32_t disk = sgi_get_disk_size();
    unsigned order[SGI_SLOTS], n = 0;
    for (unsigned i = 0; i < SGI_SLOTS; i++)
        if (sgi_get_num_blocks(i)) {
            // Insertion sort into block order, used slots only. Among entries equal in start and
            // length the lower slot stays first.
            unsigned k = n++;
            for (; k > 0 && sgi_partition_compare(i, order[k - 1]); k--)
                order[k] = order[k - 1];
            order[k] = i;
        }
    if (!n) {
        if (report)
            puts("No partitions defined");
        // With no partitions the whole disk is one free range. A disk of size 0 has no gap to
        // offer and returns 0.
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
        // The sort puts the largest entry at block 0 first, so a proper entire-disk entry must be
        // at the head of the order.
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
    // The walk keeps the highest block reached so far and the slot that reached it. With 0-100,
    // 50-80 and 90-120 (ends exclusive), the second overlaps the first by 30 blocks and leaves the
    // mark at 100, so the third is still compared with the first and overlaps it by 10.
    uint64_t end = 0;
    unsigned last = 0;
    for (unsigned k = 0; k < n; k++) {
        const unsigned i = order[k];
        // The entire-volume entry overlaps everything by design, so it takes no part. A disk with
        // only that entry therefore counts as wholly free.
        if (sgi_get_type(i) == 6)
            continue;
        const uint64_t s = sgi_get_start_block(i), e = s + sgi_get_num_blocks(i);
        if (s < end) {
            // The shared part ends where the shorter of the two ends.
            if (report)
                printf("Partitions %u and %u overlap by %u sectors\n", last + 1, i + 1,
                       unsigned((e < end ? e : end) - s));
            overlap = true;
        } else if (s > end) {
            if (report)
                printf("Unused gap of %u sectors - sectors %u-%u\n", unsigned(s - end), unsigned(end),
                       unsigned(s - 1));
            // The gap runs from the mark up to the start of this partition: a mark of 120 and a
            // start of 200 make 80 free blocks, 120 to 199.
            sgi_free_list_add(uint32_t(end), uint32_t(s));
            gap = true;
        }
        // Only a partition that reaches further moves the mark; one nested inside another must not
        // pull it back.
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
        // Both numbers are slot indexes from 0 read out of the header, so they are checked against
        // the table size before the slot is looked at.
        if (boot >= SGI_SLOTS || !sgi_get_num_blocks(boot))
            puts("\nThe boot partition does not exist");
        if (swap >= SGI_SLOTS || !sgi_get_num_blocks(swap))
            puts("\nThe swap partition does not exist");
        else if (sgi_get_type(swap) != 3 && sgi_get_type(swap) != 0x82)
            puts("\nThe swap partition has no swap type");
        char name[17];
        sgi_bootfile(name);
        // Passing false matters, because the name comes from the header and would otherwise be
        // equal to itself and be refused.
        if (strcmp(name, "/unix") != 0 && sgi_check_bootfile(name, false))
            puts("\tYou have chosen an unusual boot file name");
    }
    // An overlap outweighs any gap, so -1 can come with a filled free list.
    return overlap ? -1 : gap ? 1 : 0;
}

// Stores the entry whether or not it overlaps another; an overlap is only announced. The check
// also brings the free list up to date.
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
    // Takes slot 10, partition 11, when it is free, or the next free slot after it. If all of them
    // are used nothing is added.
    for (unsigned i = SGI_VOLUME_SLOT; i < SGI_SLOTS; i++)
        if (!sgi_get_num_blocks(i)) {
            sgi_set_partition(i, 0, sgi_get_disk_size(), 6);
            return;
        }
}

void sgi_set_volume_header()
{
    // The volume header gets five cylinders, which is 80325 blocks with 255 heads and 63 sectors.
    // On a disk no larger than that it is left out.
    const uint32_t blocks = 5 * G->heads * G->sectors;
    for (unsigned i = SGI_VOLHDR_SLOT; i < SGI_SLOTS; i++)
        if (!sgi_get_num_blocks(i)) {
            if (blocks < sgi_get_disk_size())
                sgi_set_partition(i, 0, blocks, 0);
            return;
        }
}

// Builds a fresh big-endian header in the buffer. The order counts: the size and the old DOS
// entries are read first, then the buffer is cleared, then the geometry is stored in G, and only
// then are partitions added, as their sizes come from that geometry.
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
        // The kernel reports 512-byte sectors, so a cylinder is scaled to the same unit. A zero
        // product gives 0 cylinders in place of a division by zero.
        const uint64_t per_cyl = uint64_t(heads) * sectors * (G->sector_size / 512);
        cylinders = per_cyl ? uint64_t(size) / per_cyl : 0;
    } else {
        cylinders = have_geo ? geo.cylinders : G->cylinders;
        printf("Warning: BLKGETSIZE ioctl failed on %s.  Using geometry cylinder value of %u.\n"
               "This value may be truncated for devices > 33.8 GB.\n",
               G->disk, unsigned(cylinders));
    }
    const uint64_t per_track_set = uint64_t(heads) * sectors;
    // Keeps the disk size within 32 bits, the width of the block fields. With 16065 blocks to a
    // cylinder the limit is 267349 cylinders.
    if (per_track_set && cylinders * per_track_set > 0xFFFFFFFFu)
        cylinders = 0xFFFFFFFFu / per_track_set;
    struct {
        uint32_t start, size;
        unsigned type;
    } kept[4] = {};
    // The DOS table lies in the same buffer as the new header and would be lost in the memset
    // below, so its entries are copied out first.
    if (dos_sector_has_signature(sgi()))
        for (unsigned i = 0; i < 4; i++) {
            const unsigned char *e = sgi() + 446 + 16 * i;
            if (e[4]) {
                kept[i] = {entry_start(e), entry_size(e), e[4]};
                printf("Trying to keep parameters of partition %u\n", i + 1);
            }
        }
    // Set before the first store, or a little-endian header seen earlier would decide the order of
    // the new one.
    g_sgi_big = true;
    memset(sgi(), 0, sizeof G->label_sector);
    for (unsigned i = 0; i < FD_MAX_SLOTS; i++)
        G->slots[i].changed = 0;
    sgi_put32(sgi(), SGI_MAGIC);
    // Slot indexes count from 0, so swap is partition 2, while the boot field stays 0 and means
    // partition 1.
    sgi_put16(sgi() + SGI_SWAP_PART, 1);
    memcpy(sgi() + SGI_BOOTFILE, "/unix", 5);
    // sgi_get_disk_size multiplies these three, so they must be in place before the entire-disk
    // entry is made.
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
    // The entire-disk entry goes first so that it has slot 10 before the volume header looks for a
    // free slot.
    sgi_set_entire_disk();
    sgi_set_volume_header();
    // Old partitions return under their own numbers with their DOS type codes unchanged. One that
    // started at sector 63 lies inside the volume header's blocks, in which case the overlap
    // message appears.
    for (unsigned i = 0; i < 4; i++)
        if (kept[i].size)
            sgi_set_partition(i, kept[i].start, kept[i].size, kept[i].type);
}

namespace {

// Rounds blocks up to display units: with 16065 blocks per cylinder, 80325 gives 5 and 80326 gives
// 6. When units are sectors the number is unchanged.
uint32_t sgi_round(uint64_t s) { return uint32_t((s + G->units - 1) / G->units); }

}  // namespace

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
    // The name column is never narrower than its heading "Device".
    if (w < 6)
        w = 6;
    printf("----- partitions -----\nPt# %*s  Info     Start       End   Sectors  Id  System\n", w + 2, "Device");
    const unsigned boot = sgi_get_boot_partition(), swap = sgi_get_swap_partition();
    for (unsigned i = 0; i < SGI_SLOTS; i++) {
        const uint32_t blocks = sgi_get_num_blocks(i);
        if (!blocks)
            continue;
        // Held in 64 bits because the start and length read from disk may add up to more than 32
        // bits.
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
        // A length of 0 marks an unused directory entry.
        if (!bytes)
            continue;
        char name[9];
        // An 8-character name has no terminator on disk, so one is added to the copy.
        memcpy(name, d, 8);
        name[8] = '\0';
        printf("%2u: %-10s sector%5u size%8u\n", i, name, sgi_get32(d + 8), bytes);
    }
}

// Adds a partition to a free slot. The entire-volume slot may span the disk, while any other
// partition has to start inside a free range and is cut off at that range's end.
void sgi_new_partition()
{
    const unsigned n = fdisk_ask_partition_number(false, SGI_SLOTS);
    // The type follows from the slot: entire volume for partition 11, volume header for partition
    // 9, Linux native for the rest.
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
    // Refills the free list for the questions below. A result of 0 does not stop an entire-volume
    // entry, since such entries are left out of the coverage.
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
    // With a size of 0, the last unit computed below would wrap round to the largest 32-bit value.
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
        // The default start is the first free range, rounded up to a whole unit.
        const uint32_t low = sgi_round(g_sgi_free[0].start);
        const uint32_t top = sgi_round(disk) - 1;
        // Rounding can push the default past the last unit; the upper limit is then raised to
        // match so that the range is not empty.
        first = uint64_t(fdisk_read_number(low, low, top < low ? low : top, 0, text)) * G->units;
        unsigned r = 0;
        // Finds the free range holding the chosen start; that range's end then limits the
        // partition.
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
    // The base is the first unit, so +4 from cylinder 5 ends at cylinder 9. That makes five
    // cylinders, blocks 80325 to 160649.
    const uint64_t last = fdisk_read_number(sgi_round(first), high, high, sgi_round(first), text);
    uint64_t end = (last + 1) * G->units;  // one past the last sector
    // The last unit may be only partly free. With a range ending at 100000 and 16065 blocks per
    // cylinder, the highest answer is 6, whose end of 112455 is cut back to 100000.
    if (end > stop)
        end = stop;
    // At least one block, since a length of 0 would make the slot count as free.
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
    const unsigned code = fdisk_ask_type_code(fdisk_type_table_current());
    // Advice only; the chosen code is still stored.
    if ((i == SGI_VOLHDR_SLOT && code != 0) || (i == SGI_VOLUME_SLOT && code != 6))
        printf("Consider leaving partition 9 as volume header (0),\nand partition 11 as entire volume (6)"
               "as IRIX expects it\n");
    // Block 0 is where the volume header belongs, so another type there needs an exact, upper-case
    // YES. Types 0 and 6 pass without the question.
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
        // Changing to or from type 6 alters what sgi_verify counts as covered. The free list is
        // not rebuilt here; sgi_new_partition does that itself before using it.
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
    // Typing the current name again ends here without a message, and the header is not marked as
    // changed.
    if (!sgi_check_bootfile(G->input))
        return;
    // Clears the whole field so that a shorter name leaves no tail of the old one: going from
    // "/unix.save" to "/unix" would otherwise keep ".save".
    memset(sgi() + SGI_BOOTFILE, 0, 16);
    memcpy(sgi() + SGI_BOOTFILE, G->input, strlen(G->input));
    printf("\n\tBootfile is changed to \"%s\"\n", G->input);
    // The header has no change flag of its own, so slot 0 carries it.
    G->slots[0].changed = 1;
}

// Puts an entry of 512 bytes at block 2 into the first directory place, over whatever was there.
// The name fills its 8 bytes without a terminator. sgi_write_table looks for this name and then
// writes the block it points to.
void sgi_set_sgilabel_entry()
{
    unsigned char *d = sgi_dir(0);
    memcpy(d, "sgilabel", 8);
    sgi_put32(d + 8, 2);
    sgi_put32(d + 12, 512);
    G->slots[0].changed = 1;
}


void sgi_write_table()
{
    // The checksum comes last, after all other changes, and its own word must be 0 while the sum
    // is taken.
    sgi_put32(sgi() + SGI_CSUM, 0);
    sgi_put32(sgi() + SGI_CSUM, sgi_checksum(sgi()));
    fdisk_write_block512(0, sgi());
    const unsigned char *d = sgi_dir(0);
    // The information block is written only when the first directory entry bears this name, and it
    // goes to the block number held in that entry.
    if (memcmp(d, "sgilabel", 8) == 0) {
        unsigned char info[512] = {};
        sgi_put32(info, 0x00072959);
        sgi_put32(info + 16, 0xFFFFFFFF);
        sgi_put16(info + 20, 0xFFFF);
        sgi_put16(info + 22, 1);
        // The lengths of the text copies in this block include the terminating zero.
        memcpy(info + 94, "IBM OEM 0662S12         3 30", 29);
        memcpy(info + 144, "0000", 5);
        sgi_put16(info + 282, 0x1210);
        memcpy(info + 284, "Sfx version 5.3, Oct 18, 1994", 30);
        fdisk_write_block512(sgi_get32(d + 8), info);
    }
    // Reached only after the writes have succeeded, because a failed seek or write does not return
    // here. Until then the flags still show the changes as unwritten.
    for (unsigned i = 0; i < SGI_SLOTS; i++)
        G->slots[i].changed = 0;
}


}  // namespace fdisk
