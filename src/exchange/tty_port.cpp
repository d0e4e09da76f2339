#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "os_error.h"

namespace {

// The supported line rates and their speed constants.
const struct {
    int rate;
    speed_t speed;
} rates[] = {{115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};

// Whole-reply bound: never below this, however fast the line.
constexpr int reply_deadline_floor_ms = 250;

// The wait for one reply may last the first 10 ms silence plus eight times
// what 128 bytes of 12 bits (start, 8 data, parity, 2 stop) take on the line.
int reply_deadline_ms(int rate) {
    int frame_ms = static_cast<int>(std::ceil(BaseRS485::buffer_size * 12 * 1000.0 / rate));
    return std::max(reply_deadline_floor_ms, RS485TTYImpl::silence_ms + 8 * frame_ms);
}

}  // namespace

Descriptor::~Descriptor() {
    if (fd >= 0)
        ::close(fd);
}

bool RS485ImplFactory::is_tty(int fd) {
    struct termios t;
    return ::tcgetattr(fd, &t) == 0;
}

std::unique_ptr<BaseRS485> RS485ImplFactory::create() const {
    // A path with a null byte would open some other, shorter path.
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("Device path contains a null byte");
    // Without O_NONBLOCK, opening a port that lacks CLOCAL waits for carrier
    // detect, possibly forever; the link clears the flag once it has the port.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        throw_errno();
    if (!is_tty(fd.get()))
        throw std::runtime_error("Device file is neither tty nor legacy rs485 device");
    return std::make_unique<RS485TTYImpl>(std::move(fd), kbps);
}

int RS485TTYImpl::line_rate(int kbps) {
    double multiple = std::rint(kbps / 115.2);
    for (const auto& supported : rates)
        if (multiple * 115200 == supported.rate)
            return supported.rate;
    return 0;
}

RS485TTYImpl::RS485TTYImpl(Descriptor descriptor, int kbps)
    : fd(std::move(descriptor)), replyDeadline(0) {
    if (::fcntl(fd.get(), F_SETFL, 0) < 0)
        throw_errno();
    if (::tcgetattr(fd.get(), &savedTermios) < 0)
        throw_errno();

    struct termios raw = savedTermios;
    ::cfmakeraw(&raw);
    int rate = line_rate(kbps);
    speed_t speed = B0;
    for (const auto& supported : rates)
        if (supported.rate == rate)
            speed = supported.speed;
    if (speed == B0 || ::cfsetspeed(&raw, speed) < 0)
        throw ErrFatal("Unsupported exchange rate");
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VMIN] = 0;
    if (::tcsetattr(fd.get(), TCSANOW, &raw) < 0)
        throw_errno();
    replyDeadline = reply_deadline_ms(rate);
}

RS485TTYImpl::~RS485TTYImpl() {
    ::tcsetattr(fd.get(), TCSANOW, &savedTermios);
}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

bool RS485TTYImpl::waitInput(int timeout_ms) {
    struct pollfd entry = {fd.get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, std::max(timeout_ms, 0));
    if (ready < 0 && errno != EINTR)
        throw_errno();
    // A hung-up line never brings input again.
    if (ready > 0 && (entry.revents & POLLHUP))
        throw ErrFatal("Unexpected end of file");
    return ready > 0;
}
