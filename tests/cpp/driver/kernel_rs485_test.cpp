// Kernel RS-485 mode against a driver played under the real ioctl, on a real
// pseudo-terminal.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "../pty.h"
#include "exchange.h"
#include "rs485_driver.h"
#include "rs485_kernel.h"

namespace {

// What a port held before: another program's mode, with fields this system
// never sets.
struct serial_rs485 former_struct() {
    struct serial_rs485 s;
    std::memset(&s, 0, sizeof s);
    s.flags = SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_ADDRB;
    s.delay_rts_before_send = 5;
    s.delay_rts_after_send = 6;
    s.addr_recv = 0x42;
    return s;
}

bool same(const struct serial_rs485& a, const struct serial_rs485& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

RS485Mode mode_with(int before, int after, bool rx) {
    RS485Mode m;
    m.delayBeforeSend = before;
    m.delayAfterSend = after;
    m.rxDuringTx = rx;
    return m;
}

}  // namespace

TEST(KernelRS485, SetsReadsBackAndRestoresTheFormerStruct) {
    Pty pty;
    RS485Driver driver(pty.slave());
    driver.port = former_struct();
    const RS485Mode wanted = mode_with(3, 100, true);
    KernelRS485 mode(pty.slave(), wanted, pty.path());
    EXPECT_EQ(mode.applied(), wanted);
    EXPECT_TRUE(same(mode.kept(), former_struct()));
    ASSERT_EQ(driver.calls.size(), 3u);
    EXPECT_EQ(driver.calls[0].request, static_cast<unsigned long>(TIOCGRS485));
    EXPECT_EQ(driver.calls[1].request, static_cast<unsigned long>(TIOCSRS485));
    EXPECT_EQ(driver.calls[1].value.flags,
              static_cast<__u32>(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RX_DURING_TX));
    EXPECT_EQ(driver.calls[1].value.delay_rts_before_send, 3u);
    EXPECT_EQ(driver.calls[1].value.delay_rts_after_send, 100u);
    EXPECT_EQ(driver.calls[2].request, static_cast<unsigned long>(TIOCGRS485));
    mode.restore(pty.slave());
    EXPECT_TRUE(same(driver.port, former_struct()));
}

TEST(KernelRS485, EveryFlagReachesTheDriver) {
    Pty pty;
    RS485Driver driver(pty.slave());
    RS485Mode m;
    m.rtsOnSend = false;
    m.rtsAfterSend = true;
    m.terminateBus = true;
    KernelRS485 mode(pty.slave(), m, pty.path());
    EXPECT_EQ(driver.port.flags,
              static_cast<__u32>(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_TERMINATE_BUS));
    EXPECT_EQ(mode.applied(), m);
}

TEST(KernelRS485, ReportsWhatTheDriverMadeOfIt) {
    Pty pty;
    RS485Driver driver(pty.slave());
    // As the serial core does: neither RTS level set means RTS on send, and
    // a driver may shorten the delays.
    driver.adjust = [](struct serial_rs485& s) {
        if (!(s.flags & (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND)))
            s.flags |= SER_RS485_RTS_ON_SEND;
        s.delay_rts_after_send = std::min<__u32>(s.delay_rts_after_send, 50);
        s.flags &= ~SER_RS485_TERMINATE_BUS;
    };
    RS485Mode m = mode_with(0, 80, false);
    m.rtsOnSend = false;
    m.terminateBus = true;
    KernelRS485 mode(pty.slave(), m, pty.path());
    RS485Mode expected = mode_with(0, 50, false);
    EXPECT_EQ(mode.applied(), expected);
}

class NoMode : public ::testing::TestWithParam<RS485Driver::Support> {};

TEST_P(NoMode, IsRefusedWithEnottyAndThePortAsItWas) {
    Pty pty;
    RS485Driver driver(pty.slave());
    driver.support = GetParam();
    // A port without the mode never has it on.
    struct serial_rs485 former = former_struct();
    former.flags &= ~SER_RS485_ENABLED;
    driver.port = former;
    try {
        KernelRS485 mode(pty.slave(), RS485Mode{}, pty.path());
        FAIL() << "no error";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_EQ(e.error(), ENOTTY);
        EXPECT_EQ(e.path(), pty.path());
        EXPECT_EQ(std::string(e.what()), kernel_rs485::no_mode_message(pty.path()));
        EXPECT_NE(std::string(e.what()).find("has no RS-485 mode"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(pty.path()), std::string::npos);
    }
    EXPECT_TRUE(same(driver.port, former));
}

INSTANTIATE_TEST_SUITE_P(Drivers, NoMode,
                         ::testing::Values(RS485Driver::Support::None, RS485Driver::Support::GetOnly,
                                           RS485Driver::Support::DropsFlag));

TEST(KernelRS485, ARealPseudoTerminalHasNoMode) {
    Pty pty;  // no driver played: the kernel's own answer
    try {
        KernelRS485 mode(pty.slave(), RS485Mode{}, pty.path());
        FAIL() << "no error";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_EQ(e.error(), ENOTTY);
        EXPECT_EQ(std::string(e.what()), kernel_rs485::no_mode_message(pty.path()));
    }
}

TEST(KernelRS485, AFailedReadBackPutsTheFormerStructBack) {
    Pty pty;
    RS485Driver driver(pty.slave());
    driver.port = former_struct();
    driver.failGetAfterSet = EIO;
    try {
        KernelRS485 mode(pty.slave(), RS485Mode{}, pty.path());
        FAIL() << "no error";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_EQ(e.error(), EIO);
        EXPECT_EQ(std::string(e.what()), std::strerror(EIO));
    }
    EXPECT_TRUE(same(driver.port, former_struct()));
}

TEST(KernelRS485, AFormerStructGivenIsKeptWithoutReadingThePort) {
    Pty pty;
    RS485Driver driver(pty.slave());
    const struct serial_rs485 first = former_struct();
    KernelRS485 mode(pty.slave(), RS485Mode{}, pty.path(), &first);
    ASSERT_EQ(driver.calls.size(), 2u);  // set, read back
    EXPECT_EQ(driver.calls[0].request, static_cast<unsigned long>(TIOCSRS485));
    mode.restore(pty.slave());
    EXPECT_TRUE(same(driver.port, first));
}

TEST(KernelRS485, DelaysOutOfRangeAreRefusedBeforeAnyCall) {
    Pty pty;
    RS485Driver driver(pty.slave());
    for (auto m : {mode_with(-1, 0, false), mode_with(0, 101, false), mode_with(1000, 0, false)}) {
        EXPECT_THROW(KernelRS485(pty.slave(), m, pty.path()), std::invalid_argument);
    }
    EXPECT_TRUE(driver.calls.empty());
}
