// Virtual console tools: chvt, deallocvt, openvt, clear, reset, dumpkmap,
// loadkmap, loadfont and setkeycodes.
#include <fcntl.h>
#include <getopt.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "applet.h"
#include "device.h"
#include "fdio.h"
#include "login.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "spawn.h"
#include "wrappers.h"

// Declared here so that reset_applet can pass this entry point to applet_run_entry_in_process.
int stty_applet(int argc, char **argv);

namespace {

// Shared by dumpkmap, loadkmap and loadfont, which take their data from standard input or the
// console and no arguments.
constexpr char NO_OPTIONS_NONE[] = "^" "\0" "=0";

// Terminal numbers the console accepts on the command line.
int console_vt_number_or_die(const char *text)
{
    // Zero is refused, which matters to deallocvt: there 0 means every unused terminal and can
    // only come from leaving the number out. The range also makes the cast to int lossless.
    return int(num_parse_u64_range_or_die(text, 1, 63));
}

constexpr char KEYMAP_MAGIC[] = "bkeymap";
// The seven letters without the terminating NUL, which is not part of the file format.
constexpr size_t KEYMAP_MAGIC_LEN = 7;
constexpr unsigned KEYMAP_TABLES = 256;
// Entries are 16 bits wide, so a table takes 256 bytes in the file.
constexpr unsigned KEYMAP_KEYS = 128;

}  // namespace

int chvt_applet(int, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "=1");
    const int vt = console_vt_number_or_die(argv[optind]);
    tty_switch_vt_and_wait_or_die(tty_console_descriptor_or_die(), vt);
    return 0;
}

int deallocvt_applet(int, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "?1");
    // With no number the request gets 0, which asks the kernel to free every terminal not in use.
    const int vt = argv[optind] ? console_vt_number_or_die(argv[optind]) : 0;
    // VT_DISALLOCATE takes the number itself as its argument. The pointer cast only carries that
    // value and is no address.
    fd_ioctl_or_die(tty_console_descriptor_or_die(), VT_DISALLOCATE,
                    reinterpret_cast<void *>(intptr_t(vt)), "VT_DISALLOCATE");
    return 0;
}

int clear_applet(int, char **)
{
    static const char clear_bytes[] = "\033[H\033[J";
    // Six bytes, leaving out the final NUL: three to move the cursor home and three to clear from
    // there to the end of the screen. A short write gives exit status 1.
    return fd_write_all(STDOUT_FILENO, clear_bytes, 6) == 6 ? 0 : 1;
}

int reset_applet(int, char **)
{
    // With output sent to a file or pipe there is no terminal to reset, so nothing is written and
    // the run counts as a success.
    if (!isatty(STDOUT_FILENO))
        return 0;
    // In order: full terminal reset, ASCII character set, plain attributes, clear to the end of
    // the screen, cursor visible.
    static const char reset_bytes[] = "\033c\033(B\033[m\033[J\033[?25h";
    fd_write_all(STDOUT_FILENO, reset_bytes, sizeof reset_bytes - 1);
    char stty_name[] = "stty";
    char sane[] = "sane";
    char *stty_argv[] = {stty_name, sane, nullptr};
    // The escape codes reset the display, while "stty sane" restores the line settings the kernel
    // keeps. Its status becomes the status of reset.
    return applet_run_entry_in_process(stty_applet, -1, stty_argv);
}

// Writes the format loadkmap reads: 7 magic bytes, 256 flag bytes, then 128 values for each
// flagged table. With ten tables that makes 263 + 10 * 256 = 2823 bytes.
int dumpkmap_applet(int, char **argv)
{
    opt_parse_argv(argv, NO_OPTIONS_NONE);
    const int fd = tty_console_descriptor_or_die();

    unsigned char header[KEYMAP_MAGIC_LEN + KEYMAP_TABLES] = {};
    memcpy(header, KEYMAP_MAGIC, KEYMAP_MAGIC_LEN);
    // The order must stay ascending. The header says which tables follow but not in what order,
    // and loadkmap reads them by rising table number.
    static const unsigned char dumped_tables[] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12};
    for (unsigned table : dumped_tables)
        header[KEYMAP_MAGIC_LEN + table] = 1;
    if (fd_write_all(STDOUT_FILENO, header, sizeof header) != ssize_t(sizeof header))
        msg_die_errno("write error");

    for (unsigned table : dumped_tables) {
        // Values are written in the machine's own byte order, and loadkmap reads them back the
        // same way.
        uint16_t values[KEYMAP_KEYS];
        for (unsigned key = 0; key < KEYMAP_KEYS; key++) {
            struct kbentry entry = {};
            entry.kb_table = static_cast<unsigned char>(table);
            entry.kb_index = static_cast<unsigned char>(key);
            if (ioctl(fd, KDGKBENT, &entry) < 0) {
                msg_print_error_errno("ioctl(KDGKBENT{%u,%u}) failed", key, table);
                // The entry keeps its place: the flags announce every key.
                entry.kb_value = 0;
            }
            values[key] = entry.kb_value;
        }
        if (fd_write_all(STDOUT_FILENO, values, sizeof values) != ssize_t(sizeof values))
            msg_die_errno("write error");
    }
    return 0;
}

namespace {

constexpr uint16_t KEYMAP_ALLOCATED_MARK = 0x027e;  // special key 126

}  // namespace

int loadkmap_applet(int, char **argv)
{
    opt_parse_argv(argv, NO_OPTIONS_NONE);

    // The header is checked before the console is looked for, so a file of
    // the wrong kind never reaches the keyboard.
    char magic[KEYMAP_MAGIC_LEN];
    // Input that ends inside the magic, the flags or a table ends the program here or in the reads
    // below.
    fd_read_exact_or_die(STDIN_FILENO, magic, sizeof magic);
    if (memcmp(magic, KEYMAP_MAGIC, KEYMAP_MAGIC_LEN) != 0)
        msg_die("not a valid binary keymap");
    unsigned char flags[KEYMAP_TABLES];
    fd_read_exact_or_die(STDIN_FILENO, flags, sizeof flags);
    const int fd = tty_console_descriptor_or_die();

    int status = 0;
    for (unsigned table = 0; table < KEYMAP_TABLES; table++) {
        // Only a flag of exactly 1 announces a table. For other values no data is read, so the
        // stream stays in step.
        if (flags[table] != 1)
            continue;
        uint16_t values[KEYMAP_KEYS];
        // A table is read whole before its first key is set. If the input ends early, the tables
        // before it are already loaded.
        fd_read_exact_or_die(STDIN_FILENO, values, sizeof values);
        for (unsigned key = 0; key < KEYMAP_KEYS; key++) {
            // Entry 0 of a table allocated at run time reads as the
            // kernel's "allocated" marker, which it refuses to take back
            // (it stores nothing at entry 0 anyway): a dump of such a
            // table loads without it.
            if (key == 0 && values[0] == KEYMAP_ALLOCATED_MARK)
                continue;
            struct kbentry entry = {};
            entry.kb_table = static_cast<unsigned char>(table);
            entry.kb_index = static_cast<unsigned char>(key);
            entry.kb_value = values[key];
            if (ioctl(fd, KDSKBENT, &entry) < 0) {
                msg_print_error_errno("ioctl(KDSKBENT{%u,%u}) failed", key, table);
                // One refused key does not stop the rest from loading; it only turns the exit
                // status to 1.
                status = 1;
            }
        }
    }
    return status;
}

namespace {

// Also keeps the Unicode pair count within 16 bits. The smallest glyph block ends at 4 + 1 * 256 =
// 260, which leaves room for at most (131072 - 260) / 2 = 65406 pairs. Raising the limit would
// need a check where entry_ct is set.
constexpr size_t FONT_INPUT_LIMIT = 131072;
// The kernel's font request expects 32 bytes per glyph, whatever the font's height.
constexpr unsigned FONT_SLOT = 32;

}  // namespace

int loadfont_applet(int, char **argv)
{
    opt_parse_argv(argv, NO_OPTIONS_NONE);

    std::vector<unsigned char> data(FONT_INPUT_LIMIT);
    const ssize_t got = fd_read_all(STDIN_FILENO, data.data(), data.size());
    if (got < 0)
        msg_die_errno("error reading input font");
    const size_t length = size_t(got);

    // The length test comes first, so the four header bytes are known to come from the input.
    if (length < 4 || data[0] != 0x36 || data[1] != 0x04)
        msg_die("input file: bad length or unsupported font type");
    const unsigned mode = data[2];
    if (mode >= 6)
        msg_die("unsupported psf file mode");
    const unsigned height = data[3];
    // Bit 0 of the mode selects 512 glyphs instead of 256, and bit 1 says that a Unicode table
    // follows them.
    const unsigned count = (mode & 1) ? 512 : 256;
    const bool has_unicode = (mode & 2) != 0;
    // Glyphs take one byte per row after the 4-byte header: height 16 and 256 glyphs end at 4 +
    // 4096 = 4100. Without a Unicode table the input must end exactly there.
    const size_t glyph_end = 4 + size_t(height) * count;
    if (length < glyph_end || (!has_unicode && length != glyph_end))
        msg_die("input file: bad length");
    // This has to stand before the copy below, since a glyph of more than 32 rows would run into
    // the next slot and past the buffer at the last one.
    if (height == 0 || height > 32)
        msg_die("bad character size %ux%u", height, 8u);

    std::vector<unsigned char> glyphs(size_t(count) * FONT_SLOT, 0);
    // Spreads the packed glyphs into 32-byte slots. At height 16, glyph 65 moves from input offset
    // 4 + 1040 = 1044 to 2080, and the 16 bytes after it stay zero.
    for (unsigned i = 0; i < count; i++)
        memcpy(&glyphs[size_t(i) * FONT_SLOT], &data[4 + size_t(i) * height], height);
    const int console = tty_console_descriptor_or_die();
    struct console_font_op op = {};
    op.op = KD_FONT_OP_SET;
    op.flags = 0;
    op.width = 8;
    op.height = height;
    op.charcount = count;
    op.data = glyphs.data();
    fd_ioctl_or_die(console, KDFONTOP, &op, "KDFONTOP");

    if (!has_unicode)
        return 0;
    std::vector<struct unipair> pairs;
    size_t at = glyph_end;
    // The loop header has no increment: glyph moves on at an end mark or when the data runs out,
    // so one glyph can collect several characters or none.
    for (unsigned glyph = 0; glyph < count;) {
        if (at + 2 > length) {
            glyph++;  // the data ended: the list closes
            continue;
        }
        // Values are little-endian. For glyph 65 the bytes 41 00 FF FF give one pair, character
        // 0x0041 to position 65, and then close the list.
        const unsigned value = data[at] | unsigned(data[at + 1]) << 8;
        at += 2;
        if (value == 0xFFFF) {
            glyph++;
            continue;
        }
        struct unipair pair;
        pair.unicode = static_cast<unsigned short>(value);
        pair.fontpos = static_cast<unsigned short>(glyph);
        pairs.push_back(pair);
    }
    struct unimapinit advice = {};
    // The old map is cleared first, so that no character keeps pointing at a glyph position of the
    // previous font. The zeroed advice leaves the table sizes to the kernel.
    fd_ioctl_or_die(console, PIO_UNIMAPCLR, &advice, "PIO_UNIMAPCLR");
    struct unimapdesc desc = {};
    desc.entry_ct = static_cast<unsigned short>(pairs.size());
    desc.entries = pairs.data();
    fd_ioctl_or_die(console, PIO_UNIMAP, &desc, "PIO_UNIMAP");
    return 0;
}

int setkeycodes_applet(int argc, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "-2");
    argv += optind;
    argc -= optind;
    // Besides checking the pairs, this keeps the loop below sound: stepping by two lands on the
    // final null pointer only for an even count.
    if (argc % 2 != 0)
        applet_print_usage_exit();
    // Every pair is checked before the first one is set.
    std::vector<struct kbkeycode> requests;
    for (; *argv; argv += 2) {
        unsigned scancode = unsigned(num_parse_u64_base_range_or_die(argv[0], 16, 0, 0xE07F));
        const unsigned keycode = unsigned(num_parse_u64_range_or_die(argv[1], 0, 255));
        // Two-byte codes e000 to e07f become 0x80 to 0xff, the numbers the kernel uses for them:
        // e01d - df80 = 9d. Single-byte codes stay as typed.
        if (scancode > 0xDFFF)
            scancode -= 0xDF80;
        requests.push_back({scancode, keycode});
    }
    const int console = tty_console_descriptor_or_die();
    for (struct kbkeycode &request : requests)
        fd_ioctl_or_die_fmt(console, KDSETKEYCODE, &request,
                            "can't set SCANCODE %x to KEYCODE %u", request.scancode,
                            request.keycode);
    return 0;
}

pid_t openvt_spawn(char **argv)
{
    const pid_t pid = fork();
    if (pid < 0)
        msg_die_errno("fork");
    if (pid == 0) {
        // The new session must come first, because only a session leader without a controlling
        // terminal can take one. A freshly forked child leads no process group, so setsid is
        // allowed.
        setsid();
        ioctl(STDIN_FILENO, TIOCSCTTY, 0);
        spawn_exec_or_die(argv);
    }
    return pid;
}

namespace {

// The leading "+" ends option parsing at the first other word, so options after the program's name
// go to that program.
constexpr char OPENVT_OPTIONS[] = "+c:wslfv";
enum : OptionMask {
    OPENVT_OPT_C = opt_bit(OPENVT_OPTIONS, 'c'),
    OPENVT_OPT_W = opt_bit(OPENVT_OPTIONS, 'w'),
    OPENVT_OPT_S = opt_bit(OPENVT_OPTIONS, 's'),
};

// The request is answered by console descriptors only, which makes it a test of whether fd is one.
bool answers_vt_state(int fd)
{
    struct vt_stat state;
    return ioctl(fd, VT_GETSTATE, &state) == 0;
}

}  // namespace

int openvt_applet(int, char **argv)
{
    char *number_text = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPENVT_OPTIONS, &number_text);
    argv += optind;

    int vt;
    if (opts & OPENVT_OPT_C) {
        vt = console_vt_number_or_die(number_text);
    } else {
        int fd = -1;
        // Tries the caller's own standard descriptors before opening the console device.
        for (int candidate = 0; candidate <= 2 && fd < 0; candidate++) {
            if (answers_vt_state(candidate))
                fd = candidate;
        }
        if (fd < 0)
            fd = open("/dev/console", O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            msg_die("can't find open VT");
        vt = 0;
        // The kernel reports -1 when no terminal is free, so a successful call is not enough and
        // the number is tested too.
        if (ioctl(fd, VT_OPENQRY, &vt) < 0 || vt < 1)
            msg_die_errno("can't find open VT");
        // Descriptors 0 to 2 came from the caller and are not closed here.
        if (fd > 2)
            close(fd);
    }

    spawn_daemon_prepare(DAEMON_NO_FORK | DAEMON_CLOSE_EXTRA_FDS);
    // Frees descriptor 0, which open then normally returns as the lowest one; the dup2 below
    // covers the other case.
    close(STDIN_FILENO);
    char path[32];
    snprintf(path, sizeof path, "/dev/tty%d", vt);
    const int tty = open(path, O_RDWR);
    if (tty < 0)
        msg_die_errno("can't open '%s'", path);
    if (tty != STDIN_FILENO) {
        dup2(tty, STDIN_FILENO);
        close(tty);
    }
    struct vt_stat state;
    // Must be asked before the switch below, since afterwards the active terminal would be the new
    // one and the way back would be lost.
    fd_ioctl_or_die(STDIN_FILENO, VT_GETSTATE, &state, "VT_GETSTATE");
    const int previous = state.v_active;

    if (opts & OPENVT_OPT_S)
        tty_switch_vt_and_wait_or_die(STDIN_FILENO, vt);

    char *shell_argv[2] = {nullptr, nullptr};
    if (!argv[0]) {
        shell_argv[0] = const_cast<char *>(pw_current_shell_path());
        argv = shell_argv;
    }
    // The caller's error output, for the way back after -s -w.
    const int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    // The child inherits these, so the program's input, output and errors are all on the new
    // terminal.
    dup2(STDIN_FILENO, STDOUT_FILENO);
    dup2(STDIN_FILENO, STDERR_FILENO);
    const pid_t child = openvt_spawn(argv);

    if (opts & OPENVT_OPT_W) {
        int status;
        // A signal can interrupt the wait before the child has ended, so it is taken up again.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // The way back is taken only when -s and -w are both given. With -s alone the applet
        // returns at once and leaves the new terminal on display.
        if (opts & OPENVT_OPT_S) {
            // The program led the terminal's session: its end hung the
            // terminal up (our descriptors on it answer nothing more), and
            // a terminal still open cannot be freed.  Let go of it and
            // switch from the terminal we go back to.
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                dup2(null_fd, STDIN_FILENO);
                dup2(null_fd, STDOUT_FILENO);
                if (null_fd > STDERR_FILENO)
                    close(null_fd);
            }
            // From here on, error messages reach the caller again. If the descriptor could not be
            // saved, they go to /dev/null.
            dup2(saved_stderr >= 0 ? saved_stderr : STDIN_FILENO, STDERR_FILENO);
            // Not /dev/tty0: that would open the new terminal again.
            char back[32];
            snprintf(back, sizeof back, "/dev/tty%d", previous);
            const int console = open(back, O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (console < 0)
                msg_die_errno("can't open '%s'", back);
            tty_switch_vt_and_wait_or_die(console, previous);
            // The kernel lets go of a closed terminal in deferred work: it
            // stays busy for a moment (bounded wait, as long as busy).
            void *number = reinterpret_cast<void *>(intptr_t(vt));
            int tries = 0;
            while (ioctl(console, VT_DISALLOCATE, number) < 0) {
                // Only EBUSY is worth another try. With 10 ms between attempts, the 500th failure
                // comes after about five seconds and ends the program, as any other error does at
                // once.
                if (errno != EBUSY || ++tries == 500)
                    msg_die_errno("VT_DISALLOCATE");
                usleep(10000);
            }
        }
    }
    return 0;
}
