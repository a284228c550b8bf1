// A fast matcher for the common regular expressions (awk's and grep's).
//
// Each expression is compiled twice: by the C library (which checks it,
// gives the error texts and the sub-matches of gensub) and, when it stays
// within plain POSIX extended syntax (a basic one is translated first),
// into a state machine here.  The
// machine is built lazily: sets of automaton states become deterministic
// states the first time a byte leads to them.  Both answer the same
// questions the same way: is there a match, and where is the leftmost,
// longest one.  Anything outside the plain syntax (back-references, word
// anchors, collating elements, oddly placed operators) stays with the C
// library.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "redfa.h"
#include "textscan.h"

namespace {

enum NodeKind : uint8_t { K_SET, K_CAT, K_ALT, K_STAR, K_PLUS, K_QUEST, K_REPEAT, K_BOL, K_EOL, K_EMPTY };

struct Node {
    NodeKind kind;
    int set;       // K_SET: index into the sets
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

enum StateKind : uint8_t { S_SET, S_SPLIT, S_EPS, S_BOL, S_EOL, S_MATCH };

struct NState {
    StateKind kind;
    int set;
    int out, out2;
};

// Parses the plain extended syntax into nodes; `ok` drops to false for
// anything this matcher leaves to the C library.
struct ReParser {
    const unsigned char *p;
    bool icase;
    bool ok = true;
    bool branch_start = false;
    int depth = 0;
    std::vector<Node> nodes;
    std::vector<ByteSet> sets;

    int node(NodeKind k, int a = -1, int b = -1)
    {
        nodes.push_back(Node{k, -1, a, b, 0, 0});
        return int(nodes.size()) - 1;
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
        branch_start = true;
        while (ok && *p && *p != '|' && *p != ')') {
            int piece = parse_piece();
            branch_start = false;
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
        const bool anchor = *p == '^' || *p == '$';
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
        // Anchors only where they plainly apply: "^" opening and "$" closing
        // a branch of the whole expression.  The C library reads anchors
        // inside groups in ways of its own; those stay with it.
        if (c == '^') {
            if (depth != 1 || !branch_start)
                return fail();
            p++;
            return node(K_BOL);
        }
        if (c == '$') {
            if (depth != 1 || (p[1] && p[1] != '|'))
                return fail();
            p++;
            return node(K_EOL);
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
            // Letters, digits and <>`' after a backslash are the C
            // library's word operators and back-references.
            if (!d || (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') ||
                d >= 0x80 || strchr("<>`'", d))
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

enum : uint8_t { F_ACCEPT = 1, F_DEAD = 2 };

struct ReDfa {
    std::vector<NState> nfa;
    std::vector<ByteSet> sets;
    int start;
    uint8_t cls[256];
    int nclasses;
    unsigned char rep[256];  // a byte of each class

    // Deterministic states of one mode (anchored: a match must start at
    // the first byte; searching: a match may start anywhere).
    struct Machine {
        std::vector<std::vector<int>> members;
        std::vector<uint8_t> accept;
        std::vector<uint8_t> flags;      // F_ACCEPT, F_DEAD
        std::vector<int8_t> end_accept;  // -1 not known yet
        std::vector<int> trans;          // state * nclasses + class; -1 unknown
        std::unordered_map<std::string, int> ids;
        int start_bol = -1, start_mid = -1;
    };
    Machine anchored, search;
    std::vector<int> start_mid_set;  // closure of the start away from a line start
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
        case K_BOL:
            return add(S_BOL, -1, next);
        case K_EOL:
            return add(S_EOL, -1, next);
        case K_EMPTY:
            return next;
        }
        return next;
    }

    void make_classes()
    {
        memset(cls, 0, sizeof(cls));
        nclasses = 1;
        for (const ByteSet &s : sets) {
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

    // States reachable without consuming a byte (line-start anchors pass
    // only when at_bol, line ends only when at_end).
    void closure(std::vector<int> &set, bool at_bol, bool at_end) const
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
            case S_BOL:
                if (at_bol)
                    stack.push_back(st.out);
                break;
            case S_EOL:
                set.push_back(s);
                if (at_end)
                    stack.push_back(st.out);
                break;
            default:
                set.push_back(s);
            }
        }
        std::sort(set.begin(), set.end());
    }

    int intern(Machine &m, std::vector<int> &&set)
    {
        std::string key(reinterpret_cast<const char *>(set.data()), set.size() * sizeof(int));
        auto it = m.ids.find(key);
        if (it != m.ids.end())
            return it->second;
        if (int(m.members.size()) >= MAX_DFA) {
            broken = true;
            return -1;
        }
        const int id = int(m.members.size());
        bool acc = false;
        for (int s : set)
            if (nfa[size_t(s)].kind == S_MATCH)
                acc = true;
        m.flags.push_back(uint8_t((acc ? F_ACCEPT : 0) | (set.empty() ? F_DEAD : 0)));
        m.members.push_back(std::move(set));
        m.accept.push_back(acc);
        m.end_accept.push_back(-1);
        m.trans.resize(m.trans.size() + size_t(nclasses), -1);
        m.ids.emplace(std::move(key), id);
        return id;
    }

    int step(Machine &m, int state, int c, bool searching)
    {
        std::vector<int> next;
        const unsigned char b = rep[c];
        for (int s : m.members[size_t(state)]) {
            const NState &st = nfa[size_t(s)];
            if (st.kind == S_SET && sets[size_t(st.set)].has(b))
                next.push_back(st.out);
        }
        closure(next, false, false);
        if (searching) {
            next.insert(next.end(), start_mid_set.begin(), start_mid_set.end());
            std::sort(next.begin(), next.end());
            next.erase(std::unique(next.begin(), next.end()), next.end());
        }
        const int id = intern(m, std::move(next));
        if (id >= 0)
            m.trans[size_t(state) * size_t(nclasses) + size_t(c)] = id;
        return id;
    }

    bool end_accepts(Machine &m, int state)
    {
        int8_t &e = m.end_accept[size_t(state)];
        if (e < 0) {
            std::vector<int> set = m.members[size_t(state)];
            closure(set, false, true);
            e = 0;
            for (int s : set)
                if (nfa[size_t(s)].kind == S_MATCH)
                    e = 1;
        }
        return e;
    }

    int start_state(Machine &m, bool at_bol)
    {
        int &slot = at_bol ? m.start_bol : m.start_mid;
        if (slot < 0) {
            std::vector<int> set{start};
            closure(set, at_bol, false);
            slot = intern(m, std::move(set));
        }
        return slot;
    }

    inline int next_state(Machine &m, int state, unsigned char byte, bool searching)
    {
        const int c = cls[byte];
        const int t = m.trans[size_t(state) * size_t(nclasses) + size_t(c)];
        return t >= 0 ? t : step(m, state, c, searching);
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
    d->start_mid_set = {d->start};
    d->closure(d->start_mid_set, false, false);
    // Which bytes can begin a match away from a line start.
    ReDfa::Machine &m = d->anchored;
    const int s0 = d->start_state(m, false);
    if (s0 < 0) {
        delete d;
        return nullptr;
    }
    d->empty_mid = m.accept[size_t(s0)];
    d->first_only = -1;
    for (int c = 0; c < d->nclasses; c++) {
        const int t = d->next_state(m, s0, d->rep[c], false);
        if (t < 0) {
            delete d;
            return nullptr;
        }
        const bool live = !m.members[size_t(t)].empty();
        for (unsigned b = 0; b < 256; b++)
            if (d->cls[b] == c)
                d->first[b] = live;
    }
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
    int s = d->start_state(m, !notbol);
    const int idle = d->start_state(m, false);
    if (s < 0 || idle < 0)
        return -1;
    const size_t nc = size_t(d->nclasses);
    const int *trans = m.trans.data();
    const uint8_t *flags = m.flags.data();
    const bool skip = !d->empty_mid;
    size_t i = 0;
    for (;;) {
        if (flags[s]) {
            if (flags[s] & F_ACCEPT)
                return 1;
            return 0;  // dead
        }
        if (s == idle && skip) {
            // Nothing in progress: on to a byte that can begin a match.
            i = skip_to_first(d, t, i, len);
        }
        if (i >= len)
            break;
        int next = trans[size_t(s) * nc + d->cls[t[i]]];
        if (next < 0) {
            next = d->step(m, s, d->cls[t[i]], true);
            if (next < 0)
                return -1;
            trans = m.trans.data();
            flags = m.flags.data();
        }
        s = next;
        i++;
    }
    return d->end_accepts(m, s) ? 1 : 0;
}

// The leftmost-longest match starting at or after from: 1 with *so and
// *eo set, 0 none, -1 the machine gave up.
int re_dfa_find(ReDfa *d, const char *text, size_t len, size_t from, bool notbol, size_t *so,
                 size_t *eo)
{
    if (d->broken)
        return -1;
    ReDfa::Machine &m = d->anchored;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    const size_t nc = size_t(d->nclasses);
    for (size_t p = from; p <= len; p++) {
        const bool bol = p == 0 && !notbol;
        if (!bol && !d->empty_mid)
            p = skip_to_first(d, t, p, len);
        int s = d->start_state(m, bol);
        if (s < 0)
            return -1;
        const int *trans = m.trans.data();
        const uint8_t *flags = m.flags.data();
        long last = (flags[s] & F_ACCEPT) ? long(p) : -1;
        size_t q = p;
        bool dead = false;
        while (q < len) {
            int next = trans[size_t(s) * nc + d->cls[t[q]]];
            if (next < 0) {
                next = d->step(m, s, d->cls[t[q]], false);
                if (next < 0)
                    return -1;
                trans = m.trans.data();
                flags = m.flags.data();
            }
            s = next;
            q++;
            if (flags[s]) {
                if (flags[s] & F_DEAD) {
                    dead = true;
                    break;
                }
                last = long(q);
            }
        }
        if (!dead && q == len && d->end_accepts(m, s))
            last = long(len);
        if (last >= 0) {
            *so = p;
            *eo = size_t(last);
            return 1;
        }
    }
    return 0;
}

bool re_basic_to_extended(const char *basic, std::string *extended)
{
    std::string out;
    const char *p = basic;
    // Where an expression starts ('*' is a plain character there, '^'
    // anchors): the pattern's start, after "\(", "\|" and an anchoring '^'.
    bool start = true;
    while (*p) {
        const char c = *p++;
        const bool was_start = start;
        start = false;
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
                if (was_start)
                    return false;
                out += d;
                continue;
            case '{': {
                if (was_start)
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
                // Letters, digits and <>`' are word operators and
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
                start = true;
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
            out += was_start ? "\\*" : "*";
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
