// crond's schedule: field parsing, the day rule, catching up on skipped
// minutes and refusing a jump of more than an hour.  Times are UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "sysadmin/crond.h"

namespace {

// Constructing it switches the whole process to UTC and nothing switches it back. parse() holds
// one as a function-local static, so the change happens once, on the first parse, and the instants
// built by at() then agree with local time.
struct UtcZone {
    UtcZone()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Gives back an entry the caller must release with cron_free_entry, or nullptr when the line is
// refused. The three settings start out null on each call, so entries made here inherit none.
CronEntry *parse(const std::string &text)
{
    static UtcZone zone;
    g_rt.output_mode = 0;  // parse errors are reported; keep them quiet
    // cron_parse_line takes a writable char pointer, hence this private, terminated copy. It is
    // gone when parse returns, yet the tests go on reading command, so an entry must not point
    // into it.
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    char *mailto = nullptr, *shell = nullptr, *path = nullptr;
    CronEntry *entry = cron_parse_line("root", line.data(), &mailto, &shell, &path);
    // This sets 1 rather than the earlier value, so a test that wants silence has to set 0 after
    // its last parse, as the catch-up tests do.
    g_rt.output_mode = 1;
    free(mailto);
    free(shell);
    free(path);
    return entry;
}

// Turns a byte map into the comma-separated indexes of its nonzero slots, so that a failed
// comparison prints readable lists. Slots 0 and 15 set give "0,15"; an empty map gives "".
std::string bits(const uint8_t *map, int count)
{
    std::string out;
    for (int i = 0; i < count; i++)
        if (map[i])
            out += (out.empty() ? "" : ",") + std::to_string(i);
    return out;
}

// 2026-01-05 is a Monday.
int64_t at(int year, int month, int day, int hour, int minute)
{
    // Zeroing leaves tm_sec at 0, so the result is the first second of the minute.
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return int64_t(timegm(&tm));
}

// gmtime_r also fills in tm_wday, which the weekday field needs and at() never computes.
bool due(const CronEntry *entry, int64_t when)
{
    const time_t t = time_t(when);
    struct tm tm;
    gmtime_r(&t, &tm);
    return cron_entry_due_at(entry, &tm) != 0;
}

TEST(Crond, FieldsListsRangesStepsNamesAndWrap)
{
    // Months are indexes from 0, so jan is 0 and DEC is 11, while days of the month count from 1
    // and need a map of 32. A range whose end is below its start wraps: 22-2 covers 22, 23, 0, 1,
    // 2. A start with a step and no end runs to the top of the field: 5/20 gives 5, 25, 45.
    struct Row {
        const char *line;
        const char *minutes, *hours, *mdays, *months, *wdays;
    } rows[] = {
        {"*/15 9-17 * * 1-5 cmd", "0,15,30,45", "9,10,11,12,13,14,15,16,17", "", "",
         "1,2,3,4,5"},
        {"1,2,59 0 1 jan,Mar,DEC sun cmd", "1,2,59", "0", "1", "0,2,11", "0"},
        {"0 22-2 * * * cmd", "0", "0,1,2,22,23", "", "", ""},
        {"5/20 */6 1-31/10 * fri-mon cmd", "5,25,45", "0,6,12,18", "1,11,21,31", "",
         "0,1,5,6"},
        {"0 0 * nov-feb sat cmd", "0", "0", "", "0,1,10,11", "6"},
    };
    for (const Row &r : rows) {
        CronEntry *e = parse(r.line);
        ASSERT_NE(e, nullptr) << r.line;
        EXPECT_EQ(bits(e->minutes, 60), r.minutes) << r.line;
        EXPECT_EQ(bits(e->hours, 24), r.hours) << r.line;
        // Unrestricted day fields read as every day; the other decides.
        const std::string md = bits(e->days_of_month, 32);
        // An empty column in the row compares the map with itself, so the row asks nothing of that
        // field.
        EXPECT_EQ(md, *r.mdays ? r.mdays : md) << r.line;
        if (*r.months)
            EXPECT_EQ(bits(e->months, 12), r.months) << r.line;
        else
            EXPECT_EQ(bits(e->months, 12), "0,1,2,3,4,5,6,7,8,9,10,11") << r.line;
        const std::string wd = bits(e->days_of_week, 7);
        EXPECT_EQ(wd, *r.wdays ? r.wdays : wd) << r.line;
        EXPECT_STREQ(e->command, "cmd");
        cron_free_entry(e);
    }
}

TEST(Crond, DayOfMonthAndDayOfWeek)
{
    // Both restricted: the 13th or any Friday.
    CronEntry *e = parse("0 0 13 * 5 cmd");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(due(e, at(2026, 2, 13, 0, 0)));   // Friday the 13th
    EXPECT_TRUE(due(e, at(2026, 1, 13, 0, 0)));   // a Tuesday
    EXPECT_TRUE(due(e, at(2026, 1, 9, 0, 0)));    // a Friday
    // A Thursday that is not the 13th, so neither restriction matches.
    EXPECT_FALSE(due(e, at(2026, 1, 8, 0, 0)));
    cron_free_entry(e);
    // Only the weekday restricted: the day of the month does not count.
    e = parse("0 0 * * 1 cmd");
    EXPECT_TRUE(due(e, at(2026, 1, 5, 0, 0)));
    EXPECT_FALSE(due(e, at(2026, 1, 6, 0, 0)));
    cron_free_entry(e);
    // Only the day of the month restricted.
    e = parse("0 0 1 * * cmd");
    EXPECT_TRUE(due(e, at(2026, 3, 1, 0, 0)));
    EXPECT_FALSE(due(e, at(2026, 3, 2, 0, 0)));
    cron_free_entry(e);
    // Mondays to Fridays, 9 to 17 every quarter hour.
    e = parse("*/15 9-17 * * 1-5 cmd");
    EXPECT_TRUE(due(e, at(2026, 1, 5, 9, 45)));
    // The end of a range is included: 17:00 on a Friday still runs, 18:00 does not.
    EXPECT_TRUE(due(e, at(2026, 1, 9, 17, 0)));
    EXPECT_FALSE(due(e, at(2026, 1, 5, 18, 0)));
    EXPECT_FALSE(due(e, at(2026, 1, 10, 10, 0)));  // Saturday
    EXPECT_FALSE(due(e, at(2026, 1, 5, 10, 5)));
    cron_free_entry(e);
}

TEST(Crond, KeywordsAndSettings)
{
    CronEntry *e = parse("@weekly cmd a  b");
    ASSERT_NE(e, nullptr);
    // Both spaces survive, so the rest of the line is kept as written and not split into words.
    EXPECT_STREQ(e->command, "cmd a  b");
    EXPECT_TRUE(due(e, at(2026, 1, 4, 0, 0)));  // Sunday midnight
    EXPECT_FALSE(due(e, at(2026, 1, 5, 0, 0)));
    cron_free_entry(e);
    e = parse("@yearly x");
    EXPECT_TRUE(due(e, at(2027, 1, 1, 0, 0)));
    // The first of February shows that the month is restricted too, not just the day.
    EXPECT_FALSE(due(e, at(2027, 2, 1, 0, 0)));
    cron_free_entry(e);
    e = parse("@reboot x");
    EXPECT_EQ(e->pid, CRON_PID_REBOOT);
    EXPECT_FALSE(due(e, at(2027, 1, 1, 0, 0)));
    cron_free_entry(e);
    EXPECT_EQ(parse("@sometimes x"), nullptr);

    // Settings apply to the lines after them.
    char *mailto = nullptr, *shell = nullptr, *path = nullptr;
    // The three pointers carry settings from one call to the next, so the order of these calls
    // matters. No line sets SHELL, which is why the shell stays null.
    char l1[] = "MAILTO=ops", l2[] = "PATH=/opt/bin", l3[] = "* * * * * job", l4[] = "MAILTO=",
         l5[] = "* * * * * quiet";
    // A setting line also returns nullptr, so that result alone does not mean an error.
    EXPECT_EQ(cron_parse_line("root", l1, &mailto, &shell, &path), nullptr);
    EXPECT_EQ(cron_parse_line("root", l2, &mailto, &shell, &path), nullptr);
    CronEntry *job = cron_parse_line("root", l3, &mailto, &shell, &path);
    ASSERT_NE(job, nullptr);
    EXPECT_STREQ(job->mailto, "ops");
    EXPECT_STREQ(job->path, "/opt/bin");
    EXPECT_EQ(job->shell, nullptr);
    EXPECT_EQ(cron_parse_line("root", l4, &mailto, &shell, &path), nullptr);
    CronEntry *quiet = cron_parse_line("root", l5, &mailto, &shell, &path);
    // An empty MAILTO= clears the setting: the entry gets a null pointer, not an empty string.
    EXPECT_EQ(quiet->mailto, nullptr);
    cron_free_entry(job);
    cron_free_entry(quiet);
    free(mailto);
    free(path);
}

TEST(Crond, ParseErrors)
{
    // Weekdays stop at 6, so 7 is refused for Sunday. "* * * * *" has its five fields but no
    // command, and in "* * * * cmd" the command lands in the weekday field.
    for (const char *line : {"0 0 * * 7 cmd", "61 * * * * cmd", "* 24 * * * cmd",
                             "* * 0 * * cmd", "* * * 13 * cmd", "* * * * *", "* * * * cmd",
                             "*/0 * * * * cmd", "1-x * * * * cmd", "1,,2 * * * * cmd",
                             "* * * foo * cmd", "5- * * * * cmd"})
        EXPECT_EQ(parse(line), nullptr) << line;
}

// Builds a crontab in memory. The entries are chained from tab.jobs for the code under test, and
// jobs holds the same pointers in line order so a test can pick one by index.
struct Tabs {
    CrontabRecord tab{};
    std::vector<CronEntry *> jobs;
    explicit Tabs(std::initializer_list<const char *> lines)
    {
        char user[] = "root";
        tab.user = user;
        // tail points at the slot to fill next, first the list head and then each entry's next, so
        // the first entry needs no special case. The lines passed in must all parse.
        CronEntry **tail = &tab.jobs;
        for (const char *l : lines) {
            CronEntry *e = parse(l);
            jobs.push_back(e);
            *tail = e;
            tail = &e->next;
        }
        // user is a local array, so the pointer is cleared before it goes out of scope; each test
        // then lends its own name the same way.
        tab.user = nullptr;
    }
    ~Tabs()
    {
        for (CronEntry *e : jobs)
            cron_free_entry(e);
    }
};

TEST(Crond, CatchUpAfterAForwardJump)
{
    Tabs t{"5 * * * * a", "17 * * * * b", "50 * * * * c", "* * * * * d"};
    char user[] = "root";
    t.tab.user = user;
    g_rt.output_mode = 0;
    // 10:00:30 to 10:30:10: the minutes 10:01 .. 10:30 are checked once.
    EXPECT_EQ(cron_mark_due_jobs(&t.tab, at(2026, 1, 5, 10, 0) + 30, at(2026, 1, 5, 10, 30) + 10),
              3);
    // a matches at 10:05 and b at 10:17; c waits for 10:50. With d, that makes the 3 returned.
    EXPECT_EQ(t.jobs[0]->pid, CRON_PID_DUE);
    EXPECT_EQ(t.jobs[1]->pid, CRON_PID_DUE);
    EXPECT_EQ(t.jobs[2]->pid, 0);
    EXPECT_EQ(t.jobs[3]->pid, CRON_PID_DUE);  // once, not 30 times
    EXPECT_TRUE(t.tab.has_due);

    // A job still running is not marked again.
    for (CronEntry *e : t.jobs)
        e->pid = 0;
    t.jobs[3]->pid = 4242;
    // 10:50 matches both c and d, but d keeps its pid and is left out of the count.
    EXPECT_EQ(cron_mark_due_jobs(&t.tab, at(2026, 1, 5, 10, 49), at(2026, 1, 5, 10, 50)), 1);
    EXPECT_EQ(t.jobs[2]->pid, CRON_PID_DUE);
    EXPECT_EQ(t.jobs[3]->pid, 4242);

    // No time passed, or backwards within the hour: nothing.
    for (CronEntry *e : t.jobs)
        e->pid = 0;
    // The starting minute does not count as new, so a is not marked although 10:05 matches it.
    EXPECT_EQ(cron_mark_due_jobs(&t.tab, at(2026, 1, 5, 10, 5), at(2026, 1, 5, 10, 5)), 0);
    EXPECT_EQ(cron_mark_due_jobs(&t.tab, at(2026, 1, 5, 10, 30), at(2026, 1, 5, 10, 4)), 0);
    t.tab.user = nullptr;
    g_rt.output_mode = 1;
}

TEST(Crond, JumpOfMoreThanAnHourRunsNothing)
{
    Tabs t{"* * * * * a"};
    char user[] = "root";
    t.tab.user = user;
    g_rt.output_mode = 0;
    // 61 minutes forward, then two hours back: both are refused with -1, which differs from the 0
    // of a small step back, and no pid changes.
    EXPECT_EQ(cron_mark_due_jobs(&t.tab, at(2026, 1, 5, 10, 0), at(2026, 1, 5, 11, 1)), -1);
    EXPECT_EQ(cron_mark_due_jobs(&t.tab, at(2026, 1, 5, 12, 0), at(2026, 1, 5, 10, 0)), -1);
    EXPECT_EQ(t.jobs[0]->pid, 0);
    // Exactly an hour is still caught up.
    EXPECT_EQ(cron_mark_due_jobs(&t.tab, at(2026, 1, 5, 10, 0), at(2026, 1, 5, 11, 0)), 1);
    t.tab.user = nullptr;
    g_rt.output_mode = 1;
}

}  // namespace
