// top: a screenful of processes with memory and CPU figures, refreshed
// every few seconds; keys sort, reverse, toggle threads and scroll.  In
// batch mode the screens follow one another without cursor control.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "applet.h"
#include "dates.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "procscan.h"
#include "runtime.h"
#include "signals.h"
#include "tty.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// One row of the screen, filled by top_scan. The delta stays 0 until top_compute_deltas has
// compared the row with the previous scan.
struct TopProcess {
    uint32_t vsz;       // KiB
    uint32_t ticks;     // user + system time
    uint32_t delta;     // ticks since the previous scan
    uint32_t pid;
    uint32_t ppid;
    uint32_t uid;
    char state[4];
    char comm[16];
};

// All that is kept of a process from one scan to the next, enough to work out its tick difference.
struct TickPid {
    uint32_t ticks;
    uint32_t pid;
};

// user, nice, system, idle, iowait, irq, softirq, steal
struct CpuFigures {
    // Counters in the order of the "cpu" line of /proc/stat. They are running totals, so only the
    // difference between two readings says anything about current load.
    uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
    // total is the sum of all eight counters; busy is that sum without idle and iowait.
    uint64_t total, busy;
};

using TopCompare = int (*)(const TopProcess *a, const TopProcess *b);

constexpr unsigned COLUMNS_MAX = 446;
// Characters in front of the command: 20 for the ids, 1 blank, 3 for the state, 2 blanks, 5 for
// the size, two percentages of 5 each and 1 blank make 42. The heading text in top_display has to
// line up with this.
constexpr unsigned COMMAND_COLUMN = 42;

struct TopState {
    TopProcess *procs;
    unsigned count;
    bool reverse;
    bool keyboard_ok;
    bool terminal_raw;
    // True once the clean-exit signals are blocked outside the waits; top_sleep and top_wait_key
    // then let them in through wait_mask.
    bool waits_masked;
    unsigned lines;
    struct termios saved;
    KeyReadBuffer keys;
    unsigned scroll;
    // Sort keys in order of weight. top_compare calls them without a null check, so all three must
    // be set before sorting.
    TopCompare compare[3];
    // Owned array in the order of the last scan. Null means there is nothing to compare with,
    // which makes the main loop take an extra scan first.
    TickPid *prev;
    unsigned prev_count;
    unsigned prev_search;
    uint64_t delta_sum;
    CpuFigures cpu, prev_cpu;
    // The signal mask from before the blocking, put back just for the length of a wait.
    sigset_t wait_mask;
    char line[COLUMNS_MAX + 64];
};

// Global because qsort's comparison function and the die hook get no context argument.
TopState *g_top;

// Compares instead of subtracting, since the difference of two 32-bit unsigned values may not fit
// in an int.
int cmp_value(uint32_t a, uint32_t b)
{
    return a < b ? 1 : a > b ? -1 : 0;  // larger first
}

int by_cpu(const TopProcess *a, const TopProcess *b) { return cmp_value(a->delta, b->delta); }
int by_size(const TopProcess *a, const TopProcess *b) { return cmp_value(a->vsz, b->vsz); }
int by_ticks(const TopProcess *a, const TopProcess *b) { return cmp_value(a->ticks, b->ticks); }
int by_pid(const TopProcess *a, const TopProcess *b) { return cmp_value(a->pid, b->pid); }

// The first key that differs decides, and later ones only break ties. Reversing negates the final
// result, so it turns the tie-breakers round as well.
int top_compare(const void *x, const void *y)
{
    const auto *a = static_cast<const TopProcess *>(x);
    const auto *b = static_cast<const TopProcess *>(y);
    int result = 0;
    for (TopCompare compare : g_top->compare) {
        result = compare(a, b);
        if (result)
            break;
    }
    return g_top->reverse ? -result : result;
}

void set_order(TopCompare first, TopCompare second, TopCompare third)
{
    g_top->compare[0] = first;
    g_top->compare[1] = second;
    g_top->compare[2] = third;
}

// Can be called repeatedly and before any setup: the flag is cleared after the first restore, and
// a null state is accepted.
void top_restore_terminal()
{
    TopState *s = g_top;
    if (s && s->terminal_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &s->saved);
        s->terminal_raw = false;
    }
}

void top_die_hook()
{
    fflush(stdout);
    top_restore_terminal();
}

// Runs after a wait rather than in the signal handler, because fflush must not be called from a
// handler. If a signal was recorded, the terminal is restored before the process ends by it.
void check_signals()
{
    const int caught = sig_last_caught;
    if (caught) {
        fflush(stdout);
        top_restore_terminal();
        sig_reraise_default_and_exit(caught);
    }
}

// Returns how many counters were read. Columns a kernel doesn't supply stay 0 and so don't disturb
// the sums; the caller insists on the first four.
int top_read_cpu(FILE *stream, CpuFigures *cpu)
{
    unsigned long long v[8] = {};
    const int n = fscanf(stream, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                         &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    cpu->user = v[0];
    cpu->nice = v[1];
    cpu->system = v[2];
    cpu->idle = v[3];
    cpu->iowait = v[4];
    cpu->irq = v[5];
    cpu->softirq = v[6];
    cpu->steal = v[7];
    cpu->total = 0;
    for (unsigned long long x : v)
        cpu->total += x;
    cpu->busy = cpu->total - cpu->idle - cpu->iowait;
    return n;
}

// Turns running totals into changes since the last call, for the whole machine and for each
// process. It must run after top_scan and before the sort, which needs the deltas, and it relies
// on /proc being the current directory.
void top_compute_deltas()
{
    TopState *s = g_top;
    FILE *stat = stdio_open_read_or_die("stat");
    s->prev_cpu = s->cpu;
    if (top_read_cpu(stat, &s->cpu) < 4)
        msg_die("can't read '%s'", "/proc/stat");
    fclose(stat);

    // The extra element keeps the size above zero even for an empty scan.
    TickPid *current = static_cast<TickPid *>(mem_alloc_or_die(sizeof(TickPid) * (s->count + 1)));
    s->delta_sum = 0;
    // Both scans usually list processes in much the same order, so each search starts just behind
    // the last match and mostly succeeds at once. It wraps at the end and gives up after one full
    // round, which leaves a new process with delta 0.
    unsigned at = s->prev_search;
    for (unsigned i = 0; i < s->count; i++) {
        TopProcess *p = &s->procs[i];
        current[i].ticks = p->ticks;
        current[i].pid = p->pid;
        p->delta = 0;
        for (unsigned tried = 0; tried < s->prev_count; tried++) {
            if (at >= s->prev_count)
                at = 0;
            if (s->prev[at].pid == p->pid) {
                p->delta = p->ticks - s->prev[at].ticks;
                s->delta_sum += p->delta;
                at++;
                break;
            }
            at++;
        }
    }
    s->prev_search = 0;
    free(s->prev);
    // The state takes over the array, which the next call will free.
    s->prev = current;
    s->prev_count = s->count;
}

void top_drop_scan()
{
    pw_name_cache_clear();
    // The array itself is kept for the next scan; only its contents count as gone.
    g_top->count = 0;
}

void top_scan(uint32_t flags)
{
    TopState *s = g_top;
    ProcScanRecord *ps = nullptr;
    while ((ps = proc_scan_next(ps, flags))) {
        // Room is added 16 rows at a time, at counts 0, 16, 32 and so on. As the count restarts at
        // 0, each new scan first sets the array back to 16 rows, so no pointer into it may be kept
        // across scans.
        if (s->count % 16 == 0)
            s->procs = static_cast<TopProcess *>(
                mem_realloc_or_die(s->procs, sizeof(TopProcess) * (s->count + 16)));
        TopProcess *p = &s->procs[s->count++];
        p->vsz = uint32_t(ps->vsz);
        p->ticks = uint32_t(ps->utime + ps->stime);
        p->delta = 0;
        p->pid = ps->pid;
        p->ppid = ps->ppid;
        p->uid = ps->uid;
        memcpy(p->state, ps->state, sizeof p->state);
        memcpy(p->comm, ps->comm, sizeof p->comm);
    }
}

struct MemFigures {
    unsigned long total, free, shared, shmem, buffers, cached, swap_total, swap_free;
};

// Figures that aren't found stay 0, as do all of them if the file can't be opened; top_display
// then shows 0 for %VSZ instead of dividing by a zero total.
void read_meminfo(MemFigures *m)
{
    memset(m, 0, sizeof *m);
    FILE *f = stdio_open_read("meminfo");
    if (!f)
        return;
    static const struct {
        char name[11];
        uint8_t offset;
    } names[] = {
        {"MemTotal", offsetof(MemFigures, total)},   {"MemFree", offsetof(MemFigures, free)},
        {"MemShared", offsetof(MemFigures, shared)}, {"Shmem", offsetof(MemFigures, shmem)},
        {"Buffers", offsetof(MemFigures, buffers)},  {"Cached", offsetof(MemFigures, cached)},
        {"SwapTotal", offsetof(MemFigures, swap_total)},
        {"SwapFree", offsetof(MemFigures, swap_free)},
    };
    char text[128];
    while (fgets(text, sizeof text, f)) {
        // Cutting the line at the colon makes the comparison cover the whole name, so "SwapCached"
        // isn't mistaken for "Cached".
        char *colon = strchr(text, ':');
        if (!colon)
            continue;
        *colon = '\0';
        for (const auto &n : names) {
            if (strcmp(text, n.name) == 0) {
                auto *field = reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(m) + n.offset);
                *field = strtoul(colon + 1, nullptr, 10);
                break;
            }
        }
    }
    fclose(f);
}

// "%5u %5u %-8.8s" squeezed into 20 characters.
void format_ids(char *out, const TopProcess *p)
{
    char text[64];
    // Ids of up to five digits give exactly 5 + 1 + 5 + 1 + 8 = 20 characters; longer ones have to
    // win back space below.
    int n = snprintf(text, sizeof text, "%5u %5u %-8.8s", p->pid, p->ppid,
                     pw_cached_user_name(p->uid));
    char *t = text;
    // Padding before the pid goes first: pid 1 with parent 1234567 makes 22 characters and loses
    // two leading blanks.
    while (n > 20 && *t == ' ') {
        t++;
        n--;
    }
    if (n > 20) {
        // Next comes the padding before the parent pid, keeping one blank so the numbers don't run
        // together. Pid 1234567 with parent 1 makes 22 characters and ends up as "1234567   1
        // root" plus the name's padding.
        char *blank = strchr(t, ' ');
        if (blank) {
            char *after = blank + 1;
            int k = 0;
            while (k < n - 20 && after[k] == ' ')
                k++;
            memmove(after, after + k, strlen(after + k) + 1);
            n -= k;
        }
    }
    // Whatever is still too long is cut from the end of the user name. The caller's buffer needs
    // 21 bytes.
    if (n > 20)
        n = 20;
    memcpy(out, t, size_t(n));
    out[n] = '\0';
}

// %CPU of a process: delta x busy x 100 / (max(delta sum, busy) x total),
// rounded.  The busy and total changes keep all their bits (a long delay
// on many CPUs easily passes 65536 ticks): busy / total becomes a 16-bit
// fraction first, so the products stay within 64 bits.
constexpr unsigned top_cpu_percent(uint32_t delta, uint64_t delta_sum, uint64_t busy, uint64_t total)
{
    const uint64_t fraction = (busy << 16) / (total ? total : 1);  // <= 65536
    // Taking the larger of the two keeps the shares from adding up to more than the machine's busy
    // percentage when the processes' ticks exceed the busy ticks.
    const uint64_t share_of = delta_sum > busy ? delta_sum : busy;
    const uint64_t divisor = (share_of ? share_of : 1) << 16;
    // Half the divisor is added for rounding. For (1, 4, 4, 8) the fraction is 32768 and the
    // divisor 262144, so (3276800 + 131072) / 262144 = 13.
    return unsigned((uint64_t(delta) * fraction * 100 + divisor / 2) / divisor);
}
// One process alone busy for 5000 s on 64 CPUs at 100 Hz, half the machine
// busy: 50%, where figures cut to 16 bits would give nonsense.
static_assert(top_cpu_percent(16000000, 16000000, 16000000, 32000000) == 50);
static_assert(top_cpu_percent(1, 4, 4, 8) == 13);  // 12.5 rounds up
static_assert(top_cpu_percent(0, 0, 0, 0) == 0);

unsigned percent_of(uint64_t part, uint64_t whole)
{
    return unsigned(part * 100 / (whole ? whole : 1));
}

// Draws one screen from the sorted rows and changes no scan data, so it can be repeated after
// scrolling. The caller guarantees at least 5 lines and a scroll position below the row count,
// because both feed unsigned subtractions.
void top_display(unsigned lines, unsigned width)
{
    TopState *s = g_top;
    // Also true if the terminal refused raw mode or keyboard input ended later on.
    const bool batch = !s->keyboard_ok;
    MemFigures mem;
    read_meminfo(&mem);

    const unsigned first_width = width < 100 ? width : 100;
    snprintf(s->line, first_width + 1, "Mem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached",
             mem.total - mem.free, mem.free, mem.shared + mem.shmem, mem.buffers, mem.cached);
    printf(batch ? "%s\n" : "\x1b[H\x1b[J%s\n", s->line);

    const CpuFigures &c = s->cpu, &o = s->prev_cpu;
    const uint64_t total = c.total - o.total;
    printf("CPU:%4u%% usr%4u%% sys%4u%% nic%4u%% idle%4u%% io%4u%% irq%4u%% sirq\n",
           percent_of(c.user - o.user, total), percent_of(c.system - o.system, total),
           percent_of(c.nice - o.nice, total), percent_of(c.idle - o.idle, total),
           percent_of(c.iowait - o.iowait, total), percent_of(c.irq - o.irq, total),
           percent_of(c.softirq - o.softirq, total));

    char load[80] = "";
    if (FILE *f = stdio_open_read("loadavg")) {
        if (!fgets(load, sizeof load, f))
            load[0] = '\0';
        fclose(f);
    }
    load[strcspn(load, "\n")] = '\0';
    printf("Load average: %s\n", load);

    snprintf(s->line, width + 1, "%s", "  PID  PPID USER     STAT   VSZ %VSZ %CPU COMMAND");
    printf(batch ? "%s" : "\x1b[7m%s\x1b[m", s->line);

    const uint64_t busy = c.busy - o.busy;

    unsigned shown = s->count - s->scroll;
    // Four lines are taken by memory, CPU, load and heading. In batch mode the line count is so
    // large that every row is shown.
    if (lines - 4 < shown)
        shown = lines - 4;
    char ids[24], vsz[6], command[COLUMNS_MAX + 1];
    for (unsigned i = 0; i < shown; i++) {
        const TopProcess *p = &s->procs[s->scroll + i];
        format_ids(ids, p);
        *num_format_scaled_5col(p->vsz, vsz, " mgtpezy") = '\0';
        // Rounds to the nearest percent, so 1500 of 100000 KiB shows as 2. Values above 100 are
        // possible, as virtual size isn't bounded by physical memory.
        const unsigned pvsz =
            mem.total ? unsigned((uint64_t(p->vsz) * 100 + mem.total / 2) / mem.total) : 0;
        const unsigned pcpu = top_cpu_percent(p->delta, s->delta_sum, busy, total);
        // The newline comes before each row, not after it, so a full screen doesn't scroll its top
        // line away.
        printf("\n%s %s  %.5s%4u%%%4u%% ", ids, p->state, vsz, pvsz, pcpu);
        if (width > COMMAND_COLUMN) {
            // Command lines are read only for the rows on screen. The size includes the terminator
            // and fits because width never exceeds COLUMNS_MAX.
            proc_read_cmdline(command, width - COMMAND_COLUMN + 1, p->pid, p->comm);
            fputs(command, stdout);
        }
    }
    fputs(batch ? "\n" : "\r", stdout);
    fflush(stdout);
}

// Sleeps with the clean-exit signals let in (when they are blocked).
void top_sleep(double seconds)
{
    TopState *s = g_top;
    if (!s->waits_masked) {
        time_sleep_fractional_seconds(seconds);
        return;
    }
    struct timespec limit;
    limit.tv_sec = time_t(seconds);
    limit.tv_nsec = long((seconds - double(limit.tv_sec)) * 1e9);
    // ppoll switches the mask and starts waiting in one step, so a signal that arrived just before
    // is delivered here and ends the sleep instead of being left pending for its whole length.
    ppoll(nullptr, 0, &limit, &s->wait_mask);
    check_signals();
}

// New scan flags, 0 to quit, -1 to redisplay without a new scan.
int64_t top_wait_key(uint32_t flags, double seconds)
{
    TopState *s = g_top;
    if (!s->keyboard_ok) {
        if (seconds > 0)
            top_sleep(seconds);
        return flags;
    }
    // Fits in an int because top_applet caps the delay.
    int timeout = int(seconds * 1000);
    bool lettered = false;  // a letter key came first: its flags must reach the caller
    for (;;) {
        // Cleared so that the errno tests below can't see a value left by an earlier call.
        errno = 0;
        const int64_t result =
            tty_read_key_with_mask(STDIN_FILENO, &s->keys, timeout, s->waits_masked ? &s->wait_mask : nullptr);
        check_signals();
        const KeyCode key = key_code_of(result);
        if (key == KEY_EOF) {
            // A signal other than the clean-exit ones cut the wait short; it starts again with the
            // full timeout.
            if (errno == EINTR)
                continue;
            // EAGAIN is the normal timeout and keeps the keyboard in use. Any other error gives it
            // up, and the program carries on as in batch mode.
            if (errno != EAGAIN)
                s->keyboard_ok = false;
            return flags;
        }
        // Taken from the saved settings, so the user's own choice of interrupt and end-of-file
        // characters quits.
        if (key == s->saved.c_cc[VINTR] || key == s->saved.c_cc[VEOF])
            return 0;
        int64_t scroll = s->scroll;
        bool scrolled = true;
        switch (key) {
        case KEY_PAGE_DOWN: scroll += s->lines / 2; break;
        case KEY_PAGE_UP: scroll -= s->lines / 2; break;
        // Leaves half a screen of rows in view: 200 processes on 24 lines scroll to 188.
        case KEY_END: scroll = int64_t(s->count) - s->lines / 2; break;
        case KEY_HOME: scroll = 0; break;
        case KEY_DOWN: scroll++; break;
        case KEY_UP: scroll--; break;
        default: scrolled = false;
        }
        if (scrolled) {
            // The upper limit comes first: with no processes yet it yields -1, which the lower
            // limit then lifts to 0.
            if (scroll > int64_t(s->count) - 1)
                scroll = int64_t(s->count) - 1;
            if (scroll < 0)
                scroll = 0;
            s->scroll = unsigned(scroll);
            return lettered ? int64_t(flags) : -1;
        }
        // Setting this bit folds capitals onto small letters. Special keys have negative codes and
        // become 0, which matches no letter.
        switch (key < 0 ? 0 : key | 0x20) {
        case 'h':
            flags ^= PSCAN_TASKS;
            // Old ticks don't fit the changed set of entries. Dropping them makes the main loop
            // take its double scan again.
            free(s->prev);
            s->prev = nullptr;
            s->prev_count = 0;
            break;
        case 'm': set_order(by_size, by_cpu, by_ticks); break;
        // Replaces just the main key; the other two stay, and m, p or t later overwrite all three.
        case 'n': s->compare[0] = by_pid; break;
        case 'p': set_order(by_cpu, by_size, by_ticks); break;
        case 't': set_order(by_ticks, by_size, by_cpu); break;
        case 'r': s->reverse = !s->reverse; break;
        case 'q': return 0;
        default: return flags;
        }
        lettered = true;
        timeout = 0;  // keys typed together all apply
    }
}

}  // namespace

// Parses options, prepares the terminal and signals, then loops over scan, deltas, sort and
// display until top_wait_key returns 0 or the requested number of screens is reached.
int top_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "d:n:bHm";
    enum : OptionMask {
        OPT_d = opt_bit(OPTIONS, 'd'),
        OPT_n = opt_bit(OPTIONS, 'n'),
        OPT_b = opt_bit(OPTIONS, 'b'),
        OPT_H = opt_bit(OPTIONS, 'H'),
    };
    // Zeroed memory is the valid starting state: no rows, no previous scan, no scrolling, terminal
    // untouched.
    TopState *s = static_cast<TopState *>(mem_alloc_zeroed_or_die(sizeof(TopState)));
    g_top = s;

    opt_dash_prefix_args(argv);
    char *delay_text = nullptr;
    char *count_text = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &delay_text, &count_text);
    double delay = 5;
    if (opts & OPT_d) {
        if (*delay_text == '-')
            delay_text++;
        delay = time_duration_from_text_or_die(delay_text);
        // The wait is counted in milliseconds in an int: 2147483 * 1000 still fits, one second
        // more would not.
        if (delay > 2147483)
            delay = 2147483;
    }
    // 0 stands for no limit.
    uint32_t iterations = 0;
    if (opts & OPT_n) {
        if (*count_text == '-')
            count_text++;
        iterations = num_parse_u32_or_die(count_text);
    }
    // From here on the relative names "stat", "meminfo" and "loadavg" refer to files in /proc.
    if (chdir("/proc") != 0)
        msg_die_errno("can't change directory to '%s'", "/proc");

    set_order(by_cpu, by_size, by_ticks);
    // With -b the terminal isn't touched at all, since the second half isn't evaluated.
    s->keyboard_ok = !(opts & OPT_b) && tty_apply_raw_attr(STDIN_FILENO, &s->saved, 0) == 0;
    if (s->keyboard_ok) {
        s->terminal_raw = true;
        g_rt.die_hook = top_die_hook;
        sig_last_caught = 0;
        sig_set_interrupting_handler_for_mask(SIG_MASK_CLEAN_EXIT, sig_record_caught);
        sigset_t blocked;
        sig_set_of_mask(SIG_MASK_CLEAN_EXIT, &blocked);
        // Blocking comes after the handler is installed and saves the earlier mask, so these
        // signals take effect at the waits and not in the middle of drawing.
        s->waits_masked = sigprocmask(SIG_BLOCK, &blocked, &s->wait_mask) == 0;
    }

    uint32_t flags = PSCAN_PID | PSCAN_PPID | PSCAN_UIDGID | PSCAN_STATE | PSCAN_COMM |
                     PSCAN_VSZ | PSCAN_UTIME | PSCAN_STIME | ((opts & OPT_H) ? uint32_t(PSCAN_TASKS) : 0u);
    // A zero wait picks up keys typed before the first screen, so q can quit before anything is
    // drawn. -1 means only scrolling and leaves the flags alone.
    int64_t next = top_wait_key(flags, 0);
    flags = next < 0 ? flags : uint32_t(next);

    unsigned shown_screens = 0;
    while (flags) {
        unsigned lines = ~0u, width = COLUMNS_MAX;
        if (s->keyboard_ok) {
            int w = 79, h = 24;
            if (tty_get_size(STDOUT_FILENO, &w, &h) != 0) {
                w = 79;
                h = 24;
            }
            // Too small for the heading and one row, so it sleeps and asks for the size again;
            // this also upholds what top_display needs.
            if (h < 5 || w < 10) {
                top_sleep(delay);
                continue;
            }
            lines = unsigned(h);
            width = unsigned(w) > COLUMNS_MAX ? COLUMNS_MAX : unsigned(w);
        }
        s->lines = lines;

        top_scan(flags);
        // With nothing to compare, all deltas would be 0. Two scans 100 ms apart give even the
        // first screen real CPU figures.
        if (!s->prev) {
            top_compute_deltas();
            time_sleep_millis(100);
            top_drop_scan();
            top_scan(flags);
        }
        if (s->count == 0) {
            msg_print_error("no process info in /proc");
            break;
        }
        // Processes may have ended since the last screen. This has to follow the check for an
        // empty scan, or the subtraction would wrap.
        if (s->scroll >= s->count)
            s->scroll = s->count - 1;
        top_compute_deltas();
        qsort(s->procs, s->count, sizeof(TopProcess), top_compare);
        // Repeats only for scrolling, showing the same sorted rows again without a new scan.
        for (;;) {
            top_display(lines, width);
            // Redraws after scrolling count as screens too.
            if (iterations && ++shown_screens >= iterations) {
                next = 0;
                break;
            }
            next = top_wait_key(flags, delay);
            if (next != -1)
                break;
        }
        top_drop_scan();
        flags = uint32_t(next);
    }
    // The last screen left the cursor at the start of its bottom row; this moves the shell prompt
    // below it.
    putchar('\n');
    fflush(stdout);
    top_restore_terminal();
    g_rt.die_hook = nullptr;
    msg_flush_stdout_exit(0);
}
