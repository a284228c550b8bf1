// The user, group and shadow database: our own reader of /etc/passwd,
// /etc/group and /etc/shadow (the executable is static, so the C library's
// name-service functions are never used), lookups by name and id, owner
// text parsers and a cache of id-to-name texts for listings.
//
// Records use the C library's layouts.  A record returned without a
// caller's buffer lives in its database's storage and is replaced by the
// next lookup in the same database: copy what you keep.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>

using UserRecord = struct passwd;
using GroupRecord = struct group;
using ShadowRecord = struct spwd;

// A uid/gid pair parsed from "user:group"; OWNER_UNCHANGED leaves one alone.
constexpr uint32_t OWNER_UNCHANGED = 0xFFFFFFFF;
struct OwnerIds {
    uint32_t uid;
    uint32_t gid;
};

// ---- Lookups (each scans the file from the start) -------------------------

UserRecord *pw_user_by_name(const char *name);
UserRecord *pw_user_by_uid(uid_t uid);
GroupRecord *pw_group_by_name(const char *name);
GroupRecord *pw_group_by_gid(gid_t gid);

// Into the caller's record, with the texts in buffer.  *result is NULL
// unless a valid record was found.  Returns 0, or ERANGE when the found
// record does not fit the buffer, or the error that kept the file from
// being opened.
int pw_user_by_name_r(const char *name, UserRecord *record, char *buffer, size_t length,
                      UserRecord **result);
int pw_shadow_by_name_r(const char *name, ShadowRecord *record, char *buffer, size_t length,
                        ShadowRecord **result);

// Sequential readers over streams kept open (close-on-exec) across calls;
// NULL at the end.
UserRecord *pw_user_next();
void pw_user_rewind();
void pw_user_close();
GroupRecord *pw_group_next();
void pw_group_rewind();
void pw_group_close();

// gid first, then every other group whose member list names user, in file
// order, each once.  Returns the number found (also in *count), or -1 with
// nothing copied when *count was too small.
int pw_group_list_of_user(const char *user, gid_t gid, gid_t *groups, int *count);
// setgroups with that list; returns setgroups' result.
int pw_init_groups(const char *user, gid_t gid);

// ---- Variants that die ------------------------------------------------------

UserRecord *pw_user_by_name_or_die(const char *name);   // "unknown user %s"
GroupRecord *pw_group_by_name_or_die(const char *name); // "unknown group %s"
UserRecord *pw_user_by_uid_or_die(uid_t uid);           // "unknown uid %u"
GroupRecord *pw_group_by_gid_or_die(gid_t gid);         // "unknown gid %u"
const char *pw_user_name_of_uid_or_die(uid_t uid);
const char *pw_group_name_of_gid_or_die(gid_t gid);
uint32_t pw_uid_of_user_name_or_die(const char *name);
uint32_t pw_gid_of_group_name_or_die(const char *name);

// ---- Names and ids ----------------------------------------------------------

const char *pw_user_name_of_uid(uid_t uid);
const char *pw_group_name_of_gid(gid_t gid);
// The name, or the id in decimal in a shared static buffer.
const char *pw_user_name_of_uid_or_number(uid_t uid);
const char *pw_group_name_of_gid_or_number(gid_t gid);

using PwNameLookup = uint32_t (*)(const char *name);
// text as a clean decimal u32, else lookup(text).
uint32_t pw_id_from_text(const char *text, PwNameLookup lookup);

// user[:group]: 1 with ids filled, or 0 (no message) for an unknown name.
// The group defaults to the user's gid, or for a uid without passwd entry
// to the number itself.
int pw_parse_user_group(OwnerIds *ids, const char *text);
// The same; dies "unknown user/group %s".
void pw_parse_user_group_or_die(OwnerIds *ids, const char *text);
// chown-style owner: "user", "user:" (colon cut in place), "user:group",
// ":group"; what is not named stays OWNER_UNCHANGED.
void pw_parse_owner_spec_or_die(OwnerIds *ids, char *text);

// The process's supplementary group ids in a heap array (buffer
// reallocated) ended by (gid_t)-1; *count (when given) sizes the first try
// and receives the number.
gid_t *pw_supplementary_gids_alloc_or_die(int *count, gid_t *buffer);

// ---- Name cache ---------------------------------------------------------------

constexpr size_t ID_NAME_SIZE = 28;
struct IdNameRow {
    uint32_t id;
    char name[ID_NAME_SIZE];
};
// Rows never move once made, so a returned name stays valid until the
// cache is cleared.
struct IdNameCache {
    std::deque<IdNameRow> users;
    std::deque<IdNameRow> groups;
};

const char *pw_cached_user_name(uid_t uid);
const char *pw_cached_group_name(gid_t gid);
void pw_name_cache_clear();

// ---- Unit tests only --------------------------------------------------------

// Reads passwd, group and shadow from directory instead of /etc (NULL:
// back to /etc); closes the kept streams.
void pw_db_set_directory_for_tests(const char *directory);
