// Block-device helpers: partprobe, freeramdisk, blockdev, blkdiscard,
// fstrim, fsfreeze and fallocate.  Each is a thin layer over one or two
// requests to the device or the file system.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "wrappers.h"

// The request numbers come from the kernel's headers for the build's
// architecture; on 32-bit ARM they are these.
#if defined(__arm__)
static_assert(BLKROSET == 0x125D && BLKROGET == 0x125E && BLKSSZGET == 0x1268 &&
              BLKBSZGET == 0x80041270 && BLKBSZSET == 0x40041271 &&
              BLKGETSIZE64 == 0x80041272 && BLKGETSIZE == 0x1260 && BLKRAGET == 0x1263 &&
              BLKRASET == 0x1262 && BLKFLSBUF == 0x1261 && BLKRRPART == 0x125F &&
              BLKDISCARD == 0x1277 && BLKSECDISCARD == 0x127D && FITRIM == 0xC0185879 &&
              FIFREEZE == 0xC0045877 && FITHAW == 0xC0045878,
              "block requests on 32-bit ARM");
#endif

namespace {

// blkdiscard's byte counts.
constexpr UnitSuffix BYTE_COUNT_SUFFIXES[] = {
    {"c", 1},           {"w", 2},           {"b", 512},         {"kB", 1000},
    {"kD", 1000},       {"k", 1024},        {"KB", 1000},       {"KD", 1000},
    {"K", 1024},        {"MB", 1000000},    {"MD", 1000000},    {"M", 1048576},
    {"GB", 1000000000}, {"GD", 1000000000}, {"G", 1073741824},  {"", 0}};

// fallocate's and fstrim's sizes.
constexpr UnitSuffix BINARY_SUFFIXES[] = {
    {"KiB", 1024},       {"kiB", 1024},       {"K", 1024},         {"k", 1024},
    {"MiB", 1048576},    {"miB", 1048576},    {"M", 1048576},      {"m", 1048576},
    {"GiB", 1073741824}, {"giB", 1073741824}, {"G", 1073741824},   {"g", 1073741824},
    {"KB", 1000},        {"MB", 1000000},     {"GB", 1000000000},  {"", 0}};

// The descriptor is close-on-exec. A failed open ends the program with the path and the errno
// text, so callers use the result without a test.
int open_device_or_die(const char *path, int flags)
{
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        msg_die_errno("%s", path);
    return fd;
}

}  // namespace

// Devices are taken in command-line order. The first one that cannot be opened or re-read ends the
// run, so the ones before it have been done and the ones after it have not.
int partprobe_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "");
    argv += optind;
    if (!argv[0])
        applet_print_usage_exit();
    for (; *argv; argv++) {
        const int fd = open_device_or_die(*argv, O_RDONLY);
        // The kernel refuses this request with EBUSY while a partition of the disk is in use.
        if (ioctl(fd, BLKRRPART) != 0)
            msg_die_errno("%s", *argv);
        close(fd);
    }
    return 0;
}

int freeramdisk_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=1");
    // The device name is used without a null test, so the parse call has to have turned away a
    // command line without one.
    const char *device = argv[optind];
    const int fd = open_device_or_die(device, O_RDWR);
    // This is the request that blockdev sends for --flushbufs, but here the device is opened for
    // writing as well.
    if (ioctl(fd, BLKFLSBUF) != 0)
        msg_die_errno("%s", device);
    return 0;
}

namespace {

// How the ioctl's third argument is built: none, a pointer to the row's fixed int, a pointer to
// the result buffer, a pointer to the user's number, or that number itself.
enum BlockdevArg { BD_NONE, BD_SET_INT, BD_RESULT, BD_VALUE_POINTER, BD_VALUE };
// Which member of the result buffer is printed, and how. It has to match the type the kernel
// writes for the row's request, since the members share their storage.
enum BlockdevOut { OUT_NONE, OUT_INT, OUT_U32, OUT_U64, OUT_U64_SECTORS, OUT_ULONG };

// One row describes a whole operation: blockdev_applet finds it by name, then lets argument steer
// the ioctl call and output steer the printing. A new operation that fits these kinds needs a row
// and no new code.
struct BlockdevOp {
    const char *name;
    unsigned long request;
    BlockdevArg argument;
    int set_value;  // for setro/setrw
    BlockdevOut output;
};

// Names are stored without the leading "--". setro and setrw send the same request and differ in
// set_value, while getsz and getsize64 read the same byte count and differ in how it is printed.
constexpr BlockdevOp BLOCKDEV_OPS[] = {
    {"setro", BLKROSET, BD_SET_INT, 1, OUT_NONE},
    {"setrw", BLKROSET, BD_SET_INT, 0, OUT_NONE},
    {"getro", BLKROGET, BD_RESULT, 0, OUT_INT},
    {"getss", BLKSSZGET, BD_RESULT, 0, OUT_INT},
    {"getbsz", BLKBSZGET, BD_RESULT, 0, OUT_INT},
    {"setbsz", BLKBSZSET, BD_VALUE_POINTER, 0, OUT_NONE},
    {"getsz", BLKGETSIZE64, BD_RESULT, 0, OUT_U64_SECTORS},
    {"getsize", BLKGETSIZE, BD_RESULT, 0, OUT_ULONG},
    {"getsize64", BLKGETSIZE64, BD_RESULT, 0, OUT_U64},
    {"getra", BLKRAGET, BD_RESULT, 0, OUT_ULONG},
    {"setra", BLKRASET, BD_VALUE, 0, OUT_NONE},
    {"flushbufs", BLKFLSBUF, BD_NONE, 0, OUT_NONE},
    {"rereadpt", BLKRRPART, BD_NONE, 0, OUT_NONE},
};

}  // namespace

// The command line is read by hand: one operation, then a number if the operation sets one, then
// one device. Anything missing or left over shows the usage text before a device is opened.
int blockdev_applet(int /*argc*/, char **argv)
{
    argv++;
    const BlockdevOp *op = nullptr;
    // A bare "--" leaves an empty name, which matches no row, so op stays null and the usage text
    // follows.
    if (argv[0] && strncmp(argv[0], "--", 2) == 0)
        for (const BlockdevOp &candidate : BLOCKDEV_OPS)
            if (strcmp(argv[0] + 2, candidate.name) == 0)
                op = &candidate;
    if (!op)
        applet_print_usage_exit();
    argv++;
    unsigned long value = 0;
    if (op->argument == BD_VALUE_POINTER || op->argument == BD_VALUE) {
        // Both the number and the device must be there before the number is parsed, so a forgotten
        // device gives the usage text and not a number error.
        if (!argv[0] || !argv[1])
            applet_print_usage_exit();
        value = (unsigned long)num_parse_u64_range_or_die(argv[0], 0, ULONG_MAX);
        argv++;
    }
    // At this point argv must hold the device and nothing else.
    if (!argv[0] || argv[1])
        applet_print_usage_exit();
    const char *device = argv[0];
    const int fd = open_device_or_die(device, O_RDONLY);

    // One result buffer wide enough for every request's output type.
    union {
        int i;
        unsigned long ul;
        uint64_t u64;
    } result{};
    int set = op->set_value;
    int status;
    switch (op->argument) {
    case BD_SET_INT:
        status = ioctl(fd, op->request, &set);
        break;
    case BD_RESULT:
        // The kernel writes its own type at the start of the buffer. The union members begin at
        // that same address, so the member named by the output column reads the value back at its
        // right width.
        status = ioctl(fd, op->request, &result);
        break;
    case BD_VALUE_POINTER: {
        // BLKBSZSET reads an int through a pointer, so the number is first put into an int
        // variable.
        int bytes = int(value);
        status = ioctl(fd, op->request, &bytes);
        break;
    }
    case BD_VALUE:
        // BLKRASET takes the number in the argument itself. Passing a pointer here would set the
        // read-ahead to an address.
        status = ioctl(fd, op->request, value);
        break;
    default:
        status = ioctl(fd, op->request, 0);
        break;
    }
    if (status != 0)
        msg_die_errno("%s", device);
    switch (op->output) {
    case OUT_INT:
        printf("%lld\n", (long long)result.i);
        break;
    case OUT_ULONG:
        printf("%llu\n", (unsigned long long)result.ul);
        break;
    case OUT_U64:
        printf("%llu\n", (unsigned long long)result.u64);
        break;
    case OUT_U64_SECTORS:
        // Sectors here are 512 bytes whatever the device's own sector size: 1048576 bytes print as
        // 2048.
        printf("%llu\n", (unsigned long long)(result.u64 / 512));
        break;
    default:
        break;
    }
    return 0;
}

int blkdiscard_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "^o:l:sf" "\0" "=1";
    char *offset_text = nullptr;
    char *length_text = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &offset_text, &length_text);
    const char *device = argv[optind];
    const uint64_t offset =
        offset_text ? num_parse_u64_sfx_or_die(offset_text, BYTE_COUNT_SUFFIXES) : 0;
    // On a block device, O_EXCL without O_CREAT makes the open fail with EBUSY while the device is
    // mounted or otherwise held exclusively, so a discard does not hit a file system in use.
    const int fd = open_device_or_die(device, O_RDWR | O_EXCL);
    uint64_t length;
    if (length_text) {
        length = num_parse_u64_sfx_or_die(length_text, BYTE_COUNT_SUFFIXES);
    } else {
        uint64_t size = 0;
        if (ioctl(fd, BLKGETSIZE64, &size) != 0)
            msg_die_errno("%s", device);
        // Without a length the discard runs to the end of the device: size 1048576 and offset 4096
        // give 1044480. An offset at or past the end gives 0, where a plain subtraction would wrap
        // to a huge length.
        length = size > offset ? size - offset : 0;
    }
    // Both discard requests take a start and a length in bytes, in this order.
    uint64_t range[2] = {offset, length};
    const bool secure = opts & opt_bit(OPTIONS, 's');
    if (ioctl(fd, secure ? BLKSECDISCARD : BLKDISCARD, range) != 0)
        msg_die_errno("%s: %s failed", device, secure ? "BLKSECDISCARD" : "BLKDISCARD");
    return 0;
}

namespace {

constexpr char FSTRIM_OPTIONS[] = "^o:l:m:v" "\0" "=1";
constexpr char FSTRIM_LONG[] =
    OPT_LONG_REQ_ARG("offset", "o") OPT_LONG_REQ_ARG("length", "l")
    OPT_LONG_REQ_ARG("minimum", "m") OPT_LONG_NO_ARG("verbose", "v");
// The mask is computed from the same strings the parser gets, so it follows along when options are
// added or moved.
constexpr OptionMask FSTRIM_VERBOSE = opt_bit(FSTRIM_OPTIONS, 'v', FSTRIM_LONG);

// Freezing and thawing have long names only. The bytes 0xf0 and 0xf1 stand in for short letters
// and must be the same here and in the opt_bit calls below.
constexpr char FSFREEZE_OPTIONS[] = "^" "\0" "=1";
constexpr char FSFREEZE_LONG[] =
    OPT_LONG_NO_ARG("freeze", "\xf0") OPT_LONG_NO_ARG("unfreeze", "\xf1");
constexpr OptionMask FREEZE = opt_bit(FSFREEZE_OPTIONS, 0xf0, FSFREEZE_LONG);
constexpr OptionMask THAW = opt_bit(FSFREEZE_OPTIONS, 0xf1, FSFREEZE_LONG);

}  // namespace

int fstrim_applet(int /*argc*/, char **argv)
{
    char *offset = nullptr, *length = nullptr, *minimum = nullptr;
    // The text pointers are passed in the order of the letters that take an argument: o, l, m.
    // Changing one order without the other would swap the values.
    const OptionMask opts =
        opt_parse_with_longopts(argv, FSTRIM_OPTIONS, FSTRIM_LONG, &offset, &length, &minimum);
    const char *mount_point = argv[optind];
    struct fstrim_range range {};
    range.start = offset ? num_parse_u64_sfx_or_die(offset, BINARY_SUFFIXES) : 0;
    // The largest length stands for the rest of the file system, so no size has to be asked for
    // first.
    range.len = length ? num_parse_u64_sfx_or_die(length, BINARY_SUFFIXES) : UINT64_MAX;
    range.minlen = minimum ? num_parse_u64_sfx_or_die(minimum, BINARY_SUFFIXES) : 0;
    const int fd = open_device_or_die(mount_point, O_RDONLY | O_NONBLOCK);
    if (ioctl(fd, FITRIM, &range) != 0)
        msg_die_errno_text("FITRIM");
    // FITRIM overwrites range.len with the number of bytes it trimmed, so this prints the result
    // and not the length asked for.
    if (opts & FSTRIM_VERBOSE)
        printf("%s: %llu bytes trimmed\n", mount_point, (unsigned long long)range.len);
    return 0;
}

int fsfreeze_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_with_longopts(argv, FSFREEZE_OPTIONS, FSFREEZE_LONG);
    // Exactly one of the two options must be given; neither or both shows the usage text.
    if ((opts & (FREEZE | THAW)) == 0 || (opts & (FREEZE | THAW)) == (FREEZE | THAW))
        applet_print_usage_exit();
    const char *mount_point = argv[optind];
    const int fd = open_device_or_die(mount_point, O_RDONLY);
    const bool freeze = opts & FREEZE;
    if (ioctl(fd, freeze ? FIFREEZE : FITHAW, 0) != 0)
        msg_die_errno_text(freeze ? "FIFREEZE" : "FITHAW");
    return 0;
}

// Reserves space in the file and creates it if needed. An existing file keeps its contents, as the
// open does not truncate.
int fallocate_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "^l:o:" "\0" "=1";
    char *length_text = nullptr, *offset_text = nullptr;
    opt_parse_argv(argv, OPTIONS, &length_text, &offset_text);
    if (!length_text)
        applet_print_usage_exit();
    const char *file = argv[optind];
    const uint64_t offset =
        offset_text ? num_parse_u64_sfx_or_die(offset_text, BINARY_SUFFIXES) : 0;
    const uint64_t length = num_parse_u64_sfx_or_die(length_text, BINARY_SUFFIXES);
    // off_t is signed, so a larger number would turn negative in the casts below. The check comes
    // before the open, so a refused size creates no file.
    if (offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX))
        msg_die("fallocate '%s'", file);
    const int fd = fd_open_mode_or_die(file, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const int error = posix_fallocate(fd, off_t(offset), off_t(length));
    if (error != 0) {
        // posix_fallocate returns its error number and does not set errno, which msg_die_errno
        // reports from.
        errno = error;
        msg_die_errno("fallocate '%s'", file);
    }
    return 0;
}
