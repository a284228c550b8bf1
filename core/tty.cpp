// Terminal size, raw mode, serial speeds and the key reader.
#include "tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "wrappers.h"

// Reports terminal size, name and attributes, converts serial speeds, and turns terminal input
// into key codes. Raw mode is derived from a saved struct termios that the caller keeps, so the
// old settings can be put back afterwards. Key reading keeps its state in the caller's
// KeyReadBuffer: the bytes of an unfinished escape sequence stay there when a signal interrupts,
// so successive calls for one terminal need the same buffer. When no key is read, errno tells a
// time-out, a signal and end of input apart.
int tty_get_size(int fd, int *width, int *height)
{
    struct winsize ws = {};
    int failed;
    if (fd == -1) {
        failed = 1;
        // The search ends at the first terminal found, even when its size query fails; /dev/tty is
        // the next try in that case, and also when none of the three is a terminal.
        for (int candidate : {1, 2, 0}) {
            if (isatty(candidate)) {
                failed = ioctl(candidate, TIOCGWINSZ, &ws) != 0;
                break;
            }
        }
        if (failed) {
            int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
            if (tty >= 0) {
                failed = ioctl(tty, TIOCGWINSZ, &ws) != 0;
                close(tty);
            }
        }
    } else {
        failed = ioctl(fd, TIOCGWINSZ, &ws) != 0;
    }
    // A successful query with 0 rows still counts as unknown. Unless LINES says otherwise, the
    // zero then falls outside the accepted range below and becomes 24.
    if (!failed && ws.ws_row == 0)
        failed = 1;

    int rows = ws.ws_row;
    int cols = ws.ws_col;
    if (const char *s = getenv("LINES")) {
        rows = atoi(s);
        failed = 0;
    }
    if (const char *s = getenv("COLUMNS")) {
        cols = atoi(s);
        failed = 0;
    }
    if (rows < 2 || rows > 29999)
        rows = 24;
    if (cols < 2 || cols > 29999)
        cols = 80;
    if (width)
        *width = cols;
    if (height)
        *height = rows;
    return failed;
}

int tty_get_width(int fd)
{
    int width;
    tty_get_size(fd, &width, nullptr);
    return width;
}

bool tty_term_is_dumb()
{
    const char *term = getenv("TERM");
    return term && strcmp(term, "dumb") == 0;
}

// ---- Raw mode ------------------------------------------------------------------

int tty_prepare_raw_attr(int fd, struct termios *raw, struct termios *old, RawTtyFlags flags)
{
    // *raw is built from *old even when tcgetattr fails, so the result has to be checked before
    // *raw is applied.
    const int result = tcgetattr(fd, old);
    tty_make_raw_attr(old, raw, flags);
    return result;
}

void tty_make_raw_attr(const struct termios *old, struct termios *raw, RawTtyFlags flags)
{
    *raw = *old;
    // Without ICANON input arrives byte by byte instead of by line, and VMIN 1 with VTIME 0 makes
    // a blocking read wait until at least one byte is there. The flags below only clear further
    // bits; a setting whose flag is absent keeps its old value.
    raw->c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL);
    raw->c_cc[VMIN] = 1;
    raw->c_cc[VTIME] = 0;
    if (flags & RAW_NO_SIGNALS)
        raw->c_lflag &= ~tcflag_t(ISIG);
    if (flags & RAW_NO_FLOW_CR)
        raw->c_iflag &= ~tcflag_t(IXON | ICRNL);
    if (flags & RAW_NO_ONLCR)
        raw->c_oflag &= ~tcflag_t(ONLCR);
    if (flags & RAW_INPUT_PLAIN)
        raw->c_iflag &= ~tcflag_t(BRKINT | INLCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
}

int tty_apply_raw_attr(int fd, struct termios *old, RawTtyFlags flags)
{
    struct termios raw;
    const int result = tty_prepare_raw_attr(fd, &raw, old, flags);
    if (result != 0)
        return result;
    return tcsetattr(fd, TCSANOW, &raw);
}

int tty_set_stdin_attr(const struct termios *attributes)
{
    return tcsetattr(STDIN_FILENO, TCSANOW, attributes);
}

char *tty_name_alloc(int fd)
{
    char name[128];
    if (ttyname_r(fd, name, sizeof(name)) != 0)
        return nullptr;
    return str_dup_or_die(name);
}

// ---- Serial speeds ---------------------------------------------------------------

namespace {

// Speeds from 32768 up are stored in units of 200 with bit 15 set.
constexpr uint16_t baud_field(unsigned speed)
{
    // 38400 / 200 = 192 is stored as 0x80C0. The division must leave no remainder, or baud_of
    // cannot give the speed back, and the quotient must fit in 15 bits: the largest here, 4000000,
    // gives 20000.
    return speed < 0x8000 ? uint16_t(speed) : uint16_t(0x8000 | (speed / 200));
}

constexpr BaudEntry baud_table[] = {
    {0, 0},
    {1, 50},
    {2, 75},
    {3, 110},
    {4, 134},
    {5, 150},
    {6, 200},
    {7, 300},
    {8, 600},
    {9, 1200},
    {10, 1800},
    {11, 2400},
    {12, 4800},
    {13, 9600},
    {14, 19200},
    {15, baud_field(38400)},
    {0x1001, baud_field(57600)},
    {0x1002, baud_field(115200)},
    {0x1003, baud_field(230400)},
    {0x1004, baud_field(460800)},
    {0x1006, baud_field(576000)},
    {0x1007, baud_field(921600)},
    {0x1009, baud_field(1152000)},
    {0x1005, baud_field(500000)},
    {0x1008, baud_field(1000000)},
    {0x100a, baud_field(1500000)},
    {0x100b, baud_field(2000000)},
    {0x100c, baud_field(2500000)},
    {0x100d, baud_field(3000000)},
    {0x100e, baud_field(3500000)},
    {0x100f, baud_field(4000000)},
};
static_assert(sizeof(baud_table) / sizeof(baud_table[0]) == 31);

unsigned baud_of(const BaudEntry &row)
{
    return (row.speed & 0x8000) ? unsigned(row.speed & 0x7FFF) * 200 : row.speed;
}

}  // namespace

unsigned tty_speed_code_to_baud(unsigned code)
{
    for (const BaudEntry &row : baud_table) {
        if (row.code == code)
            return baud_of(row);
    }
    return 0;
}

int tty_baud_to_speed_code(unsigned speed)
{
    for (const BaudEntry &row : baud_table) {
        if (baud_of(row) == speed)
            return row.code;
    }
    return -1;
}

// ---- Key reader ---------------------------------------------------------------------

namespace {

struct KeySequence {
    char bytes[6];  // what follows ESC
    KeyCode code;
};

// Tried in this order.
constexpr KeySequence key_sequences[] = {
    {"\x7f", KEY_ALT_BACKSPACE}, {"\b", KEY_ALT_BACKSPACE},
    {"d", KEY_ALT_D},            {"f", KEY_ALT_RIGHT},
    {"b", KEY_ALT_LEFT},         {"OA", KEY_UP},
    {"OB", KEY_DOWN},            {"OC", KEY_RIGHT},
    {"OD", KEY_LEFT},            {"OH", KEY_HOME},
    {"OF", KEY_END},             {"[A", KEY_UP},
    {"[B", KEY_DOWN},            {"[C", KEY_RIGHT},
    {"[D", KEY_LEFT},            {"[H", KEY_HOME},
    {"[F", KEY_END},             {"[1~", KEY_HOME},
    {"[2~", KEY_INSERT},         {"[3~", KEY_DELETE},
    {"[4~", KEY_END},            {"[5~", KEY_PAGE_UP},
    {"[6~", KEY_PAGE_DOWN},      {"[7~", KEY_HOME},
    {"[8~", KEY_END},            {"[1;5C", KEY_CTRL_RIGHT},
    {"[1;5D", KEY_CTRL_LEFT},    {"[1;3C", KEY_ALT_RIGHT},
    {"[1;3D", KEY_ALT_LEFT},
};

// How long the rest of an escape sequence may take to arrive.
constexpr int KEY_SEQUENCE_WAIT_MS = 50;
constexpr uint8_t KEY_PENDING_MAX = sizeof(KeyReadBuffer::pending);

enum WaitResult { WAIT_GOT_BYTE, WAIT_NOTHING, WAIT_INTERRUPTED };

// poll for input, or ppoll with mask in force while waiting.
int key_poll(int fd, int timeout_ms, const sigset_t *mask)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (!mask)
        return poll(&p, 1, timeout_ms);
    // 50 ms becomes 0 s and 50000000 ns. ppoll swaps the mask atomically with the wait, so a
    // signal blocked by the caller cannot arrive unnoticed just before it.
    struct timespec limit = {timeout_ms / 1000, long(timeout_ms % 1000) * 1000000};
    return ppoll(&p, 1, timeout_ms < 0 ? nullptr : &limit, mask);
}

// Appends more bytes of a sequence when they come in time: up to want
// bytes in one read (what the sequence being matched still needs, so bytes
// after it are not taken).  End of input and errors count as nothing coming.
// *known: bytes the terminal is known to hold already (counted once per
// wait, so the rest of a sequence is read without polling for each byte).
WaitResult key_wait_next_bytes(int fd, KeyReadBuffer *buffer, const sigset_t *mask, size_t want,
                               int *known)
{
    // Bytes already there need no wait: a terminal's answer and the keys
    // of a sequence usually come in one piece.
    if (*known <= 0 && (ioctl(fd, FIONREAD, known) != 0 || *known <= 0)) {
        const int ready = key_poll(fd, KEY_SEQUENCE_WAIT_MS, mask);
        if (ready < 0)
            return errno == EINTR ? WAIT_INTERRUPTED : WAIT_NOTHING;
        if (ready == 0)
            return WAIT_NOTHING;
        // Input was reported ready but the count is unavailable or zero, as at end of input.
        // Claiming one byte lets the read go ahead and find out.
        if (ioctl(fd, FIONREAD, known) != 0 || *known <= 0)
            *known = 1;
    }
    const size_t room = KEY_PENDING_MAX - buffer->count;
    if (want < 1)
        want = 1;
    if (want > room)
        want = room;
    // Asking for no more than is known to be there keeps *known from going negative. A short read
    // is fine: the caller compares what came and asks again for the rest.
    if (want > size_t(*known))
        want = size_t(*known);
    const ssize_t n = read(fd, buffer->pending + buffer->count, want);
    if (n < 0 && errno == EINTR)
        return WAIT_INTERRUPTED;
    if (n <= 0) {
        *known = 0;
        return WAIT_NOTHING;
    }
    *known -= int(n);
    buffer->count = uint8_t(buffer->count + n);
    return WAIT_GOT_BYTE;
}

// Drops the first count pending bytes, keeping any read after them.
void key_consume(KeyReadBuffer *buffer, size_t count)
{
    if (count > buffer->count)
        count = buffer->count;
    buffer->count = uint8_t(buffer->count - count);
    memmove(buffer->pending, buffer->pending + count, buffer->count);
}

// One number of a cursor-position report: 1..32767, at most 5 digits.
bool key_parse_report_number(const uint8_t *&p, const uint8_t *end, unsigned *value)
{
    unsigned n = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 5) {
        n = n * 10 + unsigned(*p++ - '0');
        digits++;
    }
    *value = n;
    // Five digits cannot overflow n, and the 0x7FFF ceiling keeps a row, shifted left by 16, clear
    // of bit 31. A sixth digit is left at p, where the caller's check for the separator fails.
    return digits > 0 && n >= 1 && n <= 0x7FFF;
}

// The pending bytes are exactly ESC [ row ; column R.
bool key_is_cursor_report(const KeyReadBuffer *buffer, unsigned *row, unsigned *column)
{
    const uint8_t *p = buffer->pending + 1;
    const uint8_t *end = buffer->pending + buffer->count;
    // Six bytes is the shortest report, ESC [ 1 ; 1 R; testing the count first also makes end[-1]
    // valid. The longest, with two five-digit numbers, takes 14 and fits in pending.
    if (buffer->count < 6 || end[-1] != 'R' || *p++ != '[')
        return false;
    if (!key_parse_report_number(p, end, row) || p == end || *p++ != ';')
        return false;
    return key_parse_report_number(p, end, column) && p == end - 1;
}

}  // namespace

int64_t tty_read_key(int fd, KeyReadBuffer *buffer, int timeout)
{
    return tty_read_key_with_mask(fd, buffer, timeout, nullptr);
}

int64_t tty_read_key_with_mask(int fd, KeyReadBuffer *buffer, int timeout, const sigset_t *wait_mask,
                               int *known)
{
    int known_here = 0;
    if (!known)
        known = &known_here;
    if (buffer->count > KEY_PENDING_MAX)
        buffer->count = 0;
    for (;;) {
        if (buffer->count == 0) {
            // Only the wait for the first byte of a key uses timeout; later bytes of a sequence
            // have their own 50 ms limit. Pending or known bytes skip the wait altogether.
            if (timeout >= -1 && *known <= 0) {
                const int ready = key_poll(fd, timeout, wait_mask);
                if (ready < 0)
                    return -1;
                if (ready == 0) {
                    errno = EAGAIN;
                    return -1;
                }
            }
            unsigned char byte;
            const ssize_t n = read(fd, &byte, 1);
            if (n <= 0) {
                if (n == 0)
                    errno = 0;
                if (n == 0 || errno != EINTR)
                    *known = 0;
                return -1;
            }
            if (*known > 0)
                --*known;
            buffer->pending[0] = byte;
            buffer->count = 1;
        }

        const uint8_t first = buffer->pending[0];
        if (first != 27) {
            buffer->count--;
            memmove(buffer->pending, buffer->pending + 1, buffer->count);
            return first;
        }

        // ESC: the known sequences first, each byte waited for briefly.
        bool timed_out = false;
        // Bytes read for one entry stay in pending and serve the entries after it. For ESC [ 3 ~
        // the first entry brings in [, the entry [A brings in 3, and [3~ brings in the last byte
        // and matches; the four bytes are then consumed and KEY_DELETE is returned.
        for (const KeySequence &sequence : key_sequences) {
            for (size_t i = 0;; i++) {
                if (sequence.bytes[i] == '\0') {
                    key_consume(buffer, 1 + i);
                    return sequence.code;
                }
                if (1 + i >= buffer->count) {
                    const WaitResult got = key_wait_next_bytes(
                        fd, buffer, wait_mask, strlen(sequence.bytes + i), known);
                    // The unfinished sequence stays in pending, so the next call starts over at
                    // its ESC without waiting for a first byte.
                    if (got == WAIT_INTERRUPTED)
                        return -1;
                    if (got == WAIT_NOTHING) {
                        timed_out = true;
                        break;
                    }
                }
                if (buffer->pending[1 + i] != uint8_t(sequence.bytes[i]))
                    break;
            }
            if (timed_out)
                break;
        }

        // Then a cursor-position report, read byte by byte.
        while (!timed_out) {
            unsigned row, column;
            if (key_is_cursor_report(buffer, &row, &column)) {
                buffer->count = 0;
                // Row 5, column 10 gives 0x8005000A for the high word, and the low word is
                // KEY_CURSOR_POS as 32 bits. Casting through uint32_t matters: a sign-extended
                // -256 would overwrite the high word with ones.
                const uint64_t high = 0x80000000u | (row << 16) | column;
                return int64_t((high << 32) | uint32_t(KEY_CURSOR_POS));
            }
            if (buffer->count >= KEY_PENDING_MAX)
                break;
            // One byte at a time stops the reading at the R, so keys typed after the report stay
            // in the terminal for the next call.
            const WaitResult got = key_wait_next_bytes(fd, buffer, wait_mask, 1, known);
            if (got == WAIT_INTERRUPTED)
                return -1;
            timed_out = got == WAIT_NOTHING;
        }

        // Nothing known: a lone ESC is a key of its own; anything longer
        // is dropped and reading starts again.
        const bool lone_escape = timed_out && buffer->count == 1;
        // A dropped sequence goes back to the top of the loop, where the wait starts again with
        // the full timeout.
        buffer->count = 0;
        if (lone_escape)
            return 27;
    }
}

int64_t tty_read_key_retry(int fd, KeyReadBuffer *buffer, int timeout)
{
    for (;;) {
        const int64_t result = tty_read_key(fd, buffer, timeout);
        // errno is looked at only for -1, since other results leave it meaningless. A retry
        // resumes a partly read sequence, but a wait for a first byte gets the whole timeout
        // again.
        if (result != -1 || errno != EINTR)
            return result;
    }
}

void key_buffer_push(KeyReadBuffer *buffer, const void *bytes, size_t count)
{
    if (buffer->count > KEY_PENDING_MAX)
        buffer->count = 0;
    // What does not fit is dropped without notice: with 10 bytes pending and 8 pushed, 5 are
    // taken.
    const size_t room = KEY_PENDING_MAX - buffer->count;
    if (count > room)
        count = room;
    memcpy(buffer->pending + buffer->count, bytes, count);
    buffer->count = uint8_t(buffer->count + count);
}
