// telnet: the Telnet client.  Copies the keyboard to the connection and the
// connection to the screen, answers the server's option requests (ECHO,
// SGA, terminal type, window size, the user name through NEW-ENVIRON), and
// keeps the terminal cooked (line mode) or raw (character mode) according
// to whether the server echoes.  ^] in character mode, ^C in line mode,
// opens a small local menu.
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applet.h"
#include "fdio.h"
#include "messages.h"
#include "options.h"
#include "signals.h"
#include "sockaddr.h"
#include "telnet.h"
#include "tty.h"
#include "wrappers.h"

namespace {

// Runs a Telnet session from one poll loop over the keyboard and the connection. Keyboard bytes
// leave through send_keyboard; received bytes pass through the state machine in handle_net_input,
// which keeps the data for the screen and queues answers to option commands, and the loop flushes
// that queue after each block. The parts share g_tn, where options holds what is agreed with the
// server and mode what the terminal was last set to; switch_terminal_mode brings the second in
// line with the first.
constexpr char OPTIONS[] = "al:";
enum : OptionMask {
    OPT_AUTO_LOGIN = opt_bit(OPTIONS, 'a'),
    OPT_USER = opt_bit(OPTIONS, 'l'),
};

using namespace telnet_proto;
constexpr unsigned char ESCAPE_BYTE = 0x1d;  // ^]

// The socket is moved to this number at startup, so the functions below can write to it without
// being handed a descriptor.
constexpr int NET_FD = 3;
constexpr size_t QUEUE_SIZE = 128;

// The state lives in g_tn between reads, so a command split over two blocks is taken up where it
// stopped.
enum ProtocolState : uint8_t {
    TS_DATA = 0,       // plain data, fast path allowed
    TS_COPY = 1,       // data inside a buffer that needs the state machine
    TS_IAC = 2,        // after IAC
    TS_OPTION = 3,     // after IAC WILL/WONT/DO/DONT
    TS_SUB = 4,        // inside a subnegotiation
    TS_SUB_IAC = 5,    // after IAC inside a subnegotiation
    TS_CR = 6,         // after CR
};

// options is a set of bits, mode a single value. MODE_UNSET equals neither real mode, so storing
// it makes the next switch_terminal_mode act instead of returning early.
enum : uint8_t { SERVER_ECHOES = 1, SGA_ON = 2 };
enum : uint8_t { MODE_UNSET = 0, MODE_CHARACTER = 1, MODE_LINE = 2 };

struct TelnetState {
    uint8_t state;
    uint8_t command;     // last WILL/WONT/DO/DONT
    bool sub_first;      // the next subnegotiation byte names its option
    uint8_t options;
    uint8_t mode;
    bool stdin_tty;
    struct termios saved;
    struct termios raw;
    int width, height;
    const char *term;
    const char *user;
    size_t queued;
    unsigned char queue[QUEUE_SIZE];
    unsigned char input[128];
};

TelnetState g_tn;
// The menu reads, writes and may exit, so the handler only leaves this mark and the main loop
// opens the menu.
volatile sig_atomic_t g_interrupted;

void note_interrupt(int)
{
    g_interrupted = 1;
}

void write_text(const char *text)
{
    fd_write_all(STDOUT_FILENO, text, strlen(text));
}

// Without a terminal on standard input saved is never filled in, so it must not be applied.
// TCSADRAIN lets written output drain before the change.
void terminal_cooked()
{
    if (g_tn.stdin_tty)
        tcsetattr(STDIN_FILENO, TCSADRAIN, &g_tn.saved);
}

void terminal_raw()
{
    if (g_tn.stdin_tty)
        tcsetattr(STDIN_FILENO, TCSADRAIN, &g_tn.raw);
}

// Terminal settings outlast the process, so raw mode has to be undone before exit.
[[noreturn]] void finish(int status)
{
    terminal_cooked();
    exit(status);
}

void flush_queue()
{
    if (g_tn.queued)
        sock_write_all(NET_FD, g_tn.queue, g_tn.queued);
    g_tn.queued = 0;
}

// A full queue is sent before the byte is stored, so an answer longer than the queue goes out in
// pieces and loses nothing.
void queue_byte(unsigned char byte)
{
    if (g_tn.queued == QUEUE_SIZE)
        flush_queue();
    g_tn.queue[g_tn.queued++] = byte;
}

void queue_command(unsigned char command, unsigned char option)
{
    queue_byte(IAC);
    queue_byte(command);
    queue_byte(option);
}

// A subnegotiation data byte: 255 goes twice.
void queue_sub_byte(unsigned char byte)
{
    queue_byte(byte);
    if (byte == IAC)
        queue_byte(IAC);
}

void queue_sub_text(const char *text)
{
    while (*text)
        queue_sub_byte(static_cast<unsigned char>(*text++));
}

// Goes through queue_byte because queue_sub_byte would double the 255 and turn the end mark into
// data.
void queue_sub_end()
{
    queue_byte(IAC);
    queue_byte(SE);
}

// Puts the terminal in the mode the server's echoing asks for.
void switch_terminal_mode()
{
    if (!g_tn.stdin_tty)
        return;
    const char *name;
    char escape;
    if (g_tn.options & SERVER_ECHOES) {
        if (g_tn.mode == MODE_CHARACTER)
            return;
        g_tn.mode = MODE_CHARACTER;
        name = "character";
        escape = ']';
        terminal_raw();
    } else {
        if (g_tn.mode == MODE_LINE)
            return;
        g_tn.mode = MODE_LINE;
        name = "line";
        escape = 'C';
        terminal_cooked();
    }
    char text[80];
    snprintf(text, sizeof(text), "\r\nEntering %s mode\r\nEscape character is '^%c'.\r\n", name,
             escape);
    write_text(text);
}

// Only a change of state is answered; a repeated WILL or WONT returns early, which keeps the two
// sides from acknowledging each other without end.
void handle_echo(unsigned char command)
{
    if (command == DO) {
        queue_command(WONT, OPTION_ECHO);
        return;
    }
    if (command != WILL && command != WONT)
        return;
    const bool wanted = command == WILL;
    if (wanted == bool(g_tn.options & SERVER_ECHOES))
        return;
    // In line mode we keep echoing ourselves.
    if (g_tn.mode != MODE_LINE)
        g_tn.options ^= SERVER_ECHOES;
    // In line mode the bit stayed clear, so a WILL is refused with DONT. Otherwise the flipped bit
    // gives DO for WILL and DONT for WONT.
    queue_command(g_tn.options & SERVER_ECHOES ? DO : DONT, OPTION_ECHO);
    switch_terminal_mode();
    write_text("\r\n");
}

void handle_sga(unsigned char command)
{
    if (command != WILL && command != WONT)
        return;
    if ((command == WILL) == bool(g_tn.options & SGA_ON))
        return;
    g_tn.options ^= SGA_ON;
    queue_command(g_tn.options & SGA_ON ? DO : DONT, OPTION_SGA);
}

void handle_option(unsigned char command, unsigned char option)
{
    switch (option) {
    case OPTION_ECHO:
        handle_echo(command);
        return;
    case OPTION_SGA:
        handle_sga(command);
        return;
    case OPTION_TTYPE:
        // Agreeing sends no name yet; that waits for the server's subnegotiation, which tests the
        // same term pointer.
        if (command == DO)
            queue_command(g_tn.term ? WILL : WONT, OPTION_TTYPE);
        return;
    case OPTION_NAWS:
        if (command == DO) {
            // The size follows the agreement at once, high byte first: 300 columns go out as 1 and
            // 44.
            queue_command(WILL, OPTION_NAWS);
            queue_byte(IAC);
            queue_byte(SB);
            queue_byte(OPTION_NAWS);
            queue_sub_byte(uint8_t(g_tn.width >> 8));
            queue_sub_byte(uint8_t(g_tn.width));
            queue_sub_byte(uint8_t(g_tn.height >> 8));
            queue_sub_byte(uint8_t(g_tn.height));
            queue_sub_end();
        }
        return;
    case OPTION_NEW_ENVIRON:
        if (command == DO)
            queue_command(g_tn.user ? WILL : WONT, OPTION_NEW_ENVIRON);
        return;
    default:
        // Other options are refused. WONT and DONT need no answer, because the option is already
        // off.
        if (command == WILL)
            queue_command(DONT, option);
        else if (command == DO)
            queue_command(WONT, option);
        return;
    }
}

// The first byte of a subnegotiation: the server asks for our terminal
// type or our environment.
void handle_subnegotiation(unsigned char option)
{
    if (option == OPTION_TTYPE && g_tn.term) {
        queue_byte(IAC);
        queue_byte(SB);
        queue_byte(OPTION_TTYPE);
        queue_byte(0);  // IS
        queue_sub_text(g_tn.term);
        queue_sub_end();
    } else if (option == OPTION_NEW_ENVIRON && g_tn.user) {
        queue_byte(IAC);
        queue_byte(SB);
        queue_byte(OPTION_NEW_ENVIRON);
        queue_byte(0);  // IS
        queue_byte(0);  // VAR
        queue_sub_text("USER");
        queue_byte(1);  // VALUE
        queue_sub_text(g_tn.user);
        queue_sub_end();
    }
}

// Runs the connection's bytes through the protocol; the data bytes are
// written to standard output afterwards.
void handle_net_input(unsigned char *buffer, size_t length)
{
    // The shortcut needs TS_DATA as well as a plain block: after a CR or inside a command, the
    // first byte here may not be data.
    if (g_tn.state == TS_DATA && !memchr(buffer, IAC, length) && !memchr(buffer, '\r', length)) {
        fd_write_all(STDOUT_FILENO, buffer, length);
        return;
    }
    // Data is compacted in place. Each byte read stores at most one, so kept never passes i: 'a'
    // 255 255 'b' becomes 'a' 255 'b'.
    size_t kept = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = buffer[i];
        switch (g_tn.state) {
        case TS_CR:
            // The CR itself was already kept. A zero after it is padding and is dropped; any other
            // byte falls through and may be an IAC.
            g_tn.state = TS_COPY;
            if (byte == 0)
                break;
            [[fallthrough]];
        case TS_DATA:
        case TS_COPY:
            if (byte == IAC) {
                g_tn.state = TS_IAC;
                break;
            }
            buffer[kept++] = byte;
            g_tn.state = byte == '\r' ? TS_CR : TS_COPY;
            break;
        case TS_IAC:
            if (byte == IAC) {
                buffer[kept++] = byte;
                g_tn.state = TS_COPY;
            } else if (byte == SB) {
                g_tn.state = TS_SUB;
                g_tn.sub_first = true;
            } else if (byte >= WILL) {
                // WILL, WONT, DO and DONT are 251 to 254, and 255 was handled above, so just these
                // four get here and wait for their option byte.
                g_tn.command = byte;
                g_tn.state = TS_OPTION;
            } else {
                g_tn.state = TS_COPY;
            }
            break;
        case TS_OPTION:
            handle_option(g_tn.command, byte);
            g_tn.state = TS_COPY;
            break;
        case TS_SUB:
            if (byte == IAC) {
                g_tn.state = TS_SUB_IAC;
                break;
            }
            // The answer is queued as soon as the option byte arrives; the remaining bytes are
            // skipped up to IAC SE.
            if (g_tn.sub_first)
                handle_subnegotiation(byte);
            g_tn.sub_first = false;
            break;
        case TS_SUB_IAC:
            g_tn.state = byte == SE ? TS_COPY : TS_SUB;
            g_tn.sub_first = false;
            break;
        }
    }
    // Only a block that ended in plain data allows the shortcut next time; a pending CR or command
    // keeps its state.
    if (g_tn.state == TS_COPY)
        g_tn.state = TS_DATA;
    if (kept)
        fd_write_all(STDOUT_FILENO, buffer, kept);
}

// Works for both modes: from remembers the mode at entry, and a choice that would not change it
// falls through to "continuing...".
void escape_menu()
{
    const uint8_t from = g_tn.mode;
    // Raw mode lets a single key be read without Enter.
    if (from == MODE_LINE)
        terminal_raw();
    write_text("\r\nConsole escape. Commands are:\r\n\n"
               " l\tgo to line mode\r\n"
               " c\tgo to character mode\r\n"
               " z\tsuspend telnet\r\n"
               " e\texit telnet\r\n");
    unsigned char key;
    if (fd_read_retry(STDIN_FILENO, &key, 1) != 1)
        finish(1);
    switch (key) {
    case 'c':
        if (from != MODE_LINE)
            break;
        g_tn.mode = MODE_UNSET;
        // Both bits are set before the server is asked, so its WILL replies match the recorded
        // state and cause no second answer.
        g_tn.options |= SERVER_ECHOES | SGA_ON;
        switch_terminal_mode();
        queue_command(DO, OPTION_ECHO);
        queue_command(DO, OPTION_SGA);
        flush_queue();
        return;
    case 'l':
        if (from != MODE_CHARACTER)
            break;
        g_tn.mode = MODE_UNSET;
        // Clearing the bits first makes the server's WONT replies count as no change.
        g_tn.options &= uint8_t(~(SERVER_ECHOES | SGA_ON));
        switch_terminal_mode();
        queue_command(DONT, OPTION_ECHO);
        queue_command(DONT, OPTION_SGA);
        flush_queue();
        return;
    case 'e':
        finish(0);
    case 'z':
        terminal_cooked();
        // Process 0 means the whole process group, so other processes of the same job stop too.
        // Work resumes here when the job is continued, and raw mode is set again.
        kill(0, SIGTSTP);
        terminal_raw();
        break;
    default:
        break;
    }
    write_text("continuing...\r\n");
    if (from == MODE_LINE)
        terminal_cooked();
}

// Keyboard bytes to the connection: Enter as CR LF, 255 twice.
void send_keyboard(const unsigned char *data, size_t length)
{
    // A block holding ^] opens the menu in either mode, and none of that block is sent.
    if (memchr(data, ESCAPE_BYTE, length)) {
        escape_menu();
        return;
    }
    // A byte becomes at most two, so length must not exceed the size of g_tn.input.
    unsigned char out[2 * sizeof(g_tn.input)];
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = data[i];
        if (byte == '\r' || byte == '\n') {
            out[n++] = '\r';
            out[n++] = '\n';
        } else {
            out[n++] = byte;
            if (byte == IAC)
                out[n++] = IAC;
        }
    }
    sock_write_all(NET_FD, out, n);
}

}  // namespace

int telnet_applet(int, char **argv)
{
    g_tn = TelnetState{};
    g_interrupted = 0;
    g_tn.term = getenv("TERM");
    g_tn.stdin_tty = isatty(STDIN_FILENO);
    if (g_tn.stdin_tty) {
        tcgetattr(STDIN_FILENO, &g_tn.saved);
        g_tn.raw = g_tn.saved;
        cfmakeraw(&g_tn.raw);
    }
    const char *user = nullptr;
    const OptionMask options = opt_parse_argv(argv, OPTIONS, &user);
    if (options & OPT_AUTO_LOGIN)
        g_tn.user = getenv("USER");
    // Comes after the environment lookup, so a name given with -l wins over -a.
    if (options & OPT_USER)
        g_tn.user = user;
    argv += optind;
    if (!argv[0] || (argv[1] && argv[2]))
        applet_print_usage_exit();
    const int port = sock_port_from_text(argv[1], "tcp", 23);
    const int fd = sock_stream_connected_or_die(argv[0], port);
    if (fd != NET_FD)
        fd_move_or_die(fd, NET_FD);
    char text[300];
    snprintf(text, sizeof(text), "Connected to %s\n", argv[0]);
    write_text(text);
    sock_enable_keepalive(NET_FD);
    // The window size answer reads these fields, so they are filled before the first server byte
    // is handled.
    tty_get_size(STDIN_FILENO, &g_tn.width, &g_tn.height);
    // SIGINT gets through only while the loop waits, so a ^C that comes
    // while it works is seen before the next wait.
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sig_block_one(SIGINT);
    sig_set_handler_interrupting(SIGINT, note_interrupt);

    struct pollfd watch[2] = {{STDIN_FILENO, POLLIN, 0}, {NET_FD, POLLIN, 0}};
    for (;;) {
        if (g_interrupted) {
            g_interrupted = 0;
            escape_menu();
            continue;
        }
        // Swapping the mask and waiting are one atomic step, so a pending SIGINT ends the wait at
        // once and the top of the loop sees the mark.
        if (ppoll(watch, 2, nullptr, &wait_mask) < 0) {
            if (errno == EINTR && !g_interrupted)
                sleep(1);
            continue;
        }
        // Hang-ups and errors set revents too; the read then reports them as end of input or
        // failure.
        if (watch[0].revents) {
            const ssize_t n = read(STDIN_FILENO, g_tn.input, sizeof(g_tn.input));
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                finish(0);
            }
            send_keyboard(g_tn.input, size_t(n));
        }
        if (watch[1].revents) {
            // The buffer can be reused because the keyboard bytes in it were already sent or
            // dropped above.
            const ssize_t n = read(NET_FD, g_tn.input, sizeof(g_tn.input));
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                write_text("Connection closed by foreign host\r\n");
                finish(1);
            }
            handle_net_input(g_tn.input, size_t(n));
            // Sends the answers queued for this block before the next wait; otherwise the server
            // could be left waiting for them.
            flush_queue();
        }
    }
}
