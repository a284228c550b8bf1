// Settling the process's ids before an applet runs: the administrator's
// rules from the permission file, else the applet's built-in mode.
//
// The file is trusted only when it is a regular file owned by root that
// neither its group nor others may write.  Its "SUID" section holds lines
//     applet = MODE [user.group]
// where MODE is three characters: owner (S, s, x, -), group (S, s, x, -)
// and other (x, -).  The rules apply to the first applet the process runs
// and are freed then.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "messages.h"
#include "strutil.h"
#include "userdb.h"
#include "wrappers.h"

void applet_read_permission_config();
void applet_settle_builtin_mode(unsigned mode);

namespace {

const char PERMISSION_FILE[] = "/etc/pelmora.conf";
constexpr size_t CONFIG_LINE_SIZE = 256;  // 255 bytes and the terminator

constexpr uint32_t MODE_SET_UID = 04000;
constexpr uint32_t MODE_SET_GID = 02000;
constexpr uint32_t MODE_OWNER_EXEC = 0100;
constexpr uint32_t MODE_GROUP_EXEC = 010;
constexpr uint32_t MODE_OTHER_EXEC = 01;

struct SuidRule {
    SuidRule *next;  // the last line for an applet comes first
    uint32_t uid;
    uint32_t gid;
    uint32_t applet;
    uint32_t mode;
};

struct PermissionState {
    uid_t real_uid;
    bool file_read;
    SuidRule *rules;
};
PermissionState perm PEL_START_DATA;

void free_rules(SuidRule *rule)
{
    while (rule) {
        SuidRule *next = rule->next;
        free(rule);
        rule = next;
    }
}

// One mode character: its bits, or -1 when it is not in the position's set.
long mode_bits(char c, const char *set, const uint32_t *bits)
{
    if (!c)
        return -1;
    const char *p = strchr(set, c);
    return p ? long(bits[p - set]) : -1;
}

// Parses the SUID line text (trimmed, non-empty) into rules.  Returns NULL
// or the error word.
const char *parse_suid_line(char *text, SuidRule **rules)
{
    char *equals = strchr(text, '=');
    if (!equals)
        return "keyword";
    const char *name = str_trim_range(text, equals);
    if (!*name)
        return "keyword";
    const int index = applet_lookup_index(name);
    if (index < 0)
        return nullptr;  // not in this build: skipped

    auto *rule = static_cast<SuidRule *>(mem_alloc_zeroed_or_die(sizeof(SuidRule)));
    rule->applet = uint32_t(index);
    rule->next = *rules;
    *rules = rule;

    static const uint32_t owner_bits[] = {MODE_SET_UID, MODE_SET_UID | MODE_OWNER_EXEC,
                                          MODE_OWNER_EXEC, 0};
    static const uint32_t group_bits[] = {MODE_SET_GID, MODE_SET_GID | MODE_GROUP_EXEC,
                                          MODE_GROUP_EXEC, 0};
    static const uint32_t other_bits[] = {MODE_OTHER_EXEC, 0};
    static const char *const sets[] = {"Ssx-", "Ssx-", "x-"};
    static const uint32_t *const bits[] = {owner_bits, group_bits, other_bits};

    char *p = str_skip_blanks(equals + 1);
    for (int i = 0; i < 3; i++) {
        const long b = mode_bits(*p, sets[i], bits[i]);
        if (b < 0)
            return "mode";
        rule->mode |= uint32_t(b);
        p++;
    }

    char *owner = str_skip_blanks(p);
    if (!*owner)
        return nullptr;  // no owner: root.root
    if (owner == p)
        return "uid.gid";
    char *dot = strchr(owner, '.');
    if (!dot)
        return "uid.gid";
    *dot = ':';
    OwnerIds ids;
    if (!pw_parse_user_group(&ids, owner))
        return "unknown user/group";
    rule->uid = ids.uid;
    rule->gid = ids.gid;
    return nullptr;
}

// Reads the whole file into a rule list; NULL or the error word, with the
// line number in *line_number.
const char *parse_permission_file(FILE *file, unsigned *line_number, SuidRule **rules)
{
    enum { NO_SECTION, SUID_SECTION, OTHER_SECTION } section = NO_SECTION;
    char line[CONFIG_LINE_SIZE];
    *line_number = 0;
    while (fgets(line, sizeof(line), file)) {
        ++*line_number;
        char *end = strchr(line, '\n');
        if (!end) {
            const int next = getc(file);
            if (next != EOF)
                return "line too long";
            end = line + strlen(line);
        }
        if (char *hash = strchr(line, '#'))
            end = hash < end ? hash : end;
        char *text = str_trim_range(line, end);
        if (!*text)
            continue;

        if (*text == '[') {
            char *close = strchr(text, ']');
            if (!close || close[1])
                return "section header";
            const char *name = str_trim_range(text + 1, close);
            if (!*name)
                return "section header";
            section = strcasecmp(name, "SUID") == 0 ? SUID_SECTION : OTHER_SECTION;
            continue;
        }
        if (section == NO_SECTION)
            return "keyword outside section";
        if (section == OTHER_SECTION)
            continue;
        if (const char *error = parse_suid_line(text, rules))
            return error;
    }
    return nullptr;
}

// True when the group gid lists a member whose uid is uid.
bool group_has_member_uid(gid_t gid, uid_t uid)
{
    const GroupRecord *gr = pw_group_by_gid(gid);
    if (!gr)
        return false;
    for (char *const *m = gr->gr_mem; *m; m++) {
        const UserRecord *pw = pw_user_by_name(*m);
        if (pw && pw->pw_uid == uid)
            return true;
    }
    return false;
}

void apply_rule(const SuidRule *rule, uid_t real_uid, gid_t real_gid)
{
    uint32_t bit;
    if (real_uid == rule->uid)
        bit = MODE_OWNER_EXEC;
    else if (real_gid == rule->gid || group_has_member_uid(rule->gid, real_uid))
        bit = MODE_GROUP_EXEC;
    else
        bit = MODE_OTHER_EXEC;
    if (!(rule->mode & bit))
        msg_die_text("you have no permission to run this applet");

    const gid_t gid = (rule->mode & MODE_SET_GID) ? rule->gid : real_gid;
    if (setresgid(gid_t(-1), gid, gid) != 0)
        msg_die_errno_text("setresgid");
    const uid_t uid = (rule->mode & MODE_SET_UID) ? rule->uid : real_uid;
    if (setresuid(uid_t(-1), uid, uid) != 0)
        msg_die_errno_text("setresuid");
}

}  // namespace

PEL_START_PATH void applet_read_permission_config()
{
    perm.real_uid = getuid();
    if (perm.real_uid == 0)
        return;  // root is never restricted

    struct stat st;
    if (stat(PERMISSION_FILE, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        return;
    FILE *file = fopen(PERMISSION_FILE, "re");
    if (!file)
        return;
    perm.file_read = true;

    SuidRule *rules = nullptr;
    unsigned line_number;
    const char *error = parse_permission_file(file, &line_number, &rules);
    fclose(file);
    if (error) {
        msg_print_error("parse error in %s, line %u: %s", PERMISSION_FILE, line_number, error);
        free_rules(rules);
        return;
    }
    perm.rules = rules;
}

// The applet table's mode: drop to the real ids, keep them, or require an
// effective uid of 0.
void applet_settle_builtin_mode(unsigned mode)
{
    switch (mode) {
    case PRIV_REQUIRE:
        if (geteuid() != 0)
            msg_die_text("must be suid to work properly");
        break;
    case PRIV_KEEP:
        break;
    default:
        cred_drop_to_real_ids_or_die();
        break;
    }
}

PEL_START_PATH void applet_settle_privileges(int index)
{
    if (perm.real_uid == 0)
        return;
    // Freed before the rule is applied: a die leaves no rules behind, and
    // applets run later in this process use their built-in modes.
    SuidRule *rules = perm.rules;
    perm.rules = nullptr;
    const SuidRule *rule = nullptr;
    if (perm.file_read) {
        for (const SuidRule *r = rules; r; r = r->next) {
            if (r->applet == uint32_t(index)) {
                rule = r;
                break;
            }
        }
    }
    if (rule) {
        const SuidRule copy = *rule;
        free_rules(rules);
        apply_rule(&copy, perm.real_uid, getgid());
    } else {
        free_rules(rules);
        applet_settle_builtin_mode(applet_privilege_mode(index));
    }
}
