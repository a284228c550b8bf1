#!/usr/bin/python3
"""The armhf binary on the real ARM kernel gives what it gives under
qemu-arm's user-mode translation: every step below runs in the machine,
then again on the host under qemu-arm in a chroot holding the same files,
and output and status must agree byte for byte."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmlane import BASE_FILES, Boot, Disk, Nic, Step, applet_links, lane_args, run_boots  # noqa: E402

args = lane_args()

FILES = {
    "/lane/data/words": "pear\nApple\nbanana\nfig\nolive\n",
    "/lane/data/nums": "10\n9\n-3\n100\n2.5\n",
    "/lane/data/bin": bytes(range(0, 256, 7)),
    "/etc/hosts": "127.0.0.1 localhost\n192.0.2.7 lanebox lanebox.example\n",
}

COMMANDS = [
    "pelmora nosuch",
    "pelmora --list-full",
    "sort --help",
    "uname -m",
    "ls -l /lane/data/words /lane/data/nums",
    "ls /nonexistent",
    "cp -a /lane/data /tmp/copy",
    "stat -c %n:%a:%Y:%s:%U /tmp/copy/words /tmp/copy/bin",
    "sort -n /lane/data/nums",
    "sort -rf /lane/data/words",
    "sed s/a/A/2 /lane/data/words",
    "sed -n 2,3p /lane/data/words",
    "date -u -d @2147483648",
    "date -u -d 2038-01-19T03:14:08 +%s",
    "expr 2147483647 + 2",
    "factor 4294967297",
    "sha256sum /lane/data/words",
    "od -An -tx1 /lane/data/bin",
    "cut -c2-4 /lane/data/words",
    "hostname lanebox",
    "hostname -i",
    "sysctl kernel.ostype kernel.hostname",
    "sysctl -n kernel.hostname",
    "sysctl nosuch.key",
]

# The host side: the same tree, the same environment init gives its
# children, each command run directly (chrooted, so paths agree).
ENV = {"PATH": "/sbin:/usr/sbin:/bin:/usr/bin", "HOME": "/", "TERM": "vt102",
       "SHELL": "/bin/sh", "USER": "root"}


def host_results():
    root = tempfile.mkdtemp(prefix="pelxc.")
    try:
        for d in ("tmp", "dev", "proc"):
            os.makedirs(os.path.join(root, d))
        os.mknod(os.path.join(root, "dev", "null"), 0o20666, os.makedev(1, 3))
        os.makedirs(os.path.join(root, "bin"))
        shutil.copy(args.pelmora, os.path.join(root, "bin", "pelmora"))
        for d, n in applet_links(args.pelmora):
            os.makedirs(root + d, exist_ok=True)
            if not os.path.lexists(f"{root}{d}/{n}"):
                os.symlink("/bin/pelmora", f"{root}{d}/{n}")
        files = dict(BASE_FILES)
        files.update(FILES)
        for path, data in files.items():
            os.makedirs(os.path.dirname(root + path), exist_ok=True)
            with open(root + path, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
            os.utime(root + path, (0, 0))
        os.utime(root + "/lane/data", (0, 0))
        results = []
        # Each command runs in a UTS namespace of its own whose name is the
        # one the machine is given by "hostname lanebox", and a mount
        # namespace with /proc mounted in the tree, as in the machine.
        named = ('mount -t proc proc "$0/proc" && chroot "$0" /bin/hostname lanebox && '
                 'exec chroot "$0" "$@"')
        for cmd in COMMANDS:
            p = subprocess.run(["unshare", "--uts", "--mount", "--propagation", "private",
                                "sh", "-c", named, root] + cmd.split(),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV,
                               cwd="/", timeout=120)
            results.append((p.stdout.decode("latin-1"), p.returncode))
        return results
    finally:
        shutil.rmtree(root, ignore_errors=True)


expected = host_results()
STEPS = [Step("mount /proc", "mount -t proc proc /proc", output="", status=0)]
STEPS += [Step(cmd, cmd, output=out, status=status) for cmd, (out, status) in zip(COMMANDS, expected)]

# Name resolution without any C library file: a name from /etc/hosts and
# one that is nowhere.
STEPS += [
    Step("a name from /etc/hosts", "nc -w 1 lanebox.example 9",
         output="nc: can't connect to remote host (192.0.2.7): Network is unreachable\n",
         status=1),
    Step("a name that is nowhere", "nc -w 1 nosuch.invalid 9",
         output="nc: bad address 'nosuch.invalid'\n", status=1),
]

def check_modules(r):
    listed = r.steps["modules in the image"].output
    for m in ("net/dummy.ko.xz", "block/virtio_blk.ko.xz", "net/virtio_net.ko.xz",
              "net/net_failover.ko.xz", "core/failover.ko.xz"):
        if m not in listed:
            return f"{m} is not in the image"
    if not r.peer_outputs or "192.0.2.1/24" not in r.peer_outputs[0]:
        return f"the tap card's namespace was not there for the peer: {r.peer_outputs!r}"
    return None


# Shell script steps (the boot waits for the shell applet).
SCRIPT_STEPS = [
    Step("a script's output and status", script="echo out; echo err >&2; exit 3",
         output="out\nerr\n", status=3),
    Step("a script sees init's environment", script='echo "$TERM $PATH $$"',
         output=lambda o: o.startswith("vt102 /sbin:/usr/sbin:/bin:/usr/bin ")),
    Step("pipes and files", script="sort -r /lane/data/words | head -n 2 > /tmp/two; cat /tmp/two",
         output="pear\nolive\n"),
    # nc both ways over the machine's own loopback (the smoke set runs the
    # same exchanges under qemu-arm): the client retries until the listener
    # is there.
    Step("nc on loopback", script="ip link set lo up && { nc -l -p 7777 > /tmp/got & } && "
         "until echo over-loopback | nc -w 5 127.0.0.1 7777 2>/dev/null; do sleep 0.1; done; "
         "wait; cat /tmp/got", output="over-loopback\n"),
]

run_boots(args, [
    Boot("shell script steps", steps=SCRIPT_STEPS, files=FILES),
    Boot("applets on the real kernel match qemu-arm", steps=STEPS, files=FILES),
    # Disks and network cards bring their drivers (and what those depend
    # on) into the image; the machine boots with them attached.
    Boot("modules, disks and network cards travel with the machine", modules=["dummy"],
         disks=[Disk(size_mb=4)],
         nics=[Nic("hub"), Nic("hub"), Nic("tap", address="192.0.2.1/24")],
         peers=[["ip", "-br", "addr", "show", "dev", "tap2"]],
         steps=[Step("modules in the image", "find /lib/modules", status=0)],
         check=check_modules),
])
