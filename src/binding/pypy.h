// What the module does differently under PyPy, whose emulation of the C API
// differs from CPython's in a few places.  Its Python side is the private
// module _pytavik_pypy, installed beside the extension.
#pragma once

#include <pybind11/pybind11.h>

#ifdef PYPY_VERSION

#include "device.h"

namespace pypy {

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// PyPy gives method descriptors made in C no docstring: there a method is a
// function in an instancemethod, as pybind11 makes them, and self comes
// first among the arguments.
template <FastMethod F>
PyObject* unbound(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "a method of 'pytavik.RS485' called without its object");
        return nullptr;
    }
    return F(args[0], args + 1, nargs - 1, kwnames);
}

// The method that definition (of an entry point made by unbound) makes.
pybind11::object method(PyMethodDef* definition);

// readData's result for a frame: one bytes object of native 16-bit items,
// the tag, the frame number's low and high halves, then the samples; the
// tuple and the array are made in Python (_pytavik_pypy).  Every object made
// in C costs a proxy that PyPy's collector frees late, and an array filled
// through its buffer from C keeps memory for good on every export.
PyObject* frame_result(const rs485::Frame& frame, const unsigned short* samples);

// Runs the Python signal handlers that are due: PyPy runs them only when
// Python code runs, not when C asks.
void run_pending_handlers();

// Finishes the class as PyPy needs it, from _pytavik_pypy.
void finish_class(pybind11::class_<rs485>& cls);

}  // namespace pypy

#endif
