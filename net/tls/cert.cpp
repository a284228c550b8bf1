// Certificate-chain checking for the TLS client: each certificate's
// signature with its issuer's key (RSA PKCS#1 v1.5, and ECDSA on P-256 or
// P-384, each with SHA-256/384/512), paths built through every issuer of
// the right name up to a trust anchor from the PEM bundle, dates, what
// each CA allows below it (CA flag, path length, key usage, name
// constraints), the trusted one included, the leaf's extended key usage,
// critical extensions, and the host name against the leaf's
// subjectAltName.
#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base64.h"
#include "fdio.h"
#include "net/tls/tls.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

struct Der {
    int tag;
    const uint8_t *content;
    size_t length;
    const uint8_t *start;  // the header
    const uint8_t *next;   // after the element
};

bool der_read(const uint8_t *p, const uint8_t *end, Der *out)
{
    if (end - p < 2)
        return false;
    out->start = p;
    out->tag = p[0];
    size_t length = p[1];
    p += 2;
    if (length & 0x80) {
        const int n = int(length & 0x7f);
        if (n == 0 || n > 3 || end - p < n)
            return false;
        length = 0;
        for (int i = 0; i < n; i++)
            length = length << 8 | *p++;
    }
    if (length > size_t(end - p))
        return false;
    out->content = p;
    out->length = length;
    out->next = p + length;
    return true;
}

bool der_expect(const uint8_t *p, const uint8_t *end, int tag, Der *out)
{
    return der_read(p, end, out) && out->tag == tag;
}

bool oid_is(const Der &d, const char *bytes, size_t n)
{
    return d.tag == 0x06 && d.length == n && memcmp(d.content, bytes, n) == 0;
}

#define OID(d, lit) oid_is(d, lit, sizeof(lit) - 1)

const char OID_RSA_SHA256[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b";
const char OID_RSA_SHA384[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0c";
const char OID_RSA_SHA512[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0d";
const char OID_ECDSA_SHA256[] = "\x2a\x86\x48\xce\x3d\x04\x03\x02";
const char OID_ECDSA_SHA384[] = "\x2a\x86\x48\xce\x3d\x04\x03\x03";
const char OID_ECDSA_SHA512[] = "\x2a\x86\x48\xce\x3d\x04\x03\x04";
const char OID_RSA_KEY[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";
const char OID_EC_KEY[] = "\x2a\x86\x48\xce\x3d\x02\x01";
const char OID_P256[] = "\x2a\x86\x48\xce\x3d\x03\x01\x07";
const char OID_P384[] = "\x2b\x81\x04\x00\x22";
const char OID_BASIC_CONSTRAINTS[] = "\x55\x1d\x13";
const char OID_SUBJECT_ALT_NAME[] = "\x55\x1d\x11";
const char OID_KEY_USAGE[] = "\x55\x1d\x0f";
const char OID_EXT_KEY_USAGE[] = "\x55\x1d\x25";
const char OID_NAME_CONSTRAINTS[] = "\x55\x1d\x1e";
const char OID_SUBJECT_KEY_ID[] = "\x55\x1d\x0e";
const char OID_AUTHORITY_KEY_ID[] = "\x55\x1d\x23";
const char OID_SERVER_AUTH[] = "\x2b\x06\x01\x05\x05\x07\x03\x01";
const char OID_ANY_EXTENDED_KEY_USAGE[] = "\x55\x1d\x25\x00";
const char OID_EMAIL_ADDRESS[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x09\x01";

struct Cert {
    const uint8_t *der;  // the whole Certificate element
    size_t der_length;
    const uint8_t *tbs;  // the whole tbsCertificate element
    size_t tbs_length;
    int sig_alg;  // TLS SignatureAndHashAlgorithm, 0 unsupported
    const uint8_t *signature;
    size_t signature_length;
    Der issuer, subject;
    const uint8_t *spki;
    size_t spki_length;
    int64_t not_before, not_after;
    int version;          // 0 for version 1, 2 for version 3
    bool has_extensions;  // an extensions field, even an empty one
    bool is_ca;
    int path_length;     // basicConstraints' pathLenConstraint, -1 when absent
    bool key_usage;      // keyUsage present
    bool key_cert_sign;  // ... with keyCertSign
    bool ext_key_usage;  // extendedKeyUsage present
    bool server_auth;    // ... with serverAuth or anyExtendedKeyUsage
    bool unknown_critical;
    const uint8_t *san;  // content of the GeneralNames sequence
    size_t san_length;
    bool name_constraints;
    Der permitted, excluded;    // GeneralSubtrees; length 0 when absent
    uint32_t constraint_types;  // bit n: a subtree of GeneralName type n
    bool odd_subtree;           // a subtree with a minimum or maximum
    bool bad_dns_subtree;       // a dNSName subtree that is not a host name
};

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

bool parse_time(const Der &d, int64_t *out)
{
    const size_t year_digits = d.tag == 0x17 ? 2 : d.tag == 0x18 ? 4 : 0;
    if (!year_digits || d.length != year_digits + 11 || d.content[d.length - 1] != 'Z')
        return false;
    int values[6];
    const uint8_t *p = d.content;
    for (int i = 0; i < 6; i++) {
        const int digits = i == 0 ? int(year_digits) : 2;
        int v = 0;
        for (int k = 0; k < digits; k++, p++) {
            if (*p < '0' || *p > '9')
                return false;
            v = v * 10 + (*p - '0');
        }
        values[i] = v;
    }
    if (year_digits == 2)
        values[0] += values[0] < 50 ? 2000 : 1900;
    if (values[1] < 1 || values[1] > 12 || values[2] < 1 || values[2] > 31)
        return false;
    *out = days_from_civil(values[0], unsigned(values[1]), unsigned(values[2])) * 86400 +
           values[3] * 3600 + values[4] * 60 + values[5];
    return true;
}

// basicConstraints: SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint
// INTEGER OPTIONAL }.
bool parse_basic_constraints(const Der &value, Cert *c)
{
    Der seq, item;
    if (!der_expect(value.content, value.next, 0x30, &seq) || seq.next != value.next)
        return false;
    const uint8_t *p = seq.content;
    if (p < seq.next && p[0] == 0x01) {
        if (!der_read(p, seq.next, &item) || item.length != 1)
            return false;
        c->is_ca = item.content[0] != 0;
        p = item.next;
    }
    if (p < seq.next) {
        if (!der_expect(p, seq.next, 0x02, &item) || item.length == 0 ||
            (item.content[0] & 0x80) || item.next != seq.next)
            return false;
        // A length past what fits in an int limits nothing a chain can reach.
        int value_of = 0;
        for (size_t i = 0; i < item.length; i++)
            value_of = value_of > 0xffffff ? 0x7fffffff : value_of << 8 | item.content[i];
        c->path_length = value_of;
    }
    return true;
}

// keyUsage: a BIT STRING; keyCertSign is bit 5 (0x04 of the first byte).
bool parse_key_usage(const Der &value, Cert *c)
{
    Der bits;
    if (!der_expect(value.content, value.next, 0x03, &bits) || bits.next != value.next ||
        bits.length < 1 || bits.content[0] > 7)
        return false;
    c->key_usage = true;
    c->key_cert_sign = bits.length >= 2 && (bits.content[1] & 0x04);
    return true;
}

// extendedKeyUsage: SEQUENCE OF KeyPurposeId.
bool parse_ext_key_usage(const Der &value, Cert *c)
{
    Der seq, id;
    if (!der_expect(value.content, value.next, 0x30, &seq) || seq.next != value.next)
        return false;
    c->ext_key_usage = true;
    for (const uint8_t *p = seq.content; p < seq.next; p = id.next) {
        if (!der_expect(p, seq.next, 0x06, &id))
            return false;
        if (OID(id, OID_SERVER_AUTH) || OID(id, OID_ANY_EXTENDED_KEY_USAGE))
            c->server_auth = true;
    }
    return true;
}

// GeneralName tags (context-specific, numbered by type).
constexpr int NAME_RFC822 = 1, NAME_DNS = 2, NAME_DIRECTORY = 4, NAME_IP = 7;

int general_name_type(const Der &name)
{
    return name.tag & 0x1f;
}

// A dNSName subtree's base: empty (every name), or a host name of
// letters, digits, '-' and '_' in non-empty labels, with at most one dot
// before it (only the names below) and one after it.
bool dns_subtree_base_ok(const uint8_t *base, size_t length)
{
    if (length == 0)
        return true;
    size_t at = base[0] == '.' ? 1 : 0;
    if (length > at && base[length - 1] == '.')
        length--;
    if (at >= length)
        return false;
    size_t label = 0;
    for (; at < length; at++) {
        const uint8_t ch = base[at];
        if (ch == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                   (ch >= '0' && ch <= '9') || ch == '-' || ch == '_') {
            label++;
        } else {
            return false;
        }
    }
    return label > 0;
}

// GeneralSubtree ::= SEQUENCE { base GeneralName, minimum [0] DEFAULT 0,
// maximum [1] OPTIONAL }.  Every subtree is read when the certificate is,
// so the checks below walk them without failing.
bool parse_subtrees(const Der &subtrees, Cert *c)
{
    for (const uint8_t *p = subtrees.content; p < subtrees.next;) {
        Der tree, base, bound;
        if (!der_expect(p, subtrees.next, 0x30, &tree) || !der_read(tree.content, tree.next, &base))
            return false;
        p = tree.next;
        const int type = general_name_type(base);
        if (type > 8 || (type == NAME_IP && base.length != 8 && base.length != 32))
            return false;
        c->constraint_types |= 1u << type;
        if (type == NAME_DNS && !dns_subtree_base_ok(base.content, base.length))
            c->bad_dns_subtree = true;
        for (const uint8_t *q = base.next; q < tree.next; q = bound.next) {
            if (!der_read(q, tree.next, &bound))
                return false;
            bool zero = true;
            for (size_t i = 0; i < bound.length; i++)
                zero &= bound.content[i] == 0;
            if (bound.tag != 0x80 || !zero)
                c->odd_subtree = true;
        }
    }
    return true;
}

// nameConstraints: SEQUENCE { permittedSubtrees [0] GeneralSubtrees
// OPTIONAL, excludedSubtrees [1] GeneralSubtrees OPTIONAL }.
bool parse_name_constraints(const Der &value, Cert *c)
{
    Der seq;
    if (!der_expect(value.content, value.next, 0x30, &seq) || seq.next != value.next)
        return false;
    c->name_constraints = true;
    const uint8_t *p = seq.content;
    if (p < seq.next && p[0] == 0xa0) {
        if (!der_read(p, seq.next, &c->permitted) || !parse_subtrees(c->permitted, c))
            return false;
        p = c->permitted.next;
    }
    if (p < seq.next && p[0] == 0xa1) {
        if (!der_read(p, seq.next, &c->excluded) || !parse_subtrees(c->excluded, c))
            return false;
        p = c->excluded.next;
    }
    return p == seq.next;
}

// The extensions this check acts on; any other one marked critical makes
// the certificate unusable.  The key identifiers carry no constraint.
struct KnownExtension {
    const char *oid;
    size_t oid_length;
    bool (*parse)(const Der &value, Cert *c);
};

bool parse_subject_alt_name(const Der &value, Cert *c)
{
    Der names;
    if (!der_expect(value.content, value.next, 0x30, &names) || names.next != value.next)
        return false;
    c->san = names.content;
    c->san_length = names.length;
    return true;
}

bool parse_nothing(const Der &, Cert *)
{
    return true;
}

#define EXTENSION(lit, parse) {lit, sizeof(lit) - 1, parse}
const KnownExtension KNOWN_EXTENSIONS[] = {
    EXTENSION(OID_BASIC_CONSTRAINTS, parse_basic_constraints),
    EXTENSION(OID_KEY_USAGE, parse_key_usage),
    EXTENSION(OID_EXT_KEY_USAGE, parse_ext_key_usage),
    EXTENSION(OID_SUBJECT_ALT_NAME, parse_subject_alt_name),
    EXTENSION(OID_NAME_CONSTRAINTS, parse_name_constraints),
    EXTENSION(OID_SUBJECT_KEY_ID, parse_nothing),
    EXTENSION(OID_AUTHORITY_KEY_ID, parse_nothing),
};
#undef EXTENSION

constexpr size_t KNOWN_EXTENSION_COUNT = sizeof(KNOWN_EXTENSIONS) / sizeof(KNOWN_EXTENSIONS[0]);

// Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE,
// extnValue OCTET STRING }.  An extension given twice is malformed.
bool parse_extensions(const uint8_t *p, const uint8_t *end, Cert *c)
{
    Der list;
    if (!der_expect(p, end, 0x30, &list) || list.next != end)
        return false;
    bool seen[KNOWN_EXTENSION_COUNT] = {};
    for (p = list.content; p < list.next;) {
        Der ext, id, item;
        if (!der_expect(p, list.next, 0x30, &ext) || !der_expect(ext.content, ext.next, 0x06, &id))
            return false;
        p = ext.next;
        if (!der_read(id.next, ext.next, &item))
            return false;
        bool critical = false;
        if (item.tag == 0x01) {
            critical = item.length == 1 && item.content[0] != 0;
            if (item.length != 1 || !der_read(item.next, ext.next, &item))
                return false;
        }
        if (item.tag != 0x04 || item.next != ext.next)
            return false;
        size_t known = 0;
        while (known < KNOWN_EXTENSION_COUNT &&
               !oid_is(id, KNOWN_EXTENSIONS[known].oid, KNOWN_EXTENSIONS[known].oid_length))
            known++;
        if (known == KNOWN_EXTENSION_COUNT) {
            c->unknown_critical |= critical;
            continue;
        }
        if (seen[known] || !KNOWN_EXTENSIONS[known].parse(item, c))
            return false;
        seen[known] = true;
    }
    return true;
}

int signature_algorithm(const Der &algorithm_sequence)
{
    Der id;
    if (!der_expect(algorithm_sequence.content, algorithm_sequence.next, 0x06, &id))
        return 0;
    if (OID(id, OID_RSA_SHA256))
        return 0x0401;
    if (OID(id, OID_RSA_SHA384))
        return 0x0501;
    if (OID(id, OID_RSA_SHA512))
        return 0x0601;
    if (OID(id, OID_ECDSA_SHA256))
        return 0x0403;
    if (OID(id, OID_ECDSA_SHA384))
        return 0x0503;
    if (OID(id, OID_ECDSA_SHA512))
        return 0x0603;
    return 0;
}

bool parse_cert(const uint8_t *data, size_t length, Cert *c)
{
    memset(c, 0, sizeof(*c));
    c->path_length = -1;
    const uint8_t *end = data + length;
    Der cert, tbs, alg, sig;
    if (!der_expect(data, end, 0x30, &cert) || !der_expect(cert.content, cert.next, 0x30, &tbs) ||
        !der_expect(tbs.next, cert.next, 0x30, &alg) ||
        !der_expect(alg.next, cert.next, 0x03, &sig) || sig.length < 1 || sig.content[0] != 0)
        return false;
    c->der = cert.start;
    c->der_length = size_t(cert.next - cert.start);
    c->tbs = tbs.start;
    c->tbs_length = size_t(tbs.next - tbs.start);
    c->sig_alg = signature_algorithm(alg);
    c->signature = sig.content + 1;
    c->signature_length = sig.length - 1;
    Der field, validity, t1, t2, spki;
    const uint8_t *p = tbs.content;
    if (!der_read(p, tbs.next, &field))
        return false;
    if (field.tag == 0xa0) {  // [0] EXPLICIT Version
        // Anything but a one-byte INTEGER counts as some version after 1.
        Der version;
        c->version = der_expect(field.content, field.next, 0x02, &version) &&
                             version.length == 1
                         ? version.content[0]
                         : 0xff;
        p = field.next;
    }
    if (!der_expect(p, tbs.next, 0x02, &field) ||              // serial
        !der_expect(field.next, tbs.next, 0x30, &field) ||     // signature
        !der_expect(field.next, tbs.next, 0x30, &c->issuer) ||
        !der_expect(c->issuer.next, tbs.next, 0x30, &validity) ||
        !der_read(validity.content, validity.next, &t1) ||
        !der_read(t1.next, validity.next, &t2) || !parse_time(t1, &c->not_before) ||
        !parse_time(t2, &c->not_after) ||
        !der_expect(validity.next, tbs.next, 0x30, &c->subject) ||
        !der_expect(c->subject.next, tbs.next, 0x30, &spki))
        return false;
    c->spki = spki.start;
    c->spki_length = size_t(spki.next - spki.start);
    for (p = spki.next; p < tbs.next;) {
        if (!der_read(p, tbs.next, &field))
            return false;
        if (field.tag == 0xa3) {
            if (!parse_extensions(field.content, field.next, c))
                return false;
            c->has_extensions = true;
        }
        p = field.next;
    }
    return true;
}

bool same_name(const Der &a, const Der &b)
{
    return a.length == b.length && memcmp(a.content, b.content, a.length) == 0;
}

bool self_issued(const Cert &c)
{
    return same_name(c.issuer, c.subject);
}

// Whether a subject holds an emailAddress attribute (a mail name that
// rfc822Name constraints cover).
bool subject_has_email(const Cert &c)
{
    const uint8_t *end = c.subject.next;
    for (const uint8_t *p = c.subject.content; p < end;) {
        Der rdn, attribute, id;
        if (!der_read(p, end, &rdn))
            return false;
        p = rdn.next;
        for (const uint8_t *q = rdn.content; q < rdn.next; q = attribute.next)
            if (!der_read(q, rdn.next, &attribute) ||
                (der_expect(attribute.content, attribute.next, 0x06, &id) &&
                 OID(id, OID_EMAIL_ADDRESS)))
                return true;  // unreadable counts as holding one
    }
    return false;
}

// How a name stands to the subtrees of its own type in a list: 0 none of
// that type, 1 some but none holds it, 2 one holds it, -1 the budget of
// comparisons ran out (each subtree looked at takes one).  excluded: a
// wildcard name counts as held when any name it stands for would be.
int subtrees_hold(const Der &subtrees, const Der &name, bool excluded, uint32_t *budget)
{
    int result = 0;
    for (const uint8_t *p = subtrees.content; p < subtrees.next && result < 2;) {
        if (*budget == 0)
            return -1;
        --*budget;
        Der tree, base;
        der_read(p, subtrees.next, &tree);
        der_read(tree.content, tree.next, &base);
        p = tree.next;
        if (general_name_type(base) != general_name_type(name))
            continue;
        result = 1;
        const char *text = reinterpret_cast<const char *>(name.content);
        const char *base_text = reinterpret_cast<const char *>(base.content);
        bool held;
        if (general_name_type(name) == NAME_IP)
            held = tls_ip_in_subtree(name.content, name.length, base.content, base.length);
        else if (excluded)
            held = tls_dns_name_meets_subtree(text, name.length, base_text, base.length);
        else
            held = tls_dns_name_in_subtree(text, name.length, base_text, base.length);
        if (held)
            result = 2;
    }
    return result;
}

constexpr const char *NAME_CHECKS_TOO_COSTLY = "name constraints too costly to check";

// The names of a certificate under a CA's nameConstraints: dNSName and
// iPAddress names against the subtrees of their type; any other type of
// name the CA constrains (the subject is a directoryName, its
// emailAddress an rfc822Name) is not matched here, and fails.
const char *names_check(const Cert &ca, const Cert &c, uint32_t *budget)
{
    const uint32_t types = ca.constraint_types;
    if (ca.bad_dns_subtree)
        return "malformed certificate";
    if (ca.odd_subtree || (c.subject.length && (types & 1u << NAME_DIRECTORY)) ||
        ((types & 1u << NAME_RFC822) && subject_has_email(c)))
        return "unsupported name constraint";
    const uint8_t *end = c.san + c.san_length;
    for (const uint8_t *p = c.san; p && p < end;) {
        Der name;
        if (!der_read(p, end, &name))
            return "malformed certificate";
        p = name.next;
        const int type = general_name_type(name);
        if (type != NAME_DNS && type != NAME_IP) {
            if (types & 1u << type)
                return "unsupported name constraint";
            continue;
        }
        const int excluded = subtrees_hold(ca.excluded, name, true, budget);
        if (excluded < 0)
            return NAME_CHECKS_TOO_COSTLY;
        if (excluded == 2)
            return "name excluded by name constraints";
        const int permitted = subtrees_hold(ca.permitted, name, false, budget);
        if (permitted < 0)
            return NAME_CHECKS_TOO_COSTLY;
        if (permitted == 1)
            return "name not permitted by name constraints";
    }
    return nullptr;
}

// What the CAs along a path allow below them: path[0] is the leaf,
// path[count - 1] the trust anchor.  A CA's pathLenConstraint limits the
// CAs that are not self-issued below it; its nameConstraints hold for
// the leaf and every CA below it that is not self-issued.
const char *path_constraints_check(const Cert *const *path, int count, uint32_t *name_budget)
{
    // How many more CAs (self-issued ones aside) may stand below.
    int more_cas = INT_MAX;
    for (int i = count - 1; i >= 1; i--) {
        const Cert &ca = *path[i];
        if (!self_issued(ca)) {
            if (more_cas <= 0)
                return "path length constraint exceeded";
            more_cas--;
        }
        if (ca.path_length >= 0 && ca.path_length < more_cas)
            more_cas = ca.path_length;
        if (!ca.name_constraints)
            continue;
        for (int j = i - 1; j >= 0; j--)
            if (j == 0 || !self_issued(*path[j]))
                if (const char *reason = names_check(ca, *path[j], name_budget))
                    return reason;
    }
    return nullptr;
}

void hash_for(int sig_alg, const uint8_t *data, size_t length, uint8_t *out, size_t *out_length)
{
    const int hash = sig_alg >> 8;
    if (hash == 4) {
        DigestCtx64 ctx;
        digest_sha256_init(&ctx);
        digest_update_block64(&ctx, data, length);
        digest_sha1_sha256_final(&ctx, out);
        *out_length = 32;
        return;
    }
    DigestCtx128 ctx;
    digest_sha512_init(&ctx);
    if (hash == 5) {
        static const uint64_t SHA384_IV[8] = {
            0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
            0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
            0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
        memcpy(ctx.hash, SHA384_IV, sizeof(SHA384_IV));
    }
    digest_sha512_update(&ctx, data, length);
    uint8_t full[64];
    digest_sha512_final(&ctx, full);
    *out_length = hash == 5 ? 48 : 64;
    memcpy(out, full, *out_length);
}

// The trusted certificates: the bundle named by SSL_CERT_FILE, decoded
// in place and parsed once (again when the variable names another file).
// Certificates that do not parse are left out.
struct AnchorStore {
    char *path;
    char *text;  // the bundle, each certificate decoded over its own text
    Cert *anchors;
    size_t count;
};

AnchorStore g_anchors;

bool load_anchors()
{
    const char *path = getenv("SSL_CERT_FILE");
    if (!path || !*path)
        path = "/etc/ssl/certs/ca-certificates.crt";
    if (g_anchors.path && strcmp(g_anchors.path, path) == 0)
        return true;
    size_t limit = 64u << 20;
    char *text = file_read_whole_alloc(path, &limit);
    if (!text)
        return false;
    free(g_anchors.path);
    free(g_anchors.text);
    free(g_anchors.anchors);
    g_anchors = AnchorStore{};
    static const char BEGIN[] = "-----BEGIN CERTIFICATE-----";
    static const char END[] = "-----END CERTIFICATE-----";
    size_t blocks = 0;
    for (const char *p = strstr(text, BEGIN); p; p = strstr(p + 1, BEGIN))
        blocks++;
    auto *anchors = static_cast<Cert *>(mem_alloc_or_die(sizeof(Cert) * (blocks + 1)));
    size_t count = 0;
    for (char *p = strstr(text, BEGIN); p && count < blocks; p = strstr(p, BEGIN)) {
        p += sizeof(BEGIN) - 1;
        char *stop = strstr(p, END);
        if (!stop)
            break;
        *stop = 0;
        const char *der_end = b64_decode_text(p, nullptr);
        if (parse_cert(reinterpret_cast<const uint8_t *>(p), size_t(der_end - p), &anchors[count]))
            count++;
        p = stop + 1;
    }
    g_anchors.path = str_dup_or_die(path);
    g_anchors.text = text;
    g_anchors.anchors = anchors;
    g_anchors.count = count;
    return true;
}

bool label_match(const char *pattern, size_t pattern_length, const char *name)
{
    // Case-insensitive; one leftmost "*" label matches exactly one label.
    size_t name_length = strlen(name);
    if (name_length && name[name_length - 1] == '.')
        name_length--;
    if (pattern_length && pattern[pattern_length - 1] == '.')
        pattern_length--;
    if (pattern_length >= 2 && pattern[0] == '*' && pattern[1] == '.') {
        const char *dot = static_cast<const char *>(memchr(name, '.', name_length));
        if (!dot || dot == name)
            return false;
        const size_t rest = name_length - size_t(dot - name);
        if (rest != pattern_length - 1 || memchr(pattern + 2, '*', pattern_length - 2))
            return false;
        return strncasecmp(dot, pattern + 1, rest) == 0 &&
               memchr(pattern + 2, '.', pattern_length - 2) != nullptr;
    }
    if (memchr(pattern, '*', pattern_length))
        return false;
    return pattern_length == name_length && strncasecmp(pattern, name, name_length) == 0;
}

bool name_matches(const Cert &leaf, const char *name)
{
    uint8_t address[16];
    size_t address_length = 0;
    char bare[64];
    const size_t n = strlen(name);
    if (n >= 2 && n < sizeof(bare) + 2 && name[0] == '[' && name[n - 1] == ']') {
        memcpy(bare, name + 1, n - 2);
        bare[n - 2] = 0;
        name = bare;
    }
    if (inet_pton(AF_INET, name, address) == 1)
        address_length = 4;
    else if (inet_pton(AF_INET6, name, address) == 1)
        address_length = 16;
    for (const uint8_t *p = leaf.san; p && p < leaf.san + leaf.san_length;) {
        Der gn;
        if (!der_read(p, leaf.san + leaf.san_length, &gn))
            return false;
        p = gn.next;
        if (address_length == 0 && gn.tag == 0x82 &&
            label_match(reinterpret_cast<const char *>(gn.content), gn.length, name))
            return true;
        if (address_length && gn.tag == 0x87 && gn.length == address_length &&
            memcmp(gn.content, address, address_length) == 0)
            return true;
    }
    return false;
}

// The parts of a SubjectPublicKeyInfo: the algorithm's OID, the element
// after it (the curve of an EC key) and the key's bits after the unused-bits
// byte.
struct Spki {
    Der id, bits;
};

bool spki_read(const uint8_t *spki, size_t spki_length, Spki *out)
{
    Der seq, alg;
    return der_expect(spki, spki + spki_length, 0x30, &seq) &&
           der_expect(seq.content, seq.next, 0x30, &alg) &&
           der_expect(alg.content, alg.next, 0x06, &out->id) &&
           der_expect(alg.next, seq.next, 0x03, &out->bits) && out->bits.length >= 1 &&
           out->bits.content[0] == 0;
}

// Modulus and exponent of an RSA key.
bool spki_rsa_key(const Spki &key, Der *n, Der *e)
{
    Der seq;
    return OID(key.id, OID_RSA_KEY) &&
           der_expect(key.bits.content + 1, key.bits.next, 0x30, &seq) &&
           der_expect(seq.content, seq.next, 0x02, n) && der_expect(n->next, seq.next, 0x02, e);
}

// The length of an EC key's coordinates: 32 on P-256, 48 on P-384, 0 for
// any other key (another curve, a compressed point, not EC at all).
size_t spki_ec_size(const Spki &key)
{
    Der param;
    if (!OID(key.id, OID_EC_KEY) || !der_expect(key.id.next, key.bits.start, 0x06, &param))
        return 0;
    const size_t size = OID(param, OID_P256) ? 32 : OID(param, OID_P384) ? 48 : 0;
    return size && key.bits.length == 2 + 2 * size && key.bits.content[1] == 4 ? size : 0;
}

// The most work a chain may cost: checking a signature with an RSA key
// costs about rsa_public_key_check's figure.  The limit takes one of the
// largest keys with the longest exponent beside a few ordinary ones, or
// sixteen 4096-bit keys many times over (a quarter of a second of work on
// a PC), while a chain of large keys is refused before any of it is done.
// The keys sent are summed before the search; the search then counts what
// it does, since it may try one key on several certificates.
constexpr uint64_t CHAIN_COST_LIMIT = uint64_t(1) << 25;
constexpr const char *CHAIN_TOO_COSTLY = "chain too costly to check";

// The work one signature check with a certificate's key costs: RSA keys
// by rsa_public_key_check's figure, any other key 0 (the elliptic-curve
// checks cost the same small amount each; unsupported keys fail their
// check cheaply).  NULL, or the reason an RSA key no real certificate
// uses is refused.
const char *key_cost(const Cert &c, uint64_t *cost)
{
    *cost = 0;
    Spki key;
    Der n, e;
    if (!spki_read(c.spki, c.spki_length, &key) || !spki_rsa_key(key, &n, &e))
        return nullptr;
    return rsa_public_key_check(n.content, n.length, e.content, e.length, cost);
}

// Refuses keys no real certificate uses and chains whose keys would cost
// more than the limit; NULL when the chain's keys are fine.
const char *chain_keys_check(const Cert *chain, int count)
{
    uint64_t total = 0;
    for (int i = 0; i < count; i++) {
        uint64_t cost;
        if (const char *reason = key_cost(chain[i], &cost))
            return reason;
        total += cost;
    }
    return total > CHAIN_COST_LIMIT ? CHAIN_TOO_COSTLY : nullptr;
}

// NULL when the issuer's key verifies the child's signature, else the
// reason.  ECDSA with SHA-384 or SHA-512 is checked with P-256 and P-384
// keys only: under any other issuer key (P-521, say) it is an algorithm
// this client lacks rather than a bad signature.
const char *signed_by(const Cert &child, const Cert &issuer)
{
    if (tls_verify_signature(issuer.spki, issuer.spki_length, child.sig_alg, child.tbs,
                             child.tbs_length, child.signature, child.signature_length))
        return nullptr;
    Spki key;
    if ((child.sig_alg == 0x0503 || child.sig_alg == 0x0603) &&
        !(spki_read(issuer.spki, issuer.spki_length, &key) && spki_ec_size(key)))
        return "unsupported signature algorithm";
    return "bad signature";
}

// Path building tries every issuer of the right name, depth first: the
// trusted certificates first, then those sent.  Most paths are short and
// the first one holds; a chain built to make the search branch runs into
// one of the budgets below, and the search ends at once.
constexpr int SIGNATURE_CHECK_LIMIT = 32;
constexpr uint32_t NAME_CHECK_LIMIT = uint32_t(1) << 20;
constexpr int CHAIN_MAX = 16;

struct ChainSearch {
    const Cert *chain;
    int count;
    int64_t now;
    const Cert *path[CHAIN_MAX + 1];  // the leaf first; an anchor ends it
    bool on_path[CHAIN_MAX];
    int signatures_left;
    uint64_t cost_left;
    uint32_t name_checks_left;
    // When no path holds, the reason told is the one met farthest from
    // the leaf (the first of those): a path that failed near the anchor
    // says more than an issuer of the right name with another key.
    const char *failure;
    int failure_depth;
    const char *stop;  // a budget ran out: no more paths are tried
};

// A path failed at the certificate path[depth] (or in looking for it).
void search_failed(ChainSearch *s, const char *reason, int depth)
{
    if (!s->failure || depth > s->failure_depth) {
        s->failure = reason;
        s->failure_depth = depth;
    }
}

// Whether a CA may sign the certificates below it, before its signature
// is looked at; NULL when it may, else the reason.  A trusted version 1
// certificate (no extensions) counts as a CA.
const char *issuer_unusable(const ChainSearch &s, const Cert &ca, bool trusted)
{
    if (s.now < ca.not_before)
        return "certificate not yet valid";
    if (s.now > ca.not_after)
        return "certificate expired";
    if (ca.unknown_critical)
        return "unsupported critical extension";
    if (!ca.is_ca && !(trusted && ca.version == 0 && !ca.has_extensions))
        return "issuer is not a CA";
    if (ca.key_usage && !ca.key_cert_sign)
        return "issuer not allowed to sign certificates";
    if (ca.subject.length == 0)
        return "issuer has an empty name";
    return nullptr;
}

// The signature of child under issuer (at path[depth]), out of the
// budgets; false with the reason noted (or the search stopped) when it
// does not hold.
bool search_signed_by(ChainSearch *s, const Cert &child, const Cert &issuer, int depth)
{
    if (s->signatures_left == 0) {
        s->stop = "too many candidate issuers";
        return false;
    }
    uint64_t cost;
    if (key_cost(issuer, &cost))
        cost = 0;  // a refused key fails its check before any work is done
    if (cost > s->cost_left) {
        s->stop = CHAIN_TOO_COSTLY;
        return false;
    }
    s->signatures_left--;
    s->cost_left -= cost;
    if (const char *reason = signed_by(child, issuer)) {
        search_failed(s, reason, depth);
        return false;
    }
    return true;
}

// A whole path, the anchor at path[depth]: what its CAs allow.
bool search_path_holds(ChainSearch *s, int depth)
{
    const char *reason = path_constraints_check(s->path, depth + 1, &s->name_checks_left);
    if (!reason)
        return true;
    if (reason == NAME_CHECKS_TOO_COSTLY)
        s->stop = reason;
    else
        search_failed(s, reason, depth);
    return false;
}

// One issuer of the right name for path[depth]: true when it may issue
// and its signature on path[depth] holds.
bool search_issuer_holds(ChainSearch *s, int depth, const Cert &issuer, bool trusted)
{
    if (const char *reason = issuer_unusable(*s, issuer, trusted)) {
        search_failed(s, reason, depth + 1);
        return false;
    }
    return search_signed_by(s, *s->path[depth], issuer, depth + 1);
}

// Extends the path from path[depth], a certificate already found sound
// (the leaf, or a CA whose signature on the one below holds); true when
// one way up to a trust anchor holds.
bool search_from(ChainSearch *s, int depth)
{
    const Cert &current = *s->path[depth];
    // A trusted certificate sent as the server's own needs no issuer, and
    // need not be a CA (a pinned self-signed certificate).
    if (depth == 0)
        for (size_t a = 0; a < g_anchors.count; a++) {
            const Cert &anchor = g_anchors.anchors[a];
            if (anchor.der_length == current.der_length &&
                memcmp(anchor.der, current.der, current.der_length) == 0)
                return true;
        }
    if (current.sig_alg == 0) {
        search_failed(s, "unsupported signature algorithm", depth + 1);
        return false;
    }
    bool candidates = false;
    for (size_t a = 0; a < g_anchors.count; a++) {
        const Cert &anchor = g_anchors.anchors[a];
        if (!same_name(anchor.subject, current.issuer))
            continue;
        candidates = true;
        if (search_issuer_holds(s, depth, anchor, true)) {
            s->path[depth + 1] = &anchor;
            if (search_path_holds(s, depth + 1))
                return true;
        }
        if (s->stop)
            return false;
    }
    for (int i = 1; i < s->count && depth + 1 < CHAIN_MAX; i++) {
        const Cert &issuer = s->chain[i];
        if (s->on_path[i] || !same_name(issuer.subject, current.issuer))
            continue;
        candidates = true;
        if (search_issuer_holds(s, depth, issuer, false)) {
            s->on_path[i] = true;
            s->path[depth + 1] = &issuer;
            if (search_from(s, depth + 1))
                return true;
            s->on_path[i] = false;
        }
        if (s->stop)
            return false;
    }
    if (!candidates)
        search_failed(s, "no trusted issuer", depth + 1);
    return false;
}

// One DER element with the expected tag and its length in the shortest
// form: short below 128, else long without leading zero bytes.
bool der_read_strict(const uint8_t *p, const uint8_t *end, int tag, Der *out)
{
    if (!der_expect(p, end, tag, out))
        return false;
    size_t header = 2;
    if (out->length >= 0x80)
        for (size_t rest = out->length; rest; rest >>= 8)
            header++;
    return size_t(out->content - out->start) == header;
}

// A positive INTEGER in its shortest form, of at most size bytes past
// its sign byte, into out (size bytes, big-endian).
bool der_read_unsigned(const uint8_t *p, const uint8_t *end, size_t size, uint8_t *out, Der *d)
{
    if (!der_read_strict(p, end, 0x02, d) || d->length == 0 || (d->content[0] & 0x80))
        return false;
    const uint8_t *value = d->content;
    size_t length = d->length;
    if (value[0] == 0 && length > 1) {
        if (!(value[1] & 0x80))
            return false;  // a zero byte that is not a sign
        value++;
        length--;
    }
    if (length > size)
        return false;
    memset(out, 0, size - length);
    memcpy(out + size - length, value, length);
    return true;
}

}  // namespace

bool tls_read_ecdsa_signature(const uint8_t *signature, size_t length, size_t size, uint8_t *r,
                              uint8_t *s)
{
    const uint8_t *end = signature + length;
    Der sequence, r_der, s_der;
    return der_read_strict(signature, end, 0x30, &sequence) && sequence.next == end &&
           der_read_unsigned(sequence.content, end, size, r, &r_der) &&
           der_read_unsigned(r_der.next, end, size, s, &s_der) && s_der.next == end;
}

bool tls_verify_signature(const uint8_t *spki, size_t spki_length, int sig_alg,
                          const uint8_t *data, size_t data_length, const uint8_t *signature,
                          size_t signature_length)
{
    const int hash = sig_alg >> 8, kind = sig_alg & 0xff;
    if (hash < 4 || hash > 6 || (kind != 1 && kind != 3))
        return false;
    Spki key;
    if (!spki_read(spki, spki_length, &key))
        return false;
    uint8_t digest[64];
    size_t digest_length;
    hash_for(sig_alg, data, data_length, digest, &digest_length);
    if (kind == 1) {
        Der n, e;
        uint64_t cost;
        if (!spki_rsa_key(key, &n, &e) ||
            rsa_public_key_check(n.content, n.length, e.content, e.length, &cost))
            return false;
        RsaPublicKey rsa{};
        bool good = false;
        if (bigint_from_bytes(&rsa.n, n.content, n.length) == 0 &&
            bigint_from_bytes(&rsa.e, e.content, e.length) == 0) {
            rsa.size = bigint_byte_count(&rsa.n);
            good = rsa.size >= 128 &&
                   rsa_verify_pkcs1v15(&rsa, signature, signature_length, digest, digest_length);
        }
        bigint_free(&rsa.n);
        bigint_free(&rsa.e);
        return good;
    }
    const size_t size = spki_ec_size(key);
    if (!size)
        return false;
    uint8_t rb[48], sb[48];
    if (!tls_read_ecdsa_signature(signature, signature_length, size, rb, sb))
        return false;
    const uint8_t *point = key.bits.content + 2;
    return size == 32 ? p256_ecdsa_verify(point, digest, digest_length, rb, sb)
                      : p384_ecdsa_verify(point, digest, digest_length, rb, sb);
}

const char *tls_verify_chain(const TlsCertRef *certs, int count, const char *name, int64_t now)
{
    Cert chain[CHAIN_MAX];
    if (count > CHAIN_MAX)
        return "chain too long";
    for (int i = 0; i < count; i++)
        if (!parse_cert(certs[i].data, certs[i].length, &chain[i]))
            return "malformed certificate";
    // What the leaf says of itself holds on every path.
    const Cert &leaf = chain[0];
    if (name && !name_matches(leaf, name))
        return "name does not match";
    if (const char *reason = chain_keys_check(chain, count))
        return reason;
    if (!load_anchors())
        return "can't read the trusted certificates";
    if (now < leaf.not_before)
        return "certificate not yet valid";
    if (now > leaf.not_after)
        return "certificate expired";
    if (leaf.unknown_critical)
        return "unsupported critical extension";
    if (leaf.ext_key_usage && !leaf.server_auth)
        return "certificate not for server authentication";
    ChainSearch search{};
    search.chain = chain;
    search.count = count;
    search.now = now;
    search.path[0] = &leaf;
    search.on_path[0] = true;
    search.signatures_left = SIGNATURE_CHECK_LIMIT;
    search.cost_left = CHAIN_COST_LIMIT;
    search.name_checks_left = NAME_CHECK_LIMIT;
    if (search_from(&search, 0))
        return nullptr;
    return search.stop ? search.stop : search.failure ? search.failure : "no trusted issuer";
}

namespace {

// A name's length without one trailing dot.
size_t without_trailing_dot(const char *name, size_t length)
{
    return length && name[length - 1] == '.' ? length - 1 : length;
}

// Whether name (of name_length) ends with suffix, letters in any case.
bool ends_with_nocase(const char *name, size_t name_length, const char *suffix,
                      size_t suffix_length)
{
    return name_length >= suffix_length &&
           strncasecmp(name + name_length - suffix_length, suffix, suffix_length) == 0;
}

}  // namespace

bool tls_dns_name_in_subtree(const char *name, size_t name_length, const char *base,
                             size_t base_length)
{
    name_length = without_trailing_dot(name, name_length);
    base_length = without_trailing_dot(base, base_length);
    if (memchr(name, 0, name_length) || memchr(base, 0, base_length))
        return false;
    if (base_length == 0)
        return true;
    if (base[0] == '.')  // only the names below it
        return name_length > base_length &&
               ends_with_nocase(name, name_length, base, base_length);
    return ends_with_nocase(name, name_length, base, base_length) &&
           (name_length == base_length || name[name_length - base_length - 1] == '.');
}

bool tls_dns_name_meets_subtree(const char *name, size_t name_length, const char *base,
                                size_t base_length)
{
    if (tls_dns_name_in_subtree(name, name_length, base, base_length))
        return true;
    // "*.example.org" also stands for "www.example.org": a base of one
    // label more than the wildcard's domain lies within its reach.
    name_length = without_trailing_dot(name, name_length);
    base_length = without_trailing_dot(base, base_length);
    if (name_length < 3 || name[0] != '*' || name[1] != '.' || base_length == 0 ||
        base[0] == '.' || memchr(base, 0, base_length))
        return false;
    const char *dot = static_cast<const char *>(memchr(base, '.', base_length));
    return dot && dot != base && size_t(base + base_length - dot) == name_length - 1 &&
           strncasecmp(dot, name + 1, name_length - 1) == 0;
}

bool tls_ip_in_subtree(const uint8_t *address, size_t address_length, const uint8_t *subtree,
                       size_t subtree_length)
{
    if ((address_length != 4 && address_length != 16) || subtree_length != 2 * address_length)
        return false;
    const uint8_t *mask = subtree + address_length;
    for (size_t i = 0; i < address_length; i++)
        if ((address[i] & mask[i]) != (subtree[i] & mask[i]))
            return false;
    return true;
}

char *tls_host_without_port(const char *text)
{
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (close)
            return str_dup_n_or_die(text + 1, size_t(close - text - 1));
    }
    const char *colon = strchr(text, ':');
    if (colon && !strchr(colon + 1, ':'))
        return str_dup_n_or_die(text, size_t(colon - text));
    return str_dup_or_die(text);
}

bool tls_is_ip_literal(const char *host)
{
    uint8_t address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}
