// Terminal helpers, the key reader and the Unicode display helpers.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tty.h"
#include "core/unicode.h"
#include "support.h"

namespace {

// Sets the Unicode state for one test and puts the old one back.
struct UnicodeMode {
    // The initialiser runs before the constructor body, so this holds the old state by the time
    // the body overwrites uni_state.
    int saved = uni_state;
    explicit UnicodeMode(int mode) { uni_state = mode; }
    ~UnicodeMode() { uni_state = saved; }
};

// Sets or unsets environment variables for one test.
struct EnvSetting {
    std::string name;
    std::string saved;
    // Tells a variable that was unset from one set to the empty string; saved is empty in both
    // cases, and the destructor has to unset the first and restore the second.
    bool had;
    EnvSetting(const char *variable, const char *value) : name(variable)
    {
        const char *old = getenv(variable);
        had = old != nullptr;
        // The old value is copied into a string before the change below, because the pointer from
        // getenv may stop being valid once the environment is modified.
        if (had)
            saved = old;
        // A null value removes the variable, while "" sets it to the empty string; the locale test
        // relies on that difference.
        if (value)
            setenv(variable, value, 1);
        else
            unsetenv(variable);
    }
    ~EnvSetting()
    {
        if (had)
            setenv(name.c_str(), saved.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Moves the malloc'ed result into a std::string and frees it, so callers have nothing to release
// and can compare by content. A null stats pointer is passed straight on.
std::string printable(const char *text, TextWidthStats *stats = nullptr)
{
    char *copy = uni_printable_copy_stats(stats, text);
    std::string result = copy;
    free(copy);
    return result;
}

// ---- Unicode -----------------------------------------------------------------------

TEST(UnicodeTest, LocaleVariablesDecide)
{
    struct Case {
        const char *lc_all, *lc_ctype, *lang;
        int expected;
    };
    // LC_ALL comes before LC_CTYPE, which comes before LANG. In the third row LC_ALL "C" turns
    // Unicode off despite a UTF-8 LANG, and in the fourth LC_CTYPE wins over LANG "C".
    const Case cases[] = {
        {nullptr, nullptr, "en_US.UTF-8", UNI_ON},
        {nullptr, nullptr, "C.utf8", UNI_ON},
        {"C", nullptr, "en_US.UTF-8", UNI_OFF},
        {nullptr, "de_DE.utf8", "C", UNI_ON},
        {nullptr, nullptr, "C", UNI_OFF},
        {nullptr, nullptr, nullptr, UNI_OFF},
        {"", nullptr, "en_US.UTF-8", UNI_ON},  // empty counts as unset
    };
    for (const Case &c : cases) {
        // Detection acts only on an undecided state, so each pass has to reset it or the first
        // row's result would stick.
        UnicodeMode mode(UNI_UNDECIDED);
        EnvSetting a("LC_ALL", c.lc_all), b("LC_CTYPE", c.lc_ctype), l("LANG", c.lang);
        uni_detect_from_env();
        EXPECT_EQ(uni_state, c.expected) << (c.lang ? c.lang : "(null)");
    }
    // Once decided, the environment is not consulted again.
    UnicodeMode mode(UNI_OFF);
    // These values would give UNI_ON if they were looked at, as the first row above shows, so an
    // unchanged UNI_OFF proves that they were not.
    EnvSetting l("LANG", "en_US.UTF-8"), a("LC_ALL", nullptr), b("LC_CTYPE", nullptr);
    uni_detect_from_env();
    EXPECT_EQ(uni_state, UNI_OFF);
}

TEST(UnicodeTest, Utf8EncodeDecodeRoundTrip)
{
    // The points sit on both sides of each length change, such as 0x7F (1 byte) and 0x80 (2
    // bytes). Values above 0x10FFFF, the end of Unicode, must also round-trip, in forms of up to 6
    // bytes for 31 bits.
    const uint32_t points[] = {0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xFFFF,
                               0x10000, 0x10FFFF, 0x1FFFFF, 0x200000, 0x3FFFFFF, 0x4000000,
                               0x7FFFFFFF};
    const int lengths[] = {1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6};
    for (size_t i = 0; i < sizeof(points) / sizeof(points[0]); i++) {
        char bytes[8] = {};
        ASSERT_EQ(uni_encode_utf8(bytes, points[i]), lengths[i]) << std::hex << points[i];
        UniChar back;
        const char *end = uni_decode_utf8(&back, bytes);
        EXPECT_EQ(uint32_t(back), points[i]);
        EXPECT_EQ(end - bytes, lengths[i]);
    }
    // 0x20AC splits into the bit groups 0010, 000010 and 101100, which give E2, 82 and AC. The
    // zeroed fourth byte ends the string for the comparison.
    char euro[4] = {};
    uni_encode_utf8(euro, 0x20AC);
    EXPECT_STREQ(euro, "\xE2\x82\xAC");
}

TEST(UnicodeTest, DecodeRejectsBadSequences)
{
    struct Case {
        const char *bytes;
        // How far the decoder moves on after a failure. It is at least 1 in each row, so a caller
        // that loops over bad input still makes progress.
        int consumed;
    };
    const Case cases[] = {
        {"\x80x", 1},          // stray continuation
        {"\xC3x", 1},          // bad continuation: stops before it
        {"\xE2\x82", 2},       // cut short by the NUL, which is not passed
        {"\xC1\x81", 2},       // overlong 'A'
        {"\xE0\x80\xAF", 3},   // overlong '/'
        {"\xFE", 1},
    };
    for (const Case &c : cases) {
        // Starts at 0 so that the -1 checked below can only come from the decoder.
        UniChar cp = 0;
        const char *end = uni_decode_utf8(&cp, c.bytes);
        EXPECT_EQ(cp, -1) << c.bytes;
        EXPECT_EQ(end - c.bytes, c.consumed);
    }
}

TEST(UnicodeTest, WideConversionsFollowTheMode)
{
    {
        // The inner block ends this mode before the UNI_OFF half starts, so the two saved states
        // nest properly.
        UnicodeMode on(UNI_ON);
        UniChar wide[8];
        EXPECT_EQ(uni_multibyte_to_wide(wide, "a\xC3\xA9\xE2\x82\xAC", 8), 3);
        EXPECT_EQ(wide[0], 'a');
        EXPECT_EQ(wide[1], 0xE9);
        EXPECT_EQ(wide[2], 0x20AC);
        EXPECT_EQ(wide[3], 0);
        // With a null destination the call only counts. A sequence cut short makes the whole
        // conversion fail with -1, and the limit still applies to the count, so "abcdef" with
        // limit 4 gives 4.
        EXPECT_EQ(uni_multibyte_to_wide(nullptr, "x\xC3", 8), -1);
        EXPECT_EQ(uni_multibyte_to_wide(nullptr, "abcdef", 4), 4);

        char out[16];
        memset(out, 'Z', sizeof(out));
        // The count is 1 + 2 + 3 bytes and leaves out the terminator, which is written here
        // because there is room for it.
        EXPECT_EQ(uni_wide_to_multibyte(out, wide, sizeof(out)), 6u);
        EXPECT_STREQ(out, "a\xC3\xA9\xE2\x82\xAC");
        // The euro sign does not fit in 5 bytes and is left out whole.
        memset(out, 'Z', sizeof(out));
        // 'a' and U+00E9 use 3 bytes, leaving 2 where the euro sign needs 3. The bytes after them
        // keep their 'Z' fill, so no terminator is written in this case and the caller must go by
        // the returned length.
        EXPECT_EQ(uni_wide_to_multibyte(out, wide, 5), 3u);
        EXPECT_EQ(std::string(out, 5), "a\xC3\xA9ZZ");
        EXPECT_EQ(uni_char_count("a\xC3\xA9\xE2\x82\xAC"), 3u);
        EXPECT_EQ(uni_char_count("a\xC3"), 2u);  // invalid: bytes
    }
    UnicodeMode off(UNI_OFF);
    UniChar wide[8];
    // With Unicode off each byte becomes one wide character. The byte 0xC3 must arrive as 0xC3 and
    // not as a negative, sign-extended value.
    EXPECT_EQ(uni_multibyte_to_wide(wide, "a\xC3\xA9", 8), 3);
    EXPECT_EQ(wide[1], 0xC3);
    char out[8];
    EXPECT_EQ(uni_wide_to_multibyte(out, wide, sizeof(out)), 3u);
    EXPECT_STREQ(out, "a\xC3\xA9");
    EXPECT_EQ(uni_char_count("a\xC3\xA9"), 3u);
    // One byte here, where UTF-8 would need two for the same value.
    EXPECT_EQ(uni_wide_char_to_multibyte(out, 0xE9), 1);
}

TEST(UnicodeTest, CharacterClasses)
{
    // No mode is set in this test, so the results must hold in whatever state is current. A width
    // of -1 marks what has no printable column: controls, DEL, the C1 range, and the tested values
    // from 0x300 up.
    EXPECT_EQ(uni_char_width(0), 0);
    EXPECT_EQ(uni_char_width('a'), 1);
    EXPECT_EQ(uni_char_width(0x1F), -1);
    EXPECT_EQ(uni_char_width(0x7F), -1);
    EXPECT_EQ(uni_char_width(0x9F), -1);
    EXPECT_EQ(uni_char_width(0xA0), 1);
    EXPECT_EQ(uni_char_width(0x2FF), 1);
    EXPECT_EQ(uni_char_width(0x300), -1);
    EXPECT_EQ(uni_char_width(0x4E00), -1);
    EXPECT_TRUE(uni_is_space(' '));
    EXPECT_TRUE(uni_is_space('\r'));
    // The classes cover ASCII only: the no-break space, the inverted question mark 0xBF and the
    // letter 0xE9 all count as outside them.
    EXPECT_FALSE(uni_is_space(0xA0));
    EXPECT_TRUE(uni_is_punct('~'));
    EXPECT_FALSE(uni_is_punct(' '));
    EXPECT_FALSE(uni_is_punct(0xBF));
    EXPECT_TRUE(uni_is_alnum('Z'));
    EXPECT_FALSE(uni_is_alnum(0xE9));
}

TEST(UnicodeTest, PrintableFormsWithUnicodeOn)
{
    UnicodeMode on(UNI_ON);
    struct Case {
        const char *input;
        const char *expected;
        // Both count the output and not the input: "5" plus the euro sign is 4 bytes going in, but
        // "5?" is 2 bytes and 2 characters.
        uint32_t bytes, characters;
    };
    const Case cases[] = {
        {"plain", "plain", 5, 5},
        {"caf\xC3\xA9", "caf\xC3\xA9", 5, 4},           // U+00E9 kept
        {"5\xE2\x82\xAC", "5?", 2, 2},                   // U+20AC shown as '?'
        {"a\tb\x7f", "a?b?", 4, 4},                      // controls
        {"x\xC3y", "x?y", 3, 3},                         // invalid sequence
        {"\xC2\x85", "?", 1, 1},                         // C1 control
        {"e\xCC\x81", "e?", 2, 2},                       // combining mark
    };
    for (const Case &c : cases) {
        TextWidthStats stats;
        EXPECT_EQ(printable(c.input, &stats), c.expected) << c.input;
        EXPECT_EQ(stats.bytes, c.bytes) << c.input;
        EXPECT_EQ(stats.characters, c.characters) << c.input;
        EXPECT_EQ(stats.columns, c.characters) << c.input;
    }
    // Padding goes by columns: the text is 5 bytes long but 3 columns wide, so it gets two spaces.
    // Counting bytes would add none. Longer text is cut to the width, as the next call shows.
    char *padded = uni_printable_padded_to_columns("\xC3\xA9t\xC3\xA9", 5);
    EXPECT_STREQ(padded, "\xC3\xA9t\xC3\xA9  ");
    free(padded);
    padded = uni_printable_padded_to_columns("abcdefgh", 3);
    EXPECT_STREQ(padded, "abc");
    free(padded);
    EXPECT_EQ(uni_display_width("caf\xC3\xA9\xE2\x82\xAC"), 5u);
}

TEST(UnicodeTest, PrintableFormsWithUnicodeOff)
{
    UnicodeMode off(UNI_OFF);
    TextWidthStats stats;
    // With Unicode off the two bytes of U+00E9 are replaced one by one, and the newline is a third
    // '?', giving 6 columns.
    EXPECT_EQ(printable("caf\xC3\xA9\n", &stats), "caf???");
    EXPECT_EQ(stats.bytes, 6u);
    EXPECT_EQ(stats.columns, 6u);
    char *padded = uni_printable_padded_to_columns("ab\x01", 6);
    EXPECT_STREQ(padded, "ab?   ");
    free(padded);
    padded = uni_printable_padded_to_columns("abcdef", 2);
    EXPECT_STREQ(padded, "ab");
    free(padded);

    const char *plain = "all printable";
    // This compares pointers, not text: when nothing needs replacing, the input itself is
    // returned, so the result lives only as long as the input does.
    EXPECT_EQ(str_printable_autofree_stats(&stats, plain), plain);
    EXPECT_EQ(stats.bytes, 13u);
    EXPECT_EQ(stats.characters, 13u);
    const char *copy = str_printable_autofree("tab\there");
    EXPECT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "tab?here");
    // The escape sequence is not interpreted: ESC counts as one column and "[0m" as three more,
    // after the 'a'.
    EXPECT_EQ(uni_display_width("a\x1b[0m"), 5u);
}

TEST(VisibleByteTest, RenderByteVisible)
{
    struct Case {
        unsigned byte;
        unsigned flags;
        const char *expected;
    };
    // Bytes from 0x80 up are written as "M-" plus the form of the byte minus 0x80, so 0xe9 becomes
    // 0x69, 'i'. The tab and newline flags affect only the plain bytes: 0x89 is "M-^I" without a
    // flag, and 0x8a gets no '$' with one.
    const Case cases[] = {
        {'a', 0, "a"},
        {0x01, 0, "^A"},
        {0x1b, 0, "^["},
        {0x7f, 0, "^?"},
        {'\t', 0, "\t"},
        {'\t', VISIBLE_TAB_CARET, "^I"},
        {'\n', 0, "\n"},
        {'\n', VISIBLE_NEWLINE_DOLLAR, "$\n"},
        {0xe9, 0, "M-i"},
        {0x80, 0, "M-^@"},
        {0xff, 0, "M-^?"},
        {0x89, 0, "M-^I"},
        {0x8a, VISIBLE_NEWLINE_DOLLAR, "M-^J"},
    };
    for (const Case &c : cases) {
        // Five bytes fit the longest form, such as "M-^?", and its terminator. The 'Z' fill shows
        // up in the comparison if the terminator is not written.
        char out[5];
        memset(out, 'Z', sizeof(out));
        str_render_byte_visible(c.byte, out, c.flags);
        EXPECT_STREQ(out, c.expected) << c.byte;
    }
}

TEST(VisibleByteTest, PutCharVisibly)
{
    std::string out = unit_support::capture_fd(STDOUT_FILENO, [] {
        // Bit 0x100 asks for the "M-" form: 0xe9 goes out as a raw byte, but 0x1e9 as "M-i".
        // Without the bit, 0x9b becomes "^{", which keeps it apart from "^[" for ESC.
        for (unsigned ch : {unsigned('a'), 0x01u, 0x7fu, 0x9bu, 0xe9u, 0x1e9u, 0x19bu, 0x1ffu})
            stdio_put_char_visibly(ch, stdout);
        // Must happen inside the lambda, since text still in stdio's buffer would not have reached
        // the descriptor being captured.
        fflush(stdout);
    });
    EXPECT_EQ(out, "a^A^?^{\xe9M-iM-^[M-^?");
}

// ---- Terminal ------------------------------------------------------------------------

TEST(TtyTest, BaudTable)
{
    struct Case {
        unsigned code, speed;
    };
    const Case cases[] = {{0, 0},          {1, 50},         {13, 9600},       {14, 19200},
                          {15, 38400},     {0x1001, 57600}, {0x1002, 115200}, {0x1006, 576000},
                          {0x1009, 1152000}, {0x1005, 500000}, {0x100f, 4000000}};
    for (const Case &c : cases) {
        EXPECT_EQ(tty_speed_code_to_baud(c.code), c.speed) << c.code;
        EXPECT_EQ(tty_baud_to_speed_code(c.speed), int(c.code)) << c.speed;
    }
    EXPECT_EQ(tty_baud_to_speed_code(115200), 0x1002);
    // An unknown speed gives -1 because 0 is a valid code. In the other direction an unknown code
    // gives 0, the same answer as for code 0.
    EXPECT_EQ(tty_baud_to_speed_code(100), -1);
    EXPECT_EQ(tty_speed_code_to_baud(16), 0u);
    EXPECT_EQ(tty_speed_code_to_baud(0x1010), 0u);
    // The C library's speed constants are the table's codes.
    EXPECT_EQ(tty_speed_code_to_baud(B115200), 115200u);
    EXPECT_EQ(tty_baud_to_speed_code(4000000), int(B4000000));
}

TEST(TtyTest, SizeVariablesAndDumbTerminal)
{
    int width = 0, height = 0;
    {
        // A COLUMNS value of 1 is not accepted and the width falls back to 80, while LINES is
        // used. The call succeeds although -1 is not a terminal.
        EnvSetting c("COLUMNS", "1"), l("LINES", "40");
        EXPECT_EQ(tty_get_size(-1, &width, &height), 0);
        EXPECT_EQ(width, 80);
        EXPECT_EQ(height, 40);
    }
    {
        EnvSetting c("COLUMNS", nullptr), l("LINES", nullptr);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // A pipe has no window size, so the call reports failure, yet it still fills in 80 by 24
        // for callers that ignore the result.
        EXPECT_NE(tty_get_size(fds[0], &width, &height), 0);
        EXPECT_EQ(width, 80);
        EXPECT_EQ(height, 24);
        EXPECT_EQ(tty_get_width(fds[0]), 80);
        EXPECT_EQ(tty_name_alloc(fds[0]), nullptr);
        close(fds[0]);
        close(fds[1]);
    }
    {
        EnvSetting t("TERM", "dumb");
        EXPECT_TRUE(tty_term_is_dumb());
    }
    EnvSetting t("TERM", "dumb2");
    EXPECT_FALSE(tty_term_is_dumb());
}

TEST(TtyTest, RawModeOnAPseudoTerminal)
{
    // Both variables are removed so that the size has to come from the pseudo-terminal, which
    // openpty sets up with ws.
    EnvSetting c("COLUMNS", nullptr), l("LINES", nullptr);
    int master, slave;
    struct winsize ws = {};
    ws.ws_row = 33;
    ws.ws_col = 101;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    int width, height;
    EXPECT_EQ(tty_get_size(slave, &width, &height), 0);
    EXPECT_EQ(width, 101);
    EXPECT_EQ(height, 33);

    char *name = tty_name_alloc(slave);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(strncmp(name, "/dev/pts/", 9), 0) << name;
    free(name);

    struct termios raw, old;
    ASSERT_EQ(tty_prepare_raw_attr(slave, &raw, &old, RAW_NO_SIGNALS | RAW_NO_ONLCR), 0);
    struct termios now;
    tcgetattr(slave, &now);
    EXPECT_NE(now.c_lflag & ICANON, 0u) << "prepare must not apply";
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ECHONL | ISIG), 0u);
    EXPECT_EQ(raw.c_oflag & ONLCR, 0u);
    // Neither input flag was passed, so the carriage return translation must stay as it was in the
    // old settings.
    EXPECT_EQ(raw.c_iflag & ICRNL, old.c_iflag & ICRNL);
    // One byte minimum and no timer: a read blocks until at least one byte is there.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    struct termios saved;
    // The preparation above changed nothing on the terminal, so saved receives the original
    // settings. RAW_NO_SIGNALS is left out this time, which is why ISIG must stay on below.
    ASSERT_EQ(tty_apply_raw_attr(slave, &saved, RAW_NO_FLOW_CR | RAW_INPUT_PLAIN), 0);
    tcgetattr(slave, &now);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(now.c_lflag & ISIG, 0u);
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON | BRKINT | IXOFF), 0u);
    tcsetattr(slave, TCSANOW, &saved);
    close(master);
    close(slave);
}

// ---- Key reader ------------------------------------------------------------------------

struct Pipe {
    int fds[2];
    // EXPECT is used because ASSERT returns from the function, which does not compile in a
    // constructor.
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    void send(const std::string &bytes) { EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close_writer()
    {
        close(fds[1]);
        // Marks the end as closed so that the destructor does not close the same number twice; by
        // then it could belong to another file.
        fds[1] = -1;
    }
};

TEST(KeyReaderTest, EscapeSequencesDecode)
{
    struct Case {
        const char *bytes;
        KeyCode key;
    };
    const Case cases[] = {
        {"\033[A", KEY_UP},           {"\033OA", KEY_UP},           {"\033[B", KEY_DOWN},
        {"\033[C", KEY_RIGHT},        {"\033[D", KEY_LEFT},         {"\033OH", KEY_HOME},
        {"\033OF", KEY_END},          {"\033[H", KEY_HOME},         {"\033[1~", KEY_HOME},
        {"\033[7~", KEY_HOME},        {"\033[4~", KEY_END},         {"\033[8~", KEY_END},
        {"\033[2~", KEY_INSERT},      {"\033[3~", KEY_DELETE},      {"\033[5~", KEY_PAGE_UP},
        {"\033[6~", KEY_PAGE_DOWN},   {"\033[1;5C", KEY_CTRL_RIGHT}, {"\033[1;5D", KEY_CTRL_LEFT},
        {"\033[1;3C", KEY_ALT_RIGHT}, {"\033[1;3D", KEY_ALT_LEFT},  {"\033f", KEY_ALT_RIGHT},
        {"\033b", KEY_ALT_LEFT},      {"\033d", KEY_ALT_D},         {"\033\x7f", KEY_ALT_BACKSPACE},
        {"\033\b", KEY_ALT_BACKSPACE},
    };
    for (const Case &c : cases) {
        // Each row gets a new pipe and buffer, so bytes left over from one sequence cannot reach
        // the next.
        Pipe p;
        KeyReadBuffer kb = {};
        // The 'z' goes out in the same write as the sequence, so a reader that takes too many
        // bytes would lose it. The failure messages skip the first byte to keep a raw ESC out of
        // the output.
        p.send(std::string(c.bytes) + "z");
        EXPECT_EQ(key_code_of(tty_read_key(p.fds[0], &kb, 1000)), c.key) << c.bytes + 1;
        // What follows the sequence is the next key.
        EXPECT_EQ(key_code_of(tty_read_key(p.fds[0], &kb, 1000)), 'z') << c.bytes + 1;
    }
}

TEST(KeyReaderTest, PlainBytesAndPendingOnes)
{
    Pipe p;
    KeyReadBuffer kb = {};
    const unsigned char z = 'q';
    key_buffer_push(&kb, "ab", 2);
    key_buffer_push(&kb, &z, 1);
    p.send("\xe9");
    // Pushed bytes come out first, in push order, before anything is read from the pipe. The byte
    // 0xe9 must come back as a positive value, not sign-extended.
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 0), 'a');
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 0), 'b');
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 0), 'q');
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 0), 0xe9);
    // Pushes beyond 15 bytes are cut off.
    key_buffer_push(&kb, "0123456789abcdefgh", 18);
    EXPECT_EQ(kb.count, 15);
}

TEST(KeyReaderTest, CursorPositionReport)
{
    Pipe p;
    KeyReadBuffer kb = {};
    p.send("\033[24;80R\033[1;32767Rx");
    int64_t r = tty_read_key(p.fds[0], &kb, 1000);
    EXPECT_EQ(key_code_of(r), KEY_CURSOR_POS);
    // The upper half holds a marker in bit 31, the row from bit 16 and the column below: 24 and 80
    // give 0x80180050. The marker makes the whole 64-bit result negative, so callers must test for
    // -1 and not for any value below zero.
    EXPECT_EQ(uint32_t(uint64_t(r) >> 32), 0x80000000u | (24u << 16) | 80u);
    EXPECT_EQ(key_cursor_row(r), 24u);
    EXPECT_EQ(key_cursor_column(r), 80u);
    r = tty_read_key(p.fds[0], &kb, 1000);
    EXPECT_EQ(key_code_of(r), KEY_CURSOR_POS);
    EXPECT_EQ(key_cursor_row(r), 1u);
    EXPECT_EQ(key_cursor_column(r), 32767u);
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 1000), 'x');
}

TEST(KeyReaderTest, LoneEscapeAndUnknownSequences)
{
    Pipe p;
    KeyReadBuffer kb = {};
    p.send("\033");
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    // ESC may start a sequence, so it is returned as a key only after a wait in which nothing
    // follows.
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 1000), 27);
    gettimeofday(&end, nullptr);
    // The microsecond part can be negative and still works out: from 1.99 s to 2.04 s is 1000 -
    // 950 = 50 ms.
    const long waited_ms = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_usec - start.tv_usec) / 1000;
    EXPECT_GE(waited_ms, 40);
    EXPECT_EQ(kb.count, 0);

    // An unknown sequence is dropped whole; reading goes on after it.
    p.send("\033[99;0R");
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 0), -1);  // dropped, then nothing left
    EXPECT_EQ(errno, EAGAIN);
    p.send("\033[15~");
    p.send("k");
    // The 'k' arrives within the sequence wait, so it goes with it.
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 0), -1);
    // After a known sequence the next byte is kept, but here the 'k' is dropped along with the
    // unknown sequence, so the result is -1 and not 'k'.
    p.send("\033OPk");
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 0), -1);
}

TEST(KeyReaderTest, TimeoutsEndOfInputAndInterrupts)
{
    Pipe p;
    KeyReadBuffer kb = {};
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 10), -1);
    EXPECT_EQ(errno, EAGAIN);

    // An interrupted wait keeps the started sequence for the next call.
    struct sigaction action = {}, old_action;
    // The handler does nothing; it is there because the default action of SIGALRM would end the
    // process instead of interrupting the wait.
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, &old_action);
    p.send("\033[");
    struct itimerval timer = {};
    // The 20 ms must be shorter than the wait for the rest of a sequence, which the lone ESC test
    // puts at 40 ms or more; otherwise the wait would end before the signal. The zeroed interval
    // makes the timer fire once.
    timer.it_value.tv_usec = 20000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 1000), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(kb.count, 2);
    sigaction(SIGALRM, &old_action, nullptr);
    // The kept ESC and '[' join with this byte to form the sequence for the right arrow.
    p.send("C");
    EXPECT_EQ(tty_read_key(p.fds[0], &kb, 1000), KEY_RIGHT);

    p.close_writer();
    // A leftover EINTR must not be taken for a new interruption. End of input is -1 with errno 0,
    // which sets it apart from the EAGAIN of a timeout and the EINTR of a signal.
    errno = EINTR;
    EXPECT_EQ(tty_read_key_retry(p.fds[0], &kb, -1), -1);
    EXPECT_EQ(errno, 0);
}

}  // namespace
