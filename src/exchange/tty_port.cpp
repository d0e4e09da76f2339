#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "line_io.h"
#include "os_error.h"

namespace {

// The supported line rates and their speed constants.
const struct {
    int rate;
    speed_t speed;
} rates[] = {{115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};

// A whole reply may take this many silence windows (250 ms by default)...
constexpr int reply_deadline_windows = 25;
// ...or, on a slow line, the first window plus eight times what a full frame
// takes, whichever is longer.
constexpr int reply_deadline_frames = 8;

void check_timeout(double seconds) {
    if (!(seconds > 0 && seconds <= LinkOptions::max_timeout))
        throw std::invalid_argument("timeout must be above 0 and at most 10 seconds");
}

std::string locked_message(const std::string& path) {
    return "Port " + path + " is in use: another program holds it exclusively";
}

}  // namespace

Descriptor::~Descriptor() { reset(); }

void Descriptor::reset() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool RS485ImplFactory::is_tty(int fd) {
    struct termios t;
    return ::tcgetattr(fd, &t) == 0;
}

std::unique_ptr<BaseRS485> RS485ImplFactory::create() const {
    // A path with a null byte would open some other, shorter path.
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("Device path contains a null byte");
    check_timeout(options.timeout);
    // Without O_NONBLOCK, opening a port that lacks CLOCAL waits for carrier
    // detect, possibly forever.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        throw_errno(path);
    if (!is_tty(fd.get()))
        throw std::runtime_error("Device file is neither tty nor legacy rs485 device");
    return std::make_unique<RS485TTYImpl>(std::move(fd), kbps, options, path);
}

int RS485TTYImpl::line_rate(int kbps) {
    double multiple = std::rint(kbps / 115.2);
    for (const auto& supported : rates)
        if (multiple * 115200 == supported.rate)
            return supported.rate;
    return 0;
}

RS485TTYImpl::RS485TTYImpl(Descriptor descriptor, int kbps, const LinkOptions& options,
                           std::string path)
    : fd(std::move(descriptor)), devicePath(std::move(path)), rate(line_rate(kbps)),
      timeoutSeconds(0), silence(0), replyDeadline(0), echoOn(options.echo) {
    // Checked before anything touches the port.
    setTimeout(options.timeout);
    // The descriptor stays non-blocking: every wait on it is a bounded poll,
    // and a write that the line does not take must not block the caller.
    if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) < 0)
        throw_errno(devicePath);
    // Claimed before the settings change, so that a second program's open
    // changes nothing on a port in use.
    if (options.exclusive)
        setExclusive(true);
    if (::tcgetattr(fd.get(), &savedTermios) < 0)
        throw_errno(devicePath);

    struct termios raw = savedTermios;
    ::cfmakeraw(&raw);
    speed_t speed = B0;
    for (const auto& supported : rates)
        if (supported.rate == rate)
            speed = supported.speed;
    if (speed == B0 || ::cfsetspeed(&raw, speed) < 0)
        throw ErrFatal("Unsupported exchange rate");
    raw.c_cflag |= CLOCAL | CREAD;
    // Flow control left on by an earlier program would hold our output (and
    // the drain with it) for as long as the other side says stop.
    raw.c_cflag &= ~CRTSCTS;
    raw.c_iflag &= ~(IXON | IXOFF | IXANY);
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VMIN] = 0;
    if (::tcsetattr(fd.get(), TCSANOW, &raw) < 0)
        throw_errno(devicePath);
    if (options.lowLatency) {
        try {
            setLowLatency(true);
        } catch (...) {
            ::tcsetattr(fd.get(), TCSANOW, &savedTermios);
            throw;
        }
    }
}

RS485TTYImpl::~RS485TTYImpl() {
    if (abandoned)
        return;
    if (serialSaved) {
        struct serial_struct serial;
        if (::ioctl(fd.get(), TIOCGSERIAL, &serial) == 0) {
            serial.flags = savedLowLatency ? serial.flags | ASYNC_LOW_LATENCY
                                           : serial.flags & ~ASYNC_LOW_LATENCY;
            ::ioctl(fd.get(), TIOCSSERIAL, &serial);
        }
    }
    ::tcsetattr(fd.get(), TCSANOW, &savedTermios);
    // Given up at once: a copy of the descriptor inherited by a child process
    // would otherwise keep the claim for as long as the child lives.
    if (exclusiveOn)
        ::flock(fd.get(), LOCK_UN);
}

void RS485TTYImpl::abandon() {
    abandoned = true;
    fd.reset();
}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

void RS485TTYImpl::setTimeout(double seconds) {
    check_timeout(seconds);
    Nanos window = std::max<Nanos>(1, std::llround(seconds * 1e9));
    Nanos frames = window + reply_deadline_frames * line::transmit_time(buffer_size, rate);
    timeoutSeconds = seconds;
    silence = window;
    replyDeadline = std::max(reply_deadline_windows * window, frames);
}

void RS485TTYImpl::setLowLatency(bool on) {
    struct serial_struct serial;
    if (::ioctl(fd.get(), TIOCGSERIAL, &serial) < 0)
        throw_errno(devicePath);
    bool was = (serial.flags & ASYNC_LOW_LATENCY) != 0;
    serial.flags = on ? serial.flags | ASYNC_LOW_LATENCY : serial.flags & ~ASYNC_LOW_LATENCY;
    if (::ioctl(fd.get(), TIOCSSERIAL, &serial) < 0)
        throw_errno(devicePath);
    if (!serialSaved) {
        serialSaved = true;
        savedLowLatency = was;
    }
    lowLatencyOn = on;
}

void RS485TTYImpl::setExclusive(bool on) {
    if (on == exclusiveOn)
        return;
    for (;;) {
        if (::flock(fd.get(), on ? LOCK_EX | LOCK_NB : LOCK_UN) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            throw ErrFatal(locked_message(devicePath), errno, devicePath);
        throw_errno(devicePath);
    }
    exclusiveOn = on;
}

bool RS485TTYImpl::waitInput(int timeout_ms) {
    short revents = line::wait(fd.get(), POLLIN, line::now() + std::max(timeout_ms, 0) * line::ms,
                               devicePath.c_str());
    // A hung-up line never brings input again.
    if (revents & POLLHUP)
        throw ErrFatal(end_of_file, 0, devicePath);
    return revents != 0;
}
