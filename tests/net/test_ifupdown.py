#!/usr/bin/env python3
# ifup and ifdown.  The script re-runs itself inside new network and mount
# namespaces; there /etc is an overlay (so /etc/network can exist), /run is
# a tmpfs (the state file), and a veth pair v0/v1 stands for the hardware.
# The commands run through pelmora's sh with a PATH of pelmora links, so
# `ip` is ours; Debian's iproute2 reads back what the kernel holds.
# ctest-labels: net
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, netns_reexec, run_table, wait_for  # noqa: E402
from netfix import IP, batch, host_ip  # noqa: E402


def extra_options(p):
    p.add_argument("--inside", action="store_true", help="(internal) namespace side")


args = main_args(extra_options)

# Every method of every family, each stanza reached through a physical
# interface that exists (v0 or lo), so the down side prints its commands.
ALL_METHODS = """\
# every method
auto st lo4
iface man inet manual
iface wv inet wvdial
    provider isp
iface ppp inet ppp
iface st inet static
    address 192.168.1.5
    netmask 255.255.255.0
    broadcast 192.168.1.255
    mtu 1400
    hwaddress ether 02:00:00:00:00:20
    gateway 192.168.1.1
    metric 5
    pre-up echo "pre $IFACE"
    up echo up1
    post-up echo up2
    down echo down1
    pre-down echo down2
    post-down echo gone
iface st2 inet static
    address 10.1.2.3
    netmask 255.255.0.255
iface st3 inet static
    address 10.1.2.4
    netmask 255.255.255.128
    pointopoint 10.1.2.9
iface bp inet bootp
    bootfile pxe.0
    server 10.0.0.1
    hwaddr 02:00:00:00:00:21
iface dh inet dhcp
    hostname box
    client abc
    script /etc/zdhcpc/other.script
    zdhcpc_opts -t 1 -T 1
    hwaddress ether 02:00:00:00:00:22
iface dh2 inet dhcp
iface lo4 inet loopback
iface tun inet6 v4tunnel
    endpoint 198.51.100.1
    local 192.0.2.1
    ttl 64
    address 2001:db8::1
    netmask 64
    gateway 2001:db8::fe
iface st6 inet6 static
    address 2001:db8::5
    netmask 64
    metric 7
iface st6b inet6 static
    address 2001:db8::6
    netmask 64
    mtu 1300
    gateway 2001:db8::1
iface man6 inet6 manual
iface lo6 inet6 loopback
iface ln link none
"""

TARGETS = ["v0=man", "v0=wv", "v0=ppp", "v0=st", "v0=st2", "v0=st3", "v0=bp", "v0=dh",
           "v0=dh2", "lo=lo4", "v0=tun", "v0=st6", "v0=st6b", "v0=man6", "lo=lo6", "v0=ln"]

PRE, UP = "run-parts /etc/network/if-pre-up.d\n", "run-parts /etc/network/if-up.d\n"
DOWN, POST = "run-parts /etc/network/if-down.d\n", "run-parts /etc/network/if-post-down.d\n"

UP_TEXTS = "".join([
    PRE + UP,
    PRE + "start-stop-daemon --start -x wvdial -p /var/run/wvdial.v0 -b -m -- isp\n" + UP,
    PRE + "pon\n" + UP,
    'echo "pre $IFACE"\n' + PRE
    + "ip addr add 192.168.1.5/24 broadcast 192.168.1.255 dev v0 label v0\n"
    "ip link set mtu 1400 addr 02:00:00:00:00:20 v0 up\n"
    "ip route add default via 192.168.1.1 dev v0 metric 5\n"
    "echo up1\necho up2\n" + UP,
    PRE + "ip addr add 10.1.2.3/4294967295 dev v0 label v0\nip link set v0 up\n" + UP,
    PRE + "ip addr add 10.1.2.4/25 dev v0 peer 10.1.2.9 label v0\nip link set v0 up\n" + UP,
    PRE + "bootpc --bootfile pxe.0 --dev v0 --server 10.0.0.1 --hwaddr 02:00:00:00:00:21"
    " --returniffail --serverbcast\n" + UP,
    PRE + "ip link set addr 02:00:00:00:00:22 v0 up\n"
    "zdhcpc -R -n -p /var/run/zdhcpc.v0.pid -i v0 -x hostname:box -c abc"
    " -s /etc/zdhcpc/other.script -t 1 -T 1\n" + UP,
    PRE + "ip link set v0 up\nzdhcpc -R -n -p /var/run/zdhcpc.v0.pid -i v0\n" + UP,
    PRE + "ip addr add 127.0.0.1/8 dev lo\nip link set lo up\n" + UP,
    PRE + "ip tunnel add v0 mode sit remote 198.51.100.1 local 192.0.2.1 ttl 64\n"
    "ip link set v0 up\nip addr add 2001:db8::1/64 dev v0\n"
    "ip route add ::/0 via 2001:db8::fe dev v0\n" + UP,
    PRE + "ip addr add 2001:db8::5/64 dev v0 label v0\nip link set v0 up\n" + UP,
    PRE + "ip addr add 2001:db8::6/64 dev v0 label v0\nip link set mtu 1300 v0 up\n"
    "ip route add ::/0 via 2001:db8::1 dev v0\n" + UP,
    PRE + UP,
    PRE + "ip addr add ::1 dev lo\nip link set lo up\n" + UP,
    PRE + UP,
])

FLUSH = "ip addr flush dev v0 label v0\nip link set v0 down\n"
DOWN_TEXTS = "".join([
    DOWN + POST,
    DOWN + "start-stop-daemon --stop -x wvdial -p /var/run/wvdial.v0 -s 2\n" + POST,
    DOWN + "poff\n" + POST,
    "echo down1\necho down2\n" + DOWN + FLUSH + "echo gone\n" + POST,
    DOWN + FLUSH + POST,
    DOWN + FLUSH + POST,
    DOWN + FLUSH + POST,
    DOWN + "test -f /var/run/zdhcpc.v0.pid && kill `cat /var/run/zdhcpc.v0.pid` 2>/dev/null\n"
    + FLUSH + POST,
    DOWN + "test -f /var/run/zdhcpc.v0.pid && kill `cat /var/run/zdhcpc.v0.pid` 2>/dev/null\n"
    + FLUSH + POST,
    DOWN + "ip addr flush dev lo\nip link set lo down\n" + POST,
    DOWN + "ip tunnel del v0\n" + POST,
    DOWN + "ip link set v0 down\n" + POST,
    DOWN + "ip link set v0 down\n" + POST,
    DOWN + POST,
    DOWN + "ip link set lo down\n" + POST,
    DOWN + POST,
])

STATE = "/run/ifstate"


def files(**texts):
    """Case setup: the given files in the work directory; the state file
    set to texts["ifstate"] (or absent)."""
    def setup(work):
        for name, text in texts.items():
            if name == "ifstate":
                continue
            path = os.path.join(work, name)
            with open(path, "w") as f:
                f.write(text.replace("{WORK}", work))
            if name.endswith(".sh"):
                os.chmod(path, 0o755)
        for leftover in (STATE, STATE + ".new"):
            if os.path.lexists(leftover):
                os.unlink(leftover)
        if texts.get("ifstate") is not None:
            with open(STATE, "w") as f:
                f.write(texts["ifstate"])
    return setup


def state_is(want):
    def check(work, result):
        got = open(STATE).read() if os.path.exists(STATE) else None
        return None if got == want else f"ifstate {got!r}, want {want!r}"
    return check


def ifup(name, words, stdout="", stderr="", status=0, setup=None, check=None, down=False):
    applet = "ifdown" if down else "ifup"
    return Case(name, [applet] + words, stdout=stdout, stderr=stderr, status=status,
                setup=setup, check=check, via_path=os.path.join(BIN, applet),
                env={"SHELL": os.path.join(BIN, "sh")})


def text_cases():
    iface = ["-i", "{WORK}/interfaces"]
    return [
        ifup("every method up", ["-n"] + iface + TARGETS, UP_TEXTS,
             setup=files(interfaces=ALL_METHODS), check=state_is(None)),
        ifup("every method down", ["-n", "-f"] + iface + TARGETS, DOWN_TEXTS,
             setup=files(interfaces=ALL_METHODS), check=state_is(None), down=True),
        # -n leaves a state file as it was; -v prints an empty line per target.
        ifup("dry run keeps state", ["-n", "-v"] + iface + ["v0=man", "v1=man"],
             PRE + UP + "\n" + PRE + UP + "\n", setup=files(interfaces=ALL_METHODS,
                                                            ifstate="lo=lo4\n"),
             check=state_is("lo=lo4\n")),
        ifup("dry run auto", ["-n", "-a"] + iface,
             'echo "pre $IFACE"\n' + PRE
             + "ip addr add 192.168.1.5/24 broadcast 192.168.1.255 dev st label st\n"
             "ip link set mtu 1400 addr 02:00:00:00:00:20 st up\n"
             "ip route add default via 192.168.1.1 dev st metric 5\n"
             "echo up1\necho up2\n" + UP + PRE + "ip addr add 127.0.0.1/8 dev lo4\n"
             "ip link set lo4 up\n" + UP, setup=files(interfaces=ALL_METHODS)),
        ifup("unknown interface", ["-n"] + iface + ["eth9", "v0=man"],
             PRE + UP, "ifup: ignoring unknown interface eth9\n", 1,
             setup=files(interfaces=ALL_METHODS)),
        ifup("unknown forced", ["-n", "-f"] + iface + ["eth9"], "", "",
             setup=files(interfaces=ALL_METHODS)),
        ifup("missing variables", ["-n"] + iface + ["v0=half", "v0=ok"], PRE + UP,
             "ifup: don't have all variables for half/inet\n"
             "ifup: don't have all variables for half/inet6\n"
             "ifup: don't have all variables for half/inet\n", 1,
             setup=files(interfaces="iface half inet static\n  netmask 255.0.0.0\n"
                         "iface half inet6 static\n  address ::5\n"
                         "iface half inet static\n  address 10.0.0.1\n  netmask 0.0.0.0\n"
                         "iface ok inet manual\n")),
        # A backslash joins lines; comments and blank lines are skipped;
        # option values keep their inner blanks.
        ifup("continuation", ["-n"] + iface + ["v0=x"],
             PRE + "ip addr add 10.0.0.7/8 dev v0 label v0\nip link set v0 up\n"
             "echo a  b\n" + UP,
             setup=files(interfaces="\n  # comment\niface x inet \\\n static\n"
                         "  address 10.0.0.7\n  netmask \\\n255.0.0.0\n\n  # more\n"
                         "  up echo a  b   \n")),
        ifup("usage no operand", iface, "", usage("ifup"), 1,
             setup=files(interfaces=ALL_METHODS)),
        ifup("usage -a and operand", ["-a"] + iface + ["v0"], "", usage("ifup"), 1,
             setup=files(interfaces=ALL_METHODS)),
    ]


def grammar_cases():
    rows = [
        ("too few", "iface eth0 inet\n", 'too few parameters for line "iface eth0 inet"'),
        ("too many", "iface eth0 inet static x\n",
         'too many parameters "iface eth0 inet static x"'),
        ("family", "iface eth0 ipx static\n", 'unknown address type "ipx"'),
        ("method", "iface eth0 inet6 dhcp\n", 'unknown method "dhcp"'),
        ("auto twice", "auto a b\nauto c a\n", 'interface declared auto twice "auto c a"'),
        ("empty value", "iface eth0 inet static\n  address   \n",
         'option with empty value "  address   "'),
        ("duplicate", "iface eth0 inet static\n address 1.2.3.4\n address 1.2.3.5\n",
         'duplicate option " address 1.2.3.5"'),
        ("outside", "address 1.2.3.4\n", 'misplaced option "address 1.2.3.4"'),
        ("after auto", "iface eth0 inet manual\nauto eth0\nmtu 1400\n",
         'misplaced option "mtu 1400"'),
        ("script twice", "mapping eth*\n script /a\n script /b\n",
         'duplicate script in mapping " script /b"'),
        ("mapping option", "mapping eth*\n script /a\n address 1.2.3.4\n",
         'misplaced option " address 1.2.3.4"'),
        ("missing file", None, "can't open '{WORK}/nofile': No such file or directory"),
        ("source missing", "source {WORK}/nofile\n",
         "can't open '{WORK}/nofile': No such file or directory"),
    ]
    cases = []
    for name, text, message in rows:
        setup = files(interfaces=text) if text is not None else files()
        where = "{WORK}/interfaces" if text is not None else "{WORK}/nofile"
        cases.append(ifup("grammar " + name, ["-n", "-i", where, "eth0"], "",
                          "ifup: " + message + "\n", 1, setup=setup))
    # up, down, pre-up and post-down may repeat; post-up joins up and
    # pre-down joins down, in file order.
    cases.append(ifup("repeatable options", ["-n", "-i", "{WORK}/interfaces", "v0=r"],
                      "echo p1\necho p2\n" + PRE + "echo u1\necho u2\necho u3\n" + UP,
                      setup=files(interfaces="iface r inet manual\n pre-up echo p1\n"
                                  " up echo u1\n post-up echo u2\n down echo d1\n"
                                  " pre-up echo p2\n up echo u3\n pre-down echo d2\n")))
    return cases


MAPPER = """\
#!/bin/sh
# map lines are "PHYS LOGICAL"; logs its argument and input
echo "arg $1" >> "{WORK}/maplog"
while read -r phys logical; do
    echo "line $phys $logical" >> "{WORK}/maplog"
    if [ "$phys" = "$1" ]; then echo "$logical   "; exit 0; fi
done
exit 3
"""

MAPPED = """\
mapping v* x*
    script {WORK}/map.sh
    map v0 home
    map v1 work
mapping home
    script {WORK}/second.sh
iface home inet manual
    up echo at home
iface work inet manual
    up echo at work
iface second inet manual
    up echo second
iface v2 inet manual
    up echo unmapped
"""


def maplog_is(want):
    def check(work, result):
        path = os.path.join(work, "maplog")
        got = open(path).read() if os.path.exists(path) else None
        return None if got == want else f"maplog {got!r}, want {want!r}"
    return check


def mapping_cases():
    iface = ["-n", "-i", "{WORK}/interfaces"]
    second = "#!/bin/sh\necho second\n"
    both = dict(interfaces=MAPPED, **{"map.sh": MAPPER, "second.sh": second})
    return [
        # The first mapping turns v0 into home, the second (matching the new
        # logical name) turns it into second.
        ifup("mapping chain", ["-v"] + iface + ["v0"],
             f"Running mapping script {{WORK}}/map.sh on v0\n"
             f"Running mapping script {{WORK}}/second.sh on home\n"
             + PRE + "echo second\n" + UP + "\n", setup=files(**both),
             check=maplog_is("arg v0\nline v0 home\n")),
        ifup("mapping second line", iface + ["v1"], PRE + "echo at work\n" + UP,
             setup=files(interfaces=MAPPED.replace("mapping home", "mapping nothing"),
                         **{"map.sh": MAPPER, "second.sh": second}),
             check=maplog_is("arg v1\nline v0 home\nline v1 work\n")),
        # A failing script leaves the physical name; -m runs no script.
        ifup("mapping fails", iface + ["v2"], PRE + "echo unmapped\n" + UP,
             setup=files(**both),
             check=maplog_is("arg v2\nline v0 home\nline v1 work\n")),
        ifup("mapping skipped", ["-m"] + iface + ["v2=home"], PRE + "echo at home\n" + UP,
             setup=files(**both), check=maplog_is(None)),
        # PHYS=LOGICAL: the mapping sees the logical name, the script the
        # physical one.
        ifup("mapping of logical", iface + ["v1=x1"], PRE + "echo at work\n" + UP,
             setup=files(interfaces=MAPPED.replace("mapping home", "mapping nothing"),
                         **{"map.sh": MAPPER, "second.sh": second}),
             check=maplog_is("arg v1\nline v0 home\nline v1 work\n")),
        ifup("mapping script missing", iface + ["v0"], PRE + "echo at home\n" + UP,
             "ifup: can't execute '{WORK}/nosuch': No such file or directory\n",
             setup=files(interfaces="mapping v0\n script {WORK}/nosuch\n"
                         "iface v0 inet manual\n up echo at home\n")),
        ifup("ifdown runs no mapping", iface + ["-f", "v0=v2"], DOWN + POST,
             setup=files(**both, ifstate=""), check=maplog_is(None), down=True),
    ]


def source_cases():
    iface = ["-n", "-i", "{WORK}/interfaces"]

    def tree(work):
        os.makedirs(os.path.join(work, "d"), exist_ok=True)
        with open(os.path.join(work, "d", "one"), "w") as f:
            f.write("iface b inet manual\n  up echo from dir\n")
        with open(os.path.join(work, "d", ".hidden"), "w") as f:
            f.write("this is not read\n")
        with open(os.path.join(work, "inc"), "w") as f:
            f.write("auto a\niface a inet manual\n  up echo from source\n")

    def both(**texts):
        def setup(work):
            files(**texts)(work)
            tree(work)
        return setup

    text = ("source {WORK}/inc\nsource-dir {WORK}/d\n"
            "iface c inet manual\n up echo here\n")
    return [
        ifup("source and source-dir", iface + ["v0=a", "v0=b", "v0=c"],
             PRE + "echo from source\n" + UP + PRE + "echo from dir\n" + UP
             + PRE + "echo here\n" + UP, setup=both(interfaces=text)),
        ifup("auto from source", iface + ["-a"], PRE + "echo from source\n" + UP,
             setup=both(interfaces=text)),
        # "source-directory" also names a directory.
        ifup("source-directory", iface + ["v0=b"], PRE + "echo from dir\n" + UP,
             setup=both(interfaces="source-directory {WORK}/d\n")),
    ]


# ---- real runs ----

REAL = """\
auto v0 lo
iface lo inet loopback
iface v0 inet static
    address 192.168.7.5
    netmask 255.255.255.0
    gateway 192.168.7.1
    hwaddress ether 02:00:00:00:00:30
    mtu 1400
    my-opt!x value with  blanks
    pre-up echo "pre-up $IFACE" >> "{WORK}/log"
    up env | sort > "{WORK}/env"
    up echo "up $IFACE $IF_ADDRESS" >> "{WORK}/log"
    down echo "down $IFACE" >> "{WORK}/log"
    post-down echo "post-down $IFACE" >> "{WORK}/log"
iface bad inet static
    address 192.168.8.5
    netmask 255.255.255.0
    pre-up false
iface late inet static
    address 192.168.9.5
    netmask 255.255.255.0
    up false
"""

HOOK = '#!/bin/sh\necho "hook {PHASE} $1 $MODE $PHASE $IFACE" >> "{WORK}/log"\n'


def real_setup(ifstate=None, up=False):
    def setup(work):
        batch("link del v0", "addr flush dev lo", "link set lo down",
              "link add v0 address 02:00:00:00:00:10 type veth peer name v1",
              "link set v1 up")
        files(interfaces=REAL, ifstate=ifstate)(work)
        for phase in ("pre-up", "up", "down", "post-down"):
            d = f"/etc/network/if-{phase}.d"
            os.makedirs(d, exist_ok=True)
            for old in os.listdir(d):
                os.unlink(os.path.join(d, old))
            path = os.path.join(d, "hook")
            with open(path, "w") as f:
                f.write(HOOK.replace("{PHASE}", phase).replace("{WORK}", work))
            os.chmod(path, 0o755)
        if up:
            batch("addr add 192.168.7.5/24 dev v0", "link set v0 up",
                  "addr add 127.0.0.1/8 dev lo", "link set lo up")
    return setup


def log_is(want):
    def check(work, result):
        path = os.path.join(work, "log")
        got = open(path).read() if os.path.exists(path) else ""
        return None if got == want.replace("{WORK}", work) else f"log {got!r}, want {want!r}"
    return check


def all_of(*checks):
    def check(work, result):
        for c in checks:
            problem = c(work, result)
            if problem:
                return problem
        return None
    return check


def kernel(words, *want):
    def check(work, result):
        text = host_ip(*words)
        for line in want:
            absent = line.startswith("!")
            if (line.lstrip("!") in text) == absent:
                return f"ip {' '.join(words)} {'has' if absent else 'lacks'} {line!r}:\n{text}"
        return None
    return check


def env_is(work, result):
    got = open(os.path.join(work, "env")).read()
    want = (f"ADDRFAM=inet\nIFACE=v0\nIF_ADDRESS=192.168.7.5\nIF_GATEWAY=192.168.7.1\n"
            f"IF_HWADDRESS=ether 02:00:00:00:00:30\nIF_MTU=1400\nIF_MY_OPTX=value with  blanks\n"
            f"IF_NETMASK=255.255.255.0\nMETHOD=static\nMODE=start\nPATH={BIN}\nPHASE=post-up\n")
    # The shell adds its own few (PWD, SHLVL...): only ours are compared.
    ours = "".join(line + "\n" for line in got.splitlines()
                   if line.split("=")[0] in ("ADDRFAM", "IFACE", "METHOD", "MODE", "PATH",
                                             "PHASE") or line.startswith("IF_")
                   or line.startswith("HOME=") or line.startswith("TERM="))
    return None if ours == want else f"env {ours!r}, want {want!r}"


def real_cases():
    iface = ["-i", "{WORK}/interfaces"]
    up_log = ("pre-up v0\nhook pre-up  start pre-up v0\nup v0 192.168.7.5\n"
              "hook up  start post-up v0\n")
    down_log = ("down v0\nhook down  stop pre-down v0\npost-down v0\n"
                "hook post-down  stop post-down v0\n")
    return [
        ifup("real up", iface + ["v0"], setup=real_setup(), check=all_of(
            state_is("v0=v0\n"), log_is(up_log), env_is,
            kernel(["addr", "show", "dev", "v0"], "inet 192.168.7.5/24",
                   "link/ether 02:00:00:00:00:30", "mtu 1400", ",UP"),
            kernel(["route", "show"], "default via 192.168.7.1 dev v0"))),
        # Already configured: a message, no failure, nothing run.
        ifup("real up again", iface + ["v0"], "", "ifup: interface v0 already configured\n",
             setup=real_setup(ifstate="lo=lo\nv0=v0\n"),
             check=all_of(state_is("lo=lo\nv0=v0\n"), log_is(""))),
        ifup("real up all", iface + ["-a"], setup=real_setup(), check=all_of(
            state_is("v0=v0\nlo=lo\n"), kernel(["addr", "show", "dev", "lo"],
                                               "inet 127.0.0.1/8", "UP"))),
        ifup("real up all twice", iface + ["-a"], "",
             "ifup: interface v0 already configured\nifup: interface lo already configured\n",
             setup=real_setup(ifstate="v0=v0\nlo=lo\n"), check=state_is("v0=v0\nlo=lo\n")),
        ifup("real down", iface + ["v0"], setup=real_setup(ifstate="lo=lo\nv0=v0\n", up=True),
             check=all_of(state_is("lo=lo\n"), log_is(down_log),
                          kernel(["addr", "show", "dev", "v0"], "!inet ", "!,UP")),
             down=True),
        ifup("real down all", iface + ["-a"], setup=real_setup(ifstate="v0=v0\nlo=lo\n", up=True),
             check=all_of(state_is(""), kernel(["addr", "show", "dev", "lo"], "!inet ")),
             down=True),
        ifup("real down not configured", iface + ["v0"], "", "ifdown: interface v0 not configured\n",
             setup=real_setup(ifstate="lo=lo\n", up=True),
             check=all_of(state_is("lo=lo\n"), log_is(""),
                          kernel(["addr", "show", "dev", "v0"], "inet 192.168.7.5/24")),
             down=True),
        # A failing pre-up stops before the method; a failing up option
        # after it: both fail and leave no state line.
        ifup("real pre-up fails", iface + ["v0=bad"], "", "", 1,
             setup=real_setup(ifstate="lo=lo\n"),
             check=all_of(state_is("lo=lo\n"), kernel(["addr", "show", "dev", "v0"], "!inet "))),
        ifup("real up option fails", iface + ["v0=late"], "", "", 1,
             setup=real_setup(),
             check=all_of(state_is(""), log_is("hook pre-up  start pre-up v0\n"),
                          kernel(["addr", "show", "dev", "v0"], "inet 192.168.9.5/24"))),
        # A stale ifstate.new (another ifup that died): waited for, then
        # taken over.
        ifup("real stale new file", iface + ["lo"], setup=lambda work: (
            real_setup()(work), open(STATE + ".new", "w").write("junk\n")),
             check=all_of(state_is("lo=lo\n"),
                          lambda work, result: "ifstate.new left" if os.path.exists(
                              STATE + ".new") else None)),
        # A stale ifstate.new that is a symbolic link: removed, never
        # written through.
        ifup("real stale new link", iface + ["lo"], setup=lambda work: (
            real_setup()(work), open(os.path.join(work, "victim"), "w").write("kept\n"),
            os.symlink(os.path.join(work, "victim"), STATE + ".new")),
             check=all_of(state_is("lo=lo\n"),
                          lambda work, result: None if open(os.path.join(
                              work, "victim")).read() == "kept\n" else "victim written",
                          lambda work, result: "ifstate.new left" if os.path.lexists(
                              STATE + ".new") else None)),
        # A command that the kernel refuses: ip's message, status 1.
        ifup("real kernel refuses", iface + ["v9"], "", None, 1,
             setup=lambda work: (real_setup()(work), open(os.path.join(work, "interfaces"), "a")
                                 .write("iface v9 inet loopback\n")),
             check=state_is("")),
    ]


# ---- the dhcp method, end to end ----
# d0 (here) faces d1 in the namespace "srv", where zdhcpd serves
# 10.7.0.20-30.  ifup starts zdhcpc, whose event script (the stanza's
# "script") logs its event and environment and sets the address with ip;
# ifdown stops it through its pid file.

DHCP_SCRIPT = """\
#!/bin/sh
echo "$1" >> "{DHCP}/dhcplog"
env | sort >> "{DHCP}/dhcplog"
case "$1" in
bound|renew) ip addr add "$ip/24" dev "$interface" ;;
deconfig) ip addr flush dev "$interface" ;;
esac
"""

DHCP_STANZAS = """\
iface d0 inet dhcp
    script {DHCP}/dhcp.sh
    hostname ifuptest
    zdhcpc_opts -t 5 -T 10 -A 1
iface withclient inet dhcp
    client abc
    script {DHCP}/dhcp.sh
"""

ZDHCPD_CONF = """\
interface d1
start 10.7.0.20
end 10.7.0.30
option subnet 255.255.255.0
lease_file {DIR}/leases
pidfile {DIR}/zdhcpd.pid
"""


def dhcp_log():
    path = os.path.join(DHCP, "dhcplog")
    return open(path).read() if os.path.exists(path) else ""


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purpose.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(")")[-1].split()[0] != "Z"


def daemon_pid(path):
    """The pid a whole pid file names when that process runs, else None."""
    try:
        text = open(path).read()
    except FileNotFoundError:
        return None
    return text.endswith("\n") and pid_alive(int(text)) and int(text)


def dhcp_cases():
    iface = ["-i", "{WORK}/interfaces"]
    shared = {}
    # The client outlives a case's work directory: its script and log live
    # in DHCP.
    stanzas = DHCP_STANZAS.replace("{DHCP}", DHCP)

    def setup(work, state=None):
        files(interfaces=stanzas, ifstate=state)(work)
        for phase in ("pre-up", "up", "down", "post-down"):
            d = f"/etc/network/if-{phase}.d"
            for old in os.listdir(d):
                os.unlink(os.path.join(d, old))

    def bound(work, result):
        text = dhcp_log()
        if "\nbound\n" not in "\n" + text:
            return f"no bound event: {text!r}"
        # The client forks once bound; the starting process ends at once
        # and the daemon rewrites the pid file after that.
        pid = wait_for(lambda: daemon_pid("/run/zdhcpc.d0.pid"),
                       "zdhcpc's daemon in its pid file")
        shared["pid"] = pid
        ip_line = [x for x in text.split("bound\n")[1].splitlines() if x.startswith("ip=")]
        addr = host_ip("addr", "show", "dev", "d0")
        if not ip_line or f"inet {ip_line[0][3:]}/24" not in addr:
            return f"address not set: {ip_line} {addr}"
        return state_is("d0=d0\n")(work, result)

    def released(work, result):
        pid = shared.get("pid")
        if pid:
            wait_for(lambda: not pid_alive(pid), "zdhcpc to end")
        text = dhcp_log()
        if "deconfig" not in text.split("\nbound\n")[-1]:
            return f"no deconfig after bound: {text!r}"
        if "inet " in host_ip("addr", "show", "dev", "d0"):
            return "address left"
        return state_is("")(work, result)

    return [
        ifup("dhcp up", iface + ["d0"], "", re.compile(r"(?s).*obtained from 10\.7\.0\.1.*"),
             setup=setup, check=bound),
        ifup("dhcp down", iface + ["d0"], "", None, setup=lambda work: setup(work, "d0=d0\n"),
             check=released, down=True),
        # zdhcpc has no -c: its option check fails, and so does ifup.
        ifup("dhcp client option", iface + ["d0=withclient"], "", None, 1,
             setup=setup, check=state_is("")),
    ]


def dhcp_server(scratch):
    global DHCP
    DHCP = os.path.join(scratch, "dhcp")
    os.makedirs(DHCP)
    with open(os.path.join(DHCP, "dhcp.sh"), "w") as f:
        f.write(DHCP_SCRIPT.replace("{DHCP}", DHCP))
    os.chmod(os.path.join(DHCP, "dhcp.sh"), 0o755)
    directory = os.path.join(scratch, "zdhcpd")
    os.makedirs(directory)
    conf = os.path.join(directory, "zdhcpd.conf")
    with open(conf, "w") as f:
        f.write(ZDHCPD_CONF.replace("{DIR}", directory))
    batch("netns add srv", "link add d0 type veth peer name d1 netns srv")
    for words in (["addr", "add", "10.7.0.1/24", "dev", "d1"], ["link", "set", "d1", "up"],
                  ["link", "set", "lo", "up"]):
        subprocess.run([IP, "-n", "srv"] + words, check=True)
    server = subprocess.Popen([IP, "netns", "exec", "srv", args.pelmora, "zdhcpd", "-f", "-a", "0",
                               conf], stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(directory, "stderr"), "w"))
    # ip execs zdhcpd: /proc/PID/net is the server namespace's.
    wait_for(lambda: server.poll() is not None
             or ":0043 " in open(f"/proc/{server.pid}/net/udp").read(), "zdhcpd's socket")
    return server


def inside():
    global BIN
    scratch = tempfile.mkdtemp(prefix="pelt.ifup.")
    # /etc as an overlay: /etc/network may be made without touching the host.
    for d in ("upper", "work"):
        os.makedirs(os.path.join(scratch, d))
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", scratch], check=True)
    for d in ("upper", "work", "bin"):
        os.makedirs(os.path.join(scratch, d))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir=/etc,upperdir={scratch}/upper,workdir={scratch}/work", "/etc"],
                   check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
    BIN = os.path.join(scratch, "bin")
    names = subprocess.run([args.pelmora, "--list"], stdout=subprocess.PIPE,
                           check=True).stdout.decode().split()
    for name in names:
        os.symlink(args.pelmora, os.path.join(BIN, name))
    os.environ["PATH"] = BIN
    for phase in ("pre-up", "up", "down", "post-down"):
        os.makedirs(f"/etc/network/if-{phase}.d")
    batch("link add v0 address 02:00:00:00:00:10 type veth peer name v1", "link set lo up")
    cases = (text_cases() + grammar_cases() + mapping_cases() + source_cases()
             + real_cases())
    server = None
    if "zdhcpc" in names and "zdhcpd" in names:
        server = dhcp_server(scratch)
        cases += dhcp_cases()
    try:
        run_table(args, cases)
    finally:
        if server:
            server.terminate()
            server.wait()


BIN = DHCP = None
if args.inside:
    inside()
else:
    status = netns_reexec(args, __file__)
    sys.exit(0 if status is None else status)
