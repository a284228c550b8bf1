// libFuzzer target of httpd's request reader: the input is what a client
// sends on the connection (request line, headers, body).  The reader
// runs as in a connection's child: the URL decoded and cleaned, the
// per-directory configuration files read, the headers taken (Basic
// authorization checked against a fixed configuration, Range,
// Content-Length, the CGI variables), and for a CGI request the program's
// environment built (each variable's name checked).  The answer goes to /dev/null; a connection's end
// (_exit in the server) and the die path throw back here.
//
// httpd.cpp is compiled into this file, so the reader's own functions
// are reachable without a header of their own.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime.h"
#include "core/wrappers.h"

namespace {
struct ConnectionEnd {
    int code;
};
}  // namespace

[[noreturn]] static void end_connection(int code) { throw ConnectionEnd{code}; }

// The CGI variables are checked and counted here instead of going into
// the environment (the C library keeps every value ever set).
static size_t g_variables;
static void set_variable(const char *name, const char *value)
{
    if (!name[0] || strchr(name, '=') || !value)
        abort();
    for (const char *p = name; *p; p++)
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'))
            abort();
    g_variables++;
}

#define _exit end_connection
#define env_set_or_die set_variable
#include "net/httpd.cpp"
#undef env_set_or_die
#undef _exit

// What only the server's start-up (httpd_applet) calls: the option
// parser and the daemon set-up are not linked here.
const char PELMORA_VERSION[] = "fuzz";
OptionMask opt_parse_argv(char **, const char *, ...) { abort(); }
void spawn_daemon_prepare(DaemonFlags) { abort(); }
void applet_print_usage_exit() { abort(); }

// No leak checks: a connection's child ends by exiting, leaving its
// memory to the kernel, and the target leaves its reader by throwing from
// where the child would exit.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

[[noreturn]] void throw_back() { throw AppletExit{g_rt.exit_code}; }

// The site's files and directories, the site's own directory last, for
// their removal at exit.
const char *g_site_entries[16];
int g_site_count;
char g_site_dir[] = "/tmp/fuzz_httpd.XXXXXX";

void remove_site()
{
    for (int i = g_site_count; i-- > 0;) {
        char path[64];
        snprintf(path, sizeof(path), "%s/%s", g_site_dir, g_site_entries[i]);
        if (unlink(path) != 0)
            rmdir(path);
    }
    rmdir(g_site_dir);
}

void make_dir(const char *path)
{
    if (mkdir(path, 0755) != 0)
        abort();
    g_site_entries[g_site_count++] = path;
}

void write_file(const char *path, const char *text)
{
    g_site_entries[g_site_count++] = path;
    FILE *f = fopen(path, "w");
    if (!f || fputs(text, f) < 0 || fclose(f) != 0)
        abort();
}

// A small site in a scratch directory: files, a directory with its own
// configuration, a CGI directory, and the server's configuration with
// address rules, MIME types, an interpreter and credentials (plain and
// MD5-crypt: "pw" for both).
// Returns a descriptor of its directory: the reader runs there (libFuzzer
// itself keeps the directory it was started in, its corpus paths being
// relative to it).
int make_site()
{
    const int outside = open(".", O_RDONLY | O_DIRECTORY);
    if (outside < 0 || !mkdtemp(g_site_dir) || chdir(g_site_dir) != 0)
        abort();
    atexit(remove_site);
    make_dir("dir");
    make_dir("cgi-bin");
    make_dir("adm");
    write_file("index.html", "<p>index</p>\n");
    write_file("a.txt", "text\n");
    write_file("adm/secret.txt", "secret\n");
    write_file("dir/x.php", "<?php ?>\n");
    write_file("dir/httpd.conf", "A:127.0.0.0/8\n/dir:ann:pw\n");
    write_file("cgi-bin/run.cgi", "#!/bin/sh\n");
    write_file("httpd.conf",
               "A:127.0.0.1\nD:10.0.0.0/8\n.txt:text/plain\n*.php:/usr/bin/php\n"
               "/adm:joe:pw\n/cgi-bin:bob:$1$abcdefgh$IQtUouv7y7Q9dRWkQEPCc.\nE404:a.txt\n");
    const int site = open(".", O_RDONLY | O_DIRECTORY);
    if (site < 0 || fchdir(outside) != 0)
        abort();
    close(outside);
    return site;
}

// What the reader promises of a request it accepted: a cleaned absolute
// path (no empty, "." or ".." component) and a range that is empty or in
// order.
void check_request(const HttpdRequest &request)
{
    const char *path = request.path;
    if (path[0] != '/' || request.request_url_length > strlen(path))
        abort();
    for (const char *p = path + 1; *p;) {
        const char *end = strchrnul(p, '/');
        const size_t n = size_t(end - p);
        if ((n == 0 && *end) || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            abort();
        p = *end ? end + 1 : end;
    }
    if (G.range_start != NO_RANGE && G.range_end != NO_RANGE && G.range_end < G.range_start)
        abort();
}

void reset_request()
{
    free(G.query);
    free(G.if_none_match);
    free(G.redirect);
    free(G.remote_user);
    G.query = G.if_none_match = G.redirect = G.remote_user = nullptr;
    G.iobuf_start = G.iobuf_end = 0;
    G.gzip = false;
    G.size_known = false;
    G.content_type = nullptr;
    G.exit_code = 0;
    G.request_read = false;
    G.config_path = "httpd.conf";
    if (httpd_read_config(".", CONFIG_START) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int input_fd = -1;
    static int site = -1;
    static int outside = -1;
    static SockAddrRecord peer;
    if (input_fd < 0) {
        g_rt.applet_name = "fuzz";
        g_rt.output_mode = 0;  // no messages
        g_rt.die_hook = throw_back;
        site = make_site();
        outside = open(".", O_RDONLY | O_DIRECTORY);
        G.index_name = "index.html";
        input_fd = memfd_create("request", 0);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (input_fd < 0 || null_fd < 0 || dup2(input_fd, 0) != 0 || dup2(null_fd, 1) != 1)
            abort();
        peer.length = sizeof(peer.u.sin);
        peer.u.sin.sin_family = AF_INET;
        peer.u.sin.sin_port = htons(1234);
        peer.u.sin.sin_addr.s_addr = htonl(0x7f000001);
    }
    if (ftruncate(0, 0) != 0 || pwrite(0, data, size, 0) != ssize_t(size) ||
        lseek(0, 0, SEEK_SET) != 0)
        abort();
    g_variables = 0;
    if (fchdir(site) != 0)
        abort();
    static HttpdRequest request;
    try {
        reset_request();
        httpd_read_request(&peer, &request);
        check_request(request);
        if (request.cgi) {
            char *url = str_dup_n_or_die(request.path, request.request_url_length);
            free(httpd_cgi_environment(request.script_url, url, request.method,
                                       request.kind == M_POST && request.has_length,
                                       request.content_length));
            free(url);
        }
        if (!request.authorization)
            httpd_check_credentials(request.path, "");
        if (request.path != request.short_path)
            free(request.path);
    } catch (const ConnectionEnd &) {
    } catch (const AppletExit &) {
    }
    alarm(0);
    if (fchdir(outside) != 0)
        abort();
    return 0;
}
