// Strings, name lists, ListLink lists and paths.

#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/strutil.h"

namespace {

// Owns a malloc'd result; compares as a std::string, "(null)" for NULL.
struct Heap {
    // A null p is a valid state, since free(NULL) does nothing, so a test can wrap a result that
    // may be NULL and then check p itself.
    char *p;
    // Takes over q, which must come from the malloc family because the destructor passes it to
    // free. A pointer into the middle of a buffer must not be wrapped.
    explicit Heap(char *q) : p(q) {}
    ~Heap() { free(p); }
    // A copy would hold the same pointer and free it a second time, so copying is ruled out.
    // Temporaries such as Heap(f()).str() need no copy.
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
    // Returns a copy, so the text outlives a temporary Heap that frees its pointer at the end of
    // the full expression.
    std::string str() const { return p ? std::string(p) : std::string("(null)"); }
};

// ---- Text ---------------------------------------------------------------

TEST(StrText, PrefixSuffixLastChar)
{
    // The expected values are addresses inside t, which shows that these functions return a
    // position in the caller's text and not a copy. An empty prefix matches at t, an empty suffix
    // at the terminator, t + 6.
    const char *t = "foobar";
    EXPECT_EQ(str_after_prefix(t, "foo"), t + 3);
    EXPECT_EQ(str_after_prefix(t, ""), t);
    EXPECT_EQ(str_after_prefix(t, "foobarx"), nullptr);
    EXPECT_EQ(str_after_prefix(t, "fox"), nullptr);
    EXPECT_EQ(str_at_suffix(t, "bar"), t + 3);
    EXPECT_EQ(str_at_suffix(t, ""), t + 6);
    EXPECT_EQ(str_at_suffix(t, "xfoobar"), nullptr);
    EXPECT_EQ(str_at_suffix(t, "baz"), nullptr);
    EXPECT_EQ(str_last_char_if(t, 'r'), t + 5);
    EXPECT_EQ(str_last_char_if(t, 'a'), nullptr);
    // An empty string has no last character, so asking for '\0' must not match the terminator.
    EXPECT_EQ(str_last_char_if("", '\0'), nullptr);

    // Two newlines show that one call removes just one. The result, line + 4, is where the removed
    // newline stood and the terminator now stands.
    char line[] = "abc\n\n";
    EXPECT_EQ(str_chop_final_newline(line), line + 4);
    EXPECT_STREQ(line, "abc\n");
    char plain[] = "abc";
    EXPECT_EQ(str_chop_final_newline(plain), nullptr);
    EXPECT_STREQ(plain, "abc");
}

TEST(StrText, Skipping)
{
    // Six different blanks come before "word", so the word starts at t + 6. The \x0b after it is a
    // vertical tab, which ends the word at t + 10.
    const char *t = " \t\n\v\f\rword\x0b rest";
    EXPECT_EQ(str_skip_blanks(t), t + 6);
    EXPECT_EQ(str_skip_non_blanks(t + 6), t + 10);
    const char *blank = "   ";
    EXPECT_EQ(str_skip_blanks(blank), blank + 3);
    EXPECT_EQ(*str_skip_non_blanks("abc"), '\0');

    struct Case { const char *text; size_t skipped; };
    // The number is how many leading bytes form an identifier. A digit may continue one but not
    // start it, so "9abc" gives 0 while "Abc_9x-y" gives 6. Bytes above ASCII do not count as
    // letters.
    const Case cases[] = {
        {"_a1 =", 3}, {"Abc_9x-y", 6}, {"9abc", 0}, {"", 0}, {"-x", 0}, {"z", 1},
        {"\xc3\xa9t", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(str_skip_identifier(c.text), c.text + c.skipped) << c.text;
}

TEST(StrText, Trim)
{
    struct Case { const char *in; const char *out; };
    const Case cases[] = {
        {"  a b \t\n", "a b"}, {"x", "x"}, {" \r\n\v\f\t ", ""}, {"", ""}, {"\tlead", "lead"},
        {"trail  ", "trail"},
    };
    // The trim writes into its argument, so each literal is first copied to a writable buffer,
    // which must hold the longest input. The trimmed text is moved to the front of the buffer and
    // the result points at its new terminator: "  a b \t\n" becomes "a b" and returns buf + 3.
    for (const Case &c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        char *end = str_trim_in_place(buf);
        EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
        EXPECT_EQ(end, buf + strlen(c.out));
    }

    // Unlike str_trim_in_place, the range form returns the start of the trimmed text and leaves it
    // where it is. It ends the text inside the range, before the blanks that precede semi, so
    // ";rest" is no longer part of the string.
    char range[] = "  key = value  ;rest";
    char *semi = strchr(range, ';');
    char *start = str_trim_range(range, semi);
    EXPECT_STREQ(start, "key = value");
    char empty[] = "   ";
    EXPECT_STREQ(str_trim_range(empty, empty + 3), "");

    // Lowercasing touches ASCII letters alone. The bytes of the non-ASCII letter must come through
    // unchanged, whatever the locale says about them.
    char mixed[] = "MiXeD-Ä9Z";
    EXPECT_STREQ(str_ascii_lower_in_place(mixed), "mixed-Ä9z");
}

TEST(StrText, FindCountReplace)
{
    // The search for the last match accepts overlapping positions: in "aaaa" the last "aa" is at
    // offset 2. An empty pattern is found at the terminator.
    const char *h = "aaaa";
    EXPECT_EQ(str_find_last(h, "aa"), h + 2);
    EXPECT_EQ(str_find_last(h, "aaaa"), h);
    EXPECT_EQ(str_find_last(h, "aaaaa"), nullptr);
    EXPECT_EQ(str_find_last(h, "b"), nullptr);
    EXPECT_EQ(str_find_last(h, ""), h + 4);
    const char *ab = "abcabc";
    EXPECT_EQ(str_find_last(ab, "abc"), ab + 3);

    // Counting does not overlap, as each match is stepped over whole: "aaaa" holds two "aa" and
    // "aaa" one. An empty pattern matches before each character and at the end, so "abc" gives 3 +
    // 1 = 4.
    EXPECT_EQ(str_count_occurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(str_count_occurrences("aaa", "aa"), 1u);
    EXPECT_EQ(str_count_occurrences("abc", ""), 4u);
    EXPECT_EQ(str_count_occurrences("abc", "x"), 0u);

    struct Case { const char *text, *pattern, *replacement, *out; };
    // Matches are taken from the left without overlap, so "aaa" with "aa" gives "X" and a leftover
    // "a". The "%s" case shows that pattern and replacement are plain text, not formats.
    const Case cases[] = {
        {"aaa", "aa", "X", "Xa"},
        {"a.b.c", ".", "::", "a::b::c"},
        {"xyxyxy", "xy", "", ""},
        {"none", "q", "long replacement", "none"},
        {"%s-%s", "%s", "value", "value-value"},
    };
    for (const Case &c : cases) {
        // The caller counts first and hands the count to the replacing function. For "a.b.c" the
        // count is 2, and each "." grows by one byte, so 5 bytes become 7.
        size_t n = str_count_occurrences(c.text, c.pattern);
        Heap r(str_replace_all_alloc(c.text, n, c.pattern, c.replacement));
        EXPECT_EQ(r.str(), c.out) << c.text;
    }
    // A count that disagrees with the text never overruns: only the
    // occurrences really present (at most count) are replaced.
    Heap too_many(str_replace_all_alloc("aXa", 5, "a", ""));
    // A length worked out from the count alone would be 3 - 5 = -2 here, since just two of the
    // five claimed matches exist.
    EXPECT_EQ(too_many.str(), "X");
    // With a count of 1 the leftmost match is replaced and the two later ones are copied as they
    // are.
    Heap too_few(str_replace_all_alloc("a-a-a", 1, "a", "bbbb"));
    EXPECT_EQ(too_few.str(), "bbbb-a-a");
    // The count 4 is what str_count_occurrences gives for "abc" and an empty pattern, yet
    // replacing with an empty pattern must leave the text as it was.
    Heap empty_pattern(str_replace_all_alloc("abc", 4, "", "x"));
    EXPECT_EQ(empty_pattern.str(), "abc");
}

TEST(StrText, Copies)
{
    char buf[8];
    // The 'Z' fill makes stray writes visible. With size 5 the copy stores four characters and a
    // terminator in bytes 0 to 4, so byte 5 must still be 'Z'.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(str_copy_bounded(buf, "abcdefghij", 5), buf);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], 'Z');
    str_copy_bounded(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
    // Size 0 leaves no room even for a terminator, so nothing may be written. Size 1 has room for
    // the terminator alone.
    buf[0] = 'Q';
    str_copy_bounded(buf, "xyz", 0);
    EXPECT_EQ(buf[0], 'Q');
    str_copy_bounded(buf, "xyz", 1);
    EXPECT_STREQ(buf, "");

    // Source and destination overlap here, so the bytes have to be moved in an order that does not
    // overwrite unread ones. The result points at the new terminator, 10 - 3 = 7 bytes in.
    char shift[] = "0123456789";
    char *end = str_move_within_buffer(shift, shift + 3);
    EXPECT_STREQ(shift, "3456789");
    EXPECT_EQ(end, shift + 7);

    // One byte more than the field, so that a write just past its end can be seen.
    char field[STR_IFNAME_SIZE + 1];
    memset(field, 'Z', sizeof field);
    str_copy_ifname(field, "eth0");
    EXPECT_STREQ(field, "eth0");
    // Byte 15 was 'Z' before the call, so a short name must be padded with zeros up to the end of
    // the field, not merely terminated.
    EXPECT_EQ(field[15], '\0');
    memset(field, 'Z', sizeof field);
    str_copy_ifname(field, "abcdefghijklmnopqrs");
    // A name that fills the field has no terminator, so it is compared with memcmp; a string
    // comparison would read on past the field.
    EXPECT_EQ(memcmp(field, "abcdefghijklmnop", 16), 0);
    EXPECT_EQ(field[16], 'Z');  // no terminator written past the field

    char secret[] = "hunter2";
    str_wipe_in_place(secret);
    // sizeof counts the terminator too, so all eight bytes are checked.
    for (size_t i = 0; i < sizeof secret; i++)
        EXPECT_EQ(secret[i], '\0');
    str_wipe_in_place(nullptr);
}

TEST(StrText, HexOut)
{
    const unsigned char bytes[] = {0x00, 0x9f, 0xA0, 0xff};
    // Four bytes make eight digits, and the ninth place keeps its 'Z' because no terminator is
    // written. That is why the output is compared by length and the return value marks its end.
    char out[9];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(str_bytes_to_hex_lower(out, bytes, 4), out + 8);
    EXPECT_EQ(std::string(out, 9), "009fa0ffZ");
    EXPECT_EQ(str_bytes_to_hex_lower(out, bytes, 0), out);
}

TEST(StrText, ParseHexBytes)
{
    struct Case {
        const char *text;
        size_t size;
        int err;              // errno afterwards
        const char *bytes;    // expected output (size given by len)
        size_t len;           // bytes written; -1 for NULL result
    };
    // A byte takes one or two digits, with an optional single colon after it: "123" reads as 12
    // and then 3, and "ab:" may end in a colon. Input left over once size bytes are stored gives
    // ERANGE but still returns the end of what was stored, while malformed text gives EINVAL and
    // NULL.
    const Case cases[] = {
        {"00:1A:2b:ff:10:0c", 6, 0, "\x00\x1a\x2b\xff\x10\x0c", 6},
        {"001a2B", 6, 0, "\x00\x1a\x2b", 3},
        {"1:2:3", 6, 0, "\x01\x02\x03", 3},
        {"123", 6, 0, "\x12\x03", 2},
        {"ab:", 6, 0, "\xab", 1},
        {"", 6, 0, "", 0},
        {"", 0, 0, "", 0},
        {"11:22:33", 2, ERANGE, "\x11\x22", 2},
        {"11", 0, ERANGE, "", 0},
        {"1g", 6, EINVAL, nullptr, size_t(-1)},
        {"11::22", 6, EINVAL, nullptr, size_t(-1)},
        {":11", 6, EINVAL, nullptr, size_t(-1)},
        {"11 22", 6, EINVAL, nullptr, size_t(-1)},
    };
    for (const Case &c : cases) {
        char out[8];
        // The odd starting value shows that the parser sets errno to 0 itself on success, so
        // callers can test errno without clearing it first.
        errno = 12345;
        char *end = str_parse_hex_bytes(out, c.text, c.size);
        EXPECT_EQ(errno, c.err) << c.text;
        if (c.len == size_t(-1)) {
            EXPECT_EQ(end, nullptr) << c.text;
        } else {
            ASSERT_NE(end, nullptr) << c.text;
            EXPECT_EQ(size_t(end - out), c.len) << c.text;
            // The expected bytes may include zeros, so the lengths are compared first and the
            // contents with memcmp.
            EXPECT_EQ(memcmp(out, c.bytes, c.len), 0) << c.text;
        }
    }
}

TEST(StrText, DecodeEscape)
{
    // The text starts just after the backslash, and advance is how many characters of it the
    // decoder consumes.
    struct Case { const char *text; int byte; size_t advance; };
    // Octal takes up to three digits but stops before the value leaves a byte: "400" would be 256,
    // so it yields 040 and leaves the last 0. Hex takes up to two digits. An unknown or empty
    // escape returns a backslash and advances by 0, so the caller emits the backslash and then
    // copies the next character normally.
    const Case cases[] = {
        {"x41", 'A', 3}, {"x4g", 4, 2}, {"xg", '\\', 0}, {"x", '\\', 0}, {"xFfz", 0xff, 3},
        {"101", 'A', 3}, {"400", 040, 2}, {"377", 0377, 3}, {"0", 0, 1}, {"08", 0, 1},
        {"1234", 0123, 3}, {"7", 7, 1},
        {"a", 7, 1}, {"b", 8, 1}, {"e", 27, 1}, {"f", 12, 1}, {"n", 10, 1}, {"r", 13, 1},
        {"t", 9, 1}, {"v", 11, 1}, {"\\", 92, 1},
        {"q", '\\', 0}, {"8", '\\', 0}, {"", '\\', 0}, {"\"", '\\', 0},
    };
    for (const Case &c : cases) {
        const char *p = c.text;
        char got = str_decode_escape(&p);
        // Plain char may be signed, in which case 0xff would compare as -1 without the cast.
        EXPECT_EQ(static_cast<unsigned char>(got), c.byte) << c.text;
        EXPECT_EQ(size_t(p - c.text), c.advance) << c.text;
    }
    // The decoder must accept a pointer to writable text as well as one to const text, and advance
    // either.
    char mutable_text[] = "n!";
    char *mp = mutable_text;
    EXPECT_EQ(str_decode_escape(&mp), '\n');
    EXPECT_EQ(mp, mutable_text + 1);
}

TEST(StrText, CopyUnescapedInPlace)
{
    struct Case { const char *in; std::string out; };
    // The expected value is a std::string because decoded text can contain a NUL, as in the 7-byte
    // "nul\0mid". Output is not scanned again: two backslashes and x41 give one backslash followed
    // by x41. For "\\4000" the escape takes 40, a space, and "00" remains.
    const Case cases[] = {
        {"a\\tb\\n", "a\tb\n"},
        {"\\x41\\102C", "ABC"},
        {"keep \\q and \\", "keep \\q and \\"},
        {"\\\\x41", "\\x41"},
        {"nul\\0mid", std::string("nul\0mid", 7)},
        {"\\4000", " 00"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        // Source and destination may be the same buffer because an escape never produces more
        // bytes than it takes up, so writing cannot overtake reading.
        char *end = str_copy_unescaped(buf, buf);
        // The length comes from the returned end, since strlen would stop at a decoded NUL.
        EXPECT_EQ(std::string(buf, size_t(end - buf)), c.out) << c.in;
        EXPECT_EQ(*end, '\0');
    }
    char dest[16];
    EXPECT_EQ(str_copy_unescaped(dest, "x\\ty"), dest + 3);
    EXPECT_STREQ(dest, "x\ty");
}

TEST(StrText, UrlDecode)
{
    // The three outcomes are told apart by the returned pointer: the buffer itself for decoded
    // text, NULL for a malformed escape, and buffer + 1 for an escape that decodes to a slash or a
    // NUL.
    enum Result { TEXT, NUL, REJECT };
    struct Case { const char *in; bool strict; Result result; const char *out; };
    // Strict mode keeps '+' as it is and refuses bad escapes, encoded slashes and encoded NULs.
    // Otherwise '+' becomes a space and a bad '%' stays as text: in "%%41" the first '%' is kept
    // and "%41" then decodes to 'A'.
    const Case cases[] = {
        {"a%20b+c", false, TEXT, "a b c"},
        {"a%20b+c", true, TEXT, "a b+c"},
        {"%41%6a%6A", true, TEXT, "Ajj"},
        {"100%", false, TEXT, "100%"},
        {"%4", false, TEXT, "%4"},
        {"%zz%41", false, TEXT, "%zzA"},
        {"%%41", false, TEXT, "%A"},
        {"100%", true, NUL, nullptr},
        {"%4g", true, NUL, nullptr},
        {"a%2fb", true, REJECT, nullptr},
        {"a%2Fb", true, REJECT, nullptr},
        {"a%00b", true, REJECT, nullptr},
        {"a%2fb", false, TEXT, "a/b"},
        {"", true, TEXT, ""},
    };
    for (const Case &c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        char *r = str_url_decode_in_place(buf, c.strict);
        switch (c.result) {
        case TEXT:
            EXPECT_EQ(r, buf) << c.in;
            EXPECT_STREQ(buf, c.out) << c.in;
            break;
        case NUL:
            EXPECT_EQ(r, nullptr) << c.in;
            break;
        case REJECT:
            // The content of buf is left unchecked here and in the NULL case, as decoding may have
            // stopped partway.
            EXPECT_EQ(r, buf + 1) << c.in;
            break;
        }
    }
}

#ifdef __GLIBC__
size_t heap_bytes_in_use()
{
    // Large blocks may come from the heap proper or from their own mapping, and glibc counts the
    // two separately, so the sum is needed to see a big block freed in either place.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}
#endif

TEST(StrText, AutofreeRingKeepsFourFreesFifthBack)
{
    // Flush whatever earlier tests left in the ring.
    for (int i = 0; i < 4; i++)
        str_autofree_keep(strdup("flush"));

    // One MiB dwarfs the short strings, so a drop in heap use can be measured with 4096 bytes of
    // slack for the small allocation and its bookkeeping.
    constexpr size_t BIG = 1 << 20;
    // These are borrowed pointers: the ring owns the strings, and the test must not free them.
    std::vector<char *> kept;
    for (int i = 0; i < 4; i++) {
        char *s = static_cast<char *>(malloc(BIG));
        ASSERT_NE(s, nullptr);
        memset(s, 'a' + i, BIG - 1);
        s[BIG - 1] = '\0';
        EXPECT_EQ(str_autofree_keep(s), s);
        kept.push_back(s);
    }
    // All four are still intact.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(kept[i][0], 'a' + i);
        EXPECT_EQ(kept[i][BIG - 2], 'a' + i);
        EXPECT_EQ(strlen(kept[i]), BIG - 1);
    }
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    // (The sanitizer's allocator keeps no figures the C library can give.)
    size_t before = heap_bytes_in_use();
    // The fifth entry pushes out the oldest, kept[0], which must not be read from here on; the
    // loop below therefore starts at 1.
    str_autofree_keep(strdup("fifth"));
    size_t after = heap_bytes_in_use();
    EXPECT_GE(before, after + BIG - 4096) << "the first string was not freed";
    // The other three are untouched.
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(kept[i][BIG - 2], 'a' + i);
    before = heap_bytes_in_use();
    // Next in age is kept[1], so the drop is measured again to show that eviction goes on in
    // order, one string per call.
    str_autofree_keep(strdup("sixth"));
    EXPECT_GE(before, heap_bytes_in_use() + BIG - 4096);
#endif
    // Four more entries push out the large strings that are still held, so they do not stay
    // allocated during later tests.
    for (int i = 0; i < 4; i++)
        str_autofree_keep(strdup("flush"));
}

// ---- Keyword tables -----------------------------------------------------

TEST(StrLists, IndexInList)
{
    // Each word ends in a NUL and an empty word ends the list. The written \0 after "show" ends
    // that word, and the literal's own terminator supplies the empty one.
    static const char words[] = "add\0address\0del\0delete\0show\0";
    struct Case { const char *key; int exact, abbrev; };
    // An abbreviation has to fit exactly one word: "addr" fits only "address", while "ad" fits two
    // and gives -1. "del" also begins "delete", but its exact entry wins. An empty key matches
    // nothing, although it begins every word.
    const Case cases[] = {
        {"add", 0, 0},      {"address", 1, 1}, {"addr", -1, 1}, {"ad", -1, -1},
        {"a", -1, -1},      {"del", 2, 2},     {"dele", -1, 3}, {"s", -1, 4},
        {"show", 4, 4},     {"shows", -1, -1}, {"", -1, -1},    {"x", -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(str_index_in_list(words, c.key), c.exact) << c.key;
        EXPECT_EQ(str_index_in_list_abbrev(words, c.key), c.abbrev) << c.key;
    }
    // The exact entry wins when reached after one abbreviation...
    EXPECT_EQ(str_index_in_list_abbrev("address\0add\0", "add"), 1);
    // ...but a second abbreviation before it is already ambiguous.
    EXPECT_EQ(str_index_in_list_abbrev("abc\0abd\0ab\0", "ab"), -1);
    EXPECT_EQ(str_index_in_list("", "x"), -1);

    EXPECT_STREQ(str_list_nth(words, 0), "add");
    EXPECT_STREQ(str_list_nth(words, 3), "delete");
    EXPECT_STREQ(str_list_nth(words, 4), "show");
    EXPECT_STREQ(str_list_nth(words, 5), "");
    // Walking stops at the closing empty word, so an index far past the end returns the same
    // address as index 5 and not memory beyond the list.
    EXPECT_EQ(str_list_nth(words, 99), str_list_nth(words, 5));
}

TEST(StrLists, Arrays)
{
    const char *const names[] = {"one", "two", "three", nullptr};
    EXPECT_EQ(str_index_in_array(names, "three"), 2);
    EXPECT_EQ(str_index_in_array(names, "four"), -1);
    EXPECT_EQ(str_array_length(names), 3u);
    char *none[] = {nullptr};
    EXPECT_EQ(str_array_length(none), 0u);

    char a[] = "pear", b[] = "apple", c[] = "Zebra", d[] = "apple2";
    char *arr[] = {a, b, c, d, nullptr};
    // The length 4 leaves out the closing null, which must stay last. Order is by byte value, so
    // 'Z' (90) comes before 'a' (97), and a word comes before a longer one that it begins.
    str_array_sort(arr, 4);
    EXPECT_STREQ(arr[0], "Zebra");
    EXPECT_STREQ(arr[1], "apple");
    EXPECT_STREQ(arr[2], "apple2");
    EXPECT_STREQ(arr[3], "pear");
    EXPECT_EQ(arr[4], nullptr);
}

// ---- ListLink lists -----------------------------------------------------

std::string list_text(const ListLink *l)
{
    std::string s;
    // Each node's data must be a NUL-terminated string. An empty list gives an empty string.
    for (; l; l = l->next)
        s += static_cast<const char *>(l->data);
    return s;
}

TEST(ListLinks, Operations)
{
    // The lists store these addresses without copying the text, so the tests can compare data
    // pointers with the arrays themselves.
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    ListLink *head = nullptr;
    ListLink *first = list_append_node(&head, b);
    EXPECT_EQ(head, first);
    EXPECT_EQ(first->next, nullptr);
    list_append_node(&head, c);
    list_prepend_node(&head, a);
    list_append_node(&head, d);
    EXPECT_EQ(list_text(head), "abcd");

    EXPECT_EQ(list_find_text(head, "c")->data, c);
    EXPECT_EQ(list_find_text(head, "x"), nullptr);

    ListLink *node_c = list_find_text(head, "c");
    list_unlink_node(&head, node_c);
    EXPECT_EQ(list_text(head), "abd");
    ListLink stranger = {nullptr, c};
    list_unlink_node(&head, &stranger);  // not on the list: no change
    EXPECT_EQ(list_text(head), "abd");
    // Unlinking hands the node back to the caller's care, and it is freed with free. Its data is a
    // local array and must not be.
    free(node_c);

    head = list_reverse_order(head);
    EXPECT_EQ(list_text(head), "dba");
    EXPECT_EQ(list_reverse_order(nullptr), nullptr);

    // Popping returns the data pointer, not the node, so the caller has no node left to release.
    EXPECT_EQ(list_pop_front(&head), d);
    EXPECT_EQ(list_text(head), "ba");
    list_unlink_node(&head, head);  // the first node
    EXPECT_EQ(list_text(head), "a");
    EXPECT_EQ(list_pop_front(&head), a);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(list_pop_front(&head), nullptr);

    // list_free_each frees nodes and, when asked, the data.
    ListLink *owned = nullptr;
    for (const char *s : {"x", "y", "z"})
        list_append_node(&owned, strdup(s));
    // The strings came from strdup, so free is the matching release function for the data.
    list_free_each(owned, free);
    list_free_each(nullptr, free);
    ListLink *borrowed = nullptr;
    list_prepend_node(&borrowed, a);
    // The data is a local array, so no release function is given and just the node is freed.
    list_free_each(borrowed, nullptr);
}

TEST(ListLinks, Queue)
{
    char a[] = "a", b[] = "b", c[] = "c";
    // An all-zero queue is a valid empty one, so no setup call is needed, and appending must cope
    // with a tail that is still null.
    ListQueue q{};
    EXPECT_EQ(list_queue_pop_front(&q), nullptr);
    EXPECT_EQ(list_queue_append(&q, a), q.head);
    list_queue_append(&q, b);
    EXPECT_EQ(list_text(q.head), "ab");
    // Emptied, it starts again at its head.
    EXPECT_EQ(list_queue_pop_front(&q), a);
    EXPECT_EQ(list_queue_pop_front(&q), b);
    // The tail still referred to the last node, which is gone by now, so the next append has to
    // start from head again instead of writing through the old tail.
    EXPECT_EQ(q.head, nullptr);
    list_queue_append(&q, c);
    list_queue_append(&q, a);
    EXPECT_EQ(list_text(q.head), "ca");
    // The tail is the last node's next field.
    for (int i = 0; i < 1000; i++)
        list_queue_append(&q, b);
    // The loop stops on the last node without counting it, so the count starts at 1: the 2 nodes
    // already queued plus 1000 give 1002.
    size_t count = 1;
    ListLink *last = q.head;
    for (; last->next; last = last->next)
        count++;
    EXPECT_EQ(count, 1002u);
    EXPECT_EQ(q.tail, &last->next);
    list_free_each(q.head, nullptr);
}

// ---- Paths (pure text) --------------------------------------------------

TEST(PathText, Join)
{
    struct Case { const char *dir, *name, *out; };
    // One slash joins the parts: slashes at the start of the name are dropped, and a slash ending
    // the directory is reused. Extra slashes already in the directory stay, so "a//" and "b" give
    // "a//b". A null directory acts like an empty one, giving "/x".
    const Case cases[] = {
        {"/bin/", "ls", "/bin/ls"}, {"/bin", "//ls", "/bin/ls"}, {nullptr, "x", "/x"},
        {"", "x", "/x"},           {"/", "/", "/"},             {"a", "", "a/"},
        {"a//", "b", "a//b"},      {"/usr/", "/lib/", "/usr/lib/"},
    };
    for (const Case &c : cases) {
        Heap r(path_join_or_die(c.dir, c.name));
        EXPECT_EQ(r.str(), c.out) << (c.dir ? c.dir : "NULL") << " + " << c.name;
    }
    EXPECT_EQ(Heap(path_join_skip_dots("/d", ".")).p, nullptr);
    EXPECT_EQ(Heap(path_join_skip_dots("/d", "..")).p, nullptr);
    // Just the exact names "." and ".." are skipped; other names that begin with a dot are joined
    // as usual.
    EXPECT_EQ(Heap(path_join_skip_dots("/d", "...")).str(), "/d/...");
    EXPECT_EQ(Heap(path_join_skip_dots("/d", ".x")).str(), "/d/.x");
}

TEST(PathText, LastComponent)
{
    struct Case { const char *path, *after_slash, *last, *stripped; };
    // The columns differ on trailing slashes. For "a/b/" the first two functions return the empty
    // text after the last slash, while the stripping one removes that slash first and finds "b". A
    // lone "/" is kept by the last two, but for "//" only the stripping one returns "/".
    const Case cases[] = {
        {"/", "", "/", "/"},
        {"a/b/", "", "", "b"},
        {"a/b", "b", "b", "b"},
        {"name", "name", "name", "name"},
        {"/usr//", "", "", "usr"},
        {"//", "", "", "/"},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(path_after_last_slash(c.path), c.after_slash) << c.path;
        EXPECT_STREQ(path_last_component(c.path), c.last) << c.path;
        // The stripping function cuts trailing slashes out of its argument, so it gets a writable
        // copy.
        char buf[32];
        strcpy(buf, c.path);
        EXPECT_STREQ(path_last_component_stripped(buf), c.stripped) << c.path;
    }
    const char *p = "/usr/bin";
    EXPECT_EQ(path_last_component(p), p + 5);

    EXPECT_STREQ(path_skip_dev_prefix("/dev/sda1"), "sda1");
    EXPECT_STREQ(path_skip_dev_prefix("/dev/"), "");
    // The slash after "dev" is part of the prefix, so "/devx" must not match.
    EXPECT_STREQ(path_skip_dev_prefix("/devx/sda"), "/devx/sda");
    EXPECT_STREQ(path_skip_dev_prefix("sda"), "sda");
}

TEST(PathText, Normalize)
{
    struct Case { const char *in, *out; };
    // A ".." removes the component before it and does nothing at the root. In "/a/./b/../../.."
    // the steps leave a, a, a/b, a, nothing, and nothing again, hence "/". Names such as "..a" and
    // "b.." are ordinary components.
    const Case cases[] = {
        {"/a/./b/../../..", "/"},
        {"/", "/"},
        {"//", "/"},
        {"///usr//bin/", "/usr/bin"},
        {"/usr/bin/..", "/usr"},
        {"/usr/../..", "/"},
        {"/./.", "/"},
        {"/a/b/../c/./d/", "/a/c/d"},
        {"/..a/b..", "/..a/b.."},
        {"/.hidden/.", "/.hidden"},
        {"/../x", "/x"},
    };
    for (const Case &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        char *end = path_normalize_in_place(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        EXPECT_EQ(end, buf + strlen(c.out)) << c.in;
    }
}

// ---- Paths on a real file system ----------------------------------------

class PathFs : public ::testing::Test {
protected:
    std::string dir;   // resolved temporary directory
    // The working directory belongs to the whole process, so it is saved here and restored after
    // each test; otherwise later tests would run in a deleted directory.
    std::string saved_cwd;

    void SetUp() override
    {
        char tmpl[] = "/tmp/strutil-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // If /tmp is itself reached through a link, getcwd and the resolving functions report the
        // real path, so the expected values have to be built from that too.
        char *real = realpath(tmpl, nullptr);
        ASSERT_NE(real, nullptr);
        dir = real;
        free(real);
        char *cwd = getcwd(nullptr, 0);
        saved_cwd = cwd;
        free(cwd);
        // From here on the tests can use short relative names, and the files they create land in
        // the temporary directory.
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(saved_cwd.c_str()), 0);
        // With an error code, remove_all reports failure without throwing, so a leftover directory
        // does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Makes a symbolic link; the target is stored as given and need not exist. A failed ASSERT in
    // a helper like this one returns from the helper only, and the test body carries on.
    void link(const std::string &target, const std::string &name)
    {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
    }
    void touch(const std::string &name)
    {
        FILE *f = fopen(name.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    // Makes links l1 -> l2 -> ... -> l<n> -> end inside sub/chain.
    void make_chain(int n)
    {
        ASSERT_EQ(mkdir("chain", 0755), 0);
        for (int i = 1; i <= n; i++) {
            char target[16], name[24];
            // For the last link the format is "end", and the unused number is ignored. Targets are
            // bare names, which count from the directory holding the link, so they carry no
            // "chain/".
            snprintf(target, sizeof target, i == n ? "end" : "l%d", i + 1);
            snprintf(name, sizeof name, "chain/l%d", i);
            link(target, name);
        }
    }
};

TEST_F(PathFs, FollowLinksChainOfTwenty)
{
    // Twenty links is the longest chain that is still followed. The answer keeps the form of the
    // input: a relative path stays relative, an absolute one absolute.
    make_chain(20);
    touch("chain/end");
    EXPECT_EQ(Heap(path_follow_links("chain/l1")).str(), "chain/end");
    EXPECT_EQ(Heap(path_follow_links((dir + "/chain/l1").c_str())).str(), dir + "/chain/end");
}

TEST_F(PathFs, FollowLinksChainOfTwentyOneFails)
{
    // One link over the limit gives NULL, even though the file at the end exists.
    make_chain(21);
    touch("chain/end");
    EXPECT_EQ(Heap(path_follow_links("chain/l1")).p, nullptr);
    // Starting one link further in, twenty remain.
    EXPECT_EQ(Heap(path_follow_links("chain/l2")).str(), "chain/end");
}

TEST_F(PathFs, FollowLinksShapes)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    touch("d/file");
    link("/some/abs/target", "abs");
    link("rel", "bare");
    link("../up", "d/dotdot");
    link("d/file", "todir");
    // Absolute replaces all; relative replaces the last component.
    EXPECT_EQ(Heap(path_follow_links("abs")).str(), "/some/abs/target");
    EXPECT_EQ(Heap(path_follow_links("bare")).str(), "rel");
    // The target replaces the last component as text, with no tidying of "..", so the result is
    // "d/../up" and not "up".
    EXPECT_EQ(Heap(path_follow_links("d/dotdot")).str(), "d/../up");
    EXPECT_EQ(Heap(path_follow_links("todir")).str(), "d/file");
    EXPECT_EQ(Heap(path_follow_links((dir + "/todir").c_str())).str(), dir + "/d/file");
    // Not a link or missing: the path itself.
    EXPECT_EQ(Heap(path_follow_links("d/file")).str(), "d/file");
    EXPECT_EQ(Heap(path_follow_links("nothing/here")).str(), "nothing/here");
    // Any other error: NULL.
    EXPECT_EQ(Heap(path_follow_links("d/file/below")).p, nullptr);
    // A loop ends at the limit.
    link("loopb", "loopa");
    link("loopa", "loopb");
    EXPECT_EQ(Heap(path_follow_links("loopa")).p, nullptr);
}

TEST_F(PathFs, ReadLinkSizes)
{
    // The lengths sit just below, at and above 80 and 160, where a growing buffer is easily off by
    // one. readlink adds no terminator and does not report truncation, so a completely filled
    // buffer can only mean trying again with a larger one.
    for (size_t len : {1u, 79u, 80u, 81u, 159u, 160u, 161u, 400u}) {
        std::string target(len, 'x');
        target[0] = '/';
        std::string name = "len" + std::to_string(len);
        link(target, name);
        EXPECT_EQ(Heap(path_read_link_alloc(name.c_str())).str(), target) << len;
    }
    touch("plain");
    // Clearing errno first shows that the EINVAL, which readlink gives for a file that is not a
    // link, comes from this call.
    errno = 0;
    EXPECT_EQ(path_read_link_alloc("plain"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(path_read_link_alloc("absent"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathFs, ReadLinkWithWarning)
{
    touch("plain");
    link("t", "lnk");
    // The messages start with the running program's name, so it is taken from g_rt and not written
    // out here.
    std::string prefix = std::string(g_rt.applet_name) + ": ";

    testing::internal::CaptureStderr();
    EXPECT_EQ(path_read_link_with_warning("plain"), nullptr);
    // A file that is not a link gets its own wording in place of the system's text for EINVAL,
    // while other errors use the system text, as the next case shows.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              prefix + "plain: cannot read link: not a symlink\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(path_read_link_with_warning("absent"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              prefix + "absent: cannot read link: No such file or directory\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(Heap(path_read_link_with_warning("lnk")).str(), "t");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PathFs, CurrentDirGrowsAndWarns)
{
    // Deep enough to need several growth steps past the first 192 bytes.
    std::string deep = dir;
    for (int i = 0; i < 6; i++) {
        // Each level adds 91 bytes, a slash and 90 letters, so six levels add 546 to the length of
        // dir.
        deep += "/" + std::string(90, char('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    EXPECT_EQ(Heap(path_current_dir_alloc(nullptr)).str(), deep);
    // The function takes over this malloc'd buffer, which is far too small for the path, so the
    // test must not use or free it after the call.
    char *given = static_cast<char *>(malloc(8));
    EXPECT_EQ(Heap(path_current_dir_alloc(given)).str(), deep);

    // A relative path is joined to the working directory before it is tidied: "x/.." cancels out
    // although x does not exist, since this works on text alone.
    EXPECT_EQ(Heap(path_absolute_normalized("x/../y/./z/")).str(), deep + "/y/z");
    // Going up two levels cuts 2 * 91 = 182 bytes from the end of the path.
    EXPECT_EQ(Heap(path_absolute_normalized("../..")).str(),
              deep.substr(0, deep.size() - 2 * 91));
    EXPECT_EQ(Heap(path_absolute_normalized("//abs/./p/..")).str(), "/abs");

    ASSERT_EQ(mkdir((dir + "/gone").c_str(), 0755), 0);
    ASSERT_EQ(chdir((dir + "/gone").c_str()), 0);
    // Removing the directory the process stands in makes getcwd fail with ENOENT, which is
    // otherwise hard to bring about.
    ASSERT_EQ(rmdir((dir + "/gone").c_str()), 0);
    testing::internal::CaptureStderr();
    // No pointer to the buffer is kept here, so on failure the function has to free it as well as
    // return NULL.
    EXPECT_EQ(path_current_dir_alloc(static_cast<char *>(malloc(8))), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(g_rt.applet_name) + ": getcwd: No such file or directory\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(path_absolute_normalized("rel"), nullptr);
    // The text is not compared, but the capture must be ended before another can begin.
    testing::internal::GetCapturedStderr();
    // An absolute path needs no getcwd, so it still works while the working directory is gone.
    EXPECT_EQ(Heap(path_absolute_normalized("/still/fine")).str(), "/still/fine");
}

TEST_F(PathFs, ResolveMissingOk)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    touch("sub/file");
    link("sub", "sublink");
    link("target_missing", "dangle");
    link("gone", "sub/dangle");
    link(dir + "/sub/gone2", "absdangle");
    link("hop2", "hop1");
    link("final", "hop2");
    link("nodir/x", "deepdangle");
    link("loop2", "loop1");
    link("loop1", "loop2");

    struct Case { std::string in, out; };
    // The same text that Heap::str gives for a NULL result, so failures can share the table with
    // successes.
    const std::string null = "(null)";
    // Just the last component may be missing, so "nodir/missing" and a link into nodir fail. A
    // dangling link resolves to its target, counted from the link's own directory: "sub/dangle"
    // gives sub/gone. "hop1" passes through hop2 to "final", and a loop gives NULL.
    const Case cases[] = {
        {"sub/file", dir + "/sub/file"},
        {"sublink/file", dir + "/sub/file"},
        {"sublink/new", dir + "/sub/new"},
        {"missing", null},  // a bare name that is not a link
        {"./missing", dir + "/missing"},
        {"sub/missing/", dir + "/sub/missing"},
        {"sub/missing//", dir + "/sub/missing"},
        {"//" + dir.substr(1) + "/missing", dir + "/missing"},
        {"nodir/missing", null},
        {"dangle", dir + "/target_missing"},
        {"sub/dangle", dir + "/sub/gone"},
        {"absdangle", dir + "/sub/gone2"},
        {"hop1", dir + "/final"},
        {"deepdangle", null},
        {"loop1", null},
        {"sub/file/x", null},
        {"sub/..", dir},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Heap(path_resolve_missing_ok(c.in.c_str())).str(), c.out) << c.in;

    EXPECT_EQ(Heap(path_resolve_missing_ok("/")).str(), "/");
    // The kernel's meaning of ".." applies here: sublink leads to sub, whose parent is dir, and
    // sub/file is then found from there.
    EXPECT_EQ(Heap(path_resolve_alloc("sublink/../sub/file")).str(), dir + "/sub/file");
    // The plain resolver needs the last component to exist as well, unlike
    // path_resolve_missing_ok.
    EXPECT_EQ(path_resolve_alloc("sub/missing"), nullptr);
}

TEST_F(PathFs, ResolveMissingOkAtRoot)
{
    // A missing name right under "/" keeps a single slash.
    std::string name = "/strutil-surely-absent-" + std::to_string(getpid());
    // The parent is "/" itself, so adding another slash before the name would give two. The
    // process id makes it unlikely that the name exists.
    EXPECT_EQ(Heap(path_resolve_missing_ok(name.c_str())).str(), name);
    EXPECT_EQ(Heap(path_resolve_missing_ok(("/" + name).c_str())).str(), name);
}

}  // namespace
