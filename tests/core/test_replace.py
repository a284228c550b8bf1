#!/usr/bin/env python3
# The applets that rewrite a file (sed -i, patch, dos2unix, unix2dos
# through a new file renamed over it; ed's w, sort -o and uniq's OUTPUT
# into the file itself) follow one rule set: the file keeps its owner,
# group and mode, set-id bits included; when it cannot keep the owner (an
# ordinary user rewriting another user's file in a directory open to all)
# it loses its set-id bits; writing does not cost the caller's own set-uid
# file its bit; an output file named on the command line must be writable
# by the caller; nothing is left beside the file.  Every rewriter, and
# crontab's spool file and depmod's lists, keeps the file's access control
# list and its other attributes; a list that cannot be copied to the new
# file stops the replacement with a message.
import os
import shlex
import stat
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (Case, have_namespaces, main_args, reachable_program,  # noqa: E402
                        run_table)

args = main_args()
EACCES = os.strerror(13)
# As root the cases also run as nobody: a copy that user can reach.
P = shlex.quote(reachable_program(args.pelmora) if os.geteuid() == 0 else args.pelmora)
OLD = "b\na\na\n"
PATCH = "--- f\n+++ f\n@@ -1,3 +1,3 @@\n-b\n+B\n a\n a\n"

# name, command run in the directory holding f, f's new content, whether
# it writes an output named on the command line (which must be writable).
REWRITERS = [
    ("sed -i", f"{P} sed -i s/b/B/ f", "B\na\na\n", False),
    ("patch", f"{P} patch f p.diff", "B\na\na\n", False),
    ("dos2unix", f"{P} unix2dos f && {P} dos2unix f", OLD, False),
    ("unix2dos", f"{P} unix2dos f", "b\r\na\r\na\r\n", False),
    ("ed w", f"printf '1s/b/B/\\nw\\nq\\n' | {P} ed -s f", "B\na\na\n", True),
    ("sort -o", f"{P} sort -o f f", "a\na\nb\n", True),
    ("uniq OUTPUT", f"{P} uniq f f", "b\na\n", True),
]


def setup(owner, mode, dir_mode=0o755):
    def make(work):
        d = os.path.join(work, "d")
        os.mkdir(d)
        os.chmod(d, dir_mode)
        with open(os.path.join(d, "p.diff"), "w") as f:
            f.write(PATCH)
        path = os.path.join(d, "f")
        with open(path, "w") as f:
            f.write(OLD)
        os.chown(path, *owner)
        os.chmod(path, mode)
    return make


def holds(text, owner, mode):
    def check(work, _result):
        d = os.path.join(work, "d")
        left = sorted(os.listdir(d))
        if left != ["f", "p.diff"]:
            return f"the directory holds {left}"
        path = os.path.join(d, "f")
        with open(path, newline="") as f:
            data = f.read()
        st = os.stat(path)
        got = (data, (st.st_uid, st.st_gid), stat.S_IMODE(st.st_mode))
        want = (text, owner, mode)
        return None if got == want else f"f is {got}, expected {want}"
    return check


def in_d(command, as_nobody=False):
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups " if as_nobody else ""
    return ["sh", "-c", f"cd d && {prefix}sh -c {shlex.quote(command)}"]


cases = []
if os.geteuid() == 0:
    for name, command, new, output in REWRITERS:
        cases.append(Case(
            f"{name} keeps owner, group and set-id bits", in_d(command), via_path="/bin/sh",
            setup=setup((1234, 5678), 0o6755), stdout=None,
            check=holds(new, (1234, 5678), 0o6755)))
        cases.append(Case(
            f"{name} of the caller's own set-uid file keeps the bit",
            in_d(command, as_nobody=True), via_path="/bin/sh", stdout=None,
            setup=setup((65534, 65534), 0o4755, dir_mode=0o777),
            check=holds(new, (65534, 65534), 0o4755)))
        nobody_case = dict(setup=setup((0, 0), 0o4755, dir_mode=0o777), stdout=None,
                           via_path="/bin/sh")
        if output:
            # Not the caller's to write: refused, the file stays root's.
            cases.append(Case(
                f"{name} refuses an output file the caller may not write",
                in_d(command, as_nobody=True), stderr=None, status=None,
                check=lambda work, r, chk=holds(OLD, (0, 0), 0o4755): chk(work, r) or (
                    None if EACCES.encode() in r.stderr else f"stderr {r.stderr!r}"),
                **nobody_case))
        else:
            # Rewritten (the directory allows it), but as the caller's file
            # without the set-uid bit.
            cases.append(Case(
                f"{name} by another user drops the set-id bits",
                in_d(command, as_nobody=True), check=holds(new, (65534, 65534), 0o755),
                **nobody_case))
else:
    print("not root: owner cases skipped")
    cases.append(Case("sed -i keeps the mode", ["sh", "-c", "cd d && " + REWRITERS[0][1]],
                      via_path="/bin/sh", setup=lambda w: (
                          os.mkdir(os.path.join(w, "d")),
                          open(os.path.join(w, "d", "f"), "w").write(OLD),
                          os.chmod(os.path.join(w, "d", "f"), 0o640)),
                      check=holds("B\na\na\n", (os.getuid(), os.getgid()), 0o640)))


# The access control list user::rw- user:65534:rw- group::r-- mask::rw-
# other::r-- as the kernel stores it: version 2, then each entry as tag,
# permissions and id, little-endian.
def acl_bytes(user=65534, mask=6, other=4):
    entries = [(0x01, 6, 0xffffffff), (0x02, 6, user), (0x04, 4, 0xffffffff),
               (0x10, mask, 0xffffffff), (0x20, other, 0xffffffff)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


ACL = "system.posix_acl_access"
LISTS = "lib/modules/9.8.7/"
# The list as it stays on a file of mode 0664: its mask is the group bits.
KEPT = (acl_bytes(), 0o664)
# name, command run in d, the file it rewrites there, its list and mode
# afterwards.
ATTRIBUTE_KEEPERS = [(name, command, "f", KEPT) for name, command, _new, _out in REWRITERS] + [
    ("shuf -o", f"{P} shuf -o f f", "f", KEPT),
    # A spool file is made private (0600): the list's mask and other
    # entries then grant nothing, its named user stays.
    ("crontab's spool file", f"{P} crontab -c spool tab", "spool/root",
     (acl_bytes(mask=0, other=0), 0o600)),
    ("depmod's modules.dep", f"{P} depmod -b . 9.8.7", LISTS + "modules.dep", KEPT),
]


def attribute(path, name):
    try:
        return os.getxattr(path, name)
    except OSError:
        return None


def attributes_setup(target, user=65534):
    def make(work):
        setup((os.getuid(), os.getgid()), 0o644)(work)
        d = os.path.join(work, "d")
        os.makedirs(os.path.join(d, "spool"))
        os.makedirs(os.path.join(d, LISTS))
        with open(os.path.join(d, "tab"), "w") as f:
            f.write("* * * * * true\n")
        path = os.path.join(d, target)
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(OLD)
        os.setxattr(path, ACL, acl_bytes(user))
        os.setxattr(path, "user.k", b"v")
    return make


def attributes_kept(target, kept):
    def check(work, _result):
        path = os.path.join(work, "d", target)
        got = (attribute(path, ACL), attribute(path, "user.k"),
               stat.S_IMODE(os.stat(path).st_mode))
        want = (kept[0], b"v", kept[1])
        return None if got == want else f"{target} has {got}, expected {want}"
    return check


def attributes_work():
    """Whether the temporary directory takes access lists and user attributes."""
    import tempfile
    with tempfile.NamedTemporaryFile() as f:
        try:
            os.setxattr(f.name, ACL, acl_bytes())
            os.setxattr(f.name, "user.k", b"v")
        except OSError:
            return False
    return True


if attributes_work():
    for name, command, target, kept in ATTRIBUTE_KEEPERS:
        cases.append(Case(f"{name} keeps the access list and attributes", in_d(command),
                          via_path="/bin/sh", setup=attributes_setup(target), stdout=None,
                          stderr=None, check=attributes_kept(target, kept)))
    if have_namespaces():
        # In a user namespace that maps root only, the list's user 1234
        # reads back as no user, which no file can be given: sed -i stops
        # and the file keeps its text and its list.
        def list_refused(work, result):
            path = os.path.join(work, "d", "f")
            with open(path) as f:
                text = f.read()
            got = (text, attribute(path, ACL), sorted(os.listdir(os.path.join(work, "d"))))
            want = (OLD, acl_bytes(1234), ["f", "lib", "p.diff", "spool", "tab"])
            return None if got == want else f"d holds {got}, expected {want}"
        cases.append(Case(
            "sed -i stops when the access list cannot be copied",
            ["unshare", "--map-root-user", "sh", "-c", f"cd d && {P} sed -i s/b/B/ f"],
            via_path="/usr/bin/unshare", setup=attributes_setup("f", 1234), status=1,
            stderr=f"sed: can't copy the ACL of 'f': {os.strerror(22)}\n",
            check=list_refused))
    # The directory's default list would give a new file user 65534's
    # access: a file that had no list gets none.
    def no_list(work, _result):
        path = os.path.join(work, "d", "f")
        got = (attribute(path, ACL), stat.S_IMODE(os.stat(path).st_mode))
        return None if got == (None, 0o644) else f"f has {got}"
    cases.append(Case(
        "sed -i gives a file without an access list none from its directory",
        in_d(f"{P} sed -i s/b/B/ f"), via_path="/bin/sh",
        setup=lambda w: (setup((os.getuid(), os.getgid()), 0o644)(w),
                         os.setxattr(os.path.join(w, "d"), "system.posix_acl_default",
                                     acl_bytes())),
        check=no_list))
else:
    print("no access lists or user attributes here: those cases skipped")

run_table(args, cases)
