// Base64 and uuencode encoding, base64 decoding of text and streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "support.h"

using unit_support::run_capturing;

namespace {

std::string encode(const std::string &data, const char *table)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '#');
    char *end = b64_encode_with_table(&out[0], data.data(), data.size(), table);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(size_t(end - out.data()), out.size() - 1);
    out.resize(size_t(end - out.data()));
    return out;
}

TEST(Base64Encode, Table)
{
    const struct {
        std::string data;
        const char *table;
        const char *text;
    } cases[] = {
        {"", b64_base64_table, ""},
        {"a", b64_base64_table, "YQ=="},
        {"ab", b64_base64_table, "YWI="},
        {"abc", b64_base64_table, "YWJj"},
        {"abcd", b64_base64_table, "YWJjZA=="},
        {"\xff\xfe\xfd", b64_base64_table, "//79"},
        {std::string("\0\0\0", 3), b64_base64_table, "AAAA"},
        {"abc", b64_uuencode_table, "86)C"},
        {"a", b64_uuencode_table, "80``"},
        {std::string("\0\0\0", 3), b64_uuencode_table, "````"},
        {"\xff\xff\xff", b64_uuencode_table, "____"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encode(c.data, c.table), c.text) << c.text;
}

struct DecodeCase {
    const char *text;
    std::string bytes;
    size_t rest;  // offset where the source pointer is left
};

TEST(Base64DecodeText, Table)
{
    const DecodeCase cases[] = {
        {"YWI=", "ab", 4},
        {"YQ==", "a", 4},
        {"YWJj", "abc", 4},
        {"Y W J j", "abc", 7},
        {"Y\nWJ\tj!", "abc", 7},
        {"YWJjZA", "abc", 4},       // left at the incomplete group
        {"YWJj  ZA", "abc", 6},     // at its first digit
        {"YQ==rest", "a", 4},       // stopped after the padding
        {"YWI=YQ==", "ab", 4},
        {"YW=Jj", "abc", 5},        // a lone '=' as the third is skipped
        {"=YWJj", "abc", 5},
        {"", "", 0},
    };
    for (const DecodeCase &c : cases) {
        char out[64];
        const char *source = c.text;
        char *end = b64_decode_text(out, &source);
        EXPECT_EQ(std::string(out, size_t(end - out)), c.bytes) << c.text;
        EXPECT_EQ(size_t(source - c.text), c.rest) << c.text;
    }
}

TEST(Base64DecodeText, InPlace)
{
    char text[] = "aGVsbG8gd29ybGQ=";
    char *end = b64_decode_text(text, nullptr);
    EXPECT_EQ(std::string(text, size_t(end - text)), "hello world");
}

struct Stream {
    std::string out;
    std::string left;  // what the decoder did not read
    std::string err;
    int code;
    bool at_equals_line = false;  // what the decoder returned
};

Stream decode_stream(const std::string &input, int flags)
{
    Stream s;
    FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    FILE *out = tmpfile();
    const auto run = run_capturing([&] { s.at_equals_line = b64_decode_stream(in, out, flags); });
    s.err = run.err;
    s.code = run.code;
    int c;
    while ((c = getc(in)) != EOF)
        s.left += char(c);
    rewind(out);
    while ((c = getc(out)) != EOF)
        s.out += char(c);
    fclose(in);
    fclose(out);
    return s;
}

TEST(Base64DecodeStream, LinesAndLongRuns)
{
    Stream s = decode_stream("YWJj\nZGVm\r\nZ2g=\n", B64_NO_END_CHAR);
    EXPECT_EQ(s.out, "abcdefgh");
    EXPECT_EQ(s.code, -1);

    // One line far longer than a chunk.
    std::string data;
    for (int i = 0; i < 1000; i++)
        data += char(i * 37 + i / 256);
    std::string text = encode(data, b64_base64_table);
    s = decode_stream(text, B64_NO_END_CHAR);
    EXPECT_EQ(s.out, data);

    // A group split by a chunk boundary, right between its two '='.
    for (size_t shift = 0; shift < 4; shift++) {
        const std::string bytes(58, 'x');
        s = decode_stream(std::string(shift, '!') + encode(bytes, b64_base64_table) + "YWJj",
                          B64_NO_END_CHAR);
        EXPECT_EQ(s.out, bytes + "abc") << shift;
        EXPECT_EQ(s.err, "") << shift;
    }
}

TEST(Base64DecodeStream, EndsAtTheEndCharacterOrTheEqualsLine)
{
    Stream s = decode_stream("YWJj#ZGVm", '#');
    EXPECT_EQ(s.out, "abc");
    EXPECT_EQ(s.left, "ZGVm");
    EXPECT_FALSE(s.at_equals_line);

    s = decode_stream("YWJj\n====\nZGVm\n", B64_STOP_AT_EQUALS_LINE | B64_NO_END_CHAR);
    EXPECT_EQ(s.out, "abc");
    EXPECT_EQ(s.left, "ZGVm\n");
    EXPECT_TRUE(s.at_equals_line);

    // The caller tells a body that ended at its "====" line from one that
    // ran into the end of the input.
    s = decode_stream("YWJj\n====", B64_STOP_AT_EQUALS_LINE | B64_NO_END_CHAR);
    EXPECT_EQ(s.out, "abc");
    EXPECT_TRUE(s.at_equals_line);
    s = decode_stream("YWJj\nZGVm\n", B64_STOP_AT_EQUALS_LINE | B64_NO_END_CHAR);
    EXPECT_EQ(s.out, "abcdef");
    EXPECT_FALSE(s.at_equals_line);

    // The "====" line ends the last group too, padded or not; the decoder
    // reads nothing after it.
    s = decode_stream("YWJj\nZGU\n====\nZg==\n", B64_STOP_AT_EQUALS_LINE | B64_NO_END_CHAR);
    EXPECT_EQ(s.out, "abcde");
    EXPECT_EQ(s.left, "Zg==\n");
    EXPECT_TRUE(s.at_equals_line);
    s = decode_stream("YW=\n====", B64_STOP_AT_EQUALS_LINE | B64_NO_END_CHAR);
    EXPECT_EQ(s.out, "a");
    EXPECT_TRUE(s.at_equals_line);

    // Without the flag the line is only stray padding.
    s = decode_stream("YWJj\n====\nZGVm\n", B64_NO_END_CHAR);
    EXPECT_EQ(s.out, "abcdef");
    EXPECT_FALSE(s.at_equals_line);
}

TEST(Base64DecodeStream, TruncatedInputDies)
{
    for (const char *text : {"YWJjZA", "YQ=", "YWJj\nZ\n", "Y=================================="
                                                           "==========================================="
                                                           "=============================="}) {
        const Stream s = decode_stream(text, B64_NO_END_CHAR);
        EXPECT_EQ(s.err, "pelmora: truncated input\n") << text;
        EXPECT_EQ(s.code, 1) << text;
    }
    EXPECT_EQ(decode_stream("YWJjZA", B64_NO_END_CHAR).out, "abc");
}

TEST(Base64DecodeStream, JunkOnlyInputEndsQuietly)
{
    const Stream s = decode_stream(std::string(300, '!') + "\n" + std::string(300, '='),
                                   B64_NO_END_CHAR);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(s.code, -1);
}

}  // namespace
