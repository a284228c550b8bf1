// awk: the evaluator, the builtins, formatted output, getline, the streams
// that print and getline open, and the applet's entry.
//
// Output is buffered: standard output and files are flushed where another
// process could see the order (before system(), before a command is
// started, at fflush(), close() and exit, before the main input is read
// from a terminal) and, for terminals and commands, after each statement.
#include <regex.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "applet.h"
#include "awk.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

// Runs a parsed awk program by walking its tree of nodes. awk_applet sets up the state, parses the
// program texts, then runs the begin chain, the record loop and the end chain through exec_chain,
// which follows the linked statement nodes and calls eval for their expressions. eval returns
// either the caller's temporary or a pointer straight into stored data, so code that evaluates a
// further operand first secures the earlier one with eval_kept or snapshot. next, nextfile and
// return travel as result codes inside one chain, while exit, and next or nextfile from within a
// function, are thrown as AwkJump. The shared state hangs off g_awk, and it must be set up before
// anything is parsed, assigned or printed.
extern char **environ;

// Points at the static state inside awk_applet; it is set there before any other function here is
// called, so the functions below use it without a null test.
AwkState *g_awk;

namespace {

// How a chain ended.
enum ExecResult { EX_DONE, EX_NEXT, EX_NEXTFILE, EX_RETURN, EX_EXIT };

// Leaves the running rules: next or nextfile inside a function, exit.
struct AwkJump {
    // One of the ExecResult codes. record_loop passes EX_EXIT on and turns the other kinds back
    // into a normal result, and run_outside_records treats a kind other than EX_EXIT as the plain
    // end of the chain.
    int kind;
};

// A temporary value that frees its text.
struct Temp : AwkValue {
    // All bytes zero is the unassigned value: no text, no flags, number 0. printf_text relies on
    // this when an argument is missing.
    Temp() { memset(static_cast<AwkValue *>(this), 0, sizeof(AwkValue)); }
    ~Temp()
    {
        // Code that hands the block to another value must set text to null first, or the block
        // would be freed here as well.
        if (text && !(flags & AV_NOFREE))
            free(text);
    }
    // Two Temps with one text would free it twice. Assigning a Temp to a plain AwkValue still
    // works and copies just the pointer; call_function and exec_return do that and then clear text
    // in the Temp.
    Temp(const Temp &) = delete;
    Temp &operator=(const Temp &) = delete;
};

// A byte buffer with room on the stack for the usual short texts.
struct Buf {
    // Points at local until the first growth and at a heap block afterwards; comparing it with
    // local tells whether there is something to free. As it can point into the object itself, a
    // bytewise copy would refer to the old object, so copy construction is deleted.
    char *data;
    size_t len;
    size_t cap;
    char local[256];
    Buf() : data(local), len(0), cap(sizeof(local)) {}
    ~Buf()
    {
        if (data != local)
            free(data);
    }
    Buf(const Buf &) = delete;
    void reserve(size_t extra)
    {
        // One byte beyond the contents stays in reserve for a closing NUL, so take() and
        // eval_sprintf may write data[len] without asking for room. With 250 bytes held and 10
        // more wanted, 261 exceeds 256 and the block becomes 512.
        if (len + extra + 1 <= cap)
            return;
        size_t n = cap * 2;
        while (n < len + extra + 1)
            n *= 2;
        if (data == local) {
            // The stack array cannot be passed to realloc, so the first growth allocates and
            // copies; later growths resize the heap block.
            data = static_cast<char *>(mem_alloc_or_die(n));
            memcpy(data, local, len);
        } else {
            data = static_cast<char *>(mem_realloc_or_die(data, n));
        }
        cap = n;
    }
    void add(const char *p, size_t n)
    {
        reserve(n);
        memcpy(data + len, p, n);
        len += n;
    }
    void add(char c)
    {
        reserve(1);
        data[len++] = c;
    }
    // A heap copy of the contents (NUL-terminated).
    char *take(size_t *cap_out)
    {
        data[len] = '\0';
        // Short contents are copied to the heap and stay in the buffer. A heap block is handed
        // over as it is and the buffer starts empty again, which is why callers that need the
        // length read len before this call. The caller owns the returned block.
        if (data == local) {
            char *t = static_cast<char *>(mem_alloc_or_die(len + 1));
            memcpy(t, local, len + 1);
            *cap_out = len + 1;
            return t;
        }
        char *t = data;
        *cap_out = cap;
        data = local;
        cap = sizeof(local);
        len = 0;
        return t;
    }
};

// The contract of eval: res is scratch space owned by the caller, and the returned pointer is
// either res or stored data such as a variable, an element, a field or a constant. Stored data may
// change or be freed as soon as other code runs, and it must not be freed by the caller.
const AwkValue *eval(AwkNode *n, AwkValue *res);
int exec_chain(AwkNode *n);

[[noreturn]] void die_at(const AwkNode *n, const char *text)
{
    // Without a node, the line of the statement being run is reported, as exec_chain last recorded
    // it.
    awk_runtime_error(n ? n->line : g_awk->run_line, text);
}

[[noreturn]] void die_math(const AwkNode *n) { die_at(n, "Math support is not compiled in"); }

inline void set_result_number(AwkValue *res, double d)
{
    // The old text goes first, so a result that is used again neither leaks its block nor keeps a
    // text that belongs to an earlier value.
    if (res->text)
        awk_free_text(res);
    res->flags = AV_NUMBER | AV_DEFINED;
    res->number = d;
}

// The result takes a heap text of len bytes (block of cap bytes).
inline void set_result_text(AwkValue *res, char *text, size_t len, size_t cap)
{
    if (res->text)
        awk_free_text(res);
    res->flags = AV_DEFINED;
    // An empty text is stored as a null pointer with AV_DEFINED set, and the block is freed. This
    // is why readers test text before they use len. The block belongs to res in both cases, so the
    // caller must not touch it afterwards.
    if (len) {
        res->text = text;
        res->len = uint32_t(len);
        res->cap = uint32_t(cap);
    } else {
        free(text);
    }
}

// Copies len bytes and adds a NUL. p must not point into the text res already holds, because that
// text is released before the copy is made.
void set_result_bytes(AwkValue *res, const char *p, size_t len)
{
    if (res->text)
        awk_free_text(res);
    res->flags = AV_DEFINED;
    if (!len)
        return;
    char *t = static_cast<char *>(mem_alloc_or_die(len + 1));
    memcpy(t, p, len);
    t[len] = '\0';
    res->text = t;
    res->len = uint32_t(len);
    res->cap = uint32_t(len + 1);
}

// A private copy of v in t (flags kept as they are: an unassigned value
// stays unassigned).
const AwkValue *snapshot(Temp *t, const AwkValue *v)
{
    if (v == t)
        return t;
    // Converting first puts the text form into v itself, so that the block copied below is there
    // for a number too.
    awk_to_text(v);
    if (t->text)
        awk_free_text(t);
    // The flags that are masked out describe storage: array, link, special variable, text that
    // must not be freed. The copy owns its own block and has no link, so carrying them over would
    // be wrong.
    t->flags = v->flags & (AV_NUMBER | AV_CACHED | AV_NUMTEXT | AV_DEFINED);
    t->number = v->number;
    if (v->text) {
        t->text = static_cast<char *>(mem_alloc_or_die(size_t(v->len) + 1));
        memcpy(t->text, v->text, size_t(v->len) + 1);
        t->len = v->len;
        t->cap = v->len + 1;
    }
    return t;
}

// Evaluates n; when later operands may change stored values, the result is
// copied first so that it keeps its value (a constant keeps it anyway).
inline const AwkValue *eval_kept(AwkNode *n, Temp *t, bool later_side_effects)
{
    const AwkValue *v = eval(n, t);
    // A value already in t is out of reach of later operands. In x (x = 2) the left side points at
    // the variable itself, and without the copy both halves would show 2.
    if (later_side_effects && v != t && n->op != OP_CONST)
        v = snapshot(t, v);
    return v;
}

// Holds the Temp and its cleanup, so that the constant and plain-variable cases of eval_number get
// by without a temporary.
[[gnu::noinline]] double eval_number_slow(AwkNode *n)
{
    Temp t;
    return awk_to_number(eval(n, &t));
}

inline double eval_number(AwkNode *n)
{
    if (n->op == OP_CONST)
        return awk_to_number(n->u.constant);
    // Reading NF has the record split first, as its number comes from that split. The same step is
    // taken wherever NF is read or stored in this code.
    if (n->op == OP_VAR && !n->l) {
        if (n->flags & NF_IS_NF)
            awk_split_record();
        return awk_to_number(n->u.var);
    }
    return eval_number_slow(n);
}

[[gnu::noinline]] bool eval_truth(AwkNode *n)
{
    Temp t;
    return awk_is_true(eval(n, &t));
}

// Items of a "," list.
int list_items(AwkNode *list, AwkNode **out, int max)
{
    // Counts past max without storing, so the caller can tell that there were too many: five items
    // with max 4 fill out[0] to out[3] and return 5. The commas lean to the right, each node
    // holding one item in l and the remainder in r, so items come out in source order.
    int n = 0;
    while (list) {
        AwkNode *item = list;
        AwkNode *rest = nullptr;
        if (list->op == OP_COMMA) {
            item = list->l;
            rest = list->r;
        }
        if (n < max)
            out[n] = item;
        n++;
        list = rest;
    }
    return n;
}

// Takes the head off a list so that a caller can walk it without an array. The last item is not
// wrapped in a comma node, so rest becomes null there; a null list gives a null item.
inline AwkNode *list_first(AwkNode *list, AwkNode **rest)
{
    if (list && list->op == OP_COMMA) {
        *rest = list->r;
        return list->l;
    }
    *rest = nullptr;
    return list;
}

// ---- Variables, elements and fields ---------------------------------------------------

inline AwkValue *param_slot(const AwkNode *n) { return &g_awk->frame[n->u.index]; }

// Finds the element, or adds it when it is absent, so even a plain read of a missing element
// creates it, as awk requires. eval_in looks elements up without adding.
AwkValue *element(AwkValue *holder, AwkNode *subscript)
{
    AwkHash *h = awk_array_of(holder);
    Temp t;
    const AwkValue *k = eval(subscript, &t);
    const char *key = awk_to_text(k);
    return &awk_hash_find_or_add(h, key, k->len)->value;
}

uint32_t field_index(AwkNode *n)
{
    double d;
    AwkNode *e = n->l;
    if (e->op == OP_CONST)
        d = e->u.constant->number;
    else
        d = eval_number(e);
    // The fraction is dropped for values that pass, so $(2.9) is field 2, while $(-0.5) is already
    // refused here because the sign is tested first.
    if (d < 0)
        die_at(n, "Access to negative field");
    // Written as a negated comparison so that NaN, which fails every comparison, is caught along
    // with huge values; converting either to uint32_t would be undefined.
    if (!(d < 16777216.0))
        return 16777216;
    return uint32_t(d);
}

// A field that awk_field_read does not find is answered with the shared empty value, so callers
// get a usable pointer in every case. That value is shared by all such reads and must not be
// written to; stores go through lvalue.
const AwkValue *field_read(uint32_t index)
{
    AwkState *g = g_awk;
    if (index == 0)
        return g->v_record;
    const AwkValue *f = awk_field_read(index);
    return f ? f : &g->empty_field;
}

// Where an assignment stores; *field receives the field number for the
// side effects after the store (0: not a field).
AwkValue *lvalue(AwkNode *n, uint32_t *field)
{
    *field = 0;
    switch (n->op) {
    case OP_VAR:
        if (n->l)
            return element(n->u.var, n->l);
        if (n->flags & NF_IS_NF)
            awk_split_record();
        return n->u.var;
    case OP_PARAM:
        if (n->l)
            return element(param_slot(n), n->l);
        return param_slot(n);
    case OP_FIELD: {
        const uint32_t i = field_index(n);
        // field stays 0 for the whole record, so after_store does nothing for it; the record's
        // value itself carries the special flag set in init_globals.
        if (i == 0)
            return g_awk->v_record;
        *field = i;
        return awk_field_value(i);
    }
    default:
        die_at(n, "Possible syntax error");
    }
}

// An assignment target whose right side may change stored values: the
// subscript or field number is taken first, the storage afterwards.
struct LRef {
    AwkNode *node;
    // A private copy of the subscript, already turned to text, so the right side can change the
    // variables it was made from.
    Temp key;
    uint32_t field;
    bool ready;
};

// First half of an assignment whose right side has side effects. In a[i] = i++ with i at 1, the
// key "1" is taken here, the right side yields 1 and leaves i at 2, and the value lands in a["1"].
// A plain variable needs no preparation.
void lref_prepare(LRef *r, AwkNode *n)
{
    r->node = n;
    r->field = 0;
    if ((n->op == OP_VAR || n->op == OP_PARAM) && n->l) {
        const AwkValue *k = eval(n->l, &r->key);
        snapshot(&r->key, k);
        awk_to_text(&r->key);
    } else if (n->op == OP_FIELD) {
        r->field = field_index(n);
    }
}

// Second half, called once the right side has been evaluated. Looking the storage up only now
// matters: a function called on the right may have deleted the element or changed the fields, and
// an earlier pointer would then be stale.
AwkValue *lref_resolve(LRef *r)
{
    AwkNode *n = r->node;
    if ((n->op == OP_VAR || n->op == OP_PARAM) && n->l) {
        AwkValue *holder = n->op == OP_VAR ? n->u.var : param_slot(n);
        AwkHash *h = awk_array_of(holder);
        // An empty subscript has a null text pointer, so it is passed as an empty string.
        return &awk_hash_find_or_add(h, awk_text_or_empty(&r->key), r->key.len)->value;
    }
    if (n->op == OP_FIELD) {
        if (r->field == 0)
            return g_awk->v_record;
        return awk_field_value(r->field);
    }
    // Subscripts and fields were dealt with above. What is left is a plain variable or parameter,
    // for which the field number is 0, or an operand that lvalue refuses.
    uint32_t dummy;
    return lvalue(n, &dummy);
}

// Must follow each store made through lvalue or lref_resolve, with the field number they gave, and
// must come after the value is in place.
inline void after_store(uint32_t field)
{
    if (field)
        awk_field_assigned(field);
}

// The value an array operand names (following a parameter to the caller's
// variable).
AwkValue *array_holder(AwkNode *n)
{
    // A name with a subscript is an element and cannot stand for an array, so it is refused like
    // any other expression.
    if ((n->op != OP_VAR && n->op != OP_PARAM) || n->l)
        die_at(n, "Not an array");
    return n->op == OP_VAR ? n->u.var : param_slot(n);
}

// ---- Regular expressions ---------------------------------------------------------------

// Compiled dynamic expressions, by text.
struct RegexCacheEntry {
    // Null marks an unused slot. A filled slot owns both this copy of the text and the compiled
    // expression.
    char *pattern;
    AwkRegex *re;
    // Part of the key: the same text is compiled under different rules when it serves as a
    // separator, since then there is no fallback to basic syntax.
    bool separator;
};
constexpr size_t REGEX_CACHE = 64;
RegexCacheEntry g_regex_cache[REGEX_CACHE];

// The text of a dynamic expression compiled: extended syntax, or basic
// syntax when that fails (separator: extended only, or die).
AwkRegex *regex_from_text(const char *text, bool separator)
{
    // The two uses of one text fall into neighbouring slots instead of evicting each other: a hash
    // of 5 gives slot 10 for a match and 11 for a separator.
    const uint32_t h = awk_hash_of(text, strlen(text)) * 2 + separator;
    RegexCacheEntry &e = g_regex_cache[h % REGEX_CACHE];
    if (e.pattern && e.separator == separator && strcmp(e.pattern, text) == 0)
        return e.re;
    AwkRegex *re = awk_regex_try(text, REG_EXTENDED);
    if (!re) {
        if (separator)
            re = awk_regex_new(text, REG_EXTENDED);  // dies with the reason
        else
            re = awk_regex_new(text, 0);
    }
    // The new expression takes the slot and the old one is freed. A pointer returned earlier is
    // therefore valid just until another text lands in the same slot, so callers evaluate their
    // other operands first and fetch the expression last.
    if (e.pattern) {
        free(e.pattern);
        awk_regex_free(e.re);
    }
    e.pattern = str_dup_or_die(text);
    e.re = re;
    e.separator = separator;
    return re;
}

// A regular-expression operand: a literal as compiled, any other value by
// its text (given as the already evaluated value).
AwkRegex *regex_of(AwkNode *n, const AwkValue *value)
{
    // value is null for a literal, because regex_operand does not evaluate one, so the literal
    // must be recognised before value is used.
    if (n->op == OP_REGEX)
        return n->u.re;
    return regex_from_text(awk_to_text(value), false);
}

// Evaluates a regex operand for later use (a literal is not evaluated).
inline const AwkValue *regex_operand(AwkNode *n, Temp *t, bool later_side_effects)
{
    if (n->op == OP_REGEX)
        return nullptr;
    return eval_kept(n, t, later_side_effects);
}

inline bool regex_matches(AwkRegex *re, const AwkValue *v)
{
    const char *s = awk_to_text(v);
    // After the conversion a null text means an empty string, and len is then not relied on.
    return awk_regex_test(re, s, v->text ? v->len : 0);
}

// ---- Streams -----------------------------------------------------------------------------

AwkStream *stream_new(FILE *f, bool pipe)
{
    // Zeroed memory gives the defaults: not an output, not standard, no terminal input, no write
    // error. The callers set what differs.
    auto *s = static_cast<AwkStream *>(mem_alloc_zeroed_or_die(sizeof(AwkStream)));
    s->file = f;
    s->is_pipe = pipe;
    s->flush_each = pipe || isatty(fileno(f));
    return s;
}

// Releases the record and its read buffer but not the FILE, which the caller must have closed
// before.
void stream_free(AwkStream *s)
{
    mem_buffer_free(&s->read);
    free(s);
}

inline AwkStream *stream_of(const AwkHashItem *it)
{
    return static_cast<AwkStream *>(it->value.link.word);
}

// Keeps the error of the first write or flush of s that failed (its data
// is lost) for close() and the exit to report.
inline void note_write_error(AwkStream *s)
{
    // The stream's error flag stays set after errno has moved on, so an errno of 0 is replaced by
    // EIO to keep the stored error distinguishable from success.
    if (!s->write_error && ferror_unlocked(s->file))
        s->write_error = errno ? errno : EIO;
}

// Flushes an output stream: 0, or the error of a failed write.
int stream_flush(AwkStream *s)
{
    // The stored error is sticky: once a write has failed, later calls return that error even if
    // their own flush succeeds. std_output_check is where it is reset.
    if (fflush(s->file) != 0 && !s->write_error)
        s->write_error = errno;
    note_write_error(s);
    return s->write_error;
}

// Every output: the redirected ones one by one, so that each keeps the
// error of its own failed write.  0, or -1 when a flush failed.
int flush_all_output()
{
    int r = 0;
    const AwkHash *h = g_awk->streams;
    for (uint32_t b = 0; b < h->buckets; b++)
        for (const AwkHashItem *it = h->bucket[b]; it; it = it->next) {
            AwkStream *s = stream_of(it);
            // Entries without a stream are passed over. The standard streams are not marked as
            // output either, so stdout is reached by the fflush(nullptr) below.
            if (s && s->output && stream_flush(s) != 0)
                r = -1;
        }
    return fflush(nullptr) == 0 ? r : -1;
}

// The stream named last (getline and print in a loop name the same one).
struct StreamCache {
    char *name;
    size_t len;
    size_t cap;
    AwkStream *stream;
};
// A single entry in front of the table of streams. It holds a bare pointer, so it must be
// forgotten before the stream it names is freed.
StreamCache g_stream_cache;

inline AwkStream *stream_cached(const char *name, size_t len)
{
    const StreamCache &c = g_stream_cache;
    // The name is stored without a closing NUL, so lengths are compared first and then the bytes.
    // A null stream means that nothing is remembered, whatever name is still in the buffer.
    if (c.stream && c.len == len && memcmp(c.name, name, len) == 0)
        return c.stream;
    return nullptr;
}

void stream_remember(const char *name, size_t len, AwkStream *s)
{
    StreamCache &c = g_stream_cache;
    // The name buffer is kept and grows with some slack: an 11-byte name gets 27 bytes, so a
    // following name of up to 26 bytes fits without a new block. The old contents need not
    // survive, hence free and allocate rather than resize.
    if (c.cap < len + 1) {
        free(c.name);
        c.cap = len + 16;
        c.name = static_cast<char *>(mem_alloc_or_die(c.cap));
    }
    memcpy(c.name, name, len);
    c.len = len;
    c.stream = s;
}

inline void stream_forget() { g_stream_cache.stream = nullptr; }

// The output stream for a redirection (mode 'w', 'a' or '|').
AwkStream *output_stream(const char *name, size_t len, uint8_t mode)
{
    // The name alone identifies a stream; mode matters just at the first opening. So print > "f"
    // in a loop truncates the file once, and a later >> to the same name goes on with the stream
    // already open.
    if (AwkStream *s = stream_cached(name, len))
        return s;
    AwkHashItem *it = awk_hash_find_or_add(g_awk->streams, name, len);
    if (AwkStream *s = stream_of(it)) {
        stream_remember(name, len, s);
        return s;
    }
    FILE *f;
    if (mode == '|') {
        flush_all_output();
        f = popen(name, "w");
        if (!f)
            msg_die_errno("popen");
    } else {
        f = stdio_open_or_die(name, mode == 'a' ? "a" : "w");
    }
    AwkStream *s = stream_new(f, mode == '|');
    s->output = true;
    it->value.link.word = s;
    stream_remember(name, len, s);
    return s;
}

// The stream getline reads from: a file or a command; NULL (ERRNO set)
// when it cannot be opened.
AwkStream *input_stream(const char *name, size_t len, bool command)
{
    if (AwkStream *s = stream_cached(name, len))
        return s;
    AwkHash *table = g_awk->streams;
    // Looks up without adding, so a name that cannot be opened leaves no entry behind; the entry
    // is made further down, once the stream exists.
    if (AwkHashItem *it = awk_hash_find(table, name, len))
        if (AwkStream *s = stream_of(it)) {
            stream_remember(name, len, s);
            return s;
        }
    FILE *f;
    if (command) {
        flush_all_output();
        f = popen(name, "r");
    } else {
        f = fopen(name, "r");
    }
    if (!f) {
        // errno is copied to ERRNO at once, before other calls can change it. do_getline turns the
        // null result into -1.
        awk_set_errno_var();
        return nullptr;
    }
    AwkStream *s = stream_new(f, command);
    s->tty_input = isatty(fileno(f));
    awk_hash_find_or_add(table, name, len)->value.link.word = s;
    stream_remember(name, len, s);
    return s;
}

// Reports output named name that lost data to error, which makes the
// run's status 2 (unless exit gave another code).
void report_lost_output(const char *name, int error)
{
    // errno is set for the message, which prints its reason, and set again afterwards because
    // printing may change it; the close() builtin copies it to ERRNO next.
    errno = error;
    msg_print_error_errno("%s", name);
    g_awk->output_failed = true;
    errno = error;
}

// Flushes "/dev/stdout" or "/dev/stderr" (s, named name): 0, or -1 after
// a failed write was reported; the stream stays open and starts afresh.
int std_output_check(AwkStream *s, const char *name)
{
    const int error = stream_flush(s);
    if (!error)
        return 0;
    // Both the stored error and the FILE's own error flag are cleared; if either stayed, the next
    // check would report the same failure again.
    s->write_error = 0;
    clearerr(s->file);
    report_lost_output(name, error);
    return -1;
}

// Closes s (named name): the result of close().  An output that lost data
// to a failed write is reported by its name and makes the run's status
// non-zero; its result is then -1, with errno telling why.
int stream_close(AwkStream *s, const char *name)
{
    // The standard streams are flushed and checked but stay open and keep their record, so the
    // caller must not drop their table entry.
    if (s->is_std && s->file != stdin)
        return std_output_check(s, name);
    if (s->is_std)
        return fflush(s->file) == 0 && !ferror(s->file) ? 0 : -1;
    // Flushed before closing, so that a failed write is seen in the stream itself; for a command,
    // the value pclose returns tells how the command ended and not whether its input arrived.
    int error = s->output ? stream_flush(s) : 0;
    int r;
    if (s->is_pipe)
        r = pclose(s->file);
    else
        r = fclose(s->file);
    // Closing a file can itself fail to write. errno is taken here, before stream_free can disturb
    // it. A command's non-zero status is no output error, so pipes are left out.
    if (r != 0 && !error && s->output && !s->is_pipe)
        error = errno;
    stream_free(s);
    if (error) {
        report_lost_output(name, error);
        r = -1;
    }
    return r;
}

inline void out_write(FILE *f, const char *p, size_t n)
{
    // An empty text comes with a null pointer, which must not reach fwrite.
    if (n)
        fwrite_unlocked(p, 1, n, f);
}

// ---- Output ------------------------------------------------------------------------------

AwkStream *print_target(AwkNode *n)
{
    AwkState *g = g_awk;
    // Without a redirection the stream registered by add_std_stream is used, so the standard
    // streams must be added before a rule runs. With one, sub of the node holds the mode that
    // output_stream expects.
    if (!n->r)
        return g->stdout_stream;
    Temp t;
    const AwkValue *v = eval(n->r, &t);
    const char *name = awk_to_text(v);
    AwkStream *s = output_stream(name, v->len, n->sub);
    // Standard output is buffered, so what was printed earlier is pushed out first; otherwise it
    // would show up after the message on stderr.
    if (s->file == stderr)
        fflush(stdout);
    return s;
}

inline void print_value(FILE *f, const AwkValue *v)
{
    // The number flag is tested before the text because a number may also carry a text made by an
    // earlier string use. print must format with OFMT: with OFMT "%.2f", 3.14159 prints as 3.14
    // even if it was concatenated before.
    if (v->flags & AV_NUMBER) {
        size_t len;
        const char *s = awk_format_number(awk_to_text(g_awk->v_ofmt), v->number, &len);
        out_write(f, s, len);
    } else if (v->text) {
        out_write(f, v->text, v->len);
    }
}

[[gnu::noinline]] void do_print(AwkNode *n)
{
    AwkState *g = g_awk;
    AwkStream *s = print_target(n);
    FILE *f = s->file;
    if (!n->l) {
        print_value(f, g->v_record);
    } else {
        AwkNode *list = n->l;
        bool first = true;
        while (list) {
            AwkNode *rest;
            AwkNode *item = list_first(list, &rest);
            if (!first) {
                // OFS is fetched anew between items, since evaluating an item may have assigned to
                // it. The conversion covers a separator that was set to a number.
                const AwkValue *ofs = g->v_ofs;
                awk_to_text(ofs);
                out_write(f, ofs->text, ofs->len);
            }
            first = false;
            Temp t;
            print_value(f, eval(item, &t));
            list = rest;
        }
    }
    const AwkValue *ors = g->v_ors;
    awk_to_text(ors);
    out_write(f, ors->text, ors->len);
    if (s->flush_each)
        fflush(f);
    note_write_error(s);
}

// Formats the list (format first) into out; embedded NUL bytes count.
void printf_text(AwkNode *list, Buf *out)
{
    AwkNode *rest;
    AwkNode *format_node = list_first(list, &rest);
    if (!format_node)
        die_at(list, "Too few arguments");
    Temp tf;
    // The format is walked while the arguments are evaluated, so it is copied when one of them
    // could change the variable it came from.
    const AwkValue *fv = eval_kept(format_node, &tf, rest && (rest->flags & NF_SIDE));
    const char *f = awk_to_text(fv);
    while (*f) {
        if (*f != '%') {
            const char *pct = strchr(f, '%');
            const size_t n = pct ? size_t(pct - f) : strlen(f);
            out->add(f, n);
            f += n;
            continue;
        }
        if (f[1] == '%') {
            out->add('%');
            f += 2;
            continue;
        }
        const char *s = f + 1;
        // A conversion ends at the first letter. If the text ends before one, as in "50%", the
        // remainder is copied out as it stands and no argument is used.
        while (*s && !isalpha(static_cast<unsigned char>(*s)))
            s++;
        if (!*s) {
            out->add(f, strlen(f));
            break;
        }
        const size_t format_len = size_t(s - f) + 1;
        // A width given by * would need a second argument in the snprintf calls below, which pass
        // exactly one.
        if (memchr(f, '*', format_len))
            die_at(list, "%*x formats are not supported");
        // The argument.
        Temp ta;
        // When the list has run out, the unassigned value stands in: %d prints 0 and %s prints
        // nothing.
        const AwkValue *a = &ta;
        if (rest) {
            AwkNode *next_rest;
            AwkNode *item = list_first(rest, &next_rest);
            a = eval(item, &ta);
            rest = next_rest;
        }
        const char letter = *s;
        bool clean = true;
        // Between the % and the letter, just flags, digits and a period are let through. With the
        // letter check below, this ensures that the format given to snprintf asks for exactly the
        // one argument passed and for its type. What fails is copied as text, though its argument
        // is already used up.
        for (const char *p = f + 1; p < s; p++)
            if (!strchr("-+ #0'.0123456789", *p))
                clean = false;
        if (!clean || !strchr("csdiouxXeEfFgGaA", letter)) {
            out->add(f, format_len);
            f = s + 1;
            continue;
        }
        char format[64];
        const char *format_p = format;
        char *format_heap = nullptr;
        if (format_len < sizeof(format)) {
            memcpy(format, f, format_len);
            format[format_len] = '\0';
        } else {
            format_heap = str_dup_n_or_die(f, format_len);
            format_p = format_heap;
        }
        // Two rounds are enough: snprintf returns the full length even when it had to cut. For
        // "%300d" in a fresh buffer, room is 256 and n is 300, so the buffer grows to 512 and the
        // second round writes it all. len is not moved in the first round, so the cut text is
        // overwritten.
        for (int attempt = 0; attempt < 2; attempt++) {
            const size_t room = out->cap - out->len;
            int n;
            if (letter == 'c') {
                const double d = awk_to_number(a);
                int code;
                // A number, a text that looks like one, or an unassigned value gives the character
                // with that code; other texts give their first byte. So 65 and an input field "65"
                // print A, "hello" prints h, and 321 wraps to 65 and prints A as well.
                if ((a->flags & (AV_NUMBER | AV_NUMTEXT)) || !(a->flags & AV_DEFINED))
                    code = static_cast<unsigned char>(awk_double_to_int32(d));
                else
                    code = static_cast<unsigned char>(awk_to_text(a)[0]);
                n = snprintf(out->data + out->len, room, format_p, code);
            } else if (letter == 's') {
                n = snprintf(out->data + out->len, room, format_p, awk_to_text(a));
            } else if (strchr("diouxX", letter)) {
                n = snprintf(out->data + out->len, room, format_p, awk_double_to_int32(awk_to_number(a)));
            } else {
                n = snprintf(out->data + out->len, room, format_p, awk_to_number(a));
            }
            if (n < 0)
                break;
            if (size_t(n) < room) {
                out->len += size_t(n);
                break;
            }
            out->reserve(size_t(n) + 1);
        }
        free(format_heap);
        f = s + 1;
    }
}

[[gnu::noinline]] void do_printf(AwkNode *n)
{
    AwkStream *s = print_target(n);
    Buf out;
    printf_text(n->l, &out);
    // Written by length and in one piece, so a NUL byte made by %c reaches the output; sprintf
    // ends its result there instead.
    out_write(s->file, out.data, out.len);
    if (s->flush_each)
        fflush(s->file);
    note_write_error(s);
}

// ---- getline ---------------------------------------------------------------------------

double do_getline(AwkNode *n)
{
    AwkState *g = g_awk;
    AwkStream *s;
    // Plain getline, with or without a variable, reads the main input; the file and command forms
    // carry their name in r.
    const bool main_input = n->op == OP_GETLINE && !n->r;
    if (main_input) {
        // Before the first record, for instance in BEGIN, no input is open yet, so the first file
        // is opened here. When the inputs are used up the result is 0, the end-of-file answer.
        if (!g->main_stream && (g->main_done || !awk_next_input_file()))
            return 0;
        s = g->main_stream;
    } else {
        // The name is evaluated and its stream found before the target's subscript or field number
        // is, and the temporary is gone by then. The stream is kept under a copy of the name.
        Temp t;
        const AwkValue *v = eval(n->r, &t);
        const char *name = awk_to_text(v);
        s = input_stream(name, v->len, n->op == OP_PIPE_GETLINE);
        if (!s)
            return -1;
    }
    uint32_t field = 0;
    AwkValue *target = n->l ? lvalue(n->l, &field) : g->v_record;
    int r = awk_read_record(s, target);
    // The main input goes on in the next file (FILENAME, FNR and the
    // assignments between the files follow); 0 only when none is left.
    while (main_input && r == 0) {
        if (!awk_next_input_file())
            return 0;
        if (field)  // an FS assignment may have moved the fields
            target = awk_field_value(field);
        r = awk_read_record(g->main_stream, target);
    }
    if (r > 0) {
        // Side effects of a field store and the counting of records follow a successful read; at
        // the end of the input or on an error both are skipped.
        after_store(field);
        if (main_input) {
            awk_increment(g->v_nr, 1);
            awk_increment(g->v_fnr, 1);
        }
    }
    return r;
}

// ---- Substitution ------------------------------------------------------------------------

// Replaces matches of re in text: match number i is replaced when
// i >= which (0: every match); the replaced match `which` ends the scan.
// Returns the number of replacements.
size_t substitute(AwkRegex *rx, const char *repl, int which, bool submatches, const char *text,
                  size_t len, Buf *out)
{
    size_t count = 0;
    // The first byte of text not yet copied to out. Each round copies the stretch before a match,
    // then the match or its replacement, and moves pos past it.
    size_t pos = 0;
    int number = 0;
    const size_t repl_len = strlen(repl);
    // Sub-matches come from the C library; the rest from the fast matcher.
    bool need_groups = false;
    // Looks for a backslash followed by a digit. An escaped backslash before a digit is taken for
    // one too, which costs just the slower matcher, because the copying loop below decides again
    // what each pair means.
    if (submatches)
        for (size_t i = 0; i + 1 < repl_len; i++)
            if (repl[i] == '\\' && repl[i + 1] >= '0' && repl[i + 1] <= '9')
                need_groups = true;
    regex_t *re = need_groups ? awk_regex_pick(rx) : nullptr;
    // A replacement without '&' and '\\' is copied whole; a pattern of
    // plain characters (matched with case) is looked for as a text.
    const bool plain_repl = !memchr(repl, '&', repl_len) && !memchr(repl, '\\', repl_len);
    const char *pattern = rx->pattern;
    // Worked out once per expression and kept in it: 0 is not yet known, 1 plain, 2 not plain.
    // strcspn finds the first special character; if it reaches the end of the text there is none.
    // An empty pattern counts as not plain.
    if (!rx->plain_text)
        rx->plain_text = *pattern && !(rx->cflags & REG_ICASE) &&
                                 pattern[strcspn(pattern, "\\.[]()*+?{}|^$")] == '\0'
                             ? 1
                             : 2;
    // IGNORECASE can change between calls, so it is tested on each call and stays out of the
    // stored answer.
    const bool literal = !need_groups && rx->plain_text == 1 && !g_awk->ignorecase;
    const size_t pattern_len = literal ? strlen(pattern) : 0;
    // A value no position can have, so an empty match at the very start of the text is not
    // mistaken for one that touches an earlier match.
    size_t previous_end = SIZE_MAX;
    while (pos <= len) {
        regmatch_t m[10];
        if (literal) {
            const void *hit = pos >= len       ? nullptr
                              : pattern_len == 1 ? memchr(text + pos, pattern[0], len - pos)
                                                 : memmem(text + pos, len - pos, pattern, pattern_len);
            if (!hit)
                break;
            m[0].rm_so = regoff_t(static_cast<const char *>(hit) - text);
            m[0].rm_eo = regoff_t(m[0].rm_so + regoff_t(pattern_len));
        } else if (need_groups) {
            // REG_STARTEND bounds the search to pos up to len, and the offsets come back counted
            // from the start of text. REG_NOTBOL keeps ^ from matching again at each later
            // position.
            m[0].rm_so = regoff_t(pos);
            m[0].rm_eo = regoff_t(len);
            if (regexec(re, text, 10, m, REG_STARTEND | (pos ? REG_NOTBOL : 0)) != 0)
                break;
        } else {
            size_t fso, feo;
            if (!awk_regex_find(rx, text, len, pos, &fso, &feo))
                break;
            m[0].rm_so = regoff_t(fso);
            m[0].rm_eo = regoff_t(feo);
        }
        const size_t so = size_t(m[0].rm_so), eo = size_t(m[0].rm_eo);
        if (so == eo && so == previous_end) {
            // An empty match right where the last match ended is no match:
            // gsub(/x*/, "-") on "axb" gives "-a-b-", not "-a--b-".
            out->add(text + pos, so - pos);
            if (so < len)
                out->add(text[so]);
            pos = so + 1;
            continue;
        }
        previous_end = eo;
        out->add(text + pos, so - pos);
        number++;
        // number counts the matches seen, count the ones replaced. With which at 2 the first match
        // is copied through unchanged further down, and the second is replaced and ends the scan.
        if (which <= 0 || number >= which) {
            count++;
            if (plain_repl)
                out->add(repl, repl_len);
            for (size_t i = 0; !plain_repl && i < repl_len; i++) {
                const char c = repl[i];
                if (c == '&') {
                    out->add(text + so, eo - so);
                } else if (c == '\\') {
                    // For a backslash in last place this reads the closing NUL, and the backslash
                    // is kept. In front of other characters it is dropped and they are taken
                    // literally, so "\\&" in a program puts a plain & into the text.
                    const char d = repl[i + 1];
                    if (!d) {
                        out->add('\\');
                    } else if (submatches && d >= '0' && d <= '9') {
                        const regmatch_t &sm = m[d - '0'];
                        // A group that took no part in the match has offsets of -1 and adds
                        // nothing.
                        if (sm.rm_so >= 0 && sm.rm_eo >= sm.rm_so)
                            out->add(text + sm.rm_so, size_t(sm.rm_eo - sm.rm_so));
                        i++;
                    } else {
                        out->add(d);
                        i++;
                    }
                } else {
                    out->add(c);
                }
            }
            if (which > 0) {
                // An empty match consumes no text, so the character after it is copied before the
                // remainder; at the end of the text there is none and pos stays at the end.
                if (eo == so && so < len) {
                    out->add(text[so]);
                    pos = so + 1;
                } else {
                    pos = eo;
                }
                out->add(text + pos, len - pos);
                return count;
            }
        } else {
            out->add(text + so, eo - so);
        }
        // Stepping one byte past an empty match is what makes the loop advance; otherwise the same
        // match would be found again without end. At the end of the text pos becomes len + 1,
        // which stops the loop and skips the tail copy.
        if (eo == so) {
            if (so < len)
                out->add(text[so]);
            pos = so + 1;
        } else {
            pos = eo;
        }
    }
    if (pos < len)
        out->add(text + pos, len - pos);
    return count;
}

// ---- Builtins ----------------------------------------------------------------------------

const AwkValue g_empty_value{};

double bits_result(uint32_t v) { return double(v); }

time_t to_time(double d)
{
    // Converting NaN or a value outside the 64-bit range to an integer is undefined, so those are
    // mapped first. 9.2e18 lies just inside the limit of about 9.223e18.
    if (std::isnan(d))
        return 0;
    if (d >= 9.2e18)
        return time_t(INT64_MAX);
    if (d <= -9.2e18)
        return time_t(INT64_MIN);
    return time_t(static_cast<long long>(d));
}

double awk_mktime(const char *text)
{
    unsigned year, month, day, hour, minute, second;
    // -1 leaves it to mktime to decide about daylight saving when the optional seventh number is
    // absent.
    int dst = -1;
    const int n = sscanf(text, "%u %u %u %u %u %u %d", &year, &month, &day, &hour, &minute,
                         &second, &dst);
    // The count is tested first, so numbers that sscanf did not fill are not looked at. Years
    // before 1900 and month 0 would wrap below zero in the unsigned subtractions that follow.
    if (n < 6 || month == 0 || year < 1900)
        return -1;
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0: "2024 3 1 12 0 0" gives 124 and 2. Days,
    // hours and the like beyond their range are carried over by mktime.
    tm.tm_year = int(year - 1900);
    tm.tm_mon = int(month - 1);
    tm.tm_mday = int(day);
    tm.tm_hour = int(hour);
    tm.tm_min = int(minute);
    tm.tm_sec = int(second);
    tm.tm_isdst = dst;
    return double(mktime(&tm));
}

void do_split(AwkNode **args, int nargs, AwkValue *res)
{
    AwkState *g = g_awk;
    Temp ts, tsep;
    const bool side = (args[1]->flags & NF_SIDE) || (nargs > 2 && (args[2]->flags & NF_SIDE));
    const AwkValue *sv = eval_kept(args[0], &ts, side);
    snapshot(&ts, sv);   // the array may hold the text being split
    const AwkValue *sepv = nargs > 2 ? regex_operand(args[2], &tsep, false) : nullptr;
    AwkValue *holder = array_holder(args[1]);
    AwkSeparator sep{};
    // Without a third argument the separator already prepared for FS is used.
    const AwkSeparator *use = &g->fs_sep;
    if (nargs > 2) {
        if (args[2]->op == OP_REGEX) {
            sep.re = args[2]->u.re;
        } else {
            const char *st = awk_to_text(sepv);
            const size_t sl = strlen(st);
            // A single byte is not compiled, so "|" needs no escaping; two or more bytes are a
            // regular expression.
            if (sl >= 2)
                sep.re = regex_from_text(st, true);
            else
                sep.byte = sl ? static_cast<unsigned char>(st[0]) : 0;
        }
        use = &sep;
    }
    AwkHash *h = awk_array_of(holder);
    // Cleared only now: the text was copied above and the separator has become a byte or a
    // compiled expression, so split(a[1], a, a[2]) still works although both operands vanish here.
    awk_hash_clear(h);
    // The work buffer outlives the call and is offered to awk_split again the next time.
    static char *buffer;
    static size_t cap;
    const char **starts;
    uint32_t *lens;
    const size_t count = awk_split(awk_text_or_empty(&ts), ts.len, use, &buffer, &cap, &starts,
                                   &lens);
    char key[24];
    for (size_t i = 0; i < count; i++) {
        // Elements are keyed by the decimal text of their position, from "1" on. Splitting "a:b"
        // at ":" fills h["1"] and h["2"] and returns 2; an empty array is left when there are no
        // pieces.
        const size_t kl = awk_format_int64(key, static_cast<long long>(i + 1));
        awk_set_numeric_text(&awk_hash_find_or_add(h, key, kl)->value, starts[i], lens[i]);
    }
    set_result_number(res, double(count));
}

// The order of steps matters. The operands are evaluated from left to right and copied, the
// target's subscript is fixed, the expression is fetched, and then the target's storage is looked
// up, so that no pointer in use can be spoilt by a later operand.
void do_substitution(AwkNode *n, AwkNode **args, int nargs, AwkValue *res)
{
    AwkState *g = g_awk;
    const bool gensub = n->sub == BI_GENSUB;
    Temp tre, trepl, thow, ttarget;
    const int target_arg = gensub ? 3 : 2;
    const AwkValue *rev = regex_operand(args[0], &tre, true);
    const AwkValue *replv = eval_kept(args[1], &trepl, true);
    // The argument for substitute: 1 stops after the first match, 0 replaces every one. For
    // gensub, "g" has the number 0 and so means every match, while 2 replaces just the second.
    int which = n->sub == BI_SUB ? 1 : 0;
    if (gensub)
        which = awk_double_to_int32(awk_to_number(eval_kept(args[2], &thow, true)));
    // The target: an assignable operand for sub and gsub, any value for gensub.
    const AwkValue *target;
    LRef ref{};
    bool assign = false;
    if (nargs > target_arg) {
        AwkNode *t = args[target_arg];
        if (!gensub && (t->op == OP_VAR || t->op == OP_PARAM || t->op == OP_FIELD)) {
            lref_prepare(&ref, t);
            assign = true;
            target = nullptr;
        } else {
            target = eval(t, &ttarget);
        }
    } else {
        target = g->v_record;
        if (!gensub) {
            assign = true;
            // A null node with assign set stands for $0 further down.
            ref.node = nullptr;
        }
    }
    // Fetched after the operands because evaluating one of them may compile another expression and
    // push this one out of the cache.
    AwkRegex *re = regex_of(args[0], rev);
    const char *repl = awk_to_text(replv);
    AwkValue *dst = nullptr;
    uint32_t field = 0;
    if (assign) {
        if (ref.node) {
            dst = lref_resolve(&ref);
            field = ref.field;
        } else {
            dst = g->v_record;
        }
        target = dst;
    }
    const char *text = awk_to_text(target);
    const size_t len = target->text ? target->len : 0;
    Buf out;
    const size_t count = substitute(re, repl, which, gensub, text, len, &out);
    if (gensub) {
        size_t cap;
        // Read before take(), which may set the buffer's length back to 0. strnlen then ends the
        // result at the first NUL byte, if one got in.
        const size_t olen = out.len;
        char *t = out.take(&cap);
        set_result_text(res, t, strnlen(t, olen), cap);
        return;
    }
    // A target that cannot be assigned (a constant, any other expression)
    // was substituted into a temporary: only the count is left of it.
    // A short result is copied into the target's own block, which usually
    // has room (a record read next reuses it too): no allocation per record.
    if (count && dst) {
        // Reached when something was replaced. With no match nothing is stored, so the target
        // keeps its value and kind, and a record or field sees no side effects of an assignment.
        const size_t olen = out.len;
        if (out.data == out.local) {
            out.data[olen] = '\0';
            awk_set_text_n(dst, out.data, strnlen(out.data, olen));
        } else {
            size_t cap;
            char *t = out.take(&cap);
            awk_set_text_owned(dst, t, strnlen(t, olen), cap);
        }
        after_store(field);
    }
    set_result_number(res, double(count));
}

[[gnu::noinline]] void call_builtin(AwkNode *n, AwkValue *res)
{
    AwkState *g = g_awk;
    AwkNode *args[4] = {};
    // list_items returns the true count, so it is cut back to the size of args here; arguments
    // beyond the fourth are not evaluated.
    int nargs = list_items(n->l, args, 4);
    if (nargs > 4)
        nargs = 4;
    // For a builtin the node's index holds the least number of arguments. The code below depends
    // on it when it uses args[0] and args[1] unchecked.
    if (nargs < n->u.index)
        die_at(n, "Too few arguments");
    switch (n->sub) {
    case BI_ATAN2:
        die_math(n);
    case BI_SPLIT:
        do_split(args, nargs, res);
        return;
    case BI_SUB:
    case BI_GSUB:
    case BI_GENSUB:
        do_substitution(n, args, nargs, res);
        return;
    case BI_MATCH: {
        Temp ts, tr;
        const AwkValue *sv = eval_kept(args[0], &ts, args[1]->flags & NF_SIDE);
        const AwkValue *rv = regex_operand(args[1], &tr, false);
        AwkRegex *re = regex_of(args[1], rv);
        const char *s = awk_to_text(sv);
        // The values for no match: RSTART 0 and RLENGTH -1. For match("foobar", /o+/) the match
        // covers offsets 1 to 3, so RSTART is 2, RLENGTH is 2 and the result is 2.
        double start = 0, length = -1;
        size_t so, eo;
        if (awk_regex_find(re, s, sv->text ? sv->len : 0, 0, &so, &eo)) {
            start = double(so) + 1;
            length = double(eo - so);
        }
        awk_set_number(g->v_rstart, start);
        awk_set_number(g->v_rlength, length);
        set_result_number(res, start);
        return;
    }
    default:
        break;
    }
    // The rest take plain values.
    Temp t[4];
    // Absent arguments read as the empty value, so the cases below need a look at nargs just where
    // a missing argument has a meaning of its own.
    const AwkValue *a[4] = {&g_empty_value, &g_empty_value, &g_empty_value, &g_empty_value};
    for (int i = 0; i < nargs; i++) {
        // An argument is copied if one of the later ones has side effects, as in substr(s, 1, s =
        // 2), where the first would otherwise follow the change.
        bool later = false;
        for (int j = i + 1; j < nargs; j++)
            later = later || (args[j]->flags & NF_SIDE);
        a[i] = eval_kept(args[i], &t[i], later);
    }
    switch (n->sub) {
    case BI_INDEX: {
        const char *s = awk_to_text(a[0]);
        const char *needle = awk_to_text(a[1]);
        const size_t ls = strlen(s), lt = strlen(needle);
        double r = 0;
        // An empty needle gives 0, and a needle longer than the text is turned away before the
        // loop. The position counts from 1: index("banana", "nan") matches at offset 2 and returns
        // 3.
        if (lt && lt <= ls) {
            for (size_t i = 0; i + lt <= ls; i++) {
                const bool hit = g->ignorecase ? strncasecmp(s + i, needle, lt) == 0
                                               : memcmp(s + i, needle, lt) == 0;
                if (hit) {
                    r = double(i + 1);
                    break;
                }
            }
        }
        set_result_number(res, r);
        return;
    }
    case BI_SUBSTR: {
        const char *s = awk_to_text(a[0]);
        const size_t len = strlen(s);
        double m = std::trunc(awk_to_number(a[1]) - 1);
        // The start is held between 0 and the length of the text. The negated test also turns NaN
        // into 0. For substr("hello", 2, 3), m is 1, four characters remain, the count becomes 3
        // and the result is "ell".
        if (!(m > 0))
            m = 0;
        if (m > double(len))
            m = double(len);
        const size_t start = size_t(m);
        size_t count = len - start;
        if (nargs > 2) {
            double c = std::trunc(awk_to_number(a[2]));
            if (!(c > 0))
                c = 0;
            // The wanted length can just shorten the count, so the copy stays inside the text.
            if (c < double(count))
                count = size_t(c);
        }
        set_result_bytes(res, s + start, count);
        return;
    }
    case BI_STRFTIME: {
        const char *format = nargs > 0 ? awk_to_text(a[0]) : "%a %b %d %H:%M:%S %Z %Y";
        const time_t when = nargs > 1 ? to_time(awk_to_number(a[1])) : time(nullptr);
        struct tm tm {};
        char buffer[241];
        size_t len = 0;
        // len stays 0 when the time cannot be broken down, and strftime returns 0 when the text
        // does not fit in the buffer. The result is then empty and the buffer is not read.
        if (localtime_r(&when, &tm))
            len = strftime(buffer, sizeof(buffer), format, &tm);
        set_result_bytes(res, buffer, len);
        return;
    }
    case BI_MKTIME:
        set_result_number(res, awk_mktime(awk_to_text(a[0])));
        return;
    case BI_TOLOWER:
    case BI_TOUPPER: {
        const char *s = awk_to_text(a[0]);
        const size_t len = strlen(s);
        char *r = static_cast<char *>(mem_alloc_or_die(len + 1));
        // Runs up to and including len, so the closing NUL is copied as well. Just the ASCII
        // letters change, whatever the locale; their two cases are 32 apart.
        for (size_t i = 0; i <= len; i++) {
            const char c = s[i];
            if (n->sub == BI_TOLOWER)
                r[i] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
            else
                r[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
        }
        set_result_text(res, r, len, len + 1);
        return;
    }
    case BI_AND:
        set_result_number(res, bits_result(awk_to_unsigned(a[0]) & awk_to_unsigned(a[1])));
        return;
    case BI_OR:
        set_result_number(res, bits_result(awk_to_unsigned(a[0]) | awk_to_unsigned(a[1])));
        return;
    case BI_XOR:
        set_result_number(res, bits_result(awk_to_unsigned(a[0]) ^ awk_to_unsigned(a[1])));
        return;
    case BI_COMPL:
        // Bit operations work on 32 unsigned bits and give a non-negative number: compl(0) is
        // 4294967295.
        set_result_number(res, bits_result(~awk_to_unsigned(a[0])));
        return;
    case BI_LSHIFT:
    case BI_RSHIFT: {
        const uint32_t v = awk_to_unsigned(a[0]);
        // Counts are taken modulo 256. From 32 to 255 the result is 0, handled apart because
        // shifting a 32-bit value by its width or more is undefined in C++. lshift(1, 4) gives 16.
        const uint32_t count = awk_to_unsigned(a[1]) & 0xff;
        uint32_t r = 0;
        if (count < 32)
            r = n->sub == BI_LSHIFT ? v << count : v >> count;
        set_result_number(res, bits_result(r));
        return;
    }
    default:
        die_at(n, "Possible syntax error");
    }
}

[[gnu::noinline]] void call_simple(AwkNode *n, AwkValue *res)
{
    AwkState *g = g_awk;
    AwkNode *args[2] = {};
    // Room for two although one is allowed: the count reveals a second argument.
    const int nargs = list_items(n->l, args, 2);
    if (nargs > 1)
        die_at(n, "Too many arguments");
    switch (n->sub) {
    case SF_COS:
    case SF_EXP:
    case SF_LOG:
    case SF_SIN:
    case SF_SQRT:
        die_math(n);
    case SF_RAND: {
        if (nargs)
            die_at(n, "Too many arguments");
        // Three separate draws, as each random() yields 31 bits. r3 fills bits 32 to 62, while r2
        // and the shifted r1 fill those below, so v is under 2 to the 63rd and the scaling gives a
        // value from 0 up to 1.
        const uint64_t r1 = uint64_t(random()), r2 = uint64_t(random()), r3 = uint64_t(random());
        const uint64_t v = (r3 << 32) | (r2 ^ (r1 << 16));
        double d = double(v) * 0x1p-63;
        // double(v) has 53 significant bits, so the largest values round up to exactly 1, which
        // rand() must not return.
        if (d >= 1.0)
            d = std::nextafter(1.0, 0.0);
        set_result_number(res, d);
        return;
    }
    case SF_SYSTIME:
        if (nargs)
            die_at(n, "Too many arguments");
        set_result_number(res, double(time(nullptr)));
        return;
    case SF_LENGTH: {
        if (!nargs) {
            awk_to_text(g->v_record);
            set_result_number(res, g->v_record->text ? double(strlen(g->v_record->text)) : 0);
            return;
        }
        AwkNode *a = args[0];
        // A bare name may be an array, which has no text to measure. Here the elements are counted
        // instead.
        if ((a->op == OP_VAR || a->op == OP_PARAM) && !a->l) {
            AwkValue *v = a->op == OP_VAR ? a->u.var : param_slot(a);
            // An array passed to a function is reached through links, one per level of calls,
            // until the caller's own variable is found.
            while (v->flags & AV_INDIRECT)
                v = v->link.target;
            if (v->flags & AV_ARRAY) {
                set_result_number(res, double(v->link.hash->count));
                return;
            }
        }
        Temp t;
        const char *s = awk_to_text(eval(a, &t));
        set_result_number(res, double(strlen(s)));
        return;
    }
    default:
        break;
    }
    Temp t;
    const AwkValue *v = nargs ? eval(args[0], &t) : nullptr;
    switch (n->sub) {
    case SF_INT: {
        const double d = v ? awk_to_number(v) : 0;
        double r;
        // The conversion cuts towards zero, so -3.7 becomes -3, and it turns -0.5 into a plain 0
        // without a sign. Larger values would overflow the integer type; trunc handles them.
        if (d > -9.2e18 && d < 9.2e18)
            r = double(static_cast<long long>(d));
        else
            r = std::trunc(d);
        set_result_number(res, r);
        return;
    }
    case SF_SRAND: {
        // srand returns the seed in force before this call, so it is saved before the new one
        // replaces it.
        const uint32_t previous = g->seed;
        g->seed = v ? awk_to_unsigned(v) : uint32_t(time(nullptr));
        srandom(g->seed);
        set_result_number(res, previous);
        return;
    }
    case SF_SYSTEM: {
        flush_all_output();
        const char *cmd = v ? awk_to_text(v) : "";
        double r = 0;
        // An empty command is not run: system("") just flushes the output and returns 0. Otherwise
        // the shift takes the exit code out of the wait status, so a command that ends with exit 3
        // gives 768 >> 8, which is 3.
        if (*cmd)
            r = system(cmd) >> 8;
        set_result_number(res, r);
        return;
    }
    case SF_FFLUSH: {
        int r;
        if (!v) {
            r = fflush(stdout);
        } else {
            const char *name = awk_to_text(v);
            AwkHashItem *it = *name ? awk_hash_find(g->streams, name, v->len) : nullptr;
            AwkStream *s = it ? stream_of(it) : nullptr;
            // A named output reports its own stored error. An empty name, or one that is not open,
            // flushes everything, whereas fflush without an argument flushes standard output
            // alone.
            if (s && s->output)
                r = stream_flush(s);
            else if (s)
                r = fflush(s->file);
            else
                r = flush_all_output();
        }
        set_result_number(res, r == 0 ? 0 : -1);
        return;
    }
    case SF_CLOSE: {
        const char *name = v ? awk_to_text(v) : "";
        const size_t len = v && v->text ? v->len : 0;
        AwkHashItem *it = awk_hash_find(g->streams, name, len);
        // Nothing is open under this name: ERRNO is set and the result is -1, without ending the
        // run.
        if (!it || !stream_of(it)) {
            errno = ENOENT;
            awk_set_errno_var();
            set_result_number(res, -1);
            return;
        }
        AwkStream *s = stream_of(it);
        // Done before the stream is freed, or the next print or getline with this name would be
        // given the freed record.
        stream_forget();
        flush_all_output();
        int r;
        if (s->is_std) {
            r = stream_close(s, it->name);
        } else {
            // If the main input is closed by its name, dropping the pointer makes record_loop move
            // on to the next file instead of reading a freed stream.
            if (s == g->main_stream)
                g->main_stream = nullptr;
            // The entry is removed last, because its name is still needed for a report of lost
            // output and its link must be cleared once the stream is gone.
            r = stream_close(s, it->name);
            it->value.link.word = nullptr;
            awk_hash_remove(g->streams, name, len);
        }
        if (r != 0)
            awk_set_errno_var();
        set_result_number(res, r);
        return;
    }
    default:
        die_at(n, "Possible syntax error");
    }
}

// ---- Calls -------------------------------------------------------------------------------

void iter_truncate(size_t count)
{
    // Frees the name lists of the for-in loops above count. It serves the normal end of a loop,
    // leaving one early, the return from a function and the start of a new record.
    AwkState *g = g_awk;
    while (g->iter_count > count)
        free(g->iters[--g->iter_count].names);
}

// Undoes a function call in its destructor, so the caller's frame, result slot, program name and
// loop depth come back whether the body ends normally or an AwkJump passes through. It exists
// before the arguments are evaluated, so a jump out of an argument also frees the partly filled
// frame.
struct CallFrame {
    AwkValue *frame;
    int count;
    AwkValue *saved_frame;
    AwkValue *saved_result;
    const char *saved_name;
    size_t saved_iters;
    ~CallFrame()
    {
        AwkState *g = g_awk;
        for (int i = 0; i < count; i++) {
            AwkValue *v = &frame[i];
            // An array without the link flag was created in this frame and dies with it. With the
            // flag set, the link leads to the caller's variable, which must survive.
            if ((v->flags & (AV_ARRAY | AV_INDIRECT)) == AV_ARRAY)
                awk_hash_free(v->link.hash);
            if (v->text && !(v->flags & AV_NOFREE))
                free(v->text);
        }
        free(frame);
        g->frame = saved_frame;
        g->call_result = saved_result;
        g->run_program_name = saved_name;
        iter_truncate(saved_iters);
    }
};

[[gnu::noinline]] const AwkValue *call_function(AwkNode *n, AwkValue *res)
{
    AwkState *g = g_awk;
    AwkFunction *f = n->u.func;
    if (!f->defined)
        die_at(n, "Call to undefined function");
    // The distance between this local and the one in awk_applet is the stack in use, on a stack
    // that grows downwards. Runaway recursion thus ends with a message before the stack runs out.
    char probe;
    if (size_t(g->stack_base - &probe) > g->stack_limit)
        die_at(n, "Function calls nested too deeply");
    const int np = f->nparams;
    // Zeroed slots are unassigned values, so parameters without an argument can serve as the
    // function's local variables. Without parameters there is no frame, and freeing null is
    // harmless.
    auto *frame = np ? static_cast<AwkValue *>(mem_alloc_zeroed_or_die(size_t(np) * sizeof(AwkValue)))
                     : nullptr;
    CallFrame cf{frame, np, g->frame, g->call_result, g->run_program_name, g->iter_count};
    // Arguments, evaluated in the caller's frame.
    AwkNode *list = n->l;
    int i = 0;
    while (list) {
        AwkNode *rest;
        AwkNode *a = list_first(list, &rest);
        if (i < np) {
            AwkValue *slot = &frame[i];
            // A bare name is passed in two ways, since the function may use it as a value or as an
            // array: its value is copied into the slot, and a link to the variable is kept.
            // Assigning to the parameter changes the copy, while using it as an array reaches the
            // caller's.
            if ((a->op == OP_VAR || a->op == OP_PARAM) && !a->l) {
                AwkValue *v = a->op == OP_VAR ? a->u.var : param_slot(a);
                if (a->flags & NF_IS_NF)
                    awk_split_record();
                Temp t;
                snapshot(&t, v);
                *static_cast<AwkValue *>(slot) = t;
                // The slot now owns the block, so the temporary must let go of it.
                t.text = nullptr;
                slot->flags |= AV_INDIRECT;
                slot->link.target = v;
            } else {
                Temp t;
                const AwkValue *v = eval(a, &t);
                snapshot(&t, v);
                *slot = t;
                t.text = nullptr;
                slot->flags &= ~AV_INDIRECT;
            }
        } else {
            Temp t;
            // Arguments beyond the parameters are still evaluated for their side effects and then
            // dropped.
            eval(a, &t);
        }
        i++;
        list = rest;
    }
    if (res->text)
        awk_free_text(res);
    // The result begins as the unassigned value, which is what a function without a return value
    // yields.
    res->flags = 0;
    res->number = 0;
    // Switched after the arguments are done: param_slot reads the current frame, and the arguments
    // name the caller's parameters.
    g->frame = frame;
    g->call_result = res;
    const int r = exec_chain(f->body);
    // The caller is in the middle of an expression and eval has no way to hand back a result code,
    // so next and nextfile are thrown from here. EX_RETURN and EX_DONE both count as a normal end.
    if (r == EX_NEXT || r == EX_NEXTFILE)
        throw AwkJump{r};
    return res;
}

// ---- Expressions -------------------------------------------------------------------------

int compare_values(const AwkValue *a, const AwkValue *b, uint8_t op)
{
    const double x = awk_to_number(a);
    const double y = awk_to_number(b);
    // Numbers are compared when both sides are of numeric kind, otherwise the texts are. Fields
    // "10" and "9" compare as 10 > 9, while against the string constant "9" the text "10" comes
    // first.
    if (awk_is_numeric_kind(a) && awk_is_numeric_kind(b)) {
        const double d = x - y;
        switch (op) {
        case CMP_LT: return d < 0;
        case CMP_LE: return d <= 0;
        case CMP_GT: return d > 0;
        case CMP_GE: return d >= 0;
        case CMP_EQ: return d == 0;
        default: return d != 0;
        }
    }
    const char *s = awk_to_text(a);
    const char *t = awk_to_text(b);
    const int c = g_awk->ignorecase ? strcasecmp(s, t) : strcmp(s, t);
    switch (op) {
    case CMP_LT: return c < 0;
    case CMP_LE: return c <= 0;
    case CMP_GT: return c > 0;
    case CMP_GE: return c >= 0;
    case CMP_EQ: return c == 0;
    default: return c != 0;
    }
}

double arith(AwkNode *n, uint8_t op, double a, double b)
{
    switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/':
        if (b == 0)
            die_at(n, "Division by zero");
        return a / b;
    case '%': {
        if (b == 0)
            die_at(n, "Division by zero");
        // The exact remainder, also where the quotient is too large for
        // any integer type (a - trunc(a / b) * b loses every digit there).
        return std::fmod(a, b);
    }
    default:
        // Operators without a case above end the run here.
        die_math(n);
    }
}

[[gnu::noinline]] const AwkValue *eval_concat(AwkNode *n, AwkValue *res)
{
    Temp ta, tb;
    const AwkValue *a = eval_kept(n->l, &ta, n->r->flags & NF_SIDE);
    const AwkValue *b = eval(n->r, &tb);
    awk_to_text(a);
    awk_to_text(b);
    const size_t la = a->text ? a->len : 0, lb = b->text ? b->len : 0;
    // When the left result sits in our own temporary and has room for both parts and the NUL, the
    // right text is appended in place. A chain such as a b c d then grows one block instead of
    // copying the left part each time.
    if (a == &ta && ta.text && ta.cap > la + lb) {
        if (lb)
            memcpy(ta.text + la, b->text, lb);
        ta.text[la + lb] = '\0';
        ta.len = uint32_t(la + lb);
        set_result_text(res, ta.text, la + lb, ta.cap);
        // The block went to res above; without this the temporary would free it too.
        ta.text = nullptr;
        return res;
    }
    // A quarter more than needed is set aside for the next append: 40 bytes get a block of 51,
    // which takes 10 more before a new one is needed.
    const size_t cap = la + lb + 1 + ((la + lb) >> 2);
    char *t = static_cast<char *>(mem_alloc_or_die(cap));
    if (la)
        memcpy(t, a->text, la);
    if (lb)
        memcpy(t + la, b->text, lb);
    t[la + lb] = '\0';
    set_result_text(res, t, la + lb, cap);
    return res;
}

[[gnu::noinline]] const AwkValue *eval_assign(AwkNode *n)
{
    AwkNode *left = n->l;
    AwkValue *dst;
    uint32_t field;
    Temp t;
    // Without side effects on the right, the storage found first stays valid while the value is
    // evaluated, so no copy of the subscript is needed.
    if (!(n->r->flags & NF_SIDE)) {
        dst = lvalue(left, &field);
        const AwkValue *v = eval(n->r, &t);
        if (v == &t)
            awk_move(dst, &t);
        else
            awk_copy(dst, v);
    } else {
        LRef ref{};
        lref_prepare(&ref, left);
        const AwkValue *v = eval(n->r, &t);
        // A result that points at stored data is copied before the target is looked up, since
        // finding or creating the target may alter that data.
        if (v != &t)
            v = snapshot(&t, v);
        dst = lref_resolve(&ref);
        field = ref.field;
        awk_move(dst, &t);
    }
    after_store(field);
    // Returns the storage itself, so a = b = 1 reads the value just stored.
    return dst;
}

[[gnu::noinline]] const AwkValue *eval_compound(AwkNode *n)
{
    AwkValue *dst;
    uint32_t field;
    double b;
    if (!(n->r->flags & NF_SIDE)) {
        dst = lvalue(n->l, &field);
        b = eval_number(n->r);
    } else {
        LRef ref{};
        lref_prepare(&ref, n->l);
        b = eval_number(n->r);
        dst = lref_resolve(&ref);
        field = ref.field;
    }
    // The old value is read after the right side has run. For x += x++ with x at 1, the right side
    // yields 1 and leaves x at 2, so x becomes 3.
    awk_set_number(dst, arith(n, n->sub, awk_to_number(dst), b));
    after_store(field);
    return dst;
}

[[gnu::noinline]] const AwkValue *eval_unary(AwkNode *n, AwkValue *res)
{
    switch (n->sub) {
    case '+':
        set_result_number(res, eval_number(n->l));
        return res;
    case '-':
        set_result_number(res, -eval_number(n->l));
        return res;
    case '!':
        set_result_number(res, eval_truth(n->l) ? 0 : 1);
        return res;
    default: {
        uint32_t field;
        AwkValue *dst = lvalue(n->l, &field);
        const double old = awk_to_number(dst);
        const bool up = n->sub == UN_PREINC || n->sub == UN_POSTINC;
        awk_set_number(dst, old + (up ? 1 : -1));
        after_store(field);
        // The prefix forms give the variable itself, the postfix forms its old value as a number:
        // with x at "3abc", x++ yields 3 and leaves x at 4.
        if (n->sub == UN_PREINC || n->sub == UN_PREDEC)
            return dst;
        set_result_number(res, old);
        return res;
    }
    }
}

[[gnu::noinline]] double eval_compare(AwkNode *n)
{
    Temp ta, tb;
    const AwkValue *a = eval_kept(n->l, &ta, n->r->flags & NF_SIDE);
    const AwkValue *b = eval(n->r, &tb);
    return compare_values(a, b, n->sub);
}

[[gnu::noinline]] const AwkValue *eval_comma(AwkNode *n, AwkValue *res)
{
    Temp ta, tb;
    const AwkValue *a = eval_kept(n->l, &ta, n->r->flags & NF_SIDE);
    const AwkValue *b = eval(n->r, &tb);
    awk_to_text(a);
    awk_to_text(b);
    // Multiple subscripts become one key with SUBSEP between the parts: with its initial value,
    // a["x","y"] has a three-byte key. Longer lists arrive here again through the right operand.
    const AwkValue *sep = g_awk->v_subsep;
    awk_to_text(sep);
    Buf out;
    if (a->text)
        out.add(a->text, a->len);
    if (sep->text)
        out.add(sep->text, sep->len);
    if (b->text)
        out.add(b->text, b->len);
    set_result_bytes(res, out.data, out.len);
    return res;
}

[[gnu::noinline]] double eval_match(AwkNode *n)
{
    Temp ta, tb;
    const AwkValue *a = eval_kept(n->l, &ta, n->r->flags & NF_SIDE);
    const AwkValue *b = regex_operand(n->r, &tb, false);
    const bool hit = regex_matches(regex_of(n->r, b), a);
    // For !~ the comparison is with false, so the result is the opposite of the match.
    return hit == (n->sub == '~') ? 1 : 0;
}

[[gnu::noinline]] double eval_in(AwkNode *n)
{
    Temp tk;
    const AwkValue *k = eval(n->l, &tk);
    const char *key = awk_to_text(k);
    AwkHash *h = awk_array_of(array_holder(n->r));
    // A lookup that does not add, so testing for a key leaves the array as it was.
    return awk_hash_find(h, key, k->text ? k->len : 0) ? 1 : 0;
}

[[gnu::noinline]] const AwkValue *eval_sprintf(AwkNode *n, AwkValue *res)
{
    Buf out;
    printf_text(n->l, &out);
    // Buf keeps a byte free for this. The result then ends at the first NUL, so a NUL made by %c
    // cuts a sprintf text.
    out.data[out.len] = '\0';
    set_result_bytes(res, out.data, strlen(out.data) < out.len ? strlen(out.data) : out.len);
    return res;
}

const AwkValue *eval(AwkNode *n, AwkValue *res)
{
    switch (n->op) {
    case OP_CONST:
        return n->u.constant;
    case OP_VAR:
        if (!n->l) {
            if (n->flags & NF_IS_NF)
                awk_split_record();
            return n->u.var;
        }
        return element(n->u.var, n->l);
    case OP_PARAM:
        if (!n->l)
            return param_slot(n);
        return element(param_slot(n), n->l);
    case OP_FIELD:
        return field_read(field_index(n));
    case OP_ASSIGN:
        return eval_assign(n);
    case OP_COMPOUND:
        return eval_compound(n);
    case OP_UNARY:
        return eval_unary(n, res);
    case OP_ARITH: {
        // Both operands are plain doubles, so the left one needs no protection from side effects
        // on the right.
        const double a = eval_number(n->l);
        const double b = eval_number(n->r);
        set_result_number(res, arith(n, n->sub, a, b));
        return res;
    }
    case OP_COMPARE:
        set_result_number(res, eval_compare(n));
        return res;
    case OP_CONCAT:
        return eval_concat(n, res);
    case OP_COMMA:
        return eval_comma(n, res);
    case OP_AND:
        // The && of C++ skips the right operand when the left is false, just as awk demands; the
        // case below does the same for ||.
        set_result_number(res, eval_truth(n->l) && eval_truth(n->r) ? 1 : 0);
        return res;
    case OP_OR:
        set_result_number(res, eval_truth(n->l) || eval_truth(n->r) ? 1 : 0);
        return res;
    case OP_MATCH:
        set_result_number(res, eval_match(n));
        return res;
    case OP_REGEX:
        // A regular expression standing alone is a test of $0; the operands of ~ and of the
        // builtins do not come this way.
        set_result_number(res, regex_matches(n->u.re, g_awk->v_record) ? 1 : 0);
        return res;
    case OP_IN:
        set_result_number(res, eval_in(n));
        return res;
    case OP_COND:
        // r is the branch for true and u.node the one for false; just the chosen one is evaluated.
        return eval(eval_truth(n->l) ? n->r : n->u.node, res);
    case OP_CALL:
        return call_function(n, res);
    case OP_BUILTIN:
        call_builtin(n, res);
        return res;
    case OP_SIMPLE:
        call_simple(n, res);
        return res;
    case OP_SPRINTF:
        return eval_sprintf(n, res);
    case OP_GETLINE:
    case OP_PIPE_GETLINE:
        set_result_number(res, do_getline(n));
        return res;
    default:
        die_at(n, "Possible syntax error");
    }
}

// ---- Statements ---------------------------------------------------------------------------

[[gnu::noinline]] bool range_pattern(AwkNode *n)
{
    // Whether the range is open is remembered in the node between records. The start is tested
    // while it is closed, and the end is then tested on that same record, so /a/,/b/ on a line
    // "ab" opens and closes at once.
    if (!(n->flags & NF_ACTIVE)) {
        if (!eval_truth(n->l))
            return false;
        n->flags |= NF_ACTIVE;
    }
    if (eval_truth(n->u.node))
        n->flags &= ~NF_ACTIVE;
    return true;
}

[[gnu::noinline]] void do_delete(AwkNode *n)
{
    AwkNode *e = n->l;
    if ((e->op != OP_VAR && e->op != OP_PARAM))
        die_at(n, "Not an array");
    AwkValue *holder = e->op == OP_VAR ? e->u.var : param_slot(e);
    // Without a subscript the elements go but the array itself stays usable.
    if (!e->l) {
        awk_hash_clear(awk_array_of(holder));
        return;
    }
    Temp t;
    const AwkValue *k = eval(e->l, &t);
    const char *key = awk_to_text(k);
    awk_hash_remove(awk_array_of(holder), key, k->text ? k->len : 0);
}

[[gnu::noinline]] void forin_start(AwkNode *n)
{
    AwkState *g = g_awk;
    AwkHash *h = awk_array_of(array_holder(n->r));
    // The names are copied one after another, each with its NUL, so the loop body may add or
    // delete elements freely. name_bytes has to count the terminators: "a" and "bc" need 5. The
    // extra byte keeps the request above zero for an empty array.
    char *names = static_cast<char *>(mem_alloc_or_die(h->name_bytes + 1));
    char *p = names;
    for (uint32_t b = 0; b < h->buckets; b++)
        for (AwkHashItem *it = h->bucket[b]; it; it = it->next) {
            memcpy(p, it->name, size_t(it->name_len) + 1);
            p += it->name_len + 1;
        }
    if (g->iter_count == g->iter_cap) {
        g->iter_cap = g->iter_cap ? g->iter_cap * 2 : 8;
        g->iters = static_cast<AwkIter *>(mem_realloc_or_die(g->iters, g->iter_cap * sizeof(AwkIter)));
    }
    // The running loops form a stack, with the innermost on top, so each start needs exactly one
    // matching drop in forin_step or iter_truncate.
    g->iters[g->iter_count++] = AwkIter{names, names, p};
}

// Assigns the next name; false when the snapshot is used up (and dropped).
[[gnu::noinline]] bool forin_step(AwkNode *n)
{
    AwkState *g = g_awk;
    AwkIter &it = g->iters[g->iter_count - 1];
    // The end is recognised by position and not by an empty name, because an empty string is a
    // valid subscript.
    if (it.pos == it.end) {
        iter_truncate(g->iter_count - 1);
        return false;
    }
    const size_t len = strlen(it.pos);
    uint32_t field;
    AwkValue *v = lvalue(n->l, &field);
    awk_set_text_n(v, it.pos, len);
    it.pos += len + 1;
    after_store(field);
    return true;
}

[[gnu::noinline]] void exec_expression(AwkNode *e)
{
    Temp t;
    eval(e, &t);
}

[[gnu::noinline]] void exec_return(AwkNode *e, AwkValue *result)
{
    Temp t;
    const AwkValue *v = eval(e, &t);
    // The value may be a local variable of the frame that is freed when the call ends, so a
    // private copy is made and its block handed to the result.
    snapshot(&t, v);
    if (result->text)
        awk_free_text(result);
    *result = t;
    t.text = nullptr;
}

// Follows next from node to node. A case that branches sets n to the target in r and continues,
// which skips the step to next at the bottom. Codes for next, nextfile and return go back to the
// caller, while exit is thrown since it must pass through calls.
int exec_chain(AwkNode *n)
{
    AwkState *g = g_awk;
    while (n) {
        g->run_line = n->line;
        switch (n->op) {
        case OP_SOURCE:
            g->run_program_name = n->u.name;
            break;
        case OP_EXPR:
            exec_expression(n->l);
            break;
        case OP_PATTERN: {
            // u.node is set for a pair of patterns, whose state lives in the node; a single
            // pattern is simply evaluated. A miss jumps past the action.
            const bool hit = n->u.node ? range_pattern(n) : eval_truth(n->l);
            if (!hit) {
                n = n->r;
                continue;
            }
            break;
        }
        case OP_TEST:
            // One node serves both senses: with sub 0 it branches when the condition is false,
            // otherwise when it is true.
            if (eval_truth(n->l) == (n->sub != 0)) {
                n = n->r;
                continue;
            }
            break;
        case OP_JUMP:
            n = n->next;
            continue;
        case OP_PRINT:
            do_print(n);
            break;
        case OP_PRINTF:
            do_printf(n);
            break;
        case OP_DELETE:
            do_delete(n);
            break;
        case OP_FORIN_START:
            forin_start(n);
            break;
        case OP_FORIN_STEP:
            if (!forin_step(n)) {
                n = n->r;
                continue;
            }
            break;
        case OP_FORIN_POP:
            // Drops the innermost loop's names when a loop is left before its names are used up.
            iter_truncate(g->iter_count - 1);
            break;
        case OP_NEXT:
            return EX_NEXT;
        case OP_NEXTFILE:
            return EX_NEXTFILE;
        case OP_EXIT:
            // Without an expression the earlier code stays, so exit 3 in a rule followed by a bare
            // exit at the end still ends with 3.
            if (n->l)
                g->exit_code = awk_double_to_int32(eval_number(n->l));
            throw AwkJump{EX_EXIT};
        case OP_RETURN:
            // call_result is null outside a function, and a value given there is not evaluated.
            if (n->l && g->call_result)
                exec_return(n->l, g->call_result);
            return EX_RETURN;
        default:
            die_at(n, "Possible syntax error");
        }
        n = n->next;
    }
    return EX_DONE;
}

// Runs a chain outside the record loop; false after exit.
bool run_outside_records(AwkNode *chain)
{
    // Used for the begin and end chains, where there is no record to skip: next and nextfile
    // simply end the chain.
    try {
        exec_chain(chain);
    } catch (AwkJump &j) {
        if (j.kind == EX_EXIT)
            return false;
    }
    return true;
}

// ---- Start-up ---------------------------------------------------------------------------

struct SpecialVar {
    const char *name;
    const char *text;   // NULL: the number 0
    bool special;
    // Names the field of AwkState that is to point at this variable's value, so that the code can
    // reach it without a lookup by name.
    AwkValue *AwkState::*slot;
};

const SpecialVar SPECIALS[] = {
    {"CONVFMT", "%.6g", false, &AwkState::v_convfmt},
    {"OFMT", "%.6g", false, &AwkState::v_ofmt},
    {"FS", " ", true, &AwkState::v_fs},
    {"OFS", " ", false, &AwkState::v_ofs},
    {"ORS", "\n", false, &AwkState::v_ors},
    {"RS", "\n", true, &AwkState::v_rs},
    {"RT", "", false, &AwkState::v_rt},
    {"FILENAME", "", false, &AwkState::v_filename},
    {"SUBSEP", "\x1c", false, &AwkState::v_subsep},
    {"$", "", true, &AwkState::v_record},
    {"ARGIND", nullptr, false, &AwkState::v_argind},
    {"ARGC", nullptr, false, &AwkState::v_argc},
    {"ARGV", nullptr, false, &AwkState::v_argv},
    {"ERRNO", nullptr, false, &AwkState::v_errno},
    {"FNR", nullptr, false, &AwkState::v_fnr},
    {"NR", nullptr, false, &AwkState::v_nr},
    {"NF", nullptr, true, &AwkState::v_nf},
    {"IGNORECASE", nullptr, true, &AwkState::v_ignorecase},
    {"ENVIRON", nullptr, false, &AwkState::v_environ},
    {"RSTART", nullptr, false, &AwkState::v_rstart},
    {"RLENGTH", nullptr, false, &AwkState::v_rlength},
};

void init_globals()
{
    AwkState *g = g_awk;
    g->globals = awk_hash_new();
    g->functions = awk_hash_new();
    g->streams = awk_hash_new();
    // The pointers are all set before the first value is stored, so code that stores a value can
    // already reach the others. They are kept for the whole run, so the table must not move its
    // items as it grows.
    for (const SpecialVar &s : SPECIALS) {
        AwkHashItem *it = awk_hash_find_or_add(g->globals, s.name, strlen(s.name));
        g->*s.slot = &it->value;
    }
    for (const SpecialVar &s : SPECIALS) {
        AwkValue *v = g->*s.slot;
        // These two stay unassigned until match() sets them. ARGV and ENVIRON get no number below,
        // because they are turned into arrays later.
        if (s.name == std::string_view("RSTART") || s.name == std::string_view("RLENGTH"))
            continue;
        if (s.text)
            awk_set_text_copy(v, s.text);
        else if (s.name != std::string_view("ARGV") && s.name != std::string_view("ENVIRON"))
            awk_set_number(v, 0);
        // Flagged after the initial value is in place, so that first store is a plain one. The
        // separators below are therefore set by hand to agree with the texts given to FS and RS.
        if (s.special)
            v->flags |= AV_SPECIAL;
    }
    g->fs_sep.byte = ' ';
    g->rs_sep.byte = '\n';
    g->empty_field.flags = AV_DEFINED;
}

void init_environ()
{
    AwkHash *h = awk_array_of(g_awk->v_environ);
    for (char **e = environ; e && *e; e++) {
        // The name ends at the first equals sign, so A=b=c gives ENVIRON["A"] the text b=c.
        // Entries without one are skipped.
        const char *eq = strchr(*e, '=');
        if (!eq)
            continue;
        AwkHashItem *it = awk_hash_find_or_add(h, *e, size_t(eq - *e));
        awk_set_numeric_text(&it->value, eq + 1, strlen(eq + 1));
    }
}

void add_std_stream(const char *name, FILE *f)
{
    AwkStream *s = stream_new(f, false);
    // Registered under its device name, so a redirection to "/dev/stderr" finds this stream and
    // opens nothing. output stays false, which keeps these streams out of the per-stream flushing
    // in flush_all_output.
    s->is_std = true;
    awk_hash_find_or_add(g_awk->streams, name, strlen(name))->value.link.word = s;
    if (f == stdout)
        g_awk->stdout_stream = s;
}

void read_program_file(const char *name)
{
    const int fd = fd_open_input_or_die(name);
    char *text = fd_read_whole_alloc(fd, nullptr);
    if (!text)
        msg_die_errno("read error from '%s'", name);
    // Standard input stays open, since the program text may come from it and later code still
    // refers to it.
    if (fd != 0)
        close(fd);
    awk_parse_program(text, name);
}

void set_stack_limit(char *base)
{
    AwkState *g = g_awk;
    struct rlimit rl;
    // 8 MiB is assumed when the limit is unknown or unlimited, and a larger limit counts as 256
    // MiB at most.
    size_t size = 8u << 20;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        size = rl.rlim_cur < (256u << 20) ? size_t(rl.rlim_cur) : (256u << 20);
    // Leave room for the deepest expression below the last call.
    const size_t margin = 1u << 20;
    g->stack_base = base;
    // A stack of 8 MiB gives a limit of 7 MiB. One of 2 MiB or less could not spare the margin, so
    // half of it is used.
    g->stack_limit = size > 2 * margin ? size - margin : size / 2;
}

// At exit: standard output first (so that what awk printed comes before
// what its commands print as they end), then every command is waited for
// and every file closed; an output that could not be written in full,
// here or at an earlier close(), is reported and makes the status 2.
// Standard output itself is left to the check every applet ends with.
void close_streams()
{
    AwkState *g = g_awk;
    fflush(stdout);
    AwkHash *h = g->streams;
    for (uint32_t b = 0; b < h->buckets; b++)
        for (AwkHashItem *it = h->bucket[b]; it; it = it->next) {
            AwkStream *s = stream_of(it);
            if (!s)
                continue;
            if (s->is_std) {
                if (s->file == stderr)
                    std_output_check(s, it->name);
                // Standard streams are not closed here, so their entries keep their link; for the
                // others the link is cleared because stream_close has freed the record.
                continue;
            }
            stream_close(s, it->name);
            it->value.link.word = nullptr;
        }
    // A code given to exit wins over the one for lost output.
    if (g->output_failed && g->exit_code == 0)
        g->exit_code = 2;
}

void record_loop()
{
    AwkState *g = g_awk;
    AwkNode *rules = g->main_chain.first;
    for (;;) {
        if (!g->main_stream && !awk_next_input_file())
            return;
        const int r = awk_read_record(g->main_stream, g->v_record);
        if (r < 0)
            awk_runtime_error(g->run_line, strerror(errno));
        // The end of one file is not the end of the input: the loop goes round with the next file
        // and returns when there is none.
        if (r == 0) {
            if (!awk_next_input_file())
                return;
            continue;
        }
        awk_increment(g->v_nr, 1);
        awk_increment(g->v_fnr, 1);
        // A next inside a for-in loop leaves the loop without dropping its names, so leftovers of
        // the previous record are cleared here. No loop is running at this point.
        iter_truncate(0);
        int result;
        // next and nextfile arrive as a result when used in a rule and as an exception when used
        // in a function; both end up in result. exit is passed on to awk_applet.
        try {
            result = exec_chain(rules);
        } catch (AwkJump &j) {
            if (j.kind == EX_EXIT)
                throw;
            result = j.kind;
        }
        if (result == EX_NEXTFILE && !awk_next_input_file())
            return;
    }
}

}  // namespace

int awk_applet(int argc, char **argv)
{
    char stack_base;
    // Static and zeroed by hand, so a further call in the same process would start afresh.
    static AwkState state;
    memset(static_cast<void *>(&state), 0, sizeof(state));
    g_awk = &state;
    AwkState *g = g_awk;
    set_stack_limit(&stack_base);
    // Matches the seed random() starts with when srandom() has not been called, so the first
    // srand() reports the right previous seed.
    g->seed = 1;
    g->run_program_name = "cmd. line";
    g->run_line = 1;
    g->program_name = "cmd. line";
    init_globals();
    init_environ();
    awk_parser_init();

    // Must come before anything is written to standard output, as setvbuf requires.
    setvbuf(stdout, nullptr, _IOFBF, 32768);

    opt_reset_scan_state();
    bool have_program = false;
    int c;
    // The leading + stops the scan at the first operand, so arguments after the program text that
    // begin with a dash are left for the program.
    while ((c = getopt(argc, argv, "+F:v:f:e:E:W:")) != -1) {
        switch (c) {
        case 'F': {
            // Sized for the raw text plus a NUL, which relies on unescaping not to lengthen it.
            char *sep = static_cast<char *>(mem_alloc_or_die(strlen(optarg) + 1));
            size_t len;
            awk_unescape(sep, optarg, &len);
            awk_set_numeric_text(g->v_fs, sep, len);
            free(sep);
            break;
        }
        case 'v':
            if (!awk_assign_from_text(optarg))
                applet_print_usage_exit();
            break;
        case 'f':
            read_program_file(optarg);
            have_program = true;
            break;
        case 'E':
            read_program_file(optarg);
            have_program = true;
            // With -E, option reading stops at once and operands of the form name=value are no
            // longer assignments.
            g->no_assign_operands = true;
            goto options_done;
        case 'e':
            awk_parse_program(str_dup_or_die(optarg), "cmd. line");
            have_program = true;
            break;
        case 'W':
            msg_print_error("warning: option -W is ignored");
            break;
        default:
            applet_print_usage_exit();
        }
    }
options_done:
    argv += optind;
    argc -= optind;
    // Several -f and -e options can each add program text; without one of them the first operand
    // is the program and is taken off the list.
    if (!have_program) {
        if (argc < 1)
            applet_print_usage_exit();
        awk_parse_program(str_dup_or_die(argv[0]), "cmd. line");
        argv++;
        argc--;
    }
    awk_parser_done();

    AwkHash *av = awk_array_of(g->v_argv);
    // ARGV[0] is the name awk and the operands follow from 1, so with two operands ARGC is 3.
    awk_set_numeric_text(&awk_hash_find_or_add(av, "0", 1)->value, "awk", 3);
    for (int i = 0; i < argc; i++) {
        char key[24];
        const size_t kl = awk_format_int64(key, i + 1);
        awk_set_numeric_text(&awk_hash_find_or_add(av, key, kl)->value, argv[i], strlen(argv[i]));
    }
    awk_set_number(g->v_argc, argc + 1);

    add_std_stream("/dev/stdin", stdin);
    add_std_stream("/dev/stdout", stdout);
    add_std_stream("/dev/stderr", stderr);

    g->run_program_name = g->begin_chain.program_name ? g->begin_chain.program_name : "cmd. line";
    // exit in the begin chain skips the input but not the end chain below. Input is also skipped
    // when the program has no use for it.
    bool running = run_outside_records(g->begin_chain.first);
    if (running && g->reads_input) {
        // record_loop handles next and nextfile itself, so what arrives here is exit, and the run
        // goes on with the end chain.
        try {
            record_loop();
        } catch (AwkJump &) {
        }
    }
    g->exiting = true;
    run_outside_records(g->end_chain.first);
    close_streams();
    // Standard output that could not be written is reported as any output.
    g_rt.exit_code = 2;
    // An exit status has eight bits, so exit -1 gives 255 and exit 256 gives 0.
    msg_flush_stdout_exit(g->exit_code & 0xff);
}
