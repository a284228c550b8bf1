// libFuzzer targets of the TLS client's readers of a server's bytes, one per
// build (FUZZ_TLS):
//   0 the handshake from ServerHello to ServerHelloDone and on: the first
//     byte picks the checks (bit 0 certificate checking, bit 1 a host name
//     to match), the rest is what the server sends.  The chain is checked
//     against the seeds' own bundle (FUZZ_TLS_BUNDLE), never the host's.
//   1 the record layer after a handshake with fixed keys: the first byte
//     picks the suite (AES-128/256 in CBC with HMAC-SHA-256, or GCM), the
//     rest are pieces of the server's stream, each a control byte and a
//     16-bit length before its bytes: with bit 7 of the control byte the
//     bytes go out as they are, else they are the plain text of a record of
//     the type in bits 0-1 (application data, alert, handshake, change
//     cipher spec), protected with the server's keys, with one byte of it
//     flipped when bit 6 is set.
// The random bytes are fixed, messages silenced (FUZZ_LOUD=1 shows them
// when an input is replayed by hand), standard output goes to /dev/null and
// the die path throws back here.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/runtime.h"
#include "fuzz_quiet.h"
#include "net/tls/tls.h"
#include "net/tls/tls_internal.h"

namespace {

// The client's random bytes (the seeds sign over this client random).
void fixed_random(void *buffer, size_t length) { memset(buffer, 0x5a, length); }

// The server's bytes, read from memory in place of the socket.
const uint8_t *g_input;
size_t g_left;

ssize_t read_from_memory(int, void *buffer, size_t length)
{
    const size_t n = length < g_left ? length : g_left;
    memcpy(buffer, g_input, n);
    g_input += n;
    g_left -= n;
    return ssize_t(n);
}

int g_null_fd = -1;

TlsConnection *new_connection(const uint8_t *data, size_t size)
{
    TlsConnection *tls = tls_connection_new(g_null_fd, -1);
    tls->read_input = read_from_memory;
    g_input = data;
    g_left = size;
    return tls;
}

void free_connection(TlsConnection *tls)
{
    tls_handshake_data_free(tls);
    free(tls->input_buffer);
    free(tls->output_buffer);
    free(tls);
}

#if FUZZ_TLS == 0

void fuzz_handshake(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    TlsConnection *tls = new_connection(data + 1, size - 1);
    tls->verify = data[0] & 1;
    tls->verify_name = (data[0] & 2) ? "localhost" : nullptr;
    try {
        tls_handshake(tls, "localhost");
    } catch (const AppletExit &) {
    }
    free_connection(tls);
}

#else

// The suites by the first byte: key length and whether GCM.
void set_suite(TlsConnection *tls, int choice)
{
    tls->key_length = (choice & 1) ? 32 : 16;
    if (choice & 2) {
        tls->flags |= TLS_FLAG_GCM;
        tls->fixed_iv_length = 4;
    } else {
        tls->mac_key_length = 32;
    }
}

// The fixed key block of the suite.
void fixed_keys(TlsConnection *tls, int choice)
{
    set_suite(tls, choice);
    for (int i = 0; i < int(sizeof(tls->key_block)); i++)
        tls->key_block[i] = uint8_t(i * 29 + 1);
}

// The server's side of the same keys: client and server halves swapped.
void swap_halves(TlsConnection *to, const TlsConnection *from)
{
    size_t at = 0;
    for (const int n : {from->mac_key_length, from->key_length, from->fixed_iv_length}) {
        memcpy(to->key_block + at, from->key_block + at + n, size_t(n));
        memcpy(to->key_block + at + n, from->key_block + at, size_t(n));
        at += 2 * size_t(n);
    }
}

int g_stream_fd = -1;

// The server's stream from the pieces, into g_stream_fd; its length.
size_t build_stream(int choice, const uint8_t *p, const uint8_t *end)
{
    static const int TYPES[4] = {23, 21, 22, 20};
    TlsConnection *server = tls_connection_new(g_stream_fd, -1);
    set_suite(server, choice);
    TlsConnection reference{};
    fixed_keys(&reference, choice);
    swap_halves(server, &reference);
    tls_install_key_block(server);
    if (ftruncate(g_stream_fd, 0) != 0 || lseek(g_stream_fd, 0, SEEK_SET) != 0)
        abort();
    while (end - p >= 3) {
        const int control = p[0];
        size_t length = size_t(p[1]) << 8 | p[2];
        p += 3;
        if (length > size_t(end - p))
            length = size_t(end - p);
        if (control & 0x80) {
            if (write(g_stream_fd, p, length) != ssize_t(length))
                abort();
        } else {
            if (length > size_t(TLS_MAX_PLAINTEXT))
                length = TLS_MAX_PLAINTEXT;
            memcpy(tls_out_reserve(server, int(length)), p, length);
            const off_t start = lseek(g_stream_fd, 0, SEEK_CUR);
            tls_send_protected(server, int(length), TYPES[control & 3]);
            if (control & 0x40) {
                // Flip a bit of the record just written, past its header.
                const off_t record_end = lseek(g_stream_fd, 0, SEEK_CUR);
                const off_t at = start + 5 + off_t(control & 0x3c) % (record_end - start - 5);
                uint8_t b;
                if (pread(g_stream_fd, &b, 1, at) != 1)
                    abort();
                b ^= 0x10;
                if (pwrite(g_stream_fd, &b, 1, at) != 1)
                    abort();
            }
        }
        p += length;
    }
    free(server->output_buffer);
    free(server);
    return size_t(lseek(g_stream_fd, 0, SEEK_CUR));
}

void fuzz_records(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const int choice = data[0] & 3;
    const size_t stream_length = build_stream(choice, data + 1, data + size);
    auto *stream = static_cast<uint8_t *>(malloc(stream_length + 1));
    if (pread(g_stream_fd, stream, stream_length, 0) != ssize_t(stream_length))
        abort();
    TlsConnection *tls = new_connection(stream, stream_length);
    fixed_keys(tls, choice);
    tls_install_key_block(tls);
    tls->flags |= TLS_FLAG_PROTECTED_OUT;
    tls->protection_overhead = (tls->flags & TLS_FLAG_GCM) ? 24 : 48;
    try {
        while (tls_relay_from_server(tls)) {
        }
    } catch (const AppletExit &) {
    }
    free_connection(tls);
    free(stream);
}

#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_quiet_die_path("fuzz");
        if (getenv("FUZZ_LOUD"))
            g_rt.output_mode = 1;
        g_tls_random_hook = fixed_random;
        g_null_fd = open("/dev/null", O_RDWR);
        if (g_null_fd < 0 || dup2(g_null_fd, STDOUT_FILENO) < 0)
            abort();
#if FUZZ_TLS == 0
        setenv("SSL_CERT_FILE", FUZZ_TLS_BUNDLE, 1);
#else
        g_stream_fd = memfd_create("fuzz-tls", 0);
        if (g_stream_fd < 0)
            abort();
#endif
        ready = true;
    }
#if FUZZ_TLS == 0
    fuzz_handshake(data, size);
#else
    fuzz_records(data, size);
#endif
    return 0;
}
