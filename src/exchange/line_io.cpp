/*
 * Both waits work out the time left from a fixed deadline on each pass, so repeated interruptions
 * by signals cannot lengthen them.
 */
#include "line_io.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "errors.h"

namespace line {

namespace {

// Splits nanoseconds for ppoll: 1500000000 becomes 1 s and 500000000 ns. ns must not be negative.
struct timespec span(Nanos ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

}  // namespace

short wait(int fd, short events, Nanos deadline, const char* path, Nanos t) {
    struct pollfd entry = {fd, events, 0};
    for (bool first = true;; first = false) {
        Nanos left = deadline - (first ? t : now());
        // A deadline already passed still polls once without waiting, so events that are ready get
        // reported.
        if (left <= 0)
            left = 0;
        struct timespec ts = span(left);
        int ready = ::ppoll(&entry, 1, &ts, nullptr);
        if (ready > 0)
            return entry.revents;
        if (ready == 0)
            return 0;
        if (errno != EINTR) {
            int error = errno;
            throw link_error::ErrFatal(std::strerror(error), error, path);
        }
    }
}

void sleep_until(Nanos deadline) {
    for (;;) {
        Nanos left = deadline - now();
        if (left <= 0)
            return;
        struct timespec ts = span(left);
        ::ppoll(nullptr, 0, &ts, nullptr);
    }
}

}  // namespace line
