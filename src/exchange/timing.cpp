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

}  // namespace line
