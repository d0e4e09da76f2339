#include "tty_link.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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
    check_terminal(fd.get(), path, again);
    return fd;
}

void RS485TTYImpl::check_terminal(int fd, const std::string& path, bool again) {
    struct termios t;
    if (::tcgetattr(fd, &t) == 0)
        return;
    const int error = errno;
    // A terminal whose device went away between the open and this call (an
    // adapter pulled out) answers EIO, ENODEV or ENXIO: no verdict on what
    // the file is.
    if (error == EIO || error == ENODEV || error == ENXIO) {
        if (again)
            throw ErrDisconnected(std::strerror(error), error, path);
        throw ErrFatal(std::strerror(error), error, path);
    }
    if (!again)
        throw std::runtime_error(not_a_terminal);
    // The file under the name is no terminal now: reopening fails, with the
    // link's own error.
    throw ErrFatal(not_a_terminal, error, path);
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
