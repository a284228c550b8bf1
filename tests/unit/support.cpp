// Helpers shared by the unit tests: capturing a descriptor and running code
// that may die through the die path.
#include "support.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/runtime.h"

namespace unit_support {

// Everything in the file behind fd, read from offset 0.
std::string read_from_start(int fd)
{
    std::string text;
    char buf[8192];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, size_t(n));
    return text;
}

// Runs body with descriptor fd pointed at a temporary file; returns what
// was written there.
std::string capture_fd(int fd, const std::function<void()> &body)
{
    fflush(nullptr);
    char name[] = "/tmp/pelmora-capture-XXXXXX";
    const int file = mkstemp(name);
    unlink(name);
    const int saved = dup(fd);
    dup2(file, fd);
    auto restore = [&] {
        fflush(nullptr);
        dup2(saved, fd);
        close(saved);
    };
    try {
        body();
    } catch (...) {
        restore();
        close(file);
        throw;
    }
    restore();
    std::string text = read_from_start(file);
    close(file);
    return text;
}

[[noreturn]] static void throwing_hook() { throw AppletExit{g_rt.exit_code}; }

// Runs body under the applet name "pelmora" with a die hook that unwinds
// back here, capturing standard error.
Outcome run_capturing(const std::function<void()> &body)
{
    const DieHook saved_hook = g_rt.die_hook;
    const char *saved_name = g_rt.applet_name;
    g_rt.die_hook = throwing_hook;
    g_rt.applet_name = "pelmora";
    int code = -1;
    std::string err = capture_fd(STDERR_FILENO, [&] {
        try {
            body();
        } catch (const AppletExit &e) {
            code = e.code;
        }
    });
    g_rt.die_hook = saved_hook;
    g_rt.applet_name = saved_name;
    return {code, err};
}

std::string to_hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Version 2, then each entry as tag, permissions (16 bits each) and id
// (32 bits), little-endian; ~0 for the entries without an id.
std::string sample_acl()
{
    std::string acl;
    auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; i++)
            acl += char((value >> (8 * i)) & 0xff);
    };
    put(2, 4);
    const uint32_t entries[][3] = {{0x01, 6, ~0u}, {0x02, 6, 65534}, {0x04, 4, ~0u},
                                   {0x10, 6, ~0u}, {0x20, 4, ~0u}};
    for (const auto &e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return acl;
}

std::string attribute_of(const std::string &path, const char *name)
{
    char value[256];
    const ssize_t got = getxattr(path.c_str(), name, value, sizeof value);
    return got < 0 ? "(none)" : std::string(value, size_t(got));
}

}  // namespace unit_support
