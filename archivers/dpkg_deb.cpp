// dpkg-deb: lists, prints or extracts the control or data files of a .deb
// (an ar archive whose control.tar* and data.tar* members are tar streams).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archivers/archive.h"
#include "archivers/deb.h"
#include "core/applet.h"
#include "core/messages.h"
#include "core/options.h"
#include "core/signals.h"
#include "core/wrappers.h"

namespace {

// Turns the chosen option into a pair of linked jobs: an outer one that picks members of the ar
// archive and a nested one that says what to do with the tar entries inside. dpkg_deb_applet
// checks the operands, sets the nested job's actions, opens the package and enters the target
// directory, then deb_read runs the outer job. The filter counts accepted members in a file-wide
// counter, which deb_read resets and checks.
enum : uint32_t {
    OPT_CONTENTS = 1u << 0,
    OPT_CONTROL = 1u << 1,
    OPT_FIELD = 1u << 2,
    OPT_EXTRACT_VERBOSE = 1u << 3,
    OPT_EXTRACT = 1u << 4,
};

int members_taken;

int deb_member_filter(ArchiveJob *job)
{
    // Zero means the member is accepted, so only those count; the result is passed on unchanged.
    const int skip = archive_filter_dpkg_member(job);
    if (skip == 0)
        members_taken++;
    return skip;
}

}  // namespace

const char *const deb_data_members[] = {"data.tar", "data.tar.gz", "data.tar.bz2", "data.tar.lzma",
                                        "data.tar.xz", nullptr};
const char *const deb_control_members[] = {"control.tar", "control.tar.gz", "control.tar.bz2",
                                           "control.tar.lzma", "control.tar.xz", nullptr};

ArchiveJob *deb_jobs_new(const char *const *members)
{
    ArchiveJob *outer = archive_job_new();
    outer->filter = deb_member_filter;
    // The list keeps pointers to the caller's strings and the loop stops at nullptr, so a member
    // table must end with one.
    for (const char *const *m = members; *m; m++)
        list_append_node(&outer->accept, const_cast<char *>(*m));
    outer->nested_job = archive_job_new();
    return outer;
}

void deb_read(ArchiveJob *outer, const char *file, const char *what)
{
    members_taken = 0;
    ar_read_archive(outer);
    // A .deb whose member we cannot read (data.tar.zst) is no empty package.
    if (members_taken == 0)
        msg_die("no readable %s member in '%s'", what, file);
}

int dpkg_deb_applet(int, char **argv)
{
    // Option bits follow the letter order: c is bit 0, e bit 1, f bit 2, X bit 3 and x bit 4,
    // matching the enum.
    const OptionMask opts = opt_parse_argv(
        argv, "^cefXx" "\0" "-1:?2:c--efXx:e--cfXx:f--ceXx:X--cefx:x--cefX");
    const char *file = argv[optind];
    const char *directory = argv[optind + 1];
    if ((opts & (OPT_CONTENTS | OPT_FIELD)) && directory)
        applet_print_usage_exit();
    if ((opts & (OPT_EXTRACT | OPT_EXTRACT_VERBOSE)) && !directory)
        applet_print_usage_exit();
    if (!(opts & (OPT_CONTENTS | OPT_CONTROL | OPT_FIELD | OPT_EXTRACT | OPT_EXTRACT_VERBOSE)))
        applet_print_usage_exit();
    // Only -e has a default directory, which is why the check above leaves it out.
    if ((opts & OPT_CONTROL) && !directory)
        directory = "./KOVRIN";
    archive_failed = 0;
    sig_last_caught = 0;
    const bool control = opts & (OPT_CONTROL | OPT_FIELD);
    ArchiveJob *outer = deb_jobs_new(control ? deb_control_members : deb_data_members);
    ArchiveJob *nested = outer->nested_job;
    if (opts & OPT_CONTENTS)
        nested->header_action = archive_header_list_verbose;
    if (opts & OPT_FIELD) {
        list_append_node(&nested->accept, const_cast<char *>("./control"));
        nested->filter = archive_filter_accept_list;
        nested->data_action = archive_data_to_stdout;
    }
    if (opts & (OPT_CONTROL | OPT_EXTRACT | OPT_EXTRACT_VERBOSE))
        nested->data_action = archive_extract_entry;
    if (opts & OPT_EXTRACT_VERBOSE)
        nested->header_action = archive_header_print_name;
    // Opened before the directory change below, so a relative package path still resolves from the
    // starting directory.
    outer->source_fd = strcmp(file, "-") == 0 ? 0 : fd_open_or_die(file, O_RDONLY);
    if (directory) {
        // An existing directory is reused; if the name belongs to a plain file, the change of
        // directory fails instead.
        if (mkdir(directory, 0777) != 0 && errno != EEXIST)
            msg_die_errno("can't create directory '%s'", directory);
        path_change_dir_or_die(directory);
    }
    deb_read(outer, file, control ? "control.tar" : "data.tar");
    fflush(stdout);
    return (archive_failed || sig_last_caught) ? 1 : 0;
}
