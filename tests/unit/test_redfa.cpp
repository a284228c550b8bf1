// The fast matcher: basic expressions translated to extended ones, and the
// automaton's answers (is there a match, the leftmost-longest one) checked
// against the C library's engine on tables and random patterns.
#include <regex.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/redfa.h"

namespace {

struct Translation {
    const char *basic;
    const char *extended;  // nullptr: left to the C library
};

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
        {"\\<fox\\>", nullptr},
        {"\\w", nullptr},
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
    return re_basic_to_extended(pattern.c_str(), &ere) ? re_dfa_compile(ere.c_str(), icase)
                                                         : nullptr;
}

// Compares the automaton with the C library on every text; counts the
// patterns the automaton took.
void agree(const std::string &pattern, bool extended, bool icase,
           const std::vector<std::string> &texts, int *taken)
{
    regex_t re;
    if (regcomp(&re, pattern.c_str(), (extended ? REG_EXTENDED : 0) | (icase ? REG_ICASE : 0)) !=
        0)
        return;
    ReDfa *d = compile(pattern, extended, icase);
    if (d) {
        ++*taken;
        for (const std::string &t : texts) {
            regmatch_t m[1];
            m[0].rm_so = 0;
            m[0].rm_eo = regoff_t(t.size());
            const bool want = regexec(&re, t.c_str(), 1, m, REG_STARTEND) == 0;
            const int got = re_dfa_test(d, t.data(), t.size(), false);
            if (got >= 0)
                EXPECT_EQ(got == 1, want) << "/" << pattern << "/ ext " << extended << " icase "
                                          << icase << " on '" << t << "'";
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
        "ending\\$", "\\^start", "\\(a\\)",
    };
    const char *const extendeds[] = {
        "fox [0-9]*5 ", "a(b|c)*d", "^ab$", "a$|b", "a\\+b\\?c\\{1\\}\\|\\(d\\)", "a{2,3}",
        "(a|ab)(c|bcd)", "x?a+", "^(a|b)", "[^a-c]+", "[[:alpha:]]+ [0-9]+", ".", "a|^b|c$",
    };
    int taken = 0;
    for (bool icase : {false, true}) {
        for (const char *p : basics)
            agree(p, false, icase, texts, &taken);
        for (const char *p : extendeds)
            agree(p, true, icase, texts, &taken);
    }
    EXPECT_GT(taken, 60);  // most of them are the automaton's
}

TEST(ReDfa, AgreesWithTheRegexEngineOnRandomPatterns)
{
    // Pieces of basic expressions, put together at random: the translation
    // must keep the meaning wherever the pieces land.
    const char *const pieces[] = {"a", "b", "*", "^", "$", ".", "\\(", "\\)", "\\|", "\\+",
                                  "\\?", "\\{1,2\\}", "[ab]", "[^a]", "+", "?", "{", "|",
                                  "(", ")", "\\.", "A"};
    std::mt19937 rng(5);
    std::vector<std::string> texts;
    for (int i = 0; i < 12; i++) {
        std::string t(rng() % 7, '\0');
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

}  // namespace
