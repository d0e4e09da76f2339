// Bounded waits on the line.  Every wait has a deadline on the monotonic
// clock; a signal that interrupts one does not end it: the wait goes on for
// the time that is left.
#pragma once

#include <cstdint>

namespace line {

using Nanos = std::int64_t;
constexpr Nanos ms = 1000000;

// The monotonic clock, in nanoseconds.
Nanos now();

// Waits until fd reports one of events (or an error or hang-up) or the
// deadline passes; returns the reported events, 0 at the deadline.  A failed
// wait throws ErrFatal carrying path.
short wait(int fd, short events, Nanos deadline, const char* path);
// The same, for a caller that has just read the clock: the first wait runs
// from now without reading it again.
short wait(int fd, short events, Nanos deadline, const char* path, Nanos now);

// Sleeps until the deadline.
void sleep_until(Nanos deadline);

// Nanoseconds that bytes take on the line at rate bit/s, at 12 bits a byte
// (start bit, 8 data bits, parity, two stop bits: the slowest framing).
Nanos transmit_time(unsigned long bytes, int rate);

}  // namespace line
