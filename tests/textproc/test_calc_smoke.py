#!/usr/bin/env python3
# bc and dc, a few cases of each kind for the emulated armhf build: the
# arithmetic across limb boundaries, Karatsuba-sized products, large
# quotients and roots, bases, the math library, and a message.
# ctest-labels: smoke
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import Case, main_args, run_table  # noqa: E402

args = main_args()

ENV = {"BC_LINE_LENGTH": "0", "DC_LINE_LENGTH": "0", "BC_ENV_ARGS": None,
       "POSIXLY_CORRECT": None}

# 50! computed two ways, and checks that need exact big products.
FACT50 = "30414093201713378043612608166064768844377641568960512000000000000"

cases = [
    Case("bc arithmetic", ["bc"], env=ENV,
         stdin="scale=5; 1/3; 7 % 3; scale=2; 7 % 3; 2^-1; -2^2; 2^3^2\n"
               "999999999 + 1; 1000000000 - 1; 999999999 * 999999999\n",
         stdout=".33333\n.00001\n.01\n.50\n4\n512\n"
                "1000000000\n999999999\n999999998000000001\n"),
    Case("bc factorial loop", ["bc"], env=ENV,
         stdin="f = 1; for (i = 2; i <= 50; i++) f *= i; f\n",
         stdout=FACT50 + "\n"),
    Case("bc large product and quotient", ["bc"], env=ENV,
         stdin="a = 3^2000; b = 7^1500; c = a * b; c / b == a; c % a; (c + 5) % b\n"
               "length(c); scale = 100; sqrt(2) * sqrt(2) < 2\n",
         stdout="1\n0\n5\n2222\n1\n"),
    Case("bc square root", ["bc"], env=ENV,
         stdin="scale = 50; sqrt(2)\nsqrt(10^600) == 10^300\n",
         stdout="1.41421356237309504880168872420969807856967187537694\n1\n"),
    Case("bc bases", ["bc"], env=ENV,
         stdin="obase = 16; 255; -0.5; ibase = 16; 1F\nobase = A; 1F; ibase = A\n"
               "obase = 64; 4095\n",
         stdout="FF\n-.8\n1F\n31\n 63 63\n"),
    Case("bc math library", ["bc", "-l"], env=ENV,
         stdin="e(1); l(2); s(1); c(1); a(1); j(1, 2)\n",
         stdout="2.71828182845904523536\n.69314718055994530941\n.84147098480789650665\n"
                ".54030230586813971740\n.78539816339744830961\n.57672480775687338720\n"),
    Case("bc error", ["bc"], env=ENV, stdin="1\n1/0\n2\n", stdout="1\n",
         stderr="bc: divide by zero\n", status=1),
    Case("dc commands", ["dc", "-e", "2 2 + p c 8 8 * 2 2 + / p c [1p]sa 1 1 =a 10 3 ~ f c "
                         "2 10 7 | p 65 P [..]P 3 k 2 v p 16 o 255 p"],
         env=ENV, stdout="4\n16\n1\n1\n3\n1\n2\nA..1.414\nFF\n"),
    Case("dc loop and power", ["dc", "-e", "[1 + d 1000 >x]sx 0 lxx p 2 200 ^ p"], env=ENV,
         stdout="1000\n1606938044258990275541962092341162602522202993782792835301376\n"),
    Case("dc error", ["dc", "-e", "1 p +"], env=ENV, stdout="1\n",
         stderr="dc: stack has too few elements\n", status=1),
    Case("bc endless recursion", ["bc"], env=ENV,
         stdin="define f(x) { return f(x + 1) }\n1\nf(0)\n", stdout="1\n",
         stderr="bc: recursion too deep\n", status=1),
    Case("bc deep nesting", ["bc"], env=ENV,
         stdin="define f(x) { return x }\n" + "f(" * 5000 + "1" + ")" * 5000 + "\n",
         stderr="bc: nesting too deep\n", status=1),
    Case("dc endless macro recursion", ["dc", "-e", "1 p [lxx 1]sx lxx"], env=ENV,
         stdout="1\n", stderr="dc: recursion too deep\n", status=1),
]

run_table(args, cases)
