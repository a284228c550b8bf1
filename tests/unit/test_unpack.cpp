// The unpacking library against streams made at test time by the host's
// gzip and bzip2 and by Python's zlib: every DEFLATE block type, gzip
// members and their header fields, and broken input of every kind, which
// must end in the decoder's message and never in a crash or a hang; then
// format detection, the decoder children and the whole-file reader.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "archivers/unpack/unpack.h"
#include "core/signals.h"
#include "support.h"

using unit_support::run_capturing;

namespace {

// A read error ends the loop just like end of file, so a failed read gives back the bytes
// collected so far. On a pipe this returns only once each write end is closed. The descriptor
// stays open and belongs to the caller.
std::string read_all_fd(int fd)
{
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    return s;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a missing
// result only shows when the caller compares the contents.
std::string read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {};
    std::string s = read_all_fd(fd);
    close(fd);
    return s;
}

// The fatal assertion leaves only this function, which has to return void for that; the calling
// test carries on after a failed open.
void write_file(const std::string &path, const std::string &data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
}

// A scratch directory, removed with its contents.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/pelmora-unpack-XXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

// Runs a shell command that turns dir/in into dir/out.
std::string convert(const std::string &data, const std::string &command)
{
    // The directory lives until the return value has been built, so out is read before the
    // destructor removes it.
    ScratchDir dir;
    write_file(dir.path + "/in", data);
    const std::string cmd = "cd " + dir.path + " && " + command;
    // A failing command is recorded but does not stop the test: the caller then gets whatever out
    // holds, or an empty string if it was never made.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return read_file(dir.path + "/out");
}

// With -n gzip stores no name and no time, so the header is exactly 10 bytes. first_block_type and
// the tests that cut or patch a member at fixed offsets depend on that.
std::string host_gzip(const std::string &data, int level)
{
    return convert(data, "gzip -" + std::to_string(level) + " -n -c in > out");
}

// Python's zlib: kind "stored", "fixed" or "dynamic"; wbits 31 makes a
// gzip member, -15 raw DEFLATE.
std::string py_deflate(const std::string &data, const std::string &kind, int wbits = 31)
{
    // The arguments are level, method, window bits, memory level and strategy. Level 0 gives
    // stored blocks and Z_FIXED forces the fixed codes; any other kind leaves the block type to
    // zlib, which is why EveryBlockType checks what came out.
    const std::string args = kind == "stored" ? "0, zlib.DEFLATED, W"
                             : kind == "fixed" ? "9, zlib.DEFLATED, W, 9, zlib.Z_FIXED"
                                               : "9, zlib.DEFLATED, W, 9";
    std::string script = "import zlib; d = open('in','rb').read(); c = zlib.compressobj(" +
                         args + "); open('out','wb').write(c.compress(d) + c.flush())";
    // W is a placeholder for the window bits. Nothing before it in the script has a capital W, so
    // the first match is the right one: "9, zlib.DEFLATED, W, 9" becomes "9, zlib.DEFLATED, 31,
    // 9".
    script.replace(script.find("W"), 1, std::to_string(wbits));
    // The script sits inside double quotes for the shell, so its own strings must keep to single
    // quotes.
    return convert(data, PELMORA_PYTHON " -c \"" + script + "\"");
}

// The same size gives the same text on each run. The line numbers go 0, 919, 838 and so on while
// the words around them repeat, so the result compresses well without being one constant line. The
// last line is cut to reach the exact size.
std::string text_data(size_t size)
{
    std::string s;
    unsigned n = 0;
    while (s.size() < size)
        s += "line " + std::to_string(n++ * 7919 % 1000) + " of some text that repeats\n";
    s.resize(size);
    return s;
}

// The generator's output is fixed by the standard for a given seed, so a failing input can be made
// again from its seed. The bytes hardly compress, in contrast to text_data.
std::string noise_bytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto &c : s)
        c = char(gen());
    return s;
}

// Returns a seekable descriptor that the caller must close. An empty string makes a fresh output
// file.
int temp_fd_with(const std::string &data)
{
    char name[] = "/tmp/pelmora-unpack-in-XXXXXX";
    const int fd = mkstemp(name);
    // The name goes at once and the file lasts only as long as its descriptor, so no path has to
    // be cleaned up.
    unlink(name);
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    // Writing left the offset at the end; without the rewind a decoder would see empty input.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// What one decoder run left behind. If the applet dies inside the decoder, result keeps its
// initial 0, so exit_code is needed to tell that from a successful empty output.
struct Decoded {
    int64_t result;
    std::string out;
    std::string err;
    int exit_code;  // -1 unless the applet died
};

// Runs decoder in this process on input, output to a file.
Decoded decode(UnpackDecoder decoder, const std::string &input, uint32_t signature_state = 0)
{
    const int in = temp_fd_with(input);
    const int out = temp_fd_with("");
    UnpackState state;
    unpack_state_clear(&state);
    // With 0 no magic counts as read yet, so the decoder has to take it from the input itself.
    state.signature_state = signature_state;
    state.input_fd = in;
    state.output_fd = out;
    int64_t result = 0;
    const auto outcome = run_capturing([&] { result = decoder(&state); });
    Decoded d{result, unit_support::read_from_start(out), outcome.err, outcome.code};
    close(in);
    close(out);
    return d;
}

Decoded gunzip(const std::string &input) { return decode(unpack_gz_stream, input); }

// Prefix from which the expected error texts are put together.
const std::string MSG = "pelmora: ";

// Type of the first DEFLATE block of a gzip member without optional fields.
unsigned first_block_type(const std::string &gz) { return (uint8_t(gz[10]) >> 1) & 3; }

}  // namespace

// ---- DEFLATE and gzip ---------------------------------------------------------

TEST(UnpackGzip, HostGzipLevels)
{
    const std::string text = text_data(150000);
    // The stretch of noise between two stretches of text gives the compressor cause to change its
    // block type within one member.
    const std::string mixed = text_data(50000) + noise_bytes(70000, 1) + text_data(9000);
    for (int level : {1, 9}) {
        for (const std::string *data : {&text, &mixed}) {
            const Decoded d = gunzip(host_gzip(*data, level));
            EXPECT_EQ(d.err, "");
            EXPECT_EQ(d.result, int64_t(data->size()));
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, here up to
            // 150000 bytes each.
            EXPECT_TRUE(d.out == *data) << "level " << level;
        }
    }
}

TEST(UnpackGzip, EveryBlockType)
{
    const std::string data = text_data(100000) + noise_bytes(40000, 2);
    const struct {
        const char *kind;
        unsigned type;
    } cases[] = {{"stored", 0}, {"fixed", 1}, {"dynamic", 2}};
    for (const auto &c : cases) {
        const std::string gz = py_deflate(data, c.kind);
        // A 10-byte header and an 8-byte trailer make 18, so a longer member has at least one byte
        // of block data. The check is fatal because first_block_type reads byte 10.
        ASSERT_GT(gz.size(), 18u);
        // Makes sure the compressor really chose the block type the case is named for; otherwise
        // the case could pass without reaching that part of the decoder. Only the first block is
        // looked at.
        EXPECT_EQ(first_block_type(gz), c.type) << c.kind;
        const Decoded d = gunzip(gz);
        EXPECT_EQ(d.err, "") << c.kind;
        EXPECT_EQ(d.result, int64_t(data.size())) << c.kind;
        EXPECT_TRUE(d.out == data) << c.kind;
    }
}

TEST(UnpackGzip, LargeRandomAndEmpty)
{
    // 3 << 20 is 3145728 bytes, many times the 32 KiB DEFLATE window, so the decoder has to flush
    // and reuse its window again and again.
    const std::string big = noise_bytes(3 << 20, 3);
    Decoded d = gunzip(host_gzip(big, 6));
    EXPECT_EQ(d.result, int64_t(big.size()));
    EXPECT_TRUE(d.out == big);

    // Success with no output is 0, which differs from the -1 of a failure.
    d = gunzip(host_gzip("", 9));
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.out, "");
}

TEST(UnpackGzip, MultiMemberAndTrailingData)
{
    const std::string a = text_data(40000), b = "second member\n";
    // Three members in a row, the last one empty. The result counts the output of the whole input:
    // 40000 + 14 = 40014.
    const std::string gz = host_gzip(a, 9) + py_deflate(b, "fixed") + host_gzip("", 1);
    Decoded d = gunzip(gz);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.result, int64_t(a.size() + b.size()));
    EXPECT_TRUE(d.out == a + b);

    // Bytes after a member that do not start another one are ignored.
    for (const std::string tail : {"garbage after the member", "\x1f", "\x1f\x8c junk"}) {
        // The tails stop being a member at different points: at the first magic byte, at the end
        // of input after a matching first byte, and at the second byte, 0x8c instead of 0x8b.
        d = gunzip(host_gzip(b, 6) + tail);
        EXPECT_EQ(d.err, "");
        EXPECT_EQ(d.result, int64_t(b.size()));
        EXPECT_EQ(d.out, b);
    }
}

TEST(UnpackGzip, HeaderFields)
{
    const std::string data = "payload of a member with every header field\n";
    // What remains is the compressed data and the trailer. The trailer stays valid behind another
    // header because its CRC and length cover only the uncompressed data.
    const std::string body = py_deflate(data, "dynamic").substr(10);  // without its header
    std::string header = std::string("\x1f\x8b\x08", 3);
    header += char(4 | 8 | 16 | 2);                       // FEXTRA FNAME FCOMMENT FHCRC
    // The time is stored low byte first, so 78 56 34 12 must come back as 0x12345678 in the check
    // below.
    header += std::string("\x78\x56\x34\x12\x00\x03", 6);  // mtime, XFL, OS
    // The literal is split because "\x00ab" would be read as one long hex escape. The NUL inside
    // the field shows that it is skipped by its length, 5, and not up to a terminator.
    header += std::string("\x05\x00" "ab\0cd", 7);         // 5-byte extra field with a NUL
    // The explicit length counts the NUL that ends the field: 8 characters and the terminator make
    // 9. The comment below is counted the same way.
    header += std::string("name.txt\0", 9);
    header += std::string("a comment\0", 10);
    header += std::string("\xaa\xbb", 2);  // header CRC, not checked
    // Flag bits beyond the known ones are ignored.
    std::string reserved = py_deflate(data, "fixed");
    // Byte 3 is the flag byte. 0xe0 sets its top three bits and leaves the flags for optional
    // fields clear, so the data still starts at byte 10.
    reserved[3] = char(0xe0);

    const std::string inputs[] = {header + body, reserved};
    for (const std::string &gz : inputs) {
        // The steps of decode are spelled out here because the test needs the state itself
        // afterwards, for modification_time.
        const int in = temp_fd_with(gz);
        const int out = temp_fd_with("");
        UnpackState state;
        unpack_state_clear(&state);
        state.input_fd = in;
        state.output_fd = out;
        int64_t result = 0;
        const auto outcome = run_capturing([&] { result = unpack_gz_stream(&state); });
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(result, int64_t(data.size()));
        EXPECT_EQ(unit_support::read_from_start(out), data);
        // Only the first input carries the time set above; comparing addresses tells which one
        // this is.
        if (&gz == &inputs[0]) {
            EXPECT_EQ(state.modification_time, 0x12345678u);
        }
        close(in);
        close(out);
    }
}

TEST(UnpackGzip, BrokenStreamsGiveTheirMessages)
{
    const std::string data = text_data(20000);
    const std::string gz = host_gzip(data, 9);
    const size_t n = gz.size();
    // Takes its string by value, so gz stays intact for the other cases.
    auto with = [](std::string s, size_t pos, char byte) {
        s[pos] = byte;
        return s;
    };
    // A stored block whose NLEN is not the complement of LEN.
    std::string bad_stored = py_deflate("abc", "stored");
    // After the 10-byte header come the block header in byte 10, LEN in bytes 11 and 12 and NLEN
    // in 13 and 14. For "abc" LEN is 3 and the low byte of NLEN is 0xfc, which the flip turns into
    // 0xfd.
    bad_stored[13] ^= 1;
    // A member that declares more than its input holds.
    std::string long_extra = std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\xff\x7f", 12) + "xyz";
    // Input that ends inside the compressed data is reported as an unexpected end, but inside the
    // header or trailer as corrupted data. The trailer is the CRC at n - 8 and the length at n -
    // 4, both low byte first. In the last case byte n - 1 turns the length 20000 into 16797216,
    // and the good member behind it must not hide the error. Literals with NULs need their
    // explicit lengths, or they would be cut at the first one.
    const struct {
        const char *name;
        std::string input;
        const char *message;
    } cases[] = {
        {"not gzip", "plain text", "invalid magic"},
        {"one byte", "\x1f", "invalid magic"},
        {"empty input", "", "invalid magic"},
        {"method 7", with(gz, 2, 7), "corrupted data"},
        {"header cut short", gz.substr(0, 6), "corrupted data"},
        {"name never ends", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03name", 14),
         "corrupted data"},
        {"comment never ends", std::string("\x1f\x8b\x08\x10\0\0\0\0\0\x03text", 14),
         "corrupted data"},
        {"extra field past the end", long_extra, "corrupted data"},
        {"header CRC missing", std::string("\x1f\x8b\x08\x02\0\0\0\0\0\x03\x01", 11),
         "corrupted data"},
        {"cut in the data", gz.substr(0, n / 2), "unexpected end of file"},
        {"cut after the header", gz.substr(0, 10), "unexpected end of file"},
        {"trailer cut short", gz.substr(0, n - 3), "corrupted data"},
        {"no trailer", gz.substr(0, n - 8), "corrupted data"},
        {"bad crc", with(gz, n - 8, char(gz[n - 8] ^ 0x40)), "crc error"},
        {"bad length", with(gz, n - 4, char(gz[n - 4] + 1)), "incorrect length"},
        {"block type 3", with(gz, 10, char(gz[10] | 6)), "corrupted data"},
        {"stored LEN/NLEN", bad_stored, "corrupted data"},
        {"bad first member, good second", with(gz, n - 1, 1) + gz, "incorrect length"},
    };
    for (const auto &c : cases) {
        const Decoded d = gunzip(c.input);
        EXPECT_EQ(d.result, -1) << c.name;
        EXPECT_EQ(d.err, MSG + c.message + "\n") << c.name;
        EXPECT_EQ(d.exit_code, -1) << c.name << ": a data error must not end the applet";
    }
}

TEST(UnpackGzip, BitFlipsNeverCrash)
{
    // Every single-bit flip of a small member, each block type: the decoder
    // either fails with one of its messages or (a flip in a field that is
    // not checked) produces the right bytes.
    const std::string data = text_data(3000) + noise_bytes(500, 4) + text_data(1000);
    // "invalid magic" is left out on purpose: the flips begin behind the two magic bytes, so that
    // message would be wrong here.
    const std::vector<std::string> known = {
        MSG + "corrupted data\n", MSG + "unexpected end of file\n", MSG + "crc error\n",
        MSG + "incorrect length\n"};
    for (const char *kind : {"stored", "fixed", "dynamic"}) {
        const std::string gz = py_deflate(data, kind);
        // Longer members are sampled at each seventh byte. That holds for the stored one, which
        // carries all 4500 data bytes uncompressed.
        const size_t step = gz.size() > 1500 ? 7 : 1;
        for (size_t pos = 2; pos < gz.size(); pos += step) {
            // Tries bits 0, 3 and 6 of each visited byte.
            for (int bit = 0; bit < 8; bit += 3) {
                std::string mangled = gz;
                mangled[pos] = char(mangled[pos] ^ (1 << bit));
                const Decoded d = gunzip(mangled);
                // Both outcomes are allowed, but success with different bytes is not: that would
                // mean damage got past the CRC and the length.
                if (d.result < 0) {
                    EXPECT_NE(std::find(known.begin(), known.end(), d.err), known.end())
                        << kind << " byte " << pos << ": " << d.err;
                } else {
                    EXPECT_TRUE(d.out == data) << kind << " byte " << pos;
                }
                EXPECT_EQ(d.exit_code, -1);
            }
        }
    }
}

TEST(UnpackGzip, RandomDeflateDataEndsInAnError)
{
    // Raw noise behind a valid gzip header.
    const std::string header("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    for (unsigned seed = 0; seed < 300; seed++) {
        // Sizes run from 200 to 4087 bytes. Noise can break the decoder's rules in several ways,
        // so the test asks for some message and not for a certain one.
        const Decoded d = gunzip(header + noise_bytes(200 + seed * 13, seed));
        EXPECT_EQ(d.result, -1) << seed;
        EXPECT_FALSE(d.err.empty()) << seed;
    }
}

TEST(UnpackGzip, DistanceBeforeTheStartIsCorrupt)
{
    // Fixed block: literal 'a', then a match of length 3 at distance 2,
    // one byte further back than anything produced.
    // bits: BFINAL 1, BTYPE 01; 'a' = 0x30+0x61 (8 bits); length 3 = code
    // 257 (7 bits 0000001); distance 2 = code 1 (5 bits 00001).
    std::vector<int> bits = {1, 1, 0};
    auto code = [&](unsigned value, int width) {  // Huffman codes go MSB first
        for (int i = width - 1; i >= 0; i--)
            bits.push_back((value >> i) & 1);
    };
    // Literals 0 to 143 have 8-bit fixed codes starting at 0x30, so 'a' (0x61) becomes 0x91.
    code(0x30 + 'a', 8);
    // Symbols 256 to 279 have 7-bit codes counted from 0, which makes 257 code 1 and the end of
    // block, 256, code 0.
    code(1, 7);
    code(1, 5);
    code(0, 7);  // end of block
    // 3 + 8 + 7 + 5 + 7 = 30 bits, rounded up to 4 bytes.
    std::string raw((bits.size() + 7) / 8, '\0');
    // DEFLATE fills each byte from its lowest bit. The first eight bits, 1 1 0 1 0 0 1 0, thus
    // become 0x4b.
    for (size_t i = 0; i < bits.size(); i++)
        raw[i / 8] = char(raw[i / 8] | bits[i] << (i % 8));
    const std::string header("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    // The zero bytes stand in the place of the trailer, so the input does not end early. A decoder
    // that let the distance pass would get as far as the CRC and report a different message.
    const Decoded d = gunzip(header + raw + std::string(8, '\0'));
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.err, MSG + "corrupted data\n");
}

TEST(UnpackGzip, WriteFailure)
{
    const int in = temp_fd_with(host_gzip("some bytes", 9));
    // This device can be opened for writing, but each write to it fails with ENOSPC.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    UnpackState state;
    unpack_state_clear(&state);
    state.input_fd = in;
    state.output_fd = full;
    int64_t result = 0;
    const auto outcome = run_capturing([&] { result = unpack_gz_stream(&state); });
    // A failed write comes back to the caller as -1, like a data error.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(outcome.err, MSG + "write: No space left on device\n");
    close(in);
    close(full);
}

TEST(UnpackZipMember, RawDeflateWithSizeLimit)
{
    const std::string data = text_data(70000);
    const std::string raw = py_deflate(data, "dynamic", -15);
    // Clears the state, runs the decoder and leaves the state to the caller, who looks at its
    // fields and must close both descriptors before the next run opens new ones.
    auto run = [&](const std::string &input, uint64_t limit, UnpackState *state) {
        unpack_state_clear(state);
        state->input_fd = temp_fd_with(input);
        state->output_fd = temp_fd_with("");
        // The number of compressed bytes the decoder may take from the input.
        state->compressed_left = limit;
        int64_t result = 0;
        const auto outcome =
            run_capturing([&] { result = unpack_inflate_zip_member(state); });
        return std::make_pair(result, outcome.err);
    };
    UnpackState state;
    // Followed by the next member's bytes, which must not be read.
    auto [result, err] = run(raw + "NEXT", raw.size(), &state);
    EXPECT_EQ(err, "");
    EXPECT_EQ(result, int64_t(data.size()));
    EXPECT_EQ(state.bytes_out, data.size());
    EXPECT_EQ(unit_support::read_from_start(state.output_fd), data);
    // The reference starts with all bits set and is not inverted at the end, so member_crc is
    // expected to hold the raw register and not the finished CRC-32 that a ZIP file stores.
    uint32_t crc = 0xffffffff;
    for (unsigned char c : data) {  // bitwise CRC-32 as the reference
        crc ^= c;
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied only for a set bit.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    EXPECT_EQ(state.member_crc, uint32_t(crc));
    // The buffer is larger than the four bytes of "NEXT", so the count shows both kinds of error:
    // fewer than 4 if the decoder read too far, more if it stopped early.
    char rest[8] = {};
    EXPECT_EQ(read(state.input_fd, rest, sizeof rest), 4);
    close(state.input_fd);
    close(state.output_fd);

    // A compressed size that ends before the end of the block.
    std::tie(result, err) = run(raw, raw.size() - 5, &state);
    // The file still holds the missing five bytes, so the failure has to come from the limit and
    // not from the end of the file.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, MSG + "unexpected end of file\n");
    close(state.input_fd);
    close(state.output_fd);
}

// ---- bzip2 --------------------------------------------------------------------

TEST(UnpackBzip2, StreamsConcatenatedAndTrailing)
{
    const std::string a = text_data(150000), b = noise_bytes(5000, 5);
    // The two levels use different block sizes, 900k and 100k, so the second stream must be set up
    // from its own header and not with the first one's settings.
    const std::string bz = convert(a, "bzip2 -9 -c in > out") + convert(b, "bzip2 -1 -c in > out");
    Decoded d = decode(unpack_bz2_stream, bz);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.result, int64_t(a.size() + b.size()));
    EXPECT_TRUE(d.out == a + b);

    d = decode(unpack_bz2_stream, convert(b, "bzip2 -c in > out") + "trailing");
    EXPECT_EQ(d.result, int64_t(b.size()));

    std::string cut = convert(a, "bzip2 -c in > out");
    d = decode(unpack_bz2_stream, cut.substr(0, cut.size() / 2));
    // Unlike the gzip decoder, this one passes its own error codes on: -3 here for input that
    // stops halfway, -2 below for a bad header behind "BZ". Input without that magic gives -1.
    EXPECT_EQ(d.result, -3);
    EXPECT_EQ(d.err, MSG + "bunzip error -3\n");

    d = decode(unpack_bz2_stream, "BZx9");
    EXPECT_EQ(d.result, -2);
    EXPECT_EQ(d.err, MSG + "bunzip error -2\n");

    d = decode(unpack_bz2_stream, "PK\3\4");
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.err, MSG + "invalid magic\n");
}

// ---- Detection and the decoder children ---------------------------------------

TEST(UnpackDetect, ChoosesByMagic)
{
    // signature_state is the number of bytes consumed. Two settle most formats; a start of fd 37
    // makes the detector read four more, and these count as consumed even when they turn out not
    // to be xz. The xz literals are split because the 7 would otherwise belong to the hex escape.
    const struct {
        std::string bytes;
        UnpackDecoder decoder;
        uint32_t signature_state;
    } cases[] = {
        {"\x1f\x8b rest", unpack_gz_stream, 2},
        {"BZh9", unpack_bz2_stream, 2},
        {"\x1f\x9d\x90", unpack_z_stream, 2},
        {std::string("\xfd" "7zXZ\0\0", 7), unpack_xz_stream, 6},
        {std::string("\xfd" "7zXY\0\0", 7), nullptr, 6},
        {"plain text", nullptr, 2},
    };
    for (const auto &c : cases) {
        const int fd = temp_fd_with(c.bytes);
        UnpackState *state = nullptr;
        // With 0 as second argument an unknown format is no error: the state comes back with a
        // null decoder and no message. The loop below passes 1, which ends the applet instead.
        const auto outcome = run_capturing([&] { state = unpack_detect_format(fd, 0); });
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(state->decoder, c.decoder) << c.bytes;
        EXPECT_EQ(state->signature_state, c.signature_state) << c.bytes;
        // The consumed bytes are kept in the state, so a caller can still get at them when no
        // decoder fits.
        EXPECT_EQ(memcmp(state->signature_bytes, c.bytes.data(), c.signature_state), 0);
        // The detector does not seek back; whoever reads on starts behind the signature.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(c.signature_state));
        // The state is allocated by the detector and owned by the caller.
        free(state);
        close(fd);
    }

    for (const std::string bytes : {"plain", "x"}) {
        const int fd = temp_fd_with(bytes);
        const auto outcome = run_capturing([&] { unpack_detect_format(fd, 1); });
        EXPECT_EQ(outcome.code, 1);
        // One byte is too few to judge any magic, so "x" gives a different message from "plain".
        EXPECT_EQ(outcome.err,
                  MSG + (bytes.size() < 2 ? "short read\n" : "no gzip/bzip2/xz magic\n"));
        close(fd);
    }
}

TEST(UnpackDetect, CheckSignature)
{
    static const uint8_t gz[2] = {0x1f, 0x8b};
    UnpackState state;
    unpack_state_clear(&state);
    // The file holds nothing but the two magic bytes, so the second check below would fail if it
    // tried to read again.
    state.input_fd = temp_fd_with("\x1f\x8b");
    int r = 0;
    auto outcome = run_capturing([&] { r = unpack_check_signature(&state, gz); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(state.signature_state, 2u);
    // Consumed already: nothing is read.
    outcome = run_capturing([&] { r = unpack_check_signature(&state, gz); });
    EXPECT_EQ(r, 0);
    close(state.input_fd);

    // Clearing resets signature_state; with the 2 left from before, the one-byte input would not
    // be read at all.
    unpack_state_clear(&state);
    state.input_fd = temp_fd_with("\x1f");
    outcome = run_capturing([&] { r = unpack_check_signature(&state, gz); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(outcome.err, MSG + "invalid magic\n");
    close(state.input_fd);
}

namespace {

// Waits for the decoder children and returns the failure word.
int reap_failure_word()
{
    // Cleared before waiting so that an earlier value is not taken for this child's failure, and
    // again afterwards so that none is left for the next test.
    sig_last_caught = 0;
    unpack_reap_children(0);
    const int word = sig_last_caught;
    sig_last_caught = 0;
    return word;
}

}  // namespace

TEST(UnpackChildren, OpenFileAutodetect)
{
    ScratchDir dir;
    const std::string data = text_data(200000);
    // A failure of -1 means that no child was started, so there is nothing to reap.
    const struct {
        const char *name;
        std::string content;
        int failure;
    } cases[] = {
        {"a.gz", host_gzip(data, 9), 0},
        {"a.bz2", convert(data, "bzip2 -c in > out"), 0},
        {"a.txt", data, -1},  // plain: no child
    };
    for (const auto &c : cases) {
        const std::string path = dir.path + "/" + c.name;
        write_file(path, c.content);
        int fd = -1;
        const auto outcome = run_capturing([&] { fd = unpack_open_file_autodetect(path.c_str(), 0); });
        ASSERT_GE(fd, 0) << c.name;
        // The output is read to its end before the children are reaped, since a child with much
        // output still unread may not be able to finish.
        EXPECT_TRUE(read_all_fd(fd) == data) << c.name;
        close(fd);
        if (c.failure >= 0) {
            EXPECT_EQ(reap_failure_word(), c.failure) << c.name;
        }
        EXPECT_EQ(outcome.err, "");
    }
    EXPECT_EQ(unpack_open_file_autodetect((dir.path + "/missing").c_str(), 0), -1);
}

TEST(UnpackChildren, FailedChildSetsTheFailureWord)
{
    std::string gz = host_gzip(text_data(5000), 9);
    // The trailer's last eight bytes begin with the CRC, so size - 6 is its third byte.
    gz[gz.size() - 6] ^= 0x10;  // CRC
    const int fd = temp_fd_with(gz);
    // Reaping happens inside the capture as well, so the child has written its message before the
    // capture ends.
    const auto outcome = run_capturing([&] {
        // 0 says that a decoder was started, and fd now delivers its output; 1, as in the next
        // test, says that none fitted.
        EXPECT_EQ(unpack_fd_autodetect(fd, 1), 0);
        (void)read_all_fd(fd);
        // The bytes arrive before the CRC is checked, so the reader cannot see the fault in the
        // data. Only the failure word tells.
        EXPECT_EQ(reap_failure_word(), 1);
    });
    EXPECT_EQ(outcome.err, MSG + "crc error\n");
    close(fd);
}

TEST(UnpackChildren, ForkWithSignatureCheckedByTheChild)
{
    const std::string data = "through a pipe\n";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string gz = host_gzip(data, 1);
    // Nobody reads the pipe yet; the write does not block because the member is small enough for
    // the pipe's buffer.
    ASSERT_EQ(write(fds[1], gz.data(), gz.size()), ssize_t(gz.size()));
    // Without this the input would never reach its end for a reader.
    close(fds[1]);
    // The magic is still in the pipe at this point, so reading it is left to the child. Afterwards
    // the same descriptor number gives the decoded data.
    unpack_fork_decoder(fds[0], 0, unpack_gz_stream);
    EXPECT_EQ(read_all_fd(fds[0]), data);
    close(fds[0]);
    EXPECT_EQ(reap_failure_word(), 0);

    // Plain data on a pipe loses its first two bytes when no decoder fits.
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "plain", 5), 5);
    close(fds[1]);
    EXPECT_EQ(unpack_fd_autodetect(fds[0], 0), 1);
    // A pipe cannot be rewound, so the "pl" taken for detection is gone.
    EXPECT_EQ(read_all_fd(fds[0]), "ain");
    close(fds[0]);
}

// ---- Whole-file reader and the memory output ----------------------------------

TEST(UnpackMemory, FileReadMaybeCompressed)
{
    ScratchDir dir;
    // Exactly 11 bytes, so the limits 11 and 10 below are a perfect fit and one too few.
    const std::string eleven = "eleven byte";
    write_file(dir.path + "/m.gz", host_gzip(eleven, 9));
    write_file(dir.path + "/plain", eleven);
    write_file(dir.path + "/empty.gz", host_gzip("", 9));
    std::string bad = host_gzip(eleven, 9);
    bad[bad.size() - 8] ^= 1;
    write_file(dir.path + "/bad.gz", bad);

    // The limit works differently by kind of file: a plain file is cut to it and succeeds, "eleve"
    // for 5, while compressed data that does not fit is an error with no result. A missing file
    // gives null without a message.
    const struct {
        const char *name;
        size_t limit;  // 0: no limit pointer
        const char *expect;  // NULL: no result
        std::string err;
    } cases[] = {
        {"m.gz", 0, "eleven byte", ""},
        {"m.gz", 11, "eleven byte", ""},
        {"m.gz", 10, nullptr, MSG + "buffer 10 too small\n" + MSG + "read error from '%s'\n"},
        {"plain", 0, "eleven byte", ""},
        {"plain", 5, "eleve", ""},
        {"empty.gz", 0, "", ""},
        {"bad.gz", 0, nullptr, MSG + "crc error\n" + MSG + "read error from '%s'\n"},
        {"missing", 0, nullptr, ""},
    };
    for (const auto &c : cases) {
        const std::string path = dir.path + "/" + c.name;
        // A copy, because the call overwrites the limit with the length of the result.
        size_t limit = c.limit;
        char *got = nullptr;
        const auto outcome = run_capturing(
            [&] { got = file_read_maybe_compressed(path.c_str(), c.limit ? &limit : nullptr); });
        std::string err = c.err;
        // The scratch path is known only at run time, so it is filled into the expected text here.
        if (const size_t at = err.find("%s"); at != std::string::npos)
            err.replace(at, 2, path);
        EXPECT_EQ(outcome.err, err) << c.name;
        if (!c.expect) {
            EXPECT_EQ(got, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(got, nullptr) << c.name;
        // Also relies on the reader putting a NUL behind the data.
        EXPECT_STREQ(got, c.expect) << c.name;
        if (c.limit) {
            EXPECT_EQ(limit, strlen(c.expect)) << c.name;
        }
        free(got);
    }
}

// Many files read in turn: xz output that stays within the decoder's
// window is lent, not copied; a window that wraps, a second block or
// stream, and the size limit all fall back to a buffer of the caller's.
// Plain files share one buffer that grows as needed.
TEST(UnpackMemory, FileReadBorrowLendsItsBuffers)
{
    ScratchDir dir;
    // The dictionary of xz -0 is 256 KiB, so 50000 bytes stay within it, while 150000 bytes go
    // past the 64 KiB set for wraps.xz.
    const std::string small = text_data(50000), big = text_data(150000);
    const std::string other = noise_bytes(3000, 7) + text_data(9000);
    write_file(dir.path + "/small.xz", convert(small, "xz -0 --check=crc32 -c in > out"));
    write_file(dir.path + "/other.xz", convert(other, "xz -0 -c in > out"));
    write_file(dir.path + "/wraps.xz", convert(big, "xz --lzma2=dict=64KiB -c in > out"));
    // 150000 bytes in blocks of 40000 make four blocks, the last of 30000.
    write_file(dir.path + "/blocks.xz", convert(big, "xz -0 --block-size=40000 -c in > out"));
    write_file(dir.path + "/streams.xz",
               convert(small, "xz -0 -c in > out") + convert(other, "xz -0 -c in > out"));
    write_file(dir.path + "/empty.xz", convert("", "xz -0 -c in > out"));
    write_file(dir.path + "/plain", other);
    write_file(dir.path + "/plain.big", big);
    std::string bad = convert(small, "xz -0 --check=crc32 -c in > out");
    bad[bad.size() / 2] ^= 0x10;
    write_file(dir.path + "/bad.xz", bad);

    const std::string both = small + other, empty, start = other.substr(0, 100);
    // The order matters: files that can be lent come again after ones that fell back to a separate
    // buffer and after failed reads, so a decoder or buffer left in a bad state would show up in a
    // later row.
    const struct {
        const char *name;
        size_t limit;
        const std::string *expect;  // NULL: no result
        bool borrowed;
        std::string err;
    } cases[] = {
        {"small.xz", 1 << 20, &small, true, ""},
        {"other.xz", 1 << 20, &other, true, ""},
        {"small.xz", 50000, &small, true, ""},
        {"wraps.xz", 1 << 20, &big, false, ""},
        {"blocks.xz", 1 << 20, &big, false, ""},
        {"small.xz", 1 << 20, &small, true, ""},
        {"streams.xz", 1 << 20, &both, false, ""},
        {"plain", 1 << 20, &other, true, ""},
        {"plain.big", 1 << 20, &big, true, ""},
        {"plain", 100, &start, true, ""},
        {"empty.xz", 1 << 20, &empty, false, ""},
        {"small.xz", 49999, nullptr, false, "buffer 49999 too small"},
        {"wraps.xz", 100000, nullptr, false, "buffer 100000 too small"},
        {"bad.xz", 1 << 20, nullptr, false, "corrupted data"},
        {"other.xz", 1 << 20, &other, true, ""},
    };
    for (const auto &c : cases) {
        const std::string path = dir.path + "/" + c.name;
        size_t limit = c.limit;
        // Starts as the opposite of what is expected, so a call that never sets the flag fails the
        // check.
        bool borrowed = !c.borrowed;
        char *got = nullptr;
        const auto outcome = run_capturing(
            [&] { got = file_read_maybe_compressed_borrow(path.c_str(), &limit, &borrowed); });
        const std::string err =
            c.err.empty() ? "" : MSG + c.err + "\n" + MSG + "read error from '" + path + "'\n";
        EXPECT_EQ(outcome.err, err) << c.name;
        // Checked for failed reads too, which must report false.
        EXPECT_EQ(borrowed, c.borrowed) << c.name;
        if (!c.expect) {
            EXPECT_EQ(got, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(got, nullptr) << c.name;
        EXPECT_EQ(limit, c.expect->size()) << c.name;
        // A lent buffer is compared by its length, since a terminator is only expected behind a
        // buffer of the caller's own. The comparison must come before the next read, which may
        // reuse the memory.
        EXPECT_TRUE(std::string(got, limit) == *c.expect) << c.name;
        // Only a buffer that was not lent belongs to the caller; freeing a lent one would break
        // the reads that follow.
        if (!borrowed) {
            EXPECT_EQ(got[limit], '\0') << c.name;
            free(got);
        }
    }
}

TEST(UnpackMemory, WriteCollectsWithinTheLimit)
{
    UnpackState state;
    unpack_state_clear(&state);
    // Makes unpack_write collect into memory_buffer. The two writes, 3 + 5, fill the limit
    // exactly, which must still succeed.
    state.memory_limit = 8;
    ssize_t r = 0;
    auto outcome = run_capturing([&] {
        EXPECT_EQ(unpack_write(&state, "abc", 3), 3);
        r = unpack_write(&state, "defgh", 5);
    });
    EXPECT_EQ(r, 5);
    EXPECT_EQ(state.memory_length, 8u);
    // Comparing as a C string needs a NUL behind the eight bytes, so the terminator does not count
    // towards the limit.
    EXPECT_STREQ(reinterpret_cast<char *>(state.memory_buffer), "abcdefgh");
    outcome = run_capturing([&] { r = unpack_write(&state, "i", 1); });
    EXPECT_EQ(r, -1);
    // After going over the limit nothing of the collected data remains, and the test has nothing
    // to free.
    EXPECT_EQ(state.memory_buffer, nullptr);
    EXPECT_EQ(outcome.err, MSG + "buffer 8 too small\n");

    // The state is not cleared in between, so this write fails as well, and here the failure ends
    // the applet with code 1.
    outcome = run_capturing([&] { unpack_write_or_die(&state, "j", 1); });
    EXPECT_EQ(outcome.code, 1);
}
