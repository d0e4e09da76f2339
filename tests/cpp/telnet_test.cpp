/*
 * Drives the telnet client with byte sequences and compares, as hex text, the data it passes on
 * and the answers it queues. A table of inputs is run whole, byte by byte and cut in two at each
 * position, because a network read may end in the middle of a command. The remaining tests follow
 * option states from request to acceptance or refusal, check how serial port commands are encoded
 * and their acknowledgements recorded, and take escaped data back through the client.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "telnet.h"

using Bytes = std::vector<unsigned char>;
using namespace telnet;

namespace {

// Two digits and a blank per byte, 0xC0 giving "c0 ", so a failed comparison shows readable bytes
// and not a list of decimal numbers.
std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
        s += ' ';
    }
    return s;
}

// What a client makes of the input fed in the given pieces.
struct Outcome {
    Bytes data;
    Bytes answers;
};

// cuts holds ascending offsets into the input, not lengths; the last piece runs from the final cut
// to the end. The client is the caller's, so its option states carry over from one call to the
// next.
Outcome feed(Client& c, const Bytes& in, const std::vector<std::size_t>& cuts) {
    Outcome o;
    std::size_t from = 0;
    auto take = [&](std::size_t to) {
        Bytes piece(in.begin() + from, in.begin() + to);
        // Decoded in place, as the transport does.
        std::size_t n = c.receive(piece.data(), piece.size(), piece.data());
        o.data.insert(o.data.end(), piece.begin(), piece.begin() + n);
        from = to;
    };
    for (std::size_t cut : cuts)
        take(cut);
    take(in.size());
    // Answers pile up over all pieces and are taken once, then cleared so that a second feed on
    // this client does not return them again.
    o.answers = c.output();
    c.clearOutput();
    return o;
}

// Commands and options the cases need beyond the client's own names. The client is expected to
// skip the two commands and refuse ECHO and SGA.
constexpr unsigned char NOP = 241, DM = 242, ECHO = 1, SGA = 3, LINEMODE = 34;

struct Case {
    const char* name;
    Bytes in;
    Bytes data;
    Bytes answers;
};

const Case cases[] = {
    {"plain data", {0x01, 0x02, 0xC0, 0xDB, 0x00}, {0x01, 0x02, 0xC0, 0xDB, 0x00}, {}},
    {"doubled 0xFF", {0x01, IAC, IAC, 0x02, IAC, IAC}, {0x01, 0xFF, 0x02, 0xFF}, {}},
    {"unknown DO refused", {0x01, IAC, DO, ECHO, 0x02}, {0x01, 0x02}, {IAC, WONT, ECHO}},
    {"unknown WILL refused", {IAC, WILL, ECHO, IAC, WILL, SGA}, {}, {IAC, DONT, ECHO, IAC, DONT, SGA}},
    {"server WILL COM-PORT-OPTION refused", {IAC, WILL, COM_PORT}, {}, {IAC, DONT, COM_PORT}},
    {"DONT and WONT of options off: no answer", {IAC, DONT, LINEMODE, IAC, WONT, ECHO, IAC, DONT, BINARY}, {}, {}},
    {"unasked DO BINARY accepted", {IAC, DO, BINARY, 0x05}, {0x05}, {IAC, WILL, BINARY}},
    {"unasked DO COM-PORT-OPTION accepted", {IAC, DO, COM_PORT}, {}, {IAC, WILL, COM_PORT}},
    {"unasked WILL BINARY accepted", {IAC, WILL, BINARY}, {}, {IAC, DO, BINARY}},
    {"repeated DO answered once", {IAC, DO, BINARY, IAC, DO, BINARY}, {}, {IAC, WILL, BINARY}},
    {"DONT after DO withdrawn", {IAC, DO, BINARY, IAC, DONT, BINARY}, {}, {IAC, WILL, BINARY, IAC, WONT, BINARY}},
    {"two-byte commands consumed", {0x11, IAC, NOP, 0x22, IAC, DM, IAC, SE, 0x33}, {0x11, 0x22, 0x33}, {}},
    {"modem state in the middle of a reply",
     {0x01, 0x02, IAC, SB, COM_PORT, 107, 0x30, IAC, SE, 0x2A, 0xC0}, {0x01, 0x02, 0x2A, 0xC0}, {}},
    {"doubled 0xFF inside a subnegotiation",
     {IAC, SB, COM_PORT, 101, 0x00, 0x00, IAC, IAC, IAC, IAC, IAC, SE, 0x07}, {0x07}, {}},
    {"subnegotiation of another option", {IAC, SB, 24, 1, IAC, SE, 0x08}, {0x08}, {}},
    {"unterminated subnegotiation ends at the next command",
     {IAC, SB, COM_PORT, 107, 0x10, IAC, DO, ECHO, 0x09}, {0x09}, {IAC, WONT, ECHO}},
    {"negotiation and data interleaved",
     {IAC, DO, ECHO, 0xC0, IAC, IAC, IAC, WILL, SGA, 0xDB}, {0xC0, 0xFF, 0xDB}, {IAC, WONT, ECHO, IAC, DONT, SGA}},
};

}  // namespace

class TelnetInput : public ::testing::TestWithParam<Case> {};

// Every case gives the same data and answers however the input is cut: in one
// piece, in single bytes, and at every one point.
TEST_P(TelnetInput, SameWhereverTheInputIsCut) {
    const Case& t = GetParam();
    {
        // A new client for each run: option states persist, and an option already switched on by
        // an earlier run would no longer be answered.
        Client c;
        Outcome o = feed(c, t.in, {});
        EXPECT_EQ(hex(o.data), hex(t.data)) << "whole";
        EXPECT_EQ(hex(o.answers), hex(t.answers)) << "whole";
    }
    {
        Client c;
        std::vector<std::size_t> cuts;
        // Cuts between all neighbouring bytes, so IAC, the command and the option each arrive in a
        // separate call and the parser must keep its place.
        for (std::size_t i = 1; i < t.in.size(); ++i)
            cuts.push_back(i);
        Outcome o = feed(c, t.in, cuts);
        EXPECT_EQ(hex(o.data), hex(t.data)) << "byte by byte";
        EXPECT_EQ(hex(o.answers), hex(t.answers)) << "byte by byte";
    }
    for (std::size_t cut = 1; cut < t.in.size(); ++cut) {
        Client c;
        Outcome o = feed(c, t.in, {cut});
        EXPECT_EQ(hex(o.data), hex(t.data)) << "cut at " << cut;
        EXPECT_EQ(hex(o.answers), hex(t.answers)) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetInput, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string s;
                             // Test names may hold only letters, digits and underscores, so "plain
                             // data" becomes plain_data. The cast is needed because isalnum is
                             // undefined for negative char values.
                             for (const char* p = info.param.name; *p; ++p)
                                 s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return s;
                         });

TEST(TelnetClient, OpeningAndItsAcceptance) {
    Client c;
    c.open();
    EXPECT_EQ(hex(c.output()), hex({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT}));
    c.clearOutput();
    // A request leaves the option at asked until the server replies; local is our side, offered
    // with WILL, and remote the server's, requested with DO.
    EXPECT_EQ(c.local(COM_PORT), Option::asked);
    // The server's answers to our own requests are not answered again.
    Outcome o = feed(c, {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COM_PORT, IAC, WILL, ECHO}, {4});
    EXPECT_EQ(hex(o.answers), hex({IAC, DONT, ECHO}));
    EXPECT_EQ(c.local(BINARY), Option::on);
    EXPECT_EQ(c.remote(BINARY), Option::on);
    EXPECT_EQ(c.local(COM_PORT), Option::on);
}

TEST(TelnetClient, RefusalsAreRecordedAndNotAnswered) {
    Client c;
    c.open();
    c.clearOutput();
    // Both directions of BINARY are refused here, one by WONT and one by DONT, and each is
    // recorded on its own side.
    Outcome o = feed(c, {IAC, DONT, COM_PORT, IAC, WONT, BINARY, IAC, DONT, BINARY}, {});
    EXPECT_TRUE(o.answers.empty()) << hex(o.answers);
    EXPECT_EQ(c.local(COM_PORT), Option::refused);
    EXPECT_EQ(c.remote(BINARY), Option::refused);
    EXPECT_EQ(c.local(BINARY), Option::refused);
}

TEST(TelnetClient, CommandsAreEncodedWithTheirValues) {
    Client c;
    c.setBaudrate(115200);
    c.setByte(comport::SET_DATASIZE, 8);
    c.setByte(comport::PURGE_DATA, comport::PURGE_RECEIVE);
    // The baud rate goes out as four bytes, high byte first: 115200 is 0x0001C200. The other
    // commands carry a single byte.
    EXPECT_EQ(hex(c.output()), hex({IAC, SB, COM_PORT, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE,
                                    IAC, SB, COM_PORT, 2, 8, IAC, SE,
                                    IAC, SB, COM_PORT, 12, 1, IAC, SE}));
    c.clearOutput();
    // Both 0xFF bytes of the value must be doubled; a single one in front of another byte would
    // read as a command inside the subnegotiation.
    c.setBaudrate(0x00FF00FF);
    EXPECT_EQ(hex(c.output()), hex({IAC, SB, COM_PORT, 1, 0x00, IAC, IAC, 0x00, IAC, IAC, IAC, SE}));
}

TEST(TelnetClient, AcknowledgementsAreRecorded) {
    Client c;
    // SET-BAUDRATE 921600 (0x000E1000), DATASIZE 8, PARITY none, STOPSIZE 1,
    // CONTROL none, PURGE-DATA, and a modem state, cut into three pieces.
    Bytes in = {IAC, SB, COM_PORT, 101, 0x00, 0x0E, 0x10, 0x00, IAC, SE,
                IAC, SB, COM_PORT, 102, 8, IAC, SE,
                IAC, SB, COM_PORT, 103, 1, IAC, SE,
                IAC, SB, COM_PORT, 104, 1, IAC, SE,
                IAC, SB, COM_PORT, 105, 1, IAC, SE,
                IAC, SB, COM_PORT, 112, 1, IAC, SE,
                IAC, SB, COM_PORT, 107, 0xB0, IAC, SE};
    // Offset 6 splits the baud rate value after 0x0E, and offset 25 separates an IAC from its SB.
    Outcome o = feed(c, in, {6, 25});
    EXPECT_TRUE(o.data.empty());
    EXPECT_TRUE(o.answers.empty());
    const Client::Acks& a = c.acks();
    // The server answers with the client's code plus 100, and the record is kept under the
    // client's code: 101 is counted at SET_BAUDRATE, 1.
    EXPECT_EQ(a.count[comport::SET_BAUDRATE], 1u);
    EXPECT_EQ(a.value[comport::SET_BAUDRATE], 921600u);
    EXPECT_EQ(a.value[comport::SET_DATASIZE], 8u);
    EXPECT_EQ(a.value[comport::SET_PARITY], comport::PARITY_NONE);
    EXPECT_EQ(a.value[comport::SET_STOPSIZE], comport::STOPSIZE_1);
    EXPECT_EQ(a.value[comport::SET_CONTROL], comport::CONTROL_NONE);
    EXPECT_EQ(a.count[comport::PURGE_DATA], 1u);
    EXPECT_EQ(a.count[comport::NOTIFY_MODEMSTATE], 1u);
    EXPECT_EQ(c.modemState(), 0xB0);
    EXPECT_EQ(c.subnegotiations(), 7u);
    // The client's own codes coming back are no acknowledgement.
    feed(c, {IAC, SB, COM_PORT, 1, 0, 0, 0, 0, IAC, SE}, {});
    EXPECT_EQ(c.acks().count[comport::SET_BAUDRATE], 1u);
}

TEST(TelnetClient, AnOverlongSubnegotiationIsConsumedAndIgnored) {
    Client c;
    Bytes in = {0x01, IAC, SB, COM_PORT, 101};
    // Twice the client's limit, so the excess has to be discarded while the parser still looks for
    // the end.
    for (std::size_t i = 0; i < 2 * Client::max_subnegotiation; ++i)
        in.push_back(static_cast<unsigned char>(i));
    // The doubled IAC is still content; only the IAC SE after it ends the subnegotiation, and 0x02
    // is data again.
    in.insert(in.end(), {IAC, IAC, IAC, SE, 0x02});
    Outcome o = feed(c, in, {10, 70});
    EXPECT_EQ(hex(o.data), hex({0x01, 0x02}));
    // The code was 101, a baud rate acknowledgement, but a truncated one must not be recorded.
    EXPECT_EQ(c.acks().count[comport::SET_BAUDRATE], 0u);
}

TEST(TelnetEscape, DoublesEvery0xFF) {
    const Bytes cases[] = {{}, {0x01}, {0xFF}, {0xFF, 0xFF}, {0xC0, 0xFF, 0xDB, 0x00}};
    for (const Bytes& in : cases) {
        // Doubling gives at most twice the input; the extra byte keeps the buffer non-empty for
        // the empty case.
        Bytes out(2 * in.size() + 1);
        std::size_t n = escape(in.data(), in.size(), out.data());
        ASSERT_EQ(n, escaped_size(in.data(), in.size()));
        out.resize(n);
        Bytes expected;
        for (unsigned char b : in) {
            expected.push_back(b);
            if (b == 0xFF)
                expected.push_back(0xFF);
        }
        EXPECT_EQ(hex(out), hex(expected));
        Client c;
        // Feeding the escaped bytes to a client must undo the doubling and give the input back.
        EXPECT_EQ(hex(feed(c, out, {}).data), hex(in)) << "back again";
    }
}
