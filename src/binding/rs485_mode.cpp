/*
 * Exposes the mode struct to Python as a keyword-only, hashable, picklable value, and converts
 * between an rs485= argument, std::optional and a Python object. The constructor and unpickling
 * each run a check before an object is handed out; from then on the properties only read and
 * assignments are refused. Hash and pickle share one tuple of the fields.
 */
#include "rs485_mode_binding.h"

#include <functional>
#include <string>
#include <tuple>

namespace py = pybind11;

namespace {

const char* const mode_docstring =
    "\nKernel RS-485 mode of a serial port: an immutable value.\n"
    "\nOn a UART whose transceiver's driver-enable pin is wired to RTS, the\n"
    "driver raises and drops RTS around each transmission itself. USB to\n"
    "RS-485 adapters switch direction in hardware and need no mode.\n"
    "\nParameters (keyword only)\n--------------------------\n"
    "rtsOnSend : bool\n\tRTS level while sending (True: high). Default True.\n"
    "rtsAfterSend : bool\n\tRTS level after sending. Default False.\n"
    "delayBeforeSend : int\n\tMilliseconds from RTS to the first bit, 0 to 100. Default 0.\n"
    "delayAfterSend : int\n\tMilliseconds from the last bit to RTS going back, 0 to 100. Default 0.\n"
    "rxDuringTx : bool\n\tKeep receiving while sending; the line then echoes each request,\n"
    "\tso open the port with echo=True. Default False.\n"
    "terminateBus : bool\n\tSwitch the board's bus termination on, where it has one. Default False.\n"
    "\nExample\n-------\n\n"
    ">>> x = RS485(\"/dev/ttyS1\", 115, rs485=RS485Mode(delayAfterSend=1))\n\n";

// A delay argument: an int (not a bool) in 0..100.
int delay_argument(const char* name, py::handle value) {
    // True and False pass PyLong_Check, because bool is a subclass of int, so they are turned away
    // first; otherwise delayAfterSend=True would mean 1 ms.
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()))
        throw py::type_error(std::string("RS485Mode(): ") + name + " must be an int, not " +
                             Py_TYPE(value.ptr())->tp_name);
    int overflow = 0;
    long long ms = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (ms == -1 && PyErr_Occurred())
        throw py::error_already_set();
    // An int too big for long long gives -1 and sets overflow without raising an exception. It is
    // replaced by a value just outside the range on its own side, so 2**70 reaches check_delay as
    // max_delay_ms + 1 and not as a negative delay.
    if (overflow)
        ms = overflow < 0 ? -1 : RS485Mode::max_delay_ms + 1;
    RS485Mode::check_delay(name, ms);
    return static_cast<int>(ms);
}

// Python's spelling, so that the repr reads as a constructor call: the flags are declared
// noconvert and would refuse 1 or 0.
std::string py_bool(bool b) { return b ? "True" : "False"; }

std::string repr(const RS485Mode& m) {
    return "pytavik.RS485Mode(rtsOnSend=" + py_bool(m.rtsOnSend) + ", rtsAfterSend=" + py_bool(m.rtsAfterSend) +
           ", delayBeforeSend=" + std::to_string(m.delayBeforeSend) +
           ", delayAfterSend=" + std::to_string(m.delayAfterSend) + ", rxDuringTx=" + py_bool(m.rxDuringTx) +
           ", terminateBus=" + py_bool(m.terminateBus) + ")";
}

using State = std::tuple<bool, bool, int, int, bool, bool>;

// The field order must match the std::tie in the pickle code below. Some neighbours share a type,
// so swapping them on one side would still compile and would silently exchange their values on
// unpickling.
State state(const RS485Mode& m) {
    return State(m.rtsOnSend, m.rtsAfterSend, m.delayBeforeSend, m.delayAfterSend, m.rxDuringTx, m.terminateBus);
}

[[noreturn]] void immutable(py::handle name) {
    throw py::attribute_error("'pytavik.RS485Mode' object is immutable: cannot set '" + py::str(name).cast<std::string>() +
                              "'");
}

}  // namespace

void bind_rs485_mode(py::module_& m) {
    py::class_<RS485Mode> cls(m, "RS485Mode", mode_docstring);
    // The delays come in as bare handles so that delay_argument does their type check. The flags
    // use noconvert: rtsOnSend=1 raises TypeError instead of passing as true.
    cls.def(py::init([](bool rtsOnSend, bool rtsAfterSend, py::handle delayBeforeSend, py::handle delayAfterSend,
                        bool rxDuringTx, bool terminateBus) {
                RS485Mode mode;
                mode.rtsOnSend = rtsOnSend;
                mode.rtsAfterSend = rtsAfterSend;
                mode.delayBeforeSend = delay_argument("delayBeforeSend", delayBeforeSend);
                mode.delayAfterSend = delay_argument("delayAfterSend", delayAfterSend);
                mode.rxDuringTx = rxDuringTx;
                mode.terminateBus = terminateBus;
                return mode;
            }),
            py::kw_only(), py::arg("rtsOnSend").noconvert() = true, py::arg("rtsAfterSend").noconvert() = false,
            py::arg("delayBeforeSend") = 0, py::arg("delayAfterSend") = 0,
            py::arg("rxDuringTx").noconvert() = false, py::arg("terminateBus").noconvert() = false);
    cls.def_property_readonly("rtsOnSend", [](const RS485Mode& m) { return m.rtsOnSend; },
                              "RTS level while sending (bool).");
    cls.def_property_readonly("rtsAfterSend", [](const RS485Mode& m) { return m.rtsAfterSend; },
                              "RTS level after sending (bool).");
    cls.def_property_readonly("delayBeforeSend", [](const RS485Mode& m) { return m.delayBeforeSend; },
                              "Milliseconds from RTS to the first bit (int).");
    cls.def_property_readonly("delayAfterSend", [](const RS485Mode& m) { return m.delayAfterSend; },
                              "Milliseconds from the last bit to RTS going back (int).");
    cls.def_property_readonly("rxDuringTx", [](const RS485Mode& m) { return m.rxDuringTx; },
                              "Receiving goes on while sending (bool).");
    cls.def_property_readonly("terminateBus", [](const RS485Mode& m) { return m.terminateBus; },
                              "The bus termination is on (bool).");
    cls.def("__repr__", &repr);
    // Answers NotImplemented for a foreign type, so that Python can ask the other operand and then
    // fall back to identity: mode == 3 is False, not a TypeError.
    cls.def("__eq__", [](const RS485Mode& a, py::handle b) -> py::object {
        if (!py::isinstance<RS485Mode>(b))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == b.cast<const RS485Mode&>());
    }, py::is_operator());
    cls.def("__ne__", [](const RS485Mode& a, py::handle b) -> py::object {
        if (!py::isinstance<RS485Mode>(b))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a != b.cast<const RS485Mode&>());
    }, py::is_operator());
    // Hashes the fields as a Python tuple, so a default mode hashes like (True, False, 0, 0,
    // False, False).
    cls.def("__hash__", [](const RS485Mode& a) { return py::hash(py::cast(state(a))); });
    cls.def("__setattr__", [](py::handle, py::handle name, py::handle) { immutable(name); });
    cls.def("__delattr__", [](py::handle, py::handle name) { immutable(name); });
    cls.def(py::pickle([](const RS485Mode& a) { return state(a); },
                       [](const State& s) {
                           RS485Mode mode;
                           std::tie(mode.rtsOnSend, mode.rtsAfterSend, mode.delayBeforeSend, mode.delayAfterSend,
                                    mode.rxDuringTx, mode.terminateBus) = s;
                           // Unpickling bypasses delay_argument, and the tuple's ints may hold any
                           // value, so the mode is checked here before it becomes an object.
                           mode.check();
                           return mode;
                       }));
}

std::optional<RS485Mode> rs485_mode_argument(py::handle value) {
    // Compared by identity, so 0 and 1 are not taken for False and True; they end in the TypeError
    // below.
    if (value.is_none() || value.ptr() == Py_False)
        return std::nullopt;
    if (value.ptr() == Py_True)
        return RS485Mode{};
    if (py::isinstance<RS485Mode>(value))
        return value.cast<RS485Mode>();
    throw py::type_error(std::string("rs485 must be None, True or a pytavik.RS485Mode, not ") +
                         Py_TYPE(value.ptr())->tp_name);
}

// A set mode is copied into a new Python object on each call.
py::object rs485_mode_object(const std::optional<RS485Mode>& mode) {
    return mode ? py::cast(*mode) : py::none();
}
