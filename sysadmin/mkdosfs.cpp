// mkdosfs: write an empty FAT32 file system (two FATs, a one-cluster root
// directory) onto a block device or an image.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Kernel requests.  The drive-geometry record ends in an unsigned long and
// the floppy-parameter record in a pointer, so their sizes (and the
// floppy request's number) follow the build architecture.
struct DriveGeometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};
struct FloppyParams {
    unsigned int size, sect, head, track, stretch;
    unsigned char gap, rate, spec1, fmt_gap;
    const char *name;
};
constexpr unsigned long DOS_REQ_HDIO_GETGEO = 0x0301;
constexpr unsigned long DOS_REQ_BLKSSZGET = 0x1268;
constexpr unsigned long DOS_REQ_FDGETPRM =
    (2ul << 30) | (sizeof(FloppyParams) << 16) | (2u << 8) | 0x04;
#if defined(__arm__)
static_assert(sizeof(DriveGeometry) == 8 && DOS_REQ_FDGETPRM == 0x801C0204,
              "32-bit ARM request layout");
#endif

constexpr unsigned DOS_OPT_V = 1u << 16;
constexpr const char DOS_NO_NAME[] = "NO NAME    ";
constexpr uint32_t DOS_RESERVED = 6;

// Prints the text behind it through the video BIOS, waits for a key and
// reboots; loaded at 0x7C00 and entered at byte 90.
constexpr unsigned char DOS_BOOT_CODE[] = {
    0x0E,                    // push cs
    0x1F,                    // pop ds
    0xBE, 0x77, 0x7C,        // mov si, text (0x7C00 + 90 + 29)
    0xAC,                    // lodsb
    0x22, 0xC0,              // and al, al
    0x74, 0x0B,              // jz key
    0x56,                    // push si
    0xB4, 0x0E,              // mov ah, 0x0E
    0xBB, 0x07, 0x00,        // mov bx, 7
    0xCD, 0x10,              // int 0x10
    0x5E,                    // pop si
    0xEB, 0xF0,              // jmp lodsb
    0x32, 0xE4,              // key: xor ah, ah
    0xCD, 0x16,              // int 0x16
    0xCD, 0x19,              // int 0x19
    0xEB, 0xFE,              // jmp $
    'T', 'h', 'i', 's', ' ', 'i', 's', ' ', 'n', 'o', 't', ' ', 'a', ' ', 'b', 'o', 'o',
    't', 'a', 'b', 'l', 'e', ' ', 'd', 'i', 's', 'k', '\r', '\n', 0,
};
static_assert(sizeof DOS_BOOT_CODE == 59);

uint32_t cluster_size_for(uint64_t bytes)
{
    if (bytes <= 0x103FFFFF)
        return 1;
    if (bytes < (uint64_t(8) << 30))
        return 8;
    if (bytes < (uint64_t(16) << 30))
        return 16;
    return 32;
}

void write_zero_sectors(int fd, uint64_t count, uint32_t sector_size)
{
    constexpr size_t chunk = 64 * 1024;
    static unsigned char zeros[chunk];
    uint64_t bytes = count * sector_size;
    while (bytes) {
        const size_t n = bytes < chunk ? static_cast<size_t>(bytes) : chunk;
        fd_write_all_or_die(fd, zeros, n);
        bytes -= n;
    }
}

}  // namespace

int mkdosfs_applet(int argc, char **argv)
{
    (void)argc;
    const char *label_text = DOS_NO_NAME;
    const OptionMask opts = opt_parse_argv(
        argv, "^Ab:cCf:F:h:Ii:l:m:n:r:R:s:S:v" "\0" "-1", nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, &label_text, nullptr, nullptr, nullptr, nullptr);
    argv += optind;

    char label[12];
    snprintf(label, sizeof label, "%-11.11s", label_text);
    const uint32_t volume_id = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr));

    const int fd = mkfs_open_target_or_die(argv[0], O_RDWR);
    struct stat st;
    fd_stat_or_die(fd, &st, argv[0]);
    uint32_t sector_size = 512;
    if (!S_ISBLK(st.st_mode)) {
        if (!argv[1] && !S_ISREG(st.st_mode))
            msg_die("image size must be specified");
    } else {
        int got = 0;
        fd_ioctl_or_die(fd, DOS_REQ_BLKSSZGET, &got, "BLKSSZGET");
        if (got > 512) {
            sector_size = static_cast<uint32_t>(got);
            msg_print_info("for this device sector size is %u", sector_size);
        }
    }
    const uint64_t size = fd_volume_byte_size_or_die(fd, argv[1], 1024, 1);
    uint64_t total = size / sector_size;

    // Geometry, media descriptor and cluster size.
    uint32_t heads, track_sectors, cluster = 1;
    unsigned media = 0xF0;
    DriveGeometry geometry{};
    if (ioctl(fd, DOS_REQ_HDIO_GETGEO, &geometry) == 0 && geometry.heads && geometry.sectors) {
        heads = geometry.heads;
        track_sectors = geometry.sectors;
        media = 0xF8;
        cluster = cluster_size_for(size);
    } else {
        heads = 2;
        FloppyParams floppy{};
        const bool is_floppy = ioctl(fd, DOS_REQ_FDGETPRM, &floppy) == 0;
        if (is_floppy)
            total = floppy.size;
        switch (total) {
        case 720:
            media = 0xFD;
            track_sectors = 9;
            break;
        case 1440:
        case 2400:
            media = 0xF9;
            track_sectors = static_cast<uint32_t>(total / 160);
            break;
        case 2880:
        case 5760:
            track_sectors = static_cast<uint32_t>(total / 160);
            break;
        default:
            if (total < 10)
                msg_die("the image is too small for FAT32");
            if (is_floppy) {
                track_sectors = total / 160 > 9 ? static_cast<uint32_t>(total / 160) : 9;
            } else {
                heads = 255;
                track_sectors = 63;
                media = 0xF8;
                cluster = cluster_size_for(size);
            }
        }
    }
    if (total < 10)
        msg_die("the image is too small for FAT32");
    // The boot sector holds a 32-bit sector count: a larger volume would be
    // described as its size modulo 2^32 sectors.
    if (total > UINT32_MAX)
        msg_die("the image is too big for FAT32");

    // FAT size: grow it until it covers the clusters it leaves room for.
    const uint32_t per_fat_sector = sector_size / 4;
    uint32_t fat_sectors = 1;
    uint32_t clusters;
    for (;;) {
        const uint64_t c = (total - 2 * uint64_t(fat_sectors) - DOS_RESERVED) / cluster;
        if (c < 0x81000000u) {
            const uint64_t need = (c + 2 + per_fat_sector - 1) / per_fat_sector;
            if (need > fat_sectors) {
                fat_sectors += static_cast<uint32_t>(((need - fat_sectors) | 2) / 2);
                continue;
            }
            if (c <= 0x0FFFFFF0) {
                clusters = static_cast<uint32_t>(c);
                break;
            }
        }
        if (cluster == 128)
            msg_die("can't make FAT32 with >128 sectors/cluster");
        cluster *= 2;
        fat_sectors = fat_sectors / 2 | 1;
    }

    if (opts & DOS_OPT_V)
        fprintf(stderr,
                "Device '%s':\nheads:%u, sectors/track:%u, bytes/sector:%u\nmedia descriptor:%02x\n"
                "total sectors:%llu, clusters:%u, sectors/cluster:%u\nFATs:2, sectors/FAT:%u\n"
                "volumeID:%08x, label:'%s'\n",
                argv[0], heads, track_sectors, sector_size, media,
                static_cast<unsigned long long>(total), clusters, cluster, fat_sectors, volume_id,
                label);

    // Boot sector, FSInfo and an empty sector, twice.
    std::unique_ptr<unsigned char[]> head(new unsigned char[3 * size_t(sector_size)]());
    unsigned char *boot = head.get();
    boot[0] = 0xEB;
    boot[1] = 0x58;
    boot[2] = 0x90;
    memcpy(boot + 3, "mkdosfs", 8);
    disk_put_le16(boot + 11, sector_size);
    boot[13] = static_cast<unsigned char>(cluster);
    disk_put_le16(boot + 14, DOS_RESERVED);
    boot[16] = 2;
    if (total < 65536)
        disk_put_le16(boot + 19, static_cast<uint32_t>(total));
    boot[21] = static_cast<unsigned char>(media);
    disk_put_le16(boot + 24, track_sectors);
    disk_put_le16(boot + 26, heads);
    disk_put_le32(boot + 32, static_cast<uint32_t>(total));
    disk_put_le32(boot + 36, fat_sectors);
    disk_put_le32(boot + 44, 2);
    disk_put_le16(boot + 48, 1);
    disk_put_le16(boot + 50, 3);
    boot[66] = 0x29;
    disk_put_le32(boot + 67, volume_id);
    memcpy(boot + 71, label, 11);
    memcpy(boot + 82, "FAT32   ", 8);
    memcpy(boot + 90, DOS_BOOT_CODE, sizeof DOS_BOOT_CODE);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    unsigned char *info = boot + sector_size;
    disk_put_le32(info, 0x41615252);
    disk_put_le32(info + 484, 0x61417272);
    disk_put_le32(info + 488, clusters - 1);
    disk_put_le32(info + 492, 2);
    info[510] = 0x55;
    info[511] = 0xAA;
    fd_write_all_or_die(fd, head.get(), 3 * size_t(sector_size));
    fd_write_all_or_die(fd, head.get(), 3 * size_t(sector_size));

    // The two FATs: media, end-of-chain marker, the root directory's cluster.
    std::unique_ptr<unsigned char[]> sector(new unsigned char[sector_size]());
    disk_put_le32(sector.get(), 0x0FFFFF00u | media);
    disk_put_le32(sector.get() + 4, 0xFFFFFFFFu);
    disk_put_le32(sector.get() + 8, 0x0FFFFFF8u);
    for (int copy = 0; copy < 2; copy++) {
        fd_write_all_or_die(fd, sector.get(), sector_size);
        write_zero_sectors(fd, fat_sectors - 1, sector_size);
    }

    // The root directory, with the volume-label entry when a label was given.
    memset(sector.get(), 0, sector_size);
    if (strcmp(label, DOS_NO_NAME) != 0) {
        memcpy(sector.get(), label, 11);
        sector[11] = 0x08;
    }
    fd_write_all_or_die(fd, sector.get(), sector_size);
    write_zero_sectors(fd, cluster - 1, sector_size);
    fd_close_or_die(fd);
    return 0;
}
