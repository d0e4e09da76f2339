// The stream reader over a real pseudo-terminal: the test plays the device on
// the master side and the link reads sample frames on the terminal side.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "codec.h"
#include "exchange.h"
#include "tty_link.h"
#include "pty.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Values the sample frames do not produce as a tag or frame number, so an out-parameter that
// readData wrote to can be told from one it left alone.
constexpr unsigned int tag_guard = 0xDEADu;
constexpr unsigned int frame_guard = 0xBEEFu;
constexpr unsigned char sample_guard = 0xA5;

// Bytes queued on the terminal side, not yet read by anyone.
int queued(const Pty& pty) {
    int n = 0;
    // A failed ioctl gives -1, which send turns into a test failure before it writes.
    if (::ioctl(pty.slave(), FIONREAD, &n) < 0)
        return -1;
    return n;
}

// Writes bytes as the device and waits until all of them are in the terminal's
// input queue, which the link's descriptor shares with the test's slave side.
void send(const Pty& pty, const Bytes& bytes) {
    // The wait below is relative to this count, so send also works while earlier bytes are still
    // unread. It relies on nobody reading the terminal side until it returns.
    int before = queued(pty);
    ASSERT_GE(before, 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, hence the loop from the first byte not yet taken.
        ssize_t n = ::write(pty.master(), bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The bytes cross the pseudo-terminal asynchronously. Without this wait a following readData
    // could see half of them, and the exact values expected for pending would depend on timing. A
    // failed assertion ends only this helper; the calling test runs on, already marked as failed.
    while (queued(pty) < before + static_cast<int>(bytes.size())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "only " << queued(pty) - before << " of " << bytes.size() << " bytes arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One stream frame as it appears on the line: header (tag, sequence), a byte
// the reader ignores, the samples low byte first, CRC, escaped, END.
Bytes stream_frame(unsigned tag, unsigned seq, const std::vector<std::uint16_t>& samples,
                   unsigned char second = 0x00) {
    // The tag takes the low five bits and the sequence the two above them: tag 5 with sequence 1
    // gives 5 | 0x20 = 0x25. Nothing is masked, so a caller can set bit 7 through the tag.
    Bytes payload = {static_cast<unsigned char>(tag | seq << 5), second};
    for (std::uint16_t s : samples) {
        payload.push_back(static_cast<unsigned char>(s & 0xFF));
        payload.push_back(static_cast<unsigned char>(s >> 8));
    }
    // Room for the worst case: each payload byte escaped to two, an escaped CRC of two bytes and
    // the END. The resize then cuts the buffer to the length slip_esc returned.
    Bytes out(2 * payload.size() + 3);
    out.resize(codec::slip_esc(payload.data(), payload.size(), out.data()));
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The outcome of one readData call, with guards in every out-parameter.
struct Read {
    int result;
    unsigned int tag = tag_guard;
    unsigned int frame = frame_guard;
    unsigned char bytes[130];  // the samples as bytes; only `capacity` offered

    // Puts the low byte first, as on the line: 0x34, 0x12 reads as 0x1234. i may go up to 64, the
    // last of the 65 samples in the buffer.
    std::uint16_t sample(std::size_t i) const {
        return static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    // Looks at the whole destination, not only at the part offered, so a stray write past the
    // capacity counts too.
    bool untouched() const {
        if (tag != tag_guard || frame != frame_guard)
            return false;
        for (unsigned char b : bytes)
            if (b != sample_guard)
                return false;
        return true;
    }
};

// Reads into a destination of 65 samples filled with guard bytes.
Read read_frame(BaseRS485& link, unsigned long capacity = 128) {
    Read r;
    std::memset(r.bytes, sample_guard, sizeof r.bytes);
    // 130 bytes, two more than the default capacity of 128, so an overrun of one sample lands in
    // guard bytes instead of past the array.
    unsigned short dest[65];
    std::memset(dest, sample_guard, sizeof dest);
    // capacity is counted in bytes, while the result counts samples; on failure the result is a
    // code such as 131.
    r.result = link.readData(r.tag, r.frame, dest, capacity);
    std::memcpy(r.bytes, dest, sizeof r.bytes);
    return r;
}

class StreamReader : public ::testing::Test {
protected:
    void SetUp() override { link = RS485ImplFactory(pty.path(), 115).create(); }

    // Declared before link and therefore destroyed after it: the link goes first, while the
    // terminal it was opened on still exists.
    Pty pty;
    std::unique_ptr<BaseRS485> link;
};

// Written out by hand, CRC included, so these tests do not lean on the encoder that stream_frame
// uses.
const Bytes frame_seq1 = {0x25, 0x00, 0x34, 0x12, 0x53, 0xC0};  // tag 5, seq 1, 0x1234
const Bytes frame_seq3 = {0x65, 0x00, 0x78, 0x56, 0xB4, 0xC0};  // tag 5, seq 3, 0x5678
const Bytes frame_seq0 = {0x05, 0x00, 0xBC, 0x9A, 0x32, 0xC0};  // tag 5, seq 0, 0x9ABC

}  // namespace

TEST_F(StreamReader, OneFrame) {
    send(pty, frame_seq1);
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.tag, 5u);
    EXPECT_EQ(r.frame, 1u);
    EXPECT_EQ(r.sample(0), 0x1234);
    // The first byte behind the single sample must still be the guard.
    EXPECT_EQ(r.bytes[2], sample_guard);
    EXPECT_EQ(link->frameNumber, 1u);
    EXPECT_EQ(link->lastSequence, 1u);
    EXPECT_EQ(link->pending, 0u);
}

TEST_F(StreamReader, ThreeFramesInOneReadComeOneByOne) {
    send(pty, join({frame_seq1, frame_seq3, frame_seq0}));
    // Each step is the difference of the sequences modulo 4: 0 to 1 adds 1, 1 to 3 adds 2, and 3
    // to 0 adds 1, which gives 1, 3, 4.
    const unsigned frames[] = {1, 3, 4};
    const std::uint16_t values[] = {0x1234, 0x5678, 0x9ABC};
    for (int i = 0; i < 3; ++i) {
        Read r = read_frame(*link);
        EXPECT_EQ(r.result, 1) << i;
        EXPECT_EQ(r.tag, 5u) << i;
        EXPECT_EQ(r.frame, frames[i]) << i;
        EXPECT_EQ(r.sample(0), values[i]) << i;
        // The first call takes all 18 bytes off the line and hands out one frame of 6, so 12, then
        // 6, then 0 bytes stay held.
        EXPECT_EQ(link->pending, 12u - 6u * i) << i;
    }
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.untouched());
    EXPECT_EQ(link->frameNumber, 4u);
}

TEST_F(StreamReader, EscapedEndIsData) {
    // 0xDB 0xDC stands for a data byte 0xC0. Taken for an END, it would cut the frame short;
    // decoded, it is the low byte of the sample 0x00C0.
    send(pty, {0x25, 0x00, 0xDB, 0xDC, 0x00, 0x6D, 0xC0});
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.sample(0), 0x00C0);
    EXPECT_EQ(link->pending, 0u);
}

// One frame on the line, the room offered for it in bytes, and what must come out: the count of
// whole samples and the exact bytes written.
struct CapacityCase {
    const char* name;
    Bytes line;
    unsigned long capacity;
    int result;
    Bytes copied;  // bytes expected at the start of the destination
};

class StreamCapacity : public StreamReader, public ::testing::WithParamInterface<CapacityCase> {};

// The result counts the whole samples copied: a caller may read that many.
TEST_P(StreamCapacity, CopiesAtMostCapacityBytesAndCountsTheSamplesCopied) {
    const CapacityCase& c = GetParam();
    send(pty, c.line);
    Read r = read_frame(*link, c.capacity);
    EXPECT_EQ(r.result, c.result);
    // Tag and number are delivered whatever the room, even when no sample fits.
    EXPECT_EQ(r.tag, 5u);
    EXPECT_EQ(r.frame, 1u);
    EXPECT_EQ(Bytes(r.bytes, r.bytes + c.copied.size()), c.copied);
    // Starts right behind the expected bytes and runs to the end of the buffer, so one byte too
    // many is caught. Fatal, to report the first such byte and not a hundred.
    for (std::size_t i = c.copied.size(); i < sizeof r.bytes; ++i)
        ASSERT_EQ(r.bytes[i], sample_guard) << "byte " << i << " written";
}

// Bytes and samples are limited separately. Three data bytes with room for them are all copied but
// count as 3 / 2 = 1 sample; with one byte of room the low byte 0x34 is written and the count is
// 0.
INSTANTIATE_TEST_SUITE_P(Destinations, StreamCapacity, ::testing::Values(
    CapacityCase{"OddDataLength", {0x25, 0x00, 0x34, 0x12, 0x56, 0x1B, 0xC0}, 128, 1,
                 {0x34, 0x12, 0x56}},
    CapacityCase{"OddDataLengthExactRoom", {0x25, 0x00, 0x34, 0x12, 0x56, 0x1B, 0xC0}, 3, 1,
                 {0x34, 0x12, 0x56}},
    CapacityCase{"OneByteOfRoom", {0x25, 0x00, 0x34, 0x12, 0x53, 0xC0}, 1, 0, {0x34}},
    CapacityCase{"NoRoom", {0x25, 0x00, 0x34, 0x12, 0x53, 0xC0}, 0, 0, {}},
    CapacityCase{"OneSampleOfTwo", stream_frame(5, 1, {0x1111, 0x2222}), 2, 1, {0x11, 0x11}},
    CapacityCase{"OneSampleAndAHalfOfThree", stream_frame(5, 1, {0x1111, 0x2222, 0x3333}), 3, 1,
                 {0x11, 0x11, 0x22}},
    CapacityCase{"SixtyOneOfSixtyTwo", stream_frame(5, 1, std::vector<std::uint16_t>(62, 0x0102)),
                 122, 61, [] {
                     // 61 samples of 0x0102, low byte first, make the 122 bytes that fit; the 62nd
                     // sample is dropped.
                     Bytes b;
                     for (int i = 0; i < 61; ++i) {
                         b.push_back(0x02);
                         b.push_back(0x01);
                     }
                     return b;
                 }()},
    CapacityCase{"OneDataByte", stream_frame(5, 1, {}, 0x00), 128, 0, {}},
    CapacityCase{"LargestFrame", stream_frame(5, 1, std::vector<std::uint16_t>(62, 0x0102)),
                 128, 62, [] {
                     // All 62 samples fit here: 124 bytes, four below the capacity.
                     Bytes b;
                     for (int i = 0; i < 62; ++i) {
                         b.push_back(0x02);
                         b.push_back(0x01);
                     }
                     return b;
                 }()}),
    [](const ::testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

// A caller that wants only the tag and the numbering passes no destination.
TEST_F(StreamReader, NoDestinationAtAll) {
    send(pty, frame_seq1);
    unsigned int tag = tag_guard, frame = frame_guard;
    // Zero samples are copied, yet the frame is consumed and counted, as the tag, the number and
    // the empty buffer below show.
    EXPECT_EQ(link->readData(tag, frame, nullptr, 0), 0);
    EXPECT_EQ(tag, 5u);
    EXPECT_EQ(frame, 1u);
    EXPECT_EQ(link->pending, 0u);
}

TEST_F(StreamReader, LargestFrameFillsTheBufferExactly) {
    Bytes line = stream_frame(5, 1, std::vector<std::uint16_t>(62, 0x0102));
    ASSERT_EQ(line.size(), 128u);  // no byte needed escaping
    // The second frame finds room only once the first has left the buffer.
    send(pty, join({line, frame_seq3}));
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 62);
    EXPECT_EQ(r.sample(61), 0x0102);
    r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frame, 3u);
}

TEST_F(StreamReader, FrameWithoutDataIsAcceptedWithZeroSamples) {
    // Header, the ignored byte and the CRC: a frame of no samples.
    send(pty, stream_frame(7, 2, {}));
    Read r = read_frame(*link);
    // Zero is also the result when no complete frame is there. Only the tag and the frame number,
    // no longer at their guards, tell an empty frame from none.
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.tag, 7u);
    EXPECT_EQ(r.frame, 2u);
    EXPECT_EQ(link->lastSequence, 2u);
    EXPECT_EQ(r.bytes[0], sample_guard);
}

TEST_F(StreamReader, BadCrcDropsTheFrameOnly) {
    // The middle frame is frame_seq3 with its CRC changed from 0xB4 to 0xB5.
    send(pty, join({frame_seq1, {0x65, 0x00, 0x78, 0x56, 0xB5, 0xC0}, frame_seq0}));
    Read good = read_frame(*link);
    ASSERT_EQ(good.result, 1);
    ASSERT_EQ(good.frame, 1u);

    Read bad = read_frame(*link);
    // 131 is 0x83, the code listed as EER in the signal table.
    EXPECT_EQ(bad.result, 131);
    EXPECT_TRUE(bad.untouched());
    EXPECT_EQ(link->frameNumber, 1u);
    EXPECT_EQ(link->lastSequence, 1u);
    EXPECT_EQ(link->pending, 6u);  // the damaged frame is gone, the next one waits

    Read next = read_frame(*link);
    EXPECT_EQ(next.result, 1);
    EXPECT_EQ(next.sample(0), 0x9ABC);
    // Had the damaged frame with sequence 3 been counted, lastSequence would be 3. The number
    // comes out as 4 either way, which is why the state is checked directly after the bad read.
    EXPECT_EQ(next.frame, 4u);  // sequence 1 -> 0 is three frames on
}

TEST_F(StreamReader, BadCrcOnAFreshLink) {
    // frame_seq1 with 0x54 in place of its CRC 0x53.
    send(pty, {0x25, 0x00, 0x34, 0x12, 0x54, 0xC0});
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 131);
    EXPECT_TRUE(r.untouched());
    EXPECT_EQ(link->pending, 0u);
    EXPECT_EQ(link->frameNumber, 0u);
    EXPECT_EQ(link->lastSequence, 0u);
    // The error is reported once; the next call finds nothing and returns 0 instead of repeating
    // it.
    r = read_frame(*link);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.untouched());
    send(pty, frame_seq1);
    r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frame, 1u);
}

TEST_F(StreamReader, IncompleteFrameIsHeldUntilItsEnd) {
    Bytes line = stream_frame(5, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_EQ(line.size(), 22u);
    // Everything but the CRC and the END, so the samples are all there but must not be delivered
    // yet.
    send(pty, Bytes(line.begin(), line.begin() + 20));
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.untouched());
    EXPECT_EQ(link->pending, 20u);

    r = read_frame(*link);  // nothing new: still waiting
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(link->pending, 20u);

    send(pty, Bytes(line.begin() + 20, line.end()));
    r = read_frame(*link);
    EXPECT_EQ(r.result, 9);
    EXPECT_EQ(r.sample(0), 1);
    EXPECT_EQ(r.sample(8), 9);
    EXPECT_EQ(link->pending, 0u);
}

TEST_F(StreamReader, ReadsMoreWhenMoreThanThirtyTwoBytesAreHeld) {
    // 44 bytes on the line; the first 40 are held, then the call must still
    // read to find the end.
    std::vector<std::uint16_t> samples(20);
    // Samples 0x0101, 0x0202 up to 0x1414: both bytes of each are equal and below 0xC0, so no data
    // byte needs escaping and the length stays 44.
    for (int i = 0; i < 20; ++i)
        samples[i] = static_cast<std::uint16_t>(0x0101 * (i + 1));
    Bytes line = stream_frame(3, 1, samples);
    ASSERT_EQ(line.size(), 44u);
    send(pty, Bytes(line.begin(), line.begin() + 40));
    EXPECT_EQ(read_frame(*link).result, 0);
    EXPECT_EQ(link->pending, 40u);
    send(pty, Bytes(line.begin() + 40, line.end()));
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 20);
    EXPECT_EQ(r.tag, 3u);
    EXPECT_EQ(r.sample(19), 0x1414);
}

TEST_F(StreamReader, MoreFramesThanTheBufferHoldsComeInOrder) {
    // 30 frames of 6 bytes each (plus escapes) at once: far more than 128.
    Bytes line;
    for (unsigned i = 0; i < 30; ++i) {
        // The high byte 0xC0 forces an escape in each frame, so each takes at least 7 bytes and
        // the line at least 210. With a buffer of 128, some frames are bound to arrive in two
        // reads.
        Bytes f = stream_frame(i & 0x1F, (i + 1) & 3, {static_cast<std::uint16_t>(0xC000 + i)});
        line.insert(line.end(), f.begin(), f.end());
    }
    ASSERT_GT(line.size(), 180u);
    send(pty, line);
    for (unsigned i = 0; i < 30; ++i) {
        Read r = read_frame(*link);
        ASSERT_EQ(r.result, 1) << "frame " << i;
        EXPECT_EQ(r.tag, i & 0x1F) << i;
        // The sequence goes up by one per frame and wraps after 3, so the unwrapped number has to
        // follow i without a gap.
        EXPECT_EQ(r.frame, i + 1) << i;
        EXPECT_EQ(r.sample(0), 0xC000 + i) << i;
        EXPECT_LE(link->pending, 128u);
    }
    EXPECT_EQ(read_frame(*link).result, 0);
    EXPECT_EQ(link->pending, 0u);
    // Nothing may be left in either place, neither in the link's buffer nor in the terminal's
    // queue.
    EXPECT_EQ(queued(pty), 0);
}

TEST_F(StreamReader, NoInput) {
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.untouched());
    EXPECT_EQ(link->pending, 0u);
    EXPECT_EQ(link->frameNumber, 0u);
}

TEST_F(StreamReader, ResetForgetsHeldBytesAndNumbering) {
    send(pty, join({frame_seq1, frame_seq3}));
    ASSERT_EQ(read_frame(*link).frame, 1u);
    ASSERT_EQ(read_frame(*link).frame, 3u);
    // These three bytes are already inside the link, not in the terminal, so only resetData can
    // get rid of them.
    send(pty, {0x45, 0x00, 0x99});  // the start of a frame that never ends
    ASSERT_EQ(read_frame(*link).result, 0);
    ASSERT_EQ(link->pending, 3u);

    link->resetData();
    EXPECT_EQ(link->pending, 0u);
    EXPECT_EQ(link->frameNumber, 0u);
    EXPECT_EQ(link->lastSequence, 0u);

    // Left in the buffer, the old bytes would run into this frame and spoil its CRC. Left at 3,
    // the numbering would give 3 + 3 = 6 for sequence 2 instead of 2.
    send(pty, {0x45, 0x00, 0x34, 0x12, 0x06, 0xC0});  // tag 5, sequence 2
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.tag, 5u);
    EXPECT_EQ(r.frame, 2u);
    EXPECT_EQ(r.sample(0), 0x1234);
}

// The two-bit sequences sent and the frame number expected after each; both vectors have the same
// length.
struct SequenceCase {
    const char* name;
    std::vector<unsigned> sequences;
    std::vector<unsigned> frames;
};

class StreamSequence : public StreamReader, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(StreamSequence, UnwrapsTheTwoBitSequence) {
    const SequenceCase& c = GetParam();
    Bytes line;
    for (unsigned s : c.sequences) {
        Bytes f = stream_frame(9, s, {0x4242});
        line.insert(line.end(), f.begin(), f.end());
    }
    // All frames go out at once; the link then unwraps them one call at a time, starting from
    // frame 0 and sequence 0.
    send(pty, line);
    for (std::size_t i = 0; i < c.sequences.size(); ++i) {
        Read r = read_frame(*link);
        ASSERT_EQ(r.result, 1) << i;
        EXPECT_EQ(r.frame, c.frames[i]) << "frame " << i;
        EXPECT_EQ(link->frameNumber, c.frames[i]) << i;
        EXPECT_EQ(link->lastSequence, c.sequences[i]) << i;
    }
}

// The number grows by (new - last) modulo 4. For LostFrames that is 0 to 3 = 3, then 3 to 2 = 3
// more, giving 6, then 2 to 0 = 2 more, giving 8. A repeated sequence adds 0, so a first frame
// with sequence 0 keeps the number at 0.
INSTANTIATE_TEST_SUITE_P(Sequences, StreamSequence, ::testing::Values(
    SequenceCase{"RepeatAddsNothing", {1, 1}, {1, 1}},
    SequenceCase{"FirstFrameSequenceZero", {0, 0}, {0, 0}},
    SequenceCase{"OneByOne", {1, 2, 3, 0, 1, 2}, {1, 2, 3, 4, 5, 6}},
    SequenceCase{"LostFrames", {3, 2, 0}, {3, 6, 8}},
    SequenceCase{"StepOfTwo", {2, 0, 2, 0}, {2, 4, 6, 8}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

TEST_F(StreamReader, HeaderBitSevenAndTheSecondByteAreIgnored) {
    // The header becomes 0x9F | 0x20 = 0xBF: low five bits 31, sequence 1. A reader that failed to
    // mask bit 7 would get the tag or the sequence wrong.
    Bytes line = stream_frame(0x1F | 0x80, 1, {0x0A0B}, 0xEE);  // bit 7 set, odd byte 1
    send(pty, line);
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.tag, 31u);
    EXPECT_EQ(r.frame, 1u);
    EXPECT_EQ(r.sample(0), 0x0A0B);
}

TEST_F(StreamReader, FrameNumberWrapsAroundTwoToThe32) {
    // Sets the counter by hand, as no test could send that many frames. lastSequence has to be set
    // along with it, since the step is taken from there.
    link->frameNumber = UINT32_MAX - 1;
    link->lastSequence = 0;
    send(pty, join({stream_frame(1, 3, {7}), stream_frame(1, 0, {8})}));
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    // The sum is UINT32_MAX + 2, which is 1 modulo 2 to the 32.
    EXPECT_EQ(r.frame, 1u);  // UINT32_MAX - 1 + 3
    r = read_frame(*link);
    EXPECT_EQ(r.frame, 2u);
    EXPECT_EQ(link->frameNumber, 2u);
}

// ---------------------------------------------------------------------------
// Stray END bytes, frames too short to hold a header, and noise.

struct LeadCase {
    // samples may be empty, and then no frame at all is expected from the line.
    const char* name;
    Bytes line;
    std::vector<std::uint16_t> samples;  // of the frames delivered, in order
};

class StreamLeadingEnd : public StreamReader, public ::testing::WithParamInterface<LeadCase> {};

TEST_P(StreamLeadingEnd, DoesNotSwallowTheFrameBehind) {
    const LeadCase& c = GetParam();
    send(pty, c.line);
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
        // Stray ENDs cost no call of their own: the call that meets them goes on to the frame
        // behind and returns it.
        Read r = read_frame(*link);
        ASSERT_EQ(r.result, 1) << i;
        EXPECT_EQ(r.tag, 5u);
        EXPECT_EQ(r.sample(0), c.samples[i]) << i;
    }
    // ENDs without a frame behind them are no error either. They give 0 and do not stay in the
    // buffer.
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.untouched());
    EXPECT_EQ(link->pending, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, StreamLeadingEnd, ::testing::Values(
    LeadCase{"OneEndAhead", join({{0xC0}, frame_seq1}), {0x1234}},
    LeadCase{"SeveralEndsAhead", join({{0xC0, 0xC0, 0xC0}, frame_seq1}), {0x1234}},
    LeadCase{"EndBetweenFrames", join({frame_seq1, {0xC0}, frame_seq3}), {0x1234, 0x5678}},
    LeadCase{"EndsOnly", {0xC0, 0xC0}, {}}),
    [](const ::testing::TestParamInfo<LeadCase>& info) { return std::string(info.param.name); });

TEST_F(StreamReader, LeadingEndOnAFreshLink) {
    // Same bytes as OneEndAhead, here with the number checked too: the empty frame before the
    // leading END must not be counted.
    send(pty, {0xC0, 0x25, 0x00, 0x34, 0x12, 0x53, 0xC0});
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.tag, 5u);
    EXPECT_EQ(r.frame, 1u);
    EXPECT_EQ(r.sample(0), 0x1234);
}

struct ShortCase {
    const char* name;
    Bytes line;  // passes its CRC but holds fewer than 3 bytes
};

class StreamShortFrame : public StreamReader, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(StreamShortFrame, IsDamageAndCountsNothing) {
    const ShortCase& c = GetParam();
    {
        // A CRC run over data and its own CRC byte gives 0. Checking this first proves that the
        // frame is refused for its length and not for a wrong CRC.
        Bytes payload(c.line.begin(), c.line.end() - 1);  // without END
        ASSERT_EQ(codec::crc(payload.data(), payload.size()), 0) << "case must pass its CRC";
    }
    send(pty, join({frame_seq1, c.line, frame_seq3}));
    Read first = read_frame(*link);
    ASSERT_EQ(first.frame, 1u);

    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 131);
    EXPECT_TRUE(r.untouched());
    // Checked before the next read on purpose. A counted header of sequence 3 would move the
    // number to 3, and the following frame, also sequence 3, would then add 0 and still show 3.
    EXPECT_EQ(link->frameNumber, 1u);
    EXPECT_EQ(link->lastSequence, 1u);
    EXPECT_EQ(link->pending, 6u);

    Read next = read_frame(*link);
    EXPECT_EQ(next.result, 1);
    EXPECT_EQ(next.frame, 3u);
    EXPECT_EQ(next.sample(0), 0x5678);
}

// The shortest valid frame has three bytes before its END: header, ignored byte and CRC. These
// have one or two.
INSTANTIATE_TEST_SUITE_P(Frames, StreamShortFrame, ::testing::Values(
    ShortCase{"SingleZero", {0x00, 0xC0}},
    ShortCase{"OneByteAndItsCrc", {0x01, 0x07, 0xC0}},
    ShortCase{"TwoZeros", {0x00, 0x00, 0xC0}},
    // A header of sequence 3 and its CRC: must not advance the numbering.
    ShortCase{"HeaderWithSequenceAndCrc",
              [] {
                  // 0x65 is tag 5 with sequence 3, the same header as in frame_seq3.
                  unsigned char h = 0x65;
                  return Bytes{h, codec::crc(&h, 1), 0xC0};
              }()}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

TEST_F(StreamReader, FullBufferOfNoiseIsDroppedAndAFrameAfterItDelivered) {
    // As many bytes as the buffer holds and no END among them: no room is left in which the frame
    // could ever finish, so the reader has to drop the lot or stay stuck.
    send(pty, Bytes(128, 0x11));
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 131);
    EXPECT_TRUE(r.untouched());
    EXPECT_EQ(link->pending, 0u);
    EXPECT_EQ(link->frameNumber, 0u);

    send(pty, frame_seq1);
    r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frame, 1u);
    EXPECT_EQ(r.sample(0), 0x1234);
}

TEST_F(StreamReader, NoiseAndFrameArrivingTogether) {
    send(pty, join({Bytes(128, 0x5A), frame_seq1}));
    // One read takes the 128 bytes that fit, all of them noise. The frame is still in the
    // terminal's queue, so dropping the whole buffer does not lose it.
    EXPECT_EQ(read_frame(*link).result, 131);
    EXPECT_EQ(link->pending, 0u);
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.sample(0), 0x1234);
}

TEST_F(StreamReader, NoiseGrowingToAFullBufferOverSeveralCalls) {
    send(pty, Bytes(100, 0x22));
    EXPECT_EQ(read_frame(*link).result, 0);
    EXPECT_EQ(link->pending, 100u);
    // 100 + 28 = 128: held bytes below the limit are an unfinished frame with result 0, and only
    // the full buffer turns them into an error.
    send(pty, Bytes(28, 0x22));
    EXPECT_EQ(read_frame(*link).result, 131);
    EXPECT_EQ(link->pending, 0u);
    send(pty, frame_seq3);
    Read r = read_frame(*link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frame, 3u);
}

TEST_F(StreamReader, OverlongFrameNeverYieldsSamplesAndTheNextFrameComes) {
    // 63 samples: 130 bytes on the line, more than the buffer holds.
    Bytes longer = stream_frame(6, 1, std::vector<std::uint16_t>(63, 0x0303));
    ASSERT_GT(longer.size(), 128u);
    send(pty, join({longer, frame_seq3}));
    // How many calls the remains take is left open; the bound only keeps a reader that never
    // recovers from looping forever.
    for (int call = 0; call < 10; ++call) {
        Read r = read_frame(*link);
        // The tag tells the two frames apart: 6 is the overlong one, 5 the one that has to come
        // through.
        if (r.result == 1 && r.tag == 5u) {
            EXPECT_EQ(r.sample(0), 0x5678);
            EXPECT_EQ(link->pending, 0u);
            return;
        }
        ASSERT_TRUE(r.result == 0 || r.result == 131) << "call " << call << ": " << r.result;
        // Neither the dropped part nor the tail up to its END may pass for a frame.
        EXPECT_TRUE(r.untouched()) << call;
    }
    FAIL() << "the frame after the overlong one never came";
}

// A line whose reads fail once its other side has gone, as the master side
// of a pseudo-terminal does: what was queued is read first, then EIO.  The
// frames that came before the failure are delivered; the failure (here a
// hung-up line) is reported by the first call with no frame to give.
TEST(StreamReaderFailingLine, FramesHeldBeforeAReadErrorComeFirst) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    // Raw mode on the side written to: output processing, where enabled, could change bytes of the
    // frames on their way to the master.
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    // The roles are swapped against the other tests: the link reads the master side and the test
    // writes to the slave.
    RS485TTYImpl link(Descriptor(master), 115);

    Bytes both = join({frame_seq1, frame_seq3});
    ASSERT_EQ(::write(slave, both.data(), both.size()), static_cast<ssize_t>(both.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // ioctl overwrites n on each pass, and the loop ends once all 12 bytes have reached the
    // master. Only then may the slave be closed, so that the frames are known to be queued before
    // the hang-up.
    for (int n = 0; n < static_cast<int>(both.size());) {
        ASSERT_EQ(::ioctl(master, FIONREAD, &n), 0);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "only " << n << " bytes arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(slave);

    Read r = read_frame(link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frame, 1u);
    r = read_frame(link);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frame, 3u);
    try {
        // Both frames are used up, so this call has nothing to give and must throw; returning 0
        // would hide the dead line from the caller.
        read_frame(link);
        ADD_FAILURE() << "no error after the frames";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Unexpected end of file");
    }
}
