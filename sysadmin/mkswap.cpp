// mkswap: write a version-1 Linux swap header.
//
// The first page of the area holds the header: 1024 zero bytes (room for a
// boot sector), then the version, the last usable page, the bad-page count,
// a random UUID and the label, and the signature "SWAPSPACE2" in the last
// ten bytes of the 4096-byte page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device.h"
#include "messages.h"
#include "mkfs.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr uint32_t SWAP_PAGE = 4096;
constexpr size_t SWAP_HEADER_SIZE = 516;  // version .. end of the bad-page list
constexpr off_t SWAP_SIGNATURE_AT = SWAP_PAGE - 10;

}  // namespace

int mkfs_open_target_or_die(const char *path, int flags)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISBLK(st.st_mode))
        flags |= O_EXCL;
    return fd_open_or_die(path, flags);
}

int mkswap_applet(int argc, char **argv)
{
    (void)argc;
    char *label = nullptr;
    opt_parse_argv(argv, "^L:" "\0" "-1", &label);
    argv += optind;

    const int fd = mkfs_open_target_or_die(argv[0], O_WRONLY);
    const uint64_t size = fd_volume_byte_size_or_die(fd, argv[1], 1024, 1);

    printf("Setting up swapspace version 1, size = %llu bytes\n",
           static_cast<unsigned long long>(size - SWAP_PAGE));

    unsigned char zeros[1024] = {};
    fd_write_all_or_die(fd, zeros, sizeof zeros);

    unsigned char header[SWAP_HEADER_SIZE] = {};
    disk_put_le32(header, 1);
    disk_put_le32(header + 4, static_cast<uint32_t>(size / SWAP_PAGE - 1));
    unsigned char *uuid = header + 12;
    uuid_make_random_v4(uuid);
    if (label)
        strncpy(reinterpret_cast<char *>(header + 28), label, 15);
    fd_write_all_or_die(fd, header, sizeof header);

    char hex[33];
    *str_bytes_to_hex_lower(hex, uuid, 16) = '\0';
    printf("UUID=%.8s-%.4s-%.4s-%.4s-%.12s\n", hex, hex + 8, hex + 12, hex + 16, hex + 20);

    fd_seek_or_die(fd, SWAP_SIGNATURE_AT, SEEK_SET);
    fd_write_all_or_die(fd, "SWAPSPACE2", 10);
    fsync(fd);
    return 0;
}
