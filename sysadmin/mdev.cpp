// mdev: keeps the device nodes under /dev in step with the kernel, as the
// hotplug helper (one event from the environment), as a scanner of
// /sys/dev (-s) or as a daemon on the uevent socket (-d); uevent: runs a
// program for every kernel uevent, or prints them.
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "applet.h"
#include "config.h"
#include "fdio.h"
#include "messages.h"
#include "misc.h"
#include "modes.h"
#include "options.h"
#include "sockaddr.h"
#include "spawn.h"
#include "strutil.h"
#include "treewalk.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// Size of the one path buffer that mdev_applet allocates and passes around. It has to hold the
// 4097 bytes mdev_handle_event may write and the 4064 bytes, NUL included, of mdev_scan_file.
constexpr size_t MDEV_BUFFER_SIZE = 4224;
constexpr int NETLINK_UEVENT = 15;

// One NAME=regex; condition in front of a rule. The list, its names and its compiled expressions
// belong to the rule and go in mdev_rule_free.
struct MdevEnvMatch {
    MdevEnvMatch *next;
    char *name;
    regex_t regex;
};

// One configuration line, or the built-in default. The struct has no destructor and a copy shares
// the texts and the compiled regex, so only one of the copies may ever reach mdev_rule_free.
struct MdevRule {
    // Set by a leading '-': after this rule has been applied, mdev_apply_rules goes on to later
    // rules instead of stopping.
    uint8_t keep_matching;
    uint8_t regex_valid;
    uint8_t is_default;
    uint32_t mode;
    // -1 when the rule has no @maj,min condition; mdev_rule_matches then uses the regex. The minor
    // range includes both ends.
    int32_t major;
    uint32_t minor_first, minor_last;
    uint32_t uid, gid;
    char *env_name;
    // Still starts with its kind: '=' renames, '>' renames and leaves a link under the old name,
    // '!' makes no node.
    char *rename;
    char *command;
    regex_t regex;
    MdevEnvMatch *env;
};

// State shared by all the mdev functions. Rules are read from the file on demand: with caching
// they collect in cache and are replayed for each device, without it the single slot in rule is
// reused for every line.
struct MdevState {
    dev_t root_device;
    bool have_root;
    int verbose;
    char *subsystem;
    // The very string that putenv put into the environment, so it must stay allocated until
    // SUBSYSTEM is unset.
    char *subsystem_entry;
    const char *config_path;
    ConfigReader *reader;
    bool caching;
    std::vector<MdevRule> *cache;
    // Index of the next cached rule to hand out; mdev_apply_rules sets it back to 0 for every
    // device.
    size_t cache_next;
    // True once the default rule, which follows the last line of the file, has been handed out.
    bool file_done;
    MdevRule rule;
};
MdevState g_mdev;

// Forgets the current rule without freeing anything, which is right only when it owns nothing or
// its texts have passed to the cache.
void mdev_rule_reset()
{
    g_mdev.rule = {};
    g_mdev.rule.mode = 0660;
    g_mdev.rule.major = -1;
}

void mdev_rule_free()
{
    MdevRule &r = g_mdev.rule;
    free(r.env_name);
    free(r.rename);
    free(r.command);
    // regex is compiled only for rules without @maj,min, and regfree on one that was never
    // compiled is undefined.
    if (r.regex_valid)
        regfree(&r.regex);
    while (r.env) {
        MdevEnvMatch *next = r.env->next;
        free(r.env->name);
        regfree(&r.env->regex);
        free(r.env);
        r.env = next;
    }
    mdev_rule_reset();
}

const char *mdev_timestamp()
{
    // Static storage: the next call overwrites the text, so use one result before asking for
    // another.
    static char buffer[16];
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm tm;
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &tm);
    snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d.%06u", tm.tm_hour, tm.tm_min, tm.tm_sec,
             unsigned(now.tv_usec));
    return buffer;
}

// Makes path and every directory above it: "bus/usb/001" gives bus, bus/usb and bus/usb/001. mkdir
// errors are ignored, since some of these directories usually exist. It leaves the umask at 0, the
// value mdev_applet sets and the node modes depend on.
void mdev_make_parent_dirs(const char *path)
{
    umask(022);
    char *copy = str_dup_or_die(path);
    // Starts after the first character so that a leading '/' is not cut down to an empty path.
    for (char *p = copy + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        mkdir(copy, 0755);
        *p = '/';
    }
    mkdir(copy, 0755);
    free(copy);
    umask(0);
}

// The directory part of path made (path itself is a file to come).
void mdev_make_dirs_for(const char *path)
{
    // "snd/timer" makes snd; a bare name, or one directly under the root, needs no directory.
    const char *slash = strrchr(path, '/');
    if (!slash || slash == path)
        return;
    char *dir = str_dup_n_or_die(path, size_t(slash - path));
    mdev_make_parent_dirs(dir);
    free(dir);
}

// Parses one configuration line into g_mdev.rule; false when the line is
// bad (reported, nothing left behind).
bool mdev_parse_line(char **tokens, int line)
{
    // Frees what the previous line left in the slot, so an uncached rule from mdev_next_rule lasts
    // only until the next call.
    mdev_rule_free();
    MdevRule &r = g_mdev.rule;
    char *p = tokens[0];
    if (*p == '-') {
        r.keep_matching = 1;
        p++;
    }
    // Leading NAME=regex; conditions.
    for (;;) {
        char *after = str_skip_identifier(p);
        char *semicolon = strchr(p, ';');
        // An identifier, '=' and a later ';' make a condition, as in "SUBSYSTEM=block;sd.*".
        // Anything else ends the loop and is taken as the device part of the rule.
        if (after == p || *after != '=' || !semicolon || semicolon < after)
            break;
        auto *m = static_cast<MdevEnvMatch *>(mem_alloc_zeroed_or_die(sizeof(MdevEnvMatch)));
        m->name = str_dup_n_or_die(p, size_t(after - p));
        *semicolon = '\0';
        // The ';' is a NUL for the moment so that the expression ends there; a condition's regex
        // therefore cannot contain a ';'.
        re_compile_or_die(&m->regex, after + 1, REG_EXTENDED);
        *semicolon = ';';
        // Prepending reverses the order, which does not matter because all conditions must hold.
        m->next = r.env;
        r.env = m;
        p = semicolon + 1;
    }
    if (*p == '@') {
        unsigned major, minor, last;
        const int n = sscanf(p + 1, "%u,%u-%u", &major, &minor, &last);
        // "@8,0-15" sets three numbers, "@8,0" two, which makes a range of one minor. A major that
        // turns negative as an int is refused, because a negative major means that there is no
        // such condition.
        if (n < 2 || int(major) < 0) {
            msg_print_error("bad @maj,min on line %d", line);
            goto bad;
        }
        r.major = int32_t(major);
        r.minor_first = minor;
        r.minor_last = n == 3 ? last : minor;
    } else {
        char *pattern = p;
        // "$NAME=regex" tests an environment variable in place of the device name.
        if (*p == '$') {
            char *eq = strchr(p, '=');
            if (!eq) {
                msg_print_error("bad $envvar=regex on line %d", line);
                goto bad;
            }
            r.env_name = str_dup_n_or_die(p + 1, size_t(eq - p - 1));
            pattern = eq + 1;
        }
        re_compile_or_die(&r.regex, pattern, REG_EXTENDED);
        // Set only after the compile, as mdev_rule_free relies on it.
        r.regex_valid = 1;
    }
    {
        OwnerIds ids;
        if (!pw_parse_user_group(&ids, tokens[1])) {
            msg_print_error("unknown user/group '%s' on line %d", tokens[1], line);
            goto bad;
        }
        r.uid = ids.uid;
        r.gid = ids.gid;
    }
    r.mode = mode_parse_spec(tokens[2], 0660);
    if (r.mode == MODE_INVALID) {
        // The parser's error value would read as mode 07777.
        msg_print_error("bad mode on line %d", line);
        goto bad;
    }
    // The last token is the rest of the line: "=disk/%1 @/bin/hook" gives the rename "=disk/%1"
    // and the command "@/bin/hook".
    if (tokens[3]) {
        char *q = tokens[3];
        if (*q == '>' || *q == '=' || *q == '!') {
            char *end = str_skip_non_blanks(q);
            r.rename = str_dup_n_or_die(q, size_t(end - q));
            q = str_skip_blanks(end);
        }
        if (*q) {
            // The first character says when the command runs: '@' on add, '$' on remove, '*' on
            // any action.
            if (*q != '$' && *q != '@' && *q != '*') {
                msg_print_error("bad line %u", unsigned(line));
                goto bad;
            }
            r.command = str_dup_or_die(q);
        }
    }
    return true;
bad:
    mdev_rule_free();
    return false;
}

// The next rule for the current device, or NULL after the default one.
const MdevRule *mdev_next_rule(int *line)
{
    // Replays the rules read so far. Once they run out, reading goes on where an earlier device
    // stopped, so the file is read only as far as some device needed. The returned pointer into
    // the vector may dangle after the next call, which can make the vector grow.
    if (g_mdev.caching && g_mdev.cache_next < g_mdev.cache->size()) {
        *line = -1;
        return &(*g_mdev.cache)[g_mdev.cache_next++];
    }
    if (g_mdev.file_done && !g_mdev.caching)
        return nullptr;
    if (g_mdev.config_path) {
        g_mdev.reader = cfg_reader_open_with(g_mdev.config_path, stdio_open_read);
        // Cleared so that the file is opened just once in the life of the process; a daemon
        // therefore does not notice later edits.
        g_mdev.config_path = nullptr;
    }
    if (g_mdev.reader) {
        char *tokens[4];
        while (cfg_read_tokens(g_mdev.reader, tokens,
                               CFG_SKIP_DELIMITER_RUNS | CFG_TRIM_DELIMITERS | CFG_REST_OF_LINE |
                                   cfg_token_counts(3, 4),
                               "# \t")) {
            *line = int(g_mdev.reader->line_number);
            if (!mdev_parse_line(tokens, *line))
                continue;
            if (g_mdev.caching) {
                g_mdev.cache->push_back(g_mdev.rule);
                mdev_rule_reset();  // the cache owns the texts now
                // Steps past the rule just added, or the next call would hand it out again.
                g_mdev.cache_next = g_mdev.cache->size();
                return &g_mdev.cache->back();
            }
            return &g_mdev.rule;
        }
        cfg_reader_close(g_mdev.reader);
        g_mdev.reader = nullptr;
    }
    if (g_mdev.file_done)
        return nullptr;
    g_mdev.file_done = true;
    // The default rule is an empty one: mode 0660, owner and group 0, no rename and no command. It
    // owns no texts, so its cached copy needs no reset of the slot.
    mdev_rule_free();
    g_mdev.rule.is_default = 1;
    *line = 0;
    if (g_mdev.caching) {
        g_mdev.cache->push_back(g_mdev.rule);
        g_mdev.cache_next = g_mdev.cache->size();
        return &g_mdev.cache->back();
    }
    return &g_mdev.rule;
}

// Reads up to size - 1 bytes of dir/name; -1 when it cannot be read.
ssize_t mdev_read_sys_file(char *buffer, size_t size, const char *dir, const char *name)
{
    char *path = path_join_or_die(dir, name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    free(path);
    if (fd < 0)
        return -1;
    const ssize_t n = fd_read_retry(fd, buffer, size - 1);
    close(fd);
    // The buffer ends up as a valid string even when the read fails; one byte was kept free for
    // the NUL.
    buffer[n > 0 ? n : 0] = '\0';
    return n;
}

// The new name of a '=' or '>' field with %N replaced by submatch N.
char *mdev_expand_name(const char *field, const char *matched, const regmatch_t *sub)
{
    std::string out;
    for (const char *p = field; *p; p++) {
        if (*p == '%' && p[1] >= '0' && p[1] <= '9') {
            const regmatch_t &m = sub[p[1] - '0'];
            // Without a matched text (default and @maj,min rules) or for an unused group, %N stays
            // as written. With "sd([a-z])([0-9])" and the device sda1, "disk/%1/%2" becomes
            // "disk/a/1", and %0 is the whole name.
            if (!matched || m.rm_so < 0) {
                out.append(p, 2);
            } else {
                out.append(matched + m.rm_so, size_t(m.rm_eo - m.rm_so));
            }
            p++;
            continue;
        }
        out += *p;
    }
    return str_dup_or_die(out.c_str());
}

// Tests the environment conditions first, then either the device numbers or the regex. When the
// regex matched, *matched and sub let mdev_expand_name fill in the submatches; in the other cases
// *matched stays null.
bool mdev_rule_matches(const MdevRule &r, const char *device_name, int major, int minor,
                       regmatch_t *sub, const char **matched)
{
    for (MdevEnvMatch *m = r.env; m; m = m->next) {
        const char *value = getenv(m->name);
        if (!value || regexec(&m->regex, value, 0, nullptr, 0) != 0)
            return false;
    }
    for (int i = 0; i < 10; i++)
        sub[i].rm_so = sub[i].rm_eo = -1;
    *matched = nullptr;
    if (r.is_default)
        return true;
    // A device without numbers has major -1 and fits no @maj,min rule.
    if (r.major >= 0)
        return major == r.major && minor >= 0 && uint32_t(minor) >= r.minor_first &&
               uint32_t(minor) <= r.minor_last;
    const char *text = r.env_name ? getenv(r.env_name) : device_name;
    if (!text || !r.regex_valid)
        return false;
    // The match must cover the whole text: the pattern "sd" does not fit "sda", although regexec
    // finds it there.
    if (regexec(&r.regex, text, 10, sub, 0) != 0 || sub[0].rm_so != 0 ||
        size_t(sub[0].rm_eo) != strlen(text))
        return false;
    *matched = text;
    return true;
}

void mdev_run_command(const char *command, const char *node)
{
    // putenv keeps this pointer, so MDEV has to be unset before the string is freed.
    char *entry = str_format_alloc_or_die("MDEV=%s", node);
    putenv(entry);
    if (g_mdev.verbose)
        msg_print_info("running: %s", command);
    // -1 means that no shell could be started; the command's own exit status is ignored.
    if (system(command) == -1)
        msg_print_error_errno("can't run '%s'", command);
    unsetenv("MDEV");
    free(entry);
}

}  // namespace

// Applies the rules to one device: action 0 adds, 1 removes, and -1 runs only '*' commands. Node
// names are relative, so the current directory must be /dev. A null device_name is worked out from
// sys_path.
void mdev_apply_rules(const char *device_name, char *sys_path, int action)
{
    int major = -1, minor = -1;
    char text[128];
    // The numbers are read on add alone; otherwise they stay -1, which also rules out creating a
    // node below.
    if (action == 0 && mdev_read_sys_file(text, sizeof(text), sys_path, "dev") > 0) {
        unsigned ma, mi;
        if (sscanf(text, "%u:%u", &ma, &mi) == 2) {
            major = int(ma);
            minor = int(mi);
            if (g_mdev.verbose)
                msg_print_info("dev %u,%u", ma, mi);
        }
    }
    char *name_copy = nullptr;
    if (!device_name) {
        if (mdev_read_sys_file(text, sizeof(text), sys_path, "uevent") > 0) {
            // The first line has no newline before it: look for it too.
            char *p = strncmp(text, "DEVNAME=", 8) == 0 ? text : strstr(text, "\nDEVNAME=");
            if (p) {
                // Skips "DEVNAME=", or the newline and "DEVNAME=", so that "\nDEVNAME=sda" yields
                // "sda".
                p += (p == text) ? 8 : 9;
                name_copy = str_dup_n_or_die(p, strcspn(p, "\n"));
            }
        }
        if (!name_copy)
            name_copy = str_dup_or_die(path_last_component(sys_path));
        device_name = name_copy;
    }
    const mode_t type = (strstr(sys_path, "/block/") ||
                         (g_mdev.subsystem && strncmp(g_mdev.subsystem, "block", 5) == 0))
                            ? S_IFBLK
                            : S_IFCHR;

    // Back to the first rule for this device. Without a cache, clearing file_done lets the default
    // rule come up again.
    g_mdev.cache_next = 0;
    if (!g_mdev.caching)
        g_mdev.file_done = false;
    bool matched_any = false;
    int line;
    while (const MdevRule *rp = mdev_next_rule(&line)) {
        const MdevRule &r = *rp;
        // The default applies only when no line matched, and a line marked with '-' counts as a
        // match.
        if (r.is_default && matched_any)
            break;
        regmatch_t sub[10];
        const char *matched;
        if (!mdev_rule_matches(r, device_name, major, minor, sub, &matched))
            continue;
        matched_any = true;
        if (g_mdev.verbose > 1)
            msg_print_info("rule matched, line %d", line);

        int node_major = major;
        char *node = nullptr;
        const char how = r.rename ? r.rename[0] : 0;
        if (how == '!') {
            // Any negative value skips mknod; commands still run.
            node_major = -2;
        } else if (how == '=' || how == '>') {
            node = mdev_expand_name(r.rename + 1, matched, sub);
            // A trailing '/' names a directory to put the node in: "=disk/" with sda gives
            // "disk/sda".
            if (str_last_char_if(node, '/')) {
                char *full = str_format_alloc_or_die("%s%s", node, device_name);
                free(node);
                node = full;
            }
            if (strchr(node, '/'))
                mdev_make_dirs_for(node);
        }
        const char *node_name = node ? node : device_name;

        if (action == 0 && node_major >= 0) {
            mdev_make_dirs_for(node_name);
            if (g_mdev.verbose)
                msg_print_info("mknod %s (%d,%d) %o %u:%u", node_name, node_major, minor,
                               unsigned(type | r.mode), r.uid, r.gid);
            if (mknod(node_name, type | (r.mode & 07777), makedev(node_major, minor)) != 0 &&
                errno != EEXIST)
                msg_print_error_errno("can't create '%s'", node_name);
            // mknod changes nothing on a node that already exists, so mode and owner are set again
            // here.
            chmod(node_name, r.mode & 07777);
            if (chown(node_name, r.uid, r.gid) != 0) {
                // Left as mknod made it.
            }
            // have_root is set by mdev_scan_sys, so a single hotplug event makes no root link.
            if (g_mdev.have_root && major == int(::major(g_mdev.root_device)) &&
                minor == int(::minor(g_mdev.root_device)))
                symlink(node_name, "root");
            if (how == '>') {
                if (g_mdev.verbose)
                    msg_print_info("symlink: %s", device_name);
                symlink(node_name, device_name);
            }
        }
        if (r.command) {
            const char kind = r.command[0];
            // This sits between creation and removal, so '@' commands run after mknod and '$'
            // commands while the node has not yet been unlinked.
            if ((kind == '@' && action == 0) || (kind == '$' && action == 1) || kind == '*')
                mdev_run_command(r.command + 1, node_name);
        }
        if (action == 1 && how != '!') {
            if (how == '>') {
                if (g_mdev.verbose)
                    msg_print_info("unlink: %s", device_name);
                unlink(device_name);
            }
            if (g_mdev.verbose)
                msg_print_info("unlink: %s", node_name);
            unlink(node_name);
        }
        free(node);
        if (!r.keep_matching)
            break;
    }
    free(name_copy);
}

namespace {

// Keeps the subsystem name twice: for the block test in mdev_apply_rules and as SUBSYSTEM for the
// commands. The old entry is unset before it is freed, because the environment points straight at
// it.
void mdev_set_subsystem(const char *value)
{
    free(g_mdev.subsystem);
    g_mdev.subsystem = value ? str_dup_or_die(value) : nullptr;
    if (g_mdev.subsystem_entry) {
        unsetenv("SUBSYSTEM");
        free(g_mdev.subsystem_entry);
        g_mdev.subsystem_entry = nullptr;
    }
    if (value) {
        g_mdev.subsystem_entry = str_format_alloc_or_die("SUBSYSTEM=%s", value);
        putenv(g_mdev.subsystem_entry);
    }
}

char *g_scan_buffer;

int mdev_scan_file(TreeWalk *, const char *path, const struct stat *)
{
    // "/sys/dev/block/8:0/dev" becomes the device directory "/sys/dev/block/8:0"; other files are
    // passed over.
    const char *end = str_at_suffix(path, "/dev");
    if (!end || size_t(end - path) >= 4064)
        return 1;
    memcpy(g_scan_buffer, path, size_t(end - path));
    g_scan_buffer[end - path] = '\0';
    char *link_path = path_join_or_die(g_scan_buffer, "subsystem");
    char *target = path_read_link_alloc(link_path);
    free(link_path);
    if (target) {
        // The subsystem link points to a directory such as ".../class/tty", whose last part is the
        // name.
        mdev_set_subsystem(path_last_component(target));
        free(target);
    }
    mdev_apply_rules(nullptr, g_scan_buffer, 0);
    return 1;
}

int mdev_scan_depth_limit(TreeWalk *walk, const char *, const struct stat *)
{
    // The walk follows symbolic links, and those in sysfs lead back into the tree, so the depth
    // has to be bounded.
    return walk->depth >= 3 ? 2 : 1;
}

}  // namespace

void mdev_scan_sys(char *buffer)
{
    struct stat st;
    if (stat("/", &st) == 0) {
        g_mdev.root_device = st.st_dev;
        g_mdev.have_root = true;
    }
    // There is no real event during a scan, so commands started by the rules are told that it is
    // an add.
    putenv(const_cast<char *>("ACTION=add"));
    g_scan_buffer = buffer;
    path_walk_tree("/sys/dev", WALK_RECURSE | WALK_FOLLOW_ALL | WALK_QUIET, mdev_scan_file,
                   mdev_scan_depth_limit, nullptr);
}

namespace {

// The mdev helpers waiting for their turn wake up on SIGCHLD.
void mdev_wake_waiting_helpers()
{
    DIR *dir = opendir("/proc");
    if (!dir)
        return;
    const pid_t self = getpid();
    while (struct dirent *d = readdir(dir)) {
        const pid_t pid = pid_t(atoi(d->d_name));
        // Entries of /proc that are not numbers turn into 0 and are skipped here.
        if (pid <= 0 || pid == self)
            continue;
        char path[64], cmd[256];
        snprintf(path, sizeof(path), "/proc/%d/cmdline", int(pid));
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t n = read(fd, cmd, sizeof(cmd) - 1);
        close(fd);
        if (n <= 0)
            continue;
        cmd[n] = '\0';
        // cmdline separates its arguments with NULs, so only the program name is compared. SIGCHLD
        // is ignored by default, so it does no harm to an mdev that is not waiting.
        if (strcmp(path_last_component(cmd), "mdev") == 0)
            kill(pid, SIGCHLD);
    }
    closedir(dir);
}

}  // namespace

// Handles the one event described by the environment. A non-zero own_pid means a helper process
// started for this event, which takes its turn through mdev.seq; the daemon passes 0 and skips
// that, handling its events one after another.
void mdev_handle_event(char *buffer, pid_t own_pid)
{
    const char *device_name = getenv("DEVNAME");
    const char *subsystem = getenv("SUBSYSTEM");
    const char *action_text = getenv("ACTION");
    const char *devpath = getenv("DEVPATH");
    if (!action_text || !devpath)
        applet_print_usage_exit();
    const char *firmware = getenv("FIRMWARE");
    const char *seqnum_text = getenv("SEQNUM");
    const int action = strcmp(action_text, "add") == 0 ? 0 : strcmp(action_text, "remove") == 0 ? 1 : -1;
    mdev_set_subsystem(subsystem);

    int seq_fd = -1;
    unsigned seqnum = 0;
    if (own_pid) {
        // Opened without O_CREAT: logging happens only if someone has made /dev/mdev.log. The
        // sequence number goes into the applet name to tell helpers running side by side apart.
        const int log = open("mdev.log", O_WRONLY | O_APPEND | O_CLOEXEC);
        if (log >= 0) {
            dup2(log, 2);
            close(log);
            g_mdev.verbose = 2;
            g_rt.applet_name = str_format_alloc_or_die(
                "%s[%s]", g_rt.applet_name,
                seqnum_text ? seqnum_text : str_format_alloc_or_die("%d", int(own_pid)));
        }
        if (seqnum_text) {
            seqnum = unsigned(strtoul(seqnum_text, nullptr, 10));
            sigset_t chld;
            sigemptyset(&chld);
            sigaddset(&chld, SIGCHLD);
            // Blocked before the file is read, so that a wake-up between pread and sigtimedwait
            // stays pending and is not lost.
            sigprocmask(SIG_BLOCK, &chld, nullptr);
            seq_fd = open("mdev.seq", O_RDWR | O_CLOEXEC);
            int timeouts = 0;
            bool told = false;
            while (seq_fd >= 0) {
                char text[14];
                const ssize_t n = pread(seq_fd, text, 13, 0);
                text[n > 0 ? n : 0] = '\0';
                // An empty file, or one with just a newline, asks for sequencing to start: this
                // helper writes its own number and goes first.
                if (n <= 0 || text[0] == '\n') {
                    char own[16];
                    const int len = snprintf(own, sizeof(own), "%u", seqnum);
                    if (pwrite(seq_fd, own, size_t(len), 0) != len) {
                        // Sequencing goes on with what the file says.
                    }
                    if (g_mdev.verbose > 1)
                        msg_print_info("first seq written");
                    break;
                }
                const unsigned in_file = unsigned(strtoul(text, nullptr, 10));
                if (in_file == seqnum)
                    break;
                // The file is already past this event. It is still handled, but closing the
                // descriptor keeps the code at the end from setting the number back.
                if (in_file > seqnum) {
                    close(seq_fd);
                    seq_fd = -1;
                    break;
                }
                text[strcspn(text, "\n")] = '\0';
                if (!told && g_mdev.verbose > 1) {
                    msg_print_info("%s mdev.seq='%s', need '%u'", mdev_timestamp(), text, seqnum);
                    told = true;
                }
                struct timespec wait = {0, 32 * 1000 * 1000};
                // Only timeouts count, not wake-ups: 62 waits of 32 ms are about 2 seconds. After
                // that the event is handled out of turn, and the number still moves on.
                if (sigtimedwait(&chld, nullptr, &wait) < 0 && errno == EAGAIN &&
                    ++timeouts >= 62) {
                    if (g_mdev.verbose)
                        msg_print_info("%s mdev.seq='%s' timed out", mdev_timestamp(), text);
                    break;
                }
            }
            sigprocmask(SIG_UNBLOCK, &chld, nullptr);
        }
    }
    if (g_mdev.verbose)
        msg_print_info("%s ACTION:%s SEQNUM:%s SUBSYSTEM:%s DEVNAME:%s DEVPATH:%s%s%s",
                       mdev_timestamp(), action_text, seqnum_text ? seqnum_text : "(null)",
                       subsystem ? subsystem : "(null)", device_name ? device_name : "(null)",
                       devpath, firmware ? " FW:" : "", firmware ? firmware : "");

    snprintf(buffer, 4097, "/sys%s", devpath);
    // A remove event that names a firmware file touches no node.
    if (action != 1 || !firmware)
        mdev_apply_rules(device_name, buffer, action);

    if (action == 0 && firmware) {
        char *fw_path = path_join_or_die("/lib/firmware", firmware);
        // Opened before the directory changes. If it is missing, the code still goes on to
        // "loading", so that the kernel gets the -1.
        const int fw = open(fw_path, O_RDONLY | O_CLOEXEC);
        free(fw_path);
        path_change_dir_or_die(buffer);
        int loading = -1;
        // The loading file may show up a little after the event, so it is tried for up to 30
        // seconds.
        for (int tries = 0; tries < 30; tries++) {
            loading = open("loading", O_WRONLY | O_CLOEXEC);
            if (loading >= 0)
                break;
            sleep(1);
        }
        if (loading >= 0) {
            bool ok = false;
            // The kernel's protocol: 1 starts the transfer, the image goes into data, 0 completes
            // it and -1 gives up. An empty image counts as a failure.
            if (fw >= 0 && write(loading, "1", 1) == 1) {
                const int data = open("data", O_WRONLY | O_CLOEXEC);
                if (data >= 0) {
                    const int64_t copied = fd_copy_until_eof(fw, data);
                    ok = copied > 0;
                    close(data);
                }
            }
            if (ok)
                ok = write(loading, "0", 1) == 1;
            if (!ok && write(loading, "-1", 2) != 2) {
                // Nothing more to tell the kernel.
            }
            close(loading);
        }
        if (fw >= 0)
            close(fw);
        // Later relative names, in this event and in the daemon's next ones, count on /dev.
        path_change_dir_or_die("/dev");
    }

    if (seq_fd >= 0) {
        char next[16];
        const int len = snprintf(next, sizeof(next), "%u", seqnum + 1);
        // Written only when the event is done, so that helper 42 starts after 41 has finished. No
        // truncation is needed, because a larger number has at least as many digits.
        if (pwrite(seq_fd, next, size_t(len), 0) != len) {
            // The next helper times out instead.
        }
        close(seq_fd);
        mdev_wake_waiting_helpers();
    }
}

namespace {

int mdev_open_uevent_socket()
{
    return sock_netlink_open_bound(NETLINK_UEVENT, 1, 128 * 1024 * 1024);
}

[[noreturn]] void mdev_daemon_loop(char *buffer, int fd)
{
    for (;;) {
        char message[3072];
        const ssize_t n = recv(fd, message, sizeof(message) - 1, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The kernel dropped events because the socket was full. The new socket is opened
            // before the rescan, so that events arriving meanwhile queue up there.
            if (errno == ENOBUFS) {
                if (g_mdev.verbose)
                    msg_print_info("uevent overrun, rescanning");
                close(fd);
                fd = mdev_open_uevent_socket();
                mdev_scan_sys(buffer);
                continue;
            }
            msg_die_errno("read");
        }
        message[n] = '\0';
        char *entries[32];
        int count = 0;
        for (char *s = message; s < message + n && count < 32; s += strlen(s) + 1) {
            char *after = str_skip_identifier(s);
            // The message is a run of NUL-terminated strings. The leading "add@/devices/..." has
            // no '=' right after an identifier and is left out.
            if (after != s && *after == '=') {
                putenv(s);
                entries[count++] = s;
            }
        }
        mdev_handle_event(buffer, 0);
        for (int i = 0; i < count; i++) {
            char *eq = strchr(entries[i], '=');
            *eq = '\0';
            // The environment points into message, so each variable must go before the next recv
            // writes over it; this also keeps one event's variables from showing up in the next.
            unsetenv(entries[i]);
            *eq = '=';
        }
    }
}

}  // namespace

int mdev_applet(int, char **argv)
{
    g_mdev = {};
    mdev_rule_reset();
    g_mdev.config_path = "/etc/mdev.conf";
    char *buffer = static_cast<char *>(mem_alloc_or_die(MDEV_BUFFER_SIZE));
    fd_fill_missing_stdio();
    // With no umask, nodes get exactly the mode of their rule.
    umask(0);
    path_change_dir_or_die("/dev");
    int verbose = 0;
    const uint32_t opts = opt_parse_argv(argv, "^sSdfv" "\0" "vv", &verbose);
    g_mdev.verbose = verbose;
    // -s and -d go through many devices and keep the parsed rules; a helper handles one event and
    // reads the file directly.
    if (opts & (1 | 4)) {
        g_mdev.caching = true;
        g_mdev.cache = new std::vector<MdevRule>;
    }
    if (opts & 2) {
        openlog(g_rt.applet_name, LOG_PID, LOG_DAEMON);
        g_rt.output_mode |= 2;
    }
    if (opts & 4) {
        // Opened before the scan, so that devices appearing during it are queued and not missed.
        const int fd = mdev_open_uevent_socket();
        mdev_scan_sys(buffer);
        if (!(opts & 8)) {
            g_rt.output_mode &= ~1u;
            spawn_daemon_prepare(DAEMON_DEVNULL_STDIN | DAEMON_DEVNULL_STDOUT);
        }
        mdev_daemon_loop(buffer, fd);
    }
    if (opts & 1) {
        mdev_scan_sys(buffer);
        return 0;
    }
    mdev_handle_event(buffer, getpid());
    if (g_mdev.verbose)
        msg_print_info("%s exiting", mdev_timestamp());
    return 0;
}

// ---- uevent -------------------------------------------------------------------------

int uevent_applet(int, char **argv)
{
    argv = opt_args_after_dashdash(argv);
    constexpr size_t size = 16 * 1024;
    char *message = static_cast<char *>(mem_map_anon_or_die(size));
    for (;;) {
        // Reached again after an overrun, with a fresh socket; unlike the mdev daemon this does no
        // rescan.
        const int fd = mdev_open_uevent_socket();
        for (;;) {
            const ssize_t n = recv(fd, message, size - 1, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == ENOBUFS) {
                    msg_print_error("uevent overrun");
                    close(fd);
                    break;
                }
                msg_die_errno("read");
            }
            message[n] = '\0';
            if (!argv[0]) {
                // Without a program to run, each event is printed as a blank line and then one
                // string per line, and flushed so that a reader on a pipe sees it at once.
                putchar('\n');
                for (char *s = message; s < message + n; s += strlen(s) + 1)
                    puts(s);
                fflush(stdout);
                continue;
            }
            char *entries[256];
            int count = 0;
            for (char *s = message; s < message + n && count < 255; s += strlen(s) + 1) {
                if (strchr(s, '=')) {
                    putenv(s);
                    entries[count++] = s;
                }
            }
            // Waiting keeps events in order: the next one is received only after the program has
            // ended and its variables, which point into message, are unset.
            spawn_run_command_wait(argv);
            for (int i = 0; i < count; i++) {
                char *eq = strchr(entries[i], '=');
                *eq = '\0';
                unsetenv(entries[i]);
                *eq = '=';
            }
        }
    }
}
