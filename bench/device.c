/* A device that answers at once, for the exchange benchmark.
 *
 *     device exchange     answers every request frame as soon as its END
 *                         arrives: command 0x10 with a 2-byte data reply
 *                         (a word), command 0x16 with a 31-byte data reply,
 *                         anything else with the signal ACK (0x87)
 *     device stream       writes full stream frames (62 samples, 128 bytes
 *                         on the line) as fast as the other side takes them
 *     device tcp          the exchange device on TCP, as a serial device
 *                         server offers a bus: listens on 127.0.0.1 (a free
 *                         port), prints socket://127.0.0.1:PORT and answers
 *                         one client at a time
 *
 * It opens a pseudo-terminal, sets both sides raw, prints the path of the
 * terminal side on the first line of standard output and serves until it is
 * killed.  It keeps the terminal side open itself, so that what it writes
 * waits in the input queue whoever opens the path.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

enum { END = 0xC0, ESC = 0xDB, ESC_END = 0xDC, ESC_ESC = 0xDD, ACK = 0x87 };
enum { ASK_WORD = 0x10, ASK_DATA = 0x16 };

static unsigned char crc8(const unsigned char *data, size_t len)
{
    unsigned char c = 0;
    for (size_t i = 0; i < len; ++i) {
        c ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            c = (unsigned char)((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

/* payload, its CRC, escaped, then END; returns the length written to out */
static size_t frame(const unsigned char *payload, size_t len, unsigned char *out)
{
    size_t n = 0;
    unsigned char c = crc8(payload, len);
    for (size_t i = 0; i <= len; ++i) {
        unsigned char b = i < len ? payload[i] : c;
        if (b == END) {
            out[n++] = ESC;
            out[n++] = ESC_END;
        } else if (b == ESC) {
            out[n++] = ESC;
            out[n++] = ESC_ESC;
        } else {
            out[n++] = b;
        }
    }
    out[n++] = END;
    return n;
}

static void die(const char *what)
{
    perror(what);
    exit(1);
}

static void write_all(int fd, const unsigned char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("write");
        }
        data += n;
        len -= (size_t)n;
    }
}

static void set_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) < 0)
        die("tcgetattr");
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) < 0)
        die("tcsetattr");
}

/* A data reply: header 01 02, then count data bytes that need no escaping. */
static size_t data_reply(size_t count, unsigned char *out)
{
    unsigned char payload[2 + 124];
    payload[0] = 0x01;
    payload[1] = 0x02;
    for (size_t i = 0; i < count; ++i)
        payload[2 + i] = (unsigned char)(0x20 + i);
    return frame(payload, 2 + count, out);
}

/* Answers the requests read from master until it reaches end of file (a
 * network client that went away; a terminal has none). */
static void serve_exchanges(int master)
{
    unsigned char word[16], data[80], ack[2] = {ACK, END};
    size_t word_len = data_reply(2, word), data_len = data_reply(31, data);
    unsigned char in[4096];
    size_t position = 0; /* bytes of the current request frame so far */
    int command = -1;
    for (;;) {
        ssize_t got = read(master, in, sizeof in);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EIO) { /* nobody holds the terminal side */
            usleep(1000);
            continue;
        }
        if (got == 0)
            return;
        if (got < 0)
            die("read");
        for (ssize_t i = 0; i < got; ++i) {
            if (in[i] != END) {
                if (position == 1)
                    command = in[i];
                ++position;
                continue;
            }
            if (position == 0)
                continue; /* an END ahead of a frame */
            if (command == ASK_WORD)
                write_all(master, word, word_len);
            else if (command == ASK_DATA)
                write_all(master, data, data_len);
            else
                write_all(master, ack, sizeof ack);
            position = 0;
            command = -1;
        }
    }
}

/* Four frames, one per sequence number: tag 5, 62 samples, nothing to escape,
 * so each is exactly 128 bytes on the line. */
static void serve_stream(int master)
{
    unsigned char frames[4][130];
    size_t lengths[4];
    for (int s = 0; s < 4; ++s) {
        unsigned char payload[2 + 124];
        payload[0] = (unsigned char)(s << 5 | 5);
        for (int i = 0; i < 124; ++i)
            payload[2 + i] = (unsigned char)(0x30 + (i * 7 + s) % 0x50);
        /* pick the second byte so that the CRC needs no escape */
        for (payload[1] = 0;; ++payload[1]) {
            unsigned char c = crc8(payload, sizeof payload);
            if (c != END && c != ESC)
                break;
        }
        lengths[s] = frame(payload, sizeof payload, frames[s]);
        if (lengths[s] != 128) {
            fprintf(stderr, "stream frame of %zu bytes\n", lengths[s]);
            exit(1);
        }
    }
    for (unsigned long n = 0;; ++n)
        write_all(master, frames[n & 3], lengths[n & 3]);
}

static void serve_tcp(void)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        die("socket");
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, (struct sockaddr *)&address, sizeof address) < 0 || listen(listener, 1) < 0 ||
        getsockname(listener, (struct sockaddr *)&address, &size) < 0)
        die("listen");
    printf("socket://127.0.0.1:%d\n", ntohs(address.sin_port));
    fflush(stdout);
    for (;;) {
        int client = accept(listener, NULL, NULL);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            die("accept");
        }
        int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve_exchanges(client);
        close(client);
    }
}

int main(int argc, char **argv)
{
    if (argc != 2 || (strcmp(argv[1], "exchange") != 0 && strcmp(argv[1], "stream") != 0 &&
                      strcmp(argv[1], "tcp") != 0)) {
        fprintf(stderr, "usage: device exchange|stream|tcp\n");
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM); /* never outlive the benchmark */
    if (strcmp(argv[1], "tcp") == 0) {
        serve_tcp();
        return 0;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        die("posix_openpt");
    const char *path = ptsname(master);
    if (!path)
        die("ptsname");
    int terminal = open(path, O_RDWR | O_NOCTTY);
    if (terminal < 0)
        die(path);
    set_raw(terminal);
    set_raw(master);
    printf("%s\n", path);
    fflush(stdout);
    if (strcmp(argv[1], "exchange") == 0)
        serve_exchanges(master);
    else
        serve_stream(master);
    return 0;
}
