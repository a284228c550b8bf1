// The bzip2 decoder core against streams made by the host's bzip2 at test
// time: memory and descriptor input, every way a stream can end, and
// truncated, bit-flipped and mangled input, which must end in the
// decoder's error and never in a crash, an overrun or a hang.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/applet.h"
#include "core/bz2.h"

namespace {

std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/pelmora-bz2-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
};

// data compressed by the host's bzip2 at the given level.
std::string host_bzip2(const std::string &data, int level)
{
    TempDir dir;
    const std::string in = dir.path + "/in";
    write_file(in, data);
    const std::string cmd = "bzip2 -" + std::to_string(level) + " -c " + in + " > " + in + ".bz2";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return read_file(in + ".bz2");
}

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(rng());
    return s;
}

// Text-like data with repeated words and long runs of one byte, so the
// run-length stages are exercised.
std::string mixed_text(size_t n, uint32_t seed)
{
    static const char *const words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon, ",
                                        "zeta ", "eta.\n", "theta "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        const uint32_t r = rng();
        if (r % 97 == 0)
            s.append(4 + r % 700, char(r >> 8));
        else
            s += words[r % 8];
    }
    s.resize(n);
    return s;
}

// What a full decode saw: the bytes, the read results and the CRCs.
struct Decoded {
    std::string bytes;
    int start = 0;
    int last = 0;        // the result that ended the loop
    int after = 0;       // the next call's result (sticky check)
    bool input_end = false;
    bool crc_ok = false; // combined CRC equals the stream CRC
    size_t left_over = 0;
};

// Decodes packed ("BZ" removed) from memory, reading chunk bytes a call.
Decoded decode(const std::string &packed, size_t chunk = 65536, size_t limit = 64 << 20)
{
    Decoded d;
    Bz2Decoder *s = nullptr;
    try {
        d.start = bz2_decoder_start(&s, -1, packed.data(), packed.size());
        if (d.start != 0)
            return d;
        std::vector<uint8_t> buf(chunk);
        for (;;) {
            const int r = bz2_read_decoded(s, buf.data(), chunk);
            const size_t got = r > 0 ? chunk - size_t(r) : r == 0 ? chunk : 0;
            d.bytes.append(reinterpret_cast<char *>(buf.data()), got);
            if (r != 0) {
                d.last = r;
                break;
            }
            if (d.bytes.size() > limit) {
                ADD_FAILURE() << "runaway output";
                break;
            }
        }
        d.after = bz2_read_decoded(s, buf.data(), chunk);
        d.crc_ok = s->combined_crc == s->stored_crc;
        d.left_over = s->in_size - s->in_pos;
    } catch (Bz2InputEnd &e) {
        EXPECT_EQ(e.code, BZ2_INPUT_END);
        d.input_end = true;
        if (s) {
            uint8_t b;
            d.after = bz2_read_decoded(s, &b, 1);  // sticky, and safe to call
        }
    }
    bz2_decoder_free(s);
    return d;
}

// Everything up to the end of the stream, in reads of 4099 bytes; an
// error ends it early (and fails the comparison of the caller).
std::string read_to_end(Bz2Decoder *s)
{
    std::string got;
    std::vector<uint8_t> buf(4099);
    int r;
    while ((r = bz2_read_decoded(s, buf.data(), buf.size())) == 0)
        got.append(reinterpret_cast<char *>(buf.data()), buf.size());
    EXPECT_GT(r, 0);
    if (r > 0)
        got.append(reinterpret_cast<char *>(buf.data()), buf.size() - size_t(r));
    return got;
}

// The stream a decoded result is good for: every byte, then the end.
void expect_whole(const Decoded &d, const std::string &want, const char *what)
{
    EXPECT_EQ(d.start, 0) << what;
    EXPECT_FALSE(d.input_end) << what;
    EXPECT_GT(d.last, 0) << what;
    EXPECT_EQ(d.after, BZ2_END) << what;
    EXPECT_TRUE(d.crc_ok) << what;
    EXPECT_EQ(d.bytes.size(), want.size()) << what;
    EXPECT_TRUE(d.bytes == want) << what;
}

struct StreamCase {
    const char *name;
    std::string data;
    int level;
};

std::vector<StreamCase> stream_cases()
{
    std::string all_bytes;
    for (int i = 0; i < 256; i++)
        all_bytes += char(i);
    std::string runs;
    for (int i = 0; i < 300; i++)
        runs.append(size_t(i % 9 + 1), char('a' + i % 3));
    return {
        {"empty input, level 9", "", 9},
        {"empty input, level 1", "", 1},
        {"one byte", "x", 9},
        {"four equal bytes", "aaaa", 9},
        {"five equal bytes", "aaaaa", 1},
        {"every byte value", all_bytes, 9},
        {"short runs of every length", runs, 1},
        {"one long run", std::string(100000, 'z'), 9},
        {"text, level 1", mixed_text(300000, 1), 1},
        {"text, level 9", mixed_text(300000, 2), 9},
        {"random bytes, level 1", random_bytes(250000, 3), 1},
        {"random bytes, level 9", random_bytes(250000, 4), 9},
        {"several blocks, level 1", mixed_text(1200000, 5), 1},
        {"several blocks, level 9", mixed_text(2500000, 6) + random_bytes(300000, 7), 9},
    };
}

TEST(Bz2, HostStreamsDecode)
{
    for (const StreamCase &c : stream_cases()) {
        const std::string packed = host_bzip2(c.data, c.level);
        ASSERT_EQ(packed.substr(0, 3), "BZh") << c.name;
        ASSERT_EQ(packed[3], char('0' + c.level)) << c.name;
        const std::string body = packed.substr(2);

        expect_whole(decode(body), c.data, c.name);
        // Small reads, so the write state is saved and resumed everywhere.
        expect_whole(decode(body, c.data.size() <= 300000 ? 1 : 4097), c.data, c.name);

        // The one-call form, with and without a spare byte at the end.
        char *out = bz2_decode_memory(body.data(), body.size(), c.data.size());
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_EQ(memcmp(out, c.data.data(), c.data.size()), 0) << c.name;
        free(out);
        out = bz2_decode_memory(body.data(), body.size(), c.data.size() + 1);
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_EQ(memcmp(out, c.data.data(), c.data.size()), 0) << c.name;
        EXPECT_EQ(out[c.data.size()], '\0') << c.name;
        free(out);
    }
}

TEST(Bz2, ReadResultsAtTheEnd)
{
    const std::string data = mixed_text(5000, 9);
    const std::string body = host_bzip2(data, 9).substr(2);
    Bz2Decoder *s = nullptr;
    ASSERT_EQ(bz2_decoder_start(&s, -1, body.data(), body.size()), 0);
    EXPECT_EQ(s->block_size, 900000u);
    std::vector<uint8_t> buf(data.size() + 10);
    // Exactly the data: the end is not seen yet.
    EXPECT_EQ(bz2_read_decoded(s, buf.data(), data.size()), 0);
    EXPECT_EQ(memcmp(buf.data(), data.data(), data.size()), 0);
    // The next call finds the end with nothing written: n = length.
    EXPECT_EQ(bz2_read_decoded(s, buf.data(), 10), 10);
    EXPECT_EQ(s->combined_crc, s->stored_crc);
    EXPECT_EQ(bz2_read_decoded(s, buf.data(), 10), BZ2_END);
    EXPECT_EQ(bz2_read_decoded(s, buf.data(), 10), BZ2_END);
    bz2_decoder_free(s);
}

TEST(Bz2, DescriptorInputAndConcatenatedStreams)
{
    const std::string one = mixed_text(700000, 11), two = random_bytes(50000, 12);
    TempDir dir;
    const std::string path = dir.path + "/two.bz2";
    const std::string first = host_bzip2(one, 1), second = host_bzip2(two, 9);
    write_file(path, first + second);

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char magic[3];
    ASSERT_EQ(read(fd, magic, 3), 3);  // the caller has read "BZh" already
    Bz2Decoder *s = nullptr;
    ASSERT_EQ(bz2_decoder_start(&s, fd, magic + 2, 1), 0);
    EXPECT_TRUE(read_to_end(s) == one);
    EXPECT_EQ(s->combined_crc, s->stored_crc);

    // The bytes after the first stream are left in the input buffer, from
    // its input position on, and start the second stream.
    std::string rest(reinterpret_cast<const char *>(s->in_buf) + s->in_pos, s->in_size - s->in_pos);
    bz2_decoder_free(s);
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest.substr(0, 2), "BZ");
    s = nullptr;
    ASSERT_EQ(bz2_decoder_start(&s, fd, rest.data() + 2, rest.size() - 2), 0);
    EXPECT_TRUE(read_to_end(s) == two);
    EXPECT_EQ(s->combined_crc, s->stored_crc);
    bz2_decoder_free(s);
    close(fd);

    // From memory the same holds.
    const std::string both = (first + second).substr(2);
    s = nullptr;
    ASSERT_EQ(bz2_decoder_start(&s, -1, both.data(), both.size()), 0);
    std::vector<uint8_t> all(one.size() + 1);
    EXPECT_EQ(bz2_read_decoded(s, all.data(), all.size()), 1);
    EXPECT_EQ(s->in_size - s->in_pos, second.size());
    bz2_decoder_free(s);
}

// A caller that decodes stream after stream hands each finished decoder
// back as the spare of the next: the next one decodes as a new one would,
// a larger block size grows the block buffer, a smaller one keeps it, and
// a decoder that is not started goes back to the spare.
TEST(Bz2, ReusedDecoderDecodesLikeANewOne)
{
    const std::string texts[] = {mixed_text(150000, 21), random_bytes(900001, 22),
                                 mixed_text(3000, 23)};
    const int levels[] = {1, 9, 2};
    Bz2Decoder *spare = nullptr;
    uint32_t *block = nullptr;
    for (int i = 0; i < 3; i++) {
        const std::string packed = host_bzip2(texts[i], levels[i]).substr(2);
        Bz2Decoder *s = nullptr;
        ASSERT_EQ(bz2_decoder_start_reusing(&s, &spare, -1, packed.data(), packed.size()), 0);
        EXPECT_EQ(spare, nullptr);
        if (i == 2)
            EXPECT_EQ(s->block, block);  // 900,000 words hold 200,000
        block = s->block;
        EXPECT_TRUE(read_to_end(s) == texts[i]) << i;
        EXPECT_EQ(s->combined_crc, s->stored_crc);
        spare = s;
    }
    Bz2Decoder *s = reinterpret_cast<Bz2Decoder *>(1);
    EXPECT_EQ(bz2_decoder_start_reusing(&s, &spare, -1, "h0", 2), BZ2_NOT_BZIP2);
    EXPECT_EQ(s, nullptr);
    ASSERT_NE(spare, nullptr);
    EXPECT_THROW(bz2_decoder_start_reusing(&s, &spare, -1, "h", 1), Bz2InputEnd);
    ASSERT_NE(spare, nullptr);

    // Descriptor input needs the record's input buffer, which a decoder
    // made for memory input lacks: that one is replaced.
    TempDir dir;
    const std::string path = dir.path + "/one.bz2";
    write_file(path, host_bzip2(texts[0], 1));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
    ASSERT_EQ(bz2_decoder_start_reusing(&s, &spare, fd, nullptr, 0), 0);
    EXPECT_TRUE(read_to_end(s) == texts[0]);
    EXPECT_EQ(s->combined_crc, s->stored_crc);
    bz2_decoder_free(s);
    close(fd);
}

TEST(Bz2, DescriptorInputEndsEarly)
{
    const std::string packed = host_bzip2(mixed_text(100000, 13), 9);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string cut = packed.substr(2, packed.size() / 2);
    ASSERT_EQ(write(p[1], cut.data(), cut.size()), ssize_t(cut.size()));
    close(p[1]);
    Bz2Decoder *s = nullptr;
    ASSERT_EQ(bz2_decoder_start(&s, p[0], nullptr, 0), 0);
    std::vector<uint8_t> buf(200000);
    EXPECT_THROW(bz2_read_decoded(s, buf.data(), buf.size()), Bz2InputEnd);
    EXPECT_EQ(bz2_read_decoded(s, buf.data(), 1), BZ2_INPUT_END);
    bz2_decoder_free(s);
    close(p[0]);

    // A descriptor that fails to read counts as the end of the input.
    s = nullptr;
    EXPECT_THROW(bz2_decoder_start(&s, 987, nullptr, 0), Bz2InputEnd);
    EXPECT_EQ(s, nullptr);
}

TEST(Bz2, BadHeaders)
{
    struct Row {
        std::string input;
        int code;
    } rows[] = {
        {"h0", BZ2_NOT_BZIP2}, {"hA", BZ2_NOT_BZIP2}, {"H9", BZ2_NOT_BZIP2},
        {"xh9", BZ2_NOT_BZIP2}, {std::string("h\0", 2), BZ2_NOT_BZIP2},
    };
    for (const Row &r : rows) {
        Bz2Decoder *s = reinterpret_cast<Bz2Decoder *>(1);
        EXPECT_EQ(bz2_decoder_start(&s, -1, r.input.data(), r.input.size()), r.code) << r.input;
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(bz2_decode_memory(r.input.data(), r.input.size(), 10), nullptr);
    }
    // Too short for a header at all.
    Bz2Decoder *s = nullptr;
    EXPECT_THROW(bz2_decoder_start(&s, -1, "h", 1), Bz2InputEnd);
    EXPECT_EQ(bz2_decode_memory("h", 1, 10), nullptr);
    EXPECT_EQ(bz2_decode_memory("", 0, 10), nullptr);
}

// Byte offsets in a stream without "BZ": "h9", then the first block's
// 48-bit magic, 32-bit CRC, and the randomised bit.
constexpr size_t BLOCK_MAGIC_AT = 2, BLOCK_CRC_AT = 8, RANDOMISED_AT = 12;

TEST(Bz2, HeaderFieldsOfABlock)
{
    const std::string data = mixed_text(20000, 14);
    const std::string body = host_bzip2(data, 9).substr(2);

    std::string bad_magic = body;
    bad_magic[BLOCK_MAGIC_AT + 3] ^= 0x01;
    Decoded d = decode(bad_magic);
    EXPECT_EQ(d.last, BZ2_NOT_BZIP2);
    EXPECT_EQ(d.after, BZ2_NOT_BZIP2);
    EXPECT_EQ(d.bytes, "");

    std::string randomised = body;
    randomised[RANDOMISED_AT] |= 0x80;
    d = decode(randomised);
    EXPECT_EQ(d.last, BZ2_RANDOMISED);
    EXPECT_EQ(d.after, BZ2_RANDOMISED);

    // A wrong block CRC: the block's bytes are delivered, then -1 at once
    // (the call that reaches the block's end reports no count), and the
    // combined CRC cannot pass the final check.
    std::string bad_crc = body;
    bad_crc[BLOCK_CRC_AT] ^= 0x10;
    d = decode(bad_crc, 1000);
    EXPECT_EQ(d.last, BZ2_END);
    EXPECT_EQ(d.after, BZ2_END);
    EXPECT_FALSE(d.crc_ok);
    EXPECT_EQ(d.bytes.size(), data.size());
    EXPECT_TRUE(d.bytes == data);
    EXPECT_EQ(bz2_decode_memory(bad_crc.data(), bad_crc.size(), data.size() + 1), nullptr);

    // A wrong stream CRC (the last 4 bytes before the padding).
    std::string bad_stream_crc = body;
    bad_stream_crc[bad_stream_crc.size() - 2] ^= 0x01;
    d = decode(bad_stream_crc);
    EXPECT_GT(d.last, 0);
    EXPECT_FALSE(d.crc_ok);
}

TEST(Bz2, TruncatedInputEndsWithInputEnd)
{
    const std::string data = mixed_text(12000, 15);
    const std::string body = host_bzip2(data, 1).substr(2);
    // The last byte always holds bits of the stream CRC, so every cut
    // loses something the decoder needs.
    for (size_t cut = 0; cut < body.size(); cut++) {
        const Decoded d = decode(body.substr(0, cut));
        EXPECT_TRUE(d.input_end) << "cut at " << cut << " of " << body.size();
        if (d.input_end && cut >= 2) {
            EXPECT_EQ(d.after, BZ2_INPUT_END) << "cut at " << cut;
        }
        EXPECT_EQ(bz2_decode_memory(body.data(), cut, data.size() + 1), nullptr) << cut;
    }
}

TEST(Bz2, FlippedBitsNeverPassUnnoticed)
{
    const std::string data = mixed_text(3000, 16) + random_bytes(500, 17);
    const std::string body = host_bzip2(data, 1).substr(2);
    int corrupt = 0, crc = 0;
    for (size_t bit = 0; bit < body.size() * 8; bit++) {
        std::string flipped = body;
        flipped[bit / 8] ^= char(0x80 >> (bit % 8));
        const Decoded d = decode(flipped, 4096, 8 << 20);
        const bool ok = d.start == 0 && !d.input_end && d.last > 0 && d.crc_ok;
        if (ok) {
            // Only the padding bits after the stream CRC may change freely.
            EXPECT_TRUE(d.bytes == data) << "bit " << bit;
        }
        if (d.last == BZ2_CORRUPT)
            corrupt++;
        if (d.last == BZ2_END)
            crc++;
    }
    // Both kinds of detection occur.
    EXPECT_GT(corrupt, 0);
    EXPECT_GT(crc, 0);
}

TEST(Bz2, MangledInputIsSafe)
{
    // Random damage of several bytes at once, random tails after a good
    // start, and pure noise after the header: any result but a crash.
    std::mt19937 rng(18);
    const std::string data = mixed_text(40000, 19);
    const std::string bodies[] = {host_bzip2(data, 1).substr(2), host_bzip2(data, 9).substr(2)};
    for (int round = 0; round < 1500; round++) {
        std::string s = bodies[round & 1];
        switch (round % 3) {
        case 0:
            for (int k = 0; k < 1 + int(rng() % 8); k++)
                s[rng() % s.size()] = char(rng());
            break;
        case 1: {
            const size_t keep = 2 + rng() % (s.size() - 2);
            s.resize(keep);
            s += random_bytes(rng() % 2000, rng());
            break;
        }
        default:
            s.assign(1, 'h');
            s += char('1' + rng() % 9);
            s += random_bytes(rng() % 5000, rng());
            break;
        }
        const Decoded d = decode(s, 1 + rng() % 70000, 16 << 20);
        if (d.start == 0 && !d.input_end && d.last > 0 && d.crc_ok) {
            EXPECT_TRUE(d.bytes == data) << "round " << round;
        }
        free(bz2_decode_memory(s.data(), s.size(), data.size() + 1));
    }
}

TEST(Bz2, PackedTextsOfTheBuild)
{
    // The generated usage block: one NUL-ended text per applet, the first
    // text starting right at the buffer.
    ASSERT_GT(applet_usage_packed_size, 2u);
    EXPECT_EQ(applet_usage_packed[0], 'h');
    char *texts = bz2_decode_memory(applet_usage_packed, applet_usage_packed_size,
                                    applet_usage_unpacked_size + 1);
    ASSERT_NE(texts, nullptr);
    unsigned nuls = 0;
    for (unsigned i = 0; i < applet_usage_unpacked_size; i++)
        nuls += texts[i] == '\0';
    EXPECT_EQ(nuls, applet_count);
    EXPECT_EQ(texts[applet_usage_unpacked_size - 1], '\0');
    EXPECT_EQ(texts[applet_usage_unpacked_size], '\0');
    free(texts);

    // Scripts: none packed yet gives NULL for every number; otherwise
    // 0 and 1 exist and nothing after them.
    EXPECT_EQ(applet_get_script_text(-1), nullptr);
    EXPECT_EQ(applet_get_script_text(2), nullptr);
    if (applet_scripts_packed_size == 0) {
        EXPECT_EQ(applet_get_script_text(0), nullptr);
        EXPECT_EQ(applet_get_script_text(1), nullptr);
    } else {
        EXPECT_NE(applet_get_script_text(0), nullptr);
        EXPECT_NE(applet_get_script_text(1), nullptr);
    }
}

TEST(Bz2, StateStaysSmall)
{
    // The record holds the tables; the block buffer is apart from it.
    EXPECT_LT(sizeof(Bz2Decoder), 48u * 1024);
}

}  // namespace
