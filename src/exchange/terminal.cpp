// The serial terminal under the link: its settings, its driver's options and
// the calls that move bytes.  No framing and no timing rules here: the
// protocol gives the deadlines.
#include "terminal.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "line_io.h"
#include "os_error.h"

namespace {

using line::Nanos;

// The supported line rates and their speed constants.
const struct {
    int rate;
    speed_t speed;
} rates[] = {{115200, B115200}, {230400, B230400}, {460800, B460800}, {line::fastest_rate, B921600}};

// Shortest sleep while the driver's output queue empties.
constexpr Nanos drain_step = line::ms / 10;

std::string locked_message(const std::string& path) {
    return "Port " + path + " is in use: another program holds it exclusively";
}

}  // namespace

int TerminalTransport::line_rate(int kbps) {
    double multiple = std::rint(kbps / 115.2);
    for (const auto& supported : rates)
        if (multiple * 115200 == supported.rate)
            return supported.rate;
    return 0;
}

TerminalTransport::TerminalTransport(Descriptor descriptor, int kbps, std::string path,
                                     bool lowLatency, bool exclusive, const std::optional<RS485Mode>& rs485,
                                     const Former* former)
    : fd_(std::move(descriptor)), path_(std::move(path)), rate_(line_rate(kbps)) {
    // The descriptor stays non-blocking: every wait on it is a bounded poll,
    // and a write that the line does not take must not block the caller.
    if (::fcntl(fd_.get(), F_SETFL, O_NONBLOCK) < 0)
        fail();
    // Claimed before the settings change, so that a second program's open
    // changes nothing on a port in use.
    if (exclusive)
        setExclusive(true);
    if (former) {
        savedTermios = former->settings;
        serialSaved = former->lowLatencyKnown;
        savedLowLatency = former->lowLatency;
    } else if (::tcgetattr(fd_.get(), &savedTermios) < 0) {
        fail();
    }

    struct termios raw = savedTermios;
    ::cfmakeraw(&raw);
    speed_t speed = B0;
    for (const auto& supported : rates)
        if (supported.rate == rate_)
            speed = supported.speed;
    if (speed == B0 || ::cfsetspeed(&raw, speed) < 0)
        throw link_error::ErrFatal("Unsupported exchange rate", 0, path_);
    raw.c_cflag |= CLOCAL | CREAD;
    // Flow control left on by an earlier program would hold our output (and
    // the drain with it) for as long as the other side says stop.
    raw.c_cflag &= ~CRTSCTS;
    raw.c_iflag &= ~(IXON | IXOFF | IXANY);
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VMIN] = 0;
    // The RS-485 mode goes first: a driver without one is refused before
    // anything on the port has changed.
    if (rs485)
        rs485_ = std::make_unique<KernelRS485>(fd_.get(), *rs485, path_,
                                               former && former->rs485Known ? &former->rs485 : nullptr);
    try {
        if (::tcsetattr(fd_.get(), TCSANOW, &raw) < 0)
            fail();
        if (lowLatency) {
            try {
                setLowLatency(true);
            } catch (...) {
                ::tcsetattr(fd_.get(), TCSANOW, &savedTermios);
                throw;
            }
        }
    } catch (...) {
        if (rs485_)
            rs485_->restore(fd_.get());
        throw;
    }
}

TerminalTransport::~TerminalTransport() { close(); }

TerminalTransport::Former TerminalTransport::former() const {
    Former f;
    f.settings = savedTermios;
    f.lowLatencyKnown = serialSaved;
    f.lowLatency = savedLowLatency;
    f.rs485Known = rs485_ != nullptr;
    if (rs485_)
        f.rs485 = rs485_->kept();
    return f;
}

std::optional<RS485Mode> TerminalTransport::rs485() const {
    if (!rs485_)
        return std::nullopt;
    return rs485_->applied();
}

void TerminalTransport::close() {
    if (fd_.get() < 0)
        return;
    if (serialSaved) {
        struct serial_struct serial;
        if (::ioctl(fd_.get(), TIOCGSERIAL, &serial) == 0) {
            serial.flags = savedLowLatency ? serial.flags | ASYNC_LOW_LATENCY
                                           : serial.flags & ~ASYNC_LOW_LATENCY;
            ::ioctl(fd_.get(), TIOCSSERIAL, &serial);
        }
    }
    if (rs485_)
        rs485_->restore(fd_.get());
    ::tcsetattr(fd_.get(), TCSANOW, &savedTermios);
    // Given up explicitly: a copy of the descriptor in a forked child would
    // otherwise keep the claim alive after this close.
    if (exclusiveOn)
        again([&] { return ::flock(fd_.get(), LOCK_UN); });
    fd_.close();
}

void TerminalTransport::abandon() {
    fd_.close();  // the claim and the settings stay as the owner left them
}

void TerminalTransport::fail() const { throw_errno(path_); }

void TerminalTransport::setLowLatency(bool on) {
    struct serial_struct serial;
    if (::ioctl(fd_.get(), TIOCGSERIAL, &serial) < 0)
        fail();
    bool was = (serial.flags & ASYNC_LOW_LATENCY) != 0;
    serial.flags = on ? serial.flags | ASYNC_LOW_LATENCY : serial.flags & ~ASYNC_LOW_LATENCY;
    if (::ioctl(fd_.get(), TIOCSSERIAL, &serial) < 0)
        fail();
    if (!serialSaved) {
        serialSaved = true;
        savedLowLatency = was;
    }
    lowLatencyOn = on;
}

void TerminalTransport::setExclusive(bool on) {
    if (on == exclusiveOn)
        return;
    if (again([&] { return ::flock(fd_.get(), on ? LOCK_EX | LOCK_NB : LOCK_UN); }) < 0) {
        if (errno == EWOULDBLOCK)
            throw link_error::ErrFatal(locked_message(path_), errno, path_);
        fail();
    }
    exclusiveOn = on;
}

void TerminalTransport::write(const unsigned char* data, std::size_t len, std::size_t& done,
                              line::Deadline& deadline) {
    while (done < len) {
        ssize_t n = again([&] { return ::write(fd_.get(), data + done, len - done); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            fail();
        // The driver takes nothing now; a write that makes no progress at
        // all is no better.
        Nanos until = deadline.at();
        short revents = n < 0 ? line::wait(fd_.get(), POLLOUT, until, path_.c_str()) : 0;
        if (revents & POLLHUP)
            throw link_error::ErrDisconnected(end_of_file, 0, path_);
        if (!(revents & POLLOUT))
            return;
    }
}

// The drain has no bound of its own: wait for the driver's queue to empty
// first, then drain what the hardware still holds.
bool TerminalTransport::drain(line::Deadline& deadline) {
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_.get(), TIOCOUTQ, &queued) < 0 || queued <= 0)
            break;
        Nanos until = deadline.at();
        Nanos t = line::now();
        if (t >= until)
            return false;
        line::sleep_until(
            std::min(until, t + std::max(line::transmit_time(static_cast<unsigned long>(queued), rate_), drain_step)));
    }
    if (again([&] { return ::tcdrain(fd_.get()); }) < 0)
        fail();
    return true;
}

Transport::Input TerminalTransport::wait(Nanos deadline, Nanos now) {
    short revents = line::wait(fd_.get(), POLLIN, deadline, path_.c_str(), now);
    if (revents == 0)
        return Input::None;
    if (!(revents & POLLIN) && (revents & POLLHUP))
        return Input::HangUp;
    return Input::Ready;
}

std::size_t TerminalTransport::read(unsigned char* buffer, std::size_t len) {
    ssize_t n = again([&] { return ::read(fd_.get(), buffer, len); });
    if (n >= 0)
        return static_cast<std::size_t>(n);
    if (errno == EAGAIN)
        return 0;
    fail();
}

// A raw terminal reads nothing both when no byte is there and when it has
// been hung up; poll tells the second apart.
bool TerminalTransport::hungUp() {
    struct pollfd entry = {fd_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP);
}

void TerminalTransport::discardInput() {
    if (again([&] { return ::tcflush(fd_.get(), TCIFLUSH); }) < 0)
        fail();
}

void TerminalTransport::discardOutput() {
    if (again([&] { return ::tcflush(fd_.get(), TCOFLUSH); }) < 0)
        fail();
}
