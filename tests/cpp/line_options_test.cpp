// The options a link takes for real adapters: the silence window, echo,
// exclusive access and the driver's low-latency mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "exchange.h"
#include "tty_link.h"
#include "peer.h"

using namespace play;

namespace {

const Bytes req0102 = {0x01, 0x02};
const Bytes reply2a = wire::data_reply({0x2A});

LinkOptions with_timeout(double seconds) {
    LinkOptions o;
    o.timeout = seconds;
    return o;
}

std::unique_ptr<BaseRS485> open_link(const Pty& pty, const LinkOptions& options = {}, int kbps = 115) {
    return RS485ImplFactory(pty.path(), kbps, options).create();
}

RS485TTYImpl& tty(const std::unique_ptr<BaseRS485>& link) { return static_cast<RS485TTYImpl&>(*link); }

bool same_settings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// One transaction of req while a peer plays script.
int exchange(BaseRS485& link, const Bytes& req, std::vector<Step> script, Pty& pty) {
    unsigned char reply[BaseRS485::buffer_size];
    Peer peer(pty, std::move(script));
    int result = link.transaction(req.data(), req.size(), reply, sizeof reply);
    peer.join();
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// The silence window.

// A device that answers well after the request misses the 10 ms window
// (however late it is, it cannot come early) and gets through a wider one,
// by more than a busy machine's scheduling delays.
TEST(ReplyWindow, AWiderWindowAdmitsALateDevice) {
    Pty pty;
    auto narrow = open_link(pty);
    EXPECT_EQ(exchange(*narrow, req0102, {pause(300), send(reply2a)}, pty), signal_code::DSC);
    narrow.reset();

    Pty other;
    auto wide = open_link(other, with_timeout(5.0));
    EXPECT_EQ(exchange(*wide, req0102, {pause(300), send(reply2a)}, other), 1);
    EXPECT_EQ(wide->logstr, "-> 01 02 <- 2a ");
}

struct DeadlineCase {
    double timeout;
    int kbps;
    int deadline_ms;
};

class ReplyDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// 25 windows, or on a slow line the first window and eight full frames.
TEST_P(ReplyDeadline, ScalesWithTheWindow) {
    const DeadlineCase& c = GetParam();
    Pty pty;
    auto link = open_link(pty, with_timeout(c.timeout), c.kbps);
    EXPECT_EQ(tty(link).replyDeadlineMs(), c.deadline_ms);
    EXPECT_EQ(tty(link).timeout(), c.timeout);
}

INSTANTIATE_TEST_SUITE_P(Windows, ReplyDeadline, ::testing::Values(
    DeadlineCase{0.010, 115, 250}, DeadlineCase{0.020, 115, 500}, DeadlineCase{0.1, 921, 2500},
    DeadlineCase{10.0, 115, 250000},
    // 1 ms + 8 frames of 128 bytes at 12 bits: 107 ms at 115.2 kbit/s, 14 ms at 921.6.
    DeadlineCase{0.001, 115, 107}, DeadlineCase{0.001, 921, 25}));

class BadWindow : public ::testing::TestWithParam<double> {};

TEST_P(BadWindow, IsRefusedBeforeThePortIsOpened) {
    Pty pty;
    struct termios before = pty.settings();
    int fds = open_descriptors();
    EXPECT_THROW(open_link(pty, with_timeout(GetParam())), std::invalid_argument);
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_TRUE(same_settings(pty.settings(), before));

    auto link = open_link(pty);
    EXPECT_THROW(tty(link).setTimeout(GetParam()), std::invalid_argument);
    EXPECT_EQ(tty(link).timeout(), 0.010);
    EXPECT_EQ(tty(link).replyDeadlineMs(), 250);
}

INSTANTIATE_TEST_SUITE_P(Refused, BadWindow, ::testing::Values(
    0.0, -0.01, 10.001, std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()));

TEST(ReplyWindow, ChangesOnAnOpenLink) {
    Pty pty;
    auto link = open_link(pty);
    tty(link).setTimeout(0.5);
    EXPECT_EQ(exchange(*link, req0102, {pause(15), send(reply2a)}, pty), 1);
    EXPECT_EQ(tty(link).replyDeadlineMs(), 12500);
}

// ---------------------------------------------------------------------------
// Echo: a two-wire adapter hears its own request before the reply.

struct EchoCase {
    const char* name;
    std::vector<Step> script;  // what the line gives back for the request 01 02
    int result;
    std::string trace;
    unsigned fails;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class Echo : public ::testing::TestWithParam<EchoCase> {};

TEST_P(Echo, IsTakenOffTheLineBeforeTheReply) {
    const EchoCase& c = GetParam();
    Pty pty;
    LinkOptions o;
    o.echo = true;
    // Silence waits its window; a reply that comes ends the wait at once,
    // however late a loaded machine makes it.
    o.timeout = c.result == signal_code::DSC ? 0.05 : 5.0;
    auto link = open_link(pty, o);
    EXPECT_EQ(exchange(*link, req0102, c.script, pty), c.result);
    EXPECT_EQ(link->logstr, c.trace);
    EXPECT_EQ(link->failCount, c.fails);
    EXPECT_EQ(link->sentCount, 1u);
}

const Bytes frame0102 = wire::frame(req0102);  // 01 02 1B C0

INSTANTIATE_TEST_SUITE_P(Lines, Echo, ::testing::Values(
    EchoCase{"EchoThenReply", {send(wire::join(frame0102, reply2a))}, 1, "-> 01 02 <- 2a ", 0},
    EchoCase{"EchoAndReplyApart", {send(frame0102), pause(5), send(reply2a)}, 1, "-> 01 02 <- 2a ", 0},
    EchoCase{"EchoByteByByte",
             {send({0x01}), pause(2), send({0x02}), pause(2), send({0x1B, 0xC0}), send(reply2a)}, 1,
             "-> 01 02 <- 2a ", 0},
    EchoCase{"EchoThenSignal", {send(wire::join(frame0102, wire::signal(0x87)))}, 0x87,
             "-> 01 02 <- ACK ", 0},
    EchoCase{"CorruptedEcho", {send(wire::join({0x01, 0x03, 0x1B, 0xC0}, reply2a))}, signal_code::EER,
             "-> 01 02 <- EER ", 1},
    EchoCase{"NoEcho", {}, signal_code::DSC, "-> 01 02 <- DSC ", 1},
    EchoCase{"EchoCutShort", {send({0x01, 0x02})}, signal_code::DSC, "-> 01 02 <- DSC ", 1},
    EchoCase{"EchoButNoReply", {send(frame0102)}, signal_code::DSC, "-> 01 02 <- DSC ", 1}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

// Without the option an echo is the reply: the request read back as data.
TEST(Echo, IsNotFilteredByDefault) {
    Pty pty;
    auto link = open_link(pty, with_timeout(5.0));
    EXPECT_FALSE(tty(link).echo());
    EXPECT_EQ(exchange(*link, req0102, {send(wire::join(frame0102, reply2a))}, pty), 0);
}

// ---------------------------------------------------------------------------
// Exclusive access.

// A forked child holds a copy of the descriptor.  The parent's close gives up
// the claim at once all the same; a child that abandons its copy leaves the
// parent's settings and claim as they are.
TEST(Exclusive, ForkedCopiesNeitherKeepNorTakeTheClaim) {
    Pty pty;
    LinkOptions o;
    o.exclusive = true;
    auto parent = open_link(pty, o);
    struct termios raw = pty.settings();

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child lets go of its copy without touching the line.
        parent->abandon();
        bool refused = false;
        try {
            parent->askByte(1, BaseRS485::AByte(2));
        } catch (const BaseRS485::ErrFatal&) {
            refused = true;
        }
        parent.reset();
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(same_settings(pty.settings(), raw));
    EXPECT_THROW(open_link(pty, o), BaseRS485::ErrFatal);

    // A child that keeps its copy open: the parent's close still frees the
    // port.
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        ::close(ready[1]);
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[0]);
    parent.reset();
    EXPECT_NO_THROW(open_link(pty, o));
    ::close(ready[1]);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(Exclusive, ASecondClaimIsRefusedAndChangesNothing) {
    Pty pty;
    LinkOptions o;
    o.exclusive = true;
    auto first = open_link(pty, o);
    EXPECT_TRUE(tty(first).exclusive());
    struct termios during = pty.settings();
    int fds = open_descriptors();
    try {
        open_link(pty, o, 230);
        FAIL() << "a second exclusive open succeeded";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
        EXPECT_EQ(e.error(), EWOULDBLOCK);
        EXPECT_EQ(e.path(), pty.path());
    }
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_TRUE(same_settings(pty.settings(), during));

    // The lock is advisory: a link that does not ask for it opens.
    auto shared = open_link(pty);
    EXPECT_FALSE(tty(shared).exclusive());
    EXPECT_THROW(tty(shared).setExclusive(true), BaseRS485::ErrFatal);

    // The claim goes with the link.
    first.reset();
    tty(shared).setExclusive(true);
    EXPECT_THROW(open_link(pty, o), BaseRS485::ErrFatal);
    tty(shared).setExclusive(false);
    EXPECT_NO_THROW(open_link(pty, o));
}

// A copy of the descriptor (a child process's, after fork) must not keep
// the claim once the link is closed.
TEST(Exclusive, TheClaimGoesAtCloseWhileACopyOfTheDescriptorLives) {
    Pty pty;
    LinkOptions o;
    o.exclusive = true;
    int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int copy = ::dup(fd);
    ASSERT_GE(copy, 0);
    auto link = std::make_unique<RS485TTYImpl>(Descriptor(fd), 115, o, pty.path());
    EXPECT_THROW(open_link(pty, o), BaseRS485::ErrFatal);
    link.reset();
    EXPECT_NO_THROW(open_link(pty, o));
    ::close(copy);
}

// An abandoned link closes its descriptor and leaves the line as it is: its
// settings, and a claim held through another copy of the descriptor.
TEST(Abandon, ClosesTheDescriptorAndTouchesNothingElse) {
    Pty pty;
    struct termios before = pty.settings();
    LinkOptions o;
    o.exclusive = true;
    int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int parent = ::dup(fd);  // the parent's copy
    ASSERT_GE(parent, 0);
    auto link = std::make_unique<RS485TTYImpl>(Descriptor(fd), 115, o, pty.path());
    struct termios raw = pty.settings();
    EXPECT_FALSE(same_settings(raw, before));
    int fds = open_descriptors();
    link->abandon();
    EXPECT_EQ(open_descriptors(), fds - 1);
    EXPECT_THROW(link->askByte(1, BaseRS485::AByte(2)), BaseRS485::ErrFatal);
    link.reset();
    EXPECT_TRUE(same_settings(pty.settings(), raw));
    EXPECT_THROW(open_link(pty, o), BaseRS485::ErrFatal);  // still claimed through the copy
    ::close(parent);
    EXPECT_NO_THROW(open_link(pty, o));
}

// ---------------------------------------------------------------------------
// Low latency: a pseudo-terminal's driver has no such mode.

TEST(LowLatency, UnsupportedByTheDriverFailsAndChangesNothing) {
    Pty pty;
    struct termios before = pty.settings();
    int fds = open_descriptors();
    LinkOptions o;
    o.lowLatency = true;
    try {
        open_link(pty, o);
        FAIL() << "low latency on a pseudo-terminal";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), std::strerror(ENOTTY));
        EXPECT_EQ(e.error(), ENOTTY);
        EXPECT_EQ(e.path(), pty.path());
    }
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_TRUE(same_settings(pty.settings(), before));

    auto link = open_link(pty, with_timeout(5.0));
    EXPECT_THROW(tty(link).setLowLatency(true), BaseRS485::ErrFatal);
    EXPECT_FALSE(tty(link).lowLatency());
    EXPECT_EQ(exchange(*link, req0102, {send(reply2a)}, pty), 1);
}
