// The archive job: filters, listing and data actions, and extraction to
// disk with its link rules.
#include "archivers/archive.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fdio.h"
#include "core/messages.h"
#include "core/misc.h"
#include "core/modes.h"
#include "core/replace.h"
#include "core/treewalk.h"
#include "core/userdb.h"
#include "core/wrappers.h"

int archive_failed;

// The directory made (or found) for the last member, or the last
// directory member made: members of one directory follow each other, and
// a directory's members follow it.  Known for one extraction only: what
// an earlier one made may be gone.
static constinit FirstUse<std::string> g_last_directory{};

// The directories this extraction made (device and inode), as members or
// as the leading directories of members: a directory member gives its
// owner, mode and time to these only, never to one that was there before.
static constinit FirstUse<std::set<std::pair<dev_t, ino_t>>> g_made_directories{};

// A directory on the way to members, found to be no link this extraction
// made: as itself (device and inode) when it is a real directory.
struct CleanWay {
    dev_t dev;
    ino_t ino;
    bool real_directory;
};

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using WayMap = std::unordered_map<std::string, CleanWay, TextHash, std::equal_to<>>;

// The symbolic links this extraction made: no member is made, written or
// linked through one of them, wherever they lead.  Each is kept as its
// place, a directory (device and inode) and a name in it, so that making
// one costs no look at it: a symbolic link found at such a place is one
// of them (nothing else in an extraction makes links).
//
// With them, what the check found since, so that each directory is looked
// at once: the ways found clean (written without "." or empty
// components), each leading part of one found clean too.  A way whose
// components are all real directories names the same directory to the
// end (an extraction never removes or moves a directory), so only a link
// made at the place of one of its components (over a link or file found
// there) can change what was found: that forgets the ways through that
// place, which are those that go on from a way naming its directory (or
// start in the current directory, for a place there) with its name.
// Below a link found on a way (one that was there before) every component
// is looked at each time: where it leads may change.
struct LinkMemory {
    std::unordered_set<std::string> made;  // places
    bool made_unplaced;  // a link made where its directory could not be told
    WayMap ways;
    // The ways found clean that name each real directory (by place_key
    // with an empty name): the keys of their nodes in ways.
    std::unordered_map<std::string, std::vector<const std::string *>> ways_to;
    std::string last_way;  // the way last found clean (members come in runs)
    CleanWay last;
    std::string scratch;
    bool top_known;  // the current directory's device and inode
    dev_t top_dev;
    ino_t top_ino;
};
static constinit FirstUse<LinkMemory> g_links{};

// Forgets every way found clean.
static void forget_ways(LinkMemory &memory)
{
    memory.ways.clear();
    memory.ways_to.clear();
    memory.last_way.clear();
}

ArchiveJob *archive_job_new()
{
    g_last_directory->clear();
    g_made_directories->clear();
    g_links->made.clear();
    g_links->made_unplaced = false;
    forget_ways(*g_links);
    g_links->top_known = false;
    auto *job = static_cast<ArchiveJob *>(mem_alloc_zeroed_or_die(sizeof(ArchiveJob)));
    job->entry = static_cast<ArchiveEntry *>(mem_alloc_zeroed_or_die(sizeof(ArchiveEntry)));
    job->filter = archive_filter_accept_all;
    job->header_action = archive_header_nothing;
    job->data_action = archive_data_skip;
    job->seek = archive_seek_forward;
    job->owner_uid = UINT32_MAX;
    job->owner_gid = UINT32_MAX;
    job->block_count = UINT64_MAX;
    return job;
}

// ---- Filters ------------------------------------------------------------------

int archive_filter_accept_all(ArchiveJob *job)
{
    return job->entry->name ? 0 : 1;
}

ListLink *list_find_fnmatch(ListLink *list, const char *name)
{
    for (; list; list = list->next)
        if (fnmatch(static_cast<const char *>(list->data), name, 0) == 0)
            return list;
    return nullptr;
}

ListLink *list_find_path_prefix(ListLink *list, const char *name)
{
    char cut[4096];
    for (; list; list = list->next) {
        const char *pattern = static_cast<const char *>(list->data);
        size_t slashes = 0;
        for (const char *p = pattern; *p; p++)
            slashes += *p == '/';
        size_t n = 0;
        size_t seen = 0;
        while (name[n] && n < sizeof cut - 1) {
            if (name[n] == '/' && seen++ == slashes)
                break;
            n++;
        }
        memcpy(cut, name, n);
        cut[n] = 0;
        if (fnmatch(pattern, cut, 0) == 0)
            return list;
    }
    return nullptr;
}

int archive_filter_accept_list(ArchiveJob *job)
{
    return list_find_fnmatch(job->accept, job->entry->name) ? 0 : 1;
}

int archive_filter_reject_then_accept(ArchiveJob *job)
{
    const char *name = job->entry->name;
    if (list_find_path_prefix(job->reject, name))
        return 1;
    if (job->accept && !list_find_path_prefix(job->accept, name))
        return 1;
    return 0;
}

int archive_filter_dpkg_member(ArchiveJob *job)
{
    const char *name = job->entry->name;
    if (!list_find_fnmatch(job->accept, name))
        return 1;
    const char *dot = strrchr(name, '.');
    const char *suffix = dot ? dot + 1 : "";
    static const struct {
        const char *suffix;
        ArchiveReader reader;
    } readers[] = {{"tar", tar_read_next_header}, {"gz", tar_read_gz}, {"bz2", tar_read_bz2},
                   {"lzma", tar_read_lzma},       {"xz", tar_read_xz}};
    for (const auto &r : readers) {
        if (strcmp(r.suffix, suffix) == 0) {
            job->nested_reader = r.reader;
            return 0;
        }
    }
    return 1;
}

// ---- Header actions -----------------------------------------------------------

void archive_header_nothing(const ArchiveEntry *) {}

void archive_header_print_name(const ArchiveEntry *entry)
{
    printf("%s\n", entry->name);
}

void archive_header_list_verbose(const ArchiveEntry *entry)
{
    char letters[12];
    char uid[16];
    char gid[16];
    const char *user = entry->user_name;
    const char *group = entry->group_name;
    if (!user) {
        snprintf(uid, sizeof uid, "%u", entry->uid);
        user = uid;
    }
    if (!group) {
        snprintf(gid, sizeof gid, "%u", entry->gid);
        group = gid;
    }
    printf("%s %s/%s %9llu ", file_mode_to_letters(letters, entry->mode), user, group,
           static_cast<unsigned long long>(entry->size));
    const time_t t = time_t(entry->mtime);
    struct tm tm;
    if (localtime_r(&t, &tm)) {
        // (A year before 1970 is negative, one past the largest int still
        // prints.)
        printf("%4lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(tm.tm_year) + 1900,
               unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday), unsigned(tm.tm_hour),
               unsigned(tm.tm_min), unsigned(tm.tm_sec));
    } else {
        // A time without a date here: its seconds.
        printf("%lld", static_cast<long long>(entry->mtime));
    }
    printf(" %s", entry->name);
    if (entry->link_target)
        printf(" -> %s", entry->link_target);
    putchar('\n');
}

// ---- Moving through the input ---------------------------------------------------

void archive_skip_by_reading(int fd, uint64_t amount)
{
    // Standard input may be a file: the reads land on a page boundary of a
    // buffer taken once and kept for the later skips of the process.
    constexpr size_t SKIP_SIZE = 16384;
    static char *buffer;
    if (!buffer && amount)
        buffer = static_cast<char *>(mem_alloc_pages_or_die(SKIP_SIZE));
    while (amount) {
        const size_t chunk = amount < SKIP_SIZE ? size_t(amount) : SKIP_SIZE;
        fd_read_exact_or_die(fd, buffer, chunk);
        amount -= chunk;
    }
}

void archive_seek_forward(int fd, uint64_t amount)
{
    if (amount == 0)
        return;
    if (amount > uint64_t(INT64_MAX))
        msg_die_text("short read");
    if (lseek(fd, off_t(amount), SEEK_CUR) < 0) {
        if (errno == ESPIPE) {
            archive_skip_by_reading(fd, amount);
            return;
        }
        msg_die_errno_text("seek failure");
    }
}

void archive_check_end_of_input(int fd)
{
    // A seek past the end of a file succeeds: a member cut short must not.
    struct stat st;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at > st.st_size)
        msg_die_text("short read");
}

void archive_align_input(ArchiveJob *job, unsigned alignment)
{
    const unsigned skip = unsigned((alignment - job->offset % alignment) % alignment);
    archive_skip(job, skip);
    job->offset += skip;
}

// ---- Read-ahead -------------------------------------------------------------------

// Large enough that the header, data and padding of many small members
// come in one read.
static constexpr uint32_t READ_AHEAD_SIZE = 65536;

// The buffer is page-aligned, with a page before the READ_AHEAD_SIZE that
// one read fills: what is buffered when more is wanted moves to end on a
// page boundary (the end of that page when it fits there), and the reads
// after it ask for whole pages.
static size_t read_ahead_capacity()
{
    return mem_page_size() + READ_AHEAD_SIZE;
}

void archive_buffer_input(ArchiveJob *job)
{
    if (!job->in_buffer)
        job->in_buffer = static_cast<char *>(mem_alloc_pages_or_die(read_ahead_capacity()));
}

void archive_buffer_reset(ArchiveJob *job)
{
    job->in_start = job->in_end = 0;
}

// Reads until at least wanted bytes are buffered or the input ends;
// returns what is buffered, or -1 on a read error with nothing buffered.
static ssize_t fill_read_ahead(ArchiveJob *job, size_t wanted)
{
    const size_t held = job->in_end - job->in_start;
    if (held < wanted) {
        // wanted is under READ_AHEAD_SIZE: the room after end takes it.
        const size_t end = held ? mem_round_to_pages(held) : mem_page_size();
        if (job->in_end != end) {
            memmove(job->in_buffer + end - held, job->in_buffer + job->in_start, held);
            job->in_start = uint32_t(end - held);
            job->in_end = uint32_t(end);
        }
    }
    while (job->in_end - job->in_start < wanted) {
        const ssize_t r = fd_read_retry(job->source_fd, job->in_buffer + job->in_end,
                                        read_ahead_capacity() - job->in_end);
        if (r < 0) {
            if (job->in_end == job->in_start)
                return -1;
            break;
        }
        if (r == 0)
            break;
        job->in_end += uint32_t(r);
    }
    return ssize_t(job->in_end - job->in_start);
}

ssize_t archive_read(ArchiveJob *job, void *buffer, size_t length)
{
    if (!job->in_buffer)
        return fd_read_all(job->source_fd, buffer, length);
    auto *out = static_cast<char *>(buffer);
    size_t got = 0;
    // Whatever is buffered first; a long read past it goes straight on.
    const size_t held = std::min<size_t>(length, job->in_end - job->in_start);
    memcpy(out, job->in_buffer + job->in_start, held);
    job->in_start += uint32_t(held);
    got += held;
    if (got == length)
        return ssize_t(got);
    if (length - got >= READ_AHEAD_SIZE) {
        const ssize_t r = fd_read_all(job->source_fd, out + got, length - got);
        if (r < 0)
            return got ? ssize_t(got) : -1;
        return ssize_t(got) + r;
    }
    const ssize_t have = fill_read_ahead(job, length - got);
    if (have < 0)
        return got ? ssize_t(got) : -1;
    const size_t more = std::min(length - got, size_t(have));
    memcpy(out + got, job->in_buffer + job->in_start, more);
    job->in_start += uint32_t(more);
    return ssize_t(got + more);
}

void archive_read_exact_or_die(ArchiveJob *job, void *buffer, size_t length)
{
    if (length == 0)
        return;
    if (archive_read(job, buffer, length) != ssize_t(length))
        msg_die_text("short read");
}

void archive_copy_exact_or_die(ArchiveJob *job, int destination, uint64_t size)
{
    while (size && job->in_buffer) {
        if (job->in_start == job->in_end) {
            // A large rest goes through the copy engine.
            if (size >= READ_AHEAD_SIZE)
                break;
            const ssize_t have = fill_read_ahead(job, 1);
            if (have < 0) {
                msg_print_error_errno_text("read error");
                msg_die_silently();
            }
            if (have == 0)
                msg_die_text("short read");
        }
        const size_t chunk = std::min<uint64_t>(size, job->in_end - job->in_start);
        errno = 0;
        if (fd_write_all(destination, job->in_buffer + job->in_start, chunk) != ssize_t(chunk)) {
            msg_print_error_errno_text("write error");
            msg_die_silently();
        }
        job->in_start += uint32_t(chunk);
        size -= chunk;
    }
    if (size > uint64_t(INT64_MAX))
        msg_die_text("short read");
    fd_copy_exact_or_die(job->source_fd, destination, int64_t(size));
}

void archive_skip(ArchiveJob *job, uint64_t amount)
{
    if (job->in_buffer) {
        const uint32_t held = uint32_t(std::min<uint64_t>(amount, job->in_end - job->in_start));
        job->in_start += held;
        amount -= held;
    }
    job->seek(job->source_fd, amount);
}

// ---- Data actions ---------------------------------------------------------------

void archive_data_skip(ArchiveJob *job)
{
    archive_skip(job, job->entry->size);
}

void archive_data_to_stdout(ArchiveJob *job)
{
    fflush(stdout);
    archive_copy_exact_or_die(job, 1, job->entry->size);
}

static void put_env_or_die(char *text)
{
    if (putenv(text) != 0)
        msg_die_out_of_memory();
}

void archive_data_to_command(ArchiveJob *job)
{
    const ArchiveEntry *e = job->entry;
    if (!S_ISREG(e->mode))
        return;
    int fds[2];
    fd_pipe_or_die(fds);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        msg_die_errno_text("fork");
    if (pid == 0) {
        put_env_or_die(str_format_alloc_or_die("TAR_%s=%lo", "MODE", static_cast<unsigned long>(e->mode)));
        put_env_or_die(str_format_alloc_or_die("TAR_%s=%s", "FILENAME", e->name));
        put_env_or_die(str_format_alloc_or_die("TAR_%s=%s", "REALNAME", e->name));
        put_env_or_die(str_format_alloc_or_die("TAR_%s=%s", "UNAME", e->user_name ? e->user_name : ""));
        put_env_or_die(str_format_alloc_or_die("TAR_%s=%s", "GNAME", e->group_name ? e->group_name : ""));
        put_env_or_die(str_format_alloc_or_die("TAR_%s=%llu", "SIZE", static_cast<unsigned long long>(e->size)));
        put_env_or_die(str_format_alloc_or_die("TAR_%s=%llu", "UID", static_cast<unsigned long long>(e->uid)));
        put_env_or_die(str_format_alloc_or_die("TAR_%s=%llu", "GID", static_cast<unsigned long long>(e->gid)));
        close(fds[1]);
        if (fds[0] != 0) {
            dup2(fds[0], 0);
            close(fds[0]);
        }
        signal(SIGPIPE, SIG_DFL);
        execl(job->command_shell, job->command_shell, "-c", job->command, static_cast<char *>(nullptr));
        msg_print_error_errno("can't execute '%s'", job->command_shell);
        _exit(127);
    }
    close(fds[0]);
    // The whole member is read even when the command stops taking it.
    char buffer[16384];
    uint64_t left = e->size;
    bool writing = true;
    while (left) {
        const size_t chunk = left < sizeof buffer ? size_t(left) : sizeof buffer;
        archive_read_exact_or_die(job, buffer, chunk);
        if (writing && fd_write_all(fds[1], buffer, chunk) != ssize_t(chunk))
            writing = false;
        left -= chunk;
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        msg_die("'%s' returned status %d", job->command, WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        msg_die("'%s' terminated by signal %d", job->command, WTERMSIG(status));
}

// ---- Names and links --------------------------------------------------------------

char *archive_strip_unsafe_prefix(char *name)
{
    static bool warned;
    char *p = name;
    for (;;) {
        if (*p == '/') {
            p++;
            continue;
        }
        if (strncmp(p, "../", 3) == 0) {
            p += 3;
            continue;
        }
        char *inner = str_find_last(p, "/../");
        if (inner) {
            p = inner + 4;
            continue;
        }
        break;
    }
    if (p != name && !warned) {
        warned = true;
        msg_print_error("removing leading '%.*s' from member names", int(p - name), name);
    }
    return p;
}

bool archive_name_is_unsafe(const char *name)
{
    const size_t n = strlen(name);
    return strcmp(name, "..") == 0 || (n >= 3 && strcmp(name + n - 3, "/..") == 0);
}

// Where path's directory part ends: its last component is not looked at
// (a link there is replaced, never followed).
static size_t directory_part_end(const char *path, size_t end)
{
    while (end > 0 && path[end - 1] == '/')
        end--;
    while (end > 0 && path[end - 1] != '/')
        end--;
    while (end > 0 && path[end - 1] == '/')
        end--;
    return end;
}

// The first length bytes of path as the memory keeps ways: components
// joined by one '/', without "." and empty ones.  False for a way the
// memory does not take (absolute, or with a ".." component).
static bool way_of(const char *path, size_t length, std::string *way)
{
    way->clear();
    if (length > 0 && path[0] == '/')
        return false;
    for (size_t at = 0; at < length;) {
        size_t stop = at;
        while (stop < length && path[stop] != '/')
            stop++;
        const std::string_view part(path + at, stop - at);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".") {
            if (!way->empty())
                way->push_back('/');
            way->append(part);
        }
        at = stop + 1;
    }
    return true;
}

// A place: a directory (device and inode) and a name in it.
static std::string place_key(dev_t dev, ino_t ino, std::string_view name)
{
    std::string key;
    const uint64_t numbers[2] = {uint64_t(dev), uint64_t(ino)};
    key.append(reinterpret_cast<const char *>(numbers), sizeof numbers);
    key.append(name);
    return key;
}

static bool current_directory_known(LinkMemory &memory)
{
    struct stat st;
    if (!memory.top_known && stat(".", &st) == 0) {
        memory.top_known = true;
        memory.top_dev = st.st_dev;
        memory.top_ino = st.st_ino;
    }
    return memory.top_known;
}

// Remembers way (found clean) as the directory dev, ino when it is one.
static void remember_way(LinkMemory &memory, std::string_view way, const CleanWay &found)
{
    const auto made = memory.ways.emplace(std::string(way), found);
    if (made.second && found.real_directory)
        memory.ways_to[place_key(found.dev, found.ino, {})].push_back(&made.first->first);
}

static WayMap::iterator forget_way(LinkMemory &memory, WayMap::iterator at)
{
    if (at->second.real_directory) {
        const auto to = memory.ways_to.find(place_key(at->second.dev, at->second.ino, {}));
        if (to != memory.ways_to.end()) {
            std::vector<const std::string *> &names = to->second;
            names.erase(std::remove(names.begin(), names.end(), &at->first), names.end());
            if (names.empty())
                memory.ways_to.erase(to);
        }
    }
    return memory.ways.erase(at);
}

// Forgets way and every way below it.  (Only a real directory has ways
// below it, and a link is made at its place only when it is gone, which
// an extraction never makes happen: the look through every way is for
// what else might.)
static void forget_way_and_below(LinkMemory &memory, const std::string &way)
{
    const auto at = memory.ways.find(way);
    if (at == memory.ways.end())
        return;
    const bool directory = at->second.real_directory;
    forget_way(memory, at);
    const std::string below = way + '/';
    if (directory) {
        for (auto it = memory.ways.begin(); it != memory.ways.end();)
            it = it->first.compare(0, below.size(), below) == 0 ? forget_way(memory, it) : ++it;
    }
    if (memory.last_way == way || memory.last_way.compare(0, below.size(), below) == 0)
        memory.last_way.clear();
}

// Forgets the ways through the place name in the directory dev, ino.
static void forget_ways_through(LinkMemory &memory, dev_t dev, ino_t ino, const std::string &name)
{
    std::vector<std::string> ways;
    if (memory.top_known && memory.top_dev == dev && memory.top_ino == ino)
        ways.push_back(name);
    const auto to = memory.ways_to.find(place_key(dev, ino, {}));
    if (to != memory.ways_to.end()) {
        for (const std::string *directory : to->second)
            ways.push_back(*directory + '/' + name);
    }
    for (const std::string &way : ways)
        forget_way_and_below(memory, way);
}

// Takes note of a link just made at name, when it is a symbolic link
// (known: made by symlink; else a hard link to one is as much the
// archive's), and forgets what was found on a way through its place.
static void remember_made_link(const char *name, bool symbolic)
{
    struct stat st;
    if (!symbolic && !(lstat(name, &st) == 0 && S_ISLNK(st.st_mode)))
        return;
    LinkMemory &memory = *g_links;
    size_t length = strlen(name);
    while (length > 1 && name[length - 1] == '/')
        length--;
    std::string &way = memory.scratch;
    if (!way_of(name, length, &way))
        way.assign(name, length);
    const size_t slash = way.rfind('/');
    const std::string base = slash == std::string::npos ? way : way.substr(slash + 1);
    bool placed = false;
    if (slash == std::string::npos) {
        placed = current_directory_known(memory);
        st.st_dev = memory.top_dev;
        st.st_ino = memory.top_ino;
    } else {
        way.resize(slash == 0 ? 1 : slash);
        const CleanWay *known = nullptr;
        if (way == memory.last_way) {
            known = &memory.last;
        } else {
            const auto found = memory.ways.find(std::string_view(way));
            if (found != memory.ways.end())
                known = &found->second;
        }
        if (known && known->real_directory) {
            st.st_dev = known->dev;
            st.st_ino = known->ino;
            placed = true;
        } else {
            placed = stat(way.c_str(), &st) == 0;
        }
    }
    if (!placed) {
        memory.made_unplaced = true;
        forget_ways(memory);
        return;
    }
    forget_ways_through(memory, st.st_dev, st.st_ino, base);
    memory.made.insert(place_key(st.st_dev, st.st_ino, base));
}

// Whether the symbolic link found at the end of way (which holds its
// first stop bytes) is one this extraction made; its directory is the one
// given when known, else looked up.
static bool made_link_at(LinkMemory &memory, std::string &way, size_t start, size_t stop,
                         bool directory_known, dev_t dev, ino_t ino)
{
    if (memory.made_unplaced)
        return true;
    if (!directory_known) {
        struct stat st;
        bool found;
        if (start == 0) {
            found = stat(".", &st) == 0;
        } else {
            // The directory part as written, up to the separator.
            const char saved = way[start - 1];
            way[start - 1] = '\0';
            found = stat(start == 1 ? "/" : way.c_str(), &st) == 0;
            way[start - 1] = saved;
        }
        if (!found)
            return true;
        dev = st.st_dev;
        ino = st.st_ino;
    }
    return memory.made.count(
               place_key(dev, ino, std::string_view(way).substr(start, stop - start))) != 0;
}

// The first directory on path's way that is a symbolic link this
// extraction made, or an empty text.  The last component is not looked
// at: a link there is replaced, never followed.  Each directory is looked
// at once until a link is made at its place or at one on its way.
static std::string made_link_on_way(const char *path)
{
    LinkMemory &memory = *g_links;
    if (memory.made.empty() && !memory.made_unplaced)
        return {};
    const size_t end = directory_part_end(path, strlen(path));
    if (end == 0)
        return {};
    if (memory.last_way.size() == end && memcmp(memory.last_way.data(), path, end) == 0)
        return {};
    std::string &way = memory.scratch;
    bool remember = way_of(path, end, &way);
    if (!remember)
        way.assign(path, end);
    if (way.empty())
        return {};
    // The longest leading part of the way already found clean, and the
    // directory the next component lies in, when known.
    size_t from = 0;
    bool directory_known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    if (remember) {
        for (size_t known = way.size(); known > 0;) {
            const auto found = memory.ways.find(std::string_view(way.data(), known));
            if (found != memory.ways.end()) {
                if (known == way.size()) {
                    memory.last_way = way;
                    memory.last = found->second;
                    return {};
                }
                from = known + 1;
                remember = directory_known = found->second.real_directory;
                dev = found->second.dev;
                ino = found->second.ino;
                break;
            }
            while (known > 0 && way[known - 1] != '/')
                known--;
            if (known > 0)
                known--;
        }
        if (from == 0) {
            remember = directory_known = current_directory_known(memory);
            dev = memory.top_dev;
            ino = memory.top_ino;
        }
    }
    for (size_t at = from; at < way.size();) {
        size_t stop = at;
        while (stop < way.size() && way[stop] != '/')
            stop++;
        if (stop == at) {  // (an empty component of a way not remembered)
            at++;
            continue;
        }
        const char saved = way[stop];
        way[stop] = '\0';
        struct stat st;
        // What is missing is made as a directory, if at all.
        if (lstat(way.c_str(), &st) != 0)
            return {};
        if (S_ISLNK(st.st_mode) && made_link_at(memory, way, at, stop, directory_known, dev, ino))
            return way.c_str();
        const bool real = S_ISDIR(st.st_mode);
        if (remember) {
            remember_way(memory, std::string_view(way.c_str(), stop), CleanWay{st.st_dev, st.st_ino, real});
            remember = real;
        }
        directory_known = real;
        dev = st.st_dev;
        ino = st.st_ino;
        way[stop] = saved;
        at = stop + 1;
    }
    if (remember) {
        // The whole way was there and is remembered: its last directory
        // is the one to compare the next member's way with.
        memory.last_way = way;
        memory.last = CleanWay{dev, ino, true};
    }
    return {};
}

bool archive_refuse_through_made_link(const char *name, const char *target)
{
    for (const char *path : {name, target}) {
        if (!path)
            continue;
        const std::string link = made_link_on_way(path);
        if (!link.empty()) {
            msg_print_error("skipping '%s': '%s' is a symlink from the archive", name,
                            link.c_str());
            archive_failed = 1;
            return true;
        }
    }
    return false;
}

void archive_create_link_or_defer(ListQueue *deferred, const char *target, const char *name,
                                  int hard)
{
    if (!hard && target[0] != '/' && !strstr(target, "..")) {
        if (symlink(target, name) != 0)
            msg_die_errno("can't create %slink '%s' to '%s'", "sym", name, target);
        remember_made_link(name, true);
        return;
    }
    const size_t name_len = strlen(name);
    const size_t target_len = strlen(target);
    char *record = static_cast<char *>(mem_alloc_or_die(name_len + target_len + 3));
    record[0] = char(hard ? 1 : 0);
    memcpy(record + 1, name, name_len + 1);
    memcpy(record + 2 + name_len, target, target_len + 1);
    list_queue_append(deferred, record);
}

// A hard link's target must be a file inside the directory being
// extracted into: its directory part, with every link in it followed,
// lies under the current directory.
static bool hard_link_target_inside(const char *target)
{
    if (target[0] == '/' || archive_name_is_unsafe(target) || strcmp(target, ".") == 0)
        return false;
    char here[PATH_MAX];
    if (!realpath(".", here))
        return false;
    const char *slash = strrchr(target, '/');
    char *dir = slash ? str_dup_n_or_die(target, size_t(slash - target)) : str_dup_or_die(".");
    char resolved[PATH_MAX];
    const bool ok = (slash && slash == target) ? false : realpath(dir, resolved) != nullptr;
    free(dir);
    if (!ok)
        return false;
    if (strcmp(here, "/") == 0)
        return true;
    const size_t n = strlen(here);
    return strncmp(resolved, here, n) == 0 && (resolved[n] == 0 || resolved[n] == '/');
}

void archive_create_deferred_links(ListQueue *deferred)
{
    while (deferred->head) {
        char *record = static_cast<char *>(list_queue_pop_front(deferred));
        const bool hard = record[0] == 1;
        const char *name = record + 1;
        const char *target = name + strlen(name) + 1;
        if (hard && !hard_link_target_inside(target)) {
            msg_print_error("can't create %slink '%s' to '%s'", "hard", name, target);
            archive_failed = 1;
        } else if (!archive_refuse_through_made_link(name, hard ? target : nullptr)) {
            // (The links made before this one may lie on its way now.)
            // One that cannot be made costs no other its turn.
            if ((hard ? linkat(AT_FDCWD, target, AT_FDCWD, name, 0) : symlink(target, name)) != 0) {
                msg_print_error("can't create %slink '%s' to '%s'", hard ? "hard" : "sym", name,
                                target);
                archive_failed = 1;
            } else {
                remember_made_link(name, !hard);
            }
        }
        free(record);
    }
}

// ---- Extraction ---------------------------------------------------------------------

// Removes count leading components (a run of slashes is one separator)
// and then whatever the shorter name starts with that would reach out of
// the target, as when the member was read; NULL when a component is
// missing or nothing is left.
static char *strip_components(char *name, int count)
{
    while (count-- > 0) {
        char *slash = strchr(name, '/');
        if (!slash)
            return nullptr;
        name = slash + strspn(slash, "/");
    }
    name = archive_strip_unsafe_prefix(name);
    return *name ? name : nullptr;
}

static void remember_made_directory(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0)
        g_made_directories->emplace(st.st_dev, st.st_ino);
}

// mkdir that takes an existing directory (or a link to one) as made.
static bool make_or_find_directory(const char *path)
{
    if (mkdir(path, 0777) == 0) {
        remember_made_directory(path);
        return true;
    }
    struct stat st;
    return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void archive_create_parent_directories(const char *name, size_t length)
{
    std::string path(name, length);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    char *p = path.data();
    // The whole path first; only while a parent is missing does the walk
    // go back, one component at a time: a member whose directory is there
    // costs one call, not one per component of its name.
    if (make_or_find_directory(p))
        return;
    // Parents are made writable and searchable by their owner whatever
    // the umask says (the directory itself keeps the umask's mode), as
    // path_create_directory makes them.
    const int first_error = errno;
    const mode_t saved = umask(0);
    const mode_t for_parents = saved & ~mode_t(S_IWUSR | S_IXUSR);
    umask(for_parents);
    errno = first_error;
    std::vector<size_t> cuts;  // where the walk cut the path, deepest last
    size_t end = path.size();
    bool ok = true;
    for (bool first = true;; first = false) {
        if (!first && make_or_find_directory(p))
            break;
        size_t at = end;
        while (at > 0 && p[at - 1] != '/')
            at--;
        while (at > 0 && p[at - 1] == '/')
            at--;
        if (errno != ENOENT || at == 0) {
            ok = false;
            break;
        }
        cuts.push_back(end);
        end = at;
        p[end] = '\0';
    }
    // Then forward again through what was missing.
    while (ok && !cuts.empty()) {
        p[end] = '/';
        end = cuts.back();
        cuts.pop_back();
        if (cuts.empty())
            umask(saved);
        ok = make_or_find_directory(p);
    }
    umask(saved);
    if (!ok) {
        // The long road says what is in the way.
        path.assign(name, length);
        path_create_directory(path.c_str(), MKDIR_DEFAULT_MODE, MKDIR_PARENTS);
    }
}

static void create_leading_directories(const char *name, size_t length)
{
    std::string &last = *g_last_directory;
    if (last.size() == length && memcmp(last.data(), name, length) == 0)
        return;
    last.assign(name, length);
    archive_create_parent_directories(name, length);
}

// The ids of the last user and group names looked up: an archive names
// the same few owners again and again.
static bool owner_id_of(const char *name, bool group, uint32_t *id)
{
    struct Cached {
        std::string name;
        bool found;
        uint32_t id;
    };
    static Cached users, groups;
    Cached &c = group ? groups : users;
    if (c.name != name || c.name.empty()) {
        c.name = name;
        c.found = false;
        if (group) {
            if (GroupRecord *gr = pw_group_by_name(name)) {
                c.found = true;
                c.id = gr->gr_gid;
            }
        } else if (UserRecord *pw = pw_user_by_name(name)) {
            c.found = true;
            c.id = pw->pw_uid;
        }
    }
    if (c.found)
        *id = c.id;
    return c.found;
}

// Owner (by name unless numeric), permission bits after it so set-id bits
// survive, and times: through fd when given, else by name.  Failures are
// ignored.
static void set_owner_mode_time(const ArchiveJob *job, const ArchiveEntry *e, int fd, const char *name)
{
    if (!(job->flags & ARCHIVE_DONT_RESTORE_OWNER)) {
        uint32_t uid = e->uid;
        uint32_t gid = e->gid;
        if (!(job->flags & ARCHIVE_NUMERIC_OWNER)) {
            if (e->user_name)
                owner_id_of(e->user_name, false, &uid);
            if (e->group_name)
                owner_id_of(e->group_name, true, &gid);
        }
        if ((fd >= 0 ? fchown(fd, uid, gid) : chown(name, uid, gid)) != 0) {
        }
    }
    if (!(job->flags & ARCHIVE_DONT_RESTORE_PERM)) {
        if ((fd >= 0 ? fchmod(fd, e->mode & 07777) : chmod(name, e->mode & 07777)) != 0) {
        }
    }
    if (job->flags & ARCHIVE_RESTORE_DATE) {
        struct timespec times[2];
        times[0].tv_sec = time_t(e->mtime);
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (fd >= 0)
            futimens(fd, times);
        else
            utimensat(AT_FDCWD, name, times, 0);
    }
}

// Makes a directory member.  A directory already there is kept, and so
// is a symbolic link to one (as when it leads to a member's directory:
// /lib of a system whose /lib links to /usr/lib); any other file in the
// way is replaced when the job replaces existing files, and otherwise
// reported.  True when the member's owner, mode and time are to be set:
// the directory is one this extraction made.
static bool make_directory_member(const ArchiveJob *job, const char *name, mode_t mode)
{
    if (mkdir(name, mode & 07777) == 0) {
        *g_last_directory = name;
        remember_made_directory(name);
        return true;
    }
    int error = errno;
    if (error == EEXIST || error == EISDIR) {
        std::string bare = name;
        while (bare.size() > 1 && bare.back() == '/')
            bare.pop_back();
        struct stat st;
        const bool there = lstat(bare.c_str(), &st) == 0;
        if (there && S_ISDIR(st.st_mode))
            return g_made_directories->count({st.st_dev, st.st_ino}) != 0;
        if (there && S_ISLNK(st.st_mode) && stat(bare.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return false;
        error = EEXIST;
        if (job->flags & (ARCHIVE_UNLINK_OLD | ARCHIVE_OVERWRITE | ARCHIVE_REPLACE_VIA_RENAME)) {
            if (unlink(bare.c_str()) != 0 && errno != ENOENT)
                msg_die_errno("can't remove old file %s", bare.c_str());
            if (mkdir(name, mode & 07777) == 0) {
                *g_last_directory = name;
                remember_made_directory(name);
                return true;
            }
            error = errno;
        }
    }
    errno = error;
    msg_print_error_errno("can't make dir %s", name);
    archive_failed = 1;
    return false;
}

bool archive_extraction_names(ArchiveJob *job, bool hard_link, char **name, char **target)
{
    ArchiveEntry *e = job->entry;
    *name = e->name;
    *target = e->link_target;
    if (job->strip_count) {
        *name = strip_components(*name, job->strip_count);
        if (hard_link && *name)
            *target = strip_components(*target, job->strip_count);
        if (!*name || (hard_link && !*target))
            return false;
    }
    // A link to a name of which nothing was left is no link to make.
    if (hard_link && !**target)
        return false;
    if (archive_name_is_unsafe(*name) || (hard_link && archive_name_is_unsafe(*target))) {
        msg_print_error("skipping unsafe member name '%s'", *name);
        archive_failed = 1;
        return false;
    }
    return true;
}

void archive_extract_entry(ArchiveJob *job)
{
    ArchiveEntry *e = job->entry;
    const bool hard_link = S_ISREG(e->mode) && e->size == 0 && e->link_target;
    char *name;
    char *target;
    if (!archive_extraction_names(job, hard_link, &name, &target)) {
        archive_data_skip(job);
        return;
    }
    if (archive_refuse_through_made_link(name, hard_link ? target : nullptr)) {
        archive_data_skip(job);
        return;
    }
    if (job->flags & ARCHIVE_CREATE_LEADING_DIRS) {
        const char *slash = strrchr(name, '/');
        if (slash && slash != name)
            create_leading_directories(name, size_t(slash - name));
    }
    const bool regular = S_ISREG(e->mode) && !hard_link;
    const bool plain_file =
        regular && !(job->flags & (ARCHIVE_REPLACE_VIA_RENAME | ARCHIVE_OVERWRITE));
    // A job that replaces existing files (truncating them, or renaming new
    // ones over them) replaces the names in the way of links and nodes too.
    const bool replace_old =
        (job->flags & ARCHIVE_UNLINK_OLD) ||
        (!regular && (job->flags & (ARCHIVE_REPLACE_VIA_RENAME | ARCHIVE_OVERWRITE)));
    if (replace_old) {
        // A plain file is created exclusively; only an existing one is removed.
        if (!S_ISDIR(e->mode) && !plain_file) {
            if (hard_link && strcmp(target, name) == 0)
                return;
            if (unlink(name) != 0 && errno != ENOENT)
                msg_die_errno("can't remove old file %s", name);
        }
    } else if (job->flags & ARCHIVE_KEEP_NEWER) {
        struct stat st;
        if (lstat(name, &st) == 0) {
            // A directory found where a directory member goes is no older
            // file: it stays, whatever its age (and takes the member's
            // mode only when this extraction made it).
            struct stat followed;
            const bool directory_there =
                S_ISDIR(e->mode) && (S_ISDIR(st.st_mode) ||
                                     (S_ISLNK(st.st_mode) && stat(name, &followed) == 0 &&
                                      S_ISDIR(followed.st_mode)));
            if (!directory_there && st.st_mtime >= e->mtime) {
                msg_print_error("%s not created: newer or same age file exists", name);
                archive_data_skip(job);
                return;
            }
            if (!directory_there && unlink(name) != 0 && errno != EISDIR)
                msg_die_errno("can't remove old file %s", name);
        } else if (errno != ENOENT) {
            msg_die_errno_text("can't stat old file");
        }
    }
    if (hard_link) {
        archive_create_link_or_defer(&job->deferred_links, target, name, 1);
        return;
    }
    switch (e->mode & S_IFMT) {
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        if (mknod(name, e->mode, dev_t(e->device)) != 0) {
            // What is in the way is not the member's to change.
            msg_print_error_errno("can't create node %s", name);
            archive_failed = 1;
            return;
        }
        break;
    case S_IFDIR:
        if (!make_directory_member(job, name, e->mode))
            return;
        break;
    case S_IFREG: {
        if (job->flags & ARCHIVE_REPLACE_VIA_RENAME) {
            // The old file stays whole until the new one is: the member is
            // written beside it and renamed over it; a failure (or a kill)
            // leaves no partial file behind.
            FileReplace fresh;
            if (file_replace_begin(&fresh, name) != 0) {
                file_replace_report(&fresh);
                msg_die_silently();
            }
            archive_copy_exact_or_die(job, fresh.fd, e->size);
            if (job->written_action)
                job->written_action(job, fresh.fd, name);
            file_replace_commit_or_die(&fresh);
            break;
        }
        const int open_flags =
            O_WRONLY | O_CREAT |
            ((job->flags & ARCHIVE_OVERWRITE) ? O_TRUNC | O_NOFOLLOW : O_EXCL);
        struct stat st;
        // --overwrite truncates only a regular file: a link, FIFO, device
        // or socket in the way is replaced (the data never go where a
        // link leads, nor does the open wait for a FIFO's reader).
        if ((job->flags & ARCHIVE_OVERWRITE) && lstat(name, &st) == 0 && !S_ISREG(st.st_mode) &&
            !S_ISDIR(st.st_mode) && unlink(name) != 0 && errno != ENOENT)
            msg_die_errno("can't remove old file %s", name);
        // Set-id bits come only from the chmod after the chown.
        int fd = open(name, open_flags, e->mode & 0777);
        // A file in the way is removed (and under --overwrite a link that
        // came between the look and the open).
        if (fd < 0 && ((errno == EEXIST && plain_file && (job->flags & ARCHIVE_UNLINK_OLD)) ||
                       (errno == ELOOP && (job->flags & ARCHIVE_OVERWRITE)))) {
            if (unlink(name) != 0 && errno != ENOENT)
                msg_die_errno("can't remove old file %s", name);
            fd = open(name, O_WRONLY | O_CREAT | O_EXCL, e->mode & 0777);
        }
        if (fd < 0)
            msg_die_errno("can't open '%s'", name);
        archive_copy_exact_or_die(job, fd, e->size);
        set_owner_mode_time(job, e, fd, name);
        if (job->written_action)
            job->written_action(job, fd, name);
        close(fd);
        return;
    }
    case S_IFLNK:
        archive_create_link_or_defer(&job->deferred_links, target ? target : "", name, 0);
        return;
    default:
        msg_die_text("unrecognized file type");
    }
    set_owner_mode_time(job, e, -1, name);
}

// ---- Member feeder ----------------------------------------------------------------

int archive_fork_member_feeder(int fd, uint64_t size, pid_t *pid)
{
    // The child's buffer, page-aligned so that each of its reads lands on a
    // page boundary; taken before the fork, where running out of memory is
    // the parent's to report.
    constexpr size_t FEED_SIZE = 65536;
    const std::unique_ptr<char, MemFree> block(
        static_cast<char *>(mem_alloc_pages_or_die(FEED_SIZE)));
    int fds[2];
    if (pipe(fds) != 0)
        msg_die_text("can't create pipe");
    fflush(nullptr);
    *pid = fork();
    if (*pid < 0)
        msg_die_errno_text("fork");
    if (*pid == 0) {
        close(fds[0]);
        signal(SIGPIPE, SIG_DFL);
        char *const buffer = block.get();
        uint64_t left = size;
        while (left) {
            const size_t chunk = left < FEED_SIZE ? size_t(left) : FEED_SIZE;
            const ssize_t got = fd_read_all(fd, buffer, chunk);
            if (got != ssize_t(chunk)) {
                msg_print_error_text("short read");
                _exit(1);
            }
            if (fd_write_all(fds[1], buffer, chunk) != ssize_t(chunk))
                _exit(1);
            left -= chunk;
        }
        _exit(0);
    }
    close(fds[1]);
    return fds[0];
}
