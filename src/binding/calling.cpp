/*
 * Turns the Python objects handed to a call into plain C++ values, or leaves a Python error set.
 * self_of answers failure with null and the converters with false, so a caller can return to the
 * interpreter at once. The number converters replace the interpreter's own error with one that
 * names the parameter and the accepted kind; a buffer's error passes through unchanged.
 */
#include "calling.h"

#include "errors.h"

PyTypeObject* rs485_type = nullptr;
pybind11::detail::type_info* rs485_info = nullptr;

const char* const never_initialised = "Port is not open: the RS485 object was never initialised";

rs485* self_of(PyObject* self) {
    if (!is_rs485(self)) {
        PyErr_Format(PyExc_TypeError, "a method of 'pytavik.RS485' called on a '%.200s' object",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    rs485* x = object_of(self);
    if (!x)
        raise_fatal(BaseRS485::ErrFatal(never_initialised));
    return x;
}

bool integer(const char* method, const char* name, PyObject* o, long long low, long long high, long long& out) {
    long long value = 0;
    bool good = false;
    PyObject* shown = nullptr;  // an int out of range, as str() writes it
    if (!PyFloat_Check(o) && (PyLong_Check(o) || PyIndex_Check(o))) {
        PyObject* number = PyLong_Check(o) ? (Py_INCREF(o), o) : PyNumber_Index(o);
        if (number) {
            // Not PyLong_AsLongLongAndOverflow: under PyPy it makes objects
            // on every call.  Too large a value raises OverflowError here.
            static_assert(sizeof(long long) == 8, "64-bit values");
            value = sizeof(long) == 8 ? PyLong_AsLong(number) : PyLong_AsLongLong(number);
            // -1 is both a valid value and the error mark, so only a pending exception tells them
            // apart.
            good = !(value == -1 && PyErr_Occurred()) && value >= low && value <= high;
            if (!good) {
                // The overflow error must go before str() runs, which may not be called with an
                // exception pending.
                PyErr_Clear();
                shown = PyObject_Str(number);
            }
            Py_DECREF(number);
        }
        // Drops an error from __index__ or str(); the message then falls back to the type name.
        if (!good)
            PyErr_Clear();
    }
    if (!good) {
        if (shown) {
            PyErr_Format(PyExc_TypeError, "%s(): %s must be an int from %lld to %lld, not %U", method, name, low,
                         high, shown);
            Py_DECREF(shown);
        } else {
            PyErr_Format(PyExc_TypeError, "%s(): %s must be an int from %lld to %lld, not %.200s", method, name,
                         low, high, Py_TYPE(o)->tp_name);
        }
        return false;
    }
    out = value;
    return true;
}

bool seconds_of(const char* what, PyObject* o, double& out) {
    out = PyFloat_Check(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    if (!(out == -1.0 && PyErr_Occurred()))
        return true;
    // The kind of error has to be read before it is cleared.
    const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError);
    PyErr_Clear();
    if (too_large)
        PyErr_Format(PyExc_OverflowError, "%s takes a number of seconds (float); this %.200s is too large for one",
                     what, Py_TYPE(o)->tp_name);
    else
        PyErr_Format(PyExc_TypeError, "%s takes a number of seconds (float), not %.200s", what,
                     Py_TYPE(o)->tp_name);
    return false;
}

bool buffer_content(PyObject* o, unsigned char* room, std::size_t capacity, std::size_t& size) {
    Py_buffer view;
    // Strided and read-only views are accepted, since no writable buffer is requested.
    if (PyObject_GetBuffer(o, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
        return false;
    struct Release {
        Py_buffer& view;
        ~Release() { PyBuffer_Release(&view); }
    } release{view};
    size = static_cast<std::size_t>(view.len);
    // Oversized content also returns true, with room untouched: 300 bytes for a capacity of 256
    // give size 300, so the caller must compare size with capacity before reading room.
    if (size > capacity || size == 0)
        return true;
    if (PyBuffer_IsContiguous(&view, 'C')) {
        std::memcpy(room, view.buf, size);
        return true;
    }
    // Gathers a strided view item by item: memoryview(b"abcdef")[::2] has size 3 and yields "ace".
    return PyBuffer_ToContiguous(room, &view, view.len, 'C') == 0;
}
