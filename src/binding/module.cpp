// The Python module pytavik: the class RS485 over one bus link, its
// exception classes, result codes and signal table.
//
// Every method converts its arguments, lets go of the interpreter lock while
// it works on the line, and takes the lock back only to build its result or
// raise.  An object's own lock makes calls on it from several threads run one
// whole call after another.
//
// The methods that talk to the devices are entry points of the interpreter's
// own calling convention (methods.cpp, calling.h), registered as method
// descriptors beside pybind11's class machinery; the rest is pybind11's.
#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "calling.h"
#include "device.h"
#include "device_path.h"
#include "window.h"
#include "errors.h"
#include "methods.h"
#include "pypy.h"
#include "rs485_mode_binding.h"
#include "stream_tags.h"

#ifndef PYTAVIK_VERSION
#define PYTAVIK_VERSION "unknown"
#endif

namespace py = pybind11;

PyObject* Window::line_default = nullptr;

namespace {

// A member function of rs485 as a method of RS485.
template <class R, class... Args>
auto method(R (rs485::*f)(Args...)) {
    return [f](Self self, Args... args) -> R { return (self.get().*f)(std::forward<Args>(args)...); };
}

[[noreturn]] void refuse_copy(const char* what) {
    throw py::type_error(std::string("cannot ") + what + " 'pytavik.RS485' object");
}

// <pytavik.RS485 '/dev/ttyUSB0' 115200 bit/s timeout=0.010 open>
py::str describe(Self self) {
    if (!self.object)
        return py::str("<pytavik.RS485 never initialised>");
    rs485::Summary s = self.object->summary();
    py::object path = py::module_::import("os").attr("fsdecode")(py::bytes(s.path));
    // Three decimals, as the default 0.010 reads, unless they would hide
    // some of the value.
    char three[64];
    std::snprintf(three, sizeof three, "%.3f", s.timeout);
    py::str window = std::strtod(three, nullptr) == s.timeout ? py::str(three) : py::repr(py::float_(s.timeout));
    return py::str("<pytavik.RS485 {!r} {} bit/s timeout={} {}>")
        .format(path, s.bitrate, window, s.open ? "open" : "closed");
}

// The constructor: the path and the rate, then the link's options, each a
// keyword.
void add_constructor(py::class_<rs485>& cls) {
    Window::line_default = py::module_::import("builtins").attr("object")().release().ptr();
    cls.def(py::init([](const DevicePath& filename, int baudrate, const Window& timeout, bool lowLatency, bool echo,
                        bool exclusive, bool matchReply, py::handle streamTags, py::handle mode, bool reconnect,
                        double connectTimeout) {
                const bool urls = !filename.pathLike;
                LinkOptions options;
                options.matchReply = matchReply;
                options.streamTags = stream_tags_argument(streamTags);
                options.rs485 = rs485_mode_argument(mode);
                options.reconnect = reconnect;
                options.timeout =
                    timeout.given ? timeout.seconds : RS485ImplFactory::default_timeout(filename.bytes, urls);
                options.connectTimeout = connectTimeout;
                options.lowLatency = lowLatency;
                options.echo = echo;
                options.exclusive = exclusive;
                auto open = [&] {
                    py::gil_scoped_release nogil;
                    return std::make_unique<rs485>(filename.bytes, baudrate, options, urls);
                };
                try {
                    return open();
                } catch (const BaseRS485::ErrFatal& e) {  // the port named beside the system's text
                    raise_fatal(e, true);
                    throw py::error_already_set();
                }
            }),
            rs485::init_docstring, py::arg("filename"), py::arg("baudrate"), py::kw_only(),
            py::arg_v("timeout", py::reinterpret_borrow<py::object>(Window::line_default),
                      "0.01 (0.1 on a network line)"),
            py::arg("lowLatency").noconvert() = false,
            py::arg("echo").noconvert() = false,
            py::arg("exclusive").noconvert() = false,
            py::arg("matchReply").noconvert() = false,
            py::arg("streamTags") = py::none(),
            py::arg("rs485") = py::none(),
            py::arg("reconnect").noconvert() = false,
            py::arg("connectTimeout") = 3.0);
}

// close, the with statement, the properties, and no copies.
void add_lifetime_and_properties(py::class_<rs485>& cls) {
    // An object that was never initialised has nothing to close.
    cls.def("close", [](Self self) {
        if (self.object)
            self.object->close();
    }, rs485::close_docstring);
    cls.def("__enter__", [](Self self) {
        self.get().check_open();
        return py::reinterpret_borrow<py::object>(self.handle);
    }, rs485::enter_docstring);
    cls.def("__exit__", [](Self self, py::handle, py::handle, py::handle) {
        if (self.object)
            self.object->close();
    }, rs485::exit_docstring, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    // Set by hand, for an error that names the property.
    cls.def_property("timeout", method(&rs485::timeout), [](Self self, py::handle value) {
        double seconds;
        if (!seconds_of("RS485.timeout", value.ptr(), seconds))
            throw py::error_already_set();
        self.get().setTimeout(seconds);
    }, property_doc::timeout);
    cls.def_property("lowLatency", method(&rs485::lowLatency), method(&rs485::setLowLatency),
                     property_doc::lowLatency);
    cls.def_property("echo", method(&rs485::echo), method(&rs485::setEcho), property_doc::echo);
    cls.def_property("matchReply", method(&rs485::matchReply), method(&rs485::setMatchReply),
                     property_doc::matchReply);
    cls.def_property("streamTags", [](Self self) { return stream_tags_object(self.get().streamTags()); },
                     [](Self self, py::handle value) { self.get().setStreamTags(stream_tags_argument(value)); },
                     property_doc::streamTags);
    cls.def_property("exclusive", method(&rs485::exclusive), method(&rs485::setExclusive),
                     property_doc::exclusive);
    cls.def_property_readonly("trace", method(&rs485::trace), property_doc::trace);
    cls.def_property_readonly("sentCount", method(&rs485::sentCount), property_doc::sentCount);
    cls.def_property_readonly("failCount", method(&rs485::failCount), property_doc::failCount);
    cls.def_property_readonly("strayCount", method(&rs485::strayCount), property_doc::strayCount);
    cls.def_property_readonly("overrunCount", method(&rs485::overrunCount), property_doc::overrunCount);
    cls.def_property("reconnect", method(&rs485::reconnect), method(&rs485::setReconnect),
                     property_doc::reconnect);
    cls.def_property_readonly("reopenCount", method(&rs485::reopenCount), property_doc::reopenCount);
    cls.def_property_readonly("roundTrip", method(&rs485::roundTrip), property_doc::roundTrip);
    cls.def_property_readonly("rs485", [](Self self) { return rs485_mode_object(self.get().rs485Mode()); },
                              property_doc::rs485);
    cls.def("reopen", method(&rs485::reopen), rs485::reopen_docstring);
    cls.def_property_readonly("closed", [](Self self) { return !self.object || self.object->isClosed(); },
                              property_doc::closed);
    cls.def("__repr__", [](Self self) { return describe(self); });
    // The object owns an open port: it can be neither pickled nor copied.
    cls.def("__reduce_ex__", [](py::handle, py::handle) { refuse_copy("pickle"); }, py::arg("protocol"));
    cls.def("__reduce__", [](py::handle) { refuse_copy("pickle"); });
    cls.def("__copy__", [](py::handle) { refuse_copy("copy"); });
    cls.def("__deepcopy__", [](py::handle, py::handle) { refuse_copy("copy"); }, py::arg("memo"));
}

}  // namespace

namespace {

py::module_::module_def module_def;
void init_module(py::module_& m);

}  // namespace

// The module's entry point, as PYBIND11_MODULE writes it but for one thing:
// the interpreter state and the module object are made inside the try too.
// Outside it, a Ctrl-C at that moment (PyPy runs its signal handlers there)
// threw error_already_set through the import machinery's C frames, and the
// process aborted instead of the import failing with KeyboardInterrupt as
// its cause, as it does from the rest of the initialisation.
extern "C" PYBIND11_EXPORT PyObject* PyInit_pytavik() {
    PYBIND11_CHECK_PYTHON_VERSION
    try {
        PYBIND11_ENSURE_INTERNALS_READY
        auto m = py::module_::create_extension_module("pytavik", nullptr, &module_def);
        init_module(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}

namespace {

void init_module(py::module_& m) {
    // PyPy gives a module without a docstring the module type's own.
    m.attr("__doc__") = py::none();
    register_errors(m);
    bind_rs485_mode(m);

    py::class_<rs485> cls(m, "RS485", rs485::docstring);
    add_constructor(cls);
    rs485_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    rs485_info = py::detail::get_type_info(typeid(rs485));
    add_device_methods(cls);
    add_lifetime_and_properties(cls);
#ifdef PYPY_VERSION
    pypy::finish_class(cls);
#endif
    cls.attr("DONE") = 0;
    cls.attr("BUSY") = 1;
    cls.attr("NONE") = 2;

    py::dict signals;
    for (const auto& entry : Signal::p)
        signals[py::int_(entry.first)] = py::make_tuple(entry.second.abbrev, entry.second.message);
    m.attr("signals") = py::module_::import("types").attr("MappingProxyType")(signals);
    m.attr("__version__") = PYTAVIK_VERSION;

    // Objects still open when the interpreter ends are closed, their
    // terminals' settings put back, whether or not the interpreter destroys
    // them (PyPy does not).
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        py::gil_scoped_release nogil;
        rs485::close_all();
    }));
}

}  // namespace
