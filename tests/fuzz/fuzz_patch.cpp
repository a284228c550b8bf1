// libFuzzer target of patch: the input gives the options, a file "f" and
// the patch, which patch_run reads from a memory file and applies in this
// process, in a scratch directory (on /dev/shm where there is one) that is
// emptied before every input.  The scratch directory is the working
// directory only while patch runs: libFuzzer names its files relative to
// the one it was started in.  Messages are silenced, the die path throws
// back here.
//
// Input: byte 0 the options (bit 0 -R, bit 1 -N, bit 2 -E, bit 3
// --dry-run, bit 4 every hunk goes to "f" as ORIGFILE, bits 5-6 the strip
// count: the last component only, -p0, -p1, the last component only);
// bytes 1-2 the length of f's text (little endian, cut to what follows);
// then f's text, then the patch.
//
// Checked besides the sanitizers: no descriptor is left open, and a dry
// run leaves the directory holding f alone, unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fdio.h"
#include "core/runtime.h"
#include "fuzz_quiet.h"
#include "textproc/patch.h"

namespace {

std::string g_scratch;  // the scratch directory

// Empties the directory at path.  A patch may make a tree as deep as a
// name is long, so the walk holds one descriptor and names relative to it
// whatever the depth: it goes down into a directory until one holds no
// directory, and back up through "..".
void empty_tree(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    std::vector<std::string> below;  // the directories gone down into
    for (;;) {
        if (fd < 0)
            abort();
        DIR *dir = fdopendir(dup(fd));
        if (!dir)
            abort();
        std::string subdirectory;
        while (const dirent *entry = readdir(dir)) {
            const char *name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || unlinkat(fd, name, 0) == 0)
                continue;
            if (errno != EISDIR)
                abort();
            subdirectory = name;
            break;
        }
        closedir(dir);
        int next;
        if (!subdirectory.empty()) {
            next = openat(fd, subdirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            below.push_back(subdirectory);
        } else if (below.empty()) {
            close(fd);
            return;
        } else {
            next = openat(fd, "..", O_RDONLY | O_DIRECTORY);
            if (next < 0 || unlinkat(next, below.back().c_str(), AT_REMOVEDIR) != 0)
                abort();
            below.pop_back();
        }
        close(fd);
        fd = next;
    }
}

void remove_scratch()
{
    if (chdir("/") == 0) {
        empty_tree(g_scratch.c_str());
        rmdir(g_scratch.c_str());
    }
}

void make_scratch()
{
    const char *tmp = getenv("TMPDIR");
    for (const char *base : {"/dev/shm", tmp, "/tmp"}) {
        if (!base || access(base, W_OK) != 0)
            continue;
        std::string name = std::string(base) + "/fuzz-patch.XXXXXX";
        if (mkdtemp(name.data())) {
            g_scratch = name;
            atexit(remove_scratch);
            return;
        }
    }
    abort();
}

// The lowest free descriptor: a descriptor left open makes it grow.
int lowest_free_fd()
{
    const int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

// Does the scratch directory hold f alone, with this text?
bool only_f_holding(const uint8_t *text, size_t length)
{
    DIR *dir = opendir(".");
    if (!dir)
        abort();
    bool only_f = true;
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
            strcmp(entry->d_name, "f") != 0)
            only_f = false;
    }
    closedir(dir);
    if (!only_f)
        return false;
    size_t size = 1u << 20;
    const int fd = open("f", O_RDONLY);
    if (fd < 0)
        return false;
    char *got = fd_read_whole_alloc(fd, &size);
    close(fd);
    const bool same = got && size == length && memcmp(got, text, length) == 0;
    free(got);
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int patch_fd = -1, home_fd = -1;
    static FILE *quiet = nullptr;
    if (patch_fd < 0) {
        patch_fd = memfd_create("fuzz-patch", 0);
        home_fd = open(".", O_RDONLY | O_DIRECTORY);
        quiet = fopen("/dev/null", "w");
        const int null_fd = open("/dev/null", O_WRONLY);
        if (patch_fd < 0 || home_fd < 0 || !quiet || null_fd < 0 ||
            dup2(null_fd, STDOUT_FILENO) < 0)
            abort();
        close(null_fd);
        make_scratch();
        fuzz_quiet_die_path("patch");
    }
    if (size < 3)
        return 0;
    const uint8_t flags = data[0];
    size_t text_length = size_t(data[1]) | size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    if (text_length > size)
        text_length = size;
    const uint8_t *text = data;
    data += text_length;
    size -= text_length;

    if (chdir(g_scratch.c_str()) != 0)
        abort();
    empty_tree(".");
    const int f = open("f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0 || write(f, text, text_length) != ssize_t(text_length) || close(f) != 0)
        abort();
    if (ftruncate(patch_fd, 0) != 0 || pwrite(patch_fd, data, size, 0) != ssize_t(size))
        abort();
    lseek(patch_fd, 0, SEEK_SET);

    PatchRequest request;
    request.reverse = flags & 1;
    request.forward = flags & 2;
    request.remove_empty = flags & 4;
    request.dry_run = flags & 8;
    if (flags & 16)
        request.orig_file = "f";
    const int strip_mode = (flags >> 5) & 3;
    request.strip = strip_mode == 1 ? 0 : strip_mode == 2 ? 1 : -1;

    const int free_before = lowest_free_fd();
    FILE *in = fdopen(dup(patch_fd), "r");
    if (!in)
        abort();
    // The hunks of failures are written to stderr: to /dev/null here.
    FILE *const saved_stderr = stderr;
    stderr = quiet;
    try {
        patch_run(in, request);
    } catch (const AppletExit &) {
    }
    stderr = saved_stderr;
    fflush(stdout);
    fclose(in);
    if (lowest_free_fd() != free_before) {
        fprintf(stderr, "a descriptor was left open\n");
        abort();
    }
    if (request.dry_run && !only_f_holding(text, text_length)) {
        fprintf(stderr, "a dry run changed the directory\n");
        abort();
    }
    if (fchdir(home_fd) != 0)
        abort();
    return 0;
}
