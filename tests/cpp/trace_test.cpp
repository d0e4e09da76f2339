/*
 * Checks how the trace of an exchange is built up and when it reaches the link. A Log writes the
 * request in hex between two arrows when it is constructed, appends data bytes or words with each
 * log call, and puts the finished text in the link's logstr when it is destroyed. The tests
 * therefore keep the Log in an inner scope and read logstr after it closes. The last test lets
 * real exchanges on a pseudo-terminal write the records, with a scripted peer answering.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange.h"
#include "trace.h"
#include "tty_link.h"
#include "peer.h"

namespace {

using Log = BaseRS485::RS485log;

// A link that never touches a line: only an owner for the trace.
class Quiet : public BaseRS485 {
public:
    int transaction(const unsigned char*, unsigned long, unsigned char*, unsigned long) override {
        return 0;
    }
    std::string protocol() override { return "none"; }
    int readData(unsigned int&, unsigned int&, unsigned short*, unsigned long) override {
        return 0;
    }
};

const unsigned char req0102[] = {0x01, 0x02};


TEST(Trace, RequestThenArrow) {
    Quiet link;
    { Log t(req0102, 2, &link); }
    EXPECT_EQ(link.logstr, "-> 01 02 <- ");
}

TEST(Trace, StoredOnlyWhenTheTraceEnds) {
    Quiet link;
    link.logstr = "earlier record";
    {
        Log t(req0102, 2, &link);
        t.log("ACK");
        // The Log is still alive, so its text must not be visible yet.
        EXPECT_EQ(link.logstr, "earlier record");
    }
    EXPECT_EQ(link.logstr, "-> 01 02 <- ACK ");
}

TEST(Trace, ReplacesThePreviousRecord) {
    Quiet link;
    // Longer than the record that follows, so any remainder of the old text would show.
    link.logstr = "-> 09 09 <- 01 02 03 04 05 06 07 08 09 0a ";
    {
        Log t(req0102, 2, &link);
        t.log("DSC");
    }
    EXPECT_EQ(link.logstr, "-> 01 02 <- DSC ");
    {
        const unsigned char other[] = {0x7F};
        Log t(other, 1, &link);
    }
    EXPECT_EQ(link.logstr, "-> 7f <- ");
}

TEST(Trace, EveryByteValueIsTwoLowerCaseHexDigitsAndABlank) {
    Quiet link;
    unsigned char all[256];
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<unsigned char>(i);
        // Room for two digits, the blank and the terminating null; i stays within 0 to 255, so the
        // digits are never more than two.
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x ", i);
        expected += pair;
    }
    { Log t(all, 256, &link); }
    EXPECT_EQ(link.logstr, "-> " + expected + "<- ");
    {
        // With a null request of length zero the same bytes go through log instead, which must
        // format them exactly as the constructor does.
        Log t(nullptr, 0, &link);
        t.log(all, 256);
    }
    EXPECT_EQ(link.logstr, "-> <- " + expected);
}

// Records of every length around the longest that an exchange writes (a
// 128-byte request, 124 data bytes) read the same, however they are split
// between the request, the data and signals.
TEST(Trace, RecordsOfAnyLengthReadTheSame) {
    Quiet link;
    unsigned char bytes[512];
    // Since 37 is odd, any 256 bytes in a row are all different, and a byte that is skipped,
    // repeated or shifted changes the text. Values wrap at 256: i = 7 gives 270, stored as 14.
    for (int i = 0; i < 512; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    auto hex = [&](int from, int n) { return wire::hex(bytes + from, n); };
    for (int request : {0, 1, 127, 128, 129, 200}) {
        // The last length brings the total to 300 bytes whatever the request, such as 200 + 100.
        // The furthest byte used is 200 + 126 = 326, within the 512.
        for (int data : {0, 1, 2, 123, 124, 125, 126, 300 - request}) {
            {
                Log t(bytes, request, &link);
                // The data starts where the request ended in the array, so the two parts cannot be
                // mistaken for each other.
                t.log(bytes + request, data);
            }
            ASSERT_EQ(link.logstr, "-> " + hex(0, request) + "<- " + hex(request, data))
                << request << " request bytes, " << data << " data bytes";
            {
                // The same record again, now continued by a word and one more byte, to show that
                // appending still works past each of these lengths.
                Log t(bytes, request, &link);
                t.log(bytes + request, data);
                t.log("ACK");
                t.log(bytes, 1);
            }
            ASSERT_EQ(link.logstr,
                      "-> " + hex(0, request) + "<- " + hex(request, data) + "ACK " + hex(0, 1))
                << request << " request bytes, " << data << " data bytes, then more";
        }
    }
}

TEST(Trace, AppendsInOrderWithoutPaddingStrings) {
    Quiet link;
    const unsigned char data[] = {0x05, 0xAB, 0x00};
    {
        Log t(req0102, 2, &link);
        t.log(data, 1);
        t.log("A");  // no fill or width carried over from the bytes
        t.log(data + 1, 2);
        // An empty word still gets its trailing blank, which is why two blanks follow 00 in the
        // expected text.
        t.log("");
        t.log("two words");
    }
    EXPECT_EQ(link.logstr, "-> 01 02 <- 05 A ab 00  two words ");
}

TEST(Trace, EmptyRequest) {
    Quiet link;
    { Log t(nullptr, 0, &link); }
    EXPECT_EQ(link.logstr, "-> <- ");
    {
        // A valid pointer with length zero: the length alone decides, and no byte of the request
        // appears.
        Log t(req0102, 0, &link);
        t.log("ACK");
    }
    EXPECT_EQ(link.logstr, "-> <- ACK ");
}

// Lengths are signed and a negative one counts as zero; taken as unsigned, -1 would read far past
// the two bytes.
TEST(Trace, NegativeLengthsWriteNothing) {
    Quiet link;
    {
        Log t(req0102, -1, &link);
        t.log(req0102, 0);
        t.log(req0102, -5);
    }
    EXPECT_EQ(link.logstr, "-> <- ");
}

TEST(Trace, SetLogstrAssigns) {
    Quiet link;
    link.logstr = "-> 01 02 <- ";
    // Writes to the link at once and needs no Log object.
    Log::set_logstr(&link, "replaced");
    EXPECT_EQ(link.logstr, "replaced");
    Log::set_logstr(&link, "");
    EXPECT_EQ(link.logstr, "");
}

TEST(Trace, StoredWhenAnExceptionLeavesTheScope) {
    Quiet link;
    link.logstr = "earlier record";
    try {
        Log t(req0102, 2, &link);
        // Unwinding destroys the Log before the handler runs, so an exchange that fails halfway
        // still leaves its request on record.
        throw std::runtime_error("line gone");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(link.logstr, "-> 01 02 <- ");
}

// The same through a link on a terminal: each exchange leaves its own record.
TEST(Trace, EachExchangeReplacesTheRecordOfTheLast) {
    Pty pty;
    LinkOptions generous;  // a window a loaded machine does not miss: a reply ends the wait
    generous.timeout = 5.0;
    auto link = RS485ImplFactory(pty.path(), 115, generous).create();
    // Plays one exchange with a peer of its own. The peer is joined before the result is returned,
    // so it is finished before the next exchange starts on the same terminal.
    auto run = [&](const Bytes& req, std::vector<Step> script) {
        Peer peer(pty, std::move(script));
        int result = link->transaction(req.data(), req.size(), link->reply, 128);
        peer.join();
        return result;
    };
    EXPECT_EQ(run({0x01, 0x02}, {play::send(wire::data_reply({0x05, 0xAB}))}), 2);
    EXPECT_EQ(link->logstr, "-> 01 02 <- 05 ab ");
    // A signal is returned as its own code and traced by its name, here ACK for 0x87, whereas a
    // data reply returns its length.
    EXPECT_EQ(run({0x0A, 0xFF, 0x10}, {play::send(wire::signal(0x87))}), 0x87);
    EXPECT_EQ(link->logstr, "-> 0a ff 10 <- ACK ");
    static_cast<RS485TTYImpl&>(*link).setTimeout(0.05);  // silence waits its whole window
    // An empty script sends no answer, and the timeout is reported as 0x84 and traced as DSC.
    EXPECT_EQ(run({0x03, 0x04}, {}), 0x84);
    EXPECT_EQ(link->logstr, "-> 03 04 <- DSC ");
}

}  // namespace
