// setpriv, setsid, linux32/linux64, taskset, ionice and renice: run a
// program, or change running processes, under other privileges, session,
// personality, CPU set, I/O class or nice value.
#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "applet.h"
#include "identity.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "spawn.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// ---- setpriv ------------------------------------------------------------------

constexpr char SETPRIV_OPTIONS[] = "+d";
// Options without a short letter are keyed by byte values from 0xf0 up. The two spellings of
// no-new-privs share one value and therefore one bit in the option mask.
constexpr char SETPRIV_LONG[] =
    OPT_LONG_NO_ARG("dump", "d") OPT_LONG_NO_ARG("nnp", "\xf0")
    OPT_LONG_NO_ARG("no-new-privs", "\xf0") OPT_LONG_REQ_ARG("inh-caps", "\xf1")
    OPT_LONG_REQ_ARG("ambient-caps", "\xf2");
constexpr OptionMask SETPRIV_DUMP = opt_bit(SETPRIV_OPTIONS, 'd', SETPRIV_LONG);
constexpr OptionMask SETPRIV_NNP = opt_bit(SETPRIV_OPTIONS, 0xf0, SETPRIV_LONG);
constexpr OptionMask SETPRIV_INH = opt_bit(SETPRIV_OPTIONS, 0xf1, SETPRIV_LONG);
constexpr OptionMask SETPRIV_AMBIENT = opt_bit(SETPRIV_OPTIONS, 0xf2, SETPRIV_LONG);

// This bound is inclusive: the loop below uses <=. Reaching 40 takes two 32-bit words, since 40 /
// 32 is 1.
constexpr unsigned CAP_SHOWN_MAX = 40;

// Prints the capabilities 0..40 for which has() says yes, or "[none]".
template <typename Has> void print_cap_list(const char *title, uint32_t words, Has has)
{
    fputs(title, stdout);
    const char *separator = "";
    bool any = false;
    for (unsigned cap = 0; cap <= CAP_SHOWN_MAX; cap++) {
        // With a single word the loop prints the names up to 31 and stops the program at 32,
        // because 32 / 32 is no longer below words. What was already printed stays printed.
        if (cap / 32 >= words) {
            printf("\nindex: %u u32s: %u capability: %u\n", cap / 32, words, cap);
            msg_die_text("unsupported capability");
        }
        if (!has(cap))
            continue;
        cap_print_name(separator, cap);
        separator = ",";
        any = true;
    }
    if (!any)
        fputs("[none]", stdout);
}

// Prints the state of the calling process. The inheritable set comes from one capability read,
// while the ambient and bounding sets are asked for bit by bit through prctl; the word count of
// that one read limits all three lists.
void setpriv_dump()
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    printf("uid: %u\neuid: %u\ngid: %u\negid: %u\n", unsigned(ruid), unsigned(euid),
           unsigned(rgid), unsigned(egid));
    fputs("Supplementary groups: ", stdout);
    // A size of 0 makes getgroups return just the count, which sizes the vector for the second
    // call. If either call fails, got is not positive and "[none]" is printed.
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(count > 0 ? count : 0));
    const int got = count > 0 ? getgroups(count, groups.data()) : 0;
    if (got <= 0)
        fputs("[none]", stdout);
    for (int i = 0; i < got; i++)
        printf(i ? ",%u" : "%u", unsigned(groups[size_t(i)]));
    // The flag itself is the return value, 0 or 1, so only a negative result is an error.
    const int nnp = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    if (nnp < 0)
        msg_die_errno("prctl: %s", "GET_NO_NEW_PRIVS");
    printf("\nno_new_privs: %d\n", nnp);

    CapState caps;
    cap_read_current_or_die(&caps);
    // Capability 33, for instance, is bit 1 of data[1].
    print_cap_list("Inheritable capabilities: ", caps.words, [&](unsigned cap) {
        return (caps.data[cap / 32].inheritable >> (cap % 32)) & 1;
    });
    print_cap_list("\nAmbient capabilities: ", caps.words, [&](unsigned cap) {
        const int set = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (set < 0)
            msg_die_errno("prctl: %s", "CAP_AMBIENT_IS_SET");
        return set > 0;
    });
    print_cap_list("\nCapability bounding set: ", caps.words, [&](unsigned cap) {
        const int set = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (set < 0)
            msg_die_errno("prctl: %s", "CAPBSET_READ");
        return set > 0;
    });
    putchar('\n');
}

// Each comma-separated "+CAP" or "-CAP" of list goes to apply(cap, raise).
template <typename Apply> void for_each_cap_item(const char *list, uint32_t words, Apply apply)
{
    std::string text = list;
    size_t start = 0;
    // An empty item ends the program, so "", "+x,,+y" and a trailing comma are all refused. The
    // pass that finds no further comma handles the last item and leaves the loop.
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (item.empty() || (item[0] != '+' && item[0] != '-'))
            msg_die("invalid capability '%s'", item.c_str());
        const unsigned cap = cap_number_from_name_or_die(item.c_str() + 1);
        // The word count comes from the caller's CapState, so this check keeps the caller's index
        // cap / 32 inside the words that were read.
        if (cap / 32 >= words)
            msg_die("invalid capability '%s'", item.c_str());
        // Items are applied as they are met, before the later ones are checked. A bad item
        // therefore ends the program with the earlier ones already handed to apply.
        apply(cap, item[0] == '+');
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

}  // namespace

// Applies the requested restrictions to this process and then executes the program, which inherits
// them. The inheritable set is changed before the ambient one because the kernel raises an ambient
// capability only if it is already both permitted and inheritable.
int setpriv_applet(int /*argc*/, char **argv)
{
    char *inheritable = nullptr;
    char *ambient = nullptr;
    const OptionMask opts =
        opt_parse_with_longopts(argv, SETPRIV_OPTIONS, SETPRIV_LONG, &inheritable, &ambient);
    argv += optind;
    if (opts & SETPRIV_DUMP) {
        // Dumping goes with nothing else: another option or an operand leads to the usage text.
        if (opts != SETPRIV_DUMP || argv[0])
            applet_print_usage_exit();
        setpriv_dump();
        return 0;
    }
    if ((opts & SETPRIV_NNP) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        msg_die_errno("prctl: %s", "SET_NO_NEW_PRIVS");
    if (opts & SETPRIV_INH) {
        // capset replaces the effective, permitted and inheritable sets together, so the current
        // state is read first and just the inheritable words are edited. The kernel sees nothing
        // until the whole list has been parsed.
        CapState caps;
        cap_read_current_or_die(&caps);
        for_each_cap_item(inheritable, caps.words, [&](unsigned cap, bool raise) {
            uint32_t &word = caps.data[cap / 32].inheritable;
            if (raise)
                word |= 1u << (cap % 32);
            else
                word &= ~(1u << (cap % 32));
        });
        if (syscall(SYS_capset, &caps.header, caps.data) != 0)
            msg_die_errno_text("capset");
    }
    if (opts & SETPRIV_AMBIENT) {
        CapState caps;
        cap_read_current_or_die(&caps);
        for_each_cap_item(ambient, caps.words, [&](unsigned cap, bool raise) {
            // Each item is its own system call and takes effect at once. A refusal is reported,
            // but the remaining items and the program still go ahead.
            if (prctl(PR_CAP_AMBIENT, raise ? PR_CAP_AMBIENT_RAISE : PR_CAP_AMBIENT_LOWER, cap,
                      0, 0) != 0)
                msg_print_error_errno_text(raise ? "cap_ambient_raise" : "cap_ambient_lower");
        });
    }
    if (!argv[0])
        applet_print_usage_exit();
    spawn_exec_or_die(argv);
}

// ---- setsid -----------------------------------------------------------------------

int setsid_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "^+c" "\0" "-1";
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;
    // The child of the fork has a new process ID but its parent's group, so it is not a group
    // leader and the second setsid can succeed. The parent leaves with 0 at once, without waiting
    // for the program or passing on its status.
    if (setsid() < 0) {
        // A process-group leader cannot: a child can.
        if (spawn_fork_or_die() > 0)
            _exit(0);
        setsid();
    }
    // This must follow setsid, since only a session leader without a controlling terminal can
    // acquire one. The result is ignored, so the program runs even if standard input is no
    // terminal.
    if (opts & opt_bit(OPTIONS, 'c'))
        ioctl(STDIN_FILENO, TIOCSCTTY, 1);
    spawn_exec_or_die(argv);
}

// ---- linux32 and linux64 -------------------------------------------------------------

int setarch_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "+R";
    const char *name = g_rt.applet_name;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    argv += optind;
    unsigned long persona;
    // The sixth character of the applet name picks the personality: '3' in "linux32", '6' in
    // "linux64". The length test comes first so that a shorter name is not read past its end.
    if (strlen(name) >= 6 && name[5] == '3')
        persona = PER_LINUX32;
    else if (strlen(name) >= 6 && name[5] == '6')
        persona = PER_LINUX;
    else
        applet_print_usage_exit();
    // This is a flag bit on top of the base personality, so it combines with either choice.
    if (opts & opt_bit(OPTIONS, 'R'))
        persona |= ADDR_NO_RANDOMIZE;
    // The personality survives exec, which is why setting it on this process is enough for the
    // program or the default shell started below.
    if (personality(persona) < 0)
        msg_die_errno("personality(0x%lx)", persona);
    static char shell[] = "/bin/sh";
    static char *default_argv[] = {shell, nullptr};
    spawn_exec_or_die(argv[0] ? argv : default_argv);
}

namespace {

// ---- taskset ----------------------------------------------------------------------

constexpr char TASKSET_OPTIONS[] = "^+pac" "\0" "-1";
// With -p the operands name a running process; without it they are a mask and a program to start.
constexpr OptionMask TASKSET_PID = opt_bit(TASKSET_OPTIONS, 'p');
constexpr OptionMask TASKSET_ALL = opt_bit(TASKSET_OPTIONS, 'a');
constexpr OptionMask TASKSET_LIST = opt_bit(TASKSET_OPTIONS, 'c');

constexpr unsigned BITS_PER_WORD = sizeof(unsigned long) * 8;

// On a system with 64-bit longs, CPU 70 is bit 6 of word 1. The caller must keep cpu below the
// number of bits in the mask.
bool mask_bit(const unsigned long *mask, unsigned cpu)
{
    return (mask[cpu / BITS_PER_WORD] >> (cpu % BITS_PER_WORD)) & 1;
}

void print_mask(pid_t pid, const char *which, const unsigned long *mask, size_t bytes,
                bool as_list)
{
    const unsigned cpus = unsigned(bytes * 8);
    if (as_list) {
        printf("pid %d's %s affinity list: ", int(pid), which);
        const char *prefix = "";
        for (unsigned cpu = 0; cpu < cpus; cpu++) {
            if (!mask_bit(mask, cpu))
                continue;
            // Neighbouring CPUs are joined into a range: bits 0, 1, 2 and 5 print as "0-2,5".
            // Setting cpu to last afterwards lets the loop carry on behind the range.
            unsigned last = cpu;
            while (last + 1 < cpus && mask_bit(mask, last + 1))
                last++;
            printf("%s%u", prefix, cpu);
            if (last > cpu)
                printf("-%u", last);
            prefix = ",";
            cpu = last;
        }
        putchar('\n');
        return;
    }
    // One hexadecimal number, most significant digits first.
    std::string hex;
    // The test reads nibble before decrementing it, so the body runs from cpus / 4 - 1 down to 0
    // without the unsigned counter wrapping inside it.
    for (unsigned nibble = cpus / 4; nibble-- > 0;) {
        unsigned value = 0;
        for (unsigned b = 0; b < 4; b++)
            value |= unsigned(mask_bit(mask, nibble * 4 + b)) << b;
        // Leading zeros are dropped, but the lowest digit is kept so that an empty mask prints as
        // "0". CPUs 0 and 5 give "21".
        if (value || !hex.empty() || nibble == 0)
            hex += "0123456789abcdef"[value];
    }
    printf("pid %d's %s affinity mask: %s\n", int(pid), which, hex.c_str());
}

// Replaces the contents of mask with what text describes, either a CPU list or a hexadecimal
// number. Malformed text ends the program, whereas CPUs beyond the size of the mask are left out
// silently.
void parse_mask(const char *text, unsigned long *mask, size_t bytes, bool as_list)
{
    const unsigned cpus = unsigned(bytes * 8);
    // The caller passes the buffer that still holds the current affinity, and the code below only
    // sets bits, so the old ones must go first.
    memset(mask, 0, bytes);
    auto bad = [&]() { msg_die("bad affinity '%s'", text); };
    if (as_list) {
        const char *p = text;
        for (;;) {
            // Reads one decimal number at p and moves p behind it. The digit test comes first
            // because strtoul would also take leading blanks or a sign.
            auto number = [&](unsigned long *out) {
                if (*p < '0' || *p > '9')
                    bad();
                char *end;
                errno = 0;
                *out = strtoul(p, &end, 10);
                if (errno)
                    bad();
                p = end;
            };
            unsigned long first, last, step = 1;
            number(&first);
            last = first;
            if (*p == '-') {
                p++;
                number(&last);
                if (last < first)
                    bad();
                // A step is accepted only after a range: "0-6:2" selects 0, 2, 4 and 6, while
                // "3:2" fails at the separator check below.
                if (*p == ':') {
                    p++;
                    number(&step);
                    if (step < 1 || step > 1073741824)
                        bad();
                }
            }
            if (*p != ',' && *p != '\0')
                bad();
            // Stopping at cpus keeps the index inside the mask and the loop short for a huge upper
            // end. The cap on step, 2 to the power of 30, keeps cpu + step from wrapping even
            // where long has 32 bits.
            for (unsigned long cpu = first; cpu <= last && cpu < cpus; cpu += step)
                mask[cpu / BITS_PER_WORD] |= 1ul << (cpu % BITS_PER_WORD);
            if (*p == '\0')
                break;
            p++;
        }
        return;
    }
    const char *digits = text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    const size_t n = strlen(digits);
    if (n == 0)
        bad();
    // Digits are taken from the right, digit i covering CPUs 4i to 4i + 3. In "30" the '0' adds
    // nothing and the '3' sets CPUs 4 and 5.
    for (size_t i = 0; i < n; i++) {
        const char c = digits[n - 1 - i];
        unsigned value;
        if (c >= '0' && c <= '9')
            value = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value = unsigned(c - 'A' + 10);
        else
            bad();
        for (unsigned b = 0; b < 4; b++) {
            const size_t cpu = i * 4 + b;
            if (cpu < cpus && ((value >> b) & 1))
                mask[cpu / BITS_PER_WORD] |= 1ul << (cpu % BITS_PER_WORD);
        }
    }
}

}  // namespace

// Shows or changes the affinity of one thread. A null pid_text means the caller itself, and a null
// new_mask means show only. Printing depends on -p, so starting a program under a mask adds no
// output of its own.
void taskset_one(const char *pid_text, OptionMask opts, const char *new_mask)
{
    const pid_t pid = pid_text ? pid_t(num_parse_u32_range_or_die(pid_text, 1, INT_MAX)) : 0;
    // The size goes in by address and is used afterwards as the length of the returned mask, for
    // printing, for parsing and for the system call. The buffer has to be freed here.
    size_t bytes = 4;
    unsigned long *mask = cpu_get_affinity_mask_or_die(pid, &bytes);
    const bool as_list = opts & TASKSET_LIST;
    if (opts & TASKSET_PID)
        print_mask(pid, "current", mask, bytes, as_list);
    if (new_mask) {
        parse_mask(new_mask, mask, bytes, as_list);
        if (sched_setaffinity(pid, bytes, reinterpret_cast<cpu_set_t *>(mask)) != 0)
            msg_die_errno("can't %cet pid %d's affinity", 's', int(pid));
        // The mask is read back instead of printing the requested one, because the kernel drops
        // CPUs the thread may not use.
        if (opts & TASKSET_PID) {
            free(mask);
            mask = cpu_get_affinity_mask_or_die(pid, &bytes);
            print_mask(pid, "new", mask, bytes, as_list);
        }
    }
    free(mask);
}

int taskset_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, TASKSET_OPTIONS);
    argv += optind;
    if (opts & TASKSET_PID) {
        // With two operands the mask comes first and the process ID second; a single operand is
        // the process ID, and nothing is changed.
        const char *mask = argv[1] ? argv[0] : nullptr;
        const char *pid = argv[1] ? argv[1] : argv[0];
        // Each numeric entry under /proc/PID/task is one thread, and the digit test skips "." and
        // "..". If the directory cannot be opened, control falls through to the single call below.
        if (opts & TASKSET_ALL) {
            const std::string dir = std::string("/proc/") + pid + "/task";
            if (DIR *d = opendir(dir.c_str())) {
                while (struct dirent *entry = readdir(d))
                    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
                        taskset_one(entry->d_name, opts, mask);
                closedir(d);
                fflush(stdout);
                return 0;
            }
        }
        taskset_one(pid, opts, mask);
        fflush(stdout);
        return 0;
    }
    if (!argv[1])
        applet_print_usage_exit();
    // The affinity is set on this process and kept across exec, so the program starts with it.
    taskset_one(nullptr, opts, argv[0]);
    spawn_exec_or_die(argv + 1);
}

// ---- ionice ------------------------------------------------------------------------

int ionice_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "+n:+c:+p:+t";
    int priority = 0, io_class = 0, pid = 0;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &priority, &io_class, &pid);
    argv += optind;
    constexpr int IOPRIO_WHO_PROCESS = 1;
    constexpr int IOPRIO_CLASS_SHIFT = 13;
    if ((opts & opt_bit(OPTIONS, 'c')) && io_class > 3)
        msg_die("bad class %d", io_class);
    // Without a class or a level this is a query. The process ID comes from -p or else the first
    // operand, and 0 stands for the caller.
    if (!(opts & (opt_bit(OPTIONS, 'c') | opt_bit(OPTIONS, 'n')))) {
        if (!(opts & opt_bit(OPTIONS, 'p')) && argv[0])
            pid = int(num_parse_u32_range_or_die(argv[0], 0, INT_MAX));
        const long value = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid);
        if (value < 0)
            msg_die_errno("ioprio_%cet", 'g');
        static const char *const names[] = {"none", "realtime", "best-effort", "idle"};
        // The class sits above bit 13 and the level in the low bits: 16388 is 2 << 13 plus 4,
        // shown as "best-effort: prio 4".
        const unsigned cls = unsigned(value >> IOPRIO_CLASS_SHIFT) & 3;
        if (cls == 3)
            printf("%s\n", names[cls]);
        else
            printf("%s: prio %d\n", names[cls], int(value & 0xff));
        return 0;
    }
    const long value = long(priority) | long(io_class) << IOPRIO_CLASS_SHIFT;
    // With -t a refused change is ignored and the program is still started. When no -p was given,
    // pid is 0, so the setting lands on this process and passes to the program through exec.
    if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, pid, value) != 0 &&
        !(opts & opt_bit(OPTIONS, 't')))
        msg_die_errno("ioprio_%cet", 's');
    if (argv[0])
        spawn_exec_or_die(argv);
    return 0;
}

// ---- renice ------------------------------------------------------------------------

int renice_applet(int /*argc*/, char **argv)
{
    argv++;
    if (!argv[0])
        applet_print_usage_exit();
    // Not a priority and not -n: an unknown option.
    if (argv[0][0] == '-' && argv[0][1] != 'n' && (argv[0][1] < '0' || argv[0][1] > '9'))
        applet_print_usage_exit();
    bool adding = false;
    const char *priority_text = argv[0];
    // -n makes the value an increment, written either as "-n5" or as "-n 5". Without it the value
    // is the new priority itself.
    if (strncmp(argv[0], "-n", 2) == 0) {
        adding = true;
        priority_text = argv[0][2] ? argv[0] + 2 : *++argv;
        if (!priority_text)
            applet_print_usage_exit();
    }
    // The range leaves room for the addition below: a current nice value between -20 and 19 cannot
    // push the sum past an int.
    const int priority =
        int(num_parse_i32_range_or_die(priority_text, -1073741824, 1073741823));
    argv++;

    int which = PRIO_PROCESS;
    int status = 0;
    for (; *argv; argv++) {
        const char *id_text = *argv;
        // A switch changes how the following IDs are read until the next switch, and an ID may be
        // attached, as in "-uname". The extra test of id_text[1] is needed because strchr also
        // finds the terminating null, so a lone "-" would match.
        if (id_text[0] == '-' && strchr("pgu", id_text[1]) && id_text[1]) {
            which = id_text[1] == 'p' ? PRIO_PROCESS : id_text[1] == 'g' ? PRIO_PGRP : PRIO_USER;
            id_text += 2;
            if (!*id_text)
                continue;
        }
        id_t who;
        if (which == PRIO_USER) {
            const UserRecord *user = pw_user_by_name(id_text);
            if (!user) {
                msg_print_error("unknown user %s", id_text);
                status = 1;
                continue;
            }
            who = user->pw_uid;
        } else {
            char *end;
            errno = 0;
            const unsigned long value = strtoul(id_text, &end, 10);
            // strtoul accepts a minus sign and wraps the value, so the sign is refused explicitly.
            // A bad ID sets the exit status, but the rest are still processed.
            if (!*id_text || *end || errno || id_text[0] == '-' || value > UINT_MAX) {
                msg_print_error("invalid number '%s'", id_text);
                status = 1;
                continue;
            }
            who = id_t(value);
        }
        int value = priority;
        if (adding) {
            // -1 is also a valid nice value, so errno must be cleared first to tell it from a
            // failure. For a group or user the call returns the lowest nice value among its
            // processes, and all of them then get that value plus the increment.
            errno = 0;
            const int current = getpriority(__priority_which_t(which), who);
            if (current == -1 && errno) {
                msg_print_error_errno("%cetpriority", 'g');
                status = 1;
                continue;
            }
            value = priority + current;
        }
        // The kernel clamps values outside the nice range, so a large increment ends at the limit
        // rather than failing.
        if (setpriority(__priority_which_t(which), who, value) != 0) {
            msg_print_error_errno("%cetpriority", 's');
            status = 1;
        }
    }
    return status;
}
