// The bytecode interpreter shared by bc and dc: the results stack,
// variables and arrays with their stacks of values, the call stack, and
// printing.  Errors report through calc_error and unwind as CalcFailure;
// the applets decide whether that ends them.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calc.h"
#include "lineedit.h"
#include "messages.h"
#include "wrappers.h"

// Runs the bytecode that the bc and dc readers produce. calc_execute takes one instruction at a
// time from the innermost frame in the shared state; operands and results pass over one value
// stack, while calls and macros push frames instead of recursing in C++. Variables and arrays are
// stacks of values per name, so a function's locals shadow outer ones until pop_locals removes
// them. Errors leave by exception from wherever they occur, so the frames and locals still
// standing have to be cleared by calc_unwind before the state is used again. The index encoders
// near the top must stay in step with calc_read_index, which decodes what they write.
CalcState *calc_state;

// ---- Messages -------------------------------------------------------------------------------

namespace {

void print_message(const char *lead, const char *format, va_list ap)
{
    char *text = nullptr;
    if (vasprintf(&text, format, ap) < 0)
        msg_die_out_of_memory();
    const char *saved = g_rt.applet_name;
    // Declared outside the block because applet_name points into it until the message has been
    // printed; the saved name goes back before this string is destroyed.
    std::string prefix;
    if (calc_state && calc_state->file_name) {
        char line[16];
        snprintf(line, sizeof line, "%u", calc_state->line);
        prefix = std::string(saved) + ": " + calc_state->file_name + ":" + line;
        g_rt.applet_name = prefix.c_str();
    }
    // The finished text goes through "%s%s", so a percent sign in it is not taken as a format
    // again.
    msg_print_error("%s%s", lead, text);
    g_rt.applet_name = saved;
    free(text);
}

}  // namespace

// Prints the message and throws, so control does not come back to the caller. Code after a failed
// check can therefore rely on the check, and functions such as ref_value need no return value on
// their error path.
void calc_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    print_message("", format, ap);
    va_end(ap);
    throw CalcFailure{};
}

void calc_warning(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    print_message("warning: ", format, ap);
    va_end(ap);
}

// ---- Small records --------------------------------------------------------------------------

CalcStrRef::CalcStrRef(std::string text) : s_(new CalcString)
{
    s_->text = std::move(text);
}

CalcStrRef &CalcStrRef::operator=(const CalcStrRef &o)
{
    if (o.s_)
        o.s_->refs++;
    release();
    s_ = o.s_;
    return *this;
}

// Moving hands over the source's count, so the count itself does not change and the source ends up
// empty. The test for self-move matters because release would otherwise drop the very string being
// kept.
CalcStrRef &CalcStrRef::operator=(CalcStrRef &&o) noexcept
{
    if (this != &o) {
        release();
        s_ = o.s_;
        o.s_ = nullptr;
    }
    return *this;
}

// The last holder deletes the string together with its cached bytecode, whose own string constants
// are released in turn. The pointer is cleared even when others still hold the string, so a second
// release does nothing.
void CalcStrRef::release()
{
    if (s_ && --s_->refs == 0)
        delete s_;
    s_ = nullptr;
}

// Finds or creates the element for writing. An index below 65536, or below twice the dense size,
// extends the vector; others go to the map. With 70000 dense elements, index 139999 grows the
// vector and 140000 goes to the map, so one huge index does not allocate all the elements below
// it. Growing may move the elements, so references from earlier calls do not survive it.
CalcValue &CalcArray::at(uint32_t index)
{
    if (index < items.size())
        return items[index];
    if (index < 65536 || index < 2 * items.size()) {
        // Grow the dense part, taking over any far elements it now covers.
        const size_t old = items.size();
        items.resize(size_t(index) + 1);
        // Keeps the rule that no map key lies below items.size(). Both at and find look in the
        // vector first, so an element left behind in the map would be hidden by the default value
        // at its index.
        for (auto it = far.begin(); it != far.end() && it->first <= index;) {
            if (it->first >= old)
                items[it->first] = std::move(it->second);
            it = far.erase(it);
        }
        return items[index];
    }
    return far[index];
}

// Looks up without creating, so reading an unset element does not grow the array. Null means it
// was never stored; an index inside a gap of the dense part gives a default value instead.
const CalcValue *CalcArray::find(uint32_t index) const
{
    if (index < items.size())
        return &items[index];
    auto it = far.find(index);
    return it == far.end() ? nullptr : &it->second;
}

// Binary search that hands out the next number when the name is new. An id is the name's position
// in by_id, which is only appended to here, so ids stay valid in bytecode while insertions shift
// the sorted list.
uint32_t CalcNames::lookup(std::string_view name)
{
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [](const std::pair<std::string, uint32_t> &e, std::string_view n) {
                                   return std::string_view(e.first) < n;
                               });
    if (it != sorted.end() && it->first == name)
        return it->second;
    const uint32_t id = uint32_t(by_id.size());
    by_id.emplace_back(name);
    // The position found by the search is still good here, because only by_id has changed since.
    sorted.insert(it, {std::string(name), id});
    return id;
}

// Shortest form that calc_read_index can decode. 251 is a single byte; 300 needs two value bytes
// and becomes 253, 0x2c, 0x01, since the first byte is 251 plus the number of bytes that follow,
// low byte first.
void calc_emit_index(std::string &code, uint32_t value)
{
    if (value < 252) {
        code += char(value);
        return;
    }
    unsigned n = value < 0x100 ? 1 : value < 0x10000 ? 2 : value < 0x1000000 ? 3 : 4;
    code += char(251 + n);
    for (unsigned i = 0; i < n; i++)
        code += char((value >> (8 * i)) & 0xff);
}

// Uses the four-byte form even for small values, so a target that is not known yet can be filled
// in later without moving the code behind it. The ordinary reader decodes it like any other index.
void calc_emit_fixed_index(std::string &code, uint32_t value)
{
    code += char(255);
    for (unsigned i = 0; i < 4; i++)
        code += char((value >> (8 * i)) & 0xff);
}

// Here at is the position of the leading 255, which stays; the four bytes after it are
// overwritten. It must point at an index written by calc_emit_fixed_index, since a shorter form
// would have its neighbours overwritten.
void calc_patch_fixed_index(std::string &code, size_t at, uint32_t value)
{
    for (unsigned i = 0; i < 4; i++)
        code[at + 1 + i] = char((value >> (8 * i)) & 0xff);
}

// ---- The interpreter --------------------------------------------------------------------------

namespace {

CalcValue number_value(CalcNumber &&n)
{
    CalcValue v;
    v.num = std::move(n);
    return v;
}

// Checks that at least n values are present and returns the top one, whatever n is. The reference
// is good only until the stack next grows or drops that value.
CalcValue &need(CalcState &st, size_t n)
{
    if (st.stack.size() < n)
        calc_error("stack has too few elements");
    return st.stack.back();
}

// The type check for every numeric operand: strings, voids, arrays and references end in an error
// here. It returns the number in place, so callers can change it or move it out.
CalcNumber &num_of(CalcValue &v)
{
    if (v.kind != CV_NUM)
        calc_error("variable is wrong type");
    return v.num;
}

// The innermost value of a name. A name not used before gets a default value at the bottom of its
// stack, which then serves as its global; function locals are pushed above it.
CalcValue &var_top(CalcState &st, uint32_t id)
{
    if (st.vars.size() <= id)
        st.vars.resize(id + 1);
    auto &s = st.vars[id];
    if (s.empty())
        s.emplace_back();
    return s.back();
}

// Like var_top, but for arrays. The array object sits on the heap behind its level, so the
// returned reference still holds when the tables of levels grow, which the reference parameters in
// call_function depend on.
CalcArray &array_top(CalcState &st, uint32_t id)
{
    if (st.arrays.size() <= id)
        st.arrays.resize(id + 1);
    auto &s = st.arrays[id];
    if (s.empty()) {
        auto own = std::make_unique<CalcArray>();
        CalcArray *a = own.get();
        s.push_back({std::move(own), a});
    }
    return *s.back().array;
}

// Accepts values from 0 up to but not including 2147483647, so the conversion to 32 bits cannot
// overflow. The limits in the message are lengths, not indices: the largest index, 2147483646,
// belongs to an array of 2147483647 elements.
uint32_t array_index(CalcValue &v)
{
    CalcNumber &n = num_of(v);
    if (n.neg)
        calc_error("array too long; must be [1,2147483647]");
    CalcNumber limit = calc_num_from_u32(0x7fffffffu);
    if (calc_num_compare(n, limit) >= 0)
        calc_error("array too long; must be [1,2147483647]");
    return calc_num_to_u32(n);
}

bool is_zero(CalcValue &v) { return num_of(v).zero(); }

CalcValue bool_value(bool b) { return number_value(calc_num_from_u32(b ? 1 : 0)); }

// The number a reference names, read without copying where possible.
const CalcNumber &ref_value(CalcState &st, const CalcValue &ref, CalcNumber &tmp)
{
    switch (ref.kind) {
    case CV_REF_VAR:
        return num_of(var_top(st, ref.id));
    case CV_REF_ELEM:
        return num_of(array_top(st, ref.id).at(ref.index));
    case CV_REF_IBASE:
        return tmp = calc_num_from_u32(st.ibase);
    case CV_REF_OBASE:
        return tmp = calc_num_from_u32(calc_printer.obase);
    case CV_REF_SCALE:
        return tmp = calc_num_from_u32(st.scale);
    case CV_REF_LAST:
        return st.last;
    default:
        calc_error("variable is wrong type");
    }
}

// The range is tested on the full number before conversion, so a huge value is refused instead of
// being cut down to something that looks valid. On an error the old base stays, as the caller
// assigns only after this returns.
unsigned checked_base(const CalcNumber &n, unsigned high, const char *message)
{
    CalcNumber top = calc_num_from_u32(high), low = calc_num_from_u32(2);
    if (calc_num_compare(n, low) < 0 || calc_num_compare(n, top) > 0)
        calc_error("%s", message);
    return calc_num_to_u32(n);
}

void set_ibase(CalcState &st, const CalcNumber &n)
{
    st.ibase = checked_base(n, 16, "bad ibase; must be [2,16]");
}

void set_obase(const CalcNumber &n)
{
    calc_printer.obase = checked_base(n, 999, "bad obase; must be [2,999]");
}

// The target is found by name and index at the moment of storing, not through a pointer. In a[1] =
// f(), the call may grow a and move its elements, and the store still reaches the right one.
void store_ref(CalcState &st, const CalcValue &ref, CalcNumber &&n)
{
    switch (ref.kind) {
    case CV_REF_VAR: {
        CalcValue &v = var_top(st, ref.id);
        v = number_value(std::move(n));
        return;
    }
    case CV_REF_ELEM:
        array_top(st, ref.id).at(ref.index) = number_value(std::move(n));
        return;
    case CV_REF_IBASE:
        set_ibase(st, n);
        return;
    case CV_REF_OBASE:
        set_obase(n);
        return;
    case CV_REF_SCALE:
        st.scale = calc_num_to_u32(n);
        return;
    case CV_REF_LAST:
        st.last = std::move(n);
        return;
    default:
        calc_error("variable is wrong type");
    }
}

// The caller passes only the six arithmetic codes; subtraction is the default branch. The result
// goes to a separate number, so both operands stay readable throughout.
void binary(uint8_t op, const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale)
{
    switch (op) {
    case T_POW: calc_num_pow(a, b, r, scale); break;
    case T_MUL: calc_num_mul(a, b, r, scale); break;
    case T_DIV: calc_num_div(a, b, r, scale); break;
    case T_MOD: calc_num_mod(a, b, r, scale); break;
    case T_ADD: calc_num_add(a, b, r, scale); break;
    default: calc_num_sub(a, b, r, scale); break;
    }
}

// Expands escapes for bc's print. An unknown escape keeps its backslash, so \z prints as both
// characters, and a lone backslash at the end of the string is printed as it is.
void out_escaped(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'e':
        case '\\': out += '\\'; break;
        default:
            out += '\\';
            out += c;
        }
    }
    calc_out_text(out);
}

// The stream's error flag stays set once a write has failed, so a check after each print also
// catches a failure in an earlier flush.
void check_output()
{
    if (ferror(stdout))
        msg_die("output error");
}

void print_value(const CalcValue &v, bool newline)
{
    if (v.kind == CV_STR) {
        calc_out_text(v.str.get()->text);
        if (newline)
            calc_out_text("\n");
    } else {
        calc_num_print(v.num, newline);
    }
    check_output();
}

// Undoes the pushes of call_function, one level per parameter or auto. Popping a reference
// parameter leaves the caller's array alone, because such a level has no array of its own.
void pop_locals(CalcState &st, uint32_t func)
{
    const BcFunction &fn = *st.funcs[func];
    for (const BcLocal &l : fn.locals) {
        if (l.kind == LOCAL_VAR)
            st.vars[l.id].pop_back();
        else
            st.arrays[l.id].pop_back();
    }
}

// Pushing may move the frames, so a CalcFrame reference held by the caller must not be used
// afterwards. The instructions that come here leave the switch at once for that reason.
void push_frame(CalcState &st, CalcFrame &&f)
{
    if (st.frames.size() >= CALC_MAX_CALL_DEPTH)
        calc_error("recursion too deep");
    st.frames.push_back(std::move(f));
}

// Checks everything first, then moves the arguments from the stack into new levels of the
// parameter names, and pushes the frame last. A failed check thus leaves variables and stack
// untouched.
void call_function(CalcState &st, uint32_t id, uint32_t nargs)
{
    BcFunction *fn = id < st.funcs.size() ? st.funcs[id].get() : nullptr;
    if (!fn || !fn->defined)
        calc_error("undefined function");
    if (nargs != fn->params)
        calc_error("function has %u parameters, but called with %u", fn->params, nargs);
    // Tested here, before any local is pushed, because calc_unwind finds locals through their
    // frames. An error between the two steps would leave locals that no frame accounts for.
    if (st.frames.size() >= CALC_MAX_CALL_DEPTH)
        calc_error("recursion too deep");
    const size_t base = st.stack.size() - nargs;
    for (uint32_t i = 0; i < nargs; i++) {
        const CalcValue &arg = st.stack[base + i];
        const bool want_array = fn->locals[i].kind != LOCAL_VAR;
        if (want_array ? arg.kind != CV_ARRAY : arg.kind != CV_NUM)
            calc_error("variable is wrong type");
    }
    // Every argument is taken before any parameter shadows its name.
    std::vector<ArrayLevel> levels(nargs);
    for (uint32_t i = 0; i < nargs; i++) {
        const BcLocal &l = fn->locals[i];
        if (l.kind == LOCAL_VAR)
            continue;
        CalcArray &src = array_top(st, st.stack[base + i].id);
        // By value means a full copy, so the function's changes stay its own. Otherwise the level
        // only points at the caller's array and owns nothing, and writes go straight through.
        if (l.kind == LOCAL_ARRAY) {
            levels[i].own = std::make_unique<CalcArray>(src);
            levels[i].array = levels[i].own.get();
        } else {
            levels[i].array = &src;
        }
    }
    // Parameters come first in locals, so index i is also the argument number; from nargs on the
    // entries are autos, which start with a default value or an empty array.
    for (size_t i = 0; i < fn->locals.size(); i++) {
        const BcLocal &l = fn->locals[i];
        if (l.kind == LOCAL_VAR) {
            if (st.vars.size() <= l.id)
                st.vars.resize(l.id + 1);
            st.vars[l.id].push_back(i < nargs ? std::move(st.stack[base + i]) : CalcValue{});
        } else {
            if (st.arrays.size() <= l.id)
                st.arrays.resize(l.id + 1);
            if (i < nargs) {
                st.arrays[l.id].push_back(std::move(levels[i]));
            } else {
                auto own = std::make_unique<CalcArray>();
                CalcArray *a = own.get();
                st.arrays[l.id].push_back({std::move(own), a});
            }
        }
    }
    st.stack.resize(base);
    // The frame's base is the stack height without the arguments; return_from cuts back to it, so
    // anything the function left on the stack is dropped. The settings are saved for calc_unwind
    // only: a normal return does not restore them, so a function that changes scale changes it for
    // its caller too.
    st.frames.push_back({&fn->code, 0, uint32_t(base), id, {}, {}, st.scale, st.ibase,
                         calc_printer.obase});
}

// The result must already be off the stack, since everything above the frame's base is cut away
// before it is pushed. Returning from a frame that is not a function, such as a read() line, is an
// error.
void return_from(CalcState &st, CalcValue &&result)
{
    CalcFrame &f = st.frames.back();
    if (f.func == NO_FUNC)
        calc_error("BUG:call stack");
    pop_locals(st, f.func);
    st.stack.resize(f.stack_base);
    st.frames.pop_back();
    st.stack.push_back(std::move(result));
}

// Compiles a string when it is first run and keeps the code in the shared record, so each value
// holding that string gains from it. The code is attached only when complete: if dc_compile
// throws, nothing partial is kept.
const CalcCode &macro_code(CalcState &st, CalcString *s)
{
    if (!s->code) {
        auto code = std::make_unique<CalcCode>();
        dc_compile(st, s->text, *code);
        s->code = std::move(code);
    }
    return *s->code;
}

// Runs a value as dc runs a macro: strings execute, numbers stay.
void run_macro(CalcState &st, CalcValue &&v, bool tail)
{
    if (v.kind != CV_STR) {
        st.stack.push_back(std::move(v));
        return;
    }
    // Macro loops need no jump instruction, so this is where an endless one can be stopped by the
    // interrupt key.
    calc_check_interrupt();
    CalcStrRef s = std::move(v.str);
    const CalcCode &code = macro_code(st, s.get());
    // A macro's last command starting another takes its place, so loops
    // written as tail calls run in constant depth.
    if (tail && st.frames.size() > 1)
        st.frames.pop_back();
    push_frame(st, {&code, 0, uint32_t(st.stack.size()), NO_FUNC, std::move(s), {}});
}

bool at_code_end(const CalcFrame &f) { return f.ip >= f.code->bytes.size(); }

// Copies field by field, so a field added to CalcValue must be added here too. The string is
// shared by raising its count, not duplicated.
CalcValue copy_value(const CalcValue &v)
{
    CalcValue c;
    c.kind = v.kind;
    c.id = v.id;
    c.index = v.index;
    c.num = v.num;
    c.str = v.str;
    return c;
}

}  // namespace

// Runs until the number of frames is back to depth, so frames the caller already had below that
// are left alone. Reaching the end of the code pops a frame.
void calc_execute(CalcState &st, size_t depth)
{
    while (st.frames.size() > depth) {
        // Fetched anew for each instruction, since the last one may have pushed or popped frames
        // and moved them.
        CalcFrame &f = st.frames.back();
        const std::string &code = f.code->bytes;
        if (f.ip >= code.size()) {
            // Only the main code, function 0, and frames without a function may run off their end.
            // Other functions must leave through a return instruction, as that is what removes
            // their locals.
            if (f.func != NO_FUNC && f.func != 0)
                calc_error("BUG:not MAIN");
            st.frames.pop_back();
            continue;
        }
        const uint8_t op = uint8_t(code[f.ip++]);
        switch (op) {
        case T_NEG: {
            CalcNumber &n = num_of(need(st, 1));
            // Zero is not negated, so no negative zero arises here.
            if (!n.zero())
                n.neg = !n.neg;
            break;
        }
        case T_NOT: {
            CalcValue &v = need(st, 1);
            v = bool_value(is_zero(v));
            break;
        }
        case T_EQ: case T_LE: case T_GE: case T_NE: case T_LT: case T_GT: {
            need(st, 2);
            // The left operand was pushed first and lies below the right one. The dc comparisons
            // further down go the other way and put the top of the stack on the left.
            CalcValue &a = st.stack[st.stack.size() - 2];
            const int c = calc_num_compare(num_of(a), num_of(st.stack.back()));
            const bool r = op == T_EQ ? c == 0 : op == T_LE ? c <= 0 : op == T_GE ? c >= 0
                         : op == T_NE ? c != 0 : op == T_LT ? c < 0 : c > 0;
            st.stack.pop_back();
            st.stack.back() = bool_value(r);
            break;
        }
        case T_POW: case T_MUL: case T_DIV: case T_MOD: case T_ADD: case T_SUB: {
            need(st, 2);
            CalcValue &a = st.stack[st.stack.size() - 2];
            CalcNumber r;
            binary(op, num_of(a), num_of(st.stack.back()), r, st.scale);
            a.num = std::move(r);
            st.stack.pop_back();
            break;
        }
        case T_POW_ASSIGN: case T_MUL_ASSIGN: case T_DIV_ASSIGN: case T_MOD_ASSIGN:
        case T_ADD_ASSIGN: case T_SUB_ASSIGN: case T_ASSIGN: {
            need(st, 2);
            CalcValue value = std::move(st.stack.back());
            st.stack.pop_back();
            CalcValue ref = std::move(st.stack.back());
            st.stack.pop_back();
            CalcNumber result;
            if (op == T_ASSIGN) {
                result = std::move(num_of(value));
            } else {
                CalcNumber tmp;
                const CalcNumber &cur = ref_value(st, ref, tmp);
                // Relies on the assignment codes being in the same order as the plain operators.
                // T_ADD_ASSIGN is 27, and 27 - 23 + 14 gives 18, which is T_ADD.
                binary(uint8_t(op - T_POW_ASSIGN + T_POW), cur, num_of(value), result, st.scale);
            }
            // When the next instruction would only discard the result, both are done in one step
            // and the copy is saved. Assignments have no operand bytes, so the byte at ip is the
            // next instruction code.
            if (f.ip < code.size() && uint8_t(code[f.ip]) == I_POP) {
                f.ip++;
                store_ref(st, ref, std::move(result));
            } else {
                CalcNumber copy = result;
                store_ref(st, ref, std::move(result));
                st.stack.push_back(number_value(std::move(copy)));
            }
            break;
        }
        case I_PRE_INC: case I_PRE_DEC: case I_POST_INC: case I_POST_DEC: {
            CalcValue ref = std::move(need(st, 1));
            st.stack.pop_back();
            CalcNumber tmp, result;
            const CalcNumber &cur = ref_value(st, ref, tmp);
            CalcNumber one = calc_num_from_u32(1);
            const bool inc = op == I_PRE_INC || op == I_POST_INC;
            // Holds the value the expression leaves behind. With x at 5, x++ leaves 5 and ++x
            // leaves 6, and both store 6. It is copied before the store, because cur may refer to
            // the very variable that store_ref overwrites.
            CalcNumber old;
            if (op == I_POST_INC || op == I_POST_DEC)
                old = cur;
            binary(inc ? T_ADD : T_SUB, cur, one, result, st.scale);
            if (op == I_PRE_INC || op == I_PRE_DEC)
                old = result;
            store_ref(st, ref, std::move(result));
            st.stack.push_back(number_value(std::move(old)));
            break;
        }
        case I_NUM: {
            const CalcConst &c = f.code->consts[calc_read_index(code, f.ip)];
            // The text is converted on first use and again only when ibase has changed, so a
            // constant inside a loop is parsed once. A fresh constant has base 0, which no valid
            // ibase equals.
            if (c.base != st.ibase) {
                std::string_view text = c.text;
                const bool negative = !text.empty() && text[0] == '_';
                if (negative)
                    text.remove_prefix(1);
                c.value = calc_num_parse(text, st.ibase);
                // The underscore is dc's minus sign; "_0" stays a plain zero.
                if (negative && !c.value.zero())
                    c.value.neg = true;
                c.base = st.ibase;
            }
            st.stack.push_back(number_value(CalcNumber(c.value)));
            break;
        }
        case I_STR: {
            CalcValue v;
            v.kind = CV_STR;
            v.str = f.code->strings[calc_read_index(code, f.ip)];
            st.stack.push_back(std::move(v));
            break;
        }
        case I_PRINT_STR:
            calc_out_text(f.code->strings[calc_read_index(code, f.ip)].get()->text);
            check_output();
            break;
        case I_PRINT_ESC:
            out_escaped(f.code->strings[calc_read_index(code, f.ip)].get()->text);
            check_output();
            break;
        case I_VAR: {
            const uint32_t id = calc_read_index(code, f.ip);
            CalcValue v = copy_value(var_top(st, id));
            st.stack.push_back(std::move(v));
            break;
        }
        case I_REF_VAR: case I_ARRAY: {
            CalcValue v;
            v.kind = op == I_ARRAY ? CV_ARRAY : CV_REF_VAR;
            v.id = calc_read_index(code, f.ip);
            st.stack.push_back(std::move(v));
            break;
        }
        case I_ELEM: case I_REF_ELEM: {
            const uint32_t id = calc_read_index(code, f.ip);
            CalcValue &iv = need(st, 1);
            const uint32_t index = array_index(iv);
            if (op == I_ELEM) {
                // Uses find, so reading an element that was never set gives a default value
                // without creating it.
                const CalcValue *e = array_top(st, id).find(index);
                iv = e ? copy_value(*e) : CalcValue{};
            } else {
                iv = CalcValue{};
                iv.kind = CV_REF_ELEM;
                iv.id = id;
                iv.index = index;
            }
            break;
        }
        case I_IBASE:
            st.stack.push_back(number_value(calc_num_from_u32(st.ibase)));
            break;
        case I_OBASE:
            st.stack.push_back(number_value(calc_num_from_u32(calc_printer.obase)));
            break;
        case I_SCALE:
            st.stack.push_back(number_value(calc_num_from_u32(st.scale)));
            break;
        case I_LAST:
            st.stack.push_back(number_value(CalcNumber(st.last)));
            break;
        case I_REF_IBASE: case I_REF_OBASE: case I_REF_SCALE: case I_REF_LAST: {
            CalcValue v;
            // Depends on the four I_REF codes and the four CV_REF kinds being listed in the same
            // order: I_REF_SCALE is 2 past I_REF_IBASE and gives CV_REF_SCALE.
            v.kind = CalcKind(CV_REF_IBASE + (op - I_REF_IBASE));
            st.stack.push_back(std::move(v));
            break;
        }
        case I_AND_JUMP: case I_OR_JUMP: {
            const uint32_t target = calc_read_index(code, f.ip);
            const bool zero = is_zero(need(st, 1));
            st.stack.pop_back();
            // Short circuit: a zero on the left of "and" pushes 0 and jumps, a nonzero on the left
            // of "or" pushes 1 and jumps. In the other cases the left value is gone and execution
            // goes on to the code for the right side.
            if (zero == (op == I_AND_JUMP)) {
                st.stack.push_back(bool_value(op == I_OR_JUMP));
                f.ip = target;
            }
            break;
        }
        case I_TO_BOOL: {
            CalcValue &v = need(st, 1);
            v = bool_value(!is_zero(v));
            break;
        }
        case I_JUMP:
            f.ip = calc_read_index(code, f.ip);
            // Loops go back through this jump, so checking here lets the interrupt key stop one
            // that never ends.
            calc_check_interrupt();
            break;
        case I_JUMP_ZERO: {
            const uint32_t target = calc_read_index(code, f.ip);
            const bool zero = is_zero(need(st, 1));
            st.stack.pop_back();
            if (zero)
                f.ip = target;
            break;
        }
        case I_CALL: {
            const uint32_t id = calc_read_index(code, f.ip);
            const uint32_t nargs = calc_read_index(code, f.ip);
            call_function(st, id, nargs);
            break;
        }
        case I_RETURN: {
            CalcValue v = std::move(need(st, 1));
            st.stack.pop_back();
            // Called only for its check: a void result cannot be returned as a number.
            num_of(v);
            return_from(st, std::move(v));
            break;
        }
        case I_RETURN_ZERO:
            return_from(st, CalcValue{});
            break;
        case I_RETURN_VOID: {
            CalcValue v;
            v.kind = CV_VOID;
            return_from(st, std::move(v));
            break;
        }
        case I_POP:
            need(st, 1);
            st.stack.pop_back();
            break;
        case I_PRINT: case I_PRINT_PLAIN: {
            CalcValue v = std::move(need(st, 1));
            st.stack.pop_back();
            // A call to a void function used as a statement prints nothing and leaves last as it
            // was.
            if (v.kind == CV_VOID)
                break;
            print_value(v, op == I_PRINT);
            st.last = std::move(num_of(v));
            break;
        }
        case I_HALT:
            throw CalcExit{0};
        case I_LENGTH: case I_SCALE_OF: {
            CalcValue &v = need(st, 1);
            uint32_t r;
            // In dc a string's length is its count of bytes and its scale is 0. Numbers in both
            // languages go through the second branch.
            if (v.kind == CV_STR && st.dc)
                r = op == I_LENGTH ? uint32_t(v.str.get()->text.size()) : 0;
            else
                r = op == I_LENGTH ? calc_num_length(num_of(v)) : num_of(v).rdx;
            v = number_value(calc_num_from_u32(r));
            break;
        }
        case I_SQRT: {
            CalcValue &v = need(st, 1);
            CalcNumber r;
            calc_num_sqrt(num_of(v), r, st.scale);
            v.num = std::move(r);
            break;
        }
        case I_READ: {
            std::string line;
            const int got = calc_read_line(st, line);
            if (got < 0)
                throw CalcInterrupt{};
            if (got == 0)
                calc_error("bad read() expression");
            auto code_owned = std::make_unique<CalcCode>();
            if (!bc_parse_read_expression(st, line, *code_owned))
                calc_error("bad read() expression");
            const CalcCode *c = code_owned.get();
            // The frame owns the code just compiled, and c stays valid because moving the
            // unique_ptr does not move the object. The line's value is left on the stack when the
            // frame runs out, which makes it the result of read().
            push_frame(st, {c, 0, uint32_t(st.stack.size()), NO_FUNC, {}, std::move(code_owned)});
            break;
        }

        // ---- dc ----
        case I_DC_PRINT:
            print_value(need(st, 1), true);
            break;
        case I_DC_PRINT_POP: {
            CalcValue v = std::move(need(st, 1));
            st.stack.pop_back();
            if (v.kind == CV_STR)
                calc_out_text(v.str.get()->text);
            else
                calc_num_print_bytes(num_of(v));
            check_output();
            break;
        }
        case I_DC_ASCII: {
            CalcValue &v = need(st, 1);
            std::string s;
            // A string is cut to its first byte, and an empty one stays empty; a number becomes a
            // one-byte string. The text is taken out before v is reset, since it comes from v.
            if (v.kind == CV_STR)
                s = v.str.get()->text.substr(0, 1);
            else
                s = std::string(1, char(calc_num_low_byte(num_of(v))));
            v = CalcValue{};
            v.kind = CV_STR;
            v.str = CalcStrRef(std::move(s));
            break;
        }
        case I_DC_PRINT_STACK:
            // Prints from the top down and leaves the stack as it is.
            for (size_t i = st.stack.size(); i-- > 0;)
                print_value(st.stack[i], true);
            break;
        case I_DC_CLEAR:
            st.stack.clear();
            break;
        case I_DC_DUP:
            st.stack.push_back(copy_value(need(st, 1)));
            break;
        case I_DC_SWAP:
            need(st, 2);
            std::swap(st.stack[st.stack.size() - 1], st.stack[st.stack.size() - 2]);
            break;
        case I_DC_DROP:
            need(st, 1);
            st.stack.pop_back();
            break;
        case I_DC_DEPTH:
            // The size is taken before the push, so the count does not include itself.
            st.stack.push_back(number_value(calc_num_from_u32(uint32_t(st.stack.size()))));
            break;
        case I_DC_SET_SCALE: case I_DC_SET_IBASE: case I_DC_SET_OBASE: {
            CalcValue v = std::move(need(st, 1));
            st.stack.pop_back();
            const CalcNumber &n = num_of(v);
            if (op == I_DC_SET_SCALE)
                st.scale = calc_num_to_u32(n);
            else if (op == I_DC_SET_IBASE)
                set_ibase(st, n);
            else
                set_obase(n);
            break;
        }
        case I_DC_STORE: case I_DC_PUSH_REG: {
            const uint32_t id = calc_read_index(code, f.ip);
            CalcValue v = std::move(need(st, 1));
            st.stack.pop_back();
            if (st.vars.size() <= id)
                st.vars.resize(id + 1);
            auto &reg = st.vars[id];
            // Storing replaces the register's top value, while pushing saves it underneath. On an
            // empty register both do the same.
            if (op == I_DC_STORE && !reg.empty())
                reg.back() = std::move(v);
            else
                reg.push_back(std::move(v));
            break;
        }
        case I_DC_LOAD:
            st.stack.push_back(copy_value(var_top(st, calc_read_index(code, f.ip))));
            break;
        case I_DC_POP_REG: {
            const uint32_t id = calc_read_index(code, f.ip);
            if (st.vars.size() <= id || st.vars[id].empty())
                calc_error("stack has too few elements");
            st.stack.push_back(std::move(st.vars[id].back()));
            st.vars[id].pop_back();
            break;
        }
        case I_DC_ARRAY_STORE: {
            const uint32_t id = calc_read_index(code, f.ip);
            need(st, 2);
            // The index is on top with the value below it. It is checked before anything is
            // removed, so a bad index leaves both on the stack.
            const uint32_t index = array_index(st.stack.back());
            CalcValue v = std::move(st.stack[st.stack.size() - 2]);
            st.stack.resize(st.stack.size() - 2);
            array_top(st, id).at(index) = std::move(v);
            break;
        }
        case I_DC_ARRAY_LOAD: {
            const uint32_t id = calc_read_index(code, f.ip);
            CalcValue &iv = need(st, 1);
            const CalcValue *e = array_top(st, id).find(array_index(iv));
            iv = e ? copy_value(*e) : CalcValue{};
            break;
        }
        case I_DC_EXEC: {
            CalcValue v = std::move(need(st, 1));
            st.stack.pop_back();
            // The macro is already off the stack, so it sees only the values below. It counts as a
            // tail call when no bytes follow this instruction.
            run_macro(st, std::move(v), at_code_end(f));
            break;
        }
        case I_DC_COND: {
            const uint8_t rel = uint8_t(code[f.ip++]);
            const uint32_t reg = calc_read_index(code, f.ip);
            const uint32_t other = calc_read_index(code, f.ip);
            need(st, 2);
            // The top of the stack is the left side: after pushing 2 and then 1, "less than" holds
            // because 1 < 2. Both values are gone before the macro runs, whether or not the
            // relation holds.
            const int c = calc_num_compare(num_of(st.stack.back()),
                                           num_of(st.stack[st.stack.size() - 2]));
            st.stack.resize(st.stack.size() - 2);
            bool holds;
            switch (rel) {
            case 0: holds = c == 0; break;
            case 1: holds = c != 0; break;
            case 2: holds = c < 0; break;
            case 3: holds = c >= 0; break;
            case 4: holds = c > 0; break;
            default: holds = c <= 0; break;
            }
            uint32_t run;
            if (holds)
                run = reg;
            else if (other)
                run = other - 1;
            else
                break;
            // Running an empty register does nothing, and testing for it here avoids creating a
            // value as var_top would.
            if (st.vars.size() <= run || st.vars[run].empty())
                break;
            run_macro(st, copy_value(st.vars[run].back()), at_code_end(f));
            break;
        }
        case I_DC_EQUAL: case I_DC_LESS: case I_DC_LESS_EQ: {
            need(st, 2);
            const int c = calc_num_compare(num_of(st.stack.back()),
                                           num_of(st.stack[st.stack.size() - 2]));
            st.stack.pop_back();
            st.stack.back() = bool_value(op == I_DC_EQUAL ? c == 0 : op == I_DC_LESS ? c < 0 : c <= 0);
            break;
        }
        case I_DC_NOT: {
            CalcValue &v = need(st, 1);
            v = bool_value(is_zero(v));
            break;
        }
        case I_DC_READ: {
            std::string line;
            const int got = calc_read_line(st, line);
            if (got < 0)
                throw CalcInterrupt{};
            // At the end of input nothing is pushed and the program goes on.
            if (got == 0)
                break;
            auto code_owned = std::make_unique<CalcCode>();
            dc_compile(st, line, *code_owned);
            const CalcCode *c = code_owned.get();
            push_frame(st, {c, 0, uint32_t(st.stack.size()), NO_FUNC, {}, std::move(code_owned)});
            break;
        }
        case I_DC_QUIT:
            // Leaves the running macro and the one that called it. With 3 frames, 1 remains and
            // goes on; with 2 or fewer nothing would be left, so the applet ends.
            if (st.frames.size() <= 2)
                throw CalcExit{0};
            st.frames.resize(st.frames.size() - 2);
            break;
        case I_DC_QUIT_N: {
            CalcValue v = std::move(need(st, 1));
            st.stack.pop_back();
            const uint32_t n = calc_num_to_u32(num_of(v));
            // Leaves n levels: 0 changes nothing, exactly as many as there are frames ends the
            // applet, and more than that is an error.
            if (n > st.frames.size())
                calc_error("stack has too few elements");
            if (n == st.frames.size())
                throw CalcExit{0};
            st.frames.resize(st.frames.size() - n);
            break;
        }
        case I_DC_DIVMOD: {
            need(st, 2);
            CalcValue &a = st.stack[st.stack.size() - 2];
            CalcNumber q, r;
            calc_num_divmod(num_of(a), num_of(st.stack.back()), q, r, st.scale);
            // The quotient takes the lower slot and the remainder ends up on top. Both are
            // computed into separate numbers first, since the operands are still in those slots.
            a.num = std::move(q);
            st.stack.back().num = std::move(r);
            break;
        }
        case I_DC_MODEXP: {
            need(st, 3);
            const size_t n = st.stack.size();
            CalcNumber r;
            // Operands are passed from the deepest to the top; the result replaces the deepest and
            // the other two are dropped.
            calc_num_modexp(num_of(st.stack[n - 3]), num_of(st.stack[n - 2]),
                            num_of(st.stack[n - 1]), r);
            st.stack.resize(n - 2);
            st.stack.back().num = std::move(r);
            break;
        }
        case I_DC_BAD: {
            // The reader puts the offending byte into the code, so the error appears only if
            // execution gets here. Bytes outside printable ASCII are shown in hex: a byte of 1
            // gives 0x01.
            const uint8_t c = uint8_t(code[f.ip++]);
            if (c < 32 || c > 126)
                calc_error("illegal character 0x%02x", c);
            calc_error("bad character '%c'", c);
        }
        default:
            calc_error("BUG:%d", op);
        }
    }
}

// Brings the state back to one where new code can run after an exception has left calc_execute.
void calc_unwind(CalcState &st)
{
    // A function left halfway (an interrupted library function, say)
    // leaves the settings as they were when it was called.
    for (const CalcFrame &f : st.frames) {
        if (f.func != NO_FUNC && f.func != 0) {
            st.scale = f.scale;
            st.ibase = f.ibase;
            calc_printer.obase = f.obase;
            break;
        }
    }
    // Newest first, so each name's stack is popped in the reverse order of the calls that pushed
    // to it.
    while (!st.frames.empty()) {
        const uint32_t func = st.frames.back().func;
        if (func != NO_FUNC && func != 0)
            pop_locals(st, func);
        st.frames.pop_back();
    }
    // dc's stack belongs to the user and survives an error; in bc what remains is only the
    // leftover of an abandoned expression.
    if (!st.dc)
        st.stack.clear();
    calc_interrupt_flag = 0;
}
