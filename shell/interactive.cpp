// The interactive shell's services: the banner, the line editor with its
// prompts and name sources, the read of one command line (the interrupt
// character, other signals), the mail check and the history builtin.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fdio.h"
#include "core/lineedit.h"
#include "core/runtime.h"
#include "core/signals.h"
#include "core/wrappers.h"
#include "shell.h"

NodeWord *sh_parse_dq_text(const char *text);
const char *sh_function_name_at(int index);
const char *sh_alias_name_at(int index);

// Set when the interrupt character at a prompt already ended the line on
// the screen: the outermost handler then writes no newline of its own.
bool sh_prompt_interrupted;

namespace {

LineEditState *editor;
bool banner_shown;
long long mail_sum;   // the modification times added up; 0 none yet

// Builtins (without their class digits), then functions, then aliases.
// The function and alias tables are walked again for each index: they are
// small, and completion asks only while the user waits.
const char *command_name(int index)
{
    if (index < sh_builtin_count)
        return sh_builtin_name(&sh_builtins[index]);
    index -= sh_builtin_count;
    int functions = 0;
    while (sh_function_name_at(functions))
        functions++;
    if (index < functions)
        return sh_function_name_at(index);
    return sh_alias_name_at(index - functions);
}

long read_without_editor(char *buffer, size_t size, const char *prompt)
{
    char *text = lineedit_expand_prompt(prompt, editor, nullptr);
    sh_flush_all();
    fd_write_all(2, text, strlen(text));
    free(text);
    for (;;) {
        ssize_t n = read(0, buffer, size);
        if (n < 0 && errno == EINTR && !g_sh->pending_interrupt && !g_sh->pending_signal)
            continue;
        return n;
    }
}

long interactive_read(char *buffer, size_t size, const char *prompt)
{
    if (!prompt)
        prompt = "";
    // The terminal is asked again only when another process may have
    // changed it (descriptor 0 being replaced tells the editor itself).
    static unsigned long forks_seen;
    if (sh_fork_serial != forks_seen || sh_jobs_exist()) {
        forks_seen = sh_fork_serial;
        lineedit_terminal_changed();
    }
    if (!lineedit_input_is_terminal())
        return read_without_editor(buffer, size, prompt);
    const char *path = sh_var_value("PATH");
    editor->search_path = path ? path : "";
    sig_last_caught = 0;
    int n = lineedit_read_line(editor, prompt, buffer, size);
    if (n > 0)
        return n;
    if (n == 0) {
        // The interrupt character: the line is abandoned (or the INT
        // trap runs after an empty line).
        sh_flush_all();
        fd_write_all(1, "^C\n", 3);
        raise(SIGINT);
        if (g_sh->pending_interrupt) {
            sh_prompt_interrupted = true;
            sh_check_interrupt();
        }
        buffer[0] = '\n';
        return 1;
    }
    if (errno == EINTR) {
        fd_write_all(1, "\n", 1);
        buffer[0] = '\n';
        return 1;
    }
    return 0;
}

void interactive_start()
{
    if (!banner_shown) {
        banner_shown = true;
        sh_out_printf("\n\nPelmora v%s (%s) %s\nEnter 'help' for a list of built-in commands.\n\n",
                      PELMORA_VERSION, PELMORA_BUILD, "built-in shell (ash)");
        sh_flush_all();
    }
    if (!editor) {
        editor = lineedit_state_new(LINEEDIT_HISTORY | LINEEDIT_COMPLETION | LINEEDIT_USER_COMPLETION |
                                    LINEEDIT_OWN_PATH | LINEEDIT_STOP_ON_SIGNAL | LINEEDIT_KEEP_TERMINAL);
        editor->command_names = command_name;
        editor->variable_lookup = sh_var_value;
    }
    sh_interactive_read_hook = interactive_read;
}

}  // namespace

// Set at link time, so that no code runs for it when the program starts.
void (*sh_interactive_start_hook)() = interactive_start;

// The prompt text with its parameters, command substitutions and
// arithmetic expanded; backslashes are left for the line editor's escapes
// (so "\$" stays "\$").  On any error the raw value is used.
char *sh_prompt_expand(const char *value)
{
    // Nothing to expand: the value itself.
    if (!strpbrk(value, "$`"))
        return str_dup_or_die(value);
    std::string text;
    for (const char *p = value; *p; p++) {
        if (*p != '\\') {
            text.push_back(*p);
            continue;
        }
        text += "\\\\";
        if (p[1] == '$' || p[1] == '`') {
            text.push_back('\\');
            text.push_back(*++p);
        } else if (p[1] == '\\') {
            text += "\\\\";
            p++;
        }
    }
    const uint8_t status = g_sh->exit_status;
    StackMark mark;
    char *result;
    try {
        NodeWord *w = sh_parse_dq_text(text.c_str());
        result = str_dup_or_die(sh_expand_encoded(w->text, w->substs, EXPAND_IN_QUOTES));
    } catch (const ShellException &) {
        sh_redir_undo_all();
        result = str_dup_or_die(value);
    }
    g_sh->exit_status = status;
    return result;
}

// Assigning MAIL or MAILPATH: the next check only takes the new sum.
void sh_mail_forget() { mail_sum = 0; }

void sh_mail_check()
{
    const char *list = sh_var_value("MAILPATH");
    if (!list || !*list)
        list = sh_var_value("MAIL");
    if (!list)
        return;
    long long sum = 0;
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ':');
        size_t n = end ? size_t(end - p) : strlen(p);
        std::string name(p, n);
        size_t percent = name.find('%');
        if (percent != std::string::npos)
            name.resize(percent);
        struct stat st;
        if (!name.empty() && stat(name.c_str(), &st) == 0)
            sum += (long long)st.st_mtime;
        p += n;
        if (*p)
            p++;
    }
    if (sum != mail_sum && mail_sum != 0) {
        sh_flush_all();
        fd_write_all(2, "you have mail\n", 14);
    }
    mail_sum = sum;
}

int sh_builtin_history(int, char **)
{
    sh_flush_all();
    if (editor)
        lineedit_print_history(editor);
    return 0;
}
