// mke2fs: write a new, empty ext2 file system (revision 1, sparse
// superblocks, file types in directory entries, no journal, no resize
// inode): superblock and backups, group descriptors, bitmaps, zeroed inode
// tables, the root directory and lost+found.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "device.h"
#include "messages.h"
#include "mkfs.h"
#include "options.h"
#include "wrappers.h"

namespace {

// Lays out and writes an ext2 file system on a block device or, when forced, another target. The
// applet picks sizes from the volume and the options, settles the group layout in one structure,
// prints it and, unless this is a dry run, writes bitmaps, superblocks with descriptors, inode
// tables and two directories. The writing helpers use a fixed descriptor number, so the target
// must be moved there first. Order matters: the free-block total gathered with the bitmaps goes
// into the superblock, and the inode tables are zeroed before inodes are put in them.
constexpr int E2_FD = 3;
// ext2 reserves inodes 1 to 10. Number 11 goes to lost+found, so group 0 starts with 11 inodes in
// use.
constexpr uint32_t E2_FIRST_INODE = 11;
constexpr uint32_t E2_ROOT_INODE = 2;
constexpr size_t E2_DESC_SIZE = 32;

// Option bits of "cl:b:+f:i:+I:+J:G:N:m:+o:g:L:M:O:r:E:T:U:jnqvFS".
constexpr OptionMask E2_OPT_B = 1u << 2;
constexpr OptionMask E2_OPT_I_RATIO = 1u << 4;
constexpr OptionMask E2_OPT_I_SIZE = 1u << 5;
constexpr OptionMask E2_OPT_DRY = 1u << 20;
constexpr OptionMask E2_OPT_FORCE = 1u << 23;

bool is_power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// Rounds up: 20479 blocks in groups of 8192 give 3 groups. The sum is made in 64 bits, but the
// result must fit in 32.
uint32_t div_up(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Group numbers 0, 1 and the powers of 3, 5 and 7, ascending.
constexpr uint32_t E2_BACKUP_GROUPS[] = {
    0,        1,        3,        5,         7,         9,         25,        27,
    49,       81,       125,      243,       343,       625,       729,       2187,
    2401,     3125,     6561,     15625,     16807,     19683,     59049,     78125,
    117649,   177147,   390625,   531441,    823543,    1594323,   1953125,   4782969,
    5764801,  9765625,  14348907, 40353607,  43046721,  48828125,  129140163, 244140625,
    282475249, 387420489, 1162261467, 1220703125, 1977326743, 3486784401u,
};
static_assert(sizeof E2_BACKUP_GROUPS / sizeof E2_BACKUP_GROUPS[0] == 46);

// The pieces of the layout that the writing steps share.
struct Ext2Layout {
    // blocks counts from block 0, so with 1024-byte blocks it includes the one before
    // first_data_block.
    uint32_t block_size, log, first_data_block, blocks_per_group, blocks;
    uint32_t groups, inodes_per_group, inode_size, itable_blocks, desc_blocks;
    uint32_t lost_found_blocks;
};

uint32_t group_start(const Ext2Layout &l, uint32_t g)
{
    return l.first_data_block + g * l.blocks_per_group;
}

uint32_t group_blocks(const Ext2Layout &l, uint32_t g)
{
    // Only the last group can be short. With 20480 blocks of 1024 bytes, group 2 has 20480 - 1 -
    // 16384 = 4095. g must be below groups, or the subtraction wraps.
    const uint32_t left = l.blocks - l.first_data_block - g * l.blocks_per_group;
    return left < l.blocks_per_group ? left : l.blocks_per_group;
}

}  // namespace

// Binary search over the half-open range [lo, hi), which relies on the table being ascending. The
// layout loop, the descriptors, the superblock copies and the inode-table zeroing all ask this
// function, so that they agree on where a group's bitmaps start.
int ext2_group_has_backup(uint32_t group)
{
    uint32_t lo = 0, hi = sizeof E2_BACKUP_GROUPS / sizeof E2_BACKUP_GROUPS[0];
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (E2_BACKUP_GROUPS[mid] == group)
            return 1;
        if (E2_BACKUP_GROUPS[mid] < group)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

// Bit i lives in byte i / 8, lowest bit first. The first used bits mark what is taken, and the
// last tail bits mark positions beyond the end of the group, so they can't be allocated. With used
// = 3 the first byte becomes 0x07; with tail = 8 the last becomes 0xFF. Both counts are capped at
// the block's bits.
void ext2_make_bitmap(unsigned char *buffer, uint32_t block_size, uint32_t used, uint32_t tail)
{
    memset(buffer, 0, block_size);
    const uint32_t bits = 8 * block_size;
    for (uint32_t i = 0; i < used && i < bits; i++)
        buffer[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    for (uint32_t i = bits - (tail < bits ? tail : bits); i < bits; i++)
        buffer[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
}

// Offsets are absolute bytes and each call seeks first, so callers may write in any order.
void ext2_write_at(uint64_t offset, const void *buffer, size_t length)
{
    fd_seek_or_die(E2_FD, static_cast<off_t>(offset), SEEK_SET);
    fd_write_all_or_die(E2_FD, buffer, length);
}

namespace {

// Zeroes [offset, offset + length): a regular file gets a hole punched
// (it reads back as zeros without a write), anything else zero writes.
void ext2_zero_range(uint64_t offset, uint64_t length, bool regular)
{
    // Punching a hole requires KEEP_SIZE as well. If the file system underneath can't do it, the
    // zero writes below take over.
    if (regular &&
        fallocate(E2_FD, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
        return;
    constexpr size_t chunk = 1 << 20;
    // Allocated on first need and reused for the later groups.
    static unsigned char *zeros;
    if (!zeros)
        zeros = static_cast<unsigned char *>(mem_alloc_zeroed_or_die(chunk));
    fd_seek_or_die(E2_FD, static_cast<off_t>(offset), SEEK_SET);
    while (length) {
        const size_t n = length < chunk ? static_cast<size_t>(length) : chunk;
        fd_write_all_or_die(E2_FD, zeros, n);
        length -= n;
    }
}

// A directory inode: mode 040755, the three times now, size and sector
// count of blocks_used blocks, links, block pointers first.. .
void ext2_fill_dir_inode(unsigned char *inode, uint32_t now, uint32_t block_size, uint32_t links,
                         uint32_t first_block, uint32_t blocks_used)
{
    // Fields not set here keep what the buffer held, so the caller must pass it zeroed.
    disk_put_le16(inode + 0, 040755);
    disk_put_le32(inode + 4, blocks_used * block_size);
    disk_put_le32(inode + 8, now);
    disk_put_le32(inode + 12, now);
    disk_put_le32(inode + 16, now);
    disk_put_le16(inode + 26, links);
    // The count is in 512-byte units whatever the block size: 12 blocks of 1024 bytes give 24.
    disk_put_le32(inode + 28, blocks_used * block_size / 512);
    // Only the 12 direct pointers at offset 40 are meant to be filled, so blocks_used must not
    // exceed 12, and the blocks must be consecutive.
    for (uint32_t i = 0; i < blocks_used; i++)
        disk_put_le32(inode + 40 + 4 * i, first_block + i);
}

// One directory entry; returns the place of the next.
unsigned char *ext2_dir_entry(unsigned char *at, uint32_t inode, uint32_t record, const char *name)
{
    // The name is stored without a terminating NUL. record must cover the 8-byte header and the
    // name, rounded up to 4: both "." and ".." take 12.
    const size_t len = strlen(name);
    disk_put_le32(at, inode);
    disk_put_le16(at + 4, record);
    at[6] = static_cast<unsigned char>(len);
    at[7] = 2;  // directory
    memcpy(at + 8, name, len);
    return at + record;
}

}  // namespace

int mke2fs_applet(int argc, char **argv)
{
    (void)argc;
    int opt_block_size = 0, opt_ratio = 0, opt_inode_size = 0, reserved_percent = 5;
    const char *label = "";
    const OptionMask opts = opt_parse_argv(
        argv, "^cl:b:+f:i:+I:+J:G:N:m:+o:g:L:M:O:r:E:T:U:jnqvFS" "\0" "-1:?2",
        nullptr, &opt_block_size, nullptr, &opt_ratio, &opt_inode_size, nullptr, nullptr,
        nullptr, &reserved_percent, nullptr, nullptr, &label, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr);
    argv += optind;
    const bool dry_run = opts & E2_OPT_DRY;

    // 1. The target.
    const int fd = fd_open_or_die(argv[0], O_WRONLY);
    // From here on the helpers reach the target through E2_FD without being passed a descriptor.
    fd_move_or_die(fd, E2_FD);
    struct stat st;
    fd_stat_or_die(E2_FD, &st, argv[0]);
    if (!S_ISBLK(st.st_mode) && !(opts & E2_OPT_FORCE))
        msg_die("%s: not a block device", argv[0]);
    if (S_ISBLK(st.st_mode) && mnt_lookup_by_path_or_device(argv[0], 0))
        msg_die("can't format mounted filesystem");
    const bool regular = S_ISREG(st.st_mode);

    // 2, 3. Size and the defaults that follow from it.
    const uint64_t size = fd_volume_byte_size_or_die(E2_FD, argv[1], 1024, !dry_run);
    // From 512 MiB up: 4096-byte blocks, 256-byte inodes and one inode per 16384 bytes. Below
    // that: 1024-byte blocks, 128-byte inodes and one inode per 4096 bytes, or per 8192 under 3
    // MiB.
    const bool big = size >= (uint64_t(512) << 20);
    uint32_t bytes_per_inode = big ? 16384 : size >= (uint64_t(3) << 20) ? 4096 : 8192;
    uint32_t inode_size = big ? 256 : 128;
    uint32_t block_size = big ? 4096 : 1024;
    // Block numbers are 32 bits wide. At 16 TiB, 4096-byte blocks would number 2^32, one too many,
    // so the size goes to 8192.
    while (size / block_size > 0xFFFFFFFFu)
        block_size *= 2;

    // 4. Options over the defaults.
    if (opts & E2_OPT_B) {
        const uint32_t b = static_cast<uint32_t>(opt_block_size);
        if (!is_power_of_two(b) || b < 1024 || b > 65536)
            msg_die("blocksize %u is bad", b);
        block_size = b;
    }
    if (opts & E2_OPT_I_SIZE) {
        const uint32_t s = static_cast<uint32_t>(opt_inode_size);
        // Unlike a bad -b or -i, a bad -I is only reported and the default stays. This check needs
        // the final block size, so it follows -b.
        if (is_power_of_two(s) && s > 127 && s <= block_size)
            inode_size = s;
        else
            msg_print_error("-%c is bad", 'I');
    }
    if (opts & E2_OPT_I_RATIO) {
        if (static_cast<uint32_t>(opt_ratio) < block_size)
            msg_die("-%c is bad", 'i');
        bytes_per_inode = static_cast<uint32_t>(opt_ratio);
    }
    // Catches a default ratio that a larger -b has overtaken, such as 16384 bytes per inode with
    // 65536-byte blocks.
    if (bytes_per_inode < block_size)
        msg_die("-%c is bad", 'i');
    const uint64_t block_count = size / block_size;
    if (block_count > 0xFFFFFFFFu)
        msg_die("block count doesn't fit in 32 bits");
    if (block_count < 60)
        msg_die("need >= 60 blocks");
    if (reserved_percent > 50)
        msg_die("-%c is bad", 'm');

    Ext2Layout l{};
    l.block_size = block_size;
    // Stored as the shift from 1024: 0 for 1024-byte blocks, 2 for 4096.
    l.log = static_cast<uint32_t>(__builtin_ctz(block_size)) - 10;
    // The superblock sits at byte 1024, which is block 1 with 1024-byte blocks and inside block 0
    // with larger ones.
    l.first_data_block = block_size == 1024 ? 1 : 0;
    // One bitmap block has 8 * block_size bits, which limits what a group can track.
    l.blocks_per_group = 8 * block_size;
    l.blocks = static_cast<uint32_t>(block_count);
    l.inode_size = inode_size;
    // Capped at 12 so that direct pointers suffice: 1024-byte blocks give 12, 4096-byte blocks
    // give 4.
    l.lost_found_blocks = 16384 / block_size < 12 ? 16384 / block_size : 12;
    const uint32_t reserved =
        static_cast<uint32_t>(uint64_t(l.blocks) * uint32_t(reserved_percent) / 100);

    // 5, 6. Inodes and the group layout; a last group too small to hold
    // its own metadata and some data is dropped.
    uint64_t wanted = block_count * block_size / bytes_per_inode;
    if (wanted < 12)
        wanted = 12;
    for (;;) {
        const uint32_t data = l.blocks - l.first_data_block;
        l.groups = div_up(data, l.blocks_per_group);
        const uint32_t rest = data % l.blocks_per_group;
        // Trace for 20 MiB with 1024-byte blocks: 20480 blocks, 3 groups, rest 4095, wanted 5120,
        // so 1707 inodes per group before rounding.
        uint64_t ipg = (wanted + l.groups - 1) / l.groups;
        if (ipg < 16)
            ipg = 16;
        if (ipg > l.blocks_per_group)
            ipg = l.blocks_per_group;
        // Rounds up to fill whole table blocks, then down to a multiple of 8 for whole bitmap
        // bytes. 1707 inodes of 128 bytes need 214 blocks, which hold 1712.
        ipg = (ipg * inode_size + block_size - 1) / block_size * block_size / inode_size;
        l.inodes_per_group = static_cast<uint32_t>(ipg) & ~7u;
        l.itable_blocks = div_up(uint64_t(l.inodes_per_group) * inode_size, block_size);
        l.desc_blocks = div_up(l.groups, block_size / E2_DESC_SIZE);
        // Two bitmaps in any group, plus a superblock and the descriptors where the last group
        // carries a backup.
        const uint32_t overhead =
            l.itable_blocks + (ext2_group_has_backup(l.groups - 1) ? l.desc_blocks + 3 : 2);
        // A short last group stays only if 50 blocks remain beyond its metadata. Otherwise it is
        // cut off and the pass repeats, since fewer groups change the inodes per group and the
        // descriptor blocks.
        if (rest == 0 || rest >= overhead + 50)
            break;
        l.blocks -= rest;
    }
    if (l.blocks != block_count)
        printf("warning: %u blocks unused\n\n", static_cast<uint32_t>(block_count - l.blocks));

    // 7. The summary.
    const uint32_t inodes = l.inodes_per_group * l.groups;
    printf("Filesystem label=%s\nOS type: Linux\nBlock size=%u (log=%u)\nFragment size=%u (log=%u)\n"
           "%u inodes, %u blocks\n%u blocks (%u%%) reserved for the super user\n"
           "First data block=%u\nMaximum filesystem blocks=%u\n%u block groups\n"
           "%u blocks per group, %u fragments per group\n%u inodes per group",
           label, block_size, l.log, block_size, l.log, inodes, l.blocks, reserved,
           reserved_percent, l.first_data_block,
           (block_size / 32) * l.desc_blocks * l.blocks_per_group, l.groups, l.blocks_per_group,
           l.blocks_per_group, l.inodes_per_group);
    if (l.groups > 1) {
        const char *sep = "\nSuperblock backups stored on blocks:\n\t";
        for (uint32_t g = 1; g < l.groups; g++) {
            if (!ext2_group_has_backup(g))
                continue;
            printf("%s%u", sep, group_start(l, g));
            sep = ", ";
        }
    }
    printf("\n");
    // Leaves before the first write to the target.
    if (dry_run)
        return 0;
    fflush(stdout);

    // 8. Descriptors and bitmaps.
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    const size_t desc_bytes = size_t(l.desc_blocks) * block_size;
    std::unique_ptr<unsigned char[]> descs(new unsigned char[desc_bytes]());
    std::unique_ptr<unsigned char[]> block(new unsigned char[block_size]);
    uint64_t free_blocks = 0;
    for (uint32_t g = 0; g < l.groups; g++) {
        const uint32_t s = group_start(l, g);
        // Superblock and descriptor blocks at the head of the group; without a backup the bitmaps
        // come first.
        const uint32_t k = ext2_group_has_backup(g) ? l.desc_blocks + 1 : 0;
        uint32_t used = l.itable_blocks + k + 2;
        // Group 0 also holds the root directory's block and lost+found. In the 20 MiB case it uses
        // 214 + 2 + 2 + 13 = 231 of 8192 blocks, leaving 7961 free.
        if (g == 0)
            used += l.lost_found_blocks + 1;
        const uint32_t in_group = group_blocks(l, g);
        const uint32_t free_here = in_group - used;
        const uint32_t free_inodes = g == 0 ? l.inodes_per_group - E2_FIRST_INODE
                                            : l.inodes_per_group;
        unsigned char *d = descs.get() + size_t(g) * E2_DESC_SIZE;
        // Block bitmap, inode bitmap and inode table follow one another; the writes below and the
        // zeroing in step 10 must use the same places.
        disk_put_le32(d + 0, s + k);
        disk_put_le32(d + 4, s + k + 1);
        disk_put_le32(d + 8, s + k + 2);
        disk_put_le16(d + 12, free_here);
        disk_put_le16(d + 14, free_inodes);
        // Directories in the group: the root and lost+found.
        disk_put_le16(d + 16, g == 0 ? 2 : 0);
        free_blocks += free_here;

        ext2_make_bitmap(block.get(), block_size, used, l.blocks_per_group - in_group);
        ext2_write_at(uint64_t(s + k) * block_size, block.get(), block_size);
        // The inode bitmap has a full block of bits but only inodes_per_group inodes, so the
        // excess is marked as taken.
        ext2_make_bitmap(block.get(), block_size, l.inodes_per_group - free_inodes,
                         8 * block_size - l.inodes_per_group);
        ext2_write_at(uint64_t(s + k + 1) * block_size, block.get(), block_size);
    }

    // 9. The superblock and its backups.
    unsigned char sb[1024] = {};
    disk_put_le32(sb + 0, inodes);
    disk_put_le32(sb + 4, l.blocks);
    disk_put_le32(sb + 8, reserved);
    disk_put_le32(sb + 12, static_cast<uint32_t>(free_blocks));
    disk_put_le32(sb + 16, inodes - E2_FIRST_INODE);
    disk_put_le32(sb + 20, l.first_data_block);
    disk_put_le32(sb + 24, l.log);
    disk_put_le32(sb + 28, l.log);
    disk_put_le32(sb + 32, l.blocks_per_group);
    disk_put_le32(sb + 36, l.blocks_per_group);
    disk_put_le32(sb + 40, l.inodes_per_group);
    disk_put_le32(sb + 48, now);
    disk_put_le16(sb + 56, 0xEF53);
    disk_put_le16(sb + 58, 1);
    disk_put_le16(sb + 60, 1);
    disk_put_le32(sb + 64, now);
    disk_put_le32(sb + 68, 15552000);
    disk_put_le32(sb + 76, 1);
    disk_put_le32(sb + 84, E2_FIRST_INODE);
    disk_put_le16(sb + 88, inode_size);
    disk_put_le32(sb + 92, 0x20);
    // Announces file types in directory entries, matching the type byte that ext2_dir_entry
    // writes.
    disk_put_le32(sb + 96, 2);
    disk_put_le32(sb + 100, 1);
    uuid_make_random_v4(sb + 104);
    // Must follow the UUID, whose last byte spreads the mount-count limit over 20 to 39.
    disk_put_le16(sb + 54, sb[104 + 15] % 20 + 20);
    // The field has 16 bytes; copying at most 15 leaves a terminating NUL, and longer labels are
    // cut.
    strncpy(reinterpret_cast<char *>(sb + 120), label, 15);
    uuid_make_random_v4(sb + 236);
    sb[252] = 1;
    disk_put_le32(sb + 264, now);
    if (inode_size != 128) {
        disk_put_le16(sb + 348, 28);
        disk_put_le16(sb + 350, 28);
    }
    disk_put_le32(sb + 352, 2);
    for (uint32_t g = 0; g < l.groups; g++) {
        if (!ext2_group_has_backup(g))
            continue;
        const uint32_t s = group_start(l, g);
        // The primary copy is at byte 1024 for any block size; backups start their group's first
        // block. The descriptors follow in the next block either way.
        ext2_write_at(g == 0 ? 1024 : uint64_t(s) * block_size, sb, sizeof sb);
        ext2_write_at(uint64_t(s + 1) * block_size, descs.get(), desc_bytes);
    }

    // 10. Inode tables.
    for (uint32_t g = 0; g < l.groups; g++) {
        const uint32_t k = ext2_group_has_backup(g) ? l.desc_blocks + 1 : 0;
        // Must come before step 11, which writes two inodes into group 0's table.
        ext2_zero_range(uint64_t(group_start(l, g) + k + 2) * block_size,
                        uint64_t(l.itable_blocks) * block_size, regular);
    }

    // 11, 12. The root directory and lost+found inodes.
    const uint32_t itable = l.first_data_block + l.desc_blocks + 3;
    const uint32_t root_block = itable + l.itable_blocks;
    std::unique_ptr<unsigned char[]> inode(new unsigned char[inode_size]());
    // Three links: the root's own "." and "..", and the ".." in lost+found.
    ext2_fill_dir_inode(inode.get(), now, block_size, 3, root_block, 1);
    // Inode numbers start at 1, so inode n is at index n - 1 of the table.
    ext2_write_at(uint64_t(itable) * block_size + (E2_ROOT_INODE - 1) * inode_size, inode.get(),
                  inode_size);
    memset(inode.get(), 0, inode_size);
    // Two links: its own "." and its name in the root directory.
    ext2_fill_dir_inode(inode.get(), now, block_size, 2, root_block + 1, l.lost_found_blocks);
    ext2_write_at(uint64_t(itable) * block_size + (E2_FIRST_INODE - 1) * inode_size, inode.get(),
                  inode_size);

    // 13. lost+found's blocks.
    memset(block.get(), 0, block_size);
    // An entry with inode 0 is unused; its record spans the block, so the later blocks read as
    // empty directory space.
    disk_put_le16(block.get() + 4, block_size);
    for (uint32_t i = 1; i < l.lost_found_blocks; i++)
        ext2_write_at(uint64_t(root_block + 1 + i) * block_size, block.get(), block_size);
    memset(block.get(), 0, block_size);
    unsigned char *at = ext2_dir_entry(block.get(), E2_FIRST_INODE, 12, ".");
    // The last record is stretched to the end of the block, because the records of a directory
    // block must fill it exactly.
    ext2_dir_entry(at, E2_ROOT_INODE, block_size - 12, "..");
    ext2_write_at(uint64_t(root_block + 1) * block_size, block.get(), block_size);

    // 14. The root block.
    memset(block.get(), 0, block_size);
    at = ext2_dir_entry(block.get(), E2_ROOT_INODE, 12, ".");
    at = ext2_dir_entry(at, E2_ROOT_INODE, 12, "..");
    // The two 12-byte records before it leave block_size - 24 for this one.
    ext2_dir_entry(at, E2_FIRST_INODE, block_size - 24, "lost+found");
    ext2_write_at(uint64_t(root_block) * block_size, block.get(), block_size);

    fd_close_or_die(E2_FD);
    return 0;
}
