#!/usr/bin/env python3
# Command and process substitution, here-documents (written by the shell
# and by a helper process) and redirections with their undo.
# ctest-labels: shell
from shelltest import F, S
from pelharness import main_args, run_table

BIG = "".join("line %05d of a long here-document\n" % i for i in range(400))

cases = [
    S("command substitution forms",
      "echo $(echo a) `echo b` \"$(echo '  c  ')\" $(echo $(echo nested)) `echo \\`echo bq\\``",
      "a b   c   nested bq\n"),
    S("trailing newlines go, inner ones stay", "x=$(printf 'a\\n\\nb\\n\\n\\n'); echo \"[$x]\"",
      "[a\n\nb]\n"),
    S("NUL bytes in the output are dropped", "x=$(printf 'a\\0b'); echo \"$x\"", "ab\n"),
    S("status of a substitution", "x=$(exit 4); echo $?; y=$(false) $(true); echo $?; y=$(true) $(false); echo $?",
      "4\n1\n0\n"),
    S("an empty substitution", "echo \"[$( )]\" \"[$(:)]\"", "[] []\n"),
    S("a case inside a substitution", "echo $(case a in a) echo yes;; esac)", "yes\n"),
    S("errexit is off inside a substitution", "set -e; x=$(false; echo still); echo $x",
      "still\n"),
    S("process substitution", "cat <(echo in); echo out > >(cat)", "in\nout\n"),
    S("process substitution reads", "while read l; do echo \"<$l>\"; done < <(printf 'a\\nb\\n')",
      "<a>\n<b>\n"),
    S("here-document forms",
      "x=v; cat <<E1; cat <<'E2'; cat <<\"E3\"; cat <<E\\4\n$x \\$x `echo bq` \\\\\nE1\n$x\nE2\n$x\nE3\n$x\nE4\n",
      "v $x bq \\\n$x\n$x\n$x\n"),
    S("tab-stripping here-document", "\tcat <<-E\n\t\tx\n\t y\n\tE\necho done", "x\n y\ndone\n"),
    S("two here-documents on one line", "cat <<A; cat <<B\na\nA\nb\nB\n", "a\nb\n"),
    S("a here-document without its delimiter ends at the end", "cat <<E\nabc", "abc"),
    S("a long here-document is written by a helper",
      "cat <<E | wc -c\n" + BIG + "E\n", "%d\n" % len(BIG)),
    S("a long expanded here-document", "x=1; cat <<E | tail -n 1\n" + BIG + "$x\nE\n", "1\n"),
    S("a here-document inside a substitution", "x=$(cat <<E\nin\nE\n); echo $x", "in\n"),
    # Redirections.
    S("output, append and input", "echo a > f; echo b >> f; cat < f; cat f", "a\nb\na\nb\n"),
    S("closing standard output for one command",
      "echo hi >&-; echo back", "back\n", None, 0),
    S("redirections are undone after a builtin", "echo x > f; echo y; cat f", "y\nx\n"),
    S("exec keeps descriptors open",
      "exec 3>f3; echo hi >&3; echo ho >&3; exec 3>&-; cat f3; echo z >&3", "hi\nho\n",
      "sh: 3: Bad file descriptor\n", 1),
    S("duplications apply left to right",
      "{ echo out; echo err >&2; } 2>&1 >/dev/null", "err\n"),
    S("output and errors to a file", "{ echo a; echo b >&2; } &>f; cat f; { echo c >&2; } >&g; cat g",
      "a\nb\nc\n"),
    S("descriptor numbers above 9", "echo twelve 12>f 1>&12; cat f", "twelve\n"),
    S("read-write open creates the file", "echo x 1<>rw; cat rw", "x\n"),
    S("noclobber",
      "set -C; echo a > f; echo b > f; echo $?; cat f; echo c >| f; cat f; echo d > /dev/null; echo $?",
      "1\na\nc\n0\n", "sh: can't create f: File exists\n"),
    S("missing input file", "cat < /missing; echo $?", "1\n", "sh: can't open /missing: no such file\n"),
    S("missing directory", "echo x > /no/such/dir/f; echo $?", "1\n",
      "sh: can't create /no/such/dir/f: nonexistent directory\n"),
    S("a failed redirection of a compound command", "{ echo no; } < /missing; echo $?", "1\n",
      "sh: can't open /missing: no such file\n"),
    S("a failed redirection of a special builtin ends the shell", ": < /missing; echo no", b"",
      "sh: can't open /missing: no such file\n", 2),
    S("redirection of a compound command", "{ echo a; echo b; } > f; while read l; do echo \"<$l>\"; done < f",
      "<a>\n<b>\n"),
    S("a subshell keeps its redirection", "(echo in) > f; cat f", "in\n"),
    S(">& with a name sends output and errors to that file", "{ echo x; echo e >&2; } >&y; cat y",
      "x\ne\n"),
    S("duplicating another descriptor to a name", "echo x 2>&y; echo no", b"", "sh: redir error\n", 2),
    S("an empty duplication target", "e=; echo x >&$e", b"", "sh: redir error\n", 2),
    S("a file name from an expansion is not split", "n='a b'; echo x > $n; cat 'a b'", "x\n"),
    F("a redirection onto the script's descriptor",
      "exec 10>f10\necho one\necho two >&10\ncat f10\n", "one\ntwo\n"),
    F("process substitution from a script", "cat <(echo ps)\n", "ps\n"),
]

run_table(main_args(), cases)
