#include "pypy.h"

#ifdef PYPY_VERSION

#include <algorithm>
#include <cstring>

#include "kept.h"

namespace py = pybind11;

namespace pypy {

py::object method(PyMethodDef* definition) {
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(definition, nullptr, nullptr));
    if (!function)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
}

int calls_left = calls_per_turn;

namespace {

// Runs _pytavik_pypy.after_calls; false with its error set.
bool after_calls() {
    calls_left = calls_per_turn;
    static PyObject* function = nullptr;  // kept for the life of the process
    if (!function) {
        PyObject* helper = PyImport_ImportModule("_pytavik_pypy");
        if (!helper)
            return false;
        function = PyObject_GetAttrString(helper, "after_calls");
        Py_DECREF(helper);
        if (!function)
            return false;
    }
    PyObject* done = PyObject_CallNoArgs(function);
    Py_XDECREF(done);
    return done != nullptr;
}

}  // namespace

PyObject* turn(PyObject* result) {
    if (result) {
        if (after_calls())
            return result;
        Py_DECREF(result);
        return nullptr;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (after_calls()) {
        PyErr_Restore(type, value, traceback);
    } else {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    return nullptr;
}

namespace {

// The frame that readData hands to its Python side, in an array('H') of
// the process that C writes through its buffer, taken once and kept: the
// sample count plus one (0: the slot is free), the tag, the frame number's
// low and high halves, then the samples.  An object made in C for each
// frame would be a proxy that only PyPy's major collections free.
constexpr std::size_t slot_items = 4 + BaseRS485::buffer_size / 2;
PyObject* slot_object = nullptr;
unsigned short* slot = nullptr;

}  // namespace

PyObject* frame_result(const rs485::Frame& frame, const unsigned short* samples) {
    const auto count = static_cast<std::size_t>(std::min<int>(frame.count, BaseRS485::buffer_size / 2));
    unsigned short items[4 + BaseRS485::buffer_size / 2];
    // The slot is taken until Python has copied the frame out of it: a
    // frame read meanwhile by another thread comes in a bytes object.
    const bool free = slot && slot[0] == 0;
    unsigned short* out = free ? slot : items;
    out[0] = static_cast<unsigned short>(count + 1);
    out[1] = static_cast<unsigned short>(frame.tag);
    out[2] = static_cast<unsigned short>(frame.number);
    out[3] = static_cast<unsigned short>(frame.number >> 16);
    std::memcpy(out + 4, samples, count * sizeof out[0]);
    if (free) {
        Py_INCREF(slot_object);
        return slot_object;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(items),
                                     static_cast<Py_ssize_t>((4 + count) * sizeof items[0]));
}

void run_pending_handlers() {
    // A Python function that does nothing.  Found at the first wait, not at
    // import: one found at import runs no handlers when called from here.
    static PyObject* point_slot = nullptr;
    py::handle point =
        kept(point_slot, [] { return py::object(py::module_::import("_pytavik_pypy").attr("point")); });
    point();
}

void finish_class(py::class_<rs485>& cls) {
    py::module_ helper = py::module_::import("_pytavik_pypy");
    // The wrappers of the methods that take buffers and of readData.
    if (!slot_object) {
        py::object made = helper.attr("frame_slot")(slot_items);
        Py_buffer view;
        if (PyObject_GetBuffer(made.ptr(), &view, PyBUF_WRITABLE) != 0)
            throw py::error_already_set();
        if (view.len != static_cast<Py_ssize_t>(slot_items * sizeof(unsigned short))) {
            PyBuffer_Release(&view);
            throw std::runtime_error("readData's frame slot has the wrong size");
        }
        // Kept, with its buffer, for the life of the process: the array
        // never changes size, so its items stay where they are.
        slot = static_cast<unsigned short*>(view.buf);
        slot_object = made.release().ptr();
    }
    helper.attr("finish")(cls, py::handle(slot_object));
    // PyPy lets instances take new attributes; CPython does not.
    cls.def("__setattr__", [](py::handle self, const py::str& name, py::handle value) {
        py::object attribute = py::getattr(py::type::handle_of(self), name, py::none());
        if (attribute.is_none() || !py::hasattr(attribute, "__set__"))
            throw py::attribute_error("'pytavik.RS485' object has no attribute '" + name.cast<std::string>() + "'");
        attribute.attr("__set__")(self, value);
    });
}

}  // namespace pypy

#endif
