/* Runs one command with its standard input and output redirected and
 * prints "<wall nanoseconds> <peak RSS KiB> <exit status> <CPU microseconds>
 * (user and system time)> <system CPU microseconds>".  The child is
 * forked from this small static program, so the peak resident size is the
 * command's own (a child forked from a large process would count the
 * parent's pages it shared before exec).  A STDIN written "|FILE" comes
 * through a pipe that another child fills from FILE; only the command's
 * own CPU time is counted. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: launch STDIN STDOUT PROGRAM [ARG]...\n");
        return 2;
    }
    const int piped = argv[1][0] == '|';
    int in = open(argv[1] + piped, O_RDONLY);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
        perror("open");
        return 2;
    }
    pid_t feeder = -1;
    if (piped) {
        int p[2];
        if (pipe(p) != 0) {
            perror("pipe");
            return 2;
        }
        feeder = fork();
        if (feeder == 0) {
            static char block[1 << 17];
            close(p[0]);
            ssize_t got;
            while ((got = read(in, block, sizeof block)) > 0)
                for (ssize_t done = 0, w; done < got; done += w)
                    if ((w = write(p[1], block + done, (size_t)(got - done))) <= 0)
                        _exit(0);
            _exit(0);
        }
        close(p[1]);
        close(in);
        in = p[0];
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        execv(argv[3], argv + 3);
        _exit(127);
    }
    int status;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (feeder > 0) {
        close(in);
        waitpid(feeder, NULL, 0);
    }
    long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
    long long cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL +
                    ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    long long sys = ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec;
    printf("%lld %ld %d %lld %lld\n", ns, ru.ru_maxrss,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), cpu, sys);
    return 0;
}
