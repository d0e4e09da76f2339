// One request and its reply, over whatever transport the link has.
#include <algorithm>
#include <cstring>
#include <optional>

#include "codec.h"
#include "slip_link.h"
#include "trace.h"

namespace {

using line::Nanos;
using Input = Transport::Input;

// Writing a frame and draining it may take twice its time on the line plus
// this much.
constexpr Nanos output_margin = SlipLink::output_margin_ms * line::ms;

}  // namespace

void SlipLink::noOutput(Nanos waited) const {
    throw ErrFatal("Line takes no output: nothing could be sent for " +
                       std::to_string(waited / line::ms) + " ms",
                   ETIMEDOUT, path());
}

// A line hangs up when the device at its other end has gone.
void SlipLink::endOfFile() const { throw transport_->hangUpError(); }

// Writes the frame whole and waits until it has left the line, within twice
// its time on the line plus a margin: a line held by flow control or a peer
// that reads nothing must not hold the call.  The bound runs from the moment
// the line does not take or send the frame at once.
void SlipLink::send(const unsigned char* frame, unsigned long len) {
    line::Deadline deadline(2 * line::transmit_time(len, transport_->rate()) + output_margin);
    std::size_t done = 0;
    try {
        transport_->write(frame, len, done, deadline);
    } catch (...) {
        if (done > 0)
            partialFrame = true;
        throw;
    }
    if (done < len) {
        if (done > 0)
            partialFrame = true;
        noOutput(line::now() - deadline.started());
    }
    if (!transport_->drain(deadline)) {
        partialFrame = true;
        noOutput(line::now() - deadline.started());
    }
}

// After a failed exchange: close a partial frame with an END, then wait until
// the line has been quiet for one silence window and its round trip (a
// network's; none on a terminal), dropping what comes meanwhile: a late
// answer to the failed request would otherwise be taken for the answer to the
// next one.  What a server holds of the line's input goes too.  The wait comes
// out of the call's reply deadline and leaves the reply at least one silence
// window and a full frame's time, however much keeps coming; returns how long
// it took.
Nanos SlipLink::resynchronise() {
    if (partialFrame) {
        transport_->discardOutput();
        const unsigned char end = codec::END;
        send(&end, 1);
        partialFrame = false;
        lastFailure = line::now();
    }
    transport_->discardRemoteInput();
    const Nanos start = line::now();
    const Nanos limit =
        start + replyDeadline - (silence + line::transmit_time(buffer_size, transport_->rate()));
    const Nanos quiet = silence + transport_->roundTrip();
    Nanos quietUntil = lastFailure + quiet;
    unsigned char scrap[buffer_size];
    Nanos t;
    for (bool woke = false;;) {
        bool heard = false;
        t = line::now();
        while (t < limit && transport_->read(scrap, sizeof scrap) > 0) {
            heard = true;
            t = line::now();
            quietUntil = t + quiet;
        }
        if (woke && !heard && transport_->hungUp())
            endOfFile();
        if (t >= quietUntil || t >= limit)
            break;
        Input input = transport_->wait(std::min(quietUntil, limit), t);
        if (input == Input::HangUp)
            endOfFile();
        woke = input == Input::Ready;
    }
    unsettled = false;
    return t - start;
}

// Takes the echo of the request frame off the line: 0 when it came back as
// sent, DSC when the line falls silent, EER as soon as it differs.
int SlipLink::takeEcho(const unsigned char* frame, unsigned long len, Nanos deadline) {
    unsigned char echo[buffer_size];
    unsigned long got = 0;
    while (got < len) {
        Nanos t = line::now();
        long n = receive(echo + got, len - got, t, t + silence, deadline);
        if (n < 0)
            return signal_code::DSC;
        if (n == 0)
            continue;
        if (std::memcmp(echo + got, frame + got, static_cast<std::size_t>(n)) != 0)
            return signal_code::EER;
        got += static_cast<unsigned long>(n);
    }
    return 0;
}

// One wait and one read, as the echo's and the reply's loops take them:
// waits from t for input until windowEnd, never past deadline, and reads what
// came into buf.  Returns the count read, 0 when woken for nothing, -1 when
// the wait ended in silence; a line that hung up throws.
long SlipLink::receive(unsigned char* buf, std::size_t room, Nanos t, Nanos windowEnd, Nanos deadline) {
    Input input = t < deadline ? transport_->wait(std::min(windowEnd, deadline), t) : Input::None;
    if (input == Input::None)
        return -1;
    if (input == Input::HangUp)
        endOfFile();
    std::size_t n = transport_->read(buf, room);
    if (n == 0 && transport_->hungUp())
        endOfFile();
    return static_cast<long>(n);
}

// Whether a frame that passed its CRC test answers the request: it carries
// data, and the request's address and command (as far as the request has
// them) in its two header bytes.
bool SlipLink::answers(const unsigned char* req, unsigned long reqlen, const unsigned char* frame,
                       int n) const {
    return n >= 3 && (reqlen < 1 || frame[0] == req[0]) && (reqlen < 2 || frame[1] == req[1]);
}

// Remembers a request's address and command: a frame that carries them and
// comes within two reply deadlines of the request (the longest its exchange
// may last, and as long again) is a repeat of its answer, or a late one.
void SlipLink::remember(const unsigned char* req, unsigned long reqlen, Nanos sent) {
    if (reqlen < 2)
        return;
    Recent& r = recent[nextRecent];
    nextRecent = (nextRecent + 1) % recent_requests;
    r.address = req[0];
    r.command = req[1];
    r.until = sent + 2 * replyDeadline;
}

// Whether a frame carries the address and command of a recent request, in
// the time its answer may still come again.  The clock is read only for a
// frame that carries them.
bool SlipLink::repeated(const unsigned char* frame) const {
    Nanos t = 0;
    for (const Recent& r : recent) {
        if (r.until == 0 || frame[0] != r.address || frame[1] != r.command)
            continue;
        if (t == 0)
            t = line::now();
        if (t < r.until)
            return true;
    }
    return false;
}

// A complete frame that is not the answer: one that reads as a stream frame
// (its CRC right, whole samples, at most 62 of them) and may be the
// stream's is set aside for the stream reader, raw as it came (the oldest
// set aside go when there is no room); anything else is dropped.
void SlipLink::stray(const unsigned char* raw, unsigned long rawlen, const unsigned char* frame, int n) {
    ++strayCount;
    if (n < 3 || (n - 3) % 2 != 0 || (n - 3) / 2 > 62 || !ofStream(frame))
        return;
    overrunCount += static_cast<std::uint32_t>(setAside.keepFrame(raw, rawlen));
}

// What came in the same read behind the answer (matchReply) is the line's
// next frames: the whole ones are judged as those ahead of it were, and the
// start of one is set aside last, for the stream reader, which reads its
// rest from the line.
void SlipLink::keepBehind(unsigned char* bytes, unsigned long len) {
    unsigned char decoded[buffer_size];
    while (len > 0) {
        if (bytes[0] == codec::END) {  // END bytes ahead of a frame carry nothing
            ++bytes;
            --len;
            continue;
        }
        auto found = static_cast<unsigned char*>(std::memchr(bytes, codec::END, len));
        if (!found) {
            overrunCount += static_cast<std::uint32_t>(setAside.keepStart(bytes, len));
            return;
        }
        const unsigned long size = static_cast<unsigned long>(found - bytes) + 1;
        int n = codec::slip_unesc(bytes, decoded, static_cast<int>(size));
        bool intact = n >= 3 && codec::crc(decoded, static_cast<unsigned long>(n)) == 0;
        stray(bytes, size, decoded, intact ? n : 0);
        bytes += size;
        len -= size;
    }
}

// Refuses what does not fit the frame buffer before anything is written.
// Up to 62 bytes always fit, escaped or not, without counting.
void SlipLink::checkFits(const unsigned char* req, unsigned long reqlen) {
    if (2 * reqlen + 3 > buffer_size &&
        (reqlen > buffer_size || codec::slip_esc_size(req, reqlen) > buffer_size))
        throw std::invalid_argument(
            "Request of " + std::to_string(reqlen) + " bytes does not fit the " +
            std::to_string(buffer_size) + "-byte frame buffer once encoded");
}

int SlipLink::transact(const unsigned char* req, unsigned long reqlen,
                       unsigned char* reply, unsigned long replymax) {
    checkFits(req, reqlen);
    RS485log trace(req, static_cast<int>(reqlen), this);
    unsigned char frame[buffer_size];
    unsigned long framelen = codec::slip_esc(req, reqlen, frame);

    // The guard's wait comes out of the reply's time.
    Nanos budget = replyDeadline;
    if (unsettled)
        budget -= resynchronise();
    // Until a reply has been judged, any way out leaves the line unsettled.
    struct Settling {
        SlipLink& link;
        bool settled = false;
        ~Settling() {
            if (!settled)
                link.failed();
        }
    } settling{*this};

    transport_->discardInput();
    // Bytes the stream reader holds without an END (or set aside last) are a
    // frame whose rest the flush took: an END closes it, so that it is
    // reported as damaged on its own, not joined to what comes next.
    if (pending > 0 && pending < buffer_size && stream[pending - 1] != codec::END)
        stream[pending++] = codec::END;
    overrunCount += static_cast<std::uint32_t>(setAside.close());
    send(frame, framelen);
    ++sentCount;

    // One reading of the clock serves the deadline, the first wait and the
    // request's memory.
    Nanos t = line::now();
    remember(req, reqlen, t);
    const Nanos deadline = t + budget;
    if (echoOn) {
        int outcome = takeEcho(frame, framelen, deadline);
        if (outcome != 0)
            return failure(trace, outcome);
        t = line::now();  // the reply's first window starts after the echo
    }
    // With matchReply a frame is decoded beside the raw bytes, which a stray
    // frame hands on as they came; otherwise in place.
    unsigned char matched[buffer_size];
    Reply r{req, reqlen, reply, replymax, trace, settling.settled, frame, matchReplyOn ? matched : frame};
    return collect(r, t, deadline);
}

// A failed exchange: its outcome in the trace and the count.
int SlipLink::failure(RS485log& trace, int code) {
    trace.log(Signal::abbrev(code));
    ++failCount;
    return code;
}

// Collects the reply: each wait lasts at most one silence window, and the
// whole reply at most until deadline, so that a line that keeps talking
// cannot hold the call.  The window runs from the latest data.
int SlipLink::collect(Reply& r, Nanos t, Nanos deadline) {
    Nanos heard = t;
    for (bool first = true, fresh = false;; first = false) {
        if (!first) {
            t = line::now();
            if (fresh)
                heard = t;
        }
        long got = receive(r.raw + r.kept, buffer_size - r.kept, t, heard + silence, deadline);
        if (got < 0)
            return failure(r.trace, signal_code::DSC);
        fresh = got > 0;
        if (got == 0) {
            // Woken for nothing (another reader took the bytes, or a server
            // sent commands and no data): no more time than the window gives.
            if (t >= heard + silence)
                return failure(r.trace, signal_code::DSC);
            continue;
        }
        const unsigned long scan = r.kept;  // bytes before scan hold no END
        r.kept += static_cast<unsigned long>(got);
        if (std::optional<int> outcome = scanFrames(r, scan))
            return *outcome;
        if (r.kept == buffer_size)
            return failure(r.trace, signal_code::EER);
    }
}

// Judges each whole frame among the bytes held, in turn, until one ends the
// exchange (its outcome) or none is left whole (nothing).  A frame that is
// not the answer leaves the buffer, and what came behind it moves up.
std::optional<int> SlipLink::scanFrames(Reply& r, unsigned long scan) {
    for (;;) {
        if (scan == 0) {
            // END bytes ahead of a frame carry nothing.
            unsigned long skip = 0;
            while (skip < r.kept && r.raw[skip] == codec::END)
                ++skip;
            std::memmove(r.raw, r.raw + skip, r.kept - skip);
            r.kept -= skip;
        }
        auto found = static_cast<unsigned char*>(std::memchr(r.raw + scan, codec::END, r.kept - scan));
        if (!found)
            return std::nullopt;
        const unsigned long size = static_cast<unsigned long>(found - r.raw) + 1;
        int n = codec::slip_unesc(r.raw, r.decoded, static_cast<int>(size));
        if (std::optional<int> outcome = judge(r, size, n))
            return outcome;
        r.kept -= size;
        std::memmove(r.raw, r.raw + size, r.kept);
        scan = 0;
    }
}

// What the frame of size raw bytes at the start of the buffer, n bytes once
// decoded, means: a signal, the answer (its data count, its data in the
// caller's reply), a damaged reply, or nothing when it is a stray frame,
// handed on or dropped.
std::optional<int> SlipLink::judge(Reply& r, unsigned long size, int n) {
    const unsigned char* decoded = r.decoded;
    if (n == 1 && decoded[0] > 0x80) {
        settle(r);
        r.trace.log(Signal::abbrev(decoded[0]));
        return decoded[0];
    }
    bool intact = codec::crc(decoded, static_cast<unsigned long>(n)) == 0;
    if (!matchReplyOn) {
        // Any frame is the reply; what follows its END is ignored.
        if (!intact)
            return failure(r.trace, signal_code::EER);
    } else if (!intact || !answers(r.req, r.reqlen, decoded, n)) {
        stray(r.raw, size, decoded, intact ? n : 0);
        return std::nullopt;
    }
    settle(r);
    if (matchReplyOn)
        keepBehind(r.raw + size, r.kept - size);
    if (n < 3)
        return n - 3;
    int data = n - 3;
    // The data are cut to the room the caller gave; the count is the reply's.
    unsigned long copied = std::min<unsigned long>(data, r.replymax);
    if (copied > 0)
        std::memcpy(r.reply, decoded + 2, copied);
    r.trace.log(decoded + 2, data);
    return data;
}

// A reply has been judged: the line is settled.
void SlipLink::settle(Reply& r) {
    r.settled = true;
    unsettled = false;
}
