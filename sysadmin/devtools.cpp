// Device helpers: devmem, watchdog, mt, lsscsi, fatattr and ubirename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "applet.h"
#include "device.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "procscan.h"
#include "spawn.h"
#include "wrappers.h"

namespace {

// Requests, spelled out from their encodings (no header of this machine
// carries the tape, watchdog, FAT and UBI ones for every target).
constexpr uint32_t io_request(uint32_t dir, uint32_t type, uint32_t nr, uint32_t size)
{
    // The direction sits in the top two bits, then the argument size, the type letter and the
    // number. MTIOCTOP with an 8-byte argument is 1 << 30 | 8 << 16 | 0x6D << 8 | 1 = 0x40086D01.
    return dir << 30 | size << 16 | type << 8 | nr;
}
constexpr uint32_t IO_WRITE = 1, IO_READ = 2;

// Two bytes of padding after op put count at offset 4 and make the size 8. That size is part of
// MTIOCTOP, so a change of layout also changes the request number.
struct TapeOp {
    int16_t op;
    int32_t count;
};
// A long is 4 or 8 bytes depending on the target, so MTIOCPOS comes out as 0x80046D03 on 32-bit
// ARM and 0x80086D03 where long has 8 bytes.
struct TapePos {
    long block;
};
constexpr uint32_t MTIOCTOP = io_request(IO_WRITE, 'm', 1, sizeof(TapeOp));
constexpr uint32_t MTIOCPOS = io_request(IO_READ, 'm', 3, sizeof(TapePos));
constexpr uint32_t WDIOC_SETOPTIONS = io_request(IO_READ, 'W', 4, sizeof(int));
constexpr uint32_t WDIOC_SETTIMEOUT = io_request(IO_READ | IO_WRITE, 'W', 6, sizeof(int));
constexpr int WDIOS_ENABLECARD = 2;
constexpr uint32_t FAT_IOCTL_GET_ATTRIBUTES = io_request(IO_READ, 'r', 0x10, sizeof(uint32_t));
constexpr uint32_t FAT_IOCTL_SET_ATTRIBUTES = io_request(IO_WRITE, 'r', 0x11, sizeof(uint32_t));

constexpr unsigned UBI_RENAME_MAX = 32;
constexpr unsigned UBI_NAME_MAX = 127;
struct UbiRenameEntry {
    int32_t volume_id;
    int16_t name_length;
    int8_t padding[2];
    char name[UBI_NAME_MAX + 1];
};
// The header takes 16 bytes and each entry 4 + 2 + 2 + 128 = 136, so 32 entries give 16 + 4352 =
// 4368, the size the assertion below holds fixed.
struct UbiRenameRequest {
    int32_t count;
    int8_t padding[12];
    UbiRenameEntry entries[UBI_RENAME_MAX];
};
static_assert(sizeof(UbiRenameRequest) == 4368, "UBI rename request layout");
// The UBI requests' type letter is a lower-case 'o' (an upper-case one
// gives a number the kernel does not know).
constexpr uint32_t UBI_IOCRNVOL = io_request(IO_WRITE, 'o', 3, sizeof(UbiRenameRequest));

#if defined(__arm__)
static_assert(MTIOCTOP == 0x40086D01 && MTIOCPOS == 0x80046D03 &&
              WDIOC_SETOPTIONS == 0x80045704 && WDIOC_SETTIMEOUT == 0xC0045706 &&
              FAT_IOCTL_GET_ATTRIBUTES == 0x80047210 && FAT_IOCTL_SET_ATTRIBUTES == 0x40047211 &&
              UBI_IOCRNVOL == 0x51106F03,
              "device requests on 32-bit ARM");
#endif

}  // namespace

// ---- devmem ---------------------------------------------------------------------

int devmem_applet(int /*argc*/, char **argv)
{
    argv++;
    char *end;
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would make a good address look bad.
    errno = 0;
    const uint64_t address = argv[0] ? strtoull(argv[0], &end, 0) : 0;
    if (!argv[0] || !*argv[0] || *end || errno)
        applet_print_usage_exit();
    unsigned width = 32;
    if (argv[1]) {
        const char *w = argv[1];
        // Text that starts with a digit or is longer than one character is read as a number of
        // bits. A single letter is folded to lower case by the 0x20 bit, so 'B' and 'b' both mean
        // 8.
        if ((w[0] >= '0' && w[0] <= '9') || strlen(w) > 1) {
            width = num_parse_u32_or_die(w);
        } else {
            switch (w[0] | 0x20) {
            case 'b': width = 8; break;
            case 'h': width = 16; break;
            case 'w':
            case 'l': width = 32; break;
            default: width = 0; break;  // refused below, after the mapping
            }
        }
    }
    const bool writing = argv[1] && argv[2];
    const uint64_t value = writing ? num_parse_u64_base_or_die(argv[2], 0) : 0;

    const int fd = fd_open_or_die("/dev/mem", (writing ? O_RDWR : O_RDONLY) | O_SYNC);
    constexpr uint64_t PAGE = 4096;
    // mmap needs a page-aligned file offset, so the page is mapped and the remainder added to the
    // pointer afterwards.
    const uint64_t base = address & ~(PAGE - 1);
    const uint64_t offset = address - base;
    // An access that crosses the page end needs the next page too. Address 0x1FFE with width 32
    // gives base 0x1000 and offset 0xFFE; 0xFFE + 4 exceeds 0x1000, so two pages are mapped.
    const size_t length = offset + (width ? width / 8 : 1) > PAGE ? 2 * PAGE : PAGE;
    void *map = mmap(nullptr, length, PROT_READ | (writing ? PROT_WRITE : 0), MAP_SHARED, fd,
                     off_t(base));
    if (map == MAP_FAILED)
        msg_die_errno_text("mmap");
    // volatile makes the compiler perform each access as written, which matters when the address
    // is a device register.
    volatile uint8_t *p = static_cast<volatile uint8_t *>(map) + offset;
    if (width != 8 && width != 16 && width != 32 && width != 64)
        msg_die_text("bad width");
    if (writing) {
        switch (width) {
        case 8: *p = uint8_t(value); break;
        case 16: *reinterpret_cast<volatile uint16_t *>(p) = uint16_t(value); break;
        case 32: *reinterpret_cast<volatile uint32_t *>(p) = uint32_t(value); break;
        // Only width 64 gets here, because the check above ended the others. It is written as two
        // 32-bit stores, low half first, so the device sees two accesses and not one.
        default:
            reinterpret_cast<volatile uint32_t *>(p)[0] = uint32_t(value);
            reinterpret_cast<volatile uint32_t *>(p)[1] = uint32_t(value >> 32);
            break;
        }
    } else {
        uint64_t got;
        switch (width) {
        case 8: got = *p; break;
        case 16: got = *reinterpret_cast<volatile uint16_t *>(p); break;
        case 32: got = *reinterpret_cast<volatile uint32_t *>(p); break;
        default:
            got = uint64_t(reinterpret_cast<volatile uint32_t *>(p)[0]) |
                  uint64_t(reinterpret_cast<volatile uint32_t *>(p)[1]) << 32;
            break;
        }
        // One hex digit stands for four bits, so the value is zero-padded to the width read: 2
        // digits for 8 bits, 8 for 32.
        printf("0x%0*llX\n", int(width / 4), (unsigned long long)got);
    }
    munmap(map, length);
    return 0;
}

// ---- watchdog ---------------------------------------------------------------------

namespace {

// Values are scaled to milliseconds: "500ms" gives 500, while a bare "30" counts as seconds and
// gives 30000.
constexpr UnitSuffix WATCHDOG_TIME_SUFFIXES[] = {{"ms", 1}, {"", 1000}, {"", 0}};
// The number is fixed so that watchdog_on_signal, which receives nothing but the signal, can reach
// the device.
constexpr int WATCHDOG_FD = 3;
constexpr char WATCHDOG_PID_NAME[] = "watchdog";

}  // namespace

// A stop signal arrived: the pid file goes, the magic close keeps the
// machine from being reset, and the watchdog ends.
[[noreturn]] void watchdog_on_signal(int)
{
    // This runs as an ordinary call from the feeding loop, not as an asynchronous handler, so file
    // work and exit() are allowed here.
    pid_file_drop_named(WATCHDOG_PID_NAME);
    (void)!write(WATCHDOG_FD, "V", 1);
    close(WATCHDOG_FD);
    exit(0);
}

// Sets up the device and pid file, then feeds the device once per period until a stop signal is
// taken from the wait, which ends the process through watchdog_on_signal.
int watchdog_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "^Ft:T:" "\0" "=1";
    char *period_text = nullptr, *timeout_text = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &period_text, &timeout_text);
    const char *device = argv[optind];
    if (!(opts & opt_bit(OPTIONS, 'F')))
        spawn_daemon_prepare(DAEMON_CHDIR_ROOT);
    const uint32_t timeout_ms =
        timeout_text ? num_parse_u32_sfx_or_die(timeout_text, WATCHDOG_TIME_SUFFIXES) : 60000;
    // Feeding at half the timeout by default leaves room for a late wakeup: with neither option
    // the timeout is 60000 ms and the period 30000 ms.
    const uint32_t period_ms =
        period_text ? num_parse_u32_sfx_or_die(period_text, WATCHDOG_TIME_SUFFIXES)
                    : timeout_ms / 2;

    // The stop signals are blocked and taken synchronously between two
    // feedings, so nothing but a flag-free wait happens asynchronously.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                  SIGXCPU, SIGXFSZ, SIGVTALRM})
        sigaddset(&stops, s);
    // Blocking comes before the open, so a stop signal that arrives during setup stays pending
    // until the loop collects it and does the orderly close.
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    const int fd = open(device, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        msg_die_errno("can't open '%s'", device);
    fd_move_or_die(fd, WATCHDOG_FD);
    int enable = WDIOS_ENABLECARD;
    // A driver may lack this request or the next one. Either failure is reported and feeding still
    // starts, with whatever timeout the device has.
    if (ioctl(WATCHDOG_FD, WDIOC_SETOPTIONS, &enable) != 0)
        msg_print_error_errno_text("WDIOC_SETOPTIONS");
    int seconds = int(timeout_ms / 1000);
    if (ioctl(WATCHDOG_FD, WDIOC_SETTIMEOUT, &seconds) != 0)
        msg_print_error_errno_text("WDIOC_SETTIMEOUT");
    pid_file_store_named(WATCHDOG_PID_NAME);

    for (;;) {
        (void)!write(WATCHDOG_FD, "", 1);
        struct timespec pause = {time_t(period_ms / 1000), long(period_ms % 1000) * 1000000};
        // Serves as both the sleep and the signal check. It returns the signal number when one is
        // pending, or -1 once the period has passed, and then the loop feeds again. A period of
        // 1500 ms becomes 1 s and 500000000 ns.
        const int got = sigtimedwait(&stops, nullptr, &pause);
        if (got > 0)
            watchdog_on_signal(got);
    }
}

// ---- mt -----------------------------------------------------------------------------

namespace {

struct TapeOpName {
    const char *name;
    int16_t code;
};
// Names are matched exactly and in full. Some share a code as synonyms: offline and rewoffline are
// both 7, eof and weof both 5.
constexpr TapeOpName TAPE_OPS[] = {
    {"bsf", 2},     {"bsfm", 10},    {"bsr", 4},         {"bss", 26},     {"datacompression", 32},
    {"eom", 12},    {"erase", 13},   {"fsf", 1},         {"fsfm", 11},    {"fsr", 3},
    {"fss", 25},    {"load", 30},    {"lock", 28},       {"mkpart", 34},  {"nop", 8},
    {"offline", 7}, {"rewoffline", 7}, {"ras1", 14},     {"ras2", 15},    {"ras3", 16},
    {"reset", 0},   {"retension", 9}, {"rewind", 6},     {"seek", 22},    {"setblk", 20},
    {"setdensity", 21}, {"drvbuffer", 24}, {"setpart", 33}, {"tell", 23}, {"wset", 27},
    {"unload", 31}, {"unlock", 29},  {"eof", 5},         {"weof", 5},
};
constexpr int16_t TAPE_TELL = 23;

}  // namespace

int mt_applet(int /*argc*/, char **argv)
{
    argv++;
    if (!argv[0])
        applet_print_usage_exit();
    const char *device = "/dev/tape";
    // The device must be a separate argument, and an operation must follow it. After the skip
    // argv[0] is the operation in both forms, with the optional count in argv[1].
    if (strcmp(argv[0], "-f") == 0) {
        if (!argv[1] || !argv[2])
            applet_print_usage_exit();
        device = argv[1];
        argv += 2;
    } else if (argv[0][0] == '-') {
        applet_print_usage_exit();  // -f is the only option
    }
    const TapeOpName *op = nullptr;
    for (const TapeOpName &candidate : TAPE_OPS)
        if (strcmp(candidate.name, argv[0]) == 0) {
            op = &candidate;
            break;
        }
    if (!op)
        msg_die("unrecognized opcode %s", argv[0]);
    // The upper bound keeps the value within the signed 32-bit field of TapeOp. Without an
    // argument the operation is done once.
    const int32_t count = argv[1] ? int32_t(num_parse_u32_range_or_die(argv[1], 0, INT32_MAX)) : 1;
    // These codes belong to eof and weof (5), erase (13), drvbuffer (24) and wset (27); the other
    // operations open the device read-only.
    const bool write_mode = op->code == 5 || op->code == 13 || op->code == 24 || op->code == 27;
    const int fd = open(device, (write_mode ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        msg_die_errno("can't open '%s'", device);
    // tell asks for a position instead of moving the tape, so it uses MTIOCPOS and returns before
    // the common request; its count plays no part.
    if (op->code == TAPE_TELL) {
        TapePos position{};
        if (ioctl(fd, MTIOCPOS, &position) != 0)
            msg_die_errno("%s", device);
        printf("At block %d\n", int(position.block));
        return 0;
    }
    TapeOp request{op->code, count};
    if (ioctl(fd, MTIOCTOP, &request) != 0)
        msg_die_errno("%s", device);
    return 0;
}

// ---- lsscsi -------------------------------------------------------------------------

// Reads attribute file name into [position, end) trimmed and terminated;
// the next free position.  An unreadable file gives an empty text.
char *lsscsi_read_attr(const char *name, char *position, char *end)
{
    if (end - position < 1)
        return position;
    ssize_t n = -1;
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // One byte is held back for the terminator, so the position returned at the end can reach
        // end but not pass it.
        n = read(fd, position, size_t(end - position - 1));
        close(fd);
    }
    if (n < 0)
        n = 0;
    char *text = position;
    char *stop = position + n;
    while (text < stop && (*text == ' ' || *text == '\t' || *text == '\n'))
        text++;
    while (stop > text && (stop[-1] == ' ' || stop[-1] == '\t' || stop[-1] == '\n'))
        stop--;
    const size_t length = size_t(stop - text);
    // The trimmed text moves down to position when leading blanks were dropped. Source and
    // destination may overlap, which memcpy does not allow.
    memmove(position, text, length);
    position[length] = '\0';
    return position + length + 1;
}

int lsscsi_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=0");
    // The index is the SCSI device type number; an empty string marks a number without a name
    // here, which is printed as "(number)".
    static const char *const types[32] = {
        "disk", "tape", "printer", "process", "worm", "", "scanner", "optical", "mediumx",
        "comms", "", "", "storage", "enclosu", "sim dsk", "opti rd", "bridge", "osd", "adi",
        "", "", "", "", "", "", "", "", "", "", "", "wlun", "no dev"};
    constexpr char DEVICES[] = "/sys/bus/scsi/devices";
    path_change_dir_or_die(DEVICES);
    DIR *dir = dir_open_or_die(".");
    while (struct dirent *entry = readdir(dir)) {
        // Keeps names such as "0:0:0:0" and skips "host0", "target0:0:0" and the dot entries.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || !strchr(entry->d_name, ':'))
            continue;
        if (chdir(entry->d_name) != 0)
            continue;
        char buffer[256];
        // The four texts are packed one after another into buffer. Each call returns where the
        // next text starts, so the variable that takes a result names the attribute read by the
        // following call.
        char *vendor = buffer;
        char *type = lsscsi_read_attr("vendor", vendor, buffer + sizeof buffer);
        char *model = lsscsi_read_attr("type", type, buffer + sizeof buffer);
        char *rev = lsscsi_read_attr("model", model, buffer + sizeof buffer);
        lsscsi_read_attr("rev", rev, buffer + sizeof buffer);
        printf("[%s]\t", entry->d_name);
        char *stop;
        const long number = strtol(type, &stop, 10);
        // The name is used when the whole text is a number from 0 to 31 with a non-empty table
        // entry. "0" prints disk, "5" prints (5), and an unreadable type prints ().
        if (*type && !*stop && number >= 0 && number < 32 && *types[number])
            printf("%s\t", types[number]);
        else
            printf("(%s)\t", type);
        printf("%s\t%s\t%s\n", vendor, model, rev);
        // Goes back by absolute path because the entries are symbolic links, so ".." would lead to
        // the parent of the link's target. The next chdir needs this directory as its start.
        path_change_dir_or_die(DEVICES);
    }
    closedir(dir);
    return 0;
}

// ---- fatattr ------------------------------------------------------------------------

int fatattr_applet(int /*argc*/, char **argv)
{
    // A letter's place is its bit number: r is bit 0, a is bit 5, and the final space stands for
    // bit 8. Both parsing and printing rely on this order.
    static constexpr char LETTERS[] = "rhsvda67 ";
    argv++;
    uint32_t set = 0, clear = 0;
    for (; *argv && (argv[0][0] == '-' || argv[0][0] == '+'); argv++) {
        uint32_t &bits = argv[0][0] == '+' ? set : clear;
        for (const char *c = argv[0] + 1; *c; c++) {
            const char *found = strchr(LETTERS, *c);
            if (!found)
                msg_die("invalid character '%c'", *c);
            bits |= 1u << (found - LETTERS);
        }
    }
    if (!*argv)
        applet_print_usage_exit();
    for (; *argv; argv++) {
        const int fd = fd_open_or_die(*argv, O_RDONLY | O_CLOEXEC);
        uint32_t attributes = 0;
        fd_ioctl_or_die(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes, "FAT_IOCTL_GET_ATTRIBUTES");
        if (set | clear) {
            // Clearing comes last, so a letter given with both signs ends up cleared. With "+rh
            // -a" set is 0x03 and clear is 0x20, which turns 0x20 into 0x03.
            attributes = (attributes | set) & ~clear;
            fd_ioctl_or_die(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes,
                            "FAT_IOCTL_SET_ATTRIBUTES");
        } else {
            // Without changes requested, prints nine columns, a letter or a blank for each bit,
            // and then the file name.
            for (unsigned i = 0; i < 9; i++)
                putchar((attributes >> i) & 1 ? LETTERS[i] : ' ');
            printf("%s\n", *argv);
        }
        close(fd);
    }
    return 0;
}

// ---- ubirename ----------------------------------------------------------------------

int ubirename_applet(int argc, char **argv)
{
    opt_parse_argv(argv, "");
    // The program name, the device and at least one pair of old and new names make four arguments,
    // and further pairs keep the count even.
    if (argc < 4 || argc % 2 != 0)
        applet_print_usage_exit();
    // 66 is 2 + 2 * UBI_RENAME_MAX, so the loop below cannot run past the 32 entries.
    if (argc > 66)
        msg_die_text("too many renames requested");
    const char *device = argv[1];
    const unsigned devnum = ubi_devnum_from_path_or_die(device);
    // The zeroed memory matters: count starts at 0, the padding stays zero, and each name copied
    // without its terminator is still followed by one.
    auto *request = static_cast<UbiRenameRequest *>(mem_alloc_zeroed_or_die(sizeof(UbiRenameRequest)));
    for (int i = 2; i + 1 < argc; i += 2) {
        UbiRenameEntry &entry = request->entries[request->count++];
        // Old names are turned into volume ids before the device is asked to change anything, so
        // an unknown name ends the run with no volume renamed.
        entry.volume_id = ubi_volume_id_by_name_or_die(devnum, argv[i]);
        const size_t length = strlen(argv[i + 1]);
        if (length > UBI_NAME_MAX)
            msg_die("new name '%s' is too long", argv[i + 1]);
        entry.name_length = int16_t(length);
        memcpy(entry.name, argv[i + 1], length);
    }
    const int fd = fd_open_or_die(device, O_RDONLY | O_CLOEXEC);
    // The pairs go to the kernel in one request and are applied together, which lets two volumes
    // swap names with "a b b a".
    fd_ioctl_or_die(fd, UBI_IOCRNVOL, request, "UBI_IOCRNVOL");
    free(request);
    return 0;
}
