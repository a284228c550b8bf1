// The escape decoding echo -e and printf's %b share.
#pragma once

// Copies source to destination decoding backslash escapes the way echo -e
// does: "\c" ends the text (and sets *stopped), "\0" followed by an octal
// digit drops the '0' (so "\0101" is 'A'), everything else goes through
// str_decode_escape.  destination needs strlen(source) bytes at most; no
// terminator is written.  Returns the end of the output.
char *echo_copy_unescaped(char *destination, const char *source, bool *stopped);
