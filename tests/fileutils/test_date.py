#!/usr/bin/env python3
# date and cal: every accepted date layout, zones (UTC, fixed offsets, a
# zone with daylight saving), -u, -r, -R, the -I precisions, +FORMAT, the
# invalid-date errors, and calendars of months and years (the 1752 reform,
# the Julian and Gregorian leap rules, -j, -m, -y, widths).
#
# The clock is never set on the host: every case that may try to set it
# runs inside a new user namespace, where the kernel refuses (EPERM), and
# only after checking that the namespace really is not the initial one.
# ctest-labels: smoke
import calendar
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
from pelharness import usage, Case, main_args, ns_prefix, run_table  # noqa: E402

args = main_args()
ENOENT = os.strerror(2)
ENOSPC = os.strerror(28)
EPERM = os.strerror(1)
UTC = {"TZ": "UTC"}
PLUS2 = {"TZ": "XYZ-2"}               # two hours east of UTC, no daylight saving
MINUS330 = {"TZ": "ABC+3:30"}         # three and a half hours west
NEW_YORK = {"TZ": "EST5EDT,M3.2.0,M11.1.0"}


def die(applet, text):
    return dict(stderr=f"{applet}: {text}\n", status=1)


def usage_error(applet, diagnostic=""):
    return dict(stderr=diagnostic + usage(applet), status=1)


def invalid(text):
    return die("date", f"invalid date '{text}'")


def utc_text(seconds, layout="%a %b %e %H:%M:%S UTC %Y"):
    return time.strftime(layout, time.gmtime(seconds)) + "\n"


def full_stdout(applet, argv, env=None):
    """A check that reruns argv with standard output on /dev/full."""
    def check(work, result):
        e = dict(os.environ)
        e.update(env or {})
        with open("/dev/full", "wb") as full:
            p = subprocess.run(argv, executable=args.pelmora, stdout=full,
                               stderr=subprocess.PIPE, cwd=work, env=e, timeout=30)
        want = f"{applet}: standard output: {ENOSPC}\n".encode()
        if p.returncode != 1 or p.stderr != want:
            return f"on /dev/full: status {p.returncode}, stderr {p.stderr!r}"
        return None
    return check


def touched(name, seconds, nanoseconds=0):
    def setup(work):
        path = os.path.join(work, name)
        open(path, "w").close()
        ns = seconds * 1_000_000_000 + nanoseconds
        os.utime(path, ns=(ns, ns))
    return setup


def D(name, argv, stdout=b"", env=UTC, **kw):
    return Case(name, ["date"] + argv, stdout=stdout, env=env, **kw)


NOW = time.gmtime()
TODAY = time.strftime("%Y-%m-%d", NOW)
YEAR = NOW.tm_year


def today_or_tomorrow(suffix):
    """Output predicate: today's (or, across midnight, the next) UTC date
    followed by suffix."""
    def ok(out):
        later = time.strftime("%Y-%m-%d", time.gmtime())
        return out.decode() in (f"{TODAY}{suffix}\n", f"{later}{suffix}\n")
    return ok


def window_year(two_digits):
    year = YEAR // 100 * 100 + two_digits
    if year > YEAR + 50:
        year -= 100
    elif year < YEAR - 50:
        year += 100
    return year


NEAR_FUTURE = (YEAR + 49) % 100
NEAR_PAST = (YEAR + 51) % 100
LONG_LAYOUT = "%Y-%m-%d %H:%M:%S"

date_cases = [
    # ---- the default layout, zones and -u ----
    D("the epoch in UTC", ["-d", "@0"], "Thu Jan  1 00:00:00 UTC 1970\n"),
    D("-u overrides the zone in TZ", ["-u", "-d", "@0"], "Thu Jan  1 00:00:00 UTC 1970\n",
      env=PLUS2),
    D("--utc is -u", ["--utc", "-d", "@0", "+%H %Z"], "00 UTC\n", env=PLUS2),
    D("a zone east of UTC", ["-d", "@0"], "Thu Jan  1 02:00:00 XYZ 1970\n", env=PLUS2),
    D("a zone west of UTC", ["-d", "@0", "+%H:%M %z"], "20:30 -0330\n", env=MINUS330),
    D("summer time in a zone with daylight saving", ["-d", "2024-07-01 12:00"],
      "Mon Jul  1 12:00:00 EDT 2024\n", env=NEW_YORK),
    D("winter time in the same zone", ["-d", "2024-01-15 12:00", "+%s %Z"],
      f"{calendar.timegm((2024, 1, 15, 17, 0, 0))} EST\n", env=NEW_YORK),
    D("daylight saving is settled from the date", ["-d", "2024-07-01 12:00", "+%s"],
      f"{calendar.timegm((2024, 7, 1, 16, 0, 0))}\n", env=NEW_YORK),
    D("the current time", [], re.compile(r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d "
                                         r"\d\d:\d\d:\d\d UTC \d{4}\n")),
    D("the current time as seconds", ["+%s"],
      lambda out: abs(int(out) - time.time()) < 60),
    D("a day is 2 columns wide, padded with a blank", ["-d", "2024-03-05"],
      "Tue Mar  5 00:00:00 UTC 2024\n"),

    # ---- +FORMAT ----
    D("+%s of the epoch", ["-u", "-d", "@0", "+%s"], "0\n"),
    D("a format with text and several conversions", ["-d", "@86399", "+at %H:%M:%S on %j (%A)"],
      "at 23:59:59 on 001 (Thursday)\n"),
    D("an empty format prints an empty line", ["-d", "@0", "+"], "\n"),
    D("a format producing more than 1024 bytes is printed whole", ["-d", "@0", "+" + "%Y" * 600],
      "1970" * 600 + "\n"),
    D("a long literal format is printed whole", ["-d", "@0", "+" + "x" * 3000], "x" * 3000 + "\n"),
    D("the format may follow -d", ["+%F", "-d", "@0"], "1970-01-01\n"),

    # ---- -R ----
    D("-R", ["-R", "-d", "@0"], "Thu, 01 Jan 1970 00:00:00 +0000\n"),
    D("--rfc-822 in another zone", ["--rfc-822", "-d", "@0"], "Thu, 01 Jan 1970 02:00:00 +0200\n",
      env=PLUS2),
    D("--rfc-2822 in a zone west of UTC", ["--rfc-2822", "-d", "@0"],
      "Wed, 31 Dec 1969 20:30:00 -0330\n", env=MINUS330),
    D("+FORMAT wins over -R", ["-R", "-d", "@0", "+%Y"], "1970\n"),

    # ---- -I ----
    D("-I alone is the date", ["-u", "-d", "@0", "-I"], "1970-01-01\n"),
    D("-Idate", ["-d", "@0", "-Idate"], "1970-01-01\n", env=PLUS2),
    D("-Ihours", ["-d", "@0", "-Ihours"], "1970-01-01T02+02:00\n", env=PLUS2),
    D("-Iminutes", ["-d", "@0", "-Iminutes"], "1970-01-01T02:00+02:00\n", env=PLUS2),
    D("-Iseconds in UTC", ["-u", "-d", "@0", "-Iseconds"], "1970-01-01T00:00:00+00:00\n"),
    D("-Iseconds west of UTC", ["-d", "@0", "-Iseconds"], "1969-12-31T20:30:00-03:30\n",
      env=MINUS330),
    D("-Ins: nanoseconds of a given time are 0", ["-u", "-d", "@0", "-Ins"],
      "1970-01-01T00:00:00,000000000+00:00\n"),
    D("-I words may be abbreviated", ["-d", "@3723", "-Im"], "1970-01-01T01:02+00:00\n"),
    D("-Is", ["-d", "@3723", "-Is"], "1970-01-01T01:02:03+00:00\n"),
    D("-Ih", ["-d", "@3723", "-Ih"], "1970-01-01T01+00:00\n"),
    D("-In", ["-d", "@3723", "-In"], "1970-01-01T01:02:03,000000000+00:00\n"),
    D("-Id", ["-d", "@3723", "-Id"], "1970-01-01\n"),
    D("-I with the current time has nanoseconds", ["-Ins"],
      re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d,\d{9}\+00:00\n")),
    D("-I with an unknown word", ["-d", "@0", "-Iweeks"], **usage_error("date")),
    D("-I and -R exclude each other", ["-R", "-I", "-d", "@0"], **usage_error("date")),

    # ---- -d with every layout ----
    D("hh:mm keeps today and zeroes the seconds", ["-d", "12:34", "+%F %T"],
      today_or_tomorrow(" 12:34:00")),
    D("hh:mm:ss", ["-d", "12:34:56", "+%F %T"], today_or_tomorrow(" 12:34:56")),
    D("MM.DD-hh:mm keeps the year", ["-d", "02.03-04:05", "+" + LONG_LAYOUT],
      f"{YEAR}-02-03 04:05:00\n"),
    D("MM.DD-hh:mm:ss", ["-d", "02.03-04:05:06", "+" + LONG_LAYOUT], f"{YEAR}-02-03 04:05:06\n"),
    D("YYYY.MM.DD-hh:mm", ["-d", "2024.02.03-04:05", "+" + LONG_LAYOUT], "2024-02-03 04:05:00\n"),
    D("YYYY.MM.DD-hh:mm:ss", ["-d", "2024.02.03-04:05:06", "+" + LONG_LAYOUT],
      "2024-02-03 04:05:06\n"),
    D("Mon DD hh:mm:ss YYYY", ["-d", "Feb 03 04:05:06 2024"], "Sat Feb  3 04:05:06 UTC 2024\n"),
    D("YYYY-MM-DD hh:mm", ["-d", "2024-02-03 04:05", "+" + LONG_LAYOUT], "2024-02-03 04:05:00\n"),
    D("YYYY-MM-DD hh:mm:ss", ["-d", "2024-02-03 04:05:06", "+" + LONG_LAYOUT],
      "2024-02-03 04:05:06\n"),
    D("YYYY-MM-DD hh:mm +hhmm is moved to UTC", ["-d", "2024-02-03 04:05 +0200",
                                                  "+" + LONG_LAYOUT], "2024-02-03 02:05:00\n"),
    D("YYYY-MM-DD hh:mm +hhmm is shown in the local zone",
      ["-d", "2024-02-03 04:05 +0200", "+" + LONG_LAYOUT], "2024-02-03 04:05:00\n", env=PLUS2),
    D("YYYY-MM-DD hh:mm:ss -hhmm", ["-d", "2024-02-03 04:05:06 -0130", "+" + LONG_LAYOUT],
      "2024-02-03 05:35:06\n"),
    D("YYYY-MM-DD hh", ["-d", "2024-02-03 04", "+" + LONG_LAYOUT], "2024-02-03 04:00:00\n"),
    D("YYYY-MM-DD is midnight", ["-d", "2024-02-29"], "Thu Feb 29 00:00:00 UTC 2024\n"),
    D("@seconds", ["-d", "@1700000000"], "Tue Nov 14 22:13:20 UTC 2023\n"),
    D("@ a negative number", ["-d", "@-1"], "Wed Dec 31 23:59:59 UTC 1969\n"),
    D("@ beyond 2038", ["-d", "@4102444800", "+%F"], "2100-01-01\n"),
    D("--date=", ["--date=@86400", "+%F"], "1970-01-02\n"),
    # The digit forms.
    D("mm", ["-d", "30", "+%F %T"], today_or_tomorrow(" 00:30:00")),
    D("hhmm", ["-d", "1230", "+%F %T"], today_or_tomorrow(" 12:30:00")),
    D("hhmm.ss", ["-d", "1230.45", "+%F %T"], today_or_tomorrow(" 12:30:45")),
    D("hhmm.60 runs into the next minute", ["-d", "1230.60", "+%T"], "12:31:00\n"),
    D("DDhhmm keeps the month", ["-d", "011230", "+%d %T"], "01 12:30:00\n"),
    D("MMDDhhmm keeps the year", ["-d", "02031230", "+" + LONG_LAYOUT], f"{YEAR}-02-03 12:30:00\n"),
    D("YYMMDDhhmm", ["-d", "2402031230", "+" + LONG_LAYOUT], "2024-02-03 12:30:00\n"),
    D("CCYYMMDDhhmm", ["-d", "190002031230", "+" + LONG_LAYOUT], "1900-02-03 12:30:00\n"),
    D("CCYYMMDDhhmm.ss", ["-d", "202402031230.07", "+" + LONG_LAYOUT], "2024-02-03 12:30:07\n"),
    D("a two-digit year up to 50 years ahead stays ahead",
      ["-d", f"{NEAR_FUTURE:02d}01011200", "+%Y"], f"{window_year(NEAR_FUTURE)}\n"),
    D("a two-digit year more than 50 years ahead goes back a century",
      ["-d", f"{NEAR_PAST:02d}01011200", "+%Y"], f"{window_year(NEAR_PAST)}\n"),

    # ---- bad dates ----
    D("-d a word", ["-d", "tomorrow"], **invalid("tomorrow")),
    D("-d an empty text", ["-d", ""], **invalid("")),
    D("-d @ without digits", ["-d", "@"], **invalid("@")),
    D("-d @ with letters", ["-d", "@12x"], **invalid("@12x")),
    D("-d five digits", ["-d", "12345"], **invalid("12345")),
    D("-d seconds above 60", ["-d", "1230.61"], **invalid("1230.61")),
    D("-d seconds with a trailing letter", ["-d", "1230.4x"], **invalid("1230.4x")),
    D("-d month 13", ["-d", "13011230"], **invalid("13011230")),
    D("-d day 32", ["-d", "01321230"], **invalid("01321230")),
    D("-d hour 24", ["-d", "01012430"], **invalid("01012430")),
    D("-d minute 60", ["-d", "01011260"], **invalid("01011260")),
    D("-d a layout with something after it", ["-d", "12:34 x"], **invalid("12:34 x")),

    # ---- -D ----
    D("-D reads TIME with strptime", ["-D", "%d/%m/%Y", "-d", "03/04/2024"],
      "Wed Apr  3 00:00:00 UTC 2024\n"),
    D("-D with hours", ["-D", "%H.%M", "-d", "07.08", "+%T"], "07:08:00\n"),
    D("-D that does not match", ["-D", "%d/%m/%Y", "-d", "2024-04-03"], **invalid("2024-04-03")),

    # ---- -r ----
    D("-r shows the modification time", ["-r", "f"], "Fri Feb 13 23:31:30 UTC 2009\n",
      setup=touched("f", 1234567890)),
    D("--reference= with -Ins keeps the nanoseconds", ["--reference=f", "-Ins"],
      "2009-02-13T23:31:30,123456789+00:00\n", setup=touched("f", 1234567890, 123456789)),
    D("-r in another zone", ["-r", "f", "-Iseconds"], "2009-02-14T01:31:30+02:00\n",
      env=PLUS2, setup=touched("f", 1234567890)),
    D("-r's date is the base for a time of day", ["-r", "f", "-d", "12:34"],
      "Fri Feb 13 12:34:00 UTC 2009\n", setup=touched("f", 1234567890)),
    D("-r of a missing file", ["-r", "nosuch"],
      **die("date", f"can't stat 'nosuch': {ENOENT}")),

    # ---- usage errors ----
    D("-d and -s exclude each other", ["-d", "@0", "-s", "@0"], **usage_error("date")),
    D("an operand after -d", ["-d", "@0", "+%s", "extra"], **usage_error("date")),
    D("an unknown option", ["-x"],
      **usage_error("date", "date: invalid option -- 'x'\n")),
    D("a write error on standard output", ["-d", "@0"], "Thu Jan  1 00:00:00 UTC 1970\n",
      check=full_stdout("date", ["date", "-d", "@0"], UTC)),
]


# ---- setting the clock: only where the kernel must refuse ------------------

def ns_is_separate():
    """True when a new user namespace can be made and is not the initial
    one (its uid map does not cover every id), so CAP_SYS_TIME over the
    clock is out of reach inside it."""
    try:
        p = subprocess.run(ns_prefix(mount=False, user=True) + ["cat", "/proc/self/uid_map"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    fields = p.stdout.split()
    return p.returncode == 0 and len(fields) == 3 and fields[2] != b"4294967295"


UNSHARE = ns_prefix(mount=False, user=True)
UNSHARE_PATH = shutil.which("unshare")


def S(name, argv, stdout=b"", **kw):
    """A date case run inside a new user namespace."""
    return Case(name, UNSHARE + [args.pelmora, "date"] + argv, stdout=stdout, env=UTC,
                via_path=UNSHARE_PATH,
                **kw)


REFUSED = f"date: can't set date: {EPERM}\n"
# A minute boundary near now, so that even a clock that were set would
# barely move.
SET_AT = int(time.time()) // 60 * 60
SET_TM = time.gmtime(SET_AT)


def set_operand(layout):
    return time.strftime(layout, SET_TM)


set_cases = [
    S("-s is refused without the capability, and the time is printed", ["-s", f"@{SET_AT}"],
      utc_text(SET_AT), stderr=REFUSED, status=1),
    S("--set= with -I", ["--set", f"@{SET_AT}", "-Iminutes"],
      utc_text(SET_AT, "%Y-%m-%dT%H:%M+00:00"), stderr=REFUSED, status=1),
    S("the operand MMDDhhmmCCYY", [set_operand("%m%d%H%M%Y")], utc_text(SET_AT),
      stderr=REFUSED, status=1),
    S("the operand MMDDhhmmYY.ss with a format", ["+%s", set_operand("%m%d%H%M%y.%S")],
      f"{SET_AT}\n", stderr=REFUSED, status=1),
    S("the operand MMDDhhmm keeps the year", [set_operand("%m%d%H%M")], utc_text(SET_AT),
      stderr=REFUSED, status=1),
    S("-s with -D", ["-D", "%Y/%m/%d %H:%M", "-s", set_operand("%Y/%m/%d %H:%M")],
      utc_text(SET_AT), stderr=REFUSED, status=1),
    # Parse errors end before any attempt to set.
    S("an operand of fewer than 8 digits", ["0101"], **invalid("0101")),
    S("an operand of an odd number of digits", ["01011200202"], **invalid("01011200202")),
    S("an operand of more than 12 digits", ["0101120020245"], **invalid("0101120020245")),
    S("an operand with one digit of seconds", ["01011200.5"], **invalid("01011200.5")),
    S("an operand with three digits of seconds", ["01011200.555"], **invalid("01011200.555")),
    S("an operand with a letter", ["0101x2002024"], **invalid("0101x2002024")),
    S("an operand with an impossible month", ["13011200"], **invalid("13011200")),
    S("an operand after the format", ["+%s", "0101"], **invalid("0101")),
    S("-s with a word", ["-s", "noon"], **invalid("noon")),
    S("-s with bad seconds", ["-s", "1230.61"], **invalid("1230.61")),
    S("-s with a -D layout that does not match", ["-D", "%d/%m", "-s", "x"], **invalid("x")),
    S("-s and an operand", ["-s", "@0", "0101"], **usage_error("date")),
]


# ---- cal ---------------------------------------------------------------------

def strip(line):
    return line.rstrip(" ")


def centered(text, width):
    left = (width - len(text)) // 2 if len(text) < width else 0
    return (" " * left + text).ljust(width)


def month_grid(year, month, julian, monday):
    """Six weeks of cells (None for empty), from Python's Gregorian
    calendar; only for years after 1752."""
    cal = calendar.Calendar(0 if monday else 6)
    weeks = cal.monthdayscalendar(year, month)
    weeks += [[0] * 7] * (6 - len(weeks))
    base = sum(calendar.monthrange(year, m)[1] for m in range(1, month)) if julian else 0
    return [[base + d if d else None for d in w] for w in weeks]


def header(julian, monday):
    names = ["Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"]
    if monday:
        names = names[1:] + names[:1]
    return strip("".join((" " if julian else "") + n + " " for n in names))


def week_text(cells, julian):
    w = 3 if julian else 2
    return " ".join(" " * w if d is None else str(d).rjust(w) for d in cells)


def expected_month(year, month, julian=False, monday=False):
    width = 27 if julian else 20
    out = [strip(centered(f"{calendar.month_name[month]} {year}", width)), header(julian, monday)]
    out += [strip(week_text(w, julian)) for w in month_grid(year, month, julian, monday)]
    return "".join(line + "\n" for line in out)


def expected_year(year, julian=False, monday=False):
    width = 27 if julian else 20
    per_row = 2 if julian else 3
    total = per_row * width + (per_row - 1) * 2
    out = [strip(centered(str(year), total)), ""]
    for first in range(1, 13, per_row):
        months = range(first, first + per_row)
        grids = [month_grid(year, m, julian, monday) for m in months]
        out.append(strip("  ".join(centered(calendar.month_name[m], width) for m in months)))
        out.append(strip("  ".join(header(julian, monday).ljust(width) for _ in months)))
        for week in range(6):
            out.append(strip("  ".join(week_text(g[week], julian) for g in grids)))
    return "".join(line + "\n" for line in out)


SEPT_1752 = """\
   September 1752
Su Mo Tu We Th Fr Sa
       1  2 14 15 16
17 18 19 20 21 22 23
24 25 26 27 28 29 30



"""
SEPT_1752_JULIAN = """\
      September 1752
 Su  Mo  Tu  We  Th  Fr  Sa
        245 246 258 259 260
261 262 263 264 265 266 267
268 269 270 271 272 273 274



"""
FEB_2024 = """\
   February 2024
Su Mo Tu We Th Fr Sa
             1  2  3
 4  5  6  7  8  9 10
11 12 13 14 15 16 17
18 19 20 21 22 23 24
25 26 27 28 29

"""
# Julian leap rule before the reform: 1500 and 1700 have 29 February.
FEB_1500 = """\
   February 1500
Su Mo Tu We Th Fr Sa
                   1
 2  3  4  5  6  7  8
 9 10 11 12 13 14 15
16 17 18 19 20 21 22
23 24 25 26 27 28 29

"""
JAN_0001 = """\
     January 1
Su Mo Tu We Th Fr Sa
                   1
 2  3  4  5  6  7  8
 9 10 11 12 13 14 15
16 17 18 19 20 21 22
23 24 25 26 27 28 29
30 31
"""


def last_day_shown(n):
    def ok(out):
        days = out.decode().split("\n", 2)[2].split()
        return days[-1] == str(n) and str(n + 1) not in days
    return ok


cal_cases = [
    Case("cal the reform month 1752", ["cal", "9", "1752"], stdout=SEPT_1752),
    Case("cal -j the reform month keeps counting the lost days", ["cal", "-j", "9", "1752"],
         stdout=SEPT_1752_JULIAN),
    Case("cal 2 2024 has 29 days", ["cal", "2", "2024"], stdout=FEB_2024),
    Case("cal 2 1900 has 28 days", ["cal", "2", "1900"], stdout=last_day_shown(28)),
    Case("cal 2 2000 has 29 days", ["cal", "2", "2000"], stdout=last_day_shown(29)),
    Case("cal 2 1500 has 29 days (Julian)", ["cal", "2", "1500"], stdout=FEB_1500),
    Case("cal 2 1700 has 29 days (Julian)", ["cal", "2", "1700"], stdout=last_day_shown(29)),
    Case("cal 2 1800 has 28 days", ["cal", "2", "1800"], stdout=last_day_shown(28)),
    Case("cal the first month of year 1", ["cal", "1", "1"], stdout=JAN_0001),
    Case("cal the last month of 9999", ["cal", "12", "9999"], stdout=expected_month(9999, 12)),
    Case("cal -m starts weeks on Monday", ["cal", "-m", "2", "2024"],
         stdout=expected_month(2024, 2, monday=True)),
    Case("cal -j numbers the days of the year", ["cal", "-j", "3", "2024"],
         stdout=expected_month(2024, 3, julian=True)),
    Case("cal -j -m", ["cal", "-jm", "12", "2023"],
         stdout=expected_month(2023, 12, julian=True, monday=True)),
    Case("cal a month whose title is wide", ["cal", "9", "2024"],
         stdout=expected_month(2024, 9)),
    Case("cal YEAR prints the whole year", ["cal", "2024"], stdout=expected_year(2024)),
    Case("cal -y MONTH YEAR prints the whole year", ["cal", "-y", "3", "2023"],
         stdout=expected_year(2023)),
    Case("cal -j YEAR: two months a row", ["cal", "-j", "2024"],
         stdout=expected_year(2024, julian=True)),
    Case("cal -m YEAR", ["cal", "-m", "1999"], stdout=expected_year(1999, monday=True)),
    Case("cal 1752 holds the reform", ["cal", "1752"],
         stdout=lambda out: b"       1  2 14 15 16\n" in out
         and out.startswith(centered("1752", 64).rstrip().encode() + b"\n\n")),
    Case("cal without operands shows this month", ["cal"], env=UTC,
         stdout=lambda out: out.decode() in (expected_month(*time.gmtime()[:2]),
                                             expected_month(*NOW[:2]))),
    Case("cal -y without operands shows this year", ["cal", "-y"], env=UTC,
         stdout=lambda out: out.decode() in (expected_year(time.gmtime()[0]),
                                             expected_year(YEAR))),
    Case("cal month 13", ["cal", "13", "2024"], **die("cal", "number 13 is not in 1..12 range")),
    Case("cal month 0", ["cal", "0", "2024"], **die("cal", "number 0 is not in 1..12 range")),
    Case("cal year 0", ["cal", "0"], **die("cal", "number 0 is not in 1..9999 range")),
    Case("cal year 10000", ["cal", "1", "10000"],
         **die("cal", "number 10000 is not in 1..9999 range")),
    Case("cal a word", ["cal", "may", "2024"], **die("cal", "invalid number 'may'")),
    Case("cal three operands", ["cal", "1", "2", "2024"], **usage_error("cal")),
    Case("cal an unknown option", ["cal", "-x"], **usage_error("cal", "cal: invalid option -- 'x'\n")),
    Case("cal a write error", ["cal", "1", "2024"], stdout=expected_month(2024, 1),
         check=full_stdout("cal", ["cal", "1", "2024"])),
]

cases = date_cases + cal_cases
skipped = ""
if ns_is_separate():
    cases += set_cases
else:
    skipped = "SKIP setting the clock: no user namespace apart from the initial one"
if skipped:
    print(skipped)
run_table(args, cases)
