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
