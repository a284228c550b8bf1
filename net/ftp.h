// What wget shares with ftpget/ftpput: the readers of a server's replies.
// Also the sending of a command on the control connection, for
// ftpget/ftpput (wget sends its own under its time-out).
#pragma once

#include <cstddef>
#include <cstdio>

// Reads one line (up to and with its '\n') into line, keeping at most
// size - 1 bytes of it: the rest of a longer line is read and dropped, so
// the next read starts at the next line.  A read error is passed to again
// (when given), which returns true to go on reading (a time-out check, a
// wait for a non-blocking stream); otherwise it ends the line.  False at
// the end of input (or an error) before any byte, the buffer then as it
// was.  size is at least 1.  wget reads its HTTP lines with it too.
bool ftp_read_line(FILE *stream, char *line, size_t size, bool (*again)(FILE *) = nullptr);

// Sends one command line straight to the descriptor under the control
// stream: the stream's buffer may hold reply bytes that arrived early,
// which a write through the stream would throw away (and fail with
// "Illegal seek" on a socket).  A line that cannot be sent ends the applet
// ("write error"): a reply to it would never come.
void ftp_send_line(FILE *control, const char *line);

// The code of a reply line that ends a reply (three digits, the code, and
// a blank), -1 for any other line (continuation lines, text).
int ftp_reply_code(const char *line);

// The data port of a 227 (PASV) or 229 (EPSV) reply line, or -1 when the
// line holds no port.  A number out of range ends the applet.
int ftp_passive_port_parse(char *line);
