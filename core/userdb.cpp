// The user, group and shadow database.
#include "userdb.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fdio.h"
#include "messages.h"
#include "numbers.h"
#include "strutil.h"
#include "wrappers.h"

namespace {

// One database: its file, the type letter of each field and where each
// value goes in the record.  Types: S non-empty text, s text, I unsigned
// 32-bit number, l signed 32-bit number (empty: -1), m comma-separated
// member list, r ignored.
struct UserDbFile {
    const char *name;  // file name under the database directory
    // One letter per field in file order, so types[i] belongs to offsets[i] and the string has
    // field_count letters. 'S' and 's' differ only in convert_fields, where an empty 'S' rejects
    // the record.
    const char *types;
    uint8_t field_count;
    // Like the offsets, this is a single byte, so a record must stay below 256 bytes.
    uint8_t record_size;
    uint8_t offsets[9];
};

// The nine fields of shadow are the most here. ParsedLine's arrays and UserDbFile::offsets have
// this length, so a wider database needs all of them enlarged.
constexpr size_t MAX_FIELDS = 9;

// The lookups pass positions in this table as key_field: 0 is the name and 2 the numeric id, here
// and in group_db.
const UserDbFile passwd_db = {
    "passwd", "SsIIsss", 7, sizeof(passwd),
    {offsetof(passwd, pw_name), offsetof(passwd, pw_passwd), offsetof(passwd, pw_uid),
     offsetof(passwd, pw_gid), offsetof(passwd, pw_gecos), offsetof(passwd, pw_dir),
     offsetof(passwd, pw_shell)}};
const UserDbFile group_db = {
    "group", "SsIm", 4, sizeof(group),
    {offsetof(group, gr_name), offsetof(group, gr_passwd), offsetof(group, gr_gid),
     offsetof(group, gr_mem)}};
// An empty 'l' field reads as -1. The ninth field must be present for the field count to match,
// but type 'r' makes fill_record pass over it and its offset.
const UserDbFile shadow_db = {
    "shadow", "Ssllllllr", 9, sizeof(spwd),
    {offsetof(spwd, sp_namp), offsetof(spwd, sp_pwdp), offsetof(spwd, sp_lstchg),
     offsetof(spwd, sp_min), offsetof(spwd, sp_max), offsetof(spwd, sp_warn),
     offsetof(spwd, sp_inact), offsetof(spwd, sp_expire), 0}};

// Indexes databases and both arrays of UserDbState, so a new entry needs the same position in
// databases.
enum DbIndex { DB_PASSWD, DB_GROUP, DB_SHADOW, DB_COUNT };
const UserDbFile *const databases[DB_COUNT] = {&passwd_db, &group_db, &shadow_db};

// Kept streams of the sequential readers and the block holding each
// database's last result.
struct UserDbState {
    // Null until next_in_stream opens it; reaching the end of the file does not close it.
    FILE *stream[DB_COUNT];
    // One heap block holds the record, its texts and the member array, so a single free releases a
    // result.
    void *result[DB_COUNT];
};
UserDbState db_state;

// Borrowed, not copied: a directory set for tests has to stay alive as long as it is in use.
const char *db_directory = "/etc";

// Made at the first lookup: a global deque would be built (and its first
// block allocated) at the start of every applet.
IdNameCache *name_cache;

IdNameCache &the_name_cache()
{
    if (!name_cache)
        name_cache = new IdNameCache;
    return *name_cache;
}

std::string db_path(const UserDbFile &db)
{
    std::string path = db_directory;
    path += '/';
    path += db.name;
    return path;
}

// A clean decimal unsigned 32-bit number: digits only, no sign, no blanks.
bool parse_u32_clean(const char *text, uint32_t *value)
{
    // The number parser reports through errno, so the old value is kept and put back; a caller's
    // pending error survives the test. *value is overwritten even when the result is false.
    const int saved = errno;
    *value = num_parse_u32_errno(text, nullptr, 10);
    const bool ok = errno == 0 && *text >= '0' && *text <= '9';
    errno = saved;
    return ok;
}

// An optional '-' and decimal digits within the signed 32-bit range.
bool parse_i32_clean(const char *text, long *value)
{
    const int saved = errno;
    *value = num_parse_i32_errno(text, nullptr, 10);
    // The comparison yields 0 or 1 and so steps over a minus: "-7" gives '7', "7" gives '7', and
    // "-" gives the NUL, which fails the digit test.
    const char first = text[*text == '-'];
    const bool ok = errno == 0 && first >= '0' && first <= '9';
    errno = saved;
    return ok;
}

// The id as the decimal text a key field is compared with.
struct IdKey {
    // Fits 4294967295, ten digits, and the NUL. Keys are compared as text, so an id written as
    // 0100 in the file is not found under 100.
    char text[12];
    explicit IdKey(uint32_t id) { snprintf(text, sizeof(text), "%u", id); }
};

// Cuts blanks off both ends in place. *end is overwritten even when nothing is trimmed, so callers
// look for the separator there first. Trimming the tail first means a text of blanks only becomes
// empty at start, where the second loop stops.
char *trim_blanks(char *start, char *end)
{
    while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
        end--;
    *end = '\0';
    while (*start == ' ' || *start == '\t')
        start++;
    return start;
}

// A split line: the field texts point into line.
struct ParsedLine {
    // The pointers in fields and members die with this block. Whoever gets true from read_record
    // must free it, after the last use of them.
    char *line;  // heap; owned
    char *fields[MAX_FIELDS];
    // Set only for 'I' and 'l' fields; the other entries hold no defined value.
    long numbers[MAX_FIELDS];
    std::vector<char *> members;  // non-empty member names, into line
};

// Converts the fields by type; false when one is malformed.
bool convert_fields(const UserDbFile &db, ParsedLine &p)
{
    // read_record reuses p for line after line, so names left by a rejected line have to go.
    p.members.clear();
    for (unsigned i = 0; i < db.field_count; i++) {
        char *f = p.fields[i];
        uint32_t u;
        switch (db.types[i]) {
        case 'S':
            if (!*f)
                return false;
            break;
        case 'I':
            if (!parse_u32_clean(f, &u))
                return false;
            // Where long has 32 bits, ids above 2147483647 turn negative here, and the cast to
            // uint32_t in fill_record turns them back.
            p.numbers[i] = long(u);
            break;
        case 'l':
            if (!*f)
                p.numbers[i] = -1;
            else if (!parse_i32_clean(f, &p.numbers[i]))
                return false;
            break;
        case 'm':
            // Split in place at ','; empty names are dropped.
            for (char *m = f;;) {
                // The comma must be found before trim_blanks puts a NUL over it. "ann, ,bob" gives
                // ann and bob; the middle piece trims to nothing.
                char *comma = strchr(m, ',');
                char *end = comma ? comma : m + strlen(m);
                char *name = trim_blanks(m, end);
                if (*name)
                    p.members.push_back(name);
                if (!comma)
                    break;
                m = comma + 1;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

// Reads lines from stream until one makes a valid record whose key field
// equals key (any valid record when key is NULL).  Lines with the wrong
// number of fields are reported and skipped; lines with malformed values
// are skipped silently.
bool read_record(const UserDbFile &db, const char *path, FILE *stream, unsigned key_field,
                 const char *key, ParsedLine &p)
{
    for (;;) {
        char *line = stdio_read_line(stream);
        if (!line)
            return false;
        // Only a '#' in the first column starts a comment. A line of blanks is not empty here: it
        // counts as one field and is reported as a bad record.
        if (!line[0] || line[0] == '#') {
            free(line);
            continue;
        }
        unsigned n = 0;
        char *start = line;
        for (;;) {
            char *colon = strchr(start, ':');
            char *end = colon ? colon : start + strlen(start);
            // Surplus fields are counted but not stored, so a line with too many colons stays
            // within the array and still fails the count below. "a:b:" has three fields, the last
            // one empty.
            if (n < MAX_FIELDS)
                p.fields[n] = trim_blanks(start, end);
            n++;
            if (!colon)
                break;
            start = colon + 1;
        }
        if (n != db.field_count) {
            msg_print_error("%s: bad record", path);
            free(line);
            continue;
        }
        // The key is compared first, so only a matching line is converted. A match with malformed
        // values does not end the search: a later line with the same key can still be found. Of
        // several valid matches the first wins.
        if ((key && strcmp(p.fields[key_field], key) != 0) || !convert_fields(db, p)) {
            free(line);
            continue;
        }
        p.line = line;
        return true;
    }
}

// a must be a power of two: 13 aligned to 8 is 20 & ~7 = 16, while 16 stays 16.
size_t align_up(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

// Bytes the texts (and member array) of the parsed record take, counting
// the worst alignment padding.
size_t text_size(const UserDbFile &db, const ParsedLine &p)
{
    // Must cover all that fill_record writes, because that function checks no bounds. Members ann
    // and bob with 8-byte pointers take 4 + 4 bytes of names, up to 7 of padding and 3 * 8 of
    // array: 39.
    size_t size = 0;
    for (unsigned i = 0; i < db.field_count; i++) {
        const char t = db.types[i];
        if (t == 'S' || t == 's')
            size += strlen(p.fields[i]) + 1;
        else if (t == 'm') {
            for (const char *m : p.members)
                size += strlen(m) + 1;
            size += alignof(char *) - 1 + (p.members.size() + 1) * sizeof(char *);
        }
    }
    return size;
}

// Fills record from the parsed line with the texts copied to texts (which
// has room for text_size bytes).
void fill_record(const UserDbFile &db, const ParsedLine &p, void *record, char *texts)
{
    char *base = static_cast<char *>(record);
    // Clears the members of the C library struct that the table does not fill.
    memset(record, 0, db.record_size);
    char ***member_field = nullptr;
    for (unsigned i = 0; i < db.field_count; i++) {
        void *slot = base + db.offsets[i];
        switch (db.types[i]) {
        case 'S':
        case 's':
            *static_cast<char **>(slot) = texts;
            // stpcpy returns the address of the NUL it wrote, so the next text starts one byte
            // further on.
            texts = stpcpy(texts, p.fields[i]) + 1;
            break;
        case 'I':
            *static_cast<uint32_t *>(slot) = uint32_t(p.numbers[i]);
            break;
        case 'l':
            *static_cast<long *>(slot) = p.numbers[i];
            break;
        case 'm':
            // Only noted here, because the pointer array has to follow the texts of all fields.
            member_field = static_cast<char ***>(slot);
            break;
        default:
            break;
        }
    }
    if (!member_field)
        return;
    // The member names, then the aligned, NULL-terminated array of them.
    const size_t n = p.members.size();
    // A second walk over the same strings, in the same order, supplies the pointers once the place
    // of the array is known.
    char *names = texts;
    for (const char *m : p.members)
        texts = stpcpy(texts, m) + 1;
    auto **array = reinterpret_cast<char **>(
        align_up(reinterpret_cast<uintptr_t>(texts), alignof(char *)));
    for (size_t i = 0; i < n; i++) {
        array[i] = names;
        names += strlen(names) + 1;
    }
    array[n] = nullptr;
    *member_field = array;
}

// Makes the parsed record the database's result, replacing the last one.
void *keep_result(DbIndex which, ParsedLine &p)
{
    const UserDbFile &db = *databases[which];
    char *block = static_cast<char *>(mem_alloc_or_die(db.record_size + text_size(db, p)));
    fill_record(db, p, block, block + db.record_size);
    free(p.line);
    // Freed only now because the key of this lookup may point into the previous result, for
    // instance at its pw_name. A lookup that finds nothing never gets here and leaves the previous
    // record in place.
    free(db_state.result[which]);
    db_state.result[which] = block;
    return block;
}

// Opens the database, finds the record and keeps it in the database's
// storage.
void *lookup(DbIndex which, unsigned key_field, const char *key)
{
    const UserDbFile &db = *databases[which];
    const std::string path = db_path(db);
    // The 'e' makes the descriptor close-on-exec, so programs started meanwhile do not inherit it.
    FILE *stream = fopen(path.c_str(), "re");
    if (!stream)
        return nullptr;
    ParsedLine p;
    const bool found = read_record(db, path.c_str(), stream, key_field, key, p);
    fclose(stream);
    if (!found)
        return nullptr;
    return keep_result(which, p);
}

// The next valid record of the kept stream, in the database's storage.
void *next_in_stream(DbIndex which)
{
    const UserDbFile &db = *databases[which];
    const std::string path = db_path(db);
    FILE *&stream = db_state.stream[which];
    if (!stream) {
        stream = fopen(path.c_str(), "re");
        if (!stream)
            return nullptr;
    }
    ParsedLine p;
    // Continues where the last call stopped; after the end, calls return null until a rewind or
    // close. The result shares its block with lookup(), so a lookup between two calls replaces the
    // record but not the position.
    if (!read_record(db, path.c_str(), stream, 0, nullptr, p))
        return nullptr;
    return keep_result(which, p);
}

void close_stream(DbIndex which)
{
    if (db_state.stream[which]) {
        fclose(db_state.stream[which]);
        // Makes next_in_stream open the file again, from its start and in the current
        // db_directory.
        db_state.stream[which] = nullptr;
    }
}

// The _r lookups: only the record found has to fit the buffer, so a long
// line of some other account never hides this one.
int lookup_into(DbIndex which, const char *key, void *record, char *buffer, size_t length,
                void **result)
{
    *result = nullptr;
    const UserDbFile &db = *databases[which];
    const std::string path = db_path(db);
    FILE *stream = fopen(path.c_str(), "re");
    if (!stream)
        return errno;
    ParsedLine p;
    const bool found = read_record(db, path.c_str(), stream, 0, key, p);
    fclose(stream);
    // A missing record is not an error: the return is 0 and *result stays null. errno equals the
    // returned value on every path.
    if (!found)
        return errno = 0;
    int err = 0;
    // Tested before anything is written, so after ERANGE the record and buffer are untouched and
    // the caller can try again with a larger buffer.
    if (text_size(db, p) > length) {
        err = ERANGE;
    } else {
        fill_record(db, p, record, buffer);
        *result = record;
    }
    free(p.line);
    return errno = err;
}

}  // namespace

// ---- Lookups ------------------------------------------------------------------

UserRecord *pw_user_by_name(const char *name)
{
    return static_cast<UserRecord *>(lookup(DB_PASSWD, 0, name));
}

UserRecord *pw_user_by_uid(uid_t uid)
{
    // The IdKey temporary lives until the whole expression is done, so its text lasts through the
    // lookup.
    return static_cast<UserRecord *>(lookup(DB_PASSWD, 2, IdKey(uid).text));
}

GroupRecord *pw_group_by_name(const char *name)
{
    return static_cast<GroupRecord *>(lookup(DB_GROUP, 0, name));
}

GroupRecord *pw_group_by_gid(gid_t gid)
{
    return static_cast<GroupRecord *>(lookup(DB_GROUP, 2, IdKey(gid).text));
}

int pw_user_by_name_r(const char *name, UserRecord *record, char *buffer, size_t length,
                      UserRecord **result)
{
    return lookup_into(DB_PASSWD, name, record, buffer, length, reinterpret_cast<void **>(result));
}

int pw_shadow_by_name_r(const char *name, ShadowRecord *record, char *buffer, size_t length,
                        ShadowRecord **result)
{
    return lookup_into(DB_SHADOW, name, record, buffer, length, reinterpret_cast<void **>(result));
}

UserRecord *pw_user_next() { return static_cast<UserRecord *>(next_in_stream(DB_PASSWD)); }

void pw_user_rewind()
{
    // Without a stream there is nothing to rewind: the next read opens the file at its start.
    if (db_state.stream[DB_PASSWD])
        rewind(db_state.stream[DB_PASSWD]);
}

void pw_user_close() { close_stream(DB_PASSWD); }

GroupRecord *pw_group_next() { return static_cast<GroupRecord *>(next_in_stream(DB_GROUP)); }

void pw_group_rewind()
{
    if (db_state.stream[DB_GROUP])
        rewind(db_state.stream[DB_GROUP]);
}

void pw_group_close() { close_stream(DB_GROUP); }

namespace {

// Appends to a heap vector grown in blocks of 4.
void push_gid(gid_t **list, size_t *n, gid_t gid)
{
    *list = static_cast<gid_t *>(mem_grow_vector(*list, (sizeof(gid_t) << 8) | 2, *n));
    (*list)[(*n)++] = gid;
}

// gid, then the other groups naming user, each once.
size_t groups_of_user(const char *user, gid_t gid, gid_t **list)
{
    size_t n = 0;
    *list = nullptr;
    // Stored before the file is opened, so the list has at least this entry even if the group file
    // cannot be read. The 2 in push_gid is a shift: 1 << 2 = 4, so the vector grows when n is 0,
    // 4, 8 and so on.
    push_gid(list, &n, gid);
    const std::string path = db_path(group_db);
    FILE *stream = fopen(path.c_str(), "re");
    if (!stream)
        return n;
    ParsedLine p;
    while (read_record(group_db, path.c_str(), stream, 0, nullptr, p)) {
        const gid_t g = gid_t(p.numbers[2]);
        bool member = false;
        for (const char *m : p.members)
            member |= strcmp(m, user) == 0;
        // The gid and the membership answer are taken before this, since the member names point
        // into the line.
        free(p.line);
        if (!member)
            continue;
        bool seen = false;
        // The list starts with the caller's gid, so a group entry repeating it is dropped here
        // too.
        for (size_t i = 0; i < n; i++)
            seen |= (*list)[i] == g;
        if (!seen)
            push_gid(list, &n, g);
    }
    fclose(stream);
    return n;
}

}  // namespace

int pw_group_list_of_user(const char *user, gid_t gid, gid_t *groups, int *count)
{
    gid_t *list;
    const size_t n = groups_of_user(user, gid, &list);
    // *count is the capacity on entry and the full number on return, even when nothing was copied,
    // so the caller can size a second try. A negative capacity counts as 0.
    const int wanted = *count;
    *count = int(n);
    int result = -1;
    if (n <= size_t(wanted < 0 ? 0 : wanted)) {
        memcpy(groups, list, n * sizeof(gid_t));
        result = int(n);
    }
    free(list);
    return result;
}

int pw_init_groups(const char *user, gid_t gid)
{
    gid_t *list;
    const size_t n = groups_of_user(user, gid, &list);
    const int r = setgroups(n, list);
    // Keeps the errno of setgroups for the caller across the free.
    const int saved = errno;
    free(list);
    errno = saved;
    return r;
}

// ---- Variants that die ----------------------------------------------------------

UserRecord *pw_user_by_name_or_die(const char *name)
{
    UserRecord *pw = pw_user_by_name(name);
    if (!pw)
        msg_die("unknown user %s", name);
    return pw;
}

GroupRecord *pw_group_by_name_or_die(const char *name)
{
    GroupRecord *gr = pw_group_by_name(name);
    if (!gr)
        msg_die("unknown group %s", name);
    return gr;
}

UserRecord *pw_user_by_uid_or_die(uid_t uid)
{
    UserRecord *pw = pw_user_by_uid(uid);
    if (!pw)
        msg_die("unknown uid %u", unsigned(uid));
    return pw;
}

GroupRecord *pw_group_by_gid_or_die(gid_t gid)
{
    GroupRecord *gr = pw_group_by_gid(gid);
    if (!gr)
        msg_die("unknown gid %u", unsigned(gid));
    return gr;
}

const char *pw_user_name_of_uid_or_die(uid_t uid) { return pw_user_by_uid_or_die(uid)->pw_name; }

const char *pw_group_name_of_gid_or_die(gid_t gid)
{
    return pw_group_by_gid_or_die(gid)->gr_name;
}

uint32_t pw_uid_of_user_name_or_die(const char *name) { return pw_user_by_name_or_die(name)->pw_uid; }

uint32_t pw_gid_of_group_name_or_die(const char *name)
{
    return pw_group_by_name_or_die(name)->gr_gid;
}

// ---- Names and ids --------------------------------------------------------------

const char *pw_user_name_of_uid(uid_t uid)
{
    const UserRecord *pw = pw_user_by_uid(uid);
    return pw ? pw->pw_name : nullptr;
}

const char *pw_group_name_of_gid(gid_t gid)
{
    const GroupRecord *gr = pw_group_by_gid(gid);
    return gr ? gr->gr_name : nullptr;
}

const char *pw_user_name_of_uid_or_number(uid_t uid)
{
    const char *name = pw_user_name_of_uid(uid);
    return name ? name : str_from_unsigned(uid);
}

const char *pw_group_name_of_gid_or_number(gid_t gid)
{
    const char *name = pw_group_name_of_gid(gid);
    return name ? name : str_from_unsigned(gid);
}

uint32_t pw_id_from_text(const char *text, PwNameLookup lookup)
{
    uint32_t id;
    // Digits win over names: "1000" is taken as an id without looking into the database, even if
    // no such account exists or one has that name.
    if (parse_u32_clean(text, &id))
        return id;
    return lookup(text);
}

int pw_parse_user_group(OwnerIds *ids, const char *text)
{
    const char *colon = strchr(text, ':');
    const std::string user(text, colon ? size_t(colon - text) : strlen(text));
    uint32_t uid;
    uint32_t gid = 0;
    if (parse_u32_clean(user.c_str(), &uid)) {
        // With a colon the group comes from the text, so "1000:50" never opens the passwd file.
        if (!colon) {
            const UserRecord *pw = pw_user_by_uid(uid);
            gid = pw ? pw->pw_gid : uid;
        }
    } else {
        const UserRecord *pw = pw_user_by_name(user.c_str());
        if (!pw)
            return 0;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    // An empty group, as in "ann:", fails here because no valid record has an empty name.
    // pw_parse_owner_spec_or_die therefore cuts a final colon first.
    if (colon && !parse_u32_clean(colon + 1, &gid)) {
        const GroupRecord *gr = pw_group_by_name(colon + 1);
        if (!gr)
            return 0;
        gid = gr->gr_gid;
    }
    // Written only once both parts are resolved, so a return of 0 leaves ids as they were.
    ids->uid = uid;
    ids->gid = gid;
    return 1;
}

void pw_parse_user_group_or_die(OwnerIds *ids, const char *text)
{
    if (!pw_parse_user_group(ids, text))
        msg_die("unknown user/group %s", text);
}

void pw_parse_owner_spec_or_die(OwnerIds *ids, char *text)
{
    ids->uid = OWNER_UNCHANGED;
    ids->gid = OWNER_UNCHANGED;
    char *colon = strchr(text, ':');
    if (!colon) {
        ids->uid = pw_id_from_text(text, pw_uid_of_user_name_or_die);
        return;
    }
    // "ann:" asks for the user's own group: without the colon, pw_parse_user_group takes the gid
    // from passwd. Plain "ann", handled above, sets the uid alone.
    if (colon[1] == '\0') {
        if (colon == text)
            return;  // ":" names nothing
        *colon = '\0';
        pw_parse_user_group_or_die(ids, text);
        return;
    }
    if (colon != text) {
        const std::string user(text, size_t(colon - text));
        ids->uid = pw_id_from_text(user.c_str(), pw_uid_of_user_name_or_die);
    }
    ids->gid = pw_id_from_text(colon + 1, pw_gid_of_group_name_or_die);
}

gid_t *pw_supplementary_gids_alloc_or_die(int *count, gid_t *buffer)
{
    int capacity = count && *count > 32 ? *count : 32;
    for (;;) {
        // buffer must be null or a heap block, as it goes to realloc. The extra entry is for the
        // terminator and is not offered to getgroups.
        buffer = static_cast<gid_t *>(
            mem_realloc_or_die(buffer, (size_t(capacity) + 1) * sizeof(gid_t)));
        const int n = getgroups(capacity, buffer);
        if (n >= 0) {
            buffer[n] = gid_t(-1);
            if (count)
                *count = n;
            return buffer;
        }
        if (errno != EINVAL)
            msg_die_errno_text("getgroups");
        // The list grew since: ask the kernel how long it is now.
        const int needed = getgroups(0, nullptr);
        if (needed < 0)
            msg_die_errno_text("getgroups");
        // Always grows, so the loop cannot repeat with the same size: from 32, a need of 40 gives
        // 40, while a need of 30 gives 64.
        capacity = needed > capacity ? needed : capacity + 32;
    }
}

// ---- Name cache -----------------------------------------------------------------

namespace {

const char *cached_name(std::deque<IdNameRow> &rows, uint32_t id,
                        const char *(*name_of)(uint32_t))
{
    for (const IdNameRow &row : rows) {
        if (row.id == id)
            return row.name;
    }
    // Ids without a name get a row as well, holding the number as text, so the file is scanned
    // once per id. Later changes to the file go unseen until the cache is cleared.
    IdNameRow &row = rows.emplace_back();
    row.id = id;
    // Copied because name_of returns storage that a later lookup overwrites. A name too long for
    // the row is not kept whole.
    str_copy_bounded(row.name, name_of(id), sizeof(row.name));
    return row.name;
}

const char *user_name_or_number(uint32_t id) { return pw_user_name_of_uid_or_number(id); }
const char *group_name_or_number(uint32_t id) { return pw_group_name_of_gid_or_number(id); }

}  // namespace

const char *pw_cached_user_name(uid_t uid)
{
    return cached_name(the_name_cache().users, uid, user_name_or_number);
}

const char *pw_cached_group_name(gid_t gid)
{
    return cached_name(the_name_cache().groups, gid, group_name_or_number);
}

void pw_name_cache_clear()
{
    // Ends the life of every name the cache has handed out. Deleting a null cache does nothing.
    delete name_cache;
    name_cache = nullptr;
}

// ---- Unit tests only --------------------------------------------------------------

void pw_db_set_directory_for_tests(const char *directory)
{
    // Otherwise the sequential readers would go on reading the files of the old directory.
    for (int i = 0; i < DB_COUNT; i++)
        close_stream(DbIndex(i));
    db_directory = directory ? directory : "/etc";
}
