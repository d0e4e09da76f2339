/*
 * Opens a network line in a fixed order: the URL is parsed, the options and rate are checked, the
 * TCP connection is made, and the transport that suits the scheme takes over the descriptor. The
 * finished transport goes to SlipLink, which runs the protocol over it. A bad argument therefore
 * throws before any connection is attempted.
 */
#include "net_link.h"

#include <cmath>
#include <stdexcept>

#include "errors.h"
#include "socket_transport.h"
#include "tcp_connect.h"
#include "telnet_transport.h"
#include "terminal.h"

namespace {

std::unique_ptr<Transport> open_transport(const net::Url& url, const std::string& name, int kbps,
                                          const LinkOptions& options) {
    RS485NetImpl::check(options);
    SlipLink::check(options);
    const int rate = TerminalTransport::line_rate(kbps);
    if (rate == 0)
        throw link_error::ErrFatal("Unsupported exchange rate", 0, name);
    // Rounded up, so that a tiny time does not become 0: 0.0002 s gives 1 ms, 3.0 s gives 3000.
    const int ms = static_cast<int>(std::ceil(options.connectTimeout * 1000.0));
    // Taken before connecting, so that the Telnet set-up gets only what the connection leaves of
    // the same time.
    const line::Nanos deadline = line::now() + static_cast<line::Nanos>(ms) * line::ms;
    Descriptor fd = net::connect_tcp(url, name, ms);
    if (url.scheme == net::Scheme::raw)
        return std::make_unique<SocketTransport>(std::move(fd), name, rate);
    return std::make_unique<TelnetTransport>(std::move(fd), name, rate, deadline);
}

}  // namespace

void RS485NetImpl::check(const LinkOptions& options) {
    if (options.lowLatency)
        throw std::invalid_argument("lowLatency has no meaning on a network line");
    if (options.exclusive)
        throw std::invalid_argument("exclusive has no meaning on a network line");
    if (options.rs485)
        throw std::invalid_argument("rs485 has no meaning on a network line");
    if (options.reconnect)
        throw std::invalid_argument("reconnect is not available on a network line");
    // Written as negated comparisons so that NaN, for which every comparison is false, is refused
    // too.
    if (!(options.connectTimeout > 0) || !(options.connectTimeout <= LinkOptions::max_connect_timeout))
        throw std::invalid_argument("connectTimeout must be above 0 and at most " +
                                    std::to_string(static_cast<int>(LinkOptions::max_connect_timeout)) +
                                    " seconds");
}

RS485NetImpl::RS485NetImpl(const std::string& url, int kbps, const LinkOptions& options)
    : RS485NetImpl(net::parse_url(url), url, kbps, options) {}

RS485NetImpl::RS485NetImpl(const net::Url& url, const std::string& name, int kbps, const LinkOptions& options)
    : SlipLink(open_transport(url, name, kbps, options), options), scheme_(url.scheme) {}

std::string RS485NetImpl::protocol() { return scheme_ == net::Scheme::raw ? "SLIP/TCP" : "SLIP/RFC2217"; }
