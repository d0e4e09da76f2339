// The reader of streamed sample frames: one frame per call, without writing
// anything to the bus.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "os_error.h"

namespace {

// Reading stops once more than this many bytes are held.
constexpr std::uint64_t fill_threshold = 32;

}  // namespace

// Throws the end of file of a hung-up line (a pseudo-terminal whose other
// side has closed reads as an input/output error instead).
void RS485TTYImpl::hung_up() const {
    struct pollfd entry = {fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP))
        throw ErrFatal(end_of_file, 0, devicePath);
}

int RS485TTYImpl::readData(unsigned int& tag, unsigned int& frameNumberOut,
                           unsigned short* samples, unsigned long capacity) {
    bool drained = false;
    bool heard = false;
    int failure = 0;
    do {
        ssize_t n = ::read(fd.get(), stream + pending, buffer_size - pending);
        if (n > 0) {
            pending += static_cast<std::uint64_t>(n);
            heard = true;
        } else {
            drained = true;  // nothing more now
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                failure = errno;
        }
    } while (!drained && pending <= fill_threshold);
    // No frame to deliver.  A failed read is reported only now, so that the
    // frames that came before it are delivered first.  A raw line reads
    // nothing both when no byte is there and when it has been hung up; poll
    // tells the second apart.
    auto nothing = [&] {
        if (failure) {
            hung_up();
            throw ErrFatal(std::strerror(failure), failure, devicePath);
        }
        if (!heard)
            hung_up();
        return 0;
    };

    // An END ahead of a frame carries nothing; left in place it would swallow
    // the frame behind it.
    std::uint64_t lead = 0;
    while (lead < pending && stream[lead] == codec::END)
        ++lead;
    if (lead > 0) {
        std::memmove(stream, stream + lead, pending - lead);
        pending -= lead;
    }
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
    int L = codec::slip_unesc(stream, reply, static_cast<int>(framelen));
    pending -= framelen;
    std::memmove(stream, stream + framelen, pending);

    // A frame needs its header byte, the byte behind it and its CRC.
    if (codec::crc(reply, static_cast<unsigned long>(L)) != 0 || L < 3)
        return signal_code::EER;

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
