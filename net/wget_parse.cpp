// wget's readers of URLs, host texts and HTTP reply lines.
#include "net/wget_parse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "strutil.h"
#include "wrappers.h"

// Cuts URLs, host texts and reply lines into their parts, in place where it can and otherwise in a
// fresh heap copy. wget_parse_url duplicates the source once, writes terminators into that copy
// and points host, user and any non-empty path at the pieces, so they last only as long as
// url->text. The scheme and an empty path are string literals and must not be freed. Number
// readers report bad input through their result, while a bad scheme or header name ends the
// applet.
void wget_parse_url(const char *source, WgetUrl *url)
{
    // One byte to spare: a query right after the host moves one place to
    // the right to make room for the host's end.
    const size_t length = strlen(source);
    url->text = static_cast<char *>(mem_alloc_or_die(length + 2));
    memcpy(url->text, source, length + 1);
    char *p = strstr(url->text, "://");
    char *host = url->text;
    url->scheme = "http";
    url->port = 80;
    if (p) {
        *p = 0;
        const char *scheme = url->text;
        if (strcmp(scheme, "ftp") == 0) {
            url->scheme = "ftp";
            url->port = 21;
        } else if (strcmp(scheme, "ftps") == 0) {
            url->scheme = "ftps";
            url->port = 990;
        } else if (strcmp(scheme, "https") == 0) {
            url->scheme = "https";
            url->port = 443;
        } else if (strcmp(scheme, "http") != 0) {
            *p = ':';
            msg_die("not an http or ftp url: %s", url->text);
        }
        host = p + 3;
    }
    char *sep = strpbrk(host, "/?#");
    if (!sep) {
        url->path = "";
    } else if (*sep == '/') {
        *sep = 0;
        url->path = sep + 1;
    } else if (*sep == '?') {
        // The query stays as the path's first character: the target is /?...
        memmove(sep + 1, sep, strlen(sep) + 1);
        *sep = 0;
        url->path = sep + 1;
    } else {
        *sep = 0;
        url->path = "";
    }
    url->user = nullptr;
    // The path is already cut off, so an '@' in it is not taken for user info. The last '@'
    // splits: "a@b@h" gives user "a@b" and host "h".
    char *at = strrchr(host, '@');
    if (at) {
        *at = 0;
        url->user = str_url_decode_in_place(host, false);
        host = at + 1;
    }
    url->host = host;
}

char *wget_host_without_zone(const char *host)
{
    char *copy = str_dup_or_die(host);
    if (copy[0] == '[') {
        char *zone = strchr(copy, '%');
        char *close = strchr(copy, ']');
        // The '%' must come before the ']', and only a port or the end may follow; otherwise the
        // copy stays unchanged. The ranges overlap, hence memmove.
        if (zone && close && zone < close && (close[1] == ':' || close[1] == 0))
            memmove(zone, close, strlen(close) + 1);
    }
    return copy;
}

char *wget_host_with_port(const char *host, int port)
{
    // A bracketed address has colons of its own, so only "]:" marks a port there: "[::1]" with 80
    // becomes "[::1]:80".
    if (host[0] == '[' ? !strstr(host, "]:") : !strchr(host, ':'))
        return str_format_alloc_or_die("%s:%d", host, port);
    return str_dup_or_die(host);
}

const char *wget_path_file_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    // A path ending in '/', such as "a/b/", leaves an empty name.
    return *name ? name : "index.html";
}

void wget_clean_line(char *line)
{
    for (char *p = line; *p; p++) {
        if (*p == '\t') {
            *p = ' ';
        } else if (static_cast<unsigned char>(*p) < 0x20) {
            *p = 0;
            break;
        }
    }
}

char *wget_split_header(char *line)
{
    if (!line[0])
        return nullptr;
    char *p = line;
    for (; *p && *p != ':'; p++) {
        const char c = *p;
        if ((c >= 'A' && c <= 'Z'))
            *p = char(c + 32);
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_'))
            msg_die("bad header line: %s", line);
    }
    // Without a colon p is on the terminator, and the step below would leave the string.
    if (!*p)
        msg_die("bad header line: %s", line);
    *p++ = 0;
    p = str_skip_blanks(p);
    // Trailing blanks and tabs go.
    char *end = p + strlen(p);
    while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
        *--end = 0;
    return p;
}

int wget_status_code(const char *line)
{
    const char *blank = strchr(line, ' ');
    if (!blank)
        return 0;
    const char *p = str_skip_blanks(blank + 1);
    if (!(*p >= '0' && *p <= '9'))
        return 0;
    int code = 0;
    for (int i = 0; i < 3; i++, p++) {
        // A short number such as "20" stops here at its end, before anything past the terminator
        // is read.
        if (!(*p >= '0' && *p <= '9'))
            return -1;
        code = code * 10 + (*p - '0');
    }
    return *p >= '0' && *p <= '9' ? -1 : code;
}

bool wget_parse_length(const char *text, uint64_t *value)
{
    char *end;
    // strtoull signals overflow through errno but does not clear it on success, so a stale value
    // would look like a failure.
    errno = 0;
    *value = strtoull(text, &end, 10);
    return !(errno || end == text || *end || *text == '-');
}

bool wget_parse_chunk_size(const char *line, uint64_t *value)
{
    char *end;
    errno = 0;
    *value = strtoull(line, &end, 16);
    // "1a;x" gives 26, while "1ag" is refused. *value is written even when the result is false.
    return !(errno || end == line || (*end && *end != ';' && *end != ' '));
}
