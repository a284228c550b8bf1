#!/usr/bin/env python3
# wget against loopback peers this script runs: a Python HTTP server
# (request bytes, redirects, chunked bodies, bad lengths, 404, ranges), the
# same server as proxy (absolute-form and CONNECT), python3 -m http.server
# (ignores Range), openssl s_server for https through the built-in client
# and through the openssl helper, a TLS-wrapped server for redirects out of
# https, and pyftpdlib for ftp; the progress meter on a pty.  Servers that
# never read (some behind a loopback with small socket buffers) or read
# slowly, and proxies whose reply to CONNECT brings a byte more.
# ctest-labels: smoke
import base64
import hashlib
import os
import re
import select
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
sys.path.insert(0, os.path.dirname(__file__))
from pelharness import (Case, PtySession, have_namespaces, machine_of, main_args,  # noqa: E402
                        ns_prefix, read_line, run_table)
import httppeer  # noqa: E402
import tlspeers  # noqa: E402

args = main_args()
ARM = machine_of(args.pelmora).startswith("arm")
tmp = tempfile.TemporaryDirectory(prefix="pelt.wget.")
root = tmp.name
http = httppeer.HttpPeer()
H = f"127.0.0.1:{http.port}"
BODY = httppeer.BODY
BIG = httppeer.BIG
Q = ["wget", "-q"]


def conn(host=H):
    return f"Connecting to {host} ({host})\n"


def file_is(name, content):
    def check(work, result):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            return f"{name} missing"
        with open(path, "rb") as f:
            data = f.read()
        if data != content:
            return f"{name}: {len(data)} bytes, want {len(content)}"
        return None
    return check


def put(name, content):
    def setup(work):
        path = os.path.join(work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    return setup


def request(*lines, body=b""):
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


STD = [f"Host: {H}", "User-Agent: Wget", "Connection: close"]
cases = [
    Case("request bytes", Q + ["-O", "-", f"http://{H}/echo"],
         stdout=request("GET /echo HTTP/1.1", *STD)),
    Case("query right after the host", Q + ["-O", "-", f"http://{H}?x=1"],
         stdout=request("GET /?x=1 HTTP/1.1", *STD)),
    Case("query right after the host in a redirect",
         Q + ["-O", "-", f"http://{H}/goto?http://{H}?x=1"],
         stdout=request("GET /?x=1 HTTP/1.1", *STD)),
    Case("fragment right after the host", Q + ["-O", "-", f"http://{H}#top"],
         stdout=request("GET / HTTP/1.1", *STD)),
    Case("no scheme is http", Q + ["-O", "-", f"{H}/echo"],
         stdout=request("GET /echo HTTP/1.1", *STD)),
    Case("headers replace built-in ones",
         Q + ["-O", "-", "-U", "agent/1", "--header", "hOST: other", "--header", "X-A: b",
              f"http://{H}/echo"],
         stdout=request("GET /echo HTTP/1.1", "User-Agent: agent/1", "Connection: close",
                        "hOST: other", "X-A: b")),
    Case("basic auth from the url", Q + ["-O", "-", f"http://us%20er:p+w@{H}/echo"],
         stdout=request("GET /echo HTTP/1.1", *STD,
                        "Authorization: Basic " + base64.b64encode(b"us er:p w").decode())),
    Case("post data", Q + ["-O", "-", "--post-data", "a=1&b=2", f"http://{H}/echo"],
         stdout=request("POST /echo HTTP/1.1", *STD,
                        "Content-Type: application/x-www-form-urlencoded",
                        "Content-Length: 7", body=b"a=1&b=2")),
    Case("post file", Q + ["-O", "-", "--post-file", "{WORK}/form", f"http://{H}/echo"],
         setup=put("form", b"x=y"),
         stdout=request("POST /echo HTTP/1.1", *STD,
                        "Content-Type: application/x-www-form-urlencoded",
                        "Content-Length: 3", body=b"x=y")),
    Case("post data twice", ["wget", "--post-data", "a", "--post-data", "b", f"http://{H}/"],
         stderr=re.compile(r"[\s\S]*Usage: wget[\s\S]*"), status=1),
    Case("saved under the path's last name", ["wget", f"http://{H}/dir/file.txt"], stderr=None,
         check=file_is("file.txt", BODY)),
    Case("index.html and -P", Q + ["-P", "{WORK}/sub", f"http://{H}/dir/"],
         setup=put("sub/.keep", b""), check=file_is("sub/index.html", BODY)),
    Case("existing file without -O", ["wget", "-q", f"http://{H}/hello"],
         setup=put("hello", b"old"), stderr="wget: can't open 'hello': File exists\n",
         status=1, check=file_is("hello", b"old")),
    Case("resume with -c", Q + ["-c", f"http://{H}/range"], setup=put("range", BIG[:1000]),
         check=file_is("range", BIG)),
    Case("chunked body", Q + [f"http://{H}/chunked"], check=file_is("chunked", BIG)),
    Case("100 continue is skipped", Q + ["-O", "-", f"http://{H}/continue"], stdout=b"ok\n"),
    Case("15 redirects are followed", Q + ["-O", "-", f"http://{H}/redirect/15"],
         stdout=b"end of the chain\n"),
    Case("the 16th redirect is refused", Q + ["-O", "-", f"http://{H}/redirect/16"],
         stderr="wget: too many redirections\n", status=1),
    Case("404", Q + ["-O", "-", f"http://{H}/missing"],
         stderr="wget: server returned error: HTTP/1.1 404 Not Found\n", status=1),
    Case("bad content length", Q + ["-O", "-", f"http://{H}/badlen"],
         stderr="wget: content-length 12abc is garbage\n", status=1),
    Case("unknown transfer encoding", Q + ["-O", "-", f"http://{H}/gzip"],
         stderr="wget: transfer encoding 'gzip' is not supported\n", status=1),
    Case("short body", Q + ["-O", "x", f"http://{H}/short"],
         stderr="wget: connection closed prematurely\n", status=1, check=file_is("x", b"0123456789")),
    Case("spider", ["wget", "--spider", f"http://{H}/hello"],
         stderr=conn() + "remote file exists\n"),
    Case("not a url", ["wget", "gopher://h/x"], stderr="wget: not an http or ftp url: gopher://h/x\n",
         status=1),
    Case("messages and the meter off a terminal", ["wget", "-O", "out", f"http://{H}/hello"],
         stderr=re.compile(re.escape(conn() + "saving to 'out'\n") +
                           r"(out +0% [^\n]*\n)?out +100% [^\n]*\n'out' saved\n"),
         check=file_is("out", BODY)),
    Case("log file", ["wget", "-o", "{WORK}/log", "-O", "-", f"http://{H}/hello"], stdout=BODY,
         stderr=b"",
         check=lambda w, r: None if open(os.path.join(w, "log")).read() ==
         conn() + "writing to stdout\nwritten to stdout\n" else "log: " + open(os.path.join(w, "log")).read()),
]

# Proxies: absolute-form for http, CONNECT for https.
proxy = httppeer.HttpPeer()
P = f"127.0.0.1:{proxy.port}"
cases += [
    Case("http through a proxy", Q + ["-O", "-", "http://example.invalid/x"],
         env={"http_proxy": f"http://pu:pp@{P}"},
         stdout=request("GET http://example.invalid/x HTTP/1.1", "Host: example.invalid",
                        "User-Agent: Wget", "Connection: close",
                        "Proxy-Authorization: Basic " + base64.b64encode(b"pu:pp").decode())),
    Case("post through a proxy", Q + ["-O", "-", "--post-data", "q", "http://example.invalid/x"],
         env={"http_proxy": f"http://{P}"},
         stdout=re.compile(r"POST http://example.invalid/x HTTP/1.1\r\n[\s\S]*")),
    Case("-Y off ignores the proxy", Q + ["-Y", "off", "-O", "-", f"http://{H}/hello"],
         env={"http_proxy": "http://127.0.0.1:1"}, stdout=BODY),
]

# Range ignored: python3 -m http.server answers 200 to a Range request.
www = os.path.join(root, "www")
os.makedirs(www)
with open(os.path.join(www, "plain.bin"), "wb") as f:
    f.write(BIG)
# -u: the line with the port comes at once whatever the environment says
# about buffering.
simple = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"],
                          cwd=www, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
line = read_line(simple.stdout, "python3 -m http.server's port")
SP = int(re.search(r"port (\d+)", line).group(1))
cases.append(Case("server ignores the range", ["wget", "-c", f"http://127.0.0.1:{SP}/plain.bin"],
                  setup=put("plain.bin", b"x" * 5000),
                  stderr=re.compile(r"[\s\S]*restart failed\n[\s\S]*'plain.bin' saved\n"),
                  check=file_is("plain.bin", BIG)))

# HTTPS: the built-in client (openssl off PATH) and the openssl helper.
pki = tlspeers.Pki(root, ["rsa2048", "selfsigned", "noname"])
servers = tlspeers.SServers(root, pki)
with open(os.path.join(servers.www, "data.bin"), "wb") as f:
    f.write(BIG)
NO_OPENSSL = os.path.join(root, "bin")
os.makedirs(NO_OPENSSL)
WITH_OPENSSL = os.path.join(root, "bin2")
os.makedirs(WITH_OPENSSL)
os.symlink(shutil.which("openssl"), os.path.join(WITH_OPENSSL, "openssl"))
CA = {"SSL_CERT_FILE": pki.path("ca.pem")}


def same_as(want):
    return lambda out: out == want

sport = servers.start("rsa2048")
self_port = servers.start("selfsigned")
# A certificate from the trusted CA that names no host.
noname_port = servers.start("noname")
tls_http = httppeer.HttpPeer(pki.path("rsa2048.pem"), pki.path("rsa2048.key"))
T = f"localhost:{tls_http.port}"
for label, path in (("built-in", NO_OPENSSL), ("openssl", WITH_OPENSSL)):
    env = dict(CA, PATH=path)
    cases += [
        Case(f"https {label}", Q + ["-O", "-", f"https://localhost:{sport}/data.bin"], env=env,
             stdout=same_as(BIG)),
        Case(f"https {label} by address", Q + ["-O", "-", f"https://127.0.0.1:{sport}/data.bin"],
             env=env, stdout=same_as(BIG)),
        Case(f"https {label} self-signed refused",
             Q + ["-O", "-", f"https://localhost:{self_port}/data.bin"], env=env, stdout=b"",
             stderr=re.compile(r"[\s\S]*wget: .*\n"), status=1),
        Case(f"https {label} --no-check-certificate",
             Q + ["--no-check-certificate", "-O", "-", f"https://localhost:{self_port}/data.bin"],
             env=env, stdout=same_as(BIG)),
        Case(f"https {label} a trusted certificate for another name refused",
             Q + ["-O", "-", f"https://localhost:{noname_port}/data.bin"], env=env, stdout=b"",
             stderr=re.compile(r"[\s\S]*wget: .*\n"), status=1),
    ]
cases += [
    Case("https built-in refusal message",
         Q + ["-O", "-", f"https://localhost:{self_port}/data.bin"],
         env=dict(CA, PATH=NO_OPENSSL),
         stderr=re.compile(r"wget: TLS certificate verification failed: no trusted issuer\n"
                           r"[\s\S]*"), status=1),
    Case("https built-in checks the URL's host",
         Q + ["-O", "-", f"https://localhost:{noname_port}/data.bin"],
         env=dict(CA, PATH=NO_OPENSSL),
         stderr=re.compile(r"wget: TLS certificate verification failed: name does not match\n"
                           r"[\s\S]*"), status=1),
    Case("https built-in --no-check-certificate skips the host check",
         Q + ["--no-check-certificate", "-O", "-", f"https://localhost:{noname_port}/data.bin"],
         env=dict(CA, PATH=NO_OPENSSL), stdout=same_as(BIG)),
    # Credentials stay on an https redirect to the same host, go on one to http.
    Case("redirect https to https keeps credentials",
         Q + ["-O", "-", f"https://u:p@{T}/goto?https://{T}/echo"],
         env=dict(CA, PATH=NO_OPENSSL),
         stdout=re.compile(r"GET /echo [\s\S]*Authorization: Basic dTpw\r\n[\s\S]*")),
    Case("redirect https to http drops credentials",
         Q + ["-O", "-", f"https://u:p@{T}/goto?http://localhost:{http.port}/echo"],
         env=dict(CA, PATH=NO_OPENSSL),
         stdout=lambda out: out.startswith(b"GET /echo") and b"Authorization" not in out),
]
# The built-in client's chain check: what each chain's issuers allow.
if not ARM:
    tlspeers.make_constrained_chains(pki)
for name, _, _, _, reason in [] if ARM else tlspeers.CONSTRAINED_CHAINS:
    url = f"https://localhost:{servers.start(name)}/data.bin"
    env = dict(CA, PATH=NO_OPENSSL)
    if reason:
        cases.append(Case(f"https built-in constraints refused {name}", Q + ["-O", "-", url],
                          env=env, stdout=b"", status=1, stderr=re.compile(
                              r"wget: TLS certificate verification failed: " + re.escape(reason)
                              + r"\n[\s\S]*")))
    else:
        cases.append(Case(f"https built-in constraints sound {name}", Q + ["-O", "-", url],
                          env=env, stdout=same_as(BIG)))
# The trusted certificate's own limits, another issuer of the same name,
# a leaf whose ECDSA signature has a SEQUENCE length in long form, and a
# search budget, through the built-in client.
WGET_ANCHOR_ROWS = {"root_expired", "pinned_signs", "root_nc_v6_excludes_host", "sig_long_form",
                    "right_ca_second", "rollover", "nc_too_costly"}
for name, reason in [] if ARM else tlspeers.make_anchor_chains(pki.dir):
    if name not in WGET_ANCHOR_ROWS:
        continue
    url = f"https://localhost:{servers.start(name)}/data.bin"
    env = {"SSL_CERT_FILE": pki.path(f"{name}.trust.pem"), "PATH": NO_OPENSSL}
    if reason:
        cases.append(Case(f"https built-in refused {name}", Q + ["-O", "-", url], env=env,
                          stdout=b"", status=1, stderr=re.compile(
                              r"wget: TLS certificate verification failed: " + re.escape(reason)
                              + r"\n[\s\S]*")))
    else:
        cases.append(Case(f"https built-in anchored {name}", Q + ["-O", "-", url], env=env,
                          stdout=same_as(BIG)))
for label, path in (("built-in", NO_OPENSSL), ("openssl", WITH_OPENSSL)):
    cases.append(Case(f"https through a proxy uses CONNECT ({label})",
                      Q + ["-O", "-", f"https://localhost:{sport}/data.bin"],
                      env=dict(CA, PATH=path, http_proxy=f"http://{P}"),
                      stdout=same_as(BIG),
                      check=lambda w, r: None if any(
                          x.startswith(b"CONNECT localhost:") for x in proxy.log()) and not any(
                          b"GET https:" in x for x in proxy.log()) else repr(proxy.log())))

# ftps: TLS from the first byte on control and data connections.
ftps = httppeer.ImplicitFtps(pki.path("rsa2048.pem"), pki.path("rsa2048.key"), BIG)
ftps_untrusted = httppeer.ImplicitFtps(pki.path("selfsigned.pem"), pki.path("selfsigned.key"),
                                      BIG)
ftps_refusing = httppeer.ImplicitFtps(pki.path("rsa2048.pem"), pki.path("rsa2048.key"), BIG,
                                      prot_reply="534 not here")
cases += [
    Case("ftps", Q + ["-O", "-", f"ftps://localhost:{ftps.port}/f.bin"],
         env=dict(CA, PATH=NO_OPENSSL), stdout=same_as(BIG)),
    Case("ftps is not sent through a proxy", Q + ["-O", "-", f"ftps://u:p@localhost:{ftps.port}/f.bin"],
         env=dict(CA, PATH=NO_OPENSSL, ftp_proxy=f"http://{P}"), stdout=b"",
         stderr="wget: ftps through a proxy is not supported\n", status=1,
         check=lambda w, r: None if not any(b"ftps:" in x for x in proxy.log()) else repr(proxy.log())),
    Case("ftps refusing PROT P", Q + ["-O", "-", f"ftps://localhost:{ftps_refusing.port}/f.bin"],
         env=dict(CA, PATH=NO_OPENSSL), stdout=b"",
         stderr="wget: bad response to PROT P: 534 not here\n", status=1),
    Case("ftps untrusted", Q + ["-O", "-", f"ftps://localhost:{ftps_untrusted.port}/f.bin"],
         env=dict(CA, PATH=NO_OPENSSL), stdout=b"",
         stderr=re.compile(r"wget: TLS certificate verification failed: no trusted issuer\n"
                           r"[\s\S]*"), status=1),
]

# -S shows the dialogue; -T ends a silent server's download.
silent = tlspeers.FakeServer(lambda s, c: (tlspeers.recv_exact(c, 1 << 20)))
cases += [
    Case("server response", ["wget", "-q", "-S", "-O", "-", f"http://{H}/hello"], stdout=BODY,
         stderr="  HTTP/1.1 200 OK\n  Content-Length: 27\n  \n"),
    Case("time-out", ["wget", "-q", "-T", "1", "-O", "-", f"http://127.0.0.1:{silent.port}/"],
         stderr="wget: download timed out\n", status=1),
]

# FTP through pyftpdlib.
ftp_root = os.path.join(root, "ftp")
os.makedirs(ftp_root)
with open(os.path.join(ftp_root, "f.bin"), "wb") as f:
    f.write(BIG)
FTP_SERVER = r"""
import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.CRITICAL)
a = DummyAuthorizer()
a.add_anonymous(sys.argv[1], perm="elradfmwMT")
a.add_user("bob", "pw", sys.argv[1], perm="elradfmwMT")
a.add_user("nopw", "", sys.argv[1], perm="elr")
FTPHandler.authorizer = a
s = FTPServer(("127.0.0.1", 0), FTPHandler)
print(s.address[1], flush=True)
s.serve_forever()
"""
ftpd = subprocess.Popen(["/usr/bin/python3", "-W", "ignore", "-c", FTP_SERVER, ftp_root], stdout=subprocess.PIPE,
                        text=True)
FP = int(read_line(ftpd.stdout, "the ftp server's port"))
F = f"127.0.0.1:{FP}"
cases += [
    Case("ftp anonymous", Q + [f"ftp://{F}/f.bin"], check=file_is("f.bin", BIG)),
    Case("ftp user and password", Q + ["-O", "-", f"ftp://bob:pw@{F}/f.bin"], stdout=same_as(BIG)),
    Case("ftp user without a password", Q + ["-O", "-", f"ftp://nopw@{F}/f.bin"], stdout=same_as(BIG)),
    Case("ftp wrong password", Q + ["-O", "-", f"ftp://bob:no@{F}/f.bin"],
         stderr="wget: ftp login: 530 Authentication failed.\n", status=1),
    Case("ftp resume", Q + ["-c", f"ftp://{F}/f.bin"], setup=put("f.bin", BIG[:7777]),
         check=file_is("f.bin", BIG)),
    Case("ftp missing file", Q + ["-O", "x", f"ftp://{F}/none"],
         stderr="wget: bad response to RETR: 550 No such file or directory.\n", status=1),
]

# ftpget and ftpput.
cases += [
    Case("ftpget", ["ftpget", "-P", str(FP), "127.0.0.1", "local.bin", "f.bin"],
         check=file_is("local.bin", BIG)),
    Case("ftpget -c", ["ftpget", "-c", "-P", str(FP), "127.0.0.1", "f.bin"],
         setup=put("f.bin", BIG[:300]), check=file_is("f.bin", BIG)),
    Case("ftpget to stdout -v", ["ftpget", "-v", "-P", str(FP), "127.0.0.1", "-", "f.bin"],
         stdout=f"Connecting to 127.0.0.1 ({F})\n".encode() + BIG,
         stderr="ftpget: cmd USER anonymous\nftpget: cmd PASS tarnvel\nftpget: cmd TYPE I \n"
                "ftpget: cmd EPSV \nftpget: cmd SIZE f.bin\nftpget: cmd RETR f.bin\n"
                "ftpget: cmd QUIT \n"),
    Case("ftpget missing", ["ftpget", "-P", str(FP), "127.0.0.1", "-", "none"],
         stderr="ftpget: unexpected server response to RETR: 550 No such file or directory.\n",
         status=1),
    Case("ftpget bad login", ["ftpget", "-u", "bob", "-p", "x", "-P", str(FP), "127.0.0.1", "-",
                              "f.bin"],
         stderr="ftpget: unexpected server response to PASS: 530 Authentication failed.\n",
         status=1),
    Case("ftpput", ["ftpput", "-u", "bob", "--password", "pw", "-P", str(FP), "127.0.0.1",
                    "up.bin", "{WORK}/src"], setup=put("src", BIG[:5000]),
         check=lambda w, r: None if open(os.path.join(ftp_root, "up.bin"), "rb").read() ==
         BIG[:5000] else "upload differs"),
    Case("ftpput missing local file", ["ftpput", "-u", "bob", "-p", "pw", "-P", str(FP),
                                       "127.0.0.1", "x", "{WORK}/nothere"],
         stderr=re.compile(r"ftpput: can't open '.*/nothere': No such file or directory\n"),
         status=1),
]

# A server that closes the control connection at once.
closer = tlspeers.FakeServer(lambda s, c: c.sendall(b"220 hi\r\n"))
cases.append(Case("ftpget control closed", ["ftpget", "-P", str(closer.port), "127.0.0.1", "-",
                                            "f"],
                  stderr="ftpget: unexpected server response to USER: EOF\n", status=1))



# A server whose passive replies give the port with many leading zeros.
def padded_port_ftp(server, conn):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    data = None
    f = conn.makefile("rwb")

    def reply(text):
        f.write(text.encode() + b"\r\n")
        f.flush()

    reply("220 ready")
    for line in f:
        verb = line.decode().split(" ")[0].strip().upper()
        if verb == "USER":
            reply("331 password please")
        elif verb in ("PASS", "TYPE"):
            reply("230 ok" if verb == "PASS" else "200 ok")
        elif verb == "SIZE":
            reply(f"213 {len(BODY)}")
        elif verb == "EPSV":
            reply(f"229 Entering Extended Passive Mode (|||{'0' * 300}{listener.getsockname()[1]}|)")
            # A client that ended instead of connecting ends the session.
            if listener not in select.select([listener, conn], [], [])[0]:
                break
            data, _ = listener.accept()
        elif verb == "RETR":
            reply("150 here it comes")
            data.sendall(BODY)
            data.close()
            reply("226 done")
        elif verb == "QUIT":
            reply("221 bye")
            break
        else:
            reply("502 no")
    listener.close()


padded = tlspeers.FakeServer(padded_port_ftp)
cases += [
    Case("ftpget: a passive port with leading zeros",
         ["ftpget", "-P", str(padded.port), "127.0.0.1", "-", "f"], stdout=BODY),
    Case("ftp url: a passive port with leading zeros",
         Q + ["-O", "-", f"ftp://127.0.0.1:{padded.port}/f"], stdout=BODY),
]

# Servers that break the rules: an FTP server that never answers (also
# reached through a redirect), replies whose code is not three digits,
# over-long reply lines, a TLS record damaged in the middle of a body.
LONG = b"220 " + b"a" * 1000 + b"\r\n"
# The rest of a line longer than wget's buffer looks like a reply of its own.
LONGER = b"220 " + b"a" * 65531 + b"530 not a reply\r\n"
NOT_227 = {"EPSV": b"500 no\r\n",
           "PASV": b"20K Passive Mode (127,0,0,1,0,1)\r\n500 not really\r\n"}
long_greeting = tlspeers.FakeServer(httppeer.ftp_dialogue(BODY, greeting=LONG))
longer_greeting = tlspeers.FakeServer(httppeer.ftp_dialogue(BODY, greeting=LONGER))
not_227 = tlspeers.FakeServer(httppeer.ftp_dialogue(BODY, replies=NOT_227))
huge_status = tlspeers.FakeServer(httppeer.raw_reply(b"HTTP/1.1 4294967496 OK\r\n\r\nbody"))
damaged = tlspeers.FakeServer(tlspeers.damages_a_record(
    pki.path("rsa2048.pem"), pki.path("rsa2048.key"),
    b"HTTP/1.1 200 OK\r\n\r\n" + b"x" * 1000, b"y" * 500, b"z" * 500))
ftps_damaged = tlspeers.FakeServer(tlspeers.ftps_damages_a_data_record(
    pki.path("rsa2048.pem"), pki.path("rsa2048.key"), b"x" * 1000, b"y" * 500))
NOT_SAVED = r"(?![\s\S]*saved)(?![\s\S]*written)[\s\S]*"
cases += [
    Case("ftp time-out", Q + ["-T", "1", "-O", "-", f"ftp://127.0.0.1:{silent.port}/f"],
         stderr="wget: download timed out\n", status=1),
    Case("ftp time-out after a redirect",
         Q + ["-T", "1", "-O", "-", f"http://{H}/goto?ftp://127.0.0.1:{silent.port}/f"],
         stderr="wget: download timed out\n", status=1),
    Case("ftp reply code of three digits",
         Q + ["-O", "-", f"ftp://127.0.0.1:{not_227.port}/f"],
         stderr="wget: bad response to PASV: 500 not really\n", status=1),
    Case("ftpget: reply code of three digits",
         ["ftpget", "-P", str(not_227.port), "127.0.0.1", "-", "f"],
         stderr="ftpget: unexpected server response to PASV: 500 not really\n", status=1),
    Case("ftp long greeting", Q + ["-O", "-", f"ftp://127.0.0.1:{longer_greeting.port}/f"],
         stdout=BODY),
    Case("ftpget: long greeting",
         ["ftpget", "-P", str(long_greeting.port), "127.0.0.1", "-", "f"], stdout=BODY),
    Case("http status too large", Q + ["-O", "-", f"http://127.0.0.1:{huge_status.port}/"],
         stderr="wget: server returned error: HTTP/1.1 4294967496 OK\n", status=1),
    Case("https body cut by a damaged record (built-in)",
         ["wget", "-O", "-", f"https://localhost:{damaged.port}/"],
         env=dict(CA, PATH=NO_OPENSSL), stdout=b"x" * 1000,
         stderr=re.compile(NOT_SAVED + r"wget: TLS record integrity check failed\n[\s\S]*"),
         status=1),
    Case("https body cut by a damaged record (openssl)",
         ["wget", "-O", "-", f"https://localhost:{damaged.port}/"],
         env=dict(CA, PATH=WITH_OPENSSL), stdout=lambda out: len(out) <= 1000,
         stderr=re.compile(NOT_SAVED + r"wget: TLS connection failed\n"), status=1),
    Case("ftps data cut by a damaged record",
         ["wget", "-O", "-", f"ftps://localhost:{ftps_damaged.port}/f"],
         env=dict(CA, PATH=NO_OPENSSL), stdout=b"x" * 1000,
         stderr=re.compile(NOT_SAVED + r"wget: TLS record integrity check failed\n[\s\S]*"),
         status=1),
]


# A TLS server that stalls in the handshake: when wget gives up (-T) or
# is killed, its TLS helper ends with it.
def helpers_ended(server):
    def check(work, result):
        owners = tlspeers.wait_for(lambda: server.captured and server.captured[-1] or None,
                                   "the helper's pid")
        try:
            tlspeers.wait_for(lambda: not any(map(tlspeers.is_running, owners)),
                              "the helper's end", limit=20)
        except RuntimeError:
            return f"still running: {owners}"
        return None
    return check


stallers = {}
for label, path in (("built-in", NO_OPENSSL), ("openssl", WITH_OPENSSL)):
    stallers[label] = tlspeers.FakeServer(tlspeers.stalls_after_client_hello)
    cases.append(Case(f"https time-out ends the TLS helper ({label})",
                      Q + ["-T", "1", "-O", "-", f"https://localhost:{stallers[label].port}/"],
                      env=dict(CA, PATH=path), stderr="wget: download timed out\n", status=1,
                      check=helpers_ended(stallers[label])))


# Servers that take the request and never read it: -T ends a write that
# moves nothing, and no TLS helper outlives wget.  The rows would hang on
# a wget without the guard; their long time-out is only the harness's.
TLS_SERVER = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
TLS_SERVER.load_cert_chain(pki.path("rsa2048.pem"), pki.path("rsa2048.key"))
MANY = b"f=" + b"a" * (16 << 20)
deaf = tlspeers.FakeServer(httppeer.never_reads())
cases.append(Case("post-file to a server that never reads",
                  Q + ["-T", "3", "-O", "-", "--post-file", "{WORK}/form",
                       f"http://127.0.0.1:{deaf.port}/"],
                  setup=put("form", MANY), stderr="wget: download timed out\n", status=1,
                  timeout=60, check=helpers_ended(deaf)))
for label, path in (("built-in", NO_OPENSSL), ("openssl", WITH_OPENSSL)):
    tls_deaf = tlspeers.FakeServer(httppeer.never_reads(TLS_SERVER))
    cases.append(Case(f"post-file to an https server that never reads ({label})",
                      Q + ["-T", "3", "-O", "-", "--post-file", "{WORK}/form",
                           f"https://localhost:{tls_deaf.port}/"],
                      env=dict(CA, PATH=path), setup=put("form", MANY),
                      stderr="wget: download timed out\n", status=1, timeout=60,
                      check=helpers_ended(tls_deaf)))


# A server that reads the body in pieces with pauses between them, all
# the pauses together longer than -T, each far shorter (a twenty-fourth of
# it, so that a loaded machine does not stretch one past it): an upload
# that moves is not a time-out.
def reads_slowly(piece, pause):
    def handler(server, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            head += conn.recv(65536)
        head, _, body = head.partition(b"\r\n\r\n")
        left = int(re.search(rb"Content-Length: (\d+)", head).group(1)) - len(body)
        while left > 0:
            time.sleep(pause)
            got = tlspeers.recv_exact(conn, min(piece, left))
            if not got:
                return
            left -= len(got)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
    return handler


# A small receive buffer keeps most of the body out of the server's
# kernel: wget's sending then lasts through some thirty pauses.
slow_reader = tlspeers.FakeServer(reads_slowly(1 << 19, 0.25))
slow_reader.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
cases.append(Case("post-file to a server that reads slowly",
                  Q + ["-T", "6", "-O", "-", "--post-file", "{WORK}/form",
                       f"http://127.0.0.1:{slow_reader.port}/"],
                  setup=put("form", MANY), stdout=b"ok\n", timeout=60))

# A request of 100 kB fills a loopback with small socket buffers, in
# namespaces of their own (httppeer.py run as a script): the post data,
# the CONNECT request (for a long host name) and an FTP command (for a long
# path) to servers that never read.
LONG_NAME = "a" * 100000
if have_namespaces():
    SMALL = os.path.join(root, "small-buffers")
    inside = [sys.executable, os.path.abspath(httppeer.__file__), args.pelmora]
    with open(SMALL, "w") as f:
        f.write(f"#!/bin/sh\nexec {shlex.join(ns_prefix(pid=True, net=True) + inside)} \"$@\"\n")
    os.chmod(SMALL, 0o755)
    cases += [Case(f"{name} to a server that never reads (small buffers)",
                   Q + ["-T", "2", "-O", "-", *argv], env=env, via_path=SMALL,
                   stderr="wget: download timed out\n", status=1, timeout=60)
              for name, argv, env in (
                  ("post-data", ["--post-data", LONG_NAME,
                                 f"http://127.0.0.1:{httppeer.SMALL_HTTP}/"], None),
                  ("CONNECT", [f"https://{LONG_NAME}/"],
                   {"http_proxy": f"http://127.0.0.1:{httppeer.SMALL_HTTP}"}),
                  ("FTP command", [f"ftp://127.0.0.1:{httppeer.SMALL_FTP}/{LONG_NAME}"], None))]
else:
    print("namespaces unavailable: the small-buffer cases are skipped")


# A proxy whose reply to CONNECT comes in one piece with the start of the
# tunnel (extra), which then leads to the https server or ends there.
def answers_connect(extra, upstream_port):
    def handler(server, conn):
        if not httppeer.HttpPeer._read_request(None, conn):
            return
        upstream = upstream_port and socket.create_connection(("127.0.0.1", upstream_port))
        conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + extra)
        if upstream:
            httppeer.HttpPeer._pipe(conn, upstream)
            return
        # The end of the stream, and no reset: the ClientHello is read, not
        # left unread when the connection closes.
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(4096):
            pass
    return handler


# The byte reaches the TLS client as the first of the server's.
NOT_A_RECORD = re.compile(r"wget: got bad TLS record \(len:\d+\) while expecting handshake "
                          r"record\n 58 16 03 03 [\s\S]*")
# The helper ends at the short read.  wget sends its request while the
# helper starts: when the helper has already ended by then (a loaded
# machine), that send fails too.
HELPER_ENDED = re.compile(r"wget: short read, have only 1\n(wget: write error: Broken pipe\n)?")
for name, extra, upstream_port, out, err, status in (
        ("a plain tunnel", b"", sport, same_as(BIG), b"", 0),
        ("a byte after the reply", b"X", sport, b"", NOT_A_RECORD, 1),
        ("a byte after the reply, then the end", b"X", None, b"", HELPER_ENDED, 1)):
    connect_proxy = tlspeers.FakeServer(answers_connect(extra, upstream_port))
    cases.append(Case(f"CONNECT: {name}", Q + ["-O", "-", f"https://localhost:{sport}/data.bin"],
                      env=dict(CA, PATH=NO_OPENSSL,
                               http_proxy=f"http://127.0.0.1:{connect_proxy.port}"),
                      stdout=out, stderr=err, status=status))

if ARM:
    keep = ("request bytes", "chunked body", "15 redirects", "https built-in", "ftpget")
    cases = [c for c in cases if c.name.startswith(keep) and "openssl" not in c.name]

failures = 0
if not ARM:
    # The progress meter on a terminal: one line redrawn, ended by a newline.
    with tempfile.TemporaryDirectory() as work:
        s = PtySession([args.pelmora, "wget", "-O", os.path.join(work, "o"), f"http://{H}/big"],
                       executable=args.pelmora)
        try:
            s.expect(re.compile(rb"\ro +100% \|\*+\|[^\r]*\r\n'"))
            status = s.wait()
            if status != 0:
                print(f"FAIL meter: status {status}")
                failures += 1
        except Exception as e:  # noqa: BLE001
            print(f"FAIL meter on a terminal: {e}")
            failures += 1

if not ARM and (not args.pattern or "killed" in args.pattern):
    # wget killed while its built-in TLS helper waits for the server.
    staller = tlspeers.FakeServer(tlspeers.stalls_after_client_hello)
    p = subprocess.Popen([args.pelmora, "wget", "-q", "-O", "-",
                          f"https://localhost:{staller.port}/"], executable=args.pelmora,
                         env=dict(os.environ, PATH=NO_OPENSSL), stdout=subprocess.DEVNULL)
    try:
        owners = tlspeers.wait_for(lambda: staller.captured and staller.captured[0],
                                   "the helper's pid")
        p.kill()
        p.wait()
        tlspeers.wait_for(lambda: not any(map(tlspeers.is_running, owners)),
                          "the helper's end", limit=20)
    except RuntimeError as e:
        print(f"FAIL wget killed ends its TLS helper: {e}")
        failures += 1

try:
    run_table(args, cases)
except SystemExit as e:
    servers.stop()
    simple.terminate()
    ftpd.terminate()
    sys.exit(1 if (e.code or failures) else 0)
