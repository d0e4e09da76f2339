// The reader of streamed sample frames: one frame per call, without writing
// anything to the bus; and the wait for one, bounded by the caller's time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "codec.h"
#include "slip_link.h"

namespace {

// Reading stops once more than this many bytes are held.
constexpr std::uint64_t fill_threshold = 32;

}  // namespace

int SlipLink::readFrame(unsigned int& tag, unsigned int& frameNumberOut,
                        unsigned short* samples, unsigned long capacity) {
    bool heard = false;
    std::optional<ErrFatal> failure = fill(heard);
    // No frame to deliver.  A failed read is reported only now, so that the
    // frames that came before it are delivered first; a hung-up line first
    // of all, as the end of file it is.
    auto nothing = [&] {
        if (failure) {
            if (transport_->hungUp())
                endOfFile();
            throw *failure;
        }
        if (!heard && transport_->hungUp())
            endOfFile();
        return 0;
    };

    int L;
    for (;;) {
        // An END ahead of a frame carries nothing; left in place it would
        // swallow the frame behind it.
        std::uint64_t lead = 0;
        while (lead < pending && stream[lead] == codec::END)
            ++lead;
        if (lead > 0) {
            std::memmove(stream, stream + lead, pending - lead);
            pending -= lead;
        }
        // The frames set aside meanwhile came before anything on the line now.
        if (!setAside.empty())
            pending += setAside.take(stream + pending, buffer_size - pending);
        if (pending == 0)
            return nothing();

        auto end = static_cast<unsigned char*>(std::memchr(stream + 1, codec::END, pending - 1));
        if (!end) {
            if (pending < buffer_size)
                return nothing();  // wait for the rest of the frame
            // A full buffer without a frame end is noise: drop it and say so.
            pending = 0;
            return signal_code::EER;
        }

        auto framelen = static_cast<std::uint64_t>(end - stream) + 1;
        L = codec::slip_unesc(stream, reply, static_cast<int>(framelen));
        pending -= framelen;
        std::memmove(stream, stream + framelen, pending);

        // A frame needs its header byte, the byte behind it and its CRC.
        if (codec::crc(reply, static_cast<unsigned long>(L)) != 0 || L < 3)
            return signal_code::EER;
        if (ofStream(reply))
            break;
        // Not the stream's (a repeated reply, another tag): dropped, and the
        // frame behind it, if any, is next.
        ++strayCount;
    }

    return deliver(L, tag, frameNumberOut, samples, capacity);
}

// Reads what the line holds into the stream's buffer, until it holds no
// more or the buffer holds more than fill_threshold bytes; heard tells
// whether anything came.  The frames that calls set aside come first: the
// line is read once they are all in the buffer.  A failed read ends the
// filling and is returned, for the caller to report once the frames ahead
// of it are delivered.
std::optional<BaseRS485::ErrFatal> SlipLink::fill(bool& heard) {
    if (!setAside.empty()) {
        pending += setAside.take(stream + pending, buffer_size - pending);
        heard = true;
        if (!setAside.empty())
            return std::nullopt;
    }
    std::optional<ErrFatal> failure;
    bool drained = false;
    do {
        std::size_t n = 0;
        try {
            n = transport_->read(stream + pending, buffer_size - pending);
        } catch (const ErrFatal& e) {
            failure.emplace(e);
        }
        if (n > 0) {
            pending += n;
            heard = true;
        } else {
            drained = true;  // nothing more now
        }
    } while (!drained && pending <= fill_threshold);
    return failure;
}

// Hands the stream frame decoded in reply (L bytes, its CRC right) to the
// caller: its tag, its running number, its samples; returns the count.
int SlipLink::deliver(int L, unsigned int& tag, unsigned int& frameNumberOut, unsigned short* samples,
                      unsigned long capacity) {
    tag = reply[0] & 0x1F;
    std::uint32_t sequence = (reply[0] >> 5) & 3;
    frameNumber += (sequence - lastSequence) & 3;
    lastSequence = sequence;
    frameNumberOut = frameNumber;

    // The count is of the whole samples copied, so that a caller with a
    // destination smaller than the frame never reads past what it got.
    unsigned long copied = std::min(static_cast<unsigned long>(L - 3), capacity);
    if (copied > 0)
        std::memcpy(samples, reply + 2, copied);
    return static_cast<int>(copied / 2);
}

// Inline in readData, its one caller: a frame that is there at once then
// costs no call of its own.
inline StreamWait::Frame SlipLink::waitFrame(double timeout, unsigned short* samples,
                                             unsigned long capacity, StreamWait::Hook hook) {
    constexpr unsigned int no_tag = ~0u;
    StreamWait::Frame frame;
    // The clock is read only when no frame is there at once.
    Nanos deadline = 0, served = 0;
    for (bool first = true;; first = false) {
        unsigned int tag = no_tag, number = 0;
        int count = readFrame(tag, number, samples, capacity);
        if (count == signal_code::EER)
            throw ErrSignal(count);
        if (tag != no_tag) {
            frame.result = StreamWait::Result::Frame;
            frame.tag = tag;
            frame.number = number;
            frame.count = count;
            return frame;
        }
        Nanos t = line::now();
        if (first) {
            deadline = t + std::llround(std::min(timeout, 1e9) * 1e9);
            served = t;
        }
        if (t >= deadline)
            return frame;
        Transport::Input input =
            transport_->wait(std::min(deadline, t + StreamWait::interval), t);
        // A hung-up line never brings input again.
        if (input == Transport::Input::HangUp)
            endOfFile();
        if (input == Transport::Input::None || line::now() - served >= StreamWait::interval) {
            if (!hook()) {
                frame.result = StreamWait::Result::Stopped;
                return frame;
            }
            served = line::now();
        }
    }
}

int SlipLink::readData(unsigned int& tag, unsigned int& frameNumberOut,
                       unsigned short* samples, unsigned long capacity) {
    return onLine([&] { return readFrame(tag, frameNumberOut, samples, capacity); });
}

StreamWait::Frame SlipLink::readData(double timeout, unsigned short* samples,
                                     unsigned long capacity, StreamWait::Hook hook) {
    if (!(timeout >= 0))
        throw std::invalid_argument("timeout must be a non-negative number of seconds");
    return onLine([&] { return waitFrame(timeout, samples, capacity, hook); });
}
