// The calculators' numbers: Karatsuba products against a digit-by-digit
// product, Newton quotients against long division, integer square roots,
// and the scale rules at limb boundaries.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "textproc/calc_num.h"

namespace {

// The first character is drawn from 1 to 9, so a result for n of 1 or more has exactly n
// significant digits, with no leading zero to shorten it.
std::string random_digits(std::mt19937 &rng, size_t n)
{
    std::uniform_int_distribution<int> d(0, 9);
    std::string s(1, char('1' + d(rng) % 9));
    while (s.size() < n)
        s += char('0' + d(rng));
    return s;
}

// Schoolbook on decimal strings: independent of the limb code.
std::string decimal_product(const std::string &a, const std::string &b)
{
    // Digit i of a times digit j of b belongs in cell i + j + 1. Cell 0 is left for the last
    // carry: 99 x 99 = 9801 fills all four cells.
    std::vector<int> r(a.size() + b.size(), 0);
    for (size_t i = a.size(); i-- > 0;) {
        for (size_t j = b.size(); j-- > 0;)
            r[i + j + 1] += (a[i] - '0') * (b[j] - '0');
    }
    // Carries wait until every product is summed. A cell gets at most 81 per digit of the shorter
    // number, about 364,500 for 4500 digits, which an int holds.
    for (size_t k = r.size(); k-- > 1;) {
        r[k - 1] += r[k] / 10;
        r[k] %= 10;
    }
    std::string s;
    for (int v : r) {
        // Zeros are skipped only until the first nonzero digit has been written; an all-zero
        // product leaves s empty and becomes "0".
        if (!s.empty() || v)
            s += char('0' + v);
    }
    return s.empty() ? "0" : s;
}

CalcNumber num(const std::string &text) { return calc_num_parse(text, 10); }

CalcMag mag(const std::string &text) { return num(text).mag; }

std::string text(const CalcMag &m)
{
    CalcNumber n;
    n.mag = m;
    return calc_num_to_text(n);
}

}  // namespace

TEST(CalcNum, ProductsMatchDigitByDigit)
{
    std::mt19937 rng(7);
    // 9 and 10, and 287 to 289, step over 9 and 32 x 9 digits; 577 is one more than twice 288.
    const size_t sizes[] = {1, 9, 10, 100, 287, 288, 289, 300, 577, 1000, 2000, 4500};
    for (size_t an : sizes) {
        // The fixed lengths give lopsided products, and an itself gives a balanced one.
        for (size_t bn : {size_t(1), size_t(290), size_t(700), an}) {
            const std::string a = random_digits(rng, an), b = random_digits(rng, bn);
            CalcNumber p;
            calc_num_mul(num(a), num(b), p, 0);
            EXPECT_EQ(calc_num_to_text(p), decimal_product(a, b)) << an << " x " << bn;
        }
    }
    // Limbs of all nines carry through every level of the splitting.
    const std::string nines(3000, '9');
    CalcNumber p;
    calc_num_mul(num(nines), num(nines), p, 0);
    EXPECT_EQ(calc_num_to_text(p), decimal_product(nines, nines));
}

TEST(CalcNum, NewtonQuotientsMatchLongDivision)
{
    // The call hands back the setting it replaces, which the last line of the test restores,
    // because the setting outlives this test.
    const size_t threshold = calc_set_newton_div_limbs(4);
    std::mt19937 rng(11);
    for (int round = 0; round < 300; round++) {
        std::uniform_int_distribution<size_t> len(1, round < 200 ? 900 : 6000);
        // The dividend starts out longer than the divisor. The replacement divisor below can be
        // longer still: with bn = 600 it has 901 digits, so a 700-digit dividend gives quotient 0
        // and itself as remainder.
        const size_t bn = len(rng), an = bn + len(rng);
        CalcMag a = mag(random_digits(rng, an)), b = mag(random_digits(rng, bn));
        if (round % 5 == 0) {
            // Divisors with a small leading limb and long runs of 9s.
            b = mag("1" + std::string(bn, '0') + std::string(bn / 2, '9'));
        }
        CalcMag q1, r1, q2, r2;
        calc_mag_divmod(a, b, &q1, &r1);
        calc_mag_divmod_school(a, b, &q2, &r2);
        ASSERT_EQ(text(q1), text(q2)) << an << " / " << bn;
        ASSERT_EQ(text(r1), text(r2)) << an << " / " << bn;
    }
    // Exact multiples: the estimate lands on the remainder 0.
    CalcMag b = mag(random_digits(rng, 4000)), c = mag(random_digits(rng, 3000));
    CalcNumber bn, cn, p;
    bn.mag = b;
    cn.mag = c;
    calc_num_mul(bn, cn, p, 0);
    CalcMag q, r;
    calc_mag_divmod(p.mag, b, &q, &r);
    EXPECT_EQ(text(q), text(c));
    EXPECT_TRUE(r.zero());
    calc_set_newton_div_limbs(threshold);
}

TEST(CalcNum, SquareRootsAreFloors)
{
    std::mt19937 rng(3);
    for (size_t n : {1, 2, 17, 18, 19, 40, 300, 1001, 5000, 20000}) {
        const std::string a = random_digits(rng, n);
        CalcMag r;
        calc_mag_sqrt(mag(a), r);
        // r is the floor of the root exactly when r * r <= a < (r + 1) * (r + 1). For a = 10 only
        // 3 passes: 9 <= 10 < 16.
        CalcNumber rn, r1, sq, sq1, one = num("1");
        rn.mag = r;
        calc_num_mul(rn, rn, sq, 0);
        calc_num_add(rn, one, r1, 0);
        calc_num_mul(r1, r1, sq1, 0);
        EXPECT_LE(calc_num_compare(sq, num(a)), 0) << n;
        EXPECT_GT(calc_num_compare(sq1, num(a)), 0) << n;
    }
    // Perfect squares and their neighbours.
    const std::string s = random_digits(rng, 500);
    // The square of s must give s, and one less must give s - 1, as 100 gives 10 and 99 gives 9.
    // An estimate off by one in either direction fails here.
    CalcNumber sn = num(s), sq, less, one = num("1");
    calc_num_mul(sn, sn, sq, 0);
    CalcMag r;
    calc_mag_sqrt(sq.mag, r);
    EXPECT_EQ(text(r), s);
    calc_num_sub(sq, one, less, 0);
    calc_mag_sqrt(less.mag, r);
    CalcNumber r1;
    calc_num_sub(sn, one, r1, 0);
    EXPECT_EQ(text(r), calc_num_to_text(r1));
}

TEST(CalcNum, ScalesAcrossLimbBoundaries)
{
    // The wanted text fixes the number of decimals too. For 10 % 3.0000000000 at scale 5, the
    // quotient is cut to 3.33333, the product is 9.99999, and the remainder .00001 is written with
    // 5 + 10 = 15 decimals. Sums and differences keep the 9 decimals of their longer operand even
    // at scale 0.
    struct Row {
        const char *a, *b;
        char op;
        uint32_t scale;
        const char *want;
    } rows[] = {
        {"1.000000001", "1", '*', 0, "1.000000001"},
        {"123456789.123456789123", "1", '/', 10, "123456789.1234567891"},
        {"0.000000000999999999", "1000000000", '*', 30, ".999999999000000000"},
        {"1", "3", '/', 20, ".33333333333333333333"},
        {"-1", "3", '/', 9, "-.333333333"},
        {"10", "3.0000000000", '%', 5, ".000010000000000"},
        {"999999999.999999999", "0.000000001", '+', 0, "1000000000.000000000"},
        {"1000000000", "0.000000001", '-', 0, "999999999.999999999"},
        {"1.5", "40", '^', 3, "11057332.320"},
        {"2", "-30", '^', 30, ".000000000931322574615478515625"},
    };
    for (const Row &r : rows) {
        CalcNumber out;
        // The minus sign is taken off before parsing and set through neg, so the parser is given
        // only unsigned text.
        const CalcNumber a = r.a[0] == '-' ? [&] {
            CalcNumber n = num(r.a + 1);
            n.neg = true;
            return n;
        }()
                                           : num(r.a);
        CalcNumber b = r.b[0] == '-' ? num(r.b + 1) : num(r.b);
        if (r.b[0] == '-')
            b.neg = true;
        switch (r.op) {
        case '*': calc_num_mul(a, b, out, r.scale); break;
        case '/': calc_num_div(a, b, out, r.scale); break;
        case '%': calc_num_mod(a, b, out, r.scale); break;
        case '+': calc_num_add(a, b, out, r.scale); break;
        case '-': calc_num_sub(a, b, out, r.scale); break;
        // '^' has no case of its own, so a row with a new operator would be computed as a power
        // unless it gets a case above.
        default: calc_num_pow(a, b, out, r.scale); break;
        }
        EXPECT_EQ(calc_num_to_text(out), r.want) << r.a << ' ' << r.op << ' ' << r.b;
    }
}
