// Device helpers: mount-table lookups over fixture tables, type lists,
// image sizes, device numbers, device and terminal openers, the adjtime
// reader, time conversion, UBI names over a fake class directory.  Loop
// devices are bound only inside a mount namespace of our own (see
// DISABLED_LoopDevices.InMountNamespace, which CTest runs on its own
// under the loop devices' lock), always with autoclear.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/runtime.h"

#include "support.h"

using unit_support::run_capturing;

namespace {

// mkdtemp replaces the six X's inside the string's own buffer, so the name returned is that of the
// directory just made. A failure is recorded and the test goes on. The caller removes the
// directory, usually with remove_tree.
std::string make_temp_dir(const char *tag)
{
    std::string name = std::string("/tmp/pelmora-") + tag + "-XXXXXX";
    if (!mkdtemp(name.data()))
        ADD_FAILURE() << "mkdtemp";
    return name;
}

// O_TRUNC lets a test write the same path again and again, with each text replacing the one
// before. A short write counts as a failure, since a fixture cut in the middle would make the test
// check something else.
void write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
        ADD_FAILURE() << "write " << path;
    close(fd);
}

// The shell sees the path between single quotes, so it must not contain one itself. rm removes
// symbolic links without following them, so the fixture links to /dev/zero and /dev/null go and
// the devices stay.
void remove_tree(const std::string &path)
{
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0)
        ADD_FAILURE() << command;
}

// Everything a pipe delivers until its writers are gone; closes it.
std::string read_to_end(int fd)
{
    const std::string text = unit_support::read_from_start(fd);
    close(fd);
    return text;
}

// F_GETFD fails on a number that is not open, and asking opens nothing, so the count does not
// disturb itself. Descriptors from 1024 up are not seen. A difference between two counts shows a
// leak.
size_t open_descriptor_count()
{
    size_t n = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            n++;
    return n;
}

// ---- Type lists ---------------------------------------------------------------

TEST(MountTypes, InList)
{
    struct Case {
        const char *type;
        const char *list;
        int expected;
    };
    // A leading "no" turns the whole list around: "nonfs,smbfs" refuses smbfs as well as nfs and
    // accepts ext4, and a bare "no" excludes nothing. Names are compared whole, so neither ext and
    // ext4 nor nfs4 and nfs match. A null list accepts the type, while an empty one does not.
    const Case cases[] = {
        {"ext4", "ext2,ext4", 1}, {"ext4", "noext4", 0},       {"ext", "ext4", 0},
        {"ext4", "ext", 0},       {"nfs", "nonfs,smbfs", 0},   {"smbfs", "nonfs,smbfs", 0},
        {"ext4", "nonfs,smbfs", 1}, {"vfat", nullptr, 1},      {"nfs", "nfs,smbfs", 1},
        {"smbfs", "nfs,smbfs", 1}, {"ext4", "", 0},             {"ext4", "no", 1},
        {"ext4", "ext2,,ext3", 0}, {"nfs4", "nfs", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mnt_fstype_in_list(c.type, c.list), c.expected)
            << c.type << " in " << (c.list ? c.list : "(null)");
}

// ---- Mount-table lookups ------------------------------------------------------

class MountTable : public ::testing::Test {
protected:
    // Each test gets its own fixture object, and so its own directory; table is a path inside it
    // and has no file until use_table writes one.
    std::string dir, table;

    void SetUp() override
    {
        dir = make_temp_dir("mounts");
        // The space in the name matters: a mount table has to write it as an escape, and the
        // lookups must find the directory by its real name.
        mkdir((dir + "/mnt a").c_str(), 0755);
        mkdir((dir + "/data").c_str(), 0755);
        write_file(dir + "/data/file", "x");
        // The links give device nodes a second name, so a lookup can agree on the device while the
        // strings differ.
        symlink("/dev/zero", (dir + "/zero-link").c_str());
        symlink("/dev/null", (dir + "/null-link").c_str());
        table = dir + "/mounts";
    }
    void TearDown() override { remove_tree(dir); }

    void use_table(const std::string &text) { write_file(table, text); }

    // "SOURCE DIR TYPE" of the entry found, or "none".
    std::string lookup(const std::string &name, int match_any)
    {
        // The three fields are joined into a string of the test's own, so one comparison checks
        // them all and a failure prints them all. The entry itself is not freed here.
        const MountEntry *e = mnt_lookup_in_table(table.c_str(), name.c_str(), match_any);
        if (!e)
            return "none";
        return std::string(e->mnt_fsname) + " " + e->mnt_dir + " " + e->mnt_type;
    }
};

TEST_F(MountTable, ByMountPointOrSource)
{
    // The rootfs line stands before the real root to show that "/" gives /dev/root. "\\040"
    // reaches the file as \040, the octal escape for a space, and comes back decoded as "mnt a".
    // The last line is there to be found by its source, /dev/null, and not by its mount point.
    use_table("rootfs / rootfs rw 0 0\n"
              "/dev/root / ext4 rw,relatime 0 0\n"
              "proc /proc proc rw,nosuid 0 0\n"
              "tmpfs " + dir + "/mnt\\040a tmpfs rw 0 0\n"
              "/dev/null /dev/nullmount ramfs rw 0 0\n");
    struct Case {
        std::string name;
        int match_any;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/", 0, "/dev/root / ext4"},
        {"/proc", 0, "proc /proc proc"},
        {dir + "/mnt a", 0, "tmpfs " + dir + "/mnt a tmpfs"},
        {"/dev/null", 0, "/dev/null /dev/nullmount ramfs"},
        {dir + "/data/file", 0, "none"},
        {dir + "/missing", 1, "none"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lookup(c.name, c.match_any), c.expected) << c.name;
}

TEST_F(MountTable, MatchAnyFindsTheFileSystemAFileLivesOn)
{
    // Everything under dir lives on one device; /proc does not.  The
    // rootfs entry would match but is never taken.
    use_table("rootfs " + dir + " rootfs rw 0 0\n"
              "proc /proc proc rw 0 0\n"
              "server:/export " + dir + "/mnt\\040a nfs rw 0 0\n"
              "other " + dir + "/data ext4 rw 0 0\n");
    // With match_any the first entry on the same device is taken, not the nearest parent
    // directory: the nfs line comes before the data line, so it wins although the file lies under
    // data.
    EXPECT_EQ(lookup(dir + "/data/file", 1), "server:/export " + dir + "/mnt a nfs");
    EXPECT_EQ(lookup(dir + "/data/file", 0), "none");
    // Without match_any the path has to be a mount point or source itself, so data finds its own
    // line while the file below it found nothing.
    EXPECT_EQ(lookup(dir + "/data", 0), "other " + dir + "/data ext4");
}

TEST_F(MountTable, DeviceNamesMatchByNumber)
{
    // No source here is spelled "/dev/zero" or "/dev/null", so the matches below can come only
    // from the device number behind each link. The relative source must not upset the search or
    // match anything.
    use_table("proc /proc proc rw 0 0\n" +
              dir + "/null-link /mnt/null none rw 0 0\n" +
              dir + "/zero-link /mnt/zero none rw 0 0\n"
              "relative/zero /mnt/rel none rw 0 0\n");
    EXPECT_EQ(lookup("/dev/zero", 0), dir + "/zero-link /mnt/zero none");
    EXPECT_EQ(lookup("/dev/null", 0), dir + "/null-link /mnt/null none");
    EXPECT_EQ(lookup("/dev/full", 0), "none");
}

TEST_F(MountTable, UnreadableTableAndTheRealOne)
{
    // A table that can't be opened gives a null pointer like a failed search; it does not end the
    // program.
    EXPECT_EQ(mnt_lookup_in_table((dir + "/no-such-table").c_str(), "/", 1), nullptr);
    // This call reads the running system's own table, so the test needs /proc mounted in its usual
    // place.
    const MountEntry *e = mnt_lookup_by_path_or_device("/proc", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->mnt_type, "proc");
    EXPECT_STREQ(e->mnt_dir, "/proc");
}

// ---- Image sizes -----------------------------------------------------------------

TEST(VolumeSize, Table)
{
    struct Case {
        const char *what;
        size_t file_size;
        const char *text;
        uint64_t unit;
        int extend;
        uint64_t expected;     // when it does not die
        const char *err;       // when it dies
        size_t size_after;
    };
    // The smallest size allowed lies above 15 * 1024 = 15360 and at or below 16 * 1024 = 16384,
    // whether it comes from the text or from the file. The count may reach 9223372036854775807,
    // but its product with the unit is checked apart: with unit 1 it passes, with 1024 it is too
    // big.
    const Case cases[] = {
        {"count times unit", 4096, "16", 1024, 0, 16384, nullptr, 4096},
        {"too small", 4096, "1", 1024, 0, 0, "pelmora: image is too small\n", 4096},
        {"just below the smallest size", 4096, "15", 1024, 0, 0,
         "pelmora: image is too small\n", 4096},
        {"byte unit", 0, "16384", 1, 0, 16384, nullptr, 0},
        {"length of the file", 20000, nullptr, 1024, 0, 20000, nullptr, 20000},
        {"short file without text", 4096, nullptr, 1024, 0, 0,
         "pelmora: image is too small\n", 4096},
        {"product too big", 0, "9223372036854775807", 1024, 0, 0,
         "pelmora: image size is too big\n", 0},
        {"largest count with unit 1", 0, "9223372036854775807", 1, 0, 9223372036854775807ull,
         nullptr, 0},
        {"count out of range", 0, "9223372036854775808", 1, 0, 0,
         "pelmora: number 9223372036854775808 is not in 0..9223372036854775807 range\n", 0},
        {"not a number", 0, "12k", 1024, 0, 0, "pelmora: invalid number '12k'\n", 0},
        {"extend grows the file", 0, "32", 1024, 1, 32768, nullptr, 32768},
        {"extend leaves a longer file alone", 65536, "32", 1024, 1, 32768, nullptr, 65536},
        {"extend refuses a small size first", 0, "1", 1024, 1, 0,
         "pelmora: image is too small\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char name[] = "/tmp/pelmora-volume-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // With its name gone the file lives only as long as the descriptor, so nothing stays in
        // /tmp even when an assertion leaves the test early.
        unlink(name);
        const std::string content(c.file_size, 'x');
        ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        uint64_t got = 0;
        // An outcome code of -1 means the body returned, and 1 that it died with a message. The
        // lambda stores its result in got by reference, which is readable only after a return.
        auto outcome = run_capturing(
            [&] { got = fd_volume_byte_size_or_die(fd, c.text, c.unit, c.extend); });
        if (c.err) {
            EXPECT_EQ(outcome.code, 1);
            EXPECT_EQ(outcome.err, c.err);
        } else {
            EXPECT_EQ(outcome.code, -1) << outcome.err;
            EXPECT_EQ(got, c.expected);
            // Writing the content left the offset at the end of the file, at 4096 for the first
            // case, so a zero here shows that the call puts it back to the start.
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
        }
        struct stat st;
        fstat(fd, &st);
        EXPECT_EQ(size_t(st.st_size), c.size_after);
        // Growth has to reach the last byte: for 32 * 1024 = 32768 the byte at 32767 must exist
        // and read as zero.
        if (c.size_after > c.file_size) {
            char last = 'x';
            EXPECT_EQ(pread(fd, &last, 1, off_t(c.size_after - 1)), 1);
            EXPECT_EQ(last, '\0');
        }
        // Only the 65536-byte case gets here. Byte 32767 is the last one of the 32768 asked for,
        // so it is where extending would write; it must still hold the old content.
        if (c.file_size > 32767) {
            char kept = 0;
            EXPECT_EQ(pread(fd, &kept, 1, 32767), 1);
            EXPECT_EQ(kept, 'x');
        }
        close(fd);
    }
}

TEST(DeviceNumbers, MakeNumber)
{
    struct Case {
        unsigned major_number, minor_number;
    };
    // The pairs go past the eight bits each that a 16-bit device number has room for. The last one
    // fills the twelve bits of a major (4095) and the twenty of a minor (1048575), so a number
    // packed too tightly would lose bits here.
    for (const Case c : {Case{7, 3}, Case{259, 0x12345}, Case{0xfff, 0xff}, Case{4095, 1048575}}) {
        const dev_t d = dev_make_number(c.major_number, c.minor_number);
        EXPECT_EQ(major(d), c.major_number);
        EXPECT_EQ(minor(d), c.minor_number);
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    // On Linux /dev/null is character device 1:3. st_rdev is the number of the device itself,
    // while st_dev would be that of the file system holding the node.
    EXPECT_EQ(dev_make_number(1, 3), st.st_rdev);
}

// ---- Device and terminal openers ------------------------------------------------

TEST(DeviceOpen, TriesAndRestoresBlocking)
{
    int fd = fd_open_device_tries("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    // The flag must be clear when the caller did not ask for it, though the FIFO case below shows
    // that the open itself is made without blocking. The next open asks for the flag and has to
    // keep it.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);

    fd = fd_open_device_tries("/dev/null", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);

    // A FIFO without a reader would block a plain open forever.
    const std::string dir = make_temp_dir("fifo");
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Clearing errno first keeps an old value from passing for the one this call should set.
    errno = 0;
    EXPECT_EQ(fd_open_device_tries(fifo.c_str(), O_WRONLY), -1);
    // ENXIO is the answer to a non-blocking, write-only open of a FIFO without a reader. Getting
    // it for plain O_WRONLY means the helper added O_NONBLOCK itself.
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(fd_open_device_tries((dir + "/missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    remove_tree(dir);
}

TEST(Terminals, PseudoTerminalMaster)
{
    char name[16];
    // The buffer is filled with bytes other than zero, so the terminator found later must have
    // been written by the call. "/dev/pts/" takes 9 of the 16 bytes, which leaves room for six
    // digits and the terminator.
    memset(name, 'z', sizeof(name));
    int master = -1;
    auto outcome = run_capturing([&] { master = tty_open_pty_master_or_die(name); });
    ASSERT_EQ(outcome.code, -1) << outcome.err;
    ASSERT_GE(master, 0);
    ASSERT_NE(memchr(name, '\0', sizeof(name)), nullptr);
    EXPECT_EQ(std::string(name).rfind("/dev/pts/", 0), 0u) << name;
    // O_NOCTTY keeps the slave from becoming the controlling terminal of the test process. The
    // slave of a new pair can't be opened until it is unlocked, so this open checks that step too.
    const int slave = open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0) << "slave not unlocked";
    EXPECT_TRUE(isatty(slave));
    ASSERT_EQ(write(slave, "hi\n", 3), 3);
    char buf[8] = {};
    // The terminal may turn the newline into a carriage return and newline on its way to the
    // master, so only the first byte is compared and the buffer has room to spare.
    EXPECT_GT(read(master, buf, sizeof(buf)), 0);
    EXPECT_EQ(buf[0], 'h');
    close(slave);
    close(master);
}

TEST(Terminals, ConsoleDescriptorAnswersOrDies)
{
    const size_t before = open_descriptor_count();
    int fd = -1;
    auto outcome = run_capturing([&] { fd = tty_console_descriptor_or_die(); });
    if (outcome.code == -1) {
        ASSERT_GE(fd, 0);
        char type = 0;
        EXPECT_EQ(ioctl(fd, KD_REQ_GET_KB_TYPE, &type), 0);
        // The helper may answer with one of the standard descriptors, which must stay open for the
        // rest of the run. Closing only higher numbers also brings the count back to before when
        // nothing leaked.
        if (fd > 2)
            close(fd);
    } else {
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.err, "pelmora: can't open console\n");
    }
    EXPECT_EQ(open_descriptor_count(), before) << "a candidate was left open";
}

TEST(Terminals, SwitchingOnANonConsoleDies)
{
    const int fd = open("/dev/null", O_RDWR);
    // /dev/null answers terminal requests with ENOTTY, so the helper dies at its first request and
    // no real console is switched.
    auto outcome = run_capturing([&] { tty_switch_vt_and_wait_or_die(fd, 2); });
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, std::string("pelmora: VT_ACTIVATE: ") + strerror(ENOTTY) + "\n");
    close(fd);
}

// ---- Real-time clock -------------------------------------------------------------

TEST(Rtc, AdjtimeSaysUtc)
{
    const std::string dir = make_temp_dir("adjtime");
    const std::string path = dir + "/adjtime";
    struct Case {
        const char *what;
        std::string text;
        int expected;
    };
    // UTC counts only at the start of a line, on whichever line. The long cases place it around
    // byte 128: after 128 a's it is inside a line and must not count; after 127 a's and a newline
    // it starts at byte 128 and does; after 126 a's and a newline its U is byte 127 and the rest
    // follows from 128.
    const std::vector<Case> cases = {
        {"third line UTC", "0.000000 1700000000 0.000000\n1700000000\nUTC\n", 1},
        {"third line LOCAL", "0.000000 1700000000 0.000000\n1700000000\nLOCAL\n", 0},
        {"first line, no newline", "UTC", 1},
        {"line beginning with UTC", "UTCish\n", 1},
        {"UTC not at the start", "xUTC\n LOCAL UTC\n", 0},
        {"split over lines", "UT\nC\n", 0},
        {"UTC inside a long line, at the reading-chunk boundary",
         std::string(128, 'a') + "UTC\n" + std::string(125, 'b') + "UTC\n", 0},
        {"UTC at the start of the second chunk", std::string(127, 'a') + "\nUTC\n", 1},
        {"UTC straddling two chunks", std::string(126, 'a') + "\nUTC\n", 1},
        {"empty", "", 0},
    };
    for (const auto &c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(rtc_adjtime_file_says_utc(path.c_str()), c.expected) << c.what;
    }
    // A missing file means "not UTC" and is no error.
    EXPECT_EQ(rtc_adjtime_file_says_utc((dir + "/missing").c_str()), 0);
    remove_tree(dir);
}

TEST(Rtc, OpenDevice)
{
    char name[] = "/tmp/pelmora-rtc-XXXXXX";
    // mkstemp serves only to create the file. A regular file is enough, because this test checks
    // how the name is handled and never asks for the time.
    close(mkstemp(name));
    const char *device = name;
    int fd = -1;
    auto outcome = run_capturing([&] { fd = rtc_open_device(&device, O_RDONLY); });
    EXPECT_EQ(outcome.code, -1);
    EXPECT_GE(fd, 0);
    // Both sides are pointers, so this checks that a name given by the caller is left in place and
    // not exchanged for another.
    EXPECT_EQ(device, name);
    close(fd);
    unlink(name);

    device = "/nonexistent/rtc";
    outcome = run_capturing([&] { rtc_open_device(&device, O_RDONLY); });
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "pelmora: can't open '/nonexistent/rtc': No such file or directory\n");

    // Without a name the usual places are tried in turn.
    const bool any = access("/dev/rtc", F_OK) == 0 || access("/dev/rtc0", F_OK) == 0 ||
                     access("/dev/misc/rtc", F_OK) == 0;
    // A null name asks for the search, and the name tried is handed back through the same pointer.
    device = nullptr;
    fd = -1;
    outcome = run_capturing([&] { fd = rtc_open_device(&device, O_RDONLY); });
    // When no candidate exists, device holds the last name tried, and the message names it too. A
    // clock that exists but can't be opened, for lack of rights or because it is busy, is accepted
    // without a check.
    if (!any) {
        EXPECT_EQ(outcome.code, 1);
        EXPECT_STREQ(device, "/dev/misc/rtc");
        EXPECT_EQ(outcome.err,
                  "pelmora: can't open '/dev/misc/rtc': No such file or directory\n");
    } else if (outcome.code == -1) {
        ASSERT_NE(device, nullptr);
        close(fd);
    }
}

TEST(Rtc, ReadTime)
{
    const int fd = open("/dev/null", O_RDONLY);
    struct tm tm;
    auto outcome = run_capturing([&] { rtc_read_time_or_die(&tm, fd); });
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, std::string("pelmora: RTC_RD_TIME: ") + strerror(ENOTTY) + "\n");
    close(fd);

    // A real clock, when this machine has one (reading it changes nothing).
    const int rtc = open("/dev/rtc0", O_RDONLY);
    if (rtc >= 0) {
        // The fill makes a field that the call leaves alone stand out: tm_isdst would stay
        // 0x55555555 instead of -1.
        memset(&tm, 0x55, sizeof(tm));
        outcome = run_capturing([&] { rtc_read_time_or_die(&tm, rtc); });
        if (outcome.code == -1) {
            EXPECT_EQ(tm.tm_isdst, -1);
            // tm_year counts from 1900, so 70 is 1970, and tm_mon runs from 0 to 11.
            EXPECT_GE(tm.tm_year, 70);
            EXPECT_LT(tm.tm_mon, 12);
        }
        close(rtc);
    }
}

// Runs body with TZ set to value (NULL: unset), putting the test's own TZ
// back afterwards.
template <typename F>
void with_tz(const char *value, F body)
{
    const char *old = getenv("TZ");
    // The value is copied because setenv may change or move the text getenv points to. Afterwards
    // old only tells whether TZ was set at all, so an empty TZ is put back as empty and not
    // removed.
    const std::string saved = old ? old : "";
    if (value)
        setenv("TZ", value, 1);
    else
        unsetenv("TZ");
    // The C library keeps the zone it has parsed, so it is told to read TZ again both before the
    // body and after the old value is back.
    tzset();
    body();
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Takes the numbers as a calendar shows them and shifts them to what struct tm wants: 2024, 2
// becomes tm_year 124, tm_mon 1. tm_isdst is -1, which leaves the question of summer time to the
// conversion.
struct tm fields(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return tm;
}

TEST(Rtc, TimeFromFields)
{
    struct Case {
        const char *tz;  // environment during the call
        struct tm tm;
        int utc;
        int64_t expected;
    };
    // With utc set, TZ makes no difference. Without it the fields are local time: EST5 lies five
    // hours west of UTC, so noon there is 17:00 UTC and 5 * 3600 is added, while JST-9 lies nine
    // hours east and 9 * 3600 comes off. 2208988800 is above 2147483647, so a 32-bit time would
    // not hold it.
    const Case cases[] = {
        {nullptr, fields(2024, 2, 29, 12, 0, 0), 1, 1709208000},
        {"EST5", fields(2024, 2, 29, 12, 0, 0), 1, 1709208000},
        {"EST5", fields(2024, 2, 29, 12, 0, 0), 0, 1709208000 + 5 * 3600},
        {"UTC0", fields(2024, 1, 32, 0, 0, 0), 0, 1706745600},  // normalised to 1 Feb
        {"JST-9", fields(2040, 1, 1, 0, 0, 0), 1, 2208988800},  // past 2038
        {"JST-9", fields(2040, 1, 1, 0, 0, 0), 0, 2208988800 - 9 * 3600},
    };
    for (const auto &c : cases) {
        with_tz(c.tz, [&] {
            // The table is const and the function takes a pointer to fields it may normalise, so
            // it gets a copy.
            struct tm tm = c.tm;
            EXPECT_EQ(rtc_time_from_fields(&tm, c.utc), c.expected)
                << (c.tz ? c.tz : "(no TZ)") << " utc=" << c.utc;
            // The conversion must leave TZ as it found it, and an unset variable must not come
            // back as an empty one.
            const char *after = getenv("TZ");
            if (c.tz)
                EXPECT_STREQ(after, c.tz);
            else
                EXPECT_EQ(after, nullptr);
        });
    }
}

// ---- UBI ---------------------------------------------------------------------------

TEST(Ubi, DeviceNumberFromPath)
{
    struct Case {
        const char *path;
        int expected;  // -1: dies
    };
    // Digits must follow "/dev/ubi" at once, without a sign or space. A volume suffix such as "_1"
    // may come after them, but other letters may not. 99999999999 does not fit in an unsigned int
    // and is refused rather than cut down to some other device.
    const Case cases[] = {
        {"/dev/ubi0", 0},     {"/dev/ubi12", 12},          {"/dev/ubi0_1", 0},
        {"/dev/ubi", -1},     {"/dev/ubix", -1},           {"/dev/ubi-1", -1},
        {"/dev/ubi 1", -1},   {"/dev/ubi+1", -1},          {"/dev/mtd0", -1},
        {"ubi0", -1},         {"/dev/ubi99999999999", -1}, {"/dev/ubi1x", -1},
    };
    for (const auto &c : cases) {
        unsigned got = 0;
        auto outcome = run_capturing([&] { got = ubi_devnum_from_path_or_die(c.path); });
        if (c.expected < 0) {
            EXPECT_EQ(outcome.code, 1) << c.path;
            EXPECT_EQ(outcome.err, std::string("pelmora: not an UBI device: '") + c.path + "'\n");
        } else {
            EXPECT_EQ(outcome.code, -1) << c.path;
            EXPECT_EQ(got, unsigned(c.expected)) << c.path;
        }
    }
}

TEST(Ubi, VolumeIdByName)
{
    const std::string dir = make_temp_dir("ubi");
    // This name fills 128 characters and its file has no newline, so the match works only if the
    // whole name is read and a missing line end is accepted.
    const std::string long_name(128, 'n');
    // Two volumes of device 0 are called "data", and the lower id, 3, must win over 7. Id 127 is
    // still searched and 128 is not, so "beyond" is not found. Only the first line of a name file
    // counts, and spaces within it are kept.
    const struct {
        const char *node;
        std::string name;
    } volumes[] = {
        {"ubi0_0", "rootfs\n"}, {"ubi0_3", "data\n"},   {"ubi1_0", "other\n"},
        {"ubi0_7", "data\n"},   {"ubi0_127", long_name}, {"ubi0_128", "beyond\n"},
        {"ubi0_9", "spaced name\nsecond line\n"},
    };
    // Each volume is a directory named after device and volume number, with its name in a file
    // called name, such as ubi0_3/name.
    for (const auto &v : volumes) {
        mkdir((dir + "/" + v.node).c_str(), 0755);
        write_file(dir + "/" + v.node + "/name", v.name);
    }
    struct Case {
        unsigned devnum;
        std::string name;
        int expected;
    };
    const std::vector<Case> cases = {
        {0, "rootfs", 0},   {0, "data", 3},          {0, "other", -1},
        {1, "other", 0},    {0, "dat", -1},          {0, long_name, 127},
        {0, "beyond", -1},  {0, "spaced name", 9},   {2, "rootfs", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ubi_volume_id_in_class_dir(dir.c_str(), c.devnum, c.name.c_str()), c.expected)
            << c.devnum << " " << c.name;
    remove_tree(dir);

    // The outcome is certain only on a machine without UBI; elsewhere a real volume could bear
    // this name.
    if (access("/sys/class/ubi", F_OK) != 0) {
        auto outcome = run_capturing([] { ubi_volume_id_by_name_or_die(0, "rootfs"); });
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.err, "pelmora: volume 'rootfs' not found\n");
    }
}

// ---- Loop devices ------------------------------------------------------------------

constexpr const char LOOP_NAMESPACE_ENV[] = "PELMORA_LOOP_NAMESPACE";

// Runs the DISABLED_LoopNamespace tests in a child process inside a new,
// private mount namespace.  Loop devices themselves are global, so every
// binding there uses autoclear: a child that dies releases them.
TEST(DISABLED_LoopDevices, InMountNamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    if (access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "no /dev/loop-control";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Both output streams go into the pipe. The original ends are closed so that after the
        // exec only descriptors 1 and 2 hold it open, and the parent sees its end when the child
        // is gone.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        if (unshare(CLONE_NEWNS) != 0)
            _exit(77);
        // A new namespace may still share mount events with the one it was copied from. Making the
        // whole tree private keeps the mounts the tests make, one of them over /dev, from showing
        // up outside. Exit code 77 tells the parent to skip.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        setenv(LOOP_NAMESPACE_ENV, "1", 1);
        // A pending alarm survives exec, so a child that hangs is killed after 120 seconds and the
        // parent reports the signal instead of waiting on.
        alarm(120);
        // /proc/self/exe starts this same test program again, limited to the one suite. The extra
        // flag is needed because the suite's name begins with DISABLED_.
        execl("/proc/self/exe", "pelmora_unit", "--gtest_also_run_disabled_tests",
              "--gtest_filter=DISABLED_LoopNamespace.*", static_cast<char *>(nullptr));
        _exit(127);
    }
    // While the parent holds a write end of its own, the read below would never reach the end.
    close(out[1]);
    // The output is read before the wait: a child that filled the pipe would block in its write,
    // and the parent would wait for it forever.
    const std::string output = read_to_end(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status) << "\n"
                                   << output;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    // A run in which every test was skipped, or none matched the filter, also exits with 0.
    // Looking for the line of a named test shows that the suite really ran.
    EXPECT_NE(output.find("[       OK ] DISABLED_LoopNamespace.AttachTwiceThenDetachAndReuse"),
              std::string::npos)
        << output;
}

// A loop binding made by a test: detached (while still held, so the device
// cannot have passed to someone else) and closed at the end.
struct Bound {
    int fd = -1;
    std::string name;
    Bound() = default;
    Bound(const Bound &) = delete;
    Bound &operator=(const Bound &) = delete;
    ~Bound() { release(); }
    void release()
    {
        if (fd >= 0) {
            loop_detach_device(name.c_str());
            close(fd);
        }
        fd = -1;
    }
};

// Waits until the device shows no binding (autoclear may finish a moment
// after the last close).
bool becomes_unbound(const std::string &name)
{
    // 300 rounds of 10 ms give the kernel about three seconds. A null answer means there is no
    // binding; any other is a string that has to be freed in each round.
    for (int i = 0; i < 300; i++) {
        char *info = loop_device_backing_info(name.c_str());
        if (!info)
            return true;
        free(info);
        usleep(10 * 1000);
    }
    return false;
}

// The text is the offset, a space and the file, such as "0 /tmp/.../one". The string is copied so
// it can be freed here, and free accepts the null of an unbound device.
std::string backing(const std::string &name)
{
    char *info = loop_device_backing_info(name.c_str());
    std::string text = info ? info : "(none)";
    free(info);
    return text;
}

LoopInfo64 status_of(int fd)
{
    // Zeroed first, so when the request fails the caller compares against zeros, next to the
    // failure recorded here.
    LoopInfo64 info = {};
    if (ioctl(fd, LOOP_REQ_GET_STATUS64, &info) != 0)
        ADD_FAILURE() << "LOOP_GET_STATUS64: " << strerror(errno);
    return info;
}

class DISABLED_LoopNamespace : public ::testing::Test {
protected:
    std::string scratch;  // a tmpfs of this namespace

    void SetUp() override
    {
        // Stops before anything is mounted when the suite was started directly and not by
        // InMountNamespace. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_NE(getenv(LOOP_NAMESPACE_ENV), nullptr) << "run through DISABLED_LoopDevices";
        scratch = make_temp_dir("loop");
        ASSERT_EQ(mount("scratch", scratch.c_str(), "tmpfs", 0, "size=64m"), 0)
            << strerror(errno);
    }
    void TearDown() override
    {
        // The detaching unmount works even while a loop device that is still clearing holds an
        // image. It has to come before rmdir, which can't remove a directory that is a mount
        // point.
        umount2(scratch.c_str(), MNT_DETACH);
        rmdir(scratch.c_str());
    }

    std::string image(const char *name, size_t size)
    {
        const std::string path = scratch + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        // Setting the length without writing makes a sparse file that reads as zeros, so the
        // images take hardly any of the 64 MB.
        EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
        close(fd);
        return path;
    }

    // Attaches with autoclear plus extra flags; the binding is released when
    // b goes.
    int attach(Bound &b, const std::string &file, const char *device = nullptr,
               uint64_t offset = 0, uint64_t limit = 0, uint32_t flags = 0)
    {
        // A null name asks for a free device, and the helper then stores a name it has allocated.
        // With a device given, the pointer still refers to the caller's text, which is why it is
        // freed below only in the first case.
        char *name = device ? const_cast<char *>(device) : nullptr;
        const int fd = loop_attach_file(&name, file.c_str(), offset, limit,
                                        flags | LOOP_FLAG_AUTOCLEAR);
        if (fd >= 0) {
            // b has to be empty on entry, because its fields are simply overwritten. On failure it
            // stays as it was, and callers read the return value and errno.
            b.fd = fd;
            b.name = name;
            if (!device)
                free(name);
        }
        return fd;
    }
};

TEST_F(DISABLED_LoopNamespace, AttachTwiceThenDetachAndReuse)
{
    const std::string f1 = image("one", 1 << 20), f2 = image("two", 1 << 20),
                      f3 = image("three", 1 << 20);
    Bound a, b, c;
    ASSERT_GE(attach(a, f1), 0) << strerror(errno);
    ASSERT_GE(attach(b, f2), 0) << strerror(errno);
    EXPECT_NE(a.name, b.name);
    EXPECT_EQ(a.name.rfind("/dev/loop", 0), 0u);
    EXPECT_EQ(backing(a.name), "0 " + f1);
    EXPECT_EQ(backing(b.name), "0 " + f2);

    const std::string first = a.name;
    // The device is detached while a.fd still holds it open, so the binding can end only with the
    // close that follows. That is why the check for it comes after the close.
    EXPECT_EQ(loop_detach_device(first.c_str()), 0);
    close(a.fd);
    // Marks a as empty. Otherwise its destructor would detach the device by name at the end, and
    // by then c may be using that device.
    a.fd = -1;
    EXPECT_TRUE(becomes_unbound(first));

    ASSERT_GE(attach(c, f3), 0) << strerror(errno);
    EXPECT_NE(c.name, b.name);
    EXPECT_EQ(backing(c.name), "0 " + f3);
}

TEST_F(DISABLED_LoopNamespace, OffsetLimitAndFlagsReachTheDevice)
{
    const std::string f = image("img", 1 << 20);
    Bound b;
    ASSERT_GE(attach(b, f, nullptr, 4096, 65536, LOOP_FLAG_READ_ONLY), 0) << strerror(errno);
    const LoopInfo64 info = status_of(b.fd);
    EXPECT_EQ(info.offset, 4096u);
    EXPECT_EQ(info.size_limit, 65536u);
    EXPECT_NE(info.flags & LOOP_FLAG_AUTOCLEAR, 0u);
    EXPECT_NE(info.flags & LOOP_FLAG_READ_ONLY, 0u);
    // The device ends at the limit, 65536 bytes, and not at the 1048576 - 4096 = 1044480 that the
    // file still has after the offset.
    EXPECT_EQ(lseek(b.fd, 0, SEEK_END), 65536);
    EXPECT_EQ(backing(b.name), "4096 " + f);
}

TEST_F(DISABLED_LoopNamespace, ReadOnlyMediumBindsReadOnly)
{
    const std::string f = image("img", 1 << 20);
    // Remounting the scratch file system read-only, rather than taking away file permissions, is
    // what works for root, who is not held back by permission bits. The failing open below
    // confirms it.
    ASSERT_EQ(mount(nullptr, scratch.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    ASSERT_LT(open(f.c_str(), O_RDWR), 0);
    Bound b;
    ASSERT_GE(attach(b, f), 0) << strerror(errno);
    // The caller did not ask for a read-only binding, so the flag shows that the helper fell back
    // to one when the file could not be opened for writing.
    EXPECT_NE(status_of(b.fd).flags & LOOP_FLAG_READ_ONLY, 0u);
    EXPECT_EQ(fcntl(b.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(DISABLED_LoopNamespace, NamedDevices)
{
    const std::string f1 = image("one", 1 << 20), f2 = image("two", 1 << 20);
    // The index is only free at this moment and is not reserved. Another process may bind the
    // device before the attach, which is why EBUSY there skips the test.
    const int index = loop_ask_free_index();
    ASSERT_GE(index, 0);
    const std::string device = "/dev/loop" + std::to_string(index);
    Bound a, b;
    const int fd = attach(a, f1, device.c_str());
    if (fd < 0 && errno == EBUSY)
        GTEST_SKIP() << device << " was taken meanwhile";
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(a.name, device);
    // Already bound: a named device is not exchanged for another.
    errno = 0;
    EXPECT_EQ(attach(b, f2, device.c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(backing(device), "0 " + f1);

    EXPECT_EQ(attach(b, f2, (scratch + "/no-device").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    char *none = nullptr;
    // This calls the helper directly to see its raw result: a missing file comes back as the
    // negated error number, whereas a missing device gave -1 with errno set. The name stays null,
    // so there is nothing to free.
    EXPECT_EQ(loop_attach_file(&none, (scratch + "/missing").c_str(), 0, 0, 4), -ENOENT);
    EXPECT_EQ(none, nullptr);
    EXPECT_LT(loop_detach_device((scratch + "/no-device").c_str()), 0);
    EXPECT_EQ(loop_device_backing_info((scratch + "/no-device").c_str()), nullptr);
    EXPECT_EQ(loop_device_backing_info(f1.c_str()), nullptr);  // not a loop device
}

// Makes this process's kernel refuse one ioctl request with EINVAL, the
// way kernels without that request answer.
bool refuse_ioctl_request(unsigned long request)
{
#if defined(__x86_64__)
    // System call numbers belong to an architecture, so the filter compares this value first and
    // lets calls made under another one through.
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    constexpr uint32_t arch = AUDIT_ARCH_ARM;
#else
    return false;
#endif
    // The filter steps over the first ALLOW when the architecture fits, then loads the call
    // number; anything but ioctl jumps three instructions ahead to the last ALLOW. For ioctl it
    // compares the low 32 bits of the second argument, the request, and returns EINVAL on a match.
    // Adding or removing an instruction means counting the jump distances again.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(request), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])),
                                 code};
    // Setting no_new_privs first allows a filter to be installed without special privileges.
    // Neither setting can be taken back and children inherit both, so this belongs in a process
    // that is about to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(DISABLED_LoopNamespace, KernelsWithoutConfigureBindInTwoSteps)
{
    const std::string f = image("img", 1 << 20);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The filter can't be removed again, so it is set in a child and the tests that follow keep
    // the full set of requests. The child reports its findings as text for the parent to compare.
    if (pid == 0) {
        close(report[0]);
        std::string text;
        if (!refuse_ioctl_request(LOOP_REQ_CONFIGURE)) {
            text = "no filter";
        } else {
            LoopConfig probe = {};
            const int control = open("/dev/loop-control", O_RDWR);
            const int index = ioctl(control, LOOP_REQ_CTL_GET_FREE);
            const int dev = open(("/dev/loop" + std::to_string(index)).c_str(), O_RDWR);
            // Tries the request on a free device before the real attach, and gives up unless it
            // fails with EINVAL.
            if (ioctl(dev, LOOP_REQ_CONFIGURE, &probe) == 0 || errno != EINVAL)
                text = "filter not effective";
            close(dev);
            close(control);
        }
        if (text.empty()) {
            // The binding is released where this block ends. It must not live longer, because
            // _exit runs no destructors.
            Bound b;
            if (attach(b, f, nullptr, 512, 8192, LOOP_FLAG_READ_ONLY) < 0) {
                text = std::string("attach: ") + strerror(errno);
            } else {
                const LoopInfo64 info = status_of(b.fd);
                text = backing(b.name) + " limit " + std::to_string(info.size_limit) +
                       (info.flags & LOOP_FLAG_AUTOCLEAR ? " autoclear" : "") +
                       (info.flags & LOOP_FLAG_READ_ONLY ? " read-only" : "");
            }
        }
        if (write(report[1], text.data(), text.size()) < 0)
            _exit(2);
        // _exit leaves without the exit handlers and buffered output that the child inherited from
        // the test program.
        _exit(0);
    }
    close(report[1]);
    const std::string text = read_to_end(report[0]);
    waitpid(pid, nullptr, 0);
    if (text == "no filter")
        GTEST_SKIP() << "no system-call filter on this machine";
    EXPECT_EQ(text, "512 " + f + " limit 8192 autoclear read-only");
}

TEST_F(DISABLED_LoopNamespace, WithoutControlDeviceNodesAreMade)
{
    struct stat st;
    ASSERT_EQ(stat("/dev/loop1", &st), 0);
    // When loop devices carry partitions, each takes a range of minor numbers and loop1 is no
    // longer minor 1. The checks below count on the number in the name being the minor.
    if (minor(st.st_rdev) != 1)
        GTEST_SKIP() << "loop devices here carry partitions";
    // A /dev of our own: no control device, a non-device where loop0 would be.
    ASSERT_EQ(mount("devscratch", "/dev", "tmpfs", 0, "mode=755"), 0) << strerror(errno);
    write_file("/dev/loop0", "not a device");
    // Without a control device the answer is -2, which can't be mistaken for an index.
    EXPECT_EQ(loop_ask_free_index(), -2);

    const std::string f = image("img", 1 << 20);
    {
        // b lives in a block of its own because it detaches by name, and that name exists only
        // while this /dev is mounted.
        Bound b;
        ASSERT_GE(attach(b, f), 0) << strerror(errno);
        // The regular file in the place of loop0 has to be passed over and, as checked at the end,
        // left as it is. The device used is a node that the helper made, a block device with the
        // loop driver's major number, 7.
        EXPECT_NE(b.name, "/dev/loop0");
        ASSERT_EQ(stat(b.name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISBLK(st.st_mode));
        EXPECT_EQ(major(st.st_rdev), 7u);
        EXPECT_EQ("/dev/loop" + std::to_string(minor(st.st_rdev)), b.name);
        EXPECT_EQ(backing(b.name), "0 " + f);
    }
    ASSERT_EQ(stat("/dev/loop0", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(umount2("/dev", MNT_DETACH), 0);
}

TEST_F(DISABLED_LoopNamespace, MountLookupByDevice)
{
    if (system("command -v mke2fs >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mke2fs to make a file system";
    const std::string f = image("fs.img", 4 << 20);
    ASSERT_EQ(system(("mke2fs -q -F '" + f + "' >/dev/null 2>&1").c_str()), 0);
    Bound b;
    ASSERT_GE(attach(b, f), 0) << strerror(errno);
    const std::string where = scratch + "/mnt";
    mkdir(where.c_str(), 0755);
    // Some kernels have no ext2 driver of their own, and the ext4 one can mount such an image as
    // well.
    if (mount(b.name.c_str(), where.c_str(), "ext2", MS_RDONLY, nullptr) != 0 &&
        mount(b.name.c_str(), where.c_str(), "ext4", MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "can't mount ext2: " << strerror(errno);

    struct stat st;
    ASSERT_EQ(stat(b.name.c_str(), &st), 0);
    const std::string alias = scratch + "/alias";
    // A second node with the same device number but a name that no mount table holds, so finding
    // it takes a comparison by number.
    ASSERT_EQ(mknod(alias.c_str(), S_IFBLK | 0600, st.st_rdev), 0);

    auto dir_of = [](const char *name, int any) -> std::string {
        const MountEntry *e = mnt_lookup_by_path_or_device(name, any);
        return e ? e->mnt_dir : "none";
    };
    EXPECT_EQ(dir_of(b.name.c_str(), 0), where);
    EXPECT_EQ(dir_of(alias.c_str(), 0), where);  // by device number
    EXPECT_EQ(dir_of(where.c_str(), 0), where);
    // mke2fs creates lost+found, so the path is sure to exist on the mounted file system without
    // being a mount point.
    EXPECT_EQ(dir_of((where + "/lost+found").c_str(), 1), where);
    EXPECT_EQ(dir_of((where + "/lost+found").c_str(), 0), "none");
    // Unmounting comes before b is released, since a mounted file system keeps the device in use.
    EXPECT_EQ(umount(where.c_str()), 0);
}

TEST_F(DISABLED_LoopNamespace, RtcOpenRetriesABusyDevice)
{
    // A block device held with O_EXCL answers other exclusive opens with
    // EBUSY: a stand-in for a clock in use.
    const int index = loop_ask_free_index();
    ASSERT_GE(index, 0);
    const std::string device = "/dev/loop" + std::to_string(index);

    // The helper must outlast the short hold and get the device, and must give up during the long
    // one. The limits leave some slack: at least 100 ms of the 150 for the first, and at least 900
    // ms of trying for the second.
    for (int hold_ms : {150, 2500}) {
        SCOPED_TRACE(hold_ms);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            const int fd = open(device.c_str(), O_RDONLY | O_EXCL);
            const char c = fd >= 0 ? 'y' : 'n';
            // The byte tells the parent that the claim has been made, so its clock does not start
            // before the device is busy.
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            usleep(useconds_t(hold_ms) * 1000);
            _exit(0);
        }
        // With the parent's write end closed, a holder that dies early makes the read return 0
        // instead of blocking.
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        if (c != 'y') {
            waitpid(holder, nullptr, 0);
            GTEST_SKIP() << "can't hold " << device;
        }
        const char *name = device.c_str();
        int fd = -1;
        const auto start = std::chrono::steady_clock::now();
        auto outcome = run_capturing([&] { fd = rtc_open_device(&name, O_RDONLY | O_EXCL); });
        const auto waited = std::chrono::steady_clock::now() - start;
        if (hold_ms < 1000) {
            EXPECT_EQ(outcome.code, -1) << outcome.err;
            EXPECT_GE(fd, 0);
            EXPECT_GE(waited, std::chrono::milliseconds(100));
            close(fd);
        } else {
            EXPECT_EQ(outcome.code, 1);
            EXPECT_EQ(outcome.err, "pelmora: can't open '" + device +
                                       "': Device or resource busy\n");
            EXPECT_GE(waited, std::chrono::milliseconds(900));
        }
        // The long holder is still asleep when the helper gives up, so it is killed rather than
        // waited for. The short one may have ended already, but its process number stays taken
        // until the waitpid, so the signal can't reach another process.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

}  // namespace
