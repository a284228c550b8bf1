// The option parser every applet uses.
//
// An applet describes its options in an option string:
//
//   [^][!][+|-]LETTERS
//
//   '^'  a rule string follows the option string's terminating NUL
//        (write it as "^abc" "\0" "rules");
//   '!'  a usage error returns OPT_USAGE_ERROR instead of printing the
//        usage text and ending the applet;
//   '+'  stop at the first operand; '-' return operands in order (both are
//        handed to getopt_long unchanged).
//
// Letter number i owns bit 1 << i of the result (at most 32 letters get a
// bit; a further letter is a usage error when given).  After a letter:
//   nothing  a flag;            ":"   an argument (char **, last one wins);
//   "::"     optional argument; ":+"  a number 0..2147483647 (int *);
//   ":*"     every argument appended to a ListLink list (ListLink **).
// Bytes 0xf0..0xff are codes of long-only options.
//
// Rule string: groups separated by ':' (empty groups are fine):
//   -N / ?N / =N   at least / at most / exactly N operands (one digit);
//   x              x joins the at-least-one set;
//   x::            x's argument becomes a list;    x+  ... a number;
//   x-             x is on from the start and giving it is a usage error;
//   xx             x counts its occurrences in the next destination (int *);
//                  the group may go on with the next form;
//   xyz            x switches y and z on; x-yz: off (a letter in both is
//                  toggled); x--yz: x conflicts with y and z; x?yz: x needs
//                  y or z.
//
// Destinations are passed by address after the option string (and the long
// options): one per argument-taking letter in option-string order, then one
// per argument-taking long-only option in list order, then one per counter
// in rule order.  A NULL text destination drops the argument.  Counters and
// lists are not cleared first: the caller initialises them.
//
// After the call optind indexes the first operand; the mask is also left in
// g_rt.option_mask.  Callers of a '!' option string compare the result with
// OPT_USAGE_ERROR before testing any bit (every bit is set then).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "strutil.h"

using OptionMask = uint32_t;

constexpr OptionMask OPT_USAGE_ERROR = 0xffffffffu;

// Packed long options (LongOptionList): name, NUL, has-argument byte
// (0 none, 1 required, 2 optional), code byte; an empty name ends the list
// (the literal's own NUL does).  CODE is a one-character string literal:
//   OPT_LONG_NO_ARG("all", "a") OPT_LONG_REQ_ARG("ignore", "\xf1")
#define OPT_LONG_NO_ARG(name, code) name "\0" "\0" code
#define OPT_LONG_REQ_ARG(name, code) name "\0" "\1" code
#define OPT_LONG_OPT_ARG(name, code) name "\0" "\2" code

// The bit the parser gives an option letter, or the code of a long-only
// option (then with its long options), worked out from the option string
// at compile time: applets name their bits with it, so that a reordered
// string cannot silently swap two options.  A letter the string does not
// own a bit for does not compile.
consteval OptionMask opt_bit(const char *options, unsigned char letter,
                             const char *long_options = nullptr)
{
    unsigned char owner[32] = {};
    unsigned count = 0;
    const char *s = options;
    if (*s == '^')
        s++;
    if (*s == '!')
        s++;
    if (*s == '+' || *s == '-')
        s++;
    while (*s) {
        const unsigned char c = static_cast<unsigned char>(*s++);
        if (c == ':')
            continue;
        if (count < 32)
            owner[count++] = c;
        if (*s != ':')
            continue;
        s++;
        if (*s == '+' || *s == '*')
            s++;
        while (*s == ':')
            s++;
    }
    for (const char *p = long_options; p && *p;) {
        const char *end = p;
        while (*end)
            end++;
        const unsigned char code = static_cast<unsigned char>(end[2]);
        bool known = false;
        for (unsigned i = 0; i < count; i++)
            known = known || owner[i] == code;
        if (!known && count < 32)
            owner[count++] = code;
        p = end + 3;
    }
    for (unsigned i = 0; i < count; i++) {
        if (owner[i] == letter)
            return OptionMask(1) << i;
    }
    throw "the option string has no bit for this letter";
}

OptionMask opt_parse_argv(char **argv, const char *options, ...);
OptionMask opt_parse_with_longopts(char **argv, const char *options, const char *long_options, ...);
OptionMask opt_parse_engine(char **argv, const char *options, const char *long_options,
                            va_list destinations);

// Forgets every trace of an earlier scan (getopt's optind, optarg, optopt
// and its internal position), so the next parse starts afresh.  Runners
// call it before and after running an applet in their own process.
void opt_reset_scan_state();

// Every argument after argv[0] that does not begin with '-' becomes a new
// heap string "-" + argument.
void opt_dash_prefix_args(char **argv);
// &argv[2] when argv[1] is exactly "--", else &argv[1].
char **opt_args_after_dashdash(char **argv);
// The one operand after an optional "--"; none or more than one prints the
// usage text and ends the applet.
char *opt_single_arg_or_usage(char **argv);
// Warns "ignoring all arguments" when first is not NULL.
void opt_warn_ignored_args(const char *first);
