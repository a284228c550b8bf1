// Debian's bundle of trusted certificates under the chain check.  Each
// certificate, alone in a bundle, is a chain of its own that holds while
// it is within its dates (read by openssl) and fails once it is not; and
// each one within its dates may issue: a leaf under it whose signature is
// no signature fails on that signature, not on the trusted certificate.
// The whole bundle loads, every certificate in it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/fdio.h"
#include "net/tls/tls.h"

namespace {

constexpr const char BUNDLE[] = "/etc/ssl/certs/ca-certificates.crt";

// "notBefore=Mar 11 00:00:00 2023 GMT" and the like, from openssl.
bool openssl_dates(const std::string &pem_path, int64_t *not_before, int64_t *not_after)
{
    const std::string command =
        "/usr/bin/openssl x509 -noout -startdate -enddate -in " + pem_path;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return false;
    char line[256];
    int found = 0;
    while (fgets(line, sizeof line, p)) {
        char *value = strchr(line, '=');
        struct tm tm {};
        if (!value || !strptime(value + 1, "%b %d %H:%M:%S %Y GMT", &tm))
            continue;
        const int64_t t = int64_t(timegm(&tm));
        if (strncmp(line, "notBefore", 9) == 0) {
            *not_before = t;
            found |= 1;
        } else if (strncmp(line, "notAfter", 8) == 0) {
            *not_after = t;
            found |= 2;
        }
    }
    return pclose(p) == 0 && found == 3;
}

std::vector<uint8_t> der(int tag, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> out{uint8_t(tag)};
    const size_t n = body.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, uint8_t(n)});
    } else {
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A leaf issued by the trusted certificate (its subject as issuer, its own
// key as the leaf's), signed with the algorithm the key calls for and a
// signature that does not hold.
std::vector<uint8_t> leaf_under(const std::vector<uint8_t> &root)
{
    const uint8_t *end = root.data() + root.size();
    const uint8_t *p = tls_der_enter(root.data(), &end);  // Certificate
    p = tls_der_enter(p, &end);                            // tbsCertificate
    if (*p == 0xa0)
        p = tls_der_skip(p, end);  // version
    for (int i = 0; i < 4; i++)    // serial, signature, issuer, validity
        p = tls_der_skip(p, end);
    const uint8_t *spki_start = tls_der_skip(p, end);
    const std::vector<uint8_t> subject(p, spki_start);
    const std::vector<uint8_t> spki(spki_start, tls_der_skip(spki_start, end));
    const bool ec = std::string(spki.begin(), spki.end()).find("\x2a\x86\x48\xce\x3d\x02\x01") !=
                    std::string::npos;
    const auto algorithm =
        ec ? der(0x30, der(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02}))
           : der(0x30, cat({der(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}),
                            {0x05, 0x00}}));
    const std::string from = "000101000000Z", to = "491231235959Z";
    const auto tbs = der(
        0x30, cat({der(0xa0, der(0x02, {2})), der(0x02, {1}), algorithm, subject,
                   der(0x30, cat({der(0x17, {from.begin(), from.end()}),
                                  der(0x17, {to.begin(), to.end()})})),
                   der(0x30, der(0x31, der(0x30, cat({der(0x06, {0x55, 0x04, 0x03}),
                                                      der(0x0c, {'l', 'e', 'a', 'f'})})))),
                   spki}));
    // RSA: a block of ones as long as the largest modulus; ECDSA: r = s = 1.
    std::vector<uint8_t> signature{0};
    if (ec) {
        const auto sig = der(0x30, cat({der(0x02, {1}), der(0x02, {1})}));
        signature.insert(signature.end(), sig.begin(), sig.end());
    } else {
        signature.insert(signature.end(), 512, 1);
    }
    return der(0x30, cat({tbs, algorithm, der(0x03, signature)}));
}

TEST(TlsAnchors, DebiansBundleHoldsWithinItsDates)
{
    size_t limit = size_t(1) << 24;
    char *text = file_read_whole_alloc(BUNDLE, &limit);
    ASSERT_TRUE(text) << BUNDLE;
    const std::string bundle(text, limit);
    free(text);
    char dir[] = "/tmp/pelmora-anchors-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const char *saved = getenv("SSL_CERT_FILE");
    const std::string saved_value = saved ? saved : "";
    const int64_t now = int64_t(time(nullptr));
    static const char BEGIN[] = "-----BEGIN CERTIFICATE-----";
    static const char END[] = "-----END CERTIFICATE-----\n";
    int roots = 0, expired = 0;
    std::vector<std::pair<std::vector<uint8_t>, const char *>> wanted;
    for (size_t at = bundle.find(BEGIN); at != std::string::npos; at = bundle.find(BEGIN, at)) {
        const size_t stop = bundle.find(END, at);
        ASSERT_NE(stop, std::string::npos);
        const std::string pem = bundle.substr(at, stop + sizeof(END) - 1 - at);
        at = stop;
        // Each in a file of its own: another of the same name must not
        // stand in for it.
        const std::string path = std::string(dir) + "/" + std::to_string(roots++) + ".pem";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        fputs(pem.c_str(), f);
        fclose(f);
        int64_t not_before = 0, not_after = 0;
        ASSERT_TRUE(openssl_dates(path, &not_before, &not_after)) << pem;
        std::string decoded = pem.substr(sizeof(BEGIN) - 1, pem.size() - (sizeof(BEGIN) - 1) -
                                                                 (sizeof(END) - 1));
        const char *end = b64_decode_text(decoded.data(), nullptr);
        const std::vector<uint8_t> root(decoded.begin(), decoded.begin() + (end - decoded.data()));
        const char *want = now < not_before  ? "certificate not yet valid"
                           : now > not_after ? "certificate expired"
                                             : nullptr;
        expired += want != nullptr;
        setenv("SSL_CERT_FILE", path.c_str(), 1);
        const TlsCertRef alone{root.data(), root.size()};
        const char *got = tls_verify_chain(&alone, 1, nullptr, now);
        EXPECT_STREQ(got, want) << "alone: " << path;
        const auto leaf = leaf_under(root);
        const TlsCertRef under{leaf.data(), leaf.size()};
        got = tls_verify_chain(&under, 1, nullptr, now);
        EXPECT_STREQ(got, want ? want : "bad signature") << "as issuer: " << path;
        unlink(path.c_str());
        wanted.emplace_back(root, want);
    }
    // The whole bundle loads: each certificate in it is found there.
    setenv("SSL_CERT_FILE", BUNDLE, 1);
    for (const auto &[root, want] : wanted) {
        const TlsCertRef alone{root.data(), root.size()};
        EXPECT_STREQ(tls_verify_chain(&alone, 1, nullptr, now), want);
    }
    rmdir(dir);
    if (saved)
        setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
    EXPECT_GT(roots, 100);
    RecordProperty("expired", expired);
}

}  // namespace
