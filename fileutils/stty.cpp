// stty: print or change the terminal settings of standard input or of a
// device.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "numbers.h"
#include "tty.h"
#include "unicode.h"
#include "wrappers.h"

namespace {

// Flag words of a mode row.
enum : uint8_t { WORD_CFLAG, WORD_IFLAG, WORD_OFLAG, WORD_LFLAG, WORD_COMBINATION };

// Row flags.
enum : uint8_t {
    // The two SANE flags say how set_sane leaves a row. print_listing also reads them as the
    // normal state, and its short form shows what departs from it.
    SANE_SET = 1,
    SANE_CLEAR = 2,
    // The name may be given with a leading '-'.
    NEGATABLE = 4,
    // Kept out of the listing: combinations, and second names such as "hup" whose bits another row
    // already shows.
    HIDDEN = 8,
};

// One word of the command line and what it does to a flag word. Combination rows have no mask or
// bits; set_combination handles them in code.
struct SttyModeRow {
    const char *name;
    uint8_t word;
    uint8_t flags;
    // Nonzero when the bits are one value of a field several bits wide, as with CSIZE for cs5 to
    // cs8. A row whose bits may be 0, like cs5, needs it, since there would be nothing to test or
    // clear otherwise.
    uint16_t mask;
    uint32_t bits;
};

constexpr uint8_t COMBO = NEGATABLE | HIDDEN;

// Listing order: the combinations (never listed), then c_cflag, c_iflag,
// c_oflag and c_lflag rows.
constexpr SttyModeRow SttyModeTable[] = {
    {"evenp", WORD_COMBINATION, COMBO, 0, 0},
    {"parity", WORD_COMBINATION, COMBO, 0, 0},
    {"oddp", WORD_COMBINATION, COMBO, 0, 0},
    {"nl", WORD_COMBINATION, COMBO, 0, 0},
    {"ek", WORD_COMBINATION, HIDDEN, 0, 0},
    {"sane", WORD_COMBINATION, HIDDEN, 0, 0},
    {"cooked", WORD_COMBINATION, COMBO, 0, 0},
    {"raw", WORD_COMBINATION, COMBO, 0, 0},
    {"pass8", WORD_COMBINATION, COMBO, 0, 0},
    {"litout", WORD_COMBINATION, COMBO, 0, 0},
    {"cbreak", WORD_COMBINATION, COMBO, 0, 0},
    {"crt", WORD_COMBINATION, HIDDEN, 0, 0},
    {"dec", WORD_COMBINATION, HIDDEN, 0, 0},
    {"decctlq", WORD_COMBINATION, COMBO, 0, 0},
    {"tabs", WORD_COMBINATION, COMBO, 0, 0},
    {"lcase", WORD_COMBINATION, COMBO, 0, 0},
    {"LCASE", WORD_COMBINATION, COMBO, 0, 0},

    {"parenb", WORD_CFLAG, NEGATABLE, 0, PARENB},
    {"parodd", WORD_CFLAG, NEGATABLE, 0, PARODD},
    {"cmspar", WORD_CFLAG, NEGATABLE, 0, CMSPAR},
    {"cs5", WORD_CFLAG, 0, CSIZE, CS5},
    {"cs6", WORD_CFLAG, 0, CSIZE, CS6},
    {"cs7", WORD_CFLAG, 0, CSIZE, CS7},
    {"cs8", WORD_CFLAG, 0, CSIZE, CS8},
    {"hupcl", WORD_CFLAG, NEGATABLE, 0, HUPCL},
    {"hup", WORD_CFLAG, NEGATABLE | HIDDEN, 0, HUPCL},
    {"cstopb", WORD_CFLAG, NEGATABLE, 0, CSTOPB},
    {"cread", WORD_CFLAG, NEGATABLE | SANE_SET, 0, CREAD},
    {"clocal", WORD_CFLAG, NEGATABLE, 0, CLOCAL},
    {"crtscts", WORD_CFLAG, NEGATABLE, 0, CRTSCTS},

    {"ignbrk", WORD_IFLAG, NEGATABLE | SANE_CLEAR, 0, IGNBRK},
    {"brkint", WORD_IFLAG, NEGATABLE | SANE_SET, 0, BRKINT},
    {"ignpar", WORD_IFLAG, NEGATABLE, 0, IGNPAR},
    {"parmrk", WORD_IFLAG, NEGATABLE, 0, PARMRK},
    {"inpck", WORD_IFLAG, NEGATABLE, 0, INPCK},
    {"istrip", WORD_IFLAG, NEGATABLE, 0, ISTRIP},
    {"inlcr", WORD_IFLAG, NEGATABLE | SANE_CLEAR, 0, INLCR},
    {"igncr", WORD_IFLAG, NEGATABLE | SANE_CLEAR, 0, IGNCR},
    {"icrnl", WORD_IFLAG, NEGATABLE | SANE_SET, 0, ICRNL},
    {"ixon", WORD_IFLAG, NEGATABLE, 0, IXON},
    {"ixoff", WORD_IFLAG, NEGATABLE | SANE_CLEAR, 0, IXOFF},
    {"tandem", WORD_IFLAG, NEGATABLE | HIDDEN, 0, IXOFF},
    {"iuclc", WORD_IFLAG, NEGATABLE | SANE_CLEAR, 0, IUCLC},
    {"ixany", WORD_IFLAG, NEGATABLE | SANE_CLEAR, 0, IXANY},
    {"imaxbel", WORD_IFLAG, NEGATABLE | SANE_SET, 0, IMAXBEL},
    {"iutf8", WORD_IFLAG, NEGATABLE | SANE_CLEAR, 0, IUTF8},

    {"opost", WORD_OFLAG, NEGATABLE | SANE_SET, 0, OPOST},
    {"olcuc", WORD_OFLAG, NEGATABLE | SANE_CLEAR, 0, OLCUC},
    {"ocrnl", WORD_OFLAG, NEGATABLE | SANE_CLEAR, 0, OCRNL},
    {"onlcr", WORD_OFLAG, NEGATABLE | SANE_SET, 0, ONLCR},
    {"onocr", WORD_OFLAG, NEGATABLE | SANE_CLEAR, 0, ONOCR},
    {"onlret", WORD_OFLAG, NEGATABLE | SANE_CLEAR, 0, ONLRET},
    {"ofill", WORD_OFLAG, NEGATABLE | SANE_CLEAR, 0, OFILL},
    {"ofdel", WORD_OFLAG, NEGATABLE | SANE_CLEAR, 0, OFDEL},
    {"nl1", WORD_OFLAG, SANE_CLEAR, NLDLY, NL1},
    {"nl0", WORD_OFLAG, SANE_SET, NLDLY, NL0},
    {"cr3", WORD_OFLAG, SANE_CLEAR, CRDLY, CR3},
    {"cr2", WORD_OFLAG, SANE_CLEAR, CRDLY, CR2},
    {"cr1", WORD_OFLAG, SANE_CLEAR, CRDLY, CR1},
    {"cr0", WORD_OFLAG, SANE_SET, CRDLY, CR0},
    {"tab3", WORD_OFLAG, SANE_CLEAR, TABDLY, TAB3},
    {"tab2", WORD_OFLAG, SANE_CLEAR, TABDLY, TAB2},
    {"tab1", WORD_OFLAG, SANE_CLEAR, TABDLY, TAB1},
    {"tab0", WORD_OFLAG, SANE_SET, TABDLY, TAB0},
    {"bs1", WORD_OFLAG, SANE_CLEAR, BSDLY, BS1},
    {"bs0", WORD_OFLAG, SANE_SET, BSDLY, BS0},
    {"vt1", WORD_OFLAG, SANE_CLEAR, VTDLY, VT1},
    {"vt0", WORD_OFLAG, SANE_SET, VTDLY, VT0},
    {"ff1", WORD_OFLAG, SANE_CLEAR, FFDLY, FF1},
    {"ff0", WORD_OFLAG, SANE_SET, FFDLY, FF0},

    {"isig", WORD_LFLAG, NEGATABLE | SANE_SET, 0, ISIG},
    {"icanon", WORD_LFLAG, NEGATABLE | SANE_SET, 0, ICANON},
    {"iexten", WORD_LFLAG, NEGATABLE | SANE_SET, 0, IEXTEN},
    {"echo", WORD_LFLAG, NEGATABLE | SANE_SET, 0, ECHO},
    {"echoe", WORD_LFLAG, NEGATABLE | SANE_SET, 0, ECHOE},
    {"crterase", WORD_LFLAG, NEGATABLE | HIDDEN, 0, ECHOE},
    {"echok", WORD_LFLAG, NEGATABLE | SANE_SET, 0, ECHOK},
    {"echonl", WORD_LFLAG, NEGATABLE | SANE_CLEAR, 0, ECHONL},
    {"noflsh", WORD_LFLAG, NEGATABLE | SANE_CLEAR, 0, NOFLSH},
    {"xcase", WORD_LFLAG, NEGATABLE | SANE_CLEAR, 0, XCASE},
    {"tostop", WORD_LFLAG, NEGATABLE | SANE_CLEAR, 0, TOSTOP},
    {"echoprt", WORD_LFLAG, NEGATABLE | SANE_CLEAR, 0, ECHOPRT},
    {"prterase", WORD_LFLAG, NEGATABLE | HIDDEN, 0, ECHOPRT},
    {"echoctl", WORD_LFLAG, NEGATABLE | SANE_SET, 0, ECHOCTL},
    {"ctlecho", WORD_LFLAG, NEGATABLE | HIDDEN, 0, ECHOCTL},
    {"echoke", WORD_LFLAG, NEGATABLE | SANE_SET, 0, ECHOKE},
    {"crtkill", WORD_LFLAG, NEGATABLE | HIDDEN, 0, ECHOKE},
    {"flusho", WORD_LFLAG, NEGATABLE | SANE_CLEAR, 0, FLUSHO},
    {"extproc", WORD_LFLAG, NEGATABLE | SANE_CLEAR, 0, EXTPROC},
};
// Makes a change in the number of rows a deliberate one. It does not check the order, on which the
// indexes below depend.
static_assert(sizeof(SttyModeTable) / sizeof(SttyModeTable[0]) == 89);

// Indexes of the combinations, in table order.
enum {
    // These values equal the row numbers in SttyModeTable, because stty_applet passes the row it
    // found to set_combination. The combinations must therefore stay first in the table and in
    // this order.
    COMBO_EVENP,
    COMBO_PARITY,
    COMBO_ODDP,
    COMBO_NL,
    COMBO_EK,
    COMBO_SANE,
    COMBO_COOKED,
    COMBO_RAW,
    COMBO_PASS8,
    COMBO_LITOUT,
    COMBO_CBREAK,
    COMBO_CRT,
    COMBO_DEC,
    COMBO_DECCTLQ,
    COMBO_TABS,
    COMBO_LCASE,
    COMBO_LCASE_UPPER,
};

// The sane member is the value set_sane stores; index is the place in c_cc.
struct SttyControlChar {
    const char *name;
    uint8_t sane;
    uint8_t index;
};

// Keeps the low five bits, so 'C' (0x43) gives 3.
constexpr uint8_t ctrl(char c) { return uint8_t(c & 0x1f); }

// "min" and "time" must stay the last two rows, because CC_MIN is counted back from the end.
constexpr SttyControlChar SttyControlCharTable[] = {
    {"intr", ctrl('C'), VINTR},      {"quit", 28, VQUIT},           {"erase", 127, VERASE},
    {"kill", ctrl('U'), VKILL},      {"eof", ctrl('D'), VEOF},      {"eol", 0, VEOL},
    {"eol2", 0, VEOL2},              {"swtch", 0, VSWTC},           {"start", ctrl('Q'), VSTART},
    {"stop", ctrl('S'), VSTOP},      {"susp", ctrl('Z'), VSUSP},    {"rprnt", ctrl('R'), VREPRINT},
    {"werase", ctrl('W'), VWERASE},  {"lnext", ctrl('V'), VLNEXT},  {"flush", ctrl('O'), VDISCARD},
    {"min", 1, VMIN},                {"time", 0, VTIME},
};
constexpr int CC_COUNT = sizeof(SttyControlCharTable) / sizeof(SttyControlCharTable[0]);
constexpr int CC_MIN = CC_COUNT - 2;  // min and time take plain numbers

// State of the wrapped listing: column counts the characters already on the current line. The
// device name is kept here for the error messages.
struct SttyOutputState {
    const char *device;
    int wrap_width;
    int column;
};

SttyOutputState g_out;

constexpr UnitSuffix stty_suffixes[] = {{"b", 512}, {"k", 1024}, {"B", 1024}, {"", 0}};

// Words that take a number after them.
enum { PARAM_LINE, PARAM_ROWS, PARAM_COLS, PARAM_COLUMNS, PARAM_ISPEED, PARAM_OSPEED };
// In the order of the PARAM values above, as find_param returns the index.
constexpr const char *stty_params[] = {"line", "rows", "cols", "columns", "ispeed", "ospeed"};

// Returns the row number, or -1. Case matters: "lcase" and "LCASE" are rows of their own.
int find_mode(const char *name)
{
    for (size_t i = 0; i < sizeof(SttyModeTable) / sizeof(SttyModeTable[0]); i++) {
        if (strcmp(SttyModeTable[i].name, name) == 0)
            return int(i);
    }
    return -1;
}

int find_control_char(const char *name)
{
    for (int i = 0; i < CC_COUNT; i++) {
        if (strcmp(SttyControlCharTable[i].name, name) == 0)
            return i;
    }
    return -1;
}

int find_param(const char *name)
{
    for (size_t i = 0; i < sizeof(stty_params) / sizeof(stty_params[0]); i++) {
        if (strcmp(stty_params[i], name) == 0)
            return int(i);
    }
    return -1;
}

// Other values fall through to c_lflag, WORD_COMBINATION among them, so callers sort out
// combination rows first.
tcflag_t *flag_word(struct termios *t, int word)
{
    switch (word) {
    case WORD_CFLAG: return &t->c_cflag;
    case WORD_IFLAG: return &t->c_iflag;
    case WORD_OFLAG: return &t->c_oflag;
    default: return &t->c_lflag;
    }
}

// The value of a control character: min and time take a plain number,
// the others also a character, a '^' form, "^-" or "undef".
uint8_t parse_control_value(int cc, const char *text)
{
    // Here a single character stands for itself, so "intr 5" stores the character '5', code 53,
    // while "min 5" skips this block and stores the number 5.
    if (cc < CC_MIN) {
        const size_t len = strlen(text);
        if (len == 0)
            return 0;
        if (len == 1)
            return uint8_t(text[0]);
        // Has to come before the '^' test, which would turn "^-" into 0x2d & 0x1f, a carriage
        // return.
        if (strcmp(text, "^-") == 0 || strcmp(text, "undef") == 0)
            return 0;
        // "^C" and "^c" both give 3. "^?" is DEL, which the five-bit mask can't produce.
        if (len == 2 && text[0] == '^')
            return text[1] == '?' ? 127 : uint8_t(text[1] & 0x1f);
    }
    // Reached for min and time, and for longer texts such as "127". A number outside 0 to 255 ends
    // the program.
    return uint8_t(num_parse_u32_range_sfx_or_die(text, 0, 255, stty_suffixes));
}

// Fills t from the restorable form; false when text is not one.
bool parse_restorable(const char *text, struct termios *t)
{
    // Four flag words and NCCS control characters, the number print_restorable writes. The form is
    // thus tied to the platform's NCCS.
    unsigned long fields[4 + NCCS];
    size_t count = 0;
    const char *p = text;
    for (;;) {
        if (count == sizeof(fields) / sizeof(fields[0]))
            return false;
        // strtoul would skip blanks and accept a sign, so a field has to start with a hex digit.
        if (!isxdigit(static_cast<unsigned char>(*p)))
            return false;
        char *end;
        // strtoul reports overflow through errno, which it does not clear on success.
        errno = 0;
        fields[count] = strtoul(p, &end, 16);
        if (errno != 0)
            return false;
        count++;
        if (*end == '\0')
            break;
        if (*end != ':')
            return false;
        p = end + 1;
    }
    // A plain speed such as "9600" is valid hex too, but it is a single field. It is turned down
    // here and the caller then tries it as a speed.
    if (count != sizeof(fields) / sizeof(fields[0]))
        return false;
    for (size_t i = 4; i < count; i++) {
        if (fields[i] > 255)
            return false;
    }
    // Nothing is stored until the whole text has passed, so t is unchanged when the result is
    // false. With a null t the function just checks, as pass 1 needs.
    if (t) {
        // Input, output, control, local: the order in which print_restorable writes the words, not
        // that of the WORD constants.
        t->c_iflag = tcflag_t(fields[0]);
        t->c_oflag = tcflag_t(fields[1]);
        t->c_cflag = tcflag_t(fields[2]);
        t->c_lflag = tcflag_t(fields[3]);
        for (int i = 0; i < NCCS; i++)
            t->c_cc[i] = cc_t(fields[4 + i]);
    }
    return true;
}

// The speed code of a bare speed word (dies when it is none).
speed_t parse_speed(const char *text)
{
    const unsigned baud = num_parse_u32_or_die(text);
    const int code = tty_baud_to_speed_code(baud);
    if (code < 0)
        msg_die("invalid argument '%s'", text);
    return speed_t(code);
}

// ---- Listing ---------------------------------------------------------------------

void wrap_item(const char *item)
{
    // Items are set apart by a space or, when the line is full, by a newline. An item that is
    // itself a newline gets neither. At column 0 an item is printed whole even if it is wider than
    // the line.
    const int len = int(strlen(item));
    if (g_out.column != 0 && item[0] != '\n') {
        // The last column stays empty: at width 80 and column 70 an item of 8 characters ends at
        // column 79, while one of 9 moves to the next line.
        if (g_out.column + 1 + len >= g_out.wrap_width) {
            putchar('\n');
            g_out.column = 0;
        } else {
            putchar(' ');
            g_out.column++;
        }
    }
    fputs(item, stdout);
    if (len > 0 && item[len - 1] == '\n')
        g_out.column = 0;
    else
        g_out.column += len;
}

void wrapf(const char *format, ...) PEL_PRINTF(1, 2);
void wrapf(const char *format, ...)
{
    // A longer text would be cut at 127 characters; the items built here are short.
    char buffer[128];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof(buffer), format, ap);
    va_end(ap);
    wrap_item(buffer);
}

// A line break that ends a line that has something on it.
void wrap_break()
{
    if (g_out.column != 0)
        wrap_item("\n");
}

// The listing form goes through wrapf to keep the column right. The plain form writes numbers
// alone, one if both speeds agree and otherwise input before output.
void print_speed(const struct termios *t, bool listing)
{
    const unsigned long in = tty_speed_code_to_baud(cfgetispeed(t));
    const unsigned long out = tty_speed_code_to_baud(cfgetospeed(t));
    if (listing) {
        if (in == out)
            wrapf("speed %lu baud;", out);
        else
            wrapf("ispeed %lu baud; ospeed %lu baud;", in, out);
    } else if (in == out) {
        printf("%lu\n", out);
    } else {
        printf("%lu %lu\n", in, out);
    }
}

// Reads the window size: 0, or -1 with errno set.
int get_window_size(struct winsize *ws)
{
    // The size is zeroed first, so a failed call leaves zeros in the record. Standard input is the
    // terminal to ask, also with -F, because stty_applet puts the device there.
    memset(ws, 0, sizeof(*ws));
    return ioctl(STDIN_FILENO, TIOCGWINSZ, ws);
}

// Visible form of a control character's value; tab and newline get their
// '^' forms too, so an item never breaks the line.
void render_control_value(unsigned value, char *out)
{
    if (value == 0) {
        strcpy(out, "<undef>");
        return;
    }
    // Catches 0x0a and 0x8a, which become "^J" and "M-^J".
    if ((value & 0x7f) == '\n') {
        char *p = out;
        if (value & 0x80) {
            *p++ = 'M';
            *p++ = '-';
        }
        strcpy(p, "^J");
        return;
    }
    str_render_byte_visible(value, out, VISIBLE_TAB_CARET);
}

bool row_is_on(const SttyModeRow &row, const struct termios *t)
{
    // The cast serves flag_word, which takes a writable record; the word is just read here.
    const tcflag_t word = *flag_word(const_cast<struct termios *>(t), row.word);
    // A field is compared whole. On Linux CS7 is 0x20 and CS8 is 0x30, so testing the CS7 bit
    // alone would also report cs7 on an 8-bit line. Without a mask the row's own bits are tested.
    const tcflag_t mask = row.mask ? row.mask : row.bits;
    return (word & mask) == row.bits;
}

// The verbose form shows the state of the visible modes, the short one those that differ from
// sane. Speed, line discipline and control characters appear in both.
void print_listing(const struct termios *t, bool verbose)
{
    print_speed(t, true);
    if (verbose) {
        struct winsize ws;
        if (get_window_size(&ws) == 0)
            wrapf("rows %u; columns %u;", unsigned(ws.ws_row), unsigned(ws.ws_col));
        else if (errno != EINVAL)
            msg_print_error_errno("%s", g_out.device);
    }
    wrapf("line = %u;\n", unsigned(t->c_line));

    // Stops before min and time, which are numbers and are printed as such below.
    for (int i = 0; i < CC_MIN; i++) {
        char value[16];
        render_control_value(t->c_cc[SttyControlCharTable[i].index], value);
        wrapf("%s = %s;", SttyControlCharTable[i].name, value);
    }
    wrapf("min = %u; time = %u;\n", unsigned(t->c_cc[VMIN]), unsigned(t->c_cc[VTIME]));

    int previous_word = -1;
    for (const SttyModeRow &row : SttyModeTable) {
        if (row.flags & HIDDEN)
            continue;
        // Starts a new line when the table moves to the next flag word. This relies on the rows
        // being grouped by word.
        if (previous_word != -1 && row.word != previous_word)
            wrap_break();
        previous_word = row.word;
        const bool on = row_is_on(row, t);
        // A field value such as cs7 that is off is left out, since it has no '-' form and the
        // value that is on says enough.
        if (verbose) {
            if (on)
                wrap_item(row.name);
            else if (row.flags & NEGATABLE)
                wrapf("-%s", row.name);
        } else if (on) {
            // A mode that is on is worth showing if sane would turn it off. Rows with no SANE
            // flag, such as cs8 or parenb, stay out of the short form.
            if (row.flags & SANE_CLEAR)
                wrap_item(row.name);
        } else if ((row.flags & (SANE_SET | NEGATABLE)) == (SANE_SET | NEGATABLE)) {
            wrapf("-%s", row.name);
        }
    }
    wrap_break();
}

// Writes the form parse_restorable reads, so the two must change together.
void print_restorable(const struct termios *t)
{
    printf("%lx:%lx:%lx:%lx", (unsigned long)t->c_iflag, (unsigned long)t->c_oflag,
           (unsigned long)t->c_cflag, (unsigned long)t->c_lflag);
    for (int i = 0; i < NCCS; i++)
        printf(":%x", unsigned(t->c_cc[i]));
    putchar('\n');
}

// ---- Changing --------------------------------------------------------------------

void set_row(struct termios *t, const SttyModeRow &row, bool negate)
{
    // The field is cleared before its new value goes in: going from CS8 to CS7 by OR alone would
    // leave 0x30, which is still CS8. With a zero mask this step changes nothing, and the bits
    // alone are set or cleared.
    tcflag_t *word = flag_word(t, row.word);
    *word &= ~tcflag_t(row.mask);
    if (negate)
        *word &= ~tcflag_t(row.bits);
    else
        *word |= row.bits;
}

void set_sane(struct termios *t)
{
    // Replaces the control characters, min and time included, then the modes marked in the table.
    // Modes with no SANE flag, such as parity, character size and ixon, keep their state.
    for (const SttyControlChar &cc : SttyControlCharTable)
        t->c_cc[cc.index] = cc.sane;
    for (const SttyModeRow &row : SttyModeTable) {
        if (row.word == WORD_COMBINATION)
            continue;
        if (row.flags & SANE_SET)
            set_row(t, row, false);
        else if (row.flags & SANE_CLEAR)
            set_row(t, row, true);
    }
}

// Changes the record alone; the terminal sees it when stty_applet calls tcsetattr. negate can be
// true just for rows marked NEGATABLE, as pass 1 refuses the others.
void set_combination(struct termios *t, int which, bool negate)
{
    switch (which) {
    case COMBO_EVENP:
    case COMBO_PARITY:
    case COMBO_ODDP:
        // Parity takes the eighth bit, so turning it on goes with 7-bit characters and turning it
        // off with 8. CSIZE is cleared first because CS7 and CS8 share bits.
        t->c_cflag &= ~tcflag_t(PARENB | PARODD | CSIZE);
        if (negate)
            t->c_cflag |= CS8;
        else
            t->c_cflag |= PARENB | CS7 | (which == COMBO_ODDP ? PARODD : 0);
        break;
    case COMBO_NL:
        // "-nl" restores the translation of CR to newline on input and of newline to CR-LF on
        // output, and drops the modes that would interfere with it. "nl" just switches the two
        // translations off.
        if (negate) {
            t->c_iflag = (t->c_iflag & ~tcflag_t(INLCR | IGNCR | ICRNL)) | ICRNL;
            t->c_oflag = (t->c_oflag & ~tcflag_t(OCRNL | ONLRET | ONLCR)) | ONLCR;
        } else {
            t->c_iflag &= ~tcflag_t(ICRNL);
            t->c_oflag &= ~tcflag_t(ONLCR);
        }
        break;
    case COMBO_EK:
        t->c_cc[VERASE] = 127;
        t->c_cc[VKILL] = ctrl('U');
        break;
    case COMBO_SANE:
        set_sane(t);
        break;
    case COMBO_COOKED:
    case COMBO_RAW:
        // "cooked" and "-raw" are the same request, as are "raw" and "-cooked". The comparison is
        // true for the first pair.
        if ((which == COMBO_COOKED) != negate) {
            t->c_iflag |= BRKINT | IGNPAR | ISTRIP | ICRNL | IXON;
            t->c_oflag |= OPOST;
            t->c_lflag |= ISIG | ICANON;
        } else {
            t->c_iflag = 0;
            t->c_oflag &= ~tcflag_t(OPOST);
            t->c_lflag &= ~tcflag_t(ISIG | ICANON | XCASE);
            // With ICANON off, these two make a read wait for one byte, with no timeout.
            t->c_cc[VMIN] = 1;
            t->c_cc[VTIME] = 0;
        }
        break;
    case COMBO_PASS8:
    case COMBO_LITOUT:
        // PARODD is not touched. litout does the same as pass8 and switches output processing as
        // well.
        t->c_cflag &= ~tcflag_t(PARENB | CSIZE);
        if (negate) {
            t->c_cflag |= PARENB | CS7;
            t->c_iflag |= ISTRIP;
        } else {
            t->c_cflag |= CS8;
            t->c_iflag &= ~tcflag_t(ISTRIP);
        }
        if (which == COMBO_LITOUT) {
            if (negate)
                t->c_oflag |= OPOST;
            else
                t->c_oflag &= ~tcflag_t(OPOST);
        }
        break;
    case COMBO_CBREAK:
        if (negate)
            t->c_lflag |= ICANON;
        else
            t->c_lflag &= ~tcflag_t(ICANON);
        break;
    case COMBO_CRT:
        t->c_lflag |= ECHOE | ECHOCTL | ECHOKE;
        break;
    case COMBO_DEC:
        t->c_cc[VINTR] = ctrl('C');
        t->c_cc[VERASE] = 127;
        t->c_cc[VKILL] = ctrl('U');
        t->c_lflag |= ECHOE | ECHOCTL | ECHOKE;
        t->c_iflag &= ~tcflag_t(IXANY);
        break;
    case COMBO_DECCTLQ:
        if (negate)
            t->c_iflag |= IXANY;
        else
            t->c_iflag &= ~tcflag_t(IXANY);
        break;
    case COMBO_TABS:
        // A cleared field means that tabs are sent as they are. "-tabs" selects TAB3, which has
        // the terminal driver expand them to spaces.
        t->c_oflag &= ~tcflag_t(TABDLY);
        if (negate)
            t->c_oflag |= TAB3;
        break;
    case COMBO_LCASE:
    case COMBO_LCASE_UPPER:
        if (negate) {
            t->c_lflag &= ~tcflag_t(XCASE);
            t->c_iflag &= ~tcflag_t(IUCLC);
            t->c_oflag &= ~tcflag_t(OLCUC);
        } else {
            t->c_lflag |= XCASE;
            t->c_iflag |= IUCLC;
            t->c_oflag |= OLCUC;
        }
        break;
    }
}

// rows N or cols N: one dimension of the window size.
void set_window_dimension(bool rows, unsigned value)
{
    // TIOCSWINSZ writes both dimensions, so the present size is read first to keep the other one.
    // Unlike the modes, the change takes effect at once and does not wait for tcsetattr.
    struct winsize ws;
    if (get_window_size(&ws) != 0) {
        if (errno != EINVAL) {
            msg_print_error_errno("%s", g_out.device);
            return;
        }
        // EINVAL is taken to mean that no size is known, so the other dimension is set to 0.
        memset(&ws, 0, sizeof(ws));
    }
    if (rows)
        ws.ws_row = (unsigned short)value;
    else
        ws.ws_col = (unsigned short)value;
    if (ioctl(STDIN_FILENO, TIOCSWINSZ, &ws) != 0)
        msg_print_error_errno("%s", g_out.device);
}

void print_window_size()
{
    struct winsize ws;
    if (get_window_size(&ws) != 0) {
        if (errno == EINVAL)
            msg_print_errno_only();
        else
            msg_print_error_errno("%s", g_out.device);
        return;
    }
    printf("%u %u\n", unsigned(ws.ws_row), unsigned(ws.ws_col));
}

unsigned parse_param_number(const char *text)
{
    // Zero is refused and suffixes multiply: "1k" is 1024.
    return num_parse_u32_range_sfx_or_die(text, 1, 2147483647, stty_suffixes);
}

// The C library's speed fields follow the speed bits of c_cflag only when
// it fills the record itself, so the comparison looks at what the kernel
// keeps: the flag words (speeds included), the line discipline and the
// control characters.
bool same_settings(const struct termios *a, const struct termios *b)
{
    // c_cc is an array of single bytes without padding, so memcmp is exact here.
    return a->c_iflag == b->c_iflag && a->c_oflag == b->c_oflag && a->c_cflag == b->c_cflag &&
           a->c_lflag == b->c_lflag && a->c_line == b->c_line &&
           memcmp(a->c_cc, b->c_cc, sizeof(a->c_cc)) == 0;
}

// stty may run inside reset's process, so it returns instead of exiting.
int flush_stdout_or_die()
{
    // Output is buffered, so a failed write may not show before the flush. ferror catches an
    // earlier one.
    if (fflush(stdout) != 0 || ferror(stdout))
        msg_die_errno_text("standard output");
    return 0;
}

enum : unsigned { WANT_ALL = 1, WANT_RESTORABLE = 2 };

}  // namespace

int stty_applet(int argc, char **argv)
{
    // Set afresh on each call, because the state is global and the process may outlive one run.
    g_out.device = "standard input";
    g_out.wrap_width = 80;
    g_out.column = 0;

    // Pass 1: check every argument and take out the options.
    unsigned want = 0;
    const char *device = nullptr;
    bool have_settings = false;
    // Bad words end the program in this pass, before a setting has changed. Pass 2 then relies on
    // these checks. Parsed values are thrown away here and parsed again later.
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (arg[0] == '-') {
            // Mode names are tried first, so "-echo" is a negated mode and not a group of option
            // letters.
            const int mode = find_mode(arg + 1);
            if (mode >= 0) {
                // Words such as "-cs8" or "-sane" have no opposite.
                if (!(SttyModeTable[mode].flags & NEGATABLE))
                    msg_die("invalid argument '%s'", arg);
                have_settings = true;
                continue;
            }
            if (arg[1] == '\0')
                msg_die("invalid argument '%s'", arg);
            bool took_next = false;
            for (const char *p = arg + 1; *p; p++) {
                if (*p == 'a') {
                    want |= WANT_ALL;
                } else if (*p == 'g') {
                    want |= WANT_RESTORABLE;
                } else if (*p == 'F') {
                    if (device)
                        msg_die("only one device may be specified");
                    // The rest of the word is the device, as in "-F/dev/tty1"; if nothing follows,
                    // the next argument is. Either way the word ends here, so "-aF" works while
                    // letters after F belong to the name.
                    if (p[1]) {
                        device = p + 1;
                    } else if (i + 1 < argc) {
                        device = argv[i + 1];
                        took_next = true;
                    } else {
                        msg_die("%s requires an argument", "-F");
                    }
                    break;
                } else {
                    msg_die("invalid argument '%s'", arg);
                }
            }
            // Options leave the vector, so that pass 2 sees settings only.
            const int drop = took_next ? 2 : 1;
            // The count includes the null pointer that ends the vector. For "stty -F dev echo"
            // argc is 4, i is 1 and drop is 2, so two pointers move: "echo" and the null.
            memmove(argv + i, argv + i + drop, sizeof(char *) * size_t(argc - i - drop + 1));
            argc -= drop;
            // The next argument has moved into this slot, so the loop must look at the same index
            // again.
            i--;
            continue;
        }
        // "size" and "speed" count as settings too, though they just print. This keeps the listing
        // from being shown and bars them from use with -a or -g.
        have_settings = true;
        if (find_mode(arg) >= 0 || strcmp(arg, "size") == 0 || strcmp(arg, "speed") == 0)
            continue;
        const int cc = find_control_char(arg);
        const int param = cc < 0 ? find_param(arg) : -1;
        if (cc >= 0 || param >= 0) {
            // Guarantees the value that pass 2 takes with argv[++i] without looking.
            if (i + 1 >= argc)
                msg_die("%s requires an argument", arg);
            const char *value = argv[++i];
            if (cc >= 0)
                parse_control_value(cc, value);
            else if (param == PARAM_ISPEED || param == PARAM_OSPEED)
                parse_speed(value);
            else
                parse_param_number(value);
            continue;
        }
        // The last possibilities: a saved line from -g or a bare speed. parse_speed ends the
        // program if the word is neither.
        if (!parse_restorable(arg, nullptr))
            parse_speed(arg);
    }

    if ((want & WANT_ALL) && (want & WANT_RESTORABLE))
        msg_die("-a and -g are mutually exclusive");
    if (want && have_settings)
        msg_die("modes may not be set when -a or -g is used");

    if (device) {
        // O_NONBLOCK keeps the open from waiting for a carrier on a serial line.
        const int fd = fd_open_or_die(device, O_RDONLY | O_NONBLOCK);
        // The device becomes standard input, which the calls below and the window size functions
        // work on. If standard input was closed, open may have returned descriptor 0 itself, and
        // closing it would lose the device.
        if (fd != STDIN_FILENO) {
            fd_dup2_or_die(fd, STDIN_FILENO);
            close(fd);
        }
        // The flag was wanted for the open alone. It belongs to the open file, so it has to be
        // cleared explicitly.
        fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) & ~O_NONBLOCK);
        g_out.device = device;
    }

    struct termios t;
    memset(&t, 0, sizeof(t));
    if (tcgetattr(STDIN_FILENO, &t) != 0)
        msg_die_errno("%s", g_out.device);

    if (!have_settings) {
        if (want & WANT_RESTORABLE) {
            print_restorable(&t);
        } else {
            // The listing is fitted to the output terminal, which may not be the one being
            // described.
            g_out.wrap_width = tty_get_width(STDOUT_FILENO);
            print_listing(&t, want & WANT_ALL);
        }
        return flush_stdout_or_die();
    }

    // Pass 2: apply the settings in order.
    bool changed = false;
    // Later words see the effect of earlier ones, so "sane -echo" ends with echo off while "-echo
    // sane" ends with it on.
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Options were removed in pass 1, so a leading '-' here belongs to a mode name. Values
        // such as "-" after a control character are taken together with their word.
        const bool negate = arg[0] == '-';
        const int mode = find_mode(negate ? arg + 1 : arg);
        if (mode >= 0) {
            const SttyModeRow &row = SttyModeTable[mode];
            if (row.word == WORD_COMBINATION)
                set_combination(&t, mode, negate);
            else
                set_row(&t, row, negate);
            changed = true;
            continue;
        }
        if (strcmp(arg, "size") == 0) {
            print_window_size();
            continue;
        }
        if (strcmp(arg, "speed") == 0) {
            // Reports the record as changed so far: "9600 speed" prints 9600 before the terminal
            // has been switched.
            print_speed(&t, false);
            continue;
        }
        const int cc = find_control_char(arg);
        if (cc >= 0) {
            t.c_cc[SttyControlCharTable[cc].index] = parse_control_value(cc, argv[++i]);
            changed = true;
            continue;
        }
        const int param = find_param(arg);
        if (param >= 0) {
            const char *value = argv[++i];
            switch (param) {
            case PARAM_LINE:
                t.c_line = cc_t(parse_param_number(value));
                changed = true;
                break;
            case PARAM_ROWS:
                // changed stays as it was, because the size is not part of the termios record.
                set_window_dimension(true, parse_param_number(value));
                break;
            case PARAM_COLS:
            case PARAM_COLUMNS:
                set_window_dimension(false, parse_param_number(value));
                break;
            case PARAM_ISPEED:
                cfsetispeed(&t, parse_speed(value));
                changed = true;
                break;
            case PARAM_OSPEED:
                cfsetospeed(&t, parse_speed(value));
                changed = true;
                break;
            }
            continue;
        }
        // A saved line replaces the flag words and control characters in one go; a bare speed sets
        // both directions.
        if (!parse_restorable(arg, &t)) {
            const speed_t code = parse_speed(arg);
            cfsetispeed(&t, code);
            cfsetospeed(&t, code);
        }
        changed = true;
    }

    if (changed) {
        // TCSADRAIN waits until output already written has been sent, so that it goes out under
        // the old settings.
        if (tcsetattr(STDIN_FILENO, TCSADRAIN, &t) != 0)
            msg_die_errno("%s", g_out.device);
        struct termios check;
        // Zeroed like t, so that bytes the library might leave alone compare equal.
        memset(&check, 0, sizeof(check));
        if (tcgetattr(STDIN_FILENO, &check) != 0)
            msg_die_errno("%s", g_out.device);
        // tcsetattr reports success if it could carry out even one of the changes, so the settings
        // are read back and compared.
        if (!same_settings(&t, &check))
            msg_die("%s: cannot perform all requested operations", g_out.device);
    }
    return flush_stdout_or_die();
}
