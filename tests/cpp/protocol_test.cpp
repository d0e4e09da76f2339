// The protocol over a scripted transport: late, split, echoed, noisy and
// silent replies, stream frames beside exchanges, replies matched to their
// requests, and the end of file told from a line that woke for nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "script_line.h"
#include "slip_link.h"

namespace {

using wire::frame;

class Link : public SlipLink {
public:
    using SlipLink::SlipLink;
    std::string protocol() override { return "SLIP/SCRIPT"; }
};

struct Rig {
    explicit Rig(LinkOptions options = generous()) {
        auto owned = std::make_unique<ScriptLine>();
        line = owned.get();
        link = std::make_unique<Link>(std::move(owned), options);
    }
    static LinkOptions generous() {
        LinkOptions o;
        o.timeout = 0.05;
        return o;
    }
    static LinkOptions matching() {
        LinkOptions o = generous();
        o.matchReply = true;
        return o;
    }
    ScriptLine* line;
    std::unique_ptr<Link> link;
};

// The payload of a request frame (its CRC checked, then dropped).
Bytes payload(const Bytes& f) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == wire::ESC) {
            out.push_back(f[++i] == 0xDC ? wire::END : wire::ESC);
            continue;
        }
        out.push_back(f[i]);
    }
    EXPECT_EQ(wire::crc8(out), 0) << wire::hex(f);
    out.pop_back();
    return out;
}

// A reply that carries the request's address and command, as the devices of
// the emulator write them.
Bytes answer(const Bytes& request, const Bytes& data) {
    Bytes p = {request[0], request[1]};
    p.insert(p.end(), data.begin(), data.end());
    return frame(p);
}

// A stream frame: tag, sequence and count samples of value.
Bytes stream_frame(unsigned tag, unsigned sequence, std::size_t count, unsigned short value = 0x1234) {
    Bytes p = {static_cast<unsigned char>(tag | sequence << 5), 0};
    for (std::size_t i = 0; i < count; ++i) {
        p.push_back(static_cast<unsigned char>(value));
        p.push_back(static_cast<unsigned char>(value >> 8));
    }
    return frame(p);
}

int exchange(Link& link, const Bytes& request, unsigned char* reply) {
    return link.transaction(request.data(), request.size(), reply, BaseRS485::buffer_size);
}

// ---------------------------------------------------------------------------
// One exchange.

TEST(Protocol, SplitReplyIsCollectedAcrossReads) {
    Rig s;
    s.line->device = [](const Bytes& f, ScriptLine& l) {
        Bytes reply = answer(payload(f), {0x2A, 0x2B, 0x2C});
        l.schedule(Bytes(reply.begin(), reply.begin() + 2));
        l.schedule(Bytes(reply.begin() + 2, reply.end() - 1));
        l.schedule(Bytes(reply.end() - 1, reply.end()));
    };
    unsigned char reply[128];
    EXPECT_EQ(exchange(*s.link, {0x01, 0x10}, reply), 3);
    EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{0x2A, 0x2B, 0x2C}));
    EXPECT_EQ(s.link->logstr, "-> 01 10 <- 2a 2b 2c ");
    EXPECT_EQ(s.link->sentCount, 1u);
    EXPECT_EQ(s.line->discards, 1);
    ASSERT_EQ(s.line->requests.size(), 1u);
    EXPECT_EQ(s.line->requests[0], frame({0x01, 0x10}));
}

TEST(Protocol, SilenceIsDscAndCounted) {
    Rig s;
    unsigned char reply[128];
    EXPECT_EQ(exchange(*s.link, {0x01, 0x10}, reply), signal_code::DSC);
    EXPECT_EQ(s.link->failCount, 1u);
    EXPECT_EQ(s.link->logstr, "-> 01 10 <- DSC ");
}

TEST(Protocol, LeadingEndsAndSignals) {
    Rig s;
    s.line->device = [](const Bytes&, ScriptLine& l) {
        l.schedule({wire::END, wire::END});
        l.schedule(wire::signal(0x87));
    };
    unsigned char reply[128];
    EXPECT_EQ(exchange(*s.link, {0x01, 0x10}, reply), 0x87);
    EXPECT_EQ(s.link->logstr, "-> 01 10 <- ACK ");
    EXPECT_EQ(s.link->failCount, 0u);
}

// A late answer (after the window closed) is dropped by the next exchange's
// wait for a quiet line, not taken for its answer.
TEST(Protocol, LateReplyIsDroppedBeforeTheNextRequest) {
    Rig s;
    int n = 0;
    s.line->device = [&](const Bytes& f, ScriptLine& l) {
        if (++n == 1)
            l.scheduleLate(answer(payload(f), {0x10}));
        else
            l.schedule(answer(payload(f), {0x11}));
    };
    unsigned char reply[128];
    EXPECT_EQ(exchange(*s.link, {0x01, 0x10}, reply), signal_code::DSC);
    EXPECT_EQ(s.line->scheduled(), 1u);
    EXPECT_EQ(exchange(*s.link, {0x01, 0x11}, reply), 1);
    EXPECT_EQ(reply[0], 0x11);
    EXPECT_EQ(s.link->logstr, "-> 01 11 <- 11 ");
    EXPECT_EQ(s.link->failCount, 1u);
}

TEST(Protocol, EchoIsTakenOffFirst) {
    Rig s;
    s.link->setEcho(true);
    s.line->device = [](const Bytes& f, ScriptLine& l) {
        l.schedule(Bytes(f.begin(), f.begin() + 1));
        l.schedule(Bytes(f.begin() + 1, f.end()));
        l.schedule(answer(payload(f), {0x05}));
    };
    unsigned char reply[128];
    EXPECT_EQ(exchange(*s.link, {0x01, 0x10}, reply), 1);
    EXPECT_EQ(reply[0], 0x05);

    // An echo that differs is a damaged exchange.
    s.line->device = [](const Bytes&, ScriptLine& l) { l.schedule({0x01, 0x11}); };
    EXPECT_EQ(exchange(*s.link, {0x01, 0x10}, reply), signal_code::EER);
    EXPECT_EQ(s.link->failCount, 1u);
}

// Two readers on one line: a wake-up whose bytes another reader took reads
// nothing, which is no end of file; a hung-up line is one.
TEST(Protocol, ReadOfNothingIsEndOfFileOnlyOnAHangUp) {
    Rig s;
    s.line->device = [](const Bytes& f, ScriptLine& l) {
        l.scheduleStolen({0x55});
        l.scheduleStolen({0x56});
        l.schedule(answer(payload(f), {0x07}));
    };
    unsigned char reply[128];
    EXPECT_EQ(exchange(*s.link, {0x01, 0x10}, reply), 1);
    EXPECT_EQ(reply[0], 0x07);

    s.line->device = [](const Bytes&, ScriptLine& l) { l.scheduleHangUp(); };
    try {
        exchange(*s.link, {0x01, 0x10}, reply);
        FAIL() << "no end of file";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Unexpected end of file");
        EXPECT_EQ(e.path(), "script");
    }
}

TEST(Protocol, AbandonedLinkTouchesNothing) {
    Rig s;
    s.link->abandon();
    EXPECT_TRUE(s.line->abandoned);
    unsigned char reply[128];
    EXPECT_THROW(exchange(*s.link, {0x01, 0x10}, reply), BaseRS485::ErrFatal);
    EXPECT_THROW(s.link->askByte(1, BaseRS485::AByte(2)), BaseRS485::ErrFatal);
    unsigned int tag = 0, number = 0;
    unsigned short samples[64];
    EXPECT_THROW(s.link->readData(tag, number, samples, sizeof samples), BaseRS485::ErrFatal);
    EXPECT_TRUE(s.line->requests.empty());
    EXPECT_EQ(s.line->discards, 0);
}

// ---------------------------------------------------------------------------
// Outcomes an operation refuses: the link must not stay one reply behind.

// A stream frame just ahead of the reply: without matchReply it is taken
// for the reply and refused (wrong length); the real reply, coming behind
// it, is dropped by the next call's wait for a quiet line.  The next call
// finds it on the line however late it starts.
TEST(RefusedOutcome, StreamFrameAheadOfAReplyLeavesTheLinkInStep) {
    Rig s;
    s.line->arrivesOnRead = true;
    int n = 0;
    s.line->device = [&](const Bytes& f, ScriptLine& l) {
        Bytes request = payload(f);
        if (++n == 1)
            l.schedule(stream_frame(3, 1, 62));
        l.schedule(answer(request, request[1] == 0x12 ? Bytes{0x34, 0x12} : Bytes{0xAA, 0xBB, 0xCC}));
    };
    try {
        s.link->askWord(1, BaseRS485::AWord(0x12));
        FAIL() << "a stream frame read as the word";
    } catch (const BaseRS485::ErrSignal& e) {
        EXPECT_STREQ(e.what(), "EER");
    }
    EXPECT_EQ(s.link->failCount, 1u);
    EXPECT_EQ(s.link->askData(1, BaseRS485::AData(0x16)), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(s.link->askWord(1, BaseRS485::AWord(0x12)), 0x1234);
    EXPECT_EQ(s.link->failCount, 1u);
}

// Every refused outcome that is no signal counts and starts the guard; a
// device's signal does neither.
TEST(RefusedOutcome, CountsWhatTheOperationRefused) {
    struct Case {
        const char* what;
        Bytes reply;  // to askByte(1, 2)
        unsigned fails;
    } cases[] = {
        {"two data bytes", answer({1, 2}, {5, 6}), 1},
        {"too short for data", frame({0x01}), 1},
        {"device's signal", wire::signal(0xB4), 0},
        {"damaged", {0x01, 0x02, 0x03, wire::END}, 1},
    };
    for (const auto& c : cases) {
        Rig s;
        s.line->device = [&](const Bytes&, ScriptLine& l) { l.schedule(c.reply); };
        EXPECT_THROW(s.link->askByte(1, BaseRS485::AByte(2)), BaseRS485::ErrSignal) << c.what;
        EXPECT_EQ(s.link->failCount, c.fails) << c.what;
    }
    Rig s;
    s.line->device = [&](const Bytes&, ScriptLine& l) { l.schedule(frame({0x00})); };
    EXPECT_THROW(s.link->askData(1, BaseRS485::AData(2)), std::length_error);
    EXPECT_EQ(s.link->failCount, 1u);
}

// ---------------------------------------------------------------------------
// matchReply.

TEST(MatchReply, StreamFrameAheadIsKeptForReadData) {
    Rig s(Rig::matching());
    s.line->device = [](const Bytes& f, ScriptLine& l) {
        l.schedule(stream_frame(3, 1, 62));
        l.schedule(answer(payload(f), {0x34, 0x12}));
    };
    EXPECT_EQ(s.link->askWord(1, BaseRS485::AWord(0x12)), 0x1234);
    EXPECT_EQ(s.link->strayCount, 1u);
    EXPECT_EQ(s.link->failCount, 0u);
    unsigned int tag = 0, number = 0;
    unsigned short samples[64] = {};
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 62);
    EXPECT_EQ(tag, 3u);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(samples[61], 0x1234);
}

// A device that repeats each reply: the repeat of the previous answer comes
// after the next request, ahead of its answer.  Every answer is right.
TEST(MatchReply, RepeatedRepliesAreNeverTakenForTheNextAnswer) {
    Rig s(Rig::matching());
    Bytes previous;
    s.line->device = [&](const Bytes& f, ScriptLine& l) {
        Bytes request = payload(f);
        if (!previous.empty())
            l.schedule(previous);
        previous = answer(request, {request[1]});
        l.schedule(previous);
    };
    for (int k = 1; k <= 10; ++k)
        EXPECT_EQ(s.link->askByte(1, BaseRS485::AByte(k)), k);
    EXPECT_EQ(s.link->strayCount, 9u);
    EXPECT_EQ(s.link->failCount, 0u);
}

// A device that repeats each word reply while another streams: a repeat
// that comes while the next call waits, or after its answer while readData
// waits, is dropped and counted, never taken for a stream frame; the
// stream's own frames all come through, numbered right.
TEST(MatchReply, RepeatedRepliesNeverReachTheStream) {
    Rig s(Rig::matching());
    Bytes previous;
    unsigned sequence = 0;
    s.line->device = [&](const Bytes& f, ScriptLine& l) {
        Bytes request = payload(f);
        if (!previous.empty())
            l.schedule(previous);                      // during the call
        l.schedule(stream_frame(5, ++sequence & 3, 4));  // the stream, ahead of the answer
        previous = answer(request, {request[1], 0x00});
        l.schedule(previous);
        l.schedule(previous);                          // after it: readData's
    };
    unsigned int tag = 0, number = 0;
    unsigned short samples[64] = {};
    unsigned frames = 0;
    for (int k = 1; k <= 20; ++k) {
        EXPECT_EQ(s.link->askWord(1, BaseRS485::AWord(k)), k);
        for (;;) {
            StreamWait::Frame got = s.link->readData(0.05, samples, sizeof samples);
            if (got.result != StreamWait::Result::Frame)
                break;
            EXPECT_EQ(got.tag, 5u);
            EXPECT_EQ(got.number, ++frames);
        }
    }
    EXPECT_EQ(frames, 20u);
    EXPECT_EQ(s.link->failCount, 0u);
    // Each call set the stream frame aside; the repeats, 19 during a call
    // and 20 while readData waited, were dropped.
    EXPECT_EQ(s.link->strayCount, 20u + 19u + 20u);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 0);
}

// What comes in the same read behind the answer is not lost: a stream frame
// is kept for readData, a repeat of the answer dropped, and the start of a
// frame goes to readData, which reads its rest from the line.
TEST(MatchReply, FramesBehindTheAnswerInTheSameReadAreKept) {
    Rig s(Rig::matching());
    const Bytes last = stream_frame(6, 2, 3, 0x0102);
    s.line->device = [&](const Bytes& f, ScriptLine& l) {
        Bytes reply = answer(payload(f), {0x34, 0x12});
        Bytes burst = wire::join(reply, stream_frame(6, 1, 2, 0x0A0B));
        burst = wire::join(burst, reply);  // the answer again
        burst = wire::join(burst, wire::signal(0x87));
        burst.insert(burst.end(), last.begin(), last.begin() + 4);
        l.schedule(burst);
    };
    EXPECT_EQ(s.link->askWord(1, BaseRS485::AWord(0x12)), 0x1234);
    EXPECT_EQ(s.link->strayCount, 3u);
    s.line->arrive(Bytes(last.begin() + 4, last.end()));
    unsigned int tag = 0, number = 0;
    unsigned short samples[64] = {};
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 2);
    EXPECT_EQ(tag, 6u);
    EXPECT_EQ(samples[1], 0x0A0B);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 3);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(samples[2], 0x0102);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 0);
}

// The start of a frame that readData holds when an exchange flushes the line
// is closed off: the rest of that frame is gone, and what comes after the
// exchange is not joined to it.
TEST(StreamBesideExchanges, AFrameCutByAnExchangeIsNotJoinedToTheNext) {
    Rig s;
    const Bytes first = stream_frame(2, 1, 2), second = stream_frame(2, 2, 2);
    s.line->arrive(Bytes(first.begin(), first.begin() + 3));
    unsigned int tag = 0, number = 0;
    unsigned short samples[64] = {};
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 0);
    s.line->device = [](const Bytes& f, ScriptLine& l) { l.schedule(answer(payload(f), {0x2A})); };
    EXPECT_EQ(s.link->askByte(1, BaseRS485::AByte(5)), 0x2A);
    s.line->arrive(second);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), signal_code::EER);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 2);
    EXPECT_EQ(number, 2u);
}

// A request's address and command mark a repeat only for two reply
// deadlines (about 0.2 s with a 1 ms window): a stream frame that carries
// them later is the stream's.
TEST(MatchReply, ARepeatIsTellingOnlyWhileTheAnswerMayStillCome) {
    LinkOptions o = Rig::matching();
    o.timeout = 0.001;
    Rig s(o);
    s.line->device = [](const Bytes& f, ScriptLine& l) { l.schedule(answer(payload(f), {0x2A})); };
    EXPECT_EQ(s.link->askByte(0x45, BaseRS485::AByte(0)), 0x2A);  // a stream frame's header: tag 5, sequence 2
    const Bytes look_alike = stream_frame(5, 2, 1);
    unsigned int tag = 0, number = 0;
    unsigned short samples[64] = {};
    s.line->arrive(look_alike);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 0);
    EXPECT_EQ(s.link->strayCount, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * s.link->replyDeadlineMs() + 50));
    s.line->arrive(look_alike);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 1);
    EXPECT_EQ(tag, 5u);
    EXPECT_EQ(s.link->strayCount, 1u);
}

// streamTags: only frames of those tags are set aside while a call waits and
// delivered by readData; the others are dropped and counted.  Without
// matchReply, readData keeps to the tags as well.
TEST(StreamTags, OnlyFramesOfTheTagsAreTheStream) {
    LinkOptions o = Rig::matching();
    o.streamTags = 1u << 3 | 1u << 7;
    Rig s(o);
    s.line->device = [](const Bytes& f, ScriptLine& l) {
        l.schedule(wire::join(stream_frame(3, 1, 2), stream_frame(4, 1, 2)));
        l.schedule(wire::join(stream_frame(7, 1, 2), answer(payload(f), {0x34, 0x12})));
    };
    EXPECT_EQ(s.link->askWord(1, BaseRS485::AWord(0x12)), 0x1234);
    EXPECT_EQ(s.link->strayCount, 3u);
    unsigned int tag = 0, number = 0;
    unsigned short samples[64] = {};
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 2);
    EXPECT_EQ(tag, 3u);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 2);
    EXPECT_EQ(tag, 7u);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 0);

    s.link->setMatchReply(false);
    s.line->arrive(wire::join(stream_frame(4, 2, 1), stream_frame(3, 2, 1)));
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 1);
    EXPECT_EQ(tag, 3u);
    EXPECT_EQ(s.link->strayCount, 4u);
    s.link->setStreamTags(std::nullopt);
    s.line->arrive(stream_frame(4, 3, 1));
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 1);
    EXPECT_EQ(tag, 4u);
    EXPECT_EQ(s.link->strayCount, 4u);
}

// What comes in the same read behind a stray frame is the answer; noise
// frames and frames of other devices are dropped, and one-byte signals are
// accepted from anyone.
TEST(MatchReply, StrayFramesAreDroppedAndTheWaitGoesOn) {
    Rig s(Rig::matching());
    s.line->device = [](const Bytes& f, ScriptLine& l) {
        Bytes request = payload(f);
        Bytes burst = answer({0x02, request[1]}, {0x01});   // another device
        burst = wire::join(burst, {0x10, 0x20, wire::END});  // damaged
        burst = wire::join(burst, frame({0x01}));            // too short
        burst = wire::join(burst, answer(request, {0x77}));
        l.schedule(burst);
    };
    EXPECT_EQ(s.link->askByte(1, BaseRS485::AByte(5)), 0x77);
    EXPECT_EQ(s.link->strayCount, 3u);
    EXPECT_EQ(s.link->pending, 0u);  // none of them reads as a stream frame

    s.line->device = [](const Bytes&, ScriptLine& l) {
        l.schedule(wire::join(stream_frame(1, 0, 2), wire::signal(0x87)));
    };
    EXPECT_EQ(s.link->sendSimpleCommand(1, BaseRS485::SComm(9)), 0);
    EXPECT_EQ(s.link->strayCount, 4u);
}

// Without the option any frame is the answer, as always.
TEST(MatchReply, OffTakesAnyFrame) {
    Rig s;
    s.line->device = [](const Bytes&, ScriptLine& l) { l.schedule(answer({0x09, 0x09}, {0x42})); };
    EXPECT_EQ(s.link->askByte(1, BaseRS485::AByte(5)), 0x42);
    EXPECT_EQ(s.link->strayCount, 0u);
}

// A stream frame handed on behind bytes that a flush cut short: those are
// closed off as a damaged frame of their own and the frame is kept whole.
TEST(MatchReply, HandedOnFrameIsKeptWholeBehindACutFrame) {
    Rig s(Rig::matching());
    s.line->arrive({0x25, 0x00, 0x34});  // the start of a frame, then the flush
    unsigned int tag = 0, number = 0;
    unsigned short samples[64] = {};
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 0);
    EXPECT_EQ(s.link->pending, 3u);
    s.line->device = [](const Bytes& f, ScriptLine& l) {
        l.schedule(stream_frame(2, 1, 1, 0x0BCD));
        l.schedule(answer(payload(f), {0x01}));
    };
    EXPECT_EQ(s.link->askByte(1, BaseRS485::AByte(5)), 1);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), signal_code::EER);
    EXPECT_EQ(s.link->readData(tag, number, samples, sizeof samples), 1);
    EXPECT_EQ(tag, 2u);
    EXPECT_EQ(samples[0], 0x0BCD);
}

// ---------------------------------------------------------------------------
// Stream frames set aside while calls wait.

// Frame n of a stream of tag 5 with 62 samples, the most a frame holds: 128
// bytes on the line, nothing escaped.  Its samples carry n (modulo 150) in
// their high byte and their index in the low one.
Bytes full_frame(unsigned n) {
    for (unsigned spare = 0; spare < 256; ++spare) {
        Bytes p = {static_cast<unsigned char>(5 | ((n + 1) & 3) << 5), static_cast<unsigned char>(spare)};
        for (unsigned i = 0; i < 62; ++i) {
            p.push_back(static_cast<unsigned char>(i));
            p.push_back(static_cast<unsigned char>(0x20 + n % 150));
        }
        Bytes f = frame(p);
        if (f.size() == BaseRS485::buffer_size)
            return f;
    }
    throw std::logic_error("no such frame");
}

// A device that sends per_call full frames ahead of every word answer (the
// request's command id), numbering them on from 0.
struct StreamingDevice {
    unsigned per_call;
    unsigned sent = 0;
    void operator()(const Bytes& f, ScriptLine& l) {
        Bytes request = payload(f);
        for (unsigned k = 0; k < per_call; ++k)
            l.schedule(full_frame(sent++));
        l.schedule(answer(request, {request[1], 0x00}));
    }
};

// Reads every frame readData has, checking each; returns their numbers n.
std::vector<unsigned> read_all(Link& link) {
    std::vector<unsigned> got;
    unsigned int tag = 0, number = 0;
    unsigned short samples[64] = {};
    while (link.readData(tag, number, samples, sizeof samples) == 62) {
        EXPECT_EQ(tag, 5u);
        unsigned n = (samples[0] >> 8) - 0x20;
        for (unsigned i = 0; i < 62; ++i)
            EXPECT_EQ(samples[i], (0x20 + n) << 8 | i) << "frame " << got.size() << ", sample " << i;
        got.push_back(n);
    }
    return got;
}

std::vector<unsigned> numbers(unsigned from, unsigned to) {
    std::vector<unsigned> out;
    for (unsigned n = from; n < to; ++n)
        out.push_back(n % 150);
    return out;
}

// Two frames of 62 samples ahead of every answer, 100 calls: every answer is
// right and readData delivers all 200 frames in order, whether it reads after
// each call or only after the last.
TEST(StreamBesideCalls, EveryFrameAheadOfTheAnswersIsDelivered) {
    for (bool each_call : {true, false}) {
        Rig s(Rig::matching());
        s.line->device = StreamingDevice{2};
        std::vector<unsigned> got;
        for (int k = 1; k <= 100; ++k) {
            EXPECT_EQ(s.link->askWord(1, BaseRS485::AWord(k)), k);
            if (each_call) {
                std::vector<unsigned> more = read_all(*s.link);
                EXPECT_EQ(more.size(), 2u) << "call " << k;
                got.insert(got.end(), more.begin(), more.end());
            }
        }
        std::vector<unsigned> rest = read_all(*s.link);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, numbers(0, 200)) << (each_call ? "read after each call" : "read after the last");
        EXPECT_EQ(s.link->strayCount, 200u);
        EXPECT_EQ(s.link->overrunCount, 0u);
        EXPECT_EQ(s.link->failCount, 0u);
    }
}

// More frames come while calls wait than a link keeps, and nothing reads
// them: the oldest go, counted in overrunCount (each one was counted in
// strayCount as it came, and is not counted there again), and readData then
// delivers the newest, in order.  The bound is what a line at 921600 bit/s
// carries during the longest call: the reply deadline (25 windows) and the
// longest send of a request (twice a full frame's time and 100 ms).
TEST(StreamBesideCalls, PastTheBoundTheOldestGo) {
    Rig s(Rig::matching());  // a 50 ms window: 1.25 s + 2 * 13.3 ms + 100 ms at 92160 bytes/s
    EXPECT_EQ(s.link->keptLimit(), 126874u);
    const unsigned room = 126874 / 128;  // 991 frames
    s.line->device = StreamingDevice{100};
    for (int k = 1; k <= 12; ++k)
        EXPECT_EQ(s.link->askWord(1, BaseRS485::AWord(k)), k);
    EXPECT_EQ(s.link->strayCount, 1200u);
    EXPECT_EQ(s.link->overrunCount, 1200u - room);
    EXPECT_EQ(s.link->keptBytes(), room * 128u);
    EXPECT_EQ(s.link->failCount, 0u);

    // A shorter window lowers the bound, and what is above it goes at once:
    // 250 ms + 2 * 13.3 ms + 100 ms by default.
    s.link->setTimeout(0.010);
    EXPECT_EQ(s.link->keptLimit(), 34714u);
    const unsigned kept = 34714 / 128;  // 271 frames
    EXPECT_EQ(s.link->overrunCount, 1200u - kept);
    EXPECT_EQ(read_all(*s.link), numbers(1200 - kept, 1200));
    EXPECT_EQ(s.link->strayCount, 1200u);

    // resetData drops what is set aside, with the rest of the stream's state.
    s.link->setTimeout(0.05);
    EXPECT_EQ(s.link->askWord(1, BaseRS485::AWord(13)), 13);
    EXPECT_EQ(s.link->keptBytes(), 100u * 128u);
    s.link->resetData();
    EXPECT_EQ(s.link->keptBytes(), 0u);
    EXPECT_EQ(read_all(*s.link), std::vector<unsigned>());
}

// ---------------------------------------------------------------------------
// The waiting stream reader.

TEST(StreamWaitLoop, DeliversFramesAndRunsTheHookWhileWaiting) {
    Rig s;
    s.line->schedule(stream_frame(4, 1, 2, 0x0102));
    unsigned short samples[64] = {};
    int hooked = 0;
    auto hook = [&] {
        ++hooked;
        return true;
    };
    StreamWait::Frame f = s.link->readData(5.0, samples, sizeof samples, StreamWait::Hook(hook));
    EXPECT_EQ(f.result, StreamWait::Result::Frame);
    EXPECT_EQ(f.tag, 4u);
    EXPECT_EQ(f.number, 1u);
    EXPECT_EQ(f.count, 2);
    EXPECT_EQ(samples[1], 0x0102);

    // Nothing within the time: the hook ran on every empty wait.
    f = s.link->readData(0.12, samples, sizeof samples, StreamWait::Hook(hook));
    EXPECT_EQ(f.result, StreamWait::Result::Nothing);
    EXPECT_GE(hooked, 1);

    // A hook may stop the wait or abort it.
    auto stop = [] { return false; };
    EXPECT_EQ(s.link->readData(60.0, samples, sizeof samples, StreamWait::Hook(stop)).result,
              StreamWait::Result::Stopped);
    auto abort = []() -> bool { throw std::runtime_error("interrupted"); };
    EXPECT_THROW(s.link->readData(60.0, samples, sizeof samples, StreamWait::Hook(abort)), std::runtime_error);
    EXPECT_THROW(s.link->readData(-1.0, samples, sizeof samples), std::invalid_argument);
}

TEST(StreamWaitLoop, DamagedFrameAndHangUp) {
    Rig s;
    s.line->schedule({0x25, 0x00, 0x34, 0x12, 0x54, wire::END});
    unsigned short samples[64];
    try {
        s.link->readData(5.0, samples, sizeof samples);
        FAIL() << "a damaged frame passed";
    } catch (const BaseRS485::ErrSignal& e) {
        EXPECT_STREQ(e.what(), "EER");
    }
    s.line->scheduleHangUp();
    try {
        s.link->readData(5.0, samples, sizeof samples);
        FAIL() << "no end of file";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Unexpected end of file");
    }
}

}  // namespace
