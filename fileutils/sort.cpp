// sort: read every line of the inputs, order them by sort keys and write
// them out; or check that the input is in order.  Fatal errors exit 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "replace.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Option letters, in this order, own the low bits; key option letters are
// looked up in the same list and give the same bits.
constexpr char OPTION_LETTERS[] = "nghMVucszbrdfimSTokt";
constexpr char OPTIONS[] = "^nghMVucszbrdfimS:T:o:k:*t:" "\0" "o--o:t--t";

enum : uint32_t {
    FLAG_NUMERIC = opt_bit(OPTIONS, 'n'),    // -n
    FLAG_GENERAL = opt_bit(OPTIONS, 'g'),    // -g
    FLAG_HUMAN = opt_bit(OPTIONS, 'h'),      // -h
    FLAG_MONTH = opt_bit(OPTIONS, 'M'),      // -M
    FLAG_VERSION = opt_bit(OPTIONS, 'V'),    // -V
    FLAG_UNIQUE = opt_bit(OPTIONS, 'u'),     // -u
    FLAG_CHECK = opt_bit(OPTIONS, 'c'),      // -c
    FLAG_STABLE = opt_bit(OPTIONS, 's'),     // -s
    FLAG_ZERO = opt_bit(OPTIONS, 'z'),       // -z
    FLAG_BLANKS = opt_bit(OPTIONS, 'b'),     // -b: skip leading blanks of a key
    FLAG_REVERSE = opt_bit(OPTIONS, 'r'),    // -r
    FLAG_DICT = opt_bit(OPTIONS, 'd'),       // -d
    FLAG_FOLD = opt_bit(OPTIONS, 'f'),       // -f
    FLAG_PRINTABLE = opt_bit(OPTIONS, 'i'),  // -i
    FLAG_OUTPUT = opt_bit(OPTIONS, 'o'),     // -o
    // The pass that drops duplicates: keys alone decide.
    FLAG_UNIQUE_PASS = 0x40000000u,
    // Trailing blanks of a key are left out (-b, or 'b' after the ',').
    FLAG_TRIM_END = 0x80000000u,
};
constexpr uint32_t TYPE_FLAGS = FLAG_NUMERIC | FLAG_GENERAL | FLAG_HUMAN | FLAG_MONTH | FLAG_VERSION;
// The letters a -k may carry.
constexpr uint32_t KEY_LETTER_FLAGS = FLAG_NUMERIC | FLAG_GENERAL | FLAG_HUMAN | FLAG_MONTH |
                                      FLAG_BLANKS | FLAG_REVERSE | FLAG_DICT | FLAG_FOLD |
                                      FLAG_PRINTABLE;
// Flags under which a whole-line key still has to be copied.
constexpr uint32_t COPY_FLAGS = FLAG_BLANKS | FLAG_TRIM_END | FLAG_DICT | FLAG_FOLD | FLAG_PRINTABLE;

struct SortKey {
    SortKey *next;
    uint32_t start_field;     // from 1
    uint32_t start_offset;    // 0: none
    uint32_t end_field;       // 0: end of line
    uint32_t end_position;    // 0: none; counted from the start of the line
    uint32_t flags;           // 0: the global options apply
};

// One input record: two numbers whose order is that of its first key, when
// that key is compared as bytes or as a -n number (worked out once per line,
// so most comparisons are settled without touching the line), and its bytes
// (NUL-terminated; a line may hold NUL bytes of its own, so the length
// counts).  The records themselves are sorted: a comparison reads the two
// records side by side in the array and goes to the lines' bytes only when
// the numbers tie.
//   Bytes: prefix holds the key's bytes 0..7, prefix2 its bytes 8..14 and,
// in its low byte, the key's length capped at 16 (missing bytes count as 0).
// That keeps the order: when the 15 bytes agree, the shorter key is the
// start of the longer one.  Equal numbers with a length below 16 are equal
// keys; only keys of 16 bytes and more ever have to be compared in full.
//   -n: prefix is the value's bits in the order of the values (NaN first,
// -0 as 0), so equal numbers are equal keys; prefix2 is 0.
struct SortLine {
    uint64_t prefix;
    uint64_t prefix2;
    char *text;
    size_t length;
};

// A key: NUL-terminated when a type other than bytes reads it; a key
// compared as bytes may point into its line.
struct KeyText {
    const char *text;
    size_t length;
};

struct KeyBuffer {
    char *data;
    size_t capacity;
};

struct SortState {
    SortKey *keys;
    uint32_t options;
    unsigned char separator;  // 0: fields are separated by blanks
    KeyBuffer buffer[2];      // the two keys of one comparison
    uint32_t first_key_kind;  // how the first key was kept (KEPT_...)
    int first_key_sign;       // -1 when the first key is reversed, else 1
};

enum : uint32_t { KEPT_NONE, KEPT_BYTES, KEPT_NUMBER };

SortState g_sort;

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// ---- Key definitions -------------------------------------------------------

[[noreturn]] void die_bad_field() { msg_die_text("bad field specification"); }

// A field number or character position: digits, at least 1.  Huge values
// saturate; they only mean "past the end of every line".
uint32_t parse_key_number(const char **text)
{
    const char *p = *text;
    if (!is_digit(*p))
        die_bad_field();
    uint32_t value = 0;
    for (; is_digit(*p); p++)
        value = value > 100000000u ? 1000000000u : value * 10 + uint32_t(*p - '0');
    if (value == 0)
        die_bad_field();
    *text = p;
    return value;
}

// The option letters of one half of a key definition, up to a ',' (start
// half) or the end.
uint32_t parse_key_letters(const char **text, bool end_half)
{
    uint32_t flags = 0;
    const char *p = *text;
    for (; *p && !(*p == ',' && !end_half); p++) {
        const char *hit = strchr(OPTION_LETTERS, *p);
        if (!hit)
            msg_die_text("unknown key option");
        const uint32_t bit = 1u << (hit - OPTION_LETTERS);
        if (!(bit & KEY_LETTER_FLAGS))
            msg_die_text("unknown sort type");
        flags |= (end_half && bit == FLAG_BLANKS) ? FLAG_TRIM_END : bit;
    }
    *text = p;
    return flags;
}

// START[.OFS][OPTS][,END[.POS][OPTS]]
SortKey *parse_key(const char *text)
{
    auto *key = static_cast<SortKey *>(mem_alloc_zeroed_or_die(sizeof(SortKey)));
    key->start_field = parse_key_number(&text);
    if (*text == '.') {
        text++;
        key->start_offset = parse_key_number(&text);
    }
    key->flags = parse_key_letters(&text, false);
    if (*text == ',') {
        text++;
        key->end_field = parse_key_number(&text);
        if (*text == '.') {
            text++;
            key->end_position = parse_key_number(&text);
        }
        key->flags |= parse_key_letters(&text, true);
    }
    return key;
}

// ---- Key extraction ---------------------------------------------------------

// Skips count fields from offset at (the start of a field) of the line;
// *after_separator tells whether the last byte skipped was the -t separator.
size_t skip_fields(const SortLine &line, size_t at, uint32_t count, bool *after_separator)
{
    const auto *s = reinterpret_cast<const unsigned char *>(line.text);
    const size_t len = line.length;
    *after_separator = false;
    for (uint32_t n = 0; n < count && at < len; n++) {
        if (g_sort.separator) {
            while (at < len) {
                *after_separator = s[at++] == g_sort.separator;
                if (*after_separator)
                    break;
            }
        } else {
            while (at < len && is_blank(s[at]))
                at++;
            while (at < len && !is_blank(s[at]))
                at++;
        }
    }
    return at;
}

char *key_buffer_reserve(KeyBuffer &b, size_t size)
{
    if (size > b.capacity) {
        b.capacity = size + 64;
        b.data = static_cast<char *>(mem_realloc_or_die(b.data, b.capacity));
    }
    return b.data;
}

// Where the key lies in the line: [*from, *to).
void key_bounds(const SortLine &line, const SortKey &key, uint32_t flags, size_t *from,
                size_t *to)
{
    const auto *s = reinterpret_cast<const unsigned char *>(line.text);
    const size_t len = line.length;
    bool after_separator;
    size_t start = skip_fields(line, 0, key.start_field - 1, &after_separator);
    size_t end = len;
    if (key.end_field) {
        // The end field is counted from the line's start too; from the
        // start field on when it does not come before it.
        end = key.end_field >= key.start_field - 1
                  ? skip_fields(line, start, key.end_field - (key.start_field - 1),
                                &after_separator)
                  : skip_fields(line, 0, key.end_field, &after_separator);
        if (after_separator)
            end--;
    }
    if (flags & FLAG_BLANKS)
        while (start < len && is_blank(s[start]))
            start++;
    if (flags & FLAG_TRIM_END)
        while (end > start && is_blank(s[end - 1]))
            end--;
    if (key.end_position)
        end = key.end_position < len ? key.end_position : len;
    if (key.start_offset) {
        start += key.start_offset - 1;
        if (start > len)
            start = len;
    }
    if (end < start)
        end = start;
    *from = start;
    *to = end;
}

// Whether the key is the line's bytes as they are, with nothing cut off.
bool key_is_whole_line(const SortKey &key, uint32_t flags)
{
    return key.start_field == 1 && !key.start_offset && !key.end_field && !key.end_position &&
           !(flags & COPY_FLAGS);
}

KeyText extract_key(const SortLine &line, const SortKey &key, uint32_t flags, KeyBuffer &buffer)
{
    if (key_is_whole_line(key, flags))
        return {line.text, line.length};

    const auto *s = reinterpret_cast<const unsigned char *>(line.text);
    size_t start, end;
    key_bounds(line, key, flags, &start, &end);
    if (!(flags & (TYPE_FLAGS | COPY_FLAGS)))
        return {line.text + start, end - start};  // bytes as they stand
    char *out = key_buffer_reserve(buffer, end - start + 1);
    size_t n = 0;
    for (size_t i = start; i < end; i++) {
        unsigned char c = s[i];
        if ((flags & FLAG_DICT) && !is_blank(c) && !is_digit(c) && !is_letter(c))
            continue;
        if ((flags & FLAG_PRINTABLE) && (c < 0x20 || c > 0x7e))
            continue;
        if ((flags & FLAG_FOLD) && c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        out[n++] = char(c);
    }
    out[n] = '\0';
    return {out, n};
}

// ---- Comparisons ------------------------------------------------------------

int compare_bytes(const char *a, size_t a_len, const char *b, size_t b_len)
{
    const int r = memcmp(a, b, a_len < b_len ? a_len : b_len);
    if (r)
        return r < 0 ? -1 : 1;
    return (a_len > b_len) - (a_len < b_len);
}

// NaN first (two NaN are equal), then the natural order.
int compare_doubles(double a, double b)
{
    const bool a_nan = a != a, b_nan = b != b;
    if (a_nan || b_nan)
        return int(b_nan) - int(a_nan);
    return (a > b) - (a < b);
}

// The rank of a human-readable size's unit letter.
int unit_rank(char c)
{
    static const char units[] = "KMGTPEZY";
    if (c == 'k')
        return 0;
    const char *hit = c ? strchr(units, c) : nullptr;
    return hit ? int(hit - units) : -1;
}

// -g and -h: a key with no number first, then NaN, then (-h) the unit,
// then the value.
int compare_general(const char *a, const char *b, bool human)
{
    char *a_end, *b_end;
    const double x = strtod(a, &a_end);
    const double y = strtod(b, &b_end);
    const bool a_num = a_end != a, b_num = b_end != b;
    if (!a_num || !b_num)
        return int(a_num) - int(b_num);
    const bool a_nan = x != x, b_nan = y != y;
    if (a_nan || b_nan)
        return int(b_nan) - int(a_nan);
    if (human) {
        const int ra = unit_rank(*a_end), rb = unit_rank(*b_end);
        if (ra != rb)
            return ra < rb ? -1 : 1;
    }
    return (x > y) - (x < y);
}

// Month number 0..11, or -1 when the key does not start with a month name.
int month_of(const char *key)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    return strptime(str_skip_blanks(key), "%b", &tm) ? tm.tm_mon : -1;
}

int compare_keys(const KeyText &a, const KeyText &b, uint32_t flags)
{
    switch (flags & TYPE_FLAGS) {
    case 0:
        return compare_bytes(a.text, a.length, b.text, b.length);
    case FLAG_NUMERIC:
        return compare_doubles(atof(a.text), atof(b.text));
    case FLAG_GENERAL:
        return compare_general(a.text, b.text, false);
    case FLAG_HUMAN:
        return compare_general(a.text, b.text, true);
    case FLAG_MONTH: {
        const int ma = month_of(a.text), mb = month_of(b.text);
        return (ma > mb) - (ma < mb);
    }
    case FLAG_VERSION: {
        const int r = strverscmp(a.text, b.text);
        return (r > 0) - (r < 0);
    }
    default:
        msg_die_text("unknown sort type");
    }
}

// Compares the first keys of two lines by their numbers, and in full when
// those leave it open.
int compare_first_keys(const SortLine &a, const SortLine &b, uint32_t flags)
{
    if (a.prefix != b.prefix)
        return a.prefix < b.prefix ? -1 : 1;
    if (a.prefix2 != b.prefix2)
        return a.prefix2 < b.prefix2 ? -1 : 1;
    if (g_sort.first_key_kind == KEPT_NUMBER || (a.prefix2 & 0xff) < 16)
        return 0;
    const KeyText ka = extract_key(a, *g_sort.keys, flags, g_sort.buffer[0]);
    const KeyText kb = extract_key(b, *g_sort.keys, flags, g_sort.buffer[1]);
    return compare_bytes(ka.text, ka.length, kb.text, kb.length);
}

int compare_lines(const SortLine &a, const SortLine &b)
{
    const SortKey *key = g_sort.keys;
    if (g_sort.first_key_kind != KEPT_NONE) {
        const uint32_t flags = key->flags ? key->flags : g_sort.options;
        const int r = compare_first_keys(a, b, flags);
        if (r)
            return (flags & FLAG_REVERSE) ? -r : r;
        key = key->next;
    }
    for (; key; key = key->next) {
        const uint32_t flags = key->flags ? key->flags : g_sort.options;
        const KeyText ka = extract_key(a, *key, flags, g_sort.buffer[0]);
        const KeyText kb = extract_key(b, *key, flags, g_sort.buffer[1]);
        const int r = compare_keys(ka, kb, flags);
        if (r)
            return (flags & FLAG_REVERSE) ? -r : r;
    }
    // -s: equal lines stay as they are, and the sort below keeps the input
    // order of equal lines.
    if (g_sort.options & (FLAG_UNIQUE_PASS | FLAG_STABLE))
        return 0;
    const int r = compare_bytes(a.text, a.length, b.text, b.length);
    return (g_sort.options & FLAG_REVERSE) ? -r : r;
}

// compare_lines, with the first key's numbers compared in line.
inline int compare_sorting(const SortLine &a, const SortLine &b)
{
    if (a.prefix != b.prefix)
        return a.prefix < b.prefix ? -g_sort.first_key_sign : g_sort.first_key_sign;
    return compare_lines(a, b);
}

// Merge sort: stable, so lines that compare equal keep their input order.
void sort_lines(SortLine *lines, SortLine *scratch, size_t count)
{
    if (count < 2)
        return;
    if (count <= 8) {
        for (size_t i = 1; i < count; i++) {
            const SortLine moving = lines[i];
            size_t j = i;
            for (; j > 0 && compare_sorting(lines[j - 1], moving) > 0; j--)
                lines[j] = lines[j - 1];
            lines[j] = moving;
        }
        return;
    }
    const size_t half = count / 2;
    sort_lines(lines, scratch, half);
    sort_lines(lines + half, scratch, count - half);
    if (compare_sorting(lines[half - 1], lines[half]) <= 0)
        return;  // already in order
    memcpy(scratch, lines, half * sizeof *lines);
    size_t i = 0, j = half, out = 0;
    // Equal keys send the comparison to the lines' bytes: those of the
    // lines a few places ahead are fetched early.
    constexpr size_t AHEAD = 4;
    while (i < half && j < count) {
        if (j + AHEAD < count)
            __builtin_prefetch(lines[j + AHEAD].text);
        if (i + AHEAD < half)
            __builtin_prefetch(scratch[i + AHEAD].text);
        lines[out++] = compare_sorting(lines[j], scratch[i]) < 0 ? lines[j++] : scratch[i++];
    }
    while (i < half)
        lines[out++] = scratch[i++];
}

// ---- Input and output -------------------------------------------------------

struct LineArray {
    SortLine *lines;
    size_t count;
};

// The block's first size.  An input shorter than that is copied out of
// the block into memory of its own size and the block is kept for the
// next input; a longer one keeps the block (cut to its length), and the
// next input gets a new one.  So many small inputs cost neither a block of
// their own each nor the whole pages a block takes.
constexpr size_t READ_FIRST = 65536;

// Reads the whole input into one block and cuts it into lines there.
void read_lines(const char *name, PageBuffer &buffer, LineArray &all, size_t &capacity,
                int delimiter)
{
    FILE *in = stdio_open_input_or_die(name);
    // Whole pages into a page-aligned block (the page after them takes the
    // terminating NUL), each read ending on a page boundary (the stream
    // hands a read of whole pages straight to the descriptor), so that the
    // next one lands on a boundary.
    const size_t page = mem_page_size();
    mem_buffer_reserve_or_die(&buffer, 0, READ_FIRST);
    size_t length = 0;
    for (;;) {
        if (buffer.size - length <= page)
            mem_buffer_reserve_or_die(&buffer, length, length + page + 1);
        const size_t got =
            fread_unlocked(buffer.data + length, 1, (buffer.size - 1) / page * page - length, in);
        length += got;
        if (got == 0)
            break;
    }
    if (ferror(in))
        msg_die_errno("can't read '%s'", in == stdin ? "standard input" : name);
    if (in != stdin)
        fclose(in);
    char *text;
    if (length < READ_FIRST) {
        text = static_cast<char *>(mem_alloc_or_die(length + 1));
        memcpy(text, buffer.data, length);
    } else {
        text = buffer.data;
        if (length + 1 < buffer.size)
            text = static_cast<char *>(mem_realloc_or_die(text, length + 1));
        buffer = PageBuffer{};
    }
    mem_buffer_keep_or_release(&buffer);
    text[length] = '\0';

    for (char *p = text, *end = text + length; p < end;) {
        char *stop = static_cast<char *>(memchr(p, delimiter, size_t(end - p)));
        if (!stop)
            stop = end;
        *stop = '\0';
        if (all.count == capacity) {
            capacity = capacity ? capacity * 2 : 1024;
            all.lines = static_cast<SortLine *>(
                mem_realloc_or_die(all.lines, capacity * sizeof(SortLine)));
        }
        all.lines[all.count] = SortLine{0, 0, p, size_t(stop - p)};
        all.count++;
        p = stop + 1;
    }
}

// Bytes [from, from + count) of a key as a number in the same order
// (missing bytes count as 0).
uint64_t key_bytes_number(const KeyText &k, size_t from, size_t count)
{
    if (from + 8 <= k.length) {
        uint64_t word;
        memcpy(&word, k.text + from, sizeof word);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64(word);
        return word >> (64 - 8 * count);
    }
    uint64_t number = 0;
    for (size_t i = from; i < from + count; i++) {
        number <<= 8;
        if (i < k.length)
            number |= static_cast<unsigned char>(k.text[i]);
    }
    return number;
}

// Works out the numbers of every line's first key once, when that key is
// compared as bytes or as a -n number.
void keep_first_keys(LineArray &all)
{
    const SortKey &key = *g_sort.keys;
    const uint32_t flags = key.flags ? key.flags : g_sort.options;
    const uint32_t type = flags & TYPE_FLAGS;
    if (type != 0 && type != FLAG_NUMERIC)
        return;
    KeyBuffer &buffer = g_sort.buffer[0];
    for (size_t i = 0; i < all.count; i++) {
        SortLine &line = all.lines[i];
        const KeyText k = extract_key(line, key, flags, buffer);
        if (type == FLAG_NUMERIC) {
            // NaN first, then the doubles in order (-0 is 0).
            double value = atof(k.text);
            if (value == 0)
                value = 0;
            uint64_t bits = 0;
            if (value == value) {
                memcpy(&bits, &value, sizeof bits);
                bits = (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
            }
            line.prefix = bits;
        } else {
            line.prefix = key_bytes_number(k, 0, 8);
            line.prefix2 = key_bytes_number(k, 8, 7) << 8 | (k.length < 16 ? k.length : 16);
        }
    }
    g_sort.first_key_kind = type == FLAG_NUMERIC ? KEPT_NUMBER : KEPT_BYTES;
    g_sort.first_key_sign = (flags & FLAG_REVERSE) ? -1 : 1;
}

// Keeps the first of every run of lines that compare equal.
size_t drop_duplicates(SortLine *lines, size_t count)
{
    if (count == 0)
        return 0;
    size_t kept = 1;
    for (size_t i = 1; i < count; i++) {
        if (compare_lines(lines[kept - 1], lines[i]) != 0)
            lines[kept++] = lines[i];
    }
    return kept;
}

}  // namespace

int sort_applet(int /*argc*/, char **argv)
{
    g_rt.exit_code = 2;
    g_sort = SortState{};

    char *output_name = nullptr;
    char *separator = nullptr;
    ListLink *key_texts = nullptr;
    uint32_t options = opt_parse_argv(argv, OPTIONS, nullptr, nullptr, &output_name, &key_texts,
                                      &separator);
    argv += optind;

    if (separator) {
        if (!separator[0] || separator[1])
            msg_die_text("bad -t parameter");
        g_sort.separator = static_cast<unsigned char>(separator[0]);
    }
    if (options & FLAG_BLANKS)
        options |= FLAG_TRIM_END;
    g_sort.options = options;

    SortKey **tail = &g_sort.keys;
    while (key_texts) {
        *tail = parse_key(static_cast<const char *>(list_pop_front(&key_texts)));
        tail = &(*tail)->next;
    }
    if (!g_sort.keys) {
        g_sort.keys = static_cast<SortKey *>(mem_alloc_zeroed_or_die(sizeof(SortKey)));
        g_sort.keys->start_field = 1;
    }

    const int delimiter = (options & FLAG_ZERO) ? '\0' : '\n';
    LineArray all{};
    size_t capacity = 0;
    PageBuffer buffer{};
    if (!*argv)
        read_lines("-", buffer, all, capacity, delimiter);
    for (; *argv; argv++)
        read_lines(*argv, buffer, all, capacity, delimiter);
    mem_buffer_free(&buffer);
    keep_first_keys(all);

    if (options & FLAG_CHECK) {
        // Under -u equal keys are out of order too, whatever the lines hold.
        if (options & FLAG_UNIQUE)
            g_sort.options |= FLAG_UNIQUE_PASS;
        const int limit = (options & FLAG_UNIQUE) ? -1 : 0;
        for (size_t i = 1; i < all.count; i++) {
            if (compare_lines(all.lines[i - 1], all.lines[i]) > limit) {
                fprintf(stderr, "Check line %zu\n", i);
                return 1;
            }
        }
        return 0;
    }

    {
        auto *scratch =
            static_cast<SortLine *>(mem_alloc_or_die((all.count / 2 + 1) * sizeof(SortLine)));
        sort_lines(all.lines, scratch, all.count);
        free(scratch);
    }
    size_t count = all.count;
    if (options & FLAG_UNIQUE) {
        g_sort.options |= FLAG_UNIQUE_PASS;
        count = drop_duplicates(all.lines, count);
    }

    // -o is opened only now that every input was read, so sort -o FILE FILE
    // sorts the file; the text goes into the file the name leads to, whose
    // old text goes only once the new one is sure to fit.  A failed write
    // ends the run there (the file keeps what came before it).
    FileOutput output;
    if (options & FLAG_OUTPUT) {
        off_t length = 0;
        for (size_t i = 0; i < count; i++)
            length += off_t(all.lines[i].length) + 1;
        file_output_stdout_or_die(&output, output_name, length);
    }
    // Lines are gathered into large writes.
    static char gathered[16384];
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        if (i + 8 < count)
            __builtin_prefetch(all.lines[i + 8].text);
        const SortLine &line = all.lines[i];
        if (line.length + 1 > sizeof gathered - used) {
            fwrite_unlocked(gathered, 1, used, stdout);
            used = 0;
            // A line longer than the buffer is written by itself.
            const bool alone = line.length + 1 > sizeof gathered;
            if (alone) {
                fwrite_unlocked(line.text, 1, line.length, stdout);
                putchar_unlocked(delimiter);
            }
            file_output_check_or_die(&output);
            if (alone)
                continue;
        }
        memcpy(gathered + used, line.text, line.length);
        used += line.length;
        gathered[used++] = char(delimiter);
    }
    fwrite_unlocked(gathered, 1, used, stdout);
    file_output_stdout_commit_or_die(&output);
    msg_flush_stdout_exit(0);
}
