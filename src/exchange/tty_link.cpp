#include "tty_link.h"

#include <fcntl.h>
#include <unistd.h>

#include "os_error.h"

namespace {

std::unique_ptr<Transport> open_terminal(Descriptor fd, int kbps, const LinkOptions& options,
                                         std::string path) {
    SlipLink::check(options);  // before anything touches the port
    return std::make_unique<TerminalTransport>(std::move(fd), kbps, std::move(path),
                                               options.lowLatency, options.exclusive);
}

}  // namespace

bool RS485ImplFactory::is_tty(int fd) {
    struct termios t;
    return ::tcgetattr(fd, &t) == 0;
}

std::unique_ptr<BaseRS485> RS485ImplFactory::create() const {
    // A path with a null byte would open some other, shorter path.
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("Device path contains a null byte");
    SlipLink::check(options);
    // Without O_NONBLOCK, opening a port that lacks CLOCAL waits for carrier
    // detect, possibly forever.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        throw_errno(path);
    if (!is_tty(fd.get()))
        throw std::runtime_error("Device file is neither tty nor legacy rs485 device");
    return std::make_unique<RS485TTYImpl>(std::move(fd), kbps, options, path);
}

RS485TTYImpl::RS485TTYImpl(Descriptor fd, int kbps, const LinkOptions& options, std::string path)
    : SlipLink(open_terminal(std::move(fd), kbps, options, std::move(path)), options) {}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

void RS485TTYImpl::setLowLatency(bool on) {
    checkHeld();
    terminal().setLowLatency(on);
}

void RS485TTYImpl::setExclusive(bool on) {
    checkHeld();
    terminal().setExclusive(on);
}
