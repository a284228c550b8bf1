// The shell's input sources: script files, standard input, -c texts,
// eval and trap strings, sourced files, and texts pushed by aliases.
// Bytes are handed to the lexer one line at a time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/fdio.h"
#include "core/unicode.h"
#include "core/wrappers.h"
#include "shell.h"

InteractiveReadHook sh_interactive_read_hook;
char *sh_current_prompt;
char *sh_prompt_expand(const char *value);

struct PushedText {
    PushedText *prev;
    const char *pos;
    int left;
    int buf_left;
    ShellAlias *alias;
    char *to_free;
    int unread[2];       // bytes given back before the push, re-read after it
    int unread_count;
};

struct InputSource {
    InputSource *prev;
    int line;
    int fd;              // -1 for a string
    const char *pos;     // next byte
    int left;            // bytes left in the current line
    int buf_left;        // bytes after the current line
    char *buf;           // 1024 bytes for a descriptor
    PushedText *pushed;
    bool eof;
    PushedText first_push;
    bool first_push_used;
};

namespace {

constexpr int INPUT_BUFFER = 1024;
char base_buffer[INPUT_BUFFER];
InputSource base_source;
InputSource *current;

// The last two bytes read and how many of them were given back.
int history[2];
int unread_count;

// The prompt the next interactive read shows: 0 none, 1 PS1, 2 PS2.  It
// is expanded just before the read (a command substitution in it reads
// from a string source of its own).
int prompt_which;

void expand_selected_prompt()
{
    if (!prompt_which)
        return;
    const int which = prompt_which;
    prompt_which = 0;
    const int saved[2] = {history[0], history[1]};
    const int saved_count = unread_count;
    free(sh_current_prompt);
    sh_current_prompt = nullptr;
    const char *value = sh_var_value(which == 1 ? "PS1" : "PS2");
    sh_current_prompt = sh_prompt_expand(value ? value : "");
    history[0] = saved[0];
    history[1] = saved[1];
    unread_count = saved_count;
}

void check_locale()
{
    const char *text = nullptr;
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        text = sh_var_value(name);
        if (text && *text)
            break;
        text = nullptr;
    }
    uni_check_locale_name(text);
}

bool fill_line(InputSource *s)
{
    if (s->buf_left == 0) {
        if (s->fd < 0 || s->eof)
            return false;
        long n;
        bool interactive = s == &base_source && sh_opt(OPT_INTERACTIVE) && s->fd == 0;
        for (;;) {
            if (interactive)
                expand_selected_prompt();
            if (interactive && sh_interactive_read_hook) {
                check_locale();
                n = sh_interactive_read_hook(s->buf, INPUT_BUFFER - 1, sh_current_prompt);
                // Further lines of the same command are asked for with PS2.
                if (n > 0)
                    prompt_which = 2;
            } else {
                if (interactive && sh_current_prompt) {
                    sh_err_text(sh_current_prompt);
                    free(sh_current_prompt);
                    sh_current_prompt = nullptr;
                }
                n = read(s->fd, s->buf, INPUT_BUFFER - 1);
            }
            if (n < 0 && errno == EINTR) {
                sh_check_interrupt();
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                n = fd_read_despite_nonblock(s->fd, s->buf, INPUT_BUFFER - 1);
                if (n < 0 && errno == EINTR)
                    continue;
            }
            break;
        }
        if (n <= 0) {
            s->eof = true;
            return false;
        }
        // NUL bytes are deleted.
        char *w = static_cast<char *>(memchr(s->buf, '\0', size_t(n)));
        if (w) {
            char *r = w;
            char *end = s->buf + n;
            for (; r < end; r++)
                if (*r)
                    *w++ = *r;
            n = w - s->buf;
            if (n == 0)
                return fill_line(s);
        }
        s->pos = s->buf;
        s->buf_left = int(n);
    }
    const char *nl = static_cast<const char *>(memchr(s->pos, '\n', size_t(s->buf_left)));
    int len = nl ? int(nl - s->pos) + 1 : s->buf_left;
    s->left = len;
    s->buf_left -= len;
    if (sh_opt(OPT_VERBOSE)) {
        InterruptsOff off;
        fflush(stdout);
        fd_write_all(2, s->pos, size_t(len));
    }
    return true;
}

int raw_char()
{
    for (;;) {
        InputSource *s = current;
        if (s->left > 0) {
            s->left--;
            return static_cast<unsigned char>(*s->pos++);
        }
        if (s->pushed) {
            // Bytes given back before the push come first now.
            sh_text_pop();
            return -2;
        }
        if (!fill_line(s))
            return SH_EOF;
    }
}

}  // namespace

void sh_input_init()
{
    base_source = InputSource{};
    base_source.fd = 0;
    base_source.buf = base_buffer;
    base_source.line = 1;
    current = &base_source;
}

InputSource *sh_input_current() { return current; }

int sh_input_char()
{
    int c;
    for (;;) {
        if (unread_count > 0) {
            c = history[--unread_count];
            break;
        }
        c = raw_char();
        if (c == -2)
            continue;
        history[1] = history[0];
        history[0] = c;
        break;
    }
    if (c == '\n' && g_sh->trap_depth == 0)
        current->line++;
    return c;
}

int sh_input_char_joined()
{
    for (;;) {
        const int c = sh_input_char();
        if (c != '\\')
            return c;
        if (sh_input_char() != '\n') {
            sh_input_unread();
            return c;
        }
    }
}

void sh_input_unread()
{
    if (unread_count < 2) {
        int c = history[unread_count++];
        if (c == '\n' && g_sh->trap_depth == 0)
            current->line--;
    }
}

int sh_input_line() { return current->line; }
void sh_input_set_line(int line) { current->line = line; }

bool sh_input_is_file() { return current->fd > 0; }
bool sh_input_at_top_stdin() { return current == &base_source; }

static void push_source(InputSource *s)
{
    s->prev = current;
    current = s;
    unread_count = 0;
}

int sh_input_open_file(const char *path, int flags)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (flags & 2)
            return -1;
        int e = errno;
        g_sh->exit_status = 127;
        g_sh->exception_kind = SHX_ERROR;
        sh_warn("can't open '%s': %s", path, strerror(e));
        sh_flush_all();
        throw ShellException{SHX_ERROR};
    }
    if (fd < 10)
        fd = sh_fd_relocate_high(fd, 10);
    InterruptsOff off;
    auto *s = static_cast<InputSource *>(mem_alloc_zeroed_or_die(sizeof(InputSource)));
    s->fd = fd;
    s->buf = static_cast<char *>(mem_alloc_or_die(INPUT_BUFFER));
    s->line = 1;
    if (flags & 1) {
        push_source(s);
    } else {
        // Replace the base source (the shell's script).
        base_source.fd = fd;
        base_source.buf_left = base_source.left = 0;
        base_source.eof = false;
        base_source.line = 1;
        free(s->buf);
        free(s);
    }
    return fd;
}

void sh_input_from_string(const char *text)
{
    InterruptsOff off;
    auto *s = static_cast<InputSource *>(mem_alloc_zeroed_or_die(sizeof(InputSource)));
    s->fd = -1;
    s->pos = text;
    s->buf_left = int(strlen(text));
    s->line = current->line;
    push_source(s);
}

void sh_input_close()
{
    InterruptsOff off;
    InputSource *s = current;
    if (s == &base_source)
        return;
    while (s->pushed)
        sh_text_pop();
    if (s->fd >= 0) {
        close(s->fd);
        free(s->buf);
    }
    current = s->prev;
    free(s);
    unread_count = 0;
}

void sh_input_close_to(InputSource *source)
{
    while (current != source && current != &base_source)
        sh_input_close();
}

void sh_input_pop_all()
{
    while (current != &base_source)
        sh_input_close();
    while (base_source.pushed)
        sh_text_pop();
}

// Input of a forked child: every source is dropped and the script
// descriptor closed.
void sh_input_forget_in_child()
{
    sh_input_pop_all();
    if (base_source.fd > 0) {
        close(base_source.fd);
        base_source.fd = -1;
        base_source.eof = true;
    }
    base_source.left = base_source.buf_left = 0;
}

void sh_text_push(const char *text, ShellAlias *alias)
{
    InterruptsOff off;
    InputSource *s = current;
    PushedText *p;
    if (!s->first_push_used) {
        p = &s->first_push;
        s->first_push_used = true;
    } else {
        p = static_cast<PushedText *>(mem_alloc_or_die(sizeof(PushedText)));
    }
    p->prev = s->pushed;
    p->pos = s->pos;
    p->left = s->left;
    p->buf_left = s->buf_left;
    p->alias = alias;
    p->to_free = nullptr;
    p->unread[0] = history[0];
    p->unread[1] = history[1];
    p->unread_count = unread_count;
    unread_count = 0;
    if (alias)
        alias->flags |= 1;
    s->pushed = p;
    s->pos = text;
    s->left = int(strlen(text));
    s->buf_left = 0;
}

// Set when a popped alias ended in a blank: the next word is checked for
// an alias too.
bool sh_alias_check_next;

void sh_text_pop()
{
    InterruptsOff off;
    InputSource *s = current;
    PushedText *p = s->pushed;
    if (!p)
        return;
    if (p->alias) {
        const char *v = p->alias->value;
        size_t n = strlen(v);
        if (n && (v[n - 1] == ' ' || v[n - 1] == '\t'))
            sh_alias_check_next = true;
        sh_alias_release(p->alias);
    }
    s->pos = p->pos;
    s->left = p->left;
    s->buf_left = p->buf_left;
    s->pushed = p->prev;
    history[0] = p->unread[0];
    history[1] = p->unread[1];
    unread_count = p->unread_count;
    free(p->to_free);
    if (p == &s->first_push)
        s->first_push_used = false;
    else
        free(p);
}

void sh_prompt_select(int which)
{
    free(sh_current_prompt);
    sh_current_prompt = nullptr;
    prompt_which = which;
}

// An interactive shell reads on after the end-of-input key.
void sh_input_clear_eof()
{
    base_source.eof = false;
    base_source.left = base_source.buf_left = 0;
}

// Moves every input descriptor equal to fd above minimum (a redirection
// is about to take fd).
void sh_input_relocate_fd(int fd, int minimum)
{
    for (InputSource *s = current; s; s = s->prev) {
        if (s->fd == fd && fd > 0) {
            int n = fcntl(fd, F_DUPFD_CLOEXEC, minimum + 1);
            if (n >= 0) {
                close(fd);
                s->fd = n;
            }
        }
    }
}
