// The TLS client's primitives against known answers: AES (FIPS 197), CBC,
// the record-shaped AES-GCM, HMAC-SHA-256 (RFC 4231), the TLS 1.2 PRF,
// X25519 (RFC 7748), P-256 ECDH and ECDSA, P-384 ECDSA, big integers and
// RSA, the ClientHello bytes and the DER length walk.  The vectors that are not
// from the standards were made once with independent implementations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/tls/tls.h"
#include "net/tls/tls_internal.h"
#include "support.h"

using unit_support::run_capturing;

namespace {

// Vectors from the independent implementations.
constexpr const char PRF_OUT[] = "28685edb204ecc92242de5440cbbaab263b26917badda780ffac162c8d5a190db504e2223d7549b8deb0af27d736ac5666527337fcb51c0d659d1398611083cae380cb76348f8fb5f66c1aaadfb43993d9bb3485d741c1cce3d3d9e99e2d1f3c784fcd31c605272b";
// Fed to the random hook as 32 bytes, from which the key pair code draws its private scalar. The
// next constant is the public point that has to come out, x then y, with no leading format byte.
constexpr const char P256_RANDOM[] = "1111111122222222333333334444444455555555666666667777777708080808";
constexpr const char P256_PUBLIC[] = "df222aa0bad6ae147b5cd850b27bcd555733d0a3e81587e83ab07a9967e623dc99ccd422119f2cb45ca4cf6c82005da09ab9e6fabb0bfea3842de59dfbd82e05";
// Does double duty: the peer's public point in the key agreement test, and the verifying key for
// the ECDSA_HASH signature in EcdsaVerify. Changing it invalidates P256_SHARED as well as ECDSA_R
// and ECDSA_S.
constexpr const char P256_PEER[] = "caf9653e59826db5b945dfa081a06b404b1fc9843234ac40d8f0ba542abe5bef057233b6add8fe9b09d8e85b7171b7213160c7d2c1a378e573e91eda1f61ca73";
constexpr const char P256_SHARED[] = "ae872328b374395a8bb54df3090f55803d723e4beb3095b42129ce98624f6b6d";
// Also the digest under RSA_SIG256, so the RSA test depends on this value too.
constexpr const char ECDSA_HASH[] = "635ed60c61c1bdd465cf56d7397ee932000ad63fe443b65f08dcef8f9059a762";
constexpr const char ECDSA_R[] = "2da75b68a1ccb75a3ef509f7ab384912017fe83d1cd51341d275c83b16b093e9";
constexpr const char ECDSA_S[] = "a815513a05a39af38553e5d6d571d0fbe768990e17cc3c41fa5bf819306655b1";
// Modulus shared by the modular exponentiation test and the RSA test. EXP_R64, EXP_R3, RSA_ENC and
// both RSA signatures hold for this modulus alone, so they have to be regenerated together if it
// changes.
constexpr const char RSA_N[] = "9b63054057a90b8267c3b32567389099703edcc369a575e987803c32884360c86bf51632fcaa021f6232234961faba4fb6afd0e38a90aa8fed38878e9f65bfddede4b1000160f926fa05a359bc37136b875b8b55b6705a82635099ac53e07c8d8ae6188ac9f507f5dd362dc751d993d794772fa7a011bb26d2a1dadc30a92498b2cec6794ad5e2ad30be452e0b0ccd7e803fbcbb070c0101cb85102edbd743fbef131ce986950d8db88c56fc7b8216d9958f5159dfba35a0cfb313fac2c68e108236d7d449a6ff39f322343608e05ce11bb8e0238737d2807a67789a4f027df6ee3fc04281a38d8fa7cbd044518a2380d206b5365905e66ad6e0958a49f09ba1";
constexpr const char RSA_SIG256[] = "279320ae1f3e70a929a5fe021621aa312d02806f66493a40c0cf217a545184d5f645f807765d727c3e7cef1f6e341dc48fc553fa733f5f202e6593fa8d633b794665b659d53bba9bf4fd9be99aea356b6ed981b63533783bf42aebb0aa085253b81e2a933477a12ada8715cba9b5b385d3a3980fdee1b28cabebb74ef6726f63f476477afe7e3f3c8ab2808aa85493bb0ae0a3d3737582fc935683da309c477ac26e8611993c6707bab0b5a6c94553fd38db91dfa48478ed5e96d2d5de28ef4f22b1ae228be61b57c2d35e001c53ac03e0d5d0bb9d9a193b211a4608fa1454f42e6ad12231985220d5ed4f6dec87013bc11e52f186daea14b3f742b160b12aca";
constexpr const char RSA_SIG384[] = "2f897b12a59cdd52530d0e2c3cb48f04d868f7448a62e0a69d8c4fe1184ea7d4ab9b29e78f2d5d0dca5b71cc99bf86e88ba429a60fd28385189a72505626a816b0bdffa38539cbad6ca296bf2413829778c7bf0af7a771ae17499e5c1a0215b580cdd52cae8063c98f8547d83ed40791a687762eb96026ceef26677cb3730b37d181fda2721eee1c4885fae99a633e95b6809289f350fb83c4487a111855d0192b3c5d84a765f9a5cab886eca516e4174e5f0af37e64071d3d0ae1bb9056b66b51b80e0502d280b6d4face669d6c2070bc106e84399bc3ddd04097a395be32915dd9d2a256b93056c26867bffe35f193e98e94016be367ab473c81c127f464b8";
// Despite its name this is a 48-byte digest, passed to the verifier as it stands. It is not the
// same value as MSG_SHA384 further down, which belongs to the ECDSA rows.
constexpr const char SHA384_MSG[] = "799fdec031976ecf4b9fb2ba123bf408bd8ddc22eebc9d328907389edb86dc1e776e223166cf9721df3fd2889a8a6a78";
// Expected ciphertext of the message 0, 1, ... 47 when the padding is drawn from the default
// stream of RandomSeam. It is reproducible only because that stream restarts at index 0 with each
// seam.
constexpr const char RSA_ENC[] = "792a2eff947984fd2a31335289546bcce2fdea1e4cb38a971c8210727c5c04056cb92befe587ccc1f9bfb40c4bc46f6c8c3765558610b108fe9e0ba187dab63f48983327bed029e032f441e05108852a8263c92107067d3d55c6cb8b1773b4f771b82000f8881853575059c56470cbcab1729ac8c87c5a04a1648d86e75169a5c1407a821d35d2c6b12cb1220862297d85163d1aa70ed7e7a4598ae58392406847951387b160a62613478747f259a2fd7dc08a16949fbe731673f468db1a4f0dbf627851edfe5cd3ac08b717e1e525b8ad4a6d092f80e8ae2f0b27c402615f90421add2677c5e62ce8417d900439539322682ace7d64045d12741c756ccf6d3c";
constexpr const char EXP_G[] = "0aa1ca3f25574a8c7995901464f9cb354048de126ce2b74487e5ae8ffc9b81cb44b27392b36a4eea1284db98fd456f4883a8652b6f9a6690745c53e26aacc438f55ee91cb4f150aaa1496a0d1a83b0c12473aea5b169ad6999722672f0cb04af2005001d44b0b3a74601190e673f92f83f8d53cddb4889516318b26632dea21022cabeda4705b209af5c6287627bfb82e68e186676dc48f57e8a934572959f6d4507ddf0c8d40b1554ff34613444104e3f8f1e8a2197996193235c2ee211ee6ee59f4bfd47432451";
// EXP_G raised to the 64-bit exponent fedcba9876543211 modulo RSA_N. EXP_R3 is the same base
// raised to 3, the short exponent case.
constexpr const char EXP_R64[] = "67dadbf585f9c68ea66256b4527033afe374e3d3f8a84e6345afea64111cfe4b7efbdad1e309ecf39959cf6001cce7a791b732582f8aab5bfd57ac69b1a14658a399bd071c56cc15ac7a475293210f0d8457e80910f51aeff75de47d0d931147a455e238aec569a3004dca895693d6f0cb28e5ec5341c3c8de416bc24e284d0f1682b63baa678f57bdb4fd8e4330891627a8a1b7c61f9c041037958ab1cbefe0d786d9ac5a58ffa9b0ee1b5b48ec8731026f57817b6ef8285127a80830cbbbb948efd629e2fa02febea5b0005017935796591b053d648db40036c8813aea0c9281c99509b36215124f5f757d8a5fa36f39fe1b44def7d7224e8f73a75bc27e69";
constexpr const char EXP_R3[] = "164a3c5b69b2e26a4100064bd6a4f317008c85239a3d15a69eaeef7fb6cf001b94c53dc310e9f1d956122cf43f88b1a6922dd4c2a5bb50c85a4e4121c5bb30df32bc65985aee9f254d421562fe9bd8f3cf4844da8d701c0e5f3dbb5029f6a870e42244df9a3825ea8ac478b25d5bd8da26e21d2c7359da929629f6aefb0c34b27b11dcb1f3649e84eb6b712069189cb5d554446c0d6d7ad29ecd0f24f94ee5cf65e3d896f31175f3c3d8a91ae63604b0786b1a46b21445fda19779b0fb3981386d1678e60bbfe68a4522eea973460b4f6aa2c16f916ab4bf31a6b835ce427556debac4e8a4501f7346f952ae10b1b0c85089a65c5bd375f9782699cb5f4dc1f9";

// Takes two digits at a time and stops at the terminator. A single digit left over at the end is
// dropped without notice, so "abc" gives the one byte ab; std::stoi throws on a pair that does not
// start with a hex digit.
std::vector<uint8_t> hex(const char *text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        out.push_back(uint8_t(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return out;
}

using unit_support::to_hex;

// Forms an overload set with the pointer-and-length version that the using declaration brings into
// this namespace. Without that declaration this function would hide the other one and the call in
// its body would not compile.
std::string to_hex(const std::vector<uint8_t> &v)
{
    return to_hex(v.data(), v.size());
}

// Random bytes for the seam: a fixed stream, restarted per test.
std::vector<uint8_t> g_fixed;
// Position in the stream, kept between calls: two draws under one seam get consecutive bytes and
// not the same ones twice.
size_t g_fixed_at;

// Stands in for the random source. With g_fixed empty, byte i is (i * 7) % 256, so the stream runs
// 0, 7, 14, ... 252 at index 36, then 3 at index 37. Otherwise the bytes of g_fixed are repeated
// in a circle, however many are asked for.
void fixed_random(void *buffer, size_t length)
{
    auto *out = static_cast<uint8_t *>(buffer);
    for (size_t i = 0; i < length; i++)
        out[i] = g_fixed.empty() ? uint8_t((g_fixed_at++ * 7) % 256) : g_fixed[g_fixed_at++ % g_fixed.size()];
}

// Installs fixed_random for the lifetime of the object. The stream and its position are globals,
// so at most one seam may be alive at a time; the tests keep each one in a block or loop body of
// its own for that reason.
struct RandomSeam {
    explicit RandomSeam(std::vector<uint8_t> bytes = {})
    {
        // The bytes and the position are set before the hook goes in, so a draw never sees the
        // stream left by an earlier test.
        g_fixed = std::move(bytes);
        g_fixed_at = 0;
        g_tls_random_hook = fixed_random;
    }
    // Clears the hook instead of restoring a previous one. An inner seam would therefore take the
    // hook away from an outer one that is still alive.
    ~RandomSeam() { g_tls_random_hook = nullptr; }
};

// One plaintext under keys of 16, 24 and 32 bytes. The key length is taken from the length of the
// hex text, and a single aes_set_key has to prepare k for both directions, since the decryption
// below uses the same object.
TEST(TlsAes, Fips197AppendixC)
{
    const struct {
        const char *key, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = hex("00112233445566778899aabbccddeeff");
    for (const auto &c : cases) {
        const auto key = hex(c.key);
        AesKey k;
        aes_set_key(&k, key.data(), unsigned(key.size()));
        uint8_t out[16], back[16];
        aes_encrypt_block(&k, plain.data(), out);
        EXPECT_EQ(to_hex(out, 16), c.cipher) << c.key;
        aes_decrypt_block(&k, out, back);
        // Decrypts what was just encrypted, so a wrong encryption can fail both checks of a row.
        // Look at the first failure before suspecting the decryption.
        EXPECT_EQ(to_hex(back, 16), to_hex(plain)) << c.key;
    }
}

// Checks CBC encryption against a known answer, then decrypts with the output starting 16 bytes
// before the input, which is how a received record can be decrypted in its own buffer.
TEST(TlsAes, CbcBothWaysAndDecryptOntoTheIv)
{
    std::vector<uint8_t> key(32), iv(16), data(48);
    for (int i = 0; i < 32; i++)
        key[size_t(i)] = uint8_t(i);
    for (int i = 0; i < 16; i++)
        iv[size_t(i)] = uint8_t(100 + i);
    for (int i = 0; i < 48; i++)
        data[size_t(i)] = uint8_t(i);
    AesKey k;
    aes_set_key(&k, key.data(), 32);
    // IV and ciphertext laid out as in a record; the plaintext lands on the IV.
    std::vector<uint8_t> record(64);
    memcpy(record.data(), iv.data(), 16);
    aes_cbc_encrypt(&k, iv.data(), data.data(), 48, record.data() + 16);
    EXPECT_EQ(to_hex(record.data() + 16, 48),
              "1b4dd132a4c840a32931649f08e9c042097899abe7ae5b31fbe063c45c9287b248d94c83a5b7217cd0c16a1fc65c6c42");
    // The IV argument, the output and the start of the buffer are the same address. Plaintext
    // block i is written at offset 16 * i, on top of ciphertext block i - 1 (the IV for i = 0).
    // That block is needed to produce block i and is not needed afterwards, so working from front
    // to back is correct, while an implementation that wrote further ahead would destroy its own
    // input.
    aes_cbc_decrypt(&k, record.data(), record.data() + 16, 48, record.data());
    EXPECT_EQ(to_hex(record.data(), 48), to_hex(data));
}

// A TLS record protected with AES-GCM: fixed IV cafebabe, explicit nonce
// facedbaddecaf888, additional data of 13 bytes.
TEST(TlsAes, GcmMatchesAnIndependentComputation)
{
    // The text is 37 bytes, two whole blocks and 5 bytes more, so the handling of a partial last
    // block is part of the answer. Each expected string holds 53 bytes: 37 of ciphertext and then
    // 16 of tag.
    const struct {
        int key_length;
        const char *expected;
    } cases[] = {
        {16, "8978c5b581f28706a219c38351f7aee8961a2a374ffea6b229f00c606a3af3ceba08bb23d6ac525f67a0af0dace5a116adaccd6caf"},
        {32, "8aa2a225ae7f491c4e0257d6771087301d31d242cb0c7c6356c61e6aa2947be08d71e365e53e77947d104659f6ed1576e182b4b265"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> key(size_t(c.key_length));
        for (int i = 0; i < c.key_length; i++)
            key[size_t(i)] = uint8_t(i);
        AesKey k;
        aes_set_key(&k, key.data(), unsigned(c.key_length));
        uint8_t h[16] = {};
        // The hash key of GCM is the encryption of an all-zero block. It is computed in place, so
        // aes_encrypt_block has to accept the same address for input and output.
        aes_encrypt_block(&k, h, h);
        std::vector<uint8_t> data(37 + 16);
        for (int i = 0; i < 37; i++)
            data[size_t(i)] = uint8_t(i);
        // The block is the 4-byte fixed IV, the 8-byte explicit nonce and a 32-bit counter. Data
        // starts at counter 2 because counter 1 is kept for masking the tag; sharing one would
        // reuse key stream.
        auto counter = hex("cafebabefacedbaddecaf88800000002");
        gcm_ctr_crypt(&k, counter.data(), data.data(), 37);
        // The 13 bytes fill one block with three zeros behind them, and gcm_ghash gets no length
        // for them. They are the sequence number 0 in 8 bytes, type 0x17, version 0x0303 and the
        // length 0x0025, which is 37, the plaintext size without the tag.
        uint8_t aad[16] = {};
        const auto aad_bytes = hex("00000000000000011703030025");
        memcpy(aad, aad_bytes.data(), 13);
        uint8_t tag[16], mask[16];
        // Runs after gcm_ctr_crypt because GCM authenticates the ciphertext. Hashing data before
        // the encryption would give a different tag.
        gcm_ghash(h, aad, data.data(), 37, tag);
        // Built afresh instead of stepping back the block used above, so the result does not
        // depend on what gcm_ctr_crypt leaves in its counter argument.
        auto counter1 = hex("cafebabefacedbaddecaf88800000001");
        aes_encrypt_block(&k, counter1.data(), mask);
        // The tag is the hash combined with the encryption of counter block 1. Without this mask
        // the raw hash value would be sent, and it would not match the expected 16 bytes.
        tls_xor_bytes(tag, mask, 16);
        memcpy(data.data() + 37, tag, 16);
        EXPECT_EQ(to_hex(data), c.expected) << c.key_length;
    }
}

// The field multiplication against the textbook one, bit by bit (NIST SP
// 800-38D, algorithm 1), on random operands and on the edge values.
TEST(TlsAes, GcmMultiplicationMatchesTheBitwiseDefinition)
{
    // Shift-and-add multiplication: z collects v for each set bit of x, and v is multiplied by the
    // field variable after each step. It favours plainness over speed, so that it can judge the
    // faster gcm_mul_h.
    auto reference = [](const uint8_t *x, const uint8_t *y, uint8_t *out) {
        uint8_t z[16] = {}, v[16];
        memcpy(v, y, 16);
        for (int i = 0; i < 128; i++) {
            // GCM numbers bits from the top of the first byte: i = 0 tests 0x80 of x[0], and i =
            // 127 tests 0x01 of x[15].
            if (x[i / 8] & (0x80 >> (i % 8)))
                for (int j = 0; j < 16; j++)
                    z[j] ^= v[j];
            // Has to be read before the shift, which pushes this bit out of the block. A bit that
            // falls out stands for the power 128 and is folded back in as 0xe1 in the first byte.
            const bool low = v[15] & 1;
            // Goes from the last byte down so that v[j - 1] still has its old value when its
            // lowest bit moves into v[j]. In the other direction a byte already shifted would
            // supply the wrong bit. Byte 0 has no neighbour to borrow from and is shifted on its
            // own.
            for (int j = 15; j > 0; j--)
                v[j] = uint8_t(v[j] >> 1 | v[j - 1] << 7);
            v[0] >>= 1;
            if (low)
                v[0] ^= 0xe1;
        }
        memcpy(out, z, 16);
    };
    // A linear congruential generator with a fixed seed, so a failing round number can be
    // reproduced on the next run. The byte is taken from bits 16 to 23 because the low bits of
    // such a generator repeat after a short period.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (int round = 0; round < 2000; round++) {
        uint8_t x[16], h[16], want[16];
        for (int i = 0; i < 16; i++) {
            x[i] = next();
            h[i] = next();
        }
        // The first four rounds replace the random operands. Round 0 multiplies all ones by all
        // ones, and round 1 has x zero, so the product is zero. In round 2 x is 0x80 followed by
        // zeros, which is the number one in this bit order, so h comes back unchanged. Round 3
        // sets only the last bit of x, which uses the last of the 128 steps.
        if (round < 4) {
            // All ones, and single bits at both ends.
            memset(x, round == 0 ? 0xff : 0, 16);
            memset(h, round == 1 ? 0 : 0xff, 16);
            if (round == 1)
                h[15] = 1;
            if (round == 2)
                x[0] = 0x80;
            if (round == 3)
                x[15] = 0x01;
        }
        // The reference runs first because gcm_mul_h writes its product over x.
        reference(x, h, want);
        gcm_mul_h(x, h);
        // An ASSERT stops at the first wrong round; a broken multiplication would otherwise report
        // up to 2000 failures.
        ASSERT_EQ(to_hex(x, 16), to_hex(want, 16)) << round;
    }
}

TEST(TlsHmac, Rfc4231AndPrf)
{
    uint8_t out[32];
    std::vector<uint8_t> key(20, 0x0b);
    // The message is handed over as a list of pieces that are hashed as one string. This lets a
    // caller authenticate a header and a body that lie in different places without copying them
    // together.
    TlsPiece hi[1] = {{"Hi There", 8}};
    tls_hmac_sha256(out, key.data(), key.size(), hi, 1);
    EXPECT_EQ(to_hex(out, 32), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // The same kind of message cut in two, 16 and 12 bytes. The expected value is for the joined
    // 28 bytes, so the cut must leave no trace in the result.
    TlsPiece jefe[2] = {{"what do ya want ", 16}, {"for nothing?", 12}};
    tls_hmac_sha256(out, reinterpret_cast<const uint8_t *>("Jefe"), 4, jefe, 2);
    EXPECT_EQ(to_hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // 104 bytes are asked for, which is three SHA-256 outputs of 32 bytes and 8 bytes of a fourth.
    // The test thus covers both the chaining from one output to the next and the cutting of the
    // last one.
    uint8_t secret[48], seed[64], block[104];
    for (int i = 0; i < 48; i++)
        secret[i] = uint8_t(i);
    for (int i = 0; i < 64; i++)
        seed[i] = uint8_t(100 + i);
    tls_prf_sha256(block, sizeof(block), secret, 48, "key expansion", seed, 64);
    EXPECT_EQ(to_hex(block, sizeof(block)), PRF_OUT);
}

// The scalars are given as they appear before clamping: the first begins with 0xa5, whose three
// low bits have to be cleared inside x25519_scalarmult. The second u ends in 0x93, whose top bit
// has to be ignored. A caller passes raw bytes in both cases.
TEST(TlsX25519, Rfc7748)
{
    const struct {
        const char *scalar, *u, *out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        // The vectors returned by hex are temporaries. They live until the end of this full
        // expression, so their pointers are valid during the call and must not be kept for later.
        x25519_scalarmult(out, hex(c.scalar).data(), hex(c.u).data());
        EXPECT_EQ(to_hex(out, 32), c.out);
    }
    const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob_public = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    uint8_t pub[32], shared[32];
    // A null point stands for the base point, which turns the scalar multiplication into the
    // computation of a public key.
    x25519_scalarmult(pub, alice.data(), nullptr);
    EXPECT_EQ(to_hex(pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    {
        // The private key is drawn through the hook, so feeding it the known scalar makes the
        // generated public key predictable. It has to equal the one computed directly above.
        RandomSeam seam(alice);
        x25519_keypair_and_shared(pub, shared, bob_public.data());
    }
    EXPECT_EQ(to_hex(pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(shared, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(TlsP256, KeyPairAndSharedSecret)
{
    // Both runs write into the same two buffers. The checks for the first run therefore stand
    // before the second one starts.
    uint8_t pub[64], shared[32];
    {
        RandomSeam seam(hex(P256_RANDOM));
        p256_keypair_and_shared(pub, shared, hex(P256_PEER).data());
    }
    EXPECT_EQ(to_hex(pub, 64), P256_PUBLIC);
    EXPECT_EQ(to_hex(shared, 32), P256_SHARED);

    // Scalar 1 gives G.
    std::vector<uint8_t> one(32, 0);
    one[0] = 0;  // a zero low word becomes 1
    {
        // A vector of 32 zeros is not the same as no bytes at all: it yields zeros, while an empty
        // one would select the 0, 7, 14 stream. Here the scalar becomes 1, so the public key has
        // to be the base point and the shared secret the peer's own x.
        RandomSeam seam(one);
        p256_keypair_and_shared(pub, shared, hex(P256_PEER).data());
    }
    EXPECT_EQ(to_hex(pub, 64),
              "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    // The peer's x-coordinate with scalar 1.
    EXPECT_EQ(to_hex(shared, 32), std::string(P256_PEER).substr(0, 64));
}

// Flips one bit of the digest and then one bit of s, each in its own copy, so that every refusal
// has a single cause.
TEST(TlsP256, EcdsaVerify)
{
    const auto q = hex(P256_PEER), h = hex(ECDSA_HASH), r = hex(ECDSA_R), s = hex(ECDSA_S);
    EXPECT_TRUE(p256_ecdsa_verify(q.data(), h.data(), 32, r.data(), s.data()));
    auto bad = h;
    bad[5] ^= 1;
    EXPECT_FALSE(p256_ecdsa_verify(q.data(), bad.data(), 32, r.data(), s.data()));
    auto bad_s = s;
    bad_s[31] ^= 1;
    EXPECT_FALSE(p256_ecdsa_verify(q.data(), h.data(), 32, r.data(), bad_s.data()));
}

// ECDSA on P-384 with SHA-384, SHA-256 and SHA-512, and on P-256 with
// SHA-384 and SHA-512.  The keys and the signatures over the MSG_ hashes
// (of "pelmora P-384 known answers") were made with openssl, the other
// rows with a reference in plain Python integers: a hash above the order,
// a key with an x small enough to be written x + p, and a point of another
// curve (y^2 = x^3 - 3x + b') whose signature over a hash of 0 the
// arithmetic alone would accept.
constexpr const char P384_KEY[] = "24a7b131429fd27bfc1085aeacaacc3c257e63235a7a5286b81c74fb7ad4b8c423dec6c49b2cac6a650b83814ce1830356b97393c7ffd6c7c046bb669d60d2429afd533328cdcb280556104caf17bd158b7c494bc8311a3053956512c2fede0f";
constexpr const char P256_KEY[] = "22035246eee19567fb25607d9094ab07ca647ac05c818177572739e68e336733aa5aff957c901c7ebb9f38609b9019de07002ab63526cafba81c48fdbbec9675";
// The three digests are all of the same message. SignaturesAreStrictDer passes the message itself
// to tls_verify_signature, so there the SHA-384 value has to be computed by the code under test.
constexpr const char MSG_SHA256[] = "ae3d40efaf46e2a8668d497fba0799f1024be8f15746e62ff6f4e860f77471c0";
constexpr const char MSG_SHA384[] = "36957bdb6200ecde16c5d35d55baaadca461467828ee87214b37bb47c2c32caff76e9616a9c4a94177d015c5275d3008";
constexpr const char MSG_SHA512[] = "44610be3774c6835a8c46da6c7505df9c1ebb4328ad439a4ced0fbb56f0eba266336c256c402e93ba2ff3ee15bb9a195600f1e76ac78f1268ee753b86125e678";
// The order of the P-384 base point. Valid r and s lie between 1 and this value minus 1, so the
// value itself is the smallest one refused for being too large.
constexpr const char P384_N[] = "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";

// One verification. The key is x followed by y with no format byte, and r and s are written at the
// full width of the curve with leading zeros kept. The digest may have a length other than the
// curve's, and bits selects both the function and the widths.
struct EcdsaVector {
    const char *name;
    int bits;
    const char *key, *hash, *r, *s;
    bool valid;
};

// A digest longer than the order is cut to its leading bytes: P-384 uses 48 of the 64 bytes of
// SHA-512. The rows that change a bit past that length therefore stay valid, while the tampered
// ones change a byte inside it. For a digest of 0 the base point drops out and only the key is
// multiplied, with formulas that do not contain the curve's constant term, so only a check of the
// key against the curve equation can refuse those rows.
const EcdsaVector ECDSA_VECTORS[] = {
    {"P-384 sha384", 384, P384_KEY,
     MSG_SHA384,
     "ed449c34956ec3ce4d3fdca9c21cd6885d19e7dac2fca0d3db3c97dc4f77034d05f5d19d16c83a4d9bc42397f1ae551c",
     "f26e2c2b9caf79bd759c9627c84c2a0055cf679fd1966c9c1c6a58260a467e33d8ff190a910db2ea78ea3695bd4f6039", true},
    {"P-384 sha384 tampered hash", 384, P384_KEY,
     "36957bcb6200ecde16c5d35d55baaadca461467828ee87214b37bb47c2c32caff76e9616a9c4a94177d015c5275d3008",
     "ed449c34956ec3ce4d3fdca9c21cd6885d19e7dac2fca0d3db3c97dc4f77034d05f5d19d16c83a4d9bc42397f1ae551c",
     "f26e2c2b9caf79bd759c9627c84c2a0055cf679fd1966c9c1c6a58260a467e33d8ff190a910db2ea78ea3695bd4f6039", false},
    {"P-384 sha384 tampered r", 384, P384_KEY,
     MSG_SHA384,
     "ed449c34956ec3ce4d3fdca9c21cd6885d19e7dac2fca0d3db3c97dc4f77034d05f5d19d16c83a4d9bc42397f1ae5518",
     "f26e2c2b9caf79bd759c9627c84c2a0055cf679fd1966c9c1c6a58260a467e33d8ff190a910db2ea78ea3695bd4f6039", false},
    {"P-384 sha384 tampered s", 384, P384_KEY,
     MSG_SHA384,
     "ed449c34956ec3ce4d3fdca9c21cd6885d19e7dac2fca0d3db3c97dc4f77034d05f5d19d16c83a4d9bc42397f1ae551c",
     "f26e2c2b9caf79bd759c9627c84c2a0055cf679fd1966c9c1c6a58260a467e33d8ff191a910db2ea78ea3695bd4f6039", false},
    {"P-384 r = 0", 384, P384_KEY,
     MSG_SHA384,
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "f26e2c2b9caf79bd759c9627c84c2a0055cf679fd1966c9c1c6a58260a467e33d8ff190a910db2ea78ea3695bd4f6039", false},
    {"P-384 s = 0", 384, P384_KEY,
     MSG_SHA384,
     "ed449c34956ec3ce4d3fdca9c21cd6885d19e7dac2fca0d3db3c97dc4f77034d05f5d19d16c83a4d9bc42397f1ae551c",
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000", false},
    {"P-384 r = n", 384, P384_KEY,
     MSG_SHA384,
     P384_N,
     "f26e2c2b9caf79bd759c9627c84c2a0055cf679fd1966c9c1c6a58260a467e33d8ff190a910db2ea78ea3695bd4f6039", false},
    {"P-384 s = n", 384, P384_KEY,
     MSG_SHA384,
     "ed449c34956ec3ce4d3fdca9c21cd6885d19e7dac2fca0d3db3c97dc4f77034d05f5d19d16c83a4d9bc42397f1ae551c",
     P384_N, false},
    {"P-384 key off the curve (y + 1)", 384, "24a7b131429fd27bfc1085aeacaacc3c257e63235a7a5286b81c74fb7ad4b8c423dec6c49b2cac6a650b83814ce1830356b97393c7ffd6c7c046bb669d60d2429afd533328cdcb280556104caf17bd158b7c494bc8311a3053956512c2fede10",
     MSG_SHA384,
     "ed449c34956ec3ce4d3fdca9c21cd6885d19e7dac2fca0d3db3c97dc4f77034d05f5d19d16c83a4d9bc42397f1ae551c",
     "f26e2c2b9caf79bd759c9627c84c2a0055cf679fd1966c9c1c6a58260a467e33d8ff190a910db2ea78ea3695bd4f6039", false},
    {"P-384 sha256", 384, P384_KEY,
     MSG_SHA256,
     "9bc928d0a7ca5fe2d647742cbfc7f953a70c147d89a3ebda17694fae2a9c5b4f2f3259215f8da78e67a64356ccbc2094",
     "67f13a55051f20514231f073574fd44ecdb36a82e65cea21f810894e8181aa1a57090a77088a4d4e26e2878f9c91c226", true},
    {"P-384 sha512", 384, P384_KEY,
     MSG_SHA512,
     "733f038ddb142c5bb9559a0636b1e5963bdcbf353de1a0c2714f906e7c3671011dba189bc674ae5ca377061f275c4073",
     "91a16d7396c66943fa443d675d35939c6fe3467326ff3dc64cf97840ea8be4c9e6260dee9eebcb0603f6987b952faa83", true},
    {"P-384 sha512, a bit past the order's length changed", 384, P384_KEY,
     "44610be3774c6835a8c46da6c7505df9c1ebb4328ad439a4ced0fbb56f0eba266336c256c402e93ba2ff3ee15bb9a195600f1e76ac78f1268ee753b86125e679",
     "733f038ddb142c5bb9559a0636b1e5963bdcbf353de1a0c2714f906e7c3671011dba189bc674ae5ca377061f275c4073",
     "91a16d7396c66943fa443d675d35939c6fe3467326ff3dc64cf97840ea8be4c9e6260dee9eebcb0603f6987b952faa83", true},
    {"P-256 sha384", 256, P256_KEY,
     MSG_SHA384,
     "45f66f545be553b155b9c647211db4f0712e8562fc0ff1789aa9bc78a3581183",
     "8bfe30552fda7ca5405659487785cc29800e2d92ffec78f0fff8d12c1e1beb90", true},
    {"P-256 sha384, a bit past the order's length changed", 256, P256_KEY,
     "36957bdb6200ecde16c5d35d55baaadca461467828ee87214b37bb47c2c32caff76e9616a9c4a94177d015c5275d3009",
     "45f66f545be553b155b9c647211db4f0712e8562fc0ff1789aa9bc78a3581183",
     "8bfe30552fda7ca5405659487785cc29800e2d92ffec78f0fff8d12c1e1beb90", true},
    {"P-256 sha384 tampered hash", 256, P256_KEY,
     "36957bcb6200ecde16c5d35d55baaadca461467828ee87214b37bb47c2c32caff76e9616a9c4a94177d015c5275d3008",
     "45f66f545be553b155b9c647211db4f0712e8562fc0ff1789aa9bc78a3581183",
     "8bfe30552fda7ca5405659487785cc29800e2d92ffec78f0fff8d12c1e1beb90", false},
    {"P-256 sha384 tampered r", 256, P256_KEY,
     MSG_SHA384,
     "45f66f545be553b155b9c647211db4f0712e8562fc0ff1789aa9bc78a3581187",
     "8bfe30552fda7ca5405659487785cc29800e2d92ffec78f0fff8d12c1e1beb90", false},
    {"P-256 sha384 tampered s", 256, P256_KEY,
     MSG_SHA384,
     "45f66f545be553b155b9c647211db4f0712e8562fc0ff1789aa9bc78a3581183",
     "8bfe30552fda7ca5405659487785cc29800e2d82ffec78f0fff8d12c1e1beb90", false},
    {"P-256 sha512", 256, P256_KEY,
     MSG_SHA512,
     "d1f0b6bcccd5b5f9776ffda91872a209a07d1b4f1f6df2316095cafe797f3996",
     "8919cce852c7bba07ba5c37f6d7827056d299be562eeec8efca10f2da2323b6e", true},
    {"P-256 sha512, a bit past the order's length changed", 256, P256_KEY,
     "44610be3774c6835a8c46da6c7505df9c1ebb4328ad439a4ced0fbb56f0eba266336c256c402e93ba2ff3ee15bb9a195600f1e76ac78f1268ee753b86125e679",
     "d1f0b6bcccd5b5f9776ffda91872a209a07d1b4f1f6df2316095cafe797f3996",
     "8919cce852c7bba07ba5c37f6d7827056d299be562eeec8efca10f2da2323b6e", true},
    {"P-256 hash above the order", 256, "56168440cc91103ec47acb4af5cc74beeffdab4a3ad9e70d4f2b8f73a988fe76f212d29ed875562484b7f29b165a56349ba146602407b67cc2cdc7e437047929",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "c740a3ebc6839a5ebb9cf93ce4f9c35d6b20fd120645a1ae9d6777c2d8340dbc",
     "3530312de4a84e52a6b194bf0e267e86f6eadd7db6dcef5170c34136433291a6", true},
    {"P-256 key with small x", 256, "0000000000000000000000000000000000000000000000000000000000000005459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc",
     "912eca00b190ecf1ab46bbe11355d700dda5b49810cfd7e7791d27f9b7740fa4",
     "af373cc80644968327a5d5e56d1928a375b01c4991709820b1e0714df477cc22",
     "933e5a672a4583ecce153292040fa31d6f2167213b5288c472e88455ec8c5c30", true},
    {"P-256 the same key with x + p", 256, "ffffffff00000001000000000000000000000001000000000000000000000004459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc",
     "912eca00b190ecf1ab46bbe11355d700dda5b49810cfd7e7791d27f9b7740fa4",
     "af373cc80644968327a5d5e56d1928a375b01c4991709820b1e0714df477cc22",
     "933e5a672a4583ecce153292040fa31d6f2167213b5288c472e88455ec8c5c30", false},
    {"P-256 point on another curve, hash 0", 256, "651afd26eadeada66e7cdc0ca244690794f7b3f7b62f1e12bada78d09420ddf2913dff386f0ee379e7dccbeb67235e51e011b7627c43365b7e6c6b03dee43ed7",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "cdef54c3045765df67bbf0756a157f280153b478a5b605c5676d184323b03855",
     "8aa9341e7e4c44dd9b07baf6f6c5b1a0af4085222207ea2291f4dbb26aeb8b04", false},
    {"P-384 hash above the order", 384, "46ac2b2156228c709e3b5bd1fbec5efea85c5c0c1e2c9de4b4be23cb4bf858a34ee0548502ef1a7b0a5a8496ad10b143c4b22e82f0f05cc5fbcd44dea6cae900446d67a0fb117f1ad86286673573d61863a02edc0b3a13e475485fae80700994",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "93aab69885a0d4d013cf19ef3456ce8163906ddf02a61e516e58e520cf98db29ffcb2e82c447dfd53a39334fa8abac71",
     "ad7f3ac9aed2fd7434de131bc73e6f9b30465248e259eef63a2b4dc4fe00c7230c83a23ceb7a9d4f0b0491064905873a", true},
    {"P-384 key with small x", 384, "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000028cdeadbbd04911a3c1931e26df3fa6439dca9c7eb286fbd46fc319f0e2bb780232baf57825fc0c1912ada2fefe84024c",
     "a1212e77010948d2ff085b94822160bc886e8fe939145af27200fc6add25b939fe0cf8777e21c197cd916e446741548e",
     "dd468836d72b635fa72999c43e216cf44254d9aa3cd9b963c40605df917bd0ca94827262676adae14cd04a6ed3981101",
     "4b56373efcd7941e4e8f50486fac7cccc3f3ccfc2a5e1c9854bd0c8be3914db944c01cab1a4e7cab2b1eb746fba6ee14", true},
    {"P-384 the same key with x + p", 384, "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000001000000018cdeadbbd04911a3c1931e26df3fa6439dca9c7eb286fbd46fc319f0e2bb780232baf57825fc0c1912ada2fefe84024c",
     "a1212e77010948d2ff085b94822160bc886e8fe939145af27200fc6add25b939fe0cf8777e21c197cd916e446741548e",
     "dd468836d72b635fa72999c43e216cf44254d9aa3cd9b963c40605df917bd0ca94827262676adae14cd04a6ed3981101",
     "4b56373efcd7941e4e8f50486fac7cccc3f3ccfc2a5e1c9854bd0c8be3914db944c01cab1a4e7cab2b1eb746fba6ee14", false},
    {"P-384 point on another curve, hash 0", 384, "77be0b602b77858b5cccc8115db207834237ae39f2e7c6d946c48ba856ac5e362976c6a0652dca851ea4613ac501ccd631ded8c3488ffa4bbc26299a03af42fc723a676cd2c4d2fb1cb71c653fa458e0ba44b9a43439fcdfd7c7b9f74144ed49",
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "9cb25bf506d9b2bed97c724aa679bab87e5cf246a6ed9cd30fe2cdf36ce6e6fdd1ce856ae111159e0c1073b6bb5219fd",
     "069933ff0fa4cdb63dd471365f424513123ab6adc090175c933f544172db3aaee0e913adcd03075eb352f193010d7b55", false},
};

TEST(TlsEcdsa, KnownAnswers)
{
    for (const EcdsaVector &v : ECDSA_VECTORS) {
        const auto q = hex(v.key), h = hex(v.hash), r = hex(v.r), s = hex(v.s);
        const size_t size = size_t(v.bits / 8);
        // The verify functions take the key, r and s as bare pointers and learn only the digest's
        // length. A mistyped row would make them read past the end of a vector, so the sizes are
        // checked first and a wrong one ends the test.
        ASSERT_EQ(q.size(), 2 * size) << v.name;
        ASSERT_EQ(r.size(), size) << v.name;
        ASSERT_EQ(s.size(), size) << v.name;
        const bool got = v.bits == 384
                             ? p384_ecdsa_verify(q.data(), h.data(), h.size(), r.data(), s.data())
                             : p256_ecdsa_verify(q.data(), h.data(), h.size(), r.data(), s.data());
        EXPECT_EQ(got, v.valid) << v.name;
    }
}

// ECDSA signatures are read as strict DER: one valid signature has one
// encoding only.  The signatures are the "P-256 sha384" and "P-384
// sha384" rows above (r of the first has its top bit clear, every other
// value has it set); each row is one way of writing them.
const std::string R256 = "45f66f545be553b155b9c647211db4f0712e8562fc0ff1789aa9bc78a3581183";
// These are strings built at start-up, not constants of the compiler. SIGNATURE_ENCODINGS uses
// them in its own initialisation, so they have to stay above it in the same file: such objects are
// initialised in order of definition.
const std::string S256 = "8bfe30552fda7ca5405659487785cc29800e2d92ffec78f0fff8d12c1e1beb90";
const std::string R384 =
    "ed449c34956ec3ce4d3fdca9c21cd6885d19e7dac2fca0d3db3c97dc4f77034d05f5d19d16c83a4d9bc42397f1ae551c";
const std::string S384 =
    "f26e2c2b9caf79bd759c9627c84c2a0055cf679fd1966c9c1c6a58260a467e33d8ff190a910db2ea78ea3695bd4f6039";

// One way of writing a signature, as hex text. The reads member is what the parser has to answer
// and, except for the row with the short values, also whether the complete verification succeeds.
struct SignatureEncoding {
    const char *name;
    int bits;
    std::string der;
    bool reads;
};

// Neighbouring literals are joined before the plus signs apply, so each sum has a std::string
// operand. The lengths are written by hand: the plain P-256 row is 2 + 32 for r and 2 + 33 for s,
// 69 or 0x45 in all. Where a needless zero is put before r the outer length becomes 0x46, so that
// the lengths still add up and only the zero can be the reason for refusal. Keep this in new rows,
// one broken rule each.
const SignatureEncoding SIGNATURE_ENCODINGS[] = {
    {"P-256 DER", 256, "3045" "0220" + R256 + "022100" + S256, true},
    {"P-384 DER", 384, "3066" "023100" + R384 + "023100" + S384, true},
    {"SEQUENCE length in long form", 256, "308145" "0220" + R256 + "022100" + S256, false},
    {"SEQUENCE length with a leading zero", 256, "30820045" "0220" + R256 + "022100" + S256,
     false},
    {"SEQUENCE of indefinite length", 256, "3080" "0220" + R256 + "022100" + S256 + "0000",
     false},
    {"r length in long form", 256, "3046" "028120" + R256 + "022100" + S256, false},
    {"s length in long form", 256, "3046" "0220" + R256 + "02812100" + S256, false},
    {"P-384 s length with a leading zero", 384,
     "3068" "023100" + R384 + "02820031" "00" + S384, false},
    {"a zero before r that is no sign", 256, "3046" "022100" + R256 + "022100" + S256, false},
    {"two zeros before s", 256, "3046" "0220" + R256 + "02220000" + S256, false},
    {"s negative (top bit set, no zero)", 256, "3044" "0220" + R256 + "0220" + S256, false},
    {"P-384 r negative", 384, "3065" "0230" + R384 + "023100" + S384, false},
    {"a byte after the SEQUENCE", 256, "3045" "0220" + R256 + "022100" + S256 + "00", false},
    {"a byte inside the SEQUENCE after s", 256, "3046" "0220" + R256 + "022100" + S256 + "00",
     false},
    {"a third INTEGER", 256, "3048" "0220" + R256 + "022100" + S256 + "020101", false},
    {"r alone", 256, "3022" "0220" + R256, false},
    {"an empty r", 256, "3025" "0200" "022100" + S256, false},
    {"r longer than the order", 256, "3046" "022101" + R256 + "022100" + S256, false},
    {"P-384 s longer than the order", 384, "3066" "023100" + R384 + "023101" + S384, false},
    {"a SET, not a SEQUENCE", 256, "3145" "0220" + R256 + "022100" + S256, false},
    {"r as an ENUMERATED", 256, "3045" "0a20" + R256 + "022100" + S256, false},
    {"SEQUENCE longer than the signature", 256, "3046" "0220" + R256 + "022100" + S256, false},
    {"s cut short", 256, "3045" "0220" + R256 + "022100" + S256.substr(0, 62), false},
    {"short values are padded", 256, "3006" "020101" "02017f", true},
};

// Tests each encoding twice, first with the parser alone and then through tls_verify_signature.
// The second step shows that the strict reading really is in the path of a verification.
TEST(TlsEcdsa, SignaturesAreStrictDer)
{
    const std::string message = "pelmora P-384 known answers";
    for (const SignatureEncoding &e : SIGNATURE_ENCODINGS) {
        const size_t size = size_t(e.bits / 8);
        const auto sig = hex(e.der.c_str());
        // Sized for the larger curve. On P-256 only the first 32 bytes are meaningful, which is
        // why size and not sizeof is used below.
        uint8_t r[48], s[48];
        EXPECT_EQ(tls_read_ecdsa_signature(sig.data(), sig.size(), size, r, s), e.reads)
            << e.name;
        // Compared as strings, since comparing the pointers would only compare addresses. This row
        // has r = 1 and s = 0x7f, which shows that short integers are filled with zeros on the
        // left up to the width of the curve. It is no signature of the message, so the
        // verification below is skipped.
        if (std::string(e.name) == "short values are padded") {
            EXPECT_EQ(to_hex(r, size), std::string(62, '0') + "01");
            EXPECT_EQ(to_hex(s, size), std::string(62, '0') + "7f");
            continue;
        }
        // The whole check: the only encoding that verifies is the DER one.
        const auto key = hex(e.bits == 256 ? P256_KEY : P384_KEY);
        // The DER bytes that come before the point in a public key structure. Their lengths are
        // fixed text and fit one curve each: for P-256 the last length is 0x42, or 66, which
        // counts the zero byte after it, the 4 pushed below and 64 bytes of coordinates.
        const auto spki = hex(e.bits == 256 ? "3059301306072a8648ce3d020106082a8648ce3d030107034200"
                                            : "3076301006072a8648ce3d020106052b81040022036200");
        std::vector<uint8_t> full = spki;
        // Marks an uncompressed point, x and y both written out. P256_KEY and P384_KEY do not
        // contain this byte.
        full.push_back(4);
        full.insert(full.end(), key.begin(), key.end());
        // 0x0503 names ECDSA with SHA-384 in TLS 1.2, for both curves. The message goes in
        // unhashed.
        EXPECT_EQ(tls_verify_signature(full.data(), full.size(), 0x0503,
                                       reinterpret_cast<const uint8_t *>(message.data()),
                                       message.size(), sig.data(), sig.size()),
                  e.reads)
            << e.name;
    }
}

// The base point and a real key have to pass before the refusals mean anything; otherwise a
// function that refused everything would satisfy the loop.
TEST(TlsEcdsa, P384PointsOutsideTheGroupAreRefused)
{
    const std::string g =
        "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7"
        "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f";
    const std::string p =
        "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff";
    EXPECT_TRUE(p384_point_valid(hex(g.c_str()).data()));
    EXPECT_TRUE(p384_point_valid(hex(P384_KEY).data()));
    // y + 1; y = p; and the point of all zeros.
    for (const std::string &bad : {g.substr(0, 190) + "60", g.substr(0, 96) + p,
                                   std::string(192, '0')})
        EXPECT_FALSE(p384_point_valid(hex(bad.c_str()).data())) << bad;
}

// Covers what a server can send as its key share. An invalid P-256 point is refused by the point
// check and by the key agreement that uses it; for X25519 the refusal shows in the result of the
// key agreement.
TEST(TlsEcdh, ServerKeysOutsideTheGroupAreRefused)
{
    const std::string g =
        "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
        "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
    const std::string p = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
    EXPECT_TRUE(p256_point_valid(hex(g.c_str()).data()));
    EXPECT_TRUE(p256_point_valid(hex(P256_PEER).data()));
    // y + 1; x = p (the same point as x = 0 once reduced, were it taken);
    // and the point of all zeros.
    for (const std::string &bad : {g.substr(0, 127) + "6", p + g.substr(64),
                                   std::string(128, '0')}) {
        // In the first case the last digit of y goes from 5 to 6, which leaves the curve. In the
        // second, x equals the field prime, so it is refused as a coordinate that is not fully
        // reduced.
        EXPECT_FALSE(p256_point_valid(hex(bad.c_str()).data())) << bad;
        uint8_t pub[64], shared[32];
        // Declared inside the loop so that its destructor runs before the next pass creates
        // another one.
        RandomSeam seam(hex(P256_RANDOM));
        EXPECT_FALSE(p256_keypair_and_shared(pub, shared, hex(bad.c_str()).data())) << bad;
    }
    // X25519 points of small order (0, 1 and one of order 8) give a zero
    // secret; the RFC's peer key does not.
    for (const char *u : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        uint8_t pub[32], shared[32];
        RandomSeam seam;
        // Clamping makes the scalar a multiple of 8, so a point whose order divides 8 always ends
        // at the neutral element and the shared secret is zero whatever the private key. Accepting
        // it would let the peer fix the secret.
        EXPECT_FALSE(x25519_keypair_and_shared(pub, shared, hex(u).data())) << u;
    }
    uint8_t pub[32], shared[32];
    // Declared only after the loop: the destructors of the seams in there clear the hook and would
    // have disabled this one.
    RandomSeam seam;
    EXPECT_TRUE(x25519_keypair_and_shared(
        pub, shared, hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f").data()));
}

// Releases the number at the end of the test, also when an ASSERT leaves it early. The value
// starts zeroed, so the destructor has a defined object to free even if the test never filled it.
struct BigOwner {
    BigInt v{};
    ~BigOwner() { bigint_free(&v); }
};

// Computes two powers of one base, with a 64-bit exponent and with 3, and compares them with
// results obtained elsewhere. The numbers e and r are filled a second time without being freed in
// between, so reuse of a filled number is covered as well.
TEST(TlsBigInt, ExptmodAgreesWithPythonPow)
{
    BigOwner n, g, e, r;
    const auto nb = hex(RSA_N), gb = hex(EXP_G);
    ASSERT_EQ(bigint_from_bytes(&n.v, nb.data(), nb.size()), 0);
    ASSERT_EQ(bigint_from_bytes(&g.v, gb.data(), gb.size()), 0);
    const auto e64 = hex("fedcba9876543211");
    ASSERT_EQ(bigint_from_bytes(&e.v, e64.data(), e64.size()), 0);
    ASSERT_EQ(bigint_exptmod(&g.v, &e.v, &n.v, &r.v), 0);
    std::vector<uint8_t> out(256);
    // bigint_to_bytes is given no buffer size and writes as many bytes as the number has. The
    // count is therefore checked against the 256 bytes of out before the call.
    ASSERT_EQ(bigint_byte_count(&r.v), 256);
    bigint_to_bytes(&r.v, out.data());
    EXPECT_EQ(to_hex(out), EXP_R64);
    const uint8_t three = 3;
    ASSERT_EQ(bigint_from_bytes(&e.v, &three, 1), 0);
    ASSERT_EQ(bigint_exptmod(&g.v, &e.v, &n.v, &r.v), 0);
    std::fill(out.begin(), out.end(), 0);
    // Aligns the number to the right, with the zeros from the line above in front. A result of 255
    // bytes would start at out[1]; written from out[0] it would be read as 256 times its value.
    bigint_to_bytes(&r.v, out.data() + 256 - bigint_byte_count(&r.v));
    EXPECT_EQ(to_hex(out), EXP_R3);
}

// Pins the limit from both sides: 16384 bytes are accepted and one more is refused. The refusals
// here are return codes and do not end the process.
TEST(TlsBigInt, OversizedInputIsRefused)
{
    BigOwner x;
    std::vector<uint8_t> big(16385, 0xff);
    EXPECT_EQ(bigint_from_bytes(&x.v, big.data(), big.size()), BIGINT_ERR_RANGE);
    big.resize(16384);
    EXPECT_EQ(bigint_from_bytes(&x.v, big.data(), big.size()), 0);
    // With all bytes 0xff the top bit is set, so the count is exactly 16384 * 8 = 131072.
    EXPECT_EQ(bigint_bit_count(&x.v), 131072);
    BigOwner y;
    // The largest number accepted, doubled or added to itself, needs 131073 bits. Arithmetic has
    // to keep the limit too, not only the conversion from bytes.
    EXPECT_EQ(bigint_double(&x.v, &y.v), BIGINT_ERR_RANGE);
    EXPECT_EQ(bigint_add(&x.v, &x.v, &y.v), BIGINT_ERR_RANGE);
}

TEST(TlsRsa, EncryptPkcs1AndVerifySignatures)
{
    RsaPublicKey key{};
    const auto nb = hex(RSA_N);
    // The exponent 65537, most significant byte first.
    const uint8_t e[3] = {1, 0, 1};
    ASSERT_EQ(bigint_from_bytes(&key.n, nb.data(), nb.size()), 0);
    ASSERT_EQ(bigint_from_bytes(&key.e, e, 3), 0);
    // Set by hand because the key is put together from its parts here. It is the modulus length in
    // bytes and decides how long the padded block is.
    key.size = 256;
    uint8_t message[48], out[256];
    for (int i = 0; i < 48; i++)
        message[i] = uint8_t(i);
    {
        // The padding ends at the first zero byte, so a zero inside it would cut it short when the
        // message is recovered. The block takes 256 - 48 - 3 = 205 padding bytes, and the stream
        // has a zero among them only at index 0.
        RandomSeam seam;  // bytes (i * 7) % 256: zeros become 1
        EXPECT_EQ(rsa_encrypt_pkcs1v15(&key, message, 48, out, sizeof(out)), 256);
    }
    EXPECT_EQ(to_hex(out, 256), RSA_ENC);

    const auto h256 = hex(ECDSA_HASH), sig256 = hex(RSA_SIG256);
    // No hash name is passed. The length, 32 or 48, is all that tells the function which digest it
    // is given.
    EXPECT_TRUE(rsa_verify_pkcs1v15(&key, sig256.data(), sig256.size(), h256.data(), 32));
    const auto h384 = hex(SHA384_MSG), sig384 = hex(RSA_SIG384);
    EXPECT_TRUE(rsa_verify_pkcs1v15(&key, sig384.data(), sig384.size(), h384.data(), 48));
    // A genuine signature held against the digest of another one, so the comparison has to cover
    // the digest and not only the padding.
    EXPECT_FALSE(rsa_verify_pkcs1v15(&key, sig256.data(), sig256.size(), h384.data(), 48));
    auto bad = sig256;
    bad[100] ^= 4;
    EXPECT_FALSE(rsa_verify_pkcs1v15(&key, bad.data(), bad.size(), h256.data(), 32));

    // Padding limits: 48 bytes need a modulus of at least 59 bytes.
    const auto outcome = run_capturing([&] {
        // Only the size field is lowered, and the modulus stays as it was. The padding needs three
        // fixed bytes and at least 8 random ones, so 48 + 11 = 59 is the smallest size and 58 is
        // one short.
        key.size = 58;
        rsa_encrypt_pkcs1v15(&key, message, 48, out, sizeof(out));
    });
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "pelmora: pkcs1Pad failure\n\n");
    // This key is no BigOwner, so its two numbers are released by hand.
    bigint_free(&key.n);
    bigint_free(&key.e);
}

// Montgomery reduction needs an odd modulus, because it inverts the modulus with respect to a
// power of two. For 2 to the power 3 modulo 10 the answer would be a harmless 8, yet the set-up
// has to end the process instead of computing with an inverse that does not exist.
TEST(TlsRsa, EvenModulusDies)
{
    BigOwner g, e, m, r;
    const uint8_t two = 2, ten = 10, three = 3;
    bigint_from_bytes(&g.v, &two, 1);
    bigint_from_bytes(&e.v, &three, 1);
    bigint_from_bytes(&m.v, &ten, 1);
    const auto outcome = run_capturing([&] { bigint_exptmod(&g.v, &e.v, &m.v, &r.v); });
    EXPECT_EQ(outcome.code, 1);
    // The text is compared to the letter, so it has to change together with the message in the
    // library.
    EXPECT_EQ(outcome.err, "pelmora: pstm_montogomery_setup failure\n\n");
}

// Tests the gate in front of RSA arithmetic. It returns null for an acceptable key or a fixed
// reason text, and reports through cost how much work the key would cause.
TEST(TlsRsa, KeysNoCertificateUsesAreRefused)
{
    const std::vector<uint8_t> e65537 = {1, 0, 1};
    std::vector<uint8_t> n(2048, 0xff);  // 16384 bits
    uint64_t cost = 0;
    EXPECT_EQ(rsa_public_key_check(n.data(), n.size(), e65537.data(), 3, &cost), nullptr);
    // 16384 bits are 512 words of 32 bits, and 65537 has 17 bits. The cost is the square of the
    // word count times the exponent's bits plus 8, here 6553600.
    EXPECT_EQ(cost, 512u * 512u * (17 + 8));
    n.insert(n.begin(), 3, 0);  // leading zero bytes do not count
    EXPECT_EQ(rsa_public_key_check(n.data(), n.size(), e65537.data(), 3, &cost), nullptr);
    // Turns the last of the three inserted zeros into a 1. That adds a single bit to the 16384
    // below it, the smallest modulus above the limit.
    n[2] = 1;  // 16385 bits
    EXPECT_STREQ(rsa_public_key_check(n.data(), n.size(), e65537.data(), 3, &cost),
                 "RSA modulus above 16384 bits");
    // A modulus of ordinary size, so that the rows below are decided by the exponent alone.
    const std::vector<uint8_t> small(256, 0xff);
    // The second row has nine bytes but only 64 significant bits, as its first byte is zero, and
    // passes. The third also has nine bytes, starting with 1, which makes 65 bits. An exponent
    // without bytes is treated like the value 0.
    const struct {
        std::vector<uint8_t> e;
        const char *reason;
    } rows[] = {
        {{3}, nullptr},
        {{0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, nullptr},
        {{1, 0, 0, 0, 0, 0, 0, 0, 1}, "RSA exponent above 64 bits"},
        {{1, 0, 0}, "RSA exponent even or below 3"},
        {{2}, "RSA exponent even or below 3"},
        {{1}, "RSA exponent even or below 3"},
        {{0}, "RSA exponent even or below 3"},
        {{}, "RSA exponent even or below 3"},
    };
    for (const auto &row : rows) {
        const char *reason =
            rsa_public_key_check(small.data(), small.size(), row.e.data(), row.e.size(), &cost);
        // EXPECT_STREQ treats two null pointers as equal, so accepted and refused rows can share
        // this line.
        EXPECT_STREQ(reason, row.reason) << to_hex(row.e);
    }
}

// A connection after the handshake (AES-128-CBC with HMAC-SHA-256, fixed
// keys) reading the server's bytes from memory.
std::string g_server_bytes;

// Behaves like read on a descriptor, which it ignores: it hands out at most length bytes, removes
// them from the front of g_server_bytes, and returns 0 once nothing is left, as at the end of a
// stream.
ssize_t read_server_bytes(int, void *buffer, size_t length)
{
    const size_t n = std::min(length, g_server_bytes.size());
    memcpy(buffer, g_server_bytes.data(), n);
    g_server_bytes.erase(0, n);
    return ssize_t(n);
}

// A CBC record as the server protects it: IV, then the plain text, its MAC
// and the padding, encrypted.
std::string cbc_record(const TlsConnection *tls, int type, const std::string &plain)
{
    // Sequence number 0, which is part of the MAC. The reader counts its own, so a record made
    // here is accepted only while read_sequence is 0.
    const uint8_t sequence[8] = {};
    // The header that goes into the MAC carries the plaintext length, for example 0x4000 for
    // 16384. The header sent in front of the record carries the length of the IV and the
    // ciphertext, so the two must not be confused.
    const uint8_t header[5] = {uint8_t(type), 3, 3, uint8_t(plain.size() >> 8),
                               uint8_t(plain.size())};
    std::vector<uint8_t> body(plain.begin(), plain.end());
    body.resize(plain.size() + 32);
    const TlsPiece pieces[3] = {{sequence, 8}, {header, 5}, {plain.data(), plain.size()}};
    // The first 32 bytes of the key block are skipped; the server's MAC key is the 32 bytes after
    // them. The MAC is written directly behind the text, into the room made by the resize.
    tls_hmac_sha256(body.data() + plain.size(), tls->key_block + 32, 32, pieces, 3);
    // All padding bytes, the length byte included, have the value pad, and there are pad + 1 of
    // them. With 16384 bytes of text and 32 of MAC the remainder is 0, so 16 bytes of value 15 are
    // added: a whole block even though the text already fitted.
    const size_t pad = 15 - body.size() % 16;
    body.insert(body.end(), pad + 1, uint8_t(pad));
    uint8_t iv[16] = {7};
    AesKey key;
    aes_set_key(&key, tls->server_key, 16);
    std::vector<uint8_t> out(body.size());
    aes_cbc_encrypt(&key, iv, body.data(), body.size(), out.data());
    const size_t length = 16 + out.size();
    return std::string{char(type), 3, 3, char(length >> 8), char(length & 0xff)} +
           std::string(reinterpret_cast<char *>(iv), 16) +
           std::string(reinterpret_cast<char *>(out.data()), out.size());
}

// Both records have the same size on the wire. 16384 bytes of text take 16 of padding and 16385
// take 15, so each gives 16432 encrypted bytes. The length in the header cannot tell them apart;
// the limit has to be checked after the MAC and the padding are removed.
TEST(TlsRecord, PlainTextAbove16384BytesIsRefused)
{
    TlsConnection *tls = tls_connection_new(-1, -1);
    // All input comes through this function, which is why the connection can be made with -1 for
    // both descriptors.
    tls->read_input = read_server_bytes;
    tls->key_length = 16;
    tls->mac_key_length = 32;
    for (size_t i = 0; i < sizeof(tls->key_block); i++)
        tls->key_block[i] = uint8_t(i);
    // Has to follow the key lengths and the key block it works from, and to precede cbc_record,
    // which encrypts with the server_key it installs.
    tls_install_key_block(tls);
    tls->protection_overhead = 48;
    const std::string largest(16384, 'a');
    g_server_bytes = cbc_record(tls, 23, largest);
    EXPECT_EQ(tls_read_record(tls, "encrypted data"), 16384);
    // The plaintext starts right after the 5-byte header, where the IV was: the record is
    // decrypted onto its own IV, as the CBC test above does.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(tls->input_buffer) + 5, 16384), largest);
    tls->read_sequence = 0;  // the record below is made with sequence number 0 too
    g_server_bytes = cbc_record(tls, 23, largest + "b");
    const auto outcome = run_capturing([&] { tls_read_record(tls, "encrypted data"); });
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "pelmora: TLS record overflow: 16385 bytes of plain text\n");
    // The buffer is reached through the connection, so it has to be freed first.
    free(tls->input_buffer);
    free(tls);
}

// Compares the whole message when there is no server name, then only the parts that a name
// changes. The fixed random bytes make the output repeatable.
TEST(TlsHandshake, ClientHelloBytes)
{
    uint8_t random[32], out[TLS_CLIENT_HELLO_MAX];
    for (int i = 0; i < 32; i++)
        random[i] = uint8_t(0xa0 + i);
    int n = tls_build_client_hello(out, sizeof(out), nullptr, random);
    // A 4-byte header, 2 of version, 32 of random, 1 for the empty session id, 2 + 16 of cipher
    // suites, 2 of compression and 2 + 22 of extensions make 83. The length in the header is 0x4f,
    // or 79, as it leaves out the header's own 4 bytes.
    EXPECT_EQ(n, 83);
    EXPECT_EQ(to_hex(out, size_t(n)),
              "0100004f0303" + to_hex(random, 32) +
                  "00"
                  "001000ffc023c027c02bc02f003c003d009c0100"
                  "0016"
                  "000a000600040017001d000d0008000604010402" "0403");
    n = tls_build_client_hello(out, sizeof(out), "example.com", random);
    // A name adds 9 bytes of framing and its own length: the extensions grow from 22 to 31 + 11 =
    // 42, and the message from 83 to 103.
    EXPECT_EQ(n, 83 + 31 - 22 + 11);
    EXPECT_EQ(to_hex(out + 59, 2), "002a");  // 42 bytes of extensions
    // The nested lengths of the name extension: 11 for the name, 14 for the list entry with its
    // type and length, and 16 with the list's own length field. All three have to move together
    // when the name does.
    EXPECT_EQ(to_hex(out + 61, 9), "00000010000e00000b");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 70), 11), "example.com");
    const std::string long_name(200, 'x');
    n = tls_build_client_hello(out, sizeof(out), long_name.c_str(), random);
    // A name longer than 122 bytes is cut, not refused, which keeps the message at 83 + 9 + 122 =
    // 214 bytes. That is exactly TLS_CLIENT_HELLO_MAX, so a buffer of this size is enough for a
    // name of whatever length.
    EXPECT_EQ(n, 83 + 31 - 22 + 122);
    EXPECT_EQ(size_t(n), TLS_CLIENT_HELLO_MAX);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 70), 122), long_name.substr(0, 122));
}

TEST(TlsHandshake, ClientHelloRefusesASmallBuffer)
{
    uint8_t random[32] = {}, out[TLS_CLIENT_HELLO_MAX];
    const std::string long_name(200, 'x');
    // The rows come in pairs around the exact need, the size that just fits and one byte less. For
    // the long name the need is 214, so 213 is refused, and 0 stands for no room at all.
    const struct {
        const char *name;
        size_t size;
        int result;
    } rows[] = {
        {nullptr, 83, 83}, {nullptr, 82, -1}, {"example.com", 103, 103},
        {"example.com", 102, -1}, {long_name.c_str(), 213, -1}, {long_name.c_str(), 0, -1},
    };
    for (const auto &row : rows) {
        // Fills the buffer with a marker before each call, so that a byte written where none
        // belongs shows up in the loop below.
        memset(out, 0xee, sizeof(out));
        EXPECT_EQ(tls_build_client_hello(out, row.size, row.name, random), row.result)
            << row.size;
        // Nothing is written past the size given, nor anything at all on
        // refusal.
        const size_t untouched = row.result < 0 ? 0 : row.size;
        for (size_t i = untouched; i < sizeof(out); i++)
            ASSERT_EQ(out[i], 0xee) << row.size << " " << i;
    }
}

// The function returns the content length and sets content to the first byte after the header.
// This reader is more lenient than the one for signatures: a length of 1 written as 81 01 is
// accepted here.
TEST(TlsHandshake, DerLengths)
{
    const uint8_t shortform[] = {0x30, 0x02, 0x05, 0x00};
    const uint8_t *content;
    EXPECT_EQ(tls_der_header(&content, shortform, shortform + 4), 2u);
    EXPECT_EQ(content, shortform + 2);
    const uint8_t longform[] = {0x30, 0x81, 0x01, 0x00};
    EXPECT_EQ(tls_der_header(&content, longform, longform + 4), 1u);
    // Four refusals: no length byte; a length in three bytes, although its content is present; a
    // length of 5 with one byte left; and a two-byte length cut after its first byte. Only the
    // first element names its type, and the others are converted to it.
    for (const auto &bad : {std::vector<uint8_t>{0x30}, {0x30, 0x83, 0, 0, 1, 0}, {0x30, 0x05, 0},
                            {0x30, 0x82, 0x01}}) {
        const auto outcome = run_capturing(
            [&] { tls_der_header(&content, bad.data(), bad.data() + bad.size()); });
        EXPECT_EQ(outcome.code, 1);
        // The process ends with code 1 and without a message, unlike the other fatal cases in
        // these tests.
        EXPECT_EQ(outcome.err, "");
    }
}

}  // namespace
