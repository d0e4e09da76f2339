// Time on the monotonic clock, in nanoseconds, and what bytes take on a line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace line {

using Nanos = std::int64_t;
constexpr Nanos ms = 1000000;

// The fastest of the line rates, in bit/s.
constexpr int fastest_rate = 921600;

// The monotonic clock.
Nanos now();

// Nanoseconds that bytes take on the line at rate bit/s, at 12 bits a byte
// (start bit, 8 data bits, parity, two stop bits: the slowest framing).
Nanos transmit_time(unsigned long bytes, int rate);
// The bytes that a line at rate bit/s carries at most in span nanoseconds,
// at 10 bits a byte (start bit, 8 data bits, one stop bit: the fastest
// framing).
std::size_t bytes_in(Nanos span, int rate);

// A deadline a span after the moment it is first needed: the clock is read
// only once a wait has to be bounded, so that the usual path (the line takes
// the bytes at once) reads no clock at all.
class Deadline {
public:
    explicit Deadline(Nanos span) : span_(span) {}
    // The deadline; the first call starts the span.
    Nanos at() {
        if (start_ == 0) {
            start_ = now();
            at_ = start_ + span_;
        }
        return at_;
    }
    // When the span started (0: not yet).
    Nanos started() const { return start_; }

private:
    Nanos span_;
    Nanos start_ = 0;
    Nanos at_ = 0;
};

}  // namespace line
