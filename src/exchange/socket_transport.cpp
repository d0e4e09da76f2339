#include "socket_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "line_io.h"

SocketTransport::SocketTransport(Descriptor fd, std::string name, int rate)
    : fd_(std::move(fd)), name_(std::move(name)), rate_(rate) {}

void SocketTransport::fail() const { fail(errno); }

void SocketTransport::fail(int error) const {
    throw link_error::ErrFatal(std::strerror(error), error, name_);
}

std::size_t SocketTransport::sendNow(const unsigned char* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(fd_.get(), data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            fail();
        break;
    }
    return done;
}

void SocketTransport::send(const unsigned char* data, std::size_t len, std::size_t& done,
                           line::Deadline& deadline) {
    while (done < len) {
        done += sendNow(data + done, len - done);
        if (done == len)
            return;
        // The socket's buffer is full: the server does not take our bytes.
        short revents = line::wait(fd_.get(), POLLOUT, deadline.at(), name_.c_str());
        if (revents & POLLERR) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size);
            fail(error ? error : EPIPE);
        }
        if (revents & POLLHUP)
            throw link_error::ErrFatal(end_of_file, 0, name_);
        if (!(revents & POLLOUT))
            return;
    }
}

void SocketTransport::write(const unsigned char* data, std::size_t len, std::size_t& done,
                            line::Deadline& deadline) {
    send(data, len, done, deadline);
}

bool SocketTransport::drain(line::Deadline&) { return true; }

Transport::Input SocketTransport::wait(line::Nanos deadline, line::Nanos now) {
    if (closedByPeer)
        return Input::HangUp;
    short revents = line::wait(fd_.get(), POLLIN, deadline, name_.c_str(), now);
    if (revents == 0)
        return Input::None;
    if ((revents & POLLHUP) && !(revents & POLLIN))
        return Input::HangUp;
    return Input::Ready;
}

std::size_t SocketTransport::receive(unsigned char* buffer, std::size_t len) {
    for (;;) {
        ssize_t n = ::recv(fd_.get(), buffer, len, MSG_DONTWAIT);
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n == 0) {
            closedByPeer = len > 0;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        fail();
    }
}

std::size_t SocketTransport::read(unsigned char* buffer, std::size_t len) { return receive(buffer, len); }

bool SocketTransport::hungUp() { return closedByPeer; }

void SocketTransport::discardInput() {
    unsigned char scrap[512];
    while (receive(scrap, sizeof scrap) == sizeof scrap) {
    }
}

void SocketTransport::abandon() { fd_.close(); }
