// diff: compare two files, or two directory trees, line by line and write
// the differences in unified format.
//
// Lines are reduced to hashes of their token sequences (the blank and case
// options act on the tokens), the longest common subsequence of the two
// hash sequences is found (see diff_compute_matches), and every match is
// checked again against the text before the hunks are written from the
// files' bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "treewalk.h"
#include "wrappers.h"

namespace {

constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("text", "a")
    OPT_LONG_NO_ARG("ignore-space-change", "b")
    OPT_LONG_NO_ARG("ignore-blank-lines", "B")
    OPT_LONG_NO_ARG("minimal", "d")
    OPT_LONG_NO_ARG("ignore-tab-expansion", "E")
    OPT_LONG_NO_ARG("ignore-case", "i")
    OPT_LONG_REQ_ARG("label", "L")
    OPT_LONG_NO_ARG("new-file", "N")
    OPT_LONG_NO_ARG("show-c-function", "p")
    OPT_LONG_NO_ARG("brief", "q")
    OPT_LONG_NO_ARG("recursive", "r")
    OPT_LONG_NO_ARG("report-identical-files", "s")
    OPT_LONG_REQ_ARG("starting-file", "S")
    OPT_LONG_NO_ARG("expand-tabs", "t")
    OPT_LONG_NO_ARG("initial-tab", "T")
    OPT_LONG_REQ_ARG("unified", "U")
    OPT_LONG_NO_ARG("ignore-all-space", "w");

constexpr char OPTIONS[] = "^abdiL:*NqrsS:tTU:+wupBE" "\0" "=2";
// DiffOption bits, in the order of the option string.
enum : OptionMask {
    OPT_TEXT = opt_bit(OPTIONS, 'a'),           // -a
    OPT_SPACE_CHANGE = opt_bit(OPTIONS, 'b'),   // -b
    OPT_MINIMAL = opt_bit(OPTIONS, 'd'),        // -d
    OPT_IGNORE_CASE = opt_bit(OPTIONS, 'i'),    // -i
    OPT_LABEL = opt_bit(OPTIONS, 'L'),          // -L
    OPT_NEW_FILE = opt_bit(OPTIONS, 'N'),       // -N
    OPT_BRIEF = opt_bit(OPTIONS, 'q'),          // -q
    OPT_RECURSIVE = opt_bit(OPTIONS, 'r'),      // -r
    OPT_IDENTICAL = opt_bit(OPTIONS, 's'),      // -s
    OPT_START = opt_bit(OPTIONS, 'S'),          // -S
    OPT_EXPAND_TABS = opt_bit(OPTIONS, 't'),    // -t
    OPT_INITIAL_TAB = opt_bit(OPTIONS, 'T'),    // -T
    OPT_UNIFIED = opt_bit(OPTIONS, 'U'),        // -U
    OPT_ALL_SPACE = opt_bit(OPTIONS, 'w'),      // -w
    OPT_U = opt_bit(OPTIONS, 'u'),              // -u
    OPT_C_FUNCTION = opt_bit(OPTIONS, 'p'),     // -p
    OPT_BLANK_LINES = opt_bit(OPTIONS, 'B'),    // -B
    OPT_TAB_EXPANSION = opt_bit(OPTIONS, 'E'),  // -E
};

// Token word of the line reader.
constexpr uint32_t TOKEN_CHAR = 0x1ff;    // the (folded) character
constexpr uint32_t TOKEN_EMPTY = opt_bit(OPTIONS, 'S');   // the line has ended: no character
constexpr uint32_t TOKEN_EOF = opt_bit(OPTIONS, 't');
constexpr uint32_t TOKEN_EOL = opt_bit(OPTIONS, 'T');
constexpr uint32_t TOKEN_SPACE = opt_bit(OPTIONS, 'U');  // inside a blank run (-b)

struct DiffLine {
    uint64_t offset;  // where the line starts
    uint32_t hash;    // 31 bits
};

// Each file is read a block at a time into a buffer of its own; seeks
// within the block read last are moves in the buffer.
constexpr size_t DIFF_BLOCK = 65536;

struct DiffFile {
    int fd;               // -1: none
    const char *name;     // for messages
    unsigned char *block;
    size_t length, at;    // bytes in the block, and the next one given
    uint64_t block_offset;  // where the block starts in the file
    uint64_t start;       // where the input began
    uint64_t end;         // offset after the last byte (after hashing)
    DiffLine *lines;      // lines[1..count]
    int count;
    size_t capacity;
};

struct DiffRegion {
    int first1, last1;  // removed lines of file 1 (first1 > last1: none)
    int first2, last2;  // added lines of file 2
};

struct DiffState {
    OptionMask opts;
    uint32_t status;        // bit 0: some difference (or trouble) was seen
    int context;
    const char *label1;
    const char *label2;
    const char *start_name;  // -S
    const char *other_dir;   // the other tree's root during a walk
    size_t prefix_length;    // of this tree's root, with its '/'
    char **names;            // relative names found by the walk
    size_t name_count;
    struct stat st1, st2;
    unsigned char *blocks[2];  // the two files' read buffers, page-aligned
};

DiffState g_diff;

bool opt(OptionMask bit) { return (g_diff.opts & bit) != 0; }

// Grows a vector of count elements to hold at least one more.
template <typename T> T *grow(T *vector, size_t *capacity, size_t count, size_t initial,
                              unsigned num, unsigned den)
{
    if (count < *capacity)
        return vector;
    size_t wanted = *capacity ? *capacity / den * num + 1 : initial;
    if (wanted <= count || wanted > SIZE_MAX / sizeof(T))
        msg_die_out_of_memory();
    *capacity = wanted;
    return static_cast<T *>(mem_realloc_or_die(vector, wanted * sizeof(T)));
}

// ---- Reading ------------------------------------------------------------------

[[noreturn]] void die_read_error(const DiffFile &f)
{
    msg_die_errno("can't read '%s'", f.name);
}

// The file offset of the next byte.
uint64_t diff_offset(const DiffFile &f) { return f.block_offset + f.at; }

// Reads the block after the current one; false at the end of the file.
bool diff_fill(DiffFile &f)
{
    f.block_offset += f.length;
    f.at = f.length = 0;
    const ssize_t got = fd_read_retry(f.fd, f.block, DIFF_BLOCK);
    if (got < 0)
        die_read_error(f);
    f.length = size_t(got);
    return got > 0;
}

inline int diff_getc(DiffFile &f)
{
    if (f.at == f.length && !diff_fill(f))
        return EOF;
    return f.block[f.at++];
}

void diff_seek(DiffFile &f, uint64_t offset)
{
    if (offset >= f.block_offset && offset - f.block_offset <= f.length) {
        f.at = size_t(offset - f.block_offset);
        return;
    }
    if (lseek(f.fd, off_t(offset), SEEK_SET) < 0)
        die_read_error(f);
    f.block_offset = offset;
    f.at = f.length = 0;
}

// Whether the options leave the text as it is (lines compare byte for byte).
bool diff_plain_text() { return !opt(OPT_IGNORE_CASE | OPT_ALL_SPACE | OPT_SPACE_CHANGE); }

bool is_blank(int c) { return c == EOF || c == ' ' || (c >= '\t' && c <= '\r'); }

// The next token of the current line.  Once a token carried TOKEN_EOL the
// line is over and every further call returns TOKEN_EMPTY without reading.
uint32_t diff_next_token(DiffFile &f, uint32_t previous)
{
    if (previous & TOKEN_EOL)
        return (previous & (TOKEN_EOF | TOKEN_EOL)) | TOKEN_EMPTY;
    uint32_t token = previous & TOKEN_SPACE;
    for (;;) {
        int c = diff_getc(f);
        const bool blank = is_blank(c);
        if (c == EOF)
            token |= TOKEN_EOF | TOKEN_EOL;
        else if (c == '\n')
            token |= TOKEN_EOL;
        if (opt(OPT_IGNORE_CASE) && c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        uint32_t ch = uint32_t(c) & TOKEN_CHAR;
        if (opt(OPT_ALL_SPACE) && blank) {
            if (token & TOKEN_EOL)
                return token | TOKEN_EMPTY;
            continue;
        }
        if (opt(OPT_SPACE_CHANGE)) {
            if (blank && (token & TOKEN_SPACE)) {
                if (token & TOKEN_EOL)
                    return token | TOKEN_EMPTY;
                continue;
            }
            if (blank) {
                ch = ' ';
                token |= TOKEN_SPACE;
            } else {
                token &= ~TOKEN_SPACE;
            }
        }
        return token | ch;
    }
}

void diff_add_line(DiffFile &f, uint64_t line_start, uint32_t hash)
{
    f.lines = grow(f.lines, &f.capacity, size_t(f.count) + 2, 100, 3, 2);
    f.count++;
    f.lines[f.count].offset = line_start;
    f.lines[f.count].hash = hash & 0x7fffffffu;
}

// The hashes of plain text: every byte of a line, its newline included,
// or the end of the file's mark for a last line without one.
void diff_hash_plain(DiffFile &f)
{
    uint64_t line_start = diff_offset(f);
    uint32_t hash = 0;
    for (;;) {
        if (f.at == f.length && !diff_fill(f)) {
            if (diff_offset(f) != line_start)
                diff_add_line(f, line_start, hash * 127 + (uint32_t(EOF) & TOKEN_CHAR));
            break;
        }
        const unsigned char *p = f.block + f.at, *end = f.block + f.length;
        const auto *newline = static_cast<const unsigned char *>(memchr(p, '\n', size_t(end - p)));
        const unsigned char *stop = newline ? newline + 1 : end;
        for (; p < stop; p++)
            hash = hash * 127 + *p;
        f.at = size_t(stop - f.block);
        if (newline) {
            diff_add_line(f, line_start, hash);
            line_start = diff_offset(f);
            hash = 0;
        }
    }
    f.end = diff_offset(f);
}

// Reads every line of f from its start, recording offsets and hashes.
void diff_hash_file(DiffFile &f)
{
    f.count = 0;
    if (diff_plain_text())
        return diff_hash_plain(f);
    for (;;) {
        const uint64_t line_start = diff_offset(f);
        uint32_t hash = 0;
        uint32_t token = 0;
        for (;;) {
            token = diff_next_token(f, token);
            if (token & TOKEN_EMPTY)
                break;
            hash = hash * 127 + (token & TOKEN_CHAR);
        }
        if (diff_offset(f) == line_start)
            break;  // only the end of the file was left
        diff_add_line(f, line_start, hash);
        if (token & TOKEN_EOF)
            break;
    }
    f.end = diff_offset(f);
}

uint64_t diff_line_length(const DiffFile &f, int line)
{
    return (line < f.count ? f.lines[line + 1].offset : f.end) - f.lines[line].offset;
}

bool diff_lines_equal(DiffFile &a, int line_a, DiffFile &b, int line_b)
{
    diff_seek(a, a.lines[line_a].offset);
    diff_seek(b, b.lines[line_b].offset);
    if (diff_plain_text()) {
        // The same bytes, so the same newline or the same lack of one.
        uint64_t left = diff_line_length(a, line_a);
        if (left != diff_line_length(b, line_b))
            return false;
        while (left) {
            if ((a.at == a.length && !diff_fill(a)) || (b.at == b.length && !diff_fill(b)))
                return false;  // the file changed under us
            const size_t n = size_t(std::min<uint64_t>(left, std::min(a.length - a.at, b.length - b.at)));
            if (memcmp(a.block + a.at, b.block + b.at, n) != 0)
                return false;
            a.at += n;
            b.at += n;
            left -= n;
        }
        return true;
    }
    uint32_t ta = 0, tb = 0;
    for (;;) {
        ta = diff_next_token(a, ta);
        tb = diff_next_token(b, tb);
        if ((ta ^ tb) & (TOKEN_CHAR | TOKEN_EMPTY))
            return false;
        if (ta & TOKEN_EMPTY)
            return true;
    }
}

// ---- Matching -----------------------------------------------------------------

// The longest common subsequence of the two hash sequences is found with
// the O(ND) method that searches from both ends for the middle of an
// edit script and divides the problem there.  When a division costs too
// much (many changes among lines that recur), the furthest point reached
// is taken instead: the script may then be longer than the shortest one,
// but the work stays near linear.  -d never cuts the search short.

struct MatchJob {
    const uint32_t *a;  // file 1's hashes, a[0] for line 1
    const uint32_t *b;
    int *forward;       // furthest x on each diagonal, indexed by x - y + offset
    int *backward;
    int offset;
    int too_expensive;  // cost after which the search settles for the best so far
    int *J;             // J[i + 1] = j + 1 for a match of a[i] and b[j]
};

struct Split {
    int x, y;
};

// The middle of an edit script for a[x0, x1) and b[y0, y1), which start
// and end with lines that differ.
Split diff_find_split(MatchJob &job, int x0, int x1, int y0, int y1)
{
    int *const fd = job.forward + job.offset;
    int *const bd = job.backward + job.offset;
    const uint32_t *const a = job.a, *const b = job.b;
    const int dmin = x0 - y1, dmax = x1 - y0;   // the diagonals there are
    const int fmid = x0 - y0, bmid = x1 - y1;   // where each search starts
    int fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = (fmid - bmid) & 1;
    fd[fmid] = x0;
    bd[bmid] = x1;
    for (int cost = 1;; cost++) {
        // One more step forward on every diagonal reached so far.
        if (fmin > dmin)
            fd[--fmin - 1] = -1;
        else
            fmin++;
        if (fmax < dmax)
            fd[++fmax + 1] = -1;
        else
            fmax--;
        for (int d = fmax; d >= fmin; d -= 2) {
            const int low = fd[d - 1], high = fd[d + 1];
            int x = low >= high ? low + 1 : high;
            int y = x - d;
            while (x < x1 && y < y1 && a[x] == b[y]) {
                x++;
                y++;
            }
            fd[d] = x;
            if (odd && bmin <= d && d <= bmax && bd[d] <= x)
                return {x, y};
        }
        // And backward.
        if (bmin > dmin)
            bd[--bmin - 1] = INT32_MAX;
        else
            bmin++;
        if (bmax < dmax)
            bd[++bmax + 1] = INT32_MAX;
        else
            bmax--;
        for (int d = bmax; d >= bmin; d -= 2) {
            const int low = bd[d - 1], high = bd[d + 1];
            int x = low < high ? low : high - 1;
            int y = x - d;
            while (x > x0 && y > y0 && a[x - 1] == b[y - 1]) {
                x--;
                y--;
            }
            bd[d] = x;
            if (!odd && fmin <= d && d <= fmax && x <= fd[d])
                return {x, y};
        }
        if (cost < job.too_expensive)
            continue;
        // Too costly: divide where one of the searches got furthest.
        int forward_best = -1, forward_x = x0;
        for (int d = fmax; d >= fmin; d -= 2) {
            int x = std::min(fd[d], x1), y = x - d;
            if (y > y1) {
                x = y1 + d;
                y = y1;
            }
            if (x + y > forward_best) {
                forward_best = x + y;
                forward_x = x;
            }
        }
        int backward_best = INT32_MAX, backward_x = x1;
        for (int d = bmax; d >= bmin; d -= 2) {
            int x = std::max(x0, bd[d]), y = x - d;
            if (y < y0) {
                x = y0 + d;
                y = y0;
            }
            if (x + y < backward_best) {
                backward_best = x + y;
                backward_x = x;
            }
        }
        if ((x1 + y1) - backward_best < forward_best - (x0 + y0))
            return {forward_x, forward_best - forward_x};
        return {backward_x, backward_best - backward_x};
    }
}

void diff_match_range(MatchJob &job, int x0, int x1, int y0, int y1)
{
    for (;;) {
        while (x0 < x1 && y0 < y1 && job.a[x0] == job.b[y0]) {
            job.J[x0 + 1] = y0 + 1;
            x0++;
            y0++;
        }
        while (x1 > x0 && y1 > y0 && job.a[x1 - 1] == job.b[y1 - 1]) {
            x1--;
            y1--;
            job.J[x1 + 1] = y1 + 1;
        }
        if (x0 == x1 || y0 == y1)
            return;  // what is left is all removed or all added
        const Split split = diff_find_split(job, x0, x1, y0, y1);
        if ((split.x == x0 && split.y == y0) || (split.x == x1 && split.y == y1))
            return;  // no way to divide: the rest is changed
        // The smaller half by recursion, the other in this loop.
        if (split.x - x0 + split.y - y0 < x1 - split.x + y1 - split.y) {
            diff_match_range(job, x0, split.x, y0, split.y);
            x0 = split.x;
            y0 = split.y;
        } else {
            diff_match_range(job, split.x, x1, split.y, y1);
            x1 = split.x;
            y1 = split.y;
        }
    }
}

// J[0..n+1]: J[i] is the line of file 2 matched to line i of file 1, 0 for
// none; J[0] = 0 and J[n + 1] = m + 1.
int *diff_compute_matches(DiffFile &f1, DiffFile &f2)
{
    const int n = f1.count, m = f2.count;
    int *J = static_cast<int *>(mem_alloc_zeroed_or_die((size_t(n) + 2) * sizeof(int)));
    J[n + 1] = m + 1;

    uint32_t *a = static_cast<uint32_t *>(mem_alloc_or_die((size_t(n) + 1) * sizeof(uint32_t)));
    uint32_t *b = static_cast<uint32_t *>(mem_alloc_or_die((size_t(m) + 1) * sizeof(uint32_t)));
    for (int i = 0; i < n; i++)
        a[i] = f1.lines[i + 1].hash;
    for (int j = 0; j < m; j++)
        b[j] = f2.lines[j + 1].hash;
    const size_t diagonals = size_t(n) + size_t(m) + 3;
    MatchJob job{a, b, nullptr, nullptr, m + 1, INT32_MAX, J};
    job.forward = static_cast<int *>(mem_alloc_or_die(diagonals * sizeof(int)));
    job.backward = static_cast<int *>(mem_alloc_or_die(diagonals * sizeof(int)));
    if (!opt(OPT_MINIMAL)) {
        // About the square root of the size, and no less than 4096.
        int limit = 1;
        for (size_t d = diagonals; d; d >>= 2)
            limit <<= 1;
        job.too_expensive = std::max(4096, limit);
    }
    diff_match_range(job, 0, n, 0, m);
    free(job.forward);
    free(job.backward);
    free(a);
    free(b);

    // A hash says little; the text decides.
    for (int i = 1; i <= n; i++)
        if (J[i] && !diff_lines_equal(f1, i, f2, J[i]))
            J[i] = 0;
    return J;
}

// ---- Writing ------------------------------------------------------------------

void diff_print_lines(DiffFile &f, int first, int last, char prefix)
{
    for (int line = first; line <= last; line++) {
        diff_seek(f, f.lines[line].offset);
        putchar_unlocked(prefix);
        if (opt(OPT_INITIAL_TAB))
            putchar_unlocked('\t');
        if (!opt(OPT_EXPAND_TABS)) {
            // The line's bytes as they lie in the blocks.
            for (;;) {
                if (f.at == f.length && !diff_fill(f)) {
                    fputs_unlocked("\n\\ No newline at end of file\n", stdout);
                    break;
                }
                const unsigned char *p = f.block + f.at;
                const size_t left = f.length - f.at;
                const void *newline = memchr(p, '\n', left);
                const size_t n = newline ? size_t(static_cast<const unsigned char *>(newline) - p) + 1
                                         : left;
                fwrite_unlocked(p, 1, n, stdout);
                f.at += n;
                if (newline)
                    break;
            }
            continue;
        }
        unsigned column = 0;
        for (;;) {
            const int c = diff_getc(f);
            if (c == EOF) {
                fputs_unlocked("\n\\ No newline at end of file\n", stdout);
                break;
            }
            if (c == '\t') {
                do
                    putchar_unlocked(' ');
                while (++column % 8);
                continue;
            }
            putchar_unlocked(c);
            column++;
            if (c == '\n')
                break;
        }
    }
}

// The changed regions J describes, in order; *count gets their number.
DiffRegion *diff_find_regions(const int *J, int n, int m, size_t *count)
{
    DiffRegion *regions = nullptr;
    size_t capacity = 0;
    *count = 0;
    int i = 1;
    int matched2 = 0;  // the file-2 line of the last match
    while (i <= n + 1) {
        while (i <= n && J[i] == matched2 + 1)
            matched2 = J[i++];
        int last1 = i - 1;
        while (last1 < n && J[last1 + 1] == 0)
            last1++;
        const int next2 = last1 < n ? J[last1 + 1] : m + 1;
        if (last1 >= i || next2 - 1 > matched2) {
            regions = grow(regions, &capacity, *count, 16, 2, 1);
            regions[(*count)++] = {i, last1, matched2 + 1, next2 - 1};
        }
        matched2 = next2;
        i = last1 + 2;
    }
    return regions;
}

bool region_all_empty(const DiffRegion &r, const DiffFile &f1, const DiffFile &f2)
{
    for (int i = r.first1; i <= r.last1; i++)
        if (diff_line_length(f1, i) > 1)
            return false;
    for (int i = r.first2; i <= r.last2; i++)
        if (diff_line_length(f2, i) > 1)
            return false;
    return true;
}

void print_range(char sign, int first, int last)
{
    const int count = last - first + 1;
    printf(" %c%d", sign, count == 0 ? first - 1 : first);
    if (count != 1)
        printf(",%d", count);
}

// Writes the header and the hunks (unless -q); true when there was a hunk
// to write.
bool diff_write_hunks(DiffFile &f1, DiffFile &f2, const int *J, const char *label1,
                      const char *label2)
{
    bool header_written = false;
    size_t count;
    DiffRegion *regions = diff_find_regions(J, f1.count, f2.count, &count);
    const int context = g_diff.context;
    bool any = false;
    for (size_t first = 0; first < count;) {
        size_t last = first;
        while (last + 1 < count &&
               int64_t(regions[last + 1].first1) - regions[last].last1 - 1 <= 2 * int64_t(context))
            last++;
        bool wanted = true;
        if (opt(OPT_BLANK_LINES)) {
            wanted = false;
            for (size_t r = first; r <= last && !wanted; r++)
                wanted = !region_all_empty(regions[r], f1, f2);
        }
        if (wanted) {
            any = true;
            if (opt(OPT_BRIEF))
                break;
            const DiffRegion &a = regions[first], &z = regions[last];
            const int start1 = std::max(1, a.first1 - context);
            const int end1 = int(std::min<int64_t>(f1.count, int64_t(z.last1) + context));
            const int start2 = std::max(1, a.first2 - context);
            const int end2 = int(std::min<int64_t>(f2.count, int64_t(z.last2) + context));
            if (!header_written)
                printf("--- %s\n+++ %s\n", label1, label2);
            header_written = true;
            fputs_unlocked("@@", stdout);
            print_range('-', start1, end1);
            print_range('+', start2, end2);
            fputs_unlocked(" @@\n", stdout);
            diff_print_lines(f1, start1, a.first1 - 1, ' ');
            for (size_t r = first; r <= last; r++) {
                diff_print_lines(f1, regions[r].first1, regions[r].last1, '-');
                diff_print_lines(f2, regions[r].first2, regions[r].last2, '+');
                const int upto = r < last ? regions[r + 1].first1 - 1 : end1;
                diff_print_lines(f1, regions[r].last1 + 1, upto, ' ');
            }
        }
        first = last + 1;
    }
    free(regions);
    return any;
}

// ---- File pairs ---------------------------------------------------------------

// Opens name for the comparison; false (after a warning) when it cannot be.
bool diff_open(DiffFile &f, const char *name, unsigned char *block)
{
    f = DiffFile{};
    f.fd = -1;
    f.name = name;
    int fd;
    if (strcmp(name, "-") == 0) {
        fd = STDIN_FILENO;
    } else if (opt(OPT_NEW_FILE)) {
        fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fd = fd_open_or_die("/dev/null", O_RDONLY | O_CLOEXEC);
    } else {
        fd = fd_open_with_warning(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
    }
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0 && errno == ESPIPE) {
        // A pipe cannot be read twice: keep a private copy.
        char temp_name[] = "/tmp/difXXXXXX";
        const int temp = fd_make_temp_or_die(temp_name);
        unlink(temp_name);
        if (fd_copy_until_eof(fd, temp) < 0)
            msg_die_silently();
        if (fd != STDIN_FILENO)
            close(fd);
        fd = temp;
        here = fd_seek_or_die(fd, 0, SEEK_SET);
    } else if (here < 0) {
        here = 0;
    }
    if (fd == STDIN_FILENO)
        fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        msg_die_errno_text("dup");
    f.fd = fd;
    f.block = block;
    f.start = f.block_offset = uint64_t(here);
    return true;
}

void diff_close(DiffFile &f)
{
    if (f.fd >= 0)
        close(f.fd);
    free(f.lines);
    f = DiffFile{};
    f.fd = -1;
}

// Copies up to size bytes of f into out; fewer only at the end of the file.
size_t diff_read(DiffFile &f, unsigned char *out, size_t size)
{
    size_t done = 0;
    while (done < size && (f.at < f.length || diff_fill(f))) {
        const size_t n = std::min(size - done, f.length - f.at);
        memcpy(out + done, f.block + f.at, n);
        f.at += n;
        done += n;
    }
    return done;
}

// Reads both files side by side: 0 when they are byte for byte the same,
// 2 when one holds a NUL byte (and -a is not given), else 1.
int diff_quick_compare(DiffFile &f1, DiffFile &f2)
{
    unsigned char block1[512], block2[512];
    bool differ = false, binary = false;
    for (;;) {
        const size_t got1 = diff_read(f1, block1, sizeof block1);
        const size_t got2 = diff_read(f2, block2, sizeof block2);
        if (got1 != got2 || memcmp(block1, block2, got1) != 0)
            differ = true;
        if (memchr(block1, 0, got1) || memchr(block2, 0, got2))
            binary = true;
        if (got1 < sizeof block1 || got2 < sizeof block2)
            break;
    }
    if (!differ)
        return 0;
    return binary && !opt(OPT_TEXT) ? 2 : 1;
}

void diff_rewind(DiffFile &f) { diff_seek(f, f.start); }

void diff_report(int result, const char *name1, const char *name2)
{
    if (result == 0 && opt(OPT_IDENTICAL))
        printf("Files %s and %s are identical\n", name1, name2);
    else if ((result == 1 && opt(OPT_BRIEF)) || result == 2)
        printf("Files %s and %s differ\n", name1, name2);
}

// Compares one pair of files and reports it; 0 same, 1 different, 2 binary
// and different, -1 when a file could not be opened.
int diff_files(const char *name1, const char *name2)
{
    DiffFile f1, f2;
    if (!diff_open(f1, name1, g_diff.blocks[0]))
        return -1;
    if (!diff_open(f2, name2, g_diff.blocks[1])) {
        diff_close(f1);
        return -1;
    }
    int result = diff_quick_compare(f1, f2);
    if (result == 1) {
        diff_rewind(f1);
        diff_rewind(f2);
        diff_hash_file(f1);
        diff_hash_file(f2);
        int *J = diff_compute_matches(f1, f2);
        const char *label1 = g_diff.label1 ? g_diff.label1 : name1;
        const char *label2 = g_diff.label2 ? g_diff.label2 : name2;
        result = diff_write_hunks(f1, f2, J, label1, label2) ? 1 : 0;
        free(J);
    }
    diff_close(f1);
    diff_close(f2);
    diff_report(result, name1, name2);
    return result;
}

// Compares a pair and folds the result into the status.
void diff_pair(const char *name1, const char *name2)
{
    if (diff_files(name1, name2) != 0)
        g_diff.status |= 1;
}

// ---- Directories --------------------------------------------------------------

void add_name(const char *path)
{
    const size_t length = strlen(path);
    const char *relative = length > g_diff.prefix_length ? path + g_diff.prefix_length : "";
    if (!*relative)
        return;
    if (g_diff.start_name && strcmp(relative, g_diff.start_name) < 0)
        return;
    g_diff.names = static_cast<char **>(
        mem_realloc_or_die(g_diff.names, (g_diff.name_count + 1) * sizeof(char *)));
    g_diff.names[g_diff.name_count++] = str_dup_or_die(relative);
}

int walk_file(TreeWalk *, const char *path, const struct stat *)
{
    add_name(path);
    return 1;
}

int walk_dir(TreeWalk *walk, const char *path, const struct stat *)
{
    if (walk->depth == 0)
        return 1;
    if (opt(OPT_RECURSIVE)) {
        // Entered when the other tree has it too, or with -N has nothing
        // of that name.
        char *other = path_join_or_die(g_diff.other_dir, path + g_diff.prefix_length);
        struct stat st;
        const bool found = stat(other, &st) == 0;
        free(other);
        if (found ? S_ISDIR(st.st_mode) : opt(OPT_NEW_FILE))
            return 1;
    }
    add_name(path);
    return 2;
}

// The relative names under root, sorted; *count gets their number.
char **list_tree(const char *root, const char *other_root, size_t *count)
{
    const size_t length = strlen(root);
    g_diff.prefix_length = length + (length && root[length - 1] == '/' ? 0 : 1);
    g_diff.other_dir = other_root;
    g_diff.names = nullptr;
    g_diff.name_count = 0;
    if (!path_walk_tree(root, WALK_RECURSE | WALK_FOLLOW_ALL, walk_file, walk_dir, nullptr))
        g_diff.status |= 1;
    str_array_sort(g_diff.names, g_diff.name_count);
    *count = g_diff.name_count;
    return g_diff.names;
}

void print_only_in(const char *root, const char *relative)
{
    char *path = path_join_or_die(root, relative);
    char *slash = strrchr(path, '/');
    *slash = '\0';
    printf("Only in %s: %s\n", path[0] ? path : "/", slash + 1);
    free(path);
}

const char *kind_of(mode_t mode) { return S_ISDIR(mode) ? "directory" : "regular file"; }

void diff_one_side_only(const char *root, const char *other_root, const char *relative,
                        bool first_side)
{
    char *path = path_join_or_die(root, relative);
    struct stat st;
    if (opt(OPT_NEW_FILE) && stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        char *other = path_join_or_die(other_root, relative);
        if (first_side)
            diff_pair(path, other);
        else
            diff_pair(other, path);
        free(other);
    } else {
        print_only_in(root, relative);
        g_diff.status |= 1;
    }
    free(path);
}

void diff_both_sides(const char *dir1, const char *dir2, const char *relative)
{
    char *path1 = path_join_or_die(dir1, relative);
    char *path2 = path_join_or_die(dir2, relative);
    struct stat st1, st2;
    const bool ok1 = stat(path1, &st1) == 0, ok2 = stat(path2, &st2) == 0;
    if (!ok1 || !ok2) {
        msg_print_error_errno("can't stat '%s'", ok1 ? path2 : path1);
        g_diff.status |= 1;
    } else if (S_ISDIR(st1.st_mode) && S_ISDIR(st2.st_mode)) {
        printf("Common subdirectories: %s and %s\n", path1, path2);
    } else if (!(S_ISREG(st1.st_mode) || S_ISDIR(st1.st_mode))) {
        printf("File %s is not a regular file or directory and was skipped\n", path1);
    } else if (!(S_ISREG(st2.st_mode) || S_ISDIR(st2.st_mode))) {
        printf("File %s is not a regular file or directory and was skipped\n", path2);
    } else if (S_ISDIR(st1.st_mode) != S_ISDIR(st2.st_mode)) {
        printf("File %s is a %s while file %s is a %s\n", path1, kind_of(st1.st_mode), path2,
               kind_of(st2.st_mode));
        g_diff.status |= 1;
    } else {
        diff_pair(path1, path2);
    }
    free(path1);
    free(path2);
}

void diff_trees(const char *dir1, const char *dir2)
{
    size_t count1, count2;
    char **names1 = list_tree(dir1, dir2, &count1);
    char **names2 = list_tree(dir2, dir1, &count2);
    size_t i = 0, j = 0;
    while (i < count1 || j < count2) {
        const int order = i == count1 ? 1 : j == count2 ? -1 : strcmp(names1[i], names2[j]);
        if (order < 0) {
            diff_one_side_only(dir1, dir2, names1[i++], true);
        } else if (order > 0) {
            diff_one_side_only(dir2, dir1, names2[j++], false);
        } else {
            diff_both_sides(dir1, dir2, names1[i]);
            i++;
            j++;
        }
    }
    for (size_t k = 0; k < count1; k++)
        free(names1[k]);
    for (size_t k = 0; k < count2; k++)
        free(names2[k]);
    free(names1);
    free(names2);
}

void stat_operand(const char *name, struct stat *st)
{
    if (strcmp(name, "-") == 0) {
        if (fstat(STDIN_FILENO, st) != 0)
            msg_die_errno_text("standard input");
        return;
    }
    if (opt(OPT_NEW_FILE) && stat(name, st) != 0) {
        path_stat_or_die("/dev/null", st);
        return;
    }
    path_stat_or_die(name, st);
}

}  // namespace

int diff_applet(int /*argc*/, char **argv)
{
    g_diff = DiffState{};
    g_diff.context = 3;
    ListLink *labels = nullptr;
    const char *start_name = nullptr;
    int context = 3;
    g_diff.opts = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &labels, &start_name,
                                          &context);
    argv += optind;
    g_diff.context = context;
    g_diff.start_name = start_name;
    for (ListLink *l = labels; l; l = l->next) {
        if (!g_diff.label1)
            g_diff.label1 = static_cast<const char *>(l->data);
        else
            g_diff.label2 = static_cast<const char *>(l->data);
    }

    const char *name1 = argv[0];
    const char *name2 = argv[1];
    g_rt.exit_code = 2;
    stat_operand(name1, &g_diff.st1);
    stat_operand(name2, &g_diff.st2);
    g_rt.exit_code = 1;

    // The read buffers, both in one allocation for the whole run.
    std::unique_ptr<unsigned char, MemFree> blocks(
        static_cast<unsigned char *>(mem_alloc_pages_or_die(2 * DIFF_BLOCK)));
    g_diff.blocks[0] = blocks.get();
    g_diff.blocks[1] = blocks.get() + DIFF_BLOCK;

    const bool stdin1 = strcmp(name1, "-") == 0, stdin2 = strcmp(name2, "-") == 0;
    const bool dir1 = S_ISDIR(g_diff.st1.st_mode), dir2 = S_ISDIR(g_diff.st2.st_mode);
    if ((stdin1 && dir2) || (stdin2 && dir1))
        msg_die_text("can't compare stdin to a directory");

    if (stdin1 && stdin2) {
        // One stream cannot differ from itself.
        diff_report(0, name1, name2);
    } else if (dir1 && dir2) {
        diff_trees(name1, name2);
    } else {
        char *joined = nullptr;
        if (dir1)
            name1 = joined = path_join_or_die(name1, path_last_component(name2));
        else if (dir2)
            name2 = joined = path_join_or_die(name2, path_last_component(name1));
        diff_pair(name1, name2);
        free(joined);
    }
    // Output that could not be written is trouble: 1 would say "differ".
    g_rt.exit_code = 2;
    msg_flush_stdout_exit(int(g_diff.status & 1));
}
