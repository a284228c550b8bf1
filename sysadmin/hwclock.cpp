// hwclock and adjtimex: the real-time clock and the kernel's clock
// discipline.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "applet.h"
#include "device.h"
#include "messages.h"
#include "numbers.h"
#include "options.h"
#include "wrappers.h"

namespace {

// Reads and sets the hardware clock through its device, gives the kernel its time zone, and reads
// or tunes the kernel's clock discipline. hwclock_applet allows one action per run and settles
// once whether the hardware clock holds UTC or local time; reading, writing and the zone setup all
// follow that choice. Setting the system clock and --systz share hwclock_set_kernel_tz_and_time,
// where the order of the calls matters. adjtimex_applet stands apart: it makes one adjtimex call
// and prints the structure that comes back.
constexpr uint32_t io_request(uint32_t dir, uint32_t type, uint32_t nr, uint32_t size)
{
    return dir << 30 | size << 16 | type << 8 | nr;
}
constexpr uint32_t IO_WRITE = 1;

// The RTC's broken-down time, as RTC_SET_TIME takes it.
struct RtcSetTime {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
struct RtcParam {
    uint64_t param;
    uint64_t value;
    uint32_t index;
    // Spells out the tail, so the size is 24 bytes even where 64-bit fields are aligned to 4. The
    // size is part of the request number.
    uint32_t padding;
};
constexpr uint32_t RTC_SET_TIME = io_request(IO_WRITE, 'p', 0x0a, sizeof(RtcSetTime));
// Both parameter requests carry the write direction, though the get request also has the driver
// fill in value.
constexpr uint32_t RTC_PARAM_GET = io_request(IO_WRITE, 'p', 0x13, sizeof(RtcParam));
constexpr uint32_t RTC_PARAM_SET = io_request(IO_WRITE, 'p', 0x14, sizeof(RtcParam));
// Guards the structure sizes as well as the numbers: nine ints are 36 bytes, 0x24, so RTC_SET_TIME
// is 1 << 30 | 0x24 << 16 | 0x70 << 8 | 0x0a = 0x4024700A.
static_assert(RTC_SET_TIME == 0x4024700A && RTC_PARAM_GET == 0x40187013 &&
                  RTC_PARAM_SET == 0x40187014,
              "RTC requests");

constexpr char HWCLOCK_OPTIONS[] = "^luf:rsw" "\0" "l--u:u--l";
// The options without a letter use the bytes 0xf0 to 0xf2 as their codes, and the opt_bit calls
// below must name the same bytes.
constexpr char HWCLOCK_LONG[] =
    OPT_LONG_NO_ARG("localtime", "l") OPT_LONG_NO_ARG("utc", "u") OPT_LONG_REQ_ARG("rtc", "f")
    OPT_LONG_NO_ARG("show", "r") OPT_LONG_NO_ARG("hctosys", "s")
    OPT_LONG_NO_ARG("systohc", "w") OPT_LONG_REQ_ARG("param-get", "\xf0")
    OPT_LONG_REQ_ARG("param-set", "\xf1") OPT_LONG_NO_ARG("systz", "\xf2")
    OPT_LONG_NO_ARG("verbose", "v");
constexpr OptionMask HW_LOCAL = opt_bit(HWCLOCK_OPTIONS, 'l', HWCLOCK_LONG);
constexpr OptionMask HW_UTC = opt_bit(HWCLOCK_OPTIONS, 'u', HWCLOCK_LONG);
constexpr OptionMask HW_SHOW = opt_bit(HWCLOCK_OPTIONS, 'r', HWCLOCK_LONG);
constexpr OptionMask HW_HCTOSYS = opt_bit(HWCLOCK_OPTIONS, 's', HWCLOCK_LONG);
constexpr OptionMask HW_SYSTOHC = opt_bit(HWCLOCK_OPTIONS, 'w', HWCLOCK_LONG);
constexpr OptionMask HW_PARAM_GET = opt_bit(HWCLOCK_OPTIONS, 0xf0, HWCLOCK_LONG);
constexpr OptionMask HW_PARAM_SET = opt_bit(HWCLOCK_OPTIONS, 0xf1, HWCLOCK_LONG);
constexpr OptionMask HW_SYSTZ = opt_bit(HWCLOCK_OPTIONS, 0xf2, HWCLOCK_LONG);
constexpr OptionMask HW_VERBOSE = opt_bit(HWCLOCK_OPTIONS, 'v', HWCLOCK_LONG);

// Text other than the three names must be a number, so further parameters can be reached by their
// index.
uint64_t parse_param_name(const char *text)
{
    if (strcmp(text, "features") == 0)
        return 0;
    if (strcmp(text, "correction") == 0)
        return 1;
    if (strcmp(text, "bsm") == 0)
        return 2;
    return num_parse_u64_base_or_die(text, 0);
}

int open_rtc_or_die(const char *device, int flags)
{
    // Passes the address of the local copy, so the caller's device pointer stays as it was.
    return rtc_open_device(&device, flags);
}

// Gives whole seconds since the epoch; utc tells how the clock's fields are to be read.
int64_t read_rtc_seconds(const char *device, bool utc)
{
    const int fd = open_rtc_or_die(device, O_RDONLY);
    struct tm tm {};
    rtc_read_time_or_die(&tm, fd);
    close(fd);
    return rtc_time_from_fields(&tm, utc);
}

}  // namespace

void hwclock_settimeofday_tz(const struct timezone *zone)
{
    if (settimeofday(nullptr, zone) != 0)
        msg_die_errno_text("settimeofday");
}

void hwclock_set_kernel_tz_and_time(bool utc, const struct timeval *time_value)
{
    // On Linux the first call that sets a zone without a time also shifts the system clock by that
    // zone, on the view that the hardware clock runs in local time. With a UTC clock, a zero zone
    // uses up that first call, so the real zone below shifts nothing.
    if (utc) {
        struct timezone zero {};
        hwclock_settimeofday_tz(&zero);
    }
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    struct timezone zone {};
    // tm_gmtoff counts seconds east and tz_minuteswest minutes west, hence the sign: two hours
    // east is 7200, which gives -120.
    zone.tz_minuteswest = int(-local.tm_gmtoff / 60);
    hwclock_settimeofday_tz(&zone);
    // The time goes last, so that a shift caused by the zone call can't move it.
    if (time_value && settimeofday(time_value, nullptr) != 0)
        msg_die_errno_text("settimeofday");
}

int hwclock_applet(int /*argc*/, char **argv)
{
    char *device = nullptr;
    char *param_get = nullptr;
    char *param_set = nullptr;
    // The pointers follow the order of the options that take a value: rtc, param-get, param-set.
    const OptionMask opts = opt_parse_with_longopts(argv, HWCLOCK_OPTIONS, HWCLOCK_LONG, &device,
                                                    &param_get, &param_set);
    const OptionMask actions = opts & (HW_SHOW | HW_HCTOSYS | HW_SYSTOHC | HW_PARAM_GET |
                                       HW_PARAM_SET | HW_VERBOSE | HW_SYSTZ);
    // Taking 1 away and masking clears the lowest set bit, so something is left only if two or
    // more actions were given: 0110 & 0101 = 0100, but 0100 & 0011 = 0. No action at all passes,
    // and shows the time.
    if (actions & (actions - 1))
        applet_print_usage_exit();
    // An explicit option wins; only without one is rtc_adjtime_says_utc asked.
    const bool utc = (opts & HW_UTC) ? true : (opts & HW_LOCAL) ? false : rtc_adjtime_says_utc();

    if (opts & HW_HCTOSYS) {
        const struct timeval tv = {time_t(read_rtc_seconds(device, utc)), 0};
        hwclock_set_kernel_tz_and_time(utc, &tv);
    } else if (opts & HW_SYSTOHC) {
        // The device is opened before the time is taken, so a slow open doesn't make the written
        // value stale.
        const int fd = open_rtc_or_die(device, O_WRONLY);
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct tm tm;
        if (utc)
            gmtime_r(&now.tv_sec, &tm);
        else
            localtime_r(&now.tv_sec, &tm);
        // Month and year are copied as struct tm holds them, from 0 and from 1900.
        RtcSetTime rtc = {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon,
                       tm.tm_year, tm.tm_wday, tm.tm_yday, 0};
        if (ioctl(fd, RTC_SET_TIME, &rtc) != 0)
            msg_die_errno_text("RTC_SET_TIME");
        close(fd);
    } else if (opts & HW_SYSTZ) {
        hwclock_set_kernel_tz_and_time(utc, nullptr);
    } else if (opts & HW_PARAM_GET) {
        RtcParam param{};
        param.param = parse_param_name(param_get);
        const int fd = open_rtc_or_die(device, O_RDONLY);
        if (ioctl(fd, RTC_PARAM_GET, &param) != 0)
            msg_die_errno_text("RTC_PARAM_GET");
        printf("The RTC parameter 0x%llx is set to 0x%llx.\n", (unsigned long long)param.param,
               (unsigned long long)param.value);
    } else if (opts & HW_PARAM_SET) {
        // Splits the argument in place: "bsm=1" becomes the name "bsm", which is parameter 2, and
        // the value text "1".
        char *equals = strchr(param_set, '=');
        if (!equals)
            msg_die_text("expected <param>=<value>");
        *equals = '\0';
        RtcParam param{};
        param.param = parse_param_name(param_set);
        param.value = num_parse_u64_base_or_die(equals + 1, 0);
        const int fd = open_rtc_or_die(device, O_WRONLY);
        printf("The RTC parameter 0x%llx will be set to 0x%llx.\n",
               (unsigned long long)param.param, (unsigned long long)param.value);
        // Puts the announcement out before the request, so it comes ahead of any error message.
        fflush(stdout);
        if (ioctl(fd, RTC_PARAM_SET, &param) != 0)
            msg_die_errno_text("RTC_PARAM_SET");
    } else {
        // Reached for --show, for --verbose and when no action was given.
        const time_t seconds = time_t(read_rtc_seconds(device, utc));
        char text[32];
        ctime_r(&seconds, text);
        // ctime_r ends its text with a newline, which would split the output line.
        text[strcspn(text, "\n")] = '\0';
        printf("%s  0.000000 seconds\n", text);
    }
    return 0;
}

int adjtimex_applet(int /*argc*/, char **argv)
{
    static constexpr char OPTIONS[] = "^qo:f:p:t:" "\0" "=0";
    char *offset = nullptr, *frequency = nullptr, *constant = nullptr, *tick = nullptr;
    const OptionMask opts =
        opt_parse_argv(argv, OPTIONS, &offset, &frequency, &constant, &tick);
    // With no option given, modes stays 0 and the call only reads the kernel's values.
    struct timex t {};
    if (offset) {
        t.offset = num_parse_i32_or_die(offset);
        t.modes |= ADJ_OFFSET_SINGLESHOT;
    }
    if (frequency) {
        t.freq = num_parse_i32_or_die(frequency);
        t.modes |= ADJ_FREQUENCY;
    }
    if (constant) {
        t.constant = num_parse_i32_or_die(constant);
        t.modes |= ADJ_TIMECONST;
    }
    if (tick) {
        t.tick = num_parse_i32_or_die(tick);
        t.modes |= ADJ_TICK;
    }
    // On success the kernel fills the structure with its current state, which is what gets
    // printed. The result is then a clock state, not just 0.
    const int result = adjtimex(&t);
    if (result < 0)
        msg_die_errno_only();
    if (opts & opt_bit(OPTIONS, 'q'))
        return 0;
    printf("    mode:         %d\n"
           "-o  offset:       %ld us\n"
           "-f  freq.adjust:  %ld (65536 = 1ppm)\n"
           "    maxerror:     %ld\n"
           "    esterror:     %ld\n"
           "    status:       %d (",
           int(t.modes), long(t.offset), long(t.freq), long(t.maxerror), long(t.esterror),
           int(t.status));
    // The index is the bit number in status, so order and count must match the loop: 0x41 has bits
    // 0 and 6 set and prints "PLL | UNSYNC".
    static const char *const status_names[] = {
        "PLL",       "PPSFREQ",    "PPSTIME",    "FFL",      "INS",     "DEL",     "UNSYNC",
        "FREQHOLD",  "PPSSIGNAL",  "PPSJITTER",  "PPSWANDER", "PPSERROR", "CLOCKERR"};
    const char *separator = "";
    for (unsigned bit = 0; bit < 13; bit++) {
        if (t.status & (1 << bit)) {
            printf("%s%s", separator, status_names[bit]);
            separator = " | ";
        }
    }
    // Indexed by the result of adjtimex: 5 means an unsynchronized clock and is no failure, so the
    // applet still returns 0.
    static const char *const results[] = {"clock synchronized", "insert leap second",
                                           "delete leap second", "leap second in progress",
                                           "leap second has occurred", "clock not synchronized"};
    printf(")\n"
           "-p  timeconstant: %ld\n"
           "    precision:    %ld us\n"
           "    tolerance:    %ld\n"
           "-t  tick:         %ld us\n"
           "    time.tv_sec:  %ld\n"
           "    time.tv_usec: %ld\n"
           "    return value: %d (%s)\n",
           long(t.constant), long(t.precision), long(t.tolerance), long(t.tick),
           long(t.time.tv_sec), long(t.time.tv_usec), result,
           result >= 0 && result <= 5 ? results[result] : "error");
    return 0;
}
