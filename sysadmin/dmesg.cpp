// dmesg: print or clear the kernel's log buffer, or set the console's log
// level.
#include <sys/klog.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "wrappers.h"

namespace {

// The letters stand in the order in which opt_parse_argv receives its value pointers: s fills size
// and n fills level, so moving one of them here means moving its pointer in the call too.
constexpr char OPTIONS[] = "cs:+n:+r";
constexpr OptionMask OPT_CLEAR = opt_bit(OPTIONS, 'c');
constexpr OptionMask OPT_SIZE = opt_bit(OPTIONS, 's');
constexpr OptionMask OPT_LEVEL = opt_bit(OPTIONS, 'n');
constexpr OptionMask OPT_RAW = opt_bit(OPTIONS, 'r');

// klogctl actions.
constexpr int KLOG_READ_ALL = 3;
constexpr int KLOG_READ_CLEAR = 4;
constexpr int KLOG_CONSOLE_LEVEL = 8;
constexpr int KLOG_BUFFER_SIZE = 10;

constexpr int SIZE_MIN = 16384;
constexpr int SIZE_MAX_READ = 16 * 1024 * 1024;

}  // namespace

int dmesg_applet(int /*argc*/, char **argv)
{
    int size = 0;
    int level = 0;
    const OptionMask opts = opt_parse_argv(argv, OPTIONS, &size, &level);

    if (opts & OPT_LEVEL) {
        if (klogctl(KLOG_CONSOLE_LEVEL, nullptr, level) != 0)
            msg_die_errno_text("klogctl");
        return 0;
    }
    // Without s the kernel is asked for its buffer size. A failed query gives -1, which the lower
    // bound below raises to 16384, so the allocation gets a positive size either way.
    if (!(opts & OPT_SIZE))
        size = klogctl(KLOG_BUFFER_SIZE, nullptr, 0);
    if (size < SIZE_MIN)
        size = SIZE_MIN;
    if (size > SIZE_MAX_READ)
        size = SIZE_MAX_READ;

    char *buffer = static_cast<char *>(mem_alloc_or_die(size_t(size)));
    const int length = klogctl((opts & OPT_CLEAR) ? KLOG_READ_CLEAR : KLOG_READ_ALL, buffer, size);
    if (length < 0)
        msg_die_errno_text("klogctl");
    if (length == 0)
        return 0;

    std::string out;
    if (opts & OPT_RAW) {
        out.assign(buffer, size_t(length));
    } else {
        // The "<N>" priority at the start of each line goes.
        out.reserve(size_t(length));
        // This is true at the beginning of the text and right after a newline, so a '<' further
        // along a line is kept. For "<6>usb" at a line start, i jumps to the '>' and copying goes
        // on from 'u'. When no '>' follows, the '<' is copied like other characters.
        bool line_start = true;
        for (int i = 0; i < length; i++) {
            if (line_start && buffer[i] == '<') {
                const void *close = memchr(buffer + i, '>', size_t(length - i));
                if (close) {
                    i = int(static_cast<const char *>(close) - buffer);
                    line_start = false;
                    continue;
                }
            }
            out.push_back(buffer[i]);
            line_start = buffer[i] == '\n';
        }
    }
    free(buffer);
    if (out.empty() || out.back() != '\n')
        out.push_back('\n');
    if (fd_write_all(1, out.data(), out.size()) < 0)
        msg_die_errno_text("write error");
    return 0;
}
