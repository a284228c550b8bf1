// Volume identification and findfs.
//
// A probe reads what it needs through volume_read: everything inside the
// first 0x11000 bytes comes from one buffer filled from offset 0, anything
// further out from a second buffer that holds one range at a time.  The
// probers below each look at one kind of volume; the first that knows the
// device sets its label and UUID.
#include "volume_id.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "digest.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "treewalk.h"
#include "wrappers.h"

namespace {

// These helpers build numbers byte by byte, so on-disk fields can be read at any alignment and on
// a host of either byte order.
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }

// The text's terminator is not compared; p must have at least strlen(text) readable bytes.
bool bytes_are(const uint8_t *p, const char *text) { return memcmp(p, text, strlen(text)) == 0; }

// Reads exactly length bytes at offset; false on error or end of file.
bool read_exact_at(int fd, uint8_t *buffer, size_t length, uint64_t offset)
{
    // pread may return fewer bytes than asked, so the loop moves on by what arrived. An
    // interrupted call is repeated, and end of file before length bytes is a failure.
    while (length > 0) {
        const ssize_t n = pread(fd, buffer, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer += n;
        length -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

}  // namespace

// ---- Reading ------------------------------------------------------------------

void volume_release_buffers(VolumeProbe *probe)
{
    // Every pointer volume_read handed out for this probe is dead after this. Label, UUID and the
    // error flag stay, and a later read allocates afresh.
    free(probe->small);
    free(probe->large);
    probe->small = probe->large = nullptr;
    probe->small_length = probe->large_length = 0;
}

// Returns a pointer into one of the probe's buffers, or null. The caller does not own it: a later
// read outside the held far range overwrites the second buffer, and a failed read frees both.
// Callers therefore take out or copy what they need before reading again.
const uint8_t *volume_read(VolumeProbe *probe, uint64_t offset, size_t length)
{
    const uint64_t end = offset + length;
    if (end <= VOLUME_SMALL_BUFFER) {
        if (!probe->small)
            probe->small = static_cast<uint8_t *>(mem_alloc_or_die(VOLUME_SMALL_BUFFER));
        // The first buffer grows from the front and only the missing tail is read: after 512
        // bytes, a request ending at 1536 reads 1024 bytes at offset 512.
        if (probe->small_length < end) {
            if (!read_exact_at(probe->fd, probe->small + probe->small_length,
                               size_t(end - probe->small_length), probe->small_length))
                goto failed;
            probe->small_length = size_t(end);
        }
        return probe->small + offset;
    }
    // An oversized request is refused without touching the buffers or the error flag.
    if (length > VOLUME_LARGE_LIMIT)
        return nullptr;
    // A range lying wholly inside the one already held needs no new read.
    if (probe->large && offset >= probe->large_offset &&
        end <= probe->large_offset + probe->large_length)
        return probe->large + (offset - probe->large_offset);
    if (!probe->large)
        probe->large = static_cast<uint8_t *>(mem_alloc_or_die(VOLUME_LARGE_LIMIT));
    probe->large_length = 0;
    if (!read_exact_at(probe->fd, probe->large, length, offset))
        goto failed;
    probe->large_offset = offset;
    probe->large_length = length;
    return probe->large;
failed:
    // A failure that starts in the first 64 KiB means the device itself is unreadable or tiny, and
    // volume_probe gives up on it. A failure further out may just mean that this format's
    // structure does not fit.
    if (offset < 0x10000)
        probe->error = true;
    volume_release_buffers(probe);
    return nullptr;
}

// ---- Labels and UUIDs -----------------------------------------------------------

void volume_set_label(VolumeProbe *probe, const void *bytes, size_t length)
{
    // Leaves room for the terminator; longer labels are cut.
    if (length > VOLUME_LABEL_SIZE - 1)
        length = VOLUME_LABEL_SIZE - 1;
    const char *text = static_cast<const char *>(bytes);
    size_t n = strnlen(text, length);
    // On-disk labels are padded to a fixed width, so trailing blanks and the control characters 9
    // to 13 go: "DATA" plus seven spaces becomes "DATA".
    while (n > 0 && (text[n - 1] == ' ' || (text[n - 1] >= 9 && text[n - 1] <= 13)))
        n--;
    memcpy(probe->label, text, n);
    probe->label[n] = '\0';
}

// Converts UTF-16 to UTF-8 until a zero unit, the end of the input or a full label. Unlike
// volume_set_label it keeps trailing spaces.
void volume_set_label_utf16(VolumeProbe *probe, const void *bytes, bool big_endian,
                            size_t byte_count)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    size_t out = 0;
    for (size_t i = 0; i + 1 < byte_count; i += 2) {
        const unsigned c = big_endian ? be16(p + i) : le16(p + i);
        if (c == 0)
            break;
        const size_t need = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        // Checked for the whole character, so a label that is too long ends between characters and
        // not inside one.
        if (out + need > VOLUME_LABEL_SIZE - 1)
            break;
        if (need == 1) {
            probe->label[out++] = char(c);
        } else if (need == 2) {
            // For U+00E9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            probe->label[out++] = char(0xC0 | c >> 6);
            probe->label[out++] = char(0x80 | (c & 0x3F));
        } else {
            probe->label[out++] = char(0xE0 | c >> 12);
            probe->label[out++] = char(0x80 | ((c >> 6) & 0x3F));
            probe->label[out++] = char(0x80 | (c & 0x3F));
        }
    }
    probe->label[out] = '\0';
}

void volume_set_uuid(VolumeProbe *probe, const void *bytes, VolumeUuidFormat format)
{
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    const size_t count = format == UUID_SERIAL4 ? 4 : format == UUID_SERIAL8 ? 8
                       : format == UUID_BYTES16 ? 16 : 36;
    size_t i = 0;
    // An identifier of all zero bytes means none was assigned; the probe's uuid is then left as it
    // was.
    while (i < count && b[i] == 0)
        i++;
    if (i == count)
        return;
    char *u = probe->uuid;
    switch (format) {
    case UUID_SERIAL4:
        // The serial is stored low byte first, so bytes 78 56 34 12 print as 1234-5678.
        snprintf(u, VOLUME_UUID_SIZE, "%02X%02X-%02X%02X", b[3], b[2], b[1], b[0]);
        break;
    case UUID_SERIAL8:
        snprintf(u, VOLUME_UUID_SIZE, "%02X%02X%02X%02X%02X%02X%02X%02X", b[7], b[6], b[5],
                 b[4], b[3], b[2], b[1], b[0]);
        break;
    case UUID_BYTES16:
        // These bytes are printed in stored order and in lower case, unlike the two serial forms.
        snprintf(u, VOLUME_UUID_SIZE,
                 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                 b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                 b[13], b[14], b[15]);
        break;
    case UUID_TEXT36:
        // The field is already text; exactly 36 characters are taken and the terminator is added
        // here.
        memcpy(u, b, 36);
        u[36] = '\0';
        break;
    }
}

// ---- Probers (0: recognised) ----------------------------------------------------

namespace {

// The superblock looked for here sits near the end of the device, in the last full 64 KiB block.
// For size 1000000 (0xF4240) the offset is 0xF0000 - 0x10000 = 0xE0000.
int probe_md_raid(VolumeProbe *p, uint64_t size)
{
    // Smaller devices would make the subtraction below wrap around.
    if (size < 0x10000)
        return -1;
    const uint8_t *b = volume_read(p, (size & ~uint64_t(0xFFFF)) - 0x10000, 2048);
    if (!b || le32(b) != 0xA92B4EFC)
        return -1;
    uint8_t uuid[16];
    // The UUID is stored in two pieces, the first four bytes apart from the other twelve.
    memcpy(uuid, b + 20, 4);
    memcpy(uuid + 4, b + 52, 12);
    volume_set_uuid(p, uuid, UUID_BYTES16);
    return 0;
}

int probe_luks(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 0, 208);
    if (!b || memcmp(b, "LUKS\xba\xbe", 6) != 0)
        return -1;
    volume_set_uuid(p, b + 168, UUID_TEXT36);
    return 0;
}

// The first volume-label entry of a FAT directory: 1 found, 0 the
// directory ended, -1 search on.
int fat_find_label_entry(VolumeProbe *p, const uint8_t *entries, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const uint8_t *e = entries + i * 32;
        if (e[0] == 0)
            return 0;
        // 0xE5 marks a deleted entry, whose old contents must not be taken for a label.
        if (e[0] == 0xE5)
            continue;
        const uint8_t attr = e[11];
        // 0x0F marks a long-name piece, which also has the volume bit set. A real label has that
        // bit without the directory bit, and no start cluster or size.
        if (attr != 0x0F && (attr & 0x18) == 8 && le16(e + 20) == 0 && le16(e + 26) == 0) {
            // The placeholder still counts as found, so the caller stops and does not fall back to
            // the boot sector's label.
            if (memcmp(e, "NO NAME    ", 11) != 0)
                volume_set_label(p, e, 11);
            return 1;
        }
    }
    return -1;
}

int probe_fat(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 0, 512);
    // An NTFS boot sector resembles a FAT one closely enough to be claimed here, and this prober
    // runs long before probe_ntfs.
    if (!b || bytes_are(b + 3, "NTFS"))
        return -1;
    bool known = bytes_are(b + 82, "MSWIN") || bytes_are(b + 82, "FAT32   ") ||
                 bytes_are(b + 54, "FAT16   ") || bytes_are(b + 54, "MSDOS") ||
                 bytes_are(b + 54, "FAT12   ");
    if (!known) {
        // Without a type string the sector must look like FAT in several ways: a jump opcode, a
        // nonzero head count, a power-of-two cluster size (8 & 7 is 0, but 6 & 5 is 4), a valid
        // media byte and two FATs.
        if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9))
            return -1;
        const unsigned spc = b[13];
        if (le16(b + 26) == 0 || spc == 0 || (spc & (spc - 1)) != 0)
            return -1;
        if (!(b[21] >= 0xF8 || b[21] == 0xF0) || b[16] != 2)
            return -1;
    }
    const unsigned sector = le16(b + 11);
    if (sector != 512 && sector != 1024 && sector != 2048 && sector != 4096)
        return -1;
    const unsigned spc = b[13];
    const unsigned reserved = le16(b + 14);
    const unsigned fats = b[16];
    const unsigned root_entries = le16(b + 17);
    // Both sizes have an old 16-bit field; zero there means that the 32-bit field holds the value.
    const uint64_t sectors = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    const uint64_t fat_length = le16(b + 22) ? le16(b + 22) : le32(b + 36);
    // Rounds up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512 bytes. FAT32 has
    // zero entries here, hence zero sectors.
    const uint64_t root_sectors = (uint64_t(root_entries) * 32 + sector - 1) / sector;
    const uint64_t fat_end = reserved + fats * fat_length;
    uint8_t boot[512];
    // Copied because a failed directory read frees the buffer b points into, while the boot
    // sector's label is still needed afterwards.
    memcpy(boot, b, sizeof(boot));
    // The comparison keeps the unsigned subtraction from wrapping, and the spc test avoids
    // dividing by zero.
    const uint64_t clusters =
        spc && sectors > root_sectors + fat_end ? (sectors - root_sectors - fat_end) / spc : 0;
    const uint8_t *boot_label;
    // The FAT width follows from the cluster count, not from the type string. Below this limit the
    // volume is FAT12 or FAT16, with a fixed root directory right after the FATs.
    if (clusters < 0xFFF5) {
        boot_label = boot + 43;
        volume_set_uuid(p, boot + 39, UUID_SERIAL4);
        const size_t length = size_t(root_entries) * 32;
        const uint8_t *dir = length ? volume_read(p, fat_end * sector, length) : nullptr;
        if (dir && fat_find_label_entry(p, dir, root_entries) == 1)
            return 0;
    } else {
        boot_label = boot + 71;
        volume_set_uuid(p, boot + 67, UUID_SERIAL4);
        const uint64_t cluster_size = uint64_t(spc) * sector;
        uint32_t cluster = le32(boot + 44);
        // FAT32 keeps its root directory in a cluster chain. The cap of 99 ends the walk on a
        // looped chain, and numbers outside the range are reserved or mark the chain's end.
        for (int n = 0; n < 99 && cluster >= 2 && cluster < 0x0FFFFFF6; n++) {
            // Data clusters are numbered from 2: with fat_end 2080 and 8 sectors per cluster,
            // cluster 3 starts at sector 2088.
            const uint64_t at = (fat_end + uint64_t(cluster - 2) * spc) * sector;
            const uint8_t *dir = volume_read(p, at, size_t(cluster_size));
            if (!dir)
                break;
            const int found = fat_find_label_entry(p, dir, size_t(cluster_size / 32));
            if (found == 1)
                return 0;
            if (found == 0)
                break;
            // This read may replace the buffer behind dir, which is why the entries are searched
            // first.
            const uint8_t *next = volume_read(p, uint64_t(reserved) * sector + cluster * 4ULL, 4);
            if (!next)
                break;
            // Only the low 28 bits of a FAT32 entry are the cluster number.
            cluster = le32(next) & 0x0FFFFFFF;
        }
    }
    // Reached when the directory gave no label entry; the boot sector's copy is the fallback.
    if (memcmp(boot_label, "NO NAME    ", 11) != 0)
        volume_set_label(p, boot_label, 11);
    return 0;
}

int probe_exfat(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 0, 111);
    if (!b || !bytes_are(b + 3, "EXFAT   "))
        return -1;
    volume_set_uuid(p, b + 100, UUID_SERIAL4);
    const unsigned sector_shift = b[108];
    const unsigned cluster_shift = b[109];
    // Odd geometry ends the search but not the recognition: the volume is still exFAT, with its
    // serial already set. The limits keep a cluster at 64 KiB or less.
    if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 16)
        return 0;
    // Both fields are shifts: 9 and 3 mean 512-byte sectors and 4096-byte clusters.
    const uint64_t sector = 1ULL << sector_shift;
    const uint64_t cluster_size = sector << cluster_shift;
    const uint64_t fat_offset = le32(b + 80) * sector;
    const uint64_t heap = le32(b + 88) * sector;
    uint32_t cluster = le32(b + 96);
    for (int n = 0; n < 99 && cluster >= 2 && cluster < 0xFFFFFFF7; n++) {
        const uint8_t *dir = volume_read(p, heap + uint64_t(cluster - 2) * cluster_size,
                                         size_t(cluster_size));
        if (!dir)
            break;
        for (uint64_t i = 0; i < cluster_size; i += 32) {
            const uint8_t *e = dir + i;
            if (e[0] == 0)
                return 0;
            if (e[0] == 0x83) {
                // The label entry has room for 11 UTF-16 units, so a larger count on disk is cut
                // to that.
                const size_t units = e[1] > 11 ? 11 : e[1];
                volume_set_label_utf16(p, e + 2, false, units * 2);
            } else if (e[0] == 0xA0) {
                // A volume GUID entry, when present, overrides the serial set above.
                volume_set_uuid(p, e + 6, UUID_BYTES16);
            }
        }
        const uint8_t *next = volume_read(p, fat_offset + cluster * 4ULL, 4);
        if (!next)
            break;
        cluster = le32(next);
    }
    return 0;
}

// A prober that reads one structure, checks a magic and takes the label
// and UUID from fixed places.
struct SimpleProbe {
    // The structure's place on the device; the offsets below count from its start, and length must
    // cover every field the row names.
    uint32_t offset, length;
    uint32_t magic_at;
    const char *magic;
    uint8_t magic_length;
    uint16_t label_length, label_at;
    int16_t uuid_at;  // -1: none
};

int probe_simple(VolumeProbe *p, const SimpleProbe &s)
{
    const uint8_t *b = volume_read(p, s.offset, s.length);
    if (!b || memcmp(b + s.magic_at, s.magic, s.magic_length) != 0)
        return -1;
    // A label length of zero marks a format whose row has no label.
    if (s.label_length)
        volume_set_label(p, b + s.label_at, s.label_length);
    if (s.uuid_at >= 0)
        volume_set_uuid(p, b + s.uuid_at, UUID_BYTES16);
    return 0;
}

// Read as offset 1024, length 128, magic at 0, its 4 bytes, then label length 16 at 64 and UUID at
// 48; the label thus sits at device byte 1088.
constexpr SimpleProbe EROFS_PROBE = {1024, 128, 0, "\xe2\xe1\xf5\xe0", 4, 16, 64, 48};
constexpr SimpleProbe XFS_PROBE = {0, 512, 0, "XFSB", 4, 12, 108, 32};
constexpr SimpleProbe BCACHE_PROBE = {
    4096, 2256, 24, "\xc6\x85\x73\xf6\x4e\x1a\x45\xca\x82\x65\xf5\x7f\x48\xba\x6d\x81", 16,
    32, 72, 40};
// The magic is at device byte 1024 + 56 = 1080, written in disk order for the little-endian value
// 0xEF53.
constexpr SimpleProbe EXT_PROBE = {1024, 512, 56, "\x53\xef", 2, 16, 120, 104};
constexpr SimpleProbe JFS_PROBE = {32768, 512, 0, "JFS1", 4, 16, 152, 136};
constexpr SimpleProbe NILFS_PROBE = {1024, 248, 6, "\x34\x34", 2, 64, 168, 152};
constexpr SimpleProbe CRAMFS_PROBE = {0, 512, 0, "\x45\x3d\xcd\x28", 4, 16, 48, -1};
constexpr SimpleProbe OCFS2_PROBE = {8192, 512, 0, "OCFSV2", 6, 64, 272, 336};
constexpr SimpleProbe UBIFS_PROBE = {0, 128, 0, "\x31\x18\x10\x06", 4, 0, 0, 108};

// These wrappers bind a row to a function so that table-driven and hand-written probers fit in the
// same lists.
int probe_erofs(VolumeProbe *p) { return probe_simple(p, EROFS_PROBE); }
int probe_xfs(VolumeProbe *p) { return probe_simple(p, XFS_PROBE); }
int probe_bcache(VolumeProbe *p) { return probe_simple(p, BCACHE_PROBE); }
int probe_ext(VolumeProbe *p) { return probe_simple(p, EXT_PROBE); }
int probe_jfs(VolumeProbe *p) { return probe_simple(p, JFS_PROBE); }
int probe_nilfs(VolumeProbe *p) { return probe_simple(p, NILFS_PROBE); }
int probe_cramfs(VolumeProbe *p) { return probe_simple(p, CRAMFS_PROBE); }
int probe_ocfs2(VolumeProbe *p) { return probe_simple(p, OCFS2_PROBE); }
int probe_ubifs(VolumeProbe *p) { return probe_simple(p, UBIFS_PROBE); }

int probe_swap(VolumeProbe *p)
{
    // The signature fills the last 10 bytes of the first page, so these are 4096, 8192 and 16384
    // minus 10.
    static const uint32_t places[] = {4086, 8182, 16374};
    for (uint32_t at : places) {
        const uint8_t *b = volume_read(p, at, 10);
        if (!b)
            return -1;
        // The old format has neither label nor UUID, so it is recognised with both empty.
        if (bytes_are(b, "SWAP-SPACE"))
            return 0;
        // A suspend image replaces the signature but leaves the swap header, so label and UUID are
        // read the same way.
        if (bytes_are(b, "SWAPSPACE2") || bytes_are(b, "S1SUSPEND") ||
            bytes_are(b, "S2SUSPEND") || bytes_are(b, "ULSUSPEND")) {
            const uint8_t *h = volume_read(p, 1024, 44);
            if (!h)
                return -1;
            volume_set_label(p, h + 28, 16);
            volume_set_uuid(p, h + 12, UUID_BYTES16);
            return 0;
        }
    }
    return -1;
}

int probe_btrfs(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 0x10000, 555);
    if (!b || !bytes_are(b + 64, "_BHRfS_M"))
        return -1;
    // The second superblock copy, at 64 MiB, must carry the magic too; label and UUID come from
    // that copy, as b now points to it.
    b = volume_read(p, 0x4000000, 555);
    if (!b || !bytes_are(b + 64, "_BHRfS_M"))
        return -1;
    volume_set_label(p, b + 299, 64);
    volume_set_uuid(p, b + 32, UUID_BYTES16);
    return 0;
}

int probe_reiserfs(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 0x10000, 512);
    if (!b)
        return -1;
    if (bytes_are(b + 52, "ReIsEr2Fs") || bytes_are(b + 52, "ReIsEr3Fs")) {
        volume_set_label(p, b + 100, 16);
        volume_set_uuid(p, b + 84, UUID_BYTES16);
        return 0;
    }
    // This older magic is recognised without a label or UUID.
    if (bytes_are(b + 52, "ReIsErFs"))
        return 0;
    if (bytes_are(b, "ReIsEr4")) {
        volume_set_label(p, b + 36, 16);
        volume_set_uuid(p, b + 20, UUID_BYTES16);
        return 0;
    }
    // Last try: the older superblock position at 8 KiB.
    b = volume_read(p, 0x2000, 512);
    return b && bytes_are(b + 52, "ReIsErFs") ? 0 : -1;
}

// The logical-volume identifier of a UDF volume, found through the anchor
// and the main descriptor sequence; false when there is no anchor.
bool udf_read_volume_name(VolumeProbe *p)
{
    // The block size is not known yet, so each candidate is tried with the anchor expected at
    // block 256; for 2048 that is byte 524288.
    for (uint32_t block = 512; block <= 4096; block <<= 1) {
        const uint8_t *a = volume_read(p, 256ULL * block, 512);
        if (!a || le16(a) != 2)
            continue;
        // Length and location are taken out now, since the reads below may replace the buffer
        // behind a.
        const uint32_t length = le32(a + 16);
        const uint32_t location = le32(a + 20);
        // Caps the walk at 64 descriptors however long the disk says the sequence is.
        const uint32_t count = length / block > 64 ? 64 : length / block;
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t *d = volume_read(p, uint64_t(location + i) * block, 512);
            if (!d)
                break;
            const uint16_t tag = le16(d);
            // Tag 8 ends the sequence and tag 6 is the logical volume descriptor that holds the
            // name.
            if (tag == 8)
                break;
            if (tag != 6)
                continue;
            const uint8_t *id = d + 84;
            // The last byte of the 128-byte field gives the used length including the leading
            // encoding byte, so 10 means 9 bytes of name.
            size_t n = id[127];
            if (n > 0)
                n--;
            if (n > 31)
                n = 31;
            // The leading byte tells the encoding: 8 for single bytes, 16 for big-endian pairs.
            if (id[0] == 8)
                volume_set_label(p, id + 1, n);
            else if (id[0] == 16)
                volume_set_label_utf16(p, id + 1, true, n);
            break;
        }
        // The anchor alone settles that this is UDF, even when no name was found.
        return true;
    }
    return false;
}

int probe_udf(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 0x8000, 512);
    if (!b)
        return -1;
    static const char *const ids[] = {"NSR02", "NSR03", "BEA01", "BOOT2", "CD001", "CDW02",
                                      "TEA03"};
    bool known = false;
    for (const char *id : ids)
        known = known || bytes_are(b + 1, id);
    if (!known)
        return -1;
    // A plain ISO 9660 image shares the recognition area: only a volume
    // with an anchor is UDF.
    return udf_read_volume_name(p) ? 0 : -1;
}

int probe_iso9660(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 0x8000, 512);
    if (!b)
        return -1;
    if (bytes_are(b + 9, "CDROM"))
        return 0;
    if (!bytes_are(b + 1, "CD001"))
        return -1;
    // The primary descriptor's label is stored first and stands unless a Joliet descriptor gives a
    // different one.
    volume_set_label(p, b + 40, 32);
    // Further descriptors follow at 2048-byte steps; type 255 ends the list, and the scan stops
    // after 16 in case it is missing.
    for (int i = 0; i < 16; i++) {
        const uint8_t *d = volume_read(p, 0x8800 + uint64_t(i) * 0x800, 512);
        if (!d || d[0] == 255)
            break;
        if (d[0] != 2)
            continue;
        // These escape sequences mark a supplementary descriptor as Joliet, whose label is
        // big-endian UTF-16.
        if (bytes_are(d + 88, "%/@") || bytes_are(d + 88, "%/C") || bytes_are(d + 88, "%/E")) {
            // A scratch probe takes the converted label, so its padding can be trimmed before it
            // is compared with the primary one.
            VolumeProbe joliet = {};
            volume_set_label_utf16(&joliet, d + 40, true, 32);
            size_t n = strlen(joliet.label);
            while (n > 0 && joliet.label[n - 1] == ' ')
                joliet.label[--n] = '\0';
            if (strcmp(joliet.label, p->label) != 0)
                memcpy(p->label, joliet.label, sizeof(p->label));
            break;
        }
    }
    return 0;
}

// The version-3 UUID that names an HFS volume: MD5 of a fixed namespace
// and the volume's 8-byte finder id.
void hfs_set_uuid(VolumeProbe *p, const uint8_t *id)
{
    static const uint8_t name_space[16] = {0xb3, 0xe2, 0x0f, 0x39, 0xf2, 0x92, 0x11, 0xd6,
                                           0x97, 0xa4, 0x00, 0x30, 0x65, 0x43, 0xec, 0xac};
    // A zero finder id is not hashed; otherwise all such volumes would share one UUID.
    if (memcmp(id, "\0\0\0\0\0\0\0\0", 8) == 0)
        return;
    DigestCtx64 ctx;
    digest_md5_init(&ctx);
    digest_update_block64(&ctx, name_space, 16);
    digest_update_block64(&ctx, id, 8);
    uint8_t uuid[16];
    digest_md5_final(&ctx, uuid);
    // Sets the version and variant bits: a byte 0xA7 becomes 0x37 here, and 0xE1 becomes 0xA1 in
    // the next line.
    uuid[6] = uint8_t((uuid[6] & 0x0F) | 0x30);
    uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);
    volume_set_uuid(p, uuid, UUID_BYTES16);
}

// HFS+ names its volume in the first leaf record of the catalog B-tree.
void hfsplus_read_name(VolumeProbe *p, uint64_t base, const uint8_t *header)
{
    const uint32_t block = be32(header + 40);
    // The catalog's first extent gives its start in allocation blocks, counted from where the HFS+
    // volume begins.
    const uint64_t catalog = base + uint64_t(be32(header + 288)) * block;
    const uint8_t *h = volume_read(p, catalog, 512);
    if (!h)
        return;
    // A 14-byte node descriptor comes before the header record, hence the added 14.
    const uint32_t first_leaf = be32(h + 14 + 10);
    const uint16_t node_size = be16(h + 14 + 18);
    // The node must fit the second buffer, and the lower limit keeps the fixed offsets used below
    // inside it.
    if (node_size < 512 || node_size > VOLUME_LARGE_LIMIT)
        return;
    const uint8_t *leaf = volume_read(p, catalog + uint64_t(first_leaf) * node_size, node_size);
    if (!leaf || int8_t(leaf[8]) != -1)
        return;
    // Record offsets are stored backwards from the node's end, so the last two bytes locate the
    // first record.
    const uint16_t record = be16(leaf + node_size - 2);
    if (record + 8u > node_size)
        return;
    const uint8_t *key = leaf + record;
    // The key holds a 2-byte length, a 4-byte parent id and then the name's unit count, so the
    // name starts at 8; it must end inside the node.
    const size_t units = be16(key + 6);
    if (record + 8u + units * 2 > node_size)
        return;
    volume_set_label_utf16(p, key + 8, true, units * 2);
}

int probe_hfs(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 1024, 512);
    if (!b)
        return -1;
    uint64_t base = 0;
    if (bytes_are(b, "BD")) {
        // Without the H+ mark this is plain HFS, whose name is a length byte followed by up to 27
        // characters.
        if (!bytes_are(b + 124, "H+")) {
            const size_t n = b[36];
            if (n >= 1 && n <= 27)
                volume_set_label(p, b + 37, n);
            hfs_set_uuid(p, b + 116);
            return 0;
        }
        // An HFS wrapper can embed an HFS+ volume. With first block sector 16, start block 2 and
        // 4096-byte blocks, base is 8192 + 8192 = 16384.
        base = uint64_t(be16(b + 28)) * 512 + uint64_t(be16(b + 126)) * be32(b + 20);
        b = volume_read(p, base + 1024, 512);
        if (!b)
            return -1;
    }
    if (!bytes_are(b, "H+") && !bytes_are(b, "HX"))
        return -1;
    uint8_t header[512];
    // The copy stays valid while hfsplus_read_name reuses the probe's buffers.
    memcpy(header, b, sizeof(header));
    hfs_set_uuid(p, header + 104);
    hfsplus_read_name(p, base, header);
    return 0;
}

int probe_f2fs(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 1024, 1148);
    if (!b || le32(b) != 0xF2F52010)
        return -1;
    // Version 1.0 is recognised, but its label and UUID are not read.
    if (le16(b + 4) == 1 && le16(b + 6) == 0)
        return 0;
    volume_set_label_utf16(p, b + 124, false, 64);
    volume_set_uuid(p, b + 108, UUID_BYTES16);
    return 0;
}

int probe_ntfs(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 0, 512);
    if (!b || !bytes_are(b + 3, "NTFS"))
        return -1;
    volume_set_uuid(p, b + 72, UUID_SERIAL8);
    const uint64_t cluster = uint64_t(le16(b + 11)) * b[13];
    const int8_t per_record = int8_t(b[64]);
    // A negative value is a power of two, so -10 means 1024 bytes; a positive one counts clusters.
    // Values below -16 become 0 and are refused by the next check.
    const uint64_t record_size = per_record < 0 ? (per_record < -16 ? 0 : 1ULL << -per_record)
                                                : uint64_t(per_record) * cluster;
    if (cluster == 0 || record_size < 512 || record_size > 4096)
        return 0;
    // Record 3 of the master file table describes the volume itself, so it lies three records past
    // the table's start.
    const uint8_t *r = volume_read(p, le64(b + 48) * cluster + 3 * record_size, size_t(record_size));
    if (!r || !bytes_are(r, "FILE"))
        return 0;
    size_t at = le16(r + 20);
    while (at + 24 <= record_size) {
        const uint32_t type = le32(r + at);
        const uint32_t length = le32(r + at + 4);
        // Stops at the end marker or a length that leaves the record; the minimum of 16 also
        // guarantees that the walk moves forward.
        if (type == 0xFFFFFFFF || length < 16 || at + length > record_size)
            break;
        // Type 0x60 is the volume name; a zero byte at 8 says that its value is stored inside this
        // record.
        if (type == 0x60 && r[at + 8] == 0) {
            const uint32_t value_length = le32(r + at + 16);
            const uint16_t value_at = le16(r + at + 20);
            if (value_at + value_length <= length)
                volume_set_label_utf16(p, r + at + value_at, false,
                                       value_length > 64 ? 64 : value_length);
            break;
        }
        at += length;
    }
    return 0;
}

int probe_romfs(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 0, 512);
    if (!b || !bytes_are(b, "-rom"))
        return -1;
    // The name ends at its zero byte; the length only bounds the search to the sector read.
    volume_set_label(p, b + 16, 512 - 16);
    return 0;
}

bool sysv_magic(const uint8_t *b, uint32_t magic)
{
    // The volume may come from a machine of either byte order, so both readings are accepted.
    return le32(b) == magic || be32(b) == magic;
}

int probe_sysv(VolumeProbe *p)
{
    static const uint32_t blocks[] = {512, 1024, 2048};
    for (uint32_t at : blocks) {
        const uint8_t *b = volume_read(p, at, 512);
        if (b && sysv_magic(b + 504, 0xFD187E20)) {
            volume_set_label(p, b + 440, 6);
            return 0;
        }
    }
    // Tried only after the first layout failed at all three positions. For 1024 the magic is at
    // byte 1024 + 24 + 1016 = 2064 and the name at 1680.
    for (uint32_t at : blocks) {
        const uint8_t *b = volume_read(p, at + 24, 1024);
        if (b && sysv_magic(b + 1016, 0x002B5544)) {
            volume_set_label(p, b + 632, 6);
            return 0;
        }
    }
    return -1;
}

int probe_minix(VolumeProbe *p)
{
    const uint8_t *b = volume_read(p, 1024, 512);
    if (!b)
        return -1;
    // Minix versions 1 and 2 keep the magic at 16 and version 3 at 24. No label or UUID is set.
    const uint16_t magic = le16(b + 16);
    return magic == 0x137F || magic == 0x138F || magic == 0x2468 || magic == 0x2478 ||
                   le16(b + 24) == 0x4D5A
               ? 0
               : -1;
}

using Prober = int (*)(VolumeProbe *p);

constexpr Prober FIRST_GROUP[] = {probe_fat, probe_exfat, probe_erofs, probe_xfs, probe_bcache};
// Order matters: UDF comes before ISO 9660 because they share an area, and probe_udf turns down a
// plain ISO image so that the next prober can take it.
constexpr Prober SECOND_GROUP[] = {probe_swap,    probe_ext,   probe_btrfs,  probe_reiserfs,
                                   probe_jfs,     probe_udf,   probe_iso9660, probe_hfs,
                                   probe_f2fs,    probe_nilfs, probe_ntfs,   probe_cramfs,
                                   probe_romfs,   probe_sysv,  probe_minix,  probe_ocfs2,
                                   probe_ubifs};

}  // namespace

int volume_probe(VolumeProbe *probe, uint64_t device_size)
{
    // RAID goes first because a mirror member can also show the file system inside it at its
    // start. A size of 0 means unknown and skips this test.
    if (device_size && probe_md_raid(probe, device_size) == 0)
        return 0;
    if (probe_luks(probe) == 0)
        return 0;
    for (Prober prober : FIRST_GROUP)
        if (prober(probe) == 0)
            return 0;
    // Fills the whole first buffer at once for the second group. A device too short for that is
    // given up here.
    if (!volume_read(probe, 0, VOLUME_SMALL_BUFFER) && probe->error)
        return -1;
    for (Prober prober : SECOND_GROUP) {
        if (prober(probe) == 0)
            return 0;
        // Once the start of the device has proved unreadable, the remaining probers would fail as
        // well.
        if (probe->error)
            return -1;
    }
    return -1;
}

// ---- The device cache ----------------------------------------------------------

namespace {

VolumeCacheEntry *g_volume_cache;
// Kept apart from the list pointer so that a scan that found nothing is not repeated.
bool g_volume_cache_built;

int volume_cache_visit(TreeWalk *, const char *path, const struct stat *st)
{
    volume_cache_add_device(path, st);
    return 1;
}

}  // namespace

void volume_cache_add_device(const char *path, const struct stat *st)
{
    // UBI volumes are character devices, so they are let in by name besides block devices.
    if (!S_ISBLK(st->st_mode) &&
        !(S_ISCHR(st->st_mode) && strncmp(path_last_component(path), "ubi", 3) == 0))
        return;
    // Major 2 is the Linux floppy driver; those devices are left out before any open.
    if (major(st->st_rdev) == 2)
        return;
    VolumeProbe probe = {};
    probe.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (probe.fd < 0)
        return;
    uint64_t size = 0;
    // Where the size cannot be asked, 0 makes volume_probe skip the RAID check at the device's
    // end.
    if (ioctl(probe.fd, BLK_REQ_GETSIZE64, &size) != 0)
        size = 0;
    const int found = volume_probe(&probe, size);
    volume_release_buffers(&probe);
    close(probe.fd);
    // A recognised volume without label and UUID could not be looked up, so it gets no entry.
    if (found != 0 || (!probe.label[0] && !probe.uuid[0]))
        return;
    auto *entry = static_cast<VolumeCacheEntry *>(mem_alloc_zeroed_or_die(sizeof(VolumeCacheEntry)));
    entry->device = str_dup_or_die(path);
    entry->label = str_dup_or_die(probe.label);
    entry->uuid = str_dup_or_die(probe.uuid);
    // Appending keeps the order in which devices were added, so lookups return the earliest of
    // several devices with equal tags.
    VolumeCacheEntry **tail = &g_volume_cache;
    while (*tail)
        tail = &(*tail)->next;
    *tail = entry;
}

// With build 0 the current list is returned without scanning; otherwise the first call walks /dev
// and later calls reuse the result. The entries stay owned by the cache.
VolumeCacheEntry *volume_cache(int build)
{
    if (build && !g_volume_cache_built) {
        g_volume_cache_built = true;
        path_walk_tree("/dev", WALK_RECURSE | WALK_QUIET, volume_cache_visit, nullptr, nullptr);
    }
    return g_volume_cache;
}

// Case matters here, unlike for UUIDs. The result is a copy the caller must free, or null.
char *volume_find_by_label(const char *label)
{
    for (VolumeCacheEntry *e = volume_cache(1); e; e = e->next)
        if (strcmp(e->label, label) == 0)
            return str_dup_or_die(e->device);
    return nullptr;
}

char *volume_find_by_uuid(const char *uuid)
{
    // Serial forms are stored in upper case and the long form in lower case, so case is ignored.
    for (VolumeCacheEntry *e = volume_cache(1); e; e = e->next)
        if (strcasecmp(e->uuid, uuid) == 0)
            return str_dup_or_die(e->device);
    return nullptr;
}

// Returns 1 when the text has a known tag, even if no device matches, and 0 when it is not a tag.
// *spec changes only on a match and then holds a new string the caller owns, so comparing pointers
// tells the two outcomes apart.
int volume_resolve_spec(char **spec)
{
    char *device;
    if (const char *uuid = str_after_prefix(*spec, "UUID="))
        device = volume_find_by_uuid(uuid);
    else if (const char *label = str_after_prefix(*spec, "LABEL="))
        device = volume_find_by_label(label);
    else
        return 0;
    if (device)
        *spec = device;
    return 1;
}

// ---- findfs ---------------------------------------------------------------------

int findfs_applet(int, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=1");
    char *operand = argv[optind];
    // A path under /dev is printed back without any lookup.
    if (strncmp(operand, "/dev/", 5) != 0) {
        char *spec = operand;
        if (!volume_resolve_spec(&spec))
            applet_print_usage_exit();
        // An unchanged pointer means a valid tag that no device carries; the exit status alone
        // reports that.
        if (spec == operand)
            return 1;
        operand = spec;
    }
    puts(operand);
    stdio_check_stdout_or_die();
    return 0;
}
