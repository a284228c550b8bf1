/* Machine lane helper: makes dynamic volumes on a UBI device, one per
 * name given: ubi_mkvol /dev/ubi0 NAME... (each one 4 erase blocks). */
#include <fcntl.h>
#include <mtd/ubi-user.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Takes the erase block size from sysfs, then sends one create request per name in argument order;
   the first failure ends the run, leaving earlier volumes in place. */
int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    int leb = 0;
    char path[64];
    /* The last path component names the sysfs entry: /dev/ubi0 gives
       /sys/class/ubi/ubi0/eraseblock_size. */
    snprintf(path, sizeof path, "/sys/class/ubi/%s/eraseblock_size", strrchr(argv[1], '/') + 1);
    FILE *f = fopen(path, "r");
    if (!f || fscanf(f, "%d", &leb) != 1) {
        perror(path);
        return 1;
    }
    fclose(f);
    for (int i = 2; i < argc; i++) {
        struct ubi_mkvol_req req;
        memset(&req, 0, sizeof req);
        /* The kernel picks a free volume id for each request. */
        req.vol_id = UBI_VOL_NUM_AUTO;
        req.alignment = 1;
        /* In bytes: a leb of 126976 gives 507904; LL makes the product 64-bit. */
        req.bytes = 4LL * leb;
        req.vol_type = UBI_DYNAMIC_VOLUME;
        req.name_len = (short)strlen(argv[i]);
        strncpy(req.name, argv[i], UBI_MAX_VOLUME_NAME);
        if (ioctl(fd, UBI_IOCMKVOL, &req) < 0) {
            perror(argv[i]);
            return 1;
        }
    }
    return 0;
}
