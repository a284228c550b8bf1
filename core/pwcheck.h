// Reading a password without echo, checking a typed password against a
// user's stored hash, and judging whether a new password is strong enough.
//
// Typed passwords live only in heap blocks that are wiped before they are
// freed; nothing here prints or logs one.
#pragma once

#include <cstddef>

#include "userdb.h"

// The longest password read from a terminal.
constexpr size_t PW_INPUT_MAX = 4095;
// Size of the buffer pw_stored_hash_of needs for a shadow entry.
constexpr size_t PW_STORED_HASH_BUFFER = 256;

// Prints prompt on standard output and reads one line from fd with echo
// off (up to a carriage return or newline, end of input, or PW_INPUT_MAX
// characters).  SIGINT, and SIGALRM after timeout_seconds when that is not
// 0, end the read.  Returns the text in a new heap block (wipe it with
// str_wipe_in_place before freeing), or NULL when nothing could be read.
char *pw_read_password(int fd, unsigned timeout_seconds, const char *prompt);
char *pw_ask_password_stdin(const char *prompt);

// The hash a typed password is checked against: the passwd field, or for
// "x" and "*" the shadow entry's (read into buffer, PW_STORED_HASH_BUFFER
// bytes).  A missing user or shadow entry gives a hash nothing matches.
const char *pw_stored_hash_of(const UserRecord *user, char *buffer);
// 2 when the stored hash is empty (no password), 1 when clear matches it,
// else 0.  user may be NULL (an unknown user: always 0).
int pw_check_clear_text(const UserRecord *user, const char *clear);
// 2 without asking when the stored hash is empty; otherwise asks on
// standard input: -1 when no line was read (end of input, interrupt, time
// limit), 1 right, 0 wrong.
int pw_prompt_and_verify(const UserRecord *user, unsigned timeout_seconds, const char *prompt);
// Prompt "Password: ", no time limit.
int pw_prompt_and_verify_default(const UserRecord *user);

// 0 when new_password is acceptable for user; otherwise prints
// "Bad password: REASON" on standard output and returns 1.
int pw_rate_new_password(const char *old_password, const char *new_password,
                         const UserRecord *user);
// Either text contains the other, ignoring case.
bool pw_text_similar(const char *a, const char *b);
// The same for candidate or candidate reversed, against other.
bool pw_text_similar_or_reversed(const char *candidate, const char *other);
