// TLS 1.2 client handshake: ClientHello, the server's messages, key
// exchange (ECDHE over X25519 or P-256, or RSA key transport), key
// derivation and the Finished messages.  The server's chain and its
// signature over the key exchange are checked (net/tls/cert.cpp).
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "messages.h"
#include "net/tls/tls.h"
#include "net/tls/tls_internal.h"
#include "wrappers.h"

// Holds what is needed only while the handshake runs; tls_handshake allocates it zeroed, hangs it
// on tls->handshake and releases it through tls_handshake_data_free. The steps hand results to
// each other through these fields and the flags in TlsConnection: the hellos fill the randoms, the
// certificate fills rsa and leaf_spki, the key exchange fills ec_key, and derive_keys turns them
// into the master secret. The zeroed start matters, since a null leaf_spki means that no leaf key
// was found and a null messages means that nothing is buffered yet.
struct TlsHandshakeData {
    DigestCtx64 transcript;
    // The two randoms must stay adjacent and in this order. derive_keys and
    // read_server_key_exchange take 64 bytes starting at client_random to get both.
    uint8_t client_random[32];
    uint8_t server_random[32];
    uint8_t master_secret[48];
    // Filled only when the leaf certificate carries an RSA key; otherwise it stays zeroed.
    RsaPublicKey rsa;
    // The server's ephemeral key: 32 bytes for X25519, or the 64 bytes of x and y for P-256
    // without the leading 04.
    uint8_t ec_key[64];
    // The Certificate message's list and the leaf's public key (for the
    // ServerKeyExchange signature).
    uint8_t *certificates;
    size_t certificates_length;
    // Points into certificates and is not freed on its own, so it is valid just as long as that
    // copy.
    const uint8_t *leaf_spki;
    size_t leaf_spki_length;
    // Handshake messages gathered from the records: the server may split
    // one message over several records or put several in one.
    uint8_t *messages;
    // Unread bytes lie from consumed up to buffered, and consumed <= buffered <= allocated holds
    // throughout.
    size_t buffered, consumed, allocated;
};

namespace {

// Copied whole into the ClientHello. Its 20 bytes are part of the constants 61 and 57 in
// tls_build_client_hello, so a change of size must be carried over there.
const uint8_t SUITE_BLOCK[] = {0x00, 0x10, 0x00, 0xff, 0xc0, 0x23, 0xc0, 0x27, 0xc0, 0x2b,
                               0xc0, 0x2f, 0x00, 0x3c, 0x00, 0x3d, 0x00, 0x9c, 0x01, 0x00};
// Sent with or without a server name. Its 22 bytes are counted in the 22 and the 31 of
// tls_build_client_hello.
const uint8_t FIXED_EXTENSIONS[] = {0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17,
                                    0x00, 0x1d, 0x00, 0x0d, 0x00, 0x08, 0x00, 0x06,
                                    0x04, 0x01, 0x04, 0x02, 0x04, 0x03};
// Compared as a prefix of the key's algorithm field. What follows the prefix is passed over by
// skipping the whole element.
const uint8_t RSA_ALGORITHM[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48,
                                 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const uint8_t EC_ALGORITHM[] = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86,
                                0x48, 0xce, 0x3d, 0x02, 0x01};

void put_be16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put_be24(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

unsigned be16(const uint8_t *p)
{
    return unsigned(p[0]) << 8 | p[1];
}

// The next handshake message from the server (header included); its
// length is returned, at least minimum, and *message points at it.
int read_message(TlsConnection *tls, int minimum, const char *expected, const uint8_t **message)
{
    TlsHandshakeData *hs = tls->handshake;
    constexpr size_t LIMIT = 1u << 20;
    for (;;) {
        const size_t have = hs->buffered - hs->consumed;
        if (have >= 4) {
            const size_t total = 4 + tls_get_be24(hs->messages + hs->consumed + 1);
            // Bounds how far a length claimed by the server can make the buffer grow: 1 MiB,
            // header included.
            if (total > LIMIT)
                tls_die_bad_record(tls, expected, 0);
            if (have >= total) {
                *message = hs->messages + hs->consumed;
                hs->consumed += total;
                if (int(total) < minimum)
                    tls_die_bad_record(tls, expected, int(total));
                return int(total);
            }
        }
        // Moves the unread tail to the front so that the buffer does not keep growing by messages
        // already handled. This is the step that makes earlier message pointers stale.
        if (hs->consumed) {
            memmove(hs->messages, hs->messages + hs->consumed, have);
            hs->buffered = have;
            hs->consumed = 0;
        }
        const int length = tls_read_record(tls, "handshake record");
        // Only handshake records (type 22) may appear here; an alert or an empty record ends the
        // connection.
        if (length == 0 || tls->input_buffer[0] != 22)
            tls_die_bad_record(tls, "handshake record", length);
        if (hs->buffered + size_t(length) > hs->allocated) {
            hs->allocated = hs->buffered + size_t(length) + 4096;
            hs->messages = static_cast<uint8_t *>(mem_realloc_or_die(hs->messages, hs->allocated));
        }
        // The payload starts after the 5-byte record header.
        memcpy(hs->messages + hs->buffered, tls->input_buffer + 5, size_t(length));
        hs->buffered += size_t(length);
    }
}

// SHA-256 of the transcript so far, the running context left as it is.
void transcript_digest(const TlsHandshakeData *hs, uint8_t *out)
{
    // Finishing a digest changes its context, so it is done on a copy. The transcript has to go on
    // after the client's Finished, because the server's Finished covers that message too.
    DigestCtx64 copy = hs->transcript;
    digest_sha1_sha256_final(&copy, out);
}

// Reads the server's public key from the first certificate.
void take_server_key(TlsConnection *tls, const uint8_t *cert, size_t length)
{
    TlsHandshakeData *hs = tls->handshake;
    const uint8_t *end = cert + length;
    const uint8_t *p = tls_der_enter(cert, &end);  // Certificate
    p = tls_der_enter(p, &end);                      // tbsCertificate
    // The version is optional in X.509 and tagged a0 when present. Without this test the five
    // skips below would stop one element too early.
    if (p < end && p[0] == 0xa0)
        p = tls_der_skip(p, end);  // version
    for (int i = 0; i < 5; i++)  // serial, signature, issuer, validity, subject
        p = tls_der_skip(p, end);
    const uint8_t *spki = p;
    const uint8_t *spki_end = tls_der_skip(p, end);
    hs->leaf_spki = spki;
    hs->leaf_spki_length = size_t(spki_end - spki);
    const uint8_t *key_end = end;
    // A separate key_end is narrowed here.
    p = tls_der_enter(p, &key_end);  // subjectPublicKeyInfo
    if (key_end - p >= 13 && memcmp(p, RSA_ALGORITHM, 13) == 0) {
        tls->flags |= TLS_FLAG_RSA_KEY;
        p = tls_der_skip(p, key_end);
        const uint8_t *bits_end = key_end;
        p = tls_der_enter(p, &bits_end);  // BIT STRING
        // The first byte of a BIT STRING counts its unused bits, which must be 0 for a key made of
        // whole bytes.
        if (bits_end - p <= 13 || p[0] != 0)
            msg_die_silently();
        p++;
        const uint8_t *seq_end = bits_end;
        p = tls_der_enter(p, &seq_end);  // RSAPublicKey
        const uint8_t *n, *e;
        const size_t n_length = tls_der_header(&n, p, seq_end);
        // The exponent's header follows directly on the modulus's content, hence n + n_length.
        const size_t e_length = tls_der_header(&e, n + n_length, seq_end);
        uint64_t cost;
        // Runs on the raw bytes before they become big numbers, so an unacceptable key is turned
        // away first. A null result means the key passed.
        if (const char *reason = rsa_public_key_check(n, n_length, e, e_length, &cost))
            tls_die_verify(reason);
        if (bigint_from_bytes(&hs->rsa.n, n, n_length) != 0 ||
            bigint_from_bytes(&hs->rsa.e, e, e_length) != 0)
            tls_die_verify("RSA key too large");
        // Taken from the number and not from n_length, which also counts the 00 byte that DER puts
        // before a modulus with its top bit set: 257 for a 2048-bit key.
        hs->rsa.size = bigint_byte_count(&hs->rsa.n);
    } else if (key_end - p >= 11 && memcmp(p, EC_ALGORITHM, 11) == 0) {
        // Nothing is kept: the key exchange uses the server's ephemeral key.
    } else {
        msg_die_text("not RSA or ECDSA cert");
    }
}

// Certificate message (type 11) at the start of the record.
void read_certificate(TlsConnection *tls, const uint8_t *message, int length)
{
    // Each length must leave room for its own 3-byte header inside the
    // one before it.  Compared as sums: a difference would wrap below 3.
    const size_t message_length = tls_get_be24(message + 1);
    if (message_length + 4 > size_t(length))
        tls_die_check_failed(tls->cipher_suite, 1855);
    // The caller asked read_message for at least 10 bytes, so both 3-byte lengths, at offsets 4
    // and 7, can be read.
    const size_t list_length = tls_get_be24(message + 4);
    if (list_length + 3 > message_length)
        tls_die_check_failed(tls->cipher_suite, 1858);
    const size_t first_length = tls_get_be24(message + 7);
    if (first_length + 3 > list_length)
        tls_die_check_failed(tls->cipher_suite, 1861);
    TlsHandshakeData *hs = tls->handshake;
    // Copied because the message buffer may move at the next read, while leaf_spki is still needed
    // for the ServerKeyExchange and the list for verify_chain. The copy starts at the first
    // certificate's own 3-byte length, hence the + 3 below.
    hs->certificates = static_cast<uint8_t *>(mem_dup_or_die(message + 7, list_length));
    hs->certificates_length = list_length;
    // An empty first certificate leaves no key behind. With verification on, verify_chain then
    // refuses it; with RSA key transport, the missing TLS_FLAG_RSA_KEY ends the handshake later.
    if (first_length == 0)
        return;
    take_server_key(tls, hs->certificates + 3, first_length);
}

// Splits the stored certificate list and checks it.
void verify_chain(TlsConnection *tls)
{
    TlsHandshakeData *hs = tls->handshake;
    TlsCertRef certs[16];
    int count = 0;
    size_t at = 0;
    while (at + 3 <= hs->certificates_length) {
        const size_t length = tls_get_be24(hs->certificates + at);
        at += 3;
        // at <= certificates_length holds here, so the subtraction cannot wrap.
        if (length > hs->certificates_length - at)
            tls_die_verify("malformed certificate list");
        if (count == 16)
            tls_die_verify("chain too long");
        certs[count++] = {hs->certificates + at, length};
        at += length;
    }
    if (count == 0 || certs[0].length == 0)
        tls_die_verify("no certificate");
    if (const char *reason = tls_verify_chain(certs, count, tls->verify_name, int64_t(time(nullptr))))
        tls_die_verify(reason);
}

// Stores the server's ephemeral key in ec_key and, if tls->verify is set, checks that the leaf's
// key signed it. It must run after both hellos and the certificate, whose randoms and leaf_spki go
// into that check.
void read_server_key_exchange(TlsConnection *tls, const uint8_t *message, int length)
{
    TlsHandshakeData *hs = tls->handshake;
    const int message_length = int(tls_get_be24(message + 1));
    if (message_length >= length - 3)
        tls_die_check_failed(tls->cipher_suite, 1915);
    // 36 bytes is the least that holds the 4-byte head and a 32-byte X25519 key. P-256 needs more
    // and is checked again in its branch.
    if (message_length <= 35)
        tls_die_check_failed(tls->cipher_suite, 1917);
    const uint8_t *params = message + 4;
    // The four bytes are curve type, 2-byte curve id and key length, read lowest byte first: 03 00
    // 1d 20 becomes 0x201d0003 and 03 00 17 41 becomes 0x41170003. One comparison thus fixes the
    // curve and the key length (0x20 = 32, 0x41 = 65) together.
    uint32_t head = uint32_t(params[0]) | uint32_t(params[1]) << 8 | uint32_t(params[2]) << 16 |
                    uint32_t(params[3]) << 24;
    size_t params_length;
    if (head == 0x201d0003) {
        memcpy(hs->ec_key, params + 4, 32);
        tls->flags |= TLS_FLAG_X25519;
        params_length = 4 + 32;
    } else if (head == 0x41170003) {
        if (message_length < 4 + 65)
            tls_die_check_failed(tls->cipher_suite, 1917);
        // 4 marks an uncompressed point, x and y in full; just those 64 bytes are kept.
        if (params[4] != 4)
            msg_die_text("compressed EC points not supported");
        memcpy(hs->ec_key, params + 5, 64);
        params_length = 4 + 65;
    } else {
        msg_die("elliptic curve is not x25519 or P256: 0x%08x", head);
    }
    tls->flags |= TLS_FLAG_EC_KEY;
    if (!tls->verify)
        return;
    // The signature over client random, server random and the parameters.
    const uint8_t *sig = params + params_length;
    const uint8_t *message_end = message + 4 + message_length;
    // A 2-byte algorithm and a 2-byte length come before the signature. The first test makes sure
    // both can be read before the second uses the length.
    if (message_end - sig < 4 || size_t(message_end - sig - 4) < be16(sig + 2))
        tls_die_verify("malformed key exchange signature");
    const int algorithm = int(be16(sig));
    const size_t sig_length = be16(sig + 2);
    // 64 bytes of randoms plus the parameters: 64 + 36 = 100 for X25519, 64 + 69 = 133 for P-256.
    const size_t signed_length = 64 + params_length;
    auto *signed_data = static_cast<uint8_t *>(mem_alloc_or_die(signed_length));
    memcpy(signed_data, hs->client_random, 64);
    memcpy(signed_data + 64, params, params_length);
    // A leaf without a stored key counts as a failed signature.
    const bool good = hs->leaf_spki &&
                      tls_verify_signature(hs->leaf_spki, hs->leaf_spki_length, algorithm,
                                           signed_data, signed_length, sig + 4, sig_length);
    free(signed_data);
    if (!good)
        tls_die_verify("bad key exchange signature");
}

// Two PRF runs: premaster to master secret, then master secret to key block. The suite's lengths
// must already be set in tls, as they decide how much key material is drawn.
void derive_keys(TlsConnection *tls, const uint8_t *premaster, size_t premaster_length)
{
    TlsHandshakeData *hs = tls->handshake;
    tls_prf_sha256(hs->master_secret, 48, premaster, premaster_length, "master secret",
                   hs->client_random, 64);
    uint8_t seed[64];
    // Key expansion takes the server's random first, the reverse of the master secret's seed, so
    // the adjacent fields cannot be used directly.
    memcpy(seed, hs->server_random, 32);
    memcpy(seed + 32, hs->client_random, 32);
    const int mac = tls->mac_key_length, key = tls->key_length, iv = tls->fixed_iv_length;
    // With a 16-byte key and GCM this is 2 * (0 + 16 + 4) = 40 bytes; with a 32-byte key and a MAC
    // it is 2 * (32 + 32 + 0) = 128.
    tls_prf_sha256(tls->key_block, size_t(2 * (mac + key + iv)), hs->master_secret, 48,
                   "key expansion", seed, 64);
    tls_install_key_block(tls);
}

}  // namespace

// Cuts key_block into client and server MAC keys, then keys, then IVs. For a 16-byte key with GCM
// the keys lie at 0 and 16 and the IVs at 32 and 36. It needs only key_block and the three
// lengths. The pointers set here lead into tls itself, so they do not survive copying the
// structure elsewhere.
void tls_install_key_block(TlsConnection *tls)
{
    const int mac = tls->mac_key_length, key = tls->key_length, iv = tls->fixed_iv_length;
    tls->client_key = tls->key_block + 2 * mac;
    tls->server_key = tls->client_key + key;
    tls->client_iv = tls->server_key + key;
    tls->server_iv = tls->client_iv + iv;
    aes_set_key(&tls->client_cipher, tls->client_key, unsigned(key));
    aes_set_key(&tls->server_cipher, tls->server_key, unsigned(key));
    uint8_t zero[16] = {};
    // GCM's hash key is the cipher applied to an all-zero block, one for each direction.
    aes_encrypt_block(&tls->client_cipher, zero, tls->ghash_key);
    aes_encrypt_block(&tls->server_cipher, zero, tls->server_ghash_key);
}

uint32_t tls_get_be24(const uint8_t *p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Decodes an element's length and returns it, with *content at the first content byte. Lengths
// below 0x80 stand in the byte itself; 0x81 and 0x82 announce one or two length bytes, so 30 82 01
// 0a gives 266 with the content at p + 4. The indefinite form 0x80 and anything longer is refused.
size_t tls_der_header(const uint8_t **content, const uint8_t *p, const uint8_t *end)
{
    if (end - p < 2)
        msg_die_silently();
    size_t length = p[1];
    p += 2;
    if (length == 0x81) {
        if (end - p < 1)
            msg_die_silently();
        length = *p++;
    } else if (length == 0x82) {
        if (end - p < 2)
            msg_die_silently();
        length = be16(p);
        p += 2;
    } else if (length >= 0x80) {
        msg_die_silently();
    }
    // Guarantees that content + length stays within end, which tls_der_enter and tls_der_skip rely
    // on.
    if (length > size_t(end - p))
        msg_die_silently();
    *content = p;
    return length;
}

// On entry *end bounds the parent; on return it bounds this element's content. A caller that still
// needs the parent's end must pass a copy.
const uint8_t *tls_der_enter(const uint8_t *p, const uint8_t **end)
{
    const uint8_t *content;
    const size_t length = tls_der_header(&content, p, *end);
    *end = content + length;
    return content;
}

const uint8_t *tls_der_skip(const uint8_t *p, const uint8_t *end)
{
    const uint8_t *content;
    const size_t length = tls_der_header(&content, p, end);
    return content + length;
}

// Needs a live tls->handshake, so it may be called only between the setup in tls_handshake and
// tls_handshake_data_free.
void tls_handshake_hash_add(TlsConnection *tls, const void *data, size_t length)
{
    digest_update_block64(&tls->handshake->transcript, data, length);
}

// Returns the number of bytes written, or -1 if size is too small. An 11-byte name gives 42 bytes
// of extensions (22 fixed, 9 of name headers, 11 of name), a body length of 42 + 57 = 99 and a
// total of 103. A null server_name leaves the name extension out.
int tls_build_client_hello(uint8_t *out, size_t size, const char *server_name,
                           const uint8_t *random)
{
    // The message header, version, random, session id, suites and the
    // extensions' length take 61 bytes; the extensions follow.
    constexpr size_t NAME_MAX_SENT = 122;
    static_assert(TLS_CLIENT_HELLO_MAX == 61 + 31 + NAME_MAX_SENT);
    size_t n = server_name ? strnlen(server_name, NAME_MAX_SENT) : 0;
    const unsigned extensions = server_name ? unsigned(n + 31) : 22;
    if (size < 61 + extensions)
        return -1;
    uint8_t *p = out;
    *p++ = 1;
    // The message length leaves out its own 4-byte header, so 57 and not 61.
    put_be24(p, extensions + 57);
    p += 3;
    *p++ = 3;
    *p++ = 3;
    memcpy(p, random, 32);
    p += 32;
    *p++ = 0;  // session id
    memcpy(p, SUITE_BLOCK, sizeof(SUITE_BLOCK));
    p += sizeof(SUITE_BLOCK);
    put_be16(p, extensions);
    p += 2;
    if (server_name) {
        put_be16(p, 0);
        // Nested lengths: the extension holds a 2-byte list length, a type byte, a 2-byte name
        // length and the name (n + 5); the list is 2 bytes shorter (n + 3).
        put_be16(p + 2, unsigned(n + 5));
        put_be16(p + 4, unsigned(n + 3));
        p[6] = 0;
        put_be16(p + 7, unsigned(n));
        memcpy(p + 9, server_name, n);
        p += 9 + n;
    }
    memcpy(p, FIXED_EXTENSIONS, sizeof(FIXED_EXTENSIONS));
    p += sizeof(FIXED_EXTENSIONS);
    return int(p - out);
}

// Runs the whole exchange in order and returns only once the server's Finished has matched; every
// failure goes through a die call. Flags are only added and lengths only partly set, so the flags,
// mac_key_length and fixed_iv_length must be zero on entry.
void tls_handshake(TlsConnection *tls, const char *server_name)
{
    // 1. ClientHello.
    auto *hs = static_cast<TlsHandshakeData *>(mem_alloc_zeroed_or_die(sizeof(TlsHandshakeData)));
    // Set before anything is sent, because tls_handshake_hash_add reaches the transcript through
    // it.
    tls->handshake = hs;
    tls_random_bytes(hs->client_random, 32);
    digest_sha256_init(&hs->transcript);
    {
        uint8_t *out = tls_out_reserve(tls, int(TLS_CLIENT_HELLO_MAX));
        tls_send_handshake(tls, tls_build_client_hello(out, TLS_CLIENT_HELLO_MAX, server_name,
                                                       hs->client_random));
    }

    // 2. ServerHello.
    const uint8_t *m;
    // 42 bytes is a ServerHello with no session id: 4 header, 2 version, 32 random, 1 id length, 2
    // suite, 1 compression.
    int length = read_message(tls, 42, "'server hello'", &m);
    {
        const unsigned message_length = tls_get_be24(m + 1);
        const unsigned session = m[38];
        // The session id is either absent or 32 bytes, and the body must be at least 38 or 70
        // bytes to match; adding 32 in the first case lets one limit serve both. The last test
        // keeps the suite, which lies after the id, inside the message.
        if (m[0] != 2 || message_length >= 256 || m[4] != 3 || m[5] != 3 ||
            (session != 32 && session != 0) ||
            message_length + (session == 0 ? 32 : 0) < 70 || 39 + session + 2 > unsigned(length))
            tls_die_bad_record(tls, "'server hello'", 0);
        memcpy(hs->server_random, m + 6, 32);
        tls->cipher_suite = int(be16(m + 39 + session));
    }

    // 3. The suite.
    const int suite = tls->cipher_suite;
    if ((suite >> 8) == 0xc0) {
        tls->flags |= TLS_FLAG_ECDHE;
        // In this family odd numbers take a 16-byte key and even ones 32. 0xc02f is odd and lies
        // within 2b to 30, so it gets 16 bytes and GCM; 0xc027 gets 16 bytes and a MAC.
        tls->key_length = (suite & 1) ? 16 : 32;
        if ((suite & 0xff) >= 0x2b && (suite & 0xff) <= 0x30)
            tls->flags |= TLS_FLAG_GCM;
    } else if (suite == 0x003c) {
        tls->key_length = 16;
    } else if (suite == 0x009c) {
        tls->key_length = 16;
        tls->flags |= TLS_FLAG_GCM;
    } else {
        tls->key_length = 32;
    }
    // GCM authenticates by itself and needs no MAC key, while the other suites draw no IV from the
    // key block. The length not set here stays zero.
    if (tls->flags & TLS_FLAG_GCM) {
        tls->fixed_iv_length = 4;
    } else {
        tls->mac_key_length = 32;
    }

    // 4. Certificate.
    length = read_message(tls, 10, "certificate", &m);
    if (m[0] != 11)
        tls_die_bad_record(tls, "certificate", 0);
    read_certificate(tls, m, length);
    if (tls->verify)
        verify_chain(tls);

    // 5. ServerKeyExchange, 6. CertificateRequest, ServerHelloDone.
    length = read_message(tls, 4, "'server hello done'", &m);
    // ServerKeyExchange is used only with ECDHE; under RSA key transport it is read and passed
    // over.
    if (m[0] == 12) {
        if (tls->flags & TLS_FLAG_ECDHE)
            read_server_key_exchange(tls, m, length);
        length = read_message(tls, 4, "'server hello done'", &m);
    }
    bool certificate_requested = false;
    if (m[0] == 13) {
        certificate_requested = true;
        length = read_message(tls, 4, "'server hello done'", &m);
    }
    // ServerHelloDone must end the server's flight. From here on records are read directly with
    // tls_read_record, so bytes left in the message buffer would never be looked at.
    if (m[0] != 14 || hs->buffered != hs->consumed)
        tls_die_bad_record(tls, "'server hello done'", 0);

    // 7. An empty Certificate when asked for one.
    if (certificate_requested) {
        uint8_t *out = tls_out_reserve(tls, 7);
        // A Certificate message of 3 bytes, which are the zero length of its list. The count is
        // given explicitly because the text contains zero bytes.
        memcpy(out, "\x0b\x00\x00\x03\x00\x00\x00", 7);
        tls_send_handshake(tls, 7);
    }

    // 8. ClientKeyExchange.
    uint8_t premaster[48];
    size_t premaster_length;
    if (tls->flags & TLS_FLAG_ECDHE) {
        // Catches a server that chose an ECDHE suite but sent no ServerKeyExchange.
        if (!(tls->flags & TLS_FLAG_EC_KEY))
            msg_die_text("server did not provide EC key");
        if (tls->flags & TLS_FLAG_X25519) {
            // 4 header bytes, 1 for the key length and 32 of key. The body is therefore 33.
            uint8_t *out = tls_out_reserve(tls, 37);
            out[0] = 16;
            put_be24(out + 1, 33);
            out[4] = 32;
            if (!x25519_keypair_and_shared(out + 5, premaster, hs->ec_key))
                msg_die_text("server's X25519 key is of small order");
            premaster_length = 32;
            tls_send_handshake(tls, 37);
        } else {
            // 4 header bytes, 1 for the point length, the 04 mark and 64 of x and y. The point is
            // 65 bytes and the body 66.
            uint8_t *out = tls_out_reserve(tls, 70);
            out[0] = 16;
            put_be24(out + 1, 66);
            out[4] = 65;
            out[5] = 4;
            if (!p256_keypair_and_shared(out + 6, premaster, hs->ec_key))
                msg_die_text("server's P-256 point is not on the curve");
            premaster_length = 32;
            tls_send_handshake(tls, 70);
        }
    } else {
        if (!(tls->flags & TLS_FLAG_RSA_KEY))
            msg_die_text("server cert is not RSA");
        tls_random_bytes(premaster, 48);
        // The version the client offered replaces the first two random bytes, so this has to come
        // after the fill.
        premaster[0] = 3;
        premaster[1] = 3;
        premaster_length = 48;
        uint8_t *out = tls_out_reserve(tls, 6 + 4096);
        // The encrypted size is known only afterwards, so the text goes to out + 6 and the header
        // is filled in behind it. For 256 bytes the body is 258 and 262 are sent.
        const int size = rsa_encrypt_pkcs1v15(&hs->rsa, premaster, 48, out + 6, 4096);
        out[0] = 16;
        put_be24(out + 1, unsigned(size + 2));
        put_be16(out + 4, unsigned(size));
        tls_send_handshake(tls, size + 6);
    }

    // 9. Keys.
    derive_keys(tls, premaster, premaster_length);
    memset(premaster, 0, sizeof(premaster));

    // 10. ChangeCipherSpec; 11. client Finished.
    tls_send_change_cipher_spec(tls);
    // Set between the two sends: ChangeCipherSpec still goes out in the clear, and the Finished
    // after it must be the first protected record.
    tls->flags |= TLS_FLAG_PROTECTED_OUT;
    {
        uint8_t digest[32];
        // Taken before sending, since a Finished message does not cover itself.
        transcript_digest(hs, digest);
        uint8_t *out = tls_out_reserve(tls, 16);
        out[0] = 20;
        put_be24(out + 1, 12);
        tls_prf_sha256(out + 4, 12, hs->master_secret, 48, "client finished", digest, 32);
        tls_send_handshake(tls, 16);
    }

    // 12. The server's ChangeCipherSpec.
    length = tls_read_record(tls, "switch to encrypted traffic");
    if (length != 1 || !tls_is_change_cipher_spec(tls))
        tls_die_bad_record(tls, "switch to encrypted traffic", length);
    // The server's records are protected from its ChangeCipherSpec on, and their sequence numbers
    // start at zero. Both must be set before the next read.
    tls->protection_overhead = (tls->flags & TLS_FLAG_GCM) ? 24 : 48;
    tls->read_sequence = 0;

    // 13. Server Finished.
    uint8_t expected[12];
    {
        uint8_t digest[32];
        // Taken after the client's Finished was sent and before the server's is read, which is the
        // span the server's value covers.
        transcript_digest(hs, digest);
        tls_prf_sha256(expected, 12, hs->master_secret, 48, "server finished", digest, 32);
    }
    length = tls_read_record(tls, "'server finished'");
    m = tls->input_buffer + 5;
    // The length tests come before memcmp, which needs the full 16 bytes: a 4-byte header and 12
    // of verify data.
    if (length <= 3 || tls->input_buffer[0] != 22 || m[0] != 20 || length < 16 ||
        memcmp(m + 4, expected, 12) != 0)
        tls_die_bad_record(tls, "'server finished'", length);

    // 14. Done.
    tls_handshake_data_free(tls);
}

// Does nothing when the data is already gone, so a second call is harmless. With an EC certificate
// the two numbers freed are still zeroed.
void tls_handshake_data_free(TlsConnection *tls)
{
    TlsHandshakeData *hs = tls->handshake;
    if (!hs)
        return;
    bigint_free(&hs->rsa.n);
    bigint_free(&hs->rsa.e);
    free(hs->certificates);
    free(hs->messages);
    // Clears the master secret and the randoms. It comes after the frees because it also wipes the
    // pointers they need.
    memset(hs, 0, sizeof(*hs));
    free(hs);
    tls->handshake = nullptr;
}
