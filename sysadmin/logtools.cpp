// logread prints syslogd's shared-memory ring; logger sends a message to
// syslog; klogd copies the kernel's log into syslog.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "applet.h"
#include "logring.h"
#include "messages.h"
#include "options.h"
#include "runtime.h"
#include "signals.h"
#include "strutil.h"
#include "userdb.h"
#include "wrappers.h"

namespace {

// ---- logread ------------------------------------------------------------------

struct LogReader {
    const LogRing *ring;
    int sem_id;
};

// Takes a shared lock. semop does both operations together or neither, so the reader waits until
// the writer semaphore is zero and raises the reader count in the same step. SEM_UNDO has the
// kernel take that count back if the process ends while holding it.
void logread_lock(const LogReader &reader)
{
    struct sembuf ops[2] = {{LOG_RING_SEM_WRITER, 0, 0},
                            {LOG_RING_SEM_READERS, 1, SEM_UNDO}};
    if (semop(reader.sem_id, ops, 2) < 0)
        msg_die_errno_text("semop[SMrdn]");
}

void logread_unlock(const LogReader &reader)
{
    // Taking 1 from a zero count would block; with IPC_NOWAIT an unbalanced unlock becomes an
    // error, and so an exit, instead of a hang.
    struct sembuf op = {LOG_RING_SEM_READERS, -1, IPC_NOWAIT | SEM_UNDO};
    if (semop(reader.sem_id, &op, 1) < 0)
        msg_die_errno_text("semop[SMrup]");
}

// Writes every stored text from position up to tail, wrapping at the end
// of the data; returns the new position (the tail).
int32_t logread_print_from(const LogRing *ring, int32_t position, int32_t tail)
{
    const char *data = log_ring_data(ring);
    const int32_t size = ring->size;
    while (position != tail) {
        // With size 100, position 90 and tail 20, the first pass covers 90 to 99 and the second 0
        // to 19.
        const int32_t stop = position < tail ? tail : size;
        // The texts between position and stop, their NULs left out.
        int32_t p = position;
        while (p < stop) {
            const char *text = data + p;
            // The bound matters for a text that wraps round the end: it has no NUL before stop, so
            // its first piece is written here and the rest by the next pass. Empty texts, such as
            // a run of zero bytes, print nothing.
            const size_t length = strnlen(text, size_t(stop - p));
            if (length)
                fwrite(text, 1, length, stdout);
            p += int32_t(length) + 1;
        }
        // Taken from stop rather than from p, which ends one past stop when the last text had no
        // NUL.
        position = stop >= size ? 0 : stop;
    }
    return tail;
}

}  // namespace

int logread_applet(int argc, char **argv)
{
    (void)argc;
    const OptionMask options = opt_parse_argv(argv, "fF");
    // -f is bit 1 and -F bit 2: -F dumps the ring and then follows, while no option at all dumps
    // once and leaves.
    const bool follow = options != 0;
    bool dump = !(options & 1);  // -f alone starts at the tail and follows

    LogReader reader{};
    // Without IPC_CREAT this finds an existing segment but never makes one.
    const int shm_id = shmget(LOG_RING_KEY, 0, 0);
    if (shm_id < 0)
        msg_die_errno("can't %s syslogd buffer", "find");
    void *address = shmat(shm_id, nullptr, SHM_RDONLY);
    // shmat reports failure as -1, not as a null pointer.
    if (address == reinterpret_cast<void *>(-1))
        msg_die_errno("can't %s syslogd buffer", "access");
    reader.ring = static_cast<const LogRing *>(address);
    reader.sem_id = semget(LOG_RING_KEY, 0, 0);
    if (reader.sem_id < 0)
        msg_die_errno_text("can't get access to semaphores for syslogd buffer");
    // Whatever our parent ignored, these end us (the semaphore undo
    // releases the reader count).
    sig_set_handler_for_mask(SIG_MASK_CLEAN_EXIT, SIG_DFL);

    const LogRing *ring = reader.ring;
    const char *data = log_ring_data(ring);
    int32_t position = ring->tail;
    for (;;) {
        logread_lock(reader);
        const int32_t size = ring->size;
        const int32_t tail = ring->tail;
        if (dump) {
            dump = false;
            // Skip the oldest, possibly overwritten text at the position.
            const size_t length = strnlen(data + position, size_t(size - position) + 1);
            position += int32_t(length) + 1;
            bool empty = false;
            if (position > size) {
                // It ran to the end of the data: its rest at the start of
                // the data goes too.
                const int32_t rest = int32_t(strnlen(data, size_t(tail)));
                // With no NUL before the tail, the broken text is all there is and nothing is left
                // to print.
                if (rest == tail)
                    empty = true;
                else
                    position = rest + 1;
            } else if (position == size) {
                position = 0;
            }
            if (!empty)
                position = logread_print_from(ring, position, tail);
            else
                position = tail;
            logread_unlock(reader);
            fflush(stdout);
            if (!follow)
                break;
            // With -F the next round starts with position at the tail last seen, and the polling
            // below takes over.
            continue;
        }
        if (position == tail) {
            // Released before the sleep, so that no lock is held between polls.
            logread_unlock(reader);
            fflush(stdout);
            sleep(1);
            continue;
        }
        position = logread_print_from(ring, position, tail);
        logread_unlock(reader);
        fflush(stdout);
    }
    stdio_check_stdout_or_die();
    return 0;
}

// ---- logger -------------------------------------------------------------------

namespace {

// "FACILITY.LEVEL", "LEVEL" (facility user) or a number.
int logger_decode_priority(const char *text)
{
    std::string copy(text);
    const size_t dot = copy.find('.');
    int facility = LOG_USER;
    std::string level = copy;
    if (dot != std::string::npos) {
        const std::string name = copy.substr(0, dot);
        facility = syslog_code_of_text(syslog_facility_names, name.c_str());
        if (facility < 0)
            msg_die("unknown %s name: %s", "facility", name.c_str());
        level = copy.substr(dot + 1);
    } else if (!copy.empty() && copy[0] >= '0' && copy[0] <= '9') {
        const int value = syslog_code_of_text(syslog_priority_names, copy.c_str());
        if (value < 0)
            msg_die("unknown %s name: %s", "priority", text);
        // A numeric value brings its own facility, so LOG_USER is not mixed in: 27 is 3 * 8 + 3,
        // daemon.err.
        return value & (LOG_FACMASK | LOG_PRIMASK);
    }
    const int priority = syslog_code_of_text(syslog_priority_names, level.c_str());
    if (priority < 0)
        msg_die("unknown %s name: %s", "priority", text);
    // The masks keep each part to its own bits: "err" alone gives LOG_USER 8 | LOG_ERR 3 = 11.
    return (priority & LOG_PRIMASK) | (facility & LOG_FACMASK);
}

}  // namespace

int logger_applet(int argc, char **argv)
{
    (void)argc;
    char *priority_text = nullptr, *tag = nullptr;
    const OptionMask options = opt_parse_argv(argv, "p:st:", &priority_text, &tag);
    if (!(options & 4))
        tag = const_cast<char *>(pw_user_name_of_uid_or_number(geteuid()));
    // openlog keeps the pointer and does not copy the text, so the tag needs storage that lasts
    // until closelog.
    tag = str_dup_or_die(tag);
    openlog(tag, (options & 2) ? LOG_PERROR : 0, LOG_USER);
    const int priority = (options & 1) ? logger_decode_priority(priority_text) : LOG_USER | LOG_NOTICE;

    argv += optind;
    if (*argv) {
        std::string message;
        for (; *argv; argv++) {
            if (!message.empty())
                message += ' ';
            message += *argv;
        }
        // Passed as an argument because a % in the message would otherwise be taken as a format.
        syslog(priority, "%s", message.c_str());
    } else {
        char line[1024];
        // A line longer than 1023 bytes arrives in pieces, and each piece is sent as a message of
        // its own.
        while (fgets(line, sizeof line, stdin)) {
            str_chop_final_newline(line);
            if (line[0])
                syslog(priority, "%s", line);
        }
    }
    closelog();
    return 0;
}
