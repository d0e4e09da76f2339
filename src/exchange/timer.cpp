#include <csignal>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "errors.h"
#include "timer.h"

static_assert(std::atomic<bool>::is_always_lock_free,
              "the alarm flag is written from a signal handler");

std::atomic<bool> RSTimer::expired{false};

void RSTimer::catch_alarm(int) { expired.store(true); }

namespace {

// The whole seconds are armed as an unsigned 32-bit count: 2^32 s and more
// do not fit, and are refused (callers rely on the refusal and its text).
constexpr double seconds_limit = 4294967296.0;
static_assert(seconds_limit - 1 == std::numeric_limits<std::uint32_t>::max());

}  // namespace

RSTimer::RSTimer(double seconds) {
    // A negative, NaN, infinite or too long duration is the caller's mistake:
    // refused before anything is installed or armed (NaN fails both tests).
    if (!(seconds >= 0 && seconds < seconds_limit)) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "RSTimer duration must be at least 0 and below %.0f seconds, not %.10g",
                      seconds_limit, seconds);
        throw std::invalid_argument(text);
    }
    current.it_interval.tv_sec = 0;
    current.it_interval.tv_usec = 0;
    expired.store(false);
    double whole = std::floor(seconds);
    current.it_value.tv_sec = static_cast<std::uint32_t>(whole);
    // Nothing is carried into the seconds: a fraction that rounds to 1000000
    // microseconds is refused by the system, as callers expect.
    current.it_value.tv_usec = static_cast<std::uint32_t>(std::rint((seconds - whole) * 1000000));
    if (std::signal(SIGALRM, catch_alarm) == SIG_ERR)
        throw link_error::ErrFatal("Handler wasn't set");
    if (::setitimer(ITIMER_REAL, &current, nullptr) < 0)
        throw link_error::ErrFatal("RS timer wasn't set");
}

RSTimer::~RSTimer() {
    expired.store(false);
    std::memset(&current, 0, sizeof current);
    ::setitimer(ITIMER_REAL, &current, nullptr);
}
