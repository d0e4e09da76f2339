// The typed queries and commands against a scripted link: what each one puts
// in the request, how it calls the transaction, and how it reads the outcome.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "exchange.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A link whose transaction records its arguments and answers from a script.
class FakeLink : public BaseRS485 {
public:
    // The request is stored as a copy because the link reuses its own request buffer: with a
    // pointer, a later operation in the same test would overwrite what an earlier one sent.
    struct Call {
        Bytes request;             // the reqlen bytes handed over
        unsigned long reqlen;
        unsigned long replymax;
        bool own_request;          // req was this link's request buffer
        bool own_reply;            // reply was this link's reply buffer
    };
    // data and outcome are independent, so a script can write more bytes than it announces, or
    // pair data with an error code.
    struct Answer {
        Bytes data;                // written to the start of reply first
        int outcome;
        bool fatal;                // throw ErrFatal instead of answering
    };

    // Fills the three buffers with a value other than zero, so that a byte an operation fails to
    // write shows up as 0x5A and cannot pass for an expected 0x00.
    FakeLink() {
        std::memset(request, 0x5A, sizeof request);
        std::memset(reply, 0x5A, sizeof reply);
        std::memset(stream, 0x5A, sizeof stream);
    }

    // Answers are played first in, first out, so a test queues them in the order of its
    // operations, and each one before the operation that uses it.
    void answer(const Bytes& data, int outcome) { script.push_back({data, outcome, false}); }
    void answer(int outcome) { answer({}, outcome); }
    // The failing call still appears in calls, since transaction records its arguments before it
    // looks at the script.
    void fail() { script.push_back({{}, 0, true}); }

    // Takes the place of the real exchange: it records the call, then plays the next answer.
    // replymax is recorded but not enforced, so a script must not hold more data than the reply
    // buffer can take.
    int transaction(const unsigned char* req, unsigned long reqlen, unsigned char* rep,
                    unsigned long replymax) override {
        // Recorded before anything can throw, so the tests can count failed exchanges too. The two
        // flags compare addresses, not contents: a copy of the buffer with the same bytes would
        // give false.
        calls.push_back({Bytes(req, req + reqlen), reqlen, replymax, req == request,
                         rep == reply});
        // Calling front() on an empty deque is undefined, so this case is caught first.
        // ADD_FAILURE marks the test as failed but does not leave the function, hence the return
        // of an error outcome.
        if (script.empty()) {
            ADD_FAILURE() << "transaction called without a scripted answer";
            return signal_code::EER;
        }
        // Taken by value because pop_front destroys the element, while its data is still needed
        // below.
        Answer a = script.front();
        script.pop_front();
        if (a.fatal)
            throw ErrFatal("Input/output error");
        // The data is written whatever the outcome says. That lets a test check that bytes past
        // the announced count, or next to an error code, have no influence on the result.
        std::copy(a.data.begin(), a.data.end(), rep);
        return a.outcome;
    }
    // The tests judge the operations through transaction, so this override and the next one just
    // give fixed results.
    std::string protocol() override { return "FAKE"; }
    int readData(unsigned int&, unsigned int&, unsigned short*, unsigned long) override {
        return 0;
    }

    // A leftover answer is not reported by itself; the tests compare calls.size() with the number
    // of exchanges they expect.
    std::deque<Answer> script;
    std::vector<Call> calls;
};

// Gives n consecutive values from first, wrapping after 0xFF: iota_bytes(40, 0x80) runs from 0x80
// to 0xA7. As neighbouring bytes differ, a shifted or shortened block does not compare equal.
Bytes iota_bytes(std::size_t n, unsigned char first = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return b;
}

// Runs f and returns the text of the ErrSignal it throws; fails the test when
// it returns or throws anything else.
template <class F>
std::string signal_text(F&& f) {
    // The ErrSignal handler has to stay first. Handlers are tried in order, and ErrSignal is also
    // a std::exception, so the wider handler would take it if it came before.
    try {
        f();
    } catch (const BaseRS485::ErrSignal& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return "<other exception>";
    }
    // Reached when f returned normally. The placeholder matches no expected signal text, so the
    // caller's comparison fails as well and shows what happened.
    ADD_FAILURE() << "no exception";
    return "<no exception>";
}

// These casts turn plain numbers into the command type of each operation. Tests can thus pass ids
// with extra high bits or a negative sign, such as 0x3AB or -1, and see what reaches the request.
BaseRS485::AByte abyte(int v) { return static_cast<BaseRS485::AByte>(v); }
BaseRS485::AWord aword(int v) { return static_cast<BaseRS485::AWord>(v); }
BaseRS485::ALong along(int v) { return static_cast<BaseRS485::ALong>(v); }
BaseRS485::AData adata(int v) { return static_cast<BaseRS485::AData>(v); }
BaseRS485::SComm scomm(int v) { return static_cast<BaseRS485::SComm>(v); }
BaseRS485::SByte sbyte(int v) { return static_cast<BaseRS485::SByte>(v); }
BaseRS485::SWord sword(int v) { return static_cast<BaseRS485::SWord>(v); }
BaseRS485::SData sdata(int v) { return static_cast<BaseRS485::SData>(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Value queries: askByte, askWord, askLong.

enum class ValueOp { Byte, Word, Long };

// value is a long long so that the results of all three queries fit without changing sign: an
// unsigned 65535 and a wrongly signed -1 stay different.
struct ValueCase {
    const char* name;
    ValueOp op;
    Bytes data;        // reply bytes the device sends
    int outcome;       // what the transaction returns
    long long value;   // expected result when error is empty
    const char* error; // expected ErrSignal text, or nullptr
};

class ValueQuery : public ::testing::TestWithParam<ValueCase> {};

// The outcome carries two kinds of answer: a count of data bytes or a signal code. A query
// succeeds when the count equals its own width, 1, 2 or 3; any other outcome listed below has to
// end in an ErrSignal.
TEST_P(ValueQuery, AcceptsOnlyItsOwnLength) {
    const ValueCase& c = GetParam();
    FakeLink link;
    link.answer(c.data, c.outcome);
    // The stated return type brings the three results to long long, so the branches need not agree
    // on a type.
    auto run = [&]() -> long long {
        switch (c.op) {
        case ValueOp::Byte: return link.askByte(3, abyte(0x10));
        case ValueOp::Word: return link.askWord(3, aword(0x10));
        case ValueOp::Long: return link.askLong(3, along(0x10));
        }
        return 0;
    };
    // signal_text calls run itself, so the query is made once in either branch and the count of
    // one exchange below holds for both.
    if (c.error)
        EXPECT_EQ(signal_text(run), c.error);
    else
        EXPECT_EQ(run(), c.value);
    EXPECT_EQ(link.calls.size(), 1u);
}

// Values arrive low byte first: {0x34, 0x12} is 0x34 + 0x12 * 256 = 4660. Bytes and words are
// unsigned. A long has 24 bits with the sign in bit 23: {0x00, 0x00, 0x80} is 0x800000, and
// 8388608 - 16777216 gives -8388608, while {0xFF, 0xFF, 0x7F} stays positive at 8388607. A
// negative outcome gives EER even where usable data was written, as in WordNegative.
INSTANTIATE_TEST_SUITE_P(Outcomes, ValueQuery, ::testing::Values(
    ValueCase{"ByteOne", ValueOp::Byte, {0x01}, 1, 1, nullptr},
    ValueCase{"ByteHighBitIsUnsigned", ValueOp::Byte, {0xFF}, 1, 255, nullptr},
    ValueCase{"ByteZero", ValueOp::Byte, {0x00}, 1, 0, nullptr},
    ValueCase{"ByteNoData", ValueOp::Byte, {}, 0, 0, "EER"},
    ValueCase{"ByteTwoDataBytes", ValueOp::Byte, {0x01, 0x02}, 2, 0, "EER"},
    ValueCase{"ByteNoSuchCommand", ValueOp::Byte, {}, 0xB4, 0, "ACN"},
    ValueCase{"ByteNoResponse", ValueOp::Byte, {}, 0x84, 0, "DSC"},
    ValueCase{"ByteNotReady", ValueOp::Byte, {}, 0xA5, 0, "NOD"},
    ValueCase{"ByteAckIsNoValue", ValueOp::Byte, {}, 0x87, 0, "ACK"},
    ValueCase{"ByteNegative", ValueOp::Byte, {0x07}, -1, 0, "EER"},
    ValueCase{"ByteUnknownCode", ValueOp::Byte, {}, 0xFF, 0, "EER"},
    ValueCase{"WordLittleEndian", ValueOp::Word, {0x34, 0x12}, 2, 4660, nullptr},
    ValueCase{"WordAllOnesIsUnsigned", ValueOp::Word, {0xFF, 0xFF}, 2, 65535, nullptr},
    ValueCase{"WordHighByteOnly", ValueOp::Word, {0x00, 0x80}, 2, 32768, nullptr},
    ValueCase{"WordOneDataByte", ValueOp::Word, {0x34}, 1, 0, "EER"},
    ValueCase{"WordThreeDataBytes", ValueOp::Word, {0x34, 0x12, 0x00}, 3, 0, "EER"},
    ValueCase{"WordBusy", ValueOp::Word, {}, 0xD2, 0, "ACW"},
    ValueCase{"WordNegative", ValueOp::Word, {0x34, 0x12}, -2, 0, "EER"},
    ValueCase{"LongMostNegative", ValueOp::Long, {0x00, 0x00, 0x80}, 3, -8388608, nullptr},
    ValueCase{"LongMostPositive", ValueOp::Long, {0xFF, 0xFF, 0x7F}, 3, 8388607, nullptr},
    ValueCase{"LongMinusOne", ValueOp::Long, {0xFF, 0xFF, 0xFF}, 3, -1, nullptr},
    ValueCase{"LongPositive", ValueOp::Long, {0x56, 0x34, 0x12}, 3, 1193046, nullptr},
    ValueCase{"LongTwoDataBytes", ValueOp::Long, {0x56, 0x34}, 2, 0, "EER"},
    ValueCase{"LongFourDataBytes", ValueOp::Long, {0x56, 0x34, 0x12, 0x00}, 4, 0, "EER"},
    ValueCase{"LongDamagedReply", ValueOp::Long, {}, 0x83, 0, "EER"},
    ValueCase{"LongNegative", ValueOp::Long, {}, INT_MIN, 0, "EER"}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(ValueQueryReply, LongIgnoresWhatFollowsTheThreeBytes) {
    // Whatever the byte after the value holds, the sign comes from bit 23.
    for (unsigned char after : {0x00, 0x7F, 0x80, 0xFF}) {
        FakeLink link;
        // Outcome 3 announces three bytes although four are written, so the fourth is mere residue
        // in the reply buffer. A conversion that took its sign from a 32-bit read would go wrong
        // here when after is 0x80 or 0xFF.
        link.answer({0x56, 0x34, 0x12, after}, 3);
        EXPECT_EQ(link.askLong(1, along(1)), 1193046) << int(after);
        // The opposite check: the value is negative by its own bit 23 and must stay so even when
        // the byte after it is 0x00.
        link.answer({0x00, 0x00, 0x80, after}, 3);
        EXPECT_EQ(link.askLong(1, along(1)), -8388608) << int(after);
    }
}

// ---------------------------------------------------------------------------
// Block queries: askData and askRaw.

struct BlockCase {
    const char* name;
    bool raw;          // askRaw instead of askData
    int outcome;
    std::size_t size;  // expected block size when error is empty
    const char* error; // ErrSignal text; "length_error" for std::length_error
};

class BlockQuery : public ::testing::TestWithParam<BlockCase> {};

// The scripted data is the same in every case, so the outcome alone decides: 0 to 31 is the size
// of the block, while 32 and 124 are refused although the bytes would fit the reply buffer.
TEST_P(BlockQuery, ReturnsTheReplyDataOrThrows) {
    const BlockCase& c = GetParam();
    FakeLink link;
    // More bytes than any accepted outcome: only the announced ones count.
    link.answer(iota_bytes(40, 0x80), c.outcome);
    // Both branches send address 5 and command 0x20, so the cases differ in how the outcome is
    // treated and not in the request.
    auto run = [&] {
        return c.raw ? link.askRaw({0x05, 0x20}) : link.askData(5, adata(0x20));
    };
    if (c.error == nullptr) {
        Bytes got = run();
        // The expected block is a prefix of the 40 scripted bytes, so one comparison checks length
        // and content. For size 31 the last byte must be 0x9E.
        EXPECT_EQ(got, iota_bytes(c.size, 0x80));
    } else if (std::string(c.error) == "length_error") {
        // std::length_error is not an ErrSignal, so signal_text would report it as unexpected;
        // this branch needs a handler of its own.
        try {
            run();
            ADD_FAILURE() << "no exception";
        } catch (const std::length_error& e) {
            // This is the wording libstdc++ uses when a vector is built with a size above
            // max_size(), which -1 becomes once converted to an unsigned size. The match is exact,
            // so the text is part of what the test demands.
            EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
        }
    } else {
        EXPECT_EQ(signal_text(run), c.error);
    }
    EXPECT_EQ(link.calls.size(), 1u);
}

// 31 and 32 lie on the two sides of the size limit. Outcome 0xA5 is where the two queries part:
// askData returns an empty block, askRaw throws NOD.
INSTANTIATE_TEST_SUITE_P(Outcomes, BlockQuery, ::testing::Values(
    BlockCase{"DataEmpty", false, 0, 0, nullptr},
    BlockCase{"DataNotReadyIsEmpty", false, 0xA5, 0, nullptr},
    BlockCase{"DataOneByte", false, 1, 1, nullptr},
    BlockCase{"DataLargestBlock", false, 31, 31, nullptr},
    BlockCase{"DataOneTooMany", false, 32, 0, "EER"},
    BlockCase{"DataFullReply", false, 124, 0, "EER"},
    BlockCase{"DataNoResponse", false, 0x84, 0, "DSC"},
    BlockCase{"DataNoSuchCommand", false, 0xB4, 0, "ACN"},
    BlockCase{"DataAckIsNoBlock", false, 0x87, 0, "ACK"},
    BlockCase{"DataNegative", false, -1, 0, "length_error"},
    BlockCase{"DataMostNegative", false, INT_MIN, 0, "length_error"},
    BlockCase{"RawEmpty", true, 0, 0, nullptr},
    BlockCase{"RawLargestBlock", true, 31, 31, nullptr},
    BlockCase{"RawNotReadyIsAnError", true, 0xA5, 0, "NOD"},
    BlockCase{"RawOneTooMany", true, 32, 0, "EER"},
    BlockCase{"RawDamagedReply", true, 0x83, 0, "EER"},
    BlockCase{"RawNegative", true, -1, 0, "length_error"}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// askRaw adds nothing to the request, not even for an empty one, which still leads to an exchange
// with length 0.
TEST(RawQuery, SendsTheRequestUnchangedWithItsOwnLength) {
    const std::vector<Bytes> requests = {
        {},
        {0x07},
        {0x05, 0x20, 0xC0, 0xDB, 0xDC, 0xDD, 0x00, 0xFF},  // SLIP bytes are not special here
        iota_bytes(128, 0x11),                              // fills the request buffer
    };
    for (const Bytes& r : requests) {
        FakeLink link;
        link.answer(0);
        EXPECT_TRUE(link.askRaw(r).empty());
        // ASSERT rather than EXPECT: if no call was recorded, calls[0] below would read outside
        // the vector, so the test has to stop here.
        ASSERT_EQ(link.calls.size(), 1u);
        EXPECT_EQ(link.calls[0].reqlen, r.size());
        EXPECT_EQ(link.calls[0].request, r);
    }
}

// 129 is the first size above the limit of 128 bytes, which the previous test shows to be
// accepted.
TEST(RawQuery, RefusesARequestLargerThanTheBufferBeforeSending) {
    for (std::size_t size : {129u, 200u, 4096u}) {
        FakeLink link;
        try {
            // No answer is queued, so a request that did reach transaction would also be reported
            // there as unscripted.
            link.askRaw(Bytes(size, 0x33));
            ADD_FAILURE() << size << " bytes accepted";
        } catch (const std::invalid_argument& e) {
            // The message has to state the limit, so that a caller can see what size is allowed.
            EXPECT_NE(std::string(e.what()).find("128"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(link.calls.empty()) << size;
    }
}

// ---------------------------------------------------------------------------
// Commands: the outcome mapping shared by all four.

enum class CommandOp { Simple, Byte, Word, Data };

// Runs one command with fixed arguments that pass the checks made before sending, leaving the
// outcome as the one thing that varies. For sendData the id 3 is also the block length, so it has
// to go with at least three bytes.
int run_command(FakeLink& link, CommandOp op) {
    switch (op) {
    case CommandOp::Simple: return link.sendSimpleCommand(2, scomm(0x30));
    case CommandOp::Byte: return link.sendByteCommand(2, sbyte(0x31), 0x40);
    case CommandOp::Word: return link.sendWordCommand(2, sword(0x32), 0x4142);
    case CommandOp::Data: return link.sendData(2, sdata(3), {1, 2, 3});
    }
    // Differs from 0 and 1, the results the cases expect, so it could not pass for a success.
    return -1;
}

// An expected result has no field for the command, because a row must hold for all four commands
// alike.
struct CommandOutcome {
    const char* name;
    int outcome;
    Bytes data;
    int result;        // when error is nullptr
    const char* error;
};

// Supplies the first part of a test name. Names must be unique within a suite, and a row runs once
// per command, so the name of the outcome alone would clash.
std::string command_name(CommandOp op) {
    switch (op) {
    case CommandOp::Simple: return "Simple";
    case CommandOp::Byte: return "Byte";
    case CommandOp::Word: return "Word";
    case CommandOp::Data: return "Data";
    }
    return "?";
}

class CommandResult
    : public ::testing::TestWithParam<std::tuple<CommandOp, CommandOutcome>> {};

// An acknowledgement, 0x87 or 0xC3, gives 0 and busy, 0xD2, gives 1; the other outcomes listed
// throw. The decision rests on the outcome, not on the data: one data byte of 0x87 with outcome 1
// is still EER, since a count of data bytes is no answer to a command.
TEST_P(CommandResult, MapsTheOutcome) {
    CommandOp op = std::get<0>(GetParam());
    const CommandOutcome& c = std::get<1>(GetParam());
    FakeLink link;
    link.answer(c.data, c.outcome);
    if (c.error)
        EXPECT_EQ(signal_text([&] { return run_command(link, op); }), c.error);
    else
        EXPECT_EQ(run_command(link, op), c.result);
    EXPECT_EQ(link.calls.size(), 1u);
}

// Combine pairs each of the 4 commands with each of the 14 outcomes, 56 tests in all. A row added
// here is therefore demanded of every command.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, CommandResult,
    ::testing::Combine(
        ::testing::Values(CommandOp::Simple, CommandOp::Byte, CommandOp::Word, CommandOp::Data),
        ::testing::Values(
            CommandOutcome{"Ack", 0x87, {}, 0, nullptr},
            CommandOutcome{"AckOfExisting", 0xC3, {}, 0, nullptr},
            CommandOutcome{"Busy", 0xD2, {}, 1, nullptr},
            CommandOutcome{"NoSuchCommand", 0xB4, {}, 0, "ACN"},
            CommandOutcome{"NotReady", 0xA5, {}, 0, "NOD"},
            CommandOutcome{"NoResponse", 0x84, {}, 0, "DSC"},
            CommandOutcome{"BrokenPacket", 0x96, {}, 0, "NAK"},
            CommandOutcome{"Damaged", 0x83, {}, 0, "EER"},
            CommandOutcome{"NoDataBytes", 0, {}, 0, "EER"},
            CommandOutcome{"OneDataByte", 1, {0x87}, 0, "EER"},
            CommandOutcome{"TwoDataBytes", 2, {0xD2, 0x00}, 0, "EER"},
            CommandOutcome{"FullReply", 124, Bytes(124, 0x87), 0, "EER"},
            CommandOutcome{"Negative", -1, {}, 0, "EER"},
            CommandOutcome{"UnknownCode", 0xFF, {}, 0, "EER"})),
    [](const ::testing::TestParamInfo<std::tuple<CommandOp, CommandOutcome>>& info) {
        return command_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------
// Request layouts and the transaction arguments of every operation.

struct LayoutCase {
    const char* name;
    std::function<void(FakeLink&)> call;
    int outcome;       // a result the operation accepts
    Bytes request;
};

class RequestLayout : public ::testing::TestWithParam<LayoutCase> {};

// Checks both the bytes and where they live: an operation has to build its request in the link's
// buffer and have the reply written to the link's buffer, not to local arrays.
TEST_P(RequestLayout, FillsTheRequestBufferAndPassesTheLinkBuffers) {
    const LayoutCase& c = GetParam();
    FakeLink link;
    link.answer({0x01, 0x02, 0x03}, c.outcome);
    // Not wrapped in a try block, so an exception fails the test. That is why a row needs an
    // outcome its operation accepts, such as 1 for askByte, 2 for askWord or 0x87 for a command.
    c.call(link);
    ASSERT_EQ(link.calls.size(), 1u);
    const FakeLink::Call& call = link.calls[0];
    EXPECT_EQ(call.request, c.request);
    EXPECT_EQ(call.reqlen, c.request.size());
    // The same limit is passed by every operation, even by askByte, which accepts a single byte.
    // An overlong reply is thus refused by its count instead of being cut to fit.
    EXPECT_EQ(call.replymax, 128u);
    EXPECT_TRUE(call.own_request);
    EXPECT_TRUE(call.own_reply);
    // The request stays in the link's buffer after the call.
    EXPECT_EQ(Bytes(link.request, link.request + c.request.size()), c.request);
}

// Address and command id are reduced to their low 8 bits: 0x1FF becomes 0xFF, 0x12345678 becomes
// 0x78. A word argument goes out low byte first, so 0x1234 is sent as 0x34, 0x12 and SHRT_MIN,
// 0x8000, as 0x00, 0x80. In sendData the second byte is the block length, and surplus data is left
// out: id 3 with five bytes sends the first three.
INSTANTIATE_TEST_SUITE_P(Operations, RequestLayout, ::testing::Values(
    LayoutCase{"AskByte", [](FakeLink& l) { l.askByte(5, abyte(0x10)); }, 1, {0x05, 0x10}},
    LayoutCase{"AskByteLow8BitsOnly", [](FakeLink& l) { l.askByte(0x1FF, abyte(0x3AB)); }, 1,
               {0xFF, 0xAB}},
    LayoutCase{"AskWordNegativeCommand", [](FakeLink& l) { l.askWord(0x100, aword(-1)); }, 2,
               {0x00, 0xFF}},
    LayoutCase{"AskLongWideAddress", [](FakeLink& l) { l.askLong(0x12345678, along(0x1234)); },
               3, {0x78, 0x34}},
    LayoutCase{"AskData", [](FakeLink& l) { l.askData(0xFFFFFFFF, adata(0x80)); }, 0,
               {0xFF, 0x80}},
    LayoutCase{"AskRawEmpty", [](FakeLink& l) { l.askRaw({}); }, 0, {}},
    LayoutCase{"AskRawThreeBytes", [](FakeLink& l) { l.askRaw({9, 8, 7}); }, 0, {9, 8, 7}},
    LayoutCase{"SimpleCommand", [](FakeLink& l) { l.sendSimpleCommand(3, scomm(0x21)); }, 0x87,
               {0x03, 0x21}},
    LayoutCase{"SimpleCommandMinusOne", [](FakeLink& l) { l.sendSimpleCommand(0x1FF, scomm(-1)); },
               0x87, {0xFF, 0xFF}},
    LayoutCase{"ByteCommand", [](FakeLink& l) { l.sendByteCommand(3, sbyte(0x22), 0x7F); }, 0x87,
               {0x03, 0x22, 0x7F}},
    LayoutCase{"ByteCommandAllOnes",
               [](FakeLink& l) { l.sendByteCommand(3, sbyte(0x122), static_cast<char>(0xFF)); },
               0xC3, {0x03, 0x22, 0xFF}},
    LayoutCase{"WordCommandLittleEndian",
               [](FakeLink& l) { l.sendWordCommand(1, sword(0x23), 0x1234); }, 0x87,
               {0x01, 0x23, 0x34, 0x12}},
    LayoutCase{"WordCommandMinusOne", [](FakeLink& l) { l.sendWordCommand(1, sword(0x23), -1); },
               0x87, {0x01, 0x23, 0xFF, 0xFF}},
    LayoutCase{"WordCommandMostNegative",
               [](FakeLink& l) { l.sendWordCommand(1, sword(0x23), SHRT_MIN); }, 0xD2,
               {0x01, 0x23, 0x00, 0x80}},
    LayoutCase{"DataFirstNBytesOnly",
               [](FakeLink& l) { l.sendData(0x09, sdata(3), {1, 2, 3, 4, 5}); }, 0x87,
               {0x09, 0x03, 1, 2, 3}},
    LayoutCase{"DataZeroLength", [](FakeLink& l) { l.sendData(0x109, sdata(0), {1, 2}); }, 0x87,
               {0x09, 0x00}},
    LayoutCase{"DataZeroLengthEmpty", [](FakeLink& l) { l.sendData(0x09, sdata(0), {}); }, 0x87,
               {0x09, 0x00}},
    LayoutCase{"DataExactLength", [](FakeLink& l) { l.sendData(0x09, sdata(2), {0xC0, 0xDB}); },
               0x87, {0x09, 0x02, 0xC0, 0xDB}},
    LayoutCase{"DataLargestBlock",
               [](FakeLink& l) { l.sendData(0x0A, sdata(126), iota_bytes(200)); }, 0x87,
               [] {
                   // Address and length take 2 bytes, so 126 data bytes fill the 128-byte request
                   // exactly. The call passes 200 bytes, of which the first 126 may appear.
                   Bytes r = {0x0A, 126};
                   Bytes d = iota_bytes(126);
                   r.insert(r.end(), d.begin(), d.end());
                   return r;
               }()}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// sendData refuses a block that does not fit or that the data cannot fill.

struct RefusedBlock {
    const char* name;
    int length;          // the command id, which is the block length
    std::size_t data;    // size of the data vector
    const char* mention; // text the message must contain
};

class DataRefusal : public ::testing::TestWithParam<RefusedBlock> {};

// Two rules are tested: the length must lie between 0 and 126, and the data must hold at least
// that many bytes. Both have to be checked before the exchange, since a refused block must leave
// no recorded call.
TEST_P(DataRefusal, ThrowsInvalidArgumentAndSendsNothing) {
    const RefusedBlock& c = GetParam();
    FakeLink link;
    try {
        link.sendData(4, sdata(c.length), Bytes(c.data, 0x44));
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        // For a length out of range the message names the limit 126; for data that is too short it
        // names the length asked for, so 5 with four bytes given must mention 5.
        EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
    }
    EXPECT_TRUE(link.calls.empty());
    // Nothing was left half done: the next command goes out normally.
    link.answer(0x87);
    EXPECT_EQ(link.sendData(4, sdata(1), {0x55}), 0);
    ASSERT_EQ(link.calls.size(), 1u);
    EXPECT_EQ(link.calls[0].request, (Bytes{0x04, 0x01, 0x55}));
}

// Rows such as 127 with 127 bytes supply enough data, so the limit is the only ground for refusal.
// INT_MAX with 10 bytes breaks both rules and must still mention 126, so the limit takes
// precedence. The last three rows have a permitted length and too little data.
INSTANTIATE_TEST_SUITE_P(Blocks, DataRefusal, ::testing::Values(
    RefusedBlock{"OneAboveLimit", 127, 127, "126"},
    RefusedBlock{"ByteRangeTop", 255, 300, "126"},
    // The whole value counts: 0x103 is not a 3-byte block.
    RefusedBlock{"LowBitsWouldFit", 0x103, 300, "126"},
    RefusedBlock{"LowBitsZero", 0x100, 300, "126"},
    RefusedBlock{"Negative", -1, 10, "126"},
    RefusedBlock{"MostNegative", INT_MIN, 10, "126"},
    RefusedBlock{"Largest", INT_MAX, 10, "126"},
    RefusedBlock{"DataOneShort", 5, 4, "5"},
    RefusedBlock{"DataEmpty", 1, 0, "1"},
    RefusedBlock{"LargestBlockShortData", 126, 125, "126"}),
    [](const ::testing::TestParamInfo<RefusedBlock>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures of the transaction and the state of the link.

class EveryOperation
    : public ::testing::TestWithParam<std::pair<const char*, std::function<void(FakeLink&)>>> {};

TEST_P(EveryOperation, LetsErrFatalThroughUnchanged) {
    FakeLink link;
    link.fail();
    try {
        GetParam().second(link);
        ADD_FAILURE() << "no exception";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Input/output error");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
    }
    // Exactly one exchange: an operation must not try again after a fatal error.
    EXPECT_EQ(link.calls.size(), 1u);
}

// The fields get distinct values other than zero, so that a reset, an increment or a mix-up
// between them would be noticed.
TEST_P(EveryOperation, ChangesNoLinkStateButTheBuffers) {
    FakeLink link;
    link.sentCount = 11;
    link.failCount = 7;
    link.frameNumber = 1234;
    link.lastSequence = 2;
    link.pending = 9;
    link.logstr = "earlier exchange";
    Bytes stream(link.stream, link.stream + sizeof link.stream);
    // The list takes every operation through both success and ErrSignal. Outcome 1, for instance,
    // is a value for askByte but EER for askWord, and 0x87 is success for a command but throws ACK
    // from a query.
    for (int outcome : {0x87, 0xB4, 1, 2, 3, 0}) {
        link.answer({0x01, 0x02, 0x03}, outcome);
        // Results are not checked here, as other tests do that. Only ErrSignal is swallowed, so an
        // exception of another type still fails the test.
        try {
            GetParam().second(link);
        } catch (const BaseRS485::ErrSignal&) {
        }
    }
    EXPECT_EQ(link.sentCount, 11u);
    EXPECT_EQ(link.failCount, 7u);
    EXPECT_EQ(link.frameNumber, 1234u);
    EXPECT_EQ(link.lastSequence, 2u);
    EXPECT_EQ(link.pending, 9u);
    EXPECT_EQ(link.logstr, "earlier exchange");
    EXPECT_EQ(Bytes(link.stream, link.stream + sizeof link.stream), stream);
}

// The arguments pass every check made before sending, so each operation reaches transaction once
// per answer; sendData has id 1 and one byte for that reason. An operation added here is run
// through both tests above.
INSTANTIATE_TEST_SUITE_P(
    Operations, EveryOperation,
    ::testing::Values(
        std::make_pair("askByte", std::function<void(FakeLink&)>(
                                      [](FakeLink& l) { l.askByte(1, abyte(1)); })),
        std::make_pair("askWord", std::function<void(FakeLink&)>(
                                      [](FakeLink& l) { l.askWord(1, aword(1)); })),
        std::make_pair("askLong", std::function<void(FakeLink&)>(
                                      [](FakeLink& l) { l.askLong(1, along(1)); })),
        std::make_pair("askData", std::function<void(FakeLink&)>(
                                      [](FakeLink& l) { l.askData(1, adata(1)); })),
        std::make_pair("askRaw", std::function<void(FakeLink&)>(
                                     [](FakeLink& l) { l.askRaw({1, 1}); })),
        std::make_pair("sendSimpleCommand",
                       std::function<void(FakeLink&)>(
                           [](FakeLink& l) { l.sendSimpleCommand(1, scomm(1)); })),
        std::make_pair("sendByteCommand",
                       std::function<void(FakeLink&)>(
                           [](FakeLink& l) { l.sendByteCommand(1, sbyte(1), 1); })),
        std::make_pair("sendWordCommand",
                       std::function<void(FakeLink&)>(
                           [](FakeLink& l) { l.sendWordCommand(1, sword(1), 1); })),
        std::make_pair("sendData", std::function<void(FakeLink&)>(
                                       [](FakeLink& l) { l.sendData(1, sdata(1), {1}); }))),
    [](const ::testing::TestParamInfo<EveryOperation::ParamType>& info) {
        return std::string(info.param.first);
    });

// Failures and successes alternate on one link, which would reveal an error state or an old reply
// carried over into the next operation.
TEST(LinkAfterFailure, StaysUsableAfterAnErrSignal) {
    FakeLink link;
    link.answer(0xB4);
    EXPECT_EQ(signal_text([&] { link.askWord(6, aword(0x40)); }), "ACN");
    link.answer({0x34, 0x12}, 2);
    EXPECT_EQ(link.askWord(6, aword(0x41)), 0x1234);
    link.answer(0x84);
    EXPECT_EQ(signal_text([&] { link.sendSimpleCommand(6, scomm(0x42)); }), "DSC");
    link.answer(0xD2);
    EXPECT_EQ(link.sendSimpleCommand(6, scomm(0x42)), 1);
    // Failed exchanges count too, so the two successful requests are found at index 1 and 3.
    ASSERT_EQ(link.calls.size(), 4u);
    EXPECT_EQ(link.calls[1].request, (Bytes{0x06, 0x41}));
    EXPECT_EQ(link.calls[3].request, (Bytes{0x06, 0x42}));
}

TEST(LinkAfterFailure, StaysUsableAfterErrFatalAndRefusals) {
    FakeLink link;
    link.fail();
    EXPECT_THROW(link.askByte(1, abyte(2)), BaseRS485::ErrFatal);
    EXPECT_THROW(link.askRaw(Bytes(129, 0)), std::invalid_argument);
    link.answer({}, -1);
    EXPECT_THROW(link.askData(1, adata(2)), std::length_error);
    link.answer({0x2A}, 1);
    EXPECT_EQ(link.askByte(1, abyte(3)), 42);
    // Three exchanges for four operations: the 129-byte askRaw was refused before sending, while
    // the calls ending in ErrFatal and length_error had already been recorded.
    EXPECT_EQ(link.calls.size(), 3u);
}

// The FakeLink constructor writes to nothing but the three buffers, so the zeros seen here come
// from the base class.
TEST(LinkState, NewLinkStartsAtZero) {
    FakeLink link;
    EXPECT_EQ(link.sentCount, 0u);
    EXPECT_EQ(link.failCount, 0u);
    EXPECT_EQ(link.frameNumber, 0u);
    EXPECT_EQ(link.lastSequence, 0u);
    EXPECT_EQ(link.pending, 0u);
    EXPECT_TRUE(link.logstr.empty());
}

// pending, frameNumber and lastSequence go back to zero together. The counters, the log text and
// the request and reply buffers must survive.
TEST(LinkState, ResetDataForgetsTheStreamOnly) {
    FakeLink link;
    std::memset(link.stream, 0x25, 40);
    link.pending = 40;
    link.frameNumber = 77;
    link.lastSequence = 3;
    link.sentCount = 5;
    link.failCount = 2;
    link.logstr = "05 10 -> DSC";
    // The fill values differ from each other and from the constructor's 0x5A, so clearing,
    // refilling or swapping the buffers would be seen.
    std::memset(link.request, 0x11, sizeof link.request);
    std::memset(link.reply, 0x22, sizeof link.reply);

    link.resetData();

    EXPECT_EQ(link.pending, 0u);
    EXPECT_EQ(link.frameNumber, 0u);
    EXPECT_EQ(link.lastSequence, 0u);
    EXPECT_EQ(link.sentCount, 5u);
    EXPECT_EQ(link.failCount, 2u);
    EXPECT_EQ(link.logstr, "05 10 -> DSC");
    EXPECT_EQ(Bytes(link.request, link.request + 128), Bytes(128, 0x11));
    EXPECT_EQ(Bytes(link.reply, link.reply + 128), Bytes(128, 0x22));
}

TEST(LinkErrors, RuntimeErrorCatchesAllThreeClasses) {
    const std::vector<std::function<void()>> throwers = {
        [] { throw BaseRS485::ErrFatal("Unexpected end of file"); },
        [] { throw BaseRS485::ErrSignal("ACW"); },
        [] { throw BaseRS485::ErrDriver("driver"); },
    };
    // Must stay in the order of throwers, since the loop pairs the two by index.
    const char* texts[] = {"Unexpected end of file", "ACW", "driver"};
    for (std::size_t i = 0; i < throwers.size(); ++i) {
        try {
            throwers[i]();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), texts[i]);
        }
    }
    // Each is a class of its own: none catches another.
    EXPECT_THROW(
        try { throw BaseRS485::ErrSignal("ACN"); } catch (const BaseRS485::ErrFatal&) {},
        BaseRS485::ErrSignal);
    // If the inner handler matched, it would swallow the exception and EXPECT_THROW would report
    // that nothing was thrown. The exception getting out proves that the handler's class does not
    // cover it.
    EXPECT_THROW(
        try { throw BaseRS485::ErrFatal("x"); } catch (const BaseRS485::ErrDriver&) {},
        BaseRS485::ErrFatal);
}

// An ErrSignal names the request it answers: its first two bytes, the
// address and the command id (for sendData the length byte), -1 where the
// request was shorter.
TEST(LinkErrors, ErrSignalNamesTheRequestsAddressAndCommand) {
    struct Case {
        const char* name;
        std::function<void(FakeLink&)> call;
        // address and command are int so that -1, for a missing byte, stays distinct from a real
        // byte 0xFF.
        int outcome, address, command;
    };
    // The expected numbers are the bytes sent, not the arguments: 261 is 0x105, so the address
    // reported is 5. The askWord row gets its ErrSignal from a wrong data length, not from a
    // signal code, and must name its request just the same.
    const std::vector<Case> cases = {
        {"askByte", [](FakeLink& l) { l.askByte(261, abyte(0x10)); }, 0x84, 5, 0x10},
        {"askWord wrong length", [](FakeLink& l) { l.askWord(7, aword(0x12)); }, 1, 7, 0x12},
        {"askData", [](FakeLink& l) { l.askData(9, adata(0x16)); }, 0xB4, 9, 0x16},
        {"sendWordCommand", [](FakeLink& l) { l.sendWordCommand(2, sword(0x22), 1500); }, 0x96, 2, 0x22},
        {"sendData", [](FakeLink& l) { l.sendData(2, sdata(3), {1, 2, 3}); }, 0x84, 2, 3},
        {"askRaw", [](FakeLink& l) { l.askRaw(Bytes{0x0A, 0x33, 0x01}); }, 0x84, 10, 0x33},
        {"askRaw of one byte", [](FakeLink& l) { l.askRaw(Bytes{0x0A}); }, 0x84, 10, -1},
        {"askRaw of none", [](FakeLink& l) { l.askRaw(Bytes{}); }, 0x84, -1, -1},
    };
    for (const auto& c : cases) {
        FakeLink link;
        link.answer(c.outcome);
        try {
            c.call(link);
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const BaseRS485::ErrSignal& e) {
            // The cases share one test, so the name is added to the message to tell which of them
            // failed.
            EXPECT_EQ(e.address(), c.address) << c.name;
            EXPECT_EQ(e.command(), c.command) << c.name;
        }
    }
    // Made from a text, as the core's users may, it names no request.
    BaseRS485::ErrSignal made("DSC");
    // The code is found from the text, the reverse of the tables above, where outcome 0x84 gives
    // DSC.
    EXPECT_EQ(made.code(), 0x84);
    EXPECT_EQ(made.address(), -1);
    EXPECT_EQ(made.command(), -1);
}
