// Rewriting one entry of /etc/passwd, /etc/shadow or /etc/group safely.
//
// The new file is written beside the old one under the name with '+'
// appended (created exclusively, which also keeps two updaters apart), gets
// the old file's mode and owner, is synced and then renamed over the old
// file; the previous contents stay behind as a hard link named with '-'
// appended.  A failure at any step before the rename leaves the old file
// as it was.
#pragma once

// Rewrites the lines of path that begin with "user_name:".  When the
// running applet's name begins with 'p' (the password changer) the second
// field becomes new_field (in a shadow file the third field becomes
// today's day number too); for any other applet the lines are deleted.
// Returns the number of lines rewritten, -1 on an error (reported), and 0
// without a message when a path containing "shadow" cannot be opened.
int pw_update_entry_file(const char *path, const char *user_name, const char *new_field);
