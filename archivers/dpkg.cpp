// dpkg: installs, unpacks, configures, removes and purges .deb packages,
// keeping the database in /var/lib/dpkg (status and info/), checking
// dependencies and conflicts and protecting changed configuration files.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archivers/archive.h"
#include "archivers/deb.h"
#include "core/applet.h"
#include "core/digest.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/misc.h"
#include "core/options.h"
#include "core/replace.h"
#include "core/signals.h"
#include "core/strutil.h"
#include "core/wrappers.h"

namespace {

// Loads the status database into a vector of packages, applies one mode to the operands and writes
// the database back at the very end. For an install or unpack, the control file of each .deb is
// read first, so the dependency and conflict checks see the new versions before anything on disk
// changes. Then each package is unpacked in turn, and an install configures them in a second
// round. The archive callbacks receive just the job, so globals carry the current package, its
// configuration file tests and its file list; they must be set before the .deb is read. A fatal
// error on the way ends the run with the status file as it was.
const char STATUS_FILE[] = "/var/lib/dpkg/status";
const char STATUS_BACKUP[] = "/var/lib/dpkg/status.udeb.bak";
const char INFO_DIR[] = "/var/lib/dpkg/info/";
// Suffixes of the files kept for a package in the info directory. The same table picks the members
// taken from a .deb and the files deleted on removal, so a name added here is handled on both
// sides.
const char *const CONTROL_NAMES[] = {"preinst", "postinst", "prerm",     "postrm", "list",
                                     "md5sums", "shlibs",   "conffiles", "config", "templates"};

// The table sizes of the database in memory: a run that needs more ends
// before anything is written.
constexpr size_t NAME_SLOTS = 16381;
constexpr size_t PACKAGE_SLOTS = 10007;
// Also the real size of the table that list_packages fills, where it must stay prime for the
// probing to reach each slot.
constexpr size_t STATUS_SLOTS = 8191;

// The bits follow the letters of the option string, then the three long-only options. The last
// three can also be set in dpkg_applet from the word given to -F.
enum : uint32_t {
    OPT_CONFIGURE = 1u << 0,
    OPT_INSTALL = 1u << 1,
    OPT_LIST = 1u << 2,
    OPT_PURGE = 1u << 3,
    OPT_REMOVE = 1u << 4,
    OPT_UNPACK = 1u << 5,
    OPT_FORCE = 1u << 6,
    OPT_FORCE_DEPENDS = 1u << 7,
    OPT_FORCE_CONFNEW = 1u << 8,
    OPT_FORCE_CONFOLD = 1u << 9,
};

const char DPKG_LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("configure", "C") OPT_LONG_NO_ARG("install", "i") OPT_LONG_NO_ARG("list", "l")
    OPT_LONG_NO_ARG("purge", "P") OPT_LONG_NO_ARG("remove", "r") OPT_LONG_NO_ARG("unpack", "u")
    OPT_LONG_REQ_ARG("force", "F") OPT_LONG_NO_ARG("force-depends", "\xf1")
    OPT_LONG_NO_ARG("force-confnew", "\xf2") OPT_LONG_NO_ARG("force-confold", "\xf3");

// A group type is one above the type of its alternatives. parse_edges adds 1 to make it and the
// dependency check subtracts 1 to verify it, so the pairs must stay adjacent.
enum EdgeType {
    EDGE_PRE_DEPENDS = 1,
    EDGE_PRE_DEPENDS_GROUP = 2,
    EDGE_DEPENDS = 3,
    EDGE_DEPENDS_GROUP = 4,
    EDGE_REPLACES = 5,
    EDGE_PROVIDES = 7,
    EDGE_CONFLICTS = 9,
    EDGE_SUGGESTS = 11,
    EDGE_RECOMMENDS = 13,
    EDGE_ENHANCES = 15,
};

// The first five values are the positions, counted from 1, of the operators in the ops table of
// parse_edges; both must change together.
enum Relation { REL_EQ = 1, REL_LT = 2, REL_LE = 3, REL_GT = 4, REL_GE = 5, REL_ANY = 6 };

// One relation to another package. In Depends, "a | b" becomes three of these in a row: a group
// edge named "a | b" with group_count 2, then a, then b.
struct Edge {
    int type;
    int relation;
    std::string name;  // for a group: the group's text
    std::string version;
    int group_count;   // alternatives that follow a group edge
};

struct Package {
    std::string name;
    std::string version;
    // The version before an operand's .deb replaced it in version; used for the message about
    // replacing a package.
    std::string old_version;
    std::vector<Edge> edges;
    // The status record as read (empty for a new package), the new control
    // text of an unpacked .deb, and the status words.
    std::string record;
    std::string control;
    std::string want;
    std::string flag;
    std::string state;
    // Tells write_status_file to build a new record; otherwise the record read from the status
    // file is copied as it stands.
    bool changed;
    // Decides the place in the written file: packages from the status file keep their order, new
    // ones follow them.
    bool from_status;
    bool is_operand;
    // Made for a provided name that no real package has. Such an entry is skipped by lookups,
    // checks, the listing and the status file.
    bool virtual_package;
};

// Adding a package can move the elements, so a pointer into this vector holds only until the next
// push_back; indexes stay good.
constinit FirstUse<std::vector<Package>> packages{};
// A copy of the parsed options, from which dpkg_unpack_package reads the two configuration file
// choices.
uint32_t dpkg_opts;

// ---- Names and versions --------------------------------------------------------

uint32_t name_hash(const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const size_t n = strlen(text);
    if (n == 0)
        return 0;
    uint32_t h = p[0];
    // The modulo keeps the shift below 24. For "ab" the start is 97, then (98 + 97) << (98 % 24) =
    // 195 << 2 = 780 is added, giving 877.
    for (size_t i = 1; i < n; i++)
        h += uint32_t(p[i] + p[i - 1]) << ((i * p[i]) % 24);
    return h;
}

// Asks for two characters or more, the first a lowercase letter or digit. A slash is not allowed,
// so a name that passes adds no directory to the paths built by info_path.
bool valid_package_name(const std::string &name)
{
    if (name.size() < 2 || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return false;
    return true;
}

// Ranks a character for version order: the tilde below the end of the text, the end below letters,
// and letters below other characters, which the added 256 lifts past them. So 1.0~rc sorts before
// 1.0, and 1.0 before 1.0a.
int order_of(char c)
{
    if (c == '~')
        return -1;
    if (c == 0)
        return 0;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return c;
    return c + 256;
}

// Compares by turns a run of non-digits and a run of digits. For 1.10 against 1.9 the first parts
// are equal, then 1 against 9 sets first to -8, but the left side still has a digit when the right
// has none, so the result is 1.
int compare_part(const char *a, const char *b)
{
    while (*a || *b) {
        // A digit or the end of the text ranks as 0 here, and no other character does, so the loop
        // either returns or moves past equal characters on both sides.
        while ((*a && !(*a >= '0' && *a <= '9')) || (*b && !(*b >= '0' && *b <= '9'))) {
            const int x = (*a >= '0' && *a <= '9') ? 0 : order_of(*a);
            const int y = (*b >= '0' && *b <= '9') ? 0 : order_of(*b);
            if (x != y)
                return x < y ? -1 : 1;
            if (*a && !(*a >= '0' && *a <= '9'))
                a++;
            if (*b && !(*b >= '0' && *b <= '9'))
                b++;
        }
        // Leading zeros carry no value: 007 and 7 compare equal.
        while (*a == '0')
            a++;
        while (*b == '0')
            b++;
        // Keeps the first differing digit, which counts only if both runs prove equally long. The
        // numbers are never converted, so long ones cannot overflow.
        int first = 0;
        while (*a >= '0' && *a <= '9' && *b >= '0' && *b <= '9') {
            if (!first)
                first = *a - *b;
            a++;
            b++;
        }
        if (*a >= '0' && *a <= '9')
            return 1;
        if (*b >= '0' && *b <= '9')
            return -1;
        if (first)
            return first < 0 ? -1 : 1;
    }
    return 0;
}

}  // namespace

// Compares the epoch, then the upstream part, then the revision, and the first difference decides.
// 1:1.0 is above 9.9, as a version without a colon has epoch 0. A missing revision is an empty
// text, which compare_part finds equal to 0, so 1.0 and 1.0-0 are the same version.
int dpkg_version_compare(const char *a, const char *b)
{
    auto split = [](const char *v, unsigned long &epoch, std::string &upstream, std::string &revision) {
        const char *colon = strchr(v, ':');
        epoch = 0;
        if (colon) {
            epoch = strtoul(v, nullptr, 10);
            v = colon + 1;
        }
        // The last dash splits off the revision, so 2.0-3-1 has upstream 2.0-3 and revision 1.
        const char *dash = strrchr(v, '-');
        upstream = dash ? std::string(v, size_t(dash - v)) : std::string(v);
        revision = dash ? std::string(dash + 1) : std::string();
    };
    unsigned long ea, eb;
    std::string ua, ub, ra, rb;
    split(a, ea, ua, ra);
    split(b, eb, ub, rb);
    if (ea != eb)
        return ea < eb ? -1 : 1;
    const int u = compare_part(ua.c_str(), ub.c_str());
    if (u)
        return u;
    return compare_part(ra.c_str(), rb.c_str());
}

namespace {

bool version_satisfies(const std::string &have, int relation, const std::string &want)
{
    // Returning before the comparison matters: edges without a version hold the word ANY, which is
    // not a version.
    if (relation == REL_ANY)
        return true;
    const int c = dpkg_version_compare(have.c_str(), want.c_str());
    switch (relation) {
    case REL_EQ:
        return c == 0;
    case REL_LT:
        return c < 0;
    case REL_LE:
        return c <= 0;
    case REL_GT:
        return c > 0;
    case REL_GE:
        return c >= 0;
    }
    return false;
}

// ---- Control text ------------------------------------------------------------------

// The value of field in a record ("" when absent); continuation lines join.
std::string field_of(const std::string &record, const char *field)
{
    const size_t n = strlen(field);
    size_t at = 0;
    while (at < record.size()) {
        size_t end = record.find('\n', at);
        if (end == std::string::npos)
            end = record.size();
        // The length test makes sure the colon's position lies within the line, and the colon
        // keeps a field from matching a longer name that starts the same way. Continuation lines
        // begin with a blank and so do not match.
        if (end - at > n && strncasecmp(record.c_str() + at, field, n) == 0 && record[at + n] == ':') {
            // For "Version: 1.2" at position 0, n is 7 and end is 12: four characters from
            // position 8 are taken, and the leading blank goes further down.
            std::string value = record.substr(at + n + 1, end - at - n - 1);
            while (end + 1 < record.size() && (record[end + 1] == ' ' || record[end + 1] == '\t')) {
                const size_t next = record.find('\n', end + 1);
                const size_t stop = next == std::string::npos ? record.size() : next;
                value += "\n" + record.substr(end + 1, stop - end - 1);
                end = stop;
            }
            const size_t first = value.find_first_not_of(" \t");
            return first == std::string::npos ? std::string() : value.substr(first);
        }
        at = end + 1;
    }
    return std::string();
}

// The record without its Status field.
std::string without_status(const std::string &record)
{
    std::string out;
    size_t at = 0;
    // Stays set over the continuation lines of a dropped field, so they go with it.
    bool skipping = false;
    while (at < record.size()) {
        size_t end = record.find('\n', at);
        if (end == std::string::npos)
            end = record.size();
        const std::string line = record.substr(at, end - at);
        // Blank lines are dropped because they separate records in the status file; one left
        // inside would split this record at the next read.
        if (line.empty()) {
            at = end + 1;
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (!skipping)
                out += line + "\n";
        } else {
            skipping = strncasecmp(line.c_str(), "Status:", 7) == 0;
            if (!skipping)
                out += line + "\n";
        }
        at = end + 1;
    }
    return out;
}

// Newlines count as blanks, which also removes the line folds that field_of keeps in a value.
std::string trim(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t\n");
    if (a == std::string::npos)
        return std::string();
    const size_t b = s.find_last_not_of(" \t\n");
    return s.substr(a, b - a + 1);
}

// Splits at commas, then at bars, and appends to the edges already there. Empty items, such as the
// one after a trailing comma, are passed over.
void parse_edges(Package *p, const std::string &value, int type)
{
    size_t at = 0;
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos)
            comma = value.size();
        const std::string item = trim(value.substr(at, comma - at));
        at = comma + 1;
        if (item.empty())
            continue;
        std::vector<Edge> alternatives;
        size_t a = 0;
        while (a <= item.size()) {
            size_t bar = item.find('|', a);
            if (bar == std::string::npos)
                bar = item.size();
            std::string alt = trim(item.substr(a, bar - a));
            a = bar + 1;
            if (alt.empty())
                continue;
            // The values for an item without parentheses: any version will do.
            Edge e{type, REL_ANY, alt, "ANY", 0};
            const size_t paren = alt.find('(');
            if (paren != std::string::npos) {
                e.name = trim(alt.substr(0, paren));
                const size_t close = alt.find(')', paren);
                // For "libc (>= 2.3)" the inside is ">= 2.3", op_len becomes 2, the operator
                // matches the last table entry for relation 5, and the version is 2.3. A missing
                // closing parenthesis takes the rest of the text.
                std::string inside = trim(alt.substr(paren + 1, (close == std::string::npos ? alt.size() : close) - paren - 1));
                size_t op_len = 0;
                while (op_len < inside.size() && strchr("<>=", inside[op_len]))
                    op_len++;
                const std::string op = inside.substr(0, op_len);
                static const char *const ops[] = {"=", "<<", "<=", ">>", ">="};
                int rel = 0;
                for (int i = 0; i < 5; i++)
                    if (op == ops[i])
                        rel = i + 1;
                // The operator must match in full, so a single < or > ends the run, as does a
                // version without an operator.
                if (!rel)
                    msg_die_text("illegal operator");
                e.relation = rel;
                e.version = trim(inside.substr(op_len));
            }
            alternatives.push_back(e);
        }
        // For the other kinds no group is made, and alternatives simply become edges of their own.
        if (alternatives.size() > 1 && (type == EDGE_PRE_DEPENDS || type == EDGE_DEPENDS)) {
            Edge group{type + 1, REL_ANY, item, "ANY", int(alternatives.size())};
            p->edges.push_back(group);
        }
        for (const Edge &e : alternatives)
            p->edges.push_back(e);
    }
}

void parse_control(Package *p, const std::string &text)
{
    // An operand known from the status file is parsed a second time with its .deb's control text,
    // and the old relations must not mix with the new.
    p->edges.clear();
    static const struct {
        const char *field;
        int type;
    } kinds[] = {{"Pre-Depends", EDGE_PRE_DEPENDS}, {"Depends", EDGE_DEPENDS},
                 {"Replaces", EDGE_REPLACES},       {"Provides", EDGE_PROVIDES},
                 {"Conflicts", EDGE_CONFLICTS},     {"Suggests", EDGE_SUGGESTS},
                 {"Recommends", EDGE_RECOMMENDS},   {"Enhances", EDGE_ENHANCES}};
    for (const auto &k : kinds) {
        const std::string value = field_of(text, k.field);
        if (!value.empty())
            parse_edges(p, value, k.type);
    }
}

// Returns null when the name is unknown. Packages that are not installed are found too, so callers
// look at the state themselves.
Package *find_package(const std::string &name)
{
    for (Package &p : *packages)
        if (p.name == name && !p.virtual_package)
            return &p;
    return nullptr;
}

// The name table is the limit met first: 5460 packages make 16380, which passes, and one more
// makes 16383, which ends the run. Called after each push_back.
void check_tables()
{
    if (packages->size() >= PACKAGE_SLOTS || packages->size() >= STATUS_SLOTS ||
        packages->size() * 3 >= NAME_SLOTS)
        msg_die_text("too many packages: the package tables are full");
}

void read_status_file()
{
    char *text = file_read_whole_alloc(STATUS_FILE, nullptr);
    if (!text)
        msg_die_errno("can't open '%s'", STATUS_FILE);
    std::string all(text);
    free(text);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find("\n\n", at);
        if (end == std::string::npos)
            end = all.size();
        std::string record = all.substr(at, end - at);
        at = end + 2;
        // More than one blank line between records leaves newlines at the start of the next one.
        while (!record.empty() && record[0] == '\n')
            record.erase(0, 1);
        if (record.empty())
            continue;
        Package p{};
        p.name = field_of(record, "Package");
        p.version = field_of(record, "Version");
        p.record = record;
        // Until a .deb supplies a new text, the old record serves as the control text, so a
        // package that is just configured can still be written back.
        p.control = record;
        p.from_status = true;
        std::string status = field_of(record, "Status");
        // Words missing from the Status field keep these defaults. The widths in the format leave
        // one byte in each array for the ending zero.
        char want[32] = "unknown", flag[32] = "ok", state[64] = "not-installed";
        sscanf(status.c_str(), "%31s %31s %63s", want, flag, state);
        p.want = want;
        p.flag = flag;
        p.state = state;
        // A purged package keeps a record without a version.
        if (p.name.empty() || (p.version.empty() && p.state != "not-installed"))
            continue;
        parse_control(&p, record);
        packages->push_back(p);
        check_tables();
    }
}

// ---- Files ---------------------------------------------------------------------------

std::string info_path(const std::string &package, const char *what)
{
    return std::string(INFO_DIR) + package + "." + what;
}

// A missing file gives an empty list, so callers need no test of their own. strtok merges
// newlines, so no empty lines are returned.
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    char *text = file_read_whole_alloc(path.c_str(), nullptr);
    if (!text)
        return lines;
    for (char *line = strtok(text, "\n"); line; line = strtok(nullptr, "\n"))
        lines.emplace_back(line);
    free(text);
    return lines;
}

// A script that does not exist counts as success. One that fails ends the whole run, and since the
// status file is written last, state changes made earlier in the run are not recorded either.
void run_script(const Package &p, const char *script)
{
    const std::string path = info_path(p.name, script);
    if (access(path.c_str(), F_OK) != 0)
        return;
    // Empties the output buffers first, so that earlier messages appear before what the script
    // prints.
    fflush(nullptr);
    const int status = system(path.c_str());
    int code = 0;
    if (status == -1)
        code = 127;
    else if (WIFSIGNALED(status))
        code = 128 + WTERMSIG(status);
    else
        code = WEXITSTATUS(status);
    if (code != 0)
        msg_die("%s failed, exit code %d", script, code);
}

// "/." is how data_member_to_root lists the root itself; the others are directories to keep even
// when they are empty.
bool never_removed(const std::string &path)
{
    return path == "/." || path == "/bin" || path == "/usr/bin" || path == "/usr/local/bin";
}

// Removes the listed paths (not those in keep) while a pass removes one.
void remove_paths(const std::vector<std::string> &paths, const std::vector<std::string> &keep)
{
    // A directory is often listed before its contents, and rmdir fails until it is empty. With
    // /opt/x and /opt/x/f the first pass removes f, the second x, and the third removes nothing
    // and ends the loop. Directories still holding other files stay for the same reason.
    bool removed = true;
    while (removed) {
        removed = false;
        for (const std::string &p : paths) {
            if (never_removed(p))
                continue;
            bool kept = false;
            for (const std::string &k : keep)
                kept |= k == p;
            if (kept)
                continue;
            struct stat st;
            // lstat looks at a symbolic link itself, so a link to a directory is unlinked and not
            // handed to rmdir. Paths already gone are passed over.
            if (lstat(p.c_str(), &st) != 0)
                continue;
            if ((S_ISDIR(st.st_mode) ? rmdir(p.c_str()) : unlink(p.c_str())) == 0)
                removed = true;
        }
    }
}

// Either name to keep may be null, which keeps nothing.
void remove_control_files(const Package &p, const char *keep1, const char *keep2)
{
    for (const char *name : CONTROL_NAMES) {
        if ((keep1 && strcmp(name, keep1) == 0) || (keep2 && strcmp(name, keep2) == 0))
            continue;
        unlink(info_path(p.name, name).c_str());
    }
}

// Leaves the package's configuration files and postrm behind for a later purge. Also used quietly
// when a new version replaces an installed one.
void dpkg_remove_package(Package *p, bool verbose)
{
    if (verbose)
        printf("Removing %s (%s)...\n", p->name.c_str(), p->version.c_str());
    run_script(*p, "prerm");
    // Must be read before the control files go, and the files of the package must still be there
    // when prerm runs above.
    const std::vector<std::string> conffiles = read_lines(info_path(p->name, "conffiles"));
    remove_paths(read_lines(info_path(p->name, "list")), conffiles);
    remove_control_files(*p, "postrm", "conffiles");
    // The configuration files left on disk become the new file list, so a later purge removes just
    // those. Without a conffiles file the rename fails and no list remains.
    rename(info_path(p->name, "conffiles").c_str(), info_path(p->name, "list").c_str());
    p->state = "config-files";
    p->changed = true;
}

// Works on an installed package and on one removed earlier; in the second case prerm is already
// gone and the list names the configuration files alone.
void dpkg_purge_package(Package *p)
{
    printf("Purging %s (%s)...\n", p->name.c_str(), p->version.c_str());
    run_script(*p, "prerm");
    remove_paths(read_lines(info_path(p->name, "list")), {});
    remove_control_files(*p, "postrm", nullptr);
    // Runs after the files are gone, which is why postrm was spared above and is unlinked last.
    run_script(*p, "postrm");
    unlink(info_path(p->name, "postrm").c_str());
    p->state = "not-installed";
    p->changed = true;
}

// ---- Reading a .deb ------------------------------------------------------------------

constinit FirstUse<std::string> member_text{};

void data_to_memory(ArchiveJob *job)
{
    const uint64_t size = job->entry->size;
    // The size comes from the archive header, so it is limited to 1 MiB before memory is set aside
    // for it.
    if (size > (1u << 20))
        msg_die_text("control file too large");
    std::string text(size_t(size), '\0');
    archive_read_exact_or_die(job, text.data(), size_t(size));
    *member_text = text;
}

// Returns the text of ./control without writing to disk, so it can run for the operands before any
// check. The nested job's callback leaves the text in member_text.
std::string read_control(const char *deb)
{
    ArchiveJob *outer = deb_jobs_new(deb_control_members);
    ArchiveJob *nested = outer->nested_job;
    list_append_node(&nested->accept, const_cast<char *>("./control"));
    nested->filter = archive_filter_accept_list;
    nested->data_action = data_to_memory;
    outer->source_fd = fd_open_or_die(deb, O_RDONLY);
    // Without this, a .deb lacking the member would seem to have the control text of the one
    // before.
    member_text->clear();
    deb_read(outer, deb, "control.tar");
    close(outer->source_fd);
    if (member_text->empty())
        msg_die_text("can't extract control file");
    return *member_text;
}

// The package whose control files are being written, for control_file_to_info. Must be set before
// the control archive is read.
const Package *unpacking;

void control_file_to_info(ArchiveJob *job)
{
    ArchiveEntry *e = job->entry;
    if (!S_ISREG(e->mode)) {
        archive_data_skip(job);
        return;
    }
    // The accept list holds names starting with "./" alone, so two characters can be skipped.
    const char *name = e->name + 2;  // past "./"
    const std::string path = info_path(unpacking->name, name);
    // With the old file unlinked and O_EXCL set, the script is made afresh with the member's
    // permissions; the mask drops the set-id and sticky bits.
    unlink(path.c_str());
    const int fd = fd_open_mode_or_die(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, e->mode & 0777);
    archive_copy_exact_or_die(job, fd, e->size);
    close(fd);
}

// Holds two kinds of lines: paths of the new configuration files, and lines of the old md5sums
// file with a checksum and a path.
constinit FirstUse<std::vector<std::string>> conffile_tests{};
constinit FirstUse<std::string> list_text{};

bool in_tests(const std::string &line)
{
    for (const std::string &t : *conffile_tests)
        if (t == line)
            return true;
    return false;
}

// Returns 32 hex digits, or an empty text when the file could not be read. size is handed over as
// 64 MiB and afterwards gives the length that is hashed.
std::string md5_of(const char *path)
{
    char *text = nullptr;
    size_t size = 64u << 20;
    text = file_read_whole_alloc(path, &size);
    if (!text)
        return std::string();
    uint8_t digest[16];
    DigestCtx64 ctx;
    digest_md5_init(&ctx);
    digest_update_block64(&ctx, text, size);
    digest_md5_final(&ctx, digest);
    free(text);
    char hex[33];
    str_bytes_to_hex_lower(hex, digest, 16);
    hex[32] = 0;
    return hex;
}

// Extracts one member below the current directory, which must be the root by then, and adds its
// path to the text that becomes the package's list file.
void data_member_to_root(ArchiveJob *job)
{
    ArchiveEntry *e = job->entry;
    // "./" parts go with the slashes after them: what is left stays
    // relative to the root, as the reader left the name.
    char *name = e->name;
    // Each turn drops the dot and the slashes after it: for ".//usr" that is 1 + 2 characters.
    while (name[0] == '.' && name[1] == '/')
        name += 1 + strspn(name + 1, "/");
    const std::string listed = name[0] ? "/" + std::string(name) : "/.";
    // The slash ending a directory's name is cut, so the list has one form of each path for later
    // comparisons.
    if (listed.size() > 1 && listed.back() == '/')
        *list_text += listed.substr(0, listed.size() - 1) + "\n";
    else
        *list_text += listed + "\n";
    if (!name[0]) {
        archive_data_skip(job);
        return;
    }
    char *original = e->name;
    std::string target = name;
    struct stat st;
    // Just an existing file named as a configuration file needs a decision; a directory or a new
    // path is extracted at once.
    if (!S_ISDIR(e->mode) && in_tests(listed) && lstat(name, &st) == 0) {
        const std::string sum = md5_of(name);
        // A checksum found in the old package's list means the file was not changed and may be
        // replaced. The path in that list may come with or without its leading slash, so both
        // forms are tried. With no old checksums loaded, an existing file is always kept and the
        // new one goes beside it.
        if (!in_tests(sum + "  " + name) && !in_tests(sum + "  " + listed)) {
            printf("Warning: Creating %s as %s.dpkg-new\n", listed.c_str(), listed.c_str());
            target += ".dpkg-new";
        }
    }
    // The entry borrows the text of target for the extraction only; its own name is put back
    // before target goes away.
    e->name = const_cast<char *>(target.c_str());
    archive_extract_entry(job);
    e->name = original;
}

// Takes the old version away if one is installed, then writes control files, runs preinst and
// extracts the data. The package ends up unpacked, not configured.
void dpkg_unpack_package(Package *p, const char *deb)
{
    conffile_tests->clear();
    if (p->from_status && p->state == "installed") {
        printf("Preparing to replace %s %s (using %s)...\n", p->name.c_str(), p->old_version.c_str(),
               deb);
        // The old checksums must be read before the removal below deletes their file. With confold
        // they are left out, so no existing configuration file counts as unchanged.
        if (!(dpkg_opts & OPT_FORCE_CONFOLD))
            for (const std::string &line : read_lines(info_path(p->name, "md5sums")))
                conffile_tests->push_back(line);
        dpkg_remove_package(p, false);
    } else {
        printf("Unpacking %s (from %s)...\n", p->name.c_str(), deb);
    }
    unpacking = p;
    // Control files into /var/lib/dpkg/info.
    ArchiveJob *outer = deb_jobs_new(deb_control_members);
    ArchiveJob *nested = outer->nested_job;
    for (const char *name : CONTROL_NAMES)
        list_append_node(&nested->accept, str_format_alloc_or_die("./%s", name));
    nested->filter = archive_filter_accept_list;
    nested->data_action = control_file_to_info;
    outer->source_fd = fd_open_or_die(deb, O_RDONLY);
    deb_read(outer, deb, "control.tar");
    close(outer->source_fd);
    // The script has just been placed by the step above, and its failure stops the run before any
    // data is extracted.
    run_script(*p, "preinst");
    // These lines come from the new package. With confnew they are left out, so no path counts as
    // a configuration file and existing ones are overwritten.
    if (!(dpkg_opts & OPT_FORCE_CONFNEW))
        for (const std::string &line : read_lines(info_path(p->name, "conffiles")))
            conffile_tests->push_back(trim(line));
    // Data under /.
    list_text->clear();
    outer = deb_jobs_new(deb_data_members);
    nested = outer->nested_job;
    nested->flags = ARCHIVE_UNLINK_OLD | ARCHIVE_CREATE_LEADING_DIRS;
    nested->data_action = data_member_to_root;
    // Opened before the change to the root directory, since the name may be relative to the
    // directory the run started in.
    outer->source_fd = fd_open_or_die(deb, O_RDONLY);
    // Set aside and zeroed so that the test after the extraction speaks for this package alone.
    const int failed_before = archive_failed;
    archive_failed = 0;
    // An open descriptor leads back here, so that the relative names of later operands still work.
    const int here = fd_open_or_die(".", O_RDONLY | O_DIRECTORY);
    path_change_dir_or_die("/");
    deb_read(outer, deb, "data.tar");
    close(outer->source_fd);
    fd_change_dir_or_die(here);
    close(here);
    // A package whose data did not all arrive (a member refused, a link
    // that could not be made: each reported) is neither set up nor
    // recorded; the run ends as when a member cannot be written at all.
    if (archive_failed)
        msg_die_silently();
    archive_failed = failed_before;
    // Replaces whatever list the removal of an old version left behind.
    const int list = fd_open_mode_or_die(info_path(p->name, "list").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fd_write_all_or_die(list, list_text->data(), list_text->size());
    close(list);
    p->want = "install";
    p->state = "unpacked";
    p->changed = true;
}

// The state changes after postinst returns, which it does only on success.
void dpkg_configure_package(Package *p)
{
    printf("Setting up %s (%s)...\n", p->name.c_str(), p->version.c_str());
    run_script(*p, "postinst");
    p->want = "install";
    p->state = "installed";
    p->changed = true;
}

// ---- Checks --------------------------------------------------------------------------

bool wanted_for_install(const Package &p)
{
    return p.want == "install";
}

bool installed(const Package &p)
{
    return p.state == "installed";
}

// Some package named name (or providing it) in a version satisfying the
// edge, installed (pre) or installed or wanted for installation.
bool edge_satisfied(const Edge &e, bool pre)
{
    for (const Package &p : *packages) {
        if (p.virtual_package)
            continue;
        bool fits = p.name == e.name && version_satisfies(p.version, e.relation, e.version);
        if (!fits) {
            // A provided name counts just for an edge without a version, as no version is compared
            // for it.
            for (const Edge &provided : p.edges)
                if (provided.type == EDGE_PROVIDES && provided.name == e.name && e.relation == REL_ANY)
                    fits = true;
        }
        if (!fits)
            continue;
        // Installed is not enough: a package marked for removal no longer satisfies anything.
        if (installed(p) && p.want == "install")
            return true;
        // Operands are marked for installation before the checks, so packages given together can
        // satisfy each other. A pre-dependency must already be installed.
        if (!pre && wanted_for_install(p))
            return true;
    }
    return false;
}

// Supplies the end of the error message; edge_satisfied has made the decision by then.
const char *status_text(const Edge &e)
{
    const Package *t = find_package(e.name);
    if (!t || !t->from_status || t->state == "not-installed")
        return (t && t->want == "install") ? "is marked to be installed"
                                             : "is not installed or flagged to be installed";
    if (t->state == "installed") {
        if (t->want == "install")
            return "is installed";
        if (t->want == "deinstall")
            return "is marked to be removed";
        if (t->want == "purge")
            return "is marked to be purged";
    }
    if (t->want == "unknown")
        return "is in an indeterminate state";
    if (t->want == "install")
        return "is marked to be installed";
    return "is not installed or flagged to be installed";
}

// Ends the run at the first conflict or unmet dependency, and returns if there is none.
void check_conflicts_and_dependencies()
{
    for (const Package &p : *packages) {
        if (!p.is_operand || installed(p))
            continue;
        for (const Edge &e : p.edges) {
            if (e.type != EDGE_CONFLICTS)
                continue;
            // The test on the address lets a package conflict with its own name.
            for (const Package &q : *packages)
                if (&q != &p && q.name == e.name && !q.virtual_package &&
                    version_satisfies(q.version, e.relation, e.version) && wanted_for_install(q))
                    msg_die("package %s conflicts with %s", p.name.c_str(), e.name.c_str());
        }
    }
    // Covers the packages wanted for installation, not just the operands, so a new version is
    // refused when it breaks what another package needs.
    for (const Package &p : *packages) {
        if (p.virtual_package || !wanted_for_install(p))
            continue;
        for (size_t i = 0; i < p.edges.size(); i++) {
            const Edge &e = p.edges[i];
            const bool pre = e.type == EDGE_PRE_DEPENDS || e.type == EDGE_PRE_DEPENDS_GROUP;
            // One satisfied alternative is enough for a group. The edges after it must be its
            // alternatives in full number, or the list is held to be corrupt.
            if (e.type == EDGE_PRE_DEPENDS_GROUP || e.type == EDGE_DEPENDS_GROUP) {
                bool any = false;
                int seen = 0;
                for (size_t j = i + 1; j < p.edges.size() && seen < e.group_count; j++, seen++) {
                    if (p.edges[j].type != e.type - 1)
                        break;
                    any |= edge_satisfied(p.edges[j], pre);
                }
                if (seen != e.group_count)
                    msg_die("fatal error, package dependencies corrupt: %d != %d - 1", seen + 1,
                            e.group_count + 1);
                if (!any)
                    msg_die("package %s %sdepends on %s, which %s", p.name.c_str(), pre ? "pre-" : "",
                            e.name.c_str(), "cannot be satisfied");
                // Steps over the alternatives, which would otherwise each be required. For a group
                // at 3 with two of them i becomes 5, and the loop goes on at 6.
                i += size_t(e.group_count);
                continue;
            }
            if (e.type != EDGE_PRE_DEPENDS && e.type != EDGE_DEPENDS)
                continue;
            if (!edge_satisfied(e, pre))
                msg_die("package %s %sdepends on %s, which %s", p.name.c_str(), pre ? "pre-" : "",
                        e.name.c_str(), status_text(e));
        }
    }
}

// ---- The database ----------------------------------------------------------------------

std::string status_line(const Package &p)
{
    return p.want + " " + p.flag + " " + p.state;
}

// Builds the text for the package's final state, ending in the blank line that separates records.
std::string new_record(Package &p)
{
    std::string out;
    if (p.state == "installed" || p.state == "unpacked") {
        if (p.control.empty())
            msg_die("ALERT: cannot find a control file, your status file may be broken, "
                    "status may be incorrect for %s", p.name.c_str());
        // Clears the reinstreq mark that dpkg_applet put on the operand.
        p.flag = "ok";
        out = without_status(p.control) + "Status: " + status_line(p) + "\n\n";
    } else if (p.state == "not-installed") {
        // Purged packages keep a short record without a version, which read_status_file accepts
        // for this state alone.
        out = "Package: " + p.name + "\nStatus: " + status_line(p) + "\n";
        const std::string priority = field_of(p.record, "Priority");
        const std::string section = field_of(p.record, "Section");
        if (!priority.empty())
            out += "Priority: " + priority + "\n";
        if (!section.empty())
            out += "Section: " + section + "\n";
        out += "\n";
    } else if (p.state == "config-files") {
        std::string kept = without_status(p.record);
        out = kept + "Status: " + status_line(p) + "\n\n";
    } else {
        out = p.record + "\n\n";
    }
    return out;
}

void write_status_file()
{
    std::string out;
    for (Package &p : *packages) {
        if (p.virtual_package || !p.from_status)
            continue;
        out += p.changed ? new_record(p) : p.record + "\n\n";
    }
    // New packages reach the file only when something was done to them.
    for (Package &p : *packages)
        if (!p.virtual_package && !p.from_status && p.is_operand && p.changed)
            out += new_record(p);
    // The database is never missing: the new status file is written whole
    // beside the old one, the backup is a second name of the old file, and
    // one rename puts the new file in place.
    const bool had_status = access(STATUS_FILE, F_OK) == 0;
    FileReplace fresh;
    if (file_replace_begin(&fresh, STATUS_FILE) != 0) {
        file_replace_report(&fresh);
        msg_die_silently();
    }
    fresh.mode = 0644;
    // If either step fails the new file is discarded and the old database stays in place.
    if (fchmod(fresh.fd, 0644) != 0 ||
        fd_write_all(fresh.fd, out.data(), out.size()) != ssize_t(out.size())) {
        msg_print_error_errno("can't write '%s'", STATUS_FILE);
        file_replace_discard(&fresh);
        msg_die_silently();
    }
    if (!had_status)
        msg_print_error_text("no status file found, creating new one");
    if (file_replace_commit(&fresh, had_status ? STATUS_BACKUP : nullptr) != 0) {
        // The word backup in the failure text picks the message, so this test depends on the
        // wording used by file_replace_commit.
        if (fresh.failed && strstr(fresh.failed, "backup"))
            msg_die_text("can't create backup status file");
        file_replace_report(&fresh);
        msg_die_silently();
    }
}

void list_packages(const char *pattern)
{
    printf("    Name           Version\n+++-==============-==============\n");
    // Table order: each package at its slot of the status table.
    std::vector<int> slots(STATUS_SLOTS, -1);
    for (size_t i = 0; i < packages->size(); i++) {
        if ((*packages)[i].virtual_package)
            continue;
        const uint32_t h = name_hash((*packages)[i].name.c_str());
        size_t slot = h % STATUS_SLOTS;
        // The step lies between 1 and 8190. As 8191 is prime, each such step visits all slots, and
        // check_tables keeps the packages fewer than the slots, so a free one is found. "ab"
        // starts at 877 with step 878 and would go on to slot 8190.
        const size_t step = h % (STATUS_SLOTS - 1) + 1;
        while (slots[slot] >= 0)
            slot = (slot + STATUS_SLOTS - step) % STATUS_SLOTS;
        slots[slot] = int(i);
    }
    for (int i : slots) {
        if (i < 0)
            continue;
        const Package &p = (*packages)[size_t(i)];
        if (pattern && fnmatch(pattern, p.name.c_str(), 0) != 0)
            continue;
        // The two letters are short for want and state: an installed package shows ii, and one
        // removed with its configuration files left shows rc.
        printf("%c%c  %-14s %s\n", p.want[0] == 'i' ? 'i' : 'r', p.state[0], p.name.c_str(),
               p.version.c_str());
    }
}

}  // namespace

int dpkg_applet(int, char **argv)
{
    char *force = nullptr;
    OptionMask opts = opt_parse_with_longopts(argv, "CilPruF:", DPKG_LONG_OPTIONS, &force);
    if (opts & OPT_FORCE) {
        if (strcmp(force, "depends") == 0)
            opts |= OPT_FORCE_DEPENDS;
        else if (strcmp(force, "confnew") == 0)
            opts |= OPT_FORCE_CONFNEW;
        else if (strcmp(force, "confold") == 0)
            opts |= OPT_FORCE_CONFOLD;
        else
            applet_print_usage_exit();
    }
    dpkg_opts = opts;
    const uint32_t modes = opts & (OPT_CONFIGURE | OPT_INSTALL | OPT_LIST | OPT_PURGE | OPT_REMOVE |
                                   OPT_UNPACK);
    // Exactly one mode must be given. A single bit leaves nothing when masked with itself less 1;
    // -i with -r is 18, and 18 & 17 leaves 16.
    if (modes == 0 || (modes & (modes - 1)))
        applet_print_usage_exit();
    packages->clear();
    archive_failed = 0;
    read_status_file();
    if (opts & OPT_LIST) {
        list_packages(argv[optind]);
        fflush(stdout);
        return 0;
    }
    if (!argv[optind])
        msg_die_text("no package files specified");

    // Holds an index and not a pointer, because later operands and virtual packages make the
    // vector grow.
    struct Operand {
        std::string file;
        size_t package;
    };
    std::vector<Operand> operands;
    for (int i = optind; argv[i]; i++) {
        const char *arg = argv[i];
        if (opts & (OPT_INSTALL | OPT_UNPACK)) {
            std::string control = read_control(arg);
            std::string name = field_of(control, "Package");
            const std::string version = field_of(control, "Version");
            // A .deb without a version is reported and left out, while the other operands go on.
            if (version.empty()) {
                msg_print_error("invalid control file in %s", arg);
                continue;
            }
            if (!valid_package_name(name))
                msg_die("invalid package name '%s' in %s", name.c_str(), arg);
            Package *p = find_package(name);
            if (!p) {
                Package fresh{};
                fresh.name = name;
                fresh.want = "install";
                fresh.flag = "reinstreq";
                fresh.state = "not-installed";
                packages->push_back(fresh);
                check_tables();
                // Taken after the push_back, which may have moved the packages.
                p = &packages->back();
            }
            p->want = "install";
            p->flag = "reinstreq";
            p->control = control;
            p->is_operand = true;
            // Checks see the new version and relations.
            p->old_version = p->version;
            p->version = version;
            parse_control(p, control);
            operands.push_back({arg, size_t(p - packages->data())});
        } else {
            // A malformed name gets the same answer as an unknown one.
            Package *p = valid_package_name(arg) ? find_package(arg) : nullptr;
            if (!p) {
                msg_print_error("package %s is uninstalled or unknown", arg);
                continue;
            }
            if (opts & OPT_REMOVE) {
                // A package with just its configuration files left can still be purged, but not
                // removed again.
                if (p->state == "not-installed" || p->state == "config-files")
                    msg_die("%s is already removed", arg);
                p->want = "deinstall";
            } else if (opts & OPT_PURGE) {
                if (p->state == "not-installed")
                    msg_die("%s is already purged", arg);
                p->want = "purge";
            }
            p->is_operand = true;
            operands.push_back({arg, size_t(p - packages->data())});
        }
    }
    // Provided names become (virtual) packages before the checks.
    const size_t real = packages->size();
    // The bound was taken before the loop, so the virtual packages added inside are not visited.
    for (size_t i = 0; i < real; i++) {
        if (!(*packages)[i].is_operand)
            continue;
        for (const Edge &e : (*packages)[i].edges) {
            if (e.type == EDGE_PROVIDES && !find_package(e.name)) {
                Package v{};
                v.name = e.name;
                v.version = "ANY";
                v.virtual_package = true;
                packages->push_back(v);
                check_tables();
            }
        }
    }
    // Removing and purging run no checks, and --force-depends turns off the conflict check as
    // well.
    if (!(opts & OPT_FORCE_DEPENDS) && (opts & (OPT_INSTALL | OPT_UNPACK | OPT_CONFIGURE)))
        check_conflicts_and_dependencies();

    for (const Operand &o : operands) {
        Package *p = &(*packages)[o.package];
        if (opts & OPT_REMOVE)
            dpkg_remove_package(p, true);
        else if (opts & OPT_PURGE)
            dpkg_purge_package(p);
        else if (opts & (OPT_INSTALL | OPT_UNPACK))
            dpkg_unpack_package(p, o.file.c_str());
        else
            dpkg_configure_package(p);
    }
    // A separate round, so the files of all operands are in place before the first postinst runs.
    if (opts & OPT_INSTALL)
        for (const Operand &o : operands)
            dpkg_configure_package(&(*packages)[o.package]);
    write_status_file();
    fflush(stdout);
    return archive_failed ? 1 : 0;
}
