// Network lines named by URL: socket://HOST:PORT (raw TCP) and
// rfc2217://HOST:PORT (Telnet with the COM-PORT-OPTION).  HOST is a name, an
// IPv4 address or an IPv6 address in brackets.
#pragma once

#include <string>

namespace net {

enum class Scheme { raw, rfc2217 };

struct Url {
    Scheme scheme = Scheme::raw;
    std::string host;  // without the brackets of an IPv6 address
    std::string port;  // decimal, 1 to 65535
};

// Whether name starts with one of the schemes: such a name is a URL, never a
// path.
bool is_url(const std::string& name);

// Reads a URL; throws std::invalid_argument, saying what is wrong, for a
// name with a scheme that is not HOST:PORT behind it.
Url parse_url(const std::string& name);

}  // namespace net
