// Message digests and CRC-32: the standards' example values, and random
// inputs of awkward sizes fed in pieces, checked against python3's hashlib
// and zlib.crc32 at test time.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/digest.h"
#include "support.h"

namespace {

// Names the algorithms for the helpers below, which turn each value into the matching init, update
// and finish calls.
enum class Alg { md5, sha1, sha256, sha512, sha3_224, sha3_256, sha3_384, sha3_512 };

// What the helpers need to know about an algorithm. A sha3_rate of 0 also marks the ones that are
// not SHA-3, and digest_hex picks its update and finish routines by it.
struct AlgInfo {
    Alg alg;
    const char *name;  // hashlib's name
    unsigned size;     // digest bytes
    uint32_t sha3_rate;
};

// A new algorithm needs a row here, or info() aborts. The name must be one hashlib knows, because
// it is also the key under which python3's answers are looked up.
const AlgInfo algorithms[] = {
    {Alg::md5, "md5", 16, 0},
    {Alg::sha1, "sha1", 20, 0},
    {Alg::sha256, "sha256", 32, 0},
    {Alg::sha512, "sha512", 64, 0},
    {Alg::sha3_224, "sha3_224", 28, SHA3_224_RATE},
    {Alg::sha3_256, "sha3_256", 32, SHA3_256_RATE},
    {Alg::sha3_384, "sha3_384", 48, SHA3_384_RATE},
    {Alg::sha3_512, "sha3_512", 64, SHA3_512_RATE},
};

// Returns a reference into the constant table, so it stays valid. A missing row ends the program,
// as there is no entry to hand back.
const AlgInfo &info(Alg a)
{
    for (const AlgInfo &i : algorithms)
        if (i.alg == a)
            return i;
    abort();
}

std::string hex(const uint8_t *p, size_t n)
{
    return unit_support::to_hex(p, n);
}

// The digest of data, given to the update routine in pieces whose sizes
// repeat the cycle (a size above what is left takes the rest; an empty
// cycle or {0} means one update with everything).
std::string digest_hex(Alg a, const std::string &data, const std::vector<size_t> &cycle)
{
    const AlgInfo &ai = info(a);
    DigestCtx64 c64;
    DigestCtx128 c128;
    DigestCtxKeccak ck;
    if (a == Alg::md5)
        digest_md5_init(&c64);
    else if (a == Alg::sha1)
        digest_sha1_init(&c64);
    else if (a == Alg::sha256)
        digest_sha256_init(&c64);
    else if (a == Alg::sha512)
        digest_sha512_init(&c128);
    else {
        // The order matters: init sets the rate of SHA3-512, so the rate of the wanted variant has
        // to be written after it and before the first update.
        digest_sha3_init(&ck);
        ck.input_block_bytes = ai.sha3_rate;
    }
    const bool whole = cycle.empty() || (cycle.size() == 1 && cycle[0] == 0);
    size_t pos = 0, k = 0;
    // The loop runs at least once, so empty input still makes one update with zero bytes. Ten
    // bytes with a cycle of {7} go in as 7 and 3. A zero inside a longer cycle makes an empty
    // update and moves on to the next size; alone it would never advance, which is why {0} is
    // treated as one whole update.
    do {
        const size_t n = whole ? data.size() : std::min(cycle[k++ % cycle.size()], data.size() - pos);
        const char *p = data.data() + pos;
        // MD5, SHA-1 and SHA-256 share one context type and one update routine; the init call has
        // already chosen the block function.
        if (a == Alg::sha512)
            digest_sha512_update(&c128, p, n);
        else if (ai.sha3_rate)
            digest_sha3_update(&ck, p, n);
        else
            digest_update_block64(&c64, p, n);
        pos += n;
    } while (pos < data.size());

    // 64 bytes hold the longest digest. The SHA-3 finish is expected to return 64 for every
    // variant, and the digest is the first ai.size bytes of what it wrote. Any other return is
    // turned into 0 so that the size check fails.
    uint8_t out[64] = {};
    unsigned written;
    if (a == Alg::md5)
        written = digest_md5_final(&c64, out);
    else if (a == Alg::sha512)
        written = digest_sha512_final(&c128, out);
    else if (ai.sha3_rate)
        written = digest_sha3_final(&ck, out) == 64 ? ai.size : 0;
    else
        written = digest_sha1_sha256_final(&c64, out);
    EXPECT_EQ(written, ai.size) << ai.name;
    return hex(out, ai.size);
}

// A fixed piece size, repeated until the data is used up. The default 0 feeds everything in one
// update.
std::string digest_hex(Alg a, const std::string &data, size_t piece = 0)
{
    return digest_hex(a, data, std::vector<size_t>{piece});
}

// 56 bytes, and 112 in the string below. With the padding byte and the length field neither fits
// one block (56 + 1 + 8 is 65, 112 + 1 + 16 is 129), so the finish routine has to process an extra
// block.
const std::string bits448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string bits896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";

struct Known {
    Alg alg;
    std::string input;
    const char *digest;
};

// Runs each published value twice, in one update and in pieces of 7 bytes. As 7 divides none of
// the block sizes, pieces straddle block ends at changing offsets: nine of them make 63 bytes and
// the tenth crosses 64.
TEST(Digest, KnownAnswers)
{
    const std::string million(1000000, 'a');
    const Known table[] = {
        // RFC 1321, appendix A.5.
        {Alg::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Alg::md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {Alg::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Alg::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {Alg::md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {Alg::md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {Alg::md5, "1234567890123456789012345678901234567890123456789012345678901234567890"
                   "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180-4 examples.
        {Alg::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Alg::sha1, bits448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {Alg::sha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {Alg::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Alg::sha256, bits448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Alg::sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {Alg::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {Alg::sha512, bits896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {Alg::sha512, million,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
        // FIPS 202 examples (SHA3-512 with the rate left as init sets it).
        {Alg::sha3_512, "",
         "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
         "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
        {Alg::sha3_512, "abc",
         "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
         "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
        {Alg::sha3_224, "abc", "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
        {Alg::sha3_256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {Alg::sha3_256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {Alg::sha3_256, bits448, "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {Alg::sha3_384, "abc",
         "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b2"
         "98d88cea927ac7f539f1edf228376d25"},
        {Alg::sha3_256, million, "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    };
    for (const Known &k : table) {
        EXPECT_EQ(digest_hex(k.alg, k.input), k.digest)
            << info(k.alg).name << " of " << k.input.size() << " bytes";
        // The same in awkward pieces.
        EXPECT_EQ(digest_hex(k.alg, k.input, 7), k.digest) << info(k.alg).name;
    }
}

TEST(Digest, Sha3InitSetsTheSha3_512Rate)
{
    DigestCtxKeccak ctx;
    // Fills the record with a nonzero pattern first, so a field that init leaves untouched can't
    // pass for zero by chance. The expected rate of 72 is the 200-byte state less twice the
    // 64-byte digest.
    memset(&ctx, 0xa5, sizeof ctx);
    digest_sha3_init(&ctx);
    EXPECT_EQ(ctx.input_block_bytes, 72u);
    EXPECT_EQ(ctx.bytes_queued, 0u);
    for (uint64_t lane : ctx.state)
        EXPECT_EQ(lane, 0u);
}

// One record is initialised for SHA-1 and then for SHA-256, so the second init must replace the
// block function. If it didn't, the shared finish routine would take the context for the wrong
// algorithm.
TEST(Digest, ContextRecordsInCallerStorage)
{
    // The finish routine tells SHA-1 from SHA-256 by the block function.
    DigestCtx64 ctx;
    digest_sha1_init(&ctx);
    EXPECT_EQ(ctx.process_block, &digest_sha1_block);
    EXPECT_EQ(ctx.hash[4], 0xc3d2e1f0u);
    digest_sha256_init(&ctx);
    EXPECT_EQ(ctx.process_block, &digest_sha256_block);
    DigestCtx128 c512;
    digest_sha512_init(&c512);
    // The upper half of SHA-512's first start word equals the first start word of SHA-256, so the
    // shift checks that the 64-bit constants are stored in full.
    EXPECT_EQ(c512.hash[0] >> 32, 0x6a09e667u);
    EXPECT_EQ(c512.total64[0] | c512.total64[1], 0u);
}

// The byte count is 128 bits wide in two words, the low one first. It is set by hand because no
// test can feed 2^64 bytes. Ten bytes from 4 short of the wrap leave 6 in the low word and carry 1
// into the high one.
TEST(Digest, Sha512CountCarriesIntoHighWord)
{
    DigestCtx128 ctx;
    digest_sha512_init(&ctx);
    ctx.total64[0] = ~uint64_t(0) - 3;  // 4 bytes short of the carry
    digest_sha512_update(&ctx, "0123456789", 10);
    EXPECT_EQ(ctx.total64[1], 1u);
    EXPECT_EQ(ctx.total64[0], 6u);
}

// The second argument picks the bit order: 0 builds the reflected table, 1 the MSB-first one,
// whose entry 1 is the polynomial 0x04c11db7 itself. Given storage is filled and returned; with
// null the table is allocated and the caller frees it.
TEST(Crc32, Tables)
{
    Crc32Table reflected, msb;
    EXPECT_EQ(digest_crc32_table_build(&reflected, 0), &reflected);
    EXPECT_EQ(digest_crc32_table_build(&msb, 1), &msb);
    EXPECT_EQ(reflected.entry[0], 0u);
    EXPECT_EQ(reflected.entry[1], 0x77073096u);
    EXPECT_EQ(reflected.entry[255], 0x2d02ef8du);
    EXPECT_EQ(msb.entry[0], 0u);
    EXPECT_EQ(msb.entry[1], 0x04c11db7u);
    EXPECT_EQ(msb.entry[255], 0xb1f740b4u);

    Crc32Table *heap = digest_crc32_table_build(nullptr, 1);
    EXPECT_EQ(memcmp(heap, &msb, sizeof msb), 0);
    free(heap);
    Crc32Table *plain = digest_crc32_table_new();
    EXPECT_EQ(memcmp(plain, &reflected, sizeof reflected), 0);
    free(plain);
    // This table is also stored in g_crc32_table. It is not freed here, since the global would be
    // left pointing at released memory.
    Crc32Table *shared = digest_crc32_table_new_shared();
    EXPECT_EQ(g_crc32_table, shared);
    EXPECT_EQ(memcmp(shared, &reflected, sizeof reflected), 0);
}

TEST(Crc32, CheckValues)
{
    // The catalogue check values over "123456789": gzip's CRC-32, and the
    // MSB-first CRC with (bzip2) and without (MPEG-2) the final complement.
    Crc32Table reflected, msb;
    digest_crc32_table_build(&reflected, 0);
    digest_crc32_table_build(&msb, 1);
    // The update routines neither preset nor complement the value, so the caller starts with all
    // ones and inverts at the end. For the MSB-first pair the two results are complements of each
    // other: 0x0376e6e7 and 0xfc891918.
    EXPECT_EQ(~digest_crc32_update_lsb(0xffffffff, "123456789", 9, &reflected), 0xcbf43926u);
    EXPECT_EQ(~digest_crc32_update_msb(0xffffffff, "123456789", 9, &msb), 0xfc891918u);
    EXPECT_EQ(digest_crc32_update_msb(0xffffffff, "123456789", 9, &msb), 0x0376e6e7u);
    // No inversion inside: an empty update hands the start value back.
    EXPECT_EQ(digest_crc32_update_lsb(0x12345678, "", 0, &reflected), 0x12345678u);
}

// ---- random inputs against python3 ----

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &data)
    {
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // chose.
        char name[] = "/tmp/pelmora-digest-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()))
            ADD_FAILURE() << "temp file";
        if (fd >= 0)
            close(fd);
        path = name;
    }
    // The file lives exactly as long as the object, so the object has to outlast the python3 run
    // that reads it.
    ~TempFile() { unlink(path.c_str()); }
};

// path -> (algorithm name -> hex digest), "crc32" holding zlib.crc32.
std::map<std::string, std::map<std::string, std::string>> python_digests(
    const std::vector<std::string> &paths)
{
    // The script stands in single quotes for the shell and so uses only double quotes itself. One
    // python3 process handles all the files. The paths are appended unquoted, which works because
    // the temporary names contain no blanks or shell characters.
    std::string cmd =
        PELMORA_PYTHON " -c 'import hashlib, sys, zlib\n"
        "for p in sys.argv[1:]:\n"
        "    d = open(p, \"rb\").read()\n"
        "    for a in (\"md5\", \"sha1\", \"sha256\", \"sha512\", \"sha3_224\", \"sha3_256\","
        " \"sha3_384\", \"sha3_512\"):\n"
        "        print(p, a, hashlib.new(a, d).hexdigest())\n"
        "    print(p, \"crc32\", \"%08x\" % zlib.crc32(d))\n"
        "'";
    for (const std::string &p : paths)
        cmd += " " + p;
    std::map<std::string, std::map<std::string, std::string>> out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "popen python3";
        return out;
    }
    // The widths in the format are one below the array sizes, leaving room for the terminating
    // zero. The longest value is a 64-byte digest, 128 hex digits.
    char path[256], alg[32], value[160];
    while (fscanf(f, "%255s %31s %159s", path, alg, value) == 3)
        out[path][alg] = value;
    EXPECT_EQ(pclose(f), 0) << "python3 failed";
    return out;
}

TEST(Digest, RandomInputsMatchPython)
{
    // Sizes around every block and padding boundary, and some large ones.
    const size_t sizes[] = {0,   1,   3,   55,  56,  63,   64,   65,    71,        72,       73,
                            103, 104, 105, 111, 112, 119,  120,  127,   128,       129,      135,
                            136, 137, 143, 144, 145, 1000, 4096, 65553, 3145733,   8388611};
    const size_t pieces[] = {0, 1, 63, 64, 65, 127, 129, 4093};
    // The fixed seed gives the same inputs on every run, so a mismatch can be repeated.
    std::mt19937 rng(20260214);
    std::vector<std::string> inputs;
    // Held by pointer because TempFile deletes its file when destroyed. If the vector stored the
    // objects themselves, growing would copy them and destroy the old ones, and the files would be
    // gone before python3 opened them.
    std::vector<std::unique_ptr<TempFile>> files;
    std::vector<std::string> paths;
    for (size_t n : sizes) {
        std::string data(n, '\0');
        for (char &c : data)
            c = char(rng());
        files.push_back(std::make_unique<TempFile>(data));
        paths.push_back(files.back()->path);
        inputs.push_back(std::move(data));
    }
    auto expected = python_digests(paths);
    // Stops here if python3 gave no output or left out a file; otherwise the lookups below would
    // create empty entries and fail one by one.
    ASSERT_EQ(expected.size(), inputs.size());

    Crc32Table table;
    digest_crc32_table_build(&table, 0);
    for (size_t i = 0; i < inputs.size(); i++) {
        const std::string &data = inputs[i];
        auto &want = expected[paths[i]];
        for (const AlgInfo &a : algorithms) {
            for (size_t piece : pieces) {
                if (piece == 1 && data.size() > 70000)
                    continue;  // byte by byte only for the smaller inputs
                EXPECT_EQ(digest_hex(a.alg, data, piece), want[a.name])
                    << a.name << ", " << data.size() << " bytes in pieces of " << piece;
            }
        }
        // The running value is passed from one piece to the next as it is and complemented only
        // once, after the last. For the empty input the loop doesn't run, and the complement of
        // all ones gives 00000000.
        uint32_t crc = 0xffffffff;
        for (size_t pos = 0; pos < data.size(); pos += 1000)
            crc = digest_crc32_update_lsb(crc, data.data() + pos, std::min<size_t>(1000, data.size() - pos),
                                          &table);
        char buf[16];
        snprintf(buf, sizeof buf, "%08x", ~crc);
        EXPECT_EQ(buf, want["crc32"]) << data.size() << " bytes";
    }
}

// Compares the code with itself, so it shows only that the split doesn't matter; that the digests
// are right rests on the tests above. The cycle starts with 0, so the first update on each fresh
// context is an empty one.
TEST(Digest, UnevenPiecesAgreeWithOneUpdate)
{
    // Pieces of 0 to 299 bytes cross the block boundaries at every offset.
    std::mt19937 rng(7);
    std::string data(20000, '\0');
    for (char &c : data)
        c = char(rng());
    std::vector<size_t> cycle;
    for (size_t n = 0; n < 300; n++)
        cycle.push_back(n);
    for (const AlgInfo &a : algorithms)
        EXPECT_EQ(digest_hex(a.alg, data, cycle), digest_hex(a.alg, data)) << a.name;
}

}  // namespace
