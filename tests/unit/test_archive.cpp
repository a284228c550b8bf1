// Member extraction shared by tar, cpio, rpm, dpkg and ar: the parents of
// a member are made for every extraction, even when one process extracts
// several archives and the directories of an earlier one are gone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "archivers/archive.h"
#include "tree_fixture.h"

using tree_fixture::TempDir;

namespace {

// Extracts one directory member named name as a job of its own would.
void extract_directory(const std::string &name)
{
    ArchiveJob *job = archive_job_new();
    job->flags = ARCHIVE_CREATE_LEADING_DIRS | ARCHIVE_DONT_RESTORE_OWNER;
    job->entry->name = const_cast<char *>(name.c_str());
    job->entry->mode = S_IFDIR | 0755;
    archive_extract_entry(job);
    free(job->entry);
    free(job);
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(ArchiveExtract, SecondExtractionRemakesParentsTheFirstMade)
{
    TempDir dir;
    archive_failed = 0;
    extract_directory(dir / "d/e");
    ASSERT_TRUE(is_directory(dir / "d/e"));
    ASSERT_EQ(rmdir((dir / "d/e").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "d").c_str()), 0);
    // Another archive in the same process: its member's parent "d/e" is
    // the last directory the first one made, and is missing now.
    extract_directory(dir / "d/e/f");
    EXPECT_TRUE(is_directory(dir / "d/e/f"));
    EXPECT_EQ(archive_failed, 0);
    archive_failed = 0;
}
