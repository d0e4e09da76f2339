// A server's name looked up within the opening's time, against a name server
// that never answers: a private network and mount namespace (root only)
// whose /etc/resolv.conf names 127.0.0.1, where a UDP socket is bound and
// never read.  The work runs in a child process made for it, which exits
// through exit(), so that the sanitizers' leak check runs there too.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "descriptor.h"
#include "exchange.h"
#include "name_lookup.h"
#include "timing.h"

namespace {

// The child's exit status when the namespace cannot be made here.
constexpr int cannot = 77;

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "cannot make a silent name server: %s: %s\n", what, std::strerror(errno));
    std::exit(cannot);
}

// Sets the namespace up in the child: the loopback up, resolv.conf bound to
// one that names 127.0.0.1 (one try of 3 s), and the silent socket,
// which stays open for the child's life.
void silent_name_server() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) < 0)
        give_up("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        give_up("mount --make-rprivate /");
    char conf[] = "/tmp/pytavik-resolv-XXXXXX";
    int fd = ::mkstemp(conf);
    const char text[] = "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
    if (fd < 0 || ::write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1))
        give_up("resolv.conf");
    ::close(fd);
    if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) < 0)
        give_up("mount --bind resolv.conf");
    ::unlink(conf);  // the mount keeps it

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq lo;
    std::memset(&lo, 0, sizeof lo);
    std::strcpy(lo.ifr_name, "lo");
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) < 0)
        give_up("the loopback's flags");
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &lo) < 0)
        give_up("the loopback up");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(53);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        give_up("bind 127.0.0.1:53");
}

// Runs work in a child where names cannot be looked up; the child's exit
// status (work's failures are its own lines on standard error).
template <class Work>
int in_silent_namespace(Work work) {
    pid_t child = ::fork();
    if (child == 0) {
        silent_name_server();
        std::exit(work());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#define CHECK(condition)                                                         \
    do {                                                                         \
        if (!(condition)) {                                                      \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            return 1;                                                            \
        }                                                                        \
    } while (0)

}  // namespace

// The opening ends at connectTimeout with ErrFatal naming the host; the next
// opening works at once, while the lookup given up still runs; and that
// lookup ends by itself and frees all it had (the sanitizers' leak check at
// the child's exit, and any use after free meanwhile).
TEST(NameLookup, ANameServerThatNeverAnswersEndsTheOpeningInTime) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private network namespace needs root";
    int status = in_silent_namespace([]() -> int {
        Descriptor server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        CHECK(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        CHECK(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &size) == 0);
        CHECK(::listen(server.get(), 4) == 0);
        const std::string port = std::to_string(ntohs(a.sin_port));

        LinkOptions options;
        options.connectTimeout = 0.3;
        const std::string name = "socket://no-such-host.example:4001";
        const line::Nanos start = line::now();
        try {
            RS485ImplFactory(name, 115, options).create();
            CHECK(!"opened");
        } catch (const BaseRS485::ErrFatal& e) {
            CHECK(std::string(e.what()) ==
                  "Cannot resolve no-such-host.example: the name lookup did not finish within 0.3 s");
            CHECK(e.error() == ETIMEDOUT);
            CHECK(e.path() == name);
        }
        const line::Nanos took = line::now() - start;
        std::fprintf(stderr, "the opening took %.3f s\n", took / 1e9);
        CHECK(took >= 300 * line::ms);
        CHECK(took < 2500 * line::ms);  // the resolver's own try lasts 3 s
        CHECK(net::lookups_running() == 1);

        for (const char* host : {"127.0.0.1", "localhost"}) {
            auto link = RS485ImplFactory(std::string("socket://") + host + ":" + port, 115, options).create();
            CHECK(link->protocol() == "SLIP/TCP");
        }
        for (int i = 0; i < 300 && net::lookups_running() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        CHECK(net::lookups_running() == 0);
        return 0;
    });
    if (status == cannot)
        GTEST_SKIP() << "no private network namespace here (see the lines above)";
    EXPECT_EQ(status, 0);
}
