#!/usr/bin/env python3
# httpd inside a network and mount namespace this script makes (it re-runs
# itself there): one server on 127.0.0.1 answers curl and raw Python
# sockets (static files, ranges, entity tags, redirects, status codes, the
# home-directory boundary, CGI shell scripts and their environment, Basic
# authentication against a bind-mounted passwd/shadow with openssl's
# MD5-crypt as the oracle, address rules from other loopback addresses);
# inetd mode (-i) on an accepted socket covers error pages and the index
# CGI; a second server on a bare port answers IPv6 and IPv4-mapped clients
# (and, as the real root, runs as -u nobody); the request alarm, SIGHUP and
# the string tools -d, -e, -m.  On armhf only one GET runs.
# ctest-labels: net smoke
import email.utils
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (VERSION, machine_of, main_args, ns_prefix,  # noqa: E402
                        private_etc, run_named_cases)


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)
if not args.inside:
    # The namespaces' own re-run (the harness's probe mounts a /proc and
    # costs seconds).
    cmd = ns_prefix(mount=True, net=True) + [sys.executable, os.path.abspath(__file__),
                                             "--pelmora", args.pelmora, "--inside"]
    if args.pattern:
        cmd += ["-k", args.pattern]
    try:
        probe = subprocess.run(ns_prefix(mount=True, net=True) + ["true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        probe = None
    if probe is None or probe.returncode != 0:
        print("namespaces unavailable: httpd cases skipped")
        sys.exit(0)
    sys.exit(subprocess.run(cmd).returncode)

ARM = machine_of(args.pelmora).startswith("arm")
PORT = 8080
MTIME = 1700000000  # Tue, 14 Nov 2023 22:13:20 GMT
LASTMOD = "Tue, 14 Nov 2023 22:13:20 GMT"
tmp = tempfile.TemporaryDirectory(prefix="pelt.httpd.")
scratch = tmp.name
home = os.path.join(scratch, "www")
outside = os.path.join(scratch, "secret.txt")
PAGE = ("<HTML><HEAD><TITLE>{0}</TITLE></HEAD>\n<BODY><H1>{0}</H1>\n{1}\n"
        "</BODY></HTML>\n")


def put(rel, data, mode=0o644):
    path = os.path.join(home, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)
    os.utime(path, (MTIME, MTIME))
    return path


def md5crypt(password, salt):
    return subprocess.run(["openssl", "passwd", "-1", "-salt", salt, password],
                          stdout=subprocess.PIPE, check=True).stdout.decode().strip()


BIG = bytes(range(250)) * 4  # 1000 bytes
ENV_SCRIPT = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
printf 'ids=%s\\n' "$(id -u):$(id -g):$(id -G)"
for v in PATH_INFO REQUEST_METHOD REQUEST_URI SCRIPT_FILENAME SCRIPT_NAME QUERY_STRING \\
         SERVER_SOFTWARE SERVER_PROTOCOL GATEWAY_INTERFACE REMOTE_ADDR CONTENT_LENGTH \\
         CONTENT_TYPE HTTP_X_CUSTOM_THING HTTP_PROXY REMOTE_USER AUTH_TYPE; do
  eval "printf '%s=%s\\n' $v \\"\\${$v-unset}\\""
done
printf 'cwd=%s\\n' "$(pwd)"
"""


def setup():
    with open(outside, "w") as f:
        f.write("outside the home\n")
    put("index.html", "hello\n")
    put("f.txt", BIG)
    put("blob.bin", b"\x00\x01binary")
    put("pic.png", b"\x89PNG")
    put("t.foo", "foo\n")
    put("empty.txt", "")
    put("dir/index.html", "dir index\n")
    put("noindex/x.txt", "x\n")
    put("a b/index.html", "spaced\n")
    put("z.txt", "plain z\n")
    put("z.txt.gz", b"\x1f\x8bgz-bytes")
    put("httpd.conf", "# not to be served\n")
    put("etc/placeholder", "")
    os.symlink(outside, os.path.join(home, "link-out.txt"))
    os.symlink("dir", os.path.join(home, "linkdir"))
    put("cgi-bin/env.cgi", ENV_SCRIPT, 0o755)
    put("cgi-bin/status.cgi", "#!/bin/sh\nprintf 'Status: 404 Not Found\\r\\n\\r\\ngone\\n'\n", 0o755)
    put("cgi-bin/raw.cgi", "#!/bin/sh\nprintf 'HTTP/1.0 299 Own\\r\\n\\r\\nraw'\n", 0o755)
    put("cgi-bin/short.cgi", "#!/bin/sh\nprintf 'ab'\n", 0o755)
    put("cgi-bin/echo.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nexec cat\n",
        0o755)
    put("cgi-bin/noexec.cgi", "#!/bin/sh\necho never\n", 0o644)
    put("cgi-bin/auth.cgi", ENV_SCRIPT, 0o755)
    put("run.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nvia interpreter %s\\n' \"$0\"\n")
    # Address rules, one directory each (per-directory files).
    put("ipa/httpd.conf", "D:*\nA:127.0.0.2\n")
    put("ipa/f.txt", "ipa\n")
    put("ipb/httpd.conf", "D:*\nA:127.0.0.5/8\n")
    put("ipb/f.txt", "ipb\n")
    put("ipc/httpd.conf", "A:300.1.1.1\n")
    put("ipc/f.txt", "ipc\n")
    put("ipd/httpd.conf", "D:*\nA:127/8\n/inner:u:pw\n")
    put("ipd/f.txt", "ipd\n")
    put("ipd/inner/f.txt", "inner\n")
    put("adm/f.txt", "admin area\n")
    put("sys/f.txt", "system users\n")
    put("plain/f.txt", "plain creds\n")
    conf = os.path.join(scratch, "httpd.conf")
    with open(conf, "w") as f:
        f.write("# test configuration\n"
                ".foo : application/x-foo\n"
                "*.sh:/bin/sh\n"
                f"/adm:joe:{md5crypt('joepw', 'abcdefgh')}\n"
                "/sys:*:*\n"
                "/plain:bob:s3cret\n"
                f"/cgi-bin/auth.cgi:joe:{md5crypt('joepw', 'saltsalt')}\n"
                "bogus line\n")
    private_etc({
        "passwd": ("root:x:0:0:root:/root:/bin/sh\n"
                   "alice:x:1000:1000::/home/alice:/bin/sh\n"
                   f"bob:{md5crypt('bobpw', 'bobsalt1')}:1001:1001::/:/bin/sh\n"
                   "carol:x:1002:1002::/:/bin/sh\n"
                   "dave::1003:1003::/:/bin/sh\n"
                   "nobody:x:65534:65534::/:/bin/sh\n"),
        "shadow": ("root:*:19000:0:99999:7:::\n"
                   f"alice:{md5crypt('alicepw', 'alsalt12')}:19000:0:99999:7:::\n"
                   f"carol:!{md5crypt('carolpw', 'casalt12')}:19000:0:99999:7:::\n"),
        "group": "root:x:0:\nnogroup:x:65534:\n",
    })
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return conf


CONF = setup()
ERRLOG = open(os.path.join(scratch, "server.err"), "w+b")
SERVER = subprocess.Popen([args.pelmora, "httpd", "-f", "-p", f"127.0.0.1:{PORT}", "-h", home,
                           "-c", CONF], executable=args.pelmora, stderr=ERRLOG)
SERVER_ARGV0 = "httpd"


def wait_listening(timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if SERVER.poll() is not None:
            raise SystemExit(f"httpd ended with {SERVER.returncode}")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=5).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit("httpd did not start listening")


def read_all(s):
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        except TimeoutError:
            s.close()
            raise AssertionError(f"the answer did not end within {s.gettimeout()} s; got {out!r}")
        if not chunk:
            break
        out += chunk
    s.close()
    return out


def raw(data, source="127.0.0.1", shut=True):
    """Sends data from source and returns everything the server answers."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(60)
    s.connect(("127.0.0.1", PORT))
    if data:
        s.sendall(data)
    if shut:
        s.shutdown(socket.SHUT_WR)
    return read_all(s)


def get(path, *headers, method="GET"):
    lines = [f"{method} {path} HTTP/1.1", "Host: x"] + list(headers)
    return raw(("\r\n".join(lines) + "\r\n\r\n").encode())


def curl(*argv):
    p = subprocess.run(["curl", "-s", "-i", "--path-as-is", *argv], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    return p.stdout


def undate(response):
    return re.sub(rb"^Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n",
                  b"Date: *\r\n", response, count=1, flags=re.M)


def response(code, reason, headers=(), body=b""):
    h = [f"HTTP/1.1 {code} {reason}", "Date: *", "Connection: close"] + list(headers)
    return ("\r\n".join(h) + "\r\n\r\n").encode() + (body if isinstance(body, bytes)
                                                       else body.encode())


def error_page(code, reason, text, extra=()):
    return response(code, reason, ["Content-type: text/html", *extra],
                    PAGE.format(f"{code} {reason}", text))


def file_headers(ctype, size, length=None, extra=()):
    h = [f"Content-type: {ctype}"] if ctype else []
    h += list(extra)
    return h + ["Accept-Ranges: bytes", f"Last-Modified: {LASTMOD}",
                f'ETag: "{MTIME:x}-{size:x}"', f"Content-Length: {size if length is None else length}"]


def expect(name, got, want):
    got = undate(got)
    if got != want:
        return [f"{name}:\n    got  {got!r}\n    want {want!r}"]
    return []


def table(rows):
    """rows: (label, response bytes, wanted bytes)."""
    problems = []
    for label, got, want in rows:
        problems += expect(label, got, want)
    return problems


NOT_FOUND = error_page(404, "Not Found", "The requested URL was not found")
BAD = error_page(400, "Bad Request", "Unsupported method")
FORBIDDEN = error_page(403, "Forbidden", "")


def case_static():
    return table([
        ("GET / (curl)", curl(f"http://127.0.0.1:{PORT}/"),
         response(200, "OK", file_headers("text/html", 6), "hello\n")),
        ("text", get("/f.txt"), response(200, "OK", file_headers("text/plain", 1000), BIG)),
        ("png", get("/pic.png"), response(200, "OK", file_headers("image/png", 4), b"\x89PNG")),
        ("configured type", get("/t.foo"),
         response(200, "OK", file_headers("application/x-foo", 4), "foo\n")),
        ("unknown type", get("/blob.bin"),
         response(200, "OK", file_headers(None, 8), b"\x00\x01binary")),
        ("empty file", get("/empty.txt"), response(200, "OK", file_headers("text/plain", 0))),
        ("HEAD", get("/f.txt", method="HEAD"), response(200, "OK", file_headers("text/plain", 1000))),
        ("head in lower case", get("/f.txt", method="head"),
         response(200, "OK", file_headers("text/plain", 1000))),
        ("404", get("/missing.html"), NOT_FOUND),
        ("404 (curl)", curl(f"http://127.0.0.1:{PORT}/nope"), NOT_FOUND),
        ("directory redirect", get("/dir"),
         response(302, "Found", ["Content-type: text/html", "Location: /dir/"])),
        ("redirect keeps the query", get("/dir?a=1&b"),
         response(302, "Found", ["Content-type: text/html", "Location: /dir/?a=1&b"])),
        ("redirect target is encoded", get("/a%20b"),
         response(302, "Found", ["Content-type: text/html", "Location: /a%20b/"])),
        ("directory index", get("/dir/"), response(200, "OK", file_headers("text/html", 10),
                                                   "dir index\n")),
        ("directory without index", get("/noindex/"), NOT_FOUND),
        ("symlinked directory", get("/linkdir/index.html"),
         response(200, "OK", file_headers("text/html", 10), "dir index\n")),
        ("query ignored for files", get("/index.html?x=1"),
         response(200, "OK", file_headers("text/html", 6), "hello\n")),
    ])


def case_dates():
    """Last-Modified across leap days, centuries and 2038, before 1970 (the
    C library's calendar) and after, and a Date of now."""
    problems = []
    for t in (0, -1, 951868799, 951868800, 1709164800, 2147483648, 4107542399, 4107542400,
              13574606400):
        put("dated.txt", "x")
        os.utime(os.path.join(home, "dated.txt"), (t, t))
        got = get("/dated.txt", method="HEAD")
        m = re.search(rb"^Last-Modified: (.*)\r$", got, re.M)
        want = email.utils.formatdate(t, usegmt=True)
        if not m or m.group(1).decode() != want:
            problems.append(f"mtime {t}: got {m and m.group(1)!r}, want {want!r}")
    got = get("/dated.txt", method="HEAD")
    m = re.search(rb"^Date: (.*)\r$", got, re.M)
    when = email.utils.parsedate_to_datetime(m.group(1).decode()).timestamp() if m else 0
    if abs(when - time.time()) > 600:
        problems.append(f"Date is not now: {m and m.group(1)!r}")
    return problems


def case_ranges_and_tags():
    rows = [
        ("open range", curl("-r", "100-", f"http://127.0.0.1:{PORT}/f.txt"),
         response(206, "Partial Content",
                  file_headers("text/plain", 1000, 900, ["Content-Range: bytes 100-999/1000"]),
                  BIG[100:])),
        ("closed range", get("/f.txt", "Range: bytes=10-19"),
         response(206, "Partial Content",
                  file_headers("text/plain", 1000, 10, ["Content-Range: bytes 10-19/1000"]),
                  BIG[10:20])),
        ("end beyond the file", get("/f.txt", "Range: bytes=990-5000"),
         response(206, "Partial Content",
                  file_headers("text/plain", 1000, 10, ["Content-Range: bytes 990-999/1000"]),
                  BIG[990:])),
        ("reversed range ignored", get("/f.txt", "Range: bytes=500-100"),
         response(200, "OK", file_headers("text/plain", 1000), BIG)),
        ("start beyond the file", get("/f.txt", "Range: bytes=2000-"),
         response(200, "OK", file_headers("text/plain", 1000), BIG)),
        ("suffix range ignored", get("/f.txt", "Range: bytes=-5"),
         response(200, "OK", file_headers("text/plain", 1000), BIG)),
        ("range on HEAD", get("/f.txt", "Range: bytes=100-", method="HEAD"),
         response(206, "Partial Content",
                  file_headers("text/plain", 1000, 900, ["Content-Range: bytes 100-999/1000"]))),
        ("matching entity tag", get("/f.txt", f'If-None-Match: "{MTIME:x}-3e8"'),
         response(304, "Not Modified", ["Content-type: text/html"])),
        ("tag in a list", curl("-H", f'If-None-Match: "x", "{MTIME:x}-3e8"',
                               f"http://127.0.0.1:{PORT}/f.txt"),
         response(304, "Not Modified", ["Content-type: text/html"])),
        ("other entity tag", get("/index.html", 'If-None-Match: "1-1"'),
         response(200, "OK", file_headers("text/html", 6), "hello\n")),
        ("gzip variant", get("/z.txt", "Accept-Encoding: deflate, gzip", "Range: bytes=2-"),
         response(200, "OK", file_headers("text/plain", 10, extra=()) + ["Content-Encoding: gzip"],
                  b"\x1f\x8bgz-bytes")),
        ("no gzip variant", get("/f.txt", "Accept-Encoding: gzip", "Range: bytes=998-"),
         response(206, "Partial Content",
                  file_headers("text/plain", 1000, 2, ["Content-Range: bytes 998-999/1000"]),
                  BIG[998:])),
    ]
    return table(rows)


def case_status_codes():
    long_headers = b"GET /f.txt HTTP/1.1\r\n" + b"X-Pad: " + b"a" * 2000 + b"\r\n"
    rows = [
        ("unknown method", get("/f.txt", method="PUT"),
         error_page(501, "Not Implemented", "The requested method is not recognized")),
        ("POST to a file", get("/f.txt", "Content-Length: 0", method="POST"),
         error_page(501, "Not Implemented", "The requested method is not recognized")),
        ("no version", raw(b"GET /f.txt\r\n\r\n"), BAD),
        ("not HTTP", raw(b"GET /f.txt FTP/1.0\r\n\r\n"), BAD),
        ("no URL", raw(b"GET\r\n\r\n"), BAD),
        ("relative URL", raw(b"GET f.txt HTTP/1.1\r\n\r\n"), BAD),
        ("bad escape", get("/x%zz"), BAD),
        ("short escape", get("/x%4"), BAD),
        ("encoded slash", get("/a%2fb"), NOT_FOUND),
        ("encoded NUL", get("/f.txt%00.html"), NOT_FOUND),
        ("config file", get("/httpd.conf"), FORBIDDEN),
        ("per-directory config file", get("/ipd/httpd.conf"), FORBIDDEN),
        ("bare cgi-bin", get("/cgi-bin/"), FORBIDDEN),
        ("bad content length", get("/cgi-bin/echo.cgi", "Content-Length: 12x", method="POST"),
         BAD),
        ("empty content length", get("/cgi-bin/echo.cgi", "Content-Length:", method="POST"), BAD),
        ("headers too large", raw(long_headers * 17 + b"\r\n", shut=False),
         error_page(413, "Entity Too Large", "Entity Too Large")),
        ("nothing sent", raw(b""), b""),
        ("LF-only lines", raw(b"GET /index.html HTTP/1.0\nHost: x\n\n"),
         response(200, "OK", file_headers("text/html", 6), "hello\n")),
    ]
    return table(rows)


def case_home_boundary():
    rows = [
        ("dot-dot above the root", get("/a/../../secret.txt"), BAD),
        ("dot-dot (curl)", curl(f"http://127.0.0.1:{PORT}/../secret.txt"), BAD),
        ("encoded dot-dot", get("/%2e%2e/secret.txt"), BAD),
        ("mixed encoded dot-dot", get("/dir/.%2E/%2e./secret.txt"), BAD),
        ("encoded slashes", get("/..%2f..%2fsecret.txt"), NOT_FOUND),
        ("double slash stays home", get("//etc/passwd"), NOT_FOUND),
        ("dot-dot inside the home", get("/dir/../index.html"),
         response(200, "OK", file_headers("text/html", 6), "hello\n")),
        ("dot segments", get("/./dir/./index.html"),
         response(200, "OK", file_headers("text/html", 10), "dir index\n")),
        ("dot-dot to the root", get("/dir/.."),
         response(200, "OK", file_headers("text/html", 6), "hello\n")),
    ]
    problems = table(rows)
    # A symbolic link in the home is followed, wherever it leads.
    got = get("/link-out.txt")
    if not got.endswith(b"\r\n\r\noutside the home\n"):
        problems.append(f"link out of the home not followed: {got!r}")
    return problems


def cgi_env(got):
    head, _, body = got.partition(b"\r\n\r\n")
    lines = body.decode(errors="replace").splitlines()
    return head, dict(line.split("=", 1) if "=" in line else (line, None) for line in lines)


def case_cgi():
    problems = []
    marker = os.path.join(scratch, "pwned")
    query = "a=%24(touch%20" + marker.replace("/", "%2F") + ")&b=`touch%20" + marker + "`;x"
    got = raw((f"GET /cgi-bin/env.cgi/extra/$(touch%20{marker})?{query} HTTP/1.1\r\n"
               "Host: x\r\nX-Custom.Thing: v1\r\nProxy: http://evil.test:1/\r\n"
               "Content-Type: text/x-test\r\n\r\n").encode())
    head, env = cgi_env(got)
    env.pop("ids", None)
    if head != b"HTTP/1.1 200 OK\r\nContent-Type: text/plain":
        problems.append(f"CGI head {head!r}")
    want = {
        "PATH_INFO": f"/extra/$(touch {marker})",
        "REQUEST_METHOD": "GET",
        "REQUEST_URI": f"/cgi-bin/env.cgi/extra/$(touch {marker})?{query}",
        "SCRIPT_FILENAME": home + "/cgi-bin/env.cgi",
        "SCRIPT_NAME": "/cgi-bin/env.cgi",
        "QUERY_STRING": query,
        "SERVER_SOFTWARE": f"pelmora httpd/{VERSION}",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "GATEWAY_INTERFACE": "CGI/1.1",
        "REMOTE_ADDR": "127.0.0.1",
        "CONTENT_LENGTH": "unset",
        "CONTENT_TYPE": "text/x-test",
        "HTTP_X_CUSTOM_THING": "v1",
        "HTTP_PROXY": "unset",
        "REMOTE_USER": "unset",
        "AUTH_TYPE": "unset",
        "cwd": home + "/cgi-bin",
    }
    if env != want:
        problems.append(f"CGI environment\n    got  {env}\n    want {want}")
    if os.path.exists(marker):
        problems.append("the query or PATH_INFO reached a shell")
    # POST: a body larger than the pipes is relayed while the output flows.
    body = bytes(range(256)) * 1024
    s = socket.socket()
    s.connect(("127.0.0.1", PORT))
    s.sendall(f"POST /cgi-bin/echo.cgi HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode()
              + body + b"trailing bytes beyond the length")
    out = read_all(s)
    if out != b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body:
        problems.append(f"POST relay: {len(out)} bytes, starts {out[:60]!r}")
    got = curl("-d", "k=v", f"http://127.0.0.1:{PORT}/cgi-bin/env.cgi?q")
    _, env = cgi_env(got)
    for k, v in (("REQUEST_METHOD", "POST"), ("CONTENT_LENGTH", "3"),
                 ("CONTENT_TYPE", "application/x-www-form-urlencoded"), ("QUERY_STRING", "q")):
        if env.get(k) != v:
            problems.append(f"POST environment {k}={env.get(k)!r}, want {v!r}")
    problems += table([
        ("Status line", get("/cgi-bin/status.cgi"), b"HTTP/1.1 404 Not Found\r\n\r\ngone\n"),
        ("own status line", get("/cgi-bin/raw.cgi"), b"HTTP/1.0 299 Own\r\n\r\nraw"),
        ("short output", get("/cgi-bin/short.cgi"), b"HTTP/1.1 200 OK\r\nab"),
        ("not executable", get("/cgi-bin/noexec.cgi"), NOT_FOUND),
        ("missing program", get("/cgi-bin/none.cgi"), NOT_FOUND),
        ("interpreter by suffix", get("/run.sh?x"),
         b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nvia interpreter run.sh\n"),
    ])
    # Any method reaches a CGI program.
    _, env = cgi_env(get("/cgi-bin/env.cgi", method="DELETE"))
    if env.get("REQUEST_METHOD") != "DELETE":
        problems.append(f"DELETE: {env.get('REQUEST_METHOD')!r}")
    return problems


def basic(user, password):
    import base64
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


UNAUTH = error_page(401, "Unauthorized", "",
                    ['WWW-Authenticate: Basic realm="Web Server Authentication"'])


def case_auth():
    ok = lambda text: response(200, "OK", file_headers("text/plain", len(text)), text)  # noqa
    problems = table([
        ("no credentials", get("/adm/f.txt"), UNAUTH),
        ("MD5-crypt rule", get("/adm/f.txt", basic("joe", "joepw")), ok("admin area\n")),
        ("MD5-crypt rule (curl)", curl("-u", "joe:joepw", f"http://127.0.0.1:{PORT}/adm/f.txt"),
         ok("admin area\n")),
        ("wrong password", get("/adm/f.txt", basic("joe", "nope")), UNAUTH),
        ("wrong user", get("/adm/f.txt", basic("alice", "joepw")), UNAUTH),
        ("no colon", get("/adm/f.txt", "Authorization: Basic am9l"), UNAUTH),
        ("prefix is not a path", get("/admx", basic("x", "y")), NOT_FOUND),
        ("system user from shadow", get("/sys/f.txt", basic("alice", "alicepw")),
         ok("system users\n")),
        ("system user, wrong password", get("/sys/f.txt", basic("alice", "bobpw")), UNAUTH),
        ("system user hash in passwd", get("/sys/f.txt", basic("bob", "bobpw")),
         ok("system users\n")),
        ("locked account", get("/sys/f.txt", basic("carol", "carolpw")), UNAUTH),
        ("empty password field", get("/sys/f.txt", basic("dave", "")), UNAUTH),
        ("unknown user", get("/sys/f.txt", basic("mallory", "x")), UNAUTH),
        ("shadow placeholder", get("/sys/f.txt", basic("root", "*")), UNAUTH),
        ("plain rule", get("/plain/f.txt", basic("bob", "s3cret")), ok("plain creds\n")),
        ("plain rule, wrong", get("/plain/f.txt", basic("bob", "s3cre")), UNAUTH),
        ("per-directory rule", get("/ipd/inner/f.txt"), UNAUTH),
        ("per-directory rule passes", get("/ipd/inner/f.txt", basic("u", "pw")), ok("inner\n")),
        ("outside the rules", get("/ipd/f.txt"), ok("ipd\n")),
    ])
    _, env = cgi_env(get("/cgi-bin/auth.cgi", basic("joe", "joepw")))
    if (env.get("REMOTE_USER"), env.get("AUTH_TYPE")) != ("joe", "Basic"):
        problems.append(f"CGI auth variables {env.get('REMOTE_USER')!r} {env.get('AUTH_TYPE')!r}")
    return problems


def case_address_rules():
    ok = lambda text: response(200, "OK", file_headers("text/plain", len(text)), text)  # noqa
    req = b"GET /%s/f.txt HTTP/1.1\r\n\r\n"
    return table([
        ("allowed address", raw(req % b"ipa", "127.0.0.2"), ok("ipa\n")),
        ("other address", raw(req % b"ipa", "127.0.0.1"), FORBIDDEN),
        ("rule address not masked", raw(req % b"ipb", "127.0.0.5"), FORBIDDEN),
        ("malformed rule refuses all", raw(req % b"ipc", "127.0.0.2"), FORBIDDEN),
        ("short network", raw(req % b"ipd", "127.9.9.9"), ok("ipd\n")),
        ("no rules at the top", raw(b"GET /z.txt HTTP/1.1\r\n\r\n", "127.0.0.3"),
         ok("plain z\n")),
    ])


def inetd(home_dir, request, conf=None, extra=()):
    """One request through httpd -i on an accepted TCP socket."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    c = socket.create_connection(lst.getsockname(), timeout=60)
    a, _ = lst.accept()
    lst.close()
    argv = [args.pelmora, "httpd", "-i", "-h", home_dir] + (["-c", conf] if conf else [])
    p = subprocess.Popen(argv + list(extra), executable=args.pelmora, stdin=a, stdout=a,
                         stderr=subprocess.PIPE)
    a.close()
    try:
        c.sendall(request)
        c.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # httpd ended before reading (a case that wants it to): its answer is read below
    try:
        out = read_all(c)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return out, err.decode(), p.returncode


def case_inetd():
    home2 = os.path.join(scratch, "www2")
    os.makedirs(os.path.join(home2, "cgi-bin"))
    os.makedirs(os.path.join(home2, "sub"))
    with open(os.path.join(home2, "cgi-bin", "index.cgi"), "w") as f:
        f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nindex for %s\\n' "
                "\"$REQUEST_URI\"\n")
    os.chmod(os.path.join(home2, "cgi-bin", "index.cgi"), 0o755)
    with open(os.path.join(home2, "404.html"), "w") as f:
        f.write("<p>custom missing</p>\n")
    conf = os.path.join(scratch, "inetd.conf")
    with open(conf, "w") as f:
        f.write("E404:404.html\nE999:x.html\nIndex:start.htm\nX\n")
    problems = []
    out, err, status = inetd(home2, b"GET /sub/ HTTP/1.1\r\n\r\n", conf)
    problems += expect("index CGI", out,
                       b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nindex for /sub/\n")
    want_err = (f"httpd: config error 'E999:x.html' in '{conf}'\n"
                f"httpd: config error 'X' in '{conf}'\n")
    if err != want_err or status != 0:
        problems.append(f"stderr {err!r} status {status}")
    out, _, _ = inetd(home2, b"GET /nothing.txt HTTP/1.1\r\n\r\n", conf)
    problems += expect("configured error page", out,
                       response(404, "Not Found", ["Content-type: text/html"],
                                "<p>custom missing</p>\n"))
    out, err, status = inetd(home2, b"GET /x HTTP/1.1\r\n\r\n", os.path.join(scratch, "none"))
    enoent = os.strerror(2)
    if out or err != f"httpd: {scratch}/none: {enoent}\n" or status != 1:
        problems.append(f"missing -c file: {out!r} {err!r} {status}")
    out, err, _ = inetd(home, b"GET /f.txt HTTP/1.1\r\n\r\n", CONF, ["-vvv"])
    if not out.startswith(b"HTTP/1.1 200 OK\r\n"):
        problems.append(f"verbose inetd: {out[:40]!r}")
    lines = [re.sub(r"^127\.0\.0\.1:\d+: ", "C: ", x) for x in err.splitlines()]
    if lines[-4:] != ["C: connected", "C: url:/f.txt", "C: response:200", "C: closed"]:
        problems.append(f"verbose lines {lines!r}")
    return problems


def case_string_tools():
    problems = []
    for argv, want in ((["-e", "a b<é"], "a&#32;b&#60;&#195;&#169;"),
                       (["-d", "a+b%21%zz"], "a b!%zz")):
        p = subprocess.run([args.pelmora, "httpd"] + argv, executable=args.pelmora,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if (p.stdout.decode(), p.stderr, p.returncode) != (want, b"", 0):
            problems.append(f"{argv}: {p.stdout!r} {p.stderr!r} {p.returncode}")
    p = subprocess.run([args.pelmora, "httpd", "-m", "pass word"], executable=args.pelmora,
                       stdout=subprocess.PIPE)
    out = p.stdout.decode()
    m = re.fullmatch(r"\$1\$([./0-9A-Za-z]{8})\$[./0-9A-Za-z]{22}\n", out)
    if not m or out.strip() != md5crypt("pass word", m.group(1)):
        problems.append(f"-m: {out!r}")
    return problems


def case_timeout():
    """The request alarm answers 408: the connection child gets its SIGALRM
    from here rather than after a minute."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    s.sendall(b"GET /index.html HT")
    path = f"/proc/{SERVER.pid}/task/{SERVER.pid}/children"
    deadline = time.monotonic() + 60
    child = None
    while time.monotonic() < deadline and child is None:
        with open(path) as f:
            kids = f.read().split()
        for kid in kids:
            try:
                # Blocked in read(2) (x86-64 number 0): its handler is set.
                with open(f"/proc/{kid}/syscall") as f:
                    waiting = f.read().split()[0] == "0"
            except (OSError, IndexError):
                continue
            if waiting:
                child = int(kid)
        if child is None:
            time.sleep(0.01)
    if child is None:
        return ["no connection child appeared"]
    os.kill(child, 14)
    return expect("408", read_all(s),
                  error_page(408, "Request Timeout", "No request appeared within 60 seconds"))


def case_any_address():
    """-p with a bare port listens on IPv6 and IPv4 alike; -u drops to the
    user and its group alone (only where the test runs as the real root)."""
    real_root = open("/proc/self/uid_map").read().split() == ["0", "0", "4294967295"]
    os.chmod(scratch, 0o755)
    argv = [args.pelmora, "httpd", "-f", "-p", "8090", "-h", home, "-c", CONF]
    if real_root:
        argv += ["-u", "nobody"]
    server = subprocess.Popen(argv, executable=args.pelmora, stderr=subprocess.DEVNULL)
    problems = []
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("::1", 8090), timeout=5).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    return ["no server on [::1]:8090"]
                time.sleep(0.01)
        for family, host, want in ((socket.AF_INET6, "::1", "[::1]"),
                                   (socket.AF_INET, "127.0.0.1", "[::ffff:127.0.0.1]")):
            s = socket.socket(family)
            s.connect((host, 8090))
            s.sendall(b"GET /cgi-bin/env.cgi HTTP/1.1\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            _, env = cgi_env(read_all(s))
            if env.get("REMOTE_ADDR") != want:
                problems.append(f"{host}: REMOTE_ADDR {env.get('REMOTE_ADDR')!r}, want {want!r}")
            if real_root and env.get("ids") != "65534:65534:65534":
                problems.append(f"-u nobody: ids {env.get('ids')!r}")
    finally:
        server.terminate()
        server.wait()
    return problems


def case_reread():
    """SIGHUP rereads the configuration (waits until the new type shows)."""
    put("x.hup", "hup\n")
    before = get("/x.hup")
    with open(CONF, "a") as f:
        f.write(".hup:text/x-hup\n")
    SERVER.send_signal(1)
    deadline = time.monotonic() + 60
    after = b""
    while time.monotonic() < deadline:
        after = get("/x.hup")
        if b"text/x-hup" in after:
            break
        time.sleep(0.01)
    return (expect("before", before, response(200, "OK", file_headers(None, 4), "hup\n")) +
            expect("after", after, response(200, "OK", file_headers("text/x-hup", 4), "hup\n")))


def case_smoke():
    return expect("GET", get("/index.html"),
                  response(200, "OK", file_headers("text/html", 6), "hello\n"))


def close():
    SERVER.terminate()
    SERVER.wait()
    ERRLOG.seek(0)
    log = ERRLOG.read().decode()
    want = f"httpd: config error 'bogusline' in '{CONF}'\n"
    if log not in (want, want * 2):
        print(f"FAIL server stderr\n  got  {log!r}\n  want {want!r}")
        sys.exit(1)


wait_listening()
if ARM:
    CASES = [("smoke GET", case_smoke)]
else:
    CASES = [("static files", case_static), ("dates", case_dates),
             ("ranges and entity tags", case_ranges_and_tags),
             ("status codes", case_status_codes), ("home boundary", case_home_boundary),
             ("cgi", case_cgi), ("basic authentication", case_auth),
             ("address rules", case_address_rules), ("inetd mode", case_inetd),
             ("string tools", case_string_tools), ("request timeout", case_timeout),
             ("any address and -u", case_any_address),
             ("reread on SIGHUP", case_reread)]
run_named_cases(CASES, args.pattern, close)
