// One request/reply exchange through a link on a real pseudo-terminal, with a
// scripted device on the master side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange.h"
#include "trace.h"
#include "tty_link.h"
#include "peer.h"

using namespace play;

namespace {

constexpr int kbps = 115;
constexpr unsigned char guard = 0x5A;
const Bytes req0102 = {0x01, 0x02};

// Data 1, 2, ... n: no END or ESC among them (the reply's CRC is checked where
// it matters, in ReplyFrames).
Bytes counting(std::size_t n) {
    Bytes data;
    for (std::size_t i = 1; i <= n; ++i)
        data.push_back(static_cast<unsigned char>(i));
    return data;
}

// n bytes without END or ESC whose CRC is END or ESC when crc_escaped holds,
// and neither otherwise.
Bytes plain(std::size_t n, bool crc_escaped = false) {
    Bytes p;
    for (std::size_t i = 0; i < n; ++i)
        p.push_back(static_cast<unsigned char>(0x10 + i % 0x60));
    for (int last = 0; last < 256; ++last) {
        if (last == wire::END || last == wire::ESC)
            continue;
        p.back() = static_cast<unsigned char>(last);
        unsigned char c = wire::crc8(p);
        if ((c == wire::END || c == wire::ESC) == crc_escaped)
            return p;
    }
    throw std::logic_error("no such payload");
}

std::vector<Step> piecewise(const Bytes& bytes, std::size_t cut, int gap_ms) {
    return {send(Bytes(bytes.begin(), bytes.begin() + cut)), pause(gap_ms),
            send(Bytes(bytes.begin() + cut, bytes.end()))};
}


// A generous silence window: the device answers at once, but a loaded
// machine may hold it up (or the terminal's delivery) for longer than 10 ms,
// even for longer than half a second.  A reply that comes ends the wait at
// once; only silence waits a whole window, so a case that expects silence
// takes a short one (silence stays silence whatever the load).
constexpr double generous_window = 5.0;
constexpr double silence_window = 0.05;

LinkOptions generous() {
    LinkOptions o;
    o.timeout = generous_window;
    return o;
}

// A link at 115.2 kbit/s on a fresh terminal, and a guarded reply buffer.
class LinkTest : public ::testing::Test {
protected:
    Pty pty;
    std::unique_ptr<BaseRS485> link = RS485ImplFactory(pty.path(), kbps, generous()).create();
    unsigned char reply[BaseRS485::buffer_size + 32];
    Bytes heard;  // the request frame as it reached the device

    void window(double seconds) { static_cast<RS485TTYImpl&>(*link).setTimeout(seconds); }

    // One transaction of req while a peer plays script.
    int exchange(const Bytes& req, std::vector<Step> script,
                 unsigned long replymax = BaseRS485::buffer_size) {
        std::fill(std::begin(reply), std::end(reply), guard);
        Peer peer(pty, std::move(script));
        int result = link->transaction(req.data(), req.size(), reply, replymax);
        peer.join();
        heard = peer.request();
        EXPECT_TRUE(peer.heard_request());
        return result;
    }

    // reply holds data at its start and nothing was written behind it.
    ::testing::AssertionResult reply_holds(const Bytes& data) const {
        for (std::size_t i = 0; i < sizeof reply; ++i) {
            unsigned char want = i < data.size() ? data[i] : guard;
            if (reply[i] != want)
                return ::testing::AssertionFailure()
                       << "reply[" << i << "] is " << int(reply[i]) << ", not " << int(want);
        }
        return ::testing::AssertionSuccess();
    }
};

// ---------------------------------------------------------------------------
// What the device answers, and what the call makes of it (request 01 02).

struct ReplyCase {
    const char* name;
    std::vector<Step> script;
    int result;
    Bytes data;           // copied to the start of reply
    std::string outcome;  // the trace behind "-> 01 02 <- "
    unsigned fails;       // failCount afterwards
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReplyCase> reply_cases() {
    const Bytes one = {0x01, 0x02, 0x2A, 0x97, 0xC0};
    const Bytes escaped = wire::data_reply({0xC0});  // 01 02 DB DC crc C0
    std::vector<Step> byte_by_byte;
    for (unsigned char b : wire::data_reply({0x05, 0xAB})) {
        byte_by_byte.push_back(send({b}));
        byte_by_byte.push_back(pause(1));
    }
    return {
        // Data replies.
        {"OneDataByte", {send(one)}, 1, {0x2A}, "2a ", 0},
        {"TwoDataBytes", {send(wire::data_reply({0x05, 0xAB}))}, 2, {0x05, 0xAB}, "05 ab ", 0},
        {"EscapedDataBytes", {send(wire::data_reply({0xC0, 0xDB, 0xDC, 0xDD}))}, 4,
         {0xC0, 0xDB, 0xDC, 0xDD}, "c0 db dc dd ", 0},
        {"LargestReply", {send(wire::data_reply(counting(124)))}, 124, counting(124),
         wire::hex(counting(124)), 0},
        {"EchoOfTheRequest", {send({0x01, 0x02, 0x1B, 0xC0})}, 0, {}, "", 0},
        // A reply in pieces, each within the window of silence.
        {"InTwoPieces", piecewise(one, 2, 2), 1, {0x2A}, "2a ", 0},
        {"EscapeSplitAcrossPieces", piecewise(escaped, 3, 2), 1, {0xC0}, "c0 ", 0},
        {"ByteByByte", byte_by_byte, 2, {0x05, 0xAB}, "05 ab ", 0},
        // END bytes ahead of the reply are dropped; what follows its END is ignored.
        {"LeadingEndsThenSignal", {send({0xC0, 0xC0, 0x87, 0xC0})}, 0x87, {}, "ACK ", 0},
        {"LeadingEndsAcrossReads", {send({0xC0}), pause(2), send({0xC0}), pause(2), send(one)},
         1, {0x2A}, "2a ", 0},
        {"LeadingEndsBeyondTheBuffer", {send(wire::join(wire::repeat(0xC0, 300), one))}, 1,
         {0x2A}, "2a ", 0},
        {"BytesAfterEndIgnored", {send(wire::join(one, {0x55, 0x66}))}, 1, {0x2A}, "2a ", 0},
        {"SecondFrameIgnored", {send(wire::join({0x87, 0xC0}, one))}, 0x87, {}, "ACK ", 0},
        // No reply in time.
        {"Silence", {}, 0x84, {}, "DSC ", 1},
        {"OnlyEndsThenSilence", {send({0xC0, 0xC0, 0xC0})}, 0x84, {}, "DSC ", 1},
        {"PartialReplyThenSilence", {send({0x01, 0x02})}, 0x84, {}, "DSC ", 1},
        {"PartialEscapeThenSilence", {send({0x01, 0x02, 0xDB})}, 0x84, {}, "DSC ", 1},
        // Bad or overlong frames.
        {"NoEndIn128Bytes", {send(wire::repeat(0x41, 128))}, 0x83, {}, "EER ", 1},
        {"NoEndIn128BytesAfterLeadingEnds",
         {send(wire::join({0xC0, 0xC0}, wire::repeat(0x41, 128)))}, 0x83, {}, "EER ", 1},
        {"NoEndIn128BytesInPieces",
         {send(wire::repeat(0x41, 100)), pause(2), send(wire::repeat(0x41, 28))}, 0x83, {},
         "EER ", 1},
        {"OneByteTooLong", {send(wire::data_reply(counting(125)))}, 0x83, {}, "EER ", 1},
        {"BadCrc", {send({0x01, 0x02, 0x2A, 0x98, 0xC0})}, 0x83, {}, "EER ", 1},
        {"Byte80IsNoSignal", {send({0x80, 0xC0})}, 0x83, {}, "EER ", 1},
        {"Byte41", {send({0x41, 0xC0})}, 0x83, {}, "EER ", 1},
        // Signals: any single byte above 0x80 comes back as it is.
        {"Ack", {send(wire::signal(0x87))}, 0x87, {}, "ACK ", 0},
        {"Nod", {send(wire::signal(0xA5))}, 0xA5, {}, "NOD ", 0},
        {"Acw", {send(wire::signal(0xD2))}, 0xD2, {}, "ACW ", 0},
        {"EscapedEndIsASignal", {send({0xDB, 0xDC, 0xC0})}, 0xC0, {}, "EER ", 0},
        {"EscapedEscIsASignal", {send({0xDB, 0xDD, 0xC0})}, 0xDB, {}, "EER ", 0},
        {"Unlisted81", {send({0x81, 0xC0})}, 0x81, {}, "EER ", 0},
        {"UnlistedFF", {send({0xFF, 0xC0})}, 0xFF, {}, "EER ", 0},
        {"DeviceSendsDsc", {send({0x84, 0xC0})}, 0x84, {}, "DSC ", 0},
        {"DeviceSendsEer", {send({0x83, 0xC0})}, 0x83, {}, "EER ", 0},
        // Frames that pass the CRC test but are too short to hold data.
        {"ZeroByte", {send({0x00, 0xC0})}, -2, {}, "", 0},
        {"EmptyFrame", {send({0xDB, 0xC0})}, -3, {}, "", 0},
        {"ByteAndItsCrc", {send({0x01, 0x07, 0xC0})}, -1, {}, "", 0},
    };
}

class Reply : public LinkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Reply, ResultDataTraceAndCounters) {
    const ReplyCase& c = GetParam();
    if (c.result == signal_code::DSC && c.fails == 1)
        window(silence_window);
    int result = exchange(req0102, c.script);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(reply_holds(c.data));
    EXPECT_EQ(link->logstr, "-> 01 02 <- " + c.outcome);
    EXPECT_EQ(link->sentCount, 1u);
    EXPECT_EQ(link->failCount, c.fails);
    EXPECT_EQ(heard, Bytes({0x01, 0x02, 0x1B, 0xC0}));
}

INSTANTIATE_TEST_SUITE_P(Table, Reply, ::testing::ValuesIn(reply_cases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ReplyFrames, LargestFillsTheBufferAndOneMoreOverflowsIt) {
    EXPECT_EQ(wire::data_reply(counting(124)).size(), BaseRS485::buffer_size);
    EXPECT_EQ(wire::data_reply(counting(125)).size(), BaseRS485::buffer_size + 1);
}

// ---------------------------------------------------------------------------
// The request frame on the wire.

struct FrameCase {
    const char* name;
    Bytes request;
    Bytes frame;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

const FrameCase frame_cases[] = {
    {"Plain", {0x01, 0x02}, {0x01, 0x02, 0x1B, 0xC0}},
    {"EndInPayload", {0x01, 0xC0}, {0x01, 0xDB, 0xDC, 0x5B, 0xC0}},
    {"EscInPayload", {0x01, 0xDB}, {0x01, 0xDB, 0xDD, 0x1A, 0xC0}},
    {"CrcIsEnd", {0x01, 0x46}, {0x01, 0x46, 0xDB, 0xDC, 0xC0}},
    {"CrcIsEsc", {0x01, 0x43}, {0x01, 0x43, 0xDB, 0xDD, 0xC0}},
    {"EscapeLookalikes", {0xC0, 0xDB, 0xDC, 0xDD}, {0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 0x32, 0xC0}},
    {"Empty", {}, {0x00, 0xC0}},
};

class RequestFrame : public LinkTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(RequestFrame, GoesOutWholeWithNoEndAhead) {
    const FrameCase& c = GetParam();
    EXPECT_EQ(exchange(c.request, {send(wire::signal(0x87))}), 0x87);
    EXPECT_EQ(heard, c.frame);  // starts with the first payload byte, ends at the one END
    EXPECT_TRUE(master_quiet(pty, 0));
    EXPECT_EQ(link->logstr, "-> " + wire::hex(c.request) + "<- ACK ");
    EXPECT_EQ(link->sentCount, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestFrame, ::testing::ValuesIn(frame_cases),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LinkTest, RequestFromTheLinksOwnBuffer) {
    link->request[0] = 0x05;
    link->request[1] = 0x10;
    std::fill(std::begin(link->reply), std::end(link->reply), guard);
    Peer peer(pty, {send(wire::data_reply({0x34, 0x12}))});
    int result = link->transaction(link->request, 2, link->reply, BaseRS485::buffer_size);
    peer.join();
    EXPECT_EQ(result, 2);
    EXPECT_EQ(peer.request(), wire::frame({0x05, 0x10}));
    EXPECT_EQ(link->reply[0], 0x34);
    EXPECT_EQ(link->reply[1], 0x12);
    EXPECT_EQ(link->reply[2], guard);
    EXPECT_EQ(link->logstr, "-> 05 10 <- 34 12 ");
}

// ---------------------------------------------------------------------------
// Requests that fit the 128-byte frame buffer once encoded, and those refused.

struct SizeCase {
    const char* name;
    Bytes request;
    bool fits;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

std::vector<SizeCase> size_cases() {
    return {
        {"Plain126", plain(126), true},                       // 126 + CRC + END = 128
        {"Plain126WithEscapedCrc", plain(126, true), false},  // 129
        {"Plain127", plain(127), false},
        {"Length129", plain(129), false},
        {"Ends62", wire::repeat(0xC0, 62), true},  // the worst case that always fits
        {"Escs62", wire::repeat(0xDB, 62), true},
        {"Ends63", wire::repeat(0xC0, 63), true},  // CRC 0xEE: 126 + 1 + 1 = 128
        {"Ends64", wire::repeat(0xC0, 64), false},
        {"Ends126", wire::repeat(0xC0, 126), false},
        {"Plain125AndOneEnd", wire::join(plain(125), {0xC0}), false},
    };
}

class RequestSize : public LinkTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RequestSize, FitsOrIsRefusedBeforeAnythingIsWritten) {
    const SizeCase& c = GetParam();
    const Bytes frame = wire::frame(c.request);
    ASSERT_EQ(frame.size() <= BaseRS485::buffer_size, c.fits) << frame.size() << " frame bytes";
    if (c.fits) {
        EXPECT_EQ(exchange(c.request, {send(wire::signal(0x87))}), 0x87);
        EXPECT_EQ(heard, frame);
        EXPECT_EQ(link->sentCount, 1u);
        EXPECT_EQ(link->logstr, "-> " + wire::hex(c.request) + "<- ACK ");
        return;
    }
    BaseRS485::RS485log::set_logstr(link.get(), "earlier record");
    EXPECT_THROW(link->transaction(c.request.data(), c.request.size(), reply, sizeof reply),
                 std::invalid_argument);
    EXPECT_TRUE(master_quiet(pty, 20));
    EXPECT_EQ(link->sentCount, 0u);
    EXPECT_EQ(link->failCount, 0u);
    EXPECT_EQ(link->logstr, "earlier record");
}

INSTANTIATE_TEST_SUITE_P(Table, RequestSize, ::testing::ValuesIn(size_cases()),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Data cut to the room the caller gives.

class ReplyRoom : public LinkTest, public ::testing::WithParamInterface<unsigned long> {};

TEST_P(ReplyRoom, CopiesAtMostReplymaxButCountsAll) {
    const unsigned long replymax = GetParam();
    const Bytes data = {0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(exchange(req0102, {send(wire::data_reply(data))}, replymax), 5);
    EXPECT_TRUE(reply_holds(Bytes(data.begin(), data.begin() + std::min(replymax, 5ul))));
    EXPECT_EQ(link->logstr, "-> 01 02 <- 11 22 33 44 55 ");
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyRoom, ::testing::Values(0ul, 1ul, 2ul, 4ul, 5ul, 128ul));

// A caller that wants the outcome alone gives no reply buffer at all: the
// data's length, a signal's code or a short frame's negative count, and
// nothing copied (the sanitizers' run catches a copy to a null pointer).
TEST_F(LinkTest, NoReplyBufferTakesTheOutcomeAlone) {
    const struct {
        Bytes reply;
        int result;
        std::string outcome;
    } cases[] = {
        {wire::data_reply({0x11, 0x22, 0x33}), 3, "11 22 33 "},
        {wire::signal(0x87), 0x87, "ACK "},
        {{0x00, 0xC0}, -2, ""},
    };
    for (const auto& c : cases) {
        Peer peer(pty, {send(c.reply)});
        EXPECT_EQ(link->transaction(req0102.data(), req0102.size(), nullptr, 0), c.result);
        peer.join();
        EXPECT_EQ(link->logstr, "-> 01 02 <- " + c.outcome);
    }
}

// ---------------------------------------------------------------------------
// Input that reached the terminal before the request is discarded.

struct StaleCase {
    const char* name;
    Bytes stale;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

const StaleCase stale_cases[] = {
    {"LateDataReply", {0x01, 0x02, 0x2A, 0x97, 0xC0}},
    {"LateSignal", {0x87, 0xC0}},
    {"UnfinishedFrame", {0x41, 0x42, 0xDB}},
    {"LeadingEnds", {0xC0, 0xC0}},
};

class StaleInput : public LinkTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleInput, IsFlushedBeforeTheRequest) {
    ASSERT_TRUE(preload(pty, GetParam().stale));
    EXPECT_EQ(exchange(req0102, {send(wire::data_reply({0x05, 0xAB}))}), 2);
    EXPECT_TRUE(reply_holds({0x05, 0xAB}));
    EXPECT_EQ(link->logstr, "-> 01 02 <- 05 ab ");
    EXPECT_EQ(link->failCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, StaleInput, ::testing::ValuesIn(stale_cases),
                         [](const ::testing::TestParamInfo<StaleCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The line hung up while the link waits for the reply.

TEST_F(LinkTest, HangUpIsAnUnexpectedEndOfFile) {
    std::fill(std::begin(reply), std::end(reply), guard);
    Peer peer(pty, {until_listening(), hang_up()});
    try {
        link->transaction(req0102.data(), req0102.size(), reply, BaseRS485::buffer_size);
        ADD_FAILURE() << "no exception";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Unexpected end of file");
    }
    peer.join();
    EXPECT_EQ(peer.request(), Bytes({0x01, 0x02, 0x1B, 0xC0}));
    EXPECT_EQ(link->sentCount, 1u);
    EXPECT_EQ(link->failCount, 0u);
    EXPECT_EQ(link->logstr, "-> 01 02 <- ");
    EXPECT_TRUE(reply_holds({}));
}

// ---------------------------------------------------------------------------
// A line that keeps talking without finishing a reply cannot hold the call.

struct BabbleCase {
    const char* name;
    unsigned char byte;
    int every_ms;
};

void PrintTo(const BabbleCase& c, std::ostream* os) { *os << c.name; }

const BabbleCase babble_cases[] = {
    {"EndsEvery2ms", 0xC0, 2},
    {"DataByteEvery5ms", 0x41, 5},
};

class Babble : public LinkTest, public ::testing::WithParamInterface<BabbleCase> {};

TEST_P(Babble, EndsAtTheReplyDeadline) {
    const BabbleCase& c = GetParam();
    // The deadline of the default window (250 ms) is what is tested.
    link.reset();
    link = RS485ImplFactory(pty.path(), kbps).create();
    Peer peer(pty, {drip(c.byte, c.every_ms, 3000)});
    auto start = std::chrono::steady_clock::now();
    int result = link->transaction(req0102.data(), req0102.size(), reply, BaseRS485::buffer_size);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start).count();
    peer.stop();
    peer.join();
    EXPECT_EQ(result, 0x84);
    EXPECT_EQ(link->failCount, 1u);
    EXPECT_EQ(link->logstr, "-> 01 02 <- DSC ");
    // Without the deadline the call would last as long as the drip (3 s), or
    // end with EER once 128 data bytes had come (640 ms).  A pause in the drip
    // on a busy machine may end it earlier, as silence: that is DSC too.
    EXPECT_LT(elapsed, 1500);
}

INSTANTIATE_TEST_SUITE_P(Table, Babble, ::testing::ValuesIn(babble_cases),
                         [](const ::testing::TestParamInfo<BabbleCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ReplyDeadline, IsItsFloorAtEverySupportedRate) {
    // 128 bytes of 12 bits take at most 14 ms at 115.2 kbit/s: 10 + 8 * 14 < 250.
    for (int rate : {115, 230, 460, 921}) {
        Pty pty;
        auto link = RS485ImplFactory(pty.path(), rate).create();
        EXPECT_EQ(static_cast<RS485TTYImpl&>(*link).replyDeadlineMs(), 250) << rate;
    }
}

// ---------------------------------------------------------------------------
// Counters over a run of exchanges on one link.

TEST_F(LinkTest, SentCountsWrittenRequestsFailCountsTimeoutsAndBadFrames) {
    struct Round {
        std::vector<Step> script;
        int result;
        unsigned sent;
        unsigned fails;
    };
    const Round rounds[] = {
        {{send({0x01, 0x02, 0x2A, 0x97, 0xC0})}, 1, 1, 0},
        {{send(wire::signal(0x87))}, 0x87, 2, 0},
        {{}, 0x84, 3, 1},
        {{send({0x01, 0x02, 0x2A, 0x98, 0xC0})}, 0x83, 4, 2},
        {{send(wire::repeat(0x41, 128))}, 0x83, 5, 3},
        {{send({0x84, 0xC0})}, 0x84, 6, 3},  // the device's own signals count as answers
        {{send({0x83, 0xC0})}, 0x83, 7, 3},
        {{send({0x00, 0xC0})}, -2, 8, 3},
    };
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.sent);
        // After a failure the next exchange first waits a window for a quiet
        // line: a second, here, for a reply that comes.
        window(r.script.empty() ? silence_window : 1.0);
        EXPECT_EQ(exchange(req0102, r.script), r.result);
        EXPECT_EQ(link->sentCount, r.sent);
        EXPECT_EQ(link->failCount, r.fails);
    }

    const Bytes oversize = wire::repeat(0xC0, 126);
    EXPECT_THROW(link->transaction(oversize.data(), oversize.size(), reply, sizeof reply),
                 std::invalid_argument);
    EXPECT_EQ(link->sentCount, 8u);
    EXPECT_EQ(link->failCount, 3u);

    {
        Peer peer(pty, {until_listening(), hang_up()});
        EXPECT_THROW(link->transaction(req0102.data(), req0102.size(), reply, sizeof reply),
                     BaseRS485::ErrFatal);
    }
    EXPECT_EQ(link->sentCount, 9u);
    EXPECT_EQ(link->failCount, 3u);
}

}  // namespace
