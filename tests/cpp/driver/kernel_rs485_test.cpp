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
#include "tty_link.h"

namespace {

// What a port held before: another program's mode, with fields this system
// never sets.
struct serial_rs485 former_struct() {
    struct serial_rs485 s;
    // Clears the bytes that no assignment below touches, since same() compares the struct as raw
    // memory.
    std::memset(&s, 0, sizeof s);
    s.flags = SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_ADDRB;
    s.delay_rts_before_send = 5;
    s.delay_rts_after_send = 6;
    s.addr_recv = 0x42;
    return s;
}

// Comparing whole structs makes fields such as addr_recv count too, so a restore that rebuilt only
// the mode's own flags and delays would fail.
bool same(const struct serial_rs485& a, const struct serial_rs485& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The RTS and termination members keep their defaults, which the flags checked in the next test
// show to be RTS on send, not after it, and no termination.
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
    // Must exist before the mode is built: from here on the RS-485 calls on this device reach the
    // driver instead of the kernel.
    RS485Driver driver(pty.slave());
    driver.port = former_struct();
    // 100 is accepted here as a delay, while 101 is refused in
    // DelaysOutOfRangeAreRefusedBeforeAnyCall.
    const RS485Mode wanted = mode_with(3, 100, true);
    KernelRS485 mode(pty.slave(), wanted, pty.path());
    EXPECT_EQ(mode.applied(), wanted);
    EXPECT_TRUE(same(mode.kept(), former_struct()));
    // Construction makes three calls in this order: read the struct to keep, set the wanted one,
    // read back what the driver holds.
    ASSERT_EQ(driver.calls.size(), 3u);
    EXPECT_EQ(driver.calls[0].request, static_cast<unsigned long>(TIOCGRS485));
    EXPECT_EQ(driver.calls[1].request, static_cast<unsigned long>(TIOCSRS485));
    // The comparison is exact, so the former RTS_AFTER_SEND and ADDRB flags must not leak into the
    // new mode.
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
        // The mode below turns rtsOnSend off and leaves rtsAfterSend off, so this branch is taken.
        if (!(s.flags & (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND)))
            s.flags |= SER_RS485_RTS_ON_SEND;
        s.delay_rts_after_send = std::min<__u32>(s.delay_rts_after_send, 50);
        s.flags &= ~SER_RS485_TERMINATE_BUS;
    };
    RS485Mode m = mode_with(0, 80, false);
    m.rtsOnSend = false;
    m.terminateBus = true;
    KernelRS485 mode(pty.slave(), m, pty.path());
    // RTS on send comes back as the default, min(80, 50) gives 50 and termination is gone. These
    // differ from m, so applied() has to come from the read-back.
    RS485Mode expected = mode_with(0, 50, false);
    EXPECT_EQ(mode.applied(), expected);
}

class NoMode : public ::testing::TestWithParam<RS485Driver::Support> {};

TEST_P(NoMode, IsRefusedWithEnottyAndThePortAsItWas) {
    Pty pty;
    RS485Driver driver(pty.slave());
    // None fails the first read and GetOnly fails the set. DropsFlag passes both, and only the
    // read-back shows the flag missing; by then the port has changed and the former struct must be
    // written again.
    driver.support = GetParam();
    // A port without the mode never has it on.
    struct serial_rs485 former = former_struct();
    // DropsFlag would also clear this flag when the former struct is put back, so leaving it set
    // would make the final comparison fail.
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
                                           RS485Driver::Support::DropsFlag),
                         [](const ::testing::TestParamInfo<RS485Driver::Support>& info) {
                             // gtest needs these names to be unique and builds the full test names
                             // from them.
                             switch (info.param) {
                             case RS485Driver::Support::None: return std::string("NeitherCall");
                             case RS485Driver::Support::GetOnly: return std::string("GetOnly");
                             default: return std::string("DropsTheFlag");
                             }
                         });

TEST(KernelRS485, ARealPseudoTerminalHasNoMode) {
    Pty pty;  // no driver played: the kernel's own answer
    try {
        // With no RS485Driver alive, the wrapped ioctl passes the request on to the kernel, and
        // its refusal must give the same error and text as the played drivers do.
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
    // Affects only a read straight after a set, so the first read, which fetches the struct to
    // keep, still succeeds and the read-back gets EIO.
    driver.failGetAfterSet = EIO;
    try {
        KernelRS485 mode(pty.slave(), RS485Mode{}, pty.path());
        FAIL() << "no error";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_EQ(e.error(), EIO);
        // An error other than a missing mode carries the plain errno text, not no_mode_message.
        EXPECT_EQ(std::string(e.what()), std::strerror(EIO));
    }
    // A constructor that throws leaves no object whose destructor could undo the set, so the port
    // must already be restored when the error arrives.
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
    // The port began zeroed, so finding first here shows that restore() used the struct passed in,
    // not one read from the port.
    EXPECT_TRUE(same(driver.port, first));
}

TEST(KernelRS485, DelaysOutOfRangeAreRefusedBeforeAnyCall) {
    Pty pty;
    RS485Driver driver(pty.slave());
    // One delay below zero, one just past 100 and one far past it in the other member. The empty
    // call list afterwards shows that the check comes before even the first read.
    for (auto m : {mode_with(-1, 0, false), mode_with(0, 101, false), mode_with(1000, 0, false)}) {
        EXPECT_THROW(KernelRS485(pty.slave(), m, pty.path()), std::invalid_argument);
    }
    EXPECT_TRUE(driver.calls.empty());
}

// ---------------------------------------------------------------------------
// The mode on a link's terminal.

namespace {

LinkOptions with_mode(const RS485Mode& mode) {
    LinkOptions o;
    o.timeout = 0.5;
    o.rs485 = mode;
    return o;
}

// Goes field by field so that padding inside termios cannot cause a false difference.
bool same_settings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

TEST(LinkRS485, SetBeforeTheSettingsChangeAndRestoredBeforeTheyComeBack) {
    Pty pty;
    RS485Driver driver(pty.slave());
    driver.port = former_struct();
    const struct termios cooked = pty.settings();
    // The terminal must start in canonical mode, or the raw marks recorded with each call below
    // would say nothing about order.
    ASSERT_TRUE(cooked.c_lflag & ICANON);
    const RS485Mode wanted = mode_with(2, 4, false);
    auto link = RS485ImplFactory(pty.path(), 115, with_mode(wanted)).create();
    // create() returns the base type; rs485() belongs to the terminal link, hence the cast.
    auto& tty = static_cast<RS485TTYImpl&>(*link);
    ASSERT_TRUE(tty.rs485().has_value());
    EXPECT_EQ(*tty.rs485(), wanted);
    ASSERT_EQ(driver.calls.size(), 3u);
    for (const auto& call : driver.calls)
        EXPECT_FALSE(call.raw);  // all before the terminal was made raw
    EXPECT_FALSE(pty.settings().c_lflag & ICANON);
    link.reset();
    ASSERT_EQ(driver.calls.size(), 4u);
    EXPECT_EQ(driver.calls.back().request, static_cast<unsigned long>(TIOCSRS485));
    EXPECT_TRUE(driver.calls.back().raw);  // before the settings came back
    EXPECT_TRUE(same(driver.port, former_struct()));
    EXPECT_TRUE(same_settings(pty.settings(), cooked));
}

TEST(LinkRS485, NoneAskedForMeansNoCall) {
    Pty pty;
    RS485Driver driver(pty.slave());
    auto link = RS485ImplFactory(pty.path(), 115).create();
    EXPECT_FALSE(static_cast<RS485TTYImpl&>(*link).rs485().has_value());
    // Closing is part of the check: with no mode set there is nothing to restore, so the list must
    // stay empty after it too.
    link.reset();
    EXPECT_TRUE(driver.calls.empty());
}

TEST(LinkRS485, ADriverWithoutTheModeChangesNothingOnThePort) {
    Pty pty;
    RS485Driver driver(pty.slave());
    driver.support = RS485Driver::Support::GetOnly;
    const struct termios before = pty.settings();
    // Counted once the pseudo-terminal and driver are set up, so only a descriptor left open by
    // the failed create() could change it.
    const int open = open_descriptors();
    try {
        RS485ImplFactory(pty.path(), 115, with_mode(RS485Mode{})).create();
        FAIL() << "no error";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_EQ(e.error(), ENOTTY);
        EXPECT_EQ(std::string(e.what()), kernel_rs485::no_mode_message(pty.path()));
    }
    EXPECT_TRUE(same_settings(pty.settings(), before));
    EXPECT_EQ(open_descriptors(), open);
}

TEST(LinkRS485, RefusedBeforeTheDeviceIsOpened) {
    Pty pty;
    RS485Driver driver(pty.slave());
    const int open = open_descriptors();
    // A delay out of range, and an unsupported rate: no call reaches the driver.
    EXPECT_THROW(RS485ImplFactory(pty.path(), 115, with_mode(mode_with(0, 101, false))).create(),
                 std::invalid_argument);
    // Opening this path could only fail, so std::invalid_argument shows that the delay was checked
    // first.
    EXPECT_THROW(RS485ImplFactory("/nonexistent/ttyBUS", 115, with_mode(mode_with(-1, 0, false))).create(),
                 std::invalid_argument);
    // An unsupported rate gives ErrFatal, unlike a bad delay, but it too must stop before any
    // RS-485 call.
    EXPECT_THROW(RS485ImplFactory(pty.path(), 300, with_mode(RS485Mode{})).create(), BaseRS485::ErrFatal);
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(open_descriptors(), open);
}

TEST(LinkRS485, AReopenedLinkSetsTheModeAgainAndKeepsTheFirstFormerStruct) {
    Pty pty;
    RS485Driver driver(pty.slave());
    driver.port = former_struct();
    const RS485Mode wanted = mode_with(1, 1, true);
    auto link = RS485ImplFactory(pty.path(), 115, with_mode(wanted)).create();
    auto& tty = static_cast<RS485TTYImpl&>(*link);
    // Drops the three calls made on creation, so the indexes below count from the reopen.
    driver.calls.clear();
    // The driver still catches calls on a newly opened descriptor because handles() compares
    // device numbers, not descriptor numbers.
    tty.reopen();
    // Restored on closing, set again and read back; the port not read for a
    // struct to keep.
    ASSERT_EQ(driver.calls.size(), 3u);
    EXPECT_EQ(driver.calls[0].request, static_cast<unsigned long>(TIOCSRS485));
    EXPECT_TRUE(same(driver.calls[0].value, former_struct()));
    EXPECT_EQ(driver.calls[1].request, static_cast<unsigned long>(TIOCSRS485));
    EXPECT_EQ(driver.calls[2].request, static_cast<unsigned long>(TIOCGRS485));
    EXPECT_EQ(*tty.rs485(), wanted);
    link.reset();
    EXPECT_TRUE(same(driver.port, former_struct()));
}
