#include "textscan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// ---- Counting ------------------------------------------------------------------

size_t mem_count_byte(const void *data, size_t length, unsigned char byte)
{
    const auto *p = static_cast<const unsigned char *>(data);
    size_t count = 0;
    while (length && reinterpret_cast<uintptr_t>(p) % sizeof(size_t)) {
        count += *p++ == byte;
        length--;
    }
    // A word at a time: after the xor, a byte is zero where the byte looked
    // for was; the high bit of each byte of `zero` says so, without carries
    // between bytes.  The flags are summed per byte lane (at most 255 words
    // between two foldings), then the lanes are added up.
    constexpr size_t ones = ~size_t(0) / 255;
    constexpr size_t highs = ones * 0x80;
    constexpr size_t low_lanes = ~size_t(0) / 0xffff * 0xff;  // 0x00ff00ff...
    constexpr size_t lane_ones = ~size_t(0) / 0xffff;         // 0x00010001...
    const size_t pattern = ones * byte;
    while (length >= sizeof(size_t)) {
        size_t lanes = 0;
        for (int k = 0; k < 255 && length >= sizeof(size_t); k++) {
            size_t w;
            memcpy(&w, p, sizeof w);
            w ^= pattern;
            const size_t zero = ~(((w & ~highs) + ~highs) | w) & highs;
            lanes += zero >> 7;
            p += sizeof(size_t);
            length -= sizeof(size_t);
        }
        const size_t pairs = (lanes & low_lanes) + ((lanes >> 8) & low_lanes);
        count += (pairs * lane_ones) >> (sizeof(size_t) * 8 - 16);
    }
    while (length--)
        count += *p++ == byte;
    return count;
}

// ---- Finding a text ------------------------------------------------------------

namespace {

unsigned char fold_byte(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// How common a byte is in ordinary text, lower is rarer: blanks and the
// common letters first.  Used to pick the byte of a text to look for.
unsigned byte_commonness(unsigned char c)
{
    static const char order[] = "etaoinshrdlcumwfgypbvkjxqz";
    c = fold_byte(c);
    if (c == ' ')
        return 40;
    if (const char *at = c ? strchr(order, c) : nullptr)
        return 30 - unsigned(at - order);
    if (c >= '0' && c <= '9')
        return 8;
    return 2;
}

bool equal_folded(const unsigned char *a, const unsigned char *b, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (fold_byte(a[i]) != fold_byte(b[i]))
            return false;
    }
    return true;
}

}  // namespace

bool mem_equal_text(const char *a, const char *b, size_t length, bool fold)
{
    if (!fold)
        return memcmp(a, b, length) == 0;
    return equal_folded(reinterpret_cast<const unsigned char *>(a),
                        reinterpret_cast<const unsigned char *>(b), length);
}

const char *mem_find_text(const char *text, size_t length, const char *needle,
                          size_t needle_length, bool fold)
{
    if (needle_length == 0)
        return text;
    if (needle_length > length)
        return nullptr;
    if (!fold)
        return static_cast<const char *>(memmem(text, length, needle, needle_length));

    // Look for the needle's rarest byte in both cases, then compare the rest.
    const auto *n = reinterpret_cast<const unsigned char *>(needle);
    size_t pick = 0;
    for (size_t i = 1; i < needle_length; i++) {
        if (byte_commonness(n[i]) < byte_commonness(n[pick]))
            pick = i;
    }
    const unsigned char lower = fold_byte(n[pick]);
    const unsigned char upper = lower >= 'a' && lower <= 'z' ? lower - 32 : lower;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *at = t + pick;
    const unsigned char *last = t + (length - needle_length) + pick;  // latest place of the byte
    // The two cases are looked for in windows that grow while nothing is
    // found, so that a case the text lacks is not searched for to the end
    // of a large buffer every time a match is asked for.
    size_t window = 256;
    while (at <= last) {
        const size_t span = std::min(window, size_t(last - at) + 1);
        const auto *hit = static_cast<const unsigned char *>(memchr(at, lower, span));
        if (upper != lower) {
            const size_t before = hit ? size_t(hit - at) : span;
            if (const void *u = memchr(at, upper, before))
                hit = static_cast<const unsigned char *>(u);
        }
        if (!hit) {
            at += span;
            if (window < (size_t(1) << 20))
                window *= 2;
            continue;
        }
        if (equal_folded(hit - pick, n, needle_length))
            return reinterpret_cast<const char *>(hit - pick);
        at = hit + 1;
    }
    return nullptr;
}

// ---- Texts inside every match --------------------------------------------------

// Past the bracket expression that starts at p (just after its '['), or
// NULL when it does not end.
const char *re_skip_bracket(const char *p)
{
    if (*p == '^')
        p++;
    if (*p == ']')
        p++;
    while (*p && *p != ']') {
        if (*p == '[' && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
            const char close[3] = {p[1], ']', '\0'};
            const char *end = strstr(p + 2, close);
            if (!end)
                return nullptr;
            p = end + 2;
        } else {
            p++;
        }
    }
    return *p ? p + 1 : nullptr;
}

namespace {

struct LiteralScan {
    std::string run;   // the plain characters met since the last break
    std::string best;  // the longest run so far
    bool plain;        // nothing but plain characters so far
    void end_run()
    {
        if (run.size() > best.size())
            best = run;
        run.clear();
    }
    // A repetition: the last plain character may be missing from a match.
    void repeat()
    {
        if (!run.empty())
            run.pop_back();
        end_run();
        plain = false;
    }
    void other()
    {
        end_run();
        plain = false;
    }
};

}  // namespace

std::vector<std::string> re_required_texts(const char *pattern, bool extended, bool *whole)
{
    // Escaped characters that stand for themselves.
    const char *const escaped_plain = extended ? ".[]*+?{}()|^$\\/" : ".[]*^$\\/";
    *whole = false;
    std::vector<std::string> texts;
    LiteralScan scan{"", "", true};
    bool several = false;
    auto end_branch = [&]() {
        scan.end_run();
        texts.push_back(scan.best);
        scan = LiteralScan{"", "", false};
    };

    const char *p = pattern;
    while (*p) {
        const char c = *p++;
        if (c == '\\') {
            const char d = *p;
            if (!d)
                return {};
            p++;
            if (strchr(escaped_plain, d)) {
                scan.run += d;
            } else if (!extended && d == '(') {
                // A group: its contents are not looked into.
                int depth = 1;
                while (*p && depth) {
                    if (p[0] == '\\' && p[1] == '(')
                        depth++;
                    else if (p[0] == '\\' && p[1] == ')')
                        depth--;
                    else if (p[0] == '[') {
                        if (!(p = re_skip_bracket(p + 1)))
                            return {};
                        continue;
                    }
                    p += p[0] == '\\' && p[1] ? 2 : 1;
                }
                if (depth)
                    return {};
                scan.other();
            } else if (!extended && d == '|') {
                end_branch();
                several = true;
            } else if (!extended && (d == '+' || d == '?')) {
                scan.repeat();
            } else if (!extended && d == '{') {
                scan.repeat();
                const char *close = strstr(p, "\\}");
                if (!close)
                    return {};
                p = close + 2;
            } else {
                scan.other();  // \w, \<, a back-reference...
            }
            continue;
        }
        if (extended && c == '(') {
            int depth = 1;
            while (*p && depth) {
                if (*p == '(')
                    depth++;
                else if (*p == ')')
                    depth--;
                else if (*p == '[') {
                    if (!(p = re_skip_bracket(p + 1)))
                        return {};
                    continue;
                } else if (*p == '\\' && p[1]) {
                    p++;
                }
                p++;
            }
            if (depth)
                return {};
            scan.other();
        } else if (extended && c == '|') {
            end_branch();
            several = true;
        } else if (c == '*' || (extended && (c == '+' || c == '?'))) {
            scan.repeat();
        } else if (extended && c == '{') {
            scan.repeat();
            const char *close = strchr(p, '}');
            if (!close)
                return {};
            p = close + 1;
        } else if (c == '[') {
            if (!(p = re_skip_bracket(p)))
                return {};
            scan.other();
        } else if (c == '.' || c == '^' || c == '$' || (extended && c == ')')) {
            scan.other();
        } else {
            scan.run += c;
        }
    }
    const bool plain = scan.plain && !several;
    end_branch();
    for (const std::string &t : texts) {
        if (t.empty())
            return {};
    }
    *whole = plain;
    return texts;
}

// ---- Several texts -----------------------------------------------------------

void text_set_reset(TextSet *set)
{
    for (TextSet::Entry &e : set->entries)
        e.searched = false;
}

const char *text_set_next(TextSet *set, const char *from, const char *end, bool *exact)
{
    const char *best = end;
    bool best_exact = false;
    for (TextSet::Entry &e : set->entries) {
        if (!e.searched || (e.found && e.found < from)) {
            e.found = from < end ? mem_find_text(from, size_t(end - from), e.text.data(),
                                                 e.text.size(), set->fold)
                                 : nullptr;
            e.searched = true;
        }
        if (e.found && (e.found < best || (e.found == best && e.exact && !best_exact))) {
            best = e.found;
            best_exact = e.exact;
        }
    }
    *exact = best_exact;
    return best;
}

// ---- Many texts at once ----------------------------------------------------------

// The automaton of Aho and Corasick over classes of bytes (the bytes of
// the texts, folded, each a class; every other byte class 0), its failure
// moves folded into a full table.  States are numbered so that those where
// a text ends come last; a state is kept as its offset in the table.
struct TextAutomaton {
    uint16_t cls[256];
    uint32_t nclasses;
    std::vector<uint32_t> trans;   // offset + class -> offset of the next state
    uint32_t out_base;             // offsets from here on: a text ends there
    std::vector<uint32_t> depth;   // by state: the length of the text read to it
    std::vector<uint32_t> length;  // by state: the text ending there, 0 none
    std::vector<int32_t> shorter;  // by state: the next state by suffix where a text ends
    size_t longest;                // the longest text's length
    bool has_empty;                // the empty text is one of them
    char delimiter;
};

namespace {

inline bool word_byte(unsigned char c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// Whether an occurrence of [start, stop) in the lines [from, end) stands as
// place asks.
inline bool text_stands(const TextAutomaton *a, const unsigned char *from,
                        const unsigned char *end, const unsigned char *start,
                        const unsigned char *stop, TextPlace place)
{
    if (place == TEXT_WORD)
        return (start == from || !word_byte(start[-1])) && (stop == end || !word_byte(*stop));
    if (place == TEXT_LINE) {
        const auto delimiter = static_cast<unsigned char>(a->delimiter);
        return (start == from || start[-1] == delimiter) && (stop == end || *stop == delimiter);
    }
    return true;
}

// Whether a text that ends at stop, reached in state (an offset), stands.
inline bool some_text_stands(const TextAutomaton *a, uint32_t state, const unsigned char *from,
                             const unsigned char *end, const unsigned char *stop,
                             TextPlace place)
{
    const uint32_t i = state / a->nclasses;
    for (int32_t t = a->length[i] ? int32_t(i) : a->shorter[i]; t >= 0; t = a->shorter[size_t(t)])
        if (text_stands(a, from, end, stop - a->length[size_t(t)], stop, place))
            return true;
    return false;
}

// The first place in [first, end] where the empty text stands in the
// lines [from, end), or NULL.
const unsigned char *empty_stands(const TextAutomaton *a, const unsigned char *from,
                                  const unsigned char *end, const unsigned char *first,
                                  TextPlace place)
{
    for (const unsigned char *p = first;; p++) {
        if (text_stands(a, from, end, p, p, place))
            return p;
        if (p == end)
            return nullptr;
    }
}

// -x: a line that is one of the texts, walked from its start while the
// automaton's state still holds every byte read.
bool line_is_text(const TextAutomaton *a, const unsigned char *line, size_t len)
{
    if (len == 0)
        return a->has_empty;
    if (len > a->longest)
        return false;
    uint32_t s = 0;
    for (size_t i = 0; i < len; i++) {
        s = a->trans[s + a->cls[line[i]]];
        if (a->depth[s / a->nclasses] != i + 1)
            return false;
    }
    return a->length[s / a->nclasses] == len;
}

}  // namespace

TextAutomaton *text_automaton_new(const std::vector<std::string> &texts, bool fold,
                                  char delimiter)
{
    auto *a = new TextAutomaton{};
    a->delimiter = delimiter;
    // No line holds the delimiter: a text that does is never found.
    std::vector<std::string> kept;
    for (const std::string &t : texts) {
        if (t.empty())
            a->has_empty = true;
        else if (t.find(delimiter) == std::string::npos)
            kept.push_back(t);
    }
    uint32_t n = 1;
    for (std::string &t : kept)
        for (char &c : t) {
            const unsigned char b = fold ? fold_byte(static_cast<unsigned char>(c)) : c;
            c = char(b);
            if (!a->cls[b])
                a->cls[b] = uint16_t(n++);
        }
    if (fold)
        for (unsigned c = 'A'; c <= 'Z'; c++)
            a->cls[c] = a->cls[c + 32];
    a->nclasses = n;
    // In order, each text adds the states past what it shares with the one
    // before: the table is made at its size at once.
    std::sort(kept.begin(), kept.end());
    size_t states = 1;
    for (size_t i = 0; i < kept.size(); i++) {
        size_t shared = 0;
        if (i > 0)
            while (shared < kept[i].size() && shared < kept[i - 1].size() &&
                   kept[i][shared] == kept[i - 1][shared])
                shared++;
        states += kept[i].size() - shared;
    }

    // The trie, then the failure moves breadth first, in the table itself
    // (as state numbers first).
    constexpr uint32_t NONE = UINT32_MAX;
    std::vector<uint32_t> &go = a->trans;
    go.assign(states * n, NONE);
    std::vector<uint32_t> depth(states), length(states);
    uint32_t made = 1;
    for (const std::string &t : kept) {
        size_t s = 0;
        for (unsigned char c : t) {
            uint32_t &next = go[s * n + a->cls[c]];
            if (next == NONE) {
                next = made++;
                depth[next] = depth[s] + 1;
            }
            s = next;
        }
        length[s] = uint32_t(t.size());
        a->longest = std::max(a->longest, t.size());
    }
    std::vector<uint32_t> fail(states, 0);
    std::vector<int32_t> shorter(states, -1);
    std::vector<uint32_t> queue;
    for (uint32_t c = 0; c < n; c++) {
        if (go[c] == NONE)
            go[c] = 0;
        else
            queue.push_back(go[c]);
    }
    for (size_t head = 0; head < queue.size(); head++) {
        const uint32_t s = queue[head];
        const size_t f = fail[s];
        shorter[s] = length[f] ? int32_t(f) : shorter[f];
        for (uint32_t c = 0; c < n; c++) {
            uint32_t &next = go[s * n + c];
            if (next == NONE) {
                next = go[f * n + c];
            } else {
                fail[next] = go[f * n + c];
                queue.push_back(next);
            }
        }
    }

    // States where no text ends first (the start among them), then the
    // others; the table holds offsets, its rows moved in place.
    std::vector<uint32_t> id(states);
    uint32_t count = 0;
    for (int out = 0; out < 2; out++) {
        if (out)
            a->out_base = count * n;
        for (size_t s = 0; s < states; s++)
            if ((length[s] || shorter[s] >= 0) == bool(out))
                id[s] = count++;
    }
    for (uint32_t &next : go)
        next = id[next] * n;
    std::vector<uint32_t> row(n);
    std::vector<bool> placed(states);
    for (size_t first = 0; first < states; first++) {
        if (placed[first])
            continue;
        std::copy_n(go.begin() + long(first * n), n, row.begin());
        for (size_t s = first;;) {
            placed[s] = true;
            s = id[s];
            std::swap_ranges(row.begin(), row.end(), go.begin() + long(s * n));
            if (s == first)
                break;
        }
    }
    a->depth.resize(states);
    a->length.resize(states);
    a->shorter.resize(states);
    for (size_t s = 0; s < states; s++) {
        a->depth[id[s]] = depth[s];
        a->length[id[s]] = length[s];
        a->shorter[id[s]] = shorter[s] < 0 ? -1 : int32_t(id[size_t(shorter[s])]);
    }
    return a;
}

void text_automaton_free(TextAutomaton *a) { delete a; }

const char *text_automaton_next(const TextAutomaton *a, const char *from, const char *end,
                                TextPlace place)
{
    const auto *p = reinterpret_cast<const unsigned char *>(from);
    const auto *stop = reinterpret_cast<const unsigned char *>(end);
    const auto *result = stop + 1;  // none yet
    if (a->has_empty) {
        if (const unsigned char *e = empty_stands(a, p, stop, p, place))
            result = e;
    }
    if (place == TEXT_LINE) {
        const auto delimiter = static_cast<unsigned char>(a->delimiter);
        for (const unsigned char *line = p; line < result && line < stop;) {
            const auto *le = static_cast<const unsigned char *>(
                memchr(line, delimiter, size_t(stop - line)));
            if (!le)
                le = stop;
            if (le > line && line_is_text(a, line, size_t(le - line)))
                return reinterpret_cast<const char *>(std::min(result, le));
            line = le + 1;
        }
    } else {
        const uint16_t *cls = a->cls;
        const uint32_t *trans = a->trans.data();
        const uint32_t out = a->out_base;
        const unsigned char *limit = std::min(result, stop);
        uint32_t s = 0;
        while (p < limit) {
            s = trans[s + cls[*p++]];
            if (s >= out && (place == TEXT_ANYWHERE ||
                             some_text_stands(a, s, reinterpret_cast<const unsigned char *>(from),
                                              stop, p, place)))
                return reinterpret_cast<const char *>(p);
        }
    }
    return result <= stop ? reinterpret_cast<const char *>(result) : nullptr;
}

bool text_automaton_find(const TextAutomaton *a, const char *line, size_t len, size_t from,
                         TextPlace place, size_t *so, size_t *eo)
{
    const auto *t = reinterpret_cast<const unsigned char *>(line);
    if (place == TEXT_LINE) {
        if (from > 0 || !line_is_text(a, t, len))
            return false;
        *so = 0;
        *eo = len;
        return true;
    }
    bool found = false;
    if (a->has_empty) {
        if (const unsigned char *e = empty_stands(a, t, t + len, t + from, place)) {
            *so = *eo = size_t(e - t);
            found = true;
        }
    }
    uint32_t s = 0;
    for (size_t q = from; q < len; q++) {
        // Nothing ending further on starts early enough to be chosen.
        if (found && q + 1 > *so + a->longest)
            break;
        s = a->trans[s + a->cls[t[q]]];
        if (s < a->out_base)
            continue;
        const uint32_t i = s / a->nclasses;
        for (int32_t k = a->length[i] ? int32_t(i) : a->shorter[i]; k >= 0;
             k = a->shorter[size_t(k)]) {
            const size_t start = q + 1 - a->length[size_t(k)];
            if (!text_stands(a, t, t + len, t + start, t + q + 1, place))
                continue;
            if (!found || start < *so || (start == *so && q + 1 > *eo)) {
                *so = start;
                *eo = q + 1;
                found = true;
            }
        }
    }
    return found;
}
