// The readers of an FTP server's replies that ftpget, ftpput and wget
// share, and the sending of ftpget's and ftpput's commands.
#include "net/ftp.h"

#include <cstring>

#include "fdio.h"
#include "messages.h"
#include "numbers.h"

bool ftp_read_line(FILE *stream, char *line, size_t size, bool (*again)(FILE *))
{
    size_t n = 0;
    bool any = false;
    for (;;) {
        const int c = getc(stream);
        if (c == EOF) {
            if (ferror(stream) && again && again(stream)) {
                clearerr(stream);
                continue;
            }
            break;
        }
        any = true;
        if (n + 1 < size)  // size is at least 1
            line[n++] = char(c);
        if (c == '\n')
            break;
    }
    if (!any)
        return false;  // the buffer keeps what it held
    line[n] = 0;
    return true;
}

void ftp_send_line(FILE *control, const char *line)
{
    const size_t length = strlen(line);
    if (sock_write_all(fileno(control), line, length) != ssize_t(length))
        msg_die_errno_text("write error");
}

int ftp_reply_code(const char *line)
{
    for (int i = 0; i < 3; i++)
        if (!(line[i] >= '0' && line[i] <= '9'))
            return -1;
    if (line[3] != ' ')
        return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

int ftp_passive_port_parse(char *line)
{
    if (line[0] == 0 || line[1] == 0 || line[2] != '7') {
        // Extended reply: "... (|||port|)".
        // The number is read where it stands, whatever its length (leading
        // zeros included).
        char *last = strrchr(line, '|');
        if (!last)
            return -1;
        *last = 0;
        char *before = strrchr(line, '|');
        int port = -1;
        if (before)
            port = int(num_parse_u32_range_or_die(before + 1, 0, 65535));
        *last = '|';
        return port;
    }
    char *end = strchr(line, ')');
    if (!end)
        end = strchr(line, '\r');
    if (!end)
        end = strchr(line, '\n');
    if (end)
        *end = 0;
    char *low = strrchr(line, ',');
    if (!low)
        return -1;
    *low = 0;
    char *high = strrchr(line, ',');
    if (!high)
        return -1;
    const unsigned low_value = num_parse_u32_range_or_die(low + 1, 0, 255);
    const unsigned high_value = num_parse_u32_range_or_die(high + 1, 0, 255);
    return int(high_value * 256 + low_value);
}
