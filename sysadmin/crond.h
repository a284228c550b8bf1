// crond's records and the pieces of its schedule that the unit tests
// drive through the clock seam.
#pragma once

#include <cstdint>
#include <ctime>

struct CronEntry {
    CronEntry *next;
    char *command;          // rest of the line
    int32_t pid;            // 0 idle, -1 due, -2 reboot job, > 0 running
    uint32_t mail_size;     // size of the mail file after its header; 0 no mail
    char *mailto;           // MAILTO, SHELL and PATH in force, or NULL
    char *shell;
    char *path;
    uint8_t days_of_week[7];  // 0 = Sunday
    uint8_t months[12];       // 0 = January
    uint8_t hours[24];
    uint8_t days_of_month[32];  // index = day
    uint8_t minutes[60];
};

struct CrontabRecord {
    CrontabRecord *next;
    CronEntry *jobs;
    char *user;
    bool has_due;
    bool has_running;
    bool deleted;
};

// Where crond takes "now" from: time() unless a test puts in its own.
using CronClock = int64_t (*)();
extern CronClock cron_clock;

constexpr int32_t CRON_PID_DUE = -1;
constexpr int32_t CRON_PID_REBOOT = -2;

// Parses one crontab line (a schedule and a command, "@keyword command",
// or a setting) for user into a new entry.  Settings (MAILTO=, SHELL=,
// PATH=) update *mailto, *shell and *path and give NULL, as do lines that
// are skipped or cannot be parsed (logged).
CronEntry *cron_parse_line(const char *user, char *line, char **mailto, char **shell,
                           char **path);
void cron_free_entry(CronEntry *entry);

// 1 when entry is due in the minute tm names.
int cron_entry_due_at(const CronEntry *entry, const struct tm *tm);

// Marks the idle jobs of tabs due in the whole minutes after t1 up to t2
// (local time).  Returns the number of jobs marked, or -1 when the gap is
// more than an hour either way (nothing marked; the disparity is logged).
int cron_mark_due_jobs(CrontabRecord *tabs, int64_t t1, int64_t t2);
