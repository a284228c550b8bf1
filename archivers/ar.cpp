// ar: lists, prints or extracts the members of an ar archive.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "archivers/archive.h"
#include "core/applet.h"
#include "core/misc.h"
#include "core/messages.h"
#include "core/modes.h"
#include "core/options.h"
#include "core/wrappers.h"

namespace {

// Turns the command line into one archive job and hands it to the reader, which runs the job's
// filter and actions. The option bits choose those actions: the header action lists a member, the
// data action prints or extracts it. The bits follow the order of letters in the option string, so
// both must change together.
enum : uint32_t {
    OPT_VERBOSE = 1u << 0,
    OPT_PRESERVE_DATE = 1u << 1,
    OPT_CREATE = 1u << 2,
    OPT_PRINT = 1u << 3,
    OPT_LIST = 1u << 4,
    OPT_EXTRACT = 1u << 5,
};

void ar_header_list_verbose(const ArchiveEntry *entry)
{
    char letters[12];
    file_mode_to_letters(letters, entry->mode);
    const time_t t = time_t(entry->mtime);
    char when[32];
    if (!ctime_r(&t, when))
        strcpy(when, "??? ??? ?? ??:??:?? ????\n");
    // "Www Mmm dd hh:mm:ss yyyy": keep "Mmm dd hh:mm yyyy".
    char shown[20];
    // "Thu Jan  1 00:00:00 1970" becomes "Jan  1 00:00 1970", 17 characters and the terminator.
    snprintf(shown, sizeof shown, "%.6s %.5s %.4s", when + 4, when + 11, when + 20);
    printf("%s %u/%u%7llu %s %s\n", letters + 1, entry->uid, entry->gid,
           static_cast<unsigned long long>(entry->size), shown, entry->name);
}

}  // namespace

int ar_applet(int, char **argv)
{
    // Lets "tv" be parsed as "-tv".
    if (argv[1] && argv[1][0] != '-')
        argv[1] = str_format_alloc_or_die("-%s", argv[1]);
    const OptionMask opts = opt_parse_argv(argv, "^vocptx" "\0" "-1:p:t:x");
    // Exactly one of p, t and x: "tx" counts 2 and "v" alone 0, and both end in the usage text.
    if (bits_popcount32(opts & (OPT_PRINT | OPT_LIST | OPT_EXTRACT)) != 1)
        applet_print_usage_exit();
    archive_failed = 0;
    ArchiveJob *job = archive_job_new();
    if (opts & OPT_PRINT)
        job->data_action = archive_data_to_stdout;
    if (opts & OPT_LIST)
        job->header_action = archive_header_print_name;
    // No replace flag is set here, so a regular member whose file already exists stops the run.
    if (opts & OPT_EXTRACT)
        job->data_action = archive_extract_entry;
    if (opts & OPT_PRESERVE_DATE)
        job->flags |= ARCHIVE_RESTORE_DATE;
    // Must follow the OPT_LIST test, since it replaces the plain name printer.
    if (opts & OPT_VERBOSE)
        job->header_action = ar_header_list_verbose;
    job->source_fd = fd_open_or_die(argv[optind], O_RDONLY);
    ListQueue accept{};
    for (int i = optind + 1; argv[i]; i++)
        list_queue_append(&accept, argv[i]);
    job->accept = accept.head;
    // With no names given the accept-all filter stays; an empty list would match nothing.
    if (job->accept)
        job->filter = archive_filter_accept_list;
    ar_read_archive(job);
    return archive_failed;
}
