// The option parser: option letters, rule kinds, long options,
// destinations and the usage-error road.
#include <getopt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/runtime.h"

// Shared with test_wrappers.cpp, where they are defined.
namespace unit_support {
// This has to stay identical to the declaration used where run_capturing is defined, since both
// describe one type. As in the checks below, code is -1 when the body returned.
struct Outcome {
    int code;
    std::string err;
};
Outcome run_capturing(const std::function<void()> &body);
}  // namespace unit_support

using unit_support::run_capturing;

namespace {

// A mutable argument vector (getopt_long permutes it).
class Argv {
public:
    Argv(std::initializer_list<const char *> words)
    {
        for (const char *w : words)
            text_.emplace_back(w);
        // Pointers are taken only once the strings are all in place. Growing text_ moves its
        // strings, and a short string keeps its characters inside the object, so earlier pointers
        // would be left dangling.
        for (auto &t : text_)
            ptr_.push_back(t.data());
        // The parser is given no argument count, so the vector must end with a null pointer.
        ptr_.push_back(nullptr);
    }
    char **get() { return ptr_.data(); }
    // Reads the pointers in their present order, so after a parse it shows what getopt_long has
    // moved, while text_ keeps the order given.
    const char *operator[](size_t i) const { return ptr_[i]; }

private:
    std::vector<std::string> text_;
    std::vector<char *> ptr_;
};

std::vector<std::string> list_texts(const ListLink *l)
{
    std::vector<std::string> out;
    for (; l; l = l->next)
        out.emplace_back(static_cast<const char *>(l->data));
    return out;
}

void free_list(ListLink *l)
{
    list_free_each(l, nullptr);
}

// A parse that may end in a usage error: the mask (or -1 when the applet
// would have ended), the code it ended with and everything on stderr.
struct Parsed {
    int64_t mask;
    int code;
    std::string err;
};

// Folds the two ways to fail, ending the applet and returning OPT_USAGE_ERROR, into a mask of -1.
// The mask is held in 64 bits so that a mask using bit 31 cannot be mistaken for that -1.
Parsed parse(const std::function<OptionMask()> &call)
{
    int64_t mask = -1;
    auto r = run_capturing([&] {
        const OptionMask m = call();
        mask = m == OPT_USAGE_ERROR ? -1 : int64_t(m);
    });
    return {r.code == -1 ? mask : -1, r.code, r.err};
}

constexpr const char *BANNER_START = "Pelmora v";

// Flag-only option strings: each command line and the mask it must give
// (-1: a usage error).
struct MaskRow {
    std::initializer_list<const char *> argv;
    int64_t mask;
};

// No destinations are passed, so the option string must hold only flags. Every row gets a fresh
// vector because parsing may reorder it.
void expect_masks(const char *options, std::initializer_list<MaskRow> rows)
{
    for (const MaskRow &row : rows) {
        Argv a(row.argv);
        EXPECT_EQ(parse([&] { return opt_parse_argv(a.get(), options); }).mask, row.mask)
            << "argument " << (row.argv.size() > 1 ? row.argv.begin()[1] : "(none)");
    }
}

class Options : public ::testing::Test {
protected:
    // Copied when the fixture is built, before SetUp changes g_rt, so TearDown can give the next
    // test the original state.
    AppletRuntime saved = g_rt;
    void SetUp() override
    {
        g_rt.exit_code = 1;
        g_rt.output_mode = 1;
        g_rt.option_mask = 0;
        // getopt keeps its position in global variables, so each test starts and ends with a
        // reset.
        opt_reset_scan_state();
    }
    void TearDown() override
    {
        g_rt = saved;
        opt_reset_scan_state();
    }
};

// Bits follow the option string, not the command line: in "abc", a is bit 0 and c is bit 2, so "-c
// -a" gives 0b101. Afterwards optind is the index of the first operand.
TEST_F(Options, FlagsOwnTheirBitsInLetterOrderAndTheMaskIsKept)
{
    Argv a{"x", "-c", "-a", "file"};
    const OptionMask m = opt_parse_argv(a.get(), "abc");
    EXPECT_EQ(m, 0b101u);
    EXPECT_EQ(g_rt.option_mask, 0b101u);
    EXPECT_EQ(optind, 3);
    EXPECT_STREQ(a[optind], "file");
}

TEST_F(Options, GroupedFlagsAndArgumentsAttachedOrSeparate)
{
    char *o = nullptr;
    Argv a{"x", "-ba", "-ovalue", "-c"};
    EXPECT_EQ(opt_parse_argv(a.get(), "abo:c", &o), 0b1111u);
    EXPECT_STREQ(o, "value");
}

// A null destination still takes its place in the argument list: the text is dropped, but the bit
// of b is set.
TEST_F(Options, TextArgumentLastOccurrenceWinsAndNullDestinationDrops)
{
    char *a_arg = nullptr;
    Argv a{"x", "-a", "one", "-b", "dropped", "-a", "two"};
    EXPECT_EQ(opt_parse_argv(a.get(), "a:b:", &a_arg, nullptr), 0b11u);
    EXPECT_STREQ(a_arg, "two");
}

// With "::" a separate word is never taken as the argument. The bit is set all the same and the
// destination keeps its old value, so a default has to be stored before the call.
TEST_F(Options, OptionalArgumentOnlyWhenAttached)
{
    char *o = const_cast<char *>("default");
    Argv bare{"x", "-o", "operand"};
    EXPECT_EQ(opt_parse_argv(bare.get(), "o::", &o), 1u);
    EXPECT_STREQ(o, "default");
    EXPECT_STREQ(bare[optind], "operand");

    Argv attached{"x", "-ofoo"};
    EXPECT_EQ(opt_parse_argv(attached.get(), "o::", &o), 1u);
    EXPECT_STREQ(o, "foo");
}

// The star gathers each occurrence into a list, whose head must be null before the parse.
TEST_F(Options, ListArgumentsKeepCommandLineOrder)
{
    ListLink *e = nullptr;
    Argv a{"x", "-e", "one", "-etwo", "-e", "three"};
    EXPECT_EQ(opt_parse_argv(a.get(), "e:*", &e), 1u);
    EXPECT_EQ(list_texts(e), (std::vector<std::string>{"one", "two", "three"}));
    free_list(e);
}

TEST_F(Options, NumericArguments)
{
    struct Row {
        const char *arg;
        int value;       // when code is -1
        int code;        // -1: parsed
        const char *err;
    } rows[] = {
        {"10", 10, -1, ""},
        {"0", 0, -1, ""},
        {"2147483647", 2147483647, -1, ""},
        {"x", 0, 1, "pelmora: invalid number 'x'\n"},
        {"-1", 0, 1, "pelmora: invalid number '-1'\n"},
        {"10k", 0, 1, "pelmora: invalid number '10k'\n"},
        {"2147483648", 0, 1, "pelmora: number 2147483648 is not in 0..2147483647 range\n"},
    };
    for (const Row &row : rows) {
        // No row expects -7, so a destination that was never written would be noticed.
        int n = -7;
        Argv a{"x", "-n", row.arg};
        // A bad number ends with the number parser's own message and status, not with the usage
        // text.
        auto r = run_capturing([&] { opt_parse_argv(a.get(), "n:+", &n); });
        EXPECT_EQ(r.code, row.code) << row.arg;
        EXPECT_EQ(r.err, row.err) << row.arg;
        if (row.code == -1) {
            EXPECT_EQ(n, row.value) << row.arg;
        }
        // A parse that died may have stopped in the middle of the vector, so the scan starts anew
        // for the next row.
        opt_reset_scan_state();
    }
}

TEST_F(Options, NumericOptionalArgumentKeepsDefaultWhenAbsent)
{
    // "w:+:" : a number, optional (the '+' goes, the colons stay).
    int w = 16;
    Argv bare{"x", "-w"};
    EXPECT_EQ(opt_parse_argv(bare.get(), "aw:+:", &w), 0b10u);
    EXPECT_EQ(w, 16);
    Argv given{"x", "-w5"};
    EXPECT_EQ(opt_parse_argv(given.get(), "aw:+:", &w), 0b10u);
    EXPECT_EQ(w, 5);
}

TEST_F(Options, OperandCountRules)
{
    // cmp: one to four operands, -l and -s exclude each other.
    const char *cmp = "^sln:+\0-1:?4:l--s:s--l";
    struct Row {
        std::initializer_list<const char *> argv;
        int64_t mask;
        int n;
    } rows[] = {
        {{"cmp"}, -1, 0},
        {{"cmp", "a"}, 0, 0},
        {{"cmp", "a", "b", "c", "d"}, 0, 0},
        {{"cmp", "a", "b", "c", "d", "e"}, -1, 0},
        {{"cmp", "-l", "-s", "a"}, -1, 0},
        {{"cmp", "-s", "-l", "a"}, -1, 0},
        {{"cmp", "-l", "-l", "a"}, 0b010, 0},
        {{"cmp", "-n", "10", "a", "b"}, 0b100, 10},
    };
    for (const Row &row : rows) {
        int n = 0;
        Argv a(row.argv);
        auto p = parse([&] { return opt_parse_argv(a.get(), cmp, &n); });
        EXPECT_EQ(p.mask, row.mask) << p.err;
        EXPECT_EQ(n, row.n);
    }

    // "=N" is exact; "?N" alone is an upper bound.
    for (int count = 0; count <= 3; count++) {
        Argv a{"x", "a", "b", "c"};
        // A null after the program name and count operands cuts the vector short, so one loop
        // covers zero to three operands.
        a.get()[count + 1] = nullptr;
        auto exact = parse([&] { return opt_parse_argv(a.get(), "^\0=2"); });
        EXPECT_EQ(exact.mask, count == 2 ? 0 : -1) << count;
        auto at_most = parse([&] { return opt_parse_argv(a.get(), "^sP:+S:m:a:\0?2",
                                                          nullptr, nullptr, nullptr, nullptr); });
        EXPECT_EQ(at_most.mask, count <= 2 ? 0 : -1) << count;
    }
}

// The first letter of a rule is the option given, the rest are switched on with it. In "etvAnbu"
// the letters e, t, v and A hold bits 0 to 3, so -A gives 0b1111.
TEST_F(Options, ImplicationsSwitchOnTheImpliedBits)
{
    // cat: -A means -vte.
    Argv a{"cat", "-A"};
    EXPECT_EQ(opt_parse_argv(a.get(), "^etvAnbu\0Aetv"), 0b1111u);
    // An implied option's own implications come along (set bits, not just
    // the letter): F implies f, G implies F.
    Argv b{"x", "-G"};
    EXPECT_EQ(opt_parse_argv(b.get(), "^fFG\0Ff:GF"), 0b111u);
}

// In "q-v" giving q clears v, so the later of the two wins. In "x-x" the bit is in both the set
// and the clear part, so each use flips it and two uses cancel out.
TEST_F(Options, ClearBitsCancelAndBitsInBothToggle)
{
    expect_masks("^qvx\0q-v:v-q:x-x", {
        {{"x", "-v", "-q"}, 0b001},
        {{"x", "-q", "-v"}, 0b010},
        {{"x", "-x"}, 0b100},
        {{"x", "-x", "-x"}, 0b000},
        {{"x", "-x", "-x", "-x"}, 0b100},
    });
}

// The rule "o--o" compares an occurrence with the bits set before it. If its own bit counted, even
// a single -o would be refused.
TEST_F(Options, ConflictsAreCheckedAgainstWhatCameBefore)
{
    // sort: -o may be given once.
    const char *options = "^o:t:\0o--o:t--t";
    char *o = nullptr, *t = nullptr;
    Argv once{"sort", "-o", "f", "-t", ","};
    EXPECT_EQ(parse([&] { return opt_parse_argv(once.get(), options, &o, &t); }).mask, 0b11);
    Argv twice{"sort", "-o", "f", "-o", "g"};
    EXPECT_EQ(parse([&] { return opt_parse_argv(twice.get(), options, &o, &t); }).mask, -1);
}

// "s?c" means that s needs c. "-s -c" passes although c comes second, so the check has to wait
// until the options have all been read.
TEST_F(Options, RequiredCompanions)
{
    expect_masks("^scwbt\0s?c:w?c", {
        {{"x", "-s"}, -1},
        {{"x", "-w", "-b"}, -1},
        {{"x", "-s", "-c"}, 0b011},
        {{"x", "-c", "-w"}, 0b110},
        {{"x", "-c"}, 0b010},
        {{"x"}, 0},
    });
}

// A letter standing alone as a rule joins a group of which at least one must be given. The two --
// rules then forbid giving both, which together makes exactly one.
TEST_F(Options, AtLeastOneOfTheNamedOptions)
{
    // start-stop-daemon: exactly one of -S and -K.
    expect_masks("^KSq\0K:S:K--S:S--K", {
        {{"x"}, -1},
        {{"x", "-q"}, -1},
        {{"x", "-S"}, 0b010},
        {{"x", "-K", "-q"}, 0b101},
        {{"x", "-K", "-S"}, -1},
    });
}

// The bit of b is set from the start, so a plain command line gives 0b10, and using -b is a usage
// error.
TEST_F(Options, DisabledOptionIsOnAndMayNotBeGiven)
{
    expect_masks("^ab\0b-", {{{"x"}, 0b10}, {{"x", "-a"}, 0b11}, {{"x", "-b"}, -1}});
}

// A doubled letter in the rules makes a counter: its bit is set once, while the int behind its
// destination grows with each use. The parser adds to that int, so it must be initialised. In the
// second case t adds 1 and v adds 2, and v also switches on z, bit 3.
TEST_F(Options, CountersCountEveryOccurrence)
{
    int v = 0;
    Argv a{"x", "-vvv", "-q", "-v"};
    EXPECT_EQ(opt_parse_argv(a.get(), "^vq\0vv", &v), 0b11u);
    EXPECT_EQ(v, 4);

    // Two counters may add into one shared count (tar's -t and -v), and a
    // counter group may go on switching other options on.
    int shared = 0;
    Argv b{"tar", "-tv", "-v"};
    EXPECT_EQ(opt_parse_argv(b.get(), "^tvxz\0tt:vvz", &shared, &shared), 0b1011u);
    EXPECT_EQ(shared, 3);
}

// In the rules "e::" makes a list and "n+" a number, as * and + do within the option string.
TEST_F(Options, RuleStringMakesListsAndNumbers)
{
    ListLink *e = nullptr;
    int n = 0;
    Argv a{"x", "-e", "one", "-n", "42", "-e", "two"};
    EXPECT_EQ(opt_parse_argv(a.get(), "^e:n:\0e::n+", &e, &n), 0b11u);
    EXPECT_EQ(list_texts(e), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(n, 42);
    free_list(e);
}

// The vector holds no options at all, yet the call dies, so rules are checked whatever the user
// typed. The status is the 1 from SetUp.
TEST_F(Options, RuleNamingNoOptionIsTheOptionStringsFault)
{
    Argv a{"x"};
    auto r = run_capturing([&] { opt_parse_argv(a.get(), "^ab\0a:zb"); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmora: NO OPT z!\n");
}

// The mask has 32 bits: F is the 32nd letter and owns bit 31, 0x80000000, while using G ends in a
// usage error.
TEST_F(Options, LettersPastThe32ndHaveNoBit)
{
    // 32 letters a..z A..F, then G.
    expect_masks("abcdefghijklmnopqrstuvwxyzABCDEFG",
                 {{{"x", "-F"}, int64_t(0x80000000u)}, {{"x", "-G"}, -1}});
}

// The error output is made of getopt's diagnostic, if any, then the banner and the usage line. The
// diagnostic carries the name from the argument vector, the usage line the applet name.
TEST_F(Options, UsageErrorRoad)
{
    struct Row {
        std::initializer_list<const char *> argv;
        const char *diagnostic;  // the C library's words, before the usage text
    } rows[] = {
        {{"prog", "-z"}, "prog: invalid option -- 'z'\n"},
        {{"prog", "-a"}, "prog: option requires an argument -- 'a'\n"},
        {{"prog", "--nope"}, "prog: unrecognized option '--nope'\n"},
        {{"prog", "-b", "-b"}, ""},  // a rule fault: no diagnostic of getopt
    };
    for (const Row &row : rows) {
        char *arg = nullptr;
        Argv a(row.argv);
        g_rt.exit_code = 2;  // the applet's own failure status is kept
        auto r = run_capturing([&] { opt_parse_argv(a.get(), "^a:b\0b--b", &arg); });
        EXPECT_EQ(r.code, 2);
        const std::string usage = std::string(BANNER_START);
        // This must stop the test on failure: the next compare starts at the length of the
        // diagnostic and would throw if the text were shorter than that.
        ASSERT_EQ(r.err.compare(0, strlen(row.diagnostic), row.diagnostic), 0) << r.err;
        EXPECT_EQ(r.err.compare(strlen(row.diagnostic), usage.size(), usage), 0) << r.err;
        EXPECT_NE(r.err.find("\nUsage: pelmora "), std::string::npos) << r.err;
        opt_reset_scan_state();
    }
}

// With a leading ! the caller handles the error itself. The global mask keeps its old value even
// though -a was read before the bad option, so a failed parse leaves no half-built mask behind.
TEST_F(Options, BangOptionStringReturnsMinusOneAndKeepsTheOldMask)
{
    g_rt.option_mask = 0x1234;
    Argv a{"prog", "-a", "-z"};
    auto r = run_capturing([&] {
        const OptionMask m = opt_parse_argv(a.get(), "!ab");
        // The error value is compared first: every bit is set in it.
        EXPECT_EQ(m, OPT_USAGE_ERROR);
    });
    EXPECT_EQ(r.code, -1) << "a '!' option string must not end the applet";
    EXPECT_EQ(r.err, "prog: invalid option -- 'z'\n");
    EXPECT_EQ(g_rt.option_mask, 0x1234u);

    // '!' after '^' also covers rule faults.
    Argv b{"prog"};
    EXPECT_EQ(opt_parse_argv(b.get(), "^!ab\0a:b"), OPT_USAGE_ERROR);
}

// Without + the option is moved in front of the operand, so optind is 2 and "file" is found there.
// With + the scan stops at the first operand: for tr, "abc" and "-s" both count as operands, which
// just satisfies ?2.
TEST_F(Options, PermutationUnlessPlus)
{
    Argv permuted{"x", "file", "-a"};
    EXPECT_EQ(opt_parse_argv(permuted.get(), "ab"), 1u);
    EXPECT_EQ(optind, 2);
    EXPECT_STREQ(permuted[2], "file");

    Argv stops{"x", "file", "-a"};
    EXPECT_EQ(opt_parse_argv(stops.get(), "+ab"), 0u);
    EXPECT_EQ(optind, 1);

    // '^' and '!' come before '+'.
    Argv tr{"tr", "-d", "abc", "-s"};
    EXPECT_EQ(opt_parse_argv(tr.get(), "^+Ccds\0-1:?2"), 0b0100u);
    EXPECT_EQ(optind, 2);
}

TEST_F(Options, DoubleDashEndsOptions)
{
    Argv a{"x", "-a", "--", "-b"};
    EXPECT_EQ(opt_parse_argv(a.get(), "ab"), 1u);
    EXPECT_STREQ(a[optind], "-b");
}

TEST_F(Options, LongOptionsShareLettersOrGetBitsAfterThem)
{
    // The entries join into a single string. A code that is a letter of "ao:" shares that letter's
    // bit, while \xf0, \xf1 and \xf2 take bits 2, 3 and 4 after a and o.
    static const char longs[] =
        OPT_LONG_NO_ARG("all", "a")
        OPT_LONG_REQ_ARG("output", "o")
        OPT_LONG_NO_ARG("traditional", "\xf0")
        OPT_LONG_REQ_ARG("width", "\xf1")
        OPT_LONG_OPT_ARG("color", "\xf2");
    struct Row {
        std::initializer_list<const char *> argv;
        OptionMask mask;
        const char *o, *width, *color;
    } rows[] = {
        {{"x", "--all"}, 0b00001, nullptr, nullptr, nullptr},
        {{"x", "--output=f", "-a"}, 0b00011, "f", nullptr, nullptr},
        {{"x", "--output", "g"}, 0b00010, "g", nullptr, nullptr},
        {{"x", "--trad"}, 0b00100, nullptr, nullptr, nullptr},  // unique prefix
        {{"x", "--width", "9"}, 0b01000, nullptr, "9", nullptr},
        {{"x", "--color"}, 0b10000, nullptr, nullptr, nullptr},
        {{"x", "--color=never"}, 0b10000, nullptr, nullptr, "never"},
    };
    for (const Row &row : rows) {
        char *o = nullptr, *width = nullptr, *color = nullptr;
        Argv a(row.argv);
        // Destinations go by option order, first the letter o, then width and color. For "--color"
        // without a value the pointer stays null, so only the bit shows that it was given.
        EXPECT_EQ(opt_parse_with_longopts(a.get(), "ao:", longs, &o, &width, &color), row.mask);
        EXPECT_STREQ(o, row.o);
        EXPECT_STREQ(width, row.width);
        EXPECT_STREQ(color, row.color);
    }
    Argv prefix{"x", "--c"};  // only --color begins with c
    char *o = nullptr, *width = nullptr, *color = nullptr;
    EXPECT_EQ(opt_parse_with_longopts(prefix.get(), "ao:", longs, &o, &width, &color), 0b10000u);
    Argv unknown{"x", "--bogus"};
    EXPECT_EQ(parse([&] {
                  return opt_parse_with_longopts(unknown.get(), "ao:", longs, &o, &width, &color);
              }).mask,
              -1);
}

// The order of the destinations must match this rule, as variable arguments are not checked and a
// wrong order would write through a pointer of the wrong type. v takes no argument, so n directly
// follows a; name comes next, and the counter v is last.
TEST_F(Options, DestinationOrderLettersThenLongOnlyThenCounters)
{
    static const char longs[] = OPT_LONG_REQ_ARG("name", "\xf0") OPT_LONG_NO_ARG("verbose", "v");
    char *a = nullptr, *name = nullptr;
    int n = 0, v = 0;
    Argv argv{"x", "-a", "A", "--name", "N", "-n3", "--verbose", "-v", "--name=M"};
    const OptionMask m = opt_parse_with_longopts(argv.get(), "^a:vn:+\0vv", longs,
                                                 &a, &n, &name, &v);
    EXPECT_EQ(m, 0b1111u);
    EXPECT_STREQ(a, "A");
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(name, "M");
    EXPECT_EQ(v, 2);
}

TEST_F(Options, LongOnlyCodesInRules)
{
    // ls-style: a long-only option named in the rules by its code.
    static const char longs[] = OPT_LONG_NO_ARG("full-time", "\xf0");
    Argv a{"ls", "--full-time"};
    // The code \xf0 owns bit 2 and switches on l, bit 0, giving 0b101; a later -C clears l again,
    // giving 0b110. A hex escape takes in any hex digits after it, so in a rule the code may be
    // followed by l but not directly by C.
    EXPECT_EQ(opt_parse_with_longopts(a.get(), "^lC\0\xf0l:l-C:C-l", longs), 0b101u);
    Argv b{"ls", "--full-time", "-C"};
    EXPECT_EQ(opt_parse_with_longopts(b.get(), "^lC\0\xf0l:l-C:C-l", longs), 0b110u);
}

// The code is both a letter of the option string and the code of a long name, so it gets one bit
// and one destination. The rule \xf8+ makes that destination an int.
TEST_F(Options, ShortCodeSharedWithALongOptionTakesOneDestination)
{
    // tar's --strip-components is the letter 0xF8 of its option string.
    static const char longs[] = OPT_LONG_REQ_ARG("strip-components", "\xf8");
    int strip = 0;
    char *f = nullptr;
    Argv a{"tar", "--strip-components=2", "-f", "x.tar"};
    EXPECT_EQ(opt_parse_with_longopts(a.get(), "^f:\xf8:\0\xf8+", longs, &f, &strip), 0b11u);
    EXPECT_EQ(strip, 2);
    EXPECT_STREQ(f, "x.tar");
}

TEST_F(Options, ScanStateIsResetBetweenParses)
{
    // A '!' parse that stopped inside an option group must not leak into
    // the next parse of another vector.
    Argv first{"x", "-zab"};
    // The scan stops at z with "ab" of the same word still unread. A leftover position would make
    // the next parse read those letters instead of "-b".
    EXPECT_EQ(parse([&] { return opt_parse_argv(first.get(), "!ab"); }).mask, -1);
    Argv second{"y", "-b"};
    EXPECT_EQ(opt_parse_argv(second.get(), "ab"), 0b10u);
    EXPECT_EQ(optind, 2);

    optind = 5;
    optarg = const_cast<char *>("left over");
    opt_reset_scan_state();
    // In glibc an optind of 0 makes getopt start afresh and forget its place inside a word, which
    // setting it to 1 would not do.
    EXPECT_EQ(optind, 0);
    EXPECT_EQ(optarg, nullptr);
}

TEST_F(Options, HelperFunctions)
{
    Argv top{"top", "bn1", "-d", "x"};
    opt_dash_prefix_args(top.get());
    EXPECT_STREQ(top[0], "top");
    EXPECT_STREQ(top[1], "-bn1");
    EXPECT_STREQ(top[2], "-d");
    EXPECT_STREQ(top[3], "-x");
    // Only the words that gained a dash were replaced by allocated copies. Word 2 already had one
    // and still points into the Argv, so it must not be freed.
    free(top.get()[1]);
    free(top.get()[3]);

    // A leading "--" is skipped, a lone "-" counts as an operand, and with no operands the result
    // points at the closing null.
    Argv dd{"x", "--", "a"};
    EXPECT_STREQ(*opt_args_after_dashdash(dd.get()), "a");
    Argv plain{"x", "-", "a"};
    EXPECT_STREQ(*opt_args_after_dashdash(plain.get()), "-");
    Argv empty{"x"};
    EXPECT_EQ(*opt_args_after_dashdash(empty.get()), nullptr);

    Argv one{"x", "--", "only"};
    EXPECT_STREQ(opt_single_arg_or_usage(one.get()), "only");
    // No word, nothing after "--" and two words each lead to the usage text, with the status 1 set
    // in SetUp.
    for (auto words : {std::initializer_list<const char *>{"x"},
                       std::initializer_list<const char *>{"x", "--"},
                       std::initializer_list<const char *>{"x", "a", "b"}}) {
        Argv bad(words);
        auto r = run_capturing([&] { opt_single_arg_or_usage(bad.get()); });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.compare(0, strlen(BANNER_START), BANNER_START), 0) << r.err;
    }

    auto none = run_capturing([] { opt_warn_ignored_args(nullptr); });
    EXPECT_EQ(none.err, "");
    // This is a warning only: the body returns, so the code is -1.
    auto some = run_capturing([] { opt_warn_ignored_args("x"); });
    EXPECT_EQ(some.code, -1);
    EXPECT_EQ(some.err, "pelmora: ignoring all arguments\n");
}

}  // namespace

// ---- Bits named at compile time ---------------------------------------------

namespace bits_at_compile_time {

// The prefix ^!+ and the marks : + * take no bits, so a to f hold bits 0 to 5, and counting must
// stop at the NUL before the rule. The \0 is a literal of its own, which keeps the text after it
// out of the escape.
constexpr char OPTIONS[] = "^!+ab:c:+d::e:*f" "\0" "a-b";
constexpr char LONG_OPTIONS[] = OPT_LONG_NO_ARG("all", "a") OPT_LONG_REQ_ARG("zone", "\xf0")
    OPT_LONG_NO_ARG("quiet", "\xf1");
// These checks run in the compiler, so a wrong bit stops the build instead of failing a test.
static_assert(opt_bit(OPTIONS, 'a') == 1u << 0);
static_assert(opt_bit(OPTIONS, 'b') == 1u << 1);
static_assert(opt_bit(OPTIONS, 'c') == 1u << 2);
static_assert(opt_bit(OPTIONS, 'd') == 1u << 3);
static_assert(opt_bit(OPTIONS, 'e') == 1u << 4);
static_assert(opt_bit(OPTIONS, 'f') == 1u << 5);
// Long-only codes follow the letters in list order; a long name of a
// letter adds nothing.
static_assert(opt_bit(OPTIONS, 0xf0, LONG_OPTIONS) == 1u << 6);
static_assert(opt_bit(OPTIONS, 0xf1, LONG_OPTIONS) == 1u << 7);

}  // namespace bits_at_compile_time

// Applets may name bits through opt_bit, so its results have to agree with the masks of a real
// parse. For "xyz:w" the options x, z and w hold bits 0, 2 and 3, giving 0b1101. In the second
// parse zone and quiet follow a and b as bits 2 and 3.
TEST_F(Options, CompileTimeBitsAreTheParsersBits)
{
    using namespace bits_at_compile_time;
    constexpr char SIMPLE[] = "xyz:w";
    Argv a({"t", "-w", "-z", "v", "-x"});
    const char *z_text = nullptr;
    EXPECT_EQ(parse([&] { return opt_parse_argv(a.get(), SIMPLE, &z_text); }).mask,
              opt_bit(SIMPLE, 'x') | opt_bit(SIMPLE, 'z') | opt_bit(SIMPLE, 'w'));
    const char *zone = nullptr;
    Argv b({"t", "--quiet", "--zone=z", "-a"});
    EXPECT_EQ(parse([&] {
                  return opt_parse_with_longopts(b.get(), "ab", LONG_OPTIONS, &zone);
              }).mask,
              opt_bit("ab", 'a') | opt_bit("ab", 0xf0, LONG_OPTIONS) |
                  opt_bit("ab", 0xf1, LONG_OPTIONS));
}
