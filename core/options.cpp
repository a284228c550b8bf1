// The option parser: an option string and its rules in, a bit mask
// and the arguments (in the caller's variables) out.  getopt_long does the
// scanning; the rule table, the copy of the option string and the
// long-option records all live on this function's stack.
#include "options.h"

#include <alloca.h>
#include <getopt.h>

#include <cstring>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "wrappers.h"

namespace {

constexpr unsigned MAX_RULES = 32;

enum ArgumentKind : int32_t { ARG_TEXT = 0, ARG_LIST = 1, ARG_NUMBER = 2 };

// One option: what seeing it does to the result and where its argument
// goes.  own_bit is the option's bit; set_bits starts as that bit and grows
// with the options it switches on.
struct OptionRule {
    uint8_t letter;
    int32_t kind;
    uint32_t own_bit;
    uint32_t set_bits;
    uint32_t clear_bits;
    uint32_t conflict_bits;
    uint32_t required_bits;
    void *destination;
    int *counter;
};

struct RuleTable {
    OptionRule rule[MAX_RULES];
    unsigned count;

    OptionRule *find(unsigned char letter)
    {
        for (unsigned i = 0; i < count; i++)
            if (rule[i].letter == letter)
                return &rule[i];
        return nullptr;
    }

    // A new entry with the next free bit, or NULL when all 32 are taken.
    OptionRule *add(unsigned char letter)
    {
        if (count >= MAX_RULES)
            return nullptr;
        OptionRule *r = &rule[count];
        r->letter = letter;
        r->own_bit = r->set_bits = 1u << count;
        count++;
        return r;
    }
};

struct OperandLimits {
    int min = 0;
    int max = -1;  // -1: no upper limit
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads the rule string into the table.  Returns the bits that are on
// before scanning (disabled options); fills the at-least-one set and the
// operand limits; counters take their destinations from ap.
uint32_t read_rules(const unsigned char *text, RuleTable &table, uint32_t &at_least_one,
                    OperandLimits &limits, va_list &ap)
{
    uint32_t initial = 0;
    while (*text) {
        if (*text == ':') {
            text++;
            continue;
        }
        const unsigned char *g = text;
        const unsigned char *end = g;
        while (*end && *end != ':')
            end++;
        const size_t len = size_t(end - g);
        text = end;

        if ((g[0] == '-' || g[0] == '?' || g[0] == '=') && len >= 2 && is_digit(g[1])) {
            const int n = g[1] - '0';
            if (g[0] != '?')
                limits.min = n;
            if (g[0] != '-')
                limits.max = n;
            continue;
        }

        OptionRule *x = table.find(g[0]);
        if (!x)
            msg_die("NO OPT %c!", g[0]);

        if (len == 1) {
            if (end[0] == ':' && end[1] == ':') {
                x->kind = ARG_LIST;
                text = end + 2;
            } else {
                at_least_one |= x->own_bit;
            }
            continue;
        }
        if (len == 2 && g[1] == '+') {
            x->kind = ARG_NUMBER;
            continue;
        }
        if (len == 2 && g[1] == '-') {
            x->conflict_bits |= x->own_bit;
            initial |= x->set_bits;
            continue;
        }

        size_t i = 1;
        if (g[1] == g[0]) {
            x->counter = va_arg(ap, int *);
            i = 2;
        }
        enum { TO_SET, TO_CLEAR, TO_CONFLICT, TO_REQUIRED } mode = TO_SET;
        for (; i < len; i++) {
            if (g[i] == '-') {
                mode = mode == TO_SET ? TO_CLEAR : TO_CONFLICT;
                continue;
            }
            if (g[i] == '?') {
                mode = TO_REQUIRED;
                continue;
            }
            const OptionRule *y = table.find(g[i]);
            if (!y)
                continue;
            switch (mode) {
            case TO_SET: x->set_bits |= y->set_bits; break;
            case TO_CLEAR: x->clear_bits |= y->own_bit; break;
            case TO_CONFLICT: x->conflict_bits |= y->own_bit; break;
            case TO_REQUIRED: x->required_bits |= y->own_bit; break;
            }
        }
    }
    return initial;
}

// Applies one occurrence of an option to the result: bits only in set are
// set, bits only in clear are cleared, bits in both are toggled.
uint32_t apply_occurrence(uint32_t result, const OptionRule &r)
{
    const uint32_t both = r.set_bits & r.clear_bits;
    result |= r.set_bits & ~both;
    result &= ~(r.clear_bits & ~both);
    return result ^ both;
}

void store_argument(const OptionRule &r, char *argument)
{
    if (!r.destination)
        return;
    switch (r.kind) {
    case ARG_LIST:
        list_append_node(static_cast<ListLink **>(r.destination), argument);
        break;
    case ARG_NUMBER:
        *static_cast<int *>(r.destination) = num_parse_nonneg_int_or_die(argument);
        break;
    default:
        *static_cast<char **>(r.destination) = argument;
        break;
    }
}

}  // namespace

void opt_reset_scan_state()
{
    // optind 0 makes glibc forget its position inside an option group and
    // re-read the scanning mode on the next call.
    optind = 0;
    optarg = nullptr;
    optopt = '?';
    opterr = 1;
}

OptionMask opt_parse_engine(char **argv, const char *options, const char *long_options,
                            va_list destinations)
{
    va_list ap;
    va_copy(ap, destinations);

    RuleTable table{};
    const unsigned char *rule_text = nullptr;
    if (*options == '^') {
        options++;
        rule_text = reinterpret_cast<const unsigned char *>(options + strlen(options) + 1);
    }
    bool return_on_error = false;
    if (*options == '!') {
        return_on_error = true;
        options++;
    }

    // The letters.  getopt_long gets a copy without the '+' and '*' of
    // ":+" and ":*".
    char *copy = static_cast<char *>(alloca(strlen(options) + 1));
    char *out = copy;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(options);
    if (*s == '+' || *s == '-')
        *out++ = char(*s++);
    while (*s) {
        const unsigned char letter = *s++;
        *out++ = char(letter);
        if (letter == ':')
            continue;
        OptionRule *r = table.add(letter);
        if (*s != ':')
            continue;
        *out++ = char(*s++);
        if (r)
            r->destination = va_arg(ap, void *);
        if (*s == '+' || *s == '*') {
            if (r)
                r->kind = *s == '+' ? ARG_NUMBER : ARG_LIST;
            s++;
        }
        while (*s == ':')
            *out++ = char(*s++);
    }
    *out = '\0';

    // The long options, expanded into the C library's records.
    size_t long_count = 0;
    if (long_options)
        for (const char *p = long_options; *p; p += strlen(p) + 3)
            long_count++;
    auto *records = static_cast<struct option *>(alloca((long_count + 1) * sizeof(struct option)));
    memset(records, 0, (long_count + 1) * sizeof(struct option));
    const char *p = long_options;
    for (size_t i = 0; i < long_count; i++) {
        const size_t name_len = strlen(p);
        const int has_arg = static_cast<unsigned char>(p[name_len + 1]);
        const unsigned char code = static_cast<unsigned char>(p[name_len + 2]);
        records[i].name = p;
        records[i].has_arg = has_arg;
        records[i].flag = nullptr;
        records[i].val = code;
        if (!table.find(code)) {
            OptionRule *r = table.add(code);
            if (r && (has_arg == required_argument || has_arg == optional_argument))
                r->destination = va_arg(ap, void *);
        }
        p += name_len + 3;
    }

    OptionMask result = 0;
    uint32_t at_least_one = 0;
    OperandLimits limits;
    if (rule_text)
        result = read_rules(rule_text, table, at_least_one, limits, ap);
    va_end(ap);

    int argc = 0;
    while (argv[argc])
        argc++;

    opt_reset_scan_state();
    int code;
    while ((code = getopt_long(argc, argv, copy, records, nullptr)) != -1) {
        const OptionRule *r = code >= 0 && code <= 0xff ? table.find(uint8_t(code)) : nullptr;
        if (!r || (result & r->conflict_bits))
            goto usage_error;
        if (r->counter)
            (*r->counter)++;
        if (optarg)
            store_argument(*r, optarg);
        result = apply_occurrence(result, *r);
    }

    for (unsigned i = 0; i < table.count; i++) {
        const OptionRule &r = table.rule[i];
        if (r.required_bits && (result & r.set_bits) && !(result & r.required_bits))
            goto usage_error;
    }
    if (at_least_one && !(result & at_least_one))
        goto usage_error;
    {
        const int operands = argc - optind;
        if (operands < limits.min || (limits.max >= 0 && operands > limits.max))
            goto usage_error;
    }

    g_rt.option_mask = result;
    return result;

usage_error:
    if (return_on_error)
        return OPT_USAGE_ERROR;
    applet_print_usage_exit();
}

OptionMask opt_parse_argv(char **argv, const char *options, ...)
{
    va_list ap;
    va_start(ap, options);
    const OptionMask mask = opt_parse_engine(argv, options, nullptr, ap);
    va_end(ap);
    return mask;
}

OptionMask opt_parse_with_longopts(char **argv, const char *options, const char *long_options, ...)
{
    va_list ap;
    va_start(ap, long_options);
    const OptionMask mask = opt_parse_engine(argv, options, long_options, ap);
    va_end(ap);
    return mask;
}

void opt_dash_prefix_args(char **argv)
{
    for (size_t i = 1; argv[i]; i++)
        if (argv[i][0] != '-')
            argv[i] = str_format_alloc_or_die("-%s", argv[i]);
}

char **opt_args_after_dashdash(char **argv)
{
    if (argv[1] && strcmp(argv[1], "--") == 0)
        return argv + 2;
    return argv + 1;
}

char *opt_single_arg_or_usage(char **argv)
{
    char **args = opt_args_after_dashdash(argv);
    if (!args[0] || args[1])
        applet_print_usage_exit();
    return args[0];
}

void opt_warn_ignored_args(const char *first)
{
    if (first)
        msg_print_error_text("ignoring all arguments");
}
