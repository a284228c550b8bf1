// Small shared helpers.
#include "misc.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <vector>

#include "fdio.h"
#include "messages.h"
#include "strutil.h"
#include "textscan.h"
#include "wrappers.h"

// ---- Output ----------------------------------------------------------------

uint32_t bits_print_names(const uint32_t *masks, const char *names, uint32_t flags,
                          const char *separator)
{
    bool first = true;
    // The list ends at an empty name. masks[i] belongs to the i-th name, so both must keep the
    // same order and masks needs an entry for each name.
    for (size_t i = 0; *names; i++, names += strlen(names) + 1) {
        if (!(flags & masks[i]))
            continue;
        printf("%s%s", first || !separator ? "" : separator, names);
        first = false;
        // A mask of several bits matches when one of them is set. Clearing them all stops a later
        // name that shares a bit: flags 3 with masks 3 and 1 prints the first name only and
        // returns 0.
        flags &= ~masks[i];
    }
    return flags;
}

int file_print_numbered_lines(LineNumbering *numbering, const char *file_name)
{
    FILE *in = stream_open_filter_input(file_name);
    if (!in)
        return 1;
    uint32_t number = numbering->next;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    // getline keeps NUL bytes inside a line, so binary input passes whole.
    while ((length = getline(&line, &capacity, in)) >= 0) {
        // The newline is taken off here and written back for every line, so a last line without
        // one gains it. A length of 0 then means an empty line.
        if (length > 0 && line[length - 1] == '\n')
            length--;
        if (numbering->number_all || (numbering->number_non_empty && length > 0)) {
            printf("%*u%s", int(numbering->width), unsigned(number), numbering->separator);
            number += uint32_t(numbering->increment);
        } else if (numbering->blank_prefix) {
            fputs(numbering->blank_prefix, stdout);
        }
        fwrite(line, 1, size_t(length), stdout);
        putchar('\n');
    }
    free(line);
    numbering->next = number;
    // The error flag must be read while the stream is still open.
    const int failed = ferror(in);
    if (failed)
        msg_print_error_errno("%s", file_name);
    // Standard input is not closed; clearing its end-of-file and error flags lets a later "-" read
    // it again.
    if (in != stdin)
        fclose(in);
    else
        clearerr(in);
    return failed ? 1 : 0;
}

// ---- Regular expressions ----------------------------------

namespace {

// The end of the interval "m,n}" (basic syntax: "m,n\}") that starts at
// p, or NULL when none does.
const char *re_skip_interval(const char *p, bool extended)
{
    // Digits and commas are skipped in any arrangement; judging the interval itself is left to
    // regcomp.
    while (isdigit(static_cast<unsigned char>(*p)) || *p == ',')
        p++;
    if (extended)
        return *p == '}' ? p + 1 : nullptr;
    return p[0] == '\\' && p[1] == '}' ? p + 2 : nullptr;
}

}  // namespace

unsigned re_nesting_depth(const char *pattern, int flags)
{
    // One pass without recursion, so a hostilely deep pattern costs no stack here. For "(a*)*" in
    // extended syntax, a has height 0, the inner star 1, the group 2 and the outer star 3, which
    // is the result.
    const bool extended = flags & REG_EXTENDED;
    // tallest[i]: the height of the tallest piece met so far inside the
    // i-th open group (0: outside every group).  A plain character or
    // bracket expression has height 0, a group 1 more than its tallest
    // piece, a repetition 1 more than what it repeats.
    std::vector<unsigned> tallest(1, 0);
    unsigned last = 0;  // height of the piece a repetition applies to
    unsigned deepest = 0;
    auto piece = [&](unsigned height) {
        last = height;
        tallest.back() = std::max(tallest.back(), height);
        deepest = std::max(deepest, height);
    };
    // Past NESTING_MAX the exact depth no longer matters, so the scan stops with a result just
    // above the limit.
    for (const char *p = pattern; *p && deepest <= NESTING_MAX;) {
        const char c = *p++;
        bool escaped = false;
        char op = c;
        if (c == '\\') {
            if (!*p)
                break;
            escaped = true;
            op = *p++;
        }
        // Which kind of token this is in the pattern's syntax.
        const bool open = op == '(' && escaped != extended;
        // A closing parenthesis with no open group counts as a plain character, so the outermost
        // entry of tallest is never popped and back() stays valid.
        const bool close = op == ')' && escaped != extended && tallest.size() > 1;
        const bool alternative = op == '|' && escaped != extended;
        bool repeat = false;
        if (op == '*' && !escaped) {
            repeat = true;
        } else if ((op == '+' || op == '?') && escaped != extended) {
            repeat = true;
        } else if (op == '{' && escaped != extended) {
            if (const char *end = re_skip_interval(p, extended)) {
                p = end;
                repeat = true;
            }
        }
        if (open) {
            // The size is one more than the number of open groups, so the group that would be
            // number NESTING_MAX + 1 is refused here.
            if (tallest.size() > NESTING_MAX)
                return unsigned(tallest.size());
            tallest.push_back(0);
            last = 0;
        } else if (close) {
            const unsigned inside = tallest.back();
            tallest.pop_back();
            piece(inside + 1);
        } else if (alternative) {
            last = 0;
        } else if (repeat) {
            piece(last + 1);
        } else {
            piece(0);
            // An unended bracket expression runs to the end.
            if (c == '[' && !(p = re_skip_bracket(p)))
                break;
        }
    }
    // Groups never closed have not gone through piece, so their number is compared too: "((a"
    // gives 2 in extended syntax.
    return std::max(deepest, unsigned(tallest.size() - 1));
}

char *re_compile_error_text(regex_t *buffer, const char *pattern, int flags)
{
    if (re_nesting_depth(pattern, flags) > NESTING_MAX)
        return str_dup_or_die("nested too deeply");
    const int error = regcomp(buffer, pattern, flags);
    if (error == 0)
        return nullptr;
    char message[256];
    regerror(error, buffer, message, sizeof(message));
    return str_dup_or_die(message);
}

void re_compile_or_die(regex_t *buffer, const char *pattern, int flags)
{
    // The message is not freed because msg_die does not return.
    if (char *message = re_compile_error_text(buffer, pattern, flags))
        msg_die("bad regex '%s': %s", pattern, message);
}

// ---- Numbers and bits ------------------------------------------------------

unsigned bits_popcount32(uint32_t value) { return unsigned(__builtin_popcount(value)); }

uint32_t math_isqrt_u64(uint64_t value)
{
    uint32_t root = 0;
    for (int bit = 31; bit >= 0; bit--) {
        // Each bit, from the highest down, is kept when the square still fits. For 10, the
        // candidates 8 and 4 are too big, 2 and then 3 are kept. The product is taken in 64 bits,
        // which holds even the largest candidate's square.
        const uint32_t candidate = root | uint32_t(1) << bit;
        if (uint64_t(candidate) * candidate <= value)
            root = candidate;
    }
    return root;
}

uint64_t swap_byte_order_u64(uint64_t value) { return __builtin_bswap64(value); }

uint16_t net_inet_checksum(const void *data, size_t count)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // 64 bits hold the sum of any buffer that fits in memory.
    uint64_t sum = 0;
    for (; count > 1; count -= 2, p += 2) {
        uint16_t word;
        memcpy(&word, p, 2);
        sum += word;
    }
    if (count)
        sum += *p;
    // Adding the carries can produce another carry, hence the loop: 0x1ffff becomes 0x10000, then
    // 1.
    while (sum >> 16)
        sum = (sum >> 16) + (sum & 0xffff);
    return uint16_t(~sum);
}

namespace {

// The value of a hex digit, -1 for any other character.
int hex_digit_value(char c)
{
    if (!isxdigit(static_cast<unsigned char>(c)))
        return -1;
    // isxdigit has already passed, so anything above '9' is a letter; setting bit 0x20 makes it
    // lower case, and 'F' gives 15.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

}  // namespace

int sock_parse_ether_hwaddr(const char *text, struct sockaddr *address)
{
    address->sa_family = 1;  // ARPHRD_ETHER
    for (int i = 0; i < 6; i++) {
        int value = hex_digit_value(*text);
        if (value < 0)
            return -1;
        text++;
        const int low = hex_digit_value(*text);
        // A second digit is optional: in "0:1b" the ':' ends the first octet as 0. Octets stored
        // before a bad digit stay in address when -1 is returned.
        if (low >= 0) {
            value = value * 16 + low;
            text++;
        }
        address->sa_data[i] = char(value);
        if (i < 5 && *text == ':')
            text++;
    }
    return static_cast<unsigned char>(*text);
}

uint32_t sys_arg_max_capped()
{
    constexpr long cap = 0x4000000;
    const long value = sysconf(_SC_ARG_MAX);
    // sysconf returns -1 for an indefinite limit as well as for an error; both take the cap.
    return uint32_t(value < 0 || value > cap ? cap : value);
}

unsigned sys_clock_ticks() { return unsigned(sysconf(_SC_CLK_TCK)); }
