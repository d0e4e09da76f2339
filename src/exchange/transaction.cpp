#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "os_error.h"

namespace {

long now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void write_all(int fd, const unsigned char* data, unsigned long len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0)
            throw_errno();
        data += n;
        len -= static_cast<unsigned long>(n);
    }
}

}  // namespace

int RS485TTYImpl::transaction(const unsigned char* req, unsigned long reqlen,
                              unsigned char* reply, unsigned long replymax) {
    using namespace signal_code;
    unsigned char frame[buffer_size];

    // Refuse what does not fit the frame buffer before anything is written.
    if (reqlen > buffer_size || codec::slip_esc_size(req, reqlen) > buffer_size)
        throw std::invalid_argument(
            "Request of " + std::to_string(reqlen) + " bytes does not fit the " +
            std::to_string(buffer_size) + "-byte frame buffer once encoded");

    RS485log trace(req, static_cast<int>(reqlen), this);
    unsigned long framelen = codec::slip_esc(req, reqlen, frame);

    if (::tcflush(fd.get(), TCIFLUSH) < 0)
        throw_errno();
    write_all(fd.get(), frame, framelen);
    if (::tcdrain(fd.get()) < 0)
        throw_errno();
    ++sentCount;

    // Collect the reply: each poll waits at most 10 ms of silence, and the
    // whole reply at most replyDeadline, so that a line that keeps talking
    // cannot hold the call.
    unsigned long kept = 0;
    unsigned long end = 0;  // index of the closing END
    const long deadline = now_ms() + replyDeadline;
    struct pollfd entry = {fd.get(), POLLIN, 0};
    for (;;) {
        long left = deadline - now_ms();
        int ready = left > 0 ? ::poll(&entry, 1, static_cast<int>(std::min<long>(silence_ms, left))) : 0;
        if (ready < 0)
            throw_errno();
        if (ready == 0) {
            trace.log(Signal::abbrev(DSC));
            ++failCount;
            return DSC;
        }
        ssize_t got = ::read(fd.get(), frame + kept, buffer_size - kept);
        if (got < 0)
            throw_errno();
        if (got == 0)
            throw ErrFatal("Unexpected end of file");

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
        trace.log(Signal::abbrev(frame[0]));
        return frame[0];
    }
    if (codec::crc(frame, static_cast<unsigned long>(n)) != 0) {
        trace.log(Signal::abbrev(EER));
        ++failCount;
        return EER;
    }
    if (n < 3)
        return n - 3;
    int data = n - 3;
    std::memcpy(reply, frame + 2, std::min<unsigned long>(data, replymax));
    trace.log(frame + 2, data);
    return data;
}
