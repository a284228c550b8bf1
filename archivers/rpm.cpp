// rpm and rpm2cpio: a small reader of the RPM header format, package
// queries, installation by extracting the cpio payload, and the payload
// on standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archivers/archive.h"
#include "archivers/unpack/unpack.h"
#include "core/applet.h"
#include "core/beneath.h"
#include "core/fdio.h"
#include "core/messages.h"
#include "core/options.h"
#include "core/replace.h"
#include "core/signals.h"
#include "core/userdb.h"
#include "core/wrappers.h"

namespace {

enum : uint32_t {
    TAG_NAME = 1000,
    TAG_VERSION = 1001,
    TAG_RELEASE = 1002,
    TAG_SUMMARY = 1004,
    TAG_DESCRIPTION = 1005,
    TAG_BUILDTIME = 1006,
    TAG_BUILDHOST = 1007,
    TAG_SIZE = 1009,
    TAG_VENDOR = 1011,
    TAG_LICENSE = 1014,
    TAG_GROUP = 1016,
    TAG_URL = 1020,
    TAG_FILEFLAGS = 1037,
    TAG_FILEUSERNAME = 1039,
    TAG_FILEGROUPNAME = 1040,
    TAG_SOURCERPM = 1044,
    TAG_PREFIXES = 1098,
    TAG_DIRINDEXES = 1116,
    TAG_BASENAMES = 1117,
    TAG_DIRNAMES = 1118,
    TAG_PAYLOADCOMPRESSOR = 1125,
};

constexpr uint32_t FILE_CONFIG = 1;
constexpr uint32_t FILE_DOC = 2;
constexpr uint32_t SIGNATURE_TAG_SHIFT = 743;

struct RpmIndexEntry {
    uint32_t tag;
    uint32_t type;
    uint32_t offset;  // into the header's data store
    uint32_t count;
    const std::string *store;
    // A string array's starts found so far (the first at offset): each
    // string is looked for once, however often the array is read.
    mutable std::vector<uint32_t> starts;
};

// The headers of the package being read; entries point into the stores.
struct RpmHeader {
    std::vector<RpmIndexEntry> index;
    std::string stores[2];
};

RpmHeader *rpm;

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

[[noreturn]] void damaged()
{
    msg_die_text("damaged RPM header");
}

// Whether an index entry's values lie inside its data store of size
// bytes: each takes at least a byte (a string at least its NUL), so that
// no count walks past the data, whatever the entry's type.
bool entry_fits(const RpmIndexEntry &e, uint32_t size)
{
    uint64_t width = 1;
    if (e.type == 3)
        width = 2;
    else if (e.type == 4)
        width = 4;
    else if (e.type == 5)
        width = 8;
    return e.offset <= size && uint64_t(e.count) * width <= size - e.offset;
}

// Reads size bytes into text, taking memory only as they come: a size
// that the file does not hold ends with "short read" at a small cost.
void read_growing(int fd, std::string *text, size_t size)
{
    constexpr size_t STEP = 1 << 20;
    text->clear();
    while (text->size() < size) {
        const size_t have = text->size();
        const size_t chunk = std::min(size - have, STEP);
        text->resize(have + chunk);
        fd_read_exact_or_die(fd, text->data() + have, chunk);
    }
}

}  // namespace

int rpm_open_header(const char *path)
{
    const int fd = path ? fd_open_or_die(path, O_RDONLY) : 0;
    const char *shown = path ? path : "standard input";
    fd_seek_or_die(fd, 96, SEEK_CUR);
    delete rpm;
    rpm = new RpmHeader;
    for (int which = 0; which < 2; which++) {
        uint8_t intro[16];
        fd_read_exact_or_die(fd, intro, sizeof intro);
        if (memcmp(intro, "\x8e\xad\xe8\x01", 4) != 0)
            msg_die("invalid RPM header magic in '%s'", shown);
        const uint32_t count = be32(intro + 8);
        const uint32_t size = be32(intro + 12);
        // Far beyond any real package: refuse before allocating.
        if (count > (1u << 20) || size > (256u << 20))
            damaged();
        std::string entries;
        read_growing(fd, &entries, size_t(count) * 16);
        std::string &store = rpm->stores[which];
        read_growing(fd, &store, size);
        if (which == 0 && size % 8)
            archive_skip_by_reading(fd, 8 - size % 8);
        for (uint32_t i = 0; i < count; i++) {
            const auto *e = reinterpret_cast<const uint8_t *>(entries.data()) + size_t(i) * 16;
            RpmIndexEntry entry{be32(e), be32(e + 4), be32(e + 8), be32(e + 12), &store, {}};
            if (!entry_fits(entry, size))
                damaged();
            if (which == 0)
                entry.tag -= SIGNATURE_TAG_SHIFT;
            rpm->index.push_back(entry);
        }
    }
    std::stable_sort(rpm->index.begin(), rpm->index.end(),
                     [](const RpmIndexEntry &a, const RpmIndexEntry &b) { return a.tag < b.tag; });
    return fd;
}

static const RpmIndexEntry *rpm_find(uint32_t tag)
{
    // Main header tags only: signature tags were moved below them.
    auto it = std::lower_bound(rpm->index.begin(), rpm->index.end(), tag,
                               [](const RpmIndexEntry &e, uint32_t t) { return e.tag < t; });
    while (it != rpm->index.end() && it->tag == tag) {
        if (it->store == &rpm->stores[1])
            return &*it;
        ++it;
    }
    return nullptr;
}

int rpm_get_int(uint32_t tag, uint32_t index)
{
    const RpmIndexEntry *e = rpm_find(tag);
    if (!e || index >= e->count)
        return -1;
    const size_t widths[] = {0, 0, 1, 2, 4};
    if (e->type < 2 || e->type > 4)
        return -1;
    const size_t width = widths[e->type];
    const size_t at = size_t(e->offset) + size_t(index) * width;
    if (at + width > e->store->size())
        damaged();
    const auto *p = reinterpret_cast<const uint8_t *>(e->store->data() + at);
    if (width == 1)
        return p[0];
    if (width == 2)
        return p[0] << 8 | p[1];
    return int(be32(p));
}

const char *rpm_get_string(uint32_t tag, uint32_t index)
{
    const RpmIndexEntry *e = rpm_find(tag);
    if (!e || (e->type != 6 && e->type != 8 && e->type != 9))
        return nullptr;
    if (index >= e->count && e->type != 6)
        return nullptr;
    if (e->type == 6 && index > 0)
        return nullptr;
    const std::string &store = *e->store;
    // Up to the end of the string asked for.
    std::vector<uint32_t> &starts = e->starts;
    if (starts.empty())
        starts.push_back(e->offset);
    while (starts.size() <= size_t(index) + 1) {
        const size_t end = store.find('\0', starts.back());
        if (end == std::string::npos)
            damaged();
        starts.push_back(uint32_t(end + 1));
    }
    return store.data() + starts[index];
}

static uint32_t rpm_count(uint32_t tag)
{
    const RpmIndexEntry *e = rpm_find(tag);
    return e ? e->count : 0;
}

template <typename Callback>
static void rpm_for_each_file(Callback callback)
{
    for (uint32_t i = 0;; i++) {
        const char *base = rpm_get_string(TAG_BASENAMES, i);
        if (!base)
            break;
        const int dir_index = rpm_get_int(TAG_DIRINDEXES, i);
        const char *dir = dir_index >= 0 ? rpm_get_string(TAG_DIRNAMES, uint32_t(dir_index)) : nullptr;
        if (!dir)
            damaged();
        std::string path = std::string(dir) + base;
        callback(path.c_str(), i);
    }
}

// A file name of the header as the payload's member of that name is
// extracted: relative to the directory extracted into, and never out of
// it (a source package goes into the current directory).  "." for the
// directory itself.  Without trailing slashes: the name is the file
// itself, even when that is a symbolic link.
static const char *rpm_member_path(std::string &path)
{
    const size_t slashes = path.find_first_not_of('/');
    if (slashes == std::string::npos)
        return ".";
    path.erase(path.find_last_not_of('/') + 1);
    const char *name = archive_strip_unsafe_prefix(path.data() + slashes);
    return *name ? name : ".";
}

// True for a name that comes to the directory extracted into itself:
// nothing but "." components.
static bool rpm_names_target(const char *path)
{
    for (const char *p = path; *p;) {
        const size_t length = strcspn(p, "/");
        if (length > 1 || (length == 1 && p[0] != '.'))
            return false;
        p += length;
        p += strspn(p, "/");
    }
    return true;
}

// What the install needs of one file of the header, read and checked
// before anything is written: a damaged name ends it with nothing of the
// package on disk.
struct RpmFileInfo {
    std::string path;  // as the payload's member of that name is extracted
    const char *user;  // NULL when the header gives none
    const char *group;
    int flags;
};

static std::vector<RpmFileInfo> rpm_read_files()
{
    std::vector<RpmFileInfo> files;
    rpm_for_each_file([&files](const char *header_path, uint32_t i) {
        std::string copy = header_path;
        const char *path = rpm_member_path(copy);
        files.push_back(RpmFileInfo{path, rpm_get_string(TAG_FILEUSERNAME, i),
                                    rpm_get_string(TAG_FILEGROUPNAME, i),
                                    rpm_get_int(TAG_FILEFLAGS, i)});
    });
    return files;
}


// The directory holding path's last component, and that component.  A
// binary package's names are resolved from "/" as the extraction resolves
// them; a source package's only beneath the directory it goes into, which
// no link takes them out of.  False when the directory is not there or
// lies outside.
static bool rpm_open_parent(const char *path, bool binary, ScopedFd *dir, std::string *last)
{
    if (!binary) {
        dir->fd = path_open_parent_beneath(AT_FDCWD, path, last);
        return dir->fd >= 0;
    }
    const char *slash = strrchr(path, '/');
    if (!slash) {
        dir->fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        *last = path;
    } else {
        const std::string parent(path, size_t(slash - path) + (slash == path));
        dir->fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        *last = slash + 1;
    }
    return dir->fd >= 0;
}

// Keeps an existing configuration file as NAME.rpmorig before the
// package's own takes its name.  Only a regular file under the name
// itself counts (a link to one does not).  Its copy is a new file beside
// it, with its owner, mode and times, put in the place of NAME.rpmorig by
// rename: what was there, a link included, is replaced, never written
// through.  Then the old name goes.  A copy that cannot be made ends the
// install before the file is lost.
static void rpm_keep_config(const char *path, bool binary)
{
    ScopedFd dir;
    std::string last;
    if (!rpm_open_parent(path, binary, &dir, &last))
        return;
    struct stat st;
    if (fstatat(dir.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return;
    const ScopedFd old(openat(dir.fd, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (old.fd < 0)
        msg_die_errno("can't open '%s'", path);
    if (fstat(old.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const std::string saved = last + ".rpmorig";
    std::string temp;
    int out = -1;
    if (path_make_unique_sibling(saved, &temp, [&](const char *name) {
            out = openat(dir.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            return out >= 0 ? 0 : -1;
        }) != 0)
        msg_die_errno("can't create '%s.rpmorig'", path);
    // (The copy's own failures have said why.)
    const auto give_up = [&](bool said) {
        const int error = errno;
        unlinkat(dir.fd, temp.c_str(), 0);
        errno = error;
        if (said)
            msg_die_silently();
        msg_die_errno("can't create '%s.rpmorig'", path);
    };
    if (fd_copy_until_eof(old.fd, out) < 0) {
        close(out);
        give_up(true);
    }
    mode_t mode = st.st_mode & 07777;
    if (fchown(out, st.st_uid, st.st_gid) != 0)
        mode &= ~mode_t(S_ISUID | S_ISGID);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (fchmod(out, mode) != 0 || futimens(out, times) != 0) {
    }
    if (close(out) != 0 || renameat(dir.fd, temp.c_str(), dir.fd, saved.c_str()) != 0)
        give_up(false);
    if (unlinkat(dir.fd, last.c_str(), 0) != 0) {
    }
}

// The payload's regular files whose members have set-user-ID or
// set-group-ID bits: written without them, and given them only once the
// install is known whole.  By device and inode; a file that a later
// member replaces leaves the list, so that no file made later under its
// numbers is taken for it.
struct RpmSetIdFile {
    mode_t mode;  // the member's permission bits
    // Its owner and group as the extraction left them: the first header
    // name that leads to its numbers finds it only while these still hold
    // (a file someone else made there meanwhile is not the payload's).
    uid_t uid;
    gid_t gid;
    bool claimed;  // a header name has led to it
};
using RpmSetIdFiles = std::map<std::pair<dev_t, ino_t>, RpmSetIdFile>;
static RpmSetIdFiles *rpm_set_id_files;
// The mode of the member being extracted, and the file it wrote when that
// has set-id bits.
static uint32_t rpm_member_mode;
static bool rpm_member_set_id_written;
static std::pair<dev_t, ino_t> rpm_member_file;

// Extracts a member; a regular file without its set-id bits.
static void rpm_extract_member(ArchiveJob *job)
{
    ArchiveEntry *e = job->entry;
    RpmSetIdFiles &files = *rpm_set_id_files;
    struct stat st;
    // A listed file that this member replaces (unless another name keeps
    // it) is gone.
    if (!files.empty() && e->name && lstat(e->name, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink <= 1)
        files.erase({st.st_dev, st.st_ino});
    const uint32_t mode = e->mode;
    if (S_ISREG(mode))
        e->mode &= ~uint32_t(S_ISUID | S_ISGID);
    rpm_member_mode = mode;
    rpm_member_set_id_written = false;
    archive_extract_entry(job);
    e->mode = mode;
    if (!rpm_member_set_id_written)
        return;
    const auto written = files.find(rpm_member_file);
    if (written == files.end())
        return;
    if (lstat(e->name, &st) == 0 && st.st_dev == rpm_member_file.first &&
        st.st_ino == rpm_member_file.second) {
        written->second.uid = st.st_uid;
        written->second.gid = st.st_gid;
    } else {
        files.erase(written);
    }
}

// Lists a file the payload wrote when its member has set-id bits.
static void rpm_file_written(ArchiveJob *, int fd, const char *name)
{
    const bool set_id = rpm_member_mode & (S_ISUID | S_ISGID);
    RpmSetIdFiles &files = *rpm_set_id_files;
    if (!set_id && files.empty())
        return;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        if (set_id) {
            msg_print_error_errno("can't keep the set-id bits of '%s'", name);
            archive_failed = 1;
        }
        return;
    }
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    // (Numbers a listed file had: that one is gone.)
    files.erase(id);
    if (!set_id)
        return;
    files.emplace(id, RpmSetIdFile{mode_t(rpm_member_mode & 07777), st.st_uid, st.st_gid, false});
    rpm_member_set_id_written = true;
    rpm_member_file = id;
}

// Whether a header's user (or group) name stands for root: "root", or a
// name this system gives id 0.
static bool rpm_names_root(const char *name, bool id_zero_here)
{
    return name && (strcmp(name, "root") == 0 || id_zero_here);
}

// A descriptor of the regular file last in dir, through no link: for
// reading where allowed, else for writing, else as a place only.
static int rpm_open_listed(int dir, const char *last, bool *place_only)
{
    constexpr int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    *place_only = false;
    int fd = openat(dir, last, O_RDONLY | common);
    if (fd < 0 && errno == EACCES)
        fd = openat(dir, last, O_WRONLY | common);
    if (fd < 0 && errno == EACCES) {
        fd = openat(dir, last, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        *place_only = fd >= 0;
    }
    return fd;
}

// Gives a file of the header its owner: the user's and group's ids when
// known here, else the invoking user's.  A link gets it itself, never
// what it leads to.  A file the payload wrote with set-id bits then gets
// them back when the install is whole, except those that would go to root
// where the header does not name root (an owner of last resort, or a
// chown refused).  Failures are ignored.
static void rpm_set_owner(const RpmFileInfo &info, bool binary, bool whole)
{
    ScopedFd dir;
    std::string last;
    if (!rpm_open_parent(info.path.c_str(), binary, &dir, &last))
        return;
    struct stat st;
    if (fstatat(dir.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    UserRecord *pw = info.user ? pw_user_by_name(info.user) : nullptr;
    const bool user_root = rpm_names_root(info.user, pw && pw->pw_uid == 0);
    const uid_t uid = pw ? pw->pw_uid : getuid();
    GroupRecord *gr = info.group ? pw_group_by_name(info.group) : nullptr;
    const bool group_root = rpm_names_root(info.group, gr && gr->gr_gid == 0);
    const gid_t gid = gr ? gr->gr_gid : getgid();
    const bool owned = st.st_uid == uid && st.st_gid == gid;
    RpmSetIdFiles &files = *rpm_set_id_files;
    auto written = S_ISREG(st.st_mode) ? files.find({st.st_dev, st.st_ino}) : files.end();
    if (written != files.end() && !written->second.claimed) {
        if (st.st_uid == written->second.uid && st.st_gid == written->second.gid)
            written->second.claimed = true;
        else
            written = files.end();
    }
    if (written == files.end()) {
        if (!owned && fchownat(dir.fd, last.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        }
        return;
    }
    bool place_only;
    const ScopedFd file(rpm_open_listed(dir.fd, last.c_str(), &place_only));
    struct stat now;
    if (file.fd < 0 || fstat(file.fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return;
    // Refused or not, the owner it has after this decides the bits.
    if (!owned && (place_only ? fchownat(file.fd, "", uid, gid, AT_EMPTY_PATH)
                              : fchown(file.fd, uid, gid)) != 0) {
    }
    if (fstat(file.fd, &now) != 0)
        return;
    if (!whole)
        return;
    mode_t mode = written->second.mode;
    if (now.st_uid == 0 && !user_root)
        mode &= ~mode_t(S_ISUID);
    if (now.st_gid == 0 && !group_root)
        mode &= ~mode_t(S_ISGID);
    if (!(mode & (S_ISUID | S_ISGID)))
        return;
    if (place_only) {
        // A file its owner may neither read nor write (the only one that
        // opens as a place only): by name, while the name still leads to
        // it and to no link.  Only the owner's own files are at stake.
        struct stat again;
        if (fstatat(dir.fd, last.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(again.st_mode) && again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
            fchmodat(dir.fd, last.c_str(), mode, 0) != 0) {
        }
    } else if (fchmod(file.fd, mode) != 0) {
    }
}

// Only wakes the wait for the decoder's end.
static void rpm_child_ended(int) {}

// Collects the decoder, whose word on the payload comes from the check at
// its end: what it still writes after the archive is read (and dropped)
// meanwhile, so that it can get there.  Its end, not the end of the pipe,
// ends the wait.
static void rpm_finish_payload(int fd)
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &child, &before);
    sigset_t waiting = before;
    struct sigaction wake {};
    wake.sa_handler = rpm_child_ended;
    struct sigaction saved;
    sigaction(SIGCHLD, &wake, &saved);
    sigdelset(&waiting, SIGCHLD);
    bool pipe_open = true;
    for (;;) {
        int status;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (status != 0)
                sig_last_caught = 1;
            continue;
        }
        if (pid < 0 && errno != EINTR)
            break;  // none left
        if (!pipe_open) {
            // The pipe is done: only the end of the child is awaited.
            unpack_reap_children(0);
            break;
        }
        struct pollfd readable {fd, POLLIN, 0};
        if (ppoll(&readable, 1, nullptr, &waiting) > 0) {
            char rest[4096];
            const ssize_t got = read(fd, rest, sizeof rest);
            pipe_open = got > 0 || (got < 0 && errno == EINTR);
        }
    }
    sigaction(SIGCHLD, &saved, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

static void rpm_install(int fd)
{
    const bool binary = rpm_get_string(TAG_SOURCERPM, 0) != nullptr;
    const std::vector<RpmFileInfo> files = rpm_read_files();
    if (binary)
        path_change_dir_or_die("/");
    // Changed configuration files are kept as NAME.rpmorig.
    for (const RpmFileInfo &file : files) {
        if (file.flags >= 0 && (file.flags & FILE_CONFIG))
            rpm_keep_config(file.path.c_str(), binary);
    }
    ArchiveJob *job = archive_job_new();
    job->flags = ARCHIVE_RESTORE_DATE | ARCHIVE_CREATE_LEADING_DIRS | ARCHIVE_REPLACE_VIA_RENAME;
    job->data_action = rpm_extract_member;
    job->written_action = rpm_file_written;
    delete rpm_set_id_files;
    rpm_set_id_files = new RpmSetIdFiles;
    job->seek = archive_skip_by_reading;
    job->source_fd = fd;
    unpack_fd_autodetect(fd, 1);
    while (cpio_read_next_header(job) == 0) {
    }
    archive_create_deferred_links(&job->deferred_links);
    rpm_finish_payload(fd);
    // As in the extraction, a name that still reaches out ("..") or leads
    // through a symbolic link the payload made is left alone, and so is
    // the directory a source package goes into: it is not the package's.
    // Each is looked at before any owner is given: set-id bits only for a
    // whole install.
    std::vector<bool> settled(files.size());
    for (size_t i = 0; i < files.size(); i++) {
        const char *path = files[i].path.c_str();
        if (!binary && rpm_names_target(path))
            continue;
        if (archive_name_is_unsafe(path)) {
            msg_print_error("skipping unsafe member name '%s'", path);
            archive_failed = 1;
            continue;
        }
        if (archive_refuse_through_made_link(path, nullptr))
            continue;
        settled[i] = true;
    }
    const bool whole = !archive_failed && !sig_last_caught;
    for (size_t i = 0; i < files.size(); i++) {
        if (settled[i])
            rpm_set_owner(files[i], binary, whole);
    }
    delete rpm_set_id_files;
    rpm_set_id_files = nullptr;
}

static void print_field(const char *label, uint32_t tag)
{
    const char *value = rpm_get_string(tag, 0);
    printf("%-12s: %s\n", label, value ? value : "(none)");
}

static void rpm_query_info()
{
    print_field("Name", TAG_NAME);
    print_field("Version", TAG_VERSION);
    print_field("Release", TAG_RELEASE);
    print_field("Group", TAG_GROUP);
    printf("%-12s: %d\n", "Size", rpm_get_int(TAG_SIZE, 0));
    print_field("License", TAG_LICENSE);
    print_field("Source RPM", TAG_SOURCERPM);
    const time_t built = time_t(uint32_t(rpm_get_int(TAG_BUILDTIME, 0)));
    char when[100];
    struct tm tm;
    localtime_r(&built, &tm);
    strftime(when, sizeof when, "%a %d %b %Y %T %Z", &tm);
    printf("%-12s: %s\n", "Build Date", when);
    print_field("Build Host", TAG_BUILDHOST);
    const char *prefix = rpm_get_string(TAG_PREFIXES, 0);
    printf("%-12s: %s\n", "Relocations", prefix ? prefix : "(not relocatable)");
    if (rpm_get_string(TAG_VENDOR, 0))
        print_field("Vendor", TAG_VENDOR);
    if (rpm_get_string(TAG_URL, 0))
        print_field("URL", TAG_URL);
    print_field("Summary", TAG_SUMMARY);
    const char *description = rpm_get_string(TAG_DESCRIPTION, 0);
    printf("Description :\n%s\n", description ? description : "");
}

[[noreturn]] static void rpm_cannot_return(const char *package, int error)
{
    errno = error;
    msg_die_errno("can't return to the start directory for '%s'", package);
}

int rpm_applet(int argc, char **argv)
{
    bool query = false;
    bool install = false;
    bool info = false;
    bool package = false;
    bool files = false;
    bool docs = false;
    bool configs = false;
    int seen = 0;
    opt_reset_scan_state();
    int c;
    while ((c = getopt(argc, argv, "iqpldc")) != -1) {
        switch (c) {
        case 'q':
            if (seen)
                applet_print_usage_exit();
            query = true;
            break;
        case 'i':
            if (seen)
                info = true;
            else
                install = true;
            break;
        case 'p':
            package = true;
            break;
        case 'l':
            files = true;
            break;
        case 'd':
            docs = files = true;
            break;
        case 'c':
            configs = files = true;
            break;
        default:
            applet_print_usage_exit();
        }
        seen++;
    }
    if (optind >= argc || (!query && !install))
        applet_print_usage_exit();
    if (query && !package)
        applet_print_usage_exit();
    archive_failed = 0;
    sig_last_caught = 0;
    // Each package starts where the command did (a binary package is
    // installed from "/"): its name is found there, and a source package
    // is extracted there.  A start directory that cannot be opened (as
    // after su from a directory the new user may not search) matters only
    // to a package that must come back to it after a binary one.
    int start_dir = -1;
    int start_error = 0;
    bool away = false;
    if (install) {
        start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (start_dir < 0)
            start_dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (start_dir < 0)
            start_error = errno;
    }
    for (int i = optind; i < argc; i++) {
        if (away && start_dir >= 0) {
            fd_change_dir_or_die(start_dir);
            away = false;
        }
        if (away && argv[i][0] != '/')
            rpm_cannot_return(argv[i], start_error);
        const int fd = rpm_open_header(argv[i]);
        if (install && !query) {
            const bool binary = rpm_get_string(TAG_SOURCERPM, 0) != nullptr;
            if (away && !binary)
                rpm_cannot_return(argv[i], start_error);
            rpm_install(fd);
            away = away || binary;
        } else {
            if (info)
                rpm_query_info();
            if (files) {
                const uint32_t count = rpm_count(TAG_BASENAMES);
                for (uint32_t n = 0; n < count; n++) {
                    const int flags = rpm_get_int(TAG_FILEFLAGS, n);
                    const uint32_t f = flags < 0 ? 0 : uint32_t(flags);
                    const bool shown = (!docs && !configs) || (docs && (f & FILE_DOC)) ||
                                       (configs && (f & FILE_CONFIG));
                    if (!shown)
                        continue;
                    const int dir_index = rpm_get_int(TAG_DIRINDEXES, n);
                    const char *dir = dir_index >= 0 ? rpm_get_string(TAG_DIRNAMES, uint32_t(dir_index))
                                                     : nullptr;
                    const char *base = rpm_get_string(TAG_BASENAMES, n);
                    if (!dir || !base)
                        damaged();
                    printf("%s%s\n", dir, base);
                }
            }
            if (!info && !files) {
                const char *name = rpm_get_string(TAG_NAME, 0);
                const char *version = rpm_get_string(TAG_VERSION, 0);
                const char *release = rpm_get_string(TAG_RELEASE, 0);
                printf("%s-%s-%s\n", name ? name : "", version ? version : "", release ? release : "");
            }
        }
        close(fd);
        delete rpm;
        rpm = nullptr;
    }
    if (start_dir >= 0)
        close(start_dir);
    fflush(stdout);
    return (archive_failed || sig_last_caught) ? 1 : 0;
}

int rpm2cpio_applet(int, char **argv)
{
    sig_last_caught = 0;
    const int fd = rpm_open_header(argv[1]);
    const char *compressor = rpm_get_string(TAG_PAYLOADCOMPRESSOR, 0);
    if (compressor && strcmp(compressor, "lzma") == 0)
        unpack_fork_lzma(fd);
    else
        unpack_fd_autodetect(fd, 1);
    if (fd_copy_until_eof(fd, 1) < 0)
        msg_die_text("error unpacking");
    unpack_reap_children(0);
    return sig_last_caught ? 1 : 0;
}
