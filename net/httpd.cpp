// httpd: a small HTTP/1.1 server for static files and CGI programs.  The
// server forks one child per connection; the child reads one request,
// answers it and exits.  The same main offers three string tools (-d, -e,
// -m).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "applet.h"
#include "base64.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "pwhash.h"
#include "runtime.h"
#include "signals.h"
#include "sockaddr.h"
#include "spawn.h"
#include "strutil.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// Holds the configuration and the per-request state in one global, G, which the server process
// fills from the command line and the configuration files and a forked child inherits as its own
// copy. In the child, httpd_handle_connection has the request read and classified, tests access
// and then hands over to httpd_send_file, httpd_run_cgi or httpd_send_error_and_exit. An answer
// finishes in httpd_end_connection, which exits the process, so code after such a call does not
// run. The order matters: the listener is bound before the user changes, and the headers are
// consumed before the answer reuses their line buffer.
constexpr char OPTIONS[] = "^c:d:h:e:r:m:u:p:ifv" "\0" "vv:if";
// The masks are looked up by letter, so they follow OPTIONS when it changes; the pointer list
// given to opt_parse_argv in httpd_applet has to be kept in step by hand.
enum : OptionMask {
    OPT_CONFIG = opt_bit(OPTIONS, 'c'),
    OPT_DECODE = opt_bit(OPTIONS, 'd'),
    OPT_HOME = opt_bit(OPTIONS, 'h'),
    OPT_ENCODE = opt_bit(OPTIONS, 'e'),
    OPT_REALM = opt_bit(OPTIONS, 'r'),
    OPT_MD5 = opt_bit(OPTIONS, 'm'),
    OPT_USER = opt_bit(OPTIONS, 'u'),
    OPT_PORT = opt_bit(OPTIONS, 'p'),
    OPT_INETD = opt_bit(OPTIONS, 'i'),
    OPT_FOREGROUND = opt_bit(OPTIONS, 'f'),
};

// Bounds a request line as well (8191 characters and the NUL), and sizes the CGI relay buffers and
// the read blocks of httpd_send_file.
constexpr size_t IOBUF_SIZE = 8192;
// Counts the header lines as they came over the wire, line ends included but without the request
// line. One byte more is answered with 413.
constexpr size_t HEADERS_MAX = 32767;
constexpr size_t CONFIG_LINE_MAX = 159;
constexpr unsigned REQUEST_TIMEOUT = 60;
// Stands for "no range asked" in range_start and for "up to the end of the file" in range_end.
constexpr uint64_t NO_RANGE = ~uint64_t(0);
// Just under 2 GiB for one sendfile call; a larger file takes several rounds of the loop in
// httpd_send_file.
constexpr size_t SENDFILE_PIECE = 0x7fff0000;
// Exit status of the forked CGI child when the program could not be started.
constexpr int CGI_EXIT_CODE = 242;
constexpr size_t LINGER_MAX = 1 << 20;
constexpr int LINGER_MS = 1000;

// ---- Status table ------------------------------------------------------

struct HttpStatus {
    unsigned code;
    const char *reason;
    // An empty string is not the same as nullptr: it still sends the HTML page with code and
    // reason, just without a sentence under the heading.
    const char *body;  // nullptr: no body
};

// G.error_pages is indexed by position in this table (404 is entry 7), so code has to go through
// status_index and not assume an order.
constexpr HttpStatus STATUS_TABLE[] = {
    {200, "OK", nullptr},
    {206, "Partial Content", nullptr},
    {302, "Found", nullptr},
    {304, "Not Modified", nullptr},
    {408, "Request Timeout", "No request appeared within 60 seconds"},
    {501, "Not Implemented", "The requested method is not recognized"},
    {401, "Unauthorized", ""},
    {404, "Not Found", "The requested URL was not found"},
    {400, "Bad Request", "Unsupported method"},
    {403, "Forbidden", ""},
    {500, "Internal Server Error", "Internal Server Error"},
    {413, "Entity Too Large", "Entity Too Large"},
};
constexpr size_t STATUS_COUNT = sizeof(STATUS_TABLE) / sizeof(STATUS_TABLE[0]);

// Callers must expect -1 for a code outside the table: httpd_send_headers then sends an empty
// reason, and parse_config_line reports a config error.
int status_index(unsigned code)
{
    for (size_t i = 0; i < STATUS_COUNT; i++)
        if (STATUS_TABLE[i].code == code)
            return int(i);
    return -1;
}

// ---- Built-in MIME types -------------------------------------------------

struct MimeGroup {
    // Suffixes are run together, each with its dot; mime_type_of finds one with strstr and accepts
    // the hit if a '.' or the end follows it.
    const char *suffixes;
    const char *type;
};

// The search stops at the first group that contains the text at all, even inside a longer suffix.
// A new suffix ".mp" would be caught by ".mpe" of the video/mpeg group and get no type if its own
// group came later.
constexpr MimeGroup MIME_TABLE[] = {
    {".txt.h.c.cc.cpp", "text/plain"},
    {".htm.html", "text/html"},
    {".jpg.jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".wav", "audio/wav"},
    {".avi", "video/x-msvideo"},
    {".qt.mov", "video/quicktime"},
    {".mpe.mpeg", "video/mpeg"},
    {".mid.midi", "audio/midi"},
    {".mp3", "audio/mpeg"},
};

// ---- Configuration records ------------------------------------------------

struct HttpdIpRule {
    // Deny rules are linked ahead of allow rules, and check_ip_or_die stops at the first match, so
    // the list order carries meaning.
    HttpdIpRule *next;
    uint32_t address;  // host order, as written
    // Bits that must agree, set from the top: 0xffff0000 for "192.168". A mask of 0 with address 0
    // matches every client.
    uint32_t mask;
    char kind;  // 'A' allow, 'D' deny
};

// The list is kept with the longest path first, so the most specific rule is met before those of
// its parent directories.
struct HttpdAuthRule {
    HttpdAuthRule *next;
    char *credentials;  // user ':' password
    char *path;         // normalised, starts with '/'
};

// A MIME type or an interpreter for a suffix.
struct HttpdSuffixEntry {
    HttpdSuffixEntry *next;
    char *value;
    char *suffix;  // with its dot
};

// The first part belongs to the server and is inherited through fork. The per-request part is not
// reset between requests, because a process answers one request and exits.
struct HttpdConfig {
    int verbosity;
    // Set by "D:*"; it counts only when no entry of ip_rules matched the client.
    bool deny_others;
    const char *config_path;  // -c
    char *home;
    const char *index_name;
    const char *realm;
    HttpdIpRule *ip_rules;
    HttpdAuthRule *auth_rules;
    HttpdSuffixEntry *mime_types;
    HttpdSuffixEntry *interpreters;
    // Same index as STATUS_TABLE; a null entry means that the built-in page is used.
    char *error_pages[STATUS_COUNT];
    // Written by the SIGHUP handler and read by the accept loop, hence the type that a signal
    // handler may store to.
    volatile sig_atomic_t reread_wanted;

    // Per request.
    size_t iobuf_start;  // unread bytes of iobuf are [iobuf_start, iobuf_end)
    size_t iobuf_end;
    bool gzip;
    char *client;  // numeric address ':' port
    char client_text[sizeof("255.255.255.255:65535")];  // an IPv4 client's
    char *query;
    char *if_none_match;
    char *redirect;  // a directory URL without its '/'
    char *remote_user;
    bool size_known;
    uint64_t file_size;
    time_t file_mtime;
    uint64_t range_start;
    // The last byte wanted, itself included, so "bytes=0-99" is 100 bytes.
    uint64_t range_end;
    // Goes out as Content-Length and then counts down while the body is sent, so it has to be
    // final before the headers are built.
    uint64_t left_to_send;
    const char *content_type;
    int exit_code;
    bool request_read;  // all of the request came in (nothing to linger for)
    // Last, so that a short request and the fields above share one page
    // (each page a connection's child writes is a fault).
    char iobuf[IOBUF_SIZE];
};

// httpd_applet assigns it afresh at the start. What a child changes here, such as the rules of a
// per-directory file, stays in that child and does not reach the server.
HttpdConfig G;

char *dup_text(const char *text)
{
    return str_dup_or_die(text);
}

void verbose(int level, const char *format, ...) PEL_PRINTF(2, 3);
PEL_CONNECTION_PATH void verbose(int level, const char *format, ...)
{
    // Level 1 reports responses, 2 adds URLs and 3 adds connects and closes; a higher setting
    // includes the lower ones.
    if (G.verbosity < level)
        return;
    va_list args;
    va_start(args, format);
    msg_print_info_va(format, args);
    va_end(args);
}

// ---- Configuration --------------------------------------------------------

void free_ip_rules()
{
    while (HttpdIpRule *r = G.ip_rules) {
        G.ip_rules = r->next;
        free(r);
    }
    // "D:*" is part of the rule set. Left standing, it would keep refusing clients after a new
    // file without that line had been read.
    G.deny_others = false;
}

// Takes entries off the front until *head is null, so the list can be filled again straight away.
void free_suffix_list(HttpdSuffixEntry **head)
{
    while (HttpdSuffixEntry *e = *head) {
        *head = e->next;
        free(e->value);
        free(e->suffix);
        free(e);
    }
}

void free_auth_rules()
{
    while (HttpdAuthRule *r = G.auth_rules) {
        G.auth_rules = r->next;
        // The text holds a password, so it is overwritten before its memory goes back to the heap.
        str_wipe_in_place(r->credentials);
        free(r->credentials);
        free(r->path);
        free(r);
    }
}

// One dotted decimal group, 0..255.
bool parse_group(const char **text, uint32_t *value)
{
    const char *p = *text;
    if (*p < '0' || *p > '9')
        return false;
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + unsigned(*p - '0');
        // Leaving the loop here also keeps v small, so a long run of digits cannot overflow it.
        // The caller's pointer and value are untouched on failure.
        if (v > 255)
            return false;
        p++;
    }
    *value = v;
    *text = p;
    return true;
}

// One to four dotted groups (missing ones count as 0).  Returns the number
// of mask bits the groups give (8 each), or -1.  *text is left at the
// first character after the address, which must be terminator or NUL.
int httpd_parse_ip(const char **text, uint32_t *address, int terminator)
{
    uint32_t result = 0;
    int groups = 0;
    const char *p = *text;
    for (;;) {
        uint32_t group;
        if (!parse_group(&p, &group))
            return -1;
        result = (result << 8) | group;
        groups++;
        // Four groups end the address even if another dot follows; the check after the loop then
        // rejects "1.2.3.4.5".
        if (*p != '.' || groups == 4)
            break;
        p++;
    }
    if (*p && *p != terminator)
        return -1;
    // Moves the groups to the top of the word: "10.1" gives 0x0a01, shifted by 16 to 0x0a010000,
    // and the function returns 16. At least one group was read, so the shift is 24 at most.
    result <<= 8 * (4 - groups);
    *address = result;
    *text = p;
    return groups * 8;
}

void add_ip_rule(char kind, const char *value)
{
    uint32_t address = 0;
    uint32_t mask = 0;
    const char *p = value;
    int bits = httpd_parse_ip(&p, &address, '/');
    bool ok = bits >= 0;
    if (ok && *p == '/') {
        p++;
        const char *dot = strchr(p, '.');
        if (dot) {
            // A dotted mask: all four groups.
            int mask_bits = httpd_parse_ip(&p, &mask, 0);
            // A shortened mask such as "255.255" gives 16 bits here and makes the rule malformed.
            ok = mask_bits == 32;
        } else {
            char *end;
            errno = 0;
            unsigned long n = strtoul(p, &end, 10);
            // The digit test is needed because strtoul would also take a sign or leading blanks.
            ok = *p >= '0' && *p <= '9' && !*end && n <= 32;
            // 24 gives 0xffffff00. Zero is handled apart because shifting a 32-bit value by 32 is
            // undefined.
            if (ok)
                mask = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
        }
    } else if (ok) {
        // Without a mask, the groups written decide: "192.168" has 16 bits and gives 0xffff0000.
        mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    }
    if (!ok) {
        // Malformed: a rule that refuses every client.
        kind = 'D';
        address = 0;
        mask = 0;
    }
    auto *rule = static_cast<HttpdIpRule *>(mem_alloc_zeroed_or_die(sizeof(HttpdIpRule)));
    rule->address = address;
    rule->mask = mask;
    rule->kind = kind;
    if (kind == 'D') {
        rule->next = G.ip_rules;
        G.ip_rules = rule;
    } else {
        HttpdIpRule **tail = &G.ip_rules;
        while (*tail)
            tail = &(*tail)->next;
        *tail = rule;
    }
}

// Protects path, taken below directory when one is given, with one "user:password" entry. The rule
// owns both strings, which free_auth_rules releases.
void add_auth_rule(const char *directory, const char *path, const char *credentials)
{
    char *full = str_format_alloc_or_die("/%s/%s", directory ? directory : "", path);
    path_normalize_in_place(full);
    auto *rule = static_cast<HttpdAuthRule *>(mem_alloc_zeroed_or_die(sizeof(HttpdAuthRule)));
    rule->credentials = dup_text(credentials);
    rule->path = full;
    const size_t length = strlen(full);
    HttpdAuthRule **at = &G.auth_rules;
    // Skips the longer paths, so the list stays sorted by falling length. Among paths of equal
    // length the newest rule comes first.
    while (*at && strlen((*at)->path) > length)
        at = &(*at)->next;
    rule->next = *at;
    *at = rule;
}

// Puts the entry at the front, so for a suffix given twice the later line is found first. Both
// strings are copied, since the caller's line buffer is reused.
void add_suffix_entry(HttpdSuffixEntry **head, const char *suffix, const char *value)
{
    auto *e = static_cast<HttpdSuffixEntry *>(mem_alloc_zeroed_or_die(sizeof(HttpdSuffixEntry)));
    e->suffix = dup_text(suffix);
    e->value = dup_text(value);
    e->next = *head;
    *head = e;
}

// Start reads everything; a reread leaves the home directory and the error pages alone; directory
// mode reads a file below the served tree; fallback tries httpd.conf in the current directory.
enum ConfigMode { CONFIG_START = 0, CONFIG_REREAD = 1, CONFIG_DIRECTORY = 2, CONFIG_FALLBACK = 3 };

// Reads the next line of at most CONFIG_LINE_MAX characters (the rest of a
// longer line is dropped); false at the end.
bool read_config_line(FILE *f, char *line)
{
    // fgets counts the NUL in its size, so 159 characters fit in the 160-byte buffer.
    if (!fgets(line, int(CONFIG_LINE_MAX + 1), f))
        return false;
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') {
        line[n - 1] = '\0';
    } else {
        // No newline was stored, so the line was too long or the file ended without one. Dropping
        // the rest keeps the tail from being read as a line of its own.
        int c;
        while ((c = getc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// Works on line in place. The first letter alone selects the keyword, and the text after the first
// colon is the value, which is how "/dir:user:password" keeps its second colon.
void parse_config_line(char *line, const char *file, const char *directory, int mode)
{
    // Blanks and tabs go wherever they are; '#' ends the line.
    char *w = line;
    // Compacts in place; w does not get ahead of r. Blanks inside a value vanish too, so neither a
    // path nor a password can contain one, and '#' cuts a value short.
    for (const char *r = line; *r && *r != '#'; r++)
        if (*r != ' ' && *r != '\t')
            *w++ = *r;
    *w = '\0';
    if (!*line)
        return;
    char *colon = strchr(line, ':');
    // An empty key or an empty value is an error. The rules built below therefore have no empty
    // credentials or suffix values.
    if (!colon || colon == line || !colon[1]) {
        msg_print_error("config error '%s' in '%s'", line, file);
        return;
    }
    *colon = '\0';
    const char *value = colon + 1;
    switch (line[0]) {
    case 'I':
    case 'i':
        G.index_name = dup_text(value);
        return;
    case 'H':
    case 'h':
        // A later SIGHUP or a per-directory file does not move the server, whose relative paths
        // all start from the current directory.
        if (mode == CONFIG_START) {
            free(G.home);
            G.home = dup_text(value);
            path_change_dir_or_die(G.home);
        }
        return;
    case 'A':
    case 'a':
    case 'D':
    case 'd': {
        // Clearing bit 0x20 turns 'a' into 'A' and 'd' into 'D', the two kinds a rule stores.
        const char kind = char(line[0] & ~0x20);
        if (strcmp(value, "*") == 0) {
            // "A:*" adds nothing, since a client that matches no rule is let in unless deny_others
            // is set.
            if (kind == 'D')
                G.deny_others = true;
            return;
        }
        add_ip_rule(kind, value);
        return;
    }
    case 'E':
    case 'e':
        if (mode == CONFIG_START) {
            char *end;
            unsigned long code = strtoul(line + 1, &end, 10);
            // "E404:/path" gives code 404 and index 7. The digit test keeps out signs and blanks
            // that strtoul would skip, and trailing text makes the line an error.
            int index = line[1] >= '0' && line[1] <= '9' && !*end && code >= 100
                            ? status_index(unsigned(code))
                            : -1;
            if (index < 0) {
                *colon = ':';
                msg_print_error("config error '%s' in '%s'", line, file);
                return;
            }
            free(G.error_pages[index]);
            G.error_pages[index] = dup_text(value);
        }
        return;
    case '.':
        // The whole key, dot included, is the suffix: ".xyz:text/plain" is stored as ".xyz".
        add_suffix_entry(&G.mime_types, line, value);
        return;
    case '*':
        if (line[1] == '.') {
            // Stores the suffix without its star, so "*.php" is kept as ".php" and compares equal
            // to what interpreter_for cuts from a path.
            add_suffix_entry(&G.interpreters, line + 1, value);
            return;
        }
        break;
    case '/':
        // In a per-directory file the path is relative to that directory; in the other modes it
        // counts from the root of the served tree.
        add_auth_rule(mode == CONFIG_DIRECTORY ? directory : nullptr, line, value);
        return;
    default:
        break;
    }
    *colon = ':';
    msg_print_error("config error '%s' in '%s'", line, file);
}

// Returns -1 when no file could be read.
int httpd_read_config(const char *directory, int mode)
{
    // Stays null when path is a literal or the -c argument, so free(allocated) is right on each
    // way out.
    char *allocated = nullptr;
    const char *path;
    if (mode == CONFIG_DIRECTORY) {
        allocated = str_format_alloc_or_die("%s/httpd.conf", directory);
        path = allocated;
    } else if (mode == CONFIG_FALLBACK) {
        path = "httpd.conf";
    } else if (G.config_path) {
        path = G.config_path;
    } else {
        allocated = str_format_alloc_or_die("%s/httpd.conf", directory);
        path = allocated;
    }
    FILE *f = fopen(path, "re");
    if (!f) {
        // A directory without its own file is the normal case. The rules in force stay as they
        // are, and -1 tells the caller that no new address check is needed.
        if (mode == CONFIG_DIRECTORY) {
            free(allocated);
            return -1;
        }
        // A file named with -c must exist at the start. On a reread its absence leads to the
        // fallback instead of ending the running server.
        if (mode == CONFIG_START && G.config_path)
            msg_die_errno_text(G.config_path);
        free(allocated);
        // Recurses once at most, since the fallback mode does not get here again.
        if (mode != CONFIG_FALLBACK)
            return httpd_read_config(directory, CONFIG_FALLBACK);
        // Neither place has a file, so the old rules go as well; a reread after the file was
        // deleted does not keep them.
        free_ip_rules();
        free_suffix_list(&G.mime_types);
        free_suffix_list(&G.interpreters);
        free_auth_rules();
        return -1;
    }
    // A file that opens replaces the address rules in every mode, so the deepest directory with a
    // file decides who may connect. Suffix and password rules of a directory are added to those
    // already there.
    free_ip_rules();
    if (mode != CONFIG_DIRECTORY) {
        free_suffix_list(&G.mime_types);
        free_suffix_list(&G.interpreters);
        free_auth_rules();
    }
    char line[CONFIG_LINE_MAX + 1];
    while (read_config_line(f, line))
        parse_config_line(line, path, directory, mode);
    fclose(f);
    free(allocated);
    return 0;
}

// ---- Responses -------------------------------------------------------------

[[noreturn]] PEL_CONNECTION_PATH void httpd_end_connection()
{
    // Tells the client that the answer is complete while input can still be read. Many answers
    // carry no Content-Length and are ended by this alone.
    shutdown(STDOUT_FILENO, SHUT_WR);
    // Input the request left unread would make the close reset the
    // connection, and the client could lose the answer: take what the
    // client still sends until it closes (or pauses for a second).  A
    // request read to its end lingers too when the client sent more than
    // the request (bytes past the body already waiting).
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    // A zero timeout asks without waiting, so the common case of a fully read request with nothing
    // behind it closes at once.
    const bool more_waiting = G.request_read && poll(&p, 1, 0) > 0;
    // Bounded by 1 MiB in total as well as by the one-second pause, so a client that keeps sending
    // cannot hold the process here for good.
    for (size_t drained = 0; (!G.request_read || more_waiting) && drained < LINGER_MAX;) {
        if (poll(&p, 1, LINGER_MS) <= 0)
            break;
        const ssize_t n = read(STDIN_FILENO, G.iobuf, sizeof(G.iobuf));
        if (n <= 0)
            break;
        drained += size_t(n);
    }
    verbose(3, "closed");
    // Nothing is ever left in stdio's buffers (answers go out with write,
    // messages straight to standard error), and the exit handlers and
    // destructors of a whole toolbox are not this connection's business:
    // running them would fault in pages of code from all over the program
    // in every child.
    _exit(G.exit_code);
}

// The time now, asked of the kernel itself: reading the fast clock page
// would cost every connection's child one more fault.
PEL_CONNECTION_PATH time_t kernel_time_now()
{
#ifdef SYS_clock_gettime64
    // The fields are 64 bits wide to match what this call writes; it exists on 32-bit systems,
    // where a plain timespec may be narrower.
    struct {
        int64_t sec;
        int64_t nsec;
    } now{};
    if (syscall(SYS_clock_gettime64, CLOCK_REALTIME, &now) == 0)
        return time_t(now.sec);
#else
    struct timespec now{};
    if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) == 0)
        return now.tv_sec;
#endif
    return time(nullptr);
}

// Writes value as exactly width digits.
PEL_CONNECTION_PATH char *put_digits(char *out, unsigned value, int width)
{
    // Fills from the right and pads with zeros: 7 in width 2 gives "07". Digits beyond the width
    // are lost, so callers pass a width that fits. No NUL is written.
    for (int i = width - 1; i >= 0; i--) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// The number of decimal digits of value.
PEL_CONNECTION_PATH int digit_count(unsigned value)
{
    // Starts at 1 so that 0 counts as one digit.
    int n = 1;
    for (; value >= 10; value /= 10)
        n++;
    return n;
}

// "Sun, 06 Nov 1994 08:49:37 GMT".  Written by hand for the years 1970 to
// 9999: the C library's calendar and strftime would fault in their code,
// tables and the time-zone lock in every connection's child.
PEL_CONNECTION_PATH void format_http_date(char *out, size_t size, time_t t)
{
    constexpr int64_t LAST = 253402300799;  // 9999-12-31 23:59:59
    // The text takes 29 characters and a NUL, hence 30. Dates outside the hand-written range fall
    // back to the C library.
    if (t < 0 || int64_t(t) > LAST || size < 30) {
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(out, size, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return;
    }
    // Indexed by days % 7 with day 0 first. For 784111777 the day count is 9075, 9075 % 7 is 3,
    // and the fourth name is "Sun".
    static const char DAYS[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
    static const char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const int64_t seconds = int64_t(t);
    const int64_t days = seconds / 86400;
    const unsigned in_day = unsigned(seconds % 86400);
    // The civil date of a day count, with years that start in March.
    const int64_t z = days + 719468;
    // An era is 400 years or 146097 days, after which the calendar repeats. Day 9075 becomes z =
    // 728543, era 4, day_of_era 144155.
    const int64_t era = z / 146097;
    const unsigned day_of_era = unsigned(z - era * 146097);
    // Takes out the leap days before dividing by 365: (144155 - 98 + 3 - 0) / 365 is 394.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    // Counts from 1 March, so that a leap day falls at the end of the year and shifts no other
    // month. In the example: 144155 - 143905 = 250.
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Five months from March on have 153 days together, which gives the month without a table: (5
    // * 250 + 2) / 153 is 8, day is 250 - 245 + 1 = 6, and month is 8 + 3 = 11, so 6 November.
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February belong to the shifted year that began the March before, so they need
    // one more: 394 + 4 * 400 is 1994, with nothing added for November.
    const unsigned year = unsigned(int64_t(year_of_era) + era * 400) + (month <= 2);
    char *w = out;
    memcpy(w, DAYS + 3 * (days % 7), 3);
    w += 3;
    *w++ = ',';
    *w++ = ' ';
    w = put_digits(w, day, 2);
    *w++ = ' ';
    memcpy(w, MONTHS + 3 * (month - 1), 3);
    w += 3;
    *w++ = ' ';
    w = put_digits(w, year, 4);
    *w++ = ' ';
    w = put_digits(w, in_day / 3600, 2);
    *w++ = ':';
    w = put_digits(w, in_day / 60 % 60, 2);
    *w++ = ':';
    w = put_digits(w, in_day % 60, 2);
    // Five bytes, so the NUL is copied along.
    memcpy(w, " GMT", 5);
}

// Percent-encodes what may not stand in a header or a URL as it is.
void append_url_encoded(char *out, size_t size, size_t *used, const char *text)
{
    static const char HEX[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        const bool plain = *p > ' ' && *p < 0x7f && *p != '%' && *p != '?' && *p != '#' &&
                           *p != '"';
        // Leaves room for a three-character escape and the NUL. What does not fit is dropped.
        if (*used + 4 >= size)
            return;
        if (plain) {
            out[(*used)++] = char(*p);
        } else {
            // The path was decoded when it was read, so it is encoded again here: a blank becomes
            // "%20". This also keeps control characters out of the Location line.
            out[(*used)++] = '%';
            out[(*used)++] = HEX[*p >> 4];
            out[(*used)++] = HEX[*p & 15];
        }
    }
    out[*used] = '\0';
}

void httpd_send_file(const char *path, int mode);

void appendf(char *out, size_t size, size_t *used, const char *format, ...) PEL_PRINTF(4, 5);
PEL_CONNECTION_PATH void appendf(char *out, size_t size, size_t *used, const char *format, ...)
{
    // The few conversions used here (%s, %.Ns, %u, %llu, %llx) are done by
    // hand: the C library's printf would fault in its code and tables in
    // every connection's child.  Truncation is vsnprintf's.
    if (*used >= size)
        return;
    // Counts on past the end of the buffer while put drops the characters; the end of the function
    // clamps it.
    size_t at = *used;
    auto put = [&](char c) PEL_CONNECTION_PATH {
        if (at < size - 1)
            out[at] = c;
        at++;
    };
    va_list args;
    va_start(args, format);
    for (const char *f = format; *f; f++) {
        if (*f != '%') {
            put(*f);
            continue;
        }
        f++;
        size_t precision = SIZE_MAX;
        // "%.999s" takes at most 999 characters. The loop looks one ahead, and the last step moves
        // f onto the conversion letter.
        if (*f == '.') {
            precision = 0;
            while (f[1] >= '0' && f[1] <= '9')
                precision = precision * 10 + size_t(*++f - '0');
            f++;
        }
        bool wide = false;
        if (f[0] == 'l' && f[1] == 'l') {
            wide = true;
            f += 2;
        }
        if (*f == 's') {
            const char *text = va_arg(args, const char *);
            for (size_t i = 0; i < precision && text[i]; i++)
                put(text[i]);
        } else if (*f == 'u' || *f == 'x') {
            // The argument type must agree with the format: "ll" fetches an unsigned long long,
            // anything else an unsigned. A conversion not listed above prints its letter and
            // fetches no argument, which would shift those after it.
            unsigned long long value =
                wide ? va_arg(args, unsigned long long) : va_arg(args, unsigned);
            const unsigned base = *f == 'u' ? 10 : 16;
            char digits[24];
            int n = 0;
            // Digits come out lowest first and are put back in reverse. The do loop makes sure
            // that 0 prints one digit, and 24 places hold the 20 digits of the largest 64-bit
            // value.
            do {
                digits[n++] = "0123456789abcdef"[value % base];
                value /= base;
            } while (value);
            while (n)
                put(digits[--n]);
        } else {
            put(*f);  // "%%"
        }
    }
    va_end(args);
    // *used ends at the NUL and stays below size, so the next appendf goes on from there and one
    // on a full buffer adds nothing.
    out[at < size - 1 ? at : size - 1] = '\0';
    *used = at < size - 1 ? at : size - 1;
}

// Writes the header block; with more to follow on a socket, the kernel
// holds it back to go out with the first bytes of the body.
PEL_CONNECTION_PATH ssize_t write_header_block(const char *data, size_t length, bool more)
{
    size_t done = 0;
    // MSG_MORE works with send, which needs a socket. Standard output is a pipe when a CGI child
    // reports an error; send then fails with ENOTSOCK and the plain write below takes over.
    while (more && done < length) {
        ssize_t n = send(STDOUT_FILENO, data + done, length - done, MSG_MORE | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOTSOCK)
            break;
        if (n <= 0)
            return -1;
        done += size_t(n);
    }
    // Also the normal way when no body follows; after a complete MSG_MORE send nothing is left and
    // this is skipped.
    if (done < length) {
        ssize_t n = sock_write_all(STDOUT_FILENO, data + done, length - done);
        if (n != ssize_t(length - done))
            return -1;
    }
    return ssize_t(length);
}

// The answer's header block, and before it the request's lines: one
// buffer, so that a connection's child writes one page for both.  No
// request line is looked at once an answer is being made.
constexpr size_t BLOCK = 8190;  // 8189 bytes and the NUL
char g_line_or_block[BLOCK + 1024];
// httpd_read_request_line stores up to IOBUF_SIZE - 1 characters and a NUL here.
static_assert(sizeof(g_line_or_block) >= IOBUF_SIZE);

// Builds the headers from G, so the caller sets size, range, type and gzip first. It returns after
// a plain answer, but does not when a configured error page exists or the write fails.
// body_follows asks the kernel to hold the headers back for the body.
PEL_CONNECTION_PATH void httpd_send_headers(unsigned code, bool body_follows = false)
{
    verbose(1, "response:%u", code);
    const int index = status_index(code);
    const char *reason = index >= 0 ? STATUS_TABLE[index].reason : "";
    char date[64];
    format_http_date(date, sizeof(date), kernel_time_now());
    char *const block = g_line_or_block;
    size_t used = 0;
    appendf(block, BLOCK, &used, "HTTP/1.1 %u %s\r\nDate: %s\r\nConnection: close\r\n", code,
            reason, date);
    if (code == 200 || code == 206) {
        // Without a known type the header is left out, and the client has to judge by the content.
        if (G.content_type)
            appendf(block, BLOCK, &used, "Content-type: %s\r\n", G.content_type);
    } else {
        appendf(block, BLOCK, &used, "Content-type: %s\r\n", "text/html");
    }
    if (code == 401)
        appendf(block, BLOCK, &used, "WWW-Authenticate: Basic realm=\"%.999s\"\r\n", G.realm);
    // Sends the client to the same URL with a '/' added and the query kept: "/docs" with "a=1"
    // becomes "/docs/?a=1".
    if (code == 302) {
        appendf(block, BLOCK, &used, "Location: ");
        append_url_encoded(block, BLOCK, &used, G.redirect ? G.redirect : "");
        appendf(block, BLOCK, &used, "/%s%s\r\n", G.query ? "?" : "", G.query ? G.query : "");
    }
    // A page that cannot be read is passed over and the built-in text used. The headers are closed
    // here without a length, so the end of the connection marks the end of the page.
    if (index >= 0 && G.error_pages[index] && access(G.error_pages[index], R_OK) == 0) {
        appendf(block, BLOCK, &used, "\r\n");
        if (write_header_block(block, used, true) != ssize_t(used)) {
            if (G.verbosity >= 2)
                msg_print_error_errno_text("error");
            httpd_end_connection();
        }
        // Does not return: mode 2 sends the body and ends the connection.
        httpd_send_file(G.error_pages[index], 2);
    }
    if (G.size_known) {
        char modified[64];
        format_http_date(modified, sizeof(modified), G.file_mtime);
        if (code == 206)
            appendf(block, BLOCK, &used, "Content-Range: bytes %llu-%llu/%llu\r\n",
                    (unsigned long long)G.range_start, (unsigned long long)G.range_end,
                    (unsigned long long)G.file_size);
        // The ETag is made of modification time and size in hex, the same text httpd_send_file
        // compares with If-None-Match. The two formats must stay alike.
        appendf(block, BLOCK, &used,
                "Accept-Ranges: bytes\r\nLast-Modified: %s\r\nETag: \"%llx-%llx\"\r\n"
                "Content-Length: %llu\r\n",
                modified, (unsigned long long)G.file_mtime, (unsigned long long)G.file_size,
                (unsigned long long)G.left_to_send);
    }
    if (G.gzip)
        appendf(block, BLOCK, &used, "Content-Encoding: gzip\r\n");
    appendf(block, BLOCK, &used, "\r\n");
    // The page of an error code goes out in the same write.
    if (index >= 0 && STATUS_TABLE[index].body) {
        const HttpStatus &s = STATUS_TABLE[index];
        // Uses the full array, not BLOCK, so the page still has its 1024 bytes when the headers
        // have filled theirs.
        appendf(block, sizeof(g_line_or_block), &used,
                "<HTML><HEAD><TITLE>%u %s</TITLE></HEAD>\n<BODY><H1>%u %s</H1>\n%s\n"
                "</BODY></HTML>\n",
                s.code, s.reason, s.code, s.reason, s.body);
    }
    if (write_header_block(block, used, body_follows) != ssize_t(used)) {
        if (G.verbosity >= 2)
            msg_print_error_errno_text("error");
        httpd_end_connection();
    }
}

[[noreturn]] PEL_CONNECTION_PATH void httpd_send_error_and_exit(unsigned code)
{
    // These may have been set for a file before the error came up; left on, the error would carry
    // that file's length, ETag or encoding.
    G.gzip = false;
    G.size_known = false;
    httpd_send_headers(code);
    httpd_end_connection();
}

// ---- Files ---------------------------------------------------------------------

PEL_CONNECTION_PATH const char *mime_type_of(const char *path)
{
    const char *last_slash = strrchr(path, '/');
    // Looks behind the last slash only, so the dot in "a.d/readme" does not count as a suffix.
    const char *dot = strrchr(last_slash ? last_slash : path, '.');
    if (!dot)
        return nullptr;
    const char *type = nullptr;
    for (const MimeGroup &g : MIME_TABLE) {
        const char *hit = strstr(g.suffixes, dot);
        if (!hit)
            continue;
        // A hit must be a whole suffix: ".c" in ".txt.h.c.cc.cpp" is followed by '.', while ".ht"
        // in ".htm.html" is followed by 'm' and gives no type.
        const char end = hit[strlen(dot)];
        if (end == '.' || end == '\0')
            type = g.type;
        break;
    }
    // Configured types are looked at last but win over the built-in one.
    for (HttpdSuffixEntry *e = G.mime_types; e; e = e->next)
        if (strcmp(e->suffix, dot) == 0)
            return e->value;
    return type;
}

// Opens a file to serve: regular files only (a FIFO or device would hang or
// never end).
PEL_CONNECTION_PATH int open_regular(const char *path, struct stat *st)
{
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the type check then turns
    // it away.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// mode: bit 0 send 200/206 headers, bit 1 send the body; 2 alone is an
// error page's body.
PEL_CONNECTION_PATH void httpd_send_file(const char *path, int mode)
{
    // Does not return. GET calls it with 3 and HEAD with 1. Status, size and range are settled
    // before the headers go out, because they cannot be changed afterwards.
    struct stat st;
    int fd = -1;
    // Tries the ready-made "path.gz" first. Size, time and ETag then are those of the compressed
    // file.
    if (G.gzip && mode != 2) {
        char *gz = str_format_alloc_or_die("%s.gz", path);
        fd = open_regular(gz, &st);
        free(gz);
    }
    if (fd < 0) {
        // No compressed file to serve, so the answer must not claim Content-Encoding: gzip.
        G.gzip = false;
        fd = open_regular(path, &st);
    }
    if (fd < 0) {
        // The headers of the error answer are out already, so a second status cannot be sent.
        if (mode == 2)
            httpd_end_connection();
        httpd_send_error_and_exit(404);
    }
    G.file_size = uint64_t(st.st_size);
    G.file_mtime = st.st_mtime;
    if (mode != 2) {
        G.size_known = true;
        if (G.if_none_match) {
            char tag[64];
            snprintf(tag, sizeof(tag), "\"%llx-%llx\"", (unsigned long long)G.file_mtime,
                     (unsigned long long)G.file_size);
            // A substring search, because the header may list several tags.
            if (strstr(G.if_none_match, tag))
                httpd_send_error_and_exit(304);
        }
    }
    // A client that goes away then shows up as a failed write, which the loop handles, instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    // Taken from the name asked for, not from "path.gz": the type describes the content below the
    // encoding.
    G.content_type = mime_type_of(path);
    G.left_to_send = G.file_size;
    unsigned code = 200;
    // Ranges are used for the plain file alone, since the positions would not fit the compressed
    // one.
    if (mode != 2 && !G.gzip && G.range_start != NO_RANGE && G.file_size > 0) {
        if (G.range_end == NO_RANGE || G.range_end == 0 || G.range_end >= G.file_size)
            G.range_end = G.file_size - 1;
        // For 1000 bytes, "bytes=100-199" leaves 100 to send with 206. A start of 2000 lies behind
        // the clamped end of 999, so the whole file goes out with 200. The seek matters because
        // both ways of sending start at the descriptor's position.
        if (G.range_start <= G.range_end && lseek(fd, off_t(G.range_start), SEEK_SET) >= 0) {
            G.left_to_send = G.range_end - G.range_start + 1;
            code = 206;
        }
    }
    // Announces a body only if one will come; otherwise the kernel would hold the headers back for
    // bytes that are not sent.
    if (mode & 1)
        httpd_send_headers(code, (mode & 2) && G.left_to_send > 0);
    if (mode & 2) {
        bool use_sendfile = true;
        bool first = true;
        // Where sendfile cannot send the file, it is read in blocks into
        // page-aligned memory, so that each read lands on a page boundary.
        std::unique_ptr<char, MemFree> block;
        while (G.left_to_send > 0) {
            ssize_t n;
            if (use_sendfile) {
                size_t piece = G.left_to_send > SENDFILE_PIECE ? SENDFILE_PIECE
                                                               : size_t(G.left_to_send);
                n = sendfile(STDOUT_FILENO, fd, nullptr, piece);
                // Switching is allowed on the first call only, when nothing has been sent; later
                // the same error ends the transfer.
                if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) {
                    use_sendfile = false;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
            } else {
                if (!block)
                    block.reset(static_cast<char *>(mem_alloc_pages_or_die(IOBUF_SIZE)));
                size_t piece = G.left_to_send > IOBUF_SIZE ? IOBUF_SIZE : size_t(G.left_to_send);
                n = fd_read_retry(fd, block.get(), piece);
                if (n > 0 && fd_write_all(STDOUT_FILENO, block.get(), size_t(n)) != n)
                    n = -1;
            }
            first = false;
            // Zero means that the file became shorter than it was at fstat. The answer stops
            // short, and the client can tell from Content-Length.
            if (n <= 0) {
                if (n < 0 && G.verbosity >= 2)
                    msg_print_error_errno_text("error");
                break;
            }
            G.left_to_send -= uint64_t(n);
        }
    }
    close(fd);
    httpd_end_connection();
}

// ---- Requests ----------------------------------------------------------------

void alarm_handler(int)
{
    // Just leaves a note. The signal also interrupts the read in fill_iobuf, which finds the note
    // and answers 408.
    sig_last_caught = SIGALRM;
}

// Refills the I/O buffer from descriptor 0 (up to 1024 bytes) under the
// request alarm.  Returns the byte count, 0 at the end of input.
PEL_CONNECTION_PATH ssize_t fill_iobuf()
{
    // Throws away what the buffer held, so it may be called only when everything in it has been
    // consumed.
    G.iobuf_start = 0;
    G.iobuf_end = 0;
    for (;;) {
        // The alarm starts anew with each read, so the limit applies to one wait for input and not
        // to the whole request.
        alarm(REQUEST_TIMEOUT);
        ssize_t n = read(STDIN_FILENO, G.iobuf, 1024);
        if (n >= 0) {
            G.iobuf_end = size_t(n);
            return n;
        }
        if (errno == EINTR && sig_last_caught == SIGALRM)
            httpd_send_error_and_exit(408);
        // Other read errors count as the end of input; an interruption by another signal tries
        // again.
        if (errno != EINTR)
            return 0;
    }
}

// One line without its '\r' characters; at most 8191 characters are kept
// (further ones overwrite the last).  Returns the length, 0 at the end of
// input; *raw gets the bytes the line took on the wire.
PEL_CONNECTION_PATH size_t httpd_read_request_line(char *line, size_t *raw, bool *ended)
{
    // A return of 0 has two meanings that *ended tells apart: true is a blank line, false is the
    // end of input. "Host: a" with CR and LF returns 7 and sets *raw to 9.
    size_t length = 0;
    size_t taken = 0;
    *ended = false;
    for (;;) {
        if (G.iobuf_start >= G.iobuf_end && fill_iobuf() <= 0)
            break;
        const char c = G.iobuf[G.iobuf_start++];
        taken++;
        if (c == '\r')
            continue;
        if (c == '\n') {
            *ended = true;
            break;
        }
        // Leaves the last place for the NUL. The rest of an overlong line is still consumed, so
        // the next call starts at a real line.
        if (length < IOBUF_SIZE - 1)
            line[length++] = c;
        else
            line[length - 1] = c;
    }
    line[length] = '\0';
    if (raw)
        *raw = taken;
    return length;
}

// Case-blind comparisons of ASCII text, as strncasecmp in the C locale
// but without its locale tables (three more faults in every child).
PEL_CONNECTION_PATH bool starts_with_nocase(const char *text, const char *prefix)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (; *prefix; text++, prefix++) {
        // If text is shorter than prefix, its NUL differs from the prefix character and the loop
        // ends, so nothing behind the text is read.
        if (lower(static_cast<unsigned char>(*text)) != lower(static_cast<unsigned char>(*prefix)))
            return false;
    }
    return true;
}

PEL_CONNECTION_PATH bool equal_nocase(const char *text, const char *other)
{
    // The index is valid because the prefix test has already matched that many characters.
    return starts_with_nocase(text, other) && text[strlen(other)] == '\0';
}

// Cleans the decoded path in place: '//' collapse, "/./" vanishes, "/../"
// removes the previous component.  False when ".." would climb above the
// root.  A trailing "/." or "/.." counts as a directory ("/" stays).
PEL_CONNECTION_PATH bool clean_url_path(char *path)
{
    // Needs a path that starts with '/'. The result is not longer than the input, so it can be
    // written over it: "/a/./b/../c" becomes "/a/c", and "/a/.." becomes "/".
    char *w = path + 1;  // path[0] is '/'
    const char *r = path + 1;
    while (*r) {
        if (*r == '/') {
            r++;
            continue;
        }
        const char *end = strchrnul(r, '/');
        const size_t len = size_t(end - r);
        if (len == 1 && r[0] == '.') {
            // vanishes
        } else if (len == 2 && r[0] == '.' && r[1] == '.') {
            // Nothing but the root is left, so ".." has nowhere to go.
            if (w == path + 1)
                return false;
            // w is just past "comp/"; drop back to the '/' before comp.
            w--;
            while (w > path + 1 && w[-1] != '/')
                w--;
        } else {
            // Source and target can overlap once something was dropped, hence memmove.
            memmove(w, r, len);
            w += len;
            if (*end == '/')
                *w++ = '/';
            r = end;
            continue;
        }
        r = end;
        // A dot component keeps the path a directory.
        if (*r == '/')
            r++;
    }
    *w = '\0';
    return true;
}

// The first text of value after blanks.
PEL_CONNECTION_PATH const char *skip_blanks(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    return text;
}

// Returns if the client may go on and otherwise answers 403. The first matching rule decides, and
// without a match deny_others does. httpd_read_request calls it again after each per-directory
// file, because that file has replaced the rules.
PEL_CONNECTION_PATH void check_ip_or_die(uint32_t client)
{
    for (HttpdIpRule *r = G.ip_rules; r; r = r->next) {
        if ((client & r->mask) == r->address) {
            if (r->kind == 'A')
                return;
            httpd_send_error_and_exit(403);
        }
    }
    if (G.deny_others)
        httpd_send_error_and_exit(403);
}

// Gives the address in host order, as the rules store it. An IPv4 client on an IPv6 socket counts
// by its last four bytes; other clients are 0, which a rule with address 0 and mask 0 also
// matches.
PEL_CONNECTION_PATH uint32_t client_ipv4(const SockAddrRecord *peer)
{
    if (!peer)
        return 0;
    if (peer->u.sa.sa_family == AF_INET)
        return ntohl(peer->u.sin.sin_addr.s_addr);
    if (peer->u.sa.sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&peer->u.sin6.sin6_addr)) {
        uint32_t a;
        memcpy(&a, &peer->u.sin6.sin6_addr.s6_addr[12], 4);
        return ntohl(a);
    }
    return 0;
}

// One stored credential against the given "user:password" text.
bool credentials_match(const char *stored, const char *given)
{
    // A request without Authorization passes "", which has no colon and equals no stored entry,
    // since the configuration refuses empty values.
    const char *given_colon = strchr(given, ':');
    if (!given_colon)
        return strcmp(stored, given) == 0;
    const char *stored_colon = strchr(stored, ':');
    if (!stored_colon)
        return false;
    const size_t stored_user_len = size_t(stored_colon - stored);
    const size_t given_user_len = size_t(given_colon - given);
    // A stored user of "*" accepts any name; otherwise length and bytes must both agree, so "bob"
    // does not match "bobby".
    if (!(stored_user_len == 1 && stored[0] == '*') &&
        (stored_user_len != given_user_len || memcmp(stored, given, given_user_len) != 0))
        return false;
    const char *stored_password = stored_colon + 1;
    const char *given_password = given_colon + 1;
    // A stored password of "*" means the system account of the given user.
    if (strcmp(stored_password, "*") == 0) {
        char *user = str_dup_n_or_die(given, given_user_len);
        UserRecord pw;
        UserRecord *found = nullptr;
        static char buffer[4096];
        bool ok = false;
        if (pw_user_by_name_r(user, &pw, buffer, sizeof(buffer), &found) == 0 && found &&
            found->pw_passwd && found->pw_passwd[0]) {
            const char *hash = found->pw_passwd;
            ShadowRecord sp;
            ShadowRecord *sfound = nullptr;
            static char sbuffer[4096];
            // These marks say that the hash is in the shadow file. If it cannot be read there,
            // hash stays null and the login fails.
            if (strcmp(hash, "x") == 0 || strcmp(hash, "*") == 0) {
                hash = nullptr;
                if (pw_shadow_by_name_r(user, &sp, sbuffer, sizeof(sbuffer), &sfound) == 0 &&
                    sfound && sfound->sp_pwdp)
                    hash = sfound->sp_pwdp;
            }
            // An account with an empty password field is refused, not let in without a password.
            if (hash && hash[0] && pw_salt_is_usable(hash)) {
                // The stored hash doubles as the salt argument, so the right password gives the
                // same text again.
                char *computed = pw_hash_password(given_password, hash, 1);
                ok = strcmp(computed, hash) == 0;
                str_wipe_in_place(computed);
                free(computed);
            }
            str_wipe_in_place(sbuffer);
        }
        free(user);
        return ok;
    }
    // A stored password such as "$1$..." is a crypt hash; anything else is compared as plain text
    // below.
    if (stored_password[0] == '$' && stored_password[1] >= '0' && stored_password[1] <= '9') {
        char *computed = pw_hash_password(given_password, stored_password, 1);
        const bool ok = strcmp(computed, stored_password) == 0;
        str_wipe_in_place(computed);
        free(computed);
        return ok;
    }
    return strcmp(stored_password, given_password) == 0;
}

PEL_CONNECTION_PATH bool httpd_check_credentials(const char *path, const char *given)
{
    // Returns true if no rule covers the path or one accepts the given text. On a match it also
    // sets G.remote_user for CGI programs.
    bool applicable = false;
    const char *failed_path = nullptr;
    for (HttpdAuthRule *r = G.auth_rules; r; r = r->next) {
        // After a refusal, only rules for the same path get a try. Someone listed for "/" alone
        // thus does not get into "/admin" if that has users of its own.
        if (failed_path && strcmp(r->path, failed_path) != 0)
            continue;
        const size_t n = strlen(r->path);
        // The match must end at a component: "/admin" covers "/admin" and "/admin/x" but not
        // "/administer".
        const bool applies = strcmp(r->path, "/") == 0 ||
                             (strncmp(path, r->path, n) == 0 && (path[n] == '/' || !path[n]));
        if (!applies)
            continue;
        applicable = true;
        if (credentials_match(r->credentials, given)) {
            const char *colon = strchr(given, ':');
            G.remote_user = str_dup_n_or_die(given, colon ? size_t(colon - given) : strlen(given));
            return true;
        }
        failed_path = r->path;
    }
    return !applicable;
}

// ---- CGI --------------------------------------------------------------------

void put_env(const char *name, const char *value)
{
    // setenv-style calls need a string, so a missing query or PATH_INFO becomes an empty one.
    env_set_or_die(name, value ? value : "");
}

// Cuts the suffix as mime_type_of does. A result also makes a file outside cgi-bin a program, see
// httpd_read_request.
PEL_CONNECTION_PATH const char *interpreter_for(const char *path)
{
    const char *last_slash = strrchr(path, '/');
    const char *dot = strrchr(last_slash ? last_slash : path, '.');
    if (!dot)
        return nullptr;
    for (HttpdSuffixEntry *e = G.interpreters; e; e = e->next)
        if (strcmp(e->suffix, dot) == 0)
            return e->value;
    return nullptr;
}

void write_all_or_end(int fd, const void *data, size_t length)
{
    if (fd_write_all(fd, data, length) != ssize_t(length))
        httpd_end_connection();
}

// Relays the request body to the program and the program's output to the
// client, putting a status line in front of output that lacks one.
[[noreturn]] void httpd_relay_cgi(int from_cgi, int to_cgi, uint64_t content_length)
{
    // The program or the client may stop reading first; both must show up as write errors here.
    signal(SIGPIPE, SIG_IGN);
    // Body bytes that came with the headers go first.
    char pending[1024];
    size_t pending_start = 0;
    size_t pending_end = 0;
    uint64_t body_left = content_length;
    size_t buffered = G.iobuf_end - G.iobuf_start;
    static char early[IOBUF_SIZE];
    size_t early_length = 0;
    // The buffer may hold more than the body, and the surplus must not reach the program.
    if (buffered > body_left)
        buffered = size_t(body_left);
    memcpy(early, G.iobuf + G.iobuf_start, buffered);
    early_length = buffered;
    body_left -= buffered;
    size_t early_sent = 0;

    static char out[IOBUF_SIZE];
    size_t head = 0;  // bytes held back while the status line is decided
    bool decided = false;
    bool input_open = true;
    for (;;) {
        const bool have_pending = early_sent < early_length || pending_start < pending_end;
        // The whole body has been passed on, or there was none. Closing the pipe gives the program
        // its end of input; one that reads to the end would otherwise wait for ever.
        if (to_cgi >= 0 && !have_pending && body_left == 0) {
            close(to_cgi);
            to_cgi = -1;
        }
        struct pollfd p[3];
        nfds_t count = 0;
        p[count++] = {from_cgi, POLLIN, 0};
        int to_index = -1;
        int in_index = -1;
        if (to_cgi >= 0 && have_pending) {
            to_index = int(count);
            p[count++] = {to_cgi, POLLOUT, 0};
        }
        // Reads from the client only when the last piece has gone to the program, so pending is
        // free to be overwritten and a slow program slows the client.
        if (to_cgi >= 0 && !have_pending && body_left > 0 && input_open) {
            in_index = int(count);
            p[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (fd_poll_retry(p, count, -1) < 0)
            httpd_end_connection();
        if (to_index >= 0 && p[to_index].revents) {
            const char *data;
            size_t length;
            if (early_sent < early_length) {
                data = early + early_sent;
                length = early_length - early_sent;
            } else {
                data = pending + pending_start;
                length = pending_end - pending_start;
            }
            ssize_t n = write(to_cgi, data, length);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                // The program stopped reading: the rest of the body is dropped.
                close(to_cgi);
                to_cgi = -1;
            } else if (n > 0) {
                if (early_sent < early_length)
                    early_sent += size_t(n);
                else
                    pending_start += size_t(n);
            }
        }
        if (in_index >= 0 && p[in_index].revents) {
            size_t want = body_left > sizeof(pending) ? sizeof(pending) : size_t(body_left);
            ssize_t n = fd_read_retry(STDIN_FILENO, pending, want);
            // The client stopped early. With nothing left to wait for, the next round closes the
            // program's input.
            if (n <= 0) {
                input_open = false;
                body_left = 0;
            } else {
                pending_start = 0;
                pending_end = size_t(n);
                body_left -= uint64_t(n);
            }
        }
        if (p[0].revents) {
            // While undecided, head is below 8, so there is room left to read into; once decided
            // it is 0.
            ssize_t n = fd_read_retry(from_cgi, out + head, sizeof(out) - head);
            if (n <= 0)
                break;
            if (decided) {
                write_all_or_end(STDOUT_FILENO, out, size_t(n));
                continue;
            }
            head += size_t(n);
            // A program that writes its own status line is passed on unchanged. So is the error
            // answer of our own child when the program could not be started.
            if (head >= 4 && memcmp(out, "HTTP", 4) == 0) {
                decided = true;
            } else if (head >= 8 && memcmp(out, "Status: ", 8) == 0) {
                // "Status: 404 Not Found" goes out as "HTTP/1.1 404 Not Found": the eight
                // characters of the field name are replaced and the rest of the output follows.
                static const char STATUS_LINE[] = "HTTP/1.1 ";
                write_all_or_end(STDOUT_FILENO, STATUS_LINE, sizeof(STATUS_LINE) - 1);
                memmove(out, out + 8, head - 8);
                head -= 8;
                // From here on the output is copied through without being looked at.
                decided = true;
            } else if (head < 8 && memcmp(out, "Status: ", head) == 0) {
                continue;  // wait for the rest of "Status: "
            } else if (head >= 4) {
                static const char OK_LINE[] = "HTTP/1.1 200 OK\r\n";
                write_all_or_end(STDOUT_FILENO, OK_LINE, sizeof(OK_LINE) - 1);
                decided = true;
            } else {
                // Fewer than 4 bytes, such as "HT", may still become "HTTP", so they are held
                // back.
                continue;
            }
            write_all_or_end(STDOUT_FILENO, out, head);
            head = 0;
        }
    }
    // Body bytes the program did not take may still arrive; httpd_end_connection then drains them
    // before closing.
    G.request_read = body_left == 0;
    // The program ended before enough bytes came to decide, so they are ordinary output, or there
    // was none at all.
    if (!decided) {
        static const char OK_LINE[] = "HTTP/1.1 200 OK\r\n";
        write_all_or_end(STDOUT_FILENO, OK_LINE, sizeof(OK_LINE) - 1);
        write_all_or_end(STDOUT_FILENO, out, head);
    }
    httpd_end_connection();
}

// script_url: the URL path of the program (may go on with PATH_INFO);
// request_url: the whole request path for REQUEST_URI.
// The program's environment for a request; returns the script's path
// (the URL's leading components that are directories, and the first that
// is not).
char *httpd_cgi_environment(const char *script_url, const char *request_url, const char *method,
                            bool has_body, uint64_t content_length)
{
    // Walk the components: directories belong to the script's path, the
    // first other component is the script, the rest is PATH_INFO.
    char *script = dup_text(script_url);
    char *path_info = nullptr;
    // For "/cgi-bin/app/extra/x", where app is a file, the script becomes "/cgi-bin/app" and
    // PATH_INFO "/extra/x". A component that does not exist also ends the walk, and starting the
    // program fails later.
    for (char *p = script + 1;;) {
        char *slash = strchr(p, '/');
        if (!slash)
            break;
        *slash = '\0';
        struct stat st;
        // The slash is cut for the test and put back, since the walk may go on. The path is
        // relative to the served directory, hence script + 1.
        const bool directory = stat(script + 1, &st) == 0 && S_ISDIR(st.st_mode);
        *slash = '/';
        if (!directory) {
            path_info = dup_text(slash);
            *slash = '\0';
            break;
        }
        p = slash + 1;
    }
    put_env("PATH_INFO", path_info);
    put_env("REQUEST_METHOD", method);
    {
        char *uri = str_format_alloc_or_die("%s%s%s", request_url, G.query ? "?" : "",
                                            G.query ? G.query : "");
        put_env("REQUEST_URI", uri);
        free(uri);
    }
    // A relative home would give a file name that is wrong after the child changes directory, so
    // the variable is left out.
    if (G.home && G.home[0] == '/') {
        char *file = str_format_alloc_or_die("%s%s", G.home, script);
        put_env("SCRIPT_FILENAME", file);
        free(file);
    }
    put_env("SCRIPT_NAME", script);
    put_env("QUERY_STRING", G.query);
    {
        char *software = str_format_alloc_or_die("pelmora httpd/%s", PELMORA_VERSION);
        put_env("SERVER_SOFTWARE", software);
        free(software);
    }
    put_env("SERVER_PROTOCOL", "HTTP/1.1");
    put_env("GATEWAY_INTERFACE", "CGI/1.1");
    {
        // Works on a copy because G.client stays in use. The last colon splits off the port, since
        // an IPv6 address has colons of its own.
        char *address = dup_text(G.client);
        char *colon = strrchr(address, ':');
        const char *port = "";
        if (colon) {
            *colon = '\0';
            port = colon + 1;
        }
        put_env("REMOTE_ADDR", address);
        put_env("REMOTE_PORT", port);
        free(address);
    }
    if (has_body) {
        char length[32];
        snprintf(length, sizeof(length), "%u", unsigned(content_length));
        put_env("CONTENT_LENGTH", length);
    }
    if (G.remote_user) {
        put_env("REMOTE_USER", G.remote_user);
        put_env("AUTH_TYPE", "Basic");
    }
    return script;
}

[[noreturn]] void httpd_run_cgi(const char *script_url, const char *request_url,
                                const char *method, bool has_body, uint64_t content_length)
{
    // Set before the fork, so the child inherits the environment and its own copy of script.
    char *script =
        httpd_cgi_environment(script_url, request_url, method, has_body, content_length);
    int to_cgi[2];
    int from_cgi[2];
    fd_pipe_or_die(to_cgi);
    fd_pipe_or_die(from_cgi);
    const pid_t pid = fork();
    if (pid < 0)
        httpd_end_connection();
    if (pid == 0) {
        // If the program cannot be started, the child's error path ends with _exit on this value.
        G.exit_code = CGI_EXIT_CODE;
        g_rt.exit_code = CGI_EXIT_CODE;
        fd_dup2_or_die(to_cgi[0], STDIN_FILENO);
        fd_dup2_or_die(from_cgi[1], STDOUT_FILENO);
        close(to_cgi[0]);
        close(to_cgi[1]);
        close(from_cgi[0]);
        close(from_cgi[1]);
        // Splits directory and name: "/cgi-bin/app" runs "./app" in "cgi-bin", and "/index.php"
        // runs in the current directory.
        char *slash = strrchr(script, '/');
        *slash = '\0';
        const char *directory = script[0] ? script + 1 : ".";
        const char *name = slash + 1;
        // The child's standard output is the pipe, so its 404 travels through the relay, which
        // sees "HTTP" and passes it on.
        if (*directory && chdir(directory) != 0)
            httpd_send_error_and_exit(404);
        // Ignored signals stay ignored across exec. Without the reset a script would start with
        // SIGCHLD ignored and could not wait for its own children.
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGALRM, SIG_DFL);
        char *program = str_format_alloc_or_die("./%s", name);
        const char *interpreter = interpreter_for(name);
        if (interpreter) {
            char *argv[] = {const_cast<char *>(interpreter), const_cast<char *>(name), nullptr};
            execv(interpreter, argv);
        } else {
            char *argv[] = {program, nullptr};
            execv(program, argv);
        }
        if (G.verbosity >= 1)
            msg_print_error("can't execute '%s'", interpreter ? interpreter : name);
        httpd_send_error_and_exit(404);
    }
    // The parent must drop the child's ends: with its own copy of from_cgi[1] open it would not
    // see the end of the program's output.
    close(to_cgi[0]);
    close(from_cgi[1]);
    httpd_relay_cgi(from_cgi[0], to_cgi[1], has_body ? content_length : 0);
}

// ---- One connection --------------------------------------------------------------

char *header_env_name(const char *name, size_t length)
{
    // Five characters for "HTTP_" and one for the NUL. "User-Agent" becomes "HTTP_USER_AGENT"; the
    // caller frees the result.
    char *out = static_cast<char *>(mem_alloc_or_die(length + 6));
    memcpy(out, "HTTP_", 5);
    for (size_t i = 0; i < length; i++) {
        const char c = name[i];
        if (c >= 'a' && c <= 'z')
            out[5 + i] = char(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out[5 + i] = c;
        else
            out[5 + i] = '_';
    }
    out[5 + length] = '\0';
    return out;
}

// Parses the decimal START-[END] of a Range header value.
PEL_CONNECTION_PATH void parse_range(const char *value)
{
    // Whatever it cannot use is ignored and leaves NO_RANGE, so the whole file is sent. That goes
    // for "bytes=-500" and for lists such as "bytes=0-1,5-6".
    value = skip_blanks(value);
    if (strncmp(value, "bytes=", 6) != 0)
        return;
    const char *p = value + 6;
    if (*p < '0' || *p > '9')
        return;
    char *end;
    errno = 0;
    unsigned long long start = strtoull(p, &end, 10);
    if (errno || *end != '-')
        return;
    p = end + 1;
    unsigned long long last = NO_RANGE;
    if (*p) {
        if (*p < '0' || *p > '9')
            return;
        last = strtoull(p, &end, 10);
        // Refuses an overflow, trailing text and an end before the start.
        if (errno || *end || last < start)
            return;
    }
    G.range_start = start;
    G.range_end = last;
}

// The client's address and port as text.  An IPv4 one is written here:
// the resolver's numeric path would fault in pages of code that nothing
// else in a connection's child touches.
PEL_CONNECTION_PATH char *client_address_text(const SockAddrRecord *peer)
{
    // Other families may yield null, which httpd_read_request replaces with a placeholder.
    if (peer->u.sa.sa_family != AF_INET)
        return sock_addr_to_numeric_host_port(&peer->u.sa);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&peer->u.sin.sin_addr);
    char *text = G.client_text;
    char *w = text;
    for (int i = 0; i < 4; i++) {
        w = put_digits(w, bytes[i], digit_count(bytes[i]));
        *w++ = i < 3 ? '.' : ':';
    }
    const unsigned port = ntohs(peer->u.sin.sin_port);
    *put_digits(w, port, digit_count(port)) = '\0';
    return text;
}

enum RequestKind { M_OTHER, M_GET, M_HEAD, M_POST };

// What a request asks for, as read from the client.
struct HttpdRequest {
    RequestKind kind;
    char method[16];
    char *path;  // cleaned; a directory URL gets the index name
    char short_path[256];  // path when it fits
    // Needed because path may have had the index name appended: for "/docs/" the program's
    // REQUEST_URI still has to read "/docs/".
    size_t request_url_length;  // path's head up to the index name
    bool cgi;
    // Points into path or at a literal, so it is not to be freed.
    const char *script_url;
    bool has_length;
    uint64_t content_length;
    bool authorization;
    bool allowed;
};

// Reads the request line and the headers from descriptor 0 (under the
// request alarm) and decides what the request asks for; a request that
// cannot be served is answered here and ends the connection.
PEL_CONNECTION_PATH void httpd_read_request(const SockAddrRecord *peer, HttpdRequest *request)
{
    G.range_start = NO_RANGE;
    G.range_end = NO_RANGE;
    char *client = peer ? client_address_text(peer) : nullptr;
    if (!client)
        client = strcpy(G.client_text, "0.0.0.0:0");
    G.client = client;
    if (G.verbosity >= 1)
        g_rt.applet_name = G.client;
    verbose(3, "connected");
    const uint32_t client_address = client_ipv4(peer);
    // Comes before any read, so a refused client gets its 403 without its request being parsed.
    check_ip_or_die(client_address);
    // Must be in place before the first read, which arms the alarm. The handler interrupts the
    // read instead of letting it resume.
    sig_set_handler_interrupting(SIGALRM, alarm_handler);

    char *const line = g_line_or_block;
    bool ended;
    // End of input without a single character is a client that only connected, so it gets no
    // answer. A blank line goes on and fails the check for a blank with 400.
    if (httpd_read_request_line(line, nullptr, &ended) == 0 && !ended) {
        verbose(3, "eof on read, closing");
        httpd_end_connection();
    }
    // Method, URL, version.
    char *url = strchr(line, ' ');
    if (!url)
        httpd_send_error_and_exit(400);
    *url++ = '\0';
    char *version = strchr(url, ' ');
    // clean_url_path relies on the leading '/' tested here.
    if (url[0] != '/' || !version || strncmp(version + 1, "HTTP/", 5) != 0)
        httpd_send_error_and_exit(400);
    *version = '\0';
    char *const method = request->method;
    size_t method_length = 0;
    // Keeps 15 characters at most. A longer name matches none of the known methods, so cutting it
    // does no harm.
    for (; method_length + 1 < sizeof(request->method) && line[method_length]; method_length++)
        method[method_length] = line[method_length];
    method[method_length] = '\0';
    RequestKind kind = M_OTHER;
    if (equal_nocase(method, "GET"))
        kind = M_GET;
    else if (equal_nocase(method, "HEAD"))
        kind = M_HEAD;
    else if (equal_nocase(method, "POST"))
        kind = M_POST;
    // Scripts see the method in capitals however the client wrote it.
    if (kind != M_OTHER)
        strcpy(method, kind == M_GET ? "GET" : kind == M_HEAD ? "HEAD" : "POST");

    char *question = strchr(url, '?');
    // Split off before decoding, so that an encoded "%3F" stays part of the path. The query is
    // copied because the line buffer takes the headers next.
    if (question) {
        *question = '\0';
        G.query = dup_text(question + 1);
    }
    char *decoded = str_url_decode_in_place(url, true);
    if (!decoded)
        httpd_send_error_and_exit(400);
    if (decoded != url)
        httpd_send_error_and_exit(404);
    // Room for the index name (a short path stays on the stack: the
    // connection's child then allocates nothing, and writes no heap pages).
    const char *index_name = G.index_name;
    // Sized for the index name as it is now. A per-directory file read below may set another
    // G.index_name, so the appending further down uses this local one.
    const size_t path_room = strlen(url) + strlen(index_name) + 32;
    char *short_path = request->short_path;
    char *path = path_room <= sizeof(request->short_path)
                     ? short_path
                     : static_cast<char *>(mem_alloc_or_die(path_room));
    strcpy(path, url);
    if (!clean_url_path(path))
        httpd_send_error_and_exit(400);
    verbose(2, "url:%s", path);

    // Per-directory configuration files, from the top down.
    for (char *slash = strchr(path + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        // For "/a/b/c.html" this tries "a/httpd.conf" and then "a/b/httpd.conf". The new address
        // rules are applied at once, before the next directory is looked at.
        if (httpd_read_config(path + 1, CONFIG_DIRECTORY) == 0)
            check_ip_or_die(client_address);
        *slash = '/';
    }

    // What the request asks for.
    bool cgi = false;
    const char *script_url = nullptr;
    const size_t request_url_length = strlen(path);  // path's head stays this text
    const char *tail = path + 1;
    // Whatever lies below cgi-bin is run, not sent; the directory itself is refused.
    if (strncmp(tail, "cgi-bin/", 8) == 0) {
        if (tail[8] == '\0')
            httpd_send_error_and_exit(403);
        cgi = true;
        script_url = path;
    } else {
        const size_t n = strlen(path);
        const bool directory_url = path[n - 1] == '/';
        if (directory_url)
            strcpy(path + n, index_name);
        const char *file = path[1] ? path + 1 : ".";
        struct stat st;
        if (stat(file, &st) != 0) {
            if (directory_url) {
                // A directory without an index file gets one more chance: a common index program
                // that can produce the page.
                if (access("cgi-bin/index.cgi", X_OK) != 0)
                    httpd_send_error_and_exit(404);
                cgi = true;
                script_url = "/cgi-bin/index.cgi";
            }
        } else if (S_ISDIR(st.st_mode)) {
            // Without the final '/' the client would resolve relative links against the parent
            // directory. The redirect is only noted here; it goes out after the password check.
            if (!directory_url)
                G.redirect = dup_text(path);
        } else if (interpreter_for(path)) {
            cgi = true;
            script_url = path;
        }
    }

    // Headers.
    size_t header_bytes = 0;
    bool has_length = false;
    uint64_t content_length = 0;
    bool authorization = false;
    bool allowed = true;
    for (;;) {
        size_t raw;
        const size_t n = httpd_read_request_line(line, &raw, &ended);
        header_bytes += raw;
        // Checked after each line, so at most one more line is read than the limit allows.
        if (header_bytes > HEADERS_MAX)
            httpd_send_error_and_exit(413);
        if (n == 0) {
            // A POST with a body still has that body to come. Without a blank line the request was
            // cut off.
            G.request_read = ended && !(kind == M_POST && content_length > 0);
            break;
        }
        if (kind == M_POST && starts_with_nocase(line, "Content-Length:")) {
            const char *v = skip_blanks(line + 15);
            char *end;
            errno = 0;
            unsigned long long length = strtoull(v, &end, 10);
            // strtoull would accept a sign, so the first character has to be a digit; errno
            // catches a number that is too large.
            if (*v < '0' || *v > '9' || errno)
                httpd_send_error_and_exit(400);
            end = const_cast<char *>(skip_blanks(end));
            if (*end)
                httpd_send_error_and_exit(400);
            has_length = true;
            content_length = length;
        } else if (starts_with_nocase(line, "Authorization:")) {
            const char *v = skip_blanks(line + 14);
            // Other schemes are skipped, and the request then counts as one without credentials.
            if (!starts_with_nocase(v, "Basic"))
                continue;
            // Decoded in a copy that can be wiped; the decoder's return value marks the end, where
            // the NUL is set.
            char *text = dup_text(skip_blanks(v + 5));
            char *end = b64_decode_text(text, nullptr);
            *end = '\0';
            authorization = true;
            // The path is complete by now, index name included, so the rules are tested against
            // what will be served.
            allowed = httpd_check_credentials(path, text);
            str_wipe_in_place(text);
            free(text);
        } else if (starts_with_nocase(line, "Range:")) {
            parse_range(line + 6);
        } else if (starts_with_nocase(line, "Accept-Encoding:")) {
            if (strstr(line + 16, "gzip"))
                G.gzip = true;
        } else if (starts_with_nocase(line, "If-None-Match:")) {
            // A repeated header replaces the earlier one.
            free(G.if_none_match);
            G.if_none_match = dup_text(skip_blanks(line + 14));
        } else if (cgi) {
            // Reached only for headers no branch above took, so Authorization, for one, is not
            // handed to the script. The "HTTP_" prefix keeps client headers apart from the
            // server's own variables.
            char *colon = strchr(line, ':');
            if (!colon || colon == line)
                continue;
            const char *value = skip_blanks(colon + 1);
            const size_t name_length = size_t(colon - line);
            // The one header that CGI passes under its plain name.
            if (name_length == 12 && starts_with_nocase(line, "Content-Type")) {
                put_env("CONTENT_TYPE", value);
                continue;
            }
            // A client's Proxy header would pose as the HTTP_PROXY setting
            // of programs the script runs.
            if (name_length == 5 && starts_with_nocase(line, "Proxy"))
                continue;
            char *name = header_env_name(line, name_length);
            put_env(name, value);
            free(name);
        }
        if (!ended)
            break;
    }
    // From here on the answer may take as long as it needs; a pending alarm would otherwise fire
    // in the middle of it.
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    request->kind = kind;
    request->path = path;
    request->request_url_length = request_url_length;
    request->cgi = cgi;
    request->script_url = script_url;
    request->has_length = has_length;
    request->content_length = content_length;
    request->authorization = authorization;
    request->allowed = allowed;
}

[[noreturn]] PEL_CONNECTION_PATH void httpd_handle_connection(const SockAddrRecord *peer)
{
    // Static, so it starts out zeroed. One per process is enough.
    static HttpdRequest request;
    httpd_read_request(peer, &request);
    const RequestKind kind = request.kind;
    const char *method = request.method;
    char *path = request.path;
    bool allowed = request.allowed;
    // Configuration files lie in the served tree and may hold passwords, so the name is refused in
    // any directory.
    if (strcmp(path_last_component(path), "httpd.conf") == 0)
        httpd_send_error_and_exit(403);
    // With no credentials given, this passes only when no rule covers the path.
    if (!request.authorization)
        allowed = httpd_check_credentials(path, "");
    if (!allowed)
        httpd_send_error_and_exit(401);
    // Stands behind the password check, so a protected directory asks for a login before it
    // redirects.
    if (G.redirect)
        httpd_send_error_and_exit(302);
    // Comes before the method tests: a program gets whatever method the client sent, while files
    // answer GET and HEAD only.
    if (request.cgi)
        httpd_run_cgi(request.script_url, str_dup_n_or_die(path, request.request_url_length),
                      method, kind == M_POST && request.has_length, request.content_length);
    if (kind == M_GET)
        httpd_send_file(path[1] ? path + 1 : ".", 3);
    if (kind == M_HEAD)
        httpd_send_file(path[1] ? path + 1 : ".", 1);
    httpd_send_error_and_exit(501);
}

void hup_handler(int)
{
    // The signal also interrupts accept, so the loop in httpd_applet comes round and does the
    // rereading outside the handler.
    G.reread_wanted = 1;
}

// ---- String tools -------------------------------------------------------------

int print_decoded(char *text)
{
    // Overwrites the argument itself, which works because decoding does not make the text longer.
    // No newline is added.
    str_url_decode_in_place(text, false);
    fd_write_all(STDOUT_FILENO, text, strlen(text));
    return 0;
}

int print_encoded(const char *text)
{
    size_t length = strlen(text);
    // The longest form of one byte is "&#255;", six characters; the extra byte takes the NUL that
    // sprintf writes. "a b" comes out as "a&#32;b".
    char *out = static_cast<char *>(mem_alloc_or_die(length * 6 + 1));
    char *w = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
            *w++ = char(*p);
        else
            w += sprintf(w, "&#%u;", *p);
    }
    fd_write_all(STDOUT_FILENO, out, size_t(w - out));
    free(out);
    return 0;
}

int print_md5_crypt(const char *text)
{
    char salt[32];
    pw_salt_make(salt, "md5");
    char *hash = pw_hash_password(text, salt, 1);
    char *line = str_format_alloc_or_die("%s\n", hash);
    fd_write_all(STDOUT_FILENO, line, strlen(line));
    free(line);
    free(hash);
    return 0;
}

}  // namespace

PEL_CONNECTION_PATH int httpd_applet(int argc, char **argv)
{
    (void)argc;
    G = HttpdConfig{};
    G.index_name = "index.html";
    G.realm = "Web Server Authentication";
    G.exit_code = 0;
    G.range_start = NO_RANGE;
    G.range_end = NO_RANGE;
    const char *config = nullptr;
    const char *decode = nullptr;
    const char *home = nullptr;
    const char *encode = nullptr;
    const char *realm = nullptr;
    const char *md5 = nullptr;
    const char *user = nullptr;
    const char *port = nullptr;
    int verbosity = 0;
    // The pointers stand in the order of the letters in OPTIONS that take a value, with the
    // counter for -v last. Change both together.
    const OptionMask o = opt_parse_argv(argv, OPTIONS, &config, &decode, &home, &encode, &realm,
                                        &md5, &user, &port, &verbosity);
    G.verbosity = verbosity;
    // The string tools return here, before any socket is opened or configuration read.
    if (o & OPT_DECODE)
        return print_decoded(const_cast<char *>(decode));
    if (o & OPT_ENCODE)
        return print_encoded(encode);
    if (o & OPT_MD5)
        return print_md5_crypt(md5);
    if (o & OPT_CONFIG)
        G.config_path = config;
    if (o & OPT_REALM)
        G.realm = realm;

    OwnerIds ids{};
    if (o & OPT_USER)
        pw_parse_user_group_or_die(&ids, user);
    if (o & OPT_HOME)
        path_change_dir_or_die(home);
    // Remembered for SCRIPT_FILENAME; an H line in the configuration replaces it, so it has to be
    // memory that can be freed.
    G.home = (o & OPT_HOME) ? dup_text(home) : path_current_dir_alloc(nullptr);

    int listener = -1;
    if (!(o & OPT_INETD)) {
        // With SIGCHLD ignored the kernel clears away finished children, so the accept loop needs
        // no wait.
        signal(SIGCHLD, SIG_IGN);
        const char *where = (o & OPT_PORT) ? port : "80";
        char *end;
        unsigned long number = strtoul(where, &end, 10);
        // "8080" is a bare port on all addresses. Anything else, out-of-range numbers included, is
        // handed on as an address, with 80 as the default port.
        if (where[0] >= '0' && where[0] <= '9' && !*end && number >= 1 && number <= 65535)
            listener = sock_stream_bound_or_die(nullptr, int(number));
        else
            listener = sock_stream_bound_or_die(where, 80);
        // Bound and listening while the process still has its first rights, since ports below 1024
        // usually need them.
        sock_listen_or_die(listener, 9);
        fd_set_close_on_exec(listener);
    }
    if (o & OPT_USER) {
        // The user's own group when none is given: root's groups never stay.
        const gid_t group = ids.gid;
        if (setgroups(1, &group) != 0)
            msg_die_errno_text("setgroups");
        // Groups first and the user last: once the user is no longer root, the groups cannot be
        // changed.
        cred_set_gid_or_die(ids.gid);
        cred_set_uid_or_die(ids.uid);
    }
    // Read under the new user, who therefore must be able to read the file. It runs after -h, so
    // an H line has the last word on the directory.
    httpd_read_config("/etc", CONFIG_START);
    tzset();  // once here, not in every connection's date formatting

    if (o & OPT_INETD) {
        // Standard input may be something other than an IP socket; the request is then handled
        // with no peer address.
        SockAddrRecord *peer = sock_peer_addr_alloc(STDIN_FILENO);
        if (peer && peer->u.sa.sa_family != AF_INET && peer->u.sa.sa_family != AF_INET6) {
            free(peer);
            peer = nullptr;
        }
        httpd_handle_connection(peer);
    }
    sig_set_handler_interrupting(SIGHUP, hup_handler);
    if (!(o & OPT_FOREGROUND))
        spawn_daemon_prepare(0);
    for (;;) {
        // Done in the server process, so that children forked from now on inherit the new rules;
        // those already running keep the old ones.
        if (G.reread_wanted) {
            G.reread_wanted = 0;
            httpd_read_config("/etc", CONFIG_REREAD);
        }
        // The peer stays on the stack: a heap block freed after every fork
        // would make the server copy its heap pages again each time.
        SockAddrRecord peer{};
        int fd;
        {
            struct sockaddr_storage address;
            socklen_t length = sizeof(address);
            fd = accept(listener, reinterpret_cast<struct sockaddr *>(&address), &length);
            // Also the way back to the top after SIGHUP has interrupted the wait.
            if (fd < 0)
                continue;
            peer.length = length;
            memcpy(&peer.u, &address, length < sizeof(peer.u) ? length : sizeof(peer.u));
        }
        sock_enable_keepalive(fd);
        const pid_t pid = fork();
        if (pid != 0) {
            // Parent (or a failed fork): the connection is the child's.
            close(fd);
            continue;
        }
        // The reread handler is meant for the server; a connection's child goes back to the
        // default action.
        signal(SIGHUP, SIG_DFL);
        close(listener);
        // accept may return 0 or 1 if those were closed at the start. Such a descriptor is already
        // in place and must not be closed afterwards.
        if (fd != STDIN_FILENO)
            dup2(fd, STDIN_FILENO);
        if (fd != STDOUT_FILENO)
            dup2(fd, STDOUT_FILENO);
        if (fd > STDOUT_FILENO)
            close(fd);
        httpd_handle_connection(&peer);
    }
}
