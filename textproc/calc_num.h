// The calculators' arbitrary-precision decimal numbers: a magnitude in
// base 10^9 limbs (least significant first), a count of decimal digits
// after the radix point and a sign.  Shared by bc and dc.
//
// Every operation truncates (never rounds) to the scale its rule gives.
// Failures ("divide by zero", "negative number", ...) go through
// calc_error, which reports and throws CalcFailure.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t CALC_LIMB_BASE = 1000000000u;
constexpr unsigned CALC_LIMB_DIGITS = 9;
// Below this many limbs in either operand, multiplication is schoolbook.
constexpr size_t CALC_KARATSUBA_LIMBS = 32;

// A growable array of limbs; n counts the limbs in use.
struct CalcMag {
    uint32_t *d = nullptr;
    size_t n = 0;
    size_t cap = 0;

    CalcMag() = default;
    CalcMag(const CalcMag &other);
    CalcMag(CalcMag &&other) noexcept : d(other.d), n(other.n), cap(other.cap)
    {
        other.d = nullptr;
        other.n = other.cap = 0;
    }
    CalcMag &operator=(const CalcMag &other);
    CalcMag &operator=(CalcMag &&other) noexcept;
    ~CalcMag();

    void reserve(size_t limbs);
    // New limbs are zero.
    void resize(size_t limbs);
    void trim()
    {
        while (n && d[n - 1] == 0)
            n--;
    }
    bool zero() const { return n == 0; }
};

struct CalcNumber {
    CalcMag mag;        // |value| * 10^rdx, trimmed
    uint32_t rdx = 0;   // decimal digits after the point (the scale)
    bool neg = false;   // never set for zero

    bool zero() const { return mag.n == 0; }
};

// Reported failures unwind as this; the report is already printed.
struct CalcFailure {};
// The interrupt flag was seen by a long computation.
struct CalcInterrupt {};

// Set by the SIGINT handler; long loops call calc_check_interrupt.
extern volatile sig_atomic_t calc_interrupt_flag;
inline void calc_check_interrupt()
{
    if (calc_interrupt_flag)
        throw CalcInterrupt{};
}

[[noreturn]] void calc_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

void calc_num_add(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale);
void calc_num_sub(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale);
void calc_num_mul(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale);
void calc_num_div(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale);
void calc_num_mod(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale);
void calc_num_divmod(const CalcNumber &a, const CalcNumber &b, CalcNumber &q, CalcNumber &r,
                     uint32_t scale);
void calc_num_pow(const CalcNumber &a, const CalcNumber &b, CalcNumber &r, uint32_t scale);
void calc_num_sqrt(const CalcNumber &a, CalcNumber &r, uint32_t scale);
void calc_num_modexp(const CalcNumber &a, const CalcNumber &b, const CalcNumber &c,
                     CalcNumber &r);

int calc_num_compare(const CalcNumber &a, const CalcNumber &b);
// The text of a constant in base 2..16 (bc also lets A..Z through, each
// clamped to base - 1; a lone letter has its own value 10..35).
CalcNumber calc_num_parse(std::string_view text, unsigned base);
uint32_t calc_num_to_u32(const CalcNumber &n);
CalcNumber calc_num_from_u32(uint32_t value);
// Significant decimal digits: integer digits (none below 1) plus the
// scale; 1 for a zero of scale 0.
uint32_t calc_num_length(const CalcNumber &n);
// Drops fractional digits beyond scale (no effect when there are fewer).
void calc_num_truncate(CalcNumber &n, uint32_t scale);
// Cuts or extends the fraction to exactly scale digits.
void calc_num_set_scale(CalcNumber &n, uint32_t scale);

// Where printed characters go and how lines wrap.
struct CalcPrinter {
    unsigned obase = 10;
    uint32_t line_length = 0;  // wrap before column line_length - 1; 0 never
    uint32_t column = 0;
};
extern CalcPrinter calc_printer;

// Writes through stdout, keeping the column; numbers wrap, text does not.
void calc_out_text(std::string_view text);
void calc_num_print(const CalcNumber &n, bool newline);
// The integer part as bytes of base 256, most significant first (dc P).
void calc_num_print_bytes(const CalcNumber &n);
// The integer part modulo 256.
unsigned calc_num_low_byte(const CalcNumber &n);

// Magnitude helpers (exposed for the unit tests).
// r (an + bn limbs) = a * b.
void calc_mag_mul(uint32_t *r, const uint32_t *a, size_t an, const uint32_t *b, size_t bn);
// q = a / b, rem = a % b (b non-zero, both trimmed).
void calc_mag_divmod(const CalcMag &a, const CalcMag &b, CalcMag *q, CalcMag *rem);
// The schoolbook division alone, for comparison.
void calc_mag_divmod_school(const CalcMag &a, const CalcMag &b, CalcMag *q, CalcMag *rem);
// The limb count from which both divisor and quotient take the Newton
// path (the unit tests lower it); returns the one before.
size_t calc_set_newton_div_limbs(size_t limbs);
// floor(sqrt(a)).
void calc_mag_sqrt(const CalcMag &a, CalcMag &r);
std::string calc_num_to_text(const CalcNumber &n);
