// Bounded waits on a descriptor.  Every wait has a deadline on the monotonic
// clock; a signal that interrupts one does not end it: the wait goes on for
// the time that is left.
#pragma once

#include "timing.h"

namespace line {

// Waits until fd reports one of events (or an error or hang-up) or the
// deadline passes; returns the reported events, 0 at the deadline.  The
// first wait runs from now, which the caller has just read.  A failed wait
// throws ErrFatal carrying path.
short wait(int fd, short events, Nanos deadline, const char* path, Nanos now);
inline short wait(int fd, short events, Nanos deadline, const char* path) {
    return wait(fd, events, deadline, path, line::now());
}

// Sleeps until the deadline.
void sleep_until(Nanos deadline);

}  // namespace line
