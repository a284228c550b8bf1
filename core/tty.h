// Terminal helpers: size, raw mode, device name, the serial speed table and
// the key reader that turns a terminal's escape sequences into key codes.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

// Fills width and height (either may be NULL) for fd; fd -1 means the
// first terminal among 1, 2 and 0, else /dev/tty.  LINES and COLUMNS
// override; values outside 2..29999 give 24 rows or 80 columns.  Nonzero
// when the size is unknown.
int tty_get_size(int fd, int *width, int *height);
// The width, 80 when unknown.
int tty_get_width(int fd);
// TERM is exactly "dumb".
bool tty_term_is_dumb();

// Raw mode always turns ICANON, ECHO and ECHONL off with VMIN 1, VTIME 0.
using RawTtyFlags = uint32_t;
enum : RawTtyFlags {
    RAW_NO_SIGNALS = 0x1,    // ISIG off
    RAW_NO_FLOW_CR = 0x2,    // IXON and ICRNL off
    RAW_NO_ONLCR = 0x4,      // ONLCR off
    RAW_INPUT_PLAIN = 0x8,   // BRKINT INLCR ICRNL IUCLC IXON IXANY IXOFF IMAXBEL off
};
// tcgetattr's result: *old gets the current attributes, *raw a raw copy
// (not applied).
int tty_prepare_raw_attr(int fd, struct termios *raw, struct termios *old, RawTtyFlags flags);
// The raw copy alone, from attributes already read.
void tty_make_raw_attr(const struct termios *old, struct termios *raw, RawTtyFlags flags);
// Prepares and applies (TCSANOW); tcsetattr's result, or tcgetattr's
// failure.
int tty_apply_raw_attr(int fd, struct termios *old, RawTtyFlags flags);
int tty_set_stdin_attr(const struct termios *attributes);

// Heap copy of the terminal's device path, or NULL when fd is not one.
char *tty_name_alloc(int fd);

// A row of the serial speed table: speed is bits per second, or with bit
// 15 set the low 15 bits times 200.
struct BaudEntry {
    uint16_t code;
    uint16_t speed;
};
// Bits per second for a termios speed code, 0 when unknown.
unsigned tty_speed_code_to_baud(unsigned code);
// The code whose speed is exactly speed, or -1.
int tty_baud_to_speed_code(unsigned speed);

// ---- Keys ---------------------------------------------------------------------

// 0..255 a plain byte; the negative values name keys.
using KeyCode = int32_t;
enum : KeyCode {
    KEY_EOF = -1,  // end of input or error (errno EAGAIN on a time-out)
    KEY_UP = -2,
    KEY_DOWN = -3,
    KEY_RIGHT = -4,
    KEY_LEFT = -5,
    KEY_HOME = -6,
    KEY_END = -7,
    KEY_INSERT = -8,
    KEY_DELETE = -9,
    KEY_PAGE_UP = -10,
    KEY_PAGE_DOWN = -11,
    KEY_ALT_RIGHT = -36,
    KEY_ALT_LEFT = -37,
    KEY_ALT_BACKSPACE = -44,
    KEY_ALT_D = -45,
    KEY_CTRL_RIGHT = -68,
    KEY_CTRL_LEFT = -69,
    KEY_CURSOR_POS = -256,  // row and column in the high word
};

// Bytes read but not yet handed out; zero it before the first read and
// keep it between calls.
struct KeyReadBuffer {
    uint8_t count;
    uint8_t pending[15];
};

// The key code of a tty_read_key result.
inline KeyCode key_code_of(int64_t result) { return KeyCode(uint32_t(uint64_t(result))); }
// Row and column of a KEY_CURSOR_POS result.
inline unsigned key_cursor_row(int64_t result) { return unsigned(uint64_t(result) >> 48) & 0x7FFF; }
inline unsigned key_cursor_column(int64_t result) { return unsigned(uint64_t(result) >> 32) & 0xFFFF; }

// Reads one key from fd.  timeout: -1 waits for ever, 0 or more polls that
// many milliseconds first, below -1 reads without polling.  The KeyCode is
// in the low word; a cursor-position report gives KEY_CURSOR_POS with
// 0x80000000 | row << 16 | column in the high word.  -1 at end of input
// (errno 0), on an error, when a signal interrupted the wait (EINTR; the
// pending bytes are kept) or on a time-out (EAGAIN).
int64_t tty_read_key(int fd, KeyReadBuffer *buffer, int timeout);
// The same with the signal mask wait_mask in force only while waiting
// (ppoll), so a caller that blocks signals and checks their flags before
// each call never sleeps through one.  NULL: the mask is left alone.
// known (may be NULL): bytes the terminal is known to hold, beyond the
// pending ones; they are read without waiting, and the count is kept up
// to date (an escape sequence's FIONREAD count carries over to the keys
// after it).
int64_t tty_read_key_with_mask(int fd, KeyReadBuffer *buffer, int timeout, const sigset_t *wait_mask,
                               int *known = nullptr);
// tty_read_key again for as long as it ends with EINTR.
int64_t tty_read_key_retry(int fd, KeyReadBuffer *buffer, int timeout);
// Appends bytes to the pending ones (15 in all at most).
void key_buffer_push(KeyReadBuffer *buffer, const void *bytes, size_t count);
