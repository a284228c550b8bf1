// kt4-fetch: download one URL with a GET request over HTTP or HTTPS.
//
// The body goes to standard output or to a file.  Trust is the system's root
// certificates plus a PEM bundle named on the command line; an Authorization
// header is only ever sent to one configured origin over HTTPS; redirects are
// followed here, hop by hop, so that every hop passes the redirect policy and
// carries only the request headers meant for it.  libcurl does the HTTP and
// TLS work, OpenSSL the X.509 part.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Small text helpers

bool ascii_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_space(std::string_view s)
{
    while (!s.empty() && ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_length(std::string_view s, size_t i)
{
    unsigned char c = s[i];
    size_t n;
    unsigned min;
    unsigned cp;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, min = 0x80, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, min = 0x800, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++) {
        unsigned char d = s[i + k];
        if ((d & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (d & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// Double-quoted text with C-style escapes, for echoing user input in messages:
// control bytes and bytes that are not UTF-8 are shown as escapes.
std::string quote(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    std::string q = "\"";
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = s[i];
        switch (c) {
        case '"': q += "\\\""; continue;
        case '\\': q += "\\\\"; continue;
        case '\a': q += "\\a"; continue;
        case '\b': q += "\\b"; continue;
        case '\f': q += "\\f"; continue;
        case '\n': q += "\\n"; continue;
        case '\r': q += "\\r"; continue;
        case '\t': q += "\\t"; continue;
        case '\v': q += "\\v"; continue;
        default: break;
        }
        if (c >= 0x20 && c < 0x7f) {
            q += char(c);
        } else if (size_t n = c >= 0x80 ? utf8_length(s, i) : 0) {
            q.append(s.substr(i, n));
            i += n - 1;
        } else {
            q += "\\x";
            q += hex[c >> 4];
            q += hex[c & 15];
        }
    }
    return q + "\"";
}

void write_stderr(const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t r = write(STDERR_FILENO, p, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        p += r;
        left -= size_t(r);
    }
}

// ---------------------------------------------------------------------------
// Request headers given with -header

// Values keyed by canonical header name; std::map keeps the names sorted,
// which is the order they go out in.  Repeated values keep their order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

bool header_token_char(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// "content-TYPE" -> "Content-Type": upper case at the start and after each
// '-', lower case elsewhere.
std::string header_canonical(std::string_view name)
{
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

// Adds "name: value" to the map.  False for a text that cannot become one
// well-formed header line: no ':', a name that is not an HTTP token, or a
// control character (CR, LF and NUL included) anywhere but a tab in the value.
bool header_add(HeaderMap& headers, std::string_view text)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    for (unsigned char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    std::string_view name = text.substr(0, colon);
    std::string_view value = trim_space(text.substr(colon + 1));
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!header_token_char(c))
            return false;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    headers[header_canonical(name)].emplace_back(value);
    return true;
}

// Headers the client writes itself from the request line and body: a copy
// given with -header would contradict them (or name another host).
bool header_is_framing(const std::string& name)
{
    return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
           name == "Trailer";
}

// Credentials other than Authorization that stay with the host they were
// meant for.
bool header_is_host_credential(const std::string& name)
{
    return name == "Cookie" || name == "Cookie2" || name == "Proxy-Authorization" ||
           name == "Www-Authenticate";
}

// ---------------------------------------------------------------------------
// Command line

struct Options {
    std::string output = "-";
    long long timeout = 30;
    bool show_status = false;
    bool quiet = false;
    std::string ca_path;
    std::string auth_origin;
    HeaderMap headers;
    std::vector<std::string> operands;
};

enum class FlagKind { text, integer, boolean, header };

struct FlagDef {
    const char* name;
    FlagKind kind;
    const char* help;
    const char* default_shown;  // default named in the usage, or null
};

// In byte order of the names, the order the usage lists them in.
const FlagDef flag_defs[] = {
    {"O", FlagKind::text, "output file", "-"},
    {"S", FlagKind::boolean, "show HTTP status", nullptr},
    {"T", FlagKind::integer, "timeout in seconds", "30"},
    {"auth-origin", FlagKind::text, "origin allowed to receive authentication", nullptr},
    {"ca", FlagKind::text, "CA bundle", nullptr},
    {"header", FlagKind::header, "request header", nullptr},
    {"q", FlagKind::boolean, "suppress progress", nullptr},
};

std::string flag_usage(const char* argv0)
{
    std::string u = *argv0 ? std::string("Usage of ") + argv0 + ":\n" : "Usage:\n";
    for (const FlagDef& f : flag_defs) {
        std::string line = std::string("  -") + f.name;
        switch (f.kind) {
        case FlagKind::text: line += " string"; break;
        case FlagKind::integer: line += " int"; break;
        case FlagKind::header: line += " value"; break;
        case FlagKind::boolean: break;
        }
        // A one-letter flag without an argument keeps its help on its line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += f.help;
        if (f.default_shown) {
            line += " (default ";
            line += f.kind == FlagKind::text ? quote(f.default_shown) : f.default_shown;
            line += ")";
        }
        u += line + "\n";
    }
    return u;
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool number_underscores_ok(std::string_view s)
{
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+'))
        s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        char p = ascii_lower(s[1]);
        if (p == 'b' || p == 'o' || p == 'x') {
            i = 2;
            saw = '0';
            hex = p == 'x';
        }
    }
    for (; i < s.size(); i++) {
        char c = ascii_lower(s[i]);
        if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
            saw = '0';
        } else if (c == '_') {
            if (saw != '0')
                return false;
            saw = '_';
        } else {
            if (saw == '_')
                return false;
            saw = '!';
        }
    }
    return saw != '_';
}

// A signed 64-bit integer with an optional sign and an optional 0b, 0o, 0x
// or 0 (octal) prefix; digits may be grouped with underscores.  Returns null
// on success, else "parse error" or "value out of range".
const char* number_parse(std::string_view text, long long& out)
{
    const char* syntax = "parse error";
    const char* range = "value out of range";
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return syntax;
    unsigned base = 10;
    if (s[0] == '0') {
        char p = s.size() >= 3 ? ascii_lower(s[1]) : 0;
        if (p == 'b' || p == 'o' || p == 'x') {
            base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    const unsigned long long limit = 1ULL << 63;
    unsigned long long n = 0;
    bool underscores = false;
    for (char ch : s) {
        char c = ascii_lower(ch);
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = unsigned(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            d = unsigned(c - 'a' + 10);
        } else {
            return syntax;
        }
        if (d >= base)
            return syntax;
        if (n > (~0ULL - d) / base)
            return range;
        n = n * base + d;
    }
    if (underscores && !number_underscores_ok(text))
        return syntax;
    if ((!negative && n >= limit) || (negative && n > limit))
        return range;
    out = negative ? (long long)(0 - n) : (long long)n;
    return nullptr;
}

// Null when the text is not a boolean.
const bool* boolean_parse(std::string_view s)
{
    static const bool yes = true, no = false;
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        if (s == t)
            return &yes;
    for (const char* t : {"0", "f", "F", "false", "FALSE", "False"})
        if (s == t)
            return &no;
    return nullptr;
}

enum class FlagsResult { ok, help, bad };

// Stores one flag's value; returns the reason text on failure.
std::string flag_store(const FlagDef& f, std::string_view value, Options& o)
{
    std::string_view name = f.name;
    if (name == "O") {
        o.output = value;
    } else if (name == "T") {
        if (const char* why = number_parse(value, o.timeout))
            return why;
    } else if (name == "S" || name == "q") {
        const bool* b = boolean_parse(value);
        if (!b)
            return "parse error";
        (name == "S" ? o.show_status : o.quiet) = *b;
    } else if (name == "ca") {
        o.ca_path = value;
    } else if (name == "auth-origin") {
        o.auth_origin = value;
    } else if (!header_add(o.headers, value)) {
        return "invalid header";
    }
    return {};
}

// Flags have one or two leading dashes and come before the operands: the
// first argument that is not a flag ("-" alone included) and everything after
// it are operands; "--" ends the flags and is dropped.  A flag's value is
// "-flag=value" or, for flags that take one, the next argument.
FlagsResult flags_parse(int argc, char** argv, Options& o, std::string& message)
{
    int i = 1;
    for (; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-')
            break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                i++;
                break;
            }
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            message = "bad flag syntax: " + std::string(arg);
            return FlagsResult::bad;
        }
        std::string_view value;
        bool has_value = false;
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        const FlagDef* def = nullptr;
        for (const FlagDef& f : flag_defs)
            if (name == f.name)
                def = &f;
        if (!def) {
            if (name == "help" || name == "h")
                return FlagsResult::help;
            message = "flag provided but not defined: -" + std::string(name);
            return FlagsResult::bad;
        }
        if (def->kind == FlagKind::boolean) {
            if (!has_value)
                value = "true";
            if (std::string why = flag_store(*def, value, o); !why.empty()) {
                message = "invalid boolean value " + quote(value) + " for -" + std::string(name) +
                          ": " + why;
                return FlagsResult::bad;
            }
            continue;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                message = "flag needs an argument: -" + std::string(name);
                return FlagsResult::bad;
            }
            value = argv[++i];
        }
        if (std::string why = flag_store(*def, value, o); !why.empty()) {
            message = "invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                      why;
            return FlagsResult::bad;
        }
    }
    for (; i < argc; i++)
        o.operands.emplace_back(argv[i]);
    return FlagsResult::ok;
}

// ---------------------------------------------------------------------------
// URLs, parsed by libcurl so that the policy judges exactly what libcurl
// will connect to

class Url {
  public:
    Url() = default;
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;
    Url(Url&& other) noexcept { *this = std::move(other); }
    Url& operator=(Url&& other) noexcept
    {
        std::swap(handle, other.handle);
        scheme.swap(other.scheme);
        host.swap(other.host);
        hostname.swap(other.hostname);
        port.swap(other.port);
        has_user = other.has_user;
        return *this;
    }
    ~Url() { curl_url_cleanup(handle); }

    // Parses an absolute URL; false when it cannot be parsed.
    bool parse(const std::string& text, unsigned flags)
    {
        if (!authority_present(text))
            return false;
        curl_url_cleanup(handle);
        handle = curl_url();
        return handle && curl_url_set(handle, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK &&
               load();
    }

    // Resolves a reference (a Location value) against base.
    bool resolve(const Url& base, const std::string& ref)
    {
        if (ref.find_first_of(":/") != std::string::npos && !authority_present(ref))
            return false;
        curl_url_cleanup(handle);
        handle = curl_url_dup(base.handle);
        if (!handle)
            return false;
        if (!ref.empty() && ref[0] == '#') {
            // Same document: only the fragment changes, and it is not sent.
            return load();
        }
        unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;
        return curl_url_set(handle, CURLUPART_URL, ref.c_str(), flags) == CURLUE_OK && load();
    }

    CURLU* handle = nullptr;
    std::string scheme;    // lower case
    std::string host;      // host, and ":port" when the URL names a port
    std::string hostname;  // host without port; IPv6 addresses without brackets
    std::string port;      // named port, or the scheme's default
    bool has_user = false;

  private:
    // When the text starts with a scheme, "//" and a non-empty authority
    // must follow: libcurl would otherwise read a host out of the path.
    static bool authority_present(const std::string& text)
    {
        size_t i = 0;
        if (text.empty() || !std::isalpha((unsigned char)text[0]))
            return text.compare(0, 2, "//") != 0 || authority_nonempty(text, 2);
        while (i < text.size() && (std::isalnum((unsigned char)text[i]) || text[i] == '+' ||
                                   text[i] == '-' || text[i] == '.'))
            i++;
        if (i >= text.size() || text[i] != ':')
            return true;  // no scheme: a relative reference
        i++;
        return text.compare(i, 2, "//") == 0 && authority_nonempty(text, i + 2);
    }

    static bool authority_nonempty(const std::string& text, size_t at)
    {
        return at < text.size() && std::strchr("/?#", text[at]) == nullptr;
    }

    std::string part(CURLUPart which)
    {
        char* p = nullptr;
        std::string out;
        if (curl_url_get(handle, which, &p, 0) == CURLUE_OK && p)
            out = p;
        curl_free(p);
        return out;
    }

    bool present(CURLUPart which)
    {
        char* p = nullptr;
        CURLUcode rc = curl_url_get(handle, which, &p, 0);
        curl_free(p);
        return rc == CURLUE_OK;
    }

    bool load()
    {
        scheme = part(CURLUPART_SCHEME);
        for (char& c : scheme)
            c = ascii_lower(c);
        hostname = part(CURLUPART_HOST);
        if (hostname.empty())
            return false;
        host = hostname;
        port = part(CURLUPART_PORT);
        if (!port.empty())
            host += ":" + port;
        else
            port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
        if (hostname.size() >= 2 && hostname.front() == '[')
            hostname = hostname.substr(1, hostname.size() - 2);
        has_user = present(CURLUPART_USER) || present(CURLUPART_PASSWORD);
        return true;
    }
};

// The auth origin admits url: same scheme, same host (case aside), https.
bool origin_admits(const Url* origin, const Url& url)
{
    return origin && origin->scheme == url.scheme && equal_nocase(origin->host, url.host) &&
           url.scheme == "https";
}

// ---------------------------------------------------------------------------
// Trust store

constexpr size_t ca_bundle_limit = 64u << 20;

bool file_read(const std::string& path, std::string& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || out.size() + size_t(r) > ca_bundle_limit) {
            ok = false;
            break;
        }
        if (r == 0)
            break;
        out.append(buf, size_t(r));
    }
    close(fd);
    return ok;
}

// Adds every CERTIFICATE block of the PEM text that holds one X.509
// certificate; returns how many were added.
int store_add_pem(X509_STORE* store, const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio)
        return 0;
    int added = 0;
    for (;;) {
        size_t before = BIO_ctrl_pending(bio);
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
            if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
                const unsigned char* p = data;
                X509* cert = d2i_X509(nullptr, &p, len);
                if (cert && p == data + len && X509_STORE_add_cert(store, cert) == 1)
                    added++;
                X509_free(cert);
            }
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        } else {
            unsigned long e = ERR_peek_last_error();
            bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
            if (end || BIO_ctrl_pending(bio) >= before)
                break;
        }
        ERR_clear_error();
    }
    ERR_clear_error();
    BIO_free(bio);
    return added;
}

// The system's roots (none when they cannot be loaded) plus the bundle.
// Any certificate in the store may anchor a chain.
std::string trust_store_build(const std::string& ca_path, X509_STORE*& out)
{
    std::string pem;
    if (!file_read(ca_path, pem))
        return "could not read CA bundle";
    X509_STORE* store = X509_STORE_new();
    if (!store)
        return "out of memory";
    X509_STORE_set_default_paths(store);
    ERR_clear_error();
    if (store_add_pem(store, pem) == 0) {
        X509_STORE_free(store);
        return "invalid CA bundle";
    }
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    out = store;
    return {};
}

CURLcode tls_context_setup(CURL*, void* ssl_ctx, void* data)
{
    SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = static_cast<X509_STORE*>(data);
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !X509_STORE_up_ref(store))
        return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_set_cert_store(ctx, store);
    return CURLE_OK;
}

// ---------------------------------------------------------------------------
// Deadline for the whole chain of requests and the body

struct Deadline {
    timespec at{};
    long long seconds = 0;

    static timespec now()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }

    void start(long long seconds)
    {
        // Beyond a century the difference no longer matters, and the sum
        // stays far from overflowing.
        const long long century = 100LL * 366 * 24 * 3600;
        this->seconds = seconds;
        at = now();
        at.tv_sec += time_t(seconds < century ? seconds : century);
    }

    // Milliseconds left, 0 once the deadline has passed.
    long long left_ms() const
    {
        timespec t = now();
        long long ms = (long long)(at.tv_sec - t.tv_sec) * 1000 +
                       (at.tv_nsec - t.tv_nsec) / 1000000;
        return ms > 0 ? ms : 0;
    }

    bool passed() const { return left_ms() == 0; }

    std::string message() const { return "timed out after " + std::to_string(seconds) + " s"; }
};

// SIGALRM only serves to break a write that blocks on a stalled reader once
// the deadline has passed.  It is blocked from the start, so every thread
// libcurl starts keeps it blocked, and unblocked in the main thread alone
// once the body is on its way.
void alarm_noop(int) {}

void alarm_block(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Fires at the deadline and then every 100 ms, so that a signal that arrived
// just before a write began is followed by another.
void alarm_arm(const Deadline& d)
{
    alarm_block(false);
    long long ms = d.left_ms();
    const long long cap = 1000LL * 3600 * 24 * 365;
    if (ms > cap)
        ms = cap;
    if (ms == 0)
        ms = 1;
    itimerval it{};
    it.it_value.tv_sec = time_t(ms / 1000);
    it.it_value.tv_usec = suseconds_t(ms % 1000 * 1000);
    it.it_interval.tv_usec = 100000;
    setitimer(ITIMER_REAL, &it, nullptr);
}

// ---------------------------------------------------------------------------
// Output

// The signals that end the program, taking a pending temporary file with
// them.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Path of a temporary file to remove when a signal ends the program.
char pending_temp[PATH_MAX + 1];
volatile sig_atomic_t pending_temp_set = 0;

void remove_pending_temp(int sig)
{
    if (pending_temp_set)
        unlink(pending_temp);
    raise(sig);  // the handler was reset on entry: this ends the process
}

void pending_temp_note(const std::string& path)
{
    pending_temp_set = 0;
    if (path.size() <= PATH_MAX) {
        std::memcpy(pending_temp, path.c_str(), path.size() + 1);
        pending_temp_set = 1;
    }
}

mode_t process_umask;

std::string dir_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links to the path a write would land on.  False when
// something on the way cannot be examined (the open will say why).
bool path_final(const std::string& path, std::string& out, struct stat& st, bool& exists)
{
    std::string p = path;
    for (int depth = 0; depth < 40; depth++) {
        if (lstat(p.c_str(), &st) != 0) {
            exists = false;
            out = p;
            return errno == ENOENT;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            out = p;
            return true;
        }
        std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0 || size_t(n) >= buf.size())
            return false;
        std::string target(buf.data(), size_t(n));
        p = target[0] == '/' ? target : dir_of(p) + "/" + target;
    }
    return false;
}

// Where the body goes.  A regular file (or a name not yet taken) is written
// through a temporary file beside it that replaces it only once the whole
// body has arrived, so a failed download leaves the old contents; standard
// output, FIFOs and devices are written as they are.
class Output {
  public:
    explicit Output(std::string name) : name_(std::move(name)) {}
    ~Output() { discard(); }

    std::string open()
    {
        if (name_ == "-") {
            fd_ = STDOUT_FILENO;
            label_ = "standard output";
            return {};
        }
        label_ = name_;
        struct stat st;
        bool exists = false;
        if (path_final(name_, final_, st, exists) && (!exists || S_ISREG(st.st_mode)))
            return open_replacement(exists, st);
        fd_ = ::open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0)
            return "open " + name_ + ": " + std::strerror(errno);
        return {};
    }

    std::string write(const char* p, size_t len, const Deadline& deadline)
    {
        while (len > 0) {
            ssize_t r = ::write(fd_, p, len);
            int e = errno;
            if (r < 0) {
                if (e == EINTR) {
                    if (deadline.passed())
                        return deadline.message();
                    continue;
                }
                if (e == EPIPE && fd_ == STDOUT_FILENO) {
                    // Like any filter writing into a closed pipe.
                    signal(SIGPIPE, SIG_DFL);
                    raise(SIGPIPE);
                }
                return "write " + label_ + ": " + std::strerror(e);
            }
            p += r;
            len -= size_t(r);
        }
        return {};
    }

    std::string finish()
    {
        if (fd_ < 0 || fd_ == STDOUT_FILENO)
            return {};
        if (!temp_.empty() && fsync(fd_) != 0)
            return "write " + label_ + ": " + std::strerror(errno);
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            return "close " + label_ + ": " + std::strerror(errno);
        if (!temp_.empty()) {
            if (rename(temp_.c_str(), final_.c_str()) != 0)
                return "replace " + label_ + ": " + std::strerror(errno);
            temp_.clear();
            pending_temp_set = 0;
        }
        return {};
    }

    void discard()
    {
        if (fd_ >= 0 && fd_ != STDOUT_FILENO)
            close(fd_);
        fd_ = -1;
        if (!temp_.empty()) {
            unlink(temp_.c_str());
            temp_.clear();
            pending_temp_set = 0;
        }
    }

  private:
    std::string open_replacement(bool exists, const struct stat& st)
    {
        if (exists) {
            // Writing needs the same permission as truncating in place.
            int probe = ::open(final_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
            if (probe < 0)
                return "open " + name_ + ": " + std::strerror(errno);
            close(probe);
        }
        std::string temp = dir_of(final_) + "/.kt4-fetch-XXXXXX";
        // A signal that ends the program between the file's making and its
        // note would leave it behind: the signals wait for the note.
        sigset_t ending, before;
        sigemptyset(&ending);
        for (int sig : ending_signals)
            sigaddset(&ending, sig);
        sigprocmask(SIG_BLOCK, &ending, &before);
        int fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd >= 0)
            pending_temp_note(temp);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (fd < 0) {
            if (!exists)
                return "open " + name_ + ": " + std::strerror(errno);
            return "create temporary file beside " + name_ + ": " + std::strerror(errno);
        }
        if (exists) {
            // Only root may hand the file back to another owner; otherwise
            // it becomes the caller's, like any file the caller writes.
            if (fchown(fd, st.st_uid, st.st_gid) != 0)
                errno = 0;
            fchmod(fd, st.st_mode & 07777);
        } else {
            fchmod(fd, 0666 & ~process_umask);
        }
        fd_ = fd;
        temp_ = temp;
        return {};
    }

    std::string name_;   // as given
    std::string label_;  // as named in messages
    std::string final_;  // after symbolic links
    std::string temp_;
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// One download

bool is_redirect_status(long code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

struct Fetch {
    const Options& opt;
    CURL* curl = nullptr;
    Output output;
    Deadline deadline;
    char curl_error[CURL_ERROR_SIZE] = "";

    // State of the response being received on the current hop.
    std::string status_line;  // "HTTP/1.1 200 OK"
    std::string location;
    bool want_redirect = false;
    bool body_open = false;
    std::string error;  // set by a callback that stopped the transfer

    Fetch(const Options& o) : opt(o), output(o.output) {}

    void hop_reset()
    {
        status_line.clear();
        location.clear();
        want_redirect = false;
        error.clear();
    }

    // The end of a final (non-1xx) response head.  False stops the transfer.
    bool head_done(long code)
    {
        if (is_redirect_status(code) && !location.empty()) {
            want_redirect = true;
            return false;
        }
        if (opt.show_status || code >= 400) {
            size_t sp = status_line.find(' ');
            std::string proto = status_line.substr(0, sp);
            std::string status;
            if (sp != std::string::npos) {
                size_t from = status_line.find_first_not_of(' ', sp);
                if (from != std::string::npos)
                    status = status_line.substr(from);
            }
            write_stderr(proto + " " + status + "\n");
        }
        if (code < 200 || code > 299) {
            error = "HTTP status " + std::to_string(code);
            return false;
        }
        error = output.open();
        if (!error.empty())
            return false;
        body_open = true;
        alarm_arm(deadline);
        return true;
    }
};

size_t on_header(char* buf, size_t size, size_t count, void* data)
{
    Fetch* f = static_cast<Fetch*>(data);
    size_t len = size * count;
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (f->body_open) {
        // Trailer fields after a chunked body: nothing to act on.
    } else if (line.substr(0, 5) == "HTTP/") {
        f->status_line = line;
        f->location.clear();
    } else if (line.empty()) {
        long code = 0;
        curl_easy_getinfo(f->curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code <= 199)
            return len;  // an interim response: the real one follows
        if (!f->head_done(code))
            return 0;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        if (f->location.empty() && equal_nocase(line.substr(0, colon), "Location"))
            f->location = trim_space(line.substr(colon + 1));
    }
    return len;
}

size_t on_body(char* p, size_t size, size_t count, void* data)
{
    Fetch* f = static_cast<Fetch*>(data);
    size_t len = size * count;
    if (!f->body_open) {
        f->error = "response without a status line";
        return CURL_WRITEFUNC_ERROR;
    }
    f->error = f->output.write(p, len, f->deadline);
    return f->error.empty() ? len : CURL_WRITEFUNC_ERROR;
}

int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Fetch*>(data)->deadline.passed() ? 1 : 0;
}

// Drops the " after 12 ms" that libcurl puts into some of its texts, so that
// the same failure always reads the same.
void erase_elapsed(std::string& text)
{
    for (size_t at = text.find(" after "); at != std::string::npos;
         at = text.find(" after ", at + 1)) {
        size_t digits = at + 7;
        size_t end = digits;
        while (end < text.size() && std::isdigit((unsigned char)text[end]))
            end++;
        if (end > digits && text.compare(end, 3, " ms") == 0) {
            text.erase(at, end + 3 - at);
            return;
        }
    }
}

std::string transport_error(Fetch& f, CURLcode rc)
{
    if (rc == CURLE_OPERATION_TIMEDOUT ||
        (rc == CURLE_ABORTED_BY_CALLBACK && f.deadline.passed()))
        return f.deadline.message();
    std::string text = f.curl_error[0] ? f.curl_error : curl_easy_strerror(rc);
    // TLS library errors come tagged with the library's version.
    if (text.compare(0, 8, "OpenSSL/") == 0) {
        size_t colon = text.find(": ");
        if (colon != std::string::npos)
            text.erase(0, colon + 2);
    }
    erase_elapsed(text);
    // A refused or unreachable peer (or proxy): say what the system said.
    long os_errno = 0;
    const std::string generic = std::string(": ") + curl_easy_strerror(rc);
    if (rc == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(f.curl, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0 &&
        text.size() > generic.size() &&
        text.compare(text.size() - generic.size(), generic.size(), generic) == 0)
        text.replace(text.size() - generic.size(), generic.size(),
                     std::string(": ") + std::strerror(int(os_errno)));
    return text;
}

// The redirect policy: chain holds the requests made so far.
std::string redirect_check(const Url& next, const std::vector<Url>& chain)
{
    if (chain.size() >= 10 || next.has_user ||
        (chain.front().scheme == "https" && next.scheme != "https"))
        return "redirect refused";
    return {};
}

// Header lines for one hop: the -header values, less Authorization unless
// the auth origin admits this URL, and less the other credentials once the
// chain has left the first request's host.
curl_slist* hop_headers(const HeaderMap& headers, bool send_auth, bool send_credentials)
{
    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
        if (curl_slist* l = curl_slist_append(list, line.c_str()))
            list = l;
    };
    if (!headers.count("Accept"))
        add("Accept:");  // libcurl's own "Accept: */*" stays out
    for (const auto& [name, values] : headers) {
        if (header_is_framing(name) || (name == "Authorization" && !send_auth) ||
            (header_is_host_credential(name) && !send_credentials))
            continue;
        for (const std::string& v : values)
            add(v.empty() ? name + ";" : name + ": " + v);  // "Name;" sends an empty value
    }
    return list;
}

std::string fetch_chain(Fetch& f, Url first, const Url* origin, X509_STORE* store)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return "out of memory";
    struct Cleanup {
        CURL* c;
        ~Cleanup() { curl_easy_cleanup(c); }
    } cleanup{curl};
    f.curl = curl;

    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, f.curl_error);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kt4-fetch");
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, tls_context_setup) != CURLE_OK)
        return "libcurl was built without OpenSSL";
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &f);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    f.deadline.start(f.opt.timeout);
    std::vector<Url> chain;
    Url current = std::move(first);
    bool same_host = true;  // every request so far went to the first one's host
    for (;;) {
        if (!chain.empty())
            same_host = same_host && equal_nocase(current.hostname, chain.front().hostname);
        long long left = f.deadline.left_ms();
        if (left == 0)
            return f.deadline.message();
        // Beyond what a long holds, the progress callback keeps the time.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left <= LONG_MAX ? long(left) : 0L);
        curl_easy_setopt(curl, CURLOPT_CURLU, current.handle);
        curl_slist* headers =
            hop_headers(f.opt.headers, origin_admits(origin, current), same_host);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        f.hop_reset();
        f.curl_error[0] = '\0';
        CURLcode rc = curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);

        if (f.want_redirect) {
            chain.push_back(std::move(current));
            Url next;
            if (!next.resolve(chain.back(), f.location))
                return "failed to parse Location header " + quote(f.location);
            if (std::string refused = redirect_check(next, chain); !refused.empty())
                return refused;
            if (next.scheme != "http" && next.scheme != "https")
                return "unsupported protocol scheme " + quote(next.scheme);
            current = std::move(next);
            continue;
        }
        if (!f.error.empty())
            return f.error;
        if (rc != CURLE_OK)
            return transport_error(f, rc);
        if (!f.body_open)
            return "response without a status line";
        return f.output.finish();
    }
}

std::string fetch(const Options& opt)
{
    if (opt.operands.size() != 1 || opt.timeout <= 0)
        return "expected one URL and a positive timeout";
    Url url;
    if (!url.parse(opt.operands[0], CURLU_NON_SUPPORT_SCHEME) ||
        (url.scheme != "https" && url.scheme != "http") || url.has_user)
        return "invalid HTTP URL";
    Url origin;
    bool have_origin = origin.parse(opt.auth_origin, CURLU_NON_SUPPORT_SCHEME);

    X509_STORE* store = nullptr;
    if (std::string e = trust_store_build(opt.ca_path, store); !e.empty())
        return e;
    Fetch f(opt);
    std::string e = fetch_chain(f, std::move(url), have_origin ? &origin : nullptr, store);
    X509_STORE_free(store);
    return e;
}

void signals_setup()
{
    signal(SIGPIPE, SIG_IGN);

    struct sigaction sa {};
    sa.sa_handler = alarm_noop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm_block(true);

    sa.sa_handler = remove_pending_temp;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : ending_signals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const char* argv0 = argc > 0 ? argv[0] : "kt4-fetch";
    signals_setup();
    process_umask = umask(0);
    umask(process_umask);

    Options opt;
    std::string message;
    switch (flags_parse(argc, argv, opt, message)) {
    case FlagsResult::help:
        write_stderr(flag_usage(argv0));
        return 0;
    case FlagsResult::bad:
        write_stderr(message + "\n" + flag_usage(argv0));
        return 2;
    case FlagsResult::ok:
        break;
    }
    std::string error;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        error = "could not initialise libcurl";
    else
        error = fetch(opt);
    if (!error.empty()) {
        write_stderr("kt4-fetch: " + error + "\n");
        return 1;
    }
    return 0;
}
