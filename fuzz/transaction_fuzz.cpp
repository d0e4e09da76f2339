// RS485TTYImpl::transaction against a line that answers anything: reply
// bytes in arbitrary pieces and at arbitrary times, partial writes, EINTR,
// EAGAIN and stalled output, I/O errors, silence and hang-ups (see
// fake_line.h), with the link's silence window and echo option chosen too.
//
// Input, from the front:
//   1 + n     request length n (0..130), the request bytes
//   1         replymax (0..130); the reply buffer is exactly that large
//   1 + n     stale bytes already waiting on the line (0..40), the bytes
//   4         the second exchange: address, command, data length, seed
//   1         options: bit 0 echo; bits 1..3 the silence window (10, 1, 3,
//             25, 100, 10, 10, 10 ms)
//   pieces    the device, each: delay byte (below 0xC0 in 0.1 ms steps, else
//             in 5 ms steps from 0xC0), then a kind byte: below 0xC0 the
//             length of the bytes that follow; 0xC0..0xEF silence from then
//             on; 0xF0..0xF7 a hang-up as a pseudo-terminal's master side
//             sees it; 0xF8..0xFF a terminal hang-up (fake_line.h)
// and from the back one decision per system call.
//
// Checked on every run: the result is 0..124 data bytes, a signal code
// 0x81..0xFF or -3..-1, and the one that the bytes read after the request
// call for (an independent reading of the echo and reply rules); the reply
// buffer is written only with a data reply, and not past min(result,
// replymax); the wire carries exactly the encoded request (or a part of it
// when the call failed, nothing when it was refused); sentCount and
// failCount move as the return convention says; the trace reads
// "-> request <- outcome"; the only exceptions are ErrFatal, only after a
// failure or hang-up of the line and naming the device, and invalid_argument
// for a request that cannot be framed; the call takes a bounded virtual time.
// Then a second exchange on a clean line (a new one if the first hung up),
// with garbage waiting before it and a valid reply (behind leading ENDs, in
// pieces) after it, must return that reply; a request cut short by the first
// exchange must have been closed with an END before the second request.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "check.h"
#include "codec.h"
#include "fake_line.h"
#include "pty_link.h"

namespace {

constexpr unsigned char guard = 0x5A;
constexpr std::int64_t ms = 1000000;

// No exchange may take longer than this, whatever the line does: the wait
// for a quiet line after a failure and the reply share the reply deadline;
// only sending (an END that closes a frame cut short, then the request) comes
// on top, each bounded by twice its time on the line and a margin.  A
// millisecond spare for the fake clock's steps.
std::int64_t call_bound_ns(const RS485TTYImpl& link) {
    const std::int64_t frame_ns = 128 * 12 * 1000000000LL / 115200;
    const std::int64_t send_ns = 2 * frame_ns + SlipLink::output_margin_ms * ms;
    return static_cast<std::int64_t>(link.replyDeadlineMs() + 1) * ms + 2 * send_ns + ms;
}

const double windows[] = {0.010, 0.001, 0.003, 0.025, 0.100, 0.010, 0.010, 0.010};

Bytes encode(const Bytes& payload) {
    Bytes out(2 * payload.size() + 3);
    out.resize(codec::slip_esc(payload.data(), payload.size(), out.data()));
    return out;
}

// What the bytes read after the request call for, by the reply rules: END
// bytes ahead are skipped; the reply runs to the first END, at most 128
// bytes with it; it decodes to a signal, a damaged frame or data.
struct Expected {
    enum Kind { Incomplete, Overlong, Frame } kind = Incomplete;
    Bytes decoded;
};

Expected judge(const Bytes& read) {
    Expected e;
    std::size_t start = 0;
    while (start < read.size() && read[start] == codec::END)
        ++start;
    for (std::size_t i = start; i < read.size(); ++i) {
        if (i - start >= 128) {
            e.kind = Expected::Overlong;
            return e;
        }
        if (read[i] == codec::END) {
            e.kind = Expected::Frame;
            bool escaped = false;
            for (std::size_t j = start; j < i; ++j) {
                unsigned char b = read[j];
                if (b == codec::ESC) {
                    escaped = true;
                } else if (escaped && (b == codec::ESC_END || b == codec::ESC_ESC)) {
                    e.decoded.push_back(b == codec::ESC_END ? codec::END : codec::ESC);
                    escaped = false;
                } else {
                    e.decoded.push_back(b);
                }
            }
            return e;
        }
    }
    if (read.size() - start >= 128)
        e.kind = Expected::Overlong;
    return e;
}

std::string trace(const Bytes& request, const std::string& outcome) {
    return "-> " + hex(request) + "<- " + outcome;
}

// The device's pieces, read from the front of the input as the line asks.
bool next_piece(Input& in, bool& silent, FakeLine& line) {
    if (silent || in.exhausted())
        return false;
    std::uint8_t d = in.byte();
    std::int64_t delay = d < 0xC0 ? d * ms / 10 : (d - 0xC0) * 5 * ms;
    std::uint8_t kind = in.byte();
    if (kind < 0xC0) {
        line.schedule(delay, in.bytes(kind));
    } else if (kind < 0xF0) {
        silent = true;
        return false;
    } else {
        line.schedule(delay, {}, kind < 0xF8 ? FakeLine::HangUp::Master : FakeLine::HangUp::Terminal);
    }
    return true;
}

// The first exchange, on the fuzzed line.  Returns whether the request went
// out only in part.
bool first_exchange(RS485TTYImpl& link, Input& in, FakeLine& line, const Bytes& request,
                    unsigned long replymax) {
    const Bytes frame = encode(request);
    const bool fits = request.size() <= 128 && frame.size() <= 128;
    const std::uint32_t sent = link.sentCount, failed = link.failCount;
    link.logstr = "(before)";
    auto reply = std::make_unique<unsigned char[]>(replymax);
    std::memset(reply.get(), guard, replymax);
    bool silent = false;
    line.device = [&](FakeLine& l) { return next_piece(in, silent, l); };

    enum { Result, Fatal, Refused } outcome = Result;
    int r = 0;
    const std::int64_t start = line.now_ns();
    try {
        r = link.transaction(request.data(), request.size(), reply.get(), replymax);
    } catch (const BaseRS485::ErrFatal& e) {
        outcome = Fatal;
        CHECK(e.what()[0] != '\0', "ErrFatal without a message");
        CHECK(e.path() == link.path(), std::string("ErrFatal names ") + e.path());
        CHECK(e.error() == 0 || e.error() == EIO || e.error() == ETIMEDOUT,
              std::string("ErrFatal with errno ") + std::to_string(e.error()) + ": " + e.what());
    } catch (const std::invalid_argument& e) {
        outcome = Refused;
        CHECK(e.what()[0] != '\0', "invalid_argument without a message");
    }
    CHECK(line.now_ns() - start <= call_bound_ns(link),
          "the call took " + std::to_string((line.now_ns() - start) / ms) + " ms");
    line.device = nullptr;
    SHOW("first:  %s after %.1f ms, %d faults; trace \"%s\"\n",
         outcome == Result ? std::to_string(r).c_str() : outcome == Fatal ? "ErrFatal" : "refused",
         (line.now_ns() - start) / 1e6, line.faults(), link.logstr.c_str());

    const std::string req = "request " + hex(request) + "; ";
    auto reply_untouched_from = [&](unsigned long from) {
        for (unsigned long i = from; i < replymax; ++i)
            CHECK(reply[i] == guard, req + "reply written at " + std::to_string(i));
    };
    const Bytes& wire = line.wire();
    const bool wire_is_part = wire.size() <= frame.size() &&
                              std::equal(wire.begin(), wire.end(), frame.begin());

    if (!fits) {
        CHECK(outcome == Refused, req + "a request that cannot be framed was not refused");
        CHECK(wire.empty(), req + "bytes written for a refused request");
        CHECK(link.sentCount == sent && link.failCount == failed, req + "counters moved");
        CHECK(link.logstr == "(before)" || link.logstr == trace(request, ""), req + link.logstr);
        reply_untouched_from(0);
        return false;
    }
    CHECK(outcome != Refused, req + "a request that fits was refused");
    CHECK(wire_is_part, req + "the wire carries other than the request: " + hex(wire));
    if (outcome == Fatal) {
        CHECK(line.faults() > 0, req + "ErrFatal from a line that never failed");
        CHECK(link.failCount == failed, req + "failCount moved on ErrFatal");
        CHECK(link.sentCount - sent <= 1, req + "sentCount");
        CHECK(link.logstr == trace(request, ""), req + link.logstr);
        reply_untouched_from(0);
        return !wire.empty() && wire.size() < frame.size();
    }

    CHECK(wire == frame, req + "the request went out incomplete: " + hex(wire));
    CHECK(link.sentCount - sent == 1, req + "sentCount did not count the request");
    CHECK((r >= 0 && r <= 124) || (r >= 0x81 && r <= 0xFF) || (r >= -3 && r <= -1),
          req + "result " + std::to_string(r));

    Bytes after;  // read once the whole request had been written
    for (const auto& d : line.delivered())
        if (d.written_before >= frame.size())
            after.push_back(d.byte);
    const std::string got = req + "read " + hex(after) + "; result " + std::to_string(r);
    const int DSC = signal_code::DSC, EER = signal_code::EER;
    auto failure = [&](int code) {
        CHECK(r == code, got);
        CHECK(link.failCount - failed == 1, got + ": failCount");
        CHECK(link.logstr == trace(request, Signal::abbrev(code) + " "), got + ": " + link.logstr);
        reply_untouched_from(0);
    };

    // With echo on, the request comes back first, as sent.
    if (link.echo()) {
        std::size_t common = std::min(after.size(), frame.size());
        if (!std::equal(after.begin(), after.begin() + common, frame.begin()))
            return failure(EER), false;
        if (after.size() < frame.size())
            return failure(DSC), false;
        after.erase(after.begin(), after.begin() + frame.size());
    }

    const Expected e = judge(after);
    if (e.kind == Expected::Incomplete)
        return failure(DSC), false;
    if (e.kind == Expected::Overlong)
        return failure(EER), false;
    const Bytes& d = e.decoded;
    if (d.size() == 1 && d[0] > 0x80) {
        CHECK(r == d[0], got + ": the device's signal");
        CHECK(link.failCount == failed, got + ": failCount moved on a device's signal");
        CHECK(link.logstr == trace(request, Signal::abbrev(r) + " "), got + ": " + link.logstr);
        reply_untouched_from(0);
    } else if (codec::crc(d.data(), d.size()) != 0) {
        failure(EER);
    } else if (d.size() < 3) {
        CHECK(r == static_cast<int>(d.size()) - 3, got + ": a reply too short for data");
        CHECK(link.failCount == failed, got + ": failCount");
        CHECK(link.logstr == trace(request, ""), got + ": " + link.logstr);
        reply_untouched_from(0);
    } else {
        const Bytes data(d.begin() + 2, d.end() - 1);
        CHECK(r == static_cast<int>(data.size()), got + ": data reply " + hex(data));
        CHECK(link.failCount == failed, got + ": failCount");
        const unsigned long copied = std::min<unsigned long>(data.size(), replymax);
        CHECK(std::equal(data.begin(), data.begin() + copied, reply.get()), got + ": reply data");
        reply_untouched_from(copied);
        CHECK(link.logstr == trace(request, hex(data)), got + ": " + link.logstr);
    }
    return false;
}

// A clean line after whatever came before: garbage waiting, then a valid
// reply after the request.  It must be returned.
void second_exchange(RS485TTYImpl& link, FakeLine& line, const Bytes& garbage,
                     const std::uint8_t params[4], bool cut_short) {
    static const unsigned char mix[] = {0xC0, 0xDB, 0xDC, 0xDD, 0x00, 0x7F, 0x80, 0xFF};
    const Bytes request = {params[0], params[1]};
    const Bytes request_frame = encode(request);
    const unsigned char seed = params[3];
    Bytes data, payload, wire;
    for (unsigned n = params[2] % 125;; --n) {
        data.clear();
        for (unsigned i = 0; i < n; ++i)
            data.push_back(i % 3 == 0 ? mix[(seed + i) % 8] : static_cast<unsigned char>(seed * 7 + i));
        payload = {0x01, 0x02};
        payload.insert(payload.end(), data.begin(), data.end());
        wire = encode(payload);
        if (wire.size() <= 128)
            break;
    }
    Bytes reply_line(seed % 4, codec::END);  // END bytes ahead of the reply
    reply_line.insert(reply_line.end(), wire.begin(), wire.end());

    line.arrive(garbage);
    // The device answers once the request has left the port (its echo first,
    // when the line echoes), in up to four pieces, none of them later than
    // half a silence window after the one before.
    const std::int64_t window = static_cast<std::int64_t>(link.timeout() * 1e9);
    const bool echo = link.echo();
    bool answered = false;
    line.device = [&](FakeLine& l) {
        const Bytes& sent = l.wire();
        if (answered || sent.size() < request_frame.size() ||
            !std::equal(request_frame.begin(), request_frame.end(), sent.end() - request_frame.size()))
            return false;
        answered = true;
        std::int64_t at = std::max<std::int64_t>(l.sent_until_ns() - l.now_ns(), 0);
        if (echo)
            l.schedule(at, request_frame);
        std::size_t done = 0;
        for (int piece = 0; done < reply_line.size(); ++piece) {
            std::size_t n = piece == 3 ? reply_line.size() - done
                                       : std::min<std::size_t>(reply_line.size() - done, 1 + (seed * (piece + 3)) % 64);
            at += window * ((seed >> piece) % 6) / 10;
            l.schedule(at, Bytes(reply_line.begin() + done, reply_line.begin() + done + n));
            done += n;
        }
        return true;
    };

    const std::uint32_t failed = link.failCount;
    auto reply = std::make_unique<unsigned char[]>(128);
    const std::int64_t start = line.now_ns();
    int r = 0;
    try {
        r = link.transaction(request.data(), request.size(), reply.get(), 128);
    } catch (const std::exception& e) {
        CHECK(false, std::string("the clean exchange threw ") + typeid(e).name() + ": " + e.what());
    }
    line.device = nullptr;
    SHOW("second: %d after %.1f ms; trace \"%s\"\n", r, (line.now_ns() - start) / 1e6,
         link.logstr.c_str());
    const std::string got = "garbage " + hex(garbage) + "; reply " + hex(reply_line) + "; result " +
                            std::to_string(r) + "; trace " + link.logstr;
    CHECK(line.now_ns() - start <= call_bound_ns(link), got + ": too long");
    CHECK(r == static_cast<int>(data.size()), got);
    CHECK(std::equal(data.begin(), data.end(), reply.get()), got + ": reply data");
    CHECK(link.failCount == failed, got + ": failCount");
    CHECK(link.logstr == trace(request, hex(data)), got);
    // Only the request went out, behind an END that closes a frame cut short.
    Bytes closed = {codec::END};
    closed.insert(closed.end(), request_frame.begin(), request_frame.end());
    CHECK(line.wire() == closed || (!cut_short && line.wire() == request_frame),
          got + ": the second request went out as " + hex(line.wire()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
    PtyLink& pty = PtyLink::get();
    RS485TTYImpl& link = pty.link();

    Input in(raw, size);
    const Bytes request = in.bytes(in.range(0, 130));
    const unsigned long replymax = in.range(0, 130);
    const Bytes stale = in.bytes(in.range(0, 40));
    std::uint8_t params[4];
    for (auto& p : params)
        p = in.byte();
    const std::uint8_t options = in.byte();
    link.setEcho(options & 1);
    link.setTimeout(windows[(options >> 1) & 7]);

    bool cut_short;
    std::int64_t now;
    {
        FakeLine line(pty.fd(), &in);
        line.arrive(stale);
        cut_short = first_exchange(link, in, line, request, replymax);
        now = line.now_ns();
    }
    // A line that hung up is plugged in again: the link, which closed it,
    // opens it anew, and the device behind it holds no partial frame.
    if (link.disconnected()) {
        link.reopen();
        cut_short = false;
    }
    FakeLine line(pty.fd(), nullptr, now);
    second_exchange(link, line, in.rest(256), params, cut_short);
    return 0;
}
