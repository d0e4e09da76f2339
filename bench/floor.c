/* The system-call floor of an exchange, for the exchange benchmark.
 *
 *     floor EXCHANGE_PATH STREAM_PATH [socket://127.0.0.1:PORT]
 *
 * Opens both terminals raw (VMIN = VTIME = 0, as the library does) and reads
 * commands from standard input, one a line, answering each with one line of
 * JSON:
 *
 *     exchange N HEX   N exchanges of the request frame HEX (already framed):
 *                      tcflush(TCIFLUSH), write, the driver's output queue
 *                      asked for (TIOCOUTQ, the library's bound on the
 *                      drain), tcdrain, then poll (10 ms) and read until an
 *                      END arrives; no decoding
 *     tcp N HEX        N exchanges of the frame HEX on the TCP connection to
 *                      the URL: stale input dropped (FIONREAD, and a read
 *                      of what it counts), write, the kernel told to
 *                      acknowledge what comes at once (TCP_QUICKACK: a
 *                      server with Nagle's algorithm on would otherwise
 *                      hold a reply's rest for our delayed ACK), then poll
 *                      (100 ms) and read until an END arrives; no decoding
 *     stream N         N stream frames: read (at most what a 128-byte buffer
 *                      holds) until an END, per frame; no decoding
 *     rss              the resident size
 *
 * Each block answers {"calls", "user", "sys", "wall", "failed", "rss"}: the
 * user and system CPU seconds of this process and the wall seconds that the
 * block took, how many exchanges met 10 ms of silence (failed), and the resident size
 * in bytes after the block.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { END = 0xC0, BUFFER = 128, SILENCE_MS = 10, NETWORK_SILENCE_MS = 100 };

static void die(const char *what)
{
    perror(what);
    exit(1);
}

static int open_raw(const char *path)
{
    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0)
        die(path);
    struct termios t;
    if (tcgetattr(fd, &t) < 0)
        die("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) < 0)
        die("tcsetattr");
    return fd;
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + tv.tv_usec / 1e6; }

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static long rss_bytes(void)
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(f);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

static int connect_tcp(const char *url)
{
    int port = 0;
    if (sscanf(url, "socket://127.0.0.1:%d", &port) != 1) {
        fprintf(stderr, "floor: not a socket://127.0.0.1:PORT URL: %s\n", url);
        exit(2);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) < 0)
        die(url);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

static int collect(int fd, int silence_ms);

/* One exchange; returns 0 on a reply, 1 on silence. */
static int exchange(int fd, const unsigned char *frame, size_t len)
{
    if (tcflush(fd, TCIFLUSH) < 0)
        die("tcflush");
    if (write(fd, frame, len) != (ssize_t)len)
        die("write");
    /* The library asks how much the driver still holds before it drains,
     * so that a line that takes no output cannot hold the call. */
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) < 0)
        die("TIOCOUTQ");
    if (tcdrain(fd) < 0)
        die("tcdrain");
    return collect(fd, SILENCE_MS);
}

/* The same on a TCP connection: stale input is read and dropped, nothing
 * to drain, and our ACKs must not wait. */
static int exchange_tcp(int fd, const unsigned char *frame, size_t len)
{
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) < 0)
        die("ioctl");
    while (queued > 0) {
        unsigned char scrap[4096];
        ssize_t got = read(fd, scrap, (size_t)queued < sizeof scrap ? (size_t)queued : sizeof scrap);
        if (got <= 0)
            die("read");
        queued -= (int)got;
    }
    if (write(fd, frame, len) != (ssize_t)len)
        die("write");
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) < 0)
        die("setsockopt");
    return collect(fd, NETWORK_SILENCE_MS);
}

/* Reads the reply until its END; returns 0 on a reply, 1 on silence. */
static int collect(int fd, int silence_ms)
{
    unsigned char buffer[BUFFER];
    size_t kept = 0;
    struct pollfd entry = {fd, POLLIN, 0};
    for (;;) {
        int ready = poll(&entry, 1, silence_ms);
        if (ready < 0)
            die("poll");
        if (ready == 0)
            return 1;
        ssize_t got = read(fd, buffer + kept, BUFFER - kept);
        if (got <= 0)
            die("read");
        if (memchr(buffer + kept, END, (size_t)got))
            return 0;
        kept += (size_t)got;
        if (kept == BUFFER)
            return 0;
    }
}

/* The stream's bytes survive from frame to frame, as in the library's reader. */
static unsigned char stream[BUFFER];
static size_t pending;

static void stream_frame(int fd)
{
    struct pollfd entry = {fd, POLLIN, 0};
    for (;;) {
        ssize_t got = read(fd, stream + pending, BUFFER - pending);
        if (got > 0)
            pending += (size_t)got;
        else if (poll(&entry, 1, 1000) < 0)
            die("poll");
        unsigned char *end = pending > 1 ? memchr(stream + 1, END, pending - 1) : NULL;
        if (end) {
            size_t used = (size_t)(end - stream) + 1;
            pending -= used;
            memmove(stream, stream + used, pending);
            return;
        }
        if (pending == BUFFER)
            pending = 0; /* noise */
    }
}

static size_t parse_hex(const char *hex, unsigned char *out, size_t room)
{
    size_t n = 0;
    unsigned int byte;
    while (n < room && sscanf(hex + 2 * n, "%2x", &byte) == 1)
        out[n++] = (unsigned char)byte;
    return n;
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: floor EXCHANGE_PATH STREAM_PATH [socket://127.0.0.1:PORT]\n");
        return 2;
    }
    int fd = open_raw(argv[1]);
    int stream_fd = open_raw(argv[2]);
    int tcp_fd = argc == 4 ? connect_tcp(argv[3]) : -1;
    char line[1024], hex[600];
    while (fgets(line, sizeof line, stdin)) {
        long calls = 0;
        int failed = 0;
        unsigned char frame[300];
        size_t len = 0;
        int tcp = 0;
        if (sscanf(line, "exchange %ld %599s", &calls, hex) == 2) {
            len = parse_hex(hex, frame, sizeof frame);
        } else if (tcp_fd >= 0 && sscanf(line, "tcp %ld %599s", &calls, hex) == 2) {
            len = parse_hex(hex, frame, sizeof frame);
            tcp = 1;
        } else if (sscanf(line, "stream %ld", &calls) == 1) {
            len = 0;
        } else if (strncmp(line, "rss", 3) == 0) {
            printf("{\"rss\": %ld}\n", rss_bytes());
            fflush(stdout);
            continue;
        } else {
            fprintf(stderr, "floor: unknown command: %s", line);
            return 2;
        }
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        double start = now();
        for (long i = 0; i < calls; ++i) {
            if (tcp)
                failed += exchange_tcp(tcp_fd, frame, len);
            else if (len)
                failed += exchange(fd, frame, len);
            else
                stream_frame(stream_fd);
        }
        double wall = now() - start;
        getrusage(RUSAGE_SELF, &after);
        printf("{\"calls\": %ld, \"user\": %.6f, \"sys\": %.6f, \"wall\": %.6f, "
               "\"failed\": %d, \"rss\": %ld}\n",
               calls, seconds(after.ru_utime) - seconds(before.ru_utime),
               seconds(after.ru_stime) - seconds(before.ru_stime), wall, failed, rss_bytes());
        fflush(stdout);
    }
    return 0;
}
