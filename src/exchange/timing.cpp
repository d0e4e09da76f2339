#include "timing.h"

#include <time.h>

namespace line {

Nanos now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Nanos transmit_time(unsigned long bytes, int rate) {
    return static_cast<Nanos>(bytes) * 12 * 1000000000 / (rate > 0 ? rate : 115200);
}

std::size_t bytes_in(Nanos span, int rate) {
    if (span <= 0 || rate <= 0)
        return 0;
    // Whole bytes per second first: no overflow for any span a call may take.
    const Nanos per_second = rate / 10;
    return static_cast<std::size_t>((span / 1000 * per_second + 999999) / 1000000);
}

}  // namespace line
