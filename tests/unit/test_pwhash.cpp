// Password hashing: known-answer vectors for each method, salts, the crypt
// alphabet and random salt making.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/pwhash.h"
#include "tests/unit/support.h"

namespace {

struct HashCase {
    const char *clear;
    const char *salt;
    const char *expected;
};

// Copies the result into a string and frees the malloc'd original, so the tests hold no memory. An
// unusable salt ends the program inside the call, so there is no null to handle.
std::string hash_of(const char *clear, const char *salt, int free_tables = 0)
{
    char *h = pw_hash_password(clear, salt, free_tables);
    std::string s = h;
    free(h);
    return s;
}

// The published SHA-crypt test vectors, an MD5-crypt vector of the same
// style, and values checked against the host's crypt library (including
// bytes with the high bit set and long keys).
const HashCase known_answers[] = {
    // MD5-crypt: salt cut at 8 characters, empty salt, empty key, high bytes.
    {"Hello world!", "$1$saltstring", "$1$saltstri$YMyguxXMBpd2TEZ.vS/3q1"},
    {"", "$1$", "$1$$qRPK7m23GJusamGpoGLby/"},
    {"password", "$1$abcdefgh$", "$1$abcdefgh$G//4keteveJp0qb8z2DxG/"},
    {"0123456789abcdef0123", "$1$x", "$1$x$b6OHkLd5.9z0D1p7kZS4N1"},
    {"\xe4pfel\xfc", "$1$umlaut", "$1$umlaut$w4kTRZyXyO/KZEv6.IR901"},
    // SHA-256-crypt.
    {"Hello world!", "$5$saltstring", "$5$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5"},
    {"Hello world!", "$5$rounds=10000$saltstringsaltstring",
     "$5$rounds=10000$saltstringsaltst$3xv.VbSHBb41AL9AvLeujZkZRBAwqFMz2.opqey6IcA"},
    {"This is just a test", "$5$rounds=5000$toolongsaltstring",
     "$5$rounds=5000$toolongsaltstrin$Un/5jzAHMgOGZ5.mWJpuVolil07guHPvOW8mGRcvxa5"},
    {"a very much longer text to encrypt.  This one even stretches over morethan one line.",
     "$5$rounds=1400$anotherlongsaltstring",
     "$5$rounds=1400$anotherlongsalts$Rx.j8H.h8HjEDGomFU8bDkXm3XIUnzyxf12oP84Bnq1"},
    {"we have a short salt string but not a short password", "$5$rounds=77777$short",
     "$5$rounds=77777$short$JiO1O3ZpDAxGJeaDIuqCoEFysAe1mZNJRs3pw0KQRd/"},
    {"a short string", "$5$rounds=123456$asaltof16chars..",
     "$5$rounds=123456$asaltof16chars..$gP3VQ/6X7UUEW3HkBn2w1/Ptq2jxPyzV/cZKmF/wJvD"},
    {"the minimum number is still observed", "$5$rounds=10$roundstoolow",
     "$5$rounds=1000$roundstoolow$yfvwcWrQ8l/K0DAWyuPMDNHpIVlTQebY9l/gL972bIC"},
    {"pw", "$5$", "$5$$EPxZX4DoQWu4KoghxUArtr9dmHmQzOXFqq.aJMdG0bA"},
    // SHA-512-crypt.
    {"Hello world!", "$6$saltstring",
     "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
    {"Hello world!", "$6$rounds=10000$saltstringsaltstring",
     "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/UrjmM0Dp8vOuZeHBy/YTBmSK6H9qs/y3RnOaw5v."},
    {"This is just a test", "$6$rounds=5000$toolongsaltstring",
     "$6$rounds=5000$toolongsaltstrin$lQ8jolhgVRVhY4b5pZKaysCLi0QBxGoNeKQzQ3glMhwllF7oGDZxUhx1yxdYcz/e1JSbq3y6JMxxl8audkUEm0"},
    {"a very much longer text to encrypt.  This one even stretches over morethan one line.",
     "$6$rounds=1400$anotherlongsaltstring",
     "$6$rounds=1400$anotherlongsalts$POfYwTEok97VWcjxIiSOjiykti.o/pQs.wPvMxQ6Fm7I6IoYN3CmLs66x9t0oSwbtEW7o7UmJEiDwGqd8p4ur1"},
    {"we have a short salt string but not a short password", "$6$rounds=77777$short",
     "$6$rounds=77777$short$WuQyW2YR.hBNpjjRhpYD/ifIw05xdfeEyQoMxIXbkvr0gge1a1x3yRULJ5CCaUeOxFmtlcGZelFl5CxtgfiAc0"},
    {"a short string", "$6$rounds=123456$asaltof16chars..",
     "$6$rounds=123456$asaltof16chars..$BtCwjqMJGx5hrJhZywWvt0RLE8uZ4oPwcelCjmw2kSYu.Ec6ycULevoBK25fs2xXgMNrCzIMVcgEJAstJeonj1"},
    {"the minimum number is still observed", "$6$rounds=10$roundstoolow",
     "$6$rounds=1000$roundstoolow$kUMsbe306n21p9R.FRkW3IGn.S9NPN0x50YhH1xhLsPuWGsUSklZt58jaTfF4ZEQpyUNGc0dqbpBYYBaHHrsX."},
    {"\xe4pfel\xfc", "$6$umlaut",
     "$6$umlaut$ALz7bKlsp8ZzYU3HAWx4uwdWsCvwtORwQjlpMhGev2KBftmY1vzpBSXc.EC6DtUsseQBp6CBZw2VVEI/xH/qk."},
    {"pw", "$6$salt$with$dollars",
     "$6$salt$AkOOBO38SQQ8T8Q46KuCONe.8zg41nvCDKDq7pVQd2n2hy8sf8aR3G89VY.57up0eSIa/69odCCcLT4hx7FpW/"},
    {"pw", "$6$rounds=1000$",
     "$6$rounds=1000$$Ww46dvdmbJa51Tn2FjNpXolxguszXFYv9Rxe3VazHhtMSHfmYDtk1WRGASHU.A.aIG6LLP4iqYBXgPIOSQrGS0"},
    // Traditional DES: only the first eight characters, seven bits each.
    {"test", "aa", "aaqPiZY5xR5l."},
    {"", "..", "..X8NBuQ4l6uQ"},
    {"password", "ab", "abJnggxhB/yWI"},
    {"abcdefghijkl", "zz", "zzcHgwjUppv8U"},
    {"Hello world!", "Xy", "XyWNup1Wbsygs"},
    {"\x80\xffhi\xc1", "./", "./fQRbF1nX3UA"},
    {"longpasswordzzzz", "9A", "9A7jpccn0xGUc"},
};

// The table also fixes how the salt is read: MD5 keeps eight characters and SHA sixteen, so
// saltstringsaltstring becomes saltstringsaltst; a dollar sign ends it; and rounds=10 is raised to
// 1000, with the raised number written in the result.
TEST(PwHash, KnownAnswers)
{
    for (const HashCase &c : known_answers)
        EXPECT_EQ(hash_of(c.clear, c.salt), c.expected) << "salt " << c.salt;
}

TEST(PwHash, LongKeys)
{
    const std::string key(200, 'x');
    EXPECT_EQ(hash_of(key.c_str(), "$1$long"), "$1$long$eq2/pqhGvSaFChnEZbW6k1");
    EXPECT_EQ(hash_of(key.c_str(), "$5$rounds=1000$long"),
              "$5$rounds=1000$long$vAgSgZ7xIZH4AyND/uui16t.zH6IzVRb/dhj8BfhsrB");
}

// The digest after the salt must be ignored and the rounds part read back. For rounds=10 the
// stored text says 1000, and hashing with that gives the same text again.
TEST(PwHash, StoredHashServesAsSalt)
{
    // Checking a password hashes it with the whole stored text as salt.
    for (const HashCase &c : known_answers)
        EXPECT_EQ(hash_of(c.clear, c.expected), c.expected) << "stored " << c.expected;
}

TEST(PwHash, ShaRoundsPart)
{
    // No rounds part: 5000 rounds, and none written back.
    EXPECT_EQ(hash_of("Hello world!", "$6$rounds=5000$saltstring").substr(0, 26),
              "$6$rounds=5000$saltstring$");
    // 26 is the length of $6$rounds=5000$saltstring$ and 14 that of $6$saltstring$, so this
    // compares the digests alone: naming the default count changes the text in front and not the
    // digest.
    EXPECT_EQ(hash_of("Hello world!", "$6$rounds=5000$saltstring").substr(26),
              hash_of("Hello world!", "$6$saltstring").substr(14));
    // A rounds part that is not "rounds=N$" is salt text.
    for (const char *salt : {"$5$rounds=abc$", "$5$rounds=12x$", "$5$rounds=$"}) {
        const std::string h = hash_of("pw", salt);
        EXPECT_EQ(h.substr(0, strlen(salt)), salt);
        // A SHA-256 digest is 256 bits, written six to a character: 42 full characters and one for
        // the last 4 bits make 43.
        EXPECT_EQ(h.size(), strlen(salt) + 43);
    }
}

TEST(PwHash, DesTablesRebuiltAfterFree)
{
    // Passing 1 asks for the DES tables to be dropped after the hash, so the second call has to
    // build them again. The explicit free that follows finds them gone already and must do no
    // harm.
    EXPECT_EQ(hash_of("test", "aa", 1), "aaqPiZY5xR5l.");
    EXPECT_EQ(hash_of("test", "aa", 1), "aaqPiZY5xR5l.");
    pw_des_tables_free();
    EXPECT_EQ(hash_of("password", "ab"), "abJnggxhB/yWI");
}

TEST(PwHash, BadDesSaltDies)
{
    // These are shorter than two characters or have a character outside the crypt alphabet in one
    // of the first two places. $2$xx names no known method, and a dollar sign isn't a DES salt
    // character.
    for (const char *salt : {"", "a", "!x", "a!", "a:", "$2$xx", "*"}) {
        EXPECT_FALSE(pw_salt_is_usable(salt)) << salt;
        // The predicate and the hash must agree: what the first refuses ends the program in the
        // second, with status 1 and the message on standard error.
        const auto out = unit_support::run_capturing([&] { hash_of("pw", salt); });
        EXPECT_EQ(out.code, 1) << salt;
        EXPECT_EQ(out.err, "pelmora: bad salt\n") << salt;
    }
    // Qz is the fallback that pw_stored_hash_of gives for an unknown user, so it has to be usable:
    // hashing with a bad salt would end the program.
    for (const char *salt : {"ab", "./", "$1$", "$5$x", "$6$rounds=9$y", "Qz"})
        EXPECT_TRUE(pw_salt_is_usable(salt)) << salt;
}

TEST(PwHash, CryptAlphabet)
{
    const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (unsigned v = 0; v < 64; v++) {
        EXPECT_EQ(pw_crypt_char_of(v), alphabet[v]);
        // Adding 320 leaves the low six bits alone, and just those pick the character.
        EXPECT_EQ(pw_crypt_char_of(v + 64 * 5), alphabet[v]);
        EXPECT_EQ(pw_crypt_value_of(alphabet[v]), v);
    }
    // Characters next to the ends of the alphabet's ranges, plus zero and high bytes. They give 0,
    // the same value as the dot, so the result alone doesn't tell a bad character from a dot.
    for (int ch : {0, int('!'), int('-'), int(':'), int('@'), int('['), int('`'), int('{'), 0x80, 0xff})
        EXPECT_EQ(pw_crypt_value_of(ch), 0u) << ch;

    char out[8] = {};
    // The lowest six bits come out first: 1, 2 and 63 give slash, 0 and z. The return value points
    // just past the last character written.
    EXPECT_EQ(pw_crypt_encode_low_first(out, 1 | (2 << 6) | (63 << 12), 3), out + 3);
    EXPECT_STREQ(out, "/0z");
    char out24[8] = {};
    // Here the highest six bits come first: 1, 2, 3 and 63 give slash, 0, 1 and z.
    EXPECT_EQ(pw_crypt_encode_24(out24, (1u << 18) | (2u << 12) | (3u << 6) | 63u), out24 + 4);
    EXPECT_STREQ(out24, "/01z");
}

TEST(PwHash, SaltMake)
{
    struct SaltCase {
        const char *method;
        const char *prefix;
        size_t random_len;
    };
    // Case is ignored. In these cases a name that is not des and doesn't begin with s falls back
    // to MD5; of those with s, sha512 in full gives SHA-512 and the others SHA-256, even sha5120.
    const SaltCase cases[] = {
        {"des", "", 2},       {"DES", "", 2},       {"md5", "$1$", 8},   {"whatever", "$1$", 8},
        {"", "$1$", 8},       {"sha256", "$5$", 16}, {"SHA256", "$5$", 16}, {"s", "$5$", 16},
        {"sha512", "$6$", 16}, {"SHA512", "$6$", 16}, {"Sha512", "$6$", 16}, {"sha5120", "$5$", 16},
    };
    for (const SaltCase &c : cases) {
        char buffer[64];
        // Filled with a character of the alphabet, so that a terminator left out by the call would
        // make the length wrong.
        memset(buffer, 'X', sizeof(buffer));
        char *random_part = pw_salt_make(buffer, c.method);
        EXPECT_EQ(std::string(buffer, strlen(c.prefix)), c.prefix) << c.method;
        EXPECT_EQ(random_part, buffer + strlen(c.prefix)) << c.method;
        EXPECT_EQ(strlen(random_part), c.random_len) << c.method;
        for (const char *p = random_part; *p; p++)
            EXPECT_NE(strchr("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", *p),
                      nullptr);
        // The salt is usable straight away.
        char *h = pw_hash_password("pw", buffer, 1);
        EXPECT_EQ(std::string(h).substr(0, strlen(buffer)), buffer);
        free(h);
    }
}

TEST(PwHash, RandomCharsFollowTheGenerator)
{
    char out[17];
    // The count is in pairs: 8 gives 16 characters, and with the terminator they fill out exactly.
    const uint32_t last = pw_salt_random_chars(out, 8);
    EXPECT_EQ(strlen(out), 16u);
    // The last pair comes from the last value: bits 16..21 and 22..27.
    EXPECT_EQ(out[14], pw_crypt_char_of(last >> 16));
    EXPECT_EQ(out[15], pw_crypt_char_of(last >> 22));
    // Salts made at different moments differ.
    std::set<std::string> seen;
    for (int i = 0; i < 20; i++) {
        char salt[20];
        pw_salt_make(salt, "sha512");
        seen.insert(salt);
        usleep(10);
    }
    // Up to four repeats among the 20 are let through, as salts made in quick succession may
    // coincide.
    EXPECT_GT(seen.size(), 15u);
}

}  // namespace
