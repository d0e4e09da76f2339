#include "name_lookup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "errors.h"

namespace net {

// One lookup, shared by the opening that waits for it and the thread that
// makes it: whichever lets go last frees it, and what it found.
struct Lookup {
    Lookup(std::string host, std::string port) : host(std::move(host)), port(std::move(port)) {}
    ~Lookup() {
        if (result)
            ::freeaddrinfo(result);
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    const std::string host;
    const std::string port;
    std::mutex mutex;
    std::condition_variable finished;
    // Under mutex:
    bool done = false;
    int status = 0;  // getaddrinfo's
    int error = 0;   // errno, for EAI_SYSTEM
    struct addrinfo* result = nullptr;
};

namespace {

std::atomic<int> running{0};

// The lookup's thread: asks the resolver, hands over what it found, lets go.
void look_up(std::shared_ptr<Lookup> lookup) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it hides ::1 on a host whose only IPv6 address is
    // the loopback's, and asking again without it would be a second lookup.
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* result = nullptr;
    int status = ::getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), &hints, &result);
    int error = errno;
    {
        std::lock_guard<std::mutex> guard(lookup->mutex);
        lookup->done = true;
        lookup->status = status;
        lookup->error = error;
        lookup->result = result;
    }
    lookup->finished.notify_all();
    lookup.reset();
    running.fetch_sub(1, std::memory_order_acq_rel);
}

// Starts the lookup's thread with every signal blocked: the process's
// signals are for its own threads.
void start(const std::shared_ptr<Lookup>& lookup, const std::string& name) {
    sigset_t all, former;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &former);
    running.fetch_add(1, std::memory_order_acq_rel);
    int error = 0;
    try {
        std::thread(look_up, lookup).detach();
    } catch (const std::system_error& e) {
        running.fetch_sub(1, std::memory_order_acq_rel);
        error = e.code().value();
    }
    ::pthread_sigmask(SIG_SETMASK, &former, nullptr);
    if (error != 0)
        throw link_error::ErrFatal(std::strerror(error), error, name);
}

std::string seconds(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

}  // namespace

Addresses::Addresses(std::shared_ptr<Lookup> lookup) : lookup_(std::move(lookup)) {}

const struct addrinfo* Addresses::first() const { return lookup_->result; }

Addresses resolve(const std::string& host, const std::string& port, const std::string& name,
                  line::Nanos deadline, int timeout_ms) {
    auto lookup = std::make_shared<Lookup>(host, port);
    start(lookup, name);
    std::unique_lock<std::mutex> lock(lookup->mutex);
    const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(deadline)};
    if (!lookup->finished.wait_until(lock, until, [&] { return lookup->done; }))
        throw link_error::ErrFatal("Cannot resolve " + host + ": the name lookup did not finish within " +
                                       seconds(timeout_ms),
                                   ETIMEDOUT, name);
    if (lookup->status == EAI_SYSTEM)
        throw link_error::ErrFatal(std::strerror(lookup->error), lookup->error, name);
    if (lookup->status != 0)
        throw link_error::ErrFatal("Cannot resolve " + host + ": " + ::gai_strerror(lookup->status), 0, name);
    lock.unlock();
    return Addresses(std::move(lookup));
}

int lookups_running() { return running.load(std::memory_order_acquire); }

}  // namespace net
