// Device-facing helpers: loop devices, mount table, image sizes, terminals
// and consoles, the real-time clock, UBI volumes.
#include "device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "strutil.h"
#include "wrappers.h"

// ---- Loop devices ----------------------------------------------------------

int loop_ask_free_index()
{
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return -2;
    int index = ioctl(control, LOOP_REQ_CTL_GET_FREE);
    // close() may change errno, so the request's error is kept for a caller that sees -1.
    const int saved = errno;
    close(control);
    errno = saved;
    return index < 0 ? -1 : index;
}

namespace {

// Binds file_fd to the free device behind device_fd.  0, or -1 with errno.
int loop_bind(int device_fd, int file_fd, const char *file, uint64_t offset,
              uint64_t size_limit, uint32_t flags)
{
    // Fields not set below go to the kernel as zero.
    LoopConfig config = {};
    config.fd = uint32_t(file_fd);
    config.info.offset = offset;
    config.info.size_limit = size_limit;
    // Read-only is not passed on as a flag; loop_attach_file expresses it through the mode in
    // which it opens the file and the device.
    config.info.flags = flags & ~LOOP_FLAG_READ_ONLY;
    str_copy_bounded(config.info.file_name, file, sizeof(config.info.file_name));
    if (ioctl(device_fd, LOOP_REQ_CONFIGURE, &config) == 0)
        return 0;
    // EINVAL is taken to mean that the kernel does not know the request. Other errors go straight
    // back, so that loop_attach_file can recognise EBUSY and try another device.
    if (errno != EINVAL)
        return -1;

    // Kernels without the one-step request: bind, then set the status.
    if (ioctl(device_fd, LOOP_REQ_SET_FD, long(file_fd)) != 0)
        return -1;
    if (ioctl(device_fd, LOOP_REQ_SET_STATUS64, &config.info) == 0)
        return 0;
    // The status may have been refused because of the autoclear flag, so ask once more without it.
    // The device then stays bound until somebody detaches it.
    if (flags & LOOP_FLAG_AUTOCLEAR) {
        config.info.flags &= ~LOOP_FLAG_AUTOCLEAR;
        if (ioctl(device_fd, LOOP_REQ_SET_STATUS64, &config.info) == 0)
            return 0;
    }
    // The file is already bound at this point. Unbind it so that a failure does not leave the
    // device taken, and return the error of the status request rather than that of the unbinding.
    const int saved = errno;
    ioctl(device_fd, LOOP_REQ_CLR_FD, 0);
    errno = saved;
    return -1;
}

constexpr uint32_t LOOP_MAX_TRIES = 1048576;
// The block major number Linux assigns to loop devices, needed for creating missing nodes.
constexpr unsigned LOOP_BLOCK_MAJOR = 7;

}  // namespace

int loop_attach_file(char **device, const char *file, uint64_t offset, uint64_t size_limit,
                     uint32_t flags)
{
    int mode = (flags & LOOP_FLAG_READ_ONLY) ? O_RDONLY : O_RDWR;
    int file_fd = open(file, mode | O_CLOEXEC);
    // Whatever the reason for the failure, try again read-only; an image on a read-only file
    // system can still be attached this way. mode stays O_RDONLY, so the device is opened
    // read-only as well.
    if (file_fd < 0 && mode == O_RDWR) {
        mode = O_RDONLY;
        file_fd = open(file, mode | O_CLOEXEC);
    }
    if (file_fd < 0)
        return -errno;

    const bool named = *device != nullptr;
    bool have_control = true;
    int index = -1;
    // Room for the longest unsigned number: "/dev/loop4294967295" is 19 characters plus the
    // terminator, which makes 20.
    char found[sizeof("/dev/loop") + 10];
    int result = -1;
    errno = EBUSY;

    for (uint32_t attempt = 0; attempt < LOOP_MAX_TRIES; attempt++) {
        const char *name = *device;
        // A device the caller named gets a single try. A continue further down comes back here,
        // and the break leaves with the errno of that try.
        if (named) {
            if (attempt > 0)
                break;
        } else {
            if (have_control) {
                const int asked = loop_ask_free_index();
                if (asked == -1)
                    break;
                if (asked == -2) {
                    // Without a control device the numbers are counted here. index begins at -1,
                    // so the first name is /dev/loop0, and later rounds take the else branch to 1,
                    // 2 and so on.
                    have_control = false;
                    index++;
                } else {
                    // The control device may name a device we just found
                    // taken (someone is binding it): move on past it.
                    index = asked > index ? asked : index + 1;
                }
            } else {
                index++;
            }
            snprintf(found, sizeof(found), "/dev/loop%u", unsigned(index));
            name = found;
            // When counting by hand the node may not exist yet, so a missing one is created. If it
            // cannot be created, or stat fails for another reason, the search ends.
            if (!have_control) {
                struct stat st;
                if (stat(name, &st) != 0) {
                    if (errno != ENOENT ||
                        mknod(name, S_IFBLK | 0644,
                              makedev(LOOP_BLOCK_MAJOR, unsigned(index))) != 0)
                        break;
                } else if (!S_ISBLK(st.st_mode)) {
                    // Something other than a block device has this name; leave it alone and go to
                    // the next number.
                    continue;
                }
            }
        }

        int device_fd = open(name, mode);
        // mode keeps its value, so the next candidate is again tried read-write first.
        if (device_fd < 0 && errno == EROFS && mode == O_RDWR)
            device_fd = open(name, O_RDONLY);
        if (device_fd < 0) {
            // ENXIO says that no device stands behind the node, so counting further is pointless.
            // Other open errors move on to the next candidate.
            if (errno == ENXIO)
                break;
            continue;
        }

        LoopInfo64 info = {};
        // An unbound device answers the status request with ENXIO. Success means it is bound
        // already, and another error leaves its state unknown; both count as taken and are
        // reported as EBUSY.
        if (ioctl(device_fd, LOOP_REQ_GET_STATUS64, &info) == 0 || errno != ENXIO) {
            close(device_fd);
            errno = EBUSY;
            continue;
        }
        if (loop_bind(device_fd, file_fd, file, offset, size_limit, flags) == 0) {
            // name points into the local buffer found, so the caller gets a heap copy. A name
            // passed in by the caller is left as it was.
            if (!named)
                *device = str_dup_or_die(name);
            result = device_fd;
            break;
        }
        const int failure = errno;
        close(device_fd);
        errno = failure;
        // Taken between our look and our request: try another.  Anything
        // else would fail the same way on every device.
        if (failure != EBUSY)
            break;
    }

    // The file descriptor is closed on success too, because the kernel holds its own reference to
    // a bound file.
    const int saved = errno;
    close(file_fd);
    errno = saved;
    return result;
}

char *loop_device_backing_info(const char *device)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    LoopInfo64 info = {};
    const int r = ioctl(fd, LOOP_REQ_GET_STATUS64, &info);
    const int saved = errno;
    close(fd);
    if (r != 0) {
        errno = saved;
        return nullptr;
    }
    // The name field may fill all 64 bytes without a terminator, hence the bounded length. Offset
    // 4096 and file /a.img give "4096 /a.img".
    return str_format_alloc_or_die("%llu %.*s", static_cast<unsigned long long>(info.offset),
                                   int(strnlen(info.file_name, sizeof(info.file_name))),
                                   info.file_name);
}

int loop_detach_device(const char *device)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fd;
    // The request takes no argument, and a descriptor opened read-only is enough to send it.
    const int r = ioctl(fd, LOOP_REQ_CLR_FD, 0);
    const int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

// ---- Mounts and volumes ----------------------------------------------------

MountEntry *mnt_lookup_by_path_or_device(const char *name, int match_any)
{
    return mnt_lookup_in_table("/proc/mounts", name, match_any);
}

MountEntry *mnt_lookup_in_table(const char *table, const char *name, int match_any)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return nullptr;
    const bool is_device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    // For a device node this is the number it denotes, for other names the number of the device
    // the file lives on. Both are compared with the table's entries below.
    const dev_t number = is_device ? st.st_rdev : st.st_dev;
    // A character device's number says nothing about block devices or the
    // devices files live on.
    const mode_t source_type = S_ISCHR(st.st_mode) ? S_IFCHR : S_IFBLK;

    FILE *stream = setmntent(table, "r");
    if (!stream)
        return nullptr;
    MountEntry *entry;
    while ((entry = getmntent(stream)) != nullptr) {
        // "rootfs" may be listed at "/" ahead of the real root file system and would otherwise be
        // found in its place.
        if (strcmp(entry->mnt_fsname, "rootfs") == 0)
            continue;
        // The texts are compared as given, so a relative path or another link to the same device
        // does not match here. The first entry that matches ends the search.
        if (strcmp(name, entry->mnt_dir) == 0 || strcmp(name, entry->mnt_fsname) == 0)
            break;
        if (!match_any && !is_device)
            continue;
        struct stat other;
        // Sources such as "proc" or "tmpfs" are not paths; without the test for a slash, stat
        // would look for them in the current directory.
        if (entry->mnt_fsname[0] == '/' && stat(entry->mnt_fsname, &other) == 0 &&
            (other.st_mode & S_IFMT) == source_type && other.st_rdev == number)
            break;
        // This finds the mount even when its source text names no existing node, as can happen
        // with /dev/root.
        if (source_type == S_IFBLK && stat(entry->mnt_dir, &other) == 0 &&
            other.st_dev == number)
            break;
    }
    // entry points to storage owned by the C library, not by the stream, so it outlives this call
    // but is overwritten by the next getmntent. It is NULL when the table ran out.
    endmntent(stream);
    return entry;
}

int mnt_fstype_in_list(const char *type, const char *list)
{
    if (!list)
        return 1;
    if (!type)
        type = "";
    int found = 1;
    // The prefix turns the whole list round: "nonfs,smbfs" is searched as "nfs,smbfs" with found =
    // 0, so nfs gives 0 and ext4, which is not in it, gives 1.
    if (list[0] == 'n' && list[1] == 'o') {
        list += 2;
        found = 0;
    }
    const size_t length = strlen(type);
    for (const char *p = list;;) {
        const char *end = strchrnul(p, ',');
        // The lengths must agree first, so "ext" does not match the element "ext4".
        if (size_t(end - p) == length && memcmp(p, type, length) == 0)
            return found;
        if (!*end)
            return !found;
        p = end + 1;
    }
}

uint64_t fd_volume_byte_size_or_die(int fd, const char *size_text, uint64_t unit, int extend)
{
    constexpr uint64_t largest = uint64_t(INT64_MAX);
    constexpr uint64_t smallest = 16384;
    uint64_t size;
    if (size_text) {
        const uint64_t count = num_parse_u64_range_or_die(size_text, 0, largest);
        // Dividing before multiplying keeps the product from wrapping: with a unit of 1024 the
        // largest count accepted is 9007199254740991. A unit of 0 skips the division, and the
        // resulting size 0 is refused below.
        if (unit != 0 && count > largest / unit)
            msg_die("image size is too big");
        size = count * unit;
        // Checked before the file is touched, so a size that is refused does not grow it.
        if (size < smallest)
            msg_die("image is too small");
        // Grow a shorter file to the size; never write over what is there.
        if (extend && uint64_t(fd_seek_or_die(fd, 0, SEEK_END)) < size) {
            // One byte at the last position sets the length: for 16384 bytes it goes to offset
            // 16383, and the gap before it reads as zeros.
            fd_seek_or_die(fd, off_t(size - 1), SEEK_SET);
            fd_write_all_or_die(fd, "", 1);
        }
    } else {
        // Seeking to the end also measures block devices, for which stat reports a size of 0.
        size = uint64_t(fd_seek_or_die(fd, 0, SEEK_END));
    }
    fd_seek_or_die(fd, 0, SEEK_SET);
    // This catches a measured length that is too small; a size given as text has passed the same
    // test above.
    if (size < smallest)
        msg_die("image is too small");
    return size;
}

dev_t dev_make_number(unsigned major, unsigned minor) { return makedev(major, minor); }

// ---- Terminals and consoles ------------------------------------------------

int tty_open_pty_master(char name[16])
{
    const int fd = open("/dev/ptmx", O_RDWR);
    if (fd < 0)
        return -1;
    // The slave has to be unlocked before anyone can open it. ptsname_r also fails when the name
    // does not fit in 16 bytes, so a truncated name is not returned.
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, 16) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -2;
    }
    return fd;
}

int tty_open_pty_master_or_die(char name[16])
{
    const int fd = tty_open_pty_master(name);
    // -1 means that no master could be opened; the remaining failure kept errno, which the second
    // message reports.
    if (fd == -1)
        msg_die("can't find free pty");
    if (fd < 0)
        msg_die_errno("ptsname error (is /dev/pts mounted?)");
    return fd;
}

namespace {

bool answers_keyboard_type(int fd)
{
    // The kernel writes the type here, but the value is ignored: that the request succeeds is what
    // marks a console.
    char type = 0;
    return ioctl(fd, KD_REQ_GET_KB_TYPE, &type) == 0;
}

int open_console_candidate(const char *path)
{
    int fd = open(path, O_RDWR);
    // Without permission for both directions, one is enough, since the descriptor serves for
    // requests rather than for data.
    if (fd < 0 && errno == EACCES) {
        fd = open(path, O_RDONLY);
        if (fd < 0)
            fd = open(path, O_WRONLY);
    }
    return fd;
}

}  // namespace

int tty_console_descriptor_or_die()
{
    // The controlling terminal comes first, then opened consoles alternate with the standard
    // descriptors 2, 1 and 0.
    static const struct {
        const char *path;  // NULL: use fd as it is
        int fd;
    } candidates[] = {
        {"/dev/tty", -1}, {nullptr, 2}, {"/dev/tty0", -1},
        {nullptr, 1},     {"/dev/console", -1}, {nullptr, 0},
    };
    for (const auto &c : candidates) {
        const int fd = c.path ? open_console_candidate(c.path) : c.fd;
        if (fd < 0)
            continue;
        if (answers_keyboard_type(fd))
            return fd;
        // Close what was opened here; the standard descriptors belong to the process and stay
        // open. One of those can also be the result, so a caller that closes it closes its own
        // standard stream.
        if (c.path)
            close(fd);
    }
    msg_die("can't open console");
}

void tty_switch_vt_and_wait_or_die(int console_fd, int vt)
{
    // These requests take the terminal's number itself in the argument, not a pointer to it.
    void *argument = reinterpret_cast<void *>(static_cast<intptr_t>(vt));
    fd_ioctl_or_die(console_fd, VT_REQ_ACTIVATE, argument, "VT_ACTIVATE");
    // Activation merely starts the switch; this waits until the terminal is really in front.
    fd_ioctl_or_die(console_fd, VT_REQ_WAIT_ACTIVE, argument, "VT_WAITACTIVE");
}

int fd_open_device_tries(const char *path, int flags)
{
    int fd = -1;
    // There is no pause between the tries and no look at errno. The mode 0600 matters only if
    // flags contains O_CREAT.
    for (int attempt = 0; attempt < 5 && fd < 0; attempt++)
        fd = open(path, flags | O_NONBLOCK, 0600);
    // O_NONBLOCK was added just for the open, so that it would not wait for the device. F_SETFL
    // ignores the access mode and creation flags that flags also carries.
    if (fd >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags);
    return fd;
}

// ---- Real-time clock -------------------------------------------------------

int rtc_adjtime_says_utc() { return rtc_adjtime_file_says_utc("/etc/adjtime"); }

int rtc_adjtime_file_says_utc(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // Without a readable file the clock is taken to run on local time.
    if (fd < 0)
        return 0;
    static const char wanted[] = "UTC";
    // matched and at_start live outside the read loop, so a "UTC" split between two chunks, "UT"
    // and then "C", is still recognised.
    size_t matched = 0;   // characters of wanted seen at the line's start
    bool at_start = true; // still inside the line's first characters
    int result = 0;
    char chunk[128];
    ssize_t n;
    while (!result && (n = fd_read_retry(fd, chunk, sizeof(chunk))) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (chunk[i] == '\n') {
                matched = 0;
                at_start = true;
            } else if (at_start) {
                if (chunk[i] == wanted[matched]) {
                    if (++matched == sizeof(wanted) - 1) {
                        result = 1;
                        // This leaves the inner loop; the test of result ends the outer one.
                        break;
                    }
                } else {
                    // The rest of the line is skipped. After "UTX" matched stays at 2, but it is
                    // not used again before the newline resets it.
                    at_start = false;
                }
            }
        }
    }
    close(fd);
    return result;
}

int rtc_open_device(const char **device, int flags)
{
    static const char *const defaults[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};
    // Copied now because the loop below overwrites *device.
    const char *const given[] = {*device};
    const bool named = *device != nullptr;
    const char *const *names = named ? given : defaults;
    const size_t count = named ? 1 : sizeof(defaults) / sizeof(defaults[0]);

    for (size_t i = 0; i < count; i++) {
        *device = names[i];
        for (int busy = 0;; busy++) {
            const int fd = open(names[i], flags);
            if (fd >= 0)
                return fd;
            if (errno != EBUSY)
                break;
            // After 50 pauses of 20 ms, one second in all, the last open is left to the function
            // that dies with a message.
            if (busy == 50)
                return fd_open_or_die(names[i], flags);
            usleep(20 * 1000);
        }
    }
    // Reached when no name opened and none stayed busy to the end. *device is then the last one
    // tried, and opening it again yields the message.
    return fd_open_or_die(*device, flags);
}

void rtc_read_time_or_die(struct tm *tm, int fd)
{
    // struct tm may have more fields than the clock's record, and they must not stay undefined.
    memset(tm, 0, sizeof(*tm));
    RtcTime clock = {};
    fd_ioctl_or_die(fd, RTC_REQ_RD_TIME, &clock, "RTC_RD_TIME");
    tm->tm_sec = clock.sec;
    tm->tm_min = clock.min;
    tm->tm_hour = clock.hour;
    tm->tm_mday = clock.mday;
    // The record counts months from 0 and years from 1900 just as struct tm does, so nothing is
    // converted.
    tm->tm_mon = clock.mon;
    tm->tm_year = clock.year;
    tm->tm_wday = clock.wday;
    tm->tm_yday = clock.yday;
    // mktime will work out daylight saving itself; the clock's own flag is ignored.
    tm->tm_isdst = -1;
}

int64_t rtc_time_from_fields(struct tm *tm, int utc)
{
    if (!utc)
        return int64_t(mktime(tm));
    const char *old = getenv("TZ");
    // Changing TZ can invalidate the text getenv returned, so it is copied first.
    char *saved = old ? str_dup_or_die(old) : nullptr;
    env_set_or_die("TZ", "UTC0");
    tzset();
    // mktime reads its fields in the zone set by TZ. Under UTC0, 01:00 on 1 January 1970 gives
    // 3600. It also normalises *tm.
    const time_t t = mktime(tm);
    if (saved) {
        env_set_or_die("TZ", saved);
        free(saved);
    } else {
        // An unset TZ means the system's default zone, so it is removed again rather than set to
        // some text.
        unsetenv("TZ");
    }
    tzset();
    return int64_t(t);
}

// ---- UBI -------------------------------------------------------------------

unsigned ubi_devnum_from_path_or_die(const char *path)
{
    const char *digits = str_after_prefix(path, "/dev/ubi");
    // Requiring a digit right after the prefix rejects names such as "/dev/ubi_ctrl".
    if (digits && *digits >= '0' && *digits <= '9') {
        const uint32_t number = num_parse_u32_errno(digits, nullptr, 10);
        // A volume node ("/dev/ubi0_1") names its device too.
        if (errno == 0 || errno == EINVAL)
            return number;
    }
    msg_die("not an UBI device: '%s'", path);
}

int ubi_volume_id_in_class_dir(const char *class_dir, unsigned devnum, const char *name)
{
    constexpr int VOLUMES = 128;
    for (int id = 0; id < VOLUMES; id++) {
        char *path = str_format_alloc_or_die("%s/ubi%u_%d/name", class_dir, devnum, id);
        char text[129];
        const ssize_t n = file_read_into_buffer(path, text, sizeof(text) - 1);
        // Freed before the result is looked at, so skipping an id leaks nothing.
        free(path);
        // Ids may have gaps, so a missing volume does not end the search.
        if (n < 0)
            continue;
        text[n] = '\0';
        // The kernel ends the name with a newline, which has to go before the exact comparison.
        text[strcspn(text, "\n")] = '\0';
        if (strcmp(text, name) == 0)
            return id;
    }
    return -1;
}

int ubi_volume_id_by_name_or_die(unsigned devnum, const char *name)
{
    const int id = ubi_volume_id_in_class_dir("/sys/class/ubi", devnum, name);
    // 0 is a valid id, so only a negative result means that nothing was found.
    if (id < 0)
        msg_die("volume '%s' not found", name);
    return id;
}
