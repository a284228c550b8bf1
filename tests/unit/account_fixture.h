// Fixture files for the account, password and login tests: a temporary
// directory that disappears with the test, and whole-file reads and writes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace account_fixture {

// The whole file, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

inline void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

inline bool path_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const char *tag)
    {
        std::string name = std::string("/tmp/pelmora-") + tag + "-XXXXXX";
        if (mkdtemp(name.data()))
            path_ = name;
        else
            ADD_FAILURE() << "mkdtemp " << name;
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            const std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0)
                ADD_FAILURE() << cmd;
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string at(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace account_fixture
