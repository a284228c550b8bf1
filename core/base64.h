// Base64 and uuencode: encoding through a 65-character table, decoding
// base64 text in memory and from a stream.
#pragma once

#include <cstddef>
#include <cstdio>

// The tables: 64 digit characters, then the padding character.
extern const char b64_base64_table[66];  // A-Z a-z 0-9 + / and '='
extern const char b64_uuencode_table[66];  // '`' then '!'..'_', and '`' to pad

// Encodes count bytes as 4 table characters per started group of 3 (the
// missing characters of a short last group are table[64]); NUL-terminates
// and returns the NUL.  output holds 4 * ceil(count / 3) + 1 bytes.
char *b64_encode_with_table(char *output, const void *data, size_t count, const char *table);

// Decodes base64 text into output and returns the end of the decoded
// bytes.  Characters outside the alphabet are skipped; '=' as the fourth
// character of a group, or as the third followed by another '=', ends the
// group and the decoding.  *source (the text; NULL decodes output in place)
// is left after the last full group, at the start of an incomplete one,
// or after the '=' that stopped.
char *b64_decode_text(char *output, const char **source);

// Flags of b64_decode_stream; the low byte is an extra end character
// (0xff: none, only the end of the input).
constexpr int B64_NO_END_CHAR = 0xff;
constexpr int B64_STOP_AT_EQUALS_LINE = 0x100;  // a chunk "====" ends the body

// Decodes base64 from input to output in chunks of up to 80 significant
// characters (blanks and control characters end a chunk).  A partial group
// at the end of the input dies "truncated input".  True when a "====" chunk
// ended the body (B64_STOP_AT_EQUALS_LINE), false at the end of the input
// or the end character.
bool b64_decode_stream(FILE *input, FILE *output, int flags);
