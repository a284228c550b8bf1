// The shell's core: its process-wide state, the stack allocator that holds
// transient text and parse trees, interrupt deferral, the exceptions by
// which errors, interrupts and exit unwind the interpreter, the message
// form, and the reset and exit sequences.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/signals.h"
#include "core/wrappers.h"
#include "shell.h"

// Holds what the rest of the interpreter stands on: a chunked stack allocator, interrupt deferral,
// messages and the way out. Allocation advances a pointer inside g_stack's current chunk, and
// memory comes back only when a saved position is restored, which frees the chunks pushed since. A
// growing string lies in the unclaimed space at next_free until sh_grow_finish claims it, so any
// other stack allocation before that would overlap it. Errors and interrupts set the exit status
// and throw ShellException; sh_reset_after_exception then clears the per-command state, and
// sh_terminate runs the EXIT trap and leaves.
ShellState *g_sh;

// ---- Stack allocator ------------------------------------------------------------

struct StackChunk {
    StackChunk *prev;
    // Counts the bytes of space only, without the header.
    size_t size;
    alignas(8) char space[8];   // at least; the real size follows the header
};

namespace {

constexpr size_t MIN_BLOCK = 504;

// next_free + left is the end of the current block's space, and left stays a multiple of 8 because
// block sizes and claims are rounded to 8.
struct ShellStack {
    StackChunk *block;
    char *next_free;
    size_t left;
};

ShellStack g_stack;

size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

StackChunk *new_chunk(size_t space)
{
    auto *chunk = static_cast<StackChunk *>(
        mem_alloc_or_die(offsetof(StackChunk, space) + space));
    chunk->size = space;
    return chunk;
}

// What is left of the former chunk stays unused until a restore returns to it. A request of 600
// bytes gets a chunk of exactly 600, one of 100 a chunk of 504.
void push_chunk(size_t space)
{
    if (space < MIN_BLOCK)
        space = MIN_BLOCK;
    StackChunk *chunk = new_chunk(space);
    chunk->prev = g_stack.block;
    g_stack.block = chunk;
    g_stack.next_free = chunk->space;
    g_stack.left = space;
}

}  // namespace

void sh_stack_init()
{
    g_stack.block = nullptr;
    push_chunk(MIN_BLOCK);
}

void *sh_stack_alloc(size_t n)
{
    // A request for 0 bytes still claims 8, so two calls never return the same address; 9 becomes
    // 16.
    n = align8(n ? n : 1);
    if (n > g_stack.left) {
        InterruptsOff off;
        push_chunk(n);
    }
    char *p = g_stack.next_free;
    g_stack.next_free += n;
    g_stack.left -= n;
    return p;
}

void *sh_stack_alloc_zeroed(size_t n)
{
    void *p = sh_stack_alloc(n);
    memset(p, 0, n);
    return p;
}

// The text need not be terminated; n bytes are copied and a NUL is added.
char *sh_stack_dup_n(const char *text, size_t n)
{
    char *p = static_cast<char *>(sh_stack_alloc(n + 1));
    memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

char *sh_stack_dup(const char *text) { return sh_stack_dup_n(text, strlen(text)); }

// Positions nest: restoring an older one frees the chunks that newer ones point into, so those
// must not be restored afterwards.
void sh_stack_save(StackPosition *position)
{
    position->block = g_stack.block;
    position->next_free = g_stack.next_free;
    position->left = g_stack.left;
}

// Raises and lowers the depth by hand, because sh_allow_interrupts may throw and a throw out of a
// noexcept function ends the process. An interrupt that arrives meanwhile stays pending for the
// next check.
void sh_stack_restore(const StackPosition *position) noexcept
{
    g_sh->interrupt_depth++;
    while (g_stack.block != position->block) {
        StackChunk *chunk = g_stack.block;
        g_stack.block = chunk->prev;
#ifndef NDEBUG
        memset(chunk->space, 0xa5, chunk->size);
#endif
        free(chunk);
    }
#ifndef NDEBUG
    // Everything after the position is free again.
    memset(position->next_free, 0xa5, position->left);
#endif
    g_stack.next_free = position->next_free;
    g_stack.left = position->left;
    g_sh->interrupt_depth--;
}

// These addresses hold only until sh_grow_ensure moves the string to another block; afterwards
// they must be read again.
char *sh_grow_begin() { return g_stack.next_free; }
char *sh_grow_start() { return g_stack.next_free; }
char *sh_grow_end() { return g_stack.next_free + g_stack.left; }

// Writes the digits from right to left into tmp, then copies them. The buffer needs up to 21
// bytes: 20 characters for -9223372036854775808 and the NUL.
char *sh_format_int64(char *buffer, int64_t value)
{
    char tmp[24];
    char *t = tmp + sizeof tmp;
    // Negating as unsigned keeps the lowest int64_t value defined, since its positive counterpart
    // does not fit the signed type.
    uint64_t v = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    // Digits in 32 bits once the value fits: a 64-bit division is a
    // library call on the ARM target (a slow instruction elsewhere).
    while (v > UINT32_MAX) {
        *--t = char('0' + v % 10);
        v /= 10;
    }
    uint32_t w = uint32_t(v);
    do {
        *--t = char('0' + w % 10);
        w /= 10;
    } while (w);
    if (value < 0)
        *--t = '-';
    size_t n = size_t(tmp + sizeof tmp - t);
    memcpy(buffer, t, n);
    buffer[n] = '\0';
    return buffer;
}

// Makes room for n more bytes after p, the current end of the string. The string may move, so
// callers must go on with the returned pointer and drop older ones.
char *sh_grow_ensure(size_t n, char *p)
{
    const size_t used = size_t(p - g_stack.next_free);
    if (used + n <= g_stack.left)
        return p;
    if (used + n > size_t(INT32_MAX) - 1024)
        sh_error("out of memory");
    InterruptsOff off;
    size_t size = 2 * (g_stack.block->size > g_stack.left ? g_stack.block->size : g_stack.left);
    // When doubling is not enough, the need is added on top: in a 504-byte block, doubling gives
    // 1008, and a need of 2470 makes it 1008 + 2472 = 3480.
    if (size < used + n)
        size += align8((used + n) | 128);
    // The string moves to a new block; the old one is released with the
    // rest when the position saved before it is restored.
    StackChunk *chunk = new_chunk(size);
    memcpy(chunk->space, g_stack.next_free, used);
    chunk->prev = g_stack.block;
    g_stack.block = chunk;
    g_stack.next_free = chunk->space;
    g_stack.left = size;
    return chunk->space + used;
}

char *sh_grow_put_mem(const void *data, size_t n, char *p)
{
    p = sh_grow_ensure(n, p);
    memcpy(p, data, n);
    return p + n;
}

// The terminating NUL is not copied; whoever finishes the string must put one.
char *sh_grow_put_text(const char *text, char *p) { return sh_grow_put_mem(text, strlen(text), p); }

char *sh_grow_finish(char *p)
{
    char *start = g_stack.next_free;
    size_t n = align8(size_t(p - start) ? size_t(p - start) : 1);
    // The rounding overshoots only for an empty string in a full block, where 8 exceeds 0 and
    // nothing is claimed.
    if (n > g_stack.left)
        n = g_stack.left;
    g_stack.next_free += n;
    g_stack.left -= n;
    return start;
}

// ---- Interrupts and exceptions ---------------------------------------------------

void sh_defer_interrupts() { g_sh->interrupt_depth++; }

// Ends one level of deferral and throws a pending interrupt when the outermost level ends. The
// depth may have been zeroed inside a deferred section, so a result of -1 is put back to 0.
void sh_allow_interrupts()
{
    if (--g_sh->interrupt_depth <= 0) {
        g_sh->interrupt_depth = 0;
        if (g_sh->pending_interrupt)
            sh_throw_interrupt();
    }
}

void sh_allow_interrupts_now()
{
    g_sh->interrupt_depth = 0;
    if (g_sh->pending_interrupt)
        sh_throw_interrupt();
}

void sh_check_interrupt()
{
    if (g_sh->pending_interrupt && g_sh->interrupt_depth == 0)
        sh_throw_interrupt();
}

void sh_throw(int kind)
{
    g_sh->exception_kind = kind;
    throw ShellException{kind};
}

void sh_throw_interrupt()
{
    // Cleared before the throw, or the next sh_allow_interrupts would raise the same interrupt
    // again.
    g_sh->pending_interrupt = 0;
    g_sh->pending_signal = 0;
    g_sh->signal_seen[SIGINT] = 0;
    sig_change_mask_all(SIG_UNBLOCK);
    // A subshell or non-interactive shell dies of SIGINT itself, so that its parent sees a death
    // by signal. The mask was opened above because a blocked signal would stay pending; _exit is
    // reached only if raise returns.
    if (g_sh->subshell_level || !sh_opt(OPT_INTERACTIVE)) {
        sh_flush_all();
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        _exit(128 + SIGINT);
    }
    g_sh->exit_status = 130;
    sh_throw(SHX_INTERRUPT);
}

// The stack grows down, so a frame below the limit means too deep a recursion. A limit of 0 never
// triggers.
void sh_check_depth()
{
    if (uintptr_t(__builtin_frame_address(0)) < g_sh->stack_limit)
        sh_error("nesting too deep");
}

void sh_check_parse_depth()
{
    if (uintptr_t(__builtin_frame_address(0)) < g_sh->stack_limit) {
        g_sh->error_line = sh_input_line();
        sh_error("syntax error: %s", "nesting too deep");
    }
}

// ---- Messages and output -----------------------------------------------------------

static void sh_message_va(const char *format, va_list args)
{
    InterruptsOff off;
    fflush(stdout);
    char small[256];
    char *text = small;
    va_list copy;
    // The first vsnprintf uses up its list, and a text of 256 characters or more needs a second
    // pass over the arguments.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    char *big = nullptr;
    if (n >= int(sizeof small)) {
        big = static_cast<char *>(malloc(size_t(n) + 1));
        // If malloc fails, the message goes out cut to 255 characters, so that running out of
        // memory can still be reported.
        if (big) {
            vsnprintf(big, size_t(n) + 1, format, args);
            text = big;
        }
    }
    const char *cmd = g_sh->command_name;
    char prefix[128];
    int len = snprintf(prefix, sizeof prefix, "%s: ", g_sh->shell_name);
    if (len >= int(sizeof prefix))
        len = int(sizeof prefix) - 1;
    char lineinfo[64] = "";
    if (cmd && (!sh_opt(OPT_INTERACTIVE) || sh_input_is_file()))
        snprintf(lineinfo, sizeof lineinfo, "line %d: ", g_sh->error_line);
    // Build the whole line, then one write.
    size_t total = size_t(len) + strlen(lineinfo) + strlen(text) + 2 +
                   (cmd ? strlen(cmd) + 2 : 0);
    char stackbuf[512];
    char *line = total <= sizeof stackbuf ? stackbuf : static_cast<char *>(malloc(total + 1));
    if (line) {
        char *p = line;
        memcpy(p, prefix, size_t(len));
        p += len;
        if (cmd && strcmp(cmd, g_sh->shell_name) != 0) {
            size_t l = strlen(cmd);
            memcpy(p, cmd, l);
            p += l;
            *p++ = ':';
            *p++ = ' ';
        }
        size_t l = strlen(lineinfo);
        memcpy(p, lineinfo, l);
        p += l;
        l = strlen(text);
        memcpy(p, text, l);
        p += l;
        *p++ = '\n';
        ssize_t r;
        do
            r = write(2, line, size_t(p - line));
        while (r < 0 && errno == EINTR);
        if (line != stackbuf)
            free(line);
    }
    free(big);
}

void sh_warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    sh_message_va(format, args);
    va_end(args);
}

void sh_error(const char *format, ...)
{
    g_sh->exit_status = 2;
    va_list args;
    va_start(args, format);
    sh_message_va(format, args);
    va_end(args);
    sh_flush_all();
    sh_throw(SHX_ERROR);
}

// Unlike sh_error it leaves exit_status as the caller set it, and SHX_END ends even an interactive
// shell.
void sh_exec_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    sh_message_va(format, args);
    va_end(args);
    sh_flush_all();
    sh_throw(SHX_END);
}

void sh_out_printf(const char *format, ...)
{
    InterruptsOff off;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
}

void sh_out_text(const char *text)
{
    InterruptsOff off;
    fputs(text, stdout);
}

void sh_err_text(const char *text)
{
    InterruptsOff off;
    fflush(stdout);
    fputs(text, stderr);
    fflush(stderr);
}

int sh_format(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0)
        n = 0;
    // Returns what was stored, not what was wanted: 12 characters into a buffer of 8 give 7.
    if (size && size_t(n) >= size)
        n = int(size) - 1;
    return n;
}

void sh_flush_all()
{
    InterruptsOff off;
    fflush(stdout);
    fflush(stderr);
    clearerr(stdout);
}

// ---- Reset and exit ----------------------------------------------------------------

void sh_reset_after_exception(int kind)
{
    // While the EXIT trap runs, saved_status holds the status the shell was ending with. After
    // exit 3, a trap running false leaves status 1, and this line puts 3 back.
    if (g_sh->saved_status != -1 && (kind == SHX_EXIT || g_sh->skip_state == UNWIND_RETURN_PLAIN))
        g_sh->exit_status = uint8_t(g_sh->saved_status);
    g_sh->saved_status = -1;
    g_sh->tracing = 0;
    g_sh->skip_state = 0;
    g_sh->skip_count = 0;
    g_sh->loop_depth = 0;
    g_sh->err_trap_running = 0;
    g_sh->trap_depth = 0;
    sh_redir_undo_all();
    while (g_vars.local_frame)
        sh_local_pop_frame(g_vars.local_frame);
    // Unwinding may have skipped the calls that end a deferral, so the depth is simply zeroed.
    g_sh->interrupt_depth = 0;
}

void sh_terminate()
{
    g_sh->saved_status = g_sh->exit_status;
    char *action = g_sh->traps[TRAP_EXIT];
    if (action) {
        // Taken out of the table before it runs, so a trap that itself ends the shell cannot start
        // again.
        g_sh->traps[TRAP_EXIT] = nullptr;
        try {
            g_sh->skip_state = 0;
            g_sh->interrupt_depth = 0;
            sh_execute_text(action, 0);
            g_sh->skip_state = UNWIND_RETURN_PLAIN;
            sh_reset_after_exception(SHX_END);
        } catch (const ShellException &e) {
            sh_reset_after_exception(e.kind);
        }
        free(action);
    } else {
        g_sh->saved_status = -1;
    }
    sh_job_control(false);
    sh_flush_all();
    // _exit does not flush stdio, so sh_flush_all has to come first.
    _exit(g_sh->exit_status);
}

void sh_exit_after_exception(int kind)
{
    sh_reset_after_exception(kind);
    sh_terminate();
}

void sh_exit_now()
{
    // The end of a command run with EVAL_THEN_EXIT: nothing between here
    // and the outermost handler holds state the exit sequence needs put
    // back, so the shell ends without unwinding.
    sh_exit_after_exception(SHX_END);
}
