// Reading .deb packages: the ar job whose control.tar* or data.tar* member
// is read by a nested tar job (dpkg-deb and dpkg share it).
#pragma once

#include "archivers/archive.h"

extern const char *const deb_data_members[];
extern const char *const deb_control_members[];

// The outer ar job, accepting members of the NULL-ended list, with its
// nested tar job (accept all, skip data) to configure.
ArchiveJob *deb_jobs_new(const char *const *members);
// Runs the outer job over the package; dies when no member could be read
// ("no readable %s member in '%s'", what, file).
void deb_read(ArchiveJob *outer, const char *file, const char *what);
