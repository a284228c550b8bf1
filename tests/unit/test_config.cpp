// The configuration-line reader: comments, continuation, splitting and
// merging of fields, token counts and the messages for short lines.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/runtime.h"

#include "support.h"

using unit_support::run_capturing;

namespace {

// Feeds small texts to the configuration-line reader through temporary files and compares the
// lines, messages and exit code with the expected ones. The table cases go through read_all, which
// reads until the reader returns 0 and gathers Line records along with the captured error output;
// the other tests call the reader directly to look at pointers, openers and standard input. The
// defaulted comparison and the stream operator of Line let gtest compare whole vectors of lines
// and print them when they differ.
struct Line {
    unsigned number;  // reader's line count after the read
    std::vector<std::string> tokens;
    bool operator==(const Line &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Line &line)
{
    out << line.number << ":";
    for (const auto &t : line.tokens)
        out << " [" << t << "]";
    return out;
}

std::string temp_path_with(const std::string &text)
{
    // mkstemp overwrites the X's in place, so this has to be a writable array. The file stays
    // behind for the caller to unlink.
    char name[] = "/tmp/pelmora-config-XXXXXX";
    int fd = mkstemp(name);
    // A short write counts as failure too. For the empty-file case write returns 0, which equals
    // the size, so it passes.
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
        ADD_FAILURE() << "temp file";
    close(fd);
    return name;
}

struct Result {
    std::vector<Line> lines;
    std::string err;
    int code;  // -1 unless the reader ended the applet
};

// Every line the reader gives for text, checking that unused token slots
// are cleared on each read.
Result read_all(const std::string &text, ConfigReadFlags flags, const char *delimiters)
{
    const std::string path = temp_path_with(text);
    Result result;
    ConfigReader *reader = cfg_open_input(path.c_str());
    EXPECT_NE(reader, nullptr);
    // The low byte of the flags holds the maximum token count: 0x470101 gives 1.
    const int maximum = int(flags & 0xff);
    auto outcome = run_capturing([&] {
        for (;;) {
            // The slot past the maximum is a guard that must still hold the poison pointer after
            // the read.
            std::vector<char *> tokens(size_t(maximum) + 1);
            static char poison[] = "poison";
            // A new vector starts out all null, so without the poison a reader that cleared
            // nothing would pass the check below.
            for (auto &t : tokens)
                t = poison;
            const int n = cfg_read_tokens(reader, tokens.data(), flags, delimiters);
            for (int i = n; i < maximum; i++)
                EXPECT_EQ(tokens[size_t(i)], nullptr) << "slot " << i << " not cleared";
            EXPECT_EQ(tokens[size_t(maximum)], poison) << "wrote past the maximum";
            // Zero means end of input, since blank and comment lines are skipped inside the
            // reader. The slots are checked first, so clearing is tested on the last read as well.
            if (n == 0)
                break;
            Line line{reader->line_number, {}};
            // Tokens point into the reader's own line, which the next read replaces, so they are
            // copied into strings here.
            for (int i = 0; i < n; i++)
                line.tokens.emplace_back(tokens[size_t(i)]);
            result.lines.push_back(line);
        }
    });
    cfg_reader_close(reader);
    unlink(path.c_str());
    result.err = outcome.err;
    result.code = outcome.code;
    return result;
}

struct Case {
    const char *what;
    std::string text;
    ConfigReadFlags flags;
    // The first character starts a comment and the others separate tokens, as in "# \t". With
    // CFG_EXTRA_COMMENT the second character starts comments too, as in ";# ".
    const char *delimiters;
    std::vector<Line> expected;
    std::string err;
};

// read_all takes the maximum back out with & 0xff, so a case must not ask for more than 255
// tokens.
constexpr ConfigReadFlags counts(unsigned minimum, unsigned maximum)
{
    return cfg_token_counts(minimum, maximum);
}

// Two parts of one token joined by a backslash: 5000 + 70000 letters must come back as a single
// token of 75000. Both strings must stay above the table, because objects in one file are
// initialised in order and the table joins them while it is built.
const std::string long_a(5000, 'a');
const std::string long_b(70000, 'b');

const std::vector<Case> cases = {
    {"blanks, a word, blanks and a comment", "   word   # comment\n", 0x470101, "# \t",
     {{1, {"word"}}}, ""},
    {"blank and comment lines are skipped", "\n# comment\none two\n\n#x y\nthree\n",
     CFG_NORMAL | counts(1, 3), "# \t", {{3, {"one", "two"}}, {6, {"three"}}}, ""},
    {"last token takes the rest of the line", "alias eth0 e1000 extra\n",
     CFG_REST_OF_LINE | counts(1, 2), "# ", {{1, {"alias", "eth0 e1000 extra"}}}, ""},
    {"tokens past the maximum are dropped", "a b c d\n",
     CFG_SKIP_DELIMITER_RUNS | counts(1, 2), "# ", {{1, {"a", "b"}}}, ""},
    {"without run skipping, doubled delimiters give empty tokens", "a  b\n", counts(1, 3),
     "# ", {{1, {"a", "", "b"}}}, ""},
    {"delimiter runs skipped", "a  \t b\t\tc\n", CFG_SKIP_DELIMITER_RUNS | counts(1, 4),
     "# \t", {{1, {"a", "b", "c"}}}, ""},
    {"empty leading fields are kept", "::sysinit:/etc/init.d/rcS start\nid:2:once:run\n",
     CFG_REST_OF_LINE | counts(4, 4), "#:",
     {{1, {"", "", "sysinit", "/etc/init.d/rcS start"}}, {2, {"id", "2", "once", "run"}}},
     ""},
    {"leading delimiters skipped only with trimming", "  a b\n", counts(1, 3), "# ",
     {{1, {"", "", "a"}}}, ""},
    {"leading delimiters trimmed", "  a b\n", CFG_TRIM_DELIMITERS | counts(1, 3), "# ",
     {{1, {"a", "b"}}}, ""},
    {"rest of line keeps trailing delimiters without trimming", "name  value here \t\n",
     CFG_SKIP_DELIMITER_RUNS | CFG_REST_OF_LINE | counts(2, 2), "# \t",
     {{1, {"name", "value here \t"}}}, ""},
    {"rest of line trimmed", "name  value here \t\n", 0x70000 | counts(2, 2), "# \t",
     {{1, {"name", "value here"}}}, ""},
    {"comment character inside a token without the flag", "key=value#note\n",
     CFG_SKIP_DELIMITER_RUNS | counts(1, 3), "# =", {{1, {"key", "value#note"}}}, ""},
    {"comment character ends a token and the line", "key=value#note x\n",
     CFG_COMMENT_ENDS_LINE | CFG_SKIP_DELIMITER_RUNS | counts(1, 3), "# =",
     {{1, {"key", "value"}}}, ""},
    {"comment after a delimiter run ends the line", "a   # b c\n", CFG_NORMAL | counts(1, 3),
     "# ", {{1, {"a"}}}, ""},
    {"rest-of-line token stops at the comment", "a b c # d\n", CFG_NORMAL | counts(1, 2),
     "# ", {{1, {"a", "b c"}}}, ""},
    {"indented comment is a line without the white-space flag", "  # x\n", counts(1, 3),
     "# ", {{1, {"", "", "#"}}}, ""},
    {"indented comment skipped with the white-space flag", "  # x\n\t \nz\n",
     CFG_SKIP_WHITE_BEFORE_COMMENT | counts(1, 3), "# ", {{3, {"z"}}}, ""},
    {"extra comment character", "; one\n# two\na b\n", CFG_EXTRA_COMMENT | counts(1, 2),
     ";# ", {{3, {"a", "b"}}}, ""},
    {"extra comment character only at line start", "a;b c\n",
     CFG_EXTRA_COMMENT | counts(1, 3), ";# ", {{1, {"a;b", "c"}}}, ""},
    {"backslash joins the next line", "a b\\\nc d\nnext\n",
     CFG_SKIP_DELIMITER_RUNS | counts(1, 4), "# ", {{2, {"a", "bc", "d"}}, {3, {"next"}}},
     ""},
    {"several continuation lines", "x\\\n\\\ny\nz\n", counts(1, 2), "# ",
     {{3, {"xy"}}, {4, {"z"}}}, ""},
    {"continuation at end of file drops the backslash", "a b\\", counts(1, 3), "# ",
     {{1, {"a", "b"}}}, ""},
    {"a comment line continues too", "# c\\\nstill comment\nreal\n", counts(1, 2), "# ",
     {{3, {"real"}}}, ""},
    {"last line without a newline", "a\nb c", counts(1, 2), "# ",
     {{1, {"a"}}, {2, {"b", "c"}}}, ""},
    {"embedded NUL ends the line", std::string("ab\0cd ef\ng\n", 11), counts(1, 2), "# ",
     {{1, {"ab"}}, {2, {"g"}}}, ""},
    {"long joined line", long_a + "\\\n" + long_b + " tail\n", counts(1, 2), "# ",
     {{2, {long_a + long_b, "tail"}}}, ""},
    {"too few tokens warns and goes on", "a b\nc d\ne\nf g\n",
     CFG_NORMAL | counts(2, 3), "# \t", {{1, {"a", "b"}}, {2, {"c", "d"}}, {4, {"f", "g"}}},
     "pelmora: bad line 3: 1 tokens found, 2 needed\n"},
    {"line number of a short joined line counts both lines", "a\\\nb\nc d\n",
     CFG_NORMAL | counts(2, 2), "# ", {{3, {"c", "d"}}},
     "pelmora: bad line 2: 1 tokens found, 2 needed\n"},
    {"short lines after comments", "# head\n\nx\n", CFG_NORMAL | counts(3, 4), "# ", {},
     "pelmora: bad line 3: 1 tokens found, 3 needed\n"},
    {"empty file", "", CFG_NORMAL | counts(1, 3), "# ", {}, ""},
    {"empty delimiter text: whole line, no comments", "# not a comment\n",
     counts(1, 1), "", {{1, {"# not a comment"}}}, ""},
};

TEST(ConfigReader, Table)
{
    for (const auto &c : cases) {
        // Names the row in each failure below, including those raised inside read_all.
        SCOPED_TRACE(c.what);
        const Result r = read_all(c.text, c.flags, c.delimiters);
        EXPECT_EQ(r.lines, c.expected);
        EXPECT_EQ(r.err, c.err);
        // Rows with too few tokens must warn and read on, not end the applet.
        EXPECT_EQ(r.code, -1);
    }
}

TEST(ConfigReader, TooFewTokensCanBeFatal)
{
    // The short line "c" ends the run at once, so "d e" is not returned although it has enough
    // tokens.
    const Result r = read_all("a b\nc\nd e\n", CFG_NORMAL | CFG_FEW_TOKENS_FATAL | counts(2, 3),
                              "# ");
    EXPECT_EQ(r.lines, (std::vector<Line>{{1, {"a", "b"}}}));
    EXPECT_EQ(r.err, "pelmora: bad line 2: 1 tokens found, 2 needed\n");
    EXPECT_EQ(r.code, 1);
}

TEST(ConfigReader, TokensPointIntoTheLineUntilTheNextRead)
{
    const std::string path = temp_path_with("one two\nthree\n");
    ConfigReader *reader = cfg_open_input(path.c_str());
    ASSERT_NE(reader, nullptr);
    char *tokens[2];
    ASSERT_EQ(cfg_read_tokens(reader, tokens, CFG_NORMAL | counts(1, 2), "# "), 2);
    // The line has no leading delimiter, so its first token starts exactly at the line buffer.
    EXPECT_EQ(tokens[0], reader->line);
    EXPECT_STREQ(tokens[1], "two");
    ASSERT_EQ(cfg_read_tokens(reader, tokens, CFG_NORMAL | counts(1, 2), "# "), 1);
    EXPECT_STREQ(tokens[0], "three");
    EXPECT_EQ(tokens[1], nullptr);
    // Reading again at the end of the file keeps returning 0 and leaves the line count at 2.
    EXPECT_EQ(cfg_read_tokens(reader, tokens, CFG_NORMAL | counts(1, 2), "# "), 0);
    EXPECT_EQ(cfg_read_tokens(reader, tokens, CFG_NORMAL | counts(1, 2), "# "), 0);
    EXPECT_EQ(reader->line_number, 2u);
    cfg_reader_close(reader);
    unlink(path.c_str());
}

TEST(ConfigReader, OpenersAndNullReader)
{
    auto outcome = run_capturing([] {
        EXPECT_EQ(cfg_open_input("/nonexistent/pelmora.conf"), nullptr);
    });
    EXPECT_EQ(outcome.err, "pelmora: can't open '/nonexistent/pelmora.conf': No such file or "
                           "directory\n");

    // The plain opener says nothing.
    outcome = run_capturing([] {
        EXPECT_EQ(cfg_reader_open_with("/nonexistent/x", [](const char *p) {
                      return fopen(p, "r");
                  }),
                  nullptr);
    });
    EXPECT_EQ(outcome.err, "");

    // Stale pointers tell slots that were cleared from slots that were not touched.
    static char stale[] = "stale";
    char *tokens[3] = {stale, stale, stale};
    EXPECT_EQ(cfg_read_tokens(nullptr, tokens, counts(1, 3), "# "), 0);
    EXPECT_EQ(tokens[0], nullptr);
    EXPECT_EQ(tokens[2], nullptr);
    // Passes simply by returning: closing a null reader must do nothing.
    cfg_reader_close(nullptr);
}

TEST(ConfigReader, DashReadsStandardInputAndLeavesItOpen)
{
    const std::string path = temp_path_with("from stdin\n");
    fflush(stdin);
    const int saved = dup(STDIN_FILENO);
    const int fd = open(path.c_str(), O_RDONLY);
    // Descriptor 0 now refers to the temporary file while the stdin stream object stays the same,
    // which is why the reader's stream can be compared with stdin.
    dup2(fd, STDIN_FILENO);
    close(fd);
    // An end-of-file mark left on the stream by earlier reading could make the next read stop at
    // once.
    clearerr(stdin);

    ConfigReader *reader = cfg_open_input("-");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->stream, stdin);
    char *tokens[2];
    EXPECT_EQ(cfg_read_tokens(reader, tokens, CFG_NORMAL | counts(1, 2), "# "), 2);
    EXPECT_STREQ(tokens[1], "stdin");
    cfg_reader_close(reader);
    // F_GETFD fails on a closed descriptor, so any other result shows that closing the reader left
    // standard input open.
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    EXPECT_NE(fileno(stdin), -1);

    dup2(saved, STDIN_FILENO);
    close(saved);
    clearerr(stdin);
    unlink(path.c_str());
}

}  // namespace
