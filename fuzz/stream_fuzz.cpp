// The stream reader (RS485TTYImpl::readData) fed arbitrary bytes in
// arbitrary chunks, with reads that come back short or fail.
//
// Input, from the front:
//   3 bytes   the frame that ends the run: header (tag, sequence), number
//             of samples, a seed for their values
//   ops       until a 0x00 or the end of the input; by the low two bits:
//             0  (op >> 2) bytes arrive on the line (1..63)
//             1  readData into 128 bytes
//             2  readData into (next byte % 131) bytes
//             3  op 0x03: resetData; 0x07: the line hangs up as a
//                pseudo-terminal's master side sees it, 0x0B as a terminal
//                does (fake_line.h); otherwise readData into (op >> 2) bytes
// and from the back one decision per system call (see fake_line.h).
//
// After every call: the result is 0..62 or 131 (EER), or ErrFatal naming the
// device, only after a failed read or a hang-up; pending never exceeds 128;
// nothing is written past `capacity`; the samples reported are whole samples
// that were copied, taken from the decoded frame; the out-parameters are
// written exactly when a frame is accepted, and the frame number moves by
// the sequence difference.  At the end, on a line that works (a new one if
// it hung up), an END and a valid frame arrive behind whatever garbage is
// left, and the reader must deliver that frame within a bounded number of
// calls.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "codec.h"
#include "fake_line.h"
#include "pty_link.h"

namespace {

constexpr unsigned int guard = 0xDEADBEEFu;
constexpr unsigned char guard_byte = 0xA5;

struct Frame {
    unsigned int tag = 0;
    int samples = -1;
    Bytes data;
};

// One readData call, checked.  Returns the frame it delivered, if any.
Frame read_checked(RS485TTYImpl& link, const FakeLine& line, unsigned long capacity) {
    const std::size_t words = (capacity + 1) / 2;
    auto dest = std::make_unique<unsigned short[]>(words);
    auto* bytes = reinterpret_cast<unsigned char*>(dest.get());
    std::memset(bytes, guard_byte, words * 2);
    const std::uint32_t frames_before = link.frameNumber;
    const std::uint32_t sequence_before = link.lastSequence;

    unsigned int tag = guard, frame = guard;
    int r = 0;
    try {
        r = link.readData(tag, frame, dest.get(), capacity);
    } catch (const BaseRS485::ErrFatal& e) {
        SHOW("readData(%lu) threw \"%s\"\n", capacity, e.what());
        CHECK(line.faults() > 0, std::string("ErrFatal from a line that never failed: ") + e.what());
        CHECK(e.path() == link.path(), std::string("ErrFatal names ") + e.path());
        CHECK(link.pending <= 128, "pending " + std::to_string(link.pending));
        CHECK(tag == guard && frame == guard, "out-parameters written before ErrFatal");
        // A failure is reported only by a call with no frame to give.
        CHECK(link.pending < 128 &&
                  (link.pending <= 1 || !std::memchr(link.stream + 1, codec::END, link.pending - 1)),
              "ErrFatal while a frame was held: " + hex(link.stream, link.pending));
        r = 0;
    }

    const std::string at = "capacity " + std::to_string(capacity) + ", result " + std::to_string(r);
    CHECK((r >= 0 && r <= 62) || r == 131, at);
    CHECK(link.pending <= 128, "pending " + std::to_string(link.pending));
    CHECK(link.lastSequence <= 3, at);
    for (std::size_t i = capacity; i < words * 2; ++i)
        CHECK(bytes[i] == guard_byte, "byte written past capacity: " + at);

    SHOW("readData(%lu) = %d, tag %d, pending %lu\n", capacity, r, tag == guard ? -1 : int(tag),
         static_cast<unsigned long>(link.pending));
    Frame delivered;
    if (tag == guard) {
        CHECK(r == 0 || r == 131, "a result without a frame: " + at);
        CHECK(frame == guard, "frame number written without a frame");
        CHECK(link.frameNumber == frames_before && link.lastSequence == sequence_before,
              "numbering moved without a frame");
        for (std::size_t i = 0; i < words * 2; ++i)
            CHECK(bytes[i] == guard_byte, "samples written without a frame: " + at);
        return delivered;
    }
    CHECK(r != 131, "a damaged frame delivered");
    CHECK(tag <= 31, "tag " + std::to_string(tag));
    CHECK(frame == link.frameNumber, "frame number out of step with the link");
    CHECK(link.frameNumber - frames_before == ((link.lastSequence - sequence_before) & 3),
          "frame number moved by other than the sequence difference");
    CHECK(2ul * static_cast<unsigned long>(r) <= capacity,
          "more samples reported than were copied: " + at);
    // The samples are the decoded frame's data, which the reader leaves in
    // the link's reply buffer: header, second byte, data.
    CHECK(std::memcmp(bytes, link.reply + 2, 2 * static_cast<std::size_t>(r)) == 0,
          "samples differ from the decoded frame");
    delivered.tag = tag;
    delivered.samples = r;
    delivered.data.assign(bytes, bytes + 2 * r);
    return delivered;
}

// A stream frame as a device sends it, at most 128 bytes on the line.
Bytes stream_frame(unsigned char header, unsigned count, unsigned char seed, Bytes* data) {
    static const unsigned char mix[] = {0xC0, 0xDB, 0xDC, 0xDD, 0x00, 0x7F, 0x80, 0xFF};
    for (;; --count) {
        Bytes payload = {header, 0x00};
        for (unsigned i = 0; i < 2 * count; ++i)
            payload.push_back(i % 3 == 0 ? mix[(seed + i) % 8] : static_cast<unsigned char>(seed * 31 + i));
        Bytes wire(2 * payload.size() + 3);
        wire.resize(codec::slip_esc(payload.data(), payload.size(), wire.data()));
        if (wire.size() <= 128) {
            data->assign(payload.begin() + 2, payload.end());
            return wire;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
    PtyLink& pty = PtyLink::get();
    RS485TTYImpl& link = pty.link();
    link.resetData();
    std::memset(link.stream, 0xEE, sizeof link.stream);
    std::memset(link.reply, 0xEE, sizeof link.reply);

    Input in(raw, size);
    const unsigned char header = in.byte();
    const unsigned count = in.range(0, 62);
    const unsigned char seed = in.byte();

    FakeLine line(pty.fd(), &in);
    while (!in.exhausted()) {
        const std::uint8_t op = in.byte();
        if (op == 0)
            break;
        switch (op & 3) {
        case 0:
            line.arrive(in.bytes(op >> 2));
            break;
        case 1:
            read_checked(link, line, 128);
            break;
        case 2:
            read_checked(link, line, in.byte() % 131);
            break;
        case 3:
            if (op == 0x03)
                link.resetData();
            else if (op == 0x07 || op == 0x0B)
                line.schedule(0, {}, op == 0x07 ? FakeLine::HangUp::Master : FakeLine::HangUp::Terminal);
            else
                read_checked(link, line, op >> 2);
            break;
        }
    }
    // Whatever is left, then an END and a valid frame: the frame must come,
    // on a line that works (one that hung up is plugged in again, with what
    // it still held).
    line.clean();
    line.forget_schedule();  // a hang-up not yet come never comes
    // A link that found its device gone has closed the line: it opens it
    // anew, its reader starting afresh.
    const bool reopened = link.disconnected();
    if (reopened)
        link.reopen();
    std::optional<FakeLine> again;
    if (line.hung_up() || reopened) {
        again.emplace(pty.fd(), nullptr, line.now_ns());
        again->arrive(line.held());
    }
    FakeLine& ok = again ? *again : line;
    Bytes data;
    Bytes wire = stream_frame(header, count, seed, &data);
    SHOW("then an END and a frame of %zu samples behind %zu bytes\n", data.size() / 2,
         ok.queued() + static_cast<std::size_t>(link.pending));
    ok.arrive({codec::END});
    ok.arrive(wire);
    const std::size_t bound = ok.queued() + link.pending + 4;
    Frame last;
    std::size_t calls = 0;
    while ((ok.queued() > 0 || link.pending > 0) && calls < bound) {
        Frame f = read_checked(link, ok, 128);
        if (f.samples >= 0)
            last = f;
        ++calls;
    }
    CHECK(ok.queued() == 0 && link.pending == 0,
          "the reader still holds bytes after " + std::to_string(calls) + " calls");
    CHECK(last.samples == static_cast<int>(data.size() / 2) && last.tag == (header & 0x1Fu) &&
              last.data == data,
          "the valid frame after the garbage was not delivered: " + hex(wire));
    return 0;
}
