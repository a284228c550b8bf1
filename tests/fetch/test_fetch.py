#!/usr/bin/env python3
"""kt4-fetch against real TLS and HTTP peers on loopback, as tables of cases.

Usage: test_fetch.py --fetch PATH [--group NAME ...]
"""

import gzip
import hashlib
import os
import signal
import shutil
import stat
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fetchlib  # noqa: E402
import server  # noqa: E402
from fetchlib import Case, Sha256  # noqa: E402

USAGE = """\
Usage of {prog}:
  -O string
    \toutput file (default "-")
  -S\tshow HTTP status
  -T int
    \ttimeout in seconds (default 30)
  -auth-origin string
    \torigin allowed to receive authentication
  -ca string
    \tCA bundle
  -header value
    \trequest header
  -q\tsuppress progress
"""

NO_URL = "kt4-fetch: expected one URL and a positive timeout\n"
INVALID_URL = "kt4-fetch: invalid HTTP URL\n"
UNREADABLE_CA = "kt4-fetch: could not read CA bundle\n"
INVALID_CA = "kt4-fetch: invalid CA bundle\n"
UNTRUSTED = "kt4-fetch: SSL certificate problem: unable to get local issuer certificate\n"
REFUSED = "kt4-fetch: redirect refused\n"
OLD = "old contents, longer than any new body\n"
# strace, for the row that holds a moment still.
STRACE = shutil.which("strace")


def usage(c):
    return USAGE.replace("{prog}", c.tool)


def flag_error(c, message):
    return message + "\n" + usage(c)


def to(url, code=None):
    """Path of the server's one-redirect route."""
    query = {"url": url}
    if code:
        query["code"] = str(code)
    return "/to?" + urllib.parse.urlencode(query)


def echo(host, extra="", agent="kt4-fetch"):
    """What /echo answers for a request from the tool."""
    return f"GET /echo HTTP/1.1\nHost: {host}\nUser-Agent: {agent}\n{extra}"


def mode_is(path, mode):
    def check():
        got = stat.S_IMODE(os.stat(path).st_mode)
        return None if got == mode else f"{path} has mode {got:o}, expected {mode:o}"
    return check


# ---------------------------------------------------------------------------

def flags(c):
    ok = f"{c.https}/ok"
    out = c.file("flags.out")
    u = usage(c)

    def bad(message):
        return flag_error(c, message)

    def header(text, shown):
        return Case(f"header {shown} refused", ["-header", text, "-ca", c.ca, ok],
                    err=bad(f"invalid value {shown} for flag -header: invalid header"), rc=2)

    return [
        Case("-h prints the usage", ["-h"], err=u),
        Case("--help wins over the rest", ["-S", "--help", "x", "y"], err=u),
        Case("-help=x prints the usage", ["-help=x"], err=u),
        Case("undefined flag", ["-x", ok], err=bad("flag provided but not defined: -x"), rc=2),
        Case("undefined flag with two dashes and a value", ["--output=f", ok],
             err=bad("flag provided but not defined: -output"), rc=2),
        Case("three dashes", ["---O", "f", ok], err=bad("bad flag syntax: ---O"), rc=2),
        Case("flag without a name", ["-=v", ok], err=bad("bad flag syntax: -=v"), rc=2),
        Case("flag value missing at the end", ["-ca", c.ca, "-O"],
             err=bad("flag needs an argument: -O"), rc=2),
        Case("timeout not a number", ["-T", "ten", ok],
             err=bad('invalid value "ten" for flag -T: parse error'), rc=2),
        Case("timeout empty", ["-T=", ok],
             err=bad('invalid value "" for flag -T: parse error'), rc=2),
        Case("timeout beyond 64 bits", ["-T", "9223372036854775808", ok],
             err=bad('invalid value "9223372036854775808" for flag -T: value out of range'), rc=2),
        Case("timeout with a doubled underscore", ["-T", "1__0", ok],
             err=bad('invalid value "1__0" for flag -T: parse error'), rc=2),
        Case("boolean flag with a bad value", ["-S=maybe", ok],
             err=bad('invalid boolean value "maybe" for -S: parse error'), rc=2),
        header("X-Token abc", '"X-Token abc"'),
        header("X-A: a\r\nX-B: b", r'"X-A: a\r\nX-B: b"'),
        header("X-A\n: b", r'"X-A\n: b"'),
        header("X-A: a\x01b", r'"X-A: a\x01b"'),
        header("X A: b", '"X A: b"'),
        header(": b", '": b"'),
        Case("no URL", ["-ca", c.ca], err=NO_URL, rc=1),
        Case("two URLs", ["-ca", c.ca, ok, ok], err=NO_URL, rc=1),
        Case("flags after the URL are operands", ["-ca", c.ca, ok, "-O", out],
             err=NO_URL, rc=1, after={out: None}),
        Case("a lone dash is an operand", ["-ca", c.ca, "-", ok], err=NO_URL, rc=1),
        Case("zero timeout", ["-T", "0", "-ca", c.ca, ok], err=NO_URL, rc=1),
        Case("negative timeout", ["-T=-3", "-ca", c.ca, ok], err=NO_URL, rc=1),
        Case("-- ends the flags", ["-ca", c.ca, "--", ok], out="hello\n"),
        Case("two dashes, values after '=', hexadecimal timeout",
             ["--ca", c.ca, "--O=" + out, "--T=0x1E", ok], after={out: "hello\n"}),
        Case("-S=false shows nothing, -q is ignored", ["-S=false", "-q", "-ca", c.ca, ok],
             out="hello\n"),
        Case("a repeated flag keeps its last value", ["-T", "0", "-T", "5", "-ca", c.ca, ok],
             out="hello\n"),
        Case("the largest timeout", ["-T", "0x7fffffffffffffff", "-ca", c.ca, ok],
             out="hello\n"),
    ]


def url_and_trust(c):
    ok = f"{c.https}/ok"
    ca = c.pki.text("ca.pem")
    ca2 = c.pki.text("ca2.pem")
    lines = ca.splitlines(True)
    damaged = "".join(lines[:2] + ["!!!! not base64 !!!!\n"] + lines[3:])
    localhost_only = c.s_server(cert="localhost")
    port = localhost_only.rsplit(":", 1)[1]
    system = c.file("system-roots")
    os.makedirs(system)
    with open(os.path.join(system, "ca-certificates.crt"), "w") as f:
        f.write(ca)
    no_system = c.file("no-system-roots")
    os.makedirs(no_system)

    def bundle(name, text):
        return ["-ca", c.file(name, text), ok]

    return [
        Case("ftp URL", ["-ca", c.ca, "ftp://127.0.0.1/x"], err=INVALID_URL, rc=1),
        Case("scheme without //", ["-ca", c.ca, "https:127.0.0.1/ok"], err=INVALID_URL, rc=1),
        Case("no host", ["-ca", c.ca, "https:///ok"], err=INVALID_URL, rc=1),
        Case("no scheme", ["-ca", c.ca, "127.0.0.1/ok"], err=INVALID_URL, rc=1),
        Case("blank in the host", ["-ca", c.ca, "https://exa mple.com/"], err=INVALID_URL, rc=1),
        Case("user name in the URL", ["-ca", c.ca, f"https://user@{c.host4}/ok"],
             err=INVALID_URL, rc=1),
        Case("user and password in the URL", ["-ca", c.ca, f"https://user:pw@{c.host4}/ok"],
             err=INVALID_URL, rc=1),
        Case("empty user information", ["-ca", c.ca, f"https://@{c.host4}/ok"],
             err=INVALID_URL, rc=1),
        Case("the URL is judged before the bundle", ["-ca", c.file("none.pem"), "ftp://x/"],
             err=INVALID_URL, rc=1),
        Case("scheme in capitals", ["-ca", c.ca, f"HTTPS://{c.host4}/ok"], out="hello\n"),
        Case("IPv6 literal", ["-ca", c.ca, f"{c.https6}/ok"], out="hello\n"),
        Case("no -ca, even for http", [f"{c.http}/ok"], err=UNREADABLE_CA, rc=1),
        Case("bundle file missing", ["-ca", c.file("none.pem"), ok], err=UNREADABLE_CA, rc=1),
        Case("bundle is a directory", ["-ca", c.tmp, ok], err=UNREADABLE_CA, rc=1),
        Case("empty bundle", bundle("empty.pem", ""), err=INVALID_CA, rc=1),
        Case("bundle of plain text", bundle("text.pem", "not a certificate\n"),
             err=INVALID_CA, rc=1),
        Case("bundle with a key and no certificate", bundle("key.pem", c.pki.text("ca.key")),
             err=INVALID_CA, rc=1),
        Case("bundle whose only certificate is damaged", bundle("damaged.pem", damaged),
             err=INVALID_CA, rc=1),
        Case("a damaged certificate does not hide the next",
             bundle("damaged+ca.pem", damaged + ca), out="hello\n"),
        Case("every certificate among other text is trusted",
             bundle("mixed.pem", "comment\n" + ca2 + "between\n" + ca + "trailer\n"),
             out="hello\n"),
        Case("certificate of an unrelated CA", ["-ca", c.ca2, ok], err=UNTRUSTED, rc=1),
        Case("the server's own certificate as the anchor",
             ["-ca", c.pki.path("server.pem"), ok], out="hello\n"),
        Case("certificate for another host name", ["-ca", c.ca, f"{localhost_only}/hello.txt"],
             err="kt4-fetch: SSL: no alternative certificate subject name matches target "
                 "host name '127.0.0.1'\n", rc=1),
        Case("certificate for localhost used by that name",
             ["-ca", c.ca, f"https://localhost:{port}/hello.txt"], out="hello from s_server\n"),
        Case("system roots stay beside the bundle", ["-ca", c.ca2, ok], out="hello\n",
             certs=system),
        Case("missing system roots count as none", ["-ca", c.ca, ok], out="hello\n",
             certs=no_system),
        Case("missing system roots trust nothing more", ["-ca", c.ca2, ok], err=UNTRUSTED, rc=1,
             certs=no_system),
    ]


def tls_versions(c):
    legacy = {"OPENSSL_CONF": c.pki.legacy_conf}
    tls11 = c.s_server("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", legacy=True)

    def peer_speaks_tls11():
        # Without this the refusal below could be the peer's doing.
        import subprocess
        r = subprocess.run(["openssl", "s_client", "-connect", tls11.split("//")[1], "-tls1_1",
                            "-cipher", "DEFAULT@SECLEVEL=0"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, env={**os.environ, **legacy},
                           timeout=30)
        if "Protocol  : TLSv1.1" not in r.stdout:
            return "the TLS 1.1 peer does not complete a TLS 1.1 handshake:\n" + r.stdout
        return None

    return [
        Case("TLS 1.1 peer refused by the tool's own minimum",
             ["-ca", c.ca, f"{tls11}/hello.txt"],
             err="kt4-fetch: error:0A00042E:SSL routines::tlsv1 alert protocol version\n", rc=1,
             env=legacy, check=peer_speaks_tls11),
        Case("TLS 1.2 peer", ["-S", "-ca", c.ca, f"{c.s_server('-tls1_2')}/hello.txt"],
             out="hello from s_server\n", err="HTTP/1.0 200 ok\n"),
        Case("TLS 1.3 peer", ["-S", "-ca", c.ca, f"{c.s_server('-tls1_3')}/hello.txt"],
             out="hello from s_server\n", err="HTTP/1.0 200 ok\n"),
    ]


def responses(c):
    ok = f"{c.https}/ok"
    existing = c.file("existing.txt")
    fresh = c.file("fresh.txt")
    empty = c.file("empty.txt")
    created = c.file("created.txt")
    chunked = c.file("chunked.txt")
    target = c.file("target.txt")
    link = c.file("link.txt")
    readonly = c.file("readonly.txt")
    fifo = c.file("fifo")
    closed = fetchlib.closed_port()
    fifo_reader = []

    def make_link():
        os.path.lexists(link) and os.unlink(link)
        os.symlink("target.txt", link)

    def link_kept():
        if not os.path.islink(link):
            return f"{link} is no longer a symbolic link"
        with open(target) as f:
            return None if f.read() == "hello\n" else "the link's target was not written"

    def make_readonly():
        with open(readonly, "w") as f:
            f.write(OLD)
        os.chmod(readonly, 0o444)

    def open_fifo():
        os.mkfifo(fifo)
        fifo_reader.append(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))

    def fifo_got_body():
        fd = fifo_reader.pop()
        try:
            data = os.read(fd, 100)
        finally:
            os.close(fd)
        if not stat.S_ISFIFO(os.lstat(fifo).st_mode):
            return "the FIFO was replaced"
        return None if data == b"hello\n" else f"the FIFO carried {data!r}"

    def with_mode(path, mode):
        def setup():
            with open(path, "w") as f:
                f.write(OLD)
            os.chmod(path, mode)
        return setup

    return [
        Case("body to standard output", ["-ca", c.ca, ok], out="hello\n"),
        Case("-S puts the status line on stderr", ["-S", "-ca", c.ca, ok], out="hello\n",
             err="HTTP/1.1 200 OK\n"),
        Case("404: status line and error, no output", ["-ca", c.ca, f"{c.https}/status/404"],
             err="HTTP/1.1 404 Not Found\nkt4-fetch: HTTP status 404\n", rc=1),
        Case("404 leaves an existing -O file untouched",
             ["-O", existing, "-ca", c.ca, f"{c.https}/status/404"],
             err="HTTP/1.1 404 Not Found\nkt4-fetch: HTTP status 404\n", rc=1,
             before={existing: OLD}, after={existing: OLD}),
        Case("404 creates no -O file", ["-O", fresh, "-ca", c.ca, f"{c.https}/status/404"],
             err="HTTP/1.1 404 Not Found\nkt4-fetch: HTTP status 404\n", rc=1,
             after={fresh: None}),
        Case("status text as the server words it",
             ["-ca", c.ca, f"{c.https}/status/503?reason=Gone+Fishing"],
             err="HTTP/1.1 503 Gone Fishing\nkt4-fetch: HTTP status 503\n", rc=1),
        Case("below 400 no status line without -S", ["-ca", c.ca, f"{c.https}/status/304"],
             err="kt4-fetch: HTTP status 304\n", rc=1),
        Case("another 2xx status", ["-ca", c.ca, f"{c.https}/status/203"], out="status 203\n"),
        Case("empty body makes an empty file", ["-O", empty, "-ca", c.ca, f"{c.https}/empty"],
             after={empty: ""}),
        Case("-O replaces what the file held", ["-O", existing, "-ca", c.ca, ok],
             before={existing: OLD}, after={existing: "hello\n"}),
        Case("body without a length", ["-ca", c.ca, f"{c.https}/nolength"], out="until close\n"),
        Case("chunked body with a trailer, to a file",
             ["-O", chunked, "-ca", c.ca, f"{c.https}/chunked"], after={chunked: "chunked body\n"}),
        Case("content coding left alone", ["-ca", c.ca, f"{c.https}/gzip"],
             out=gzip.compress(b"compressed\n", mtime=0)),
        Case("short body: the bytes that came, then the error",
             ["-ca", c.ca, f"{c.https}/short"], out="only ten\r\n",
             err="kt4-fetch: transfer closed with 90 bytes remaining to read\n", rc=1),
        Case("short body leaves the -O file as it was",
             ["-O", existing, "-ca", c.ca, f"{c.https}/short"],
             err="kt4-fetch: transfer closed with 90 bytes remaining to read\n", rc=1,
             before={existing: OLD}, after={existing: OLD}),
        Case("-O /dev/full", ["-O", "/dev/full", "-ca", c.ca, ok],
             err="kt4-fetch: write /dev/full: No space left on device\n", rc=1),
        Case("standard output on /dev/full", ["-ca", c.ca, ok], stdout="/dev/full",
             err="kt4-fetch: write standard output: No space left on device\n", rc=1),
        Case("standard output into a closed pipe ends by SIGPIPE",
             ["-ca", c.ca, f"{c.https}/big?size=1000000"], stdout=fetchlib.CLOSED_PIPE,
             rc=-signal.SIGPIPE),
        Case("-O names a directory", ["-O", c.tmp, "-ca", c.ca, ok],
             err=f"kt4-fetch: open {c.tmp}: Is a directory\n", rc=1),
        Case("-O in a missing directory", ["-O", f"{c.tmp}/no/such", "-ca", c.ca, ok],
             err=f"kt4-fetch: open {c.tmp}/no/such: No such file or directory\n", rc=1),
        Case("-O through a symbolic link writes its target", ["-O", link, "-ca", c.ca, ok],
             setup=make_link, check=link_kept),
        Case("-O keeps the file's mode", ["-O", existing, "-ca", c.ca, ok],
             setup=with_mode(existing, 0o640), after={existing: "hello\n"},
             check=mode_is(existing, 0o640)),
        Case("-O makes a new file 0666 less the umask", ["-O", created, "-ca", c.ca, ok],
             umask=0o027, after={created: "hello\n"}, check=mode_is(created, 0o640)),
        Case("-O on a FIFO writes into it", ["-O", fifo, "-ca", c.ca, ok],
             setup=open_fifo, check=fifo_got_body),
        Case("-O on a file without write permission", ["-O", readonly, "-ca", c.ca, ok],
             user=True, setup=make_readonly, after={readonly: OLD},
             err=f"kt4-fetch: open {readonly}: Permission denied\n", rc=1),
        Case("connection refused", ["-ca", c.ca, f"https://127.0.0.1:{closed}/ok"],
             err=f"kt4-fetch: Failed to connect to 127.0.0.1 port {closed}: Connection refused\n",
             rc=1),
        Case("a proxy from the environment, as libcurl takes it", ["-ca", c.ca, ok],
             env={"https_proxy": f"http://127.0.0.1:{closed}"},
             err=f"kt4-fetch: Failed to connect to 127.0.0.1 port {closed}: Connection refused\n",
             rc=1),
    ]


def headers(c):
    p = c.peers.https_port
    auth = ["-header", "Authorization: Bearer s3cret"]
    sent = "Authorization: Bearer s3cret\n"

    def fetch(*args, url=f"{c.https}/echo"):
        return [*args, "-ca", c.ca, url]

    return [
        Case("Authorization without an auth origin is dropped", fetch(*auth),
             out=echo(c.host4)),
        Case("Authorization goes to the auth origin over https",
             fetch(*auth, "-auth-origin", c.https), out=echo(c.host4, sent)),
        Case("auth origin host compared without regard to case",
             fetch(*auth, "-auth-origin", f"https://LocalHost:{p}", url=f"{c.https_local}/echo"),
             out=echo(f"localhost:{p}", sent)),
        Case("auth origin with another port",
             fetch(*auth, "-auth-origin", f"https://127.0.0.1:{c.peers.http_port}"),
             out=echo(c.host4)),
        Case("auth origin naming another host", fetch(*auth, "-auth-origin", c.https6),
             out=echo(c.host4)),
        Case("auth origin with the other scheme", fetch(*auth, "-auth-origin", f"http://{c.host4}"),
             out=echo(c.host4)),
        Case("http never gets Authorization, even from its own origin",
             fetch(*auth, "-auth-origin", c.http, url=f"{c.http}/echo"),
             out=echo(c.http.split("//")[1])),
        Case("auth origin that is no URL", fetch(*auth, "-auth-origin", c.host4),
             out=echo(c.host4)),
        Case("names made canonical, values trimmed",
             fetch("-header", "x-custom-HEADER:   spaced value \t"),
             out=echo(c.host4, "X-Custom-Header: spaced value\n")),
        Case("repeated headers in order, names sorted",
             fetch("-header", "X-B: 1", "-header", "x-a: 2", "-header", "X-b: 3"),
             out=echo(c.host4, "X-A: 2\nX-B: 1\nX-B: 3\n")),
        Case("empty value", fetch("-header", "X-Empty:"), out=echo(c.host4, "X-Empty: \n")),
        Case("User-Agent and Accept replace the defaults",
             fetch("-header", "User-Agent: probe/1", "-header", "Accept: text/plain"),
             out=f"GET /echo HTTP/1.1\nHost: {c.host4}\nAccept: text/plain\n"
                 "User-Agent: probe/1\n"),
        Case("Host and the body framing stay the client's",
             fetch("-header", "Host: elsewhere.example", "-header", "Content-Length: 5",
                   "-header", "Transfer-Encoding: chunked", "-header", "Trailer: X"),
             out=echo(c.host4)),
    ]


def redirects(c):
    a, b = c.host4, c.host6
    auth = ["-header", "Authorization: Bearer t"]
    creds = [*auth, "-header", "Cookie: id=1", "-header", "cookie2: $Version=1",
             "-header", "Proxy-Authorization: Basic cA==", "-header", "WWW-Authenticate: Basic",
             "-header", "X-Other: kept"]
    all_creds = ("Authorization: Bearer t\nCookie: id=1\nCookie2: $Version=1\n"
                 "Proxy-Authorization: Basic cA==\nWww-Authenticate: Basic\nX-Other: kept\n")
    others = " Cookie=id=1 Cookie2=$Version=1 Proxy-Authorization=Basic cA== Www-Authenticate=Basic"
    logged = " Authorization=Bearer t" + others
    back = to(f"{c.https6}{to(f'{c.https}/echo')}")  # to ::1, then back to 127.0.0.1

    def fetch(*args, url):
        return [*args, "-ca", c.ca, url]

    return [
        Case("nine redirects are followed", fetch(url=f"{c.https}/redirect/9"),
             out="end of chain\n", log=[f"https://{a}/redirect/{n}" for n in range(9, -1, -1)]),
        Case("the tenth redirect is refused", fetch(url=f"{c.https}/redirect/10"),
             err=REFUSED, rc=1, log=[f"https://{a}/redirect/{n}" for n in range(10, 0, -1)]),
        Case("https to http refused", fetch(url=c.https + to(f"{c.http}/ok")), err=REFUSED, rc=1,
             log=[f"https://{a}" + to(f"{c.http}/ok")]),
        Case("after an http start, http again is allowed",
             fetch(url=c.http + to(c.https + to(f"{c.http}/ok"))), out="hello\n"),
        Case("redirect to a URL with user information",
             fetch(url=c.https + to(f"https://user@{a}/ok")), err=REFUSED, rc=1),
        Case("redirect to another scheme", fetch(url=c.http + to("ftp://127.0.0.1/x")),
             err='kt4-fetch: unsupported protocol scheme "ftp"\n', rc=1),
        Case("relative and scheme-relative locations",
             fetch(url=c.https + to(f"//{b}" + to("../ok"))), out="hello\n",
             log=[f"https://{a}" + to(f"//{b}" + to("../ok")), f"https://{b}" + to("../ok"),
                  f"https://{b}/ok"]),
        Case("301, 303, 307 and 308 are followed",
             fetch(url=c.https + to(to(to(to("/ok", 308), 307), 303), 301)), out="hello\n"),
        Case("300 is not a redirect", fetch(url=c.https + to("/ok", 300)),
             err="kt4-fetch: HTTP status 300\n", rc=1),
        Case("redirect status without Location", fetch("-S", url=f"{c.https}/noloc"),
             err="HTTP/1.1 302 Found\nkt4-fetch: HTTP status 302\n", rc=1),
        Case("Location that does not parse", fetch(url=c.https + to("https://exa mple/")),
             err='kt4-fetch: failed to parse Location header "https://exa mple/"\n', rc=1),
        Case("-S shows the final status only", fetch("-S", url=f"{c.https}/redirect/2"),
             out="end of chain\n", err="HTTP/1.1 200 OK\n"),
        Case("Authorization stays behind when leaving the auth origin",
             fetch(*auth, "-auth-origin", c.https, url=c.https + to(f"{c.https6}/echo")),
             out=echo(b), log=[f"https://{a}" + to(f"{c.https6}/echo") + " Authorization=Bearer t",
                               f"https://{b}/echo"]),
        Case("Authorization again back at the auth origin",
             fetch(*auth, "-auth-origin", c.https, url=c.https + back),
             out=echo(a, "Authorization: Bearer t\n"),
             log=[f"https://{a}{back} Authorization=Bearer t",
                  f"https://{b}" + to(f"{c.https}/echo"),
                  f"https://{a}/echo Authorization=Bearer t"]),
        Case("Authorization first sent on a redirect into the auth origin",
             fetch(*auth, "-auth-origin", c.https, url=c.https6 + to(f"{c.https}/echo")),
             out=echo(a, "Authorization: Bearer t\n"),
             log=[f"https://{b}" + to(f"{c.https}/echo"), f"https://{a}/echo Authorization=Bearer t"]),
        Case("credentials kept on the same host",
             fetch(*creds, "-auth-origin", c.https, url=c.https + to("/echo")),
             out=echo(a, all_creds),
             log=[f"https://{a}" + to("/echo") + logged, f"https://{a}/echo" + logged]),
        Case("credentials other than Authorization dropped for another host",
             fetch(*creds, "-auth-origin", c.https6, url=c.https + to(f"{c.https6}/echo")),
             out=echo(b, "Authorization: Bearer t\nX-Other: kept\n"),
             log=[f"https://{a}" + to(f"{c.https6}/echo") + others,
                  f"https://{b}/echo Authorization=Bearer t"]),
        Case("dropped credentials stay dropped back on the first host",
             fetch(*creds, "-auth-origin", c.https, url=c.https + back),
             out=echo(a, "Authorization: Bearer t\nX-Other: kept\n")),
    ]


def timing(c):
    existing = c.file("stalled.txt")
    fifo = c.file("stalled.fifo")
    first = bytes(next(server.body_chunks(300000)))

    def fifo_kept():
        return None if stat.S_ISFIFO(os.lstat(fifo).st_mode) else "the FIFO was replaced"

    def terminate_once_writing(proc):
        fetchlib.wait_for(lambda: any(n.startswith(".kt4-fetch-") for n in os.listdir(c.tmp)),
                          "the temporary file")
        proc.send_signal(signal.SIGTERM)

    # The moment the temporary file is made, before the program has noted
    # it: strace stops the program (SIGSTOP) as the openat that makes it
    # returns, and the row sends SIGTERM and SIGCONT only then.  Which
    # openat that is, the same command tells under strace first, ended by
    # a short timeout.
    calls = c.file("calls")

    def held_at_the_temporary_file(cmd):
        timeout = cmd.index("-T") + 1
        counting = [*cmd[:timeout], "1", *cmd[timeout + 1:]]
        subprocess.run([STRACE, "-qq", "-o", calls, "-e", "trace=openat", *counting],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(calls) as f:
            opens = f.read().splitlines()
        os.unlink(calls)
        nth = next(i for i, line in enumerate(opens, 1) if "/.kt4-fetch-" in line)
        return [STRACE, "-qq", "-o", calls, "-e", "trace=openat",
                "-e", f"inject=openat:signal=SIGSTOP:when={nth}", *cmd]

    def terminate_while_held(proc):
        def stopped():
            with open(calls) as f:
                return "stopped by SIGSTOP" in f.read()
        fetchlib.wait_for(lambda: os.path.exists(calls) and stopped(), "the stop")
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            tool = int(f.read().split()[0])
        os.kill(tool, signal.SIGTERM)
        os.kill(tool, signal.SIGCONT)

    held = []
    if STRACE:
        held.append(Case("SIGTERM as the temporary file is made removes it, keeps the -O file",
                         ["-O", existing, "-T", "30", "-ca", c.ca, f"{c.https}/stall"],
                         rc=-signal.SIGTERM, before={existing: OLD}, after={existing: OLD},
                         wrap=held_at_the_temporary_file, during=terminate_while_held))
    return held + [
        Case("one timeout for the whole redirect chain",
             ["-T", "2", "-ca", c.ca, f"{c.https}/slowredirect/4?delay=0.8"],
             err="kt4-fetch: timed out after 2 s\n", rc=1),
        Case("slow chain within the timeout",
             ["-T", "20", "-ca", c.ca, f"{c.https}/slowredirect/2?delay=0.2"], out="slow end\n"),
        Case("trickling body within the timeout",
             ["-T", "20", "-ca", c.ca, f"{c.https}/trickle?pieces=4&delay=0.2"],
             out="piece 0\npiece 1\npiece 2\npiece 3\n"),
        # (Long enough for the first part to arrive on a loaded machine.)
        Case("the timeout covers the body", ["-T", "4", "-ca", c.ca, f"{c.https}/stall?size=300000"],
             out=first, err="kt4-fetch: timed out after 4 s\n", rc=1),
        Case("a stalled body leaves the -O file as it was",
             ["-O", existing, "-T", "1", "-ca", c.ca, f"{c.https}/stall"],
             err="kt4-fetch: timed out after 1 s\n", rc=1,
             before={existing: OLD}, after={existing: OLD}),
        Case("SIGTERM mid-body removes the temporary file, keeps the -O file",
             ["-O", existing, "-T", "30", "-ca", c.ca, f"{c.https}/stall"],
             rc=-signal.SIGTERM, before={existing: OLD}, after={existing: OLD},
             during=terminate_once_writing),
        Case("the timeout covers output that does not drain",
             ["-O", fifo, "-T", "2", "-ca", c.ca, f"{c.https}/big?size=8000000"],
             err="kt4-fetch: timed out after 2 s\n", rc=1,
             setup=lambda: os.mkfifo(fifo), check=fifo_kept),
    ]


def large_body(c):
    size = 200 << 20
    digest = hashlib.sha256()
    for piece in server.body_chunks(size, 4 << 20):
        digest.update(piece)
    want = Sha256(size, digest.hexdigest())
    path = c.file("large.bin")
    url = f"{c.https}/big?size={size}"

    def file_matches():
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while chunk := f.read(4 << 20):
                h.update(chunk)
        got = Sha256(os.path.getsize(path), h.hexdigest())
        os.unlink(path)
        return None if got == want else f"{path}: {fetchlib.describe(got)}, expected " \
                                        f"{fetchlib.describe(want)}"

    return [
        Case("200 MiB to a file", ["-O", path, "-ca", c.ca, url], check=file_matches),
        Case("200 MiB to a pipe", ["-ca", c.ca, url], out=want),
    ]


TABLES = {
    "flags": flags,
    "url_trust": url_and_trust,
    "tls": tls_versions,
    "responses": responses,
    "headers": headers,
    "redirects": redirects,
    "timing": timing,
    "large": large_body,
}

if __name__ == "__main__":
    sys.exit(fetchlib.main(TABLES))
