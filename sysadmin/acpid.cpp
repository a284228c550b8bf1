// acpid: turn power-button and lid events into actions.  Events come from
// the input devices (binary records) or from one text file (-e); a map
// turns them into descriptions, the action list into a program or a
// directory of programs started in the configuration directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "messages.h"
#include "misc.h"
#include "numbers.h"
#include "options.h"
#include "procscan.h"
#include "spawn.h"
#include "wrappers.h"

namespace {

constexpr char OPTIONS[] = "^c:de:fl:a:M:p:g:m:s:S:v" "\0" "df";
constexpr OptionMask OPT_DEBUG = opt_bit(OPTIONS, 'd');
constexpr OptionMask OPT_EVENT_FILE = opt_bit(OPTIONS, 'e');
constexpr OptionMask OPT_FOREGROUND = opt_bit(OPTIONS, 'f');

// One input event as the kernel hands it out: two longs of time, then
// type, code and value (16 bytes on 32-bit ARM, 24 on x86_64).
struct InputEvent {
    unsigned long seconds;
    unsigned long microseconds;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
#if defined(__arm__)
static_assert(sizeof(InputEvent) == 16, "input event record on 32-bit ARM");
#elif defined(__x86_64__)
static_assert(sizeof(InputEvent) == 24, "input event record on x86_64");
#endif

struct AcpiAction {
    std::string event;
    std::string path;
};

struct AcpiMapRecord {
    std::string type_name;
    uint16_t type;
    std::string code_name;
    uint16_t code;
    int32_t value;
    std::string description;
};

// Built at compile time: no code runs for them at the start of every applet.
constinit FirstUse<std::vector<AcpiAction>> g_actions{};
constinit FirstUse<std::vector<AcpiMapRecord>> g_map{};

void read_actions(const char *path)
{
    ConfigReader *reader = cfg_reader_open_with(path, stdio_open_read);
    if (!reader) {
        *g_actions = {{"PWRF", "PWRF/00000080"}, {"LID0", "LID/00000080"}};
        return;
    }
    char *tokens[2];
    while (cfg_read_tokens(reader, tokens, CFG_NORMAL | cfg_token_counts(2, 2), "# \t"))
        g_actions->push_back({tokens[0], tokens[1]});
    cfg_reader_close(reader);
}

void read_map(const char *path)
{
    ConfigReader *reader = cfg_reader_open_with(path, stdio_open_read);
    if (!reader) {
        *g_map = {{"EV_KEY", 0x1, "KEY_POWER", 116, 1, "button/power PWRF 00000080"},
                 {"EV_KEY", 0x1, "KEY_POWER", 116, 1, "button/power PWRB 00000080"},
                 {"EV_SW", 0x5, "SW_LID", 0, 1, "button/lid LID0 00000080"}};
        return;
    }
    char *tokens[6];
    while (cfg_read_tokens(reader, tokens, CFG_NORMAL | cfg_token_counts(6, 6), "# \t")) {
        AcpiMapRecord record;
        record.type_name = tokens[0];
        record.type = uint16_t(num_parse_u32_base_range_or_die(tokens[1], 16, 0, 0xffff));
        record.code_name = tokens[2];
        record.code = uint16_t(num_parse_u32_range_or_die(tokens[3], 0, 0xffff));
        record.value = int32_t(num_parse_u32_range_or_die(tokens[4], 0, 0x7fffffff));
        record.description = tokens[5];
        g_map->push_back(std::move(record));
    }
    cfg_reader_close(reader);
}

// The action for a binary event or an event text: the first map record
// that matches gives a description; the first action whose event name
// occurs in it gives the path, else the description is the path.
const char *acpid_find_action(const InputEvent *event, const char *text)
{
    for (const AcpiMapRecord &record : *g_map) {
        const bool matches =
            event ? record.type == event->type && record.code == event->code &&
                        record.value == event->value
                  : text && record.description.compare(0, strlen(text), text) == 0;
        if (!matches)
            continue;
        for (const AcpiAction &action : *g_actions)
            if (record.description.find(action.event) != std::string::npos)
                return action.path.c_str();
        return record.description.c_str();
    }
    return nullptr;
}

void run_action(const char *path)
{
    msg_print_info("%s", path);
    struct stat st;
    if (stat(path, &st) != 0) {
        msg_print_error_errno("%s", path);
        return;
    }
    std::string local = std::string("./") + path;
    char run_parts[] = "run-parts";
    char *argv[3] = {nullptr, nullptr, nullptr};
    if (S_ISDIR(st.st_mode)) {
        argv[0] = run_parts;
        argv[1] = local.data();
    } else {
        argv[0] = local.data();
    }
    // Started without waiting: the system reaps it.
    if (spawn_vfork_exec(argv) < 0)
        msg_print_error_errno("can't execute '%s'", argv[0]);
}

struct EventSource {
    int fd;
    std::string pending;  // a text source's partial line
};

void handle_text(std::string line)
{
    // The last 9 characters (a blank and the eight-digit data field) go.
    if (line.size() >= 9)
        line.resize(line.size() - 9);
    // An empty text would match the first record whatever came in.
    if (line.empty())
        return;
    if (const char *path = acpid_find_action(nullptr, line.c_str()))
        run_action(path);
}

// One readable source: false when it is finished.
bool read_source(EventSource &source, bool text)
{
    if (!text) {
        InputEvent event;
        const ssize_t n = read(source.fd, &event, sizeof event);
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        if (size_t(n) != sizeof event || event.value > 1)
            return true;
        if (const char *path = acpid_find_action(&event, nullptr))
            run_action(path);
        return true;
    }
    char buffer[256];
    const ssize_t n = read(source.fd, buffer, sizeof buffer);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
        if (!source.pending.empty())
            handle_text(std::move(source.pending));
        return false;
    }
    source.pending.append(buffer, size_t(n));
    size_t newline;
    while ((newline = source.pending.find('\n')) != std::string::npos) {
        std::string line = source.pending.substr(0, newline);
        source.pending.erase(0, newline + 1);
        handle_text(std::move(line));
    }
    return true;
}

}  // namespace

int acpid_applet(int /*argc*/, char **argv)
{
    g_actions->clear();
    g_map->clear();
    const char *conf_dir = "/etc/acpi";
    const char *event_file = nullptr;
    const char *log_file = "/var/log/acpid.log";
    const char *action_file = "/etc/acpid.conf";
    const char *map_file = "/etc/acpi.map";
    const char *pid_file = "/var/run/acpid.pid";
    char *c = nullptr, *e = nullptr, *l = nullptr, *a = nullptr, *m = nullptr, *p = nullptr;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &c, &e, &l, &a, &m, &p, nullptr,
                                           nullptr, nullptr, nullptr);
    if (c)
        conf_dir = c;
    if (e)
        event_file = e;
    if (l)
        log_file = l;
    if (a)
        action_file = a;
    if (m)
        map_file = m;
    if (p)
        pid_file = p;

    if (!(opts & OPT_FOREGROUND))
        spawn_daemon_prepare(DAEMON_CLOSE_EXTRA_FDS);
    if (!(opts & OPT_DEBUG)) {
        const int log = fd_open_mode_or_die(log_file, O_WRONLY | O_CREAT | O_APPEND, 0640);
        fd_dup2_or_die(log, STDOUT_FILENO);
        fd_dup2_or_die(log, STDERR_FILENO);
        if (log > STDERR_FILENO)
            close(log);
        openlog(g_rt.applet_name, LOG_PID, LOG_DAEMON);
        g_rt.output_mode = 1 | 2;
    }

    read_actions(action_file);
    read_map(map_file);
    path_change_dir_or_die(conf_dir);
    // Started actions are reaped by the system.  Not by ignoring SIGCHLD:
    // that would be inherited, and run-parts (or a script) could then
    // never wait for a child of its own.
    struct sigaction no_zombies {};
    no_zombies.sa_handler = SIG_DFL;
    no_zombies.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &no_zombies, nullptr);

    // Every numbered input device that opens, or the one -e file.
    std::vector<EventSource> sources;
    std::string first;
    for (unsigned i = 0;; i++) {
        std::string name =
            (opts & OPT_EVENT_FILE) ? event_file : "/dev/input/event" + std::to_string(i);
        if (first.empty())
            first = name;
        const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (sources.empty())
                msg_die_errno("%s", first.c_str());
            break;
        }
        sources.push_back({fd, {}});
        if (opts & OPT_EVENT_FILE)
            break;
    }

    pid_file_store(pid_file);
    const bool text = opts & OPT_EVENT_FILE;
    std::vector<struct pollfd> polls;
    while (!sources.empty()) {
        polls.clear();
        for (const EventSource &source : sources)
            polls.push_back({source.fd, POLLIN, 0});
        const int ready = poll(polls.data(), polls.size(), -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        for (size_t i = polls.size(); i-- > 0;) {
            const short got = polls[i].revents;
            bool keep = true;
            if (got & POLLIN)
                keep = read_source(sources[i], text);
            else if (got & (POLLERR | POLLHUP | POLLNVAL))
                keep = false;
            if (!keep) {
                close(sources[i].fd);
                sources.erase(sources.begin() + long(i));
            }
        }
    }
    pid_file_drop(pid_file);
    return 0;
}
