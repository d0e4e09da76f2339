// A device that goes away and comes back: the call that finds it gone throws
// ErrDisconnected and closes the terminal at once; reopen() and reconnect
// open it again with the first opening's settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "exchange.h"
#include "peer.h"
#include "tty_link.h"

using namespace play;

namespace {

const Bytes status = {0x01, 0x10};

// A stable path to the device, as a udev link is: re-pointed when the
// device comes back under another name.
class StableLink {
public:
    explicit StableLink(const std::string& target) {
        char dir[] = "/tmp/pytavik-reopen-XXXXXX";
        if (!::mkdtemp(dir))
            throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        path_ = dir_ + "/ttyBUS";
        point(target);
    }
    ~StableLink() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    void point(const std::string& target) {
        ::unlink(path_.c_str());
        if (::symlink(target.c_str(), path_.c_str()) < 0)
            throw std::runtime_error("symlink failed");
    }
    void remove() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

LinkOptions generous(bool reconnect = false) {
    LinkOptions o;
    o.timeout = 5.0;  // no exchange here waits for silence
    o.reconnect = reconnect;
    return o;
}

SlipLink& slip(BaseRS485& link) { return static_cast<SlipLink&>(link); }

int ask(BaseRS485& link) {
    unsigned char reply[BaseRS485::buffer_size];
    return link.transaction(status.data(), status.size(), reply, sizeof reply);
}

// The device answers one request with data byte 0x2a.
int ask_answered(BaseRS485& link, Pty& pty) {
    Peer device(pty, {send(wire::data_reply({0x2a}))});
    unsigned char reply[BaseRS485::buffer_size];
    int n = link.transaction(status.data(), status.size(), reply, sizeof reply);
    device.join();
    return n == 1 ? reply[0] : -n;
}

}  // namespace

TEST(Disconnection, TheCallThatFindsItThrowsAndTheTerminalIsClosedAtOnce) {
    auto pty = std::make_unique<Pty>();
    const int before = open_descriptors();
    auto link = RS485ImplFactory(pty->path(), 115, generous()).create();
    ASSERT_EQ(open_descriptors(), before + 1);
    ASSERT_EQ(ask_answered(*link, *pty), 0x2a);
    pty->close_master();
    EXPECT_THROW(ask(*link), BaseRS485::ErrDisconnected);
    EXPECT_EQ(open_descriptors(), before - 1);  // the master gone, the link's closed
    EXPECT_TRUE(slip(*link).disconnected());
    // Every later call throws the same at once, whatever it is.
    for (int i = 0; i < 3; ++i) {
        try {
            ask(*link);
            FAIL() << "no error";
        } catch (const BaseRS485::ErrDisconnected& e) {
            // How a hung-up terminal shows: end of file, or an I/O error.
            EXPECT_TRUE(std::string(e.what()) == end_of_file || e.error() == EIO) << e.what();
            EXPECT_EQ(e.path(), pty->path());
        }
        unsigned int tag = 0, number = 0;
        unsigned short samples[64];
        EXPECT_THROW(link->readData(tag, number, samples, sizeof samples), BaseRS485::ErrDisconnected);
        EXPECT_THROW(static_cast<RS485TTYImpl&>(*link).setExclusive(true), BaseRS485::ErrDisconnected);
    }
    // Reopening a terminal that is gone: the device is absent.
    const std::string path = pty->path();
    pty.reset();
    try {
        slip(*link).reopen();
        FAIL() << "no error";
    } catch (const BaseRS485::ErrDisconnected& e) {
        EXPECT_EQ(e.error(), ENOENT);
        EXPECT_EQ(e.path(), path);
    }
    EXPECT_THROW(ask(*link), BaseRS485::ErrDisconnected);
    EXPECT_EQ(slip(*link).reopenCount(), 0u);
    link.reset();
    EXPECT_EQ(open_descriptors(), before - 2);
}

TEST(Disconnection, AStreamWaitOnAVanishedDeviceThrows) {
    Pty pty;
    auto link = RS485ImplFactory(pty.path(), 115, generous()).create();
    pty.close_master();
    unsigned short samples[64];
    EXPECT_THROW(slip(*link).readData(0.5, samples, sizeof samples), BaseRS485::ErrDisconnected);
    EXPECT_THROW(slip(*link).readData(0.0, samples, sizeof samples), BaseRS485::ErrDisconnected);
}

TEST(Reopen, OpensTheSamePathWithTheFirstOpeningsSettings) {
    auto first = std::make_unique<Pty>();
    // Two stop bits, say, as the port had before the program ran.
    struct termios former = first->settings();
    former.c_cflag |= CSTOPB;
    first->apply(former);
    StableLink stable(first->path());
    auto link = RS485ImplFactory(stable.path(), 115, generous()).create();
    link->stream[0] = 0x55;
    link->pending = 1;
    link->frameNumber = 7;
    first->close_master();
    EXPECT_THROW(ask(*link), BaseRS485::ErrDisconnected);

    // The adapter plugged back comes up under another name.
    Pty second;
    stable.point(second.path());
    slip(*link).reopen();
    EXPECT_FALSE(slip(*link).disconnected());
    EXPECT_EQ(slip(*link).reopenCount(), 1u);
    EXPECT_EQ(link->pending, 0u);  // the stream reader starts afresh
    EXPECT_EQ(link->frameNumber, 0u);
    EXPECT_TRUE(second.settings().c_cflag & CSTOPB);  // made raw from the first settings
    EXPECT_EQ(ask_answered(*link, second), 0x2a);
    link.reset();
    // What the first opening found is what the port gets back.
    struct termios after = second.settings();
    EXPECT_EQ(after.c_cflag, former.c_cflag);
    EXPECT_EQ(after.c_lflag, former.c_lflag);
    EXPECT_EQ(after.c_iflag, former.c_iflag);
}

TEST(Reopen, OfAnOpenLinkClosesItFirst) {
    Pty pty;
    LinkOptions options = generous();
    options.exclusive = true;  // a second claim on the port would fail
    auto link = RS485ImplFactory(pty.path(), 115, options).create();
    const int open = open_descriptors();
    slip(*link).reopen();
    EXPECT_EQ(open_descriptors(), open);
    EXPECT_EQ(slip(*link).reopenCount(), 1u);
    EXPECT_TRUE(static_cast<RS485TTYImpl&>(*link).exclusive());
    EXPECT_EQ(ask_answered(*link, pty), 0x2a);
}

TEST(Reconnect, TheNextCallReopensFirstAndNothingIsRepeated) {
    auto first = std::make_unique<Pty>();
    StableLink stable(first->path());
    auto link = RS485ImplFactory(stable.path(), 115, generous(true)).create();
    first->close_master();
    EXPECT_THROW(ask(*link), BaseRS485::ErrDisconnected);
    // Absent: each call tries once and says so.
    stable.remove();
    for (int i = 0; i < 2; ++i) {
        try {
            ask(*link);
            FAIL() << "no error";
        } catch (const BaseRS485::ErrDisconnected& e) {
            EXPECT_EQ(e.error(), ENOENT);
        }
    }
    Pty second;
    stable.point(second.path());
    EXPECT_EQ(ask_answered(*link, second), 0x2a);
    EXPECT_EQ(slip(*link).reopenCount(), 1u);
    EXPECT_EQ(link->sentCount, 1u);  // the failed exchange was not sent again
}

TEST(Disconnection, ManyTimesLeaksNoDescriptor) {
    auto pty = std::make_unique<Pty>();
    StableLink stable(pty->path());
    auto link = RS485ImplFactory(stable.path(), 115, generous(true)).create();
    const int open = open_descriptors();
    for (int i = 0; i < 200; ++i) {
        pty->close_master();
        EXPECT_THROW(ask(*link), BaseRS485::ErrDisconnected);
        pty = std::make_unique<Pty>();
        stable.point(pty->path());
        unsigned short samples[64];
        EXPECT_EQ(slip(*link).readData(0.0, samples, sizeof samples).result, StreamWait::Result::Nothing);
    }
    EXPECT_EQ(open_descriptors(), open);
    EXPECT_EQ(slip(*link).reopenCount(), 200u);
}

// The terminal check after the open.  A terminal hung up between the open
// and the check (an adapter pulled out in that moment) answers EIO: when
// opening again that is a device gone again, at the first opening a failure
// of the port, never a verdict that the file is no terminal.  A file that
// really is no terminal keeps the plain runtime_error at the first opening;
// opening again, it is the link's own ErrFatal.
TEST(TerminalCheck, TellsAHungUpTerminalFromAFileThatIsNone) {
    auto pty = std::make_unique<Pty>();
    const std::string path = pty->path();
    const int hung = ::dup(pty->slave());
    ASSERT_GE(hung, 0);
    pty->close_master();
    EXPECT_NO_THROW(RS485TTYImpl::check_terminal(Pty().slave(), path, false));
    try {
        RS485TTYImpl::check_terminal(hung, path, true);
        ADD_FAILURE() << "a hung-up terminal passed";
    } catch (const BaseRS485::ErrDisconnected& e) {
        EXPECT_EQ(e.error(), EIO);
        EXPECT_EQ(e.path(), path);
    }
    try {
        RS485TTYImpl::check_terminal(hung, path, false);
        ADD_FAILURE() << "a hung-up terminal passed";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_EQ(e.error(), EIO);
        EXPECT_STREQ(e.what(), std::strerror(EIO));
    }
    ::close(hung);

    const int null = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    try {
        RS485TTYImpl::check_terminal(null, "/dev/null", false);
        ADD_FAILURE() << "/dev/null passed for a terminal";
    } catch (const BaseRS485::ErrFatal&) {
        ADD_FAILURE() << "the first opening's contract is a plain runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Device file is neither tty nor legacy rs485 device");
    }
    try {
        RS485TTYImpl::check_terminal(null, "/dev/null", true);
        ADD_FAILURE() << "/dev/null passed for a terminal";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Device file is neither tty nor legacy rs485 device");
        EXPECT_EQ(e.error(), ENOTTY);
    }
    ::close(null);
}

// Reconnecting raises only ErrFatal and its ErrDisconnected, whatever is
// found under the name: nothing, or a file that is no terminal.
TEST(Reconnect, WhateverIsFoundUnderTheNameRaisesErrFatal) {
    auto pty = std::make_unique<Pty>();
    StableLink stable(pty->path());
    auto link = RS485ImplFactory(stable.path(), 115, generous(true)).create();
    pty->close_master();
    EXPECT_THROW(ask(*link), BaseRS485::ErrDisconnected);
    const int open = open_descriptors();
    stable.point("/dev/null");
    try {
        ask(*link);
        ADD_FAILURE() << "a link over /dev/null";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Device file is neither tty nor legacy rs485 device");
        EXPECT_EQ(e.path(), stable.path());
    }
    EXPECT_TRUE(slip(*link).disconnected());
    EXPECT_EQ(open_descriptors(), open);  // /dev/null is closed again
    Pty second;
    stable.point(second.path());
    EXPECT_EQ(ask_answered(*link, second), 0x2a);
}
