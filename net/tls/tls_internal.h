// What the record layer and the handshake share inside the TLS module.
#pragma once

#include "net/tls/tls.h"

// Adds a handshake message to the running transcript hash.
void tls_handshake_hash_add(TlsConnection *tls, const void *data, size_t length);
void tls_send_change_cipher_spec(TlsConnection *tls);
// Whether the record at the start of the input buffer is exactly the
// ChangeCipherSpec record.
bool tls_is_change_cipher_spec(const TlsConnection *tls);
// Relays the server's records that are at hand to standard output (at
// least one is read); false at the end of the stream.
bool tls_relay_from_server(TlsConnection *tls);
// Sets up the ciphers from the key block (filled by the key derivation).
void tls_install_key_block(TlsConnection *tls);
// Wipes and frees the handshake's data (after the handshake, or when a
// test goes on after a failure in it).
void tls_handshake_data_free(TlsConnection *tls);
