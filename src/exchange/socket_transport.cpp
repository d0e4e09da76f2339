/*
 * Moves bytes over a connected stream socket with calls that do not block: sending and receiving
 * pass MSG_DONTWAIT, and waiting is left to line::wait() with a deadline. receive() notes the end
 * of the stream in closedByPeer, which wait() and hungUp() then report. Failed system calls go
 * through fail(), which sorts lost connections from other errors. Once end() has stored an error,
 * the operations that start with usable() throw it before they touch the descriptor.
 */
#include "socket_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "line_io.h"
#include "tcp_connect.h"

SocketTransport::SocketTransport(Descriptor fd, std::string name, int rate)
    : fd_(std::move(fd)), name_(std::move(name)), rate_(rate) {}

void SocketTransport::fail() const { fail(errno); }

void SocketTransport::fail(int error) const {
    if (error == ECONNRESET || error == EPIPE || error == ETIMEDOUT)
        throw disconnection(error);
    throw link_error::ErrFatal(std::strerror(error), error, name_);
}

// A reset, a broken pipe and an orderly close are one event for the caller:
// the connection has gone, whichever way the server ended it and whether a
// read or a send found out.
link_error::ErrDisconnected SocketTransport::disconnection(int error) const {
    return net::connection_lost(error, name_, opening);
}

void SocketTransport::end(const link_error::ErrFatal& error) {
    fd_.close();
    ended.emplace(error);
    throw error;
}

int SocketTransport::pendingError() const {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) < 0)
        fail();
    return error;
}

void SocketTransport::quickAck() {
    const int on = 1;
    if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) < 0)
        fail();
}

std::size_t SocketTransport::sendNow(const unsigned char* data, std::size_t len) {
    usable();
    std::size_t done = 0;
    while (done < len) {
        // Without MSG_NOSIGNAL a send on a closed connection raises SIGPIPE, which by default ends
        // the process; with it the loss arrives as EPIPE and fail() can report it.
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
        // done moves on after each partial send: if the socket takes 60 of 100 bytes, the next
        // round starts at data + 60 with 40 left.
        done += sendNow(data + done, len - done);
        if (done == len)
            break;
        // The socket's buffer is full: the server does not take our bytes.
        short revents = line::wait(fd_.get(), POLLOUT, deadline.at(), name_.c_str());
        if (revents & (POLLERR | POLLHUP)) {
            // Reading SO_ERROR also clears it, so it is fetched once and kept. A hang-up with no
            // error pending is turned into EPIPE, which fail() reports as a disconnection.
            int error = pendingError();
            fail(error ? error : EPIPE);
        }
        // The wait ended without room in the socket. This returns rather than throws, so the
        // caller has to compare done with len to learn whether all went out.
        if (!(revents & POLLOUT))
            return;
    }
    quickAck();
}

void SocketTransport::write(const unsigned char* data, std::size_t len, std::size_t& done,
                            line::Deadline& deadline) {
    send(data, len, done, deadline);
}

bool SocketTransport::drain(line::Deadline&) { return true; }

Transport::Input SocketTransport::wait(line::Nanos deadline, line::Nanos now) {
    usable();
    // Checked before polling, because a socket at the end of its stream always polls as readable
    // and would be taken for one with input.
    if (closedByPeer)
        return Input::HangUp;
    short revents = line::wait(fd_.get(), POLLIN, deadline, name_.c_str(), now);
    if (revents == 0)
        return Input::None;
    // What came before a reset is read first; the read then reports it.
    if (revents & POLLIN)
        return Input::Ready;
    if (revents & POLLERR) {
        if (int error = pendingError())
            fail(error);
    }
    return revents & POLLHUP ? Input::HangUp : Input::Ready;
}

std::size_t SocketTransport::receive(unsigned char* buffer, std::size_t len) {
    usable();
    for (;;) {
        ssize_t n = ::recv(fd_.get(), buffer, len, MSG_DONTWAIT);
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n == 0) {
            // A request for zero bytes returns 0 as well, so only a receive with room in the
            // buffer proves the end of the stream.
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

std::size_t SocketTransport::queued() {
    usable();
    int count = 0;
    if (::ioctl(fd_.get(), FIONREAD, &count) < 0)
        fail();
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// What keeps coming while we read is not stale yet: a server that floods
// cannot hold the call here.
void SocketTransport::discardInput() {
    unsigned char scrap[4096];
    // The count is taken once: with 5000 bytes queued, this reads 4096 and then 904 at most, and
    // stops even if more has come in.
    for (std::size_t left = queued(); left > 0;) {
        std::size_t n = receive(scrap, std::min(left, sizeof scrap));
        if (n == 0)
            break;
        left -= n;
    }
}

line::Nanos SocketTransport::roundTrip() {
    usable();
    struct tcp_info info;
    socklen_t size = sizeof info;
    std::memset(&info, 0, sizeof info);
    if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) < 0)
        fail();
    // The kernel gives both figures in microseconds, hence the factor 1000: 2000 us with a
    // variation of 500 us gives (2000 + 4 * 500) * 1000 = 4,000,000 ns.
    return (static_cast<line::Nanos>(info.tcpi_rtt) + 4 * static_cast<line::Nanos>(info.tcpi_rttvar)) * 1000;
}

void SocketTransport::abandon() { fd_.close(); }
