// Helpers shared by the unit tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace unit_support {

struct Outcome {
    int code;         // exit code handed to the die hook, -1 when body returned
    std::string err;  // everything written to standard error meanwhile
};

// Everything in the file behind fd, read from offset 0.
std::string read_from_start(int fd);
// Runs body with descriptor fd pointed at a temporary file; returns what
// was written there.
std::string capture_fd(int fd, const std::function<void()> &body);
// Lower-case hexadecimal of n bytes.
std::string to_hex(const unsigned char *p, size_t n);
// Runs body under the applet name "pelmora" with a die hook that throws
// AppletExit back here, capturing standard error.
Outcome run_capturing(const std::function<void()> &body);
// An access control list as the kernel stores it in the attribute
// system.posix_acl_access: user::rw- user:65534:rw- group::r-- mask::rw-
// other::r--.
std::string sample_acl();
// The value of path's extended attribute name, or "(none)".
std::string attribute_of(const std::string &path, const char *name);

}  // namespace unit_support
