// awk: values and their conversions, the hash tables behind variables and
// arrays, field splitting, and reading records from input streams.
#include <regex.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "awk.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "strutil.h"
#include "wrappers.h"

// Holds the values an awk program computes with, and turns input bytes into records and fields. A
// value has a number, a text or both, with flags telling which is the original and which was
// derived and cached. Setters finish by running the side effects of special variables, and that is
// how an assignment to the record, NF, FS or RS reaches the splitting code. awk_next_input_file
// picks a stream, awk_read_record cuts one record from it, and fields are split from a copy of
// that record when asked for. The state is shared through g_awk, which must be set up before these
// functions run.
constexpr uint32_t MAX_FIELDS = 16777215;

// ---- Errors --------------------------------------------------------------------

void awk_syntax_error(const char *text)
{
    msg_die("%s:%i: %s", g_awk->program_name, int(g_awk->line), text);
}

void awk_runtime_error(uint32_t line, const char *text)
{
    msg_die("%s:%i: %s", g_awk->run_program_name, int(line), text);
}

// ---- Numbers ---------------------------------------------------------------------

static const double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// strtod, with a quick path for plain decimals whose digits fit a double
// exactly (one correctly rounded division gives strtod's result).
double awk_text_to_number(const char *text, const char **end)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    const char *q = p;
    bool negative = false;
    if (*q == '-' || *q == '+')
        negative = *q++ == '-';
    // At most 18 significant digits are gathered, so the mantissa stays below 10^18 and cannot
    // overflow 64 bits. Leading zeros leave it at 0 and are not counted, so "0000.5" does not use
    // up the limit.
    uint64_t mantissa = 0;
    int digits = 0, fraction = 0;
    const char *digits_start = q;
    while (*q >= '0' && *q <= '9' && digits < 18) {
        mantissa = mantissa * 10 + unsigned(*q++ - '0');
        digits += mantissa != 0;
    }
    bool any = q != digits_start;
    if (*q == '.') {
        q++;
        const char *f = q;
        while (*q >= '0' && *q <= '9' && digits < 18) {
            mantissa = mantissa * 10 + unsigned(*q++ - '0');
            digits += mantissa != 0;
        }
        fraction = int(q - f);
        any = any || fraction;
    }
    // The quick path needs at least one digit and a number that really ends here. A further digit
    // means the 18-digit limit stopped the loop, and e or x starts an exponent or hex form; those
    // go to strtod, as do words without digits. Below 2^53 the mantissa is exact, and 10^22 is the
    // largest power of ten a double holds exactly. "3.14" gives mantissa 314 and fraction 2, so
    // 314 / 100.
    if (any && !((*q >= '0' && *q <= '9') || *q == 'e' || *q == 'E' || *q == 'x' || *q == 'X') &&
        mantissa < (uint64_t(1) << 53) && fraction <= 22) {
        double d = double(mantissa);
        if (fraction)
            d /= POW10[fraction];
        *end = q;
        return negative ? -d : d;
    }
    char *e;
    // strtod starts again from text, not p, because it skips leading white space itself. When
    // nothing converts it returns 0 and leaves the end at text.
    const double d = strtod(text, &e);
    *end = e;
    return d;
}

// The value is const to callers, but the number is computed once and kept in it under AV_CACHED.
// The same call settles whether AV_NUMTEXT, set on input that may look like a number, really
// holds, so code that asks for the kind of a value has to convert it first.
double awk_to_number(const AwkValue *cv)
{
    AwkValue *v = const_cast<AwkValue *>(cv);
    if (v->flags & (AV_NUMBER | AV_CACHED))
        return v->number;
    double d = 0;
    if (v->text && v->text[0]) {
        const char *end;
        d = awk_text_to_number(v->text, &end);
        if (v->flags & AV_NUMTEXT) {
            // Trailing blanks and backslash-newline pairs may follow the number without spoiling
            // it. "12 " stays numeric text, while "12abc" still yields 12 but loses AV_NUMTEXT and
            // then counts as a string.
            for (;;) {
                if (*end == ' ' || *end == '\t')
                    end++;
                else if (end[0] == '\\' && end[1] == '\n')
                    end += 2;
                else
                    break;
            }
            if (*end)
                v->flags &= ~AV_NUMTEXT;
        }
    } else {
        v->flags &= ~AV_NUMTEXT;
    }
    v->number = d;
    v->flags |= AV_CACHED;
    return d;
}

// True only when d is a whole number that fits, with *out left alone otherwise. The range is
// tested before the cast because casting an out-of-range double is undefined. The upper bound is
// 2^63 and is excluded, since the largest long long has no exact double. NaN fails both
// comparisons.
bool awk_as_int64(double d, long long *out)
{
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        const long long i = static_cast<long long>(d);
        if (static_cast<double>(i) == d) {
            *out = i;
            return true;
        }
    }
    return false;
}

// Writes the digits backwards from the end of tmp, then copies them out. The out buffer needs 21
// bytes for the longest value: a sign, 19 digits and the NUL.
size_t awk_format_int64(char *out, long long value)
{
    char tmp[24];
    char *p = tmp + sizeof(tmp);
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive
    // counterpart does not exist in the signed type.
    unsigned long long u = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    // The body runs at least once, so 0 gives "0" rather than an empty text.
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (value < 0)
        *--p = '-';
    const size_t n = size_t(tmp + sizeof(tmp) - p);
    memcpy(out, p, n);
    out[n] = '\0';
    return n;
}

// Clamps to the int32 range and maps NaN to 0, because a plain cast of such values is undefined.
// 3e9 becomes 2147483647, and -2.9 becomes -2.
int32_t awk_double_to_int32(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return INT32_MAX;
    if (d <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(d);
}

static uint32_t saturate_u32(double d)
{
    // Written as a negated test so that NaN, for which every comparison is false, also gives 0.
    if (!(d > 0))
        return 0;
    if (d >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(d);
}

// Negative numbers wrap around as in two's complement: -1 becomes 4294967295. The magnitude is
// clamped before the subtraction, so the double is never cast out of range.
uint32_t awk_to_unsigned(const AwkValue *v)
{
    const double d = awk_to_number(v);
    if (d < 0)
        return 0u - saturate_u32(-d);
    return saturate_u32(d);
}

// The letter of a number format's one conversion, which must end the
// format: "%[flags][width][.precision]X" with plain text around it and
// "%%" anywhere before.  0 when the format is not of that shape.
static char number_format_letter(const char *format)
{
    const size_t n = strlen(format);
    for (size_t i = 0; i < n; i++) {
        if (format[i] != '%')
            continue;
        // A "%%" is stepped over only when more text follows. At the very end it falls through to
        // the letter test, where '%' is not accepted and the result is 0.
        if (format[i + 1] == '%' && i + 2 < n) {
            i++;
            continue;
        }
        size_t j = i + 1;
        while (j + 1 < n && strchr("-+ #0'123456789.", format[j]))
            j++;
        // The conversion letter has to be the last character. For "%.6g" the scan stops at index 3
        // of 4 and returns 'g'; for "%d items" it stops at the d, which is not last, and returns
        // 0.
        if (j != n - 1)
            return 0;
        return strchr("diouxXeEfFgGaA", format[j]) ? format[j] : 0;
    }
    return 0;
}

// Whole numbers that fit a long long ignore the format, so 3 prints as "3" even under "%.2f". The
// result lies in one static buffer and lasts only until the next call, so callers copy it.
const char *awk_format_number(const char *format, double number, size_t *len)
{
    static char buffer[240];
    long long i;
    if (awk_as_int64(number, &i)) {
        *len = awk_format_int64(buffer, i);
        return buffer;
    }
    const char letter = number_format_letter(format);
    int n;
    if (!letter)
        awk_runtime_error(g_awk->run_line, "Invalid format specifier");
    // Integer conversions must be given an int, or the variadic call would read the wrong type;
    // all the other accepted letters take a double.
    if (strchr("diouxX", letter))
        n = snprintf(buffer, sizeof(buffer), format, awk_double_to_int32(number));
    else
        n = snprintf(buffer, sizeof(buffer), format, number);
    if (n < 0)
        n = 0;
    *len = size_t(n) < sizeof(buffer) ? size_t(n) : sizeof(buffer) - 1;
    return buffer;
}

// ---- Texts -------------------------------------------------------------------------

void awk_free_text(AwkValue *v)
{
    // With AV_NOFREE the text belongs to someone else, such as the split buffer behind the fields,
    // and is only forgotten here. The flag is cleared too, so the next block stored in v is
    // treated as its own.
    if (v->text && !(v->flags & AV_NOFREE))
        free(v->text);
    v->text = nullptr;
    v->len = 0;
    v->cap = 0;
    v->flags &= ~AV_NOFREE;
}

// Room for len bytes and a NUL in v's own block (kept when large enough).
static char *text_room(AwkValue *v, size_t len)
{
    // The capacity must exceed len by at least one byte for the NUL. A kept block still holds the
    // old text, which lets a setter take a part of v's own text as its source.
    if (v->text && !(v->flags & AV_NOFREE) && v->cap > len)
        return v->text;
    awk_free_text(v);
    // Small texts get 24 bytes, and longer ones an eighth extra so that a growing value is not
    // reallocated at every step. 100 bytes of text ask for 101 + 12 = 113. The capacity field has
    // 32 bits, hence the limit below.
    size_t cap = len + 1 < 24 ? 24 : len + 1 + (len >> 3);
    if (cap > UINT32_MAX)
        msg_die_out_of_memory();
    v->text = static_cast<char *>(mem_alloc_or_die(cap));
    v->cap = uint32_t(cap);
    return v->text;
}

const char *awk_to_text(const AwkValue *cv)
{
    AwkValue *v = const_cast<AwkValue *>(cv);
    // Only a number without a cached text needs formatting. Here AV_CACHED stands for a derived
    // text, while in awk_to_number it stands for a derived number.
    if ((v->flags & (AV_NUMBER | AV_CACHED)) == AV_NUMBER) {
        size_t n;
        // CONVFMT may itself hold a number. Formatting it with a fixed format stops the function
        // from calling itself without end.
        const char *format = v == g_awk->v_convfmt ? "%.6g" : awk_to_text(g_awk->v_convfmt);
        const char *s = awk_format_number(format, v->number, &n);
        char *t = text_room(v, n);
        memcpy(t, s, n + 1);
        v->len = uint32_t(n);
        v->flags |= AV_CACHED;
    }
    return v->text ? v->text : "";
}

// A value never assigned counts as numeric. For input text the answer is final only after
// awk_to_number has had the chance to drop AV_NUMTEXT.
bool awk_is_numeric_kind(const AwkValue *v)
{
    return (v->flags & (AV_NUMBER | AV_NUMTEXT)) || !(v->flags & AV_DEFINED);
}

bool awk_is_true(const AwkValue *v)
{
    // The conversion comes first because it decides whether input text counts as a number. Input
    // "0" is then false by its number, while a string constant "0" is true because it is not
    // empty.
    const double d = awk_to_number(v);
    if (awk_is_numeric_kind(v))
        return d != 0;
    return v->text && v->text[0];
}

// ---- Setters ---------------------------------------------------------------------

void awk_clear(AwkValue *v)
{
    awk_free_text(v);
    // The value becomes a defined empty string. Without AV_NUMBER and AV_CACHED the old number
    // left in v is not used: the next conversion works out 0 afresh.
    v->flags = (v->flags & AV_KEEP) | AV_DEFINED;
}

static void store_text(AwkValue *v, const char *text, size_t len, uint32_t extra)
{
    // AV_NOFREE has to survive this line, because text_room and awk_free_text below still need to
    // know whether the old text may be freed. The number flags are dropped, which makes any
    // earlier number stale.
    v->flags = (v->flags & (AV_KEEP | AV_NOFREE)) | AV_DEFINED | extra;
    if (len == 0) {
        awk_free_text(v);
    } else {
        char *t = text_room(v, len);
        // The source may be a part of v's own text. Its length then fits the block, text_room
        // keeps the block, and the two ranges can overlap, which memcpy would not allow.
        memmove(t, text, len);
        t[len] = '\0';
        v->len = uint32_t(len);
    }
    // Side effects come last, when the text, length and flags are all in place, because
    // awk_special_assigned reads the new value back from v.
    if (v->flags & AV_SPECIAL)
        awk_special_assigned(v);
}

void awk_set_text_n(AwkValue *v, const char *text, size_t len) { store_text(v, text, len, 0); }

void awk_set_text_copy(AwkValue *v, const char *text) { store_text(v, text, strlen(text), 0); }

void awk_set_numeric_text(AwkValue *v, const char *text, size_t len)
{
    store_text(v, text, len, AV_NUMTEXT);
}

// Takes over a block that free() can release; the caller must not use it afterwards. The given
// capacity has to be the true size of the block and cover the NUL, as text_room later decides by
// it whether a new text fits.
void awk_set_text_owned(AwkValue *v, char *text, size_t len, size_t cap)
{
    awk_free_text(v);
    v->flags = (v->flags & AV_KEEP) | AV_DEFINED;
    if (len == 0) {
        free(text);
    } else {
        v->text = text;
        v->len = uint32_t(len);
        v->cap = uint32_t(cap);
    }
    if (v->flags & AV_SPECIAL)
        awk_special_assigned(v);
}

void awk_set_number(AwkValue *v, double number)
{
    if (v->text)
        awk_free_text(v);
    v->flags = (v->flags & AV_KEEP) | AV_NUMBER | AV_DEFINED;
    v->number = number;
    if (v->flags & AV_SPECIAL)
        awk_special_assigned(v);
}

// A text is converted to its number first, so incrementing "3x" by 1 stores 4. The value is a
// plain number afterwards.
void awk_increment(AwkValue *v, double by) { awk_set_number(v, awk_to_number(v) + by); }

void awk_copy(AwkValue *destination, const AwkValue *source)
{
    // Assigning a variable to itself changes nothing in it but still counts as an assignment, so
    // that $0 = $0 makes the record split again.
    if (destination == source) {
        if (destination->flags & AV_SPECIAL)
            awk_special_assigned(destination);
        return;
    }
    // These bits describe the source's own storage or role and must not travel. Copying AV_NOFREE,
    // for instance, would make the destination leak its fresh block. The number and cache bits do
    // travel, which spares a second conversion.
    const uint32_t taken =
        source->flags & ~(AV_ARRAY | AV_SPECIAL | AV_NOFREE | AV_INDIRECT | AV_DEFINED);
    if (source->text) {
        char *t = text_room(destination, source->len);
        memcpy(t, source->text, source->len + 1);
        destination->len = source->len;
    } else {
        awk_free_text(destination);
    }
    destination->flags = (destination->flags & (AV_KEEP | AV_NOFREE)) | taken | AV_DEFINED;
    destination->number = source->number;
    if (destination->flags & AV_SPECIAL)
        awk_special_assigned(destination);
}

// As awk_copy, taking over the source's own text block (the source is a
// temporary and is left without text).
void awk_move(AwkValue *destination, AwkValue *source)
{
    // A text under AV_NOFREE is not the source's to give away, so it is copied instead. The same
    // path handles a source without text and a move onto itself.
    if (!source->text || (source->flags & AV_NOFREE) || destination == source) {
        awk_copy(destination, source);
        return;
    }
    const uint32_t taken =
        source->flags & ~(AV_ARRAY | AV_SPECIAL | AV_NOFREE | AV_INDIRECT | AV_DEFINED);
    awk_free_text(destination);
    destination->text = source->text;
    destination->len = source->len;
    destination->cap = source->cap;
    destination->flags = (destination->flags & AV_KEEP) | taken | AV_DEFINED;
    destination->number = source->number;
    source->text = nullptr;
    source->len = 0;
    source->cap = 0;
    if (destination->flags & AV_SPECIAL)
        awk_special_assigned(destination);
}

// An array's table is freed only by the value that holds it. With AV_INDIRECT the value merely
// refers to another one, and freeing through it would destroy an array still in use. Elements are
// released in turn by awk_hash_free, and the value ends up all zero, that is, undefined.
void awk_release(AwkValue *v)
{
    if (v->text && !(v->flags & AV_NOFREE))
        free(v->text);
    if ((v->flags & (AV_ARRAY | AV_INDIRECT)) == AV_ARRAY)
        awk_hash_free(v->link.hash);
    memset(v, 0, sizeof(*v));
}

// The side effects of assigning a special variable.
void awk_special_assigned(AwkValue *v)
{
    AwkState *g = g_awk;
    if (v == g->v_record) {
        // The record is only marked as unsplit. The work waits until a field or the field count is
        // needed, so a program that uses just $0 does not pay for it.
        g->split_state = SPLIT_NONE;
    } else if (v == g->v_nf) {
        awk_set_field_count(awk_to_number(v));
    } else if (v == g->v_fs) {
        // Splitting is on demand, so the current record may still be waiting. It is finished with
        // the old separator before the new one takes over, since a change of FS applies from the
        // next record on.
        awk_split_record();
        awk_separator_set(&g->fs_sep, v);
    } else if (v == g->v_rs) {
        awk_separator_set(&g->rs_sep, v);
    } else if (v == g->v_ignorecase) {
        g->ignorecase = awk_is_true(v);
    }
}

// ---- Hash tables -------------------------------------------------------------------

static const uint32_t HASH_SIZES[] = {61, 251, 1021, 4093, 16381, 65521};

AwkHash *awk_hash_new()
{
    auto *h = static_cast<AwkHash *>(mem_alloc_zeroed_or_die(sizeof(AwkHash)));
    h->buckets = HASH_SIZES[0];
    h->bucket = static_cast<AwkHashItem **>(mem_alloc_zeroed_or_die(h->buckets * sizeof(AwkHashItem *)));
    return h;
}

uint32_t awk_hash_of(const char *name, size_t len)
{
    // Each step multiplies by 63 and adds a byte, wrapping at 32 bits. "ab" gives 97 * 63 + 98 =
    // 6209. The full hash is kept in each item, so growing a table never needs the names again.
    uint32_t h = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(name);
    for (size_t i = 0; i < len; i++)
        h = h * 63 + p[i];
    return h;
}

// ---- The lookup index of big tables ----

constexpr uint32_t INDEX_FROM = 32;  // items before a table gets an index

// Takes the top index_bits bits of the product, so the result is below the index size: with 7 bits
// the shift is 25 and the slots run from 0 to 127. index_bits must be set and at most 32.
static inline uint32_t index_slot(const AwkHash *t, uint32_t h)
{
    return (h * 2654435769u) >> (32 - t->index_bits);
}

// Linear probing: the item goes into the first free slot from its home slot on, wrapping at the
// end. The loop relies on a free slot being there, which awk_hash_find_or_add ensures by keeping
// the index at most half full. Duplicates are not looked for.
static void index_insert(AwkHash *t, AwkHashItem *it)
{
    const uint32_t mask = (1u << t->index_bits) - 1;
    uint32_t i = index_slot(t, it->hash);
    while (t->index[i])
        i = (i + 1) & mask;
    t->index[i] = it;
}

// Rebuilds the index from the bucket chains, so an item must already be linked into its bucket to
// be included. The index only points at items; the chains remain the full list.
static void index_build(AwkHash *t, uint32_t bits)
{
    free(t->index);
    t->index_bits = bits;
    t->index = static_cast<AwkHashItem **>(mem_alloc_zeroed_or_die(sizeof(AwkHashItem *) << bits));
    for (uint32_t b = 0; b < t->buckets; b++)
        for (AwkHashItem *it = t->bucket[b]; it; it = it->next)
            index_insert(t, it);
}

// The item must be in the index, or the first loop would not find it and never end.
static void index_remove(AwkHash *t, AwkHashItem *it)
{
    const uint32_t mask = (1u << t->index_bits) - 1;
    uint32_t i = index_slot(t, it->hash);
    while (t->index[i] != it)
        i = (i + 1) & mask;
    // Backward-shift deletion keeps every probe sequence unbroken.
    uint32_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        AwkHashItem *next = t->index[j];
        if (!next)
            break;
        const uint32_t k = index_slot(t, next->hash);
        // k is the home slot of the entry at j. The entry stays if k lies after the hole i and up
        // to j, counted around the wrap, since a search from k then never crosses the hole. With
        // the hole at 5 and an entry at 7, home 6 stays, while home 5 or 4 moves into the hole and
        // leaves a new one at 7.
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays)
            continue;
        t->index[i] = next;
        i = j;
    }
    t->index[i] = nullptr;
}

static inline bool item_is(const AwkHashItem *it, uint32_t h, const char *name, size_t len)
{
    // The hash and length are compared first, so the bytes are read only for a likely match.
    // Comparing by length also lets names contain NUL bytes.
    return it->hash == h && it->name_len == len && memcmp(it->name, name, len) == 0;
}

static AwkHashItem *hash_lookup(AwkHash *table, uint32_t h, const char *name, size_t len)
{
    if (table->index) {
        const uint32_t mask = (1u << table->index_bits) - 1;
        // The probe needs no bound: it ends at the first empty slot, and the index always has
        // some.
        for (uint32_t i = index_slot(table, h);; i = (i + 1) & mask) {
            AwkHashItem *it = table->index[i];
            if (!it)
                return nullptr;
            if (item_is(it, h, name, len))
                return it;
        }
    }
    for (AwkHashItem *it = table->bucket[h % table->buckets]; it; it = it->next)
        if (item_is(it, h, name, len))
            return it;
    return nullptr;
}

AwkHashItem *awk_hash_find(AwkHash *table, const char *name, size_t len)
{
    return hash_lookup(table, awk_hash_of(name, len), name, len);
}

static void hash_grow(AwkHash *table)
{
    // Moves on to the next size and relinks the existing items by their stored hash. No item
    // changes its address, so the index and pointers held by callers stay valid. The caller checks
    // that a larger size is left.
    const uint32_t size = HASH_SIZES[++table->growth];
    auto **fresh = static_cast<AwkHashItem **>(mem_alloc_zeroed_or_die(size * sizeof(AwkHashItem *)));
    for (uint32_t b = 0; b < table->buckets; b++) {
        AwkHashItem *it = table->bucket[b];
        while (it) {
            AwkHashItem *next = it->next;
            const uint32_t nb = it->hash % size;
            it->next = fresh[nb];
            fresh[nb] = it;
            it = next;
        }
    }
    free(table->bucket);
    table->bucket = fresh;
    table->buckets = size;
}

AwkHashItem *awk_hash_find_or_add(AwkHash *table, const char *name, size_t len)
{
    const uint32_t h = awk_hash_of(name, len);
    if (AwkHashItem *it = hash_lookup(table, h, name, len))
        return it;
    if (len > UINT32_MAX - 64)
        msg_die_out_of_memory();
    // Grows once the chains would average more than 8 items: a table of 61 buckets grows when item
    // 489 is added. The bound on growth keeps the next size inside HASH_SIZES. This comes before
    // the bucket is chosen, as the bucket depends on the table size.
    if (table->count + 1 > 8 * table->buckets && table->growth < 5)
        hash_grow(table);
    auto *it = static_cast<AwkHashItem *>(mem_alloc_or_die(sizeof(AwkHashItem) + len));
    // The zeroed header leaves the new element's value undefined, so a mere reference to an array
    // element creates an empty one.
    memset(it, 0, sizeof(AwkHashItem));
    it->hash = h;
    it->name_len = uint32_t(len);
    memcpy(it->name, name, len);
    it->name[len] = '\0';
    AwkHashItem **head = &table->bucket[h % table->buckets];
    it->next = *head;
    *head = it;
    table->count++;
    table->name_bytes += len + 1;
    if (table->index) {
        // Doubles the index when it would be more than half full: with 128 slots that happens at
        // item 65. The rebuild already takes in the new item through its bucket, so it is inserted
        // separately only in the other branch.
        if (table->count * 2 > (1u << table->index_bits))
            index_build(table, table->index_bits + 1);
        else
            index_insert(table, it);
    } else if (table->count >= INDEX_FROM) {
        index_build(table, 7);
    }
    return it;
}

void awk_hash_remove(AwkHash *table, const char *name, size_t len)
{
    const uint32_t h = awk_hash_of(name, len);
    // link points at whatever pointer leads to the item, the bucket head or a next field, so
    // unlinking is the same for both. A name that is not there is ignored.
    for (AwkHashItem **link = &table->bucket[h % table->buckets]; *link; link = &(*link)->next) {
        AwkHashItem *it = *link;
        if (item_is(it, h, name, len)) {
            *link = it->next;
            table->count--;
            table->name_bytes -= len + 1;
            // The index entry has to go before the item is freed, because index_remove reads the
            // item's hash to find its slot.
            if (table->index)
                index_remove(table, it);
            awk_release(&it->value);
            free(it);
            return;
        }
    }
}

// Releases the items and the index but keeps the bucket array at its grown size, so a table that
// is filled again need not grow again.
void awk_hash_clear(AwkHash *table)
{
    for (uint32_t b = 0; b < table->buckets; b++) {
        AwkHashItem *it = table->bucket[b];
        while (it) {
            AwkHashItem *next = it->next;
            awk_release(&it->value);
            free(it);
            it = next;
        }
        table->bucket[b] = nullptr;
    }
    table->count = 0;
    table->name_bytes = 0;
    free(table->index);
    table->index = nullptr;
    table->index_bits = 0;
}

void awk_hash_free(AwkHash *table)
{
    if (!table)
        return;
    awk_hash_clear(table);
    free(table->bucket);
    free(table);
}

// Follows references to the value that really holds the array and creates the table there on first
// use. An array parameter first used inside a function thus becomes an array in the value it
// refers to.
AwkHash *awk_array_of(AwkValue *v)
{
    while (v->flags & AV_INDIRECT)
        v = v->link.target;
    if (!(v->flags & AV_ARRAY)) {
        v->link.hash = awk_hash_new();
        v->flags |= AV_ARRAY;
    }
    return v->link.hash;
}

// ---- Regular expressions ------------------------------------------------------

AwkRegex *awk_regex_new(const char *pattern, int cflags)
{
    auto *re = static_cast<AwkRegex *>(mem_alloc_zeroed_or_die(sizeof(AwkRegex)));
    re_compile_or_die(&re->plain, pattern, cflags);
    re->pattern = str_dup_or_die(pattern);
    re->cflags = cflags;
    return re;
}

// Unlike awk_regex_new, a bad pattern gives NULL instead of ending the program. The error text is
// owned by the caller of re_compile_error_text and is freed unused.
AwkRegex *awk_regex_try(const char *pattern, int cflags)
{
    auto *re = static_cast<AwkRegex *>(mem_alloc_zeroed_or_die(sizeof(AwkRegex)));
    if (char *error = re_compile_error_text(&re->plain, pattern, cflags)) {
        free(error);
        free(re);
        return nullptr;
    }
    re->pattern = str_dup_or_die(pattern);
    re->cflags = cflags;
    return re;
}

regex_t *awk_regex_pick(AwkRegex *re)
{
    if (!g_awk->ignorecase)
        return &re->plain;
    // The case-folding form is compiled once, at the first use with IGNORECASE on. The flag also
    // tells awk_regex_free whether there is a second regex_t to release.
    if (!re->folded_ready) {
        re_compile_or_die(&re->folded, re->pattern, re->cflags | REG_ICASE);
        re->folded_ready = true;
    }
    return &re->folded;
}

void awk_regex_free(AwkRegex *re)
{
    if (!re)
        return;
    regfree(&re->plain);
    if (re->folded_ready)
        regfree(&re->folded);
    for (ReDfa *d : re->dfa)
        if (d)
            re_dfa_free(d);
    free(re->pattern);
    free(re);
}

// The fast matcher for the current case mode, or NULL.
static ReDfa *regex_dfa(AwkRegex *re)
{
    const int i = g_awk->ignorecase ? 1 : 0;
    // The attempt is recorded before its result, so a pattern the fast matcher cannot take is not
    // compiled again at every match. Each case mode has its own entry.
    if (!re->dfa_tried[i]) {
        re->dfa_tried[i] = true;
        if (re->cflags & REG_EXTENDED)
            re->dfa[i] = re_dfa_compile(re->pattern, i == 1);
    }
    return re->dfa[i];
}

bool awk_regex_test(AwkRegex *re, const char *text, size_t len)
{
    if (ReDfa *d = regex_dfa(re)) {
        // A negative result means the fast matcher gave no answer, and regexec then decides. 0 and
        // above are final.
        const int r = re_dfa_test(d, text, len, false);
        if (r >= 0)
            return r;
    }
    regmatch_t m[1];
    m[0].rm_so = 0;
    m[0].rm_eo = regoff_t(len);
    // REG_STARTEND takes the range from m[0], so the text may contain NUL bytes and is searched to
    // its given length.
    return regexec(awk_regex_pick(re), text, 1, m, REG_STARTEND) == 0;
}

// The leftmost-longest match in text[from, len) (a line start only at 0).
bool awk_regex_find(AwkRegex *re, const char *text, size_t len, size_t from, size_t *so,
                    size_t *eo)
{
    if (ReDfa *d = regex_dfa(re)) {
        const int r = re_dfa_find(d, text, len, from, false, so, eo);
        if (r >= 0)
            return r;
    }
    regmatch_t m[1];
    m[0].rm_so = regoff_t(from);
    m[0].rm_eo = regoff_t(len);
    // A search that starts later in the text must not let ^ match there, hence REG_NOTBOL for any
    // non-zero start.
    if (regexec(awk_regex_pick(re), text, 1, m, REG_STARTEND | (from ? REG_NOTBOL : 0)) != 0)
        return false;
    *so = size_t(m[0].rm_so);
    *eo = size_t(m[0].rm_eo);
    return true;
}

void awk_separator_set(AwkSeparator *sep, const AwkValue *v)
{
    const char *text = awk_to_text(v);
    const size_t len = strlen(text);
    AwkRegex *old = sep->re;
    sep->re = nullptr;
    // Two or more characters form a regular expression. A single one is taken literally, so "|"
    // needs no escape, and an empty text leaves byte 0, which means one field per character for FS
    // and paragraph mode for RS.
    if (len >= 2)
        sep->re = awk_regex_new(text, REG_EXTENDED);
    sep->byte = len == 1 ? static_cast<unsigned char>(text[0]) : 0;
    awk_regex_free(old);
}

// ---- Splitting ---------------------------------------------------------------------

struct SplitSink {
    // starts and lens are parallel arrays with room for slots entries, reused from one split to
    // the next. The starts point into the split buffer and so go stale when that buffer is filled
    // again.
    const char **starts;
    uint32_t *lens;
    size_t slots;
    size_t count;
};

static void sink_add(SplitSink *sink, const char *start, size_t len)
{
    if (sink->count == sink->slots) {
        if (sink->slots >= MAX_FIELDS)
            msg_die_out_of_memory();
        const size_t n = sink->slots ? sink->slots * 2 : 64;
        sink->starts = static_cast<const char **>(mem_realloc_or_die(sink->starts, n * sizeof(char *)));
        sink->lens = static_cast<uint32_t *>(mem_realloc_or_die(sink->lens, n * sizeof(uint32_t)));
        sink->slots = n;
    }
    sink->starts[sink->count] = start;
    sink->lens[sink->count] = uint32_t(len);
    sink->count++;
}

static inline bool byte_matches(unsigned char c, int byte, bool fold)
{
    if (c == byte)
        return true;
    return fold && tolower(c) == tolower(byte);
}

// Splits text (len bytes) at the separator into NUL-terminated pieces in
// *buffer; the pieces are listed in sink.
static void split_into(const char *text, size_t len, const AwkSeparator *sep, char **buffer,
                       size_t *cap, SplitSink *sink)
{
    sink->count = 0;
    if (len == 0)
        return;
    // Splitting into characters takes two bytes each, the character and its NUL: "abc" becomes six
    // bytes. The old contents are not needed, so the buffer is replaced rather than resized. The
    // text must therefore not lie in *buffer.
    const size_t need = 2 * len + 3;
    if (*cap < need) {
        free(*buffer);
        *buffer = static_cast<char *>(mem_alloc_or_die(need));
        *cap = need;
    }
    char *b = *buffer;
    // With RS empty a newline also ends a field, for FS only: a separator
    // given to split() splits at itself alone.
    const bool paragraph = sep == &g_awk->fs_sep && !g_awk->rs_sep.re && g_awk->rs_sep.byte == 0;
    if (!sep->re && sep->byte == 0) {
        // Every character is a field.
        for (size_t i = 0; i < len; i++) {
            b[2 * i] = text[i];
            b[2 * i + 1] = '\0';
            sink_add(sink, b + 2 * i, 1);
        }
        return;
    }
    memcpy(b, text, len);
    b[len] = '\0';
    char *end = b + len;
    // A single blank separates at runs of blanks, tabs and newlines and drops them at both ends,
    // so "  a  b " gives two pieces and no empty ones.
    if (!sep->re && sep->byte == ' ') {
        char *p = b;
        for (;;) {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n'))
                p++;
            if (p == end)
                break;
            char *s = p;
            while (p < end && *p != ' ' && *p != '\t' && *p != '\n')
                p++;
            *p = '\0';
            sink_add(sink, s, size_t(p - s));
            if (p != end)
                p++;
        }
        return;
    }
    if (!sep->re) {
        const int byte = sep->byte;
        const bool fold = g_awk->ignorecase && isalpha(byte);
        char *s = b;
        // Without case folding or paragraph mode only one byte can end a piece, so memchr finds
        // it. Each separator makes one more piece: ",a," gives an empty one, "a" and another empty
        // one.
        if (!fold && !paragraph) {
            for (;;) {
                char *hit = static_cast<char *>(memchr(s, byte, size_t(end - s)));
                if (!hit) {
                    sink_add(sink, s, size_t(end - s));
                    return;
                }
                *hit = '\0';
                sink_add(sink, s, size_t(hit - s));
                s = hit + 1;
            }
        }
        for (char *p = s;; p++) {
            if (p == end) {
                sink_add(sink, s, size_t(end - s));
                return;
            }
            const unsigned char c = static_cast<unsigned char>(*p);
            if (byte_matches(c, byte, fold) || (paragraph && c == '\n')) {
                *p = '\0';
                sink_add(sink, s, size_t(p - s));
                s = p + 1;
            }
        }
    }
    // A regular expression.
    char *s = b;
    for (;;) {
        // The first non-empty match at or after s.
        size_t from = size_t(s - b);
        bool found = false;
        size_t so = 0, eo = 0;
        // A separator that can match nothing, such as "x*", would never move s forward. Empty
        // matches are skipped by searching again one byte further on.
        while (from <= len) {
            if (!awk_regex_find(sep->re, b, len, from, &so, &eo))
                break;
            if (eo > so) {
                found = true;
                break;
            }
            from = so + 1;
        }
        if (paragraph) {
            // Only the text before the match is searched, so a newline wins just when it comes
            // first. A match that begins at the newline itself keeps its full length.
            char *nl = static_cast<char *>(memchr(s, '\n', size_t((found ? b + so : end) - s)));
            if (nl) {
                found = true;
                so = size_t(nl - b);
                eo = so + 1;
            }
        }
        if (!found) {
            sink_add(sink, s, size_t(end - s));
            return;
        }
        b[so] = '\0';
        sink_add(sink, s, size_t(b + so - s));
        s = b + eo;
    }
}

SplitSink g_record_sink;
SplitSink g_split_sink;

// split(): the pieces of text (in *buffer), listed in *starts and *lens.
size_t awk_split(const char *text, size_t len, const AwkSeparator *sep, char **buffer,
                 size_t *cap, const char ***starts, uint32_t **lens)
{
    // The arrays handed back belong to g_split_sink and the pieces to *buffer. A caller has to
    // finish with them before the next awk_split.
    split_into(text, len, sep, buffer, cap, &g_split_sink);
    *starts = g_split_sink.starts;
    *lens = g_split_sink.lens;
    return g_split_sink.count;
}

// Writes NF without awk_special_assigned. Going through awk_set_number would call
// awk_set_field_count, which would rebuild the record from the fields just split.
static void set_nf_silently(uint32_t n)
{
    AwkValue *nf = g_awk->v_nf;
    if (nf->text)
        awk_free_text(nf);
    nf->flags = (nf->flags & AV_KEEP) | AV_NUMBER | AV_DEFINED;
    nf->number = n;
}

static inline void field_set_empty(AwkValue *f)
{
    if (f->text && !(f->flags & AV_NOFREE))
        free(f->text);
    memset(f, 0, sizeof(*f));
    f->flags = AV_DEFINED;
}

// Makes room for count fields.  Slots at and beyond nfields hold no data
// that matters: they are made empty before use.
void awk_field_grow(uint32_t count)
{
    AwkState *g = g_awk;
    if (count > MAX_FIELDS)
        msg_die_out_of_memory();
    if (count <= g->fields_cap)
        return;
    // Starts at 16 and doubles, so 40 fields get 64 slots; near the limit it goes straight to
    // MAX_FIELDS. The array may move, which makes earlier pointers to fields invalid.
    uint32_t cap = g->fields_cap ? g->fields_cap : 16;
    while (cap < count)
        cap = cap > MAX_FIELDS / 2 ? MAX_FIELDS : cap * 2;
    g->fields = static_cast<AwkValue *>(mem_realloc_or_die(g->fields, size_t(cap) * sizeof(AwkValue)));
    // realloc leaves the new part undefined. It is zeroed because field_set_empty looks at a
    // slot's text and flags before clearing it.
    memset(static_cast<void *>(g->fields + g->fields_cap), 0,
           size_t(cap - g->fields_cap) * sizeof(AwkValue));
    g->fields_cap = cap;
}

// Fields from `from` up to `to` become empty (and, when from < nfields,
// NF's count drops to from).
static void fields_clear(uint32_t from, uint32_t to)
{
    AwkState *g = g_awk;
    for (uint32_t i = from; i < to; i++)
        field_set_empty(&g->fields[i]);
}

static inline void field_add(const char *start, size_t len)
{
    AwkState *g = g_awk;
    if (g->nfields == g->fields_cap)
        awk_field_grow(g->nfields + 1);
    AwkValue *f = &g->fields[g->nfields++];
    // The field borrows its text from the split buffer: AV_NOFREE keeps it from being freed, and a
    // later assignment gives the field a block of its own. AV_NUMTEXT lets a field such as "10"
    // compare as a number.
    f->flags = AV_DEFINED | AV_NUMTEXT | AV_NOFREE;
    f->text = const_cast<char *>(start);
    f->len = uint32_t(len);
    f->cap = 0;
}

// Starts splitting the current record: the old fields go, the record is
// copied where the fields will point.  The blank and one-byte separators
// split on demand (only as far as a field is asked for); the others split
// the whole record at once.
static void split_begin()
{
    AwkState *g = g_awk;
    // Only an assignment can give fields blocks of their own. Without one they all point into the
    // split buffer, and resetting the count is enough to drop them.
    if (g->fields_dirty) {
        fields_clear(0, g->nfields);
        g->fields_dirty = false;
    }
    g->nfields = 0;
    const AwkValue *rec = g->v_record;
    const size_t len = rec->text ? rec->len : 0;
    const AwkSeparator *fs = &g->fs_sep;
    const bool paragraph = !g->rs_sep.re && g->rs_sep.byte == 0;
    // split_more handles just blanks and one exact byte. Regular expressions, empty separators,
    // paragraph mode and a letter under IGNORECASE need the rules of split_into.
    const bool lazy = !fs->re && fs->byte != 0 && !paragraph &&
                      (fs->byte == ' ' || !g->ignorecase || !isalpha(fs->byte));
    if (lazy) {
        if (g->split_cap < len + 1) {
            free(g->split_buf);
            g->split_cap = len + 64;
            g->split_buf = static_cast<char *>(mem_alloc_or_die(g->split_cap));
        }
        if (len)
            memcpy(g->split_buf, rec->text, len);
        g->split_buf[len] = '\0';
        g->split_pos = 0;
        g->split_len = len;
        // NF is not set yet, since the number of fields is unknown until split_more reaches the
        // end of the record.
        g->split_state = SPLIT_PARTIAL;
        return;
    }
    split_into(rec->text ? rec->text : "", len, fs, &g->split_buf, &g->split_cap, &g_record_sink);
    const uint32_t count = uint32_t(g_record_sink.count);
    awk_field_grow(count);
    for (uint32_t i = 0; i < count; i++)
        field_add(g_record_sink.starts[i], g_record_sink.lens[i]);
    g->split_state = SPLIT_DONE;
    set_nf_silently(count);
}

// Splits on until `want` fields exist or the record ends (want 0: to the end).
static void split_more(uint32_t want)
{
    AwkState *g = g_awk;
    char *b = g->split_buf;
    size_t p = g->split_pos;
    const size_t n = g->split_len;
    const int byte = g->fs_sep.byte;
    bool done = false;
    if (byte == ' ') {
        for (;;) {
            // Blanks are skipped before the count is tested, so a record that has only blanks left
            // is recognised as finished. For "a b  " and want 2, the split ends as done and NF
            // becomes 2.
            while (p < n && (b[p] == ' ' || b[p] == '\t' || b[p] == '\n'))
                p++;
            if (p == n) {
                done = true;
                break;
            }
            if (want && g->nfields >= want)
                break;
            const size_t start = p;
            while (p < n && b[p] != ' ' && b[p] != '\t' && b[p] != '\n')
                p++;
            b[p] = '\0';
            field_add(b + start, p - start);
            if (p < n)
                p++;
        }
    } else {
        // An empty record has no fields, yet p = 0 would pass the loop test and add an empty one.
        // Starting past the end avoids that and also marks the split as done.
        if (n == 0)
            p = 1;
        // p may equal n, because a separator at the very end is followed by one more, empty field.
        // For "a," the second pass starts at 2, adds the empty field and leaves p at 3, past the
        // end.
        while (p <= n && (want == 0 || g->nfields < want)) {
            char *hit = static_cast<char *>(memchr(b + p, byte, n - p));
            const size_t e = hit ? size_t(hit - b) : n;
            b[e] = '\0';
            field_add(b + p, e - p);
            p = e + 1;
        }
        done = p > n;
    }
    g->split_pos = p;
    if (done) {
        g->split_state = SPLIT_DONE;
        set_nf_silently(g->nfields);
    }
}

// Brings the record to SPLIT_DONE, after which the fields and NF are complete. split_begin may get
// there by itself or stop at SPLIT_PARTIAL, in which case the rest is split here.
void awk_split_record()
{
    AwkState *g = g_awk;
    if (g->split_state == SPLIT_DONE)
        return;
    if (g->split_state == SPLIT_NONE)
        split_begin();
    if (g->split_state == SPLIT_PARTIAL)
        split_more(0);
}

// Field index (from 1) for reading, splitting only as far as needed; NULL
// beyond the last field.
const AwkValue *awk_field_read(uint32_t index)
{
    AwkState *g = g_awk;
    // In the state SPLIT_NONE the array still holds the fields of the previous record, so the
    // count alone does not suffice. The index must be at least 1.
    if (index <= g->nfields && g->split_state != SPLIT_NONE)
        return &g->fields[index - 1];
    if (g->split_state == SPLIT_NONE)
        split_begin();
    if (g->split_state == SPLIT_PARTIAL && index > g->nfields)
        split_more(index);
    return index <= g->nfields ? &g->fields[index - 1] : nullptr;
}

// $0 from $1..$NF joined with OFS; the fields stay as they are.
void awk_rebuild_record()
{
    AwkState *g = g_awk;
    const char *ofs = awk_to_text(g->v_ofs);
    const size_t ofs_len = strlen(ofs);
    size_t total = 0;
    for (uint32_t i = 0; i < g->nfields; i++) {
        // Numbers are turned into text in this first pass, so that the lengths added up here are
        // the ones copied below. Fields "a", "b" and "c" with OFS "-" need 3 + 2 = 5 bytes.
        awk_to_text(&g->fields[i]);
        total += (g->fields[i].text ? g->fields[i].len : 0) + (i ? ofs_len : 0);
    }
    char *t = static_cast<char *>(mem_alloc_or_die(total + 1));
    char *p = t;
    for (uint32_t i = 0; i < g->nfields; i++) {
        if (i) {
            memcpy(p, ofs, ofs_len);
            p += ofs_len;
        }
        const AwkValue *f = &g->fields[i];
        if (f->text) {
            memcpy(p, f->text, f->len);
            p += f->len;
        }
    }
    *p = '\0';
    AwkValue *rec = g->v_record;
    awk_free_text(rec);
    // The record is written directly rather than through a setter, whose side effect would mark it
    // unsplit and replace the fields it was just built from.
    rec->flags = (rec->flags & AV_KEEP) | AV_DEFINED | AV_NUMTEXT;
    if (total) {
        rec->text = t;
        rec->len = uint32_t(total);
        rec->cap = uint32_t(total + 1);
    } else {
        free(t);
    }
}

// NF was assigned: the record gets that many fields.
void awk_set_field_count(double n)
{
    AwkState *g = g_awk;
    if (n < 0)
        awk_runtime_error(g->run_line, "NF set to negative value");
    // Written as a negated test so that NaN is refused too, before the cast to an integer.
    if (!(n <= MAX_FIELDS))
        msg_die_out_of_memory();
    const uint32_t count = uint32_t(n);
    // The old fields must exist before they can be kept or dropped. This call may store the old
    // count in NF, which does no harm because the new count was passed in as n.
    awk_split_record();
    awk_field_grow(count);
    if (count < g->nfields)
        fields_clear(count, g->nfields);
    else
        fields_clear(g->nfields, count);
    g->nfields = count;
    g->fields_dirty = true;
    set_nf_silently(count);
    awk_rebuild_record();
}

// A field about to be assigned (index from 1).
AwkValue *awk_field_value(uint32_t index)
{
    AwkState *g = g_awk;
    // Every field has to be split before one changes, or the rebuilt record would lose the rest.
    // The caller stores into the returned slot and then calls awk_field_assigned, with no other
    // growth of the field array in between.
    awk_split_record();
    awk_field_grow(index);
    // Assigning $5 in a record of three fields empties the slots of $4 and $5. The count itself
    // rises only in awk_field_assigned.
    if (index > g->nfields)
        fields_clear(g->nfields, index);
    g->fields_dirty = true;
    return &g->fields[index - 1];
}

// The second half of a field assignment: raises the count if needed, updates NF and joins the
// record anew. The fields remain the valid split of the new record, even if a text assigned to one
// contains the separator.
void awk_field_assigned(uint32_t index)
{
    AwkState *g = g_awk;
    if (index > g->nfields)
        g->nfields = index;
    set_nf_silently(g->nfields);
    awk_rebuild_record();
    g->split_state = SPLIT_DONE;
}

// ---- Records -----------------------------------------------------------------------

constexpr size_t READ_CHUNK = 65536;

// The buffer is page-aligned and its capacity whole pages, with a page of
// room in front of a chunk for the part record carried to the next read;
// the last page is spare, for the terminating NUL.
static void stream_fill(AwkStream *s)
{
    // A stream that took over a kept buffer skips this; its offset and unread count are already 0
    // from its zeroed allocation.
    if (!s->read.data) {
        mem_buffer_reserve_or_die(&s->read, 0, mem_page_size() + READ_CHUNK + 1);
        s->offset = 0;
        s->unread = 0;
    }
}

// What reads may fill: all but the spare page.
static size_t stream_capacity(const AwkStream *s)
{
    return s->read.size - mem_page_size();
}

// Where a record ends in data (length n): sets *rec_len and *sep_end and
// returns true; at the end of the input a separator may end the data.
static bool find_record_end(char *data, size_t n, bool at_eof, size_t *rec_len, size_t *sep_end)
{
    AwkState *g = g_awk;
    const AwkSeparator *rs = &g->rs_sep;
    if (rs->re) {
        size_t from = 0, so, eo;
        while (from <= n) {
            if (!awk_regex_find(rs->re, data, n, from, &so, &eo))
                return false;
            if (eo == so) {
                from = so + 1;
                continue;
            }
            // A match that touches the end of the data might grow with the next read, as with
            // "\n+" when more newlines follow. It is accepted only at the end of the input.
            if (eo == n && !at_eof)
                return false;
            *rec_len = so;
            *sep_end = eo;
            return true;
        }
        return false;
    }
    if (rs->byte) {
        const int byte = rs->byte;
        char *hit;
        if (g->ignorecase && isalpha(byte)) {
            hit = nullptr;
            for (size_t i = 0; i < n; i++)
                if (byte_matches(static_cast<unsigned char>(data[i]), byte, true) || !data[i]) {
                    hit = data + i;
                    break;
                }
        } else {
            hit = static_cast<char *>(memchr(data, byte, n));
        }
        const size_t limit = hit ? size_t(hit - data) : n;
        // A NUL byte ends a record as well, if it comes before the separator byte. The search is
        // therefore limited to the bytes in front of the hit.
        char *nul = static_cast<char *>(memchr(data, 0, limit));
        if (nul)
            hit = nul;
        if (!hit)
            return false;
        *rec_len = size_t(hit - data);
        *sep_end = *rec_len + 1;
        return true;
    }
    // Paragraph mode: leading newlines were skipped by the caller.
    size_t i = 0;
    while (i < n) {
        char *nl = static_cast<char *>(memchr(data + i, '\n', n - i));
        if (!nl)
            break;
        size_t at = size_t(nl - data);
        // Two newlines end the record and all directly following ones belong to the separator.
        // "a\nb\n\n\nc" gives a record length of 3 and a separator end of 6. If the run reaches
        // the end of the data, more newlines may still come, so it waits for another read.
        if (at + 1 < n && data[at + 1] == '\n') {
            size_t e = at + 2;
            while (e < n && data[e] == '\n')
                e++;
            if (e < n || at_eof) {
                *rec_len = at;
                *sep_end = e;
                return true;
            }
            return false;
        }
        // At the end of the input a single last newline is taken as the separator, so it does not
        // become part of the final record.
        if (at + 1 == n && at_eof) {
            *rec_len = at;
            *sep_end = n;
            return true;
        }
        i = at + 1;
    }
    return false;
}

// Returns 1 with a record in target, 0 at the end of the input and -1 after a failed read. Each
// pass looks for a complete record in the unread bytes and reads more only if there is none.
int awk_read_record(AwkStream *s, AwkValue *target)
{
    AwkState *g = g_awk;
    stream_fill(s);
    const bool paragraph = !g->rs_sep.re && g->rs_sep.byte == 0;
    for (;;) {
        if (paragraph) {
            while (s->unread && s->read.data[s->offset] == '\n') {
                s->offset++;
                s->unread--;
            }
        }
        // Worked out afresh on every pass, because the code below may move the data or enlarge the
        // buffer.
        char *data = s->read.data + s->offset;
        data[s->unread] = '\0';
        size_t rec_len = 0, sep_end = 0;
        if (s->unread && find_record_end(data, s->unread, s->at_eof, &rec_len, &sep_end)) {
            awk_set_numeric_text(target, data, rec_len);
            AwkValue *rt = g->v_rt;
            const size_t sep_len = sep_end - rec_len;
            const char *sep = data + rec_len;
            // A NUL that ended the record leaves RT empty.
            const size_t rt_len = sep_len == 1 && !*sep ? 0 : sep_len;
            // Consecutive records mostly end in the same separator, so RT is stored again only
            // when it differs.
            if (rt->len != rt_len || !rt->text || memcmp(rt->text, sep, rt_len) != 0 ||
                !(rt->flags & AV_DEFINED))
                awk_set_text_n(rt, sep, rt_len);
            s->offset += sep_end;
            s->unread -= sep_end;
            return 1;
        }
        // What is left at the end of the input forms a last record without a separator, and RT is
        // empty for it. With nothing left there is no record.
        if (s->at_eof) {
            if (!s->unread)
                return 0;
            awk_set_numeric_text(target, data, s->unread);
            awk_set_text_n(g->v_rt, "", 0);
            s->offset += s->unread;
            s->unread = 0;
            return 1;
        }
        // More data.  Once a page or more was taken, what is left moves to
        // end on the first page boundary after its length; the read goes
        // after it, up to the end of the buffer (whole pages), so that it
        // lands on a boundary; grow when less than a page is free.  (A
        // long record that grows by short reads from a pipe is not moved
        // again and again.)
        const size_t page = mem_page_size();
        size_t start = s->offset + s->unread;
        // With pages of 4096 bytes, offset 8192 and 100 bytes left, start becomes 4096, the rest
        // moves to 3996 and the read goes to 4096. As at least a page was consumed, the move
        // always goes towards the front; memmove covers an overlap.
        if (s->offset >= page) {
            start = mem_round_to_pages(s->unread);
            memmove(s->read.data + start - s->unread, s->read.data + s->offset, s->unread);
            s->offset = start - s->unread;
        }
        if (start + page > stream_capacity(s))
            mem_buffer_reserve_or_die(&s->read, start, start + page + page);
        // Output such as a prompt has to appear before the program waits for someone to type.
        if (s->tty_input)
            stdio_flush_every_stream();
        const ssize_t got =
            fd_read_retry(fileno(s->file), s->read.data + start, stream_capacity(s) - start);
        if (got < 0) {
            // Comes straight after the failed read, before another call can change errno.
            awk_set_errno_var();
            return -1;
        }
        // The loop goes round once more with at_eof set, so that find_record_end can accept a
        // separator at the end of the data that it had to refuse before.
        if (got == 0)
            s->at_eof = true;
        s->unread += size_t(got);
    }
}

void awk_set_errno_var() { awk_set_number(g_awk->v_errno, errno); }

// ---- Input files and assignments -------------------------------------------------

// Decodes escapes as in a string literal: a known escape gives its byte,
// an unknown one the character itself, a backslash-newline nothing.
void awk_unescape(char *destination, const char *source, size_t *len)
{
    // The output is never longer than the source, so a destination of strlen(source) + 1 bytes is
    // enough. *len gives the length even if an escape puts a NUL byte into the text.
    char *out = destination;
    while (*source) {
        char c = *source++;
        if (c == '\\') {
            if (*source == '\n') {
                source++;
                continue;
            }
            // A lone backslash at the end of the source has nothing to escape and stands for
            // itself.
            if (!*source) {
                *out++ = '\\';
                break;
            }
            const char *before = source;
            c = str_decode_escape(&source);
            // An unmoved source pointer means the escape is unknown; the character after the
            // backslash is then taken as it is.
            if (source == before)
                c = *source++;
        }
        *out++ = c;
    }
    *out = '\0';
    if (len)
        *len = size_t(out - destination);
}

// Recognises name=value and returns the start of the value, or NULL. The name must begin with a
// letter or underscore, so "./a=b" is not an assignment and can be used to open a file of that
// kind.
static const char *assignment_value(const char *text)
{
    const char *p = text;
    if (!(isalpha(static_cast<unsigned char>(*p)) || *p == '_'))
        return nullptr;
    while (isalnum(static_cast<unsigned char>(*p)) || *p == '_')
        p++;
    return *p == '=' ? p + 1 : nullptr;
}

bool awk_assign_from_text(const char *text)
{
    const char *value = assignment_value(text);
    if (!value)
        return false;
    // value points just past the '=', so value - 1 - text is the length of the name: 1 for "n=10".
    // A variable the program never mentions is created.
    AwkHashItem *it = awk_hash_find_or_add(g_awk->globals, text, size_t(value - 1 - text));
    char *decoded = static_cast<char *>(mem_alloc_or_die(strlen(value) + 1));
    size_t len;
    awk_unescape(decoded, value, &len);
    // Stored as numeric text, so n=10 compares as a number. Assigning a special variable this way
    // also has its usual effects.
    awk_set_numeric_text(&it->value, decoded, len);
    free(decoded);
    return true;
}

// A main input stream.  The read buffer goes from one input file to the
// next, so that a run over many files maps no buffer per file (one grown
// past the keep limit for a long record is given back at the file's end).
static AwkStream *stream_new(FILE *file)
{
    AwkState *g = g_awk;
    auto *s = static_cast<AwkStream *>(mem_alloc_zeroed_or_die(sizeof(AwkStream)));
    s->file = file;
    s->tty_input = isatty(fileno(file));
    s->read = g->main_kept;
    // The buffer now belongs to the stream alone; leaving it in main_kept as well would give it
    // two owners.
    g->main_kept = PageBuffer{};
    return s;
}

static void main_stream_close()
{
    AwkState *g = g_awk;
    if (!g->main_stream)
        return;
    // Standard input is left open, as it was not opened here.
    if (g->main_stream->file != stdin)
        fclose(g->main_stream->file);
    g->main_kept = g->main_stream->read;
    mem_buffer_keep_or_release(&g->main_kept);
    free(g->main_stream);
    g->main_stream = nullptr;
}

int awk_next_input_file()
{
    AwkState *g = g_awk;
    main_stream_close();
    if (g->main_done)
        return 0;
    AwkHash *argv = awk_array_of(g->v_argv);
    for (;;) {
        const double next = std::trunc(awk_to_number(g->v_argind)) + 1;
        // ARGIND and ARGC are read again for every operand, since the program or an assignment
        // operand may have changed them. The negated test also ends the loop when either is NaN.
        if (!(next < awk_to_number(g->v_argc)))
            break;
        awk_set_number(g->v_argind, next);
        char key[24];
        long long k = static_cast<long long>(next);
        const size_t key_len = awk_format_int64(key, k);
        AwkHashItem *it = awk_hash_find(argv, key, key_len);
        const char *name = it ? awk_to_text(&it->value) : "";
        // A deleted or empty ARGV element is passed over without being treated as a file.
        if (!*name)
            continue;
        // Assignments take effect when their turn comes, so x=1 before one file and x=2 before the
        // next give each file its own value.
        if (!g->no_assign_operands && assignment_value(name)) {
            awk_assign_from_text(name);
            continue;
        }
        char *copy = str_dup_or_die(name);
        FILE *f = stdio_open_input_or_die(copy);
        awk_set_text_copy(g->v_filename, copy);
        free(copy);
        g->main_stream = stream_new(f);
        g->opened_any_input = true;
        awk_set_number(g->v_fnr, 0);
        return 1;
    }
    // With no file among the operands, standard input is read, once. This holds also when there
    // were assignments only, which have all been carried out by now.
    if (!g->opened_any_input) {
        g->opened_any_input = true;
        g->main_stream = stream_new(stdin);
        awk_set_text_copy(g->v_filename, "-");
        awk_set_number(g->v_fnr, 0);
        return 1;
    }
    // Later calls return 0 at once, even if the program adds operands to ARGV after this point.
    g->main_done = true;
    return 0;
}
