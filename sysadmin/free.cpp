// free: total, used and free memory and swap.
#include <sys/sysinfo.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "applet.h"
#include "messages.h"
#include "numbers.h"
#include "wrappers.h"

namespace {

// What free needs from /proc/meminfo, in KiB.
struct MeminfoFigures {
    uint64_t cached = 0;
    uint64_t available = 0;
    uint64_t reclaimable = 0;
    bool all_found = false;
};

// The bits 1, 2 and 4 mark the three fields, so reading stops at 7, once all have been seen. If
// the file can't be opened, the caller gets zeros with all_found false.
MeminfoFigures read_meminfo()
{
    MeminfoFigures figures;
    FILE *file = stdio_open_read("/proc/meminfo");
    if (!file)
        return figures;
    unsigned found = 0;
    char line[60];
    while (found != 7 && fgets(line, sizeof line, file)) {
        // %*s skips the unit and isn't counted, so 1 means the number was stored. The match starts
        // at the line's first character, which keeps "SwapCached:" from passing for "Cached:".
        if (sscanf(line, "Cached: %" SCNu64 " %*s\n", &figures.cached) == 1)
            found |= 1;
        else if (sscanf(line, "MemAvailable: %" SCNu64 " %*s\n", &figures.available) == 1)
            found |= 2;
        else if (sscanf(line, "SReclaimable: %" SCNu64 " %*s\n", &figures.reclaimable) == 1)
            found |= 4;
    }
    fclose(file);
    figures.all_found = found == 7;
    return figures;
}

struct FreeFormat {
    uint64_t mem_unit;
    // The value 0 stands for the -h choice rather than a divisor.
    uint64_t display_unit;
};

void print_column(const FreeFormat &format, uint64_t value)
{
    printf("%12s", num_format_human_size(value, format.mem_unit, format.display_unit));
}

}  // namespace

int free_applet(int /*argc*/, char **argv)
{
    FreeFormat format{1, 1024};
    // Only the first argument is looked at, and only its first letter; a lone "-" ends in the
    // usage text.
    if (argv[1] && argv[1][0] == '-') {
        switch (argv[1][1]) {
        case 'b': format.display_unit = 1; break;
        case 'k': format.display_unit = 1024; break;
        case 'm': format.display_unit = 1048576; break;
        case 'g': format.display_unit = 1073741824; break;
        case 'h': format.display_unit = 0; break;
        default: applet_print_usage_exit();
        }
    }

    printf("       %12s%12s%12s%12s%12s%12s\nMem:   ", "total", "used", "free", "shared",
           "buff/cache", "available");

    struct sysinfo info;
    if (sysinfo(&info) != 0)
        msg_die_errno_text("sysinfo");
    // from_kib divides by this unit, so a reported 0 must become 1.
    format.mem_unit = info.mem_unit ? info.mem_unit : 1;
    const MeminfoFigures meminfo = read_meminfo();
    // Multiplying first keeps units above 1024 bytes exact: with a unit of 4096, 2048 KiB gives
    // 2097152 / 4096 = 512.
    const auto from_kib = [&](uint64_t kib) { return kib * 1024 / format.mem_unit; };

    const uint64_t total = info.totalram;
    const uint64_t free_ram = info.freeram;
    const uint64_t cache = info.bufferram + from_kib(meminfo.cached + meminfo.reclaimable);
    // The kernel's figures are not taken at one instant: never let the
    // difference wrap round.
    const uint64_t used = total > cache + free_ram ? total - cache - free_ram : 0;

    print_column(format, total);
    print_column(format, used);
    print_column(format, free_ram);
    print_column(format, info.sharedram);
    print_column(format, cache);
    print_column(format, from_kib(meminfo.available));
    putchar('\n');

    // When a field was missing, this extra row shows used memory again, then free memory with the
    // cache counted in.
    if (!meminfo.all_found) {
        fputs("-/+ buffers/cache: ", stdout);
        print_column(format, used);
        print_column(format, cache + free_ram);
        putchar('\n');
    }

    fputs("Swap:  ", stdout);
    print_column(format, info.totalswap);
    print_column(format, info.totalswap - info.freeswap);
    print_column(format, info.freeswap);
    putchar('\n');
    msg_flush_stdout_exit(0);
}
