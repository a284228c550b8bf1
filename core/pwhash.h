// Password hashing: the crypt formats found in /etc/shadow and /etc/passwd
// (MD5-crypt "$1$", SHA-256-crypt "$5$", SHA-512-crypt "$6$" and the
// traditional DES crypt), the 64-character crypt alphabet and random salts.
//
// Every hash is computed here: the executable is static and links no
// crypt library.  Intermediate buffers that held the clear text or values
// derived from it are wiped before they are released.
#pragma once

#include <cstddef>
#include <cstdint>

// Hash of clear with the method chosen by salt's prefix ("$1$", "$5$",
// "$6$", anything else DES with the first two characters).  salt may be a
// whole stored hash: only its salt part is used.  Returns a new heap
// string.  A DES salt outside the crypt alphabet dies "bad salt".  With
// free_tables set, the DES tables are released afterwards.
char *pw_hash_password(const char *clear, const char *salt, int free_tables);

// True when pw_hash_password would accept salt without dying (the DES
// salt check; the other methods accept any text).
bool pw_salt_is_usable(const char *salt);

// Releases the DES tables (they are rebuilt on the next DES hash).
void pw_des_tables_free();

// Writes a new random salt for method into output (room for at least
// 20 bytes): a name beginning with 'd' or 'D' gives two characters (DES);
// exactly "sha512" in any case "$6$" and 16 characters; another name
// beginning with 's' or 'S' "$5$" and 16; anything else "$1$" and 8.
// Returns where the random characters start.
char *pw_salt_make(char *output, const char *method);

// Writes 2 * pairs random alphabet characters and a NUL; returns the
// generator's last value.
uint32_t pw_salt_random_chars(char *output, unsigned pairs);

// The crypt alphabet: "./0-9A-Za-z", 6 bits per character.
char pw_crypt_char_of(unsigned value);
// The 6-bit value of ch; characters outside the alphabet give 0.
unsigned pw_crypt_value_of(int ch);
// count characters of value, low 6 bits first; returns output + count.
char *pw_crypt_encode_low_first(char *output, uint32_t value, unsigned count);
// Four characters of a 24-bit value, high 6 bits first; returns output + 4.
char *pw_crypt_encode_24(char *output, uint32_t value);
