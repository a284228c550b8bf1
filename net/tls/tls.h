// The toolbox's own TLS 1.2 client: AES (CBC and GCM), X25519, P-256 and
// P-384 (ECDSA verification only), a small big-integer layer with RSA, the
// record layer and the handshake, with certificate-chain checking against a
// PEM bundle.  ssl_client and wget's built-in TLS child run one connection
// per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "digest.h"

// ---- AES and GCM -----------------------------------------------------------

struct AesKey {
    uint32_t round_keys[60];
    uint32_t rounds;  // 10, 12 or 14
};

void aes_set_key(AesKey *key, const uint8_t *bytes, unsigned length);
void aes_encrypt_block(const AesKey *key, const uint8_t *input, uint8_t *output);
void aes_decrypt_block(const AesKey *key, const uint8_t *input, uint8_t *output);
void aes_cbc_encrypt(const AesKey *key, const uint8_t *iv, const uint8_t *data, size_t length,
                     uint8_t *output);
// output may overlap data at a lower address.
void aes_cbc_decrypt(const AesKey *key, const uint8_t *iv, const uint8_t *data, size_t length,
                     uint8_t *output);
void gcm_mul_h(uint8_t *value, const uint8_t *h);
// GHASH over one 16-byte additional-data block (13 bytes used), the data and
// the length block.
void gcm_ghash(const uint8_t *h, const uint8_t *aad_block, const uint8_t *data, size_t length,
               uint8_t *output);
// Counter mode: the 16-byte counter block's last word counts up from its
// value; data is XORed in place with the key stream.
void gcm_ctr_crypt(const AesKey *key, uint8_t *counter_block, uint8_t *data, size_t length);
void tls_xor_bytes(uint8_t *destination, const uint8_t *source, size_t length);

// ---- X25519, P-256 and P-384 ---------------------------------------------

void x25519_scalarmult(uint8_t *output, const uint8_t *scalar, const uint8_t *point);
// False when the server's key is of small order (the shared secret is
// zero).
bool x25519_keypair_and_shared(uint8_t *public_key, uint8_t *shared, const uint8_t *server_key);

// A point in Jacobian coordinates, in Montgomery form, on a curve whose
// numbers are N 32-bit words (least significant first).
template <int N>
struct EcPoint {
    uint32_t x[N], y[N], z[N];
    uint32_t infinity;
};
using P256Point = EcPoint<8>;

void p256_scalarmult(P256Point *result, const P256Point *point, const uint32_t *scalar);
// Whether x ‖ y (64 bytes big-endian) is a point of the curve, both
// coordinates below the prime.
bool p256_point_valid(const uint8_t *xy);
// public_key and server_point are x ‖ y, 64 bytes big-endian.  False, with
// nothing computed, when the server's point is not valid.
bool p256_keypair_and_shared(uint8_t *public_key, uint8_t *shared, const uint8_t *server_point);
// Public key as x ‖ y (64 bytes); hash is the message digest (any length;
// its leftmost 256 bits count, a shorter one is taken whole); r ‖ s as
// 32-byte big-endian numbers.  True when the signature verifies.
bool p256_ecdsa_verify(const uint8_t *public_key, const uint8_t *hash, size_t hash_length,
                       const uint8_t *r, const uint8_t *s);
// The same on P-384: x ‖ y of 96 bytes, the hash's leftmost 384 bits (or
// all of a shorter one), r and s of 48 bytes.
bool p384_point_valid(const uint8_t *xy);
bool p384_ecdsa_verify(const uint8_t *public_key, const uint8_t *hash, size_t hash_length,
                       const uint8_t *r, const uint8_t *s);

// ---- Big integers and RSA ----------------------------------------------------

constexpr int BIGINT_MAX_DIGITS = 4096;
constexpr int BIGINT_ERR_MEMORY = -8;
constexpr int BIGINT_ERR_RANGE = -9;

struct BigInt {
    int32_t used;
    int32_t allocated;
    int32_t sign;
    uint32_t *digits;
};

int bigint_init(BigInt *x, int digits);
int bigint_init_for_bytes(BigInt *x, size_t bytes);
int bigint_grow(BigInt *x, int digits);
void bigint_zero(BigInt *x);
void bigint_free(BigInt *x);
int bigint_copy(const BigInt *source, BigInt *destination);
int bigint_shift_digits_left(BigInt *x, int n);
void bigint_shift_digits_right(BigInt *x, int n);
int bigint_shift_bits_left(const BigInt *x, int n, BigInt *result);
int bigint_shift_bits_right(const BigInt *x, int n, BigInt *result);
int bigint_double(const BigInt *x, BigInt *result);
int bigint_mul_digit(const BigInt *x, uint32_t digit, BigInt *result);
int bigint_add_magnitudes(const BigInt *a, const BigInt *b, BigInt *result);
int bigint_sub_magnitudes(const BigInt *a, const BigInt *b, BigInt *result);
int bigint_add(const BigInt *a, const BigInt *b, BigInt *result);
int bigint_sub(const BigInt *a, const BigInt *b, BigInt *result);
int bigint_compare_magnitudes(const BigInt *a, const BigInt *b);
int bigint_compare(const BigInt *a, const BigInt *b);
int bigint_bit_count(const BigInt *x);
int bigint_byte_count(const BigInt *x);
// Big-endian bytes; more than BIGINT_MAX_DIGITS digits is BIGINT_ERR_RANGE.
int bigint_from_bytes(BigInt *x, const uint8_t *bytes, size_t length);
void bigint_to_bytes(const BigInt *x, uint8_t *output);
int bigint_mul(const BigInt *a, const BigInt *b, BigInt *result);
int bigint_square(const BigInt *a, BigInt *result);
int bigint_montgomery_reduce(BigInt *x, const BigInt *m, uint32_t rho);
int bigint_mod(const BigInt *x, const BigInt *m, BigInt *result);
int bigint_mulmod(const BigInt *a, const BigInt *b, const BigInt *m, BigInt *result);
int bigint_exptmod(const BigInt *g, const BigInt *x, const BigInt *m, BigInt *result);

struct RsaPublicKey {
    BigInt e;
    BigInt n;
    int size;  // modulus length in bytes
};

// A server's RSA key is checked on its big-endian bytes before any work is
// done with it: keys no real certificate uses (a modulus above 16384 bits,
// an exponent above 64 bits, an even one or one below 3) are refused.
// Returns NULL when the key is usable, with *cost set to the work of one
// operation with it (digits of the modulus squared times the exponent's
// bits plus 8: each exponent bit costs about one Montgomery product),
// else the reason.
constexpr int RSA_MAX_MODULUS_BITS = 16384;
constexpr int RSA_MAX_EXPONENT_BITS = 64;
const char *rsa_public_key_check(const uint8_t *modulus, size_t modulus_length,
                                 const uint8_t *exponent, size_t exponent_length,
                                 uint64_t *cost);
int rsa_encrypt_pkcs1v15(const RsaPublicKey *key, const uint8_t *message, size_t length,
                         uint8_t *output, size_t capacity);
// PKCS#1 v1.5 signature check: signature^e mod N must be the block
// 00 01 ff.. 00 DigestInfo(digest algorithm, hash).  hash_length 32, 48, 64
// pick SHA-256/384/512.
bool rsa_verify_pkcs1v15(const RsaPublicKey *key, const uint8_t *signature, size_t length,
                         const uint8_t *hash, size_t hash_length);

// ---- Record layer ------------------------------------------------------------

constexpr uint32_t TLS_FLAG_ECDHE = 0x01;
constexpr uint32_t TLS_FLAG_RSA_KEY = 0x02;
constexpr uint32_t TLS_FLAG_EC_KEY = 0x08;
constexpr uint32_t TLS_FLAG_X25519 = 0x10;
constexpr uint32_t TLS_FLAG_GCM = 0x20;
constexpr uint32_t TLS_FLAG_PROTECTED_OUT = 0x40;

constexpr int TLS_OUT_HEADROOM = 24;
constexpr int TLS_OUT_TAILROOM = 48;
constexpr int TLS_MAX_PLAINTEXT = 16384;
constexpr int TLS_MAX_RECORD = 5 + TLS_MAX_PLAINTEXT + 2048;

struct TlsHandshakeData;

struct TlsConnection {
    uint32_t flags;
    int output_fd;
    int input_fd;
    int protection_overhead;
    int cipher_suite;
    int mac_key_length;
    int key_length;
    int fixed_iv_length;
    uint8_t *output_buffer;
    int output_size;
    int input_size;
    int record_length;
    int bytes_after;
    uint8_t *input_buffer;
    TlsHandshakeData *handshake;
    uint64_t write_sequence;  // network byte order
    uint64_t read_sequence;   // host order
    const uint8_t *client_key, *server_key, *client_iv, *server_iv;
    uint8_t key_block[136];
    AesKey client_cipher;
    AesKey server_cipher;
    uint8_t ghash_key[16];
    uint8_t server_ghash_key[16];
    // Certificate checking: the name to match (NULL: chain only) and
    // whether to check at all.
    const char *verify_name;
    bool verify;
    // Reads incoming bytes (fd_read_retry on the input descriptor unless
    // a test feeds the connection from memory).
    ssize_t (*read_input)(int fd, void *buffer, size_t length);
};

// A zeroed connection on the descriptors.
TlsConnection *tls_connection_new(int output_fd, int input_fd);
uint8_t *tls_out_reserve(TlsConnection *tls, int length);
uint8_t *tls_out_reserve_zeroed(TlsConnection *tls, int length);
int tls_read_record(TlsConnection *tls, const char *expected);
int tls_read_handshake_record(TlsConnection *tls, int minimum);
void tls_send_protected(TlsConnection *tls, int length, int type);
void tls_send_handshake(TlsConnection *tls, int length);
void tls_random_bytes(void *buffer, size_t length);
void tls_relay(TlsConnection *tls, bool end_on_input_eof);
[[noreturn]] void tls_die_bad_record(TlsConnection *tls, const char *expected, int length);
[[noreturn]] void tls_die_check_failed(int suite, int check);
[[noreturn]] void tls_die_integrity();
[[noreturn]] void tls_die_verify(const char *reason);

struct TlsHmacState {
    DigestCtx64 inner, outer;
};

struct TlsPiece {
    const void *data;
    size_t length;
};

void tls_hmac_sha256_begin(TlsHmacState *state, const uint8_t *key, size_t key_length);
void tls_hmac_sha256_finish(TlsHmacState *state, uint8_t *output, const TlsPiece *pieces,
                            size_t count);
void tls_hmac_sha256(uint8_t *output, const uint8_t *key, size_t key_length,
                     const TlsPiece *pieces, size_t count);
void tls_prf_sha256(uint8_t *output, size_t output_length, const uint8_t *secret,
                    size_t secret_length, const char *label, const uint8_t *seed,
                    size_t seed_length);

// A hook for tests: when set, tls_random_bytes takes its bytes from it.
extern void (*g_tls_random_hook)(void *buffer, size_t length);

// ---- Handshake ---------------------------------------------------------------

void tls_handshake(TlsConnection *tls, const char *server_name);
// DER walk on (pointer, end) pairs; malformed lengths end the process.
size_t tls_der_header(const uint8_t **content, const uint8_t *p, const uint8_t *end);
const uint8_t *tls_der_enter(const uint8_t *p, const uint8_t **end);
const uint8_t *tls_der_skip(const uint8_t *p, const uint8_t *end);
uint32_t tls_get_be24(const uint8_t *p);
// The longest ClientHello (a server name is sent up to its first 122
// bytes).
constexpr size_t TLS_CLIENT_HELLO_MAX = 214;
// Builds the ClientHello handshake message into out, which has room for
// size bytes; returns its length, or -1 with nothing written when it would
// not fit.
int tls_build_client_hello(uint8_t *out, size_t size, const char *server_name,
                           const uint8_t *random);

// ---- Certificates --------------------------------------------------------------

// Checks a chain as sent in a Certificate message (certs[0] is the
// server's) against the PEM bundle in SSL_CERT_FILE (default
// /etc/ssl/certs/ca-certificates.crt) and, when name is not NULL, the
// name against the leaf's subjectAltName.  Paths are built depth first
// through every issuer of the right name, trusted ones first, until one
// holds; a fixed budget of signature checks, of their cost and of name
// comparisons ends a search that would take longer.  On a path, each CA
// (the trusted one too) must be within its dates, a CA (a trusted version
// 1 certificate counts as one) with a subject, allowed keyCertSign where
// it has keyUsage; its path length and name constraints (dNSName and
// iPAddress; a constraint of another name type fails a certificate that
// has such names) hold below it.  The leaf's extended key usage must
// allow serverAuth, and no certificate may carry a critical extension
// other than basicConstraints, keyUsage, extendedKeyUsage,
// subjectAltName, nameConstraints and the key identifiers.  A trusted
// certificate sent as the server's own holds without an issuer.  Returns
// NULL when good, else the reason.  now is seconds since 1970.
struct TlsCertRef {
    const uint8_t *data;
    size_t length;
};
const char *tls_verify_chain(const TlsCertRef *certs, int count, const char *name, int64_t now);
// An ECDSA signature in strict DER: one SEQUENCE of exactly two positive
// INTEGERs, each length in its shortest form, each INTEGER without
// needless leading bytes and at most size bytes (the order's) long, and
// nothing after it.  r and s get size big-endian bytes each.
bool tls_read_ecdsa_signature(const uint8_t *signature, size_t length, size_t size, uint8_t *r,
                              uint8_t *s);
// Signature of a signed blob with the key from a certificate's
// SubjectPublicKeyInfo: sig_alg is the TLS SignatureAndHashAlgorithm,
// 0x0401, 0x0501, 0x0601 for RSA PKCS#1 v1.5 with SHA-256/384/512 and
// 0x0403, 0x0503, 0x0603 for ECDSA with them (on a P-256 or P-384 key).
bool tls_verify_signature(const uint8_t *spki, size_t spki_length, int sig_alg,
                          const uint8_t *data, size_t data_length, const uint8_t *signature,
                          size_t signature_length);

// Name constraints.  A dNSName lies in a subtree whose base is itself or
// one of its parent domains ("example.org" holds "www.example.org", not
// "badexample.org"); a base with a leading dot holds only the names below
// it, an empty one every name.  Letters match in any case and one trailing
// dot is ignored.  A wildcard name is held when every name it stands for
// is; tls_dns_name_meets_subtree also says yes when some of them are (for
// excluded subtrees).
bool tls_dns_name_in_subtree(const char *name, size_t name_length, const char *base,
                             size_t base_length);
bool tls_dns_name_meets_subtree(const char *name, size_t name_length, const char *base,
                                size_t base_length);
// An iPAddress name (4 or 16 bytes) against a subtree (address and mask,
// 8 or 32 bytes): the address family must agree.
bool tls_ip_in_subtree(const uint8_t *address, size_t address_length, const uint8_t *subtree,
                       size_t subtree_length);

// ---- Host names for SNI and checking -------------------------------------------

// The host of "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6
// address, without port or brackets (heap).
char *tls_host_without_port(const char *text);
// Whether the text is a numeric IPv4 or IPv6 address.
bool tls_is_ip_literal(const char *host);
