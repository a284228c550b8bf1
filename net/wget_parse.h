// wget's readers of a user's and a server's text: URLs (command line,
// proxy variables, redirects), host texts, and the lines of an HTTP reply.
// They work on text in memory and end the applet through the die path on
// what they refuse, so the fuzz targets call them as wget does.
#pragma once

#include <cstdint>

// A parsed URL: every text points into the heap copy in text.
struct WgetUrl {
    char *text;
    const char *path;  // without its leading '/'; a query right after the host keeps its '?'
    char *user;        // decoded user info, or NULL
    const char *scheme;
    char *host;  // as written, possibly with ":port"
    int port;    // the scheme's default port
};

void wget_parse_url(const char *source, WgetUrl *url);

// A heap copy of a bracketed host without its zone ("[fe80::1%eth0]:80"
// gives "[fe80::1]:80"); other hosts are copied as they are.
char *wget_host_without_zone(const char *host);

// A heap copy of host with ":port" appended unless it names a port.
char *wget_host_with_port(const char *host, int port);

// The name a path is saved under: its last component, or "index.html".
const char *wget_path_file_name(const char *path);

// Tabs become blanks; the line ends at the first other control character.
void wget_clean_line(char *line);

// A header line: NULL for the empty line that ends the headers; else the
// name is lowercased in place and ended, and the value (without leading
// and trailing blanks) is returned.  A bad name ends the applet.
char *wget_split_header(char *line);

// The code after the first blank of a status line: 0 when no number
// follows it, -1 when the number is not three digits.
int wget_status_code(const char *line);

// A decimal length (Content-Length, the FTP SIZE reply): false unless the
// whole text is a number in range.
bool wget_parse_length(const char *text, uint64_t *value);

// A chunk-size line: hexadecimal, ended by the line's end, ';' or a blank.
bool wget_parse_chunk_size(const char *line, uint64_t *value);
