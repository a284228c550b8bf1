// Multi-precision integers with 32-bit digits (at most BIGINT_MAX_DIGITS),
// Montgomery exponentiation, and RSA public-key operations (PKCS#1 v1.5
// encryption and signature checking).  Values that would need more digits
// than the layer holds are refused with BIGINT_ERR_RANGE, never cut.
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "net/tls/tls.h"

namespace {

// Does signed arithmetic on little-endian arrays of 32-bit digits and builds RSA encryption and
// signature checking on top. The RSA functions turn big-endian bytes into a BigInt, raise it to
// the key's exponent with bigint_exptmod, and turn the result back into bytes padded to the key
// size. The int-returning bigint functions give 0 or a BIGINT_ERR code that callers pass up. Two
// conventions are shared throughout: the top used digit is nonzero, with zero having used 0 and
// sign 0, and digits between used and allocated are zero, which comparison, bit counting and
// Montgomery reduction rely on.
void clamp(BigInt *x)
{
    while (x->used > 0 && x->digits[x->used - 1] == 0)
        x->used--;
    if (x->used == 0)
        x->sign = 0;
}

// A temporary that frees itself.
struct TempInt {
    // Starts with no buffer, which bigint_free and bigint_grow both accept, so an early return
    // before the first allocation is harmless.
    BigInt v{};
    TempInt() = default;
    // Copying is forbidden because two owners of one digit buffer would both free it.
    TempInt(const TempInt &) = delete;
    TempInt &operator=(const TempInt &) = delete;
    ~TempInt() { bigint_free(&v); }
    BigInt *operator->() { return &v; }
    BigInt *get() { return &v; }
};

}  // namespace

// Overwrites the digit pointer without freeing it, so x must not own a buffer yet; bigint_grow is
// the call for one that might. Up to two digits beyond BIGINT_MAX_DIGITS are allowed as working
// room for carries, while finished results are held to the maximum itself.
int bigint_init(BigInt *x, int digits)
{
    if (digits > BIGINT_MAX_DIGITS + 2)
        return BIGINT_ERR_RANGE;
    if (digits < 1)
        digits = 1;
    // Zeroed memory establishes the rule that digits above used are zero.
    x->digits = static_cast<uint32_t *>(calloc(size_t(digits), sizeof(uint32_t)));
    if (!x->digits)
        return BIGINT_ERR_MEMORY;
    x->used = 0;
    x->allocated = digits;
    x->sign = 0;
    return 0;
}

// Rounds down to whole digits and adds two, covering a partial digit and a carry: 5 bytes give 40
// / 32 + 2 = 3 digits.
int bigint_init_for_bytes(BigInt *x, size_t bytes)
{
    if (bytes > size_t(BIGINT_MAX_DIGITS) * 4)
        return BIGINT_ERR_RANGE;
    return bigint_init(x, int(bytes * 8 / 32 + 2));
}

// Never shrinks, and leaves the value as it was on failure, because the old buffer is released
// only after the new one is filled. Pointers into the old digits are invalid afterwards.
int bigint_grow(BigInt *x, int digits)
{
    if (digits <= x->allocated)
        return 0;
    if (digits > BIGINT_MAX_DIGITS + 2)
        return BIGINT_ERR_RANGE;
    if (!x->digits)
        return bigint_init(x, digits);
    auto *grown = static_cast<uint32_t *>(calloc(size_t(digits), sizeof(uint32_t)));
    if (!grown)
        return BIGINT_ERR_MEMORY;
    memcpy(grown, x->digits, size_t(x->allocated) * 4);
    memset(x->digits, 0, size_t(x->allocated) * 4);
    free(x->digits);
    x->digits = grown;
    x->allocated = digits;
    return 0;
}

void bigint_zero(BigInt *x)
{
    if (x->digits)
        memset(x->digits, 0, size_t(x->allocated) * 4);
    x->used = 0;
    x->sign = 0;
}

// Leaves an empty integer behind, so a second call does nothing and the object can be initialised
// again.
void bigint_free(BigInt *x)
{
    if (x->digits) {
        memset(x->digits, 0, size_t(x->allocated) * 4);
        free(x->digits);
    }
    x->digits = nullptr;
    x->used = x->allocated = x->sign = 0;
}

// Reuses the destination's buffer when it is large enough. Copying onto itself returns at once,
// which lets the shift functions work in place.
int bigint_copy(const BigInt *source, BigInt *destination)
{
    if (source == destination)
        return 0;
    if (int err = bigint_grow(destination, source->used))
        return err;
    if (source->used)
        memcpy(destination->digits, source->digits, size_t(source->used) * 4);
    // Clears what a longer previous value left above the new top digit; bigint_montgomery_reduce
    // would otherwise read it as part of the number.
    if (destination->allocated > source->used)
        memset(destination->digits + source->used, 0,
               size_t(destination->allocated - source->used) * 4);
    destination->used = source->used;
    destination->sign = source->sign;
    return 0;
}

int bigint_shift_digits_left(BigInt *x, int n)
{
    if (n <= 0 || x->used == 0)
        return 0;
    // Checked before anything moves, so a refused shift leaves x unchanged.
    if (x->used + n > BIGINT_MAX_DIGITS)
        return BIGINT_ERR_RANGE;
    if (int err = bigint_grow(x, x->used + n))
        return err;
    memmove(x->digits + n, x->digits, size_t(x->used) * 4);
    memset(x->digits, 0, size_t(n) * 4);
    x->used += n;
    return 0;
}

void bigint_shift_digits_right(BigInt *x, int n)
{
    if (n <= 0)
        return;
    // Shifting out the whole number gives zero, and the early return keeps the length passed to
    // memmove from going negative.
    if (n >= x->used) {
        bigint_zero(x);
        return;
    }
    memmove(x->digits, x->digits + n, size_t(x->used - n) * 4);
    memset(x->digits + x->used - n, 0, size_t(n) * 4);
    x->used -= n;
    clamp(x);
}

// Splits the shift into whole digits and a remainder: n = 35 moves one digit, then 3 bits. The
// result may be x itself.
int bigint_shift_bits_left(const BigInt *x, int n, BigInt *result)
{
    if (int err = bigint_copy(x, result))
        return err;
    if (int err = bigint_shift_digits_left(result, n / 32))
        return err;
    const int bits = n % 32;
    // A remainder of 0 must stop here, since the loop would then shift a 32-bit digit by 32, which
    // C++ leaves undefined.
    if (bits == 0 || result->used == 0)
        return 0;
    // At the digit limit the shift is still allowed if the top digit has enough leading zero bits,
    // as no new digit is then needed.
    if (result->used + 1 > BIGINT_MAX_DIGITS &&
        (result->digits[result->used - 1] >> (32 - bits)) != 0)
        return BIGINT_ERR_RANGE;
    if (int err = bigint_grow(result, result->used + 1))
        return err;
    uint32_t carry = 0;
    for (int i = 0; i < result->used; i++) {
        const uint32_t d = result->digits[i];
        result->digits[i] = (d << bits) | carry;
        carry = d >> (32 - bits);
    }
    if (carry)
        result->digits[result->used++] = carry;
    return 0;
}

int bigint_shift_bits_right(const BigInt *x, int n, BigInt *result)
{
    if (int err = bigint_copy(x, result))
        return err;
    bigint_shift_digits_right(result, n / 32);
    const int bits = n % 32;
    if (bits) {
        // Runs from the low end so that digit i + 1 is still unshifted when its low bits are
        // taken, which matters because result is edited in place.
        for (int i = 0; i < result->used; i++) {
            const uint32_t high = i + 1 < result->used ? result->digits[i + 1] : 0;
            result->digits[i] = (result->digits[i] >> bits) | (high << (32 - bits));
        }
    }
    clamp(result);
    return 0;
}

int bigint_double(const BigInt *x, BigInt *result)
{
    return bigint_shift_bits_left(x, 1, result);
}

// Builds the product in a temporary, so result may be x. The 64-bit carry cannot overflow: the
// largest product plus the largest carry, (2^32 - 1)^2 + 2^32 - 1, is below 2^64.
int bigint_mul_digit(const BigInt *x, uint32_t digit, BigInt *result)
{
    TempInt t;
    if (int err = bigint_init(t.get(), x->used + 1))
        return err;
    uint64_t carry = 0;
    for (int i = 0; i < x->used; i++) {
        carry += uint64_t(x->digits[i]) * digit;
        t->digits[i] = uint32_t(carry);
        carry >>= 32;
    }
    t->digits[x->used] = uint32_t(carry);
    t->used = x->used + 1;
    clamp(t.get());
    if (t->used > BIGINT_MAX_DIGITS)
        return BIGINT_ERR_RANGE;
    t->sign = x->sign;
    return bigint_copy(t.get(), result);
}

// Deciding by digit count alone is right only for clamped numbers; a leading zero digit would make
// a smaller value look larger.
int bigint_compare_magnitudes(const BigInt *a, const BigInt *b)
{
    if (a->used != b->used)
        return a->used > b->used ? 1 : -1;
    for (int i = a->used - 1; i >= 0; i--)
        if (a->digits[i] != b->digits[i])
            return a->digits[i] > b->digits[i] ? 1 : -1;
    return 0;
}

// A nonzero sign means negative, so between two negative numbers the larger magnitude is the
// smaller value.
int bigint_compare(const BigInt *a, const BigInt *b)
{
    if (a->sign != b->sign)
        return a->sign ? -1 : 1;
    const int c = bigint_compare_magnitudes(a, b);
    return a->sign ? -c : c;
}

// Ignores both signs and gives a result with sign 0, since the temporary's sign is copied along.
// The extra digit catches the final carry, and the sum is refused only if that digit is really
// needed beyond the limit.
int bigint_add_magnitudes(const BigInt *a, const BigInt *b, BigInt *result)
{
    const int n = a->used > b->used ? a->used : b->used;
    TempInt t;
    if (int err = bigint_init(t.get(), n + 1))
        return err;
    uint64_t carry = 0;
    for (int i = 0; i < n; i++) {
        carry += uint64_t(i < a->used ? a->digits[i] : 0) + (i < b->used ? b->digits[i] : 0);
        t->digits[i] = uint32_t(carry);
        carry >>= 32;
    }
    t->digits[n] = uint32_t(carry);
    t->used = n + 1;
    clamp(t.get());
    if (t->used > BIGINT_MAX_DIGITS)
        return BIGINT_ERR_RANGE;
    return bigint_copy(t.get(), result);
}

// Needs |a| >= |b| and returns BIGINT_ERR_RANGE otherwise, so callers order the operands first.
int bigint_sub_magnitudes(const BigInt *a, const BigInt *b, BigInt *result)
{
    if (bigint_compare_magnitudes(a, b) < 0)
        return BIGINT_ERR_RANGE;
    TempInt t;
    if (int err = bigint_init(t.get(), a->used))
        return err;
    int64_t borrow = 0;
    for (int i = 0; i < a->used; i++) {
        // The borrow is 0 or -1 between digits. For 0 - 1 the sum is -1, the stored digit is
        // 0xffffffff, and the signed shift by 32 leaves -1 to take from the next digit.
        borrow += int64_t(a->digits[i]) - (i < b->used ? b->digits[i] : 0);
        t->digits[i] = uint32_t(borrow);
        borrow >>= 32;
    }
    t->used = a->used;
    clamp(t.get());
    return bigint_copy(t.get(), result);
}

int bigint_add(const BigInt *a, const BigInt *b, BigInt *result)
{
    if (a->sign == b->sign) {
        // Read before the addition because result may be a or b, and writing it resets the sign.
        const int sign = a->sign;
        if (int err = bigint_add_magnitudes(a, b, result))
            return err;
        result->sign = result->used ? sign : 0;
        return 0;
    }
    // With differing signs the smaller magnitude is taken from the larger, whose sign wins: 3 +
    // (-5) computes 5 - 3 and makes it negative.
    const bool a_larger = bigint_compare_magnitudes(a, b) >= 0;
    const int sign = a_larger ? a->sign : b->sign;
    if (int err = a_larger ? bigint_sub_magnitudes(a, b, result) : bigint_sub_magnitudes(b, a, result))
        return err;
    result->sign = result->used ? sign : 0;
    return 0;
}

int bigint_sub(const BigInt *a, const BigInt *b, BigInt *result)
{
    // A shallow copy that borrows b's digits with the sign flipped; it must not be freed or grown.
    // Zero keeps sign 0.
    BigInt negated = *b;
    negated.sign = b->used ? !b->sign : 0;
    return bigint_add(a, &negated, result);
}

int bigint_bit_count(const BigInt *x)
{
    if (x->used == 0)
        return 0;
    // The top digit must be nonzero, as __builtin_clz is undefined for 0. Two digits with a top
    // digit of 1 give 32 + 1 = 33 bits.
    return (x->used - 1) * 32 + (32 - __builtin_clz(x->digits[x->used - 1]));
}

int bigint_byte_count(const BigInt *x)
{
    return (bigint_bit_count(x) + 7) / 8;
}

int bigint_from_bytes(BigInt *x, const uint8_t *bytes, size_t length)
{
    // Leading zeros go first so that padded input is not refused by the size limit.
    while (length > 0 && bytes[0] == 0) {
        bytes++;
        length--;
    }
    if (length > size_t(BIGINT_MAX_DIGITS) * 4)
        return BIGINT_ERR_RANGE;
    const int digits = int((length + 3) / 4);
    if (!x->digits) {
        if (int err = bigint_init(x, digits))
            return err;
    } else if (int err = bigint_grow(x, digits)) {
        return err;
    }
    // The loop ORs bytes into place, so old digits must be cleared first.
    bigint_zero(x);
    for (size_t i = 0; i < length; i++) {
        const size_t k = length - 1 - i;  // byte position from the low end
        // For the bytes 01 00 00 00 02, the first has k = 4 and lands in digits[1], the last has k
        // = 0 and lands in digits[0].
        x->digits[k / 4] |= uint32_t(bytes[i]) << (8 * (k % 4));
    }
    x->used = digits;
    clamp(x);
    return 0;
}

// Writes exactly bigint_byte_count(x) bytes without leading zeros, and nothing for zero. Callers
// wanting a fixed width must pad on the left themselves.
void bigint_to_bytes(const BigInt *x, uint8_t *output)
{
    const int n = bigint_byte_count(x);
    for (int i = 0; i < n; i++) {
        const int k = n - 1 - i;
        output[i] = uint8_t(x->digits[k / 4] >> (8 * (k % 4)));
    }
}

int bigint_mul(const BigInt *a, const BigInt *b, BigInt *result)
{
    // The product has n or n - 1 digits, so n may exceed the limit by one here; the check after
    // clamping refuses it if the top digit is in use.
    const int n = a->used + b->used;
    if (n > BIGINT_MAX_DIGITS + 1)
        return BIGINT_ERR_RANGE;
    TempInt t;
    if (int err = bigint_init(t.get(), n + 1))
        return err;
    // Column by column: each output digit gathers every a[i] b[k - i].
    uint64_t low = 0, high = 0;
    for (int k = 0; k < n; k++) {
        // Keeps k - i inside b: with b->used = 2 and k = 3, i starts at 2.
        const int first = k < b->used ? 0 : k - b->used + 1;
        for (int i = first; i <= k && i < a->used; i++) {
            const uint64_t p = uint64_t(a->digits[i]) * b->digits[k - i];
            // The halves of each product are summed separately, because adding several full 64-bit
            // products could overflow. Afterwards what exceeds the digit moves down for the next
            // column.
            low += p & 0xffffffffu;
            high += p >> 32;
        }
        t->digits[k] = uint32_t(low);
        high += low >> 32;
        low = high & 0xffffffffu;
        high >>= 32;
    }
    t->used = n;
    // Set before clamping, which clears the sign again if the product is zero.
    t->sign = a->sign != b->sign;
    clamp(t.get());
    if (t->used > BIGINT_MAX_DIGITS)
        return BIGINT_ERR_RANGE;
    return bigint_copy(t.get(), result);
}

int bigint_square(const BigInt *a, BigInt *result)
{
    return bigint_mul(a, a, result);
}

// Replaces x by x·R^-1 mod m, with R = 2^(32n) and n the digit count of m. It needs rho = -m^-1
// mod 2^32 and x below m·R, as a product of two values below m is. Growing to 2n + 2 digits limits
// m to half of BIGINT_MAX_DIGITS.
int bigint_montgomery_reduce(BigInt *x, const BigInt *m, uint32_t rho)
{
    const int n = m->used;
    if (int err = bigint_grow(x, 2 * n + 2))
        return err;
    for (int i = 0; i < n; i++) {
        // q is chosen so that adding q·m makes digit i zero without changing x mod m. With m = 3,
        // rho = 0x55555555 and x = 1, q·3 + 1 = 2^32: digit 0 becomes 0 and 1 carries up.
        const uint32_t q = x->digits[i] * rho;
        uint64_t carry = 0;
        for (int j = 0; j < n; j++) {
            carry += uint64_t(q) * m->digits[j] + x->digits[i + j];
            x->digits[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        for (int k = i + n; carry && k < x->allocated; k++) {
            carry += x->digits[k];
            x->digits[k] = uint32_t(carry);
            carry >>= 32;
        }
    }
    // Carries may have gone above the old top digit, so the whole buffer is counted and then
    // clamped.
    x->used = x->allocated;
    clamp(x);
    bigint_shift_digits_right(x, n);
    // For x below m·R the shifted value is below 2m, so one subtraction is enough.
    if (bigint_compare_magnitudes(x, m) >= 0)
        return bigint_sub_magnitudes(x, m, x);
    return 0;
}

// Gives a result from 0 to m - 1 for negative x too. For 23 mod 5 the shift is 5 - 3 = 2 bits, so
// 20 is subtracted, 10 and 5 do not fit, and 3 remains.
int bigint_mod(const BigInt *x, const BigInt *m, BigInt *result)
{
    if (m->used == 0)
        return BIGINT_ERR_RANGE;
    // Long division one bit at a time, the divisor shifted so its top bit
    // lines up with the dividend's.
    TempInt r, d;
    if (int err = bigint_copy(x, r.get()))
        return err;
    r->sign = 0;
    const int shift = bigint_bit_count(r.get()) - bigint_bit_count(m);
    if (shift >= 0) {
        if (int err = bigint_shift_bits_left(m, shift, d.get()))
            return err;
        d->sign = 0;
        for (int s = shift; s >= 0; s--) {
            if (bigint_compare_magnitudes(r.get(), d.get()) >= 0)
                if (int err = bigint_sub_magnitudes(r.get(), d.get(), r.get()))
                    return err;
            // The result can be ignored: shifting in place copies nothing and allocates nothing,
            // so it cannot fail.
            if (s)
                bigint_shift_bits_right(d.get(), 1, d.get());
        }
    }
    // The remainder was taken from the magnitude: for -7 mod 5 it is 2, and 5 - 2 = 3 is the
    // answer.
    if (x->sign && r->used)
        if (int err = bigint_sub_magnitudes(m, r.get(), r.get()))
            return err;
    return bigint_copy(r.get(), result);
}

// Forms the full product before reducing, so the product itself must fit in BIGINT_MAX_DIGITS.
int bigint_mulmod(const BigInt *a, const BigInt *b, const BigInt *m, BigInt *result)
{
    TempInt t;
    if (int err = bigint_mul(a, b, t.get()))
        return err;
    return bigint_mod(t.get(), m, result);
}

namespace {

// a·b·R^-1 mod m into result.
int mont_mulmod(const BigInt *a, const BigInt *b, const BigInt *m, uint32_t rho, BigInt *result)
{
    // result may be one of the operands, since bigint_mul finishes in a temporary before writing
    // it.
    if (int err = bigint_mul(a, b, result))
        return err;
    return bigint_montgomery_reduce(result, m, rho);
}

}  // namespace

// Computes g^x mod m with a fixed-size window over the exponent bits, working on values multiplied
// by R. An even or zero modulus ends in msg_die_text, because rho exists only for odd m; callers
// with untested keys must check first, as rsa_verify_pkcs1v15 does.
int bigint_exptmod(const BigInt *g, const BigInt *x, const BigInt *m, BigInt *result)
{
    if (m->used == 0 || (m->digits[0] & 1) == 0)
        msg_die_text("pstm_montogomery_setup failure\n");
    // rho = -m^-1 mod 2^32 by Newton iteration.
    uint32_t inv = m->digits[0];
    // An odd number is its own inverse mod 8, so the start has 3 correct bits. Each round doubles
    // that, which passes 32 bits within the five rounds.
    for (int i = 0; i < 5; i++)
        inv *= 2 - m->digits[0] * inv;
    const uint32_t rho = 0 - inv;

    // R mod m, then R^2 mod m by doubling: the Montgomery form of g.
    TempInt r, base, acc, t;
    if (int err = bigint_init(r.get(), m->used + 2))
        return err;
    const int top_bit = bigint_bit_count(m) - 1;
    r->digits[(top_bit - 1) / 32] = 1u << ((top_bit - 1) % 32);
    r->used = m->used;
    clamp(r.get());
    // For m = 13, r starts as 2^2 and bit runs from 2 to 63: 62 doublings reach 2^64 = R^2 for one
    // digit. Since r stays below m, one subtraction after each doubling is enough.
    for (int bit = top_bit - 1; bit < 2 * 32 * m->used; bit++) {
        if (int err = bigint_double(r.get(), r.get()))
            return err;
        if (bigint_compare_magnitudes(r.get(), m) >= 0)
            if (int err = bigint_sub_magnitudes(r.get(), m, r.get()))
                return err;
    }
    // r is now R^2 mod m.
    if (bigint_compare_magnitudes(g, m) >= 0) {
        // Montgomery reduction expects operands below m, so a larger base is reduced first.
        if (int err = bigint_mod(g, m, t.get()))
            return err;
    } else if (int err = bigint_copy(g, t.get())) {
        return err;
    }
    // g · R^2 · R^-1 leaves g·R mod m, the form in which the products below stay consistent.
    if (int err = mont_mulmod(t.get(), r.get(), m, rho, base.get()))
        return err;

    const int exponent_bits = bigint_bit_count(x);
    // An exponent of 65537 has 17 bits and uses windows of 2 bits; above 49 bits a window of 3
    // pays for its larger table.
    const int w = exponent_bits <= 49 ? 2 : 3;
    // Table of base^k for k = 2^(w-1) .. 2^w - 1.
    BigInt table[4] = {};
    // Frees the entries on every return path, including those not filled yet, which are still
    // empty.
    struct TableGuard {
        BigInt *t;
        ~TableGuard()
        {
            for (int i = 0; i < 4; i++)
                bigint_free(&t[i]);
        }
    } guard{table};
    // A window starts at a set bit, so only the upper half of the powers is needed: 2 and 3 for w
    // = 2, or 4 to 7 for w = 3.
    const int half = 1 << (w - 1);
    if (int err = bigint_copy(base.get(), &table[0]))
        return err;
    // Squaring w - 1 times turns base into base^half, the first entry; each later entry multiplies
    // by base once more.
    for (int i = 1; i < w; i++)
        if (int err = mont_mulmod(&table[0], &table[0], m, rho, &table[0]))
            return err;
    for (int k = 1; k < half; k++)
        if (int err = mont_mulmod(&table[k - 1], base.get(), m, rho, &table[k]))
            return err;

    // acc = Montgomery one (R mod m) = reduce(R^2 mod m).
    if (int err = bigint_copy(r.get(), acc.get()))
        return err;
    if (int err = bigint_montgomery_reduce(acc.get(), m, rho))
        return err;

    // For 65537 and w = 2, bits 16 and 15 form window 2 and give base^2. Fourteen zero bits square
    // that up to base^(2^15), and the last bit squares once more and multiplies by base. An
    // exponent of 0 skips the loop and yields 1 mod m.
    int bit = exponent_bits - 1;
    while (bit >= 0) {
        const int b = (x->digits[bit / 32] >> (bit % 32)) & 1;
        if (!b) {
            if (int err = mont_mulmod(acc.get(), acc.get(), m, rho, acc.get()))
                return err;
            bit--;
            continue;
        }
        if (bit + 1 < w) {
            // Trailing partial window: bit by bit.
            for (; bit >= 0; bit--) {
                if (int err = mont_mulmod(acc.get(), acc.get(), m, rho, acc.get()))
                    return err;
                if ((x->digits[bit / 32] >> (bit % 32)) & 1)
                    if (int err = mont_mulmod(acc.get(), base.get(), m, rho, acc.get()))
                        return err;
            }
            break;
        }
        int window = 0;
        for (int i = 0; i < w; i++, bit--) {
            window = window << 1 | int((x->digits[bit / 32] >> (bit % 32)) & 1);
            if (int err = mont_mulmod(acc.get(), acc.get(), m, rho, acc.get()))
                return err;
        }
        // The window's top bit is set, so window - half runs from 0 to half - 1 and stays inside
        // the table.
        if (int err = mont_mulmod(acc.get(), &table[window - half], m, rho, acc.get()))
            return err;
    }
    // One reduction without a multiplication removes the remaining factor R.
    if (int err = bigint_montgomery_reduce(acc.get(), m, rho))
        return err;
    return bigint_copy(acc.get(), result);
}

namespace {

// Bits of a big-endian unsigned number.
size_t be_bit_count(const uint8_t *bytes, size_t length)
{
    while (length > 0 && bytes[0] == 0) {
        bytes++;
        length--;
    }
    if (length == 0)
        return 0;
    // For 00 01 00 01 the leading zero is dropped, leaving 2 · 8 + 1 = 17 bits.
    return (length - 1) * 8 + size_t(32 - __builtin_clz(bytes[0]));
}

}  // namespace

// Returns nullptr for an acceptable key, otherwise a text naming the reason. The cost is written
// only on success and grows with the square of the modulus digits: 2048 bits with exponent 65537
// give 64 · 64 · (17 + 8) = 102400.
const char *rsa_public_key_check(const uint8_t *modulus, size_t modulus_length,
                                 const uint8_t *exponent, size_t exponent_length,
                                 uint64_t *cost)
{
    const size_t modulus_bits = be_bit_count(modulus, modulus_length);
    const size_t exponent_bits = be_bit_count(exponent, exponent_length);
    if (modulus_bits > size_t(RSA_MAX_MODULUS_BITS))
        return "RSA modulus above 16384 bits";
    if (exponent_bits > size_t(RSA_MAX_EXPONENT_BITS))
        return "RSA exponent above 64 bits";
    // The bit count is tested first, which also keeps an empty exponent from being indexed at
    // length - 1.
    if (exponent_bits < 2 || (exponent[exponent_length - 1] & 1) == 0)
        return "RSA exponent even or below 3";
    const uint64_t digits = (modulus_bits + 31) / 32;
    *cost = digits * digits * (exponent_bits + 8);
    return nullptr;
}

// Writes k bytes to output and returns k, where k is the key size; failures end in a msg_die call
// instead of an error code.
int rsa_encrypt_pkcs1v15(const RsaPublicKey *key, const uint8_t *message, size_t length,
                         uint8_t *output, size_t capacity)
{
    const int k = key->size;
    if (capacity < size_t(k))
        msg_die("RSA crypt outlen:%d < size:%d", int(capacity), k);
    // Three bytes are fixed and at least 8 must be padding. The sum is done in int so that an
    // oversized message gives a negative number, not a huge unsigned one.
    if (k - int(length) - 3 < 8)
        msg_die_text("pkcs1Pad failure\n");
    uint8_t *block = static_cast<uint8_t *>(malloc(size_t(k)));
    if (!block)
        msg_die_out_of_memory();
    block[0] = 0;
    block[1] = 2;
    const size_t padding = size_t(k) - length - 3;
    tls_random_bytes(block + 2, padding);
    // A zero byte marks the end of the padding for the receiver, so random zeros are replaced by
    // 1.
    for (size_t i = 0; i < padding; i++)
        if (block[2 + i] == 0)
            block[2 + i] = 1;
    block[2 + padding] = 0;
    memcpy(block + 3 + padding, message, length);
    TempInt in, out;
    const int err = bigint_from_bytes(in.get(), block, size_t(k));
    memset(block, 0, size_t(k));
    free(block);
    if (err || bigint_compare_magnitudes(&key->n, in.get()) < 0)
        msg_die_text("Error performing psRsaEncryptPub\n");
    if (bigint_exptmod(in.get(), &key->e, &key->n, out.get()))
        msg_die_text("psRsaCrypt error: pstm_exptmod\n");
    const int size = bigint_byte_count(out.get());
    // Both size checks come before the padding below, where a negative k - size would become an
    // enormous length.
    if (capacity < size_t(size))
        msg_die_text("psRsaCrypt error: pstm_unsigned_bin_size\n");
    if (size > k)
        msg_die_text("Encrypted size error in psRsaEncryptPub\n");
    // The number may be shorter than the key: 255 bytes with k = 256 get one leading zero byte.
    memset(output, 0, size_t(k - size));
    bigint_to_bytes(out.get(), output + (k - size));
    return k;
}

// Recovers the padded block from the signature and compares it with the one layout expected for
// this hash, with no parsing of lengths found inside it. A malformed signature or unsupported hash
// length gives false.
bool rsa_verify_pkcs1v15(const RsaPublicKey *key, const uint8_t *signature, size_t length,
                         const uint8_t *hash, size_t hash_length)
{
    // DigestInfo prefixes of SHA-256, SHA-384 and SHA-512.
    static const uint8_t PREFIX_256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const uint8_t PREFIX_384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    static const uint8_t PREFIX_512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    const uint8_t *prefix = hash_length == 32   ? PREFIX_256
                            : hash_length == 48 ? PREFIX_384
                            : hash_length == 64 ? PREFIX_512
                                                : nullptr;
    const int k = key->size;
    // The 11 covers 00 01, at least 8 bytes of ff and the closing 00; the 19 is the prefix length.
    // The upper limit matches the stack buffer below.
    if (!prefix || length != size_t(k) || k < 19 + int(hash_length) + 11 || k > 4096)
        return false;
    TempInt s, m;
    if (bigint_from_bytes(s.get(), signature, length) ||
        bigint_compare_magnitudes(s.get(), &key->n) >= 0)
        return false;
    // An even or zero modulus is turned down here because bigint_exptmod would end in
    // msg_die_text.
    if ((key->n.used == 0 || (key->n.digits[0] & 1) == 0) ||
        bigint_exptmod(s.get(), &key->e, &key->n, m.get()))
        return false;
    uint8_t block[4096];
    const int size = bigint_byte_count(m.get());
    if (size > k)
        return false;
    memset(block, 0, size_t(k - size));
    bigint_to_bytes(m.get(), block + (k - size));
    // 00 01 ff .. ff 00 DigestInfo hash
    const int info_length = 19 + int(hash_length);
    // For k = 256 and a 32-byte hash, info_length is 51 and pad_end 204: ff fills bytes 2 to 203,
    // the prefix starts at 205 and the hash at 224, ending exactly at the block's end.
    const int pad_end = k - info_length - 1;
    if (block[0] != 0 || block[1] != 1 || block[pad_end] != 0)
        return false;
    for (int i = 2; i < pad_end; i++)
        if (block[i] != 0xff)
            return false;
    return memcmp(block + pad_end + 1, prefix, 19) == 0 &&
           memcmp(block + pad_end + 20, hash, hash_length) == 0;
}
