// Jobs: every forked command, pipeline, subshell and background command
// belongs to one.  The job table, forking and preparing children, waiting
// and status texts, and the builtins jobs, fg, bg, wait and kill.
//
// Job control (the monitor option): each job gets its own process group,
// the foreground job gets the terminal, and stopped jobs are kept for fg
// and bg.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/fdio.h"
#include "core/lineedit.h"
#include "core/spawn.h"
#include "core/wrappers.h"
#include "lexer.h"

// Tracks jobs in two structures at once: a slot table whose position gives the job number, and a
// list through prev_job whose first two entries are the current and previous job. sh_job_new makes
// an entry, sh_fork adds each process to it with status -1, and wait_one passes what it reaps to
// record_status, which derives the job state that the waits, reports and builtins test. Finished
// jobs are freed by whoever waits for or prints them, so a ShellJob pointer must not be used after
// sh_job_wait or job_report. A forked child drops the inherited table and turns job control off
// for itself.
int kill_applet(int argc, char **argv);

namespace {

// Slot i holds job number i + 1. A freed job leaves a null slot and nothing is moved up, so the
// numbers of other jobs stay stable; every walk has to skip nulls.
ShellJob **job_table;
// The capacity of the table, empty slots included, not the number of jobs.
int job_slots;
ShellJob *job_order;     // most recent first
bool job_control_on;
int tty_fd = -1;         // the terminal, at 10 or above, while job control is on
pid_t initial_pgrp;      // the terminal's group when job control was turned on

ShellJob *job_at(int number) { return number >= 1 && number <= job_slots ? job_table[number - 1] : nullptr; }

int job_number(ShellJob *job)
{
    for (int i = 0; i < job_slots; i++)
        if (job_table[i] == job)
            return i + 1;
    return 0;
}

void order_unlink(ShellJob *job)
{
    // Walking the links instead of the jobs lets the head be removed like any other entry. A job
    // that is not in the list changes nothing.
    for (ShellJob **p = &job_order; *p; p = &(*p)->prev_job) {
        if (*p == job) {
            *p = job->prev_job;
            return;
        }
    }
}

// A new or continued background job goes behind the stopped jobs.
void order_behind_stopped(ShellJob *job)
{
    // The job may already be in the list, usually at its head where sh_job_new put it; inserting
    // it a second time would corrupt the links.
    order_unlink(job);
    ShellJob **p = &job_order;
    while (*p && (*p)->state == JOB_STOPPED)
        p = &(*p)->prev_job;
    job->prev_job = *p;
    *p = job;
}

// Compares the unexpanded first word of a simple command, and accepts a null node. With no_args a
// second word makes the answer false.
bool job_is_builtin(ShellNode *node, const char *name, bool no_args)
{
    if (!node || node->type != NODE_SIMPLE)
        return false;
    NodeWord *w = static_cast<NodeSimple *>(node)->args;
    if (!w || strcmp(w->text, name) != 0)
        return false;
    return !no_args || !w->next;
}

// Records a reaped child; returns its job.
ShellJob *record_status(pid_t pid, int status)
{
    for (int i = 0; i < job_slots; i++) {
        ShellJob *job = job_table[i];
        if (!job)
            continue;
        // The pid is searched in all jobs, because a wait for one job also reaps the children of
        // others.
        for (int k = 0; k < job->nprocs; k++) {
            JobProc &p = job->procs[k];
            if (p.pid != pid)
                continue;
            p.status = status;
            // The state is derived afresh from all processes: one still at -1 makes the job
            // running, otherwise one stopped makes it stopped, otherwise it is done. For example,
            // {exited, stopped} is stopped, but {stopped, -1} is still running.
            uint8_t state = JOB_DONE;
            for (int m = 0; m < job->nprocs; m++) {
                int s = job->procs[m].status;
                if (s == -1) {
                    state = JOB_RUNNING;
                    break;
                }
                if (WIFSTOPPED(s)) {
                    state = JOB_STOPPED;
                    job->stop_status = s;
                }
            }
            if (state != job->state) {
                job->state = state;
                // Marks the job for the notice before the next prompt; job_report clears the flag
                // once it has printed the full line.
                job->flags |= JOBF_CHANGED;
                // A job that has just stopped becomes the current job, the one fg and bg take
                // without an argument.
                if (state == JOB_STOPPED) {
                    order_unlink(job);
                    job->prev_job = job_order;
                    job_order = job;
                }
            }
            return job;
        }
    }
    // A child forked without a job is reaped here too, and its status is dropped.
    return nullptr;
}

// Waits for one child: blocking or not.  The pid, 0 when none was ready,
// -1 when there are no children.
pid_t wait_one(bool block)
{
    int status;
    pid_t pid;
    // Stopped children are reported only under job control; without it a blocking wait goes on
    // until a child ends. Interrupted calls are repeated, so a wait that a signal must end goes
    // through wait_block_or_signal instead.
    do
        pid = waitpid(-1, &status, (block ? 0 : WNOHANG) | (job_control_on ? WUNTRACED : 0));
    while (pid < 0 && errno == EINTR);
    if (pid > 0)
        record_status(pid, status);
    return pid;
}

// Describes a wait status, for example "Done" for exit 0 and "Done(3)" for exit 3. The longest
// signal text is 32 + 14 characters and the final NUL, 47 bytes, which fits the callers' 48.
void status_text(int status, char *buf, size_t size, bool foreground)
{
    buf[0] = '\0';
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status))
            snprintf(buf, size, "Done(%d)", WEXITSTATUS(status));
        else
            snprintf(buf, size, "Done");
        return;
    }
    int sig = WIFSTOPPED(status) ? WSTOPSIG(status) : WTERMSIG(status);
    // The text stays empty for a foreground job ended by SIGINT or SIGPIPE, and sh_job_wait then
    // prints nothing.
    if (foreground && (sig == SIGINT || sig == SIGPIPE))
        return;
    const char *desc = strsignal(sig);
    snprintf(buf, size, "%.32s%s", desc ? desc : "Signal",
             !WIFSTOPPED(status) && WCOREDUMP(status) ? " (core dumped)" : "");
}

// Block-or-signal wait: reaps one child, or returns -2 when another signal
// arrived first, -1 when there are no children.
pid_t wait_block_or_signal()
{
    for (;;) {
        // Cleared before the poll, not after it: a child that ends once the poll has found nothing
        // sets the flag again, and the sleep below is skipped.
        g_sh->child_seen = 0;
        pid_t pid = wait_one(false);
        if (pid != 0)
            return pid;
        sigset_t all, old;
        sigfillset(&all);
        // All signals are blocked while the flags are tested, and sigsuspend restores the old mask
        // and sleeps in one step. Otherwise a signal arriving between test and sleep would be
        // handled too early to wake the shell.
        sigprocmask(SIG_BLOCK, &all, &old);
        if (g_sh->pending_signal) {
            sigprocmask(SIG_SETMASK, &old, nullptr);
            return -2;
        }
        if (!g_sh->child_seen)
            sigsuspend(&old);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // If a child was seen as well, the loop polls once more, so a child that can be reaped is
        // returned ahead of the signal. If that poll finds none, the test above returns -2.
        if (g_sh->pending_signal && !g_sh->child_seen)
            return -2;
    }
}

}  // namespace

bool sh_job_control_on() { return job_control_on; }

void sh_job_control(bool on)
{
    if (on == job_control_on)
        return;
    if (!on) {
        job_control_on = false;
        if (tty_fd >= 0) {
            // Only the top-level shell gives the terminal back; a subshell just closes its
            // descriptor. The handover comes before setpgid, while the shell is still in its own
            // group.
            if (g_sh->subshell_level == 0) {
                tcsetpgrp(tty_fd, initial_pgrp);
                setpgid(0, initial_pgrp);
            }
            close(tty_fd);
            tty_fd = -1;
        }
        sh_signal_setup(SIGTSTP);
        sh_signal_setup(SIGTTOU);
        return;
    }
    if (g_sh->subshell_level)
        return;
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    // Remembers whether fd was opened here. A fallback descriptor 0, 1 or 2 belongs to the shell
    // and must stay open after it is duplicated.
    const bool opened = fd >= 0;
    for (int candidate : {2, 1, 0})
        if (fd < 0 && isatty(candidate))
            fd = candidate;
    int high = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 10) : -1;
    if (opened)
        close(fd);
    // Stays -1 when no terminal was found, so the one test after the loop covers that case and a
    // failed tcgetpgrp.
    pid_t pgrp = -1;
    while (high >= 0) {
        // A shell started in the background waits until it is brought to
        // the foreground.
        pgrp = tcgetpgrp(high);
        if (pgrp < 0 || pgrp == getpgrp())
            break;
        // Stops the shell's whole process group; once it is continued, the loop asks again who
        // owns the terminal.
        killpg(0, SIGTTIN);
    }
    if (pgrp < 0) {
        if (high >= 0)
            close(high);
        sh_warn("can't access tty; job control turned off");
        // Clears the option so that it agrees with job control staying off.
        g_sh->options[OPT_MONITOR] = 0;
        return;
    }
    tty_fd = high;
    initial_pgrp = pgrp;
    job_control_on = true;
    sh_signal_setup(SIGTSTP);
    sh_signal_setup(SIGTTOU);
    // The shell becomes leader of its own group first, because getpgrp in the next call must name
    // the new group. In between it is a background process, where tcsetpgrp raises SIGTTOU, so
    // that signal is set up beforehand.
    setpgid(0, 0);
    tcsetpgrp(tty_fd, getpgrp());
}

bool sh_stopped_jobs_warning()
{
    // Only the head of the order list is looked at. A nonzero stopped_warning suppresses the
    // message, so calling again straight away returns false.
    if (!sh_opt(OPT_INTERACTIVE) || g_sh->stopped_warning || !job_order || job_order->state != JOB_STOPPED)
        return false;
    sh_flush_all();
    fd_write_all(2, "You have stopped jobs.\n", 23);
    g_sh->stopped_warning = 2;
    return true;
}

// nprocs only sizes the process array; the job's own count starts at 0 and sh_fork raises it. No
// more than nprocs processes may be forked into the job, and a larger array is not zeroed.
ShellJob *sh_job_new(int nprocs)
{
    InterruptsOff off;
    int slot = -1;
    for (int i = 0; i < job_slots; i++) {
        ShellJob *j = job_table[i];
        if (!j) {
            slot = i;
            break;
        }
        // Without job control, a finished job that was already waited for gives up its slot here,
        // which keeps the table from growing in long scripts.
        if (j->state == JOB_DONE && (j->flags & JOBF_WAITED) && !job_control_on) {
            sh_job_free(j);
            slot = i;
            break;
        }
    }
    // With four full slots the table grows to eight and the new job takes index 4, which is job
    // number 5.
    if (slot < 0) {
        job_table = static_cast<ShellJob **>(
            mem_realloc_or_die(job_table, sizeof(ShellJob *) * size_t(job_slots + 4)));
        for (int i = job_slots; i < job_slots + 4; i++)
            job_table[i] = nullptr;
        slot = job_slots;
        job_slots += 4;
    }
    auto *job = static_cast<ShellJob *>(mem_alloc_zeroed_or_die(sizeof(ShellJob)));
    job->flags = JOBF_USED | (job_control_on ? JOBF_CONTROLLED : 0);
    // A single process lives inside the job itself; sh_job_free compares against this address to
    // know whether there is an array to free.
    job->procs = nprocs > 1 ? static_cast<JobProc *>(mem_alloc_or_die(sizeof(JobProc) * size_t(nprocs)))
                            : &job->first;
    job->prev_job = job_order;
    job_order = job;
    job_table[slot] = job;
    return job;
}

// Removes the job from both the table and the order list before freeing it, so neither keeps a
// dangling pointer. Command texts are owned by the job except the shared empty_text, which must
// not be freed.
void sh_job_free(ShellJob *job)
{
    InterruptsOff off;
    for (int i = 0; i < job_slots; i++)
        if (job_table[i] == job)
            job_table[i] = nullptr;
    order_unlink(job);
    for (int k = 0; k < job->nprocs; k++)
        if (job->procs[k].command && job->procs[k].command != g_sh->empty_text)
            free(job->procs[k].command);
    if (job->procs != &job->first)
        free(job->procs);
    free(job);
}

void sh_jobs_forget_all()
{
    for (int i = 0; i < job_slots; i++)
        if (job_table[i])
            sh_job_free(job_table[i]);
}

void sh_fork_child_prepare(ShellJob *job, ShellNode *node, int mode)
{
    // The old level tells a child of the top-level shell (0) from one of a subshell; only the
    // former gets its own process group and the signal setup below.
    const int old_level = g_sh->subshell_level++;
    sh_input_forget_in_child();
    sh_redir_forget_in_child();
    sh_locals_forget_in_child();
    lineedit_winch_release();
    g_sh->children_quiet = 0;
    sh_traps_clear_in_child(job_is_builtin(node, "trap", true));
    const bool controlled = job_control_on && job && (job->flags & JOBF_CONTROLLED) && old_level == 0;
    job_control_on = false;
    // Kept in a local because the child may still need the descriptor to hand over the terminal,
    // although its own job control is already off.
    const int terminal = tty_fd;
    tty_fd = -1;
    if (mode != FORK_NOJOB) {
        if (controlled) {
            // The parent counts the child only after the fork, so nprocs is 0 in the first
            // process, which leads the new group. In a pipeline with pids 100 and 101, both end up
            // in group 100.
            const pid_t pgrp = job->nprocs ? job->procs[0].pid : getpid();
            setpgid(0, pgrp);
            if (mode == FORK_FG && tcsetpgrp(terminal, pgrp) != 0)
                sh_error("can't set tty process group: %s", strerror(errno));
            sh_signal_setup(SIGTSTP);
            sh_signal_setup(SIGTTOU);
        } else if (mode == FORK_BG) {
            sh_signal_ignore_hard(SIGINT);
            sh_signal_ignore_hard(SIGQUIT);
            // Only the first process of the job reads from /dev/null; later ones get their input
            // from the pipeline. Closing 0 first makes open return 0, the lowest free descriptor.
            if (job && job->nprocs == 0) {
                close(0);
                if (open("/dev/null", O_RDONLY) != 0)
                    sh_error("can't open '%s': %s", "/dev/null", strerror(errno));
            }
        }
    }
    // Close-on-exec does not help a subshell that never executes another program, so the
    // descriptor is closed here, after its last use.
    if (terminal >= 0)
        close(terminal);
    if (old_level == 0) {
        sh_signal_setup(SIGINT);
        sh_signal_setup(SIGQUIT);
        if (sh_opt(OPT_INTERACTIVE))
            sh_signal_setup(SIGTERM);
    }
    // A child that runs jobs keeps the inherited table so it can list the parent's jobs. Only the
    // head is dropped, which is the job just created for this child.
    if (job_is_builtin(node, "jobs", false)) {
        if (job_order)
            sh_job_free(job_order);
    } else {
        sh_jobs_forget_all();
    }
}

// Counts successful forks in the parent. The interactive reader compares it with the value it last
// saw to decide whether the terminal settings must be read again.
unsigned long sh_fork_serial;

bool sh_jobs_exist()
{
    for (int i = 0; i < job_slots; i++)
        if (job_table[i])
            return true;
    return false;
}

pid_t sh_fork(ShellJob *job, ShellNode *node, int mode)
{
    // Output still in the buffers would be copied into the child and written twice.
    sh_flush_all();
    pid_t pid = fork();
    if (pid < 0) {
        // Saved first, since freeing the job may change errno before the message is made.
        int e = errno;
        if (job)
            sh_job_free(job);
        sh_error("can't fork: %s", strerror(e));
    }
    if (pid == 0) {
        sh_random_clear();
        sh_fork_child_prepare(job, node, mode);
        return 0;
    }
    sh_fork_serial++;
    // Parent and child both set the group, so it exists whichever of them runs first. The count is
    // not raised yet, so 0 again means the first process.
    if (mode != FORK_NOJOB && job && job_control_on)
        setpgid(pid, job->nprocs ? job->procs[0].pid : pid);
    if (mode == FORK_BG) {
        g_sh->last_bg_pid = pid;
        if (job)
            order_behind_stopped(job);
    }
    if (job) {
        // -1 marks a process that has not been reaped, or that was continued after a stop. The
        // command text is built only under job control.
        JobProc &p = job->procs[job->nprocs++];
        p.pid = pid;
        p.status = -1;
        p.command = job_control_on && node ? sh_node_to_text(node) : g_sh->empty_text;
    }
    return pid;
}

int sh_job_status(ShellJob *job)
{
    int status = job->procs[job->nprocs - 1].status;
    // With pipefail the rightmost failure counts: exits 1, 3, 0 give 3, where the last process
    // alone would give 0.
    if (sh_opt(OPT_PIPEFAIL)) {
        for (int k = job->nprocs - 1; k >= 0; k--) {
            int s = job->procs[k].status;
            if (!(WIFEXITED(s) && WEXITSTATUS(s) == 0)) {
                status = s;
                break;
            }
        }
    }
    if (job->state == JOB_STOPPED)
        return 128 + WSTOPSIG(job->stop_status);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        // Remembered on the job so that sh_job_wait can pass the interrupt on to the shell.
        if (WTERMSIG(status) == SIGINT)
            job->flags |= JOBF_SIGINT;
        // For example, a process killed by SIGINT, signal 2, gives 130.
        return 128 + WTERMSIG(status);
    }
    return 0;
}

int sh_job_wait(ShellJob *job)
{
    if (!job)
        return g_sh->exit_status;
    {
        InterruptsOff off;
        // Each turn may reap a child of another job, which only updates that job. Having no
        // children left ends the loop even if the state still says running.
        while (job->state == JOB_RUNNING) {
            if (wait_one(true) < 0)
                break;
        }
    }
    int status = sh_job_status(job);
    if (job_control_on) {
        // The shell takes the terminal back before it writes or reads anything more.
        tcsetpgrp(tty_fd, getpgrp());
        // The stop key's echo ends no line.
        if (job->state == JOB_STOPPED)
            fd_write_all(2, "\n", 1);
        // The job ran in its own process group, so the interrupt key never reached the shell;
        // raising the signal here makes the shell react as well.
        if (job->flags & JOBF_SIGINT)
            raise(SIGINT);
    }
    int last = job->procs[job->nprocs - 1].status;
    if (last != -1 && WIFSIGNALED(last)) {
        char text[48];
        status_text(last, text, sizeof text, true);
        if (*text) {
            sh_flush_all();
            std::string line = std::string(text) + "\n";
            fd_write_all(2, line.data(), line.size());
        }
    }
    // The status and message were taken from the job before this point. A stopped job is kept for
    // fg and bg.
    if (job->state == JOB_DONE)
        sh_job_free(job);
    return status;
}

void sh_reap_nonblocking()
{
    while (wait_one(false) > 0) {
    }
}

namespace {

ShellJob *job_find(const char *job_text, bool need_control)
{
    ShellJob *found = nullptr;
    // The branches here count on sh_error not returning, since found may be null afterwards.
    if (job_text[0] != '%') {
        sh_error("%s: no such job", job_text);
    }
    const char *s = job_text + 1;
    if (!*s || strcmp(s, "%") == 0 || strcmp(s, "+") == 0) {
        found = job_order;
        if (!found)
            sh_error("No current job");
    } else if (strcmp(s, "-") == 0) {
        found = job_order ? job_order->prev_job : nullptr;
        if (!found)
            sh_error("No previous job");
    } else if (*s >= '0' && *s <= '9') {
        int n = atoi(s);
        found = job_at(n);
        if (!found)
            sh_error("%s: no such job", job_text);
    } else {
        // "%text" matches the start of the first process's command and "%?text" any part of it; a
        // second match is an error. Jobs made without job control have empty command texts, so a
        // name does not find them.
        bool contains = *s == '?';
        if (contains)
            s++;
        for (int i = 0; i < job_slots; i++) {
            ShellJob *j = job_table[i];
            if (!j)
                continue;
            const char *cmd = j->procs[0].command ? j->procs[0].command : "";
            bool match = contains ? strstr(cmd, s) != nullptr : strncmp(cmd, s, strlen(s)) == 0;
            if (match) {
                if (found)
                    sh_error("%s: ambiguous", job_text);
                found = j;
            }
        }
        if (!found)
            sh_error("%s: no such job", job_text);
    }
    if (need_control && !(found->flags & JOBF_CONTROLLED))
        sh_error("job %s not created under job control", job_text);
    return found;
}

// The mode bits: 1 prints only the first pid, 2 adds pids with one line per process, 8 writes to
// stderr; 4 is a filter applied by sh_jobs_report. Except with bit 1, a finished job is freed
// after its line, so the caller must not use it again.
void job_report(ShellJob *job, int mode)
{
    FILE *out = (mode & 8) ? stderr : stdout;
    if (mode & 1) {
        fprintf(out, "%d\n", int(job->procs[0].pid));
        return;
    }
    int number = job_number(job);
    char mark = job == job_order ? '+' : (job_order && job == job_order->prev_job ? '-' : ' ');
    std::string line = "[" + std::to_string(number) + "]" + mark + "  ";
    // For "[1]+  " this is 6, so the pids of later processes line up under the first one.
    const size_t pid_column = line.size();
    if (mode & 2)
        line += std::to_string(job->procs[0].pid) + " ";
    char state[48];
    if (job->state == JOB_RUNNING)
        snprintf(state, sizeof state, "Running");
    else if (job->state == JOB_STOPPED)
        status_text(job->stop_status, state, sizeof state, false);
    else
        status_text(job->procs[job->nprocs - 1].status, state, sizeof state, false);
    line += state;
    // The command starts at column 33.
    while (line.size() < 32)
        line.push_back(' ');
    line += job->procs[0].command ? job->procs[0].command : "";
    for (int k = 1; k < job->nprocs; k++) {
        if (mode & 2) {
            std::string more(pid_column, ' ');
            more += std::to_string(job->procs[k].pid) + " ";
            while (more.size() < 32)
                more.push_back(' ');
            line += "\n" + more;
            line += job->procs[k].command ? job->procs[k].command : "";
        } else {
            line += " | ";
            line += job->procs[k].command ? job->procs[k].command : "";
        }
    }
    fprintf(out, "%s\n", line.c_str());
    job->flags &= ~JOBF_CHANGED;
    if (job->state == JOB_DONE)
        sh_job_free(job);
}

}  // namespace

void sh_jobs_report(int mode)
{
    // Before a prompt the children are asked only when one of them sent
    // SIGCHLD since they were last asked.
    const bool prompt = mode & 8;
    if (!prompt || !g_sh->children_quiet || g_sh->signal_modes[SIGCHLD] != SIGMODE_CAUGHT) {
        // Set before reaping, so a child that ends meanwhile can still clear it and is not
        // overlooked at the next prompt.
        if (prompt)
            g_sh->children_quiet = 1;
        sh_reap_nonblocking();
    }
    // Walks by index because job_report may free the job and empty its slot.
    for (int i = 0; i < job_slots; i++) {
        ShellJob *j = job_table[i];
        if (j && (!(mode & 4) || (j->flags & JOBF_CHANGED)))
            job_report(j, mode);
    }
    fflush(stdout);
}

int sh_builtin_jobs(int, char **argv)
{
    int mode = 0;
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, "lp")) != 0)
        mode |= c == 'l' ? 2 : 1;
    char **args = sh_option_cursor;
    if (!*args) {
        sh_jobs_report(mode);
        return 0;
    }
    sh_reap_nonblocking();
    for (; *args; args++)
        job_report(job_find(*args, false), mode);
    return 0;
}

int sh_builtin_fg(int, char **argv)
{
    // One function serves both fg and bg, told apart by the first letter of the name. fg returns
    // inside the loop and so acts on its first argument only, while bg takes them all.
    const bool fg = argv[0][0] == 'f';
    char *current[2] = {const_cast<char *>("%+"), nullptr};
    char **args = argv[1] ? argv + 1 : current;
    int status = 0;
    for (; *args; args++) {
        ShellJob *job = job_find(*args, true);
        std::string text;
        for (int k = 0; k < job->nprocs; k++) {
            if (k)
                text += " | ";
            text += job->procs[k].command ? job->procs[k].command : "";
        }
        // The terminal changes hands before the listing, so a key typed
        // after it reaches the job.
        if (fg && job_control_on)
            tcsetpgrp(tty_fd, job->procs[0].pid);
        if (fg) {
            sh_out_printf("%s\n", text.c_str());
        } else {
            order_behind_stopped(job);
            sh_out_printf("[%d] %s\n", job_number(job), text.c_str());
        }
        fflush(stdout);
        killpg(job->procs[0].pid, SIGCONT);
        // Stopped processes count as running again, otherwise the next reaped status would make
        // record_status see the job as stopped. Those that already ended keep their status.
        for (int k = 0; k < job->nprocs; k++)
            if (job->procs[k].status != -1 && WIFSTOPPED(job->procs[k].status))
                job->procs[k].status = -1;
        job->state = JOB_RUNNING;
        if (fg)
            return sh_job_wait(job);
    }
    return status;
}

int sh_builtin_wait(int, char **argv)
{
    bool any = false;
    sh_option_scan_start(argv);
    int c;
    while ((c = sh_builtin_option(argv, "n")) != 0)
        any = true;
    char **args = sh_option_cursor;
    if (any) {
        // Returns the status of the first finished job in slot order that was not waited for yet,
        // and 127 when none is finished or running. A signal ends the wait with 128 plus its
        // number, such as 143 for SIGTERM.
        for (;;) {
            bool have = false;
            for (int i = 0; i < job_slots; i++) {
                ShellJob *j = job_table[i];
                if (!j)
                    continue;
                if (j->state == JOB_DONE && !(j->flags & JOBF_WAITED)) {
                    int status = sh_job_status(j);
                    sh_job_free(j);
                    return status;
                }
                if (j->state == JOB_RUNNING)
                    have = true;
            }
            if (!have)
                return 127;
            pid_t r = wait_block_or_signal();
            if (r == -2)
                return 128 + (g_sh->pending_signal ? g_sh->pending_signal : SIGINT);
            if (r == -1)
                return 127;
        }
    }
    if (!*args) {
        for (;;) {
            bool running = false;
            for (int i = 0; i < job_slots; i++) {
                ShellJob *j = job_table[i];
                if (!j)
                    continue;
                // A stopped job stays for fg and bg; under job control a
                // finished one stays for its notice.
                if (j->state == JOB_RUNNING)
                    running = true;
                else if (j->state == JOB_STOPPED || job_control_on)
                    j->flags |= JOBF_WAITED;
                else
                    sh_job_free(j);
            }
            if (!running)
                return 0;
            pid_t r = wait_block_or_signal();
            if (r == -2)
                return 128 + (g_sh->pending_signal ? g_sh->pending_signal : SIGINT);
            if (r == -1)
                return 0;
        }
    }
    int status = 127;
    for (; *args; args++) {
        ShellJob *job = nullptr;
        if ((*args)[0] == '%') {
            job = job_find(*args, false);
        } else {
            // A pid names a job by its last process, the one sh_fork left in last_bg_pid for a
            // background pipeline.
            pid_t pid = pid_t(atoi(*args));
            for (int i = 0; i < job_slots && !job; i++) {
                ShellJob *j = job_table[i];
                if (j && j->procs[j->nprocs - 1].pid == pid)
                    job = j;
            }
        }
        if (!job) {
            // An unknown job does not end the builtin; the result is that of the last argument.
            status = 127;
            continue;
        }
        while (job->state == JOB_RUNNING) {
            pid_t r = wait_block_or_signal();
            if (r == -2)
                return 128 + (g_sh->pending_signal ? g_sh->pending_signal : SIGINT);
            if (r == -1)
                break;
        }
        job->flags |= JOBF_WAITED;
        status = sh_job_status(job);
        if (job->state == JOB_DONE)
            sh_job_free(job);
    }
    return status;
}

int sh_builtin_kill(int argc, char **argv)
{
    StackMark mark;
    char **v = static_cast<char **>(sh_stack_alloc(sizeof(char *) * size_t(argc + 1)));
    for (int i = 0; i < argc; i++) {
        v[i] = argv[i];
        if (i > 0 && argv[i][0] == '%') {
            ShellJob *job = job_find(argv[i], false);
            std::string pids;
            // Leading blanks keep the ids from reading as options.
            if (job->flags & JOBF_CONTROLLED) {
                // A negative id signals the whole process group, so one number reaches every
                // process of the job.
                pids = " -" + std::to_string(job->procs[0].pid);
            } else {
                for (int k = 0; k < job->nprocs; k++) {
                    int s = job->procs[k].status;
                    // Processes that have ended are left out, since their pids may belong to
                    // others by now.
                    if (s == -1 || WIFSTOPPED(s))
                        pids += " " + std::to_string(job->procs[k].pid);
                }
            }
            // The text is copied to the shell's stack because pids is destroyed at the end of this
            // block, before the applet runs.
            v[i] = sh_stack_dup(pids.c_str());
        }
    }
    v[argc] = nullptr;
    return applet_run_entry_in_process(kill_applet, -1, v, true);
}
