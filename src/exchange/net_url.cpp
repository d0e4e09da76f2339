/*
 * Splits a network line's URL into scheme, host and port. The prefix picks the scheme, the host
 * ends at its closing bracket or at the last colon, and what follows that colon must be a port
 * number. Anything else throws std::invalid_argument naming the URL and, once the scheme is known,
 * the form expected.
 */
#include "net_url.h"

#include <stdexcept>

namespace net {

namespace {

constexpr const char raw_prefix[] = "socket://";
constexpr const char rfc2217_prefix[] = "rfc2217://";

bool starts_with(const std::string& s, const char* prefix, std::size_t len) {
    return s.compare(0, len, prefix) == 0;
}

[[noreturn]] void malformed(const std::string& name, const std::string& what) {
    throw std::invalid_argument(name + ": " + what + " (expected " +
                                name.substr(0, name.find("://") + 3) + "HOST:PORT)");
}

}  // namespace

bool is_url(const std::string& name) {
    return starts_with(name, raw_prefix, sizeof raw_prefix - 1) ||
           starts_with(name, rfc2217_prefix, sizeof rfc2217_prefix - 1);
}

Url parse_url(const std::string& name) {
    Url url;
    std::string rest;
    if (starts_with(name, raw_prefix, sizeof raw_prefix - 1)) {
        url.scheme = Scheme::raw;
        rest = name.substr(sizeof raw_prefix - 1);
    } else if (starts_with(name, rfc2217_prefix, sizeof rfc2217_prefix - 1)) {
        url.scheme = Scheme::rfc2217;
        rest = name.substr(sizeof rfc2217_prefix - 1);
    } else {
        throw std::invalid_argument(name + ": not a socket:// or rfc2217:// URL");
    }
    std::string::size_type colon;
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos)
            malformed(name, "no ']' after the IPv6 address");
        url.host = rest.substr(1, close - 1);
        // Brackets are for IPv6 addresses alone, so a host such as [box], without a colon, is
        // refused.
        if (url.host.find(':') == std::string::npos)
            malformed(name, "not an IPv6 address in brackets");
        if (close + 1 >= rest.size() || rest[close + 1] != ':')
            malformed(name, "no port");
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos)
            malformed(name, "no port");
        url.host = rest.substr(0, colon);
        // The split was at the last colon, so ::1:4000 gives the host ::1; a colon left in it
        // means an unbracketed IPv6 address, whose port would be ambiguous.
        if (url.host.find(':') != std::string::npos)
            malformed(name, "an IPv6 address must be in brackets");
    }
    if (url.host.empty())
        malformed(name, "no host");
    if (url.host.find_first_of("/?#@ \t") != std::string::npos)
        malformed(name, "not a host name");
    url.port = rest.substr(colon + 1);
    // Length and digits are checked before std::stol runs, so it can neither overflow nor meet
    // text: 99999 passes both and fails the range, while 4000/ fails on the slash.
    if (url.port.empty() || url.port.size() > 5 ||
        url.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(url.port) < 1 || std::stol(url.port) > 65535)
        malformed(name, "the port must be a number from 1 to 65535");
    return url;
}

}  // namespace net
