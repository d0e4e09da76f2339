// What the module does differently under PyPy, whose emulation of the C API
// differs from CPython's in a few places.  Its Python side is the private
// module _pytavik_pypy, installed beside the extension.
#pragma once

#include <pybind11/pybind11.h>

#ifdef PYPY_VERSION

#include "device.h"
#include "guard.h"

namespace pypy {

// Under PyPy every call into C allocates in the collector's nursery, and
// every object that C makes, or is handed for the first time, is a proxy in
// malloc'd memory that lives until the next minor collection.  PyPy sizes
// its nursery from the cache size that the processor reports: on machines
// that report a large one, hundreds of MiB, and a loop of calls grows the
// process by as much again before its first collection.  Every
// calls_per_turn calls of the device methods, _pytavik_pypy.after_calls
// decides whether to run a collection step.
constexpr int calls_per_turn = 4096;
extern int calls_left;

// Counts one call whose result is result (nullptr with an error set) and
// returns the result, or nullptr with the error of after_calls when that
// failed (as a signal handler's error would replace the call's own).
PyObject* turn(PyObject* result);
inline PyObject* count_call(PyObject* result) { return --calls_left > 0 ? result : turn(result); }

// PyPy gives method descriptors made in C no docstring: there a method is a
// function in an instancemethod, as pybind11 makes them, and self comes
// first among the arguments.
template <FastMethod F>
PyObject* unbound(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "a method of 'pytavik.RS485' called without its object");
        return nullptr;
    }
    return count_call(F(args[0], args + 1, nargs - 1, kwnames));
}

// The method that definition (of an entry point made by unbound) makes.
pybind11::object method(PyMethodDef* definition);

// readData's result for a frame, for its Python side (_pytavik_pypy), which
// makes the tuple and the array: a memoryview of the process's frame slot,
// or while another thread's frame holds the slot a bytes object, both of
// native 16-bit items: the sample count plus one, the tag, the frame
// number's low and high halves, then the samples.  Every object made in C
// costs a proxy that PyPy's collector frees late, and an array filled
// through its buffer from C keeps memory for good on every export.
PyObject* frame_result(const rs485::Frame& frame, const unsigned short* samples);

// Runs the Python signal handlers that are due: PyPy runs them only when
// Python code runs, not when C asks.
void run_pending_handlers();

// Finishes the class as PyPy needs it, from _pytavik_pypy.
void finish_class(pybind11::class_<rs485>& cls);

}  // namespace pypy

#endif
