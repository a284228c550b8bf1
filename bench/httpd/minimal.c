/* The yardstick for httpd's speed: a static server of the same design at
 * its smallest.  It accepts, forks a child for every connection; the child
 * reads the request, writes a fixed answer with a 1 KiB body and exits.
 *
 *   minimal PORT          (listens on 127.0.0.1) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: minimal PORT\n");
        return 2;
    }
    static char answer[4096];
    int head = snprintf(answer, sizeof answer,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: 1024\r\nConnection: close\r\n\r\n");
    memset(answer + head, 'x', 1024);
    const size_t length = (size_t)head + 1024;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(listener, 9) != 0) {
        perror("minimal");
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        if (fork() != 0) {
            close(fd);
            continue;
        }
        close(listener);
        char request[4096];
        size_t got = 0;
        /* The request ends with an empty line. */
        while (got < sizeof request - 1) {
            ssize_t n = read(fd, request + got, sizeof request - 1 - got);
            if (n <= 0)
                break;
            got += (size_t)n;
            request[got] = '\0';
            if (strstr(request, "\r\n\r\n"))
                break;
        }
        if (write(fd, answer, length) < 0)
            _exit(1);
        _exit(0);
    }
}
