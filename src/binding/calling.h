// The calling convention of the methods that talk to the devices: entry
// points of the interpreter's own fast convention (the arguments as an
// array, keywords by name), with the argument matching, the integer parsing,
// the kept int results and the buffer reading that pybind11 would otherwise
// do at a greater cost.  Under PyPy every object that crosses into C costs a
// proxy that its collector frees late, so these make as few objects as they
// can.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>

#include "device.h"

// The class RS485 and pybind11's record of it, set once at import.
extern PyTypeObject* rs485_type;
extern pybind11::detail::type_info* rs485_info;

extern const char* const never_initialised;

// The rs485 of an RS485 instance; nullptr when its constructor never ran
// (RS485.__new__(RS485)), where pybind11 would hand over raw memory.
inline rs485* object_of(PyObject* self) {
    auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
    pybind11::detail::value_and_holder v_h = inst->get_value_and_holder(rs485_info, false);
    return v_h && v_h.holder_constructed() ? v_h.value_ptr<rs485>() : nullptr;
}

inline bool is_rs485(PyObject* o) { return Py_TYPE(o) == rs485_type || PyType_IsSubtype(Py_TYPE(o), rs485_type); }

// The self of a call; nullptr with the error set.
rs485* self_of(PyObject* self);

// The object a method that pybind11 dispatches is called on.
struct Self {
    rs485* object;
    pybind11::handle handle;

    rs485& get() const {
        if (!object)
            throw BaseRS485::ErrFatal(never_initialised);
        return *object;
    }
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<Self> {
    PYBIND11_TYPE_CASTER(Self, const_name("pytavik.RS485"));

    bool load(handle src, bool) {
        if (!is_rs485(src.ptr()))
            return false;
        value.object = object_of(src.ptr());
        value.handle = src;
        return true;
    }
};
}  // namespace detail
}  // namespace pybind11

// The arguments of a call by position and keyword, matched to the method's
// parameter names; false with TypeError set, as Python's own functions do.
template <std::size_t N>
bool take(const char* method, const char* const (&names)[N], std::size_t required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject* (&out)[N]) {
    for (auto& o : out)
        o = nullptr;
    if (nargs > static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments (%zd given)", method, static_cast<int>(N),
                     nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t i = 0;
        while (i < N && PyUnicode_CompareWithASCIIString(key, names[i]) != 0)
            ++i;
        if (i == N) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method, key);
            return false;
        }
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", method, names[i]);
            return false;
        }
        out[i] = args[nargs + k];
    }
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", method, names[i]);
            return false;
        }
    return true;
}

// An integer argument as pybind11 converts one: an int (a bool too) or an
// object with __index__, never a float, within [low, high]; TypeError
// otherwise.
bool integer(const char* method, const char* name, PyObject* o, long long low, long long high, long long& out);

inline bool address_of(const char* method, PyObject* o, unsigned int& out) {
    long long v;
    if (!integer(method, "address", o, 0, UINT32_MAX, v))
        return false;
    out = static_cast<unsigned int>(v);
    return true;
}

inline bool int_of(const char* method, const char* name, PyObject* o, int& out) {
    long long v;
    if (!integer(method, name, o, INT32_MIN, INT32_MAX, v))
        return false;
    out = static_cast<int>(v);
    return true;
}

// A number of seconds, as float() takes one (a float, an int, an object with
// __float__ or __index__); false with the error set, which names what
// (a parameter or property) and what it takes.
bool seconds_of(const char* what, PyObject* o, double& out);

// An int result.  The values the methods return most (bytes, words, result
// codes, tags, sample counts) are made once and kept (at most 65,536 ints,
// 2 MiB): making and freeing one costs a tenth of an exchange's instructions
// under CPython, and under PyPy every int made in C costs a proxy object
// that the collector frees late.
inline PyObject* int_result(long value) {
    constexpr long kept = 1 << 16;
    static PyObject* made[kept];
    if (value >= 0 && value < kept) {
        PyObject*& o = made[value];
        if (!o && !(o = PyLong_FromLong(value)))
            return nullptr;
        Py_INCREF(o);
        return o;
    }
    return PyLong_FromLong(value);
}

// A buffer argument's whole content, in C order as bytes(memoryview(x))
// has it, copied into room (which holds capacity bytes) when it fits; its
// byte count in any case.  False with the exporter's error set when it
// gives no view.
bool buffer_content(PyObject* o, unsigned char* room, std::size_t capacity, std::size_t& size);
