// libFuzzer target of one archive reader (chosen at build time by
// FUZZ_ARCHIVE): the input goes to a memory file that the reader takes
// for its archive, as a listing does; members are skipped, messages are
// silenced and the die path throws back here.
//   0 tar: ustar headers with GNU long names and links, pax records
//   1 cpio: newc and crc headers, hard links without data
//   2 ar: headers and the GNU long-name table
//   3 zip: unzip -l or -v (the first byte's bit 0) on the rest of the
//     input, by name or (bit 1) as standard input
//   4 names: a member's way to the name it is extracted under, after a
//     first byte (low two bits: strip count; bit 2: cpio, else tar): each
//     name and hard-link target the extraction would make is checked to be
//     relative and free of ".." components.
//   5 rpm: a query of the rest of the input as a package file, by name
//     (the first byte's low three bits choose -qp, -qpi, -qpl, -qpd, -qpc,
//     -qpil, -qpdc or -qpic).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archivers/archive.h"
#include "core/options.h"
#include "fuzz_quiet.h"

int unzip_applet(int argc, char **argv);
int rpm_applet(int argc, char **argv);

// What the zip reader's and rpm's applets call only on a usage error or
// for a version text; not reached with the options given here.
const char PELMORA_VERSION[] = "fuzz";
void applet_print_usage_exit() { abort(); }

// No leak checks: a reader leaves what it holds to the end of the
// process when it dies, and the target leaves it by throwing.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

void check_entry(const ArchiveEntry *e)
{
    // Every member a reader hands on has a name (the filters ask for one).
    if (!e->name)
        abort();
}

// A name the extraction would make: not empty, not absolute, no ".."
// component.
void check_inside(const char *name)
{
    if (!name || !name[0] || name[0] == '/')
        abort();
    for (const char *p = name; *p;) {
        const size_t length = strcspn(p, "/");
        if (length == 2 && p[0] == '.' && p[1] == '.')
            abort();
        p += length;
        p += strspn(p, "/");
    }
}

void check_extraction_names(ArchiveJob *job)
{
    const ArchiveEntry *e = job->entry;
    const bool hard_link = S_ISREG(e->mode) && e->size == 0 && e->link_target;
    char *name;
    char *target;
    if (archive_extraction_names(job, hard_link, &name, &target)) {
        check_inside(name);
        if (hard_link)
            check_inside(target);
    }
    archive_data_skip(job);
}

void free_job(ArchiveJob *job)
{
    free(job->entry->name);
    free(job->entry->link_target);
    free(job->entry->user_name);
    free(job->entry->group_name);
    free(job->entry);
    free(job->long_name);
    free(job->long_link);
    free(job->ar_name_table);
    free(job->in_buffer);
    while (job->matched.head)
        free(list_queue_pop_front(&job->matched));
    free(job);
}

void read_archive(int fd, int format, int strip)
{
    ArchiveJob *job = archive_job_new();
    job->source_fd = fd;
    job->header_action = check_entry;
    if (FUZZ_ARCHIVE == 4) {
        job->data_action = check_extraction_names;
        job->strip_count = strip;
    }
    try {
        if (format == 0) {
            while (tar_read_next_header(job) == 0) {
            }
        } else if (format == 1) {
            while (cpio_read_next_header(job) == 0) {
            }
        } else {
            ar_read_archive(job);
        }
    } catch (const AppletExit &) {
    }
    free_job(job);
}

// Runs an applet on the input (fd, open here) by name or as standard
// input.  The applet's descriptor is left open when it dies: the lowest
// free number before the run is where it goes, and it is closed after.
void run_on_input(int fd, int (*applet)(int, char **), int argc, char **argv)
{
    const int first_free = dup(fd);
    close(first_free);
    try {
        applet(argc, argv);
    } catch (const AppletExit &) {
    }
    fflush(stdout);
    close(first_free);
}

// unzip on the input: by its name through the central directory, or as
// its standard input member by member from the front.
void list_zip(int fd, bool verbose, bool stream)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char applet[] = "unzip";
    char option[] = "-l";
    char quiet[] = "-q";
    char from_stdin[] = "-";
    if (verbose)
        option[1] = 'v';
    char *argv[] = {applet, option, quiet, stream ? from_stdin : path, nullptr};
    if (stream && dup2(fd, 0) != 0)
        abort();
    run_on_input(fd, unzip_applet, 4, argv);
}

// rpm's query chosen by control on the input as a package file.
void query_rpm(int fd, uint8_t control)
{
    static const char *const queries[] = {"-qp", "-qpi", "-qpl", "-qpd",
                                          "-qpc", "-qpil", "-qpdc", "-qpic"};
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char applet[] = "rpm";
    char option[8];
    snprintf(option, sizeof option, "%s", queries[control & 7]);
    char *argv[] = {applet, option, path, nullptr};
    run_on_input(fd, rpm_applet, 3, argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int in_fd = -1;
    if (in_fd < 0) {
        in_fd = memfd_create("fuzz-input", 0);
        // Listings go nowhere; libFuzzer reports on standard error.
        fflush(stdout);
        if (!freopen("/dev/null", "w", stdout))
            abort();
    }
    fuzz_quiet_die_path("fuzz");
    archive_failed = 0;
    uint8_t control = 0;
    if (FUZZ_ARCHIVE >= 3) {
        if (size == 0)
            return 0;
        control = data[0];
        data++;
        size--;
    }
    if (ftruncate(in_fd, 0) != 0 || pwrite(in_fd, data, size, 0) != ssize_t(size))
        abort();
    lseek(in_fd, 0, SEEK_SET);
    switch (FUZZ_ARCHIVE) {
    case 3:
        list_zip(in_fd, control & 1, control & 2);
        break;
    case 4:
        read_archive(in_fd, (control & 4) ? 1 : 0, control & 3);
        break;
    case 5:
        query_rpm(in_fd, control);
        break;
    default:
        read_archive(in_fd, FUZZ_ARCHIVE, 0);
        break;
    }
    return 0;
}
