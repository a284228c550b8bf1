// nproc: the number of processors this process may run on, or all of them.
#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/identity.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/options.h"

namespace {

// No short options exist, so both long ones use values above ASCII that no option letter can take.
constexpr char OPTIONS[] = "";
constexpr char LONG_OPTIONS[] =
    OPT_LONG_NO_ARG("all", "\xf0")
    OPT_LONG_REQ_ARG("ignore", "\xf1");
enum : OptionMask {
    OPT_ALL = opt_bit(OPTIONS, 0xf0, LONG_OPTIONS),
    OPT_IGNORE = opt_bit(OPTIONS, 0xf1, LONG_OPTIONS),
};

// An empty name gives false. "cpu0" counts, while a bare "cpu" or "cpufreq" ends in a letter and
// does not.
bool ends_in_digit(const char *name)
{
    const size_t len = strlen(name);
    return len > 0 && name[len - 1] >= '0' && name[len - 1] <= '9';
}

// Entries "cpuN" of the kernel's CPU directory (not cpufreq, cpuidle).
unsigned count_installed_cpus()
{
    // A directory that cannot be opened counts as 0, which nproc_applet then prints as 1.
    DIR *dir = opendir("/sys/devices/system/cpu");
    if (!dir)
        return 0;
    unsigned count = 0;
    while (const struct dirent *d = readdir(dir))
        if (strncmp(d->d_name, "cpu", 3) == 0 && ends_in_digit(d->d_name))
            count++;
    closedir(dir);
    return count;
}

unsigned count_usable_cpus()
{
    // The size goes in by pointer and the loop reads it again after the call, so it must stay the
    // length of the mask in bytes. The mask is freed here.
    size_t size = sizeof(unsigned long);
    unsigned long *mask = cpu_get_affinity_mask_or_die(0, &size);
    unsigned count = 0;
    for (size_t i = 0; i < size / sizeof(unsigned long); i++)
        count += unsigned(__builtin_popcountl(mask[i]));
    free(mask);
    return count;
}

}  // namespace

int nproc_applet(int, char **argv)
{
    char *ignore_text = nullptr;
    const OptionMask opts = opt_parse_with_longopts(argv, OPTIONS, LONG_OPTIONS, &ignore_text);

    const int64_t ignore = (opts & OPT_IGNORE) ? num_parse_u32_or_die(ignore_text) : 0;
    const unsigned count = (opts & OPT_ALL) ? count_installed_cpus() : count_usable_cpus();
    // Signed 64-bit arithmetic keeps the difference from wrapping: 4 processors with --ignore=6
    // leave -2, and 1 is printed.
    const int64_t left = int64_t(count) - ignore;
    printf("%u\n", left > 0 ? unsigned(left) : 1u);
    msg_flush_stdout_terminate_ok();
}
