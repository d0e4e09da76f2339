#include "errors.h"

#include <stdexcept>

namespace py = pybind11;

PyObject* fatal_type = nullptr;
PyObject* disconnected_type = nullptr;
PyObject* signal_type = nullptr;
PyObject* driver_type = nullptr;

void raise_fatal(const BaseRS485::ErrFatal& e) {
    PyObject* type = dynamic_cast<const BaseRS485::ErrDisconnected*>(&e) ? disconnected_type : fatal_type;
    py::object exc = py::handle(type)(e.what());
    exc.attr("errno") = e.error() ? py::object(py::int_(e.error())) : py::none();
    exc.attr("filename") = e.path().empty()
                               ? py::object(py::none())
                               : py::module_::import("os").attr("fsdecode")(py::bytes(e.path()));
    PyErr_SetObject(type, exc.ptr());
}

void raise_signal(const BaseRS485::ErrSignal& e) {
    py::object exc = py::handle(signal_type)(e.what());
    exc.attr("code") = e.code();
    exc.attr("message") = Signal::message(e.code());
    PyErr_SetObject(signal_type, exc.ptr());
}

PyObject* raise_current() noexcept {
    try {
        try {
            throw;
        } catch (py::error_already_set& e) {
            e.restore();
        } catch (const BaseRS485::ErrFatal& e) {
            raise_fatal(e);
        } catch (const BaseRS485::ErrSignal& e) {
            raise_signal(e);
        } catch (const BaseRS485::ErrDriver& e) {
            PyErr_SetString(driver_type, e.what());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::domain_error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::length_error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::out_of_range& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const std::range_error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::overflow_error& e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    } catch (py::error_already_set& e) {  // raised while raising
        e.restore();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
    return nullptr;
}

void register_errors(py::module_& m) {
    fatal_type = py::exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError).release().ptr();
    driver_type = py::exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError).release().ptr();
    signal_type = py::exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError).release().ptr();
    disconnected_type =
        py::exception<BaseRS485::ErrDisconnected>(m, "ErrDisconnected", fatal_type).release().ptr();
    py::handle(fatal_type).attr("errno") = py::none();
    py::handle(fatal_type).attr("filename") = py::none();
    py::handle(signal_type).attr("code") = py::none();
    py::handle(signal_type).attr("message") = py::none();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const BaseRS485::ErrFatal& e) {
            raise_fatal(e);
        } catch (const BaseRS485::ErrSignal& e) {
            raise_signal(e);
        }
    });
}
