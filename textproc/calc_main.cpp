// The bc and dc applets: options, input sources, dc's reader, and the
// loop that reads, compiles and runs until the input ends.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "applet.h"
#include "calc.h"
#include "fdio.h"
#include "lineedit.h"
#include "messages.h"
#include "options.h"
#include "signals.h"
#include "wrappers.h"

namespace {

// Takes an unsigned char because plain char may be signed. NUL, other control bytes and everything
// from 127 up fail, so UTF-8 sequences outside ASCII are rejected.
bool is_text_byte(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126); }

// The first byte that is not text, or -1.
long find_non_text(std::string_view s)
{
    for (size_t i = 0; i < s.size(); i++) {
        if (!is_text_byte(uint8_t(s[i])))
            return long(i);
    }
    return -1;
}

// Just stores to a volatile sig_atomic_t, which a signal handler may do; the unwinding happens
// later, in ordinary code.
void on_interrupt(int) { calc_interrupt_flag = 1; }

void print_banner(const char *applet)
{
    printf("%s %s\n", applet, PELMORA_VERSION);
    fputs("Arbitrary-precision calculator of the pelmora toolbox,\n"
          "written by the pelmora developers.\n",
          stdout);
}

void finish_output()
{
    // fflush reports a failure of the last buffered bytes, while ferror also catches a write that
    // failed earlier in the run.
    if (fflush(stdout) != 0 || ferror(stdout))
        msg_die("output error");
}

// ---- bc -------------------------------------------------------------------------------------------

void run_main_function(CalcState &st)
{
    // A statement that left no code in function 0 has nothing to run.
    if (st.funcs[0]->code.bytes.empty())
        return;
    // Taken before the push, so depth is the index of the frame about to be added.
    const size_t depth = st.frames.size();
    st.frames.push_back({&st.funcs[0]->code, 0, uint32_t(st.stack.size()), 0, {}, {}});
    calc_execute(st, depth);
    // A bc statement leaves nothing on the stack for the next one. dc_run_text has no such step,
    // because dc's stack carries over from one piece to the next.
    st.stack.clear();
}

// Sends out what the parser queued while reading one statement. bc_run_text calls this after the
// parse and before the run, so these messages come ahead of the statement's own output.
void flush_pending(CalcState &st)
{
    for (const std::string &item : st.parser.pending) {
        // A leading \1 byte marks a warning and is skipped. The "%s" keeps percent signs in the
        // item from being read as a format.
        if (!item.empty() && item[0] == '\1') {
            calc_warning("%s", item.c_str() + 1);
        } else {
            calc_out_text(item);
        }
    }
    st.parser.pending.clear();
}

// Runs every complete statement of text; returns how much of it was used
// (the rest is an unfinished statement that more input may complete).
size_t bc_run_text(CalcState &st, std::string_view text, bool more)
{
    BcParser &p = st.parser;
    // The parser holds a view, not a copy, so the caller's text must stay unchanged until this
    // function returns; run_stdin erases from its buffer only afterwards.
    p.text = text;
    p.pos = 0;
    // A line of 0 means no position is known yet, and counting then starts at 1.
    p.line = p.tok_line = p.prev_line = st.line ? st.line : 1;
    p.more = more;
    p.pending.clear();
    p.tok = p.prev_tok = T_EOF;
    p.lexed = false;
    size_t start = 0;
    uint32_t start_line = p.line;
    try {
        for (;;) {
            // When lexed is set, the parser has already read a token past the last statement. The
            // next statement then starts at that token; p.pos lies beyond it and would lose it.
            start = p.lexed ? p.tok_pos : p.pos;
            start_line = p.lexed ? p.tok_line : p.line;
            const bool got = bc_parse_statement(st);
            flush_pending(st);
            if (!got)
                break;
            st.line = p.prev_line;
            // Each statement runs before the next is parsed, so the effects of earlier statements
            // stand even if a later one has a syntax error.
            run_main_function(st);
        }
    } catch (CalcNeedMore &) {
        // The statements before start have already run. Returning start lets the caller drop them
        // and keep the unfinished one, which is parsed again from its beginning; the queue is
        // cleared so that its messages do not appear twice.
        p.pending.clear();
        st.line = start_line;
        return start;
    } catch (CalcFailure &) {
        p.pending.clear();
        throw;
    }
    st.line = p.line;
    return text.size();
}

// ---- dc -------------------------------------------------------------------------------------------

bool long_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

// Translates dc text into instruction bytes in one pass. Numbers and strings go into side tables
// and the bytes carry their index. If the text ends inside a string or before a register name and
// more is set, CalcNeedMore leaves code half filled, so the caller must discard it.
void dc_compile(CalcState &st, std::string_view t, CalcCode &code, bool more)
{
    std::string &out = code.bytes;
    const size_t n = t.size();
    size_t i = 0;
    // Reads a register name at i and moves i past it. Arrays and plain registers have separate
    // name tables, so "sa" and ":a" refer to different things.
    auto reg = [&](bool array) -> uint32_t {
        // Blanks are skipped only with long names. Without them a blank, or even a newline, is
        // itself a one-byte register name.
        if (st.flags & CALC_OPT_X) {
            while (i < n && (t[i] == ' ' || t[i] == '\t'))
                i++;
        }
        if (i >= n) {
            if (more)
                throw CalcNeedMore{};
            calc_error("bad register name");
        }
        size_t len = 1;
        // A long name is a run of lower-case letters, digits and underscores: "sab_1" names
        // "ab_1". Another byte stands alone, so "sAb" names "A" and leaves "b" to be read as the
        // next command.
        if ((st.flags & CALC_OPT_X) && long_name_char(t[i])) {
            while (i + len < n && long_name_char(t[i + len]))
                len++;
        }
        std::string_view name = t.substr(i, len);
        i += len;
        return (array ? st.array_names : st.var_names).lookup(name);
    };
    while (i < n) {
        const char c = t[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            i++;
            continue;
        }
        if (c == '#') {
            while (i < n && t[i] != '\n')
                i++;
            continue;
        }
        // A to F count as digits whatever the input base, and '_' is the minus sign. A second
        // point ends the number, so "1.2.3" becomes 1.2 followed by .3.
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '.' || c == '_') {
            size_t j = i + (c == '_');
            bool dot = false;
            while (j < n) {
                const char d = t[j];
                if ((d >= '0' && d <= '9') || (d >= 'A' && d <= 'F')) {
                    j++;
                } else if (d == '.' && !dot) {
                    dot = true;
                    j++;
                } else {
                    break;
                }
            }
            // The text is kept unconverted, because an "i" command earlier in the same piece
            // changes the input base only when it runs.
            CalcConst k;
            k.text.assign(t.substr(i, j - i));
            code.consts.push_back(std::move(k));
            out += char(I_NUM);
            calc_emit_index(out, uint32_t(code.consts.size() - 1));
            i = j;
            continue;
        }
        // Finds the matching bracket by counting depth. For "[[a]b]" j ends at 6 and the stored
        // string is "[a]b", with the outer brackets removed and the inner ones kept.
        if (c == '[') {
            size_t j = i + 1;
            unsigned depth = 1;
            while (j < n && depth) {
                if (t[j] == '[')
                    depth++;
                else if (t[j] == ']')
                    depth--;
                j++;
            }
            if (depth) {
                if (more)
                    throw CalcNeedMore{};
                calc_error("unterminated string");
            }
            code.strings.push_back(CalcStrRef(std::string(t.substr(i + 1, j - i - 2))));
            out += char(I_STR);
            calc_emit_index(out, uint32_t(code.strings.size() - 1));
            i = j;
            continue;
        }
        // Steps past the command byte first, so the register and relation cases below start
        // reading at the byte after it.
        i++;
        uint8_t op;
        switch (c) {
        case '+': op = T_ADD; break;
        case '-': op = T_SUB; break;
        case '*': op = T_MUL; break;
        case '/': op = T_DIV; break;
        case '%': op = T_MOD; break;
        case '^': op = T_POW; break;
        case '~': op = I_DC_DIVMOD; break;
        case '|': op = I_DC_MODEXP; break;
        case 'v': op = I_SQRT; break;
        case 'p': case 'n': op = I_DC_PRINT; break;
        case 'P': op = I_DC_PRINT_POP; break;
        case 'a': op = I_DC_ASCII; break;
        case 'f': op = I_DC_PRINT_STACK; break;
        case 'c': op = I_DC_CLEAR; break;
        case 'd': op = I_DC_DUP; break;
        case 'r': op = I_DC_SWAP; break;
        case 'R': op = I_DC_DROP; break;
        case 'z': op = I_DC_DEPTH; break;
        case 'Z': op = I_LENGTH; break;
        case 'X': op = I_SCALE_OF; break;
        case 'k': op = I_DC_SET_SCALE; break;
        case 'i': op = I_DC_SET_IBASE; break;
        case 'o': op = I_DC_SET_OBASE; break;
        case 'K': op = I_SCALE; break;
        case 'I': op = I_IBASE; break;
        case 'O': op = I_OBASE; break;
        case 'x': op = I_DC_EXEC; break;
        case 'G': op = I_DC_EQUAL; break;
        case 'N': op = I_DC_NOT; break;
        case '(': op = I_DC_LESS; break;
        case '{': op = I_DC_LESS_EQ; break;
        case '?': op = I_DC_READ; break;
        case 'q': op = I_DC_QUIT; break;
        case 'Q': op = I_DC_QUIT_N; break;
        // These commands carry a register index after the opcode, so they emit both here and skip
        // the shared one-byte emit after the switch.
        case 's': case 'l': case 'S': case 'L': case ':': case ';': {
            const bool array = c == ':' || c == ';';
            const uint32_t id = reg(array);
            out += char(c == 's' ? I_DC_STORE : c == 'l' ? I_DC_LOAD : c == 'S' ? I_DC_PUSH_REG
                        : c == 'L' ? I_DC_POP_REG : c == ':' ? I_DC_ARRAY_STORE : I_DC_ARRAY_LOAD);
            calc_emit_index(out, id);
            continue;
        }
        case '=': case '<': case '>': case '!': {
            uint8_t rel;
            char r = c;
            if (c == '!') {
                // A '!' with no relation after it becomes an instruction holding the byte instead
                // of an error here, so the commands before it still get to run.
                if (i >= n || (t[i] != '=' && t[i] != '<' && t[i] != '>')) {
                    out += char(I_DC_BAD);
                    out += '!';
                    continue;
                }
                r = t[i++];
            }
            // The relation is 0 for '=', 2 for '<' and 4 for '>', plus 1 when negated: "!<" gives
            // 3.
            rel = uint8_t((r == '=' ? 0 : r == '<' ? 2 : 4) + (c == '!'));
            const uint32_t id = reg(false);
            uint32_t other = 0;
            // With long names a blank may come before the "e" ("e" is no
            // command of its own).
            size_t e = i;
            if (st.flags & CALC_OPT_X) {
                while (e < n && (t[e] == ' ' || t[e] == '\t'))
                    e++;
            }
            // The else register is stored as its index plus 1, which leaves 0 to mean that there
            // is none. For ">aeb" the bytes hold relation 4, the index of a, and the index of b
            // plus 1.
            if (e < n && t[e] == 'e') {
                i = e;
                i++;
                other = reg(false) + 1;
            }
            out += char(I_DC_COND);
            out += char(rel);
            calc_emit_index(out, id);
            calc_emit_index(out, other);
            continue;
        }
        default:
            out += char(I_DC_BAD);
            out += c;
            continue;
        }
        out += char(op);
    }
}

constexpr size_t CALC_READ_CHUNK = 65536;

// Returns 1 with a line, 0 at the end of input, and -1 when the line editor gives back 0, on which
// run_stdin drops the text gathered so far. Lines from the buffered path keep their newline,
// except a last one that has none.
int calc_read_line(CalcState &st, std::string &line)
{
    line.clear();
    if (st.tty_input) {
        if (!st.lineedit)
            st.lineedit = lineedit_state_new(LINEEDIT_HISTORY);
        char buf[1024];
        const int n = lineedit_read_line(st.lineedit, "", buf, sizeof buf);
        // The typed line has moved the cursor, so wrapping of the next output counts from column
        // 0.
        calc_printer.column = 0;
        if (n < 0)
            return 0;
        if (n == 0)
            return -1;
        line.assign(buf, size_t(n));
    } else {
        for (;;) {
            const size_t nl = st.in_buffer.find('\n', st.in_pos);
            if (nl != std::string::npos) {
                line.assign(st.in_buffer, st.in_pos, nl + 1 - st.in_pos);
                st.in_pos = nl + 1;
                break;
            }
            // The last line may lack a newline: what remains is handed out once, and the next call
            // returns 0.
            if (st.in_eof) {
                if (st.in_pos >= st.in_buffer.size())
                    return 0;
                line.assign(st.in_buffer, st.in_pos, std::string::npos);
                st.in_pos = st.in_buffer.size();
                break;
            }
            // Used bytes are removed only before a refill, so the buffer is shifted once per
            // refill and not once per line.
            st.in_buffer.erase(0, st.in_pos);
            st.in_pos = 0;
            if (!st.in_chunk)
                st.in_chunk.reset(static_cast<char *>(mem_alloc_pages_or_die(CALC_READ_CHUNK)));
            const ssize_t got = fd_read_retry(STDIN_FILENO, st.in_chunk.get(), CALC_READ_CHUNK);
            if (got < 0)
                msg_die("input error");
            if (got == 0)
                st.in_eof = true;
            else
                st.in_buffer.append(st.in_chunk.get(), size_t(got));
        }
    }
    // Checked after the line has been taken from the input, so an interactive session that
    // recovers from the error goes on with the next line.
    const long bad = find_non_text(line);
    if (bad >= 0)
        calc_error("illegal character 0x%02x", unsigned(uint8_t(line[size_t(bad)])));
    return 1;
}

namespace {

// Compiles the whole text before running any of it. A result of 0 therefore means that nothing
// ran, and the caller can offer the same text again with more added.
size_t dc_run_text(CalcState &st, std::string_view text, bool more)
{
    auto code = std::make_unique<CalcCode>();
    try {
        dc_compile(st, text, *code, more);
    } catch (CalcNeedMore &) {
        return 0;
    }
    // The plain pointer is taken before ownership moves into the frame. Moving the unique_ptr does
    // not move the CalcCode, and the frame keeps it alive while it runs.
    const CalcCode *c = code.get();
    const size_t depth = st.frames.size();
    st.frames.push_back({c, 0, uint32_t(st.stack.size()), NO_FUNC, {}, std::move(code)});
    calc_execute(st, depth);
    return text.size();
}

using TextRunner = size_t (*)(CalcState &, std::string_view, bool);

void run_text_pieces(CalcState &st, const std::string &text, TextRunner run);

void report_interrupt(CalcState &st)
{
    // Flushing stdout first puts results already computed ahead of the message on stderr.
    fflush(stdout);
    fputs("\ninterrupted execution\n", stderr);
    calc_unwind(st);
}

// A file: checked to be text, then run piece by piece so that messages
// name the line.
int run_file(CalcState &st, const char *name, TextRunner run)
{
    // A file that cannot be opened gives status 1 and lets the caller go on to the next; a file
    // that is not text raises an error instead.
    const int fd = fd_open_input_with_warning(name);
    if (fd < 0)
        return 1;
    size_t length = READ_WHOLE_LIMIT;
    char *raw = fd_read_whole_alloc(fd, &length);
    // Standard input stays open, because bc_applet goes on to read it after the files.
    if (fd != STDIN_FILENO)
        close(fd);
    if (!raw)
        msg_die("input error");
    std::string text(raw, length);
    free(raw);
    // The whole file is checked before any of it runs, so a binary file has no partial effect.
    if (find_non_text(text) >= 0)
        calc_error("file '%s' is not text", name);
    st.file_name = name;
    st.line = 1;
    try {
        run_text_pieces(st, text, run);
    } catch (CalcInterrupt &) {
        // At a terminal the interrupt abandons the file; reading goes on.
        if (!st.interactive)
            throw;
        report_interrupt(st);
    }
    st.file_name = nullptr;
    st.line = 0;
    return 0;
}

void run_text_pieces(CalcState &st, const std::string &text, TextRunner run)
{
    if (st.dc) {
        // Complete lines with balanced brackets, one piece at a time.
        size_t start = 0, end = 0;
        // The piece grows by a line until run accepts it. With "[1\n2]p\n" the first try, "[1\n",
        // returns 0, and the second covers both lines. At the last line more is false, so an open
        // bracket is reported instead of waited for.
        for (uint32_t line = 1; end < text.size(); line++) {
            const size_t nl = text.find('\n', end);
            end = nl == std::string::npos ? text.size() : nl + 1;
            st.line = line;
            if (run(st, std::string_view(text).substr(start, end - start), end < text.size()))
                start = end;
        }
    } else {
        // bc_run_text steps through the statements and counts lines itself, so it gets the whole
        // file at once.
        run(st, text, false);
    }
}

// Standard input, line by line; at a terminal an error or interrupt
// drops what was typed and reading goes on.
void run_stdin(CalcState &st, TextRunner run)
{
    std::string pending, line;
    st.line = 0;
    for (;;) {
        bool eof = false;
        try {
            const int r = calc_read_line(st, line);
            if (r < 0) {
                pending.clear();
                continue;
            }
            eof = r == 0;
            if (!eof)
                pending += line;
            // An interrupt while waiting for input has nothing to stop.
            calc_interrupt_flag = 0;
            if (eof && pending.empty())
                break;
            // At the end of input, leftover text runs once more with more set to false, so an
            // unfinished statement is reported and not silently lost.
            const size_t used = run(st, pending, !eof);
            pending.erase(0, used);
            st.line = 0;
        } catch (CalcFailure &) {
            // Without an interactive session the exception goes on to run_guarded, which turns it
            // into status 1.
            if (!st.interactive)
                throw;
            calc_unwind(st);
            pending.clear();
        } catch (CalcInterrupt &) {
            if (!st.interactive)
                throw;
            report_interrupt(st);
            pending.clear();
        }
        // Also reached after an error caught during the last run, where reading again would be
        // pointless.
        if (eof)
            break;
    }
}

// Sets the output's line length from a variable: bc takes n - 1, dc n.
void set_line_length(const char *variable, bool minus_one, uint32_t fallback)
{
    uint32_t len = fallback;
    const char *v = getenv(variable);
    if (v && *v) {
        char *end;
        errno = 0;
        long long n = strtoll(v, &end, 10);
        // A value with trailing text or out of range leaves the fallback in place. Zero or less
        // turns wrapping off. Otherwise "70" gives 69 for bc and 70 for dc, and a result below 2
        // falls back, as there would be no room for a digit beside the backslash.
        if (*end == '\0' && errno == 0) {
            if (n <= 0)
                len = 0;
            else {
                if (minus_one)
                    n--;
                len = n < 2 ? fallback : uint32_t(std::min<long long>(n, 0xffffffffLL));
            }
        }
    }
    calc_printer = CalcPrinter{};
    calc_printer.line_length = len;
}

// Order matters: "(main)" is registered first and is the function that run_main_function reaches
// as funcs[0]. calc_state points at the caller's local object, so run_guarded clears it before
// that object goes away.
void start_state(CalcState &st, const char *applet, bool dc)
{
    calc_state = &st;
    calc_interrupt_flag = 0;
    st.applet = applet;
    st.dc = dc;
    bc_function_id(st, "(main)");
    bc_function_id(st, "(read)");
    st.funcs[0]->defined = true;
    st.tty_input = isatty(STDIN_FILENO);
}

// Without an interactive session SIGINT keeps the disposition the process started with.
void start_interactive(CalcState &st)
{
    if (st.interactive)
        sig_set_handler_restarting(SIGINT, on_interrupt);
}

// Runs the applet's sources; an exit, a failure or an interrupt that
// ends the applet gives the status.
template <typename Body>
int run_guarded(CalcState &st, Body body)
{
    int status;
    try {
        status = body();
    } catch (CalcExit &e) {
        status = e.status;
    } catch (CalcFailure &) {
        status = 1;
    } catch (CalcInterrupt &) {
        status = 1;
    }
    // Done outside the try block and for every outcome caught above, so output made before a
    // failure is still flushed and checked.
    finish_output();
    if (st.interactive)
        signal(SIGINT, SIG_DFL);
    calc_state = nullptr;
    return status;
}

const char bc_long_options[] =
    OPT_LONG_NO_ARG("warn", "w")
    OPT_LONG_NO_ARG("version", "v")
    OPT_LONG_NO_ARG("standard", "s")
    OPT_LONG_NO_ARG("quiet", "q")
    OPT_LONG_NO_ARG("mathlib", "l")
    OPT_LONG_NO_ARG("interactive", "i");

}  // namespace

int bc_applet(int argc, char **argv)
{
    CalcState st;
    start_state(st, "bc", false);
    set_line_length("BC_LINE_LENGTH", true, 69);

    // The words of BC_ENV_ARGS come before the command line's arguments.
    std::vector<std::string> env_words;
    if (const char *env = getenv("BC_ENV_ARGS")) {
        // Words are split at blanks, tabs and newlines only. Quotes are ordinary characters, so a
        // word cannot contain a blank.
        const char *p = env;
        while (*p) {
            while (*p == ' ' || *p == '\t' || *p == '\n')
                p++;
            const char *w = p;
            while (*p && *p != ' ' && *p != '\t' && *p != '\n')
                p++;
            if (p > w)
                env_words.emplace_back(w, size_t(p - w));
        }
    }
    // These pointers refer into env_words, which must not grow from here on, since moving a short
    // string moves its characters. The closing null ends the loop over file names below.
    std::vector<char *> args;
    args.push_back(argv[0]);
    for (std::string &w : env_words)
        args.push_back(w.data());
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);

    st.flags = opt_parse_with_longopts(args.data(), CALC_OPTIONS, bc_long_options);
    if (getenv("POSIXLY_CORRECT"))
        st.flags |= CALC_OPT_S;
    if (st.flags & CALC_OPT_V) {
        print_banner("bc");
        return run_guarded(st, [] { return 0; });
    }
    // The -i option makes a session interactive even when input is not a terminal, but the banner
    // depends on the terminal alone.
    st.interactive = st.tty_input || (st.flags & CALC_OPT_I);
    if (st.tty_input && !(st.flags & CALC_OPT_Q))
        print_banner("bc");
    start_interactive(st);

    return run_guarded(st, [&] {
        int status = 0;
        // posix_off is raised just for the library, and the line is reset afterwards, because
        // bc_run_text leaves it at the library's last line.
        if (st.flags & CALC_OPT_L) {
            st.parser.posix_off = true;
            bc_run_text(st, bc_math_library, false);
            st.parser.posix_off = false;
            st.line = 0;
        }
        for (size_t i = size_t(optind); args[i]; i++)
            status |= run_file(st, args[i], bc_run_text);
        run_stdin(st, bc_run_text);
        return status;
    });
}

// Options take effect as getopt meets them and share one state: "-x" applies to the "-e" and "-f"
// texts after it, not to those before.
int dc_applet(int argc, char **argv)
{
    CalcState st;
    start_state(st, "dc", true);
    set_line_length("DC_LINE_LENGTH", false, 70);
    st.interactive = st.tty_input;
    start_interactive(st);

    return run_guarded(st, [&] {
        int status = 0;
        bool ran_any = false;
        // Zero makes getopt begin a fresh scan, whatever an earlier use left behind.
        optind = 0;
        opterr = 1;
        int c;
        while ((c = getopt(argc, argv, "e:f:x")) != -1) {
            switch (c) {
            case 'e':
                ran_any = true;
                dc_run_text(st, optarg, false);
                break;
            case 'f':
                ran_any = true;
                status |= run_file(st, optarg, dc_run_text);
                break;
            case 'x':
                st.flags |= CALC_OPT_X;
                break;
            default:
                applet_print_usage_exit();
            }
        }
        for (int i = optind; i < argc; i++) {
            ran_any = true;
            status |= run_file(st, argv[i], dc_run_text);
        }
        // Standard input is read only when no expression or file was given; a file that failed to
        // open still counts as given.
        if (!ran_any)
            run_stdin(st, dc_run_text);
        return status;
    });
}
