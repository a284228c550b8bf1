// Number parsers (dying and errno), the size formatters and the decimal
// writers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/numbers.h"

// Shared with test_dates.cpp, which declares it.
namespace numbers_test {

// What run_dying reports. A code of -2 means the pipe could not be made and the body never ran,
// which matches neither a normal return nor an expected exit status.
struct Died {
    int code;         // exit code at the die, -1 when the body returned
    std::string err;  // what went to standard error meanwhile
};

// The throw leaves the dying function without ending the test process and lands in the catch of
// run_dying. The status is copied into the exception here, before run_dying puts the old g_rt
// back.
[[noreturn]] static void throwing_hook() { throw AppletExit{g_rt.exit_code}; }

// Runs body with a die hook that unwinds back here and standard error on a
// pipe; the messages read "pelmora: ...".
Died run_dying(const std::function<void()> &body)
{
    int p[2];
    if (pipe(p) != 0)
        return {-2, "pipe failed"};
    // Text still buffered from earlier must go out before descriptor 2 is redirected, or it would
    // turn up in the captured message.
    fflush(nullptr);
    const int saved_err = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    // With this copy closed, descriptor 2 is the only write end that this function holds. Putting
    // standard error back later therefore closes the pipe for writing.
    close(p[1]);

    // The whole runtime state is copied and put back after the body, so neither the hook nor
    // anything the body changes in g_rt reaches the next case.
    const AppletRuntime saved = g_rt;
    g_rt.die_hook = throwing_hook;
    g_rt.applet_name = "pelmora";
    g_rt.exit_code = 1;
    g_rt.output_mode = 1;
    int code = -1;
    try {
        body();
    } catch (const AppletExit &e) {
        // Reached only when the body died. Otherwise code keeps its -1, which callers read as a
        // normal return.
        code = e.code;
    }
    g_rt = saved;

    // Buffered message text has to reach the pipe while descriptor 2 still leads there. After the
    // next line it would go to the real standard error and be missing from the result.
    fflush(nullptr);
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    std::string text;
    char buf[512];
    ssize_t n;
    // The loop ends when read finds no data and no open write end, so it must come after the dup2
    // above, or it would wait forever. Nothing is read while the body runs, so a body must not
    // write more than the pipe can hold.
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        text.append(buf, size_t(n));
    close(p[0]);
    return {code, text};
}

}  // namespace numbers_test

namespace {

using numbers_test::run_dying;

// The row with multiplier 0 closes the table. A bare number has no row of its own here and counts
// single units, so "7" stays 7 while "3b" gives 3 * 512 = 1536.
const UnitSuffix kilo_blocks[] = {{"b", 512}, {"k", 1024}, {"M", 1024 * 1024}, {"", 0}};
// A table whose bare number counts 512-byte units.
const UnitSuffix bare_blocks[] = {{"c", 1}, {"", 512}, {"k", 1024}, {"", 0}};

// The message repeats the text exactly as given, so leading or trailing blanks show up between the
// quotes.
std::string invalid(const char *text) { return std::string("pelmora: invalid number '") + text + "'\n"; }
// Bounds come as ready text such as "1..9", because signed, unsigned and type-wide limits all
// share this message form.
std::string range(const char *text, const char *bounds)
{
    return std::string("pelmora: number ") + text + " is not in " + bounds + " range\n";
}

// One row: the call, the value it must give or the message it must die with.
struct ParseCase {
    const char *name;
    std::function<int64_t()> call;  // unsigned results fit (checked by casting back)
    uint64_t value;
    std::string message;  // empty: must return value
};

// Runs each call through run_dying and checks one of two outcomes: a return with the right value,
// or exit status 1 with exactly the given message and nothing else on standard error.
void check_cases(const std::vector<ParseCase> &cases)
{
    for (const auto &c : cases) {
        uint64_t got = 0;
        // Going through int64_t and back keeps the bits: -2048 is compared as uint64_t(-2048), and
        // UINT64_MAX passes through as -1 and returns unchanged. If the call dies, got stays 0 and
        // is not looked at.
        auto r = run_dying([&] { got = uint64_t(c.call()); });
        if (c.message.empty()) {
            EXPECT_EQ(r.code, -1) << c.name << ": " << r.err;
            EXPECT_EQ(got, c.value) << c.name;
        } else {
            EXPECT_EQ(r.code, 1) << c.name;
            EXPECT_EQ(r.err, c.message) << c.name;
        }
    }
}

// Two messages are told apart. Text that is no plain number, or does not fit the width it is
// parsed in, is "invalid"; a value that was read but lies outside the bounds gets the range
// message. So 4294967296 is invalid for u32, while 65536 for u16 is out of the range 0..65535.
// Unsigned parsers refuse a sign, even a plus.
TEST(NumParse, UnsignedDying)
{
    check_cases({
        {"u32 0", [] { return num_parse_u32_or_die("0"); }, 0, ""},
        {"u32 max", [] { return num_parse_u32_or_die("4294967295"); }, 4294967295u, ""},
        {"u32 2^32", [] { return num_parse_u32_or_die("4294967296"); }, 0, invalid("4294967296")},
        {"u32 huge", [] { return num_parse_u32_or_die("99999999999999999999"); }, 0,
         invalid("99999999999999999999")},
        {"u64 max", [] { return int64_t(num_parse_u64_or_die("18446744073709551615")); },
         UINT64_MAX, ""},
        {"u64 2^64", [] { return int64_t(num_parse_u64_or_die("18446744073709551616")); }, 0,
         invalid("18446744073709551616")},
        {"leading blank", [] { return num_parse_u32_or_die(" 5"); }, 0, invalid(" 5")},
        {"leading tab", [] { return num_parse_u64_or_die("\t5"); }, 0, invalid("\t5")},
        {"plus", [] { return num_parse_u32_or_die("+5"); }, 0, invalid("+5")},
        {"minus", [] { return num_parse_u64_or_die("-5"); }, 0, invalid("-5")},
        {"empty", [] { return num_parse_u32_or_die(""); }, 0, invalid("")},
        {"trailing letter", [] { return num_parse_u32_or_die("5x"); }, 0, invalid("5x")},
        {"trailing blank", [] { return num_parse_u32_or_die("5 "); }, 0, invalid("5 ")},
        {"hex", [] { return num_parse_u32_base_or_die("ff", 16); }, 255, ""},
        {"hex 0x", [] { return num_parse_u32_base_or_die("0x1F", 16); }, 31, ""},
        {"base 0 octal", [] { return num_parse_u64_base_or_die("0755", 0); }, 0755, ""},
        {"octal 8", [] { return num_parse_u32_base_or_die("8", 8); }, 0, invalid("8")},
        {"range low", [] { return num_parse_u32_range_or_die("0", 1, 9); }, 0, range("0", "1..9")},
        {"range high", [] { return num_parse_u64_range_or_die("10", 1, 9); }, 0, range("10", "1..9")},
        {"range edge", [] { return num_parse_u32_range_or_die("9", 1, 9); }, 9, ""},
        {"base range", [] { return num_parse_u32_base_range_or_die("100", 16, 0, 255); }, 0,
         range("100", "0..255")},
        {"u64 base range", [] { return int64_t(num_parse_u64_base_range_or_die("7f", 16, 0, 127)); },
         127, ""},
        {"u16 max", [] { return num_parse_u16_or_die("65535"); }, 65535, ""},
        {"u16 over", [] { return num_parse_u16_or_die("65536"); }, 0, range("65536", "0..65535")},
        {"nonneg max", [] { return num_parse_nonneg_int_or_die("2147483647"); }, 2147483647, ""},
        {"nonneg over", [] { return num_parse_nonneg_int_or_die("2147483648"); }, 0,
         range("2147483648", "0..2147483647")},
        {"nonneg minus", [] { return num_parse_nonneg_int_or_die("-1"); }, 0, invalid("-1")},
    });
}

// The limit applies after multiplication, and the message shows the text with its suffix. 4194304k
// is 4194304 * 1024 = 2^32, one too many for u32, while 4194303k still fits. Likewise
// 17592186044416M is 2^44 * 2^20 = 2^64. Suffixes match by case, and just one is taken.
TEST(NumParse, Suffixes)
{
    check_cases({
        {"k", [] { return num_parse_u32_sfx_or_die("4k", kilo_blocks); }, 4096, ""},
        {"K not in table", [] { return num_parse_u32_sfx_or_die("4K", kilo_blocks); }, 0, invalid("4K")},
        {"b", [] { return num_parse_u64_sfx_or_die("3b", kilo_blocks); }, 1536, ""},
        {"bare", [] { return num_parse_u32_sfx_or_die("7", kilo_blocks); }, 7, ""},
        {"two suffixes", [] { return num_parse_u32_sfx_or_die("1kk", kilo_blocks); }, 0, invalid("1kk")},
        {"suffix only", [] { return num_parse_u32_sfx_or_die("k", kilo_blocks); }, 0, invalid("k")},
        {"empty row", [] { return num_parse_u64_sfx_or_die("3", bare_blocks); }, 1536, ""},
        {"c", [] { return num_parse_u64_sfx_or_die("3c", bare_blocks); }, 3, ""},
        {"u32 overflow by k", [] { return num_parse_u32_sfx_or_die("4194304k", kilo_blocks); }, 0,
         range("4194304k", "0..4294967295")},
        {"u32 last k", [] { return num_parse_u32_sfx_or_die("4194303k", kilo_blocks); },
         4194303ull * 1024, ""},
        {"u64 overflow by M",
         [] { return int64_t(num_parse_u64_sfx_or_die("17592186044416M", kilo_blocks)); }, 0,
         range("17592186044416M", "0..18446744073709551615")},
        {"range after multiply", [] { return num_parse_u32_range_sfx_or_die("2k", 0, 2000, kilo_blocks); },
         0, range("2k", "0..2000")},
        {"hex with suffix", [] { return num_parse_u32_base_sfx_or_die("ak", 16, kilo_blocks); },
         0xa * 1024, ""},
        {"signed k", [] { return num_parse_i32_sfx_or_die("-2k", kilo_blocks); }, uint64_t(-2048), ""},
        {"i64 range sfx", [] { return num_parse_i64_range_sfx_or_die("1M", 0, 1000, kilo_blocks); }, 0,
         range("1M", "0..1000")},
        {"i32 overflow by k", [] { return num_parse_i32_sfx_or_die("2097152k", kilo_blocks); }, 0,
         range("2097152k", "0..2147483647")},
        {"i32 min by k", [] { return num_parse_i32_sfx_or_die("-2097152k", kilo_blocks); },
         uint64_t(int64_t(INT32_MIN)), ""},
    });
}

// One sign may come first and a digit must follow it at once. A number outside the type reports
// the limits of its magnitude, so -2147483649 is answered with 0..2147483648, while explicit
// bounds are shown as given: -11 in base 8 is -9 and fails -8..8.
TEST(NumParse, SignedDying)
{
    check_cases({
        {"i32 min", [] { return num_parse_i32_or_die("-2147483648"); }, uint64_t(int64_t(INT32_MIN)), ""},
        {"i32 max", [] { return num_parse_i32_or_die("2147483647"); }, INT32_MAX, ""},
        {"i32 over", [] { return num_parse_i32_or_die("2147483648"); }, 0,
         range("2147483648", "0..2147483647")},
        {"i32 under", [] { return num_parse_i32_or_die("-2147483649"); }, 0,
         range("-2147483649", "0..2147483648")},
        {"i32 2^32", [] { return num_parse_i32_or_die("4294967296"); }, 0, invalid("4294967296")},
        {"i32 plus", [] { return num_parse_i32_or_die("+17"); }, 17, ""},
        {"i32 minus zero", [] { return num_parse_i32_or_die("-0"); }, 0, ""},
        {"double sign", [] { return num_parse_i32_or_die("--5"); }, 0, invalid("--5")},
        {"plus minus", [] { return num_parse_i32_or_die("+-5"); }, 0, invalid("+-5")},
        {"sign blank", [] { return num_parse_i64_or_die("- 5"); }, 0, invalid("- 5")},
        {"sign only", [] { return num_parse_i64_or_die("-"); }, 0, invalid("-")},
        {"blank sign", [] { return num_parse_i32_or_die(" -5"); }, 0, invalid(" -5")},
        {"i32 range", [] { return num_parse_i32_range_or_die("-5", 0, 10); }, 0, range("-5", "0..10")},
        {"i32 negative range", [] { return num_parse_i32_range_or_die("-5", -10, -1); }, uint64_t(-5), ""},
        {"i32 base", [] { return num_parse_i32_base_or_die("-ff", 16); }, uint64_t(-255), ""},
        {"i32 base range", [] { return num_parse_i32_base_range_or_die("-11", 8, -8, 8); }, 0,
         range("-11", "-8..8")},
        {"i64 min", [] { return num_parse_i64_or_die("-9223372036854775808"); }, uint64_t(INT64_MIN), ""},
        {"i64 max", [] { return num_parse_i64_or_die("9223372036854775807"); }, uint64_t(INT64_MAX), ""},
        {"i64 over", [] { return num_parse_i64_or_die("9223372036854775808"); }, 0,
         range("9223372036854775808", "0..9223372036854775807")},
        {"i64 base", [] { return num_parse_i64_base_or_die("777", 8); }, 511, ""},
        {"i64 base range", [] { return num_parse_i64_base_range_or_die("-1", 10, 0, 5); }, 0,
         range("-1", "0..5")},
        {"i64 range", [] { return num_parse_i64_range_or_die("6", -5, 5); }, 0, range("6", "-5..5")},
    });
}

TEST(NumParse, KeepsErrno)
{
    // A value other than 0 is planted so that both clearing errno and setting it would be noticed.
    errno = EBADF;
    EXPECT_EQ(num_parse_u32_or_die("12"), 12u);
    EXPECT_EQ(num_parse_i64_or_die("-12"), -12);
    EXPECT_EQ(errno, EBADF);
}

// These parsers return instead of dying, so errno carries the verdict. It is 0 when the whole text
// was used, EINVAL with a valid value when something like a blank, colon or comma follows, and
// ERANGE when there is no number, it is too big or a letter follows directly.
TEST(NumParse, ErrnoParsers)
{
    struct Case {
        const char *name;
        std::function<uint64_t(char **)> call;
        uint64_t value;
        int error;
        size_t end;  // offset of *end
    };
    // The value alone cannot show failure: 4294967295 gives UINT32_MAX with errno 0, and the
    // failing rows give UINT32_MAX too. Signed parsers fail with -1, which is also an ordinary
    // number.
    const Case cases[] = {
        {"u32 clean", [](char **e) { return num_parse_u32_errno("12", e, 10); }, 12, 0, 2},
        {"u32 letter left", [](char **e) { return num_parse_u32_errno("12ab", e, 10); }, UINT32_MAX, ERANGE, 2},
        {"u32 blank left", [](char **e) { return num_parse_u32_errno("12 ", e, 10); }, 12, EINVAL, 2},
        {"u32 2^32", [](char **e) { return num_parse_u32_errno("4294967296", e, 10); }, UINT32_MAX, ERANGE, 10},
        {"u32 max", [](char **e) { return num_parse_u32_errno("4294967295", e, 10); }, UINT32_MAX, 0, 10},
        {"u32 plus", [](char **e) { return num_parse_u32_errno("+1", e, 10); }, UINT32_MAX, ERANGE, 0},
        {"u32 minus", [](char **e) { return num_parse_u32_errno("-1", e, 10); }, UINT32_MAX, ERANGE, 0},
        {"u32 blank first", [](char **e) { return num_parse_u32_errno(" 1", e, 10); }, UINT32_MAX, ERANGE, 0},
        {"u32 empty", [](char **e) { return num_parse_u32_errno("", e, 10); }, UINT32_MAX, ERANGE, 0},
        {"u32 word", [](char **e) { return num_parse_u32_errno("KILL", e, 10); }, UINT32_MAX, ERANGE, 0},
        {"u32 hex", [](char **e) { return num_parse_u32_errno("ff:", e, 16); }, 255, EINVAL, 2},
        {"u64 max", [](char **e) { return num_parse_u64_errno("18446744073709551615", e, 10); }, UINT64_MAX, 0, 20},
        {"u64 over", [](char **e) { return num_parse_u64_errno("18446744073709551616", e, 10); }, UINT64_MAX, ERANGE, 20},
        {"i32 min", [](char **e) { return uint64_t(num_parse_i32_errno("-2147483648", e, 10)); },
         uint64_t(int64_t(INT32_MIN)), 0, 11},
        {"i32 under", [](char **e) { return uint64_t(num_parse_i32_errno("-2147483649", e, 10)); },
         uint64_t(-1), ERANGE, 11},
        {"i32 over", [](char **e) { return uint64_t(num_parse_i32_errno("2147483648", e, 10)); },
         uint64_t(-1), ERANGE, 10},
        {"i32 comma", [](char **e) { return uint64_t(num_parse_i32_errno("-12,3", e, 10)); }, uint64_t(-12), EINVAL, 3},
        {"i32 plus", [](char **e) { return uint64_t(num_parse_i32_errno("+3", e, 10)); }, uint64_t(-1), ERANGE, 0},
        {"i32 minus word", [](char **e) { return uint64_t(num_parse_i32_errno("-abc", e, 10)); },
         uint64_t(-1), ERANGE, 1},
        {"i32 minus only", [](char **e) { return uint64_t(num_parse_i32_errno("-", e, 10)); }, uint64_t(-1), ERANGE, 0},
        {"i64 min", [](char **e) { return uint64_t(num_parse_i64_errno("-9223372036854775808", e, 10)); },
         uint64_t(INT64_MIN), 0, 20},
        {"i64 over", [](char **e) { return uint64_t(num_parse_i64_errno("9223372036854775808", e, 10)); },
         uint64_t(-1), ERANGE, 19},
        {"i64 clean", [](char **e) { return uint64_t(num_parse_i64_errno("1700000000", e, 10)); }, 1700000000, 0, 10},
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        // Starting from EBADF, a clean row passes only if the parser itself sets errno to 0.
        errno = EBADF;
        uint64_t v = c.call(&end);
        // errno is copied at once, since the checks below may run library code that changes it.
        int e = errno;
        EXPECT_EQ(v, c.value) << c.name;
        EXPECT_EQ(e, c.error) << c.name;
        ASSERT_NE(end, nullptr) << c.name;
    }
    // The end pointer itself, and a NULL end.
    const char *text = "123;x";
    char *end = nullptr;
    EXPECT_EQ(num_parse_u64_errno(text, &end, 10), 123u);
    // The end pointer leads into the caller's text, here to the semicolon after three digits.
    EXPECT_EQ(end, text + 3);
    EXPECT_EQ(num_parse_i32_errno("77", nullptr, 8), 63);
    EXPECT_EQ(errno, 0);
}

// The size is value * block. With unit 0 it is scaled by 1024 to one decimal; with block 0 it
// counts bytes and is shown without a decimal, so 1536 becomes 2K. A given unit divides instead
// and rounds to the nearest: 3 * 512 / 1024 = 1.5 gives 2. The letter is chosen before rounding,
// hence 1024.0K for 1048575. UINT64_MAX over 2 must round up without overflowing.
TEST(NumFormat, HumanSize)
{
    struct Case { uint64_t value, block, unit; const char *out; };
    const Case cases[] = {
        {0, 1, 0, "0"},
        {0, 1024, 1024, "0"},
        {1, 1, 0, "1"},
        {1023, 1, 0, "1023"},
        {1024, 1, 0, "1.0K"},
        {1536, 1, 0, "1.5K"},
        {1048575, 1, 0, "1024.0K"},
        {1048576, 1, 0, "1.0M"},
        {1536, 0, 0, "2K"},
        {1400, 0, 0, "1K"},
        {1048575, 0, 0, "1024K"},
        {1023, 0, 0, "1023"},
        {3, 512, 0, "1.5K"},
        {2048, 1024, 0, "2.0M"},
        {3, 512, 1024, "2"},
        {1499, 1, 1000, "1"},
        {1500, 1, 1000, "2"},
        {5, 1, 1024 * 1024, "0"},
        {UINT64_MAX, 1, 0, "16.0E"},
        {UINT64_MAX, 1, 2, "9223372036854775808"},
        {uint64_t(5) << 40, 1, 0, "5.0T"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(num_format_human_size(c.value, c.block, c.unit), c.out)
            << c.value << " " << c.block << " " << c.unit;
}

// The results live in storage that is reused in turn, so a text must survive the next three calls.
// All four calls come before the first check, because checking each text at once would not show an
// early overwrite.
TEST(NumFormat, HumanSizeTextsOutliveThreeMore)
{
    const char *a = num_format_human_size(1536, 1, 0);
    const char *b = num_format_human_size(2048, 1, 0);
    const char *c = num_format_human_size(100, 1, 0);
    const char *d = num_format_human_size(3 << 20, 1, 0);
    EXPECT_STREQ(a, "1.5K");
    EXPECT_STREQ(b, "2.0K");
    EXPECT_STREQ(c, "100");
    EXPECT_STREQ(d, "3.0M");
}

// Numbers that fit the column stay unscaled, up to 99999 in five places and 9999 in four. Beyond
// that they are divided by 1024 and cut, not rounded: 100000 / 1024 = 97.65 gives 97.6K, and 10000
// / 1024 = 9.76 gives 9.7K. The width also decides the unit: 5 << 20 is 5120K in five places but
// 5.0M in four.
TEST(NumFormat, ScaledColumns)
{
    const char *units = " KMGTPEZY";
    struct Case { uint64_t value; const char *five, *four; };
    const Case cases[] = {
        {0, "    0", "   0"},
        {9999, " 9999", "9999"},
        {10000, "10000", "9.7K"},
        {99999, "99999", " 97K"},
        {100000, "97.6K", " 97K"},
        {1023999, " 999K", "999K"},
        {123456789, " 117M", "117M"},
        {10240000, " 9.7M", "9.7M"},
        {5u << 20, "5120K", "5.0M"},
        {UINT64_MAX, "15.9E", " 15E"},
    };
    for (const auto &c : cases) {
        char buf[8];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(num_format_scaled_5col(c.value, buf, units), buf + 5);
        // One character more than the column is compared: the surviving # shows that no terminator
        // is written, so a caller must add its own.
        EXPECT_EQ(std::string(buf, 6), std::string(c.five) + "#") << c.value;
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(num_format_scaled_4col(c.value, buf, units), buf + 4);
        EXPECT_EQ(std::string(buf, 5), std::string(c.four) + "#") << c.value;
    }
}

// The size counts a place for a terminator although none is written: 12345 needs size 6, and size
// 3 keeps only the leading "12". Sizes 1 and 0 write nothing, and a minus sign takes up room like
// a digit, so -5 with size 2 leaves just the sign.
TEST(NumFormat, DecimalWriters)
{
    struct Case { int64_t value; bool is_signed; size_t size; const char *out; };
    const Case cases[] = {
        {0, false, 4, "0"},
        {12345, false, 6, "12345"},
        {12345, false, 3, "12"},
        {12345, false, 1, ""},
        {12345, false, 0, ""},
        {4294967295, false, 11, "4294967295"},
        {-5, true, 3, "-5"},
        {-5, true, 2, "-"},
        {-5, true, 1, ""},
        {7, true, 2, "7"},
        {INT32_MIN, true, 12, "-2147483648"},
        {INT32_MAX, true, 12, "2147483647"},
    };
    for (const auto &c : cases) {
        char buf[16];
        memset(buf, '#', sizeof(buf));
        char *end = c.is_signed ? str_put_signed_digits(int32_t(c.value), buf, c.size)
                                : str_put_unsigned_digits(uint32_t(c.value), buf, c.size);
        // The text is bounded by the returned end pointer, as the buffer holds no terminator to
        // stop at.
        EXPECT_EQ(std::string(buf, size_t(end - buf)), c.out) << c.value << " size " << c.size;
        EXPECT_EQ(*end, '#') << "terminator written for " << c.value;
    }
}

// Both functions write to the same buffer, so a result lasts only until the next call of either:
// after the second call a reads "-2", no longer "1". A caller that needs two numbers at once must
// copy the first.
TEST(NumFormat, SharedDecimalBuffer)
{
    EXPECT_STREQ(str_from_signed(INT32_MIN), "-2147483648");
    EXPECT_STREQ(str_from_unsigned(UINT32_MAX), "4294967295");
    EXPECT_STREQ(str_from_unsigned(0), "0");
    char *a = str_from_unsigned(1);
    char *b = str_from_signed(-2);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "-2");
}

}  // namespace
