// The link to a bus behind a serial device server: the protocol over a TCP
// connection, raw (socket://HOST:PORT) or Telnet with the COM-PORT-OPTION
// (rfc2217://HOST:PORT).
#pragma once

#include <memory>
#include <string>

#include "net_url.h"
#include "slip_link.h"

class RS485NetImpl : public SlipLink {
public:
    // Connects to url (as net::is_url reads it) within options.connectTimeout
    // and opens the line at the rate kbps selects.  The rate is refused as on
    // a terminal; lowLatency and exclusive, which mean nothing on a network
    // line, throw std::invalid_argument before anything is opened.
    RS485NetImpl(const std::string& url, int kbps, const LinkOptions& options);

    // "SLIP/TCP" or "SLIP/RFC2217".
    std::string protocol() override;

    net::Scheme scheme() const { return scheme_; }

    // Throws std::invalid_argument when an option has no meaning on a
    // network line.
    static void check(const LinkOptions& options);

private:
    RS485NetImpl(const net::Url& url, const std::string& name, int kbps, const LinkOptions& options);

    net::Scheme scheme_;
};
