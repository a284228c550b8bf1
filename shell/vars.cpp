// Shell variables (with the special and computed ones), positional
// parameters, function-local variables, aliases and options, and the
// builtins that drive those tables.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/dates.h"
#include "core/wrappers.h"
#include "shell.h"

// Variables live in a hash table of records, each holding its whole "NAME=value" text, or a bare
// name when unset. Assignments by name go through sh_var_assign_text, which checks readonly, runs
// the variable's hook, settles who owns the text and drops records no longer needed. Reads through
// sh_var_value first refresh computed variables such as RANDOM. Function locals save the old text
// and flags in a frame and put them back when it is popped. Options, positional parameters and
// aliases have their own tables, and sh_vars_init must run before the inherited environment is
// visible as variables.
ShellVarState g_vars;

namespace {

constexpr int VAR_BUCKETS = 39;
ShellVar *var_table[VAR_BUCKETS];

// Each size is the prefix length plus room for the value, and the writers below print at that
// fixed offset: 7 for "LINENO=", 9 for "FUNCNAME=", where 65 holds 64 characters and the
// terminator.
char lineno_buffer[7 + 14] = "LINENO=";
char funcname_buffer[9 + 65] = "FUNCNAME=";
char random_buffer[7 + 12] = "RANDOM=";
char epoch_buffer[13 + 24] = "EPOCHSECONDS=";
char realtime_buffer[14 + 32] = "EPOCHREALTIME=";

void hook_mail(const char *);
void hook_path(const char *value) { sh_path_changed(value); }
void hook_optind(const char *value);
void hook_random(const char *value);
void hook_epochseconds(const char *value);
void hook_epochrealtime(const char *value);

// Neither the record nor its first text came from the heap, so neither may be freed.
constexpr uint32_t FIXED = SV_STATIC_RECORD | SV_STATIC_TEXT;

// The references below pick entries by index, so LINENO must stay at 8 and EPOCHREALTIME at 12.
// Entries marked SV_UNSET hold a bare name without "=", which is how value_of tells that there is
// no value.
ShellVar builtin_vars[] = {
    {nullptr, FIXED, const_cast<char *>("IFS= \t\n"), nullptr},
    {nullptr, FIXED | SV_UNSET, const_cast<char *>("MAIL"), hook_mail},
    {nullptr, FIXED | SV_UNSET, const_cast<char *>("MAILPATH"), hook_mail},
    {nullptr, FIXED | SV_EXPORTED, const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), hook_path},
    {nullptr, FIXED, const_cast<char *>("PS1=\\w \\$ "), nullptr},
    {nullptr, FIXED, const_cast<char *>("PS2=> "), nullptr},
    {nullptr, FIXED, const_cast<char *>("PS4=+ "), nullptr},
    {nullptr, FIXED, const_cast<char *>("OPTIND=1"), hook_optind},
    {nullptr, FIXED, lineno_buffer, nullptr},
    {nullptr, FIXED, funcname_buffer, nullptr},
    {nullptr, FIXED | SV_COMPUTED | SV_UNSET, const_cast<char *>("RANDOM"), hook_random},
    {nullptr, FIXED | SV_COMPUTED | SV_UNSET, const_cast<char *>("EPOCHSECONDS"), hook_epochseconds},
    {nullptr, FIXED | SV_COMPUTED | SV_UNSET, const_cast<char *>("EPOCHREALTIME"), hook_epochrealtime},
};
ShellVar &var_lineno = builtin_vars[8];
ShellVar &var_funcname = builtin_vars[9];
ShellVar &var_random = builtin_vars[10];
ShellVar &var_epochseconds = builtin_vars[11];
ShellVar &var_epochrealtime = builtin_vars[12];

// Hashing stops at "=", so "PATH" and "PATH=/bin" land in the same bucket and a full text can
// serve as the lookup key. For "A" the sum is 65 * 16 + 65 = 1105, which gives bucket 13. The
// alias table uses the same function.
unsigned var_hash(const char *name)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    unsigned h = unsigned(*p) << 4;
    while (*p && *p != '=')
        h += *p++;
    return h % VAR_BUCKETS;
}

// Points the variable at a static buffer, after freeing a heap text left by an assignment.
// SV_STATIC_TEXT then keeps the buffer from being freed, and clearing SV_UNSET makes the value
// readable.
void set_computed_text(ShellVar *var, char *buffer)
{
    if (!(var->flags & (SV_STATIC_TEXT | SV_STACK_TEXT)))
        free(var->text);
    var->text = buffer;
    var->flags = (var->flags | SV_STATIC_TEXT) & ~SV_UNSET;
}

void hook_mail(const char *) { sh_mail_forget(); }

// Anything but a positive decimal number restarts option parsing at 1: "3" gives 3, while "0",
// "3x" and an empty value give 1.
void hook_optind(const char *value)
{
    int n = 0;
    bool digits = *value != '\0';
    for (const char *p = value; *p; p++) {
        if (*p < '0' || *p > '9') {
            digits = false;
            break;
        }
        n = n * 10 + (*p - '0');
        // The cap keeps the next multiplication by ten within int, however long the digits are.
        if (n > 1000000)
            n = 1000000;
    }
    g_vars.params.optind_pos = digits && n ? n : 1;
    g_vars.params.optind_offset = 0;
}

// A non-null value seeds the generator; null asks for the next number and writes it to the buffer.
// Assigning the same seed again repeats the same sequence.
void hook_random(const char *value)
{
    uint32_t *s = g_sh->random_state;
    if (value) {
        uint32_t n = uint32_t(strtoul(value, nullptr, 10));
        // These two words must not be zero: s[0] at zero means unseeded, and the generators they
        // drive would stick there. Seed 0 therefore gives 1, 0, 1, 0.
        s[0] = s[2] = n ? n : 1;
        s[1] = s[3] = n;
        return;
    }
    if (s[0] == 0) {
        s[0] = s[2] = uint32_t(getpid());
        s[1] = s[3] = uint32_t(time_now_mono_usec());
    }
    // Three generators advance side by side: a linear congruential one in s[1], a shift register
    // in s[0] and an xorshift pair in s[2] and s[3].
    s[1] = s[1] * 1664525u + 1013904223u;
    uint32_t top = s[0] & 0x80000000u;
    s[0] <<= 1;
    // When a top bit is shifted out, the mask sets the low bit again, so a nonzero s[0] never
    // becomes zero and the unseeded test above does not fire by accident.
    if (top)
        s[0] ^= 0x8000000Bu;
    uint32_t x = s[2], y = s[3];
    uint32_t nx, ny;
    // States with a zero second word and a first word of at most 2 are stepped over. An all-zero
    // pair would loop forever, which the nonzero s[2] seed prevents.
    do {
        uint32_t t = x ^ (x << 2);
        nx = y;
        ny = y ^ (y >> 3) ^ t ^ (t >> 7);
        x = nx;
        y = ny;
    } while (ny == 0 && nx <= 2);
    s[2] = nx;
    s[3] = ny;
    // Fifteen bits are kept, so the result is 0 to 32767.
    uint32_t v = (ny + s[0] - s[1]) & 0x7fff;
    snprintf(random_buffer + 7, sizeof random_buffer - 7, "%u", v);
    set_computed_text(&var_random, random_buffer);
}

void hook_epochseconds(const char *value)
{
    // An assigned value is disregarded: the variable stays computed, so the next read replaces it
    // with the clock.
    if (value)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    snprintf(epoch_buffer + 13, sizeof epoch_buffer - 13, "%llu", (unsigned long long)tv.tv_sec);
    set_computed_text(&var_epochseconds, epoch_buffer);
}

void hook_epochrealtime(const char *value)
{
    if (value)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Microseconds are padded to six digits, so 5 seconds and 42 microseconds read "5.000042".
    snprintf(realtime_buffer + 14, sizeof realtime_buffer - 14, "%llu.%06u",
             (unsigned long long)tv.tv_sec, unsigned(tv.tv_usec));
    set_computed_text(&var_epochrealtime, realtime_buffer);
}

void free_text(ShellVar *var)
{
    if (!(var->flags & (SV_STATIC_TEXT | SV_STACK_TEXT)))
        free(var->text);
}

const char *value_of(ShellVar *var)
{
    const char *eq = strchr(var->text, '=');
    return eq ? eq + 1 : nullptr;
}

}  // namespace

// Compares only up to "=" or the end, so either side may be a bare name or a full text.
// "PATH=/bin" equals "PATH", but "AB" does not equal "A=1".
bool sh_names_equal(const char *a, const char *b)
{
    while (*a == *b && *a && *a != '=') {
        a++;
        b++;
    }
    const bool end_a = *a == '\0' || *a == '=';
    const bool end_b = *b == '\0' || *b == '=';
    return end_a && end_b;
}

// Counts the leading characters that form a name, or returns 0 if the first cannot start one.
// Callers must look at the character after it: "a1=b" gives 2 and leaves "=", "a.b" gives 1 and
// leaves a dot.
size_t sh_name_length(const char *text)
{
    const char *p = text;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_'))
        return 0;
    p++;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
           *p == '_')
        p++;
    return size_t(p - text);
}

bool sh_is_valid_name(const char *text)
{
    size_t n = sh_name_length(text);
    return n && text[n] == '\0';
}

// Returns the address of the link that points to the record, so a caller can unlink it by writing
// through the result. If the name is absent, that link holds null.
ShellVar **sh_var_slot(const char *name)
{
    ShellVar **slot = &var_table[var_hash(name)];
    while (*slot && !sh_names_equal((*slot)->text, name))
        slot = &(*slot)->next;
    return slot;
}

ShellVar *sh_var_find(const char *name) { return *sh_var_slot(name); }

// The central assignment; text is "NAME=value" or a bare name. SV_ADOPT_TEXT hands over a heap
// text, SV_STATIC_TEXT and SV_STACK_TEXT store the pointer without ever freeing it, and with none
// of these the text is copied. Attributes already on the variable, such as exported, are kept. The
// result is null when no record remains.
ShellVar *sh_var_assign_text(char *text, uint32_t flags)
{
    if (sh_opt(OPT_ALLEXPORT))
        flags |= SV_EXPORTED;
    ShellVar **slot = sh_var_slot(text);
    ShellVar *var = *slot;
    const char *eq = strchr(text, '=');
    if (var) {
        // Computed variables are exempt from the readonly check. An adopted text is freed before
        // sh_error, because the code below counts on control not coming back from it.
        if ((var->flags & SV_READONLY) && !(var->flags & SV_COMPUTED) && !(flags & SV_LOOKUP_ONLY)) {
            if (flags & SV_ADOPT_TEXT)
                free(text);
            const char *name = var->text;
            const char *end = strchr(name, '=');
            sh_error("%.*s: is read only", int(end ? end - name : int(strlen(name))), name);
        }
        if (flags & SV_LOOKUP_ONLY)
            return var;
        InterruptsOff off;
        // The hook sees the new value while the old text is still in place; an unset is reported
        // to it as an empty string.
        if (var->hook && !(flags & SV_NO_HOOK))
            var->hook(eq ? eq + 1 : "");
        free_text(var);
        // The old text's ownership bits go, since they describe the text just released, and
        // SV_UNSET goes so that an assignment makes the variable set again.
        uint32_t keep = var->flags & ~(SV_STATIC_TEXT | SV_STACK_TEXT | SV_ADOPT_TEXT | SV_UNSET);
        uint32_t nflags = (flags & ~(SV_NO_HOOK | SV_LOOKUP_ONLY | SV_ADOPT_TEXT)) | keep;
        // Unsetting ends the special behaviour: after "unset RANDOM" a later value is an ordinary
        // one.
        if (flags & SV_UNSET)
            nflags &= ~SV_COMPUTED;
        // An unset record is kept only if it still carries something, such as the export mark of a
        // name exported without a value, or if it cannot be freed.
        if ((nflags & SV_UNSET) && !(nflags & (SV_EXPORTED | SV_READONLY | SV_STATIC_RECORD))) {
            *slot = var->next;
            if (flags & SV_ADOPT_TEXT)
                free(text);
            free(var);
            return nullptr;
        }
        var->flags = nflags;
    } else {
        if (flags & SV_LOOKUP_ONLY) {
            if (flags & SV_ADOPT_TEXT)
                free(text);
            return nullptr;
        }
        // Unsetting an unknown name leaves no trace, unless an attribute has to be remembered.
        if ((flags & SV_UNSET) && !(flags & (SV_EXPORTED | SV_READONLY | SV_STATIC_RECORD))) {
            if (flags & SV_ADOPT_TEXT)
                free(text);
            return nullptr;
        }
        InterruptsOff off;
        var = static_cast<ShellVar *>(mem_alloc_zeroed_or_die(sizeof(ShellVar)));
        var->next = var_table[var_hash(text)];
        var_table[var_hash(text)] = var;
        var->flags = flags & ~(SV_NO_HOOK | SV_LOOKUP_ONLY | SV_ADOPT_TEXT);
    }
    // The static and stack bits were stored in the flags above, which later tells free_text not to
    // free this pointer. An adopted text has neither bit and is freed as heap memory.
    if (flags & (SV_STATIC_TEXT | SV_STACK_TEXT | SV_ADOPT_TEXT)) {
        var->text = text;
    } else {
        InterruptsOff off;
        var->text = str_dup_or_die(text);
    }
    return var;
}

// Builds the joined text and gives it to sh_var_assign_text; a null value unsets. The name may
// carry a "=..." tail, which is left out.
ShellVar *sh_var_assign(const char *name, const char *value, uint32_t flags)
{
    size_t n = sh_name_length(name);
    if (!n || (name[n] != '\0' && name[n] != '=')) {
        const char *end = strchr(name, '=');
        sh_error("%.*s: bad variable name", int(end ? end - name : int(strlen(name))), name);
    }
    char *text;
    {
        InterruptsOff off;
        if (value) {
            size_t vl = strlen(value);
            // Two extra bytes hold "=" and the terminator: "X" with value "ab" needs 1 + 2 + 2 =
            // 5.
            text = static_cast<char *>(mem_alloc_or_die(n + vl + 2));
            memcpy(text, name, n);
            text[n] = '=';
            memcpy(text + n + 1, value, vl + 1);
        } else {
            text = str_dup_n_or_die(name, n);
            flags |= SV_UNSET;
        }
    }
    return sh_var_assign_text(text, flags | SV_ADOPT_TEXT);
}

void sh_var_clear(const char *name)
{
    ShellVar *var = sh_var_find(name);
    if (var && (var->flags & SV_READONLY))
        sh_error("%s: is read only", name);
    // Without this, the kept export mark would make sh_var_assign_text hold on to the unset
    // record.
    if (var)
        var->flags &= ~SV_EXPORTED;
    sh_var_assign(name, nullptr, 0);
}

const char *sh_var_value(const char *name)
{
    ShellVar *var = sh_var_find(name);
    if (!var)
        return nullptr;
    // The refresh must come before the unset test, because the hook is what clears SV_UNSET on a
    // first read. The result then points into a static buffer that the next read overwrites, so
    // copy it if it must last.
    if (var->flags & SV_COMPUTED)
        var->hook(nullptr);
    if (var->flags & SV_UNSET)
        return nullptr;
    // Only while the text is still the built-in buffer is the line number filled in. After
    // "LINENO=5" the text is a different one and the variable behaves like any other.
    if (var == &var_lineno && var->text == lineno_buffer)
        snprintf(lineno_buffer + 7, sizeof lineno_buffer - 7, "%d", g_sh->line_number);
    else if (var == &var_funcname && var->text == funcname_buffer)
        snprintf(funcname_buffer + 9, sizeof funcname_buffer - 9, "%.64s",
                 g_sh->function_name ? g_sh->function_name : "");
    return value_of(var);
}

// Lists the variables that have all the wanted flags and none of the excluded ones, counting first
// and filling second. The entries are the live texts, not copies, so the list is good only until
// one of those variables changes. A computed variable carries SV_UNSET until it is first read or
// assigned, so excluding unset ones hides it till then.
char **sh_var_collect(uint32_t wanted, uint32_t excluded)
{
    int count = 0;
    for (ShellVar *bucket : var_table)
        for (ShellVar *v = bucket; v; v = v->next)
            if ((v->flags & wanted) == wanted && !(v->flags & excluded))
                count++;
    char **out = static_cast<char **>(sh_stack_alloc(sizeof(char *) * size_t(count + 1)));
    char **p = out;
    for (ShellVar *bucket : var_table)
        for (ShellVar *v = bucket; v; v = v->next)
            if ((v->flags & wanted) == wanted && !(v->flags & excluded)) {
                // Refresh before taking the pointer, as the hook may switch v->text to its buffer.
                if (v->flags & SV_COMPUTED)
                    sh_var_value(v->text);
                if (v == &var_lineno || v == &var_funcname)
                    sh_var_value(v->text);
                *p++ = v->text;
            }
    *p = nullptr;
    return out;
}

// Treats "=" as the end of the name. In a plain byte comparison "=" sorts after digits, which
// would put "A1=x" before "A=1".
static int compare_var_names(const void *a, const void *b)
{
    const unsigned char *x = *static_cast<const unsigned char *const *>(a);
    const unsigned char *y = *static_cast<const unsigned char *const *>(b);
    for (;; x++, y++) {
        unsigned cx = *x == '=' ? 0 : *x;
        unsigned cy = *y == '=' ? 0 : *y;
        if (cx != cy)
            return int(cx) - int(cy);
        if (!cx)
            return 0;
    }
}

void sh_var_print_all(const char *prefix, uint32_t flags)
{
    StackMark mark;
    // With no flags given, unset variables are left out; with flags they are included and print as
    // a bare name, as in "export X".
    char **list = sh_var_collect(flags, flags ? 0u : uint32_t(SV_UNSET));
    int n = 0;
    while (list[n])
        n++;
    qsort(list, size_t(n), sizeof(char *), compare_var_names);
    for (int i = 0; i < n; i++) {
        const char *eq = strchr(list[i], '=');
        // The length takes in the "=", so only the value after it gets quoted.
        size_t namelen = eq ? size_t(eq - list[i]) + 1 : strlen(list[i]);
        sh_out_printf("%s%s%.*s%s\n", prefix, *prefix ? " " : "", int(namelen), list[i],
                      eq ? sh_single_quoted(eq + 1) : "");
    }
}

// ---- Positional parameters --------------------------------------------------------

void sh_params_release(PositionalParams *params)
{
    // Strings and array are freed only when this list owns them; a borrowed list is just
    // forgotten.
    if (params->heap_copies) {
        InterruptsOff off;
        for (char **p = params->params; p && *p; p++)
            free(*p);
        free(params->params);
    }
    params->params = nullptr;
    params->count = 0;
    params->heap_copies = false;
}

void sh_params_set(char **args)
{
    int n = 0;
    while (args[n])
        n++;
    InterruptsOff off;
    // The copy is complete before the old list is released, so args may point into the current
    // parameters.
    char **copy = static_cast<char **>(mem_alloc_or_die(sizeof(char *) * size_t(n + 1)));
    for (int i = 0; i < n; i++)
        copy[i] = str_dup_or_die(args[i]);
    copy[n] = nullptr;
    sh_params_release(&g_vars.params);
    g_vars.params.params = copy;
    g_vars.params.count = n;
    g_vars.params.heap_copies = true;
    // New parameters make an old option-parsing position meaningless, so it starts over.
    g_vars.params.optind_pos = 1;
    g_vars.params.optind_offset = 0;
}

// ---- Locals -------------------------------------------------------------------------

void sh_local_make(const char *word, uint32_t flags)
{
    LocalFrame *frame = g_vars.local_frame;
    // "local -" saves the whole option array. A null var marks such an entry for
    // sh_local_pop_frame.
    if (strcmp(word, "-") == 0) {
        InterruptsOff off;
        auto *saved = static_cast<SavedLocal *>(mem_alloc_zeroed_or_die(sizeof(SavedLocal)));
        saved->options = static_cast<uint8_t *>(mem_dup_or_die(g_sh->options, OPT_COUNT));
        saved->next = frame->locals;
        frame->locals = saved;
        return;
    }
    size_t n = sh_name_length(word);
    if (!n || (word[n] && word[n] != '=')) {
        const char *end = strchr(word, '=');
        sh_error("%.*s: bad variable name", int(end ? end - word : int(strlen(word))), word);
    }
    const bool has_value = word[n] == '=';
    for (SavedLocal *s = frame->locals; s; s = s->next) {
        // Already local in this frame: the outer value is saved, so only a new value is assigned,
        // and a bare "local x" changes nothing.
        if (s->var && sh_names_equal(s->var->text, word)) {
            if (has_value)
                sh_var_assign_text(const_cast<char *>(word), flags);
            return;
        }
    }
    ShellVar *var = sh_var_find(word);
    SavedLocal *saved;
    {
        InterruptsOff off;
        saved = static_cast<SavedLocal *>(mem_alloc_zeroed_or_die(sizeof(SavedLocal)));
    }
    if (var) {
        if ((var->flags & SV_READONLY) && has_value) {
            free(saved);
            sh_error("%.*s: is read only", int(n), word);
        }
        // Brings a computed variable's text up to date before it is saved.
        if (var->flags & SV_COMPUTED)
            sh_var_value(var->text);
        saved->text = var->text;
        saved->flags = var->flags;
        // The saved entry now owns the old text and points at the record. These bits stop the next
        // assignment from freeing the text and an unset inside the function from freeing the
        // record.
        var->flags |= SV_STATIC_RECORD | SV_STATIC_TEXT;
        saved->var = var;
        saved->next = frame->locals;
        frame->locals = saved;
        if (has_value) {
            sh_var_assign_text(const_cast<char *>(word), flags);
        } else if (!(var->flags & SV_READONLY)) {
            char *name = str_dup_n_or_die(word, n);
            var->text = name;
            var->flags = (var->flags & ~(SV_STATIC_TEXT | SV_COMPUTED)) | SV_UNSET | flags;
        }
    } else {
        if (has_value) {
            // SV_STATIC_RECORD keeps the record through an unset in the function, since the frame
            // points at it. For a bare name it is also what makes sh_var_assign_text create a
            // record at all.
            var = sh_var_assign_text(const_cast<char *>(word), flags | SV_STATIC_RECORD);
        } else {
            char *name = str_dup_n_or_die(word, n);
            var = sh_var_assign_text(name, flags | SV_STATIC_RECORD | SV_UNSET | SV_ADOPT_TEXT);
        }
        saved->var = var;
        // SV_UNSET together with a null text marks a variable that did not exist before, so the
        // pop removes it.
        saved->flags = SV_UNSET;
        saved->text = nullptr;
        saved->next = frame->locals;
        frame->locals = saved;
    }
}

// Undoes the frame's entries, newest first, as sh_local_make puts each at the head. The frame
// itself is not freed here, only its entries.
void sh_local_pop_frame(LocalFrame *frame)
{
    InterruptsOff off;
    if (g_vars.local_frame == frame)
        g_vars.local_frame = frame->prev;
    SavedLocal *s = frame->locals;
    frame->locals = nullptr;
    while (s) {
        SavedLocal *next = s->next;
        if (!s->var) {
            memcpy(g_sh->options, s->options, OPT_COUNT);
            free(s->options);
            sh_apply_option_changes();
        } else if (s->flags == SV_UNSET && !s->text) {
            ShellVar *var = s->var;
            // Only the record made for the local is dropped.
            ShellVar **slot = sh_var_slot(var->text);
            if (*slot == var) {
                free_text(var);
                *slot = var->next;
                free(var);
            }
        } else {
            ShellVar *var = s->var;
            if (var->hook) {
                const char *eq = strchr(s->text, '=');
                // The hook learns of the returning value, so that state derived from it follows.
                // It is skipped when the variable was computed all along, as "local RANDOM=5"
                // would otherwise reseed the generator with an old number.
                if (!(var->flags & SV_COMPUTED) || !(s->flags & SV_COMPUTED))
                    var->hook(eq ? eq + 1 : "");
            }
            // If the local never replaced the text, SV_STATIC_TEXT is still set and this frees
            // nothing, which matters because the same text is put back below.
            free_text(var);
            var->flags = s->flags;
            var->text = s->text;
        }
        free(s);
        s = next;
    }
}

// A forked child keeps its variables as they are, to its end (and its EXIT
// trap): the values the parent's frames would put back are dropped.  The
// frames stay, so that "local" still works in the child.
void sh_locals_forget_in_child()
{
    // The lists are emptied, so popping these frames later restores nothing.
    InterruptsOff off;
    for (LocalFrame *frame = g_vars.local_frame; frame; frame = frame->prev) {
        SavedLocal *s = frame->locals;
        frame->locals = nullptr;
        while (s) {
            SavedLocal *next = s->next;
            if (!s->var)
                free(s->options);
            else if (s->text && !(s->flags & (SV_STATIC_TEXT | SV_STACK_TEXT)))
                free(s->text);
            free(s);
            s = next;
        }
    }
}

// Zero state means unseeded: the next read of RANDOM seeds from the process id and the clock, so a
// forked process that calls this gets a sequence of its own.
void sh_random_clear() { memset(g_sh->random_state, 0, sizeof g_sh->random_state); }

// ---- Start-up ---------------------------------------------------------------------------

extern char **environ;

void sh_vars_init(char **environment)
{
    // The built-in records go in first, so that environment values land on them and reach their
    // hooks.
    for (ShellVar &v : builtin_vars) {
        unsigned h = var_hash(v.text);
        v.next = var_table[h];
        var_table[h] = &v;
    }
    for (char **e = environment; e && *e; e++) {
        size_t n = sh_name_length(*e);
        // Entries whose name is not a valid variable name, such as "A.B=1", are skipped.
        if (n && (*e)[n] == '=') {
            ShellVar *v = sh_var_find(*e);
            if (v && (v->flags & SV_READONLY))
                continue;
            // The environment strings are used in place and not copied, so they must stay valid as
            // long as the variables do.
            sh_var_assign_text(*e, SV_EXPORTED | SV_STATIC_TEXT);
        }
    }
    // Values of IFS and OPTIND from the environment are overridden here, after the import.
    sh_var_assign_text(const_cast<char *>("IFS= \t\n"), SV_STATIC_TEXT);
    sh_var_assign_text(const_cast<char *>("OPTIND=1"), SV_STATIC_TEXT);
    char buf[64];
    snprintf(buf, sizeof buf, "%d", int(getppid()));
    sh_var_assign("PPID", buf, 0);
    const char *lvl = sh_var_value("SHLVL");
    // A missing or non-numeric SHLVL counts as 0, so the shell starts at 1; an inherited "3"
    // becomes 4.
    snprintf(buf, sizeof buf, "%d", (lvl ? atoi(lvl) : 0) + 1);
    sh_var_assign("SHLVL", buf, SV_EXPORTED);
    if (!sh_var_value("HOSTNAME")) {
        struct utsname u;
        if (uname(&u) == 0)
            sh_var_assign("HOSTNAME", u.nodename, 0);
    }
    const char *pwd = sh_var_value("PWD");
    struct stat a, b;
    // An inherited PWD is kept only if it is absolute and names the same directory as ".",
    // compared by device and inode. This preserves a path through symbolic links, which getcwd
    // would resolve.
    if (pwd && *pwd == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        g_sh->logical_cwd = str_dup_or_die(pwd);
    } else {
        char *cwd = getcwd(nullptr, 0);
        if (cwd) {
            g_sh->logical_cwd = str_dup_or_die(cwd);
            free(cwd);
            sh_var_assign("PWD", g_sh->logical_cwd, SV_EXPORTED);
        }
    }
}

// ---- Quoting -------------------------------------------------------------------------------

char *sh_single_quoted(const char *text)
{
    // Every byte is literal inside single quotes except the quote itself, so a run of those closes
    // the string, goes into double quotes and reopens it: it's becomes 'it'"'"'s'. The put calls
    // may move the growing block, so p must be taken from each result.
    char *p = sh_grow_begin();
    p = sh_grow_put_char('\'', p);
    while (*text) {
        if (*text == '\'') {
            size_t run = strspn(text, "'");
            p = sh_grow_put_text("'\"", p);
            p = sh_grow_put_mem(text, run, p);
            p = sh_grow_put_text("\"'", p);
            text += run;
        } else {
            p = sh_grow_put_char(*text++, p);
        }
    }
    p = sh_grow_put_char('\'', p);
    p = sh_grow_put_char('\0', p);
    char *start = sh_grow_finish(p);
    // Drop an empty quoted pair left before a run of quotes ("''"...).
    return start;
}

// Returns the argument itself when all its characters are plain, otherwise a newly built quoted
// string, so the caller must not assume either. An empty text is quoted, or it would vanish as a
// word, and "a=b" is quoted because "=" is not in the list.
const char *sh_quoted_if_needed(const char *text)
{
    if (!*text)
        return sh_single_quoted(text);
    for (const char *p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("+,-./:]^_@", c)))
            return sh_single_quoted(text);
    }
    return text;
}

// ---- Options ---------------------------------------------------------------------------

namespace {

struct OptionName {
    char letter;
    const char *name;
};
// Indexed by the OPT_ constants, so the order must match them. A zero letter means the option has
// only a long name; a null name means only a letter, which keeps it out of listings and out of
// reach of "-o".
const OptionName option_table[OPT_COUNT] = {
    {'e', "errexit"}, {'f', "noglob"}, {'I', "ignoreeof"}, {'i', nullptr}, {'m', "monitor"},
    {'n', "noexec"}, {'s', nullptr}, {'c', nullptr}, {'x', "xtrace"}, {'v', "verbose"},
    {'C', "noclobber"}, {'a', "allexport"}, {'b', "notify"}, {'u', "nounset"},
    {'E', "errtrace"}, {0, "vi"}, {0, "pipefail"},
};

char option_letters_buffer[OPT_COUNT + 1];

// With plus set, the lines are commands that would restore the current settings when run, such as
// "set -o errexit" or "set +o noglob".
void list_options(bool plus)
{
    for (int i = 0; i < OPT_COUNT; i++) {
        if (!option_table[i].name)
            continue;
        if (plus)
            sh_out_printf("set %co %s\n", sh_opt(i) ? '-' : '+', option_table[i].name);
        else
            sh_out_printf("%-16s%s\n", option_table[i].name, sh_opt(i) ? "on" : "off");
    }
}

// Returns false (after a warning) for an unknown long name.
bool set_long_option(const char *name, bool on)
{
    for (int i = 0; i < OPT_COUNT; i++) {
        if (option_table[i].name && strcmp(option_table[i].name, name) == 0) {
            g_sh->options[i] = on;
            return true;
        }
    }
    return false;
}

}  // namespace

const char *sh_option_letters()
{
    char *p = option_letters_buffer;
    // Only options holding exactly 1 are shown, from the highest index down. The result is a
    // static buffer that the next call overwrites.
    for (int i = OPT_COUNT - 1; i >= 0; i--)
        if (option_table[i].letter && g_sh->options[i] == 1)
            *p++ = option_table[i].letter;
    *p = '\0';
    return option_letters_buffer;
}

// Reads option words for both the command line and the set builtin, and returns the index of the
// first word that is not an option, or -1 after an unknown long name in set. Options handled
// before the bad one stay changed.
int sh_options_parse(char **argv, bool cmdline, bool *login, const char **cmd_arg)
{
    int i = 0;
    bool want_cmd = false;
    while (argv[i]) {
        const char *arg = argv[i];
        if ((arg[0] != '-' && arg[0] != '+') || arg[1] == '\0') {
            if (arg[0] == '-' && arg[1] == '\0') {
                // A lone "-" ends the options and clears xtrace and verbose.
                g_sh->options[OPT_XTRACE] = 0;
                g_sh->options[OPT_VERBOSE] = 0;
                i++;
            }
            // A lone "+" is not consumed and remains as an operand.
            break;
        }
        if (strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        const bool on = arg[0] == '-';
        i++;
        if (cmdline && on && strcmp(arg, "--login") == 0) {
            if (login)
                *login = true;
            continue;
        }
        for (const char *p = arg + 1; *p; p++) {
            if (*p == 'o') {
                // "set -o" or "set +o" with nothing after it lists the options instead of setting
                // one.
                if (!argv[i]) {
                    if (cmdline)
                        sh_error("%s requires an argument", "-o");
                    list_options(!on);
                    continue;
                }
                // The name is the next word, even in the middle of a cluster: "-eo pipefail" sets
                // errexit and then pipefail.
                const char *name = argv[i++];
                if (!set_long_option(name, on)) {
                    sh_warn("illegal option %co %s", on ? '-' : '+', name);
                    if (!cmdline) {
                        g_sh->exit_status = 1;
                        return -1;
                    }
                    sh_error("illegal option %co %s", on ? '-' : '+', name);
                }
                continue;
            }
            if (cmdline && *p == 'c') {
                // The command text is fetched only after all options, so in "-c -e cmd" it is cmd.
                want_cmd = on;
                g_sh->options[OPT_CMDTEXT] = on;
                continue;
            }
            if (cmdline && *p == 'l') {
                if (login)
                    *login = true;
                continue;
            }
            if (cmdline && (*p == 'i' || *p == 's')) {
                g_sh->options[*p == 'i' ? OPT_INTERACTIVE : OPT_STDIN] = on;
                continue;
            }
            int found = -1;
            for (int k = 0; k < OPT_COUNT; k++)
                if (option_table[k].letter == *p && *p != 'i' && *p != 's' && *p != 'c')
                    found = k;
            if (found < 0)
                sh_error("illegal option %c%c", arg[0], *p);
            g_sh->options[found] = on;
        }
    }
    if (cmdline && want_cmd) {
        if (!argv[i])
            sh_error("%s requires an argument", "-c");
        if (cmd_arg)
            *cmd_arg = argv[i];
        i++;
    }
    return i;
}

// ---- Builtins of the tables -----------------------------------------------------------

int sh_builtin_export(int, char **argv)
{
    // One body serves both builtins and tells them apart by the first letter of the command name,
    // so sh_builtin_readonly must pass argv on unchanged.
    const bool readonly = argv[0][0] == 'r';
    uint32_t flag = readonly ? SV_READONLY : SV_EXPORTED;
    bool unexport = false;
    bool print = false;
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, readonly ? "p" : "np")) != 0) {
        if (c == 'n')
            unexport = true;
        else
            print = true;
    }
    char **args = sh_option_cursor;
    if (!*args) {
        sh_var_print_all(readonly ? "readonly" : "export", flag);
        return 0;
    }
    (void)print;
    for (; *args; args++) {
        const char *arg = *args;
        size_t n = sh_name_length(arg);
        if (!n || (arg[n] != '\0' && arg[n] != '=')) {
            const char *end = strchr(arg, '=');
            sh_error("%.*s: bad variable name", int(end ? end - arg : int(strlen(arg))), arg);
        }
        if (arg[n] == '=') {
            if (unexport) {
                // "export -n X=1" still assigns the value and only then takes the mark away.
                ShellVar *v = sh_var_assign_text(const_cast<char *>(arg), 0);
                if (v)
                    v->flags &= ~SV_EXPORTED;
            } else {
                sh_var_assign_text(const_cast<char *>(arg), flag);
            }
            continue;
        }
        ShellVar *v = sh_var_find(arg);
        if (v) {
            if (unexport)
                v->flags &= ~SV_EXPORTED;
            else
                v->flags |= flag;
        } else if (!unexport) {
            InterruptsOff off;
            // An unknown name gets an unset record that only carries the mark, so a later plain
            // assignment is exported or made readonly too.
            sh_var_assign_text(str_dup_or_die(arg), flag | SV_UNSET | SV_ADOPT_TEXT);
        }
    }
    return 0;
}

int sh_builtin_readonly(int argc, char **argv) { return sh_builtin_export(argc, argv); }

int sh_builtin_local(int, char **argv)
{
    // sh_local_make uses the current frame without a check, so it has to exist here.
    if (!g_sh->function_name || !g_vars.local_frame)
        sh_error("not in a function");
    for (char **a = argv + 1; *a; a++)
        sh_local_make(*a, 0);
    return 0;
}

int sh_builtin_unset(int, char **argv)
{
    bool functions = false;
    sh_option_scan_start(argv);
    int c;
    // When both are given, the last of -v and -f wins.
    while ((c = sh_builtin_option(argv, "vf")) != 0)
        functions = c == 'f';
    for (char **a = sh_option_cursor; *a; a++) {
        if (functions)
            sh_unset_function(*a);
        else
            sh_var_clear(*a);
    }
    return 0;
}

int sh_builtin_set(int, char **argv)
{
    if (!argv[1]) {
        sh_var_print_all("", 0);
        return 0;
    }
    int first = sh_options_parse(argv + 1, false, nullptr, nullptr);
    if (first < 0)
        return 1;
    sh_apply_option_changes();
    char **rest = argv + 1 + first;
    // first counts from argv + 1, so argv[first] is the last option word. "set --" thus clears the
    // parameters, while "set -e" leaves them as they are.
    if (*rest || (first > 0 && strcmp(argv[first], "--") == 0))
        sh_params_set(rest);
    return 0;
}

int sh_builtin_shift(int, char **argv)
{
    int n = 1;
    if (argv[1])
        n = sh_parse_count(argv[1]);
    PositionalParams &pp = g_vars.params;
    // Shifting by more than there are fails and changes nothing.
    if (n > pp.count)
        return 1;
    InterruptsOff off;
    if (pp.heap_copies)
        for (int i = 0; i < n; i++)
            free(pp.params[i]);
    // The extra element is the closing null: with three parameters and a shift of one, three
    // pointers move.
    memmove(pp.params, pp.params + n, sizeof(char *) * size_t(pp.count - n + 1));
    pp.count -= n;
    pp.optind_pos = 1;
    pp.optind_offset = 0;
    return 0;
}

// ---- Aliases ----------------------------------------------------------------------------

namespace {
ShellAlias *alias_table[VAR_BUCKETS];

// Also finds aliases marked as deleted; callers have to check flag 2 themselves.
ShellAlias **alias_slot(const char *name)
{
    ShellAlias **slot = &alias_table[var_hash(name)];
    while (*slot && !sh_names_equal((*slot)->name, name))
        slot = &(*slot)->next;
    return slot;
}

void alias_print(ShellAlias *a)
{
    StackMark mark;
    sh_out_printf("%s=%s\n", a->name, sh_single_quoted(a->value));
}

void alias_free(ShellAlias *a)
{
    free(a->name);
    free(a->value);
    free(a);
}

// Flag 1 marks an alias in use, which must not be freed yet. It only gets flag 2, which hides it
// from lookups, and sh_alias_release frees it later. An alias already hidden counts as not found.
bool alias_delete(const char *name)
{
    ShellAlias **slot = alias_slot(name);
    ShellAlias *a = *slot;
    if (!a || (a->flags & 2))
        return false;
    InterruptsOff off;
    if (a->flags & 1) {
        a->flags |= 2;
        return true;
    }
    *slot = a->next;
    alias_free(a);
    return true;
}
}  // namespace

ShellAlias *sh_alias_find(const char *name)
{
    ShellAlias *a = *alias_slot(name);
    return a && !(a->flags & 2) ? a : nullptr;
}

// The index-th alias's name in table order, or NULL.
const char *sh_alias_name_at(int index)
{
    for (ShellAlias *bucket : alias_table)
        for (ShellAlias *a = bucket; a; a = a->next)
            if (!(a->flags & 2) && index-- == 0)
                return a->name;
    return nullptr;
}

// Ends the use of an alias and completes a delete that came in the meantime. The chain is searched
// by address, so that this very record is unlinked.
void sh_alias_release(ShellAlias *alias)
{
    alias->flags &= ~1;
    if (alias->flags & 2) {
        ShellAlias **slot = alias_slot(alias->name);
        while (*slot && *slot != alias)
            slot = &(*slot)->next;
        if (*slot)
            *slot = alias->next;
        alias_free(alias);
    }
}

int sh_builtin_alias(int, char **argv)
{
    if (!argv[1]) {
        for (ShellAlias *bucket : alias_table)
            for (ShellAlias *a = bucket; a; a = a->next)
                if (!(a->flags & 2))
                    alias_print(a);
        return 0;
    }
    int status = 0;
    for (char **arg = argv + 1; *arg; arg++) {
        const char *eq = strchr(*arg, '=');
        if (!eq) {
            ShellAlias *a = sh_alias_find(*arg);
            if (a) {
                alias_print(a);
            } else {
                sh_flush_all();
                fprintf(stderr, "%s: %s not found\n", "alias", *arg);
                status = 1;
            }
            continue;
        }
        InterruptsOff off;
        ShellAlias **slot = alias_slot(*arg);
        ShellAlias *a = *slot;
        if (a) {
            free(a->value);
            a->value = str_dup_or_die(eq + 1);
            // Redefining an alias that was deleted while in use brings it back, and its release
            // then leaves it alone.
            a->flags &= ~2;
        } else {
            a = static_cast<ShellAlias *>(mem_alloc_zeroed_or_die(sizeof(ShellAlias)));
            a->name = str_dup_n_or_die(*arg, size_t(eq - *arg));
            a->value = str_dup_or_die(eq + 1);
            a->next = alias_table[var_hash(a->name)];
            alias_table[var_hash(a->name)] = a;
        }
    }
    return status;
}

int sh_builtin_unalias(int, char **argv)
{
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, "a")) != 0) {
        InterruptsOff off;
        // The loop takes each bucket by reference, because removing its first alias has to change
        // the table itself.
        for (ShellAlias *&bucket : alias_table) {
            ShellAlias **slot = &bucket;
            while (*slot) {
                ShellAlias *a = *slot;
                if (a->flags & 1) {
                    a->flags |= 2;
                    // Only a kept alias moves the slot on. After a removal the same slot already
                    // points to the next one.
                    slot = &a->next;
                } else {
                    *slot = a->next;
                    alias_free(a);
                }
            }
        }
        return 0;
    }
    int status = 0;
    for (char **arg = sh_option_cursor; *arg; arg++) {
        if (!alias_delete(*arg)) {
            sh_flush_all();
            fprintf(stderr, "%s: %s not found\n", "unalias", *arg);
            status = 1;
        }
    }
    return status;
}
