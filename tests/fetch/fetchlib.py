"""Harness for the kt4-fetch tests: throwaway certificates, loopback peers,
and a runner for tables of cases that compare standard output, standard error
and the exit status byte for byte.  Standard library only."""

import dataclasses
import difflib
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from pelharness import reachable_program, read_line  # noqa: E402
RUN_LIMIT = 60  # seconds any single run of the tool may take

# Lets the library speak TLS 1.0 and 1.1, so that refusing an old peer is
# left to the tool's own minimum.
LEGACY_OPENSSL_CONF = """\
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
"""


def openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Pki:
    """A server CA, an unrelated CA, a server certificate for 127.0.0.1, ::1
    and localhost, and a certificate valid for localhost only."""

    def __init__(self, root):
        self.dir = os.path.join(root, "pki")
        os.makedirs(self.dir)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"]
        for name, cn in (("ca", "Fetch Test CA"), ("ca2", "Unrelated Test CA")):
            openssl("req", "-x509", *ec, "-keyout", f"{name}.key", "-out", f"{name}.pem",
                    "-subj", f"/CN={cn}", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
        for name, san in (("server", "DNS:localhost,IP:127.0.0.1,IP:::1"),
                          ("localhost", "DNS:localhost")):
            openssl("req", "-x509", "-CA", "ca.pem", "-CAkey", "ca.key", *ec,
                    "-keyout", f"{name}.key", "-out", f"{name}.pem", "-subj", f"/CN={name}",
                    "-addext", f"subjectAltName={san}", "-addext", "basicConstraints=CA:FALSE",
                    cwd=self.dir)
        self.legacy_conf = self.path("legacy.cnf")
        with open(self.legacy_conf, "w") as f:
            f.write(LEGACY_OPENSSL_CONF)

    def path(self, name):
        return os.path.join(self.dir, name)

    def text(self, name):
        with open(self.path(name)) as f:
            return f.read()


def wait_for(predicate, what, limit=15):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def closed_port():
    """A port on 127.0.0.1 that nothing listens on (just released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peers:
    """The Python test server and any openssl s_server peers."""

    def __init__(self, root, pki):
        self.root = root
        self.pki = pki
        self.procs = []
        self.log = os.path.join(root, "requests.log")
        open(self.log, "w").close()
        server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "server.py"), "--cert", pki.path("server.pem"),
             "--key", pki.path("server.key"), "--log", self.log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(server)
        line = read_line(server.stdout, "the test server's ports", end_ok=True)
        if not line:
            raise RuntimeError("the test server did not start")
        ports = json.loads(line)
        self.https_port = ports["https"]
        self.http_port = ports["http"]
        self.www = os.path.join(root, "www")
        os.makedirs(self.www)
        with open(os.path.join(self.www, "hello.txt"), "w") as f:
            f.write("hello from s_server\n")
        self.s_servers = {}

    def s_server(self, *options, cert="server", legacy=False):
        """An openssl s_server on 127.0.0.1 serving files from www/; returns
        its port."""
        key = (options, cert, legacy)
        if key in self.s_servers:
            return self.s_servers[key]
        out = os.path.join(self.root, f"s_server.{len(self.s_servers)}.out")
        env = dict(os.environ)
        if legacy:
            env["OPENSSL_CONF"] = self.pki.legacy_conf
        with open(out, "w") as f:
            proc = subprocess.Popen(
                ["openssl", "s_server", "-accept", "127.0.0.1:0", "-WWW",
                 "-cert", self.pki.path(cert + ".pem"), "-key", self.pki.path(cert + ".key"),
                 *options],
                cwd=self.www, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                env=env)
        self.procs.append(proc)

        def accepted():
            if proc.poll() is not None:
                raise RuntimeError(f"openssl s_server {' '.join(options)} exited")
            with open(out) as f:
                for line in f:
                    if line.startswith("ACCEPT "):
                        return int(line.rsplit(":", 1)[1])
            return None

        port = wait_for(accepted, "openssl s_server")
        self.s_servers[key] = port
        return port

    def log_clear(self):
        open(self.log, "w").close()

    def log_lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


@dataclasses.dataclass
class Case:
    name: str
    args: list
    out: object = ""       # expected stdout: str, bytes, or Sha256
    err: str = ""          # expected stderr
    rc: int = 0
    env: dict = None       # added to the tool's environment
    before: dict = None    # files to create first: path -> str/bytes
    after: dict = None     # files expected afterwards: path -> str/bytes, None = absent
    log: list = None       # expected request log of the test server
    stdout: str = None     # a file to use as standard output
    certs: str = None      # directory bind-mounted over /etc/ssl/certs in a mount namespace
    user: bool = False     # run without privileges (as nobody when root)
    umask: int = 0o022
    setup: object = None   # callable run before the tool
    during: object = None  # callable given the running tool's Popen, in a thread
    wrap: object = None    # callable given the command, returning the one to run (under strace)
    check: object = None   # extra check: callable returning an error text or None


CLOSED_PIPE = "closed pipe"  # Case.stdout: a pipe nobody reads from


@dataclasses.dataclass
class Sha256:
    size: int
    digest: str


def describe(data):
    if isinstance(data, Sha256):
        return f"{data.size} bytes, sha256 {data.digest}"
    return data


def unshare_prefix():
    """The command that runs a shell in a new mount namespace, or None."""
    for prefix in (["unshare", "--mount"], ["unshare", "--mount", "--map-root-user"]):
        try:
            r = subprocess.run(prefix + ["sh", "-c", "mount --bind / /mnt"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if r.returncode == 0:
            return prefix
    return None


class Runner:
    def __init__(self, tool, peers, tmp):
        self.tool = tool
        self.peers = peers
        self.tmp = tmp
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self._unshare = False

    def base_env(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}

    def command(self, case):
        cmd = [self.tool, *case.args]
        if case.user and os.geteuid() == 0:
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   reachable_program(self.tool), *case.args]
        if case.certs is not None:
            if self._unshare is False:
                self._unshare = unshare_prefix()
            if self._unshare is None:
                return None
            cmd = [*self._unshare, "sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$@"',
                   case.certs, *cmd]
        if case.wrap:
            cmd = case.wrap(cmd)
        return cmd

    def execute(self, cmd, case):
        """Runs the tool; returns (stdout bytes or Sha256, stderr text, status)."""
        env = self.base_env()
        env.update(case.env or {})
        if case.stdout == CLOSED_PIPE:
            read_end, stdout = os.pipe()
            os.close(read_end)
        elif case.stdout:
            stdout = os.open(case.stdout, os.O_WRONLY)
        else:
            stdout = subprocess.PIPE
        try:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stdout,
                                    stderr=subprocess.PIPE, env=env,
                                    preexec_fn=lambda: os.umask(case.umask))
        finally:
            if case.stdout:
                os.close(stdout)
        err = []
        reader = threading.Thread(target=lambda: err.append(proc.stderr.read()))
        reader.start()
        if case.during:
            threading.Thread(target=case.during, args=(proc,), daemon=True).start()
        timer = threading.Timer(RUN_LIMIT, proc.kill)
        timer.start()
        digest, size, kept = hashlib.sha256(), 0, []
        try:
            if proc.stdout:
                while chunk := proc.stdout.read(1 << 20):
                    digest.update(chunk)
                    size += len(chunk)
                    if size <= 16 << 20:
                        kept.append(chunk)
            status = proc.wait()
        finally:
            timer.cancel()
            reader.join()
        out = b"".join(kept)
        if isinstance(case.out, Sha256) or size > len(out):
            out = Sha256(size, digest.hexdigest())
        return out, err[0].decode("utf-8", "replace"), status

    def run(self, case):
        if case.setup:
            case.setup()
        for path, content in (case.before or {}).items():
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
        cmd = self.command(case)
        if cmd is None:
            print(f"skip {case.name}: no mount namespace can be made here")
            self.skipped += 1
            return
        self.peers.log_clear()
        out, err, status = self.execute(cmd, case)
        want_out = case.out.encode() if isinstance(case.out, str) else case.out
        problems = []
        if out != want_out:
            problems.append(self.diff("stdout", describe(want_out), describe(out)))
        if err != case.err:
            problems.append(self.diff("stderr", case.err, err))
        if status != case.rc:
            problems.append(f"exit status {status}, expected {case.rc}")
        for path, content in (case.after or {}).items():
            problems += self.file_problems(path, content)
        leftovers = [n for n in os.listdir(self.tmp) if n.startswith(".kt4-fetch-")]
        if leftovers:
            problems.append(f"temporary files left behind: {leftovers}")
            for n in leftovers:
                os.unlink(os.path.join(self.tmp, n))
        if case.log is not None:
            got = self.peers.log_lines()
            if got != case.log:
                problems.append(self.diff("request log", "\n".join(case.log) + "\n",
                                          "\n".join(got) + "\n"))
        if case.check:
            if problem := case.check():
                problems.append(problem)
        if problems:
            self.failed += 1
            print(f"FAIL {case.name}\n  command: {cmd}")
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
        else:
            self.passed += 1
            print(f"ok   {case.name}")
        sys.stdout.flush()

    @staticmethod
    def file_problems(path, content):
        if content is None:
            return [f"{path} exists, expected it absent"] if os.path.lexists(path) else []
        if not os.path.exists(path):
            return [f"{path} is missing"]
        with open(path, "rb") as f:
            got = f.read()
        want = content.encode() if isinstance(content, str) else content
        return [] if got == want else [f"{path} holds {got[:200]!r}, expected {want[:200]!r}"]

    @staticmethod
    def diff(what, want, got):
        if isinstance(want, bytes) or isinstance(got, bytes):
            return f"{what}: got {got!r:.400}\n  expected {want!r:.400}"
        lines = difflib.unified_diff(str(want).splitlines(True), str(got).splitlines(True),
                                     "expected", "got")
        return f"{what} differs:\n" + "".join(lines)


def main(tables):
    """Runs the named tables: --fetch TOOL [--group NAME ...]."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--fetch", required=True, help="the kt4-fetch executable")
    ap.add_argument("--group", action="append", choices=sorted(tables))
    opts = ap.parse_args()
    tool = os.path.abspath(opts.fetch)
    root = tempfile.mkdtemp(prefix="kt4-fetch-test.")
    os.chmod(root, 0o755)  # the unprivileged cases need to reach it
    peers = None
    try:
        pki = Pki(root)
        peers = Peers(root, pki)
        tmp = os.path.join(root, "work")
        os.makedirs(tmp)
        os.chmod(tmp, 0o777)
        runner = Runner(tool, peers, tmp)
        for group in opts.group or sorted(tables):
            for case in tables[group](Context(tool, pki, peers, tmp)):
                runner.run(case)
    finally:
        if peers:
            peers.stop()
        shutil.rmtree(root, ignore_errors=True)
    summary = f"{runner.passed} passed, {runner.failed} failed"
    if runner.skipped:
        summary += f", {runner.skipped} skipped"
    print(summary)
    return 1 if runner.failed else 0


class Context:
    """What a table needs to write its cases: URLs of the peers, paths of the
    certificates, and a scratch directory."""

    def __init__(self, tool, pki, peers, tmp):
        self.tool = tool
        self.pki = pki
        self.peers = peers
        self.tmp = tmp
        self.ca = pki.path("ca.pem")
        self.ca2 = pki.path("ca2.pem")
        p, hp = peers.https_port, peers.http_port
        self.host4 = f"127.0.0.1:{p}"
        self.host6 = f"[::1]:{p}"
        self.https = f"https://{self.host4}"
        self.https6 = f"https://{self.host6}"
        self.https_local = f"https://localhost:{p}"
        self.http = f"http://127.0.0.1:{hp}"
        self.http6 = f"http://[::1]:{hp}"

    def file(self, name, content=None):
        """A path in the scratch directory, written when content is given."""
        path = os.path.join(self.tmp, name)
        if content is not None:
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
        return path

    def s_server(self, *options, cert="server", legacy=False):
        return f"https://127.0.0.1:{self.peers.s_server(*options, cert=cert, legacy=legacy)}"
