#!/usr/bin/env python3
# Links an archive makes never lead its later members out of the target
# directory: tar -x, cpio -i (with and without -d), unzip, dpkg-deb -x/-X
# and rpm2cpio into cpio refuse a member whose way goes through a symbolic
# link the same archive made, go on with the rest and end with status 1;
# the links an archive may hold still come out.  Also unzip -o over a name
# that is a hard or symbolic link.
import gzip
import io
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, HERE)
from pelharness import Case, main_args, run, run_table  # noqa: E402
from archtools import ar_bytes, as_newc, as_tar, rpm_header  # noqa: E402

args = main_args()


def pel(argv, stdin=b"", cwd=None):
    return run(args.pelmora, argv, stdin, cwd=cwd)


# ---- Crafted archives: archtools' as_tar and as_newc, and zip, deb and rpm ---------------
# A member is (kind, name, argument): ("file", name, data), ("dir", name,
# None), ("sym", name, target) or ("hard", name, the member it links to).

def as_zip(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for kind, name, arg in members:
            info = zipfile.ZipInfo(name + "/" if kind == "dir" else name, (2020, 9, 13, 12, 26, 40))
            info.create_system = 3
            info.external_attr = {"file": 0o100644, "dir": 0o40755, "sym": 0o120777}[kind] << 16
            z.writestr(info, arg if kind == "file" else arg.encode() if kind == "sym" else b"")
    return buf.getvalue()


def as_deb(members):
    control = as_tar([("file", "./control", b"Package: demo\nVersion: 1\nArchitecture: all\n")])
    return ar_bytes([("debian-binary", b"2.0\n"), ("control.tar.gz", gzip.compress(control)),
                     ("data.tar.gz", gzip.compress(as_tar(members)))])


def as_rpm(members):
    lead = b"\xed\xab\xee\xdb\3\0\0\0" + b"\0" * 88
    return lead + rpm_header({}) + rpm_header({1125: (6, "gzip")}) + gzip.compress(as_newc(members))


# ---- The extractors, each run with out/ as the target ---------------------------------------

def via_rpm2cpio(cpio_argv):
    def extract(work):
        payload = pel(["rpm2cpio", "a.rpm"], cwd=work)
        if payload.status:
            return payload
        return pel(cpio_argv, payload.stdout, os.path.join(work, "out"))
    return extract


def from_file(name, argv, inside=False):
    def extract(work):
        return pel(argv, cwd=os.path.join(work, "out") if inside else work)
    return extract


def from_stdin(argv):
    def extract(work):
        with open(os.path.join(work, "a.cpio"), "rb") as f:
            return pel(argv, f.read(), os.path.join(work, "out"))
    return extract


# (label, applet that reports, maker, archive name, extractor, hard links held)
EXTRACTORS = {
    "tar -x": ("tar", as_tar, "a.tar", from_file("a.tar", ["tar", "-xf", "../a.tar"], True), True),
    "cpio -id": ("cpio", as_newc, "a.cpio", from_stdin(["cpio", "-id"]), True),
    "cpio -i": ("cpio", as_newc, "a.cpio", from_stdin(["cpio", "-i"]), True),
    "unzip": ("unzip", as_zip, "a.zip", from_file("a.zip", ["unzip", "-q", "a.zip", "-d", "out"]),
              False),
    "dpkg-deb -x": ("dpkg-deb", as_deb, "a.deb", from_file("a.deb", ["dpkg-deb", "-x", "a.deb", "out"]),
                    True),
    "dpkg-deb -X": ("dpkg-deb", as_deb, "a.deb", from_file("a.deb", ["dpkg-deb", "-X", "a.deb", "out"]),
                    True),
    "rpm2cpio | cpio -id": ("cpio", as_rpm, "a.rpm", via_rpm2cpio(["cpio", "-id"]), True),
    "rpm2cpio | cpio -i": ("cpio", as_rpm, "a.rpm", via_rpm2cpio(["cpio", "-i"]), True),
}

# Links an archive may hold: relative, absolute (into the outside
# directory, which nothing may then be written through), "../" and hard.
LEGIT = [("dir", "d", None), ("file", "f", b"secret\n"), ("sym", "rel", "f"),
         ("sym", "abs", "{WORK}/outside"), ("sym", "d/up", "../f"), ("hard", "hl", "f")]

# (chain, members after LEGIT, the member refused, the link on its way,
# extractors it is played against)
ALL = list(EXTRACTORS)
WITHOUT_LEADING_DIRS = ["cpio -i", "dpkg-deb -x", "dpkg-deb -X", "rpm2cpio | cpio -i"]
CHAINS = [
    ("a hard link through x -> y -> outside",
     [("sym", "x", "y"), ("sym", "y", "{WORK}/outside"), ("hard", "x/evil2", "f")],
     "x/evil2", "x", [e for e in ALL if EXTRACTORS[e][4]]),
    ("a symlink through x -> y -> outside",
     [("sym", "x", "y"), ("sym", "y", "{WORK}/outside"), ("sym", "x/evil", "{WORK}/elsewhere")],
     "x/evil", "x", ALL),
    ("a deferred symlink through a deferred x -> outside",
     [("sym", "x", "{WORK}/outside"), ("sym", "x/evil", "{WORK}/elsewhere")],
     "x/evil", "x", WITHOUT_LEADING_DIRS),
    ("a deferred hard link through a deferred x -> outside",
     [("sym", "x", "{WORK}/outside"), ("hard", "x/evil2", "f")],
     "x/evil2", "x", WITHOUT_LEADING_DIRS),
    ("a symlink through h, a hard link to x -> y -> outside",
     [("sym", "x", "y"), ("sym", "y", "{WORK}/outside"), ("hard", "h", "x"),
      ("sym", "h/evil", "{WORK}/elsewhere")],
     "h/evil", "h", ["dpkg-deb -x", "dpkg-deb -X"]),
]


def legit_out(work, hard):
    out = os.path.join(work, "out")
    want = {"rel": "f", "abs": os.path.join(work, "outside"), "d/up": "../f"}
    for name, target in want.items():
        p = os.path.join(out, name)
        if not os.path.islink(p) or os.readlink(p) != target:
            return f"link {name} missing or wrong"
    if open(os.path.join(out, "f"), "rb").read() != b"secret\n":
        return "f wrong"
    if hard and not os.path.samefile(os.path.join(out, "hl"), os.path.join(out, "f")):
        return "hard link hl missing"
    return None


def escape_case(chain, members, refused, via, label, before=None):
    applet, make, archive, extract, hard = EXTRACTORS[label]

    def check(work, _result):
        outside = os.path.join(work, "outside")
        os.makedirs(outside)
        os.makedirs(os.path.join(work, "out"))
        with open(os.path.join(outside, "keep"), "w") as f:
            f.write("keep\n")
        if before:
            before(work, os.path.join(work, "out"))
        held = [(k, n, a.replace("{WORK}", work) if isinstance(a, str) else a)
                for k, n, a in LEGIT + members if hard or k != "hard"]
        with open(os.path.join(work, archive), "wb") as f:
            f.write(make(held))
        r = extract(work)
        problems = []
        if os.listdir(outside) != ["keep"] or open(os.path.join(outside, "keep")).read() != "keep\n":
            problems.append(f"outside changed: {sorted(os.listdir(outside))}")
        extra = sorted(set(os.listdir(work)) - {archive, "out", "outside"})
        if extra:
            problems.append(f"made beside out/: {extra}")
        message = f"{applet}: skipping '{refused}': '{via}' is a symlink from the archive\n"
        if r.status != 1 or message.encode() not in r.stderr:
            problems.append(f"status {r.status}, stderr {r.stderr[-300:]!r}")
        problems.append(legit_out(work, hard))
        return "; ".join(p for p in problems if p) or None
    return Case(f"{label}: {chain}", ["true"], check=check)


cases = [escape_case(chain, members, refused, via, label)
         for chain, members, refused, via, labels in CHAINS for label in labels]


# Links that were in out/ before: where a link the archive makes through
# one of them lands, and a link the archive makes over one found on the
# way of an earlier member.  out/up leads outside.
def links_before(*pairs):
    """(name, target) pairs; a target None makes a directory."""
    def make(work, out):
        for name, target in pairs:
            if target is None:
                os.makedirs(os.path.join(out, name))
            else:
                os.symlink(target.replace("{WORK}", work), os.path.join(out, name))
    return make


# (chain, links in out/ before, members after LEGIT, refused, via, extractors)
CHAINS_BEFORE = [
    ("a link made through c -> a (there before) lies on a/l",
     links_before(("up", "{WORK}/outside"), ("c", "a")),
     [("dir", "a", None), ("file", "a/f1", b"1\n"), ("sym", "c/l", "up"),
      ("file", "a/l/evil", b"evil\n")],
     "a/l/evil", "a/l", ["tar -x", "cpio -id", "unzip"]),
    ("a link made over p (there before), found on the way of p/a",
     links_before(("up", "{WORK}/outside"), ("pd", None), ("p", "pd")),
     [("file", "p/a", b"1\n"), ("sym", "p", "up"), ("file", "p/evil", b"evil\n")],
     "p/evil", "p", ["tar -x"]),
    ("a link made beside ways found clean, then on a way",
     links_before(("up", "{WORK}/outside")),
     [("dir", "q", None), ("file", "q/a", b"1\n"), ("sym", "q2", "q"),
      ("file", "q2/b", b"2\n")],
     "q2/b", "q2", ["tar -x", "cpio -id", "unzip"]),
    # (a/x is found on the way of a/x/y under the name a/x, then replaced
    # by a link under the name c/x.)
    ("a link made through c -> a over a/x, found on the way of a/x/y",
     links_before(("a", None), ("a/z", "{WORK}/outside"), ("c", "a")),
     [("file", "a/x", b"1\n"), ("dir", "a/x/y", None), ("sym", "c/x", "z"),
      ("file", "a/x/evil", b"evil\n")],
     "a/x/evil", "a/x", ["tar -x"]),
]

cases += [escape_case(chain, members, refused, via, label, before)
          for chain, before, members, refused, via, labels in CHAINS_BEFORE for label in labels]


# ---- unzip -o over a name that is a link --------------------------------------------------

def overwrite_case(name, argv, before, stdin=b""):
    """out/ holds other ("mine") and name, made by before(out, work);
    the zip's member name ("new") must replace name alone."""
    def check(work, _result):
        out = os.path.join(work, "out")
        os.makedirs(os.path.join(work, "outside"))
        os.makedirs(out)
        with open(os.path.join(out, "other"), "w") as f:
            f.write("mine\n")
        before(out, work)
        with open(os.path.join(work, "a.zip"), "wb") as f:
            f.write(as_zip([("file", "name", b"new\n")]))
        r = pel(argv, stdin, work)
        p = os.path.join(out, "name")
        problems = []
        if r.status != 0:
            problems.append(f"status {r.status}: {r.stderr!r}")
        if os.path.islink(p) or not os.path.isfile(p) or open(p).read() != "new\n":
            problems.append("name not replaced by a file")
        if open(os.path.join(out, "other")).read() != "mine\n":
            problems.append("other rewritten")
        if os.listdir(os.path.join(work, "outside")):
            problems.append("outside changed")
        return "; ".join(problems) or None
    return Case(name, ["true"], check=check)


cases += [
    overwrite_case("unzip -o: a hard-linked name goes, the other name keeps its content",
                   ["unzip", "-qo", "a.zip", "-d", "out"],
                   lambda out, work: os.link(os.path.join(out, "other"), os.path.join(out, "name"))),
    overwrite_case("unzip answered y: a hard-linked name goes, the other name keeps its content",
                   ["unzip", "-q", "a.zip", "-d", "out"],
                   lambda out, work: os.link(os.path.join(out, "other"), os.path.join(out, "name")),
                   stdin=b"y\n"),
    overwrite_case("unzip -o: a symlink at the name is replaced, not followed",
                   ["unzip", "-qo", "a.zip", "-d", "out"],
                   lambda out, work: os.symlink("other", os.path.join(out, "name"))),
    overwrite_case("unzip -o: a dangling symlink into another directory is replaced",
                   ["unzip", "-qo", "a.zip", "-d", "out"],
                   lambda out, work: os.symlink(os.path.join(work, "outside", "made"),
                                                os.path.join(out, "name"))),
]

run_table(args, cases)
