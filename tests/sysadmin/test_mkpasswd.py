#!/usr/bin/env python3
# mkpasswd: hashes for each method with the salt given as -S or as the
# second operand, read from an operand, from standard input (-s) and from
# another descriptor (-P), compared byte for byte with openssl passwd and
# Python's crypt module; the prompt on a terminal; empty input; usage.
# ctest-labels: smoke
import os
import re
import shutil
import subprocess
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_pty, run_table, usage  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import crypt
    except ImportError:
        crypt = None

args = main_args()
OPENSSL = shutil.which("openssl")
FLAG = {"md5": "-1", "sha256": "-5", "sha512": "-6"}


def peer(method, password, salt):
    # openssl passwd cannot hash an empty password: crypt does it then.
    if method == "des" or not password:
        if crypt is None:
            return None
        prefix = {"des": "", "md5": "$1$", "sha256": "$5$", "sha512": "$6$"}[method]
        return (crypt.crypt(password, prefix + salt) + "\n").encode()
    if OPENSSL is None:
        return None
    return subprocess.run([OPENSSL, "passwd", FLAG[method], "-salt", salt, password],
                          check=True, stdout=subprocess.PIPE).stdout


cases = []
rows = [
    ("md5", "hello", "abcdefgh"),
    ("md5", "pässwörd with blanks", "x./Y9"),
    ("sha256", "hello", "saltsalt"),
    ("sha256", "", "0123456789ABCDEF"),
    ("sha512", "correct horse battery staple", "0123456789abcdef"),
    ("sha512", "p", "s"),
    ("des", "hello", "ab"),
    ("des", "longer than eight", "Z."),
]
for method, password, salt in rows:
    want = peer(method, password, salt)
    if want is None:
        continue
    tag = f"{method}-{salt}"
    cases += [
        Case(f"operand salt {tag}", ["mkpasswd", "-m", method, password, salt], stdout=want),
        Case(f"-S salt {tag}", ["mkpasswd", "-a", method, "-S", salt, password], stdout=want),
        Case(f"stdin {tag}", ["mkpasswd", "-s", f"--method={method}", f"--salt={salt}"],
             stdin=password + "\n", stdout=want),
        Case(f"-P 3 {tag}", ["sh", "-c", f'exec "$0" mkpasswd -P 3 -m {method} -S {salt} 3<&0 </dev/null',
                             args.pelmora],
             stdin=password + "\n", stdout=want, via_path="/bin/sh"),
    ]

sha256_prefix = re.compile(r"\$5\$[./0-9A-Za-z]{16}\$[./0-9A-Za-z]{43}\n")
cases += [
    # The default method is SHA-256 with a random salt.
    Case("default method", ["mkpasswd", "-s"], stdin="secret\n", stdout=sha256_prefix),
    Case("empty stdin prints nothing", ["mkpasswd", "-s"], stdin="", stdout=""),
    Case("too many operands", ["mkpasswd", "a", "b", "c"], stdout="",
         stderr=usage("mkpasswd"), status=1),
    Case("bad des salt", ["mkpasswd", "-m", "des", "pw", "!!"], stdout="",
         stderr="mkpasswd: bad salt\n", status=1),
]
if OPENSSL:
    # A salt longer than the method takes is cut as openssl cuts it.
    cases.append(Case("long md5 salt", ["mkpasswd", "-m", "md5", "pw", "abcdefghijkl"],
                      stdout=peer("md5", "pw", "abcdefgh")))


def prompt_case():
    """On a terminal the password is asked without echo."""
    if OPENSSL is None:
        return None
    out, status = run_pty([args.pelmora, "mkpasswd", "-m", "sha512", "-S", "ttysalt"],
                          [("expect", b"Password: "), ("send", b"typed secret\r")])
    want = peer("sha512", "typed secret", "ttysalt").strip()
    if status != 0 or want not in out or b"typed secret" in out:
        return f"prompt case: status {status}, output {out!r}"
    return None


problem = prompt_case()
if problem:
    print("FAIL " + problem)
    sys.exit(1)
run_table(args, cases)
