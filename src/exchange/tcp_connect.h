// Opening a TCP connection to a serial device server.
#pragma once

#include <string>

#include "net_url.h"
#include "descriptor.h"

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
// throw ErrFatal with the errno and name (the URL as the caller gave it).  A
// host name is looked up by the system's resolver, under its own time-outs.
Descriptor connect_tcp(const Url& url, const std::string& name, int timeout_ms);

}  // namespace net
