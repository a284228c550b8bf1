// The shell's entry (sh and ash): its records, the command line, the
// profiles, the outermost handler, and the top-level run of a -c text, a
// script file or standard input.
//
// Interactive services (line editing, prompts, mail check, job notices)
// attach through sh_interactive_read_hook and sh_interactive_start_hook;
// job control through sh_job_control.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/applet.h"
#include "core/signals.h"
#include "core/unicode.h"
#include "core/wrappers.h"
#include "lexer.h"

// Builds the shell state in a fixed order, turns the command line into options, a command source
// and positional parameters, then works through the startup stages until the input ends. The
// current stage is kept in g_sh->profile_stage, and the profile and command stages advance it
// before doing their work, so an exception that unwinds to the outermost loop resumes after the
// stage that failed. An exception during setup ends the shell; a later one is survived only by an
// interactive shell outside a subshell.
extern char **environ;
NodeWord *sh_parse_dq_text(const char *text);

// Called once when the shell becomes interactive (banner, line editor).
extern void (*sh_interactive_start_hook)();

// Brings signal handling and job control in line with the option bytes. The remembered value
// starts at -1, so the first call sets the signals up even when the shell is not interactive.
void sh_apply_option_changes()
{
    static int last_interactive = -1;
    const int interactive = sh_opt(OPT_INTERACTIVE);
    if (interactive != last_interactive) {
        sh_signal_setup(SIGINT);
        sh_signal_setup(SIGQUIT);
        sh_signal_setup(SIGTERM);
        if (interactive && last_interactive != 1 && sh_interactive_start_hook)
            sh_interactive_start_hook();
        last_interactive = interactive;
    }
    sh_job_control(sh_opt(OPT_MONITOR));
    g_sh->options[OPT_VI] = 0;
}

namespace {

// The order matters, because the outermost handler compares stages with ">". Zeroed state starts
// at STAGE_OPTIONS, for which run_stages returns at once, so STAGE_PROFILE must be set first.
enum Stage { STAGE_OPTIONS, STAGE_PROFILE, STAGE_HOME_PROFILE, STAGE_ENV, STAGE_COMMAND, STAGE_LOOP, STAGE_DONE };

// Finds the lowest frame address that sh_check_depth accepts, for a stack that grows down. With an
// 8 MiB limit the margin is capped at 256 KiB, and 8192 - 256 - 64 leaves 7872 KiB below this
// frame.
void compute_stack_limit()
{
    struct rlimit r;
    uintptr_t size = 8u << 20;
    if (getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        size = uintptr_t(r.rlim_cur);
    if (size > (64u << 20))
        size = 64u << 20;
    uintptr_t margin = size / 4;
    if (margin > (256u << 10))
        margin = 256u << 10;
    uintptr_t here = uintptr_t(__builtin_frame_address(0));
    uintptr_t usable = size - margin - (64u << 10);
    g_sh->stack_limit = here > usable ? here - usable : 0;
}

// A name containing "$" is expanded as double-quoted text: with HOME=/root, "$HOME/.profile"
// becomes /root/.profile. An empty result runs nothing.
void run_profile(const char *name)
{
    StackMark mark;
    std::string path = name;
    if (path.find('$') != std::string::npos) {
        NodeWord *w = sh_parse_dq_text(name);
        path = sh_expand_encoded(w->text, w->substs, EXPAND_IN_QUOTES);
    }
    if (!path.empty())
        sh_execute_file(path.c_str());
}

void run_stages()
{
    for (;;) {
        switch (g_sh->profile_stage) {
        case STAGE_PROFILE:
            g_sh->profile_stage = STAGE_HOME_PROFILE;
            if (g_sh->login_shell)
                run_profile("/etc/profile");
            break;
        case STAGE_HOME_PROFILE:
            g_sh->profile_stage = STAGE_ENV;
            if (g_sh->login_shell && sh_var_value("HOME"))
                run_profile("$HOME/.profile");
            break;
        case STAGE_ENV: {
            g_sh->profile_stage = STAGE_COMMAND;
            // Looked up only after the profiles have run, so a value they set for ENV counts.
            const char *env = sh_var_value("ENV");
            if (sh_opt(OPT_INTERACTIVE) && env && *env)
                run_profile(env);
            break;
        }
        case STAGE_COMMAND:
            g_sh->profile_stage = STAGE_LOOP;
            if (g_sh->command_text) {
                g_sh->profile_stage = STAGE_DONE;
                sh_input_set_line(0);
                sh_execute_text(g_sh->command_text, EVAL_THEN_EXIT);
            }
            break;
        case STAGE_LOOP:
            sh_run_commands(1);
            g_sh->profile_stage = STAGE_DONE;
            break;
        default:
            return;
        }
    }
}

}  // namespace

int shell_applet(int argc, char **argv)
{
    g_sh = static_cast<ShellState *>(mem_alloc_zeroed_or_die(sizeof(ShellState)));
    g_sh->saved_status = -1;
    g_sh->last_bg_pid = -1;
    g_sh->shell_name = argv[0];
    // A signal mask survives exec, so signals the parent left blocked are opened here.
    sig_change_mask_all(SIG_UNBLOCK);
    compute_stack_limit();
    sh_stack_init();
    sh_input_init();
    g_vars.trace_fd = 2;
    g_sh->root_pid = int(getpid());
    sh_vars_init(environ);
    uni_detect_from_env();

    try {
        // A negative argc carries the script's index as -argc - 1: -1 is script 0, -3 is script 2.
        if (argc < 0) {
            // A built-in script: its text, $0 and the positional parameters.
            g_sh->command_text = applet_get_script_text(-argc - 1);
            if (!g_sh->command_text)
                sh_error("can't unpack built-in script");
            sh_params_set(argv + 1);
            memset(g_sh->options, 0, sizeof g_sh->options);
        } else {
            // 2 marks an option as undecided. Interactive and monitor get computed defaults from
            // it, and the loop below turns the rest into 0.
            memset(g_sh->options, 2, sizeof g_sh->options);
            bool login = argv[0][0] == '-';
            const char *cmd = nullptr;
            int first = 1 + sh_options_parse(argv + 1, true, &login, &cmd);
            char **operands = argv + first;
            g_sh->login_shell = login;
            const bool from_stdin = !cmd && (!*operands || g_sh->options[OPT_STDIN] == 1);
            if (from_stdin)
                g_sh->options[OPT_STDIN] = 1;
            if (g_sh->options[OPT_INTERACTIVE] == 2)
                g_sh->options[OPT_INTERACTIVE] = !cmd && from_stdin && isatty(0) && isatty(1);
            // Must follow the interactive default, whose value it takes.
            if (g_sh->options[OPT_MONITOR] == 2)
                g_sh->options[OPT_MONITOR] = g_sh->options[OPT_INTERACTIVE];
            for (uint8_t &o : g_sh->options)
                if (o == 2)
                    o = 0;
            if (cmd) {
                g_sh->command_text = cmd;
                // In sh -c 'text' name a b, name becomes $0 and a and b the parameters.
                if (*operands) {
                    g_sh->shell_name = operands[0];
                    sh_params_set(operands + 1);
                }
            } else if (from_stdin) {
                g_sh->script_from_stdin = 1;
                sh_params_set(operands);
            } else {
                sh_input_open_file(operands[0], 0);
                g_sh->shell_name = operands[0];
                // With command_name set, messages carry a line number; sh_message_va drops the
                // name itself because it equals shell_name.
                g_sh->command_name = operands[0];
                sh_params_set(operands + 1);
            }
        }
        if (sh_opt(OPT_INTERACTIVE))
            signal(SIGHUP, SIG_DFL);
        sh_signals_init();
        sh_apply_option_changes();
        g_sh->profile_stage = STAGE_PROFILE;
    } catch (const ShellException &e) {
        sh_exit_after_exception(e.kind);
    }

    for (;;) {
        try {
            run_stages();
            break;
        } catch (const ShellException &e) {
            sh_reset_after_exception(e.kind);
            if (e.kind == SHX_END || e.kind == SHX_EXIT || !sh_opt(OPT_INTERACTIVE) ||
                g_sh->subshell_level)
                sh_terminate();
            // An interactive shell carries on: nested inputs are dropped, and a stage past the
            // loop is set back to it so that commands are read again.
            sh_input_pop_all();
            if (e.kind == SHX_INTERRUPT && !sh_prompt_interrupted)
                sh_err_text("\n");
            sh_prompt_interrupted = false;
            if (g_sh->profile_stage > STAGE_LOOP)
                g_sh->profile_stage = STAGE_LOOP;
        }
    }
    sh_terminate();
}
