// patch: apply a unified diff to files.  Hunks are matched exactly (no
// fuzz): each is looked for first at the line its header names (moved by
// the offset the earlier hunks were found at), then at the lines around it
// in both directions.  The result goes to a temporary file beside the
// target, which replaces it only when every step succeeded.  The applet's
// options are read in patch_main.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "beneath.h"
#include "fdio.h"
#include "messages.h"
#include "patch.h"
#include "replace.h"
#include "textscan.h"
#include "treewalk.h"
#include "wrappers.h"

namespace {

constexpr size_t PATCH_IO_CHUNK = 64 * 1024;

// The largest start or count a hunk header may give.  Line positions are
// worked out in int64_t as a header's number plus an offset, which is
// itself a found line less a header's number; with this bound such sums
// stay far from overflow whatever the file's length (which memory
// bounds).  A larger number, or a negative one, makes the header
// malformed.
constexpr int64_t PATCH_NUMBER_MAX = INT64_MAX / 4;

// One hunk line: its prefix (' ', '+' or '-'), its text, and whether a
// "\ No newline at end of file" line followed it.
struct PatchHunkLine {
    char kind;
    std::string text;
    bool no_newline = false;
};

// A line of the file being patched: where it starts in the file's text and
// its length; the last one may lack its newline.
struct PatchInputLine {
    size_t start;
    size_t length;
    bool newline;
};

struct PatchFree {
    void operator()(char *p) const { free(p); }
};

// The file being patched, read whole, with the index of the first line not
// yet written to the output.
struct PatchInput {
    int fd = -1;
    std::unique_ptr<char, PatchFree> text;
    size_t size = 0;
    std::vector<size_t> starts;  // of every line, then the end of the text
    size_t next = 0;
};

struct PatchState {
    PatchRequest request;
    int status = 0;

    // Headers of the current file: names as given ("---" old, "+++" new,
    // exchanged with -R) and whether hunks may follow.
    std::string old_name;
    std::string new_name;
    bool headers_done = false;

    // The hunk being collected.
    std::vector<PatchHunkLine> hunk;
    bool in_hunk = false;
    bool hunk_complete = false;       // waits for a possible "\ No newline"
    bool hunk_seen = false;
    // The header's numbers, each from 0 to PATCH_NUMBER_MAX.
    int64_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
    int64_t old_left = 0, new_left = 0;  // count down from the counts
    size_t leading_context = 0;
    bool leading_done = false;
    int64_t hunk_number = 0;
    int64_t offset = 0;               // where the last hunk was found, less
                                      // where its header put it

    // The file being patched.
    bool file_active = false;   // a target was chosen for the current file
    bool skip_file = false;     // its name was refused: hunks are dropped
    bool have_input = false;    // false after a hunk failed
    PatchInput input;
    int out_fd = -1;            // the new version, or /dev/null with --dry-run
    FileReplace replace;        // the new version (not with --dry-run)
    std::string out_buffer;
    int64_t out_bytes = 0;
    bool owe_newline = false;   // the last line written lacks its newline
    std::string target;
    // Where the target is: the directory a name from the patch comes to
    // beneath the current one (a descriptor of ours) and the name's last
    // component; ORIGFILE, the user's own name, is taken as it is
    // (AT_FDCWD and the whole name).  -1 when the name's directory could
    // not be reached, target_dir_error telling why.
    int target_dir = AT_FDCWD;
    std::string target_entry;
    int target_dir_error = 0;
    bool created_placeholder = false;
    bool remove_if_empty = false;
    bool new_is_null = false;   // the new side is /dev/null: all of it goes
};

// Closes both descriptors and removes what this file's run created (the
// temporary file and an empty file made for a creation), so the target is
// left as it was.
void patch_discard_file(PatchState &st)
{
    if (st.input.fd >= 0)
        close(st.input.fd);
    st.input = PatchInput{};
    if (st.replace.active)
        file_replace_discard(&st.replace);
    else if (st.out_fd >= 0)
        close(st.out_fd);
    st.out_fd = -1;
    st.out_buffer.clear();
    if (st.created_placeholder)
        unlinkat(st.target_dir, st.target_entry.c_str(), 0);
    st.created_placeholder = false;
    st.have_input = false;
}

void patch_close_target_dir(PatchState &st)
{
    if (st.target_dir >= 0)
        close(st.target_dir);
    st.target_dir = AT_FDCWD;
}

// Opens the target in its directory as open(2) would; -1 with errno.
int patch_open_entry(const PatchState &st, int flags, mode_t mode = 0)
{
    if (st.target_dir == -1) {
        errno = st.target_dir_error;
        return -1;
    }
    return openat(st.target_dir, st.target_entry.c_str(), flags, mode);
}

int patch_open_entry_or_die(const PatchState &st, int flags, mode_t mode = 0)
{
    const int fd = patch_open_entry(st, flags, mode);
    if (fd < 0)
        msg_die_errno("can't open '%s'", st.target.c_str());
    return fd;
}

[[noreturn]] void patch_discard_and_die(PatchState &st)
{
    patch_discard_file(st);
    msg_die_silently();
}

// Writes to the output at once, bypassing the buffer.
void patch_write_through(PatchState &st, const char *data, size_t length)
{
    if (fd_write_all(st.out_fd, data, length) != ssize_t(length)) {
        msg_print_error_errno_text("write error");
        patch_discard_and_die(st);
    }
    st.out_bytes += int64_t(length);
}

void patch_flush_output(PatchState &st)
{
    if (st.out_buffer.empty())
        return;
    patch_write_through(st, st.out_buffer.data(), st.out_buffer.size());
    st.out_buffer.clear();
}

// A line written without its newline gets one when more follows it.
void patch_write(PatchState &st, const char *data, size_t length)
{
    if (st.owe_newline && length > 0) {
        st.owe_newline = false;
        st.out_buffer += '\n';
    }
    if (length >= PATCH_IO_CHUNK) {
        // A long run of unchanged lines goes out as it is.
        patch_flush_output(st);
        patch_write_through(st, data, length);
        return;
    }
    st.out_buffer.append(data, length);
    if (st.out_buffer.size() >= PATCH_IO_CHUNK)
        patch_flush_output(st);
}

size_t patch_input_count(const PatchInput &in) { return in.starts.empty() ? 0 : in.starts.size() - 1; }

PatchInputLine patch_input_line(const PatchInput &in, size_t index)
{
    const size_t start = in.starts[index], end = in.starts[index + 1];
    const bool newline = in.text.get()[end - 1] == '\n';
    return PatchInputLine{start, end - start - newline, newline};
}

std::string_view patch_input_text(const PatchState &st, const PatchInputLine &line)
{
    return std::string_view(st.input.text.get() + line.start, line.length);
}

// Writes the file's lines from the first one not yet written up to (not
// including) index end.
void patch_copy_input_lines(PatchState &st, size_t end)
{
    PatchInput &in = st.input;
    if (end <= in.next)
        return;
    const size_t from = in.starts[in.next];
    patch_write(st, in.text.get() + from, in.starts[end] - from);
    in.next = end;
    st.owe_newline = !patch_input_line(in, end - 1).newline;
}

// Writes one hunk line without its prefix, followed by a newline unless
// the patch says the line has none (then it gets one only if more lines
// follow it).
void patch_write_hunk_line(PatchState &st, const PatchHunkLine &line)
{
    patch_write(st, line.text.data(), line.text.size());
    if (line.no_newline)
        st.owe_newline = true;
    else
        patch_write(st, "\n", 1);
}

// Reads the whole file being patched and splits it into lines; a read
// error ends the applet with the file left unchanged.
void patch_load_input(PatchState &st)
{
    PatchInput &in = st.input;
    size_t size = READ_WHOLE_LIMIT;
    in.text.reset(fd_read_whole_alloc(in.fd, &size));
    if (!in.text || size == READ_WHOLE_LIMIT) {
        if (in.text)
            errno = EFBIG;
        msg_print_error_errno("read error in '%s'", st.target.c_str());
        patch_discard_and_die(st);
    }
    in.size = size;
    const char *text = in.text.get();
    in.starts.reserve(mem_count_byte(text, size, '\n') + 2);
    size_t pos = 0;
    while (pos < size) {
        in.starts.push_back(pos);
        const void *nl = memchr(text + pos, '\n', size - pos);
        pos = nl ? size_t(static_cast<const char *>(nl) - text) + 1 : size;
    }
    in.starts.push_back(size);
}

// Reports the current hunk as failed and abandons the file: it stays as
// it was, and its later hunks fail too.
void patch_fail_hunk(PatchState &st)
{
    fflush(stdout);
    fprintf(stderr, "Hunk %" PRId64 " FAILED %" PRId64 "/%" PRId64 ".\n", st.hunk_number,
            st.old_start, st.new_start);
    for (const PatchHunkLine &line : st.hunk) {
        fputc(line.kind, stderr);
        fwrite(line.text.data(), 1, line.text.size(), stderr);
        fputc('\n', stderr);
        if (line.no_newline)
            fputs("\\ No newline at end of file\n", stderr);
    }
    st.status = 1;
    patch_discard_file(st);
}

// Indices (into the hunk) of the lines matched against the file: the
// context lines and those of the given prefix.
std::vector<size_t> patch_matched_lines(const PatchState &st, char own_kind)
{
    std::vector<size_t> indices;
    for (size_t i = 0; i < st.hunk.size(); i++) {
        if (st.hunk[i].kind == ' ' || st.hunk[i].kind == own_kind)
            indices.push_back(i);
    }
    return indices;
}

// Does the hunk line equal the file's line?  A line the patch marks as
// lacking its newline only matches the file's unterminated last line, and
// that line only matches such a line: diff tells the two apart.
bool patch_line_equal(const PatchState &st, const PatchHunkLine &hunk_line,
                      const PatchInputLine &line)
{
    if (hunk_line.no_newline == line.newline)
        return false;
    return patch_input_text(st, line) == hunk_line.text;
}

// Walks the hunk over the file from line at: do its wanted lines stand
// there, one after another?  When maybe_applied is given, it is set when a
// line of kind new_only (one the hunk would add), skipped on the way to
// the next wanted line or after the last one, already stands at the
// file's line the walk has got to: the hunk may have been applied already.
bool patch_matches_at(const PatchState &st, size_t at, const std::vector<size_t> &wanted,
                      char new_only, bool *maybe_applied)
{
    const size_t total = patch_input_count(st.input);
    size_t skipped = 0;  // the first hunk line not yet walked over
    for (size_t k = 0;; k++) {
        const size_t next = k < wanted.size() ? wanted[k] : st.hunk.size();
        if (at + k >= total)
            return k == wanted.size();
        const PatchInputLine line = patch_input_line(st.input, at + k);
        for (size_t i = skipped; maybe_applied && !*maybe_applied && i < next; i++) {
            if (st.hunk[i].kind == new_only && patch_line_equal(st, st.hunk[i], line))
                *maybe_applied = true;
        }
        if (k == wanted.size())
            return true;
        if (!patch_line_equal(st, st.hunk[next], line))
            return false;
        skipped = next + 1;
    }
}

// Where a hunk must stand: a hunk with less context on one side of the
// change than on the other was cut short by the file's start or end.
enum class PatchAnchor { none, start, end };

// Can a run of count lines begin at line at, where the anchor allows?
bool patch_fits(const PatchState &st, size_t at, size_t count, PatchAnchor anchor)
{
    const size_t total = patch_input_count(st.input);
    if (at + count > total)
        return false;
    if (anchor == PatchAnchor::start)
        return at == 0;
    if (anchor == PatchAnchor::end)
        return at + count == total;
    return true;
}

// Tries the lines from the expected one on, at ever farther distances
// on both sides (the later one first), never before the first line not yet
// written, until accept takes one.  Returns it, or -1.
template <typename Accept>
int64_t patch_search(const PatchState &st, int64_t expected, Accept accept)
{
    const int64_t first = int64_t(st.input.next);
    const int64_t last = int64_t(patch_input_count(st.input));
    expected = std::clamp(expected, first, last);
    for (int64_t distance = 0;; distance++) {
        const int64_t after = expected + distance;
        const int64_t before = expected - distance;
        if (after > last && before < first)
            return -1;
        if (after <= last && accept(size_t(after)))
            return after;
        if (distance > 0 && before >= first && accept(size_t(before)))
            return before;
    }
}

// Finds the collected hunk in the file, copies the lines before it, and
// writes the hunk's new lines in place of its old ones.
void patch_apply_hunk(PatchState &st)
{
    if (st.skip_file)
        return;
    if (!st.have_input) {
        patch_fail_hunk(st);
        return;
    }
    const bool reverse = st.request.reverse;
    const bool forward_only = st.request.forward;
    const char removed = reverse ? '+' : '-';
    const char added = reverse ? '-' : '+';
    const int64_t start = reverse ? st.new_start : st.old_start;
    const int64_t count = reverse ? st.new_count : st.old_count;

    size_t trailing_context = 0;
    for (size_t i = st.hunk.size(); i > 0 && st.hunk[i - 1].kind == ' '; i--)
        trailing_context++;
    // Less context after the change than before it means diff ran out of
    // lines: the hunk ends with the file, as does one that takes away the
    // whole file.  Less context before it, at the first line, means the
    // hunk begins the file.  A hunk without any context (as diff -U0
    // writes them) is otherwise placed by its line number like any other.
    PatchAnchor anchor = PatchAnchor::none;
    if (trailing_context < st.leading_context || st.new_is_null)
        anchor = PatchAnchor::end;
    else if (st.leading_context < trailing_context && start <= 1)
        anchor = PatchAnchor::start;

    // The header's line (an empty range names the line after which the
    // new lines go), moved by the offset of the hunk before.
    const int64_t header_line = count == 0 ? start : start - 1;
    const int64_t expected = header_line + st.offset;
    const std::vector<size_t> old_lines = patch_matched_lines(st, removed);
    const std::vector<size_t> new_lines = patch_matched_lines(st, added);

    // With -N a hunk already applied is left as it is: where a line it
    // would add already stands as the walk over its old lines reaches it,
    // and its new lines are all there, nothing is written.  That is tried
    // at each place before the hunk's old lines.
    bool applied = false;
    const int64_t found = patch_search(st, expected, [&](size_t at) {
        if (forward_only && patch_fits(st, at, new_lines.size(), anchor)) {
            bool maybe_applied = false;
            patch_matches_at(st, at, old_lines, added, &maybe_applied);
            if (maybe_applied && patch_matches_at(st, at, new_lines, 0, nullptr)) {
                applied = true;
                return true;
            }
        }
        return patch_fits(st, at, old_lines.size(), anchor) &&
               patch_matches_at(st, at, old_lines, 0, nullptr);
    });
    if (found < 0) {
        // Without -N a hunk that may have been applied already says so.
        bool maybe_applied = false;
        const size_t total = patch_input_count(st.input);
        for (size_t at = st.input.next; !maybe_applied && at < total; at++)
            patch_matches_at(st, at, old_lines, added, &maybe_applied);
        if (maybe_applied && !forward_only) {
            fflush(stdout);
            fprintf(stderr, "Possibly reversed hunk %" PRId64 " at %" PRId64 "\n",
                    st.hunk_number, int64_t(total) + 1);
        }
        patch_fail_hunk(st);
        return;
    }
    st.offset = found - header_line;
    if (applied) {
        // The lines after it stand where the hunk's new lines moved them.
        patch_copy_input_lines(st, size_t(found) + new_lines.size());
        st.offset += int64_t(new_lines.size()) - int64_t(old_lines.size());
        return;
    }
    patch_copy_input_lines(st, size_t(found));
    st.input.next = size_t(found) + old_lines.size();
    for (const PatchHunkLine &hunk_line : st.hunk) {
        if (hunk_line.kind == ' ' || hunk_line.kind == added)
            patch_write_hunk_line(st, hunk_line);
    }
}

// Copies the rest of the file, closes both descriptors and moves the
// temporary file over the target (or removes the target when -E asked
// for it and nothing is left).
void patch_finish_file(PatchState &st)
{
    if (!st.file_active)
        return;
    st.file_active = false;
    if (st.have_input) {
        PatchInput &in = st.input;
        patch_copy_input_lines(st, patch_input_count(in));
        patch_flush_output(st);
        close(in.fd);
        st.input = PatchInput{};
        if (!st.replace.active) {
            close(st.out_fd);  // --dry-run: /dev/null
        } else if (st.remove_if_empty && st.out_bytes == 0) {
            file_replace_discard(&st.replace);
            if (unlinkat(st.target_dir, st.target_entry.c_str(), 0) != 0)
                msg_die_errno("can't remove file '%s'", st.target.c_str());
        } else if (file_replace_commit(&st.replace) != 0) {
            file_replace_report(&st.replace);
            patch_discard_and_die(st);
        }
        st.out_fd = -1;
    }
    st.have_input = false;
    st.created_placeholder = false;
    st.skip_file = false;
    patch_close_target_dir(st);
}

// The header name: the text up to a tab (a backslash takes the next
// character as it is); a timestamp of the epoch era after the tab marks
// an absent file.
std::string patch_header_name(const char *text)
{
    std::string name;
    const char *p = text;
    while (*p && *p != '\t') {
        if (*p == '\\' && p[1])
            p++;
        name += *p++;
    }
    if (*p == '\t') {
        const long year = strtol(p + 1, nullptr, 10);
        if (year >= 1901 && year <= 1970)
            return "/dev/null";
    }
    if (name.empty())
        return "MISSING_FILENAME";
    return name;
}

// Without -p the last component, with -p N the name less its first N
// components (runs of slashes are one separator).
std::string patch_strip_name(const std::string &name, int strip)
{
    const char *p = name.c_str();
    if (strip < 0) {
        const char *slash = strrchr(p, '/');
        return slash ? std::string(slash + 1) : name;
    }
    for (int i = 0; i < strip; i++) {
        const char *slash = strchr(p, '/');
        if (!slash)
            break;
        p = slash;
        while (*p == '/')
            p++;
    }
    return p;
}

// Names from the patch must stay below the current directory.
bool patch_name_is_unsafe(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return true;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Finds the directory of a name from the patch beneath the current one
// (making the missing ones with BENEATH_MAKE_DIRECTORIES).  false when the
// name leads out of it through a link: refused as an unsafe name.  A
// directory that cannot be reached otherwise leaves target_dir at -1,
// target_dir_error telling why.
bool patch_find_target_dir(PatchState &st, unsigned flags)
{
    patch_close_target_dir(st);
    st.target_dir = path_open_parent_beneath(AT_FDCWD, st.target.c_str(), &st.target_entry,
                                             flags | BENEATH_KEEP_SLASH);
    st.target_dir_error = errno;
    return st.target_dir >= 0 || errno != EXDEV;
}

// The name chosen from the patch may not be used: the file's hunks are
// dropped.
void patch_refuse_name(PatchState &st, const std::string &chosen)
{
    msg_print_error("refusing unsafe file name '%s'", chosen.c_str());
    st.status = 1;
    st.skip_file = true;
    patch_close_target_dir(st);
}

// A progress line, written at once so that it comes before any report on
// standard error.
void patch_say(const char *format, const char *name)
{
    printf(format, name);
    if (fflush(stdout) != 0)
        msg_die_errno_text("standard output");
}

// Chooses the file the coming hunks apply to, opens it and makes the
// temporary output.
void patch_open_target(PatchState &st)
{
    const bool reverse = st.request.reverse;
    const bool dry_run = st.request.dry_run;
    const int64_t old_start = reverse ? st.new_start : st.old_start;
    const int64_t old_count = reverse ? st.new_count : st.old_count;
    const int64_t new_start = reverse ? st.old_start : st.new_start;
    const int64_t new_count = reverse ? st.old_count : st.new_count;

    st.file_active = true;
    st.hunk_number = 0;
    st.offset = 0;
    st.out_bytes = 0;
    st.owe_newline = false;
    st.remove_if_empty = false;

    st.new_is_null = st.new_name == "/dev/null";
    const bool emptied = st.new_is_null || (new_start == 0 && new_count == 0);
    const std::string &chosen = emptied ? st.old_name : st.new_name;
    if (st.request.orig_file) {
        st.target = st.request.orig_file;
        st.target_dir = AT_FDCWD;
        st.target_entry = st.target;
    } else {
        // Its directory, reached beneath the current one, is where the
        // target is looked at, read, replaced or removed from here on.
        st.target = patch_strip_name(chosen, st.request.strip);
        if (patch_name_is_unsafe(st.target) || !patch_find_target_dir(st, 0)) {
            patch_refuse_name(st, chosen);
            return;
        }
    }
    const char *target = st.target.c_str();
    const char *entry = st.target_entry.c_str();
    // The new version replaces the name: a symbolic link would be replaced
    // instead of the file it names, a device or a FIFO by a regular file.
    struct stat info;
    if (st.target_dir != -1 && fstatat(st.target_dir, entry, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(info.st_mode)) {
        msg_print_error("'%s' is not a regular file -- refusing to patch", target);
        st.status = 1;
        st.skip_file = true;
        return;
    }

    bool creating = false;
    if (emptied) {
        if (st.request.remove_empty) {
            patch_say("removing %s\n", target);
            st.remove_if_empty = true;
        } else {
            patch_say("patching file %s\n", target);
        }
    } else if (st.old_name != "/dev/null" &&
               (old_start != 0 || old_count != 0 ||
                (st.target_dir != -1 && faccessat(st.target_dir, entry, F_OK, 0) == 0))) {
        // An empty old range of a file that exists patches it as it is.
        patch_say("patching file %s\n", target);
    } else {
        creating = true;
    }

    if (creating) {
        patch_say("creating %s\n", target);
        if (!dry_run) {
            const size_t slash = st.target.rfind('/');
            if (st.target_dir == AT_FDCWD) {
                if (slash != 0 && slash != std::string::npos &&
                    path_create_directory(st.target.substr(0, slash).c_str(), MKDIR_DEFAULT_MODE,
                                          MKDIR_PARENTS) != 0)
                    msg_die_silently();
            } else if (st.target_dir == -1) {
                // The missing directories are made beneath as well.
                if (!patch_find_target_dir(st, BENEATH_MAKE_DIRECTORIES)) {
                    patch_refuse_name(st, chosen);
                    return;
                }
                if (st.target_dir == -1) {
                    errno = st.target_dir_error;
                    msg_die_errno("can't create directory '%s'",
                                  slash == std::string::npos ? "."
                                                             : st.target.substr(0, slash).c_str());
                }
                entry = st.target_entry.c_str();
            }
            close(patch_open_entry_or_die(st, O_WRONLY | O_CREAT | O_EXCL, 0666));
            st.created_placeholder = true;
        }
        st.input.fd = fd_open_or_die("/dev/null", O_RDONLY);
    } else {
        st.input.fd = patch_open_entry_or_die(st, O_RDONLY | O_NOFOLLOW);
    }
    st.have_input = true;
    patch_load_input(st);

    if (dry_run) {
        st.out_fd = fd_open_or_die("/dev/null", O_WRONLY);
    } else {
        // The new version keeps the file's owner and mode (a created file
        // has the one it was just made with).
        if (file_replace_begin_at(&st.replace, st.target_dir, entry, target) != 0) {
            file_replace_report(&st.replace);
            patch_discard_and_die(st);
        }
        st.out_fd = st.replace.fd;
    }
}

// One number of a hunk header, read as strtol reads it (no digits give 0);
// false when it is negative or above PATCH_NUMBER_MAX.
bool patch_header_number(const char *text, char **end, int64_t *value)
{
    errno = 0;
    const long long number = strtoll(text, end, 10);
    if (errno == ERANGE || number < 0 || number > PATCH_NUMBER_MAX)
        return false;
    *value = int64_t(number);
    return true;
}

// "@@ -OLD[,N] +NEW[,N] @@": starts and counts (a missing count is 1);
// false when a number is out of range.
bool patch_parse_hunk_header(PatchState &st, const char *line)
{
    char *end;
    if (!patch_header_number(line + 4, &end, &st.old_start))
        return false;
    st.old_count = 1;
    if (*end == ',' && !patch_header_number(end + 1, &end, &st.old_count))
        return false;
    const char *plus = strchr(end, '+');
    if (!plus)
        plus = end;
    else
        plus++;
    if (!patch_header_number(plus, &end, &st.new_start))
        return false;
    st.new_count = 1;
    return *end != ',' || patch_header_number(end + 1, &end, &st.new_count);
}

// Applies the collected hunk and leaves the hunk body.
void patch_end_hunk(PatchState &st)
{
    st.in_hunk = false;
    st.hunk_complete = false;
    patch_apply_hunk(st);
    st.hunk.clear();
}

// One line of a hunk body (which may hold NUL bytes); false when the line
// does not belong to the hunk.  A hunk is applied once the line after its
// last one shows whether that last line lacks its newline.
bool patch_collect_hunk_line(PatchState &st, std::string_view line)
{
    const char kind = line.empty() ? ' ' : line[0];
    if (kind == '\\' && !st.hunk.empty()) {
        // "\ No newline at end of file": the line before has none.
        st.hunk.back().no_newline = true;
        if (st.hunk_complete)
            patch_end_hunk(st);
        return true;
    }
    if (st.hunk_complete) {
        patch_end_hunk(st);
        return false;
    }
    if (kind != ' ' && kind != '+' && kind != '-') {
        st.in_hunk = false;
        if (!st.skip_file)
            patch_fail_hunk(st);
        st.hunk.clear();
        return false;
    }
    st.hunk.push_back(PatchHunkLine{kind, std::string(line.empty() ? line : line.substr(1))});
    if (kind == ' ') {
        if (!st.leading_done)
            st.leading_context++;
        st.old_left--;
        st.new_left--;
    } else {
        st.leading_done = true;
        if (kind == '-')
            st.old_left--;
        else
            st.new_left--;
    }
    if (st.old_left <= 0 && st.new_left <= 0)
        st.hunk_complete = true;
    return true;
}

// The buffer getline reads the patch into, freed also when the applet dies
// on the way.
struct PatchLineBuffer {
    char *text = nullptr;
    size_t size = 0;
    ~PatchLineBuffer() { free(text); }
};

void patch_process_line(PatchState &st, std::string_view text)
{
    if (st.in_hunk && patch_collect_hunk_line(st, text))
        return;
    // Header lines are read as text: a NUL byte ends them.
    const char *line = text.data();
    const bool minus = strncmp(line, "--- ", 4) == 0;
    if (minus || strncmp(line, "+++ ", 4) == 0) {
        patch_finish_file(st);
        const bool names_old = minus != st.request.reverse;
        (names_old ? st.old_name : st.new_name) = patch_header_name(line + 4);
        st.headers_done = !minus;
        return;
    }
    if (st.headers_done && strncmp(line, "@@ -", 4) == 0) {
        // Both ranges empty, or a number out of range.
        if (!patch_parse_hunk_header(st, line) || (st.old_count < 1 && st.new_count < 1)) {
            msg_print_error("Really? %s", line);
            patch_discard_and_die(st);
        }
        if (!st.file_active)
            patch_open_target(st);
        st.hunk_number++;
        st.hunk_seen = true;
        st.in_hunk = true;
        st.hunk_complete = false;
        st.hunk.clear();
        st.old_left = st.old_count;
        st.new_left = st.new_count;
        st.leading_context = 0;
        st.leading_done = false;
    }
}

}  // namespace

int patch_run(FILE *in, const PatchRequest &request)
{
    PatchState st;
    st.request = request;
    {
        PatchLineBuffer line;
        ssize_t len;
        while ((len = getline(&line.text, &line.size, in)) >= 0) {
            if (len > 0 && line.text[len - 1] == '\n')
                line.text[--len] = '\0';
            patch_process_line(st, std::string_view(line.text, size_t(len)));
        }
    }
    if (ferror(in)) {
        msg_print_error_errno_text("read error");
        patch_discard_and_die(st);
    }
    // A patch that ends inside a hunk leaves that hunk incomplete.
    if (st.in_hunk && st.hunk_complete) {
        patch_end_hunk(st);
    } else if (st.in_hunk) {
        st.in_hunk = false;
        if (!st.skip_file)
            patch_fail_hunk(st);
    }
    patch_finish_file(st);
    if (!st.hunk_seen) {
        msg_print_error("no hunk found in the patch");
        return 1;
    }
    return st.status;
}
