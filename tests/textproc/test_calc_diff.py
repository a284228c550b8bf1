#!/usr/bin/env python3
# bc and dc against Debian's bc and dc: seeded random expressions (+ - * /
# % ^ sqrt, scales 0-50, obase 2-16, operands up to 200 digits) and RPN
# programs give the same output line for line; the math library at
# scales 20, 50 and 500 gives Debian's bc -l value at ten more digits,
# truncated (the truly truncated result).
# ctest-labels: smoke
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import main_args, which  # noqa: E402

args = main_args()
PEER_BC, PEER_DC = which("bc"), which("dc")
if not PEER_BC or not PEER_DC or os.path.realpath(PEER_BC) == os.path.realpath(args.pelmora):
    print("Debian's bc and dc are not installed (scripts/deps installs them)")
    sys.exit(1)
ENV = dict(os.environ, BC_LINE_LENGTH="0", DC_LINE_LENGTH="0", LC_ALL="C")
for name in ("BC_ENV_ARGS", "POSIXLY_CORRECT"):
    ENV.pop(name, None)
failures = []


def run(argv, program, executable=None):
    p = subprocess.run(argv, input=program.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=ENV, executable=executable, timeout=300)
    return p.stdout.decode(), p.stderr.decode(), p.returncode


def ours(argv, program):
    return run(argv, program, args.pelmora)


def compare(what, program_lines, ours_out, peer_out, normalise=lambda s: s):
    o, p = ours_out.split("\n"), peer_out.split("\n")
    if len(o) != len(p):
        failures.append(f"{what}: {len(o)} lines of output, peer {len(p)}")
    shown = 0
    for i, (a, b) in enumerate(zip(o, p)):
        if a != normalise(b):
            shown += 1
            if shown <= 5:
                src = program_lines[i] if i < len(program_lines) else "?"
                failures.append(f"{what}: {src!r}\n   ours {a[:120]!r}\n   peer {b[:120]!r}")


def digits(rnd, most, fraction=True, negative=True):
    n = rnd.randint(1, rnd.choice([3, 20, most]))
    text = str(rnd.randint(1, 9)) + "".join(rnd.choice("0123456789") for _ in range(n - 1))
    if rnd.random() < 0.2:
        text = "0"
    if fraction and rnd.random() < 0.6:
        text += "." + "".join(rnd.choice("0123456789") for _ in range(rnd.randint(1, 30)))
    return text, negative and rnd.random() < 0.3


def nonzero(rnd, most):
    while True:
        text, neg = digits(rnd, most)
        if text.strip("0."):
            return text, neg


# ---- bc expressions ------------------------------------------------------------------------------

def bc_operand(rnd, most=200, keep_sign=True):
    text, neg = nonzero(rnd, most) if rnd.random() < 0.9 else digits(rnd, most)
    return f"(-{text})" if neg and keep_sign else text


def bc_program(seed, count):
    rnd = random.Random(seed)
    lines = []
    for _ in range(count):
        op = rnd.choice("+-*/%^s")
        if op == "s":
            a = bc_operand(rnd, keep_sign=False)
            if re.fullmatch(r"0*1(\.0*)?", a):
                a = "2"  # sqrt of exactly 1 keeps the scale (a choice the peer does not make)
            expr = f"sqrt({a})"
        elif op == "^":
            base = bc_operand(rnd, 12)
            if not base.strip("(-0.)"):
                base = "3"
            expr = f"{base}^{rnd.randint(-20, 40)}"
        elif op in "/%":
            b, neg = nonzero(rnd, 200)
            expr = f"{bc_operand(rnd)}{op}{'(-' + b + ')' if neg else b}"
        else:
            expr = f"{bc_operand(rnd)}{op}{bc_operand(rnd)}"
        lines.append(f"scale={rnd.randint(0, 50)}; obase={rnd.choice([10] * 3 + list(range(2, 17)))}; {expr}")
    return lines


# Debian's bc prints a negative result that truncates to zero as "-0".
def no_negative_zero(s):
    return "0" if s == "-0" else s


for seed in (1, 2):
    lines = bc_program(seed, 1500)
    program = "\n".join(lines) + "\n"
    o_out, o_err, o_st = ours(["bc"], program)
    p_out, p_err, p_st = run([PEER_BC], program)
    if o_err or o_st:
        failures.append(f"bc seed {seed}: status {o_st}, stderr {o_err[:200]!r}")
    compare(f"bc seed {seed}", lines, o_out, p_out, no_negative_zero)


# ---- dc programs --------------------------------------------------------------------------------

def dc_number(rnd, most=60, fraction=True, negative=True):
    text, neg = digits(rnd, most, fraction, negative)
    return ("_" if neg else "") + text


def dc_program(seed, count):
    rnd = random.Random(seed)
    lines = []
    for _ in range(count):
        k, o = rnd.randint(0, 40), rnd.choice([10] * 3 + list(range(2, 17)))
        op = rnd.choice("+-*/%^v~|rdzsXZ")
        a, b = dc_number(rnd), dc_number(rnd)
        if op in "/%~" and not b.strip("_0."):
            b = "7"
        if op == "v":
            # sqrt of exactly 1 keeps the scale (a choice the peer does not make)
            a = dc_number(rnd, negative=False)
            if re.fullmatch(r"0*1(\.0*)?", a):
                a = "2"
            body = f"{a} v p"
        elif op == "^":
            base = dc_number(rnd, 8)
            body = f"{base if base.strip('_0.') else '3'} {rnd.randint(-15, 30)} ".replace("-", "_") + "^ p"
        elif op == "|":
            # the peer reduces with the current scale, so only at scale 0
            # and takes 0^0 mod 1 as 1
            m = dc_number(rnd, 20, fraction=False)
            body = (f"K 0 k {dc_number(rnd, 30, fraction=False)} "
                    f"{dc_number(rnd, 10, fraction=False, negative=False)} "
                    f"{m if m.strip('_0') not in ('', '1') else '13'} | p r k")
        elif op == "~":
            body = f"{a} {b} ~ f c"
        elif op in "rdz":
            body = f"{a} {b} {op} f c"
        elif op == "s":
            body = f"{a} sa {b} Sa la p La p La p c"
        elif op == "X":
            body = f"{a} X p"
        elif op == "Z":
            body = f"{dc_number(rnd, fraction=False)} Z p"
        else:
            body = f"{a} {b} {op} p"
        lines.append(f"{k} k {o} o {body} c 10 o")
    return lines


for seed in (1, 2):
    lines = dc_program(seed, 1500)
    program = "\n".join(lines) + "\n"
    o_out, o_err, o_st = ours(["dc"], program)
    p_out, p_err, p_st = run([PEER_DC], program)
    if o_err or o_st or p_err:
        failures.append(f"dc seed {seed}: status {o_st}, stderr {o_err[:200]!r} peer {p_err[:200]!r}")
    # Outputs are compared as a whole: a program prints one or more lines.
    if o_out != p_out:
        o, p = o_out.split("\n"), p_out.split("\n")
        i = next((i for i, (x, y) in enumerate(zip(o, p)) if x != y), min(len(o), len(p)))
        failures.append(f"dc seed {seed}: first difference at output line {i}: "
                        f"ours {o[i:i + 1]!r} peer {p[i:i + 1]!r}")


# ---- the math library ------------------------------------------------------------------------

def truncated(text, scale):
    """A bc result cut to scale fractional digits, printed as bc would."""
    neg = text.startswith("-")
    text = text.lstrip("-")
    whole, _, frac = text.partition(".")
    frac = frac[:scale]
    whole = whole.lstrip("0")
    out = whole + ("." + frac if scale else "")
    if not out.strip("0."):
        return "0"
    return ("-" if neg else "") + out


def library_calls(rnd, scale):
    many = {20: 12, 50: 8, 500: 2}[scale]
    calls = []
    for _ in range(many):
        x = rnd.uniform(-40, 40)
        calls.append(f"e({x:.6f})")
        calls.append(f"l({rnd.uniform(0, 3) ** 6 * 10 ** rnd.randint(-5, 5):.8f})")
        calls.append(f"s({rnd.uniform(-100, 100):.5f})")
        calls.append(f"c({rnd.uniform(-100, 100):.5f})")
        calls.append(f"a({rnd.uniform(-3, 3) ** 3:.7f})")
        calls.append(f"j({rnd.randint(-4, 8)}, {rnd.uniform(-20, 20):.4f})")
    return calls


rnd = random.Random(20)
for scale in (20, 50, 500):
    calls = library_calls(rnd, scale)
    o_out, o_err, o_st = ours(["bc", "-l"], f"scale={scale}\n" + "\n".join(calls) + "\n")
    p_out, p_err, p_st = run([PEER_BC, "-l"], f"scale={scale + 10}\n" + "\n".join(calls) + "\n")
    if o_err or o_st:
        failures.append(f"library scale {scale}: status {o_st}, stderr {o_err[:200]!r}")
    compare(f"library scale {scale}", calls, o_out,
            "\n".join(truncated(v, scale) if v else v for v in p_out.split("\n")))

for f in failures:
    print("FAIL " + f)
print("ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
