// Mode strings and chmod-style mode parsing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "core/modes.h"

namespace {

// Runs body under the given umask, restoring the old one.
template <typename F>
auto with_umask(mode_t mask, F body)
{
    // umask() can only be read by setting it, so the call that installs the new mask also yields
    // the old one. The body's result is held in a variable so that the mask is back before the
    // return, which is why body must return a value.
    const mode_t saved = umask(mask);
    auto result = body();
    umask(saved);
    return result;
}

// Ten letters and a terminator fill the 11 bytes. The text is copied into a std::string because
// the pointer leads into a local buffer.
std::string letters(uint32_t mode)
{
    char out[11];
    return file_mode_to_letters(out, mode);
}

// A special bit shares the place of an execute bit: a small s or t means both are set, a capital
// means execute is missing. 0104755 gives rws for the user, 0104644 gives rwS.
TEST(ModeLetters, EveryTypeAndSpecialBit)
{
    struct Case {
        uint32_t mode;
        const char *text;
    } cases[] = {
        {S_IFREG | 0644, "-rw-r--r--"},
        {S_IFDIR | 0755, "drwxr-xr-x"},
        {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFCHR | 0620, "crw--w----"},
        {S_IFBLK | 0660, "brw-rw----"},
        {S_IFIFO | 0600, "prw-------"},
        {S_IFSOCK | 0755, "srwxr-xr-x"},
        {0644, "?rw-r--r--"},               // no type bits
        {0170000 | 0644, "?rw-r--r--"},     // a type no file has
        {0104755, "-rwsr-xr-x"},
        {0100000 | S_ISUID | 0644, "-rwSr--r--"},
        {0102755, "-rwxr-sr-x"},
        {0100644 | S_ISGID, "-rw-r-Sr--"},
        {041777, "drwxrwxrwt"},
        {041776, "drwxrwxrwT"},
        {0107777, "-rwsrwsrwt"},
        {0107000, "---S--S--T"},
        {0100000, "----------"},
        {S_IFREG | 0421, "-r---w---x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(letters(c.mode), c.text) << std::oct << c.mode;
}

// The buffer is one byte longer than needed: the Z left at index 11 shows that nothing is written
// past the terminator at index 10.
TEST(ModeLetters, ReturnsTheBufferTerminated)
{
    char out[12];
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(file_mode_to_letters(out, S_IFDIR | 0700), out);
    EXPECT_EQ(out[10], '\0');
    EXPECT_EQ(out[11], 'Z');
}

struct ParseCase {
    const char *text;
    uint32_t current;
    uint32_t expected;
};

// std::oct stays in force on the stream, so the mode, the mask and the result in a failure message
// are all printed in octal.
void check_table(const ParseCase *cases, size_t count, mode_t mask)
{
    for (size_t i = 0; i < count; i++) {
        const ParseCase &c = cases[i];
        const uint32_t got = with_umask(mask, [&] { return mode_parse_spec(c.text, c.current); });
        EXPECT_EQ(got, c.expected) << "'" << c.text << "' on 0" << std::oct << c.current
                                   << " umask 0" << mask << ": got 0" << got;
    }
}

// Octal text drops the file type bits of the current mode: "4755" on 0100644 gives 04755, not
// 0104755.
TEST(ModeParse, OctalReplacesTheMode)
{
    const ParseCase cases[] = {
        {"4755", 0100644, 04755},
        {"0", 0100777, 0},
        {"644", 040755, 0644},
        {"07777", 0100000, 07777},
        {"0007", 0100700, 07},
        {"1777", 040755, 01777},
        {"000000644", 0100000, 0644},
    };
    check_table(cases, std::size(cases), 022);
}

// Symbolic text changes the current mode and keeps its type bits. Operations apply from left to
// right: "u-x+s" on 0100755 first gives 0100655, then 0104655.
TEST(ModeParse, SymbolicClauses)
{
    const ParseCase cases[] = {
        {"u+x", 0100644, 0100744},
        {"go-w", 0100666, 0100644},
        {"a=rwx,o-w", 0100000, 0100775},
        {"u=rw,g=r,o=", 0100777, 0100640},
        {"ug+rw", 0100400, 0100660},
        {"o-rwx", 0100777, 0100770},
        {"u-x+s", 0100755, 0104655},
        {"g+s", 040755, 042755},
        {"u+s,g-s", 0102755, 0104755},
        {"a+t", 040777, 041777},
        {"a-t", 041777, 040777},
        {"a=", 0107777, 0100000},
        {"u=", 0104755, 0100055},             // = clears the user's set-id bit too
        {"g=u", 0100750, 0100770},
        {"o=g", 0100750, 0100755},
        {"u=o", 0100751, 0100151},
        {"go=u-w", 0100755, 0100755},         // two operations in one clause
        {"u+x,,g+x", 0100600, 0100710},       // empty clause skipped
        {"u+x,", 0100600, 0100700},
        {",u+x", 0100600, 0100700},
        {"o+t", 0100644, 0100644},            // o governs 0007 only
        {"+", 0100644, 0100644},
        {"u+x+", 0100644, 0100744},           // an operator without letters changes nothing
        {"u=g+", 0100654, 0100554},
    };
    check_table(cases, std::size(cases), 022);
}

// X looks for execute bits before = clears them, so "a=rX" on 0100755 still gives 0100555. A
// directory qualifies without having any execute bit.
TEST(ModeParse, CapitalXOnlyForDirectoriesOrExecutables)
{
    const ParseCase cases[] = {
        {"+X", 0100644, 0100644},
        {"+X", 040644, 040755},
        {"a+X", 0100744, 0100755},
        {"a=rX", 0100644, 0100444},
        {"a=rX", 0100755, 0100555},
        {"a=rX", 040700, 040555},
        {"a=rX", 040000, 040555},
        {"u-x,a+X", 0100700, 0100600},        // X looks at the mode as changed so far
    };
    check_table(cases, std::size(cases), 022);
}

// Without who letters the permission change covers user, group and others, less the umask bits:
// under 022, "-w" on 0666 can take away only 0200 and leaves 0466. A = still clears the old
// permissions in full, so "=rw" under 077 turns 0777 into 0600.
TEST(ModeParse, NoWhoLettersHonourTheUmask)
{
    const ParseCase with_022[] = {
        {"=r", 0100777, 0100444},
        {"+w", 0100444, 0100644},
        {"+t", 040755, 041755},
        {"+s", 0100755, 0106755},
        {"-w", 0100666, 0100466},             // only what the umask lets through
        {"=", 0107777, 0100000},
        {"=u", 0100754, 0100755},
    };
    check_table(with_022, std::size(with_022), 022);
    const ParseCase with_077[] = {
        {"+rwx", 0100000, 0100700},
        {"a+rwx", 0100000, 0100777},
        {"=rw", 0100777, 0100600},
    };
    check_table(with_077, std::size(with_077), 077);
    // The umask is only read, never changed.
    EXPECT_EQ(with_umask(027, [] {
                  mode_parse_spec("+x", 0100644);
                  return umask(027);
              }),
              027u);
}

// One bad clause refuses the whole text: "u+x,g" yields MODE_INVALID although its first clause is
// well formed.
TEST(ModeParse, BadTextsAreRefused)
{
    const char *bad[] = {
        "8755",  "12345", "7778", "0x644", "755 ", "64a",   // octal
        "u",     "ug",    "a,u+x", "u+x,g",                // who letter without an operator
        "u+z",   "z",     "u+rwq", "+x y", "u+x y",        // stray characters
        "u=gx",  "u=gg",  "",      "u+X,o",  "-rwx,u",
    };
    for (const char *text : bad)
        EXPECT_EQ(mode_parse_spec(text, 0100644), MODE_INVALID) << "'" << text << "'";
}

TEST(ModeParse, GetUmaskLeavesItAlone)
{
    const mode_t saved = umask(0037);
    EXPECT_EQ(mode_get_umask(), 0037u);
    // The second read would show a mask that the first one had left changed.
    EXPECT_EQ(mode_get_umask(), 0037u);
    umask(saved);
}

}  // namespace
