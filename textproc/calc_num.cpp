// Arbitrary-precision decimal arithmetic for bc and dc.
//
// A number is an integer magnitude in base 10^9 limbs with a count of
// decimal digits after the point.  Aligning two numbers multiplies the
// one with fewer fractional digits by a power of ten; truncating divides
// by one.  Products switch from schoolbook to Karatsuba at 32 limbs, and
// quotients of large numbers use a Newton reciprocal, both checked to give
// exactly the truncated results of long multiplication and division.
#include "calc_num.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>
#include <vector>

#include "wrappers.h"

// Set by the signal handler and cleared by start_state and by run_stdin once a line has arrived.
// Long loops in this file call calc_check_interrupt so that a big computation can be stopped.
volatile sig_atomic_t calc_interrupt_flag;
// Shared by everything that prints: the column carries over from one number or string to the next,
// so wrapping takes account of what is already on the line.
CalcPrinter calc_printer;

namespace {

// Limbs are stored least significant first. A finished magnitude has a nonzero top limb, and zero
// has no limbs at all; mag_digits, is_one and the division code rely on this. Two limbs plus a
// carry come to at most 1999999999, which fits in 32 bits.
constexpr uint32_t BASE = CALC_LIMB_BASE;
constexpr uint32_t POW10[10] = {1,      10,      100,      1000,      10000,
                                100000, 1000000, 10000000, 100000000, 1000000000};
// Division switches to the Newton reciprocal when both the divisor and
// the quotient have at least this many limbs.
size_t newton_div_limbs = 700;

// t = q * k + rem for t below k * 10^9 (k at most 10^9).  Without a
// 64-bit divide instruction (32-bit ARM calls a library routine for each)
// the quotient is estimated in double precision, off by one at most, and
// corrected.
inline uint32_t divide_step(uint64_t t, uint32_t k, double inverse, uint32_t &rem)
{
#if UINTPTR_MAX > 0xffffffffu
    (void)inverse;
    const uint64_t q = t / k;
    rem = uint32_t(t - q * k);
    return uint32_t(q);
#else
    uint32_t q = uint32_t((double(uint32_t(t >> 32)) * 4294967296.0 + double(uint32_t(t))) * inverse);
    // The remainder is signed so that an estimate that is too large shows as negative. The two
    // loops then bring it into the range 0 to k - 1.
    int64_t r = int64_t(t - uint64_t(q) * k);
    while (r < 0) {
        q--;
        r += k;
    }
    while (r >= int64_t(k)) {
        q++;
        r -= k;
    }
    rem = uint32_t(r);
    return q;
#endif
}

// t = q * 10^9 + low.
inline uint32_t split_limb(uint64_t t, uint32_t &low) { return divide_step(t, BASE, 1e-9, low); }

// Zero counts as one digit. The loop stops at 9, the most a limb can hold; 1000 passes 10, 100 and
// 1000 and gives 4.
unsigned limb_digits(uint32_t v)
{
    unsigned d = 1;
    while (d < 9 && v >= POW10[d])
        d++;
    return d;
}

// Decimal digits of a magnitude (0 for zero).
uint64_t mag_digits(const CalcMag &m)
{
    if (m.n == 0)
        return 0;
    // Limbs below the top count as nine digits each, so the top limb must not be zero. The limbs
    // {5, 12} stand for 12000000005 and give 9 + 2 = 11.
    return uint64_t(m.n - 1) * 9 + limb_digits(m.d[m.n - 1]);
}

// Skips leading zero limbs, so it also works on buffers that have not been trimmed.
int mag_cmp(const uint32_t *a, size_t an, const uint32_t *b, size_t bn)
{
    while (an && a[an - 1] == 0)
        an--;
    while (bn && b[bn - 1] == 0)
        bn--;
    if (an != bn)
        return an < bn ? -1 : 1;
    while (an--) {
        if (a[an] != b[an])
            return a[an] < b[an] ? -1 : 1;
    }
    return 0;
}

int mag_cmp(const CalcMag &a, const CalcMag &b) { return mag_cmp(a.d, a.n, b.d, b.n); }

// r (max(an, bn) + 1 limbs) = a + b; returns the limbs written.
size_t add_limbs(uint32_t *r, const uint32_t *a, size_t an, const uint32_t *b, size_t bn)
{
    // The longer operand goes first, so the second loop only has to carry through its remaining
    // limbs.
    if (an < bn) {
        std::swap(a, b);
        std::swap(an, bn);
    }
    uint32_t carry = 0;
    size_t i = 0;
    for (; i < bn; i++) {
        uint32_t s = a[i] + b[i] + carry;
        carry = s >= BASE;
        r[i] = carry ? s - BASE : s;
    }
    for (; i < an; i++) {
        uint32_t s = a[i] + carry;
        carry = s >= BASE;
        r[i] = carry ? s - BASE : s;
    }
    // The top limb is written even when it is zero, so callers trim the result.
    r[i] = carry;
    return an + 1;
}

// a (an limbs) -= b (bn <= an limbs); a must not go below zero.
void sub_in_place(uint32_t *a, size_t an, const uint32_t *b, size_t bn)
{
    uint32_t borrow = 0;
    size_t i = 0;
    for (; i < bn; i++) {
        // With b[i] at 999999999 and a borrow, s is 10^9. No limb reaches that, so the borrow
        // branch runs and leaves a[i] as it was.
        uint32_t s = b[i] + borrow;
        if (a[i] >= s) {
            a[i] -= s;
            borrow = 0;
        } else {
            a[i] = a[i] + BASE - s;
            borrow = 1;
        }
    }
    // Carries the borrow through zero limbs: {0, 1} minus 1 becomes {999999999, 0}. The top limb
    // may end up zero, which callers trim.
    for (; borrow && i < an; i++) {
        if (a[i]) {
            a[i]--;
            borrow = 0;
        } else {
            a[i] = BASE - 1;
        }
    }
}

// a (an limbs, room for the carry) += b (bn limbs); returns the carry out.
uint32_t add_in_place(uint32_t *a, size_t an, const uint32_t *b, size_t bn)
{
    // The callers in this file give a enough limbs for the sum and ignore the returned carry.
    uint32_t carry = 0;
    size_t i = 0;
    for (; i < bn; i++) {
        uint32_t s = a[i] + b[i] + carry;
        carry = s >= BASE;
        a[i] = carry ? s - BASE : s;
    }
    for (; carry && i < an; i++) {
        uint32_t s = a[i] + 1;
        carry = s >= BASE;
        a[i] = carry ? 0 : s;
    }
    return carry;
}

// m = m * k + add (k, add below 10^9).
void mag_mul_small(CalcMag &m, uint32_t k, uint32_t add = 0)
{
    // A limb times k plus the carry stays below 10^18, so the carry stays below 10^9 and one extra
    // limb is enough. An empty m simply becomes add.
    uint64_t carry = add;
    for (size_t i = 0; i < m.n; i++) {
        carry = split_limb(uint64_t(m.d[i]) * k + carry, m.d[i]);
    }
    if (carry) {
        m.reserve(m.n + 1);
        m.d[m.n++] = uint32_t(carry);
    }
    m.trim();
}

// m = m / k; returns the remainder.
uint32_t mag_div_small(CalcMag &m, uint32_t k)
{
    // Works from the top limb down. The remainder is below k at each step, which keeps the
    // dividend under the k * 10^9 that divide_step requires. k must not be zero.
    uint32_t rem = 0;
    const double inverse = 1.0 / k;
    for (size_t i = m.n; i-- > 0;)
        m.d[i] = divide_step(uint64_t(rem) * BASE + m.d[i], k, inverse, rem);
    m.trim();
    return rem;
}

void mag_shift_limbs_up(CalcMag &m, size_t k)
{
    // Zero must stay without limbs; shifting it would create a magnitude made only of zero limbs.
    if (m.n == 0 || k == 0)
        return;
    m.reserve(m.n + k);
    memmove(m.d + k, m.d, m.n * sizeof(uint32_t));
    memset(m.d, 0, k * sizeof(uint32_t));
    m.n += k;
}

void mag_shift_limbs_down(CalcMag &m, size_t k)
{
    if (k >= m.n) {
        m.n = 0;
        return;
    }
    memmove(m.d, m.d + k, (m.n - k) * sizeof(uint32_t));
    m.n -= k;
}

// Splits the power into whole limbs and a rest: k = 20 multiplies by 100 and then moves up two
// limbs. The small multiplication comes first, while the number is still short.
void mag_mul_pow10(CalcMag &m, uint64_t k)
{
    if (m.n == 0 || k == 0)
        return;
    if (k / 9 + m.n + 1 > (SIZE_MAX / 8))
        msg_die_out_of_memory();
    if (k % 9)
        mag_mul_small(m, POW10[k % 9]);
    mag_shift_limbs_up(m, size_t(k / 9));
}

// Truncates. Whole limbs are dropped first, so the division by the remaining power of ten has
// fewer limbs to visit.
void mag_div_pow10(CalcMag &m, uint64_t k)
{
    if (m.n == 0 || k == 0)
        return;
    if (k / 9 >= m.n) {
        m.n = 0;
        return;
    }
    mag_shift_limbs_down(m, size_t(k / 9));
    if (k % 9)
        mag_div_small(m, POW10[k % 9]);
}

// m mod 10^k, in place.
void mag_mod_pow10(CalcMag &m, uint64_t k)
{
    if (k / 9 >= m.n)
        return;
    // For k = 11, limb 0 stays whole, limb 1 is reduced modulo 100, and the limbs above are
    // dropped.
    size_t whole = size_t(k / 9);
    if (k % 9) {
        m.d[whole] %= POW10[k % 9];
        m.n = whole + 1;
    } else {
        m.n = whole;
    }
    m.trim();
}

// Three limbs suffice, since a 64-bit value has at most 20 decimal digits. Zero gives an empty
// magnitude.
CalcMag mag_from_u64(uint64_t v)
{
    CalcMag m;
    m.reserve(3);
    while (v) {
        m.d[m.n++] = uint32_t(v % BASE);
        v /= BASE;
    }
    return m;
}

// ---- Multiplication -------------------------------------------------------------------------

void mul_school(uint32_t *r, const uint32_t *a, size_t an, const uint32_t *b, size_t bn)
{
    // r must not overlap a or b, as it is cleared before they are read.
    memset(r, 0, (an + bn) * sizeof(uint32_t));
    if (an < bn) {
        std::swap(a, b);
        std::swap(an, bn);
    }
    for (size_t j = 0; j < bn; j++) {
        const uint64_t bj = b[j];
        if (bj == 0)
            continue;
        if ((j & 63) == 63)
            calc_check_interrupt();
        uint64_t carry = 0;
        uint32_t *rj = r + j;
        // The largest sum is (10^9 - 1)^2 + 2 * (10^9 - 1), which is 10^18 - 1, so it fits in 64
        // bits and the carry in one limb.
        for (size_t i = 0; i < an; i++) {
            carry = split_limb(bj * a[i] + rj[i] + carry, rj[i]);
        }
        // A plain store is enough: earlier rows ended one limb lower, so this limb is still zero.
        rj[an] = uint32_t(carry);
    }
}

void mul_any(uint32_t *r, const uint32_t *a, size_t an, const uint32_t *b, size_t bn);

// Balanced Karatsuba: an >= bn > m = (an + 1) / 2.
void mul_karatsuba(uint32_t *r, const uint32_t *a, size_t an, const uint32_t *b, size_t bn)
{
    // Three half-size products replace four. The middle one is (a0 + a1) * (b0 + b1) less the two
    // outer ones: for (1B + 2) * (3B + 4) the outer ones are 8 and 3, and the middle is 3 * 7 - 8
    // - 3 = 10, giving 3B^2 + 10B + 8.
    calc_check_interrupt();
    const size_t m = (an + 1) / 2;
    const uint32_t *a0 = a, *a1 = a + m, *b0 = b, *b1 = b + m;
    const size_t a1n = an - m, b1n = bn - m;
    // z0 in r[0 .. 2m), z2 in r[2m .. an + bn).
    mul_any(r, a0, m, b0, m);
    mul_any(r + 2 * m, a1, a1n, b1, b1n);
    CalcMag t;
    // One buffer holds both sums, of m + 1 limbs each because they may carry, and their product of
    // 2 * (m + 1) limbs.
    t.resize(2 * (m + 1) + 2 * (m + 1));
    uint32_t *sa = t.d, *sb = t.d + (m + 1), *z1 = t.d + 2 * (m + 1);
    add_limbs(sa, a0, m, a1, a1n);
    add_limbs(sb, b0, m, b1, b1n);
    mul_any(z1, sa, m + 1, sb, m + 1);
    size_t z1n = 2 * (m + 1);
    // Both outer products are read back from r here, so this has to happen before the middle part
    // is added over them.
    sub_in_place(z1, z1n, r, 2 * m);
    sub_in_place(z1, z1n, r + 2 * m, a1n + b1n);
    // Trimming is needed for the bounds of the addition below: with 62 by 32 limbs, m is 31 and z1
    // has 64 limbs, while r has only 63 from position m on.
    while (z1n && z1[z1n - 1] == 0)
        z1n--;
    add_in_place(r + m, an + bn - m, z1, z1n);
}

// Picks the method by shape: schoolbook when the shorter operand is below the Karatsuba limit,
// Karatsuba when it is more than half the longer one, and pieces otherwise. r needs an + bn limbs
// and must not overlap the inputs.
void mul_any(uint32_t *r, const uint32_t *a, size_t an, const uint32_t *b, size_t bn)
{
    if (an < bn) {
        std::swap(a, b);
        std::swap(an, bn);
    }
    if (bn < CALC_KARATSUBA_LIMBS) {
        mul_school(r, a, an, b, bn);
        return;
    }
    if (bn > (an + 1) / 2) {
        mul_karatsuba(r, a, an, b, bn);
        return;
    }
    // Unbalanced: a in pieces of bn limbs, each product added in place.
    memset(r, 0, (an + bn) * sizeof(uint32_t));
    CalcMag t;
    t.resize(2 * bn);
    // With 100 by 32 limbs the pieces have 32, 32, 32 and 4 limbs; the last product swaps its
    // operands and goes the schoolbook way.
    for (size_t off = 0; off < an; off += bn) {
        size_t pn = std::min(bn, an - off);
        mul_any(t.d, a + off, pn, b, bn);
        add_in_place(r + off, an + bn - off, t.d, pn + bn);
    }
}

CalcMag mag_mul(const CalcMag &a, const CalcMag &b)
{
    CalcMag r;
    if (a.n == 0 || b.n == 0)
        return r;
    r.resize(a.n + b.n);
    mul_any(r.d, a.d, a.n, b.d, b.n);
    r.trim();
    return r;
}

// ---- Division -------------------------------------------------------------------------------

// Knuth's algorithm D in base 10^9.
void div_school(const CalcMag &a, const CalcMag &b, CalcMag *q, CalcMag *rem)
{
    // b must be trimmed and not zero. Either result may be null. rem may be the same object as a,
    // because a is copied before the result is stored, or assigned to itself when it is already
    // the remainder.
    const size_t an = a.n, bn = b.n;
    if (mag_cmp(a, b) < 0) {
        if (q)
            q->n = 0;
        if (rem)
            *rem = a;
        return;
    }
    // The general path looks at the two top limbs of the divisor, so a single limb is handled
    // apart.
    if (bn == 1) {
        CalcMag t = a;
        uint32_t r = mag_div_small(t, b.d[0]);
        if (rem)
            *rem = mag_from_u64(r);
        if (q)
            *q = std::move(t);
        return;
    }
    // Scaling both operands by f brings the divisor's top limb to roughly half of 10^9 or more,
    // which keeps the quotient estimates close. A top limb of 4 gives f = 200000000 and becomes at
    // least 800000000. The quotient is unchanged; the remainder is f times too large.
    const uint32_t f = uint32_t(BASE / (uint64_t(b.d[bn - 1]) + 1));
    CalcMag u = a, v = b;
    // The scaled dividend may need one more limb. The scaled divisor cannot, because f times its
    // top limb plus one is at most 10^9.
    u.resize(an + 1);
    {
        uint64_t carry = 0;
        for (size_t i = 0; i < an; i++) {
            carry = split_limb(uint64_t(u.d[i]) * f + carry, u.d[i]);
        }
        u.d[an] = uint32_t(carry);
        carry = 0;
        for (size_t i = 0; i < bn; i++) {
            carry = split_limb(uint64_t(v.d[i]) * f + carry, v.d[i]);
        }
    }
    CalcMag qq;
    qq.resize(an - bn + 1);
    const uint64_t vtop = v.d[bn - 1], vnext = v.d[bn - 2];
    for (size_t j = an - bn + 1; j-- > 0;) {
        if ((j & 31) == 0)
            calc_check_interrupt();
        uint32_t *uj = u.d + j;
        uint64_t num = uint64_t(uj[bn]) * BASE + uj[bn - 1];
        uint64_t qhat = num / vtop, rhat = num % vtop;
        // The divisor's second limb corrects the estimate taken from the first. Once rhat reaches
        // 10^9 the test can no longer succeed, so the loop stops.
        while (qhat >= BASE || qhat * vnext > rhat * BASE + uj[bn - 2]) {
            qhat--;
            rhat += vtop;
            if (rhat >= BASE)
                break;
        }
        // The quotient limb is already zero from resize, and there is nothing to subtract.
        if (qhat == 0)
            continue;
        uint64_t carry = 0;
        int64_t borrow = 0;
        for (size_t i = 0; i < bn; i++) {
            uint32_t low;
            carry = split_limb(qhat * v.d[i] + carry, low);
            int64_t t = int64_t(uj[i]) - int64_t(low) - borrow;
            borrow = t < 0;
            uj[i] = uint32_t(t < 0 ? t + BASE : t);
        }
        int64_t t = int64_t(uj[bn]) - int64_t(carry) - borrow;
        if (t < 0) {
            // qhat was one too big: add v back.
            uj[bn] = uint32_t(t + BASE);
            qhat--;
            uint32_t c = 0;
            for (size_t i = 0; i < bn; i++) {
                uint32_t s = uj[i] + v.d[i] + c;
                c = s >= BASE;
                uj[i] = c ? s - BASE : s;
            }
            // The carry from adding v back cancels the borrow, and the modulo drops it.
            uj[bn] = uint32_t((uint64_t(uj[bn]) + c) % BASE);
        } else {
            uj[bn] = uint32_t(t);
        }
        qq.d[j] = uint32_t(qhat);
    }
    qq.trim();
    if (q)
        *q = std::move(qq);
    if (rem) {
        // What is left in the low bn limbs is the scaled remainder, and dividing by f restores it
        // exactly.
        u.n = bn;
        u.trim();
        mag_div_small(u, f);
        *rem = std::move(u);
    }
}

CalcMag mag_shifted_down(const CalcMag &m, size_t k)
{
    CalcMag r;
    if (k < m.n) {
        r.resize(m.n - k);
        memcpy(r.d, m.d + k, (m.n - k) * sizeof(uint32_t));
    }
    return r;
}

CalcMag mag_shifted_up(const CalcMag &m, size_t k)
{
    CalcMag r = m;
    mag_shift_limbs_up(r, k);
    return r;
}

// x ~ BASE^(2k) / d, where d has exactly k limbs; off by a few units at most.
CalcMag reciprocal(const CalcMag &d, size_t k)
{
    // Small sizes use long division of BASE^(2k), which is a 1 followed by 2k zero limbs. This
    // also ends the recursion.
    if (k <= 40) {
        CalcMag num;
        num.resize(2 * k + 1);
        num.d[2 * k] = 1;
        CalcMag x;
        div_school(num, d, &x, nullptr);
        return x;
    }
    calc_check_interrupt();
    // Half the precision plus two guard limbs: without them the error of
    // each level would double at the next.
    const size_t h = (k + 1) / 2 + 2;
    // The upper h limbs of d give a reciprocal at about half the precision; moving it up by k - h
    // limbs puts it on the scale of the full one.
    CalcMag dh = mag_shifted_down(d, k - h);
    CalcMag xh = reciprocal(dh, h);
    CalcMag x = mag_shifted_up(xh, k - h);
    // One Newton step: x += x * (BASE^(2k) - d * x) / BASE^(2k).
    CalcMag p = mag_mul(d, x);
    CalcMag t;
    t.resize(2 * k + 1);
    t.d[2 * k] = 1;
    // Magnitudes have no sign, so the direction of the error is kept apart and decides whether the
    // correction is added or subtracted.
    const bool below = mag_cmp(p, t) <= 0;
    CalcMag e;
    if (below) {
        e = std::move(t);
        sub_in_place(e.d, e.n, p.d, p.n);
    } else {
        e = std::move(p);
        sub_in_place(e.d, e.n, t.d, t.n);
    }
    e.trim();
    CalcMag c = mag_mul(x, e);
    mag_shift_limbs_down(c, 2 * k);
    if (below) {
        CalcMag s;
        s.resize(std::max(x.n, c.n) + 1);
        s.n = add_limbs(s.d, x.d, x.n, c.d, c.n);
        s.trim();
        return s;
    }
    // A correction as large as x itself would take it below zero, so x is then left as it is.
    if (mag_cmp(x, c) > 0) {
        sub_in_place(x.d, x.n, c.d, c.n);
        x.trim();
    }
    return x;
}

// Newton division; returns false when its estimate was too far off (the
// caller then divides the long way).
bool div_newton(const CalcMag &a, const CalcMag &b, CalcMag *q, CalcMag *rem)
{
    // The quotient has at most qn limbs, and the reciprocal gets two more for accuracy. A divisor
    // longer than that loses low limbs, a shorter one is moved up, and a is treated the same way
    // so that the quotient stays nearly the same.
    const size_t an = a.n, bn = b.n, qn = an - bn + 1;
    const size_t k = qn + 2;
    CalcMag d, a1;
    if (bn >= k) {
        d = mag_shifted_down(b, bn - k);
        a1 = mag_shifted_down(a, bn - k);
    } else {
        d = mag_shifted_up(b, k - bn);
        a1 = mag_shifted_up(a, k - bn);
    }
    CalcMag x = reciprocal(d, k);
    CalcMag qe = mag_mul(a1, x);
    mag_shift_limbs_down(qe, 2 * k);
    // r = a - qe * b, made exact by a few corrections.
    CalcMag p = mag_mul(qe, b);
    CalcMag r;
    int steps = 0;
    // The estimate may lie on either side of the true quotient. If qe * b exceeds a, qe is lowered
    // and the excess turned into a remainder; otherwise the loop further down raises qe while the
    // remainder still holds a whole b.
    if (mag_cmp(p, a) > 0) {
        r = std::move(p);
        sub_in_place(r.d, r.n, a.d, a.n);
        r.trim();
        // a - qe * b = -r: step qe down until the remainder is >= 0.
        while (!r.zero()) {
            // Giving up here leaves q and rem untouched, so calc_mag_divmod can start again with
            // long division.
            if (++steps > 8)
                return false;
            CalcMag one = mag_from_u64(1);
            sub_in_place(qe.d, qe.n, one.d, one.n);
            qe.trim();
            // One b covers the excess, so the remainder is b - r. With b = 10 and an excess of 3,
            // qe drops by one and the remainder is 7.
            if (mag_cmp(r, b) <= 0) {
                CalcMag s = b;
                sub_in_place(s.d, s.n, r.d, r.n);
                s.trim();
                r = std::move(s);
                break;
            }
            sub_in_place(r.d, r.n, b.d, b.n);
            r.trim();
        }
    } else {
        r = a;
        sub_in_place(r.d, r.n, p.d, p.n);
        r.trim();
    }
    while (mag_cmp(r, b) >= 0) {
        if (++steps > 8)
            return false;
        sub_in_place(r.d, r.n, b.d, b.n);
        r.trim();
        // The extra zero limb takes the carry if adding one runs through every limb.
        qe.resize(qe.n + 1);
        CalcMag one = mag_from_u64(1);
        add_in_place(qe.d, qe.n, one.d, 1);
        qe.trim();
    }
    if (q)
        *q = std::move(qe);
    if (rem)
        *rem = std::move(r);
    return true;
}

}  // namespace

// ---- CalcMag ----------------------------------------------------------------------------------

CalcMag::CalcMag(const CalcMag &other)
{
    if (other.n) {
        reserve(other.n);
        memcpy(d, other.d, other.n * sizeof(uint32_t));
        n = other.n;
    }
}

CalcMag &CalcMag::operator=(const CalcMag &other)
{
    if (this != &other) {
        n = 0;
        reserve(other.n);
        if (other.n)
            memcpy(d, other.d, other.n * sizeof(uint32_t));
        n = other.n;
    }
    return *this;
}

// Takes over the other's buffer and leaves it empty but usable. Code here relies on that when it
// moves a magnitude out and goes on.
CalcMag &CalcMag::operator=(CalcMag &&other) noexcept
{
    if (this != &other) {
        free(d);
        d = other.d;
        n = other.n;
        cap = other.cap;
        other.d = nullptr;
        other.n = other.cap = 0;
    }
    return *this;
}

CalcMag::~CalcMag() { free(d); }

// Keeps the first n limbs and leaves new ones unset. The buffer may move, so pointers into d taken
// earlier become stale. Capacity doubles from 4, which keeps growth by one limb cheap, and running
// out of memory does not return.
void CalcMag::reserve(size_t limbs)
{
    if (limbs <= cap)
        return;
    if (limbs > SIZE_MAX / 8)
        msg_die_out_of_memory();
    size_t c = cap ? cap : 4;
    while (c < limbs)
        c = c > SIZE_MAX / 16 ? limbs : c * 2;
    d = static_cast<uint32_t *>(mem_realloc_or_die(d, c * sizeof(uint32_t)));
    cap = c;
}

// New limbs are zero, so after growing the magnitude may break the rule of a nonzero top limb
// until it is trimmed.
void CalcMag::resize(size_t limbs)
{
    reserve(limbs);
    if (limbs > n)
        memset(d + n, 0, (limbs - n) * sizeof(uint32_t));
    n = limbs;
}

// The caller provides an + bn limbs in r, apart from a and b; all of them are written, even when
// the product is zero.
void calc_mag_mul(uint32_t *r, const uint32_t *a, size_t an, const uint32_t *b, size_t bn)
{
    if (an == 0 || bn == 0) {
        memset(r, 0, (an + bn) * sizeof(uint32_t));
        return;
    }
    mul_any(r, a, an, b, bn);
}

void calc_mag_divmod_school(const CalcMag &a, const CalcMag &b, CalcMag *q, CalcMag *rem)
{
    div_school(a, b, q, rem);
}

void calc_mag_divmod(const CalcMag &a, const CalcMag &b, CalcMag *q, CalcMag *rem)
{
    // Newton division is tried only when divisor and quotient are both long. If it gives up, long
    // division computes the result from the unchanged operands.
    if (a.n >= b.n && b.n >= newton_div_limbs && a.n - b.n + 1 >= newton_div_limbs &&
        div_newton(a, b, q, rem))
        return;
    div_school(a, b, q, rem);
}

// For the unit tests: lets them drive the Newton path at small sizes.
size_t calc_set_newton_div_limbs(size_t limbs)
{
    const size_t old = newton_div_limbs;
    newton_div_limbs = limbs;
    return old;
}

void calc_mag_sqrt(const CalcMag &a, CalcMag &r)
{
    if (a.n <= 2) {
        uint64_t v = a.n ? a.d[0] : 0;
        if (a.n == 2)
            v += uint64_t(a.d[1]) * BASE;
        // Where long double has fewer bits than a value near 10^18 needs, the root can be slightly
        // off, so the two loops settle it in whole numbers.
        uint64_t s = uint64_t(sqrtl((long double)v));
        while (s && s * s > v)
            s--;
        while ((s + 1) * (s + 1) <= v)
            s++;
        r = mag_from_u64(s);
        return;
    }
    calc_check_interrupt();
    // Dropping 2h limbs from a drops h limbs from its root. The recursion solves for the upper
    // part, about half the limbs, which gives a close starting point.
    const size_t h = std::max<size_t>(1, a.n / 4);
    CalcMag top = mag_shifted_down(a, 2 * h);
    CalcMag s;
    calc_mag_sqrt(top, s);
    // (s + 1) * BASE^h is at least sqrt(a): Newton's steps from above.
    s.resize(s.n + 1);
    CalcMag one = mag_from_u64(1);
    add_in_place(s.d, s.n, one.d, 1);
    s.trim();
    CalcMag x = mag_shifted_up(s, h);
    // Each step takes the average of x and a / x, rounded down. From above this falls until it
    // reaches the whole root, and the first step that does not fall ends the loop: for 10 starting
    // at 4 it gives 3, then 3 again.
    for (;;) {
        CalcMag q;
        calc_mag_divmod(a, x, &q, nullptr);
        CalcMag y;
        y.resize(std::max(x.n, q.n) + 1);
        y.n = add_limbs(y.d, x.d, x.n, q.d, q.n);
        y.trim();
        mag_div_small(y, 2);
        if (mag_cmp(y, x) >= 0)
            break;
        x = std::move(y);
    }
    r = std::move(x);
}

// ---- Numbers ----------------------------------------------------------------------------------

namespace {

// Zero is never left negative. calc_num_compare depends on this, since it decides on the signs
// before it looks at the digits.
void normalize(CalcNumber &n)
{
    n.mag.trim();
    if (n.mag.n == 0)
        n.neg = false;
}

// The magnitude of n scaled to rdx fractional digits (rdx >= n.rdx).
CalcMag aligned(const CalcNumber &n, uint32_t rdx)
{
    CalcMag m = n.mag;
    mag_mul_pow10(m, rdx - n.rdx);
    return m;
}

// Recognizes 1 at whatever scale it is written: 1.00 is magnitude 100 with rdx 2 and matches
// POW10[2]; with rdx 9 the limbs are {0, 1}.
bool is_one(const CalcNumber &n)
{
    // |n| == 1: the magnitude is exactly 10^rdx.
    if (n.mag.n != n.rdx / 9 + 1)
        return false;
    for (size_t i = 0; i + 1 < n.mag.n; i++) {
        if (n.mag.d[i])
            return false;
    }
    return n.mag.d[n.mag.n - 1] == POW10[n.rdx % 9];
}

// Looks at the value and not the scale, so 2.00 counts as whole and may serve as an exponent.
bool has_fraction(const CalcNumber &n)
{
    if (n.rdx == 0 || n.zero())
        return false;
    CalcMag m = n.mag;
    mag_mod_pow10(m, n.rdx);
    return !m.zero();
}

// Adds (sub false) or subtracts b from a; result scale is the larger one.
void add_sub(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, bool sub)
{
    // Subtraction is addition with the sign of b turned. Equal signs add the magnitudes; otherwise
    // the smaller is taken from the larger, whose sign wins: 5 - 7 gives 2 with the turned sign of
    // b, so -2. r is written last and may be a or b itself.
    const uint32_t rdx = std::max(a.rdx, b.rdx);
    const bool bneg = sub ? !b.neg : b.neg;
    CalcNumber out;
    out.rdx = rdx;
    CalcMag am = aligned(a, rdx), bm = aligned(b, rdx);
    if (a.neg == bneg) {
        out.mag.resize(std::max(am.n, bm.n) + 1);
        out.mag.n = add_limbs(out.mag.d, am.d, am.n, bm.d, bm.n);
        out.neg = a.neg;
    } else if (mag_cmp(am, bm) >= 0) {
        sub_in_place(am.d, am.n, bm.d, bm.n);
        out.mag = std::move(am);
        out.neg = a.neg;
    } else {
        sub_in_place(bm.d, bm.n, am.d, am.n);
        out.mag = std::move(bm);
        out.neg = bneg;
    }
    normalize(out);
    r = std::move(out);
}

// Integer part of n as a magnitude, fraction digits as another.
void split_parts(const CalcNumber &n, CalcMag &int_part, CalcMag &frac_part)
{
    // The sign is dropped: -12.345 gives 12 and 345, the latter still to be read with n.rdx
    // digits.
    int_part = n.mag;
    mag_div_pow10(int_part, n.rdx);
    frac_part = n.mag;
    mag_mod_pow10(frac_part, n.rdx);
}

}  // namespace

// Cuts toward zero: -1.29 at scale 1 becomes -1.2. If nothing is left, as with -0.05 at scale 1,
// normalize also clears the sign.
void calc_num_truncate(CalcNumber &n, uint32_t scale)
{
    if (n.rdx > scale) {
        mag_div_pow10(n.mag, n.rdx - scale);
        n.rdx = scale;
        normalize(n);
    }
}

void calc_num_set_scale(CalcNumber &n, uint32_t scale)
{
    if (n.rdx > scale) {
        calc_num_truncate(n, scale);
    } else {
        mag_mul_pow10(n.mag, scale - n.rdx);
        n.rdx = scale;
    }
}

// Different signs decide at once. With different scales, the position of the leading digit often
// settles it without scaling a copy: 12.5 has 3 - 1 = 2 and 9.75 has 3 - 2 = 1. The difference is
// signed, as 0.001 gives 1 - 3 = -2.
int calc_num_compare(const CalcNumber &a, const CalcNumber &b)
{
    if (a.neg != b.neg)
        return a.neg ? -1 : 1;
    int c;
    if (a.rdx == b.rdx) {
        c = mag_cmp(a.mag, b.mag);
    } else {
        const uint32_t rdx = std::max(a.rdx, b.rdx);
        // Compare digit counts first: no copy when they differ.
        const int64_t ai = int64_t(mag_digits(a.mag)) - a.rdx;
        const int64_t bi = int64_t(mag_digits(b.mag)) - b.rdx;
        if (!a.zero() && !b.zero() && ai != bi)
            c = ai < bi ? -1 : 1;
        else if (a.rdx < rdx)
            c = mag_cmp(aligned(a, rdx), b.mag);
        else
            c = mag_cmp(a.mag, aligned(b, rdx));
    }
    // Of two negative numbers, the one with the larger magnitude is the smaller.
    return a.neg ? -c : c;
}

// The scale goes unused, since a sum is exact at the larger of the two scales; the parameter gives
// it the same signature as the multiplication and division.
void calc_num_add(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t)
{
    add_sub(a, b, r, false);
}

void calc_num_sub(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t)
{
    add_sub(a, b, r, true);
}

void calc_num_mul(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale)
{
    // The result keeps the full scale of the product unless that exceeds the largest of scale and
    // the operands' own scales. 1.25 * 0.5 at scale 0 is 0.625 in full, but the cap is 2, so it
    // becomes 0.62.
    const uint64_t full = uint64_t(a.rdx) + b.rdx;
    const uint64_t cap = std::max<uint64_t>({scale, a.rdx, b.rdx});
    const uint32_t rscale = uint32_t(std::min(full, cap));
    CalcNumber out;
    out.mag = mag_mul(a.mag, b.mag);
    out.neg = a.neg != b.neg;
    mag_div_pow10(out.mag, full - rscale);
    out.rdx = rscale;
    normalize(out);
    r = std::move(out);
}

void calc_num_div(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale)
{
    if (b.zero())
        calc_error("divide by zero");
    CalcNumber out;
    out.rdx = scale;
    if (a.zero()) {
        r = std::move(out);
        return;
    }
    // Dividing by 1 or -1 needs just the sign and a change of scale.
    if (is_one(b)) {
        out.mag = a.mag;
        out.rdx = a.rdx;
        out.neg = a.neg != b.neg;
        calc_num_set_scale(out, scale);
        normalize(out);
        r = std::move(out);
        return;
    }
    // q = |a| * 10^(scale + b.rdx - a.rdx) / |b|
    const int64_t e = int64_t(scale) + b.rdx - a.rdx;
    // A negative exponent scales the divisor instead, so both stay whole numbers. For 7 / 0.5 at
    // scale 2, e is 3 and 7000 / 5 gives 1400, which reads as 14.00.
    CalcMag num = a.mag, den = b.mag;
    if (e >= 0)
        mag_mul_pow10(num, uint64_t(e));
    else
        mag_mul_pow10(den, uint64_t(-e));
    // A smaller numerator means a quotient of zero, and out.mag is already empty.
    if (mag_cmp(num, den) >= 0)
        calc_mag_divmod(num, den, &out.mag, nullptr);
    out.neg = a.neg != b.neg;
    normalize(out);
    r = std::move(out);
}

void calc_num_divmod(const CalcNumber &a, const CalcNumber &b, CalcNumber &q, CalcNumber &r,
                     uint32_t scale)
{
    if (b.zero())
        calc_error("divide by zero");
    // With ts as its scale the product below keeps all its digits, so the remainder is exact for
    // the truncated quotient. At scale 2, 7 and 3 give 2.33, a product of 6.99 and a remainder of
    // 0.01; at scale 0 the remainder is 1.
    const uint32_t ts = uint32_t(std::max<uint64_t>(uint64_t(scale) + b.rdx, a.rdx));
    CalcNumber quot, rem;
    if (a.zero()) {
        quot.rdx = scale;
        rem.rdx = ts;
    } else {
        calc_num_div(a, b, quot, scale);
        CalcNumber prod;
        calc_num_mul(quot, b, prod, ts);
        calc_num_sub(a, prod, rem, scale);
        if (rem.rdx < ts && !rem.zero())
            calc_num_set_scale(rem, ts);
    }
    q = std::move(quot);
    r = std::move(rem);
}

void calc_num_mod(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale)
{
    CalcNumber q;
    calc_num_divmod(a, b, q, r, scale);
}

// The sign of b is set aside, and a negative exponent ends in a division of 1 by the positive
// power. An exponent with a fraction, or one beyond 32 bits, is an error; exponent 0 gives 1 for
// every base, 0 included.
void calc_num_pow(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale)
{
    if (has_fraction(b))
        calc_error("not an integer");
    CalcNumber mag_b = b;
    mag_b.neg = false;
    const uint32_t e = calc_num_to_u32(mag_b);
    CalcNumber out;
    if (e == 0) {
        out.mag = mag_from_u64(1);
        r = std::move(out);
        return;
    }
    if (a.zero()) {
        // 0 to a negative power would be a division by zero.
        if (b.neg)
            calc_error("divide by zero");
        r = std::move(out);
        return;
    }
    if (is_one(a)) {
        // (+-1)^e: no digits to compute, only the sign and the scale.
        out.mag = mag_from_u64(1);
        out.neg = a.neg && (e & 1);
        if (b.neg) {
            calc_num_set_scale(out, scale);
        } else {
            const uint64_t full = uint64_t(a.rdx) * e;
            const uint64_t cap = std::max(scale, a.rdx);
            calc_num_set_scale(out, uint32_t(full > 0xffffffffu ? cap : std::min(full, cap)));
        }
        r = std::move(out);
        return;
    }
    if (e == 1) {
        if (b.neg) {
            CalcNumber one;
            one.mag = mag_from_u64(1);
            calc_num_div(one, a, r, scale);
        } else {
            r = a;
        }
        return;
    }
    // The exact power has digits(a) * e digits or fewer.
    const uint64_t digits = mag_digits(a.mag) * uint64_t(e);
    if (digits > 0xffffffffu)
        calc_error("overflow");
    // Squares base once per bit of the exponent and multiplies it in where the bit is set: for 5,
    // acc takes base and base^4. Leaving before the last squaring saves one large product nobody
    // would use.
    CalcMag base = a.mag, acc = mag_from_u64(1);
    uint32_t bits = e;
    for (;;) {
        calc_check_interrupt();
        if (bits & 1)
            acc = mag_mul(acc, base);
        bits >>= 1;
        if (!bits)
            break;
        base = mag_mul(base, base);
    }
    const uint64_t full = uint64_t(a.rdx) * e;
    out.mag = std::move(acc);
    out.neg = a.neg && (e & 1);
    if (b.neg) {
        // The scale is stored in 32 bits, and here the power must keep its full scale, since it
        // becomes the divisor. 2^-3 at scale 4 computes 8 exactly and then 1 / 8 = .1250.
        if (full > 0xffffffffu)
            calc_error("overflow");
        out.rdx = uint32_t(full);
        normalize(out);
        CalcNumber one;
        one.mag = mag_from_u64(1);
        calc_num_div(one, out, r, scale);
        return;
    }
    const uint64_t cap = std::max(scale, a.rdx);
    const uint64_t rscale = full > 0xffffffffu ? cap : std::min(full, cap);
    // All digits are computed first and cut afterwards: 1.5^2 at scale 0 is 225 with two fraction
    // digits, the cap is 1, and the result is 2.2.
    mag_div_pow10(out.mag, full - rscale);
    out.rdx = uint32_t(rscale);
    normalize(out);
    r = std::move(out);
}

void calc_num_sqrt(const CalcNumber &a, CalcNumber &r, uint32_t scale)
{
    if (a.neg)
        calc_error("negative number");
    CalcNumber out;
    if (a.zero()) {
        r = std::move(out);
        return;
    }
    if (is_one(a)) {
        out.mag = mag_from_u64(1);
        calc_num_set_scale(out, scale);
        r = std::move(out);
        return;
    }
    // With rscale no smaller than a.rdx, the power of ten below cannot have a negative exponent.
    // For 2 at scale 3 the whole root of 2000000 is 1414, which reads as 1.414.
    const uint32_t rscale = std::max(scale, a.rdx);
    // sqrt(a) * 10^rscale = sqrt(mag * 10^(2 * rscale - a.rdx))
    CalcMag m = a.mag;
    mag_mul_pow10(m, 2 * uint64_t(rscale) - a.rdx);
    calc_mag_sqrt(m, out.mag);
    out.rdx = rscale;
    normalize(out);
    r = std::move(out);
}

void calc_num_modexp(const CalcNumber &a, const CalcNumber &b, const CalcNumber &c,
                     CalcNumber &r)
{
    // Fractions of zeros are allowed, and split_parts removes them below along with the signs.
    if (has_fraction(a) || has_fraction(b) || has_fraction(c))
        calc_error("not an integer");
    if (c.zero())
        calc_error("divide by zero");
    if (b.neg)
        calc_error("negative number");
    CalcMag base, exp, mod, f;
    split_parts(a, base, f);
    split_parts(b, exp, f);
    split_parts(c, mod, f);
    CalcMag acc = mag_from_u64(1);
    // Reducing the initial 1 matters for a modulus of 1, where the result has to be 0 even for
    // exponent 0.
    calc_mag_divmod(acc, mod, nullptr, &acc);
    calc_mag_divmod(base, mod, nullptr, &base);
    // Read now, because the loop halves exp down to zero, and the sign of the result depends on
    // whether it was odd.
    const bool odd = exp.n && (exp.d[0] & 1);
    // Reducing after each product keeps the numbers below the modulus. For 3^5 mod 7, base goes 3,
    // 2, 4 and acc becomes 3 and then 12 mod 7 = 5.
    while (!exp.zero()) {
        calc_check_interrupt();
        if (exp.d[0] & 1) {
            CalcMag p = mag_mul(acc, base);
            calc_mag_divmod(p, mod, nullptr, &acc);
        }
        mag_div_small(exp, 2);
        if (exp.zero())
            break;
        CalcMag p = mag_mul(base, base);
        calc_mag_divmod(p, mod, nullptr, &base);
    }
    CalcNumber out;
    out.mag = std::move(acc);
    out.neg = a.neg && odd;
    normalize(out);
    r = std::move(out);
}

// Drops the fraction and raises an error for negative values or those above 4294967295. Two limbs
// stay below 10^18, so the test cannot overflow 64 bits.
uint32_t calc_num_to_u32(const CalcNumber &n)
{
    if (n.neg)
        calc_error("negative number");
    CalcMag i = n.mag;
    mag_div_pow10(i, n.rdx);
    if (i.n > 2 || (i.n == 2 && uint64_t(i.d[1]) * BASE + i.d[0] > 0xffffffffu))
        calc_error("overflow");
    uint64_t v = i.n ? i.d[0] : 0;
    if (i.n == 2)
        v += uint64_t(i.d[1]) * BASE;
    return uint32_t(v);
}

CalcNumber calc_num_from_u32(uint32_t value)
{
    CalcNumber n;
    n.mag = mag_from_u64(value);
    return n;
}

// Counts significant digits but at least the scale: 100 gives 3, .05 gives 2, and a plain 0 gives
// 1.
uint32_t calc_num_length(const CalcNumber &n)
{
    const uint64_t digits = mag_digits(n.mag);
    const uint64_t int_digits = digits > n.rdx ? digits - n.rdx : 0;
    const uint64_t len = int_digits + n.rdx;
    return len ? uint32_t(std::min<uint64_t>(len, 0xffffffffu)) : 1;
}

// Takes upper-case letters, digits and at most one point; a sign is rejected as a bad string. Text
// without digits gives zero.
CalcNumber calc_num_parse(std::string_view text, unsigned base)
{
    size_t dot = std::string_view::npos;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '.') {
            if (dot != std::string_view::npos)
                calc_error("bad number string");
            dot = i;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
            calc_error("bad number string");
        }
    }
    CalcNumber n;
    // A single letter has its own value in every base, from 10 for A to 35 for Z, without the
    // limit applied to longer numbers.
    if (text.size() == 1 && text[0] >= 'A' && text[0] <= 'Z') {
        n.mag = mag_from_u64(uint64_t(text[0] - 'A' + 10));
        return n;
    }
    std::string_view int_text = text.substr(0, dot);
    std::string_view frac_text =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    while (!int_text.empty() && int_text[0] == '0')
        int_text.remove_prefix(1);
    // Digits too large for the base count as its largest digit: "1A" in base 10 reads as 19.
    auto digit = [base](char c) -> uint32_t {
        uint32_t v = c <= '9' ? uint32_t(c - '0') : uint32_t(c - 'A' + 10);
        if (base == 10)
            return v > 9 ? 9 : v;
        return v >= base ? base - 1 : v;
    };
    if (base == 10) {
        // Digits straight into limbs, nine at a time from the right.
        const size_t total = int_text.size() + frac_text.size();
        n.mag.resize((total + 8) / 9);
        size_t limb = 0, pos = 0;
        uint32_t value = 0, mult = 1;
        // Point and leading zeros of the integer part are already out of the way, so both parts
        // are read as one run of digits. "12.5" becomes the single limb 125 with rdx 1.
        for (size_t i = total; i-- > 0;) {
            const char c = i < int_text.size() ? int_text[i] : frac_text[i - int_text.size()];
            value += digit(c) * mult;
            mult *= 10;
            if (++pos == 9) {
                n.mag.d[limb++] = value;
                value = 0;
                mult = 1;
                pos = 0;
            }
        }
        if (pos)
            n.mag.d[limb++] = value;
        n.mag.n = limb;
        n.rdx = uint32_t(frac_text.size());
        normalize(n);
        return n;
    }
    // Other bases: chunks of k digits, base^k fitting in a limb.
    unsigned k = 1;
    // In base 16 this stops at k = 7, as 16^7 is 268435456 and 16^8 no longer fits below 10^9.
    uint32_t bk = base;
    while (uint64_t(bk) * base < BASE) {
        bk *= base;
        k++;
    }
    auto horner = [&](std::string_view digits, CalcMag &m) {
        size_t i = 0;
        // The first chunk takes the odd digits, so that the ones after it have exactly k. Each
        // chunk multiplies what came before by its own power of the base and adds its value.
        const size_t first = digits.size() % k ? digits.size() % k : k;
        while (i < digits.size()) {
            const size_t take = i == 0 ? std::min<size_t>(first, digits.size()) : k;
            uint32_t chunk = 0, mult = 1;
            for (size_t j = 0; j < take; j++) {
                chunk = chunk * base + digit(digits[i + j]);
                mult *= base;
            }
            if (m.n == 0) {
                m = mag_from_u64(chunk);
            } else {
                mag_mul_small(m, mult, chunk);
            }
            i += take;
            if ((i & 1023) == 0)
                calc_check_interrupt();
        }
        m.trim();
    };
    CalcMag ip;
    horner(int_text, ip);
    n.mag = std::move(ip);
    if (!frac_text.empty()) {
        // The fraction f / base^len, truncated to len decimal digits.
        CalcMag f, den = mag_from_u64(1);
        horner(frac_text, f);
        for (size_t i = 0; i < frac_text.size(); i++)
            mag_mul_small(den, base);
        mag_mul_pow10(f, frac_text.size());
        CalcMag q;
        if (!f.zero())
            calc_mag_divmod(f, den, &q, nullptr);
        // Moves the integer part up to make room for the fraction digits, then adds them. In base
        // 2, ".11" is 3 / 4, scaled to 300 / 4 = 75, and reads as .75.
        mag_mul_pow10(n.mag, frac_text.size());
        n.mag.resize(std::max(n.mag.n, q.n) + 1);
        add_in_place(n.mag.d, n.mag.n, q.d, q.n);
        n.rdx = uint32_t(frac_text.size());
    }
    normalize(n);
    return n;
}

// ---- Printing -------------------------------------------------------------------------------

namespace {

// Plain text is not wrapped, but its columns are counted so that a number printed after it breaks
// at the right place.
void out_char(char c)
{
    putchar_unlocked(c);
    if (c == '\n')
        calc_printer.column = 0;
    else
        calc_printer.column++;
}

void out_wrapped(std::string_view text)
{
    const uint32_t len = calc_printer.line_length;
    for (char c : text) {
        // Keeps the last column for the backslash: with a length of 70, 69 characters are printed
        // before the break. A length of 0 turns wrapping off.
        if (len && calc_printer.column + 1 >= len) {
            putchar_unlocked('\\');
            putchar_unlocked('\n');
            calc_printer.column = 0;
        }
        putchar_unlocked(c);
        calc_printer.column++;
    }
}

// Decimal digits of a magnitude, at least min_digits (leading zeros).
std::string mag_decimal(const CalcMag &m, uint64_t min_digits)
{
    // Only the top limb is written without leading zeros; lower limbs need all nine digits, so {5,
    // 12} gives "12000000005".
    std::string s;
    if (m.n) {
        char buf[16];
        int len = snprintf(buf, sizeof buf, "%u", m.d[m.n - 1]);
        s.reserve(m.n * 9);
        s.append(buf, size_t(len));
        for (size_t i = m.n - 1; i-- > 0;) {
            uint32_t v = m.d[i];
            char digits[9];
            for (int j = 8; j >= 0; j--) {
                digits[j] = char('0' + v % 10);
                v /= 10;
            }
            s.append(digits, 9);
        }
    }
    if (s.size() < min_digits)
        s.insert(0, size_t(min_digits - s.size()), '0');
    return s;
}

std::string number_text(const CalcNumber &n, unsigned obase)
{
    if (n.zero())
        return "0";
    std::string out;
    if (n.neg)
        out += '-';
    if (obase == 10) {
        // Asking for one digit more than the scale ensures a digit before the point. If that is a
        // lone 0 it is left out, so 0.5 prints as ".5".
        std::string digits = mag_decimal(n.mag, uint64_t(n.rdx) + 1);
        const size_t int_len = digits.size() - n.rdx;
        if (!(int_len == 1 && digits[0] == '0'))
            out.append(digits, 0, int_len);
        if (n.rdx) {
            out += '.';
            out.append(digits, int_len, std::string::npos);
        }
        return out;
    }
    CalcMag ip, fp;
    split_parts(n, ip, fp);
    const bool small = obase <= 16;
    // Digits of bases above 16 are printed in decimal, padded to the width of the largest digit.
    // In base 100, 123 prints as " 01 23".
    unsigned width = 0;
    for (unsigned v = obase - 1; v; v /= 10)
        width++;
    auto put_digit = [&](uint32_t d, char lead) {
        if (small) {
            out += "0123456789ABCDEF"[d];
            return;
        }
        char buf[16];
        snprintf(buf, sizeof buf, "%c%0*u", lead, int(width), d);
        out += buf;
    };
    if (!ip.zero()) {
        unsigned k = 1;
        uint32_t bk = obase;
        while (uint64_t(bk) * obase < BASE) {
            bk *= obase;
            k++;
        }
        std::vector<uint32_t> digits;  // least significant first
        for (unsigned count = 0; !ip.zero(); count++) {
            // Each division by bk yields k digits at once, so the long number is divided less
            // often.
            uint32_t chunk = mag_div_small(ip, bk);
            for (unsigned j = 0; j < k; j++) {
                digits.push_back(chunk % obase);
                chunk /= obase;
            }
            if ((count & 255) == 255)
                calc_check_interrupt();
        }
        // The topmost chunk is filled up to k digits, which leaves zeros to remove at the front.
        while (digits.size() > 1 && digits.back() == 0)
            digits.pop_back();
        for (size_t i = digits.size(); i-- > 0;)
            put_digit(digits[i], ' ');
    }
    if (n.rdx) {
        // Digits while obase^i has no more digits than the scale.
        CalcMag power = mag_from_u64(1);
        bool first = true;
        if (small)
            out += '.';
        while (mag_digits(power) <= n.rdx) {
            // Multiplying the fraction by obase moves its next digit in front of the point, where
            // it is split off. For 0.5 in base 2 the digits are 1, 0, 0, 0: the powers 1, 2, 4 and
            // 8 have one digit, and 16 ends the loop.
            mag_mul_small(fp, obase);
            CalcMag high = fp;
            mag_div_pow10(high, n.rdx);
            mag_mod_pow10(fp, n.rdx);
            const uint32_t d = high.n ? high.d[0] : 0;
            put_digit(d, first ? '.' : ' ');
            first = false;
            mag_mul_small(power, obase);
            calc_check_interrupt();
        }
    }
    return out;
}

}  // namespace

void calc_out_text(std::string_view text)
{
    for (char c : text)
        out_char(c);
}

void calc_num_print(const CalcNumber &n, bool newline)
{
    out_wrapped(number_text(n, calc_printer.obase));
    if (newline)
        out_char('\n');
}

// Uses base 10 whatever output base is set, and neither wraps nor prints.
std::string calc_num_to_text(const CalcNumber &n) { return number_text(n, 10); }

void calc_num_print_bytes(const CalcNumber &n)
{
    CalcMag ip, fp;
    split_parts(n, ip, fp);
    std::string bytes;
    // Bytes come out least significant first and are printed in reverse: 16961 is 66 * 256 + 65
    // and prints "BA". The loop runs at least once, so zero prints one NUL byte.
    do {
        bytes += char(mag_div_small(ip, 256));
    } while (!ip.zero());
    for (size_t i = bytes.size(); i-- > 0;)
        out_char(bytes[i]);
}

unsigned calc_num_low_byte(const CalcNumber &n)
{
    CalcMag ip, fp;
    split_parts(n, ip, fp);
    // The lowest limb is enough, because 10^9 is a multiple of 256 and higher limbs do not affect
    // the remainder.
    return ip.n ? ip.d[0] % 256 : 0;
}
