#include "slip_link.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

using line::Nanos;

// A whole reply may take this many silence windows (250 ms by default)...
//
// The deadline bounds the whole call but for sending: the wait for a quiet
// line after a failed exchange comes out of it, and leaves the reply at least
// one window and a full frame's time.  So a call lasts at most the deadline
// plus the time to send its request (and, after a frame cut short, an END):
// 250 ms and the request's time on the line, by default.  A line that takes
// no output holds a send for at most twice its time on the line and 100 ms
// (output_margin_ms) before the call fails, so no call at all outlasts
// 250 + 2 * (100 + 2 * 13.3) = 503 ms at 115200 bit/s.
constexpr int reply_deadline_windows = 25;
// ...or, on a slow line, the first window plus eight times what a full frame
// takes, whichever is longer.
constexpr int reply_deadline_frames = 8;

}  // namespace

void SlipLink::check(const LinkOptions& options) {
    if (!(options.timeout > 0 && options.timeout <= LinkOptions::max_timeout))
        throw std::invalid_argument("timeout must be above 0 and at most 10 seconds");
    if (options.rs485)
        options.rs485->check();
}

SlipLink::SlipLink(std::unique_ptr<Transport> transport, const LinkOptions& options)
    : transport_(std::move(transport)), timeoutSeconds(0), silence(0), replyDeadline(0),
      echoOn(options.echo), matchReplyOn(options.matchReply),
      streamTagSet(options.streamTags), reconnectOn(options.reconnect) {
    setTimeout(options.timeout);
}

SlipLink::~SlipLink() = default;

void SlipLink::setTimeout(double seconds) {
    LinkOptions checked;
    checked.timeout = seconds;
    check(checked);
    Nanos window = std::max<Nanos>(1, std::llround(seconds * 1e9));
    Nanos frames = window + reply_deadline_frames * line::transmit_time(buffer_size, transport_->rate());
    timeoutSeconds = seconds;
    silence = window;
    replyDeadline = std::max(reply_deadline_windows * window, frames);
    // The longest call: its reply deadline and the longest send of a request.
    Nanos longest = replyDeadline + 2 * line::transmit_time(buffer_size, transport_->rate()) +
                    output_margin_ms * line::ms;
    overrunCount += static_cast<std::uint32_t>(setAside.setLimit(line::bytes_in(longest, line::fastest_rate)));
}

void SlipLink::resetData() {
    BaseRS485::resetData();
    setAside.clear();
}

void SlipLink::failed() {
    unsettled = true;
    lastFailure = line::now();
}

void SlipLink::refused() {
    if (unsettled)
        return;  // the exchange failed already and has been counted
    failed();
    ++failCount;
}

void SlipLink::abandon() {
    if (abandoned())
        return;
    transport_->abandon();
    BaseRS485::abandon();
}

int SlipLink::transaction(const unsigned char* req, unsigned long reqlen,
                          unsigned char* reply, unsigned long replymax) {
    return onLine([&] { return transact(req, reqlen, reply, replymax); });
}

void SlipLink::recover() {
    if (!reconnectOn)
        throw *disconnection;
    reopen();
}

void SlipLink::disconnect(const ErrFatal& e) {
    if (!disconnection) {
        // Closed at once: a descriptor held open on a vanished device keeps
        // its name from the device when it comes back.
        transport_->abandon();
        disconnection.emplace(e.what(), e.error(), e.path());
    }
    throw *disconnection;
}

void SlipLink::reopen() {
    checkHeld();
    if (!disconnection) {
        transport_->close();
        disconnection.emplace("Port is not open: opening it again failed", 0, path());
    }
    try {
        transport_ = openAgain();
    } catch (const ErrFatal& e) {
        disconnection.emplace(e.what(), e.error(), e.path());
        // A device that went away again while it was being set up is one
        // that is absent.
        if (gone(e))
            throw *disconnection;
        throw;
    }
    disconnection.reset();
    unsettled = false;
    partialFrame = false;
    resetData();
    ++reopens;
}

std::unique_ptr<Transport> SlipLink::openAgain() {
    throw ErrFatal("This line cannot be opened again", 0, path());
}
