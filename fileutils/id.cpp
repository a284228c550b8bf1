// id and groups: the user and group identities of the process or of a
// named user.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "options.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// Prints user and group ids, with their names where wanted, for the process or for a named user.
// Both applets parse their options, then hand an option mask and an optional operand to id_report,
// which collects the ids, prints one of three layouts and ends the process. Each id goes through
// print_one_id, whose 0 or 1 is gathered into the exit status, so an id without a name does not
// stop the rest of the output.
constexpr char OPTIONS[] = "^rnugG" "\0" "?1:u--g:g--u:G--u:u--G:g--G:G--g:r?ugG:n?ugG";
enum : OptionMask {
    OPT_REAL = opt_bit(OPTIONS, 'r'),
    OPT_NAME = opt_bit(OPTIONS, 'n'),
    OPT_USER = opt_bit(OPTIONS, 'u'),
    OPT_GROUP = opt_bit(OPTIONS, 'g'),
    OPT_GROUPS = opt_bit(OPTIONS, 'G'),
};

constexpr int FIRST_GROUP_ROOM = 64;

using NameOfId = const char *(*)(uint32_t id);

// These two give both lookups one signature, so print_one_id can serve users and groups alike.
const char *user_name(uint32_t id) { return pw_user_name_of_uid(id); }
const char *group_name(uint32_t id) { return pw_group_name_of_gid(id); }

// Prints one id after prefix (when given): the number unless -n has a
// name to show instead, then the name as the options want it.  1 only when
// -n found no name.
int print_one_id(OptionMask opts, uint32_t id, NameOfId name_of, const char *prefix)
{
    const char *name = name_of(id);
    if (prefix)
        fputs(prefix, stdout);
    // With -n and no name the number still goes to stdout, and the complaint and the 1 follow
    // below.
    if (!(opts & OPT_NAME) || !name)
        printf("%u", id);
    // The plain report shows both forms, such as "uid=0(root)"; a missing name just drops the
    // parentheses and is no failure here.
    if (opts == 0) {
        if (name)
            printf("(%s)", name);
    } else if (opts & OPT_NAME) {
        if (!name) {
            msg_print_error("unknown ID %u", id);
            return 1;
        }
        fputs(name, stdout);
    }
    return 0;
}

// The group list of user (with its primary group gid), or of this process
// when user is NULL; a heap array, *count entries.
gid_t *group_list(const char *user, gid_t gid, int *count)
{
    int room = FIRST_GROUP_ROOM;
    gid_t *list = static_cast<gid_t *>(mem_alloc_or_die(sizeof(gid_t) * size_t(room)));
    for (;;) {
        int n;
        if (user) {
            int found = room;
            n = pw_group_list_of_user(user, gid, list, &found);
            if (n < 0) {
                room = found;
                // Borrows the errno getgroups gives for a short array, so both branches share the
                // retry below, now with the room the lookup asked for.
                errno = EINVAL;
            }
        } else {
            n = getgroups(room, list);
            if (n < 0 && errno == EINVAL) {
                const int needed = getgroups(0, nullptr);
                if (needed < 0)
                    msg_die_errno_text("can't get groups");
                // The group set can change between the two calls. If 64 entries were too few but
                // the recount says 64, room still grows, to 128.
                room = needed > room ? needed : room + FIRST_GROUP_ROOM;
            }
        }
        if (n >= 0) {
            *count = n;
            return list;
        }
        if (errno != EINVAL)
            msg_die_errno_text("can't get groups");
        list = static_cast<gid_t *>(mem_realloc_or_die(list, sizeof(gid_t) * size_t(room)));
    }
}

[[noreturn]] void id_report(OptionMask opts, const char *user_operand)
{
    uid_t ruid, euid;
    gid_t rgid, egid;
    char *user = nullptr;
    if (user_operand) {
        const UserRecord *pw = pw_user_by_name_or_die(user_operand);
        // Real and effective ids are equal for a named user, so the euid= and egid= parts never
        // appear.
        ruid = euid = pw->pw_uid;
        rgid = egid = pw->pw_gid;
        user = str_dup_or_die(pw->pw_name);
    } else {
        ruid = getuid();
        euid = geteuid();
        rgid = getgid();
        egid = getegid();
    }

    int status = 0;
    if (opts & OPT_USER) {
        status |= print_one_id(opts, (opts & OPT_REAL) ? ruid : euid, user_name, nullptr);
    } else if (opts & OPT_GROUP) {
        status |= print_one_id(opts, (opts & OPT_REAL) ? rgid : egid, group_name, nullptr);
    } else {
        int count = 0;
        gid_t *groups = group_list(user, rgid, &count);
        if (opts & OPT_GROUPS) {
            status |= print_one_id(opts, rgid, group_name, nullptr);
            if (egid != rgid)
                status |= print_one_id(opts, egid, group_name, " ");
            for (int i = 0; i < count; i++) {
                // Both ids were dealt with above, so they are skipped: rgid 100, egid 27 and a
                // list of 100, 27, 4 print as "100 27 4".
                if (groups[i] != rgid && groups[i] != egid)
                    status |= print_one_id(opts, groups[i], group_name, " ");
            }
        } else {
            status |= print_one_id(opts, ruid, user_name, "uid=");
            status |= print_one_id(opts, rgid, group_name, " gid=");
            if (euid != ruid)
                status |= print_one_id(opts, euid, user_name, " euid=");
            if (egid != rgid)
                status |= print_one_id(opts, egid, group_name, " egid=");
            for (int i = 0; i < count; i++)
                status |= print_one_id(opts, groups[i], group_name, i ? "," : " groups=");
        }
        free(groups);
    }
    free(user);
    putchar('\n');
    msg_flush_stdout_exit(status);
}

}  // namespace

int id_applet(int /*argc*/, char **argv)
{
    const OptionMask opts = opt_parse_argv(argv, OPTIONS);
    id_report(opts, argv[optind]);
}

int groups_applet(int /*argc*/, char **argv)
{
    opt_parse_argv(argv, "^" "\0" "?1");
    // The mask uses the bits of id's own OPTIONS, giving the output of id -G -n; a null operand
    // means the process itself.
    id_report(OPT_GROUPS | OPT_NAME, argv[optind]);
}
