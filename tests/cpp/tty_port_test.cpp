/*
 * Checks how a serial link takes over a terminal, uses it and gives it back, with a
 * pseudo-terminal in place of real hardware. A typical test puts the terminal into known settings,
 * opens a link on its path through the factory, then reads the settings back through the Pty
 * object, which stays open on its own. Leaks are found by comparing the number of open descriptors
 * before and after, so that count has to be taken once the Pty exists. The link must be held in a
 * variable while its effects are examined, because destroying it restores the former settings.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "exchange.h"
#include "tty_link.h"
#include "pty.h"

namespace {

std::unique_ptr<BaseRS485> open_link(const Pty& pty, int kbps) {
    return RS485ImplFactory(pty.path(), kbps).create();
}

// Compared field by field, as a memcmp of the whole struct could also see padding. The speeds go
// through the accessors because their place in the struct depends on the platform.
bool same_settings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Cooked, slow settings with two stop bits and hardware and software flow
// control, the opposite of what the link wants, so that every change shows.
struct termios cooked_with_extras(const Pty& pty) {
    struct termios t = pty.settings();
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= IXON | IXOFF | IXANY;
    t.c_cflag |= CSTOPB | CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    cfsetspeed(&t, B9600);
    pty.apply(t);
    // Read back rather than returning t, so that later comparisons start from what the terminal
    // really holds, even if it did not take every requested bit.
    return pty.settings();
}

}  // namespace

struct RateCase {
    int kbps;
    speed_t speed;  // B0: rejected
};

class RateTable : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTable, SelectsTheNearestSupportedRateOrRejects) {
    Pty pty;
    struct termios before = cooked_with_extras(pty);
    int fds = open_descriptors();
    const RateCase& c = GetParam();
    if (c.speed == B0) {
        try {
            // The result is dropped at once, so a link accepted by mistake is already destroyed
            // when FAIL runs.
            open_link(pty, c.kbps);
            FAIL() << "kbps " << c.kbps << " accepted";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "Unsupported exchange rate");
        }
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_TRUE(same_settings(pty.settings(), before));
    } else {
        auto link = open_link(pty, c.kbps);
        struct termios t = pty.settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, RateTable, ::testing::Values(
    RateCase{57, B0}, RateCase{58, B115200}, RateCase{115, B115200}, RateCase{172, B115200},
    RateCase{173, B230400}, RateCase{230, B230400}, RateCase{288, B230400},  // 2.5 ties to 2
    RateCase{289, B0}, RateCase{300, B0}, RateCase{403, B0}, RateCase{404, B460800},
    RateCase{460, B460800}, RateCase{518, B460800}, RateCase{519, B0}, RateCase{700, B0},
    RateCase{863, B0}, RateCase{864, B921600},  // 7.5 ties to 8
    RateCase{921, B921600}, RateCase{979, B921600}, RateCase{980, B0}, RateCase{1000, B0},
    RateCase{0, B0}, RateCase{-115, B0}, RateCase{INT_MAX, B0}, RateCase{INT_MIN, B0}));

// Flow control left on by an earlier program would hold the output (and the
// drain with it) while the other side says stop; the stop bits stay.
TEST(TtyLink, OpenLineIsRawWithoutFlowControlAndKeepsStopBits) {
    Pty pty;
    cooked_with_extras(pty);
    auto link = open_link(pty, 115);
    struct termios t = pty.settings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | IXANY | ISTRIP | INLCR), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // CSIZE masks a field of several bits, so it is compared with CS8 instead of being tested for
    // nonzero.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // With VMIN and VTIME both 0 a read returns at once, with 0 bytes if there is no input.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

TEST(TtyLink, DestructionRestoresFormerSettingsAndClosesTheDescriptor) {
    Pty pty;
    struct termios before = cooked_with_extras(pty);
    int fds = open_descriptors();
    {
        auto link = open_link(pty, 921);
        EXPECT_EQ(open_descriptors(), fds + 1);
        EXPECT_FALSE(same_settings(pty.settings(), before));
    }
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

TEST(TtyLink, NewLinkState) {
    Pty pty;
    auto link = open_link(pty, 115);
    EXPECT_EQ(link->protocol(), "SLIP/TTY");
    EXPECT_EQ(link->sentCount, 0u);
    EXPECT_EQ(link->failCount, 0u);
    EXPECT_EQ(link->frameNumber, 0u);
    EXPECT_EQ(link->lastSequence, 0u);
    EXPECT_EQ(link->pending, 0u);
    EXPECT_EQ(link->logstr, "");
}

TEST(TtyLink, OpeningFailuresLeaveNothingOpen) {
    int fds = open_descriptors();
    try {
        RS485ImplFactory("/nonexistent/ttyUSB9", 115).create();
        FAIL();
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), std::strerror(ENOENT));
        EXPECT_EQ(e.error(), ENOENT);
        EXPECT_EQ(e.path(), "/nonexistent/ttyUSB9");
    }
    EXPECT_EQ(open_descriptors(), fds);

    try {
        // This path opens successfully and fails only the terminal check, so the descriptor count
        // below shows that the opened file is closed again.
        RS485ImplFactory("/dev/null", 115).create();
        // ErrFatal is itself a runtime_error, so its handler has to come first to be reached.
        FAIL();
    } catch (const BaseRS485::ErrFatal&) {
        FAIL() << "a file that is not a terminal is no system failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Device file is neither tty nor legacy rs485 device");
    }
    EXPECT_EQ(open_descriptors(), fds);
}

TEST(TtyLink, PathWithANullByteIsRefusedUnopened) {
    Pty pty;
    // The explicit length, 1 null and 10 characters, keeps the text after the null; without it the
    // literal would end there and add nothing. The part before the null names a real terminal,
    // which a plain C string open would accept.
    std::string path = pty.path() + std::string("\0/elsewhere", 11);
    EXPECT_THROW(RS485ImplFactory(path, 115).create(), std::invalid_argument);
}

TEST(TtyLink, EachCreateOpensTheDeviceAnew) {
    Pty pty;
    RS485ImplFactory factory(pty.path(), 230);
    int fds = open_descriptors();
    auto a = factory.create();
    auto b = factory.create();
    EXPECT_EQ(open_descriptors(), fds + 2);
}

TEST(ErrorClasses, AllAreRuntimeErrors) {
    EXPECT_THROW(throw BaseRS485::ErrFatal("x"), std::runtime_error);
    EXPECT_THROW(throw BaseRS485::ErrSignal("x"), std::runtime_error);
    EXPECT_THROW(throw BaseRS485::ErrDriver("x"), std::runtime_error);
}

namespace {

// The descriptors of this process open on path, other than the test's own.
std::vector<int> descriptors_on(const Pty& pty) {
    std::vector<int> found;
    char target[256];
    // Only numbers below 1024 are searched. For a number that is not open readlink returns -1,
    // which the n > 0 test skips.
    for (int fd = 0; fd < 1024; ++fd) {
        if (fd == pty.slave())
            continue;
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink writes no terminating null, so the string is built from the returned length.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == pty.path())
            found.push_back(fd);
    }
    return found;
}

}  // namespace

// Every wait is a bounded poll, so a write the line does not take must
// return rather than block; and a child process must not inherit the port.
TEST(TtyLink, DescriptorIsNonBlockingAndClosedOnExec) {
    Pty pty;
    auto link = open_link(pty, 115);
    std::vector<int> fds = descriptors_on(pty);
    // Fatal on mismatch, since fds[0] is used next.
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
}

// The terminal as a transport: a wait reports input, nothing or a hang-up;
// a hung-up terminal reads nothing, and only hungUp() tells it from a line
// with no input.
TEST(TtyLink, TerminalWaitReportsInputTimeoutAndHangUp) {
    Pty pty;
    auto link = open_link(pty, 115);
    // The cast is unchecked and relies on the factory having made a terminal link for a pty. The
    // reference is used only while link is alive.
    TerminalTransport& line = static_cast<RS485TTYImpl&>(*link).terminal();
    auto wait_ms = [&](int ms) {
        // The variable line does not hide the namespace here, because a name before :: is looked
        // up only among namespaces and types. The wait takes an absolute deadline, so 0 ms means
        // one that has already come.
        line::Nanos now = line::now();
        return line.wait(now + ms * line::ms, now);
    };
    EXPECT_EQ(wait_ms(0), Transport::Input::None);
    EXPECT_EQ(wait_ms(20), Transport::Input::None);
    unsigned char buffer[8];
    EXPECT_EQ(line.read(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(line.hungUp());
    // One byte without a newline is enough, as the link has turned canonical mode off.
    ASSERT_EQ(::write(pty.master(), "x", 1), 1);
    EXPECT_EQ(wait_ms(5000), Transport::Input::Ready);
    pty.close_master();
    // Either Ready or a hang-up result passes, but not a timeout. The x was never read, yet the
    // next read must still give 0.
    EXPECT_NE(wait_ms(5000), Transport::Input::None);
    EXPECT_EQ(line.read(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(line.hungUp());
}
