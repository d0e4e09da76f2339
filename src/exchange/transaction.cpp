// One request and its reply over the serial terminal.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "line_io.h"
#include "os_error.h"

namespace {

using line::Nanos;

// Writing a frame and draining it may take twice its time on the line plus
// this much.
constexpr Nanos output_margin = 100 * line::ms;
// Shortest sleep while the driver's output queue empties.
constexpr Nanos drain_step = line::ms / 10;

}  // namespace

void RS485TTYImpl::fail() const { throw_errno(devicePath); }

void RS485TTYImpl::noOutput(Nanos waited) const {
    throw ErrFatal("Line takes no output: nothing could be sent for " +
                       std::to_string(waited / line::ms) + " ms",
                   ETIMEDOUT, devicePath);
}

// Writes the frame whole and waits until it has left the port, within twice
// its time on the line plus a margin: a line held by flow control or a peer
// that reads nothing must not hold the call.
//
// The clock is read only once the driver does not take or send the frame at
// once (the write itself never blocks): the bound runs from that moment.
void RS485TTYImpl::send(const unsigned char* frame, unsigned long len) {
    Nanos start = 0, deadline = 0;
    auto started = [&] {
        if (start == 0) {
            start = line::now();
            deadline = start + 2 * line::transmit_time(len, rate) + output_margin;
        }
    };
    unsigned long done = 0;
    while (done < len) {
        ssize_t n = ::write(fd.get(), frame + done, len - done);
        if (n > 0) {
            done += static_cast<unsigned long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (done > 0)
            partialFrame = true;
        if (n < 0 && errno != EAGAIN)
            fail();
        // The driver takes nothing now; a write that makes no progress at
        // all is no better.
        started();
        short revents = n < 0 ? line::wait(fd.get(), POLLOUT, deadline, devicePath.c_str()) : 0;
        if (revents & POLLHUP)
            throw ErrFatal(end_of_file, 0, devicePath);
        if (!(revents & POLLOUT))
            noOutput(line::now() - start);
    }
    // The drain has no bound of its own: wait for the driver's queue to
    // empty first, then drain what the hardware still holds.
    for (;;) {
        int queued = 0;
        if (::ioctl(fd.get(), TIOCOUTQ, &queued) < 0 || queued <= 0)
            break;
        started();
        Nanos t = line::now();
        if (t >= deadline) {
            partialFrame = true;
            noOutput(t - start);
        }
        line::sleep_until(std::min(deadline, t + std::max(line::transmit_time(queued, rate), drain_step)));
    }
    while (::tcdrain(fd.get()) < 0)
        if (errno != EINTR)
            fail();
}

// After a failed exchange: close a partial frame with an END, then wait until
// the line has been quiet for one silence window (at most the reply
// deadline), dropping what comes meanwhile: a late answer to the failed
// request would otherwise be taken for the answer to the next one.
void RS485TTYImpl::resynchronise() {
    if (partialFrame) {
        while (::tcflush(fd.get(), TCOFLUSH) < 0)
            if (errno != EINTR)
                fail();
        const unsigned char end = codec::END;
        send(&end, 1);
        partialFrame = false;
        lastFailure = line::now();
    }
    const Nanos limit = line::now() + replyDeadline;
    Nanos quietUntil = lastFailure + silence;
    unsigned char scrap[buffer_size];
    for (;;) {
        ssize_t n;
        while ((n = ::read(fd.get(), scrap, sizeof scrap)) > 0)
            quietUntil = line::now() + silence;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            fail();
        Nanos t = line::now();
        if (t >= quietUntil || t >= limit)
            break;
        short revents = line::wait(fd.get(), POLLIN, std::min(quietUntil, limit), devicePath.c_str());
        if ((revents & POLLHUP) && !(revents & POLLIN))
            throw ErrFatal(end_of_file, 0, devicePath);
    }
    unsettled = false;
}

// Takes the echo of the request frame off the line: 0 when it came back as
// sent, DSC when the line falls silent, EER as soon as it differs.
int RS485TTYImpl::takeEcho(const unsigned char* frame, unsigned long len, Nanos deadline) {
    unsigned char echo[buffer_size];
    unsigned long got = 0;
    while (got < len) {
        Nanos t = line::now();
        short revents =
            t < deadline ? line::wait(fd.get(), POLLIN, std::min(t + silence, deadline), devicePath.c_str()) : 0;
        if (revents == 0)
            return signal_code::DSC;
        ssize_t n = ::read(fd.get(), echo + got, len - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fail();
        }
        if (n == 0)
            throw ErrFatal(end_of_file, 0, devicePath);
        if (std::memcmp(echo + got, frame + got, static_cast<std::size_t>(n)) != 0)
            return signal_code::EER;
        got += static_cast<unsigned long>(n);
    }
    return 0;
}

int RS485TTYImpl::transaction(const unsigned char* req, unsigned long reqlen,
                              unsigned char* reply, unsigned long replymax) {
    using namespace signal_code;
    unsigned char frame[buffer_size];

    // Refuse what does not fit the frame buffer before anything is written.
    // Up to 62 bytes always fit, escaped or not, without counting.
    if (2 * reqlen + 3 > buffer_size &&
        (reqlen > buffer_size || codec::slip_esc_size(req, reqlen) > buffer_size))
        throw std::invalid_argument(
            "Request of " + std::to_string(reqlen) + " bytes does not fit the " +
            std::to_string(buffer_size) + "-byte frame buffer once encoded");

    RS485log trace(req, static_cast<int>(reqlen), this);
    unsigned long framelen = codec::slip_esc(req, reqlen, frame);

    if (unsettled)
        resynchronise();
    // Until a reply has been judged, any way out leaves the line unsettled.
    struct Settling {
        RS485TTYImpl& link;
        bool settled = false;
        ~Settling() {
            if (!settled) {
                link.unsettled = true;
                link.lastFailure = line::now();
            }
        }
    } settling{*this};

    while (::tcflush(fd.get(), TCIFLUSH) < 0)
        if (errno != EINTR)
            fail();
    send(frame, framelen);
    ++sentCount;

    // Collect the reply: each wait lasts at most one silence window, and the
    // whole reply at most replyDeadline, so that a line that keeps talking
    // cannot hold the call.  One reading of the clock serves the deadline and
    // the first wait.
    Nanos t = line::now();
    const Nanos deadline = t + replyDeadline;
    if (echoOn) {
        int outcome = takeEcho(frame, framelen, deadline);
        if (outcome != 0) {
            trace.log(Signal::abbrev(outcome));
            ++failCount;
            return outcome;
        }
        t = line::now();  // the reply's first window starts after the echo
    }
    unsigned long kept = 0;
    unsigned long end = 0;  // index of the closing END
    for (bool first = true;; first = false) {
        if (!first)
            t = line::now();
        short revents =
            t < deadline ? line::wait(fd.get(), POLLIN, std::min(t + silence, deadline), devicePath.c_str(), t) : 0;
        if (revents == 0) {
            trace.log(Signal::abbrev(DSC));
            ++failCount;
            return DSC;
        }
        ssize_t got = ::read(fd.get(), frame + kept, buffer_size - kept);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fail();
        }
        if (got == 0)
            throw ErrFatal(end_of_file, 0, devicePath);

        unsigned char* fresh = frame + kept;
        unsigned long count = static_cast<unsigned long>(got);
        if (kept == 0) {
            unsigned long skip = 0;
            while (skip < count && fresh[skip] == codec::END)
                ++skip;
            std::memmove(fresh, fresh + skip, count - skip);
            count -= skip;
        }
        auto found = static_cast<unsigned char*>(std::memchr(fresh, codec::END, count));
        kept += count;
        if (found) {
            end = static_cast<unsigned long>(found - frame);
            break;
        }
        if (kept == buffer_size) {
            trace.log(Signal::abbrev(EER));
            ++failCount;
            return EER;
        }
    }

    int n = codec::slip_unesc(frame, frame, static_cast<int>(end + 1));
    if (n == 1 && frame[0] > 0x80) {
        settling.settled = true;
        unsettled = false;
        trace.log(Signal::abbrev(frame[0]));
        return frame[0];
    }
    if (codec::crc(frame, static_cast<unsigned long>(n)) != 0) {
        trace.log(Signal::abbrev(EER));
        ++failCount;
        return EER;
    }
    settling.settled = true;
    unsettled = false;
    if (n < 3)
        return n - 3;
    int data = n - 3;
    std::memcpy(reply, frame + 2, std::min<unsigned long>(data, replymax));
    trace.log(frame + 2, data);
    return data;
}
