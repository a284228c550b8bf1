// TLS 1.2 record layer: framing, protection of outgoing records, checked
// removal of protection from incoming ones, alerts, HMAC-SHA-256, the PRF
// and the copy loop between standard input/output and the server.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "net/tls/tls.h"
#include "net/tls/tls_internal.h"
#include "runtime.h"
#include "wrappers.h"

// Carries one connection's records in both directions through two buffers held in TlsConnection. A
// sender reserves payload space with tls_out_reserve, fills it and calls a send function that
// builds the header and any protection around the payload in place. A reader calls
// tls_read_record, which leaves one record at the start of the input buffer, its plaintext behind
// the five-byte header; record_length and bytes_after tell the next call what to drop and what to
// keep. Each direction counts its protected records, and the count enters the MAC or tag, so
// records must be handled strictly in order. Protocol errors end the process instead of returning
// a code.
void (*g_tls_random_hook)(void *buffer, size_t length);

namespace {

// A complete six-byte record: type 20, version 3.3, length 1, body 1. It contains a zero byte, so
// its users pass the size 6 and must not treat it as a C string.
const uint8_t *const CCS_RECORD = reinterpret_cast<const uint8_t *>("\x14\x03\x03\x00\x01\x01");

void put_be16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Swaps unconditionally, giving network order on a little-endian host. The swap is its own
// inverse, so the same call converts in either direction.
uint64_t be64(uint64_t v)
{
    return __builtin_bswap64(v);
}

}  // namespace

TlsConnection *tls_connection_new(int output_fd, int input_fd)
{
    // Zeroing matters: protection_overhead 0 means records arrive in plain text, and null buffers
    // with size 0 make the first use allocate them.
    auto *tls = static_cast<TlsConnection *>(mem_alloc_zeroed_or_die(sizeof(TlsConnection)));
    tls->output_fd = output_fd;
    tls->input_fd = input_fd;
    tls->verify = true;
    tls->read_input = fd_read_retry;
    return tls;
}

void tls_random_bytes(void *buffer, size_t length)
{
    if (g_tls_random_hook) {
        g_tls_random_hook(buffer, length);
        return;
    }
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        msg_die_silently();
    // A short read is fatal, since the rest of the buffer would otherwise be used as if it were
    // random.
    const ssize_t got = fd_read_all(fd, buffer, length);
    close(fd);
    if (got != ssize_t(length))
        msg_die_silently();
}

[[noreturn]] void tls_die_bad_record(TlsConnection *tls, const char *expected, int length)
{
    msg_print_error("got bad TLS record (len:%d) while expecting %s", length, expected);
    // The bytes follow the message to standard error (not when silenced).
    if (length && (g_rt.output_mode & 1)) {
        // Each byte takes three characters, so 99 bytes give 297; the array's last two places hold
        // the newline and the terminator that snprintf writes.
        const int n = length < 99 ? length : 99;
        char text[3 * 99 + 2];
        int at = 0;
        for (int i = 0; i < n; i++)
            at += snprintf(text + at, sizeof(text) - size_t(at), " %02x", tls->input_buffer[i]);
        text[at++] = '\n';
        fd_write_all(2, text, size_t(at));
    }
    msg_die_silently();
}

[[noreturn]] void tls_die_check_failed(int suite, int check)
{
    msg_die("tls error at line %d cipher:%04x", check, suite);
}

[[noreturn]] void tls_die_integrity()
{
    msg_die_text("TLS record integrity check failed");
}

[[noreturn]] void tls_die_verify(const char *reason)
{
    msg_die("TLS certificate verification failed: %s", reason);
}

// Returns where the payload goes, not the start of the buffer. The buffer may move when it grows,
// so pointers from an earlier call must not be kept. Sending protected data encrypts in place, so
// the payload has to be written anew for each record.
uint8_t *tls_out_reserve(TlsConnection *tls, int length)
{
    if (length >= 16385)
        msg_die_silently();
    // The headroom holds the longest prefix, 21 bytes for CBC (header and IV); the tailroom holds
    // the longest suffix, a 32-byte MAC and up to 16 bytes of padding. For a length of 4096 this
    // comes to 4168.
    const int needed = length + TLS_OUT_HEADROOM + TLS_OUT_TAILROOM;
    if (tls->output_size < needed) {
        tls->output_buffer =
            static_cast<uint8_t *>(mem_realloc_or_die(tls->output_buffer, size_t(needed)));
        tls->output_size = needed;
    }
    return tls->output_buffer + TLS_OUT_HEADROOM;
}

uint8_t *tls_out_reserve_zeroed(TlsConnection *tls, int length)
{
    uint8_t *p = tls_out_reserve(tls, length);
    memset(p, 0, size_t(length));
    return p;
}

// ---- HMAC-SHA-256 and the PRF ----------------------------------------------

void tls_hmac_sha256_begin(TlsHmacState *state, const uint8_t *key, size_t key_length)
{
    uint8_t pad[64];
    for (int i = 0; i < 64; i++)
        pad[i] = uint8_t((size_t(i) < key_length ? key[i] : 0) ^ 0x36);
    digest_sha256_init(&state->inner);
    digest_update_block64(&state->inner, pad, 64);
    for (int i = 0; i < 64; i++)
        pad[i] ^= 0x36 ^ 0x5c;
    digest_sha256_init(&state->outer);
    digest_update_block64(&state->outer, pad, 64);
}

void tls_hmac_sha256_finish(TlsHmacState *state, uint8_t *output, const TlsPiece *pieces,
                            size_t count)
{
    for (size_t i = 0; i < count; i++)
        digest_update_block64(&state->inner, pieces[i].data, pieces[i].length);
    uint8_t inner[32];
    digest_sha1_sha256_final(&state->inner, inner);
    digest_update_block64(&state->outer, inner, 32);
    digest_sha1_sha256_final(&state->outer, output);
}

void tls_hmac_sha256(uint8_t *output, const uint8_t *key, size_t key_length,
                     const TlsPiece *pieces, size_t count)
{
    TlsHmacState state;
    tls_hmac_sha256_begin(&state, key, key_length);
    tls_hmac_sha256_finish(&state, output, pieces, count);
}

// Produces output in 32-byte blocks, each an HMAC over the chain value, label and seed. 104 bytes
// take four rounds: three full blocks, then 8 bytes of the fourth. The label goes in without its
// terminating zero.
void tls_prf_sha256(uint8_t *output, size_t output_length, const uint8_t *secret,
                    size_t secret_length, const char *label, const uint8_t *seed,
                    size_t seed_length)
{
    const size_t label_length = strlen(label);
    uint8_t a[32], block[32];
    TlsPiece first[2] = {{label, label_length}, {seed, seed_length}};
    tls_hmac_sha256(a, secret, secret_length, first, 2);
    while (output_length > 0) {
        TlsPiece pieces[3] = {{a, 32}, {label, label_length}, {seed, seed_length}};
        tls_hmac_sha256(block, secret, secret_length, pieces, 3);
        const size_t n = output_length < 32 ? output_length : 32;
        memcpy(output, block, n);
        output += n;
        output_length -= n;
        TlsPiece next[1] = {{a, 32}};
        // Input and output may be the same array because the result is written only after the
        // pieces have been hashed.
        tls_hmac_sha256(a, secret, secret_length, next, 1);
    }
}

// ---- Reading -----------------------------------------------------------------

namespace {

// Needs five buffered bytes. Checking before the body arrives keeps a bad length from making the
// reader wait or grow the buffer: length bytes 01 00 mean 256 + 5 = 261 bytes in all. The dump is
// limited to bytes actually received.
void check_header(TlsConnection *tls, int buffered, const char *expected)
{
    const uint8_t *p = tls->input_buffer;
    const int length = (p[3] << 8 | p[4]) + 5;
    if (length > TLS_MAX_RECORD || p[1] != 3 || p[2] != 3)
        tls_die_bad_record(tls, expected, buffered < length ? buffered : length);
}

// Fills the 13 bytes authenticated along with a GCM record. The sequence must already be in
// network order, and the length is that of the plaintext, not the record.
void make_aad(uint8_t *aad, uint64_t sequence_be, int type, int length)
{
    memcpy(aad, &sequence_be, 8);
    aad[8] = uint8_t(type);
    aad[9] = 3;
    aad[10] = 3;
    put_be16(aad + 11, unsigned(length));
}

// Removes the protection of the record at the start of the input buffer;
// returns the plaintext length (the plaintext sits behind the header).
int unprotect(TlsConnection *tls, int record_length)
{
    uint8_t *buffer = tls->input_buffer;
    const int type = buffer[0];
    const int payload = record_length - 5;
    const uint64_t sequence = be64(tls->read_sequence++);
    if (tls->flags & TLS_FLAG_GCM) {
        // The payload is 8 nonce bytes, the ciphertext and a 16-byte tag, so a payload of 124
        // holds 100 bytes of data.
        const int length = payload - 24;
        uint8_t counter[16];
        memcpy(counter, tls->server_iv, 4);
        memcpy(counter + 4, buffer + 5, 8);
        uint8_t aad[16] = {};
        make_aad(aad, sequence, type, length);
        uint8_t *ciphertext = buffer + 13;
        uint8_t tag[16], mask[16];
        // The tag is computed over the ciphertext, so it has to be checked before the data is
        // decrypted in place.
        gcm_ghash(tls->server_ghash_key, aad, ciphertext, size_t(length), tag);
        put_be16(counter + 12, 0);
        counter[14] = 0;
        // Counter value 1 is reserved for masking the tag; the data's key stream starts at 2.
        counter[15] = 1;
        aes_encrypt_block(&tls->server_cipher, counter, mask);
        tls_xor_bytes(tag, mask, 16);
        uint8_t diff = 0;
        for (int i = 0; i < 16; i++)
            diff |= tag[i] ^ ciphertext[length + i];
        if (diff)
            tls_die_integrity();
        counter[15] = 2;
        gcm_ctr_crypt(&tls->server_cipher, counter, ciphertext, size_t(length));
        // Closes the gap left by the nonce, so callers find the plaintext at offset 5 in both
        // modes. The ranges can overlap, hence memmove.
        memmove(buffer + 5, ciphertext, size_t(length));
        return length;
    }
    if (payload % 16 != 0)
        msg_die("bad encrypted len:%u", unsigned(payload));
    // The first 16 payload bytes are the IV. Plaintext is written from offset 5, over the IV, and
    // so starts directly behind the header.
    aes_cbc_decrypt(&tls->server_cipher, buffer + 5, buffer + 21, size_t(payload - 16),
                    buffer + 5);
    const int plain = payload - 16;
    // The least possible content is a 32-byte MAC and one padding byte.
    if (plain < 33)
        msg_die_text("encrypted data too short");
    const int padding = buffer[5 + plain - 1];
    // The last byte gives the padding count without itself. With 64 decrypted bytes and a last
    // byte of 11, the data is 64 - 32 - 11 - 1 = 20 bytes long.
    const int length = plain - 32 - padding - 1;
    if (length < 0)
        tls_die_integrity();  // the padding is not what the sender wrote
    uint8_t diff = 0;
    // Padding and MAC differences gather in one variable, so either mismatch ends with the same
    // message.
    for (int i = 0; i <= padding; i++)
        diff |= uint8_t(buffer[5 + plain - 1 - i] ^ padding);
    uint8_t header[5] = {uint8_t(type), 3, 3};
    // The MAC covers a header carrying the plaintext length, which differs from the length that
    // was on the wire.
    put_be16(header + 3, unsigned(length));
    uint8_t mac[32];
    TlsPiece pieces[3] = {{&sequence, 8}, {header, 5}, {buffer + 5, size_t(length)}};
    // The server's MAC key lies behind the client's in the key block.
    tls_hmac_sha256(mac, tls->key_block + tls->mac_key_length, 32, pieces, 3);
    for (int i = 0; i < 32; i++)
        diff |= mac[i] ^ buffer[5 + length + i];
    if (diff)
        tls_die_integrity();
    return length;
}

[[noreturn]] void die_alert(int code)
{
    const char *text;
    char number[16];
    switch (code) {
    case 20: text = "bad MAC"; break;
    case 40: text = "handshake failure"; break;
    case 50: text = "decode error"; break;
    case 51: text = "decrypt error"; break;
    case 80: text = "internal error"; break;
    case 112: text = "unrecognized name"; break;
    default:
        snprintf(number, sizeof(number), "%d", code);
        text = number;
    }
    msg_die("TLS %s from peer (alert code %d): %s", "error", code, text);
}

}  // namespace

// Returns the plaintext length of the next record. End of input between records gives 0 with
// record_length 0; a closing alert also gives 0, but with record_length set, which is how callers
// tell them apart. An empty data record gives 0 too, so the type byte must be looked at. The
// contents stay valid until the next call.
int tls_read_record(TlsConnection *tls, const char *expected)
{
    for (;;) {
        // Bytes read beyond the previous record move to the front and count as already received.
        int buffered = tls->bytes_after;
        if (buffered && tls->record_length)
            memmove(tls->input_buffer, tls->input_buffer + tls->record_length, size_t(buffered));
        tls->record_length = 0;
        // A read that returns 0 at end of input leaves errno alone, so a zero here lets the
        // failure branch tell a truncated record from a read error.
        errno = 0;
        for (;;) {
            if (buffered > 4) {
                check_header(tls, buffered, expected);
                if (buffered >= (tls->input_buffer[3] << 8 | tls->input_buffer[4]) + 5)
                    break;
            }
            // Grows from nothing to 2304 bytes and on in such steps up to TLS_MAX_RECORD.
            // check_header refuses longer records, so there is room left whenever a record is
            // incomplete.
            if (buffered >= tls->input_size) {
                const int size = tls->input_size + 2304 < TLS_MAX_RECORD ? tls->input_size + 2304
                                                                         : TLS_MAX_RECORD;
                tls->input_buffer =
                    static_cast<uint8_t *>(mem_realloc_or_die(tls->input_buffer, size_t(size)));
                tls->input_size = size;
            }
            const ssize_t got = tls->read_input(tls->input_fd, tls->input_buffer + buffered,
                                                size_t(tls->input_size - buffered));
            if (got == 0 && buffered == 0) {
                tls->bytes_after = 0;
                return 0;
            }
            if (got <= 0) {
                if (errno)
                    msg_die_errno("short read, have only %d", buffered);
                msg_die("short read, have only %d", buffered);
            }
            buffered += int(got);
        }
        uint8_t *buffer = tls->input_buffer;
        const int record_length = (buffer[3] << 8 | buffer[4]) + 5;
        tls->record_length = record_length;
        tls->bytes_after = buffered - record_length;
        int length = record_length - 5;
        if (tls->protection_overhead) {
            if (length < tls->protection_overhead)
                msg_die("bad encrypted len:%u", unsigned(length));
            length = unprotect(tls, record_length);
        }
        // The header check allows 2048 bytes of expansion, so the plaintext limit needs its own
        // check once protection is removed.
        if (length > TLS_MAX_PLAINTEXT)
            msg_die("TLS record overflow: %d bytes of plain text", length);
        const int type = buffer[0];
        // The hash takes the decrypted message before the caller sees it. A caller that needs the
        // hash without this message must take it before reading.
        if (type == 22 && tls->handshake)
            tls_handshake_hash_add(tls, buffer + 5, size_t(length));
        if (type == 21) {
            if (length < 2)
                return length;
            // Level 2 is fatal and ends the process. At level 1, code 0 announces the close and
            // returns 0, while other codes are skipped and the next record is read.
            if (buffer[5] == 2)
                die_alert(buffer[6]);
            if (buffer[5] == 1 && buffer[6] != 0)
                continue;  // a warning
            return 0;
        }
        return length;
    }
}

int tls_read_handshake_record(TlsConnection *tls, int minimum)
{
    const int length = tls_read_record(tls, "handshake record");
    if (length < minimum || tls->input_buffer[0] != 22)
        tls_die_bad_record(tls, "handshake record", length);
    return length;
}

// ---- Writing -----------------------------------------------------------------

void tls_send_protected(TlsConnection *tls, int length, int type)
{
    uint8_t *payload = tls->output_buffer + TLS_OUT_HEADROOM;
    if (tls->flags & TLS_FLAG_GCM) {
        uint8_t *record = payload - 13;
        record[0] = uint8_t(type);
        record[1] = 3;
        record[2] = 3;
        put_be16(record + 3, unsigned(length + 24));
        // The sequence number doubles as the explicit nonce, so it differs for each record under
        // the same key. It is stored in network order and can be copied as is.
        memcpy(record + 5, &tls->write_sequence, 8);
        uint8_t aad[16] = {};
        make_aad(aad, tls->write_sequence, type, length);
        uint8_t counter[16];
        memcpy(counter, tls->client_iv, 4);
        memcpy(counter + 4, &tls->write_sequence, 8);
        counter[12] = counter[13] = counter[14] = 0;
        counter[15] = 2;
        gcm_ctr_crypt(&tls->client_cipher, counter, payload, size_t(length));
        uint8_t mask[16];
        // Encrypting the data advanced the counter, so its last word is set back to 1 for the tag
        // mask.
        counter[15] = 1;
        counter[12] = counter[13] = counter[14] = 0;
        aes_encrypt_block(&tls->client_cipher, counter, mask);
        gcm_ghash(tls->ghash_key, aad, payload, size_t(length), payload + length);
        tls_xor_bytes(payload + length, mask, 16);
        // The stored value is in network order: swap to host order, add one, swap back. This must
        // follow the uses above, which need this record's number.
        tls->write_sequence = be64(be64(tls->write_sequence) + 1);
        sock_write_all_or_die(tls->output_fd, record, size_t(length + 29));
        return;
    }
    uint8_t header[5] = {uint8_t(type), 3, 3};
    put_be16(header + 3, unsigned(length));
    TlsPiece pieces[3] = {{&tls->write_sequence, 8}, {header, 5}, {payload, size_t(length)}};
    // The MAC is computed over the plaintext and appended before padding and encryption, which
    // then cover it too.
    tls_hmac_sha256(payload + length, tls->key_block, 32, pieces, 3);
    tls->write_sequence = be64(be64(tls->write_sequence) + 1);
    int total = length + 32;
    // Padding fills the last block, and each byte holds the count less one. For 20 bytes of data,
    // total is 52 and pad is 11, so twelve bytes are added to reach 64. An exact multiple gets a
    // full extra block of 16.
    const int pad = 15 - (total % 16);
    for (int i = 0; i <= pad; i++)
        payload[total + i] = uint8_t(pad);
    total += pad + 1;
    uint8_t *record = payload - 21;
    // Each record gets a fresh random IV, sent in clear between the header and the ciphertext.
    tls_random_bytes(record + 5, 16);
    aes_cbc_encrypt(&tls->client_cipher, record + 5, payload, size_t(total), payload);
    record[0] = uint8_t(type);
    record[1] = 3;
    record[2] = 3;
    put_be16(record + 3, unsigned(total + 16));
    sock_write_all_or_die(tls->output_fd, record, size_t(total + 21));
}

void tls_send_handshake(TlsConnection *tls, int length)
{
    uint8_t *payload = tls->output_buffer + TLS_OUT_HEADROOM;
    if (tls->flags & TLS_FLAG_PROTECTED_OUT) {
        if (tls->handshake)
            tls_handshake_hash_add(tls, payload, size_t(length));
        tls_send_protected(tls, length, 22);
        return;
    }
    uint8_t *record = payload - 5;
    record[0] = 22;
    record[1] = 3;
    record[2] = 3;
    put_be16(record + 3, unsigned(length));
    if (tls->handshake)
        tls_handshake_hash_add(tls, payload, size_t(length));
    sock_write_all_or_die(tls->output_fd, record, size_t(length + 5));
}

void tls_send_change_cipher_spec(TlsConnection *tls)
{
    sock_write_all_or_die(tls->output_fd, CCS_RECORD, 6);
}

bool tls_is_change_cipher_spec(const TlsConnection *tls)
{
    // Compares the whole record, header included, so it must be asked before the next read
    // replaces the buffer.
    return memcmp(tls->input_buffer, CCS_RECORD, 6) == 0;
}

// ---- The copy loop -------------------------------------------------------------

namespace {

// Whether the bytes behind the current record already hold a whole one.
bool next_record_buffered(const TlsConnection *tls)
{
    if (tls->bytes_after <= 4)
        return false;
    // Looks behind the current record, which stays in the buffer until the next read removes it.
    const uint8_t *p = tls->input_buffer + tls->record_length;
    return tls->bytes_after >= (p[3] << 8 | p[4]) + 5;
}

}  // namespace

// Returns false once the server has closed, either by end of input or by a closing alert. It
// drains whole buffered records before returning, since poll on the descriptor does not report
// bytes already read. A partly received record makes it block until the rest arrives.
bool tls_relay_from_server(TlsConnection *tls)
{
    do {
        const int length = tls_read_record(tls, "encrypted data");
        if (length == 0 && tls->record_length == 0)
            return false;
        if (tls->input_buffer[0] == 21 && length == 0)
            return false;
        if (tls->input_buffer[0] != 23)
            tls_die_bad_record(tls, "encrypted data", length);
        fd_write_all_or_die(1, tls->input_buffer + 5, size_t(length));
    } while (next_record_buffered(tls));
    return true;
}

// Copies both ways until the server closes, or until standard input ends if end_on_input_eof is
// set. Otherwise the end of input only stops the sending side, and server data still flows.
void tls_relay(TlsConnection *tls, bool end_on_input_eof)
{
    struct pollfd fds[2] = {{0, POLLIN, 0}, {tls->input_fd, POLLIN, 0}};
    int chunk = 4096;
    bool input_open = true;
    for (;;) {
        // A record that came in one read with the one before it (the
        // server's first data with its Finished) is relayed at once: poll
        // would wait for more that may never come.
        if (next_record_buffered(tls)) {
            fds[0].revents = 0;
            fds[1].revents = POLLIN;
        } else if (poll(input_open ? fds : fds + 1, input_open ? 2 : 1, -1) < 0) {
            if (errno == EINTR || errno == ENOMEM)
                continue;
            msg_die_errno_text("poll");
        }
        if (input_open && fds[0].revents) {
            uint8_t *payload = tls_out_reserve(tls, chunk);
            const ssize_t got = fd_read_retry(0, payload, size_t(chunk));
            if (got <= 0) {
                // Nothing more will be sent, so the buffer is released. Clearing the size as well
                // lets a later tls_out_reserve allocate again.
                free(tls->output_buffer);
                tls->output_buffer = nullptr;
                tls->output_size = 0;
                input_open = false;
                if (end_on_input_eof)
                    return;
            } else {
                // A full read suggests more is waiting, so the chunk grows from 4096 in steps to
                // 16384, the largest payload tls_out_reserve accepts.
                tls_send_protected(tls, int(got), 23);
                if (got == chunk && chunk < 16384)
                    chunk += 4096;
            }
        }
        if (fds[1].revents && !tls_relay_from_server(tls))
            return;
    }
}
