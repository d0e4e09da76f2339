/*
 * Checks how device names that are URLs are recognised and taken apart, and how a TCP connection
 * is made from the parts. The parsing tests need no network. The connecting ones run in a single
 * thread against loopback sockets and never call accept, because the kernel completes a handshake
 * as soon as the listen queue has room. They hand over the URL twice, parsed for the address and
 * as text for the path that an error carries.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange.h"
#include "net_url.h"
#include "tcp_connect.h"

namespace {

struct UrlCase {
    const char* name;
    net::Scheme scheme;
    const char* host;
    const char* port;
};

// A socket on 127.0.0.1 bound to a free port, listening with the given
// backlog unless backlog is negative.
struct Listener {
    // Port 0 in the address lets the kernel pick a free one; getsockname, which has to follow
    // bind, reads the choice back into a.
    explicit Listener(int backlog = 4) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size), 0);
        port = ntohs(a.sin_port);
        // Without listen the port is still taken, so no other program can start answering on it
        // while the test runs.
        if (backlog >= 0) {
            EXPECT_EQ(::listen(fd.get(), backlog), 0);
        }
    }
    std::string url() const { return "socket://127.0.0.1:" + std::to_string(port); }
    Descriptor fd;
    int port = 0;
};

// If getsockopt fails, the -1 stays in value, so a failed query cannot pass for an option that is
// switched on.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
}

}  // namespace

TEST(NetUrl, RecognisesOnlyTheTwoSchemes) {
    // A scheme with nothing after it still counts as a URL; saying what is missing is left to
    // parse_url.
    for (const char* s : {"socket://h:1", "rfc2217://h:1", "socket://", "rfc2217://x"})
        EXPECT_TRUE(net::is_url(s)) << s;
    // Near misses: one slash, a capital letter, another scheme, a prefix that is not at the start,
    // and no name.
    for (const char* s : {"/dev/ttyUSB0", "socket:/h:1", "Socket://h:1", "tcp://h:1", "./socket://h:1", ""})
        EXPECT_FALSE(net::is_url(s)) << s;
}

TEST(NetUrl, ReadsHostAndPort) {
    // Brackets are dropped from an IPv6 host but its zone stays: [fe80::1%eth0] gives
    // fe80::1%eth0. Ports 1 and 65535 are the two ends of the range.
    const UrlCase cases[] = {
        {"socket://127.0.0.1:4001", net::Scheme::raw, "127.0.0.1", "4001"},
        {"rfc2217://bus-server.example:2217", net::Scheme::rfc2217, "bus-server.example", "2217"},
        {"socket://[::1]:5000", net::Scheme::raw, "::1", "5000"},
        {"rfc2217://[fe80::1%eth0]:1", net::Scheme::rfc2217, "fe80::1%eth0", "1"},
        {"socket://localhost:65535", net::Scheme::raw, "localhost", "65535"},
    };
    for (const UrlCase& c : cases) {
        net::Url u = net::parse_url(c.name);
        EXPECT_EQ(u.scheme, c.scheme) << c.name;
        EXPECT_EQ(u.host, c.host) << c.name;
        EXPECT_EQ(u.port, c.port) << c.name;
    }
}

TEST(NetUrl, MalformedUrlsSayWhat) {
    // The second string is only a part of the expected message, enough to tell one complaint from
    // another.
    const std::pair<const char*, const char*> cases[] = {
        {"socket://host", "no port"},
        {"socket://", "no port"},
        {"socket://:80", "no host"},
        {"socket://host:0", "1 to 65535"},
        {"socket://host:65536", "1 to 65535"},
        {"socket://host:123456", "1 to 65535"},
        {"socket://host:8x", "1 to 65535"},
        {"socket://host:", "1 to 65535"},
        {"socket://::1:80", "brackets"},
        {"socket://[::1]80", "no port"},
        {"socket://[::1:80", "no ']'"},
        {"rfc2217://[127.0.0.1]:5", "not an IPv6 address"},
        {"socket://user@host:1", "not a host name"},
        {"socket://host/path:1", "not a host name"},
    };
    for (const auto& c : cases) {
        try {
            net::parse_url(c.first);
            ADD_FAILURE() << c.first << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << c.first << ": " << e.what();
            // rfind from position 0 matches only at the beginning, so this asks that the message
            // open with the URL as it was given.
            EXPECT_EQ(std::string(e.what()).rfind(c.first, 0), 0u) << e.what();
        }
    }
}

TEST(TcpConnect, ConnectsWithTheLineOptions) {
    Listener server;
    const std::string name = server.url();
    Descriptor fd = net::connect_tcp(net::parse_url(name), name, 3000);
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), net::KeepAlive::idle_s);
    EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), static_cast<int>(net::KeepAlive::user_timeout_ms));
}

TEST(TcpConnect, ReachesIPv6Loopback) {
    Descriptor server(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof a;
    // Either failure, of the socket or of the bind, means a machine without IPv6, which is no
    // fault of the connecting code.
    if (server.get() < 0 || ::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &size), 0);
    ASSERT_EQ(::listen(server.get(), 1), 0);
    const std::string name = "socket://[::1]:" + std::to_string(ntohs(a.sin6_port));
    Descriptor fd = net::connect_tcp(net::parse_url(name), name, 3000);
    EXPECT_GE(fd.get(), 0);
}

TEST(TcpConnect, RefusedCarriesErrnoAndTheUrl) {
    std::string name;
    {
        Listener closed(-1);  // bound, not listening: connections are refused
        name = "rfc2217://127.0.0.1:" + std::to_string(closed.port);
        try {
            net::connect_tcp(net::parse_url(name), name, 3000);
            FAIL() << "connected";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_EQ(e.error(), ECONNREFUSED);
            EXPECT_EQ(e.path(), name);
            EXPECT_STREQ(e.what(), "Connection refused");
        }
    }
}

// A server whose accept queue is full drops new connection requests: the
// connect runs into its deadline.
TEST(TcpConnect, ATimedOutConnectSaysSo) {
    // A backlog of 0 still admits a connection on Linux, so the first attempt may well succeed.
    // The loop keeps what it opens and tries up to eight times, until one attempt fails.
    Listener full(0);
    std::vector<Descriptor> queued;
    const std::string name = full.url();
    int error = 0;
    for (int i = 0; i < 8 && error == 0; ++i) {
        try {
            queued.push_back(net::connect_tcp(net::parse_url(name), name, 300));
        } catch (const BaseRS485::ErrFatal& e) {
            error = e.error();
            EXPECT_EQ(e.path(), name);
        }
    }
    // Had all eight attempts connected, error would still be 0 and the test would fail here.
    EXPECT_EQ(error, ETIMEDOUT);
}
