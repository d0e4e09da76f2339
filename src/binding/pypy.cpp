#include "pypy.h"

#ifdef PYPY_VERSION

#include <algorithm>
#include <cstring>

namespace py = pybind11;

namespace pypy {

py::object method(PyMethodDef* definition) {
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(definition, nullptr, nullptr));
    if (!function)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
}

PyObject* frame_result(const rs485::Frame& frame, const unsigned short* samples) {
    unsigned short items[3 + BaseRS485::buffer_size / 2];
    const auto count = static_cast<std::size_t>(std::min<int>(frame.count, BaseRS485::buffer_size / 2));
    items[0] = static_cast<unsigned short>(frame.tag);
    items[1] = static_cast<unsigned short>(frame.number);
    items[2] = static_cast<unsigned short>(frame.number >> 16);
    std::memcpy(items + 3, samples, count * sizeof items[0]);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(items),
                                     static_cast<Py_ssize_t>((3 + count) * sizeof items[0]));
}

void run_pending_handlers() {
    // A Python function that does nothing.  Found at the first wait, not at
    // import: one found at import runs no handlers when called from here.
    static py::handle point = py::object(py::module_::import("_pytavik_pypy").attr("point")).release();
    point();
}

void finish_class(py::class_<rs485>& cls) {
    py::module_ helper = py::module_::import("_pytavik_pypy");
    // The wrappers of the methods that take buffers and of readData.
    helper.attr("finish")(cls);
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
