// syslogd: takes log messages from the local datagram socket "/dev/log",
// stamps them with time, host and facility/priority, and writes them to
// log files (rotated by size), to the shared-memory ring logread reads,
// and/or to remote hosts over UDP.
#include <fcntl.h>
#include <limits.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet.h"
#include "config.h"
#include "fdio.h"
#include "logring.h"
#include "login.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "procscan.h"
#include "runtime.h"
#include "signals.h"
#include "sockaddr.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// Longest datagram part that is taken; recv() cuts off the rest. The receive buffers are two bytes
// larger, which leaves room for the terminator put after a full read.
constexpr size_t SYSLOG_READ_MAX = 1023;
// A priority is facility * 8 + level: 13 >> 3 is facility 1, and 13 & 7 is level 5.
constexpr int SYSLOG_DEFAULT_PRIORITY = 13;  // user.notice
constexpr int SYSLOG_FACILITY_COUNT = 24;
constexpr int SYSLOG_RESOLVE_PERIOD = 120;   // seconds between name lookups
constexpr int LOG_SYSLOG_INFO = 46;          // syslog.info, for our own lines

// Mode of the log files syslogd creates: the log may hold auth lines, so
// only the owner writes and the group reads.
constexpr mode_t LOG_FILE_MODE = 0640;

// Lines wait here until the messages already queued on the socket are
// taken; then every target writes what it holds.
constexpr size_t LOG_TARGET_PENDING = 8192;

// One output file with its buffer of waiting lines. Selectors naming the same path share one
// target, so the file has a single descriptor and size count. Pending lines must be flushed before
// fd is closed or replaced.
struct LogTarget {
    const char *path;
    int fd;                   // -1 while closed
    int64_t reopened_second;  // when it was last (re)opened
    int64_t size;             // including the pending lines
    // Rotation applies to regular files alone; a terminal or a pipe is left in place.
    bool regular;
    size_t pending_length;
    char *pending;            // LOG_TARGET_PENDING bytes
};

struct RemoteLogServer {
    int fd;                   // -1 none
    int64_t resolved_at;      // monotonic seconds
    SockAddrRecord *address;  // NULL until resolved
    const char *text;         // "HOST[:PORT]"
};

// One configuration line: which messages it takes and where they go. The list keeps the order of
// the file.
struct LogSelector {
    LogSelector *next;
    // Indexed by facility number; bit n stands for level n, so 0x0f takes levels 0 to 3.
    uint8_t facility_map[SYSLOG_FACILITY_COUNT];  // bit per priority
    LogTarget *target;
};

// Option bits in option-string order.
enum : OptionMask {
    // The positions must follow the option string in syslogd_applet. C is the eleventh letter
    // there, hence 1 << 10; a letter added in the middle shifts the bits after it.
    OPT_M = 1 << 0,
    OPT_N = 1 << 1,
    OPT_O = 1 << 2,
    OPT_L_LEVEL = 1 << 3,
    OPT_S_SMALL = 1 << 4,
    OPT_T = 1 << 5,
    OPT_S_SIZE = 1 << 6,
    OPT_B = 1 << 7,
    OPT_R = 1 << 8,
    OPT_L_LOCAL = 1 << 9,
    OPT_C = 1 << 10,
    OPT_D = 1 << 11,
    OPT_F = 1 << 12,
};

struct SyslogState {
    LogTarget default_target;
    LogSelector *selectors;
    ListLink *remotes;  // RemoteLogServer *
    ListLink *targets;  // every LogTarget, for the flush
    const char *hostname;
    // Levels numerically below this reach the default target or the ring; 8 lets all of them
    // through.
    unsigned log_level;
    int64_t rotate_size;  // bytes, 0 = off
    unsigned rotate_keep;
    uint32_t ring_size;   // segment bytes
    LogRing *ring;
    int shm_id;
    int sem_id;
    // False when remote hosts are given without -L; then nothing is written on this machine.
    bool local;
    OptionMask options;
};

SyslogState g_sl;
// The handler touches nothing but this flag; the main loop does the shutdown work when it sees it
// set.
volatile sig_atomic_t g_sl_signal;

void syslog_record_signal(int number) { g_sl_signal = number; }

int64_t syslog_monotonic_seconds()
{
    // The monotonic clock keeps the wait between name lookups right when the system time is
    // changed.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// ---- Configuration ----------------------------------------------------------

[[noreturn]] void syslog_config_error(const char *file, unsigned line)
{
    msg_die("error in '%s' at line %u", file, line);
}

// Applies one "facilities.priority" selector to map; false on a bad one.
bool syslog_apply_selector(uint8_t *map, char *selector)
{
    // The selector is cut up in place at its first dot, so the caller's text is changed.
    char *dot = strchr(selector, '.');
    if (!dot)
        return false;
    *dot = '\0';
    if (!*selector)
        return false;
    char *priority = dot + 1;
    bool negate = false, exact = false;
    // '!' is recognised in front of '=', not behind it, so "!=err" is valid and "=!err" is looked
    // up as a name.
    if (*priority == '!') {
        negate = true;
        priority++;
    }
    if (*priority == '=') {
        exact = true;
        priority++;
    }
    uint8_t bits;
    bool none = false;
    if (strcmp(priority, "*") == 0) {
        bits = 0xff;
    } else if (strcmp(priority, "none") == 0) {
        bits = 0xff;
        none = true;
    } else {
        const int p = syslog_code_of_name(syslog_priority_names, priority);
        if (p < 0 || p > 7)
            return false;
        // A plain name takes its level and the more urgent ones: err is 3, giving (1 << 4) - 1 =
        // 0x0f, while "=err" gives 0x08. For debug, 7, the result is 0xff, which still fits.
        bits = exact ? uint8_t(1u << p) : uint8_t((1u << (p + 1)) - 1);
    }
    if (none)
        negate = true;
    // Items change the map they find, so their order counts: "*.info;mail.none" sets 0x7f
    // everywhere and then clears mail, while the reverse order would leave mail set.
    const auto apply = [&](int facility) {
        if (negate)
            map[facility] &= uint8_t(~bits);
        else
            map[facility] |= bits;
    };
    if (strcmp(selector, "*") == 0) {
        for (int f = 0; f < SYSLOG_FACILITY_COUNT; f++)
            apply(f);
        return true;
    }
    // strtok() keeps its position in hidden state. This works inside syslog_read_config's loop
    // because that one uses strtok_r() with its own pointer.
    for (char *name = strtok(selector, ","); name; name = strtok(nullptr, ",")) {
        const int code = syslog_code_of_name(syslog_facility_names, name);
        if (code < 0)
            return false;
        // "mark" is accepted so that lines naming it still parse, but it sets no bits.
        if (strcmp(name, "mark") == 0)
            continue;
        // Facility codes come already multiplied by 8: mail is 16, and 16 >> 3 is index 2.
        apply(code >> 3);
    }
    return true;
}

LogTarget *syslog_target_for_path(const char *path)
{
    // The default target hangs on no selector, so it is compared separately. Its path must be
    // final by now, which is why -O is handled before the configuration is read.
    if (strcmp(path, g_sl.default_target.path) == 0)
        return &g_sl.default_target;
    for (LogSelector *s = g_sl.selectors; s; s = s->next)
        if (strcmp(s->target->path, path) == 0)
            return s->target;
    auto *target = static_cast<LogTarget *>(mem_alloc_zeroed_or_die(sizeof(LogTarget)));
    target->path = str_dup_or_die(path);
    target->fd = -1;
    // syslog_flush_all() finds targets through this list; one left out would keep its last lines
    // in memory.
    list_append_node(&g_sl.targets, target);
    return target;
}

void syslog_read_config(const char *file, bool must_exist)
{
    // A missing file given with -f ends the program, while a missing default file just means there
    // are no selectors.
    ConfigReader *reader =
        cfg_reader_open_with(file, must_exist ? stdio_open_read_or_die : stdio_open_read);
    if (!reader)
        return;
    LogSelector **tail = &g_sl.selectors;
    char *tokens[3];
    while (cfg_read_tokens(reader, tokens,
                           CFG_NORMAL | CFG_FEW_TOKENS_FATAL | cfg_token_counts(2, 3),
                           "# \t")) {
        auto *selector = static_cast<LogSelector *>(mem_alloc_zeroed_or_die(sizeof(LogSelector)));
        char *save = nullptr;
        bool any = false;
        for (char *item = strtok_r(tokens[0], ";", &save); item;
             item = strtok_r(nullptr, ";", &save)) {
            if (!syslog_apply_selector(selector->facility_map, item))
                syslog_config_error(file, reader->line_number);
            any = true;
        }
        // A first field made of nothing but semicolons yields no item and counts as an error.
        if (!any)
            syslog_config_error(file, reader->line_number);
        selector->target = syslog_target_for_path(tokens[1]);
        *tail = selector;
        // tail points at the link to fill next, so selectors are appended in file order without
        // walking the list.
        tail = &selector->next;
    }
    cfg_reader_close(reader);
}

// ---- Output -------------------------------------------------------------------

void syslog_open_target(LogTarget *target)
{
    // O_APPEND keeps writes at the end even if another program writes too. O_NONBLOCK makes a FIFO
    // without a reader fail instead of hanging the daemon, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    target->fd = open(target->path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY,
                      LOG_FILE_MODE);
    // Reset at every opening, since the path may now name something else.
    target->regular = false;
    target->size = 0;
    if (target->fd >= 0) {
        fd_set_close_on_exec(target->fd);
        struct stat st;
        if (fstat(target->fd, &st) == 0 && S_ISREG(st.st_mode)) {
            target->regular = true;
            // What the file already holds counts towards the rotation limit.
            target->size = st.st_size;
        }
    }
}

void syslog_rotate(LogTarget *target)
{
    // The caller has flushed and closed the file and opens the path again afterwards. With nothing
    // to keep, the file is simply removed.
    if (g_sl.rotate_keep == 0) {
        unlink(target->path);
        return;
    }
    // Runs from the oldest down so that no name is overwritten before it has moved on. With three
    // kept, .1 goes to .2, .0 to .1, and then the log to .0; the former .2 is lost. A name that
    // does not exist yet makes rename() fail without effect.
    for (int i = int(g_sl.rotate_keep) - 1; i > 0; i--) {
        char *older = str_format_alloc_or_die("%s.%d", target->path, i - 1);
        char *newer = str_format_alloc_or_die("%s.%d", target->path, i);
        rename(older, newer);
        free(older);
        free(newer);
    }
    char *first = str_format_alloc_or_die("%s.0", target->path);
    rename(target->path, first);
    free(first);
}

bool syslog_is_stdout(const LogTarget *target)
{
    // The path "-" means standard output; such a target has no descriptor of its own and is not
    // rotated or reopened.
    return target->path[0] == '-' && target->path[1] == '\0';
}

void syslog_flush_target(LogTarget *target)
{
    if (!target->pending_length)
        return;
    fd_write_all(syslog_is_stdout(target) ? STDOUT_FILENO : target->fd, target->pending,
                 target->pending_length);
    // Emptied whatever the write returned, so lines that could not be written are not tried again.
    target->pending_length = 0;
}

void syslog_flush_all()
{
    for (ListLink *l = g_sl.targets; l; l = l->next)
        syslog_flush_target(static_cast<LogTarget *>(l->data));
}

void syslog_hold_line(LogTarget *target, const char *line, size_t length)
{
    if (!target->pending)
        target->pending = static_cast<char *>(mem_alloc_or_die(LOG_TARGET_PENDING));
    // Flushing first keeps the lines in order: with 8000 bytes pending, a 300-byte line would pass
    // 8192, so the old ones go out and the new one starts an empty buffer.
    if (target->pending_length + length > LOG_TARGET_PENDING)
        syslog_flush_target(target);
    if (length > LOG_TARGET_PENDING) {
        fd_write_all(syslog_is_stdout(target) ? STDOUT_FILENO : target->fd, line, length);
        return;
    }
    memcpy(target->pending + target->pending_length, line, length);
    target->pending_length += length;
}

void syslog_write_target(LogTarget *target, const char *line, size_t length)
{
    if (syslog_is_stdout(target)) {
        syslog_hold_line(target, line, length);
        return;
    }
    const int64_t now = time(nullptr);
    // An open file is reopened when the second has changed, so one that was moved or deleted by
    // another program is soon created afresh. Waiting lines go to the old descriptor first. A
    // target that failed to open is tried again with the next line.
    if (target->fd < 0 || target->reopened_second != now) {
        if (target->fd >= 0) {
            syslog_flush_target(target);
            close(target->fd);
        }
        syslog_open_target(target);
        target->reopened_second = now;
    }
    // Checked before the line is added, so a file can pass the limit by part of one line. At
    // 204790 of 204800 bytes a 100-byte line is still accepted and the next one rotates.
    if (target->fd >= 0 && target->regular && g_sl.rotate_size &&
        target->size >= g_sl.rotate_size) {
        syslog_flush_target(target);
        close(target->fd);
        syslog_rotate(target);
        syslog_open_target(target);
    }
    // The target cannot be opened, so the line goes straight to the console, or to standard error
    // if that fails too.
    if (target->fd < 0) {
        int console = open("/dev/console", O_WRONLY | O_NONBLOCK | O_NOCTTY);
        if (console >= 0) {
            fd_write_all(console, line, length);
            close(console);
        } else {
            fd_write_all(STDERR_FILENO, line, length);
        }
        return;
    }
    syslog_hold_line(target, line, length);
    target->size += int64_t(length);
}

void syslog_sem_op(short sem, short op, short flags, const char *what)
{
    struct sembuf ops[3];
    unsigned count = 0;
    // Taking the lock waits until both counters are zero and raises one in the same semop(), which
    // applies the operations together or not at all. Releasing needs no waiting, so it passes a
    // single operation.
    if (op > 0) {
        ops[count++] = {LOG_RING_SEM_READERS, 0, 0};
        ops[count++] = {LOG_RING_SEM_WRITER, 0, 0};
    }
    ops[count++] = {static_cast<unsigned short>(sem), op, flags};
    if (semop(g_sl.sem_id, ops, count) < 0)
        msg_die_errno_text(what);
}

void syslog_write_ring(const char *line, size_t length)
{
    syslog_sem_op(LOG_RING_SEM_WRITER, 1, 0, "SMwdn");
    LogRing *ring = g_sl.ring;
    char *data = log_ring_data(ring);
    const int32_t size = ring->size;
    int32_t tail = ring->tail;
    // The line and its NUL; what does not fit before the end goes on at
    // the start of the data.
    const char *from = line;
    // Example with size 100 and tail 90: a 9-byte line and its NUL fill bytes 90 to 99 and tail
    // becomes 0. A 20-byte line puts 10 bytes at the end, 10 at the start and the NUL at index 10,
    // leaving tail at 11.
    size_t left = length + 1;
    for (;;) {
        // Strictly less, so that tail stays below size; an exact fit takes the path below and sets
        // it to 0.
        if (int64_t(tail) + int64_t(left) < size) {
            memcpy(data + tail, from, left - 1);
            data[tail + left - 1] = '\0';
            tail += int32_t(left);
            break;
        }
        const size_t room = size_t(size - tail);
        const size_t text = left - 1 < room ? left - 1 : room;
        memcpy(data + tail, from, text);
        if (text < room)
            data[tail + text] = '\0';  // the NUL lands on the last byte
        from += room;
        left -= room;
        tail = 0;
        if (left == 0)
            break;
    }
    // Stored while the writer's semaphore is still raised, after the text is in place.
    ring->tail = tail;
    syslog_sem_op(LOG_RING_SEM_WRITER, -1, IPC_NOWAIT, "SMwup");
}

// The local time as "Mmm dd hh:mm:ss", made once a second.
void syslog_time_stamp(char out[16])
{
    static time_t made_at = -1;
    static char stamp[16];
    const time_t now = time(nullptr);
    if (now != made_at) {
        struct tm tm;
        localtime_r(&now, &tm);
        // Callers count on 15 characters and a NUL. A locale with longer month names gives another
        // length, and the placeholder of the right width is used.
        if (strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm) != 15)
            strcpy(stamp, "??? ?? ??:??:??");
        made_at = now;
    }
    memcpy(out, stamp, 16);
}

bool syslog_has_client_time(const char *text, size_t length)
{
    // Tests the punctuation alone, as in "Jan  5 12:34:56 text"; month, day and digits are not
    // checked.
    return length >= 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':' &&
           text[12] == ':' && text[15] == ' ';
}

// Formats one message of priority p and hands the line to every place
// that takes it.
void syslog_log_message(int priority, const char *text, size_t length)
{
    char stamp[16];
    if (syslog_has_client_time(text, length)) {
        if (g_sl.options & OPT_T) {
            syslog_time_stamp(stamp);
        } else {
            memcpy(stamp, text, 15);
            stamp[15] = '\0';
        }
        // The client's stamp and the blank after it are dropped in both cases, so the line does
        // not carry two times.
        text += 16;
        length -= 16;
    } else {
        syslog_time_stamp(stamp);
    }
    char line[SYSLOG_READ_MAX + 256];
    int n;
    if (g_sl.options & OPT_S_SMALL) {
        n = snprintf(line, sizeof line, "%s %.*s\n", stamp, int(length), text);
    } else {
        // Priority 46 splits into 40 and 6, which gives "syslog.info". Codes without a name are
        // shown as a number, such as "<200>".
        const char *facility = syslog_name_of_code(syslog_facility_names, priority & ~7);
        const char *level = syslog_name_of_code(syslog_priority_names, priority & 7);
        char names[48];
        if (facility && level && (priority & ~7) != 192)
            snprintf(names, sizeof names, "%s.%s", facility, level);
        else
            snprintf(names, sizeof names, "<%d>", priority);
        n = snprintf(line, sizeof line, "%s %.64s %s %.*s\n", stamp, g_sl.hostname, names,
                     int(length), text);
    }
    // snprintf() returns the length it wanted, not what it stored. If 2000 bytes were wanted in
    // the 1279-byte buffer, the length becomes 1278 and the last byte is turned into the newline,
    // so the record still ends properly.
    size_t line_length = n < 0 ? 0 : size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
    if (line_length && line[line_length - 1] != '\n')
        line[line_length - 1] = '\n';

    // A line goes to each selector that takes it. The default place is used when none did, and the
    // level limit of -l applies there alone.
    bool matched = false;
    const int facility = priority >> 3;
    if (facility < SYSLOG_FACILITY_COUNT)
        for (LogSelector *s = g_sl.selectors; s; s = s->next)
            if (s->facility_map[facility] & (1u << (priority & 7))) {
                syslog_write_target(s->target, line, line_length);
                matched = true;
            }
    if (matched || unsigned(priority & 7) >= g_sl.log_level)
        return;
    if (g_sl.options & OPT_C)
        syslog_write_ring(line, line_length);
    else
        syslog_write_target(&g_sl.default_target, line, line_length);
}

void syslog_internal(const char *text)
{
    // Without local logging our own lines are dropped; they are not sent to the remote hosts.
    if (g_sl.local)
        syslog_log_message(LOG_SYSLOG_INFO, text, strlen(text));
}

// Splits a received buffer into its NUL-separated messages and logs each.
void syslog_log_received(char *buffer, size_t length)
{
    char *p = buffer;
    char *end = buffer + length;
    while (p < end) {
        char *stop = static_cast<char *>(memchr(p, '\0', size_t(end - p)));
        if (!stop)
            stop = end;
        int priority = SYSLOG_DEFAULT_PRIORITY;
        char *text = p;
        if (*text == '<') {
            char *q = text + 1;
            unsigned value = 0;
            bool digits = false;
            while (q < stop && *q >= '0' && *q <= '9') {
                // Digits past this bound are skipped without being added, so a long run cannot
                // overflow; the value is then above 1023 and the default priority is used.
                if (value <= 100000)
                    value = value * 10 + unsigned(*q - '0');
                q++;
                digits = true;
            }
            // Without digits and a closing '>' the text is kept whole, including its '<'.
            if (digits && q < stop && *q == '>') {
                priority = value > 1023 ? SYSLOG_DEFAULT_PRIORITY : int(value);
                text = q + 1;
            }
        }
        // Newlines become blanks, other controls "^X"; the result never
        // grows past twice the text.
        char clean[2 * SYSLOG_READ_MAX + 2];
        size_t n = 0;
        for (char *q = text; q < stop; q++) {
            const unsigned char c = static_cast<unsigned char>(*q);
            if (c == '\n') {
                clean[n++] = ' ';
            } else if (c < 0x20 && c != '\t') {
                clean[n++] = '^';
                // Escape, 0x1b, becomes "^[": 27 + 64 is 91, the code of '['.
                clean[n++] = char(c + 64);
            } else {
                clean[n++] = char(c);
            }
        }
        clean[n] = '\0';
        if (n)
            syslog_log_message(priority, clean, n);
        p = stop + 1;
    }
}

void syslog_send_remote(RemoteLogServer *server, const char *message, size_t length)
{
    if (server->fd < 0) {
        const int64_t now = syslog_monotonic_seconds();
        if (now - server->resolved_at < SYSLOG_RESOLVE_PERIOD)
            return;
        // Set before the lookup, so a failed one also has to wait 120 seconds. Messages arriving
        // in between are not sent to this host.
        server->resolved_at = now;
        free(server->address);
        server->address = sock_resolve(server->text, 514);
        if (!server->address)
            return;
        server->fd = socket(server->address->u.sa.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (server->fd < 0)
            return;
    }
    // MSG_DONTWAIT drops the message when the socket's buffer is full instead of holding up local
    // logging.
    if (sendto(server->fd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL, &server->address->u.sa,
               server->address->length) < 0) {
        // After these errors the address is looked up afresh, once 120 seconds have passed since
        // the last lookup. Other errors lose this message but keep the socket.
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            close(server->fd);
            server->fd = -1;
            free(server->address);
            server->address = nullptr;
        }
    }
}

// ---- Start and end ---------------------------------------------------------

// "/dev/log" followed through symbolic links to the socket's real place.
void syslog_socket_path(char *path, size_t size)
{
    str_copy_bounded(path, "/dev/log", size);
    // The limit ends a loop of links. readlink() fails on the socket itself or on a missing name,
    // and the path reached so far is the answer.
    for (int hops = 0; hops < 16; hops++) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n <= 0)
            return;
        target[n] = '\0';
        if (target[0] == '/') {
            str_copy_bounded(path, target, size);
        } else {
            // A relative link counts from the link's own directory: "/dev/log" pointing to
            // "../run/log" gives "/dev/../run/log".
            char *slash = strrchr(path, '/');
            std::string joined(path, size_t(slash - path));
            joined += '/';
            joined += target;
            str_copy_bounded(path, joined.c_str(), size);
        }
    }
}

int syslog_open_socket()
{
    // A service manager may hand over a bound socket, which by convention starts at descriptor 3.
    // It is accepted if it really is a Unix socket; otherwise we bind our own.
    const char *fds = getenv("LISTEN_FDS");
    if (fds) {
        struct sockaddr_storage address;
        socklen_t length = sizeof address;
        if (getsockname(3, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
            address.ss_family == AF_UNIX)
            return 3;
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    syslog_socket_path(address.sun_path, sizeof address.sun_path);
    // bind() fails if the name exists, as it does when an earlier run left its socket behind.
    unlink(address.sun_path);
    const int fd = sock_open_or_die(AF_UNIX, SOCK_DGRAM, 0);
    sock_bind_or_die(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    // Lets any user send messages, whatever umask was in force at the bind.
    chmod("/dev/log", 0666);
    return fd;
}

// The ring and its semaphores are made afresh and kept to root: a segment
// or set somebody else left under the key is removed first, so nobody can
// hold the writer's semaphore or read the log through an old segment.
void syslog_make_ring()
{
    const int old_shm = shmget(LOG_RING_KEY, 0, 0);
    if (old_shm >= 0)
        shmctl(old_shm, IPC_RMID, nullptr);
    g_sl.shm_id = shmget(LOG_RING_KEY, g_sl.ring_size, IPC_CREAT | IPC_EXCL | 0600);
    if (g_sl.shm_id < 0)
        msg_die_errno_text("shmget");
    void *address = shmat(g_sl.shm_id, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1))
        msg_die_errno_text("shmat");
    g_sl.ring = static_cast<LogRing *>(address);
    memset(address, 0, g_sl.ring_size);
    // The data area is smaller than the segment: 65527 bytes for the default 65536.
    // syslog_write_ring wraps at this figure.
    g_sl.ring->size = int32_t(g_sl.ring_size - 9);
    g_sl.ring->tail = 0;

    const int old_sem = semget(LOG_RING_KEY, 0, 0);
    if (old_sem >= 0)
        semctl(old_sem, 0, IPC_RMID);
    // Linux starts new semaphores at zero, which syslog_sem_op takes as free.
    g_sl.sem_id = semget(LOG_RING_KEY, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (g_sl.sem_id < 0)
        msg_die_errno_text("semget");
}

void syslog_remove_ring()
{
    if (g_sl.ring) {
        shmdt(g_sl.ring);
        g_sl.ring = nullptr;
    }
    if (g_sl.shm_id >= 0)
        shmctl(g_sl.shm_id, IPC_RMID, nullptr);
    if (g_sl.sem_id >= 0)
        semctl(g_sl.sem_id, 0, IPC_RMID);
    // 0 is a valid id, so -1 marks "none"; after this a second call does nothing.
    g_sl.shm_id = g_sl.sem_id = -1;
}

}  // namespace

int syslogd_applet(int argc, char **argv)
{
    (void)argc;
    g_sl = SyslogState{};
    g_sl.default_target = LogTarget{"/var/log/messages", -1, 0, 0, false, 0, nullptr};
    list_append_node(&g_sl.targets, &g_sl.default_target);
    g_sl.log_level = 8;
    g_sl.rotate_size = 200 * 1024;
    g_sl.rotate_keep = 1;
    g_sl.ring_size = 64 * 1024;
    g_sl.shm_id = g_sl.sem_id = -1;

    char *mark = nullptr, *out = nullptr, *level = nullptr, *size = nullptr, *keep = nullptr;
    char *ring = nullptr, *config = nullptr;
    ListLink *remotes = nullptr;
    g_sl.options = opt_parse_argv(argv, "^m:nO:l:Sts:b:R:*LC::Df:" "\0" "=0", &mark, &out, &level,
                                  &size, &keep, &remotes, &ring, &config);
    if (g_sl.options & OPT_O)
        g_sl.default_target.path = out;
    if (g_sl.options & OPT_L_LEVEL)
        g_sl.log_level = num_parse_u32_range_or_die(level, 1, 8);
    if (g_sl.options & OPT_S_SIZE)
        g_sl.rotate_size = int64_t(num_parse_u32_range_or_die(size, 0, 2097151)) * 1024;
    if (g_sl.options & OPT_B)
        g_sl.rotate_keep = num_parse_u32_range_or_die(keep, 0, 99);
    // The size argument of -C is optional; without it the ring stays at 64 KiB. The upper bound
    // gives 2147482624 bytes, which still fits the ring's 32-bit signed fields.
    if ((g_sl.options & OPT_C) && ring)
        g_sl.ring_size = num_parse_u32_range_or_die(ring, 4, 2097151) * 1024;
    for (ListLink *l = remotes; l; l = l->next) {
        auto *server =
            static_cast<RemoteLogServer *>(mem_alloc_zeroed_or_die(sizeof(RemoteLogServer)));
        server->fd = -1;
        server->text = static_cast<const char *>(l->data);
        // Dated back 121 seconds so that the first message triggers a lookup at once.
        server->resolved_at = syslog_monotonic_seconds() - SYSLOG_RESOLVE_PERIOD - 1;
        list_append_node(&g_sl.remotes, server);
    }
    g_sl.local = !remotes || (g_sl.options & OPT_L_LOCAL);

    syslog_read_config((g_sl.options & OPT_F) ? config : "/etc/syslog.conf",
                       (g_sl.options & OPT_F) != 0);

    char *host = sys_hostname_alloc();
    if (char *dot = strchr(host, '.'))
        *dot = '\0';
    g_sl.hostname = host;

    const int sock = syslog_open_socket();
    if (g_sl.options & OPT_C)
        syslog_make_ring();

    if (!(g_sl.options & OPT_N))
        spawn_daemon_prepare(DAEMON_CHDIR_ROOT);
    // The main loop receives from descriptor 0, wherever the socket was opened.
    if (sock != STDIN_FILENO)
        fd_move_or_die(sock, STDIN_FILENO);
    // These handlers interrupt a blocked recv(), which lets the loop notice the flag without
    // waiting for another message.
    sig_set_handler_interrupting(SIGTERM, syslog_record_signal);
    sig_set_handler_interrupting(SIGINT, syslog_record_signal);
    signal(SIGHUP, SIG_IGN);

    {
        char *started = str_format_alloc_or_die("syslogd started: Pelmora v%s", PELMORA_VERSION);
        syslog_internal(started);
        // The loop blocks in recv() before its first flush, so the start line would otherwise sit
        // in memory until a message came.
        syslog_flush_all();
        free(started);
    }
    // Done after going to the background, so that the file holds the daemon's own process id.
    pid_file_store_named("syslogd");

    // Two buffers take turns so that -D can compare with the last one.
    static char buffers[2][SYSLOG_READ_MAX + 2];
    size_t previous_length = 0;
    int current = 0;
    // What is queued on the socket is taken before the files are written,
    // so a burst costs one write per file, not one per message.
    constexpr int SYSLOG_BATCH = 64;
    int taken = 0;  // messages since the last flush
    while (!g_sl_signal) {
        char *buffer = buffers[current];
        // Blocks only when no message has been taken since the last flush; otherwise an empty
        // queue returns at once and the waiting lines are written.
        const ssize_t got = recv(STDIN_FILENO, buffer, SYSLOG_READ_MAX, taken ? MSG_DONTWAIT : 0);
        if (got < 0) {
            if (taken && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                syslog_flush_all();
                taken = 0;
                continue;
            }
            if (!g_sl_signal)
                msg_print_error_errno("read from %s", "/dev/log");
            break;
        }
        // The 64th message flushes the 63 before it and then counts as the first of the next
        // batch. The count must not become 0 here, or recv() could block with this message still
        // unwritten.
        if (++taken >= SYSLOG_BATCH) {
            syslog_flush_all();
            taken = 1;
        }
        size_t length = size_t(got);
        while (length && (buffer[length - 1] == '\0' || buffer[length - 1] == '\n'))
            length--;
        if (!length)
            continue;
        // The comparison includes the "<N>" prefix. A repeat leaves current as it is, so its
        // buffer is reused and the last accepted message stays available for comparing.
        if ((g_sl.options & OPT_D) && length == previous_length &&
            memcmp(buffer, buffers[current ^ 1], length) == 0)
            continue;
        previous_length = length;
        current ^= 1;
        // Remote hosts get the message as received, ended by a newline; the same byte then becomes
        // the NUL for local splitting.
        buffer[length] = '\n';
        for (ListLink *l = g_sl.remotes; l; l = l->next)
            syslog_send_remote(static_cast<RemoteLogServer *>(l->data), buffer, length + 1);
        buffer[length] = '\0';
        if (g_sl.local)
            syslog_log_received(buffer, length);
    }
    syslog_flush_all();

    // Logged before the ring is removed, since with -C this line may go there.
    syslog_internal("syslogd exiting");
    syslog_flush_all();
    pid_file_drop_named("syslogd");
    if (g_sl.options & OPT_C)
        syslog_remove_ring();
    // Ending by the same signal lets the parent see the real cause; the plain return is for a
    // failed recv().
    if (g_sl_signal)
        sig_reraise_default_and_exit(g_sl_signal);
    return 1;
}
