// A serial line played by the fuzz input, under the core's own system calls.
//
// The harnesses link with -Wl,--wrap=NAME for every call that fake_line.cpp
// wraps (the build reads the names from that file), so that the core's calls
// on the line's descriptor reach this fake.  Calls on any other descriptor,
// and every call while no line is active on this thread, go to the system.
//
// Time is virtual: a wait for silence costs nothing and a whole exchange runs
// in microseconds.  The clock moves in waits (poll, ppoll, tcdrain) and by a
// microsecond at each look at it, as a real one would between two looks.
//
// What the line does is chosen by two streams of the fuzz input:
//  - decisions, one byte per system call, from the back of the input: 0 is
//    the plain outcome (a whole read or write, no error); other values give
//    partial reads and writes, EINTR, EAGAIN (a write then stalls the output
//    for a while, as flow control would) and EIO;
//  - the device: pieces of input, each arriving at a virtual time, asked for
//    from the harness whenever the line runs out of scheduled ones.
// A clean line (no decision stream) does everything in full and never fails.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Reads the fuzz input from both ends: the harness's own fields and the
// device's pieces from the front, the line's decisions from the back.  Both
// give zeros (empty blocks) once the two ends meet.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), front_(0), back_(size) {}

    std::uint8_t byte() { return front_ < back_ ? data_[front_++] : 0; }
    // lo..hi from one byte of the front.
    unsigned range(unsigned lo, unsigned hi) { return lo + byte() % (hi - lo + 1); }
    Bytes bytes(std::size_t n) {
        n = std::min(n, back_ - front_);
        Bytes out(data_ + front_, data_ + front_ + n);
        front_ += n;
        return out;
    }
    Bytes rest(std::size_t most) { return bytes(most); }
    std::uint8_t decision() { return front_ < back_ ? data_[--back_] : 0; }
    bool exhausted() const { return front_ >= back_; }

private:
    const std::uint8_t* data_;
    std::size_t front_;
    std::size_t back_;
};

class FakeLine {
public:
    // How the line behaves once the device has gone:
    //  - Master: as the master side of a pseudo-terminal whose other side
    //    closed: poll says HUP (and POLLIN while input is queued), the queued
    //    input can still be read, then reads fail with EIO;
    //  - Terminal: as a hung-up terminal (an unplugged USB adapter, the
    //    terminal side of a pseudo-terminal whose master closed): poll says
    //    everything, queued input is gone, reads end of file.
    // Writes fail with EIO in both.
    enum class HangUp { None, Master, Terminal };

    struct Piece {
        std::int64_t at_ns;  // virtual arrival time
        Bytes bytes;
        HangUp hangup = HangUp::None;  // the line hangs up when it arrives
    };

    // Takes over the calls on fd while active; decisions == nullptr makes a
    // clean line.  Its clock starts at start_ns (0: a fixed epoch).
    FakeLine(int fd, Input* decisions, std::int64_t start_ns = 0);
    ~FakeLine();
    FakeLine(const FakeLine&) = delete;
    FakeLine& operator=(const FakeLine&) = delete;

    // The line that plays fd on this thread, or none.
    static FakeLine* on(int fd);
    // The line active on this thread if one of the entries is its descriptor,
    // or if there are none (a wait used as a sleep).
    static FakeLine* among(const struct pollfd* fds, nfds_t nfds);
    // The line active on this thread, whatever its descriptor.
    static FakeLine* active();

    // The device: called whenever the line needs its next piece and has none
    // scheduled; it may schedule() one and returns false when it has no more.
    std::function<bool(FakeLine&)> device;

    void clean() { decisions_ = nullptr; }
    // Bytes already waiting in the input queue.
    void arrive(const Bytes& bytes);
    // A piece arriving delay_ns after now.
    void schedule(std::int64_t delay_ns, Bytes bytes, HangUp hangup = HangUp::None);
    void forget_schedule() { schedule_.clear(); }

    std::int64_t now_ns() const { return now_; }
    // When all that was written so far has left the port.
    std::int64_t sent_until_ns() const { return sent_until_; }
    bool hung_up() const { return hangup_ != HangUp::None; }
    // Injected failures (error returns, EINTR, EAGAIN) and hang-ups so far.
    int faults() const { return faults_; }
    // Every byte written, in order.
    const Bytes& wire() const { return wire_; }
    // Every byte read, with the count of bytes that had been written when it
    // was read.
    struct Delivered {
        unsigned char byte;
        std::size_t written_before;
    };
    const std::vector<Delivered>& delivered() const { return delivered_; }
    std::size_t queued() const { return queue_.size(); }
    // The bytes waiting in the input queue.
    Bytes held() const { return Bytes(queue_.begin(), queue_.end()); }

    // The calls, with the system's conventions (-1 and errno on failure).
    ssize_t read(void* buf, std::size_t n);
    ssize_t write(const void* buf, std::size_t n);
    int wait(struct pollfd* fds, nfds_t nfds, std::int64_t timeout_ns);
    int tcflush(int queue);
    int tcdrain();
    int ioctl(unsigned long request, void* arg, bool* handled);
    int clock_gettime(clockid_t clock, struct timespec* ts, bool* handled);

private:
    std::uint8_t decide();
    int fail(int error);
    void count_call();
    void advance(std::int64_t ns);
    void settle();
    std::int64_t next_arrival();
    bool nonblocking() const;
    short revents(short events) const;
    int outq() const;

    int fd_;
    Input* decisions_;
    FakeLine* outer_;
    std::int64_t now_;
    std::int64_t sent_until_;  // when all that was written has left the port
    std::int64_t stalled_until_;  // the driver takes no output before this
    std::deque<unsigned char> queue_;
    std::deque<Piece> schedule_;
    HangUp hangup_ = HangUp::None;
    int faults_ = 0;
    long calls_ = 0;
    Bytes wire_;
    std::vector<Delivered> delivered_;
};
