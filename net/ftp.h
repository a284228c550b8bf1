// What wget shares with ftpget/ftpput: the passive-reply parser.
#pragma once

// The data port of a 227 (PASV) or 229 (EPSV) reply line, or -1 when the
// line holds no port.  A number out of range ends the applet.
int ftp_passive_port_parse(char *line);
