// The standard syslog facility and priority names (see logring.h).
#include "logring.h"

#include <cstdlib>
#include <cstring>

// Translates between syslog names and codes by searching a table in order up to its NULL name, so
// where names share a code, the first one listed is the one a code turns back into.
const SyslogCode syslog_facility_names[] = {
    {"auth", 32},     {"authpriv", 80}, {"cron", 72},     {"daemon", 24},   {"ftp", 88},
    {"kern", 0},      {"lpr", 48},      {"mail", 16},     {"mark", 192},    {"news", 56},
    {"security", 32}, {"syslog", 40},   {"user", 8},      {"uucp", 64},     {"local0", 128},
    {"local1", 136},  {"local2", 144},  {"local3", 152},  {"local4", 160},  {"local5", 168},
    {"local6", 176},  {"local7", 184},  {nullptr, -1},
};

const SyslogCode syslog_priority_names[] = {
    {"alert", 1}, {"crit", 2},   {"debug", 7},  {"emerg", 0},   {"err", 3},
    {"error", 3}, {"info", 6},   {"none", 16},  {"notice", 5},  {"panic", 0},
    {"warn", 4},  {"warning", 4}, {nullptr, -1},
};

int syslog_code_of_name(const SyslogCode *table, const char *name)
{
    for (; table->name; table++)
        if (strcmp(table->name, name) == 0)
            return table->code;
    return -1;
}

const char *syslog_name_of_code(const SyslogCode *table, int code)
{
    for (; table->name; table++)
        if (table->code == code)
            return table->name;
    return nullptr;
}

int syslog_code_of_text(const SyslogCode *table, const char *text)
{
    // Only a leading digit selects the numeric path, so strtoul never sees a sign or blanks; "-1"
    // is looked up as a name and gives -1.
    if (*text >= '0' && *text <= '9') {
        char *end;
        const unsigned long value = strtoul(text, &end, 10);
        // Trailing characters, as in "12x", and values above 65535 give -1; strtoul's overflow
        // result is above that limit too.
        return (*end || value > 0xffff) ? -1 : int(value);
    }
    return syslog_code_of_name(table, text);
}
