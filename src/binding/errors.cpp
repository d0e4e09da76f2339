/*
 * Turns the core's C++ exceptions into pending Python errors. register_errors has to run first, at
 * import: it fills the four class pointers, which are null until then, and installs a translator.
 * Later failures come in by two ways, that translator for methods pybind11 dispatches and
 * raise_current for the guarded entry points. Both end in raise_fatal or raise_signal, which build
 * the exception object, hang the details on it and set it as the current error.
 */
#include "errors.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace py = pybind11;

PyObject* fatal_type = nullptr;
PyObject* disconnected_type = nullptr;
PyObject* signal_type = nullptr;
PyObject* driver_type = nullptr;

namespace {

// Adds a line of context to exc: a note (PEP 678) where the interpreter has
// them, shown under the message in a traceback; elsewhere the same list in
// __notes__, for programs that read it.
void note(const py::object& exc, const py::object& text) {
    if (py::hasattr(exc, "add_note")) {
        exc.attr("add_note")(text);
        return;
    }
    // An absent __notes__ and one that is None are treated alike. The new list is stored on exc
    // before the text is added, so later notes join the same list in order.
    py::object notes = py::getattr(exc, "__notes__", py::none());
    if (notes.is_none()) {
        notes = py::list();
        exc.attr("__notes__") = notes;
    }
    notes.attr("append")(text);
}

// Compared with the whole message in raise_fatal: if the thrown text changes and this does not,
// the note about rates silently disappears.
constexpr const char* unsupported_rate = "Unsupported exchange rate";

}  // namespace

void raise_fatal(const BaseRS485::ErrFatal& e, bool opening) {
    // The cast is on a pointer, so a plain ErrFatal gives null and selects fatal_type, where a
    // cast on the reference would throw.
    PyObject* type = dynamic_cast<const BaseRS485::ErrDisconnected*>(&e) ? disconnected_type : fatal_type;
    py::object exc = py::handle(type)(e.what());
    // An error number of 0 stands for no system error and becomes None.
    exc.attr("errno") = e.error() ? py::object(py::int_(e.error())) : py::none();
    // fsdecode undoes the fsencode of the DevicePath caster, so the caller sees the name as it was
    // given, undecodable bytes included.
    py::object filename = e.path().empty() ? py::object(py::none())
                                           : py::module_::import("os").attr("fsdecode")(py::bytes(e.path()));
    exc.attr("filename") = filename;
    if (opening && !filename.is_none())
        note(exc, py::str("port: {}").format(filename));
    if (std::string(e.what()) == unsupported_rate)
        note(exc, py::str("the rate is in kbit/s: 115, 230, 460 or 921 (115200, 230400, 460800 or 921600 bit/s)"));
    PyErr_SetObject(type, exc.ptr());
}

std::string signal_context(int code, int address, int command) {
    // Trailing spaces go because the abbreviation in brackets follows directly.
    std::string meaning = Signal::message(code);
    while (!meaning.empty() && meaning.back() == ' ')
        meaning.pop_back();
    std::string where;
    // The longest prefix has 7 + 10 + 12 + 8 + 2 = 39 characters, for a 10-digit address and an
    // 8-digit command, and fits with its final zero.
    char buffer[48];
    if (address >= 0 && command >= 0)
        std::snprintf(buffer, sizeof buffer, "device %d, command 0x%02X: ", address, command);
    else if (address >= 0)
        std::snprintf(buffer, sizeof buffer, "device %d: ", address);
    else
        buffer[0] = '\0';
    return buffer + meaning + " (" + Signal::abbrev(code) + ")";
}

void raise_signal(const BaseRS485::ErrSignal& e) {
    py::object exc = py::handle(signal_type)(e.what());
    exc.attr("code") = e.code();
    exc.attr("abbrev") = Signal::abbrev(e.code());
    exc.attr("meaning") = Signal::message(e.code());
    exc.attr("message") = Signal::message(e.code());
    // Negative means no address; 0 is a real one and stays an int.
    exc.attr("address") = e.address() >= 0 ? py::object(py::int_(e.address())) : py::none();
    exc.attr("command") = e.command() >= 0 ? py::object(py::int_(e.command())) : py::none();
    // A signal from no request (a damaged stream frame) has nothing to add.
    if (e.address() >= 0)
        note(exc, py::str(signal_context(e.code(), e.address(), e.command())));
    PyErr_SetObject(signal_type, exc.ptr());
}

PyObject* raise_current() noexcept {
    // Two levels, because the inner handlers call Python and may throw themselves. The outer ones
    // catch that, as nothing may leave a noexcept function.
    try {
        try {
            // Throws the exception being handled again, so that the clauses below can sort it by
            // type. The first match wins, hence std::exception comes last.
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
    // release() gives up ownership without dropping the reference, which keeps the class alive.
    // ErrFatal must exist before ErrDisconnected, which takes it as base.
    fatal_type = py::exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError).release().ptr();
    driver_type = py::exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError).release().ptr();
    signal_type = py::exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError).release().ptr();
    disconnected_type =
        py::exception<BaseRS485::ErrDisconnected>(m, "ErrDisconnected", fatal_type).release().ptr();
    // Defaults on the class, so that an instance raised from Python code has the attributes too;
    // ErrDisconnected inherits them.
    py::handle(fatal_type).attr("errno") = py::none();
    py::handle(fatal_type).attr("filename") = py::none();
    for (const char* name : {"code", "abbrev", "meaning", "message", "address", "command"})
        py::handle(signal_type).attr(name) = py::none();
    // An exception that neither clause takes leaves the lambda, and pybind11 passes it to the
    // translators registered earlier.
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
