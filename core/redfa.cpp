// A fast matcher for the common regular expressions (awk's and grep's).
//
// Each expression is compiled twice: by the C library (which checks it,
// gives the error texts and the sub-matches of gensub) and, when it stays
// within plain POSIX extended syntax (a basic one is translated first),
// into a state machine here.  The machine is built lazily: sets of
// automaton states become deterministic states the first time a byte leads
// to them.  Both answer the same questions: is there a match, and where is
// the leftmost, longest one.  Anything outside the plain syntax
// (back-references, \` and \', collating elements, oddly placed
// operators) stays with the C library.  The anchors and the word tests
// (\b \B \< \>) are the machine's wherever they stand: the C library
// misreads them inside repeated groups (it finds "(a$){2}" in "aa").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "redfa.h"
#include "textscan.h"

namespace {

enum NodeKind : uint8_t { K_SET, K_CAT, K_ALT, K_STAR, K_PLUS, K_QUEST, K_REPEAT, K_ASSERT, K_EMPTY };

// The tests of a place between bytes: line start and end, and the word
// tests (word characters are letters, digits and '_').
enum Assertion : uint8_t { A_BOL, A_EOL, A_WORD_EDGE, A_NOT_WORD_EDGE, A_WORD_START, A_WORD_END };

struct Node {
    NodeKind kind;
    int set;       // K_SET: index into the sets; K_ASSERT: the Assertion
    int a, b;      // children
    int min, max;  // K_REPEAT (max -1: no limit)
};

struct ByteSet {
    uint32_t w[8];
    bool has(unsigned c) const { return w[c >> 5] >> (c & 31) & 1; }
    void add(unsigned c) { w[c >> 5] |= 1u << (c & 31); }
};

constexpr int MAX_NFA = 4000;
constexpr int MAX_DFA = 3000;
constexpr int MAX_DEPTH = 200;

enum StateKind : uint8_t { S_SET, S_SPLIT, S_EPS, S_ASSERT, S_MATCH };

struct NState {
    StateKind kind;
    int set;  // S_SET: index into the sets; S_ASSERT: the Assertion
    int out, out2;
};

// Parses the plain extended syntax into nodes; `ok` drops to false for
// anything this matcher leaves to the C library.
struct ReParser {
    const unsigned char *p;
    bool icase;
    bool ok = true;
    int depth = 0;
    std::vector<Node> nodes;
    std::vector<ByteSet> sets;

    int node(NodeKind k, int a = -1, int b = -1)
    {
        nodes.push_back(Node{k, -1, a, b, 0, 0});
        return int(nodes.size()) - 1;
    }

    int assertion(Assertion a)
    {
        const int n = node(K_ASSERT);
        nodes[size_t(n)].set = a;
        return n;
    }

    int set_node(ByteSet s)
    {
        if (icase)
            for (unsigned c = 'a'; c <= 'z'; c++)
                if (s.has(c) || s.has(c - 32)) {
                    s.add(c);
                    s.add(c - 32);
                }
        sets.push_back(s);
        int n = node(K_SET);
        nodes[n].set = int(sets.size()) - 1;
        return n;
    }

    int fail()
    {
        ok = false;
        return node(K_EMPTY);
    }

    int parse_alt()
    {
        if (++depth > MAX_DEPTH)
            return fail();
        int left = parse_concat();
        while (ok && *p == '|') {
            p++;
            int right = parse_concat();
            left = node(K_ALT, left, right);
        }
        depth--;
        return left;
    }

    // A concatenation; an empty one is left to the C library.
    int parse_concat()
    {
        int result = -1;
        while (ok && *p && *p != '|' && *p != ')') {
            int piece = parse_piece();
            result = result < 0 ? piece : node(K_CAT, result, piece);
        }
        if (result < 0)
            return fail();
        return result;
    }

    static bool is_quantifier(unsigned char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

    int parse_piece()
    {
        if (is_quantifier(*p))
            return fail();
        // A quantified anchor or word test is left to the C library.
        const bool anchor = *p == '^' || *p == '$' || (*p == '\\' && p[1] && strchr("bB<>", p[1]));
        int atom = parse_atom();
        if (!ok)
            return atom;
        if (is_quantifier(*p)) {
            if (anchor)
                return fail();
            const unsigned char q = *p++;
            if (q == '*') {
                atom = node(K_STAR, atom);
            } else if (q == '+') {
                atom = node(K_PLUS, atom);
            } else if (q == '?') {
                atom = node(K_QUEST, atom);
            } else {
                int min = 0, max;
                if (!read_count(&min))
                    return fail();
                max = min;
                if (*p == ',') {
                    p++;
                    if (*p == '}')
                        max = -1;
                    else if (!read_count(&max) || max < min)
                        return fail();
                }
                if (*p != '}')
                    return fail();
                p++;
                int r = node(K_REPEAT, atom);
                nodes[r].min = min;
                nodes[r].max = max;
                atom = r;
            }
            if (is_quantifier(*p))
                return fail();
        }
        return atom;
    }

    bool read_count(int *out)
    {
        if (*p < '0' || *p > '9')
            return false;
        int v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            if (v > 255)
                return false;
        }
        *out = v;
        return true;
    }

    int parse_atom()
    {
        const unsigned char c = *p;
        if (c == '(') {
            p++;
            if (*p == ')')
                return fail();
            int inner = parse_alt();
            if (*p != ')')
                return fail();
            p++;
            return inner;
        }
        // '^' and '$' anchor wherever they stand, inside groups too.
        if (c == '^') {
            p++;
            return assertion(A_BOL);
        }
        if (c == '$') {
            p++;
            return assertion(A_EOL);
        }
        if (c == '.') {
            p++;
            ByteSet s{};
            for (unsigned b = 1; b < 256; b++)
                s.add(b);
            return set_node(s);
        }
        if (c == '[')
            return parse_bracket();
        if (c == '\\') {
            const unsigned char d = p[1];
            static const char word_tests[] = "bB<>";
            static const Assertion word_kinds[] = {A_WORD_EDGE, A_NOT_WORD_EDGE, A_WORD_START,
                                                   A_WORD_END};
            if (d && strchr(word_tests, d)) {
                p += 2;
                return assertion(word_kinds[strchr(word_tests, d) - word_tests]);
            }
            // \w and \s, and \W and \S for the bytes outside them.
            if (d && strchr("wWsS", d)) {
                p += 2;
                ByteSet s{};
                add_class(&s, (d | 0x20) == 'w' ? "alnum" : "space", 5);
                if ((d | 0x20) == 'w')
                    s.add('_');
                if (d == 'W' || d == 'S')
                    for (int i = 0; i < 8; i++)
                        s.w[i] = ~s.w[i];
                return set_node(s);
            }
            // Other letters, digits and `' after a backslash are left to
            // the C library (back-references, buffer anchors).
            if (!d || (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') ||
                d >= 0x80 || strchr("`'", d))
                return fail();
            p += 2;
            ByteSet s{};
            s.add(d);
            return set_node(s);
        }
        if (c == ')')
            return fail();
        p++;
        ByteSet s{};
        s.add(c);
        return set_node(s);
    }

    int parse_bracket()
    {
        p++;
        bool negate = false;
        if (*p == '^') {
            negate = true;
            p++;
        }
        ByteSet s{};
        bool first = true;
        for (;;) {
            unsigned char c = *p;
            if (!c)
                return fail();
            if (c == ']' && !first) {
                p++;
                break;
            }
            first = false;
            if (c == '[' && (p[1] == '.' || p[1] == '='))
                return fail();
            if (c == '[' && p[1] == ':') {
                const char *name = reinterpret_cast<const char *>(p + 2);
                const char *end = strstr(name, ":]");
                if (!end)
                    return fail();
                if (!add_class(&s, name, size_t(end - name)))
                    return fail();
                p = reinterpret_cast<const unsigned char *>(end + 2);
                if (*p == '-' && p[1] != ']')
                    return fail();
                continue;
            }
            p++;
            if (*p == '-' && p[1] && p[1] != ']') {
                unsigned char hi = p[1];
                if (hi == '[' && (p[2] == '.' || p[2] == '=' || p[2] == ':'))
                    return fail();
                if (hi < c)
                    return fail();
                p += 2;
                for (unsigned b = c; b <= hi; b++)
                    s.add(b);
                continue;
            }
            s.add(c);
        }
        if (negate) {
            // Letters folded before negating, as the case-insensitive
            // set of the bracket is what is negated.
            if (icase)
                for (unsigned c = 'a'; c <= 'z'; c++)
                    if (s.has(c) || s.has(c - 32)) {
                        s.add(c);
                        s.add(c - 32);
                    }
            for (int i = 0; i < 8; i++)
                s.w[i] = ~s.w[i];
        }
        return set_node(s);
    }

    static bool add_class(ByteSet *s, const char *name, size_t len)
    {
        static const char *const names[] = {"alpha", "digit", "alnum", "upper", "lower", "space",
                                            "blank", "punct", "print", "graph", "cntrl", "xdigit"};
        int which = -1;
        for (int i = 0; i < 12; i++)
            if (strlen(names[i]) == len && memcmp(names[i], name, len) == 0)
                which = i;
        if (which < 0)
            return false;
        for (unsigned c = 0; c < 128; c++) {
            const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
            const bool digit = c >= '0' && c <= '9';
            const bool space = c == ' ' || (c >= 9 && c <= 13);
            const bool print = c >= 32 && c < 127;
            bool in = false;
            switch (which) {
            case 0: in = upper || lower; break;
            case 1: in = digit; break;
            case 2: in = upper || lower || digit; break;
            case 3: in = upper; break;
            case 4: in = lower; break;
            case 5: in = space; break;
            case 6: in = c == ' ' || c == '\t'; break;
            case 7: in = print && c != ' ' && !upper && !lower && !digit; break;
            case 8: in = print; break;
            case 9: in = print && c != ' '; break;
            case 10: in = c < 32 || c == 127; break;
            case 11: in = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); break;
            }
            if (in)
                s->add(c);
        }
        return true;
    }
};

}  // namespace

// What precedes a place in the text (a line start counts as a non-word
// byte for the word tests), and what follows it.
enum : uint8_t { C_LINE_START, C_WORD, C_OTHER };
enum : uint8_t { N_WORD, N_OTHER, N_END, N_UNKNOWN };

// A deterministic state's flags: a match ends here whatever follows; no
// automaton state is left; a match ends here only before some bytes; (a
// searching state) nothing is in progress and the bytes that cannot begin
// a match may be passed over.
enum : uint8_t { F_ACCEPT = 1, F_DEAD = 2, F_NEXT = 4, F_IDLE = 8 };
// Where a match ends here: before a word byte, another byte, the end.
enum : uint8_t { NA_WORD = 1, NA_OTHER = 2, NA_END = 4 };
// The places in a state's row: the flags, the NA_ bits, the transitions.
enum : size_t { ROW_FLAGS, ROW_ENDS, ROW_NEXT };

static inline bool word_byte(unsigned char c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

static inline uint8_t next_kind(unsigned char c) { return word_byte(c) ? N_WORD : N_OTHER; }

// Whether a test holds between prev and next (next is known).
static bool assertion_holds(int a, uint8_t prev, uint8_t next)
{
    const bool word_before = prev == C_WORD, word_after = next == N_WORD;
    switch (a) {
    case A_BOL:
        return prev == C_LINE_START;
    case A_EOL:
        return next == N_END;
    case A_WORD_EDGE:
        return word_before != word_after;
    case A_NOT_WORD_EDGE:
        return word_before == word_after;
    case A_WORD_START:
        return !word_before && word_after;
    case A_WORD_END:
        return word_before && !word_after;
    }
    return false;
}

// The same before the next byte is known: 1 holds, 0 fails, -1 depends
// on what follows.
static int assertion_before(int a, uint8_t prev)
{
    switch (a) {
    case A_BOL:
        return prev == C_LINE_START;
    case A_WORD_START:
        return prev == C_WORD ? 0 : -1;
    case A_WORD_END:
        return prev == C_WORD ? -1 : 0;
    default:
        return -1;
    }
}

struct ReDfa {
    std::vector<NState> nfa;
    std::vector<ByteSet> sets;
    int start;
    uint8_t cls[256];
    int nclasses;
    unsigned char rep[256];  // a byte of each class
    bool uses_bol = false;   // the expression has a '^'
    bool uses_word = false;  // and word tests

    // Deterministic states of one mode (anchored: a match must start at
    // the first byte; searching: a match may start anywhere).  A state is
    // a set of automaton states and what precedes the place it stands at;
    // the tests that depend on the next byte stay in the set until that
    // byte is read.
    struct Machine {
        std::vector<std::vector<int>> members;
        std::vector<uint8_t> context;      // C_LINE_START, C_WORD, C_OTHER
        // A row of `stride` numbers for each state: its F_ flags, its NA_
        // bits, then for each class of bytes where it leads: the row of
        // the state, -1 not made yet; while searching, -2 - the row of a
        // state with flags (the scan looks at flags only where there are
        // some).  A state's row starts at state * stride.
        std::vector<int> rows;
        std::unordered_map<std::string, int> ids;
        int starts[3] = {-1, -1, -1};  // by context
    };
    int stride;  // nclasses + ROW_NEXT
    Machine anchored, search;
    std::vector<int> start_sets[3];  // closure of the start by context
    bool broken = false;             // too many states: the C library takes over
    bool first[256];                 // bytes that can begin a match (away from a line start)
    int first_only;                  // the one such byte, or -1
    bool empty_mid;                  // a match can be empty away from a line start

    // ---- Automaton construction ----

    int add(StateKind k, int set = -1, int out = -1, int out2 = -1)
    {
        nfa.push_back(NState{k, set, out, out2});
        return int(nfa.size()) - 1;
    }

    int build(const std::vector<Node> &nodes, int n, int next)
    {
        if (int(nfa.size()) > MAX_NFA)
            return next;
        const Node &nd = nodes[n];
        switch (nd.kind) {
        case K_SET:
            return add(S_SET, nd.set, next);
        case K_CAT:
            return build(nodes, nd.a, build(nodes, nd.b, next));
        case K_ALT:
            return add(S_SPLIT, -1, build(nodes, nd.a, next), build(nodes, nd.b, next));
        case K_STAR: {
            const int s = add(S_SPLIT, -1, -1, next);
            const int body = build(nodes, nd.a, s);
            nfa[s].out = body;
            return s;
        }
        case K_PLUS: {
            const int s = add(S_SPLIT, -1, -1, next);
            const int body = build(nodes, nd.a, s);
            nfa[s].out = body;
            return body;
        }
        case K_QUEST:
            return add(S_SPLIT, -1, build(nodes, nd.a, next), next);
        case K_REPEAT: {
            int q = next;
            if (nd.max < 0) {
                const int s = add(S_SPLIT, -1, -1, next);
                nfa[s].out = build(nodes, nd.a, s);
                q = s;
            } else {
                for (int i = nd.min; i < nd.max; i++)
                    q = add(S_SPLIT, -1, build(nodes, nd.a, q), next);
            }
            for (int i = 0; i < nd.min; i++)
                q = build(nodes, nd.a, q);
            return q;
        }
        case K_ASSERT:
            if (nd.set == A_BOL)
                uses_bol = true;
            else if (nd.set != A_EOL)
                uses_word = true;
            return add(S_ASSERT, nd.set, next);
        case K_EMPTY:
            return next;
        }
        return next;
    }

    void make_classes()
    {
        memset(cls, 0, sizeof(cls));
        nclasses = 1;
        std::vector<ByteSet> splits = sets;
        if (uses_word) {
            // The word tests look at the class of the next byte.
            ByteSet word{};
            for (unsigned b = 0; b < 256; b++)
                if (word_byte(static_cast<unsigned char>(b)))
                    word.add(b);
            splits.push_back(word);
        }
        for (const ByteSet &s : splits) {
            // Split every class by membership in s.
            int remap[512];
            for (int i = 0; i < 512; i++)
                remap[i] = -1;
            int count = 0;
            uint8_t fresh[256];
            for (unsigned b = 0; b < 256; b++) {
                const int key = cls[b] * 2 + (s.has(b) ? 1 : 0);
                if (remap[key] < 0)
                    remap[key] = count++;
                fresh[b] = uint8_t(remap[key]);
            }
            memcpy(cls, fresh, sizeof(cls));
            nclasses = count;
        }
        for (int b = 255; b >= 0; b--)
            rep[cls[b]] = uint8_t(b);
    }

    // The context that tells apart what this expression can tell apart.
    uint8_t normal(uint8_t context) const
    {
        if (context == C_LINE_START && !uses_bol)
            return C_OTHER;
        if (context == C_WORD && !uses_word)
            return C_OTHER;
        return context;
    }

    // States reachable without consuming a byte at a place after prev and
    // before next; with next N_UNKNOWN the tests that depend on it stay in
    // the set unresolved.
    void closure(std::vector<int> &set, uint8_t prev, uint8_t next) const
    {
        std::vector<int> stack(set.begin(), set.end());
        std::vector<uint8_t> seen(nfa.size(), 0);
        set.clear();
        while (!stack.empty()) {
            const int s = stack.back();
            stack.pop_back();
            if (s < 0 || seen[size_t(s)])
                continue;
            seen[size_t(s)] = 1;
            const NState &st = nfa[size_t(s)];
            switch (st.kind) {
            case S_SPLIT:
                stack.push_back(st.out2);
                stack.push_back(st.out);
                break;
            case S_EPS:
                stack.push_back(st.out);
                break;
            case S_ASSERT: {
                const int holds = next == N_UNKNOWN ? assertion_before(st.set, prev)
                                                    : int(assertion_holds(st.set, prev, next));
                if (holds > 0)
                    stack.push_back(st.out);
                else if (holds < 0)
                    set.push_back(s);
                break;
            }
            default:
                set.push_back(s);
            }
        }
        std::sort(set.begin(), set.end());
    }

    bool reaches_match(std::vector<int> set, uint8_t prev, uint8_t next) const
    {
        closure(set, prev, next);
        for (int s : set)
            if (nfa[size_t(s)].kind == S_MATCH)
                return true;
        return false;
    }

    int intern(Machine &m, std::vector<int> &&set, uint8_t context)
    {
        std::string key(reinterpret_cast<const char *>(set.data()), set.size() * sizeof(int));
        key += char(context);
        auto it = m.ids.find(key);
        if (it != m.ids.end())
            return it->second;
        if (int(m.members.size()) >= MAX_DFA) {
            broken = true;
            return -1;
        }
        const int id = int(m.members.size());
        bool acc = false, pending = false;
        for (int s : set) {
            acc |= nfa[size_t(s)].kind == S_MATCH;
            pending |= nfa[size_t(s)].kind == S_ASSERT;
        }
        uint8_t ends = acc ? NA_WORD | NA_OTHER | NA_END : 0;
        if (!acc && pending) {
            if (reaches_match(set, context, N_WORD))
                ends |= NA_WORD;
            if (reaches_match(set, context, N_OTHER))
                ends |= NA_OTHER;
            if (reaches_match(set, context, N_END))
                ends |= NA_END;
        }
        uint8_t flags = acc ? F_ACCEPT : 0;
        // While searching, a match may still start after any byte.
        if (set.empty() && (&m == &anchored || (start_sets[normal(C_OTHER)].empty() &&
                                                start_sets[normal(C_WORD)].empty())))
            flags |= F_DEAD;
        if (!acc && (ends & (NA_WORD | NA_OTHER)))
            flags |= F_NEXT;
        m.rows.push_back(flags);
        m.rows.push_back(ends);
        m.rows.resize(m.rows.size() + size_t(nclasses), -1);
        m.context.push_back(context);
        m.members.push_back(std::move(set));
        m.ids.emplace(std::move(key), id);
        return id;
    }

    int step(Machine &m, int state, int c, bool searching)
    {
        const unsigned char b = rep[c];
        std::vector<int> here = m.members[size_t(state)];
        // The tests waiting for this byte are settled first.
        for (int s : here)
            if (nfa[size_t(s)].kind == S_ASSERT) {
                closure(here, m.context[size_t(state)], next_kind(b));
                break;
            }
        std::vector<int> next;
        for (int s : here) {
            const NState &st = nfa[size_t(s)];
            if (st.kind == S_SET && sets[size_t(st.set)].has(b))
                next.push_back(st.out);
        }
        const uint8_t context = normal(word_byte(b) ? C_WORD : C_OTHER);
        closure(next, context, N_UNKNOWN);
        if (searching) {
            const std::vector<int> &fresh = start_sets[context];
            next.insert(next.end(), fresh.begin(), fresh.end());
            std::sort(next.begin(), next.end());
            next.erase(std::unique(next.begin(), next.end()), next.end());
        }
        const int id = intern(m, std::move(next), context);
        if (id >= 0)
            m.rows[size_t(state) * size_t(stride) + ROW_NEXT + size_t(c)] =
                &m == &search && flags_of(m, id) ? -2 - id * stride : id * stride;
        return id;
    }

    // The state a match starts in after context (what the expression does
    // not tell apart shares one).
    int start_state(Machine &m, uint8_t context)
    {
        int &slot = m.starts[context];
        if (slot < 0) {
            const uint8_t c = normal(context);
            slot = c == context ? intern(m, std::vector<int>(start_sets[c]), c) : start_state(m, c);
        }
        return slot;
    }

    int &flags_of(Machine &m, int state)
    {
        return m.rows[size_t(state) * size_t(stride) + ROW_FLAGS];
    }

    inline int next_state(Machine &m, int state, unsigned char byte, bool searching)
    {
        const int c = cls[byte];
        const int row = m.rows[size_t(state) * size_t(stride) + ROW_NEXT + size_t(c)];
        if (row == -1)
            return step(m, state, c, searching);
        return (row >= 0 ? row : -2 - row) / stride;
    }

    // The row a byte of class c leads to from a row that has no transition
    // for it yet, for a scan that holds the rows (read again, as they may
    // have moved); -1 the machine gave up.
    int step_in_scan(Machine &m, int row, int c, bool searching, const int *&rows)
    {
        const int next = step(m, row / stride, c, searching);
        rows = m.rows.data();
        return next < 0 ? -1 : next * stride;
    }

    // Where a searching transition that is not a plain row leads: the row,
    // its flags in *f; -1 the machine gave up.
    inline ptrdiff_t follow(size_t row, int c, int next, const int *&rows, int *f)
    {
        if (next == -1 && (next = step_in_scan(search, int(row), c, true, rows)) < 0)
            return -1;
        const size_t to = next >= 0 ? unsigned(next) : unsigned(-2 - next);
        *f = rows[to + ROW_FLAGS];
        return ptrdiff_t(to);
    }

    // The end of the longest match that starts at p and ends at or before
    // limit (the bytes after it still count for '$' and the word tests);
    // -1 none, -2 the machine gave up.
    // (Inlined: re_dfa_find calls it at every place a match may start.)
    [[gnu::always_inline]] long longest_at(const unsigned char *t, size_t len, size_t p,
                                           size_t limit, bool notbol)
    {
        Machine &m = anchored;
        const int *rows = m.rows.data();
        // Every start state was made with the machine.
        const int context = p == 0 ? (notbol ? C_OTHER : C_LINE_START)
                            : uses_word && word_byte(t[p - 1]) ? C_WORD : C_OTHER;
        size_t r = size_t(stride) * size_t(m.starts[context]);
        long last = -1;
        size_t q = p;
        for (;;) {
            if (const int f = rows[r + ROW_FLAGS]) {
                if (f & F_DEAD)
                    return last;
                if ((f & F_ACCEPT) ||
                    (q < len && (rows[r + ROW_ENDS] & (word_byte(t[q]) ? NA_WORD : NA_OTHER))))
                    last = long(q);
            }
            if (q >= limit)
                break;
            const int c = cls[t[q]];
            int next = rows[r + ROW_NEXT + size_t(c)];
            if (next < 0 && (next = step_in_scan(m, int(r), c, false, rows)) < 0)
                return -2;
            r = unsigned(next);
            q++;
        }
        if (q == len && (rows[r + ROW_ENDS] & NA_END))
            last = long(len);
        return last;
    }
};

ReDfa *re_dfa_compile(const char *pattern, bool icase)
{
    ReParser parser;
    parser.p = reinterpret_cast<const unsigned char *>(pattern);
    parser.icase = icase;
    int root;
    if (!*pattern)
        root = parser.node(K_EMPTY);
    else
        root = parser.parse_alt();
    if (!parser.ok || *parser.p || parser.nodes.size() > 2000)
        return nullptr;
    auto *d = new ReDfa;
    d->sets = std::move(parser.sets);
    const int match = d->add(S_MATCH);
    d->start = d->build(parser.nodes, root, match);
    if (int(d->nfa.size()) > MAX_NFA) {
        delete d;
        return nullptr;
    }
    d->make_classes();
    d->stride = d->nclasses + ROW_NEXT;
    for (uint8_t context : {C_LINE_START, C_WORD, C_OTHER}) {
        d->start_sets[context] = {d->start};
        d->closure(d->start_sets[context], context, N_UNKNOWN);
    }
    // Every start state is made now: the scans take them as they are.
    for (ReDfa::Machine *machine : {&d->anchored, &d->search})
        for (uint8_t context : {C_LINE_START, C_WORD, C_OTHER})
            if (d->start_state(*machine, context) < 0) {
                delete d;
                return nullptr;
            }
    // Which bytes can begin a match away from a line start.
    ReDfa::Machine &m = d->anchored;
    d->empty_mid = false;
    memset(d->first, 0, sizeof(d->first));
    for (uint8_t context : {C_OTHER, C_WORD}) {
        const int s0 = m.starts[context];
        if (d->flags_of(m, s0) & (F_ACCEPT | F_NEXT))
            d->empty_mid = true;
        for (int c = 0; c < d->nclasses; c++) {
            const int t = d->next_state(m, s0, d->rep[c], false);
            if (t < 0) {
                delete d;
                return nullptr;
            }
            if (m.members[size_t(t)].empty())
                continue;
            for (unsigned b = 0; b < 256; b++)
                if (d->cls[b] == c)
                    d->first[b] = true;
        }
    }
    // The searching states where nothing is in progress, when a match
    // cannot be empty away from a line start: the scan passes over the
    // bytes that cannot begin one.  (No transition leads to them yet: one
    // records whether the state it leads to has flags.)
    if (!d->empty_mid)
        for (uint8_t context : {C_OTHER, C_WORD})
            d->flags_of(d->search, d->search.starts[context]) |= F_IDLE;
    d->first_only = -1;
    int count = 0;
    for (int b = 0; b < 256; b++)
        if (d->first[b]) {
            count++;
            d->first_only = b;
        }
    if (count != 1)
        d->first_only = -1;
    return d;
}

void re_dfa_free(ReDfa *d) { delete d; }

// The first position from i on whose byte can begin a match (len: none).
static inline size_t skip_to_first(const ReDfa *d, const unsigned char *t, size_t i, size_t len)
{
    if (i >= len)
        return len;
    if (d->first_only >= 0) {
        const void *hit = memchr(t + i, d->first_only, len - i);
        return hit ? size_t(static_cast<const unsigned char *>(hit) - t) : len;
    }
    while (i < len && !d->first[t[i]])
        i++;
    return i;
}

// 1 match, 0 none, -1 the machine gave up (ask the C library).
int re_dfa_test(ReDfa *d, const char *text, size_t len, bool notbol)
{
    if (d->broken)
        return -1;
    ReDfa::Machine &m = d->search;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    // Every start state was made with the machine.
    const size_t stride = size_t(d->stride);
    const int *rows = m.rows.data();
    size_t r = stride * size_t(m.starts[notbol ? C_OTHER : C_LINE_START]);
    const size_t idle = stride * size_t(m.starts[C_OTHER]);
    const size_t idle_word = stride * size_t(m.starts[C_WORD]);
    size_t i = 0;
    int f = rows[r + ROW_FLAGS];
    for (;;) {
        // Only the states that call for a look have flags.
        if (f) {
            if (f == F_IDLE) {
                // Nothing in progress: on to a byte that can begin a match.
                const size_t j = skip_to_first(d, t, i, len);
                if (j != i) {
                    r = idle_word != idle && word_byte(t[j - 1]) ? idle_word : idle;
                    i = j;
                }
            } else if (f & F_ACCEPT) {
                return 1;
            } else if (f & F_DEAD) {
                return 0;
            } else if (i < len &&
                       (rows[r + ROW_ENDS] & (word_byte(t[i]) ? NA_WORD : NA_OTHER))) {
                return 1;
            }
        }
        // On through the states without flags.
        int next = -1;
        while (i < len && (next = rows[r + ROW_NEXT + d->cls[t[i]]]) >= 0) {
            r = unsigned(next);
            i++;
        }
        if (i >= len)
            break;
        const ptrdiff_t to = d->follow(r, d->cls[t[i]], next, rows, &f);
        if (to < 0)
            return -1;
        r = size_t(to);
        i++;
    }
    return (rows[r + ROW_ENDS] & NA_END) ? 1 : 0;
}

// The leftmost-longest match starting at or after from: 1 with *so and
// *eo set, 0 none, -1 the machine gave up.
int re_dfa_find(ReDfa *d, const char *text, size_t len, size_t from, bool notbol, size_t *so,
                size_t *eo)
{
    if (d->broken)
        return -1;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    for (size_t p = from; p <= len; p++) {
        const bool bol = p == 0 && !notbol;
        if (!bol && !d->empty_mid)
            p = skip_to_first(d, t, p, len);
        const long end = d->longest_at(t, len, p, len, notbol);
        if (end == -2)
            return -1;
        if (end >= 0) {
            *so = p;
            *eo = size_t(end);
            return 1;
        }
    }
    return 0;
}

int re_dfa_longest_at(ReDfa *d, const char *text, size_t len, size_t at, size_t limit,
                      bool notbol, size_t *eo)
{
    if (d->broken)
        return -1;
    const long end =
        d->longest_at(reinterpret_cast<const unsigned char *>(text), len, at, limit, notbol);
    if (end < 0)
        return end == -2 ? -1 : 0;
    *eo = size_t(end);
    return 1;
}

bool re_basic_to_extended(const char *basic, std::string *extended)
{
    std::string out;
    const char *p = basic;
    // Where an expression starts ('*' is a plain character there, '^'
    // anchors): the pattern's start, after "\(" and "\|"; after an
    // anchoring '^' a '*' is plain and a '^' too.
    bool start = true, after_caret = false;
    while (*p) {
        const char c = *p++;
        const bool was_start = start, was_after_caret = after_caret;
        start = after_caret = false;
        if (c == '\\') {
            const char d = *p++;
            switch (d) {
            case '(':
                out += '(';
                start = true;
                continue;
            case ')':
                out += ')';
                continue;
            case '|':
                out += '|';
                start = true;
                continue;
            case '+':
            case '?':
                if (was_start || was_after_caret)
                    return false;
                out += d;
                continue;
            case '{': {
                if (was_start || was_after_caret)
                    return false;
                const char *close = strstr(p, "\\}");
                if (!close || close == p)
                    return false;
                out += '{';
                for (; p < close; p++) {
                    if (!((*p >= '0' && *p <= '9') || *p == ','))
                        return false;
                    out += *p;
                }
                out += '}';
                p = close + 2;
                continue;
            }
            default:
                // The word tests read the same in both syntaxes, but a
                // '^' or '*' after one is left to the C library.
                if (d && strchr("bB<>", d)) {
                    if (*p == '^' || *p == '*')
                        return false;
                    out += '\\';
                    out += d;
                    continue;
                }
                // \w \W \s \S read the same too.
                if (d && strchr("wWsS", d)) {
                    out += '\\';
                    out += d;
                    continue;
                }
                // Other letters, digits and `' are operators and
                // back-references; any other character stands for itself.
                if (!d || (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') ||
                    (d >= 'A' && d <= 'Z') || static_cast<unsigned char>(d) >= 0x80 ||
                    strchr("<>`'", d))
                    return false;
                out += '\\';
                out += d;
                continue;
            }
        }
        switch (c) {
        case '^':
            if (was_start) {
                out += '^';
                after_caret = true;
            } else {
                out += "\\^";
            }
            break;
        case '$':
            // An anchor at the end and before "\)" or "\|".
            if (!*p || (p[0] == '\\' && (p[1] == ')' || p[1] == '|')))
                out += '$';
            else
                out += "\\$";
            break;
        case '*':
            out += was_start || was_after_caret ? "\\*" : "*";
            break;
        case '+':
        case '?':
        case '{':
        case '}':
        case '|':
        case '(':
        case ')':
            out += '\\';
            out += c;
            break;
        case '[': {
            // A bracket expression reads the same in both syntaxes.
            const char *after = re_skip_bracket(p);
            if (!after)
                return false;
            out += '[';
            out.append(p, size_t(after - p));
            p = after;
            break;
        }
        default:
            out += c;
        }
    }
    *extended = std::move(out);
    return true;
}

std::string re_buffer_anchors(const char *pattern, bool extended)
{
    std::string out;
    // A basic '^' anchors at the start, after "\(" and after "\|"; a basic
    // '$' at the end, before "\)" and before "\|".  Extended ones always.
    bool caret_anchors = true;
    for (const char *p = pattern; *p;) {
        const char c = *p++;
        const bool at_start = caret_anchors;
        caret_anchors = false;
        if (c == '\\' && *p) {
            const char d = *p++;
            out += c;
            out += d;
            caret_anchors = !extended && (d == '(' || d == '|');
        } else if (c == '[') {
            // An unended bracket expression is the C library's to report.
            const char *after = re_skip_bracket(p);
            if (!after)
                after = p + strlen(p);
            out += c;
            out.append(p, size_t(after - p));
            p = after;
        } else if (c == '^' && (extended || at_start)) {
            out += "\\`";
        } else if (c == '$' &&
                   (extended || !*p || (p[0] == '\\' && (p[1] == ')' || p[1] == '|')))) {
            out += "\\'";
        } else {
            out += c;
        }
    }
    return out;
}
