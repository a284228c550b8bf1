// What the record layer and the handshake share inside the TLS module.
#pragma once

#include "net/tls/tls.h"

// Adds a handshake message to the running transcript hash.
void tls_handshake_hash_add(TlsConnection *tls, const void *data, size_t length);
void tls_send_change_cipher_spec(TlsConnection *tls);
// Whether the record at the start of the input buffer is exactly the
// ChangeCipherSpec record.
bool tls_is_change_cipher_spec(const TlsConnection *tls);
