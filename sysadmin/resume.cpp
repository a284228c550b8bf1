// resume: hand the device holding a hibernation image to the kernel.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "procscan.h"
#include "wrappers.h"

namespace {

// MAJOR:MINOR in decimal, or one hexadecimal device number.
bool parse_device_number(const char *text, dev_t *device)
{
    // The trailing %c catches anything after the minor: "8:3" converts two fields and is accepted,
    // while "8:3x" converts three and falls through to the hexadecimal form, which stops at the
    // colon and fails as well.
    unsigned major_number, minor_number;
    char end;
    if (sscanf(text, "%u:%u%c", &major_number, &minor_number, &end) == 2) {
        *device = makedev(major_number, minor_number);
        return true;
    }
    char *stop;
    errno = 0;
    // Base 16 needs no prefix, so "803" gives 0x803, which is major 8, minor 3. An empty string,
    // leftover characters or an overflow reported through errno all refuse the text.
    const unsigned long long number = strtoull(text, &stop, 16);
    if (*text && !*stop && errno == 0) {
        *device = dev_t(number);
        return true;
    }
    return false;
}

void write_power_file(const char *path, const char *text)
{
    const int fd = fd_open_or_die(path, O_WRONLY);
    fd_write_text_or_die(fd, text);
    close(fd);
}

}  // namespace

int resume_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "");
    argv += optind;
    if (!argv[0])
        applet_print_usage_exit();

    dev_t device = 0;
    std::string path = argv[0];
    // The prefix is tested first, so a /dev/ path is not tried as a number.
    if (strncmp(argv[0], "/dev/", 5) == 0 || !parse_device_number(argv[0], &device)) {
        // Once a bare name such as "sda2" has its prefix, substr(5) below can cut it off again for
        // both spellings.
        if (strncmp(argv[0], "/dev/", 5) != 0)
            path = std::string("/dev/") + argv[0];
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            device = st.st_rdev;
        } else {
            // Not a block device here: the kernel's name for it may still
            // be known under /sys.
            char text[1024];
            const std::string sys = "/sys/class/block/" + path.substr(5) + "/dev";
            unsigned major_number, minor_number;
            if (file_read_small_text(sys.c_str(), text) >= 0 &&
                sscanf(text, "%u:%u", &major_number, &minor_number) == 2)
                device = makedev(major_number, minor_number);
        }
    }
    // The device stays 0 when both lookups fail, so this one test covers unknown names as well as
    // numbers given with major 0.
    if (major(device) == 0)
        msg_die("invalid resume device: %s", path.c_str());

    // The offset has to be written before the device, because the write to /sys/power/resume is
    // what starts the restore.
    if (argv[1]) {
        const uint64_t offset = num_parse_u64_base_or_die(argv[1], 0);
        if (offset) {
            char text[32];
            snprintf(text, sizeof(text), "%" PRIu64, offset);
            write_power_file("/sys/power/resume_offset", text);
        }
    }
    char text[32];
    snprintf(text, sizeof(text), "%u:%u", major(device), minor(device));
    write_power_file("/sys/power/resume", text);
    // A resume that worked never comes back here.
    return 1;
}
