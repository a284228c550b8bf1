// What wget shares with ftpget/ftpput: the readers of a server's replies.
#pragma once

// The code of a reply line that ends a reply (a digit first and a blank in
// the fourth place: the code is the first three characters), -1 for any
// other line (continuation lines, text).
int ftp_reply_code(const char *line);

// The data port of a 227 (PASV) or 229 (EPSV) reply line, or -1 when the
// line holds no port.  A number out of range ends the applet.
int ftp_passive_port_parse(char *line);
