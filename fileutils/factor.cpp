// factor: prime factors of unsigned 64-bit numbers.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "strutil.h"

namespace {

// Trial division by the primes below 1024 takes out the small factors;
// what is left is tested with Miller-Rabin (bases that are exact for every
// 64-bit number) and split with Pollard's rho in Brent's form, all in
// Montgomery arithmetic, so a number near 2^64 costs microseconds rather
// than the seconds trial division up to its square root would.

constexpr unsigned TRIAL_LIMIT = 1024;

struct TrialPrime {
    uint64_t inverse;   // the prime's inverse modulo 2^64
    uint64_t quotient;  // the largest multiple of it over it: (2^64 - 1) / p
    uint32_t prime;
};

constexpr uint64_t inverse_mod_2_64(uint64_t odd)
{
    uint64_t inverse = odd;  // right in the lowest 3 bits
    for (int i = 0; i < 5; i++)
        inverse *= 2 - odd * inverse;  // each step doubles the bits that are right
    return inverse;
}

constexpr unsigned TRIAL_COUNT = [] {
    unsigned count = 0;
    for (unsigned n = 3; n < TRIAL_LIMIT; n += 2) {
        bool prime = true;
        for (unsigned d = 3; d * d <= n && prime; d += 2)
            prime = n % d != 0;
        count += prime;
    }
    return count;
}();

// The odd primes below the limit; n is divisible by p exactly when
// n * inverse (mod 2^64) <= quotient, and that product is then n / p.
constexpr std::array<TrialPrime, TRIAL_COUNT> trial_primes = [] {
    std::array<TrialPrime, TRIAL_COUNT> table{};
    unsigned k = 0;
    for (unsigned n = 3; n < TRIAL_LIMIT; n += 2) {
        bool prime = true;
        for (unsigned d = 3; d * d <= n && prime; d += 2)
            prime = n % d != 0;
        if (prime)
            table[k++] = {inverse_mod_2_64(n), UINT64_MAX / n, n};
    }
    return table;
}();
static_assert(trial_primes[0].prime == 3 && trial_primes[TRIAL_COUNT - 1].prime == 1021);

// The 128-bit product of two 64-bit numbers.
struct Wide {
    uint64_t high, low;
};

inline Wide multiply_wide(uint64_t a, uint64_t b)
{
#ifdef __SIZEOF_INT128__
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return {uint64_t(p >> 64), uint64_t(p)};
#else
    const uint64_t a0 = uint32_t(a), a1 = a >> 32, b0 = uint32_t(b), b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + uint32_t(p01) + uint32_t(p10);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | uint32_t(p00)};
#endif
}

// Arithmetic modulo an odd n on numbers kept as x * 2^64 mod n.
struct Montgomery {
    uint64_t n;
    uint64_t inverse;    // n^-1 mod 2^64
    uint64_t one;        // 2^64 mod n: the form of 1
    uint64_t r_squared;  // 2^128 mod n, to bring numbers into the form
};

inline uint64_t add_mod(uint64_t a, uint64_t b, uint64_t n)
{
    const uint64_t sum = a + b;
    return (sum < a || sum >= n) ? sum - n : sum;
}

// a * b / 2^64 mod n, for a and b below n.
inline uint64_t mont_multiply(const Montgomery &m, uint64_t a, uint64_t b)
{
    const Wide t = multiply_wide(a, b);
    // t - q * n is a multiple of 2^64 (the low halves cancel) and lies
    // between -n * 2^64 and n * 2^64.
    const uint64_t q = t.low * m.inverse;
    const uint64_t qn_high = multiply_wide(q, m.n).high;
    return t.high >= qn_high ? t.high - qn_high : t.high - qn_high + m.n;
}

Montgomery mont_setup(uint64_t n)
{
    Montgomery m{n, inverse_mod_2_64(n), (0 - n) % n, 0};
    uint64_t r = m.one;
    for (int i = 0; i < 64; i++)
        r = add_mod(r, r, n);
    m.r_squared = r;
    return m;
}

inline uint64_t mont_from(const Montgomery &m, uint64_t x)
{
    return mont_multiply(m, x % m.n, m.r_squared);
}

uint64_t mont_power(const Montgomery &m, uint64_t base, uint64_t exponent)
{
    uint64_t result = m.one;
    while (exponent) {
        if (exponent & 1)
            result = mont_multiply(m, result, base);
        base = mont_multiply(m, base, base);
        exponent >>= 1;
    }
    return result;
}

// For an odd n above the trial limit.
bool factor_is_prime(uint64_t n)
{
    if (n < uint64_t(TRIAL_LIMIT) * TRIAL_LIMIT)
        return true;  // no factor below its square root
    // Bases that decide every number below 2^32, and every 64-bit one.
    static constexpr uint64_t small_bases[] = {2, 7, 61};
    static constexpr uint64_t large_bases[] = {2, 325, 9375, 28178, 450775, 9780504,
                                               1795265022};
    const bool small = n < (uint64_t(1) << 32);
    const uint64_t *bases = small ? small_bases : large_bases;
    const size_t base_count = small ? 3 : 7;

    const Montgomery m = mont_setup(n);
    const uint64_t minus_one = n - m.one;
    const unsigned shift = unsigned(__builtin_ctzll(n - 1));
    const uint64_t odd_part = (n - 1) >> shift;
    for (size_t b = 0; b < base_count; b++) {
        const uint64_t a = bases[b] % n;
        if (a == 0)
            continue;
        uint64_t x = mont_power(m, mont_from(m, a), odd_part);
        if (x == m.one || x == minus_one)
            continue;
        bool witness = true;
        for (unsigned i = 1; i < shift && witness; i++) {
            x = mont_multiply(m, x, x);
            witness = x != minus_one;
        }
        if (witness)
            return false;
    }
    return true;
}

uint64_t gcd_u64(uint64_t a, uint64_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    const int common = __builtin_ctzll(a | b);
    a >>= __builtin_ctzll(a);
    do {
        b >>= __builtin_ctzll(b);
        if (a > b) {
            const uint64_t t = a;
            a = b;
            b = t;
        }
        b -= a;
    } while (b);
    return a << common;
}

// A factor of the odd composite n other than 1 and n.
uint64_t factor_rho(uint64_t n)
{
    const Montgomery m = mont_setup(n);
    constexpr uint64_t BATCH = 128;  // differences multiplied before one gcd
    for (uint64_t c = 1;; c++) {
        const uint64_t add = mont_from(m, c);
        auto step = [&](uint64_t v) { return add_mod(mont_multiply(m, v, v), add, n); };
        uint64_t y = mont_from(m, 2), x = y, saved = y, product = m.one, g = 1;
        for (uint64_t run = 1; g == 1; run *= 2) {
            x = y;
            for (uint64_t i = 0; i < run; i++)
                y = step(y);
            for (uint64_t done = 0; done < run && g == 1; done += BATCH) {
                saved = y;
                const uint64_t steps = run - done < BATCH ? run - done : BATCH;
                for (uint64_t i = 0; i < steps; i++) {
                    y = step(y);
                    product = mont_multiply(m, product, x > y ? x - y : y - x);
                }
                g = gcd_u64(product, n);
            }
        }
        if (g == n) {
            // The batch overshot: go through it again one step at a time.
            do {
                saved = step(saved);
                g = gcd_u64(x > saved ? x - saved : saved - x, n);
            } while (g == 1);
        }
        if (g != n)
            return g;
    }
}

struct FactorList {
    uint64_t factor[64];
    unsigned count;
};

// The prime factors of n, which has none below the trial limit.
void factor_split(uint64_t n, FactorList *list)
{
    if (n == 1)
        return;
    if (factor_is_prime(n)) {
        list->factor[list->count++] = n;
        return;
    }
    const uint64_t d = factor_rho(n);
    factor_split(d, list);
    factor_split(n / d, list);
}

void factor_put_number(uint64_t n)
{
    char digits[21];
    char *p = digits + sizeof digits;
    do {
        *--p = char('0' + n % 10);
        n /= 10;
    } while (n);
    fwrite_unlocked(p, 1, size_t(digits + sizeof digits - p), stdout);
}

// Prints " f" for every prime factor of n, smallest first.
void factor_print(uint64_t n)
{
    if (n == 0)
        return;
    FactorList list;
    list.count = 0;
    const int twos = __builtin_ctzll(n);
    n >>= twos;
    for (int i = 0; i < twos; i++)
        list.factor[list.count++] = 2;
    for (const TrialPrime &t : trial_primes) {
        if (n < uint64_t(t.prime) * t.prime)
            break;
        for (uint64_t q; (q = n * t.inverse) <= t.quotient;) {
            list.factor[list.count++] = t.prime;
            n = q;
        }
    }
    const unsigned large_from = list.count;
    if (n > 1 && n < uint64_t(TRIAL_LIMIT) * TRIAL_LIMIT) {
        list.factor[list.count++] = n;  // no factor below its square root
    } else if (n > 1) {
        factor_split(n, &list);
        std::sort(list.factor + large_from, list.factor + list.count);
    }
    for (unsigned i = 0; i < list.count; i++) {
        putc_unlocked(' ', stdout);
        factor_put_number(list.factor[i]);
    }
}

// One number: "N: f1 f2 ...".  Leading blanks and one '+' are skipped;
// anything else that is not a plain decimal prints the usage text.
void factor_number(const char *text)
{
    text = str_skip_blanks(text);
    if (*text == '+')
        text++;
    char *end;
    const uint64_t n = num_parse_u64_errno(text, &end, 10);
    if (errno)
        applet_print_usage_exit();
    factor_put_number(n);
    putc_unlocked(':', stdout);
    factor_print(n);
    putc_unlocked('\n', stdout);
}

}  // namespace

int factor_applet(int /*argc*/, char **argv)
{
    // No options: "-5" is a bad number like any other.
    argv++;
    if (*argv) {
        for (; *argv; argv++)
            factor_number(*argv);
    } else {
        while (char *line = stdio_read_line(stdin)) {
            for (char *word = strtok(line, " \t\r\v\f"); word; word = strtok(nullptr, " \t\r\v\f"))
                factor_number(word);
            free(line);
        }
        // errno still tells why the last read failed.
        if (ferror(stdin))
            msg_die_errno_text("read error");
    }
    msg_flush_stdout_terminate_ok();
}
