#!/usr/bin/env python3
# The shell's builtins and their error texts ("line N" once a command name
# is set): variables and options, cd and pwd, read, getopts, umask,
# ulimit, shift, alias, set, export and readonly, exit, exec, times, wait
# and jobs, and the applets run in the shell's process.
import os
# ctest-labels: shell smoke
from shelltest import S, F, write_files
from pelharness import main_args, run_table

# read takes a regular file a block at a time and puts the offset back just
# past what it used: whatever reads the file next (the shell, a subshell, a
# child, a later read) goes on from there, as it does after a pipe, a
# here-document or a FIFO, which are read a byte at a time.
READ_FILES = {
    "f": "one\ntwo\nthree\n",
    "colons": "x:y:z\n",
    "continued": "a\\\nb c\nd\n",
    "unended": "x\ny",
    "nul": b"a\0b\nc\n",
    # Lines across the first block and longer than the largest one.
    "long": "%s\n%s\n%s\nrest\n" % ("a" * 255, "b" * 300, "c" * 20000),
}


def R(name, script, out, err=b"", status=0):
    return S("read and the offset: " + name, script, out, err, status, setup=write_files(READ_FILES))


read_offset_cases = [
    R("a command after it reads on", '{ read a; cat; } < f; echo "[$a]"', "two\nthree\n[one]\n"),
    R("two reads, then a child", '{ read a; read b; cat; } < f; echo "[$a][$b]"', "three\n[one][two]\n"),
    R("a loop left early, then a child",
      '{ while read x; do [ "$x" = two ] && break; done; cat; } < f; '
      'while read x; do :; done < f; echo "[$x]"',
      "three\n[]\n"),
    R("at the end of the file", '{ read a; read b; read c; read d; echo $? "[$d]"; cat; } < f', "1 []\n"),
    R("subshells and command substitutions share the offset",
      'exec 3< f; x=$(read -u 3 a; echo "$a"); (read b; echo "$b") <&3; read -u 3 c; echo "$x $c"; cat <&3',
      "two\none three\n"),
    R("the shell's standard input", 'exec < f; read a; cat; echo "[$a]"', "two\nthree\n[one]\n"),
    R("-n counts bytes", '{ read -n 2 a; read -n 0 b; cat; } < f; echo "[$a][$b]"', "e\ntwo\nthree\n[on][]\n"),
    R("-d ends at its delimiter", '{ read -d : a; read -d : b; cat; } < colons; echo "[$a][$b]"', "z\n[x][y]\n"),
    R("backslash-newline continues the line",
      '{ read a; cat; } < continued; echo "[$a]"; { read -r a; cat; } < continued; echo "[$a]"',
      "d\n[ab c]\nb c\nd\n[a\\]\n"),
    R("a last line without a newline",
      '{ read a; read b; echo $?; cat; } < unended; echo "[$a][$b]"; { read a; cat; } < unended; echo',
      "1\n[x][y]\ny\n"),
    R("NUL bytes are skipped", '{ read a; cat; } < nul; echo "[$a]"', "c\n[ab]\n"),
    R("long lines", '{ read a; read b; read c; cat; } < long; echo ${#a} ${#b} ${#c}', "rest\n255 300 20000\n"),
    R("with a timeout", '{ read -t 5 a; cat; } < f', "two\nthree\n"),
    R("a here-document", '{ read a; cat; } <<E\nx\ny\nE\necho "[$a]"', "y\n[x]\n"),
    R("a pipe", 'printf "p\\nq\\nr\\n" | { read a; read b; cat; }', "r\n"),
    R("a FIFO", 'mkfifo p; printf "p\\nq\\n" > p & { read a; cat; } < p; wait; echo "[$a]"', "q\n[p]\n"),
]

cases = read_offset_cases + [
    S("export, readonly and their listings",
      "export A=1 B; readonly R=\"it's\"; export -p | grep -E ' (A=|B$)'; readonly -p | grep ' R='; export -n A; sh -c 'echo \"[$A]\"'",
      "export A='1'\nexport B\nreadonly R='it'\"'\"'s'\n[]\n"),
    S("assigning a readonly variable ends the script", "x=1; readonly x; x=2; echo after", b"",
      "sh: x: is read only\n", 2),
    S("readonly in a regular builtin is status 2", "readonly x=1; read x <<E\nv\nE\necho $?", "2\n",
      "sh: read: line 0: x: is read only\n"),
    S("bad variable names", "export 1x=2", b"", "sh: export: line 0: 1x: bad variable name\n", 2),
    # export, readonly and local are special builtins: an assignment in
    # front of them stays, and their errors end a script.
    S("export, readonly and local are special",
      "x=1 export y; z=2 readonly r; echo $x $z; f() { local 1x; echo no; }; f; echo no", "1 2\n",
      "sh: local: line 0: 1x: bad variable name\n", 2),
    S("unset", "x=1; f() { :; }; unset x; unset -f f; echo \"[${x-u}]\"; f", "[u]\n", "sh: f: not found\n", 127),
    S("unset of a readonly variable", "readonly r=1; unset r", b"", "sh: unset: line 0: r: is read only\n", 2),
    S("set lists and sets", "set -- a b; echo $#; set -- ; echo $#; x=\"q'q\"; set | grep '^x='",
      "2\n0\nx='q'\"'\"'q'\n"),
    S("set -o and +o", "set -o | grep -E '^(errexit|pipefail|vi) '; set -e; set +o | grep errexit; set -o | wc -l",
      "errexit         off\nvi              off\npipefail        off\nset -o errexit\n14\n"),
    S("set with unknown options", "set -o bogus; echo $?; set -Q", "1\n",
      "sh: set: line 0: illegal option -o bogus\nsh: set: line 0: illegal option -Q\n", 2),
    S("set -x traces with PS4", "PS4='+$((1+1)) '; set -x; a=1 echo \"x y\" if; set +x",
      "x y if\n", "+2 a=1 echo 'x y' 'if'\n+2 set +x\n"),
    S("set -v echoes input lines", "set -v\necho a\n", "a\n", "echo a\n"),
    S("set -n reads without running", "set -n; echo no", b""),
    S("shift", "set -- 1 2 3; shift; echo $@; shift 2; echo $#; shift; echo $?; shift x",
      "2 3\n0\n1\n", "sh: shift: line 0: Illegal number: x\n", 2),
    S("cd and pwd", "cd /usr/../tmp; pwd; echo $PWD $OLDPWD | tr ' ' '\\n' | head -1; cd -; cd /; pwd -P",
      f"/tmp\n/tmp\n{os.getcwd()}\n/\n", cwd=os.getcwd()),
    S("cd through a symbolic link", "mkdir -p real/sub; ln -s real/sub link; cd link; pwd; pwd -P | sed 's|.*/||'; cd ..; pwd | sed 's|.*/||'",
      None),
    S("cd to a missing directory", "cd /nonexistent; echo $?", "2\n",
      "sh: cd: line 0: can't cd to /nonexistent: No such file or directory\n"),
    S("cd with CDPATH prints the directory", "mkdir -p base/target; CDPATH=$PWD/base; cd target | sed 's|.*/base|base|'",
      "base/target\n"),
    S("read splits on IFS",
      "printf 'a b c\\n' | { read x y; echo \"$y\"; }; printf ' a:b:c \\n' | { IFS=: read x y z; echo \"[$x][$y][$z]\"; }",
      "b c\n[ a][b][c ]\n"),
    S("read -r keeps backslashes", "printf 'a\\\\b c\\\\\\nd\\n' | { read -r x; echo \"$x\"; }; printf 'a\\\\b c\\\\\\nd\\n' | { read x; echo \"$x\"; }",
      "a\\b c\\\nab cd\n"),
    S("read at end of input", "printf 'last' | { read x; echo $? $x; }; read y </dev/null; echo $?", "1 last\n1\n"),
    S("read into REPLY, -n and -d", "echo '  hi  ' | { read; echo \"[$REPLY]\"; }; echo abcdef | { read -n 3 a; echo $a; }; echo a:b | { read -d : a; echo $a; }",
      "[  hi  ]\nabc\na\n"),
    S("read -t 0 and a timeout",
      "read -t 0 x </dev/null; echo $?; mkfifo f; exec 3<>f; read -t 0 x <&3; echo $?; v=old; read -t 0.1 v <&3; echo $? $v; echo new >&3; read -t 5 v <&3; echo $? $v",
      "0\n1\n1 old\n0 new\n"),
    S("read with bad options", "read -n x v", b"", "sh: read: line 0: invalid count\n", 2),
    S("read with a bad name", "echo a | read 1x; echo $?", "1\n", "sh: read: '1x': bad variable name\n"),
    S("getopts",
      "while getopts ab:c o -a -b x -ac y; do echo \"$o[$OPTARG]\"; done; echo $OPTIND; getopts ab: o -b; echo $o; OPTIND=1; getopts :ab: o -b; echo $o $OPTARG",
      "a[]\nb[x]\na[]\nc[]\n5\n?\n: b\n", "No arg for -b option\n"),
    S("getopts inside a group of options",
      "set -- -ab x; getopts ab o; echo $OPTIND $o; getopts ab o; echo $OPTIND $o; getopts ab o; echo $? $OPTIND; "
      "OPTIND=1; getopts ab: o -abv x; echo $OPTIND $o; getopts ab: o -abv x; echo $OPTIND $o $OPTARG",
      "2 a\n2 b\n1 2\n2 a\n2 b v\n"),
    S("getopts with an unknown option", "getopts a o -z; echo $o; OPTIND=1; getopts :a o -z; echo $o $OPTARG; OPTIND=1; OPTERR=0 getopts a o -z; echo $?",
      "?\n? z\n0\n", "Illegal option -z\n"),
    S("getopts usage", "getopts a", b"", "sh: getopts: line 0: usage: getopts optstring var [arg]\n", 2),
    S("umask", "umask 027; umask; umask -S; umask u=rwx,g=,o=; umask; umask 999", "0027\nu=rwx,g=rx,o=\n0077\n",
      "sh: umask: line 0: illegal mode: 999\n", 2),
    S("ulimit", "ulimit -n 64; ulimit -n; ulimit -Sn; ulimit -c unlimited; ulimit -c; ulimit -a | grep -c '(-'",
      "64\n64\nunlimited\n15\n"),
    S("ulimit with a bad number", "ulimit -n abc; echo $?", "1\n", "sh: ulimit: line 0: invalid number 'abc'\n"),
    S("alias and unalias", "alias a1='echo one' a2=x; alias a1; alias; unalias a2; unalias nope; echo $?; alias nope",
      "a1='echo one'\na1='echo one'\na2='x'\n1\n", "unalias: nope not found\nalias: nope not found\n", 1),
    S("aliases after leading redirections and assignments",
      "alias e_=echo\n>out e_ 1\ncat out\n2>/dev/null a=1 e_ x\n<out a=2 >&2 e_ y", "1\nx\n", "y\n"),
    S("aliases ending in a blank", "alias ll='echo ll ' la='la-expanded'\nll la", "ll la-expanded\n"),
    S("exit statuses", "exit 300", b"", b"", 44),
    S("counts of any size",
      "f() { return 1000000001; }; f; echo $?; (exit 1000000000); echo $?; (exit 99999999999999999999); echo $?; "
      "shift 99999999999; echo $?; for i in 1; do for j in 1; do break 99999999999; done; echo no; done; echo out; "
      "exit 4294967553",
      "1\n0\n255\n1\nout\n", b"", 1),
    S("ulimit refuses a number too large for the limit",
      "ulimit -f 36028797018963968; echo $?", "1\n",
      "sh: ulimit: line 0: invalid number '36028797018963968'\n"),
    S("exit with a bad number", "exit x", b"", "sh: exit: line 0: Illegal number: x\n", 2),
    S("exit without a number keeps $?", "false; exit", b"", b"", 1),
    S("exec replaces the shell", "exec echo replaced; echo no", "replaced\n"),
    S("exec -a sets argv[0]", "exec -a basename basename /a/b", "b\n"),
    S("exec of a missing program", "exec /nonexistent/x; echo no", b"",
      "sh: exec: line 0: /nonexistent/x: not found\n", 127),
    S("times prints two lines", "times | wc -l", "2\n"),
    S("wait for jobs", "(exit 3) & p=$!; (exit 5) & wait $p; echo $?; wait; echo $?; wait -n; echo $?",
      "3\n0\n127\n"),
    S("wait -n returns the first job's status", "(sleep 0; exit 3) & wait -n; echo $?", "3\n"),
    S("wait for unknown jobs", "wait 999999; echo $?; wait %9", "127\n", "sh: wait: line 0: %9: no such job\n", 2),
    S("jobs lists background jobs", "sleep 5 & jobs; jobs -p | grep -c .; kill %1; wait",
      "[1]+  Running                   \n1\n"),
    S("kill with a job", "sleep 5 & kill %1; wait %1; echo $?", "143\n"),
    S("kill -l", "kill -l 15 KILL", "TERM\n9\n"),
    S("echo, printf and test run in the shell", "echo -n a; printf '%s|' b c; test 1 -lt 2 && [ x = x ] && echo ok",
      "ab|c|ok\n"),
    S("printf without a format is a usage error of the builtin",
      "printf; echo $?; printf --; echo $?; [ 1; echo $?", "2\n2\n2\n",
      "sh: usage: printf FORMAT [ARGUMENT...]\nsh: usage: printf FORMAT [ARGUMENT...]\nsh: missing ]\n"),
    S("a write error of a builtin sets the status", "echo hi > /dev/full; echo $?", "1\n", None),
    S("help lists builtins and applets", "help | head -3", None),
    S("RANDOM repeats after a seed and can be unset",
      "RANDOM=5; a=\"$RANDOM $RANDOM\"; RANDOM=5; b=\"$RANDOM $RANDOM\"; [ \"$a\" = \"$b\" ] && echo same; "
      "case $RANDOM in *[!0-9]*) echo bad;; esac; unset RANDOM; RANDOM=x; echo $RANDOM",
      "same\nx\n"),
    S("variables set at start", "case $PPID$SHLVL in *[!0-9]*) echo bad;; *) echo ok;; esac; echo $SHLVL",
      "ok\n3\n", env={"SHLVL": "2"}),
    S("the environment cannot set IFS", "set -- $X; echo $#", "2\n", env={"IFS": ":", "X": "a b"}),
    S("pipefail", "false | true; echo $?; set -o pipefail; false | true; echo $?; (exit 3) | false | true; echo $?",
      "0\n1\n1\n"),
    S("background commands read /dev/null", "cat & wait; echo done", "done\n", stdin="data\n"),
    S("environment names that are not names are not imported", "echo $(set | grep -c '^1x')", "0\n",
      env={"1x": "y"}),
    S("true, false and colon", "true; echo $?; false; echo $?; : ignored args; echo $?", "0\n1\n0\n"),
    F("a sourced file reports its own name", "echo 'cd /nope' > inc\n. ./inc\n", b"",
      "s.sh: cd: line 1: can't cd to /nope: No such file or directory\n", 2),
]

run_table(main_args(), cases)
