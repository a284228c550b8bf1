// The fast matcher: basic expressions translated to extended ones, and the
// automaton's answers (is there a match, the leftmost-longest one) checked
// against the C library's engine on tables and random patterns.
#include <regex.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/redfa.h"

namespace {

struct Translation {
    const char *basic;
    const char *extended;  // nullptr: left to the C library
};

// In a basic expression + ? { | ( ) stand for themselves and become operators with a backslash;
// the extended syntax has it the other way round, so the translation swaps the backslashes. A star
// with nothing before it to repeat is a literal, and so are ^ and $ away from the edge of an
// expression, group or alternative: a^b$c becomes a\^b\$c.
TEST(ReDfa, TranslatesBasicExpressions)
{
    const Translation cases[] = {
        {"fox [0-9]*5 ", "fox [0-9]*5 "},
        {"a\\(b\\|c\\)*d", "a(b|c)*d"},
        {"*a", "\\*a"},
        {"^*a", "^\\*a"},
        {"\\(*a\\)", "(\\*a)"},
        {"a\\|*b", "a|\\*b"},
        {"a^b$c", "a\\^b\\$c"},
        {"^ab$", "^ab$"},
        {"\\(a$\\)", "(a$)"},
        {"a$\\|b", "a$|b"},
        {"a+b?c{1}|(d)", "a\\+b\\?c\\{1\\}\\|\\(d\\)"},
        {"a\\{2,3\\}", "a{2,3}"},
        {"a\\{2,\\}", "a{2,}"},
        {"a\\+b\\?", "a+b?"},
        {"[]a*(]x", "[]a*(]x"},
        {"[^]\\]*", "[^]\\]*"},
        {"[[:digit:]x]\\.", "[[:digit:]x]\\."},
        {"\\/\\.\\*\\[", "\\/\\.\\*\\["},
        {"\\(a\\)\\1", nullptr},
        {"\\<fox\\>", "\\<fox\\>"},
        {"\\(a$\\)\\{2\\}", "(a$){2}"},
        {"\\ba\\B", "\\ba\\B"},
        {"\\<*a", nullptr},
        {"\\b^a", nullptr},
        {"^^a", "^\\^a"},
        {"^\\+a", nullptr},
        {"\\w\\W*\\s\\S", "\\w\\W*\\s\\S"},
        {"^\\s*$", "^\\s*$"},
        {"\\`a", nullptr},
        {"\\+a", nullptr},
        {"a\\{x\\}", nullptr},
        {"[a", nullptr},
        {"", ""},
    };
    for (const Translation &c : cases) {
        std::string out;
        const bool ok = re_basic_to_extended(c.basic, &out);
        EXPECT_EQ(ok, c.extended != nullptr) << c.basic;
        if (ok && c.extended)
            EXPECT_EQ(out, c.extended) << c.basic;
    }
}

// The automaton for a pattern of either syntax, or nullptr.
ReDfa *compile(const std::string &pattern, bool extended, bool icase)
{
    if (extended)
        return re_dfa_compile(pattern.c_str(), icase);
    std::string ere;
    // Null for either of two reasons: the translation refused the pattern or the automaton did.
    // The caller frees the result.
    return re_basic_to_extended(pattern.c_str(), &ere) ? re_dfa_compile(ere.c_str(), icase)
                                                         : nullptr;
}

// Compares the automaton with the C library on every text; counts the
// patterns the automaton took.
void agree(const std::string &pattern, bool extended, bool icase,
           const std::vector<std::string> &texts, int *taken)
{
    regex_t re;
    // Patterns the library rejects are passed over, since there is no answer to compare with.
    // Random patterns can end here, for example with an unclosed group.
    if (regcomp(&re, pattern.c_str(), (extended ? REG_EXTENDED : 0) | (icase ? REG_ICASE : 0)) !=
        0)
        return;
    ReDfa *d = compile(pattern, extended, icase);
    // A null automaton isn't a failure: it leaves the pattern to the library. The callers check
    // taken at the end, so a matcher that refused nearly everything would still be noticed.
    if (d) {
        ++*taken;
        for (const std::string &t : texts) {
            regmatch_t m[1];
            // REG_STARTEND makes regexec take the range to search from m[0], the same array it
            // writes the match to, so both ends are set again before each call.
            m[0].rm_so = 0;
            m[0].rm_eo = regoff_t(t.size());
            const bool want = regexec(&re, t.c_str(), 1, m, REG_STARTEND) == 0;
            const int got = re_dfa_test(d, t.data(), t.size(), false);
            // A negative answer means the automaton gives none for this text, and there is nothing
            // to compare.
            if (got >= 0)
                EXPECT_EQ(got == 1, want) << "/" << pattern << "/ ext " << extended << " icase "
                                          << icase << " on '" << t << "'";
            // Runs up to and including the length, since an empty match can lie at the very end.
            for (size_t from = 0; from <= t.size(); from++) {
                m[0].rm_so = regoff_t(from);
                m[0].rm_eo = regoff_t(t.size());
                const bool found = regexec(&re, t.c_str(), 1, m, REG_STARTEND) == 0;
                size_t so = 0, eo = 0;
                const int r = re_dfa_find(d, t.data(), t.size(), from, false, &so, &eo);
                if (r < 0)
                    continue;
                ASSERT_EQ(r == 1, found) << "/" << pattern << "/ from " << from << " on '" << t
                                         << "'";
                if (found) {
                    EXPECT_EQ(so, size_t(m[0].rm_so)) << "/" << pattern << "/ on '" << t << "'";
                    EXPECT_EQ(eo, size_t(m[0].rm_eo)) << "/" << pattern << "/ on '" << t << "'";
                }
            }
        }
        re_dfa_free(d);
    }
    regfree(&re);
}

TEST(ReDfa, AgreesWithTheRegexEngineOnCommonShapes)
{
    const std::vector<std::string> texts = {
        "", "fox 125 ", "the quick brown fox 12345 jumps", "Fox 5 ", "fox  5 ", "*a", "a*",
        "a^b$c", "ab", "xab", "abx", "aab", "b", "a+b?c{1}|(d)", "acd", "abcbd", "FOX 15 x",
        "a.b", "a/b", "]x", "-x", "aaa", "ba", "line ending$", "^start", "(a)", "tab\there",
    };
    const char *const basics[] = {
        "fox [0-9]*5 ", "a\\(b\\|c\\)*d", "*a", "^*a", "\\(*a\\)", "a\\|*b", "a^b$c", "^ab$",
        "a$\\|b", "a+b?c{1}|(d)", "a\\{2,3\\}", "a\\{2,\\}", "a\\+b\\?", "[]a*(]x", "[^]a]*x",
        "[[:digit:]]*5", "a\\.b", "\\/", "^", "$", ".*", "^$", "b*", "x*$", "[a-c]\\{1,2\\}b",
        "ending\\$", "\\^start", "\\(a\\)", "\\w*5", "x\\S\\W", "\\s\\+",
    };
    const char *const extendeds[] = {
        "fox [0-9]*5 ", "a(b|c)*d", "^ab$", "a$|b", "a\\+b\\?c\\{1\\}\\|\\(d\\)", "a{2,3}",
        "(a|ab)(c|bcd)", "x?a+", "^(a|b)", "[^a-c]+", "[[:alpha:]]+ [0-9]+", ".", "a|^b|c$",
        "\\w+", "\\W\\s*\\S", "[^\\w]", "\\S+$",
    };
    int taken = 0;
    for (bool icase : {false, true}) {
        for (const char *p : basics)
            agree(p, false, icase, texts, &taken);
        for (const char *p : extendeds)
            agree(p, true, icase, texts, &taken);
    }
    // The 31 basic and 17 extended patterns, each in two case modes, make 96 tries.
    EXPECT_GT(taken, 60);  // most of them are the automaton's
}

TEST(ReDfa, AgreesWithTheRegexEngineOnRandomPatterns)
{
    // Pieces of basic expressions, put together at random: the translation
    // must keep the meaning wherever the pieces land.
    const char *const pieces[] = {"a", "b", "*", "^", "$", ".", "\\(", "\\)", "\\|", "\\+",
                                  "\\?", "\\{1,2\\}", "[ab]", "[^a]", "+", "?", "{", "|",
                                  "(", ")", "\\.", "A"};
    // A fixed seed, and the remainder operator in place of the library's distributions, whose
    // output may differ between implementations, make the same patterns on every run.
    std::mt19937 rng(5);
    std::vector<std::string> texts;
    for (int i = 0; i < 12; i++) {
        std::string t(rng() % 7, '\0');
        // The texts contain the operator characters too, so a piece that turns into a literal by
        // its position can find something to match.
        for (char &c : t)
            c = "abA^$*+?{|()."[rng() % 13];
        texts.push_back(t);
    }
    int taken = 0;
    for (int round = 0; round < 3000; round++) {
        std::string pattern;
        const int n = 1 + int(rng() % 6);
        for (int k = 0; k < n; k++)
            pattern += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        agree(pattern, false, round % 2, texts, &taken);
    }
    EXPECT_GT(taken, 300);
}

// Anchors and word tests inside repeated groups, where the C library is
// wrong: the answers (the leftmost-longest match, or none) written out.
TEST(ReDfa, AnchorsAndWordTestsInsideRepeats)
{
    struct Expect {
        const char *pattern;
        const char *text;
        int so, eo;  // -1: no match
    };
    // Each pass of a group tests its anchors anew at the place it has reached. For (a$){2} on aa,
    // the first a would have to end the text, and then no second one can follow. In (a\B)+ on "aaa
    // b" the third a stands at a word edge, so the match is 0 to 2. A newline is an ordinary
    // character, so $ doesn't hold before it.
    const Expect cases[] = {
        {"(a$){2}", "aa", -1, -1},       {"(^.){2}", "aa", -1, -1},
        {"(.\\b){2}", "aa", -1, -1},     {"(.\\b){2}", "a b", 0, 2},
        {"(\\<.){3}", "aaa", -1, -1},    {"(^a){2}", "aa", -1, -1},
        {"(a\\>){2}", "aa", -1, -1},     {"(\\ba){2}", "aa", -1, -1},
        {"(^a)*a", "aa", 0, 2},         {"(a$)?a", "aa", 0, 1},
        {"(a|$){2}", "a", 0, 1},        {"(^|a)+b", "aab", 0, 3},
        {"(a\\B)+", "aaa b", 0, 2},      {"(\\<a|\\>b)+", "a b", 0, 1},
        {"(.\\b){2}", "a-b", 0, 2},       {"(a\\b|-)+", "a-a", 0, 3},
        {"a$.", "a\nb", -1, -1},         {"x(^a|b)", "xa", -1, -1},
        {"(a\\b ?){2}", "a a", 0, 3},    {"\\B", "", 0, 0},
        {"\\b", "", -1, -1},            {"\\>", "ab", 2, 2},
        {"a$\\W", "a\nb", -1, -1},       {"a$\\s", "a\nb", -1, -1},
        {"\\W^b", "a\nb", -1, -1},       {"a\\>$\\W", "a\nb", -1, -1},
        {"a\\W", "a\nb", 0, 2},         {"\\s\\S+$", "a\nb c", 3, 5},
    };
    for (const Expect &c : cases) {
        ReDfa *d = re_dfa_compile(c.pattern, false);
        ASSERT_NE(d, nullptr) << c.pattern;
        const size_t len = strlen(c.text);
        EXPECT_EQ(re_dfa_test(d, c.text, len, false), c.so >= 0 ? 1 : 0) << c.pattern;
        size_t so = 0, eo = 0;
        EXPECT_EQ(re_dfa_find(d, c.text, len, 0, false, &so, &eo), c.so >= 0 ? 1 : 0)
            << c.pattern;
        if (c.so >= 0) {
            EXPECT_EQ(so, size_t(c.so)) << c.pattern;
            EXPECT_EQ(eo, size_t(c.eo)) << c.pattern;
        }
        re_dfa_free(d);
    }
}

// Random expressions with anchors and word tests anywhere, checked against
// a plain reading of their meaning: the set of places where a match that
// starts at a given place can end.
struct Expr {
    // The order matters: random_expr gives one child to each kind from STAR on. CAT and ALT have
    // two children, and the four kinds before them none.
    enum Kind { CHAR, ANY, TEST, CLASS, CAT, ALT, STAR, PLUS, QUEST, REPEAT } kind;
    char c;  // CHAR; TEST: one of ^ $ b B < >; CLASS: one of w W s S
    std::vector<Expr> kids;
    int min, max;  // REPEAT (max -1: no limit)
};

std::string render(const Expr &e)
{
    // A repeat binds tighter than joining or alternation, so anything longer than a single item is
    // put in parentheses: ab repeated must come out as (ab)*, not ab*.
    auto grouped = [](const Expr &k) {
        const std::string r = render(k);
        return k.kind == Expr::CHAR || k.kind == Expr::ANY || k.kind == Expr::CLASS
                   ? r
                   : "(" + r + ")";
    };
    switch (e.kind) {
    case Expr::CHAR:
        return std::string(1, e.c);
    case Expr::ANY:
        return ".";
    case Expr::TEST:
        return e.c == '^' || e.c == '$' ? std::string(1, e.c) : std::string("\\") + e.c;
    case Expr::CLASS:
        return std::string("\\") + e.c;
    case Expr::CAT:
        // Alternation binds loosest, so an ALT inside needs parentheses here; a CAT inside
        // doesn't, as joining gives the same however it is grouped.
        return (e.kids[0].kind == Expr::ALT ? "(" + render(e.kids[0]) + ")" : render(e.kids[0])) +
               (e.kids[1].kind == Expr::ALT ? "(" + render(e.kids[1]) + ")" : render(e.kids[1]));
    case Expr::ALT:
        return render(e.kids[0]) + "|" + render(e.kids[1]);
    case Expr::STAR:
        return grouped(e.kids[0]) + "*";
    case Expr::PLUS:
        return grouped(e.kids[0]) + "+";
    case Expr::QUEST:
        return grouped(e.kids[0]) + "?";
    case Expr::REPEAT:
        return grouped(e.kids[0]) + "{" + std::to_string(e.min) +
               (e.max == e.min ? "" : "," + (e.max < 0 ? "" : std::to_string(e.max))) + "}";
    }
    return "";
}

// The cast is needed because isalnum is undefined for negative values, which a plain char may
// hold.
bool word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool in_class(char kind, char c)
{
    const bool space = isspace(static_cast<unsigned char>(c));
    switch (kind) {
    case 'w': return word_char(c);
    case 'W': return !word_char(c);
    case 's': return space;
    default: return !space;
    }
}

bool test_holds(char kind, const std::string &t, size_t pos)
{
    // Places outside the text count as non-word, so on ab there is a word start at 0 and a word
    // end at 2. On an empty text both sides are equal and B holds.
    const bool before = pos > 0 && word_char(t[pos - 1]);
    const bool after = pos < t.size() && word_char(t[pos]);
    switch (kind) {
    case '^': return pos == 0;
    case '$': return pos == t.size();
    case 'b': return before != after;
    case 'B': return before == after;
    case '<': return !before && after;
    default: return before && !after;
    }
}

// Keeps all possible ends and not just the longest, because a later part may fit only after a
// shorter first one: for (a|ab)(c|bcd) on abcd, taking a and then bcd reaches 4, while ab and then
// c stops at 3.
std::set<size_t> ends(const Expr &e, const std::string &t, size_t pos)
{
    std::set<size_t> out;
    // Ends after one more pass of the repeated expression from each of from.
    auto again = [&](const std::set<size_t> &from) {
        std::set<size_t> r;
        for (size_t p : from)
            for (size_t q : ends(e.kids[0], t, p))
                r.insert(q);
        return r;
    };
    // from and every end reachable from it by passes.
    auto star = [&](std::set<size_t> from) {
        // After the first round, each one starts only from places newly found in the round before.
        // Places are limited by the text length, so this ends even when a pass matches nothing.
        // For a* on aab from 0 it finds 1, then 2, then stops with 0, 1 and 2.
        std::set<size_t> todo = from;
        while (!todo.empty()) {
            std::set<size_t> fresh;
            for (size_t q : again(todo))
                if (from.insert(q).second)
                    fresh.insert(q);
            todo = fresh;
        }
        return from;
    };
    switch (e.kind) {
    case Expr::CHAR:
        if (pos < t.size() && t[pos] == e.c)
            out.insert(pos + 1);
        break;
    case Expr::ANY:
        if (pos < t.size())
            out.insert(pos + 1);
        break;
    case Expr::CLASS:
        if (pos < t.size() && in_class(e.c, t[pos]))
            out.insert(pos + 1);
        break;
    case Expr::TEST:
        if (test_holds(e.c, t, pos))
            out.insert(pos);
        break;
    case Expr::CAT:
        for (size_t m : ends(e.kids[0], t, pos))
            for (size_t q : ends(e.kids[1], t, m))
                out.insert(q);
        break;
    case Expr::ALT:
        out = ends(e.kids[0], t, pos);
        for (size_t q : ends(e.kids[1], t, pos))
            out.insert(q);
        break;
    case Expr::STAR:
        out = star({pos});
        break;
    case Expr::PLUS:
        // One pass has to succeed first; if none does, the set is empty and star leaves it so.
        out = star(again({pos}));
        break;
    case Expr::QUEST:
        out = again({pos});
        out.insert(pos);
        break;
    case Expr::REPEAT: {
        std::set<size_t> cur{pos};
        for (int i = 0; i < e.min; i++)
            cur = again(cur);
        if (e.max < 0)
            return star(cur);
        // Starts with the ends after exactly min passes, and each step of the loop adds those
        // after one more, up to max.
        out = cur;
        for (int i = e.min; i < e.max; i++) {
            cur = again(cur);
            out.insert(cur.begin(), cur.end());
        }
        break;
    }
    }
    return out;
}

Expr random_expr(std::mt19937 &rng, int depth)
{
    // From depth 4 on only the four picks that make leaves remain, so the recursion stops there.
    const unsigned pick = rng() % (depth > 3 ? 4 : 12);
    Expr e{};
    if (pick < 2) {
        e.kind = Expr::CHAR;
        e.c = "ab -"[rng() % 4];
    } else if (pick == 2) {
        e.kind = rng() % 3 ? Expr::TEST : Expr::ANY;
        e.c = "^$bB<>"[rng() % 6];
        // Half of these become a class; of the rest two in three stay a test and one in three
        // matches any character, for which c isn't used.
        if (rng() % 2) {
            e.kind = Expr::CLASS;
            e.c = "wWsS"[rng() % 4];
        }
    } else if (pick == 3) {
        e.kind = Expr::TEST;
        e.c = "^$bB<>"[rng() % 6];
    } else if (pick < 6) {
        e.kind = Expr::CAT;
    } else if (pick == 6) {
        e.kind = Expr::ALT;
    } else {
        // REPEAT is listed twice and so comes up in two of five picks. Its limits are set for the
        // other kinds as well but read for REPEAT alone.
        static const Expr::Kind unary[] = {Expr::STAR, Expr::PLUS, Expr::QUEST, Expr::REPEAT,
                                           Expr::REPEAT};
        e.kind = unary[rng() % 5];
        e.min = int(rng() % 3);
        // One in four has no upper limit; otherwise max equals min or is one more, so {0} can
        // occur and matches just the empty text.
        e.max = rng() % 4 == 0 ? -1 : e.min + int(rng() % 2);
    }
    if (e.kind == Expr::CAT || e.kind == Expr::ALT) {
        e.kids.push_back(random_expr(rng, depth + 1));
        e.kids.push_back(random_expr(rng, depth + 1));
    } else if (e.kind >= Expr::STAR) {
        e.kids.push_back(random_expr(rng, depth + 1));
    }
    return e;
}

TEST(ReDfa, AnchorsAndWordTestsAnywhereOnRandomPatterns)
{
    std::mt19937 rng(7);
    int taken = 0;
    for (int round = 0; round < 3000; round++) {
        const Expr e = random_expr(rng, 0);
        const std::string pattern = render(e);
        ReDfa *d = re_dfa_compile(pattern.c_str(), false);
        if (!d)
            continue;  // a quantified test or an empty group
        taken++;
        for (int k = 0; k < 6; k++) {
            // A newline is a plain byte: '^' and '$' hold only at the ends.
            std::string t(rng() % 6, ' ');
            for (char &c : t)
                c = "ab -\n"[rng() % 5];
            bool any = false;
            for (size_t from = 0; from <= t.size(); from++) {
                // The leftmost-longest match at or after from.
                long so = -1, eo = -1;
                for (size_t p = from; p <= t.size() && so < 0; p++) {
                    const std::set<size_t> at = ends(e, t, p);
                    if (!at.empty()) {
                        so = long(p);
                        // The loop stops at the first place with an end, which makes the match
                        // leftmost; the set is sorted, so its last element is the longest.
                        eo = long(*at.rbegin());
                    }
                }
                // A search from 0 covers the whole text, so its outcome is also what re_dfa_test
                // must say below.
                any |= so >= 0 && from == 0;
                size_t got_so = 0, got_eo = 0;
                const int r = re_dfa_find(d, t.data(), t.size(), from, false, &got_so, &got_eo);
                // Unlike in agree, a negative answer fails here: for these short texts the
                // automaton has to decide.
                ASSERT_EQ(r, so >= 0 ? 1 : 0) << "/" << pattern << "/ from " << from << " on '"
                                              << t << "'";
                if (so >= 0) {
                    EXPECT_EQ(long(got_so), so) << "/" << pattern << "/ on '" << t << "'";
                    EXPECT_EQ(long(got_eo), eo) << "/" << pattern << "/ on '" << t << "'";
                }
                // The longest match at from that ends at or before each limit.
                const std::set<size_t> at = ends(e, t, from);
                // The ends were worked out on the full text, so the limit bounds the match without
                // acting as the end of the text: $ still holds only at its real end.
                for (size_t limit = from; limit <= t.size(); limit++) {
                    long want = -1;
                    for (size_t q : at)
                        if (q <= limit)
                            want = long(q);
                    size_t got = 0;
                    const int l = re_dfa_longest_at(d, t.data(), t.size(), from, limit, false,
                                                    &got);
                    ASSERT_EQ(l, want >= 0 ? 1 : 0) << "/" << pattern << "/ at " << from
                                                    << " up to " << limit << " on '" << t << "'";
                    if (want >= 0)
                        EXPECT_EQ(long(got), want) << "/" << pattern << "/ on '" << t << "'";
                }
            }
            EXPECT_EQ(re_dfa_test(d, t.data(), t.size(), false), any ? 1 : 0)
                << "/" << pattern << "/ on '" << t << "'";
        }
        re_dfa_free(d);
    }
    EXPECT_GT(taken, 2000) << taken;
}

// The anchors written for the C library as buffer anchors, where the
// library would let '$' hold before a newline the match goes on over.
TEST(ReDfa, BufferAnchorsForTheLibrary)
{
    struct Case {
        const char *pattern;
        bool extended;
        const char *library;
    };
    // What counts as an anchor depends on the syntax: in extended patterns ^ and $ wherever they
    // stand outside brackets and without a backslash, in basic ones just at an edge. In ^^*$$ the
    // outer pair is replaced and the inner two are literals. An unclosed bracket comes back
    // unchanged.
    const Case cases[] = {
        {"a$\\W", true, "a\\'\\W"},
        {"\\W^b|^$", true, "\\W\\`b|\\`\\'"},
        {"[$^]x\\$\\^", true, "[$^]x\\$\\^"},
        {"^a$", false, "\\`a\\'"},
        {"a^b$c", false, "a^b$c"},
        {"\\(^a$\\)\\|^b$", false, "\\(\\`a\\'\\)\\|\\`b\\'"},
        {"^^*$$", false, "\\`^*$\\'"},
        {"[]$^]$", false, "[]$^]\\'"},
        {"x\\(*^a\\)", false, "x\\(*^a\\)"},
        {"[a", false, "[a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(re_buffer_anchors(c.pattern, c.extended), c.library) << c.pattern;

    // Which of "a\nb" and "ab" each holds a match of, through the library.
    struct Meaning {
        const char *pattern;
        bool in_newline, in_plain;
    };
    // The dot can match the newline in the middle of the first text, so ^a.b$ holds there and not
    // on ab, which is one character short. A pattern that wants text after $ or before ^ matches
    // neither.
    const Meaning meanings[] = {
        {"a$\\W", false, false}, {"a.^b", false, false},   {"a$.", false, false},
        {"(a)$.\\1", false, false}, {"^a.b$", true, false}, {"b$|^a", true, true},
        {"[[.a.]]$.b", false, false}, {"a\\W^[[=b=]]", false, false},
    };
    for (const Meaning &m : meanings) {
        regex_t re;
        ASSERT_EQ(regcomp(&re, re_buffer_anchors(m.pattern, true).c_str(), REG_EXTENDED), 0)
            << m.pattern;
        EXPECT_EQ(regexec(&re, "a\nb", 0, nullptr, 0) == 0, m.in_newline) << m.pattern;
        EXPECT_EQ(regexec(&re, "ab", 0, nullptr, 0) == 0, m.in_plain) << m.pattern;
        regfree(&re);
    }
}

}  // namespace
