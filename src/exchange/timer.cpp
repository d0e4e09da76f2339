#include <csignal>
#include <cmath>
#include <cstring>

#include "exchange.h"

static_assert(std::atomic<bool>::is_always_lock_free,
              "the alarm flag is written from a signal handler");

std::atomic<bool> RSTimer::expired{false};

void RSTimer::catch_alarm(int) { expired.store(true); }

RSTimer::RSTimer(double seconds) {
    std::memset(&previous, 0, sizeof previous);
    current.it_interval.tv_sec = 0;
    current.it_interval.tv_usec = 0;
    expired.store(false);
    double whole = std::floor(seconds);
    current.it_value.tv_sec = static_cast<std::uint32_t>(whole);
    current.it_value.tv_usec = static_cast<std::uint32_t>(std::rint((seconds - whole) * 1000000));
    if (std::signal(SIGALRM, catch_alarm) == SIG_ERR)
        throw BaseRS485::ErrFatal("Handler wasn't set");
    if (::setitimer(ITIMER_REAL, &current, &previous) < 0)
        throw BaseRS485::ErrFatal("RS timer wasn't set");
}

RSTimer::~RSTimer() {
    expired.store(false);
    std::memset(&current, 0, sizeof current);
    ::setitimer(ITIMER_REAL, &current, nullptr);
}
