// Signals and traps: the one handler the shell installs (it only records),
// the dispositions, the running of trap actions between commands, and the
// trap builtin.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/lineedit.h"
#include "core/signals.h"
#include "core/wrappers.h"
#include "lexer.h"

// Signals are handled in two steps. The handler only sets flags in g_sh, and sh_run_traps later
// turns those flags into running trap text, so no shell code runs in signal context. The trap
// builtin edits the traps table and then has sh_signal_setup derive the disposition from it, with
// wanted_mode as the rule and signal_modes as the record of what is installed. The table must
// therefore be updated before sh_signal_setup is called.
void sh_signal_handler(int signal_number)
{
    if (signal_number == SIGCHLD) {
        // Child bookkeeping is done with or without a trap; only a trapped SIGCHLD goes on to be
        // recorded as pending.
        g_sh->child_seen = 1;
        g_sh->children_quiet = 0;
        if (!g_sh->traps[SIGCHLD])
            return;
    }
    if (signal_number < 1 || signal_number > SH_NSIG)
        return;
    g_sh->signal_seen[signal_number] = 1;
    g_sh->pending_signal = signal_number;
    // The line editor returns early for it.
    sig_last_caught = signal_number;
    // An untrapped SIGINT raises this separate flag, since sh_run_traps passes over it.
    if (signal_number == SIGINT && !g_sh->traps[SIGINT])
        g_sh->pending_interrupt = 1;
}

// The order decides: a trap wins, with an empty text meaning ignore, then SIGCHLD is caught, and
// the shell's own protections apply only outside subshells.
static uint8_t wanted_mode(int sig)
{
    const char *trap = g_sh->traps[sig];
    if (trap)
        return *trap ? SIGMODE_CAUGHT : SIGMODE_IGNORED;
    if (sig == SIGCHLD)
        return SIGMODE_CAUGHT;
    if (g_sh->subshell_level == 0) {
        switch (sig) {
        case SIGINT:
            if (sh_opt(OPT_INTERACTIVE) || !g_sh->script_from_stdin)
                return SIGMODE_CAUGHT;
            break;
        case SIGQUIT:
            if (sh_opt(OPT_INTERACTIVE))
                return SIGMODE_IGNORED;
            break;
        case SIGTERM:
            if (sh_opt(OPT_INTERACTIVE))
                return SIGMODE_IGNORED;
            break;
        case SIGTSTP:
        case SIGTTOU:
            if (sh_job_control_on())
                return SIGMODE_IGNORED;
            break;
        }
    }
    return SIGMODE_DEFAULT;
}

void sh_signal_setup(int sig)
{
    if (sig < 1 || sig > SH_NSIG || sig == SIGKILL || sig == SIGSTOP)
        return;
    uint8_t want = wanted_mode(sig);
    uint8_t &mode = g_sh->signal_modes[sig];
    // A hard ignore is final, so no later trap can bring the signal back.
    if (mode == SIGMODE_HARD_IGNORED)
        return;
    if (mode == want)
        return;
    // On first contact, ask the kernel what was inherited before changing it.
    if (mode == SIGMODE_UNKNOWN) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            return;
        // SIGCHLD is caught even when inherited ignored: the shell could
        // not wait for its children otherwise.
        if (old.sa_handler == SIG_IGN && sig != SIGCHLD) {
            // An inherited ignore sticks, except for job control signals while job control is on
            // and the shell does not want them ignored.
            bool jc_signal = sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
            if (!(jc_signal && sh_job_control_on() && want != SIGMODE_IGNORED)) {
                mode = SIGMODE_HARD_IGNORED;
                return;
            }
        }
        if (old.sa_handler == SIG_DFL && want == SIGMODE_DEFAULT) {
            mode = SIGMODE_DEFAULT;
            return;
        }
    }
    struct sigaction act;
    memset(&act, 0, sizeof act);
    // With all signals blocked in the handler, one run cannot interrupt another. Leaving out
    // SA_RESTART lets a caught signal end a blocking call with EINTR.
    sigfillset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = want == SIGMODE_CAUGHT ? sh_signal_handler
                     : want == SIGMODE_IGNORED ? SIG_IGN : SIG_DFL;
    mode = want;
    sigaction(sig, &act, nullptr);
    if (sig == SIGWINCH)
        lineedit_winch_forget();
}

void sh_signal_ignore_hard(int sig)
{
    uint8_t &mode = g_sh->signal_modes[sig];
    if (mode != SIGMODE_IGNORED && mode != SIGMODE_HARD_IGNORED)
        signal(sig, SIG_IGN);
    mode = SIGMODE_HARD_IGNORED;
}

void sh_signals_init()
{
    sh_signal_setup(SIGCHLD);
    sh_signal_setup(SIGINT);
    sh_signal_setup(SIGQUIT);
    sh_signal_setup(SIGTERM);
}

void sh_signals_reset_for_exec()
{
    lineedit_winch_release();
    // Ignored signals are left alone, because an ignore is inherited through exec.
    for (int sig = 1; sig <= SH_NSIG; sig++) {
        if (g_sh->signal_modes[sig] == SIGMODE_CAUGHT) {
            signal(sig, SIG_DFL);
            g_sh->signal_modes[sig] = SIGMODE_DEFAULT;
        }
    }
}

void sh_traps_clear_in_child(bool keep_copy)
{
    InterruptsOff off;
    if (keep_copy) {
        // The copy lets a plain "trap" in the child still list the parent's traps.
        g_sh->saved_traps = static_cast<char **>(mem_alloc_zeroed_or_die(sizeof(char *) * TRAP_COUNT));
        for (int i = 0; i < TRAP_COUNT; i++)
            if (g_sh->traps[i])
                g_sh->saved_traps[i] = str_dup_or_die(g_sh->traps[i]);
    }
    for (int i = 0; i < TRAP_COUNT; i++) {
        char *t = g_sh->traps[i];
        // Empty texts stay, so a signal the parent ignored is still ignored here.
        if (t && *t) {
            free(t);
            g_sh->traps[i] = nullptr;
            if (i >= 1 && i <= SH_NSIG)
                sh_signal_setup(i);
        }
    }
    g_sh->traps_may_be_set = 0;
}

void sh_run_traps()
{
    if (!g_sh->pending_signal)
        return;
    // -1 means no status is held. A nested run finds the outer run's status, uses it and leaves it
    // in place.
    const bool had_saved = g_sh->saved_status != -1;
    const int keep = had_saved ? g_sh->saved_status : g_sh->exit_status;
    if (!had_saved)
        g_sh->saved_status = keep;
    // Cleared before the scan, so a signal arriving during it sets it again and is not lost.
    g_sh->pending_signal = 0;
    struct Restore {
        bool had_saved;
        ~Restore()
        {
            if (!had_saved)
                g_sh->saved_status = -1;
        }
    } restore{had_saved};
    for (int sig = 1; sig <= SH_NSIG; sig++) {
        if (!g_sh->signal_seen[sig])
            continue;
        // While control flow is being unwound no action may start; the signal stays marked and is
        // made pending again for a later call.
        if (g_sh->skip_state) {
            g_sh->pending_signal = sig;
            break;
        }
        if (sig == SIGINT && !g_sh->traps[SIGINT])
            continue;
        // Cleared before the action runs, so the same signal arriving meanwhile counts anew.
        g_sh->signal_seen[sig] = 0;
        char *action = g_sh->traps[sig];
        if (!action || !*action)
            continue;
        // The action may change its own trap, which frees the table's string, so a copy is run.
        char *copy = str_dup_or_die(action);
        struct Free {
            char *p;
            ~Free() { free(p); }
        } f{copy};
        g_sh->trap_depth++;
        struct Depth {
            ~Depth() { g_sh->trap_depth--; }
        } depth;
        sh_execute_text(copy, 0);
        // A return in the action keeps its own status; otherwise $? goes back to its value before
        // the trap.
        if (g_sh->skip_state == UNWIND_RETURN)
            continue;
        g_sh->exit_status = uint8_t(keep);
    }
}

int sh_builtin_trap(int, char **argv)
{
    char **args = argv + 1;
    if (*args && strcmp(*args, "--") == 0)
        args++;
    if (!*args) {
        char **table = g_sh->saved_traps ? g_sh->saved_traps : g_sh->traps;
        for (int i = 0; i < TRAP_COUNT; i++) {
            if (!table[i])
                continue;
            StackMark mark;
            const char *name = i == TRAP_EXIT ? "EXIT" : i == TRAP_ERR ? "ERR" : sig_number_to_name(i);
            sh_out_printf("trap -- %s %s\n", sh_single_quoted(table[i]), name);
        }
        return 0;
    }
    const char *action = nullptr;
    bool reset = true;
    // "trap 2 15" resets both signals and "trap INT" resets one, as neither names an action. An
    // empty first word is not a number, so "trap '' INT" ignores SIGINT.
    const bool all_digits = *args[0] && strspn(args[0], "0123456789") == strlen(args[0]);
    if (args[1] && !all_digits) {
        action = args[0];
        args++;
        reset = strcmp(action, "-") == 0;
    }
    int status = 0;
    for (; *args; args++) {
        int sig;
        if (strcmp(*args, "ERR") == 0)
            sig = TRAP_ERR;
        else
            sig = sig_name_to_number(*args);
        if (sig < 0 || sig > TRAP_ERR || (sig > SH_NSIG && sig != TRAP_ERR)) {
            sh_warn("%s: invalid signal specification", *args);
            status = 1;
            continue;
        }
        InterruptsOff off;
        char *copy = nullptr;
        if (!reset) {
            copy = str_dup_or_die(action);
            if (*action)
                g_sh->traps_may_be_set = 1;
        }
        free(g_sh->traps[sig]);
        g_sh->traps[sig] = copy;
        // The first change ends the listing of the parent's traps; from here on the child's own
        // table is shown.
        if (g_sh->saved_traps) {
            for (int i = 0; i < TRAP_COUNT; i++)
                free(g_sh->saved_traps[i]);
            free(g_sh->saved_traps);
            g_sh->saved_traps = nullptr;
        }
        if (sig >= 1 && sig <= SH_NSIG)
            sh_signal_setup(sig);
    }
    return status;
}
