#!/usr/bin/env python3
# crontab: each case runs in a private mount namespace with its own
# /var/spool, so the spool it writes is the test's.  Another user's files
# go through "nobody"; the set-uid case runs a set-uid root copy of the
# toolbox as nobody (skipped under an emulator, which ignores the bit).
# ctest-labels: smoke
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import (usage, Case, main_args, run_table, ns_prefix,  # noqa: E402
                        have_namespaces, machine_of, PtySession)

args = main_args()
UNSHARE = shutil.which("unshare")
if not UNSHARE or not have_namespaces() or os.geteuid() != 0:
    print("needs root and namespaces: skipped")
    sys.exit(0)
ENOENT = os.strerror(2)
EACCES = os.strerror(13)
EEXIST = os.strerror(17)

PRELUDE = f"""
P={args.pelmora}
cd "$WORK"; chmod 755 .
mount -t tmpfs tmpfs /var/spool; mkdir -p /var/spool/cron/crontabs
S=/var/spool/cron/crontabs
ct() {{ "$P" crontab "$@"; echo "status $?"; }}
show() {{ for f in "$@"; do echo "== $f $(stat -c '%U %a' $S/$f 2>/dev/null)"; cat $S/$f; done; }}
"""


def case(name, script, stdout, stderr="", status=0):
    return Case(name, ns_prefix() + ["sh", "-c", PRELUDE + script], via_path=UNSHARE,
                stdout=stdout, stderr=stderr, status=status, timeout=60)


cases = [
    case("replace, list, remove",
         "ct -l; echo '* * * * * date' | ct -; ct -l; show root cron.update; "
         "printf '@daily x\\n' > tab; ct tab; show root; ct -d; ls $S; show cron.update",
         "status 1\nstatus 0\n* * * * * date\nstatus 0\n"
         "== root root 600\n* * * * * date\n== cron.update root 600\nroot\n"
         "status 0\n== root root 600\n@daily x\nstatus 0\ncron.update\n"
         "== cron.update root 600\nroot\nroot\nroot\n",
         stderr=f"crontab: can't open 'root': {ENOENT}\n"),
    # Another user's file is read with that user's rights; the files
    # written stay root's.
    case("another user",
         "printf '1 2 3 4 5 job\\n' > tab; chmod 600 tab; ct -u nobody tab; chmod 644 tab; "
         "ct -u nobody tab; show nobody cron.update; ct -u nobody -l; ct -u nosuch -l",
         "status 1\nstatus 0\n== nobody root 600\n1 2 3 4 5 job\n"
         "== cron.update root 600\nnobody\n1 2 3 4 5 job\nstatus 0\nstatus 1\n",
         stderr=f"crontab: can't open 'tab': {EACCES}\ncrontab: unknown user nosuch\n"),
    # The editor runs as the user on a copy; what it leaves is installed.
    case("edit",
         "printf '#!/bin/sh\\necho \"# edited by $(id -u) in $(pwd)\" >> \"$1\"\\n' > ed; "
         "chmod 755 ed; echo '@hourly old' | ct -u nobody -; "
         "EDITOR=$WORK/ed ct -u nobody -e; show nobody; ls /var/spool/cron; "
         "VISUAL=false ct -e; show root; EDITOR=$WORK/missing ct -e",
         "status 0\nstatus 0\n== nobody root 600\n@hourly old\n# edited by 65534 in /tmp\n"
         "crontabs\nstatus 0\n== root root 600\nstatus 0\n",
         stderr="crontab: can't change directory to '/nonexistent': " + ENOENT + "\n"
         "crontab: can't execute '{WORK}/missing': " + ENOENT + "\n"),
    # The temporary file of -e (the spool directory's name, a dot and the
    # pid; here a private spool given with -c) is made new: a link or a
    # file already at that name is left as it is.  The pid is known by
    # starting crontab with exec from a shell that made the entry first.
    case("edit never opens a name already there",
         "mkdir spool; echo secret > victim; chmod 600 victim; "
         "run() { sh -c \"$1\"' spool.$$; exec \"$0\" crontab -c spool -u nobody -e' \"$P\"; "
         "echo \"status $?\"; }; "
         "EDITOR=true run \"ln -s $WORK/victim\"; EDITOR=true run 'echo stale >'; "
         "stat -c '%U %a' victim; cat victim; for t in l f; do "
         "cat $(find . -maxdepth 1 -name 'spool.*' -type $t); done; ls spool",
         "status 1\nstatus 1\nroot 600\nsecret\nsecret\nstale\n",
         stderr=re.compile(f"(crontab: can't open '[^']*/spool\\.[0-9]+': {EEXIST}\n){{2}}")),
    case("usage rules",
         "ct -l -e; ct; ct a b; ct -r -l", "status 1\n" * 4,
         stderr=usage("crontab") * 4),
]

# crontab -e takes what the editor left under the temporary name, however
# it saved: a file renamed over the name is installed; a link, a name gone,
# a FIFO or a file of another user is refused and the old table stays.
# Either way the temporary name is gone afterwards.
EDIT_PRELUDE = ("mkdir spool; echo '@daily old' | ct -c spool -; rm spool/cron.update; "
                "echo '@daily other' > other; printf '#!/bin/sh\\n%s\\n' \"$EDIT\" > ed; "
                "chmod 755 ed; EDITOR=$WORK/ed ct -c spool -e; cat spool/root; ls; "
                "cat spool/cron.update 2>/dev/null; cat other")
REFUSED = "status 0\nstatus 1\n@daily old\ned\nother\nspool\n@daily other\n"
NOT_THE_USERS = re.compile("crontab: '[^']*/spool\\.[0-9]+' is not a regular file owned by root\n")
for name, editor, stdout, stderr in (
        ("edit saved by renaming a new file over the name",
         'sed s/old/new/ "$1" > "$1.t" && mv "$1.t" "$1"',
         "status 0\nstatus 0\n@daily new\ned\nother\nspool\nroot\n@daily other\n", ""),
        ("edit leaving a link is refused", 'rm "$1"; ln -s "$WORK/other" "$1"', REFUSED,
         NOT_THE_USERS),
        ("edit removing the file is refused", 'rm "$1"', REFUSED,
         re.compile(f"crontab: can't open '[^']*/spool\\.[0-9]+': {ENOENT}\n")),
        ("edit leaving a FIFO is refused", 'rm "$1"; mkfifo "$1"', REFUSED, NOT_THE_USERS),
        ("edit leaving another user's file is refused",
         'cp "$WORK/other" "$1.t"; chown 65534 "$1.t"; mv "$1.t" "$1"', REFUSED, NOT_THE_USERS)):
    cases.append(Case(name, ns_prefix() + ["sh", "-c", PRELUDE + EDIT_PRELUDE], via_path=UNSHARE,
                      env={"EDIT": editor}, stdout=stdout, stderr=stderr, timeout=60))


def edit_with_vi(work, result):
    """crontab -e with the toolbox's vi (the default editor) on a terminal:
    the first line deleted, a line put above, :wq."""
    spool = os.path.join(work, "spool")
    command = ["sh", "-c", 'unset VISUAL EDITOR; exec "$0" crontab -c spool -e', args.pelmora]
    s = PtySession(command, executable="/bin/sh", cwd=work,
                   env={"EXINIT": "", "TERM": "vt100", "LC_ALL": "C"})
    try:
        s.expect(b"@weekly kept")
        s.send("dd")
        s.send("O@hourly fresh\x1b:wq\r")
        status = s.wait()
    finally:
        s.kill()
    with open(os.path.join(spool, "root"), "rb") as f:
        table = f.read()
    left = sorted(n for n in os.listdir(work) if n.startswith("spool."))
    if (status, table, left) != (0, b"@hourly fresh\n@weekly kept\n", []):
        return f"status {status}, table {table!r}, left behind {left}"
    return None


cases.append(case("edit with the toolbox's vi on a terminal",
                  "mkdir spool; printf '@daily old\\n@weekly kept\\n' | ct -c spool -",
                  "status 0\n"))
cases[-1].check = edit_with_vi

if machine_of(args.pelmora) == os.uname().machine:
    cases.append(case(
        "set-uid run by an ordinary user",
        "cp $P pelmora; chmod 4755 pelmora; "
        "run() { setpriv --reuid 65534 --regid 65534 --clear-groups ./pelmora crontab \"$@\"; "
        "echo \"status $?\"; }; "
        "run -u root -l; run -c /tmp -l; run -l; echo '@daily mine' | run -; show nobody; run -l",
        "status 1\nstatus 1\nstatus 1\nstatus 0\n== nobody root 600\n@daily mine\n"
        "@daily mine\nstatus 0\n",
        stderr=f"crontab: you must be root\ncrontab: you must be root\n"
        f"crontab: can't open 'nobody': {ENOENT}\n"))

run_table(args, cases)
