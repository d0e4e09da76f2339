// Opening a TCP connection to a serial device server.
#pragma once

#include <string>

#include "descriptor.h"
#include "errors.h"
#include "net_url.h"

namespace net {

// Keep-alive of a connection: a peer that stops answering (unplugged, its
// host gone) is noticed after idle + count * interval seconds without
// traffic, and unacknowledged data are given up after user_timeout_ms.
struct KeepAlive {
    static constexpr int idle_s = 5;
    static constexpr int interval_s = 2;
    static constexpr int count = 3;
    static constexpr unsigned user_timeout_ms = 10000;
};

// Connects to url's host and port within timeout_ms, trying each address the
// host has in turn, and returns the connected socket: non-blocking, with
// TCP_NODELAY and keep-alive.  Refused, unreachable and timed-out connections
// throw ErrFatal with the errno and name (the URL as the caller gave it); one
// that the server resets as soon as it has accepted it ErrDisconnected.  A
// host name is looked up once, within the same time (name_lookup.h).
Descriptor connect_tcp(const Url& url, const std::string& name, int timeout_ms);

// The end of a connection, for the caller: the server closed it (error 0,
// or EPIPE once a send found out) or reset it (ECONNRESET), or it timed out
// (ETIMEDOUT: the server no longer answers).  An end while the port is being
// opened may be a server that turns clients away while an earlier one holds
// its port: the message says so.
link_error::ErrDisconnected connection_lost(int error, const std::string& name, bool opening);

}  // namespace net
