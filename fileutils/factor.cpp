// factor: prime factors of unsigned 64-bit numbers by trial division.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "numbers.h"
#include "strutil.h"

namespace {

// The wheel: after 2, 3, 5, 7, 11 and 13 the trial divisors are the numbers
// coprime to 2310 = 2*3*5*7*11, stepped through by the gaps between them.
constexpr unsigned WHEEL_MODULUS = 2310;
constexpr unsigned WHEEL_SPOKES = 480;  // numbers coprime to 2310 in a turn
constexpr uint32_t WHEEL_START = 13;

constexpr bool coprime_to_wheel(unsigned n)
{
    return n % 2 && n % 3 && n % 5 && n % 7 && n % 11;
}

// The gaps from 13 on (13 to 17 first), one turn of the wheel.
constexpr std::array<uint8_t, WHEEL_SPOKES> wheel_gaps = [] {
    std::array<uint8_t, WHEEL_SPOKES> gaps{};
    unsigned previous = WHEEL_START, k = 0;
    for (unsigned n = WHEEL_START + 1; k < WHEEL_SPOKES; n++) {
        if (coprime_to_wheel(n)) {
            gaps[k++] = uint8_t(n - previous);
            previous = n;
        }
    }
    return gaps;
}();
static_assert(wheel_gaps[0] == 4 && wheel_gaps[1] == 2);

constexpr uint8_t small_primes[] = {2, 3, 5, 7, 11, 13};

void factor_print_times(uint64_t factor, unsigned times)
{
    while (times--)
        printf(" %llu", static_cast<unsigned long long>(factor));
}

// Prints the prime factors of n, each `times` times.
void factor_print(uint64_t n, unsigned times)
{
    unsigned next_small = 0, spoke = 0;
    uint32_t divisor = small_primes[next_small++];
    for (;;) {
        // A square prints its root's factors twice as often (and a fourth
        // power four times...): the root is much cheaper to factor.
        if (n <= 3)
            break;
        const uint32_t root = math_isqrt_u64(n);
        if (uint64_t(root) * root == n) {
            times *= 2;
            n = root;
            continue;
        }
        const uint32_t bound = root % 2 ? root : root - 1;
        for (;;) {
            if (n % divisor == 0) {
                factor_print_times(divisor, times);
                n /= divisor;
                break;  // the same divisor again, with a new bound
            }
            if (divisor >= bound)
                goto done;
            uint32_t next;
            if (next_small < sizeof small_primes) {
                next = small_primes[next_small++];
            } else {
                next = divisor + wheel_gaps[spoke];
                spoke = (spoke + 1) % WHEEL_SPOKES;
                if (next < divisor)
                    goto done;  // past 32 bits: n has no divisor left to find
            }
            divisor = next;
        }
    }
done:
    if (n > 1)
        factor_print_times(n, times);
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
    printf("%llu:", static_cast<unsigned long long>(n));
    factor_print(n, 1);
    putchar('\n');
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
    }
    msg_flush_stdout_terminate_ok();
}
