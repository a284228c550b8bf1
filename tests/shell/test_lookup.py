#!/usr/bin/env python3
# Command lookup and execution: builtins, then the toolbox's applets, then
# PATH; scripts without "#!", 126 and 127, hash, type, command and
# command_not_found_handle; and the shell's start-up forms (-c, -s, a
# script file, standard input), with the robustness cases: a large script,
# very deep nesting and binary garbage.
import random
# ctest-labels: shell
from shelltest import F, S, write_files
from pelharness import Case, main_args, run_table

BIN = write_files({
    "bin/hello.x": "#!/bin/sh\necho hello from script \"$@\"\n",
    "bin/noshebang.x": "echo no shebang $1 $0\n",
    "bin/plain": "echo not executable\n",
    "bin/ls.x": "#!/bin/sh\necho fake ls\n",
    "dir.x/keep": "",
})

rng = random.Random(9)
GARBAGE = bytes(rng.randrange(256) for _ in range(20000))
# A little over 1 MiB.
BIG_SCRIPT = "x=0\n" + "x=$((x+1)); : 'some padding text to make the script large'\n" * 17800 + "echo $x\n"

cases = [
    S("applets come before PATH", "PATH=$PWD/bin; mv bin/ls.x bin/ls; ls -d bin; type ls; command -v ls",
      "bin\nls is ls\nls\n", setup=BIN),
    S("programs along PATH", "PATH=$PWD/bin:$PATH; mv bin/hello.x bin/hello; hello a b; type hello | sed 's|/.*/bin|BIN|'",
      "hello from script a b\nhello is BIN/hello\n", setup=BIN),
    S("a script without #! runs in a new shell", "mv bin/noshebang.x bin/ns; PATH=$PWD/bin; ns arg | sed 's|/.*/bin|BIN|'",
      "no shebang arg BIN/ns\n", setup=BIN),
    S("not found is 127", "nosuchcmd_x; echo $?", "127\n", "sh: nosuchcmd_x: not found\n", setup=BIN),
    S("a file that is not executable is 126", "./bin/plain; echo $?", "126\n",
      "sh: ./bin/plain: Permission denied\n", setup=BIN),
    S("a directory is 126", "./dir.x; echo $?", "126\n", "sh: ./dir.x: Permission denied\n", setup=BIN),
    S("a missing path is 127", "./nothere; echo $?", "127\n", "sh: ./nothere: not found\n"),
    S("hash remembers PATH programs, not applets",
      "mv bin/hello.x bin/hello; PATH=$PWD/bin; hello >/dev/null; ls >/dev/null; hash | sed 's|/.*/bin|BIN|'; hash -r; hash; hash nosuch; echo $?",
      "BIN/hello\n1\n", "sh: hash: line 0: nosuch: not found\n", setup=BIN),
    S("type and command describe",
      "f() { :; }; alias al='echo x'; type : echo if f al nosuch; echo $?; command -v echo f if; command -V :",
      ": is a special shell builtin\necho is a shell builtin\nif is a shell keyword\nf is a function\n"
      "al is an alias for echo x\nnosuch: not found\n127\necho\nf\nif\n: is a special shell builtin\n"),
    S("command skips functions", "echo() { printf 'func\\n'; }; echo a; command echo b", "func\nb\n"),
    S("command before command",
      "command command echo hi; echo $?; command -p command echo b; command command -v echo; command command false; echo $?",
      "hi\n0\nb\necho\n1\n"),
    S("command -p uses the default path", "PATH=/nonexistent; command -p cat </dev/null; echo $?", "0\n"),
    S("command removes the special property", "command readonly r=1; r=2; echo no", b"",
      "sh: r: is read only\n", 2),
    S("command_not_found_handle", "command_not_found_handle() { echo \"handled $1 $#\"; return 5; }; nosuch a b; echo $?",
      "handled nosuch 1\n127\n"),
    S("PATH %builtin marks where special builtins are searched", "PATH=/x%builtin:/bin; type let | sed 's/ is.*//'",
      "let\n"),
    S("the last command of -c runs without a fork", "cat /proc/$$/comm", "cat\n"),
    S("applets in pipelines run without exec",
      "p=$(readlink /proc/$$/exe); strace -f -qq -e trace=execve -o log \"$p\" sh -c "
      "'echo a | cut -c1; ls -d . | wc -l; basename /a/b; x=$(expr 1 + 1)'; grep -c 'execve(' log; grep -c '\"wc\"' log",
      "a\n1\nb\n2\n1\n"),
    S("exported variables reach programs", "export E=1; F=2; G=3 sh -c 'echo $E-$F-$G'", "1--3\n"),
    S("an applet in a pipeline", "echo a:b | cut -d: -f2; basename /x/y; expr 1 + 2; echo abc | wc -c",
      "b\ny\n3\n4\n"),
    # Start-up.
    Case("-c with $0 and parameters", ["sh", "-c", "echo $0 $1 $#", "zero", "one"], stdout="zero one 1\n"),
    Case("ash is the same shell", ["ash", "-c", "echo $0 $((6*7)); nosuch"], stdout="ash 42\n",
         stderr="ash: nosuch: not found\n", status=127),
    Case("-c without its text", ["sh", "-c"], stderr="sh: -c requires an argument\n", status=2),
    Case("-s reads standard input with parameters", ["sh", "-s", "p1", "p2"], stdin="echo $1 $#\n",
         stdout="p1 2\n"),
    Case("standard input without options", ["sh"], stdin="echo in; exit 4\necho no\n", stdout="in\n",
         status=4),
    Case("options on the command line", ["sh", "-e", "-o", "nounset", "-c", "echo $-; echo $x"],
         stdout="uce\n", stderr="sh: x: parameter not set\n", status=2),
    Case("an unknown option", ["sh", "-Q", "-c", "true"], stderr="sh: illegal option -Q\n", status=2),
    Case("a missing script is 127", ["sh", "missing.sh"],
         stderr="sh: can't open 'missing.sh': No such file or directory\n", status=127),
    F("a script with parameters", "echo $0 $# $2\n", "s.sh 2 b\n", args=["a", "b"]),
    F("NUL bytes in a script are deleted", b"echo a\0b\n", "ab\n"),
    F("a large script", BIG_SCRIPT, "17800\n"),
    F("deeply nested subshells", "(" * 100000 + "echo hi" + ")" * 100000 + "\n", b"",
      "s.sh: line 1: syntax error: nesting too deep\n", 2),
    F("deeply nested braces in words", "x=${a:-" * 100000 + "b" + "}" * 100000 + "\necho $x\n", b"",
      "s.sh: line 1: syntax error: nesting too deep\n", 2),
    F("unbounded recursion", "f() { f; }\nf\necho not reached\n", b"", "s.sh: f: line 1: nesting too deep\n", 2),
    F("binary garbage gives messages, not a crash", GARBAGE, None,
      lambda err: err.startswith(b"s.sh: line "), None,
      check=lambda work, r: None if r.status in (0, 1, 2, 126, 127) else "status %d" % r.status),
]

run_table(main_args(), cases)
