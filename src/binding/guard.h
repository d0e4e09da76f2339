// The guard around every entry point of the device methods: what a method's
// body throws becomes the Python error it stands for (errors.h), and the
// entry point returns nullptr with that error set.
#pragma once

#include <cxxabi.h>

#include <pybind11/pybind11.h>

#include "errors.h"

// A method of the fast calling convention: (self, arguments, their count,
// the keywords' names).
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Body behind the guard, as the entry point the class holds.
template <FastMethod Body>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        return Body(self, args, nargs, kwnames);
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter is ending this thread: see Unlocked
    } catch (...) {
        return raise_current();
    }
}
