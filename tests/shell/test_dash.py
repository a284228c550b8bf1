#!/usr/bin/env python3
# A differential table against Debian's dash for the POSIX behaviour both
# shells share: each script runs under dash first, and the shell must give
# the same standard output and status (and write to standard error when,
# and only when, dash does).  Scripts use builtins and printf only, and
# outside programs by absolute path.  The intended differences follow,
# asserted on their own.
# ctest-labels: shell
import os
import subprocess
import sys
import tempfile

from shelltest import S
from pelharness import Case, main_args, run_table, which

DASH = which("dash")

SCRIPTS = [
    # Quoting and expansion.
    r"""x='a b'; printf '[%s]' $x "$x" '$x' "\$x" "a\"b" 'it'"'"'s'; echo""",
    r"""printf '[%s]' "a\\b" 'a\\b' a\\b "\a" \a; echo""",
    r"""set -- a 'b c' ''; printf '<%s>' "$@"; echo; printf '<%s>' $@; echo; printf '<%s>' "$*"; echo""",
    r"""set --; printf '<%s>' "$@" x"$@"y; echo $#""",
    r"""IFS=:; v='a::b:'; set -- $v; echo $#; printf '[%s]' "$@"; echo""",
    r"""IFS=' :'; v=' a : b ::c '; set -- $v; echo $#; printf '[%s]' "$@"; echo""",
    r"""IFS=; v='a b'; set -- $v; echo $#; unset IFS; set -- $v; echo $#""",
    r"""v='a*'; IFS=; printf '[%s]' $v "$v"; echo""",
    r"""unset x; echo ${x-a} ${x:-b} "${x+c}" "${x:+d}"; x=; echo ${x-a} ${x:-b} ${x+c} "${x:+d}"; x=v; echo ${x-a} ${x:-b} ${x+c} ${x:+d}""",
    r"""unset x; echo ${x=one} $x ${y:=two} $y""",
    r"""x=/a/b/c.tar.gz; echo ${x#*/} ${x##*/} ${x%.*} ${x%%.*} ${#x}""",
    r"""x=aaa; echo ${x#a} ${x##a*} "${x%a}" ${x%%a}""",
    r"""x='a b'; y=${x}c; echo "$y" ${#y}""",
    r"""echo ${#} ${#?}x""",
    r"""f() { echo $# "$1" "${2-none}"; }; f; f 1; f 1 2""",
    r"""echo "$(echo "nested "quotes"")" `echo back\`echo q\``""",
    r"""x=$(printf 'a\n\n'); printf '[%s]' "$x" $(printf 'b\nc\n'); echo""",
    r"""echo $((1+2*3)) $(( (1+2)*3 )) $((7/2)) $((7%3)) $((-7/2)) $((1<<4)) $((0x10)) $((010))""",
    r"""x=5; echo $((x*2)) $(($x+1)) $((x>3 && x<9)) $((x==5 ? 10 : 20)); y=$((x+=2)); echo $x $y""",
    r"""echo ~/x | /usr/bin/sed "s|^$HOME|H|"; HOME=/h; echo ~ ~/a "~" a=~""",
    r"""echo "a\$b" 'c\d' "e\`f" "g\"h" "i\\j" """,
    # Commands and control flow.
    r"""for i in 1 2 3; do [ $i = 2 ] && continue; echo $i; done; for i; do echo never; done""",
    r"""i=0; while [ $i -lt 5 ]; do i=$((i+1)); [ $i = 3 ] && break; done; echo $i""",
    r"""i=0; until [ $i -ge 3 ]; do i=$((i+1)); done; echo $i""",
    r"""for a in 1 2; do for b in x y; do [ $b = y ] && continue 2; echo $a$b; done; done""",
    r"""for a in 1 2; do for b in x y; do break 2; done; done; echo $a$b""",
    r"""case abc in a|x) echo 1;; a*) echo 2;; *) echo 3;; esac; case '*' in \*) echo star;; esac""",
    r"""case x in (x) echo paren;; esac; case y in x) ;; y) echo y;; esac; case '' in '') echo empty;; esac""",
    r"""v='[ab]'; case a in $v) echo pat;; esac; case a in "$v") echo lit;; *) echo nolit;; esac""",
    r"""if false; then echo a; elif true; then echo b; else echo c; fi; if false; then :; fi; echo $?""",
    r"""true && false || echo x; false && echo y; echo $?""",
    r"""! true; echo $?; ! false; echo $?""",
    r"""{ echo a; echo b; } | /usr/bin/sort -r""",
    r"""(cd /; pwd); pwd | /usr/bin/wc -l""",
    r"""x=1; (x=2; echo $x); echo $x""",
    r"""f() { return $1; }; f 3; echo $?; f 0 && echo ok""",
    r"""f() { x=in; }; x=out; f; echo $x""",
    r"""f() { echo "$@"; shift; echo "$@"; }; f a b c""",
    r"""f() { for a; do echo $a; done; }; f 'x y' z""",
    r"""x=1 eval 'echo $x'; echo "[$x]" """,
    r"""eval 'a=1; b=2'; echo $a$b; eval "echo \$a"; eval""",
    r"""set -- a b c; shift 2; echo $@ $#""",
    r"""set -- x; set -- "$@" y z; echo $# $3""",
    r"""false; echo $?; true; echo $?; (exit 130); echo $?""",
    r"""x=$(exit 3); echo $?; x=$(true); echo $?""",
    r"""false | true; echo $?; true | false; echo $?""",
    r"""echo a; exit 5; echo b""",
    r"""trap 'echo exiting $?' EXIT; false""",
    r"""trap 'echo t' USR1; kill -USR1 $$; echo after""",
    r"""trap '' USR1; kill -USR1 $$; echo survived; trap - USR1""",
    r"""trap 'echo in' EXIT; (exit 2); echo $?""",
    r"""set -e; if false; then :; fi; false || true; echo reached; false; echo not""",
    r"""set -e; (false); echo not""",
    r"""set -u; x=1; echo $x; echo ${y-d}""",
    r"""set -f; echo /*; set +f""",
    r"""set -- a b; echo $#; set --; echo $#""",
    # Redirections and here-documents.
    r"""d=$(/usr/bin/mktemp -d); echo a > $d/f; echo b >> $d/f; /usr/bin/cat $d/f; read x < $d/f; echo $x; /usr/bin/rm -r $d""",
    r"""echo out 2>&1 >/dev/null; { echo e >&2; } 2>&1 | /usr/bin/wc -l""",
    r"""exec 3>&1; echo to3 >&3; exec 3>&-""",
    r"""/usr/bin/cat <<E
a $((1+1)) $(echo c)
E
/usr/bin/cat <<'E'
a $((1+1))
E""",
    r"""x=1
/usr/bin/cat <<-E
	tab $x
	E
echo done""",
    r"""while read a b; do echo "$b-$a"; done <<E
1 2
3 4 5
E""",
    r"""read a b <<E
 x  y  z 
E
echo "[$a][$b]" """,
    r"""IFS=: read a b <<E
p:q:r
E
echo "$a $b" """,
    r"""read -r a <<'E'
a\b
E
printf '%s\n' "$a"; read a <<'E'
a\b
E
printf '%s\n' "$a" """,
    # Builtins.
    r"""printf '%s %d %05.1f %x %o %c|%-4s|\n' str 42 3.14159 255 8 xyz ab""",
    r"""printf '%b\n' 'a\tb'; printf 'no newline'; printf '\n%s\n' a b c""",
    r"""test -n x && test -z '' && test 2 -gt 1 && [ a != b ] && [ ! -e /nonexistent ] && echo all""",
    r"""[ 1 -eq 2 ]; echo $?; [ x ]; echo $?; [ ]; echo $?""",
    r"""getopts ab: o -a -b val x; echo $o $OPTIND; getopts ab: o -a -b val x; echo $o $OPTARG $OPTIND; getopts ab: o -a -b val x; echo $? $OPTIND""",
    r"""OPTIND=1; while getopts :x: o -q -x; do echo "$o $OPTARG"; done""",
    r"""umask 022; umask; umask 077; umask""",
    r"""cd /tmp && cd /usr && cd - >/dev/null && pwd""",
    r"""alias hi='echo hello'
hi there
alias two='echo one ' three='two'
two three
alias a=b b=a
a 2>/dev/null; echo $?""",
    r"""readonly r=1; echo $r; export e=2; /usr/bin/env | /usr/bin/grep -c '^e=2$'""",
    r"""unset x; x=1; unset x; echo ${x-gone}; f() { :; }; unset -f f; command -v f || echo nofunc""",
    r"""command -v echo; command -v cd; type printf >/dev/null && echo typed""",
    r"""x=abc; echo ${x%?} ${x#?}""",
    r""": $((n=3)); echo $n""",
    r"""echo $(( 1 ? 2 : 3 )) $(( 0 || 1 )) $(( 2 && 0 ))""",
    r"""wait; (exit 4) & wait $!; echo $?""",
    r"""x=0; f() { local x=1; echo $x; }; f; echo $x""",
    r"""f() { local y; y=2; echo $y; }; f; echo "[$y]" """,
    # Return in conditions, subshells' EXIT traps, tildes in patterns and
    # unquoted $@ with empty parameters.
    r"""f() { while return 5; do :; done; }; f; echo $?; g() { until ! return 7; do :; done; }; g; echo $?""",
    r"""f() { ! return 5; }; f; echo $?; g() { if ! { return 3; }; then :; fi; }; g; echo $?; for i in 1; do ! break; done; echo $?""",
    r"""{ (trap 'echo T' EXIT; echo body); } > g; f() { local x=in; (trap 'echo $x' EXIT); }; x=out; f > h; echo -; /usr/bin/cat g h""",
    r"""HOME=/a; y=/a/b; echo ${y#~} ${y##~/} "${y#~}" ${y#\~}; y=x/a; echo ${y%~} ${y%%~}""",
    r"""for ifs in x ' x' '' ' '; do IFS=$ifs; set -- '' one '' 'a b' ''; printf '<%s>' $@ p$*q; echo; done""",
]

# Behaviour that differs from dash on purpose.
INTENDED = [
    S("a failed redirection is status 1", "/usr/bin/cat < /missing; echo $?", "1\n",
      "sh: can't open /missing: no such file\n"),
    S("local without a value unsets the variable", "x=1; f() { local x; echo \"[$x]\"; }; f", "[]\n"),
    S("shift beyond the count is status 1 without a message", "set -- a; shift 2; echo $?", "1\n"),
    S("echo does not interpret backslashes without -e", "echo 'a\\tb'", "a\\tb\n"),
    S("substring, replacement and ++ are available", "v=abc; echo ${v:1} ${v/b/x} $((v=1, v++ + 1))",
      "bc axc 2\n"),
    S("$0 is the name the shell was started by", "echo $0", "sh\n"),
    S("a -c text counts lines from 0", "echo $LINENO", "0\n"),
    S("errexit ends the shell after a failed redirection of a compound command with status 1",
      "set -e; { echo no; } < /missing; echo no", b"", "sh: can't open /missing: no such file\n", 1),
    S("a plain return in a loop's test leaves with $?",
      "f() { while return; do :; done; }; false; f; echo $?", "1\n"),
    S("unquoted $@ after a quoted \"$@\" drops empty parameters too",
      "set -- a '' b; printf '<%s>' \"$@\"$@; echo", "<a><><ba><b>\n"),
]


def dash_result(script):
    with tempfile.TemporaryDirectory(prefix="pelt.dash.") as work:
        env = dict(os.environ, LC_ALL="C", HOME=work)
        p = subprocess.run([DASH, "-c", script], capture_output=True, env=env, cwd=work, timeout=30)
    return p.stdout, p.stderr, p.returncode


def main():
    args = main_args()
    if not DASH:
        print("dash is not installed (scripts/deps installs it)")
        sys.exit(1)
    cases = []
    for script in SCRIPTS:
        out, err, status = dash_result(script)
        want_err = (lambda e: e != b"") if err else b""
        name = "dash: " + script.splitlines()[0][:60]
        cases.append(Case(name, ["sh", "-c", script], stdout=out, stderr=want_err, status=status,
                          env={"HOME": "{WORK}"}))
    for c in INTENDED:
        c.name = "intended: " + c.name
        cases.append(c)
    run_table(args, cases)


main()
