// tr: translate, delete and squeeze bytes from standard input to standard
// output through a 256-entry table.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^+Ccds" "\0" "-1:?2";
enum : OptionMask {
    OPT_COMPLEMENT_UPPER = opt_bit(OPTIONS, 'C'),  // -C
    OPT_COMPLEMENT = opt_bit(OPTIONS, 'c'),        // -c
    OPT_DELETE = opt_bit(OPTIONS, 'd'),            // -d
    OPT_SQUEEZE = opt_bit(OPTIONS, 's'),           // -s
};

constexpr size_t IO_SIZE = 8192;
// Room kept free before each element is expanded: the largest element (a
// range or a class) adds at most 256 bytes.
constexpr size_t ELEMENT_ROOM = 256;

// The classes, each name with its closing ":]" as it stands in the operand,
// and their members as pairs of range ends, in the order they are added.
constexpr char CLASS_NAMES[] =
    "alpha:]\0" "alnum:]\0" "digit:]\0" "lower:]\0" "upper:]\0"
    "space:]\0" "blank:]\0" "punct:]\0" "cntrl:]\0" "xdigit:]\0";
constexpr int CLASS_PUNCT = 7;
constexpr struct {
    unsigned char count;
    char ends[6];
} CLASS_RANGES[] = {
    {2, {'A', 'Z', 'a', 'z'}},
    {3, {'0', '9', 'A', 'Z', 'a', 'z'}},
    {1, {'0', '9'}},
    {1, {'a', 'z'}},
    {1, {'A', 'Z'}},
    {2, {'\t', '\r', ' ', ' '}},
    {2, {'\t', '\t', ' ', ' '}},
    {0, {}},  // punct: every graphic byte that is no letter or digit
    {2, {'\0', '\x1f', '\x7f', '\x7f'}},
    {3, {'0', '9', 'A', 'F', 'a', 'f'}},
};

// An expanded set; its buffer later serves as an I/O buffer, so it never
// holds fewer than IO_SIZE bytes.
struct ByteSet {
    unsigned char *data;
    size_t length;
    size_t capacity;
};

void set_make_room(ByteSet &set)
{
    if (set.capacity - set.length < ELEMENT_ROOM) {
        set.capacity += ELEMENT_ROOM;
        set.data = static_cast<unsigned char *>(mem_realloc_or_die(set.data, set.capacity));
    }
}

void set_add_range(ByteSet &set, unsigned first, unsigned last)
{
    for (unsigned c = first; c <= last; c++)
        set.data[set.length++] = static_cast<unsigned char>(c);
}

bool is_alnum(unsigned c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

void set_add_class(ByteSet &set, int which)
{
    if (which == CLASS_PUNCT) {
        for (unsigned c = 33; c <= 126; c++)
            if (!is_alnum(c))
                set.data[set.length++] = static_cast<unsigned char>(c);
        return;
    }
    const auto &ranges = CLASS_RANGES[which];
    for (unsigned i = 0; i < ranges.count; i++)
        set_add_range(set, static_cast<unsigned char>(ranges.ends[2 * i]),
                      static_cast<unsigned char>(ranges.ends[2 * i + 1]));
}

// One character of the operand: a backslash escape or a plain byte.
unsigned take_char(const char **p)
{
    if (**p == '\\') {
        ++*p;
        return static_cast<unsigned char>(str_decode_escape(p));
    }
    return static_cast<unsigned char>(*(*p)++);
}

ByteSet expand_set(const char *p)
{
    ByteSet set{static_cast<unsigned char *>(mem_alloc_or_die(IO_SIZE)), 0, IO_SIZE};
    while (*p) {
        set_make_room(set);
        if (p[0] == '[' && p[1] == ':') {
            const char *name = p + 2;
            const size_t size = name[0] == 'x' ? 8 : 7;
            if (strnlen(name, size) == size) {
                char word[9];
                memcpy(word, name, size);
                word[size] = '\0';
                const int which = str_index_in_list(CLASS_NAMES, word);
                if (which >= 0) {
                    set_add_class(set, which);
                    p = name + size;
                    continue;
                }
            }
            // Not a class: the '[' is a byte of its own, the ':' comes next.
            set.data[set.length++] = '[';
            p++;
            continue;
        }
        if (p[0] == '[' && p[1] == '=') {
            if (!p[2] || p[3] != '=' || p[4] != ']')
                applet_print_usage_exit();
            set.data[set.length++] = static_cast<unsigned char>(p[2]);
            p += 5;
            continue;
        }
        const unsigned first = take_char(&p);
        if (p[0] == '-' && p[1]) {
            p++;
            const unsigned last = take_char(&p);
            set_add_range(set, first, last);  // nothing when last < first
        } else {
            set.data[set.length++] = static_cast<unsigned char>(first);
        }
    }
    return set;
}

// Every byte that is not in the set, ascending (the set keeps its buffer).
void set_complement(ByteSet &set)
{
    bool present[256] = {};
    for (size_t i = 0; i < set.length; i++)
        present[set.data[i]] = true;
    set.length = 0;
    for (unsigned c = 0; c < 256; c++)
        if (!present[c])
            set.data[set.length++] = static_cast<unsigned char>(c);
}

}  // namespace

int tr_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;
    if (fd_is_output_file(STDIN_FILENO, stdin_name))
        msg_die_silently();

    // Row 0 maps each byte, row 1 marks SET1, row 2 marks SET2.
    unsigned char table[3][256] = {};
    unsigned char *const map = table[0];
    unsigned char *const in_set1 = table[1];
    unsigned char *const in_set2 = table[2];
    for (unsigned c = 0; c < 256; c++)
        map[c] = static_cast<unsigned char>(c);

    ByteSet set1 = expand_set(argv[0]);
    if (opts & (OPT_COMPLEMENT | OPT_COMPLEMENT_UPPER))
        set_complement(set1);
    ByteSet set2{static_cast<unsigned char *>(mem_alloc_or_die(IO_SIZE)), 0, IO_SIZE};
    if (argv[1]) {
        if (!argv[1][0])
            msg_die_text("STRING2 cannot be empty");
        free(set2.data);
        set2 = expand_set(argv[1]);
        // A STRING2 that expands to nothing (a lone descending range) has no
        // last byte to repeat: SET1's bytes then keep their values.
        if (set2.length) {
            for (size_t i = 0; i < set1.length; i++)
                map[set1.data[i]] = set2.data[i < set2.length ? i : set2.length - 1];
        }
    }
    for (size_t i = 0; i < set1.length; i++)
        in_set1[set1.data[i]] = 1;
    for (size_t i = 0; i < set2.length; i++)
        in_set2[set2.data[i]] = 1;

    const bool del = opts & OPT_DELETE;
    const bool squeeze = opts & OPT_SQUEEZE;
    // The input is read into a page-aligned block; STRING2's memory (at
    // least IO_SIZE bytes) takes the output.
    free(set1.data);
    auto *const input = static_cast<unsigned char *>(mem_alloc_pages_or_die(IO_SIZE));
    unsigned char *const output = set2.data;
    int last = -1;  // nothing written yet
    for (;;) {
        const ssize_t got = fd_read_retry(STDIN_FILENO, input, IO_SIZE);
        if (got < 0)
            msg_die_errno_text("read error");
        if (got == 0)
            break;
        size_t out = 0;
        if (!squeeze) {
            // Without -s every byte is written or (under -d) dropped on
            // its own: no branch per byte.
            if (del) {
                for (ssize_t i = 0; i < got; i++) {
                    const unsigned char a = input[i];
                    output[out] = map[a];
                    out += !in_set1[a];
                }
            } else {
                for (ssize_t i = 0; i < got; i++)
                    output[i] = map[input[i]];
                out = size_t(got);
            }
        } else {
            for (ssize_t i = 0; i < got; i++) {
                const unsigned char a = input[i];
                if (del && in_set1[a])
                    continue;
                const unsigned char b = map[a];
                if (b == last && (in_set1[a] || in_set2[b]))
                    continue;
                output[out++] = b;
                last = b;
            }
        }
        fd_write_all_or_die(STDOUT_FILENO, output, out);
    }
    return 0;
}
