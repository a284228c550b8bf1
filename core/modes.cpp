/*
 * Turns mode bits into the letters of a file listing, and mode texts into bits. A text that starts
 * with an octal digit is read as a whole number; otherwise clauses are applied from left to right,
 * each operation working on the mode the previous one left. The umask is consulted only for
 * clauses without who letters. A bad text yields MODE_INVALID and prints nothing.
 */
#include "modes.h"

#include <sys/stat.h>

namespace {

// Bits each who letter governs.
constexpr uint32_t WHO_ALL = 07777;
// Set-user-ID goes with the user and set-group-ID with the group, while the sticky bit is in
// WHO_ALL alone, so "u+t" changes nothing.
constexpr uint32_t WHO_USER = 04700;
constexpr uint32_t WHO_GROUP = 02070;
constexpr uint32_t WHO_OTHER = 00007;

uint32_t who_bits(char ch)
{
    switch (ch) {
    case 'a':
        return WHO_ALL;
    case 'u':
        return WHO_USER;
    case 'g':
        return WHO_GROUP;
    case 'o':
        return WHO_OTHER;
    default:
        return 0;
    }
}

bool is_operator(char ch) { return ch == '+' || ch == '-' || ch == '='; }

// The permission letters after an operator, starting at *p (advanced past
// them), as bits of every class; mode is the mode before the operation.
uint32_t permission_bits(const char **p, uint32_t mode)
{
    const char *s = *p;
    // One class letter copies that class's current bits to all classes.
    if (*s == 'u' || *s == 'g' || *s == 'o') {
        const unsigned shift = *s == 'u' ? 6 : *s == 'g' ? 3 : 0;
        *p = s + 1;
        // Multiplying by 0111 repeats the three bits in every class, and the caller masks them:
        // "g=u" on 0750 gives 0777, cut to 0070, and so 0770.
        return ((mode >> shift) & 7) * 0111;
    }
    uint32_t bits = 0;
    for (;; s++) {
        switch (*s) {
        case 'r':
            bits |= 0444;
            continue;
        case 'w':
            bits |= 0222;
            continue;
        case 'x':
            bits |= 0111;
            continue;
        case 'X':
            // The directory test works only when the caller's mode includes the file type bits.
            if (S_ISDIR(mode) || (mode & 0111))
                bits |= 0111;
            continue;
        case 's':
            bits |= 06000;
            continue;
        case 't':
            bits |= 01000;
            continue;
        default:
            break;
        }
        // Reached only by a character that is no permission letter; the continues above go on with
        // the loop.
        break;
    }
    *p = s;
    return bits;
}

uint32_t parse_octal(const char *text)
{
    uint32_t value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '7')
            return MODE_INVALID;
        value = value * 8 + uint32_t(*p - '0');
        // Checking after each digit also keeps value from overflowing on long texts.
        if (value > 07777)
            return MODE_INVALID;
    }
    return value;
}

}  // namespace

char *file_mode_to_letters(char *out, uint32_t mode)
{
    static const char type_letters[] = "?pc?d?b?-?l?s???";
    static const uint32_t special[3] = {S_ISUID, S_ISGID, S_ISVTX};
    out[0] = type_letters[(mode >> 12) & 15];
    for (unsigned i = 0; i < 3; i++) {
        const uint32_t bits = mode >> (6 - 3 * i);
        char *triplet = out + 1 + 3 * i;
        triplet[0] = (bits & 4) ? 'r' : '-';
        triplet[1] = (bits & 2) ? 'w' : '-';
        const bool execute = bits & 1;
        // A capital shows the special bit without execute permission: 04644 reads "rwSr--r--"
        // after the type letter.
        if (mode & special[i])
            triplet[2] = execute ? "sst"[i] : "SST"[i];
        else
            triplet[2] = execute ? 'x' : '-';
    }
    out[10] = '\0';
    return out;
}

mode_t mode_get_umask()
{
    // umask can be read only by setting it, so the second call puts the old value back.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

uint32_t mode_parse_spec(const char *text, uint32_t current)
{
    if (*text >= '0' && *text <= '7')
        return parse_octal(text);
    if (!*text)
        return MODE_INVALID;

    uint32_t mode = current;
    const char *p = text;
    while (*p) {
        if (*p == ',') {
            p++;
            continue;
        }
        uint32_t who = 0;
        for (uint32_t bits; (bits = who_bits(*p)) != 0; p++)
            who |= bits;
        // A clause needs at least one operation.
        if (!is_operator(*p))
            return MODE_INVALID;
        while (is_operator(*p)) {
            const char op = *p++;
            // The bits are taken before '=' clears anything; otherwise "u=u" would copy an emptied
            // class.
            uint32_t bits = permission_bits(&p, mode);
            bits &= who ? who : (~uint32_t(mode_get_umask()) & WHO_ALL);
            if (op == '=')
                mode &= ~(who ? who : WHO_ALL);
            if (op == '-')
                mode &= ~bits;
            else
                mode |= bits;
        }
        if (*p && *p != ',')
            return MODE_INVALID;
    }
    return mode;
}
