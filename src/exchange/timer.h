// A one-shot alarm on the process's real-time interval timer.
#pragma once

#include <sys/time.h>

#include <atomic>

// expired turns true when SIGALRM arrives.  Destroying the timer disarms it;
// it restores neither an earlier timer nor an earlier SIGALRM handler:
// catch_alarm stays installed, so a stray SIGALRM later cannot end the process.
class RSTimer {
public:
    // Arms the alarm for seconds (0 arms nothing).  Throws
    // std::invalid_argument, before anything is armed, for a negative, NaN,
    // infinite or too long duration (2^32 s or more), and ErrFatal when the
    // system refuses the handler or the setting.
    explicit RSTimer(double seconds);
    ~RSTimer();
    RSTimer(const RSTimer&) = delete;
    RSTimer& operator=(const RSTimer&) = delete;

    static std::atomic<bool> expired;
    static void catch_alarm(int);

    // The setting armed by the constructor (for inspection).
    const struct itimerval& armed() const { return current; }

private:
    struct itimerval current;
};
