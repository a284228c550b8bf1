// libFuzzer targets of the readers of a user's and a server's text in wget,
// ftpget and ftpput, one per reader (chosen at build time by FUZZ_PARSER):
//   0 a URL (command line, proxy variable, redirect): wget_parse_url, then
//     what wget makes of its host and path (the Host header without a zone,
//     host:port for the TLS helper and CONNECT, the saved name, the address
//     the host text gives, numeric only);
//   1 an HTTP reply head read line by line as wget reads it: status lines,
//     header lines, their values, and chunk-size lines after the head;
//   2 an FTP control dialogue: the reply lines as wget and as ftpget read
//     them, and the SIZE value of a 213 reply;
//   3 one passive-mode reply line (227 or 229).
// Messages are silenced and the die path throws back here.
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime.h"
#include "fuzz_quiet.h"
#include "net/ftp.h"
#include "net/wget_parse.h"
#include "sockaddr.h"
#include "strutil.h"

namespace {

// The input as a text in a heap block of its own length: what a C string
// from the command line or a reply line would hold (it ends at a NUL).
char *text_of(const uint8_t *data, size_t size)
{
    const size_t n = strnlen(reinterpret_cast<const char *>(data), size);
    char *text = static_cast<char *>(malloc(n + 1));
    memcpy(text, data, n);
    text[n] = 0;
    return text;
}

bool inside(const char *p, const char *block, size_t size)
{
    return p >= block && p <= block + size;
}

void fuzz_url(const char *text, WgetUrl *url)
{
    wget_parse_url(text, url);
    const size_t n = strlen(text) + 1;
    if (!inside(url->host, url->text, n) || (url->user && !inside(url->user, url->text, n)))
        abort();
    free(wget_host_without_zone(url->host));
    char *with_port = wget_host_with_port(url->host, url->port);
    // The TLS helper ends the bare host at the last ':'.
    if (!strrchr(with_port, ':'))
        abort();
    free(with_port);
    if (!*wget_path_file_name(url->path))
        abort();
    free(sock_resolve_host_port(url->host, url->port, AF_UNSPEC, SOCK_RESOLVE_NUMERIC_HOST));
}

// wget's line buffer and its reading of one line.
char g_line[65536];

char *next_line(FILE *in)
{
    if (!ftp_read_line(in, g_line, sizeof(g_line)))
        return nullptr;
    wget_clean_line(g_line);
    return g_line;
}

void fuzz_http_reply(FILE *in)
{
    char *line;
    int code;
    for (;;) {
        if (!(line = next_line(in)))
            return;
        code = wget_status_code(line);
        if (code != 0 && code != 100)
            break;
        while ((line = next_line(in)) && wget_split_header(line)) {
        }
        if (!line)
            return;
    }
    bool chunked = false;
    uint64_t length = 0;
    char *value;
    while ((line = next_line(in)) && (value = wget_split_header(line))) {
        if (strcmp(line, "content-length") == 0) {
            wget_parse_length(value, &length);
        } else if (strcmp(line, "transfer-encoding") == 0) {
            str_ascii_lower_in_place(value);
            chunked = strcmp(value, "chunked") == 0;
        } else if (strcmp(line, "location") == 0 && code >= 300) {
            return;
        }
    }
    if (!line || !chunked)
        return;
    // The body: each chunk-size line, the chunk, the chunk's trailing line.
    static char chunk[65536];
    while ((line = next_line(in))) {
        uint64_t remaining;
        if (!wget_parse_chunk_size(line, &remaining) || remaining == 0)
            return;
        while (remaining > 0) {
            const size_t want = remaining < sizeof(chunk) ? size_t(remaining) : sizeof(chunk);
            const size_t got = fread(chunk, 1, want, in);
            if (got == 0)
                return;
            remaining -= got;
        }
        if (!next_line(in))
            return;
    }
}

void fuzz_ftp_reply(FILE *in)
{
    // ftpget: lines of at most 997 characters (the rest dropped), the
    // final one cut at CR or LF.
    char line[1000];
    while (ftp_read_line(in, line, 998)) {
        if (ftp_reply_code(line) < 0)
            continue;
        char *nl = strpbrk(line, "\r\n");
        if (nl)
            *nl = 0;
    }
    // wget: its own line reading; a 213 reply carries the size.
    rewind(in);
    char *l;
    while ((l = next_line(in))) {
        if (ftp_reply_code(l) == 213) {
            uint64_t size;
            wget_parse_length(str_skip_blanks(l + 4), &size);
        }
    }
}

void fuzz_passive(char *line)
{
    const int port = ftp_passive_port_parse(line);
    if (port < -1 || port > 65535)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_die_path("fuzz");
    if (FUZZ_PARSER == 0 || FUZZ_PARSER == 3) {
        char *text = text_of(data, size);
        WgetUrl url{};
        try {
            if (FUZZ_PARSER == 0)
                fuzz_url(text, &url);
            else
                fuzz_passive(text);
        } catch (const AppletExit &) {
        }
        free(url.text);
        free(text);
        return 0;
    }
    if (size == 0)
        return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!in)
        abort();
    try {
        if (FUZZ_PARSER == 1)
            fuzz_http_reply(in);
        else
            fuzz_ftp_reply(in);
    } catch (const AppletExit &) {
    }
    fclose(in);
    return 0;
}
