#include "tty_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "net_link.h"
#include "os_error.h"

namespace {

std::unique_ptr<Transport> open_terminal(Descriptor fd, int kbps, const LinkOptions& options,
                                         std::string path) {
    SlipLink::check(options);  // before anything touches the port
    return std::make_unique<TerminalTransport>(std::move(fd), kbps, std::move(path),
                                               options.lowLatency, options.exclusive, options.rs485);
}

}  // namespace

bool RS485ImplFactory::is_tty(int fd) {
    struct termios t;
    return ::tcgetattr(fd, &t) == 0;
}

bool RS485ImplFactory::is_url(const std::string& name) { return net::is_url(name); }

std::unique_ptr<BaseRS485> RS485ImplFactory::create() const {
    // A path with a null byte would open some other, shorter path.
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("Device path contains a null byte");
    if (urls && net::is_url(path))
        return std::make_unique<RS485NetImpl>(path, kbps, options);
    SlipLink::check(options);
    return std::make_unique<RS485TTYImpl>(RS485TTYImpl::open_device(path), kbps, options, path);
}

Descriptor RS485TTYImpl::open_device(const std::string& path, bool again) {
    // Without O_NONBLOCK, opening a port that lacks CLOCAL waits for carrier
    // detect, possibly forever.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        int error = errno;
        if (again && (error == ENOENT || error == ENODEV || error == ENXIO || error == EIO))
            throw ErrDisconnected(std::strerror(error), error, path);
        throw_errno(path);
    }
    if (!RS485ImplFactory::is_tty(fd.get()))
        throw std::runtime_error("Device file is neither tty nor legacy rs485 device");
    return fd;
}

RS485TTYImpl::RS485TTYImpl(Descriptor fd, int kbps, const LinkOptions& options, std::string path)
    : SlipLink(open_terminal(std::move(fd), kbps, options, std::move(path)), options), kbps(kbps),
      rs485Mode(options.rs485) {}

std::unique_ptr<Transport> RS485TTYImpl::openAgain() {
    // The same options as in force, and what the first opening saved.
    const TerminalTransport& old = terminal();
    TerminalTransport::Former former = old.former();
    Descriptor fd = open_device(old.name(), true);
    return std::make_unique<TerminalTransport>(std::move(fd), kbps, old.name(), old.lowLatency(),
                                               old.exclusive(), rs485Mode, &former);
}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

void RS485TTYImpl::setLowLatency(bool on) {
    onLine([&] { terminal().setLowLatency(on); });
}

void RS485TTYImpl::setExclusive(bool on) {
    onLine([&] { terminal().setExclusive(on); });
}
