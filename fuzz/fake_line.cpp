/*
 * Plays a serial line in virtual time, so that code calling read, write, poll and their like can
 * be driven through faults and delays without waiting. The wrapped calls at the end look up the
 * thread's current line and pass the call to it when it owns the descriptor; otherwise the real
 * call runs. The methods for those calls first settle what is due by now_, and most then draw a
 * decision byte that picks a fault, a partial transfer or plain success. Time moves only where a
 * call waits, drains or reads the clock, and bytes reach the input queue from the schedule as it
 * passes.
 */
#include "fake_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int __real_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);

namespace {

// One byte of 10 bits at 115200 bit/s, the rate the harnesses open.
constexpr std::int64_t byte_ns = 86806;
// Virtual time starts here, well away from zero.
constexpr std::int64_t epoch_ns = 1000LL * 1000000000LL;
// More calls on the line than this in one run is a loop that does not end.
constexpr long call_limit = 1000000;

// The innermost line of this thread. Lines nest through outer_, so they must be destroyed in the
// reverse order of their construction.
thread_local FakeLine* current = nullptr;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fake line: %s\n", what);
    std::abort();
}

}  // namespace

// A start_ns of 0 stands for epoch_ns. The previous line is saved in outer_ before the body
// replaces it.
FakeLine::FakeLine(int fd, Input* decisions, std::int64_t start_ns)
    : fd_(fd), decisions_(decisions), outer_(current), now_(start_ns ? start_ns : epoch_ns),
      sent_until_(now_), stalled_until_(now_) {
    current = this;
}

FakeLine::~FakeLine() { current = outer_; }

// Only the innermost line answers: while a nested one lives, the outer line's descriptor goes to
// the real calls.
FakeLine* FakeLine::on(int fd) { return current && current->fd_ == fd ? current : nullptr; }

FakeLine* FakeLine::active() { return current; }

// Queues the bytes at once, without the schedule or the hang-up check that settle applies.
void FakeLine::arrive(const Bytes& bytes) { queue_.insert(queue_.end(), bytes.begin(), bytes.end()); }

// Delivers nothing itself: even a piece with no delay waits for the next settle. A negative delay
// counts as 0.
void FakeLine::schedule(std::int64_t delay_ns, Bytes bytes, HangUp hangup) {
    Piece piece{now_ + std::max<std::int64_t>(delay_ns, 0), std::move(bytes), hangup};
    // The schedule must stay sorted, since settle and next_arrival look only at its front.
    // upper_bound puts a piece behind those of the same time, so they arrive in the order they
    // were scheduled.
    auto at = std::upper_bound(schedule_.begin(), schedule_.end(), piece.at_ns,
                               [](std::int64_t t, const Piece& p) { return t < p.at_ns; });
    schedule_.insert(at, std::move(piece));
}

// Without an Input each decision is 0, which every caller takes as the ordinary outcome: no fault
// and no partial transfer.
std::uint8_t FakeLine::decide() { return decisions_ ? decisions_->decision() : 0; }

// For injected failures only, which faults_ counts. Errors that follow from the line's state, such
// as EIO after a hang-up, set errno directly and are not counted here.
int FakeLine::fail(int error) {
    ++faults_;
    errno = error;
    return -1;
}

void FakeLine::count_call() {
    if (++calls_ > call_limit)
        die("a runaway loop: a million calls on the line in one run");
}

// Moves the pieces due by now into the input queue.
void FakeLine::settle() {
    while (!schedule_.empty() && schedule_.front().at_ns <= now_) {
        Piece& piece = schedule_.front();
        // After a hang-up later pieces are dropped. A piece that brings one still delivers its
        // bytes first: HangUp::Master leaves them readable, HangUp::Terminal clears them with the
        // rest of the queue.
        if (hangup_ == HangUp::None) {
            arrive(piece.bytes);
            if (piece.hangup != HangUp::None) {
                hangup_ = piece.hangup;
                ++faults_;
                if (hangup_ == HangUp::Terminal)
                    queue_.clear();
            }
        }
        schedule_.pop_front();
    }
}

// The device is asked for more only once the schedule is empty; -1 means that nothing is coming.
std::int64_t FakeLine::next_arrival() {
    if (schedule_.empty() && device)
        device(*this);
    return schedule_.empty() ? -1 : schedule_.front().at_ns;
}

// Lets ns of virtual time pass, with every piece that arrives meanwhile.
void FakeLine::advance(std::int64_t ns) {
    const std::int64_t until = now_ + std::max<std::int64_t>(ns, 0);
    // Goes from arrival to arrival rather than straight to the end, because the device may
    // schedule a further piece after each one. The max keeps the clock from running back for a
    // piece already overdue.
    for (std::int64_t t = next_arrival(); t >= 0 && t <= until; t = next_arrival()) {
        now_ = std::max(now_, t);
        settle();
    }
    now_ = until;
    settle();
}

bool FakeLine::nonblocking() const { return (::fcntl(fd_, F_GETFL) & O_NONBLOCK) != 0; }

int FakeLine::outq() const {
    // Rounds up, so a byte partly sent still counts: 100000 ns left give 186805 / 86806 = 2 bytes.
    return sent_until_ <= now_ ? 0 : static_cast<int>((sent_until_ - now_ + byte_ns - 1) / byte_ns);
}

short FakeLine::revents(short events) const {
    short r = 0;
    switch (hangup_) {
    case HangUp::Terminal:
        r = POLLIN | POLLOUT | POLLERR | POLLHUP;
        break;
    case HangUp::Master:
        r = POLLHUP | (queue_.empty() ? 0 : POLLIN);
        break;
    case HangUp::None:
        r = (now_ >= stalled_until_ ? POLLOUT : 0) | (queue_.empty() ? 0 : POLLIN);
        break;
    }
    // As with poll itself, POLLERR and POLLHUP are reported even when not asked for.
    return static_cast<short>(r & (events | POLLERR | POLLHUP));
}

ssize_t FakeLine::read(void* buf, std::size_t n) {
    count_call();
    settle();
    // Drawn before the queue is touched, so an injected error loses no bytes. From 1 to 0xDF the
    // decision caps the read: 5 with 20 bytes queued returns at most 5.
    std::uint8_t d = decide();
    if (d >= 0xF8)
        return fail(EIO);
    if (d >= 0xF0) {
        if (nonblocking())
            return fail(EAGAIN);
        d = 0;  // a blocking descriptor never says EAGAIN
    }
    if (d >= 0xE0)
        return fail(EINTR);
    // Queued bytes are read out before a hang-up shows.
    if (queue_.empty()) {
        switch (hangup_) {
        case HangUp::Master:
            errno = EIO;
            return -1;
        case HangUp::Terminal:
            return 0;
        case HangUp::None:
            break;
        }
        if (nonblocking()) {
            errno = EAGAIN;
            return -1;
        }
        return 0;  // raw mode, VMIN = VTIME = 0: an empty queue reads as nothing
    }
    std::size_t k = std::min(n, queue_.size());
    if (d > 0)
        k = std::min<std::size_t>(k, d);  // a partial read of at most d bytes
    auto* out = static_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i < k; ++i) {
        out[i] = queue_.front();
        queue_.pop_front();
        // Keeps with each byte how many had been written when it was read.
        delivered_.push_back({out[i], wire_.size()});
    }
    return static_cast<ssize_t>(k);
}

ssize_t FakeLine::write(const void* buf, std::size_t n) {
    count_call();
    settle();
    if (n == 0)
        return 0;
    if (hangup_ != HangUp::None) {
        errno = EIO;
        return -1;
    }
    std::uint8_t d = decide();
    if (d >= 0xF8)
        return fail(EIO);
    if (d >= 0xF0 && nonblocking()) {
        // The output stalls for up to 140 ms, as when flow control holds it.
        stalled_until_ = std::max<std::int64_t>(stalled_until_, now_ + (d & 7) * 20 * 1000000LL);
        // Output cannot finish before the stall does, so outq and tcdrain take the stall into
        // account.
        sent_until_ = std::max(sent_until_, stalled_until_);
    }
    if (now_ < stalled_until_) {
        // Only the write that starts a stall, or draws another, counts as a fault; others that
        // meet it just get EAGAIN.
        errno = EAGAIN;
        return d >= 0xF0 ? fail(EAGAIN) : -1;
    }
    if (d >= 0xF0)
        d = 0;  // a blocking descriptor never says EAGAIN
    if (d >= 0xE0)
        return fail(EINTR);
    std::size_t k = n;
    // Gives 1 to n - 1 bytes: n = 10 and d = 0xCB give 1 + 11 % 9 = 3. The n > 1 test also avoids
    // a modulo by zero.
    if (d >= 0xC0 && n > 1)
        k = 1 + (d - 0xC0u) % (n - 1);  // the driver takes a part
    auto* in = static_cast<const unsigned char*>(buf);
    wire_.insert(wire_.end(), in, in + k);
    // New bytes queue behind those still going out, or start now on an idle line.
    sent_until_ = std::max(sent_until_, now_) + static_cast<std::int64_t>(k) * byte_ns;
    return static_cast<ssize_t>(k);
}

int FakeLine::wait(struct pollfd* fds, nfds_t nfds, std::int64_t timeout_ns) {
    count_call();
    settle();
    if (timeout_ns < 0)
        die("an unbounded wait on the line");
    // Other descriptors (a wake-up pipe, say) are only looked at.
    int others = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (fds[i].fd == fd_)
            continue;
        struct pollfd look = fds[i];
        if (__real_poll(&look, 1, 0) > 0 && look.revents) {
            fds[i].revents = look.revents;
            ++others;
        } else {
            fds[i].revents = 0;
        }
    }
    // Recomputes the line's revents at each call and returns poll's count. The other descriptors
    // keep the result of their one look above.
    auto ready = [&] {
        int count = others;
        for (nfds_t i = 0; i < nfds; ++i)
            if (fds[i].fd == fd_ && (fds[i].revents = revents(fds[i].events)) != 0)
                ++count;
        return count;
    };
    std::uint8_t d = decide();
    if (d >= 0xF0) {
        // The low three bits choose how many eighths of the timeout pass first: 0xF3 with 100 ms
        // gives 37.5 ms. This comes before the readiness check, so even waiting input can meet
        // EINTR.
        advance(timeout_ns * (d & 7) / 8);  // a signal comes during the wait
        for (nfds_t i = 0; i < nfds; ++i)
            fds[i].revents = 0;
        return fail(EINTR);
    }
    if (int n = ready())
        return n;
    const std::int64_t until = now_ + timeout_ns;
    for (std::int64_t t = next_arrival(); t >= 0 && t <= until; t = next_arrival()) {
        now_ = std::max(now_, t);
        settle();
        if (int n = ready())
            return n;
    }
    now_ = until;
    // Also notices a stall that ended during the wait, which no arrival marks.
    return ready();
}

int FakeLine::tcflush(int queue) {
    count_call();
    settle();
    if (hangup_ == HangUp::Terminal) {
        errno = EIO;
        return -1;
    }
    if (decide() >= 0xF8)
        return fail(EIO);
    // Input due by now has been settled and is discarded; later pieces stay scheduled. Flushing
    // output only ends its sending time: wire_ keeps what was written.
    switch (queue) {
    case TCIFLUSH:
        queue_.clear();
        return 0;
    case TCOFLUSH:
        sent_until_ = now_;
        return 0;
    case TCIOFLUSH:
        queue_.clear();
        sent_until_ = now_;
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

int FakeLine::tcdrain() {
    count_call();
    settle();
    if (hangup_ != HangUp::None) {
        errno = EIO;
        return -1;
    }
    std::uint8_t d = decide();
    if (d >= 0xF8)
        return fail(EIO);
    const std::int64_t left = std::max<std::int64_t>(sent_until_ - now_, 0);
    if (d >= 0xF0) {
        advance(left / 2);  // a signal comes while the frame goes out
        return fail(EINTR);
    }
    // Input that arrives while the output drains is queued, not lost.
    advance(left);
    return 0;
}

int FakeLine::ioctl(unsigned long request, void* arg, bool* handled) {
    *handled = true;
    count_call();
    settle();
    switch (request) {
    case TIOCOUTQ:
        *static_cast<int*>(arg) = outq();
        return 0;
    case FIONREAD:
        *static_cast<int*>(arg) = static_cast<int>(queue_.size());
        return 0;
    // The wrapper passes any other request on to the real ioctl.
    default:
        *handled = false;
        return 0;
    }
}

int FakeLine::clock_gettime(clockid_t clock, struct timespec* ts, bool* handled) {
    switch (clock) {
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
        break;
    default:
        *handled = false;
        return 0;
    }
    *handled = true;
    count_call();
    // Each reading costs 1 microsecond, so a loop that only watches the clock still reaches its
    // deadline.
    advance(1000);
    ts->tv_sec = static_cast<time_t>(now_ / 1000000000LL);
    ts->tv_nsec = static_cast<long>(now_ % 1000000000LL);
    return 0;
}

// The wrapped calls.  To fake another call: add its __real_/__wrap_ pair
// here (and the line's behaviour above); the build finds every __wrap_ name
// in this file and links with --wrap for it.
extern "C" {

ssize_t __real_read(int fd, void* buf, size_t n);
ssize_t __wrap_read(int fd, void* buf, size_t n) {
    FakeLine* line = FakeLine::on(fd);
    return line ? line->read(buf, n) : __real_read(fd, buf, n);
}

ssize_t __real_write(int fd, const void* buf, size_t n);
ssize_t __wrap_write(int fd, const void* buf, size_t n) {
    FakeLine* line = FakeLine::on(fd);
    return line ? line->write(buf, n) : __real_write(fd, buf, n);
}

int __wrap_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
    FakeLine* line = FakeLine::among(fds, nfds);
    // The long long factor matters: 3000 ms is 3000000000 ns, more than a 32-bit int holds.
    return line ? line->wait(fds, nfds, timeout_ms < 0 ? -1 : timeout_ms * 1000000LL)
                : __real_poll(fds, nfds, timeout_ms);
}

int __real_ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                 const sigset_t* mask);
int __wrap_ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                 const sigset_t* mask) {
    FakeLine* line = FakeLine::among(fds, nfds);
    if (!line)
        return __real_ppoll(fds, nfds, timeout, mask);
    // A null timeout becomes -1, on which wait aborts. The signal mask has no effect on the fake
    // line.
    return line->wait(fds, nfds,
                      timeout ? timeout->tv_sec * 1000000000LL + timeout->tv_nsec : -1);
}

int __real_tcflush(int fd, int queue);
int __wrap_tcflush(int fd, int queue) {
    FakeLine* line = FakeLine::on(fd);
    return line ? line->tcflush(queue) : __real_tcflush(fd, queue);
}

int __real_tcdrain(int fd);
int __wrap_tcdrain(int fd) {
    FakeLine* line = FakeLine::on(fd);
    return line ? line->tcdrain() : __real_tcdrain(fd);
}

int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_ioctl(int fd, unsigned long request, ...) {
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (FakeLine* line = FakeLine::on(fd)) {
        bool handled = false;
        int result = line->ioctl(request, arg, &handled);
        if (handled)
            return result;
    }
    return __real_ioctl(fd, request, arg);
}

int __real_clock_gettime(clockid_t clock, struct timespec* ts);
int __wrap_clock_gettime(clockid_t clock, struct timespec* ts) {
    // A clock has no descriptor to match, so any current line answers for its whole thread.
    if (FakeLine* line = FakeLine::active()) {
        bool handled = false;
        int result = line->clock_gettime(clock, ts, &handled);
        if (handled)
            return result;
    }
    return __real_clock_gettime(clock, ts);
}

}  // extern "C"

FakeLine* FakeLine::among(const struct pollfd* fds, nfds_t nfds) {
    // A poll without descriptors is a plain sleep, and the current line takes it so that it passes
    // in virtual time.
    if (!current || nfds == 0)
        return current;
    for (nfds_t i = 0; i < nfds; ++i)
        if (fds[i].fd == current->fd_)
            return current;
    return nullptr;
}
