// readData's wait for a stream frame, with Python's signal handlers served
// while it waits.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "device.h"
#include "errors.h"
#include "pypy.h"

namespace {

// Runs the Python signal handlers that are due; raises what they raise.
void serve_signals() {
    if (PyErr_CheckSignals() != 0)
        throw pybind11::error_already_set();
#ifdef PYPY_VERSION
    pypy::run_pending_handlers();
#endif
}

}  // namespace

rs485::Frame rs485::readData(double timeout, unsigned short* samples, unsigned long capacity) {
    refuse_if_inherited();
    if (!(timeout >= 0))
        throw std::invalid_argument("timeout must be a non-negative number of seconds");
    using clock = std::chrono::steady_clock;
    // Python's signal handlers run at least this often while the call waits.
    constexpr auto signal_interval = std::chrono::milliseconds(50);
    constexpr unsigned int no_tag = ~0u;
    Frame frame;
    unsigned int tag = no_tag, number = 0;
    Unlocked nogil;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // The clock is read only when no frame is there at once.
    clock::time_point deadline, served;
    for (bool first = true;; first = false) {
        BaseRS485& l = open();  // again after the signal handlers: they may have closed it
        int count = l.readData(tag, number, samples, capacity);
        if (count == signal_code::EER)
            throw BaseRS485::ErrSignal(count);
        if (tag != no_tag) {
            frame.read = true;
            frame.tag = tag;
            frame.number = number;
            frame.count = count;
            return frame;
        }
        auto now = clock::now();
        if (first) {
            deadline = now + std::chrono::duration_cast<clock::duration>(
                                 std::chrono::duration<double>(std::min(timeout, 1e9)));
            served = now;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0)
            return frame;
        bool input = l.waitInput(static_cast<int>(std::min<long long>(left.count(), signal_interval.count())));
        if (!input || clock::now() - served >= signal_interval) {
            // The handlers run on this thread, which holds the object's
            // lock: a handler that uses the object (reads its trace, closes
            // it) takes the lock again instead of waiting for it forever.
            nogil.locked(serve_signals);
            served = clock::now();
        }
    }
}
