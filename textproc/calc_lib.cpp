// bc's math library (-l), in bc.  Each function saves ibase and scale,
// works in base ten at a scale with guard digits for its argument
// reductions, and truncates its result to the caller's scale.
#include "calc.h"

// Holds bc source text whose first statement sets the default scale to 20 and whose functions
// build on one another: c calls s, and both take pi from a(1). A callee reads the caller's current
// scale, so the raised scale must be set before such a call: for s(1) at scale 20, k is 3 and w is
// 30, and a(1) then works at 39 digits. Setting ibase to A gives ten in whatever base was active,
// so it must precede the multi-digit constants. Series loops stop once a term truncates to zero,
// and r / 1 truncates correctly only after scale is restored.
const char bc_math_library[] = R"BC(scale = 20

/* e^x: x halved k times to below 2^-sqrt(scale)/2, the series, then k
   squarings; each squaring doubles the error, hence 3 guard digits per
   ten halvings, plus the digits of a large result. */
define e(x) {
    auto b, s, m, n, h, k, w, y, r, t, i
    b = ibase
    ibase = A
    s = scale
    m = 0
    if (x < 0) {
        m = 1
        x = -x
    }
    scale = 0
    /* e^-x below 10^-(scale+1): nothing to compute */
    if (m == 1) if (x > (s + 1) * 2.3026 + 1) {
        scale = s
        ibase = b
        return (0)
    }
    n = x * 0.4343 / 1 + 1
    h = 0
    t = x / 1
    while (t > 0) {
        t = t / 2
        h = h + 1
    }
    k = h + sqrt(s) / 2 + 2
    w = s + 8 + k * 3 / 10
    if (m == 0) w = w + n
    scale = w
    y = x / 2 ^ k
    r = 1 + y
    t = y
    i = 1
    while (1) {
        i = i + 1
        t = t * y / i
        if (t == 0) break
        r = r + t
    }
    while (k > 0) {
        r = r * r
        k = k - 1
    }
    if (m == 1) r = 1 / r
    scale = s
    ibase = b
    return (r / 1)
}

/* ln x: square roots bring x next to 1, then
   ln x = 2^(k+1) (u + u^3/3 + u^5/5 + ...) with u = (x-1)/(x+1). */
define l(x) {
    auto b, s, k, q, w, t, u, v, r, i, y
    b = ibase
    ibase = A
    if (x <= 0) {
        /* no logarithm: the division or the square root reports it */
        ibase = b
        if (x == 0) return (1 / x)
        return (sqrt(x))
    }
    s = scale
    scale = 4
    t = x
    k = 0
    while (t > 2) {
        t = sqrt(t)
        k = k + 1
    }
    while (t < .5) {
        t = sqrt(t)
        k = k + 1
    }
    scale = 0
    q = sqrt(s) / 2 + 2
    w = s + 8 + (k + q) * 3 / 10
    scale = w
    k = 0
    while (x > 2) {
        x = sqrt(x)
        k = k + 1
    }
    while (x < .5) {
        x = sqrt(x)
        k = k + 1
    }
    for (i = 0; i < q; i++) {
        x = sqrt(x)
        k = k + 1
    }
    u = (x - 1) / (x + 1)
    v = u * u
    r = u
    t = u
    i = 1
    while (1) {
        t = t * v
        i = i + 2
        y = t / i
        if (y == 0) break
        r = r + y
    }
    r = r * 2 ^ (k + 1)
    scale = s
    ibase = b
    return (r / 1)
}

/* sin x: x reduced modulo 2 pi into [0, pi/2] (the sign kept aside),
   divided by 3^k for the series, then sin 3t = 3 sin t - 4 sin^3 t. */
define s(x) {
    auto b, s, m, w, p, q, k, t, r, i, v, y
    b = ibase
    ibase = A
    s = scale
    m = 0
    if (x < 0) {
        m = 1
        x = -x
    }
    scale = 0
    k = sqrt(s) / 4 + 2
    w = s + 8 + length(x / 1) + k / 2
    scale = w
    p = 8 * a(1)
    scale = 0
    q = x / p
    scale = w
    x = x - q * p
    if (x > p / 2) {
        x = x - p / 2
        m = 1 - m
    }
    if (x > p / 4) x = p / 2 - x
    y = x / 3 ^ k
    v = y * y
    r = y
    t = y
    i = 1
    while (1) {
        t = -t * v / ((i + 1) * (i + 2))
        i = i + 2
        if (t == 0) break
        r = r + t
    }
    while (k > 0) {
        r = 3 * r - 4 * r ^ 3
        k = k - 1
    }
    if (m == 1) r = -r
    scale = s
    ibase = b
    return (r / 1)
}

/* cos x = sin(x + pi/2); cos 0 is exactly 1. */
define c(x) {
    auto b, s, r
    b = ibase
    ibase = A
    s = scale
    if (x == 0) {
        ibase = b
        return (1 / 1)
    }
    scale = s + 8
    r = s(x + 2 * a(1))
    scale = s
    ibase = b
    return (r / 1)
}

/* atan x: k halvings of the angle, x / (1 + sqrt(1 + x^2)), then the
   series x - x^3/3 + x^5/5 - ... times 2^k. */
define a(x) {
    auto b, s, m, k, w, t, r, i, v, y
    b = ibase
    ibase = A
    s = scale
    m = 0
    if (x < 0) {
        m = 1
        x = -x
    }
    scale = 0
    k = sqrt(s) / 2 + 3
    if (x > 1) k = k + 1
    w = s + 8 + k * 3 / 10
    scale = w
    for (i = 0; i < k; i++) x = x / (1 + sqrt(1 + x * x))
    v = x * x
    r = x
    t = x
    i = 1
    while (1) {
        t = -t * v
        i = i + 2
        y = t / i
        if (y == 0) break
        r = r + y
    }
    r = r * 2 ^ k
    if (m == 1) r = -r
    scale = s
    ibase = b
    return (r / 1)
}

/* Bessel function of the first kind of integer order n:
   sum over k of (-1)^k (x/2)^(2k+n) / (k! (n+k)!); terms as large as
   e^|x| cancel, so as many guard digits. */
define j(n, x) {
    auto b, s, m, w, y, v, t, r, k, i
    b = ibase
    ibase = A
    s = scale
    scale = 0
    n = n / 1
    m = 0
    if (n < 0) {
        n = -n
        if (n % 2 == 1) m = 1
    }
    t = x
    if (t < 0) t = -t
    w = s + 8 + t * 0.4343 / 1
    scale = w
    y = x / 2
    v = -y * y
    t = 1
    for (i = 1; i <= n; i++) t = t * y / i
    r = t
    k = 0
    while (1) {
        k = k + 1
        t = t * v / (k * (k + n))
        if (t == 0) break
        r = r + t
    }
    if (m == 1) r = -r
    scale = s
    ibase = b
    return (r / 1)
}
)BC";
