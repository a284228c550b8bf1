// ifup and ifdown: bring the logical interfaces of /etc/network/interfaces
// up and down.  A stanza names an interface, an address family and a
// method; the method expands its command templates with the stanza's
// options and runs them through the user's shell.  Configured interfaces
// are listed in /var/run/ifstate.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "applet.h"
#include "fdio.h"
#include "login.h"
#include "messages.h"
#include "misc.h"
#include "options.h"
#include "runtime.h"
#include "spawn.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// The letter i takes an argument and has no mask bit below: its value goes straight into the
// pointer that the applet passes to opt_parse_argv, which otherwise keeps the default path.
constexpr char OPTIONS[] = "anvfmi:";
enum : OptionMask {
    OPT_ALL = opt_bit(OPTIONS, 'a'),
    OPT_DRY_RUN = opt_bit(OPTIONS, 'n'),
    OPT_VERBOSE = opt_bit(OPTIONS, 'v'),
    OPT_FORCE = opt_bit(OPTIONS, 'f'),
    OPT_NO_MAPPINGS = opt_bit(OPTIONS, 'm'),
};

constexpr char STATE_FILE[] = "/var/run/ifstate";
// Serves both as the new contents of the state file and as a lock between runs, since update_state
// creates it with O_EXCL and then renames it over STATE_FILE. Both paths must stay on one file
// system for the rename to work.
constexpr char STATE_FILE_NEW[] = "/var/run/ifstate.new";

// Declared early because the operation type below takes a pointer to it. Executors and operations
// share one convention: nonzero is success and 0 is failure, the reverse of an exit code.
struct IfupStanza;
using IfupExecutor = int (*)(const char *command);
using IfupOperation = int (*)(IfupStanza *stanza, IfupExecutor executor);

// Both operations are called twice for a stanza, first with ifup_check_only and then with
// ifup_run_command. Anything they do outside the executor therefore happens in both passes, unless
// it is guarded by ifup_is_real_run.
struct IfupMethod {
    const char *name;
    IfupOperation up;
    IfupOperation down;
};

struct IfupFamily {
    const char *name;
    unsigned method_count;
    const IfupMethod *methods;
};

// The commands up, down, pre-up and post-down may occur several times in one stanza, so options
// are kept as a list in file order and not as a map. Other names are unique, which
// read_config_file enforces.
struct IfupOption {
    std::string name;
    std::string value;
};

// The family and method pointers refer to the constant tables below, so a stanza can be copied and
// destroyed without owning them. The iface field holds the logical name from the file, but the
// applet puts the physical name there while the stanza runs.
struct IfupStanza {
    const IfupFamily *family;
    const IfupMethod *method;
    std::string iface;
    std::vector<IfupOption> options;
};

// The script stays empty until a script line is read, and the parser uses that to detect a second
// one. The map lines are written to the script's standard input.
struct IfupMapping {
    std::vector<std::string> patterns;
    std::string script;
    std::vector<std::string> map_lines;
};

// Several stanzas may carry the same interface name, for instance one inet and one inet6, and the
// applet runs each of them. Names in autos are unique across the main file and all the files it
// sources.
struct IfupConfig {
    std::vector<std::string> autos;
    std::vector<IfupStanza> stanzas;
    std::vector<IfupMapping> mappings;
};

// The environment strings own the storage that ifup_run_command hands to execve, so the list must
// not change between building the pointer array and the exec.
struct IfupGlobals {
    OptionMask options;
    const char *start_path;   // PATH when the applet started, or NULL
    std::string shell;
    std::vector<std::string> environment;
};
// Made at first use and never destroyed: no code runs for it when any applet starts or exits.
constinit FirstUse<IfupGlobals> G{};

// ---- command running ----------------------------------------------------------------

int ifup_run_command(const char *command)
{
    // A dry run prints the command as a verbose run does, then reports success, so that callers go
    // on and print the commands that would follow.
    if (G->options & (OPT_VERBOSE | OPT_DRY_RUN))
        printf("%s\n", command);
    if (G->options & OPT_DRY_RUN)
        return 1;
    // The pointer array is built before vfork because the child shares the parent's memory and may
    // do nothing but exec or _exit. The command sees these entries alone, not the applet's own
    // environment.
    std::vector<char *> env;
    for (std::string &entry : G->environment)
        env.push_back(entry.data());
    env.push_back(nullptr);
    char *argv[4] = {G->shell.data(), const_cast<char *>("-c"), const_cast<char *>(command),
                     nullptr};
    // Flushing first keeps the printed command lines ahead of the command's own output when stdout
    // is buffered.
    fflush(nullptr);
    const pid_t pid = vfork();
    if (pid < 0) {
        msg_print_error_errno("vfork");
        return 0;
    }
    if (pid == 0) {
        execve(argv[0], argv, env.data());
        // Must be _exit: a plain exit would run the parent's exit handlers and flush its stdio
        // buffers from the shared memory. Code 127 is the shell's usual value for a command that
        // can't be started, and the parent sees it as a failure.
        _exit(127);
    }
    return spawn_wait_exit_code(pid) == 0;
}

// The checking executor: all variables were there, nothing runs.
int ifup_check_only(const char *)
{
    return 1;
}

// True only when commands are really started, which excludes both the checking pass and -n.
// Methods use it to skip waits that make sense only after a real command.
bool ifup_is_real_run(IfupExecutor executor)
{
    return executor == ifup_run_command && !(G->options & OPT_DRY_RUN);
}

// ---- template expansion -------------------------------------------------------------

const std::string *ifup_option_value(const IfupStanza *stanza, std::string_view name)
{
    for (const IfupOption &option : stanza->options)
        if (option.name == name)
            return &option.value;
    return nullptr;
}

// The value of a variable, or false when the stanza lacks it.
bool ifup_variable(const IfupStanza *stanza, std::string_view name, std::string &out)
{
    // These two names are answered before the options are searched, so an option called label in
    // the stanza can't replace the interface name. It also means that a [[ label %label%]] group
    // is never dropped.
    if (name == "iface" || name == "label") {
        out = stanza->iface;
        return true;
    }
    if (const std::string *value = ifup_option_value(stanza, name)) {
        out = *value;
        if (name == "hwaddress") {
            // "ether 02:00:..." gives the address; a lone word is the address.
            const char *text = out.c_str();
            const char *after = str_skip_blanks(str_skip_non_blanks(text));
            if (*after)
                out = after;
        }
        return true;
    }
    if (name == "bnmask") {
        const std::string *mask = ifup_option_value(stanza, "netmask");
        if (!mask)
            return false;
        struct in_addr address;
        if (inet_aton(mask->c_str(), &address) == 0) {
            out = "4294967295";
            return true;
        }
        const uint32_t bits = ntohl(address.s_addr);
        if (bits == 0)
            return false;
        const uint32_t inverted = ~bits;
        if ((inverted & (inverted + 1)) != 0) {
            out = "4294967295";
            return true;
        }
        out = std::to_string(bits_popcount32(bits));
        return true;
    }
    return false;
}

}  // namespace

// Expands one template and passes the result to the executor. %name% inserts a variable, [[ ]]
// encloses text that is dropped when a variable directly inside it is missing, and a backslash
// makes the next character literal. A missing variable outside any group gives 0 without calling
// the executor, which is how the checking pass finds incomplete stanzas.
int ifup_expand_and_run(const char *text, IfupStanza *stanza, IfupExecutor executor)
{
    constexpr int MAX_DEPTH = 9;
    std::string out;
    bool wrote = false;
    // Slot 0 stands for the text outside all groups, hence one more slot than the greatest depth.
    // Each start is the length of the output when the group opened.
    size_t group_start[MAX_DEPTH + 1];
    bool group_ok[MAX_DEPTH + 1];
    int depth = 0;
    group_ok[0] = true;
    for (const char *p = text; *p;) {
        if (p[0] == '[' && p[1] == '[') {
            if (depth == MAX_DEPTH)
                return 0;
            depth++;
            group_start[depth] = out.size();
            group_ok[depth] = true;
            p += 2;
        } else if (p[0] == ']' && p[1] == ']' && depth > 0) {
            // Cutting back to the start also removes the text of groups nested inside. The outer
            // group's own flag is untouched, so a dropped inner group does not drop the outer one.
            if (!group_ok[depth])
                out.resize(group_start[depth]);
            depth--;
            p += 2;
        } else if (*p == '%') {
            const char *end = strchr(p + 1, '%');
            if (!end)
                return 0;
            std::string value;
            if (ifup_variable(stanza, std::string_view(p + 1, size_t(end - p - 1)), value)) {
                out += value;
                wrote = true;
            } else {
                // Only the innermost open group is marked. At depth 0 this marks the whole
                // template, which then fails after the loop.
                group_ok[depth] = false;
            }
            p = end + 1;
        } else {
            if (*p == '\\' && p[1])
                p++;
            out += *p++;
            wrote = true;
        }
    }
    // The wrote flag is not reset when a group is dropped, so it tells a template that had
    // something in it from an empty one, which is refused here.
    if (depth != 0 || !group_ok[0] || !wrote)
        return 0;
    // All the text was in groups that were dropped. That counts as success with nothing to run, as
    // for the default route of a static stanza without a gateway.
    if (out.empty())
        return 1;
    return executor(out.c_str());
}

namespace {

int expand(const char *text, IfupStanza *stanza, IfupExecutor executor)
{
    return ifup_expand_and_run(text, stanza, executor);
}

// ---- methods ------------------------------------------------------------------------

int method_nothing(IfupStanza *, IfupExecutor)
{
    return 1;
}

bool iface_exists(const IfupStanza *stanza)
{
    return if_nametoindex(stanza->iface.c_str()) != 0;
}

// An interface that is already gone counts as down, in the checking pass too, so that ifdown can
// still finish the stanza and clear its state entry.
int interface_down(IfupStanza *stanza, IfupExecutor executor)
{
    if (!iface_exists(stanza))
        return 1;
    int ok = expand("ip addr flush dev %iface%[[ label %label%]]", stanza, executor);
    // The &= form runs the second command even when the first failed, so as much as possible is
    // taken down, while one failure still makes the result 0. In the checking pass it makes sure
    // that every template is examined.
    ok &= expand("ip link set %iface% down", stanza, executor);
    return ok;
}

int wvdial_up(IfupStanza *s, IfupExecutor e)
{
    // The bare -- ends the daemon tool's own options, so the provider reaches wvdial. The pid file
    // path must match the one in wvdial_down, which finds the process through it.
    return expand("start-stop-daemon --start -x wvdial -p /var/run/wvdial.%iface% -b -m "
                  "--[[ %provider%]]", s, e);
}

int wvdial_down(IfupStanza *s, IfupExecutor e)
{
    return expand("start-stop-daemon --stop -x wvdial -p /var/run/wvdial.%iface% -s 2", s, e);
}

int ppp_up(IfupStanza *s, IfupExecutor e)
{
    return expand("pon[[ %provider%]]", s, e);
}

int ppp_down(IfupStanza *s, IfupExecutor e)
{
    return expand("poff[[ %provider%]]", s, e);
}

int static_up(IfupStanza *s, IfupExecutor e)
{
    int ok = expand("ip addr add %address%/%bnmask%[[ broadcast %broadcast%]] dev %iface%"
                    "[[ peer %pointopoint%]][[ label %label%]]", s, e);
    ok &= expand("ip link set[[ mtu %mtu%]][[ addr %hwaddress%]] %iface% up", s, e);
    ok &= expand("[[ip route add default via %gateway% dev %iface%[[ metric %metric%]]]]", s, e);
    return ok;
}

int bootp_up(IfupStanza *s, IfupExecutor e)
{
    return expand("bootpc[[ --bootfile %bootfile%]] --dev %iface%[[ --server %server%]]"
                  "[[ --hwaddr %hwaddr%]] --returniffail --serverbcast", s, e);
}

int dhcp_up(IfupStanza *s, IfupExecutor e)
{
    // Unlike the static method this stops at the first failure, since the client can't get a lease
    // over a link that is not up.
    if (!expand("ip link set[[ addr %hwaddress%]] %iface% up", s, e))
        return 0;
    return expand("zdhcpc -R -n -p /var/run/zdhcpc.%iface%.pid -i %iface%"
                  "[[ -x hostname:%hostname%]][[ -c %client%]][[ -s %script%]]"
                  "[[ %zdhcpc_opts%]]", s, e);
}

int dhcp_down(IfupStanza *s, IfupExecutor e)
{
    // Uses the pid file named in dhcp_up, so the two paths must change together. When the file is
    // absent the command fails and the method returns 0, but the interface is still taken down
    // below.
    int ok = expand("test -f /var/run/zdhcpc.%iface%.pid && "
                    "kill `cat /var/run/zdhcpc.%iface%.pid` 2>/dev/null", s, e);
    // The client releases and runs its script before the addresses go.
    if (ifup_is_real_run(e))
        usleep(100000);
    ok &= interface_down(s, e);
    return ok;
}

int loopback_up(IfupStanza *s, IfupExecutor e)
{
    int ok = expand("ip addr add 127.0.0.1/8 dev %iface%", s, e);
    ok &= expand("ip link set %iface% up", s, e);
    return ok;
}

int loopback_down(IfupStanza *s, IfupExecutor e)
{
    int ok = expand("ip addr flush dev %iface%", s, e);
    ok &= expand("ip link set %iface% down", s, e);
    return ok;
}

int v4tunnel_up(IfupStanza *s, IfupExecutor e)
{
    // The tunnel device is created here, so the commands after it depend on this one. Only the
    // endpoint is required; local and ttl are optional groups.
    int ok = expand("ip tunnel add %iface% mode sit remote %endpoint%[[ local %local%]]"
                    "[[ ttl %ttl%]]", s, e);
    ok &= expand("ip link set %iface% up", s, e);
    // The netmask is inserted as written, without the conversion that bnmask does, so the stanza
    // has to give a prefix length such as 64.
    ok &= expand("ip addr add %address%/%netmask% dev %iface%", s, e);
    ok &= expand("[[ip route add ::/0 via %gateway% dev %iface%]]", s, e);
    return ok;
}

int v4tunnel_down(IfupStanza *s, IfupExecutor e)
{
    return expand("ip tunnel del %iface%", s, e);
}

int static6_up(IfupStanza *s, IfupExecutor e)
{
    int ok = expand("ip addr add %address%/%netmask% dev %iface%[[ label %label%]]", s, e);
    ok &= expand("ip link set[[ mtu %mtu%]][[ addr %hwaddress%]] %iface% up", s, e);
    // The metric belongs to the route: without a gateway neither is run.
    ok &= expand("[[ip route add ::/0 via %gateway% dev %iface%[[ metric %metric%]]]]", s, e);
    return ok;
}

int static6_down(IfupStanza *s, IfupExecutor e)
{
    // The same rule as in interface_down: an absent interface is already down.
    if (!iface_exists(s))
        return 1;
    return expand("ip link set %iface% down", s, e);
}

int loopback6_up(IfupStanza *s, IfupExecutor e)
{
    int ok = expand("ip addr add ::1 dev %iface%", s, e);
    ok &= expand("ip link set %iface% up", s, e);
    return ok;
}

int loopback6_down(IfupStanza *s, IfupExecutor e)
{
    return expand("ip link set %iface% down", s, e);
}

// The name in each row is the fourth word of an iface line. A new method needs only a row here, as
// the count in FAMILIES is computed from the array size.
const IfupMethod INET_METHODS[] = {
    {"manual", method_nothing, method_nothing},
    {"wvdial", wvdial_up, wvdial_down},
    {"ppp", ppp_up, ppp_down},
    {"static", static_up, interface_down},
    {"bootp", bootp_up, interface_down},
    {"dhcp", dhcp_up, dhcp_down},
    {"loopback", loopback_up, loopback_down},
};
const IfupMethod INET6_METHODS[] = {
    {"v4tunnel", v4tunnel_up, v4tunnel_down},
    {"static", static6_up, static6_down},
    {"manual", method_nothing, method_nothing},
    {"loopback", loopback6_up, loopback6_down},
};
const IfupMethod LINK_METHODS[] = {
    {"none", method_nothing, method_nothing},
};
// The count for link is written by hand and must follow LINK_METHODS when that table grows.
const IfupFamily FAMILIES[] = {
    {"inet", sizeof INET_METHODS / sizeof INET_METHODS[0], INET_METHODS},
    {"inet6", sizeof INET6_METHODS / sizeof INET6_METHODS[0], INET6_METHODS},
    {"link", 1, LINK_METHODS},
};

// ---- configuration ------------------------------------------------------------------

std::vector<std::string> split_words(const char *line)
{
    std::vector<std::string> words;
    const char *p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        if (!*p)
            break;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
        words.emplace_back(start, size_t(p - start));
    }
    return words;
}

// The text after the line's first word and the blanks that follow it,
// without trailing white space.
std::string rest_after_first_word(const char *line)
{
    // Keeps the blanks inside the text as they are, which joining the result of split_words would
    // not. For "up echo a  b" it gives "echo a  b".
    std::string rest = str_skip_blanks(str_skip_non_blanks(str_skip_blanks(line)));
    while (!rest.empty() && isspace(static_cast<unsigned char>(rest.back())))
        rest.pop_back();
    return rest;
}

enum class Context { none, iface, mapping };

// Declared ahead because the two readers call each other: a file can source a directory, whose
// files can source more.
void read_config_file(const char *path, IfupConfig *config);

void read_config_dir(const char *path, IfupConfig *config)
{
    DIR *dir = dir_open_or_die(path);
    // The names are collected and the directory closed before any file is read, so nested
    // source-dir lines don't pile up open directories. Files are read in the order readdir returns
    // them, which is not sorted.
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string &name : names) {
        char *full = path_join_or_die(path, name.c_str());
        read_config_file(full, config);
        free(full);
    }
}

// Parses one file into the shared config. An iface or mapping line opens a block, and the context
// decides which block the following option lines belong to. Malformed input ends the program
// through msg_die, so no interface has been touched when the configuration is bad.
void read_config_file(const char *path, IfupConfig *config)
{
    FILE *f = stdio_open_read_or_die(path);
    Context context = Context::none;
    while (char *raw = stdio_read_line(f)) {
        std::string line = raw;
        free(raw);
        // Continuation lines are joined before the comment test, so a comment ending in a
        // backslash also takes in the next line. At end of file the backslash is simply dropped.
        while (!line.empty() && line.back() == '\\') {
            line.pop_back();
            char *more = stdio_read_line(f);
            if (!more)
                break;
            line += more;
            free(more);
        }
        const std::vector<std::string> words = split_words(line.c_str());
        if (words.empty() || words[0][0] == '#')
            continue;
        const std::string &first = words[0];
        const char *text = line.c_str();
        if (first == "mapping") {
            IfupMapping mapping;
            mapping.patterns.assign(words.begin() + 1, words.end());
            config->mappings.push_back(std::move(mapping));
            context = Context::mapping;
        } else if (first == "iface") {
            // Exactly four words: iface, the name, the family and the method.
            if (words.size() < 4)
                msg_die("too few parameters for line \"%s\"", text);
            if (words.size() > 4)
                msg_die("too many parameters \"%s\"", text);
            const IfupFamily *family = nullptr;
            for (const IfupFamily &f2 : FAMILIES)
                if (words[2] == f2.name)
                    family = &f2;
            if (!family)
                msg_die("unknown address type \"%s\"", words[2].c_str());
            const IfupMethod *method = nullptr;
            for (unsigned i = 0; i < family->method_count; i++)
                if (words[3] == family->methods[i].name)
                    method = &family->methods[i];
            if (!method)
                msg_die("unknown method \"%s\"", words[3].c_str());
            config->stanzas.push_back(IfupStanza{family, method, words[1], {}});
            context = Context::iface;
        } else if (first == "auto") {
            for (size_t i = 1; i < words.size(); i++) {
                for (const std::string &name : config->autos)
                    if (name == words[i])
                        msg_die("interface declared auto twice \"%s\"", text);
                config->autos.push_back(words[i]);
            }
            // An auto line closes the current block, so an option line right after it is refused
            // as misplaced.
            context = Context::none;
        } else if (first.compare(0, 10, "source-dir") == 0) {
            if (words.size() > 1)
                read_config_dir(words[1].c_str(), config);
        } else if (first == "source") {
            if (words.size() > 1)
                read_config_file(words[1].c_str(), config);
        } else if (context == Context::iface) {
            const std::string rest = rest_after_first_word(text);
            if (rest.empty())
                msg_die("option with empty value \"%s\"", text);
            std::string name = first;
            // The two spellings are merged before storing, so up and post-up commands run as one
            // sequence in file order, and likewise down and pre-down.
            if (name == "post-up")
                name = "up";
            else if (name == "pre-down")
                name = "down";
            IfupStanza &stanza = config->stanzas.back();
            if (name != "up" && name != "down" && name != "pre-up" && name != "post-down")
                for (const IfupOption &option : stanza.options)
                    if (option.name == name)
                        msg_die("duplicate option \"%s\"", text);
            stanza.options.push_back(IfupOption{name, rest});
        } else if (context == Context::mapping) {
            IfupMapping &mapping = config->mappings.back();
            if (first == "script" && words.size() > 1) {
                if (!mapping.script.empty())
                    msg_die("duplicate script in mapping \"%s\"", text);
                mapping.script = words[1];
            } else if (first == "map" && words.size() > 1) {
                // The rest of the line: map lines are usually pairs.
                mapping.map_lines.push_back(rest_after_first_word(text));
            } else {
                msg_die("misplaced option \"%s\"", text);
            }
        } else {
            msg_die("misplaced option \"%s\"", text);
        }
    }
    // The read loop ends the same way at end of file and on an error, so the two are told apart
    // here. Otherwise a partly read file would pass as complete.
    if (ferror(f))
        msg_die("%s: I/O error", path);
    fclose(f);
}

}  // namespace

// Adds the file's contents to config, or to a new object when config is NULL. The caller owns the
// object returned and deletes it.
IfupConfig *ifup_read_config(const char *path, IfupConfig *config)
{
    if (!config)
        config = new IfupConfig();
    read_config_file(path, config);
    return config;
}

namespace {

// ---- environment and phases ---------------------------------------------------------

std::string env_name(std::string_view name)
{
    // Dashes become underscores, letters are made upper case, and characters outside letters,
    // digits and underscore are dropped. So bridge-ports becomes BRIDGE_PORTS, which
    // set_environment exports as IF_BRIDGE_PORTS.
    std::string out;
    for (char c : name) {
        if (c == '-')
            out += '_';
        else if (isalnum(static_cast<unsigned char>(c)) || c == '_')
            out += char(toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Rebuilds the environment for the commands that follow, so it has to run before each phase. The
// method's own commands run with the values of the phase before them, for example PHASE=pre-up
// when going up. The command options are left out, since they are not settings.
void set_environment(const IfupStanza *stanza, const char *mode, const char *phase)
{
    G->environment.clear();
    for (const IfupOption &option : stanza->options) {
        if (option.name == "up" || option.name == "down" || option.name == "pre-up" ||
            option.name == "post-down")
            continue;
        G->environment.push_back("IF_" + env_name(option.name) + "=" + option.value);
    }
    G->environment.push_back("IFACE=" + stanza->iface);
    G->environment.push_back(std::string("ADDRFAM=") + stanza->family->name);
    G->environment.push_back(std::string("METHOD=") + stanza->method->name);
    G->environment.push_back(std::string("MODE=") + mode);
    G->environment.push_back(std::string("PHASE=") + phase);
    if (G->start_path)
        G->environment.push_back(std::string("PATH=") + G->start_path);
}

// The stanza's commands for option name, then the phase's run-parts
// directory.
int run_phase(const IfupStanza *stanza, const char *option, const char *directory)
{
    // Commands run in file order, and the first failure ends the phase before the run-parts
    // directory is reached. They go to the shell as written, with no template expansion.
    for (const IfupOption &o : stanza->options)
        if (o.name == option && !ifup_run_command(o.value.c_str()))
            return 0;
    std::string command = std::string("run-parts /etc/network/if-") + directory + ".d";
    return ifup_run_command(command.c_str());
}

// STANZA_MISSING means that the checking pass failed and nothing was run. STANZA_FAILED means that
// a real command failed, perhaps after others had already taken effect.
enum StanzaResult { STANZA_FAILED, STANZA_OK, STANZA_MISSING };

StanzaResult stanza_up(IfupStanza *stanza)
{
    // The dry pass goes through every template first, so an incomplete stanza is refused before
    // its pre-up commands run.
    if (!stanza->method->up(stanza, ifup_check_only))
        return STANZA_MISSING;
    set_environment(stanza, "start", "pre-up");
    if (!run_phase(stanza, "pre-up", "pre-up"))
        return STANZA_FAILED;
    if (!stanza->method->up(stanza, ifup_run_command))
        return STANZA_FAILED;
    set_environment(stanza, "start", "post-up");
    return run_phase(stanza, "up", "up") ? STANZA_OK : STANZA_FAILED;
}

StanzaResult stanza_down(IfupStanza *stanza)
{
    // The mirror of stanza_up: the down commands run while the interface is still configured, and
    // the post-down ones after the method has taken it down.
    if (!stanza->method->down(stanza, ifup_check_only))
        return STANZA_MISSING;
    set_environment(stanza, "stop", "pre-down");
    if (!run_phase(stanza, "down", "down"))
        return STANZA_FAILED;
    if (!stanza->method->down(stanza, ifup_run_command))
        return STANZA_FAILED;
    set_environment(stanza, "stop", "post-down");
    return run_phase(stanza, "post-down", "post-down") ? STANZA_OK : STANZA_FAILED;
}

// ---- mappings -----------------------------------------------------------------------

// Runs the mapping script with the physical name; its first output line
// (trailing white space removed) when it exits 0, else the physical name.
std::string run_mapping(const IfupMapping &mapping, const std::string &physical)
{
    int to_child[2], from_child[2];
    fd_pipe_or_die(to_child);
    fd_pipe_or_die(from_child);
    fflush(nullptr);
    const pid_t pid = spawn_fork_or_die();
    if (pid == 0) {
        // The child must close its copy of the write end, or the script would never see the end of
        // its input.
        close(to_child[1]);
        close(from_child[0]);
        fd_move_or_die(to_child[0], 0);
        fd_move_or_die(from_child[1], 1);
        char *argv[3] = {const_cast<char *>(mapping.script.c_str()),
                         const_cast<char *>(physical.c_str()), nullptr};
        spawn_exec_or_die(argv);
    }
    close(to_child[0]);
    // Without this the read below would not end, since the parent itself would still hold a write
    // end of the pipe.
    close(from_child[1]);
    // A script that does not read its input must not end us.
    struct sigaction ignore {}, saved {};
    // Set after the fork on purpose: an ignored signal stays ignored across exec, and the script
    // should keep the normal behaviour. The old action is restored once the lines are written.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    for (const std::string &line : mapping.map_lines) {
        std::string text = line + "\n";
        if (fd_write_all(to_child[1], text.data(), text.size()) < 0)
            break;
    }
    // Closing gives the script the end of its input. It must come before the read, as a script
    // that reads to the end would otherwise wait for us while we wait for it.
    close(to_child[1]);
    sigaction(SIGPIPE, &saved, nullptr);
    size_t limit = 64 * 1024;
    char *output = fd_read_whole_alloc(from_child[0], &limit);
    // Closed before the wait, so that a script still writing beyond the limit gets a broken pipe
    // and does not block for ever.
    close(from_child[0]);
    std::string result = physical;
    if (spawn_wait_exit_code(pid) == 0 && output) {
        std::string first(output, strcspn(output, "\n"));
        while (!first.empty() && isspace(static_cast<unsigned char>(first.back())))
            first.pop_back();
        result = first;
    }
    free(output);
    return result;
}

// ---- the state file -----------------------------------------------------------------

std::vector<std::string> read_state()
{
    std::vector<std::string> lines;
    FILE *f = fopen(STATE_FILE, "r");
    // A state file that can't be opened is taken as empty, which is the normal case before the
    // first ifup.
    if (!f)
        return lines;
    while (char *line = stdio_read_line(f)) {
        // Each entry has the form physical=logical and ends at the first blank, so anything after
        // it is lost when the file is written again.
        line[strcspn(line, " \t\n")] = '\0';
        lines.emplace_back(line);
        free(line);
    }
    fclose(f);
    return lines;
}

// The index of PHYS's line, or -1.
int state_find(const std::vector<std::string> &lines, const std::string &physical)
{
    // The = right after the name is required, so eth1 does not match a line for eth10.
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].compare(0, physical.size(), physical) == 0 &&
            lines[i].size() > physical.size() && lines[i][physical.size()] == '=')
            return int(i);
    return -1;
}

// Sets the entry of physical to logical, or removes it when logical is NULL.
void update_state(const std::string &physical, const std::string *logical)
{
    int fd = -1;
    // Waits while another run holds the new file, sleeping 0, 1, 2 and so on up to 30 ms, about
    // 465 ms in all. An error other than EEXIST ends the loop at once.
    for (int attempt = 0; attempt < 32; attempt++) {
        fd = open(STATE_FILE_NEW, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST)
            break;
        if (attempt < 31)
            usleep(useconds_t(attempt) * 1000);
    }
    if (fd < 0 && errno == EEXIST) {
        // Still there after the waits: left by a run that died.  It is
        // removed and made anew, never opened as it is (a link put there
        // would lead the state elsewhere).
        unlink(STATE_FILE_NEW);
        fd = open(STATE_FILE_NEW, O_WRONLY | O_CREAT | O_EXCL, 0666);
    }
    if (fd < 0)
        msg_die_errno("can't open '%s'", STATE_FILE_NEW);
    // Read only after the new file is created, so changes from a run that has just finished are
    // included and not overwritten.
    std::vector<std::string> lines = read_state();
    const int at = state_find(lines, physical);
    if (logical) {
        std::string entry = physical + "=" + *logical;
        if (at >= 0)
            lines[size_t(at)] = entry;
        else
            lines.push_back(entry);
    } else if (at >= 0) {
        lines.erase(lines.begin() + at);
    }
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    fd_write_all_or_die(fd, text.data(), text.size());
    fd_close_or_die(fd);
    // The rename replaces the old file in one step, so readers see either the old or the new list,
    // and it also releases the lock.
    path_rename_or_die(STATE_FILE_NEW, STATE_FILE);
}

}  // namespace

int ifupdown_applet(int /*argc*/, char **argv)
{
    *G = IfupGlobals();
    const char *interfaces = "/etc/network/interfaces";
    G->options = opt_parse_argv(argv, OPTIONS, &interfaces);
    // The third letter tells the two applets apart: u in ifup, d in ifdown. The first two tests
    // keep the index inside a shorter name.
    const bool up = g_rt.applet_name[0] && g_rt.applet_name[1] && g_rt.applet_name[2] == 'u';
    argv += optind;
    // Both sides are equal when there are neither names nor -a, and when both are given. Exactly
    // one of them is required.
    if (!*argv == !(G->options & OPT_ALL))
        applet_print_usage_exit();
    G->start_path = getenv("PATH");
    G->shell = pw_current_shell_path();

    IfupConfig *config = ifup_read_config(interfaces, nullptr);
    std::vector<std::string> targets;
    if (G->options & OPT_ALL)
        targets = config->autos;
    else
        for (; *argv; argv++)
            targets.emplace_back(*argv);

    int status = 0;
    for (const std::string &target : targets) {
        std::string physical = target, logical = target;
        // A target such as eth0=home means the physical interface eth0 set up with the stanza
        // called home. Without = both names are the same.
        if (const size_t eq = target.find('='); eq != std::string::npos) {
            physical = target.substr(0, eq);
            logical = target.substr(eq + 1);
        }
        if (!(G->options & OPT_FORCE)) {
            // The state is read anew for each target because update_state may have changed it.
            // With "ifup eth0 eth0" the second one is found configured and skipped, which does not
            // change the exit status.
            const bool configured = state_find(read_state(), physical) >= 0;
            if (up && configured) {
                msg_print_error("interface %s already configured", physical.c_str());
                continue;
            }
            if (!up && !configured) {
                msg_print_error("interface %s not configured", physical.c_str());
                continue;
            }
        }
        if (up && !(G->options & OPT_NO_MAPPINGS)) {
            // Mappings are applied in file order, and each result becomes the name that the next
            // mapping's patterns are tested against. The script itself is always given the
            // physical name.
            for (const IfupMapping &mapping : config->mappings) {
                bool matched = false;
                for (const std::string &pattern : mapping.patterns)
                    if (fnmatch(pattern.c_str(), logical.c_str(), 0) == 0) {
                        matched = true;
                        break;
                    }
                if (!matched)
                    continue;
                if (G->options & OPT_VERBOSE)
                    printf("Running mapping script %s on %s\n", mapping.script.c_str(),
                           logical.c_str());
                logical = run_mapping(mapping, physical);
            }
        }
        bool found = false, okay = true;
        for (IfupStanza &stanza : config->stanzas) {
            if (stanza.iface != logical)
                continue;
            found = true;
            const std::string saved = stanza.iface;
            // The templates and IFACE take the name from the stanza, so the physical one is put in
            // for the run. The logical name is restored afterwards because later targets look
            // stanzas up by it.
            stanza.iface = physical;
            const StanzaResult result = up ? stanza_up(&stanza) : stanza_down(&stanza);
            stanza.iface = saved;
            if (result == STANZA_MISSING)
                msg_print_error("don't have all variables for %s/%s", logical.c_str(),
                                stanza.family->name);
            if (result != STANZA_OK)
                okay = false;
        }
        if (G->options & OPT_VERBOSE)
            printf("\n");
        // With -f an unknown interface is not an error and goes on to the state update, so its
        // entry can still be added or removed.
        if (!found && !(G->options & OPT_FORCE)) {
            msg_print_error("ignoring unknown interface %s", logical.c_str());
            status = 1;
            continue;
        }
        if (!okay)
            status = 1;
        if (G->options & OPT_DRY_RUN)
            continue;
        // An entry is written only after a fully successful ifup. A failed ifup, and ifdown
        // whatever its result, removes the entry, so that ifup can be tried again without -f.
        update_state(physical, up && okay ? &logical : nullptr);
    }
    delete config;
    return status;
}
