"""Helpers shared by the shell's tables: a case is a small script run by
"sh -c" (or a script file, or standard input), with its standard output,
standard error and status compared byte for byte."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case  # noqa: E402,F401


def S(name, script, out=b"", err=b"", status=0, **kw):
    """A case running script with sh -c."""
    return Case(name, ["sh", "-c", script], stdout=out, stderr=err, status=status, **kw)


def write_files(files):
    """A setup that writes {relative path: bytes or str} into the work
    directory (mode 0755 for names ending in .x)."""
    def setup(work):
        for rel, data in files.items():
            path = os.path.join(work, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            mode = "wb"
            with open(path, mode) as f:
                f.write(data.encode() if isinstance(data, str) else data)
            if rel.endswith(".x"):
                os.chmod(path, 0o755)
    return setup


def F(name, script, out=b"", err=b"", status=0, args=(), files=None, **kw):
    """A case running script from the file s.sh in the work directory."""
    all_files = {"s.sh": script}
    all_files.update(files or {})
    return Case(name, ["sh", "s.sh", *args], stdout=out, stderr=err, status=status,
                setup=write_files(all_files), **kw)
