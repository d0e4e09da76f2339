// What a link survives: a line that takes no output, signals in the middle
// of a wait, replies that come too late, a line that hangs up under the
// stream reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "exchange.h"
#include "tty_link.h"
#include "peer.h"

using namespace play;

namespace {

using Clock = std::chrono::steady_clock;

const Bytes req0102 = {0x01, 0x02};

LinkOptions with_timeout(double seconds) {
    LinkOptions o;
    o.timeout = seconds;
    return o;
}

std::unique_ptr<BaseRS485> open_link(const Pty& pty, const LinkOptions& options = {}) {
    return RS485ImplFactory(pty.path(), 115, options).create();
}

long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Stops the terminal's output, as a line held by flow control is: the
// driver takes nothing, and nothing it holds moves on, until it is resumed.
void stop_output(const Pty& pty) { ASSERT_EQ(::tcflow(pty.slave(), TCOOFF), 0); }
void resume_output(const Pty& pty) { ASSERT_EQ(::tcflow(pty.slave(), TCOON), 0); }

// A signal every `every_ms` while it lives, with a handler that only counts,
// installed without SA_RESTART so that every wait it hits is interrupted.
class SignalStorm {
public:
    explicit SignalStorm(int every_ms) {
        struct sigaction action {};
        action.sa_handler = [](int) { ++count; };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGALRM, &action, &previous);
        struct itimerval timer {};
        timer.it_interval.tv_usec = every_ms * 1000;
        timer.it_value.tv_usec = every_ms * 1000;
        ::setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~SignalStorm() {
        struct itimerval off {};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous, nullptr);
    }
    static std::atomic<int> count;

private:
    struct sigaction previous;
};

std::atomic<int> SignalStorm::count{0};

}  // namespace

// ---------------------------------------------------------------------------
// A line that takes no output.

TEST(NoOutput, WritingIsBoundedAndTheLinkStaysUsable) {
    Pty pty;
    auto link = open_link(pty, with_timeout(0.5));
    stop_output(pty);
    unsigned char reply[BaseRS485::buffer_size];
    auto start = Clock::now();
    try {
        link->transaction(req0102.data(), req0102.size(), reply, sizeof reply);
        FAIL() << "the request was written to a full line";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_NE(std::string(e.what()).find("Line takes no output"), std::string::npos) << e.what();
        EXPECT_EQ(e.error(), ETIMEDOUT);
        EXPECT_EQ(e.path(), pty.path());
    }
    // Twice the frame's time on the line plus the margin, and some slack for
    // a busy machine.
    EXPECT_LT(ms_since(start), 5000);
    EXPECT_EQ(link->sentCount, 0u);
    EXPECT_EQ(link->logstr, "-> 01 02 <- ");

    // Once the line takes output again the next exchange goes through.
    resume_output(pty);
    Peer peer(pty, {send(wire::data_reply({0x2A}))});
    EXPECT_EQ(link->transaction(req0102.data(), req0102.size(), reply, sizeof reply), 1);
    peer.join();
    EXPECT_EQ(link->sentCount, 1u);
}

// ---------------------------------------------------------------------------
// Signals.

// Every wait is interrupted many times; none fails and none ends early.
// A loaded machine delivers fewer of the storm's signals (those due while
// the process waits for a processor become one): the silent waits go on
// until more than ten have come.
TEST(Signals, InterruptedWaitsGoOnForTheTimeLeft) {
    Pty pty;
    auto link = open_link(pty, with_timeout(5.0));
    SignalStorm::count = 0;
    {
        SignalStorm storm(2);
        unsigned char reply[BaseRS485::buffer_size];
        Peer peer(pty, {pause(60), send(wire::data_reply({0x05, 0xAB}))});
        EXPECT_EQ(link->transaction(req0102.data(), req0102.size(), reply, sizeof reply), 2);
        peer.join();
        EXPECT_EQ(reply[0], 0x05);

        const auto give_up = Clock::now() + std::chrono::seconds(30);
        do {
            auto start = Clock::now();
            line::Nanos now = line::now();
            EXPECT_EQ(static_cast<RS485TTYImpl&>(*link).terminal().wait(now + 100 * line::ms, now),
                      Transport::Input::None);
            EXPECT_GE(ms_since(start), 100);
        } while (SignalStorm::count.load() <= 10 && Clock::now() < give_up);
    }
    EXPECT_GT(SignalStorm::count.load(), 10);
}

// ---------------------------------------------------------------------------
// Late replies.

// A device that answers after the window has closed: the call reports DSC,
// and its answer never passes for the answer to the next request.  The
// device answers the first request only once the call has returned DSC, and
// the test sends the second request at once: the late answer reaches the
// line while the second call waits for a quiet line (one window, 0.5 s
// here, against a busy machine's scheduling delays), and the device answers
// the second request only after it.
TEST(LateReply, IsDroppedBeforeTheNextRequest) {
    Pty pty;
    auto link = open_link(pty, with_timeout(0.5));
    const Bytes late = wire::data_reply({0x10});
    const Bytes prompt = wire::data_reply({0x11});
    std::atomic<bool> failed{false};
    std::thread device([&] {
        // First request: answered once the call has failed.  Second: at once.
        int requests = 0;
        auto until = Clock::now() + std::chrono::seconds(10);
        while (requests < 2 && Clock::now() < until) {
            struct pollfd entry = {pty.master(), POLLIN, 0};
            if (wire::retried([&] { return ::poll(&entry, 1, 20); }) <= 0)
                continue;
            unsigned char buf[256];
            ssize_t n = wire::retried([&] { return ::read(pty.master(), buf, sizeof buf); });
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != wire::END)
                    continue;
                if (++requests == 1) {
                    while (!failed && Clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    wire::write_all(pty.master(), late.data(), late.size());
                } else {
                    wire::write_all(pty.master(), prompt.data(), prompt.size());
                }
            }
        }
    });
    unsigned char reply[BaseRS485::buffer_size];
    const Bytes first = {0x01, 0x10}, second = {0x01, 0x11};
    EXPECT_EQ(link->transaction(first.data(), first.size(), reply, sizeof reply), signal_code::DSC);
    failed = true;
    // The second request goes out at once, while the late answer is on its way.
    int result = link->transaction(second.data(), second.size(), reply, sizeof reply);
    device.join();
    ASSERT_EQ(result, 1);
    EXPECT_EQ(reply[0], 0x11);
    EXPECT_EQ(link->logstr, "-> 01 11 <- 11 ");
}

// ---------------------------------------------------------------------------
// Two readers on one port.

// A second reader of the terminal (another program that opened the port
// without claiming it) takes replies from under the link: the link wakes,
// reads nothing, and must take that for no input, not for an end of file.
TEST(TwoReaders, NothingReadIsNoEndOfFile) {
    Pty pty;
    auto link = open_link(pty, with_timeout(0.02));
    std::atomic<bool> done{false};
    std::thread device([&] {
        const Bytes reply = wire::data_reply({0x34, 0x12});
        while (!done) {
            struct pollfd entry = {pty.master(), POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            unsigned char buf[256];
            ssize_t n = ::read(pty.master(), buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] == wire::END)
                    ::write(pty.master(), reply.data(), reply.size());
        }
    });
    int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    std::thread thief([&] {
        while (!done) {
            struct pollfd entry = {other, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            unsigned char buf[256];
            ::read(other, buf, sizeof buf);
        }
    });
    int fatal = 0, answered = 0;
    unsigned char reply[BaseRS485::buffer_size];
    for (int i = 0; i < 200; ++i) {
        try {
            answered += link->transaction(req0102.data(), req0102.size(), reply, sizeof reply) == 2;
        } catch (const BaseRS485::ErrFatal& e) {
            ++fatal;
            ADD_FAILURE() << e.what();
        }
    }
    done = true;
    device.join();
    thief.join();
    ::close(other);
    EXPECT_EQ(fatal, 0);
    RecordProperty("answered", answered);
}

// ---------------------------------------------------------------------------
// The stream reader on a line that hangs up.

TEST(StreamHangUp, IsReportedAtOnceAndNoInputIsNot) {
    Pty pty;
    auto link = open_link(pty);
    unsigned int tag = 0, frame = 0;
    unsigned short samples[64];
    EXPECT_EQ(link->readData(tag, frame, samples, sizeof samples), 0);
    pty.close_master();
    try {
        link->readData(tag, frame, samples, sizeof samples);
        FAIL() << "a hung-up line read as no input";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Unexpected end of file");
        EXPECT_EQ(e.path(), pty.path());
    }
}
