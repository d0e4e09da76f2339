/*
 * Opens a TCP connection under one deadline that the name lookup and the connection attempts
 * share. connect_tcp() walks the resolved addresses in order; attempt() tries one and hands a
 * failed connect back as an errno, so that the next address can follow. The first socket to
 * connect is returned, otherwise the most telling error is thrown. connection_lost() only builds
 * its exception; throwing it is up to the caller.
 */
#include "tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "errors.h"
#include "line_io.h"
#include "name_lookup.h"

namespace net {

namespace {

[[noreturn]] void fail(int error, const std::string& name) {
    throw link_error::ErrFatal(std::strerror(error), error, name);
}

void set_option(int fd, int level, int option, int value, const std::string& name) {
    if (::setsockopt(fd, level, option, &value, sizeof value) < 0)
        fail(errno, name);
}

// One attempt at one address; the connected socket, or none (-1) with error set.
Descriptor attempt(const struct addrinfo* a, line::Nanos deadline, const std::string& name, int& error) {
    Descriptor none(-1);
    Descriptor fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
        error = errno;
        return none;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) < 0) {
        // On a non-blocking socket EINPROGRESS means the handshake is under way; other errors are
        // final for this address.
        if (errno != EINPROGRESS) {
            error = errno;
            return none;
        }
        short events = line::wait(fd.get(), POLLOUT, deadline, name.c_str());
        if (events == 0) {
            error = ETIMEDOUT;
            return none;
        }
        socklen_t size = sizeof error;
        // Becoming writable only says that the attempt is over. SO_ERROR tells how: 0 when
        // connected, ECONNREFUSED for example when refused.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) < 0)
            error = errno;
        if (error != 0)
            return none;
    }
    // A failure to set an option throws from here and so ends connect_tcp() too, without a try at
    // the next address. With the KeepAlive values a silent peer is noticed after 5 + 3 * 2 = 11
    // seconds.
    set_option(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1, name);
    set_option(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1, name);
    set_option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, KeepAlive::idle_s, name);
    set_option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, KeepAlive::interval_s, name);
    set_option(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, KeepAlive::count, name);
    set_option(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(KeepAlive::user_timeout_ms), name);
    return fd;
}

// Whether an attempt failed only because this host has no such address
// family configured (an IPv6 address where IPv6 is off): another address's
// failure says more.
bool family_missing(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL; }

}  // namespace

Descriptor connect_tcp(const Url& url, const std::string& name, int timeout_ms) {
    const line::Nanos deadline = line::now() + static_cast<line::Nanos>(timeout_ms) * line::ms;
    Addresses addresses = resolve(url.host, url.port, name, deadline, timeout_ms);
    int error = 0;
    for (const struct addrinfo* a = addresses.first(); a; a = a->ai_next) {
        int failed = 0;
        Descriptor fd = attempt(a, deadline, name, failed);
        if (fd.get() >= 0)
            return fd;
        if (failed == ECONNRESET)
            throw connection_lost(failed, name, true);
        // The latest failure wins, unless it is a missing family: ECONNREFUSED followed by
        // EADDRNOTAVAIL stays ECONNREFUSED, while in the other order ECONNREFUSED replaces
        // EADDRNOTAVAIL.
        if (error == 0 || !family_missing(failed))
            error = failed;
        if (line::now() >= deadline)
            break;
    }
    // error is still 0 only if there was no address to try.
    fail(error != 0 ? error : EHOSTUNREACH, name);
}

link_error::ErrDisconnected connection_lost(int error, const std::string& name, bool opening) {
    std::string what;
    if (error == ETIMEDOUT) {
        what = "The server no longer answers: the connection timed out";
    } else {
        what = error == ECONNRESET ? "The server reset the connection" : "The server closed the connection";
        if (opening)
            what += " during the opening: the port may still be in use";
    }
    return link_error::ErrDisconnected(what, error, name);
}

}  // namespace net
