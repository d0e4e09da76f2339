// readData's wait for a stream frame, with Python's signal handlers served
// while it waits.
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
    Frame frame;
    Unlocked nogil;
    std::lock_guard<std::recursive_mutex> guard(mutex);
    SlipLink* line = &open();
    struct Reading {
        rs485& x;
        ~Reading() {
            if (--x.reading == 0)
                x.doomed.reset();
        }
    } reading_{*this};
    ++reading;
    // Python's signal handlers run on this thread while the core waits.  It
    // holds the object's lock, so a handler that uses the object (reads its
    // trace, closes it) takes the lock again instead of waiting for it
    // forever; a handler that closed it ends the wait.
    auto serve = [&] {
        nogil.locked(serve_signals);
        return static_cast<bool>(link);
    };
    StreamWait::Frame got = line->readData(timeout, samples, capacity, StreamWait::Hook(serve));
    if (got.result == StreamWait::Result::Stopped)
        open();
    if (got.result == StreamWait::Result::Frame) {
        frame.read = true;
        frame.tag = got.tag;
        frame.number = got.number;
        frame.count = got.count;
    }
    return frame;
}
