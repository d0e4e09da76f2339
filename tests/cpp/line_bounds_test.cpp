// The protocol's bounds against lines that never stop: input without end,
// wake-ups that bring no data (a Telnet server that sends only commands);
// and its wait for a quiet line after a failed exchange, which covers the
// line's round trip.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exchange.h"
#include "line_io.h"
#include "slip_link.h"

namespace {

// A line whose far end keeps talking: every wait finds input at once, and
// every read brings bytes (or, with data false, none: the wake-up carried
// commands only).  A request goes out whole.
class EndlessLine : public Transport {
public:
    explicit EndlessLine(bool data, line::Nanos roundTrip = 0) : data_(data), roundTrip_(roundTrip) {}

    void write(const unsigned char*, std::size_t len, std::size_t& done, line::Deadline&) override {
        done = len;
        ++writes;
    }
    bool drain(line::Deadline&) override { return true; }
    Input wait(line::Nanos, line::Nanos) override { return Input::Ready; }
    std::size_t read(unsigned char* buffer, std::size_t len) override {
        if (!data_)
            return 0;
        for (std::size_t i = 0; i < len; ++i)
            buffer[i] = 0x55;
        return len;
    }
    bool hungUp() override { return false; }
    void discardInput() override {}
    void discardOutput() override {}
    line::Nanos roundTrip() override { return roundTrip_; }
    int rate() const override { return 921600; }
    const std::string& name() const override { return name_; }
    void abandon() override {}

    int writes = 0;

private:
    bool data_;
    line::Nanos roundTrip_;
    std::string name_ = "endless";
};

// A line that answers nothing at all, and whose round trip is long.
class SilentLine : public EndlessLine {
public:
    explicit SilentLine(line::Nanos roundTrip) : EndlessLine(false, roundTrip) {}
    Input wait(line::Nanos deadline, line::Nanos) override {
        line::sleep_until(deadline);
        return Input::None;
    }
};

class Link : public SlipLink {
public:
    using SlipLink::SlipLink;
    std::string protocol() override { return "SLIP/TEST"; }
};

LinkOptions window(double seconds) {
    LinkOptions o;
    o.timeout = seconds;
    return o;
}

// Runs one exchange; returns its outcome and how long it took.
std::pair<int, line::Nanos> timed(Link& link) {
    const unsigned char request[] = {0x01, 0x10};
    unsigned char reply[BaseRS485::buffer_size];
    const line::Nanos start = line::now();
    int outcome = link.transaction(request, sizeof request, reply, sizeof reply);
    return {outcome, line::now() - start};
}

// What a loaded machine may add.
constexpr line::Nanos margin = 500 * line::ms;

}  // namespace

TEST(LineBounds, InputWithoutEndHoldsNoCallPastItsDeadline) {
    auto owned = std::make_unique<EndlessLine>(true);
    EndlessLine* line = owned.get();
    Link link(std::move(owned), window(0.002));
    const line::Nanos bound = link.replyDeadlineMs() * line::ms + margin;
    for (int i = 0; i < 3; ++i) {
        auto [outcome, took] = timed(link);
        // 128 bytes without an END: a damaged reply; the next call's wait
        // for a quiet line never ends before its limit does, which leaves the
        // reply a window (DSC when a loaded machine took that too).
        EXPECT_TRUE(outcome == signal_code::EER || (i > 0 && outcome == signal_code::DSC)) << i << ": " << outcome;
        EXPECT_LT(took, bound) << i;
    }
    EXPECT_EQ(line->writes, 3);
}

TEST(LineBounds, WakeUpsWithoutDataEndTheWaitWithTheWindow) {
    Link link(std::make_unique<EndlessLine>(false), window(0.02));
    for (int i = 0; i < 3; ++i) {
        auto [outcome, took] = timed(link);
        EXPECT_EQ(outcome, signal_code::DSC) << i;
        // A window or two (the quiet wait after the first), not the 500 ms
        // deadline that commands alone would otherwise stretch each call to;
        // a loaded machine may hold this busy loop back for a while.
        EXPECT_LT(took, link.replyDeadlineMs() * line::ms / 2) << i;
    }
}

TEST(LineBounds, TheQuietWaitAfterAFailureCoversTheRoundTrip) {
    const line::Nanos roundTrip = 40 * line::ms;
    Link link(std::make_unique<SilentLine>(roundTrip), window(0.005));
    EXPECT_EQ(timed(link).first, signal_code::DSC);
    // The next call waits a window and the round trip from the failure
    // before its request, then a window for the reply.
    auto [second, took] = timed(link);
    EXPECT_EQ(second, signal_code::DSC);
    EXPECT_GE(took, roundTrip + 5 * line::ms);
    EXPECT_LT(took, link.replyDeadlineMs() * line::ms + margin);
}
