// Python objects made at their first use and kept for the life of the process.
#pragma once

#include <pybind11/pybind11.h>

// The object in slot, made by make() (which returns a pybind11::object) the
// first time.  Not a C++ function-local static: its guard would deadlock.
// make() may let go of the interpreter lock (an import does), and a second
// thread would then wait on the guard while holding the lock that the first
// waits for.  Here both may make one; the first to finish keeps it.
template <class Make>
pybind11::handle kept(PyObject*& slot, Make make) {
    if (!slot) {
        pybind11::object made = make();
        if (!slot)
            slot = made.release().ptr();
    }
    return slot;
}
