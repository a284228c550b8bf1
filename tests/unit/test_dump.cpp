// The dump engine: format texts and settings against exact output for
// given input bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/dump.h"
#include "support.h"

using unit_support::capture_fd;
using unit_support::run_capturing;

namespace {

// Pads expected lines. On a canonical line of three bytes, the 13 absent bytes take 13 * 3 = 39
// blanks, the gap before the ninth byte adds 1 and the lead-in to the text column adds 2, hence
// spaces(42).
std::string spaces(size_t n) { return std::string(n, ' '); }

// Temporary files removed at the end of the test.
struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles()
    {
        // The list mixes files and directories without a type flag, so both calls run on each
        // path. The one that doesn't fit the path fails harmlessly.
        for (const std::string &p : paths) {
            unlink(p.c_str());
            rmdir(p.c_str());
        }
    }
    // The returned pointer belongs to paths, so it is good while this object lives. Later calls
    // may grow the vector, which moves the strings; the 24-character name is too long for the
    // in-object buffer of the usual string libraries, so its text stays put. Shortening the
    // template would break that.
    const char *file(const std::string &bytes)
    {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/pelmora-dump-XXXXXX";
        const int fd = mkstemp(name);
        // A fatal gtest assertion can't be used in a function that returns a value, so the failure
        // is recorded and the run goes on.
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            ADD_FAILURE() << "temp file";
        close(fd);
        paths.push_back(name);
        return paths.back().c_str();
    }
    const char *dir()
    {
        char name[] = "/tmp/pelmora-dump-XXXXXX";
        if (!mkdtemp(name))
            ADD_FAILURE() << "mkdtemp";
        paths.push_back(name);
        return paths.back().c_str();
    }
};

// The tables fill this by position, as in {2, 3, DUMP_FOLD_REPEATS, 0}, so the order of the fields
// matters. A length of -1 reads to the end of the input, while 0 prints nothing.
struct Settings {
    uint64_t skip = 0;
    int32_t length = -1;
    uint32_t duplicates = DUMP_FOLD_REPEATS;
    int64_t address_offset = 0;
};

struct DumpRun {
    std::string out;
    std::string err;
    int code;    // die code, -1 when the run returned
    int status;  // dump_job_run's result
};

DumpRun dump(const std::vector<const char *> &formats, std::vector<const char *> files,
         const Settings &settings = {})
{
    // The job takes a list ended by a null pointer. files is a by-value copy so that the
    // terminator can be added here, and an empty list becomes just the terminator, which selects
    // standard input.
    files.push_back(nullptr);
    DumpRun run{};
    // Stays -1 when the run dies before dump_job_run returns, so a test that expects status 0 also
    // catches a die.
    run.status = -1;
    const auto outcome = run_capturing([&] {
        run.out = capture_fd(STDOUT_FILENO, [&] {
            DumpJob *job = dump_job_new();
            job->skip = settings.skip;
            job->length = settings.length;
            job->duplicate_mode = settings.duplicates;
            job->address_offset = settings.address_offset;
            for (const char *f : formats)
                dump_job_add_format_or_die(job, f);
            run.status = dump_job_run(job, files.data());
        });
    });
    run.err = outcome.err;
    run.code = outcome.code;
    return run;
}

// hexdump -C.
const std::vector<const char *> canonical = {
    "\"%08_Ax\\n\"",
    "\"%08_ax \"8/1 \" %02x\"\" \"8/1 \" %02x\"",
    "\"  |\"16/1 \"%_p\"\"|\\n\"",
};

// The canonical line for up to 16 bytes at address.
std::string canonical_line(unsigned address, const std::string &bytes)
{
    // Room for both uses: the address with its blank is 9 characters plus the terminator, and a
    // byte column is 3 plus the terminator.
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%08x ", address);
    std::string line = buffer;
    // Runs over 16 columns whatever the input length. An absent byte becomes three blanks, which
    // keeps the text column in place on a short line.
    for (size_t i = 0; i < 16; i++) {
        if (i == 8)
            line += ' ';
        if (i < bytes.size()) {
            // Without the cast a byte such as 0x80 would be sign-extended where char is signed and
            // print as ffffff80.
            snprintf(buffer, sizeof(buffer), " %02x", (unsigned char)bytes[i]);
            line += buffer;
        } else {
            line += "   ";
        }
    }
    line += "  |";
    // The text column isn't padded: one byte "Q" gives "|Q|". Bytes outside 0x20 to 0x7e show as a
    // dot.
    for (unsigned char c : bytes)
        line += c >= 0x20 && c < 0x7f ? char(c) : '.';
    return line + "|\n";
}

struct CanonicalCase {
    const char *what;
    std::string input;
    Settings settings;
    std::string expected;
};

TEST(DumpCanonical, Table)
{
    const std::string a16(16, 'A');
    const std::string digits = "0123456789abcdef";
    // Three lines of 16. The first is printed, the other two share one star, and the closing
    // address is 0x30.
    const std::string zeros(48, '\0');
    // Addresses count from the start of the input: skip 2 and length 3 on "ABCDEFGH" show CDE at 2
    // and close at 2 + 3 = 5. A skip of 10 over three bytes closes at 3, the real size. The
    // address offset is added to the closing address too, so 0x100 turns 3 into 0x103. Inputs
    // holding a zero byte are built with an explicit length, since a plain literal would be cut
    // there.
    const CanonicalCase cases[] = {
        {"three bytes", "ABC", {},
         "00000000  41 42 43" + spaces(42) + "|ABC|\n00000003\n"},
        {"one full line", digits, {},
         "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
         "00000010\n"},
        {"empty input prints nothing", "", {}, ""},
        {"repeated line folds into one star", a16 + a16 + digits, {},
         canonical_line(0, a16) + "*\n" + canonical_line(0x20, digits) + "00000030\n"},
        {"a long run still gives one star", zeros, {},
         canonical_line(0, zeros.substr(0, 16)) + "*\n00000030\n"},
        {"show-all mode prints every line", a16 + a16, {0, -1, DUMP_SHOW_ALL, 0},
         canonical_line(0, a16) + canonical_line(0x10, a16) + "00000020\n"},
        {"a partial last line is never folded", std::string(20, '\0'), {},
         canonical_line(0, std::string(16, '\0')) + "00000010  00 00 00 00" + spaces(39) +
             "|....|\n00000014\n"},
        {"a run ends at a different line", a16 + "BBBBBBBBBBBBBBBB" + a16 + a16, {},
         canonical_line(0, a16) + canonical_line(0x10, std::string(16, 'B')) +
             canonical_line(0x20, a16) + "*\n00000040\n"},
        {"skip and length", "ABCDEFGH", {2, 3, DUMP_FOLD_REPEATS, 0},
         "00000002  43 44 45" + spaces(42) + "|CDE|\n00000005\n"},
        {"length ends on a line boundary", a16 + digits, {0, 16, DUMP_FOLD_REPEATS, 0},
         canonical_line(0, a16) + "00000010\n"},
        {"length zero", "ABC", {0, 0, DUMP_FOLD_REPEATS, 0}, ""},
        {"skip past the end shows the size", "ABC", {10, -1, DUMP_FOLD_REPEATS, 0},
         "00000003\n"},
        {"address offset", "ABC", {0, -1, DUMP_FOLD_REPEATS, 0x100},
         "00000100  41 42 43" + spaces(42) + "|ABC|\n00000103\n"},
        {"unprintable bytes", std::string("\0\x7f\x80 ~", 5), {},
         "00000000  00 7f 80 20 7e" + spaces(36) + "|... ~|\n00000005\n"},
    };
    // A new TempFiles for each case removes that case's file before the next one starts.
    for (const CanonicalCase &c : cases) {
        TempFiles temp;
        const DumpRun run = dump(canonical, {temp.file(c.input)}, c.settings);
        EXPECT_EQ(run.out, c.expected) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
    }
}

struct FormatCase {
    const char *what;
    std::vector<const char *> formats;
    std::string input;
    std::string expected;
};

// xxd's default line: address and bytes in pairs, then (reading the block
// again) the text column.
const char xxd_pairs[] =
    "\"%08_ax: \" /1 \"%02x\" /1 \"%02x \" /1 \"%02x\" /1 \"%02x \" /1 \"%02x\" /1 \"%02x \" "
    "/1 \"%02x\" /1 \"%02x \" /1 \"%02x\" /1 \"%02x \" /1 \"%02x\" /1 \"%02x \" "
    "/1 \"%02x\" /1 \"%02x \" /1 \"%02x\" /1 \"%02x\"";
// Being a second format, it reads the same 16 bytes again. It lines up because a short hex part is
// padded to full width: a full line is 16 * 2 digits and 7 blanks, 39 characters, so "4142 430a "
// (10) is followed by 29 blanks.
const char xxd_text[] = "\"  \" 16/1 \"%_p\" \"\\n\"";

TEST(DumpFormats, Table)
{
    // Twelve bytes: a 4-byte float, then an 8-byte double at offset 4. memcpy avoids storing a
    // double at an address that may not be aligned for it. The format reads the first with /4 and
    // the second with the default size of 8.
    const std::string float_and_double = [] {
        float f = 1.5f;
        double d = 2.0;
        std::string s(12, '\0');
        memcpy(&s[0], &f, 4);
        memcpy(&s[4], &d, 8);
        return s;
    }();
    // Multi-byte expectations assume a little-endian host: "AB" reads as 4241, and a lone last
    // byte 0x43 is widened to 0043. For the dropped blank, 16 * 3 - 1 = 47 columns, so "41 42 43 "
    // is padded with 38. The integer case uses 1 + 2 + 4 + 8 = 15 bytes, %i taking 4 by default.
    // In the control-name input the literal is split before "a", which would otherwise be read as
    // one more hex digit of \x80.
    const FormatCase cases[] = {
        // The option styles of hexdump.
        {"default: 2-byte hex words", {"\"%07_Ax\\n\"", "\"%07_ax\" 8/2 \" %04x\" \"\\n\""},
         "ABC", "0000000 4241 0043" + spaces(30) + "\n0000003\n"},
        {"octal bytes", {"\"%07_Ax\\n\"", "\"%07_ax\"16/1 \" %03o\"\"\\n\""},
         "ABC", "0000000 101 102 103" + spaces(52) + "\n0000003\n"},
        {"characters and escapes", {"\"%07_Ax\\n\"", "\"%07_ax\"16/1 \" %3_c\"\"\\n\""},
         std::string("a\n\0\x01\x7f\a\b\t\v\f\r", 11),
         "0000000   a  \\n  \\0 001 177  \\a  \\b  \\t  \\v  \\f  \\r" + spaces(20) +
             "\n000000b\n"},
        {"unsigned decimal words", {"\"%07_Ax\\n\"", "\"%07_ax\"8/2 \"   %05u\"\"\\n\""},
         std::string("\x01\x00\xff\xff", 4), "0000000   00001   65535" + spaces(48) + "\n0000004\n"},
        {"octal words", {"\"%07_Ax\\n\"", "\"%07_ax\"8/2 \"  %06o\"\"\\n\""},
         std::string("\x08\x00", 2), "0000000  000010" + spaces(56) + "\n0000002\n"},
        // xxd's layouts.
        {"xxd pairs, full line", {xxd_pairs, xxd_text}, "0123456789abcdef",
         "00000000: 3031 3233 3435 3637 3839 6162 6364 6566  0123456789abcdef\n"},
        {"xxd pairs, partial line", {xxd_pairs, xxd_text}, "ABC\n",
         "00000000: 4142 430a " + spaces(29) + "  ABC.\n"},
        {"repeated unit drops its last blank",
         {"\"%08_ax: \" 16/1 \"%02x \"", xxd_text}, "0123456789abcdef",
         "00000000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef\n"},
        {"dropped blank on a partial line",
         {"\"%08_ax: \" 16/1 \"%02x \"", xxd_text}, "ABC",
         "00000000: 41 42 43 " + spaces(38) + "  ABC\n"},
        {"a trailing newline is not a blank", {"4/1 \"%02x\\n\""}, "ABCD", "41\n42\n43\n44\n"},
        // Block size and repetition.
        {"last group repeats to fill the block",
         {"\"%08_ax \" 8/1 \"%02x\" \" \"", "\"%_p\""}, "ABCDEFGHIJ",
         "00000000 4142434445464748 ABCDEFGH00000008 494a" + spaces(12) + " IJ"},
        {"an explicit count is kept", {"\"%08_ax \" 8/1 \"%02x\" \" \"", "2/1 \"%_p\""},
         "ABCDEFGHIJ", "00000000 4142434445464748 AB00000008 494a" + spaces(12) + " IJ"},
        {"formats without data step byte by byte", {"\"%_ad \"", "\"%_ao\\n\""},
         "123456789", "0 0\n1 1\n2 2\n3 3\n4 4\n5 5\n6 6\n7 7\n8 10\n"},
        {"text only", {"\"x\\n\""}, "abc", "x\nx\nx\n"},
        {"end group with text before the address",
         {"16/1 \"%02x\" \"\\n\"", "\"end \" \"%_Ad\\n\""}, "AB",
         "4142" + spaces(28) + "\nend 2\n"},
        // Conversions.
        {"integer sizes and signs",
         {"/1 \"%d \" /2 \"%x \" \"%i \" /8 \"%u\\n\""},
         "\xff\x34\x12\xfe\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
         "-1 1234 -2 18446744073709551615\n"},
        {"flags", {"/1 \"%+d \" /2 \"%#o \" /1 \"%-3X|\" /1 \"%03u\\n\""},
         std::string("\x05\x08\x00\xab\x07", 5), "+5 010 AB |007\n"},
        {"floating point of 4 and 8 bytes", {"/4 \"%.2f \" \"%.3e\\n\""}, float_and_double,
         "1.50 2.000e+00\n"},
        {"strings by precision and byte count", {"\"%.3s|\" /2 \"%s|\\n\""}, "abcde",
         "abc|de|\n"},
        {"a short string at the end", {"\"%.3s|\" /2 \"%s|\\n\""}, "abcd", "abc|d|\n"},
        {"control names", {"5/1 \"%_u \" \"\\n\""}, std::string("\0\x1f\x7f\x80" "a", 5),
         "nul us del 80 a\n"},
        {"raw characters", {"\"%c\""}, "xy", "xy"},
        {"percent signs", {"\"%%%02x%%\\n\""}, "\n", "%0a%\n"},
        {"printable with a width", {"\"%3_p|\""}, "A\x01", "  A|  .|"},
    };
    // Runs with the default Settings. A code of -1 shows that the format was accepted and the run
    // returned.
    for (const FormatCase &c : cases) {
        TempFiles temp;
        const DumpRun run = dump(c.formats, {temp.file(c.input)});
        EXPECT_EQ(run.out, c.expected) << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        EXPECT_EQ(run.code, -1) << c.what;
    }
}

// message is the whole of standard error, program name and newline included, so one extra warning
// fails the case.
struct ErrorCase {
    const char *format;
    const char *message;
};

TEST(DumpFormats, MistakesDie)
{
    // Two huge counts fail at different stages: 2147483647 still parses and fails for lack of
    // memory, while 99999999999 is too large and makes the format itself bad. For %08ld the
    // message names l, the character found after the flags and width.
    const ErrorCase cases[] = {
        {"\"%s\"", "pelmora: %s needs precision or byte count\n"},
        {"/2 \"%x%x\"", "pelmora: byte count with multiple conversion characters\n"},
        {"/3 \"%x\"", "pelmora: bad byte count for conversion character x\n"},
        {"/1 \"%f\"", "pelmora: bad byte count for conversion character f\n"},
        {"/2 \"%_c\"", "pelmora: bad byte count for conversion character _c\n"},
        {"/4 \"%_ax\"", "pelmora: bad byte count for conversion character _ax\n"},
        {"\"%y\"", "pelmora: bad conversion character %y\n"},
        {"\"%08ld\"", "pelmora: bad conversion character %l\n"},
        {"\"%_z\"", "pelmora: bad conversion character %_z\n"},
        {"\"%_ay\"", "pelmora: bad conversion character %_ay\n"},
        {"\"abc%\"", "pelmora: bad conversion character %\n"},
        {"16\"%x\"", "pelmora: bad format {16\"%x\"}\n"},
        {"\"abc", "pelmora: bad format {\"abc}\n"},
        {"/1x \"%x\"", "pelmora: bad format {/1x \"%x\"}\n"},
        {"/ \"%x\"", "pelmora: bad format {/ \"%x\"}\n"},
        {"x", "pelmora: bad format {x}\n"},
        {"16/1", "pelmora: bad format {16/1}\n"},
        {"2147483647/1 \"%x\"", "pelmora: out of memory\n"},
        {"99999999999/1 \"%x\"", "pelmora: bad format {99999999999/1 \"%x\"}\n"},
    };
    // The input has bytes to show, so a bad format that got through would print something and fail
    // the check for empty output.
    for (const ErrorCase &c : cases) {
        TempFiles temp;
        const DumpRun run = dump({c.format}, {temp.file("ABCDEFGH")});
        EXPECT_EQ(run.err, c.message) << c.format;
        EXPECT_EQ(run.code, 1) << c.format;
        EXPECT_EQ(run.out, "") << c.format;
    }
}

TEST(DumpInputs, FilesAreOneStream)
{
    TempFiles temp;
    const DumpRun run = dump(canonical, {temp.file("ABCDEFGH"), temp.file("IJKLMNOPQ")});
    EXPECT_EQ(run.out, canonical_line(0, "ABCDEFGHIJKLMNOP") + canonical_line(0x10, "Q") +
                           "00000011\n");
    EXPECT_EQ(run.status, 0);
}

TEST(DumpInputs, SkipPassesOverWholeFiles)
{
    TempFiles temp;
    Settings settings;
    // Three of the five skipped bytes use up "abc" and two more come off the second file, so
    // output starts at C. The address still counts the skipped file: 5 at the start, 3 + 8 = 0xb
    // at the end.
    settings.skip = 5;
    const DumpRun run = dump(canonical, {temp.file("abc"), temp.file("ABCDEFGH")}, settings);
    EXPECT_EQ(run.out, "00000005  43 44 45 46 47 48" + spaces(33) + "|CDEFGH|\n0000000b\n");
}

TEST(DumpInputs, UnopenableAndUnreadableInputsWarnAndCount)
{
    TempFiles temp;
    // Kept in a variable because the expected warning has to contain the random name.
    const char *dir = temp.dir();
    const DumpRun run =
        dump(canonical, {temp.file("AB"), "/nonexistent/file", dir, temp.file("CD")});
    // AB and CD meet on one line, so the two bad inputs between them add no bytes and don't break
    // the block.
    EXPECT_EQ(run.out, canonical_line(0, "ABCD") + "00000004\n");
    EXPECT_EQ(run.err, std::string("pelmora: /nonexistent/file: No such file or directory\n") +
                           "pelmora: " + dir + ": Is a directory\n");
    // Two inputs failed and the status is still 1.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.code, -1);
}

// Runs the canonical dump with standard input fed from a pipe.
DumpRun dump_pipe(const std::string &data, const std::vector<const char *> &files,
              const Settings &settings)
{
    // The data is written before anything reads it, so it has to fit in the pipe's capacity; a
    // larger text would block the write for good.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], data.data(), data.size()), ssize_t(data.size()));
    // With the write end closed, the reader gets end of file after the data instead of waiting for
    // more.
    close(fds[1]);
    const int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    DumpRun run = dump(canonical, files, settings);
    // Puts the real standard input back, since the tests that follow run in the same process.
    dup2(saved, STDIN_FILENO);
    close(saved);
    return run;
}

TEST(DumpInputs, StandardInputSkipsByReading)
{
    Settings settings;
    // A pipe can't seek, so the four bytes have to be read and dropped. Six bytes remain from
    // address 4, ending at 10, shown as 0xa.
    settings.skip = 4;
    DumpRun run = dump_pipe("0123456789", {"-"}, settings);
    EXPECT_EQ(run.out, "00000004  34 35 36 37 38 39" + spaces(33) + "|456789|\n0000000a\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    // No file list at all is standard input too; a skip longer than it
    // leaves only the address.
    settings.skip = 100;
    run = dump_pipe("0123456789", {}, settings);
    EXPECT_EQ(run.out, "0000000a\n");
}

TEST(DumpInputs, ReadsLargeInputAcrossBlocks)
{
    // 4 KiB of distinct lines: no folding, every address in order.
    std::string data;
    for (int i = 0; i < 256; i++) {
        // "line ", ten digits and the newline make 16 bytes, one output line; the 17th holds the
        // terminator.
        char line[17];
        snprintf(line, sizeof(line), "line %010d\n", i);
        data += line;
    }
    TempFiles temp;
    const DumpRun run = dump({"\"%08_ax \" 16/1 \"%_p\" \"\\n\""}, {temp.file(data)});
    std::string expected;
    for (int i = 0; i < 256; i++) {
        char line[40];
        // The input's newline is unprintable and appears as a dot, followed by the newline the
        // format adds.
        snprintf(line, sizeof(line), "%08x line %010d.\n", i * 16, i);
        expected += line;
    }
    EXPECT_EQ(run.out, expected);
}

}  // namespace
