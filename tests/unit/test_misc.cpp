// Small shared helpers: flag names, numbered lines, regular expressions,
// bit arithmetic, fields at any address, the Internet checksum, Ethernet
// addresses, limits.
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/misc.h"
#include "support.h"

using unit_support::capture_fd;
using unit_support::run_capturing;

namespace {

// ---- bits_print_names ------------------------------------------------------

struct NamesCase {
    uint32_t flags;
    const char *separator;
    std::string printed;
    // The function's return value: the bits of flags that no printed name cleared.
    uint32_t left;
};

TEST(BitsPrintNames, Table)
{
    // masks and names run in parallel, and the order matters because a printed name clears its
    // bits before the next mask is tried. Flags 0x31 print UP (0x1) and HIGH (0x10) and leave
    // 0x20.
    static const uint32_t masks[] = {0x1, 0x2, 0x6, 0x10};
    // The call passes no count and masks has no end mark, so the end of the tables has to show in
    // the names: the last \0 and the literal's own terminator together form an empty name after
    // HIGH.
    static const char names[] = "UP\0BROADCAST\0BOTH\0HIGH\0";
    const NamesCase cases[] = {
        {0x3, ",", "UP,BROADCAST", 0},
        {0x0, ",", "", 0},
        {0x2, ",", "BROADCAST", 0},
        {0x4, ", ", "BOTH", 0},         // a mask of two bits, one set
        {0x6, ",", "BROADCAST,BOTH", 0},  // BROADCAST clears bit 1 first
        {0x31, " ", "UP HIGH", 0x20},
        {0x11, nullptr, "UPHIGH", 0},
        {0x100, ",", "", 0x100},
    };
    for (const NamesCase &c : cases) {
        uint32_t left = 0;
        const std::string out =
            capture_fd(STDOUT_FILENO, [&] { left = bits_print_names(masks, names, c.flags, c.separator); });
        EXPECT_EQ(out, c.printed) << c.flags;
        EXPECT_EQ(left, c.left) << c.flags;
    }
}

// ---- file_print_numbered_lines ---------------------------------------------

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &bytes)
    {
        // A writable array, because mkstemp replaces the X's in place; path takes the finished
        // name afterwards.
        char name[] = "/tmp/pelmora-misc-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            ADD_FAILURE() << "temp file";
        close(fd);
        path = name;
    }
    // The file lives as long as the object, so the code under test must be done with the path
    // before the scope ends.
    ~TempFile() { unlink(path.c_str()); }
};

// Exactly one of the two number flags is set: with all, empty lines get a number too; without it
// they are passed over and do not advance the counter. A null blank_prefix puts nothing before an
// unnumbered line.
LineNumbering cat_style(bool all)
{
    LineNumbering n{};
    n.width = 6;
    n.next = 1;
    n.increment = 1;
    n.separator = "\t";
    n.blank_prefix = nullptr;
    n.number_all = all;
    n.number_non_empty = !all;
    return n;
}

struct NumberedCase {
    const char *what;
    LineNumbering numbering;
    std::string input;
    std::string expected;
    // The counter after the call, which is the number the next numbered line would get: after 10
    // and 15 with a step of 5 it is 20.
    uint32_t next_after;
};

TEST(NumberedLines, Table)
{
    LineNumbering nl = cat_style(false);
    // Seven spaces, printed in front of an unnumbered line; without a prefix the same line comes
    // out as a bare newline.
    nl.blank_prefix = "       ";
    // Width 3, first number 10, step 5. The prefix "-" must not show up in the output, since both
    // input lines are numbered.
    LineNumbering custom{3, 10, 5, ": ", "-", true, false};
    // With both flags off the text passes through unchanged and the counter stays at 1.
    LineNumbering none{6, 1, 1, "\t", nullptr, false, false};
    LineNumbering down{2, 3, -1, " ", nullptr, true, false};
    // In the first row the input lacks a final newline and the output still gains one. The row
    // with a NUL gives explicit lengths (4 and 11 bytes), because a std::string built from a plain
    // literal would stop at the NUL.
    const NumberedCase cases[] = {
        {"every line", cat_style(true), "a\n\nb\nc",
         "     1\ta\n     2\t\n     3\tb\n     4\tc\n", 5},
        {"non-empty lines", cat_style(false), "a\n\nb\n", "     1\ta\n\n     2\tb\n", 3},
        {"blank prefix for unnumbered lines", nl, "a\n\nb\n",
         "     1\ta\n       \n     2\tb\n", 3},
        {"width, start, step and separator", custom, "x\ny\n", " 10: x\n 15: y\n", 20},
        {"no numbering, prefix absent", none, "x\n\n", "x\n\n", 1},
        {"a negative step", down, "a\nb\nc\n", " 3 a\n 2 b\n 1 c\n", 0},
        {"a NUL inside a line is kept", cat_style(true), std::string("x\0y\n", 4),
         std::string("     1\tx\0y\n", 11), 2},
        {"empty file", cat_style(true), "", "", 1},
    };
    for (const NumberedCase &c : cases) {
        TempFile file(c.input);
        // A copy, because the call advances next through the pointer and the table is const.
        LineNumbering numbering = c.numbering;
        // Starts at a value other than the expected 0, so a result that was not assigned fails the
        // check.
        int result = -1;
        const std::string out = capture_fd(STDOUT_FILENO, [&] {
            result = file_print_numbered_lines(&numbering, file.path.c_str());
        });
        EXPECT_EQ(out, c.expected) << c.what;
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_EQ(numbering.next, c.next_after) << c.what;
    }
}

TEST(NumberedLines, NumbersContinueAcrossFilesAndStandardInput)
{
    TempFile first("a\nb\n");
    LineNumbering numbering = cat_style(true);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "c\n", 2), 2);
    // The write end has to be closed before the read: the reader would otherwise wait for more
    // after "c\n" instead of seeing the end of input. The two bytes already fit in the pipe, so no
    // second thread is needed.
    close(fds[1]);
    const int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    const std::string out = capture_fd(STDOUT_FILENO, [&] {
        EXPECT_EQ(file_print_numbered_lines(&numbering, first.path.c_str()), 0);
        EXPECT_EQ(file_print_numbered_lines(&numbering, "-"), 0);
    });
    // Puts the real standard input back, as the later tests run in the same process.
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(out, "     1\ta\n     2\tb\n     3\tc\n");
    // One structure went through both calls, so three lines starting from 1 leave 4.
    EXPECT_EQ(numbering.next, 4u);
}

TEST(NumberedLines, UnopenableAndUnreadableFilesReportAndReturnOne)
{
    LineNumbering numbering = cat_style(true);
    int result = 0;
    auto run = run_capturing([&] { result = file_print_numbered_lines(&numbering, "/nonexistent"); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(run.err, "pelmora: can't open '/nonexistent': No such file or directory\n");

    // A directory can be opened for reading but the read itself fails, which reaches the second
    // error path; its message has no "can't open".
    char dir[] = "/tmp/pelmora-misc-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    run = run_capturing([&] { result = file_print_numbered_lines(&numbering, dir); });
    rmdir(dir);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(run.err, std::string("pelmora: ") + dir + ": Is a directory\n");
    // The code is -1 when the callback simply returns, as in the "x*" case of the regex test
    // below, and 1 when it dies. A bad file is therefore reported without ending the applet.
    EXPECT_EQ(run.code, -1);
    EXPECT_EQ(numbering.next, 1u);
}

// ---- Regular expressions ---------------------------------------------------

TEST(Regex, CompileOrReportTheLibrarysMessage)
{
    regex_t re;
    EXPECT_EQ(re_compile_error_text(&re, "^a+b$", REG_EXTENDED), nullptr);
    // A null result means re is compiled and belongs to the caller, who releases it with regfree.
    EXPECT_EQ(regexec(&re, "aaab", 0, nullptr, 0), 0);
    regfree(&re);

    // The expected text is taken from the library at run time, since its wording differs between C
    // libraries.
    regex_t probe;
    const int code = regcomp(&probe, "a[", 0);
    ASSERT_NE(code, 0);
    char expected[256];
    regerror(code, &probe, expected, sizeof(expected));

    char *message = re_compile_error_text(&re, "a[", 0);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, expected);
    // The message is heap memory owned by the caller.
    free(message);

    const auto run = run_capturing([&] { re_compile_or_die(&re, "a[", 0); });
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, std::string("pelmora: bad regex 'a[': ") + expected + "\n");

    const auto fine = run_capturing([&] { re_compile_or_die(&re, "x*", 0); });
    EXPECT_EQ(fine.code, -1);
    regfree(&re);
}

TEST(Regex, NestingDepth)
{
    struct Row {
        const char *pattern;
        int flags;
        // A group adds one level around its content and a repetition adds one around what it
        // repeats; side by side, only the deepest part counts. For "((a)*)*" the inner group makes
        // 1, its star 2, the outer group 3 and the last star 4. Characters inside brackets add
        // nothing, and flags decide whether "(" or "\(" opens a group.
        unsigned depth;
    } rows[] = {
        {"abc", REG_EXTENDED, 0},
        {"a*", REG_EXTENDED, 1},
        {"a**+?", REG_EXTENDED, 4},
        {"a{2}{3,}", REG_EXTENDED, 2},
        {"a{x", REG_EXTENDED, 0},         // not an interval: plain characters
        {"((a)(b))c", REG_EXTENDED, 2},
        {"((a)*)*", REG_EXTENDED, 4},
        {"(a|(b))|c*", REG_EXTENDED, 2},
        {"\\(\\(a", REG_EXTENDED, 0},    // escaped: plain parentheses
        {"[(][]()][^](][[:alpha:](]", REG_EXTENDED, 0},
        {"[[.(.]][[=(=]]", REG_EXTENDED, 0},
        {"(((", REG_EXTENDED, 3},         // unclosed groups count too
        {"a)", REG_EXTENDED, 0},
        {"((a", 0, 0},                    // basic: "(" is plain
        {"\\(\\(a\\)*\\)", 0, 3},
        {"a\\{2\\}\\+\\?*", 0, 4},
        {"a{2}", 0, 0},
        {"[\\(]\\(", 0, 1},
        {"a\\", REG_EXTENDED, 0},
    };
    for (const Row &row : rows)
        EXPECT_EQ(re_nesting_depth(row.pattern, row.flags), row.depth) << row.pattern;
}

TEST(Regex, TooDeepANestingIsRefusedBeforeTheLibrary)
{
    for (int flags : {REG_EXTENDED, 0}) {
        const std::string open = flags ? "(" : "\\(", close = flags ? ")" : "\\)";
        std::string fits, deep;
        // Wrapping from the inside out gives NESTING_MAX groups, the deepest nesting still
        // accepted; deep gets one more.
        for (unsigned i = 0; i < NESTING_MAX; i++)
            fits = open + fits + close;
        deep = open + fits + close;
        // Opening and closing marks have equal length, so the middle of the string is the
        // innermost group: "(())" becomes "((a))".
        fits = fits.substr(0, fits.size() / 2) + "a" + fits.substr(fits.size() / 2);
        deep = deep.substr(0, deep.size() / 2) + "a" + deep.substr(deep.size() / 2);
        regex_t re;
        EXPECT_EQ(re_compile_error_text(&re, fits.c_str(), flags), nullptr);
        EXPECT_EQ(regexec(&re, "a", 0, nullptr, 0), 0);
        regfree(&re);
        char *message = re_compile_error_text(&re, deep.c_str(), flags);
        ASSERT_NE(message, nullptr);
        // A fixed text rather than one from regerror, which shows that the wrapper's own limit
        // refused the pattern.
        EXPECT_STREQ(message, "nested too deeply");
        free(message);
    }
}

// ---- Fields at any address -------------------------------------------------

// Every offset of a buffer, the odd ones included: a cast pointer would be
// reported there by the sanitizer build (and trap on ARMv7 for the 8-byte
// and the 16-byte records).
TEST(FieldsAtAnyAddress, LoadAndStoreAtEveryOffset)
{
    // The alignment makes at the true misalignment. The largest offset, 7, puts the integer and
    // its guard byte in bytes 7 to 15 and the 16-byte address in 23 to 38, so the two do not
    // overlap and both stay inside the 48.
    alignas(8) unsigned char bytes[48];
    for (size_t at = 0; at < 8; at++) {
        memset(bytes, 0xee, sizeof bytes);
        const uint64_t wide = 0x0102030405060708ull + at;
        mem_store(bytes + at, wide);
        EXPECT_EQ(memcmp(bytes + at, &wide, 8), 0);
        // The filler byte right behind the value must survive: the store writes eight bytes and no
        // more.
        EXPECT_EQ(bytes[at + 8], 0xee);
        EXPECT_EQ(mem_load<uint64_t>(bytes + at), wide);

        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(80 + at));
        address.sin_addr.s_addr = htonl(0x0a000001u + uint32_t(at));
        mem_store(bytes + 16 + at, address);
        const auto back = mem_load<struct sockaddr_in>(bytes + 16 + at);
        EXPECT_EQ(back.sin_family, AF_INET);
        EXPECT_EQ(ntohs(back.sin_port), 80 + at);
        EXPECT_EQ(ntohl(back.sin_addr.s_addr), 0x0a000001u + at);
    }
}

// ---- Numbers and bits ------------------------------------------------------

TEST(Bits, PopcountAndByteSwap)
{
    EXPECT_EQ(bits_popcount32(0), 0u);
    EXPECT_EQ(bits_popcount32(0xffffffff), 32u);
    EXPECT_EQ(bits_popcount32(0x80000001), 2u);
    EXPECT_EQ(bits_popcount32(0x00ff0f00), 12u);
    EXPECT_EQ(swap_byte_order_u64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(swap_byte_order_u64(0xff), 0xff00000000000000ull);
}

TEST(Bits, IntegerSquareRoot)
{
    // The rows next to a perfect square catch rounding: 10^18 - 1 becomes 10^18 when converted to
    // a double, and a root taken from that would be one too high. For UINT64_MAX the next
    // candidate, 2^32, has a square that no longer fits in 64 bits.
    const struct {
        uint64_t value;
        uint32_t root;
    } cases[] = {
        {0, 0},
        {1, 1},
        {3, 1},
        {4, 2},
        {15, 3},
        {16, 4},
        {1000000000000000000ull, 1000000000},
        {999999999999999999ull, 999999999},
        {0xfffffffe00000001ull, 0xffffffff},  // (2^32 - 1)^2
        {0xfffffffe00000000ull, 0xfffffffe},
        {UINT64_MAX, 4294967295u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(math_isqrt_u64(c.value), c.root) << c.value;
}

// Gives the checksum as it lies in memory, so the expected bytes are the same on little-endian and
// big-endian hosts.
std::vector<unsigned char> checksum_bytes(const void *data, size_t count)
{
    const uint16_t sum = net_inet_checksum(data, count);
    unsigned char bytes[2];
    memcpy(bytes, &sum, 2);
    return {bytes[0], bytes[1]};
}

TEST(InetChecksum, KnownValuesAndTheZeroProperty)
{
    // An empty buffer sums to 0, whose complement is 0xffff.
    EXPECT_EQ(net_inet_checksum("", 0), 0xffff);
    // The example of RFC 1071: the sum is ddf2, the checksum 220d, stored in
    // network order whatever the host's.
    const unsigned char example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(checksum_bytes(example, 8), (std::vector<unsigned char>{0x22, 0x0d}));
    // An odd last byte counts as if a zero byte followed it.
    const unsigned char odd[] = {0x00, 0x01, 0xf2};
    // 0001 + f200 = f201, and its complement is 0dfe.
    EXPECT_EQ(checksum_bytes(odd, 3), (std::vector<unsigned char>{0x0d, 0xfe}));

    // An IPv4 header with its checksum filled in sums to zero.
    unsigned char header[20] = {0x45, 0x00, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00, 0x40, 0x01,
                                0x00, 0x00, 0xc0, 0xa8, 0x01, 0x02, 0x08, 0x08, 0x08, 0x08};
    // The checksum field, bytes 10 and 11, must be zero while the sum is taken. The result is
    // already in network order and is copied in without a swap.
    const uint16_t sum = net_inet_checksum(header, sizeof(header));
    memcpy(header + 10, &sum, 2);
    EXPECT_EQ(net_inet_checksum(header, sizeof(header)), 0);

    // Carries fold however long the buffer.
    const std::vector<unsigned char> ones(256 * 1024, 0xff);
    // 131072 words of 0xffff add up to more than 32 bits can hold, so carries must not be lost on
    // the way.
    EXPECT_EQ(net_inet_checksum(ones.data(), ones.size()), 0);
    // The odd byte adds ff00: ffff + ff00 = 1feff, folded to ff00, complement 00ff.
    const std::vector<unsigned char> mostly(256 * 1024 + 1, 0xff);
    EXPECT_EQ(checksum_bytes(mostly.data(), mostly.size()),
              (std::vector<unsigned char>{0x00, 0xff}));
}

// ---- Ethernet addresses ----------------------------------------------------

struct EtherCase {
    const char *text;
    // 0 when the text ends after the sixth byte, -1 when six bytes cannot be read, otherwise the
    // character that stopped the parse. In "5x" the single digit still counts, so the last byte is
    // 0x05 and the result is 'x'. Colons may be left out, but an empty group is an error.
    int result;
    std::vector<unsigned char> bytes;  // checked when result >= 0
};

TEST(EtherAddress, Table)
{
    const EtherCase cases[] = {
        {"00:11:22:33:44:55", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"0:1:2:a:B:f", 0, {0x00, 0x01, 0x02, 0x0a, 0x0b, 0x0f}},
        {"001122aabbCC", 0, {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}},
        {"00:11:22:33:44:55:66", ':', {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00:11:22:33:44:5x", 'x', {0x00, 0x11, 0x22, 0x33, 0x44, 0x05}},
        {"00:11:22:33:44:55 up", ' ', {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00:11:22:33:44", -1, {}},
        {"00:11:22:33:44:", -1, {}},
        {"zz:11:22:33:44:55", -1, {}},
        {"", -1, {}},
        {"00::22:33:44:55", -1, {}},
    };
    for (const EtherCase &c : cases) {
        struct sockaddr address;
        // The filler makes a byte that the parser left unwritten show up in the comparison.
        memset(&address, 0xee, sizeof(address));
        EXPECT_EQ(sock_parse_ether_hwaddr(c.text, &address), c.result) << c.text;
        // Checked for the failing rows too: the family is set even when the result is -1.
        EXPECT_EQ(address.sa_family, 1) << c.text;
        if (c.result >= 0) {
            EXPECT_EQ(std::vector<unsigned char>(address.sa_data, address.sa_data + 6), c.bytes)
                << c.text;
        }
    }
}

// ---- System limits ---------------------------------------------------------

TEST(SystemLimits, ArgMaxCappedAndClockTicks)
{
    const long arg_max = sysconf(_SC_ARG_MAX);
    const uint32_t capped = sys_arg_max_capped();
    EXPECT_GT(capped, 0u);
    EXPECT_LE(capped, 0x4000000u);
    // sysconf may return -1 for a limit that is not fixed, and a large limit is cut to the cap;
    // only a value between the two must come back unchanged.
    if (arg_max > 0 && arg_max <= 0x4000000) {
        EXPECT_EQ(capped, uint32_t(arg_max));
    }
    EXPECT_EQ(sys_clock_ticks(), unsigned(sysconf(_SC_CLK_TCK)));
}

}  // namespace
