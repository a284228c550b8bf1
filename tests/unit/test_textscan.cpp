// Byte counting, text search with and without case, the texts inside every
// match of a regular expression (checked against the regex engine itself
// on random patterns and lines), the text set, and the automaton that looks
// for many texts at once (checked against a plain search of each).
#include <regex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/textscan.h"

namespace {

TEST(TextScan, CountsAByteAtEveryAlignmentAndLength)
{
    // The fixed seed makes each run draw the same bytes, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string data(3000, '\0');
    for (char &c : data)
        c = "ab\n\xff"[rng() % 4];
    // The furthest read ends at 8 + 2990 = 2998, inside the 3000 bytes of data. Length 0 must give
    // a count of 0 at each offset.
    for (size_t offset = 0; offset < 9; offset++) {
        for (size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 2040u, 2041u, 2990u}) {
            // '\0' is not among the four bytes data is filled with, so its expected count is 0.
            // The byte 0xff checks that a value with the top bit set is compared as unsigned.
            for (unsigned char byte : {'\n', 'a', '\xff', '\0'}) {
                size_t want = 0;
                for (size_t i = 0; i < length; i++)
                    want += static_cast<unsigned char>(data[offset + i]) == byte;
                EXPECT_EQ(mem_count_byte(data.data() + offset, length, byte), want)
                    << "offset " << offset << " length " << length << " byte " << int(byte);
            }
        }
    }
    // More than 255 words of the byte, so that the lanes are folded.
    const std::string lines(100000, '\n');
    EXPECT_EQ(mem_count_byte(lines.data(), lines.size(), '\n'), lines.size());
}

// The reference for mem_find_text: tries each start in turn and returns the first that fits, or
// npos. An empty needle fits at 0, because no byte has to be compared.
size_t naive_find(const std::string &text, const std::string &needle, bool fold)
{
    auto f = [fold](char c) { return fold && c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    // The sizes are added rather than subtracted because size_t is unsigned: with a text of 2 and
    // a needle of 3, 2 - 3 would wrap to a huge bound and the loop would read past the text.
    for (size_t i = 0; i + needle.size() <= text.size(); i++) {
        size_t k = 0;
        while (k < needle.size() && f(text[i + k]) == f(needle[k]))
            k++;
        if (k == needle.size())
            return i;
    }
    return std::string::npos;
}

TEST(TextScan, FindsTextsAsASimpleSearchWould)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; round++) {
        // The text may be empty or shorter than the needle, which has 1 to 4 bytes, so searches
        // that cannot succeed are covered too.
        std::string text(rng() % 60, '\0'), needle(1 + rng() % 4, '\0');
        for (char &c : text)
            c = "aAbB-"[rng() % 5];
        // Needle and text share five characters, so hits are frequent, and many differ only by
        // case, which separates the two settings of fold.
        for (char &c : needle)
            c = "aAbB-"[rng() % 5];
        for (bool fold : {false, true}) {
            const char *at = mem_find_text(text.data(), text.size(), needle.data(),
                                           needle.size(), fold);
            const size_t want = naive_find(text, needle, fold);
            EXPECT_EQ(at ? size_t(at - text.data()) : std::string::npos, want)
                << text << " / " << needle << " fold " << fold;
        }
    }
    EXPECT_EQ(mem_find_text("abc", 3, "", 0, true), static_cast<const char *>("abc") + 0);
    const char text[] = "xxHeLLo";
    EXPECT_EQ(mem_find_text(text, 7, "hello", 5, true), text + 2);
    // Only the first 6 bytes may be searched. The match would need 2 + 5 = 7, so the final 'o'
    // lies outside and the result is null, although the array goes on.
    EXPECT_EQ(mem_find_text(text, 6, "hello", 5, true), nullptr);
}

TEST(TextScan, FindsFoldedTextsFarIntoALongBuffer)
{
    // Places on both sides of the windows the search looks through, one
    // case of the rarest byte missing from the buffer, or both present.
    for (size_t at : {0u, 1u, 255u, 256u, 257u, 767u, 1000u, 70000u, 199990u}) {
        for (const char *placed : {"Xyz", "xYZ", "XYZ"}) {
            std::string text(200000, 'a');
            text.replace(at, 3, placed);
            // The decoy goes before the placed text, for example at 127 when at is 255. For at 0
            // the index would be 0 too and would overwrite the first letter of the text to be
            // found.
            if (at > 10)
                text[at / 2] = 'x';  // an x not followed by yz
            const char *found = mem_find_text(text.data(), text.size(), "xyz", 3, true);
            EXPECT_EQ(found, text.data() + at) << at << " " << placed;
            // A length of at + 2 leaves out the last letter of the placed text, so the search must
            // not report a match that is cut off by the end.
            EXPECT_EQ(mem_find_text(text.data(), at + 2, "xyz", 3, true), nullptr) << at;
        }
    }
}

// One expected answer of re_required_texts. A matching line must hold at least one of texts, and
// an empty list means that nothing can be demanded. With whole set, holding the text is also
// enough for a match.
struct Texts {
    const char *pattern;
    bool extended;
    std::vector<std::string> texts;
    bool whole;
};

TEST(TextScan, ComparesTextsWithAndWithoutCase)
{
    EXPECT_TRUE(mem_equal_text("Dog!", "Dog!", 4, false));
    EXPECT_FALSE(mem_equal_text("Dog!", "dOG!", 4, false));
    EXPECT_TRUE(mem_equal_text("Dog!", "dOG!", 4, true));
    // These two pairs are 32 apart just like 'A' and 'a': '@' is 64 and '`' is 96, 0xc9 is 201 and
    // 0xe9 is 233. Folding by flipping that bit without a check for letters would call them equal.
    EXPECT_FALSE(mem_equal_text("Dog@", "dOG`", 4, true));  // '@' and '`' are no letters
    EXPECT_FALSE(mem_equal_text("\xc9", "\xe9", 1, true));   // only ASCII letters fold
    // The length decides where the comparison stops, so a zero byte inside is compared like any
    // other.
    EXPECT_TRUE(mem_equal_text("a\0b", "A\0B", 3, true));
    EXPECT_TRUE(mem_equal_text("x", "y", 0, true));
}

TEST(TextScan, TextsOfCommonExpressions)
{
    // In "ab*c" the b may be absent, so neither "ab" nor "bc" is certain and a single letter is
    // left. Alternatives give one text per branch, and "a|" gives none because its second branch
    // matches anything. The same "a+b" is plain text in basic syntax, but a repeated a followed by
    // b in extended syntax.
    const Texts cases[] = {
        {"needle", false, {"needle"}, true},
        {"a\\.b", false, {"a.b"}, true},
        {"a.b", false, {"a"}, false},
        {"ne[a-z]*dle", false, {"dle"}, false},
        {"^foo$", false, {"foo"}, false},
        {"ab*c", false, {"a"}, false},
        {"abc\\{2\\}d", false, {"ab"}, false},
        {"x\\(abc\\)yz", false, {"yz"}, false},
        {"a\\|bc", false, {"a", "bc"}, false},
        {"a+b", false, {"a+b"}, true},
        {"a+b", true, {"b"}, false},
        {"needle|Hello", true, {"needle", "Hello"}, false},
        {"(ab|cd)efg", true, {"efg"}, false},
        {"a(b|c)", true, {"a"}, false},
        {"a\\(b", true, {"a(b"}, true},
        {"[]x]yz", false, {"yz"}, false},
        {"[[:alpha:]]+q", true, {"q"}, false},
        {"\\bword", false, {"word"}, false},
        {"a|", true, {}, false},
        {".*", false, {}, false},
        {"\\(a\\)\\1", false, {}, false},
        {"", false, {}, false},
    };
    for (const Texts &c : cases) {
        // Starts as true so that the cases expecting false also prove that the call writes the
        // flag.
        bool whole = true;
        EXPECT_EQ(re_required_texts(c.pattern, c.extended, &whole), c.texts) << c.pattern;
        EXPECT_EQ(whole, c.whole) << c.pattern;
    }
}

// Random expressions and lines: a line the engine matches holds one of
// the texts, and a whole-text expression matches exactly the lines that
// hold its text.
TEST(TextScan, TextsAgreeWithTheRegexEngine)
{
    std::mt19937 rng(3);
    // Fragments are joined without regard to syntax, so special characters also land in odd
    // places, such as a star at the start or an anchor in the middle. Patterns that regcomp
    // refuses are skipped below.
    const char *const basic_atoms[] = {"a", "b", "c", ".", "*", "\\.", "[ab]", "[^a]",
                                       "\\(", "\\)", "\\|", "^", "$", "\\{1,2\\}", "\\+",
                                       "\\?", "ab", "+", "?", "|", "{", "("};
    const char *const extended_atoms[] = {"a", "b", "c", ".", "*", "\\.", "[ab]", "(", ")",
                                          "|", "^", "$", "{1,2}", "+", "?", "ab", "\\(",
                                          "\\|", "[]a]"};
    int checked = 0;
    for (int round = 0; round < 4000; round++) {
        const bool extended = round % 2;
        std::string pattern;
        const int atoms = 1 + int(rng() % 6);
        for (int i = 0; i < atoms; i++) {
            pattern += extended ? extended_atoms[rng() % std::size(extended_atoms)]
                                : basic_atoms[rng() % std::size(basic_atoms)];
        }
        for (bool icase : {false, true}) {
            regex_t re;
            if (regcomp(&re, pattern.c_str(),
                        (extended ? REG_EXTENDED : 0) | (icase ? REG_ICASE : 0)) != 0)
                continue;
            bool whole = false;
            // The call is not told about icase. The texts keep the case of the pattern, and
            // folding happens only when mem_find_text looks for them in the line.
            const std::vector<std::string> texts =
                re_required_texts(pattern.c_str(), extended, &whole);
            for (int l = 0; l < 40; l++) {
                // The characters drawn for a line include no zero byte, so regexec, which stops at
                // the terminator, sees the same bytes as mem_find_text, which is given a length.
                std::string line(rng() % 12, '\0');
                for (char &c : line)
                    c = "abcAB.(|+"[rng() % 9];
                const bool matches = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
                // An empty list demands nothing, so each line passes. Starting from false would
                // fail the check below for patterns like ".*".
                bool holds = texts.empty();
                for (const std::string &t : texts) {
                    if (mem_find_text(line.data(), line.size(), t.data(), t.size(), icase))
                        holds = true;
                }
                // Without whole this goes one way only: "a.b" yields "a", and the line "ab" holds
                // it without matching.
                if (matches) {
                    EXPECT_TRUE(holds) << "'" << pattern << "' on '" << line << "'";
                }
                if (whole) {
                    EXPECT_EQ(matches, holds) << "'" << pattern << "' on '" << line << "'";
                }
                checked++;
            }
            regfree(&re);
        }
    }
    // Guards against a test that passes because nearly all patterns were skipped. Each compiled
    // pattern adds 40 lines, so more than 250 must have compiled.
    EXPECT_GT(checked, 10000);
}

TEST(TextScan, TextSetFindsTheEarliestOfSeveral)
{
    TextSet set;
    // The last value of an entry is what exact reports when that entry is found: true for "cd",
    // false for "b".
    set.entries.push_back({"cd", nullptr, false, true});
    set.entries.push_back({"b", nullptr, false, false});
    set.fold = false;
    // "b" stands at 1 and 6 and "cd" at 3, so the nearest text changes from one entry to the other
    // as the start moves on.
    const char text[] = "xbxcdxbx";
    const char *end = text + 8;
    bool exact = true;
    text_set_reset(&set);
    EXPECT_EQ(text_set_next(&set, text, end, &exact), text + 1);
    EXPECT_FALSE(exact);
    EXPECT_EQ(text_set_next(&set, text + 2, end, &exact), text + 3);
    EXPECT_TRUE(exact);
    // The start is now on the 'd', past the beginning of "cd", so that place no longer counts and
    // the next "b" at 6 is the answer.
    EXPECT_EQ(text_set_next(&set, text + 4, end, &exact), text + 6);
    // A miss is reported as end, not as null as in mem_find_text.
    EXPECT_EQ(text_set_next(&set, text + 7, end, &exact), end);
    // Another buffer: the places found before are forgotten.
    const char other[] = "CDb";
    set.fold = true;
    text_set_reset(&set);
    EXPECT_EQ(text_set_next(&set, other, other + 3, &exact), other);
    EXPECT_TRUE(exact);
}

// Every occurrence of every text in lines[0, len), as a plain search finds
// them, kept when it stands where place asks.
struct Occurrence {
    // Offsets into the lines, with end one past the last byte; an empty text has start equal to
    // end.
    size_t start, end;
};

// The result is grouped by text, not sorted by position, and a text listed twice adds its places
// twice. The test takes minima over the list, so neither matters there.
std::vector<Occurrence> plain_occurrences(const std::vector<std::string> &texts, bool fold,
                                          const std::string &lines, char delimiter,
                                          TextPlace place)
{
    // The cast is needed because isalnum is undefined for negative values other than EOF, which a
    // plain char may hold.
    auto word = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::vector<Occurrence> out;
    for (const std::string &t : texts)
        for (size_t i = 0; i + t.size() <= lines.size(); i++) {
            if (!mem_equal_text(lines.data() + i, t.data(), t.size(), fold))
                continue;
            const size_t e = i + t.size();
            // An occurrence may not span two lines: "x\nb" is dropped when the delimiter is '\n'
            // but kept when it is '\0'.
            if (lines.substr(i, t.size()).find(delimiter) != std::string::npos)
                continue;
            // Only the neighbours outside the occurrence are examined, and the edges of the buffer
            // count as boundaries. As a word, "c-" is refused in "c-a" because an 'a' follows,
            // even though the text itself ends in '-'.
            const bool stands =
                place == TEXT_ANYWHERE ||
                (place == TEXT_WORD && (i == 0 || !word(lines[i - 1])) &&
                 (e == lines.size() || !word(lines[e]))) ||
                (place == TEXT_LINE && (i == 0 || lines[i - 1] == delimiter) &&
                 (e == lines.size() || lines[e] == delimiter));
            if (stands)
                out.push_back({i, e});
        }
    return out;
}

TEST(TextScan, AutomatonFindsWhatAPlainSearchFinds)
{
    std::mt19937 rng(11);
    // Many of these are prefixes, suffixes or inner parts of others, so several texts can be
    // partly matched at the same time.
    const char *const pool[] = {"a", "b", "ab", "ba", "abc", "bab", "A", "aB", "c-", "-", "_a",
                                "aaa", "b a", "x\nb", ""};
    for (int round = 0; round < 1500; round++) {
        std::vector<std::string> texts;
        const size_t count = 1 + rng() % 12;
        for (size_t k = 0; k < count; k++) {
            std::string t = pool[rng() % (sizeof pool / sizeof *pool)];
            // An empty text occurs at each position and would hide the others in most rounds, so
            // three of four such draws become "b".
            if (t.empty() && rng() % 4)
                t = "b";
            texts.push_back(t);
        }
        const bool fold = rng() % 2;
        const char delimiter = rng() % 3 ? '\n' : '\0';
        std::string lines(rng() % 24, ' ');
        for (char &c : lines)
            c = "abAB -_\n\0x"[rng() % 10];
        // One automaton serves all three places and each start below, so a search must not depend
        // on what an earlier one left behind.
        TextAutomaton *a = text_automaton_new(texts, fold, delimiter);
        for (TextPlace place : {TEXT_ANYWHERE, TEXT_WORD, TEXT_LINE}) {
            const std::vector<Occurrence> all =
                plain_occurrences(texts, fold, lines, delimiter, place);
            const char *hit = text_automaton_next(a, lines.data(), lines.data() + lines.size(),
                                                  place);
            // The end of the occurrence that ends first.
            size_t first_end = SIZE_MAX;
            // The returned pointer marks an end, not a start. With "abc" and "b" in the line
            // "abc", "b" ends at 2 and "abc" at 3, so the expected hit is at 2.
            for (const Occurrence &o : all)
                first_end = std::min(first_end, o.end);
            ASSERT_EQ(hit != nullptr, !all.empty()) << "'" << lines << "' place " << place;
            if (hit)
                EXPECT_EQ(size_t(hit - lines.data()), first_end) << "'" << lines << "'";
            if (lines.find(delimiter) != std::string::npos)
                continue;  // the rest asks about one line
            // The last start equals the size, where only an empty text can occur. The occurrences
            // were judged on the full line, so the byte before from still counts: in "ab" from 1,
            // "b" is not a word.
            for (size_t from = 0; from <= lines.size(); from++) {
                // The leftmost occurrence at or after from, the longest of those.
                Occurrence want{SIZE_MAX, 0};
                // With "ab", "abc" and "b" in "abc", a search from 0 must give 0 to 3, since the
                // longer text wins at the same start, and from 1 it must give 1 to 2.
                for (const Occurrence &o : all)
                    if (o.start >= from &&
                        (o.start < want.start || (o.start == want.start && o.end > want.end)))
                        want = o;
                size_t so = 0, eo = 0;
                const bool found =
                    text_automaton_find(a, lines.data(), lines.size(), from, place, &so, &eo);
                ASSERT_EQ(found, want.start != SIZE_MAX)
                    << "'" << lines << "' from " << from << " place " << place;
                if (found) {
                    EXPECT_EQ(so, want.start) << "'" << lines << "' from " << from;
                    EXPECT_EQ(eo, want.end) << "'" << lines << "' from " << from;
                }
            }
        }
        text_automaton_free(a);
    }
}

}  // namespace
