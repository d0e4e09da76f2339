#include "device.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace {

// The objects of this process, for the fork handlers and for close_all.
// Changed only by constructors and destructors, never while a fork is under
// way (the fork handlers hold the lock across it).
std::mutex registry_lock;
std::vector<rs485*>& registry() {
    static std::vector<rs485*> objects;
    return objects;
}

// Every link the factory makes speaks the protocol of SlipLink, over a
// terminal or a network line.
std::unique_ptr<SlipLink> slip_link(std::unique_ptr<BaseRS485> made) {
    return std::unique_ptr<SlipLink>(static_cast<SlipLink*>(made.release()));
}

}  // namespace

std::atomic<unsigned> rs485::forks{0};

rs485::rs485(const std::string& filename, int baudrate, const LinkOptions& options, bool urls)
    : link(slip_link(RS485ImplFactory(filename, baudrate, options, urls).create())),
      path(filename), bitrate(RS485TTYImpl::line_rate(baudrate)),
      born(forks.load(std::memory_order_acquire)) {
    static std::once_flag watching;
    std::call_once(watching, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
    std::lock_guard<std::mutex> guard(registry_lock);
    registry().push_back(this);
}

rs485::~rs485() {
    std::lock_guard<std::mutex> guard(registry_lock);
    auto& objects = registry();
    objects.erase(std::remove(objects.begin(), objects.end(), this), objects.end());
}

void rs485::fork_prepare() { registry_lock.lock(); }

void rs485::fork_parent() { registry_lock.unlock(); }

// Runs in the child, the only thread there: no lock but the registry's
// (taken by fork_prepare on this very thread) and nothing but close(2).
void rs485::fork_child() {
    forks.fetch_add(1, std::memory_order_acq_rel);
    for (rs485* x : registry())
        x->abandon();
    registry_lock.unlock();
}

void rs485::abandon() {
    if (link)
        link->abandon();
}

void rs485::refuse_if_inherited() const {
    if (inherited())
        throw BaseRS485::ErrFatal("Port " + path +
                                      " belongs to the parent process: an RS485 object inherited through "
                                      "fork() cannot be used in the child; open the port again there",
                                  0, path);
}

void rs485::close() {
    // In a child the object is closed already, as far as it is concerned.
    if (inherited())
        return;
    Unlocked nogil;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    close_locked();
}

void rs485::close_locked() {
    if (!link)
        return;
    closed.timeout = link->timeout();
    closed.echo = link->echo();
    closed.matchReply = link->matchReply();
    closed.streamTags = link->streamTags();
    closed.trace = link->logstr;
    closed.sentCount = link->sentCount;
    closed.failCount = link->failCount;
    closed.strayCount = link->strayCount;
    closed.overrunCount = link->overrunCount;
    closed.reconnect = link->reconnect();
    closed.reopenCount = link->reopenCount();
    // Restores the settings, gives up the claim and closes the descriptor;
    // while readData's wait runs (a signal handler closes the object), once
    // the wait returns.
    if (reading > 0)
        doomed = std::move(link);
    else
        link.reset();
}

void rs485::close_all() {
    std::lock_guard<std::mutex> guard(registry_lock);
    for (rs485* x : registry()) {
        if (x->inherited() || !x->mutex.try_lock())
            continue;
        std::lock_guard<std::recursive_mutex> held(x->mutex, std::adopt_lock);
        x->close_locked();
    }
}

rs485::Summary rs485::summary() {
    if (inherited())  // nothing else runs in the child: no lock to take
        return {path, bitrate, link ? link->timeout() : closed.timeout, false};
    Unlocked nogil;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return {path, bitrate, link ? link->timeout() : closed.timeout, static_cast<bool>(link)};
}
