// ps: one line per process (or thread) from /proc, in columns chosen with -o.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "procscan.h"
#include "strutil.h"
#include "tty.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// Formats one process into out (room for width + 1 bytes at least, more
// for the numeric columns, see FIELD_ROOM).
using PsFormatter = void (*)(char *out, unsigned width, const ProcScanRecord *ps);

struct PsColumn {
    uint16_t width;
    char name[7];
    const char *header;
    PsFormatter format;
    uint32_t scan_flags;
};

// Room a numeric field may need beyond the column width.
constexpr size_t FIELD_ROOM = 32;
constexpr unsigned LINE_WIDTH_MAX = 2048;

// Names and the command name are copied cut to the column width.
void put_cut(char *out, unsigned width, const char *text)
{
    snprintf(out, size_t(width) + 1, "%s", text);
}

void format_user(char *out, unsigned width, const ProcScanRecord *ps)
{
    put_cut(out, width, pw_cached_user_name(ps->uid));
}

void format_group(char *out, unsigned width, const ProcScanRecord *ps)
{
    put_cut(out, width, pw_cached_group_name(ps->gid));
}

void format_ruser(char *out, unsigned width, const ProcScanRecord *ps)
{
    put_cut(out, width, pw_cached_user_name(ps->ruid));
}

void format_rgroup(char *out, unsigned width, const ProcScanRecord *ps)
{
    put_cut(out, width, pw_cached_group_name(ps->rgid));
}

void format_comm(char *out, unsigned width, const ProcScanRecord *ps)
{
    put_cut(out, width, ps->comm);
}

void format_args(char *out, unsigned width, const ProcScanRecord *ps)
{
    proc_read_cmdline(out, size_t(width) + 1, ps->pid, ps->comm);
}

void format_pid(char *out, unsigned width, const ProcScanRecord *ps)
{
    sprintf(out, "%*u", int(width), ps->pid);
}

void format_ppid(char *out, unsigned width, const ProcScanRecord *ps)
{
    sprintf(out, "%*u", int(width), ps->ppid);
}

void format_pgid(char *out, unsigned width, const ProcScanRecord *ps)
{
    sprintf(out, "%*u", int(width), ps->pgid);
}

void format_sid(char *out, unsigned width, const ProcScanRecord *ps)
{
    sprintf(out, "%*u", int(width), ps->sid);
}

void format_nice(char *out, unsigned width, const ProcScanRecord *ps)
{
    sprintf(out, "%*d", int(width), int(ps->niceness));
}

void format_tty(char *out, unsigned width, const ProcScanRecord *ps)
{
    char text[24];
    if (ps->tty_major == 0 && ps->tty_minor == 0)
        strcpy(text, "?");
    else
        snprintf(text, sizeof text, "%u,%u", ps->tty_major, ps->tty_minor);
    put_cut(out, width, text);
}

void format_stat(char *out, unsigned width, const ProcScanRecord *ps)
{
    char text[sizeof ps->state + 1];
    memcpy(text, ps->state, sizeof ps->state);
    text[sizeof ps->state] = '\0';
    put_cut(out, width, text);
}

constexpr char SIZE_UNITS[] = " mgtpezy";

void format_vsz(char *out, unsigned /*width*/, const ProcScanRecord *ps)
{
    *num_format_scaled_4col(ps->vsz, out, SIZE_UNITS) = '\0';
}

void format_rss(char *out, unsigned /*width*/, const ProcScanRecord *ps)
{
    *num_format_scaled_4col(ps->rss, out, SIZE_UNITS) = '\0';
}

constexpr PsColumn COLUMN_TABLE[] = {
    {8, "user", "USER", format_user, PSCAN_UIDGID},
    {8, "group", "GROUP", format_group, PSCAN_UIDGID},
    {16, "comm", "COMMAND", format_comm, PSCAN_COMM},
    {2048, "args", "COMMAND", format_args, PSCAN_COMM},
    {5, "pid", "PID", format_pid, PSCAN_PID},
    {5, "ppid", "PPID", format_ppid, PSCAN_PPID},
    {5, "pgid", "PGID", format_pgid, PSCAN_PGID},
    {5, "nice", "NI", format_nice, PSCAN_NICE},
    {8, "rgroup", "RGROUP", format_rgroup, PSCAN_RUIDGID},
    {8, "ruser", "RUSER", format_ruser, PSCAN_RUIDGID},
    {6, "tty", "TT", format_tty, PSCAN_TTY},
    {4, "vsz", "VSZ", format_vsz, PSCAN_VSZ},
    {5, "sid", "SID", format_sid, PSCAN_SID},
    {4, "stat", "STAT", format_stat, PSCAN_STATE},
    {4, "rss", "RSS", format_rss, PSCAN_RSS},
};

struct PsState {
    std::vector<PsColumn> columns;
    uint32_t scan_flags;
};

// The row whose name equals the first six characters of text (text ends at
// its NUL), or NULL.
const PsColumn *ps_find_column(const char *text)
{
    for (const PsColumn &c : COLUMN_TABLE)
        if (strncmp(c.name, text, 6) == 0)
            return &c;
    return nullptr;
}

[[noreturn]] void die_bad_column(const char *item)
{
    char names[sizeof COLUMN_TABLE / sizeof COLUMN_TABLE[0] * 7 + 1];
    char *p = names;
    for (const PsColumn &c : COLUMN_TABLE) {
        if (p != names)
            *p++ = ',';
        p = stpcpy(p, c.name);
    }
    msg_die("bad -o argument '%s', supported arguments: %s", item, names);
}

PsColumn *ps_add_column(PsState *st)
{
    if (st->columns.size() == st->columns.capacity())
        st->columns.reserve(st->columns.size() + 16);
    st->columns.emplace_back();
    return &st->columns.back();
}

// "name[=header],..." in place: the commas and '=' signs become NULs and
// the headers point into text.
void ps_parse_columns(PsState *st, char *text)
{
    for (;;) {
        char *comma = strchr(text, ',');
        if (comma)
            *comma = '\0';
        char *equals = strchr(text, '=');
        if (equals)
            *equals = '\0';
        const PsColumn *row = ps_find_column(text);
        if (!row)
            die_bad_column(text);
        PsColumn *col = ps_add_column(st);
        *col = *row;
        if (equals) {
            const char *header = equals + 1;
            col->header = header;
            if (*header) {
                size_t len = strlen(header);
                col->width = uint16_t(len > 0xffff ? 0xffff : len);
            }
        }
        st->scan_flags |= col->scan_flags;
        if (!comma)
            return;
        text = comma + 1;
    }
}

// A command name with control bytes shown as '?', so a process cannot
// send escape sequences to the terminal through its name.
void sanitize_comm(ProcScanRecord *ps)
{
    for (char *p = ps->comm; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < ' ' || c == 0x7f)
            *p = '?';
    }
}

}  // namespace

int ps_applet(int /*argc*/, char **argv)
{
constexpr char OPTIONS[] = "Zo:*aAdeflT";
    enum : OptionMask { OPT_T = opt_bit(OPTIONS, 'T') };
    PsState st{};
    ListLink *lists = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &lists);

    if (!lists) {
        char defaults[] = "pid,user,args";
        ps_parse_columns(&st, defaults);  // headers stay the table's
    } else {
        for (ListLink *l = lists; l; l = l->next)
            ps_parse_columns(&st, str_dup_or_die(static_cast<char *>(l->data)));
    }
    if (opts & OPT_T)
        st.scan_flags |= PSCAN_TASKS;

    unsigned line_width = LINE_WIDTH_MAX;
    if (isatty(STDOUT_FILENO)) {
        int w = tty_get_width(STDOUT_FILENO) - 1;
        if (w >= 0 && unsigned(w) <= LINE_WIDTH_MAX)
            line_width = unsigned(w);
    }

    // Take columns while they fit; the one that overflows still counts.
    size_t taken = 0;
    size_t sum = 0;
    size_t widest = 0;
    bool any_header = false;
    while (taken < st.columns.size()) {
        const PsColumn &c = st.columns[taken++];
        sum += size_t(c.width) + 1;
        if (c.width > widest)
            widest = c.width;
        if (c.header[0])
            any_header = true;
        if (sum > line_width)
            break;
    }

    // Line buffer: every column's text plus its padding, never cut short
    // before the final cut to the line width.
    size_t line_room = sum + taken * FIELD_ROOM + 1;
    char *line = static_cast<char *>(mem_alloc_or_die(line_room));
    char *field = static_cast<char *>(mem_alloc_or_die(widest + FIELD_ROOM + 1));

    if (any_header) {
        // A header longer than its (clamped) width is cut where the line
        // buffer ends; the line is cut shorter still below.
        size_t used = 0;
        for (size_t i = 0; i < taken && used + 1 < line_room; i++) {
            const PsColumn &c = st.columns[i];
            int n = i + 1 < taken ? snprintf(line + used, line_room - used, "%-*s ", int(c.width), c.header)
                                  : snprintf(line + used, line_room - used, "%s", c.header);
            used += n < 0 ? 0 : size_t(n);
        }
        line[used < line_room ? used : line_room - 1] = '\0';
        printf("%.*s\n", int(line_width), line);
    }

    ProcScanRecord *ps = nullptr;
    while ((ps = proc_scan_next(ps, st.scan_flags))) {
        sanitize_comm(ps);
        char *p = line;
        for (size_t i = 0; i < taken; i++) {
            const PsColumn &c = st.columns[i];
            field[0] = '\0';
            c.format(field, c.width, ps);
            if (!field[0])
                strcpy(field, "-");
            size_t len = strlen(field);
            memcpy(p, field, len);
            p += len;
            if (i + 1 < taken) {
                size_t pad = len < c.width ? c.width - len : 0;
                memset(p, ' ', pad + 1);
                p += pad + 1;
            }
        }
        *p = '\0';
        printf("%.*s\n", int(line_width), line);
    }
    free(field);
    free(line);
    msg_flush_stdout_exit(0);
}
