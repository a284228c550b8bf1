#!/usr/bin/env python3
# Traps and signal dispositions: EXIT with exit statuses, traps on signals
# the test sends to its own shells, ignoring and resetting, the listing,
# invalid conditions, SIGINT ending a non-interactive shell, and the
# dispositions children get.
# ctest-labels: shell
from shelltest import S
from pelharness import main_args, run_table

cases = [
    S("EXIT trap keeps the exit status", "trap 'echo bye' EXIT; exit 3", "bye\n", b"", 3),
    S("a failing EXIT trap keeps the status", "trap false EXIT; exit 3", b"", b"", 3),
    S("exit inside the EXIT trap", "trap 'exit 5' EXIT; exit 3", b"", b"", 5),
    S("EXIT trap at the end of the text", "trap 'echo end $?' 0; false", "end 1\n", b"", 1),
    S("EXIT trap after an error", "trap 'echo bye' EXIT; echo ${x?}", "bye\n",
      "sh: x: parameter not set\n", 2),
    S("EXIT trap in a subshell", "(trap 'echo sub' EXIT; echo in); echo out", "in\nsub\nout\n"),
    S("a subshell's EXIT trap writes where the subshell's output goes",
      "{ (trap 'echo T' EXIT; echo body); } > g; f() { (trap 'echo U' EXIT); }; f > h; "
      "{ (trap 'echo V >&3' EXIT); } 3>k; { (trap 'echo W' EXIT; exit 3) | cat; } > m; echo -; cat g h k m",
      "-\nbody\nT\nU\nV\nW\n"),
    S("a subshell's EXIT trap sees the function's locals",
      "f() { local x=in; (trap 'echo $x' EXIT); echo $(trap 'echo $x' EXIT); }; x=out; f; "
      "g() { (trap 'echo $x' EXIT); }; x=tmp g",
      "in\nin\ntmp\n"),
    S("a trap on a signal runs before the next command",
      "trap 'echo x' USR1; kill -USR1 $$; echo after", "x\nafter\n"),
    S("trap status does not change $?", "trap 'false' USR1; true; kill -USR1 $$; echo $?", "0\n"),
    S("ignored signals", "trap '' USR1; kill -USR1 $$; echo alive; sh -c 'kill -USR1 $$; echo child'",
      "alive\nchild\n"),
    S("reset with -", "trap 'echo x' USR1; trap - USR1; kill -USR1 $$; echo no", b"", b"", 138),
    S("numeric conditions reset", "trap 'echo x' USR1 USR2; trap 10 12; trap; echo listed",
      "listed\n"),
    S("the trap listing",
      "trap 'echo a' EXIT; trap \"it's\" INT; trap '' 15; trap 'x' ERR; trap; trap - EXIT",
      "trap -- 'echo a' EXIT\ntrap -- 'it'\"'\"'s' INT\ntrap -- '' TERM\ntrap -- 'x' ERR\n"),
    S("a bare trap in a substitution shows the parent's", "trap 'echo x' USR1; echo \"$(trap)\"",
      "trap -- 'echo x' USR1\n"),
    S("traps are cleared in a substitution", "trap 'echo x' USR1; echo $(kill -USR1 \\$\\$ 2>/dev/null; echo y)",
      "y\n"),
    S("invalid conditions", "trap 'echo x' NOSUCH USR1 99; echo $?; trap", "1\ntrap -- 'echo x' USR1\n",
      "sh: trap: line 0: NOSUCH: invalid signal specification\n"
      "sh: trap: line 0: 99: invalid signal specification\n"),
    S("signal names in any case", "trap 'echo hup' sighup; kill -HUP $$; trap 'echo two' 2; kill -2 $$",
      "hup\ntwo\n"),
    S("SIGINT ends a -c shell by the signal", "kill -INT $$; echo no", b"", b"", 130),
    S("SIGINT with a trap", "trap 'echo caught' INT; kill -INT $$; echo after", "caught\nafter\n"),
    S("a return in a trap keeps its status", "f() { trap 'return 7' USR1; kill -USR1 $$; echo no; }; f; echo $?",
      "7\n"),
    # The signal is sent until it finds the shell inside wait.
    S("wait returns when a trapped signal arrives",
      "trap 'got=1' USR1; sleep 30 & p=$!; (while kill -USR1 $$; do sleep 0.1; done) & k=$!; "
      "wait $p; echo $? $got; kill $k $p",
      "138 1\n"),
    S("background commands ignore SIGINT", "sh -c 'kill -INT $$; echo survived' & wait", "survived\n"),
    S("an inherited ignored signal stays ignored", "trap '' TERM; sh -c 'trap - TERM; kill $$; echo alive'",
      "alive\n"),
    S("a child dying of a signal is reported", "sh -c 'kill -SEGV $$'; echo $?",
      "139\n", "Segmentation fault\n"),
    S("death by SIGPIPE is not reported", "sh -c 'kill -PIPE $$'; echo $?", "141\n"),
    # An applet run without exec (in a pipeline's child, or by exec in the
    # shell's own process) starts with the default action for the signals
    # the shell catches (INT, QUIT, TERM and its own CHLD handler), as exec
    # would give it; other bits may belong to a sanitizer's run-time.
    S("caught signals are default again in an applet run without exec",
      "M=$(( 1<<1 | 1<<2 | 1<<14 | 1<<16 )); c() { grep SigCgt | cut -f2; }; trap 'echo caught' TERM; "
      "echo $(( 0x$(cut -c1-30 /proc/self/status | c) & M )); "
      "echo $(( 0x$(sh -c \"trap 'echo caught' TERM; exec cut -c1-30 /proc/self/status\" | c) & M ))",
      "0\n0\n"),
    # Started with SIGCHLD ignored or signals blocked (env(1) of the host
    # sets that up): the shell still waits for its children and takes its
    # traps.
    S("SIGCHLD ignored at start", "p=$(readlink /proc/$$/exe); /usr/bin/env --ignore-signal=CHLD "
      "\"$p\" sh -c '(exit 3) & wait $!; echo $?; x=$(echo sub; exit 4); echo $? $x; false | true; echo $?'",
      "3\n4 sub\n0\n"),
    S("signals blocked at start", "p=$(readlink /proc/$$/exe); /usr/bin/env --block-signal=USR1 "
      "--block-signal=INT \"$p\" sh -c 'trap \"echo got\" USR1; kill -USR1 $$; echo after; kill -INT $$; echo no'; echo $?",
      "got\nafter\n130\n"),
]

run_table(main_args(), cases)
